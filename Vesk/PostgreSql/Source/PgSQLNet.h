// The wire buffer of a PostgreSQL connection (TPgSQLNet): a 64 KB read buffer refilled from
// the channel, a write buffer that leaves in one write per request, network-byte-order
// readers and writers, texts in the client encoding, nested length blocks patched when a
// message is complete, and the framing of received messages: once a message's length is
// known every read checks the bytes left in that message. TPgBufferProvider is the typed
// reader the value converters use; TPgNetBufferProvider reads straight from the wire buffer.
#pragma once

#include "PgError.h"
#include "RtlTypes.h"

#include <memory>
#include <span>
#include <vector>

class Encoding;
class TKyVio;

// The largest length a message may carry, counting its own four length bytes: the limit of
// the server (1 GiB less two bytes) for what we send, and the bound for what we accept.
inline constexpr Integer PgMaxMessageLength = 0x3FFFFFFE;

// A typed reader over one received field value, wherever its bytes come from. Integers and
// floats are big-endian on the wire; texts are decoded with the client encoding.
class TPgBufferProvider {
public:
  TPgBufferProvider() = default;
  TPgBufferProvider(const TPgBufferProvider&) = delete;
  TPgBufferProvider& operator=(const TPgBufferProvider&) = delete;
  virtual ~TPgBufferProvider() = default;

  // Copies exactly count bytes to buffer + offset.
  virtual void ReadBytes(void* buffer, Integer offset, Integer count) = 0;
  virtual Byte ReadByte() = 0;
  virtual Word ReadWord() = 0;
  virtual SmallInt ReadInt16() = 0;
  virtual Integer ReadInt32() = 0;
  virtual Int64 ReadInt64() = 0;
  virtual float ReadSingle() = 0;
  virtual double ReadDouble() = 0;
  virtual AnsiChar ReadAnsiChar() = 0;
  // Zero-terminated on the wire.
  virtual AnsiString ReadAnsiString() = 0;
  // count bytes (-1: zero-terminated).
  virtual AnsiString ReadAnsiString(Integer count) = 0;
  // Copies the 8-bit text of count bytes to buffer (a zero byte after it when addNull);
  // answers the bytes copied.
  virtual Integer ReadAnsiString(void* buffer, Integer count, bool addNull) = 0;
  virtual UnicodeString ReadWideString() = 0;
  virtual UnicodeString ReadWideString(Integer count) = 0;
  // Copies the UTF-16 units (a 2-byte zero after them when addNull); answers the bytes copied.
  virtual Integer ReadWideString(void* buffer, Integer count, bool addNull) = 0;
  virtual UnicodeString ReadString(Integer count) = 0;
  // The raw bytes of a text of count bytes (-1: zero-terminated); count becomes the number
  // delivered. The view stays valid until the next string read of the same provider.
  virtual std::span<const Byte> ReadStringAsBytes(Integer& count) = 0;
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
  Integer GetWriteBufferSize() const noexcept { return static_cast<Integer>(FWriteBuffer.size()); }
  const TBytes& WriteBuffer() const noexcept { return FWriteBuffer; }
  Integer GetReadBufferAvailable() const noexcept { return FReadBufLen - FReadPos; }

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
  }

  // ---- Reading ---------------------------------------------------------------------------------

  Byte ReadByte();
  AnsiChar ReadAnsiChar() { return static_cast<AnsiChar>(ReadByte()); }
  Word ReadWord();
  SmallInt ReadInt16() { return static_cast<SmallInt>(ReadWord()); }
  Integer ReadInt32() { return static_cast<Integer>(ReadCardinal()); }
  Cardinal ReadCardinal();
  Int64 ReadInt64();
  float ReadSingle();
  double ReadDouble();
  void ReadBytes(void* buffer, Integer offset, Integer count);
  // Skips exactly count bytes.
  void FlushReceive(Integer count);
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
  void BeginMessage(AnsiChar msgType, Integer length);
  // The handler is done: the body must have been consumed exactly.
  void EndMessage();
  // Skips what is left of the current message and ends it.
  void SkipMessage();
  bool InMessage() const noexcept { return FInMessage; }
  Integer MessageBytesLeft() const noexcept { return FInMessage ? FMsgLeft : 0; }
  AnsiChar MessageType() const noexcept { return FMsgType; }

  // Raises the fatal protocol error (SQLSTATE 08P01) with msg and closes the channel: after a
  // framing fault the conversation cannot be trusted any more.
  [[noreturn]] void ProtocolViolation(const UnicodeString& msg);

