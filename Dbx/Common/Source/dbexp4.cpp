/*
 * Exposes the driver objects as flat C functions that take opaque handles and answer integer
 * results. The calls build on each other: the loader call finds an entry point in this same module
 * and hands out the process's driver, the driver makes connections, and a connection makes
 * commands, metadata objects and transactions. Work that may raise runs behind a guard that turns
 * the exception into a result and keeps its message on the connection, where the host fetches it
 * by asking first for the length and then for the text. A transaction handle ends with a
 * successful commit or rollback; driver, connection, command and metadata handles end with
 * DBXBase_Close.
 */
#include "dbexp4.h"

#include "DriverOptions.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "dbexpLegacy.h"

#ifdef _WIN32
#include "RtlWindows.h"
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Shared by all connections of the process. Relaxed order is enough because the number only has to
// be unique and guards no other data.
constinit std::atomic<Cardinal> gTransactionID{1};

// The framework's buffer for DBXLoader_GetDriver's message: 256 characters.
constexpr size_t kLoaderMessageBytes = 256 * sizeof(WideChar);

using TGetDriverFunc = Integer (*)(const WideChar* vendorLib, const WideChar* libraryName, void** driver);

// Constructing a string from a null pointer is undefined, so null is turned into the empty string
// here and callers need no test of their own.
UnicodeString TextOf(const WideChar* text) { return text ? UnicodeString(text) : UnicodeString(); }

// The cast checks nothing: the handle must be null or point to a live driver object. Its kind can
// be read only after this cast.
TKySQLObject* ObjectOf(TDBXFlatHandle handle) noexcept { return static_cast<TKySQLObject*>(handle); }

// The connection behind a handle, or nullptr when it is none (or no handle).
TKySQLConnection* ConnectionOf(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  // The kind is tested before the downcast, so a command or cursor handle passed by mistake gives
  // nullptr and the caller answers dbxrWrongHandleKind.
  return object && object->ObjectType() == otConnection ? static_cast<TKySQLConnection*>(object) : nullptr;
}

// Runs work; an exception keeps its message on connection (when there is one) and answers
// 65535. Nothing leaves through the C boundary.
template <class Work>
Integer Guarded(TKySQLConnection* connection, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    // GetError is called for the message it keeps. Its own result is dropped, and the answer is
    // dbxrFailure for whatever was thrown.
    if (connection) connection->GetError(e);
  } catch (...) {
    if (connection) connection->GetError(Exception(UnicodeString(u"Unknown failure")));
  }
  return dbxrFailure;
}

#ifdef _WIN32
// The own module's handle, found from an address inside it; GetModuleHandleEx counts a
// reference, given back with the owner.
class TOwnModule {
public:
  TOwnModule() {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&DBXLoader_GetDriver)), &module))
      FHandle = module;
  }
  ~TOwnModule() {
    if (FHandle) ::FreeLibrary(FHandle);
  }
  // A copy would give the one counted reference back twice.
  TOwnModule(const TOwnModule&) = delete;
  TOwnModule& operator=(const TOwnModule&) = delete;

  // The function of that name this module exports (GetProcAddress looks in this module's
  // export table only).
  void* Export(const std::string& name) const {
    // No handle means the module was not found; the loader then reports a missing entry point.
    if (!FHandle) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(FHandle, name.c_str()));
  }

private:
  HMODULE FHandle = nullptr;
};
#else
// The own module's handle, opened without loading anything (RTLD_NOLOAD) and closed with
// its owner.
class TOwnModule {
public:
  TOwnModule() {
    Dl_info info{};
    // On failure both members stay null, so Export finds nothing and the destructor has nothing to
    // close.
    if (dladdr(reinterpret_cast<void*>(&DBXLoader_GetDriver), &info) == 0 || !info.dli_fname) return;
    // The load address identifies this module; Export compares a found symbol's module with it.
    FBase = info.dli_fbase;
    FHandle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  ~TOwnModule() {
    if (FHandle) dlclose(FHandle);
  }
  TOwnModule(const TOwnModule&) = delete;
  TOwnModule& operator=(const TOwnModule&) = delete;

  // The function of that name this module exports: a symbol that dlsym finds in a library
  // this one depends on is not ours and does not count.
  void* Export(const std::string& name) const {
    if (!FHandle) return nullptr;
    void* symbol = dlsym(FHandle, name.c_str());
    if (!symbol) return nullptr;
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fbase != FBase) return nullptr;
    return symbol;
  }

private:
  void* FHandle = nullptr;
  void* FBase = nullptr;
};
#endif

