/*
 * Converts dates, times and timestamps between text, framework date-times, broken-down SQL
 * timestamps and PostgreSQL's form: a day number counted from 2000-01-01 plus microsecond ticks
 * within the day. Text of both character widths goes through ParseValue, and the text helpers of
 * the three value classes then settle infinity and the zone. The calendar and clock routines of
 * TCustomPgTimeStamp do the arithmetic for the classes derived from it. Infinity is a reserved
 * tick value for timestamps and a reserved day value for dates, so it has to be handled before a
 * value is decoded or shifted. The zone functions at the end move a day and tick pair between UTC
 * and local time.
 */
#include "PgObjects.h"

#include "RtlTzData.h"

#include <cmath>
#include <ctime>

namespace {

// Days from 1970-01-01 to 2000-01-01.
constexpr Int64 kUnixToPgDays = 10957;
constexpr Int64 kTicksPerSecond = 1000000;
constexpr Int64 kTicksPerHour = 3600 * kTicksPerSecond;
constexpr Int64 kTicksPerMinute = 60 * kTicksPerSecond;
// Julian day of 2000-01-01 (PostgreSQL's day 0).
constexpr Int64 kPgEpochJulian = 2451545;

// C++ division truncates toward zero; this rounds down instead, so a moment before midnight
// belongs to the previous day. One tick before day 0 gives FloorDiv(-1, PgTicksPerDay) = -1, where
// plain division gives 0.
Int64 FloorDiv(Int64 a, Int64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Wall-clock seconds since 1970-01-01 of a value (no zone applied).
Int64 UnixSeconds(Integer days, Int64 ticks) {
  return (static_cast<Int64>(days) + kUnixToPgDays) * 86400 + FloorDiv(ticks, kTicksPerSecond);
}

bool IsTicksInfinity(Int64 ticks) { return ticks == PgPlusInfinity || ticks == PgMinusInfinity; }

[[noreturn]] void RangeError() { throw EConvertError(u"Value is either too large or too small for PgTimeStamp"); }

// Whole days and milliseconds of a framework date-time in its negative-day form; a time
// that rounds to midnight counts into the next day.
void SplitDateTime(TDateTime value, Int64& days, Int64& msecs) {
  // NaN and infinities fail here, and the 1e9 limit keeps the casts to Int64 below within range.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) RangeError();
  const double whole = std::trunc(value);
  days = static_cast<Int64>(whole);
  // In the negative-day form the fraction counts forward from midnight whatever the sign of the
  // day: -1.25 is day -1 at 06:00, so days is -1 and msecs is 21600000.
  msecs = std::llround(std::fabs(value - whole) * 86400000.0);
  if (msecs >= 86400000) {
    msecs -= 86400000;
    ++days;
  }
}

TDateTime Clamp(TDateTime v) { return v < MinDateTime ? MinDateTime : (v > MaxDateTime ? MaxDateTime : v); }

TSQLTimeStamp SQLLowest() { return TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}; }
TSQLTimeStamp SQLHighest() { return TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999}; }

// Hour 0-24 (24 only at the full hour), minute 0-59, second 0-60 (60 counts into the next
// minute), as PostgreSQL reads them.
Int64 TextTicks(Integer h, Integer m, Integer s, Integer us) {
  if (h < 0 || h > 24) throw EConvertError(u"Hour is out of range");
  if (m < 0 || m > 59) throw EConvertError(u"Minute is out of range");
  if (s < 0 || s > 60) throw EConvertError(u"Second is out of range");
  if (us < 0 || us > 999999) throw EConvertError(u"MilliSecond is out of range");
  const Int64 t = h * kTicksPerHour + m * kTicksPerMinute + s * kTicksPerSecond + us;
  // Lets 24:00:00 and 23:59:60 through, both exactly one day, and refuses 24:00:01 or 23:59:60.5.
  // The caller decides whether a full day moves into the date.
  if (t > PgTicksPerDay) throw EConvertError(u"Hour is out of range");
  return t;
}

