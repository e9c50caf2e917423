#include "PgSQLNet.h"

#include "CLRClasses.h"
#include "KyHashAlgorithm.h"
#include "KyVio.h"
#include "RtlExcept.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace {

constexpr Integer ReadBufferSize = 65536;
constexpr Integer WriteBufferCapacity = 8192;
constexpr Integer TempBufferSize = 65536;
// What the write buffer may hold at most, several messages together; positions stay 32-bit.
constexpr std::size_t MaxWriteBufferSize = 0x7FFF0000u;

UnicodeString Num(Int64 value) {
  const std::string s = std::to_string(value);
  return UnicodeString(s.begin(), s.end());
}

UnicodeString TypeText(AnsiChar t) {
  const auto b = static_cast<Byte>(t);
  if (b >= 0x20 && b < 0x7F) return UnicodeString(1, static_cast<char16_t>(b));
  UnicodeString text(u"#");
  text += Num(b);
  return text;
}

}  // namespace

TPgSQLNet::TPgSQLNet() : FReadBuffer(ReadBufferSize), FTempBuffer(TempBufferSize) {
  FWriteBuffer.reserve(WriteBufferCapacity);
  FIn.Data = FReadBuffer.data();
  FIn.Left = FMaxMessageLength;
}

TPgSQLNet::~TPgSQLNet() {
  try {
    SetVio(nullptr);
  } catch (...) {
    // a failing close must not escape the destructor
  }
}

void TPgSQLNet::SetVio(std::unique_ptr<TKyVio> value) {
  if (FVio) {
    std::unique_ptr<TKyVio> old = std::move(FVio);
    old->Close();
  }
  FVio = std::move(value);
  // A new conversation starts with empty buffers.
  FIn.Pos = 0;
  FIn.Len = 0;
  LeaveMessage();
}

// ---- Sending ---------------------------------------------------------------------------------

bool TPgSQLNet::FlushSend() {
  if (FWriteBuffer.empty()) return false;
  VioWrite(FWriteBuffer.data(), static_cast<Integer>(FWriteBuffer.size()));
  FWriteBuffer.clear();
  return true;
}

void TPgSQLNet::ClearWriteBuffer() noexcept { FWriteBuffer.clear(); }

void TPgSQLNet::DiscardWriteBuffer() noexcept {
  FWriteBuffer.clear();
  FOffsetStack.clear();
}

void TPgSQLNet::WipeWriteBuffer() noexcept {
  // The whole storage: bytes of earlier, longer requests stay behind the current length too.
  FWriteBuffer.resize(FWriteBuffer.capacity());  // within the capacity: no allocation
  SecureZeroMemory(FWriteBuffer.data(), FWriteBuffer.size());
  DiscardWriteBuffer();
  FSecretWrites = false;
}

void TPgSQLNet::VioWrite(const Byte* buffer, Integer count) {
  if (!FVio) return;
  const Integer written = FVio->Write(buffer, 0, count);
  if (written != count) ChannelFailure();
}

void TPgSQLNet::ChannelFailure() {
  throw EPgError(sFatal, FVio ? FVio->LastErrorCode() : 0, FVio ? FVio->LastError() : UnicodeString());
}

void TPgSQLNet::CheckWrite(std::size_t count) {
  if (count > MaxWriteBufferSize - FWriteBuffer.size()) {
    throw EPgError(sError, u"08P01",
                   u"The request is too long to be sent: it exceeds " + Num(MaxWriteBufferSize) + u" bytes",
                   {}, {}, {}, {}, {}, 0, 0);
  }
  if (FSecretWrites && count > FWriteBuffer.capacity() - FWriteBuffer.size()) GrowSecretly(count);
}

void TPgSQLNet::GrowSecretly(std::size_t count) {
  TBytes grown;
  grown.reserve(std::max(FWriteBuffer.size() + count, 2 * FWriteBuffer.capacity()));
  grown.assign(FWriteBuffer.begin(), FWriteBuffer.end());
  FWriteBuffer.resize(FWriteBuffer.capacity());  // within the capacity: no allocation
  SecureZeroMemory(FWriteBuffer.data(), FWriteBuffer.size());
  FWriteBuffer.swap(grown);
}

void TPgSQLNet::Append(const void* data, std::size_t count) {
  if (count == 0) return;
  CheckWrite(count);
  const auto* p = static_cast<const Byte*>(data);
  FWriteBuffer.insert(FWriteBuffer.end(), p, p + count);
}

