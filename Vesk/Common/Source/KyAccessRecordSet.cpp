// Record set with block fetch of unit KyAccess: TKyFieldDesc, the record set's class
// information and TKyRecordSet (binding, properties, open, the block fetch and the reader's
// step).
#include "KyAccess.h"

#include "RtlSysUtils.h"

#include <cstring>

// ---------------------------------------------------------------------------------------
// Class information
// ---------------------------------------------------------------------------------------

const TFieldDescClass& TKyRecordSetDataClass::GetFieldDescType() const {
  // Makes the descriptors of a record set TKyFieldDesc objects.
  return TFieldDescClassOf<TKyFieldDesc>::Instance();
}

const TKyRecordSetDataClass& TKyRecordSetDataClass::Instance() {
  // One shared instance, built at the first call; the language guarantees that this happens once
  // even with several threads.
  static const TKyRecordSetDataClass cls;
  return cls;
}

// ---------------------------------------------------------------------------------------
// Construction and binding
// ---------------------------------------------------------------------------------------

TKyRecordSet::TKyRecordSet() = default;

// The derived part is already destroyed here, so virtual calls made by Close end in this class's
// versions. A derived class that needs its own overrides during closing must close in its own
// destructor.
TKyRecordSet::~TKyRecordSet() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the rows are released either way.
  }
  // The command goes before the tables info its entries' class came from.
  FCommand.reset();
  FTablesInfo.reset();
}

// An override has to leave a command in FCommand; GetCommand checks this right after the call.
void TKyRecordSet::CreateCommand() { KyAbstractMethodError(); }

void TKyRecordSet::SetCommand(std::unique_ptr<TKyCommand> value) { FCommand = std::move(value); }

// Creates the command on first use, so the setters that go through it work on a new record set.
// The result is never null.
TKyCommand* TKyRecordSet::GetCommand() {
  if (!FCommand) {
    CreateCommand();
    KY_ASSERT_MSG(FCommand != nullptr, "CreateCommand gave no command");
  }
  return FCommand.get();
}

// Reads FCommand directly, so merely asking for the connection does not create a command.
TKyConnection* TKyRecordSet::GetConnection() const {
  return FCommand ? FCommand->GetConnection() : nullptr;
}

TObject* TKyRecordSet::GetComponent() const { return FCommand ? FCommand->GetComponent() : nullptr; }

TKyTablesInfo* TKyRecordSet::GetTablesInfo() {
  // The class of the entries comes from the command, which is therefore created first if need be.
  if (!FTablesInfo) FTablesInfo = std::make_unique<TKyTablesInfo>(GetCommand()->GetTableInfoClass());
  return FTablesInfo.get();
}

void TKyRecordSet::SetConnection(TKyConnection* value) { GetCommand()->SetConnection(value); }

void TKyRecordSet::SetTransaction(TKyTransaction* value) { GetCommand()->SetTransaction(value); }

void TKyRecordSet::SetSQL(const UnicodeString& value) { GetCommand()->SetSQL(value); }

bool TKyRecordSet::RowsReturn() { return GetCommand()->GetCommandType() == ctCursor; }

void TKyRecordSet::SetTrimFixedChar(bool Value) {
  TMemData::SetTrimFixedChar(Value);
  if (FCommand) FCommand->SetTrimFixedChar(Value);
}

// The upper limit also matters to InternalFetch, which narrows the number to a Word when it
// allocates a block.
void TKyRecordSet::CheckFetchRows(Integer Value) {
  if (Value < 1 || Value > MaxFetchRows)
    throw EArgumentException(
        Format(u"Invalid fetch block size %d: rows per fetch must be from 1 to %d", Value, MaxFetchRows));
}

bool TKyRecordSet::SetProp(Integer Prop, const Variant& Value) {
  switch (Prop) {
    case prUniDirectional:
      FUniDirectional = Value.AsBoolean();
      // Forward-only reading refills a single block, so fetching everything would leave just the
      // last rows. Turning forward-only off later does not bring the fetch-all setting back.
      if (FUniDirectional) FFetchAll = false;
      return true;
    case prFetchRows: {
      const Integer rows = Value.AsInteger();
      // Checked before the assignment, so a refused number leaves the old block size in force.
      CheckFetchRows(rows);
      FFetchRows = rows;
      return true;
    }
    case prFetchAll:
      // Asking for fetch-all while forward-only is on is accepted but stored as false.
      FFetchAll = Value.AsBoolean() && !FUniDirectional;
      return true;
    case prLongStrings:
      FLongStrings = Value.AsBoolean();
      return true;
    case prFlatBuffers:
      FFlatBuffers = Value.AsBoolean();
      return true;
    case prExtendedFieldsInfo:
      FExtendedFieldsInfo = Value.AsBoolean();
      return true;
    default:
      KY_PROP_UNKNOWN(Prop);
  }
}

