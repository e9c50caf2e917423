/*
 * Provides the common base of a dbExpress driver: a reference-counted driver shared by the
 * process, a connection that carries out dbExpress calls on a server connection, and cursors tied
 * to that connection. GetCoreConnection creates the server connection on first use. Calls that
 * work on the server or handle options catch their exceptions and pass them to HandleError, which
 * saves the message for getErrorMessage to fetch. A cursor and its connection point at each other,
 * and RemoveCursor cuts both links, whichever of the two is destroyed first.
 */
#include "dbexp.h"

#include "KyProps.h"
#include "RtlExcept.h"
#include "RtlSync.h"
#include "RtlSysUtils.h"
#include "RtlUnits.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include "RtlWindows.h"

#include <tlhelp32.h>

#include <cwctype>
#endif

namespace {

// Guards gDriver and the reference count changes made below.
RTL_CONSTINIT_MUTEX std::mutex gDriverLock;
constinit std::unique_ptr<TKySQLDriver> gDriver;

void FinalizeDbexp() {
  FreeZerithClient();
  // Declared outside the locked block, so the driver is destroyed after the lock is released and
  // its destructor can call the functions below without a deadlock. The reference count is not
  // consulted here.
  std::unique_ptr<TKySQLDriver> driver;
  {
    std::lock_guard<std::mutex> lock(gDriverLock);
    driver = std::move(gDriver);
  }
}

bool IsHighSurrogate(WideChar c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WideChar c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Option values: the low 32 bits, the low byte, or the address of a zero-terminated text.
Integer OptionNumber(NativeInt value) noexcept { return static_cast<Integer>(value); }
// Only the low byte counts: 0x100 reads as false, 0x101 as true.
bool OptionBoolean(NativeInt value) noexcept { return (value & 0xFF) != 0; }
UnicodeString OptionText(NativeInt value) {
  const auto* text = reinterpret_cast<const WideChar*>(value);
  return text ? UnicodeString(text) : UnicodeString();
}
UnicodeString TextOf(const WideChar* text) { return text ? UnicodeString(text) : UnicodeString(); }

// Whether the record set is of the connection's record-set class (or derives from it).
bool IsOfRecordSetClass(TKyConnection* core, const TKyRecordSet& recordSet) {
  const TKyRecordSetClass recordSetClass = core->GetRecordSetClass();
  if (!recordSetClass) return true;
  const std::unique_ptr<TKyRecordSet> probe = recordSetClass();
  return !probe || recordSet.InheritsFrom(probe->ClassType());
}

}  // namespace

RTL_UNIT("dbexp", 520, nullptr, FinalizeDbexp);

// ==== Driver ====================================================================================

std::unique_ptr<TKySQLConnection> TKySQLDriver::CreateConnection() { return nullptr; }

// Creates the driver if there is none and takes a reference either way, so each pointer got here
// needs one ReleaseProcessDriver. The answer is null when no driver exists and driverClass is null
// or makes none.
TKySQLDriver* AcquireProcessDriver(TKySQLDriverClass driverClass) {
  std::lock_guard<std::mutex> lock(gDriverLock);
  if (!gDriver && driverClass) gDriver = driverClass();
  if (gDriver) gDriver->AddRef();
  return gDriver.get();
}

// Creates the driver like AcquireProcessDriver but takes no reference, so the pointer is good only
// while someone else keeps the driver alive.
TKySQLDriver* GetProcessDriver(TKySQLDriverClass driverClass) {
  std::lock_guard<std::mutex> lock(gDriverLock);
  if (!gDriver && driverClass) gDriver = driverClass();
  return gDriver.get();
}

bool ReleaseProcessDriver(TKySQLDriver* driver) noexcept {
  // Outlives the locked block, so the driver's destructor runs without the lock.
  std::unique_ptr<TKySQLDriver> freed;
  {
    std::lock_guard<std::mutex> lock(gDriverLock);
    // Compared before it is touched: a stale pointer may name a driver freed already.
    if (!driver || driver != gDriver.get()) return false;
    // With two references the first release leaves 1 and answers false. The second reaches 0,
    // empties gDriver and answers true; a later acquire then creates a new driver.
    if (driver->DropRef() > 0) return false;
    freed = std::move(gDriver);
  }
  return true;
}

TKySQLDriver* CurrentProcessDriver() noexcept {
  std::lock_guard<std::mutex> lock(gDriverLock);
  return gDriver.get();
}

#if defined(_WIN32)
// Looks through the modules loaded in this process for either of two DLL names, ignoring letter
// case. A failed snapshot counts as not found.
bool IsCLRHostApp() noexcept {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, RtlWin::ProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W entry{};
  // Module32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Module32FirstW(snapshot, &entry); more && !found; more = Module32NextW(snapshot, &entry)) {
    std::wstring name(entry.szModule);
    for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
    found = name == L"dbxintf.dll" || name == L"bdpdbx25.dll";
  }
  CloseHandle(snapshot);
  return found;
}
#else
bool IsCLRHostApp() noexcept { return false; }
#endif

