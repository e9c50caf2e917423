// The older generation's method tables over the driver objects (see dbexpLegacy.h). Every
// method answers a result and lets no exception through: the framework calls them through
// raw function pointers.
#include "dbexpLegacy.h"

#include "RtlDateTime.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "dbexp4.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

// ---- Method tables ---------------------------------------------------------------------------

using TSelf = void*;

// These three slots open the other five tables, so a caller that knows only the reference-counting
// part can use any of the references. Slots are found by position alone: one moved, inserted or
// removed makes the framework call a different function in each later slot.
struct TUnknownMethods {
  Integer(DBX30_CALL* QueryInterface)(TSelf self, const TGUID* iid, void** object);
  Integer(DBX30_CALL* AddRef)(TSelf self);
  Integer(DBX30_CALL* Release)(TSelf self);
};

// SetOption takes its value as a NativeInt wide enough for a pointer, because the version option
// passes the address of a text through it. The option lengths here and in the connection table are
// SmallInt, while the command, cursor and metadata tables use Integer. The widths belong to the
// binary contract and can't be evened out.
struct TDriver30Methods {
  TUnknownMethods Unknown;
  Word(DBX30_CALL* getConnectionIntf)(TSelf self, void** connection);
  Word(DBX30_CALL* SetOption)(TSelf self, Integer id, NativeInt value);
  Word(DBX30_CALL* GetOption)(TSelf self, Integer id, void* value, SmallInt maxLength, SmallInt* length);
};

// The two interface slots hand out new objects, each with one reference that the caller must
// release. The transaction slots take the description by pointer, and null is accepted and read as
// a default description.
struct TConnection30Methods {
  TUnknownMethods Unknown;
  Word(DBX30_CALL* connectDefault)(TSelf self);
  Word(DBX30_CALL* connect)(TSelf self, const WideChar* server, const WideChar* user, const WideChar* password);
  Word(DBX30_CALL* disconnect)(TSelf self);
  Word(DBX30_CALL* getCommandIntf)(TSelf self, void** command);
  Word(DBX30_CALL* getMetaDataIntf)(TSelf self, void** metaData);
  Word(DBX30_CALL* SetOption)(TSelf self, Integer id, NativeInt value);
  Word(DBX30_CALL* GetOption)(TSelf self, Integer id, void* value, SmallInt maxLength, SmallInt* length);
  Word(DBX30_CALL* beginTransaction)(TSelf self, const TTransactionDesc* desc);
  Word(DBX30_CALL* commit)(TSelf self, const TTransactionDesc* desc);
  Word(DBX30_CALL* rollback)(TSelf self, const TTransactionDesc* desc);
  Word(DBX30_CALL* getErrorMessage)(TSelf self, void* buffer);
  Word(DBX30_CALL* getErrorMessageLen)(TSelf self, Word* length);
};

// The child number of the two parameter slots is part of the call's shape, but the functions
// behind them leave it unused. The slots with a cursor argument write null there first, so a
// caller can tell a statement without rows from one with a result.
struct TCommand30Methods {
  TUnknownMethods Unknown;
  Word(DBX30_CALL* SetOption)(TSelf self, Integer id, NativeInt value);
  Word(DBX30_CALL* GetOption)(TSelf self, Integer id, void* value, Integer length, Integer* outLength);
  Word(DBX30_CALL* setParameter)(TSelf self, Word number, Word child, Integer direction, Word type, Word subType,
                                 Integer precision, Integer scale, Cardinal length, void* buffer, Integer indicator);
  Word(DBX30_CALL* getParameter)(TSelf self, Word number, Word child, void* buffer, Integer length,
                                 Integer* blank);
  Word(DBX30_CALL* prepare)(TSelf self, const WideChar* sql);
  Word(DBX30_CALL* execute)(TSelf self, void** cursor);
  Word(DBX30_CALL* executeImmediate)(TSelf self, const WideChar* sql, void** cursor);
  Word(DBX30_CALL* getNextCursor)(TSelf self, void** cursor);
  Word(DBX30_CALL* getRowsAffected)(TSelf self, Cardinal* rows);
  Word(DBX30_CALL* close)(TSelf self);
  Word(DBX30_CALL* getErrorMessage)(TSelf self, void* buffer);
  Word(DBX30_CALL* getErrorMessageLen)(TSelf self, Word* length);
};

using TGetter30 = Word(DBX30_CALL*)(TSelf self, Word column, void* buffer, Integer* blank);
using TFlag30 = Word(DBX30_CALL*)(TSelf self, Word column, Integer* value);

// The error slots stand before the column slots here, whereas the connection, command and metadata
// tables end with them. In getBlob the length comes after blank, the reverse of the usual buffer
// and length order, so the arguments need care when a call is added.
struct TCursor30Methods {
  TUnknownMethods Unknown;
  Word(DBX30_CALL* SetOption)(TSelf self, Integer id, NativeInt value);
  Word(DBX30_CALL* GetOption)(TSelf self, Integer id, void* value, Integer length, Integer* outLength);
  Word(DBX30_CALL* getErrorMessage)(TSelf self, void* buffer);
  Word(DBX30_CALL* getErrorMessageLen)(TSelf self, Word* length);
  Word(DBX30_CALL* getColumnCount)(TSelf self, Word* count);
  Word(DBX30_CALL* getColumnNameLength)(TSelf self, Word column, Word* length);
  Word(DBX30_CALL* getColumnName)(TSelf self, Word column, void* buffer);
  Word(DBX30_CALL* getColumnType)(TSelf self, Word column, Word* type, Word* subType);
  Word(DBX30_CALL* getColumnLength)(TSelf self, Word column, Cardinal* length);
  Word(DBX30_CALL* getColumnPrecision)(TSelf self, Word column, SmallInt* precision);
  Word(DBX30_CALL* getColumnScale)(TSelf self, Word column, SmallInt* scale);
  TFlag30 isNullable;
  TFlag30 isAutoIncrement;
  TFlag30 isReadOnly;
  TFlag30 isSearchable;
  TFlag30 isBlobSizeExact;
  Word(DBX30_CALL* next)(TSelf self);
  TGetter30 getString;
  TGetter30 getWideString;
  TGetter30 getShort;
  TGetter30 getLong;
  TGetter30 getInt64;
  TGetter30 getDouble;
  TGetter30 getBcd;
  TGetter30 getTimeStamp;
  TGetter30 getTime;
  TGetter30 getDate;
  TGetter30 getBytes;
  Word(DBX30_CALL* getBlobSize)(TSelf self, Word column, Cardinal* size, Integer* blank);
  Word(DBX30_CALL* getBlob)(TSelf self, Word column, void* buffer, Integer* blank, Cardinal length);
};

// The six catalog slots answer through a cursor of the same shape as a command's, so the framework
// reads tables, columns or indices just as it reads query rows.
struct TMetaData30Methods {
  TUnknownMethods Unknown;
  Word(DBX30_CALL* SetOption)(TSelf self, Integer id, NativeInt value);
  Word(DBX30_CALL* GetOption)(TSelf self, Integer id, void* value, Integer length, Integer* outLength);
  Word(DBX30_CALL* getObjectList)(TSelf self, Integer objectType, void** cursor);
  Word(DBX30_CALL* getTables)(TSelf self, const WideChar* tableName, Cardinal tableType, void** cursor);
  Word(DBX30_CALL* getProcedures)(TSelf self, const WideChar* procedureName, Cardinal procedureType,
                                  void** cursor);
  Word(DBX30_CALL* getColumns)(TSelf self, const WideChar* tableName, const WideChar* columnName,
                               Cardinal columnType, void** cursor);
  Word(DBX30_CALL* getProcedureParams)(TSelf self, const WideChar* procedureName, const WideChar* paramName,
                                       void** cursor);
  Word(DBX30_CALL* getIndices)(TSelf self, const WideChar* tableName, Cardinal indexType, void** cursor);
  Word(DBX30_CALL* getErrorMessage)(TSelf self, void* buffer);
  Word(DBX30_CALL* getErrorMessageLen)(TSelf self, Word* length);
};

