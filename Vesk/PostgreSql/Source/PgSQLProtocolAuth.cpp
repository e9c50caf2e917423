// Authentication of the protocol engine: the loop over the server's authentication requests
// and the answers of protocol 3.0 (cleartext, crypt, MD5, SCRAM-SHA-256 with and without
// channel binding; SSPI in Windows builds).
#include "PgSQLProtocol.h"

#include "KySspi.h"
#include "KyVioTcpSSL.h"
#include "PgCrypt.h"
#include "RtlExcept.h"
#include "RtlSystem.h"

#include <string>

namespace {

enum : Integer {
  AuthOk = 0,
  AuthKerberosV4 = 1,
  AuthKerberosV5 = 2,
  AuthCleartext = 3,
  AuthCrypt = 4,
  AuthMD5 = 5,
  AuthSCM = 6,
  AuthGSS = 7,
  AuthGSSContinue = 8,
  AuthSSPI = 9,
  AuthSASL = 10,
  AuthSASLContinue = 11,
  AuthSASLFinal = 12
};

// A SASL message larger than this is no SCRAM message.
constexpr Integer MaxSaslMessage = 65536;
// Until the login has succeeded no server message may be longer than this: an
// authentication request with its SASL or SSPI data, an error or a notice. (libpq is
// stricter still for errors.)
constexpr Integer MaxLoginMessage = MaxSaslMessage + 1024;
// At most this much of the server's mechanism list is quoted in an error text.
constexpr std::size_t MaxQuotedMechanisms = 256;

[[noreturn]] void AuthenticationFailed() { throw Exception(std::string_view("Authentication failed")); }

[[noreturn]] void UnknownAuthMethod(const UnicodeString& detail = {}) {
  throw EPgError(sFatal, detail.empty() ? UnicodeString(u"Unknown auth method") : u"Unknown auth method: " + detail);
}

std::span<const Byte> AsBytes(const std::string& s) { return {reinterpret_cast<const Byte*>(s.data()), s.size()}; }

// A password message leaves no copy of what it carried in the write buffer, whether it was
// sent or not, nor in storage the buffer outgrew while it was written.
class TWipeWriteBuffer {
public:
  explicit TWipeWriteBuffer(TPgSQLNet& net) noexcept : FNet(net) { FNet.SetSecretWrites(true); }
  ~TWipeWriteBuffer() { FNet.WipeWriteBuffer(); }
  TWipeWriteBuffer(const TWipeWriteBuffer&) = delete;
  TWipeWriteBuffer& operator=(const TWipeWriteBuffer&) = delete;

private:
  TPgSQLNet& FNet;
};

// The bound of what the server may send before the login, for the time of one
// authentication; the bound that was set before comes back afterwards.
class TLoginReceiveLimit {
public:
  explicit TLoginReceiveLimit(TPgSQLNet& net) noexcept : FNet(net), FSaved(net.ReceiveLimit()) {
    FNet.SetReceiveLimit(MaxLoginMessage);
  }
  ~TLoginReceiveLimit() { FNet.SetReceiveLimit(FSaved); }
  TLoginReceiveLimit(const TLoginReceiveLimit&) = delete;
  TLoginReceiveLimit& operator=(const TLoginReceiveLimit&) = delete;

private:
  TPgSQLNet& FNet;
  Integer FSaved;
};

}  // namespace

// ---- The loop ------------------------------------------------------------------------------------

Integer TPgSQLProtocol::ReadAuthRequest() {
  for (;;) {
    if (FNet->InMessage()) FNet->SkipMessage();
    const AnsiChar t = FNet->ReadAnsiChar();
    FLastMessageType = t;
    switch (t) {
      case 'R':
        GetSize();
        return FNet->ReadInt32();
      case 'E': {
        std::unique_ptr<EPgError> e = ReadError(true, false);
        if (FNet->InMessage()) FNet->EndMessage();
        SetProtocolState(psError);
        throw EPgError(*e);
      }
      case 'N': {
        std::unique_ptr<EPgError> notice = ReadError(false, false);
        if (FNet->InMessage()) FNet->EndMessage();
        if (FOnNotice) {
          TPgErrors notices;
          notices.Add(std::move(notice));
          FOnNotice(notices);
        }
        break;
      }
      default:
        FNet->ProtocolViolation(u"Unexpected server response");
    }
  }
}

