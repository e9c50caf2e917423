/*
 * Pins the exact text that formatting produces and the exact inputs that parsing accepts, along
 * with the messages of the exceptions. Integer parsing runs from a parameter table, boolean
 * parsing from a local one. Float conversions read the current format settings in both directions,
 * and TFormatSettingsScope replaces those for a block only, so the other expectations rely on the
 * decimal point being back afterwards. Trimming, case folding and small string helpers follow.
 */
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <limits>

TEST(RtlSysUtils, FormatDirectives) {
  EXPECT_EQ(Format(u"List index out of bounds (%d)", 5), u"List index out of bounds (5)");
  EXPECT_EQ(Format("%s=%d", u"a", -12), u"a=-12");
  EXPECT_EQ(Format("%x %X %.4x", 255, 255, 10), u"FF FF 000A");
  // A negative int is widened to 64 bits before it is printed, hence sixteen digits.
  EXPECT_EQ(Format("%x", -1), u"FFFFFFFFFFFFFFFF");
  // Width pads with blanks, on the right after a minus. Precision means leading zeros for an
  // integer, but a maximum length for a string, as the next line shows.
  EXPECT_EQ(Format("[%5d][%-5d][%.3d]", 42, 42, 7), u"[   42][42   ][007]");
  EXPECT_EQ(Format("[%-4s][%4s][%.2s]", "ab", "ab", "abc"), u"[ab  ][  ab][ab]");
  // An index moves the argument position: %1 takes "b", %0 takes "a", and the plain %s goes on
  // after that with argument 1, "b" again.
  EXPECT_EQ(Format("%1:s %0:s %s", "a", "b"), u"b a b");
  // Each star takes an argument of its own ahead of the value: 4 is the width for 7, and 1 the
  // precision for 2.25.
  EXPECT_EQ(Format("%*d|%.*f", 4, 7, 1, 2.25), u"   7|2.2");  // %.1f of 2.25 rounds to even
  EXPECT_EQ(Format("100%%"), u"100%");
  EXPECT_EQ(Format("%u", std::numeric_limits<UInt64>::max()), u"18446744073709551615");
  EXPECT_EQ(Format("%d", std::numeric_limits<Int64>::min()), u"-9223372036854775808");
  // Without a precision, %f and %n write two decimals, while %g writes only the digits it needs.
  EXPECT_EQ(Format("%f %g %n", 3.14159, 0.5, 1234567.891), u"3.14 0.5 1,234,567.89");
  EXPECT_EQ(Format("%e", 1.5), u"1.50000000000000E+000");
  EXPECT_EQ(Format(u"\u00e9%s", u"\u20ac"), u"\u00e9\u20ac");
}

TEST(RtlSysUtils, FormatRejectsBadDirectivesAndArguments) {
  // In order: nothing after the percent sign, an unknown letter, a third directive with two
  // arguments given, and a width without a letter.
  const char* bad[] = {"%", "%q", "%d %d %d", "%5"};
  for (const char* f : bad) {
    try {
      Format(f, 1, 2);
      FAIL() << f;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"Format '" + FromUtf8(f) + u"' invalid or incompatible with argument");
    }
  }
  // Arguments are not converted to suit the directive: text is no number, and a double is no
  // integer.
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  EXPECT_THROW(Format("%x", 1.5), EConvertError);
  EXPECT_THROW(Format("%f", "text"), EConvertError);
}

struct IntCase {
  const char16_t* Text;
  bool Ok;
  // Not read when Ok is false.
  Integer Value;
};

class StrToIntCases : public ::testing::TestWithParam<IntCase> {};

TEST_P(StrToIntCases, ParsesOrRaisesTheLibraryText) {
  const IntCase& c = GetParam();
  if (c.Ok) {
    EXPECT_EQ(StrToInt(c.Text), c.Value);
  } else {
    // Caught by hand because the message is checked too, not just the type.
    try {
      StrToInt(c.Text);
      FAIL() << ToUtf8(c.Text);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"'" + UnicodeString(c.Text) + u"' is not a valid integer value");
    }
  }
}

