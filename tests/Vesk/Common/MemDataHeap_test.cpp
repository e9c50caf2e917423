// Record blocks and string heap.
#include "MemData.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

// Packed header fields may be misaligned: compare copies, never references to them.
template <class T>
T Val(T value) {
  return value;
}

// ---- TBlockManager -------------------------------------------------------------------

class BlockManagerTest : public ::testing::Test {
protected:
  void SetUp() override { bm.RecordSize = 16; }

  static int FreeListLength(const TBlockManager& m) {
    int n = 0;
    for (TItemHeader* p = m.FirstFree; p; p = p->Next) {
      EXPECT_EQ(p->Flag, TBlockManager::ItemFree);
      if (p->Next) {
        EXPECT_EQ(Val(p->Next->Prev), p);
      }
      ++n;
    }
    return n;
  }
  static int BlockCount(const TBlockManager& m) {
    int n = 0;
    for (TBlockHeader* b = m.FirstBlock; b; b = b->Next) ++n;
    return n;
  }

  TBlockManager bm;
};

TEST_F(BlockManagerTest, SlotsAreLaidOutBackToBack) {
  TItemHeader* first = bm.AllocItem();
  TBlockHeader* block = first->Block;
  // The first item handed out is the last slot of the block.
  EXPECT_EQ(first, bm.GetItem(block, 24));
  const Byte* base = reinterpret_cast<const Byte*>(block);
  EXPECT_EQ(reinterpret_cast<Byte*>(first) - base, 20 + 24 * (44 + 16));
  EXPECT_EQ(TBlockManager::GetRecordPtr(first), reinterpret_cast<Byte*>(first) + 44);
  EXPECT_EQ(block->ItemCount, 25);
  EXPECT_EQ(block->UsedItems, 1);
  EXPECT_EQ(first->Flag, TBlockManager::ItemInUse);
  bm.FreeItem(first);
}

TEST_F(BlockManagerTest, TwentySixthItemOpensSecondBlockAtHead) {
  std::vector<TItemHeader*> items;
  for (int i = 0; i < 25; ++i) items.push_back(bm.AllocItem());
  TBlockHeader* firstBlock = items[0]->Block;
  for (auto* it : items) EXPECT_EQ(Val(it->Block), firstBlock);
  EXPECT_EQ(BlockCount(bm), 1);
  EXPECT_EQ(bm.FirstFree, nullptr);
  // Handed out from the last slot to the first.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(items[i], bm.GetItem(firstBlock, 24 - i));

  TItemHeader* extra = bm.AllocItem();
  EXPECT_NE(Val(extra->Block), firstBlock);
  EXPECT_EQ(bm.FirstBlock, Val(extra->Block));
  EXPECT_EQ(Val(bm.FirstBlock->Next), firstBlock);
  EXPECT_EQ(Val(firstBlock->Prev), bm.FirstBlock);
  EXPECT_EQ(BlockCount(bm), 2);
  EXPECT_EQ(FreeListLength(bm), 24);
}

TEST_F(BlockManagerTest, FreeingLastUsedItemReleasesBlockAndItsFreeSlots) {
  std::vector<TItemHeader*> items;
  for (int i = 0; i < 26; ++i) items.push_back(bm.AllocItem());
  TItemHeader* lone = items[25];  // alone in the second block
  EXPECT_EQ(FreeListLength(bm), 24);

  // Freeing an item of the full block keeps it.
  bm.FreeItem(items[3]);
  EXPECT_EQ(BlockCount(bm), 2);
  EXPECT_EQ(bm.FirstFree, items[3]);
  EXPECT_EQ(FreeListLength(bm), 25);

  // Freeing the only used item of the second block releases it with its 24 free slots.
  bm.FreeItem(lone);
  EXPECT_EQ(BlockCount(bm), 1);
  EXPECT_EQ(FreeListLength(bm), 1);
  EXPECT_EQ(bm.FirstFree, items[3]);
  EXPECT_EQ(bm.FirstBlock, Val(items[0]->Block));
  EXPECT_EQ(Val(bm.FirstBlock->Prev), nullptr);
}

TEST_F(BlockManagerTest, FreeingEveryItemReleasesEveryBlock) {
  std::vector<TItemHeader*> items;
  for (int i = 0; i < 60; ++i) items.push_back(bm.AllocItem());
  EXPECT_EQ(BlockCount(bm), 3);
  for (auto* it : items) bm.FreeItem(it);
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_EQ(bm.FirstFree, nullptr);
}

TEST_F(BlockManagerTest, DoubleFreeFailsAssertionAndChangesNothing) {
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  bm.FreeItem(a);
  const int before = FreeListLength(bm);
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);
  EXPECT_EQ(FreeListLength(bm), before);
  EXPECT_EQ(b->Block->UsedItems, 1);
  bm.FreeItem(b);
}

