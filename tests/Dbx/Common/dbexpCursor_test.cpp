// The in-memory cursor over a record store: type maps per framework generation, length caps,
// the getters' exact widths against canary bytes, the end of the rows, the fill helpers and
// the interface references.
#include "dbexp.h"

#include "RtlBcd.h"
#include "RtlDateTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr Byte kCanary = 0xCC;
// Sixteen bytes behind the capacity are watched; a write further out would go unnoticed by the
// canary check.
constexpr size_t kCanaryBytes = 16;

// A cursor over an in-memory result of one column holding the given rows, positioned before
// the first row.
std::unique_ptr<TMemSQLCursor> CursorWith(std::unique_ptr<TMemSQLCursor> c, const std::vector<Variant>& rows) {
  // The store must be open before records are added, and each record goes through InitRecord,
  // SetFieldValue and AppendRecord in that order. FirstRecord then stands before the first row, so
  // a test has to call next() once to reach it.
  c->Open();
  for (const Variant& v : rows) {
    c->InitRecord();
    c->SetFieldValue(1, v);
    c->AppendRecord();
  }
  c->FirstRecord();
  return c;
}

// Builds the column by hand rather than through AddField's short form, because the scale has to be
// set too. The largeint choice is made before the field exists, and the generation is fixed by the
// constructor.
std::unique_ptr<TMemSQLCursor> CursorWith(Word dataType, Integer length, const std::vector<Variant>& rows,
                                          Cardinal ideVer = 270, bool largeint = false, Word scale = 0) {
  auto c = std::make_unique<TMemSQLCursor>(ideVer);
  c->SetEnableLargeint(largeint);
  std::unique_ptr<TFieldDesc> field = c->GetRecordSet()->CreateFieldDesc();
  field->FName = u"C";
  field->FActualName = u"C";
  field->SetDataType(dataType);
  // FLength is a Word, so test lengths must stay within 65535; the largest used here is 40000.
  field->FLength = static_cast<Word>(length);
  field->FScale = scale;
  // The record set takes over the description, so the field pointer is empty afterwards.
  c->AddField(std::move(field));
  return CursorWith(std::move(c), rows);
}

