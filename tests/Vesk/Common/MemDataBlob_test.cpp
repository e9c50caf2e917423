// Shared objects, blob content and blobs.
#include "MemData.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Packed header fields may be misaligned: compare copies, never references to them.
template <class T>
T Val(T value) {
  return value;
}

// ---- helpers -------------------------------------------------------------------------

std::vector<Byte> Pattern(std::size_t n, unsigned seed = 1) {
  std::vector<Byte> v(n);
  // The factor 131 is odd, so the first term repeats every 256 bytes; i / 251 breaks that
  // repetition. With seed 1, byte 0 is 7 and byte 256 is 8, so content shifted by a whole 256-byte
  // block is noticed.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<Byte>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return v;
}

std::vector<Byte> Content(TKyBlobData* d) {
  std::vector<Byte> v(d->GetSize());
  if (!v.empty()) {
    // A count of 0 asks for everything from the position to the end, so the result must equal the
    // full size.
    EXPECT_EQ(d->Read(0, 0, v.data()), v.size());
  }
  return v;
}

std::vector<Byte> Content(TBlob* b) {
  std::vector<Byte> v(b->GetSize());
  if (!v.empty()) {
    EXPECT_EQ(b->Read(0, 0, v.data()), v.size());
  }
  return v;
}

struct PieceShape {
  Integer Size;
  Integer Used;
  bool operator==(const PieceShape&) const = default;
};

// Lists size and used bytes of each piece in chain order, and on the way checks that every piece
// carries its owner's identity code and that the back links match the forward links.
std::vector<PieceShape> Shape(TKyBlobData* d) {
  std::vector<PieceShape> s;
  for (TPieceHeader* p = d->FirstPiece(); p; p = p->Next) {
    s.push_back({p->Size, p->Used});
    EXPECT_EQ(p->Blob, d->IdentityCode());
    if (p->Next) {
      EXPECT_EQ(Val(p->Next->Prev), p);
    }
  }
  if (d->FirstPiece()) {
    EXPECT_EQ(Val(d->FirstPiece()->Prev), nullptr);
  }
  return s;
}

// A piece of n bytes of the pattern, appended to d.
TPieceHeader* AppendFilled(TKyBlobData* d, Integer n, unsigned seed) {
  TPieceHeader* p = TKyBlobData::AllocPiece(n);
  auto bytes = Pattern(static_cast<std::size_t>(n), seed);
  std::memcpy(TKyBlobData::PieceData(p), bytes.data(), bytes.size());
  // AllocPiece leaves Used at 0, and the content size counts used bytes, so the bytes copied in
  // must be declared here.
  p->Used = n;
  d->AppendPiece(p);
  return p;
}

// A shared object that reports its destruction.
class TProbe : public TSharedObject {
  RTL_CLASS(TProbe, TSharedObject)
  explicit TProbe(bool* destroyed) : FDestroyed(destroyed) {}
  // Forces a count that ordinary AddRef and Free calls would not leave on a living object.
  void SetCount(Integer n) { FRefCount = n; }

protected:
  // Writes through a pointer to the test's local variable, which must therefore outlive the
  // object.
  ~TProbe() override { *FDestroyed = true; }

private:
  bool* FDestroyed;
};

// ---- TSharedObject -------------------------------------------------------------------

TEST(SharedObjectTest, CountsReferencesAndGoesWithTheLast) {
  bool destroyed = false;
  // Detach hands the one reference to the raw pointer, so from here the test balances the count by
  // hand.
  TProbe* p = NewShared<TProbe>(&destroyed).Detach();
  EXPECT_EQ(p->RefCount(), 1);
  p->AddRef();
  // Free drops one reference and destroys the object when the last one goes: the count falls from
  // 2 to 1 here, and the Release below ends it. After that the flag may be read but the pointer
  // may not.
  p->Free();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(p->RefCount(), 1);
  p->Release();
  EXPECT_TRUE(destroyed);
  TSharedObject::Free(nullptr);
}

TEST(SharedObjectTest, FreeWithoutReferenceFailsAndChangesNothing) {
  bool destroyed = false;
  auto ref = NewShared<TProbe>(&destroyed);
  ref->SetCount(0);
  try {
    ref->Free();
    FAIL();
  } catch (const EAssertionFailed& e) {
    // Finding the text at position 0 is a prefix test; whatever follows it in the message is left
    // open.
    EXPECT_EQ(e.Message().rfind(u"TProbe.Free RefCount = 0", 0), 0u) << ToUtf8(e.Message());
  }
  EXPECT_FALSE(destroyed);
  // Gives the object its reference back, so that Reset can release it in the normal way.
  ref->SetCount(1);
  ref.Reset();
  EXPECT_TRUE(destroyed);
}

TEST(SharedObjectTest, SharedRefHoldsOneReferenceEach) {
  bool destroyed = false;
  auto a = NewShared<TProbe>(&destroyed);
  {
    TSharedRef<TProbe> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    // A move hands over the reference that b held, so the count stays at 2. At the end of the
    // block c releases it, while the emptied b has nothing to release.
    TSharedRef<TProbe> c = std::move(b);
    EXPECT_EQ(a->RefCount(), 2);
  }
  EXPECT_EQ(a->RefCount(), 1);
  a = nullptr;
  EXPECT_TRUE(destroyed);
}

