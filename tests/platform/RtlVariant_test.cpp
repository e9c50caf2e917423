/*
 * Checks what type code a Variant carries, how it converts to other types and when it refuses. The
 * tests build values through constructors, factory functions or VarAsType, then read them back
 * through the accessors and compare the result, the type code or the EVariantError. They share no
 * variables and can run in any order. Tests that need another decimal separator or time zone
 * install it with a scope object, so the statements after that object in its block see the changed
 * setting.
 */
#include "RtlVariant.h"

#include "RtlClasses.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The C++ type of the argument selects the constructor and so the code, which is why the small
// integer types need casts: a plain 1 is varInteger, 1u is varLongWord. Array codes combine
// varArray with the element type, and a list of mixed values gets varVariant elements.
TEST(RtlVariant, TypeCodesOfTheConstructors) {
  EXPECT_EQ(Variant().VType(), varEmpty);
  EXPECT_EQ(Variant::Null().VType(), varNull);
  EXPECT_EQ(Variant(static_cast<ShortInt>(1)).VType(), varShortInt);
  EXPECT_EQ(Variant(static_cast<Byte>(1)).VType(), varByte);
  EXPECT_EQ(Variant(static_cast<SmallInt>(1)).VType(), varSmallint);
  EXPECT_EQ(Variant(static_cast<Word>(1)).VType(), varWord);
  EXPECT_EQ(Variant(1).VType(), varInteger);
  EXPECT_EQ(Variant(1u).VType(), varLongWord);
  EXPECT_EQ(Variant(Int64{1}).VType(), varInt64);
  EXPECT_EQ(Variant(UInt64{1}).VType(), varUInt64);
  EXPECT_EQ(Variant(1.0f).VType(), varSingle);
  EXPECT_EQ(Variant(1.0).VType(), varDouble);
  EXPECT_EQ(Variant(Currency::FromInt(1)).VType(), varCurrency);
  EXPECT_EQ(Variant::FromDateTime(1.0).VType(), varDate);
  EXPECT_EQ(Variant(true).VType(), varBoolean);
  EXPECT_EQ(Variant(u"x").VType(), varUString);
  EXPECT_EQ(Variant::FromOleStr(u"x").VType(), varOleStr);
  EXPECT_EQ(Variant("x").VType(), varString);
  EXPECT_EQ(Variant(StrToBcd(u"1")).VType(), varFMTBcd);
  EXPECT_EQ(Variant(TSQLTimeStamp{}).VType(), varSQLTimeStamp);
  EXPECT_EQ(Variant(TSQLTimeStampOffset{}).VType(), varSQLTimeStampOffset);
  EXPECT_EQ(Variant(TBytes{1, 2}).VType(), varArray | varByte);
  EXPECT_EQ(VarArrayOf({1, u"a"}).VType(), varArray | varVariant);
  TObject obj;
  EXPECT_EQ(VarFromObject(&obj).VType(), varByRef);
}

// Empty and Null differ: Empty reads as the zero value of the target type, while Null raises from
// the accessors. VarToStr is the lenient way to read a Null and gives empty text.
TEST(RtlVariant, EmptyConvertsToZeroAndNullRaises) {
  Variant e;
  EXPECT_EQ(e.AsInteger(), 0);
  EXPECT_EQ(e.AsDouble(), 0.0);
  EXPECT_FALSE(e.AsBoolean());
  EXPECT_EQ(e.AsString(), u"");
  EXPECT_TRUE(IsBcdZero(e.AsBcd()));
  Variant n = Null();
  EXPECT_EQ(VarToStr(n), u"");
  // The message is part of the contract, so the exception is caught and compared here; FAIL()
  // reports the case where nothing was raised.
  try {
    n.AsInteger();
    FAIL();
  } catch (const EVariantError& ex) {
    EXPECT_EQ(ex.Message(), u"Could not convert variant of type (Null) into type (Integer)");
  }
  EXPECT_THROW(n.AsString(), EVariantError);
}

