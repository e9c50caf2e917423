// The throwaway test servers answer as the pg tests expect: an SSL request gets 'S' on the
// main cluster and 'N' on the plain one, and the main cluster's certificate verifies against
// the generated CA for "localhost" and 127.0.0.1, but not against the foreign CA.
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace {

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a descriptor opened since. A negative value is accepted
// and never closed, so the caller can wrap first and check afterwards.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connected TCP socket with a receive and send time-out, so a silent server fails the test
// instead of hanging it.
std::unique_ptr<SocketFd> ConnectTo(const char* host, int port, std::string& error) {
  auto sock = std::make_unique<SocketFd>(::socket(AF_INET, SOCK_STREAM, 0));
  if (sock->get() < 0) {
    // The text is built before the return, because destroying sock on the way out may change
    // errno.
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  timeval tv{};
  // The limit of 20 seconds holds for each single send or receive, not for the whole exchange.
  tv.tv_sec = 20;
  ::setsockopt(sock->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes numeric addresses and does no name lookup, so HARLIX_PG_HOST must be dotted
  // IPv4. A name such as "localhost" ends here.
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    error = std::string("not an IPv4 address: ") + host;
    return nullptr;
  }
  if (::connect(sock->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    return nullptr;
  }
  return sock;
}

// Sends the 8-byte SSLRequest and returns the server's one-byte answer, or 0 on failure.
char SendSslRequest(const SocketFd& sock, std::string& error) {
  // Both words travel in network byte order: the packet's length, which includes itself, and the
  // SSLRequest code, 1234 * 65536 + 5679 = 80877103.
  const uint32_t packet[2] = {htonl(8), htonl(80877103)};
  // With MSG_NOSIGNAL a connection closed by the server comes back as an error, where SIGPIPE
  // would end the whole test program.
  if (::send(sock.get(), packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet)) {
    error = std::string("send: ") + std::strerror(errno);
    return 0;
  }
  char answer = 0;
  // Exactly one byte is read, because after an 'S' the same socket goes on to the TLS handshake,
  // and OpenSSL must find the stream untouched.
  const ssize_t got = ::recv(sock.get(), &answer, 1, 0);
  if (got != 1) {
    // A result of 0 is an orderly close and does not set errno, hence the separate text.
    error = got == 0 ? "server closed the connection" : std::string("recv: ") + std::strerror(errno);
    return 0;
  }
  return answer;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Empties the thread's OpenSSL error queue into one line, oldest first. Reading removes the
// entries, so a second call returns an empty string.
std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

class PgServer : public ::testing::Test {
 protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    host_ = PgEnv("HARLIX_PG_HOST");
  }
  const char* host_ = nullptr;
};

TEST_F(PgServer, AnswersSslRequestWithS) {
  std::string error;
  auto sock = ConnectTo(host_, PgEnvPort("HARLIX_PG_PORT"), error);
  ASSERT_NE(sock, nullptr) << error;
  EXPECT_EQ(SendSslRequest(*sock, error), 'S') << error;
}

TEST_F(PgServer, PlainClusterAnswersSslRequestWithN) {
  const int port = PgEnvPort("HARLIX_PG_NOSSL_PORT");
  ASSERT_NE(port, 0) << "HARLIX_PG_NOSSL_PORT is not set";
  std::string error;
  auto sock = ConnectTo(host_, port, error);
  ASSERT_NE(sock, nullptr) << error;
  EXPECT_EQ(SendSslRequest(*sock, error), 'N') << error;
}

TEST_F(PgServer, ExportsReadableFiles) {
  for (const char* name : {"HARLIX_PG_CA", "HARLIX_PG_FOREIGN_CA", "HARLIX_PG_SERVER_CERT",
                           "HARLIX_PG_CLIENT_CERT", "HARLIX_PG_CLIENT_KEY", "HARLIX_PG_LOG"}) {
    const char* path = PgEnv(name);
    // This one must stop the test, since the path is used to open the stream. An unreadable file
    // only counts as a failure, and the loop goes on to the next name.
    ASSERT_NE(path, nullptr) << name << " is not set";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << name << "=" << path << " cannot be read";
  }
  EXPECT_STREQ(PgEnv("HARLIX_PG_DB"), "harlix_utf8");
  EXPECT_STREQ(PgEnv("HARLIX_PG_DB_LATIN1"), "harlix_latin1");
}

// In each row one of expectedHost and expectedIp is null, and a null leaves that check out of the
// handshake.
struct HandshakeCase {
  const char* name;
  const char* caVar;
  const char* expectedHost;  // checked against the certificate's DNS names
  const char* expectedIp;    // checked against its IP addresses
  bool verifies;
};

// Found by gtest through the argument's type, so a failure shows the case name and not the bytes
// of the struct.
void PrintTo(const HandshakeCase& tc, std::ostream* os) { *os << tc.name; }

class PgServerHandshake : public PgServer,
                          public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(PgServerHandshake, VerifiesOnlyAgainstTheGeneratedCa) {
  const HandshakeCase& tc = GetParam();
  const char* caFile = PgEnv(tc.caVar);
  ASSERT_NE(caFile, nullptr) << tc.caVar << " is not set";

  std::string error;
  auto sock = ConnectTo(host_, PgEnvPort("HARLIX_PG_PORT"), error);
  ASSERT_NE(sock, nullptr) << error;
  // TLS may start only after the 'S'. The handshake below runs on this same socket.
  ASSERT_EQ(SendSslRequest(*sock, error), 'S') << error;

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(ctx, nullptr) << OpenSslErrors();
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), caFile, nullptr), 1) << OpenSslErrors();
  // A client does not verify by default. Without this, SSL_connect would succeed against the
  // foreign CA too, and the failing cases would return 1.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Declared after sock and ctx, so it is freed first. SSL_set_fd leaves the descriptor with its
  // owner, so SocketFd is the one that closes it.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  ASSERT_NE(ssl, nullptr) << OpenSslErrors();
  // The name and address checks are part of certificate verification, so they have to be set
  // before SSL_connect.
  if (tc.expectedHost != nullptr) {
    ASSERT_EQ(SSL_set1_host(ssl.get(), tc.expectedHost), 1);
  }
  if (tc.expectedIp != nullptr) {
    ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), tc.expectedIp), 1);
  }
  ASSERT_EQ(SSL_set_fd(ssl.get(), sock->get()), 1);

  const int rc = SSL_connect(ssl.get());
  const long verify = SSL_get_verify_result(ssl.get());
  if (tc.verifies) {
    EXPECT_EQ(rc, 1) << OpenSslErrors() << " verify: " << X509_verify_cert_error_string(verify);
    EXPECT_EQ(verify, X509_V_OK) << X509_verify_cert_error_string(verify);
  } else {
    EXPECT_NE(rc, 1);
    // The return code alone could also mean a lost connection. A verify result other than
    // X509_V_OK shows that the certificate was the reason.
    EXPECT_NE(verify, X509_V_OK);
  }
  // An expected failure leaves its errors in the queue. Left there, they would appear in the
  // messages of a later case.
  ERR_clear_error();
}

// The failing rows change one thing each: the third has the right CA and a wrong name, the fourth
// the right name and a wrong CA.
const HandshakeCase kHandshakeCases[] = {
    {"CaAndHostName", "HARLIX_PG_CA", "localhost", nullptr, true},
    {"CaAndIpAddress", "HARLIX_PG_CA", nullptr, "127.0.0.1", true},
    {"CaButOtherHostName", "HARLIX_PG_CA", "db.example.invalid", nullptr, false},
    {"ForeignCa", "HARLIX_PG_FOREIGN_CA", "localhost", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PgServerHandshake, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // hold nothing but letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
