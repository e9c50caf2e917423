// The record store's allocators: TBlockManager hands out one item per fetched or inserted
// record, TStringHeap one buffer per out-of-record string value. Both sit in the row loop.
// Next to each, the system allocator doing the same requests.
#include "BenchMain.h"

#include "MemData.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr Integer RecordSize = 64;

// A fixed pseudo-random sequence, the same in every run.
struct TLcg {
  Cardinal X = 12345;
  Cardinal Next() noexcept {
    X = X * 1664525u + 1013904223u;
    return X >> 8;
  }
};

// ---- TBlockManager -----------------------------------------------------------------------------

// A result set loaded and dropped: range(0) items taken, filled, then all given back.
void BM_BlockManager_AllocFreeAll(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<TItemHeader*> items(count);
  Byte record[RecordSize];
  std::memset(record, 0x42, sizeof record);
  {
    TBlockManager bm;
    bm.RecordSize = RecordSize;
    for (size_t i = 0; i < count; ++i) {
      items[i] = bm.AllocItem();
      record[0] = static_cast<Byte>(i);
      bm.PutRecord(items[i], record);
    }
    for (size_t i = 0; i < count; ++i) {
      if (TBlockManager::GetRecordPtr(items[i])[0] != static_cast<Byte>(i)) {
        state.SkipWithError("TBlockManager items overlap");
        return;
      }
    }
    for (TItemHeader* item : items) bm.FreeItem(item);
    if (bm.FirstBlock || bm.FirstFree) {
      state.SkipWithError("TBlockManager kept blocks after every item was freed");
      return;
    }
  }
  TBlockManager bm;
  bm.RecordSize = RecordSize;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      items[i] = bm.AllocItem();
      bm.PutRecord(items[i], record);
    }
    for (TItemHeader* item : items) bm.FreeItem(item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<Int64>(count));
}

// Edits on a loaded set: 1000 items live, each step frees a random one and takes a new one.
void BM_BlockManager_Churn(benchmark::State& state) {
  constexpr size_t Live = 1000;
  TBlockManager bm;
  bm.RecordSize = RecordSize;
  std::vector<TItemHeader*> items(Live);
  for (TItemHeader*& item : items) item = bm.AllocItem();
  TLcg rnd;
  for (auto _ : state) {
    const size_t k = rnd.Next() % Live;
    bm.FreeItem(items[k]);
    items[k] = bm.AllocItem();
    benchmark::DoNotOptimize(items[k]);
  }
  for (TItemHeader* item : items) bm.FreeItem(item);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc_AllocFreeAll(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<void*> items(count);
  Byte record[RecordSize + sizeof(TItemHeader)];
  std::memset(record, 0x42, sizeof record);
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      items[i] = std::malloc(sizeof record);
      std::memcpy(items[i], record, sizeof record);
    }
    for (void* item : items) std::free(item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<Int64>(count));
}

// The system allocator asked for the manager's memory the way the manager asks for it: one
// block of 25 records per 25 items, all given back at the end. Blocks of this size are not
// cached by malloc the way small chunks are: freeing the last one can hand the heap's top
// back to the system, and the next pass faults its pages in again.
void BM_Malloc_BlocksAllocFreeAll(benchmark::State& state) {
  constexpr size_t PerBlock = 25;
  const size_t count = static_cast<size_t>(state.range(0));
  const size_t blockSize = static_cast<size_t>(TBlockManager::GetBlockSize(PerBlock, RecordSize));
  std::vector<Byte*> blocks((count + PerBlock - 1) / PerBlock);
  Byte record[RecordSize + sizeof(TItemHeader)];
  std::memset(record, 0x42, sizeof record);
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      if (i % PerBlock == 0) blocks[i / PerBlock] = static_cast<Byte*>(std::malloc(blockSize));
      std::memcpy(blocks[i / PerBlock] + sizeof(TBlockHeader) + (i % PerBlock) * sizeof record, record, sizeof record);
    }
    benchmark::ClobberMemory();
    for (Byte* block : blocks) std::free(block);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<Int64>(count));
}

// ---- TStringHeap -------------------------------------------------------------------------------

// Values of varchar-like lengths, 1..range(0) bytes; the long ones (over 2000 bytes) come
// from system memory.
std::vector<std::string> MakeValues(size_t count, Cardinal maxLen) {
  TLcg rnd;
  std::vector<std::string> values(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t len = 1 + rnd.Next() % maxLen;
    values[i].assign(len, static_cast<char>('a' + i % 26));
  }
  return values;
}