// An object whose release fails, as a damaged blob's does ("Invalid BLOB").
class TRefusingProbe : public TSharedObject {
  RTL_CLASS(TRefusingProbe, TSharedObject)
  bool Refuse = true;

protected:
  ~TRefusingProbe() override = default;
  void BeforeDestruction() override {
    // Thrown before the destructor runs, so the object is still whole and can be used and released
    // later.
    if (Refuse) throw Exception(u"Invalid BLOB");
  }
};

TEST(SharedObjectTest, SharedRefDestructorLetsNoExceptionOut) {
  TRefusingProbe* raw = nullptr;
  {
    auto ref = NewShared<TRefusingProbe>();
    raw = ref.Get();
  }  // an exception out of here would end the process
  ASSERT_EQ(raw->RefCount(), 1) << "the refused release keeps the object";
  auto other = NewShared<TRefusingProbe>();
  TRefusingProbe* second = other.Get();
  // Share adds a reference to raw, taking it from 1 to 2. Dropping the old object makes its
  // BeforeDestruction throw; the assignment swallows that, and `second` stays alive with its count
  // at 1.
  other = TSharedRef<TRefusingProbe>::Share(raw);  // the assignment drops `second`
  EXPECT_EQ(raw->RefCount(), 2);
  EXPECT_EQ(second->RefCount(), 1);
  other.Reset();
  // Adopt takes over the reference raw already has without adding one, so Reset tries to destroy
  // the object and the refusal comes through, unlike in the destructor and the assignment.
  EXPECT_THROW(TSharedRef<TRefusingProbe>::Adopt(raw).Reset(), Exception) << "Reset itself reports it";
  // The refused objects are still alive with one reference each; they must be allowed to go and be
  // freed by hand, or they would leak.
  raw->Refuse = false;
  second->Refuse = false;
  raw->Free();
  second->Free();
}

TEST(SharedObjectTest, HandleIsTheObject) {
  auto v = NewShared<TVariantObject>();
  void* h = v->GetGCHandle();
  EXPECT_EQ(TSharedObject::FromGCHandle(h), v.Get());
  EXPECT_EQ(TSharedObject::FromGCHandle(nullptr), nullptr);
}

TEST(SharedObjectTest, VariantRoundTrip) {
  auto blob = NewShared<TCompressedBlob>(false);
  Variant v = 42;
  // The variant's former value 42 is replaced by a bare pointer. It holds no reference, so the
  // blob must outlive any use of the variant.
  blob->ToVariant(v);
  EXPECT_EQ(v.VType(), varByRef);
  EXPECT_EQ(TSharedObject::FromVariant(v), blob.Get());
  EXPECT_EQ(blob->RefCount(), 1);  // no reference added
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::FromObject(nullptr)), nullptr);
}

TEST(SharedObjectTest, VariantOfOtherKinds) {
  TList notShared;
  try {
    // Two kinds of misuse are told apart: a variant with an object of a foreign class gives a
    // plain Exception with a fixed message, while a variant that holds no object, such as 7, fails
    // an assertion.
    TSharedObject::FromVariant(Variant::FromObject(&notShared));
    FAIL();
  } catch (const EAssertionFailed&) {
    FAIL() << "wrong class";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid SharedObject");
  }
  EXPECT_THROW(TSharedObject::FromVariant(Variant(7)), EAssertionFailed);
}

TEST(SharedObjectTest, VariantObjectHoldsAValue) {
  auto v = NewShared<TVariantObject>();
  EXPECT_TRUE(v->Value().IsEmpty());
  v->FValue = Variant(u"text");
  EXPECT_EQ(v->Value().AsString(), u"text");
}

// ---- TKyBlobData ---------------------------------------------------------------------

class BlobDataTest : public ::testing::Test {
protected:
  // Each test starts with its own fresh content object, which is null and has no pieces.
  TSharedRef<TKyBlobData> d = NewShared<TKyBlobData>();
};

TEST_F(BlobDataTest, NullEmptyAndClear) {
  EXPECT_TRUE(d->GetIsNull());
  EXPECT_EQ(d->GetSize(), 0u);
  EXPECT_EQ(d->PieceSize(), 65506);
  EXPECT_EQ(d->LargePieceSize(), 1114082);
  const Byte any = 1;
  // Writing zero bytes ends the null state without allocating a piece, which keeps null and empty
  // apart.
  d->Write(0, 0, &any);
  EXPECT_FALSE(d->GetIsNull());
  EXPECT_EQ(d->GetSize(), 0u);
  EXPECT_EQ(d->FirstPiece(), nullptr);
  d->Write(0, 1, &any);
  d->Clear();
  EXPECT_TRUE(d->GetIsNull());
  EXPECT_EQ(d->FirstPiece(), nullptr);
}

