// In-memory record store of unit MemData: the record list over the block manager's items,
// appending, forward navigation and the release of all rows.
#include "MemData.h"

TMemData::TMemData() {
  CreateDataObjects();
  InitData();
}

TMemData::~TMemData() {
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; FreeData ran inside Close either way.
  }
}

void TMemData::CreateDataObjects() {
  TData::CreateDataObjects();
  if (!BlockMan) BlockMan = std::make_unique<TBlockManager>();
}

void TMemData::FreeDataObjects() {
  BlockMan.reset();
  TData::FreeDataObjects();
}

void TMemData::InitFields() {
  TData::InitFields();
  BlockMan->RecordSize = FRecordSize;
}

// ---------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------

void TMemData::InitData() {
  TData::InitData();
  FirstItem = nullptr;
  LastItem = nullptr;
  CurrentItem = nullptr;
  // Required: a released fetch block may leave slots chained in the free list.
  if (BlockMan) BlockMan->DropFreeList();
}

void TMemData::FreeData() {
  if (!BlockMan || !FStringHeap || !FFields) return;
  // Records must release their values one by one when a value is a shared object, or when
  // a heap string lives in system memory (a wholesale Clear would not free it).
  bool perRecord = false;
  bool heapStrings = false;
  for (Integer i = 0; i < FFields->Count() && !perRecord; ++i) {
    const TFieldDesc* f = FFields->GetItems(i);
    if (!f || !f->FIsComplex) continue;
    switch (f->FDataType) {
      case dtExtString:
      case dtExtWideString:
      case dtExtVarBytes:
        heapStrings = true;
        break;
      default:
        perRecord = true;
        break;
    }
  }
  const bool sysMem = FStringHeap->SysGetMem();
  if (!perRecord && heapStrings) perRecord = sysMem;
  if (!sysMem) FStringHeap->Clear();
  if (perRecord) {
    for (TItemHeader* item = FirstItem; item; item = item->Next)
      FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
  }
  FStringHeap->Clear();
  BlockMan->FreeAllBlocks();
  InitData();
}

void TMemData::InitItem(TItemHeader* Item) {
  Item->Rollback = nullptr;
  Item->Status = isUnmodified;
  Item->UpdateResult = urNone;
  Item->FilterResult = fsNotChecked;
  Item->Order = 0;
  Item->SavedOrder = 0;
}

bool TMemData::Fetch(bool) { return false; }

TItemHeader* TMemData::AppendItem() {
  TItemHeader* item = BlockMan->AllocItem();
  InitItem(item);
  if (LastItem) {
    item->Order = LastItem->Order + 1;
    LastItem->Next = item;
  } else {
    item->Order = 1;
    FirstItem = item;
  }
  item->Prev = LastItem;
  item->Next = nullptr;
  LastItem = item;
  return item;
}

TItemHeader* TMemData::InsertItem() {
  // Records are only ever added at the end.
  return AppendItem();
}

void TMemData::AddRecord(void* RecBuf) {
  CurrentItem = InsertItem();
  PutRecord(RecBuf);
  if (FHasBlobFields) {
    for (Integer i = 0; i < FFields->Count(); ++i) {
      TFieldDesc* f = FFields->GetItems(i);
      if (!f || !f->FIsBlob) continue;
      void* handle = nullptr;
      Word len;
      bool blank;
      GetField(f, RecBuf, &handle, len, blank);
      // The stored record keeps the present content and no rollback copy.
      if (TBlob* blob = ObjectAs<TBlob>(TSharedObject::FromGCHandle(handle))) blob->Commit();
    }
  }
  ++FRecordCount;
}

void TMemData::AppendRecord(void* RecBuf) {
  SetToEnd();
  InsertRecord(RecBuf);
}

void TMemData::InsertRecord(void* RecBuf) {
  InternalAppend(RecBuf);
  AddRecord(RecBuf);
}

void TMemData::PutRecord(void* RecBuf) {
  KY_ASSERT(CurrentItem != nullptr);
  CurrentItem->FilterResult = fsNotChecked;
  BlockMan->PutRecord(CurrentItem, RecBuf);
}

void TMemData::GetRecord(void* RecBuf) {
  if (GetEOF() || GetBOF()) return;
  if (!CurrentItem) {
    GetNextRecord(RecBuf);
    return;
  }
  BlockMan->GetRecord(CurrentItem, RecBuf);
}

void TMemData::GetNextRecord(void* RecBuf) {
  if (GetEOF()) return;
  if (GetBOF()) {
    FBOF = false;
    CurrentItem = FirstItem;
  } else {
    CurrentItem = CurrentItem ? CurrentItem->Next : FirstItem;
  }
  if (!CurrentItem) {
    FEOF = true;
    return;
  }
  if (RecBuf) GetRecord(RecBuf);
}

// ---------------------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------------------

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  FBOF = true;
  if (LastItem) FEOF = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  FEOF = true;
  if (FirstItem) FBOF = false;
}

Integer TMemData::GetRecordNo() const { return CurrentItem ? CurrentItem->Order + FRecordNoOffset : 0; }
