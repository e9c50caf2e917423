// The PostgreSQL connection: settings, the connect sequence with the server settings it
// reads or sets, the search path, internal statements, spare connections and the error
// event.
#include "PgClasses.h"

#include "CLRClasses.h"
#include "KyProps.h"
#include "PgConverters.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <atomic>
#include <utility>

namespace {

// The command and record set units hand in their factories through SetPgSQLCommandClasses, so this
// file needs no include of them. Both stay null until then, and the getters test for that. They
// are atomic because every connection in the process reads the same pair.
std::atomic<TKyCommandClass> gCommandClass{nullptr};
std::atomic<TKyRecordSetClass> gRecordSetClass{nullptr};

constexpr Integer DefaultPort = 5432;

// Restores a flag on every way out.
class TFlagScope {
public:
  // The old value is saved rather than assumed to be false, so scopes can nest. A Connect run from
  // the error event inside another Connect finds FConnecting true and leaves it true for the outer
  // call.
  TFlagScope(bool& flag, bool value) : FFlag(flag), FOld(flag) { FFlag = value; }
  ~TFlagScope() { FFlag = FOld; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  bool& FFlag;
  bool FOld;
};

// Holds the engine lock, which first waits for the engine's background reader to stop.
class TEngineLock {
public:
  explicit TEngineLock(TPgSQLProtocol& engine) : FEngine(engine) { FEngine.Lock(); }
  ~TEngineLock() { FEngine.Unlock(); }
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

private:
  TPgSQLProtocol& FEngine;
};

// Bytes per character of 8-bit client strings in the code page.
Integer CharLengthOfCodePage(Integer codePage) {
  switch (codePage) {
    case 932:
    case 936:
    case 949:
    case 950:
      return 2;
    case 1361:
    case 20932:
    case 51932:
    case 51936:
    case 51949:
    case 51950:
      return 3;
    case 54936:
    case 65001:
      return 4;
    default:
      return 1;
  }
}

// The search is case-sensitive, so callers bring the text to upper case first.
bool Contains(const UnicodeString& text, const char16_t* word) { return text.find(word) != UnicodeString::npos; }

[[noreturn]] void ClosedConnectionError() {
  throw Exception(UnicodeString(u"Operation is not allowed when the connection is closed"));
}

// Turns a property value into an enum whose members run from 0 to last without gaps. The range is
// tested on the integer before the cast: with last = 2, both -1 and 3 raise ERangeError and no
// out-of-range enum value gets stored.
template <class TEnum>
TEnum EnumValue(const Variant& value, Integer last, const char16_t* what) {
  const Integer v = value.AsInteger();
  if (v < 0 || v > last) throw ERangeError(UnicodeString(u"Invalid ") + what + u" " + IntToStr(v));
  return static_cast<TEnum>(v);
}

}  // namespace

// ---- Unit routines ------------------------------------------------------------------------------

std::unique_ptr<TPgSQLProtocol> CreatePgSQLProtocol(TProtocolVersion version) {
  switch (version) {
    case pv20:
      return std::make_unique<TPgSQLProtocol20>();
    case pv30:
    case pvAuto:
      return std::make_unique<TPgSQLProtocol30>();
  }
  AssertFailed("Unknown protocol version", __FILE__, __LINE__);
}

// The two stores are separate, so register the classes before connections start to ask for them.
// Passing null withdraws a class, and its getter then throws.
void SetPgSQLCommandClasses(TKyCommandClass commandClass, TKyRecordSetClass recordSetClass) noexcept {
  gCommandClass.store(commandClass);
  gRecordSetClass.store(recordSetClass);
}

// ---- Construction and classes -------------------------------------------------------------------

TPgSQLConnection::TPgSQLConnection() : FTypes(std::make_unique<TPgSQLTypes>(&FTypeSettings)) { FAutoCommit = true; }

TPgSQLConnection::~TPgSQLConnection() {
  try {
    Disconnect();
  } catch (...) {
    // A connection going away cannot report that its goodbye failed.
  }
  // The internal transaction and the spare objects go while the whole connection exists.
  FreeOwnedObjects();
  {
    // The spare is dropped under the lock that the other spare-connection methods use.
    TCriticalSectionGuard guard(FLock);
    FSwapConnection.reset();
  }
  FProtocol.reset();
}

void TPgSQLConnection::InitCommandProp(TKyCommand* command) { command->SetProp(prUnpreparedExecute, Variant(true)); }

void TPgSQLConnection::InitRecordSetProp(TKyRecordSet* recordSet) {
  recordSet->SetProp(prUnpreparedExecute, Variant(true));
  recordSet->SetProp(prExtendedFieldsInfo, Variant(false));
}

TKyCommandClass TPgSQLConnection::GetCommandClass() {
  // The pointer is loaded once into a local, so the value tested is the value returned even if
  // another thread registers a class in between.
  const TKyCommandClass commandClass = gCommandClass.load();
  if (!commandClass) throw Exception(UnicodeString(u"The PostgreSQL command class is not available"));
  return commandClass;
}

TKyRecordSetClass TPgSQLConnection::GetRecordSetClass() {
  const TKyRecordSetClass recordSetClass = gRecordSetClass.load();
  if (!recordSetClass) throw Exception(UnicodeString(u"The PostgreSQL record set class is not available"));
  return recordSetClass;
}

TKyTransactionClass TPgSQLConnection::GetTransactionClass() { return &CreateTransactionOf<TPgSQLTransaction>; }

void TPgSQLConnection::SetServer(const UnicodeString& value) {
  // An unchanged name does not reach the inherited setter, so none of its effects occur.
  if (value != FServer) TKyConnection::SetServer(value);
}

// Copies settings, not session state: FConnected, the engine, the cached schema and the parsed
// schema list stay as they are. GetNewConnection relies on this to make a closed connection that
// can open the same database.
void TPgSQLConnection::Assign(const TKyConnection& source) {
  if (&source == this) return;
  TKyConnection::Assign(source);
  // The flag exists twice, in the inherited part and in the converter settings. The inherited
  // field has to be assigned first, then mirrored here. This also happens when the source is
  // another kind of connection.
  FTypeSettings.FEnableFMTBCD = FEnableFMTBCD;
  const auto* pg = dynamic_cast<const TPgSQLConnection*>(&source);
  // A source of another connection class supplies just the inherited settings; the PostgreSQL ones
  // keep their values.
  if (!pg) return;
  FDatabase = pg->FDatabase;
  FPort = pg->FPort;
  FProtocolVersion = pg->FProtocolVersion;
  FConnectionTimeout = pg->FConnectionTimeout;
  FSSLMode = pg->FSSLMode;
  FTypeSettings.FUseUnicode = pg->FTypeSettings.FUseUnicode;
  FCharset = pg->FCharset;
  FMessagesCharset = pg->FMessagesCharset;
  FSchema = pg->FSchema;
  FTypeSettings.FEnablePgTimeStamps = pg->FTypeSettings.FEnablePgTimeStamps;
  FTypeSettings.FIntervalAsString = pg->FTypeSettings.FIntervalAsString;
  FTypeSettings.FEnableGeometrics = pg->FTypeSettings.FEnableGeometrics;
  FEnableComposites = pg->FEnableComposites;
  FEnableDomains = pg->FEnableDomains;
  FEnablePgGis = pg->FEnablePgGis;
  FEnableNumerics = pg->FEnableNumerics;
  FImmediateNotices = pg->FImmediateNotices;
  FRedshiftConnection = pg->FRedshiftConnection;
  FQuestDBConnection = pg->FQuestDBConnection;
  FTypeSettings.FBCDPrecision = pg->FTypeSettings.FBCDPrecision;
  FTypeSettings.FBCDScale = pg->FTypeSettings.FBCDScale;
  FApplicationName = pg->FApplicationName;
  FIPVersion = pg->FIPVersion;
  FIntegerDateTimes = pg->FIntegerDateTimes;
  FMultipleConnections = pg->FMultipleConnections;
}

void TPgSQLConnection::AssignConnect(TKyConnection*) { KyNotSupportedError(); }

// ---- Settings -----------------------------------------------------------------------------------

bool TPgSQLConnection::SetProp(Integer prop, const Variant& value) {
  switch (prop) {
    case prConnectionTimeout:
      FConnectionTimeout = value.AsInteger();
      // The timeout is handed on only while a transport exists; otherwise the stored value waits
      // for Connect.
      if (FConnected && FProtocol && FProtocol->Net() && FProtocol->Net()->Vio())
        FProtocol->SetTimeout(FConnectionTimeout);
      return true;
    case prDatabase:
      FDatabase = value.AsString();
      return true;
    case prPort: {
      // The port is tested while still signed. Cast to Cardinal first, -1 would become 4294967295.
      // Port 0 is accepted and stands for the default, which Connect fills in.
      const Integer port = value.AsInteger();
      if (port < 0 || port > 65535) throw ERangeError(u"Invalid port number " + IntToStr(port));
      FPort = static_cast<Cardinal>(port);
      return true;
    }
    case prLastInsertId:
      FLastInsertId = value.AsInt64();
      return true;
    case prMultipleConnections:
      FMultipleConnections = value.AsBoolean();
      return true;
    case prIPVersion:
      FIPVersion = EnumValue<TIPVersion>(value, ivIPBoth, u"IP version");
      return true;
    case prEnableFMTBCD:
      TKyConnection::SetProp(prop, value);
      FTypeSettings.FEnableFMTBCD = FEnableFMTBCD;
      return true;
    case prUseUnicode: {
      const bool useUnicode = value.AsBoolean();
      if (useUnicode == FTypeSettings.FUseUnicode) return true;
      // The new flag must be stored before SetClientEncoding runs, because that method reads it to
      // choose the fallback encoding and the character length.
      FTypeSettings.FUseUnicode = useUnicode;
      if (FConnected && FProtocol) {
        FProtocol->SetUseUnicode(useUnicode);
        SetClientEncoding();
      }
      return true;
    }
    case prSchema: {
      const UnicodeString schema = value.AsString();
      if (schema == FSchema) return true;
      // The server is asked first: if it refuses the search path, the exception leaves FSchema
      // unchanged. SetCurrentSchema stores its quoted form, and the next line replaces that with
      // the caller's text, so an equal value is recognised next time.
      if (FConnected) SetCurrentSchema(schema);
      FSchema = schema;
      return true;
    }
    case prCharset: {
      const UnicodeString charset = value.AsString();
      if (charset == FCharset) return true;
      FCharset = Trim(charset);
      if (FConnected && FProtocol) SetClientEncoding();
      return true;
    }
    case prEnablePgTimeStamps:
      FTypeSettings.FEnablePgTimeStamps = value.AsBoolean();
      return true;
    case prIntervalAsString:
      FTypeSettings.FIntervalAsString = value.AsBoolean();
      return true;
    case prEnableGeometrics:
      FTypeSettings.FEnableGeometrics = value.AsBoolean();
      return true;
    case prEnableComposites:
      FEnableComposites = value.AsBoolean();
      return true;
    case prProtocolVersion: {
      const auto version = EnumValue<TProtocolVersion>(value, pvAuto, u"protocol version");
      if (version == FProtocolVersion) return true;
      // The engine's class depends on the version, so the session is ended and the engine dropped;
      // the next Connect creates the right one. If Disconnect throws, the engine and the old
      // version both remain.
      Disconnect();
      FProtocol.reset();
      FProtocolVersion = version;
      return true;
    }
    case prSSLMode:
      FSSLMode = EnumValue<TSSLMode>(value, smVerifyFull, u"SSL mode");
      // Choosing a mode also clears the force flag in the SSL options, even if the mode is the
      // same as before.
      FSSLOptions.SetForceUseTrustServerCertificate(false);
      return true;
    case prApplicationName:
      FApplicationName = value.AsString();
      return true;
    case prBCDPrecision: {
      Integer precision = 0;
      Integer scale = 0;
      GetPrecAndScale(value.AsString(), precision, scale);
      // The scale counts digits within the precision, so 10 with 4 is accepted and 4 with 10 is
      // refused. Both are checked before either is stored, which keeps the old pair intact on an
      // error.
      if (precision < 0 || scale < 0 || scale > precision)
        throw ERangeError(u"Invalid BCD precision and scale \"" + value.AsString() + u"\"");
      FTypeSettings.FBCDPrecision = static_cast<Cardinal>(precision);
      FTypeSettings.FBCDScale = static_cast<Cardinal>(scale);
      return true;
    }
    case prEnableDomains:
      FEnableDomains = value.AsBoolean();
      return true;
    case prImmediateNotices:
      FImmediateNotices = value.AsBoolean();
      if (FConnected && FProtocol) FProtocol->SetImmediateNotices(FImmediateNotices);
      return true;
    case prMessagesCharset:
      FMessagesCharset = value.AsString();
      // Unlike most settings here, this one goes to the engine even when the connection is closed.
      // Connect passes it again, since it may have created a new engine by then.
      if (FProtocol) FProtocol->SetMessagesCharset(FMessagesCharset);
      return true;
    case prRedshiftConnection:
      FRedshiftConnection = value.AsBoolean();
      return true;
    case prQuestDBConnection:
      FQuestDBConnection = value.AsBoolean();
      return true;
    case prEnablePgGis:
      FEnablePgGis = value.AsBoolean();
      return true;
    case prEnableNumerics:
      FEnableNumerics = value.AsBoolean();
      return true;
    default:
      return TKyConnection::SetProp(prop, value);
  }
}

// Answers from the stored fields and never asks the server. An unset port therefore reads as 0,
// not 5432, and the schema is the stored text rather than the session's current one. Enums come
// back as integers.
bool TPgSQLConnection::GetProp(Integer prop, Variant& value) {
  switch (prop) {
    case prConnectionTimeout:
      value = FConnectionTimeout;
      return true;
    case prDatabase:
      value = FDatabase;
      return true;
    case prPort:
      value = static_cast<Integer>(FPort);
      return true;
    case prLastInsertId:
      value = FLastInsertId;
      return true;
    case prMultipleConnections:
      value = FMultipleConnections;
      return true;
    case prIPVersion:
      value = static_cast<Integer>(FIPVersion);
      return true;
    case prUseUnicode:
      value = FTypeSettings.FUseUnicode;
      return true;
    case prSchema:
      value = FSchema;
      return true;
    case prCharset:
      value = FCharset;
      return true;
    case prEnablePgTimeStamps:
      value = FTypeSettings.FEnablePgTimeStamps;
      return true;
    case prIntervalAsString:
      value = FTypeSettings.FIntervalAsString;
      return true;
    case prEnableGeometrics:
      value = FTypeSettings.FEnableGeometrics;
      return true;
    case prEnableComposites:
      value = FEnableComposites;
      return true;
    case prProtocolVersion:
      value = static_cast<Integer>(FProtocolVersion);
      return true;
    case prSSLMode:
      value = static_cast<Integer>(FSSLMode);
      return true;
    case prEnableDomains:
      value = FEnableDomains;
      return true;
    case prImmediateNotices:
      value = FImmediateNotices;
      return true;
    case prMessagesCharset:
      value = FMessagesCharset;
      return true;
    case prRedshiftConnection:
      value = FRedshiftConnection;
      return true;
    case prQuestDBConnection:
      value = FQuestDBConnection;
      return true;
    case prEnablePgGis:
      value = FEnablePgGis;
      return true;
    case prEnableNumerics:
      value = FEnableNumerics;
      return true;
    default:
      return TKyConnection::GetProp(prop, value);
  }
}

// ---- Conversation -------------------------------------------------------------------------------

void TPgSQLConnection::Connect(const UnicodeString& connectString) {
  if (FConnected) return;
  const TFlagScope connecting(FConnecting, true);
  // After a failed engine connect the error event may have reconnected (a Connect of its
  // own): what it left is not this call's to close.
  bool engineFailed = false;
  try {
    if (FProtocol) {
      // An engine kept from an earlier session is reused after a reset. Its class still fits,
      // because a version change discards it.
      FProtocol->Reset();
    } else {
      FProtocol = CreatePgSQLProtocol(FProtocolVersion);
    }
    FProtocol->SetUseUnicode(FTypeSettings.FUseUnicode);
    FProtocol->SetMessagesCharset(FMessagesCharset);
    FProtocol->SetSSLOptions(static_cast<_TSSLMode>(FSSLMode), &FSSLOptions);
    const Integer port = FPort == 0 ? DefaultPort : static_cast<Integer>(FPort);
    try {
      FProtocol->Connect(FServer, port, FConnectionTimeout, FDatabase, FUsername, FPassword, FApplicationName,
                         FIPVersion);
    } catch (const EPgError& e) {
      // The engine is dropped before the error event runs, so a Connect made by the handler starts
      // with a new one. ProcessInternalException always throws, so the code below never meets the
      // null engine.
      FProtocol.reset();
      engineFailed = true;
      ProcessInternalException(e, FComponent);
    } catch (...) {
      FProtocol.reset();
      throw;
    }

    if (FProtocol->IsRedshiftServer()) {
      // The conversation is not ours to keep: end it before refusing.
      try {
        // FConnected is still false here, so the Disconnect in the outer handler would return at
        // once. That is why the engine is told directly. If the goodbye fails, the transport is
        // detached instead.
        FProtocol->Disconnect();
      } catch (...) {
        if (FProtocol->Net()) FProtocol->Net()->SetVio(nullptr);
      }
      throw Exception(UnicodeString(u"Redshift servers are not supported"));
    }

    // This has to come before the encoding and settings steps: their internal statements call
    // CheckConnected. It also lets the outer handler's Disconnect do its work if one of them
    // fails.
    FConnected = true;
    FProtocol->SetImmediateNotices(false);
    // The engine calls back through this object, which looks up FOnNotice at each call. A handler
    // assigned after connecting is therefore used without registering again.
    FProtocol->SetOnNotice([this](TPgErrors& errors) { DoOnNotice(errors); });
    FProtocol->SetOnNotification([this](const UnicodeString& name, Integer pid, const UnicodeString& message) {
      DoOnNotification(name, pid, message);
    });

    // The encoding comes before the other settings, so that the text they bring back is decoded
    // with the agreed one.
    SetClientEncoding();

    const std::optional<UnicodeString> integerDateTimes =
        ServerSetting(u"integer_datetimes", u"show integer_datetimes", 8, 0);
    // A server too old for the setting, or one that gives no value, counts as off. The result
    // tells the converters how binary dates and times are laid out.
    FIntegerDateTimes = integerDateTimes && LowerCase(*integerDateTimes) == u"on";

    const std::optional<UnicodeString> byteaOutput = ServerSetting(u"bytea_output", u"show bytea_output", 9, 0);
    FByteaOutputAsHex = byteaOutput && LowerCase(*byteaOutput) == u"hex";

    // The server reports this one as "DateStyle".
    if (const std::optional<UnicodeString> dateStyle = ServerSetting(u"DateStyle", u"show datestyle", 8, 0)) {
      if (dateStyle->empty()) {
        FDateStyle = dsUnknown;
        FDateOrder = doYMD;
      } else {
        ParseDateStyle(UpperCase(*dateStyle), FDateStyle, FDateOrder);
      }
    }

    if (!FSchema.empty()) SetCurrentSchema(FSchema);

    TKyConnection::Connect(connectString);
  } catch (...) {
    // After a failed engine connect there is nothing of this call to close, but a session opened
    // by the error event may exist and must survive.
    if (!engineFailed) {
      try {
        Disconnect();
      } catch (...) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
}

// Ends the session but keeps the engine object for the next Connect. Calling it on a closed
// connection does nothing.
void TPgSQLConnection::Disconnect() {
  if (!FConnected) return;
  FCachedSchema.clear();
  // Cleared before the engine is told, so a nested call returns at once, a failed goodbye still
  // leaves the connection closed, and ReleaseSwapConnection sees that the spare must go.
  FConnected = false;
  // Whatever the session had open ended with it.
  FInTransaction = false;
  if (FInternalTransaction) FInternalTransaction->Reset();
  try {
    if (FProtocol && FProtocol->Net() && FProtocol->Net()->Vio()) FProtocol->Disconnect();
  } catch (...) {
    // The spare is released on the failing path too, before the error goes on.
    ReleaseSwapConnection();
    throw;
  }
  ReleaseSwapConnection();
}

void TPgSQLConnection::Ping() {
  CheckConnected();
  // The error is copied out of the locked block and raised after the lock is released, because the
  // error event may reconnect and replace the engine.
  std::optional<EPgError> failure;
  {
    const TEngineLock lock(*FProtocol);
    try {
      FProtocol->Ping(true);
    } catch (const EPgError& e) {
      failure.emplace(e);
    }
  }
  if (failure) RaiseInternalError(*failure);
}

// Looks at the local objects and the transport's own state without a round trip; Ping is the call
// that actually asks the server.
bool TPgSQLConnection::CheckIsValid() {
  return FConnected && FProtocol && FProtocol->Net() && FProtocol->Net()->Vio() &&
         FProtocol->Net()->Vio()->GetConnected();
}

UnicodeString TPgSQLConnection::GetServerVersion() { return FProtocol ? FProtocol->ServerVersion() : UnicodeString(); }

UnicodeString TPgSQLConnection::GetServerVersionFull() {
  return FProtocol ? FProtocol->ServerVersionFull() : UnicodeString();
}

UnicodeString TPgSQLConnection::GetClientVersion() { return u"3.0"; }

// Returns 0 while closed, even if a kept engine still knows the version of its last server.
// GetServerVersion asks the engine without that test.
Integer TPgSQLConnection::GetMajorServerVersion() const noexcept {
  return FConnected && FProtocol ? FProtocol->MajorServerVersion() : 0;
}

Integer TPgSQLConnection::GetMinorServerVersion() const noexcept {
  return FConnected && FProtocol ? FProtocol->MinorServerVersion() : 0;
}

// Compares major first and minor only on a tie: against 8.1, version 9.0 passes and 8.0 does not.
// A closed connection answers false, so callers then take the path for old servers.
bool TPgSQLConnection::VersionIsEqualOrHigher(Integer majorVer, Integer minorVer) const noexcept {
  if (!FConnected) return false;
  const Integer major = GetMajorServerVersion();
  return major > majorVer || (major == majorVer && GetMinorServerVersion() >= minorVer);
}

void TPgSQLConnection::CheckConnected() const {
  if (!FConnected || !FProtocol) ClosedConnectionError();
}

// ---- Server settings ----------------------------------------------------------------------------

void TPgSQLConnection::SetClientEncoding() {
  UnicodeString serverEncoding = UpperCase(FProtocol->GetServerParameter(u"server_encoding"));
  // The value the server reported by itself saves a round trip; the query is the second choice,
  // and the configured charset stands in if both give nothing.
  if (serverEncoding.empty()) serverEncoding = UpperCase(SelectInternalValue(u"show server_encoding").value_or(u""));
  if (serverEncoding.empty()) serverEncoding = FCharset;

  const UnicodeString reported = UpperCase(FProtocol->GetServerParameter(u"client_encoding"));

  // The configured charset wins, then the server's encoding, then a default that depends on the
  // Unicode flag.
  UnicodeString wanted = FCharset;
  if (wanted.empty()) wanted = serverEncoding;
  if (wanted.empty()) wanted = FTypeSettings.FUseUnicode ? UnicodeString(u"UTF8") : TPgSQLProtocol::AnsiCodePageToEncoding();
  // Servers before 8.1 know UTF-8 only as UNICODE.
  if (wanted == u"UTF8" || wanted == u"UNICODE") wanted = VersionIsEqualOrHigher(8, 1) ? u"UTF8" : u"UNICODE";

  // The statement is skipped when the server already reports this encoding. If it reported none,
  // the comparison fails and the statement is sent.
  if (!wanted.empty() && UpperCase(wanted) != reported) ExecuteInternalSQL(u"SET client_encoding=" + StringConst(wanted));

  Integer codePage = TPgSQLProtocol::EncodingToCodePage(wanted);
  // UNICODE is the old server name for UTF-8, so a lookup that does not know it is corrected here.
  // Otherwise such a server would get the default encoding.
  if (codePage == 0 && SameText(wanted, u"UNICODE")) codePage = CP_UTF8;
  // With Unicode strings one character takes one unit, so the factor is 1 whatever the encoding.
  // Without them, UTF-8 gives 4 bytes per character.
  FTypeSettings.FCharLength = FTypeSettings.FUseUnicode ? 1 : CharLengthOfCodePage(codePage);
  FEncoding = codePage != 0 ? Encoding::GetEncoding(codePage) : Encoding::Default();
  FUnicodeServer = serverEncoding == u"UTF8" || serverEncoding == u"UNICODE" || serverEncoding.empty();
  // The engine gets the encoding after the SET statement has succeeded, so both sides switch
  // together.
  FProtocol->SetClientEncoding(FEncoding);
}

// While connected, the engine's encoding takes precedence. Otherwise the one last chosen is
// returned.
Encoding* TPgSQLConnection::GetClientEncoding() const noexcept {
  if (FConnected && FProtocol && FProtocol->Net() && FProtocol->Net()->ClientEncoding())
    return FProtocol->Net()->ClientEncoding();
  return FEncoding;
}

// Refreshes the shared settings from the connection and returns a reference to them, not a copy.
// Fetch them through here after a connect or a settings change: fields such as the server version
// and date style are brought up to date only by this call.
const TPgConverterSettings& TPgSQLConnection::GetConverterSettings() {
  FTypeSettings.FEnableFMTBCD = FEnableFMTBCD;
  FTypeSettings.FIntegerDateTimes = FIntegerDateTimes;
  FTypeSettings.FUnicodeServer = FUnicodeServer;
  FTypeSettings.FByteaHex = FByteaOutputAsHex;
  FTypeSettings.FUuidWithBraces = FUuidWithBraces;
  FTypeSettings.FClientEncoding = GetClientEncoding();
  FTypeSettings.FMajorServerVersion = GetMajorServerVersion();
  FTypeSettings.FMinorServerVersion = GetMinorServerVersion();
  FTypeSettings.FDateStyle = FDateStyle;
  FTypeSettings.FDateOrder = FDateOrder;
  return FTypeSettings;
}

// Gives three different answers: the value, an empty string when the server was asked but returned
// nothing, and no value when it is older than the given version. That last case avoids a SHOW for
// a name the server does not know, which would fail.
std::optional<UnicodeString> TPgSQLConnection::ServerSetting(const UnicodeString& reportName,
                                                             const UnicodeString& showName, Integer majorVer,
                                                             Integer minorVer) {
  UnicodeString reported = FProtocol->GetServerParameter(reportName);
  if (!reported.empty()) return reported;
  if (!VersionIsEqualOrHigher(majorVer, minorVer)) return std::nullopt;
  return SelectInternalValue(showName).value_or(UnicodeString());
}

// Finds the order first, then the style, which may overrule it. "SQL, DMY" gives dsSQL with doDMY,
// while "ISO, DMY" gives dsISO with doYMD because ISO output is always year first. Expects
// upper-case text.
void TPgSQLConnection::ParseDateStyle(const UnicodeString& text, TDateStyle& dateStyle, TDateOrder& dateOrder) {
  if (Contains(text, u"DMY")) {
    dateOrder = doDMY;
  } else if (Contains(text, u"MDY")) {
    dateOrder = doMDY;
  } else if (Contains(text, u"HIDE_TIME")) {
    dateOrder = doHideTime;
  } else if (Contains(text, u"SHOW_TIME")) {
    dateOrder = doShowTime;
  } else {
    dateOrder = doYMD;
  }
  if (Contains(text, u"ISO")) {
    dateStyle = dsISO;
    dateOrder = doYMD;
  } else if (Contains(text, u"SQL") || Contains(text, u"POSTGRES")) {
    dateStyle = Contains(text, u"SQL") ? dsSQL : dsPostgres;
    // These styles print day and month in either order, so a stated order is kept and anything
    // else becomes MDY. "POSTGRES" alone thus gives doMDY, not the doYMD found above.
    if (dateOrder != doMDY && dateOrder != doDMY) dateOrder = doMDY;
  } else if (Contains(text, u"GERMAN")) {
    dateStyle = dsGerman;
    dateOrder = doDMY;
  } else if (Contains(text, u"REDWOOD")) {
    dateStyle = dsRedwood;
    // The two time options share the order field with DMY, so they are kept here; any other order
    // falls back to DMY.
    if (dateOrder != doDMY && dateOrder != doShowTime && dateOrder != doHideTime) dateOrder = doDMY;
  } else {
    dateStyle = dsUnknown;
  }
}

UnicodeString TPgSQLConnection::StringConst(const UnicodeString& value) const {
  UnicodeString literal = PgSQLInfo()->StringLiteral(value);
  // Before 8.1 there is no E prefix, and a backslash in any string escapes.
  if (!VersionIsEqualOrHigher(8, 1)) literal.erase(0, 1);
  return literal;
}

// ---- Schema -------------------------------------------------------------------------------------

UnicodeString TPgSQLConnection::GetCurrentSchema() {
  CheckConnected();
  return SelectInternalValue(u"SELECT CURRENT_SCHEMA()").value_or(UnicodeString());
}

// Asks the server only if no schema is configured. An empty answer is not remembered as known, so
// the next call asks again. SetCurrentSchema and Disconnect clear the cache.
UnicodeString TPgSQLConnection::GetCachedSchema() {
  if (FCachedSchema.empty()) FCachedSchema = FSchema.empty() ? GetCurrentSchema() : FSchema;
  return FCachedSchema;
}

void TPgSQLConnection::SetCurrentSchema(const UnicodeString& value) {
  CheckConnected();
  std::vector<UnicodeString> schemas;
  UnicodeString text;
  if (value.empty()) {
    text = u"public";
    schemas.emplace_back(u"public");
  } else {
    // Each name becomes one identifier, so the list cannot carry anything else.
    text = PgSQLInfo()->QuoteSchemasIfNeed(value, schemas);
  }
  // The fields below change only after the server has accepted the path, so a failure leaves them
  // describing the old one.
  ExecuteInternalSQL(u"SET search_path TO " + text);
  FSchemas = std::move(schemas);
  FSchema = text;
  FCachedSchema.clear();
  FMultipleSchema = FSchemas.size() > 1;
}

// Builds SQL text from the schemas of the last successful SetCurrentSchema. For schemas a and b,
// mode 1 gives WHEN branches that map a to 0 and b to 1, so rows can be sorted in search path
// order; other modes give a comma-separated list of literals. Without schemas the text is empty.
UnicodeString TPgSQLConnection::GetSchemaNamesForSQL(Integer mode) {
  UnicodeString text;
  for (std::size_t i = 0; i < FSchemas.size(); ++i) {
    if (mode == 1) {
      if (i > 0) text += u' ';
      text += u"WHEN " + StringConst(FSchemas[i]) + u" THEN " + IntToStr(static_cast<Int64>(i));
    } else {
      if (i > 0) text += u',';
      text += StringConst(FSchemas[i]);
    }
  }
  return text;
}

// ---- Internal statements ------------------------------------------------------------------------

UnicodeString TPgSQLConnection::ExecuteInternalSQL(const UnicodeString& sql) {
  CheckConnected();
  TPgSQLProtocol& engine = *FProtocol;
  std::optional<EPgError> failure;
  UnicodeString tag;
  {
    const TEngineLock lock(engine);
    TPgSQLStatement stmt;
    // Field data that nobody wants must still be read: the bytes lie in the stream ahead of the
    // next message, and leaving them would put the engine out of step.
    const TFetchFieldProc skip = [](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
      source.ReadBytesView(size);
    };
    try {
      engine.ExecuteStmt(&stmt, sql, qtUnknown);
      while (!stmt.FNoData) engine.FetchStmt(&stmt, 25, 0, nullptr, skip);
    } catch (const EPgError& e) {
      failure.emplace(e);
    } catch (...) {
      engine.CloseStmt(&stmt);
      throw;
    }
    // Reached after success and after an engine error alike, so the statement is closed while the
    // lock is still held.
    engine.CloseStmt(&stmt);
    tag = stmt.FStmtType;
  }
  // Outside the lock: the error event may reconnect, which renews the engine.
  if (failure) RaiseInternalError(*failure);
  return tag;
}

// Returns the first field of the first row, or no value if the result has no rows or no columns.
// Callers use that to tell a missing answer from an empty string.
std::optional<UnicodeString> TPgSQLConnection::SelectInternalValue(const UnicodeString& sql) {
  CheckConnected();
  std::optional<EPgError> failure;
  TPgSQLResultSet rs(FProtocol.get());
  {
    const TEngineLock lock(*FProtocol);
    try {
      rs.Open(sql);
    } catch (const EPgError& e) {
      failure.emplace(e);
    }
  }
  if (failure) RaiseInternalError(*failure);
  if (rs.RecordsCount() == 0 || rs.FieldsCount() == 0) return std::nullopt;
  return rs.GetValue(0, 0);
}

// Never returns: both branches throw, so callers need no return after it.
void TPgSQLConnection::RaiseInternalError(const EPgError& e) {
  // During Connect the guard disconnects and reports; the error event is not asked to
  // reconnect a connection that is still being opened.
  if (FConnecting) throw EPgError(e);
  ProcessInternalException(e, FComponent);
}

// ---- Spare connections --------------------------------------------------------------------------

std::unique_ptr<TPgSQLConnection> TPgSQLConnection::GetNewConnection() {
  auto connection = std::make_unique<TPgSQLConnection>();
  connection->Assign(*this);
  connection->SetOnReconnectSuccess(FOnReconnectSuccess);
  connection->SetOnReconnectError(FOnReconnectError);
  connection->SetOnError(FOnError);
  connection->SetOnNotice(FOnNotice);
  connection->SetOnNotification(FOnNotification);
  return connection;
}

// Ownership moves to the caller and the slot is left empty, so two callers never share a spare. If
// Connect throws, the local pointer destroys the connection. The lock is held while connecting, so
// other users of the spare wait.
std::unique_ptr<TPgSQLConnection> TPgSQLConnection::QuerySwapConnection() {
  TCriticalSectionGuard guard(FLock);
  std::unique_ptr<TPgSQLConnection> connection = std::move(FSwapConnection);
  if (!connection) connection = GetNewConnection();
  if (!connection->GetConnected()) connection->Connect(UnicodeString());
  return connection;
}

// Takes the connection back and leaves the caller's pointer null. One spare is kept: if the slot
// is already filled, the returned connection is destroyed.
void TPgSQLConnection::ReturnSwapConnection(std::unique_ptr<TPgSQLConnection>& connection) {
  if (!connection) return;
  {
    TCriticalSectionGuard guard(FLock);
    if (FSwapConnection) {
      connection.reset();
    } else {
      FSwapConnection = std::move(connection);
    }
  }
  // The main connection may have closed while the spare was out. This call then drops it, so no
  // spare outlives the session.
  ReleaseSwapConnection();
}

void TPgSQLConnection::ReleaseSwapConnection() {
  TCriticalSectionGuard guard(FLock);
  if (!FConnected) FSwapConnection.reset();
}

bool TPgSQLConnection::HasSwapConnection() {
  TCriticalSectionGuard guard(FLock);
  return FSwapConnection != nullptr;
}

// ---- Errors and events --------------------------------------------------------------------------

void TPgSQLConnection::ProcessInternalException(const EPgError& e, TObject*) {
  EPgError copy(e);
  bool fail = true;
  DoError(copy, fail);
  if (fail) throw copy;
  throw EAbort();
}

void TPgSQLConnection::DoOnNotice(TPgErrors& errors) {
  // The handler may replace or clear itself: run a copy.
  const TPgProtocolNoticeEvent handler = FOnNotice;
  if (handler) handler(errors);
}

void TPgSQLConnection::DoOnNotification(const UnicodeString& name, Integer pid, const UnicodeString& message) {
  const TPgSQLNotificationEvent handler = FOnNotification;
  if (handler) handler(name, pid, message);
}
