// The client side of the PostgreSQL frontend/backend protocol: the engine base
// TPgSQLProtocol with its message loop, protocol state, server parameters, notices,
// notifications and lock; TPgSQLProtocol30 for protocol 3.0 with the simple and the extended
// query roads; TPgSQLProtocol20 for protocol 2.0 (PgSQLProtocol20.cpp); the types of server
// function calls; the protocol state of one statement (TPgSQLStatement) with its parameter and
// column descriptions; the callbacks through which rows leave the wire buffer and parameter
// values enter it; the internal text result set; and the readers of error texts.
//
// Threads: one thread at a time uses an engine; callers hold Lock() around each request.
#pragma once

#include "KyAccess.h"
#include "KyVio.h"
#include "PgError.h"
#include "PgSQLNet.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class Encoding;
class TObjectType;
class TKyTableInfo;
// Channel options the engine keeps for its channel; this system passes none of them.
class TKyIOHandler;
class THttpOptions;
class TProxyOptions;
class TSSHOptions;
class TPgSQLProtocol;
class TPgSQLStatement;

enum TPgProtocolState : Byte {
  psNone = 0,
  psError = 1,
  psAuthenticating = 2,
  psAuthenticated = 3,
  psBackendParemeters = 4,
  psIsReadyForQuery = 5,
  psStmtPreparing = 6,
  psStmtBinding = 7,
  psStmtExecuting = 8,
  psStmtFetching = 9,
  psFunctionExecuting = 10,
  psFunctionExecuted = 11,
  psCopyIn = 12
};

enum _TSSLMode : Byte { _smDisable = 0, _smRequire = 1, _smPrefer = 2, _smAllow = 3, _smVerifyCA = 4, _smVerifyFull = 5 };

// The engine lock; re-entrant, so a command holding it may call code that takes it again.
using TPgSQLCriticalSection = TCriticalSection;

// One parameter or result column. The first seven fields come from the server; the rest are
// filled by the type mapping and the record set.
struct TPgSQLItemDesc {
  UnicodeString FieldName;
  Cardinal TableOid = 0;
  SmallInt TableCol = 0;
  Cardinal TypeOid = 0;
  SmallInt TypeSize = 0;
  Integer TypeModifier = -1;
  // 0 text, 1 binary; for the extended road the format that Bind asks for.
  SmallInt FormatCode = 0;
  bool Described = false;
  Word DataType = 0;
  Word SubDataType = 0;
  Integer Length = 0;
  Integer Scale = 0;
  Integer Size = 0;
  bool Fixed = false;
  TObjectType* ObjectType = nullptr;  // held for the type mapping, not interpreted here
  UnicodeString ActualName;
  TKyTableInfo* TableInfo = nullptr;  // held for the record set, not interpreted here
  bool IsAutoIncrement = false;
  UnicodeString DefaultExpr;
  bool IsKey = false;
  bool Nullable = false;
  bool Required = false;
};
using TPgSQLItemDescs = std::vector<TPgSQLItemDesc>;

// Called once per value of a row, in column order. size is the value's length in bytes, -1
// for null; the callback reads exactly size bytes from source. fetchBlock is the caller's
// pointer, passed through; rowNo counts on from the rows the caller already holds; fieldNo
// is 0-based. The bytes are read straight from the wire buffer: nothing is copied before. A
// callback that raises ends its row: the exception leaves FetchStmt and the next fetch goes
// on with the next row.
using TFetchFieldProc =
    std::function<void(TPgBufferProvider& source, Integer size, void* fetchBlock, Integer rowNo, Integer fieldNo)>;

// Writes parameter paramNo into a Bind message: the int32 length and the bytes in the format
// of the item's FormatCode, or the int32 -1 for null.
using TBindParamProc = std::function<void(TPgSQLNet& dest, Integer paramNo, TPgSQLItemDesc& itemDesc)>;

// Handler for the notices of one request; handler for one asynchronous notification. An
// exception from either fails the request once its response has been read to ReadyForQuery;
// the connection stays usable.
using TPgProtocolNoticeEvent = std::function<void(TPgErrors& errors)>;
using TPgProtocolNotificationEvent =
    std::function<void(const UnicodeString& name, Integer pid, const UnicodeString& payload)>;

// What the engine needs of a statement's read stream and of its background reader. The
// background-prefetch unit implements both and registers its factories with
// SetPgSQLReaderFactories; until then statements have no stream and engines no reader.
class IPgSQLReadStream {
public:
  virtual ~IPgSQLReadStream() = default;
  // Appends the next count bytes of the engine's wire buffer.
  virtual void WriteNetData(TPgSQLProtocol& protocol, Integer count) = 0;
  // Appends count bytes from memory: one whole row rebuilt by the engine (protocol 2.0).
  virtual void WriteData(const void* source, Integer count) = 0;
};