// ==== Copy rule =================================================================================

Integer CopyWideText(UnicodeStringView text, void* buffer, size_t bufferBytes) noexcept {
  // Room for the terminating zero is the least that is accepted, which also keeps the subtraction
  // below from wrapping.
  if (!buffer || bufferBytes < sizeof(WideChar)) return 0;
  // An 11-byte buffer gives 11 / 2 - 1 = 4 characters plus the zero. A text of 6 characters is
  // then cut to 4, or to 3 if the cut would split a surrogate pair.
  const size_t room = bufferBytes / sizeof(WideChar) - 1;
  size_t count = std::min(text.size(), room);
  // Never half of a pair: the reader would see a lone surrogate.
  if (count > 0 && count < text.size() && IsHighSurrogate(text[count - 1]) && IsLowSurrogate(text[count]))
    --count;
  // Copied as bytes, so the caller's buffer need not be aligned for WideChar.
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, text.data(), count * sizeof(WideChar));
  const WideChar zero = 0;
  std::memcpy(out + count * sizeof(WideChar), &zero, sizeof zero);
  return static_cast<Integer>(count);
}

// An Exception brings its own UnicodeString message; the text of other exceptions is read as
// UTF-8.
UnicodeString MessageOf(const std::exception& e) {
  if (const auto* rtl = dynamic_cast<const Exception*>(&e)) return rtl->Message();
  return FromUtf8(e.what());
}

// ==== Cursor ====================================================================================

TKySQLCursor::TKySQLCursor(Cardinal AIdeVer) : TMemSQLCursor(AIdeVer) {
  // The connection gives it a record set of its class when it is bound.
  SetNativeRecordSet(nullptr);
}

// Leaves the connection's list first, which would otherwise keep a pointer to a destroyed cursor.
TKySQLCursor::~TKySQLCursor() {
  if (FConnection) FConnection->RemoveCursor(this);
}

std::unique_ptr<TMemData> TKySQLCursor::CreateRecordSet() { return nullptr; }

// The record set may be absent or of another class, hence the class check before the cast; callers
// must allow for null.
TKyRecordSet* TKySQLCursor::GetRecordSet() const noexcept {
  if (!FRecordSet || !FRecordSet->InheritsFrom(TKyRecordSet::StaticClass())) return nullptr;
  return static_cast<TKyRecordSet*>(FRecordSet);
}

// RemoveCursor clears FConnection, and it is set again only after AddCursor has succeeded. An
// exception from AddCursor therefore leaves the cursor unbound rather than half bound.
void TKySQLCursor::SetConnection(TKySQLConnection* value) {
  if (value == FConnection) return;
  if (FConnection) FConnection->RemoveCursor(this);
  if (value) value->AddCursor(this);
  FConnection = value;
}

// ==== Connection ================================================================================

TKySQLConnection::TKySQLConnection(Cardinal AIdeVer) : TKySQLObject(otConnection, AIdeVer) {
  FCLRHostApp = IsCLRHostApp();
}

// RemoveCursor erases the entry it is given, so the loop ends with an empty list. The record sets
// refer to the server connection, so they are detached before it is freed.
TKySQLConnection::~TKySQLConnection() {
  while (!FCursors.empty()) RemoveCursor(FCursors.front());
  FConnection.reset();
}

// This version has no server connection to offer, and GetCoreConnection raises when it gets null.
std::unique_ptr<TKyConnection> TKySQLConnection::CreateConnection() { return nullptr; }

// The connection keeps ownership; callers borrow a pointer that is not null, or get an exception.
TKyConnection* TKySQLConnection::GetCoreConnection() {
  if (!FConnection) {
    FConnection = CreateConnection();
    if (!FConnection) throw EInvalidOperation(UnicodeString(u"The driver connection has no server connection"));
  }
  return FConnection.get();
}

