/*
 * Checks the TLS channel against a live PostgreSQL server, speaking by hand just enough of the
 * wire protocol to reach each state. A test connects in the clear and sends the SSL request; on an
 * 'S' reply, SetisSecure(true) runs the handshake over the connection already open, and a startup
 * exchange may follow on the same channel. Results are read from the channel, from exception texts
 * and, for the clean close, from the server's log. Host, ports, certificate files and log path
 * come from HARLIX_PG_ environment variables.
 */
#include "KyVioTcpSSL.h"

#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string Text(const UnicodeString& s) { return ToUtf8(s); }

// High byte first, as the protocol wants, whatever the host's byte order: 8 becomes 00 00 00 08.
void PutInt32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Inverse of PutInt32; needs four bytes from `at` on. The uint8_t casts matter where char is
// signed: a byte of FF would otherwise widen to FFFFFFFF and spoil the other three.
uint32_t GetInt32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Reads exactly n bytes through the channel; fewer on failure or end.
std::string ReadExactly(TKyVio& vio, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One read may deliver less than asked, so the offset advances by what came and the count
    // shrinks to match.
    Integer r = vio.ReadNoWait(out.data(), static_cast<Integer>(got), static_cast<Integer>(n - got));
    // Zero (end) and negative (failure) both stop the loop; callers tell by the shorter result.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The SSL request in the clear; answers the server's one-byte reply.
char SslRequest(TKyVio& vio) {
  std::string req;
  // The length counts itself: four bytes here plus four for the request code.
  PutInt32(req, 8);
  PutInt32(req, 80877103);
  EXPECT_EQ(vio.Write(req.data(), 0, 8), 8) << Text(vio.LastError());
  // Takes just the one byte, leaving whatever follows for the TLS or startup phase. No reply
  // becomes '\0', which matches neither 'S' nor 'N'.
  std::string answer = ReadExactly(vio, 1);
  return answer.empty() ? '\0' : answer[0];
}

// Startup for a trust role; answers the message types up to ReadyForQuery.
std::string StartupTrust(TKyVio& vio) {
  // Built before the message because the length goes in front of it.
  std::string body;
  // Protocol version 3.0, with the major number in the upper 16 bits: 3 * 65536.
  PutInt32(body, 196608);
  // Names and values alternate, each ended by a zero byte. The fallback keeps a null pointer away
  // from the string append.
  for (const char* s : {"user", "harlix_trust", "database", PgEnv("HARLIX_PG_DB") ? PgEnv("HARLIX_PG_DB") : ""}) {
    body += s;
    body += '\0';
  }
  // A lone zero byte ends the parameter list.
  body += '\0';
  std::string msg;
  // Adds the length field's own four bytes; a startup message has no type byte in front.
  PutInt32(msg, static_cast<uint32_t>(body.size() + 4));
  msg += body;
  EXPECT_EQ(vio.Write(msg.data(), 0, static_cast<Integer>(msg.size())), static_cast<Integer>(msg.size()));
  std::string types;
  // The bound ends the loop even if neither 'Z' nor 'E' ever arrives.
  for (int i = 0; i < 100; ++i) {
    std::string head = ReadExactly(vio, 5);
    if (head.size() != 5) break;
    types += head[0];
    // The length covers itself but not the type byte, so ReadyForQuery with length 5 has 1 byte
    // left. The payload must be consumed for the next header to line up.
    std::string rest = ReadExactly(vio, GetInt32(head, 1) - 4);
    // The stopping type is already appended, so callers can judge the outcome by the last
    // character.
    if (head[0] == 'Z' || head[0] == 'E') break;
  }
  return types;
}

// Returns a connected channel that is still in the clear; the caller sends SslRequest and then
// calls SetisSecure. A null caEnv means no CA file is configured.
std::unique_ptr<TKyVioTcpSSL> Channel(const char* caEnv, int port = PgEnvPort("HARLIX_PG_PORT")) {
  const char* ca = caEnv ? PgEnv(caEnv) : nullptr;
  auto vio = std::make_unique<TKyVioTcpSSL>(FromUtf8(PgEnv("HARLIX_PG_HOST")), port, u"", u"",
                                            FromUtf8(ca ? ca : ""), u"", u"", ivIPv4);
  vio->SetTimeout(15);
  vio->Connect();
  return vio;
}


// Reads the whole log afresh on each call, so a caller can note its size first and later cut off
// the older part.
std::string ServerLog() {
  const char* path = PgEnv("HARLIX_PG_LOG");
  std::ifstream in(path ? path : "");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Exposes the local port of the channel's socket, to find its backend in the server log.
class TPortedSSL : public TKyVioTcpSSL {
public:
  using TKyVioTcpSSL::TKyVioTcpSSL;
  // Works only while the socket is open; 0 means no valid socket or a failed query.
  int LocalPort() {
    TSdUse use(*this);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!use.Valid() || getsockname(use.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

// Lines the backend that served client port `port` wrote after its "connection received".
std::vector<std::string> BackendLines(const std::string& log, int port) {
  std::smatch m;
  // Captures the process id in brackets. The closing \b keeps port 5432 from matching 54321.
  std::regex received("\\[(\\d+)\\][^\\n]*connection received: host=[^ ]+ port=" + std::to_string(port) + "\\b");
  // A placeholder line instead of an empty result, so a connection that was never logged cannot
  // pass for a quiet one.
  if (!std::regex_search(log, m, received)) return {"(no connection received line)"};
  // The brackets stay in the search text so that [123] does not match [1234].
  std::string pid = "[" + m[1].str() + "]";
  std::vector<std::string> lines;
  // Starts behind the match, so the remainder of the "connection received" line, whose id came
  // earlier, is not counted.
  std::istringstream in(log.substr(static_cast<size_t>(m.position(0) + m.length(0))));
  std::string line;
  while (std::getline(in, line))
    if (line.find(pid) != std::string::npos) lines.push_back(line);
  return lines;
}

// The host name suite derives from this fixture and so gets the same server requirement.
class KyVioTcpSSLPg : public ::testing::Test {
protected:
  void SetUp() override { HARLIX_REQUIRE_PG_SERVER(); }
};

// A TLS session closed by this side before any startup leaves nothing in the server's log:
// the close-notify reaches it and no reset follows.
TEST_F(KyVioTcpSSLPg, SslRequestHandshakeAndCleanClose) {
  TPortedSSL vio(FromUtf8(PgEnv("HARLIX_PG_HOST")), PgEnvPort("HARLIX_PG_PORT"), u"", u"",
                 FromUtf8(PgEnv("HARLIX_PG_CA")), u"", u"", ivIPv4);
  vio.SetTimeout(15);
  // Only the log written from here on: an earlier backend may have had the same client port.
  size_t logStart = ServerLog().size();
  vio.Connect();
  // Must be read before Close, while the socket still exists.
  int port = vio.LocalPort();
  ASSERT_EQ(SslRequest(vio), 'S');
  vio.SetisSecure(true);
  EXPECT_TRUE(vio.isSecure());
  vio.Close();
  EXPECT_FALSE(vio.GetConnected());
  ::Sleep(1000);  // the backend logs a complaint, if any, as it ends
  std::vector<std::string> lines = BackendLines(ServerLog().substr(logStart), port);
  std::string all;
  for (auto& l : lines) all += l + "\n";
  EXPECT_TRUE(lines.empty()) << all;
}

TEST_F(KyVioTcpSSLPg, StartupOverTlsAndTerminate) {
  auto vio = Channel("HARLIX_PG_CA");
  ASSERT_EQ(SslRequest(*vio), 'S');
  vio->SetisSecure(true);
  std::string types = StartupTrust(*vio);
  EXPECT_EQ(types.front(), 'R');
  EXPECT_EQ(types.back(), 'Z') << types;
  // Terminate has no payload: the type byte and a length of 4 that counts only itself, 5 bytes in
  // all.
  std::string terminate = "X";
  PutInt32(terminate, 4);
  EXPECT_EQ(vio->Write(terminate.data(), 0, 5), 5);
  char c;
  EXPECT_EQ(vio->ReadNoWait(&c, 0, 1), 0);  // the server's close-notify
  // Together with the zero read this shows an orderly end, not a failure.
  EXPECT_TRUE(vio->LastError().empty()) << Text(vio->LastError());
}

TEST_F(KyVioTcpSSLPg, ServerWithoutSslStaysPlain) {
  auto vio = Channel(nullptr, PgEnvPort("HARLIX_PG_NOSSL_PORT"));
  // After 'N' the same connection carries on with a plain startup.
  ASSERT_EQ(SslRequest(*vio), 'N');
  EXPECT_FALSE(vio->isSecure());
  EXPECT_EQ(StartupTrust(*vio).back(), 'Z');
}

TEST_F(KyVioTcpSSLPg, ForeignCaFailsTheHandshake) {
  // Without this variable Channel would run with no CA file, which is a different case from a
  // foreign one.
  ASSERT_NE(PgEnv("HARLIX_PG_FOREIGN_CA"), nullptr);
  auto vio = Channel("HARLIX_PG_FOREIGN_CA");
  ASSERT_EQ(SslRequest(*vio), 'S');
  try {
    vio->SetisSecure(true);
    FAIL() << "verified against a foreign CA";
  } catch (const Exception& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("SSL_do_handshake = ", 0), 0u) << m;
    EXPECT_NE(m.find("certificate verify failed"), std::string::npos) << m;
  }
  // A failed handshake must not leave the channel reporting itself as secure.
  EXPECT_FALSE(vio->isSecure());
}

// An empty `expected` means no name is set, leaving the check to the address connected to. `name`
// becomes the test's suffix.
struct THostCase {
  const char* name;
  const char16_t* expected;
  bool ok;
};

class KyVioTcpSSLPgHost : public KyVioTcpSSLPg, public ::testing::WithParamInterface<THostCase> {};

TEST_P(KyVioTcpSSLPgHost, HostNameCheck) {
  auto vio = Channel("HARLIX_PG_CA");
  // Both settings come before SetisSecure because verification happens during the handshake.
  vio->SetVerifyHostName(true);
  if (*GetParam().expected) vio->SetExpectedHostName(GetParam().expected);
  ASSERT_EQ(SslRequest(*vio), 'S');
  if (GetParam().ok) {
    EXPECT_NO_THROW(vio->SetisSecure(true));
  } else {
    try {
      vio->SetisSecure(true);
      FAIL() << "host name accepted";
    } catch (const Exception& e) {
      // A foreign CA gives the same text, so the matching CA passed to Channel is what pins the
      // failure on the name.
      EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, KyVioTcpSSLPgHost,
                         ::testing::Values(THostCase{"ConnectedAddress", u"", true},
                                           THostCase{"Localhost", u"localhost", true},
                                           THostCase{"WrongName", u"wrong.example.org", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tls-server-end-point hash of a SHA-256 signed certificate is its SHA-256 fingerprint.
TEST_F(KyVioTcpSSLPg, PeerCertificateHashMatchesTheFingerprint) {
  const char* certFile = PgEnv("HARLIX_PG_SERVER_CERT");
  ASSERT_NE(certFile, nullptr);
  // The openssl tool supplies a value computed apart from the code under test.
  std::string cmd = std::string("openssl x509 -noout -fingerprint -sha256 -in '") + certFile + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  std::string out = line;  // "sha256 Fingerprint=AB:CD:..."
  std::string expected;
  // Skips the label up to '=' and keeps only hex digits, so "AB:CD" and the newline reduce to
  // "ABCD".
  for (size_t i = out.find('=') + 1; i < out.size(); ++i)
    if (std::isxdigit(static_cast<unsigned char>(out[i]))) expected += static_cast<char>(std::toupper(out[i]));

  auto vio = Channel("HARLIX_PG_CA");
  ASSERT_EQ(SslRequest(*vio), 'S');
  vio->SetisSecure(true);
  TSSLCertificate cert = vio->GetPeerCertificate();
  ASSERT_TRUE(cert);
  TBytes hash = TlsServerEndPointHash(cert);
  std::string got;
  char hex[3];
  for (Byte b : hash) {
    // Two digits per byte keep leading zeros, so 0A does not shrink to A; the third char of the
    // buffer holds the terminator.
    std::snprintf(hex, sizeof hex, "%02X", b);
    got += hex;
  }
  EXPECT_EQ(got, expected);
  // The channel's own shortcut must agree with hashing the fetched certificate.
  EXPECT_EQ(vio->GetPeerCertificateHash(), hash);
}

}  // namespace
