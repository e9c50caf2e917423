/*
 * Converts numbers, booleans and text into each other, expands format strings, and trims, folds,
 * compares and replaces text, independently of the user's locale. The helpers in the anonymous
 * namespace do the parsing and writing; the parsers report failure by returning false. The public
 * functions add the reaction: a Try form passes the bool on, a Def form substitutes a default, a
 * plain StrTo form throws EConvertError. FormatV uses the same writers as the single conversions,
 * so both give the same text. Separators come from the shared object behind FormatSettings()
 * unless the caller passes settings of its own.
 */
#include "RtlSysUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#ifdef _WIN32
#include "RtlWindows.h"
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace {

UnicodeString Ascii(std::string_view s) { return FromLatin1(s); }

// ---- Case mapping ------------------------------------------------------------------------

#ifdef _WIN32
// The invariant locale's case mapping, independent of the user's locale; false when the
// system cannot map the code point.
bool WinMapCase(char32_t c, DWORD flag, char32_t& mapped) {
  // UTF-16 needs two units from 0x10000 up: 0x10428 less 0x10000 is 0x428, which gives 0xD801
  // (0x428 >> 10 is 1) and 0xDC28 (the low ten bits).
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4] = {};
  const int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flag, in, n, out, 4, nullptr, nullptr, 0);
  // Only a mapping that keeps the number of units is accepted, one to one or pair to pair.
  // Anything else, including the 0 that signals an error, ends in false, and the callers then use
  // the Latin-1 rules.
  if (m == 1 && n == 1) {
    mapped = static_cast<char32_t>(static_cast<char16_t>(out[0]));
    return true;
  }
  if (m == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) {
    mapped = 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    return true;
  }
  return false;
}
#else
// The C.UTF-8 character classes, independent of the process locale (see the policy).
locale_t CaseLocale() {
  // Created once, on the first call, and kept for the life of the process. newlocale gives null
  // where C.UTF-8 is not installed, so callers must test the result before using it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}
#endif

// Fallback for when the system offers no mapping. The cases lie 32 apart, except for the division
// sign 0xF7, which has no case, and 0xFF and 0xB5, whose capitals lie outside Latin-1. Sharp s
// (0xDF) lies below the second range and stays.
char32_t Latin1Upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  return c;
}

// Counterpart of Latin1Upper, with the multiplication sign 0xD7 left out. 0x178 goes back to 0xFF,
// but 0x39C is returned unchanged, so upper then lower does not restore 0xB5.
char32_t Latin1Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x178) return 0xFF;
  return c;
}

// Writes exactly as many units as it reads, so offsets into the input hold for the result too. A
// surrogate without its partner is copied and not passed to `map`.
template <class Map>
UnicodeString MapCodePoints(UnicodeStringView s, Map map) {
  UnicodeString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins the two halves: 0xD801 0xDC28 gives 0x10000 + 0x400 + 0x28 = 0x10428. The lines
      // below split the mapped value the opposite way.
      char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      char32_t m = map(cp);
      if (m < 0x10000) m = cp;  // keep the length: a pair maps to a pair
      m -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (m >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (m & 0x3FF)));
      // Skips the low half; the loop's own step covers the high one.
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<char16_t>(c));
      continue;
    }
    char32_t m = map(c);
    if (m >= 0x10000 || (m >= 0xD800 && m <= 0xDFFF)) m = c;  // keep one unit for one unit
    out.push_back(static_cast<char16_t>(m));
  }
  return out;
}

