/*
 * Finds how far local time is from UTC at an instant or a wall-clock time, using the system's zone
 * files or a POSIX rule text. FromTzif and FromPosixRule build a zone from ascending transition
 * instants, the offset type each one starts, and a rule for later times; TypeAt answers from
 * these. Zones loaded by name or for the system stay in one store until the program ends, so
 * callers get plain pointers. LocalOffsetAtUnix and LocalOffsetAtLocalUnix start from the current
 * provider and use the system table when that provider is the system zone.
 */
#include "RtlTzData.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr Int64 kSecsPerDay = 86400;
// Days from 1899-12-30 (date-time 0) to 1970-01-01.
constexpr Int64 kUnixDay0 = 25569;
// Rule transitions are written out into the table up to this year; later instants use
// the rule itself.
constexpr int kExpandUntilYear = 2100;
// Zone files are small; anything larger is not one.
constexpr size_t kMaxTzifSize = 1 << 20;

// Counts years from March, so that a leap day is the last day of its year, in eras of 400 years
// with 146097 days each. For 1970-01-01 the year is 1969, the era 4 and the day of the era 135080,
// and 584388 + 135080 - 719468 gives 0.
Int64 DaysFromCivil(Int64 y, int m, int d) {
  y -= m <= 2;
  const Int64 era = (y >= 0 ? y : y - 399) / 400;
  const Int64 yoe = y - era * 400;
  const Int64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Int64 YearOfDays(Int64 z) {
  z += 719468;
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const Int64 doe = z - era * 146097;
  const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const Int64 mp = (5 * doy + 2) / 153;
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March year before, hence the 1 added for them: day 0 gives
  // 369 + 1600 + 1 = 1970.
  return yoe + era * 400 + (m <= 2);
}

bool Leap(Int64 y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }

// Rounds down where C++ division rounds toward zero: second -1 belongs to day -1, not to day 0.
Int64 FloorDiv(Int64 a, Int64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Int64 UnixFromDateTime(TDateTime dt) {
  // The negative-day form: the time of day is subtracted from a negative day number.
  const double whole = std::trunc(dt);
  const double frac = std::fabs(dt - whole);
  const Int64 days = static_cast<Int64>(whole) - kUnixDay0;
  // A time of day that a double holds slightly below a whole second would be floored to the second
  // before; the half microsecond added prevents that.
  return days * kSecsPerDay + static_cast<Int64>(std::floor(frac * kSecsPerDay + 0.5e-6));
}

// Reads big-endian numbers one after the other. The reads and Skip do not check for the end, so
// the caller asks Has for the whole stretch first.
class TBigEndian {
public:
  TBigEndian(const Byte* p, size_t n) : FP(p), FEnd(p + n) {}
  bool Has(size_t n) const { return static_cast<size_t>(FEnd - FP) >= n; }
  Int64 I32() {
    const uint32_t v = (uint32_t(FP[0]) << 24) | (uint32_t(FP[1]) << 16) | (uint32_t(FP[2]) << 8) | FP[3];
    FP += 4;
    // The step through int32_t keeps the sign: the bytes FF FF B9 B0 give -18000.
    return static_cast<int32_t>(v);
  }
  Int64 I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | FP[i];
    FP += 8;
    return static_cast<Int64>(v);
  }
  Byte U8() { return *FP++; }
  void Skip(size_t n) { FP += n; }
  const Byte* Here() const { return FP; }
  size_t Left() const { return static_cast<size_t>(FEnd - FP); }

private:
  const Byte* FP;
  const Byte* FEnd;
};

struct THeader {
  int Version = 0;
  Int64 IsUt = 0, IsStd = 0, Leap = 0, Time = 0, Type = 0, Char = 0;
};

bool ReadHeader(TBigEndian& r, THeader& h) {
  if (!r.Has(44) || std::memcmp(r.Here(), "TZif", 4) != 0) return false;
  r.Skip(4);
  const Byte v = r.U8();
  h.Version = v == 0 ? 1 : v - '0';
  r.Skip(15);
  h.IsUt = r.I32();
  h.IsStd = r.I32();
  h.Leap = r.I32();
  h.Time = r.I32();
  h.Type = r.I32();
  h.Char = r.I32();
  // FromTzif takes type 0 for the time before the first transition, so at least one type must
  // exist, and a type index is one byte, so there are at most 256. The other limits keep a damaged
  // count from asking for huge amounts of memory.
  return h.IsUt >= 0 && h.IsStd >= 0 && h.Leap >= 0 && h.Time >= 0 && h.Type > 0 && h.Type <= 256 &&
         h.Char >= 0 && h.Time <= 100000 && h.Char <= 100000 && h.Leap <= 100000 && h.IsUt <= 256 && h.IsStd <= 256;
}

size_t BlockSize(const THeader& h, size_t timeSize) {
  // A transition takes its time plus a one-byte type index, a type 6 bytes, a leap second its time
  // plus 4. Two transitions, two types and 8 name characters come to 30 bytes with 4-byte times.
  return static_cast<size_t>(h.Time) * (timeSize + 1) + static_cast<size_t>(h.Type) * 6 +
         static_cast<size_t>(h.Char) + static_cast<size_t>(h.Leap) * (timeSize + 4) +
         static_cast<size_t>(h.IsStd) + static_cast<size_t>(h.IsUt);
}

// A zone name of the database: parts of letters, digits, "_", "-", "+" between single "/".
bool ValidZoneName(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.front() == '/' || n.back() == '/') return false;
  bool partStart = true;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (c == '/') {
      // Catches an empty part, as in "a//b". The dot is not among the accepted characters, so ".."
      // cannot be a part either.
      if (partStart) return false;
      partStart = true;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return false;
    partStart = false;
  }
  return true;
}

