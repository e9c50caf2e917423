// Record storage of the data-access layer: data-type codes, field descriptors, the record
// block allocator and the string heap, reference-counted shared objects, blob content
// kept as a chain of raw pieces, and blobs with their rollback copy.
//
// The byte layouts declared here (item and block headers, string-heap chunks, blob piece
// headers, record slots) are shared with the server layer's value converters, which write
// straight into them: they are packed and must not change.
//
// Layout of this header, in order: data-type codes; forward declarations; record blocks
// and string heap; shared objects and blob content; blobs; field descriptors and the
// record-store class information; record layout and field values (TData); the in-memory
// record store (TMemData).
#pragma once

#include "KyTypes.h"
#include "RtlClasses.h"
#include "RtlExcept.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

// ---------------------------------------------------------------------------------------
// Data-type codes
// ---------------------------------------------------------------------------------------

// Code 0: a type without a code of its own. Code 29 is not used. The server layer adds its
// own codes from 100 on.
constexpr Word dtUnknown = 0;
constexpr Word dtString = 1;
constexpr Word dtExtString = 2;
constexpr Word dtWideString = 3;
constexpr Word dtExtWideString = 4;
constexpr Word dtFixedChar = 5;
constexpr Word dtFixedWideChar = 6;
constexpr Word dtInt8 = 7;
constexpr Word dtInt16 = 8;
constexpr Word dtInt32 = 9;
constexpr Word dtInt64 = 10;
constexpr Word dtUInt8 = 11;
constexpr Word dtUInt16 = 12;
constexpr Word dtUInt32 = 13;
constexpr Word dtUInt64 = 14;
constexpr Word dtSingle = 15;
constexpr Word dtFloat = 16;
constexpr Word dtExtended = 17;
constexpr Word dtMoney = 18;
constexpr Word dtCurrency = 19;
constexpr Word dtFMTBCD = 20;
constexpr Word dtDate = 21;
constexpr Word dtTime = 22;
constexpr Word dtDateTime = 23;
constexpr Word dtSQLTimeStamp = 24;
constexpr Word dtSQLTimeStampOffset = 25;
constexpr Word dtBoolean = 26;
constexpr Word dtBytes = 27;
constexpr Word dtVarBytes = 28;
constexpr Word dtExtVarBytes = 30;
constexpr Word dtBlob = 31;
constexpr Word dtMemo = 32;
constexpr Word dtWideMemo = 33;
constexpr Word dtVariant = 34;
constexpr Word dtObject = 35;
constexpr Word dtReference = 36;
constexpr Word dtArray = 37;
constexpr Word dtTable = 38;
constexpr Word dtGuid = 39;
constexpr Word dtCursor = 40;

// Limit on the element count of array values.
constexpr Integer MaxArrayItem = 100;

// ---------------------------------------------------------------------------------------
// Forward declarations
// ---------------------------------------------------------------------------------------

class TSharedObject;
class TKyBlobData;
class TVariantObject;
class TBlob;
class TCompressedBlob;
class TFieldDesc;
class TFieldDescs;
class TFieldDescClass;
class TDataClass;
class TData;
class TMemData;

// ---------------------------------------------------------------------------------------
// Record blocks
// ---------------------------------------------------------------------------------------

enum TItemStatus : Byte { isUnmodified, isUpdated, isAppended, isDeleted };
enum TUpdateRecAction : Byte { urFail, urAbort, urSkip, urRetry, urApplied, urNone, urSuspended };
enum TItemFilterState : Byte { fsNotChecked, fsNotOmitted, fsOmitted };

#pragma pack(push, 1)
struct TItemHeader;

// Start of every record block; the block's item slots follow it immediately.
struct TBlockHeader {
  Word ItemCount;  // item slots in the block
  Word UsedItems;  // slots in use
  TBlockHeader* Prev;
  TBlockHeader* Next;
};

// Precedes every record buffer in a block. The block manager sets Block, Prev/Next (while
// the item is free) and Flag; the record store owns the rest.
struct TItemHeader {
  TBlockHeader* Block;
  TItemHeader* Prev;
  TItemHeader* Next;
  TItemHeader* Rollback;
  TItemStatus Status;
  TUpdateRecAction UpdateResult;
  Integer Order;
  Integer SavedOrder;
  Byte Flag;  // ItemFree or ItemInUse
  TItemFilterState FilterResult;
};
#pragma pack(pop)

static_assert(sizeof(void*) != 8 || sizeof(TBlockHeader) == 20, "packed block header");
static_assert(sizeof(void*) != 8 || sizeof(TItemHeader) == 44, "packed item header");

// Hands out record items (an item header followed by RecordSize bytes of record buffer)
// from blocks allocated whole. Owns every block in its block list; a stand-alone block
// belongs to whoever asked for it and must be given back with FreeBlock(Block, true).
class TBlockManager {
public:
  static constexpr Byte ItemFree = 0xDD;
  static constexpr Byte ItemInUse = 0xEE;

  Integer RecordSize = 0;              // record bytes per item; set before the first item
  TItemHeader* FirstFree = nullptr;    // head of the free list
  TBlockHeader* FirstBlock = nullptr;  // head of the block list
  Word DefaultItemCount = 25;          // slots per block that the manager allocates itself

