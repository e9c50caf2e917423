// The wire buffer of a PostgreSQL connection (TPgSQLNet): a 64 KB read buffer refilled from
// the channel, a write buffer that leaves in one write per request, network-byte-order
// readers and writers, texts in the client encoding, nested length blocks patched when a
// message is complete, and the framing of received messages: once a message's length is
// known every read checks the bytes left in that message. TPgBufferProvider is the typed
// reader the value converters use; TPgNetBufferProvider reads straight from the wire buffer,
// TPgStreamBufferProvider from the rows a read stream holds (PgSQLReader.h).
#pragma once

#include "PgError.h"
#include "RtlTypes.h"

#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

class Encoding;
class TKyVio;
class TPgSQLReadStream;

// The largest length a message may carry, counting its own four length bytes: the limit of
// the server (1 GiB less two bytes) for what we send, and the bound for what we accept.
inline constexpr Integer PgMaxMessageLength = 0x3FFFFFFE;

// Big-endian loads from memory known to hold enough bytes.
inline Word PgGetBE16(const Byte* p) noexcept { return static_cast<Word>((p[0] << 8) | p[1]); }
inline Cardinal PgGetBE32(const Byte* p) noexcept {
  return (Cardinal(p[0]) << 24) | (Cardinal(p[1]) << 16) | (Cardinal(p[2]) << 8) | Cardinal(p[3]);
}
inline UInt64 PgGetBE64(const Byte* p) noexcept { return (UInt64(PgGetBE32(p)) << 32) | PgGetBE32(p + 4); }

// The unread bytes that may be taken in place: Data[Pos, Len) of a receive buffer, of which
// at most Left still belong to the current message. A read of n bytes takes them directly
// when Has(n); otherwise it goes through its source's slow path, which refills the buffer,
// follows a value across receive chunks and reports a read beyond the message.
struct TPgReadCursor {
  const Byte* Data = nullptr;
  Integer Pos = 0;
  Integer Len = 0;
  Integer Left = 0;

  bool Has(Integer n) const noexcept { return Len - Pos >= n && Left >= n; }
  const Byte* Take(Integer n) noexcept {
    const Byte* p = Data + Pos;
    Pos += n;
    Left -= n;
    return p;
  }
};

// Texts of received bytes in enc (none: UTF-8); empty for no bytes.
UnicodeString PgDecodeText(const Encoding* enc, std::span<const Byte> bytes);
AnsiString PgDecodeAnsiText(const Encoding* enc, std::span<const Byte> bytes);
// Copy a text read for a value of count bytes into the caller's buffer of that size (+1 unit
// for the zero when addNull); answer the bytes copied. A text that grew in the conversion is
// cut at the last whole character that fits.
Integer PgCopyAnsiText(const AnsiString& s, void* buffer, Integer count, bool addNull);
Integer PgCopyWideText(const UnicodeString& s, void* buffer, Integer count, bool addNull);
// Plain ASCII reads the same in every client encoding and 8-bit code page: such text is copied
// into buffer as it stands (8-bit, or widened to UTF-16) with no string made on the way, and
// the answer is the bytes written. Any other text: -1, nothing copied.
Integer PgCopyAsciiText(std::span<const Byte> bytes, void* buffer, bool addNull);
Integer PgCopyAsciiWideText(std::span<const Byte> bytes, void* buffer, bool addNull);

// A typed reader over one received field value, wherever its bytes come from. Integers and
// floats are big-endian on the wire; texts are decoded with the client encoding. Fixed-size
// reads are served in place while the source's cursor holds the bytes; the virtual Do*
// operations are the source's own path for everything else.
class TPgBufferProvider {
public:
  TPgBufferProvider(const TPgBufferProvider&) = delete;
  TPgBufferProvider& operator=(const TPgBufferProvider&) = delete;
  virtual ~TPgBufferProvider() = default;

