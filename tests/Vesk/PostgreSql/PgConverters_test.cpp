// The value converters without a server: the shared readers, the binary writers and readers
// on bytes of our own, the literals of the text format, and the two unit routines.
#include "PgConverters.h"

#include "CLRClasses.h"
#include "MemDataSlots.h"
#include "PgFakeVio.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

// Gives the low n bytes of v, most significant first. The loop fills from the last byte back and
// shifts v down by eight bits each time, so Be(8, 4) is 00 00 00 08. Higher bits are dropped, and
// a negative number cast to unsigned comes out in two's complement.
TBytes Be(UInt64 v, int n) {
  TBytes b(static_cast<size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<Byte>(v & 0xFF);
  return b;
}

// Joins the parts in the order given, with nothing between them, so the length words have to be
// passed as parts of their own.
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes r;
  for (const TBytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

TBytes Str(std::string_view s) { return TBytes(s.begin(), s.end()); }

// A binary numeric: digit count, weight, sign, scale, digits.
TBytes Numeric(Integer weight, Word sign, Word scale, std::initializer_list<Word> digits) {
  // The digit count is taken from the list, so it cannot disagree with the digits that follow.
  // Each digit is a group in base 10000 and weight is the power of 10000 of the first one: weight
  // 1 with {1, 2345, 6700} is 1 * 10000 + 2345 + 0.67. A weight of -1 goes out as 0xFFFF.
  TBytes b = Cat({Be(digits.size(), 2), Be(static_cast<Word>(weight), 2), Be(sign, 2), Be(scale, 2)});
  for (Word d : digits) b = Cat({b, Be(d, 2)});
  return b;
}

// Reader tests pass bytes through Feed, Net and Provider; writer tests let the converter fill the
// write buffer of the same Net and compare it with Written. ExpectConsumed closes a read and
// checks that the converter took exactly its value, since one byte too few or too many would shift
// the columns that follow.
class PgConvertersTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    // Taken before the move, which leaves the local pointer empty. Net has the object from then
    // on, and Feed still needs to reach it to queue bytes.
    Vio = vio.get();
    Net.SetVio(std::move(vio));
  }

  // The bytes become one received message; the provider reads them. A 'Z' follows it.
  TPgBufferProvider& Feed(const TBytes& body) {
    // The length word counts itself, hence the 4 added to the body. The message type is not among
    // the served bytes; it is handed to BeginMessage directly, after ReadInt32 has taken the
    // length word off the stream.
    Vio->Serve(Cat({Be(body.size() + 4, 4), body, TBytes{'Z'}}));
    Net.BeginMessage('D', Net.ReadInt32());
    return Provider;
  }
  // Also takes the 'Z' off the stream, so a test that feeds a second value calls this first;
  // otherwise the next length word would not be the next thing to read.
  void ExpectConsumed() {
    EXPECT_EQ(Net.MessageBytesLeft(), 0);
    Net.EndMessage();
    EXPECT_EQ(Net.ReadByte(), 'Z');
  }

  // The parameter bytes WriteValue produced (length word included).
  TBytes Written() const { return Net.WriteBuffer(); }

  TPgSQLNet Net;
  TPgFakeVio* Vio = nullptr;
  // Keeps the address of Net, so Net has to stay declared above it: members are destroyed in
  // reverse order.
  TPgNetBufferProvider Provider{&Net};
  TPgConverterSettings S;
};

// ---- Shared readers -------------------------------------------------------------------------------

