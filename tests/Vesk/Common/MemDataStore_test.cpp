// In-memory record store: appending, numbering, forward navigation and the release of all
// rows, with live-object and heap counters showing that nothing is left behind.
#include "MemData.h"
#include "MemDataTestStore.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Number of counting blobs and variants alive at the moment. The fixture sets it to 0 before each
// test and expects 0 again afterwards.
int gLiveObjects = 0;

// Packed header fields may be misaligned: compare copies, never references to them.
template <class T>
T Val(T value) {
  return value;
}

// The destructor is protected, so an instance goes away only through its reference count. The
// counter therefore drops exactly when the last holder lets go.
class TCountingBlob : public TCompressedBlob {
public:
  explicit TCountingBlob(bool IsUnicode) : TCompressedBlob(IsUnicode) { ++gLiveObjects; }

protected:
  ~TCountingBlob() override { --gLiveObjects; }
};

class TCountingVariant : public TVariantObject {
public:
  TCountingVariant() { ++gLiveObjects; }

protected:
  ~TCountingVariant() override { --gLiveObjects; }
};

// A store whose complex values are counted while they live, and which counts the
// per-record releases of FreeData.
class TCountingStore : public TMemData {
public:
  explicit TCountingStore(std::initializer_list<TTestField> fields) {
    // Set before the fields are added: these descriptors belong to the builder, so Close keeps
    // them and the store can be filled again with the same layout.
    SetAutoInitFields(false);
    AddTestFields(*this, fields);
  }
  // Closing here, and not in the base destructor, keeps the FreeComplexField override and its
  // counter in use while the last rows are released.
  ~TCountingStore() override { Close(); }

  void CreateComplexField(void* RecBuf, TFieldDesc* Field) override {
    Byte* slot = static_cast<Byte*>(RecBuf) + Field->FDataOffset;
    switch (Field->FDataType) {
      case dtBlob:
      case dtMemo:
      case dtWideMemo: {
        auto blob = NewShared<TCountingBlob>(Field->FDataType == dtWideMemo);
        blob->EnableRollback();
        // Detach gives up the local reference without releasing it, so the record slot becomes the
        // one holder of the new blob.
        SetBlob(Field, RecBuf, blob.Detach());
        break;
      }
      case dtVariant: {
        void* handle = NewShared<TCountingVariant>().Detach()->GetGCHandle();
        // The slot holds the handle of the variant object and owns its reference. The bytes are
        // copied because a slot can lie at an odd offset in the record.
        std::memcpy(slot, &handle, sizeof(handle));
        break;
      }
      default:
        TMemData::CreateComplexField(RecBuf, Field);
    }
  }
  void FreeComplexField(void* RecBuf, TFieldDesc* Field) override {
    // Counting calls shows whether FreeData went through the records or dropped their memory as a
    // whole.
    ++freedFields;
    TMemData::FreeComplexField(RecBuf, Field);
  }

  int freedFields = 0;
};

// Builds and appends one record per call, as the metadata builders do.
class TAppender {
public:
  // One buffer serves all records of this appender. Its size follows the field layout at
  // construction, so the fields must be defined first and must not change afterwards.
  explicit TAppender(TMemData& data) : FData(data), FBuf(data.NewRecBuf()) {}
  // Values by field index; Empty leaves a field null.
  void Append(const std::vector<Variant>& values) {
    void* rec = FBuf.get();
    // Clearing the slots from the previous call loses nothing: AppendRecord has passed those
    // values to the stored row. The order matters too, as CreateComplexFields needs cleared slots
    // and the values need their objects in place.
    FData.InitRecord(rec);
    FData.CreateComplexFields(rec, true);
    for (size_t i = 0; i < values.size(); ++i)
      FData.PutFieldAsVariant(FieldAt(FData, static_cast<Integer>(i)), rec, values[i]);
    FData.AppendRecord(rec);
  }
  void* Buf() const { return FBuf.get(); }

private:
  TMemData& FData;
  TRecBufPtr FBuf;
};