// Compares code point by code point; `fold` maps each code point first.
template <class Fold>
int CompareCodePoints(UnicodeStringView a, UnicodeStringView b, Fold fold) {
  // Each side has its own index, as a code point takes one or two units and the two can drift
  // apart. The order can differ from CompareUnits: here 0xFFFD sorts before 0x10000, while by
  // units 0xD800, the first half of 0x10000, sorts before 0xFFFD.
  size_t i = 0, j = 0;
  // Reads one code point and moves k past it; k must be below s.size(). A half without its partner
  // is answered as its own value.
  auto next = [](UnicodeStringView s, size_t& k) -> char32_t {
    char32_t c = s[k++];
    if (c >= 0xD800 && c <= 0xDBFF && k < s.size() && s[k] >= 0xDC00 && s[k] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k++] - 0xDC00);
    return c;
  };
  while (i < a.size() && j < b.size()) {
    char32_t ca = fold(next(a, i));
    char32_t cb = fold(next(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
char AsciiUpperA(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLowerA(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

template <class S, class F>
int CompareUnits(const S& a, const S& b, F fold) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Widened through the unsigned type, so that a byte from 0x80 up sorts after ASCII even where
    // char is signed.
    auto ca = static_cast<unsigned>(static_cast<std::make_unsigned_t<typename S::value_type>>(fold(a[i])));
    auto cb = static_cast<unsigned>(static_cast<std::make_unsigned_t<typename S::value_type>>(fold(b[i])));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- Integer parsing ----------------------------------------------------------------------

// Parses the integer syntax of StrToInt into a magnitude and sign. Hexadecimal values are
// answered as unsigned bit patterns (`hex` set).
template <class S>
bool ParseInteger(const S& s, bool& negative, UInt64& magnitude, bool& hex) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // These two are written even if the parse fails later, the magnitude only on success, so callers
  // must look at them only after a true result.
  negative = false;
  hex = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  // The prefix is tried after the sign, so "-$10" is legal and gives magnitude 16 with `negative`
  // set. A bare "x1F" is taken as hexadecimal as well.
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  } else if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  }
  // Rejects empty text, a lone sign and a prefix without digits such as "$" or "0x".
  if (i >= s.size()) return false;
  UInt64 v = 0;
  const UInt64 base = hex ? 16 : 10;
  for (; i < s.size(); ++i) {
    // A negative char becomes a huge unsigned number here, so it fails the range tests below and
    // ends the parse.
    unsigned c = static_cast<unsigned>(s[i]);
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. In decimal with
    // d = 5 the limit for v is 1844674407370955161, so 18446744073709551615 passes; with d = 6 the
    // limit is one lower and the next number fails.
    if (v > (std::numeric_limits<UInt64>::max() - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// Fits the result of ParseInteger into 64 signed bits; `out` is written only on success.
// "$FFFFFFFFFFFFFFFF" gives -1, and a minus in front negates the pattern, giving 1.
template <class S>
bool ToInt64(const S& s, Int64& out) {
  bool neg, hex;
  UInt64 mag;
  if (!ParseInteger(s, neg, mag, hex)) return false;
  if (hex) {
    Int64 v = static_cast<Int64>(mag);  // a 64-bit pattern
    out = neg ? static_cast<Int64>(0 - static_cast<UInt64>(v)) : v;
    return true;
  }
  if (neg) {
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus.
    // The negation is unsigned because that magnitude has no positive Int64.
    if (mag > static_cast<UInt64>(std::numeric_limits<Int64>::max()) + 1) return false;
    out = static_cast<Int64>(0 - mag);
  } else {
    if (mag > static_cast<UInt64>(std::numeric_limits<Int64>::max())) return false;
    out = static_cast<Int64>(mag);
  }
  return true;
}

// Same steps for 32 bits. Hexadecimal text may fill all of them, so "$FFFFFFFF" gives -1 and
// "$100000000" fails, while the decimal 4294967295 is too large.
template <class S>
bool ToInt32(const S& s, Integer& out) {
  bool neg, hex;
  UInt64 mag;
  if (!ParseInteger(s, neg, mag, hex)) return false;
  if (hex) {
    if (mag > 0xFFFFFFFFull) return false;
    auto v = static_cast<Integer>(static_cast<Cardinal>(mag));
    out = neg ? static_cast<Integer>(0u - static_cast<Cardinal>(v)) : v;
    return true;
  }
  if (neg) {
    if (mag > 2147483648ull) return false;
    // Negated as Int64, since 2147483648 does not fit an Integer before the minus is applied.
    out = static_cast<Integer>(-static_cast<Int64>(mag));
  } else {
    if (mag > 2147483647ull) return false;
    out = static_cast<Integer>(mag);
  }
  return true;
}

[[noreturn]] void InvalidInteger(UnicodeStringView s) {
  throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid integer value");
}

// ---- Float text ---------------------------------------------------------------------------

void AppendAscii(UnicodeString& out, const char* first, const char* last) {
  for (; first < last; ++first) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*first)));
}

// Writes the magnitude only, padded with zeros, and leaves the sign to the caller: 5 with
// minDigits 3 gives "005".
void AppendInt(UnicodeString& out, int v, int minDigits) {
  char buf[16];
  char* end = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v).ptr;
  for (int pad = minDigits - static_cast<int>(end - buf); pad > 0; --pad) out.push_back(u'0');
  AppendAscii(out, buf, end);
}

// Places the digits from FloatDigits in plain or exponent notation, depending on where the decimal
// point falls. The exponent has neither a plus nor padding, unlike that of ScientificFloat.
UnicodeString GeneralFloat(double v, int precision, char16_t decSep) {
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v < 0 ? u"-INF" : u"INF";
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char digits[FloatDigitsMax];
  int exp10;
  const int n = FloatDigits(v, precision, digits, exp10);
  // Built in place, then one string: at most sign, 18 digits, "0." and 3 zeros, or E-308.
  char16_t buf[32];
  char16_t* p = buf;
  if (v < 0 && !(n == 1 && digits[0] == '0')) *p++ = u'-';
  // Plain notation covers pointPos from -3 to precision. With precision 15, 0.0001 has exp10 -4
  // and pointPos -3 and stays "0.0001"; 0.00001 has pointPos -4 and becomes "1E-5"; 1E15 has
  // pointPos 16 and becomes "1E15".
  const int pointPos = exp10 + 1;  // digits before the decimal point
  if (pointPos > precision || pointPos < -3) {
    *p++ = static_cast<char16_t>(digits[0]);
    if (n > 1) {
      *p++ = decSep;
      for (int i = 1; i < n; ++i) *p++ = static_cast<char16_t>(digits[i]);
    }
    *p++ = u'E';
    if (exp10 < 0) *p++ = u'-';
    char e[8];
    char* end = std::to_chars(e, e + sizeof e, exp10 < 0 ? -exp10 : exp10).ptr;
    for (const char* q = e; q < end; ++q) *p++ = static_cast<char16_t>(*q);
  } else if (pointPos <= 0) {
    *p++ = u'0';
    *p++ = decSep;
    // One zero for each place between the point and the first digit: 0.001 has pointPos -2 and
    // gets two.
    for (int i = pointPos; i < 0; ++i) *p++ = u'0';
    for (int i = 0; i < n; ++i) *p++ = static_cast<char16_t>(digits[i]);
  } else {
    // Puts back the trailing zeros that FloatDigits dropped: 1500 arrives as "15" with pointPos 4.
    for (int i = 0; i < pointPos; ++i) *p++ = i < n ? static_cast<char16_t>(digits[i]) : u'0';
    if (n > pointPos) {
      *p++ = decSep;
      for (int i = pointPos; i < n; ++i) *p++ = static_cast<char16_t>(digits[i]);
    }
  }
  return UnicodeString(buf, static_cast<size_t>(p - buf));
}

// Fixed notation with `decimals` digits after the point; thousand separators when asked.
UnicodeString FixedFloat(double v, int decimals, const TFormatSettings& fs, bool thousands) {
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v < 0 ? u"-INF" : u"INF";
  // The count is clamped, not rejected; the size of buf relies on the limit of 18.
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  char buf[400];  // 309 integer digits at most, the point and 18 decimals
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, decimals).ptr;
  const char* dot = std::find(buf, end, '.');
  // A negative value that rounds to zero loses its sign: -0.001 with 2 decimals gives "0.00". The
  // test has to look at the rounded text, as v itself is not zero.
  const bool allZero = std::all_of(static_cast<const char*>(buf), static_cast<const char*>(end), [](char c) { return c == '0' || c == '.'; });
  UnicodeString out;
  if (v < 0 && !allZero) out.push_back(u'-');
  const size_t intLen = static_cast<size_t>(dot - buf);
  for (size_t i = 0; i < intLen; ++i) {
    // Groups are counted from the right: 1234567 has intLen 7, so separators go before i = 1 and i
    // = 4, where 6 and 3 digits remain.
    if (thousands && i > 0 && (intLen - i) % 3 == 0) out.push_back(fs.ThousandSeparator);
    out.push_back(static_cast<char16_t>(buf[i]));
  }
  if (dot != end) {
    out.push_back(fs.DecimalSeparator);
    AppendAscii(out, dot + 1, end);
  }
  return out;
}

// Gives `precision` significant digits, so one fewer after the point, and keeps trailing zeros:
// 1.5 with precision 3 gives "1.50E+000".
UnicodeString ScientificFloat(double v, int precision, char16_t decSep) {
  if (std::isnan(v)) return u"NAN";
  if (std::isinf(v)) return v < 0 ? u"-INF" : u"INF";
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1).ptr;
  const char* e = std::find(buf, end, 'e');
  int exp = 0;
  // Skips the letter and the sign, because from_chars rejects a plus; the sign is taken from e[1]
  // below.
  std::from_chars(e + 2, end, exp);
  UnicodeString out;
  for (const char* p = buf; p < e; ++p) out.push_back(*p == '.' ? decSep : static_cast<char16_t>(*p));
  out.push_back(u'E');
  out.push_back(e[1] == '-' ? u'-' : u'+');
  AppendInt(out, exp, 3);
  return out;
}