// A name of the flat API itself takes other arguments than a driver entry point.
bool IsFlatFunctionName(const UnicodeString& name) { return name.rfind(u"DBX", 0) == 0; }

// The framework's buffer has a fixed size, so a longer message is cut to at most 255 characters
// and the terminator. A null buffer means the message is not wanted.
void PutLoaderMessage(WideChar* buffer, const UnicodeString& message) noexcept {
  if (buffer) CopyWideText(message, buffer, kLoaderMessageBytes);
}

}  // namespace

// ==== Helpers ===================================================================================

UnicodeString GetParamValue(UnicodeStringView name, Integer count, const WideChar* const* names,
                            const WideChar* const* values) {
  // The names and values are parallel arrays of count entries. Without either of them every
  // parameter counts as missing.
  if (!names || !values) return {};
  for (Integer i = 0; i < count; ++i) {
    // The first match wins, whatever its case. A parameter without a value and one that is missing
    // both give the empty text, so callers cannot tell them apart.
    if (names[i] && SameText(UnicodeStringView(names[i]), name)) return TextOf(values[i]);
  }
  return {};
}

// Answers the value before the increment: 1 for the first transaction of the process, then 2, and
// so on, wrapping after 32 bits.
Cardinal GetTransactionID() noexcept { return gTransactionID.fetch_add(1, std::memory_order_relaxed); }

// Reads the three characters that end at the "0" before ".bpl". For "Loader160.bpl" the search
// finds position 8, the start is 6 and the text "160" gives 160. A text without "0.bpl", the empty
// one included, gives 110. "Loader90.bpl" gives "r90", which is no number, so the answer is 0.
Cardinal GenerationOfPackageLoader(UnicodeStringView value) noexcept {
  const size_t found = value.find(u"0.bpl");
  if (found == UnicodeStringView::npos) return 110;
  const size_t start = found >= 2 ? found - 2 : 0;
  Integer generation = 0;
  if (!TryStrToInt(value.substr(start, 3), generation) || generation < 0) return 0;
  return static_cast<Cardinal>(generation);
}

// Adapts the connection's internal trace signature to the framework's argument order. The text
// belongs to the caller's string, so the framework has to copy what it wants to keep beyond the
// call.
void Dbx4CallbackFunc(void* callback, const UnicodeString& message, Integer category, void* clientInfo) {
  if (!callback) return;
  // message is zero-terminated: its c_str() is the text the framework reads.
  reinterpret_cast<TDBXTraceCallback>(callback)(clientInfo, category, message.c_str());
}

// ==== Loader and driver =========================================================================

