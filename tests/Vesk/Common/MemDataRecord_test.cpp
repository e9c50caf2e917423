// Record layout and data lifecycle: offsets, record size, unique field names, lifecycle
// frame, record initialisation, complex values and the native date forms.
#include "MemData.h"
#include "MemDataTestStore.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// ---- Layout --------------------------------------------------------------------------

TEST(RecordLayout, WorkedExample) {
  auto d = MakeTestStore({{u"ID", dtInt32}, {u"NAME", dtString, 10}, {u"TXT", dtWideString, 5}, {u"B", dtBlob}});
  struct Expect {
    Integer offset, dataOffset, size;
  };
  // NAME takes 2 bytes ahead of its data, 10 characters and 1 closing byte, 13 in all, so it ends
  // at 17. TXT is a wide string and must start on an even offset, hence 18, and takes 2 + 5 * 2 +
  // 2 = 14 bytes. B follows at 32 with an 8-byte slot, which gives the data size of 40.
  const Expect expect[] = {{0, 0, 4}, {4, 6, 13}, {18, 20, 14}, {32, 32, 8}};
  for (Integer i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FieldAt(*d, i)->FOffset, expect[i].offset);
    EXPECT_EQ(FieldAt(*d, i)->FDataOffset, expect[i].dataOffset);
    EXPECT_EQ(FieldAt(*d, i)->FSize, expect[i].size);
  }
  EXPECT_EQ(d->DataSize(), 40);
  // One null byte per field follows the data: 40 + 4 = 44, already even, so no padding is added.
  EXPECT_EQ(d->RecordSize(), 44);
  EXPECT_EQ(d->BlockMan->RecordSize, 44);
  EXPECT_TRUE(d->HasBlobFields());
  EXPECT_TRUE(d->HasComplexFields());

  // The null bytes follow the data area in field-number order.
  auto buf = d->NewRecBuf();
  d->InitRecord(buf.get());
  auto* rec = static_cast<Byte*>(buf.get());
  // Clearing the null mark of the third field must change only byte 40 + 2. The other three keep
  // the 1 that InitRecord gave them.
  d->SetNull(FieldAt(*d, 2), rec, false);
  EXPECT_EQ(rec[40], 1);
  EXPECT_EQ(rec[41], 1);
  EXPECT_EQ(rec[42], 0);
  EXPECT_EQ(rec[43], 1);
}

// One row of the layout table: the fields to define, the offset expected for each of them, and the
// two sizes. The offsets list drives the checking loop, so it needs one entry per field.
struct LayoutCase {
  const char* label;
  std::vector<TTestField> fields;
  std::vector<Integer> offsets;
  Integer dataSize, recordSize;
};

class RecordLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayoutTable, OffsetsAndSizes) {
  const LayoutCase& c = GetParam();
  auto d = std::make_unique<TMemData>();
  // The descriptors are added by hand here, so the store must not build its own set.
  d->SetAutoInitFields(false);
  for (const TTestField& f : c.fields) AddTestFields(*d, {f});
  for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(FieldAt(*d, static_cast<Integer>(i))->FOffset, c.offsets[i]) << i;
  EXPECT_EQ(d->DataSize(), c.dataSize);
  EXPECT_EQ(d->RecordSize(), c.recordSize);
  // The record size is rounded up to an even number even where the data size is odd, as in the 19
  // + 3 = 22 and 15 + 2 = 17 to 18 cases.
  EXPECT_EQ(d->RecordSize() % 2, 0);
}

// GoogleTest finds this overload through the namespace of LayoutCase and prints the label. Without
// it a failing case would be shown as a dump of raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

// Only dtWideString is moved to an even offset. After a 5-byte string it starts at 6, while
// dtExtWideString stays at 5 and dtInt64 stays at 3 after a 3-byte string. An int8 field occupies
// 2 bytes, so its record is 2 + 1 rounded up to 4.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordLayoutTable,
    ::testing::Values(
        LayoutCase{"int8", {{u"A", dtInt8}}, {0}, 2, 4},
        LayoutCase{"int32", {{u"A", dtInt32}}, {0}, 4, 6},
        LayoutCase{"wide after odd string", {{u"A", dtString, 2}, {u"W", dtWideString, 3}}, {0, 6}, 16, 18},
        LayoutCase{"ext wide not aligned", {{u"A", dtString, 2}, {u"W", dtExtWideString}}, {0, 5}, 15, 18},
        LayoutCase{"odd int64 unaligned", {{u"A", dtString, 0}, {u"B", dtInt64}, {u"C", dtFloat}}, {0, 3, 11}, 19, 22},
        LayoutCase{"no fields", {}, {}, 0, 0}));

