// The platform's number and date-time conversions against values computed with Python's
// decimal, fractions and datetime (reference/rtl_reference.py writes the table), over random
// and edge inputs: exact decimals, correctly rounded doubles, the negative-day rule.
#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlSysUtils.h"
#include "RtlVariant.h"

#include "reference/RtlReference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

UnicodeString U(const char* s) { return FromUtf8(s); }

// Compares the bytes, so a result of -0.0 does not pass for 0.0 and a difference in the last bit
// shows, which printed values could hide.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(RtlReference, BcdToDoubleIsTheNearestDouble) {
  for (const auto& c : kBcdToDouble) {
    // The text goes through StrToBcd first, so a mismatch here can come from the parse as well as
    // from the conversion to double.
    const double got = BcdToDouble(StrToBcd(U(c.Text)));
    // A BCD zero has no sign.
    EXPECT_TRUE(c.Value == 0 ? got == 0 : SameBits(got, c.Value))
        << c.Text << ": " << got << " expected " << c.Value;
  }
}

TEST(RtlReference, DoubleToBcdKeeps15SignificantDigits) {
  for (const auto& c : kDoubleToBcd) {
    // An empty text in the table marks a double that DoubleToBcd must refuse; the continue keeps
    // that marker from being compared as a number.
    if (*c.Text == 0) {
      EXPECT_THROW(DoubleToBcd(c.Value), EBcdOverflowException) << c.Value;
      continue;
    }
    TBcd b = DoubleToBcd(c.Value);
    EXPECT_EQ(BcdToPlainStr(b), c.Text) << c.Value;
    EXPECT_EQ(BcdCompare(b, StrToBcd(U(c.Text))), 0) << c.Value;
  }
}

TEST(RtlReference, FloatTexts) {
  for (const auto& c : kFloatText) {
    EXPECT_EQ(FloatToStr(c.Value), U(c.General)) << c.General;
    EXPECT_EQ(Format("%.3f", c.Value), U(c.Fixed3)) << c.General;
    EXPECT_EQ(Format("%.4e", c.Value), U(c.Exponent4)) << c.General;
    // Three decimals asked for through FloatToStrF must give the very text that "%.3f" gives.
    EXPECT_EQ(FloatToStrF(c.Value, ffFixed, 15, 3), U(c.Fixed3)) << c.General;
  }
}

TEST(RtlReference, StrToFloatIsCorrectlyRoundedAndRefusesOverflow) {
  for (const auto& c : kStrToFloat) {
    double v = -1;
    // ASSERT ends the test at the first wrong verdict, because v means nothing when the parse
    // unexpectedly failed.
    ASSERT_EQ(TryStrToFloat(U(c.Text), v), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_TRUE(SameBits(v, c.Value)) << c.Text << ": " << v << " expected " << c.Value;
    } else {
      EXPECT_THROW(StrToFloat(U(c.Text)), EConvertError) << c.Text;
      // The same refused text read through a Variant raises the variant's own exception type, not
      // EConvertError.
      EXPECT_THROW(Variant(U(c.Text)).AsDouble(), EVariantError) << c.Text;
    }
  }
}

TEST(RtlReference, DecodeFollowsTheNegativeDayRuleAndCarriesMidnight) {
  for (const auto& c : kDecode) {
    int y, m, d, h, n, s, ms;
    DecodeDateTime(c.Value, y, m, d, h, n, s, ms);
    // Arrays let one check cover all seven fields; the extra parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ((std::array{y, m, d, h, n, s, ms}),
              (std::array{c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.MSec}))
        << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
    const TSQLTimeStamp ts = DateTimeToSQLTimeStamp(c.Value);
    // The table's fields are int, and braces refuse to narrow them without the casts.
    EXPECT_EQ(ts, (TSQLTimeStamp{static_cast<SmallInt>(c.Year), static_cast<Word>(c.Month),
                                 static_cast<Word>(c.Day), static_cast<Word>(c.Hour),
                                 static_cast<Word>(c.Minute), static_cast<Word>(c.Second),
                                 static_cast<Cardinal>(c.MSec)}))
        << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
    // The same instant on the straight time line: read back as a date-time and decoded again.
    const TDateTime back = SQLTimeStampToDateTime(ts);
    // Both sides go through DateTimeToUnix because back was rebuilt from fields that end at
    // milliseconds, so its bits may differ from those of c.Value.
    EXPECT_EQ(DateTimeToUnix(back), DateTimeToUnix(c.Value)) << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
  }
}

TEST(RtlReference, CurrencyFromTheDoublesExactValue) {
  for (const auto& c : kCurrency) {
    if (!c.Valid) {
      EXPECT_THROW(Currency::FromDouble(c.Value), EConvertError) << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
      EXPECT_THROW(Variant(c.Value).AsCurrency(), EVariantError) << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
      continue;
    }
    // Raw counts ten-thousandths (12.3456 has Raw 123456), so the comparison is between exact
    // integers.
    EXPECT_EQ(Currency::FromDouble(c.Value).Raw, c.Raw) << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
    EXPECT_EQ(Variant(c.Value).AsCurrency().Raw, c.Raw) << ToUtf8(FloatToStrF(c.Value, ffGeneral, 17, 0));
  }
}

TEST(RtlReference, IntegerTextReadsExactly) {
  for (const auto& c : kTextToInt64) {
    const Variant v(U(c.Text));
    if (c.Valid) {
      // A detour through a double would lose units above 2^53, where 9007199254740993 turns into
      // 9007199254740992.
      EXPECT_EQ(v.AsInt64(), c.Value) << c.Text;
    } else {
      EXPECT_THROW(v.AsInt64(), EVariantError) << c.Text;
    }
  }
}