// Checks the syntax while rewriting the text into the form from_chars takes, with '.' as the
// point; `value` is written only on success. Thousand separators, "NAN" and "INF" have no rule
// here, so not all float text written above can be read back.
bool ParseFloat(UnicodeStringView s, double& value, char16_t decSep) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] <= u' ') ++i;
  while (n > i && s[n - 1] <= u' ') --n;
  std::string a;
  // A plus is dropped, since from_chars accepts one only in the exponent.
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    if (s[i] == u'-') a.push_back('-');
    ++i;
  }
  int mantDigits = 0;
  bool seenPoint = false;
  // Power of ten of the first non-zero digit plus one: tells overflow from underflow.
  long magnitude = 0;
  bool nonZero = false;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      a.push_back(static_cast<char>(c));
      ++mantDigits;
      if (c != u'0') nonZero = true;
      // Counts integer digits from the first non-zero one, so 123.4 ends at 3. Behind the point,
      // zeros ahead of the first non-zero digit count down, so 0.001 ends at -2.
      if (!seenPoint && nonZero) ++magnitude;
      if (seenPoint && !nonZero) --magnitude;
    } else if (c == decSep && !seenPoint) {
      a.push_back('.');
      seenPoint = true;
    } else {
      break;
    }
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." alone fails.
  if (mantDigits == 0) return false;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    a.push_back('e');
    ++i;
    bool expNegative = i < n && s[i] == u'-';
    if (i < n && (s[i] == u'+' || s[i] == u'-')) a.push_back(static_cast<char>(s[i++]));
    int expDigits = 0;
    long exp = 0;
    for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i, ++expDigits) {
      a.push_back(static_cast<char>(s[i]));
      // Stops growing at 999999 at most, so a long exponent cannot overflow the counter;
      // from_chars still gets all its digits.
      if (exp < 100000) exp = exp * 10 + (s[i] - u'0');
    }
    if (expDigits == 0) return false;
    // 1E400 gives 1 + 400 = 401, above zero and thus an overflow; 1E-400 gives -399, an underflow.
    magnitude += expNegative ? -exp : exp;
  }
  if (i != n) return false;
  double v = 0;
  auto res = std::from_chars(a.data(), a.data() + a.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone here: underflow gives zero, overflow is not a value.
    if (magnitude > 0) return false;
    v = !a.empty() && a[0] == '-' ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != a.data() + a.size()) {
    return false;
  }
  value = v;
  return true;
}