template <class T>
std::vector<Byte> BytesOf(const T& v) {
  std::vector<Byte> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A caller's buffer: capacity bytes followed by canary bytes.
struct TCanaryBuffer {
  // A capacity of 0 gives a buffer made of canary bytes alone, which is how the tests prove that
  // nothing was written.
  explicit TCanaryBuffer(size_t capacity) : Capacity(capacity), Bytes(capacity + kCanaryBytes, kCanary) {}
  Byte* Data() { return Bytes.data(); }
  // Bytes from `from` on still hold the canary.
  bool UntouchedFrom(size_t from) const {
    for (size_t i = from; i < Bytes.size(); ++i)
      if (Bytes[i] != kCanary) return false;
    return true;
  }
  size_t Capacity;
  std::vector<Byte> Bytes;
};

// ---- Column descriptions ----------------------------------------------------------------------

struct TDescribeCase {
  // The name becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* Name;
  Word DataType;
  Integer Length;
  Cardinal IdeVer;
  bool Largeint;
  // From here on the members are the expected answers; those before are the column and the cursor
  // settings.
  Word Type;
  Word SubType;
  Cardinal ColLength;
  SmallInt Precision;
  SmallInt Scale;
};

class DbexpCursorDescribe : public testing::TestWithParam<TDescribeCase> {};

// The cursor has no rows: a column's description must be available before anything is fetched.
TEST_P(DbexpCursorDescribe, ColumnInTheFrameworksTerms) {
  const TDescribeCase& k = GetParam();
  auto c = CursorWith(k.DataType, k.Length, {}, k.IdeVer, k.Largeint);
  // The starting values match none of the expected ones, so an out parameter that is left
  // unwritten fails the comparison.
  Word type = 0xFFFF, subType = 0xFFFF;
  Cardinal length = 0;
  SmallInt precision = -7, scale = -7;
  ASSERT_EQ(c->getColumnType(1, type, subType), dbxrSuccess) << ToUtf8(c->ErrorMessage());
  ASSERT_EQ(c->getColumnLength(1, length), dbxrSuccess);
  ASSERT_EQ(c->getColumnPrecision(1, precision), dbxrSuccess);
  ASSERT_EQ(c->getColumnScale(1, scale), dbxrSuccess);
  EXPECT_EQ(type, k.Type);
  EXPECT_EQ(subType, k.SubType);
  EXPECT_EQ(length, k.ColLength);
  EXPECT_EQ(precision, k.Precision);
  EXPECT_EQ(scale, k.Scale);
}

// Narrow text reports its length plus a terminator: 40 gives 41, and the cap of 32765 gives 32766.
// Past the cap the column turns into a memo. Wide text has its own cap of 32763 characters; the
// older generation counts it in bytes, so 10 characters give (10 + 1) * 2 = 22. Decimals report
// 34, the size of a TBcd, with precision held to 32. At 270 dtInt64 and dtCurrency answer
// fldFMTBCD and dtFMTBCD answers fldBCD; at the older generation these are the other way round.
INSTANTIATE_TEST_SUITE_P(
    Types, DbexpCursorDescribe,
    testing::Values(
        TDescribeCase{"Int64AsBcd", dtInt64, 0, 270, false, fldFMTBCD, 0, 34, 19, 0},
        TDescribeCase{"Int64AsInteger", dtInt64, 0, 270, true, fldINT64, 0, 8, 19, 0},
        TDescribeCase{"SingleGen110", dtSingle, 0, 110, false, fldFLOAT, 0, 8, 0, 0},
        TDescribeCase{"SingleGen120", dtSingle, 0, 120, false, fldFLOAT, 0, 8, 0, 0},
        TDescribeCase{"SingleGen270", dtSingle, 0, 270, false, fldSINGLE, 0, 4, 0, 0},
        TDescribeCase{"Int8Gen110", dtInt8, 0, 110, false, fldINT16, 0, 2, 0, 0},
        TDescribeCase{"Int8Gen270", dtInt8, 0, 270, false, fldINT8, 0, 2, 0, 0},
        TDescribeCase{"UInt8Gen120", dtUInt8, 0, 120, false, fldINT16, 0, 2, 0, 0},
        TDescribeCase{"UInt8Gen270", dtUInt8, 0, 270, false, fldUINT8, 0, 2, 0, 0},
        TDescribeCase{"UInt16", dtUInt16, 0, 270, false, fldUINT16, 0, 2, 0, 0},
        TDescribeCase{"UInt32", dtUInt32, 0, 270, false, fldUINT32, 0, 4, 0, 0},
        TDescribeCase{"Int32", dtInt32, 0, 270, false, fldINT32, 0, 4, 0, 0},
        TDescribeCase{"Boolean", dtBoolean, 0, 270, false, fldBOOL, 0, 2, 0, 0},
        TDescribeCase{"String", dtString, 40, 270, false, fldZSTRING, 0, 41, 40, 0},
        TDescribeCase{"StringAtTheCap", dtString, 32765, 270, false, fldZSTRING, 0, 32766, 32765, 0},
        TDescribeCase{"StringBeyondTheCapIsAMemo", dtString, 40000, 270, false, fldBLOB, fldstMEMO, 32767, 32767, 0},
        TDescribeCase{"ExtStringBeyondTheCapIsAMemo", dtExtString, 40000, 270, false, fldBLOB, fldstMEMO, 32767, 32767,
                      0},
        TDescribeCase{"WideStringAtTheCap", dtWideString, 32763, 270, false, fldWIDESTRING, fldstWIDEMEMO, 32764,
                      32763, 0},
        TDescribeCase{"WideStringBeyondTheCapIsAWideMemo", dtWideString, 32764, 270, false, fldBLOB, fldstWIDEMEMO,
                      32765, 32764, 0},
        TDescribeCase{"FloatWithoutLength", dtFloat, 0, 270, false, fldFLOAT, 0, 8, 38, 0},
        TDescribeCase{"Money", dtMoney, 0, 270, false, fldFLOAT, fldstMONEY, 8, 0, 4},
        TDescribeCase{"Currency", dtCurrency, 18, 270, false, fldFMTBCD, 0, 34, 18, 0},
        TDescribeCase{"FmtBcdPrecisionAtMost32", dtFMTBCD, 40, 270, false, fldBCD, 0, 34, 32, 0},
        TDescribeCase{"Date", dtDate, 0, 270, false, fldDATE, 0, 4, 0, 0},
        TDescribeCase{"Time", dtTime, 0, 270, false, fldTIME, 0, 4, 0, 0},
        TDescribeCase{"DateTime", dtDateTime, 0, 270, false, fldDATETIME, 0, 16, 0, 0},
        TDescribeCase{"Bytes", dtBytes, 6, 270, false, fldBYTES, 0, 6, 6, 0},
        TDescribeCase{"VarBytes", dtVarBytes, 6, 270, false, fldVARBYTES, 0, 6, 6, 0},
        TDescribeCase{"Blob", dtBlob, 0, 270, false, fldBLOB, fldstBINARY, 8, 0, 0},
        TDescribeCase{"Memo", dtMemo, 0, 270, false, fldBLOB, fldstMEMO, 8, 0, 0},
        TDescribeCase{"WideMemo", dtWideMemo, 0, 270, false, fldBLOB, fldstWIDEMEMO, 8, 0, 0},
        TDescribeCase{"Int8Older", dtInt8, 0, kOlderGeneration, false, fldINT16, 0, 2, 0, 0},
        TDescribeCase{"UInt8Older", dtUInt8, 0, kOlderGeneration, false, fldINT16, 0, 2, 0, 0},
        TDescribeCase{"Int16Older", dtInt16, 0, kOlderGeneration, false, fldINT16, 0, 2, 0, 0},
        TDescribeCase{"UInt16Older", dtUInt16, 0, kOlderGeneration, false, fldUINT16, 0, 2, 0, 0},
        TDescribeCase{"SingleOlder", dtSingle, 0, kOlderGeneration, false, fldFLOAT, 0, 8, 0, 0},
        TDescribeCase{"FloatOlder", dtFloat, 0, kOlderGeneration, false, fldFLOAT, 0, 8, 38, 0},
        TDescribeCase{"Int64AsBcdOlder", dtInt64, 0, kOlderGeneration, false, fldBCD, 0, 34, 19, 0},
        TDescribeCase{"Int64AsIntegerOlder", dtInt64, 0, kOlderGeneration, true, fldINT64, 0, 8, 19, 0},
        TDescribeCase{"CurrencyOlder", dtCurrency, 18, kOlderGeneration, false, fldBCD, 0, 34, 18, 0},
        TDescribeCase{"FmtBcdOlder", dtFMTBCD, 40, kOlderGeneration, false, fldFMTBCD, 0, 34, 32, 0},
        TDescribeCase{"WideStringOlderInBytes", dtWideString, 10, kOlderGeneration, false, fldWIDESTRING, fldstWIDEMEMO, 22, 10,
                      0}),
    [](const testing::TestParamInfo<TDescribeCase>& info) { return std::string(info.param.Name); });

TEST(DbexpCursor, OlderGenerationRefusesTheTypesItLacksAndSendsVariantsAsText) {
  TMemSQLCursor older(kOlderGeneration), current(270);
  for (Word type : {fldSINGLE, fldINT8, fldUINT8, fldVARIANT}) {
    // The older generation must refuse these types with an exception instead of mapping them to a
    // near one, while 270 accepts the same four.
    EXPECT_THROW(older.ToDataType(type, 0), std::exception) << type;
    EXPECT_NO_THROW(current.ToDataType(type, 0)) << type;
  }
  EXPECT_EQ(older.ToDataType(fldINT16, 0), dtInt16);
  // The subtype starts at 7 so that the expected 0 must have been written by FromDataType.
  Word type = 0, subType = 7;
  older.FromDataType(dtVariant, 0, 0, type, subType);
  EXPECT_EQ(type, fldZSTRING);
  EXPECT_EQ(subType, 0);
}

TEST(DbexpCursor, FixedLengthStringHasSubtypeFixed) {
  auto c = std::make_unique<TMemSQLCursor>(270);
  std::unique_ptr<TFieldDesc> field = c->GetRecordSet()->CreateFieldDesc();
  field->FName = u"F";
  field->SetDataType(dtString);
  field->FLength = 5;
  // Fixed and varying strings share the type fldZSTRING, so the flag can be told from the subtype
  // alone.
  field->FFixed = true;
  c->AddField(std::move(field));
  Word type = 0, subType = 0;
  ASSERT_EQ(c->getColumnType(1, type, subType), dbxrSuccess);
  EXPECT_EQ(type, fldZSTRING);
  EXPECT_EQ(subType, fldstFIXED);
}

TEST(DbexpCursor, UnknownDataTypeAndColumnOutOfRangeAreFailures) {
  // dtExtended has no counterpart in the framework's types; it still can be added as a column and
  // fails when its type is asked for.
  auto c = CursorWith(dtExtended, 0, {});
  Word type = 0, subType = 0;
  EXPECT_EQ(c->getColumnType(1, type, subType), dbxrFailure);
  // rfind with position 0 is a test for the start of the text, so whatever follows the type number
  // in the message is left open.
  EXPECT_EQ(c->ErrorMessage().rfind(u"Unknown data type (17)", 0), 0u);
  Integer blank = 0;
  Integer value = 0;
  EXPECT_EQ(c->getLong(2, &value, blank), dbxrFailure);
  // Columns count from 1 outside and from 0 in the field list, so asking for column 2 of a
  // one-column cursor reports index 1.
  EXPECT_EQ(c->ErrorMessage(), u"List index out of bounds (1)");
  // A failed getter also sets blank to -1, so a caller that ignores the result sees a null and not
  // a stale value.
  EXPECT_EQ(blank, -1);
  Cardinal length = 0;
  // Column 0 lies below the first valid number and must fail as well.
  EXPECT_EQ(c->getColumnLength(0, length), dbxrFailure);
}

// The mapping is not the inverse of the column descriptions. Several framework types fold into
// one: fldUINT8 becomes dtInt16 and fldSINGLE becomes dtFloat, although dtUInt8 and dtSingle are
// described with exactly those types at generation 270. For strings, blobs and floats the subtype
// decides.
TEST(DbexpCursor, ToDataTypeTable) {
  TMemSQLCursor c(270);
  const struct {
    Word Type, SubType, DataType;
  } cases[] = {
      {fldZSTRING, 0, dtString},        {fldZSTRING, fldstWIDEMEMO, dtWideString},
      {fldDATE, 0, dtDate},             {fldBLOB, fldstMEMO, dtMemo},
      {fldBLOB, fldstWIDEMEMO, dtWideMemo}, {fldBLOB, fldstBINARY, dtBlob},
      {fldBOOL, 0, dtBoolean},          {fldINT16, 0, dtInt16},
      {fldUINT8, 0, dtInt16},           {fldUINT16, 0, dtUInt16},
      {fldINT32, 0, dtInt32},           {fldUINT32, 0, dtUInt32},
      {fldFLOAT, fldstMONEY, dtMoney},  {fldFLOAT, 0, dtFloat},
      {fldBCD, 0, dtFMTBCD},            {fldFMTBCD, 0, dtFMTBCD},
      {fldBYTES, 0, dtBytes},           {fldTIME, 0, dtTime},
      {fldTIMESTAMP, 0, dtDateTime},    {fldDATETIME, 0, dtDateTime},
      {fldVARBYTES, 0, dtVarBytes},     {fldCURSOR, 0, dtCursor},
      {fldINT64, 0, dtInt64},           {fldADT, 0, dtObject},
      {fldARRAY, 0, dtArray},           {fldREF, 0, dtReference},
      {fldTABLE, 0, dtTable},           {fldWIDESTRING, 0, dtWideString},
      {fldSINGLE, 0, dtFloat},          {fldINT8, 0, dtInt8},
      {fldVARIANT, 0, dtVariant},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ToDataType(k.Type, k.SubType), k.DataType) << k.Type << "/" << k.SubType;
  // A number outside the table must raise the assertion error and not fall back to a default type.
  EXPECT_THROW(c.ToDataType(99, 0), EAssertionFailed);
}

TEST(DbexpCursor, ColumnNamesAreCutAsTheFrameworkExpects) {
  // The lengths sit on both sides of the limit: 257 characters are kept whole, 258 are cut to 128
  // and not to 257.
  for (const size_t length : {size_t{1}, size_t{257}, size_t{258}, size_t{300}}) {
    auto c = std::make_unique<TMemSQLCursor>(270);
    c->AddField(UnicodeString(length, u'n'), dtInt32, 0);
    const size_t expected = length > 257 ? 128 : length;
    Word nameLength = 0;
    ASSERT_EQ(c->getColumnNameLength(1, nameLength), dbxrSuccess);
    // The reported length counts characters without the terminator and must agree with what
    // getColumnName writes.
    EXPECT_EQ(nameLength, expected);
    TCanaryBuffer buffer(2048);
    ASSERT_EQ(c->getColumnName(1, buffer.Data(), buffer.Capacity), dbxrSuccess);
    EXPECT_EQ(UnicodeString(reinterpret_cast<const char16_t*>(buffer.Data())), UnicodeString(expected, u'n'));
    // The name takes two bytes per character plus a two-byte terminator, so a name cut to 128 may
    // touch (128 + 1) * 2 = 258 bytes.
    EXPECT_TRUE(buffer.UntouchedFrom((expected + 1) * 2));
  }
}

// ---- Getters: exact widths, canary bytes after what they may write -----------------------------

struct TGetterCase {
  const char* Name;
  Word DataType;
  Integer Length;
  Word Scale;
  Cardinal IdeVer;
  bool Largeint;
  Variant Value;
  size_t Written;  // bytes the getter writes
  // Runs on the start of the caller's buffer after each getter call and may read no more than
  // Written bytes, since canary bytes follow.
  std::function<void(const Byte*)> Check;
};

// The type argument fixes how many bytes are compared, so it is spelled out in each case:
// Equals<ShortInt>(-5) reads one byte, Equals<SmallInt>(-5) reads two. Copying with memcpy avoids
// reading a typed value through a byte pointer.
template <class T>
std::function<void(const Byte*)> Equals(T expected) {
  return [expected](const Byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    EXPECT_EQ(v, expected);
  };
}

// The text pointer is kept, not copied, so it must be a literal or otherwise outlive the check. A
// precision of 0 means that the precision is not compared.
std::function<void(const Byte*)> BcdEquals(const char16_t* text, int precision, int scale) {
  return [text, precision, scale](const Byte* p) {
    TBcd v;
    std::memcpy(&v, p, sizeof v);
    EXPECT_EQ(BcdToStr(v), UnicodeString(text));
    if (precision) {
      EXPECT_EQ(BcdPrecision(v), precision);
    }
    EXPECT_EQ(BcdScale(v), scale);
  };
}

// The string is read up to its first zero byte, so the check depends on the getter having written
// the terminator. The wide check below does the same with 16-bit units.
std::function<void(const Byte*)> TextEquals(std::string expected) {
  return [expected](const Byte* p) { EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), expected); };
}

