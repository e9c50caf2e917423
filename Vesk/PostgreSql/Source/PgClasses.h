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

// ==== Value-converter settings and value hooks (PgConverters.cpp) =============================

class Encoding;

// What the converters need of a large-object value. The large-object blob implements it;
// the converters find it in a variant or a record slot by dynamic_cast.
class IPgLargeObjectValue {
public:
  virtual Cardinal GetLargeObjectOID() const = 0;
  // The OID just read from the server: it becomes the object's OID and its old OID, so
  // the value counts as unchanged.
  virtual void SetReadLargeObjectOID(Cardinal Oid) = 0;

protected:
  ~IPgLargeObjectValue() = default;
};

// What the converters need of a ref-cursor value: the name read from a refcursor column.
// The ref-cursor value implements it; a slot without one drops the name.
class IPgRefCursorValue {
public:
  virtual void AssignCursorName(const UnicodeString& Name) = 0;

protected:
  ~IPgRefCursorValue() = default;
};

// The connection's settings the converters read, next to those of the type map. The
// connection derives from it (or keeps one) and passes itself.
struct TPgConverterSettings : TPgSQLTypeSettings {
  // The server reported integer_datetimes "on": times are 64-bit microseconds, else
  // float8 seconds.
  bool FIntegerDateTimes = true;
  // The server encoding is UTF8 (or the server named none).
  bool FUnicodeServer = true;
  // The server sends bytea in hex form (bytea_output "hex").
  bool FByteaHex = true;
  bool FUuidWithBraces = false;
  // Shared, not owned; none means UTF-8.
  Encoding* FClientEncoding = nullptr;
  Integer FMajorServerVersion = 0;
  Integer FMinorServerVersion = 0;
  // The server's DateStyle report.
  TDateStyle FDateStyle = dsISO;
  TDateOrder FDateOrder = doMDY;

  Encoding* ClientEncoding() const noexcept;
  // A version of 0.0 (not known) counts as new.
  bool ServerVersionIsAtLeast(Integer Major, Integer Minor) const noexcept;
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
  // A routine's VARIADIC argument: its array goes in as "VARIADIC $n".
  bool FVariadic = false;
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
class TPgSQLConnection : public TKyConnection, public IPgLargeObjectConnection {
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
  // What a large object asks of its connection.
  TPgSQLProtocol* GetProtocol() override { return FProtocol.get(); }
  bool IsConnected() override { return GetConnected(); }
  bool IsInTransaction() override { return GetInTransaction(); }
  // The settings the value converters read, brought up to date with the conversation (the
  // client encoding the wire buffer follows, the server's reports read at connect).
  const TPgConverterSettings& GetConverterSettings();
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
  // The converters' fields of it are filled by GetConverterSettings.
  TPgConverterSettings FTypeSettings;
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
  void ReleaseSavepoint(const UnicodeString& name) override;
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

// ==== Command (PgClassesCommand.cpp) ============================================================

class TPgSQLRecordSet;

// The signature of one stored routine as the catalog gives it (PgClassesProc.cpp).
struct TProcParamsInfo {
  Cardinal RetTypeOID = 0;
  bool IsReturnSet = false;
  std::vector<Cardinal> TypeOIDs;
  std::vector<UnicodeString> Modes;  // "i", "o", "b", "v", "t"; empty when all are IN
  std::vector<UnicodeString> Names;  // "p1", "p2", ... when the catalog has none
  UnicodeString Schema;
};

// The PostgreSQL command: ":name" markers rewritten to "$n", the statement kind, the choice
// between the simple query protocol (values inlined as literals) and the extended one
// (parse, describe, bind, execute), output parameters, rows affected, the spare fetch
// connection and ref cursors.
//
// Around each prepare, execute and unprepare on its own connection's engine it holds the
// engine lock; a fetch connection is used by this command alone.
class TPgSQLCommand : public TKyCommand {
  RTL_CLASS(TPgSQLCommand, TKyCommand)
  TPgSQLCommand();
  ~TPgSQLCommand() override;

  TSQLInfoClass GetSQLInfoClass() override;
  TSQLParserClass GetParserClass() override;
  TParamDescClass GetParamDescClass() override;
  // "No SQL statement provided" for an empty text.
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override;
  void Execute() override;
  // Closes the portal (PerformClosePortal).
  void Close() override;
  void SetConnection(TKyConnection* value) override;
  TCursorState GetCursorState() override;
  void SetCursorState(TCursorState value) override;
  using TKyCommand::ParseSQL;
  using TKyCommand::ParseSQLType;
  UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs* params, const UnicodeString& renamePrefix) override;
  TParsedSQLType ParseSQLType(const UnicodeString& sql) override;
  TKyCursor* GetCursor() override;
  // A ref cursor to fetch from instead of the command's own statement; nil restores it.
  void SetCursor(TKyCursor* value) override;
  bool SetProp(Integer prop, const Variant& value) override;
  bool GetProp(Integer prop, Variant& value) override;

