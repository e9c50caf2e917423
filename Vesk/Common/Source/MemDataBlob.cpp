// Shared objects, blob content and blobs of unit MemData.
#include "MemData.h"

#include "CLRClasses.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Keeps reference-counted objects and blobs whose bytes live in a linked chain of heap pieces,
// each a header followed by its payload. Blob reads, writes and size changes run on that chain;
// the text accessors sit on top and convert between UTF-16 and the system's 8-bit code page as the
// width flag demands. For cached editing, the earlier content and width are set aside as a
// rollback copy, which can be viewed in place of the current content, dropped by a commit or
// restored by a cancel. Edits have to deal with that copy before they touch the bytes.
UnicodeString DecimalText(Int64 value) { return FromLatin1(std::to_string(value)); }

// 8-bit text of the system code page <-> UTF-16.
WideString AnsiBytesToWide(const TBytes& bytes) { return Encoding::ANSI()->GetWideString(bytes); }
TBytes WideToAnsiBytes(const WideString& text) { return Encoding::ANSI()->GetBytes(UnicodeStringView(text)); }

// Positions and sizes are handed over as Cardinal, so content may not grow past that type's range;
// sums are formed in UInt64 so that this limit can be tested without wrapping.
constexpr UInt64 kMaxContent = std::numeric_limits<Cardinal>::max();

}  // namespace

// ---------------------------------------------------------------------------------------
// TSharedObject
// ---------------------------------------------------------------------------------------

void TSharedObject::Free() {
  // The count must still be positive on entry: with 2 a call just lowers it to 1, and the next
  // call destroys the object.
  if (FRefCount <= 0) {
    AssertFailedW(ClassName() + u".Free RefCount = " + DecimalText(FRefCount), __FILE__, __LINE__);
  }
  if (FRefCount == 1) {
    // Runs while the object is still whole; once the delete has happened, neither this method nor
    // the caller may touch a member.
    BeforeDestruction();
    delete this;
  } else {
    --FRefCount;
  }
}

void* TSharedObject::GetGCHandle() {
  if (!FGCHandle) FGCHandle = static_cast<void*>(this);
  return FGCHandle;
}

void TSharedObject::ToVariant(Variant& V) {
  V.Clear();
  V = Variant::FromObject(this);
}

// An empty or null variant and a stored null object all give nullptr, whereas an object of an
// unrelated class raises an exception. The reference count is not raised here.
TSharedObject* TSharedObject::FromVariant(const Variant& V) {
  if (V.IsEmpty() || V.IsNull()) return nullptr;
  KY_ASSERT(V.VType() == varByRef);
  TObject* obj = V.AsObject();
  if (!obj) return nullptr;
  auto* shared = dynamic_cast<TSharedObject*>(obj);
  if (!shared) throw Exception(u"Invalid SharedObject");
  return shared;
}

// ---------------------------------------------------------------------------------------
// TKyBlobData
// ---------------------------------------------------------------------------------------

TKyBlobData::~TKyBlobData() { FreeAllPieces(); }

// Folds the address into 32 bits as the owner tag stamped on chained pieces. Since it depends on
// the address, pieces handed to another object must be stamped again, as CopyTo does.
Integer TKyBlobData::IdentityCode() const {
  const auto addr = static_cast<UInt64>(reinterpret_cast<std::uintptr_t>(this));
  auto code = static_cast<Integer>(static_cast<Cardinal>(addr ^ (addr >> 32)));
  // 0 marks a piece in no chain; an address whose halves cancel out must not look so.
  return code != 0 ? code : 1;
}

TPieceHeader* TKyBlobData::LastPiece() const {
  TPieceHeader* p = FFirstPiece;
  while (p && p->Next) p = p->Next;
  return p;
}

void TKyBlobData::FreeAllPieces() {
  TPieceHeader* p = FFirstPiece;
  while (p) {
    // The link has to be read before the piece is freed, because it lies inside the freed block.
    TPieceHeader* next = p->Next;
    Marshal::FreeHGlobal(p);
    p = next;
  }
  FFirstPiece = nullptr;
}

Cardinal TKyBlobData::GetDataSize() const {
  UInt64 size = 0;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) size += static_cast<Cardinal>(p->Used);
  return static_cast<Cardinal>(size);
}

