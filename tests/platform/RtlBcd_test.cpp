/*
 * Checks decimal numbers held as TBcd records: parsing and printing, the packed layout,
 * comparison, and conversion to and from integers, doubles and Currency. Most cases build a record
 * with StrToBcd and pass it to the function under test, so a change in the parser can show up in
 * nearly all of them. Digits reads the stored nibbles directly, which keeps the layout checks
 * apart from the printer. Bad text and overflow are expected as exceptions, while the conversions
 * between Currency and TBcd report a value that does not fit by returning false.
 */
#include "RtlBcd.h"

#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

std::string Digits(const TBcd& b) {
  std::string s;
  for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>('0' + BcdDigit(b, i)));
  return s.substr(0, static_cast<size_t>(b.Precision));
}

}  // namespace

TEST(RtlBcd, RecordLayout) {
  TBcd b = StrToBcd(u"-123.45");
  EXPECT_EQ(b.Precision, 5);
  // The high bit holds the sign and the low bits the number of decimal places, so -123.45 gives
  // 0x82. The digits follow two to a byte, high nibble first.
  EXPECT_EQ(b.SignSpecialPlaces, 0x80 | 2);
  EXPECT_EQ(b.Fraction[0], 0x12);
  EXPECT_EQ(b.Fraction[1], 0x34);
  EXPECT_EQ(b.Fraction[2], 0x50);  // odd precision: the last low nibble is 0
  for (int i = 3; i < 32; ++i) EXPECT_EQ(b.Fraction[i], 0) << i;
}

// Digits is what the record stores and Out is what the printer makes of it. They differ where
// zeros are kept for the scale: "-0.00" is stored as "00" with scale 2 but prints as "0", without
// a sign.
struct BcdTextCase {
  const char16_t* In;
  const char* Digits;
  int Scale;
  bool Negative;
  const char16_t* Out;
};

class BcdText : public ::testing::TestWithParam<BcdTextCase> {};

TEST_P(BcdText, ParsesAndPrints) {
  const BcdTextCase& c = GetParam();
  TBcd b = StrToBcd(c.In);
  EXPECT_EQ(Digits(b), c.Digits);
  EXPECT_EQ(BcdScale(b), c.Scale);
  EXPECT_EQ(IsBcdNegative(b), c.Negative);
  EXPECT_EQ(BcdToStr(b), c.Out);
}

// An exponent moves the point and zeros are filled in: "12E-3" becomes digits 012 with scale 3,
// and "1.5E3" becomes 1500 with scale 0. "007.50" loses its leading zeros when parsed, but its
// trailing zero only when printed.
INSTANTIATE_TEST_SUITE_P(
    Table, BcdText,
    ::testing::Values(BcdTextCase{u"0", "0", 0, false, u"0"}, BcdTextCase{u"-0.00", "00", 2, false, u"0"},
                      BcdTextCase{u"007.50", "750", 2, false, u"7.5"}, BcdTextCase{u" +12 ", "12", 0, false, u"12"},
                      BcdTextCase{u".5", "5", 1, false, u"0.5"}, BcdTextCase{u"-0.05", "05", 2, true, u"-0.05"},
                      BcdTextCase{u"1.5E3", "1500", 0, false, u"1500"},
                      BcdTextCase{u"12E-3", "012", 3, false, u"0.012"}));

TEST(RtlBcd, RejectsBadTextAndOverflow) {
  for (const char16_t* bad : {u"", u"-", u"1.2.3", u"12a", u"1e", u"e5", u"--1"}) {
    try {
      StrToBcd(bad);
      FAIL() << ToUtf8(bad);
    } catch (const EBcdException& e) {
      EXPECT_EQ(e.Message(), u"'" + UnicodeString(bad) + u"' is not a valid BCD value");
    }
  }
  // A record holds 64 digits, so 65 nines are one too many.
  UnicodeString big(65, u'9');
  EXPECT_THROW(StrToBcd(big), EBcdOverflowException);
  // Trailing fraction zeros give way (as few as needed) before an overflow is reported.
  TBcd b = StrToBcd(UnicodeString(60, u'9') + u"." + UnicodeString(10, u'0'));
  // 60 + 10 digits are 70, so six of the ten zeros go and four decimal places remain. With five
  // ones below, 65 digits are needed and none may be dropped.
  EXPECT_EQ(b.Precision, 64);
  EXPECT_EQ(BcdScale(b), 4);
  EXPECT_THROW(StrToBcd(UnicodeString(60, u'9') + u"." + UnicodeString(5, u'1')), EBcdOverflowException);
}

TEST(RtlBcd, IntegerAndDoubleConversions) {
  // The smallest Int64 has no positive counterpart, so a conversion that simply negates it would
  // overflow.
  EXPECT_EQ(BcdToInt64(Int64ToBcd(std::numeric_limits<Int64>::min())), std::numeric_limits<Int64>::min());
  // Halves round away from zero, in both directions. Passing true cuts the fraction off instead,
  // so 2.9 gives 2.
  EXPECT_EQ(BcdToInt64(StrToBcd(u"2.5")), 3);
  EXPECT_EQ(BcdToInt64(StrToBcd(u"-2.5")), -3);
  EXPECT_EQ(BcdToInt64(StrToBcd(u"2.9"), true), 2);
  EXPECT_THROW(BcdToInteger(StrToBcd(u"2147483648")), EBcdOverflowException);
  EXPECT_THROW(BcdToInt64(StrToBcd(u"9223372036854775808")), EBcdOverflowException);
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1)), u"0.1");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-1234.5678)), u"-1234.5678");
  EXPECT_DOUBLE_EQ(BcdToDouble(StrToBcd(u"-12.25")), -12.25);
  EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::quiet_NaN()), EBcdException);
}

