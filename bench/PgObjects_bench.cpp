// 1,000,000 time stamps each way, as a result's column passes through the value objects:
// the server's timestamptz text to local fields and back to text, and binary UTC fields to
// local time and back. The process's zone is the system's (TZ=Europe/Paris is set when TZ
// is unset, so there are transitions to find). The baselines take the local offset the
// way the platform's system zone answers it, one C-library call per question; each
// benchmark first checks that its answers equal the baseline's.
#include "BenchMain.h"

#include "PgObjects.h"
#include "RtlTzData.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Count = 1000000;

struct TSample {
  Integer Days;
  Int64 Ticks;
};

void UseZone() {
  static const bool once = [] {
    if (!std::getenv("TZ")) setenv("TZ", "Europe/Paris", 1);
    TSystemTimeZone::Reset();
    ReloadSystemTzData();
    return true;
  }();
  (void)once;
}

// UTC samples spread over 1990-2040, in time order as a sorted column would be.
const std::vector<TSample>& Samples() {
  static const std::vector<TSample> samples = [] {
    std::mt19937_64 rng(42);
    const Int64 from = static_cast<Int64>(TCustomPgTimeStamp::InternalEncodeDate(1990, 1, 1)) * PgTicksPerDay;
    const Int64 span = 50LL * 365 * PgTicksPerDay;
    std::vector<Int64> raw(Count);
    for (auto& v : raw) v = from + static_cast<Int64>(rng() % static_cast<UInt64>(span));
    std::sort(raw.begin(), raw.end());
    std::vector<TSample> s;
    s.reserve(Count);
    for (Int64 v : raw) {
      const Int64 d = v / PgTicksPerDay - (v % PgTicksPerDay < 0);
      s.push_back({static_cast<Integer>(d), v - d * PgTicksPerDay});
    }
    return s;
  }();
  return samples;
}

// The server's texts of the samples in the process's zone.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.reserve(Count);
    for (TSample s : Samples()) {
      UTCTimeToLocalTime(s.Days, s.Ticks);
      const Int64 secs = (static_cast<Int64>(s.Days) + 10957) * 86400 + s.Ticks / 1000000;
      char buf[TCustomPgTimeStamp::IsoMaxChars];
      const Integer off = LocalOffsetAtLocalUnix(secs);
      t.emplace_back(buf, TCustomPgTimeStamp::FormatIso(buf, s.Days, s.Ticks, true, off, TCustomPgTimeStamp::ikTimeStamp));
    }
    return t;
  }();
  return texts;
}

// Local time minus UTC through the C library, as the platform's system zone answers it.
Integer CLibraryOffset(Int64 utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<Integer>(tm.tm_gmtoff);
}

Int64 UnixOf(const TSample& s) { return (static_cast<Int64>(s.Days) + 10957) * 86400 + s.Ticks / 1000000; }

void BM_UtcToLocal_Cached(benchmark::State& state) {
  UseZone();
  const auto& in = Samples();
  for (size_t i = 0; i < in.size(); i += 9973) {
    TSample s = in[i];
    UTCTimeToLocalTime(s.Days, s.Ticks);
    if (UnixOf(s) - UnixOf(in[i]) != CLibraryOffset(UnixOf(in[i]))) {
      state.SkipWithError("cached offset differs from the C library");
      return;
    }
  }
  Int64 sum = 0;
  for (auto _ : state) {
    for (TSample s : in) {
      UTCTimeToLocalTime(s.Days, s.Ticks);
      LocalTimeToUTCTime(s.Days, s.Ticks);
      sum += s.Ticks;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * Count * 2);
}

void BM_UtcToLocal_CLibrary(benchmark::State& state) {
  UseZone();
  const auto& in = Samples();
  const auto* system = dynamic_cast<const TSystemTimeZone*>(CurrentTimeZone().get());
  if (!system) {
    state.SkipWithError("the process's zone is not the system's");
    return;
  }
  Int64 sum = 0;
  for (auto _ : state) {
    for (TSample s : in) {
      // The platform provider's own path: one lookup to local, its local-time rule back.
      const Integer off = UtcOffsetAtUtc(TPgTimeStamp::ToDateTime(s.Days, s.Ticks));
      UTCTimeToLocalTime(s.Days, s.Ticks, off);
      const Integer back = UtcOffsetAtLocal(TPgTimeStamp::ToDateTime(s.Days, s.Ticks));
      LocalTimeToUTCTime(s.Days, s.Ticks, back);
      sum += s.Ticks;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * Count * 2);
}

void BM_TextToFields(benchmark::State& state) {
  UseZone();
  const auto& texts = Texts();
  const auto& in = Samples();
  for (size_t i = 0; i < texts.size(); i += 9973) {
    Integer days, off;
    Int64 ticks;
    TPgTimeStamp::FromString(std::string_view(texts[i]), days, ticks, off, dsISO, doYMD);
    LocalTimeToUTCTime(days, ticks, off);
    if (days != in[i].Days || ticks != in[i].Ticks) {
      state.SkipWithError("text read back differs");
      return;
    }
  }
  Int64 sum = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      Integer days, off;
      Int64 ticks;
      TPgTimeStamp::FromString(std::string_view(t), days, ticks, off, dsISO, doYMD);
      sum += ticks + off;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * Count);
}

void BM_FieldsToText(benchmark::State& state) {
  UseZone();
  const auto& in = Samples();
  const auto& texts = Texts();
  Int64 sum = 0;
  for (auto _ : state) {
    size_t i = 0;
    for (TSample s : in) {
      UTCTimeToLocalTime(s.Days, s.Ticks);
      const Integer off = LocalOffsetAtLocalUnix(UnixOf(s));
      char buf[TCustomPgTimeStamp::IsoMaxChars];
      const size_t n = TCustomPgTimeStamp::FormatIso(buf, s.Days, s.Ticks, true, off, TCustomPgTimeStamp::ikTimeStamp);
      if (i % 9973 == 0 && std::string_view(buf, n) != texts[i]) {
        state.SkipWithError("text differs");
        return;
      }
      sum += static_cast<Int64>(n);
      ++i;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * Count);
}

}  // namespace

BENCHMARK(BM_UtcToLocal_Cached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UtcToLocal_CLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldsToText)->Unit(benchmark::kMillisecond);

HARLIX_BENCHMARK_MAIN();