std::function<void(const Byte*)> WideEquals(UnicodeString expected) {
  return [expected](const Byte* p) {
    UnicodeString s(reinterpret_cast<const char16_t*>(p));
    EXPECT_EQ(s, expected);
  };
}

// Compares as many bytes as are expected, so count prefixes and zero padding have to be listed in
// the expected bytes.
std::function<void(const Byte*)> BytesEqual(std::vector<Byte> expected) {
  return [expected](const Byte* p) { EXPECT_EQ(std::vector<Byte>(p, p + expected.size()), expected); };
}

std::vector<TGetterCase> GetterCases() {
  // This day is expected back as 738887, its number when 1 January of year 1 is day 1: 2023 * 365
  // + 490 leap days + 2. Times are milliseconds since midnight, so 0.5 of a day is 43200000.
  const TDateTime day = EncodeDate(2024, 1, 2);
  TSQLTimeStamp noon;
  noon.Year = 2024;
  noon.Month = 1;
  noon.Day = 2;
  noon.Hour = 12;
  // Written includes terminators and prefixes. "hello" takes 5 + 1 = 6 bytes and the five wide
  // characters take (5 + 1) * 2 = 12. Text of 40000 characters is cut to 32766 plus a terminator,
  // and wide text to 32764 plus a terminator, which fills the reported column length exactly.
  // dtBytes is padded with zeros to its column length; dtVarBytes puts a two-byte count in front,
  // low byte first, and is not padded. A Currency holds four decimals, so the raw 123456 is
  // 12.3456.
  return {
      {"Int8Gen270", dtInt8, 0, 0, 270, false, Variant(static_cast<signed char>(-5)), 1, Equals<ShortInt>(-5)},
      {"Int8Gen110", dtInt8, 0, 0, 110, false, Variant(static_cast<signed char>(-5)), 2, Equals<SmallInt>(-5)},
      {"UInt8Gen270", dtUInt8, 0, 0, 270, false, Variant(static_cast<unsigned char>(200)), 1, Equals<Byte>(200)},
      {"UInt8Gen120", dtUInt8, 0, 0, 120, false, Variant(static_cast<unsigned char>(200)), 2, Equals<Word>(200)},
      {"BooleanTrue", dtBoolean, 0, 0, 270, false, Variant(true), 2, Equals<Word>(1)},
      {"BooleanFalse", dtBoolean, 0, 0, 270, false, Variant(false), 2, Equals<Word>(0)},
      {"Int16", dtInt16, 0, 0, 270, false, Variant(-2), 2, Equals<SmallInt>(-2)},
      {"UInt16", dtUInt16, 0, 0, 270, false, Variant(50000), 2, Equals<Word>(50000)},
      {"Int32", dtInt32, 0, 0, 270, false, Variant(-70000), 4, Equals<Integer>(-70000)},
      {"UInt32", dtUInt32, 0, 0, 270, false, Variant(3000000000u), 4, Equals<Cardinal>(3000000000u)},
      {"Int64AsInteger", dtInt64, 0, 0, 270, true, Variant(-9000000000LL), 8, Equals<Int64>(-9000000000LL)},
      {"Int64AsBcd", dtInt64, 0, 0, 270, false, Variant(-9000000000LL), 34, BcdEquals(u"-9000000000", 0, 0)},
      {"SingleGen270", dtSingle, 0, 0, 270, false, Variant(1.5), 4, Equals<float>(1.5f)},
      {"SingleGen110", dtSingle, 0, 0, 110, false, Variant(1.5), 8, Equals<double>(1.5)},
      {"Float", dtFloat, 0, 0, 270, false, Variant(2.25), 8, Equals<double>(2.25)},
      {"Money", dtMoney, 0, 0, 270, false, Variant(3.5), 8, Equals<double>(3.5)},
      {"CurrencyAsBcd", dtCurrency, 18, 4, 270, false, Variant(Currency::FromRaw(123456)), 34,
       BcdEquals(u"12.3456", 0, 4)},
      {"FmtBcdRescaled", dtFMTBCD, 10, 3, 270, false, Variant(StrToBcd(u"123.45")), 34,
       BcdEquals(u"123.45", 10, 3)},
      {"Date", dtDate, 0, 0, 270, false, Variant::FromDateTime(day), 4, Equals<Integer>(738887)},
      {"Time", dtTime, 0, 0, 270, false, Variant::FromDateTime(0.5), 4, Equals<Integer>(43200000)},
      {"DateTime", dtDateTime, 0, 0, 270, false, Variant::FromDateTime(day + 0.5), 16, Equals<TSQLTimeStamp>(noon)},
      {"String", dtString, 10, 0, 270, false, Variant(std::string("hello")), 6, TextEquals("hello")},
      {"ExtString", dtExtString, 100, 0, 270, false, Variant(std::string("abc")), 4, TextEquals("abc")},
      {"WideString", dtWideString, 10, 0, 270, false, Variant(UnicodeString(u"h\u00e9llo")), 12,
       WideEquals(u"h\u00e9llo")},
      {"ExtWideString", dtExtWideString, 100, 0, 270, false, Variant(UnicodeString(u"ab")), 6, WideEquals(u"ab")},
      {"StringBeyondTheCap", dtString, 40000, 0, 270, false, Variant(std::string(40000, 'x')), 32767,
       TextEquals(std::string(32766, 'x'))},
      {"ExtStringBeyondTheCap", dtExtString, 40000, 0, 270, false, Variant(std::string(40000, 'x')), 32767,
       TextEquals(std::string(32766, 'x'))},
      {"WideStringBeyondTheCap", dtExtWideString, 40000, 0, 270, false, Variant(UnicodeString(40000, u'w')),
       32765 * 2, WideEquals(UnicodeString(32764, u'w'))},
      {"Bytes", dtBytes, 4, 0, 270, false, Variant(TBytes{1, 2}), 4, BytesEqual({1, 2, 0, 0})},
      {"VarBytes", dtVarBytes, 4, 0, 270, false, Variant(TBytes{1, 2, 3}), 5, BytesEqual({3, 0, 1, 2, 3})},
      {"ExtVarBytes", dtExtVarBytes, 40, 0, 270, false, Variant(TBytes{9, 8}), 4, BytesEqual({2, 0, 9, 8})},
      {"SingleOlder", dtSingle, 0, 0, kOlderGeneration, false, Variant(1.5), 8, Equals<double>(1.5)},
      {"WideStringOlder", dtWideString, 10, 0, kOlderGeneration, false, Variant(UnicodeString(u"h\u00e9llo")), 12,
       WideEquals(u"h\u00e9llo")},
  };
}