extern "C" Integer DBXLoader_GetDriver(Integer count, const WideChar* const* names, const WideChar* const* values,
                                       WideChar* errorMessage, TDBXFlatHandle* driver) noexcept {
  try {
    const UnicodeString function = GetParamValue(u"GetDriverFunc", count, names, values);
    const UnicodeString vendorLib = GetParamValue(u"VendorLib", count, names, values);
    const UnicodeString libraryName = GetParamValue(u"LibraryName", count, names, values);
    // The name is refused before it is looked up, because a flat function such as DBXBase_Close
    // would be found in the export table and then called with the wrong arguments.
    if (function.empty() || IsFlatFunctionName(function)) {
      PutLoaderMessage(errorMessage, u"The driver library has no entry point \"" + function + u"\"");
      return dbxrNotSupported;
    }
    // Holds the module reference until the function returns, so the library stays loaded while the
    // entry point runs.
    const TOwnModule module;
    auto* entry = reinterpret_cast<TGetDriverFunc>(module.Export(ToUtf8(function)));
    // The out pointer is tested before the entry point runs; otherwise a driver reference could be
    // taken with nowhere to hand it.
    if (!entry || !driver) {
      PutLoaderMessage(errorMessage, u"The driver library has no entry point \"" + function + u"\"");
      return dbxrNotSupported;
    }
    void* object = nullptr;
    // The entry point's result is not looked at: whether a driver arrived is decided from object
    // alone, which stays null if nothing was written.
    entry(vendorLib.c_str(), libraryName.c_str(), &object);
    // An interface reference of the older generation already counts the loader's reference.
    TKySQLDriver* kyDriver = DriverOfDriver30Reference(object);
    if (!kyDriver) {
      auto* found = static_cast<TKySQLObject*>(object);
      // The reference was not of the older generation, so the pointer is read as a plain driver
      // object and its kind must confirm that.
      if (!found || found->ObjectType() != otDriver) {
        PutLoaderMessage(errorMessage, u"The entry point \"" + function + u"\" gave no driver");
        return dbxrNotSupported;
      }
      kyDriver = static_cast<TKySQLDriver*>(found);
      // On both paths the loader ends up with exactly one reference, which DBXBase_Close later
      // drops.
      kyDriver->AddRef();
    }
    Cardinal generation = 0;
    // A failure while reading the generation must not fail the load, since the driver's reference
    // is already counted; generation 0 is used instead.
    try {
      generation = GenerationOfPackageLoader(GetParamValue(u"DriverPackageLoader", count, names, values));
    } catch (...) {
      generation = 0;
    }
    // The driver is shared by the whole process, so the new generation applies to connections
    // created from now on; existing ones hold their own number.
    kyDriver->SetIdeVer(generation);
    *driver = kyDriver;
    return dbxrSuccess;
  } catch (const std::exception& e) {
    // Fetching the message can itself raise, for instance when memory runs out, so a fixed text
    // stands in for it.
    try {
      PutLoaderMessage(errorMessage, MessageOf(e));
    } catch (...) {
      PutLoaderMessage(errorMessage, u"Unknown failure");
    }
  } catch (...) {
    PutLoaderMessage(errorMessage, u"Unknown failure");
  }
  return dbxrFailure;
}

extern "C" Integer DBXDriver_CreateConnection(TDBXFlatHandle driver, TDBXFlatHandle* connection) noexcept {
  TKySQLObject* object = ObjectOf(driver);
  // A missing out pointer gets the same answer as a wrong handle, before anything is created that
  // could leak.
  if (!object || object->ObjectType() != otDriver || !connection) return dbxrWrongHandleKind;
  try {
    std::unique_ptr<TKySQLConnection> created = static_cast<TKySQLDriver*>(object)->CreateConnection();
    // The base driver makes no connection; only a server kind's override does.
    if (!created) return dbxrNotSupported;
    // Set before the handle is given out, so that trace events reach the host in the flat API's
    // form from the start.
    created->SetDBXCallbackFunc(&Dbx4CallbackFunc);
    // The framework owns it from here; DBXBase_Close frees it.
    *connection = created.release();
    return dbxrSuccess;
  } catch (...) {
    return dbxrFailure;
  }
}

extern "C" Integer DBXDriver_GetVersion(TDBXFlatHandle, WideChar*, Integer) noexcept { return dbxrSuccess; }

// ==== Connection ================================================================================

