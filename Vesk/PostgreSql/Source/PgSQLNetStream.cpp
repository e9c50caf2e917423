// TPgStreamBufferProvider: the typed reader over the rows of a read stream.
#include "PgSQLNet.h"

#include "PgSQLReader.h"

#include <bit>
#include <cstring>

// Supplies the reads that the base class cannot serve from the cursor it shares with the stream,
// so both paths advance one read position. Fixed-size values are gathered into a local array and
// converted from big-endian, while texts pass through TextBytes and are then copied as ASCII or
// decoded. The stream is dereferenced here, so it must not be null, and it must outlive the
// provider.
TPgStreamBufferProvider::TPgStreamBufferProvider(TPgSQLReadStream* stream)
    : TPgBufferProvider(stream->ReadCursor()), FStream(stream) {}

void TPgStreamBufferProvider::DoReadBytes(void* buffer, Integer offset, Integer count) {
  // The inline ReadBytes also sends zero and negative counts here; they read nothing.
  if (count > 0) FStream->ReadData(static_cast<Byte*>(buffer) + offset, count);
}

Byte TPgStreamBufferProvider::DoReadByte() {
  Byte b;
  FStream->ReadData(&b, 1);
  return b;
}

Word TPgStreamBufferProvider::DoReadWord() {
  Byte b[2];
  FStream->ReadData(b, 2);
  return PgGetBE16(b);
}

Integer TPgStreamBufferProvider::DoReadInt32() {
  Byte b[4];
  FStream->ReadData(b, 4);
  return static_cast<Integer>(PgGetBE32(b));
}

Int64 TPgStreamBufferProvider::DoReadInt64() {
  Byte b[8];
  FStream->ReadData(b, 8);
  return static_cast<Int64>(PgGetBE64(b));
}

// Reuses the integer read for the byte order, then reinterprets the bits: 3F 80 00 00 on the wire
// gives 1.0.
float TPgStreamBufferProvider::DoReadSingle() { return std::bit_cast<float>(static_cast<Cardinal>(DoReadInt32())); }

double TPgStreamBufferProvider::DoReadDouble() { return std::bit_cast<double>(DoReadInt64()); }

std::span<const Byte> TPgStreamBufferProvider::TextBytes(Integer count) {
  if (count == 0) return {};
  if (count < 0) return FStream->ReadZeroTerminated(count);
  // Counted: all count bytes leave the stream; the text ends at a zero byte among them.
  const std::span<const Byte> bytes = ReadBytesView(count);
  // With count 5 and bytes 'a' 'b' 0 'c' 'd' the result is two bytes, yet the stream has moved by
  // five.
  const Byte* zero = static_cast<const Byte*>(std::memchr(bytes.data(), 0, bytes.size()));
  return zero ? bytes.first(static_cast<std::size_t>(zero - bytes.data())) : bytes;
}

std::span<const Byte> TPgStreamBufferProvider::DoReadStringAsBytes(Integer& count) {
  const std::span<const Byte> bytes = TextBytes(count);
  // Reports the text length, which can be less than the bytes consumed.
  count = static_cast<Integer>(bytes.size());
  return bytes;
}

std::span<const Byte> TPgStreamBufferProvider::DoReadBytesView(Integer count) {
  if (count <= 0) return {};
  return FStream->ReadView(count);
}

AnsiString TPgStreamBufferProvider::DoReadAnsiString() { return DoReadAnsiString(-1); }

AnsiString TPgStreamBufferProvider::DoReadAnsiString(Integer count) {
  return PgDecodeAnsiText(FStream->ClientEncoding(), TextBytes(count));
}

Integer TPgStreamBufferProvider::DoReadAnsiString(void* buffer, Integer count, bool addNull) {
  const std::span<const Byte> bytes = TextBytes(count);
  const Integer copied = PgCopyAsciiText(bytes, buffer, addNull);
  // Zero is a valid result for an empty text; only -1 asks for decoding. The fallback reuses the
  // same view because the stream has already moved past these bytes.
  if (copied >= 0) return copied;
  return PgCopyAnsiText(PgDecodeAnsiText(FStream->ClientEncoding(), bytes), buffer, count, addNull);
}

UnicodeString TPgStreamBufferProvider::DoReadWideString() { return DoReadString(-1); }

UnicodeString TPgStreamBufferProvider::DoReadWideString(Integer count) { return DoReadString(count); }

Integer TPgStreamBufferProvider::DoReadWideString(void* buffer, Integer count, bool addNull) {
  const std::span<const Byte> bytes = TextBytes(count);
  const Integer copied = PgCopyAsciiWideText(bytes, buffer, addNull);
  // The result counts bytes, not units: three ASCII characters without addNull give 6.
  if (copied >= 0) return copied;
  return PgCopyWideText(PgDecodeText(FStream->ClientEncoding(), bytes), buffer, count, addNull);
}

UnicodeString TPgStreamBufferProvider::DoReadString(Integer count) {
  return PgDecodeText(FStream->ClientEncoding(), TextBytes(count));
}