class DbexpCursorGetters : public testing::TestWithParam<TGetterCase> {};

// Ties together what the cursor promises and what it writes: the reported column length sets the
// room that the getter's output has to fit.
TEST_P(DbexpCursorGetters, WriteExactlyTheFrameworksWidth) {
  const TGetterCase& k = GetParam();
  auto c = CursorWith(k.DataType, k.Length, {k.Value}, k.IdeVer, k.Largeint, k.Scale);
  ASSERT_EQ(c->next(), dbxrSuccess) << ToUtf8(c->ErrorMessage());
  Cardinal reported = 0;
  ASSERT_EQ(c->getColumnLength(1, reported), dbxrSuccess);
  // Newer generations report wide text in characters, so the room is twice that: for length 10 it
  // is 11 * 2 = 22 bytes. The older generation already reports 22 bytes and must not be doubled.
  // Varying bytes need two more for the count.
  const bool wide = k.DataType == dtWideString || k.DataType == dtExtWideString;
  const bool varBytes = k.DataType == dtVarBytes || k.DataType == dtExtVarBytes;
  // What the framework reserves for the column.
  const size_t allowed = wide && !IsOlderGeneration(k.IdeVer) ? reported * 2 : varBytes ? reported + 2 : reported;
  // Small values get a loose bound of 34 bytes, because a short text says little about the limit.
  EXPECT_LE(k.Written, std::max<size_t>(allowed, 34)) << "reported " << reported;
  // The strict bound leaves out the fixed widths up to 8, 16 and 34. It matters most for the
  // capped texts, where 32767 narrow bytes and 32765 * 2 wide bytes use the room to the last byte.
  if (k.Written > 8 && k.Written != 34 && k.Written != 16) {
    EXPECT_LE(k.Written, allowed);
  }

  // Every getter takes the same road.
  using TGetter = Word (TMemSQLCursor::*)(Word, void*, Integer&) noexcept;
  // The row is not advanced between the getters, so each one must deliver the same value again,
  // whatever its name says about the type.
  for (TGetter getter : {&TMemSQLCursor::getString, &TMemSQLCursor::getLong, &TMemSQLCursor::getBytes}) {
    // The capacity equals the expected width, so the first byte too many already lands on a
    // canary.
    TCanaryBuffer buffer(k.Written);
    Integer blank = 7;
    ASSERT_EQ(((*c).*getter)(1, buffer.Data(), blank), dbxrSuccess) << ToUtf8(c->ErrorMessage());
    // It was 7 before the call; 0 therefore means that the getter itself marked the value as
    // present.
    EXPECT_EQ(blank, 0);
    EXPECT_TRUE(buffer.UntouchedFrom(k.Written));
    k.Check(buffer.Data());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, DbexpCursorGetters, testing::ValuesIn(GetterCases()),
                         [](const testing::TestParamInfo<TGetterCase>& info) { return std::string(info.param.Name); });

// A null is a success with blank set to -1, not a failure, and the caller's memory stays as it
// was.
TEST(DbexpCursor, NullValueWritesNothing) {
  auto c = CursorWith(dtInt32, 0, {Variant::Null()});
  ASSERT_EQ(c->next(), dbxrSuccess);
  TCanaryBuffer buffer(0);
  Integer blank = 0;
  ASSERT_EQ(c->getLong(1, buffer.Data(), blank), dbxrSuccess);
  EXPECT_EQ(blank, -1);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
}

TEST(DbexpCursor, NextPastTheEndAnswersEndOfRowsAndGettersReportNull) {
  auto c = CursorWith(dtInt32, 0, {Variant(1), Variant(2)});
  Integer value = 0, blank = 0;
  for (Integer expected : {1, 2}) {
    ASSERT_EQ(c->next(), dbxrSuccess);
    ASSERT_EQ(c->getLong(1, &value, blank), dbxrSuccess);
    EXPECT_EQ(blank, 0);
    EXPECT_EQ(value, expected);
  }
  // The end is its own answer, distinct from a failure, and asking again below must give it again.
  EXPECT_EQ(c->next(), dbxrEndOfRows);
  TCanaryBuffer buffer(0);
  // After the end there is no current row, so the getter reports a null instead of repeating the
  // last value, 2.
  ASSERT_EQ(c->getLong(1, buffer.Data(), blank), dbxrSuccess);
  EXPECT_EQ(blank, -1);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
  EXPECT_EQ(c->next(), dbxrEndOfRows);
}

TEST(DbexpCursor, BeforeTheFirstRowGettersReportNull) {
  auto c = CursorWith(dtExtString, 100, {Variant(std::string("abc"))});
  TCanaryBuffer buffer(0);
  Integer blank = 0;
  // The cursor stands before the row until next() is called, so "abc" must not be visible yet.
  ASSERT_EQ(c->getString(1, buffer.Data(), blank), dbxrSuccess);
  EXPECT_EQ(blank, -1);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
}

TEST(DbexpCursor, LongTextIsReadWholeThroughTheBlobGetters) {
  std::string text(40000, 'x');
  // Distinct last characters show that the tail was really read; a row of equal letters would hide
  // a wrong offset or an early stop.
  text.replace(39990, 10, "0123456789");
  auto c = CursorWith(dtExtString, 40000, {Variant(text)});
  ASSERT_EQ(c->next(), dbxrSuccess);
  Cardinal size = 0;
  Integer blank = 7;
  ASSERT_EQ(c->getBlobSize(1, size, blank), dbxrSuccess);
  EXPECT_EQ(blank, 0);
  // The size is that of the whole value and has no terminator in it. getString would stop at 32766
  // characters of the same column, so the blob getters are the way to read the rest.
  EXPECT_EQ(size, 40000u);
  TCanaryBuffer whole(40000);
  // With four arguments the last one is the length and reading starts at the beginning; with five,
  // as below, the offset comes before the length.
  ASSERT_EQ(c->getBlob(1, whole.Data(), blank, 40000), dbxrSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.Data()), 40000), text);
  EXPECT_TRUE(whole.UntouchedFrom(40000));
  // From an offset, fewer bytes than asked at the end of the value.
  TCanaryBuffer tail(100);
  ASSERT_EQ(c->getBlob(1, tail.Data(), blank, 39990, 100), dbxrSuccess);
  // Ten bytes remain from offset 39990, so asking for 100 delivers 10 and leaves the other 90
  // alone.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.Data()), 10), "0123456789");
  EXPECT_TRUE(tail.UntouchedFrom(10));
}