void TPgSQLProtocol::Authenticate(const UnicodeString& userName, const UnicodeString& password) {
  SetProtocolState(psAuthenticating);
  const TLoginReceiveLimit limit(*FNet);
  for (;;) {
    const Integer code = ReadAuthRequest();
    if (!AcceptsAuthRequest(code)) UnknownAuthMethod();
    switch (code) {
      case AuthOk:
        if (FNet->InMessage()) FNet->EndMessage();
        SetProtocolState(psAuthenticated);
        return;
      case AuthCleartext:
        if (FNet->InMessage()) FNet->EndMessage();
        AuthenticateClearText(password);
        break;
      case AuthCrypt:
        AuthenticateCrypt(password);
        break;
      case AuthMD5:
        AuthenticateMD5(userName, password);
        break;
      case AuthSSPI: {
        if (FNet->InMessage()) FNet->EndMessage();
#ifdef _WIN32
        auto check = [](Integer status) {
          if (status != 0) throw Exception(SysErrorMessage(status));
        };
        auto send = [this](const TBytes& token) {
          PutMsgStart('p');
          FNet->WriteBytes(token);
          PutMsgEnd();
          Flush();
        };
        TKyNTLMAuth sspi;
        check(sspi.Initialize());
        TBytes token;
        check(sspi.StartAuthentication(token));
        send(token);
        ReadAuthRequest();  // GSSContinue with the server's token
        const Integer n = FNet->MessageBytesLeft();
        // A token is sized by the peer: no larger than a SASL message may be.
        if (n > MaxSaslMessage) {
          FNet->ProtocolViolation(u"Protocol error: an SSPI token of " + FromLatin1(std::to_string(n)) +
                                  u" bytes is longer than allowed (at most " +
                                  FromLatin1(std::to_string(MaxSaslMessage)) + u" bytes)");
        }
        TBytes serverToken(static_cast<size_t>(n));
        if (n > 0) FNet->ReadBytes(serverToken.data(), 0, n);
        FNet->EndMessage();
        TBytes answer;
        check(sspi.FinishAuthentication(serverToken, answer));
        send(answer);
        break;
#else
        throw EPgError(sFatal, u"SSPI authentication is not supported on this platform");
#endif
      }
      case AuthSASL: {
        // The mechanism names, up to the empty name that ends the list.
        std::vector<AnsiString> mechanisms;
        for (;;) {
          AnsiString name = FNet->ReadAnsiString();
          if (name.empty()) break;
          mechanisms.push_back(std::move(name));
        }
        if (FNet->InMessage()) FNet->EndMessage();
        auto offered = [&](const char* name) {
          for (const AnsiString& m : mechanisms)
            if (m == name) return true;
          return false;
        };
        // Channel binding whenever the channel is TLS and the server can do it; never on a
        // plain channel, where there is no certificate to bind to.
        if (SecureChannel() && offered("SCRAM-SHA-256-PLUS")) {
          AuthenticateScram(userName, password, true);
        } else if (offered("SCRAM-SHA-256")) {
          AuthenticateScram(userName, password, false);
        } else {
          std::string list;
          for (const AnsiString& m : mechanisms) {
            if (list.size() + m.size() > MaxQuotedMechanisms) {
              list += list.empty() ? "..." : ", ...";
              break;
            }
            if (!list.empty()) list += ", ";
            list += m;
          }
          UnknownAuthMethod(u"the server offers only the SASL mechanisms " + (list.empty() ? UnicodeString(u"(none)") : FromUtf8(list)) +
                            (SecureChannel() ? u"" : u" on a connection without TLS"));
        }
        break;
      }
      case AuthKerberosV4:
      case AuthKerberosV5:
      case AuthSCM:
      case AuthGSS:
      case AuthGSSContinue:
      case AuthSASLContinue:
      case AuthSASLFinal:
      default:
        UnknownAuthMethod();
    }
  }
}

// ---- Answers of protocol 3.0 ---------------------------------------------------------------------

void TPgSQLProtocol30::AuthenticateClearText(const UnicodeString& password) {
  std::string pw = ToUtf8(password);
  const TWipeWriteBuffer wipe(*FNet);
  try {
    PutMsgStart('p');
    FNet->WriteAnsiString(pw);
    PutMsgEnd();
  } catch (...) {
    SecureZeroMemory(pw.data(), pw.size());
    throw;
  }
  SecureZeroMemory(pw.data(), pw.size());
  Flush();
}