TEST_F(BlobDataTest, WriteBeyondTheEndAppends) {
  auto ten = Pattern(10);
  d->Write(0, 10, ten.data());
  const Byte five[5] = {1, 2, 3, 4, 5};
  // The position lies far behind the 10 existing bytes. It is pulled back to the end and leaves no
  // gap, so the size becomes 15 and not 105.
  d->Write(100, 5, five);
  EXPECT_EQ(d->GetSize(), 15u);
  auto c = Content(d.Get());
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), c.begin()));
  EXPECT_TRUE(std::equal(five, five + 5, c.begin() + 10));
}

struct WriteShapeCase {
  Cardinal count;
  std::vector<PieceShape> shape;
};

class BlobDataWriteShape : public ::testing::TestWithParam<WriteShapeCase> {};

// A write into empty content gets one piece of exactly its own size, up to the large piece size of
// 1114082. Beyond that, pieces of the full large size are chained: 2000000 bytes fill the first
// one and put the remaining 885918 in the second, which keeps spare capacity.
TEST_P(BlobDataWriteShape, PiecesOfOneWrite) {
  auto d = NewShared<TKyBlobData>();
  auto bytes = Pattern(GetParam().count);
  d->Write(0, GetParam().count, bytes.data());
  EXPECT_EQ(Shape(d.Get()), GetParam().shape);
  EXPECT_EQ(Content(d.Get()), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BlobDataWriteShape,
    ::testing::Values(WriteShapeCase{1, {{1, 1}}}, WriteShapeCase{100000, {{100000, 100000}}},
                      WriteShapeCase{1114082, {{1114082, 1114082}}},
                      WriteShapeCase{2000000, {{1114082, 1114082}, {1114082, 885918}}}));

struct ReadCase {
  Cardinal position, count, expected;
};

class BlobDataRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BlobDataRead, BytesCopied) {
  auto d = NewShared<TKyBlobData>();
  // Three pieces: 5, 7 and 4 bytes (16 in all).
  AppendFilled(d.Get(), 5, 1);
  AppendFilled(d.Get(), 7, 2);
  AppendFilled(d.Get(), 4, 3);
  auto all = Content(d.Get());
  ASSERT_EQ(all.size(), 16u);
  // The buffer is larger than the 16 bytes of content and filled with a marker, so the byte behind
  // the expected count shows whether Read copied too much.
  std::vector<Byte> out(32, 0xEE);
  const auto& c = GetParam();
  EXPECT_EQ(d->Read(c.position, c.count, out.data()), c.expected);
  if (c.expected > 0) {
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, all.begin() + c.position));
  }
  EXPECT_EQ(out[c.expected], 0xEE);
}

// Position 4 with count 10 takes the last byte of the first piece, all 7 of the middle one and 2
// of the last. Position 12 with count 10 is cut to 4, because 16 - 12 bytes remain.
INSTANTIATE_TEST_SUITE_P(Ranges, BlobDataRead,
                         ::testing::Values(ReadCase{0, 0, 16},   // whole content
                                           ReadCase{16, 0, 0},   // at the end
                                           ReadCase{17, 3, 0},   // beyond the end
                                           ReadCase{3, 0, 13},   // to the end
                                           ReadCase{3, 6, 6},    // across a piece boundary
                                           ReadCase{4, 10, 10},  // across two boundaries
                                           ReadCase{12, 10, 4},  // cut at the end
                                           ReadCase{5, 7, 7}));  // exactly the middle piece

TEST_F(BlobDataTest, ReadOfEmptyContentIsZero) {
  Byte b = 0;
  EXPECT_EQ(d->Read(0, 0, &b), 0u);
}

TEST_F(BlobDataTest, TruncateThenWriteFillsSpareCapacityFirst) {
  AppendFilled(d.Get(), 5, 1);
  AppendFilled(d.Get(), 5, 2);
  // Truncate cuts the used counts and keeps the pieces allocated. The next write of 4 bytes at
  // position 3 puts 2 into the spare room of the first piece and 2 into the emptied second one,
  // with no new piece.
  d->Truncate(3);
  EXPECT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{5, 3}, {5, 0}}));
  const Byte four[4] = {9, 8, 7, 6};
  d->Write(3, 4, four);
  EXPECT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{5, 5}, {5, 2}}));
  auto c = Content(d.Get());
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[3], 9);
  EXPECT_EQ(c[6], 6);
  // At or beyond the size: nothing changes.
  d->Truncate(7);
  d->Truncate(100);
  EXPECT_EQ(d->GetSize(), 7u);
  // A size on a piece boundary keeps that piece whole and empties the rest.
  d->Truncate(5);
  EXPECT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{5, 5}, {5, 0}}));
  // Truncate(0) frees the pieces but keeps the null state.
  d->Truncate(0);
  EXPECT_EQ(d->FirstPiece(), nullptr);
  EXPECT_FALSE(d->GetIsNull());
}