Variant FieldValue(TMemData& d, void* rec, Integer i) {
  Variant v;
  d.GetFieldAsVariant(FieldAt(d, i), rec, v);
  return v;
}

// Checks the item list of a store that has only been appended to: links agree in both directions,
// Order runs from 1 without gaps, and no item carries an edit, a rollback copy or a filter result.
void ExpectListInvariants(const TMemData& d) {
  Integer n = 0;
  const TItemHeader* prev = nullptr;
  // Packed header fields may be misaligned: compare copies, never references to them.
  for (const TItemHeader* p = d.FirstItem; p; p = p->Next) {
    ++n;
    const TItemHeader* itemPrev = p->Prev;
    const TItemHeader* rollback = p->Rollback;
    const Integer order = p->Order;
    const Byte flag = p->Flag;
    const TItemStatus status = p->Status;
    const TUpdateRecAction updateResult = p->UpdateResult;
    const TItemFilterState filterResult = p->FilterResult;
    EXPECT_EQ(itemPrev, prev);
    EXPECT_EQ(order, n);
    EXPECT_EQ(flag, TBlockManager::ItemInUse);
    EXPECT_EQ(rollback, nullptr);
    EXPECT_EQ(status, isUnmodified);
    EXPECT_EQ(updateResult, urNone);
    EXPECT_EQ(filterResult, fsNotChecked);
    prev = p;
  }
  // Also holds for an empty list, where prev is still null and n is 0.
  EXPECT_EQ(d.LastItem, prev);
  EXPECT_EQ(n, d.GetRecordCount());
}