std::string ZoneDir() {
  const char* d = std::getenv("TZDIR");
  return d && *d ? std::string(d) : std::string("/usr/share/zoneinfo");
}

std::unique_ptr<TTzDataZone> LoadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return nullptr;
  std::string bytes;
  char buf[8192];
  // The last read usually comes up short and fails, yet its bytes count: gcount tells how many
  // there are.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(f.gcount()));
    if (bytes.size() > kMaxTzifSize) return nullptr;
  }
  return TTzDataZone::FromTzif(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
}

// ---- POSIX rule text ----------------------------------------------------------------------

struct TPosixReader {
  // The readers leave P where they stopped even when they fail, so a false result ends the whole
  // parse.
  std::string_view S;
  size_t P = 0;
  bool AtEnd() const { return P >= S.size(); }
  char Peek() const { return AtEnd() ? '\0' : S[P]; }

  bool Name() {
    if (Peek() == '<') {
      const size_t close = S.find('>', P);
      if (close == std::string_view::npos || close == P + 1) return false;
      P = close + 1;
      return true;
    }
    const size_t start = P;
    while (!AtEnd() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) ++P;
    return P - start >= 3;
  }
  bool Number(int& v, int maxDigits) {
    const size_t start = P;
    v = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9' && P - start < static_cast<size_t>(maxDigits)) v = v * 10 + (S[P++] - '0');
    return P > start;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(Int64& secs, int maxHours) {
    int sign = 1;
    if (Peek() == '+' || Peek() == '-') sign = S[P++] == '-' ? -1 : 1;
    int h = 0, m = 0, s = 0;
    if (!Number(h, 3) || h > maxHours) return false;
    if (Peek() == ':') {
      ++P;
      if (!Number(m, 2) || m > 59) return false;
      if (Peek() == ':') {
        ++P;
        if (!Number(s, 2) || s > 59) return false;
      }
    }
    secs = sign * (Int64(h) * 3600 + m * 60 + s);
    return true;
  }
};

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

bool TTzDataZone::ParsePosix(std::string_view s, TRule& rule) {
  TPosixReader r{s};
  Int64 off = 0;
  if (!r.Name() || !r.Time(off, 24)) return false;
  rule = TRule{};
  // The text counts hours west of Greenwich as positive, the offset counts east: EST5 gives
  // -18000.
  rule.Std = {static_cast<Integer>(-off), false};
  if (r.AtEnd()) return true;
  if (!r.Name()) return false;
  rule.HasDst = true;
  rule.Dst = {rule.Std.Offset + 3600, true};
  if (r.Peek() != ',' && !r.AtEnd()) {
    if (!r.Time(off, 24)) return false;
    rule.Dst.Offset = static_cast<Integer>(-off);
  }
  auto date = [&r](TRuleDate& d) {
    if (r.Peek() == 'M') {
      ++r.P;
      d.Kind = 'M';
      if (!r.Number(d.Month, 2) || d.Month < 1 || d.Month > 12 || r.Peek() != '.') return false;
      ++r.P;
      if (!r.Number(d.Week, 1) || d.Week < 1 || d.Week > 5 || r.Peek() != '.') return false;
      ++r.P;
      if (!r.Number(d.WeekDay, 1) || d.WeekDay > 6) return false;
    } else if (r.Peek() == 'J') {
      ++r.P;
      d.Kind = 'J';
      if (!r.Number(d.Day, 3) || d.Day < 1 || d.Day > 365) return false;
    } else {
      d.Kind = 'D';
      if (!r.Number(d.Day, 3) || d.Day > 365) return false;
    }
    // Without a time the change comes at 02:00 local time; a given one may be negative or beyond
    // 24 hours and so land on another day.
    d.Time = 7200;
    if (r.Peek() == '/') {
      ++r.P;
      if (!r.Time(d.Time, 167)) return false;
    }
    return true;
  };
  if (r.AtEnd()) {
    // No rule given: the C library's default (the United States' rule since 2007).
    rule.Start = {'M', 3, 2, 0, 0, 7200};
    rule.End = {'M', 11, 1, 0, 0, 7200};
    return true;
  }
  if (r.Peek() != ',') return false;
  ++r.P;
  if (!date(rule.Start) || r.Peek() != ',') return false;
  ++r.P;
  if (!date(rule.End)) return false;
  return r.AtEnd();
}

namespace {

// Local seconds since 1970 of a rule date in year y (before its time of day is added).
Int64 RuleDay(const auto& d, Int64 y) {
  switch (d.Kind) {
    case 'J': {
      Int64 doy = d.Day - 1;
      // In the J form day 60 is 1 March in every year, so in a leap year the days from 60 on move
      // by one.
      if (Leap(y) && d.Day >= 60) ++doy;
      return DaysFromCivil(y, 1, 1) + doy;
    }
    case 'D':
      return DaysFromCivil(y, 1, 1) + d.Day;
    default: {
      const Int64 first = DaysFromCivil(y, d.Month, 1);
      const int wd1 = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
      // The first such weekday of the month, then whole weeks. March 2024 begins on a Friday (5),
      // so M3.2.0 gives (0 - 5 + 7) % 7 + 7 = 9, which is 10 March.
      Int64 day = (d.WeekDay - wd1 + 7) % 7 + Int64(d.Week - 1) * 7;
      static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Week 5 means the last one: for M10.5.0 in 2024 day is 33, past the 31 days of October, and
      // one week back gives 26, the 27th.
      const int len = mdays[d.Month - 1] + (d.Month == 2 && Leap(y) ? 1 : 0);
      while (day >= len) day -= 7;
      return first + day;
    }
  }
}

}  // namespace

TTzDataZone::TType TTzDataZone::RuleTypeAt(const TRule& rule, Int64 s) noexcept {
  if (!rule.HasDst) return rule.Std;
  const Int64 y = YearOfDays(FloorDiv(s + rule.Std.Offset, kSecsPerDay));
  // Each change is given in the local time in force before it, so the start is converted with the
  // standard offset and the end with the summer one. For New York in 2024 that is 07:00 UTC on 10
  // March and 06:00 UTC on 3 November.
  const Int64 start = RuleDay(rule.Start, y) * kSecsPerDay + rule.Start.Time - rule.Std.Offset;
  const Int64 end = RuleDay(rule.End, y) * kSecsPerDay + rule.End.Time - rule.Dst.Offset;
  // South of the equator summer time runs over the new year: the start comes after the end, and
  // only the stretch from end to start is standard time.
  const bool dst = start < end ? (s >= start && s < end) : !(s >= end && s < start);
  return dst ? rule.Dst : rule.Std;
}

std::unique_ptr<TTzDataZone> TTzDataZone::FromPosixRule(std::string_view text) {
  std::unique_ptr<TTzDataZone> z(new TTzDataZone);
  if (!ParsePosix(text, z->FRule)) return nullptr;
  z->FHasRule = true;
  z->FBefore = z->FRule.Std;
  z->FTypes = {z->FRule.Std};
  return z;
}

std::unique_ptr<TTzDataZone> TTzDataZone::FromTzif(const Byte* data, size_t size) {
  TBigEndian r(data, size);
  THeader h;
  if (!ReadHeader(r, h)) return nullptr;
  size_t timeSize = 4;
  // From version 2 on, the data comes twice: first with 4-byte times, then under a second header
  // with 8-byte ones. The first block is passed over.
  if (h.Version >= 2) {
    if (!r.Has(BlockSize(h, 4))) return nullptr;
    r.Skip(BlockSize(h, 4));
    if (!ReadHeader(r, h)) return nullptr;
    timeSize = 8;
  }
  // This one check covers the reads and skips below up to the end of the block.
  if (!r.Has(BlockSize(h, timeSize))) return nullptr;
  std::unique_ptr<TTzDataZone> z(new TTzDataZone);
  z->FTransitions.resize(static_cast<size_t>(h.Time));
  for (auto& t : z->FTransitions) t = timeSize == 8 ? r.I64() : r.I32();
  z->FTransitionTypes.resize(static_cast<size_t>(h.Time));
  for (auto& t : z->FTransitionTypes) {
    t = r.U8();
    // TypeAt uses these values as indexes into FTypes without checking them.
    if (t >= h.Type) return nullptr;
  }
  // The binary search in TypeAt needs ascending order.
  if (!std::is_sorted(z->FTransitions.begin(), z->FTransitions.end())) return nullptr;
  z->FTypes.resize(static_cast<size_t>(h.Type));
  for (auto& t : z->FTypes) {
    const Int64 off = r.I32();
    if (off < -26 * 3600 || off > 26 * 3600) return nullptr;
    t.Offset = static_cast<Integer>(off);
    t.IsDst = r.U8() != 0;
    r.Skip(1);
  }
  r.Skip(static_cast<size_t>(h.Char) + static_cast<size_t>(h.Leap) * (timeSize + 4) +
         static_cast<size_t>(h.IsStd) + static_cast<size_t>(h.IsUt));
  z->FBefore = z->FTypes[0];
  // The rule for later times follows the 8-byte block, between two newlines. If it is empty or
  // cannot be parsed, FHasRule is false and the last transition's type holds from then on.
  if (timeSize == 8 && r.Left() >= 2 && *r.Here() == '\n') {
    const char* p = reinterpret_cast<const char*>(r.Here()) + 1;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', r.Left() - 1));
    if (nl && nl > p) z->FHasRule = ParsePosix(std::string_view(p, static_cast<size_t>(nl - p)), z->FRule);
  }
  if (z->FHasRule && z->FRule.HasDst) {
    // Write the rule's transitions out until kExpandUntilYear, so that the usual instants
    // are one binary search.
    auto typeIndex = [&z](const TType& t) {
      for (size_t i = 0; i < z->FTypes.size(); ++i)
        if (z->FTypes[i].Offset == t.Offset && z->FTypes[i].IsDst == t.IsDst) return static_cast<Byte>(i);
      if (z->FTypes.size() >= 256) return Byte(0);
      z->FTypes.push_back(t);
      return static_cast<Byte>(z->FTypes.size() - 1);
    };
    // Up to and including the last transition the file's own entries count, so the loop below adds
    // only rule changes after it.
    const Int64 from = z->FTransitions.empty() ? DaysFromCivil(1970, 1, 1) * kSecsPerDay : z->FTransitions.back();
    const Byte stdIx = typeIndex(z->FRule.Std), dstIx = typeIndex(z->FRule.Dst);
    for (Int64 y = YearOfDays(FloorDiv(from, kSecsPerDay)); y <= kExpandUntilYear; ++y) {
      const Int64 start = RuleDay(z->FRule.Start, y) * kSecsPerDay + z->FRule.Start.Time - z->FRule.Std.Offset;
      const Int64 end = RuleDay(z->FRule.End, y) * kSecsPerDay + z->FRule.End.Time - z->FRule.Dst.Offset;
      std::pair<Int64, Byte> ev[2] = {{start, dstIx}, {end, stdIx}};
      if (end < start) std::swap(ev[0], ev[1]);
      for (auto& [t, ix] : ev) {
        if (t <= from) continue;
        z->FTransitions.push_back(t);
        z->FTransitionTypes.push_back(ix);
      }
    }
  }
  return z;
}

// ---- Answers -------------------------------------------------------------------------------

TTzDataZone::TType TTzDataZone::TypeAt(Int64 s) const noexcept {
  // A bare rule holds from 1970 on, as the C library applies a TZ rule; standard time before.
  if (FTransitions.empty()) return FHasRule ? (s < 0 ? FRule.Std : RuleTypeAt(FRule, s)) : FBefore;
  if (s < FTransitions.front()) return FBefore;
  if (s >= FTransitions.back() && FHasRule) return RuleTypeAt(FRule, s);
  // The last transition at or before s. Consecutive values of one result mostly fall
  // between the same two transitions: try the previous answer of this thread first.
  thread_local const TTzDataZone* lastZone = nullptr;
  thread_local size_t lastIx = 0;
  const size_t n = FTransitions.size();
  // The remembered index is tested against the table again, so it is used only where the search
  // would give the same entry. Being per thread, it needs no lock.
  if (lastZone == this && lastIx < n && FTransitions[lastIx] <= s && (lastIx + 1 == n || s < FTransitions[lastIx + 1]))
    return FTypes[FTransitionTypes[lastIx]];
  // upper_bound finds the first transition after s, and the one before it is in force: with 100,
  // 200, 300 and s = 200 that is index 1. There is one before, as an s below the first was
  // answered above.
  const size_t ix = static_cast<size_t>(std::upper_bound(FTransitions.begin(), FTransitions.end(), s) -
                                        FTransitions.begin()) - 1;
  lastZone = this;
  lastIx = ix;
  return FTypes[FTransitionTypes[ix]];
}

Integer TTzDataZone::OffsetAtUnix(Int64 utcSeconds) const noexcept { return TypeAt(utcSeconds).Offset; }

bool TTzDataZone::IsDstAtUnix(Int64 utcSeconds) const noexcept { return TypeAt(utcSeconds).IsDst; }

Integer TTzDataZone::OffsetAtLocalUnix(Int64 l) const noexcept {
  // The offsets a day before and after bracket any single change near this wall-clock
  // time; an offset o fits when the instant l - o has offset o itself.
  const Integer before = OffsetAtUnix(l - kSecsPerDay);
  // In New York 01:30 on 3 November 2024 occurs twice: before is -14400 and 05:30 UTC still has
  // that offset, so the first pass is chosen.
  if (OffsetAtUnix(l - before) == before) return before;  // also the repeated hour
  const Integer after = OffsetAtUnix(l + kSecsPerDay);
  if (before != after && OffsetAtUnix(l - after) == after) return after;
  // In New York 02:30 on 10 March 2024 does not exist: neither -18000 nor -14400 fits its own
  // instant, and the earlier offset, -18000, is returned.
  return before;  // the gap
}

Integer TTzDataZone::UtcOffsetAtUtc(TDateTime utc) const { return OffsetAtUnix(UnixFromDateTime(utc)); }
Integer TTzDataZone::UtcOffsetAtLocal(TDateTime local) const { return OffsetAtLocalUnix(UnixFromDateTime(local)); }
bool TTzDataZone::IsDaylightAtUtc(TDateTime utc) const { return IsDstAtUnix(UnixFromDateTime(utc)); }

// ---- Zones by name ---------------------------------------------------------------------------

namespace {

// Lock guards ByName and System; the two atomics are read without it. The map holds zones through
// pointers, so a zone's address stays the same as the map grows.
struct TZoneStore {
  std::mutex Lock;
  std::map<std::string, std::unique_ptr<TTzDataZone>, std::less<>> ByName;  // nullptr: not found
  std::vector<std::unique_ptr<TTzDataZone>> System;  // every system zone loaded, kept alive
  std::atomic<const TTzDataZone*> SystemZone{nullptr};
  std::atomic<bool> SystemLoaded{false};
};

TZoneStore& Store() {
  static TZoneStore store;
  return store;
}

// Names that were not found are remembered too, but only so many: text from outside must
// not grow the store without end.
constexpr size_t kMaxStoredNames = 512;

std::unique_ptr<TTzDataZone> LoadSystemZone() {
#ifdef _WIN32
  // Windows keeps its zone in the system settings, not in zone files: the C library's
  // local time serves.
  return nullptr;
#else
  const char* tz = std::getenv("TZ");
  std::unique_ptr<TTzDataZone> z;
  if (!tz) {
    z = LoadFile("/etc/localtime");
  } else if (*tz == '\0') {
    z = TTzDataZone::FromPosixRule("UTC0");
  } else {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty() && name.front() == '/')
      z = LoadFile(std::string(name));
    else if (ValidZoneName(name))
      z = LoadFile(ZoneDir() + "/" + std::string(name));
    // CET-1CEST,M3.5.0,M10.5.0/3 is no zone name, and EST5EDT may have no file: both are then read
    // as a rule.
    if (!z) z = TTzDataZone::FromPosixRule(name);
  }
  if (!z) return nullptr;
  // Use the table only where it agrees with the C library.
  const Int64 now = static_cast<Int64>(std::time(nullptr));
  // Half a year to either side reaches the other season, so standard and summer offsets are both
  // compared, along with 1970. A single difference drops the table.
  for (Int64 t : {now, now + 182 * kSecsPerDay, now - 182 * kSecsPerDay, Int64(0)}) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm) || tm.tm_gmtoff != z->OffsetAtUnix(t)) return nullptr;
  }
  return z;