class IPgSQLReader {
public:
  virtual ~IPgSQLReader() = default;
  virtual void Stop() = 0;
  // Blocks until the background thread has stopped; at once when none runs.
  virtual void WaitForStop() = 0;
  virtual bool IsStopped() = 0;
};

using TPgSQLReaderFactory = std::unique_ptr<IPgSQLReader> (*)(TPgSQLProtocol& protocol);
using TPgSQLReadStreamFactory = std::unique_ptr<IPgSQLReadStream> (*)(TPgSQLStatement& stmt);
// Set once at library start-up, before any engine exists.
void SetPgSQLReaderFactories(TPgSQLReaderFactory reader, TPgSQLReadStreamFactory stream) noexcept;

// The protocol state of one statement. Made by the statement cursor (or by the engine for
// its own queries); the owner frees it.
class TPgSQLStatement {
public:
  TPgSQLStatement();
  TPgSQLStatement(const TPgSQLStatement&) = delete;
  TPgSQLStatement& operator=(const TPgSQLStatement&) = delete;
  virtual ~TPgSQLStatement();

  bool FetchAll() const noexcept { return FFetchAll; }
  void SetFetchAll(bool value) noexcept { FFetchAll = value; }
  Integer FetchRows() const noexcept { return FFetchSize; }
  void SetFetchRows(Integer value) noexcept { FFetchSize = value; }
  Integer PrefetchRows() const noexcept { return FPrefetchSize; }
  void SetPrefetchRows(Integer value) noexcept { FPrefetchSize = value; }
  bool Prepared() const noexcept { return FPrepared; }
  void SetPrepared(bool value) noexcept { FPrepared = value; }
  bool WithHold() const noexcept { return FWithHold; }
  void SetWithHold(bool value) noexcept { FWithHold = value; }
  IPgSQLReadStream* ReadStream() const noexcept { return FReadStream.get(); }

  // Set by every Query message sent for the statement, never cleared.
  bool FSimpleQueryExecute = false;
  // The declared cursor (simple road) or the stem of statement and portal names (extended).
  UnicodeString FStatementID;
  UnicodeString FStatementName;
  UnicodeString FPortalName;
  TParsedSQLType FParsedSQLType = qtUnparsed;
  // First word of the last CommandComplete tag.
  UnicodeString FStmtType;
  Int64 FLastInsertOID = 0;
  Integer FRowsAffected = 0;
  bool FFetchAll = true;
  Integer FFetchSize = 25;
  Integer FPrefetchSize = 0;
  bool FPrepared = false;
  bool FWithHold = false;
  bool FNoData = true;
  Integer FParamsCount = 0;
  TPgSQLItemDescs FParams;
  Integer FFieldsCount = 0;
  TPgSQLItemDescs FFields;
  TBytes FFieldNulls;
  UnicodeString FFinalSQL;
  std::vector<Cardinal> FParamTypes;
  // The identifier is a cursor name given by the caller (not one we made), so it goes into
  // SQL texts as a quoted identifier.
  bool FQuoteStatementID = false;
  // The server statement was parsed for this execution alone (a query is parsed anew at each
  // run), so it goes with its portal once its rows are read. A statement prepared for several
  // executions keeps its server statement until it is unprepared.
  bool FParsedForExecution = false;

private:
  friend class TPgSQLProtocol;
  std::unique_ptr<IPgSQLReadStream> FReadStream;
  // The engine on which this statement is the active one: a statement freed while its
  // response is still being read must not leave that engine with a dangling pointer.
  TPgSQLProtocol* FActiveOn = nullptr;
};

// ---- Server function calls (PgSQLProtocolFunction.cpp) ----------------------------------------

enum TPgSQLFuncDataType : Byte { fdtInteger = 0, fdtBuffer = 1 };

// One argument or the result of a server function call.
struct TPgSQLFuncParam {
  bool IsNull = false;
  // An argument buffer: its length in bytes. A result buffer: its capacity on the way in (a
  // longer answer is refused, never written), the length the server sent on the way out (-1
  // for null).
  Integer Size = 0;
  TPgSQLFuncDataType DataType = fdtInteger;
  Integer VInteger = 0;
  // The caller's bytes; the engine only reads those of arguments.
  void* VPointer = nullptr;
};
using TPgSQLFuncParams = std::vector<TPgSQLFuncParam>;

// The OIDs of the server's large-object functions; 0 where the server lacks one.
struct TPgSQLLargeObjectsAPI {
  Cardinal lo_creat = 0;
  Cardinal lo_create = 0;
  Cardinal lo_open = 0;
  Cardinal lo_write = 0;  // lowrite
  Cardinal lo_read = 0;   // loread
  Cardinal lo_lseek = 0;
  Cardinal lo_tell = 0;
  Cardinal lo_close = 0;
  Cardinal lo_unlink = 0;
  Cardinal lo_truncate = 0;
};

