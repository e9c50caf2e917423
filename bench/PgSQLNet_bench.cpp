// The row loop's wire reads: 10,000 DataRow messages of five columns (int4, int8 and float8
// in binary, a UTF-8 text, a text that is NULL in every third row), then CommandComplete and
// ReadyForQuery, decoded through TPgSQLNet and its TPgNetBufferProvider the way a fetch
// reads them: type byte, framed length, column count, then per value its length and a
// typed read. The channel is an in-memory one, so only the decoding is timed; the baseline
// decodes the same bytes straight from a span with no framing checks.
#include "BenchMain.h"

#include "CLRClasses.h"
#include "KyVio.h"
#include "PgSQLNet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr Integer Rows = 10000;
constexpr Integer Columns = 5;

// Serves one recorded server answer, as often as it is rewound; at most MaxChunk bytes per
// read (0: as many as asked), like a socket that delivers segment by segment.
class TMemoryVio final : public TKyVio {
public:
  explicit TMemoryVio(const TBytes& data) : FData(data) {}

  void Connect() override {}
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override {
    size_t n = std::min(static_cast<size_t>(count), FData.size() - FPos);
    if (MaxChunk > 0) n = std::min(n, static_cast<size_t>(MaxChunk));
    std::memcpy(static_cast<Byte*>(buffer) + offset, FData.data() + FPos, n);
    FPos += n;
    return static_cast<Integer>(n);
  }
  Integer WriteNoWait(const void*, Integer, Integer count) override { return count; }

  void Rewind() noexcept { FPos = 0; }
  bool AtEnd() const noexcept { return FPos == FData.size(); }

  Integer MaxChunk = 0;

private:
  const TBytes& FData;
  size_t FPos = 0;
};

// What a decoder found; equal for every correct decoder of the same stream.
struct TRowSums {
  Int64 Ints = 0;
  Int64 Longs = 0;
  double Doubles = 0;
  Int64 TextUnits = 0;  // UTF-16 units (Typed) or bytes (Bytes, Span) of the texts
  Int64 Nulls = 0;
  Integer RowCount = 0;
  bool operator==(const TRowSums&) const = default;
};

class TWireWriter {
public:
  void Byte1(Byte b) { FOut.push_back(b); }
  void Int16(Word v) {
    Byte1(static_cast<Byte>(v >> 8));
    Byte1(static_cast<Byte>(v));
  }
  void Int32(Cardinal v) {
    for (int s = 24; s >= 0; s -= 8) Byte1(static_cast<Byte>(v >> s));
  }
  void Int64(UInt64 v) {
    for (int s = 56; s >= 0; s -= 8) Byte1(static_cast<Byte>(v >> s));
  }
  void Bytes(std::string_view s) { FOut.insert(FOut.end(), s.begin(), s.end()); }
  // A message: type, a length placeholder, body, then the length patched.
  template <class F>
  void Message(char type, F&& body) {
    Byte1(static_cast<Byte>(type));
    const size_t at = FOut.size();
    Int32(0);
    body();
    const Cardinal len = static_cast<Cardinal>(FOut.size() - at);
    for (int i = 0; i < 4; ++i) FOut[at + static_cast<size_t>(i)] = static_cast<Byte>(len >> (24 - 8 * i));
  }
  TBytes& Out() { return FOut; }

private:
  TBytes FOut;
};

std::string NameOf(Integer row) { return "customer " + std::to_string(row) + " \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"; }
std::string NoteOf(Integer row) { return "note-" + std::to_string(row % 97); }

struct TStream {
  TBytes Bytes;
  TRowSums Expected;       // as the typed decoder counts (texts in UTF-16 units)
  TRowSums ExpectedBytes;  // as the byte decoders count (texts in bytes)
};