// ---- Shared helpers --------------------------------------------------------------------------

const TGUID kIID_None{};
// The well-known COM identifier of IUnknown. Only cursor references answer to it; the driver,
// connection, command and metadata objects accept the all-zero identifier alone.
const TGUID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The room getErrorMessage may fill: what getErrorMessageLen told and the terminator.
size_t MessageRoom(const UnicodeString& message) noexcept {
  // The length slot answers in a Word, so the text is cut at 65535 characters here as well, and
  // both slots agree. A message of 70000 characters is told as 65535 and gets room for 65536 with
  // the terminator; a message of 5 gets room for 6. The result is in bytes.
  return (std::min<size_t>(message.size(), 0xFFFF) + 1) * sizeof(WideChar);
}

// The slot carries no buffer size. The caller must have sized the buffer from the length slot,
// plus a terminator, and the message must not change between the two calls.
Word PutMessage(const UnicodeString& message, void* buffer) noexcept {
  CopyWideText(message, buffer, MessageRoom(message));
  return dbxrSuccess;
}

// The length is in characters and leaves out the terminator, which the caller has to add. A null
// pointer is tolerated and still answers success.
Word PutMessageLength(const UnicodeString& message, Word* length) noexcept {
  if (length) *length = static_cast<Word>(std::min<size_t>(message.size(), 0xFFFF));
  return dbxrSuccess;
}

template <class Work>
Word Guarded(Work&& work, UnicodeString& errorMsg) noexcept {
  try {
    return work();
  } catch (...) {
    return AnswerCurrentException([&](const std::exception& e) {
      errorMsg = MessageOf(e);
      return dbxrFailure;
    });
  }
}

// ---- Reference-counted adapters --------------------------------------------------------------

struct TConnection30 {
  const TConnection30Methods* Methods;
  // Starts at 1 for the reference that getConnectionIntf hands out, so creation takes no extra
  // AddRef. Each command and metadata object made from the connection adds one more.
  std::atomic<Integer> Refs{1};
  std::unique_ptr<TKySQLConnection> Connection;
};

struct TCommand30;
struct TMetaData30;

// A reference without a count of its own: counting goes to the driver's cursor and to the owner.
// Either Owner or MetaOwner is set, and a non-null MetaOwner decides which is used. It lives by
// value inside its owner, so its address is valid just as long as the owner is.
struct TCursor30 {
  const TCursor30Methods* Methods;
  TCommand30* Owner;                 // the command whose cursor it is, or else
  TMetaData30* MetaOwner = nullptr;  // the metadata object whose answers it reads
};

// The address of the embedded Cursor is given to the framework, and Cursor points back at this
// object, so the object must stay where it was allocated until its last reference goes. Copying or
// moving it would leave both pointers aimed at the old place.
struct TCommand30 {
  const TCommand30Methods* Methods;
  std::atomic<Integer> Refs{1};
  TConnection30* Connection;  // one reference held
  std::unique_ptr<TKySQLCommandWrapper> Command;
  TCursor30 Cursor;
};

struct TMetaData30 {
  const TMetaData30Methods* Methods;
  std::atomic<Integer> Refs{1};
  TConnection30* Connection;  // one reference held
  // The connection's metadata object; none when the server kind has none.
  std::unique_ptr<TKySQLMetaData> MetaData;
  TCursor30 Cursor;  // the reference of the object's one cursor
  // Used only when MetaData is null, since there is then no metadata object that could hold the
  // message.
  UnicodeString ErrorMsg;
};

// Holds neither a count nor a driver pointer. There is one static instance, and its slots look up
// the process's current driver at each call, so the reference itself never dangles when the driver
// goes.
struct TDriver30 {
  const TDriver30Methods* Methods;
};

// The framework reads the method table at the reference's own address. The adapters that own
// an object through std::unique_ptr are not standard-layout for every compiler (clang with
// libstdc++ says no), so offsetof cannot check them; without bases or virtual functions the
// first member still sits at the object's address, and the slot tests call through that.
template <class TAdapter, class TMethods>
inline constexpr bool kTableFirst =
    !std::is_polymorphic_v<TAdapter> && std::is_same_v<decltype(TAdapter::Methods), const TMethods*>;
static_assert(kTableFirst<TConnection30, TConnection30Methods>);
static_assert(kTableFirst<TCommand30, TCommand30Methods>);
static_assert(kTableFirst<TMetaData30, TMetaData30Methods>);
// The cursor reference holds nothing but raw pointers, so the offset can be checked directly.
// Adding an owning member to it could end that and would need the check used for the other
// adapters.
static_assert(std::is_standard_layout_v<TCursor30> && offsetof(TCursor30, Methods) == 0);

// fetch_add answers the count before the addition, hence the 1 added to get the new count.
Integer AddRefOf(std::atomic<Integer>& refs) noexcept { return refs.fetch_add(1, std::memory_order_acq_rel) + 1; }