void TPgSQLNet::WriteByte(Byte value) {
  CheckWrite(1);
  FWriteBuffer.push_back(value);
}

void TPgSQLNet::WriteWord(Word value) {
  const Byte b[2] = {static_cast<Byte>(value >> 8), static_cast<Byte>(value)};
  Append(b, 2);
}

void TPgSQLNet::WriteCardinal(Cardinal value) {
  const Byte b[4] = {static_cast<Byte>(value >> 24), static_cast<Byte>(value >> 16),
                     static_cast<Byte>(value >> 8), static_cast<Byte>(value)};
  Append(b, 4);
}

void TPgSQLNet::WriteInt64(Int64 value) {
  const auto v = static_cast<UInt64>(value);
  Byte b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<Byte>(v >> (56 - 8 * i));
  Append(b, 8);
}

void TPgSQLNet::WriteSingle(float value) { WriteCardinal(std::bit_cast<Cardinal>(value)); }

void TPgSQLNet::WriteDouble(double value) { WriteInt64(std::bit_cast<Int64>(value)); }

void TPgSQLNet::WriteBytes(const TBytes& bytes) { Append(bytes.data(), bytes.size()); }

void TPgSQLNet::WriteBytes(const void* buffer, Integer offset, Integer count) {
  if (count <= 0) return;
  Append(static_cast<const Byte*>(buffer) + offset, static_cast<std::size_t>(count));
}

namespace {

[[noreturn]] void ZeroInText() {
  throw EPgError(sError, u"22021", u"A text sent to the server cannot contain a zero character", {}, {},
                 {}, {}, {}, 0, 0);
}

}  // namespace

void TPgSQLNet::WriteAnsiString(const AnsiString& value) {
  if (value.find('\0') != AnsiString::npos) ZeroInText();
  CheckWrite(value.size() + 1);
  Append(value.data(), value.size());
  WriteByte(0);
}

void TPgSQLNet::WriteString(const UnicodeString& value) {
  if (value.find(u'\0') != UnicodeString::npos) ZeroInText();
  if (!value.empty()) {
    const Encoding* enc = FClientEncoding ? FClientEncoding : Encoding::UTF8();
    const TBytes bytes = enc->GetBytes(UnicodeStringView(value));
    Append(bytes.data(), bytes.size());
  }
  WriteByte(0);
}

void TPgSQLNet::WriteStringAsBytes(const TBytes& bytes) {
  if (std::find(bytes.begin(), bytes.end(), Byte(0)) != bytes.end()) ZeroInText();
  Append(bytes.data(), bytes.size());
  WriteByte(0);
}

void TPgSQLNet::WriteInt32(Integer value, Integer offset) {
  KY_ASSERT(offset >= 0 && static_cast<std::size_t>(offset) + 4 <= FWriteBuffer.size());
  const auto v = static_cast<Cardinal>(value);
  Byte* p = FWriteBuffer.data() + offset;
  p[0] = static_cast<Byte>(v >> 24);
  p[1] = static_cast<Byte>(v >> 16);
  p[2] = static_cast<Byte>(v >> 8);
  p[3] = static_cast<Byte>(v);
}

void TPgSQLNet::EnterSizeBlock() {
  FOffsetStack.push_back(FWriteBuffer.size());
  WriteCardinal(0);
}

void TPgSQLNet::LeaveSizeBlock(bool allowSizeRoom) {
  KY_ASSERT(!FOffsetStack.empty());
  const std::size_t pos = FOffsetStack.back();
  FOffsetStack.pop_back();
  std::size_t length = FWriteBuffer.size() - pos;
  if (!allowSizeRoom) length -= 4;
  if (length > static_cast<std::size_t>(FMaxMessageLength)) {
    throw EPgError(sError, u"54000",
                   u"The message is too long to be sent: " + Num(static_cast<Int64>(length)) +
                       u" bytes, the server accepts at most " + Num(FMaxMessageLength),
                   {}, {}, {}, {}, {}, 0, 0);
  }
  WriteInt32(static_cast<Integer>(length), static_cast<Integer>(pos));
}

// ---- Receiving -------------------------------------------------------------------------------

Integer TPgSQLNet::VioRead(Byte* buffer, Integer count) {
  if (!FVio) return 0;
  const Integer n = FVio->ReadNoWait(buffer, 0, count);
  if (n <= 0) ChannelFailure();
  return std::min(n, count);
}