extern "C" Integer DBXConnection_Connect(TDBXFlatHandle connection, Integer count, const WideChar* const* names,
                                         const WideChar* const* values) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  // The options are set before connect runs, so the connection opens with them already in place.
  return Guarded(c, [&]() -> Integer {
    const UnicodeString user = GetParamValue(u"User_Name", count, names, values);
    const UnicodeString password = GetParamValue(u"Password", count, names, values);
    const UnicodeString database = GetParamValue(u"Database", count, names, values);
    std::vector<UnicodeString> seen;
    for (Integer i = 0; names && values && i < count; ++i) {
      const UnicodeString name = TextOf(names[i]);
      // Only the first entry of a name counts, whatever its case, which matches GetParamValue.
      // With "Database" given twice, the later value is ignored in both places.
      if (std::any_of(seen.begin(), seen.end(), [&](const UnicodeString& s) { return SameText(s, name); }))
        continue;
      seen.push_back(name);
      // Kept alive while SetOption reads the text through its address.
      const UnicodeString value = TextOf(values[i]);
      if (SameText(name, u"AutoCommit")) {
        // Its option id is 0, which the catalogue also answers for unknown names.
        const Word result = c->SetOption(eConnAutoCommit, StrToBool(Trim(value)) ? 1 : 0);
        if (result != dbxrSuccess) return result;
        continue;
      }
      Integer id = 0;
      Variant converted;
      ConvertOption(name, value, id, converted, true);
      // A name the option catalogue does not know is skipped and does not fail the connect, since
      // the list may carry parameters meant for others.
      if (id == 0) continue;
      const Word result = c->SetOption(id, static_cast<NativeInt>(converted.AsInt64()));
      // The first option that fails ends the call before any connect is tried; SetOption has kept
      // its message on the connection.
      if (result != dbxrSuccess) return result;
    }
    return GetErrorCode(c->connect(database.c_str(), user.c_str(), password.c_str()));
  });
}

extern "C" Integer DBXConnection_Disconnect(TDBXFlatHandle connection) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  return GetErrorCode(c->disconnect());
}

extern "C" Integer DBXConnection_SetCallbackEvent(TDBXFlatHandle connection, void* clientInfo,
                                                  TDBXTraceCallback callback) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  // Both pointers travel as the option's number, which is wide enough to carry an address.
  c->SetOption(eConnCallBack, reinterpret_cast<NativeInt>(callback));
  c->SetOption(eConnCallBackInfo, reinterpret_cast<NativeInt>(clientInfo));
  return dbxrSuccess;
}

extern "C" Integer DBXConnection_CreateCommand(TDBXFlatHandle connection, const WideChar* commandType,
                                               TDBXFlatHandle* command) noexcept {
  // Cleared before any check, so that each failing path leaves the caller with a null handle.
  if (command) *command = nullptr;
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  if (!command) return dbxrFailure;
  return Guarded(c, [&]() -> Integer {
    const UnicodeString type = TextOf(commandType);
    // Type names are compared without regard to case. Anything other than the metadata and stored
    // procedure names makes a plain command.
    if (SameText(type, u"Dbx.MetaData")) {
      std::unique_ptr<TKySQLMetaData> metaData = c->GetMetaData();
      if (!metaData) {
        // The message goes to the connection because no command handle exists that the host could
        // ask.
        c->GetError(Exception(UnicodeString(u"This connection has no metadata")));
        return dbxrNotSupported;
      }
      // The framework owns it from here; DBXBase_Close frees it.
      *command = static_cast<TKySQLObject*>(metaData.release());
      return dbxrSuccess;
    }
    auto created = std::make_unique<TKySQLCommandWrapper>(c);
    if (SameText(type, u"Dbx.StoredProcedure")) created->SetStoredProc(true);
    // The framework owns it from here; DBXBase_Close frees it.
    *command = created.release();
    return dbxrSuccess;
  });
}

// Metadata is not obtained here but through DBXConnection_CreateCommand with the type
// "Dbx.MetaData".
extern "C" Integer DBXConnection_GetMetaData(TDBXFlatHandle, TDBXFlatHandle*) noexcept { return dbxrNotSupported; }

