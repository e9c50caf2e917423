// The numeric value object: base-10000 groups and their conversions.
#include "PgObjects.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Rounds toward minus infinity, where C++ division truncates toward zero. Digits after the point
// need this: power -1 must fall in group -1, and -1 / 4 alone would give 0.
Int64 FloorDiv(Int64 a, Int64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsSpecial(Integer sign) {
  return sign == TPgNumeric::SignNaN || sign == TPgNumeric::SignPlusInfinity || sign == TPgNumeric::SignMinusInfinity;
}

[[noreturn]] void CannotConvert() { throw EConvertError(u"Cannot convert type"); }
[[noreturn]] void OutOfRange() { throw EConvertError(u"Numeric value out of range"); }

// The worth of a decimal digit by its place within a group, lowest place first.
constexpr int kPow10[4] = {1, 10, 100, 1000};

// Four decimal digits of a group.
void Group4(char* p, unsigned g) {
  p[0] = static_cast<char>('0' + g / 1000);
  p[1] = static_cast<char>('0' + g / 100 % 10);
  p[2] = static_cast<char>('0' + g / 10 % 10);
  p[3] = static_cast<char>('0' + g % 10);
}

}  // namespace

// Creates the groups as zeros for the caller to fill in; a count outside 0 to MaxDigitCount
// throws.
TPgNumeric::TPgNumeric(Integer ADigitCount, Integer AWeight, Integer AScale, Integer ASign) {
  SetDigitCount(ADigitCount);
  FWeight = AWeight;
  FScale = AScale;
  FSign = ASign;
  FIsNull = false;
}

// Leaves FIsNull alone, so callers that store a value set it themselves.
void TPgNumeric::Clear() {
  FDigits.clear();
  FWeight = 0;
  FSign = 0;
  FScale = 0;
}

void TPgNumeric::Assign(const TPgSharedObject* Source) {
  TPgSharedObject::Assign(Source);
  // A source of another class passes only what the base class copies; the number here stays as it
  // was.
  if (const auto* s = dynamic_cast<const TPgNumeric*>(Source)) {
    FDigits = s->FDigits;
    FWeight = s->FWeight;
    FSign = s->FSign;
    FScale = s->FScale;
  }
}

void TPgNumeric::SetDigitCount(Integer Count) {
  if (Count == DigitCount()) return;
  if (Count < 0 || Count > MaxDigitCount) throw EConvertError(u"Invalid numeric value");
  FDigits.resize(static_cast<size_t>(Count));
}

// Brings the groups to the form the conversions rely on, with no zero group at either end. Groups
// {0, 12, 0} with weight 2 become {12} with weight 1, still 120000. FScale is kept, since it
// describes display and not value.
void TPgNumeric::Strip() {
  size_t lead = 0;
  while (lead < FDigits.size() && FDigits[lead] == 0) ++lead;
  if (lead == FDigits.size()) {
    FDigits.clear();
    // Zero carries no sign, but NaN and the infinities have no groups either and live only in
    // FSign, so theirs must survive.
    if (!IsSpecial(FSign)) FSign = 0;
    FWeight = 0;
    return;
  }
  FDigits.erase(FDigits.begin(), FDigits.begin() + static_cast<std::ptrdiff_t>(lead));
  // FWeight is the power of 10000 of the first group, so each group removed in front lowers it by
  // one.
  FWeight -= static_cast<Integer>(lead);
  while (!FDigits.empty() && FDigits.back() == 0) FDigits.pop_back();
}