// Open modes of lo_open (the server's INV_READ and INV_WRITE) and lo_lseek origins.
inline constexpr Integer PgLoModeRead = 0x40000;
inline constexpr Integer PgLoModeWrite = 0x20000;
inline constexpr Integer PgLoSeekSet = 0;
inline constexpr Integer PgLoSeekCur = 1;
inline constexpr Integer PgLoSeekEnd = 2;

class TPgSQLProtocol {
public:
  TPgSQLProtocol();
  TPgSQLProtocol(const TPgSQLProtocol&) = delete;
  TPgSQLProtocol& operator=(const TPgSQLProtocol&) = delete;
  virtual ~TPgSQLProtocol();

  // ---- Life cycle --------------------------------------------------------------------------

  // New wire buffer, background reader and buffer provider.
  void Init();
  void Finalize() noexcept;
  // Finalize then Init: a new connect starts with empty buffers. Server parameters, version
  // fields and the statement counter stay.
  void Reset();

  // ---- Properties --------------------------------------------------------------------------

  TPgSQLNet* Net() const noexcept { return FNet.get(); }
  TPgProtocolState ProtocolState() const noexcept { return FProtocolState; }
  TPgSQLStatement* ActiveStmt() const noexcept { return FActiveStmt; }
  const UnicodeString& ServerVersionFull() const noexcept { return FServerVersionFull; }
  const UnicodeString& ServerVersion() const noexcept { return FServerVersion; }
  Integer MajorServerVersion() const noexcept { return FMajorServerVersion; }
  Integer MinorServerVersion() const noexcept { return FMinorServerVersion; }
  bool IsRedshiftServer() const noexcept { return FIsRedshiftServer; }
  bool IsQuestDBServer() const noexcept { return FIsQuestDBServer; }
  void SetIsQuestDBServer(bool value) noexcept { FIsQuestDBServer = value; }
  const UnicodeString& MessagesCharset() const noexcept { return FMessagesCharset; }
  void SetMessagesCharset(const UnicodeString& value);
  const TPgProtocolNoticeEvent& OnNotice() const noexcept { return FOnNotice; }
  void SetOnNotice(TPgProtocolNoticeEvent value) { FOnNotice = std::move(value); }
  const TPgProtocolNotificationEvent& OnNotification() const noexcept { return FOnNotification; }
  void SetOnNotification(TPgProtocolNotificationEvent value) { FOnNotification = std::move(value); }
  IPgSQLReader* Reader() const noexcept { return FReader.get(); }
  TPgBufferProvider* BufferProvider() const noexcept { return FBufferProvider.get(); }

  // ---- Lock ----------------------------------------------------------------------------------

  // Enters the engine lock, then waits until the background reader has stopped.
  TPgSQLCriticalSection& Lock();
  void Unlock();

  // ---- Settings -------------------------------------------------------------------------------

  // Receive and connect time-out of the open channel, in seconds.
  void SetTimeout(Integer value);
  // The wire buffer's Unicode flag; without a client encoding yet it gets UTF-8 (true) or the
  // system default encoding (false).
  void SetUseUnicode(bool value);
  void SetClientEncoding(Encoding* value);
  void SetImmediateNotices(bool value) noexcept { FImmediateNotices = value; }
  Integer GetBackendPID() const noexcept { return FProcessID; }
  // The last ParameterStatus value of that name; empty when none came.
  UnicodeString GetServerParameter(const UnicodeString& name) const;
  bool HasMoreResultSets() const noexcept { return FHasMoreResultSets; }
  // A text of several statements (simple query): the response stops before the row
  // description of each further result until the caller moves on to it. Skips nothing: the
  // caller reads or skips the current result's rows first. Reads the next description and
  // goes on to its first row or the end of the response; false when no further result waits
  // for Stmt.
  bool NextResult(TPgSQLStatement* stmt);
  virtual bool IsReaderSupported() { return false; }

  // ---- Message writing and the message loop ------------------------------------------------

  // The type byte; in 3.0 also the length placeholder.
  virtual void PutMsgStart(AnsiChar msgType);
  // In 3.0 patches the length so it counts itself and the body.
  virtual void PutMsgEnd();
  // Sends the write buffer.
  virtual void Flush();
  // Handles one message whose type byte has been read; answers whether the loop goes on.
  virtual bool ProcessMessage(AnsiChar msgType);
  // 3.0: reads the int32 length after a type byte and frames the message; 2.0: 0.
  virtual Integer GetSize();
  // Reads an ErrorResponse or NoticeResponse body; the caller owns the result.
  virtual std::unique_ptr<EPgError> ReadError(bool isError, bool useClientEncoding);

