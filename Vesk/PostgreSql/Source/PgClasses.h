// The PostgreSQL client classes over the data-access model: the data-type codes of the
// PostgreSQL values and the type map between type OIDs and internal data types
// (TPgSQLTypes); the parameter descriptor (TPgSQLParamDesc); the SQL dialect
// (TPgSQLInfo, with the process-wide PgSQLInfo); what a large object needs of its
// connection (IPgLargeObjectConnection); the statement cursor (TPgCursor), which owns the
// protocol state of one statement on behalf of a command; the property ids of the
// PostgreSQL classes; the connection (TPgSQLConnection) and the transaction
// (TPgSQLTransaction).
//
// Each subject sits in a section "// ==== <subject> (<implementation file>) ====".
#pragma once

#include "KyAccess.h"
#include "MemData.h"
#include "PgDateTimeParser.h"
#include "PgParser.h"
#include "PgSQLProtocol.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <memory>
#include <optional>
#include <vector>

class TObjectType;

// ==== Type mapping (PgClassesTypes.cpp) =========================================================

// Data-type codes of the PostgreSQL values (the core codes 1 to 40 are MemData's).
inline constexpr Word dtPgVoid = 100;
inline constexpr Word dtPgName = 101;
inline constexpr Word dtPgChar = 102;  // the one-byte "char"
inline constexpr Word dtPgNumeric = 105;
inline constexpr Word dtPgSingle = 106;
inline constexpr Word dtPgOID = 107;
inline constexpr Word dtPgLargeObject = 108;  // a large object referenced by an oid column
inline constexpr Word dtPgDate = 109;
inline constexpr Word dtPgTime = 110;
inline constexpr Word dtPgTimeStamp = 111;
inline constexpr Word dtPgInterval = 112;
inline constexpr Word dtPgTimeStampTZ = 113;
inline constexpr Word dtPgTimeTZ = 114;
inline constexpr Word dtPgPoint = 115;
inline constexpr Word dtPgLSeg = 116;
inline constexpr Word dtPgBox = 117;
inline constexpr Word dtPgPath = 118;
inline constexpr Word dtPgPolygon = 119;
inline constexpr Word dtPgCircle = 120;
inline constexpr Word dtPgBit = 121;
inline constexpr Word dtPgVarBit = 122;
// No OID maps to it; everywhere it stands for dtPgNumeric.
inline constexpr Word dtPgNumeric2 = 123;
inline constexpr Word dtPgJsonb = 124;
inline constexpr Word dtPgLine = 125;
// Reserved for geometry objects; no OID maps to it.
inline constexpr Word dtPgGeometry = 200;

// OIDs of the built-in types the map knows (pg_type.oid).
inline constexpr Cardinal PgOidBool = 16;
inline constexpr Cardinal PgOidBytea = 17;
inline constexpr Cardinal PgOidChar = 18;
inline constexpr Cardinal PgOidName = 19;
inline constexpr Cardinal PgOidInt8 = 20;
inline constexpr Cardinal PgOidInt2 = 21;
inline constexpr Cardinal PgOidInt4 = 23;
inline constexpr Cardinal PgOidText = 25;
inline constexpr Cardinal PgOidOid = 26;
inline constexpr Cardinal PgOidJson = 114;
inline constexpr Cardinal PgOidPoint = 600;
inline constexpr Cardinal PgOidLSeg = 601;
inline constexpr Cardinal PgOidPath = 602;
inline constexpr Cardinal PgOidBox = 603;
inline constexpr Cardinal PgOidPolygon = 604;
inline constexpr Cardinal PgOidLine = 628;
inline constexpr Cardinal PgOidFloat4 = 700;
inline constexpr Cardinal PgOidFloat8 = 701;
inline constexpr Cardinal PgOidUnknown = 705;
inline constexpr Cardinal PgOidCircle = 718;
inline constexpr Cardinal PgOidMoney = 790;
inline constexpr Cardinal PgOidBpChar = 1042;
inline constexpr Cardinal PgOidVarChar = 1043;
inline constexpr Cardinal PgOidDate = 1082;
inline constexpr Cardinal PgOidTime = 1083;
inline constexpr Cardinal PgOidTimeStamp = 1114;
inline constexpr Cardinal PgOidTimeStampTZ = 1184;
inline constexpr Cardinal PgOidInterval = 1186;
inline constexpr Cardinal PgOidTimeTZ = 1266;
inline constexpr Cardinal PgOidBit = 1560;
inline constexpr Cardinal PgOidVarBit = 1562;
inline constexpr Cardinal PgOidNumeric = 1700;
inline constexpr Cardinal PgOidRefCursor = 1790;
inline constexpr Cardinal PgOidVoid = 2278;
inline constexpr Cardinal PgOidUuid = 2950;
inline constexpr Cardinal PgOidJsonb = 3802;