  // ---- Protocol and state -------------------------------------------------------------------
  bool UseSimpleProtocol();
  bool GetUseSimpleProtocol() const noexcept { return FUseSimpleProtocol; }
  bool NativeCursor() const noexcept { return FCursorRef == FCursor; }
  TParsedSQLType GetParsedSQLTypeOfCursor() const noexcept;
  TPgCursor* GetCursorRef() const noexcept { return FCursorRef; }
  TPgCursor* GetNativeCursor() const noexcept { return FCursor; }
  TPgSQLStatement* GetStmt() const noexcept { return FCursorRef->GetStmtHandle(); }
  TPgSQLConnection* GetPgConnection() const noexcept { return FConnection; }
  TPgSQLConnection* GetUsedConnection() const noexcept { return FUsedConnection; }
  void SetRecordSet(TPgSQLRecordSet* value) noexcept { FRecordSet = value; }
  TProtocolVersion GetForcedProtocol() const noexcept { return FForcedProtocol; }
  void SetForcedProtocol(TProtocolVersion value) noexcept { FForcedProtocol = value; }
  bool GetOIDAsInt() const noexcept { return FOIDAsInt; }
  bool GetUseParamTypes() const noexcept { return FUseParamTypes; }
  Int64 GetLastInsertOID() const noexcept { return FLastInsertOID; }
  Integer GetRowsAffected() const noexcept { return FRowsAffected; }
  Integer GetLeftmostBracket() const noexcept { return FLeftmostBracket; }
  Integer GetRightmostBracket() const noexcept { return FRightmostBracket; }

  // The text to prepare: FSQL, or a ref cursor's name (unquoted: the engine quotes it).
  UnicodeString GetFinalSQL() const;
  // The text of the simple protocol: each marker replaced by its parameter's literal.
  UnicodeString GetFinalSQLWithParamValues();
  // 0 (text) or 1 (binary) for a column or parameter of this internal type.
  SmallInt GetFormatCode(Word dataType) const;
  bool RowsReturn();
  bool OutParamsReturn();
  bool IsCursor();
  void UpdateRowsAffected();
  void PerformClosePortal();

  // ---- Engine lock ----------------------------------------------------------------------------
  // The engine locked when the statement runs on the command's own connection; nil on a
  // fetch connection.
  TPgSQLProtocol* LockProtocol();
  static void UnlockProtocol(TPgSQLProtocol* engine) noexcept;
  // "Connection is not defined".
  void CheckConnection() const;

  // ---- Fetch connection and background reading ------------------------------------------------
  bool NeedFetchConnection();
  void PrepareFetchConnection();
  void ReleaseFetchConnection(bool rollback) noexcept;
  bool NeedReader();
  bool UsesFetchConnection() const noexcept { return FFetchConnection != nullptr; }

  // ---- Ref cursors ------------------------------------------------------------------------------
  TPgCursor* GetFirstCursor();

  // ---- Stored routines (PgClassesProc.cpp) ----------------------------------------------------
  // The call text of a routine named "[schema.]name[:overload]": SELECT, SELECT * FROM or
  // CALL with one marker per argument; with needDescribe the parameters come from the
  // catalog first. Sets the command's texts, kind and marker positions.
  UnicodeString CreateProcCall(const UnicodeString& name, bool needDescribe, bool isQuery) override;
  // Replaces the parameters with those of the routine's signature (overload from 1).
  void InitProcParams(const UnicodeString& name, Integer overload);
  // "Stored procedure "schema"."name" not found" when the catalog has no such routine.
  void GetProcParamsInfo(const UnicodeString& schema, const UnicodeString& name, Integer overload,
                         TProcParamsInfo& info);
  // The catalog calls the routine a procedure (servers 11 and later).
  bool IsProcedure(const UnicodeString& name, Integer overload);
  // Adds a parameter of direction mode (b, i, o, r).
  void MakeSPParam(const UnicodeString& name, Cardinal typeOID, char16_t mode);

