// The framework-facing driver objects shared by every server kind: the common base of all
// handles, the driver, the driver connection over a core connection (options by id,
// connect, disconnect, transactions, the 16-bit results with the message kept), the copy
// rule for texts handed to a caller's buffer, the in-memory cursor that every result is read
// through, and the trace events with the bridge to the SQL-monitor tool.
//
// Every operation the framework calls answers a result code and lets no exception out: an
// exception unwinding into the host ends it.
#pragma once

#include "DbxTypes.h"
#include "KyAccess.h"
#include "RtlClasses.h"
#include "RtlSystem.h"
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

// ==== In-memory cursor (dbexpCursor.cpp) =======================================================

// The message of a caught exception (its Message for the run-time library's exceptions).
UnicodeString MessageOf(const std::exception& e);

// Calls getError (Word (const std::exception&)) for the exception being handled; anything
// that is not a std::exception becomes "Unknown failure". Use inside a catch (...) block.
template <class GetError>
Word AnswerCurrentException(GetError&& getError) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return getError(e);
    } catch (...) {
      return getError(Exception(UnicodeString(u"Unknown failure")));
    }
  } catch (...) {
    // Keeping the message failed (out of memory): the old one stays.
    return dbxrFailure;
  }
}

// The reader the framework walks: it describes the columns of a record store in the
// framework's terms and copies one value of the current row into a caller's buffer per
// call, never more than the column's reported length allows. Without a subclass it carries
// in-memory results filled with the field and record helpers.
//
// Column numbers are 1-based. Getters take (column, buffer, out blank) with blank -1 for
// null, 0 otherwise. Every operation the framework calls answers a result and lets no
// exception out: a failure keeps its message (getErrorMessage) and answers 65535.
//
// Reference counting is for the older interface generation only: the last _Release closes
// the cursor; its owner frees it.
class TMemSQLCursor : public TKySQLObject {
  RTL_CLASS(TMemSQLCursor, TKySQLObject)
  // An empty in-memory store of its own, automatic field initialisation off.
  explicit TMemSQLCursor(Cardinal AIdeVer);
  // Frees the store when it is its own. References still held are a caller's fault,
  // reported by a debug assertion only.
  ~TMemSQLCursor() override;

  // ---- Overridable parts -----------------------------------------------------------------
  // Closes the store and frees the record buffer; 0, or GetError's result.
  virtual Word Close() noexcept;
  // Copies the column's value of the current row into buffer in the framework's form of the
  // column's type. May raise (a column out of range, a type without a native form).
  virtual void GetField(Word column, void* buffer, Integer& blank);
  virtual bool IsUnicodeBlobType(Word dataType);
  // Keeps the message; answers dbxrFailure.
  virtual Word GetError(const std::exception& e);
  // Framework type and subtype to the store's data type (parameters). Raises on an unknown
  // type.
  virtual Word ToDataType(Word type, Word subType);
  // The store's data type of a column to the framework's type and subtype.
  virtual void FromDataType(TFieldDesc* field, Word& type, Word& subType);
  virtual void FromDataType(Word dataType, Integer length, Integer scale, Word& type, Word& subType);
  virtual Integer GetColLength(TFieldDesc* field);
  virtual Integer GetColPrecision(TFieldDesc* field);
  virtual Integer GetColScale(TFieldDesc* field);

  // ---- Operations the framework calls -----------------------------------------------------
  virtual Word SetOption(Integer id, NativeInt value) noexcept;
  // eCurObjectTypeName: the first 16 bits of value hold the column number; for an object or
  // array column its type name follows, zero-terminated UTF-16, cut to the length bytes of
  // the buffer. outLength: the bytes written.
  virtual Word GetOption(Integer id, void* value, Integer length, Integer& outLength) noexcept;
  virtual Word getColumnCount(Word& count) noexcept;
  // The name by the copy rule into bufferBytes (at most 258 characters with the terminator;
  // a name longer than 257 characters is cut to 128).
  virtual Word getColumnName(Word column, void* buffer, size_t bufferBytes) noexcept;
  virtual Word getColumnType(Word column, Word& type, Word& subType) noexcept;
  virtual Word getColumnLength(Word column, Cardinal& length) noexcept;
  virtual Word getColumnPrecision(Word column, SmallInt& precision) noexcept;
  virtual Word getColumnScale(Word column, SmallInt& scale) noexcept;
  virtual Word isNullable(Word column, Integer& nullable) noexcept;
  virtual Word isAutoIncrement(Word column, Integer& autoIncrement) noexcept;
  virtual Word getShort(Word column, void* buffer, Integer& blank) noexcept;
  virtual Word getByte(Word column, void* buffer, Integer& blank) noexcept;

