/*
 * Converts decimal values between packed BCD records, Currency, text, integers and doubles. Most
 * conversions meet in TDecimal: ParseDecimal, Split and CurrencyDecimal fill one, and Compose,
 * DecimalToMagnitude, DecimalToCurrencyRaw and DecimalText turn it into the target form. The two
 * double conversions of TBcd and Currency::FromDouble skip that step and work on digits or bits
 * directly. Inner helpers report a value that does not fit by returning false, and the public
 * functions either pass that on or raise an exception. The one outside setting used is the decimal
 * separator, read from FormatSettings() on each call that handles localized text.
 */
#include "RtlBcd.h"

#include "RtlSysUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

// A decimal as digit texts: sign, integer digits (no leading zeros) and fraction digits.
struct TDecimal {
  // May be set for a zero such as "-0"; Compose and DecimalText drop the sign in that case.
  bool Negative = false;
  // ParseDecimal can leave leading zeros here, so Compose strips them before it counts digits.
  std::string Int;   // "" for 0
  std::string Frac;  // as stored, trailing zeros kept
};

[[noreturn]] void InvalidBcd(UnicodeStringView s) {
  throw EBcdException(u"'" + UnicodeString(s) + u"' is not a valid BCD value");
}
[[noreturn]] void BcdOverflow() { throw EBcdOverflowException(UnicodeString(u"BCD overflow")); }

// The stored digits with the point, each nibble as a hexadecimal digit (for the error).
UnicodeString RawDigits(const TBcd& bcd, int prec, int places) {
  UnicodeString s;
  if (bcd.SignSpecialPlaces & 0x80) s.push_back(u'-');
  for (int i = 0; i < prec; ++i) {
    if (i == prec - places) s.push_back(u'.');
    s.push_back(u"0123456789ABCDEF"[BcdDigit(bcd, i)]);
  }
  return s;
}

// The record's precision and places, checked: a digit nibble above 9, more digits than the
// record holds or more places than digits is not a number.
void CheckedLayout(const TBcd& bcd, int& prec, int& places, bool digits = true) {
  // The layout is tested before the digits because the digit loop relies on it. For a bad layout
  // the error text uses clamped numbers: Precision 70 shows the first 64 digits, and places beyond
  // the precision put the point in front.
  prec = bcd.Precision;
  places = bcd.SignSpecialPlaces & 0x3F;
  if (prec > MaxFMTBcdFractionSize || places > prec)
    InvalidBcd(RawDigits(bcd, std::min(prec, MaxFMTBcdFractionSize), std::min(places, prec)));
  // BcdToDouble passes false here and tests the nibbles in its own loop, which saves a second pass
  // over the digits.
  if (digits)
    for (int i = 0; i < prec; ++i)
      if (BcdDigit(bcd, i) > 9) InvalidBcd(RawDigits(bcd, prec, places));
}

// Digit i of a record whose layout was checked (i < Precision <= 64).
inline unsigned Nibble(const TBcd& bcd, int i) {
  // Even positions sit in the high nibble, odd ones in the low nibble. There is no range test,
  // unlike BcdDigit.
  return (bcd.Fraction[i >> 1] >> ((i & 1) ? 0 : 4)) & 0x0Fu;
}

// Reads a record into digit texts and raises for a malformed one. Stored digits 00150 with 2
// places become Int "1" and Frac "50".
TDecimal Split(const TBcd& bcd) {
  TDecimal d;
  int prec, places;
  CheckedLayout(bcd, prec, places);
  std::string digits;
  for (int i = 0; i < prec; ++i) digits.push_back(static_cast<char>('0' + BcdDigit(bcd, i)));
  d.Int = digits.substr(0, static_cast<size_t>(prec - places));
  d.Frac = digits.substr(static_cast<size_t>(prec - places));
  size_t nz = d.Int.find_first_not_of('0');
  d.Int = nz == std::string::npos ? std::string() : d.Int.substr(nz);
  bool zero = d.Int.empty() && d.Frac.find_first_not_of('0') == std::string::npos;
  // A stored negative zero loses its sign here, so comparison and text treat it as plain zero.
  d.Negative = (bcd.SignSpecialPlaces & 0x80) != 0 && !zero;
  return d;
}