// ---- Format ---------------------------------------------------------------------------------

[[noreturn]] void FormatError(UnicodeStringView fmt) {
  throw EConvertError(u"Format '" + UnicodeString(fmt) + u"' invalid or incompatible with argument");
}

UnicodeString Digits(UInt64 v) { return Ascii(std::to_string(v)); }

// to_chars writes a to f, so letters are moved to upper case here. Zero gives a single "0";
// padding is left to the caller.
UnicodeString HexDigits(UInt64 v) {
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  UnicodeString out;
  for (const char* p = buf; p < end; ++p) out.push_back(static_cast<char16_t>(*p >= 'a' ? *p - 32 : *p));
  return out;
}

}  // namespace

// Lets to_chars do the rounding, then takes the mantissa and the exponent from its text: 9.99 with
// precision 2 comes as "1.0e+01" and gives "1" with exp10 1. NaN and infinities must be handled
// before the call, as GeneralFloat does, because their text has no 'e' to find.
int FloatDigits(double value, int precision, char (&digits)[FloatDigitsMax], int& exp10) {
  if (precision < 1) precision = 1;
  if (precision > FloatDigitsMax) precision = FloatDigitsMax;
  char buf[48];  // d.ddd...e-ddd
  char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, precision - 1).ptr;
  const char* e = std::find(buf, end, 'e');
  int n = 0;
  for (const char* p = buf; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  exp10 = 0;
  std::from_chars(e + 2, end, exp10);
  if (e[1] == '-') exp10 = -exp10;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n == 1 && digits[0] == '0') exp10 = 0;
  return n;
}

// Built on the first call and returned by reference, so a write through the result affects the
// conversions that follow.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings;
  return settings;
}