void TPgSQLNet::UpdateReadBuffer() {
  FIn.Pos = 0;
  FIn.Len = 0;
  FIn.Len = VioRead(FReadBuffer.data(), ReadBufferSize);
  if (FIn.Len <= 0) {
    // Without a channel there is nothing to read; the engine never gets here.
    FIn.Len = 0;
    throw EPgError(sFatal, 0, u"The connection is not open");
  }
}

void TPgSQLNet::RawRead(Byte* dest, Integer count) {
  while (count > 0) {
    CheckReadBuffer();
    const Integer n = std::min(count, FIn.Len - FIn.Pos);
    std::memcpy(dest, FReadBuffer.data() + FIn.Pos, static_cast<std::size_t>(n));
    FIn.Pos += n;
    dest += n;
    count -= n;
  }
}

void TPgSQLNet::RawSkip(Integer count) {
  while (count > 0) {
    CheckReadBuffer();
    const Integer n = std::min(count, FIn.Len - FIn.Pos);
    FIn.Pos += n;
    count -= n;
  }
}

void TPgSQLNet::MessageOverrun(Integer count) {
  ProtocolViolation(u"Protocol error: a field of server message '" + TypeText(FMsgType) + u"' needs " +
                    Num(count) + u" bytes, but only " + Num(FIn.Left) + u" are left in the message");
}

void TPgSQLNet::Abandon() noexcept {
  LeaveMessage();
  // What is still buffered belongs to the conversation given up: no later read may take it.
  FIn.Pos = 0;
  FIn.Len = 0;
  if (FVio) {
    try {
      FVio->Close();
    } catch (...) {
      // the failure that made us give up is what the caller must see
    }
  }
}

void TPgSQLNet::ProtocolViolation(const UnicodeString& msg) {
  Abandon();
  throw EPgError(sFatal, u"08P01", msg, {}, {}, {}, {}, {}, 0, 0);
}

Byte TPgSQLNet::ReadByteSlow() {
  Consume(1);
  CheckReadBuffer();
  return FReadBuffer[static_cast<std::size_t>(FIn.Pos++)];
}

Word TPgSQLNet::ReadWordSlow() {
  Consume(2);
  Byte b[2];
  RawRead(b, 2);
  return PgGetBE16(b);
}

Cardinal TPgSQLNet::ReadCardinalSlow() {
  Consume(4);
  Byte b[4];
  RawRead(b, 4);
  return PgGetBE32(b);
}

Int64 TPgSQLNet::ReadInt64Slow() {
  Consume(8);
  Byte b[8];
  RawRead(b, 8);
  return static_cast<Int64>(PgGetBE64(b));
}

void TPgSQLNet::ReadBytesSlow(void* buffer, Integer offset, Integer count) {
  if (count <= 0) return;
  Consume(count);
  RawRead(static_cast<Byte*>(buffer) + offset, count);
}

void TPgSQLNet::FlushReceiveSlow(Integer count) {
  if (count <= 0) return;
  Consume(count);
  RawSkip(count);
}

std::span<const Byte> TPgSQLNet::ReadBytesViewSlow(Integer count) {
  if (count <= 0) return {};
  if (!FInMessage && count > FMaxMessageLength) {
    ProtocolViolation(u"Protocol error: a value of " + Num(count) + u" bytes is longer than any server message");
  }
  Consume(count);
  if (count <= TempBufferSize) {
    RawRead(FTempBuffer.data(), count);
    return {FTempBuffer.data(), static_cast<std::size_t>(count)};
  }
  return {ReadLarge(count), static_cast<std::size_t>(count)};
}

const Byte* TPgSQLNet::ReadLarge(Integer count) {
  // The buffer grows with the bytes that really arrive: a length field alone never makes us
  // allocate a gigabyte.
  FLargeBuffer.clear();
  FLargeBuffer.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), KeepLargeBuffer));
  Integer left = count;
  while (left > 0) {
    CheckReadBuffer();
    const Integer n = std::min(left, FIn.Len - FIn.Pos);
    const Byte* src = FReadBuffer.data() + FIn.Pos;
    FLargeBuffer.insert(FLargeBuffer.end(), src, src + n);
    FIn.Pos += n;
    left -= n;
  }
  return FLargeBuffer.data();
}