#endif
}

}  // namespace

const TTzDataZone* TzDataZoneByName(std::string_view name) {
  if (!ValidZoneName(name)) return nullptr;
  TZoneStore& s = Store();
  std::lock_guard<std::mutex> guard(s.Lock);
  // A hit may hold null, for a name already tried without success, which saves reading the file
  // again.
  if (auto it = s.ByName.find(name); it != s.ByName.end()) return it->second.get();
  std::unique_ptr<TTzDataZone> z = LoadFile(ZoneDir() + "/" + std::string(name));
  const TTzDataZone* result = z.get();
  // Once the store is full a miss is no longer remembered, but a zone that loaded is stored
  // regardless: result would otherwise point to freed memory.
  if (z || s.ByName.size() < kMaxStoredNames) s.ByName.emplace(std::string(name), std::move(z));
  return result;
}

const TTzDataZone* TzDataZoneByName(UnicodeStringView name) {
  std::string ascii;
  ascii.reserve(name.size());
  for (char16_t c : name) {
    if (c >= 0x80) return nullptr;
    ascii.push_back(static_cast<char>(c));
  }
  return TzDataZoneByName(std::string_view(ascii));
}

void ReloadSystemTzData() {
  TZoneStore& s = Store();
  std::lock_guard<std::mutex> guard(s.Lock);
  // LoadSystemZone must not call TzDataZoneByName: the lock is held here and cannot be taken twice
  // by one thread.
  std::unique_ptr<TTzDataZone> z = LoadSystemZone();
  s.SystemZone.store(z.get(), std::memory_order_release);
  // Earlier tables stay in System after a reload, since other threads may still hold their
  // addresses.
  if (z) s.System.push_back(std::move(z));
  // Set last, so that a thread that sees true also sees the zone stored above; a null zone then
  // means that no table serves.
  s.SystemLoaded.store(true, std::memory_order_release);
}

