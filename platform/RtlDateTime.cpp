/*
 * Converts between TDateTime values and calendar fields, time stamps, SQL records, Unix seconds
 * and text, reads the clock, and shifts times between UTC and a replaceable time zone. A TDateTime
 * counts days from 1899-12-30, and its fraction is the time of day even on a negative day, so
 * -1.25 is 1899-12-29 06:00. Decoding and formatting go through DateTimeToTimeStamp, which checks
 * the range and rounds to the millisecond. Arithmetic goes through ToLinearMs and FromLinearMs,
 * where milliseconds can simply be added. Zone questions go to the provider that ThreadZone holds
 * for each thread, refreshed from one locked holder after SetTimeZoneProvider.
 */
#include "RtlDateTime.h"

#include "RtlSysUtils.h"
#include "RtlTzData.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Held as Int64 so that products of days and milliseconds are computed in 64 bits.
constexpr Int64 kMSecsPerDay = MSecsPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
Int64 DaysFromCivil(Int64 y, unsigned m, unsigned d) {
  // January and February count to the previous year, so the year starts in March and a leap day is
  // its last day.
  y -= m <= 2;
  // Rounds down for negative years too, so the year within the 400-year era stays in 0..399.
  const Int64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year from 0: 1 March gives 0, 31 December 305, 1 January 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days. For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the last
  // term makes that date day 0.
  return era * 146097 + static_cast<Int64>(doe) - 719468;
}

// Inverse of DaysFromCivil: finds the era, the March-based year and day in it, then the civil
// month.
void CivilFromDays(Int64 z, int& y, int& m, int& d) {
  z += 719468;
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days so that the last day of a leap year stays in its own year:
  // day 1460 gives (1460 - 1) / 365 = 3, and then 29 February.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int64 yy = static_cast<Int64>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year, undoing the shift made in DaysFromCivil.
  y = static_cast<int>(yy + (m <= 2));
}

constexpr Int64 kDay0FromUnix = -25569;  // 1899-12-30 in days since 1970-01-01

// A date-time as signed milliseconds since 1899-12-30 00:00 on a straight time line
// (the negative-day rule undone).
Int64 ToLinearMs(TDateTime dt) {
  // The time stamp's time runs forward from midnight on negative days as well: -1.25 becomes
  // -86400000 + 21600000 = -64800000.
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  return static_cast<Int64>(ts.Date - DateDelta) * kMSecsPerDay + ts.Time;
}

// Inverse of ToLinearMs. The day is rounded down and the time kept in 0..86399999 before the sign
// rule is applied.
TDateTime FromLinearMs(Int64 ms) {
  Int64 day = ms / kMSecsPerDay;
  Int64 time = ms % kMSecsPerDay;
  if (time < 0) {
    time += kMSecsPerDay;
    --day;
  }
  double frac = static_cast<double>(time) / kMSecsPerDay;
  // On a negative day the time is subtracted, as it must move away from zero: -64800000 splits
  // into day -1 and 0.25, giving -1.25.
  return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

// Whole days a date-time may have: the time stamp's Date (DateDelta + days, plus one for a
// carry into the next day) must fit an Integer.
constexpr double kMaxWholeDays = 2147483647.0 - DateDelta - 1;

// Prints the raw number, because a value outside the range cannot be decoded into a date for the
// message.
[[noreturn]] void InvalidDateTime(double dt) {
  throw EConvertError(u"'" + FloatToStr(dt) + u"' is not a valid date and time");
}

[[noreturn]] void DateEncodeError() { throw EConvertError(UnicodeString(u"Invalid argument to date encode")); }
[[noreturn]] void TimeEncodeError() { throw EConvertError(UnicodeString(u"Invalid argument to time encode")); }

// The width counts digits only and the sign comes on top: Pad(-5, 2) is "-05". Longer numbers are
// not cut.
UnicodeString Pad(int v, int width) {
  UnicodeString s = IntToStr(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), u'0');
  if (v < 0) s.insert(0, 1, u'-');
  return s;
}

// ---- Text parsing helpers ------------------------------------------------------------------

struct TScanner {
  // The text is only viewed, so it must outlive the scanner.
  UnicodeStringView S;
  size_t P = 0;
  void SkipBlanks() {
    while (P < S.size() && S[P] == u' ') ++P;
  }
  bool AtEnd() const { return P >= S.size(); }
  // Reads at most maxDigits digits and leaves the rest unread. The default of 9 keeps the value
  // within an int. False means that no digit stood at P.
  bool Number(int& v, int& digits, int maxDigits = 9) {
    v = 0;
    digits = 0;
    while (P < S.size() && S[P] >= u'0' && S[P] <= u'9' && digits < maxDigits) {
      v = v * 10 + (S[P] - u'0');
      ++P;
      ++digits;
    }
    return digits > 0;
  }
  // Moves on only when the character matches, so alternatives can be tried one after another.
  bool Char(char16_t c) {
    if (P < S.size() && S[P] == c) {
      ++P;
      return true;
    }
    return false;
  }
};