// The connection settings the type map reads at every call; the connection keeps them
// (nothing is copied, so a changed setting counts from the next call on).
struct TPgSQLTypeSettings {
  Integer FCharLength = 0;  // bytes per character of 8-bit client strings (1 to 4; 0: unknown)
  bool FUseUnicode = false;
  bool FEnableFMTBCD = false;
  Cardinal FBCDPrecision = 0;
  Cardinal FBCDScale = 0;
  bool FEnablePgTimeStamps = false;
  bool FIntervalAsString = false;
  bool FEnableGeometrics = false;
};

// The map between PostgreSQL type OIDs (with their type modifiers) and the record store's
// data types, under the connection's settings and the caller's type options. One belongs
// to each connection.
class TPgSQLTypes : public TObject {
  RTL_CLASS(TPgSQLTypes, TObject)
  // connection is not owned and must outlive the map. recordSetClass sizes the record
  // slots (nil: the core record store).
  explicit TPgSQLTypes(const TPgSQLTypeSettings* connection, TRecordSetClass recordSetClass = nullptr);
  ~TPgSQLTypes() override = default;
  TPgSQLTypes(const TPgSQLTypes&) = delete;
  TPgSQLTypes& operator=(const TPgSQLTypes&) = delete;

  // The internal code of a type OID, 0 for a type the map does not know (json, xml,
  // arrays, domains, ...). ObjectType becomes nil.
  Word GetInternalType(Integer typeCode, TObjectType*& objectType) const;
  Word GetInternalType(Integer typeCode) const;
  // The OID a typed Parse message declares for a parameter of this data type.
  Cardinal DataTypeToOID(Word dataType, Word subDataType) const;
  // Length and scale of a type modifier (-1: none, both 0). Times give the precision
  // minus 6 as a scale (-6 to 0); a modifier too small to hold a length gives 0.
  void DecodeTypeLength(Integer typeOID, Cardinal typeModifier, Cardinal& length, Integer& scale) const;
  // The full decision: data type and subtype (the code of the OID), length, scale (in: as
  // decoded), record-slot size and fixed-width flag. dbLength is the decoded length.
  // enableBCD has no effect.
  void DetectDataType(Integer typeOID, Word& dataType, Word& subDataType, Integer dbLength, Integer& length,
                      Integer& scale, Cardinal& size, bool& fixed, TObjectType*& objectType, bool longStrings,
                      bool flatBuffers, bool oidAsInt, bool enableBCD, bool enableFMTBCD, bool cursorAsString,
                      bool unknownAsString, bool fieldsAsText) const;

  const TPgSQLTypeSettings* GetConnection() const noexcept { return FConnection; }
  TRecordSetClass GetRecordSetClass() const noexcept { return FRecordSetClass; }
  // The record set's class, once it adds data types of its own.
  void SetRecordSetClass(TRecordSetClass value) noexcept;

private:
  const TPgSQLTypeSettings* FConnection;
  TRecordSetClass FRecordSetClass;
};

// ==== Parameters, SQL dialect, statement cursor (PgClassesSQLInfo.cpp) ==========================

class TPgCursor;

class TPgSQLParamDesc : public TParamDesc {
  RTL_CLASS(TPgSQLParamDesc, TParamDesc)
  TPgSQLParamDesc() = default;
  ~TPgSQLParamDesc() override = default;

  // Records the flag; a single value that does not refer to an object becomes Empty,
  // whichever the flag.
  void SetNull(bool value) override;
  // The parameter's object as a statement cursor; nil stays nil, an object of another class
  // raises EInvalidCast.
  TPgCursor* GetAsCursor() const;

  Cardinal FTypeOID = 0;  // the type the server reported when the statement was described
};

// The PostgreSQL dialect: lower-case folding of unquoted names (A-Z only, as the server
// does), ONLY before table names, casts in select lists, USING and NATURAL in joins, and
// the quoting of search-path lists.
class TPgSQLInfo : public TSQLInfo {
  RTL_CLASS(TPgSQLInfo, TSQLInfo)
  explicit TPgSQLInfo(TSQLParserClass parserClass) : TSQLInfo(parserClass) {}
  ~TPgSQLInfo() override = default;

