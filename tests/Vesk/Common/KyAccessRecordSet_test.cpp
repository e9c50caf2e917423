// Record set with block fetch: the two reading modes, block numbering and release, the end
// of the data, error restore, fetch-block sizes, properties and execution.
#include "KyAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A command whose server is the test: it records what the record set asks of it.
class TFakeCommand : public TKyCommand {
public:
  using TKyCommand::ParseSQL;
  using TKyCommand::ParseSQLType;

  TSQLParserClass GetParserClass() override { return TSQLParserClassRef; }
  // Succeeds without a server. Setting ctCursor here makes the statement look like one that
  // returns rows, and the counter lets tests tell a fresh preparation from a kept one.
  void Prepare() override {
    ++Prepares;
    Prepared = true;
    State = csPrepared;
    FCommandType = ctCursor;
  }
  void Unprepare() override {
    ++Unprepares;
    Prepared = false;
    // A server forgets the statement's type with its description.
    FCommandType = ctUnknown;
    TKyCommand::Unprepare();
  }
  bool GetPrepared() override { return Prepared; }
  // Takes a snapshot of the row settings at the moment of the call, so a test can check what a
  // plain execution would have sent.
  void Execute() override {
    ++Executes;
    ItersAtExecute = BatchIters();
    OffsetAtExecute = BatchOffset();
    State = csExecuted;
    FCommandType = ctCursor;
  }
  // Records the arguments passed in, not the command's own fields, so a test sees what the record
  // set chose to hand over.
  void ExecuteBatch(Integer iters, Integer offset) override {
    ++Batches;
    BatchItersSeen = iters;
    BatchOffsetSeen = offset;
    State = csExecuted;
    FCommandType = ctCursor;
  }
  TCursorState GetCursorState() override { return State; }
  void SetCursorState(TCursorState value) override { State = value; }
  UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs*, const UnicodeString&) override { return sql; }

  // Writes the inherited fields directly. Call it before Open, because the choice between Execute
  // and ExecuteBatch is made from these values while opening.
  void SetBatch(Integer iters, Integer offset) {
    FBatchIters = iters;
    FBatchOffset = offset;
  }

  TCursorState State = csInactive;
  bool Prepared = false;
  int Prepares = 0, Unprepares = 0, Executes = 0, Batches = 0;
  // -1 means that the call has not happened. Zero could not serve, since it is an ordinary offset.
  Integer ItersAtExecute = -1, OffsetAtExecute = -1, BatchItersSeen = -1, BatchOffsetSeen = -1;
};

// Declared length of column S. It must stay above the longest text HeapString builds, which is
// 1500 characters.
constexpr Integer HeapStringLength = 2000;
std::string HeapString(Integer id);

// A server record set that serves scripted blocks: fetch i stores min(Blocks[i], block
// size) rows numbered on from 1. After the script it stores nothing; with FetchedAtEnd the
// last scripted block also marks the cursor fetched.
class TFakeRecordSet : public TKyRecordSet {
public:
  // The expected numbers in most tests rest on this size: 60 rows make blocks of 25, 25 and 10,
  // with 15 slots left over.
  TFakeRecordSet() { SetProp(prFetchRows, 25); }
  // Closes while this class is still whole. Once the base destructor runs, virtual calls no longer
  // reach the overrides below, and the members they use are gone.
  ~TFakeRecordSet() override { Close(); }

  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }
  // The cast holds because CreateCommand installs no other command class.
  TFakeCommand* Cmd() { return static_cast<TFakeCommand*>(GetCommand()); }

  // Entry i answers fetch i, counted over the life of the object. Closing does not rewind the
  // script, so a second Open goes on with the next entry.
  std::vector<Integer> Blocks;
  bool FetchedAtEnd = true;
  bool WithBlob = false;     // a blob column B beside ID
  bool WithHeapString = false;  // a string column S kept in the string heap
  // Zero turns the failure off: FetchCalls is raised before the comparison, so it is at least 1
  // there.
  int FailAtFetch = 0;       // 1-based fetch that stores one row and then fails
  bool FailFields = false;   // the field building fails
  bool UnprepareAfterFetch = false;

  int FetchCalls = 0, AfterFetchCalls = 0, ExceptionCalls = 0, ProcessedBlocks = 0;
  UnicodeString LastExceptionText;
  // Makes release visible from outside. A count of 2 means a row still holds its blob, and 1 means
  // only this list does. Without the extra reference a released blob would be destroyed and could
  // not be inspected.
  std::vector<TSharedRef<TBlob>> ServedBlobs;  // one extra reference on every blob served

  // Goes around the range check in SetProp, so that the check made at fetch time can be tested by
  // itself.
  void SetFetchRowsRaw(Integer value) { FFetchRows = value; }