TEST(RtlVariant, NumericConversions) {
  // True converts to -1, not 1, so code that tests for 1 would miss it.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // halves to even
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  // Raw counts ten-thousandths: 25000 is 2.5, which rounds to the even neighbour 2. The decimal
  // -7.5 below follows the same rule and gives -8.
  EXPECT_EQ(Variant(Currency::FromRaw(25000)).AsInt64(), 2);
  EXPECT_EQ(Variant(u" 42").AsInteger(), 42);
  EXPECT_EQ(Variant(u"1.5").AsDouble(), 1.5);
  EXPECT_EQ(Variant("12").AsInt64(), 12);
  EXPECT_EQ(Variant(StrToBcd(u"-7.5")).AsInt64(), -8);
  EXPECT_EQ(Variant(UInt64{std::numeric_limits<UInt64>::max()}).AsUInt64(), std::numeric_limits<UInt64>::max());
  // A value outside the target's range raises instead of wrapping: the largest UInt64 is above the
  // Int64 maximum, 2^40 needs more than 32 bits, and -1 has no unsigned form.
  EXPECT_THROW(Variant(UInt64{std::numeric_limits<UInt64>::max()}).AsInt64(), EVariantError);
  EXPECT_THROW(Variant(Int64{1} << 40).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(-1).AsUInt64(), EVariantError);
  EXPECT_THROW(Variant(1e30).AsInt64(), EVariantError);
  try {
    Variant(u"abc").AsInteger();
    FAIL();
  } catch (const EVariantError& ex) {
    EXPECT_EQ(ex.Message(), u"Could not convert variant of type (UnicodeString) into type (Integer)");
  }
  // The number is compared with zero as it stands; rounding 0.1 to an integer first would make it
  // False.
  EXPECT_TRUE(Variant(0.1).AsBoolean());
  EXPECT_TRUE(Variant(u"True").AsBoolean());
  EXPECT_THROW(Variant(u"maybe").AsBoolean(), EVariantError);
  EXPECT_EQ(Variant(1.5).AsCurrency().Raw, 15000);
  EXPECT_EQ(Variant(u"2.25").AsCurrency().Raw, 22500);
}

TEST(RtlVariant, TextForms) {
  EXPECT_EQ(Variant(true).AsString(), u"True");
  EXPECT_EQ(Variant(-5).AsString(), u"-5");
  EXPECT_EQ(Variant(0.1f).AsString(), u"0.1");  // seven digits for a single
  EXPECT_EQ(Variant(2.5).AsString(), u"2.5");
  // -12500 ten-thousandths are -1.25. In this and the next case trailing zeros are left out of the
  // text.
  EXPECT_EQ(Variant(Currency::FromRaw(-12500)).AsString(), u"-1.25");
  EXPECT_EQ(Variant(StrToBcd(u"12.50")).AsString(), u"12.5");
  // Narrow text is read and written as UTF-8, so the two bytes C3 A9 are one character, U+00E9.
  EXPECT_EQ(Variant("\xC3\xA9").AsString(), u"\u00e9");
  EXPECT_EQ(Variant(u"\u00e9").AsAnsiString(), "\xC3\xA9");
  EXPECT_EQ(Variant(TSQLTimeStamp{2021, 1, 2, 3, 4, 5, 6}).AsString(), u"2021-01-02 03:04:05.006");
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  // From here to the end of the test the comma is the decimal separator, both when a number is
  // written and when text is parsed.
  TFormatSettingsScope scope(comma);
  EXPECT_EQ(Variant(2.5).AsString(), u"2,5");
  EXPECT_EQ(Variant(u"2,5").AsDouble(), 2.5);
}

TEST(RtlVariant, CustomTypes) {
  // A leap day with a nonzero millisecond part shows whether the conversions lose the date or the
  // last digits.
  TDateTime dt = EncodeDateTime(2020, 2, 29, 13, 14, 15, 16);
  Variant ts = VarSQLTimeStampCreate(dt);
  EXPECT_TRUE(VarIsSQLTimeStamp(ts));
  EXPECT_DOUBLE_EQ(ts.AsDateTime(), dt);
  EXPECT_EQ(Variant::FromDateTime(dt).AsSQLTimeStamp(), (TSQLTimeStamp{2020, 2, 29, 13, 14, 15, 16}));
  EXPECT_EQ(Variant(u"2020-02-29 13:14:15.016").AsSQLTimeStamp(), (TSQLTimeStamp{2020, 2, 29, 13, 14, 15, 16}));
  // 2021 is not a leap year, so 29 February can be stored in the time stamp but raises when
  // converted to a date-time.
  EXPECT_THROW(Variant(TSQLTimeStamp{2021, 2, 29, 0, 0, 0, 0}).AsDateTime(), EVariantError);
  {
    // The zone offset is in seconds: -(10800 + 1800) is -12600, or three and a half hours. Both
    // the hour and the minute part carry the minus sign. The inner block limits the zone to these
    // checks.
    TTimeZoneScope zone(std::make_shared<TFixedTimeZone>(-(3 * 3600 + 1800)));
    TSQLTimeStampOffset o = ts.AsSQLTimeStampOffset();
    EXPECT_EQ(o.TimeZoneHour, -3);
    EXPECT_EQ(o.TimeZoneMinute, -30);
  }
  Variant b = VarFMTBcdCreate(StrToBcd(u"123.45"));
  EXPECT_EQ(BcdToStr(VarToBcd(b)), u"123.45");
  EXPECT_DOUBLE_EQ(b.AsDouble(), 123.45);
  EXPECT_EQ(BcdToStr(Variant(u"-0.5").AsBcd()), u"-0.5");
  EXPECT_EQ(BcdToStr(Variant(Currency::FromRaw(15)).AsBcd()), u"0.0015");
  EXPECT_THROW(Variant(u"x").AsBcd(), EVariantError);
  EXPECT_EQ(VarTypeAsText(varFMTBcd), u"FMTBcd");
}