// Builds the record; false when it needs more than 64 digits or 63 places even after
// dropping trailing fraction zeros.
bool Compose(TDecimal d, TBcd& out) {
  // Leading zeros must go first, or they would count against the 64-digit limit.
  size_t nz = d.Int.find_first_not_of('0');
  d.Int = nz == std::string::npos ? std::string() : d.Int.substr(nz);
  // Zeros are dropped one at a time and just until the value fits, so "1.50" keeps its scale of 2
  // while an overlong fraction ending in zeros can still be stored.
  while ((d.Int.size() + d.Frac.size() > MaxFMTBcdFractionSize || d.Frac.size() > 63) && !d.Frac.empty() &&
         d.Frac.back() == '0')
    d.Frac.pop_back();
  // The place count has six bits in SignSpecialPlaces, hence the limit of 63.
  if (d.Int.size() + d.Frac.size() > MaxFMTBcdFractionSize || d.Frac.size() > 63) return false;
  std::string digits = d.Int + d.Frac;
  if (digits.empty()) digits.push_back('0');
  TBcd r;
  r.Precision = static_cast<Byte>(digits.size());
  for (size_t i = 0; i < digits.size(); ++i) SetBcdDigit(r, static_cast<int>(i), digits[i] - '0');
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  // "-1.50" gives Precision 3 and 0x82 here: two places plus the sign bit.
  r.SignSpecialPlaces = static_cast<Byte>(d.Frac.size() | ((d.Negative && !zero) ? 0x80 : 0));
  // Assigned last, so the caller's record is unchanged when the value does not fit.
  out = r;
  return true;
}

// Accepts the text only if it is used up completely. A point is '.' or altSep, whichever comes
// first; a second one ends the digits and so makes the result false. The contents of d are
// meaningful only when the result is true.
bool ParseDecimal(UnicodeStringView s, char16_t altSep, TDecimal& d) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] <= u' ') ++i;
  while (n > i && s[n - 1] <= u' ') --n;
  d = TDecimal{};
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    d.Negative = s[i] == u'-';
    ++i;
  }
  bool point = false;
  int digits = 0;
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      (point ? d.Frac : d.Int).push_back(static_cast<char>(c));
      ++digits;
    } else if (!point && (c == u'.' || c == altSep)) {
      point = true;
    } else {
      break;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (digits == 0) return false;
  if (i < n && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) eneg = s[i++] == u'-';
    int e = 0, ed = 0;
    for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i, ++ed) {
      e = e * 10 + (s[i] - u'0');
      // This bound keeps e from overflowing and limits how many zeros the shift below can add.
      if (e > 1000) return false;
    }
    if (ed == 0) return false;
    // Move the decimal point by the exponent.
    std::string all = d.Int + d.Frac;
    // The point moves within the joined digits, and zeros fill any gap. "1.25E+3" has digits 125
    // and point position 4, giving Int "1250". "1.5E-3" has digits 15 and position -2, giving Int
    // "" and Frac "0015".
    long pointPos = static_cast<long>(d.Int.size()) + (eneg ? -e : e);
    if (pointPos < 0) {
      all.insert(0, static_cast<size_t>(-pointPos), '0');
      pointPos = 0;
    }
    if (pointPos > static_cast<long>(all.size())) all.append(static_cast<size_t>(pointPos) - all.size(), '0');
    d.Int = all.substr(0, static_cast<size_t>(pointPos));
    d.Frac = all.substr(static_cast<size_t>(pointPos));
  }
  return i == n;
}

// Malformed text and a well-formed number too long for the record raise different exceptions.
TBcd ParseBcdOrThrow(UnicodeStringView s, char16_t altSep) {
  TDecimal d;
  if (!ParseDecimal(s, altSep, d)) InvalidBcd(s);
  TBcd r;
  if (!Compose(d, r)) BcdOverflow();
  return r;
}