  // After a column: a "::type" cast is skipped; code and lexem become what follows it.
  void ParseExtColumnName(TSQLParser& parser, Integer& code, UnicodeString& lexem) override;
  bool HasOnlyLexem() override;
  // After a table name: "USING (...)" (with its alias) and NATURAL are join syntax, not
  // an alias.
  void ParseExtTableInfo(TSQLParser& parser, Integer& code, UnicodeString& lexem, UnicodeString& name) override;
  TIdentCase IdentCase() override;
  // E'...' with apostrophes and backslashes doubled: the same text whatever
  // standard_conforming_strings is (servers 8.1 and later).
  UnicodeString StringLiteral(UnicodeStringView value) override;

  // Splits a comma-separated schema list: answers the list with each name as one
  // identifier, quoted where needed (inner quotes doubled), joined by ","; values gets the
  // names unquoted. Blanks and comments between the lexems of one name are dropped.
  UnicodeString QuoteSchemasIfNeed(const UnicodeString& value, std::vector<UnicodeString>& values);

protected:
  UnicodeString FoldUnquotedName(const UnicodeString& value) override;
};

// The shared dialect object without a tokenizer, for the operations that need none; made
// by the unit's start-up step (nil before it and after shut-down).
TPgSQLInfo* PgSQLInfo() noexcept;

// What a large object (PgObjects' TPgSQLLargeObject) needs of its connection: the engine
// that serves it, and whether the conversation is open and inside a transaction. The
// PostgreSQL connection supplies it; the object does not own it.
class IPgLargeObjectConnection {
public:
  virtual TPgSQLProtocol* GetProtocol() = 0;
  virtual bool IsConnected() = 0;
  virtual bool IsInTransaction() = 0;

protected:
  ~IPgLargeObjectConnection() = default;
};

// The statement cursor: owns the protocol state of one statement (TPgSQLStatement) on
// behalf of a command and tells whether rows can still be fetched. Reference counted;
// the ref-cursor value derives from it.
class TPgCursor : public TKyCursor {
  RTL_CLASS(TPgCursor, TKyCursor)
  TPgCursor() = default;

  // A new statement owned by the cursor; the caller frees any previous one first.
  TPgSQLStatement* CreateStatement();
  // Frees the statement the cursor owns; no statement afterwards.
  void FreeStatement() noexcept;
  TPgSQLStatement* GetStmtHandle() const noexcept { return FStmtHandle.get(); }
  bool GetNativeStatement() const noexcept { return FNativeStatement; }

  // csOpen through csFetchingAll.
  bool CanFetch() override;

  TCursorState GetState() const noexcept { return FState; }
  void SetState(TCursorState value) noexcept { FState = value; }

protected:
  ~TPgCursor() override;

  std::unique_ptr<TPgSQLStatement> FStmtHandle;
  bool FNativeStatement = true;
  TCursorState FState = csInactive;
};

// ==== Property ids (PgClassesConnection.cpp) ====================================================

// The ids of the PostgreSQL classes, next to the core ids of KyProps.h. "never" marks ids
// that nothing in this system sets: only their initial value acts.
inline constexpr Integer prSchema = 1001;              // string (connection)
inline constexpr Integer prCharset = 1003;             // string (connection)
inline constexpr Integer prEnablePgTimeStamps = 1005;  // boolean (connection)
inline constexpr Integer prIntervalAsString = 1006;    // boolean (connection)
inline constexpr Integer prEnableGeometrics = 1007;    // boolean (connection)
inline constexpr Integer prEnableComposites = 1008;    // boolean (connection)
inline constexpr Integer prUnpreparedExecute = 1009;   // boolean (command, record set)
inline constexpr Integer prOIDAsInt = 1010;            // boolean (command, record set)
inline constexpr Integer prCacheBlobs = 1011;          // boolean (record set), never
inline constexpr Integer prDeferredBlobRead = 1012;    // boolean (record set), never
inline constexpr Integer prCursorAsString = 1014;      // boolean (record set)
inline constexpr Integer prUnknownAsString = 1015;     // boolean (record set)
inline constexpr Integer prProtocolVersion = 1017;     // TProtocolVersion (connection)
inline constexpr Integer prSSLMode = 1018;             // TSSLMode (connection)
inline constexpr Integer prFieldsAsText = 1023;        // boolean (record set), never
inline constexpr Integer prUseParamTypes = 1027;       // boolean (command, record set)
inline constexpr Integer prCursorWithHold = 1028;      // boolean (record set)
inline constexpr Integer prApplicationName = 1029;     // string (connection, set only)
inline constexpr Integer prBCDPrecision = 1030;        // "precision,scale" (connection, set only)
inline constexpr Integer prEnableDomains = 1031;       // boolean (connection), never
inline constexpr Integer prDistinctParams = 1032;      // boolean (command), never
inline constexpr Integer prImmediateNotices = 1033;    // boolean (connection), never
inline constexpr Integer prMessagesCharset = 1034;     // string (connection), never
inline constexpr Integer prRedshiftConnection = 1035;  // boolean (connection), never
inline constexpr Integer prQuestDBConnection = 1038;   // boolean (connection), never
inline constexpr Integer prEnablePgGis = 1040;         // boolean (connection), never
inline constexpr Integer prForcedProtocol = 1041;      // TProtocolVersion (command, set only), never
inline constexpr Integer prUseSimpleProtocol = 1042;   // boolean (command, read only)
inline constexpr Integer prEnableNumerics = 1043;      // boolean (connection), never