// Reads a text into days, ticks and zone offset. dateUsed and timeUsed tell which parts the target
// type keeps; useDateStyle selects server text in the given style instead of the locale's format.
// A part that is absent or not kept comes back as 0, and offset stays NoTimeZoneOffset when no
// zone was read.
template <class Ch>
void ParseValue(std::basic_string_view<Ch> v, Integer& days, Int64& ticks, Integer& offset, bool dateUsed,
                bool timeUsed, bool useDateStyle, TDateStyle dateStyle, TDateOrder dateOrder) {
  const char16_t* message = dateUsed && timeUsed ? u"Invalid TIMESTAMP string"
                            : timeUsed           ? u"Invalid TIME string"
                                                 : u"Invalid DATE string";
  offset = NoTimeZoneOffset;
  // Infinity is tried first and only for types with a date. This block has its own position, so
  // after a sign without INFINITY the real scan starts again from the beginning of the text. The
  // result has days 0 and the sentinel in ticks, which DateFromText later turns into a date
  // sentinel.
  if (dateUsed) {
    size_t p = 0;
    ScanBlanks(v, p);
    bool negative = false;
    if (p < v.size() && (v[p] == Ch('+') || v[p] == Ch('-'))) negative = v[p++] == Ch('-');
    if (ScanString(v, p, u"INFINITY")) {
      ScanBlanks(v, p);
      if (p != v.size()) throw EConvertError(message);
      days = 0;
      ticks = negative ? PgMinusInfinity : PgPlusInfinity;
      return;
    }
  }
  Integer year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
  TScannedZone zone;
  bool dateFound = false, timeFound = false;
  size_t p = 0;
  if (useDateStyle) {
    // Server text is scanned for a date even if the target is a time, so the date in front of a
    // time is stepped over; its value is dropped further down.
    dateFound = ScanDate(v, p, year, month, day, dateStyle, dateOrder);
    if (!dateFound) p = 0;
    size_t rest = p;
    ScanBlanks(v, rest);
    if (rest < v.size()) {
      // Set for whatever text remains, even if no time can be read from it. With "0044-03-15 BC"
      // the time scan fails, p stays after the date and the time is midnight; the era check below
      // then consumes "BC", and other leftovers raise the error.
      timeFound = true;
      size_t q = p;
      if (ScanTime(v, q, hour, minute, second, micro, zone, true)) p = q;
    }
  } else {
    if (dateUsed) {
      dateFound = ScanDate(v, p, year, month, day, dsUnknown, doYMD);
      if (!dateFound) p = 0;
    }
    size_t rest = p;
    ScanBlanks(v, rest);
    // Locale text is stricter than server text: a time after the date is read only when the type
    // keeps one, so for a date it remains as trailing text and is refused.
    if (timeUsed && rest < v.size()) {
      size_t q = p;
      timeFound = ScanTime(v, q, hour, minute, second, micro, zone, false);
      if (timeFound) p = q;
    }
    if (!dateFound && !timeFound) throw EConvertError(message);
  }
  if (p < v.size()) {
    // The era follows the date and time, and only a date can have one. BC negates the year, the
    // form InternalEncodeDate expects; AD is accepted and changes nothing.
    if (dateFound) {
      if (ScanString(v, p, u"BC"))
        year = -year;
      else
        ScanString(v, p, u"AD");
    }
    ScanBlanks(v, p);
    if (p < v.size()) throw EConvertError(message);
  }
  // Parts that were read but that the type does not keep are dropped here, before any range check,
  // so an impossible date in front of a time raises no error at this stage.
  dateFound = dateFound && dateUsed;
  timeFound = timeFound && timeUsed;
  days = dateFound ? TCustomPgTimeStamp::InternalEncodeDate(year, month, day) : 0;
  ticks = timeFound ? TextTicks(hour, minute, second, micro) : 0;
  // With a date, 24:00 becomes 00:00 of the next day. Without one there is no day to carry into,
  // so a pure time keeps PgTicksPerDay as its value.
  if (dateFound && ticks >= PgTicksPerDay && timeUsed) {
    ticks -= PgTicksPerDay;
    ++days;
  }
  if (timeFound) {
    offset = zone.Offset;
    // A region's offset depends on the date, so it is looked up for this wall-clock time, after
    // the carry above. Without a date the offset found by the scanner stands.
    if (zone.Region && dateFound) offset = zone.Region->OffsetAtLocalUnix(UnixSeconds(days, ticks));
  }
}

}  // namespace

// ---- TPgSharedObject -----------------------------------------------------------------------

UnicodeString TPgSharedObject::GetAsString() const { KY_ABSTRACT(); }

