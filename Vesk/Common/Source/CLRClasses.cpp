// Text encodings of unit CLRClasses: the UTF-8, system and code-page encodings, the
// shared objects and the code-page cache.
#include "CLRClasses.h"

#include "RtlSync.h"
#include "RtlSysUtils.h"
#include "RtlSystem.h"
#include "RtlUnits.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include "RtlIconvWin.h"
#else
#include <iconv.h>
#endif
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

Cardinal GetACP() noexcept { return static_cast<Cardinal>(CP_UTF8); }

namespace {

// ---- Range checks -------------------------------------------------------------------------

[[noreturn]] void InvalidBufferLength() { throw Exception(std::string_view("Invalid buffer length")); }

// The UTF-16 units [charIndex, charIndex + charCount) of s; charIndex is 1-based, charCount > 0.
UnicodeStringView CharRange(UnicodeStringView s, Integer charIndex, Integer charCount) {
  if (charIndex < 1 || static_cast<size_t>(charIndex) > s.size())
    throw EArgumentException(Format("Character index out of bounds (%d)", charIndex));
  if (static_cast<size_t>(charCount) > s.size() - static_cast<size_t>(charIndex - 1))
    throw EArgumentException(Format("Invalid count (%d)", charCount));
  return s.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount));
}

std::string_view CharRange(std::string_view s, Integer charIndex, Integer charCount) {
  if (charIndex < 1 || static_cast<size_t>(charIndex) > s.size())
    throw EArgumentException(Format("Character index out of bounds (%d)", charIndex));
  if (static_cast<size_t>(charCount) > s.size() - static_cast<size_t>(charIndex - 1))
    throw EArgumentException(Format("Invalid count (%d)", charCount));
  return s.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount));
}

// The bytes [index, index + count) of b; count > 0.
std::span<const Byte> ByteRange(std::span<const Byte> b, Integer index, Integer count) {
  if (index < 0 || static_cast<size_t>(index) > b.size())
    throw EArgumentException(Format("Start index out of bounds (%d)", index));
  if (static_cast<size_t>(count) > b.size() - static_cast<size_t>(index))
    throw EArgumentException(Format("Invalid count (%d)", count));
  return b.subspan(static_cast<size_t>(index), static_cast<size_t>(count));
}

// The room of bytes from byteIndex on.
std::span<Byte> DestRange(std::span<Byte> bytes, Integer byteIndex) {
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size())
    throw EArgumentException(Format("Invalid destination index (%d)", byteIndex));
  return bytes.subspan(static_cast<size_t>(byteIndex));
}

// Copies src to bytes at byteIndex when it fits whole, else "Invalid buffer length" and
// nothing written. Answers the bytes written.
Integer CopyOut(std::string_view src, std::span<Byte> bytes, Integer byteIndex) {
  std::span<Byte> room = DestRange(bytes, byteIndex);
  if (src.size() > room.size()) InvalidBufferLength();
  if (!src.empty()) std::memcpy(room.data(), src.data(), src.size());
  return static_cast<Integer>(src.size());
}

Integer CheckedProduct(Integer count, Integer factor, Integer extra = 0) {
  if (count <= 0) return count;
  Int64 n = Int64{count} * factor + extra;
  if (n > std::numeric_limits<Integer>::max())
    throw EArgumentException(Format("Invalid count (%d)", count));
  return static_cast<Integer>(n);
}