// Packs plain decimal digits, of which intDigits stand before the point, into base-10000 groups.
// "12345" with intDigits 3 is 123.45: the powers run from 2 to -2, weight is 0, and the two groups
// become 123 and 4500. intDigits may be negative or exceed the digit count.
void TPgNumeric::SetFromDigits(std::string_view digits, Integer intDigits, Integer scale, bool negative) {
  // Leading and trailing zeros carry no value.
  while (!digits.empty() && digits.front() == '0') {
    digits.remove_prefix(1);
    // Each dropped leading zero moves the first digit one power down, so intDigits follows.
    // Trailing zeros do not affect it.
    --intDigits;
  }
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  // An exponent can make the scale negative, as in "1e5"; for display that is no fraction at all.
  FScale = scale < 0 ? 0 : scale;
  FSign = negative ? SignNegative : SignPositive;
  // Zero is stored without groups or sign, but it keeps its scale.
  if (digits.empty()) {
    FDigits.clear();
    FWeight = 0;
    FSign = 0;
    FIsNull = false;
    return;
  }
  // Digit k stands for 10^(intDigits - 1 - k); group w holds the powers 4w to 4w + 3.
  const Int64 firstPow = static_cast<Int64>(intDigits) - 1;
  const Int64 lastPow = firstPow - static_cast<Int64>(digits.size()) + 1;
  const Int64 weight = FloorDiv(firstPow, 4);
  const Int64 groups = weight - FloorDiv(lastPow, 4) + 1;
  // Checked before the groups are allocated, so a short text with a large exponent cannot ask for
  // a huge array.
  if (groups > MaxDigitCount || weight > std::numeric_limits<Integer>::max() / 2 ||
      weight < std::numeric_limits<Integer>::min() / 2)
    throw EConvertError(u"Invalid numeric value");
  FDigits.assign(static_cast<size_t>(groups), 0);
  for (size_t k = 0; k < digits.size(); ++k) {
    const Int64 p = firstPow - static_cast<Int64>(k);
    const Int64 w = FloorDiv(p, 4);
    // The four places of a group add up to at most 9999, which fits a Word.
    FDigits[static_cast<size_t>(weight - w)] += static_cast<Word>((digits[k] - '0') * kPow10[p - 4 * w]);
  }
  FWeight = static_cast<Integer>(weight);
  FIsNull = false;
  Strip();
}

// Accepts surrounding spaces, a sign, digits with at most one point, and an exponent. Bad text
// returns false before the object is touched. "-12.50e1" collects "1250" with 2 digits on each
// side of the point; the exponent makes that 3 and 1, so the value is -125 with scale 1.
template <class Ch>
bool TPgNumeric::ParseText(std::basic_string_view<Ch> v) {
  size_t p = 0;
  while (p < v.size() && v[p] == Ch(' ')) ++p;
  if (p == v.size()) return false;
  bool negative = false;
  if (v[p] == Ch('+') || v[p] == Ch('-')) negative = v[p++] == Ch('-');
  if (p == v.size()) return false;
  const char16_t sep = FormatSettings().DecimalSeparator;
  // The plain point is accepted beside the locale's separator, so text in the server's form parses
  // under any locale.
  auto isPoint = [sep](Ch c) { return c == Ch('.') || static_cast<char16_t>(c) == sep; };
  // Digits and at most one point; the digits go into a buffer without the point.
  char stackBuf[256];
  std::string heapBuf;
  char* buf = stackBuf;
  size_t cap = sizeof stackBuf, n = 0;
  Int64 intDigits = 0, fracDigits = 0;
  bool point = false, any = false;
  for (; p < v.size(); ++p) {
    const Ch c = v[p];
    if (c >= Ch('0') && c <= Ch('9')) {
      any = true;
      // Zeros after the point are kept, because they place the digits behind them: "0.05" collects
      // "05" with intDigits 0 and fracDigits 2.
      if (n == 0 && c == Ch('0') && !point) continue;  // leading integer zeros
      if (n == cap) {
        heapBuf.assign(buf, n);
        heapBuf.resize(cap * 2);
        // Growing the string can move its storage, so the pointer is taken again.
        buf = heapBuf.data();
        cap *= 2;
      }
      buf[n++] = static_cast<char>(c);
      if (point)
        ++fracDigits;
      else
        ++intDigits;
    } else if (isPoint(c)) {
      if (point) return false;
      point = true;
    } else {
      break;
    }
  }
  // The flag is needed beside n: "0" is valid but leaves the buffer empty, while "." and "-" hold
  // no digit at all.
  if (!any) return false;
  if (p < v.size() && (v[p] == Ch('e') || v[p] == Ch('E'))) {
    ++p;
    bool expNeg = false;
    if (p < v.size() && (v[p] == Ch('+') || v[p] == Ch('-'))) expNeg = v[p++] == Ch('-');
    Int64 e = 0;
    const size_t start = p;
    for (; p < v.size() && v[p] >= Ch('0') && v[p] <= Ch('9'); ++p) {
      e = e * 10 + (v[p] - Ch('0'));
      // Stops long before e could overflow, however many exponent digits follow.
      if (e > 100000) return false;
    }
    if (p == start) return false;
    if (expNeg) e = -e;
    // The exponent only moves the point; the digits stay as collected.
    intDigits += e;
    fracDigits -= e;
  }
  while (p < v.size() && v[p] == Ch(' ')) ++p;
  if (p != v.size()) return false;
  SetFromDigits(std::string_view(buf, n), static_cast<Integer>(intDigits), static_cast<Integer>(fracDigits), negative);
  return true;
}

