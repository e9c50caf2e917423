// Text output of the date and time values: the format interpreter for the application's
// texts and PostgreSQL's ISO form for the server.
#include "PgObjects.h"

#include <cstdlib>
#include <cstring>

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The sign goes before the padding and is not counted in minDigits, so -5 with 3 digits becomes
// "-005". A number longer than minDigits is written in full, never cut.
void AppendNumber(UnicodeString& out, Int64 v, int minDigits) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps the smallest Int64 defined, where -v would overflow.
  UInt64 u = v < 0 ? 0 - static_cast<UInt64>(v) : static_cast<UInt64>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += u'-';
  for (int i = n; i < minDigits; ++i) out += u'0';
  while (n > 0) out += static_cast<char16_t>(buf[--n]);
}

// Only s is folded to upper case, so what must be given in capitals. i may not exceed s.size(),
// because the subtraction is unsigned.
bool StartsWithText(UnicodeStringView s, size_t i, UnicodeStringView what) {
  if (s.size() - i < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k)
    if (Upper(s[i + k]) != what[k]) return false;
  return true;
}

// Walks a format string and appends each field to FOut. Date and time are decoded on first use
// only, so a time-only format never touches the day count. FDateUsed tells the caller afterwards
// whether a year sign matters.
class TFormatter {
public:
  TFormatter(Integer days, Int64 ticks, const TFormatSettings& fs) : FDaysValue(days), FTicksValue(ticks), FS(fs) {}

  // nesting is 0 for the caller's format and 1 for a format taken from the settings. C, T and five
  // or more D expand only at 0, so a settings format that contains them cannot recurse without
  // end.
  void Run(UnicodeStringView fmt, int nesting) {
    bool lastWasHour = false;
    size_t i = 0;
    while (i < fmt.size()) {
      const char16_t c = fmt[i];
      const char16_t u = Upper(c);
      size_t count = 1;
      // A field is a run of the identical letter, case included: "yyyy" is one field, "yyYY" two.
      if ((u >= u'A' && u <= u'Z')) {
        while (i + count < fmt.size() && fmt[i + count] == c) ++count;
      }
      bool hourField = false;
      switch (u) {
        case u'"':
        case u'\'': {
          // Quoted text is copied as it stands. Without a closing quote, everything to the end of
          // the format counts as quoted.
          size_t j = i + 1;
          while (j < fmt.size() && fmt[j] != c) ++j;
          FOut.append(fmt.substr(i + 1, j - i - 1));
          i = j < fmt.size() ? j + 1 : j;
          continue;
        }
        case u'/':
          if (FS.DateSeparator != 0) FOut += FS.DateSeparator;
          break;
        case u':':
          if (FS.TimeSeparator != 0) FOut += FS.TimeSeparator;
          break;
        case u'C':
          // Each C counts alone, so "CC" writes the whole date and time twice.
          count = 1;
          if (nesting == 0) {
            Run(FS.ShortDateFormat, 1);
            FOut += u' ';
            Run(FS.LongTimeFormat, 1);
          }
          FDateUsed = true;
          break;
        case u'D':
          Date();
          FDateUsed = true;
          if (count <= 2) {
            AppendNumber(FOut, FDay, static_cast<int>(count));
          } else if (count == 3) {
            FOut += FS.ShortDayNames[DayOfWeek()];
          } else if (count == 4) {
            FOut += FS.LongDayNames[DayOfWeek()];
          } else if (nesting == 0) {
            Run(count == 5 ? FS.ShortDateFormat : FS.LongDateFormat, 1);
          }
          break;
        case u'A':
          // Longer markers must be tested before their prefixes: AAAA before AAA, and a lone A
          // last as literal text. These branches advance i themselves and leave lastWasHour as it
          // was.
          if (StartsWithText(fmt, i, u"AM/PM")) {
            Time();
            // The letters come from the format, so their case is kept: "am/pm" at 15:00 gives
            // "pm", taken from offset 3.
            FOut.append(fmt.substr(FHour < 12 ? i : i + 3, 2));
            i += 5;
            continue;
          }
          if (StartsWithText(fmt, i, u"A/P")) {
            Time();
            FOut += fmt[FHour < 12 ? i : i + 2];
            i += 3;
            continue;
          }
          if (StartsWithText(fmt, i, u"AMPM")) {
            Time();
            FOut += FHour < 12 ? FS.TimeAMString : FS.TimePMString;
            i += 4;
            continue;
          }
          if (StartsWithText(fmt, i, u"AAAA")) {
            Date();
            FDateUsed = true;
            FOut += FS.LongDayNames[DayOfWeek()];
            i += 4;
            continue;
          }
          if (StartsWithText(fmt, i, u"AAA")) {
            Date();
            FDateUsed = true;
            FOut += FS.ShortDayNames[DayOfWeek()];
            i += 3;
            continue;
          }
          FOut += c;
          i += 1;
          continue;
        case u'M':
          // One or two M directly after an hour field mean minutes, otherwise the month: in
          // "yyyy-mm-dd hh:mm" the first mm is the month, the second the minute. Three or more M
          // give a month name even after an hour.
          if (lastWasHour && count <= 2) {
            Time();
            AppendNumber(FOut, FMinute, static_cast<int>(count));
          } else {
            Date();
            FDateUsed = true;
            if (count <= 2)
              AppendNumber(FOut, FMonth, static_cast<int>(count));
            else if (count == 3)
              FOut += FS.ShortMonthNames[static_cast<size_t>(FMonth - 1)];
            else
              FOut += FS.LongMonthNames[static_cast<size_t>(FMonth - 1)];
          }
          break;
        case u'Y':
          Date();
          FDateUsed = true;
          // The year is written without its sign; ConvertToString adds " BC" at the end. Year -44
          // gives "44" for yy and "0044" for yyyy.
          if (count <= 2)
            AppendNumber(FOut, std::abs(FYear) % 100, 2);
          else
            AppendNumber(FOut, std::abs(FYear), 4);
          break;
        case u'H': {
          Time();
          hourField = true;
          Integer h = FHour;
          // With an AM/PM marker ahead, hour 0 and hour 12 both show as 12, and 13 shows as 1.
          if (TwelveHourClock(fmt, i + count)) {
            h %= 12;
            if (h == 0) h = 12;
          }
          AppendNumber(FOut, h, count >= 2 ? 2 : 1);
          break;
        }
        case u'N':
          Time();
          AppendNumber(FOut, FMinute, count >= 2 ? 2 : 1);
          break;
        case u'S':
          Time();
          AppendNumber(FOut, FSecond, count >= 2 ? 2 : 1);
          break;
        case u'Z':
          Time();
          // Up to three Z give milliseconds, cut and not rounded: 5000 microseconds are "5" for z
          // and "005" for zzz. Four or more give all six digits, "005000".
          if (count <= 3)
            AppendNumber(FOut, FMicro / 1000, static_cast<int>(count));
          else
            AppendNumber(FOut, FMicro, 6);
          break;
        case u'T':
          if (nesting == 0) Run(count == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, 1);
          break;
        default:
          for (size_t k = 0; k < count; ++k) FOut += c;
          break;
      }
      // Only letters change the flag, so separators such as ":" between hour and minute do not
      // break the link.
      if (u >= u'A' && u <= u'Z') lastWasHour = hourField;
      i += count;
    }
  }