bool TKyRecordSet::GetProp(Integer Prop, Variant& Value) {
  Value.Clear();
  switch (Prop) {
    case prUniDirectional:
      Value = FUniDirectional;
      return true;
    case prFetchRows:
      Value = FFetchRows;
      return true;
    case prFetchAll:
      Value = FFetchAll;
      return true;
    case prLongStrings:
      Value = FLongStrings;
      return true;
    case prFlatBuffers:
      Value = FFlatBuffers;
      return true;
    case prExtendedFieldsInfo:
      Value = FExtendedFieldsInfo;
      return true;
    default:
      KY_PROP_UNKNOWN(Prop);
  }
}

// ---------------------------------------------------------------------------------------
// Preparing and opening
// ---------------------------------------------------------------------------------------

void TKyRecordSet::InternalPrepare() { GetCommand()->Prepare(); }

void TKyRecordSet::InternalUnPrepare() { GetCommand()->Unprepare(); }

bool TKyRecordSet::NeedInitFieldsOnPrepare() { return GetCommand()->GetCommandType() == ctCursor; }

// For a cursor the fields are described as part of preparing, so that they are known before the
// open. A second call does nothing.
void TKyRecordSet::Prepare() {
  if (FPrepared) return;
  TMemData::Prepare();
  if (NeedInitFieldsOnPrepare()) {
    try {
      InitFields();
    } catch (...) {
      // A statement whose fields could not be described must not count as prepared, so both the
      // flag and the command are taken back before the error goes on.
      FPrepared = false;
      InternalUnPrepare();
      throw;
    }
  }
}

// Executes the command and reads the first rows. On failure, a statement prepared explicitly
// returns to csPrepared, and one prepared only by this open is unprepared and ends in csInactive.
void TKyRecordSet::InternalOpen(bool DisableInitFields) {
  FNoCountData = false;
  TMemData::InternalOpen(DisableInitFields);
  FEOF = false;
  try {
    ExecFetch(DisableInitFields);
  } catch (...) {
    // Undo the execution: the statement goes back to where the open found it.
    try {
      if (!FPrepared) InternalUnPrepare();
      TKyCommand* command = GetCommand();
      if (command->GetCursorState() >= csExecuted)
        command->SetCursorState(FPrepared ? csPrepared : csInactive);
    } catch (...) {
      // The error of the open is the one the caller must see.
    }
    throw;
  }
}

void TKyRecordSet::InternalClose() { FNoCountData = false; }

// Three steps in a fixed order: execute, describe the fields if that has not happened yet, then
// fetch, which needs the fields to lay out its blocks.
void TKyRecordSet::ExecFetch(bool DisableInitFields) {
  TKyCommand* command = GetCommand();
  TParamDescs& params = command->GetParams();
  // The first parameter stands for all: if it holds more than one row, the execution is a batch.
  const bool arrayParams = params.Count() > 0 && params.GetItems(0) && params.GetItems(0)->GetArraySize() > 1;
  if (command->BatchIters() != 1 || command->BatchOffset() != 0 || arrayParams)
    ExecCommand(command->BatchIters(), command->BatchOffset());
  else
    ExecCommand(1, 0);

  if (!DisableInitFields) {
    // Fields described by Prepare are kept. They are described here if the statement is not
    // prepared or still has none.
    if (!FPrepared || NeedInitFieldsOnFetch()) CheckFieldDescs();
  }

  // Otherwise only the first block is read, and GetNextRecord fetches more when the reader runs
  // past it. An empty result is not an error here.
  if (FFetchAll)
    FetchAll();
  else
    Fetch(false);
}

