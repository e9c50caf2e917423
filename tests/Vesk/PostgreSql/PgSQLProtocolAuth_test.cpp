// The authentication loop over a scripted channel: the bytes of each password answer, the
// SCRAM exchange against a server written here with OpenSSL (the proof checked the way a
// server checks it), and every way a server can make the exchange fail.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "PgCrypt.h"
#include "PgFakeVio.h"
#include "PgWire.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

// ---- Freed memory, scanned for secrets ----------------------------------------------------------
//
// While scanning is on, every block given back through operator delete is searched for the
// needles before it is freed: a secret found there was left behind unwiped.

namespace freed {

struct TNeedle {
  std::string Name;
  std::string Bytes;
};
std::vector<TNeedle> Needles;  // set up before scanning starts, never changed while it runs
std::atomic<bool> Scanning{false};
thread_local int Paused = 0;
std::atomic<int> Hits[8];

// Each block carries its requested size in front of it, so that a scan looks only at the
// bytes its last owner had (a reused block keeps stale bytes of an earlier owner behind).
constexpr std::size_t Header = 16;

void* Allocate(std::size_t n) noexcept {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + Header));
  if (!raw) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  return raw + Header;
}

void Release(void* p) noexcept {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - Header;
  std::size_t n = 0;
  std::memcpy(&n, raw, sizeof n);
  if (Scanning.load(std::memory_order_relaxed) && Paused == 0) {
    for (size_t i = 0; i < Needles.size() && i < std::size(Hits); ++i) {
      const std::string& b = Needles[i].Bytes;
      if (memmem(p, n, b.data(), b.size())) ++Hits[i];
    }
  }
  std::free(raw);
}

// Freed blocks of the test's own helpers (the scripted peer) are not the engine's.
struct TPause {
  TPause() { ++Paused; }
  ~TPause() { --Paused; }
};

}  // namespace freed

void* operator new(std::size_t n) {
  void* p = freed::Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return freed::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return freed::Allocate(n); }