// Drops one reference; answers the count left (0 when none was held).
Integer DropRefOf(std::atomic<Integer>& refs) noexcept {
  // The answer is -1 when nothing was held, which keeps a surplus release apart from the one that
  // reaches 0. Callers delete on exactly 0 and clamp the -1 before answering. A count of 1 gives 0
  // and a delete; a count of 0 gives -1 and stays 0. When the exchange fails, current is reloaded,
  // so the test runs again on the fresh value.
  Integer current = refs.load(std::memory_order_acquire);
  do {
    if (current <= 0) return -1;
  } while (!refs.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
  return current - 1;
}

// The interface's own (all-zero) identifier, and IUnknown's where the interface answers it.
template <class AddRef>
Integer Query(TSelf self, const TGUID* iid, void** object, bool unknownToo, AddRef addRef) noexcept {
  // Without a place for the answer no reference may be taken, because the caller would have
  // nothing to release.
  if (!object) return E_NOINTERFACE_RESULT;
  // A null identifier counts as an unknown one: the object pointer is cleared and no reference is
  // taken. On a match the answer carries one new reference, taken through the function of the
  // object's own kind.
  if (iid && (*iid == kIID_None || (unknownToo && *iid == kIID_IUnknown))) {
    *object = self;
    addRef(self);
    return 0;
  }
  *object = nullptr;
  return E_NOINTERFACE_RESULT;
}

// These casts check nothing. A pointer is valid only in the function group of the table it was
// handed out with: a cursor's self is the address of the Cursor field inside its owner, so reading
// it as a command would hit the wrong memory.
TConnection30* AsConnection(TSelf self) noexcept { return static_cast<TConnection30*>(self); }
TCommand30* AsCommand(TSelf self) noexcept { return static_cast<TCommand30*>(self); }
TCursor30* AsCursor(TSelf self) noexcept { return static_cast<TCursor30*>(self); }
TMetaData30* AsMetaData(TSelf self) noexcept { return static_cast<TMetaData30*>(self); }

// ---- Driver ----------------------------------------------------------------------------------

Integer DBX30_CALL DriverAddRef(TSelf) noexcept {
  // The self pointer is the shared static reference and says nothing about the driver, so the
  // current one is looked up. Without a driver the count is 0 and nothing changes.
  TKySQLDriver* driver = CurrentProcessDriver();
  return driver ? driver->AddRef() : 0;
}

Integer DBX30_CALL DriverRelease(TSelf) noexcept {
  TKySQLDriver* driver = CurrentProcessDriver();
  if (!driver) return 0;
  // The count left is worked out before the release, so the driver is not read after it may have
  // gone. A count of 1 answers 0, and max keeps the answer from going negative.
  const Integer left = std::max<Integer>(driver->RefCount() - 1, 0);
  ReleaseProcessDriver(driver);
  return left;
}

Integer DBX30_CALL DriverQueryInterface(TSelf self, const TGUID* iid, void** object) noexcept {
  return Query(self, iid, object, false, DriverAddRef);
}

// The table is needed here, but it lists functions defined further down. A const object needs
// extern to be declared without an initializer; the definition follows those functions.
extern const TConnection30Methods kConnection30Methods;

Word DBX30_CALL DriverGetConnectionIntf(TSelf, void** connection) noexcept {
  if (!connection) return dbxrFailure;
  *connection = nullptr;
  // There is no connection yet that could keep a message, so an exception becomes a plain failure.
  // Until release the two unique_ptr objects own what was created, so a throw on the way frees it
  // and leaves the caller's pointer null.
  try {
    TKySQLDriver* driver = CurrentProcessDriver();
    if (!driver) return dbxrFailure;
    std::unique_ptr<TKySQLConnection> created = driver->CreateConnection();
    if (!created) return dbxrNotSupported;
    // The generation and the trace callback are set before the connection is handed out, so calls
    // through the new reference already run with both in place.
    created->SetIdeVer(kOlderGeneration);
    created->SetDBXCallbackFunc(&Dbx30CallbackFunc);
    auto adapter = std::make_unique<TConnection30>();
    adapter->Methods = &kConnection30Methods;
    adapter->Connection = std::move(created);
    // The framework's reference owns it from here.
    *connection = adapter.release();
    return dbxrSuccess;
  } catch (...) {
    return dbxrFailure;
  }
}

Word DBX30_CALL DriverSetOption(TSelf, Integer id, NativeInt value) noexcept {
  switch (id) {
    case eDrvVersion: {
      // For this option the value is the address of a narrow, zero-terminated text. It must match
      // exactly: "3.0" is accepted, while "3.00" or a null pointer is refused as an unsupported
      // version.
      const char* text = reinterpret_cast<const char*>(value);
      return text && std::strcmp(text, "3.0") == 0 ? dbxrSuccess : dbxrVersionNotSupported;
    }
    case eDrvRestrict:
    case eDrvProductVersion: return dbxrSuccess;
    default: return dbxrNotSupported;
  }
}

Word DBX30_CALL DriverGetOption(TSelf, Integer id, void* value, SmallInt maxLength, SmallInt* length) noexcept {
  switch (id) {
    case eDrvRestrict: return dbxrSuccess;
    case eDrvVersion: {
      static constexpr char kVersion[] = "3.0";
      // The test for at least 1 must come first: the length is converted to an unsigned size
      // below, where a negative one would turn huge. With room for 3 bytes, 2 characters and the
      // terminator are written, giving "3."; from 4 bytes on the text is whole. In both cases the
      // length told is the full 3.
      if (!value || maxLength < 1) return dbxrBufferTooSmall;
      // Never past the buffer: the terminator counts against its length.
      const size_t count = std::min<size_t>(sizeof kVersion - 1, static_cast<size_t>(maxLength) - 1);
      auto* out = static_cast<char*>(value);
      std::memcpy(out, kVersion, count);
      out[count] = '\0';
      if (length) *length = static_cast<SmallInt>(sizeof kVersion - 1);
      return dbxrSuccess;
    }
    default: return dbxrNotSupported;
  }
}

constexpr TDriver30Methods kDriver30Methods = {
    {DriverQueryInterface, DriverAddRef, DriverRelease}, DriverGetConnectionIntf, DriverSetOption,
    DriverGetOption};

// The address of this object is the driver reference. Driver30Reference hands it out and
// DriverOfDriver30Reference recognizes it by comparison, so a second instance would not be
// recognized.
TDriver30 gDriver30{&kDriver30Methods};

// ---- Connection ------------------------------------------------------------------------------

Integer DBX30_CALL ConnectionAddRef(TSelf self) noexcept { return AddRefOf(AsConnection(self)->Refs); }

Integer DBX30_CALL ConnectionRelease(TSelf self) noexcept {
  TConnection30* c = AsConnection(self);
  // Commands and metadata objects each hold a reference, so the count can't reach 0 while one of
  // them still uses the connection. Deleting the adapter destroys the driver connection with it.
  const Integer left = DropRefOf(c->Refs);
  if (left == 0) delete c;  // the last reference owned it
  return std::max<Integer>(left, 0);
}

Integer DBX30_CALL ConnectionQueryInterface(TSelf self, const TGUID* iid, void** object) noexcept {
  return Query(self, iid, object, false, ConnectionAddRef);
}

Word DBX30_CALL ConnectionConnectDefault(TSelf) noexcept { return dbxrNotSupported; }

Word DBX30_CALL ConnectionConnect(TSelf self, const WideChar* server, const WideChar* user,
                                  const WideChar* password) noexcept {
  // Passed straight on without a try block, as are disconnect, the options and the transaction
  // calls. They count on the connection answering failures as results: the slot is noexcept, so an
  // exception leaving the call would end the process.
  return AsConnection(self)->Connection->connect(server, user, password);
}

Word DBX30_CALL ConnectionDisconnect(TSelf self) noexcept { return AsConnection(self)->Connection->disconnect(); }

extern const TCommand30Methods kCommand30Methods;
extern const TCursor30Methods kCursor30Methods;
extern const TMetaData30Methods kMetaData30Methods;

// Runs work on the connection; an exception keeps its message there.
template <class Work>
Word OnConnection(TConnection30* c, Work&& work) noexcept {
  // GetError of the connection chooses the result for the caught exception. A later
  // getErrorMessage on the same reference reads from that connection, so the message has to be
  // left there and not on a half-built object.
  try {
    return work();
  } catch (...) {
    TKySQLConnection* connection = c->Connection.get();
    return AnswerCurrentException([connection](const std::exception& e) { return connection->GetError(e); });
  }
}

Word DBX30_CALL ConnectionGetCommandIntf(TSelf self, void** command) noexcept {
  if (!command) return dbxrFailure;
  *command = nullptr;
  TConnection30* c = AsConnection(self);
  return OnConnection(c, [&]() -> Word {
    auto adapter = std::make_unique<TCommand30>();
    adapter->Methods = &kCommand30Methods;
    adapter->Command = std::make_unique<TKySQLCommandWrapper>(c->Connection.get());
    // The cursor reference needs the adapter's final address. The heap object does not move when
    // release gives up ownership, so the pointer taken here stays right.
    adapter->Cursor = TCursor30{&kCursor30Methods, adapter.get()};
    adapter->Connection = c;
    // The reference is taken after the allocations that can throw. Had one of them failed, the
    // half-built adapter would be deleted without releasing the connection, and a reference taken
    // earlier would keep the connection alive for good.
    ConnectionAddRef(c);
    *command = adapter.release();
    return dbxrSuccess;
  });
}

Word DBX30_CALL ConnectionGetMetaDataIntf(TSelf self, void** metaData) noexcept {
  if (!metaData) return dbxrFailure;
  *metaData = nullptr;
  TConnection30* c = AsConnection(self);
  return OnConnection(c, [&]() -> Word {
    auto adapter = std::make_unique<TMetaData30>();
    adapter->Methods = &kMetaData30Methods;
    // This may be null for some server kinds. The caller still gets a working object and success;
    // the catalog slots then answer not supported with a message that can be read from the object.
    adapter->MetaData = c->Connection->GetMetaData();
    adapter->Cursor = TCursor30{&kCursor30Methods, nullptr, adapter.get()};
    adapter->Connection = c;
    ConnectionAddRef(c);
    *metaData = adapter.release();
    return dbxrSuccess;
  });
}

// Options this generation leaves without a handler.
bool IsUnhandledOption(Integer id) noexcept { return id == 104 || id == 210; }

Word DBX30_CALL ConnectionSetOption(TSelf self, Integer id, NativeInt value) noexcept {
  // These ids are accepted without reaching the connection, so setting them succeeds and has no
  // effect.
  if (IsUnhandledOption(id)) return dbxrSuccess;
  return AsConnection(self)->Connection->SetOption(id, value);
}

Word DBX30_CALL ConnectionGetOption(TSelf self, Integer id, void* value, SmallInt maxLength,
                                    SmallInt* length) noexcept {
  Word out = 0;
  Word result = dbxrSuccess;
  // An unhandled option answers success with length 0 and leaves the value untouched. For the
  // others a negative room is raised to 0 before the conversion, as -1 would otherwise become a
  // room of 65535 in a Word.
  if (!IsUnhandledOption(id))
    result = AsConnection(self)->Connection->GetOption(id, value, static_cast<Word>(std::max<SmallInt>(maxLength, 0)),
                                                       out);
  if (length) *length = static_cast<SmallInt>(out);
  return result;
}

// A null description is replaced by a zero-initialized one that lives as long as the process, so
// the answered reference stays valid. For a given description it is valid just as long as the
// caller's own object.
const TTransactionDesc& DescOf(const TTransactionDesc* desc) noexcept {
  static const TTransactionDesc kDefault{};
  return desc ? *desc : kDefault;
}

Word DBX30_CALL ConnectionBeginTransaction(TSelf self, const TTransactionDesc* desc) noexcept {
  return AsConnection(self)->Connection->beginTransaction(DescOf(desc));
}
Word DBX30_CALL ConnectionCommit(TSelf self, const TTransactionDesc* desc) noexcept {
  return AsConnection(self)->Connection->commit(DescOf(desc));
}
Word DBX30_CALL ConnectionRollback(TSelf self, const TTransactionDesc* desc) noexcept {
  return AsConnection(self)->Connection->rollback(DescOf(desc));
}
Word DBX30_CALL ConnectionGetErrorMessage(TSelf self, void* buffer) noexcept {
  return PutMessage(AsConnection(self)->Connection->ErrorMessage(), buffer);
}
Word DBX30_CALL ConnectionGetErrorMessageLen(TSelf self, Word* length) noexcept {
  return PutMessageLength(AsConnection(self)->Connection->ErrorMessage(), length);
}

// The entries must follow the order of the struct's members. The compiler notices a swap only
// where the signatures differ: beginTransaction, commit and rollback share one, so exchanging them
// would compile and then commit where a rollback was asked for.
constexpr TConnection30Methods kConnection30MethodsValue = {
    {ConnectionQueryInterface, ConnectionAddRef, ConnectionRelease},
    ConnectionConnectDefault,
    ConnectionConnect,
    ConnectionDisconnect,
    ConnectionGetCommandIntf,
    ConnectionGetMetaDataIntf,
    ConnectionSetOption,
    ConnectionGetOption,
    ConnectionBeginTransaction,
    ConnectionCommit,
    ConnectionRollback,
    ConnectionGetErrorMessage,
    ConnectionGetErrorMessageLen};
// Defines the object declared extern above. Copying a constexpr value makes this a constant
// initialization, so the table is filled before any code could use it, whatever the order of
// static initialization.
const TConnection30Methods kConnection30Methods = kConnection30MethodsValue;

// ---- Command ---------------------------------------------------------------------------------

Integer DBX30_CALL CommandAddRef(TSelf self) noexcept { return AddRefOf(AsCommand(self)->Refs); }

Integer DBX30_CALL CommandRelease(TSelf self) noexcept {
  TCommand30* c = AsCommand(self);
  const Integer left = DropRefOf(c->Refs);
  if (left == 0) {
    // The connection pointer is copied out first because the field is gone after the delete. The
    // release may in turn destroy the connection, if this command held its last reference.
    TConnection30* connection = c->Connection;
    delete c;  // the command and its cursor go before the connection they are bound to
    ConnectionRelease(connection);
  }
  return std::max<Integer>(left, 0);
}

Integer DBX30_CALL CommandQueryInterface(TSelf self, const TGUID* iid, void** object) noexcept {
  return Query(self, iid, object, false, CommandAddRef);
}

template <class Work>
Word OnCommand(TCommand30* c, Work&& work) noexcept {
  // As OnConnection, but the message goes to the command, where the command's own error slots look
  // for it. The cursor keeps its own messages through OnCursor.
  try {
    return work();
  } catch (...) {
    TKySQLCommandWrapper* command = c->Command.get();
    return AnswerCurrentException([command](const std::exception& e) { return command->GetError(e); });
  }
}

// While the framework reads the cursor, the command neither prepares nor executes again.
bool CursorHeld(TCommand30* c) noexcept { return c->Command->Cursor()->RefCount() >= 1; }

// Throws when there is no record set, so it may be called only inside OnCommand, which turns the
// exception into a failure. Called directly from a noexcept slot it would end the process.
TKyCommand* CoreCommandOf(TCommand30* c) {
  TKyRecordSet* recordSet = c->Command->Cursor()->GetRecordSet();
  if (!recordSet) throw Exception(UnicodeString(u"The command has no record set"));
  return recordSet->GetCommand();
}

Word DBX30_CALL CommandSetOption(TSelf self, Integer id, NativeInt value) noexcept {
  TCommand30* c = AsCommand(self);
  // Other ids are accepted without effect, so the framework may set options that this command
  // doesn't know.
  return OnCommand(c, [&]() -> Word {
    if (id == 0) c->Command->SetRowSetSize(static_cast<Integer>(value));  // eCommRowsetSize
    if (id == 7) c->Command->SetStoredProc(value != 0);                   // eCommStoredProc
    return dbxrSuccess;
  });
}

Word DBX30_CALL CommandGetOption(TSelf self, Integer id, void* value, Integer length, Integer* outLength) noexcept {
  TCommand30* c = AsCommand(self);
  return OnCommand(c, [&]() -> Word {
    Integer number = 0;
    if (id == 4)  // eCommParamCount: the markers of the prepared text, a routine's parameters
      number = c->Command->IsStoredProc() ? c->Command->GetParameterCount() : c->Command->MarkerCount();
    else if (id == 7)  // eCommStoredProc
      number = c->Command->IsStoredProc() ? 1 : 0;
    else
      return dbxrSuccess;
    // The size is cast to a signed type so that a negative length compares as too small; compared
    // as unsigned, -1 would pass. The value is then copied by bytes, so the caller's buffer need
    // not be aligned for an integer.
    if (!value || length < static_cast<Integer>(sizeof number)) return dbxrBufferTooSmall;
    std::memcpy(value, &number, sizeof number);
    if (outLength) *outLength = sizeof number;
    return dbxrSuccess;
  });
}

// A framework value buffer as the value of the store's data type.
Variant ParameterValue(Word& dataType, Word type, Integer precision, Integer scale, Cardinal length,
                       const void* buffer) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // The argument's type decides what is read, and its zero value fills what the buffer doesn't
  // supply. Length 0 means the full size of the type; a shorter length copies just that many
  // bytes, and a longer one is cut to the type. The byte copy also allows unaligned buffers.
  auto load = [&](auto v) {
    std::memcpy(&v, bytes, std::min<size_t>(sizeof v, length ? length : sizeof v));
    return v;
  };
  switch (dataType) {
    case dtString:
    case dtMemo: {
      // The length of a string counts its terminator, that of a memo doesn't. "abc" in a string
      // buffer of length 6 gives n = 5, and the search for the terminator then shortens it to 3. A
      // string of length 0 or 1 is empty.
      size_t n = dataType == dtString ? (length > 0 ? length - 1 : 0) : length;
      // A string ends at its terminator even when the length says more.
      if (dataType == dtString)
        if (const void* zero = std::memchr(bytes, 0, n)) n = static_cast<size_t>(static_cast<const unsigned char*>(zero) - bytes);
      return Variant(FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes), n)));
    }
    case dtWideString:
    case dtWideMemo: {
      // Lengths are bytes here while n counts characters. A string of length 8 has (8 - 2) / 2 = 3
      // characters and a memo of length 8 has 4; an odd byte is dropped. After the copy a string
      // is cut at its first zero character, which the text's own terminator guarantees to exist.
      size_t n = dataType == dtWideString ? (length >= 2 ? (length - 2) / 2 : 0) : length / 2;
      UnicodeString text(n, u'\0');
      std::memcpy(text.data(), bytes, n * sizeof(WideChar));
      if (dataType == dtWideString) text.resize(std::char_traits<char16_t>::length(text.c_str()));
      return Variant(text);
    }
    case dtInt8: return Variant(static_cast<signed char>(bytes[0]));
    case dtInt16:
      // An unsigned byte comes as a 16-bit store type, but only one byte of the buffer belongs to
      // it. Byte 0xFF becomes 255 here, whereas under dtInt8 it is read as signed and becomes -1.
      if (type == fldUINT8) return Variant(static_cast<short>(bytes[0]));
      return Variant(load(SmallInt{}));
    // Unsigned values go into the next wider signed type so that the upper half keeps its sign:
    // 65535 stays 65535 as an int, and below 4294967295 stays itself as a long long.
    case dtUInt16: return Variant(static_cast<int>(load(Word{})));
    case dtInt32: return Variant(static_cast<int>(load(Integer{})));
    case dtUInt32: return Variant(static_cast<long long>(load(Cardinal{})));
    case dtInt64: return Variant(static_cast<long long>(load(Int64{})));
    case dtFloat:
      // A length of 4 marks a single-precision value. Read as a double, those four bytes would
      // yield an unrelated number.
      if (length == sizeof(float)) return Variant(static_cast<double>(load(float{})));
      return Variant(load(double{}));
    case dtFMTBCD: {
      TBcd bcd{};
      // The record is taken as it comes; the precision and scale declared for the parameter are
      // not applied to it.
      std::memcpy(&bcd, bytes, std::min<size_t>(sizeof bcd, length ? length : sizeof bcd));
      (void)precision;
      (void)scale;
      return Variant(bcd);
    }
    case dtBoolean: return Variant(bytes[0] != 0);
    case dtDate:
    case dtTime:
    case dtDateTime: {
      TDateTime value = 0;
      switch (type) {
        // A date counts days on a scale DateDelta ahead of TDateTime, so a stored value equal to
        // DateDelta gives 0, which is 30 December 1899. A time counts milliseconds of the day:
        // 43200000 gives 0.5, noon. A timestamp combines both, as milliseconds on the shifted
        // scale.
        case fldDATE: value = static_cast<TDateTime>(load(Integer{}) - DateDelta); break;
        case fldTIME: value = static_cast<TDateTime>(load(Integer{})) / MSecsPerDay; break;
        case fldTIMESTAMP: {
          const double ms = load(double{});
          value = static_cast<TDateTime>(ms / MSecsPerDay - DateDelta);
          break;
        }
        // Already in the target form, so it leaves at once. The other date types meet after the
        // switch, where the day number is converted to the same form.
        case fldDATETIME: return Variant(load(TSQLTimeStamp{}));
        default: throw Exception(u"Unknown date type (" + IntToStr(type) + u")");
      }
      return Variant(DateTimeToSQLTimeStamp(value));
    }
    case dtBytes:
    case dtVarBytes:
    case dtBlob: return Variant(TBytes(bytes, bytes + length));
    default: throw Exception(u"Unknown data type (" + IntToStr(dataType) + u")");
  }
}