TPieceHeader* TKyBlobData::AllocPiece(Integer Size) {
  KY_ASSERT(Size > 0);
  // Header and payload share one block, so freeing the header pointer releases both. The payload
  // is left unset, and Used = 0 marks it as holding no content yet.
  auto* piece = static_cast<TPieceHeader*>(Marshal::AllocHGlobal(static_cast<NativeInt>(sizeof(TPieceHeader)) + Size));
  piece->Blob = 0;
  piece->Size = Size;
  piece->Used = 0;
  piece->Prev = nullptr;
  piece->Next = nullptr;
  return piece;
}

// Resizes a piece whether or not it is chained. The block may move, so Piece is updated for the
// caller and older copies of the pointer become invalid. Size 0 frees the piece and sets Piece to
// nullptr.
void TKyBlobData::ReallocPiece(TPieceHeader*& Piece, Integer Size) {
  KY_ASSERT(Size >= 0);
  KY_ASSERT(Piece->Blob == 0 || Piece->Blob == IdentityCode());
  if (Size == 0) {
    FreePiece(Piece);
    Piece = nullptr;
    return;
  }
  if (Size == Piece->Size) return;
  auto* moved = static_cast<TPieceHeader*>(Marshal::ReallocHGlobal(Piece, static_cast<NativeInt>(sizeof(TPieceHeader)) + Size));
  moved->Size = Size;
  // Shrinking cuts off the tail of the payload, so the used count must not reach past the new
  // capacity.
  if (moved->Used > Size) moved->Used = Size;
  // Neighbours, or the chain head, still point to the old address and must be redirected; a piece
  // in no chain has none.
  if (moved->Blob != 0) {
    if (moved->Prev) {
      moved->Prev->Next = moved;
    } else {
      FFirstPiece = moved;
    }
    if (moved->Next) moved->Next->Prev = moved;
  }
  Piece = moved;
}

void TKyBlobData::FreePiece(TPieceHeader* Piece) {
  if (!Piece) return;
  // A chained piece is unlinked first, otherwise its neighbours would keep pointers to freed
  // memory.
  if (Piece->Blob != 0) DeletePiece(Piece);
  Marshal::FreeHGlobal(Piece);
}

// Hands the piece to the chain, which frees it from then on. The piece must not be in a chain
// already, since its links are overwritten.
void TKyBlobData::AppendPiece(TPieceHeader* Piece) {
  Piece->Blob = IdentityCode();
  Piece->Next = nullptr;
  TPieceHeader* last = LastPiece();
  if (last) {
    last->Next = Piece;
    Piece->Prev = last;
  } else {
    FFirstPiece = Piece;
    Piece->Prev = nullptr;
  }
}

// Unlinks without freeing: the caller owns the piece afterwards. Resetting the tag to 0 lets
// FreePiece and ReallocPiece treat it as unchained.
void TKyBlobData::DeletePiece(TPieceHeader* Piece) {
  KY_ASSERT(Piece->Blob == IdentityCode());
  if (Piece == FFirstPiece) {
    FFirstPiece = Piece->Next;
    if (FFirstPiece) FFirstPiece->Prev = nullptr;
  } else {
    if (Piece->Prev) Piece->Prev->Next = Piece->Next;
    if (Piece->Next) Piece->Next->Prev = Piece->Prev;
  }
  Piece->Prev = nullptr;
  Piece->Next = nullptr;
  Piece->Blob = 0;
}

// Gives back spare capacity; a piece with no used bytes is freed altogether and Piece becomes
// nullptr.
void TKyBlobData::CompressPiece(TPieceHeader*& Piece) {
  if (Piece->Used < Piece->Size) ReallocPiece(Piece, Piece->Used);
}

// Copies up to Count bytes and returns how many were copied. Count 0 means everything from
// Position on, so callers wanting no bytes must not call. A request past the end is shortened:
// with 10 bytes stored, Read(8, 5) returns 2.
Cardinal TKyBlobData::Read(Cardinal Position, Cardinal Count, void* Dest) {
  const UInt64 size = GetSize();
  if (!FFirstPiece || Position > size) return 0;
  UInt64 count = Count == 0 ? size : Count;
  if (Position + count > size) count = size - Position;
  const UInt64 end = Position + count;
  auto* out = static_cast<Byte*>(Dest);
  UInt64 copied = 0;
  UInt64 start = 0;
  for (TPieceHeader* p = FFirstPiece; p && start < end; p = p->Next) {
    const UInt64 used = static_cast<Cardinal>(p->Used);
    // Pieces wholly before Position are skipped. With pieces of 4 and 6 bytes, Read(3, 4) takes 1
    // byte at offset 3 of the first and 3 bytes at offset 0 of the second.
    if (start + used > Position) {
      const UInt64 offset = Position > start ? Position - start : 0;
      const UInt64 length = start + used > end ? end - (start + offset) : used - offset;
      if (length > 0) std::memcpy(out + copied, PieceData(p) + offset, static_cast<std::size_t>(length));
      copied += length;
    }
    start += used;
  }
  return static_cast<Cardinal>(copied);
}

