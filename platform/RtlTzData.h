// Time zones of the system's zone database (TZif files under /usr/share/zoneinfo and
// POSIX TZ rules): the whole transition table is read once, so an offset is a binary
// search with no C-library call and no lock. Also the fast path for the local zone that
// per-value conversions use.
#pragma once

#include "RtlDateTime.h"
#include "RtlTypes.h"

#include <memory>
#include <string_view>
#include <vector>

// One zone's rules: the transitions of its TZif data and, after the last one, the POSIX
// rule of its footer (or of a TZ string). Immutable after loading; reads need no lock.
class TTzDataZone final : public ITimeZoneProvider {
public:
  struct TType {
    Integer Offset = 0;  // seconds east of UTC
    bool IsDst = false;
  };

  // TZif data (versions 1 to 4); nullptr when the bytes are not a TZif file.
  static std::unique_ptr<TTzDataZone> FromTzif(const Byte* data, size_t size);
  // A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "UTC0"; nullptr when it is
  // not one.
  static std::unique_ptr<TTzDataZone> FromPosixRule(std::string_view rule);

  // Seconds east of UTC at a UTC instant given in seconds since 1970-01-01.
  Integer OffsetAtUnix(Int64 utcSeconds) const noexcept;
  // The same for a wall-clock time in this zone (seconds since 1970-01-01 as if UTC). In
  // the gap when clocks go forward the offset before the change, in the repeated hour the
  // earlier (daylight) one, as ITimeZoneProvider asks.
  Integer OffsetAtLocalUnix(Int64 localSeconds) const noexcept;
  bool IsDstAtUnix(Int64 utcSeconds) const noexcept;

  Integer UtcOffsetAtUtc(TDateTime utc) const override;
  Integer UtcOffsetAtLocal(TDateTime local) const override;
  bool IsDaylightAtUtc(TDateTime utc) const override;

private:
  struct TRuleDate {
    char Kind = 0;  // 'M' month.week.day, 'J' Julian day 1-365 without Feb 29, 'D' day 0-365
    int Month = 0, Week = 0, WeekDay = 0, Day = 0;
    Int64 Time = 7200;  // seconds after local midnight (may be negative or above a day)
  };
  struct TRule {
    TType Std, Dst;
    bool HasDst = false;
    TRuleDate Start, End;  // in local wall-clock time of the offset in force before each
  };

  TTzDataZone() = default;
  static bool ParsePosix(std::string_view s, TRule& rule);
  TType TypeAt(Int64 utcSeconds) const noexcept;
  static TType RuleTypeAt(const TRule& rule, Int64 utcSeconds) noexcept;

  std::vector<Int64> FTransitions;       // UTC seconds, ascending
  std::vector<Byte> FTransitionTypes;    // index into FTypes per transition
  std::vector<TType> FTypes;
  TType FBefore;                         // before the first transition
  TRule FRule;
  bool FHasRule = false;
};

// A zone of the system's database by name ("Europe/Paris", "UTC", "EST5EDT"); nullptr when
// there is none. Only names made of letters, digits and "_", "-", "+" between single "/"
// are looked up (never a path out of the database). Loaded zones are kept for the life of
// the process; the answer is valid as long.
const TTzDataZone* TzDataZoneByName(std::string_view name);
const TTzDataZone* TzDataZoneByName(UnicodeStringView name);

// The process's own zone as the C library sees it (TZ, else /etc/localtime) read into a
// TTzDataZone; nullptr when it cannot be read that way. Loaded on first use; call
// ReloadSystemTzData after changing TZ (with TSystemTimeZone::Reset).
const TTzDataZone* SystemTzData();
void ReloadSystemTzData();

// Local time minus UTC in seconds, through the current provider of RtlDateTime.h; for the
// system zone from its transition table instead of one C-library call per answer. Times
// are seconds since 1970-01-01 (UTC for the first, wall-clock time for the second).
Integer LocalOffsetAtUnix(Int64 utcSeconds);
Integer LocalOffsetAtLocalUnix(Int64 localSeconds);