Word DBX30_CALL CommandSetParameter(TSelf self, Word number, Word, Integer direction, Word type, Word subType,
                                    Integer precision, Integer scale, Cardinal length, void* buffer,
                                    Integer indicator) noexcept {
  TCommand30* c = AsCommand(self);
  return OnCommand(c, [&]() -> Word {
    // Parameters are numbered from 1 here and from 0 in the command, hence number - 1 in the calls
    // below. For 0 the subtraction would give -1.
    if (number < 1) return dbxrNoParameter;
    // This generation declares a parameter by setting it; the command sends what is declared.
    c->Command->DeclareParameter(number - 1, TKySQLParameter{nullptr, 0, direction, type, subType,
                                                             static_cast<Int64>(length), precision, scale});
    const bool isNull = indicator == 1;
    Word dataType = 0;
    // A null without a type keeps data type 0, as there is nothing to translate. A value must have
    // a type, so type 0 with a value still goes to ToDataType.
    if (type != 0 || !isNull) dataType = c->Command->Cursor()->ToDataType(type, subType);
    // A float the size of a BCD record is one.
    if (dataType == dtFloat && length == sizeof(TBcd)) dataType = dtFMTBCD;
    // Values of output parameters are not sent; they are bound as null inputs.
    if (isNull || direction == 2 || direction == 4) {
      // The parameter is bound even without a value, so that its position is filled. Its data type
      // goes along, since an output parameter has a type although nothing is sent for it.
      c->Command->BindValue(number - 1, dataType, Variant(), true);
      return dbxrSuccess;
    }
    if (!buffer) throw Exception(u"No value buffer for parameter " + IntToStr(number));
    const Variant value = ParameterValue(dataType, type, precision, scale, length, buffer);
    c->Command->BindValue(number - 1, dataType, value, false);
    return dbxrSuccess;
  });
}