protected:
  // Throws before adding a field when FailFields is set, which leaves the caller with a prepared
  // command and no description to go with it.
  void CreateFieldDescs() override {
    if (FailFields) throw Exception(u"no description");
    AddField(u"ID", dtInt32);
    if (WithBlob) AddField(u"B", dtBlob);
    if (WithHeapString) AddField(u"S", dtExtString, HeapStringLength);
  }
  // Plays one entry of the script. A failing fetch uses up its entry too: with FailAtFetch = 2,
  // Blocks[1] is not served. A fetch past the script's end returns with RowsObtained at 0, which
  // is how the end of the data shows when the cursor was not marked earlier.
  void FetchBlock(TBlockHeader* Block, bool, Integer& RowsObtained) override {
    ++FetchCalls;
    RowsObtained = 0;
    const size_t index = static_cast<size_t>(FetchCalls - 1);
    if (FetchCalls == FailAtFetch) {
      // Stores a row that RowsObtained does not count. Its blob is then held by a slot outside the
      // reported rows, and the error cleanup has to find and release it as well.
      StoreRow(Block, 0);
      throw EKyError(7, UnicodeString(u"connection lost in fetch"));
    }
    if (index >= Blocks.size()) return;
    const Integer rows = std::min<Integer>(Blocks[index], Block->ItemCount);
    for (Integer k = 0; k < rows; ++k) StoreRow(Block, k);
    RowsObtained = rows;
    // For {25, 25, 10} this is true on the third fetch, where index is 2. The record set then
    // knows the end without a fourth fetch.
    if (index + 1 == Blocks.size() && FetchedAtEnd) Cmd()->State = csFetched;
  }
  void ProcessFetchedBlock(TBlockHeader*, bool) override { ++ProcessedBlocks; }
  void ProcessFetchedException(const std::exception& E) override {
    ++ExceptionCalls;
    LastExceptionText = FromUtf8(E.what());
  }
  void DoAfterFetch() override { ++AfterFetchCalls; }
  bool NeedUnPrepareAfterFetch() override { return UnprepareAfterFetch; }

private:
  void AddField(const UnicodeString& name, Word dataType, Integer length = 0) {
    std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
    f->FName = name;
    f->FActualName = name;
    f->SetDataType(dataType);
    f->FSize = GetBufferSize(dataType, length);
    f->FLength = static_cast<Word>(length);
    // Field numbers start at 1: the count is read before the field is added, so the first one gets
    // 0 + 1.
    f->FFieldNo = static_cast<Word>(FFields->Count() + 1);
    // Ownership passes to the list here, and f is empty afterwards.
    FFields->Add(std::unique_ptr<TObject>(f.release()));
  }
  void StoreRow(TBlockHeader* Block, Integer slot) {
    Byte* rec = TBlockManager::GetRecordPtr(BlockMan->GetItem(Block, slot));
    // The number runs on across blocks and across closing, so a row's ID is also its place in
    // ServedBlobs plus one.
    const Integer id = ++FServed;
    TFieldDesc* idField = FindField(u"ID");
    std::memcpy(rec + idField->FDataOffset, &id, sizeof(id));
    SetNull(idField, rec, false);
    if (WithBlob) {
      TFieldDesc* blobField = FindField(u"B");
      auto blob = NewShared<TCompressedBlob>(false);
      blob->SetAsAnsiString("row " + std::to_string(id));
      // Must come before Detach, while blob still refers to the object. This reference and the one
      // handed to the record give the count of 2 that the tests expect.
      ServedBlobs.push_back(TSharedRef<TBlob>::Share(blob.Get()));
      SetBlob(blobField, rec, blob.Detach());
      SetNull(blobField, rec, false);
    }
    if (WithHeapString) PutFieldAsVariant(FindField(u"S"), rec, Variant(HeapString(id)));
  }
  Integer FServed = 0;
};

// Header fields are packed: read them by value, never bind a reference to one.
template <class T>
T V(T value) {
  return value;
}

// The text of column S in row id: long rows (every third) leave the heap's small chunks.
std::string HeapString(Integer id) {
  std::string s = "row " + std::to_string(id) + " ";
  // The fill letter depends on the row, so a text read from a wrong row is noticed even at equal
  // length. Row 1 is padded with 'b' to 40 characters, row 3 with 'd' to 1500.
  s.resize(id % 3 == 0 ? 1500 : 40, static_cast<char>('a' + id % 26));
  return s;
}

// Pairs the value stored in the row with the number the record set gives it. Comparing both
// catches a row that is right but misnumbered, and the reverse.
struct TReadRow {
  Integer Id;
  Integer RecNo;
};

// Reads every remaining record.
std::vector<TReadRow> ReadAll(TFakeRecordSet& rs) {
  // Starts from the current position and not from the first row, so a test may read some rows
  // itself and leave the rest to this. EOF is checked after each read, because the read that finds
  // no row is the one that sets it.
  std::vector<TReadRow> rows;
  TRecBufPtr buf = rs.NewRecBuf();
  TFieldDesc* id = rs.FindField(u"ID");
  for (;;) {
    rs.GetNextRecord(buf.get());
    if (rs.GetEOF()) break;
    Variant v;
    rs.GetFieldAsVariant(id, buf.get(), v);
    rows.push_back({v.AsInteger(), rs.GetRecordNo()});
  }
  return rows;
}