// h:n[:s[.zzz]] [AM|PM]
bool ScanTime(TScanner& sc, char16_t sep, int& h, int& n, int& s, int& ms) {
  // Fields are limited in digits but not in range; TryEncodeTime refuses an hour such as 25 later.
  // On failure the scanner stays where it stopped.
  int digits;
  sc.SkipBlanks();
  if (!sc.Number(h, digits, 2)) return false;
  if (!sc.Char(sep) && !sc.Char(u':')) return false;
  if (!sc.Number(n, digits, 2)) return false;
  s = 0;
  ms = 0;
  if (sc.Char(sep) || sc.Char(u':')) {
    if (!sc.Number(s, digits, 2)) return false;
    if (sc.Char(u'.') || sc.Char(FormatSettings().DecimalSeparator)) {
      int frac;
      if (!sc.Number(frac, digits, 3)) return false;
      // Scales a short fraction to milliseconds: ".5" gives 500 and ".05" gives 50.
      while (digits < 3) {
        frac *= 10;
        ++digits;
      }
      ms = frac;
      int extra;
      sc.Number(extra, digits);  // digits below the millisecond are dropped
    }
  }
  sc.SkipBlanks();
  UnicodeStringView rest = sc.S.substr(sc.P);
  const TFormatSettings& fs = FormatSettings();
  // Compares the start of the rest without regard to case. An empty configured marker would match
  // everything, so it is ruled out.
  auto marker = [&](const UnicodeString& m) {
    return !m.empty() && rest.size() >= m.size() && AnsiSameText(rest.substr(0, m.size()), m);
  };
  if (marker(fs.TimePMString) || marker(u"PM")) {
    if (h < 1 || h > 12) return false;
    // 12 PM stays 12 and 1 PM becomes 13; in the AM branch 12 becomes 0. With a marker, hours
    // outside 1..12 are refused.
    if (h != 12) h += 12;
    // Skips the text that matched, testing the configured marker first since its length may differ
    // from the English one.
    sc.P += marker(fs.TimePMString) ? fs.TimePMString.size() : 2;
  } else if (marker(fs.TimeAMString) || marker(u"AM")) {
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    sc.P += marker(fs.TimeAMString) ? fs.TimeAMString.size() : 2;
  }
  sc.SkipBlanks();
  return true;
}

// Day/month/year order of the short date format: 'y', 'm', 'd' by first appearance.
std::u16string DateOrder() {
  std::u16string order;
  for (char16_t c : FormatSettings().ShortDateFormat) {
    // Lowers ASCII letters only, so "DD.MM.YYYY" and "dd.mm.yyyy" both give "dmy".
    char16_t l = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if ((l == u'y' || l == u'm' || l == u'd') && order.find(l) == std::u16string::npos) order.push_back(l);
  }
  // A format without all three parts falls back to month, day, year, so ScanDate can rely on three
  // entries.
  if (order.size() != 3) order = u"mdy";
  return order;
}

// Reads three numbers and assigns them by DateOrder, unless the text is in ISO form, which is
// accepted whatever the settings say. Whether the date exists is left to TryEncodeDate.
bool ScanDate(TScanner& sc, int& y, int& m, int& d) {
  sc.SkipBlanks();
  size_t start = sc.P;
  int v[3], dg[3];
  // ISO first: yyyy-mm-dd
  if (sc.Number(v[0], dg[0], 4) && dg[0] == 4 && sc.Char(u'-') && sc.Number(v[1], dg[1], 2) && sc.Char(u'-') &&
      sc.Number(v[2], dg[2], 2)) {
    y = v[0];
    m = v[1];
    d = v[2];
    return true;
  }
  // The ISO attempt may have consumed digits before it failed, so the second attempt starts over.
  sc.P = start;
  char16_t sep = FormatSettings().DateSeparator;
  if (!sc.Number(v[0], dg[0], 4)) return false;
  if (!sc.Char(sep)) return false;
  if (!sc.Number(v[1], dg[1], 4)) return false;
  if (!sc.Char(sep)) return false;
  if (!sc.Number(v[2], dg[2], 4)) return false;
  std::u16string order = DateOrder();
  int yDigits = 4;
  for (int i = 0; i < 3; ++i) {
    if (order[i] == u'y') {
      y = v[i];
      yDigits = dg[i];
    } else if (order[i] == u'm') {
      m = v[i];
    } else {
      d = v[i];
    }
  }
  if (yDigits <= 2) {
    // Two-digit years fall in the window that ends TwoDigitYearCenturyWindow years ahead.
    int now;
    int nm, nd;
    // Today comes from the current time zone, so the window moves with the local new year.
    DecodeDate(::Date(), now, nm, nd);
    // First year of the hundred-year window. In 2024 with a setting of 50 it is 1974: 80 becomes
    // 1980, while 24 becomes 1924, lies before the window and is raised to 2024.
    int window = now - FormatSettings().TwoDigitYearCenturyWindow;
    int century = window / 100 * 100;
    y += century;
    if (y < window) y += 100;
  }
  return true;
}