// Overwrites from Position and extends the content where needed; a Position past the end is pulled
// back to the end, so no gap arises. Even a Count of 0 clears the null flag, which leaves an empty
// but non-null value.
void TKyBlobData::Write(Cardinal Position, Cardinal Count, const void* Source) {
  const UInt64 size = GetSize();
  UInt64 position = std::min<UInt64>(Position, size);
  const UInt64 end = position + Count;
  if (end > kMaxContent) throw ERangeError(u"Blob size exceeds 4294967295 bytes");
  FIsNull = false;
  // Spare capacity may be filled only in the last piece that holds content or behind it:
  // growing a piece that has content behind it would move that content instead of
  // overwriting it.
  TPieceHeader* lastContent = nullptr;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) {
    if (p->Used > 0) lastContent = p;
  }
  bool behindContent = lastContent == nullptr;
  const auto* in = static_cast<const Byte*>(Source);
  UInt64 taken = 0;
  UInt64 start = 0;
  TPieceHeader* p = FFirstPiece;
  while (start < end) {
    if (!p) {
      const Integer capacity =
          static_cast<Integer>(std::min<UInt64>(Count, std::max(FPieceSize, FLargePieceSize)));
      p = AllocPiece(capacity);
      AppendPiece(p);
    }
    if (p == lastContent) behindContent = true;
    const UInt64 capacity = static_cast<Cardinal>(behindContent ? p->Size : p->Used);
    // Take a last piece with Size 10 and Used 6 and a Write(6, 8): 4 bytes fill its spare room and
    // raise Used to 10, and the remaining 4 go into the following piece, allocated if there is
    // none.
    if (start + capacity > position) {
      const UInt64 offset = position > start ? position - start : 0;
      const UInt64 length = start + capacity > end ? end - (start + offset) : capacity - offset;
      KY_ASSERT(static_cast<UInt64>(p->Used) >= offset);
      if (length > 0) std::memcpy(PieceData(p) + offset, in + taken, static_cast<std::size_t>(length));
      taken += length;
      if (offset + length > static_cast<UInt64>(p->Used)) p->Used = static_cast<Integer>(offset + length);
    }
    start += static_cast<Cardinal>(p->Used);
    p = p->Next;
  }
}

// Cuts by lowering used counts: pieces of 4, 6 and 5 bytes cut to 7 become 4, 3 and 0. The emptied
// pieces stay allocated, and Write can refill them. A NewSize above the current size changes
// nothing; 0 frees the chain but leaves the null flag alone.
void TKyBlobData::Truncate(Cardinal NewSize) {
  if (NewSize == 0) {
    FreeAllPieces();
    return;
  }
  UInt64 before = 0;
  bool found = false;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) {
    const UInt64 used = static_cast<Cardinal>(p->Used);
    if (found) {
      p->Used = 0;
    } else if (before + used >= NewSize) {
      p->Used = static_cast<Integer>(NewSize - before);
      found = true;
    }
    before += used;
  }
}

void TKyBlobData::SetSize(Cardinal Value) {
  const Cardinal size = GetSize();
  if (Value < size) {
    Truncate(Value);
  } else if (Value > size) {
    // One zero-filled piece for the growth; a growth beyond the piece size limit of a
    // signed 32-bit capacity takes several.
    UInt64 rest = Value - size;
    while (rest > 0) {
      const auto chunk = static_cast<Integer>(
          std::min<UInt64>(rest, static_cast<UInt64>(std::numeric_limits<Integer>::max()) - sizeof(TPieceHeader)));
      TPieceHeader* piece = AllocPiece(chunk);
      // AllocPiece leaves the payload unset, so the growth must be zeroed before it counts as
      // content.
      std::memset(PieceData(piece), 0, static_cast<std::size_t>(chunk));
      piece->Used = chunk;
      AppendPiece(piece);
      rest -= static_cast<UInt64>(chunk);
    }
  }
}

