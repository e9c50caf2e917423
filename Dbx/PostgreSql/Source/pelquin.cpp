/*
 * Adapts the PostgreSQL core connection to a driver interface whose settings arrive as numbered
 * options. The exported entry point hands out references to one process-wide driver, and the
 * driver makes the connections. An option is either kept in a field or passed at once to the core
 * connection as a property; connect then pushes the host, database, port, schema and numeric
 * limits just before the base class logs in, so those must be set beforehand. Errors and server
 * notices come back through hooks that point at the connection object, which therefore has to
 * remove them before it goes.
 */
#include "pelquin.h"

#include "KyProps.h"
#include "PgError.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "dbexpLegacy.h"

#include <algorithm>
#include <cstring>

namespace {

UnicodeString TextOf(const WideChar* text) { return text ? UnicodeString(text) : UnicodeString(); }

// Option values: the low 32 bits, the low byte, or the address of a zero-terminated text.
Integer OptionNumber(NativeInt value) noexcept { return static_cast<Integer>(value); }
// Higher bytes are ignored: 256 gives false and 257 gives true.
bool OptionBoolean(NativeInt value) noexcept { return (value & 0xFF) != 0; }
UnicodeString OptionText(NativeInt value) { return TextOf(reinterpret_cast<const WideChar*>(value)); }

// The range 33 to 58 takes in digits, the double quote, the slash, the dot and the colon, so a
// plain file path needs no quotes. The semicolon (59) and the equals sign (61) lie outside it, and
// a value containing either has to be quoted.
bool IsWordChar(WideChar c) noexcept {
  return (c >= 33 && c <= 58) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'\\' || c == u'_';
}

// A one-byte flag option: 0 or 1, or too small for an empty buffer.
Word PutByteOption(bool value, void* buffer, Word length) {
  if (!buffer || length < 1) return dbxrBufferTooSmall;
  const unsigned char byte = value ? 1 : 0;
  std::memcpy(buffer, &byte, 1);
  return dbxrSuccess;
}

// The names are the ones ParseProtocolVersion accepts, so a value read from option 513 can be set
// again. An unexpected number reads as pvAuto.
const char16_t* ProtocolVersionName(Integer version) noexcept {
  switch (version) {
    case pv20: return u"pv20";
    case pv30: return u"pv30";
    default: return u"pvAuto";
  }
}

// A refused login: wrong password (28P01) as well as a refused role or host (28000).
bool IsLoginRefused(const EPgError& e) {
  // Compares the SQLSTATE, not the message, since the server may translate its messages.
  const UnicodeString& state = e.ErrorCode();
  return state == u"28000" || state == u"28P01";
}

}  // namespace

// ==== Driver ====================================================================================

std::unique_ptr<TKySQLConnection> TPgDriver::CreateConnection() {
  return std::make_unique<TPgConnection>(IdeVer());
}

std::unique_ptr<TKySQLDriver> CreatePgDriver() { return std::make_unique<TPgDriver>(); }

TKySQLDriver* PgProcessDriver() { return GetProcessDriver(&CreatePgDriver); }

UnicodeString TPgZerithClient::GetCaption() { return u"PELQUIN"; }

// ==== Option texts ==============================================================================

TSSLMode ParseSSLMode(const UnicodeString& text) {
  // Blanks around the word and its case don't matter, and an empty text means disable. An unknown
  // word throws instead of choosing a mode, so a typing error can't quietly lower the protection.
  const UnicodeString mode = LowerCase(Trim(text));
  if (mode.empty() || mode == u"disable") return smDisable;
  if (mode == u"allow") return smAllow;
  if (mode == u"prefer") return smPrefer;
  if (mode == u"require") return smRequire;
  if (mode == u"verify-ca") return smVerifyCA;
  if (mode == u"verify-full") return smVerifyFull;
  throw EConvertError(u"Invalid SSLMode \"" + text +
                      u"\": use disable, allow, prefer, require, verify-ca or verify-full");
}

TProtocolVersion ParseProtocolVersion(const UnicodeString& text) {
  const UnicodeString version = Trim(text);
  if (version.empty() || SameText(version, u"pvAuto")) return pvAuto;
  if (SameText(version, u"pv30")) return pv30;
  if (SameText(version, u"pv20")) return pv20;
  throw EConvertError(u"Invalid ProtocolVersion \"" + text + u"\": use pv20, pv30 or pvAuto");
}