void TKyRecordSet::ExecCommand(Integer Iters, Integer Offset) {
  TKyCommand* command = GetCommand();
  TParamDescs& params = command->GetParams();
  const bool singleRow = params.Count() == 0 || !params.GetItems(0) || params.GetItems(0)->GetArraySize() <= 1;
  // One iteration from offset 0 is still a batch when the first parameter holds several rows, so
  // the array size is tested as well.
  if (Iters == 1 && Offset == 0 && singleRow) {
    // The single execution sets the batch properties back to 1 and 0, so values from an earlier
    // batch cannot act on it.
    command->SetProp(prBatchIters, 1);
    command->SetProp(prBatchOffset, 0);
    command->Execute();
  } else {
    command->ExecuteBatch(Iters, Offset);
  }
}

bool TKyRecordSet::NeedInitFieldsOnFetch() { return FFields->Count() == 0; }

bool TKyRecordSet::NeedUnPrepareAfterFetch() { return false; }

// ---------------------------------------------------------------------------------------
// Fetching
// ---------------------------------------------------------------------------------------

void TKyRecordSet::FetchBlock(TBlockHeader*, bool, Integer& RowsObtained) { RowsObtained = 0; }

void TKyRecordSet::ProcessFetchedBlock(TBlockHeader*, bool) {}

void TKyRecordSet::ProcessFetchedException(const std::exception&) {}

void TKyRecordSet::DoBeforeFetch(bool& Cancel) { Cancel = false; }

void TKyRecordSet::DoAfterFetch() {}

// Adds up the rows block by block: 25, 25 and 10 make 60. CreateBlockStruct raises FNoCountData
// only after this call, so the short block itself is still counted.
void TKyRecordSet::InitFetchedBlock(TBlockHeader*, Integer Count, bool) {
  if (!FNoCountData) FRecordCount += Count;
}

void TKyRecordSet::FetchAll() {
  // Ends at the first call that brings no rows, which also covers a cancelled fetch and a cursor
  // already finished.
  while (Fetch(false)) {
  }
}

// Returns true only if rows were stored. An inactive or finished cursor is not asked for more, but
// the check for unpreparing below still runs.
bool TKyRecordSet::Fetch(bool FetchBack) {
  bool result = false;
  TKyCommand* command = GetCommand();
  const TCursorState state = command->GetCursorState();
  if (state != csInactive && state != csFetched) {
    bool cancel = false;
    DoBeforeFetch(cancel);
    // A cancelled fetch leaves at once, without the matching DoAfterFetch.
    if (cancel) return false;
    try {
      result = InternalFetch(FetchBack);
    } catch (...) {
      // After a failed fetch the reader stands at the end, so GetNextRecord does not try again.
      FEOF = true;
      try {
        DoAfterFetch();
      } catch (...) {
        // The fetch error is the one to report.
      }
      throw;
    }
    DoAfterFetch();
  }

  if (command->GetCursorState() == csFetched && NeedUnPrepareAfterFetch()) {
    // Give up the server-side statement that was prepared only for this execution; the
    // statement keeps its type for the reader.
    const TCommandType commandType = command->GetCommandType();
    InternalUnPrepare();
    command->SetCommandType(commandType);
    FPrepared = false;
  }
  return result;
}

// Sets the pointers of complex fields to null in all slots before FetchBlock fills them. If the
// fetch then breaks off halfway, ClearBlock meets either a value or null, not leftover bytes.
// Child fields and calculated fields are skipped.
void TKyRecordSet::InitBlock(TBlockHeader* Block) {
  if (!FHasComplexFields) return;
  const Integer count = FFields->Count();
  for (Integer slot = 0; slot < Block->ItemCount; ++slot) {
    Byte* rec = TBlockManager::GetRecordPtr(BlockMan->GetItem(Block, slot));
    for (Integer i = 0; i < count; ++i) {
      const TFieldDesc* f = FFields->GetItems(i);
      if (f && f->FIsComplex && !f->FParentField && f->FFieldDescKind != fdkCalculated &&
          f->FFieldDescKind != fdkInternalCalc) {
        void* nil = nullptr;
        // memcpy works at any field offset, aligned for a pointer or not.
        std::memcpy(rec + f->FDataOffset, &nil, sizeof(nil));
      }
    }
  }
}

// Goes over all slots, not only those in use, so each must hold valid pointers or null; InitBlock
// sees to that.
void TKyRecordSet::ClearBlock(TBlockHeader* Block) {
  if (!FHasComplexFields) return;
  for (Integer slot = 0; slot < Block->ItemCount; ++slot)
    FreeComplexFields(TBlockManager::GetRecordPtr(BlockMan->GetItem(Block, slot)), true);
}