  Word getErrorMessage(void* buffer, size_t bufferBytes) noexcept;
  Word getErrorMessageLen(Word& length) noexcept;
  Word getColumnNameLength(Word column, Word& length) noexcept;
  Word isReadOnly(Word column, Integer& readOnly) noexcept;
  Word isSearchable(Word column, Integer& searchable) noexcept;
  Word isBlobSizeExact(Word column, Integer& exact) noexcept;
  // The next row; dbxrEndOfRows when there is none.
  Word next() noexcept;
  Word getString(Word column, void* buffer, Integer& blank) noexcept;
  Word getWideString(Word column, void* buffer, Integer& blank) noexcept;
  Word getLong(Word column, void* buffer, Integer& blank) noexcept;
  Word getInt64(Word column, void* buffer, Integer& blank) noexcept;
  Word getDouble(Word column, void* buffer, Integer& blank) noexcept;
  Word getBcd(Word column, void* buffer, Integer& blank) noexcept;
  // The value as a 16-byte TSQLTimeStamp, whatever the column's type.
  Word getTimeStamp(Word column, void* buffer, Integer& blank) noexcept;
  Word getTime(Word column, void* buffer, Integer& blank) noexcept;
  Word getDate(Word column, void* buffer, Integer& blank) noexcept;
  Word getBytes(Word column, void* buffer, Integer& blank) noexcept;
  // Bytes of a blob (or of a text column described as a memo).
  Word getBlobSize(Word column, Cardinal& size, Integer& blank) noexcept;
  Word getBlob(Word column, void* buffer, Integer& blank, Cardinal length) noexcept;
  // length bytes from offset (fewer at the end of the value).
  Word getBlob(Word column, void* buffer, Integer& blank, Cardinal offset, Cardinal length) noexcept;

  // ---- Filling an in-memory result (metadata objects) -------------------------------------
  // Opens the store and allocates the record buffer.
  void Open();
  // Reads another store from now on (not owned); the own store is freed. A new record
  // buffer is allocated from it.
  void SetData(TMemData* store);
  // Appends the descriptor (field number its position, slot size by the store's layout) and
  // lays the record out again.
  void AddField(std::unique_ptr<TFieldDesc> field);
  void AddField(const UnicodeString& name, Word dataType, Integer length);
  Variant GetFieldValue(Integer fieldNo);
  void SetFieldValue(Integer fieldNo, const Variant& value);
  void InitRecord();
  void AppendRecord();
  // Writes the buffer back into the current row.
  void UpdateRecord();
  // Before the first row.
  void FirstRecord();
  // The next row into the buffer; false at the end.
  bool NextRecord();
  TMemData* GetRecordSet() const noexcept { return FRecordSet; }
  bool NativeRecordSet() const noexcept { return FOwnedRecordSet != nullptr; }
  const UnicodeString& ErrorMessage() const noexcept { return FErrorMsg; }
  bool EnableLargeint() const noexcept { return FEnableLargeint; }
  void SetEnableLargeint(bool value) noexcept { FEnableLargeint = value; }

  // ---- Interface references (older generation) --------------------------------------------
  // 0 and this object for IUnknown and what SupportsInterface accepts; else
  // E_NOINTERFACE_RESULT and nullptr.
  Integer QueryInterface(const TGUID& iid, void** object) noexcept;
  Integer _AddRef() noexcept;
  // 0 when no reference is held; the last one closes the cursor.
  Integer _Release() noexcept;
  Integer RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }

protected:
  // The store of a new cursor. Base: a TMemData with automatic field initialisation off.
  virtual std::unique_ptr<TMemData> CreateRecordSet();
  // Interfaces other than IUnknown the object implements. Base: none.
  virtual bool SupportsInterface(const TGUID& iid);
  // The name of an object or array column's type; empty when the store keeps none.
  virtual UnicodeString GetObjectTypeName(TFieldDesc* field);
  // Takes store as the cursor's own (nullptr: none); the record buffer is dropped.
  void SetNativeRecordSet(std::unique_ptr<TMemData> store);
  // The descriptor of a 1-based column; raises when out of range or without a store.
  TFieldDesc* ColumnField(Word column) const;
  // Whether a text column is wider than the framework's string types can carry.
  bool IsLongText(const TFieldDesc* field) const noexcept;
  void* RecBuf() const noexcept;

  UnicodeString FErrorMsg;
  TMemData* FRecordSet = nullptr;  // the store read: FOwnedRecordSet or a caller's
  std::unique_ptr<TMemData> FOwnedRecordSet;
  std::unique_ptr<TDataHelper> FRecBuf;  // the current row's buffer, over FRecordSet
  bool FOnRow = false;                   // the buffer holds a row read by next/NextRecord
  std::atomic<Integer> FRefCount{1};
  bool FEnableLargeint = false;

private:
  // Copies a text, byte or var-byte value of at most capacity bytes (the terminator or the
  // length word included).
  void CopyBounded(TFieldDesc* field, void* rec, void* buffer, size_t capacity);
  // The whole stored value through the store into the scratch buffer; answers its length in
  // the field's units.
  Word ReadWhole(TFieldDesc* field, void* rec);
  std::vector<Byte> FScratch;  // grows to the longest value read whole; reused
};

// ==== Server cursors as their connection sees them (dbexp.cpp) =================================

// A cursor bound to a driver connection: it reads a record set of the connection's
// record-set class, which the connection binds to its core connection. It has no record
// set until it is bound.
class TKySQLCursor : public TMemSQLCursor {
  RTL_CLASS(TKySQLCursor, TMemSQLCursor)
  explicit TKySQLCursor(Cardinal AIdeVer);
  // Leaves its connection first.
  ~TKySQLCursor() override;

  // Moves the cursor to another connection (nullptr: none).
  virtual void SetConnection(TKySQLConnection* value);

  TKySQLConnection* GetConnection() const noexcept { return FConnection; }
  // The record set read, or nullptr when the store is none or not a record set.
  TKyRecordSet* GetRecordSet() const noexcept;

protected:
  friend class TKySQLConnection;
  // The record set of the server kind. Base: none.
  std::unique_ptr<TMemData> CreateRecordSet() override;

  TKySQLConnection* FConnection = nullptr;  // not owned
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
  // Whether a statement inside a transaction runs behind a savepoint, so that its failure
  // leaves the transaction usable. Base: no.
  virtual bool SkipTransError() const noexcept { return false; }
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