  // ---- Batches (PgClassesProc.cpp) --------------------------------------------------------------
  bool IsValidBatchSQL() override;
  Integer GetBatchIters(Integer iters) override;
  // Only while the statement is not running.
  void ExecuteBatch(Integer iters, Integer offset) override;
  // The text of rows offset .. offset + iters - 1: values bound ($n markers), or with
  // valuesInline written as literals.
  UnicodeString GetBatchSQL(Integer iters, Integer offset) override;
  UnicodeString GetBatchSQL(bool valuesInline, Integer iters, Integer offset);

protected:
  void InternalPrepare();
  void InternalUnprepare();
  void InternalExecute();
  void PerformPrepare(const UnicodeString& sql, TParsedSQLType parsedSQLType, const std::vector<Cardinal>& paramTypes);
  void PerformUnprepare();
  void PerformBindExecute();
  void CallbackBindParamValue(TPgSQLNet& net, Integer index, TPgSQLItemDesc& itemDesc);
  void DescribeParams();
  void DescribeFields();
  void SplitParams();
  void ResetParams();
  void ReadOutParams();
  void WriteLargeObjectParams();
  void InternalExecuteBatch(Integer iters, Integer offset) override;
  // The parameter and row each marker of a bound batch text stands for (on the batch
  // command: markers $1, $2, ... in order).
  struct TBatchBind {
    TParamDesc* Param = nullptr;
    Integer Row = 0;
  };
  std::vector<TBatchBind> FBatchBinds;
  // A server error through the used connection's error event; never returns.
  [[noreturn]] void RaiseServerError(const EPgError& e);
  TPgSQLProtocol* UsedProtocol() const;

  TPgSQLConnection* FConnection = nullptr;
  TPgSQLConnection* FUsedConnection = nullptr;
  TPgSQLRecordSet* FRecordSet = nullptr;
  Cardinal FCommandTimeout = 0;
  bool FOIDAsInt = false;
  bool FUseParamTypes = false;
  bool FDistinctParams = true;
  bool FExplicitlyPrepared = false;
  TPgCursor* FCursor = nullptr;     // one reference held
  TPgCursor* FCursorRef = nullptr;  // FCursor, or a ref cursor with one reference held
  TPgCursor* FNextCursorRef = nullptr;
  bool FNativePreparation = false;
  TProtocolVersion FForcedProtocol = pvAuto;
  bool FUseSimpleProtocol = false;
  Int64 FLastInsertOID = 0;
  Integer FRowsAffected = 0;
  std::vector<TParamDesc*> FBindParamRefs;
  Integer FBindParamsCount = 0;
  Integer FOutParamsCount = 0;
  Integer FLeftmostBracket = 0;
  Integer FRightmostBracket = 0;
  // The text holds more than one statement: the simple road runs it without a cursor.
  bool FSeveralStatements = false;
  std::unique_ptr<TPgSQLConnection> FFetchConnection;
};

// ==== Extended field information (PgClassesFieldInfo.cpp) ======================================

// When the record set reads the information of its columns: not at all, with the row
// description at prepare time, or once its descriptors exist.
enum TNeedExtFieldsInfo : Byte { efiNotNeed = 0, efiOnPrepare = 1, efiOnCreateFields = 2 };

// The pending information query of a record set: the rows live in a record set that the
// command's connection lends until the information is applied or dropped.
struct TPgExtFieldsInfoState {
  TNeedExtFieldsInfo NeedInfo = efiNotNeed;
  std::unique_ptr<TKyRecordSet> InfoRecordSet;
  TKyConnection* Lender = nullptr;  // the connection InfoRecordSet goes back to
};

// A select-list item with what the catalog says of its column (protocol 2.0, which sends
// no table OIDs).
class TPgColumnInfo : public TKyColumnInfo {
  RTL_CLASS(TPgColumnInfo, TKyColumnInfo)
  TPgColumnInfo() = default;
  ~TPgColumnInfo() override = default;

  bool IsGenerated = false;
};

// One row of the information query: one column of a listed table and one index that holds
// it (a column in no index comes once, with no index flag).
struct TPgExtFieldInfoRow {
  UnicodeString AttName;
  Integer Idx = -1;  // the table's position in the statement's table list
  bool AttNotNull = false;
  UnicodeString AdSrc;  // default expression, empty when none
  std::optional<bool> IndIsPrimary;
  Int64 TableOID = 0;
  Integer AttNum = 0;
  UnicodeString Ident;        // "a" (ALWAYS) or "d" (BY DEFAULT) for identity columns
  UnicodeString IsGenerated;  // "ALWAYS" for a generated column
};

// ==== Record set (PgClassesRecordSet.cpp) =======================================================

class TPgSQLFieldDesc : public TKyFieldDesc {
  RTL_CLASS(TPgSQLFieldDesc, TKyFieldDesc)
  explicit TPgSQLFieldDesc(TRecordSetClass recordSetClass) : TKyFieldDesc(recordSetClass) {}
  ~TPgSQLFieldDesc() override = default;

