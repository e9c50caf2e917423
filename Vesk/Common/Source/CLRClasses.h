// Text encodings, raw memory blocks, byte-range copies, string builders and the byte-array
// memory stream used by every layer.
//
// Encodings convert between UTF-16 strings, 8-bit strings of the system code page and byte
// arrays. Encoding objects are shared, never owned by their users: Encoding::UTF8 and
// Encoding::Default are created at unit start-up, the code-page encodings on first request
// (Encoding::GetEncoding), and all of them live until the units are finalised. Conversions
// keep no state in the object and may run on several threads at once.
//
// Index conventions: character indexes into strings are 1-based, byte indexes into arrays
// 0-based (builders and streams: 0-based throughout). A range that lies outside its string
// or array raises; nothing is read or written outside it.
#pragma once

#include "RtlClasses.h"
#include "RtlExcept.h"
#include "RtlTypes.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

// ---- Code pages ---------------------------------------------------------------------------

inline constexpr Integer CP_ACP = 0;
inline constexpr Integer CP_UTF8 = 65001;

// The system ANSI code page: the code page of the system's 8-bit strings. They are UTF-8 in
// this build, so the answer is CP_UTF8.
Cardinal GetACP() noexcept;

// ---- Encodings ----------------------------------------------------------------------------

class Encoding : public TObject {
  RTL_CLASS(Encoding, TObject)
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  ~Encoding() override = default;

  // Every character takes exactly one byte.
  bool IsSingleByte() const noexcept { return FIsSingleByte; }

  // 1, 2: an 8-bit string of the system code page. Form 2 writes the encoding of charCount
  // characters from charIndex (1-based) into bytes from byteIndex on and answers the bytes
  // written; the array never grows. Nothing for charCount <= 0.
  virtual TBytes GetBytes(std::string_view chars) const = 0;
  virtual Integer GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                           std::span<Byte> bytes, Integer byteIndex) const = 0;
  // 3, 4: the same for a UTF-16 string (charIndex and charCount in UTF-16 units).
  virtual TBytes GetBytes(UnicodeStringView chars) const = 0;
  virtual Integer GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                           std::span<Byte> bytes, Integer byteIndex) const = 0;
  // 5, 6: bytes of this encoding as an 8-bit string of the system code page.
  virtual AnsiString GetAnsiString(std::span<const Byte> bytes) const = 0;
  virtual AnsiString GetAnsiString(std::span<const Byte> bytes, Integer index, Integer count) const = 0;
  // 7, 8: bytes of this encoding as a UTF-16 string.
  virtual UnicodeString GetWideString(std::span<const Byte> bytes) const = 0;
  virtual UnicodeString GetWideString(std::span<const Byte> bytes, Integer index, Integer count) const = 0;
  // 9: bytes needed at most for charCount UTF-16 units. 10: units at most in byteCount bytes.
  virtual Integer GetMaxByteCount(Integer charCount) const;
  virtual Integer GetMaxCharCount(Integer byteCount) const;

  UnicodeString GetString(std::span<const Byte> bytes) const { return GetWideString(bytes); }
  UnicodeString GetString(std::span<const Byte> bytes, Integer index, Integer count) const {
    return GetWideString(bytes, index, count);
  }

  // The encoding of the system code page.
  static Encoding* Default();
  // The same object as Default.
  static Encoding* ANSI() { return Default(); }
  // The shared UTF-8 encoding.
  static Encoding* UTF8();
  // 65001 gives UTF8, the system code page Default, any other number its shared code-page
  // encoding, created on its first request. Never nullptr; a code page the system does not
  // know gives an encoding whose conversions raise EOSError. Thread-safe.
  static Encoding* GetEncoding(Integer codepage);

protected:
  Encoding() = default;

  bool FIsSingleByte = false;
};

// The system code page. 8-bit strings pass through unchanged.
class ANSIEncoding final : public Encoding {
  RTL_CLASS(ANSIEncoding, Encoding)
  ANSIEncoding();

