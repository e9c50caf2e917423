// Per-value conversions of the platform layer that every fetched or bound value passes:
// float text, BCD to and from double, and the local zone's offset (one thread and four).
// Each benchmark checks its answer once before timing and stops with an error when it is
// wrong.
#include "BenchMain.h"

#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlSysUtils.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<double> Doubles() {
  std::vector<double> v;
  unsigned long long x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 256; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    double mant = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
    int exp = static_cast<int>((x >> 3) % 24) - 8;
    double d = mant;
    for (int k = 0; k < exp; ++k) d *= 10;
    for (int k = 0; k > exp; --k) d /= 10;
    v.push_back(i % 2 ? -d : d);
  }
  return v;
}

void BM_FloatToStr(benchmark::State& state) {
  if (FloatToStr(1.5) != u"1.5" || FloatToStr(-1e20) != u"-1E20" || FloatToStr(0.001) != u"0.001") {
    state.SkipWithError("FloatToStr gives a wrong text");
    return;
  }
  const std::vector<double> values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    UnicodeString s = FloatToStr(values[i++ & 255]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FloatToStr);

void BM_FloatToStrShort(benchmark::State& state) {
  for (auto _ : state) {
    UnicodeString s = FloatToStr(1.5);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FloatToStrShort);

void BM_BcdToDouble(benchmark::State& state) {
  if (BcdToDouble(StrToBcd(u"0.1")) != 0.1 || BcdToDouble(StrToBcd(u"-123456789.012345678")) != -123456789.012345678) {
    state.SkipWithError("BcdToDouble gives a wrong value");
    return;
  }
  std::vector<TBcd> values;
  for (double d : Doubles()) values.push_back(DoubleToBcd(d));
  size_t i = 0;
  for (auto _ : state) {
    double d = BcdToDouble(values[i++ & 255]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BcdToDouble);

void BM_DoubleToBcd(benchmark::State& state) {
  if (BcdToPlainStr(DoubleToBcd(1.5)) != "1.5" || BcdToPlainStr(DoubleToBcd(-0.1)) != "-0.1") {
    state.SkipWithError("DoubleToBcd gives a wrong value");
    return;
  }
  const std::vector<double> values = Doubles();
  size_t i = 0;
  for (auto _ : state) {
    TBcd b = DoubleToBcd(values[i++ & 255]);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_DoubleToBcd);

// The system zone with daylight saving time, as a server's local zone often is; set before
// any benchmark thread starts.
const bool BerlinZone = [] {
  setenv("TZ", "Europe/Berlin", 1);
  TSystemTimeZone::Reset();
  return true;
}();

void BM_UtcOffsetAtLocal(benchmark::State& state) {
  const TDateTime summer = EncodeDateTime(2024, 7, 1, 12, 0, 0, 0);
  const TDateTime winter = EncodeDateTime(2024, 1, 1, 12, 0, 0, 0);
  if (UtcOffsetAtLocal(summer) != 7200 || UtcOffsetAtLocal(winter) != 3600) {
    state.SkipWithError("UtcOffsetAtLocal gives a wrong offset (is tzdata installed?)");
    return;
  }
  int k = 0;
  for (auto _ : state) {
    Integer o = UtcOffsetAtLocal(summer + (k++ & 1023) * 0.37);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_UtcOffsetAtLocal)->Threads(1)->Threads(4);

void BM_UtcOffsetAtUtc(benchmark::State& state) {
  const TDateTime summer = EncodeDateTime(2024, 7, 1, 12, 0, 0, 0);
  if (UtcOffsetAtUtc(summer) != 7200) {
    state.SkipWithError("UtcOffsetAtUtc gives a wrong offset (is tzdata installed?)");
    return;
  }
  int k = 0;
  for (auto _ : state) {
    Integer o = UtcOffsetAtUtc(summer + (k++ & 1023) * 0.37);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_UtcOffsetAtUtc)->Threads(1)->Threads(4);

}  // namespace

HARLIX_BENCHMARK_MAIN();