void TKyBlobData::Clear() {
  Truncate(0);
  FIsNull = true;
}

// Dest receives the original pieces and this object keeps a compacted copy in a single piece. What
// Dest held before is freed.
void TKyBlobData::CopyTo(TKyBlobData* Dest) {
  KY_ASSERT(Dest != nullptr && Dest != this);
  Dest->Truncate(0);
  Dest->FIsNull = FIsNull;
  if (!FFirstPiece) return;
  const Cardinal size = GetSize();
  TPieceHeader* compact = nullptr;
  if (size > 0) {
    compact = AllocPiece(static_cast<Integer>(std::min<UInt64>(size, std::numeric_limits<Integer>::max())));
    // Must happen while the old chain is still attached here, because Read walks it.
    compact->Used = static_cast<Integer>(Read(0, compact->Size, PieceData(compact)));
  }
  // Dest takes over the chain; the pieces carry Dest's identity from now on, so that Dest
  // can delete and free them.
  const Integer destCode = Dest->IdentityCode();
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) p->Blob = destCode;
  Dest->FFirstPiece = FFirstPiece;
  FFirstPiece = nullptr;
  if (compact) AppendPiece(compact);
}

// ---------------------------------------------------------------------------------------
// TBlob
// ---------------------------------------------------------------------------------------

TBlob::TBlob(bool IsUnicode) : FIsUnicode(IsUnicode), Test(BlobValid) {
  // Construction cannot reach an override; the base form is the one every blob uses.
  FData = TBlob::CreateBlobData();
}

TBlob::~TBlob() { Test = 0; }

TSharedRef<TKyBlobData> TBlob::CreateBlobData() { return NewShared<TKyBlobData>(); }

void TBlob::CheckValid() const {
  if (Test != BlobValid) throw Exception(u"Invalid BLOB");
}

bool TBlob::IsNull() const {
  TPieceHeader* first = FData->FirstPiece();
  return FData->GetIsNull() && (!first || first->Used == 0);
}

// Shares the given content instead of copying it, so a later edit shows in each holder. Not
// allowed while the rollback view is on, and null is refused.
void TBlob::SetData(TKyBlobData* Value) {
  if (Value == FData.Get()) return;
  KY_ASSERT(!GetUseRollback() && Value != nullptr);
  FData = TSharedRef<TKyBlobData>::Share(Value);
}

void TBlob::CheckCached() const {
  if (!FNeedRollback) throw Exception(u"Blob must be in cached mode");
}

void TBlob::SaveToRollback() {
  CheckCached();
  TSharedRef<TKyBlobData> rollback = CreateBlobData();
  // The pieces move into the rollback copy while FData remains the same object with a fresh copy
  // of the bytes, so others sharing it still see the current content.
  FData->CopyTo(rollback.Get());
  FRollback = std::move(rollback);
  FRollbackIsUnicode = FIsUnicode;
}

void TBlob::SetUseRollback(bool Value) {
  if (Value) {
    // Without a rollback copy there is nothing to show and the call does nothing. A second
    // switch-on is ignored too; it would otherwise park the rollback copy over the current
    // content.
    if (!FStoredData && FRollback) {
      FStoredData = std::move(FData);
      FData = FRollback;
      FStoredIsUnicode = FIsUnicode;
      FIsUnicode = FRollbackIsUnicode;
    }
  } else if (FStoredData) {
    FData = std::move(FStoredData);
    FIsUnicode = FStoredIsUnicode;
  }
}

void TBlob::Commit() {
  // Brings the parked current content back into FData before the rollback copy is dropped;
  // otherwise the old content would stay in place.
  SetUseRollback(false);
  FRollback = nullptr;
}

// Leaves the view first, then puts the saved content and its width back together. Without a
// rollback copy the current content stays.
void TBlob::Cancel() {
  SetUseRollback(false);
  if (FRollback) {
    FData = std::move(FRollback);
    FIsUnicode = FRollbackIsUnicode;
  }
}

Cardinal TBlob::GetSize() { return FData->GetSize(); }

void TBlob::SetSize(Cardinal Value) { FData->SetSize(Value); }

Cardinal TBlob::Read(Cardinal Position, Cardinal Count, void* Dest) {
  CheckValid();
  return FData->Read(Position, Count, Dest);
}

void TBlob::Write(Cardinal Position, Cardinal Count, const void* Source) {
  CheckValid();
  CheckRollback();
  FData->Write(Position, Count, Source);
}