  // Reads and dispatches messages: until a handler answers stop, or (whileEqual false) once
  // the type requiredResponse was handled, or (whileEqual true) once another type came. A
  // server error read on the way is raised when the loop ends, after the notices went to
  // OnNotice. An exception from the notice or notification handler is raised once the
  // response has been read to ReadyForQuery (its rows are dropped). A fault of the wire
  // ends the conversation and is raised as a fatal EPgError of class 08. Only wait = false
  // is supported.
  void ProcessMessageQueue(AnsiChar requiredResponse = 0, bool whileEqual = false, bool wait = false);

  // ---- Start-up and authentication (built with the connection start-up) ---------------------

  virtual void SendStartUpMsg(const UnicodeString& database, const UnicodeString& userName,
                              const UnicodeString& applicationName);
  virtual void AuthenticateClearText(const UnicodeString& password);
  virtual void AuthenticateCrypt(const UnicodeString& password);
  virtual void AuthenticateMD5(const UnicodeString& userName, const UnicodeString& password);
  virtual void AuthenticateScram(const UnicodeString& userName, const UnicodeString& password,
                                 bool channelBinding);

  // ---- Connection start-up (PgSQLProtocolStartup.cpp, PgSQLProtocolAuth.cpp) ---------------

  // The SSL mode and the TLS settings (not owned; none: no files, no cipher list) for the
  // next Connect.
  void SetSSLOptions(_TSSLMode sslMode, const TSSLOptions* sslOptions);
  _TSSLMode SSLMode() const noexcept { return FSSLMode; }
  // Opens the channel (TLS as the SSL mode asks), sends the startup message, authenticates,
  // reads the server's reports up to ReadyForQuery and asks for the server version. On
  // return the state is psIsReadyForQuery; any failure raises.
  void Connect(const UnicodeString& server, Integer port, Integer connectionTimeout, const UnicodeString& database,
               const UnicodeString& userName, const UnicodeString& password, const UnicodeString& applicationName,
               TIPVersion ipVersion = ivIPv4);
  // Sends Terminate (a server already gone is no error) and drops the channel.
  void Disconnect();
  // Answers the server's authentication requests until AuthenticationOk; the state is then
  // psAuthenticated.
  void Authenticate(const UnicodeString& userName, const UnicodeString& password);
  // The SCRAM client nonce of the following exchanges instead of a new random one (tests);
  // empty restores the random nonce.
  void SetScramClientNonce(const AnsiString& nonce) { FScramClientNonce = nonce; }
  // Takes the version word, the major and minor version and the Redshift flag from the text
  // of SELECT VERSION(); fields the text does not give keep their values.
  void ParseServerVersion(const UnicodeString& versionText);

  // The code page of a PostgreSQL encoding name (ignoring case); 0 when unknown or empty.
  static Integer EncodingToCodePage(const UnicodeString& name);
  // The PostgreSQL encoding name of a code page; empty when none.
  static UnicodeString CodePageToEncoding(Integer codePage);
  static UnicodeString AnsiCodePageToEncoding();

  // ---- Statements ---------------------------------------------------------------------------