// ---- Time-zone provider holder -------------------------------------------------------------

// The provider set by SetTimeZoneProvider. Readers never lock: each thread keeps its own
// reference and refreshes it only when the generation moved.
struct TZoneHolder {
  // Guards Current, and is held while Generation is raised, so that a reader under the lock sees
  // both in step.
  std::mutex Lock;
  // Null stands for the system zone; ThreadZone makes the replacement.
  std::shared_ptr<const ITimeZoneProvider> Current;
  // Starts at 1 while each thread's seen starts at 0, so the first call in a thread loads a
  // provider.
  std::atomic<unsigned long> Generation{1};
};

// Created on first use, so it is ready even for calls made during static initialisation.
TZoneHolder& Zone() {
  static TZoneHolder holder;
  return holder;
}

std::shared_ptr<const ITimeZoneProvider> SystemZone() {
  static const std::shared_ptr<const ITimeZoneProvider> zone = std::make_shared<TSystemTimeZone>();
  return zone;
}

// The reference is to this thread's own pointer: a later call in the same thread may replace what
// it holds. A thread that makes no further call keeps its old provider alive.
const std::shared_ptr<const ITimeZoneProvider>& ThreadZone() {
  thread_local unsigned long seen = 0;
  thread_local std::shared_ptr<const ITimeZoneProvider> held;
  TZoneHolder& z = Zone();
  if (z.Generation.load(std::memory_order_acquire) != seen) {
    std::lock_guard<std::mutex> guard(z.Lock);
    held = z.Current ? z.Current : SystemZone();
    // Relaxed order is enough here, since the generation changes only under the lock held now.
    seen = z.Generation.load(std::memory_order_relaxed);
  }
  return held;
}

// ---- The system zone's transitions ---------------------------------------------------------

// The system zone comes from its zone file's transition table (RtlTzData), so an offset is a
// binary search instead of localtime_r, which serialises every thread on the C library's zone
// lock. A zone the table cannot read the same way as the C library goes to localtime_r.

bool LocalTm(TDateTime utc, std::tm& tm) {
  // Moves the origin from 1899-12-30 to 1970-01-01; the constant is negative, so this takes 25569
  // days off.
  Int64 ms = ToLinearMs(utc) + kDay0FromUnix * kMSecsPerDay;
  // Rounds down before 1970 as well: -1 ms gives second -1 and -1000 ms also gives -1, where plain
  // division would turn -1 ms into 0.
  Int64 secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::time_t t = static_cast<std::time_t>(secs);
#ifdef _WIN32
  return localtime_s(&tm, &t) == 0;
#else
  return localtime_r(&t, &tm) != nullptr;
#endif
}

// Offset and daylight flag of the system zone at a UTC instant; false when unknown.
bool SystemOffset(TDateTime utc, Integer& offset, bool& daylight) {
  const Int64 ms = ToLinearMs(utc) + kDay0FromUnix * kMSecsPerDay;
  const Int64 secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  // Without a usable table the C library is asked for the same instant.
  if (const TTzDataZone* zone = SystemTzData()) {
    offset = zone->OffsetAtUnix(secs);
    daylight = zone->IsDstAtUnix(secs);
    return true;
  }
  std::tm tm{};
  if (!LocalTm(utc, tm)) return false;
#ifdef _WIN32
  // No tm_gmtoff: the broken-down local time read as UTC, less the instant.
  std::tm asUtc = tm;
  // Gives seconds east of UTC: a local clock showing 01:00 at 00:00 UTC yields 3600.
  offset = static_cast<Integer>(_mkgmtime(&asUtc) - static_cast<std::time_t>(secs));
#else
  offset = static_cast<Integer>(tm.tm_gmtoff);
#endif
  // A negative tm_isdst means that the library does not know; it counts as no daylight time.
  daylight = tm.tm_isdst > 0;
  return true;
}

}  // namespace