// The value of an output parameter after the execution, in its own form, into a buffer of
// length bytes; blank 1 for null (the buffer is then not touched).
Word DBX30_CALL CommandGetParameter(TSelf self, Word number, Word, void* buffer, Integer length,
                                    Integer* blank) noexcept {
  TCommand30* c = AsCommand(self);
  return OnCommand(c, [&]() -> Word {
    // Set before the checks so that a refusal or an exception reads as null; the real flag
    // replaces it only after success. With 3 parameters the numbers 1 to 3 are accepted and passed
    // on as 0 to 2.
    if (blank) *blank = 1;
    if (number < 1 || number > CoreCommandOf(c)->GetParams().Count()) return dbxrNoParameter;
    Integer isBlank = 1;
    const Word result = c->Command->GetCommandParameter(number - 1, 0, buffer, length, isBlank);
    if (result == dbxrSuccess && blank) *blank = isBlank != 0 ? 1 : 0;
    return result;
  });
}

Word DBX30_CALL CommandPrepare(TSelf self, const WideChar* sql) noexcept {
  TCommand30* c = AsCommand(self);
  // Tested outside OnCommand, so the refusal is a bare failure and the command's last message
  // stays as it was. The framework has to release its cursor before it prepares again.
  if (CursorHeld(c)) return dbxrFailure;
  return OnCommand(c, [&]() -> Word {
    // A routine's call takes every declared parameter: those of the previous routine go.
    // This generation declares them again by setting them.
    if (c->Command->IsStoredProc()) c->Command->ClearDeclarations();
    c->Command->Prepare(sql ? UnicodeString(sql) : UnicodeString());
    return dbxrSuccess;
  });
}