  virtual void ReadColDescs();
  virtual void ReadParamDescs();
  virtual void ReadNotifications();
  // Delivers the row whose DataRow type byte has just been read.
  virtual void FetchRow(TPgSQLStatement* stmt, Integer rowNo, void* fetchBlock, const TFetchFieldProc& fetchFieldProc);
  // Copies that row into a read stream.
  virtual void PreFetchRow(TPgSQLStatement* stmt, IPgSQLReadStream* stream);
  virtual void ReadCompleteStatus();
  // Closes the statement's declared cursor (simple road); never fails.
  virtual void CloseStmt(TPgSQLStatement* stmt);
  // Runs sql with the simple query protocol; a query read in blocks declares its cursor and
  // fetches the first block in the same exchange.
  virtual void ExecuteStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType);
  virtual void ReExecuteStmt(TPgSQLStatement* stmt);
  virtual void PrepareStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType,
                           const std::vector<Cardinal>& paramTypes);
  virtual void UnPrepareStmt(TPgSQLStatement* stmt);
  virtual void BindPreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc);
  virtual void ExecutePreparedStmt(TPgSQLStatement* stmt);
  virtual void BindExecutePreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc, bool isCursor);
  // Tests the conversation; with processResponse waits for ReadyForQuery.
  virtual void Ping(bool processResponse);
  // Delivers up to rows rows to the callback, counting on from prefetchedRows; answers the
  // count reached.
  virtual Integer FetchStmt(TPgSQLStatement* stmt, Integer rows, Integer prefetchedRows, void* fetchBlock,
                            const TFetchFieldProc& fetchFieldProc);
  // Reads away the rest of a result that was abandoned in the middle (rows still on the
  // wire), so the next request is answered in step. A server error of that result is kept
  // and raised by the next request.
  virtual void DiscardPendingResult();

  // ---- Server function calls and large objects (PgSQLProtocolFunction.cpp) ------------------
  //
  // Large objects live only inside a transaction; the callers make sure of one. These calls
  // take no lock of their own.

  // Calls the function funcOID with inParams. The caller sets outParam.DataType, and for a
  // buffer VPointer and Size (the capacity); on return Size holds the length the server sent
  // (-1 for null) and the value is filled. A server error is raised once the response has
  // been read to ReadyForQuery. A result that does not fit (a buffer longer than Size, an
  // integer of a length other than 2 or 4) is raised the same way, the connection in step.
  virtual void CallServerFunc(Cardinal funcOID, const TPgSQLFuncParams& inParams, TPgSQLFuncParam& outParam);
  // Every element a non-null int4 argument; the result must be a non-null integer.
  void CallServerFuncInt(Cardinal funcOID, std::span<const Integer> inParams, Integer& outParam);
  // Looks the large-object functions up on the first call; the table stays for the life of
  // the engine, reconnects included.
  void CheckLargeObjectsAPI();
  // The table, or none before the first large-object operation.
  const TPgSQLLargeObjectsAPI* LargeObjectsAPI() const noexcept { return FLargeObjectsAPI.get(); }

  // The OID of a new large object chosen by the server (lo_creat).
  Cardinal lo_create(Integer mode);
  // A descriptor, valid until the transaction ends or lo_close.
  Integer lo_open(Cardinal objOID, Integer mode);
  // Writes count bytes; answers the bytes written.
  Integer lo_write(Integer objHandle, const void* buffer, Integer count);
  // Reads up to count bytes into buffer; answers the bytes that came.
  Integer lo_read(Integer objHandle, void* buffer, Integer count);
  // Answers the new offset.
  Integer lo_lseek(Integer objHandle, Integer offset, Integer origin);
  Integer lo_close(Integer objHandle);
  Integer lo_unlink(Cardinal objOID);
  // 0 without any call when the server has no lo_truncate.
  Integer lo_truncate(Integer objHandle, Integer size);

  // Counts the ReadyForQuery messages that found the session outside a transaction block:
  // when it has changed, every transaction open before has ended (and its large-object
  // descriptors with it).
  Int64 IdleReadyCount() const noexcept { return FIdleReadyCount; }

  TPgSQLItemDescs& DescribeParams(TPgSQLStatement* stmt);
  TPgSQLItemDescs& DescribeFields(TPgSQLStatement* stmt);
  bool RowsReturn(const TPgSQLStatement* stmt) const;
  bool NoData(const TPgSQLStatement* stmt) const { return stmt->FNoData; }
  bool IsVoidFunc(const TPgSQLStatement* stmt) const;
  Int64 LastInsertOID(const TPgSQLStatement* stmt) const { return stmt->FLastInsertOID; }
  Integer GetRowsAffected(const TPgSQLStatement* stmt) const { return stmt->FRowsAffected; }
  void SetRowsAffected(TPgSQLStatement* stmt, Integer value) { stmt->FRowsAffected = value; }

  // "ST" + the engine's identity + the statement counter: unique per engine and process.
  UnicodeString NewStatementID();
  void SetProtocolState(TPgProtocolState state, TPgSQLStatement* stmt = nullptr);
  // Called when a statement is freed.
  void StatementGone(const TPgSQLStatement* stmt) noexcept {
    if (FActiveStmt == stmt) FActiveStmt = nullptr;
  }