TEST(DbexpCursor, BlobGettersOverAMemo) {
  auto c = CursorWith(dtMemo, 0, {Variant(std::string("memo text"))});
  ASSERT_EQ(c->next(), dbxrSuccess);
  Cardinal size = 0;
  Integer blank = 7;
  ASSERT_EQ(c->getBlobSize(1, size, blank), dbxrSuccess);
  EXPECT_EQ(blank, 0);
  EXPECT_EQ(size, 9u);
  // Length 0 reads nothing (the store would read to the end).
  TCanaryBuffer none(0);
  ASSERT_EQ(c->getBlob(1, none.Data(), blank, 0), dbxrSuccess);
  EXPECT_TRUE(none.UntouchedFrom(0));
  TCanaryBuffer part(4);
  // Offset 5 skips "memo " and the four bytes that follow are "text", written without a
  // terminator.
  ASSERT_EQ(c->getBlob(1, part.Data(), blank, 5, 4), dbxrSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.Data()), 4), "text");
  EXPECT_TRUE(part.UntouchedFrom(4));
  // An integer column is no blob.
  auto ints = CursorWith(dtInt32, 0, {Variant(1)});
  ASSERT_EQ(ints->next(), dbxrSuccess);
  EXPECT_EQ(ints->getBlobSize(1, size, blank), dbxrFailure);
}