// ---- Calendar ------------------------------------------------------------------------------

bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  // Indexed from 0, so the range check on month must come before the lookup; an invalid month
  // answers 0 days.
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return (month == 2 && IsLeapYear(year)) ? 29 : days[month - 1];
}

// Leaves result untouched on failure. 1970-01-01 is day 0 of the Unix count and becomes 0 + 25569
// = 25569; 1899-12-30 becomes 0.
bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  result = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                               kDay0FromUnix);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || msec < 0 ||
      msec >= 1000)
    return false;
  // At most 86399999, which fits an int, before the division turns it into a fraction: 06:00 gives
  // 0.25. Hour 24 and second 60 have been refused above.
  result = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + msec) / kMSecsPerDay;
  return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& result) {
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, msec, t)) return false;
  // Before day 0 the time is subtracted: 1899-12-29 is -1, and with 06:00 it becomes -1.25.
  result = d < 0 ? d - t : d + t;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) DateEncodeError();
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, msec, r)) TimeEncodeError();
  return r;
}

// Raises EConvertError for an invalid field; the date is checked first, so its message wins when
// both parts are wrong.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, minute, second, msec);
  return d < 0 ? d - t : d + t;
}

TTimeStamp DateTimeToTimeStamp(TDateTime dt) {
  if (!(std::fabs(dt) < kMaxWholeDays)) InvalidDateTime(dt);  // NaN too
  // The day and the time of day apart (negative-day rule); a time that rounds up to
  // midnight carries into the next calendar day, which is one day later for negative days
  // as for positive ones.
  const double whole = std::trunc(dt);
  auto day = static_cast<Int64>(whole);
  // Rounding instead of cutting absorbs the binary error of the fraction, which could otherwise
  // cost a millisecond. The absolute value makes -0.25 and 0.25 the same time on day 0.
  Int64 ms = std::llround(std::fabs(dt - whole) * kMSecsPerDay);
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    // So -1.9999999999 becomes day 0 at 00:00 rather than day -1 at 24:00.
    ++day;
  }
  TTimeStamp ts;
  ts.Date = static_cast<Integer>(DateDelta + day);
  ts.Time = static_cast<Integer>(ms);
  return ts;
}

double TimeStampToMSecs(const TTimeStamp& ts) {
  // Widens Date before multiplying, as the product soon exceeds a 32-bit Integer.
  return static_cast<double>(static_cast<Int64>(ts.Date) * kMSecsPerDay + ts.Time);
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  // Written as a negated condition so that NaN is refused along with negative and too large
  // values.
  if (!(msecs >= 0 && msecs < kMaxWholeDays * kMSecsPerDay))
    throw EConvertError(u"'" + FloatToStr(msecs) + u"' is not a valid timestamp");
  // Drops any part of a millisecond: 86400001.9 gives Date 1 and Time 1.
  auto ms = static_cast<Int64>(msecs);
  TTimeStamp ts;
  ts.Date = static_cast<Integer>(ms / kMSecsPerDay);
  ts.Time = static_cast<Integer>(ms % kMSecsPerDay);
  return ts;
}

// Goes through the time stamp so that a time rounded up to midnight already shows the next date,
// in agreement with DecodeTime.
void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  CivilFromDays(static_cast<Int64>(ts.Date - DateDelta) + kDay0FromUnix, year, month, day);
}

void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  int t = ts.Time;
  // Peels the units off from the smallest: 3723004 leaves 4 ms, then 3 seconds, 2 minutes and 1
  // hour.
  msec = t % 1000;
  t /= 1000;
  second = t % 60;
  t /= 60;
  minute = t % 60;
  hour = t / 60;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, minute, second, msec);
}

// Answers 1 to 7. FormatDateTime takes 1 off to index the day names.
int DayOfWeek(TDateTime dt) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  int r = ts.Date % 7;
  // The C++ remainder is negative for stamps before day 0: -1 becomes 6.
  if (r < 0) r += 7;
  return r + 1;
}

// Works on the linear scale so that steps across day 0 come out right: 0.25 less 12 hours is
// -21600000 ms, thus -1.75 or 1899-12-29 18:00, where subtracting 0.5 directly would give -0.25,
// read as 06:00 on the 30th.
TDateTime IncMilliSecond(TDateTime dt, Int64 msecs) {
  Int64 ms;
  if (__builtin_add_overflow(ToLinearMs(dt), msecs, &ms)) InvalidDateTime(dt);
  return FromLinearMs(ms);
}

// ---- Clock ---------------------------------------------------------------------------------