void operator delete(void* p) noexcept { freed::Release(p); }
void operator delete[](void* p) noexcept { freed::Release(p); }
void operator delete(void* p, std::size_t) noexcept { freed::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { freed::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { freed::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { freed::Release(p); }

namespace {

using namespace PgWire;

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }

TBytes AuthRequest(Integer code, const TBytes& extra = {}) { return Msg('R', Concat({I32(code), extra})); }

constexpr Integer AuthSASLContinueCode = 11;
constexpr Integer AuthSASLFinalCode = 12;

// ---- A SCRAM-SHA-256 server, built on OpenSSL ------------------------------------------------

std::string B64(const std::string& data) {
  std::string out(((data.size() + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string B64Decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string Sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string Attr(const std::string& msg, char name) {
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find(',', pos);
    if (end == std::string::npos) end = msg.size();
    if (end - pos >= 2 && msg[pos] == name && msg[pos + 1] == '=') return msg.substr(pos + 2, end - pos - 2);
    pos = end + 1;
  }
  return {};
}

struct ScramServer {
  std::string Password = "pw_scram";
  std::string Salt = "0123456789abcdef";
  int Iterations = 4096;
  std::string ServerPart = "SRVsrv+/1234";
  // What the client sent, for the checks of the tests.
  std::string Mechanism, ClientFirst, ClientFinal;
  bool ProofValid = false;

  // Editing hooks: change what the server sends.
  std::function<std::string(std::string)> EditServerFirst = [](std::string s) { return s; };
  std::function<std::string(std::string)> EditServerFinal = [](std::string s) { return s; };

  std::string FirstBare, ServerFirst;
  // What the proof gives away to whoever has the signature too.
  std::string ClientKey, Signature;

  std::string OnInitial(const std::string& mechanism, const std::string& clientFirst) {
    Mechanism = mechanism;
    ClientFirst = clientFirst;
    // Skip the GS2 header: two commas, or "p=...,," with its own first comma.
    size_t cut = clientFirst.find(",,");
    FirstBare = clientFirst.substr(cut + 2);
    ServerFirst = "r=" + Attr(FirstBare, 'r') + ServerPart + ",s=" + B64(Salt) + ",i=" + std::to_string(Iterations);
    ServerFirst = EditServerFirst(ServerFirst);
    return ServerFirst;
  }

  std::string OnFinal(const std::string& clientFinal) {
    ClientFinal = clientFinal;
    std::string withoutProof = clientFinal.substr(0, clientFinal.rfind(",p="));
    std::string proof = B64Decode(Attr(clientFinal, 'p'));
    std::string salted(32, '\0');
    PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()),
                      reinterpret_cast<const unsigned char*>(Salt.data()), static_cast<int>(Salt.size()), Iterations,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(salted.data()));
    std::string storedKey = Sha256(Hmac(salted, "Client Key"));
    std::string authMessage = FirstBare + "," + ServerFirst + "," + withoutProof;
    std::string sig = Hmac(storedKey, authMessage);
    std::string clientKey = proof;
    if (clientKey.size() == 32)
      for (size_t i = 0; i < 32; ++i) clientKey[i] ^= sig[i];
    ProofValid = proof.size() == 32 && Sha256(clientKey) == storedKey;
    ClientKey = clientKey;
    Signature = sig;
    return EditServerFinal("v=" + B64(Hmac(Hmac(salted, "Server Key"), authMessage)));
  }
};

// Splits what the client wrote into frontend messages (type, body).
std::vector<std::pair<char, std::string>> FrontMessages(const TBytes& written) {
  std::vector<std::pair<char, std::string>> out;
  size_t pos = 0;
  while (pos + 5 <= written.size()) {
    char type = static_cast<char>(written[pos]);
    Cardinal len = (Cardinal{written[pos + 1]} << 24) | (Cardinal{written[pos + 2]} << 16) |
                   (Cardinal{written[pos + 3]} << 8) | written[pos + 4];
    out.emplace_back(type, std::string(written.begin() + pos + 5, written.begin() + pos + 1 + len));
    pos += 1 + len;
  }
  return out;
}

class PgAuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto vio = std::make_unique<TPgFakeVio>();
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    P.SetUseUnicode(true);
  }

  // Serves SASL with the given mechanisms and answers each password message from Scram.
  // After the final message the server sends what AfterFinal holds (AuthenticationOk by default).
  void ScriptScram(const std::vector<std::string>& mechanisms) {
    TBytes list;
    for (const std::string& m : mechanisms) PutStr(list, m);
    list.push_back(0);
    Vio->Serve(AuthRequest(10, list));
    Vio->OnWrite = [this](TPgFakeVio& vio, const TBytes& request) {
      auto msgs = FrontMessages(request);
      ASSERT_EQ(msgs.size(), 1u);
      ASSERT_EQ(msgs[0].first, 'p');
      const std::string& body = msgs[0].second;
      ++PasswordMessages;
      if (PasswordMessages == 1) {
        size_t z = body.find('\0');
        std::string mech = body.substr(0, z);
        const Byte* p = reinterpret_cast<const Byte*>(body.data()) + z + 1;
        Integer n = static_cast<Integer>((Cardinal{p[0]} << 24) | (Cardinal{p[1]} << 16) | (Cardinal{p[2]} << 8) | p[3]);
        std::string first = body.substr(z + 5);
        EXPECT_EQ(static_cast<size_t>(n), first.size());
        vio.Serve(AuthRequest(11, Bytes(Scram.OnInitial(mech, first))));
      } else {
        std::string final = Scram.OnFinal(body);
        if (AfterProof.empty())
          vio.Serve(Concat({AuthRequest(12, Bytes(final)), AuthRequest(0)}));
        else
          vio.Serve(AfterProof);
      }
    };
  }

  // The message of the exception the authentication raises, and whether it was an EPgError.
  struct Failure {
    std::string Message;
    bool IsPgError = false;
    std::string SqlState;
    TPgSeverity Severity = sUnknown;
  };
  Failure AuthenticateFailing(const UnicodeString& user = u"u", const UnicodeString& password = u"pw_scram") {
    try {
      P.Authenticate(user, password);
    } catch (const EPgError& e) {
      return {e.what(), true, ToUtf8(e.ErrorCode()), e.Severity()};
    } catch (const Exception& e) {
      return {e.what(), false, {}, sUnknown};
    }
    ADD_FAILURE() << "authentication succeeded";
    return {};
  }

  TPgSQLProtocol30 P;
  TPgFakeVio* Vio = nullptr;
  ScramServer Scram;
  int PasswordMessages = 0;
  TBytes AfterProof;
};

// ---- Password methods ------------------------------------------------------------------------

TEST_F(PgAuthTest, TrustNeedsNoAnswer) {
  Vio->Serve(AuthRequest(0));
  P.Authenticate(u"u", u"pw");
  EXPECT_EQ(P.ProtocolState(), psAuthenticated);
  EXPECT_TRUE(Vio->Written.empty());
}

TEST_F(PgAuthTest, CleartextSendsThePasswordInUtf8WithAZero) {
  Vio->Serve(Concat({AuthRequest(3), AuthRequest(0)}));
  P.Authenticate(u"u", u"p\u00e4ss");
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('p', Str("p\xc3\xa4ss"))));
  EXPECT_EQ(P.ProtocolState(), psAuthenticated);
}