TEST(DbexpCursor, TimeStampGetterConvertsTheValue) {
  // A date column gives a four-byte day number through the ordinary getters. Here the same kind of
  // value has to be widened to a full TSQLTimeStamp, and the second row covers the null.
  auto c = CursorWith(dtDate, 0, {Variant::FromDateTime(EncodeDate(2024, 1, 2)), Variant::Null()});
  ASSERT_EQ(c->next(), dbxrSuccess);
  TCanaryBuffer buffer(sizeof(TSQLTimeStamp));
  Integer blank = 7;
  ASSERT_EQ(c->getTimeStamp(1, buffer.Data(), blank), dbxrSuccess);
  EXPECT_EQ(blank, 0);
  TSQLTimeStamp ts;
  std::memcpy(&ts, buffer.Data(), sizeof ts);
  EXPECT_EQ(ts.Year, 2024);
  EXPECT_EQ(ts.Month, 1);
  EXPECT_EQ(ts.Day, 2);
  EXPECT_TRUE(buffer.UntouchedFrom(sizeof ts));
  ASSERT_EQ(c->next(), dbxrSuccess);
  TCanaryBuffer nullBuffer(0);
  ASSERT_EQ(c->getTimeStamp(1, nullBuffer.Data(), blank), dbxrSuccess);
  // The failure to find a value is again told through blank, and the buffer without capacity
  // proves that no empty time stamp is written.
  EXPECT_EQ(blank, -1);
  EXPECT_TRUE(nullBuffer.UntouchedFrom(0));
}