  UnicodeString& Out() { return FOut; }
  bool DateUsed() const { return FDateUsed; }
  // Decodes the date itself, because C sets FDateUsed even when the nested formats showed no date
  // field.
  bool NegativeYear() {
    Date();
    return FYear < 0;
  }

private:
  // The next unquoted A before the next H starts an AM/PM marker.
  static bool TwelveHourClock(UnicodeStringView fmt, size_t j) {
    while (j < fmt.size()) {
      const char16_t c = fmt[j];
      if (c == u'"' || c == u'\'') {
        size_t k = j + 1;
        while (k < fmt.size() && fmt[k] != c) ++k;
        // After an unclosed quote j lies beyond the end, which simply ends the loop.
        j = k + 1;
        continue;
      }
      const char16_t u = Upper(c);
      if (u == u'H') return false;
      // The first unquoted A decides: if it begins a day name or literal text, the hour stays on
      // the 24-hour clock.
      if (u == u'A') return StartsWithText(fmt, j, u"AM/PM") || StartsWithText(fmt, j, u"A/P") ||
                            StartsWithText(fmt, j, u"AMPM");
      ++j;
    }
    return false;
  }
  void Date() {
    if (FHaveDate) return;
    TCustomPgTimeStamp::InternalDecodeDate(FDaysValue, FYear, FMonth, FDay);
    FHaveDate = true;
  }
  void Time() {
    if (FHaveTime) return;
    TCustomPgTimeStamp::InternalDecodeTime(FTicksValue, FHour, FMinute, FSecond, FMicro);
    FHaveTime = true;
  }
  // Index 0 is Sunday. Adding 7 keeps days before 2000 from going negative: day -1 gives (-1 + 7 +
  // 6) % 7 = 5, Friday.
  size_t DayOfWeek() const { return static_cast<size_t>(((FDaysValue % 7) + 7 + 6) % 7); }  // 2000-01-01: Saturday

  Integer FDaysValue;
  Int64 FTicksValue;
  // Held by reference, so the settings must outlive the formatter.
  const TFormatSettings& FS;
  UnicodeString FOut;
  bool FDateUsed = false, FHaveDate = false, FHaveTime = false;
  Integer FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMinute = 0, FSecond = 0, FMicro = 0;
};