TEST_F(BlockManagerTest, RecordCopies) {
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  Byte in[16], out[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<Byte>(i * 3);
  bm.PutRecord(a, in);
  bm.CopyRecord(a, b);
  bm.GetRecord(b, out);
  EXPECT_EQ(std::memcmp(in, out, 16), 0);
  // Writing the record area leaves the header intact.
  EXPECT_EQ(a->Flag, TBlockManager::ItemInUse);
  EXPECT_EQ(b->Flag, TBlockManager::ItemInUse);
}

// Items of several blocks taken and given back in a random order, so that the free list
// interleaves the slots of many blocks: after every step the free list is whole (linked both
// ways, only free slots, every one of a listed block) and holds exactly the unused slots of
// the listed blocks, and a block lives exactly while one of its items is in use.
TEST_F(BlockManagerTest, RandomOrdersKeepFreeListAndBlocksInStep) {
  std::mt19937 rnd(20240611);
  std::vector<TItemHeader*> live;
  auto check = [&] {
    std::set<TBlockHeader*> listed;
    int unused = 0;
    for (TBlockHeader* b = bm.FirstBlock; b; b = b->Next) {
      listed.insert(b);
      unused += b->ItemCount - b->UsedItems;
    }
    std::set<TBlockHeader*> holding;
    for (TItemHeader* it : live) holding.insert(Val(it->Block));
    EXPECT_EQ(listed, holding);
    EXPECT_EQ(FreeListLength(bm), unused);
    if (bm.FirstFree) {
      EXPECT_EQ(Val(bm.FirstFree->Prev), nullptr);
    }
    for (TItemHeader* p = bm.FirstFree; p; p = p->Next) EXPECT_EQ(listed.count(Val(p->Block)), 1u);
  };
  for (int round = 0; round < 6; ++round) {
    const int grow = 40 + static_cast<int>(rnd() % 120);
    for (int i = 0; i < grow; ++i) live.push_back(bm.AllocItem());
    check();
    // Give back most of them, a random one at a time, taking a few new ones in between.
    const std::size_t keep = live.size() / 5;
    while (live.size() > keep) {
      const std::size_t k = rnd() % live.size();
      bm.FreeItem(live[k]);
      live[k] = live.back();
      live.pop_back();
      if (rnd() % 8 == 0) live.push_back(bm.AllocItem());
      check();
      if (HasFailure()) return;
    }
  }
  for (TItemHeader* it : live) bm.FreeItem(it);
  live.clear();
  check();
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_EQ(bm.FirstFree, nullptr);
}

// After the free list was dropped, the free slots of a block still held lie outside the
// list: releasing that block must cut out only what is listed and keep the list's head.
TEST_F(BlockManagerTest, ReleasingABlockWithSlotsOutsideTheList) {
  TItemHeader* a1 = bm.AllocItem();
  TItemHeader* a2 = bm.AllocItem();
  TBlockHeader* a = a1->Block;
  bm.DropFreeList();  // A's 23 free slots are out of the list now
  EXPECT_EQ(bm.FirstFree, nullptr);
  TItemHeader* b1 = bm.AllocItem();
  TItemHeader* b2 = bm.AllocItem();
  TBlockHeader* b = b1->Block;
  ASSERT_NE(b, a);
  EXPECT_EQ(FreeListLength(bm), 23);

  bm.FreeItem(a1);
  bm.FreeItem(b2);  // the head of the list is now a slot of B, with a1 behind it
  EXPECT_EQ(FreeListLength(bm), 25);
  bm.FreeItem(a2);  // A goes
  EXPECT_EQ(BlockCount(bm), 1);
  EXPECT_EQ(bm.FirstBlock, b);
  EXPECT_EQ(bm.FirstFree, b2);
  EXPECT_EQ(FreeListLength(bm), 24) << "the slots of the other block stay listed";
  for (TItemHeader* p = bm.FirstFree; p; p = p->Next) EXPECT_EQ(Val(p->Block), b);
  TItemHeader* again = bm.AllocItem();
  EXPECT_EQ(Val(again->Block), b) << "taken from the list, no new block";
  bm.FreeItem(again);
  bm.FreeItem(b1);
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_EQ(bm.FirstFree, nullptr);
}

TEST_F(BlockManagerTest, StandAloneBlockStaysOutOfList) {
  TBlockHeader* sa = bm.AllocBlock(10, true);
  EXPECT_EQ(sa->ItemCount, 10);
  EXPECT_EQ(sa->UsedItems, 0);
  EXPECT_EQ(Val(sa->Prev), nullptr);
  EXPECT_EQ(Val(sa->Next), nullptr);
  EXPECT_EQ(bm.FirstBlock, nullptr);
  TBlockHeader* listed = bm.AllocBlock(100);
  EXPECT_EQ(bm.FirstBlock, listed);
  bm.FreeBlock(sa, true);
  bm.FreeBlock(listed);
  EXPECT_EQ(bm.FirstBlock, nullptr);
}

TEST_F(BlockManagerTest, OversizedBlockRaisesWithoutAllocating) {
  bm.RecordSize = 80000;
  try {
    bm.AllocBlock(30000);
    FAIL() << "no exception";
  } catch (const EAssertionFailed&) {
    FAIL() << "wrong class";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Memory can't be allocated for 30000 rows, size of 80000 each");
  }
  EXPECT_EQ(bm.FirstBlock, nullptr);
  // 70000-byte records stay below the limit (checked without allocating 2 GB here).
  EXPECT_LE(TBlockManager::GetBlockSize(30000, 70000), 2147483647);
  EXPECT_GT(TBlockManager::GetBlockSize(30000, 80000), 2147483647);
  // The boundary itself: 2147483647 bytes is allowed, one more is not.
  EXPECT_EQ(TBlockManager::GetBlockSize(1, 2147483647 - 64), 2147483647);
}

TEST_F(BlockManagerTest, NegativeRecordSizeRefused) {
  bm.RecordSize = -100;
  EXPECT_THROW(bm.AllocBlock(1), Exception);
  EXPECT_EQ(bm.FirstBlock, nullptr);
}

// ---- TStringHeap ---------------------------------------------------------------------

TEST(StringHeapTest, NonPositiveSizesGiveNilAndLeaveHeapEmpty) {
  TStringHeap h;
  EXPECT_EQ(h.NewBuf(0), nullptr);
  EXPECT_EQ(h.NewBuf(-5), nullptr);
  EXPECT_TRUE(h.Empty());
  h.Clear();  // never used: nothing to do
  EXPECT_TRUE(h.Empty());
}

struct SizeCase {
  Integer request;
  Integer chunkSize;
};

class StringHeapSizeClass : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StringHeapSizeClass, ChunkSize) {
  TStringHeap h;
  void* p = h.NewBuf(GetParam().request);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TStringHeap::GetBufSize(p), GetParam().chunkSize);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 101);
  EXPECT_FALSE(h.Empty());
  EXPECT_EQ(h.SysGetMem(), GetParam().request > 2000);
  std::memset(p, 0xAB, static_cast<std::size_t>(GetParam().request));  // usable
  h.DisposeBuf(p);
}