// The value 5 would fit the buffer, yet the column type decides: a variant column has no native
// layout, so the getter fails and writes nothing.
TEST(DbexpCursor, VariantColumnHasNoNativeForm) {
  auto c = CursorWith(dtVariant, 0, {Variant(5)});
  ASSERT_EQ(c->next(), dbxrSuccess);
  TCanaryBuffer buffer(8);
  Integer blank = 0;
  EXPECT_EQ(c->getBytes(1, buffer.Data(), blank), dbxrFailure);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
}

// ---- Object type names ------------------------------------------------------------------------

class TNamedTypeCursor : public TMemSQLCursor {
  RTL_CLASS(TNamedTypeCursor, TMemSQLCursor)
  TNamedTypeCursor() : TMemSQLCursor(270) {}

protected:
  // Returns a fixed name of 12 characters for whatever field is asked, so the tests can choose
  // buffers that hold all of it, a part or none.
  UnicodeString GetObjectTypeName(TFieldDesc*) override { return u"my_type_name"; }
};

TEST(DbexpCursor, ObjectTypeNameIsBoundedByTheBuffer) {
  TNamedTypeCursor c;
  c.AddField(u"O", dtObject, 0);
  c.AddField(u"I", dtInt32, 0);
  // The buffer works both ways: the caller puts the column number into its first two bytes, and
  // the name is written behind them.
  auto ask = [&](Word column, size_t length, TCanaryBuffer& buffer, Integer& outLength) {
    std::memcpy(buffer.Data(), &column, sizeof column);
    return c.GetOption(eCurObjectTypeName, buffer.Data(), static_cast<Integer>(length), outLength);
  };
  Integer outLength = -1;
  TCanaryBuffer room(10);  // the column number and three characters with the terminator
  ASSERT_EQ(ask(1, room.Capacity, room, outLength), dbxrSuccess);
  // Ten bytes less two for the column number leave four 16-bit units: three characters and the
  // terminator. The name is cut to "my_" and the call still succeeds.
  EXPECT_EQ(UnicodeString(reinterpret_cast<const char16_t*>(room.Data() + 2)), u"my_");
  // The length is in bytes and includes the terminator: (3 + 1) * 2 = 8.
  EXPECT_EQ(outLength, 8);
  EXPECT_TRUE(room.UntouchedFrom(10));

  TCanaryBuffer whole(64);
  ASSERT_EQ(ask(1, whole.Capacity, whole, outLength), dbxrSuccess);
  EXPECT_EQ(UnicodeString(reinterpret_cast<const char16_t*>(whole.Data() + 2)), u"my_type_name");

  TCanaryBuffer tiny(2);
  // Two bytes hold the column number and nothing else. Without room even for a terminator the
  // answer is an error instead of an empty name.
  EXPECT_EQ(ask(1, tiny.Capacity, tiny, outLength), dbxrBufferTooSmall);
  EXPECT_TRUE(tiny.UntouchedFrom(2));

  TCanaryBuffer other(64);
  ASSERT_EQ(ask(2, other.Capacity, other, outLength), dbxrSuccess);
  // A column that is not an object type is no error. Length 0 tells the caller so, and no
  // terminator is written behind the column number.
  EXPECT_EQ(outLength, 0);
  EXPECT_TRUE(other.UntouchedFrom(2));
}

// ---- Fill helpers and other stores ----------------------------------------------------------

TEST(DbexpCursor, FillHelpersBuildAResult) {
  TMemSQLCursor c(270);
  c.AddField(u"ID", dtInt32, 0);
  c.AddField(u"NAME", dtString, 20);
  // Columns are added before Open and records after it.
  c.Open();
  for (Integer i = 1; i <= 3; ++i) {
    c.InitRecord();
    c.SetFieldValue(1, Variant(i));
    c.SetFieldValue(2, Variant(std::string("row") + std::to_string(i)));
    c.AppendRecord();
  }
  c.FirstRecord();
  ASSERT_TRUE(c.NextRecord());
  // FirstRecord stands before the first row, so the second NextRecord reaches "row2", the record
  // that is changed.
  ASSERT_TRUE(c.NextRecord());
  c.SetFieldValue(2, Variant(std::string("changed")));
  c.UpdateRecord();
  // Going back to the start is needed before reading, because the cursor still stands on the
  // changed record.
  c.FirstRecord();
  std::vector<std::string> names;
  while (c.next() == dbxrSuccess) {
    // The column holds 20 characters, so 21 bytes leave room for the terminator.
    char name[21] = {};
    Integer blank = 0;
    ASSERT_EQ(c.getString(2, name, blank), dbxrSuccess);
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"row1", "changed", "row3"}));
  Word count = 0;
  ASSERT_EQ(c.getColumnCount(count), dbxrSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(c.Close(), dbxrSuccess);
  EXPECT_FALSE(c.GetRecordSet()->GetActive());
  // On a closed cursor next() is a failure, not the end of the rows, so a reading loop can tell
  // the two apart.
  EXPECT_EQ(c.next(), dbxrFailure);
}

