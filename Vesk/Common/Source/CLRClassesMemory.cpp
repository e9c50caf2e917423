// Memory blocks, byte-range copies, string builders and the memory stream of unit
// CLRClasses.
#include "CLRClasses.h"

#include "RtlSysUtils.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace {

// Copies byte ranges, allocates raw blocks and keeps two string builders and a byte stream whose
// storage grows on demand. The builders and the stream hold their storage at full capacity and
// track the used length separately, so an append writes into existing elements and reallocates
// just when they run out. Span arguments pass through CheckRange, while raw pointers carry no size
// and rely on the caller. Sizes are computed in Int64 and held to MaxLength, because lengths and
// positions are stored as Integer.
constexpr Int64 MaxLength = std::numeric_limits<Integer>::max();

[[noreturn]] void OutOfMemory() { throw EOutOfMemory(std::string_view("Out of memory")); }

// The range [offset, offset + count) must lie inside size bytes; count > 0.
void CheckRange(Integer offset, Integer count, size_t size) {
  // The sign test comes first because a negative offset would turn into a huge size_t. Subtracting
  // from size avoids an overflow in offset + count: with size 10, offset 8 and count 3, 3 exceeds
  // the remaining 2 and the call throws.
  if (offset < 0 || static_cast<size_t>(offset) > size ||
      static_cast<size_t>(count) > size - static_cast<size_t>(offset))
    throw ERangeError(Format("Range (%d, %d) outside a buffer of %d bytes", offset, count,
                             static_cast<Int64>(size)));
}

// True when p points into [begin, begin + size): the source is the builder's own buffer,
// which growing would free.
bool Aliases(const void* p, const void* begin, size_t size) {
  // std::less orders pointers into unrelated objects consistently, which the built-in < does not
  // promise.
  std::less<const void*> lt;
  const void* end = static_cast<const Byte*>(begin) + size;
  return !lt(p, begin) && lt(p, end);
}

// The capacity a builder grows to before adding n characters: n + Length + capacity div 2.
Integer BuilderGrowth(Integer capacity, Integer length, Integer n) {
  Int64 need = Int64{length} + n;
  if (need > MaxLength) OutOfMemory();
  // The extra half spreads the cost of repeated appends: capacity 16, length 10 and n = 10 give 20
  // + 8 = 28. Near the limit the target is cut to MaxLength, which still covers need.
  Int64 target = need + capacity / 2;
  return static_cast<Integer>(target > MaxLength ? MaxLength : target);
}

// Resizes s to exactly newSize elements, allocating no more than that.
template <class S>
void ResizeExact(S& s, Integer newSize) {
  try {
    // Reserving first keeps resize from applying the container's own growth factor on top of
    // BuilderGrowth.
    s.reserve(static_cast<size_t>(newSize));
    s.resize(static_cast<size_t>(newSize));
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::length_error&) {
    OutOfMemory();
  }
}

}  // namespace

// ---- Marshal ------------------------------------------------------------------------------

void* Marshal::AllocHGlobal(NativeInt cb) {
  if (cb < 0) throw ERangeError(Format("Invalid block size (%d)", static_cast<Int64>(cb)));
  // A block of 0 bytes is still a block: callers tell failure from success by nil.
  void* p = std::malloc(cb == 0 ? 1 : static_cast<size_t>(cb));
  if (!p) OutOfMemory();
  return p;
}

void* Marshal::ReallocHGlobal(void* pv, NativeInt cb) {
  if (cb < 0) throw ERangeError(Format("Invalid block size (%d)", static_cast<Int64>(cb)));
  // Asking for 1 byte instead of 0 matters here, since realloc with size 0 may free the block and
  // return null. A null pv makes this a plain allocation.
  void* p = std::realloc(pv, cb == 0 ? 1 : static_cast<size_t>(cb));
  if (!p) OutOfMemory();  // pv stays valid
  return p;
}

// Takes blocks from AllocHGlobal or ReallocHGlobal, which use the same C heap; null is ignored.
void Marshal::FreeHGlobal(void* hglobal) noexcept { std::free(hglobal); }