Integer DBX30_CALL CursorAddRef(TSelf self) noexcept;

// Runs the command; the cursor's reference when it returned rows, one reference taken.
Word RunCommand(TCommand30* c, const WideChar* immediateSQL, bool immediate, void** cursor) noexcept {
  // Cleared before the first check, so the caller finds null after a refusal, an exception or a
  // statement without rows.
  if (cursor) *cursor = nullptr;
  if (CursorHeld(c)) return dbxrFailure;
  return OnCommand(c, [&]() -> Word {
    // Executing at once prepares the text here and not through CommandPrepare, so parameters
    // already declared for a routine are kept. A null text is prepared as an empty one.
    if (immediate) c->Command->Prepare(immediateSQL ? UnicodeString(immediateSQL) : UnicodeString());
    TKySQLCursor* rows = c->Command->Execute();
    if (rows && cursor) {
      // Takes a reference on both the command and its driver cursor, and one CursorRelease gives
      // both back. Until then CursorHeld is true and the next prepare or execute is refused. A
      // caller that passes no cursor pointer gets success and holds nothing.
      CursorAddRef(&c->Cursor);
      *cursor = &c->Cursor;
    }
    return dbxrSuccess;
  });
}

Word DBX30_CALL CommandExecute(TSelf self, void** cursor) noexcept {
  return RunCommand(AsCommand(self), nullptr, false, cursor);
}

Word DBX30_CALL CommandExecuteImmediate(TSelf self, const WideChar* sql, void** cursor) noexcept {
  return RunCommand(AsCommand(self), sql, true, cursor);
}

Word DBX30_CALL CommandGetNextCursor(TSelf, void** cursor) noexcept {
  // A command has one result at most, so there is no next one; the pointer is cleared so that a
  // caller who ignores the result doesn't use an old value.
  if (cursor) *cursor = nullptr;
  return dbxrNoMoreResults;
}

Word DBX30_CALL CommandGetRowsAffected(TSelf self, Cardinal* rows) noexcept {
  if (rows) *rows = static_cast<Cardinal>(AsCommand(self)->Command->RowsAffected());
  return dbxrSuccess;
}

Word DBX30_CALL CommandClose(TSelf self) noexcept { return AsCommand(self)->Command->Cursor()->Close(); }

Word DBX30_CALL CommandGetErrorMessage(TSelf self, void* buffer) noexcept {
  return PutMessage(AsCommand(self)->Command->ErrorMessage(), buffer);
}
Word DBX30_CALL CommandGetErrorMessageLen(TSelf self, Word* length) noexcept {
  return PutMessageLength(AsCommand(self)->Command->ErrorMessage(), length);
}

constexpr TCommand30Methods kCommand30MethodsValue = {
    {CommandQueryInterface, CommandAddRef, CommandRelease},
    CommandSetOption,
    CommandGetOption,
    CommandSetParameter,
    CommandGetParameter,
    CommandPrepare,
    CommandExecute,
    CommandExecuteImmediate,
    CommandGetNextCursor,
    CommandGetRowsAffected,
    CommandClose,
    CommandGetErrorMessage,
    CommandGetErrorMessageLen};
const TCommand30Methods kCommand30Methods = kCommand30MethodsValue;

// ---- Cursor ----------------------------------------------------------------------------------

TKySQLCursor* MetaDataCursorOf(TMetaData30* m) noexcept;
Integer DBX30_CALL MetaDataAddRef(TSelf self) noexcept;
Integer DBX30_CALL MetaDataRelease(TSelf self) noexcept;

// The driver cursor is looked up at each call and not stored in the reference. For a metadata
// owner its MetaData must be set, which holds because Catalog hands out no cursor without it.
TKySQLCursor* CursorOf(TSelf self) noexcept {
  TCursor30* c = AsCursor(self);
  return c->MetaOwner ? MetaDataCursorOf(c->MetaOwner) : c->Owner->Command->Cursor();
}

// A cursor reference also holds its owner (command or metadata object), which owns the cursor.
Integer DBX30_CALL CursorAddRef(TSelf self) noexcept {
  // The owner is held first, so the cursor never has a reference that its owner doesn't back. The
  // answer is the cursor's count, not the owner's, which also includes the references to the
  // command or metadata object itself.
  TCursor30* c = AsCursor(self);
  if (c->MetaOwner)
    MetaDataAddRef(c->MetaOwner);
  else
    CommandAddRef(c->Owner);
  return CursorOf(self)->_AddRef();
}

Integer DBX30_CALL CursorRelease(TSelf self) noexcept {
  TCursor30* c = AsCursor(self);
  TKySQLCursor* cursor = CursorOf(self);
  // References on cursor and owner are taken in pairs, so a release without a held cursor must not
  // touch the owner: it would take away a reference that belongs to someone else.
  if (cursor->RefCount() <= 0) return 0;
  // The last reference closes the cursor; the owner may go with it afterwards.
  const Integer left = cursor->_Release();
  // This may delete the object that contains c, so nothing reads c or the cursor afterwards. Say a
  // command with one reference executes: it has 2, the cursor 1. The framework drops the command,
  // leaving 1. Releasing the cursor closes it, takes the command to 0 and deletes it, and then
  // releases the connection.
  if (c->MetaOwner)
    MetaDataRelease(c->MetaOwner);
  else
    CommandRelease(c->Owner);
  return left;
}

Integer DBX30_CALL CursorQueryInterface(TSelf self, const TGUID* iid, void** object) noexcept {
  return Query(self, iid, object, true, CursorAddRef);
}

Word DBX30_CALL CursorSetOption(TSelf self, Integer id, NativeInt value) noexcept {
  return CursorOf(self)->SetOption(id, value);
}

Word DBX30_CALL CursorGetOption(TSelf self, Integer id, void* value, Integer length, Integer* outLength) noexcept {
  // The cursor answers through a reference, but the framework may pass null, so a local takes the
  // answer and is copied out only where there is a place for it. The column slots below follow the
  // same pattern.
  Integer out = 0;
  const Word result = CursorOf(self)->GetOption(id, value, length, out);
  if (outLength) *outLength = out;
  return result;
}

