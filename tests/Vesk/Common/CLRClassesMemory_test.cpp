// Memory blocks, byte-range copies, string builders and the memory stream: the growth rules
// and the bounds of every range that a caller hands in.
#include "CLRClasses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

namespace {

// Pins down memory helpers by exact numbers: what a block, builder or stream holds after each call
// and how much capacity it has. A builder that runs out of room takes the added length, the
// current length and half its old capacity; the stream takes the larger of the need and one and a
// half times its capacity. Ranges in byte arrays are checked and raise ERangeError, while for raw
// pointers the caller answers for the size. Each test builds its own objects, so none depends on
// another, and several confirm that a refused call left content, length and position as they were.
TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// ---- Marshal and Buffer -------------------------------------------------------------------

TEST(Marshal, BlocksKeepTheirContentWhenResized) {
  // Resizing may move the block, so the result replaces p each time and the old pointer must not
  // be used again. Growing to 4096 keeps all 16 bytes; shrinking to 8 keeps the first 8.
  auto* p = static_cast<Byte*>(Marshal::AllocHGlobal(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<Byte>(i);
  p = static_cast<Byte*>(Marshal::ReallocHGlobal(p, 4096));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i);
  p = static_cast<Byte*>(Marshal::ReallocHGlobal(p, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i);
  Marshal::FreeHGlobal(p);
  // Freeing null is accepted. A block of size 0 is still a real pointer, which has to be freed
  // like any other.
  Marshal::FreeHGlobal(nullptr);
  void* empty = Marshal::AllocHGlobal(0);
  EXPECT_NE(empty, nullptr);
  Marshal::FreeHGlobal(empty);
}

TEST(Marshal, BadSizesRaise) {
  EXPECT_THROW(Marshal::AllocHGlobal(-1), ERangeError);
  void* p = Marshal::AllocHGlobal(8);
  // A refused resize leaves the old block with the caller, who still has to free it.
  EXPECT_THROW(Marshal::ReallocHGlobal(p, -8), ERangeError);
  Marshal::FreeHGlobal(p);
}

TEST(Marshal, CopyChecksTheSourceRange) {
  TBytes src = Bytes("abcdef");
  char dst[8] = {};
  // Two is the start in the source and three the count. The destination is zeroed beforehand, so
  // the copied text ends in a terminator for the comparison.
  Marshal::Copy(src, 2, dst, 3);
  EXPECT_STREQ(dst, "cde");
  Marshal::Copy(src, 99, dst, 0);  // nothing to copy
  // 4 + 3 = 7 runs past the six source bytes.
  EXPECT_THROW(Marshal::Copy(src, 4, dst, 3), ERangeError);
  EXPECT_THROW(Marshal::Copy(src, -1, dst, 1), ERangeError);
}

TEST(Buffer, BlockCopyHandlesOverlapAndChecksArrays) {
  TBytes a = Bytes("0123456789");
  // Source and target overlap, with the target further on. A plain front-to-back copy would read
  // bytes it had just overwritten and give "0101010189"; the six original bytes have to arrive.
  // The next call overlaps nothing but reads the result of this one.
  Buffer::BlockCopy(a, 0, a, 2, 6);
  EXPECT_EQ(a, Bytes("0101234589"));
  Buffer::BlockCopy(a, 4, a, 0, 4);
  EXPECT_EQ(a, Bytes("2345234589"));

  TBytes dst(4, '.');
  // Each side is checked against its own array: 8 + 3 exceeds the ten source bytes, and 2 + 3
  // exceeds the four target bytes. The check comes before the copy, so dst keeps its dots.
  EXPECT_THROW(Buffer::BlockCopy(a, 8, dst, 0, 3), ERangeError);
  EXPECT_THROW(Buffer::BlockCopy(a, 0, dst, 2, 3), ERangeError);
  EXPECT_THROW(Buffer::BlockCopy(a, 0, dst, -1, 1), ERangeError);
  EXPECT_EQ(dst, Bytes("...."));
  // A negative count copies nothing and raises nothing, whereas the builders' Append of a stretch
  // raises for it.
  Buffer::BlockCopy(a, 0, dst, 0, -4);
  EXPECT_EQ(dst, Bytes("...."));

  char raw[4] = {};
  Buffer::BlockCopy(a, 1, raw, 1, 2);
  EXPECT_EQ(std::string(raw + 1, 2), "34");
  EXPECT_THROW(Buffer::BlockCopy(a, 9, raw, 0, 2), ERangeError);
  // The cast selects the overload with a raw source. That side has no known size, so just the
  // target range can be checked: 3 + 2 is more than 4.
  Buffer::BlockCopy(static_cast<const void*>("xyz"), 1, dst, 2, 2);
  EXPECT_EQ(dst, Bytes("..yz"));
  EXPECT_THROW(Buffer::BlockCopy(static_cast<const void*>("xyz"), 0, dst, 3, 2), ERangeError);
}

TEST(Buffer, SetByteChecksTheIndex) {
  TBytes a(3, 0);
  Buffer::SetByte(a, 2, 7);
  EXPECT_EQ(a[2], 7);
  EXPECT_THROW(Buffer::SetByte(a, 3, 1), ERangeError);
  EXPECT_THROW(Buffer::SetByte(a, -1, 1), ERangeError);
}

// ---- Builders -------------------------------------------------------------------------------
// Both builders follow one rule; the tests run on each.

template <class B>
struct TBuilderText;
// Maps a builder to its string type and turns a plain literal into that type, so that one test
// body can serve both builders.
template <>
struct TBuilderText<AnsiStringBuilder> {
  using Str = std::string;
  static Str Of(const char* s) { return s; }
};
template <>
struct TBuilderText<WideStringBuilder> {
  using Str = UnicodeString;
  static Str Of(const char* s) { return FromLatin1(s); }
};

// In a typed test the fixture is a base class that depends on the type parameter, so its helpers
// must be called through this->.
template <class B>
class Builders : public ::testing::Test {
protected:
  using T = TBuilderText<B>;
  static typename T::Str S(const char* s) { return T::Of(s); }
  static auto Ch(char c) { return static_cast<typename T::Str::value_type>(c); }
};

using BuilderTypes = ::testing::Types<AnsiStringBuilder, WideStringBuilder>;
// The type list has to be bound to the fixture before the first TYPED_TEST that uses it.
TYPED_TEST_SUITE(Builders, BuilderTypes);

// The first growth is 5 + 0 + 0 = 5, exactly the need. Adding one more character takes 1 + 5 + 2 =
// 8, with half of 5 rounded down. Six characters plus "gh" then fill those 8 exactly, which must
// not trigger growth.
TYPED_TEST(Builders, CapacityZeroGrowsToTheNeedThenByHalf) {
  TypeParam sb(0);
  EXPECT_EQ(sb.Capacity(), 0);
  sb.Append(this->S("abcde"));
  EXPECT_EQ(sb.Capacity(), 5);
  EXPECT_EQ(sb.Length(), 5);
  sb.Append(this->Ch('f'));
  EXPECT_EQ(sb.Capacity(), 5 + 2 + 1);
  EXPECT_EQ(sb.ToString(), this->S("abcdef"));
  // Room left: no growth.
  sb.Append(this->S("gh"));
  EXPECT_EQ(sb.Capacity(), 8);
  EXPECT_EQ(sb.ToString(), this->S("abcdefgh"));
}

// Two places are free and four are needed, so the buffer grows to 17, not to the bare 12.
// Appending an empty text changes nothing.
TYPED_TEST(Builders, GrowthAddsHalfTheCapacityToTheNeed) {
  TypeParam sb(10);
  sb.Append(this->S("12345678"));
  EXPECT_EQ(sb.Capacity(), 10);
  sb.Append(this->S("9abc"));
  EXPECT_EQ(sb.Capacity(), 4 + 8 + 5);
  EXPECT_EQ(sb.ToString(), this->S("123456789abc"));
  sb.Append(this->S(""));
  EXPECT_EQ(sb.Length(), 12);
}

TYPED_TEST(Builders, AppendOfAStretchChecksItsRange) {
  TypeParam sb(4);
  auto src = this->S("hello");
  // The narrow builder takes stretches from a byte array and the wide one from a string; if
  // constexpr compiles just the branch that fits the type.
  if constexpr (std::is_same_v<TypeParam, AnsiStringBuilder>) {
    TBytes bytes = Bytes(src);
    sb.Append(bytes, 1, 3);
    // A start equal to the source length is valid with a count of 0. The three refused calls after
    // it must add nothing, as the final "ell" confirms.
    sb.Append(bytes, 5, 0);
    EXPECT_THROW(sb.Append(bytes, 3, 3), ERangeError);
    EXPECT_THROW(sb.Append(bytes, -1, 1), ERangeError);
    EXPECT_THROW(sb.Append(bytes, 0, -1), ERangeError);
  } else {
    sb.Append(src, 1, 3);
    sb.Append(src, 5, 0);
    EXPECT_THROW(sb.Append(src, 3, 3), ERangeError);
    EXPECT_THROW(sb.Append(src, -1, 1), ERangeError);
    EXPECT_THROW(sb.Append(src, 0, -1), ERangeError);
  }
  EXPECT_EQ(sb.ToString(), this->S("ell"));
}

// The view points into the builder's own buffer, and both self-appends need more room than there
// is (3 + 3 over 3, then 6 + 2 over 7). The old characters must stay readable until they have been
// copied, or the text would come from released memory.
TYPED_TEST(Builders, AppendingItsOwnTextWhileGrowing) {
  TypeParam sb(0);
  sb.Append(this->S("abc"));
  sb.Append(sb.View());
  sb.Append(sb.View().substr(1, 2));
  EXPECT_EQ(sb.ToString(), this->S("abcabcbc"));
}

// Capacity 1 forces many growth steps, and a separately built string shows that none of them loses
// or shifts a character.
TYPED_TEST(Builders, ManySmallAppends) {
  TypeParam sb(1);
  typename TBuilderText<TypeParam>::Str expected;
  for (int i = 0; i < 5000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    sb.Append(this->Ch(c));
    expected.push_back(this->Ch(c));
  }
  EXPECT_EQ(sb.ToString(), expected);
  EXPECT_GE(sb.Capacity(), 5000);
}

// An insert position may equal the length, which appends, as with 4 in "ABCD". Past the length it
// raises: 15 is refused at length 14.
TEST(AnsiStringBuilder, InsertMovesTheTail) {
  AnsiStringBuilder sb(0);
  sb.Append("CD");
  sb.Insert(0, "AB");
  EXPECT_EQ(sb.ToString(), "ABCD");
  sb.Insert(4, "!");
  sb.Insert(2, "--");
  EXPECT_EQ(sb.ToString(), "AB--CD!");
  // Inserting its own text at 1 gives "A", then the seven old characters, then the old tail
  // "B--CD!". The source lies in the buffer whose tail is being moved, so it must be read as it
  // was before the move.
  sb.Insert(1, sb.View());
  EXPECT_EQ(sb.ToString(), "AAB--CD!B--CD!");
  EXPECT_THROW(sb.Insert(15, "x"), ERangeError);
  EXPECT_THROW(sb.Insert(-1, "x"), ERangeError);
  EXPECT_EQ(sb.Length(), 14);
}

TEST(WideStringBuilder, LengthZeroEmptiesAndKeepsTheBuffer) {
  WideStringBuilder sb(4);
  sb.Append(u"abcdef");
  Integer capacity = sb.Capacity();
  // Reuse without a new allocation: capacity stays the same through the emptying and the next
  // short append.
  sb.SetLength(0);
  EXPECT_EQ(sb.Length(), 0);
  EXPECT_EQ(sb.Capacity(), capacity);
  EXPECT_EQ(sb.ToString(), u"");
  sb.Append(u"xy");
  EXPECT_EQ(sb.ToString(), u"xy");
  EXPECT_EQ(sb.Capacity(), capacity);
  sb.SetActualLength(1);
  EXPECT_EQ(sb.ToString(), u"x");
  EXPECT_THROW(sb.SetLength(-1), ERangeError);
}

TEST(WideStringBuilder, LengthBeyondTheRoomGrows) {
  WideStringBuilder sb(10);
  sb.Append(u"12345678");
  // Room 2 < 5: Value + Length + capacity div 2.
  sb.SetLength(5);
  EXPECT_EQ(sb.Capacity(), 5 + 8 + 5);
  EXPECT_EQ(sb.ToString(), u"12345");
  // The characters behind a shortened length are not cleared, so a longer length brings "678"
  // back. The 13 free places cover the 8 asked for, and the buffer is not replaced.
  sb.SetLength(8);
  EXPECT_EQ(sb.ToString(), u"12345678");
}

TEST(WideStringBuilder, ToStringThroughTheRootClass) {
  WideStringBuilder sb(0);
  sb.Append(u"text");
  // Called through the base reference, so the override must be reached by virtual dispatch.
  const TObject& obj = sb;
  EXPECT_EQ(obj.ToString(), u"text");
}

// ---- MemoryStream -------------------------------------------------------------------------

TEST(MemoryStream, GrowsFromZero) {
  MemoryStream ms(0);
  ms.WriteByte(1);
  EXPECT_EQ(ms.Capacity(), 1);
  EXPECT_EQ(ms.Length(), 1);
  Byte ten[10] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ms.Write(ten, 0, 10);
  // One and a half times 1 is less than 11.
  EXPECT_EQ(ms.Capacity(), 11);
  EXPECT_EQ(ms.Length(), 11);
  EXPECT_EQ(ms.Position(), 11);
  // Twelve bytes are needed and 11 are there; one and a half times 11, rounded down, is 16 and
  // covers it.
  ms.WriteByte(12);
  EXPECT_EQ(ms.Capacity(), 16);
  TBytes all = ms.ToArray();
  ASSERT_EQ(all.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i + 1);
}

TEST(MemoryStream, SetLengthGrowsByHalf) {
  MemoryStream ms(8192);
  EXPECT_EQ(ms.Length(), 0);
  // Half as much again wins first: 12288 covers 10000. For 20000 it would give 18432, which is too
  // little, so the capacity becomes the exact need.
  ms.SetLength(10000);
  EXPECT_EQ(ms.Capacity(), 12288);
  EXPECT_EQ(ms.Length(), 10000);
  ms.SetLength(20000);
  EXPECT_EQ(ms.Capacity(), 20000);
  // Never smaller.
  ms.SetLength(0);
  EXPECT_EQ(ms.Capacity(), 20000);
  EXPECT_EQ(ms.Length(), 0);
  EXPECT_THROW(ms.SetLength(-1), ERangeError);
}

TEST(MemoryStream, NewStorageIsZero) {
  MemoryStream ms(4);
  for (Byte b : ms.GetBuffer()) EXPECT_EQ(b, 0);
  ms.WriteByte(0xAA);
  // The stream grows from 4 to 100 bytes with one byte written. The 99 bytes after it must read as
  // zero, in the old storage as well as in the added part.
  ms.SetLength(100);
  ms.SetPosition(1);
  Byte out[99];
  EXPECT_EQ(ms.Read(out, 0, 99), 99);
  for (Byte b : out) EXPECT_EQ(b, 0);
}

TEST(MemoryStream, ToArrayStopsAtThePosition) {
  MemoryStream ms(16);
  ms.Write(Bytes("abcde"), 0, 5);
  // ToArray copies from the start up to the position, so moving back shortens the result while the
  // length stays 5. To get the whole content, the position must be at the end.
  ms.SetPosition(2);
  EXPECT_EQ(ms.ToArray(), Bytes("ab"));
  EXPECT_EQ(ms.Length(), 5);
}

TEST(MemoryStream, SetPositionExtendsTheLength) {
  MemoryStream ms(0);
  ms.SetLength(10);
  // Moving past the end makes the stream longer and its storage larger. Moving back to 3 does not
  // shorten it again.
  ms.SetPosition(100);
  EXPECT_EQ(ms.Length(), 100);
  EXPECT_GE(ms.Capacity(), 100);
  ms.SetPosition(3);
  EXPECT_EQ(ms.Length(), 100);
}

TEST(MemoryStream, ReadOfNothingLeavesThePosition) {
  MemoryStream ms(8);
  ms.Write(Bytes("abcd"), 0, 4);
  ms.SetPosition(1);
  Byte out[4] = {};
  EXPECT_EQ(ms.Read(out, 0, 0), 0);
  EXPECT_EQ(ms.Read(out, 0, -2), 0);
  EXPECT_EQ(ms.Position(), 1);
  // A negative position is stored as given, and a block read there returns 0 without moving it.
  // ReadByte and WriteByte raise at such a position instead.
  ms.SetPosition(-1);
  EXPECT_EQ(ms.Read(out, 0, 2), 0);
  EXPECT_EQ(ms.Position(), -1);
  // A negative position writes nothing.
  ms.Write(Bytes("zz"), 0, 2);
  EXPECT_EQ(ms.Length(), 4);
}

// Reads are bounded by the storage, not by the logical length.
TEST(MemoryStream, ReadIsBoundedByTheStorage) {
  MemoryStream ms(16);
  ms.Write(Bytes("abcd"), 0, 4);
  ms.SetPosition(2);
  ms.SetLength(4);
  TBytes out(100, '.');
  // Position 10 lies beyond the four bytes written but inside the 16 of storage, so a request for
  // 100 gets 16 - 10 = 6. The next read starts at the end of the storage and returns 0 without
  // raising.
  ms.SetPosition(10);
  EXPECT_EQ(ms.Read(out, 0, 100), 6);
  EXPECT_EQ(ms.Position(), 16);
  EXPECT_EQ(ms.Read(out, 0, 100), 0);
  EXPECT_EQ(ms.Position(), 16);
}

TEST(MemoryStream, ByteArrayRangesAreChecked) {
  MemoryStream ms(8);
  TBytes src = Bytes("abc");
  // 1 + 3 runs past the three source bytes. A refused write moves neither length nor position, and
  // the refused read further down leaves the position at 0, so the valid calls that follow start
  // from a known place.
  EXPECT_THROW(ms.Write(src, 1, 3), ERangeError);
  EXPECT_THROW(ms.Write(src, -1, 1), ERangeError);
  EXPECT_EQ(ms.Length(), 0);
  EXPECT_EQ(ms.Position(), 0);
  ms.Write(src, 1, 2);
  ms.SetPosition(0);
  TBytes out(2);
  EXPECT_THROW(ms.Read(out, 1, 2), ERangeError);
  EXPECT_EQ(ms.Position(), 0);
  EXPECT_EQ(ms.Read(out, 0, 2), 2);
  EXPECT_EQ(out, Bytes("bc"));
}

TEST(MemoryStream, ReadByteBeyondTheStorageRaises) {
  MemoryStream ms(2);
  ms.WriteByte(7);
  ms.SetPosition(0);
  EXPECT_EQ(ms.ReadByte(), 7);
  EXPECT_EQ(ms.ReadByte(), 0);  // inside the storage, past the length
  // The storage ends after two bytes. The failing read does not advance the position.
  EXPECT_THROW(ms.ReadByte(), ERangeError);
  EXPECT_EQ(ms.Position(), 2);
  ms.SetPosition(-1);
  EXPECT_THROW(ms.ReadByte(), ERangeError);
  EXPECT_THROW(ms.WriteByte(1), ERangeError);
}

// A write from the stream's own storage that makes it grow.
TEST(MemoryStream, WriteFromItsOwnStorage) {
  MemoryStream ms(4);
  ms.Write(Bytes("abcd"), 0, 4);
  // The raw pointer leads into storage that has to grow from 4 to 8 during the call, so the source
  // must survive the reallocation.
  ms.Write(ms.GetBuffer().data(), 0, 4);
  // The same through the array overload: four bytes from index 2 are "cdab", and the storage grows
  // from 8 to 12 while its own buffer is the source.
  ms.Write(ms.GetBuffer(), 2, 4);
  EXPECT_EQ(ms.ToArray(), Bytes("abcdabcdcdab"));
}

// The wire buffer's read stream: sized once, filled in place, read with a tracked count.
TEST(MemoryStream, FilledInPlaceThroughGetBuffer) {
  MemoryStream ms(65536);
  // The length equals the capacity, so nothing is reallocated and the reference taken next stays
  // usable. Growth later on could move the bytes and invalidate a pointer from data().
  ms.SetLength(65536);
  TBytes& storage = ms.GetBuffer();
  EXPECT_EQ(storage.size(), 65536u);
  // Writing straight into the storage bypasses the stream: position and length do not follow, so
  // the caller has to set them and keep count of the valid bytes.
  std::memcpy(storage.data(), "message", 7);
  ms.SetPosition(0);
  TBytes out(7);
  EXPECT_EQ(ms.Read(out, 0, 7), 7);
  EXPECT_EQ(out, Bytes("message"));
  EXPECT_EQ(&ms.GetBuffer(), &storage);
  // Emptied for the next message: the storage stays.
  ms.SetLength(0);
  ms.SetPosition(0);
  EXPECT_EQ(ms.Capacity(), 65536);
}

}  // namespace