// The base setters only clear the null flag; derived classes call them and then convert the value.
void TPgSharedObject::SetAsString(UnicodeStringView) { FIsNull = false; }

// Each level of Assign copies what it knows about: the null flag here, days, ticks and the zone
// flag in TCustomPgTimeStamp, the offset in the final class. A source of another type therefore
// gives only the fields the two types share.
void TPgSharedObject::Assign(const TPgSharedObject* Source) {
  KY_ASSERT(Source != nullptr);
  FIsNull = Source->FIsNull;
}

// ---- TCustomPgTimeStamp: calendar --------------------------------------------------------------

Integer TCustomPgTimeStamp::InternalEncodeDate(Integer Year, Integer Month, Integer Day) {
  Int64 y = Year;
  if (y < 0) ++y;  // 1 BC is astronomical year 0
  // The lowest date is 24 November of astronomical year -4713, Julian day 0, which gives -2451545
  // below. That is also the lowest day InternalDecodeDate accepts. The upper limit keeps the
  // result within 32 bits.
  if (!((y >= -4712 || (y == -4713 && (Month == 12 || (Month == 11 && Day >= 24)))) && y < 5874898)) RangeError();
  if (Month < 1 || Month > 12) throw EConvertError(u"Month is out of range");
  // The month length is asked for the astronomical year, since leap years follow that numbering
  // and not the BC one.
  if (Day < 1 || Day > DaysInAMonth(static_cast<int>(y), Month)) throw EConvertError(u"Day is out of range");
  Int64 Y, M;
  if (Month <= 2) {
    Y = y + 4799;
    M = Month + 13;
  } else {
    Y = y + 4800;
    M = Month + 1;
  }
  // For 2000-01-01, Y is 6799 and M is 14: 2481635 + 1699 - 67 + 16 + 428 + 1 - 2483712 = 0. The
  // term 7834 * M / 256 gives the days of the months gone by, with their uneven lengths.
  return static_cast<Integer>(365 * Y + Y / 4 - Y / 100 + Y / 400 + (7834 * M) / 256 + Day - 2483712);
}

// The inverse of InternalEncodeDate, for finite days only. It removes whole 400-year cycles of
// 146097 days and then 4-year cycles of 1461 days. For day 0, J starts at 2483589, quad is 16 and
// the century correction 3, so J becomes 2483700, exactly 1700 four-year cycles; this leads to
// year 2000, month 1, day 1.
void TCustomPgTimeStamp::InternalDecodeDate(Integer Days, Integer& Year, Integer& Month, Integer& Day) {
  KY_ASSERT(Days >= -kPgEpochJulian);
  Int64 J = static_cast<Int64>(Days) + kPgEpochJulian + 32044;
  const Int64 quad = J / 146097;
  const Int64 extra = (J - quad * 146097) * 4 + 3;
  J += 60 + quad * 3 + extra / 146097;
  const Int64 Q = J / 1461;
  J -= Q * 1461;
  Int64 y = J * 4 / 1461;
  // Moves the start of the year to March, as in the encoder, and wraps by 366 days in the first
  // year of a cycle, the leap year, and by 365 in the others.
  J = ((y != 0) ? ((J + 305) % 365) : ((J + 306) % 366)) + 123;
  y += Q * 4;
  Int64 yr = y - 4800;
  const Int64 q = J * 2141 / 65536;
  Day = static_cast<Integer>(J - 7834 * q / 256);
  Month = static_cast<Integer>((q + 10) % 12 + 1);
  // Back from astronomical years to the form without a year 0: 0 becomes -1, which is 1 BC.
  if (yr <= 0) --yr;
  Year = static_cast<Integer>(yr);
}

// Stricter than TextTicks: hour 24 and second 60 are refused, so the result is always below
// PgTicksPerDay.
Int64 TCustomPgTimeStamp::InternalEncodeTime(Integer Hour, Integer Minute, Integer Second, Integer Microsecond) {
  if (Hour < 0 || Hour > 23) throw EConvertError(u"Hour is out of range");
  if (Minute < 0 || Minute > 59) throw EConvertError(u"Minute is out of range");
  if (Second < 0 || Second > 59) throw EConvertError(u"Second is out of range");
  if (Microsecond < 0 || Microsecond > 999999) throw EConvertError(u"Microsecond is out of range");
  return Hour * kTicksPerHour + Minute * kTicksPerMinute + Second * kTicksPerSecond + Microsecond;
}