// Walks from the head of the chain, so the result is in list order, newest block first, and not in
// row order.
std::vector<TBlockHeader*> Blocks(const TFakeRecordSet& rs) {
  std::vector<TBlockHeader*> blocks;
  for (TBlockHeader* b = rs.BlockMan->FirstBlock; b; b = b->Next) blocks.push_back(b);
  return blocks;
}

std::vector<TItemHeader*> FreeList(const TFakeRecordSet& rs) {
  std::vector<TItemHeader*> items;
  for (TItemHeader* i = rs.BlockMan->FirstFree; i; i = i->Next) items.push_back(i);
  return items;
}

// Both bounds are included: 27 to 60 means 34 rows. The size assertion comes first because the
// loop indexes by it; on a mismatch it leaves this helper only, and the calling test goes on.
void ExpectNumbered(const std::vector<TReadRow>& rows, Integer from, Integer to) {
  ASSERT_EQ(rows.size(), static_cast<size_t>(to - from + 1));
  for (Integer n = from; n <= to; ++n) {
    EXPECT_EQ(rows[static_cast<size_t>(n - from)].Id, n);
    EXPECT_EQ(rows[static_cast<size_t>(n - from)].RecNo, n);
  }
}

// ---- Read everything -------------------------------------------------------------------

TEST(KyRecordSetFetchAll, SixtyRowsInBlocksOf25) {
  TFakeRecordSet rs;
  rs.Blocks = {25, 25, 10};
  rs.SetProp(prFetchAll, true);
  rs.Open();

  EXPECT_EQ(rs.FetchCalls, 3);
  EXPECT_EQ(rs.GetRecordCount(), 60);
  EXPECT_TRUE(rs.GetNoCountData());
  const auto blocks = Blocks(rs);
  ASSERT_EQ(blocks.size(), 3u);
  // The newest block heads the list.
  EXPECT_EQ(V(blocks[0]->UsedItems), 10);
  EXPECT_EQ(V(blocks[1]->UsedItems), 25);
  EXPECT_EQ(V(blocks[2]->UsedItems), 25);
  for (TBlockHeader* b : blocks) EXPECT_EQ(V(b->ItemCount), 25);
  // Three blocks have 75 slots for 60 rows. The 15 free ones are all in the newest block, the only
  // one that was not filled.
  const auto free = FreeList(rs);
  ASSERT_EQ(free.size(), 15u);
  for (TItemHeader* item : free) {
    EXPECT_EQ(V(item->Block), blocks[0]);
    EXPECT_EQ(V(item->Flag), TBlockManager::ItemFree);
  }
  EXPECT_EQ(V(rs.FirstItem->Prev), nullptr);
  EXPECT_EQ(V(rs.LastItem->Next), nullptr);

  ExpectNumbered(ReadAll(rs), 1, 60);
  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(rs.FetchCalls, 3);  // the end of the walk asks the server nothing more

  rs.Close();
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(rs.GetRecordCount(), 0);
}

TEST(KyRecordSetFetchAll, EndingOnAnEmptyFetchKeepsEveryBlock) {
  TFakeRecordSet rs;
  rs.Blocks = {25, 25, 10};
  // The third fetch no longer marks the end, so a fourth is made and brings nothing. The block
  // prepared for it must not stay in the list or add its slots to the free ones.
  rs.FetchedAtEnd = false;
  rs.SetProp(prFetchAll, true);
  rs.Open();
  EXPECT_EQ(rs.FetchCalls, 4);
  EXPECT_EQ(rs.GetRecordCount(), 60);
  EXPECT_EQ(Blocks(rs).size(), 3u);
  EXPECT_EQ(FreeList(rs).size(), 15u);
  ExpectNumbered(ReadAll(rs), 1, 60);
}

TEST(KyRecordSetFetchAll, AShortBlockStopsTheCountButNotTheNumbers) {
  TFakeRecordSet rs;
  rs.Blocks = {25, 10, 25};
  rs.SetProp(prFetchAll, true);
  rs.Open();
  // Counting ends with the first block that is not full: 25 + 10 = 35. The 25 rows after it are
  // still read and numbered up to 60.
  EXPECT_EQ(rs.GetRecordCount(), 35);
  EXPECT_EQ(FreeList(rs).size(), 15u);
  ExpectNumbered(ReadAll(rs), 1, 60);
}

TEST(KyRecordSetFetchAll, ReleasesEveryBlobOnClose) {
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 25, 10};
  rs.SetProp(prFetchAll, true);
  rs.Open();
  ASSERT_EQ(rs.ServedBlobs.size(), 60u);
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 2);
  rs.Close();
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
}

// ---- Forward-only ------------------------------------------------------------------------