void Marshal::Copy(std::span<const Byte> source, Integer startIndex, void* destination,
                   Integer length) {
  // An empty or negative length returns before the range check, so a bad startIndex goes
  // unreported then.
  if (length <= 0) return;
  CheckRange(startIndex, length, source.size());
  std::memmove(destination, source.data() + startIndex, static_cast<size_t>(length));
}

// ---- Buffer -------------------------------------------------------------------------------

void Buffer::BlockCopy(std::span<const Byte> src, Integer srcOffset, std::span<Byte> dst,
                       Integer dstOffset, Integer count) {
  if (count <= 0) return;
  // Both ranges are checked before a byte moves, so a failed call leaves dst unchanged. memmove
  // allows src and dst to overlap.
  CheckRange(srcOffset, count, src.size());
  CheckRange(dstOffset, count, dst.size());
  std::memmove(dst.data() + dstOffset, src.data() + srcOffset, static_cast<size_t>(count));
}

void Buffer::BlockCopy(std::span<const Byte> src, Integer srcOffset, void* dst,
                       Integer dstOffset, Integer count) {
  if (count <= 0) return;
  // Just the source can be checked; the caller must guarantee count writable bytes at dst +
  // dstOffset.
  CheckRange(srcOffset, count, src.size());
  std::memmove(static_cast<Byte*>(dst) + dstOffset, src.data() + srcOffset,
               static_cast<size_t>(count));
}

void Buffer::BlockCopy(const void* src, Integer srcOffset, std::span<Byte> dst,
                       Integer dstOffset, Integer count) {
  if (count <= 0) return;
  CheckRange(dstOffset, count, dst.size());
  std::memmove(dst.data() + dstOffset, static_cast<const Byte*>(src) + srcOffset,
               static_cast<size_t>(count));
}

void Buffer::BlockCopy(const void* src, Integer srcOffset, void* dst, Integer dstOffset,
                       Integer count) {
  if (count <= 0) return;
  // Neither side has a known size, so both ranges are the caller's responsibility.
  std::memmove(static_cast<Byte*>(dst) + dstOffset, static_cast<const Byte*>(src) + srcOffset,
               static_cast<size_t>(count));
}

void Buffer::SetByte(std::span<Byte> array, Integer index, Byte value) {
  // A count of 1 makes index == size fail, as no byte remains there.
  CheckRange(index, 1, array.size());
  array[static_cast<size_t>(index)] = value;
}

// ---- AnsiStringBuilder --------------------------------------------------------------------

AnsiStringBuilder::AnsiStringBuilder(Integer capacity) {
  if (capacity < 0) throw ERangeError(Format("Invalid capacity (%d)", capacity));
  ResizeExact(FString, capacity);
}

void AnsiStringBuilder::Grow(Integer needed) {
  // Free space is compared by subtraction, which cannot overflow. With capacity 16 and length 10,
  // 6 more characters fit, while 7 grow the storage to 17 + 8 = 25.
  if (Capacity() - FActualLength < needed)
    ResizeExact(FString, BuilderGrowth(Capacity(), FActualLength, needed));
}

void AnsiStringBuilder::Append(std::string_view value) {
  if (value.empty()) return;
  // Must precede the cast to Integer below, which would otherwise cut off a larger size.
  if (value.size() > static_cast<size_t>(MaxLength)) OutOfMemory();
  // Growing could free the characters value points to, so they are copied first. The copy lies
  // outside the buffer, so the recursion goes one level deep.
  if (Aliases(value.data(), FString.data(), FString.size())) {
    std::string copy(value);
    Append(std::string_view(copy));
    return;
  }
  Integer n = static_cast<Integer>(value.size());
  Grow(n);
  std::memcpy(FString.data() + FActualLength, value.data(), value.size());
  FActualLength += n;
}