  // Copies exactly count bytes to buffer + offset.
  void ReadBytes(void* buffer, Integer offset, Integer count) {
    if (count > 0 && FCursor->Has(count)) {
      std::memcpy(static_cast<Byte*>(buffer) + offset, FCursor->Take(count), static_cast<std::size_t>(count));
    } else {
      DoReadBytes(buffer, offset, count);
    }
  }
  Byte ReadByte() { return FCursor->Has(1) ? *FCursor->Take(1) : DoReadByte(); }
  Word ReadWord() { return FCursor->Has(2) ? PgGetBE16(FCursor->Take(2)) : DoReadWord(); }
  SmallInt ReadInt16() { return static_cast<SmallInt>(ReadWord()); }
  Integer ReadInt32() { return FCursor->Has(4) ? static_cast<Integer>(PgGetBE32(FCursor->Take(4))) : DoReadInt32(); }
  Int64 ReadInt64() { return FCursor->Has(8) ? static_cast<Int64>(PgGetBE64(FCursor->Take(8))) : DoReadInt64(); }
  float ReadSingle() { return FCursor->Has(4) ? std::bit_cast<float>(PgGetBE32(FCursor->Take(4))) : DoReadSingle(); }
  double ReadDouble() {
    return FCursor->Has(8) ? std::bit_cast<double>(PgGetBE64(FCursor->Take(8))) : DoReadDouble();
  }
  AnsiChar ReadAnsiChar() { return static_cast<AnsiChar>(ReadByte()); }
  // Zero-terminated on the wire.
  AnsiString ReadAnsiString() { return DoReadAnsiString(); }
  // count bytes (-1: zero-terminated).
  AnsiString ReadAnsiString(Integer count) { return DoReadAnsiString(count); }
  // Copies the 8-bit text of count bytes to buffer (a zero byte after it when addNull);
  // answers the bytes copied. buffer holds count bytes (+1 for the zero): a text that grew in
  // the conversion is cut at the last whole character that fits.
  Integer ReadAnsiString(void* buffer, Integer count, bool addNull) { return DoReadAnsiString(buffer, count, addNull); }
  UnicodeString ReadWideString() { return DoReadWideString(); }
  UnicodeString ReadWideString(Integer count) { return DoReadWideString(count); }
  // Copies the UTF-16 units (a 2-byte zero after them when addNull); answers the bytes copied.
  // buffer holds count units (+1 for the zero); never more are written.
  Integer ReadWideString(void* buffer, Integer count, bool addNull) { return DoReadWideString(buffer, count, addNull); }
  UnicodeString ReadString(Integer count) { return DoReadString(count); }
  // The raw bytes of a text of count bytes (-1: zero-terminated); count becomes the number
  // delivered. The view stays valid until the next string read of the same provider.
  std::span<const Byte> ReadStringAsBytes(Integer& count) { return DoReadStringAsBytes(count); }
  // Exactly count bytes (none when count <= 0), zero bytes included: a view straight into the
  // source's buffer when they are all there, else a copy the source keeps. Valid until the
  // next read of the same provider.
  std::span<const Byte> ReadBytesView(Integer count) {
    if (count > 0 && FCursor->Has(count)) return {FCursor->Take(count), static_cast<std::size_t>(count)};
    return DoReadBytesView(count);
  }

protected:
  // cursor: the source's in-place bytes, kept current by the source; none: every read takes
  // the Do* path.
  explicit TPgBufferProvider(TPgReadCursor* cursor = nullptr) noexcept : FCursor(cursor ? cursor : &FNoCursor) {}