extern "C" Integer DBXConnection_BeginTransaction(TDBXFlatHandle connection, TDBXFlatHandle* transaction,
                                                  Integer isolation) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  if (!transaction) return dbxrFailure;
  *transaction = nullptr;
  return Guarded(c, [&]() -> Integer {
    TTransactionDesc desc;
    desc.TransactionID = GetTransactionID();
    // The four levels known here pass through as they are. Any other number n becomes xilCUSTOM
    // with n kept in CustomIsolation, so it is left to the connection to accept or refuse it.
    if (isolation == xilREADCOMMITTED || isolation == xilREPEATABLEREAD || isolation == xilDIRTYREAD ||
        isolation == xilSNAPSHOT) {
      desc.IsolationLevel = static_cast<TTransIsolationLevel>(isolation);
    } else {
      desc.IsolationLevel = xilCUSTOM;
      desc.CustomIsolation = static_cast<Cardinal>(isolation);
    }
    // Allocated before the transaction starts: if memory ran out afterwards, a running transaction
    // would be left without a handle to end it.
    auto created = std::make_unique<TKySQLTransaction>(c, desc);
    const Word result = c->beginTransaction(created->TransactionDesc);
    // A transaction that did not start is nobody's to end: no handle, nothing to free.
    if (result == dbxrSuccess) *transaction = created.release();
    return GetErrorCode(result);
  });
}

namespace {

// Shared by commit and rollback. The transaction handle carries no kind check, so it must be null
// or come from DBXConnection_BeginTransaction and not have been ended yet.
Integer EndTransaction(TDBXFlatHandle connection, TDBXFlatHandle transaction, bool commit) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  auto* t = static_cast<TKySQLTransaction*>(transaction);
  return Guarded(c, [&]() -> Integer {
    // Stops a transaction from being ended on another connection. The exception becomes
    // dbxrFailure, with its message kept on the connection that was passed in.
    if (!t || t->Connection != c)
      throw EInvalidOperation(UnicodeString(u"The transaction does not belong to this connection"));
    // Success frees the transaction object, so the host must not use that handle again.
    const Word result = commit ? c->commit(t->TransactionDesc) : c->rollback(t->TransactionDesc);
    // A failed end leaves the handle valid for another attempt.
    if (result == dbxrSuccess) std::unique_ptr<TKySQLTransaction>{t};
    return GetErrorCode(result);
  });
}

struct TVendorProperty {
  const char16_t* Name;
  Integer OptionID;
};
// Maps property names to connection options. Two names may share an option: "UnicodeEncoding" and
// "UseUnicode" both read 209. Unlike connection parameters, these names must match in case.
constexpr TVendorProperty kVendorProperties[] = {
    {u"ProductVersion", eConnServerVersion}, {u"Database", eConnDatabaseName}, {u"UnicodeEncoding", 209},
    {u"UseUnicode", 209},                    {u"UseQuoteChar", 202},           {u"QuoteCharEnabled", 202},
    {u"SchemaName", 28},                     {u"ParamPrefix", 303},            {u"IsSQLAzureEdition", 310},
};

}  // namespace

extern "C" Integer DBXConnection_Commit(TDBXFlatHandle connection, TDBXFlatHandle transaction) noexcept {
  return EndTransaction(connection, transaction, true);
}

extern "C" Integer DBXConnection_Rollback(TDBXFlatHandle connection, TDBXFlatHandle transaction) noexcept {
  return EndTransaction(connection, transaction, false);
}

extern "C" Integer DBXConnection_GetIsolation(TDBXFlatHandle, Integer*) noexcept { return dbxrSuccess; }

extern "C" Integer DBXConnection_GetVendorProperty(TDBXFlatHandle connection, const WideChar* name,
                                                   WideChar* value, Integer maxLength) noexcept {
  TKySQLConnection* c = ConnectionOf(connection);
  if (!c) return dbxrWrongHandleKind;
  if (!value) return dbxrNotSupported;
  // The size is worked out in bytes and capped at 0xFFFE, because GetOption takes a 16-bit length.
  // A maxLength of 10 gives 20 bytes, a negative one gives 0, and the cap leaves 32767 whole
  // characters.
  return Guarded(c, [&]() -> Integer {
    // maxLength characters including the terminator: never more than the caller said.
    const size_t bytes = std::min<size_t>(std::max<Integer>(maxLength, 0) * sizeof(WideChar), 0xFFFE);
    // An empty text is put in first, so that the final test reads a defined character even when no
    // option wrote anything.
    if (bytes >= sizeof(WideChar)) std::memset(value, 0, sizeof(WideChar));
    const UnicodeString property = TextOf(name);
    // Answered by the result code alone; the value stays empty.
    if (property == u"SupportsParameterMetaData")
      return c->IsSupportsParameterMetaData() ? dbxrSuccess : dbxrNotSupported;
    for (const TVendorProperty& p : kVendorProperties) {
      if (property != p.Name) continue;
      Word out = 0;
      if (c->GetOption(p.OptionID, value, static_cast<Word>(bytes), out) != dbxrSuccess) return dbxrNotSupported;
      break;
    }
    // An unknown name and an option with an empty text both end here as not supported. The size is
    // tested first, so value is not read when it has no room for a character.
    return bytes >= sizeof(WideChar) && value[0] != 0 ? dbxrSuccess : dbxrNotSupported;
  });
}