  TBytes GetBytes(std::string_view chars) const override;
  Integer GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  TBytes GetBytes(UnicodeStringView chars) const override;
  Integer GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  Integer GetMaxByteCount(Integer charCount) const override;
};

// UTF-8, code page 65001. Invalid input becomes U+FFFD, as the system's conversion does.
class UTF8Encoding final : public Encoding {
  RTL_CLASS(UTF8Encoding, Encoding)
  UTF8Encoding() = default;

  TBytes GetBytes(std::string_view chars) const override;
  Integer GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  TBytes GetBytes(UnicodeStringView chars) const override;
  Integer GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  Integer GetMaxByteCount(Integer charCount) const override;
};

// Any other code page, converted by the system's converter (iconv) for its charset.
// Characters the code page lacks become "?", invalid bytes U+FFFD. A code page the system
// does not know, or a form-4 array without room for the text, raises EOSError.
class CodePageEncoding final : public Encoding {
  RTL_CLASS(CodePageEncoding, Encoding)
  explicit CodePageEncoding(Integer codePage);
  ~CodePageEncoding() override;

  Integer CodePage() const noexcept { return FCodePage; }

  TBytes GetBytes(std::string_view chars) const override;
  Integer GetBytes(std::string_view chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  TBytes GetBytes(UnicodeStringView chars) const override;
  Integer GetBytes(UnicodeStringView chars, Integer charIndex, Integer charCount,
                   std::span<Byte> bytes, Integer byteIndex) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes) const override;
  AnsiString GetAnsiString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes) const override;
  UnicodeString GetWideString(std::span<const Byte> bytes, Integer index, Integer count) const override;
  Integer GetMaxByteCount(Integer charCount) const override;

  class TConverter;

private:
  Integer FCodePage;
  std::unique_ptr<TConverter> FConverter;
};

// ---- Raw memory -------------------------------------------------------------------------

class Marshal {
public:
  Marshal() = delete;

  // A block of cb bytes, content undefined; EOutOfMemory when it cannot be had, ERangeError
  // for a negative size.
  static void* AllocHGlobal(NativeInt cb);
  // The block resized to cb bytes, content kept up to the smaller size; the block may move,
  // so the answer replaces pv. A nil pv allocates.
  static void* ReallocHGlobal(void* pv, NativeInt cb);
  // Returns the block; nil does nothing.
  static void FreeHGlobal(void* hglobal) noexcept;
  // Does nothing: the addresses passed belong to strings that own their text.
  static void FreeCoTaskMem(void*) noexcept {}
  // Copies length bytes from source[startIndex] to destination; nothing for length <= 0.
  static void Copy(std::span<const Byte> source, Integer startIndex, void* destination,
                   Integer length);
};

// Byte-range copies between byte arrays and raw memory. Overlapping ranges are copied
// correctly; nothing for count <= 0. A range outside a byte array raises ERangeError; raw
// addresses are the caller's to bound.
class Buffer {
public:
  Buffer() = delete;

  static void BlockCopy(std::span<const Byte> src, Integer srcOffset, std::span<Byte> dst,
                        Integer dstOffset, Integer count);
  static void BlockCopy(std::span<const Byte> src, Integer srcOffset, void* dst,
                        Integer dstOffset, Integer count);
  static void BlockCopy(const void* src, Integer srcOffset, std::span<Byte> dst,
                        Integer dstOffset, Integer count);
  static void BlockCopy(const void* src, Integer srcOffset, void* dst, Integer dstOffset,
                        Integer count);
  static void SetByte(std::span<Byte> array, Integer index, Byte value);
};

// ---- String builders ----------------------------------------------------------------------

// A growable 8-bit text buffer. Growth: adding n characters to a buffer with less room
// resizes it to n + Length + capacity div 2 (one character: Length + capacity div 2 + 1).
class AnsiStringBuilder {
public:
  explicit AnsiStringBuilder(Integer capacity);