std::string_view AsChars(std::span<const Byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TBytes ToBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// ---- UTF-8 --------------------------------------------------------------------------------

// True for well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c == 0xE0) { extra = 2; lo = 0xA0; }
    else if (c == 0xED) { extra = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) extra = 2;
    else if (c == 0xF0) { extra = 3; lo = 0x90; }
    else if (c == 0xF4) { extra = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) extra = 3;
    else return false;
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= extra; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

// UTF-8 bytes as an 8-bit string of the system code page (UTF-8 too): decoded and encoded
// again, so malformed sequences become U+FFFD; well-formed text is copied as it is.
AnsiString Utf8ToSystem(std::string_view utf8) {
  if (IsValidUtf8(utf8)) return AnsiString(utf8);
  return ToUtf8(FromUtf8(utf8));
}

// ---- iconv --------------------------------------------------------------------------------

constexpr const char* NativeUtf16 =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr char16_t ReplacementChar = 0xFFFD;
constexpr char16_t DefaultChar = u'?';

// A conversion descriptor; move-only, closed by the destructor.
class TIconv {
public:
  TIconv() noexcept = default;
  explicit TIconv(iconv_t cd) noexcept : FCd(cd) {}
  TIconv(TIconv&& other) noexcept : FCd(other.FCd) { other.FCd = Invalid(); }
  TIconv& operator=(TIconv&& other) noexcept {
    if (this != &other) {
      Reset();
      FCd = other.FCd;
      other.FCd = Invalid();
    }
    return *this;
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  ~TIconv() { Reset(); }

  bool Valid() const noexcept { return FCd != Invalid(); }
  iconv_t Get() const noexcept { return FCd; }

private:
  static iconv_t Invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
  void Reset() noexcept {
    if (Valid()) ::iconv_close(FCd);
    FCd = Invalid();
  }

  iconv_t FCd = Invalid();
};

[[noreturn]] void RaiseOSError(int code) {
  throw EOSError(Format("System Error.  Code: %d.\n%s", code, SysErrorMessage(code)), code);
}

// Descriptors of one direction, kept for reuse: a descriptor carries shift state and serves
// one conversion at a time, so each conversion borrows one and gives it back.
class TIconvPool {
public:
  TIconvPool(std::string to, std::string from) : FTo(std::move(to)), FFrom(std::move(from)) {}

  // A descriptor in its initial state; EOSError when the system has no converter.
  TIconv Acquire() {
    TIconv cd;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FFree.empty()) {
        cd = std::move(FFree.back());
        FFree.pop_back();
      }
    }
    if (!cd.Valid()) {
      cd = TIconv(::iconv_open(FTo.c_str(), FFrom.c_str()));
      if (!cd.Valid()) RaiseOSError(errno);
    }
    ::iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

  void Release(TIconv cd) noexcept {
    if (!cd.Valid()) return;
    std::lock_guard<std::mutex> guard(FLock);
    try {
      FFree.push_back(std::move(cd));
    } catch (...) {
      // No room to keep it: it closes here.
    }
  }

private:
  std::string FTo;
  std::string FFrom;
  std::mutex FLock;
  std::vector<TIconv> FFree;
};

// Borrows a descriptor for one conversion.
class TIconvLease {
public:
  explicit TIconvLease(TIconvPool& pool) : FPool(pool), FCd(pool.Acquire()) {}
  ~TIconvLease() { FPool.Release(std::move(FCd)); }
  TIconvLease(const TIconvLease&) = delete;
  TIconvLease& operator=(const TIconvLease&) = delete;
  iconv_t Get() const noexcept { return FCd.Get(); }

private:
  TIconvPool& FPool;
  TIconv FCd;
};

// One conversion in progress over caller-managed input and output ranges.
struct TIconvRun {
  char* In;
  size_t InLeft;
  char* Out;
  size_t OutLeft;
};

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-16 to the code page. Answers false when the output ran out of room; the caller may
// give more room (Out, OutLeft) and call again. A character the code page lacks, or an
// unpaired surrogate, becomes the default character.
bool EncodeStep(iconv_t cd, TIconvRun& r) {
  while (r.InLeft > 0) {
    if (::iconv(cd, &r.In, &r.InLeft, &r.Out, &r.OutLeft) != static_cast<size_t>(-1)) break;
    int err = errno;
    if (err == E2BIG) return false;
    if (err != EILSEQ && err != EINVAL) RaiseOSError(err);
    char16_t unit;
    std::memcpy(&unit, r.In, 2);
    size_t skip = 2;
    if (IsHighSurrogate(unit) && r.InLeft >= 4) {
      char16_t next;
      std::memcpy(&next, r.In + 2, 2);
      if (IsLowSurrogate(next)) skip = 4;
    }
    if (skip > r.InLeft) skip = r.InLeft;
    char16_t def = DefaultChar;
    char* defIn = reinterpret_cast<char*>(&def);
    size_t defLeft = 2;
    if (::iconv(cd, &defIn, &defLeft, &r.Out, &r.OutLeft) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) return false;
      // A code page without "?": the character is dropped.
    }
    r.In += skip;
    r.InLeft -= skip;
  }
  // Back to the initial shift state.
  if (::iconv(cd, nullptr, nullptr, &r.Out, &r.OutLeft) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) return false;
    RaiseOSError(errno);
  }
  return true;
}

