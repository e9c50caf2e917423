// The PostgreSQL driver and driver connection of the framework: the one driver object of the
// process, and the connection that creates and configures the PostgreSQL connection as its
// core connection. It turns the framework's and the driver's own connection options into
// properties of that connection, parses the "Custom String" option, splits a server text of
// host "/" database, keeps the schema, traces server notices, answers dbxrInvalidLogin for a
// refused login and decides when a failed operation may reconnect.
#pragma once

#include "PgClasses.h"
#include "dbexp.h"

#include <memory>

class TPgConnection;

// ==== Driver ====================================================================================

class TPgDriver : public TKySQLDriver {
  RTL_CLASS(TPgDriver, TKySQLDriver)
  TPgDriver() = default;
  ~TPgDriver() override = default;

  // A new TPgConnection with the driver's generation.
  std::unique_ptr<TKySQLConnection> CreateConnection() override;
};

// The factory the process-wide driver slot of dbexp creates the driver with.
std::unique_ptr<TKySQLDriver> CreatePgDriver();
// The process's driver, created on first use; adds no reference.
TKySQLDriver* PgProcessDriver();

// The entry point of both framework generations: the process's driver, created on first
// use (the texts are not used), as its older-generation interface reference, which counts
// one reference per call. Always 0; without a driver the out value stays nil.
extern "C" Integer getSQLDriverPostgreSQL(const WideChar* vendorLib, const WideChar* resourceFile,
                                          void** driver) noexcept;

// ==== Monitor client ============================================================================

class TPgZerithClient : public TZerithClient {
  RTL_CLASS(TPgZerithClient, TZerithClient)
  TPgZerithClient() = default;
  // "PELQUIN".
  UnicodeString GetCaption() override;
};

// ==== Option texts ==============================================================================

// "disable", "allow", "prefer", "require", "verify-ca", "verify-full" in any case, blanks
// around ignored; an empty text is disable. Any other text raises EConvertError naming the
// accepted values: a mistyped mode must not quietly mean TLS off.
TSSLMode ParseSSLMode(const UnicodeString& text);
// "pv20", "pv30", "pvAuto" in any case (empty: pvAuto); any other text raises EConvertError.
TProtocolVersion ParseProtocolVersion(const UnicodeString& text);
// "IPv4" (and empty), "IPv6", "IPBoth" in any case; any other text IPv4.
TIPVersion GetIPVersion(const UnicodeString& text);
// The framework's isolation level as the core's: read committed, repeatable read, dirty
// read. False for every other value (custom, snapshot, out of range).
bool ConvertDBXIsoLevelToVESK(Integer level, TKyIsolationLevel& out) noexcept;

// ==== Connection ================================================================================

class TPgConnection : public TKySQLConnection {
  RTL_CLASS(TPgConnection, TKySQLConnection)
  explicit TPgConnection(Cardinal AIdeVer);
  ~TPgConnection() override;

  // Without option 10 the server text is host "/" database; with it, the whole text is the
  // database. The core connection gets database, port, schema and BCD precision first.
  Word connect(const WideChar* server, const WideChar* user, const WideChar* password) noexcept override;
  Word disconnect() noexcept override;

  // dbxrInvalidLogin for a login the server refused (SQLSTATE class 28), else the base's.
  Word GetError(const std::exception& e) override;
  std::unique_ptr<TZerithClient> CreateZerithClient() override;
  // Asks for a reconnect after a fatal server error outside a transaction and outside
  // connect, at most three times, when option 106 allows it.
  void DoError(const Exception& e, bool& fail, bool& reconnect, Integer attempt) override;

  // Empty means "public"; applied on the server at once when connected and different.
  void SetSchema(const UnicodeString& name);
  // Each notice as a trace event, while a trace callback is installed.
  void DoOnNotice(TPgErrors& notices);

  TPgSQLConnection& PgCore();

  const UnicodeString& UserName() const noexcept { return FUserName; }
  const UnicodeString& HostName() const noexcept { return FHostName; }
  Integer Port() const noexcept { return FPort; }
  const UnicodeString& SchemaName() const noexcept { return FSchemaName; }
  Integer BCDPrecision() const noexcept { return FBCDPrecision; }
  Integer BCDScale() const noexcept { return FBCDScale; }
  bool OIDAsLargeObject() const noexcept { return FOIDAsLargeObject; }
  bool ExtendedFieldsInfo() const noexcept { return FExtendedFieldsInfo; }
  bool UnknownAsString() const noexcept { return FUnknownAsString; }
  bool UnpreparedExecute() const noexcept { return FUnpreparedExecute; }
  bool DetectParamTypes() const noexcept { return FDetectParamTypes; }
  bool CursorWithHold() const noexcept { return FCursorWithHold; }
  bool SkipTransError() const noexcept override { return FSkipTransError; }

protected:
  std::unique_ptr<TKyConnection> CreateConnection() override;
  Word InternalSetOption(Integer id, NativeInt value) override;
  Word InternalGetOption(Integer id, void* buffer, Word length, Word& outLength) override;

  // "Custom String": name=value pairs separated by ";". Pairs before a failure stay applied.
  void ParseIniString(const UnicodeString& text);
  void ProcessParam(const UnicodeString& name, const UnicodeString& value);
  // Asking for TLS: at least require (a verifying mode stays).
  void UseSSL(bool value);

  UnicodeString FUserName;
  UnicodeString FHostName;
  Integer FPort = 0;
  UnicodeString FSchemaName = u"public";
  bool FOIDAsLargeObject = false;
  bool FExtendedFieldsInfo = false;
  bool FUnknownAsString = false;
  bool FUnpreparedExecute = false;
  bool FDetectParamTypes = false;
  bool FCursorWithHold = false;
  bool FSkipTransError = false;
  Integer FBCDPrecision = 0;
  Integer FBCDScale = 0;
};
