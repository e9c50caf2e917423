/*
 * Gives blob access to a PostgreSQL large object, either through locally cached pieces or by
 * direct reads and writes on the server. In cached mode ReadBlob loads the whole content and
 * WriteBlob sends it back, each closing the descriptor when done; FIsRead tells that pieces and
 * server agree. Server work first needs a connection with an active transaction, then a current
 * descriptor, which CheckOpened opens or reopens. FPosition mirrors the descriptor's offset on the
 * server, so direct access can skip needless seeks.
 */
#include "PgObjects.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <limits>

namespace {

// One descriptor serves reading, writing and truncation, so a change of operation needs no
// reopening.
constexpr Integer ModeReadWrite = PgLoModeRead | PgLoModeWrite;
// Uncached reads and writes go in calls of at most this size: the messages stay bounded.
constexpr Cardinal MaxTransfer = 16u << 20;

// The server's offsets are int4.
Integer ServerOffset(Cardinal value) {
  // A Cardinal above 2147483647 would turn negative in the cast, so it is refused first.
  if (value > static_cast<Cardinal>(std::numeric_limits<Integer>::max())) {
    throw Exception(u"Large object offset " + UIntToStr(value) + u" is beyond the 2 GB the server addresses");
  }
  return static_cast<Integer>(value);
}

}  // namespace

// ---- TPgSQLLargeObject ------------------------------------------------------------------------

TPgSQLLargeObject::TPgSQLLargeObject(IPgLargeObjectConnection* Connection)
    : TCompressedBlob(false), FConnection(Connection) {}

TPgSQLLargeObject::~TPgSQLLargeObject() { CloseObject(); }

// Throws where it would otherwise return null, so callers use the result untested.
TPgSQLProtocol* TPgSQLLargeObject::GetProtocol() const {
  if (!FConnection) throw Exception(u"Connection is not defined");
  TPgSQLProtocol* protocol = FConnection->GetProtocol();
  if (!protocol) throw Exception(u"Connection is not connected");
  return protocol;
}

// The transaction is required because PostgreSQL keeps a large object descriptor only until the
// transaction ends.
void TPgSQLLargeObject::CheckConnection() const {
  if (!FConnection) throw Exception(u"Connection is not defined");
  if (!FConnection->IsConnected() || !FConnection->GetProtocol()) throw Exception(u"Connection is not connected");
  if (!FConnection->IsInTransaction()) {
    throw Exception(u"Active transaction is required for operations with large objects");
  }
}

// The descriptor counts as usable only while the protocol's IdleReadyCount is the one noted by
// OpenObject. The protocol is asked for directly here, since the class's own GetProtocol throws
// and this method must not.
bool TPgSQLLargeObject::DescriptorCurrent() const noexcept {
  if (!FIsOpened || !FConnection) return false;
  TPgSQLProtocol* protocol = FConnection->GetProtocol();
  return protocol && protocol->IdleReadyCount() == FOpenedAt;
}

void TPgSQLLargeObject::SetOID(Cardinal Value) {
  if (Value == FOID) return;
  // The open descriptor belongs to the old object, so it goes before FOID changes.
  CloseObject();
  FOldOID = FOID;
  FOID = Value;
}

void TPgSQLLargeObject::CreateObject() {
  CheckConnection();
  CloseObject();
  // Passing 0 lets the server choose the OID. SetOID then keeps the previous one in FOldOID.
  SetOID(GetProtocol()->lo_create(0));
  OpenObject();
}

void TPgSQLLargeObject::OpenObject() {
  CheckConnection();
  CloseObject();
  TPgSQLProtocol* protocol = GetProtocol();
  FObjHandle = protocol->lo_open(FOID, ModeReadWrite);
  // Read after lo_open has returned, so whatever that call does to the count is already included.
  FOpenedAt = protocol->IdleReadyCount();
  FIsOpened = true;
  FPosition = 0;
}

void TPgSQLLargeObject::CloseObject() noexcept {
  if (FIsOpened) {
    // A descriptor of an ended transaction is gone; its number may be another object's now.
    if (DescriptorCurrent() && FConnection->IsConnected() && FConnection->IsInTransaction()) {
      try {
        GetProtocol()->lo_close(FObjHandle);
      } catch (...) {
        // closing never fails
      }
    }
  }
  // The local state is reset whether or not lo_close was sent or succeeded, so the next use opens
  // a new descriptor.
  FIsOpened = false;
  FPosition = 0;
}