const TTzDataZone* SystemTzData() {
  TZoneStore& s = Store();
  if (!s.SystemLoaded.load(std::memory_order_acquire)) ReloadSystemTzData();
  return s.SystemZone.load(std::memory_order_acquire);
}

Integer LocalOffsetAtUnix(Int64 utcSeconds) {
  const std::shared_ptr<const ITimeZoneProvider> p = CurrentTimeZone();
  // A table zone answers in whole seconds; the conversion to a date-time is left for other
  // providers and for a system zone without a table.
  if (const auto* tzd = dynamic_cast<const TTzDataZone*>(p.get())) return tzd->OffsetAtUnix(utcSeconds);
  if (dynamic_cast<const TSystemTimeZone*>(p.get()))
    if (const TTzDataZone* z = SystemTzData()) return z->OffsetAtUnix(utcSeconds);
  return p->UtcOffsetAtUtc(UnixToDateTime(utcSeconds));
}

Integer LocalOffsetAtLocalUnix(Int64 localSeconds) {
  // The shared pointer keeps the provider alive during the call, even if another one is made
  // current meanwhile.
  const std::shared_ptr<const ITimeZoneProvider> p = CurrentTimeZone();
  if (const auto* tzd = dynamic_cast<const TTzDataZone*>(p.get())) return tzd->OffsetAtLocalUnix(localSeconds);
  if (dynamic_cast<const TSystemTimeZone*>(p.get()))
    if (const TTzDataZone* z = SystemTzData()) return z->OffsetAtLocalUnix(localSeconds);
  return p->UtcOffsetAtLocal(UnixToDateTime(localSeconds));
}
