// Base64 of RFC 4648.
#include "KyBase64.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <array>

namespace {

// Entry 64 is the pad character.
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr Byte PadChar = '=';

// Value of each 7-bit character, -1 outside the alphabet (the pad character included).
constexpr std::array<signed char, 128> MakeDecodeTable() {
  std::array<signed char, 128> t{};
  // Zero is the value of "A", so the unused places need -1 to be told apart.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(Alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr std::array<signed char, 128> DecodeTable = MakeDecodeTable();

// The offset is checked before it is subtracted from the size, so the subtraction cannot wrap
// around. An offset equal to the size is valid with a count of 0.
std::span<const Byte> Range(std::span<const Byte> data, Integer offset, Integer count) {
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) > data.size() ||
      static_cast<size_t>(count) > data.size() - static_cast<size_t>(offset))
    throw ERangeError(Format("Range %d, %d outside %d bytes", offset, count,
                             static_cast<Int64>(data.size())));
  return data.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
}

}  // namespace

// Every 3 bytes become 4 characters of 6 bits each: "Man" (77, 97, 110) splits into 19, 22, 5 and
// 46, which is "TWFu".
size_t TBase64::InternalEncode(std::span<const Byte> data, std::span<Byte> out) {
  size_t need = EncodedLength(data.size());
  if (out.size() < need) throw EArgumentException(std::string_view("Output buffer too small"));
  const Byte* p = data.data();
  Byte* o = out.data();
  size_t full = data.size() / 3;
  for (size_t i = 0; i < full; ++i, p += 3) {
    *o++ = static_cast<Byte>(Alphabet[p[0] >> 2]);
    *o++ = static_cast<Byte>(Alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
    *o++ = static_cast<Byte>(Alphabet[((p[1] & 15) << 2) | (p[2] >> 6)]);
    *o++ = static_cast<Byte>(Alphabet[p[2] & 63]);
  }
  // One or two bytes left over are filled up with zero bits and padded to 4 characters: "M" gives
  // 19 and 16, so "TQ==".
  switch (data.size() % 3) {
    case 1:
      *o++ = static_cast<Byte>(Alphabet[p[0] >> 2]);
      *o++ = static_cast<Byte>(Alphabet[(p[0] & 3) << 4]);
      *o++ = PadChar;
      *o++ = PadChar;
      break;
    case 2:
      *o++ = static_cast<Byte>(Alphabet[p[0] >> 2]);
      *o++ = static_cast<Byte>(Alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
      *o++ = static_cast<Byte>(Alphabet[(p[1] & 15) << 2]);
      *o++ = PadChar;
      break;
    default:
      break;
  }
  return static_cast<size_t>(o - out.data());
}

size_t TBase64::InternalDecode(std::span<const Byte> data, std::span<Byte> out) {
  // The room asked for is an upper limit; padding and skipped characters make the real result
  // shorter.
  if (out.size() < MaxDecodedLength(data.size()))
    throw EArgumentException(std::string_view("Output buffer too small"));
  Cardinal acc = 0;
  int bits = 0;
  size_t n = 0;
  for (Byte c : data) {
    // Decoding ends at the first pad character, while other characters outside the alphabet, such
    // as line breaks, are passed over.
    if (c == PadChar) break;
    if (c > 127 || DecodeTable[c] < 0) continue;
    acc = (acc << 6) | static_cast<Cardinal>(DecodeTable[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The bits kept back wait for the next character. For "TQ==" the 12 bits 19, 16 give 1232,
      // and 1232 >> 4 is 77, "M"; the last 4 bits are dropped.
      out[n++] = static_cast<Byte>(acc >> bits);
    }
  }
  return n;
}

TBytes TBase64::Encode(std::span<const Byte> data) {
  TBytes out(EncodedLength(data.size()));
  InternalEncode(data, out);
  return out;
}

TBytes TBase64::Encode(std::span<const Byte> data, Integer offset, Integer count) {
  return Encode(Range(data, offset, count));
}

TBytes TBase64::Decode(std::span<const Byte> data) {
  TBytes out(MaxDecodedLength(data.size()));
  // The buffer starts at the largest possible size and is cut to the bytes really written.
  out.resize(InternalDecode(data, out));
  return out;
}

TBytes TBase64::Decode(std::span<const Byte> data, Integer offset, Integer count) {
  return Decode(Range(data, offset, count));
}