TDateTime NowUTC() {
  auto now = std::chrono::system_clock::now();
  Int64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return FromLinearMs(ms - kDay0FromUnix * kMSecsPerDay);
}

// Uses the thread's current provider, which need not be the system zone.
TDateTime Now() { return UniversalToLocal(NowUTC()); }

// Cuts toward zero, since the time part points away from zero on negative days: -1.25 gives -1.
TDateTime Date() {
  TDateTime n = Now();
  return n < 0 ? std::ceil(n) : std::floor(n);
}

// Reads the clock separately from Date, so a call to each may fall on either side of midnight.
TDateTime Time() {
  TDateTime n = Now();
  return std::fabs(n - (n < 0 ? std::ceil(n) : std::floor(n)));
}

TDateTime UnixToDateTime(Int64 seconds) {
  Int64 ms;
  // ms first holds seconds since 1899-12-30 and then milliseconds; both steps are checked for
  // overflow. Unix second 0 gives 25569.
  if (__builtin_sub_overflow(seconds, kDay0FromUnix * SecsPerDay, &ms) || __builtin_mul_overflow(ms, 1000, &ms))
    throw EConvertError(u"'" + IntToStr(seconds) + u"' is not a valid date and time");
  return FromLinearMs(ms);
}

Int64 DateTimeToUnix(TDateTime dt) {
  Int64 ms = ToLinearMs(dt) + kDay0FromUnix * kMSecsPerDay;
  // Rounds down, so one millisecond before 1970 is second -1 and not 0.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// ---- SQL time stamps -------------------------------------------------------------------------

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, y, m, d, h, n, s, ms);
  if (y < 1 || y > 9999) InvalidDateTime(dt);  // the record's years
  TSQLTimeStamp ts;
  ts.Year = static_cast<SmallInt>(y);
  ts.Month = static_cast<Word>(m);
  ts.Day = static_cast<Word>(d);
  ts.Hour = static_cast<Word>(h);
  ts.Minute = static_cast<Word>(n);
  ts.Second = static_cast<Word>(s);
  ts.Fractions = static_cast<Cardinal>(ms);
  return ts;
}

// Fractions counts milliseconds here, hence its limit of 1000.
bool IsSQLTimeStampValid(const TSQLTimeStamp& ts) {
  return ts.Year >= 1 && ts.Year <= 9999 && ts.Month >= 1 && ts.Month <= 12 && ts.Day >= 1 &&
         ts.Day <= DaysInAMonth(ts.Year, ts.Month) && ts.Hour < 24 && ts.Minute < 60 && ts.Second < 60 &&
         ts.Fractions < 1000;
}

bool TrySQLTimeStampToDateTime(const TSQLTimeStamp& ts, TDateTime& dt) {
  if (ts == TSQLTimeStamp{}) {
    // The value equals 1899-12-30 00:00, and DateTimeToSQLTimeStamp turns it back into that date,
    // not into a blank record.
    dt = 0;  // the blank record
    return true;
  }
  if (!IsSQLTimeStampValid(ts)) return false;
  // Cannot raise a date or time error here, as the fields were checked just before.
  dt = EncodeDateTime(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
  return true;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  TDateTime dt;
  if (!TrySQLTimeStampToDateTime(ts, dt)) throw EConvertError(UnicodeString(u"Invalid SQL date/time values"));
  return dt;
}

// Attaches the offset without applying it: 10:00 with +02:00 stays 10:00.
TSQLTimeStampOffset SQLTimeStampToSQLTimeStampOffset(const TSQLTimeStamp& ts, int offsetHour, int offsetMinute) {
  TSQLTimeStampOffset r;
  r.Year = ts.Year;
  r.Month = ts.Month;
  r.Day = ts.Day;
  r.Hour = ts.Hour;
  r.Minute = ts.Minute;
  r.Second = ts.Second;
  r.Fractions = ts.Fractions;
  r.TimeZoneHour = static_cast<SmallInt>(offsetHour);
  r.TimeZoneMinute = static_cast<SmallInt>(offsetMinute);
  return r;
}

// Drops the offset without converting to UTC; the clock fields stay as written.
TSQLTimeStamp SQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& ts) {
  TSQLTimeStamp r;
  r.Year = ts.Year;
  r.Month = ts.Month;
  r.Day = ts.Day;
  r.Hour = ts.Hour;
  r.Minute = ts.Minute;
  r.Second = ts.Second;
  r.Fractions = ts.Fractions;
  return r;
}