TEST_F(BlobDataTest, OverwriteInsideContentKeepsTheSize) {
  auto bytes = Pattern(30);
  d->Write(0, 30, bytes.data());
  const Byte x[4] = {1, 2, 3, 4};
  d->Write(10, 4, x);
  EXPECT_EQ(d->GetSize(), 30u);
  std::copy(x, x + 4, bytes.begin() + 10);
  EXPECT_EQ(Content(d.Get()), bytes);
}

TEST_F(BlobDataTest, OverwriteAcrossSpareCapacityWithContentBehindIt) {
  // A first piece with spare capacity followed by content (SetSize appends behind it):
  // overwriting across the boundary must overwrite, not push the later content back.
  auto bytes = Pattern(100);
  d->Write(0, 100, bytes.data());
  d->Truncate(60);            // one piece: capacity 100, 60 used
  d->SetSize(80);             // appends 20 zero bytes in a new piece
  ASSERT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{100, 60}, {20, 20}}));
  const Byte x[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Bytes 55 to 59 replace the used tail of the first piece and bytes 60 to 64 the first five
  // zeros of the second. The 40 spare bytes in between are not content and must stay out of it.
  d->Write(55, 10, x);
  EXPECT_EQ(d->GetSize(), 80u);
  std::vector<Byte> expected(bytes.begin(), bytes.begin() + 60);
  expected.resize(80, 0);
  std::copy(x, x + 10, expected.begin() + 55);
  EXPECT_EQ(Content(d.Get()), expected);
}

TEST_F(BlobDataTest, SetSizeGrowsWithZerosAndShrinks) {
  const Byte abc[3] = {'a', 'b', 'c'};
  d->Write(0, 3, abc);
  d->SetSize(8);
  EXPECT_EQ(Content(d.Get()), (std::vector<Byte>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
  // The growth from 3 to 8 bytes goes into a piece of its own that is exactly 5 bytes long and
  // completely used.
  EXPECT_EQ(Shape(d.Get()).back(), (PieceShape{5, 5}));
  d->SetSize(2);
  EXPECT_EQ(Content(d.Get()), (std::vector<Byte>{'a', 'b'}));
  d->SetSize(2);
  EXPECT_EQ(d->GetSize(), 2u);
}

TEST_F(BlobDataTest, PieceOperations) {
  EXPECT_THROW(TKyBlobData::AllocPiece(0), EAssertionFailed);
  TPieceHeader* a = AppendFilled(d.Get(), 4, 1);
  TPieceHeader* b = TKyBlobData::AllocPiece(100);
  EXPECT_EQ(b->Blob, 0);
  EXPECT_EQ(b->Used, 0);
  std::memset(TKyBlobData::PieceData(b), 7, 10);
  b->Used = 10;
  // The pointer is passed so that the call can change it, since shrinking may move the piece; from
  // here on only the updated b may be used. The same holds for ReallocPiece below.
  d->CompressPiece(b);  // shrinks before appending
  EXPECT_EQ(b->Size, 10);
  d->AppendPiece(b);
  TPieceHeader* c = AppendFilled(d.Get(), 3, 3);
  auto before = Content(d.Get());
  // Growing the middle piece moves it; its neighbours follow.
  d->ReallocPiece(b, 500000);
  // The neighbours link to the moved piece, and Shape checks those links in both directions.
  // Growing adds capacity only, so Used stays at 10 and the content is unchanged.
  EXPECT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{4, 4}, {500000, 10}, {3, 3}}));
  EXPECT_EQ(Content(d.Get()), before);
  // Shrinking below Used cuts Used.
  d->ReallocPiece(b, 6);
  EXPECT_EQ(b->Used, 6);
  // The first piece moving updates the chain's head.
  d->ReallocPiece(a, 300000);
  EXPECT_EQ(d->FirstPiece(), a);
  // A piece with nothing used is freed by CompressPiece.
  c->Used = 0;
  // The call sets the pointer to null when it frees the piece, so the caller can tell that nothing
  // is left to append or free.
  d->CompressPiece(c);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(Shape(d.Get()).size(), 2u);
  // FreePiece of the head.
  d->FreePiece(a);
  EXPECT_EQ(d->FirstPiece(), b);
  EXPECT_EQ(Val(b->Prev), nullptr);
}

TEST_F(BlobDataTest, DeletingAPieceOfAnotherChainFails) {
  auto other = NewShared<TKyBlobData>();
  TPieceHeader* p = AppendFilled(other.Get(), 4, 1);
  // Ownership is checked before any link is touched, so the foreign chain and the piece's tag are
  // as before.
  EXPECT_THROW(d->DeletePiece(p), EAssertionFailed);
  EXPECT_EQ(other->FirstPiece(), p);
  EXPECT_EQ(p->Blob, other->IdentityCode());
  // DeletePiece only unlinks: the tag goes back to 0 and the memory stays with the caller, who
  // must still pass the piece to FreePiece.
  other->DeletePiece(p);
  EXPECT_EQ(p->Blob, 0);
  EXPECT_EQ(other->FirstPiece(), nullptr);
  other->FreePiece(p);
}