void TPgSQLLargeObject::CheckCreated() {
  if (!IsCreated()) CreateObject();
}

void TPgSQLLargeObject::CheckOpened() {
  // A stale descriptor is only forgotten, not closed on the server, and OpenObject then starts at
  // offset 0.
  if (FIsOpened && !DescriptorCurrent()) {
    FIsOpened = false;
    FPosition = 0;
  }
  if (!FIsOpened) OpenObject();
}

Integer TPgSQLLargeObject::Seek(Integer Offset, Integer Origin) {
  CheckConnection();
  CheckOpened();
  // The position comes from the server's answer, so an offset of 0 from the end also yields the
  // object's size.
  FPosition = GetProtocol()->lo_lseek(FObjHandle, Offset, Origin);
  return FPosition;
}

void TPgSQLLargeObject::WriteBlob() {
  KY_ASSERT(FCached);
  CheckConnection();
  // Creation comes first, because opening needs an OID.
  CheckCreated();
  CheckOpened();
  try {
    Seek(0, PgLoSeekSet);
    TPgSQLProtocol* protocol = GetProtocol();
    const Integer chunkSize = GetPieceSize();
    Int64 total = 0;
    for (TPieceHeader* piece = FirstPiece(); piece; piece = piece->Next) {
      const Byte* data = TKyBlobData::PieceData(piece);
      Integer done = 0;
      while (done < piece->Used) {
        const Integer chunk = std::min(piece->Used - done, chunkSize);
        const Integer written = protocol->lo_write(FObjHandle, data + done, chunk);
        // A short write is accepted and the loop sends the rest. Zero or less would make it run
        // forever, and more than was asked would spoil the offsets, so both throw.
        if (written <= 0 || written > chunk) {
          throw Exception(u"The server wrote " + IntToStr(written) + u" of " + IntToStr(chunk) +
                          u" bytes of a large object");
        }
        done += written;
        FPosition += written;
        total += written;
      }
    }
    // A shorter content must not keep the old object's tail.
    protocol->lo_truncate(FObjHandle, ServerOffset(static_cast<Cardinal>(total)));
  } catch (...) {
    CloseObject();
    throw;
  }
  CloseObject();
  // The pieces are the server's content now.
  FIsRead = true;
}

void TPgSQLLargeObject::ReadBlob() {
  CheckConnection();
  CheckOpened();
  // The old pieces are dropped only once a descriptor is open; a missing transaction or a failed
  // open leaves them in place.
  FData->Clear();
  FIsRead = false;
  try {
    Seek(0, PgLoSeekSet);
    TPgSQLProtocol* protocol = GetProtocol();
    const Integer pieceSize = GetPieceSize();
    for (;;) {
      TPieceHeader* piece = AllocPiece(pieceSize);
      Integer n = 0;
      try {
        n = protocol->lo_read(FObjHandle, TKyBlobData::PieceData(piece), pieceSize);
      } catch (...) {
        // Until AppendPiece takes it, the piece belongs to this loop and must be freed here.
        FreePiece(piece);
        throw;
      }
      piece->Used = n;
      FPosition += n;
      // Reached when the size is an exact multiple of pieceSize, or zero: the last full piece did
      // not show the end, so one more read returns nothing.
      if (n == 0) {
        FreePiece(piece);
        break;
      }
      // Only the last piece can be this short, because a short read also ends the loop.
      if (n < pieceSize / 2) CompressPiece(piece);
      AppendPiece(piece);
      if (n < pieceSize) break;
    }
  } catch (...) {
    // Part of the content is no content: the next use reads it again.
    FData->Clear();
    CloseObject();
    throw;
  }
  FIsRead = true;
  CloseObject();
}

// An object without an OID has nothing on the server to load, so its local pieces stand as they
// are.
void TPgSQLLargeObject::CheckRead() {
  if (FCached && FOID != 0 && !FIsRead) ReadBlob();
}

Cardinal TPgSQLLargeObject::GetSize() {
  if (FOID != 0 && !FIsRead) ReadBlob();
  if (FCached) return TCompressedBlob::GetSize();
  if (FOID == 0) return 0;
  // This leaves FPosition at the end; a later Read or Write notices the difference and seeks.
  return static_cast<Cardinal>(Seek(0, PgLoSeekEnd));
}

