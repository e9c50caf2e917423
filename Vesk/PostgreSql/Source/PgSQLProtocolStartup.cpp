// Connection start-up of the protocol engine: the channel per SSL mode, the SSL request, the
// startup message, the retries of a connect, the version query, Terminate, and the table of
// PostgreSQL encoding names and code pages.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "KyVioTcp.h"
#include "KyVioTcpSSL.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <limits>

namespace {

constexpr Integer SSLRequestCode = 80877103;
constexpr Integer ProtocolVersion30 = 196608;

struct TEncodingRow {
  Integer CodePage;
  const char16_t* Name;
};

// Searched from the top: the first row of a name or a code page wins.
constexpr TEncodingRow EncodingTable[] = {
    {866, u"WIN866"},         {874, u"WIN874"},          {936, u"GBK"},            {949, u"UHC"},
    {950, u"BIG5"},           {1361, u"JOHAB"},          {1250, u"WIN1250"},       {1251, u"WIN1251"},
    {1252, u"WIN1252"},       {1253, u"WIN1253"},        {1254, u"WIN1254"},       {1255, u"WIN1255"},
    {1256, u"WIN1256"},       {1257, u"WIN1257"},        {1258, u"WIN1258"},       {20866, u"KOI8R"},
    {21866, u"KOI8U"},        {28595, u"ISO_8859_5"},    {28596, u"ISO_8859_6"},   {28597, u"ISO_8859_7"},
    {28598, u"ISO_8859_8"},   {28591, u"LATIN1"},        {28592, u"LATIN2"},       {28593, u"LATIN3"},
    {28594, u"LATIN4"},       {28599, u"LATIN5"},        {28600, u"LATIN6"},       {28603, u"LATIN7"},
    {28604, u"LATIN8"},       {28605, u"LATIN9"},        {54936, u"GB18030"},      {932, u"SJIS"},
    {20932, u"EUC_JIS_2004"}, {50220, u"EUC_JIS_2004"},  {50221, u"EUC_JIS_2004"}, {50222, u"EUC_JIS_2004"},
    {51932, u"EUC_JP"},       {51936, u"EUC_CN"},        {51949, u"EUC_KR"},       {51950, u"EUC_TW"},
    {65001, u"UTF8"}};

UnicodeString ForwardSlashes(UnicodeString path) {
  for (char16_t& c : path)
    if (c == u'\\') c = u'/';
  return path;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The digits as a number; one too large for 32 bits saturates.
Integer DigitsValue(UnicodeStringView digits) {
  Int64 v = 0;
  for (char16_t c : digits) {
    v = v * 10 + (c - u'0');
    if (v > std::numeric_limits<Integer>::max()) return std::numeric_limits<Integer>::max();
  }
  return static_cast<Integer>(v);
}

UnicodeString ForciblyClosedText(const UnicodeString& database) {
  UnicodeString text = u"The server forcibly closed the connection";
  if (database.empty()) text += u". Try to specify the database name in the connection settings.";
  return text;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------------------

void TPgSQLProtocol::SetSSLOptions(_TSSLMode sslMode, const TSSLOptions* sslOptions) {
  FSSLMode = sslMode;
  FSSLOptions = sslOptions;
}

TKyVioTcpSSL* TPgSQLProtocol::SecureChannel() const noexcept {
  auto* tls = FNet ? dynamic_cast<TKyVioTcpSSL*>(FNet->Vio()) : nullptr;
  return tls && tls->isSecure() ? tls : nullptr;
}

// ---- Connect -------------------------------------------------------------------------------------

void TPgSQLProtocol::Connect(const UnicodeString& server, Integer port, Integer connectionTimeout,
                             const UnicodeString& database, const UnicodeString& userName,
                             const UnicodeString& password, const UnicodeString& applicationName,
                             TIPVersion ipVersion) {
  FServer = server;
  FPort = port;
  FConnectionTimeout = connectionTimeout;
  FIPVersion = ipVersion;
  // Nothing of an earlier server's version may survive into this conversation.
  FServerVersionFull.clear();
  FServerVersion.clear();
  FMajorServerVersion = 0;
  FMinorServerVersion = 0;
  FIsRedshiftServer = false;
  FProcessID = 0;
  FKey = 0;

  bool useSSL = false;
  UnicodeString sendApplicationName = applicationName;
  try {
    for (;;) {
      StartConnection(useSSL, database, userName, sendApplicationName);

      try {
        Authenticate(userName, password);
      } catch (const EPgError& e) {
        // allow: a server that refuses the plain connection gets a second one with TLS.
        if (!useSSL && FSSLMode == _smAllow && e.Severity() == sFatal) {
          useSSL = true;
          continue;
        }
        if (!e.Message().empty()) throw;
        throw EPgError(sFatal, static_cast<const EKyError&>(e).ErrorCode(), ForciblyClosedText(database));
      } catch (const Exception& e) {
        if (!useSSL && FSSLMode == _smAllow) {
          useSSL = true;
          continue;
        }
        if (!e.Message().empty()) throw;
        throw Exception(ForciblyClosedText(database));
      }
      // Never report a connection that did not log in as connected.
      if (FProtocolState != psAuthenticated)
        throw EPgError(sFatal, u"The server did not complete the authentication");

      try {
        ProcessMessageQueue('K', false);
      } catch (const EPgError& e) {
        // A server that does not know the parameter application_name: once more without it.
        if (e.Severity() == sFatal && e.ErrorCode() == u"42704" && !sendApplicationName.empty()) {
          sendApplicationName.clear();
          continue;
        }
        throw;
      }
      // Parameter reports and notices through ReadyForQuery (a server without
      // BackendKeyData has already sent it).
      if (FLastMessageType != 'Z') ProcessMessageQueue('Z', false);
      if (FProtocolState != psIsReadyForQuery)
        throw EPgError(sFatal, u"The server did not become ready for queries");

      ReadServerVersion();
      return;
    }
  } catch (...) {
    // A failed connect leaves no half-open conversation behind.
    if (FNet) FNet->SetVio(nullptr);
    throw;
  }
}

void TPgSQLProtocol::StartConnection(bool useSSL, const UnicodeString& database, const UnicodeString& userName,
                                     const UnicodeString& applicationName) {
  FNet->SetVio(CreateVio());
  FNet->DiscardWriteBuffer();
  FActiveError.reset();
  FActiveNotices.reset();
  ResetConversationState();
  FBodyPending = false;
  FLastMessageType = 0;
  SetProtocolState(psNone);
  FNet->Vio()->SetTimeout(FConnectionTimeout);
  FNet->Vio()->Connect();
  if (useSSL || FSSLMode == _smRequire || FSSLMode == _smPrefer || FSSLMode == _smVerifyCA ||
      FSSLMode == _smVerifyFull)
    SendSSLRequest();
  SendStartUpMsg(database, userName, applicationName);
}

std::unique_ptr<TKyVio> TPgSQLProtocol::CreateVio() {
  if (FSSLMode == _smDisable) return std::make_unique<TKyVioTcp>(nullptr, UnicodeString(), FServer, FPort, FIPVersion);

  UnicodeString key, cert, ca, cipher;
  if (FSSLOptions) {
    key = ForwardSlashes(FSSLOptions->Key());
    cert = ForwardSlashes(FSSLOptions->Cert());
    ca = ForwardSlashes(FSSLOptions->CA());
    cipher = FSSLOptions->Cipher();
  }
  const bool verifyCA = FSSLMode == _smVerifyCA || FSSLMode == _smVerifyFull;
  // These modes promise a checked server: without a CA to check against there is no
  // connection at all.
  if (verifyCA && ca.empty()) {
    throw EPgError(sFatal, UnicodeString(u"SSL mode ") + (FSSLMode == _smVerifyCA ? u"verify-ca" : u"verify-full") +
                               u" requires a CA certificate file");
  }
  auto vio = std::make_unique<TKyVioTcpSSL>(FServer, FPort, key, cert, ca, UnicodeString(), cipher, FIPVersion);
  if (verifyCA) vio->SetVerifyPeer(true);
  if (FSSLMode == _smVerifyFull) vio->SetVerifyHostName(true);
  return vio;
}

void TPgSQLProtocol::SendSSLRequest() {
  FNet->WriteInt32(8);
  FNet->WriteInt32(SSLRequestCode);
  Flush();
  Byte answer = 0;
  try {
    answer = FNet->ReadByte();
  } catch (const EPgError& e) {
    // A server that hangs up on the request says nothing: the reason comes from here.
    if (!e.Message().empty()) throw;
    throw EPgError(sFatal, static_cast<const EKyError&>(e).ErrorCode(),
                   u"The server closed the connection during the SSL request");
  }
  if (answer == 'S') {
    // Bytes that came with the answer were sent before TLS: whoever sent them is not
    // protected by it, so they are refused rather than read as the server's.
    if (FNet->GetReadBufferAvailable() > 0)
      FNet->ProtocolViolation(u"Protocol error: the server sent unencrypted data after its SSL response");
    auto* tls = dynamic_cast<TKyVioTcpSSL*>(FNet->Vio());
    KY_ASSERT(tls != nullptr);
    tls->SetisSecure(true);
    return;
  }
  if (FSSLMode == _smRequire || FSSLMode == _smVerifyCA || FSSLMode == _smVerifyFull)
    throw EPgError(sFatal, u"SSL connection is not allowed");
}

void TPgSQLProtocol30::SendStartUpMsg(const UnicodeString& database, const UnicodeString& userName,
                                      const UnicodeString& applicationName) {
  // The startup message has no type byte: only the length block.
  FNet->EnterSizeBlock();
  FNet->WriteInt32(ProtocolVersion30);
  FNet->WriteAnsiString("user");
  FNet->WriteAnsiString(ToUtf8(userName));
  FNet->WriteAnsiString("database");
  FNet->WriteAnsiString(ToUtf8(database));
  if (!applicationName.empty()) {
    FNet->WriteAnsiString("application_name");
    FNet->WriteAnsiString(ToUtf8(applicationName));
  }
  FNet->WriteByte(0);
  FNet->LeaveSizeBlock(true);
  Flush();
}

// ---- Server version ------------------------------------------------------------------------------

void TPgSQLProtocol::ReadServerVersion() {
  TPgSQLResultSet rs(this);
  rs.Open(u"SELECT VERSION()");
  KY_ASSERT_MSG(rs.RecordsCount() == 1 && rs.FieldsCount() >= 1, "Unable to get server version");
  ParseServerVersion(rs.GetValue(0, 0));
}

void TPgSQLProtocol::ParseServerVersion(const UnicodeString& versionText) {
  FServerVersionFull = versionText;
  FIsRedshiftServer = versionText.find(u"Redshift") != UnicodeString::npos;

  // The word between the first and the second blank or comma.
  const UnicodeString::size_type first = versionText.find_first_of(u" ,");
  if (first != UnicodeString::npos) {
    const UnicodeString::size_type second = versionText.find_first_of(u" ,", first + 1);
    if (second != UnicodeString::npos) FServerVersion = versionText.substr(first + 1, second - first - 1);
  }

  const UnicodeStringView word(FServerVersion);
  size_t i = 0;
  while (i < word.size() && IsDigit(word[i])) ++i;
  if (i == word.size()) return;  // no non-digit: nothing to take
  FMajorServerVersion = DigitsValue(word.substr(0, i));
  size_t j = i;
  while (j < word.size() && !IsDigit(word[j])) ++j;
  size_t k = j;
  while (k < word.size() && IsDigit(word[k])) ++k;
  if (k > j && k < word.size()) FMinorServerVersion = DigitsValue(word.substr(j, k - j));
}

// ---- Disconnect ----------------------------------------------------------------------------------

void TPgSQLProtocol::Disconnect() {
  if (!FNet) return;
  // The background reader must be off the channel before it goes.
  if (FReader) FReader->Stop();
  try {
    if (FNet->Vio()) {
      FNet->DiscardWriteBuffer();
      try {
        // Terminate: the same five bytes in both protocol versions.
        FNet->WriteAnsiChar('X');
        FNet->WriteInt32(4);
        Flush();
      } catch (const EPgError&) {
        // The server may be gone already.
      }
    }
  } catch (...) {
    FNet->SetVio(nullptr);
    throw;
  }
  FNet->SetVio(nullptr);
}

// ---- Encodings -----------------------------------------------------------------------------------

Integer TPgSQLProtocol::EncodingToCodePage(const UnicodeString& name) {
  if (name.empty()) return 0;
  for (const TEncodingRow& row : EncodingTable)
    if (SameText(UnicodeStringView(name), UnicodeStringView(row.Name))) return row.CodePage;
  return 0;
}

UnicodeString TPgSQLProtocol::CodePageToEncoding(Integer codePage) {
  for (const TEncodingRow& row : EncodingTable)
    if (row.CodePage == codePage) return row.Name;
  return {};
}

UnicodeString TPgSQLProtocol::AnsiCodePageToEncoding() { return CodePageToEncoding(static_cast<Integer>(GetACP())); }