protected:
  // Before a request is written: raises a fatal error when the conversation is not open
  // (CheckConnected), reads an abandoned result away, and raises the error of a result the
  // caller never read, so that nothing is reported as done after it.
  void BeginRequest();
  // "Not connected" (08003) without a channel; 08006 when the conversation has ended (the
  // server closed it, or a fault of the wire gave it up).
  void CheckConnected();
  // Sends the request in the write buffer; a failure ends the conversation.
  void SendRequest();
  // Takes the encoding the server reports as client_encoding for every text.
  void FollowClientEncoding(const UnicodeString& name);
  // Runs a request whose failures are swallowed (closing never fails) without swallowing
  // the error of an unread result with them: that one stays for the next request.
  void RunQuietly(const std::function<void()>& request) noexcept;
  // Inside a catch block: gives the conversation up and raises the failure as a fatal
  // EPgError of class 08, so that whoever reconnects can tell a lost connection.
  [[noreturn]] void ConversationLost();
  // The loop without raising: what it read stays pending in FActiveError and FHandlerError.
  void RunMessageLoop(AnsiChar requiredResponse, bool whileEqual);
  // Raises what the loop left pending: a fatal server error, else a handler's exception,
  // else a server error.
  void RaisePending();
  // Hands the collected notices to OnNotice; its exception is kept for RaisePending.
  void DeliverNotices();
  // Inside a catch block around a caller's handler: keeps the first exception.
  void KeepHandlerError() noexcept;
  // The state that belongs to one conversation, reset when a new one starts.
  void ResetConversationState() noexcept;
  // Sends sql as a Query message for stmt; with processResponse reads on to the first row,
  // ReadyForQuery or a fatal error.
  void InternalExecuteStmt(TPgSQLStatement* stmt, const UnicodeString& sql, bool processResponse);
  // "FETCH ALL FROM x" or "FETCH FORWARD n FROM x".
  UnicodeString FetchCommand(const TPgSQLStatement* stmt, bool fetchAll, Int64 rows) const;
  // The identifier as it goes into DECLARE, FETCH and CLOSE.
  UnicodeString CursorName(const TPgSQLStatement* stmt) const;
  // The encoding of the texts of the error being read: the client encoding, or the one of
  // the messages character set for errors read during start-up (useClientEncoding false).
  virtual Encoding* MessagesEncoding(bool useClientEncoding);
  // After an unexpected message the conversation is out of step.
  [[noreturn]] void UnexpectedMessage(AnsiChar msgType);
  // The message loop meets a body an earlier reader left unread (a row nobody fetched):
  // reads it away so the next type byte is a type byte.
  virtual void SkipPendingBody();
  // The row description of a further result, whose type byte was read before.
  void ReadWaitingColDescs();
  // Whether the authentication loop may answer this request code; a refused one fails as an
  // unknown method before anything of its body is read.
  virtual bool AcceptsAuthRequest(Integer code);
  // Hands one notification to OnNotification; its exception is kept for RaisePending.
  void DeliverNotification(const UnicodeString& name, Integer pid, const UnicodeString& payload);
  // An error or notice in the text form of protocol 2.0: one zero-terminated text (after
  // prefix, the bytes already read of it), split into severity and message.
  std::unique_ptr<EPgError> ReadErrorText(bool isError, bool useClientEncoding, const UnicodeString& prefix);
  void SetActiveStmt(TPgSQLStatement* stmt) noexcept;

  UnicodeString FServer;
  Integer FPort = 0;
  Integer FConnectionTimeout = 0;
  Integer FKey = 0;
  Integer FProcessID = 0;
  std::vector<std::pair<UnicodeString, UnicodeString>> FServerDefaults;
  Encoding* FMessagesEncoding = nullptr;
  UnicodeString FServerVersionFull;
  UnicodeString FServerVersion;
  Integer FMajorServerVersion = 0;
  Integer FMinorServerVersion = 0;
  bool FIsRedshiftServer = false;
  bool FIsQuestDBServer = false;
  Int64 FStmtCounter = 0;
  TPgProtocolNoticeEvent FOnNotice;
  TPgProtocolNotificationEvent FOnNotification;
  bool FTerminated = false;
  TIPVersion FIPVersion = ivIPv4;
  UnicodeString FMessagesCharset;
  std::unique_ptr<IPgSQLReader> FReader;
  std::unique_ptr<TPgNetBufferProvider> FBufferProvider;
  TPgSQLCriticalSection FLock;
  std::unique_ptr<TPgSQLNet> FNet;
  TPgProtocolState FProtocolState = psNone;
  TPgSQLStatement* FActiveStmt = nullptr;
  bool FHasMoreResultSets = false;
  // A row description of the current simple query has been read, and then the end of its
  // result (CommandComplete): the next row description starts a further result.
  bool FResultStarted = false;
  bool FResultDone = false;
  // The type byte of a further result's row description has been read; its body waits for
  // NextResult (or for the next request, which reads the response away).
  bool FNextResultWaiting = false;
  std::unique_ptr<EPgError> FActiveError;
  std::unique_ptr<TPgErrors> FActiveNotices;
  bool FImmediateNotices = false;
  TKyIOHandler* FIOHandler = nullptr;
  THttpOptions* FHttpOptions = nullptr;
  TProxyOptions* FProxyOptions = nullptr;
  const TSSLOptions* FSSLOptions = nullptr;
  TSSHOptions* FSSHOptions = nullptr;
  _TSSLMode FSSLMode = _smDisable;
  // A message's type byte was read and its body is left to a later reader (DataRow,
  // Authentication, FunctionCallResponse).
  bool FBodyPending = false;
  // Type of the last message the loop handled.
  AnsiChar FLastMessageType = 0;
  // The error of a result the caller abandoned unread; the next request raises it.
  std::unique_ptr<EPgError> FUnreadError;
  // The first exception of a caller's notice or notification handler in the current loop.
  std::exception_ptr FHandlerError;
  // The waiting row has been read already: its field callback raised.
  bool FRowTaken = false;
  // Why the conversation ended (a fatal server error, a fault of the wire); empty while it
  // runs.
  UnicodeString FLostReason;
  // Made by the first large-object operation.
  std::unique_ptr<TPgSQLLargeObjectsAPI> FLargeObjectsAPI;
  Int64 FIdleReadyCount = 0;

  // ---- Connection start-up ------------------------------------------------------------------

  void StartConnection(bool useSSL, const UnicodeString& database, const UnicodeString& userName,
                       const UnicodeString& applicationName);
  // The channel for the SSL mode, not yet connected.
  std::unique_ptr<TKyVio> CreateVio();
  void SendSSLRequest();
  void ReadServerVersion();
  // Reads up to the next Authentication message (notices on the way are dropped, an error is
  // raised) and answers its request code; the rest of its body is left to the caller.
  Integer ReadAuthRequest();
  // The TLS channel when TLS is running on the connection, else none.
  class TKyVioTcpSSL* SecureChannel() const noexcept;
  AnsiString FScramClientNonce;
};