// Assigning a Variant that holds an array gives an independent copy, so a write through one leaves
// the other unchanged. The test covers byte arrays and arrays of variants.
TEST(RtlVariant, ArraysAreCopiedNotShared) {
  Variant a = VarArrayCreate(0, 2, varByte);
  a.PutElement(1, 200);
  Variant copy = a;
  copy.PutElement(1, 7);
  EXPECT_EQ(a.GetElement(1).AsInteger(), 200);
  // Elements that were not written are zero, hence 0, 7, 0.
  EXPECT_EQ(copy.Bytes(), (TBytes{0, 7, 0}));
  // The bounds 0 to 2 are inclusive, so index 3 raises. The value is checked as well: 256 does not
  // fit a byte.
  EXPECT_THROW(a.PutElement(3, 1), EVariantError);
  EXPECT_THROW(a.PutElement(0, 256), EVariantError);
  Variant v = VarArrayOf({1, u"two", Null()});
  Variant w = v;
  w.PutElement(0, u"one");
  EXPECT_EQ(v.GetElement(0).AsInteger(), 1);
  EXPECT_EQ(w.GetElement(0).AsString(), u"one");
  EXPECT_TRUE(VarIsNull(v.GetElement(2)));
  EXPECT_EQ(VarArrayHighBound(v), 2);
  EXPECT_FALSE(v == w);
  Variant typed = VarArrayCreate(1, 2, varInteger);
  // The element type of the array decides what is stored: the text "12" is converted on the way in
  // and comes back as varInteger.
  typed.PutElement(2, u"12");
  EXPECT_EQ(typed.GetElement(2).VType(), varInteger);
  EXPECT_EQ(VarArrayLowBound(typed), 1);
  EXPECT_EQ(VarToBytes(Variant("ab")), (TBytes{'a', 'b'}));
  EXPECT_THROW(VarToBytes(Variant(1)), EVariantError);
  EXPECT_THROW(Variant(1).ArrayLowBound(), EVariantError);
  // A high bound one below the low bound describes an empty array and is accepted.
  EXPECT_EQ(VarArrayCreate(0, -1, varByte).ArrayLength(), 0);
}

TEST(RtlVariant, ObjectReferencesAreBorrowed) {
  auto obj = std::make_unique<TObject>();
  // The variant holds only the object's address. The unique_ptr stays the owner and must outlive
  // the use of v and copy.
  Variant v = VarFromObject(obj.get());
  Variant copy = v;
  EXPECT_EQ(VarToObject(copy), obj.get());
  EXPECT_TRUE(VarIsByRef(v));
  // Asking a variant without an object gives nullptr, whereas reading a reference as a number
  // raises.
  EXPECT_EQ(VarToObject(Variant(1)), nullptr);
  EXPECT_THROW(v.AsInteger(), EVariantError);
}

TEST(RtlVariant, VarAsTypeChecksRanges) {
  // 300 fits the 16-bit type but not a byte, whose highest value is 255.
  EXPECT_EQ(VarAsType(Variant(300), varSmallint).VType(), varSmallint);
  EXPECT_THROW(VarAsType(Variant(300), varByte), EVariantError);
  EXPECT_THROW(VarAsType(Variant(-1), varWord), EVariantError);
  EXPECT_EQ(VarAsType(Variant(u"5"), varDouble).AsDouble(), 5.0);
  EXPECT_EQ(VarAsType(Variant(5), varOleStr).VType(), varOleStr);
  EXPECT_TRUE(VarAsType(Variant(1), varEmpty).IsEmpty());
  EXPECT_TRUE(Variant(1) == Variant(1));
  EXPECT_FALSE(Variant(1) == Variant(Int64{1}));  // strict: the var type counts
}