// Zone suffix "+hh[:mm[:ss]]".
template <class Out>
void AppendZone(Out& out, Integer offset, char16_t sep) {
  // Splitting the absolute value keeps minutes positive west of UTC: -19800 gives "-", 5 hours and
  // 30 minutes, so "-05:30".
  const Integer a = std::abs(offset);
  out.push_back(offset < 0 ? '-' : '+');
  auto two = [&out](Integer v) {
    out.push_back(static_cast<typename Out::value_type>('0' + v / 10));
    out.push_back(static_cast<typename Out::value_type>('0' + v % 10));
  };
  two(a / 3600);
  if (a % 3600 != 0) {
    out.push_back(static_cast<typename Out::value_type>(sep));
    two(a / 60 % 60);
    if (a % 60 != 0) {
      out.push_back(static_cast<typename Out::value_type>(sep));
      two(a % 60);
    }
  }
}

// A fixed-capacity writer for FormatIso.
struct TCharWriter {
  using value_type = char;
  // The next byte to write. Nothing here checks for the end, so the caller's buffer must hold
  // IsoMaxChars bytes.
  char* P;
  void push_back(char c) { *P++ = c; }
  void Digits(UInt64 v, int minDigits) {
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < minDigits; ++i) *P++ = '0';
    while (n > 0) *P++ = buf[--n];
  }
};

}  // namespace

UnicodeString TCustomPgTimeStamp::ConvertToString(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                                  UnicodeStringView Format) {
  return ConvertToString(Days, Ticks, HasTimeZone, TimeZoneOffset, Format, FormatSettings());
}

UnicodeString TCustomPgTimeStamp::ConvertToString(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                                  UnicodeStringView Format, const TFormatSettings& Settings) {
  // Infinities must leave before decoding, as these tick values are no time of day.
  if (Ticks == PgPlusInfinity) return u"infinity";
  if (Ticks == PgMinusInfinity) return u"-infinity";
  TFormatter f(Days, Ticks, Settings);
  f.Run(Format.empty() ? UnicodeStringView(u"C") : Format, 0);
  UnicodeString& out = f.Out();
  if (HasTimeZone) AppendZone(out, TimeZoneOffset, Settings.TimeSeparator);
  if (f.DateUsed() && f.NegativeYear()) out += u" BC";
  // out is a reference into the local formatter, so without the move the text would be copied.
  return std::move(out);
}

size_t TCustomPgTimeStamp::FormatIso(char* Buffer, Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                     TIsoKind Kind) {
  const bool dateKind = Kind != ikTime;
  const char* special = nullptr;
  // A time stamp marks infinity in Ticks, a date in Days; a time has none, so its fields are not
  // tested.
  if ((Kind == ikTimeStamp && Ticks == PgPlusInfinity) || (Kind == ikDate && Days == PgDatePlusInfinity))
    special = "infinity";
  if ((Kind == ikTimeStamp && Ticks == PgMinusInfinity) || (Kind == ikDate && Days == PgDateMinusInfinity))
    special = "-infinity";
  if (special) {
    // No terminating zero is written on any path; the returned length is the only end mark.
    const size_t n = std::strlen(special);
    std::memcpy(Buffer, special, n);
    return n;
  }
  TCharWriter w{Buffer};
  Integer year = 0;
  if (dateKind) {
    Integer m, d;
    InternalDecodeDate(Days, year, m, d);
    w.Digits(static_cast<UInt64>(std::abs(year)), 4);
    w.push_back('-');
    w.Digits(static_cast<UInt64>(m), 2);
    w.push_back('-');
    w.Digits(static_cast<UInt64>(d), 2);
  }
  if (Kind != ikDate) {
    if (dateKind) w.push_back(' ');
    // Hours of a time may be 24 (24:00:00).
    const Int64 t = Ticks < 0 ? 0 : Ticks;
    w.Digits(static_cast<UInt64>(t / 3600000000LL), 2);
    w.push_back(':');
    w.Digits(static_cast<UInt64>(t / 60000000 % 60), 2);
    w.push_back(':');
    w.Digits(static_cast<UInt64>(t / 1000000 % 60), 2);
    Integer us = static_cast<Integer>(t % 1000000);
    // The zero test also protects the loop below, which would never end on 0.
    if (us != 0) {
      w.push_back('.');
      int digits = 6;
      // Dropping trailing zeros lowers the digit count with them, so leading zeros survive: 1500
      // becomes 15 with 4 digits, ".0015", and 500000 becomes ".5".
      while (us % 10 == 0) {
        us /= 10;
        --digits;
      }
      w.Digits(static_cast<UInt64>(us), digits);
    }
    if (HasTimeZone) AppendZone(w, TimeZoneOffset, u':');
  }
  // The era comes last, after time and zone, as PostgreSQL writes it.
  if (dateKind && year < 0) {
    std::memcpy(w.P, " BC", 3);
    w.P += 3;
  }
  return static_cast<size_t>(w.P - Buffer);
}

UnicodeString TCustomPgTimeStamp::FormatIso(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                            TIsoKind Kind) {
  char buf[IsoMaxChars];
  const size_t n = FormatIso(buf, Days, Ticks, HasTimeZone, TimeZoneOffset, Kind);
  // The bytes are plain ASCII, so widening them one by one gives the right text.
  return UnicodeString(buf, buf + n);
}