TEST(RecordLayout, BadFieldNumberIsRefused) {
  TMemData d;
  d.SetAutoInitFields(false);
  auto f = d.CreateFieldDesc();
  f->SetDataType(dtInt32);
  f->FSize = 4;
  f->FFieldNo = 0;  // would put its null byte into the data area
  // The list takes ownership of the descriptor and f is empty from here on, so everything must be
  // set on it before this line.
  d.Fields().Add(std::unique_ptr<TObject>(std::move(f)));
  EXPECT_THROW(d.InitFields(), EAssertionFailed);
}

// ---- InitRecord ------------------------------------------------------------------------

TEST(InitRecord, WithoutComplexFieldsKeepsDataArea) {
  auto d = MakeTestStore({{u"A", dtInt32}, {u"B", dtString, 3}});
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  // The pattern differs from both 0 and 1, so a byte that InitRecord leaves alone can be told from
  // one it writes.
  std::memset(rec, 0xAB, static_cast<size_t>(d->RecordSize()));
  d->InitRecord(rec);
  for (Integer i = 0; i < d->DataSize(); ++i) EXPECT_EQ(rec[i], 0xAB) << i;
  EXPECT_EQ(rec[d->DataSize()], 1);
  EXPECT_EQ(rec[d->DataSize() + 1], 1);
  EXPECT_TRUE(d->GetNull(FieldAt(*d, 0), rec));
  EXPECT_TRUE(d->GetNull(FieldAt(*d, 1), rec));
}

// With a blob in the record the data area holds object slots. Stale bytes there would be taken for
// a live object when the slot is read or freed, so InitRecord clears the whole area and not just
// the null bytes.
TEST(InitRecord, WithComplexFieldsZeroesEverything) {
  auto d = MakeTestStore({{u"A", dtInt32}, {u"B", dtBlob}});
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  std::memset(rec, 0xAB, static_cast<size_t>(d->RecordSize()));
  d->InitRecord(rec);
  for (Integer i = 0; i < d->DataSize(); ++i) EXPECT_EQ(rec[i], 0) << i;
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 1)->FDataOffset), nullptr);
  EXPECT_EQ(rec[d->DataSize()], 1);
  EXPECT_EQ(rec[d->DataSize() + 1], 1);
}

// ---- Unique names ----------------------------------------------------------------------

// A store that builds its own descriptors from a list of names, as a server record set does.
class TNamedStore : public TMemData {
public:
  explicit TNamedStore(std::vector<UnicodeString> names) : FNames(std::move(names)) {}

protected:
  // InitFields reaches this override to obtain the descriptors. It sets both names to the same
  // text, and making FName unique is left to the base class.
  void CreateFieldDescs() override {
    for (const UnicodeString& n : FNames) {
      auto f = CreateFieldDesc();
      f->FName = n;
      f->FActualName = n;
      f->SetDataType(dtInt32);
      f->FSize = 4;
      // Field numbers start at 1, and the count is read before the descriptor is added: the first
      // field sees 0 and gets 1.
      f->FFieldNo = static_cast<Word>(Fields().Count() + 1);
      Fields().Add(std::unique_ptr<TObject>(std::move(f)));
    }
  }

private:
  std::vector<UnicodeString> FNames;
};

// The names given to the store and the FName values expected after InitFields, position by
// position. The two lists must be equally long because the test indexes both with one counter.
struct NamesCase {
  std::vector<UnicodeString> in, out;
};

class UniqueNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(UniqueNames, Table) {
  const NamesCase& c = GetParam();
  TNamedStore d(c.in);
  d.InitFields();
  // This has to be a fatal check, since the loop below would otherwise index fields that do not
  // exist.
  ASSERT_EQ(d.Fields().Count(), static_cast<Integer>(c.out.size()));
  for (size_t i = 0; i < c.out.size(); ++i) {
    EXPECT_EQ(ToUtf8(FieldAt(d, static_cast<Integer>(i))->FName), ToUtf8(c.out[i])) << i;
    // Renaming touches FName only. FActualName keeps the name as it was supplied, duplicates and
    // empty names included.
    EXPECT_EQ(ToUtf8(FieldAt(d, static_cast<Integer>(i))->FActualName), ToUtf8(c.in[i])) << i;
  }
}