TEST_F(PgConvertersTest, ReadStringTrimsBlanks) {
  char buf[16];
  // In and out: the byte length of the value before the call, the length left after trimming when
  // it returns.
  Integer size = 4;
  TPgBufferConverter::ReadString(Feed(Str("ab  ")), size, buf, true, 10);
  EXPECT_EQ(size, 2);
  EXPECT_STREQ(buf, "ab");
  ExpectConsumed();
  // A value of blanks alone trims to an empty string with size 0; the scan from the end must stop
  // at the start of the buffer.
  size = 3;
  TPgBufferConverter::ReadString(Feed(Str("   ")), size, buf, true, 10);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(PgConvertersTest, WideStringNeverPassesItsSlot) {
  // Three non-BMP characters (12 bytes, 6 UTF-16 units) into a slot of 3 units: one pair
  // fits, the half of the next does not, and nothing is written past the zero.
  char16_t slot[8];
  // The filler makes a write beyond the slot visible: three units and the closing zero take
  // indexes 0 to 3, so index 4 must still hold it.
  std::fill(std::begin(slot), std::end(slot), u'#');
  Integer size = 12;
  TPgBufferConverter::ReadWideString(Feed(Str("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")), size, slot,
                                     false, 3);
  // The first pair takes units 0 and 1. Unit 2 could hold the high half of the next pair, but half
  // a pair is no character, so the zero goes there instead. All 12 bytes still have to be read,
  // which ExpectConsumed checks below.
  EXPECT_EQ(size, 2);
  EXPECT_EQ(UnicodeString(slot, 2), u"\U0001F600");
  EXPECT_EQ(slot[2], 0);
  EXPECT_EQ(slot[4], u'#');  // the slot ends at unit 3 plus its zero
  ExpectConsumed();
}

// Braces are added only to a value that lacks them: 36 bytes come back as 38 characters, while 38
// bytes that already have braces keep their size.
TEST_F(PgConvertersTest, ReadGuidAddsBracesOnce) {
  char buf[41];
  Integer size = 36;
  TPgBufferConverter::ReadGuid(Feed(Str("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")), size, buf, true);
  EXPECT_EQ(size, 38);
  EXPECT_STREQ(buf, "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}");
  ExpectConsumed();
  size = 38;
  TPgBufferConverter::ReadGuid(Feed(Str("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")), size, buf, true);
  EXPECT_EQ(size, 38);
  EXPECT_STREQ(buf, "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}");
}

// Stands in for the field of a record buffer that holds a blob. The slot has only a plain pointer,
// so Blob must hold its reference for as long as a reader may use Slot.
struct TBlobSlot {
  TSharedRef<TCompressedBlob> Blob;
  void* Slot[1];
  explicit TBlobSlot(bool unicode = false) : Blob(NewShared<TCompressedBlob>(unicode)) {
    // Cast to the base type before it is stored: the slot is untyped, so whoever reads it must
    // take out the same pointer type that went in.
    memdata_slots::WritePtr(Slot, static_cast<TSharedObject*>(Blob.Get()));
  }
};

// The binary form of jsonb starts with a version byte, here 1. A value of length 1 thus has no
// text after it, and the memo becomes empty but not null.
TEST_F(PgConvertersTest, JsonbMemoOfOnlyTheVersionIsEmpty) {
  TBlobSlot b;
  TPgBufferConverter::ReadMemo(Feed(TBytes{1}), 1, b.Slot, true);
  EXPECT_FALSE(b.Blob->IsNull());
  EXPECT_EQ(b.Blob->GetAsString(), u"");
  ExpectConsumed();
}

TEST_F(PgConvertersTest, FailedMemoReadIsRaised) {
  // The value claims more bytes than its message holds: the failure reaches the caller.
  TBlobSlot b;
  EXPECT_THROW(TPgBufferConverter::ReadMemo(Feed(Str("abc")), 10, b.Slot, false), EPgError);
}

// ---- Variants to value objects --------------------------------------------------------------------

TEST_F(PgConvertersTest, VariantConversions) {
  // True counts as -1 in a variant, not 1, and the number conversion keeps that.
  EXPECT_EQ(TPgBufferConverter::VarToPgNumeric(Variant(true))->ToServerText(), "-1");
  EXPECT_THROW(TPgBufferConverter::VarToPgDate(Variant(true)), EConvertError);
  auto ts = NewShared<TPgTimeStamp>();
  const auto shared = TPgBufferConverter::VarToPgDate(VarFromObject(ts.Get()));
  // A variant that already holds the right kind of object gives back that object and not a copy.
  // The two references counted next are those of ts and shared, as the temporary variant is gone
  // by then.
  EXPECT_EQ(shared.Get(), ts.Get());
  EXPECT_EQ(ts->RefCount(), 2);  // borrowed: one reference for the use, none left behind
  TBcd bcd;
  EXPECT_THROW(TPgBufferConverter::VarToFmtBcd(Variant::Null(), bcd), EConvertError);
  // The sum needs 17 significant digits to be told from 0.3, so a conversion through 15 digits
  // would lose the tail.
  TPgBufferConverter::VarToFmtBcd(Variant(0.1 + 0.2), bcd);
  EXPECT_EQ(BcdToPlainStr(bcd), "0.30000000000000004");
}

// ---- Binary writers ---------------------------------------------------------------------------------

TEST_F(PgConvertersTest, BinaryWriters) {
  struct TCase {
    const char* Name;
    Variant Value;
    Word DataType, SubDataType;
    TBytes Bytes;
  };
  // Bytes starts with the length word; null is length -1 without data, an empty string is length
  // 0. The timestamp counts microseconds from 2000-01-01: one day is 86400000000, plus 1. Money
  // goes out in cents: raw 123450 is 12.3450, or 1234.5 cents, and the half goes to the even 1234.
  // Jsonb length 3 is the version byte and two characters. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so the integer must not pass through one.
  const TCase cases[] = {
      {"Null", Variant::Null(), dtInt32, 0, Be(0xFFFFFFFF, 4)},
      {"EmptyString", Variant(u""), dtWideString, 0, Be(0, 4)},
      {"TimeStampMicro", Variant(u"2000-01-02 00:00:00.000001"), dtDateTime, 0,
       Cat({Be(8, 4), Be(86400000001ULL, 8)})},
      {"MoneyHalfToEven", Variant(Currency::FromRaw(123450)), dtMoney, 0, Cat({Be(8, 4), Be(1234, 8)})},
      {"JsonbScalarHasVersion", Variant(u"42"), dtWideMemo, dtPgJsonb, Cat({Be(3, 4), TBytes{1, '4', '2'}})},
      {"JsonbObjectHasVersion", Variant(u"{}"), dtWideMemo, dtPgJsonb, Cat({Be(3, 4), TBytes{1, '{', '}'}})},
      {"UuidBracedAsText", Variant(u"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"), dtGuid, 0,
       Cat({Be(38, 4), Str("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")})},
      {"Int8HeldAsFloat", Variant(9007199254740993LL), dtFloat, dtInt64, Cat({Be(8, 4), Be(9007199254740993ULL, 8)})},
      {"DatePlusInfinity", Variant(u"infinity"), dtDate, 0, Cat({Be(4, 4), Be(0x7FFFFFFF, 4)})},
  };
  S.FMajorServerVersion = 15;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one buffer; emptied here, it holds just the parameter under test when it is
    // compared.
    Net.ClearWriteBuffer();
    TPgBinaryConverter::WriteValue(c.Value, Net, c.DataType, c.SubDataType, S, false);
    EXPECT_EQ(Written(), c.Bytes);
  }
}