TEST(KyRecordSetForwardOnly, OneReusedBlockReleasesEarlierRows) {
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 25, 10};
  rs.SetProp(prUniDirectional, true);
  rs.Open();

  // Opening brings only the first block; later ones are fetched when the reader runs past the rows
  // at hand.
  EXPECT_EQ(rs.FetchCalls, 1);
  EXPECT_EQ(rs.GetRecordCount(), 25);
  ASSERT_EQ(Blocks(rs).size(), 1u);
  TBlockHeader* const block = rs.BlockMan->FirstBlock;

  TRecBufPtr buf = rs.NewRecBuf();
  TFieldDesc* id = rs.FindField(u"ID");
  // One read more than the block holds, so that the last pass forces the refill.
  for (Integer n = 1; n <= 26; ++n) {
    rs.GetNextRecord(buf.get());
    ASSERT_FALSE(rs.GetEOF());
    Variant v;
    rs.GetFieldAsVariant(id, buf.get(), v);
    EXPECT_EQ(v.AsInteger(), n);
    EXPECT_EQ(rs.GetRecordNo(), n);
  }
  // Row 26 came into the same block; rows 1-25 and their blobs are gone.
  EXPECT_EQ(rs.FetchCalls, 2);
  EXPECT_EQ(rs.BlockMan->FirstBlock, block);
  EXPECT_EQ(Blocks(rs).size(), 1u);
  EXPECT_EQ(V(rs.FirstItem->Order), 26);
  EXPECT_EQ(V(rs.FirstItem->Prev), nullptr);
  // The refill brought rows 26 to 50, and all of them are linked although only row 26 has been
  // read.
  EXPECT_EQ(V(rs.LastItem->Order), 50);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(rs.ServedBlobs[i]->RefCount(), 1) << "row " << i + 1;
  for (size_t i = 25; i < 50; ++i) EXPECT_EQ(rs.ServedBlobs[i]->RefCount(), 2) << "row " << i + 1;

  ExpectNumbered(ReadAll(rs), 27, 60);
  EXPECT_EQ(rs.FetchCalls, 3);
  EXPECT_EQ(rs.GetRecordCount(), 60);
  // The last block stays with its ten rows; its other slots are free.
  EXPECT_EQ(rs.BlockMan->FirstBlock, block);
  EXPECT_EQ(V(block->UsedItems), 10);
  // 25 slots less the ten rows of the last fill. Free slots of earlier fills must not be counted
  // again.
  EXPECT_EQ(FreeList(rs).size(), 15u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(rs.ServedBlobs[i]->RefCount(), 1);

  rs.Close();
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
}

TEST(KyRecordSetForwardOnly, EndingOnAnEmptyFetchKeepsTheRecordCount) {
  TFakeRecordSet rs;
  rs.Blocks = {25, 25, 10};
  rs.FetchedAtEnd = false;
  rs.SetProp(prUniDirectional, true);
  rs.Open();
  ExpectNumbered(ReadAll(rs), 1, 60);
  EXPECT_EQ(rs.FetchCalls, 4);
  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(rs.GetRecordNo(), 0);
  EXPECT_EQ(rs.CurrentItem, nullptr);
  // The empty fetch had already cleared the reused block, so nothing is left to keep. The count of
  // 60 has to survive without any rows behind it.
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(rs.BlockMan->FirstFree, nullptr);
  EXPECT_EQ(rs.GetRecordCount(), 60);
}

TEST(KyRecordSetForwardOnly, AShortBlockFollowedByMoreRowsKeepsTheFreeListSound) {
  TFakeRecordSet rs;
  // The fills leave 0, 15, 5 and 20 slots empty in the same block. If the free slots of one fill
  // stayed listed during the next, the list would hold slots in use or name a slot twice; only the
  // final 25 - 5 = 20 may remain.
  rs.Blocks = {25, 10, 20, 5};
  rs.SetProp(prUniDirectional, true);
  rs.Open();
  ExpectNumbered(ReadAll(rs), 1, 60);
  // Only the slots the last fill left empty are free, each once.
  const auto free = FreeList(rs);
  EXPECT_EQ(free.size(), 20u);
  for (TItemHeader* item : free) EXPECT_EQ(V(item->Flag), TBlockManager::ItemFree);
  EXPECT_EQ(V(rs.BlockMan->FirstBlock->UsedItems), 5);
}

TEST(KyRecordSetForwardOnly, AFailedRefillLeavesNoReferenceToTheBlock) {
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 25, 10};
  rs.FailAtFetch = 2;
  rs.SetProp(prUniDirectional, true);
  rs.Open();
  TRecBufPtr buf = rs.NewRecBuf();
  for (int n = 0; n < 25; ++n) rs.GetNextRecord(buf.get());
  // The 26th read needs the second fetch, which fails. The old rows were given up for the refill,
  // so unlike in the mode that adds blocks there is no earlier state to return to.
  EXPECT_THROW(rs.GetNextRecord(buf.get()), EKyError);
  EXPECT_EQ(rs.ExceptionCalls, 1);
  // The hook runs after the failed fetch as well as after the good one.
  EXPECT_EQ(rs.AfterFetchCalls, 2);
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(rs.BlockMan->FirstFree, nullptr);
  EXPECT_EQ(rs.FirstItem, nullptr);
  EXPECT_EQ(rs.LastItem, nullptr);
  EXPECT_TRUE(rs.GetEOF());
  // Rows 1-25 and the half-stored row of the failed fetch have let go of their blobs.
  ASSERT_EQ(rs.ServedBlobs.size(), 26u);
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
  // Reading on after the failure must report the end quietly, not throw again or touch the dropped
  // block.
  rs.GetNextRecord(buf.get());
  EXPECT_TRUE(rs.GetEOF());
}