void PrintTo(const NamesCase& c, std::ostream* os) {
  for (const auto& n : c.in) *os << ToUtf8(n) << ' ';
}

// The first holder of a name keeps it, and later ones get the lowest free suffix from 1, compared
// without regard to case, accented letters included. In the second case ID cannot become ID_1
// because the last field already has that name, so it takes ID_2, and the third field then has to
// go on to id_3. Empty names count from 0.
INSTANTIATE_TEST_SUITE_P(
    Names, UniqueNames,
    ::testing::Values(NamesCase{{u"id", u"ID", u"id"}, {u"id", u"ID_1", u"id_2"}},
                      NamesCase{{u"id", u"ID", u"id", u"ID_1"}, {u"id", u"ID_2", u"id_3", u"ID_1"}},
                      NamesCase{{u""}, {u"_0"}},
                      NamesCase{{u"a", u"b", u"c"}, {u"a", u"b", u"c"}},
                      NamesCase{{u"b", u"a", u"B", u"A"}, {u"b", u"a", u"B_1", u"A_1"}},
                      NamesCase{{u"x", u"", u"X", u""}, {u"x", u"_0", u"X_1", u"_1"}},
                      NamesCase{{u"\u00e9t\u00e9", u"\u00c9T\u00c9"}, {u"\u00e9t\u00e9", u"\u00c9T\u00c9_1"}},
                      NamesCase{{u"\u00e9", u"\u00c9", u"\u00e9"}, {u"\u00e9", u"\u00c9_1", u"\u00e9_2"}},
                      NamesCase{{u"\u00c9t\u00e9", u"x", u"\u00e9T\u00c9", u"\u00e9t\u00e9", u"\u00c9T\u00c9"},
                                {u"\u00c9t\u00e9", u"x", u"\u00e9T\u00c9_1", u"\u00e9t\u00e9_2", u"\u00c9T\u00c9_3"}}));

TEST(UniqueNames, FindFieldPrefersVisibleNames) {
  TNamedStore d({u"ID", u"id"});
  d.InitFields();
  EXPECT_EQ(ToUtf8(FieldAt(d, 1)->FName), "id_1");
  // Both sides of a clash are marked, including the first field, whose visible name did not
  // change.
  EXPECT_TRUE(FieldAt(d, 0)->FReserved);
  EXPECT_TRUE(FieldAt(d, 1)->FReserved);
  EXPECT_EQ(d.FindField(u"id_1"), FieldAt(d, 1));
  EXPECT_EQ(d.FindField(u"ID"), FieldAt(d, 0));
  // The second field was supplied as exactly "id", yet the first one is found: its visible name ID
  // matches without regard to case, and visible names win over the supplied ones.
  EXPECT_EQ(d.FindField(u"id"), FieldAt(d, 0));
  EXPECT_EQ(d.FindField(u"nothing"), nullptr);
}

// ---- Lifecycle ---------------------------------------------------------------------------

class TFrameStore : public TMemData {
public:
  // Close has to run while this class still exists. Once the base destructor starts, virtual calls
  // no longer reach the overrides here, and the hooks and the call list are already destroyed.
  ~TFrameStore() override { Close(); }

  // Hooks run inside InternalOpen and InternalClose after the call has been logged, so a hook that
  // throws still leaves its entry in calls.
  std::function<void()> onOpen, onClose;
  std::vector<std::string> calls;

protected:
  void InternalPrepare() override { calls.push_back("prepare"); }
  void InternalUnPrepare() override { calls.push_back("unprepare"); }
  void InternalOpen(bool) override {
    calls.push_back("open");
    if (onOpen) onOpen();
  }
  void InternalClose() override {
    calls.push_back("close");
    if (onClose) onClose();
  }
  void CreateFieldDescs() override {
    calls.push_back("fields");
    auto f = CreateFieldDesc();
    f->FName = u"A";
    f->SetDataType(dtExtString);
    f->FLength = 10;
    f->FSize = 10;
    f->FFieldNo = 1;
    Fields().Add(std::unique_ptr<TObject>(std::move(f)));
  }
};