void TPgNumeric::SetAsString(UnicodeStringView Value) {
  FIsNull = false;
  // These names are matched exactly, case included, because ParseText knows only numbers.
  if (Value == u"NaN" || Value == u"Infinity" || Value == u"-Infinity") {
    Clear();
    FSign = Value == u"NaN" ? SignNaN : (Value == u"Infinity" ? SignPlusInfinity : SignMinusInfinity);
    return;
  }
  if (!ParseText(Value)) throw EConvertError(u"Invalid NUMERIC string: '" + UnicodeString(Value) + u"'");
}

void TPgNumeric::SetAsString(std::string_view Value) {
  FIsNull = false;
  if (Value == "NaN" || Value == "Infinity" || Value == "-Infinity") {
    Clear();
    FSign = Value == "NaN" ? SignNaN : (Value == "Infinity" ? SignPlusInfinity : SignMinusInfinity);
    return;
  }
  if (!ParseText(Value)) throw EConvertError(u"Invalid NUMERIC string: '" + FromUtf8(Value) + u"'");
}

// Writes the text without a terminating zero and returns its length, or 0 when Capacity is too
// small. Groups {123, 4500} with weight 0 give "123.45" at scale 2 and "123.4500" at scale 4.
size_t TPgNumeric::ToServerText(char* Buffer, size_t Capacity, Integer Weight, Integer Sign, Integer Scale,
                                std::span<const Word> Digits) {
  const char* special = Sign == SignNaN             ? "NaN"
                        : Sign == SignPlusInfinity  ? "Infinity"
                        : Sign == SignMinusInfinity ? "-Infinity"
                                                    : nullptr;
  if (special) {
    const size_t n = std::strlen(special);
    if (n > Capacity) return 0;
    std::memcpy(Buffer, special, n);
    return n;
  }
  const Int64 count = static_cast<Int64>(Digits.size());
  // Fraction digits: the display scale, or as many as the groups hold when more.
  Int64 fracDigits = Scale < 0 ? 0 : Scale;
  // Looks from the end for the last non-zero group. If it lies in the fraction, its digits up to
  // the last non-zero one are shown even when Scale is smaller: 4500 in group -1 needs 4 - 2 = 2
  // digits.
  for (Int64 i = count - 1; i >= 0; --i) {
    if (Digits[static_cast<size_t>(i)] == 0) continue;
    const Int64 groupPow = Weight - i;  // power of 10000
    if (groupPow < 0) {
      Word g = Digits[static_cast<size_t>(i)];
      int trailing = 0;
      while (g % 10 == 0) {
        g /= 10;
        ++trailing;
      }
      fracDigits = std::max(fracDigits, -groupPow * 4 - trailing);
    }
    break;
  }
  const Int64 intGroups = Weight >= 0 ? Weight + 1 : 0;
  // A worst case of sign, full integer groups, point and fraction. "123.45" takes 6 characters,
  // yet a Capacity below 8 is refused.
  const Int64 need = 1 + (intGroups == 0 ? 1 : intGroups * 4) + 1 + fracDigits;
  if (need > static_cast<Int64>(Capacity) || need > 1 << 20) return 0;
  char* p = Buffer;
  if (Sign == SignNegative && count > 0) *p++ = '-';
  // Powers without a stored group read as zero. This restores stripped groups, so {12} with weight
  // 1 prints "120000", and fills the gap after the point for small numbers.
  auto group = [&](Int64 pow) -> unsigned {
    const Int64 i = Weight - pow;
    return (i >= 0 && i < count) ? Digits[static_cast<size_t>(i)] : 0u;
  };
  if (intGroups == 0) {
    *p++ = '0';
  } else {
    // The first group without leading zeros, the others as four digits.
    const unsigned first = group(Weight);
    char tmp[4];
    Group4(tmp, first);
    int skip = 0;
    while (skip < 3 && tmp[skip] == '0') ++skip;
    std::memcpy(p, tmp + skip, static_cast<size_t>(4 - skip));
    p += 4 - skip;
    for (Int64 pow = Weight - 1; pow >= 0; --pow) {
      Group4(p, group(pow));
      p += 4;
    }
  }
  if (fracDigits > 0) {
    *p++ = '.';
    // The fraction starts at group -1 even if the number begins lower: {5000} with weight -2 first
    // gives "0000", then "5", for 0.00005. The last group is cut to the digits still wanted.
    for (Int64 written = 0, pow = -1; written < fracDigits; --pow) {
      char tmp[4];
      Group4(tmp, group(pow));
      const Int64 take = std::min<Int64>(4, fracDigits - written);
      std::memcpy(p, tmp, static_cast<size_t>(take));
      p += take;
      written += take;
    }
  }
  return static_cast<size_t>(p - Buffer);
}

