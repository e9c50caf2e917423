/*
 * Works out time-zone offsets from yearly switching rules and applies them to date-times, and
 * supplies number, UTF-8, class-name and batch-size helpers. For a rule zone the weekday rules
 * become two transition dates, which are put on one millisecond line and compared with the given
 * time. Going from UTC to local time takes the offset in seconds, makes it a fraction of a day and
 * adds it under the sign rule of date-times. The whole-string UTF-8 forms give the buffer routines
 * beneath them enough room to keep the last character.
 */
#include "KyFunctions.h"

#include "RtlUnits.h"

#include <cmath>
#include <cstring>
#include <limits>

// Constant initialisation makes this null before any start-up code runs, which IsClass relies on
// for its fallback.
constinit TIsClassFunction IsClassFunc = nullptr;

namespace {

// Milliseconds on a straight time line, for comparing and shifting date-times whatever
// their sign.
double LineMs(TDateTime dt) { return TimeStampToMSecs(DateTimeToTimeStamp(dt)); }

TDateTime RuleDate(int year, const TKyTimeZoneRule& r) {
  return NthWeekdayOfMonth(year, r.Month, r.DayOfWeek, r.Day, r.Hour, r.Minute, r.Second, r.Milliseconds);
}

// Is t inside [start, end) (northern), or outside [end, start) (southern: daylight time
// spans the new year)?
bool InDaylight(double t, double start, double end) {
  // The start itself is inside and the end itself outside. With a start in October and an end in
  // April the second form applies: January lies before the end, so it is daylight time.
  if (end >= start) return start <= t && t < end;
  return t >= start || t < end;
}

// A test installed earlier is kept. The cast picks the TClass overload of GetIsClassByName.
void Init() {
  if (!IsClassFunc) IsClassFunc = static_cast<TIsClassFunction>(&GetIsClassByName);
}

}  // namespace

RTL_UNIT("KyFunctions", 200, &Init, nullptr);

// ---- Time zone ---------------------------------------------------------------------------------

TDateTime NthWeekdayOfMonth(int year, int month, int dayOfWeek, int occurrence, int hour, int minute, int second,
                            int milliSecond) {
  TDateTime time = EncodeTime(hour, minute, second, milliSecond);
  if (occurrence > 4) {
    // Counting back from the month's last day finds the last occurrence whether the month has four
    // or five of them.
    TDateTime last = EncodeDate(year, month, DaysInAMonth(year, month));
    int w = DayOfWeek(last) - 1;
    // The % of a negative number is negative in C++, so 7 is added to land in 0 to 6. Last day a
    // Monday (1), Saturday (6) wanted: -5 becomes 2 days back.
    int back = ((w - dayOfWeek) % 7 + 7) % 7;
    return last - back + time;
  }
  if (occurrence < 1) occurrence = 1;
  TDateTime first = EncodeDate(year, month, 1);
  int w = DayOfWeek(first) - 1;
  // With the 1st on a Wednesday (3) and the second Sunday (0) wanted, -3 becomes 4, and 7 more
  // make 11 days ahead: the 12th.
  int ahead = ((dayOfWeek - w) % 7 + 7) % 7 + 7 * (occurrence - 1);
  return first + ahead + time;
}