  virtual void DoReadBytes(void* buffer, Integer offset, Integer count) = 0;
  virtual Byte DoReadByte() = 0;
  virtual Word DoReadWord() = 0;
  virtual Integer DoReadInt32() = 0;
  virtual Int64 DoReadInt64() = 0;
  virtual float DoReadSingle() = 0;
  virtual double DoReadDouble() = 0;
  virtual AnsiString DoReadAnsiString() = 0;
  virtual AnsiString DoReadAnsiString(Integer count) = 0;
  virtual Integer DoReadAnsiString(void* buffer, Integer count, bool addNull) = 0;
  virtual UnicodeString DoReadWideString() = 0;
  virtual UnicodeString DoReadWideString(Integer count) = 0;
  virtual Integer DoReadWideString(void* buffer, Integer count, bool addNull) = 0;
  virtual UnicodeString DoReadString(Integer count) = 0;
  virtual std::span<const Byte> DoReadStringAsBytes(Integer& count) = 0;
  virtual std::span<const Byte> DoReadBytesView(Integer count) = 0;

private:
  TPgReadCursor* FCursor;
  TPgReadCursor FNoCursor;  // holds no bytes
};

class TPgSQLNet {
public:
  TPgSQLNet();
  TPgSQLNet(const TPgSQLNet&) = delete;
  TPgSQLNet& operator=(const TPgSQLNet&) = delete;
  ~TPgSQLNet();

  // ---- Channel and buffers -----------------------------------------------------------------

  TKyVio* Vio() const noexcept { return FVio.get(); }
  // Closes and frees the current channel, then takes value (none allowed).
  void SetVio(std::unique_ptr<TKyVio> value);
  bool UseUnicode() const noexcept { return FUseUnicode; }
  void SetUseUnicode(bool value) noexcept { FUseUnicode = value; }
  // Shared encoding object, not owned; none means UTF-8.
  Encoding* ClientEncoding() const noexcept { return FClientEncoding; }
  void SetClientEncoding(Encoding* value) noexcept { FClientEncoding = value; }

  // Sends the whole write buffer in one channel write and empties it; false (nothing sent)
  // when it is empty.
  bool FlushSend();
  // Empties the write buffer; open size blocks are not touched.
  void ClearWriteBuffer() noexcept;
  // Empties the write buffer and forgets every open size block: a request that failed while
  // it was being assembled leaves nothing behind.
  void DiscardWriteBuffer() noexcept;
  // DiscardWriteBuffer, and every byte of the buffer's storage overwritten: for requests
  // that carried a password or a value derived from it. Also ends SetSecretWrites.
  void WipeWriteBuffer() noexcept;
  // While on, a write buffer that must grow moves to its new storage and overwrites the old
  // one before freeing it: nothing written in this time is left behind in freed memory.
  void SetSecretWrites(bool value) noexcept { FSecretWrites = value; }
  Integer GetWriteBufferSize() const noexcept { return static_cast<Integer>(FWriteBuffer.size()); }
  const TBytes& WriteBuffer() const noexcept { return FWriteBuffer; }
  Integer GetReadBufferAvailable() const noexcept { return FIn.Len - FIn.Pos; }

  // ---- Writing (appends to the write buffer) -------------------------------------------------

  void WriteByte(Byte value);
  void WriteAnsiChar(AnsiChar value) { WriteByte(static_cast<Byte>(value)); }
  void WriteWord(Word value);
  void WriteInt16(SmallInt value) { WriteWord(static_cast<Word>(value)); }
  void WriteInt32(Integer value) { WriteCardinal(static_cast<Cardinal>(value)); }
  void WriteCardinal(Cardinal value);
  void WriteInt64(Int64 value);
  void WriteSingle(float value);
  void WriteDouble(double value);
  void WriteBytes(const TBytes& bytes);
  void WriteBytes(const void* buffer, Integer offset, Integer count);
  // The bytes, then a zero byte. A text holding a zero byte cannot be sent as one field and
  // raises an error before anything is appended.
  void WriteAnsiString(const AnsiString& value);
  // The text in the client encoding, then a zero byte (same rule for zero characters).
  void WriteString(const UnicodeString& value);
  void WriteStringAsBytes(const TBytes& bytes);
  // Overwrites the four bytes at offset; appends nothing.
  void WriteInt32(Integer value, Integer offset);
  // Pushes the write position and appends a four-byte placeholder.
  void EnterSizeBlock();
  // Pops the innermost block and patches its placeholder with the number of bytes from the
  // placeholder to the end: counting the placeholder itself when allowSizeRoom (message
  // lengths), without it otherwise (value lengths). A message longer than the server accepts
  // raises an error.
  void LeaveSizeBlock(bool allowSizeRoom);
  Integer SizeBlockDepth() const noexcept { return static_cast<Integer>(FOffsetStack.size()); }
  // The longest message length accepted in either direction; PgMaxMessageLength unless set
  // lower (a stricter peer, tests).
  Integer MaxMessageLength() const noexcept { return FMaxMessageLength; }
  void SetMaxMessageLength(Integer value) noexcept {
    FMaxMessageLength = value < 4 ? 4 : (value > PgMaxMessageLength ? PgMaxMessageLength : value);
    if (!FInMessage) FIn.Left = FMaxMessageLength;
  }
  // A tighter bound for the messages received while it is set (0: none): before the login a
  // server has no reason to send more than a few kilobytes, and a peer that is not yet
  // authenticated must not make us buffer a gigabyte.
  Integer ReceiveLimit() const noexcept { return FReceiveLimit; }
  void SetReceiveLimit(Integer value) noexcept { FReceiveLimit = value > 0 ? value : 0; }