Word DBX30_CALL CursorGetErrorMessage(TSelf self, void* buffer) noexcept {
  return PutMessage(CursorOf(self)->ErrorMessage(), buffer);
}
Word DBX30_CALL CursorGetErrorMessageLen(TSelf self, Word* length) noexcept {
  return PutMessageLength(CursorOf(self)->ErrorMessage(), length);
}

// The column description and value operations let exceptions pass on the cursor object: here
// they become a failure with the message kept.
template <class Work>
Word OnCursor(TSelf self, Work&& work) noexcept {
  // Fetched once, before the work, so that a failure is recorded on the very cursor that raised
  // it.
  TKySQLCursor* cursor = CursorOf(self);
  try {
    return work(cursor);
  } catch (...) {
    return AnswerCurrentException([cursor](const std::exception& e) { return cursor->GetError(e); });
  }
}

Word DBX30_CALL CursorGetColumnCount(TSelf self, Word* count) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) {
    // The zero is what the caller sees if the cursor reports a failure without setting a value.
    // After an exception the caller's variable is not written at all, so the result must be
    // checked first.
    Word n = 0;
    const Word result = cursor->getColumnCount(n);
    if (count) *count = n;
    return result;
  });
}
Word DBX30_CALL CursorGetColumnNameLength(TSelf self, Word column, Word* length) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) {
    Word n = 0;
    const Word result = cursor->getColumnNameLength(column, n);
    if (length) *length = n;
    return result;
  });
}
Word DBX30_CALL CursorGetColumnName(TSelf self, Word column, void* buffer) noexcept {
  // The framework's name buffer holds 258 characters with the terminator.
  return OnCursor(self, [&](TKySQLCursor* cursor) { return cursor->getColumnName(column, buffer, 258 * 2); });
}
Word DBX30_CALL CursorGetColumnType(TSelf self, Word column, Word* type, Word* subType) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) {
    Word t = 0, st = 0;
    const Word result = cursor->getColumnType(column, t, st);
    if (type) *type = t;
    if (subType) *subType = st;
    return result;
  });
}
// A slot that answers one value of a column through the cursor's getter of that value.
template <class T, Word (TMemSQLCursor::*Getter)(Word, T&) noexcept>
Word DBX30_CALL CursorColumnValue(TSelf self, Word column, T* value) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) {
    // The getter is a template argument, so each column property becomes a function of its own
    // with the plain signature the table needs, and no slot has to carry state. Passing a getter
    // of another value type fails to compile.
    T v{};
    const Word result = (cursor->*Getter)(column, v);
    if (value) *value = v;
    return result;
  });
}

// Binds the value type to Integer, which gives these functions the exact type of the five flag
// slots.
template <Word (TMemSQLCursor::*Flag)(Word, Integer&) noexcept>
constexpr auto CursorFlag = &CursorColumnValue<Integer, Flag>;

Word DBX30_CALL CursorNext(TSelf self) noexcept { return CursorOf(self)->next(); }

template <Word (TMemSQLCursor::*Getter)(Word, void*, Integer&) noexcept>
Word DBX30_CALL CursorGet(TSelf self, Word column, void* buffer, Integer* blank) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) -> Word {
    // The slot carries no buffer size, so the buffer must already be large enough for the column's
    // type and length. A null one is turned into a failure with a message before the getter could
    // write to it.
    if (!buffer) throw Exception(UnicodeString(u"No value buffer"));
    Integer b = 0;
    const Word result = (cursor->*Getter)(column, buffer, b);
    if (blank) *blank = b;
    return result;
  });
}

Word DBX30_CALL CursorGetBlobSize(TSelf self, Word column, Cardinal* size, Integer* blank) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) {
    Cardinal n = 0;
    Integer b = 0;
    const Word result = cursor->getBlobSize(column, n, b);
    if (size) *size = n;
    if (blank) *blank = b;
    return result;
  });
}

Word DBX30_CALL CursorGetBlob(TSelf self, Word column, void* buffer, Integer* blank, Cardinal length) noexcept {
  return OnCursor(self, [&](TKySQLCursor* cursor) -> Word {
    // A null buffer is allowed with length 0, since nothing is to be copied then; the call still
    // answers whether the value is null.
    if (!buffer && length > 0) throw Exception(UnicodeString(u"No value buffer"));
    Integer b = 0;
    const Word result = cursor->getBlob(column, buffer, b, length);
    if (blank) *blank = b;
    return result;
  });
}

// The eleven value getters share one type, as do the five flags and the two SmallInt properties. A
// swapped pair compiles and would then write, say, a double into a buffer meant for an integer, so
// the order has to be checked by eye against TCursor30Methods.
constexpr TCursor30Methods kCursor30MethodsValue = {
    {CursorQueryInterface, CursorAddRef, CursorRelease},
    CursorSetOption,
    CursorGetOption,
    CursorGetErrorMessage,
    CursorGetErrorMessageLen,
    CursorGetColumnCount,
    CursorGetColumnNameLength,
    CursorGetColumnName,
    CursorGetColumnType,
    CursorColumnValue<Cardinal, &TMemSQLCursor::getColumnLength>,
    CursorColumnValue<SmallInt, &TMemSQLCursor::getColumnPrecision>,
    CursorColumnValue<SmallInt, &TMemSQLCursor::getColumnScale>,
    CursorFlag<&TMemSQLCursor::isNullable>,
    CursorFlag<&TMemSQLCursor::isAutoIncrement>,
    CursorFlag<&TMemSQLCursor::isReadOnly>,
    CursorFlag<&TMemSQLCursor::isSearchable>,
    CursorFlag<&TMemSQLCursor::isBlobSizeExact>,
    CursorNext,
    CursorGet<&TMemSQLCursor::getString>,
    CursorGet<&TMemSQLCursor::getWideString>,
    CursorGet<&TMemSQLCursor::getShort>,
    CursorGet<&TMemSQLCursor::getLong>,
    CursorGet<&TMemSQLCursor::getInt64>,
    CursorGet<&TMemSQLCursor::getDouble>,
    CursorGet<&TMemSQLCursor::getBcd>,
    CursorGet<&TMemSQLCursor::getTimeStamp>,
    CursorGet<&TMemSQLCursor::getTime>,
    CursorGet<&TMemSQLCursor::getDate>,
    CursorGet<&TMemSQLCursor::getBytes>,
    CursorGetBlobSize,
    CursorGetBlob};
const TCursor30Methods kCursor30Methods = kCursor30MethodsValue;

// ---- Metadata --------------------------------------------------------------------------------

Integer DBX30_CALL MetaDataAddRef(TSelf self) noexcept { return AddRefOf(AsMetaData(self)->Refs); }

Integer DBX30_CALL MetaDataRelease(TSelf self) noexcept {
  TMetaData30* m = AsMetaData(self);
  const Integer left = DropRefOf(m->Refs);
  if (left == 0) {
    // Saved before the delete for the same reason as in CommandRelease: the metadata object works
    // on the connection and must be gone before the connection can be destroyed.
    TConnection30* connection = m->Connection;
    delete m;
    ConnectionRelease(connection);
  }
  return std::max<Integer>(left, 0);
}

Integer DBX30_CALL MetaDataQueryInterface(TSelf self, const TGUID* iid, void** object) noexcept {
  return Query(self, iid, object, false, MetaDataAddRef);
}

// The cast is not checked at run time, and MetaData must not be null.
TKySQLCursor* MetaDataCursorOf(TMetaData30* m) noexcept {
  // The metadata object's cursor is always a driver cursor bound to its connection.
  return static_cast<TKySQLCursor*>(m->MetaData->GetMemCursor());
}