// Unlike the two parsers above, this one does not throw: an empty or unknown text selects IPv4.
TIPVersion GetIPVersion(const UnicodeString& text) {
  if (SameText(text, u"IPv6")) return ivIPv6;
  if (SameText(text, u"IPBoth")) return ivIPBoth;
  return ivIPv4;
}

// On false the output is left untouched, so the caller must test the result before using the
// level.
bool ConvertDBXIsoLevelToVESK(Integer level, TKyIsolationLevel& out) noexcept {
  switch (level) {
    case xilREADCOMMITTED: out = ilReadCommitted; return true;
    case xilREPEATABLEREAD: out = ilRepeatableRead; return true;
    case xilDIRTYREAD: out = ilReadUnCommitted; return true;
    default: return false;
  }
}

// ==== Connection ================================================================================

TPgConnection::TPgConnection(Cardinal AIdeVer) : TKySQLConnection(AIdeVer) {}

TPgConnection::~TPgConnection() {
  // The hooks point at this object: the core connection must not call them while the base
  // destructor frees it.
  if (FConnection) {
    // Both hooks captured this object in CreateConnection, so both have to be taken off.
    FConnection->SetOnError(nullptr);
    if (auto* pg = dynamic_cast<TPgSQLConnection*>(FConnection.get())) pg->SetOnNotice(nullptr);
  }
}

std::unique_ptr<TKyConnection> TPgConnection::CreateConnection() {
  // These are the defaults before any option arrives; options such as 102, 209, 513, 515 and 516
  // overwrite single ones later.
  auto core = std::make_unique<TPgSQLConnection>();
  core->SetProp(prEnableFMTBCD, Variant(true));
  core->SetProp(prEnablePgTimeStamps, Variant(false));
  core->SetProp(prIntervalAsString, Variant(true));
  core->SetProp(prEnableGeometrics, Variant(false));
  core->SetProp(prEnableComposites, Variant(false));
  core->SetProp(prUseUnicode, Variant(true));
  core->SetProp(prUuidWithBraces, Variant(true));
  core->SetOnError([this](const Exception& e, bool& fail, bool& reconnect, Integer attempt) {
    DoError(e, fail, reconnect, attempt);
  });
  core->SetOnNotice([this](TPgErrors& notices) { DoOnNotice(notices); });
  core->SetProp(prMultipleConnections, Variant(false));
  core->SetProp(prProtocolVersion, Variant(static_cast<Integer>(pvAuto)));
  return core;
}

// The unchecked cast relies on CreateConnection making a TPgSQLConnection and nothing else.
TPgSQLConnection& TPgConnection::PgCore() { return static_cast<TPgSQLConnection&>(*GetCoreConnection()); }

std::unique_ptr<TZerithClient> TPgConnection::CreateZerithClient() { return std::make_unique<TPgZerithClient>(); }

Word TPgConnection::GetError(const std::exception& e) {
  // The base runs first for every error, so its handling is the same for a refused login; only the
  // returned code is replaced, for example by dbxrInvalidLogin for state 28P01.
  const Word result = TKySQLConnection::GetError(e);
  if (const auto* pg = dynamic_cast<const EPgError*>(&e); pg && IsLoginRefused(*pg)) return dbxrInvalidLogin;
  return result;
}

void TPgConnection::DoError(const Exception& e, bool&, bool& reconnect, Integer attempt) {
  // With FReconnect off, or for an error that did not come from the server library, the core's own
  // decision in reconnect stays as it was.
  if (!FReconnect) return;
  const auto* pg = dynamic_cast<const EPgError*>(&e);
  if (!pg) return;
  bool inTransaction = false;
  if (TKyTransaction* transaction = GetCoreConnection()->GetInternalTransaction())
    inTransaction = transaction->GetInTransaction();
  // A new session is tried only for a fatal error, outside a failing connect, and while attempt is
  // below 3: attempt 2 may reconnect, attempt 3 gives up. An open transaction rules it out,
  // because its earlier statements died with the old session and carrying on would lose them
  // unnoticed.
  reconnect = !FInConnectError && attempt < 3 && pg->IsFatalError() && !inTransaction;
}

void TPgConnection::DoOnNotice(TPgErrors& notices) {
  if (!Tracing()) return;
  for (Integer i = 0; i < notices.Count(); ++i) TraceNotice(notices[i].Message());
}