// |d| rounded (or truncated) to an integer, as an unsigned value; false on overflow.
bool DecimalToMagnitude(const TDecimal& d, bool truncate, UInt64& mag) {
  UInt64 v = 0;
  for (char c : d.Int) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests v * 10 + digit against the maximum without computing it, since the product itself
    // could wrap.
    if (v > (std::numeric_limits<UInt64>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // The first fraction digit alone decides. As this works on the magnitude, halves move away from
  // zero: 2.5 gives 3 and -2.5 gives -3.
  if (!truncate && !d.Frac.empty() && d.Frac[0] >= '5') {
    if (v == std::numeric_limits<UInt64>::max()) return false;
    ++v;
  }
  mag = v;
  return true;
}

// The scaled integer |d| x 10^4 with the fraction rounded half to even; false on overflow.
bool DecimalToCurrencyRaw(const TDecimal& d, Int64& raw) {
  std::string frac = d.Frac;
  // Padding to four digits makes the joined text the scaled integer: "1.5" becomes "15000".
  frac.resize(std::max<size_t>(frac.size(), 4), '0');
  std::string keep = d.Int + frac.substr(0, 4);
  std::string rest = frac.substr(4);
  UInt64 v = 0;
  for (char c : keep) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<UInt64>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (!rest.empty()) {
    // A leading 5 is a tie only if zeros alone follow it. Ties go to the even neighbour: 0.00005
    // gives raw 0, 0.00015 gives raw 2, and 0.000051 lies above the tie and gives raw 1.
    bool above = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
    bool half = rest[0] == '5' && !above;
    if (above || (half && (v % 2) == 1)) ++v;
  }
  // The negative side reaches one further, to -2^63.
  const UInt64 limit = d.Negative ? static_cast<UInt64>(std::numeric_limits<Int64>::max()) + 1
                                  : static_cast<UInt64>(std::numeric_limits<Int64>::max());
  if (v > limit) return false;
  // Negating as unsigned also covers -2^63, whose magnitude has no positive Int64.
  raw = d.Negative ? static_cast<Int64>(0 - v) : static_cast<Int64>(v);
  return true;
}

// Splits the scaled integer into its integer part and exactly four fraction digits.
TDecimal CurrencyDecimal(Currency c) {
  TDecimal d;
  d.Negative = c.Raw < 0;
  UInt64 mag = c.Raw < 0 ? 0 - static_cast<UInt64>(c.Raw) : static_cast<UInt64>(c.Raw);
  std::string s = std::to_string(mag);
  // Five digits are the least that leave one for the integer part: Raw -25 becomes "00025", so Int
  // "0" and Frac "0025".
  if (s.size() < 5) s.insert(0, 5 - s.size(), '0');
  d.Int = s.substr(0, s.size() - 4);
  d.Frac = s.substr(s.size() - 4);
  return d;
}

UnicodeString DecimalText(const TDecimal& d, char16_t sep, bool dropZeros) {
  std::string frac = d.Frac;
  if (dropZeros)
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // Tested after the trailing zeros are gone, so that a zero never prints with a minus sign.
  bool zero = d.Int.find_first_not_of('0') == std::string::npos && frac.find_first_not_of('0') == std::string::npos;
  UnicodeString out;
  if (d.Negative && !zero) out.push_back(u'-');
  out += FromLatin1(d.Int.empty() ? std::string("0") : d.Int);
  if (!frac.empty()) {
    out.push_back(sep);
    out += FromLatin1(frac);
  }
  return out;
}

}  // namespace

int BcdPrecision(const TBcd& bcd) { return bcd.Precision; }
int BcdScale(const TBcd& bcd) { return bcd.SignSpecialPlaces & 0x3F; }
// The sign bit alone is not enough, because a record may hold a negative zero.
bool IsBcdNegative(const TBcd& bcd) { return (bcd.SignSpecialPlaces & 0x80) != 0 && !IsBcdZero(bcd); }

bool IsBcdZero(const TBcd& bcd) {
  // Precision is a byte and could exceed the array, so the loop also stops at 64.
  for (int i = 0; i < bcd.Precision && i < MaxFMTBcdFractionSize; ++i)
    if (BcdDigit(bcd, i) != 0) return false;
  return true;
}

// Out-of-range positions answer 0 instead of reading past Fraction. The nibble is returned as
// stored and may be above 9; CheckedLayout relies on that to find bad digits.
int BcdDigit(const TBcd& bcd, int i) {
  if (i < 0 || i >= bcd.Precision || i >= MaxFMTBcdFractionSize) return 0;
  Byte b = bcd.Fraction[i / 2];
  return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
}

// Replaces one nibble and keeps its neighbour in the same byte. Precision is neither consulted nor
// updated, so the caller sets it, before or after.
void SetBcdDigit(TBcd& bcd, int i, int digit) {
  if (i < 0 || i >= MaxFMTBcdFractionSize) return;
  Byte& b = bcd.Fraction[i / 2];
  auto dv = static_cast<Byte>(digit & 0x0F);
  b = (i % 2 == 0) ? static_cast<Byte>((b & 0x0F) | (dv << 4)) : static_cast<Byte>((b & 0xF0) | dv);
}

// Answers false both for malformed text and for a number too long to store; bcd is then unchanged.
bool TryStrToBcd(UnicodeStringView s, TBcd& bcd) {
  TDecimal d;
  if (!ParseDecimal(s, FormatSettings().DecimalSeparator, d)) return false;
  return Compose(d, bcd);
}

TBcd StrToBcd(UnicodeStringView s) { return ParseBcdOrThrow(s, FormatSettings().DecimalSeparator); }

UnicodeString BcdToStr(const TBcd& bcd) { return DecimalText(Split(bcd), FormatSettings().DecimalSeparator, true); }

std::string BcdToPlainStr(const TBcd& bcd) { return ToUtf8(DecimalText(Split(bcd), u'.', false)); }

TBcd IntegerToBcd(Integer value) { return Int64ToBcd(value); }

TBcd Int64ToBcd(Int64 value) {
  TDecimal d;
  d.Negative = value < 0;
  UInt64 mag = value < 0 ? 0 - static_cast<UInt64>(value) : static_cast<UInt64>(value);
  d.Int = std::to_string(mag);
  TBcd r;
  // The result needs no test: an Int64 has at most 19 digits, well within the record.
  Compose(d, r);
  return r;
}

// Range is tested on the rounded magnitude, with 2^63 allowed for negative values alone.
Int64 BcdToInt64(const TBcd& bcd, bool truncate) {
  TDecimal d = Split(bcd);
  UInt64 mag;
  if (!DecimalToMagnitude(d, truncate, mag)) BcdOverflow();
  if (d.Negative) {
    if (mag > static_cast<UInt64>(std::numeric_limits<Int64>::max()) + 1) BcdOverflow();
    return static_cast<Int64>(0 - mag);
  }
  if (mag > static_cast<UInt64>(std::numeric_limits<Int64>::max())) BcdOverflow();
  return static_cast<Int64>(mag);
}

Integer BcdToInteger(const TBcd& bcd, bool truncate) {
  Int64 v = BcdToInt64(bcd, truncate);
  // Tested after rounding, so a fraction can push a value just past the maximum and raise, where
  // truncating would have fit.
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max()) BcdOverflow();
  return static_cast<Integer>(v);
}