// Expects finite, non-negative ticks. 45296789012 gives 12:34:56 and 789012 microseconds; a full
// day gives hour 24.
void TCustomPgTimeStamp::InternalDecodeTime(Int64 Ticks, Integer& Hour, Integer& Minute, Integer& Second,
                                            Integer& Microsecond) {
  Hour = static_cast<Integer>(Ticks / kTicksPerHour);
  Ticks %= kTicksPerHour;
  Minute = static_cast<Integer>(Ticks / kTicksPerMinute);
  Ticks %= kTicksPerMinute;
  Second = static_cast<Integer>(Ticks / kTicksPerSecond);
  Microsecond = static_cast<Integer>(Ticks % kTicksPerSecond);
}

void TCustomPgTimeStamp::InternalDecodeDateTime(Integer Days, Int64 Ticks, Integer& Year, Integer& Month,
                                                Integer& Day, Integer& Hour, Integer& Minute, Integer& Second,
                                                Integer& Microsecond) {
  InternalDecodeDate(Days, Year, Month, Day);
  InternalDecodeTime(Ticks, Hour, Minute, Second, Microsecond);
}

void TCustomPgTimeStamp::InternalEncodeDateTime(Integer Year, Integer Month, Integer Day, Integer Hour,
                                                Integer Minute, Integer Second, Integer Microsecond, Integer& Days,
                                                Int64& Ticks) {
  Days = InternalEncodeDate(Year, Month, Day);
  Ticks = InternalEncodeTime(Hour, Minute, Second, Microsecond);
}

void TCustomPgTimeStamp::FromString(UnicodeStringView Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                                    bool DateUsed, bool TimeUsed, bool UseDateStyle, TDateStyle DateStyle,
                                    TDateOrder DateOrder) {
  ParseValue(Value, Days, Ticks, TimeZoneOffset, DateUsed, TimeUsed, UseDateStyle, DateStyle, DateOrder);
}

void TCustomPgTimeStamp::FromString(std::string_view Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                                    bool DateUsed, bool TimeUsed, bool UseDateStyle, TDateStyle DateStyle,
                                    TDateOrder DateOrder) {
  ParseValue(Value, Days, Ticks, TimeZoneOffset, DateUsed, TimeUsed, UseDateStyle, DateStyle, DateOrder);
}

// ---- TCustomPgTimeStamp: object ---------------------------------------------------------------

TDateTime TCustomPgTimeStamp::GetAsDateTime() const { KY_ABSTRACT(); }
void TCustomPgTimeStamp::SetAsDateTime(TDateTime) { FIsNull = false; }
TSQLTimeStamp TCustomPgTimeStamp::GetAsSQLTimeStamp() const { KY_ABSTRACT(); }
void TCustomPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp&) { FIsNull = false; }

void TCustomPgTimeStamp::Assign(const TPgSharedObject* Source) {
  TPgSharedObject::Assign(Source);
  if (const auto* s = dynamic_cast<const TCustomPgTimeStamp*>(Source)) {
    FDays = s->FDays;
    FTicks = s->FTicks;
    FHasTimeZone = s->FHasTimeZone;
  }
}

// Orders values as null, minus infinity, finite, plus infinity. Two nulls are equal, and so are
// two infinities of the same sign. The zone flag takes no part.
int TCustomPgTimeStamp::Compare(const TCustomPgTimeStamp* Value) const {
  KY_ASSERT(Value != nullptr);
  if (FIsNull || Value->FIsNull) return FIsNull == Value->FIsNull ? 0 : (FIsNull ? -1 : 1);
  // Looks at both fields because a timestamp marks infinity in its ticks and a date in its days.
  auto rank = [](const TCustomPgTimeStamp* v) {
    if (v->FTicks == PgMinusInfinity || v->FDays == PgDateMinusInfinity) return -1;
    if (v->FTicks == PgPlusInfinity || v->FDays == PgDatePlusInfinity) return 1;
    return 0;
  };
  const int a = rank(this), b = rank(Value);
  // Once either side is infinite the ranks decide; days and ticks are compared only when both are
  // finite.
  if (a != b || a != 0) return a < b ? -1 : (a > b ? 1 : 0);
  if (FDays != Value->FDays) return FDays < Value->FDays ? -1 : 1;
  if (FTicks != Value->FTicks) return FTicks < Value->FTicks ? -1 : 1;
  return 0;
}