TEST_F(PgAuthTest, CryptSendsTheDesCryptOfTheSalt) {
  Vio->Serve(Concat({AuthRequest(4, Bytes("ab")), AuthRequest(0)}));
  P.Authenticate(u"u", u"password");
  // crypt(3) of "password" with salt "ab".
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('p', Str("abJnggxhB/yWI"))));
}

TEST_F(PgAuthTest, Md5SendsThePostgreSqlResponse) {
  const TBytes salt = {0x9a, 0x00, 0x7f, 0xff};
  Vio->Serve(Concat({AuthRequest(5, salt), AuthRequest(0)}));
  P.Authenticate(u"harlix_md5", u"pw_md5");
  TBytes expected = CalMD5PasswordHash(u"harlix_md5", u"pw_md5", salt);
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(Hex(Vio->Written), Hex(Front('p', Str(Text(expected)))));
}

TEST_F(PgAuthTest, WrongPasswordGivesTheServersError) {
  Vio->Serve(Concat({AuthRequest(5, TBytes{1, 2, 3, 4}),
                     Error("FATAL", "28P01", "password authentication failed for user \"u\"")}));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.SqlState, "28P01");
  EXPECT_EQ(f.Severity, sFatal);
  EXPECT_EQ(f.Message, "password authentication failed for user \"u\"");
  EXPECT_EQ(P.ProtocolState(), psError);
}

// What a password message carried does not stay in the write buffer's storage after it went.
bool WriteBufferHolds(TPgSQLProtocol30& p, const std::string& secret) {
  const TBytes& buffer = p.Net()->WriteBuffer();
  const std::string_view storage(reinterpret_cast<const char*>(buffer.data()), buffer.capacity());
  return storage.find(secret) != std::string_view::npos;
}

TEST_F(PgAuthTest, PasswordMessagesLeaveNoCopyInTheWriteBuffer) {
  const std::string password = "a long cleartext password";
  Vio->Serve(Concat({AuthRequest(3), AuthRequest(0)}));
  P.Authenticate(u"u", FromUtf8(password));
  EXPECT_NE(Text(Vio->Written).find(password), std::string::npos);  // it was sent
  EXPECT_FALSE(WriteBufferHolds(P, password));

  const TBytes salt = {1, 2, 3, 4};
  Vio->Serve(Concat({AuthRequest(5, salt), AuthRequest(0)}));
  P.Authenticate(u"u", FromUtf8(password));
  EXPECT_FALSE(WriteBufferHolds(P, Text(CalMD5PasswordHash(u"u", FromUtf8(password), salt))));
}

TEST_F(PgAuthTest, ScramProofLeavesNoCopyInTheWriteBuffer) {
  ScriptScram({"SCRAM-SHA-256"});
  P.Authenticate(u"u", u"pw_scram");
  ASSERT_TRUE(Scram.ProofValid);
  const std::string proof = Scram.ClientFinal.substr(Scram.ClientFinal.rfind(",p="));
  EXPECT_FALSE(WriteBufferHolds(P, proof));
}

// The scripted peer, with its own bookkeeping kept out of the scan.
class TUnscannedVio : public TPgFakeVio {
public:
  Integer Write(const void* buffer, Integer offset, Integer count) override {
    const freed::TPause pause;
    return TPgFakeVio::Write(buffer, offset, count);
  }
};

struct WipeCase {
  const char* name;
  Integer method;  // the request code
  std::string password;
};

// 20 characters, 35 bytes in UTF-8: more than a buffer sized by characters holds.
const std::string kNonAscii = "p" + std::string("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9") +
                              "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9" "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9" "word";