TEST(RtlBcd, CompareIgnoresScale) {
  EXPECT_EQ(BcdCompare(StrToBcd(u"1.50"), StrToBcd(u"1.5")), 0);
  EXPECT_LT(BcdCompare(StrToBcd(u"-2"), StrToBcd(u"1")), 0);
  // For two negative numbers the larger magnitude is the smaller value.
  EXPECT_LT(BcdCompare(StrToBcd(u"-2"), StrToBcd(u"-1.99")), 0);
  EXPECT_GT(BcdCompare(StrToBcd(u"10"), StrToBcd(u"9.999")), 0);
  EXPECT_EQ(BcdCompare(StrToBcd(u"-0"), StrToBcd(u"0.000")), 0);
}

TEST(RtlBcd, DecimalSeparatorOfTheSettings) {
  TFormatSettings fs;
  fs.DecimalSeparator = u',';
  TFormatSettingsScope scope(fs);
  EXPECT_EQ(BcdToStr(StrToBcd(u"1,25")), u"1,25");
  // The plain form writes a point whatever the settings say, and keeps the trailing zero that
  // BcdToStr drops.
  EXPECT_EQ(BcdToPlainStr(StrToBcd(u"1,250")), "1.250");
  EXPECT_EQ(CurrToStr(Currency::FromRaw(-15000)), u"-1,5");
}

TEST(RtlBcd, Currency) {
  // Raw counts ten-thousandths: 1.23456 is 12345.6 of them and rounds to 12346.
  EXPECT_EQ(StrToCurr(u"1.23456").Raw, 12346);
  EXPECT_EQ(StrToCurr(u"0.00005").Raw, 0);  // half to even
  EXPECT_EQ(StrToCurr(u"0.00015").Raw, 2);
  // The range is that of Int64, which reaches one step further below zero than above, so the same
  // digits without the sign are refused.
  EXPECT_EQ(StrToCurr(u"-922337203685477.5808").Raw, std::numeric_limits<Int64>::min());
  EXPECT_THROW(StrToCurr(u"922337203685477.5808"), EConvertError);
  EXPECT_EQ(CurrToStr(Currency::FromRaw(12300)), u"1.23");
  EXPECT_EQ(Currency::FromDouble(2.5).Raw, 25000);
  EXPECT_THROW(Currency::FromDouble(1e20), EConvertError);
  TBcd b;
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(-12345), b));
  EXPECT_EQ(BcdToPlainStr(b), "-1.2345");
  ASSERT_TRUE(CurrToBCD(Currency::FromRaw(12345), b, 10, 2));
  EXPECT_EQ(BcdToPlainStr(b), "1.23");
  // 1000 with two places needs six digits, and only four are allowed.
  EXPECT_FALSE(CurrToBCD(Currency::FromInt(1000), b, 4, 2));
  Currency c;
  ASSERT_TRUE(BCDToCurr(StrToBcd(u"-7.00005"), c));
  // -7.00005 is -70000.5 ten-thousandths, a tie that goes to the even -70000.
  EXPECT_EQ(c.Raw, -70000);
  EXPECT_FALSE(BCDToCurr(StrToBcd(u"1e20"), c));
}

// A record whose digits are not all decimal, or whose layout does not fit, is no number:
// every reader refuses it instead of printing ':' or reading nibble values as digits.
TEST(RtlBcd, InvalidRecordsAreRefused) {
  TBcd nibble = StrToBcd(u"12.5");
  SetBcdDigit(nibble, 1, 0xA);
  TBcd precision = StrToBcd(u"1");
  precision.Precision = 65;
  TBcd places = StrToBcd(u"12");
  // Three decimal places on a record of two digits: the scale may not exceed the precision.
  places.SignSpecialPlaces = 3;
  for (const TBcd& b : {nibble, precision, places}) {
    EXPECT_THROW(BcdToStr(b), EBcdException);
    EXPECT_THROW(BcdToPlainStr(b), EBcdException);
    EXPECT_THROW(BcdToDouble(b), EBcdException);
    EXPECT_THROW(BcdToInt64(b), EBcdException);
    EXPECT_THROW(BcdCompare(b, StrToBcd(u"1")), EBcdException);
    Currency c;
    EXPECT_THROW(BCDToCurr(b, c), EBcdException);
  }
  try {
    BcdToStr(nibble);
    FAIL();
  } catch (const EBcdException& e) {
    // The message shows the bad nibble as a hexadecimal digit, so the text can be built without
    // reading the record as a number.
    EXPECT_EQ(e.Message(), u"'1A.5' is not a valid BCD value");
  }
}