class TPgSQLProtocol30 : public TPgSQLProtocol {
public:
  TPgSQLProtocol30();
  ~TPgSQLProtocol30() override;

  // Transaction status of the last ReadyForQuery: I idle, T in a block, E failed block.
  AnsiChar TxnStatus() const noexcept { return FtxnStatus; }
  bool IsReaderSupported() override { return true; }

  void PutMsgStart(AnsiChar msgType) override;
  void PutMsgEnd() override;
  bool ProcessMessage(AnsiChar msgType) override;
  Integer GetSize() override;
  std::unique_ptr<EPgError> ReadError(bool isError, bool useClientEncoding) override;

  void ReadColDescs() override;
  void ReadParamDescs() override;
  void ReadNotifications() override;
  void FetchRow(TPgSQLStatement* stmt, Integer rowNo, void* fetchBlock, const TFetchFieldProc& fetchFieldProc) override;
  void PreFetchRow(TPgSQLStatement* stmt, IPgSQLReadStream* stream) override;
  void CloseStmt(TPgSQLStatement* stmt) override;
  void PrepareStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType,
                   const std::vector<Cardinal>& paramTypes) override;
  void UnPrepareStmt(TPgSQLStatement* stmt) override;
  void ExecutePreparedStmt(TPgSQLStatement* stmt) override;
  void BindExecutePreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc, bool isCursor) override;
  void Ping(bool processResponse) override;
  Integer FetchStmt(TPgSQLStatement* stmt, Integer rows, Integer prefetchedRows, void* fetchBlock,
                    const TFetchFieldProc& fetchFieldProc) override;
  // FunctionCall with every argument and the result in binary.
  void CallServerFunc(Cardinal funcOID, const TPgSQLFuncParams& inParams, TPgSQLFuncParam& outParam) override;

  // ---- Start-up and authentication of protocol 3.0 (PgSQLProtocolStartup.cpp, ...Auth.cpp) -

  void SendStartUpMsg(const UnicodeString& database, const UnicodeString& userName,
                      const UnicodeString& applicationName) override;
  void AuthenticateClearText(const UnicodeString& password) override;
  void AuthenticateCrypt(const UnicodeString& password) override;
  void AuthenticateMD5(const UnicodeString& userName, const UnicodeString& password) override;
  // channelBinding: SCRAM-SHA-256-PLUS over the TLS channel. Without it a TLS connection
  // still tells the server it could have bound ("y,,").
  void AuthenticateScram(const UnicodeString& userName, const UnicodeString& password,
                         bool channelBinding) override;

  // ---- Message writers (each appends one whole message) -------------------------------------

  void WriteQuery(const UnicodeString& sql);
  void WriteParse(const UnicodeString& stmtName, const UnicodeString& sql, const std::vector<Cardinal>& paramTypes);
  // kind 'S' statement or 'P' portal.
  void WriteDescribe(AnsiChar kind, const UnicodeString& name);
  void WriteClose(AnsiChar kind, const UnicodeString& name);
  void WriteBind(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc);
  void WriteExecute(const UnicodeString& portalName, Integer rowLimit);
  void WriteSync();
  void WriteFlush();
  void WriteCopyFail(const UnicodeString& reason);

protected:
  // Runs one more message loop unless ReadyForQuery already ended the response: a response
  // cut short by an error never leaves a caller waiting for messages that will not come.
  void ContinueResponse();
  // Reads the rest of a response whose result will not be delivered, to ReadyForQuery; a
  // server error on the way goes with it, a fatal one is raised.
  void SkipResponse();
  // Closes portal and statement on the server and forgets the identifier; every failure is
  // swallowed.
  void CloseServerStatement(TPgSQLStatement* stmt);

  AnsiChar FtxnStatus = 'I';
};