Word TKySQLConnection::GetError(const std::exception& e) {
  FErrorMsg = MessageOf(e);
  return dbxrFailure;
}

// The rethrow makes the saved exception the current one again while AnswerCurrentException runs;
// GetError is the callback that stores its message.
Word TKySQLConnection::HandleError(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return AnswerCurrentException([this](const std::exception& e) { return GetError(e); });
  }
}

WideChar TKySQLConnection::GetQuoteChar() { return u'"'; }
bool TKySQLConnection::UseQuoteChar() { return FUseQuoteChar; }
std::unique_ptr<TZerithClient> TKySQLConnection::CreateZerithClient() { return std::make_unique<TZerithClient>(); }
bool TKySQLConnection::IsSupportsParameterMetaData() { return false; }
void TKySQLConnection::DoError(const Exception&, bool&, bool&, Integer) {}
void TKySQLConnection::BeforeStartTransaction(const TTransactionDesc&) {}
void TKySQLConnection::AfterStartTransaction(const TTransactionDesc&) {}

void TKySQLConnection::SecureConnect() { GetCoreConnection()->Connect(UnicodeString()); }

// Runs work between two monitor messages that share description and eventId. connect passes user
// and server, because the server connection does not hold the new ones yet; the other operations
// pass null, and the names are read from it. The opening message is built inside the try, so a
// failure there keeps work from running. If work throws, the closing message is not sent and
// HandleError's code is the result.
template <class Work>
Word TKySQLConnection::TracedOperation(Integer eventType, const UnicodeString* user, const UnicodeString* server,
                                       Work&& work, UnicodeStringView secret) noexcept {
  Cardinal eventId = 0;
  UnicodeString description;
  try {
    if (Tracing()) {
      if (user && server) {
        description = ConnectionTraceText(eventType, *user, *server);
      } else {
        TKyConnection* core = GetCoreConnection();
        description = ConnectionTraceText(eventType, core->GetUsername(), core->GetServer());
      }
      SendSQLMonitorMsg(true, eventType, description, this, {}, {}, 0, false, {}, eventId, secret);
    }
    work();
  } catch (...) {
    return HandleError(std::current_exception());
  }
  if (Tracing()) SendSQLMonitorMsg(false, eventType, description, this, {}, {}, 0, false, {}, eventId, secret);
  return dbxrSuccess;
}

Word TKySQLConnection::connect(const WideChar* server, const WideChar* user, const WideChar* password) noexcept {
  try {
    // These copies may fail before TracedOperation's own try begins, which is why an outer try
    // surrounds them.
    const UnicodeString serverText = TextOf(server);
    const UnicodeString userText = TextOf(user);
    const UnicodeString passwordText = TextOf(password);
    return TracedOperation(
        etConnect, &userText, &serverText,
        [&] {
          TKyConnection* core = GetCoreConnection();
          core->SetUsername(userText);
          core->SetPassword(passwordText);
          core->SetServer(serverText);
          // True just while SecureConnect runs. It is cleared on the error path too, before the
          // exception reaches HandleError.
          FInConnectError = true;
          try {
            SecureConnect();
          } catch (...) {
            FInConnectError = false;
            throw;
          }
          FInConnectError = false;
        },
        passwordText);
  } catch (...) {
    return HandleError(std::current_exception());
  }
}

Word TKySQLConnection::disconnect() noexcept {
  return TracedOperation(etDisconnect, nullptr, nullptr, [&] { GetCoreConnection()->Disconnect(); });
}

namespace {
// Called within the traced work, so its exception reaches the dbExpress caller as an error code.
TKyTransaction& InternalTransactionOf(TKyConnection* core) {
  TKyTransaction* transaction = core->GetInternalTransaction();
  if (!transaction) throw EInvalidOperation(UnicodeString(u"The server connection has no transaction"));
  return *transaction;
}
}  // namespace

// The descriptor goes to the two hooks only. Auto-commit is switched off on the server connection
// last, so a failed start leaves it as it was. FAutoCommit is not changed, and commit and rollback
// restore the setting from it.
Word TKySQLConnection::beginTransaction(const TTransactionDesc& desc) noexcept {
  return TracedOperation(etBeginTransaction, nullptr, nullptr, [&] {
    TKyConnection* core = GetCoreConnection();
    BeforeStartTransaction(desc);
    InternalTransactionOf(core).StartTransaction();
    AfterStartTransaction(desc);
    core->SetProp(prAutoCommit, Variant(false));
  });
}