// ==== Connection (PgClassesConnection.cpp) ======================================================

enum TProtocolVersion : Byte { pv20 = 0, pv30 = 1, pvAuto = 2 };
// The same ordinals as the engine's _TSSLMode.
enum TSSLMode : Byte { smDisable = 0, smRequire = 1, smPrefer = 2, smAllow = 3, smVerifyCA = 4, smVerifyFull = 5 };

using TPgSQLNotificationEvent = TPgProtocolNotificationEvent;

// The engine of a protocol version: protocol 3.0 for pv30 and pvAuto. pv20 raises
// "Protocol version 2.0 is not available" in this build; a value outside the enumeration
// fails an assertion.
std::unique_ptr<TPgSQLProtocol> CreatePgSQLProtocol(TProtocolVersion version);

// The command and record-set classes of the PostgreSQL layer, which their unit registers when
// the library loads; until then the connection's GetCommandClass and GetRecordSetClass raise.
void SetPgSQLCommandClasses(TKyCommandClass commandClass, TKyRecordSetClass recordSetClass) noexcept;


class TPgSQLTransaction;

// The PostgreSQL connection: every setting as a property id, one protocol engine for the
// conversation, the type map, the server settings the value converters depend on (client
// encoding, integer date-times, bytea output, date style, search path), one spare connection
// for fetches, and the turning of server errors into the connection's error event.
//
// Internal statements (the server settings, the search path, transaction control) run as
// simple queries straight on the engine, under the engine lock.
class TPgSQLConnection : public TKyConnection {
  RTL_CLASS(TPgSQLConnection, TKyConnection)
  TPgSQLConnection();
  ~TPgSQLConnection() override;

  // ---- Classes and settings ------------------------------------------------------------------
  // Internal commands and record sets always use the simple query protocol.
  void InitCommandProp(TKyCommand* command) override;
  void InitRecordSetProp(TKyRecordSet* recordSet) override;
  TKyCommandClass GetCommandClass() override;
  TKyRecordSetClass GetRecordSetClass() override;
  TKyTransactionClass GetTransactionClass() override;
  void SetServer(const UnicodeString& value) override;
  // Copies the settings of source (a TPgSQLConnection or a core connection) onto this one.
  void Assign(const TKyConnection& source) override;
  bool SetProp(Integer prop, const Variant& value) override;
  bool GetProp(Integer prop, Variant& value) override;

  // ---- Conversation --------------------------------------------------------------------------
  // Opens the conversation and reads or sets the server settings; nothing when connected.
  // A failure leaves the connection disconnected (and, when the engine's own connect failed,
  // without an engine).
  void Connect(const UnicodeString& connectString) override;
  // Nothing when not connected. Keeps the engine; frees the spare connection. An open
  // transaction went with the session, so it is marked inactive.
  void Disconnect() override;
  // Round trip to the server; "Operation is not allowed when the connection is closed" when
  // not connected.
  void Ping() override;
  // Operation is not supported by the database.
  void AssignConnect(TKyConnection* source) override;
  // Connected and the engine's channel open.
  bool CheckIsValid() override;
  // The version word of SELECT VERSION() ("16.2"); empty before the first connect.
  UnicodeString GetServerVersion() override;
  UnicodeString GetServerVersionFull() override;
  // The protocol the engine speaks ("3.0").
  UnicodeString GetClientVersion() override;