INSTANTIATE_TEST_SUITE_P(Classes, StringHeapSizeClass,
                         ::testing::Values(SizeCase{1, 8}, SizeCase{8, 8}, SizeCase{9, 16},
                                           SizeCase{100, 104}, SizeCase{2000, 2000},
                                           SizeCase{2001, 2001}, SizeCase{100000, 100000}));

TEST(StringHeapTest, SharedBufferGoesToFreeListAtLastReleaseAndIsReused) {
  TStringHeap h;
  void* p = h.NewBuf(20);
  h.AddRef(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 102);
  h.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 101);
  h.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 100);
  // Same class (17..24 bytes): the released chunk comes back, last released first.
  void* q = h.NewBuf(24);
  EXPECT_EQ(q, p);
  EXPECT_EQ(TStringHeap::GetRefCount(q), 101);
  // A different class does not take it.
  void* r = h.NewBuf(16);
  EXPECT_NE(r, p);
  h.DisposeBuf(q);
  h.DisposeBuf(r);
}

TEST(StringHeapTest, LastReleasedFirstReused) {
  TStringHeap h;
  void* a = h.NewBuf(8);
  void* b = h.NewBuf(8);
  h.DisposeBuf(a);
  h.DisposeBuf(b);
  EXPECT_EQ(h.NewBuf(8), b);
  EXPECT_EQ(h.NewBuf(8), a);
}

TEST(StringHeapTest, ReleasedBufferAssertions) {
  TStringHeap h;
  void* p = h.NewBuf(10);
  h.DisposeBuf(p);
  try {
    h.DisposeBuf(p);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind(u"DisposeBuf failed", 0), 0u);
  }
  try {
    h.AddRef(p);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind(u"AddRefStr failed", 0), 0u);
  }
  EXPECT_EQ(TStringHeap::GetRefCount(p), 100);
  h.DisposeBuf(nullptr);
  h.AddRef(nullptr);
}

TEST(StringHeapTest, ReferenceWordDoesNotWrap) {
  TStringHeap h;
  void* p = h.NewBuf(10);
  for (int i = 1; i < 65435; ++i) h.AddRef(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 0xFFFF);
  EXPECT_THROW(h.AddRef(p), Exception);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 0xFFFF);
  for (int i = 1; i < 65435; ++i) h.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 101);
  h.DisposeBuf(p);
  EXPECT_EQ(TStringHeap::GetRefCount(p), 100);
}