TBcd DoubleToBcd(double value) {
  if (std::isnan(value) || std::isinf(value)) InvalidBcd(FloatToStr(value));
  char digits[FloatDigitsMax];
  int exp10;
  const int n = FloatDigits(value, 15, digits, exp10);
  TBcd r;
  // Returns before the sign is looked at, so negative zero becomes plain zero.
  if (n == 1 && digits[0] == '0') {
    r.Precision = 1;
    return r;
  }
  // value = 0.d1d2...dn x 10^(exp10 + 1)
  const int intDigits = exp10 + 1;
  const int lead = intDigits < 0 ? -intDigits : 0;   // zeros after the point
  // With digits 12345 and exp10 2 there are 3 integer digits, precision 5 and 2 places: 123.45.
  // With digits 125 and exp10 -3, lead is 2, and precision and places are both 5: 00125 stands for
  // 0.00125.
  const int prec = std::max(n, intDigits) + lead;
  const int places = std::max(0, n - intDigits);
  if (prec > MaxFMTBcdFractionSize || places > 63) BcdOverflow();
  // Positions not written stay 0 from the initialised record; for digits 15 and exp10 3 they
  // supply the last two zeros of 1500.
  for (int i = 0; i < n; ++i) SetBcdDigit(r, lead + i, digits[i] - '0');
  r.Precision = static_cast<Byte>(prec);
  r.SignSpecialPlaces = static_cast<Byte>(places | (value < 0 ? 0x80 : 0));
  return r;
}