Word TKySQLConnection::commit(const TTransactionDesc&) noexcept {
  return TracedOperation(etCommit, nullptr, nullptr, [&] {
    TKyConnection* core = GetCoreConnection();
    InternalTransactionOf(core).Commit();
    // Not reached when Commit throws; auto-commit then stays as beginTransaction left it.
    core->SetProp(prAutoCommit, Variant(FAutoCommit));
  });
}

Word TKySQLConnection::rollback(const TTransactionDesc&) noexcept {
  return TracedOperation(etRollback, nullptr, nullptr, [&] {
    TKyConnection* core = GetCoreConnection();
    InternalTransactionOf(core).Rollback();
    core->SetProp(prAutoCommit, Variant(FAutoCommit));
  });
}

Word TKySQLConnection::SetOption(Integer id, NativeInt value) noexcept {
  try {
    return InternalSetOption(id, value);
  } catch (...) {
    return HandleError(std::current_exception());
  }
}

Word TKySQLConnection::GetOption(Integer id, void* buffer, Word length, Word& outLength) noexcept {
  try {
    return InternalGetOption(id, buffer, length, outLength);
  } catch (...) {
    return HandleError(std::current_exception());
  }
}

Word TKySQLConnection::InternalSetOption(Integer id, NativeInt value) {
  switch (id) {
    case eConnAutoCommit:
      FAutoCommit = OptionNumber(value) != 0;
      GetCoreConnection()->SetProp(prAutoCommit, Variant(FAutoCommit));
      break;
    case eConnCallBack:
      // This pointer and the next are stored as given; InternalGetOption hands the same addresses
      // back.
      FSQLMonitorEvent = reinterpret_cast<void*>(value);
      break;
    case eConnCallBackInfo:
      FSQLMonitor = reinterpret_cast<void*>(value);
      break;
    case eConnTrimChar:
      // Writes the same field as option 103, so the later of the two calls decides.
      FTrimFixedChar = OptionBoolean(value);
      break;
    case eConnQualifiedName: {
      UnicodeString name = OptionText(value);
      // Drops one leading dot: ".orders" becomes "orders".
      if (!name.empty() && name.front() == u'.') name.erase(0, 1);
      FQualifiedName = std::move(name);
      break;
    }
    case 101: FLongStrings = OptionBoolean(value); break;
    case 102: FEnableBCD = OptionBoolean(value); break;
    case 103: FTrimFixedChar = OptionBoolean(value); break;
    case 104: FVendorLib = OptionText(value); break;
    case 106: FReconnect = OptionBoolean(value); break;
    case 107: GetZerith()->SetHost(OptionText(value)); break;
    case 108: GetZerith()->SetPort(OptionNumber(value)); break;
    case 109: FEnableLargeint = OptionBoolean(value); break;
    case 111: FTrimVarChar = OptionBoolean(value); break;
    case 112: FNullForZeroDate = OptionBoolean(value); break;
    case 202: FUseQuoteChar = OptionBoolean(value); break;
    case 210: FUseUnicodeMemo = OptionBoolean(value); break;
    case 301: FFetchAll = OptionBoolean(value); break;
    case 302: FPrepared = OptionBoolean(value); break;
    case 305: FUTF8 = OptionBoolean(value); break;
    // An id not handled here still answers success, so success does not prove that an option had
    // an effect.
    default:
      break;
  }
  return dbxrSuccess;
}

// Both lengths are in bytes, and outLength leaves out the terminating zero: "abc" gives 6. A
// longer text is cut to fit and still answers success; only a buffer too small for one WideChar is
// refused.
Word TKySQLConnection::PutTextOption(const UnicodeString& text, void* buffer, Word length, Word& outLength) {
  if (!buffer || length < sizeof(WideChar)) return dbxrBufferTooSmall;
  outLength = static_cast<Word>(CopyWideText(text, buffer, length) * sizeof(WideChar));
  return dbxrSuccess;
}

Word TKySQLConnection::PutBooleanOption(bool value, void* buffer, Word length) {
  // The word is not cut, unlike in PutTextOption: "True" needs 10 bytes and "False" 12, with the
  // zero.
  const UnicodeStringView text = value ? u"True" : u"False";
  if (!buffer || length < (text.size() + 1) * sizeof(WideChar)) return dbxrBufferTooSmall;
  CopyWideText(text, buffer, length);
  return dbxrSuccess;
}