TEST_F(BlobDataTest, CopyToOfNullEmptyContent) {
  auto dest = NewShared<TKyBlobData>();
  const Byte x = 1;
  dest->Write(0, 1, &x);
  // Copying null content replaces what the destination had: its byte and its piece go, and it
  // becomes null as well.
  d->CopyTo(dest.Get());
  EXPECT_TRUE(dest->GetIsNull());
  EXPECT_EQ(dest->GetSize(), 0u);
  EXPECT_EQ(dest->FirstPiece(), nullptr);
}

TEST_F(BlobDataTest, CopyToHandsOverThePiecesRetagged) {
  TPieceHeader* p1 = AppendFilled(d.Get(), 5, 1);
  TPieceHeader* p2 = AppendFilled(d.Get(), 7, 2);
  TPieceHeader* p3 = AppendFilled(d.Get(), 4, 3);
  d->Write(16, 0, nullptr);  // non-null
  auto bytes = Content(d.Get());
  auto dest = NewShared<TKyBlobData>();
  // The original pieces change owner rather than being duplicated. From here p1, p2 and p3 belong
  // to dest and must be freed through it, while the source continues with a fresh single piece of
  // 5 + 7 + 4 = 16 bytes.
  d->CopyTo(dest.Get());
  // The destination has the three original pieces; the source one compact piece.
  EXPECT_EQ(dest->FirstPiece(), p1);
  EXPECT_EQ(Val(p1->Next), p2);
  EXPECT_EQ(Val(p2->Next), p3);
  EXPECT_EQ(Shape(dest.Get()), (std::vector<PieceShape>{{5, 5}, {7, 7}, {4, 4}}));
  EXPECT_EQ(Shape(d.Get()), (std::vector<PieceShape>{{16, 16}}));
  EXPECT_EQ(Content(dest.Get()), bytes);
  EXPECT_EQ(Content(d.Get()), bytes);
  EXPECT_FALSE(dest->GetIsNull());
  // The destination owns its pieces now: it can delete and free them.
  dest->FreePiece(p2);
  EXPECT_EQ(Shape(dest.Get()), (std::vector<PieceShape>{{5, 5}, {4, 4}}));
  TPieceHeader* first = dest->FirstPiece();
  // A new size of 0 frees the piece and sets the pointer to null; the next piece becomes the head.
  dest->ReallocPiece(first, 0);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(Shape(dest.Get()), (std::vector<PieceShape>{{4, 4}}));
}

TEST_F(BlobDataTest, CopyToOfPiecesWithoutContent) {
  TPieceHeader* p = TKyBlobData::AllocPiece(10);  // appended unfilled
  d->AppendPiece(p);
  auto dest = NewShared<TKyBlobData>();
  d->CopyTo(dest.Get());
  // Size counts used bytes and not capacity, so a piece of 10 bytes with none used gives 0 on both
  // sides.
  EXPECT_EQ(dest->GetSize(), 0u);
  EXPECT_EQ(d->GetSize(), 0u);
  dest->FreePiece(dest->FirstPiece());
}

// ---- TBlob ---------------------------------------------------------------------------

// A blob whose validity byte and reads can be watched.
class TTestBlob : public TBlob {
  RTL_CLASS(TTestBlob, TBlob)
  using TBlob::TBlob;
  Cardinal Read(Cardinal Position, Cardinal Count, void* Dest) override {
    Cardinal n = TBlob::Read(Position, Count, Dest);
    // Recorded after the inherited call, so the list holds the counts delivered and not the counts
    // asked for.
    Reads.push_back(n);
    return n;
  }
  // Test is the validity byte that the blob checks on use. With 0 in it Read, Write and
  // destruction fail with an exception; 0xDD is the value that makes the blob acceptable again.
  void Invalidate() { Test = 0; }
  void Revalidate() { Test = 0xDD; }
  std::vector<Cardinal> Reads;

protected:
  ~TTestBlob() override = default;
};

UnicodeString AsText(TBlob* b) { return b->GetAsWideString(); }

TEST(BlobTest, NewBlobIsNullAndEmptyStringMakesItNonNull) {
  auto b = NewShared<TCompressedBlob>(false);
  EXPECT_TRUE(b->IsNull());
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_FALSE(b->GetRollbackEnabled());
  EXPECT_EQ(b->GetPieceSize(), 65506);
  b->SetAsString(u"");
  EXPECT_FALSE(b->IsNull());
  EXPECT_EQ(b->GetSize(), 0u);
}

struct WidthCase {
  bool unicode;
  UnicodeString text;
  Cardinal size;
};

class BlobWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(BlobWidth, WideStringStoredInTheBlobsWidth) {
  auto b = NewShared<TCompressedBlob>(GetParam().unicode);
  b->SetAsWideString(GetParam().text);
  // The size is in bytes: three characters take 6 bytes in a UTF-16 blob and 3 in an 8-bit one,
  // and both getters must give back the same text.
  EXPECT_EQ(b->GetSize(), GetParam().size);
  EXPECT_EQ(b->GetAsWideString(), GetParam().text);
  EXPECT_EQ(b->GetAsString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Widths, BlobWidth,
                         ::testing::Values(WidthCase{true, u"abc", 6}, WidthCase{false, u"abc", 3},
                                           WidthCase{true, u"", 0}, WidthCase{false, u"", 0}));

TEST(BlobTest, AnsiAndBytes) {
  auto b = NewShared<TCompressedBlob>(false);
  b->SetAsAnsiString("hello");
  EXPECT_EQ(b->GetAsAnsiString(), "hello");
  EXPECT_EQ(b->GetAsBytes(), (TBytes{'h', 'e', 'l', 'l', 'o'}));
  b->SetAsBytes(TBytes{0, 1, 2});
  EXPECT_EQ(b->GetSize(), 3u);
  auto w = NewShared<TCompressedBlob>(true);
  w->SetAsAnsiString("xy");
  EXPECT_EQ(w->GetSize(), 4u);
  EXPECT_EQ(w->GetAsAnsiString(), "xy");
  // An odd byte count of UTF-16 content still gives every byte.
  w->SetAsBytes(TBytes{'a', 0, 'b'});
  // The third byte has no partner. It becomes the low byte of a last character whose high byte is
  // zero, which gives 'b'.
  EXPECT_EQ(w->GetAsWideString(), UnicodeString(u"ab"));
}

TEST(BlobTest, SwitchingWidthReencodes) {
  auto b = NewShared<TCompressedBlob>(false);
  b->SetAsAnsiString("abcd");
  // The stored bytes are converted and not just relabelled: 4 bytes become 8 and, on the way back,
  // 4 again. A null blob changes its width and stays null.
  b->SetIsUnicode(true);
  EXPECT_TRUE(b->IsUnicode());
  EXPECT_EQ(b->GetSize(), 8u);
  EXPECT_EQ(AsText(b.Get()), u"abcd");
  b->SetIsUnicode(false);
  EXPECT_EQ(b->GetSize(), 4u);
  auto e = NewShared<TCompressedBlob>(false);
  e->SetIsUnicode(true);
  EXPECT_TRUE(e->IsUnicode());
  EXPECT_TRUE(e->IsNull());
}

class BlobRollbackTest : public ::testing::Test {
protected:
  void SetUp() override { b->EnableRollback(); }
  TSharedRef<TCompressedBlob> b = NewShared<TCompressedBlob>(false);
};

TEST_F(BlobRollbackTest, CommitThenCancelReturnsToCommittedContent) {
  b->SetAsAnsiString("abc");
  // Commit makes the current content the state to return to and drops the saved copy, so there is
  // nothing to roll back until the next change.
  b->Commit();
  EXPECT_FALSE(b->CanRollback());
  b->Write(0, 3, "xyz");
  EXPECT_TRUE(b->CanRollback());
  EXPECT_EQ(b->GetAsAnsiString(), "xyz");
  b->Cancel();
  EXPECT_EQ(b->GetAsAnsiString(), "abc");
  EXPECT_FALSE(b->CanRollback());
}

TEST_F(BlobRollbackTest, OnlyTheFirstChangeSavesACopy) {
  b->SetAsAnsiString("one");
  b->Commit();
  // This first change after Commit saves "one". The later write and the truncation must leave that
  // copy alone, which is checked by comparing the data object seen through the rollback view
  // before and after them.
  b->Write(3, 3, "two");
  TKyBlobData* saved = nullptr;
  b->SetUseRollback(true);
  saved = b->GetData();
  b->SetUseRollback(false);
  b->Write(6, 5, "three");
  b->Truncate(8);
  b->SetUseRollback(true);
  EXPECT_EQ(b->GetData(), saved);
  EXPECT_EQ(b->GetAsAnsiString(), "one");
  b->SetUseRollback(false);
  // The three writes built "onetwothree", 11 bytes, and Truncate(8) left the first 8.
  EXPECT_EQ(b->GetAsAnsiString(), "onetwoth");
  b->Cancel();
  EXPECT_EQ(b->GetAsAnsiString(), "one");
}

TEST_F(BlobRollbackTest, UseRollbackShowsOldContent) {
  b->SetUseRollback(true);  // no copy yet: the current content
  // Asking for the view without a saved copy has no effect, so the flag reads back as false.
  EXPECT_FALSE(b->GetUseRollback());
  b->SetUseRollback(false);
  b->SetAsAnsiString("old");
  b->Commit();
  b->SetAsAnsiString("new!");
  b->SetUseRollback(true);
  EXPECT_TRUE(b->GetUseRollback());
  EXPECT_EQ(b->GetAsAnsiString(), "old");
  b->SetUseRollback(false);
  EXPECT_EQ(b->GetAsAnsiString(), "new!");
  // SetData is refused while the view is on.
  b->SetUseRollback(true);
  auto other = NewShared<TKyBlobData>();
  EXPECT_THROW(b->SetData(other.Get()), EAssertionFailed);
  b->SetUseRollback(false);
}

TEST_F(BlobRollbackTest, CommitAndCancelWhileViewIsOnAreSafe) {
  b->SetAsAnsiString("old");
  b->Commit();
  b->SetAsAnsiString("new");
  b->SetUseRollback(true);
  // Commit switches the view off and keeps the current content "new", not the "old" that was
  // visible. Cancel further down also switches the view off and restores what was committed here.
  b->Commit();
  EXPECT_FALSE(b->GetUseRollback());
  EXPECT_EQ(b->GetAsAnsiString(), "new");
  b->SetAsAnsiString("newer");
  b->SetUseRollback(true);
  b->Cancel();
  EXPECT_FALSE(b->GetUseRollback());
  EXPECT_EQ(b->GetAsAnsiString(), "new");
  // Destroyed with the view on: nothing leaks or is freed twice.
  b->SetAsAnsiString("again");
  b->SetUseRollback(true);
}

TEST_F(BlobRollbackTest, ClearOfANullBlobSavesNoCopy) {
  b->Clear();
  EXPECT_FALSE(b->CanRollback());
  b->SetAsAnsiString("x");  // Clear of a null blob, then the Write saves the copy
  EXPECT_TRUE(b->CanRollback());
  b->Cancel();
  EXPECT_TRUE(b->IsNull());
}

TEST_F(BlobRollbackTest, CommitAndCancelWithoutCopyChangeNothing) {
  b->SetAsAnsiString("abc");
  b->Commit();
  // With no copy saved, a second Commit and the Cancel after it have nothing to drop or restore.
  b->Commit();
  b->Cancel();
  EXPECT_EQ(b->GetAsAnsiString(), "abc");
}

// A width switch is a change like a write: Cancel returns to the old bytes in their old
// width, and the rollback view reads the old bytes in the width they were written in.
struct WidthRollbackCase {
  const char* label;
  const char* committed;
  const char* edit;  // written before the switch (nil: none)
};

void PrintTo(const WidthRollbackCase& c, std::ostream* os) { *os << c.label; }

class BlobWidthRollback : public ::testing::TestWithParam<WidthRollbackCase> {
protected:
  void SetUp() override {
    b->EnableRollback();
    b->SetAsAnsiString(GetParam().committed);
    b->Commit();
    // Without an edit, the width switch in the next line is the first change after Commit and has
    // to save the copy itself; with an edit, the copy already exists.
    if (GetParam().edit) b->SetAsAnsiString(GetParam().edit);
    b->SetIsUnicode(true);
    ASSERT_TRUE(b->CanRollback());
  }
  TSharedRef<TCompressedBlob> b = NewShared<TCompressedBlob>(false);
};

TEST_P(BlobWidthRollback, CancelRestoresContentAndWidth) {
  const std::string committed = GetParam().committed;
  b->Cancel();
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_EQ(b->GetSize(), committed.size());
  EXPECT_EQ(b->GetAsAnsiString(), committed);
  EXPECT_EQ(ToUtf8(AsText(b.Get())), committed);
}

TEST_P(BlobWidthRollback, ViewReadsTheOldWidth) {
  const std::string committed = GetParam().committed;
  const std::string current = GetParam().edit ? GetParam().edit : committed;
  b->SetUseRollback(true);
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_EQ(ToUtf8(AsText(b.Get())), committed);
  b->SetUseRollback(false);
  EXPECT_TRUE(b->IsUnicode());
  // The switch to UTF-16 doubles the byte count of the current text: "abc" takes 6 bytes and the
  // edited "wxyz" takes 8. This holds because the cases use ASCII text.
  EXPECT_EQ(b->GetSize(), 2 * current.size());
  EXPECT_EQ(ToUtf8(AsText(b.Get())), current);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobWidthRollback,
                         ::testing::Values(WidthRollbackCase{"switch saves the copy", "abc", nullptr},
                                           WidthRollbackCase{"copy saved by a write", "abc", "wxyz"},
                                           WidthRollbackCase{"empty content", "", nullptr}));

TEST_F(BlobRollbackTest, WidthSwitchRefusedWhileViewIsOn) {
  b->SetAsAnsiString("abc");
  b->Commit();
  b->SetAsAnsiString("xyz");
  b->SetUseRollback(true);
  // The refused switch must change neither side: the view still shows "abc" and the current
  // content is still "xyz", both 8-bit.
  EXPECT_THROW(b->SetIsUnicode(true), EAssertionFailed);
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_EQ(b->GetAsAnsiString(), "abc");
  b->SetUseRollback(false);
  EXPECT_FALSE(b->IsUnicode());
  EXPECT_EQ(b->GetAsAnsiString(), "xyz");
}

// The rollback copy takes over the pieces of the content: after Commit or Cancel both
// sides must be able to free and delete their pieces (clean under AddressSanitizer).
TEST_F(BlobRollbackTest, RollbackCopyOfMultiPieceContentCanBeFreedBothWays) {
  // Large enough for three pieces: two full ones of 1114082 bytes and a last one with 271836 used.
  auto bytes = Pattern(2500000);
  b->Write(0, static_cast<Cardinal>(bytes.size()), bytes.data());  // first change: empty copy
  b->Commit();
  b->Write(10, 3, "abc");  // saves the three-piece content
  std::copy_n("abc", 3, bytes.begin() + 10);
  EXPECT_EQ(Content(b.Get()), bytes);
  b->Cancel();  // back to the handed-over pieces
  // The expected bytes were edited to hold "abc" at position 10, so the committed pattern is built
  // anew.
  bytes = Pattern(2500000);
  EXPECT_EQ(Content(b.Get()), bytes);
  // The restored content owns its pieces: delete one through the blob.
  TPieceHeader* first = b->FirstPiece();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(Val(first->Next), nullptr);
  // Takes out the full middle piece, which leaves the first and the last: 1114082 + 271836 bytes.
  b->FreePiece(first->Next);
  TPieceHeader* head = b->FirstPiece();
  // The call may change the pointer it is given, hence the local copy. The head is completely
  // used, so compressing it must not change the size.
  b->CompressPiece(head);
  EXPECT_EQ(b->GetSize(), 1114082u + 271836u);

  b->Write(0, 1, "z");  // saves again; this time Commit frees the old pieces
  b->Commit();
  EXPECT_EQ(b->GetSize(), 1114082u + 271836u);
}

TEST(BlobTest, CopyToThenFreeingBothBlobs) {
  auto src = NewShared<TCompressedBlob>(false);
  auto bytes = Pattern(3000000);
  src->Write(0, static_cast<Cardinal>(bytes.size()), bytes.data());
  auto dst = NewShared<TCompressedBlob>(false);
  src->GetData()->CopyTo(dst->GetData());
  EXPECT_EQ(Content(dst.Get()), bytes);
  EXPECT_EQ(Content(src.Get()), bytes);
  dst->FreePiece(dst->FirstPiece());
  src->FreePiece(src->FirstPiece());
  // The source kept its 3000000 bytes in one compact piece, above the usual piece limit, so
  // freeing the first piece empties its chain.
  EXPECT_TRUE(src->FirstPiece() == nullptr);
  src = nullptr;
  dst = nullptr;
}

TEST(BlobTest, AssignCopiesInChunks) {
  auto src = NewShared<TTestBlob>(true);
  auto bytes = Pattern(200000);
  src->Write(0, static_cast<Cardinal>(bytes.size()), bytes.data());
  auto dst = NewShared<TCompressedBlob>(false);
  dst->Assign(src.Get());
  // Assign asks for blocks of 65536 bytes until a read delivers nothing: 3 * 65536 + 3392 =
  // 200000, then the closing 0.
  EXPECT_EQ(src->Reads, (std::vector<Cardinal>{65536, 65536, 65536, 3392, 0}));
  EXPECT_TRUE(dst->IsUnicode());
  EXPECT_EQ(Content(dst.Get()), bytes);
  dst->Assign(dst.Get());  // self: unchanged
  EXPECT_EQ(dst->GetSize(), 200000u);
}

TEST(BlobTest, StateErrors) {
  auto b = NewShared<TTestBlob>(false);
  try {
    // The blob has had no EnableRollback, so an explicit request to save a copy is an error.
    b->SaveToRollback();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Blob must be in cached mode");
  }
  EXPECT_THROW(b->SetData(nullptr), EAssertionFailed);
  b->Invalidate();
  Byte x = 0;
  try {
    b->Read(0, 1, &x);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid BLOB");
  }
  EXPECT_THROW(b->Write(0, 1, &x), Exception);
  // Destroying an invalid blob is refused too, and keeps it alive.
  TTestBlob* raw = b.Detach();
  EXPECT_THROW(raw->Free(), Exception);
  raw->Revalidate();
  raw->Free();
}

TEST(BlobTest, SetDataTakesAReference) {
  auto b = NewShared<TCompressedBlob>(false);
  auto d = NewShared<TKyBlobData>();
  const Byte x[2] = {1, 2};
  d->Write(0, 2, x);
  b->SetData(d.Get());
  EXPECT_EQ(d->RefCount(), 2);
  EXPECT_EQ(b->GetSize(), 2u);
  // Setting the same data object again must not count it twice; the blob keeps its one reference
  // and the test keeps the other.
  b->SetData(d.Get());
  EXPECT_EQ(d->RefCount(), 2);
  b = nullptr;
  EXPECT_EQ(d->RefCount(), 1);
}

TEST(BlobTest, PiecesFromAFiller) {
  auto b = NewShared<TCompressedBlob>(false);
  // The order for filling a piece by hand: allocate it at full size, copy the bytes in, set Used,
  // shrink it with CompressPiece and append it last, using the pointer that CompressPiece has
  // updated.
  TPieceHeader* p = TBlob::AllocPiece(b->GetPieceSize());
  std::memcpy(TKyBlobData::PieceData(p), "filled", 6);
  p->Used = 6;
  b->CompressPiece(p);
  b->AppendPiece(p);
  EXPECT_EQ(b->FirstPiece(), p);
  EXPECT_EQ(p->Size, 6);
  EXPECT_EQ(b->GetAsAnsiString(), "filled");
}

}  // namespace