TEST_F(PgConvertersTest, UnicodeBlobSplitPairStaysWhole) {
  // U+1F600 as two UTF-16 units in two pieces.
  auto blob = NewShared<TCompressedBlob>(true);
  blob->SetAsWideString(u"");
  // Neither half can be encoded in UTF-8 alone. The writer has to carry the high half over the
  // piece boundary and join it with the low one, giving one character of four bytes.
  for (char16_t unit : {char16_t(0xD83D), char16_t(0xDE00)}) {
    TPieceHeader* p = TBlob::AllocPiece(2);
    std::memcpy(TKyBlobData::PieceData(p), &unit, 2);
    p->Used = 2;
    blob->AppendPiece(p);
  }
  TPgBinaryConverter::WriteValue(VarFromObject(blob.Get()), Net, dtWideMemo, 0, S, false);
  EXPECT_EQ(Written(), Cat({Be(4, 4), Str("\xF0\x9F\x98\x80")}));
}

TEST_F(PgConvertersTest, TypesWithoutAWriterAreRefused) {
  // The refusal must not leave a length block open, or the next parameter would be counted as part
  // of this one.
  EXPECT_THROW(TPgBinaryConverter::WriteValue(Variant(u"(1,2)"), Net, dtPgPoint, dtPgPoint, S, true), EConvertError);
  EXPECT_EQ(Net.SizeBlockDepth(), 0);  // the length block is closed
}

// ---- Binary readers --------------------------------------------------------------------------------

