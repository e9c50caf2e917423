// Numbers to text and back in a process whose C locale writes a comma as decimal point (a
// host that called setlocale(LC_ALL, "") in Germany): the platform's routines must not
// follow it. ctest builds de_DE.UTF-8 into the build tree when no such locale is installed
// (scripts/comma-locale.sh, HARLIX_TEST_LOCPATH); HARLIX_LOCALE_REQUIRED=1 turns a missing
// locale into a failure instead of a skip.
#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlSysUtils.h"
#include "RtlVariant.h"

#include "reference/RtlReference.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

bool SetCommaLocale() {
  static const char* const kNames[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                                       "nl_NL.UTF-8", "ru_RU.UTF-8", "de_DE"};
  auto tryAll = [] {
    for (const char* name : kNames)
      if (std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) return true;
    std::setlocale(LC_ALL, "C");
    return false;
  };
  if (tryAll()) return true;
  const char* dir = std::getenv("HARLIX_TEST_LOCPATH");
  if (!dir || !*dir) return false;
  setenv("LOCPATH", dir, 1);
  return tryAll();
}

class CommaLocale : public ::testing::Test {
protected:
  void SetUp() override {
    if (SetCommaLocale()) return;
    const char* required = std::getenv("HARLIX_LOCALE_REQUIRED");
    if (required && std::strcmp(required, "1") == 0) FAIL() << "no comma-decimal locale could be set";
    GTEST_SKIP() << "no comma-decimal locale on this machine";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

UnicodeString U(const char* s) { return FromUtf8(s); }

}  // namespace

TEST_F(CommaLocale, TheLocaleIsInForce) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1,5");
}

TEST_F(CommaLocale, NumbersToText) {
  EXPECT_EQ(FloatToStr(1.5), u"1.5");
  EXPECT_EQ(FloatToStr(-1234.5678), u"-1234.5678");
  EXPECT_EQ(FloatToStr(1e20), u"1E20");
  EXPECT_EQ(FloatToStr(2.5e-7), u"2.5E-7");
  EXPECT_EQ(FloatToStrF(1234.5, ffGeneral, 15, 0), u"1234.5");
  EXPECT_EQ(FloatToStrF(1234.56, ffExponent, 4, 0), u"1.235E+003");
  EXPECT_EQ(FloatToStrF(1234.5, ffFixed, 15, 2), u"1234.50");
  EXPECT_EQ(FloatToStrF(1234567.5, ffNumber, 15, 2), u"1,234,567.50");
  EXPECT_EQ(Format("%.3f", 1.5), u"1.500");
  EXPECT_EQ(Format("%e", 1.5), u"1.50000000000000E+000");
  EXPECT_EQ(Format("%g|%n|%s", 0.25, 1234.5, 1.5), u"0.25|1,234.50|1.5");
  EXPECT_EQ(Format("%d %x", 1234567, 255), u"1234567 FF");
  EXPECT_EQ(BcdToPlainStr(DoubleToBcd(1.5)), "1.5");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-0.125)), u"-0.125");
  EXPECT_EQ(CurrToStr(Currency::FromDouble(12.5)), u"12.5");
  EXPECT_EQ(Variant(1.5).AsString(), u"1.5");
  EXPECT_EQ(Variant(1.5f).AsString(), u"1.5");
  EXPECT_EQ(Variant(1.5).AsBcd(), StrToBcd(u"1.5"));
  // The settings' own separators still apply where a format asks for them.
  TFormatSettings fs = TFormatSettings::Invariant();
  fs.DecimalSeparator = u';';
  fs.ThousandSeparator = u'_';
  TFormatSettingsScope scope(fs);
  EXPECT_EQ(FloatToStr(1.5), u"1;5");
  EXPECT_EQ(Format("%.2n", 1234.5), u"1_234;50");
}

TEST_F(CommaLocale, TextToNumbers) {
  EXPECT_EQ(StrToFloat(u"1.5"), 1.5);
  EXPECT_EQ(StrToFloat(u"-2.5E-3"), -2.5e-3);
  double v;
  EXPECT_FALSE(TryStrToFloat(u"1,5", v));
  EXPECT_EQ(BcdToDouble(StrToBcd(u"1.5")), 1.5);
  EXPECT_EQ(StrToCurr(u"12.3456").Raw, 123456);
  EXPECT_EQ(StrToInt(u"1234"), 1234);
  EXPECT_EQ(Variant(u"1.5").AsDouble(), 1.5);
  EXPECT_EQ(Variant(u"2.5").AsInt64(), 2);
  EXPECT_EQ(Variant(u"1.5").AsCurrency().Raw, 15000);
  EXPECT_TRUE(StrToBool(u"0.5"));
}

// The reference tables hold in this locale too.
TEST_F(CommaLocale, ReferenceTables) {
  for (const auto& c : kFloatText) {
    EXPECT_EQ(FloatToStr(c.Value), U(c.General)) << c.General;
    EXPECT_EQ(Format("%.3f", c.Value), U(c.Fixed3)) << c.General;
    EXPECT_EQ(Format("%.4e", c.Value), U(c.Exponent4)) << c.General;
  }
  for (const auto& c : kDoubleToBcd) {
    if (*c.Text) EXPECT_EQ(BcdToPlainStr(DoubleToBcd(c.Value)), c.Text) << c.Value;
    else EXPECT_THROW(DoubleToBcd(c.Value), EBcdOverflowException) << c.Value;
  }
  for (const auto& c : kStrToFloat) {
    double v;
    EXPECT_EQ(TryStrToFloat(U(c.Text), v), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(v, c.Value) << c.Text;
    }
  }
}
