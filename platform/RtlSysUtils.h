// String services of the run-time library: Format, integer/float/boolean text
// conversions with the library's error texts, trims, case folding and comparison, and the
// process-wide format settings.
//
// Case-folding policy (one rule for the whole system):
//  - UpperCase, LowerCase, CompareText, SameText fold the ASCII letters a-z / A-Z only;
//    every other code unit is left as it is and compared by its value.
//  - AnsiUpperCase, AnsiLowerCase, AnsiCompareText, AnsiSameText (the "locale-aware"
//    forms) use the Unicode simple one-to-one case mapping (as the C.UTF-8 locale of the C
//    library defines it), whatever the process locale is. No special casing: the length
//    never changes (German sharp s stays, no Turkish dotless i rule). Surrogate pairs are
//    folded as one code point.
//  - AnsiCompareStr / AnsiCompareText compare code point by code point (after folding for
//    the Text form); there is no locale collation, so results are the same on every
//    machine. A shorter string that is a prefix of the other sorts first.
//
// Format settings: one process-wide TFormatSettings, starting with the fixed C-locale
// values below (decimal separator '.'); never read from the environment. Tests may change
// them through FormatSettings() or, better, a TFormatSettingsScope.
#pragma once

#include "RtlExcept.h"
#include "RtlTypes.h"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u',';
  UnicodeString CurrencyString = u"$";
  UnicodeString ShortDateFormat = u"MM/dd/yyyy";
  UnicodeString LongDateFormat = u"dddd, MMMM d, yyyy";
  UnicodeString ShortTimeFormat = u"hh:nn";
  UnicodeString LongTimeFormat = u"hh:nn:ss";
  UnicodeString TimeAMString = u"AM";
  UnicodeString TimePMString = u"PM";
  std::array<UnicodeString, 12> ShortMonthNames{u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  std::array<UnicodeString, 12> LongMonthNames{u"January", u"February", u"March",     u"April",
                                               u"May",     u"June",     u"July",      u"August",
                                               u"September", u"October", u"November", u"December"};
  // Index 0 is Sunday.
  std::array<UnicodeString, 7> ShortDayNames{u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  std::array<UnicodeString, 7> LongDayNames{u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                            u"Thursday", u"Friday", u"Saturday"};
  Word TwoDigitYearCenturyWindow = 50;

  // The fixed C-locale settings the process starts with.
  static TFormatSettings Invariant() { return TFormatSettings{}; }
};

// The process-wide settings. Read by the conversions below; not synchronised: change them
// only while no other thread converts (start-up, tests).
TFormatSettings& FormatSettings();

// Replaces the process-wide settings for the lifetime of the scope (tests).
class TFormatSettingsScope {
public:
  explicit TFormatSettingsScope(const TFormatSettings& settings) : FSaved(FormatSettings()) {
    FormatSettings() = settings;
  }
  ~TFormatSettingsScope() { FormatSettings() = FSaved; }
  TFormatSettingsScope(const TFormatSettingsScope&) = delete;
  TFormatSettingsScope& operator=(const TFormatSettingsScope&) = delete;

private:
  TFormatSettings FSaved;
};

// ---- Format ------------------------------------------------------------------------------

// One argument of Format: an integer, a float or a text (8-bit texts are taken as UTF-8).
class TFormatArg {
public:
  TFormatArg(signed char v) : FValue(static_cast<Int64>(v)) {}
  TFormatArg(short v) : FValue(static_cast<Int64>(v)) {}
  TFormatArg(int v) : FValue(static_cast<Int64>(v)) {}
  TFormatArg(long v) : FValue(static_cast<Int64>(v)) {}
  TFormatArg(long long v) : FValue(static_cast<Int64>(v)) {}
  TFormatArg(unsigned char v) : FValue(static_cast<UInt64>(v)) {}
  TFormatArg(unsigned short v) : FValue(static_cast<UInt64>(v)) {}
  TFormatArg(unsigned v) : FValue(static_cast<UInt64>(v)) {}
  TFormatArg(unsigned long v) : FValue(static_cast<UInt64>(v)) {}
  TFormatArg(unsigned long long v) : FValue(static_cast<UInt64>(v)) {}
  TFormatArg(double v) : FValue(v) {}
  TFormatArg(float v) : FValue(static_cast<double>(v)) {}
  TFormatArg(char16_t c) : FValue(UnicodeString(1, c)) {}
  TFormatArg(const char16_t* s) : FValue(UnicodeString(s ? s : u"")) {}
  TFormatArg(UnicodeStringView s) : FValue(UnicodeString(s)) {}
  TFormatArg(const UnicodeString& s) : FValue(s) {}
  TFormatArg(const char* s) : FValue(FromUtf8(s ? s : "")) {}
  TFormatArg(std::string_view s) : FValue(FromUtf8(s)) {}
  TFormatArg(const std::string& s) : FValue(FromUtf8(s)) {}
  TFormatArg(bool) = delete;  // say what text a boolean should give

  using Value = std::variant<Int64, UInt64, double, UnicodeString>;
  const Value& Get() const noexcept { return FValue; }

private:
  Value FValue;
};

// Delphi-style Format: %[index:][-][width][.prec]type with the types
//   d (signed decimal), u (unsigned decimal), x / X (hexadecimal; a negative value as its
//   64-bit two's complement), s (text; a number is written in decimal), f / e / g / n
//   (floats; n with thousand separators), and %% for a percent sign. Precision on d/u/x is
//   the minimum number of digits; on s the maximum length; on f/e/n the decimals; on g the
//   significant digits (default 15). '*' takes width or precision from the arguments.
// Float output uses FormatSettings().DecimalSeparator. A bad format, a missing argument or
// an argument of the wrong kind raises EConvertError
// "Format '<fmt>' invalid or incompatible with argument".
UnicodeString FormatV(UnicodeStringView fmt, std::initializer_list<TFormatArg> args);
UnicodeString FormatV(std::string_view fmt, std::initializer_list<TFormatArg> args);

template <class... A>
UnicodeString Format(UnicodeStringView fmt, const A&... args) {
  return FormatV(fmt, {TFormatArg(args)...});
}
template <class... A>
UnicodeString Format(std::string_view fmt, const A&... args) {
  return FormatV(fmt, {TFormatArg(args)...});
}
template <class... A>
UnicodeString Format(const char16_t* fmt, const A&... args) {
  return FormatV(UnicodeStringView(fmt), {TFormatArg(args)...});
}
template <class... A>
UnicodeString Format(const char* fmt, const A&... args) {
  return FormatV(std::string_view(fmt), {TFormatArg(args)...});
}

// ---- Numbers and text ----------------------------------------------------------------------

UnicodeString IntToStr(Int64 value);
UnicodeString UIntToStr(UInt64 value);
// Upper-case hexadecimal, at least `digits` digits (zero-padded); negative values as their
// 64-bit two's complement.
UnicodeString IntToHex(Int64 value, int digits);
std::string IntToStrA(Int64 value);

// Integer text: blanks before the number are skipped, then an optional sign, then decimal
// digits or a hexadecimal number ("$1F", "0x1F"). Nothing may follow. Out-of-range values
// fail. Errors: EConvertError "'<text>' is not a valid integer value".
Integer StrToInt(UnicodeStringView s);
Int64 StrToInt64(UnicodeStringView s);
UInt64 StrToUInt64(UnicodeStringView s);
Integer StrToIntDef(UnicodeStringView s, Integer def);
Int64 StrToInt64Def(UnicodeStringView s, Int64 def);
bool TryStrToInt(UnicodeStringView s, Integer& value);
bool TryStrToInt64(UnicodeStringView s, Int64& value);
bool TryStrToUInt64(UnicodeStringView s, UInt64& value);
// 8-bit forms (ASCII digits).
Integer StrToInt(std::string_view s);
Int64 StrToInt64(std::string_view s);
bool TryStrToInt(std::string_view s, Integer& value);
bool TryStrToInt64(std::string_view s, Int64& value);

// Shortest general form with 15 significant digits ("1.5", "1E20", "-0.001"); the decimal
// separator of the settings. NaN gives "NAN", infinities "INF" / "-INF".
UnicodeString FloatToStr(double value);
UnicodeString FloatToStr(double value, const TFormatSettings& settings);
// The decimal digits of |value| (finite) correctly rounded to `precision` (1 to
// FloatDigitsMax) significant digits, trailing zeros dropped, into `digits` (no terminator;
// at least one digit); answers their number and sets exp10 to the power of ten of the first
// digit: 1.5 gives "15" and 0, 0.001 gives "1" and -3, zero "0" and 0. Never reads the
// process locale.
inline constexpr int FloatDigitsMax = 18;
int FloatDigits(double value, int precision, char (&digits)[FloatDigitsMax], int& exp10);
// ffGeneral: shortest form with `precision` significant digits (as FloatToStr);
// ffExponent: d.ddd...E+ddd with `precision` digits; ffFixed: `digits` decimals;
// ffNumber: as ffFixed with thousand separators.
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };
UnicodeString FloatToStrF(double value, TFloatFormat format, int precision, int digits);
// Float text: blanks around the number are allowed; decimal separator of the settings,
// optional exponent. Errors: EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(UnicodeStringView s);
double StrToFloat(UnicodeStringView s, const TFormatSettings& settings);
bool TryStrToFloat(UnicodeStringView s, double& value);
bool TryStrToFloat(UnicodeStringView s, double& value, const TFormatSettings& settings);
double StrToFloatDef(UnicodeStringView s, double def);