void TPgConnection::SetSchema(const UnicodeString& name) {
  // An empty name means public, the default schema of PostgreSQL.
  const UnicodeString schema = name.empty() ? UnicodeString(u"public") : name;
  if (schema == FSchemaName) return;
  TKyConnection* core = GetCoreConnection();
  // A live session is switched before the field changes, so if the core throws, FSchemaName keeps
  // the old name and a retry is not skipped as unchanged. Without a session the name just waits
  // for connect.
  if (core->GetConnected()) core->SetProp(prSchema, Variant(schema));
  FSchemaName = schema;
}

Word TPgConnection::connect(const WideChar* server, const WideChar* user, const WideChar* password) noexcept {
  // Declared outside the try block because its buffer is passed to the base connect further down.
  UnicodeString host;
  try {
    const UnicodeString serverText = TextOf(server);
    UnicodeString database;
    // With a host from option 10, the whole server text is the database name. Otherwise the first
    // slash divides it: db1/sales gives host db1 and database sales, and db1/a/b gives database
    // a/b. Without a slash the text is the host and the database stays empty.
    if (!FHostName.empty()) {
      host = FHostName;
      database = serverText;
    } else if (const size_t slash = serverText.find(u'/'); slash != UnicodeString::npos) {
      host = serverText.substr(0, slash);
      database = serverText.substr(slash + 1);
    } else {
      host = serverText;
    }
    // Database, port, schema and numeric limits go to the core on each connect, so changes made to
    // the fields between two sessions take effect at the next login.
    TKyConnection* core = GetCoreConnection();
    core->SetProp(prDatabase, Variant(database));
    core->SetProp(prPort, Variant(FPort));
    core->SetProp(prSchema, Variant(FSchemaName));
    core->SetProp(prBCDPrecision, Variant(IntToStr(FBCDPrecision) + u"," + IntToStr(FBCDScale)));
  } catch (...) {
    return HandleError(std::current_exception());
  }
  const Word result = TKySQLConnection::connect(host.c_str(), user, password);
  try {
    // The name is recorded whether or not the login worked, and a failure to copy it does not
    // alter the result.
    FUserName = TextOf(user);
  } catch (...) {
  }
  return result;
}

Word TPgConnection::disconnect() noexcept {
  const Word result = TKySQLConnection::disconnect();
  // Host and user are cleared whatever the result. Option 10 must therefore be given again before
  // the next connect, or the server text is split at its slash once more; the port and schema
  // fields are not touched here.
  FHostName.clear();
  FUserName.clear();
  return result;
}

// Switching SSL on raises disable, allow and prefer to require, since those modes permit an
// unencrypted session; stricter modes stay. Switching it off leaves the mode alone. Order matters
// when both are set: SSLMode=prefer followed by UseSSL ends as require, while the reverse order
// ends as prefer.
void TPgConnection::UseSSL(bool value) {
  TKyConnection* core = GetCoreConnection();
  core->SetProp(prUseSSL, Variant(value));
  if (!value) return;
  Variant mode;
  core->GetProp(prSSLMode, mode);
  switch (static_cast<TSSLMode>(mode.AsInteger())) {
    case smDisable:
    case smPrefer:
    case smAllow:
      core->SetProp(prSSLMode, Variant(static_cast<Integer>(smRequire)));
      break;
    case smRequire:
    case smVerifyCA:
    case smVerifyFull:
      break;
  }
}

