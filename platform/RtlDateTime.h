// Date and time of the run-time library: TDateTime (days since 1899-12-30 as a double),
// the time-stamp record, the framework's SQL time-stamp records, encode/decode, text forms
// and the replaceable time-zone provider.
//
// The negative-day rule: for a moment before 1899-12-30 the integer part is negative and
// the time of day is subtracted from it: -5.25 is 06:00 on day -5 (1899-12-25), not 18:00
// on day -6. Every routine here reads and writes that form.
#pragma once

#include "RtlExcept.h"
#include "RtlTypes.h"

#include <memory>

using TDateTime = double;
using TDate = double;
using TTime = double;

inline constexpr Integer HoursPerDay = 24;
inline constexpr Integer MinsPerDay = 24 * 60;
inline constexpr Integer SecsPerDay = 24 * 60 * 60;
inline constexpr Integer MSecsPerDay = SecsPerDay * 1000;
inline constexpr Integer DateDelta = 693594;       // days from 0001-01-01 (day 1) to 1899-12-30
inline constexpr double UnixDateDelta = 25569.0;   // 1970-01-01
inline constexpr double MinDateTime = -657434.0;   // 0100-01-01 00:00:00
inline constexpr double MaxDateTime = 2958465.99999999;  // 9999-12-31 23:59:59.999

// Time: milliseconds since midnight; Date: days since 0001-01-01 plus one.
struct TTimeStamp {
  Integer Time = 0;
  Integer Date = 0;
};
static_assert(sizeof(TTimeStamp) == 8);

// The framework's SQL time stamp; Fractions are milliseconds.
struct TSQLTimeStamp {
  SmallInt Year = 0;
  Word Month = 0;
  Word Day = 0;
  Word Hour = 0;
  Word Minute = 0;
  Word Second = 0;
  Cardinal Fractions = 0;
  bool operator==(const TSQLTimeStamp&) const = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp crosses the flat API as 16 bytes");

// The same with the zone offset of the wall-clock time (UTC = local - offset).
struct TSQLTimeStampOffset {
  SmallInt Year = 0;
  Word Month = 0;
  Word Day = 0;
  Word Hour = 0;
  Word Minute = 0;
  Word Second = 0;
  Cardinal Fractions = 0;
  SmallInt TimeZoneHour = 0;
  SmallInt TimeZoneMinute = 0;
  bool operator==(const TSQLTimeStampOffset&) const = default;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset crosses the flat API as 20 bytes");

// ---- Calendar ------------------------------------------------------------------------------
bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);

// EConvertError "Invalid argument to date encode" / "Invalid argument to time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& result);
// Milliseconds are rounded; a time that rounds to 24:00 carries into the next day.
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime dt);

// Date = DateDelta + whole days, Time = rounded milliseconds of the (absolute) fraction; a
// time that rounds to 24:00 is 00:00 of the next calendar day (before 1899-12-30 too).
// NaN, infinities and values whose Date does not fit an Integer raise EConvertError
// "'<value>' is not a valid date and time"; so do the routines built on it (DecodeDate,
// DecodeTime, the Unix and millisecond conversions, the zone shifts).
// (The reverse, TimeStampToDateTime, is a routine of the core library's memory helpers.)
TTimeStamp DateTimeToTimeStamp(TDateTime dt);
double TimeStampToMSecs(const TTimeStamp& ts);   // milliseconds since 0001-01-01
// EConvertError "'<msecs>' is not a valid timestamp" for a negative, NaN or too large value.
TTimeStamp MSecsToTimeStamp(double msecs);

// Adds a signed number of milliseconds to a date-time honouring the negative-day rule.
TDateTime IncMilliSecond(TDateTime dt, Int64 msecs);

// ---- Clock ---------------------------------------------------------------------------------
// Local time through the current time-zone provider.
TDateTime Now();
TDateTime NowUTC();
TDateTime Date();
TDateTime Time();
// Seconds since 1970-01-01 UTC <-> date-time (no zone shift).
TDateTime UnixToDateTime(Int64 seconds);
Int64 DateTimeToUnix(TDateTime dt);

// ---- SQL time stamps ------------------------------------------------------------------------
// Years outside 1-9999 (and what DateTimeToTimeStamp refuses) raise EConvertError
// "'<value>' is not a valid date and time".
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt);
// EConvertError "Invalid SQL date/time values" for a record out of range.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
bool TrySQLTimeStampToDateTime(const TSQLTimeStamp& ts, TDateTime& dt);
// The record's own wall-clock time (the offset is not applied).
TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt, int offsetHour = 0, int offsetMinute = 0);
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& ts);
TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& ts, int offsetHour = 0,
                                                     int offsetMinute = 0);
TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& ts);
// "yyyy-mm-dd hh:nn:ss.zzz"; the offset form appends "+hh:mm" / "-hh:mm".
UnicodeString SQLTimeStampToStr(const TSQLTimeStamp& ts);
UnicodeString SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& ts);
// Validates month, day (with leap years), hour < 24, minute < 60, second < 60 (a leap
// second 60 is refused), fractions < 1000.
bool IsSQLTimeStampValid(const TSQLTimeStamp& ts);

// ---- Text ------------------------------------------------------------------------------------
// Format tokens (case-insensitive except m/n): yyyy yy, mmmm mmm mm m, dddd ddd dd d, hh h,
// nn n, ss s, zzz z, am/pm, "quoted" and 'quoted' text, / and : (the settings' separators).
UnicodeString FormatDateTime(UnicodeStringView format, TDateTime dt);
UnicodeString DateToStr(TDateTime dt);      // ShortDateFormat
UnicodeString TimeToStr(TDateTime dt);      // LongTimeFormat
UnicodeString DateTimeToStr(TDateTime dt);  // date, then the time when it is not midnight
// ISO forms "yyyy-mm-dd[ |T]hh:nn[:ss[.zzz]]", or a date in ShortDateFormat's day/month/year
// order with the settings' DateSeparator, optionally followed by a time with the
// TimeSeparator. EConvertError "'<text>' is not a valid date and time" (or "... date",
// "... time").
TDateTime StrToDateTime(UnicodeStringView s);
bool TryStrToDateTime(UnicodeStringView s, TDateTime& dt);
TDateTime StrToDate(UnicodeStringView s);
TDateTime StrToTime(UnicodeStringView s);

// ---- Time zone ---------------------------------------------------------------------------------
// Answers local time minus UTC in seconds (east positive).
class ITimeZoneProvider {
public:
  virtual ~ITimeZoneProvider() = default;
  // At a UTC instant.
  virtual Integer UtcOffsetAtUtc(TDateTime utc) const = 0;
  // At a local wall-clock time. A time that does not exist (the gap when clocks go
  // forward) and a time that exists twice (the repeated hour when they go back) take the
  // offset in force before the change: standard time in the gap, daylight time in the
  // repeated hour.
  virtual Integer UtcOffsetAtLocal(TDateTime local) const = 0;
  virtual bool IsDaylightAtUtc(TDateTime utc) const;
};

// The process's zone as the C library reads it (TZ and the system zone database). The zone
// file's transitions are read once, at first use, and searched without a lock; instants
// they do not cover (after the last transition of a zone that still changes by rule, a TZ
// that is a POSIX rule or names no readable file) go to localtime_r.
class TSystemTimeZone : public ITimeZoneProvider {
public:
  Integer UtcOffsetAtUtc(TDateTime utc) const override;
  Integer UtcOffsetAtLocal(TDateTime local) const override;
  bool IsDaylightAtUtc(TDateTime utc) const override;
  // Re-reads TZ (tzset) and the zone file after the environment changed.
  static void Reset();
};

// A zone with one fixed offset.
class TFixedTimeZone : public ITimeZoneProvider {
public:
  explicit TFixedTimeZone(Integer offsetSeconds) : FOffset(offsetSeconds) {}
  Integer UtcOffsetAtUtc(TDateTime) const override { return FOffset; }
  Integer UtcOffsetAtLocal(TDateTime) const override { return FOffset; }

private:
  Integer FOffset;
};

// The provider in use (the system zone unless replaced). Thread-safe and lock-free after a
// thread's first call; the answer stays valid while held. Each thread keeps a reference to
// the provider it last used until its next call after a replacement (or its end).
std::shared_ptr<const ITimeZoneProvider> CurrentTimeZone();
// Replaces the provider; nullptr restores the system zone. Answers the previous one.
std::shared_ptr<const ITimeZoneProvider> SetTimeZoneProvider(std::shared_ptr<const ITimeZoneProvider> provider);

// Replaces the provider for the lifetime of the scope (tests).
class TTimeZoneScope {
public:
  explicit TTimeZoneScope(std::shared_ptr<const ITimeZoneProvider> provider)
      : FSaved(SetTimeZoneProvider(std::move(provider))) {}
  ~TTimeZoneScope() { SetTimeZoneProvider(std::move(FSaved)); }
  TTimeZoneScope(const TTimeZoneScope&) = delete;
  TTimeZoneScope& operator=(const TTimeZoneScope&) = delete;

private:
  std::shared_ptr<const ITimeZoneProvider> FSaved;
};

// Shortcuts through the current provider.
Integer UtcOffsetAtUtc(TDateTime utc);
Integer UtcOffsetAtLocal(TDateTime local);
TDateTime UniversalToLocal(TDateTime utc);
TDateTime LocalToUniversal(TDateTime local);