// Stores one row with the text in the first field. The local buffer goes away on return, while the
// row and its heap string stay with the store.
void AppendText(TMemData& d, const char* text) {
  auto buf = d.NewRecBuf();
  d.InitRecord(buf.get());
  d.PutFieldAsVariant(FieldAt(d, 0), buf.get(), Variant(text));
  d.AppendRecord(buf.get());
}

TEST(Lifecycle, CloseDropsAutomaticFieldsUnlessPrepared) {
  TFrameStore d;
  d.InitFields();
  d.Open();
  EXPECT_TRUE(d.GetActive());
  d.Close();
  EXPECT_FALSE(d.GetActive());
  EXPECT_EQ(d.Fields().Count(), 0);

  // Between Prepare and UnPrepare the descriptors outlive Close, so the count stays 1 until
  // UnPrepare drops them.
  d.Prepare();
  d.InitFields();
  d.Open();
  d.Close();
  EXPECT_EQ(d.Fields().Count(), 1);
  d.UnPrepare();
  EXPECT_EQ(d.Fields().Count(), 0);
  // Each round logs "fields" once, from the explicit InitFields. Open finds the descriptors in
  // place and does not build them again.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"fields", "open", "close", "prepare", "fields", "open", "close",
                                               "unprepare"}));
}

TEST(Lifecycle, FailedOpenFreesTheRowsAndStaysInactive) {
  TFrameStore d;
  d.InitFields();
  // The row is added before the throw, so Open has something to clean up: the row, its block and
  // its heap string.
  d.onOpen = [&d] {
    AppendText(d, "row");
    throw EConvertError(u"open failed");
  };
  EXPECT_THROW(d.Open(), EConvertError);
  EXPECT_FALSE(d.GetActive());
  EXPECT_EQ(d.GetRecordCount(), 0);
  EXPECT_EQ(d.BlockMan->FirstBlock, nullptr);
  EXPECT_TRUE(d.StringHeap().Empty());
}

TEST(Lifecycle, FailedCloseStillResets) {
  TFrameStore d;
  d.InitFields();
  d.Open();
  AppendText(d, "row");
  d.onClose = [] { throw EConvertError(u"close failed"); };
  EXPECT_THROW(d.Close(), EConvertError);
  EXPECT_FALSE(d.GetActive());
  EXPECT_EQ(d.GetRecordCount(), 0);
  EXPECT_EQ(d.BlockMan->FirstBlock, nullptr);
  // The destructor calls Close again, and an exception leaving a destructor would end the program,
  // so the throwing hook is removed first.
  d.onClose = nullptr;
}

TEST(Lifecycle, OpenTwiceOpensOnce) {
  TFrameStore d;
  d.InitFields();
  d.Open();
  d.Open();
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "open"), 1);
}

TEST(Lifecycle, RecordOperationsAreAbstractInTheBase) {
  // A plain TData has no record storage. The kind of exception is left open on purpose: the test
  // only requires that none of these calls returns quietly.
  TData d;
  Byte buf[8] = {};
  EXPECT_ANY_THROW(d.GetRecord(buf));
  EXPECT_ANY_THROW(d.GetNextRecord(buf));
  EXPECT_ANY_THROW(d.PutRecord(buf));
  EXPECT_ANY_THROW(d.AppendRecord(buf));
  EXPECT_ANY_THROW(d.InsertRecord(buf));
}

// ---- Complex values ----------------------------------------------------------------------