const TStream& Stream() {
  static const TStream stream = [] {
    TStream s;
    TWireWriter w;
    for (Integer r = 0; r < Rows; ++r) {
      const Integer id = r + 1;
      const Int64 stamp = Int64{700000000000000} + Int64{r} * 1000003;
      const double amount = r * 0.25 + 0.5;
      const std::string name = NameOf(r);
      const bool nullNote = r % 3 == 0;
      const std::string note = NoteOf(r);
      w.Message('D', [&] {
        w.Int16(Columns);
        w.Int32(4);
        w.Int32(static_cast<Cardinal>(id));
        w.Int32(8);
        w.Int64(static_cast<UInt64>(stamp));
        w.Int32(8);
        w.Int64(std::bit_cast<UInt64>(amount));
        w.Int32(static_cast<Cardinal>(name.size()));
        w.Bytes(name);
        if (nullNote) {
          w.Int32(0xFFFFFFFFu);
        } else {
          w.Int32(static_cast<Cardinal>(note.size()));
          w.Bytes(note);
        }
      });
      for (TRowSums* e : {&s.Expected, &s.ExpectedBytes}) {
        e->Ints += id;
        e->Longs += stamp;
        e->Doubles += amount;
        e->Nulls += nullNote;
        ++e->RowCount;
      }
      // The name ends in four Cyrillic letters: two bytes each in UTF-8, one unit in UTF-16.
      s.Expected.TextUnits += static_cast<Int64>(name.size()) - 4 + (nullNote ? 0 : static_cast<Int64>(note.size()));
      s.ExpectedBytes.TextUnits += static_cast<Int64>(name.size()) + (nullNote ? 0 : static_cast<Int64>(note.size()));
    }
    w.Message('C', [&] { w.Bytes(std::string_view("SELECT 10000", 13)); });
    w.Message('Z', [&] { w.Byte1('I'); });
    s.Bytes = std::move(w.Out());
    return s;
  }();
  return stream;
}

// Reads the answer after the rows; false when it is not CommandComplete + ReadyForQuery.
bool ReadTrailer(TPgSQLNet& net, AnsiChar type) {
  if (type != 'C') return false;
  net.BeginMessage(type, net.ReadInt32());
  const AnsiString tag = net.ReadAnsiString();
  net.EndMessage();
  const AnsiChar z = net.ReadAnsiChar();
  net.BeginMessage(z, net.ReadInt32());
  const Byte status = net.ReadByte();
  net.EndMessage();
  return tag == "SELECT 10000" && z == 'Z' && status == 'I';
}

// Typed values: binary numbers through the provider, texts decoded to UTF-16.
TRowSums DecodeTyped(TPgSQLNet& net, TPgBufferProvider& provider) {
  TRowSums sums;
  for (;;) {
    const AnsiChar type = net.ReadAnsiChar();
    if (type != 'D') {
      if (!ReadTrailer(net, type)) sums.RowCount = -1;
      return sums;
    }
    net.BeginMessage(type, net.ReadInt32());
    const Integer count = net.ReadWord();
    for (Integer i = 0; i < count; ++i) {
      const Integer size = net.ReadInt32();
      if (size < 0) {
        ++sums.Nulls;
        continue;
      }
      switch (i) {
        case 0: sums.Ints += provider.ReadInt32(); break;
        case 1: sums.Longs += provider.ReadInt64(); break;
        case 2: sums.Doubles += provider.ReadDouble(); break;
        default: sums.TextUnits += static_cast<Int64>(provider.ReadString(size).size()); break;
      }
    }
    net.EndMessage();
    ++sums.RowCount;
  }
}

// Every value as raw bytes, as a fetch copies them into the record buffer: numbers with
// ReadBytes, texts through ReadStringAsBytes with no conversion to UTF-16.
TRowSums DecodeBytes(TPgSQLNet& net, TPgBufferProvider& provider) {
  TRowSums sums;
  for (;;) {
    const AnsiChar type = net.ReadAnsiChar();
    if (type != 'D') {
      if (!ReadTrailer(net, type)) sums.RowCount = -1;
      return sums;
    }
    net.BeginMessage(type, net.ReadInt32());
    const Integer count = net.ReadWord();
    for (Integer i = 0; i < count; ++i) {
      Integer size = net.ReadInt32();
      if (size < 0) {
        ++sums.Nulls;
        continue;
      }
      if (i >= 3) {
        sums.TextUnits += static_cast<Int64>(provider.ReadStringAsBytes(size).size());
        continue;
      }
      Byte v[8];
      provider.ReadBytes(v, 0, size);
      UInt64 x = 0;
      for (Integer k = 0; k < size; ++k) x = (x << 8) | v[k];
      switch (i) {
        case 0: sums.Ints += static_cast<Integer>(x); break;
        case 1: sums.Longs += static_cast<Int64>(x); break;
        default: sums.Doubles += std::bit_cast<double>(x); break;
      }
    }
    net.EndMessage();
    ++sums.RowCount;
  }
}