void TBlob::Truncate(Cardinal NewSize) {
  CheckRollback();
  FData->Truncate(NewSize);
}

void TBlob::Clear() {
  if (IsNull()) {
    // Only pieces without content can be left here, so they are released without involving the
    // rollback copy.
    if (FData->FirstPiece()) FData->Clear();
    return;
  }
  CheckRollback();
  FData->Clear();
}

void TBlob::Assign(TBlob* Source) {
  KY_ASSERT(Source != nullptr);
  if (Source == this) return;
  // Clearing first lets the width change below take its empty-content path, so nothing is
  // re-encoded and the source bytes are then copied as they are.
  Clear();
  SetIsUnicode(Source->FIsUnicode);
  constexpr Cardinal kChunk = 65536;
  std::vector<Byte> buffer(kChunk);
  Cardinal offset = 0;
  for (;;) {
    // At the end of the content Read returns 0, which ends the loop: 150000 bytes arrive as 65536,
    // 65536 and 18928.
    const Cardinal n = Source->Read(offset, kChunk, buffer.data());
    if (n == 0) break;
    Write(offset, n, buffer.data());
    offset += n;
  }
}

void TBlob::SetIsUnicode(bool Value) {
  if (Value == FIsUnicode) return;
  // Under the view the current content is parked: re-encoding would write into the
  // rollback copy and leave the parked content in the wrong width.
  KY_ASSERT_MSG(!GetUseRollback(), "Blob width cannot change while the rollback view is on");
  // The old width goes into the rollback copy with the old bytes: it must be saved before
  // the flag changes.
  CheckRollback();
  if (GetSize() == 0) {
    FIsUnicode = Value;
    return;
  }
  // The text must be decoded under the old width before the flag flips, then stored again under
  // the new one.
  const UnicodeString text = GetAsString();
  FIsUnicode = Value;
  SetAsString(text);
}

TBytes TBlob::GetAsBytes() {
  TBytes bytes(GetSize());
  // The guard also matters because a Count of 0 would ask Read for everything.
  if (!bytes.empty()) bytes.resize(Read(0, static_cast<Cardinal>(bytes.size()), bytes.data()));
  return bytes;
}

void TBlob::SetAsBytes(const TBytes& Value) {
  // Clear drops the old bytes and makes the blob null; the Write that follows lifts the null
  // state, even for an empty array.
  Clear();
  Write(0, static_cast<Cardinal>(Value.size()), Value.data());
}

UnicodeString TBlob::GetAsString() { return GetAsWideString(); }

void TBlob::SetAsString(const UnicodeString& Value) { SetAsWideString(Value); }

// Text in the blob's own width is handed out as stored; the other width converts through
// the system's 8-bit (ANSI) code page.
WideString TBlob::GetAsWideString() {
  const Cardinal size = GetSize();
  if (FIsUnicode) {
    // Rounds up so that an odd byte count fits: 5 bytes give 3 units, the last one padded with a
    // zero byte.
    WideString text((static_cast<std::size_t>(size) + 1) / 2, u'\0');
    if (size > 0) Read(0, size, text.data());
    return text;
  }
  const TBytes bytes = GetAsBytes();
  return AnsiBytesToWide(bytes);
}

void TBlob::SetAsWideString(const WideString& Value) {
  if (FIsUnicode) {
    Clear();
    // Write counts bytes, and a UTF-16 unit takes two.
    Write(0, static_cast<Cardinal>(Value.size() * 2), Value.data());
  } else {
    SetAsBytes(WideToAnsiBytes(Value));
  }
}

// An 8-bit blob returns its bytes unchanged; a UTF-16 one is converted, and characters the code
// page lacks do not survive.
AnsiString TBlob::GetAsAnsiString() {
  if (FIsUnicode) {
    const TBytes bytes = WideToAnsiBytes(GetAsWideString());
    return AnsiString(bytes.begin(), bytes.end());
  }
  const TBytes bytes = GetAsBytes();
  return AnsiString(bytes.begin(), bytes.end());
}

void TBlob::SetAsAnsiString(const AnsiString& Value) {
  if (FIsUnicode) {
    SetAsWideString(AnsiBytesToWide(TBytes(Value.begin(), Value.end())));
  } else {
    Clear();
    Write(0, static_cast<Cardinal>(Value.size()), Value.data());
  }
}