  TBlockManager() = default;
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;
  ~TBlockManager();

  // A new block for ItemCount slots with uninitialised slots (the caller fills them). Not
  // stand-alone: linked at the head of the block list. Raises when the block would exceed
  // the signed 32-bit size limit; nothing is allocated then.
  TBlockHeader* AllocBlock(Word ItemCount, bool StandAloneBlock = false);
  // Unlinks (unless stand-alone) and releases a block; its items must be in no list.
  void FreeBlock(TBlockHeader* Block, bool StandAloneBlock = false);
  // Releases every listed block (oldest first) and empties the free list.
  void FreeAllBlocks();
  // Empties the free list without walking it (it may run through released blocks); the
  // free slots of the listed blocks are unlinked and stay out of it.
  void DropFreeList();

  TItemHeader* AllocItem();
  // Returns an item; releases its block when it was the block's last item in use.
  void FreeItem(TItemHeader* Item);

  void PutRecord(TItemHeader* Item, const void* RecBuf) const;
  void GetRecord(TItemHeader* Item, void* RecBuf) const;
  void CopyRecord(TItemHeader* ItemSrc, TItemHeader* ItemDest) const;
  static Byte* GetRecordPtr(TItemHeader* Item) {
    return reinterpret_cast<Byte*>(Item) + sizeof(TItemHeader);
  }

  // Slot Index (0-based) of a block laid out for this manager's RecordSize.
  TItemHeader* GetItem(TBlockHeader* Block, Integer Index) const {
    return reinterpret_cast<TItemHeader*>(reinterpret_cast<Byte*>(Block) + sizeof(TBlockHeader) +
                                          static_cast<std::size_t>(Index * ItemSize()));
  }
  // Bytes a block of ItemCount slots of RecordSize bytes takes, header included.
  static Int64 GetBlockSize(Integer ItemCount, Integer RecordSize);

private:
  void AddFreeBlock();
  Int64 ItemSize() const { return static_cast<Int64>(sizeof(TItemHeader)) + RecordSize; }
};

// ---------------------------------------------------------------------------------------
// String heap
// ---------------------------------------------------------------------------------------

// Buffers for the values that records keep outside themselves (dtExtString,
// dtExtWideString, dtExtVarBytes). Every buffer is a chunk: a 32-bit size, a 16-bit
// reference word, then the data; the heap hands out the data address, so the reference
// word is the Word right before the data and the size the Integer before that.
// Requests up to 2000 bytes come from 16384-byte heap blocks with 250 free lists of
// 8-byte size classes; larger ones from system memory.
class TStringHeap {
public:
  static constexpr Integer BlockSize = 16384;   // bytes of a heap block
  static constexpr Integer BlockUsable = 16376; // after the link to the previous block
  static constexpr Integer SmallTabCount = 250; // size classes 1..250 (8..2000 bytes)
  static constexpr Integer MaxSmallSize = SmallTabCount * 8;
  static constexpr Integer ChunkHeaderSize = 6;
  static constexpr Word RefReleased = 100;  // reference word of a chunk in a free list
  static constexpr Word RefOneHolder = 101; // reference word of a chunk with one holder
  static constexpr Word RefMax = 0xFFFF;    // 65435 holders at most

  TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap();

  // Data address of a new buffer of at least Size bytes with one holder; nil for Size <= 0.
  void* NewBuf(Integer Size);
  // Len bytes of Str and a zero byte (Len < 0: Str is zero-terminated); nil for a nil Str.
  void* AllocStr(const char* Str, Integer Len = -1);
  // Len UTF-16 units of Str and a zero unit (Len < 0: zero-terminated); nil for a nil Str.
  void* AllocWideStr(const WideChar* Str, Integer Len = -1);
  // Drops one holder; the last one returns the chunk to its free list or to the system.
  void DisposeBuf(void* Buf);
  // Adds one holder; raises when the reference word is full.
  void AddRef(void* Buf);
  // Releases every heap block and empties the free lists. Chunks from system memory stay
  // valid: their holders release them with DisposeBuf.
  void Clear();
  static bool UseSmallTabs(Integer Index) { return Index <= SmallTabCount; }

  // True from construction and after Clear until the next request.
  bool Empty() const { return FEmpty; }
  // True once a chunk came from system memory since construction or the last Clear.
  bool SysGetMem() const { return FSysGetMem; }

  // The reference word and the size stored before a buffer's data.
  static Word GetRefCount(const void* Buf) {
    Word w;
    std::memcpy(&w, static_cast<const Byte*>(Buf) - 2, sizeof(w));
    return w;
  }
  static Integer GetBufSize(const void* Buf) {
    Integer s;
    std::memcpy(&s, static_cast<const Byte*>(Buf) - ChunkHeaderSize, sizeof(s));
    return s;
  }

private:
  struct TSysChunkLink;
  void NewBlock();
  void PushFree(Integer Index, Byte* Data);
  void FreeSysChunks();