void TPgSQLProtocol30::AuthenticateCrypt(const UnicodeString& password) {
  Byte salt[2];
  FNet->ReadBytes(salt, 0, 2);
  if (FNet->InMessage()) FNet->EndMessage();
  std::string pw = ToUtf8(password);
  TBytes hash = TUnixCrypt::Crypt(salt, AsBytes(pw));
  SecureZeroMemory(pw.data(), pw.size());
  const TWipeWriteBuffer wipe(*FNet);
  PutMsgStart('p');
  FNet->WriteBytes(hash);
  FNet->WriteByte(0);
  PutMsgEnd();
  SecureZeroMemory(hash.data(), hash.size());
  Flush();
}

void TPgSQLProtocol30::AuthenticateMD5(const UnicodeString& userName, const UnicodeString& password) {
  Byte salt[4];
  FNet->ReadBytes(salt, 0, 4);
  if (FNet->InMessage()) FNet->EndMessage();
  TBytes hash = CalMD5PasswordHash(userName, password, salt);
  const TWipeWriteBuffer wipe(*FNet);
  PutMsgStart('p');
  FNet->WriteBytes(hash);
  FNet->WriteByte(0);
  PutMsgEnd();
  SecureZeroMemory(hash.data(), hash.size());
  Flush();
}

void TPgSQLProtocol30::AuthenticateScram(const UnicodeString& /*userName*/, const UnicodeString& password,
                                         bool channelBinding) {
  TKyVioTcpSSL* tls = SecureChannel();
  TScramChannelBinding binding = channelBinding ? TScramChannelBinding::TlsServerEndPoint
                                 : tls          ? TScramChannelBinding::ClientSupported
                                                : TScramChannelBinding::None;
  TBytes endPointHash;
  if (binding == TScramChannelBinding::TlsServerEndPoint) {
    if (!tls) AuthenticationFailed();
    try {
      endPointHash = tls->GetPeerCertificateHash();
    } catch (const std::exception&) {
      AuthenticationFailed();
    }
  }
  // The user name travels in the startup message; the server ignores the one of SCRAM.
  TPgScramClient scram(ToUtf8(password), binding, std::move(endPointHash), FScramClientNonce);

  // SASLInitialResponse: mechanism, length of the first message, the message.
  const AnsiString first = scram.ClientFirstMessage();
  PutMsgStart('p');
  FNet->WriteAnsiString(scram.MechanismName());
  FNet->WriteInt32(static_cast<Integer>(first.size()));
  FNet->WriteBytes(first.data(), 0, static_cast<Integer>(first.size()));
  PutMsgEnd();
  Flush();

  auto readSasl = [this](Integer expected) {
    const Integer code = ReadAuthRequest();
    if (code != expected) {
      // AuthenticationOk before the server has proved that it knows the password would let
      // anyone in the middle stand in for the server.
      if (code == AuthOk) AuthenticationFailed();
      FNet->ProtocolViolation(u"Unexpected server response");
    }
    const Integer n = FNet->MessageBytesLeft();
    if (n > MaxSaslMessage) {
      FNet->ProtocolViolation(u"Protocol error: a SASL message of " + FromLatin1(std::to_string(n)) +
                              u" bytes is longer than SCRAM allows (at most " +
                              FromLatin1(std::to_string(MaxSaslMessage)) + u" bytes)");
    }
    std::string data(static_cast<size_t>(n), '\0');
    if (n > 0) FNet->ReadBytes(data.data(), 0, n);
    if (FNet->InMessage()) FNet->EndMessage();
    return data;
  };

  const std::string serverFirst = readSasl(AuthSASLContinue);
  std::string final = scram.ClientFinalMessage(serverFirst);
  {
    const TWipeWriteBuffer wipe(*FNet);
    PutMsgStart('p');
    FNet->WriteBytes(final.data(), 0, static_cast<Integer>(final.size()));
    PutMsgEnd();
    SecureZeroMemory(final.data(), final.size());
    Flush();
  }

  // A wrong password arrives here as the server's own error, which goes to the caller.
  const std::string serverFinal = readSasl(AuthSASLFinal);
  scram.VerifyServerFinal(serverFinal);
}
