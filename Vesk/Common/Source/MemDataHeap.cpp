// Record blocks and the string heap of unit MemData.
#include "MemData.h"

#include "CLRClasses.h"

#include <cstdint>
#include <limits>
#include <string>

// ---------------------------------------------------------------------------------------
// TBlockManager
// ---------------------------------------------------------------------------------------

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

Int64 TBlockManager::GetBlockSize(Integer ItemCount, Integer RecordSize) {
  return static_cast<Int64>(ItemCount) * (static_cast<Int64>(sizeof(TItemHeader)) + RecordSize) +
         static_cast<Int64>(sizeof(TBlockHeader));
}

TBlockHeader* TBlockManager::AllocBlock(Word ItemCount, bool StandAloneBlock) {
  const Int64 size = GetBlockSize(ItemCount, RecordSize);
  if (RecordSize < 0 || size > std::numeric_limits<Integer>::max()) {
    throw Exception(u"Memory can't be allocated for " + FromLatin1(std::to_string(ItemCount)) +
                    u" rows, size of " + FromLatin1(std::to_string(RecordSize)) + u" each");
  }
  auto* block = static_cast<TBlockHeader*>(Marshal::AllocHGlobal(static_cast<NativeInt>(size)));
  block->ItemCount = ItemCount;
  block->UsedItems = 0;
  block->Prev = nullptr;
  if (StandAloneBlock) {
    block->Next = nullptr;
  } else {
    block->Next = FirstBlock;
    if (FirstBlock) FirstBlock->Prev = block;
    FirstBlock = block;
  }
  return block;
}

void TBlockManager::FreeBlock(TBlockHeader* Block, bool StandAloneBlock) {
  if (!Block) return;
  if (!StandAloneBlock) {
    if (Block->Prev) {
      Block->Prev->Next = Block->Next;
    } else {
      FirstBlock = Block->Next;
    }
    if (Block->Next) Block->Next->Prev = Block->Prev;
  }
  Marshal::FreeHGlobal(Block);
}

void TBlockManager::FreeAllBlocks() {
  // Oldest first: new blocks join the list at its head and usually sit at the top of the
  // C library's heap. Freed newest first, each one would grow the free top past the trim
  // threshold and cost a system call that returns memory; oldest first, the blocks merge
  // below the top and the heap is trimmed once at the end.
  TBlockHeader* block = FirstBlock;
  while (block && block->Next) block = block->Next;
  while (block) {
    TBlockHeader* prev = block->Prev;
    Marshal::FreeHGlobal(block);
    block = prev;
  }
  FirstBlock = nullptr;
  FirstFree = nullptr;
}

void TBlockManager::DropFreeList() {
  FirstFree = nullptr;
  // The dropped list may run through blocks already released, so it is not walked; the
  // free slots of the blocks still held lose their links instead. A free slot without a
  // predecessor that is not FirstFree is then known to be outside the list.
  const auto stride = static_cast<std::size_t>(ItemSize());
  for (TBlockHeader* block = FirstBlock; block; block = block->Next) {
    Byte* slot = reinterpret_cast<Byte*>(GetItem(block, 0));
    for (Integer i = 0; i < block->ItemCount; ++i, slot += stride) {
      auto* item = reinterpret_cast<TItemHeader*>(slot);
      if (item->Flag != ItemFree) continue;
      item->Prev = nullptr;
      item->Next = nullptr;
    }
  }
}

void TBlockManager::AddFreeBlock() {
  TBlockHeader* block = AllocBlock(DefaultItemCount, false);
  Byte* slot = reinterpret_cast<Byte*>(GetItem(block, 0));
  const auto stride = static_cast<std::size_t>(ItemSize());
  for (Integer i = 0; i < block->ItemCount; ++i, slot += stride) {
    auto* item = reinterpret_cast<TItemHeader*>(slot);
    item->Prev = nullptr;
    item->Next = FirstFree;
    item->Block = block;
    item->Flag = ItemFree;
    if (FirstFree) FirstFree->Prev = item;
    FirstFree = item;
  }
  block->UsedItems = 0;
}

TItemHeader* TBlockManager::AllocItem() {
  if (!FirstFree) AddFreeBlock();
  TItemHeader* item = FirstFree;
  KY_ASSERT(item->Flag == ItemFree);
  item->Flag = ItemInUse;
  FirstFree = item->Next;
  if (FirstFree) FirstFree->Prev = nullptr;
  ++item->Block->UsedItems;
  return item;
}