  // ---- Reading ---------------------------------------------------------------------------------

  // Fixed-size reads are served in place while the buffer and the message hold the bytes;
  // the out-of-line path refills, spans chunks and reports overruns.
  Byte ReadByte() { return FIn.Has(1) ? *FIn.Take(1) : ReadByteSlow(); }
  AnsiChar ReadAnsiChar() { return static_cast<AnsiChar>(ReadByte()); }
  Word ReadWord() { return FIn.Has(2) ? PgGetBE16(FIn.Take(2)) : ReadWordSlow(); }
  SmallInt ReadInt16() { return static_cast<SmallInt>(ReadWord()); }
  Integer ReadInt32() { return static_cast<Integer>(ReadCardinal()); }
  Cardinal ReadCardinal() { return FIn.Has(4) ? PgGetBE32(FIn.Take(4)) : ReadCardinalSlow(); }
  Int64 ReadInt64() { return FIn.Has(8) ? static_cast<Int64>(PgGetBE64(FIn.Take(8))) : ReadInt64Slow(); }
  float ReadSingle() { return std::bit_cast<float>(ReadCardinal()); }
  double ReadDouble() { return std::bit_cast<double>(ReadInt64()); }
  void ReadBytes(void* buffer, Integer offset, Integer count) {
    if (count > 0 && FIn.Has(count)) {
      std::memcpy(static_cast<Byte*>(buffer) + offset, FIn.Take(count), static_cast<std::size_t>(count));
    } else {
      ReadBytesSlow(buffer, offset, count);
    }
  }
  // Skips exactly count bytes.
  void FlushReceive(Integer count) {
    if (count > 0 && FIn.Has(count)) {
      FIn.Take(count);
    } else {
      FlushReceiveSlow(count);
    }
  }
  // See TPgBufferProvider::ReadBytesView: in place when the bytes are all in the buffer,
  // else assembled in the shared string buffer (as a counted string read would).
  std::span<const Byte> ReadBytesView(Integer count) {
    if (count > 0 && FIn.Has(count)) return {FIn.Take(count), static_cast<std::size_t>(count)};
    return ReadBytesViewSlow(count);
  }
  // See TPgBufferProvider::ReadStringAsBytes. A counted read consumes exactly count bytes;
  // the text delivered ends at a zero byte when one stands inside them. A zero-terminated read
  // stays inside the current message (at most 65,536 bytes outside one) and fails cleanly when
  // no terminator comes.
  std::span<const Byte> ReadStringAsBytes(Integer& count);
  UnicodeString ReadString(Integer count);
  UnicodeString ReadWideString(Integer count);
  UnicodeString ReadWideString() { return ReadWideString(-1); }
  AnsiString ReadAnsiString(Integer count);
  AnsiString ReadAnsiString() { return ReadAnsiString(-1); }
  Integer ReadAnsiString(void* buffer, Integer count, bool addNull);
  Integer ReadWideString(void* buffer, Integer count, bool addNull);