TEST(ComplexFields, CreateAndFree) {
  auto d = MakeTestStore({{u"S", dtExtString}, {u"B", dtBlob}, {u"W", dtWideMemo}, {u"V", dtVariant}, {u"I", dtInt32}});
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  d->InitRecord(rec);
  d->CreateComplexFields(rec, false);
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 1)->FDataOffset), nullptr) << "blobs only WithBlob";
  EXPECT_NE(TData::InternalGetObject(rec + FieldAt(*d, 3)->FDataOffset), nullptr);
  d->FreeComplexFields(rec, false);
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 3)->FDataOffset), nullptr);
  // The second pass creates the blobs too, so from here on all three object slots, B, W and V, are
  // filled.
  d->CreateComplexFields(rec, true);

  TBlob* b = d->GetBlob(FieldAt(*d, 1), rec);
  TBlob* w = d->GetBlob(FieldAt(*d, 2), rec);
  EXPECT_TRUE(b->InheritsFrom(TCompressedBlob::StaticClass()));
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_TRUE(w->IsUnicode());
  EXPECT_TRUE(b->GetRollbackEnabled());
  auto* v = ObjectAs<TVariantObject>(TData::InternalGetObject(rec + FieldAt(*d, 3)->FDataOffset));
  ASSERT_NE(v, nullptr);

  // A second holder keeps the objects alive and the slots set.
  b->AddRef();
  // The record gives up its one reference to each object. W and V had no other holder, so they are
  // destroyed and their slots cleared, while b goes from 2 references to 1.
  d->FreeComplexFields(rec, true);
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 1)->FDataOffset), b);
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 2)->FDataOffset), nullptr);
  EXPECT_EQ(TData::InternalGetObject(rec + FieldAt(*d, 3)->FDataOffset), nullptr);
  EXPECT_EQ(b->RefCount(), 1);
  // Drops the reference taken by AddRef above, which is the last one left.
  b->Free();
}

TEST(ComplexFields, HeapStringWithSecondHolderKeepsItsAddress) {
  auto d = MakeTestStore({{u"S", dtExtString, 20}});
  TFieldDesc* f = FieldAt(*d, 0);
  auto buf = d->NewRecBuf();
  auto* rec = static_cast<Byte*>(buf.get());
  d->InitRecord(rec);
  d->PutFieldAsVariant(f, rec, Variant("shared"));
  void* heapBuf = TData::InternalGetObject(rec + f->FDataOffset);
  ASSERT_NE(heapBuf, nullptr);
  d->StringHeap().AddRef(heapBuf);
  // Heap strings count from 100: 101 is one holder and 102 is two, here the record and this test.
  EXPECT_EQ(TStringHeap::GetRefCount(heapBuf), 102);

  d->FreeComplexField(rec, f);
  EXPECT_EQ(TData::InternalGetObject(rec + f->FDataOffset), heapBuf);
  EXPECT_EQ(TStringHeap::GetRefCount(heapBuf), 101);
  // The slot still holds the address, so a second release is possible. It gives back the reference
  // the test took and brings the count from 101 to 100.
  d->FreeComplexField(rec, f);
  EXPECT_EQ(TData::InternalGetObject(rec + f->FDataOffset), nullptr);
  EXPECT_EQ(TStringHeap::GetRefCount(heapBuf), 100) << "back in its free list";
}

// ---- Dates -------------------------------------------------------------------------------

TEST(DateForms, RecordToNative) {
  TData d;
  struct Case {
    double dt;
    Byte format;
    double expect;  // the native value (integers widened)
  };
  const double y2k = EncodeDate(2000, 1, 1);
  // Day numbers have 0001-01-01 as 1, so 1899-12-30, the zero of the record form, is 693594 and
  // 2000-01-01 is 693594 + 36526 = 730120. For a negative value the fraction still counts forward
  // within the day: -5.25 is day 693594 - 5 = 693589 at 06:00, or 21600000 ms.
  const Case cases[] = {
      {0.0, 3, 693594}, {y2k, 3, 730120}, {y2k + 0.5, 3, 730120}, {0.75, 2, 64800000},
      {y2k + 0.25, 0, 730120.0 * 86400000 + 21600000}, {-5.25, 3, 693589}, {-5.25, 2, 21600000},
      {y2k, 1, y2k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dt);
    SCOPED_TRACE(static_cast<int>(c.format));
    // Formats 2 and 3 write a 32-bit integer and the others a double, so the target variable must
    // match the format.
    if (c.format == 2 || c.format == 3) {
      Integer out = -1;
      d.GetDateFromBuf(&c.dt, &out, c.format);
      EXPECT_EQ(out, static_cast<Integer>(c.expect));
    } else {
      double out = -1;
      d.GetDateFromBuf(&c.dt, &out, c.format);
      EXPECT_EQ(out, c.expect);
    }
  }
}