// "True" / "False" (useBoolStrs) or "-1" / "0".
UnicodeString BoolToStr(bool value, bool useBoolStrs = false);
// Accepts "True"/"False" (any case) and numbers (0 is false, anything else true).
// Errors: EConvertError "'<text>' is not a valid boolean value".
bool StrToBool(UnicodeStringView s);
bool StrToBoolDef(UnicodeStringView s, bool def);
bool TryStrToBool(UnicodeStringView s, bool& value);

// ---- Trims ------------------------------------------------------------------------------------
// Remove characters at or below the blank (code 32, so control characters too).
UnicodeString Trim(UnicodeStringView s);
UnicodeString TrimLeft(UnicodeStringView s);
UnicodeString TrimRight(UnicodeStringView s);
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// Overloads for literals and strings, so calls are not ambiguous.
inline UnicodeString Trim(const char16_t* s) { return Trim(UnicodeStringView(s)); }
inline UnicodeString Trim(const UnicodeString& s) { return Trim(UnicodeStringView(s)); }
inline std::string Trim(const char* s) { return Trim(std::string_view(s)); }
inline std::string Trim(const std::string& s) { return Trim(std::string_view(s)); }
inline UnicodeString TrimRight(const char16_t* s) { return TrimRight(UnicodeStringView(s)); }
inline std::string TrimRight(const char* s) { return TrimRight(std::string_view(s)); }
inline UnicodeString TrimLeft(const char16_t* s) { return TrimLeft(UnicodeStringView(s)); }
inline std::string TrimLeft(const char* s) { return TrimLeft(std::string_view(s)); }
inline UnicodeString TrimRight(const UnicodeString& s) { return TrimRight(UnicodeStringView(s)); }
inline std::string TrimRight(const std::string& s) { return TrimRight(std::string_view(s)); }
inline UnicodeString TrimLeft(const UnicodeString& s) { return TrimLeft(UnicodeStringView(s)); }
inline std::string TrimLeft(const std::string& s) { return TrimLeft(std::string_view(s)); }