  TPgSQLProtocol* GetProtocol() const noexcept { return FProtocol.get(); }
  TPgSQLTypes* GetTypes() const noexcept { return FTypes.get(); }
  bool GetInTransaction() const noexcept { return FInTransaction; }
  // 0 while not connected.
  Integer GetMajorServerVersion() const noexcept;
  Integer GetMinorServerVersion() const noexcept;
  // The server's version is at least major.minor; false while not connected.
  bool VersionIsEqualOrHigher(Integer majorVer, Integer minorVer) const noexcept;

  // ---- Schema --------------------------------------------------------------------------------
  // SELECT CURRENT_SCHEMA(); empty when it gives no row.
  UnicodeString GetCurrentSchema();
  // prSchema, or the current schema; asked at most once between schema changes.
  UnicodeString GetCachedSchema();
  // SET search_path TO the list (each name one identifier); an empty list gives "public".
  void SetCurrentSchema(const UnicodeString& value);
  // The schemas of the search path as string literals: mode 0 joined by ","; mode 1
  // "WHEN 'a' THEN 0 WHEN 'b' THEN 1 ...".
  UnicodeString GetSchemaNamesForSQL(Integer mode);
  bool GetMultipleSchema() const noexcept { return FMultipleSchema; }
  const std::vector<UnicodeString>& GetSchemas() const noexcept { return FSchemas; }
  const UnicodeString& GetSchema() const noexcept { return FSchema; }

  // ---- Server settings read at connect -------------------------------------------------------
  // The encoding texts travel in: while connected, the one the wire buffer follows (the
  // server's last client_encoding report).
  Encoding* GetClientEncoding() const noexcept;
  // The server encoding is UTF8 (UNICODE), or the server reported none.
  bool GetUnicodeServer() const noexcept { return FUnicodeServer; }
  bool GetIntegerDateTimes() const noexcept { return FIntegerDateTimes; }
  bool GetByteaOutputAsHex() const noexcept { return FByteaOutputAsHex; }
  TDateStyle GetDateStyle() const noexcept { return FDateStyle; }
  TDateOrder GetDateOrder() const noexcept { return FDateOrder; }
  const TPgSQLTypeSettings& GetTypeSettings() const noexcept { return FTypeSettings; }
  bool GetUseUnicode() const noexcept { return FTypeSettings.FUseUnicode; }
  Integer GetCharLength() const noexcept { return FTypeSettings.FCharLength; }
  bool GetEnableComposites() const noexcept { return FEnableComposites; }
  Int64 GetLastInsertId() const noexcept { return FLastInsertId; }
  bool GetMultipleConnections() const noexcept { return FMultipleConnections; }
  TProtocolVersion GetProtocolVersion() const noexcept { return FProtocolVersion; }
  // The order and style of a DateStyle text in upper case ("ISO, MDY").
  static void ParseDateStyle(const UnicodeString& text, TDateStyle& dateStyle, TDateOrder& dateOrder);

  // ---- Internal statements -------------------------------------------------------------------
  // Runs sql as one simple query (several statements allowed) and answers the first word of
  // the last command tag. A server error goes through the error event (see
  // ProcessInternalException).
  UnicodeString ExecuteInternalSQL(const UnicodeString& sql);
  // The first field of the first row of sql; nullopt when there is no row.
  std::optional<UnicodeString> SelectInternalValue(const UnicodeString& sql);

  // ---- Spare connections ---------------------------------------------------------------------
  // A new connection with this one's settings and events.
  std::unique_ptr<TPgSQLConnection> GetNewConnection();
  // The spare (or a new one), connected.
  std::unique_ptr<TPgSQLConnection> QuerySwapConnection();
  // Keeps connection as the spare unless one is kept already; connection is nil afterwards.
  void ReturnSwapConnection(std::unique_ptr<TPgSQLConnection>& connection);
  // Frees the spare when this connection is not connected.
  void ReleaseSwapConnection();
  bool HasSwapConnection();

  // ---- Errors and events ---------------------------------------------------------------------
  // Hands a copy of e to the error event (DoError) and raises it, or EAbort when the handler
  // cleared fail.
  [[noreturn]] void ProcessInternalException(const EPgError& e, TObject* component);
  void DoOnNotice(TPgErrors& errors);
  void DoOnNotification(const UnicodeString& name, Integer pid, const UnicodeString& message);
  const TPgProtocolNoticeEvent& GetOnNotice() const noexcept { return FOnNotice; }
  void SetOnNotice(TPgProtocolNoticeEvent value) { FOnNotice = std::move(value); }
  const TPgSQLNotificationEvent& GetOnNotification() const noexcept { return FOnNotification; }
  void SetOnNotification(TPgSQLNotificationEvent value) { FOnNotification = std::move(value); }

protected:
  friend class TPgSQLTransaction;