// Goes over `fmt` once, copying plain text and expanding each specifier. `next` is the argument to
// take; a '*' takes its number from the same sequence, ahead of the value, so "%*.*f" with 8, 2
// and 3.14159 gives "3.14" behind four blanks.
UnicodeString FormatV(UnicodeStringView fmt, std::initializer_list<TFormatArg> args) {
  const TFormatArg* argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  UnicodeString out;
  const TFormatSettings& fs = FormatSettings();
  // Fetches the number for a '*'; a float or a text there raises the format error.
  auto takeInt = [&](size_t idx) -> Int64 {
    if (idx >= argc) FormatError(fmt);
    const auto& v = argv[idx].Get();
    if (auto p = std::get_if<Int64>(&v)) return *p;
    if (auto p = std::get_if<UInt64>(&v)) return static_cast<Int64>(*p);
    FormatError(fmt);
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    ++i;
    if (i >= fmt.size()) FormatError(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    // [index:]
    size_t save = i;
    {
      // Digits or a '*' are an index only if ':' follows, which shows only after reading them.
      // Otherwise i goes back to `save` and they are read again as the width: "%5d" has width 5,
      // "%1:d" takes argument 1.
      size_t j = i;
      Int64 n = 0;
      bool digits = false;
      bool star = false;
      if (j < fmt.size() && fmt[j] == u'*') {
        star = true;
        ++j;
      } else {
        while (j < fmt.size() && fmt[j] >= u'0' && fmt[j] <= u'9') {
          n = n * 10 + (fmt[j] - u'0');
          if (n > 1000000) FormatError(fmt);
          digits = true;
          ++j;
        }
      }
      if ((digits || star) && j < fmt.size() && fmt[j] == u':') {
        if (star) n = takeInt(next++);
        if (n < 0) FormatError(fmt);
        // The index also moves the sequence: after "%1:s" a plain "%s" takes argument 2.
        next = static_cast<size_t>(n);
        i = j + 1;
      } else {
        i = save;
      }
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    // -1 stands for no width. A negative number from '*' likewise pads nothing and does not switch
    // to left alignment.
    Int64 width = -1;
    if (i < fmt.size() && fmt[i] == u'*') {
      width = takeInt(next++);
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
        width = (width < 0 ? 0 : width) * 10 + (fmt[i] - u'0');
        // Checked after each digit, so the number is stopped long before it could overflow.
        if (width > 1000000) FormatError(fmt);
        ++i;
      }
    }
    Int64 prec = -1;
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      // A point without digits means precision 0; without a point the -1 stays and selects the
      // default of the type.
      prec = 0;
      if (i < fmt.size() && fmt[i] == u'*') {
        prec = takeInt(next++);
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
          prec = prec * 10 + (fmt[i] - u'0');
          if (prec > 1000000) FormatError(fmt);
          ++i;
        }
      }
    }
    if (i >= fmt.size()) FormatError(fmt);
    char16_t type = AsciiLower(fmt[i]);
    // Comes after the '*' arguments are taken, as they may have used up the list.
    if (next >= argc) FormatError(fmt);
    const TFormatArg::Value& arg = argv[next++].Get();
    UnicodeString piece;
    switch (type) {
      case u'd':
      case u'u': {
        // Sign and magnitude are kept apart so that the precision pads the digits alone: -5 with
        // "%.3d" gives "-005".
        bool neg = false;
        UInt64 mag;
        if (auto p = std::get_if<Int64>(&arg)) {
          if (type == u'u') {
            mag = static_cast<UInt64>(*p);
          } else {
            neg = *p < 0;
            // The unsigned negation also covers the lowest Int64, whose magnitude has no positive
            // Int64.
            mag = neg ? 0 - static_cast<UInt64>(*p) : static_cast<UInt64>(*p);
          }
        } else if (auto q = std::get_if<UInt64>(&arg)) {
          mag = *q;
        } else {
          FormatError(fmt);
        }
        UnicodeString d = Digits(mag);
        if (prec > static_cast<Int64>(d.size())) d.insert(0, static_cast<size_t>(prec) - d.size(), u'0');
        piece = neg ? u"-" + d : d;
        break;
      }
      case u'x': {
        UInt64 v;
        if (auto p = std::get_if<Int64>(&arg)) v = static_cast<UInt64>(*p);
        else if (auto q = std::get_if<UInt64>(&arg)) v = *q;
        else FormatError(fmt);
        piece = HexDigits(v);
        if (prec > static_cast<Int64>(piece.size())) piece.insert(0, static_cast<size_t>(prec) - piece.size(), u'0');
        break;
      }
      case u's': {
        if (auto p = std::get_if<UnicodeString>(&arg)) piece = *p;
        else if (auto q = std::get_if<Int64>(&arg)) piece = IntToStr(*q);
        else if (auto r = std::get_if<UInt64>(&arg)) piece = UIntToStr(*r);
        else piece = FloatToStr(std::get<double>(arg));
        // Cuts the finished text whatever the argument was: 12345 with "%.3s" gives "123".
        if (prec >= 0 && static_cast<size_t>(prec) < piece.size()) piece.resize(static_cast<size_t>(prec));
        break;
      }
      case u'f':
      case u'e':
      case u'g':
      case u'n': {
        double v;
        if (auto p = std::get_if<double>(&arg)) v = *p;
        else if (auto q = std::get_if<Int64>(&arg)) v = static_cast<double>(*q);
        else if (auto r = std::get_if<UInt64>(&arg)) v = static_cast<double>(*r);
        else FormatError(fmt);
        // The precision counts decimals for f and n, but significant digits for e and g. The
        // writers clamp it to 18.
        if (type == u'f') piece = FixedFloat(v, prec < 0 ? 2 : static_cast<int>(prec), fs, false);
        else if (type == u'n') piece = FixedFloat(v, prec < 0 ? 2 : static_cast<int>(prec), fs, true);
        else if (type == u'e') piece = ScientificFloat(v, prec < 0 ? 15 : static_cast<int>(prec), fs.DecimalSeparator);
        else piece = GeneralFloat(v, prec < 0 ? 15 : static_cast<int>(prec), fs.DecimalSeparator);
        break;
      }
      default:
        FormatError(fmt);
    }
    // The width only pads; longer text is kept whole.
    if (width > static_cast<Int64>(piece.size())) {
      size_t pad = static_cast<size_t>(width) - piece.size();
      if (left) piece.append(pad, u' ');
      else piece.insert(0, pad, u' ');
    }
    out += piece;
  }
  return out;
}