// Leading blanks pass, trailing ones do not. Hex may fill all 32 bits, so $FFFFFFFF is -1 while
// $100000000 needs a 33rd; decimal stops at 2147483647. The lowest value is written as -2147483647
// - 1 because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Table, StrToIntCases,
    ::testing::Values(IntCase{u"0", true, 0}, IntCase{u"  -17", true, -17}, IntCase{u"+5", true, 5},
                      IntCase{u"2147483647", true, 2147483647}, IntCase{u"-2147483648", true, -2147483647 - 1},
                      IntCase{u"$FF", true, 255}, IntCase{u"0x10", true, 16}, IntCase{u"$FFFFFFFF", true, -1},
                      IntCase{u"2147483648", false, 0}, IntCase{u"", false, 0}, IntCase{u"-", false, 0},
                      IntCase{u"12 ", false, 0}, IntCase{u"1.5", false, 0}, IntCase{u"abc", false, 0},
                      IntCase{u"$", false, 0}, IntCase{u"$100000000", false, 0}));

TEST(RtlSysUtils, Int64AndUnsignedLimits) {
  EXPECT_EQ(StrToInt64(u"-9223372036854775808"), std::numeric_limits<Int64>::min());
  EXPECT_THROW(StrToInt64(u"9223372036854775808"), EConvertError);
  EXPECT_EQ(StrToUInt64(u"18446744073709551615"), std::numeric_limits<UInt64>::max());
  // A minus sign is refused, not wrapped round to a huge value.
  EXPECT_THROW(StrToUInt64(u"-1"), EConvertError);
  EXPECT_EQ(StrToIntDef(u"x", 9), 9);
  EXPECT_EQ(StrToInt(std::string_view("42")), 42);
  EXPECT_EQ(IntToHex(255, 4), u"00FF");
}

TEST(RtlSysUtils, FloatTextFollowsTheSettings) {
  EXPECT_EQ(FloatToStr(1.5), u"1.5");
  EXPECT_EQ(FloatToStr(-0.001), u"-0.001");
  EXPECT_EQ(FloatToStr(0.0001), u"0.0001");
  // Small values change to exponent form between 0.0001 and 0.00001; large ones do so at 1e15,
  // which would need sixteen digits.
  EXPECT_EQ(FloatToStr(0.00001), u"1E-5");
  EXPECT_EQ(FloatToStr(1e15), u"1E15");
  EXPECT_EQ(FloatToStr(123456789012345.0), u"123456789012345");
  // The sum is 0.30000000000000004 as a double; fifteen significant digits round that away.
  EXPECT_EQ(FloatToStr(0.1 + 0.2), u"0.3");
  EXPECT_EQ(FloatToStr(0.0), u"0");
  // Blanks are allowed on both sides here, unlike in StrToInt, which refuses "12 ".
  EXPECT_DOUBLE_EQ(StrToFloat(u" 2.5e3 "), 2500.0);
  EXPECT_THROW(StrToFloat(u"2,5"), EConvertError);
  try {
    StrToFloat(u"x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'x1' is not a valid floating point value");
  }
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  {
    // The separator replaces the point instead of joining it, so "2.5" no longer parses inside
    // this block.
    TFormatSettingsScope scope(comma);
    EXPECT_EQ(FloatToStr(1.5), u"1,5");
    EXPECT_DOUBLE_EQ(StrToFloat(u"2,5"), 2.5);
    EXPECT_THROW(StrToFloat(u"2.5"), EConvertError);
  }
  EXPECT_EQ(FormatSettings().DecimalSeparator, u'.');  // restored
}

TEST(RtlSysUtils, BooleanText) {
  EXPECT_TRUE(StrToBool(u"true"));
  EXPECT_FALSE(StrToBool(u"FALSE"));
  EXPECT_TRUE(StrToBool(u"-1"));
  EXPECT_FALSE(StrToBool(u"0"));
  EXPECT_THROW(StrToBool(u"yes"), EConvertError);
  EXPECT_EQ(BoolToStr(true), u"-1");
  EXPECT_EQ(BoolToStr(true, true), u"True");
}