  // Client encoding, character length and the Unicode-server flag from the server's reports
  // and the settings (also run while connected by prUseUnicode and prCharset).
  void SetClientEncoding();
  // The literal of a setting or name for the connected server: E'...' from 8.1 on, before
  // that '...' (where a backslash always escapes) with backslashes doubled.
  UnicodeString StringConst(const UnicodeString& value) const;
  // The server's parameter report of that name, or the first field of the show statement
  // when the server reported none (nullopt: the server is older than the version given or
  // answered no row).
  std::optional<UnicodeString> ServerSetting(const UnicodeString& reportName, const UnicodeString& showName,
                                             Integer majorVer, Integer minorVer);
  // Raises "Operation is not allowed when the connection is closed" unless connected.
  void CheckConnected() const;
  // A server error of an internal statement: raised as it is during Connect (whose guard
  // reports it), else through ProcessInternalException.
  [[noreturn]] void RaiseInternalError(const EPgError& e);

  UnicodeString FDatabase;
  Cardinal FPort = 0;
  TProtocolVersion FProtocolVersion = pvAuto;
  Integer FConnectionTimeout = 0;
  UnicodeString FApplicationName;
  TSSLMode FSSLMode = smDisable;
  bool FUnicodeServer = false;
  UnicodeString FCharset;
  UnicodeString FSchema;
  bool FMultipleSchema = false;
  std::vector<UnicodeString> FSchemas;
  UnicodeString FCachedSchema;
  bool FEnableComposites = false;
  UnicodeString FMessagesCharset;
  bool FEnableDomains = false;
  bool FEnablePgGis = false;
  bool FEnableNumerics = false;
  bool FImmediateNotices = false;
  bool FRedshiftConnection = false;
  bool FQuestDBConnection = false;
  TCriticalSection FLock;  // guards FSwapConnection
  std::unique_ptr<TPgSQLProtocol> FProtocol;
  // FUseUnicode, FCharLength, FEnableFMTBCD (kept equal to the core setting), BCD limits
  // and the type-mapping switches; read by the type map at every call.
  TPgSQLTypeSettings FTypeSettings;
  std::unique_ptr<TPgSQLTypes> FTypes;
  bool FInTransaction = false;
  bool FIntegerDateTimes = false;
  bool FByteaOutputAsHex = false;
  TDateStyle FDateStyle = dsISO;
  TDateOrder FDateOrder = doYMD;
  TIPVersion FIPVersion = ivIPv4;
  Int64 FLastInsertId = 0;
  bool FMultipleConnections = true;
  std::unique_ptr<TPgSQLConnection> FSwapConnection;
  Encoding* FEncoding = nullptr;  // shared instance, not owned
  TPgProtocolNoticeEvent FOnNotice;
  TPgSQLNotificationEvent FOnNotification;
  bool FConnecting = false;
};

// ==== Transaction (PgClassesTransaction.cpp) ====================================================

// The PostgreSQL transaction: BEGIN with the isolation level, COMMIT, ROLLBACK and
// savepoints, sent as simple queries on its first connection, which it keeps informed
// (GetInTransaction). After each statement the open/closed state follows what the server
// reports, so a transaction the server ended (a failed COMMIT) is not kept open here.
class TPgSQLTransaction : public TKyTransaction {
  RTL_CLASS(TPgSQLTransaction, TKyTransaction)
  TPgSQLTransaction() = default;
  ~TPgSQLTransaction() override = default;

  // "There are no connections in the transaction" / "One of the connections in the
  // transaction is not active" before anything is sent.
  void StartTransaction() override;
  // COMMIT; a transaction the server had to roll back (a statement in it failed) raises
  // EPgError 25P02 and ends inactive.
  void Commit() override;
  void Rollback() override;
  // Name is used as given (the driver's own names).
  void Savepoint(const UnicodeString& name) override;
  void RollbackToSavepoint(const UnicodeString& name) override;

  // The BEGIN text of the isolation level and read-only flag.
  UnicodeString BeginText() const;

protected:
  TPgSQLConnection* GetConnection() const;
  // Runs sql on the first connection; answers the first word of the last command tag.
  UnicodeString ExecuteSQL(const UnicodeString& sql);
  // The server's transaction state after the last statement: open, closed, or unknown.
  std::optional<bool> ServerInTransaction() const;
  void SetInactive();
};