std::string TPgNumeric::ToServerText() const {
  const size_t count = FDigits.size();
  // Sizes the string for the largest result the static overload can need; the extra 16 cover the
  // sign, the point and the special names. The string is then cut to the length returned.
  const size_t intDigits = 4 * static_cast<size_t>(std::max(FWeight + 1, 1));
  const size_t fracDigits = 4 * (count + static_cast<size_t>(std::max(-FWeight, 0))) + static_cast<size_t>(std::max(FScale, 0));
  std::string s(intDigits + fracDigits + 16, '\0');
  s.resize(ToServerText(s.data(), s.size(), FWeight, FSign, FScale, FDigits));
  return s;
}

UnicodeString TPgNumeric::GetAsString() const {
  // Null, zero and the special values all have no groups, so they are told apart here by FIsNull
  // and FSign.
  if (FDigits.empty()) {
    if (FIsNull) return UnicodeString();
    switch (FSign) {
      case SignNaN:
        return u"NaN";
      case SignPlusInfinity:
        return u"Infinity";
      case SignMinusInfinity:
        return u"-Infinity";
      default:
        return u"0";
    }
  }
  std::string s = ToServerText();
  const size_t point = s.find('.');
  // Zeros are trimmed only behind a point; otherwise "100" would become "1".
  if (point != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  UnicodeString r = FromLatin1(s);
  // Trimming works from the end, so the point keeps its index. If it was trimmed away too, the
  // index is no longer inside the text.
  if (point != std::string::npos && point < r.size()) r[point] = FormatSettings().DecimalSeparator;
  return r;
}

void TPgNumeric::SetAsFloat(double Value) {
  FIsNull = false;
  if (std::isnan(Value) || std::isinf(Value)) {
    Clear();
    FSign = std::isnan(Value) ? SignNaN : (Value > 0 ? SignPlusInfinity : SignMinusInfinity);
    return;
  }
  // 15 significant digits for a value with a fraction, 18 for a whole one.
  const int precision = (Value == std::trunc(Value)) ? 17 : 14;
  char buf[64];
  // In scientific form the precision counts the digits after the first, hence 17 and 14 for 18 and
  // 15 digits. The sum 0.1 + 0.2 comes out as "3.00000000000000e-01" and is stored as 0.3.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(Value), std::chars_format::scientific, precision);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits[n++] = text[i];
  while (n > 1 && digits[n - 1] == '0') --n;
  const Integer intDigits = exp + 1;
  // For 1250 the digits are "125" and exp is 3, so intDigits is 4 and the scale -1, which
  // SetFromDigits turns into 0.
  const Integer scale = static_cast<Integer>(n) - intDigits;
  SetFromDigits(std::string_view(digits, n), intDigits, scale, Value < 0);
}

// Writes all groups as one whole number with a power of ten and lets from_chars round just once.
// {123, 4500} with weight 0 becomes "01234500e-4", which is 123.45.
double TPgNumeric::ToFloat(Integer Weight, Integer Sign, std::span<const Word> Digits) {
  switch (Sign) {
    case SignNaN:
      return std::numeric_limits<double>::quiet_NaN();
    case SignPlusInfinity:
      return std::numeric_limits<double>::infinity();
    case SignMinusInfinity:
      return -std::numeric_limits<double>::infinity();
    default:
      break;
  }
  if (Digits.empty()) return 0.0;
  // "dddd...e<exp>" read by from_chars: the nearest double, whatever the length.
  char stackBuf[1100];
  const size_t count = Digits.size();
  // Four characters for each group, plus room for the sign, the "e" and the exponent. Up to 269
  // groups fit the stack buffer.
  const size_t need = count * 4 + 24;
  std::string heapBuf;
  char* buf = stackBuf;
  if (need > sizeof stackBuf) {
    heapBuf.resize(need);
    buf = heapBuf.data();
  }
  char* p = buf;
  if (Sign == SignNegative) *p++ = '-';
  for (size_t i = 0; i < count; ++i, p += 4) Group4(p, Digits[i]);
  *p++ = 'e';
  const Int64 exp10 = (static_cast<Int64>(Weight) - static_cast<Int64>(count) + 1) * 4;
  p = std::to_chars(p, buf + need, exp10).ptr;
  double v = 0;
  const auto r = std::from_chars(buf, p, v);
  // from_chars leaves v unchanged in this case and reports too large and too small with the same
  // code.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double's range: infinity above, zero below.
    const bool huge = exp10 > 0;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (Sign == SignNegative) v = -v;
  }
  return v;
}