TEST(KyRecordSetForwardOnly, SwitchedWhileOpenReleasesTheBlocksReadBefore) {
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 25, 25, 10};
  rs.Open();
  TRecBufPtr buf = rs.NewRecBuf();
  // With neither mode set, blocks are added: row 26 brings a second block while the first one
  // stays.
  for (int n = 0; n < 26; ++n) rs.GetNextRecord(buf.get());
  ASSERT_EQ(Blocks(rs).size(), 2u);

  ASSERT_TRUE(rs.SetProp(prUniDirectional, true));
  // Reads rows 27 to 51. Rows up to 50 are already in memory, so only the last pass fetches, now
  // under the new mode.
  for (int n = 26; n < 51; ++n) rs.GetNextRecord(buf.get());
  EXPECT_EQ(rs.GetRecordNo(), 51);
  EXPECT_EQ(rs.FetchCalls, 3);
  // Only the refilled block is left, and no earlier row holds its blob any more.
  EXPECT_EQ(Blocks(rs).size(), 1u);
  ASSERT_EQ(rs.ServedBlobs.size(), 75u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(rs.ServedBlobs[i]->RefCount(), 1) << "row " << i + 1;
  for (size_t i = 50; i < 75; ++i) EXPECT_EQ(rs.ServedBlobs[i]->RefCount(), 2) << "row " << i + 1;

  // 24 rows remain of the third block and ten come with the fourth, 34 in all.
  ExpectNumbered(ReadAll(rs), 52, 85);
  rs.Close();
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
}

// Tiny blocks put the last row of one fill in the slot the next fill writes first.
struct TinyBlockCase {
  Integer FetchRows;
  bool FetchedAtEnd;
};

class KyRecordSetTinyBlocks : public ::testing::TestWithParam<TinyBlockCase> {};

TEST_P(KyRecordSetTinyBlocks, ForwardOnlyRefillsKeepValuesAndReleaseEachBlock) {
  const Integer size = GetParam().FetchRows;
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.WithHeapString = true;
  rs.FetchedAtEnd = GetParam().FetchedAtEnd;
  rs.SetProp(prFetchRows, size);
  rs.SetProp(prUniDirectional, true);
  // Seven rows: full blocks, and for size 2 a short last one.
  for (Integer left = 7; left > 0; left -= size) rs.Blocks.push_back(std::min(left, size));
  rs.Open();

  TRecBufPtr buf = rs.NewRecBuf();
  TFieldDesc* id = rs.FindField(u"ID");
  TFieldDesc* text = rs.FindField(u"S");
  for (Integer n = 1; n <= 7; ++n) {
    rs.GetNextRecord(buf.get());
    ASSERT_FALSE(rs.GetEOF()) << n;
    Variant v;
    rs.GetFieldAsVariant(id, buf.get(), v);
    EXPECT_EQ(v.AsInteger(), n);
    EXPECT_EQ(rs.GetRecordNo(), n);
    // The text is kept outside the record itself, so this checks that refilling the block does not
    // spoil the string belonging to the row just read.
    rs.GetFieldAsVariant(text, buf.get(), v);
    EXPECT_EQ(v.AsAnsiString(), HeapString(n)) << n;
    EXPECT_EQ(Blocks(rs).size(), 1u);
    // Rows of earlier fills have let go of their blobs; the rows of this fill hold theirs.
    const Integer firstOfFill = (n - 1) / size * size + 1;
    // Goes over the rows served, not those read: at n = 3 with size 2, row 4 is already in the
    // block and must hold its blob.
    for (Integer r = 1; r <= static_cast<Integer>(rs.ServedBlobs.size()); ++r)
      EXPECT_EQ(rs.ServedBlobs[static_cast<size_t>(r - 1)]->RefCount(), r < firstOfFill ? 1 : 2)
          << "row " << r << " while reading " << n;
  }
  // When the cursor was not marked fetched, this read makes one more fetch, which comes back
  // empty. Both ways must end alike.
  rs.GetNextRecord(buf.get());
  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(rs.GetRecordCount(), 7);
  rs.Close();
  ASSERT_EQ(rs.ServedBlobs.size(), 7u);
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KyRecordSetTinyBlocks,
                         ::testing::Values(TinyBlockCase{1, true}, TinyBlockCase{1, false}, TinyBlockCase{2, true},
                                           TinyBlockCase{2, false}));

// ---- Empty results ---------------------------------------------------------------------

class KyRecordSetEmpty : public ::testing::TestWithParam<bool> {};