std::span<const Byte> TPgSQLNet::ReadCountedText(Integer& count) {
  // The bytes need not outlive the conversion that follows: read them in place if possible.
  const std::span<const Byte> bytes = ReadBytesView(count);
  const Byte* zero = static_cast<const Byte*>(std::memchr(bytes.data(), 0, bytes.size()));
  count = zero ? static_cast<Integer>(zero - bytes.data()) : static_cast<Integer>(bytes.size());
  return bytes.first(static_cast<std::size_t>(count));
}

std::span<const Byte> TPgSQLNet::ReadStringAsBytes(Integer& count) {
  if (count == 0) return {};
  if (count > 0) {
    // Counted: exactly count bytes leave the stream, whatever they hold.
    if (!FInMessage && count > FMaxMessageLength) {
      ProtocolViolation(u"Protocol error: a value of " + Num(count) + u" bytes is longer than any server message");
    }
    Consume(count);
    const Byte* dest;
    if (count <= TempBufferSize) {
      // Short texts always land in the one shared buffer.
      RawRead(FTempBuffer.data(), count);
      dest = FTempBuffer.data();
    } else {
      dest = ReadLarge(count);
    }
    const Byte* zero = static_cast<const Byte*>(std::memchr(dest, 0, static_cast<std::size_t>(count)));
    if (zero) count = static_cast<Integer>(zero - dest);
    return {dest, static_cast<std::size_t>(count)};
  }

  // Zero-terminated: scan for the terminator, never beyond the message.
  const Integer limit = FInMessage ? FIn.Left : TempBufferSize;
  Integer total = 0;
  Byte* dest = FTempBuffer.data();
  bool large = false;
  for (;;) {
    if (total >= limit) {
      if (FInMessage) {
        ProtocolViolation(u"Protocol error: a text field of server message '" + TypeText(FMsgType) +
                          u"' has no terminating zero byte");
      }
      ProtocolViolation(u"Protocol error: a text field sent by the server is longer than " + Num(TempBufferSize) +
                        u" bytes or has no terminating zero byte");
    }
    CheckReadBuffer();
    const Byte* start = FReadBuffer.data() + FIn.Pos;
    const Integer avail = std::min(FIn.Len - FIn.Pos, limit - total);
    const Byte* zero = static_cast<const Byte*>(std::memchr(start, 0, static_cast<std::size_t>(avail)));
    const Integer run = zero ? static_cast<Integer>(zero - start) : avail;
    if (!large && total + run > TempBufferSize) {
      FLargeBuffer.assign(FTempBuffer.begin(), FTempBuffer.begin() + total);
      large = true;
    }
    if (large) {
      FLargeBuffer.insert(FLargeBuffer.end(), start, start + run);
    } else {
      std::memcpy(dest + total, start, static_cast<std::size_t>(run));
    }
    total += run;
    FIn.Pos += run;
    if (FInMessage) FIn.Left -= run;
    if (zero) {
      ++FIn.Pos;  // the terminator
      if (FInMessage) FIn.Left -= 1;
      break;
    }
  }
  count = total;
  if (large) return {FLargeBuffer.data(), static_cast<std::size_t>(total)};
  return {dest, static_cast<std::size_t>(total)};
}

UnicodeString PgDecodeText(const Encoding* enc, std::span<const Byte> bytes) {
  if (bytes.empty()) return {};
  return (enc ? enc : Encoding::UTF8())->GetString(bytes);
}

AnsiString PgDecodeAnsiText(const Encoding* enc, std::span<const Byte> bytes) {
  if (bytes.empty()) return {};
  return (enc ? enc : Encoding::UTF8())->GetAnsiString(bytes);
}

UnicodeString TPgSQLNet::Decode(const Byte* data, Integer count) const {
  if (count <= 0) return {};
  return PgDecodeText(FClientEncoding, std::span<const Byte>(data, static_cast<std::size_t>(count)));
}

AnsiString TPgSQLNet::DecodeAnsi(const Byte* data, Integer count) const {
  if (count <= 0) return {};
  return PgDecodeAnsiText(FClientEncoding, std::span<const Byte>(data, static_cast<std::size_t>(count)));
}

UnicodeString TPgSQLNet::ReadString(Integer count) {
  const std::span<const Byte> bytes = count > 0 ? ReadCountedText(count) : ReadStringAsBytes(count);
  return Decode(bytes.data(), count);
}

UnicodeString TPgSQLNet::ReadWideString(Integer count) { return ReadString(count); }

AnsiString TPgSQLNet::ReadAnsiString(Integer count) {
  const std::span<const Byte> bytes = count > 0 ? ReadCountedText(count) : ReadStringAsBytes(count);
  return DecodeAnsi(bytes.data(), count);
}