void TCustomPgTimeStamp::SetDays(Integer Value) {
  FDays = Value;
  FIsNull = false;
}

void TCustomPgTimeStamp::SetTicks(Int64 Value) {
  FTicks = Value;
  FIsNull = false;
}

void TCustomPgTimeStamp::DecodeDate(Integer& Year, Integer& Month, Integer& Day) const {
  InternalDecodeDate(FDays, Year, Month, Day);
}

void TCustomPgTimeStamp::DecodeTime(Integer& Hour, Integer& Minute, Integer& Second, Integer& Microsecond) const {
  InternalDecodeTime(FTicks, Hour, Minute, Second, Microsecond);
}

void TCustomPgTimeStamp::DecodeDateTime(Integer& Year, Integer& Month, Integer& Day, Integer& Hour, Integer& Minute,
                                        Integer& Second, Integer& Microsecond) const {
  InternalDecodeDateTime(FDays, FTicks, Year, Month, Day, Hour, Minute, Second, Microsecond);
}

// ---- TPgTimeStamp ------------------------------------------------------------------------------

TDateTime TPgTimeStamp::ToDateTime(Integer Days, Int64 Ticks) {
  if (Ticks == PgPlusInfinity) return MaxDateTime;
  if (Ticks == PgMinusInfinity) return MinDateTime;
  // Whole days and the day fraction apart, in the framework's negative-day form.
  Int64 d = static_cast<Int64>(Days) + PgDateDelta + FloorDiv(Ticks, PgTicksPerDay);
  // The part of the ticks within the day, 0 or more even for negative ticks; the whole days were
  // already added to d.
  const Int64 t = Ticks - FloorDiv(Ticks, PgTicksPerDay) * PgTicksPerDay;
  const double f = static_cast<double>(t) / static_cast<double>(PgTicksPerDay);
  // Below day 0 the fraction is subtracted, the reverse of SplitDateTime: day -1 at 06:00 is
  // -1.25.
  return Clamp(d >= 0 ? static_cast<double>(d) + f : static_cast<double>(d) - f);
}

// Accurate to the millisecond, as SplitDateTime rounds to it; the ticks are then multiples of
// 1000.
void TPgTimeStamp::FromDateTime(TDateTime Value, Integer& Days, Int64& Ticks) {
  Int64 d, ms;
  SplitDateTime(Value, d, ms);
  Days = static_cast<Integer>(d - PgDateDelta);
  Ticks = ms * 1000;
}

void TPgTimeStamp::FromSQLTimeStamp(const TSQLTimeStamp& Value, Integer& Days, Int64& Ticks) {
  // Fractions are milliseconds. The cap keeps the product within 32 bits: a huge value becomes
  // 1000000000 microseconds, which InternalEncodeTime refuses, where an overflow might have
  // wrapped into the valid range.
  InternalEncodeDateTime(Value.Year, Value.Month, Value.Day, Value.Hour, Value.Minute, Value.Second,
                         static_cast<Integer>(std::min<Cardinal>(Value.Fractions, 1000000)) * 1000, Days, Ticks);
}

// Keeps BC years as negative numbers and throws when the year does not fit a SmallInt, whereas
// GetAsSQLTimeStamp limits the result to years 1 to 9999. Microseconds below a millisecond are cut
// off, not rounded.
void TPgTimeStamp::ToSQLTimeStamp(Integer Days, Int64 Ticks, TSQLTimeStamp& Value) {
  if (Ticks == PgPlusInfinity) {
    Value = SQLHighest();
    return;
  }
  if (Ticks == PgMinusInfinity) {
    Value = SQLLowest();
    return;
  }
  Integer y, m, d, h, n, s, us;
  InternalDecodeDateTime(Days, Ticks, y, m, d, h, n, s, us);
  if (y < -32768 || y > 32767) RangeError();
  Value = TSQLTimeStamp{static_cast<SmallInt>(y), static_cast<Word>(m), static_cast<Word>(d), static_cast<Word>(h),
                        static_cast<Word>(n), static_cast<Word>(s), static_cast<Cardinal>(us / 1000)};
}