void GetDaylightTransitions(const TKyTimeZoneInformation& tz, int year, TDateTime& daylightStart,
                            TDateTime& standardStart) {
  if (tz.DaylightDate.Month == 0) {
    daylightStart = std::numeric_limits<double>::quiet_NaN();
    standardStart = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  daylightStart = RuleDate(year, tz.DaylightDate);
  standardStart = RuleDate(year, tz.StandardDate);
}

Integer TKyRuleTimeZone::UtcOffsetAtUtc(TDateTime utc) const {
  Integer b = -FInfo.Bias;
  // Bias -60 with DaylightBias -60 gives 60 minutes, then 120 in daylight time, answered as 7200
  // seconds.
  if (IsDaylightAtUtc(utc)) b -= FInfo.DaylightBias;
  return b * 60;
}

bool TKyRuleTimeZone::IsDaylightAtUtc(TDateTime utc) const {
  if (FInfo.DaylightDate.Month == 0) return false;
  int y, m, d;
  DecodeDate(utc, y, m, d);
  TDateTime ds, ss;
  GetDaylightTransitions(FInfo, y, ds, ss);
  const Integer b = -FInfo.Bias;
  // The daylight start is written in local standard time, the standard start in local
  // daylight time.
  double dsu = LineMs(ds) - static_cast<double>(b) * 60000.0;
  // With Bias -60 and DaylightBias -60, a start at 02:00 and an end at 03:00 local both become
  // 01:00 UTC.
  double ssu = LineMs(ss) - static_cast<double>(b - FInfo.DaylightBias) * 60000.0;
  return InDaylight(LineMs(utc), dsu, ssu);
}

Integer TKyRuleTimeZone::UtcOffsetAtLocal(TDateTime local) const {
  Integer b = -FInfo.Bias;
  if (FInfo.DaylightDate.Month == 0) return b * 60;
  int y, m, d;
  DecodeDate(local, y, m, d);
  TDateTime ds, ss;
  GetDaylightTransitions(FInfo, y, ds, ss);
  // Daylight time begins once the skipped hour is over and ends at the rule's time, so the
  // skipped hour counts as standard time and the repeated hour as daylight time.
  double start = LineMs(ds) - static_cast<double>(FInfo.DaylightBias) * 60000.0;
  // With DaylightBias -60, a start rule of 02:00 gives 03:00, so 02:30 that day is standard time;
  // an end rule of 03:00 keeps 02:30 in autumn in daylight time.
  double end = LineMs(ss);
  if (InDaylight(LineMs(local), start, end)) b -= FInfo.DaylightBias;
  return b * 60;
}

Integer GetUTCOffsetByUTCTime(TDateTime utcDateTime) { return UtcOffsetAtUtc(utcDateTime); }

Integer GetUTCOffset(TDateTime localDateTime) { return UtcOffsetAtLocal(localDateTime); }

// The fraction is a time of day counted forward even when the day is negative, so days and
// fractions are added apart. -1.25 is 06:00 of day -1; half a day more is -1.75, where plain
// addition would give -0.75.
TDateTime AddTimeSpan(TDateTime dateTime, TDateTime span) {
  double days = std::trunc(dateTime) + std::trunc(span);
  double f = std::fabs(dateTime - std::trunc(dateTime)) + (span - std::trunc(span));
  if (f < 0) {
    // Borrows a day: 0.1 plus a span of -0.25 gives f = -0.15, which becomes day -1 with 0.85,
    // answered as -1.85.
    f += 1;
    days -= 1;
  } else if (f >= 1) {
    f -= 1;
    days += 1;
  }
  return days >= 0 ? days + f : days - f;
}

TDateTime UTCTimeToTimeZoneByOffset(TDateTime utcDateTime, double offsetDays) {
  TDateTime r = AddTimeSpan(utcDateTime, offsetDays);
  // Compared on the time line: -657434.5 is noon of the first day, not before it.
  if (std::trunc(r) < MinDateTime) r = MinDateTime;
  return r;
}

TDateTime UTCTimeToLocalTime(TDateTime utcDateTime) {
  return UTCTimeToTimeZoneByOffset(utcDateTime, GetUTCOffsetByUTCTime(utcDateTime) / 86400.0);
}

// ---- Events, numbers, BCD -------------------------------------------------------------------------

std::unique_ptr<TEvent> CreateEvent(bool initialState) { return std::make_unique<TEvent>(true, initialState); }

// Exponents above 18 are split into steps of 18: n = 40 is 1e18 * 1e18 * 1e4. Beyond the range of
// double the result is infinity.
double Exponent10(Cardinal n) {
  static constexpr double table[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (n <= 18) return table[n];
  double x = table[18];
  n -= 18;
  while (n > 18) {
    x *= table[18];
    n -= 18;
  }
  return x * table[n];
}

bool NormalizeBcd(const TBcd& inBcd, TBcd& outBcd, Integer prec, Integer scale) {
  if (prec > MaxFMTBcdFractionSize || prec < 1 || scale < 0 || scale > 63 || scale > prec) return false;
  const int pin = std::min<int>(inBcd.Precision, MaxFMTBcdFractionSize);
  const int sin = std::min<int>(inBcd.SignSpecialPlaces & 0x3F, pin);
  // Positions outside the input read as zero, which pads missing places on either side.
  auto in = [&](int i) { return (i < 0 || i >= pin) ? 0 : BcdDigit(inBcd, i); };
  TBcd out{};
  bool result = true;
  // 123.45 to prec 4, scale 1 drops one digit; it is 5, so the answer is false, yet outBcd still
  // receives 123.4.
  const int drop = sin - scale;
  for (int i = pin - drop; drop > 0 && i < pin; ++i)
    if (in(i) != 0) result = false;  // digits beyond the new scale are cut, not rounded
  // Integer places of the input minus those of the output. 123.45 to prec 5, scale 3 has room for
  // two, so shift is 1 and the leading 1 is lost. A negative shift puts zeros in front.
  const int shift = (pin - sin) - (prec - scale);
  for (int i = 0; shift > 0 && i < shift; ++i)
    if (in(i) != 0) result = false;  // the integer part does not fit
  out.Precision = static_cast<Byte>(prec);
  for (int i = 0; i < prec; ++i) SetBcdDigit(out, i, in(i + shift));
  out.SignSpecialPlaces = static_cast<Byte>((inBcd.SignSpecialPlaces & 0x80) | scale);
  // Written last from a local, so inBcd and outBcd may be the same object.
  outBcd = out;
  return result;
}

// ---- UTF-8 ----------------------------------------------------------------------------------------

namespace {

Integer Utf16Length(const char16_t* s) {
  Integer n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

Integer UnicodeToUtf8(char* dest, Cardinal maxDestBytes, const char16_t* source, Integer sourceChars) {
  if (!source) return 0;
  if (sourceChars < 0) sourceChars = Utf16Length(source);
  // The system's conversion: an unpaired surrogate becomes U+FFFD, never a failure.
  const std::string bytes = ToUtf8(UnicodeStringView(source, static_cast<size_t>(sourceChars)));
  if (!dest) return static_cast<Integer>(bytes.size());
  // Checked before anything is copied, so a dest that is too small stays untouched.
  if (maxDestBytes == 0 || bytes.size() > maxDestBytes) return 0;
  std::memcpy(dest, bytes.data(), bytes.size());
  if (bytes.size() < maxDestBytes) {
    dest[bytes.size()] = '\0';
    return static_cast<Integer>(bytes.size()) + 1;
  }
  // Filled exactly: the last character gives way to the terminator, whole.
  size_t pos = bytes.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(dest[pos]) & 0xC0) == 0x80) --pos;
  // Example: "ab" and a three-byte character in a room of 5 step back from index 4 to 2, leaving
  // "ab" and an answer of 3.
  dest[pos] = '\0';
  return static_cast<Integer>(pos) + 1;
}

Integer Utf8ToUnicode(char16_t* dest, Cardinal maxDestChars, const char* source, Integer sourceBytes) {
  if (!source) return 0;
  if (sourceBytes < 0) sourceBytes = static_cast<Integer>(std::strlen(source));
  // The system's conversion: a byte that starts no valid sequence becomes U+FFFD. Text from
  // the server (a SQL_ASCII database sends any bytes) must stay readable.
  const UnicodeString units = FromUtf8(std::string_view(source, static_cast<size_t>(sourceBytes)));
  // Zero room asks for the size here, whereas UnicodeToUtf8 answers 0 for it when dest is given.
  if (!dest || maxDestChars == 0) return static_cast<Integer>(units.size());
  if (units.size() > maxDestChars) return 0;
  std::memcpy(dest, units.data(), units.size() * sizeof(char16_t));
  if (units.size() < maxDestChars) {
    dest[units.size()] = u'\0';
    return static_cast<Integer>(units.size()) + 1;
  }
  size_t pos = units.size() - 1;
  if (dest[pos] >= 0xDC00 && dest[pos] <= 0xDFFF && units.size() > 1) --pos;  // never split a pair
  dest[pos] = u'\0';
  return static_cast<Integer>(pos) + 1;
}

UTF8String Utf8Encode(UnicodeStringView s) {
  if (s.empty()) return UTF8String();
  // Room of 4 units per byte plus the terminator must be countable in 32 bits.
  if (s.size() > (static_cast<size_t>(std::numeric_limits<Integer>::max()) - 1) / 4)
    throw EConvertError(UnicodeString(u"Text too long for a UTF-8 conversion"));
  // A UTF-16 unit needs at most 3 bytes, so this room is never filled exactly and the last
  // character is not given up.
  UTF8String out(4 * s.size() + 1, '\0');
  Integer n = UnicodeToUtf8(out.data(), static_cast<Cardinal>(out.size()), s.data(), static_cast<Integer>(s.size()));
  if (n <= 0) throw EConvertError(UnicodeString(u"UTF-8 conversion failed"));
  // The count includes the terminator, which the string must not keep as a character.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

UnicodeString Utf8Decode(std::string_view s) {
  if (s.empty()) return UnicodeString();
  if (s.size() > static_cast<size_t>(std::numeric_limits<Integer>::max()) - 1)
    throw EConvertError(UnicodeString(u"Text too long for a UTF-8 conversion"));
  // No UTF-8 sequence yields more UTF-16 units than it has bytes, so the extra unit stays free for
  // the terminator.
  UnicodeString out(s.size() + 1, u'\0');
  Integer n = Utf8ToUnicode(out.data(), static_cast<Cardinal>(out.size()), s.data(), static_cast<Integer>(s.size()));
  if (n <= 0) throw EConvertError(UnicodeString(u"UTF-8 conversion failed"));
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The detour through UTF-16 is what replaces invalid bytes.
UTF8String AnsiToUtf8(std::string_view s) { return Utf8Encode(FromUtf8(s)); }

AnsiString Utf8ToAnsi(std::string_view s) { return ToUtf8(Utf8Decode(s)); }

// ---- Class test ---------------------------------------------------------------------------------

bool GetIsClassByName(const TObject* obj, std::string_view className) {
  if (!obj) return false;
  for (TClass c = obj->ClassType(); c; c = c->Parent)
    if (c->Name && className == c->Name) return true;
  return false;
}

bool GetIsClassByName(const TObject* obj, TClass aClass) {
  if (!aClass || !aClass->Name) return false;
  return GetIsClassByName(obj, std::string_view(aClass->Name));
}

bool IsClass(const TObject* obj, TClass aClass) {
  // Read once, so the pointer tested is the pointer called.
  TIsClassFunction f = IsClassFunc;
  return f ? f(obj, aClass) : GetIsClassByName(obj, aClass);
}

// ---- Batches ------------------------------------------------------------------------------------

Integer GetMaxDevider(Integer value, Integer maxDevider) {
  // Large factors go first and are never taken back, so the result need not be the largest
  // divisor: value 12 with maxDevider 5 gives 3, not 4.
  static constexpr Integer factors[4] = {7, 5, 3, 2};
  Int64 result = 1;
  int k = 0;
  while (value > 1) {
    const Integer f = factors[k];
    if (value % f == 0) {
      // 64 bits wide, because the product may pass the Integer range before it is compared.
      const Int64 next = result * f;
      if (next < maxDevider) {
        result = next;
        value /= f;
        continue;  // the same factor again
      }
      // Value 100 with maxDevider 20: 5 is taken, 25 is too large, then 2 gives 10 and 2 again
      // gives 20, an exact hit.
      if (next == maxDevider) return maxDevider;
    }
    if (++k > 3) break;
  }
  return static_cast<Integer>(result);
}