  bool FIsTextMode = false;  // the column arrives in text form
  Cardinal FTableOID = 0;
  SmallInt FTableCol = 0;
  bool FIsGenerated = false;
};

// Class-level operations of the PostgreSQL record set: its descriptors, the blob, object
// and shared-object codes of the PostgreSQL values.
class TPgSQLRecordSetDataClass : public TKyRecordSetDataClass {
public:
  const TFieldDescClass& GetFieldDescType() const override;
  bool IsBlobDataType(Word dataType) const override;
  bool IsObjectDataType(Word dataType) const override;
  bool IsSharedObjectDataType(Word dataType) const override;
  static const TPgSQLRecordSetDataClass& Instance();
};

// The record store of one PostgreSQL statement: fields from the row description, each
// value read straight from the wire buffer (or the statement's read stream) into its record
// slot. With FetchAll off the first block comes straight from the server and the rest of
// each batch is prefetched into the read stream, or the engine's background reader copies
// the result ahead while the application reads.
class TPgSQLRecordSet : public TKyRecordSet {
  RTL_CLASS(TPgSQLRecordSet, TKyRecordSet)
  TPgSQLRecordSet();
  ~TPgSQLRecordSet() override;

  const TDataClass& DataClass() const override { return TPgSQLRecordSetDataClass::Instance(); }
  void CreateCommand() override;
  void SetCommand(std::unique_ptr<TKyCommand> value) override;
  void Prepare() override;
  void ExecCommand(Integer Iters = 1, Integer Offset = 0) override;
  void ExecFetch(bool DisableInitFields) override;
  void FetchAll() override;
  // The next result of a text with several statements (read with FetchAll off): the rest of
  // the current result is skipped, the next result's fields and rows replace the current
  // ones and its first block is read. False, with the record set left as it is, when no
  // further result follows. With FetchAll on, opening reads to the last result already.
  bool NextResultSet();
  void SetToEnd() override;
  bool SetProp(Integer Prop, const Variant& Value) override;
  bool GetProp(Integer Prop, Variant& Value) override;
  void CreateComplexField(void* RecBuf, TFieldDesc* Field) override;
  void FreeComplexField(void* RecBuf, TFieldDesc* Field) override;

  TPgSQLCommand* GetPgCommand();
  TPgSQLConnection* UsedConnection();
  bool GetExplicitlyPrepared() const noexcept { return FExplicitlyPrepared; }
  bool GetDescribeExecute() const noexcept { return FDescribeExecute; }
  bool IsFetchAll() const noexcept { return FFetchAll; }
  bool GetCursorWithHold() const noexcept { return FCursorWithHold; }
  bool GetNoFetchData() const noexcept { return FNoFetchData; }
  // Rows prefetched synchronously and not yet handed out.
  Integer GetPrefetchedRowCount() const noexcept { return FPrefetchedRowCount; }
  // The statement's prefetch size for the next batch: FetchRows capped at 50.
  void CalcPrefetchRows(TPgSQLStatement* stmt) const;

  // ---- Extended field information (PgClassesFieldInfo.cpp) ----------------------------------
  // Asked for by prExtendedFieldsInfo.
  bool NeedExtFieldsInfo() const noexcept { return FExtendedFieldsInfo; }
  TNeedExtFieldsInfo GetExtFieldsInfoNeed() const noexcept { return FExtFieldsInfoState.NeedInfo; }
  // The information query over the tables of tablesInfo: every user column of each, once per
  // index that holds it. Names go in as string literals of sqlInfo's dialect.
  static UnicodeString GetExtFieldsInfoSQL(TSQLInfo& sqlInfo, const TKyTablesInfo& tablesInfo, bool useAnyIndKey,
                                           bool useIdentity);
  // The rows of an opened information query.
  static std::vector<TPgExtFieldInfoRow> ReadExtFieldsInfoRows(TData& infoData);
  // Copies what the rows say into the data fields of fields (see the file for the rules).
  // columnsInfo: the select list (may be nil under protocol 3.0).
  static void ProcessExtFieldsInfo(const std::vector<TPgExtFieldInfoRow>& rows, TKyColumnsInfo* columnsInfo,
                                   TKyTablesInfo& tablesInfo, TFieldDescs& fields, bool useProtocol30);

protected:
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool DisableInitFields) override;
  void InternalClose() override;
  void CreateFieldDescs() override;
  void FetchBlock(TBlockHeader* Block, bool FetchBack, Integer& RowsObtained) override;
  void ProcessFetchedException(const std::exception& E) override;
  bool NeedInitFieldsOnFetch() override;
  bool NeedUnPrepareAfterFetch() override;