double TPgNumeric::GetAsFloat() const { return ToFloat(FWeight, FSign, FDigits); }

// Expects groups without trailing zeros, as Strip leaves them, because the fraction test looks at
// their count alone. A fraction throws and is not rounded.
Int64 TPgNumeric::ToLargeint(Integer Weight, Integer Sign, std::span<const Word> Digits) {
  if (IsSpecial(Sign)) CannotConvert();
  if (Digits.empty()) return 0;
  const Int64 count = static_cast<Int64>(Digits.size());
  if (count - 1 > Weight) CannotConvert();  // a non-zero fraction group
  // Group 5 starts at 10^20, beyond any Int64. Weight 4 starts at 10^16 and may still fit, so the
  // loop checks it for overflow.
  if (Weight > 4) OutOfRange();
  UInt64 m = 0;
  for (Int64 pow = Weight; pow >= 0; --pow) {
    const Int64 i = Weight - pow;
    // Low groups that were stripped count as zeros: {12} with weight 1 gives 12, then 120000.
    const UInt64 digit = i < count ? Digits[static_cast<size_t>(i)] : 0;
    if (__builtin_mul_overflow(m, UInt64{10000}, &m) || __builtin_add_overflow(m, digit, &m)) OutOfRange();
  }
  // The negative side reaches one further, to -9223372036854775808. Negating in unsigned
  // arithmetic keeps that value well defined.
  const UInt64 limit = static_cast<UInt64>(std::numeric_limits<Int64>::max()) + (Sign == SignNegative ? 1 : 0);
  if (m > limit) OutOfRange();
  if (Sign == SignNegative) return static_cast<Int64>(0 - static_cast<UInt64>(m));
  return static_cast<Int64>(m);
}

Int64 TPgNumeric::GetAsLargeint() const { return ToLargeint(FWeight, FSign, FDigits); }

Integer TPgNumeric::GetAsInteger() const {
  const Int64 v = GetAsLargeint();
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max()) OutOfRange();
  return static_cast<Integer>(v);
}