TEST(RtlSysUtils, StrToBoolDefNumberGrammar) {
  struct TCase {
    const char16_t* Text;
    int Expected;  // -1: not a boolean, the default comes back
  };
  // A number is true when it is not zero, without truncation, so 0.5 counts as true. Hex forms, an
  // unfinished exponent and a lone point are no numbers; the words match in any case and with
  // blanks around them.
  const TCase cases[] = {
      {u"1", 1},     {u"0", 0},      {u"-1", 1},    {u"0.0", 0},   {u" 1", 1},
      {u"1e0", 1},   {u"0e5", 0},    {u"-0", 0},    {u"0.5", 1},   {u"+2", 1},
      {u"tRuE", 1},  {u" False ", 0}, {u"", -1},    {u"yes", -1},  {u"1x", -1},
      {u"$1", -1},   {u"0x1", -1},   {u"1e", -1},   {u".", -1},    {u"T", -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Text));
    // Both defaults are tried, since a single one could not tell a returned default from a parsed
    // value that happens to equal it.
    EXPECT_EQ(StrToBoolDef(c.Text, true), c.Expected == -1 ? true : c.Expected == 1);
    EXPECT_EQ(StrToBoolDef(c.Text, false), c.Expected == -1 ? false : c.Expected == 1);
  }
}

TEST(RtlSysUtils, TrimsDropControlCharacters) {
  EXPECT_EQ(Trim(u"\t a b \r\n"), u"a b");
  EXPECT_EQ(TrimLeft(u"  x "), u"x ");
  // The length is given because the NUL would otherwise end the string early; it is trimmed like a
  // blank.
  EXPECT_EQ(TrimRight(std::string("  x \0", 5)), "  x");
  EXPECT_EQ(Trim(u"   "), u"");
}

TEST(RtlSysUtils, CaseFoldingPolicy) {
  // ASCII forms leave other letters alone.
  EXPECT_EQ(UpperCase(u"abc\u00e4"), u"ABC\u00e4");
  EXPECT_EQ(CompareText(u"abc", u"ABC"), 0);
  EXPECT_NE(CompareText(u"\u00e4", u"\u00c4"), 0);
  // Shows that folding goes to upper case: against 'a' (97) the sign would be the other way round.
  EXPECT_GT(CompareText(u"_", u"a"), 0);  // '_' (95) after 'A' (65)
  // Unicode forms fold one code point to one, whatever the process locale.
  EXPECT_EQ(AnsiUpperCase(u"stra\u00dfe \u00e4\u03b1"), u"STRA\u00dfE \u00c4\u0391");
  EXPECT_EQ(AnsiLowerCase(u"\u0130I"), u"i\u0069");  // no Turkish rule
  EXPECT_EQ(AnsiUpperCase(u"\U00010428"), u"\U00010400");  // a surrogate pair folds as one
  EXPECT_TRUE(AnsiSameText(u"\u00e4bc", u"\u00c4BC"));
  EXPECT_LT(AnsiCompareText(u"ab", u"ABC"), 0);
  // Plain code order: 'B' is 66 and 'a' is 97.
  EXPECT_LT(AnsiCompareStr(u"B", u"a"), 0);
  // A lone surrogate stays as it is.
  UnicodeString lone(1, static_cast<char16_t>(0xD800));
  EXPECT_EQ(AnsiUpperCase(lone), lone);
}

TEST(RtlSysUtils, SmallHelpers) {
  // Positions count from 1, which leaves 0 free for "not found".
  EXPECT_EQ(Pos(u"b", u"abc"), 2);
  EXPECT_EQ(Pos(u"x", u"abc"), 0);
  EXPECT_EQ(StringReplace(u"aXbxc", u"x", u"-", rfReplaceAll | rfIgnoreCase), u"a-b-c");
  // Without flags only the first match is replaced, and case matters.
  EXPECT_EQ(StringReplace(u"axbxc", u"x", u"-", 0), u"a-bxc");
  EXPECT_EQ(QuotedStr(u"it's"), u"'it''s'");
}
