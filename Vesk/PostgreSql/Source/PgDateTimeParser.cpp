/*
 * Reads dates, times, zone offsets and zone names out of text, with one set of templates serving
 * both char16_t and char. ScanDate and ScanTime are assembled from small scanners that share a
 * text and a position and move that position past what they accept. Both work on a local copy of
 * the position and store it back only on success, so a false result leaves the caller's position
 * where it was. Zone names go through a sorted index over a static table and then the zone
 * database. Where the caller fixes no style, separators, field order and noon markers come from
 * FormatSettings.
 */
#include "PgDateTimeParser.h"

#include "RtlDateTime.h"
#include "RtlTzData.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace PgDateTimeParserDetail {
// The extern is needed because a const at namespace scope otherwise has internal linkage. The
// array has no bound here, so sizeof cannot give its length and the count travels separately.
extern const TTimeZoneEntry TimeZoneTable[];
extern const size_t TimeZoneTableSize;
}  // namespace PgDateTimeParserDetail

namespace {

using PgDateTimeParserDetail::TimeZoneTable;
using PgDateTimeParserDetail::TimeZoneTableSize;

template <class Ch>
constexpr char16_t FoldAscii(Ch c) {
  // The step through the unsigned type prevents sign extension: where char is signed, byte 0xE9
  // becomes 0x00E9 and not 0xFFE9.
  const char16_t u = static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(c));
  return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u;
}