void AnsiStringBuilder::Append(std::span<const Byte> value, Integer startIndex, Integer count) {
  if (count == 0) return;
  // A negative count is refused here because CheckRange expects a positive one.
  if (count < 0) throw ERangeError(Format("Invalid count (%d)", count));
  CheckRange(startIndex, count, value.size());
  Append(std::string_view(reinterpret_cast<const char*>(value.data()) + startIndex,
                          static_cast<size_t>(count)));
}

void AnsiStringBuilder::Append(AnsiChar value) {
  if (Capacity() == FActualLength)
    ResizeExact(FString, BuilderGrowth(Capacity(), FActualLength, 1));
  FString[static_cast<size_t>(FActualLength++)] = value;
}

void AnsiStringBuilder::Insert(Integer index, std::string_view value) {
  // An index equal to the length is valid and appends. The check runs before the empty test, so a
  // bad index throws even when there is nothing to insert.
  if (index < 0 || index > FActualLength)
    throw ERangeError(Format("Insert index out of bounds (%d)", index));
  if (value.empty()) return;
  if (value.size() > static_cast<size_t>(MaxLength)) OutOfMemory();
  // The copy is needed even without growth, because shifting the tail would overwrite characters
  // of a source inside the buffer.
  if (Aliases(value.data(), FString.data(), FString.size())) {
    std::string copy(value);
    Insert(index, std::string_view(copy));
    return;
  }
  Integer n = static_cast<Integer>(value.size());
  Grow(n);
  // Opens a gap of n characters; the ranges can overlap, hence memmove. Inserting "XY" at 1 in
  // "abcd" moves "bcd" from 1 to 3, giving "aXYbcd".
  std::memmove(FString.data() + index + n, FString.data() + index,
               static_cast<size_t>(FActualLength - index));
  std::memcpy(FString.data() + index, value.data(), value.size());
  FActualLength += n;
}

// ---- WideStringBuilder --------------------------------------------------------------------

WideStringBuilder::WideStringBuilder(Integer capacity) {
  if (capacity < 0) throw ERangeError(Format("Invalid capacity (%d)", capacity));
  ResizeExact(FString, capacity);
}

void WideStringBuilder::Grow(Integer needed) {
  if (Capacity() - FActualLength < needed)
    ResizeExact(FString, BuilderGrowth(Capacity(), FActualLength, needed));
}

void WideStringBuilder::Append(UnicodeStringView value) {
  if (value.empty()) return;
  if (value.size() > static_cast<size_t>(MaxLength)) OutOfMemory();
  // Aliases works in bytes, so the element count is scaled by the character size.
  if (Aliases(value.data(), FString.data(), FString.size() * sizeof(WideChar))) {
    UnicodeString copy(value);
    Append(UnicodeStringView(copy));
    return;
  }
  Integer n = static_cast<Integer>(value.size());
  Grow(n);
  std::memcpy(FString.data() + FActualLength, value.data(), value.size() * sizeof(WideChar));
  FActualLength += n;
}

void WideStringBuilder::Append(UnicodeStringView value, Integer startIndex, Integer count) {
  if (count == 0) return;
  if (count < 0) throw ERangeError(Format("Invalid count (%d)", count));
  CheckRange(startIndex, count, value.size());
  Append(value.substr(static_cast<size_t>(startIndex), static_cast<size_t>(count)));
}

void WideStringBuilder::Append(WideChar value) {
  if (Capacity() == FActualLength)
    ResizeExact(FString, BuilderGrowth(Capacity(), FActualLength, 1));
  FString[static_cast<size_t>(FActualLength++)] = value;
}

void WideStringBuilder::SetLength(Integer value) {
  if (value < 0) throw ERangeError(Format("Invalid length (%d)", value));
  // As the append rule, with the new length as the need.
  Grow(value);
  // Set after Grow, so a failed allocation keeps the old length. Grow measured from that old
  // length: capacity 16, length 10 and value 8 lead to 10 + 8 + 8 = 26.
  FActualLength = value;
}

// ---- MemoryStream -------------------------------------------------------------------------

MemoryStream::MemoryStream(Integer capacity) {
  if (capacity < 0) throw ERangeError(Format("Invalid capacity (%d)", capacity));
  ResizeExact(FData, capacity);
}