void TKyRecordSet::UnlinkFreeSlots(TBlockHeader* Block) {
  // Walk the free list itself: the slots of a block that was never structured hold no
  // valid headers.
  TItemHeader* item = BlockMan->FirstFree;
  while (item) {
    // Read before the links are cleared, or the walk would stop at the first slot taken out.
    TItemHeader* next = item->Next;
    if (item->Block == Block) {
      if (item->Prev)
        item->Prev->Next = item->Next;
      else
        BlockMan->FirstFree = item->Next;
      if (item->Next) item->Next->Prev = item->Prev;
      item->Prev = nullptr;
      item->Next = nullptr;
    }
    item = next;
  }
}

void TKyRecordSet::ResetListKeepCount() {
  // The number of rows read so far must outlive the reset: when a forward-only reader reaches the
  // end after 100 rows, the list is empty but the count stays 100.
  const Integer count = FRecordCount;
  InitData();
  FRecordCount = count;
}

// The order matters: the values are reached through the block and the free list runs through its
// slots, so both are dealt with before the memory goes. With the last block gone, the list is
// reset so that nothing points into it.
void TKyRecordSet::ReleaseBlock(TBlockHeader* Block) {
  ClearBlock(Block);
  UnlinkFreeSlots(Block);
  BlockMan->FreeBlock(Block, false);
  if (!BlockMan->FirstBlock) ResetListKeepCount();
}

// Reads one block and links its rows into the list, or leaves list and counts as they were if that
// fails. Forward-only reading refills the one existing block; otherwise a new block is added for
// each call.
bool TKyRecordSet::InternalFetch(bool FetchBack) {
  TKyCommand* command = GetCommand();
  if (command->GetCursorState() < csFetching) command->SetCursorState(csFetching);

  TBlockHeader* block = nullptr;
  const bool reuse = FUniDirectional && BlockMan->FirstBlock != nullptr;
  if (reuse) {
    // The only block: its rows go, its slots are refilled.
    // The list keeps pointing at the old rows' headers until CreateBlockStruct relinks
    // them: the last one carries the number the new rows continue from. A block size
    // changed while open applies from the next open; FetchBlock goes by ItemCount.
    block = BlockMan->FirstBlock;
    // Blocks read before the switch to forward-only go now: the refill takes the list over,
    // and nothing would release their values afterwards.
    while (TBlockHeader* older = block->Next) {
      ClearBlock(older);
      UnlinkFreeSlots(older);
      BlockMan->FreeBlock(older, false);
    }
    ClearBlock(block);
    UnlinkFreeSlots(block);
    // The reader's row is gone with the old contents, so GetNextRecord starts again at FirstItem.
    CurrentItem = nullptr;
  } else {
    // Checked before allocating, so a bad size throws while there is still nothing to undo.
    CheckFetchRows(FFetchRows);
    block = BlockMan->AllocBlock(static_cast<Word>(FFetchRows), false);
  }

  InitBlock(block);
  // The ends of the list and the counts are kept because CreateBlockStruct changes them and may
  // still throw afterwards.
  TItemHeader* const firstItem = FirstItem;
  TItemHeader* const lastItem = LastItem;
  const Integer recordCount = FRecordCount;
  const bool noCountData = FNoCountData;
  bool result = false;

  auto restore = [&] {
    ClearBlock(block);
    UnlinkFreeSlots(block);
    BlockMan->FreeBlock(block, false);
    FRecordCount = recordCount;
    FNoCountData = noCountData;
    if (reuse || !BlockMan->FirstBlock) {
      // The rows of a refilled block are gone: nothing may point into it any more.
      ResetListKeepCount();
    } else {
      FirstItem = firstItem;
      LastItem = lastItem;
      if (FirstItem) FirstItem->Prev = nullptr;
      // Cuts the link from the last older row into the block just freed, in case the new rows were
      // already attached.
      if (LastItem) LastItem->Next = nullptr;
    }
  };

  try {
    Integer rows = 0;
    FetchBlock(block, FetchBack, rows);
    KY_ASSERT_MSG(rows >= 0 && rows <= block->ItemCount, "FetchBlock stored more rows than the block holds");
    FLastRowsObtained = rows;
    result = rows > 0;
    if (result) {
      CreateBlockStruct(block, rows, FetchBack);
      ProcessFetchedBlock(block, FetchBack);
    } else {
      // An empty block is given back at once, so a block left in the list holds at least one row.
      ReleaseBlock(block);
    }
  } catch (const std::exception& E) {
    // The list is put in order first, so the handler sees the record set without the failed block.
    restore();
    ProcessFetchedException(E);
    throw;
  } catch (...) {
    restore();
    throw;
  }
  return result;
}