TSQLTimeStampOffset DateTimeToSQLTimeStampOffset(TDateTime dt, int offsetHour, int offsetMinute) {
  return SQLTimeStampToSQLTimeStampOffset(DateTimeToSQLTimeStamp(dt), offsetHour, offsetMinute);
}

// Gives the record's own wall-clock time, so two records of the same instant with different
// offsets give different values.
TDateTime SQLTimeStampOffsetToDateTime(const TSQLTimeStampOffset& ts) {
  return SQLTimeStampToDateTime(SQLTimeStampOffsetToSQLTimeStamp(ts));
}

// The layout is fixed and ignores FormatSettings, for example "2024-03-05 07:08:09.010". The
// fields are not checked.
UnicodeString SQLTimeStampToStr(const TSQLTimeStamp& ts) {
  return Pad(ts.Year, 4) + u"-" + Pad(ts.Month, 2) + u"-" + Pad(ts.Day, 2) + u" " + Pad(ts.Hour, 2) + u":" +
         Pad(ts.Minute, 2) + u":" + Pad(ts.Second, 2) + u"." + Pad(static_cast<int>(ts.Fractions), 3);
}

UnicodeString SQLTimeStampOffsetToStr(const TSQLTimeStampOffset& ts) {
  UnicodeString s = SQLTimeStampToStr(SQLTimeStampOffsetToSQLTimeStamp(ts));
  // Either part may carry the sign, as an hour of 0 cannot: 0 and -30 give "-00:30".
  bool neg = ts.TimeZoneHour < 0 || ts.TimeZoneMinute < 0;
  s += neg ? u"-" : u"+";
  s += Pad(std::abs(ts.TimeZoneHour), 2) + u":" + Pad(std::abs(ts.TimeZoneMinute), 2);
  return s;
}

// ---- Text ------------------------------------------------------------------------------------

UnicodeString FormatDateTime(UnicodeStringView format, TDateTime dt) {
  const TFormatSettings& fs = FormatSettings();
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, y, m, d, h, n, s, ms);
  bool hasAmPm = false;
  {
    // Looked up before the walk, because the hour usually stands before the marker that switches
    // it to the 12-hour clock.
    UnicodeString up = UpperCase(format);
    hasAmPm = up.find(u"AM/PM") != UnicodeString::npos || up.find(u"A/P") != UnicodeString::npos ||
              up.find(u"AMPM") != UnicodeString::npos;
  }
  UnicodeString out;
  // Tells whether m means minutes. Separators, quoted text and AM/PM markers leave it set, so
  // "h:m" works.
  bool afterHour = false;
  size_t i = 0;
  // Counts the letters of the run at i and moves i past them.
  auto run = [&](char16_t lower) {
    size_t k = i;
    while (k < format.size() && ((format[k] | 0x20) == lower)) ++k;
    size_t len = k - i;
    i = k;
    return len;
  };
  while (i < format.size()) {
    char16_t c = format[i];
    char16_t l = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c == u'"' || c == u'\'') {
      size_t k = format.find(c, i + 1);
      // An unclosed quote takes the rest of the format as literal text.
      if (k == UnicodeStringView::npos) k = format.size();
      out.append(format.substr(i + 1, k - i - 1));
      i = k < format.size() ? k + 1 : k;
      continue;
    }
    if (l == u'a') {
      // Five characters are enough for the longest marker. A lone a that starts no marker is
      // copied as it stands.
      UnicodeString rest = UpperCase(format.substr(i, 5));
      if (rest.rfind(u"AM/PM", 0) == 0) {
        out += h < 12 ? fs.TimeAMString : fs.TimePMString;
        i += 5;
      } else if (rest.rfind(u"A/P", 0) == 0) {
        out += h < 12 ? u"A" : u"P";
        i += 3;
      } else if (rest.rfind(u"AMPM", 0) == 0) {
        out += h < 12 ? fs.TimeAMString : fs.TimePMString;
        i += 4;
      } else {
        out.push_back(c);
        ++i;
      }
      continue;
    }
    switch (l) {
      case u'y': {
        size_t len = run(u'y');
        out += len <= 2 ? Pad(y % 100, 2) : Pad(y, 4);
        afterHour = false;
        break;
      }
      case u'm': {
        size_t len = run(u'm');
        // In "hh:mm dd.mm" the first mm is minutes; it clears the flag, so the second is the
        // month. Three or more letters mean a month name even after an hour.
        if (afterHour && len <= 2) {
          out += len == 1 ? IntToStr(n) : Pad(n, 2);
        } else if (len == 1) {
          out += IntToStr(m);
        } else if (len == 2) {
          out += Pad(m, 2);
        } else if (len == 3) {
          out += fs.ShortMonthNames[static_cast<size_t>(m - 1)];
        } else {
          out += fs.LongMonthNames[static_cast<size_t>(m - 1)];
        }
        afterHour = false;
        break;
      }
      // One or two letters give the number, three or four the day name. Longer runs format again
      // with the date settings, which must not lead back to themselves through such a run, or the
      // recursion would not end.
      case u'd': {
        size_t len = run(u'd');
        int wd = DayOfWeek(dt) - 1;
        if (len == 1) out += IntToStr(d);
        else if (len == 2) out += Pad(d, 2);
        else if (len == 3) out += fs.ShortDayNames[static_cast<size_t>(wd)];
        else if (len == 4) out += fs.LongDayNames[static_cast<size_t>(wd)];
        else if (len == 5) out += FormatDateTime(fs.ShortDateFormat, dt);
        else out += FormatDateTime(fs.LongDateFormat, dt);
        afterHour = false;
        break;
      }
      case u'h': {
        size_t len = run(u'h');
        int hh = h;
        if (hasAmPm) {
          hh = h % 12;
          // Hours 0 and 12 both show as 12; 13 shows as 1.
          if (hh == 0) hh = 12;
        }
        out += len == 1 ? IntToStr(hh) : Pad(hh, 2);
        afterHour = true;
        break;
      }
      case u'n': {
        size_t len = run(u'n');
        out += len == 1 ? IntToStr(n) : Pad(n, 2);
        afterHour = false;
        break;
      }
      case u's': {
        size_t len = run(u's');
        out += len == 1 ? IntToStr(s) : Pad(s, 2);
        afterHour = false;
        break;
      }
      case u'z': {
        size_t len = run(u'z');
        // 5 ms prints as "005" for zzz but as "5" for one or two letters.
        out += len >= 3 ? Pad(ms, 3) : IntToStr(ms);
        break;
      }
      case u'/':
        out.push_back(fs.DateSeparator);
        ++i;
        break;
      case u':':
        out.push_back(fs.TimeSeparator);
        ++i;
        break;
      default:
        out.push_back(c);
        ++i;
        break;
    }
  }
  return out;
}