// Leaves the value as local wall-clock time. Text without a zone is taken as local already and
// gets the local offset of that moment; text with a zone is shifted to local time, and Offset
// still reports the zone of the text.
template <class Ch>
static void TimeStampFromText(std::basic_string_view<Ch> Value, Integer& Days, Int64& Ticks, Integer& Offset,
                              TDateStyle DateStyle, TDateOrder DateOrder) {
  ParseValue(Value, Days, Ticks, Offset, true, true, DateStyle != dsUnknown, DateStyle, DateOrder);
  // Infinity has no instant to look up a zone for, so it returns with Offset at NoTimeZoneOffset.
  if (IsTicksInfinity(Ticks)) return;
  const Int64 wall = UnixSeconds(Days, Ticks);
  if (Offset == NoTimeZoneOffset) {
    Offset = LocalOffsetAtLocalUnix(wall);
    return;
  }
  // wall - Offset is the UTC instant, which decides the local offset. For 12:00+02 where local
  // time is five hours east, the shift is 18000 - 7200 = 10800 seconds, giving 15:00.
  const Integer local = LocalOffsetAtUnix(wall - Offset);
  AddTimeSpan(Days, Ticks, static_cast<Int64>(local - Offset) * kTicksPerSecond);
}

void TPgTimeStamp::FromString(UnicodeStringView Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                              TDateStyle DateStyle, TDateOrder DateOrder) {
  TimeStampFromText(Value, Days, Ticks, TimeZoneOffset, DateStyle, DateOrder);
}

void TPgTimeStamp::FromString(std::string_view Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                              TDateStyle DateStyle, TDateOrder DateOrder) {
  TimeStampFromText(Value, Days, Ticks, TimeZoneOffset, DateStyle, DateOrder);
}

UnicodeString TPgTimeStamp::GetAsString() const {
  return ConvertToString(FDays, FTicks, FHasTimeZone, GetTimeZoneOffset(), u"");
}

void TPgTimeStamp::SetAsString(UnicodeStringView Value) {
  TCustomPgTimeStamp::SetAsString(Value);
  FromString(Value, FDays, FTicks, FTimeZoneOffset, dsUnknown, doYMD);
}

TDateTime TPgTimeStamp::GetAsDateTime() const { return ToDateTime(FDays, FTicks); }

void TPgTimeStamp::SetAsDateTime(TDateTime Value) {
  TCustomPgTimeStamp::SetAsDateTime(Value);
  FromDateTime(Value, FDays, FTicks);
}

TSQLTimeStamp TPgTimeStamp::GetAsSQLTimeStamp() const {
  if (FTicks == PgMinusInfinity) return SQLLowest();
  if (FTicks == PgPlusInfinity) return SQLHighest();
  Integer y, m, d, h, n, s, us;
  InternalDecodeDateTime(FDays, FTicks, y, m, d, h, n, s, us);
  // Decoded years skip 0, so a negative year is any BC date; it becomes 0001-01-01.
  if (y < 0) return SQLLowest();
  if (y > 9999) return SQLHighest();
  return TSQLTimeStamp{static_cast<SmallInt>(y), static_cast<Word>(m), static_cast<Word>(d), static_cast<Word>(h),
                       static_cast<Word>(n), static_cast<Word>(s), static_cast<Cardinal>(us / 1000)};
}

void TPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
  FromSQLTimeStamp(Value, FDays, FTicks);
  FIsNull = false;
}

void TPgTimeStamp::Assign(const TPgSharedObject* Source) {
  TCustomPgTimeStamp::Assign(Source);
  if (const auto* s = dynamic_cast<const TPgTimeStamp*>(Source)) FTimeZoneOffset = s->FTimeZoneOffset;
}

// ---- TPgDate -------------------------------------------------------------------------------------

TDateTime TPgDate::ToDateTime(Integer Days) { return Clamp(static_cast<double>(Days) + PgDateDelta); }

// The time is dropped, but one that rounds up to midnight has already moved the date on by a day.
void TPgDate::FromDateTime(TDateTime Value, Integer& Days) {
  Int64 d, ms;
  SplitDateTime(Value, d, ms);
  Days = static_cast<Integer>(d - PgDateDelta);
}

void TPgDate::FromSQLTimeStamp(const TSQLTimeStamp& Value, Integer& Days) {
  Days = InternalEncodeDate(Value.Year, Value.Month, Value.Day);
}

