// Field values: Variant writes and reads per data type with the stored bytes, conversion
// and size errors, native copies with trimming, null handling and blob access.
#include "MemData.h"
#include "MemDataTestStore.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<Byte>;

// Gives the bytes of a value as they lie in memory, to be compared with the bytes in a record. It
// works for plain structures such as the time stamps as well as for numbers.
template <class T>
Bytes LE(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// The terminating NUL belongs to the stored bytes but not to the length word: "abc" takes four
// bytes in the record while its length word says 3.
Bytes Text(const char* s, bool nul = true) {
  Bytes b(s, s + std::strlen(s));
  if (nul) b.push_back(0);
  return b;
}

// Writes each UTF-16 unit with its low byte first and ends with a two-byte NUL.
Bytes WideText(const char16_t* s) {
  Bytes b;
  for (; *s; ++s) {
    b.push_back(static_cast<Byte>(*s & 0xFF));
    b.push_back(static_cast<Byte>(*s >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The kind of error a put must raise: Convert accepts EConvertError or EVariantError, and Assert
// accepts EAssertionFailed.
enum class Fails { No, Convert, Assert };

struct PutCase {
  const char* label;
  Word type;
  Word length;
  Word scale;
  Variant input;
  Bytes stored;     // bytes at the field's data offset (empty: not compared, e.g. references)
  int lengthWord;   // expected length word, -1 for fields without one
  Variant output;   // GetFieldAsVariant afterwards
  Fails fails = Fails::No;
  const char* message = nullptr;  // start of the error message
};

void PrintTo(const PutCase& c, std::ostream* os) { *os << c.label; }

class PutAndGet : public ::testing::TestWithParam<PutCase> {
protected:
  // Builds a store with the one field under test and a record in which that field is null. The
  // record is initialised before the complex fields are created, because objects such as blobs
  // must exist in it before a value can be put into them.
  void SetUp() override {
    const PutCase& c = GetParam();
    store = MakeTestStore({{u"F", c.type, c.length, c.scale}});
    field = FieldAt(*store, 0);
    buf = store->NewRecBuf();
    rec = static_cast<Byte*>(buf.get());
    store->InitRecord(rec);
    store->CreateComplexFields(rec, true);
  }
  // Heap strings and objects are referenced from the record, so they are released while both the
  // store and the record buffer still exist.
  void TearDown() override { store->FreeComplexFields(rec, true); }

  std::unique_ptr<TMemData> store;
  TFieldDesc* field = nullptr;
  TRecBufPtr buf;
  Byte* rec = nullptr;
};

TEST_P(PutAndGet, Table) {
  const PutCase& c = GetParam();
  if (c.fails != Fails::No) {
    // A copy of the whole record, so that a failed put can be shown to have changed no byte at
    // all, neither in the data nor in the length word or the null byte.
    const Bytes before(rec, rec + store->RecordSize());
    try {
      store->PutFieldAsVariant(field, rec, c.input);
      FAIL() << "no error";
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(c.fails, Fails::Assert) << e.what();
      if (c.message) {
        // Only the start of the message is compared; cases without a message check the kind of
        // error alone.
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
    } catch (const EConvertError& e) {
      EXPECT_EQ(c.fails, Fails::Convert) << e.what();
      if (c.message) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
    } catch (const EVariantError& e) {
      // Errors raised by the variant itself also count as conversion errors, and their text is not
      // compared.
      EXPECT_EQ(c.fails, Fails::Convert) << e.what();
    }
    EXPECT_EQ(Bytes(rec, rec + store->RecordSize()), before) << "the record must stay unchanged";
    // The field was null before the attempt, so it must still be null after it.
    EXPECT_TRUE(store->GetNull(field, rec));
    return;
  }

  store->PutFieldAsVariant(field, rec, c.input);
  EXPECT_FALSE(store->GetNull(field, rec));
  if (!c.stored.empty()) {
    // Compares as many bytes as the case lists, starting at the data offset. For text this
    // includes the NUL behind the value.
    EXPECT_EQ(Bytes(rec + field->FDataOffset, rec + field->FDataOffset + c.stored.size()), c.stored);
  }
  if (c.lengthWord >= 0) {
    Word w;
    // The length word lies at FOffset, in front of the value at FDataOffset, and counts units:
    // bytes for 8-bit text and byte strings, 16-bit units for wide text.
    std::memcpy(&w, rec + field->FOffset, 2);
    EXPECT_EQ(w, c.lengthWord);
  }
  Variant out;
  store->GetFieldAsVariant(field, rec, out);
  // The type is checked apart from the value, since variants of different types may compare as
  // equal: an int16 field must give a 16-bit variant and not just the right number.
  EXPECT_EQ(out.VType(), c.output.VType());
  EXPECT_TRUE(out == c.output) << ToUtf8(VarToStr(out)) << " vs " << ToUtf8(VarToStr(c.output));
}

const double kY2k = 36526.0;  // 2000-01-01
const TSQLTimeStamp kTs{2021, 3, 4, 5, 6, 7, 890};
const TSQLTimeStampOffset kTso{2021, 3, 4, 5, 6, 7, 890, -3, -30};

INSTANTIATE_TEST_SUITE_P(
    Types, PutAndGet,
    ::testing::Values(
        // 8-bit text in the record and in the heap.
        PutCase{"string", dtString, 8, 0, Variant("abc"), Text("abc"), 3, Variant("abc")},
        PutCase{"string from UTF-16", dtString, 8, 0, Variant(u"h\u00e9"), Text("h\xC3\xA9"), 3, Variant("h\xC3\xA9")},
        PutCase{"string cut to length", dtString, 8, 0, Variant("abcdefghijk"), Text("abcdefgh"), 8,
                Variant("abcdefgh")},
        PutCase{"string cut before a split character", dtString, 3, 0, Variant(u"ab\u00e9"), Text("ab"), 2,
                Variant("ab")},
        PutCase{"string cut before a split 3-byte character", dtString, 3, 0, Variant(u"a\u20ac"), Text("a"), 1,
                Variant("a")},
        PutCase{"string cut before a split 4-byte character", dtString, 4, 0, Variant(u"a\U0001F600b"), Text("a"), 1,
                Variant("a")},
        PutCase{"string keeps a whole 4-byte character", dtString, 5, 0, Variant(u"a\U0001F600b"),
                Text("a\xF0\x9F\x98\x80"), 5, Variant("a\xF0\x9F\x98\x80")},
        PutCase{"ext string cut before a split 4-byte character", dtExtString, 3, 0, Variant(u"\U0001F600"), {}, 0,
                Variant("")},
        PutCase{"string of a number", dtString, 8, 0, Variant(42), Text("42"), 2, Variant("42")},
        PutCase{"string of an array", dtString, 8, 0, Variant(TBytes{1}), {}, -1, {}, Fails::Convert},
        PutCase{"ext string", dtExtString, 20, 0, Variant("hello"), {}, 5, Variant("hello")},
        PutCase{"ext string cut", dtExtString, 3, 0, Variant(u"hello"), {}, 3, Variant("hel")},
        // UTF-16 text.
        PutCase{"wide string", dtWideString, 5, 0, Variant(u"h\u00e9llo"), WideText(u"h\u00e9llo"), 5,
                Variant::FromOleStr(u"h\u00e9llo")},
        PutCase{"wide string keeps surrogate pairs whole", dtWideString, 2, 0, Variant(u"a\U0001F600"),
                WideText(u"a"), 1, Variant::FromOleStr(u"a")},
        PutCase{"ext wide string", dtExtWideString, 10, 0, Variant("wide"), {}, 4, Variant::FromOleStr(u"wide")},
        // Integers.
        PutCase{"int8", dtInt8, 0, 0, Variant(-5), LE<SmallInt>(-5), -1, Variant(static_cast<signed char>(-5))},
        PutCase{"int8 out of range", dtInt8, 0, 0, Variant(200), {}, -1, {}, Fails::Convert, "Value 200 is out of range"},
        PutCase{"uint8", dtUInt8, 0, 0, Variant(200), LE<Word>(200), -1, Variant(static_cast<unsigned char>(200))},
        PutCase{"int16", dtInt16, 0, 0, Variant(-2), LE<SmallInt>(-2), -1, Variant(static_cast<short>(-2))},
        PutCase{"int16 from text", dtInt16, 0, 0, Variant(u"1234"), LE<SmallInt>(1234), -1, Variant(static_cast<short>(1234))},
        PutCase{"int16 from double rounds", dtInt16, 0, 0, Variant(3.6), LE<SmallInt>(4), -1, Variant(static_cast<short>(4))},
        PutCase{"int16 out of range", dtInt16, 0, 0, Variant(40000), {}, -1, {}, Fails::Convert, "Value 40000 is out of range"},
        PutCase{"int16 text out of range", dtInt16, 0, 0, Variant(u"70000"), {}, -1, {}, Fails::Convert},
        PutCase{"int16 bad text", dtInt16, 0, 0, Variant(u"x"), {}, -1, {}, Fails::Convert, "'x' is not a valid integer value"},
        PutCase{"int16 from date", dtInt16, 0, 0, Variant::FromDateTime(1.0), {}, -1, {}, Fails::Convert, "Cannot convert type"},
        PutCase{"int16 from boolean", dtInt16, 0, 0, Variant(true), {}, -1, {}, Fails::Convert, "Cannot convert type"},
        PutCase{"uint16", dtUInt16, 0, 0, Variant(65535), LE<Word>(65535), -1, Variant(static_cast<unsigned short>(65535))},
        PutCase{"uint16 negative", dtUInt16, 0, 0, Variant(-1), {}, -1, {}, Fails::Convert},
        PutCase{"int32", dtInt32, 0, 0, Variant(u"-123"), LE<Integer>(-123), -1, Variant(-123)},
        PutCase{"int32 out of range", dtInt32, 0, 0, Variant(5000000000LL), {}, -1, {}, Fails::Convert},
        PutCase{"uint32 above 2^31 from text", dtUInt32, 0, 0, Variant(u"4000000000"), LE<Cardinal>(4000000000u), -1,
                Variant(4000000000u)},
        PutCase{"uint32 negative", dtUInt32, 0, 0, Variant(-1), {}, -1, {}, Fails::Convert},
        PutCase{"uint32 too large", dtUInt32, 0, 0, Variant(4294967296LL), {}, -1, {}, Fails::Convert},
        PutCase{"int64 from text", dtInt64, 0, 0, Variant(u"5000000000"), LE<Int64>(5000000000LL), -1,
                Variant(5000000000LL)},
        PutCase{"int64 above its range", dtInt64, 0, 0, Variant(std::numeric_limits<unsigned long long>::max()), {}, -1,
                {}, Fails::Convert},
        PutCase{"uint64", dtUInt64, 0, 0, Variant(std::numeric_limits<unsigned long long>::max()), LE<UInt64>(~0ull), -1,
                Variant(std::numeric_limits<unsigned long long>::max())},
        PutCase{"uint64 from text", dtUInt64, 0, 0, Variant(u"18446744073709551615"), LE<UInt64>(~0ull), -1,
                Variant(std::numeric_limits<unsigned long long>::max())},
        PutCase{"uint64 negative", dtUInt64, 0, 0, Variant(-1), {}, -1, {}, Fails::Convert},
        // Floats and decimals.
        PutCase{"single rounded to scale", dtSingle, 0, 2, Variant(3.14159), LE<float>(3.14f), -1,
                Variant(static_cast<double>(3.14f))},
        PutCase{"single out of range", dtSingle, 0, 0, Variant(1e300), {}, -1, {}, Fails::Convert},
        PutCase{"float scale 2", dtFloat, 0, 2, Variant(3.14159), LE<double>(3.14), -1, Variant(3.14)},
        PutCase{"float negative scale 2", dtFloat, 0, 2, Variant(-3.14159), LE<double>(-3.14), -1, Variant(-3.14)},
        PutCase{"float scale 0", dtFloat, 0, 0, Variant(3.14159), LE<double>(3.14159), -1, Variant(3.14159)},
        PutCase{"float at 2^50 unchanged", dtFloat, 0, 1, Variant(1125899906842624.25), LE<double>(1125899906842624.25),
                -1, Variant(1125899906842624.25)},
        PutCase{"float from text", dtFloat, 0, 1, Variant(u"2.25"), LE<double>(2.3), -1, Variant(2.3)},
        PutCase{"float from integer not rounded", dtFloat, 0, 1, Variant(7), LE<double>(7.0), -1, Variant(7.0)},
        PutCase{"float from boolean", dtFloat, 0, 0, Variant(true), {}, -1, {}, Fails::Convert, "Cannot convert type"},
        PutCase{"money", dtMoney, 0, 2, Variant(Currency::FromRaw(12345)), LE<double>(1.23), -1, Variant(1.23)},
        PutCase{"currency", dtCurrency, 0, 0, Variant(12.3456), LE<Int64>(123456), -1, Variant(Currency::FromRaw(123456))},
        PutCase{"bcd", dtFMTBCD, 0, 0, Variant(u"123.45"), {}, -1, Variant(StrToBcd(u"123.45"))},
        PutCase{"bcd bad text", dtFMTBCD, 0, 0, Variant(u"1x"), {}, -1, {}, Fails::Convert},
        // Dates and time stamps.
        PutCase{"date keeps the time in the record", dtDate, 0, 0, Variant::FromDateTime(kY2k + 0.5),
                LE<double>(kY2k + 0.5), -1, Variant::FromDateTime(kY2k)},
        PutCase{"time keeps the date in the record", dtTime, 0, 0, Variant::FromDateTime(kY2k + 0.75),
                LE<double>(kY2k + 0.75), -1, Variant::FromDateTime(0.75)},
        PutCase{"date-time", dtDateTime, 0, 0, Variant::FromDateTime(kY2k + 0.25), LE<double>(kY2k + 0.25), -1,
                Variant::FromDateTime(kY2k + 0.25)},
        PutCase{"date-time from text", dtDateTime, 0, 0, Variant(u"2000-01-01 06:00"), LE<double>(kY2k + 0.25), -1,
                Variant::FromDateTime(kY2k + 0.25)},
        // Date-times outside 0001-01-01 .. 9999-12-31 are refused: they could not be read back.
        PutCase{"date far in the future", dtDate, 0, 0, Variant::FromDateTime(1e15), {}, -1, {}, Fails::Convert,
                "'1E15' is not a valid date and time"},
        PutCase{"date far in the past", dtDate, 0, 0, Variant::FromDateTime(-1e15), {}, -1, {}, Fails::Convert},
        PutCase{"date NaN", dtDate, 0, 0, Variant::FromDateTime(std::nan("")), {}, -1, {}, Fails::Convert},
        PutCase{"date 1e300", dtDate, 0, 0, Variant::FromDateTime(1e300), {}, -1, {}, Fails::Convert},
        PutCase{"date beyond 32-bit day numbers", dtDate, 0, 0, Variant::FromDateTime(3e9), {}, -1, {}, Fails::Convert},
        PutCase{"time far in the future", dtTime, 0, 0, Variant::FromDateTime(1e15), {}, -1, {}, Fails::Convert},
        PutCase{"date-time 0000-12-31", dtDateTime, 0, 0, Variant::FromDateTime(-693594.0), {}, -1, {}, Fails::Convert},
        PutCase{"date-time 10000-01-01", dtDateTime, 0, 0, Variant::FromDateTime(2958466.0), {}, -1, {}, Fails::Convert},
        PutCase{"date-time 0001-01-01", dtDateTime, 0, 0, Variant::FromDateTime(-693593.0), LE<double>(-693593.0), -1,
                Variant::FromDateTime(-693593.0)},
        PutCase{"date-time 0001-01-01 noon", dtDateTime, 0, 0, Variant::FromDateTime(-693593.5), LE<double>(-693593.5),
                -1, Variant::FromDateTime(-693593.5)},
        PutCase{"date 9999-12-31", dtDate, 0, 0, Variant::FromDateTime(2958465.5), LE<double>(2958465.5), -1,
                Variant::FromDateTime(2958465.0)},
        PutCase{"sql time stamp", dtSQLTimeStamp, 0, 0, Variant(kTs), LE(kTs), -1, Variant(kTs)},
        PutCase{"sql time stamp offset", dtSQLTimeStampOffset, 0, 0, Variant(kTso), LE(kTso), -1, Variant(kTso)},
        // Booleans.
        PutCase{"boolean true", dtBoolean, 0, 0, Variant(true), LE<Word>(1), -1, Variant(true)},
        PutCase{"boolean false", dtBoolean, 0, 0, Variant(false), LE<Word>(0), -1, Variant(false)},
        PutCase{"boolean 65536 is true", dtBoolean, 0, 0, Variant(65536), LE<Word>(1), -1, Variant(true)},
        PutCase{"boolean 0", dtBoolean, 0, 0, Variant(0), LE<Word>(0), -1, Variant(false)},
        PutCase{"boolean text", dtBoolean, 0, 0, Variant(u"True"), LE<Word>(1), -1, Variant(true)},
        PutCase{"boolean from date", dtBoolean, 0, 0, Variant::FromDateTime(1), {}, -1, {}, Fails::Convert,
                "Cannot convert type"},
        // Byte strings.
        PutCase{"bytes", dtBytes, 4, 0, Variant(TBytes{1, 2, 3}), Bytes{1, 2, 3}, 3, Variant(TBytes{1, 2, 3})},
        PutCase{"bytes too long", dtBytes, 4, 0, Variant(TBytes{1, 2, 3, 4, 5}), {}, -1, {}, Fails::Assert,
                "Invalid data size"},
        PutCase{"bytes from text", dtBytes, 4, 0, Variant("abc"), {}, -1, {}, Fails::Assert, "Invalid VType"},
        PutCase{"var bytes", dtVarBytes, 4, 0, Variant(TBytes{9, 8, 7, 6}), Bytes{9, 8, 7, 6}, 4,
                Variant(TBytes{9, 8, 7, 6})},
        PutCase{"empty var bytes", dtVarBytes, 4, 0, Variant(TBytes{}), {}, 0, Variant(TBytes{})},
        PutCase{"ext var bytes", dtExtVarBytes, 0, 0, Variant(TBytes(3000, 0x5A)), {}, 3000, Variant(TBytes(3000, 0x5A))},
        PutCase{"ext var bytes beyond the length word", dtExtVarBytes, 0, 0, Variant(TBytes(70000, 1)), {}, -1, {},
                Fails::Assert, "Invalid data size"},
        PutCase{"ext var bytes from text", dtExtVarBytes, 0, 0, Variant(u"x"), {}, -1, {}, Fails::Assert,
                "Invalid VType"},
        // Objects.
        PutCase{"memo", dtMemo, 0, 0, Variant(u"memo \u00e9"), {}, -1, Variant(u"memo \u00e9")},
        PutCase{"wide memo", dtWideMemo, 0, 0, Variant("wide memo"), {}, -1, Variant::FromOleStr(u"wide memo")},
        PutCase{"blob from text", dtBlob, 0, 0, Variant("raw"), {}, -1, Variant(TBytes{'r', 'a', 'w'})},
        PutCase{"blob from bytes", dtBlob, 0, 0, Variant(TBytes{0, 1, 2}), {}, -1, Variant(TBytes{0, 1, 2})},
        PutCase{"variant", dtVariant, 0, 0, Variant(42), {}, -1, Variant(42)},
        PutCase{"guid", dtGuid, 38, 0, Variant(u"{12345678-1234-1234-1234-123456789ABC}"),
                Text("{12345678-1234-1234-1234-123456789ABC}"), 38, Variant("{12345678-1234-1234-1234-123456789ABC}")},
        PutCase{"empty guid", dtGuid, 38, 0, Variant(""), Text(""), 0,
                Variant(u"{00000000-0000-0000-0000-000000000000}")},
        PutCase{"object", dtObject, 0, 0, Variant(1), {}, -1, {}, Fails::Convert, "Cannot convert type"},
        PutCase{"fixed char", dtFixedChar, 4, 0, Variant("a"), {}, -1, {}, Fails::Convert, "Cannot convert type"}));

TEST(PutFieldAsVariant, NullAndEmptySetNull) {
  auto d = MakeTestStore({{u"A", dtInt32}, {u"M", dtMemo}});
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  d->InitRecord(rec);
  d->CreateComplexFields(rec, true);
  // Each round first puts real values in both fields, so that setting null has something to
  // remove.
  for (const Variant& v : {Variant::Null(), Variant()}) {
    d->PutFieldAsVariant(FieldAt(*d, 0), rec, Variant(5));
    d->PutFieldAsVariant(FieldAt(*d, 1), rec, Variant(u"text"));
    d->PutFieldAsVariant(FieldAt(*d, 0), rec, v);
    d->PutFieldAsVariant(FieldAt(*d, 1), rec, v);
    EXPECT_TRUE(d->GetNull(FieldAt(*d, 0), rec));
    EXPECT_TRUE(d->GetNull(FieldAt(*d, 1), rec));
    EXPECT_EQ(d->GetBlob(FieldAt(*d, 1), rec)->GetSize(), 0u) << "setting a blob null empties it";
    // Starts with a value, so the check below shows that reading a null field overwrites the
    // variant instead of leaving it alone.
    Variant out(1);
    d->GetFieldAsVariant(FieldAt(*d, 0), rec, out);
    EXPECT_TRUE(out.IsNull());
  }
  d->FreeComplexFields(rec, true);
}

TEST(PutFieldAsVariant, ReplacingHeapStringsReleasesTheOldBuffer) {
  auto d = MakeTestStore({{u"S", dtExtString, 10}});
  TFieldDesc* f = FieldAt(*d, 0);
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  d->InitRecord(rec);
  d->PutFieldAsVariant(f, rec, Variant("first"));
  // The record stores a pointer to a heap buffer for this type, and this reads that pointer from
  // the data offset.
  void* first = TData::InternalGetObject(rec + f->FDataOffset);
  // Without this extra reference the second put could free the buffer, and reading its count
  // afterwards would touch freed memory.
  d->StringHeap().AddRef(first);  // watch it
  d->PutFieldAsVariant(f, rec, Variant("second"));
  EXPECT_NE(TData::InternalGetObject(rec + f->FDataOffset), first);
  // The count with the record's reference gone and the test's own still held.
  EXPECT_EQ(TStringHeap::GetRefCount(first), 101) << "the record dropped its reference";
  // Gives back the watching reference; the record's buffer with "second" is released separately by
  // the next line.
  d->StringHeap().DisposeBuf(first);
  d->FreeComplexField(rec, f);
}

TEST(GetDataAsVariant, CodesWithoutVariantForm) {
  TData d;
  Byte data[8] = {};
  Variant v;
  try {
    d.GetDataAsVariant(data, 0, dtObject, 0, false, v, false);
    // The type code is checked before the data is used, so a zeroed buffer is enough here. The
    // message ends with the code, and an unknown code such as 150 fails in the same way.
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot convert type 35");
  }
  EXPECT_THROW(d.GetDataAsVariant(data, 0, 150, 0, false, v, false), EConvertError);
}

// ---- Native copies ------------------------------------------------------------------------

class NativeCopy : public ::testing::Test {
protected:
  // Builds the store and a record with every field null. Each test calls it first, as Put and the
  // store calls depend on the members it sets.
  void Make(std::initializer_list<TTestField> fields) {
    store = MakeTestStore(fields);
    buf = store->NewRecBuf();
    rec = static_cast<Byte*>(buf.get());
    store->InitRecord(rec);
    store->CreateComplexFields(rec, true);
  }
  void TearDown() override {
    // If Make was not reached there is no store and no record, and so nothing to release.
    if (store) store->FreeComplexFields(rec, true);
  }
  void Put(Integer i, const Variant& v) { store->PutFieldAsVariant(FieldAt(*store, i), rec, v); }

  std::unique_ptr<TMemData> store;
  TRecBufPtr buf;
  Byte* rec = nullptr;
  // Receives the native form of a value, while len and blank receive its length and its null
  // state. It is kept across calls, so the tests can look for bytes that a call must not write.
  Byte dest[128];
  Word len = 0;
  bool blank = false;
};

TEST_F(NativeCopy, FixedTextTrimmedBySetting) {
  // The last value marks F and W as fixed-length text. V holds the same characters without the
  // mark, so it shows which setting applies to which field.
  Make({{u"F", dtString, 5, 0, true}, {u"V", dtString, 5}, {u"W", dtWideString, 5, 0, true}});
  Put(0, Variant("AB   "));
  Put(1, Variant("AB   "));
  Put(2, Variant(u"AB   "));

  store->SetTrimFixedChar(true);
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_EQ(len, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "AB");
  store->GetField(FieldAt(*store, 1), rec, dest, len, blank);
  EXPECT_EQ(len, 5) << "variable-length fields follow the other setting";
  store->GetField(FieldAt(*store, 2), rec, dest, len, blank);
  EXPECT_EQ(len, 2);
  // The terminator of wide text is a whole 16-bit unit and follows the trimmed text directly.
  EXPECT_EQ(reinterpret_cast<char16_t*>(dest)[2], 0);
  Variant v;
  store->GetFieldAsVariant(FieldAt(*store, 0), rec, v);
  EXPECT_EQ(v, Variant("AB"));

  // Trimming happens when a value is read. The record still holds the three spaces, so with the
  // setting off the full five characters come back.
  store->SetTrimFixedChar(false);
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "AB   ");
  EXPECT_FALSE(blank);
}

TEST_F(NativeCopy, AllSpaceTextTrimsToEmpty) {
  Make({{u"V", dtExtString, 5}});
  Put(0, Variant("   "));
  store->SetTrimVarChar(true);
  Variant v;
  store->GetFieldAsVariant(FieldAt(*store, 0), rec, v);
  // Trimming everything away gives an empty text and not null; the native copy below then consists
  // of just the terminator.
  EXPECT_EQ(v, Variant(""));
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(dest[0], 0);
}

TEST_F(NativeCopy, BytesArePaddedWithZeros) {
  Make({{u"B", dtBytes, 8}, {u"V", dtVarBytes, 8}});
  Put(0, Variant(TBytes{1, 2, 3}));
  Put(1, Variant(TBytes{4, 5}));
  std::memset(dest, 0xEE, sizeof(dest));
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_EQ(len, 3);
  // The value of 3 bytes is filled up with zeros to the declared 8, and the marker in the ninth
  // byte shows that the copy stops there. The length still reports 3.
  EXPECT_EQ(Bytes(dest, dest + 9), (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0xEE}));
  store->GetField(FieldAt(*store, 1), rec, dest, len, blank);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(Bytes(dest, dest + 4), (Bytes{2, 0, 4, 5})) << "a count word, then the bytes";
}

TEST_F(NativeCopy, DateForms) {
  Make({{u"D", dtDate}, {u"T", dtTime}, {u"DT", dtDateTime}});
  Put(0, Variant::FromDateTime(0.0));
  Integer day = 0;
  store->GetField(FieldAt(*store, 0), rec, &day, len, blank);
  // The native day number is the date-time value plus 693594, so value 0 gives 693594 and
  // 2000-01-01 gives 36526 + 693594 = 730120.
  EXPECT_EQ(day, 693594);
  Put(0, Variant::FromDateTime(kY2k));
  store->GetField(FieldAt(*store, 0), rec, &day, len, blank);
  EXPECT_EQ(day, 730120);
  Put(1, Variant::FromDateTime(0.5));
  Integer ms = 0;
  store->GetField(FieldAt(*store, 1), rec, &ms, len, blank);
  // A time is handed out as milliseconds since midnight: half a day is 43200000.
  EXPECT_EQ(ms, 43200000);
  Put(2, Variant::FromDateTime(kY2k + 0.5));
  double total = 0;
  store->GetField(FieldAt(*store, 2), rec, &total, len, blank);
  // Joins both forms in one double: the day number times the 86400000 milliseconds of a day, plus
  // the milliseconds of the time.
  EXPECT_EQ(total, 730120.0 * 86400000 + 43200000);
}

TEST_F(NativeCopy, FixedSizeValuesAndVariants) {
  Make({{u"I", dtInt64}, {u"B", dtBoolean}, {u"V", dtVariant}});
  Put(0, Variant(-7LL));
  Put(1, Variant(true));
  Put(2, Variant(u"inside"));
  Int64 i = 0;
  store->GetField(FieldAt(*store, 0), rec, &i, len, blank);
  EXPECT_EQ(i, -7);
  // A Boolean is copied out as a 16-bit word, so the destination needs two bytes; a bool would be
  // too small.
  Word b = 0;
  store->GetField(FieldAt(*store, 1), rec, &b, len, blank);
  EXPECT_EQ(b, 1);
  // The destination for a variant field must be a constructed Variant, because its old value, here
  // 5, gets replaced.
  Variant v(5);
  store->GetField(FieldAt(*store, 2), rec, &v, len, blank);
  EXPECT_EQ(v, Variant(u"inside"));
}

TEST_F(NativeCopy, NullFields) {
  Make({{u"S", dtExtString, 5}, {u"B", dtBlob}, {u"I", dtInt32}});
  std::memset(dest, 0xEE, sizeof(dest));
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(len, 0);
  // A caller has to look at the null state first, since the destination keeps whatever it held
  // before.
  EXPECT_EQ(dest[0], 0xEE) << "nothing copied";

  // A null blob field still hands out its object.
  void* handle = nullptr;
  store->GetField(FieldAt(*store, 1), rec, &handle, len, blank);
  EXPECT_TRUE(blank);
  // The object pointer itself is copied out, so that a caller can fill the blob of a field that is
  // still null.
  EXPECT_EQ(handle, store->GetBlob(FieldAt(*store, 1), rec));

  // Without a destination only the null state is answered.
  store->GetField(FieldAt(*store, 2), rec, nullptr, len, blank);
  EXPECT_TRUE(blank);
}

TEST_F(NativeCopy, LengthWordIsBoundedBySlot) {
  Make({{u"S", dtString, 4}});
  Put(0, Variant("abcd"));
  const Word bogus = 500;  // a damaged length word must not read past the slot
  // Overwrites the length word directly in the record, bypassing the checks that a put would make.
  std::memcpy(rec + FieldAt(*store, 0)->FOffset, &bogus, 2);
  store->GetField(FieldAt(*store, 0), rec, dest, len, blank);
  EXPECT_EQ(len, 4);
  Variant v;
  store->GetFieldAsVariant(FieldAt(*store, 0), rec, v);
  EXPECT_EQ(v, Variant("abcd"));
}

// A damaged length word of a heap string reads no further than its heap buffer; one of an
// in-record value no further than its slot. Each kind of value is bounded on its own.
struct BoundCase {
  const char* label;
  Word type;
  Word length;
  Variant value;
  Integer maxUnits;  // the most value units a read may deliver
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }

// Joins the parameter interface to the existing fixture, which supplies Make, Put and the
// clean-up.
class LengthWordBound : public NativeCopy, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(LengthWordBound, ReadStaysInsideTheValue) {
  const BoundCase& c = GetParam();
  Make({{u"F", c.type, c.length}});
  TFieldDesc* f = FieldAt(*store, 0);
  Put(0, c.value);
  // Larger than each slot and heap buffer in the table, so a read that trusted the word would
  // exceed the case's limit.
  const Word bogus = 1000;
  std::memcpy(rec + f->FOffset, &bogus, 2);

  // Has room for 1000 units of either width plus a terminator. If the limit were ignored, the
  // checks below would report it and the destination would not overflow.
  std::vector<Byte> big(4 * bogus + 8);
  store->GetField(f, rec, big.data(), len, blank);
  EXPECT_LE(len, c.maxUnits);
  Variant v;
  store->GetFieldAsVariant(f, rec, v);
  // Counts in the unit of the value: array elements for byte strings, characters for text. The
  // result can be compared with the same limit as the native length.
  const Integer units = v.VType() == (varArray | varByte) ? static_cast<Integer>(v.Bytes().size())
                                                         : static_cast<Integer>(v.AsString().size());
  EXPECT_LE(units, c.maxUnits);
}

// For heap values the limit is the buffer and not the text: "abc" in UTF-16 with its NUL fills 8
// bytes, which is 4 units, and 3 plain bytes also get a buffer of 8. For values inside the record
// the limit is the declared length, such as 4 or 38.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LengthWordBound,
    ::testing::Values(
        // Heap buffers come in 8-byte size classes: "abcd" and its NUL take an 8-byte buffer.
        BoundCase{"ext string", dtExtString, 20, Variant("abcd"), 8},
        BoundCase{"ext wide string", dtExtWideString, 20, Variant(u"abc"), 4},
        BoundCase{"ext var bytes", dtExtVarBytes, 0, Variant(TBytes{1, 2, 3}), 8},
        BoundCase{"wide string", dtWideString, 4, Variant(u"abcd"), 4},
        BoundCase{"var bytes", dtVarBytes, 4, Variant(TBytes{1, 2}), 4},
        BoundCase{"bytes", dtBytes, 4, Variant(TBytes{1, 2, 3}), 4},
        BoundCase{"guid", dtGuid, 38, Variant(u"{12345678-1234-1234-1234-123456789ABC}"), 38}));

// A builder may give a dtInt8 or dtUInt8 field a slot of one byte: the value takes that one
// byte and the next field's bytes stay as they are.
TEST_F(NativeCopy, OneByteIntegerSlots) {
  store = std::make_unique<TMemData>();
  // Keeps the store from laying out the fields by itself, because the sizes must be changed to 1
  // before InitFields works out the offsets.
  store->SetAutoInitFields(false);
  AddTestFields(*store, {{u"A", dtInt8}, {u"B", dtUInt8}, {u"C", dtInt8}});
  for (Integer i = 0; i < 3; ++i) FieldAt(*store, i)->FSize = 1;
  store->InitFields();
  // Confirms that the fields lie directly next to each other, without which the neighbour check
  // below would prove nothing.
  ASSERT_EQ(FieldAt(*store, 1)->FOffset, 1);
  ASSERT_EQ(FieldAt(*store, 2)->FOffset, 2);
  buf = store->NewRecBuf();
  rec = static_cast<Byte*>(buf.get());
  store->InitRecord(rec);

  // Filled from the last slot to the first, so a put that wrote two bytes would damage a neighbour
  // that already has its value.
  Put(2, Variant(9));
  Put(1, Variant(200));
  Put(0, Variant(-5));
  // -5 is 0xFB as a single byte. It reads back as -5 because the type is signed, while the 200 in
  // the unsigned field stays 200.
  EXPECT_EQ(Bytes(rec, rec + 3), (Bytes{0xFB, 200, 9}));
  Variant v;
  store->GetFieldAsVariant(FieldAt(*store, 0), rec, v);
  EXPECT_EQ(v, Variant(static_cast<signed char>(-5)));
  store->GetFieldAsVariant(FieldAt(*store, 1), rec, v);
  EXPECT_EQ(v, Variant(static_cast<unsigned char>(200)));
  store->GetFieldAsVariant(FieldAt(*store, 2), rec, v);
  EXPECT_EQ(v, Variant(static_cast<signed char>(9)));
}

// ---- Blobs ----------------------------------------------------------------------------------

class BlobFields : public NativeCopy {
protected:
  // The blob is the second field, with index 1, so its null byte is the second one behind the
  // record data.
  void SetUp() override { Make({{u"I", dtInt32}, {u"B", dtBlob}}); }
  TFieldDesc* B() { return FieldAt(*store, 1); }
  TBlob* Blob() { return store->GetBlob(B(), rec); }
};

TEST_F(BlobFields, ContentMakesANullBlobNonNull) {
  EXPECT_TRUE(store->GetNull(B(), rec));
  const Bytes ten(10, 7);
  // Writes to the blob object directly, so the store hears nothing of the change and the record's
  // null byte still says null.
  Blob()->Write(0, 10, ten.data());
  Byte* nullByte = rec + store->DataSize() + 1;
  EXPECT_EQ(*nullByte, 1);
  // Asking for the null state also corrects the stored byte: GetNull looks at the blob's size and
  // clears the byte when there is content.
  EXPECT_FALSE(store->GetNull(B(), rec));
  EXPECT_EQ(*nullByte, 0) << "the null byte follows the content";
}

TEST_F(BlobFields, EmptyBlobStaysNull) {
  Blob()->SetAsAnsiString("");
  EXPECT_TRUE(store->GetNull(B(), rec));
  EXPECT_EQ(rec[store->DataSize() + 1], 1);
  EXPECT_EQ(store->GetBlobSize(B(), rec), 0u);
}

TEST_F(BlobFields, SetNullEmptiesTheBlob) {
  store->PutFieldAsVariant(B(), rec, Variant("abc"));
  // Setting null also clears the blob. If content stayed behind, the next GetNull would find it
  // and make the field non-null again.
  store->SetNull(B(), rec, true);
  EXPECT_EQ(Blob()->GetSize(), 0u);
  EXPECT_TRUE(store->GetNull(B(), rec));
}

TEST_F(BlobFields, ReadsWithTheRollbackView) {
  store->PutFieldAsVariant(B(), rec, Variant("abc"));
  // Makes "abc" the committed content, so that the next put saves it as the rollback copy and the
  // two versions differ in length as well as in text.
  Blob()->Commit();
  store->PutFieldAsVariant(B(), rec, Variant("wxyz"));
  ASSERT_TRUE(Blob()->CanRollback());

  // The last argument chooses the version: true reads the 3 saved bytes, false the 4 current ones.
  EXPECT_EQ(store->GetBlobSize(B(), rec, true), 3u);
  EXPECT_EQ(store->GetBlobSize(B(), rec, false), 4u);
  char out[8] = {};
  // Five bytes are asked for at position 1 of "abc", and the two that remain are delivered. The
  // zeroed buffer supplies the NUL for the comparison.
  EXPECT_EQ(store->ReadBlob(B(), rec, 1, 5, out, true), 2u);
  EXPECT_STREQ(out, "bc");
  EXPECT_EQ(store->ReadBlob(B(), rec, 0, 0, out, false), 4u);
  EXPECT_EQ(std::string(out, 4), "wxyz");

  Variant v;
  store->GetFieldAsVariant(B(), rec, v, true);
  EXPECT_EQ(v, Variant(TBytes{'a', 'b', 'c'}));
  store->GetFieldAsVariant(B(), rec, v, false);
  EXPECT_EQ(v, Variant(TBytes{'w', 'x', 'y', 'z'}));
  EXPECT_FALSE(Blob()->GetUseRollback()) << "the view is switched back";
}

TEST_F(BlobFields, Errors) {
  try {
    store->GetBlob(FieldAt(*store, 0), rec);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Field is not BLOB");
  }
  EXPECT_THROW(store->SetBlob(FieldAt(*store, 0), rec, nullptr), Exception);

  // Keeps the pointer, because the next line takes the blob out of the record without freeing it.
  TBlob* blob = Blob();
  store->SetBlob(B(), rec, nullptr);
  try {
    store->GetBlob(B(), rec);
    FAIL() << "no error";
  } catch (const EAssertionFailed& e) {
    // The message names the field and its index, so a missing object can be traced to its field.
    EXPECT_EQ(std::string(e.what()).rfind("Object for field B (1) = nil", 0), 0u) << e.what();
  }
  // Puts the object back so that TearDown finds the record complete and releases the blob.
  store->SetBlob(B(), rec, blob);
}

// ---- Rounding -------------------------------------------------------------------------------

TEST(RoundToScale, Rules) {
  // A scale of 2 keeps two decimals. Scales of 0 and below mean no rounding at all, not rounding
  // to whole numbers, so 2.675 and 2.5 in the next lines come back unchanged.
  EXPECT_EQ(TData::RoundToScale(3.14159, 2), 3.14);
  EXPECT_EQ(TData::RoundToScale(2.675, 0), 2.675);
  EXPECT_EQ(TData::RoundToScale(2.5, -1), 2.5);
  EXPECT_EQ(TData::RoundToScale(-0.125, 2), -0.13) << "halves away from zero";
  EXPECT_EQ(TData::RoundToScale(0.0, 3), 0.0);
  EXPECT_EQ(TData::RoundToScale(5e-324, 3), 5e-324) << "denormals stay";
  // At this size a double has steps of one half, so there are no finer decimals to round and the
  // value must come back exactly as it was.
  EXPECT_EQ(TData::RoundToScale(2251799813685248.0, 5), 2251799813685248.0) << "2^51";
  EXPECT_EQ(TData::RoundToScale(1.5, 1), 1.5) << "already exact";
  // Infinity has to pass through as it is; scaling it up and down again must not turn it into
  // something else.
  EXPECT_TRUE(std::isinf(TData::RoundToScale(INFINITY, 2)));
}

}  // namespace