TEST(DbexpCursor, SetDataReadsAnotherStoreWithoutOwningIt) {
  auto owner = CursorWith(dtInt32, 0, {Variant(41), Variant(42)});
  // A plain pointer into the owner's store, valid as long as the owner lives.
  TMemData* store = owner->GetRecordSet();
  {
    TMemSQLCursor reader(270);
    reader.SetData(store);
    EXPECT_EQ(reader.GetRecordSet(), store);
    // This flag tells a borrowed store from the cursor's own; a borrowed one must survive the
    // reader's destruction at the end of the block.
    EXPECT_FALSE(reader.NativeRecordSet());
    reader.FirstRecord();
    Integer value = 0, blank = 0;
    ASSERT_EQ(reader.next(), dbxrSuccess);
    ASSERT_EQ(reader.getLong(1, &value, blank), dbxrSuccess);
    EXPECT_EQ(value, 41);
  }
  // The store outlived the reader.
  owner->FirstRecord();
  ASSERT_EQ(owner->next(), dbxrSuccess);
  Integer value = 0, blank = 0;
  ASSERT_EQ(owner->getLong(1, &value, blank), dbxrSuccess);
  EXPECT_EQ(value, 41);
}

// ---- Interface references ---------------------------------------------------------------------

TEST(DbexpCursor, ReleaseAtZeroDoesNothing) {
  auto c = CursorWith(dtInt32, 0, {Variant(1)});
  // A new cursor starts without references; here its lifetime belongs to the unique_ptr and not to
  // the count.
  EXPECT_EQ(c->RefCount(), 0);
  ASSERT_EQ(c->next(), dbxrSuccess);
  // The count must not drop below zero, and an extra release must not close the store, so the
  // current row stays readable.
  EXPECT_EQ(c->_Release(), 0);
  EXPECT_EQ(c->RefCount(), 0);
  EXPECT_TRUE(c->GetRecordSet()->GetActive());
  Integer value = 0, blank = 7;
  ASSERT_EQ(c->getLong(1, &value, blank), dbxrSuccess);
  EXPECT_EQ(blank, 0);
}

TEST(DbexpCursor, DroppingTheLastReferenceClosesTheCursor) {
  auto c = CursorWith(dtInt32, 0, {Variant(1)});
  ASSERT_EQ(c->next(), dbxrSuccess);
  EXPECT_EQ(c->_AddRef(), 1);
  void* object = nullptr;
  // This is the well-known identifier of IUnknown, which QueryInterface must answer with the
  // object itself and one more reference.
  const TGUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  ASSERT_EQ(c->QueryInterface(unknown, &object), 0);
  EXPECT_EQ(object, c.get());
  EXPECT_EQ(c->RefCount(), 2);
  const TGUID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(c->QueryInterface(other, &object), E_NOINTERFACE_RESULT);
  // A refused query clears the pointer and takes no reference: the release below goes from 2 to 1.
  EXPECT_EQ(object, nullptr);

  EXPECT_EQ(c->_Release(), 1);
  EXPECT_TRUE(c->GetRecordSet()->GetActive());
  EXPECT_EQ(c->_Release(), 0);
  // The last release closes the store but leaves the object alive, because the unique_ptr still
  // owns it. That is why the getter can be called afterwards and reports a null.
  EXPECT_FALSE(c->GetRecordSet()->GetActive());
  Integer value = 0, blank = 0;
  ASSERT_EQ(c->getLong(1, &value, blank), dbxrSuccess);
  EXPECT_EQ(blank, -1);
}

TEST(DbexpCursor, ReferencesFromManyThreadsAreCounted) {
  auto c = CursorWith(dtInt32, 0, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each thread takes its 1000 references before giving back 999, so the count cannot reach
      // zero and close the cursor midway. One reference per thread remains, 8 in sum.
      for (int i = 0; i < 1000; ++i) c->_AddRef();
      for (int i = 0; i < 999; ++i) c->_Release();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->RefCount(), 8);
  // The remaining references are dropped by hand, because debug builds report a cursor that is
  // destroyed while references are held.
  for (int i = 0; i < 8; ++i) c->_Release();
  EXPECT_EQ(c->RefCount(), 0);
}

#ifdef NDEBUG
// In release builds a reference still held at destruction must pass quietly; the debug counterpart
// below expects the process to stop.
TEST(DbexpCursor, DestroyingAReferencedCursorDoesNotThrow) {
  auto c = CursorWith(dtInt32, 0, {Variant(1)});
  c->_AddRef();
  EXPECT_NO_THROW(c.reset());
}
#else
// EXPECT_DEATH runs the block in a child process and looks for the text in its error output, so
// the cursor has to be created inside the block and the test process itself goes on.
TEST(DbexpCursorDeathTest, DestroyingAReferencedCursorIsReportedInDebugBuilds) {
  EXPECT_DEATH(
      {
        auto c = CursorWith(dtInt32, 0, {Variant(1)});
        c->_AddRef();
        c.reset();
      },
      "references are held");
}
#endif

}  // namespace