// 1000 values stored, then all released.
void BM_StringHeap_AllocFreeAll(benchmark::State& state) {
  constexpr size_t Count = 1000;
  const std::vector<std::string> values = MakeValues(Count, static_cast<Cardinal>(state.range(0)));
  std::vector<void*> bufs(Count);
  {
    TStringHeap heap;
    for (size_t i = 0; i < Count; ++i) {
      bufs[i] = heap.AllocStr(values[i].data(), static_cast<Integer>(values[i].size()));
    }
    for (size_t i = 0; i < Count; ++i) {
      const char* p = static_cast<const char*>(bufs[i]);
      if (std::memcmp(p, values[i].data(), values[i].size()) != 0 || p[values[i].size()] != 0) {
        state.SkipWithError("TStringHeap buffers overlap");
        return;
      }
    }
    for (void* buf : bufs) heap.DisposeBuf(buf);
  }
  TStringHeap heap;
  Int64 bytes = 0;
  for (const std::string& v : values) bytes += static_cast<Int64>(v.size());
  for (auto _ : state) {
    for (size_t i = 0; i < Count; ++i) {
      bufs[i] = heap.AllocStr(values[i].data(), static_cast<Integer>(values[i].size()));
    }
    for (void* buf : bufs) heap.DisposeBuf(buf);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<Int64>(Count));
  state.SetBytesProcessed(state.iterations() * bytes);
}