TEST(DateForms, NativeToRecord) {
  TData d;
  double out = -1;
  const Integer noon = 43200000;
  d.PutDateToBuf(&out, &noon, 2);
  EXPECT_EQ(out, 0.5);
  const Integer y2kDay = 730120;
  d.PutDateToBuf(&out, &y2kDay, 3);
  EXPECT_EQ(out, EncodeDate(2000, 1, 1));

  // Format 0 takes the milliseconds to the nearest integer, halves to even.
  const double base = 730120.0 * 86400000;
  // 1000.5 goes down to 1000 and 1001.5 goes up to 1002, which gives 1 s 0 ms and 1 s 2 ms. Both
  // halves are exact in a double of this size.
  const double halfUp = base + 1000.5, halfDown = base + 1001.5;
  d.PutDateToBuf(&out, &halfUp, 0);
  EXPECT_DOUBLE_EQ(out, EncodeDateTime(2000, 1, 1, 0, 0, 1, 0));
  d.PutDateToBuf(&out, &halfDown, 0);
  EXPECT_DOUBLE_EQ(out, EncodeDateTime(2000, 1, 1, 0, 0, 1, 2));

  // Round trip of a moment before 1899-12-30 (negative-day form).
  const double early = -5.25;
  double ms;
  d.GetDateFromBuf(&early, &ms, 0);
  // The milliseconds describe day 693589 at 06:00. Adding the quarter day to -5 arithmetically
  // would give -4.75, so the way back has to subtract the fraction for negative days.
  d.PutDateToBuf(&out, &ms, 0);
  EXPECT_EQ(out, -5.25);
}

TEST(DateForms, InvalidNativeValues) {
  TData d;
  // The 7 is a marker: every refused conversion below must leave it in place.
  double out = 7;
  const Integer zeroDay = 0;
  try {
    d.PutDateToBuf(&out, &zeroDay, 3);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    // The message shows the day and the milliseconds with a dot between them, so day 0 reads as
    // 0.0.
    EXPECT_STREQ(e.what(), "'0.0' is not a valid timestamp");
  }
  const Integer negMs = -1;
  EXPECT_THROW(d.PutDateToBuf(&out, &negMs, 2), EConvertError);
  const double huge = 1e300;
  EXPECT_THROW(d.PutDateToBuf(&out, &huge, 0), EConvertError);
  // Past 9999-12-31 in each native form.
  const Integer dayAfterLast = 3652060;
  try {
    d.PutDateToBuf(&out, &dayAfterLast, 3);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'3652060.0' is not a valid timestamp");
  }
  const double msAfterLast = 3652060.0 * 86400000;
  EXPECT_THROW(d.PutDateToBuf(&out, &msAfterLast, 0), EConvertError);
  // The two limits are one day outside the range: 2958466 + 693594 = 3652060 and -693594 + 693594
  // = 0. NaN is in the list because it compares false with everything and could slip through a
  // simple range test.
  for (const double dt : {1e15, -1e15, std::nan(""), 2958466.0, -693594.0}) {
    SCOPED_TRACE(dt);
    EXPECT_THROW(d.PutDateToBuf(&out, &dt, 1), EConvertError);
  }
  EXPECT_EQ(out, 7) << "nothing written on failure";

  // The last day and the first one are accepted.
  const Integer lastDay = 3652059, firstDay = 1;
  d.PutDateToBuf(&out, &lastDay, 3);
  EXPECT_EQ(out, EncodeDate(9999, 12, 31));
  d.PutDateToBuf(&out, &firstDay, 3);
  EXPECT_EQ(out, EncodeDate(1, 1, 1));
}

// Record values come straight from the converters: one outside the range fails on reading
// instead of turning into some plausible day.
TEST(DateForms, RecordValuesOutsideTheRangeFail) {
  TData d;
  // 3e9 and 1e300 do not fit a 32-bit day number, so the range has to be checked before the value
  // is converted to an integer.
  for (const double dt : {1e15, -1e15, std::nan(""), 1e300, 3e9, -693594.0, 2958466.0}) {
    for (const Byte format : {Byte(0), Byte(2), Byte(3)}) {
      SCOPED_TRACE(dt);
      SCOPED_TRACE(static_cast<int>(format));
      double out = 7;  // wide enough for every form
      EXPECT_THROW(d.GetDateFromBuf(&dt, &out, format), EConvertError);
      EXPECT_EQ(out, 7);
    }
  }
  const double first = -693593.0;  // 0001-01-01
  Integer day = 0;
  d.GetDateFromBuf(&first, &day, 3);
  EXPECT_EQ(day, 1);
}

}  // namespace