double BcdToDouble(const TBcd& bcd) {
  int prec, places;
  CheckedLayout(bcd, prec, places, false);  // the digits are checked below
  // Up to 19 significant digits and 22 places, mantissa and power of ten are exact doubles
  // and one division rounds correctly; longer values go through from_chars.
  UInt64 mantissa = 0;
  // Counting starts at the first nonzero digit, so leading zeros do not force the slower path.
  int significant = 0;
  // Bad nibbles are collected in the loop and reported once after it.
  unsigned bad = 0;
  for (int i = 0; i < prec; ++i) {
    const unsigned d = Nibble(bcd, i);
    bad |= d > 9 ? 1u : 0u;
    significant += (significant > 0 || d != 0) ? 1 : 0;
    mantissa = mantissa * 10 + d;  // wraps past 19 digits: then unused
  }
  if (bad) CheckedLayout(bcd, prec, places);  // raises
  const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // At most 19 digits proves that mantissa has not wrapped; the other two limits keep both
  // operands of the division exact. 12.5 is computed as 125 / 10.
  if (significant <= 19 && mantissa <= (1ull << 53) && places <= 22) {
    const double v = static_cast<double>(mantissa) / kPow10[places];
    return negative && mantissa != 0 ? -v : v;
  }
  // Room for 64 digits, a sign and a point.
  char text[MaxFMTBcdFractionSize + 2];
  char* p = text;
  if (negative) *p++ = '-';
  for (int i = 0; i < prec; ++i) {
    if (i == prec - places) *p++ = '.';
    *p++ = static_cast<char>('0' + Nibble(bcd, i));
  }
  double v = 0;
  std::from_chars(text, p, v);  // at most 64 digits: always in range
  return v;
}

int BcdCompare(const TBcd& a, const TBcd& b) {
  TDecimal x = Split(a), y = Split(b);
  auto stripFrac = [](std::string& f) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  };
  stripFrac(x.Frac);
  stripFrac(y.Frac);
  // Split has removed the sign of zero, so different signs here mean truly different values.
  if (x.Negative != y.Negative) return x.Negative ? -1 : 1;
  int mag;
  // Without leading zeros the longer integer part is the larger, and for equal lengths text order
  // is numeric order.
  if (x.Int.size() != y.Int.size()) {
    mag = x.Int.size() < y.Int.size() ? -1 : 1;
  } else if (int c = x.Int.compare(y.Int); c != 0) {
    mag = c < 0 ? -1 : 1;
  } else {
    size_t n = std::max(x.Frac.size(), y.Frac.size());
    x.Frac.resize(n, '0');
    y.Frac.resize(n, '0');
    int f = x.Frac.compare(y.Frac);
    mag = f < 0 ? -1 : (f > 0 ? 1 : 0);
  }
  // Among negatives the larger magnitude is the smaller value, so the result flips.
  return x.Negative ? -mag : mag;
}

// ---- Currency --------------------------------------------------------------------------------

Currency Currency::FromDouble(double value) {
  // From the double's exact value m x 2^e: |value| x 10^4 = m x 10^4 x 2^e, rounded half to
  // even. The product is not formed in floating point, which would round it first.
  if (!std::isfinite(value) || std::fabs(value) >= 922337203685477.6)
    throw EConvertError(UnicodeString(u"Floating point overflow"));
  int e;
  const double frac = std::frexp(std::fabs(value), &e);  // |value| = frac x 2^e, frac in [0.5, 1)
  const auto m = static_cast<UInt64>(std::ldexp(frac, 53));  // exact: 53 significant bits
  // Now |value| = m x 2^e with m an integer. For 1/32, m is 2^52 and e is -57.
  e -= 53;
  // m x 10^4 < 2^67, as a high and a low word (no 128-bit type on every target).
  const UInt64 low = (m & 0xFFFFFFFFu) * 10000u;  // < 2^46
  const UInt64 high = (m >> 32) * 10000u;         // < 2^35
  const UInt64 lo = low + (high << 32);
  // A sum smaller than one of its terms means the low word wrapped, which is the carry into the
  // high word.
  const UInt64 hi = (high >> 32) + (lo < low ? 1 : 0);
  // Bit k of the product, and whether any bit below k is set.
  auto bit = [&](int k) { return ((k < 64 ? lo >> k : hi >> (k - 64)) & 1) != 0; };
  // Tells an exact tie from a value above it. The shift counts are kept under 64, since a larger
  // shift of a 64-bit word is undefined.
  auto anyBelow = [&](int k) {
    if (k <= 0) return false;
    if (k < 64) return (lo & ((UInt64{1} << k) - 1)) != 0;
    return lo != 0 || (k > 64 && (hi & ((UInt64{1} << (k - 64)) - 1)) != 0);
  };
  UInt64 q;
  if (e <= -127) {
    q = 0;  // below 2^-73: rounds to zero
  } else {
    // Dropping shift bits leaves the scaled integer. 1/32 gives 312.5, a tie that stays at the
    // even 312; 3/32 gives 937.5, which goes up to 938.
    const int shift = -e;  // 3 to 126: |value| < 2^50, so the quotient fits in 64 bits
    if (shift < 64)
      q = (lo >> shift) | (hi << (64 - shift));
    else
      q = shift < 128 ? hi >> (shift - 64) : 0;
    // Half to even: the first bit shifted out decides, the ones after it break the tie.
    if (bit(shift - 1) && (anyBelow(shift - 1) || (q & 1) != 0)) ++q;
  }
  if (q > static_cast<UInt64>(std::numeric_limits<Int64>::max()))
    throw EConvertError(UnicodeString(u"Floating point overflow"));
  const auto raw = static_cast<Int64>(q);
  return Currency{value < 0 ? -raw : raw};
}