  Byte* FSmallTab[SmallTabCount + 1];  // free-list heads by class; index 0 unused
  Integer FFree = BlockUsable;         // free bytes at the end of the newest block
  Byte* FRoot = nullptr;               // newest heap block
  bool FEmpty = true;
  bool FSysGetMem = false;
  TSysChunkLink* FSysChunks = nullptr; // chunks from system memory still handed out
};

// ---------------------------------------------------------------------------------------
// Shared objects
// ---------------------------------------------------------------------------------------

template <class T>
class TSharedRef;

// Reference-counted base of every object that a record buffer or a parameter holds by
// pointer (blobs, variant objects, cursors, server value objects). Created with one
// reference; the last Free destroys it. The count is a plain integer: holders of one
// object must not add or drop references from two threads at the same time.
//
// Objects are created on the heap only (NewShared<T>(...) gives the creation reference to
// a TSharedRef) and destroyed only through Free, never with delete.
class TSharedObject : public TObject {
  RTL_CLASS(TSharedObject, TObject)
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  void AddRef() { ++FRefCount; }
  // Drops one reference; the last one destroys the object. A count of 0 or less fails an
  // assertion ("<class>.Free RefCount = <n>") and changes nothing.
  void Free();
  void Release() { Free(); }
  // Free for a reference that may be nil.
  static void Free(TSharedObject* Obj) {
    if (Obj) Obj->Free();
  }
  Integer RefCount() const { return FRefCount; }

  // The value under which the object is stored in record buffers: the object itself.
  void* GetGCHandle();
  // The object stored under a handle (nil for nil).
  static TSharedObject* FromGCHandle(void* Handle) { return static_cast<TSharedObject*>(Handle); }

  // Clears V and makes it the by-reference form (varByRef over varEmpty) pointing to
  // this object; no reference is added.
  void ToVariant(Variant& V);
  // The object that ToVariant put into V; nil for an Empty or Null Variant or a nil
  // pointer. Any other var type fails an assertion; an object that is not a shared object
  // raises "Invalid SharedObject".
  static TSharedObject* FromVariant(const Variant& V);

  // Releases a server resource the object holds; nothing here.
  virtual void Disconnect() {}

protected:
  virtual ~TSharedObject() { FRefCount = 0; }
  // Runs before the last Free destroys the object; an exception from it keeps the object
  // alive with its count unchanged.
  virtual void BeforeDestruction() {}

  Integer FRefCount = 1;
  void* FGCHandle = nullptr;
};

// Holds one reference on a shared object; copies add one, destruction drops it.
template <class T>
class TSharedRef {
public:
  TSharedRef() noexcept = default;
  TSharedRef(std::nullptr_t) noexcept {}
  TSharedRef(const TSharedRef& other) : FObj(other.FObj) {
    if (FObj) FObj->AddRef();
  }
  TSharedRef(TSharedRef&& other) noexcept : FObj(std::exchange(other.FObj, nullptr)) {}
  template <class U>
  TSharedRef(TSharedRef<U>&& other) noexcept : FObj(other.Detach()) {}
  TSharedRef& operator=(TSharedRef other) noexcept {
    std::swap(FObj, other.FObj);
    return *this;
  }
  // A release that fails (a damaged blob raises "Invalid BLOB") leaves the object alive:
  // a leak instead of an exception out of a destructor, which would end the process.
  ~TSharedRef() {
    try {
      Reset();
    } catch (...) {
    }
  }

  // Takes over a reference the caller already holds (the creation reference, or one it
  // added).
  static TSharedRef Adopt(T* Obj) noexcept {
    TSharedRef r;
    r.FObj = Obj;
    return r;
  }
  // Adds a reference of its own.
  static TSharedRef Share(T* Obj) {
    if (Obj) Obj->AddRef();
    return Adopt(Obj);
  }

  T* Get() const noexcept { return FObj; }
  T* operator->() const noexcept { return FObj; }
  T& operator*() const noexcept { return *FObj; }
  explicit operator bool() const noexcept { return FObj != nullptr; }
  // Gives the reference to the caller (for example into a record slot).
  T* Detach() noexcept { return std::exchange(FObj, nullptr); }
  void Reset() {
    if (T* obj = std::exchange(FObj, nullptr)) static_cast<TSharedObject*>(obj)->Free();
  }

private:
  T* FObj = nullptr;
};