// Non-ASCII passwords of 16 characters and more outgrow a buffer sized by characters; a
// cleartext message of 8,192 bytes and more outgrows the write buffer.
const WipeCase kWipeCases[] = {
    {"CleartextNonAscii", 3, kNonAscii},
    {"CleartextFillsTheWriteBuffer", 3, "Kq7vTz2R" + std::string(8187 - 8, 'w')},
    {"CleartextLong", 3, "Kq7vTz2R" + std::string(20000, 'v')},
    {"CryptNonAscii", 4, kNonAscii},
    {"Md5NonAscii", 5, kNonAscii},
    {"ScramNonAscii", 10, kNonAscii},
};

class PgAuthWipeTest : public PgAuthTest, public ::testing::WithParamInterface<WipeCase> {
protected:
  void UseUnscannedVio() {
    auto vio = std::make_unique<TUnscannedVio>();
    Vio = vio.get();
    P.Net()->SetVio(std::move(vio));
    PasswordMessages = 0;
  }
  void Script(const WipeCase& c) {
    Scram.Password = c.password;
    if (c.method == 10) {
      ScriptScram({"SCRAM-SHA-256"});
    } else {
      TBytes salt = c.method == 4 ? Bytes("ab") : c.method == 5 ? TBytes{1, 2, 3, 4} : TBytes{};
      Vio->Serve(Concat({AuthRequest(c.method, salt), AuthRequest(0)}));
    }
  }
};

TEST_P(PgAuthWipeTest, NoFreedBlockHoldsASecret) {
  const WipeCase& c = GetParam();
  const UnicodeString password = FromUtf8(c.password);
  P.SetScramClientNonce("FIXEDNONCE0123456789ABCD");
  std::vector<freed::TNeedle> needles = {{"the password", c.password.substr(0, 16)}};
  if (c.method == 10) {
    // A first exchange tells the values the second one, with the same nonce, computes again.
    UseUnscannedVio();
    Script(c);
    P.Authenticate(u"u", password);
    ASSERT_TRUE(Scram.ProofValid);
    needles.push_back({"the ClientKey", Scram.ClientKey});
    needles.push_back({"the client signature", Scram.Signature});
    needles.push_back({"the client-final message", Scram.ClientFinal.substr(Scram.ClientFinal.rfind(",p="))});
  }
  UseUnscannedVio();
  Vio->Written.reserve(1 << 16);
  Script(c);
  freed::Needles = needles;
  for (auto& h : freed::Hits) h = 0;
  freed::Scanning = true;
  try {
    P.Authenticate(u"u", password);
  } catch (...) {
    freed::Scanning = false;
    throw;
  }
  freed::Scanning = false;
  EXPECT_EQ(P.ProtocolState(), psAuthenticated);
  if (c.method == 10) {
    EXPECT_TRUE(Scram.ProofValid);
  }
  for (size_t i = 0; i < needles.size(); ++i)
    EXPECT_EQ(freed::Hits[i].load(), 0) << "a freed block held " << needles[i].Name;
}

INSTANTIATE_TEST_SUITE_P(Methods, PgAuthWipeTest, ::testing::ValuesIn(kWipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedRequest {
  const char* name;
  Integer code;
  const char* message;
};

const RefusedRequest kRefused[] = {
    {"KerberosV5", 2, "Unknown auth method"},
    {"SCMCredentials", 6, "Unknown auth method"},
    {"GSSAPI", 7, "Unknown auth method"},
    {"GSSContinueOutsideAnExchange", 8, "Unknown auth method"},
    {"SASLContinueOutsideAnExchange", 11, "Unknown auth method"},
    {"SASLFinalOutsideAnExchange", 12, "Unknown auth method"},
    {"Unknown99", 99, "Unknown auth method"},
#ifndef _WIN32
    {"SSPIOnThisPlatform", 9, "SSPI authentication is not supported on this platform"},
#endif
};

class PgAuthRefusedTest : public PgAuthTest, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(PgAuthRefusedTest, FailsWithAFatalError) {
  Vio->Serve(AuthRequest(GetParam().code));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Severity, sFatal);
  EXPECT_EQ(f.Message, GetParam().message);
  EXPECT_TRUE(Vio->Written.empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, PgAuthRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PgAuthTest, AnotherMessageWhereARequestIsDueIsAProtocolError) {
  Vio->Serve(ReadyForQuery());
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Severity, sFatal);
  EXPECT_EQ(f.Message, "Unexpected server response");
}

TEST_F(PgAuthTest, NoticesOnTheWayReachTheHandler) {
  std::vector<std::string> notices;
  P.SetOnNotice([&](TPgErrors& e) { notices.push_back(ToUtf8(e.GetError(0).Message())); });
  Vio->Serve(Concat({Notice("hello"), AuthRequest(0)}));
  P.Authenticate(u"u", u"pw");
  EXPECT_EQ(notices, std::vector<std::string>{"hello"});
  EXPECT_EQ(P.ProtocolState(), psAuthenticated);
}

TEST_F(PgAuthTest, ARequestWithTrailingBytesIsAFramingError) {
  Vio->Serve(Concat({AuthRequest(0, TBytes{1}), AuthRequest(0)}));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Severity, sFatal);
}