TEST_F(PgConvertersTest, BinaryDatesAreClampedBothWays) {
  // Days count from 2000-01-01, which is 36526 as a TDateTime, so -1 is 36525, the last day of
  // 1999.
  EXPECT_EQ(TPgBinaryConverter::ReadDate(Feed(Be(0xFFFFFFFF, 4))), 36525.0);
  ExpectConsumed();
  // About 2190 years before 2000, and so below the lowest date that can be held.
  EXPECT_EQ(TPgBinaryConverter::ReadDate(Feed(Be(static_cast<Cardinal>(-800000), 4))), MinDateTime);
  ExpectConsumed();
  // The largest integer is the server's infinity. It has no counterpart in TDateTime and becomes
  // the upper limit; the 64-bit timestamp below follows the same rule.
  EXPECT_EQ(TPgBinaryConverter::ReadDate(Feed(Be(0x7FFFFFFF, 4))), MaxDateTime);
  ExpectConsumed();
  EXPECT_EQ(TPgBinaryConverter::ReadDateTime(Feed(Be(0x7FFFFFFFFFFFFFFFULL, 8)), true, false), MaxDateTime);
}

TEST_F(PgConvertersTest, NumericIntoCurrency) {
  struct TCase {
    const char* Name;
    TBytes Value;
    Int64 Raw;
    bool Fails;
  };
  // Raw counts ten-thousandths. Fraction is 12345.6789012, of which four places stay: 123456789.
  // MinusHalf has weight -1, so 5000 stands for 0.5, and sign 0x4000 makes it negative. TenPow15
  // is 1000 * 10000^3; scaled by 10^4 it would be 10^19, above the Int64 limit of about 9.22 *
  // 10^18. NaN and Infinity have no currency value, so they raise as well.
  const TCase cases[] = {
      {"Fraction", Numeric(1, 0, 7, {1, 2345, 6789, 120}), 123456789, false},
      {"MinusHalf", Numeric(-1, 0x4000, 1, {5000}), -5000, false},
      {"Zero", Numeric(0, 0, 0, {}), 0, false},
      {"TenPow15", Numeric(3, 0, 0, {1000}), 0, true},
      {"TenPow18", Numeric(4, 0, 0, {100}), 0, true},
      {"NaN", Numeric(0, 0xC000, 0, {}), 0, true},
      {"Infinity", Numeric(0, 0xD000, 0, {}), 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Fails) {
      EXPECT_THROW(TPgBinaryConverter::ReadBCD(Feed(c.Value)), EConvertError);
    } else {
      EXPECT_EQ(TPgBinaryConverter::ReadBCD(Feed(c.Value)).Raw, c.Raw);
    }
    // Runs for the failing cases too: a value that cannot be converted must still be read to its
    // end before the error is raised.
    ExpectConsumed();
  }
}

TEST_F(PgConvertersTest, NumericIntoBcd) {
  struct TCase {
    const char* Name;
    TBytes Value;
    int Precision, Places;
    const char* Text;
  };
  // In Fraction the scale of 2 cuts the padding zeros of the group 6700. Whole sends one digit for
  // weight 1; the missing group means zeros, so 1 becomes 10000. The zero before the point is not
  // counted in the precision of Half, but DeepFraction, 1200 * 10000^-2, counts the zeros after
  // the point and so has precision 6.
  const TCase cases[] = {
      {"Fraction", Numeric(1, 0, 2, {1, 2345, 6700}), 7, 2, "12345.67"},
      {"Whole", Numeric(1, 0, 0, {1}), 5, 0, "10000"},
      {"Half", Numeric(-1, 0, 1, {5000}), 1, 1, "0.5"},
      {"DeepFraction", Numeric(-2, 0x4000, 6, {1200}), 6, 6, "-0.000012"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBcd bcd = TPgBinaryConverter::ReadFMTBCD(Feed(c.Value));
    EXPECT_EQ(BcdPrecision(bcd), c.Precision);
    EXPECT_EQ(BcdScale(bcd), c.Places);
    EXPECT_EQ(BcdToPlainStr(bcd), c.Text);
    ExpectConsumed();
  }
  // 68 digits: more than the record holds is an error, not a cut.
  EXPECT_THROW(TPgBinaryConverter::ReadFMTBCD(Feed(Numeric(0, 0, 64, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                      1}))),
               EBcdOverflowException);
  ExpectConsumed();
}