// 1000 values live, each step replaces a random one with a value of another length.
void BM_StringHeap_Churn(benchmark::State& state) {
  constexpr size_t Live = 1000;
  const std::vector<std::string> values = MakeValues(4096, static_cast<Cardinal>(state.range(0)));
  TStringHeap heap;
  std::vector<void*> bufs(Live);
  for (size_t i = 0; i < Live; ++i) {
    bufs[i] = heap.AllocStr(values[i].data(), static_cast<Integer>(values[i].size()));
  }
  TLcg rnd;
  size_t next = 0;
  for (auto _ : state) {
    const size_t k = rnd.Next() % Live;
    heap.DisposeBuf(bufs[k]);
    const std::string& v = values[next++ & 4095];
    bufs[k] = heap.AllocStr(v.data(), static_cast<Integer>(v.size()));
    benchmark::DoNotOptimize(bufs[k]);
  }
  for (void* buf : bufs) heap.DisposeBuf(buf);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc_StringChurn(benchmark::State& state) {
  constexpr size_t Live = 1000;
  const std::vector<std::string> values = MakeValues(4096, static_cast<Cardinal>(state.range(0)));
  auto dup = [](const std::string& v) {
    char* p = static_cast<char*>(std::malloc(v.size() + 1));
    std::memcpy(p, v.data(), v.size());
    p[v.size()] = 0;
    return p;
  };
  std::vector<char*> bufs(Live);
  for (size_t i = 0; i < Live; ++i) bufs[i] = dup(values[i]);
  TLcg rnd;
  size_t next = 0;
  for (auto _ : state) {
    const size_t k = rnd.Next() % Live;
    std::free(bufs[k]);
    bufs[k] = dup(values[next++ & 4095]);
    benchmark::DoNotOptimize(bufs[k]);
  }
  for (char* buf : bufs) std::free(buf);
  state.SetItemsProcessed(state.iterations());
}

// The heap of a large result dropped at once: range(0) short values stored outside the
// timing, then Clear gives back every heap block.
void BM_StringHeap_Clear(benchmark::State& state) {
  const Integer count = static_cast<Integer>(state.range(0));
  TStringHeap heap;
  for (auto _ : state) {
    state.PauseTiming();
    for (Integer i = 0; i < count; ++i) heap.AllocStr("a name of twenty-one", 21);
    state.ResumeTiming();
    heap.Clear();
  }
  if (!heap.Empty()) state.SkipWithError("Clear kept the heap");
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- Releasing a whole store ---------------------------------------------------------------

// A store of range(0) rows (an integer and a short heap string each, as a metadata result
// holds them) filled outside the timing, then released with FreeData: the blocks of the
// block manager and the string heap go back to the system allocator.
void BM_MemData_FreeData(benchmark::State& state) {
  const Integer rows = static_cast<Integer>(state.range(0));
  TMemData store;
  store.SetAutoInitFields(false);
  const struct {
    const char16_t* Name;
    Word DataType;
    Word Length;
  } fields[] = {{u"ID", dtInt32, 0}, {u"NAME", dtExtString, 32}};
  for (const auto& t : fields) {
    std::unique_ptr<TFieldDesc> f = store.CreateFieldDesc();
    f->FName = t.Name;
    f->SetDataType(t.DataType);
    f->FLength = t.Length;
    f->FSize = store.GetBufferSize(t.DataType, t.Length);
    f->FFieldNo = static_cast<Word>(store.Fields().Count() + 1);
    store.Fields().Add(std::unique_ptr<TObject>(std::move(f)));
  }
  store.InitFields();
  TFieldDesc* id = store.Fields().GetItems(0);
  TFieldDesc* name = store.Fields().GetItems(1);
  TRecBufPtr buf = store.NewRecBuf();
  const Variant text(std::string("a name of twenty-one"));
  for (auto _ : state) {
    state.PauseTiming();
    for (Integer i = 0; i < rows; ++i) {
      store.InitRecord(buf.get());
      store.CreateComplexFields(buf.get(), true);
      store.PutFieldAsVariant(id, buf.get(), Variant(i));
      store.PutFieldAsVariant(name, buf.get(), text);
      store.AppendRecord(buf.get());
    }
    if (store.GetRecordCount() != rows) {
      state.SkipWithError("the store lost rows");
      return;
    }
    state.ResumeTiming();
    store.FreeData();
  }
  if (store.BlockMan->FirstBlock || !store.StringHeap().Empty()) state.SkipWithError("FreeData kept memory");
  state.SetItemsProcessed(state.iterations() * rows);
}

// The allocator alone, as the baseline of the release: the memory of a store of range(0)
// rows taken the way the store takes it (a 25-record block every 25 rows, a 16 KiB heap
// block every 546 short strings, interleaved), then freed in FreeData's order: the heap
// blocks, then the record blocks, each oldest first (Arg 1) or newest first (Arg 0). The
// two orders cost about the same here; BM_MemData_FreeData is the number that shows
// whether the store's release order costs more than this floor.
void BM_Malloc_StoreFreeOrder(benchmark::State& state) {
  constexpr size_t PerBlock = 25;
  constexpr size_t PerHeapBlock = 546;
  constexpr size_t StoreRecordSize = 16;  // an integer and a heap reference, two null bytes
  const size_t count = static_cast<size_t>(state.range(0));
  const bool oldestFirst = state.range(1) != 0;
  const size_t blockSize = static_cast<size_t>(TBlockManager::GetBlockSize(PerBlock, StoreRecordSize));
  std::vector<Byte*> blocks, heapBlocks;
  blocks.reserve(count / PerBlock + 1);
  heapBlocks.reserve(count / PerHeapBlock + 1);
  auto freeAll = [oldestFirst](std::vector<Byte*>& v) {
    if (oldestFirst) {
      for (Byte* p : v) std::free(p);
    } else {
      for (size_t i = v.size(); i-- > 0;) std::free(v[i]);
    }
    v.clear();
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < count; ++i) {
      if (i % PerBlock == 0) blocks.push_back(static_cast<Byte*>(std::malloc(blockSize)));
      if (i % PerHeapBlock == 0) heapBlocks.push_back(static_cast<Byte*>(std::malloc(TStringHeap::BlockSize)));
      std::memset(blocks.back() + sizeof(TBlockHeader) + (i % PerBlock) * (sizeof(TItemHeader) + StoreRecordSize),
                  0x42, sizeof(TItemHeader) + StoreRecordSize);
      std::memset(heapBlocks.back() + 8 + (i % PerHeapBlock) * 30, 0x61, 30);
    }
    state.ResumeTiming();
    freeAll(heapBlocks);
    freeAll(blocks);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<Int64>(count));
}

}  // namespace

BENCHMARK(BM_MemData_FreeData)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Malloc_StoreFreeOrder)->ArgNames({"rows", "oldest_first"})->Args({1000000, 0})->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockManager_AllocFreeAll)->Arg(10000);
BENCHMARK(BM_Malloc_AllocFreeAll)->Arg(10000);
BENCHMARK(BM_Malloc_BlocksAllocFreeAll)->Arg(10000);
BENCHMARK(BM_BlockManager_Churn);
BENCHMARK(BM_StringHeap_Clear)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringHeap_AllocFreeAll)->ArgName("maxlen")->Arg(64)->Arg(4000);
BENCHMARK(BM_StringHeap_Churn)->ArgName("maxlen")->Arg(64)->Arg(4000);
BENCHMARK(BM_Malloc_StringChurn)->ArgName("maxlen")->Arg(64)->Arg(4000);

HARLIX_BENCHMARK_MAIN();