// A double beyond the single's range is no single (the narrowing would be undefined).
TEST(RtlVariant, SingleRange) {
  // The largest finite single is about 3.4028e38, so 3.5e38 lies just outside and the 3.4e38 below
  // just inside.
  for (double d : {1e300, -1e300, 3.5e38, -3.5e38}) {
    EXPECT_THROW(VarAsType(Variant(d), varSingle), EVariantError) << d;
  }
  EXPECT_THROW(VarAsType(Variant(u"1e39"), varSingle), EVariantError);
  // Narrowing rounds to the nearest single, so the expected value takes the same step through
  // float; comparing with the double 3.4e38 would fail.
  EXPECT_EQ(VarAsType(Variant(3.4e38), varSingle).AsDouble(), static_cast<double>(3.4e38f));
  EXPECT_EQ(VarAsType(Variant(-1.5), varSingle).AsDouble(), -1.5);
  // Infinity is exempt from the range check because a single can represent it.
  EXPECT_TRUE(std::isinf(VarAsType(Variant(HUGE_VAL), varSingle).AsDouble()));
  VarAsType(Variant(std::nan("")), varSingle);  // NaN is a single's value too
}

// Out-of-range date-times give the conversion error, not a wrapped-round time stamp.
TEST(RtlVariant, OutOfRangeDateTimesToTimeStamps) {
  // The first value cannot be held exactly by a double and becomes 2^63, one past the largest
  // Int64.
  for (double d : {9223372036854775807.0, 1e300, -1e300, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(Variant(d).AsSQLTimeStamp(), EVariantError) << d;
    EXPECT_THROW(Variant::FromDateTime(d).AsSQLTimeStampOffset(), EVariantError) << d;
    EXPECT_THROW(VarAsType(Variant(d), varSQLTimeStamp), EVariantError) << d;
  }
  try {
    Variant(1e300).AsSQLTimeStamp();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (Double) into type (SQLTimeStamp)");
  }
  // Day 0 is 1899-12-30, and the fraction counts forward from the day even for negative values.
  // Day -5 is 25 December, and 0.9999999999 of a day is under 9 microseconds short of midnight, so
  // rounding to milliseconds carries into 26 December.
  EXPECT_EQ(Variant(-5.9999999999).AsSQLTimeStamp(), (TSQLTimeStamp{1899, 12, 26, 0, 0, 0, 0}));
}

// Integer text is read exactly and trimmed alike on both sides; the float syntax stays.
TEST(RtlVariant, IntegerTextIsExact) {
  // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through floating
  // point would return 9007199254740992.
  EXPECT_EQ(Variant(u"9007199254740993.0").AsInt64(), 9007199254740993LL);
  EXPECT_EQ(Variant(u"9007199254740993 ").AsInt64(), 9007199254740993LL);
  EXPECT_EQ(Variant(u"9223372036854775807 ").AsInt64(), std::numeric_limits<Int64>::max());
  EXPECT_EQ(Variant(u" -9223372036854775808").AsInt64(), std::numeric_limits<Int64>::min());
  EXPECT_EQ(Variant(u" 12 ").AsInteger(), 12);
  // A leading $ marks hexadecimal: 1F is 16 + 15 = 31.
  EXPECT_EQ(Variant(u"$1F ").AsInt64(), 31);
  EXPECT_EQ(Variant(u"18446744073709551615 ").AsUInt64(), std::numeric_limits<UInt64>::max());
  EXPECT_EQ(Variant(u"2.5").AsInt64(), 2);
  EXPECT_EQ(Variant(u"-3.5").AsInt64(), -4);
  EXPECT_EQ(Variant(u"1.5e2").AsInt64(), 150);
  // The integer part alone would fit, but the half rounds to the even 9223372036854775808, which
  // is above the Int64 maximum.
  EXPECT_THROW(Variant(u"9223372036854775807.5").AsInt64(), EVariantError);
  EXPECT_THROW(Variant(u"1e400").AsInt64(), EVariantError);
  // Blanks are tolerated around the number, not inside it. Empty text is an error too, unlike an
  // Empty variant, which reads as 0.
  EXPECT_THROW(Variant(u"12 3").AsInt64(), EVariantError);
  EXPECT_THROW(Variant(u"").AsInt64(), EVariantError);
  EXPECT_THROW(Variant(u"1e400").AsDouble(), EVariantError);
  TFormatSettings fs = TFormatSettings::Invariant();
  fs.DecimalSeparator = u',';
  // The exact integer reading must follow the current separator as well: with a comma set,
  // "…993,0" is a whole number and "1.5" is refused.
  TFormatSettingsScope scope(fs);
  EXPECT_EQ(Variant(u"9007199254740993,0").AsInt64(), 9007199254740993LL);
  EXPECT_THROW(Variant(u"1.5").AsInt64(), EVariantError);  // not this settings' number
}