TEST_F(PgConvertersTest, UnreadableTypeKeepsTheRowInStep) {
  char slot[16] = {};
  Integer size = 16;
  // There is no binary reader for this type, yet its 16 bytes must be skipped before the error is
  // raised, so that the next column starts where it should.
  EXPECT_THROW(TPgBinaryConverter::ReadValue(Feed(TBytes(16, 0x11)), size, slot, dtPgPoint, dtPgPoint, false, S, -1),
               EConvertError);
  ExpectConsumed();
  // Three bytes cannot be an int32; the length is refused, and here too the value is consumed.
  size = 3;
  EXPECT_THROW(TPgBinaryConverter::ReadValue(Feed(TBytes(3, 0)), size, slot, dtInt32, dtInt32, false, S, -1),
               EConvertError);
  ExpectConsumed();
}

// ---- Text literals ------------------------------------------------------------------------------------

UnicodeString Lit(const Variant& v, Word dt, bool unicodeServer = true, bool escapeSign = true, Word sub = 0) {
  return TPgTextConverter::ValueToText(v, dt, sub, true, unicodeServer, true, false, escapeSign, true,
                                       Encoding::UTF8());
}

TEST_F(PgConvertersTest, Literals) {
  struct TCase {
    const char* Name;
    UnicodeString Got, Want;
  };
  // The E prefix appears only where a quote, backslash or control character, or an escaped bytea,
  // calls for it. Bytea backslashes are doubled because the string literal takes one level and the
  // bytea input the other. A negative number gets a leading blank, since a minus sign before it in
  // the statement would otherwise form "--", which starts a comment. 70000 cut to 16 bits would be
  // 4464. Infinity is a word and not a numeral, hence the quotes.
  const TCase cases[] = {
      {"QuoteDoubled", Lit(Variant(u"O'Neil"), dtWideString), u"E'O''Neil'"},
      {"QuoteOnOldServer", Lit(Variant(u"O'Neil"), dtWideString, true, false), u"'O''Neil'"},
      {"Backslash", Lit(Variant(u"a\\b"), dtWideString), u"E'a\\\\b'"},
      {"ControlOctal", Lit(Variant(u"a\nb"), dtWideString), u"E'a\\012b'"},
      // A character stays a character: the connection's encoding carries it to the server.
      {"AccentStays", Lit(Variant(u"\u00e9"), dtWideString), u"'\u00e9'"},
      {"AccentStaysNonUnicodeServer", Lit(Variant(u"\u00e9"), dtWideString, false), u"'\u00e9'"},
      {"ByteaUtf8Server", Lit(Variant(TBytes{0, 39}), dtBlob), u"E'\\\\000'''"},
      {"ByteaOtherServer", Lit(Variant(TBytes{0, 0x41, 0x42}), dtBlob, false), u"E'\\\\000AB'"},
      {"Money", Lit(Variant(1234.5), dtMoney), u"'1234.50'"},
      {"Currency", Lit(Variant(Currency::FromRaw(12345000)), dtCurrency), u"1234.5"},
      {"Integer", Lit(Variant(42), dtInt32), u"42"},
      {"NegativeKeepsApartFromAMinus", Lit(Variant(-5), dtInt32), u" -5"},
      {"SmallintNotWrapped", Lit(Variant(70000), dtInt16), u"70000"},
      {"Boolean", Lit(Variant(true), dtBoolean), u"'t'"},
      {"FloatRoundTrips", Lit(Variant(0.1 + 0.2), dtFloat), u"0.30000000000000004"},
      {"FloatInfinityQuoted", Lit(Variant(std::numeric_limits<double>::infinity()), dtFloat), u"'Infinity'"},
      {"Int8AsFloatExact", Lit(Variant(9007199254740993LL), dtFloat, true, true, dtInt64), u"9007199254740993"},
      {"NumericExact", Lit(Variant(u"-0.50"), dtFMTBCD, true, true, dtPgNumeric), u" -0.50"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ToUtf8(c.Got), ToUtf8(c.Want)) << c.Name;
  EXPECT_THROW(Lit(Variant(u"x"), dtVarBytes), EAssertionFailed);
}

TEST_F(PgConvertersTest, InlinedTimeTzCarriesTheBinaryOffset) {
  // Both formats send the offset of the zone the value names, else the local one now.
  const UnicodeString text = TPgTextConverter::TimeToText(Variant(u"10:00:00+05:30"), true);
  EXPECT_EQ(text, u"10:00:00+05:30");
  // The binary offset counts seconds west of UTC, so +05:30 is -19800. Ten hours are 36000000000
  // microseconds, and 8 bytes of time plus 4 of offset give length 12.
  TPgBinaryConverter::WriteValue(Variant(u"10:00:00+05:30"), Net, dtTime, dtPgTimeTZ, S, true);
  EXPECT_EQ(Written(), Cat({Be(12, 4), Be(36000000000ULL, 8), Be(static_cast<Cardinal>(-19800), 4)}));
}

// ---- Text readers -----------------------------------------------------------------------------------

TEST_F(PgConvertersTest, TextReaders) {
  // A minus sign and enclosing parentheses both mean a negative amount; the currency sign and the
  // thousands commas are skipped.
  EXPECT_DOUBLE_EQ(TPgTextConverter::ReadCurrency("-$1,234.56"), -1234.56);
  EXPECT_DOUBLE_EQ(TPgTextConverter::ReadCurrency("($1,234.56)"), -1234.56);
  EXPECT_DOUBLE_EQ(TPgTextConverter::ReadCurrency("$0.07"), 0.07);
  SmallInt b = 7;
  Integer size = 4;
  TPgTextConverter::ReadValue(Feed(Str("true")), size, &b, dtBoolean, dtBoolean, false, S, -1);
  EXPECT_EQ(b, 0);
  ExpectConsumed();
  // ISO dates come year first, whatever the order of the DateStyle.
  S.FDateStyle = dsISO;
  S.FDateOrder = doMDY;
  double d = 0;
  size = 10;
  TPgTextConverter::ReadValue(Feed(Str("2024-02-29")), size, &d, dtDate, dtDate, false, S, -1);
  EXPECT_EQ(d, EncodeDate(2024, 2, 29));
  ExpectConsumed();
}

TEST_F(PgConvertersTest, TextBytea) {
  TBlobSlot escape;
  Integer size = 7;
  // The seven bytes are a, two backslashes, and a backslash with three octal digits. They decode
  // to three bytes: 97, one backslash (92) and 1.
  TPgTextConverter::ReadValue(Feed(Str("a\\\\\\001")), size, escape.Slot, dtBlob, dtBlob, false, S, -1);
  EXPECT_EQ(escape.Blob->GetAsBytes(), (TBytes{97, 92, 1}));
  ExpectConsumed();
  TBlobSlot hex;
  size = 6;
  // The leading \x of the value itself selects the hex form, without any setting: 41 and 42 are
  // the bytes 65 and 66.
  TPgTextConverter::ReadValue(Feed(Str("\\x4142")), size, hex.Slot, dtBlob, dtBlob, false, S, -1);
  EXPECT_EQ(hex.Blob->GetAsBytes(), (TBytes{65, 66}));
  ExpectConsumed();
}

// ---- Unit routines -----------------------------------------------------------------------------------

TEST(PgConvertersRoutines, TypeCorrespondence) {
  EXPECT_TRUE(CheckTypeCorrespondence(dtMemo, dtWideString));
  EXPECT_FALSE(CheckTypeCorrespondence(dtBlob, dtString));
  EXPECT_TRUE(CheckTypeCorrespondence(dtInt32, dtString));
  EXPECT_FALSE(CheckTypeCorrespondence(dtPgTimeStamp, dtDateTime));
  EXPECT_TRUE(CheckTypeCorrespondence(dtPgTimeTZ, dtString));
}

TEST(PgConvertersRoutines, PrecAndScale) {
  // Neither value is a possible result, so one left untouched would show. The variables are then
  // reused on purpose: the scale of 4 from the first call must be reset to 0 when the second text
  // names none.
  Integer p = -1, s = -1;
  GetPrecAndScale(u" 18 , 4 ", p, s);
  EXPECT_EQ(p, 18);
  EXPECT_EQ(s, 4);
  GetPrecAndScale(u"12", p, s);
  EXPECT_EQ(p, 12);
  EXPECT_EQ(s, 0);
  GetPrecAndScale(u"", p, s);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(s, 0);
  EXPECT_THROW(GetPrecAndScale(u"a,2", p, s), EConvertError);
}

}  // namespace