void TPgNumeric::SetAsLargeint(Int64 Value) {
  char buf[24];
  // The magnitude is taken unsigned, because the lowest Int64 has no positive counterpart.
  const UInt64 m = Value < 0 ? 0 - static_cast<UInt64>(Value) : static_cast<UInt64>(Value);
  const auto r = std::to_chars(buf, buf + sizeof buf, m);
  const size_t n = static_cast<size_t>(r.ptr - buf);
  SetFromDigits(std::string_view(buf, n), static_cast<Integer>(n), 0, Value < 0);
}

void TPgNumeric::SetAsBCD(const TBcd& Value) {
  const int precision = BcdPrecision(Value);
  // The low six bits of this byte are the number of decimal places; the top bit, tested below, is
  // the sign.
  const int places = Value.SignSpecialPlaces & 0x3F;
  char digits[MaxFMTBcdFractionSize + 1];
  int n = 0;
  for (int i = 0; i < precision && i < MaxFMTBcdFractionSize; ++i) {
    const int d = BcdDigit(Value, i);
    // A packed digit has four bits and could hold up to 15.
    if (d > 9) throw EBcdException(u"Invalid BCD value");
    digits[n++] = static_cast<char>('0' + d);
  }
  // Digits 12345 with 2 places have 3 before the point. With more places than digits the count
  // goes negative, which SetFromDigits handles: 5 with 3 places is 0.005.
  SetFromDigits(std::string_view(digits, static_cast<size_t>(n)), n - places, places,
                (Value.SignSpecialPlaces & 0x80) != 0);
}

// Goes through the server text, cuts the fraction to the room a BCD has and hands the result to
// StrToBcd. Too many integer digits throw, while surplus fraction digits are rounded.
TBcd TPgNumeric::GetAsBCD() const {
  if (IsSpecial(FSign)) CannotConvert();
  std::string text = ToServerText();
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view body(text);
  if (negative) body.remove_prefix(1);
  const size_t point = body.find('.');
  std::string_view intPart = body.substr(0, point);
  std::string frac(point == std::string_view::npos ? std::string_view() : body.substr(point + 1));
  while (intPart.size() > 1 && intPart.front() == '0') intPart.remove_prefix(1);
  // A lone "0" before the point takes no digit, which leaves its place to the fraction.
  const size_t intDigits = intPart == "0" ? 0 : intPart.size();
  if (intDigits > static_cast<size_t>(MaxFMTBcdFractionSize)) throw EBcdOverflowException(u"BCD overflow");
  // The integer digits come first and the fraction gets what is left, at most 63 because the
  // places field has six bits.
  const size_t room = std::min<size_t>(static_cast<size_t>(MaxFMTBcdFractionSize) - intDigits, 63);
  std::string digits = intDigits ? std::string(intPart) : std::string();
  if (frac.size() > room) {
    // Round half away from zero into the digits that fit.
    const bool up = frac[room] >= '5';
    frac.resize(room);
    // Both parts are joined so that a carry can cross the point. Rounding 9.99 up in its last
    // digit turns "999" into "000" and then "1000".
    std::string all = digits + frac;
    if (up) {
      size_t k = all.size();
      while (k > 0 && all[k - 1] == '9') all[--k] = '0';
      if (k == 0) {
        all.insert(all.begin(), '1');
        // The carry may add an integer digit, so the limit is tested once more.
        if (intDigits + 1 > static_cast<size_t>(MaxFMTBcdFractionSize)) throw EBcdOverflowException(u"BCD overflow");
      } else {
        ++all[k - 1];
      }
    }
    // Split from the right: the fraction's length is fixed while the integer part may have grown,
    // so "1000" with two places is 10.00.
    const size_t newInt = all.size() - frac.size();
    digits = all.substr(0, newInt);
    frac = all.substr(newInt);
  }
  std::u16string s;
  if (negative) s += u'-';
  // The integer zero left out of the digit count is put back for the text.
  s += digits.empty() ? u"0" : FromLatin1(digits);
  if (!frac.empty()) {
    s += u'.';
    s += FromLatin1(frac);
  }
  // StrToBcd takes "." whatever the locale's separator is.
  TBcd result = StrToBcd(s);
  return result;
}