Word DBX30_CALL MetaDataSetOption(TSelf self, Integer id, NativeInt value) noexcept {
  TMetaData30* m = AsMetaData(self);
  return m->MetaData ? m->MetaData->SetOption(id, value) : dbxrSuccess;
}

Word DBX30_CALL MetaDataGetOption(TSelf self, Integer id, void* value, Integer length, Integer* outLength) noexcept {
  TMetaData30* m = AsMetaData(self);
  Integer out = 0;
  // Without a metadata object a read is refused with length 0, while MetaDataSetOption accepts and
  // drops the value, so setting options succeeds for such a server kind too.
  const Word result = m->MetaData ? m->MetaData->GetOption(id, value, length, out) : dbxrNotSupported;
  if (outLength) *outLength = out;
  return result;
}

// Runs one catalog question; its answer is the object's one cursor, handed out with one
// reference taken. Each answer replaces the previous one, also under references still held;
// the cursor closes when the last of them is released.
template <class Ask>
Word Catalog(TSelf self, void** cursor, Ask&& ask) noexcept {
  if (cursor) *cursor = nullptr;
  TMetaData30* m = AsMetaData(self);
  if (!m->MetaData) {
    // A server kind without a metadata object.
    try {
      // Storing the text can run out of memory, and no exception may leave this noexcept function.
      // It is dropped then, because the result below already tells the caller what happened.
      m->ErrorMsg = u"Catalog metadata is not available through this interface";
    } catch (...) {
    }
    return dbxrNotSupported;
  }
  TMemSQLCursor* answer = nullptr;
  // Runs outside a try block, so the question must report its failures as a result. On failure the
  // caller's cursor stays null and no reference is taken.
  const Word result = ask(*m->MetaData, answer);
  if (result != dbxrSuccess) return result;
  // The answer only shows that there are rows to read. What is handed out is the reference inside
  // the metadata object, which finds the same cursor through GetMemCursor; handing out answer
  // itself would give the framework an object without this table.
  if (answer && cursor) {
    CursorAddRef(&m->Cursor);
    *cursor = &m->Cursor;
  }
  return dbxrSuccess;
}

Word DBX30_CALL MetaDataGetObjectList(TSelf self, Integer objectType, void** cursor) noexcept {
  // This slot and the five after it differ only in the question asked. The lambda may capture by
  // reference because Catalog runs it before it returns.
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getObjectList(objectType, answer);
  });
}
Word DBX30_CALL MetaDataGetTables(TSelf self, const WideChar* tableName, Cardinal tableType, void** cursor) noexcept {
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getTables(tableName, tableType, answer);
  });
}
Word DBX30_CALL MetaDataGetProcedures(TSelf self, const WideChar* procedureName, Cardinal procedureType,
                                      void** cursor) noexcept {
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getProcedures(procedureName, procedureType, answer);
  });
}
Word DBX30_CALL MetaDataGetColumns(TSelf self, const WideChar* tableName, const WideChar* columnName,
                                   Cardinal columnType, void** cursor) noexcept {
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getColumns(tableName, columnName, columnType, answer);
  });
}
Word DBX30_CALL MetaDataGetProcedureParams(TSelf self, const WideChar* procedureName, const WideChar* paramName,
                                           void** cursor) noexcept {
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getProcedureParams(procedureName, paramName, answer);
  });
}
Word DBX30_CALL MetaDataGetIndices(TSelf self, const WideChar* tableName, Cardinal indexType, void** cursor) noexcept {
  return Catalog(self, cursor, [&](TKySQLMetaData& md, TMemSQLCursor*& answer) {
    return md.getIndices(tableName, indexType, answer);
  });
}

// The metadata object's failures are kept on its connection.
const UnicodeString& MetaDataMessage(TMetaData30* m) noexcept {
  // Both branches answer a string that outlives the call, so a reference can be returned without a
  // copy.
  return m->MetaData ? m->MetaData->ErrorMessage() : m->ErrorMsg;
}
Word DBX30_CALL MetaDataGetErrorMessage(TSelf self, void* buffer) noexcept {
  return PutMessage(MetaDataMessage(AsMetaData(self)), buffer);
}
Word DBX30_CALL MetaDataGetErrorMessageLen(TSelf self, Word* length) noexcept {
  return PutMessageLength(MetaDataMessage(AsMetaData(self)), length);
}

// The entries follow the member order of TMetaData30Methods, where no two catalog slots share a
// signature except getTables, getProcedures and getIndices; a mix-up among those three is not
// caught by the compiler.
constexpr TMetaData30Methods kMetaData30MethodsValue = {
    {MetaDataQueryInterface, MetaDataAddRef, MetaDataRelease},
    MetaDataSetOption,
    MetaDataGetOption,
    MetaDataGetObjectList,
    MetaDataGetTables,
    MetaDataGetProcedures,
    MetaDataGetColumns,
    MetaDataGetProcedureParams,
    MetaDataGetIndices,
    MetaDataGetErrorMessage,
    MetaDataGetErrorMessageLen};
const TMetaData30Methods kMetaData30Methods = kMetaData30MethodsValue;

}  // namespace

// ==== Entry and trace bridge =====================================================================

void* Driver30Reference(TKySQLDriver* driver) noexcept { return driver ? &gDriver30 : nullptr; }

TKySQLDriver* DriverOfDriver30Reference(void* reference) noexcept {
  // Any other pointer, null included, answers null. For the right one the answer is the driver of
  // this moment, which can be null even though the reference is still recognized.
  return reference == &gDriver30 ? CurrentProcessDriver() : nullptr;
}

void FillTraceDesc30(TTraceDesc30& record, UnicodeStringView text, Integer category, void* clientInfo) noexcept {
  constexpr size_t kRoom = sizeof record.pszTrace / sizeof(WideChar);  // 1024 with the terminator
  size_t count = text.size();
  // A text of up to 1023 characters is kept whole and one of 1024 loses its last character to the
  // terminator. Anything longer is cut to half the room, so 1025 characters leave 512. If the cut
  // would split a surrogate pair, one more is dropped.
  if (count >= kRoom) count = count == kRoom ? kRoom - 1 : kRoom / 2;
  // Never half of a pair: the reader would see a lone surrogate.
  if (count > 0 && count < text.size() && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
  // The copy writes no terminator of its own; count is below the room in each of the cases above,
  // so the one set next lies inside the record.
  std::memcpy(record.pszTrace, text.data(), count * sizeof(WideChar));
  record.pszTrace[count] = 0;
  record.eTraceCat = category;
  record.ClientData = static_cast<Integer>(reinterpret_cast<std::intptr_t>(clientInfo));
  // Gets the fixed room of the record, 1024, whatever the length of the text; the terminator marks
  // where the text ends.
  record.uTotalMsgLen = static_cast<Word>(kRoom);
}

void Dbx30CallbackFunc(void* callback, const UnicodeString& message, Integer category, void* clientInfo) {
  // Without a callback no one listens to the trace, so the record is not even built.
  if (!callback) return;
  // The record lives on this stack frame, so the callback has to copy what it wants to keep before
  // it returns. Its answer is ignored and can't stop the traced operation.
  TTraceDesc30 record{};
  FillTraceDesc30(record, message, category, clientInfo);
  reinterpret_cast<TSQLCallbackEvent30>(callback)(cbTRACE, &record);
}