// The converted format lives until the call returns, so the view onto it stays valid.
UnicodeString FormatV(std::string_view fmt, std::initializer_list<TFormatArg> args) {
  return FormatV(UnicodeStringView(FromUtf8(fmt)), args);
}

UnicodeString IntToStr(Int64 value) { return Ascii(std::to_string(value)); }
UnicodeString UIntToStr(UInt64 value) { return Ascii(std::to_string(value)); }
std::string IntToStrA(Int64 value) { return std::to_string(value); }

// `digits` is a minimum, not a limit: 31 with 4 gives "001F", while -1 with 2 still gives sixteen
// F.
UnicodeString IntToHex(Int64 value, int digits) {
  UnicodeString s = HexDigits(static_cast<UInt64>(value));
  if (digits > static_cast<int>(s.size())) s.insert(0, static_cast<size_t>(digits) - s.size(), u'0');
  return s;
}

bool TryStrToInt(UnicodeStringView s, Integer& value) { return ToInt32(s, value); }
bool TryStrToInt64(UnicodeStringView s, Int64& value) { return ToInt64(s, value); }
// A minus is refused except before zero: "-0" gives 0, "-1" and "-$1" fail. The upper bound needs
// no test, as ParseInteger has already rejected anything beyond 64 bits.
bool TryStrToUInt64(UnicodeStringView s, UInt64& value) {
  bool neg, hex;
  UInt64 mag;
  if (!ParseInteger(s, neg, mag, hex)) return false;
  if (neg && mag != 0) return false;
  value = mag;
  return true;
}
bool TryStrToInt(std::string_view s, Integer& value) { return ToInt32(s, value); }
bool TryStrToInt64(std::string_view s, Int64& value) { return ToInt64(s, value); }

// v needs no start value: ToInt32 sets it whenever it returns true, and InvalidInteger does not
// return. The StrTo functions below rely on the same rule.
Integer StrToInt(UnicodeStringView s) {
  Integer v;
  if (!ToInt32(s, v)) InvalidInteger(s);
  return v;
}
Int64 StrToInt64(UnicodeStringView s) {
  Int64 v;
  if (!ToInt64(s, v)) InvalidInteger(s);
  return v;
}
UInt64 StrToUInt64(UnicodeStringView s) {
  UInt64 v;
  if (!TryStrToUInt64(s, v)) InvalidInteger(s);
  return v;
}
// The bytes are parsed as they are; the conversion from UTF-8 is needed only for the error text.
Integer StrToInt(std::string_view s) {
  Integer v;
  if (!ToInt32(s, v)) InvalidInteger(FromUtf8(s));
  return v;
}
Int64 StrToInt64(std::string_view s) {
  Int64 v;
  if (!ToInt64(s, v)) InvalidInteger(FromUtf8(s));
  return v;
}
// Bad syntax and a value out of range both give `def`.
Integer StrToIntDef(UnicodeStringView s, Integer def) {
  Integer v;
  return ToInt32(s, v) ? v : def;
}
Int64 StrToInt64Def(UnicodeStringView s, Int64 def) {
  Int64 v;
  return ToInt64(s, v) ? v : def;
}