  // ---- Framing of received messages -------------------------------------------------------------

  // The length of message msgType has been read: from now on reads stay inside its
  // length - 4 body bytes. A length below 4 or above MaxMessageLength is a protocol error.
  void BeginMessage(AnsiChar msgType, Integer length) {
    FMsgType = msgType;
    if (length < 4 || length > FMaxMessageLength || (FReceiveLimit > 0 && length > FReceiveLimit))
      InvalidMessageLength(length);
    FInMessage = true;
    FIn.Left = length - 4;
  }
  // The handler is done: the body must have been consumed exactly.
  void EndMessage() {
    if (!FInMessage) return;
    if (FIn.Left != 0 || FLargeBuffer.capacity() > KeepLargeBuffer) {
      EndMessageSlow();
      return;
    }
    LeaveMessage();
  }
  // Skips what is left of the current message and ends it.
  void SkipMessage();
  bool InMessage() const noexcept { return FInMessage; }
  Integer MessageBytesLeft() const noexcept { return FInMessage ? FIn.Left : 0; }
  AnsiChar MessageType() const noexcept { return FMsgType; }

  // Raises the fatal protocol error (SQLSTATE 08P01) with msg and abandons the conversation:
  // after a framing fault it cannot be trusted any more.
  [[noreturn]] void ProtocolViolation(const UnicodeString& msg);
  // Gives the conversation up: closes the channel and drops every byte received but not yet
  // read, so that later reads fail on the closed channel instead of taking them.
  void Abandon() noexcept;

private:
  friend class TPgNetBufferProvider;

  // Longer string results are given back to the heap when their message ends.
  static constexpr std::size_t KeepLargeBuffer = std::size_t(1) << 20;

  void CheckWrite(std::size_t count);
  void GrowSecretly(std::size_t count);
  void Append(const void* data, std::size_t count);
  void VioWrite(const Byte* buffer, Integer count);
  Integer VioRead(Byte* buffer, Integer count);
  void UpdateReadBuffer();
  void CheckReadBuffer() {
    if (FIn.Pos >= FIn.Len) UpdateReadBuffer();
  }
  // Accounts count bytes against the current message.
  void Consume(Integer count) {
    if (FInMessage) {
      if (count > FIn.Left) MessageOverrun(count);
      FIn.Left -= count;
    } else {
      FIn.Left = FMaxMessageLength;
    }
  }
  // Outside a message FIn.Left only bounds single in-place reads by the longest message; the
  // out-of-line paths restore it once in-place reads have worn it down.
  void LeaveMessage() noexcept {
    FInMessage = false;
    FIn.Left = FMaxMessageLength;
  }
  Byte ReadByteSlow();
  Word ReadWordSlow();
  Cardinal ReadCardinalSlow();
  Int64 ReadInt64Slow();
  void ReadBytesSlow(void* buffer, Integer offset, Integer count);
  void FlushReceiveSlow(Integer count);
  std::span<const Byte> ReadBytesViewSlow(Integer count);
  // Reads count (> 64 KB) already accounted bytes into FLargeBuffer.
  const Byte* ReadLarge(Integer count);
  // Counted string reads: the bytes up to count or the first zero byte among them, all count
  // consumed; in place when possible.
  std::span<const Byte> ReadCountedText(Integer& count);
  [[noreturn]] void MessageOverrun(Integer count);
  [[noreturn]] void InvalidMessageLength(Integer length);
  void EndMessageSlow();
  void RawRead(Byte* dest, Integer count);
  void RawSkip(Integer count);
  [[noreturn]] void ChannelFailure();
  UnicodeString Decode(const Byte* data, Integer count) const;
  AnsiString DecodeAnsi(const Byte* data, Integer count) const;