// Ordinal comparison after folding A-Z; a shorter prefix sorts first.
template <class A, class B>
int CompareFolded(std::basic_string_view<A> a, std::basic_string_view<B> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The table sorted by folded name; among equal names the table's order stays.
const std::vector<const TTimeZoneEntry*>& SortedZones() {
  // Built on the first call and kept for the rest of the program; the language makes this
  // initialisation happen once even with several threads. It holds pointers into the table, not
  // copies.
  static const std::vector<const TTimeZoneEntry*> sorted = [] {
    std::vector<const TTimeZoneEntry*> v;
    v.reserve(TimeZoneTableSize);
    for (size_t i = 0; i < TimeZoneTableSize; ++i) v.push_back(&TimeZoneTable[i]);
    std::stable_sort(v.begin(), v.end(), [](const TTimeZoneEntry* a, const TTimeZoneEntry* b) {
      return CompareFolded(UnicodeStringView(a->Name), UnicodeStringView(b->Name)) < 0;
    });
    return v;
  }();
  return sorted;
}

// The binary search must use the same CompareFolded order as the sort. lower_bound yields the
// first of several equal names, which thanks to the stable sort is the one that stands earliest in
// the table.
template <class Ch>
const TTimeZoneEntry* FindEntry(std::basic_string_view<Ch> name) {
  const auto& v = SortedZones();
  auto it = std::lower_bound(v.begin(), v.end(), name, [](const TTimeZoneEntry* e, std::basic_string_view<Ch> n) {
    return CompareFolded(UnicodeStringView(e->Name), n) < 0;
  });
  if (it != v.end() && CompareFolded(UnicodeStringView((*it)->Name), name) == 0) return *it;
  return nullptr;
}

// Tries three sources in order: an abbreviation gives its fixed offset without a region, a
// database region gives its offset at the current moment plus the region itself, and a table entry
// the database does not know falls back to the table's offset. If none applies, zone is left
// untouched.
template <class Ch>
bool Resolve(std::basic_string_view<Ch> name, TScannedZone& zone) {
  if (name.empty()) return false;
  const TTimeZoneEntry* e = FindEntry(name);
  if (e && e->Abbreviation) {
    zone = {e->Offset, nullptr};
    return true;
  }
  // The database's names are case-sensitive: the table's spelling first, then the text's.
  const TTzDataZone* region = e ? TzDataZoneByName(UnicodeStringView(e->Name)) : TzDataZoneByName(name);
  if (region) {
    zone = {region->OffsetAtUnix(static_cast<Int64>(std::time(nullptr))), region};
    return true;
  }
  if (e) {
    zone = {e->Offset, nullptr};
    return true;
  }
  return false;
}

template <class Ch>
constexpr bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// Strips control characters as well as spaces, unlike ScanBlanks. Without the unsigned cast a byte
// from 0x80 up would be negative where char is signed, and would be trimmed too.
template <class Ch>
std::basic_string_view<Ch> TrimView(std::basic_string_view<Ch> s) {
  while (!s.empty() && static_cast<std::make_unsigned_t<Ch>>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<std::make_unsigned_t<Ch>>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

// The middle part of a date: a month name of more than two letters, else an integer.
template <class Ch>
Integer MiddleValue(std::basic_string_view<Ch> middle) {
  // Anything longer than two characters has to be a month name, so "010" ends in MonthIndex's
  // exception and is not read as 10.
  if (middle.size() > 2) return MonthIndex(middle);
  if constexpr (std::is_same_v<Ch, char16_t>)
    return StrToInt(middle);
  else
    return StrToInt(std::string_view(middle));
}

int CurrentYear() {
  int y, m, d;
  DecodeDate(Now(), y, m, d);
  return y;
}

// The time block "h[:m[:s]][.f]"; fraction digits become microseconds, rounded at the
// seventh digit.
template <class Ch>
bool ScanTimeBlock(std::basic_string_view<Ch> text, size_t& p, char16_t tsep, char16_t dsep, Integer& h,
                   Integer& m, Integer& s, Integer& us) {
  Byte n = 0;
  h = m = s = us = 0;
  if (!ScanNumber(text, p, h, n)) return false;
  if (ScanChar(text, p, tsep)) {
    if (!ScanNumber(text, p, m, n)) return false;
    // A separator commits to a number after it: "10:" and "10:20:" both fail.
    if (ScanChar(text, p, tsep) && !ScanNumber(text, p, s, n)) return false;
  }
  if (p < text.size() && (static_cast<char16_t>(text[p]) == dsep || text[p] == Ch('.'))) {
    size_t q = p + 1;
    if (q >= text.size() || !IsDigit(text[q])) return false;
    Integer digits = 0;
    for (; q < text.size() && IsDigit(text[q]); ++q, ++digits) {
      if (digits < 6) {
        us = us * 10 + (text[q] - Ch('0'));
      } else if (digits == 6 && text[q] >= Ch('5')) {
        ++us;
      }
    }
    // Pads short fractions to six digits: ".25" arrives as 25 with two digits and becomes 250000.
    for (; digits < 6; ++digits) us *= 10;
    // Rounding can fill the whole second: 1.9999995 collects 999999, the seventh digit lifts it to
    // 1000000, and the result is second 2 with 0 microseconds.
    if (us >= 1000000) {
      us -= 1000000;
      ++s;
    }
    p = q;
  }
  return true;
}

// A zone offset after its sign: "hh", "hhmm", "hhmmss", "hh:mm[:ss]", hours up to 15.
template <class Ch>
bool ScanOffsetBlock(std::basic_string_view<Ch> text, size_t& p, char16_t tsep, Integer& seconds) {
  Integer h = 0, m = 0, s = 0;
  Byte n = 0;
  if (!ScanNumber(text, p, h, n)) return false;
  // The digit count, leading zeros included, decides the layout. "0530" has the value 530 and four
  // digits, so it splits into 5 and 30, giving 19800 seconds; "053015" splits into 5, 30 and 15.
  // Three, five or more than six digits are refused.
  if (n == 4) {
    m = h % 100;
    h /= 100;
  } else if (n == 6) {
    s = h % 100;
    m = h / 100 % 100;
    h /= 10000;
  } else if (n <= 2) {
    if (ScanChar(text, p, tsep)) {
      if (!ScanNumber(text, p, m, n) || n > 2) return false;
      if (ScanChar(text, p, tsep) && (!ScanNumber(text, p, s, n) || n > 2)) return false;
    }
  } else {
    return false;
  }
  if (h > 15 || m > 59 || s > 59) return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

}  // namespace

// The result points into the static table, so the caller must not free it; nullptr means the name
// is not there.
const TTimeZoneEntry* FindTimeZoneEntry(UnicodeStringView name) { return FindEntry(name); }
const TTimeZoneEntry* FindTimeZoneEntry(std::string_view name) { return FindEntry(name); }
size_t TimeZoneEntryCount() { return TimeZoneTableSize; }
bool ResolveTimeZoneName(UnicodeStringView name, TScannedZone& zone) { return Resolve(name, zone); }
bool ResolveTimeZoneName(std::string_view name, TScannedZone& zone) { return Resolve(name, zone); }

// The first letter that names a field decides: "dd/MM/yyyy" stops at d and gives doDMY. A format
// without such a letter counts as month first.
TDateOrder GetDateOrder(UnicodeStringView format) {
  for (char16_t c : format) {
    switch (FoldAscii(c)) {
      case u'd':
        return doDMY;
      case u'e':
      case u'y':
        return doYMD;
      case u'm':
        return doMDY;
      default:
        break;
    }
  }
  return doMDY;
}

char16_t GetDateSeparator(TDateStyle dateStyle) {
  switch (dateStyle) {
    case dsSQL:
      return u'/';
    case dsGerman:
      return u'.';
    case dsUnknown:
    case dsISO:
    case dsPostgres:
    case dsRedwood:
      return u'-';
  }
  // Reached only by a value outside the enumerators listed above.
  return u'-';
}

// Skips U+0020 only; a tab or line break stops it.
template <class Ch>
void ScanBlanks(std::basic_string_view<Ch> text, size_t& pos) {
  while (pos < text.size() && text[pos] == Ch(' ')) ++pos;
}

// Leading blanks are consumed even when no number follows, but digits are consumed only on
// success. charCount counts leading zeros, so "0005" gives 5 and 4; ScanDate and ScanOffsetBlock
// rely on that to tell layouts apart.
template <class Ch>
bool ScanNumber(std::basic_string_view<Ch> text, size_t& pos, Integer& number, Byte& charCount) {
  ScanBlanks(text, pos);
  size_t p = pos;
  Int64 v = 0;
  while (p < text.size() && IsDigit(text[p])) {
    v = v * 10 + (text[p] - Ch('0'));
    // Testing after each digit keeps v far below the Int64 limit, and the length limit keeps the
    // count within a Byte even for a long run of zeros.
    if (v > 2147483647 || p - pos >= 255) return false;
    ++p;
  }
  if (p == pos) return false;
  number = static_cast<Integer>(v);
  charCount = static_cast<Byte>(p - pos);
  pos = p;
  return true;
}

// Keeps the digits as text, so neither leading zeros nor size matter. The returned view points
// into the caller's text and lives only as long as that does.
template <class Ch>
bool ScanNumberToString(std::basic_string_view<Ch> text, size_t& pos, std::basic_string_view<Ch>& digits,
                        Byte& charCount) {
  ScanBlanks(text, pos);
  size_t p = pos;
  while (p < text.size() && IsDigit(text[p]) && p - pos < 255) ++p;
  // A run of more than 255 digits is refused as a whole, not cut in two.
  if (p == pos || (p < text.size() && IsDigit(text[p]))) return false;
  digits = text.substr(pos, p - pos);
  charCount = static_cast<Byte>(p - pos);
  pos = p;
  return true;
}

template <class Ch>
bool ScanString(std::basic_string_view<Ch> text, size_t& pos, UnicodeStringView symbol) {
  ScanBlanks(text, pos);
  // An empty symbol never matches, so a blank AM or PM setting cannot match everywhere. The
  // subtraction is unsigned, so pos must not exceed text.size(); the position left by a failed
  // ScanToChar does.
  if (symbol.empty() || text.size() - pos < symbol.size()) return false;
  const std::basic_string_view<Ch> part = text.substr(pos, symbol.size());
  bool same;
  if constexpr (std::is_same_v<Ch, char16_t>) {
    same = AnsiSameText(part, symbol);
  } else {
    // Only ASCII can match here, since a single byte from 0x80 up cannot be compared with a UTF-16
    // unit without knowing the encoding.
    same = true;
    for (size_t i = 0; i < symbol.size() && same; ++i)
      same = symbol[i] < 0x80 && static_cast<unsigned char>(part[i]) < 0x80 && FoldAscii(part[i]) == FoldAscii(symbol[i]);
  }
  if (same) pos += symbol.size();
  return same;
}

template <class Ch>
bool ScanChar(std::basic_string_view<Ch> text, size_t& pos, char16_t ch) {
  ScanBlanks(text, pos);
  if (pos < text.size() && static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(text[pos])) == ch) {
    ++pos;
    return true;
  }
  return false;
}

// Stops on ch without consuming it. If ch is missing, pos ends one past the text's length, so the
// result must be checked before pos is used again.
template <class Ch>
bool ScanToChar(std::basic_string_view<Ch> text, size_t& pos, char16_t ch) {
  while (pos < text.size()) {
    if (static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(text[pos])) == ch) return true;
    ++pos;
  }
  pos = text.size() + 1;
  return false;
}

// Accepts exactly three letters in either case and returns 1 to 12; everything else raises, so
// ScanDate can throw as well as return false.
template <class Ch>
Integer MonthIndex(std::basic_string_view<Ch> text) {
  static constexpr const char* names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() == 3)
    for (Integer i = 0; i < 12; ++i)
      if (FoldAscii(text[0]) == names[i][0] && FoldAscii(text[1]) == names[i][1] && FoldAscii(text[2]) == names[i][2])
        return i + 1;
  throw EConvertError(u"Month is out of range");
}