// Numbers through the typed reads, texts as views of their bytes (no copy while the row is
// in the receive buffer), as a fetch that stores texts as they came reads them.
TRowSums DecodeView(TPgSQLNet& net, TPgBufferProvider& provider) {
  TRowSums sums;
  for (;;) {
    const AnsiChar type = net.ReadAnsiChar();
    if (type != 'D') {
      if (!ReadTrailer(net, type)) sums.RowCount = -1;
      return sums;
    }
    net.BeginMessage(type, net.ReadInt32());
    const Integer count = net.ReadWord();
    for (Integer i = 0; i < count; ++i) {
      const Integer size = net.ReadInt32();
      if (size < 0) {
        ++sums.Nulls;
        continue;
      }
      switch (i) {
        case 0: sums.Ints += provider.ReadInt32(); break;
        case 1: sums.Longs += provider.ReadInt64(); break;
        case 2: sums.Doubles += provider.ReadDouble(); break;
        default: sums.TextUnits += static_cast<Int64>(provider.ReadBytesView(size).size()); break;
      }
    }
    net.EndMessage();
    ++sums.RowCount;
  }
}

using TDecoder = TRowSums (*)(TPgSQLNet&, TPgBufferProvider&);

void RunNetDecoder(benchmark::State& state, TDecoder decode, const TRowSums& expected) {
  const TStream& stream = Stream();
  TPgSQLNet net;
  auto owned = std::make_unique<TMemoryVio>(stream.Bytes);
  TMemoryVio* vio = owned.get();
  vio->MaxChunk = static_cast<Integer>(state.range(0));
  net.SetVio(std::move(owned));
  net.SetUseUnicode(true);
  net.SetClientEncoding(Encoding::UTF8());
  TPgNetBufferProvider provider(&net);

  // Every pass reads the stream to its last byte, so the next one starts with an empty
  // read buffer and a rewound channel.
  if (!(decode(net, provider) == expected) || !vio->AtEnd() || net.GetReadBufferAvailable() != 0) {
    state.SkipWithError("decoded rows differ from the rows encoded");
    return;
  }
  for (auto _ : state) {
    vio->Rewind();
    TRowSums sums = decode(net, provider);
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * Rows);
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(stream.Bytes.size()));
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * Rows * Columns, benchmark::Counter::kIsRate);
}

void BM_PgNet_DataRows_Typed(benchmark::State& state) { RunNetDecoder(state, DecodeTyped, Stream().Expected); }

void BM_PgNet_DataRows_Bytes(benchmark::State& state) { RunNetDecoder(state, DecodeBytes, Stream().ExpectedBytes); }

void BM_PgNet_DataRows_View(benchmark::State& state) { RunNetDecoder(state, DecodeView, Stream().ExpectedBytes); }

// ---- Baseline -----------------------------------------------------------------------------------

Cardinal Be32(const Byte* p) {
  return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | Cardinal(p[3]);
}

UInt64 Be64(const Byte* p) { return (UInt64(Be32(p)) << 32) | Be32(p + 4); }

// The same walk over the whole buffer in memory, trusting every length.
TRowSums DecodeSpan(std::span<const Byte> data) {
  TRowSums sums;
  const Byte* p = data.data();
  while (*p == 'D') {
    const Byte* next = p + 1 + Be32(p + 1);
    p += 5;
    const Integer count = (p[0] << 8) | p[1];
    p += 2;
    for (Integer i = 0; i < count; ++i) {
      const Integer size = static_cast<Integer>(Be32(p));
      p += 4;
      if (size < 0) {
        ++sums.Nulls;
        continue;
      }
      switch (i) {
        case 0: sums.Ints += static_cast<Integer>(Be32(p)); break;
        case 1: sums.Longs += static_cast<Int64>(Be64(p)); break;
        case 2: sums.Doubles += std::bit_cast<double>(Be64(p)); break;
        default: sums.TextUnits += size; break;
      }
      p += size;
    }
    p = next;
    ++sums.RowCount;
  }
  return sums;
}

void BM_Span_DataRows(benchmark::State& state) {
  const TStream& stream = Stream();
  if (!(DecodeSpan(stream.Bytes) == stream.ExpectedBytes)) {
    state.SkipWithError("span decoder differs from the rows encoded");
    return;
  }
  for (auto _ : state) {
    TRowSums sums = DecodeSpan(stream.Bytes);
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * Rows);
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(stream.Bytes.size()));
}

}  // namespace

// Argument: bytes per channel read (0: whatever the 64 KB read buffer asks for; 1448: one
// TCP segment of a 1500-byte MTU per read).
BENCHMARK(BM_PgNet_DataRows_Typed)->ArgName("chunk")->Arg(0)->Arg(1448)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgNet_DataRows_Bytes)->ArgName("chunk")->Arg(0)->Arg(1448)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PgNet_DataRows_View)->ArgName("chunk")->Arg(0)->Arg(1448)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Span_DataRows)->Unit(benchmark::kMicrosecond);

HARLIX_BENCHMARK_MAIN();