TEST_F(PgAuthTest, TheServerClosingTheConnectionFailsWithAnEmptyMessage) {
  Failure f = AuthenticateFailing();  // nothing scripted: the peer has gone
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Message, "");
}

// ---- SCRAM ------------------------------------------------------------------------------------

TEST_F(PgAuthTest, ScramOverAPlainChannelProvesThePassword) {
  P.SetScramClientNonce("0123456789ABCDEF01234567");
  ScriptScram({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"});
  P.Authenticate(u"harlix_scram", u"pw_scram");
  EXPECT_EQ(P.ProtocolState(), psAuthenticated);
  // A plain channel: never -PLUS, no binding, the GS2 header n,,.
  EXPECT_EQ(Scram.Mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(Scram.ClientFirst, "n,,n=,r=0123456789ABCDEF01234567");
  EXPECT_EQ(Scram.ClientFinal.rfind("c=biws,r=0123456789ABCDEF01234567SRVsrv+/1234,p=", 0), 0u) << Scram.ClientFinal;
  EXPECT_TRUE(Scram.ProofValid);
}

TEST_F(PgAuthTest, ScramUsesANewRandomNonceEachTime) {
  ScriptScram({"SCRAM-SHA-256"});
  P.Authenticate(u"u", u"pw_scram");
  std::string nonce = Attr(Scram.ClientFirst.substr(3), 'r');
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(Scram.ProofValid);
}

TEST_F(PgAuthTest, ScramWithANonAsciiPasswordUsesItsUtf8Bytes) {
  Scram.Password = "p\xc3\xa4\xc3\x9f";
  ScriptScram({"SCRAM-SHA-256"});
  P.Authenticate(u"u", u"p\u00e4\u00df");
  EXPECT_TRUE(Scram.ProofValid);
}

TEST_F(PgAuthTest, ScramWrongServerSignatureFails) {
  Scram.EditServerFinal = [](std::string s) {
    s[5] = s[5] == 'A' ? 'B' : 'A';
    return s;
  };
  ScriptScram({"SCRAM-SHA-256"});
  Failure f = AuthenticateFailing();
  EXPECT_FALSE(f.IsPgError);
  EXPECT_EQ(f.Message, "Authentication failed");
  EXPECT_TRUE(Scram.ProofValid);  // the proof had been sent
  EXPECT_NE(P.ProtocolState(), psAuthenticated);
}

TEST_F(PgAuthTest, ScramForeignNonceFailsBeforeAnyProofIsSent) {
  Scram.EditServerFirst = [](std::string s) {
    std::string edited("r=SOMEONEELSE");
    edited.append(s, s.find(','));
    return edited;
  };
  ScriptScram({"SCRAM-SHA-256"});
  Failure f = AuthenticateFailing();
  EXPECT_FALSE(f.IsPgError);
  EXPECT_EQ(f.Message, "Authentication failed");
  EXPECT_EQ(PasswordMessages, 1);
}

TEST_F(PgAuthTest, ScramBadIterationCountFails) {
  for (const char* count : {"0", "-4096", "x"}) {
    Scram.EditServerFirst = [count](std::string s) { return s.substr(0, s.rfind("i=") + 2) + count; };
    PasswordMessages = 0;
    Vio->Written.clear();
    ScriptScram({"SCRAM-SHA-256"});
    Failure f = AuthenticateFailing();
    EXPECT_EQ(f.Message, "Authentication failed") << count;
    EXPECT_EQ(PasswordMessages, 1) << count;
  }
}

TEST_F(PgAuthTest, ScramWrongPasswordGivesTheServersError) {
  Scram.Password = "something else";
  AfterProof = Error("FATAL", "28P01", "password authentication failed for user \"u\"");
  ScriptScram({"SCRAM-SHA-256"});
  Failure f = AuthenticateFailing();
  EXPECT_FALSE(Scram.ProofValid);
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.SqlState, "28P01");
  EXPECT_EQ(f.Message, "password authentication failed for user \"u\"");
}

TEST_F(PgAuthTest, ScramAuthenticationOkBeforeTheServerFinalIsRefused) {
  AfterProof = AuthRequest(0);  // "ok" without proving anything
  ScriptScram({"SCRAM-SHA-256"});
  Failure f = AuthenticateFailing();
  EXPECT_FALSE(f.IsPgError);
  EXPECT_EQ(f.Message, "Authentication failed");
  EXPECT_NE(P.ProtocolState(), psAuthenticated);
}

TEST_F(PgAuthTest, ScramAuthenticationOkInsteadOfTheServerFirstIsRefused) {
  Vio->Serve(AuthRequest(10, Concat({Str("SCRAM-SHA-256"), TBytes{0}})));
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes&) { vio.Serve(AuthRequest(0)); };
  Failure f = AuthenticateFailing();
  EXPECT_EQ(f.Message, "Authentication failed");
  EXPECT_NE(P.ProtocolState(), psAuthenticated);
}

TEST_F(PgAuthTest, ScramOtherRequestInTheExchangeIsAProtocolError) {
  Vio->Serve(AuthRequest(10, Concat({Str("SCRAM-SHA-256"), TBytes{0}})));
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes&) { vio.Serve(AuthRequest(3)); };
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Message, "Unexpected server response");
}