template <class Ch>
bool ScanDate(std::basic_string_view<Ch> text, size_t& pos, Integer& year, Integer& month, Integer& day,
              TDateStyle dateStyle, TDateOrder dateOrder) {
  size_t p = pos;
  Integer n1 = 0, n3 = 0;
  Byte l1 = 0, l3 = 0;
  if (!ScanNumber(text, p, n1, l1)) return false;
  ScanBlanks(text, p);
  char16_t sep;
  TDateOrder order;
  const TFormatSettings& fs = FormatSettings();
  // A known style fixes the separator and takes the caller's order. Otherwise four digits and a
  // hyphen mean year first whatever the settings say, as in "2024-03-05"; only then do the
  // settings decide.
  if (dateStyle != dsUnknown) {
    sep = GetDateSeparator(dateStyle);
    order = dateOrder;
  } else if (l1 == 4 && p < text.size() && text[p] == Ch('-')) {
    sep = u'-';
    order = doYMD;
  } else {
    sep = fs.DateSeparator;
    order = GetDateOrder(fs.ShortDateFormat);
  }
  if (!ScanChar(text, p, sep)) return false;
  // The middle part is cut out as text because it may be a number or a month name, as in
  // "05-Mar-2024".
  const size_t midStart = p;
  if (!ScanToChar(text, p, sep)) return false;
  const std::basic_string_view<Ch> middle = TrimView(text.substr(midStart, p - midStart));
  if (!ScanChar(text, p, sep) || !ScanNumber(text, p, n3, l3)) return false;
  Integer yearDigits = 0;
  switch (order) {
    case doMDY:
      month = n1;
      day = MiddleValue(middle);
      year = n3;
      yearDigits = l3;
      break;
    case doYMD:
      year = n1;
      yearDigits = l1;
      month = MiddleValue(middle);
      day = n3;
      break;
    case doDMY:
    case doShowTime:
    case doHideTime:
      day = n1;
      month = MiddleValue(middle);
      year = n3;
      yearDigits = l3;
      break;
    default:
      year = month = day = 0;
      break;
  }
  // Counts digits as written, so "0024" stays the year 24 while "24" gets a century.
  if (yearDigits > 0 && yearDigits <= 2) {
    if (dateStyle != dsUnknown) {
      // Picks the century that lands closer to 2020: 69 becomes 2069, and 70, at equal distance,
      // becomes 1970.
      year += std::abs(year - 20) < std::abs(year - 120) ? 2000 : 1900;
    } else {
      const Integer window = fs.TwoDigitYearCenturyWindow;
      // d is the earliest year the window allows. With the current year 2024 and a window of 50 it
      // is 1974: 80 becomes 1980, while 30 first becomes 1930 and then moves to 2030. A window of
      // 0 keeps the current century.
      const Integer d = CurrentYear() - window;
      year += d / 100 * 100;
      if (window != 0 && year < d) year += 100;
    }
  }
  if (p < text.size() && static_cast<char16_t>(static_cast<std::make_unsigned_t<Ch>>(text[p])) == fs.DateSeparator)
    ++p;
  pos = p;
  return true;
}