// Protocol 2.0 (servers before 7.4): messages without lengths, the fixed-size startup packet,
// password packets without a type byte, errors as plain texts, rows with a null bitmap. Only
// the simple query road; the extended operations refuse. Rows are delivered and read ahead
// exactly as 3.0 rows are.
class TPgSQLProtocol20 : public TPgSQLProtocol {
public:
  TPgSQLProtocol20();
  ~TPgSQLProtocol20() override;

  bool IsReaderSupported() override { return true; }

  // Messages have no length: the base's PutMsgStart (the type byte) and PutMsgEnd (nothing)
  // are those of 2.0, and GetSize reads nothing.
  bool ProcessMessage(AnsiChar msgType) override;
  Integer GetSize() override;
  std::unique_ptr<EPgError> ReadError(bool isError, bool useClientEncoding) override;

  // The 296-byte startup packet; the application name is not sent.
  void SendStartUpMsg(const UnicodeString& database, const UnicodeString& userName,
                      const UnicodeString& applicationName) override;
  void AuthenticateClearText(const UnicodeString& password) override;
  void AuthenticateCrypt(const UnicodeString& password) override;
  void AuthenticateMD5(const UnicodeString& userName, const UnicodeString& password) override;
  void AuthenticateScram(const UnicodeString& userName, const UnicodeString& password,
                         bool channelBinding) override;

  void ReadColDescs() override;
  void ReadNotifications() override;
  void ReadCompleteStatus() override;
  void FetchRow(TPgSQLStatement* stmt, Integer rowNo, void* fetchBlock, const TFetchFieldProc& fetchFieldProc) override;
  void PreFetchRow(TPgSQLStatement* stmt, IPgSQLReadStream* stream) override;
  // Reads the row whose AsciiRow type byte has just been read and appends to row what a 3.0
  // DataRow holds behind its column count: per column the int32 size in network byte order
  // and the bytes, or -1 for null. What the read stream holds is thus the same for both
  // versions. The row's null bitmap lands in stmt's FFieldNulls.
  void ReadRowAsDataRow(TPgSQLStatement* stmt, TBytes& row);

  // The extended query road does not exist in 2.0: each fails an assertion.
  void PrepareStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType,
                   const std::vector<Cardinal>& paramTypes) override;
  void UnPrepareStmt(TPgSQLStatement* stmt) override;
  void BindPreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc) override;
  void ExecutePreparedStmt(TPgSQLStatement* stmt) override;
  void BindExecutePreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc, bool isCursor) override;

  // An empty query; with processResponse reads its answer through ReadyForQuery.
  void Ping(bool processResponse) override;
  void CallServerFunc(Cardinal funcOID, const TPgSQLFuncParams& inParams, TPgSQLFuncParam& outParam) override;

protected:
  void SkipPendingBody() override;
  bool AcceptsAuthRequest(Integer code) override;

private:
  // Reads the null bitmap and the values of the pending AsciiRow with count columns; see
  // the .cpp.
  template <class F>
  void ReadAsciiRow(Integer count, TBytes& nulls, F&& onValue);
  // Reads the body of a FunctionResultResponse into out (without out: reads it away); false
  // when a buffer result was longer than out's buffer and was skipped.
  bool ReadFunctionResult(TPgSQLFuncParam* out);

  // Columns of the result being read: its rows are read with this count also when their
  // statement is gone (2.0 rows do not say how many values they hold).
  Integer FResultFieldsCount = 0;
  TBytes FRowBuffer;  // the rebuilt row of PreFetchRow, reused
  TBytes FSkipNulls;  // null bitmap of a row read away
};

// All values of all rows of an internal query, as text, row after row.
class TPgSQLResultSet {
public:
  explicit TPgSQLResultSet(TPgSQLProtocol* protocol) : FProtocol(protocol) {}
  // Runs sql with the simple query protocol and keeps every value.
  void Open(const UnicodeString& sql);
  // The text at fieldNo + recordNo * FieldsCount; empty for null.
  const UnicodeString& GetValue(Integer fieldNo, Integer recordNo) const;
  Integer RecordsCount() const noexcept { return FRecordsCount; }
  Integer FieldsCount() const noexcept { return FFieldsCount; }

private:
  TPgSQLProtocol* FProtocol;
  std::vector<UnicodeString> FValues;
  Integer FRecordsCount = 0;
  Integer FFieldsCount = 0;
};

// ---- Error texts ------------------------------------------------------------------------------

// The severity whose server word equals text exactly; sUnknown otherwise.
TPgSeverity StringToSeverity(const UnicodeString& text);
// sFatal for SQLSTATE "28000", sUnknown otherwise.
TPgSeverity ErrorCodeToSeverity(const UnicodeString& code);
// Splits a protocol 2.0 error text "SEVERITY:  message" into its severity and message.
void SplitErrorMsg(UnicodeString& msg, TPgSeverity& severity);