// The code page to UTF-16. Answers false when the output ran out of room. A byte that does
// not start a valid character becomes U+FFFD.
bool DecodeStep(iconv_t cd, TIconvRun& r) {
  while (r.InLeft > 0) {
    if (::iconv(cd, &r.In, &r.InLeft, &r.Out, &r.OutLeft) != static_cast<size_t>(-1)) break;
    int err = errno;
    if (err == E2BIG) return false;
    if (err != EILSEQ && err != EINVAL) RaiseOSError(err);
    if (r.OutLeft < 2) return false;
    std::memcpy(r.Out, &ReplacementChar, 2);
    r.Out += 2;
    r.OutLeft -= 2;
    r.In += 1;
    r.InLeft -= 1;
  }
  if (::iconv(cd, nullptr, nullptr, &r.Out, &r.OutLeft) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) return false;
    RaiseOSError(errno);
  }
  return true;
}

// ---- Code pages -------------------------------------------------------------------------

struct TCodePageName {
  Integer CodePage;
  const char* Charset;
};

// The system's charset of each Windows code page number that differs from "CP<number>".
constexpr TCodePageName CodePageNames[] = {
    {0, "UTF-8"},  // system ANSI code page
    {1, "UTF-8"},  // OEM code page: the system has one 8-bit code page
    {2, "MACINTOSH"},
    {3, "UTF-8"},  // the thread's ANSI code page
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ISO-8859-6"},
    {870, "IBM870"},
    {875, "IBM875"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20127, "ASCII"},
    {20866, "KOI8-R"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},
    {28601, "ISO-8859-11"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {51950, "EUC-TW"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

std::string CharsetOf(Integer codePage) {
  for (const auto& n : CodePageNames)
    if (n.CodePage == codePage) return n.Charset;
  // 874, 932, 936, 949, 950, 1250-1258, 1361 and the DOS code pages are known by this name.
  return "CP" + std::to_string(codePage);
}

// Encodings that switch state with escape sequences need room for them.
bool IsStateful(const std::string& charset) {
  return charset.starts_with("ISO-2022") || charset == "UTF-7";
}

}  // namespace

// ---- CodePageEncoding's converter ---------------------------------------------------------

class CodePageEncoding::TConverter {
public:
  explicit TConverter(Integer codePage)
      : Charset(CharsetOf(codePage)),
        Encoder(Charset, NativeUtf16),
        Decoder(NativeUtf16, Charset) {
    // Probe once whether the system knows the code page and whether every character is one
    // byte: a lone byte then never leaves a character incomplete and always gives one unit.
    TIconv cd(::iconv_open(NativeUtf16, Charset.c_str()));
    if (!cd.Valid()) {
      OpenError = errno;
      return;
    }
    SingleByte = true;
    for (int b = 0; b < 256 && SingleByte; ++b) {
      ::iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
      char in = static_cast<char>(b);
      char out[16];
      TIconvRun r{&in, 1, out, sizeof out};
      size_t rc = ::iconv(cd.Get(), &r.In, &r.InLeft, &r.Out, &r.OutLeft);
      if (rc == static_cast<size_t>(-1)) {
        if (errno != EILSEQ) SingleByte = false;  // incomplete: a lead byte
        continue;
      }
      ::iconv(cd.Get(), nullptr, nullptr, &r.Out, &r.OutLeft);
      if (sizeof out - r.OutLeft != 2) SingleByte = false;
    }
    ::iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
    Decoder.Release(std::move(cd));
    // Some converters decompose a precomposed character into a base letter and combining
    // marks (Vietnamese, Hebrew points): one unit then takes several bytes although every
    // byte decodes alone.
    MaxUnitBytes = ProbeMaxUnitBytes();
    if (MaxUnitBytes > 1) SingleByte = false;
  }

  void CheckKnown() const {
    if (OpenError != 0) RaiseOSError(OpenError);
  }

  // The encoding of s, grown as needed.
  TBytes Encode(UnicodeStringView s) {
    CheckKnown();
    TBytes out;
    if (s.empty()) return out;
    TIconvLease cd(Encoder);
    size_t size = SingleByte ? s.size() : s.size() * 2 + 16;
    out.resize(size);
    TIconvRun r{const_cast<char*>(reinterpret_cast<const char*>(s.data())), s.size() * 2,
                reinterpret_cast<char*>(out.data()), out.size()};
    while (!EncodeStep(cd.Get(), r)) {
      size_t used = out.size() - r.OutLeft;
      out.resize(out.size() * 2 + 16);
      r.Out = reinterpret_cast<char*>(out.data()) + used;
      r.OutLeft = out.size() - used;
    }
    out.resize(out.size() - r.OutLeft);
    return out;
  }

  // The encoding of s into room; EOSError (no buffer space) when it does not fit. The text
  // is encoded aside first, so a failed write leaves room as it was (and an empty room
  // never reaches the converter).
  Integer EncodeInto(UnicodeStringView s, std::span<Byte> room) {
    const TBytes encoded = Encode(s);
    if (encoded.size() > room.size()) RaiseOSError(ENOBUFS);
    if (!encoded.empty()) std::memcpy(room.data(), encoded.data(), encoded.size());
    return static_cast<Integer>(encoded.size());
  }

  UnicodeString Decode(std::span<const Byte> b) {
    CheckKnown();
    UnicodeString out;
    if (b.empty()) return out;
    TIconvLease cd(Decoder);
    // No code page gives more UTF-16 units than it has bytes.
    out.resize(b.size() + 2);
    TIconvRun r{const_cast<char*>(reinterpret_cast<const char*>(b.data())), b.size(),
                reinterpret_cast<char*>(out.data()), out.size() * 2};
    while (!DecodeStep(cd.Get(), r)) {
      size_t used = out.size() * 2 - r.OutLeft;
      out.resize(out.size() * 2);
      r.Out = reinterpret_cast<char*>(out.data()) + used;
      r.OutLeft = out.size() * 2 - used;
    }
    out.resize((out.size() * 2 - r.OutLeft) / 2);
    return out;
  }

  std::string Charset;
  TIconvPool Encoder;
  TIconvPool Decoder;
  int OpenError = 0;
  bool SingleByte = false;
  // The most bytes one UTF-16 unit was seen to take.
  Integer MaxUnitBytes = 1;

private:
  // Encodes each character of the blocks that hold precomposed letters alone and answers
  // the most bytes a unit took; 1 when the converter cannot be had.
  Integer ProbeMaxUnitBytes() {
    static constexpr std::pair<char16_t, char16_t> Blocks[] = {
        {0x00C0, 0x024F}, {0x0370, 0x04FF}, {0x1E00, 0x1FFF}, {0xFB1D, 0xFB4F}};
    TIconv cd(::iconv_open(Charset.c_str(), NativeUtf16));
    if (!cd.Valid()) return 1;
    size_t most = 1;
    for (const auto& [first, last] : Blocks) {
      for (char32_t c = first; c <= last; ++c) {
        ::iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
        char16_t unit = static_cast<char16_t>(c);
        char out[32];
        TIconvRun r{reinterpret_cast<char*>(&unit), 2, out, sizeof out};
        if (::iconv(cd.Get(), &r.In, &r.InLeft, &r.Out, &r.OutLeft) == static_cast<size_t>(-1))
          continue;  // the code page lacks it
        ::iconv(cd.Get(), nullptr, nullptr, &r.Out, &r.OutLeft);
        most = std::max(most, sizeof out - r.OutLeft);
      }
    }
    Encoder.Release(std::move(cd));
    return static_cast<Integer>(most);
  }
};

// ---- Encoding ---------------------------------------------------------------------------

Integer Encoding::GetMaxByteCount(Integer charCount) const { return charCount; }

Integer Encoding::GetMaxCharCount(Integer byteCount) const { return byteCount; }

// ---- ANSIEncoding -----------------------------------------------------------------------
// The system code page is UTF-8: 8-bit strings are taken as they are, UTF-16 goes through
// the system's conversion.

ANSIEncoding::ANSIEncoding() { FIsSingleByte = GetACP() != static_cast<Cardinal>(CP_UTF8); }

TBytes ANSIEncoding::GetBytes(std::string_view chars) const { return ToBytes(chars); }

Integer ANSIEncoding::GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                               std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  return CopyOut(CharRange(chars, charIndex, charCount), bytes, byteIndex);
}

TBytes ANSIEncoding::GetBytes(UnicodeStringView chars) const { return ToBytes(ToUtf8(chars)); }

Integer ANSIEncoding::GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                               std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  // The units are converted, not the bytes at their positions: one unit may take several
  // bytes in the system code page.
  return CopyOut(ToUtf8(CharRange(chars, charIndex, charCount)), bytes, byteIndex);
}