TEST_P(KyRecordSetEmpty, LeavesNoBlockAndBothEnds) {
  TFakeRecordSet rs;
  // The single entry stores no rows but is the last of the script, so the cursor is marked fetched
  // at once and one fetch is enough.
  rs.Blocks = {0};
  rs.SetProp(GetParam() ? prUniDirectional : prFetchAll, true);
  rs.Open();
  EXPECT_TRUE(rs.GetActive());
  EXPECT_TRUE(rs.GetBOF());
  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(rs.GetRecordCount(), 0);
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(rs.FetchCalls, 1);
  EXPECT_TRUE(ReadAll(rs).empty());
  EXPECT_EQ(rs.FetchCalls, 1);
  // A fetch without rows is not passed on for processing.
  EXPECT_EQ(rs.ProcessedBlocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KyRecordSetEmpty, ::testing::Values(false, true));

// ---- Errors ------------------------------------------------------------------------------

class KyRecordSetOpenError : public ::testing::TestWithParam<bool> {};

TEST_P(KyRecordSetOpenError, SecondFetchFailsTheOpen) {
  const bool prepared = GetParam();
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 25, 10};
  rs.FailAtFetch = 2;
  rs.SetProp(prFetchAll, true);
  if (prepared) rs.Prepare();
  // Taken after the optional Prepare, so that the difference below covers the failed open alone.
  const int unpreparesBefore = rs.Cmd()->Unprepares;

  try {
    rs.Open();
    FAIL() << "the open must fail";
  } catch (const EKyError& e) {
    EXPECT_EQ(e.ErrorCode(), 7);
  }
  EXPECT_FALSE(rs.GetActive());
  EXPECT_EQ(rs.GetRecordCount(), 0);
  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(rs.BlockMan->FirstFree, nullptr);
  EXPECT_EQ(rs.ExceptionCalls, 1);
  EXPECT_EQ(rs.LastExceptionText, u"connection lost in fetch");
  EXPECT_EQ(rs.AfterFetchCalls, 2);
  EXPECT_EQ(rs.Cmd()->State, prepared ? csPrepared : csInactive);
  // The open goes back to the state it started from. If it had to prepare the command itself, it
  // undoes that once; if the caller had prepared it, the preparation is kept.
  EXPECT_EQ(rs.Cmd()->Unprepares - unpreparesBefore, prepared ? 0 : 1);
  EXPECT_EQ(rs.GetPrepared(), prepared);
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(PreparedOrNot, KyRecordSetOpenError, ::testing::Values(false, true));

TEST(KyRecordSetErrors, ALaterFetchFailureRestoresTheList) {
  // Neither mode: blocks are added as the reader needs them.
  TFakeRecordSet rs;
  rs.Blocks = {25, 25, 10};
  rs.FailAtFetch = 2;
  rs.Open();
  // Remembered to show that the failure brings back the very same block and last item, not merely
  // equal ones.
  TBlockHeader* const first = rs.BlockMan->FirstBlock;
  TItemHeader* const lastItem = rs.LastItem;
  TRecBufPtr buf = rs.NewRecBuf();
  for (int n = 0; n < 25; ++n) rs.GetNextRecord(buf.get());
  EXPECT_THROW(rs.GetNextRecord(buf.get()), EKyError);

  EXPECT_TRUE(rs.GetEOF());
  EXPECT_EQ(Blocks(rs), std::vector<TBlockHeader*>{first});
  EXPECT_EQ(rs.LastItem, lastItem);
  EXPECT_EQ(V(rs.LastItem->Next), nullptr);
  EXPECT_EQ(V(rs.FirstItem->Prev), nullptr);
  EXPECT_EQ(rs.GetRecordCount(), 25);
  // The kept block is full, so a free slot here could only come from the block that was dropped.
  EXPECT_EQ(rs.BlockMan->FirstFree, nullptr);
  // The kept rows read again from the start.
  rs.SetToBegin();
  TFieldDesc* id = rs.FindField(u"ID");
  for (Integer n = 1; n <= 25; ++n) {
    rs.GetNextRecord(buf.get());
    ASSERT_FALSE(rs.GetEOF());
    Variant v;
    rs.GetFieldAsVariant(id, buf.get(), v);
    EXPECT_EQ(v.AsInteger(), n);
    EXPECT_EQ(rs.GetRecordNo(), n);
  }
  // Rereading the kept rows needs no server: the count is still the first fetch plus the failed
  // one.
  EXPECT_EQ(rs.FetchCalls, 2);
}

TEST(KyRecordSetErrors, FieldFailureInPrepareUndoesIt) {
  TFakeRecordSet rs;
  rs.FailFields = true;
  EXPECT_THROW(rs.Prepare(), Exception);
  EXPECT_FALSE(rs.GetPrepared());
  EXPECT_EQ(rs.Cmd()->Prepares, 1);
  // The command was prepared before the fields failed, so exactly one unprepare must balance it.
  EXPECT_EQ(rs.Cmd()->Unprepares, 1);
  EXPECT_EQ(rs.Cmd()->State, csInactive);
}

TEST(KyRecordSetErrors, FetchBlockStoringTooManyRowsIsRefused) {
  class TOverfilling : public TFakeRecordSet {
  protected:
    void FetchBlock(TBlockHeader* Block, bool, Integer& RowsObtained) override {
      // Claims one row more than the block has room for, without writing past its end. Accepting
      // the number would make the record set link an item that does not exist.
      RowsObtained = Block->ItemCount + 1;
    }
  } rs;
  rs.SetProp(prFetchAll, true);
  EXPECT_THROW(rs.Open(), EAssertionFailed);
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
}

// ---- Fetch-block sizes -------------------------------------------------------------------

class KyRecordSetBadFetchRows : public ::testing::TestWithParam<Integer> {};

TEST_P(KyRecordSetBadFetchRows, SetPropRefusesAndKeepsTheSize) {
  TFakeRecordSet rs;
  EXPECT_THROW(rs.SetProp(prFetchRows, GetParam()), EArgumentException);
  EXPECT_EQ(rs.GetFetchRows(), 25);
}

TEST_P(KyRecordSetBadFetchRows, FetchFailsInsteadOfAnsweringNoRows) {
  for (bool uni : {false, true}) {
    TFakeRecordSet rs;
    rs.Blocks = {25, 25, 10};
    rs.SetProp(uni ? prUniDirectional : prFetchAll, true);
    // Set after the properties and past SetProp, so the bad value is first met when a block is
    // needed.
    rs.SetFetchRowsRaw(GetParam());
    try {
      rs.Open();
      FAIL() << "no error for fetch size " << GetParam();
    } catch (const EArgumentException& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid fetch block size"), std::string::npos) << e.what();
    }
    // The size is refused before the server is asked for rows.
    EXPECT_EQ(rs.FetchCalls, 0);
    EXPECT_FALSE(rs.GetActive());
    EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  }
}

// 65535 is the largest size accepted, as the good sizes below show. 65561 is 65536 + 25: cut to 16
// bits it would pass for an ordinary 25, and 65536 would become 0.
INSTANTIATE_TEST_SUITE_P(Sizes, KyRecordSetBadFetchRows, ::testing::Values(0, -1, 65536, 65561, 1000000));

struct GoodSizeCase {
  Integer fetchRows;
  size_t blocks;
};

class KyRecordSetGoodFetchRows : public ::testing::TestWithParam<GoodSizeCase> {};

TEST_P(KyRecordSetGoodFetchRows, ReadsEveryRow) {
  const auto c = GetParam();
  TFakeRecordSet rs;
  rs.SetProp(prFetchRows, c.fetchRows);
  rs.Blocks.assign(c.blocks, c.fetchRows);
  // The last block takes what is left of 60. For size 7 in nine blocks, 60 - 7 * 8 = 4; with a
  // single block nothing is subtracted and it gets all 60.
  rs.Blocks.back() = 60 - c.fetchRows * static_cast<Integer>(c.blocks - 1);
  rs.SetProp(prFetchAll, true);
  rs.Open();
  EXPECT_EQ(Blocks(rs).size(), c.blocks);
  EXPECT_EQ(rs.GetRecordCount(), 60);
  ExpectNumbered(ReadAll(rs), 1, 60);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KyRecordSetGoodFetchRows,
                         ::testing::Values(GoodSizeCase{1, 60}, GoodSizeCase{7, 9}, GoodSizeCase{60, 1},
                                           GoodSizeCase{65535, 1}));

// ---- Properties, execution, unprepare after the last row --------------------------------------

TEST(KyRecordSetProps, FetchAllAndUniDirectionalExcludeEachOther) {
  TFakeRecordSet rs;
  EXPECT_TRUE(rs.SetProp(prFetchAll, true));
  EXPECT_TRUE(rs.GetFetchAll());
  EXPECT_TRUE(rs.SetProp(prUniDirectional, true));
  EXPECT_FALSE(rs.GetFetchAll());
  EXPECT_TRUE(rs.SetProp(prFetchAll, true));
  // While forward-only is on, the request for fetch-all is accepted but has no effect.
  // Forward-only must be switched off first, as the next lines do.
  EXPECT_FALSE(rs.GetFetchAll());
  EXPECT_TRUE(rs.SetProp(prUniDirectional, false));
  EXPECT_TRUE(rs.SetProp(prFetchAll, true));
  EXPECT_TRUE(rs.GetFetchAll());

  EXPECT_TRUE(rs.SetProp(prLongStrings, false));
  EXPECT_TRUE(rs.SetProp(prFlatBuffers, false));
  EXPECT_TRUE(rs.SetProp(prExtendedFieldsInfo, true));
  EXPECT_FALSE(rs.GetLongStrings());
  EXPECT_FALSE(rs.GetFlatBuffers());
  EXPECT_TRUE(rs.GetExtendedFieldsInfo());
  Variant v;
  EXPECT_TRUE(rs.GetProp(prFetchRows, v));
  EXPECT_EQ(v.AsInteger(), 25);

  // A property the record set does not know is an assertion failure, not a false result.
  EXPECT_THROW(rs.SetProp(prAutoCommit, true), EAssertionFailed);
}

TEST(KyRecordSetProps, TrimFixedCharReachesTheCommand) {
  TFakeRecordSet rs;
  rs.GetCommand();
  rs.SetTrimFixedChar(true);
  EXPECT_TRUE(rs.GetTrimFixedChar());
  EXPECT_TRUE(rs.Cmd()->GetTrimFixedChar());
}

TEST(KyRecordSetExec, OneRowExecutesAndAnArrayRunsABatch) {
  {
    TFakeRecordSet rs;
    rs.Blocks = {3};
    rs.Cmd()->SetBatch(1, 0);
    rs.Open();
    EXPECT_EQ(rs.Cmd()->Executes, 1);
    EXPECT_EQ(rs.Cmd()->Batches, 0);
    EXPECT_EQ(rs.Cmd()->ItersAtExecute, 1);
    EXPECT_EQ(rs.Cmd()->OffsetAtExecute, 0);
  }
  {
    TFakeRecordSet rs;
    rs.Blocks = {3};
    rs.Cmd()->SetBatch(4, 2);
    TParamDesc* p = rs.Cmd()->AddParam();
    // Six items are just enough for four iterations starting at offset 2.
    p->SetArraySize(6);
    rs.Open();
    EXPECT_EQ(rs.Cmd()->Executes, 0);
    EXPECT_EQ(rs.Cmd()->Batches, 1);
    EXPECT_EQ(rs.Cmd()->BatchItersSeen, 4);
    EXPECT_EQ(rs.Cmd()->BatchOffsetSeen, 2);
  }
  {
    // An item array alone makes a batch, with the command's own row settings.
    TFakeRecordSet rs;
    rs.Blocks = {3};
    rs.Cmd()->AddParam()->SetArraySize(2);
    rs.Open();
    EXPECT_EQ(rs.Cmd()->Batches, 1);
    EXPECT_EQ(rs.Cmd()->BatchItersSeen, 1);
    EXPECT_EQ(rs.Cmd()->BatchOffsetSeen, 0);
  }
}

TEST(KyRecordSetUnprepare, AfterTheLastRowKeepsTheCommandType) {
  TFakeRecordSet rs;
  rs.Blocks = {25, 25, 10};
  rs.UnprepareAfterFetch = true;
  rs.SetProp(prUniDirectional, true);
  rs.Prepare();
  rs.Open();
  ExpectNumbered(ReadAll(rs), 1, 60);
  EXPECT_EQ(rs.Cmd()->State, csInactive);
  EXPECT_EQ(rs.Cmd()->Unprepares, 1);
  // The fake's Unprepare resets the type to ctUnknown, so ctCursor can be here only if the record
  // set saved it and put it back.
  EXPECT_EQ(rs.Cmd()->GetCommandType(), ctCursor);
  EXPECT_FALSE(rs.GetPrepared());
  EXPECT_EQ(rs.GetRecordCount(), 60);

  const int calls = rs.FetchCalls, after = rs.AfterFetchCalls;
  // Fetching again after the end returns false without asking the server, running the hook or
  // unpreparing a second time.
  EXPECT_FALSE(rs.Fetch());
  EXPECT_EQ(rs.Cmd()->Unprepares, 1);
  EXPECT_EQ(rs.FetchCalls, calls);
  EXPECT_EQ(rs.AfterFetchCalls, after);
}

TEST(KyRecordSetUnprepare, WhileOpenReleasesTheRowsBeforeTheirFields) {
  // The rows are laid out by the fields that unpreparing drops: they cannot outlive them.
  TFakeRecordSet rs;
  rs.WithBlob = true;
  rs.Blocks = {25, 5};
  rs.SetProp(prFetchAll, true);
  rs.Prepare();
  rs.Open();
  ASSERT_EQ(rs.ServedBlobs.size(), 30u);
  // Called with both blocks still in memory. Finding the blobs in a row takes the field
  // descriptions, so the rows have to be cleared first or their references would be lost.
  rs.UnPrepare();
  EXPECT_FALSE(rs.GetPrepared());
  EXPECT_FALSE(rs.GetActive());
  EXPECT_EQ(rs.Fields().Count(), 0);
  EXPECT_EQ(rs.GetRecordCount(), 0);
  EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
  for (auto& b : rs.ServedBlobs) EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(rs.Cmd()->Unprepares, 1);

  // Opened again unprepared, it builds its fields anew.
  rs.Cmd()->State = csInactive;
  // Two fetches are already counted, so the new open starts at the third entry and reads three
  // rows.
  rs.Blocks = {25, 5, 3};
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 3);
  EXPECT_EQ(rs.Fields().Count(), 2);
}

TEST(KyRecordSetDescriptors, AreOfTheRecordSetClass) {
  TFakeRecordSet rs;
  rs.Blocks = {1};
  rs.Open();
  ASSERT_EQ(rs.Fields().Count(), 1);
  EXPECT_NE(dynamic_cast<TKyFieldDesc*>(rs.Fields().GetItems(0)), nullptr);
  EXPECT_TRUE(rs.RowsReturn());
}

}  // namespace