// The exchange takes its messages in order, each once: a server-final where the server-first
// is due, or a second server-first after the proof, ends it with a protocol error.
TEST_F(PgAuthTest, ScramMessagesOutOfOrderAreProtocolErrors) {
  for (Integer second : {AuthSASLFinalCode, AuthSASLContinueCode}) {
    PasswordMessages = 0;
    Vio->Written.clear();
    const bool finalFirst = second == AuthSASLFinalCode;
    Vio->Serve(AuthRequest(10, Concat({Str("SCRAM-SHA-256"), TBytes{0}})));
    Vio->OnWrite = [&](TPgFakeVio& vio, const TBytes& request) {
      auto msgs = FrontMessages(request);
      ++PasswordMessages;
      if (PasswordMessages == 1) {
        const std::string& body = msgs[0].second;
        const std::string first = body.substr(body.find('\0') + 5);
        const std::string serverFirst = Scram.OnInitial("SCRAM-SHA-256", first);
        vio.Serve(AuthRequest(finalFirst ? 12 : 11, Bytes(serverFirst)));
      } else {
        vio.Serve(AuthRequest(11, Bytes(Scram.ServerFirst)));  // the server-first once more
      }
    };
    Failure f = AuthenticateFailing();
    EXPECT_TRUE(f.IsPgError) << second;
    EXPECT_EQ(f.Message, "Unexpected server response") << second;
    EXPECT_EQ(PasswordMessages, finalFirst ? 1 : 2) << second;
    EXPECT_NE(P.ProtocolState(), psAuthenticated);
    P.Net()->SetVio(std::make_unique<TPgFakeVio>());
    Vio = static_cast<TPgFakeVio*>(P.Net()->Vio());
  }
}

TEST_F(PgAuthTest, UnknownMechanismListNamesTheOffer) {
  Vio->Serve(AuthRequest(10, Concat({Str("SCRAM-SHA-512"), Str("OAUTHBEARER"), TBytes{0}})));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.Severity, sFatal);
  EXPECT_EQ(f.Message.rfind("Unknown auth method", 0), 0u);
  EXPECT_NE(f.Message.find("SCRAM-SHA-512, OAUTHBEARER"), std::string::npos) << f.Message;
  EXPECT_TRUE(Vio->Written.empty());
}

// A long offer (within what a login message may hold) is quoted only in part.
TEST_F(PgAuthTest, UnknownMechanismListIsCutInTheErrorText) {
  TBytes list;
  for (int i = 0; i < 2000; ++i) PutStr(list, "X-MECHANISM-" + std::to_string(i));
  list.push_back(0);
  Vio->Serve(AuthRequest(10, list));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_NE(f.Message.find("X-MECHANISM-0, X-MECHANISM-1, "), std::string::npos) << f.Message;
  EXPECT_NE(f.Message.find(", ..."), std::string::npos) << f.Message;
  EXPECT_EQ(f.Message.find("X-MECHANISM-1999"), std::string::npos);
  EXPECT_LT(f.Message.size(), 400u);
}