AnsiString ANSIEncoding::GetAnsiString(std::span<const Byte> bytes) const {
  return AnsiString(AsChars(bytes));
}

AnsiString ANSIEncoding::GetAnsiString(std::span<const Byte> bytes, Integer index,
                                       Integer count) const {
  if (count <= 0) return {};
  return AnsiString(AsChars(ByteRange(bytes, index, count)));
}

UnicodeString ANSIEncoding::GetWideString(std::span<const Byte> bytes) const {
  return FromUtf8(AsChars(bytes));
}

UnicodeString ANSIEncoding::GetWideString(std::span<const Byte> bytes, Integer index,
                                          Integer count) const {
  if (count <= 0) return {};
  return FromUtf8(AsChars(ByteRange(bytes, index, count)));
}

Integer ANSIEncoding::GetMaxByteCount(Integer charCount) const {
  return FIsSingleByte ? charCount : CheckedProduct(charCount, 3);
}

// ---- UTF8Encoding -----------------------------------------------------------------------

TBytes UTF8Encoding::GetBytes(std::string_view chars) const {
  return ToBytes(Utf8ToSystem(chars));
}

Integer UTF8Encoding::GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                               std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  UnicodeString wide = FromUtf8(chars);
  return CopyOut(ToUtf8(CharRange(wide, charIndex, charCount)), bytes, byteIndex);
}

