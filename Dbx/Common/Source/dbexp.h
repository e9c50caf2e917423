// The framework-facing driver objects shared by every server kind: the common base of all
// handles, the driver, the driver connection over a core connection (options by id,
// connect, disconnect, transactions, the 16-bit results with the message kept), the copy
// rule for texts handed to a caller's buffer, and the trace events with the bridge to the
// SQL-monitor tool.
//
// Every operation the framework calls answers a result code and lets no exception out: an
// exception unwinding into the host ends it.
#pragma once

#include "DbxTypes.h"
#include "KyAccess.h"
#include "RtlClasses.h"
#include "RtlTypes.h"
#include "ZerithMessages.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

class TKySQLConnection;
class TKySQLCursor;
class TZerith;

// ==== Handles (dbexp.cpp) ======================================================================

enum TKySQLObjectType : Byte { otDriver = 0, otConnection = 1, otCommand = 2, otCursor = 3, otMetaData = 4 };

// Base of every object handed to the framework: its kind and the framework generation.
class TKySQLObject : public TObject {
  RTL_CLASS(TKySQLObject, TObject)
  TKySQLObject(TKySQLObjectType AObjectType, Cardinal AIdeVer) noexcept
      : FObjectType(AObjectType), FIdeVer(AIdeVer) {}
  ~TKySQLObject() override = default;
  TKySQLObject(const TKySQLObject&) = delete;
  TKySQLObject& operator=(const TKySQLObject&) = delete;

  TKySQLObjectType ObjectType() const noexcept { return FObjectType; }
  // The loader rewrites the driver's generation while other threads may create objects.
  Cardinal IdeVer() const noexcept { return FIdeVer.load(std::memory_order_relaxed); }
  void SetIdeVer(Cardinal value) noexcept { FIdeVer.store(value, std::memory_order_relaxed); }

protected:
  const TKySQLObjectType FObjectType;
  std::atomic<Cardinal> FIdeVer;
};

// The driver: one per process, reference counted by the loader.
class TKySQLDriver : public TKySQLObject {
  RTL_CLASS(TKySQLDriver, TKySQLObject)
  TKySQLDriver() noexcept : TKySQLObject(otDriver, 0) {}
  ~TKySQLDriver() override = default;

  // A new connection of the server kind, with this driver's generation. Base: none.
  virtual std::unique_ptr<TKySQLConnection> CreateConnection();