// ---- Case folding and comparison (see the policy at the top) ---------------------------------
UnicodeString UpperCase(UnicodeStringView s);
UnicodeString LowerCase(UnicodeStringView s);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
inline UnicodeString UpperCase(const UnicodeString& s) { return UpperCase(UnicodeStringView(s)); }
inline UnicodeString UpperCase(const char16_t* s) { return UpperCase(UnicodeStringView(s)); }
inline std::string UpperCase(const std::string& s) { return UpperCase(std::string_view(s)); }
inline std::string UpperCase(const char* s) { return UpperCase(std::string_view(s)); }
inline UnicodeString LowerCase(const UnicodeString& s) { return LowerCase(UnicodeStringView(s)); }
inline UnicodeString LowerCase(const char16_t* s) { return LowerCase(UnicodeStringView(s)); }
inline std::string LowerCase(const std::string& s) { return LowerCase(std::string_view(s)); }
inline std::string LowerCase(const char* s) { return LowerCase(std::string_view(s)); }

UnicodeString AnsiUpperCase(UnicodeStringView s);
UnicodeString AnsiLowerCase(UnicodeStringView s);
// One code point (not a surrogate half) folded by the Unicode simple mapping.
char32_t UnicodeToUpper(char32_t c);
char32_t UnicodeToLower(char32_t c);

// Ordinal comparisons: < 0, 0, > 0.
int CompareStr(UnicodeStringView a, UnicodeStringView b);
int CompareStr(std::string_view a, std::string_view b);
// ASCII-insensitive.
int CompareText(UnicodeStringView a, UnicodeStringView b);
int CompareText(std::string_view a, std::string_view b);
bool SameText(UnicodeStringView a, UnicodeStringView b);
bool SameText(std::string_view a, std::string_view b);
// Unicode-insensitive (simple folding), ordinal by code point.
int AnsiCompareStr(UnicodeStringView a, UnicodeStringView b);
int AnsiCompareText(UnicodeStringView a, UnicodeStringView b);
bool AnsiSameText(UnicodeStringView a, UnicodeStringView b);
bool AnsiSameStr(UnicodeStringView a, UnicodeStringView b);

// ---- Small helpers ---------------------------------------------------------------------------
// 1-based position of sub in s, 0 when absent (the run-time library's Pos).
int Pos(UnicodeStringView sub, UnicodeStringView s);
enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
// rfIgnoreCase folds by the ASCII rule.
UnicodeString StringReplace(UnicodeStringView s, UnicodeStringView oldPattern,
                            UnicodeStringView newPattern, unsigned flags);
// 'text' with inner quotes doubled.
UnicodeString QuotedStr(UnicodeStringView s, char16_t quote = u'\'');