// An empty store is at its beginning and its end at once, and it holds no block, no free item and
// no heap string.
void ExpectEmpty(const TMemData& d) {
  EXPECT_EQ(d.GetRecordCount(), 0);
  EXPECT_TRUE(d.GetBOF());
  EXPECT_TRUE(d.GetEOF());
  EXPECT_EQ(d.GetRecordNo(), 0);
  EXPECT_EQ(d.FirstItem, nullptr);
  EXPECT_EQ(d.LastItem, nullptr);
  EXPECT_EQ(d.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(d.BlockMan->FirstFree, nullptr);
  EXPECT_TRUE(d.StringHeap().Empty());
}

class MemStore : public ::testing::Test {
protected:
  void SetUp() override { gLiveObjects = 0; }
  // Runs after the locals of the test body are destroyed, so objects released by the store's
  // destructor are already gone from the count.
  void TearDown() override { EXPECT_EQ(gLiveObjects, 0) << "complex values left alive"; }
};

TEST_F(MemStore, NewStoreIsEmpty) {
  TCountingStore d({{u"I", dtInt32}});
  ExpectEmpty(d);
  d.SetToBegin();
  EXPECT_TRUE(d.GetEOF());
  auto buf = d.NewRecBuf();
  // A known pattern in the buffer shows whether a read on an empty store writes to it.
  std::memset(buf.get(), 0x5C, static_cast<size_t>(d.RecordSize()));
  d.GetNextRecord(buf.get());
  d.GetRecord(buf.get());
  EXPECT_EQ(static_cast<Byte*>(buf.get())[0], 0x5C) << "nothing copied";
  EXPECT_TRUE(d.GetEOF());
  EXPECT_FALSE(d.Fetch());
}

TEST_F(MemStore, AppendNumbersAndNavigatesForward) {
  TCountingStore d({{u"I", dtInt32}, {u"S", dtExtString, 20}, {u"W", dtWideString, 8}, {u"V", dtVariant}});
  TAppender app(d);
  const char* names[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    app.Append({Variant(i + 1), Variant(names[i]), Variant(u"w" + IntToStr(i)), Variant(10 * i)});
    EXPECT_FALSE(d.GetEOF());
    EXPECT_FALSE(d.GetBOF());
    // An appended record becomes the current one, so its number equals the count so far.
    EXPECT_EQ(d.GetRecordNo(), i + 1);
  }
  EXPECT_EQ(d.GetRecordCount(), 3);
  ExpectListInvariants(d);

  auto buf = d.NewRecBuf();
  void* rec = buf.get();
  // The position is now before the first record, so GetNextRecord must come before any value is
  // read.
  d.SetToBegin();
  EXPECT_TRUE(d.GetBOF());
  EXPECT_FALSE(d.GetEOF());
  for (int i = 0; i < 3; ++i) {
    d.GetNextRecord(rec);
    ASSERT_FALSE(d.GetEOF());
    EXPECT_EQ(d.GetRecordNo(), i + 1);
    EXPECT_EQ(FieldValue(d, rec, 0), Variant(i + 1));
    EXPECT_EQ(FieldValue(d, rec, 1), Variant(names[i]));
    EXPECT_EQ(FieldValue(d, rec, 2), Variant::FromOleStr(u"w" + IntToStr(i)));
    EXPECT_EQ(FieldValue(d, rec, 3), Variant(10 * i));
  }
  // GetRecord copies the current record again.
  std::memset(rec, 0, static_cast<size_t>(d.RecordSize()));
  d.GetRecord(rec);
  EXPECT_EQ(FieldValue(d, rec, 0), Variant(3));

  // Reading past the end must leave the last record in the buffer byte for byte, and a further
  // call stays at the end.
  const std::vector<Byte> before(static_cast<Byte*>(rec), static_cast<Byte*>(rec) + d.RecordSize());
  d.GetNextRecord(rec);
  EXPECT_TRUE(d.GetEOF());
  EXPECT_EQ(d.GetRecordNo(), 0);
  EXPECT_EQ(std::vector<Byte>(static_cast<Byte*>(rec), static_cast<Byte*>(rec) + d.RecordSize()), before);
  d.GetNextRecord(rec);
  EXPECT_TRUE(d.GetEOF());

  // A second pass sees the same records.
  d.SetToBegin();
  int seen = 0;
  for (d.GetNextRecord(rec); !d.GetEOF(); d.GetNextRecord(rec)) ++seen;
  EXPECT_EQ(seen, 3);

  d.Close();
  ExpectEmpty(d);
  EXPECT_EQ(d.Fields().Count(), 4) << "fields defined by the builder stay";
}

TEST_F(MemStore, ManyRecordsAcrossBlocksReleaseEverything) {
  TCountingStore d({{u"I", dtInt32}, {u"S", dtExtString, 100}, {u"B", dtBlob}, {u"M", dtWideMemo}, {u"V", dtVariant}});
  TAppender app(d);
  // 25 + 25 + 10 items, so the last block is only partly used.
  const int rows = 60;  // three blocks of 25 items
  for (int i = 0; i < rows; ++i)
    app.Append({Variant(i), Variant("row " + std::to_string(i)), Variant(TBytes(i, 7)),
                i % 2 ? Variant(u"memo") : Variant(), Variant(i)});
  // Three per row: blob, memo and variant. Rows without a memo value count as well, because the
  // object is created before the field is known to stay null.
  EXPECT_EQ(gLiveObjects, rows * 3);
  ExpectListInvariants(d);
  int blocks = 0;
  for (TBlockHeader* b = d.BlockMan->FirstBlock; b; b = b->Next) ++blocks;
  EXPECT_EQ(blocks, 3);

  // Hold a second reference on one record's blob: the record must drop exactly its own.
  auto buf = d.NewRecBuf();
  d.SetToBegin();
  // Eleven steps from the beginning lead to the row with index 10, whose blob was filled with 10
  // bytes.
  for (int i = 0; i <= 10; ++i) d.GetNextRecord(buf.get());
  TBlob* blob = d.GetBlob(FieldAt(d, 2), buf.get());
  EXPECT_EQ(blob->GetSize(), 10u);
  EXPECT_FALSE(d.GetNull(FieldAt(d, 2), buf.get()));
  EXPECT_TRUE(d.GetNull(FieldAt(d, 3), buf.get())) << "row 10 has no memo";
  blob->AddRef();

  d.FreeData();
  // Four releases per row: the heap string, the blob, the memo and the variant. The integer field
  // needs none, so 60 rows give 240.
  EXPECT_EQ(d.freedFields, rows * 4);
  EXPECT_EQ(blob->RefCount(), 1);
  EXPECT_EQ(gLiveObjects, 1);
  blob->Free();
  ExpectEmpty(d);
}

TEST_F(MemStore, SmallHeapStringsAreReleasedWholesale) {
  TCountingStore d({{u"A", dtExtString, 2000}, {u"B", dtExtWideString, 500}, {u"C", dtExtVarBytes}});
  TAppender app(d);
  for (int i = 0; i < 30; ++i)
    app.Append({Variant(std::string(1999, 'a')), Variant(UnicodeString(499, u'b')), Variant(TBytes(2000, 1))});
  // While every string came from the heap's own blocks, the heap can be dropped in one go. That
  // works here because the fields are heap strings only, with no blob or variant to release one by
  // one.
  EXPECT_FALSE(d.StringHeap().SysGetMem());
  d.FreeData();
  EXPECT_EQ(d.freedFields, 0) << "no record walked";
  ExpectEmpty(d);
}

TEST_F(MemStore, SystemMemoryStringsAreReleasedRecordByRecord) {
  TCountingStore d({{u"A", dtExtString, 3000}, {u"I", dtInt32}});
  TAppender app(d);
  app.Append({Variant("small"), Variant(1)});
  // One string over the small size is enough to switch the whole store to release by record, so
  // the two rows with small strings are walked as well.
  app.Append({Variant(std::string(2500, 'x')), Variant(2)});
  app.Append({Variant("small too"), Variant(3)});
  ASSERT_TRUE(d.StringHeap().SysGetMem());

  auto buf = d.NewRecBuf();
  d.SetToBegin();
  d.GetNextRecord(buf.get());
  d.GetNextRecord(buf.get());
  void* big = TData::InternalGetObject(static_cast<Byte*>(buf.get()) + FieldAt(d, 0)->FDataOffset);
  ASSERT_GT(TStringHeap::GetBufSize(big), TStringHeap::MaxSmallSize);
  // With the second reference the string outlives FreeData, and its count can still be read to see
  // that the row released its share exactly once.
  d.StringHeap().AddRef(big);

  d.FreeData();
  EXPECT_EQ(d.freedFields, 3) << "one heap-string field per record";
  EXPECT_EQ(TStringHeap::GetRefCount(big), TStringHeap::RefOneHolder) << "the record dropped its reference";
  // Returns the test's own reference. Only after this can the heap count as empty.
  d.StringHeap().DisposeBuf(big);
  ExpectEmpty(d);
}

TEST_F(MemStore, NoComplexFieldsOnlyReleasesBlocks) {
  TCountingStore d({{u"I", dtInt32}, {u"S", dtString, 10}});
  TAppender app(d);
  for (int i = 0; i < 5; ++i) app.Append({Variant(i), Variant("x")});
  d.FreeData();
  // A dtString keeps its characters inside the record, so freeing the blocks is all there is to
  // do.
  EXPECT_EQ(d.freedFields, 0);
  ExpectEmpty(d);
}

TEST_F(MemStore, AppendCommitsBlobs) {
  TCountingStore d({{u"B", dtMemo}});
  auto buf = d.NewRecBuf();
  void* rec = buf.get();
  d.InitRecord(rec);
  d.CreateComplexFields(rec, true);
  d.PutFieldAsVariant(FieldAt(d, 0), rec, Variant(u"before"));
  TBlob* blob = d.GetBlob(FieldAt(d, 0), rec);
  // Makes "before" the state to return to, so that the next write leaves a difference that can be
  // rolled back.
  blob->Commit();
  d.PutFieldAsVariant(FieldAt(d, 0), rec, Variant(u"written"));
  ASSERT_TRUE(blob->CanRollback());
  d.AppendRecord(rec);
  EXPECT_FALSE(blob->CanRollback()) << "the stored record has no rollback copy";

  d.SetToBegin();
  auto out = d.NewRecBuf();
  d.GetNextRecord(out.get());
  EXPECT_EQ(FieldValue(d, out.get(), 0), Variant(u"written"));
  Variant old;
  // The last argument asks for the old value. With no rollback copy left, that is the current
  // content.
  d.GetFieldAsVariant(FieldAt(d, 0), out.get(), old, true);
  EXPECT_EQ(old, Variant(u"written"));
}

// Every blob field of the appended record is committed, not only the first one.
TEST_F(MemStore, AppendCommitsEveryBlobField) {
  TCountingStore d({{u"B", dtBlob}, {u"I", dtInt32}, {u"M", dtMemo}, {u"W", dtWideMemo}});
  auto buf = d.NewRecBuf();
  void* rec = buf.get();
  d.InitRecord(rec);
  d.CreateComplexFields(rec, true);
  // The integer field at index 1 sits between the blobs, so a commit loop that stops at the first
  // blob or at the first other field would be noticed.
  const Integer blobs[] = {0, 2, 3};
  for (const Integer i : blobs) {
    d.PutFieldAsVariant(FieldAt(d, i), rec, Variant(u"before"));
    d.GetBlob(FieldAt(d, i), rec)->Commit();
    d.PutFieldAsVariant(FieldAt(d, i), rec, Variant(u"written"));
    ASSERT_TRUE(d.GetBlob(FieldAt(d, i), rec)->CanRollback());
  }
  d.PutFieldAsVariant(FieldAt(d, 1), rec, Variant(1));
  d.AppendRecord(rec);

  d.SetToBegin();
  auto out = d.NewRecBuf();
  d.GetNextRecord(out.get());
  for (const Integer i : blobs) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(d.GetBlob(FieldAt(d, i), out.get())->CanRollback()) << "no rollback copy in the stored record";
    EXPECT_EQ(ToUtf8(d.GetBlob(FieldAt(d, i), out.get())->GetAsWideString()), "written");
    Variant current, old;
    d.GetFieldAsVariant(FieldAt(d, i), out.get(), current, false);
    d.GetFieldAsVariant(FieldAt(d, i), out.get(), old, true);
    EXPECT_TRUE(old == current) << "the rollback view shows the same content";
  }
}