void MemoryStream::SetLength(Integer value) {
  if (value < 0) throw ERangeError(Format("Invalid stream length (%d)", value));
  Integer capacity = Capacity();
  if (capacity < value) {
    // Grows by half or straight to value, whichever is larger: from 100, a request for 120 gives
    // 150 and one for 400 gives 400. A smaller value changes just FLength and keeps the storage.
    Int64 grown = Int64{capacity} + capacity / 2;
    if (grown > MaxLength) grown = MaxLength;
    ResizeExact(FData, static_cast<Integer>(grown > value ? grown : value));
  }
  FLength = value;
}

void MemoryStream::SetPosition(Integer value) {
  // Moving past the end lengthens the stream. A negative position is stored as given; Read and
  // Write then do nothing, and ReadByte and WriteByte throw.
  if (FLength < value) SetLength(value);
  FPosition = value;
}

Integer MemoryStream::Read(void* buffer, Integer offset, Integer count) {
  if (FPosition < 0 || count <= 0) return 0;
  // The limit is the storage size, not FLength. With capacity 10, position 7 and count 5, 3 bytes
  // are read.
  Integer avail = Capacity() - FPosition;
  Integer n = count < avail ? count : avail;
  if (n <= 0) return 0;
  std::memcpy(static_cast<Byte*>(buffer) + offset, FData.data() + FPosition,
              static_cast<size_t>(n));
  FPosition += n;
  return n;
}

Integer MemoryStream::Read(std::span<Byte> buffer, Integer offset, Integer count) {
  if (FPosition < 0 || count <= 0) return 0;
  // The buffer must have room for the whole count, even if fewer bytes turn out to be available.
  CheckRange(offset, count, buffer.size());
  return Read(static_cast<void*>(buffer.data()), offset, count);
}

Byte MemoryStream::ReadByte() {
  if (FPosition < 0 || FPosition >= Capacity())
    throw ERangeError(Format("Stream position out of bounds (%d)", FPosition));
  return FData[static_cast<size_t>(FPosition++)];
}

void MemoryStream::Write(const void* buffer, Integer offset, Integer count) {
  if (FPosition < 0 || count <= 0) return;
  Int64 end = Int64{FPosition} + count;
  if (end > MaxLength) OutOfMemory();
  const Byte* src = static_cast<const Byte*>(buffer) + offset;
  if (FLength < end) {
    // A source inside the storage moves with it.
    if (Aliases(src, FData.data(), FData.size())) {
      // The offset is taken before SetLength, which may reallocate and leave src dangling; the
      // pointer is then rebuilt on the new storage.
      size_t at = static_cast<size_t>(src - FData.data());
      SetLength(static_cast<Integer>(end));
      src = FData.data() + at;
    } else {
      SetLength(static_cast<Integer>(end));
    }
  }
  std::memmove(FData.data() + FPosition, src, static_cast<size_t>(count));
  FPosition = static_cast<Integer>(end);
}

void MemoryStream::Write(std::span<const Byte> buffer, Integer offset, Integer count) {
  if (FPosition < 0 || count <= 0) return;
  CheckRange(offset, count, buffer.size());
  Write(static_cast<const void*>(buffer.data()), offset, count);
}

void MemoryStream::WriteByte(Byte value) {
  if (FPosition < 0) throw ERangeError(Format("Stream position out of bounds (%d)", FPosition));
  // Tested first so that FPosition + 1 below cannot overflow.
  if (FPosition == std::numeric_limits<Integer>::max()) OutOfMemory();
  if (FLength < FPosition + 1) SetLength(FPosition + 1);
  FData[static_cast<size_t>(FPosition++)] = value;
}

TBytes MemoryStream::ToArray() const {
  // The bytes before the position, all of them inside the storage.
  Integer n = FPosition < 0 ? 0 : (FPosition < Capacity() ? FPosition : Capacity());
  // The position decides the size, not FLength: after writing 5 bytes and setting the position to
  // 2, the result has 2 bytes.
  return TBytes(FData.begin(), FData.begin() + n);
}