// The caller sized buffer for the count bytes of the value. The conversion may make the text
// longer (an 8-bit client encoding becomes UTF-8, an invalid byte U+FFFD): it is cut at the
// last whole character that fits instead of being written past the buffer.
Integer TPgSQLNet::ReadAnsiString(void* buffer, Integer count, bool addNull) {
  const Integer capacity = count;
  const std::span<const Byte> bytes = count > 0 ? ReadCountedText(count) : ReadStringAsBytes(count);
  const Integer copied = PgCopyAsciiText(bytes, buffer, addNull);
  if (copied >= 0) return copied;
  return PgCopyAnsiText(DecodeAnsi(bytes.data(), count), buffer, capacity, addNull);
}

Integer TPgSQLNet::ReadWideString(void* buffer, Integer count, bool addNull) {
  const Integer capacity = count;
  const std::span<const Byte> bytes = count > 0 ? ReadCountedText(count) : ReadStringAsBytes(count);
  const Integer copied = PgCopyAsciiWideText(bytes, buffer, addNull);
  if (copied >= 0) return copied;
  return PgCopyWideText(Decode(bytes.data(), count), buffer, capacity, addNull);
}

namespace {

bool IsAscii(std::span<const Byte> bytes) noexcept {
  Byte any = 0;
  for (const Byte b : bytes) any |= b;
  return any < 0x80;
}

}  // namespace

Integer PgCopyAsciiText(std::span<const Byte> bytes, void* buffer, bool addNull) {
  if (!IsAscii(bytes)) return -1;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (addNull) static_cast<char*>(buffer)[bytes.size()] = 0;
  return static_cast<Integer>(bytes.size());
}

Integer PgCopyAsciiWideText(std::span<const Byte> bytes, void* buffer, bool addNull) {
  if (!IsAscii(bytes)) return -1;
  auto* d = static_cast<char16_t*>(buffer);
  for (const Byte b : bytes) *d++ = static_cast<char16_t>(b);
  if (addNull) *d = 0;
  return static_cast<Integer>(bytes.size() * sizeof(char16_t));
}

Integer PgCopyAnsiText(const AnsiString& s, void* buffer, Integer count, bool addNull) {
  std::size_t n = s.size();
  if (count >= 0 && n > static_cast<std::size_t>(count)) {
    n = static_cast<std::size_t>(count);
    while (n > 0 && (static_cast<Byte>(s[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, s.data(), n);
  if (addNull) static_cast<char*>(buffer)[n] = 0;
  return static_cast<Integer>(n);
}

Integer PgCopyWideText(const UnicodeString& s, void* buffer, Integer count, bool addNull) {
  std::size_t units = s.size();
  if (count >= 0 && units > static_cast<std::size_t>(count)) {
    units = static_cast<std::size_t>(count);
    if (units > 0 && s[units - 1] >= 0xD800 && s[units - 1] <= 0xDBFF) --units;  // half a pair
  }
  const std::size_t bytes = units * sizeof(char16_t);
  std::memcpy(buffer, s.data(), bytes);
  if (addNull) std::memset(static_cast<Byte*>(buffer) + bytes, 0, sizeof(char16_t));
  return static_cast<Integer>(bytes);
}

// ---- Framing ---------------------------------------------------------------------------------

void TPgSQLNet::InvalidMessageLength(Integer length) {
  if (length >= 4 && length <= FMaxMessageLength) {
    ProtocolViolation(u"Protocol error: server message '" + TypeText(FMsgType) + u"' of " + Num(length) +
                      u" bytes is longer than the connection accepts at this point (at most " + Num(FReceiveLimit) +
                      u" bytes)");
  }
  ProtocolViolation(u"Protocol error: server message '" + TypeText(FMsgType) + u"' has the invalid length " +
                    Num(length));
}

void TPgSQLNet::EndMessageSlow() {
  if (FIn.Left != 0) {
    ProtocolViolation(u"Protocol error: server message '" + TypeText(FMsgType) + u"' holds " + Num(FIn.Left) +
                      u" bytes more than its contents");
  }
  LeaveMessage();
  if (FLargeBuffer.capacity() > KeepLargeBuffer) TBytes().swap(FLargeBuffer);
}

void TPgSQLNet::SkipMessage() {
  if (!FInMessage) return;
  const Integer left = FIn.Left;
  FIn.Left = 0;
  RawSkip(left);
  EndMessage();
}