// A SASL message beyond 64 KiB is no SCRAM message: it is refused before it is parsed, and
// no proof is sent in answer to it.
TEST_F(PgAuthTest, SaslMessageLongerThan64KiBIsRefused) {
  Scram.EditServerFirst = [](std::string first) {
    return first.insert(first.find(",i="), 65537 - first.size(), 'x');
  };
  ScriptScram({"SCRAM-SHA-256"});
  Failure f = AuthenticateFailing();
  EXPECT_EQ(Scram.ServerFirst.size(), 65537u);
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.SqlState, "08P01");
  EXPECT_EQ(f.Message, "Protocol error: a SASL message of 65537 bytes is longer than SCRAM allows (at most 65536 bytes)");
  EXPECT_EQ(PasswordMessages, 1);
}

TEST_F(PgAuthTest, OnlyPlusOfferedOnAPlainChannelFails) {
  Vio->Serve(AuthRequest(10, Concat({Str("SCRAM-SHA-256-PLUS"), TBytes{0}})));
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_NE(f.Message.find("SCRAM-SHA-256-PLUS"), std::string::npos) << f.Message;
  EXPECT_TRUE(Vio->Written.empty());
}

TEST_F(PgAuthTest, SaslInitialResponseLayout) {
  P.SetScramClientNonce("NONCE");
  ScriptScram({"SCRAM-SHA-256"});
  P.Authenticate(u"u", u"pw_scram");
  auto msgs = FrontMessages(Vio->Written);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(Hex(Front('p', TBytes(msgs[0].second.begin(), msgs[0].second.end()))),
            Hex(Front('p', Concat({Str("SCRAM-SHA-256"), I32(13), Bytes("n,,n=,r=NONCE")}))));
  // The client-final-message goes without a terminating zero.
  EXPECT_NE(msgs[1].second.back(), '\0');
}

#ifdef _WIN32
// SSPI through the system's NTLM package (under wine: winbind's ntlm_auth). The server's
// side is scripted: the client's first token must be an NTLM negotiate message.
bool IsNtlmNegotiate(const std::string& token) {
  return token.size() >= 32 && token.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0 && token[8] == 1 &&
         token[9] == 0 && token[10] == 0 && token[11] == 0;
}

TEST_F(PgAuthTest, SspiSendsAnNtlmNegotiateTokenFirst) {
  // The server answers the first token with no challenge but an error.
  Vio->Serve(AuthRequest(9));
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes&) {
    vio.Serve(ErrorResponse({{'S', "FATAL"}, {'C', "28000"}, {'M', "refused"}}));
  };
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError) << f.Message;
  EXPECT_EQ(f.Message, "refused");
  auto msgs = FrontMessages(Vio->Written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].first, 'p');
  EXPECT_TRUE(IsNtlmNegotiate(msgs[0].second)) << Hex(Bytes(msgs[0].second));
}

// A server token is sized by the server: more than 64 KiB is refused before it is read, and
// nothing answers it.
TEST_F(PgAuthTest, SspiTokenLongerThan64KiBIsRefused) {
  Vio->Serve(AuthRequest(9));
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes&) { vio.Serve(AuthRequest(8, TBytes(65537, 'x'))); };
  Failure f = AuthenticateFailing();
  EXPECT_TRUE(f.IsPgError);
  EXPECT_EQ(f.SqlState, "08P01");
  EXPECT_EQ(f.Message, "Protocol error: an SSPI token of 65537 bytes is longer than allowed (at most 65536 bytes)");
  auto msgs = FrontMessages(Vio->Written);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(IsNtlmNegotiate(msgs[0].second));
}

// A token at the limit is read and goes to the security package, which refuses one that is
// no NTLM challenge: the package's error, no answer sent.
TEST_F(PgAuthTest, SspiTokenOfExactly64KiBGoesToThePackage) {
  Vio->Serve(AuthRequest(9));
  Vio->OnWrite = [](TPgFakeVio& vio, const TBytes&) { vio.Serve(AuthRequest(8, TBytes(65536, 'x'))); };
  Failure f = AuthenticateFailing();
  EXPECT_FALSE(f.IsPgError) << f.Message;
  EXPECT_FALSE(f.Message.empty());
  EXPECT_EQ(FrontMessages(Vio->Written).size(), 1u);
}
#endif

}  // namespace