UnicodeString DateToStr(TDateTime dt) { return FormatDateTime(FormatSettings().ShortDateFormat, dt); }
UnicodeString TimeToStr(TDateTime dt) { return FormatDateTime(FormatSettings().LongTimeFormat, dt); }

UnicodeString DateTimeToStr(TDateTime dt) {
  TTimeStamp ts = DateTimeToTimeStamp(dt);
  // The test uses the rounded time, so less than half a millisecond past midnight also prints as a
  // date alone.
  if (ts.Time == 0) return DateToStr(dt);
  return DateToStr(dt) + u" " + TimeToStr(dt);
}

// Accepts a date, a time, or a date followed by a time. dt is set only on success; empty text
// fails.
bool TryStrToDateTime(UnicodeStringView s, TDateTime& dt) {
  TScanner sc{s};
  size_t start = sc.P;
  int y = 0, m = 0, d = 0, h = 0, n = 0, sec = 0, ms = 0;
  bool haveDate = ScanDate(sc, y, m, d);
  // For "10:30" the date attempt has already consumed the 10, so the time scan must start over.
  if (!haveDate) sc.P = start;
  bool haveTime = false;
  if (haveDate) {
    // Accepts the ISO form with T between date and time; a blank or nothing does as well.
    sc.Char(u'T');
    sc.SkipBlanks();
    if (!sc.AtEnd()) {
      if (!ScanTime(sc, FormatSettings().TimeSeparator, h, n, sec, ms)) return false;
      haveTime = true;
    }
  } else {
    if (!ScanTime(sc, FormatSettings().TimeSeparator, h, n, sec, ms)) return false;
    haveTime = true;
  }
  sc.SkipBlanks();
  // Anything left over makes the whole text invalid.
  if (!sc.AtEnd()) return false;
  TDateTime datePart = 0, timePart = 0;
  if (haveDate && !TryEncodeDate(y, m, d, datePart)) return false;
  if (haveTime && !TryEncodeTime(h, n, sec, ms, timePart)) return false;
  // A time alone keeps day 0, so "06:00" gives 0.25.
  dt = datePart < 0 ? datePart - timePart : datePart + timePart;
  return true;
}

TDateTime StrToDateTime(UnicodeStringView s) {
  TDateTime dt;
  if (!TryStrToDateTime(s, dt)) throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid date and time");
  return dt;
}