template <class Ch>
bool ScanTime(std::basic_string_view<Ch> text, size_t& pos, Integer& hour, Integer& minute, Integer& second,
              Integer& microsecond, TScannedZone& zone, bool useStandard) {
  zone = TScannedZone{};
  const TFormatSettings& fs = FormatSettings();
  const char16_t tsep = useStandard ? u':' : fs.TimeSeparator;
  const char16_t dsep = useStandard ? u'.' : fs.DecimalSeparator;
  size_t p = pos;
  Integer marker = -1;  // 0 before noon, 12 after
  auto findMarker = [&] {
    // The lambda runs before the time, after it and after the zone; once a marker is found, later
    // calls do nothing.
    if (useStandard || marker >= 0) return;
    if (ScanString(text, p, fs.TimeAMString) || ScanString(text, p, u"AM"))
      marker = 0;
    else if (ScanString(text, p, fs.TimePMString) || ScanString(text, p, u"PM"))
      marker = 12;
    if (marker >= 0) ScanBlanks(text, p);
  };
  findMarker();
  Integer h, m, s, us;
  if (!ScanTimeBlock(text, p, tsep, dsep, h, m, s, us)) return false;
  // Has to come before the zone step, which would otherwise take the marker for a zone name.
  findMarker();
  ScanBlanks(text, p);
  if (p < text.size() && (text[p] == Ch('+') || text[p] == Ch('-'))) {
    const bool negative = text[p] == Ch('-');
    ++p;
    Integer offset = 0;
    if (!ScanOffsetBlock(text, p, tsep, offset)) return false;
    // The sign applies to the whole offset, so "-05:30" gives -19800.
    zone.Offset = negative ? -offset : offset;
  } else {
    size_t end = p;
    while (end < text.size() && text[end] != Ch(' ')) ++end;
    // A word that is no zone name is not an error: p stays in front of it and the caller finds it
    // unread.
    if (end > p && Resolve(text.substr(p, end - p), zone)) p = end;
  }
  findMarker();
  if (marker >= 0) {
    if (h < 1 || h > 12) return false;
    // Twelve counts as zero before the marker is added: 12 AM gives 0, 12 PM gives 12 and 1 PM
    // gives 13.
    if (h == 12) h = 0;
    h += marker;
  }
  hour = h;
  minute = m;
  second = s;
  microsecond = us;
  pos = p;
  return true;
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations listed here. A new public scanner needs its own line in the macro.
#define PG_SCANNERS(Ch)                                                                                        \
  template void ScanBlanks<Ch>(std::basic_string_view<Ch>, size_t&);                                          \
  template bool ScanNumber<Ch>(std::basic_string_view<Ch>, size_t&, Integer&, Byte&);                         \
  template bool ScanNumberToString<Ch>(std::basic_string_view<Ch>, size_t&, std::basic_string_view<Ch>&,      \
                                       Byte&);                                                                \
  template bool ScanString<Ch>(std::basic_string_view<Ch>, size_t&, UnicodeStringView);                       \
  template bool ScanChar<Ch>(std::basic_string_view<Ch>, size_t&, char16_t);                                  \
  template bool ScanToChar<Ch>(std::basic_string_view<Ch>, size_t&, char16_t);                                \
  template Integer MonthIndex<Ch>(std::basic_string_view<Ch>);                                                \
  template bool ScanDate<Ch>(std::basic_string_view<Ch>, size_t&, Integer&, Integer&, Integer&, TDateStyle,  \
                             TDateOrder);                                                                     \
  template bool ScanTime<Ch>(std::basic_string_view<Ch>, size_t&, Integer&, Integer&, Integer&, Integer&,    \
                             TScannedZone&, bool);

PG_SCANNERS(char16_t)
PG_SCANNERS(char)