TEST(StringHeapTest, BlockTailBecomesReleasedChunk) {
  TStringHeap h;
  // 2000-byte chunks take 2006 bytes: 8 of them fit into 16376 bytes (16048), leaving 328.
  std::vector<Byte*> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(static_cast<Byte*>(h.NewBuf(2000)));
  for (int i = 1; i < 8; ++i) EXPECT_EQ(chunks[i] - chunks[i - 1], 2006);
  // The ninth does not fit: the 328-byte tail becomes a released chunk of class 40 (320).
  Byte* ninth = static_cast<Byte*>(h.NewBuf(2000));
  EXPECT_NE(ninth - chunks[7], 2006);
  Byte* tail = static_cast<Byte*>(h.NewBuf(320));
  EXPECT_EQ(tail, chunks[7] + 2006);
  EXPECT_EQ(TStringHeap::GetBufSize(tail), 320);
  EXPECT_EQ(TStringHeap::GetRefCount(tail), 101);
  // The next chunk of the new block follows the ninth directly.
  Byte* tenth = static_cast<Byte*>(h.NewBuf(8));
  EXPECT_EQ(tenth, ninth + 2006);
}

TEST(StringHeapTest, ShortRestIsGivenToTheLastChunk) {
  TStringHeap h;
  // Fill 16376 bytes with chunks so that 8 bytes remain after the last one: the last
  // chunk grows by those 8 bytes and the next request starts a new block.
  // 8 x 2006 = 16048; 328 left; a 312-byte request takes 318 and leaves 10 (< 14).
  for (int i = 0; i < 8; ++i) h.NewBuf(2000);
  Byte* last = static_cast<Byte*>(h.NewBuf(312));
  EXPECT_EQ(TStringHeap::GetBufSize(last), 320);
  Byte* next = static_cast<Byte*>(h.NewBuf(8));
  EXPECT_NE(next, last + 320 + 6);
}

TEST(StringHeapTest, ClearKeepsSystemChunksValid) {
  TStringHeap h;
  void* small = h.NewBuf(100);
  void* big = h.NewBuf(5000);
  (void)small;
  EXPECT_TRUE(h.SysGetMem());
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_FALSE(h.SysGetMem());
  EXPECT_EQ(TStringHeap::GetBufSize(big), 5000);
  h.DisposeBuf(big);
}

TEST(StringHeapTest, DestructionReleasesOutstandingSystemChunks) {
  // Under AddressSanitizer a chunk left behind would be reported as a leak.
  TStringHeap h;
  h.NewBuf(3000);
  h.NewBuf(4000);
  void* c = h.NewBuf(5000);
  h.DisposeBuf(c);
}

TEST(StringHeapTest, AllocStrAndAllocWideStr) {
  TStringHeap h;
  EXPECT_EQ(h.AllocStr(nullptr, 3), nullptr);
  EXPECT_EQ(h.AllocWideStr(nullptr, 3), nullptr);
  auto* s = static_cast<char*>(h.AllocStr("hello world", 5));
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(TStringHeap::GetBufSize(s), 8);
  auto* z = static_cast<char*>(h.AllocStr("zero-terminated"));
  EXPECT_STREQ(z, "zero-terminated");
  auto* e = static_cast<char*>(h.AllocStr("", 0));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  auto* w = static_cast<WideChar*>(h.AllocWideStr(u"abcdef", 3));
  EXPECT_EQ(UnicodeString(w), u"abc");
  EXPECT_EQ(TStringHeap::GetBufSize(w), 8);
  auto* wz = static_cast<WideChar*>(h.AllocWideStr(u"wide text"));
  EXPECT_EQ(UnicodeString(wz), u"wide text");
}

TEST(StringHeapTest, ManyBuffersStayDistinctAndIntact) {
  TStringHeap h;
  std::vector<std::pair<Byte*, int>> bufs;
  for (int i = 0; i < 3000; ++i) {
    int size = 1 + (i * 37) % 2100;
    auto* p = static_cast<Byte*>(h.NewBuf(size));
    std::memset(p, i & 0xFF, static_cast<std::size_t>(size));
    bufs.push_back({p, size});
    if (i % 3 == 0) {
      h.DisposeBuf(bufs[i / 2].first == nullptr ? nullptr : bufs[i / 2].first);
      bufs[i / 2].first = nullptr;
    }
  }
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    if (!bufs[i].first) continue;
    for (int k = 0; k < bufs[i].second; ++k) ASSERT_EQ(bufs[i].first[k], static_cast<Byte>(i & 0xFF));
  }
}

}  // namespace