void TBlockManager::FreeItem(TItemHeader* Item) {
  KY_ASSERT(Item->Flag == ItemInUse);
  TBlockHeader* block = Item->Block;
  if (block->UsedItems != 1) {
    Item->Flag = ItemFree;
    Item->Prev = nullptr;
    Item->Next = FirstFree;
    if (FirstFree) FirstFree->Prev = Item;
    FirstFree = Item;
    --block->UsedItems;
    return;
  }
  // The block's last item in use: every other slot must be free; check them all before
  // anything changes, then take them out of the free list and release the block.
  Byte* const first = reinterpret_cast<Byte*>(GetItem(block, 0));
  const auto stride = static_cast<std::size_t>(ItemSize());
  const Integer count = block->ItemCount;
  Byte* slot = first;
  for (Integer i = 0; i < count; ++i, slot += stride) {
    auto* item = reinterpret_cast<TItemHeader*>(slot);
    if (item != Item) KY_ASSERT(item->Flag == ItemFree);
  }
  Item->Flag = ItemFree;
  // The free slots lie in the free list in runs of neighbours from this block. Each run is
  // cut out as a whole: only the two links around it are rewritten, never the slots'
  // own, which go with the block.
  const auto lo = reinterpret_cast<std::uintptr_t>(first);
  const auto hi = lo + stride * static_cast<std::size_t>(count);
  const auto inBlock = [lo, hi](const TItemHeader* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= lo && a < hi;
  };
  slot = first;
  for (Integer i = 0; i < count; ++i, slot += stride) {
    auto* item = reinterpret_cast<TItemHeader*>(slot);
    if (item == Item) continue;
    TItemHeader* before = item->Prev;
    if (before && inBlock(before)) continue;  // inside a run: cut with its first slot
    // Only the head of the list has no predecessor; another slot without one is not in
    // the list at all (its list was dropped), and cutting it out would overwrite the head.
    if (!before && item != FirstFree) continue;
    TItemHeader* after = item->Next;
    for (Integer n = 1; after && inBlock(after) && n < count; ++n) after = after->Next;
    if (before) {
      before->Next = after;
    } else {
      FirstFree = after;
    }
    if (after) after->Prev = before;
  }
  FreeBlock(block, false);
}

void TBlockManager::PutRecord(TItemHeader* Item, const void* RecBuf) const {
  std::memcpy(GetRecordPtr(Item), RecBuf, static_cast<std::size_t>(RecordSize));
}

void TBlockManager::GetRecord(TItemHeader* Item, void* RecBuf) const {
  std::memcpy(RecBuf, GetRecordPtr(Item), static_cast<std::size_t>(RecordSize));
}

void TBlockManager::CopyRecord(TItemHeader* ItemSrc, TItemHeader* ItemDest) const {
  std::memmove(GetRecordPtr(ItemDest), GetRecordPtr(ItemSrc), static_cast<std::size_t>(RecordSize));
}

// ---------------------------------------------------------------------------------------
// TStringHeap
// ---------------------------------------------------------------------------------------

// Chunks from system memory carry a link in front of their size, so that the heap can
// give back any that are still handed out when it is destroyed. The size and the
// reference word keep their places right before the data.
struct TStringHeap::TSysChunkLink {
  TSysChunkLink* Prev;
  TSysChunkLink* Next;
};

namespace {

constexpr std::size_t kSysPrefix = sizeof(void*) * 2;  // TSysChunkLink

inline void WriteSize(Byte* data, Integer size) {
  std::memcpy(data - TStringHeap::ChunkHeaderSize, &size, sizeof(size));
}
inline void WriteRef(Byte* data, Word ref) { std::memcpy(data - 2, &ref, sizeof(ref)); }
inline Byte* ReadLink(const Byte* data) {
  Byte* p;
  std::memcpy(&p, data, sizeof(p));
  return p;
}
inline void WriteLink(Byte* data, Byte* next) { std::memcpy(data, &next, sizeof(next)); }

[[noreturn]] void ThrowTooLong() { throw ERangeError(u"String too long for the string heap"); }

}  // namespace

TStringHeap::TStringHeap() {
  for (auto& head : FSmallTab) head = nullptr;
}

TStringHeap::~TStringHeap() {
  Clear();
  FreeSysChunks();
}

void TStringHeap::NewBlock() {
  Byte* block = static_cast<Byte*>(Marshal::AllocHGlobal(BlockSize));
  WriteLink(block, FRoot);
  FRoot = block;
  FFree = BlockUsable;
}

void TStringHeap::PushFree(Integer Index, Byte* Data) {
  WriteLink(Data, FSmallTab[Index]);
  FSmallTab[Index] = Data;
}

