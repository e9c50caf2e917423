// Text conversions of every value sent and received (UTF-8 and an 8-bit code page, 1251),
// and the growable buffers requests are assembled in. The code-page conversions run next
// to a bare iconv descriptor, which is what they wrap; the UTF-8 ones next to the platform's
// strict conversion. Each conversion checks its round trip once before timing.
#include "BenchMain.h"

#include "CLRClasses.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counted in UTF-16 units: an encoder reads 4096 * 2 = 8192 bytes per iteration, while the code
// page 1251 form of the same text takes 4096 bytes.
constexpr size_t TextUnits = 4096;

// 4096 UTF-16 units of mixed Russian and English prose with digits and punctuation: every
// character exists in code page 1251.
UnicodeString MixedText() {
  static const UnicodeString piece =
      u"Счёт №1024 от 21.12.2024: поставка оборудования (server rack, 42U) — "
      u"итого 15 300,50 руб. Customer: ООО «Вектор», contact: Иван Петров. ";
  // Whole pieces are appended until the text reaches or passes TextUnits, then resize cuts the
  // surplus. The cut can fall inside a word but not inside a character, because no character of
  // the piece needs a surrogate pair.
  UnicodeString text;
  while (text.size() < TextUnits) text += piece;
  text.resize(TextUnits);
  return text;
}

bool SameText(const UnicodeString& a, const UnicodeString& b) { return a == b; }

// ---- UTF-8 -------------------------------------------------------------------------------------

void BM_Utf8_Encode(benchmark::State& state) {
  const UnicodeString text = MixedText();
  Encoding* enc = Encoding::UTF8();
  // Made before the loop, for the round-trip check and the utf8_bytes counter; the timed loop
  // converts the text again from scratch.
  const TBytes bytes = enc->GetBytes(UnicodeStringView(text));
  if (!SameText(enc->GetWideString(bytes), text)) {
    state.SkipWithError("UTF-8 round trip changed the text");
    return;
  }
  for (auto _ : state) {
    // The result array is created and released in every iteration, so its allocation is part of
    // the figure, unlike in BM_Utf8_EncodeInto.
    TBytes out = enc->GetBytes(UnicodeStringView(text));
    benchmark::DoNotOptimize(out.data());
  }
  // Encoders count their UTF-16 input and decoders their encoded input, so byte rates compare
  // within one direction, not between encoding and decoding.
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
  state.counters["utf8_bytes"] = static_cast<double>(bytes.size());
}