// InitData forgets the rows while their blocks stay held. The free list it drops may run
// through a block released since: the slots of the held blocks must not keep links into it
// (AddressSanitizer reports the write through such a link).
TEST_F(MemStore, ItemsFreedAfterInitDataLeaveTheFreeListWhole) {
  TCountingStore d({{u"I", dtInt32}});
  TBlockManager& bm = *d.BlockMan;
  std::vector<TItemHeader*> a;
  for (int i = 0; i < 25; ++i) a.push_back(d.AppendItem());  // one full block
  TItemHeader* c1 = d.AppendItem();
  TItemHeader* c2 = d.AppendItem();  // a second block with two items taken
  ASSERT_NE(Val(c1->Block), Val(a[0]->Block));
  // Leaves 24 items in use in the first block, which is why the loop further down starts at index
  // 1.
  bm.FreeItem(a[0]);
  bm.FreeItem(c1);  // listed before a[0]: a[0]'s predecessor lies in the second block
  d.InitData();
  // c2 was the last item in use in its block, so the block is released although a[0] was linked to
  // an item inside it.
  bm.FreeItem(c2);  // the second block goes
  // The free list was dropped by InitData, so the unused slot of a[0] is not found and a new block
  // is allocated.
  TItemHeader* b = d.AppendItem();
  TBlockHeader* bBlock = b->Block;
  for (int i = 1; i < 25; ++i) bm.FreeItem(a[i]);  // the first block goes with its last item
  ASSERT_EQ(bm.FirstBlock, bBlock);
  EXPECT_EQ(Val(bBlock->Next), nullptr);
  int listed = 0;
  for (TItemHeader* p = bm.FirstFree; p; p = p->Next) {
    EXPECT_EQ(Val(p->Block), bBlock);
    ++listed;
  }
  // The new block has 25 items and b is one of them. Items of the released first block must not
  // appear here.
  EXPECT_EQ(listed, 24);
  bm.FreeItem(b);
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_EQ(bm.FirstFree, nullptr);
  // The items were freed behind the store's back, so it must forget its pointers to them before
  // the destructor closes it.
  d.InitData();
}

