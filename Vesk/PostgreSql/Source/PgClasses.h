// The PostgreSQL client classes over the data-access model: the data-type codes of the
// PostgreSQL values and the type map between type OIDs and internal data types
// (TPgSQLTypes); the parameter descriptor (TPgSQLParamDesc); the SQL dialect
// (TPgSQLInfo, with the process-wide PgSQLInfo); what a large object needs of its
// connection (IPgLargeObjectConnection); and the statement cursor (TPgCursor), which owns
// the protocol state of one statement on behalf of a command.
//
// Each subject sits in a section "// ==== <subject> (<implementation file>) ====".
#pragma once

#include "KyAccess.h"
#include "MemData.h"
#include "PgParser.h"
#include "PgSQLProtocol.h"
#include "RtlTypes.h"

#include <memory>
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