UnicodeString FloatToStr(double value) { return FloatToStr(value, FormatSettings()); }
// 15 digits hide binary rounding, so 0.1 + 0.2 gives "0.3"; in return, some doubles do not read
// back as exactly the same value.
UnicodeString FloatToStr(double value, const TFormatSettings& settings) {
  return GeneralFloat(value, 15, settings.DecimalSeparator);
}

// `precision` matters only to ffGeneral and ffExponent, `digits` only to ffFixed and ffNumber. The
// last return treats a value outside the enumeration as ffGeneral.
UnicodeString FloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  const TFormatSettings& fs = FormatSettings();
  switch (format) {
    case ffGeneral: return GeneralFloat(value, precision, fs.DecimalSeparator);
    case ffExponent: return ScientificFloat(value, precision, fs.DecimalSeparator);
    case ffFixed: return FixedFloat(value, digits, fs, false);
    case ffNumber: return FixedFloat(value, digits, fs, true);
  }
  return GeneralFloat(value, precision, fs.DecimalSeparator);
}

bool TryStrToFloat(UnicodeStringView s, double& value, const TFormatSettings& settings) {
  return ParseFloat(s, value, settings.DecimalSeparator);
}
bool TryStrToFloat(UnicodeStringView s, double& value) { return TryStrToFloat(s, value, FormatSettings()); }
double StrToFloat(UnicodeStringView s, const TFormatSettings& settings) {
  double v;
  if (!ParseFloat(s, v, settings.DecimalSeparator))
    throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid floating point value");
  return v;
}
double StrToFloat(UnicodeStringView s) { return StrToFloat(s, FormatSettings()); }
double StrToFloatDef(UnicodeStringView s, double def) {
  double v;
  return TryStrToFloat(s, v) ? v : def;
}

UnicodeString BoolToStr(bool value, bool useBoolStrs) {
  if (useBoolStrs) return value ? u"True" : u"False";
  return value ? u"-1" : u"0";
}

// Tries the two words, then a number with the process-wide decimal separator, so "-1" and "0" from
// BoolToStr read back. "$1" fails, because ParseFloat knows no hexadecimal; `value` is untouched
// on failure.
bool TryStrToBool(UnicodeStringView s, bool& value) {
  UnicodeString t = Trim(s);
  if (AnsiSameText(t, u"True")) {
    value = true;
    return true;
  }
  if (AnsiSameText(t, u"False")) {
    value = false;
    return true;
  }
  double d;
  if (TryStrToFloat(t, d)) {
    value = d != 0.0;
    return true;
  }
  return false;
}
bool StrToBool(UnicodeStringView s) {
  bool v;
  if (!TryStrToBool(s, v)) throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid boolean value");
  return v;
}
bool StrToBoolDef(UnicodeStringView s, bool def) {
  bool v;
  return TryStrToBool(s, v) ? v : def;
}

// ---- Trims ---------------------------------------------------------------------------------

UnicodeString Trim(UnicodeStringView s) { return TrimLeft(TrimRight(s)); }
// For text of blanks only, i reaches s.size(), where substr is still valid and gives an empty
// string.
UnicodeString TrimLeft(UnicodeStringView s) {
  size_t i = 0;
  while (i < s.size() && s[i] <= u' ') ++i;
  return UnicodeString(s.substr(i));
}
UnicodeString TrimRight(UnicodeStringView s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] <= u' ') --n;
  return UnicodeString(s.substr(0, n));
}
std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }
// The cast matters where char is signed: without it, bytes from 0x80 up, as in UTF-8 text, would
// compare below the blank and be stripped. TrimRight needs it for the same reason.
std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return std::string(s.substr(i));
}
std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
  return std::string(s.substr(0, n));
}

// ---- Case ------------------------------------------------------------------------------------

UnicodeString UpperCase(UnicodeStringView s) {
  UnicodeString r(s);
  for (auto& c : r) c = AsciiUpper(c);
  return r;
}
UnicodeString LowerCase(UnicodeStringView s) {
  UnicodeString r(s);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}