UnicodeString TPgDate::ConvertToString(Integer Days, UnicodeStringView Format) {
  // The sentinels are caught here because the shared formatter gets only a day with zero ticks and
  // would not see a tick infinity.
  if (Days == PgDatePlusInfinity) return u"infinity";
  if (Days == PgDateMinusInfinity) return u"-infinity";
  return TCustomPgTimeStamp::ConvertToString(Days, 0, false, 0, Format);
}

// With the time unused, ParseValue returns ticks as 0 or an infinity sentinel, so the checks below
// only have to move infinity from the ticks into the day.
template <class Ch>
static void DateFromText(std::basic_string_view<Ch> Value, Integer& Days, TDateStyle DateStyle, TDateOrder DateOrder) {
  Int64 ticks;
  Integer offset;
  ParseValue(Value, Days, ticks, offset, true, false, DateStyle != dsUnknown, DateStyle, DateOrder);
  if (ticks == PgPlusInfinity) Days = PgDatePlusInfinity;
  if (ticks == PgMinusInfinity) Days = PgDateMinusInfinity;
}

void TPgDate::FromString(UnicodeStringView Value, Integer& Days, TDateStyle DateStyle, TDateOrder DateOrder) {
  DateFromText(Value, Days, DateStyle, DateOrder);
}

void TPgDate::FromString(std::string_view Value, Integer& Days, TDateStyle DateStyle, TDateOrder DateOrder) {
  DateFromText(Value, Days, DateStyle, DateOrder);
}

UnicodeString TPgDate::GetAsString() const { return ConvertToString(FDays, FormatSettings().ShortDateFormat); }

void TPgDate::SetAsString(UnicodeStringView Value) {
  TCustomPgTimeStamp::SetAsString(Value);
  FromString(Value, FDays, dsUnknown, doYMD);
}

TDateTime TPgDate::GetAsDateTime() const { return ToDateTime(FDays); }

void TPgDate::SetAsDateTime(TDateTime Value) {
  TCustomPgTimeStamp::SetAsDateTime(Value);
  FromDateTime(Value, FDays);
}

TSQLTimeStamp TPgDate::GetAsSQLTimeStamp() const {
  if (FDays == PgDateMinusInfinity) return SQLLowest();
  // Unlike SQLHighest, the upper end for a date has midnight as its time.
  if (FDays == PgDatePlusInfinity) return TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0};
  Integer y, m, d;
  InternalDecodeDate(FDays, y, m, d);
  if (y < 0) return SQLLowest();
  if (y > 9999) return TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0};
  return TSQLTimeStamp{static_cast<SmallInt>(y), static_cast<Word>(m), static_cast<Word>(d), 0, 0, 0, 0};
}

void TPgDate::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
  FromSQLTimeStamp(Value, FDays);
  FIsNull = false;
}

// ---- TPgTime -------------------------------------------------------------------------------------

TDateTime TPgTime::ToDateTime(Int64 Ticks) { return static_cast<double>(Ticks) / static_cast<double>(PgTicksPerDay); }

// Takes only the fraction, without its sign, so -1.25 gives 06:00 like 0.25 does. It rounds to the
// microsecond, and a fraction just below 1 can give PgTicksPerDay, which is 24:00.
void TPgTime::FromDateTime(TDateTime Value, Int64& Ticks) {
  if (!std::isfinite(Value)) RangeError();
  Ticks = std::llround(std::fabs(Value - std::trunc(Value)) * static_cast<double>(PgTicksPerDay));
}

void TPgTime::FromSQLTimeStamp(const TSQLTimeStamp& Value, Int64& Ticks) {
  Ticks = InternalEncodeTime(Value.Hour, Value.Minute, Value.Second,
                             static_cast<Integer>(std::min<Cardinal>(Value.Fractions, 1000000)) * 1000);
}

UnicodeString TPgTime::ConvertToString(Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset, UnicodeStringView Format) {
  return TCustomPgTimeStamp::ConvertToString(0, Ticks, HasTimeZone, TimeZoneOffset, Format);
}