  std::unique_ptr<TKyVio> FVio;
  TBytes FReadBuffer;
  TBytes FWriteBuffer;
  // Read position and valid length of FReadBuffer, and the bytes left in the message.
  TPgReadCursor FIn;
  TBytes FTempBuffer;   // shared result of string reads up to 64 KB
  TBytes FLargeBuffer;  // result of longer string reads
  std::vector<std::size_t> FOffsetStack;
  bool FUseUnicode = false;
  Encoding* FClientEncoding = nullptr;
  bool FInMessage = false;
  AnsiChar FMsgType = 0;
  Integer FMaxMessageLength = PgMaxMessageLength;
  Integer FReceiveLimit = 0;
  bool FSecretWrites = false;
};

// Reads one value straight out of a wire buffer (rows fetched while they arrive).
class TPgNetBufferProvider final : public TPgBufferProvider {
public:
  explicit TPgNetBufferProvider(TPgSQLNet* net) : TPgBufferProvider(net ? &net->FIn : nullptr), FNet(net) {}

  TPgSQLNet* Net() const noexcept { return FNet; }

protected:
  void DoReadBytes(void* buffer, Integer offset, Integer count) override { FNet->ReadBytes(buffer, offset, count); }
  Byte DoReadByte() override { return FNet->ReadByte(); }
  Word DoReadWord() override { return FNet->ReadWord(); }
  Integer DoReadInt32() override { return FNet->ReadInt32(); }
  Int64 DoReadInt64() override { return FNet->ReadInt64(); }
  float DoReadSingle() override { return FNet->ReadSingle(); }
  double DoReadDouble() override { return FNet->ReadDouble(); }
  AnsiString DoReadAnsiString() override { return FNet->ReadAnsiString(); }
  AnsiString DoReadAnsiString(Integer count) override { return FNet->ReadAnsiString(count); }
  Integer DoReadAnsiString(void* buffer, Integer count, bool addNull) override {
    return FNet->ReadAnsiString(buffer, count, addNull);
  }
  UnicodeString DoReadWideString() override { return FNet->ReadWideString(); }
  UnicodeString DoReadWideString(Integer count) override { return FNet->ReadWideString(count); }
  Integer DoReadWideString(void* buffer, Integer count, bool addNull) override {
    return FNet->ReadWideString(buffer, count, addNull);
  }
  UnicodeString DoReadString(Integer count) override { return FNet->ReadString(count); }
  std::span<const Byte> DoReadStringAsBytes(Integer& count) override { return FNet->ReadStringAsBytes(count); }
  std::span<const Byte> DoReadBytesView(Integer count) override { return FNet->ReadBytesView(count); }

private:
  TPgSQLNet* FNet;
};

// Reads one value out of the rows a read stream holds (rows read ahead). Texts are decoded
// with the stream's client encoding. Every read takes its bytes in place from the stream's
// current page when they are there, else waits for them as the stream's ReadData does.
class TPgStreamBufferProvider final : public TPgBufferProvider {
public:
  explicit TPgStreamBufferProvider(TPgSQLReadStream* stream);

  TPgSQLReadStream* Stream() const noexcept { return FStream; }

protected:
  void DoReadBytes(void* buffer, Integer offset, Integer count) override;
  Byte DoReadByte() override;
  Word DoReadWord() override;
  Integer DoReadInt32() override;
  Int64 DoReadInt64() override;
  float DoReadSingle() override;
  double DoReadDouble() override;
  AnsiString DoReadAnsiString() override;
  AnsiString DoReadAnsiString(Integer count) override;
  Integer DoReadAnsiString(void* buffer, Integer count, bool addNull) override;
  UnicodeString DoReadWideString() override;
  UnicodeString DoReadWideString(Integer count) override;
  Integer DoReadWideString(void* buffer, Integer count, bool addNull) override;
  UnicodeString DoReadString(Integer count) override;
  std::span<const Byte> DoReadStringAsBytes(Integer& count) override;
  std::span<const Byte> DoReadBytesView(Integer count) override;

private:
  // The bytes of a text: counted (cut at a zero byte inside), or zero-terminated for -1.
  std::span<const Byte> TextBytes(Integer count);

  TPgSQLReadStream* FStream;
};