// Bytes from 0x80 up are left alone, so UTF-8 sequences stay intact.
std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = AsciiUpperA(c);
  return r;
}
std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = AsciiLowerA(c);
  return r;
}

// ASCII is answered without asking the system. Other code points go to the system mapping, with
// Latin1Upper as the fallback; UnicodeToLower follows the same path.
char32_t UnicodeToUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
#ifdef _WIN32
  char32_t mapped;
  return WinMapCase(c, LCMAP_UPPERCASE, mapped) ? mapped : Latin1Upper(c);
#else
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return Latin1Upper(c);
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
#endif
}
char32_t UnicodeToLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
#ifdef _WIN32
  char32_t mapped;
  return WinMapCase(c, LCMAP_LOWERCASE, mapped) ? mapped : Latin1Lower(c);
#else
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return Latin1Lower(c);
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
#endif
}

UnicodeString AnsiUpperCase(UnicodeStringView s) { return MapCodePoints(s, UnicodeToUpper); }
UnicodeString AnsiLowerCase(UnicodeStringView s) { return MapCodePoints(s, UnicodeToLower); }

int CompareStr(UnicodeStringView a, UnicodeStringView b) {
  return CompareUnits(a, b, [](char16_t c) { return c; });
}
int CompareStr(std::string_view a, std::string_view b) {
  return CompareUnits(a, b, [](char c) { return c; });
}
// Folding to upper case affects the order: 'a' counts as 'A' (0x41) and sorts before '_' (0x5F),
// although its own code 0x61 is higher.
int CompareText(UnicodeStringView a, UnicodeStringView b) { return CompareUnits(a, b, AsciiUpper); }
int CompareText(std::string_view a, std::string_view b) { return CompareUnits(a, b, AsciiUpperA); }
// Folding keeps the number of units, so texts of different length cannot match and need no
// comparison.
bool SameText(UnicodeStringView a, UnicodeStringView b) { return a.size() == b.size() && CompareText(a, b) == 0; }
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

int AnsiCompareStr(UnicodeStringView a, UnicodeStringView b) {
  return CompareCodePoints(a, b, [](char32_t c) { return c; });
}
int AnsiCompareText(UnicodeStringView a, UnicodeStringView b) {
  return CompareCodePoints(a, b, UnicodeToUpper);
}
bool AnsiSameText(UnicodeStringView a, UnicodeStringView b) { return AnsiCompareText(a, b) == 0; }
bool AnsiSameStr(UnicodeStringView a, UnicodeStringView b) { return a == b; }

// ---- Small helpers ---------------------------------------------------------------------------

int Pos(UnicodeStringView sub, UnicodeStringView s) {
  // An empty `sub` counts as absent; find would report it at offset 0, which would come out as
  // position 1.
  if (sub.empty()) return 0;
  size_t p = s.find(sub);
  return p == UnicodeStringView::npos ? 0 : static_cast<int>(p) + 1;
}

UnicodeString StringReplace(UnicodeStringView s, UnicodeStringView oldPattern, UnicodeStringView newPattern,
                            unsigned flags) {
  // An empty pattern would match at every position without moving `from`, so the loop would not
  // end with rfReplaceAll.
  if (oldPattern.empty()) return UnicodeString(s);
  // The search runs on folded copies while the output is cut from s, which keeps the original
  // case. This works because ASCII folding leaves each unit in its place, so an offset in `hay` is
  // valid in s.
  UnicodeString hay = (flags & rfIgnoreCase) ? UpperCase(s) : UnicodeString(s);
  UnicodeString pat = (flags & rfIgnoreCase) ? UpperCase(oldPattern) : UnicodeString(oldPattern);
  UnicodeString out;
  size_t from = 0;
  while (true) {
    size_t p = hay.find(pat, from);
    if (p == UnicodeString::npos) break;
    out.append(s.substr(from, p - from));
    out.append(newPattern);
    // Continues behind the match in the source, so inserted text is not searched again: "a"
    // replaced by "aa" in "aba" gives "aabaa".
    from = p + pat.size();
    if (!(flags & rfReplaceAll)) break;
  }
  out.append(s.substr(from));
  return out;
}

// With the default quote, It's becomes 'It''s'; empty text gives just the two quotes.
UnicodeString QuotedStr(UnicodeStringView s, char16_t quote) {
  UnicodeString out(1, quote);
  for (char16_t c : s) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}