  Integer AddRef() noexcept { return FRefs.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Answers the count left.
  Integer DropRef() noexcept { return FRefs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  Integer RefCount() const noexcept { return FRefs.load(std::memory_order_acquire); }

protected:
  std::atomic<Integer> FRefs{0};
};

using TKySQLDriverClass = std::unique_ptr<TKySQLDriver> (*)();

// The process's driver, created once with driverClass (whichever thread comes first; the
// others wait and get the same object). Acquire adds one reference; Get adds none.
TKySQLDriver* AcquireProcessDriver(TKySQLDriverClass driverClass);
TKySQLDriver* GetProcessDriver(TKySQLDriverClass driverClass);
// Drops one reference; at 0 or below the driver is freed and the next request creates a new
// one. A pointer that is not the process's driver is left alone. Answers whether it freed.
bool ReleaseProcessDriver(TKySQLDriver* driver) noexcept;
// The process's driver, or nullptr.
TKySQLDriver* CurrentProcessDriver() noexcept;

// Whether the host process is a managed-code host (its framework bridge modules are
// loaded). Always false off Windows.
bool IsCLRHostApp() noexcept;

// ==== The copy rule (dbexp.cpp) ================================================================

// Copies text into a caller's buffer of bufferBytes bytes as zero-terminated UTF-16: at most
// bufferBytes / 2 - 1 characters, never half of a surrogate pair, then the terminator.
// Nothing is written when the buffer cannot hold the terminator (or is null). The buffer
// needs no alignment. Answers the number of characters copied.
Integer CopyWideText(UnicodeStringView text, void* buffer, size_t bufferBytes) noexcept;

// ==== Server cursors as their connection sees them (dbexp.cpp) =================================

// A cursor bound to a driver connection: it reads a record set of the connection's
// record-set class, which the connection binds to its core connection.
class TKySQLCursor : public TKySQLObject {
  RTL_CLASS(TKySQLCursor, TKySQLObject)
  explicit TKySQLCursor(Cardinal AIdeVer) noexcept : TKySQLObject(otCursor, AIdeVer) {}
  // Leaves its connection first.
  ~TKySQLCursor() override;

  // The record set of the server kind. Base: none.
  virtual std::unique_ptr<TKyRecordSet> CreateRecordSet();
  // Closes the record set; 0, or the failure's result with the message kept.
  virtual Word Close() noexcept;
  // Moves the cursor to another connection (nullptr: none).
  virtual void SetConnection(TKySQLConnection* value);

  TKySQLConnection* GetConnection() const noexcept { return FConnection; }
  TKyRecordSet* GetRecordSet() const noexcept { return FRecordSet.get(); }
  const UnicodeString& ErrorMessage() const noexcept { return FErrorMsg; }

protected:
  friend class TKySQLConnection;
  TKySQLConnection* FConnection = nullptr;  // not owned
  std::unique_ptr<TKyRecordSet> FRecordSet;
  UnicodeString FErrorMsg;
};

// ==== Trace events (dbexpTrace.cpp) ============================================================

// Event types of the monitor stream that the driver objects send.
inline constexpr Integer etConnect = 2;
inline constexpr Integer etDisconnect = 3;
inline constexpr Integer etBeginTransaction = 4;
inline constexpr Integer etCommit = 5;
inline constexpr Integer etRollback = 6;
inline constexpr Integer etPrepare = 8;
inline constexpr Integer etExecute = 10;
inline constexpr Integer etNotice = 16;

// The framework category of an event type; a failed event is traceERROR.
Integer TraceCategoryOf(Integer eventType, bool failed) noexcept;

// One parameter of an execution as its trace shows it.
struct TTraceParam {
  Word DataType = 0;
  bool IsNull = true;
  Integer ValueLength = 0;  // characters of a string value
  TParamDirection Direction = pdUnknown;
  UnicodeString TypeText;   // the cursor's type text ("String", ...)
  UnicodeString ValueText;  // the cursor's value text ("'abc'", "<NULL>", ...)
};

// "Connect: user \"<user>\", server \"<server>\"" and the likes for the other connection
// events.
UnicodeString ConnectionTraceText(Integer eventType, const UnicodeString& user, const UnicodeString& server);
UnicodeString PrepareTraceText(const UnicodeString& sql);
UnicodeString NoticeTraceText(const UnicodeString& message);
// "Execute: <sql>\r\n" and one line per parameter (":1 (String[3],IN) = 'abc' \r\n"); the
// monitor's parameter entries are appended to entries.
UnicodeString ExecuteTraceText(const UnicodeString& sql, const std::vector<TTraceParam>& params,
                               TMsgSQLParams& entries);

// Every occurrence of secret in text replaced by "***" (an empty secret changes nothing).
UnicodeString MaskSecret(const UnicodeString& text, UnicodeStringView secret);

// The driver interface's client of the process-wide SQL-monitor object: it fills the event
// records from the driver objects and starts the monitor on the first event. Host and port
// reach the monitor only when it starts.
class TZerithClient : public TObject {
  RTL_CLASS(TZerithClient, TObject)
  TZerithClient() = default;
  // Stops the monitor.
  ~TZerithClient() override;
  TZerithClient(const TZerithClient&) = delete;
  TZerithClient& operator=(const TZerithClient&) = delete;

  // "DBX"; a server kind's client names itself.
  virtual UnicodeString GetCaption();
  // A cursor's connection; nothing for anything else.
  virtual TKySQLObject* GetParent(TKySQLObject* object);
  // 1 connection, 3 command, 4 cursor, 0 anything else.
  virtual Integer GetObjectType(TKySQLObject* object);
  // "Connection (<n>)", "Command (<n>)", "Cursor (<n>)" with the low 32 bits of the address.
  virtual UnicodeString GetObjectName(TKySQLObject* object);

  void Start();
  void Stop() noexcept;
  bool Started() const;
  // A start event gets a new id (left in eventId); an end event goes with the id given.
  void SendEvent(bool before, Integer eventType, const UnicodeString& description, TKySQLObject* object,
                 const UnicodeString& sql, const TMsgSQLParams& params, Integer rowsAffected, bool failed,
                 const UnicodeString& errorText, Cardinal& eventId);

  UnicodeString Host() const;
  void SetHost(const UnicodeString& value);  // empty: the local machine
  Integer Port() const;
  void SetPort(Integer value);

private:
  mutable std::mutex FLock;  // guards the settings and the attach
  TZerith* FZerith = nullptr;
  UnicodeString FHost;
  Integer FPort = 1000;
  Integer FReconnectTimeout = 5000;
  Integer FSendTimeout = 1000;
};

// The process-wide client, or nullptr when none has been created yet.
TZerithClient* CurrentZerithClient() noexcept;
// Frees the process-wide client, which stops the monitor (library unload).
void FreeZerithClient() noexcept;

// The flat API's trace bridge: calls the framework callback with the text, the category and
// the callback's client information.
using TDBXCallbackFunc = void (*)(void* callback, const UnicodeString& message, Integer category,
                                  void* clientInfo);

// ==== Driver connection (dbexp.cpp) ============================================================

// The driver connection of the framework over one core connection, which the server kind
// creates (CreateConnection; the core connection is made on first use, since a constructor
// cannot reach the override).
class TKySQLConnection : public TKySQLObject {
  RTL_CLASS(TKySQLConnection, TKySQLObject)
  explicit TKySQLConnection(Cardinal AIdeVer);
  // Releases its cursors (closed, unbound), then frees the core connection.
  ~TKySQLConnection() override;

  // ---- Operations the framework calls: a result, never an exception ----------------------
  // A server kind may split or complete the server text first (it calls these in the end).
  virtual Word connect(const WideChar* server, const WideChar* user, const WideChar* password) noexcept;
  virtual Word disconnect() noexcept;
  Word beginTransaction(const TTransactionDesc& desc) noexcept;
  Word commit(const TTransactionDesc& desc) noexcept;
  Word rollback(const TTransactionDesc& desc) noexcept;
  // value: a number (low 32 bits), a boolean (low byte) or the address of a zero-terminated
  // UTF-16 text. A failure answers its result with the message kept.
  Word SetOption(Integer id, NativeInt value) noexcept;
  // Writes into buffer of length bytes; texts by the copy rule with outLength their bytes.
  // A value that does not fit answers dbxrBufferTooSmall and writes nothing.
  Word GetOption(Integer id, void* buffer, Word length, Word& outLength) noexcept;
  // The last failure's message by the copy rule into a buffer of bufferBytes bytes.
  Word getErrorMessage(void* buffer, size_t bufferBytes) noexcept;
  // Its length in characters (at most 65535).
  Word getErrorMessageLen(Word& length) noexcept;

  // Keeps the failure's message; answers the failure's result (dbxrFailure here).
  virtual Word GetError(const std::exception& e);
  virtual WideChar GetQuoteChar();
  virtual bool UseQuoteChar();
  virtual std::unique_ptr<TZerithClient> CreateZerithClient();
  virtual bool IsSupportsParameterMetaData();
  // The core connection's error hook. Base: nothing.
  virtual void DoError(const Exception& e, bool& fail, bool& reconnect, Integer attempt);
  virtual void BeforeStartTransaction(const TTransactionDesc& desc);
  virtual void AfterStartTransaction(const TTransactionDesc& desc);

  // Binds a cursor (its record set gets the connection's record-set class) / releases it.
  void AddCursor(TKySQLCursor* cursor);
  void RemoveCursor(TKySQLCursor* cursor) noexcept;
  const std::vector<TKySQLCursor*>& Cursors() const noexcept { return FCursors; }

  // The core connection, created by CreateConnection on first use; raises when the server
  // kind makes none.
  TKyConnection* GetCoreConnection();

  // ---- Trace (dbexpTrace.cpp) -------------------------------------------------------------
  // Whether a trace callback is installed: without one no event is formatted or sent.
  bool Tracing() const noexcept { return FSQLMonitorEvent != nullptr; }
  // The entry point of every event. Never fails: a failing callback or monitor queue does
  // not change the traced operation's result. The login password never leaves in any text.
  void SendSQLMonitorMsg(bool before, Integer eventType, const UnicodeString& description, TKySQLObject* object,
                         const UnicodeString& sql, const TMsgSQLParams& params, Integer rowsAffected, bool failed,
                         const UnicodeString& errorText, Cardinal& eventId) noexcept;
  // A server notice: its start and end at once.
  void TraceNotice(const UnicodeString& message) noexcept;
  // The process-wide monitor client, created with CreateZerithClient when there is none.
  TZerithClient* GetZerith();
  void SetDBXCallbackFunc(TDBXCallbackFunc value) noexcept { FDBXCallbackFunc = value; }

  // ---- Settings ---------------------------------------------------------------------------
  const UnicodeString& ErrorMessage() const noexcept { return FErrorMsg; }
  void* SQLMonitorEvent() const noexcept { return FSQLMonitorEvent; }
  void* SQLMonitor() const noexcept { return FSQLMonitor; }
  bool FetchAll() const noexcept { return FFetchAll; }
  bool Prepared() const noexcept { return FPrepared; }
  bool EnableLargeint() const noexcept { return FEnableLargeint; }
  const UnicodeString& QualifiedName() const noexcept { return FQualifiedName; }
  bool AutoCommit() const noexcept { return FAutoCommit; }
  bool EnableBCD() const noexcept { return FEnableBCD; }
  bool LongStrings() const noexcept { return FLongStrings; }
  bool TrimFixedChar() const noexcept { return FTrimFixedChar; }
  bool TrimVarChar() const noexcept { return FTrimVarChar; }
  bool NullForZeroDate() const noexcept { return FNullForZeroDate; }
  bool Reconnect() const noexcept { return FReconnect; }
  bool CLRHostApp() const noexcept { return FCLRHostApp; }
  bool InConnectError() const noexcept { return FInConnectError; }
  const UnicodeString& VendorLib() const noexcept { return FVendorLib; }

protected:
  // The core connection of the server kind, configured. Base: none.
  virtual std::unique_ptr<TKyConnection> CreateConnection();
  // What SetOption and GetOption do; a server kind handles its own ids and hands the others
  // on. They may raise: the public operations turn that into a result.
  virtual Word InternalSetOption(Integer id, NativeInt value);
  virtual Word InternalGetOption(Integer id, void* buffer, Word length, Word& outLength);
  // The core connection's connect with an empty connect string.
  void SecureConnect();
  // Keeps the message of whatever was thrown and answers GetError's result.
  Word HandleError(std::exception_ptr error) noexcept;
  // Writes a text option by the copy rule: 0 and outLength its bytes, or too small when not
  // even the terminator fits.
  static Word PutTextOption(const UnicodeString& text, void* buffer, Word length, Word& outLength);
  // "True" or "False" whole with its terminator, or too small; outLength not written.
  static Word PutBooleanOption(bool value, void* buffer, Word length);
  // The name between quote characters, each "." inside it surrounded by them.
  UnicodeString QuoteObjectName(const UnicodeString& name);

  UnicodeString FErrorMsg;
  std::vector<TKySQLCursor*> FCursors;  // bound cursors, not owned
  std::unique_ptr<TKyConnection> FConnection;
  TDBXCallbackFunc FDBXCallbackFunc = nullptr;
  void* FSQLMonitorEvent = nullptr;
  void* FSQLMonitor = nullptr;
  bool FFetchAll = true;
  bool FPrepared = false;
  bool FUseQuoteChar = false;
  bool FEnableLargeint = false;
  UnicodeString FQualifiedName;
  bool FAutoCommit = true;
  bool FEnableBCD = true;
  bool FLongStrings = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  bool FNullForZeroDate = true;
  bool FReconnect = true;
  bool FCLRHostApp = false;
  bool FInConnectError = false;
  UnicodeString FVendorLib;
  bool FUseUnicodeMemo = false;
  bool FUTF8 = false;

private:
  // One connection event: its start, the work, its end; a failure answers its result and
  // traces no end. Without user and server the core connection's are traced.
  template <class Work>
  Word TracedOperation(Integer eventType, const UnicodeString* user, const UnicodeString* server, Work&& work,
                       UnicodeStringView secret = {}) noexcept;
  void SendSQLMonitorMsg(bool before, Integer eventType, const UnicodeString& description, TKySQLObject* object,
                         const UnicodeString& sql, const TMsgSQLParams& params, Integer rowsAffected, bool failed,
                         const UnicodeString& errorText, Cardinal& eventId, UnicodeStringView secret) noexcept;
};
