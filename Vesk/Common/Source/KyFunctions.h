// Free helper routines of the core library: local time zone and date arithmetic, the
// manual-reset events the channels wait on, powers of ten, BCD re-scaling, the UTF-8
// conversions, the by-name class test and the batch-size divisor.
#pragma once

#include "RtlBcd.h"
#include "RtlClasses.h"
#include "RtlDateTime.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <memory>

// ---- Time zone ---------------------------------------------------------------------------------

// A start rule of a time-zone record: Month 1-12 (0: the zone has no daylight time),
// DayOfWeek 0 (Sunday) - 6, Day the occurrence 1-4 or 5 for the last, and the time of day.
struct TKyTimeZoneRule {
  Word Year = 0;  // not used
  Word Month = 0;
  Word DayOfWeek = 0;
  Word Day = 0;
  Word Hour = 0;
  Word Minute = 0;
  Word Second = 0;
  Word Milliseconds = 0;
};

// A time-zone record in the form of the Windows time-zone information: UTC = local
// standard time + Bias (minutes); DaylightBias is added to the bias during daylight time.
struct TKyTimeZoneInformation {
  Integer Bias = 0;
  TKyTimeZoneRule StandardDate;
  Integer StandardBias = 0;  // not used
  TKyTimeZoneRule DaylightDate;
  Integer DaylightBias = 0;
};

// The Occurrence-th DayOfWeek (0 = Sunday) of the month (5 = the last one) at the given time.
TDateTime NthWeekdayOfMonth(int year, int month, int dayOfWeek, int occurrence, int hour, int minute,
                            int second, int milliSecond);
// The start of daylight time and of standard time in year by the record's rules; both NaN
// when the zone has no daylight time.
void GetDaylightTransitions(const TKyTimeZoneInformation& tz, int year, TDateTime& daylightStart,
                            TDateTime& standardStart);

// A time-zone provider that follows a time-zone record. A local time in the hour skipped
// in spring counts as standard time; one in the hour repeated in autumn as daylight time.
class TKyRuleTimeZone : public ITimeZoneProvider {
public:
  explicit TKyRuleTimeZone(const TKyTimeZoneInformation& info) : FInfo(info) {}
  Integer UtcOffsetAtUtc(TDateTime utc) const override;
  Integer UtcOffsetAtLocal(TDateTime local) const override;
  bool IsDaylightAtUtc(TDateTime utc) const override;
  const TKyTimeZoneInformation& Info() const noexcept { return FInfo; }

private:
  TKyTimeZoneInformation FInfo;
};

// Local time minus UTC in seconds at a UTC instant / at a local time, from the current
// time-zone provider (the process's zone unless replaced). The rule for the skipped and the
// repeated hour is the same on every system: standard time in the gap, daylight time in the
// repeat.
Integer GetUTCOffsetByUTCTime(TDateTime utcDateTime);
Integer GetUTCOffset(TDateTime localDateTime);
// dateTime plus span days, both in the negative-day form.
TDateTime AddTimeSpan(TDateTime dateTime, TDateTime span);
// AddTimeSpan(utc, offsetDays), never earlier than 0100-01-01 (MinDateTime).
TDateTime UTCTimeToTimeZoneByOffset(TDateTime utcDateTime, double offsetDays);
TDateTime UTCTimeToLocalTime(TDateTime utcDateTime);

// ---- Events, numbers, BCD -------------------------------------------------------------------------

// A new manual-reset event; the caller owns it.
std::unique_ptr<TEvent> CreateEvent(bool initialState);

// 10 to the power n.
double Exponent10(Cardinal n);

// outBcd = inBcd with prec digits, scale of them after the point. False when a non-zero
// digit had to be dropped (no rounding), or prec is above 64 (outBcd untouched then), or
// scale is negative, above 63 or above prec (untouched as well).
bool NormalizeBcd(const TBcd& inBcd, TBcd& outBcd, Integer prec, Integer scale);

// ---- UTF-8 ----------------------------------------------------------------------------------------

// The UTF-8 routines convert as the system's conversion does: an unpaired surrogate, and a
// byte that starts no valid UTF-8 sequence, become U+FFFD (the UTF8 encoding does the
// same). They fail only for want of room or a length out of range.
//
// Writes the UTF-8 form of sourceChars UTF-16 units (a negative count: up to the
// terminating zero) and a zero byte into dest (room maxDestBytes). Answers the bytes
// written including the terminator; when the text fills dest exactly its last character
// gives way to the terminator. 0 when dest is too small for the whole text, or when
// maxDestBytes is 0. Without dest: the bytes the text needs (no terminator). Without
// source: 0.
Integer UnicodeToUtf8(char* dest, Cardinal maxDestBytes, const char16_t* source, Integer sourceChars);
// The reverse: answers the UTF-16 units written including the terminating zero unit (a
// surrogate pair is never split when dest is filled exactly); 0 when dest is too small.
// Without dest or with maxDestChars 0: the units the text needs.
Integer Utf8ToUnicode(char16_t* dest, Cardinal maxDestChars, const char* source, Integer sourceBytes);
// Whole-string forms; EConvertError only for a text too long to count in 32 bits.
UTF8String Utf8Encode(UnicodeStringView s);
UnicodeString Utf8Decode(std::string_view s);
// 8-bit text in the system code page (UTF-8 on this system) <-> UTF-8. Invalid bytes of
// the system text become U+FFFD, as the system's conversion does.
UTF8String AnsiToUtf8(std::string_view s);
AnsiString Utf8ToAnsi(std::string_view s);

// ---- Class test ---------------------------------------------------------------------------------

// True when obj's class or one of its ancestors has exactly the name of aClass
// (case-sensitive); false for nil. Works for classes of another module with the same name.
bool GetIsClassByName(const TObject* obj, TClass aClass);
bool GetIsClassByName(const TObject* obj, std::string_view className);

using TIsClassFunction = bool (*)(const TObject* obj, TClass aClass);
// The process-wide class test, set to GetIsClassByName by the unit's start-up.
extern constinit TIsClassFunction IsClassFunc;
// IsClassFunc, or GetIsClassByName before the start-up.
bool IsClass(const TObject* obj, TClass aClass);

// ---- Batches ------------------------------------------------------------------------------------

// A divisor of value built greedily from its prime factors 7, 5, 3 and 2 that stays below
// maxDevider (or equals it); 1 when none fits.
Integer GetMaxDevider(Integer value, Integer maxDevider);