TBytes UTF8Encoding::GetBytes(UnicodeStringView chars) const { return ToBytes(ToUtf8(chars)); }

Integer UTF8Encoding::GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                               std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  return CopyOut(ToUtf8(CharRange(chars, charIndex, charCount)), bytes, byteIndex);
}

AnsiString UTF8Encoding::GetAnsiString(std::span<const Byte> bytes) const {
  return Utf8ToSystem(AsChars(bytes));
}

AnsiString UTF8Encoding::GetAnsiString(std::span<const Byte> bytes, Integer index,
                                       Integer count) const {
  if (count <= 0) return {};
  return Utf8ToSystem(AsChars(ByteRange(bytes, index, count)));
}

UnicodeString UTF8Encoding::GetWideString(std::span<const Byte> bytes) const {
  return FromUtf8(AsChars(bytes));
}

UnicodeString UTF8Encoding::GetWideString(std::span<const Byte> bytes, Integer index,
                                          Integer count) const {
  if (count <= 0) return {};
  return FromUtf8(AsChars(ByteRange(bytes, index, count)));
}

Integer UTF8Encoding::GetMaxByteCount(Integer charCount) const {
  return CheckedProduct(charCount, 3);
}

// ---- CodePageEncoding -------------------------------------------------------------------

CodePageEncoding::CodePageEncoding(Integer codePage)
    : FCodePage(codePage), FConverter(std::make_unique<TConverter>(codePage)) {
  FIsSingleByte = FConverter->SingleByte;
}

CodePageEncoding::~CodePageEncoding() = default;

TBytes CodePageEncoding::GetBytes(std::string_view chars) const {
  return FConverter->Encode(FromUtf8(chars));
}

Integer CodePageEncoding::GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                                   std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  UnicodeString wide = FromUtf8(chars);
  return FConverter->EncodeInto(CharRange(wide, charIndex, charCount), DestRange(bytes, byteIndex));
}

TBytes CodePageEncoding::GetBytes(UnicodeStringView chars) const {
  return FConverter->Encode(chars);
}

Integer CodePageEncoding::GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                                   std::span<Byte> bytes, Integer byteIndex) const {
  if (charCount <= 0) return 0;
  return FConverter->EncodeInto(CharRange(chars, charIndex, charCount), DestRange(bytes, byteIndex));
}

AnsiString CodePageEncoding::GetAnsiString(std::span<const Byte> bytes) const {
  return ToUtf8(FConverter->Decode(bytes));
}