// Turns the filled slots into list rows and the rest into free slots. Count must be at least 1,
// since slot 0 is taken as the first new row.
void TKyRecordSet::CreateBlockStruct(TBlockHeader* Block, Integer Count, bool FetchBack) {
  // In a refilled block LastItem is one of the headers rewritten below, so its number is saved
  // here and put back before linking. With 25 slots, the last old row has number 25 and slot 0
  // gets 26.
  const Integer lastOrder = LastItem ? LastItem->Order : 0;
  const Integer itemCount = Block->ItemCount;

  for (Integer k = 0; k < Count; ++k) {
    TItemHeader* item = BlockMan->GetItem(Block, k);
    item->Block = Block;
    item->Flag = TBlockManager::ItemInUse;
    InitItem(item);
  }
  // Each unused slot goes to the head of the free list, so the last slot of the block ends up as
  // FirstFree. Values the fetch may have left in it are freed.
  for (Integer k = Count; k < itemCount; ++k) {
    TItemHeader* item = BlockMan->GetItem(Block, k);
    item->Prev = nullptr;
    item->Block = Block;
    item->Flag = TBlockManager::ItemFree;
    item->Rollback = nullptr;
    item->Status = isUnmodified;
    item->UpdateResult = urNone;
    item->Next = BlockMan->FirstFree;
    if (BlockMan->FirstFree) BlockMan->FirstFree->Prev = item;
    BlockMan->FirstFree = item;
    FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
  }
  Block->UsedItems = static_cast<Word>(Count);

  TItemHeader* first = BlockMan->GetItem(Block, 0);
  if (FUniDirectional || !FirstItem) FirstItem = first;
  if (LastItem) LastItem->Order = lastOrder;

  for (Integer k = 0; k < Count; ++k) {
    TItemHeader* r = BlockMan->GetItem(Block, k);
    r->Prev = LastItem;
    r->Next = nullptr;
    if (LastItem) {
      r->Order = LastItem->Order + 1;
      // After a refill with fewer rows, the old last slot may now be free. Its Next then belongs
      // to the free list and must not be overwritten.
      if (LastItem->Flag != TBlockManager::ItemFree) LastItem->Next = r;
    } else {
      r->Order = 1;
    }
    LastItem = r;
  }
  // In a refilled block slot 0 was linked back to the old last row, which is no predecessor any
  // more.
  FirstItem->Prev = nullptr;
  LastItem->Next = nullptr;

  InitFetchedBlock(Block, Count, FetchBack);
  // Fewer rows than slots, such as 10 of 25, switches counting off for later blocks until the next
  // open or close.
  if (Count < itemCount) FNoCountData = true;
}

// Steps to the next row and fetches another block when the loaded rows run out. At the end it sets
// FEOF and leaves RecBuf untouched.
void TKyRecordSet::GetNextRecord(void* RecBuf) {
  if (GetEOF()) return;

  TItemHeader* candidate;
  if (FirstItem) {
    // No current row means that the reader stands before the first one.
    candidate = CurrentItem ? CurrentItem->Next : FirstItem;
  } else {
    if (!Fetch(false)) {
      FEOF = true;
      return;
    }
    candidate = FirstItem;
  }
  CurrentItem = candidate;

  while (!CurrentItem) {
    // Remembered before the fetch moves LastItem, since the first new row follows this one.
    TItemHeader* last = LastItem;
    if (!Fetch(false)) {
      FEOF = true;
      return;
    }
    // A forward-only list has been rebuilt from the refilled block, so reading goes on at
    // FirstItem; otherwise the new rows hang behind the old last one.
    CurrentItem = last && !FUniDirectional ? last->Next : FirstItem;
  }

  FBOF = false;
  FEOF = false;
  // Without a buffer only the position moves.
  if (RecBuf) GetRecord(RecBuf);
}