TEST_F(MemStore, PutRecordNeedsACurrentItem) {
  TCountingStore d({{u"I", dtInt32}});
  auto buf = d.NewRecBuf();
  d.InitRecord(buf.get());
  // PutRecord overwrites the current item and never creates one, so on an empty store it is
  // refused and nothing is added.
  EXPECT_THROW(d.PutRecord(buf.get()), EAssertionFailed);
  EXPECT_EQ(d.GetRecordCount(), 0);
}

TEST_F(MemStore, FailedAllocationLeavesTheListAsItWas) {
  TMemData d;
  d.SetAutoInitFields(false);
  auto f = d.CreateFieldDesc();
  f->FName = u"HUGE";
  f->SetDataType(dtBytes);
  f->FSize = 90000000;  // 25 items of this size exceed a block's 32-bit size
  f->FFieldNo = 1;
  d.Fields().Add(std::unique_ptr<TObject>(std::move(f)));
  d.InitFields();
  auto buf = d.NewRecBuf();
  d.InitRecord(buf.get());
  try {
    d.AppendRecord(buf.get());
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The size per row is 90000000 data bytes plus 1 null byte, rounded up to even. 25 such rows
    // need 2250000050 bytes, more than the 2147483647 a signed 32-bit size can hold.
    EXPECT_EQ(std::string(e.what()), "Memory can't be allocated for 25 rows, size of 90000002 each");
  }
  // The block is requested before the list is touched, so a failure leaves no half-linked item, no
  // count and no position behind.
  EXPECT_EQ(d.FirstItem, nullptr);
  EXPECT_EQ(d.GetRecordCount(), 0);
  EXPECT_TRUE(d.GetEOF());
}