// Unlike a timestamp, a time is not shifted to local time; the ticks stay as written and Offset
// tells their zone.
template <class Ch>
static void TimeFromText(std::basic_string_view<Ch> Value, Int64& Ticks, Integer& Offset, TDateStyle DateStyle,
                         TDateOrder DateOrder) {
  Integer days;
  ParseValue(Value, days, Ticks, Offset, false, true, DateStyle != dsUnknown, DateStyle, DateOrder);
  // Without a date, the local offset of the present moment stands in for a missing zone. This
  // applies to locale text; for server text NoTimeZoneOffset is passed on, so the caller can tell
  // that no zone was given.
  if (Offset == NoTimeZoneOffset && DateStyle == dsUnknown)
    Offset = LocalOffsetAtUnix(static_cast<Int64>(std::time(nullptr)));
}

void TPgTime::FromString(UnicodeStringView Value, Int64& Ticks, Integer& TimeZoneOffset, TDateStyle DateStyle,
                         TDateOrder DateOrder) {
  TimeFromText(Value, Ticks, TimeZoneOffset, DateStyle, DateOrder);
}

void TPgTime::FromString(std::string_view Value, Int64& Ticks, Integer& TimeZoneOffset, TDateStyle DateStyle,
                         TDateOrder DateOrder) {
  TimeFromText(Value, Ticks, TimeZoneOffset, DateStyle, DateOrder);
}

UnicodeString TPgTime::GetAsString() const {
  return ConvertToString(FTicks, FHasTimeZone, GetTimeZoneOffset(), FormatSettings().LongTimeFormat);
}

void TPgTime::SetAsString(UnicodeStringView Value) {
  TCustomPgTimeStamp::SetAsString(Value);
  FromString(Value, FTicks, FTimeZoneOffset, dsUnknown, doYMD);
}

TDateTime TPgTime::GetAsDateTime() const { return ToDateTime(FTicks); }

void TPgTime::SetAsDateTime(TDateTime Value) {
  TCustomPgTimeStamp::SetAsDateTime(Value);
  FromDateTime(Value, FTicks);
}

// The date fields are zero, as a time has no day. A value of 24:00 comes out as hour 24.
TSQLTimeStamp TPgTime::GetAsSQLTimeStamp() const {
  Integer h, n, s, us;
  InternalDecodeTime(FTicks, h, n, s, us);
  return TSQLTimeStamp{0, 0, 0, static_cast<Word>(h), static_cast<Word>(n), static_cast<Word>(s),
                       static_cast<Cardinal>(us / 1000)};
}

void TPgTime::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
  FromSQLTimeStamp(Value, FTicks);
  FIsNull = false;
}

void TPgTime::Assign(const TPgSharedObject* Source) {
  TCustomPgTimeStamp::Assign(Source);
  if (const auto* s = dynamic_cast<const TPgTime*>(Source)) FTimeZoneOffset = s->FTimeZoneOffset;
}

// ---- Zone shifts ------------------------------------------------------------------------------

void AddTimeSpan(Integer& Days, Int64& Ticks, Int64 Span) {
  if (IsTicksInfinity(Ticks)) return;
  const Int64 t = Ticks + Span;
  const Int64 carry = FloorDiv(t, PgTicksPerDay);
  Days = static_cast<Integer>(Days + carry);
  Ticks = t - carry * PgTicksPerDay;
}

// The offset is looked up for the UTC instant, while LocalTimeToUTCTime has to look it up from the
// wall-clock time; swapping the two lookups would go wrong near a clock change.
void UTCTimeToLocalTime(Integer& Days, Int64& Ticks) {
  if (IsTicksInfinity(Ticks)) return;
  UTCTimeToLocalTime(Days, Ticks, LocalOffsetAtUnix(UnixSeconds(Days, Ticks)));
}

// Offset is in seconds east of UTC and must be a real offset, since NoTimeZoneOffset would be
// added like any other number.
void UTCTimeToLocalTime(Integer& Days, Int64& Ticks, Integer Offset) {
  AddTimeSpan(Days, Ticks, static_cast<Int64>(Offset) * kTicksPerSecond);
}

void LocalTimeToUTCTime(Integer& Days, Int64& Ticks) {
  // Tested before the zone lookup, because a sentinel in the ticks gives no meaningful second
  // count.
  if (IsTicksInfinity(Ticks)) return;
  LocalTimeToUTCTime(Days, Ticks, LocalOffsetAtLocalUnix(UnixSeconds(Days, Ticks)));
}

void LocalTimeToUTCTime(Integer& Days, Int64& Ticks, Integer Offset) {
  AddTimeSpan(Days, Ticks, -static_cast<Int64>(Offset) * kTicksPerSecond);
}
