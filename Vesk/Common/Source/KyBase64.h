// Base64 of RFC 4648 (section 4: "+/" alphabet, "=" padding, no line breaks). Decoding is
// lenient: characters outside the alphabet are skipped, the first "=" ends the text and
// missing padding is accepted.
#pragma once

#include "RtlTypes.h"

#include <span>

class TBase64 {
public:
  TBase64() = delete;

  // The Base64 text of data (or of count bytes from offset), one byte per character.
  // A range outside data raises ERangeError.
  static TBytes Encode(std::span<const Byte> data);
  static TBytes Encode(std::span<const Byte> data, Integer offset, Integer count);
  // The bytes the Base64 text stands for. Never fails on the text itself.
  static TBytes Decode(std::span<const Byte> data);
  static TBytes Decode(std::span<const Byte> data, Integer offset, Integer count);

  // Characters that Encode produces for count bytes.
  static size_t EncodedLength(size_t count) noexcept { return (count + 2) / 3 * 4; }
  // Room Decode needs at most for count characters.
  static size_t MaxDecodedLength(size_t count) noexcept { return count / 4 * 3 + count % 4 * 3 / 4; }

  // The loops behind Encode and Decode over a caller-sized output: out must hold
  // EncodedLength / MaxDecodedLength of data.size() bytes (EArgumentException otherwise).
  // They answer the bytes written.
  static size_t InternalEncode(std::span<const Byte> data, std::span<Byte> out);
  static size_t InternalDecode(std::span<const Byte> data, std::span<Byte> out);
};