// A new shared object whose creation reference is held by the result.
template <class T, class... Args>
TSharedRef<T> NewShared(Args&&... args) {
  return TSharedRef<T>::Adopt(new T(std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------
// Blob content
// ---------------------------------------------------------------------------------------

#pragma pack(push, 1)
// Start of every blob piece; the piece's data follow immediately.
struct TPieceHeader {
  Integer Blob;  // identity code of the blob data whose chain holds it; 0 in no chain
  Integer Size;  // capacity of the data area
  Integer Used;  // bytes of the data area holding content
  TPieceHeader* Prev;
  TPieceHeader* Next;
  Word Test;  // not touched by the piece operations
};
#pragma pack(pop)
using PPieceHeader = TPieceHeader*;

static_assert(sizeof(void*) != 8 || sizeof(TPieceHeader) == 30, "packed piece header");

// The bytes of one blob as a doubly linked chain of raw pieces. The content is the first
// Used bytes of every piece in chain order. Owns every piece of its chain; a piece from
// AllocPiece belongs to the caller until it is appended.
class TKyBlobData : public TSharedObject {
  RTL_CLASS(TKyBlobData, TSharedObject)
  static constexpr Integer DefaultPieceSize = 65506;       // piece + header = 64 KiB
  static constexpr Integer DefaultLargePieceSize = 1114082; // piece + header = 0x110000

  TKyBlobData() = default;

  Cardinal GetDataSize() const;
  virtual Cardinal GetSize() { return GetDataSize(); }
  // Below the content size truncates; above appends one zero-filled piece.
  virtual void SetSize(Cardinal Value);
  // Frees every piece and makes the content null.
  virtual void Clear();
  virtual void Truncate(Cardinal NewSize);
  // Copies up to Count bytes from Position (Count 0: to the end); returns the bytes copied.
  virtual Cardinal Read(Cardinal Position, Cardinal Count, void* Dest);
  // Writes Count bytes at Position (clamped to the content size) and makes the content
  // non-null, also for Count 0.
  virtual void Write(Cardinal Position, Cardinal Count, const void* Source);
  // Makes Dest hold this content and null state: Dest takes over the existing pieces and
  // this object keeps one compact copy.
  void CopyTo(TKyBlobData* Dest);

  // A new piece of Size (> 0) bytes capacity, in no chain, Used 0.
  static TPieceHeader* AllocPiece(Integer Size);
  // Resizes a piece (it may move; Piece is updated); Size 0 frees it and sets Piece nil.
  void ReallocPiece(TPieceHeader*& Piece, Integer Size);
  // Takes the piece out of this chain when it is in one, then frees it.
  void FreePiece(TPieceHeader* Piece);
  void AppendPiece(TPieceHeader* Piece);
  void DeletePiece(TPieceHeader* Piece);
  // Shrinks a piece to its used bytes; a piece with nothing used is freed (Piece nil).
  void CompressPiece(TPieceHeader*& Piece);
  static Byte* PieceData(TPieceHeader* Piece) {
    return reinterpret_cast<Byte*>(Piece) + sizeof(TPieceHeader);
  }

  TPieceHeader* FirstPiece() const { return FFirstPiece; }
  Integer PieceSize() const { return FPieceSize; }
  Integer LargePieceSize() const { return FLargePieceSize; }
  bool GetIsNull() const { return FIsNull; }
  // The code that tags the pieces of this object's chain.
  Integer IdentityCode() const;

protected:
  ~TKyBlobData() override;

  TPieceHeader* FFirstPiece = nullptr;
  Integer FPieceSize = DefaultPieceSize;
  Integer FLargePieceSize = DefaultLargePieceSize;
  bool FIsNull = true;

private:
  TPieceHeader* LastPiece() const;
  void FreeAllPieces();
};

// One Variant shared by reference: the value object of dtVariant fields. The record store
// reads and writes FValue directly.
class TVariantObject : public TSharedObject {
  RTL_CLASS(TVariantObject, TSharedObject)
  TVariantObject() = default;

  const Variant& Value() const { return FValue; }
  void SetValue(const Variant& Value) { FValue = Value; }

  Variant FValue;

protected:
  ~TVariantObject() override = default;
};

// ---------------------------------------------------------------------------------------
// Blobs
// ---------------------------------------------------------------------------------------

// Value object of blob fields (dtBlob, dtMemo, dtWideMemo): its bytes live in a
// TKyBlobData, as UTF-16 text (IsUnicode) or 8-bit content. With rollback enabled, the
// first change saves the old content: Commit drops it, Cancel returns to it, and
// UseRollback shows it to readers in the meantime. Large-object blobs of the server layer
// override the content operations and call these in cached mode.
class TBlob : public TSharedObject {
  RTL_CLASS(TBlob, TSharedObject)
  explicit TBlob(bool IsUnicode = false);

  // A new content object (one reference).
  virtual TSharedRef<TKyBlobData> CreateBlobData();
  virtual void SaveToRollback();
  virtual Cardinal GetSize();
  virtual void SetSize(Cardinal Value);
  // Re-encodes non-empty text in the other width. A change like any other: with rollback
  // enabled the old content and width are saved first, and Cancel returns to both. Refused
  // (assertion) while the rollback view is on.
  virtual void SetIsUnicode(bool Value);
  // Closes a server resource; nothing here.
  virtual void FreeBlob() {}
  virtual Cardinal Read(Cardinal Position, Cardinal Count, void* Dest);
  virtual void Write(Cardinal Position, Cardinal Count, const void* Source);
  virtual void Clear();
  virtual void Truncate(Cardinal NewSize);
  virtual void Commit();
  virtual void Cancel();

  // Raises "Invalid BLOB" unless the object is a live blob.
  void CheckValid() const;
  bool IsNull() const;
  TKyBlobData* GetData() const { return FData.Get(); }
  // Replaces the content object, taking a reference on Value.
  void SetData(TKyBlobData* Value);
  // Copies Source's content and Unicode flag.
  void Assign(TBlob* Source);

  void EnableRollback() { FNeedRollback = true; }
  bool GetRollbackEnabled() const { return FNeedRollback; }
  void SetRollbackEnabled(bool Value) { FNeedRollback = Value; }
  // Raises "Blob must be in cached mode" unless rollback is enabled.
  void CheckCached() const;
  bool CanRollback() const { return static_cast<bool>(FRollback); }
  bool GetUseRollback() const { return static_cast<bool>(FStoredData); }
  // On: reads see the rollback copy (when there is one). Callers switch it off again in a
  // guaranteed clean-up step.
  void SetUseRollback(bool Value);

  bool IsUnicode() const { return FIsUnicode; }
  Cardinal Size() { return GetSize(); }

  UnicodeString GetAsString();
  void SetAsString(const UnicodeString& Value);
  WideString GetAsWideString();
  void SetAsWideString(const WideString& Value);
  AnsiString GetAsAnsiString();
  void SetAsAnsiString(const AnsiString& Value);
  TBytes GetAsBytes();
  void SetAsBytes(const TBytes& Value);

  // Pieces, for fillers that build the content directly.
  static TPieceHeader* AllocPiece(Integer Size) { return TKyBlobData::AllocPiece(Size); }
  void FreePiece(TPieceHeader* Piece) { FData->FreePiece(Piece); }
  void AppendPiece(TPieceHeader* Piece) { FData->AppendPiece(Piece); }
  void CompressPiece(TPieceHeader*& Piece) { FData->CompressPiece(Piece); }
  TPieceHeader* FirstPiece() const { return FData->FirstPiece(); }
  Integer GetPieceSize() const { return FData->PieceSize(); }

protected:
  ~TBlob() override;
  void BeforeDestruction() override { CheckValid(); }
  // The rollback rule: save the old content before the first change.
  void CheckRollback() {
    if (FNeedRollback && !FRollback) SaveToRollback();
  }

  TSharedRef<TKyBlobData> FData;
  bool FIsUnicode = false;
  bool FNeedRollback = false;
  TSharedRef<TKyBlobData> FRollback;
  TSharedRef<TKyBlobData> FStoredData;
  // The text width belongs to the content: the rollback copy and the content parked by the
  // rollback view keep theirs, so that Cancel and the view read their bytes as written.
  bool FRollbackIsUnicode = false;
  bool FStoredIsUnicode = false;
  Byte Test = 0;

private:
  static constexpr Byte BlobValid = 0xDD;
};

// The blob class of the record store's blob fields; the server layer's large object
// derives from it.
class TCompressedBlob : public TBlob {
  RTL_CLASS(TCompressedBlob, TBlob)
  using TBlob::TBlob;

protected:
  ~TCompressedBlob() override = default;
};

// ---------------------------------------------------------------------------------------
// Field descriptors and record-store class information
// ---------------------------------------------------------------------------------------

enum TFieldDescKind : Byte { fdkData, fdkCached, fdkCalculated, fdkInternalCalc };

// Class reference of a record store: the class-level operations that classify data-type
// codes and size their record slots. The core rules are those of TData; a record-set
// class that adds codes derives from it and extends IsBlobDataType, IsObjectDataType and
// IsSharedObjectDataType (and GetBufferSize, GetFieldDescType as it needs). Instances are
// stateless singletons (Instance() of each class). The record store's class functions
// (TData::GetBufferSize and the predicates) answer through the class object of the store;
// further class-level operations of the store belong here too.
class TDataClass {
public:
  TDataClass() = default;
  TDataClass(const TDataClass&) = delete;
  TDataClass& operator=(const TDataClass&) = delete;
  virtual ~TDataClass() = default;

  // Record-buffer bytes of a field of DataType and declared Length, length word included.
  virtual Integer GetBufferSize(Word DataType, Integer Length) const;
  virtual bool IsBlobDataType(Word DataType) const;
  virtual bool IsObjectDataType(Word DataType) const;
  // IsBlobDataType or IsObjectDataType of the same class.
  virtual bool IsSharedObjectDataType(Word DataType) const;
  // The heap-string codes, dtVariant, or IsSharedObjectDataType of the same class.
  virtual bool IsComplexDataType(Word DataType) const;
  virtual bool HasValueLen(Word DataType) const;
  // The descriptor class that CreateFieldDesc makes.
  virtual const TFieldDescClass& GetFieldDescType() const;

  // A new descriptor of GetFieldDescType() for this record-store class; not in any list.
  std::unique_ptr<TFieldDesc> CreateFieldDesc() const;

  // The class of the core record store.
  static const TDataClass& Instance();
};
using TRecordSetClass = const TDataClass*;

// Class reference of a field descriptor: its virtual constructor.
class TFieldDescClass {
public:
  TFieldDescClass() = default;
  TFieldDescClass(const TFieldDescClass&) = delete;
  TFieldDescClass& operator=(const TFieldDescClass&) = delete;
  virtual ~TFieldDescClass() = default;
  virtual std::unique_ptr<TFieldDesc> Create(TRecordSetClass RecordSetClass) const = 0;
};

// The descriptor class of T (TFieldDesc or a subclass constructible from a record-set
// class).
template <class T>
class TFieldDescClassOf final : public TFieldDescClass {
public:
  std::unique_ptr<TFieldDesc> Create(TRecordSetClass RecordSetClass) const override {
    return std::make_unique<T>(RecordSetClass);
  }
  static const TFieldDescClassOf& Instance() {
    static const TFieldDescClassOf cls;
    return cls;
  }
};

// Description of one column: its type, its place in the record buffer and its flags.
// Builders fill the fields directly, except the data type, which goes through SetDataType
// so that the cached predicate flags follow it.
class TFieldDesc : public TObject {
  RTL_CLASS(TFieldDesc, TObject)
  // Updateable, FActualFieldNo -1, everything else empty. A nil class stands for the core
  // record store.
  explicit TFieldDesc(TRecordSetClass RecordSetClass);
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;
  ~TFieldDesc() override;

  virtual Word GetMapLength() const { return FLength; }
  virtual Word GetMapDataType() const { return FDataType; }
  // Stores the code and caches the predicates of FRecordSetClass for it.
  virtual void SetDataType(Word Value);
  virtual void SetSubDataType(Word Value) { FSubDataType = Value; }
  // Holds one reference on the object type (nil allowed).
  void SetObjectType(TSharedObject* Value);

  TRecordSetClass FRecordSetClass;
  Word FDataType = 0;
  Word FSubDataType = 0;
  TSharedObject* FObjectType = nullptr;  // one reference held; set through SetObjectType
  TFieldDesc* FParentField = nullptr;
  bool FUpdateable = true;
  UnicodeString FName;        // visible name; unique within the list after initialisation
  UnicodeString FActualName;  // the server's column name
  Word FLength = 0;
  Word FScale = 0;
  Word FFieldNo = 0;  // 1-based position in the list
  Integer FActualFieldNo = -1;
  Integer FSize = 0;        // bytes of the slot in the data area
  Integer FOffset = 0;      // slot offset (its length word where it has one)
  Integer FDataOffset = 0;  // value offset
  bool FRequired = false;
  bool FReadOnly = false;
  bool FIsKey = false;
  bool FFixed = false;
  bool FHidden = false;
  bool FHiddenObject = false;
  void* FHandle = nullptr;
  bool FReserved = false;
  TFieldDescKind FFieldDescKind = fdkData;
  bool FIsAutoIncrement = false;
  bool FIsBlob = false;
  bool FIsObject = false;
  bool FIsSharedObject = false;
  bool FIsComplex = false;
  bool FHasValueLen = false;
  bool FHasParent = false;
};

// The field list of a record store, in record order. Owns its descriptors (TKyObjectList).
class TFieldDescs : public TKyObjectList {
  RTL_CLASS(TFieldDescs, TKyObjectList)
  TFieldDescs() = default;

  // The descriptor at a 0-based index (the list's range check applies).
  TFieldDesc* GetItems(Integer Index) const { return static_cast<TFieldDesc*>(Items(Index)); }
  // The first top-level field whose visible name equals Name (locale-aware, ignoring
  // case); else the first field whose server name does; else nil.
  TFieldDesc* FindField(UnicodeStringView Name) const;
};

// ---------------------------------------------------------------------------------------
// Record layout and field values (TData), in-memory record store (TMemData)
// ---------------------------------------------------------------------------------------

// Owner of one record buffer from TData::AllocRecBuf.
struct TRecBufFree {
  void operator()(void* RecBuf) const noexcept;
};
using TRecBufPtr = std::unique_ptr<void, TRecBufFree>;

// Abstract base of every record store: owns the field list and the string heap, lays the
// record buffer out from the descriptors (fields in list order; strings and byte strings
// inside the record after a 16-bit length word; the Ext codes as string-heap references;
// blobs and variant values as shared-object references; then one null byte per field),
// opens, closes, prepares, and reads and writes field values in record buffers. The rows
// themselves are kept by the subclasses (TMemData).
//
// Class-level operations (GetBufferSize, the five type predicates, GetFieldDescType)
// answer through DataClass(): a record-set class that adds data types overrides
// DataClass() with its own TDataClass.
//
// Construction and destruction: C++ does not dispatch virtual calls to a subclass from a
// constructor or destructor, so each level does its own part. A subclass that overrides
// CreateDataObjects calls it in its constructor (creation is idempotent: existing objects
// stay); a subclass whose InternalClose or FreeData matters calls Close() in its own
// destructor (Close is idempotent).
//
// One thread at a time: a store, its field list, its heap and its record buffers take no
// lock.
class TData : public TObject {
  RTL_CLASS(TData, TObject)
  TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;
  ~TData() override;

  // ---- Class-level operations -----------------------------------------------------------
  virtual const TDataClass& DataClass() const { return TDataClass::Instance(); }
  Integer GetBufferSize(Word DataType, Integer Length) const {
    return DataClass().GetBufferSize(DataType, Length);
  }
  bool IsBlobDataType(Word DataType) const { return DataClass().IsBlobDataType(DataType); }
  bool IsObjectDataType(Word DataType) const { return DataClass().IsObjectDataType(DataType); }
  bool IsSharedObjectDataType(Word DataType) const {
    return DataClass().IsSharedObjectDataType(DataType);
  }
  bool IsComplexDataType(Word DataType) const { return DataClass().IsComplexDataType(DataType); }
  bool HasValueLen(Word DataType) const { return DataClass().HasValueLen(DataType); }
  const TFieldDescClass& GetFieldDescType() const { return DataClass().GetFieldDescType(); }
  // A new descriptor for this store's class; the caller fills it and adds it to Fields().
  std::unique_ptr<TFieldDesc> CreateFieldDesc() const { return DataClass().CreateFieldDesc(); }
  TFieldDesc* FindField(UnicodeStringView Name) const { return FFields->FindField(Name); }

  // ---- State ----------------------------------------------------------------------------
  TFieldDescs& Fields() const { return *FFields; }
  TStringHeap& StringHeap() const { return *FStringHeap; }
  bool GetActive() const { return FActive; }
  bool GetPrepared() const { return FPrepared; }
  bool GetAutoInitFields() const { return FAutoInitFields; }
  // Off for stores whose builder defines the fields itself (metadata results).
  void SetAutoInitFields(bool Value) { FAutoInitFields = Value; }
  bool GetTrimFixedChar() const { return FTrimFixedChar; }
  bool GetTrimVarChar() const { return FTrimVarChar; }
  virtual void SetTrimFixedChar(bool Value) { FTrimFixedChar = Value; }
  virtual void SetTrimVarChar(bool Value) { FTrimVarChar = Value; }
  bool HasBlobFields() const { return FHasBlobFields; }
  bool HasComplexFields() const { return FHasComplexFields; }
  Integer DataSize() const { return FDataSize; }
  Integer RecordSize() const { return FRecordSize; }

  // ---- Lifecycle ------------------------------------------------------------------------
  virtual void Prepare();
  // A store that builds its fields itself is closed first: its rows cannot outlive the
  // fields that unpreparing drops.
  virtual void UnPrepare();
  // Releases rows stored while closed, InitData, then InternalOpen; when that fails
  // FreeData runs and the exception passes on.
  void Open();
  // InternalClose when active; then, even when it failed, inactive, FreeData, and the field
  // list dropped when it is built automatically and the store is not prepared.
  void Close();
  // Forgets / releases the rows; the record store supplies them.
  virtual void InitData();
  virtual void FreeData();

  // ---- Fields and layout ----------------------------------------------------------------
  // InternalInitFieldDescs, then InitRecordSize. Every change of the field list must be
  // followed by InitFields before record buffers are allocated.
  virtual void InitFields();
  virtual void ClearFields();
  virtual void InitRecordSize();
  virtual Integer GetIndicatorItemSize() const { return 1; }
  virtual Integer GetIndicatorSize() const;

  // ---- Cursor and records (the record store supplies them) -------------------------------
  virtual bool GetEOF() const { return FEOF; }
  virtual bool GetBOF() const { return FBOF; }
  virtual Integer GetRecordCount() const { return FRecordCount; }
  virtual Integer GetRecordNo() const { return 0; }
  virtual void GetRecord(void* RecBuf);
  virtual void GetNextRecord(void* RecBuf);
  virtual void PutRecord(void* RecBuf);
  virtual void AppendRecord(void* RecBuf);
  virtual void InsertRecord(void* RecBuf);
  virtual void SetToBegin() {}
  virtual void SetToEnd() {}

  // ---- Record buffers -------------------------------------------------------------------
  // RecordSize() bytes, not initialised.
  void* AllocRecBuf() const;
  static void FreeRecBuf(void* RecBuf) noexcept;
  TRecBufPtr NewRecBuf() const { return TRecBufPtr(AllocRecBuf()); }
  // Every field null; with complex fields the whole buffer is zeroed first (nil slots).
  virtual void InitRecord(void* RecBuf);
  // Creates / releases the complex values of a record (blob fields only WithBlob).
  void CreateComplexFields(void* RecBuf, bool WithBlob);
  void FreeComplexFields(void* RecBuf, bool WithBlob);
  virtual void CreateComplexField(void* RecBuf, TFieldDesc* Field);
  virtual void FreeComplexField(void* RecBuf, TFieldDesc* Field);

  // ---- Field values ---------------------------------------------------------------------
  virtual bool GetNull(TFieldDesc* Field, void* RecBuf);
  virtual void SetNull(TFieldDesc* Field, void* RecBuf, bool Value);
  // For a null blob field: not null (and the null byte cleared) once its blob has content.
  bool GetNullByBlob(TFieldDesc* Field, void* RecBuf);
  // Copies the value into a native buffer (Dest nil: only IsBlank is answered); DestLen is
  // the length word of fields that have one, after trimming.
  virtual void GetField(TFieldDesc* Field, void* RecBuf, void* Dest, Word& DestLen, bool& IsBlank);
  virtual void GetFieldData(TFieldDesc* Field, void* DataBuf, Word& DataLen, void* Dest);
  virtual void GetFieldAsVariant(TFieldDesc* Field, void* RecBuf, Variant& Value,
                                 bool UseRollback = false);
  virtual void GetDataAsVariant(void* DataBuf, Word DataLen, Word DataType, Word SubDataType,
                                bool IsFixed, Variant& Value, bool UseRollback);
  // Null or Empty sets the field null; otherwise the converted value is stored and the
  // null byte cleared. A failed conversion leaves the record as it was.
  virtual void PutFieldAsVariant(TFieldDesc* Field, void* RecBuf, const Variant& Value);
  virtual void PutDataAsVariant(void* DataBuf, void* DataLenPtr, Word DataType, Word Len,
                                Word Scale, const Variant& Value);

  // Native date forms of GetField: Format 0 milliseconds since 0001-01-01 (double), 1 the
  // date-time double, 2 milliseconds of the day (32-bit), 3 day number with 0001-01-01 = 1
  // (32-bit). Buf is the record value (a date-time double).
  virtual void GetDateFromBuf(const void* Buf, void* Date, Byte Format) const;
  virtual void PutDateToBuf(void* Buf, const void* Date, Byte Format) const;

  // ---- Blobs ----------------------------------------------------------------------------
  // The object reference in an 8-byte slot.
  static TSharedObject* InternalGetObject(const void* DataBuf);
  TBlob* GetBlob(TFieldDesc* Field, void* RecBuf);
  // Stores the blob's reference; the record takes over the caller's reference.
  void SetBlob(TFieldDesc* Field, void* RecBuf, TBlob* Blob);
  Cardinal ReadBlob(TFieldDesc* Field, void* RecBuf, Cardinal Position, Cardinal Count, void* Dest,
                    bool FromRollback = false, bool TrueUnicode = false);
  Cardinal GetBlobSize(TFieldDesc* Field, void* RecBuf, bool FromRollback = false,
                       bool TrueUnicode = false);

  // Value rounded half away from zero to Scale digits after the point (Scale <= 0, zero,
  // denormals, |Value| >= 2^50 and values already exact stay as they are).
  static double RoundToScale(double Value, Integer Scale);

protected:
  virtual void InternalPrepare() {}
  virtual void InternalUnPrepare() {}
  virtual void InternalOpen(bool DisableInitFields);
  virtual void InternalClose() {}
  // Creates the field list and the string heap when they do not exist yet.
  virtual void CreateDataObjects();
  virtual void FreeDataObjects();
  // Builds the descriptors when the store does so itself; empty here.
  virtual void CreateFieldDescs() {}
  virtual void InternalInitFieldDescs();
  // Notification that a record is being inserted; nothing here.
  virtual void InternalAppend(void* RecBuf);

  Byte* NullByte(const TFieldDesc* Field, void* RecBuf) const {
    return static_cast<Byte*>(RecBuf) + FDataSize + Field->FFieldNo - 1;
  }

  bool FActive = false;
  bool FPrepared = false;
  bool FAutoInitFields = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  Integer FDataSize = 0;
  Integer FRecordSize = 0;
  std::unique_ptr<TStringHeap> FStringHeap;
  Integer FRecordNoOffset = 0;
  Integer FRecordCount = 0;
  bool FBOF = true;
  bool FEOF = true;
  std::unique_ptr<TFieldDescs> FFields;

private:
  void MakeFieldNamesUnique();
};

// The in-memory record store: rows are items of its own block manager, linked in record
// order; the cursor stands before the first record, on a record or after the last one.
// Filled by AppendRecord (metadata results) or, in the record set with block fetch, block by
// block; read forward with SetToBegin and GetNextRecord; FreeData releases everything.
class TMemData : public TData {
  RTL_CLASS(TMemData, TData)
  TMemData();
  ~TMemData() override;

  // Record-store part of an item header just taken: no rollback, unmodified, unchecked,
  // Order 0. Block, Prev, Next and Flag stay.
  virtual void InitItem(TItemHeader* Item);
  // Reads more rows; an in-memory store has none.
  virtual bool Fetch(bool FetchBack = false);

  void InitData() override;
  void FreeData() override;
  bool GetEOF() const override { return CurrentItem == nullptr && FEOF; }
  bool GetBOF() const override { return CurrentItem == nullptr && FBOF; }
  Integer GetRecordNo() const override;
  void InitFields() override;
  void GetRecord(void* RecBuf) override;
  void GetNextRecord(void* RecBuf) override;
  // Writes the buffer into the current item; its references pass to the item as they are.
  void PutRecord(void* RecBuf) override;
  void AppendRecord(void* RecBuf) override;
  void InsertRecord(void* RecBuf) override;
  void SetToBegin() override;
  void SetToEnd() override;

  // A new item linked after LastItem and numbered after it.
  TItemHeader* AppendItem();
  TItemHeader* InsertItem();
  void AddRecord(void* RecBuf);

  TItemHeader* FirstItem = nullptr;
  TItemHeader* LastItem = nullptr;
  TItemHeader* CurrentItem = nullptr;
  std::unique_ptr<TBlockManager> BlockMan;

protected:
  void CreateDataObjects() override;
  void FreeDataObjects() override;
};