Word TPgConnection::InternalSetOption(Integer id, NativeInt value) {
  switch (id) {
    case 6: {
      TKyIsolationLevel level = ilReadCommitted;
      // A refused level is reported through FErrorMsg and its own code, and the transaction keeps
      // the level it had.
      if (!ConvertDBXIsoLevelToVESK(OptionNumber(value), level)) {
        FErrorMsg = u"Isolation level " + IntToStr(OptionNumber(value)) +
                    u" is not supported: use read committed (0), repeatable read (1) or dirty read (2)";
        return dbxrIsolationNotSupported;
      }
      TKyTransaction* transaction = GetCoreConnection()->GetInternalTransaction();
      if (!transaction) throw EInvalidOperation(UnicodeString(u"The server connection has no transaction"));
      transaction->SetProp(prIsolationLevel, Variant(static_cast<Integer>(level)));
      return dbxrSuccess;
    }
    case 10: {
      UnicodeString host = OptionText(value);
      // db1:5433 gives host db1 and port 5433. If the part after the first colon is not a number,
      // the text stays whole and the port unchanged, which also keeps an IPv6 address with several
      // colons intact.
      if (const size_t colon = host.find(u':'); colon != UnicodeString::npos) {
        Integer port = 0;
        if (TryStrToInt(UnicodeStringView(host).substr(colon + 1), port)) {
          host.resize(colon);
          FPort = port;
        }
      }
      FHostName = std::move(host);
      return dbxrSuccess;
    }
    case 23:
      // Writes the same field as option 10, so the later of the two wins. A text that is not a
      // number throws before the field changes.
      FPort = StrToInt(OptionText(value));
      return dbxrSuccess;
    case 28:
      SetSchema(OptionText(value));
      return dbxrSuccess;
    case 31:
      // Caught here so that each parsing failure becomes dbxrBadCustomString. The base GetError is
      // called only to record the text, and its code is dropped. Parameters that stood before the
      // faulty one have already been applied.
      try {
        ParseIniString(OptionText(value));
      } catch (const std::exception& e) {
        TKySQLConnection::GetError(e);
        return dbxrBadCustomString;
      } catch (...) {
        return dbxrBadCustomString;
      }
      return dbxrSuccess;
    case 32:
      GetCoreConnection()->SetProp(prConnectionTimeout, Variant(OptionNumber(value)));
      return dbxrSuccess;
    case 15:
    case 204:
      GetCoreConnection()->SetProp(prCharset, Variant(OptionText(value)));
      return dbxrSuccess;
    case 102:
      // The base has to run first: it takes in the new value, and the next line passes FEnableBCD
      // on to the core.
      TKySQLConnection::InternalSetOption(id, value);
      GetCoreConnection()->SetProp(prEnableFMTBCD, Variant(FEnableBCD));
      return dbxrSuccess;
    case 110:
      GetCoreConnection()->SetProp(prIPVersion, Variant(static_cast<Integer>(GetIPVersion(OptionText(value)))));
      return dbxrSuccess;
    case 208: {
      const UnicodeString text = OptionText(value);
      GetCoreConnection()->SetProp(prBCDPrecision, Variant(text));
      Integer precision = 0;
      Integer scale = 0;
      if (!text.empty()) {
        if (const size_t comma = text.find(u','); comma != UnicodeString::npos) {
          precision = StrToInt(Trim(UnicodeStringView(text).substr(0, comma)));
          scale = StrToInt(Trim(UnicodeStringView(text).substr(comma + 1)));
        } else {
          precision = StrToInt(Trim(text));
        }
      }
      // The fields are capped at 14 and 4: 20,6 is stored as 14 and 4, a text of 10 without a
      // comma as 10 and 0, and an empty text as 0 and 0. connect and the getter for this option
      // use the fields.
      FBCDPrecision = std::min(precision, 14);
      FBCDScale = std::min(scale, 4);
      return dbxrSuccess;
    }
    case 209:
      GetCoreConnection()->SetProp(prUseUnicode, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    case 407:
      UseSSL(OptionBoolean(value));
      return dbxrSuccess;
    // Options 501 to 503 and 509 to 512 are flags held by this object; the core connection is not
    // told of them here.
    case 501: FOIDAsLargeObject = OptionBoolean(value); return dbxrSuccess;
    case 502: FExtendedFieldsInfo = OptionBoolean(value); return dbxrSuccess;
    case 503: FUnknownAsString = OptionBoolean(value); return dbxrSuccess;
    case 504:
      GetCoreConnection()->SetProp(prSSLMode, Variant(static_cast<Integer>(ParseSSLMode(OptionText(value)))));
      return dbxrSuccess;
    case 505: GetCoreConnection()->SetProp(prSSLCA, Variant(OptionText(value))); return dbxrSuccess;
    case 506: GetCoreConnection()->SetProp(prSSLCert, Variant(OptionText(value))); return dbxrSuccess;
    case 507: GetCoreConnection()->SetProp(prSSLKey, Variant(OptionText(value))); return dbxrSuccess;
    case 508: GetCoreConnection()->SetProp(prSSLCipher, Variant(OptionText(value))); return dbxrSuccess;
    case 509: FUnpreparedExecute = OptionBoolean(value); return dbxrSuccess;
    case 510: FDetectParamTypes = OptionBoolean(value); return dbxrSuccess;
    case 511: FCursorWithHold = OptionBoolean(value); return dbxrSuccess;
    case 512: FSkipTransError = OptionBoolean(value); return dbxrSuccess;
    case 513:
      // The text is parsed before SetProp is called, so an invalid name throws and the old version
      // stays in force.
      GetCoreConnection()->SetProp(prProtocolVersion,
                                   Variant(static_cast<Integer>(ParseProtocolVersion(OptionText(value)))));
      return dbxrSuccess;
    case 514:
      GetCoreConnection()->SetProp(prApplicationName, Variant(OptionText(value)));
      return dbxrSuccess;
    case 515:
      GetCoreConnection()->SetProp(prUuidWithBraces, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    case 516:
      GetCoreConnection()->SetProp(prMultipleConnections, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    case 521:
      GetCoreConnection()->SetProp(prSSLIgnoreServerCertificateValidity, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    case 522:
      GetCoreConnection()->SetProp(prSSLIgnoreServerCertificateConstraints, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    case 523:
      GetCoreConnection()->SetProp(prSSLTrustServerCertificate, Variant(OptionBoolean(value)));
      return dbxrSuccess;
    default:
      return TKySQLConnection::InternalSetOption(id, value);
  }
}

Word TPgConnection::InternalGetOption(Integer id, void* buffer, Word length, Word& outLength) {
  Variant prop;
  switch (id) {
    case 28:
      return PutTextOption(FSchemaName, buffer, length, outLength);
    case 208: {
      const Word result =
          PutTextOption(IntToStr(FBCDPrecision) + u"," + IntToStr(FBCDScale), buffer, length, outLength);
      // Turns bytes into characters: 14,4 takes 8 bytes and is reported as 4. Option 513 does the
      // same, while the schema name above keeps the length PutTextOption gave. A failed call
      // leaves the length alone.
      if (result == dbxrSuccess) outLength /= sizeof(WideChar);
      return result;
    }
    case 209:
      GetCoreConnection()->GetProp(prUseUnicode, prop);
      return PutBooleanOption(prop.AsBoolean(), buffer, length);
    // The flags written by PutByteOption fill one byte and leave outLength as it was.
    case 501: return PutByteOption(FOIDAsLargeObject, buffer, length);
    case 502: return PutByteOption(FExtendedFieldsInfo, buffer, length);
    case 503: return PutByteOption(FUnknownAsString, buffer, length);
    case 509: return PutByteOption(FUnpreparedExecute, buffer, length);
    case 510: return PutByteOption(FDetectParamTypes, buffer, length);
    case 511: return PutByteOption(FCursorWithHold, buffer, length);
    case 512: return PutByteOption(FSkipTransError, buffer, length);
    case 513: {
      GetCoreConnection()->GetProp(prProtocolVersion, prop);
      const Word result = PutTextOption(ProtocolVersionName(prop.AsInteger()), buffer, length, outLength);
      if (result == dbxrSuccess) outLength /= sizeof(WideChar);
      return result;
    }
    case 515:
      GetCoreConnection()->GetProp(prUuidWithBraces, prop);
      return PutBooleanOption(prop.AsBoolean(), buffer, length);
    case 516:
      GetCoreConnection()->GetProp(prMultipleConnections, prop);
      return PutByteOption(prop.AsBoolean(), buffer, length);
    default:
      return TKySQLConnection::InternalGetOption(id, buffer, length, outLength);
  }
}

// ---- "Custom String" ----------------------------------------------------------------------------

void TPgConnection::ParseIniString(const UnicodeString& text) {
  // Reads name=value pairs separated by semicolons and applies each as soon as it is complete, so
  // a later error does not undo earlier pairs.
  const size_t n = text.size();
  size_t pos = 0;
  // The size is unsigned, so n - 1 would wrap for an empty text; the first test prevents that.
  // After a closing semicolon pos equals n and the loop ends, which makes that semicolon optional.
  while (n > 0 && pos < n - 1) {
    const size_t equals = text.find(u'=', pos);
    if (equals == UnicodeString::npos)
      throw EConvertError(u"Parameter value missing for \"" + Trim(UnicodeStringView(text).substr(pos)) + u"\"");
    const UnicodeString name = Trim(UnicodeStringView(text).substr(pos, equals - pos));
    if (name.empty()) throw EConvertError(UnicodeString(u"Parameter name missing"));

    // The three flags describe one value: inside quotes, inside a word, and past the end of a
    // word. Blanks before and after a word are fine, but for a b the space sets wordEnded and the
    // b then throws.
    bool quoted = false;
    bool inWord = false;
    bool wordEnded = false;
    size_t i = equals + 1;
    for (; i < n; ++i) {
      const WideChar c = text[i];
      // Inside quotes every character is taken as it is, so a semicolon or an equals sign there
      // does not end the value.
      if (quoted) {
        if (c == u'"') quoted = false;
        continue;
      }
      if (c == u';') break;
      if (c <= 32) {
        if (inWord) wordEnded = true;
        inWord = false;
        continue;
      }
      if (!IsWordChar(c) || wordEnded)
        throw EConvertError(UnicodeString(u"Invalid character in non-quoted parameter value"));
      // A quote is a word character that switches quoting on.
      if (c == u'"') quoted = true;
      inWord = true;
    }
    // An open quote would take the rest of the text as this value.
    if (quoted) throw EConvertError(u"Unterminated quoted value of parameter " + name);

    UnicodeString value = Trim(UnicodeStringView(text).substr(equals + 1, i - equals - 1));
    // Tested before the quotes come off, so a missing value is an error while a pair of quotes
    // with nothing between them passes an empty text on.
    if (value.empty()) throw EConvertError(UnicodeString(u"Parameter value missing"));
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
      value = Trim(UnicodeStringView(value).substr(1, value.size() - 2));
    ProcessParam(name, value);
    // Here i is at the semicolon or at n, so this moves to the next name or past the end.
    pos = i + 1;
  }
}

// Names are compared without regard to case. UseSSL and SSLMode are handled apart because they
// need more than a plain conversion; the rest come from the table, whose flag tells whether the
// text is read as a boolean. StrToBool throws on other words, and option 31 reports that like an
// unknown name.
void TPgConnection::ProcessParam(const UnicodeString& name, const UnicodeString& value) {
  TKyConnection* core = GetCoreConnection();
  struct TKey {
    const char16_t* Name;
    Integer Prop;
    bool Boolean;
  };
  static constexpr TKey kKeys[] = {
      {u"SSLCACert", prSSLCA, false},
      {u"SSLCert", prSSLCert, false},
      {u"SSLKey", prSSLKey, false},
      {u"SSLCipher", prSSLCipher, false},
      {u"SSLIgnoreServerCertificateValidity", prSSLIgnoreServerCertificateValidity, true},
      {u"SSLIgnoreServerCertificateConstraints", prSSLIgnoreServerCertificateConstraints, true},
      {u"SSLTrustServerCertificate", prSSLTrustServerCertificate, true},
      {u"prSSLIgnoreServerCertificateInsecurity", prSSLIgnoreServerCertificateInsecurity, true},
  };
  if (SameText(name, u"UseSSL")) {
    UseSSL(StrToBool(value));
    return;
  }
  if (SameText(name, u"SSLMode")) {
    core->SetProp(prSSLMode, Variant(static_cast<Integer>(ParseSSLMode(value))));
    return;
  }
  for (const TKey& key : kKeys) {
    if (!SameText(name, key.Name)) continue;
    core->SetProp(key.Prop, key.Boolean ? Variant(StrToBool(value)) : Variant(value));
    return;
  }
  throw EConvertError(u"Parameter name is unknown - " + name);
}

// ==== Entry point ===============================================================================

extern "C" Integer getSQLDriverPostgreSQL(const WideChar*, const WideChar*, void** driver) noexcept {
  // With nowhere to put the driver there is nothing to do, and the call still reports success.
  if (!driver) return dbxrSuccess;
  *driver = nullptr;
  try {
    // One reference for each call: the older generation releases it through the table, the
    // flat API's loader keeps it as its own.
    *driver = Driver30Reference(AcquireProcessDriver(&CreatePgDriver));
  } catch (...) {
    // No driver: the loader sees none and reports it.
  }
  // The code is success even when no driver could be made, so a caller must test the returned
  // pointer rather than this result.
  return dbxrSuccess;
}