AnsiString CodePageEncoding::GetAnsiString(std::span<const Byte> bytes, Integer index,
                                           Integer count) const {
  if (count <= 0) return {};
  return ToUtf8(FConverter->Decode(ByteRange(bytes, index, count)));
}

UnicodeString CodePageEncoding::GetWideString(std::span<const Byte> bytes) const {
  return FConverter->Decode(bytes);
}

UnicodeString CodePageEncoding::GetWideString(std::span<const Byte> bytes, Integer index,
                                              Integer count) const {
  if (count <= 0) return {};
  return FConverter->Decode(ByteRange(bytes, index, count));
}

Integer CodePageEncoding::GetMaxByteCount(Integer charCount) const {
  if (FIsSingleByte) return charCount;
  // GB18030 and the EUC forms take up to four bytes for a unit; escape sequences add more;
  // a decomposing converter takes what its probe saw.
  const Integer perUnit = std::max(FConverter->MaxUnitBytes, IsStateful(FConverter->Charset) ? 5 : 4);
  return CheckedProduct(charCount, perUnit, IsStateful(FConverter->Charset) ? 8 : 0);
}

// ---- Shared objects and the code-page cache -----------------------------------------------

namespace {

// Guards the owners below. The atomics let readers find the shared objects without it.
RTL_CONSTINIT_MUTEX std::mutex gEncodingLock;
constinit std::atomic<Encoding*> gUTF8{nullptr};
constinit std::atomic<Encoding*> gDefault{nullptr};
constinit std::unique_ptr<UTF8Encoding> gUTF8Owner;
constinit std::unique_ptr<ANSIEncoding> gDefaultOwner;
// Code-page encodings in creation order.
constinit std::unique_ptr<std::vector<std::unique_ptr<CodePageEncoding>>> gCodePages;

// Creates what is missing; callers hold gEncodingLock.
void CreateSharedLocked() {
  if (!gUTF8Owner) {
    gUTF8Owner = std::make_unique<UTF8Encoding>();
    gUTF8.store(gUTF8Owner.get(), std::memory_order_release);
  }
  if (!gDefaultOwner) {
    // The system's 8-bit strings get an encoding of their own even when they are UTF-8:
    // callers tell the client encoding from the system one by identity.
    gDefaultOwner = std::make_unique<ANSIEncoding>();
    gDefault.store(gDefaultOwner.get(), std::memory_order_release);
  }
  if (!gCodePages) gCodePages = std::make_unique<std::vector<std::unique_ptr<CodePageEncoding>>>();
}

void EnsureShared() {
  std::lock_guard<std::mutex> guard(gEncodingLock);
  CreateSharedLocked();
}

void CLRClassesInitialize() { EnsureShared(); }

void CLRClassesFinalize() {
  std::lock_guard<std::mutex> guard(gEncodingLock);
  gUTF8.store(nullptr, std::memory_order_release);
  gDefault.store(nullptr, std::memory_order_release);
  gCodePages.reset();
  gDefaultOwner.reset();
  gUTF8Owner.reset();
}

}  // namespace

RTL_UNIT("CLRClasses", 205, CLRClassesInitialize, CLRClassesFinalize);

Encoding* Encoding::UTF8() {
  if (Encoding* e = gUTF8.load(std::memory_order_acquire)) return e;
  // Asked for before start-up (a unit that starts earlier) or after shut-down.
  EnsureShared();
  return gUTF8.load(std::memory_order_acquire);
}

Encoding* Encoding::Default() {
  if (Encoding* e = gDefault.load(std::memory_order_acquire)) return e;
  EnsureShared();
  return gDefault.load(std::memory_order_acquire);
}

Encoding* Encoding::GetEncoding(Integer codepage) {
  if (codepage == CP_UTF8) return UTF8();
  if (codepage == static_cast<Integer>(GetACP())) return Default();
  std::lock_guard<std::mutex> guard(gEncodingLock);
  CreateSharedLocked();
  for (const auto& e : *gCodePages)
    if (e->CodePage() == codepage) return e.get();
  // Created under the lock, so concurrent first requests end with one object per code page.
  gCodePages->push_back(std::make_unique<CodePageEncoding>(codepage));
  return gCodePages->back().get();
}