private:
  void CheckWrite(std::size_t count);
  void Append(const void* data, std::size_t count);
  void VioWrite(const Byte* buffer, Integer count);
  Integer VioRead(Byte* buffer, Integer count);
  void UpdateReadBuffer();
  void CheckReadBuffer() {
    if (FReadPos >= FReadBufLen) UpdateReadBuffer();
  }
  // Accounts count bytes against the current message.
  void Consume(Integer count) {
    if (FInMessage) {
      if (count > FMsgLeft) MessageOverrun(count);
      FMsgLeft -= count;
    }
  }
  [[noreturn]] void MessageOverrun(Integer count);
  void RawRead(Byte* dest, Integer count);
  void RawSkip(Integer count);
  [[noreturn]] void ChannelFailure();
  UnicodeString Decode(const Byte* data, Integer count) const;
  AnsiString DecodeAnsi(const Byte* data, Integer count) const;

  std::unique_ptr<TKyVio> FVio;
  TBytes FReadBuffer;
  TBytes FWriteBuffer;
  Integer FReadPos = 0;
  Integer FReadBufLen = 0;
  TBytes FTempBuffer;   // shared result of string reads up to 64 KB
  TBytes FLargeBuffer;  // result of longer string reads
  std::vector<std::size_t> FOffsetStack;
  bool FUseUnicode = false;
  Encoding* FClientEncoding = nullptr;
  bool FInMessage = false;
  AnsiChar FMsgType = 0;
  Integer FMsgLeft = 0;
  Integer FMaxMessageLength = PgMaxMessageLength;
};

// Reads one value straight out of a wire buffer (rows fetched while they arrive).
class TPgNetBufferProvider final : public TPgBufferProvider {
public:
  explicit TPgNetBufferProvider(TPgSQLNet* net) : FNet(net) {}

  void ReadBytes(void* buffer, Integer offset, Integer count) override { FNet->ReadBytes(buffer, offset, count); }
  Byte ReadByte() override { return FNet->ReadByte(); }
  Word ReadWord() override { return FNet->ReadWord(); }
  SmallInt ReadInt16() override { return FNet->ReadInt16(); }
  Integer ReadInt32() override { return FNet->ReadInt32(); }
  Int64 ReadInt64() override { return FNet->ReadInt64(); }
  float ReadSingle() override { return FNet->ReadSingle(); }
  double ReadDouble() override { return FNet->ReadDouble(); }
  AnsiChar ReadAnsiChar() override { return FNet->ReadAnsiChar(); }
  AnsiString ReadAnsiString() override { return FNet->ReadAnsiString(); }
  AnsiString ReadAnsiString(Integer count) override { return FNet->ReadAnsiString(count); }
  Integer ReadAnsiString(void* buffer, Integer count, bool addNull) override {
    return FNet->ReadAnsiString(buffer, count, addNull);
  }
  UnicodeString ReadWideString() override { return FNet->ReadWideString(); }
  UnicodeString ReadWideString(Integer count) override { return FNet->ReadWideString(count); }
  Integer ReadWideString(void* buffer, Integer count, bool addNull) override {
    return FNet->ReadWideString(buffer, count, addNull);
  }
  UnicodeString ReadString(Integer count) override { return FNet->ReadString(count); }
  std::span<const Byte> ReadStringAsBytes(Integer& count) override { return FNet->ReadStringAsBytes(count); }

  TPgSQLNet* Net() const noexcept { return FNet; }

private:
  TPgSQLNet* FNet;
};