  void InitFetchCursor();
  void SetCommandTypeFromStmt();
  // Describes a simple-protocol statement without running it (parse and describe only).
  void DescribeWithoutExecute();
  void DetectFieldType(TPgSQLFieldDesc* field, const TPgSQLItemDesc& desc);
  // After the descriptors are made: loads the information now, or marks it for the end of
  // the open when the statement is running.
  void StartExtFieldsInfo();
  // Runs the query on a lent record set (kept in the state); nil for an empty table list.
  TKyRecordSet* GetExtFieldsInfo();
  void LoadExtFieldsInfo();
  void ReleaseExtFieldsInfo() noexcept;
  // The select list, each entry with the position of its table in the table list.
  std::unique_ptr<TKyColumnsInfo> GetColumnsInfo();

  void ReceiveFetchBuffer(TPgBufferProvider& source, Integer size, void* fetchBlock, Integer rowNo, Integer fieldNo);
  Integer FetchFirstBlock(TPgSQLProtocol* engine, TPgSQLStatement* stmt, TBlockHeader* block);
  void StartPrefetch(TPgSQLProtocol* engine, TPgSQLStatement* stmt);
  // Under the engine lock: drops what is left of the current result and moves the engine
  // on to the next one; false when none follows.
  bool MoveToNextResult(TPgSQLProtocol* engine, TPgSQLStatement* stmt);
  // The stored rows and fields give way to the result the engine moved on to.
  void StartNextResult();

  TPgCursor* FFetchCursor = nullptr;  // not owned: the command's cursor
  std::vector<Integer> FActualFields;
  bool FDescribeExecute = false;
  bool FIsFetchStart = false;
  Integer FPrefetchRows = 0;
  Integer FPrefetchedRowCount = 0;
  bool FAllRowsPrefetched = false;
  bool FCacheBlobs = false;
  bool FDeferredBlobRead = false;
  bool FCursorAsString = false;
  bool FUnknownAsString = false;
  bool FCursorWithHold = false;
  bool FNoFetchData = false;
  bool FExplicitlyPrepared = false;
  // The rows of the current result come from the engine's background reader.
  bool FBackgroundRead = false;
  TFetchFieldProc FFetchProc;  // ReceiveFetchBuffer, bound once
  const TPgConverterSettings* FSettings = nullptr;  // of the used connection, during a fetch
  TPgExtFieldsInfoState FExtFieldsInfoState;
};

// ==== Catalog metadata (PgClassesMetaData.cpp) ==================================================

// Catalog questions about a PostgreSQL database: each kind is one query over the system
// catalogs, run on the internal record set (simple protocol, oid columns as integers, no
// extended field information), which is the answer. Restriction values reach the SQL only as
// string literals of the dialect.
class TPgSQLMetaData : public TKyMetaData {
  RTL_CLASS(TPgSQLMetaData, TKyMetaData)
  TPgSQLMetaData() = default;
  ~TPgSQLMetaData() override = default;

  // The connection of the internal record set's command; nil when none is bound.
  TPgSQLConnection* GetConnection();

protected:
  std::unique_ptr<TKyRecordSet> CreateRecordSet() override;
  TData* InternalGetMetaData(const UnicodeString& Kind, const TStringList* Restrictions) override;
  TData* GetTables(const TStringList* Restrictions) override;
  TData* GetColumns(const TStringList* Restrictions) override;
  TData* GetProcedures(const TStringList* Restrictions) override;
  TData* GetIndexColumns(const TStringList* Restrictions) override;
  TData* GetDataTypes(const TStringList* Restrictions) override;
  TData* GetDatabases(const TStringList* Restrictions) override;
  TData* GetUsers(const TStringList* Restrictions) override;

  // The condition on n.nspname of the kinds with a SCOPE restriction.
  void AddSchemaScope(UnicodeString& where, const UnicodeString& schema, const UnicodeString& scope);
  // Sets the record set's text, opens it and answers it.
  TData* OpenQuery(const UnicodeString& sql);
  // The connected PostgreSQL connection of the record set (an assertion fails without).
  TPgSQLConnection& CheckedConnection();
};