UnicodeString CurrToStr(Currency value) {
  return DecimalText(CurrencyDecimal(value), FormatSettings().DecimalSeparator, true);
}

// False covers malformed text as well as a value out of range, and value is then left alone.
bool TryStrToCurr(UnicodeStringView s, Currency& value) {
  TDecimal d;
  if (!ParseDecimal(s, FormatSettings().DecimalSeparator, d)) return false;
  Int64 raw;
  if (!DecimalToCurrencyRaw(d, raw)) return false;
  value = Currency{raw};
  return true;
}

Currency StrToCurr(UnicodeStringView s) {
  Currency c;
  if (!TryStrToCurr(s, c)) throw EConvertError(u"'" + UnicodeString(s) + u"' is not a valid floating point value");
  return c;
}

// Brings the amount to the requested scale first, then tests whether the integer part fits; bcd is
// written on success alone.
bool CurrToBCD(Currency curr, TBcd& bcd, int precision, int decimals) {
  if (precision < 1 || precision > MaxFMTBcdFractionSize || decimals < 0 || decimals > precision) return false;
  TDecimal d = CurrencyDecimal(curr);
  if (decimals >= 4) {
    d.Frac.append(static_cast<size_t>(decimals - 4), '0');
  } else {
    // Round the dropped digits half to even on the magnitude.
    std::string keepFrac = d.Frac.substr(0, static_cast<size_t>(decimals));
    std::string rest = d.Frac.substr(static_cast<size_t>(decimals));
    // Cannot overflow: a Currency has at most 19 digits in total. With 2 decimals, 1.2250 stays at
    // 122 and 1.2350 goes from 123 to 124.
    UInt64 mag = 0;
    for (char c : d.Int + keepFrac) mag = mag * 10 + static_cast<unsigned>(c - '0');
    bool above = !rest.empty() && (rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos));
    bool half = !rest.empty() && rest[0] == '5' && !above;
    if (above || (half && mag % 2 == 1)) ++mag;
    std::string s = std::to_string(mag);
    // Restores zeros lost in the integer form: 0.0025 with 3 decimals gives mag 2, which becomes
    // "0002" and so 0.002.
    if (s.size() < static_cast<size_t>(decimals) + 1) s.insert(0, static_cast<size_t>(decimals) + 1 - s.size(), '0');
    d.Int = s.substr(0, s.size() - static_cast<size_t>(decimals));
    d.Frac = s.substr(s.size() - static_cast<size_t>(decimals));
  }
  size_t nz = d.Int.find_first_not_of('0');
  std::string intDigits = nz == std::string::npos ? std::string() : d.Int.substr(nz);
  // Comes after rounding because a carry can add a digit: 9.9950 at precision 3 with 2 decimals
  // becomes 10.00 and is refused.
  if (static_cast<int>(intDigits.size()) > precision - decimals) return false;
  TBcd r;
  if (!Compose(TDecimal{d.Negative, intDigits, d.Frac}, r)) return false;
  bcd = r;
  return true;
}

// Extra decimals are rounded half to even. False means out of range; a malformed record raises
// from Split instead.
bool BCDToCurr(const TBcd& bcd, Currency& curr) {
  Int64 raw;
  if (!DecimalToCurrencyRaw(Split(bcd), raw)) return false;
  curr = Currency{raw};
  return true;
}