  void Append(std::string_view value);
  // count bytes of value from startIndex (0-based); nothing for count 0.
  void Append(std::span<const Byte> value, Integer startIndex, Integer count);
  void Append(AnsiChar value);
  // Moves the text from index (0-based, at most Length) on to make room for value.
  void Insert(Integer index, std::string_view value);

  AnsiString ToString() const { return AnsiString(FString.data(), static_cast<size_t>(FActualLength)); }
  std::string_view View() const noexcept { return {FString.data(), static_cast<size_t>(FActualLength)}; }
  Integer Length() const noexcept { return FActualLength; }
  Integer Capacity() const noexcept { return static_cast<Integer>(FString.size()); }

private:
  void Grow(Integer needed);

  std::string FString;  // its size is the capacity
  Integer FActualLength = 0;
};

// A growable UTF-16 text buffer, with the growth rule of AnsiStringBuilder.
class WideStringBuilder : public TObject {
  RTL_CLASS(WideStringBuilder, TObject)
  explicit WideStringBuilder(Integer capacity);

  void Append(UnicodeStringView value);
  // count units of value from startIndex (0-based); nothing for count 0.
  void Append(UnicodeStringView value, Integer startIndex, Integer count);
  void Append(WideChar value);

  UnicodeString ToString() const override {
    return UnicodeString(FString.data(), static_cast<size_t>(FActualLength));
  }
  UnicodeStringView View() const noexcept { return {FString.data(), static_cast<size_t>(FActualLength)}; }
  Integer Length() const noexcept { return FActualLength; }
  // Sets the units in use; 0 empties the builder and keeps its buffer. Units beyond the old
  // length keep what the buffer held there (zero when never written).
  void SetLength(Integer value);
  void SetActualLength(Integer value) { SetLength(value); }
  Integer Capacity() const noexcept { return static_cast<Integer>(FString.size()); }

private:
  void Grow(Integer needed);

  UnicodeString FString;  // its size is the capacity
  Integer FActualLength = 0;
};

// ---- Memory stream ------------------------------------------------------------------------

// A byte-array stream. The storage (GetBuffer) never shrinks; its bytes beyond Length are
// part of it, so a caller may fill it in place and track the valid count itself. Growth:
// SetLength beyond the capacity grows the storage to the larger of capacity + capacity div 2
// and the new length, new bytes zero.
class MemoryStream : public TObject {
  RTL_CLASS(MemoryStream, TObject)
  explicit MemoryStream(Integer capacity);

  Integer Capacity() const noexcept { return static_cast<Integer>(FData.size()); }
  Integer Length() const noexcept { return FLength; }
  // ERangeError for a negative length.
  void SetLength(Integer value);
  Integer Position() const noexcept { return FPosition; }
  // Extends the length to value when it is shorter, then moves the position.
  void SetPosition(Integer value);

  // Copies up to count bytes from the position into buffer + offset (bounded by the
  // storage, not by Length) and advances the position; answers the bytes copied, 0 for a
  // negative position or count <= 0.
  Integer Read(void* buffer, Integer offset, Integer count);
  // The same into a byte array; a range outside it raises ERangeError.
  Integer Read(std::span<Byte> buffer, Integer offset, Integer count);
  // The byte at the position; ERangeError beyond the storage.
  Byte ReadByte();
  // Copies count bytes from buffer + offset to the position, extending the length first
  // when the write ends beyond it; nothing for a negative position or count <= 0.
  void Write(const void* buffer, Integer offset, Integer count);
  // The same from a byte array; a range outside it raises ERangeError.
  void Write(std::span<const Byte> buffer, Integer offset, Integer count);
  void WriteByte(Byte value);

  // The storage itself (not a copy); its data moves when the stream grows.
  TBytes& GetBuffer() noexcept { return FData; }
  const TBytes& GetBuffer() const noexcept { return FData; }
  // A copy of the bytes before the position.
  TBytes ToArray() const;

private:
  TBytes FData;
  Integer FPosition = 0;
  Integer FLength = 0;
};