TEST_F(MemStore, ReopenAfterCloseStartsAgain) {
  TCountingStore d({{u"S", dtExtString, 10}, {u"V", dtVariant}});
  // The appender is shared by all rounds. Its buffer stays valid because Close keeps the fields
  // and with them the record size.
  TAppender app(d);
  for (int round = 0; round < 3; ++round) {
    d.Open();
    // 30 rows need a second block, so each round also builds and releases more than one block.
    for (int i = 0; i < 30; ++i) {
      std::string name("r");
      name += std::to_string(i);
      app.Append({Variant(name), Variant(i)});
    }
    EXPECT_EQ(d.GetRecordCount(), 30);
    ExpectListInvariants(d);
    d.Close();
    ExpectEmpty(d);
    EXPECT_EQ(gLiveObjects, 0);
  }
}

TEST_F(MemStore, OpeningAFilledStoreReleasesTheRowsItHeld) {
  // Metadata results are filled without being opened; an Open afterwards starts empty and
  // must not lose the rows' values on the way.
  TCountingStore d({{u"S", dtExtString, 3000}, {u"B", dtBlob}, {u"V", dtVariant}});
  TAppender app(d);
  for (int i = 0; i < 30; ++i) app.Append({Variant(std::string(2500, 'x')), Variant(TBytes(3, 1)), Variant(i)});
  ASSERT_FALSE(d.GetActive());
  // One blob and one variant for each of the 30 rows. The strings live in the heap and are not
  // part of this count.
  ASSERT_EQ(gLiveObjects, 60);
  d.Open();
  EXPECT_EQ(gLiveObjects, 0);
  // The string, the blob and the variant of each row are released one by one, 90 calls in all.
  EXPECT_EQ(d.freedFields, 30 * 3);
  ExpectEmpty(d);
  // The store must be usable straight after the release: numbering starts at 1 again and the old
  // appender still fits the layout.
  app.Append({Variant("after"), Variant(TBytes(1, 2)), Variant(1)});
  ExpectListInvariants(d);
  d.Close();
  ExpectEmpty(d);
}

}  // namespace