// Unlike StrToDateTime it refuses a text that goes on with a time.
TDateTime StrToDate(UnicodeStringView s) {
  TScanner sc{s};
  int y = 0, m = 0, d = 0;
  TDateTime dt;
  bool ok = ScanDate(sc, y, m, d);
  sc.SkipBlanks();
  if (!ok || !sc.AtEnd() || !TryEncodeDate(y, m, d, dt))
    throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid date");
  return dt;
}

TDateTime StrToTime(UnicodeStringView s) {
  TScanner sc{s};
  int h, n, sec, ms;
  TDateTime dt;
  bool ok = ScanTime(sc, FormatSettings().TimeSeparator, h, n, sec, ms);
  // The order matters: after a failed scan the fields may be unset, and the short circuit keeps
  // them from being read.
  if (!ok || !sc.AtEnd() || !TryEncodeTime(h, n, sec, ms, dt))
    throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid time");
  return dt;
}

// ---- Time zone ---------------------------------------------------------------------------------

bool ITimeZoneProvider::IsDaylightAtUtc(TDateTime) const { return false; }

// Answers seconds east of UTC, or 0, that is UTC itself, when the offset is unknown.
Integer TSystemTimeZone::UtcOffsetAtUtc(TDateTime utc) const {
  Integer offset;
  bool daylight;
  return SystemOffset(utc, offset, daylight) ? offset : 0;
}

bool TSystemTimeZone::IsDaylightAtUtc(TDateTime utc) const {
  Integer offset;
  bool daylight;
  return SystemOffset(utc, offset, daylight) && daylight;
}

Integer TSystemTimeZone::UtcOffsetAtLocal(TDateTime local) const {
  // The offsets one day before and after bracket any single change near this wall-clock
  // time. An offset o fits when the UTC instant local - o has offset o itself.
  const Int64 l = ToLinearMs(local);
  // Reads the wall-clock time as if it were UTC. A day is longer than a zone offset, so the two
  // probes still fall before and after the time asked for.
  auto at = [this](Int64 ms) { return UtcOffsetAtUtc(FromLinearMs(ms)); };
  const Integer before = at(l - kMSecsPerDay);
  const Integer after = at(l + kMSecsPerDay);
  auto fits = [&](Integer o) { return at(l - static_cast<Int64>(o) * 1000) == o; };
  // Where clocks go back from +2 to +1 h at 01:00 UTC, 02:30 less 2 h is 00:30 UTC, still at +2 h,
  // so +2 h is answered.
  if (fits(before)) return before;  // also the repeated hour: the earlier (daylight) offset
  if (before != after && fits(after)) return after;
  // Where clocks go forward from +1 to +2 h at 01:00 UTC, 02:30 fits neither offset; +1 h turns it
  // into 01:30 UTC, which the clock shows as 03:30.
  return before;  // the gap: the offset before the change (standard time)
}

// Refreshes both sources that SystemOffset may use, the C library's zone and the transition table,
// so that they do not disagree.
void TSystemTimeZone::Reset() {
  tzset();
  ReloadSystemTzData();
}

// Returns a shared reference of its own, so the caller's provider outlives a replacement.
std::shared_ptr<const ITimeZoneProvider> CurrentTimeZone() { return ThreadZone(); }

// Null goes back to the system zone. The answer is the earlier setting, null if none was made, and
// can be passed in again to restore it. Other threads pick up the change at their next zone call.
std::shared_ptr<const ITimeZoneProvider> SetTimeZoneProvider(std::shared_ptr<const ITimeZoneProvider> provider) {
  TZoneHolder& z = Zone();
  std::lock_guard<std::mutex> guard(z.Lock);
  std::shared_ptr<const ITimeZoneProvider> old = std::move(z.Current);
  z.Current = std::move(provider);
  // Raised after Current is set and still under the lock, so a thread that sees the new generation
  // loads the new provider.
  z.Generation.fetch_add(1, std::memory_order_release);
  return old;
}

Integer UtcOffsetAtUtc(TDateTime utc) { return ThreadZone()->UtcOffsetAtUtc(utc); }
Integer UtcOffsetAtLocal(TDateTime local) { return ThreadZone()->UtcOffsetAtLocal(local); }

// The offset is in seconds and is added on the linear scale, which keeps results before 1899-12-30
// right.
TDateTime UniversalToLocal(TDateTime utc) {
  return FromLinearMs(ToLinearMs(utc) + static_cast<Int64>(UtcOffsetAtUtc(utc)) * 1000);
}

// Not an exact inverse in the repeated hour: with the system zone, both passes of 02:30 give the
// UTC time of the first.
TDateTime LocalToUniversal(TDateTime local) {
  return FromLinearMs(ToLinearMs(local) - static_cast<Int64>(UtcOffsetAtLocal(local)) * 1000);
}