// A dot separates name parts, and each part gets its own quotes: with the default quote character,
// sales.orders becomes "sales"."orders" and a"b becomes "a""b". An empty name stays empty instead
// of becoming a pair of quotes.
UnicodeString TKySQLConnection::QuoteObjectName(const UnicodeString& name) {
  if (name.empty()) return name;
  const WideChar quote = GetQuoteChar();
  UnicodeString out;
  // The 4 covers the two outer quotes and the two around one dot; with more dots the text simply
  // grows.
  out.reserve(name.size() + 4);
  out += quote;
  for (const WideChar c : name) {
    if (c == u'.') {
      out += quote;
      out += c;
      out += quote;
    } else {
      // A quote character inside a name is doubled, so the name cannot end its quotes.
      if (c == quote) out += quote;
      out += c;
    }
  }
  out += quote;
  return out;
}

Word TKySQLConnection::InternalGetOption(Integer id, void* buffer, Word length, Word& outLength) {
  switch (id) {
    case eConnServerVersion:
      return PutTextOption(GetCoreConnection()->GetServerVersion(), buffer, length, outLength);
    case eConnCallBack:
    case eConnCallBackInfo: {
      void* const pointer = id == eConnCallBack ? FSQLMonitorEvent : FSQLMonitor;
      // The buffer receives the pointer itself, not what it points to, so it must hold sizeof
      // pointer bytes.
      if (!buffer || length < sizeof pointer) return dbxrBufferTooSmall;
      std::memcpy(buffer, &pointer, sizeof pointer);
      return dbxrSuccess;
    }
    case eConnDatabaseName: {
      Variant database;
      GetCoreConnection()->GetProp(prDatabase, database);
      return PutTextOption(database.AsString(), buffer, length, outLength);
    }
    case eConnObjectName:
    case eConnQuotedObjectName:
      return PutTextOption(UseQuoteChar() ? QuoteObjectName(FQualifiedName) : FQualifiedName, buffer, length,
                           outLength);
    case 202:
      return PutBooleanOption(UseQuoteChar(), buffer, length);
    // An id not handled here answers success and leaves buffer and outLength untouched.
    default:
      return dbxrSuccess;
  }
}

Word TKySQLConnection::getErrorMessage(void* buffer, size_t bufferBytes) noexcept {
  if (!buffer || bufferBytes < sizeof(WideChar)) return dbxrBufferTooSmall;
  CopyWideText(FErrorMsg, buffer, bufferBytes);
  return dbxrSuccess;
}

Word TKySQLConnection::getErrorMessageLen(Word& length) noexcept {
  // Counted in characters without the zero, while getErrorMessage takes bytes: a length of 5 needs
  // (5 + 1) * 2 = 12. The cap prevents wrapping, since 65536 would become 0 in a Word.
  length = static_cast<Word>(std::min<size_t>(FErrorMsg.size(), 0xFFFF));
  return dbxrSuccess;
}

void TKySQLConnection::AddCursor(TKySQLCursor* cursor) {
  if (!cursor) return;
  // Fetched first, because it may raise and the cursor is still unchanged here.
  TKyConnection* core = GetCoreConnection();
  if (!cursor->GetRecordSet() || !IsOfRecordSetClass(core, *cursor->GetRecordSet())) {
    // The old record set is let go before CreateRecordSet makes its replacement.
    cursor->SetNativeRecordSet(nullptr);
    cursor->SetNativeRecordSet(cursor->CreateRecordSet());
  }
  // CreateRecordSet may give null, as the version above does; the cursor is then listed without a
  // record set.
  if (TKyRecordSet* recordSet = cursor->GetRecordSet()) recordSet->SetConnection(core);
  // Listed last: a failure above leaves the cursor unbound and not listed.
  if (std::find(FCursors.begin(), FCursors.end(), cursor) == FCursors.end()) FCursors.push_back(cursor);
}

// Closes the cursor while its record set is still attached, then cuts the links on both sides. The
// cursor is not freed, and with FConnection null its destructor does not call back into this
// connection.
void TKySQLConnection::RemoveCursor(TKySQLCursor* cursor) noexcept {
  if (!cursor) return;
  cursor->Close();
  try {
    if (TKyRecordSet* recordSet = cursor->GetRecordSet()) recordSet->SetConnection(nullptr);
  } catch (...) {
    // Unbinding a closed record set does not fail; nothing is left to undo if it did.
  }
  cursor->FConnection = nullptr;
  FCursors.erase(std::remove(FCursors.begin(), FCursors.end(), cursor), FCursors.end());
}