void TPgSQLLargeObject::SetSize(Cardinal Value) {
  TCompressedBlob::SetSize(Value);
  if (FOID != 0) Truncate(Value);
}

// Returns the bytes delivered, fewer than Count when the object ends early. Count 0 asks for
// everything from Position on, so Dest must have room for that.
Cardinal TPgSQLLargeObject::Read(Cardinal Position, Cardinal Count, void* Dest) {
  if (FCached) {
    CheckRead();
    return TCompressedBlob::Read(Position, Count, Dest);
  }
  CheckConnection();
  CheckOpened();
  if (Count == 0) {
    // To the end, as for every blob.
    const Cardinal end = static_cast<Cardinal>(Seek(0, PgLoSeekEnd));
    if (end <= Position) return 0;
    Count = end - Position;
  }
  const Integer start = ServerOffset(Position);
  // Consecutive reads continue where the last one stopped and save this round trip.
  if (start != FPosition) Seek(start, PgLoSeekSet);
  TPgSQLProtocol* protocol = GetProtocol();
  Cardinal done = 0;
  while (done < Count) {
    // A 40 MB read goes out as calls of 16, 16 and 8 MB.
    const Integer chunk = static_cast<Integer>(std::min(Count - done, MaxTransfer));
    const Integer n = protocol->lo_read(FObjHandle, static_cast<Byte*>(Dest) + done, chunk);
    FPosition += n;
    done += static_cast<Cardinal>(n);
    if (n < chunk) break;
  }
  return done;
}

void TPgSQLLargeObject::Write(Cardinal Position, Cardinal Count, const void* Source) {
  if (FCached) {
    // Loaded first: a partial write changes the server's content, and a later load must not
    // undo it.
    CheckRead();
    TCompressedBlob::Write(Position, Count, Source);
    return;
  }
  CheckConnection();
  // The first uncached write creates the object, even when Count is 0.
  CheckCreated();
  CheckOpened();
  const Integer start = ServerOffset(Position);
  if (start != FPosition) Seek(start, PgLoSeekSet);
  TPgSQLProtocol* protocol = GetProtocol();
  Cardinal done = 0;
  while (done < Count) {
    const Integer chunk = static_cast<Integer>(std::min(Count - done, MaxTransfer));
    const Integer written = protocol->lo_write(FObjHandle, static_cast<const Byte*>(Source) + done, chunk);
    if (written <= 0 || written > chunk) {
      throw Exception(u"The server wrote " + IntToStr(written) + u" of " + IntToStr(chunk) +
                      u" bytes of a large object");
    }
    FPosition += written;
    done += static_cast<Cardinal>(written);
  }
}

// Shortens the local pieces and, once an OID exists, the server's object at once. In cached mode
// too this needs an active transaction.
void TPgSQLLargeObject::Truncate(Cardinal NewSize) {
  TCompressedBlob::Truncate(NewSize);
  if (FOID == 0) return;
  const Integer size = ServerOffset(NewSize);
  CheckConnection();
  // The object's own descriptor is open for writing too.
  CheckOpened();
  GetProtocol()->lo_truncate(FObjHandle, size);
}

// Empties the server's object but leaves it and its OID in existence.
void TPgSQLLargeObject::Clear() {
  TCompressedBlob::Clear();
  Truncate(0);
}

void TPgSQLLargeObject::Commit() {
  TCompressedBlob::Commit();
  ResetOldOID();
}

void TPgSQLLargeObject::Cancel() {
  TCompressedBlob::Cancel();
  ResetOldOID();
}

// Only the descriptor is released: the object on the server and the loaded pieces remain.
void TPgSQLLargeObject::FreeBlob() { CloseObject(); }

void TPgSQLLargeObject::Disconnect() { CloseObject(); }

// The clone refers to the same server object but gets neither the pieces nor the descriptor; it
// opens its own when needed.
TSharedRef<TPgSQLLargeObject> TPgSQLLargeObject::CreateClone() const {
  TSharedRef<TPgSQLLargeObject> clone = NewShared<TPgSQLLargeObject>(FConnection);
  clone->FIsUnicode = FIsUnicode;
  clone->FOID = FOID;
  clone->FOldOID = FOID;
  return clone;
}

// ---- TPgRefCursor -----------------------------------------------------------------------------------

UnicodeString TPgRefCursor::GetQuotedCursorName() const { return QuotedStr(FCursorName, u'"'); }