// Into a caller's array sized once (the form that writes into a record buffer).
void BM_Utf8_EncodeInto(benchmark::State& state) {
  const UnicodeString text = MixedText();
  Encoding* enc = Encoding::UTF8();
  TBytes out(static_cast<size_t>(enc->GetMaxByteCount(static_cast<Integer>(text.size()))));
  // The character index counts from 1 and the byte index from 0, so 1 with a count of 4096 covers
  // the whole text; the round trip below would show a lost first or last character.
  const Integer n = enc->GetBytes(UnicodeStringView(text), 1, static_cast<Integer>(text.size()), out, 0);
  // Only the first n bytes are decoded: the array was sized by GetMaxByteCount before the length
  // was known, and what lies after n is not part of the text.
  if (!SameText(enc->GetWideString(std::span<const Byte>(out.data(), static_cast<size_t>(n))), text)) {
    state.SkipWithError("UTF-8 round trip changed the text");
    return;
  }
  for (auto _ : state) {
    Integer written = enc->GetBytes(UnicodeStringView(text), 1, static_cast<Integer>(text.size()), out, 0);
    benchmark::DoNotOptimize(written);
    // The array is overwritten in each iteration and not read in the loop; the barrier makes the
    // compiler treat its contents as observed, so the stores have to happen.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
}

void BM_Utf8_Decode(benchmark::State& state) {
  const UnicodeString text = MixedText();
  Encoding* enc = Encoding::UTF8();
  const TBytes bytes = enc->GetBytes(UnicodeStringView(text));
  if (!SameText(enc->GetWideString(bytes), text)) {
    state.SkipWithError("UTF-8 round trip changed the text");
    return;
  }
  for (auto _ : state) {
    UnicodeString s = enc->GetWideString(bytes);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(bytes.size()));
}

// The output string lives across iterations and is only cleared, so its storage can be reused,
// whereas BM_Utf8_Encode pays for a new array each time. Keep this in mind when comparing the two.
void BM_Utf8_Encode_Platform(benchmark::State& state) {
  const UnicodeString text = MixedText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = SysUtf16ToUtf8(text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
}

void BM_Utf8_Decode_Platform(benchmark::State& state) {
  const UnicodeString text = MixedText();
  std::string bytes;
  // The input is encoded by the platform's own converter before timing, so this benchmark does not
  // depend on Encoding at all.
  SysUtf16ToUtf8(text, bytes);
  UnicodeString out;
  for (auto _ : state) {
    out.clear();
    bool ok = SysUtf8ToUtf16(bytes, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(bytes.size()));
}

// ---- Code page 1251 ----------------------------------------------------------------------------

void BM_Cp1251_Encode(benchmark::State& state) {
  const UnicodeString text = MixedText();
  Encoding* enc = Encoding::GetEncoding(1251);
  const TBytes bytes = enc->GetBytes(UnicodeStringView(text));
  // Equal sizes prove one byte per UTF-16 unit, 4096 for 4096. The comparison of the text then
  // catches a character replaced by a substitute, which the size alone would not show.
  if (bytes.size() != text.size() || !SameText(enc->GetWideString(bytes), text)) {
    state.SkipWithError("code page 1251 round trip changed the text");
    return;
  }
  for (auto _ : state) {
    TBytes out = enc->GetBytes(UnicodeStringView(text));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
}

void BM_Cp1251_Decode(benchmark::State& state) {
  const UnicodeString text = MixedText();
  Encoding* enc = Encoding::GetEncoding(1251);
  const TBytes bytes = enc->GetBytes(UnicodeStringView(text));
  if (bytes.size() != text.size() || !SameText(enc->GetWideString(bytes), text)) {
    state.SkipWithError("code page 1251 round trip changed the text");
    return;
  }
  for (auto _ : state) {
    UnicodeString s = enc->GetWideString(bytes);
    benchmark::DoNotOptimize(s.data());
  }
  // The input here is 4096 bytes per iteration, half of what BM_Cp1251_Encode counts for the same
  // characters.
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(bytes.size()));
}

// A bare descriptor of the system converter: the floor under the two above.
class TBareIconv {
public:
  // iconv_open takes the target encoding first and the source second, and the constructor keeps
  // that order. A failed open is not reported here: callers ask Valid() before Run().
  TBareIconv(const char* to, const char* from) : FCd(::iconv_open(to, from)) {}
  ~TBareIconv() {
    if (Valid()) ::iconv_close(FCd);
  }
  // The object owns the descriptor, and a copy would close it a second time.
  TBareIconv(const TBareIconv&) = delete;
  TBareIconv& operator=(const TBareIconv&) = delete;
  bool Valid() const noexcept { return FCd != reinterpret_cast<iconv_t>(-1); }
  // Converts all of in; false when the converter stopped early.
  bool Run(const void* in, size_t inSize, void* out, size_t outSize, size_t& written) const {
    ::iconv(FCd, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const input pointer although it only reads through it, hence the
    // const_cast.
    char* i = const_cast<char*>(static_cast<const char*>(in));
    char* o = static_cast<char*>(out);
    // iconv counts both sizes down as it goes. Encoding 4096 units starts with il = 8192 and ol =
    // 4096 and ends with both at 0, so written = 4096 - 0.
    size_t il = inSize, ol = outSize;
    const bool ok = ::iconv(FCd, &i, &il, &o, &ol) != static_cast<size_t>(-1) && il == 0;
    // Set on failure too, when it gives the bytes produced before the converter stopped.
    written = outSize - ol;
    return ok;
  }

private:
  iconv_t FCd;
};

// The byte order is named because plain "UTF-16" lets the converter write a byte order mark when
// encoding, and the decode buffer, sized to exactly one unit per input byte, has no room for one.
constexpr const char* NativeUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

void BM_Cp1251_Encode_Iconv(benchmark::State& state) {
  const UnicodeString text = MixedText();
  TBareIconv cd("CP1251", NativeUtf16);
  // One byte per unit is exactly enough for code page 1251; a longer result would make Run fail
  // for lack of room.
  TBytes out(text.size());
  size_t written = 0;
  // The order of the tests matters: Run needs a valid descriptor, and the comparison needs the
  // bytes Run has put into out. Equality with Encoding's result ensures that both benchmarks time
  // the same conversion.
  if (!cd.Valid() || !cd.Run(text.data(), text.size() * 2, out.data(), out.size(), written) ||
      out != Encoding::GetEncoding(1251)->GetBytes(UnicodeStringView(text))) {
    state.SkipWithError("iconv CP1251 unavailable or different");
    return;
  }
  for (auto _ : state) {
    cd.Run(text.data(), text.size() * 2, out.data(), out.size(), written);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(text.size() * sizeof(char16_t)));
}

void BM_Cp1251_Decode_Iconv(benchmark::State& state) {
  const UnicodeString text = MixedText();
  const TBytes bytes = Encoding::GetEncoding(1251)->GetBytes(UnicodeStringView(text));
  TBareIconv cd(NativeUtf16, "CP1251");
  UnicodeString out(bytes.size(), u'\0');
  size_t written = 0;
  if (!cd.Valid() || !cd.Run(bytes.data(), bytes.size(), out.data(), out.size() * 2, written) || out != text) {
    state.SkipWithError("iconv CP1251 unavailable or different");
    return;
  }
  for (auto _ : state) {
    cd.Run(bytes.data(), bytes.size(), out.data(), out.size() * 2, written);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(bytes.size()));
}

// ---- Buffers -----------------------------------------------------------------------------------

// A request assembled piece by piece: 4096 writes of range(0) bytes into a new stream that
// starts small and grows.
void BM_MemoryStream_Write(benchmark::State& state) {
  const Integer piece = static_cast<Integer>(state.range(0));
  // With pieces of 16 bytes the stream ends at 65,536 bytes, with 256 at 1,048,576, both far
  // beyond the initial 256, so growth is part of the cost.
  constexpr Integer Pieces = 4096;
  std::vector<Byte> chunk(static_cast<size_t>(piece));
  // The step 7 is odd, so the values 1, 8, 15... run through all 256 bytes before repeating. A
  // piece written at a wrong offset therefore does not compare equal by chance.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<Byte>(i * 7 + 1);
  {
    MemoryStream ms(256);
    for (Integer i = 0; i < Pieces; ++i) ms.Write(chunk.data(), 0, piece);
    const TBytes& buf = ms.GetBuffer();
    // The last piece is located from Length(), not from the buffer's size, so spare room at the
    // end would not matter. The length is tested first, which keeps the iterator arithmetic within
    // the written data.
    if (ms.Length() != Pieces * piece || ms.Position() != ms.Length() ||
        !std::equal(chunk.begin(), chunk.end(), buf.begin() + static_cast<std::ptrdiff_t>(ms.Length() - piece))) {
      state.SkipWithError("MemoryStream lost bytes");
      return;
    }
  }
  for (auto _ : state) {
    MemoryStream ms(256);
    for (Integer i = 0; i < Pieces; ++i) ms.Write(chunk.data(), 0, piece);
    benchmark::DoNotOptimize(ms.GetBuffer().data());
  }
  state.SetBytesProcessed(state.iterations() * Pieces * piece);
  state.SetItemsProcessed(state.iterations() * Pieces);
}

// The same stream reused: rewound, its storage kept (the driver's steady state).
void BM_MemoryStream_WriteReused(benchmark::State& state) {
  const Integer piece = static_cast<Integer>(state.range(0));
  constexpr Integer Pieces = 4096;
  std::vector<Byte> chunk(static_cast<size_t>(piece), 0x5A);
  MemoryStream ms(256);
  for (auto _ : state) {
    // The position goes back before the length is cut, so it never lies past the end. Without this
    // rewinding each iteration would append another Pieces * piece bytes.
    ms.SetPosition(0);
    ms.SetLength(0);
    for (Integer i = 0; i < Pieces; ++i) ms.Write(chunk.data(), 0, piece);
    benchmark::DoNotOptimize(ms.GetBuffer().data());
  }
  state.SetBytesProcessed(state.iterations() * Pieces * piece);
  state.SetItemsProcessed(state.iterations() * Pieces);
}

// An SQL text built from words, separators and single characters into a new builder.
void BM_WideStringBuilder_Append(benchmark::State& state) {
  static const UnicodeStringView words[] = {u"SELECT", u"customer_id", u"FROM", u"public.orders",
                                            u"WHERE", u"amount", u"ORDER BY", u"\"Display Name\""};
  constexpr int Appends = 4096;
  UnicodeString expected;
  // The word repeats every 8 passes and the comma every 5, so the combination repeats only after
  // 40. This reference text is built with plain string appends, independently of the builder.
  for (int i = 0; i < Appends; ++i) {
    expected += words[i % 8];
    expected += i % 5 == 0 ? u',' : u' ';
  }
  {
    WideStringBuilder sb(64);
    for (int i = 0; i < Appends; ++i) {
      sb.Append(words[i % 8]);
      sb.Append(static_cast<WideChar>(i % 5 == 0 ? u',' : u' '));
    }
    if (sb.ToString() != expected) {
      state.SkipWithError("WideStringBuilder lost text");
      return;
    }
  }
  for (auto _ : state) {
    WideStringBuilder sb(64);
    for (int i = 0; i < Appends; ++i) {
      sb.Append(words[i % 8]);
      sb.Append(static_cast<WideChar>(i % 5 == 0 ? u',' : u' '));
    }
    // Taking the finished string out is timed as well, since a statement has to leave the builder
    // to be used.
    UnicodeString s = sb.ToString();
    benchmark::DoNotOptimize(s.data());
  }
  // Each pass makes two appends, a word and a separator: 8192 items per iteration. The eight words
  // hold 67 units, so the text has 512 * 67 + 4096 = 38,400 units, or 76,800 bytes.
  state.SetItemsProcessed(state.iterations() * Appends * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<Int64>(expected.size() * sizeof(char16_t)));
}

}  // namespace

BENCHMARK(BM_Utf8_Encode);
BENCHMARK(BM_Utf8_EncodeInto);
BENCHMARK(BM_Utf8_Decode);
BENCHMARK(BM_Utf8_Encode_Platform);
BENCHMARK(BM_Utf8_Decode_Platform);
BENCHMARK(BM_Cp1251_Encode);
BENCHMARK(BM_Cp1251_Decode);
BENCHMARK(BM_Cp1251_Encode_Iconv);
BENCHMARK(BM_Cp1251_Decode_Iconv);
// Arg becomes state.range(0), the piece size; the number of writes stays at 4096 for both sizes.
BENCHMARK(BM_MemoryStream_Write)->Arg(16)->Arg(256);
BENCHMARK(BM_MemoryStream_WriteReused)->Arg(16)->Arg(256);
BENCHMARK(BM_WideStringBuilder_Append);

// The benchmark bodies run between InitializeUnits and FinalizeUnits, so they may use Encoding;
// code run during static initialization would come before that.
HARLIX_BENCHMARK_MAIN();