void* TStringHeap::NewBuf(Integer Size) {
  if (Size <= 0) return nullptr;
  FEmpty = false;
  const Integer index = static_cast<Integer>((static_cast<Int64>(Size) + 7) / 8);
  Byte* data;
  if (!UseSmallTabs(index)) {
    Byte* raw = static_cast<Byte*>(
        Marshal::AllocHGlobal(static_cast<NativeInt>(kSysPrefix) + ChunkHeaderSize + static_cast<NativeInt>(Size)));
    auto* link = reinterpret_cast<TSysChunkLink*>(raw);
    link->Prev = nullptr;
    link->Next = FSysChunks;
    if (FSysChunks) FSysChunks->Prev = link;
    FSysChunks = link;
    data = raw + kSysPrefix + ChunkHeaderSize;
    WriteSize(data, Size);
    FSysGetMem = true;
  } else if (FSmallTab[index]) {
    data = FSmallTab[index];
    FSmallTab[index] = ReadLink(data);
    WriteRef(data, static_cast<Word>(GetRefCount(data) + 1));
    return data;
  } else {
    Size = index * 8;
    if (!FRoot) {
      NewBlock();
    } else if (FFree < Size + ChunkHeaderSize) {
      // The tail is too short for this request: keep it as a released chunk of the
      // largest class that fits.
      Byte* tail = FRoot + sizeof(Byte*) + (BlockUsable - FFree) + ChunkHeaderSize;
      const Integer tailIndex = (FFree - ChunkHeaderSize) / 8;
      WriteSize(tail, tailIndex * 8);
      WriteRef(tail, RefReleased);
      PushFree(tailIndex, tail);
      NewBlock();
    }
    data = FRoot + sizeof(Byte*) + (BlockUsable - FFree) + ChunkHeaderSize;
    FFree -= Size + ChunkHeaderSize;
    if (FFree < 8 + ChunkHeaderSize) {
      // Too little left for the smallest chunk: give it to this one when it stays a heap
      // chunk, and start the next block.
      const Integer rest = FFree / 8 * 8;
      if (Size + rest <= MaxSmallSize) Size += rest;
      NewBlock();
    }
    WriteSize(data, Size);
  }
  WriteRef(data, RefOneHolder);
  return data;
}

void* TStringHeap::AllocStr(const char* Str, Integer Len) {
  if (!Str) return nullptr;
  const std::size_t len = Len < 0 ? std::strlen(Str) : static_cast<std::size_t>(Len);
  if (len + 1 > static_cast<std::size_t>(std::numeric_limits<Integer>::max())) ThrowTooLong();
  Len = static_cast<Integer>(len);
  auto* buf = static_cast<Byte*>(NewBuf(Len + 1));
  std::memcpy(buf, Str, static_cast<std::size_t>(Len));
  buf[Len] = 0;
  return buf;
}

void* TStringHeap::AllocWideStr(const WideChar* Str, Integer Len) {
  if (!Str) return nullptr;
  const std::size_t len = Len < 0 ? std::char_traits<WideChar>::length(Str) : static_cast<std::size_t>(Len);
  if (len * 2 + 2 > static_cast<std::size_t>(std::numeric_limits<Integer>::max())) ThrowTooLong();
  Len = static_cast<Integer>(len);
  auto* buf = static_cast<Byte*>(NewBuf(Len * 2 + 2));
  std::memcpy(buf, Str, static_cast<std::size_t>(Len) * 2);
  buf[Len * 2] = 0;
  buf[Len * 2 + 1] = 0;
  return buf;
}

void TStringHeap::DisposeBuf(void* Buf) {
  if (!Buf) return;
  Byte* data = static_cast<Byte*>(Buf);
  const Word ref = GetRefCount(data);
  KY_ASSERT_MSG(ref > RefReleased, "DisposeBuf failed");
  if (ref != RefOneHolder) {
    WriteRef(data, static_cast<Word>(ref - 1));
    return;
  }
  const Integer index = static_cast<Integer>((static_cast<Int64>(GetBufSize(data)) + 7) / 8);
  KY_ASSERT_MSG(index > 0, "SmallTab in DisposeBuf failed");
  WriteRef(data, RefReleased);
  if (UseSmallTabs(index)) {
    PushFree(index, data);
  } else {
    auto* link = reinterpret_cast<TSysChunkLink*>(data - ChunkHeaderSize - kSysPrefix);
    if (link->Prev) {
      link->Prev->Next = link->Next;
    } else {
      FSysChunks = link->Next;
    }
    if (link->Next) link->Next->Prev = link->Prev;
    Marshal::FreeHGlobal(link);
  }
}

void TStringHeap::AddRef(void* Buf) {
  if (!Buf) return;
  Byte* data = static_cast<Byte*>(Buf);
  const Word ref = GetRefCount(data);
  KY_ASSERT_MSG(ref > RefReleased, "AddRefStr failed");
  if (ref == RefMax) throw Exception(u"Too many references to a string buffer");
  WriteRef(data, static_cast<Word>(ref + 1));
}

void TStringHeap::Clear() {
  if (FEmpty) return;
  // Oldest first, for the reason the block manager frees its blocks so: the chain runs
  // from the newest block back, so it is turned round in place first.
  Byte* oldest = nullptr;
  for (Byte* block = FRoot; block;) {
    Byte* prev = ReadLink(block);
    WriteLink(block, oldest);
    oldest = block;
    block = prev;
  }
  for (Byte* block = oldest; block;) {
    Byte* next = ReadLink(block);
    Marshal::FreeHGlobal(block);
    block = next;
  }
  FRoot = nullptr;
  FFree = BlockUsable;
  for (auto& head : FSmallTab) head = nullptr;
  FEmpty = true;
  FSysGetMem = false;
}

void TStringHeap::FreeSysChunks() {
  // Oldest first (the list is newest first), as in Clear.
  TSysChunkLink* chunk = FSysChunks;
  while (chunk && chunk->Next) chunk = chunk->Next;
  while (chunk) {
    TSysChunkLink* prev = chunk->Prev;
    Marshal::FreeHGlobal(chunk);
    chunk = prev;
  }
  FSysChunks = nullptr;
}
