// Decimal types of the run-time library: the 34-byte packed BCD record (TBcd) and Currency
// (a 64-bit integer scaled by 10^4), with their text, integer and float conversions.
#pragma once

#include "RtlExcept.h"
#include "RtlTypes.h"

#include <compare>

// Packed BCD as the framework passes it: Precision digits, left-aligned in Fraction, two
// per byte, the first digit in the high nibble of Fraction[0]. SignSpecialPlaces: bit 7
// the sign (1 = negative), bit 6 "special" (never set here), bits 0-5 the number of digits
// after the decimal point. Nibbles after the first Precision digits are 0. Zero is
// Precision 1, digit 0 (the conversions below never produce Precision 0, but accept it as
// zero). At most 64 digits. A record with a digit nibble above 9, a Precision above 64 or
// more places than digits is refused by every reader with EBcdException
// "'<digits>' is not a valid BCD value" (the nibbles shown in hexadecimal: '1A.5').
struct TBcd {
  Byte Precision = 0;
  Byte SignSpecialPlaces = 0;
  Byte Fraction[32] = {};

  bool operator==(const TBcd&) const = default;
};
static_assert(sizeof(TBcd) == 34, "TBcd crosses the flat API as 34 bytes");

inline constexpr int MaxFMTBcdFractionSize = 64;

// BCD failures: EBcdException "'<text>' is not a valid BCD value";
// EBcdOverflowException "BCD overflow" when a value needs more than 64 digits or does not
// fit the integer or currency target.
class EBcdException : public EConvertError { public: using EConvertError::EConvertError; };
class EBcdOverflowException : public EBcdException { public: using EBcdException::EBcdException; };

// Access to the record's parts.
int BcdPrecision(const TBcd& bcd);  // digits as stored
int BcdScale(const TBcd& bcd);      // digits after the point
bool IsBcdNegative(const TBcd& bcd);
bool IsBcdZero(const TBcd& bcd);
// Digit i (0 = first stored digit); 0 beyond the precision.
int BcdDigit(const TBcd& bcd, int i);
void SetBcdDigit(TBcd& bcd, int i, int digit);

// Text: blanks around the number, an optional sign, digits with at most one decimal
// separator ('.' or FormatSettings().DecimalSeparator) and an optional exponent (E+n).
// Leading integer zeros are dropped; fraction digits are kept as written (so "1.50" has
// precision 3, scale 2).
TBcd StrToBcd(UnicodeStringView s);
bool TryStrToBcd(UnicodeStringView s, TBcd& bcd);
// "-123.45" with FormatSettings().DecimalSeparator; trailing fraction zeros are dropped
// ("1.50" gives "1.5", "2.00" gives "2").
UnicodeString BcdToStr(const TBcd& bcd);
// Same, always '.', every stored fraction digit kept ("1.50").
std::string BcdToPlainStr(const TBcd& bcd);

TBcd IntegerToBcd(Integer value);
TBcd Int64ToBcd(Int64 value);
// Rounds half away from zero unless truncate. EBcdOverflowException when out of range.
Integer BcdToInteger(const TBcd& bcd, bool truncate = false);
Int64 BcdToInt64(const TBcd& bcd, bool truncate = false);
// Through the 15-significant-digit text of the double. NaN and infinities raise
// EBcdException.
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& bcd);
// -1, 0, 1 by value (precision and scale do not matter: 1.50 equals 1.5).
int BcdCompare(const TBcd& a, const TBcd& b);

// ---- Currency ------------------------------------------------------------------------------
struct Currency {
  Int64 Raw = 0;  // value times 10000

  static constexpr Currency FromRaw(Int64 raw) noexcept { return Currency{raw}; }
  // The double's exact value rounded to the nearest 1/10000 (halves to even); EConvertError
  // "Floating point overflow" outside the range, NaN and infinities.
  static Currency FromDouble(double value);
  static constexpr Currency FromInt(Int64 value) noexcept { return Currency{value * 10000}; }
  double ToDouble() const noexcept { return static_cast<double>(Raw) / 10000.0; }

  auto operator<=>(const Currency&) const = default;
};
static_assert(sizeof(Currency) == 8);

// "-12.5" with the settings' decimal separator; trailing fraction zeros dropped.
UnicodeString CurrToStr(Currency value);
// Float text (as StrToFloat) with at most 4 decimals after rounding; EConvertError
// "'<text>' is not a valid floating point value".
Currency StrToCurr(UnicodeStringView s);
bool TryStrToCurr(UnicodeStringView s, Currency& value);
// Currency <-> BCD. CurrToBCD gives `decimals` fraction digits within `precision` digits;
// both answer false when the value does not fit.
bool CurrToBCD(Currency curr, TBcd& bcd, int precision = 32, int decimals = 4);
bool BCDToCurr(const TBcd& bcd, Currency& curr);