// ==== DBXBase ===================================================================================

namespace {

// The kept message of a handle's kind: connection, command's cursor, reader. Driver and
// metadata command keep none.
const UnicodeString* ErrorTextOf(TKySQLObject* object) noexcept {
  // The text stays owned by the object, so the pointer is good only while the object lives.
  switch (object->ObjectType()) {
    case otConnection: return &static_cast<TKySQLConnection*>(object)->ErrorMessage();
    case otCursor: return &static_cast<TKySQLCursor*>(object)->ErrorMessage();
    case otCommand: return &static_cast<TKySQLCommandWrapper*>(object)->ErrorMessage();
    // Its failures are kept on its connection while there is one.
    case otMetaData: return &static_cast<TKySQLMetaData*>(object)->ErrorMessage();
    // The driver outlives single calls and is shared, and it has no message of its own; the length
    // is then reported as 0.
    case otDriver: return nullptr;
  }
  return nullptr;
}

}  // namespace

extern "C" Integer DBXBase_GetErrorMessageLength(TDBXFlatHandle handle, Integer, Integer* length) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  // A null handle has no kind to ask, so it is refused here before ErrorTextOf reads the object.
  if (!object || !length) return dbxrWrongHandleKind;
  const UnicodeString* text = ErrorTextOf(object);
  *length = text ? static_cast<Integer>(std::min<size_t>(text->size(), 0xFFFF)) : 0;
  return dbxrSuccess;
}

extern "C" Integer DBXBase_GetErrorMessage(TDBXFlatHandle handle, Integer, WideChar* message) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  if (!object) return dbxrWrongHandleKind;
  // The length is cut at 65535 exactly as in the length call, so text and reported size agree as
  // long as no other failure replaces the message between the two calls.
  const UnicodeString* text = ErrorTextOf(object);
  // The framework sized the buffer by DBXBase_GetErrorMessageLength: that many characters
  // and the terminator.
  if (text && message)
    CopyWideText(*text, message, (std::min<size_t>(text->size(), 0xFFFF) + 1) * sizeof(WideChar));
  return dbxrSuccess;
}

extern "C" Integer DBXBase_Close(TDBXFlatHandle handle) noexcept {
  TKySQLObject* object = ObjectOf(handle);
  // Closing a null handle is allowed and does nothing.
  if (!object) return dbxrSuccess;
  try {
    switch (object->ObjectType()) {
      case otDriver:
        // Drops only the reference this handle stands for; the driver itself is freed when the
        // last one goes.
        ReleaseProcessDriver(static_cast<TKySQLDriver*>(object));
        break;
      case otConnection: {
        // Ownership is taken first, so the connection is freed whatever disconnect answers.
        std::unique_ptr<TKySQLConnection> connection{static_cast<TKySQLConnection*>(object)};
        // Called while the object is still whole, so that a server kind's override runs; from the
        // base destructor it could no longer be reached.
        connection->disconnect();
        break;
      }
      case otCursor:
        // Its command owns it.
        static_cast<TKySQLCursor*>(object)->Close();
        break;
      case otCommand:
      case otMetaData:
        // The temporary owner deletes the object at the end of the statement. The virtual
        // destructor makes that right for both kinds through the base pointer.
        std::unique_ptr<TKySQLObject>{object};
        break;
    }
  } catch (...) {
  }
  // Closing reports success in every case: the host has no use for the handle afterwards and could
  // not ask it for a message.
  return dbxrSuccess;
}
