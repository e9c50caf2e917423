/*
 * Runs the TLS client channel against small OpenSSL servers on the loopback interface and checks
 * handshakes, certificate checks, errors, closes and the loading of the library. A set of
 * certificates is made once per process, and tests are skipped when that fails. In a typical test
 * a peer thread accepts one connection, Connect opens plain TCP, and SetisSecure(true) does the
 * handshake, so Connect has to come first. The channel is declared after its peer and so is
 * destroyed before it, which closes the client's socket before the peer's destructor waits for its
 * thread. Tests that replace the library rely on TearDown to undo that choice.
 */
#include "KyVioTcpSSL.h"

#include "LoopbackPeer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

std::string Text(const UnicodeString& s) { return ToUtf8(s); }

// A throwaway CA and a server certificate for localhost / 127.0.0.1 made by the openssl tool.
class TCertificates {
public:
  // The local static makes the script run once, on the first call; later tests share its files, so
  // a test that wants to change one must work on a copy. The directory is removed at process exit.
  static const TCertificates& Get() {
    static TCertificates c;
    return c;
  }
  std::string Dir, CA, OtherCA, Cert, Key;
  // The server's key in certificates a checked server must not pass with.
  std::string Expired, NotYetValid, SelfSigned;
  // Stays false when mkdtemp or the script fails; SetUp then skips the test.
  bool Ok = false;
  ~TCertificates() {
    std::error_code ec;
    // Dir is empty when mkdtemp failed, and then there is nothing to remove. The error_code
    // overload reports a failure without throwing, which a destructor must not do.
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
  }

private:
  TCertificates() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/harlix-vio-certs-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    Dir = tmpl;
    CA = Dir + "/ca.crt";
    OtherCA = Dir + "/other-ca.crt";
    Cert = Dir + "/server.crt";
    Key = Dir + "/server.key";
    Expired = Dir + "/expired.crt";
    NotYetValid = Dir + "/future.crt";
    SelfSigned = Dir + "/selfsigned.crt";
    std::string d = Dir;
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=vio-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other-ca.crt -days 2 -subj /CN=other-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-sha256 -extfile san.ext >/dev/null 2>&1 && "
        // Validity periods of the past and the future need the ca command.
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nserial=serial\\nnew_certs_dir=.\\n"
        "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
        ": > index.txt && echo 01 > serial && "
        "openssl ca -batch -notext -config ca.cnf -cert ca.crt -keyfile ca.key -in server.csr -extfile san.ext "
        "-startdate 20200101000000Z -enddate 20200201000000Z -out expired.crt >/dev/null 2>&1 && "
        "openssl ca -batch -notext -config ca.cnf -cert ca.crt -keyfile ca.key -in server.csr -extfile san.ext "
        "-startdate 20990101000000Z -enddate 20990201000000Z -out future.crt >/dev/null 2>&1 && "
        "openssl req -x509 -key server.key -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-days 2 -out selfsigned.crt >/dev/null 2>&1";
    // The shell's status is that of the last command run, so 0 means that the whole chain
    // succeeded.
    Ok = std::system(script.c_str()) == 0;
  }
};

// A TLS server on one accepted connection, run by the test's own OpenSSL.
class TTlsPeer {
public:
  using TAction = std::function<void(SSL*, int fd)>;
  // setup may change the server's context before it accepts.
  // certFile: the certificate the server shows (its key is the server key); empty: the good one.
  explicit TTlsPeer(TAction action, const std::function<void(SSL_CTX*)>& setup = {}, const std::string& certFile = {})
      : FAction(std::move(action)) {
    // FListener is built before this body runs, so Port() can be used as soon as the constructor
    // returns, even if the thread has not reached Accept yet.
    const auto& c = TCertificates::Get();
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FCtx, (certFile.empty() ? c.Cert : certFile).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FCtx, c.Key.c_str(), SSL_FILETYPE_PEM);
    // Runs after the certificate and key are loaded, so setup can override what was set above.
    if (setup) setup(FCtx);
    // Started last because Run uses FCtx; a change to the context after this point would race with
    // the handshake.
    FThread = std::thread([this] { Run(); });
  }
  ~TTlsPeer() {
    // Run must be over before the context is freed, since it creates its SSL object from it. An
    // action that never returns would therefore hang the test here.
    FThread.join();
    SSL_CTX_free(FCtx);
  }
  int Port() const { return FListener.Port(); }
  std::string HandshakeError;

private:
  void Run() {
    // The peer's own writes to a closed client must not end the test program.
    sigset_t set;
    // The mask belongs to this thread alone. A SIGPIPE raised by the client's writes on the test's
    // thread would still end the program, which is what WriteToAClosedPeerIsAnErrorNotASignal
    // depends on.
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = FListener.Accept(10000);
    if (fd < 0) return;
    SSL* ssl = SSL_new(FCtx);
    SSL_set_fd(ssl, fd);
    // The action runs only after a completed handshake, so the tests that expect a refusal can
    // pass an action without caring whether it is reached.
    if (SSL_accept(ssl) == 1)
      FAction(ssl, fd);
    else
      HandshakeError = "handshake failed";
    // SSL_free sends no close-notify and leaves a descriptor set with SSL_set_fd open. An action
    // that does not call SSL_shutdown itself thus ends in a bare TCP close.
    SSL_free(ssl);
    CloseFd(fd);
  }
  TLoopbackListener FListener;
  SSL_CTX* FCtx;
  TAction FAction;
  std::thread FThread;
};

// Builds a channel without a client certificate. The time-out keeps a silent peer from hanging the
// test run; tests that need another value set it before Connect.
std::unique_ptr<TKyVioTcpSSL> Channel(int port, const std::string& ca = {}, const std::string& cipher = {}) {
  auto vio = std::make_unique<TKyVioTcpSSL>(u"127.0.0.1", port, u"", u"", FromUtf8(ca), u"", FromUtf8(cipher), ivIPv4);
  vio->SetTimeout(10);
  return vio;
}

class KyVioTcpSSL : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TCertificates::Get().Ok) GTEST_SKIP() << "openssl tool could not make test certificates";
  }
  // Two tests switch to another library name. Dropping both the name and the loaded library after
  // each test keeps that choice from reaching the next one.
  void TearDown() override {
    SetSSLLibraryName("");
    UnloadSSLLibrary();
  }
};

TEST_F(KyVioTcpSSL, EchoThroughTlsAndOrderlyClose) {
  TTlsPeer peer([](SSL* ssl, int) {
    char buf[64];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) SSL_write(ssl, buf, n);
    SSL_shutdown(ssl);  // close-notify
  });
  auto vio = Channel(peer.Port(), TCertificates::Get().CA);
  vio->Connect();
  vio->SetisSecure(true);
  EXPECT_TRUE(vio->isSecure());
  EXPECT_EQ(vio->Write("ping", 0, 4), 4);
  char buf[8] = {};
  Integer got = 0;
  // One read may return fewer bytes than asked for, so got serves as the offset and 4 - got as the
  // space left: after a first read of 1 byte the next asks for 3 at offset 1. The ASSERT also ends
  // the loop on a 0, which would otherwise repeat for ever.
  while (got < 4) {
    Integer n = vio->ReadNoWait(buf, got, 4 - got);
    ASSERT_GT(n, 0) << Text(vio->LastError());
    got += n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Errors return 0 as well, so a caller can recognise the peer's close-notify only by the empty
  // text and the code 0 checked next.
  EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_TRUE(vio->LastError().empty()) << Text(vio->LastError());
  EXPECT_EQ(vio->LastErrorCode(), 0);
}

TEST_F(KyVioTcpSSL, BrokenRecordIsAnErrorNotAnOrderlyClose) {
  // Writing to the descriptor goes around the SSL object, so the client gets bytes that were never
  // encrypted under the session's keys.
  TTlsPeer peer([](SSL*, int fd) { SendAll(fd, std::string(64, '\x17')); });  // raw garbage
  auto vio = Channel(peer.Port());
  vio->Connect();
  vio->SetisSecure(true);
  char buf[16];
  EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_NE(vio->LastErrorCode(), 0);
  // rfind with position 0 can match only at the start of the string, so comparing its result with
  // 0 is a "starts with" test. The same form is used further down.
  EXPECT_EQ(Text(vio->LastError()).rfind("Error on data reading from the connection:\r\n", 0), 0u)
      << Text(vio->LastError());
}

TEST_F(KyVioTcpSSL, AbruptCloseIsAnError) {
  TTlsPeer peer([](SSL*, int) {});  // closes the socket without close-notify
  auto vio = Channel(peer.Port());
  vio->Connect();
  vio->SetisSecure(true);
  char buf[16];
  // A bare end of the TCP stream may mean that data was cut off, so it must not look like the
  // orderly close in EchoThroughTlsAndOrderlyClose.
  EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_FALSE(vio->LastError().empty());
  EXPECT_NE(vio->LastErrorCode(), 0);
}

TEST_F(KyVioTcpSSL, CloseFromAnotherThreadEndsABlockedTlsRead) {
  // Keeps the peer's side open while the client reads, so that only the local Close can end the
  // read.
  std::atomic<bool> done{false};
  TTlsPeer peer([&](SSL*, int) {
    while (!done) ::Sleep(5);
  });
  auto vio = Channel(peer.Port());
  // Replaces the limit set by Channel with an unlimited wait; otherwise a time-out could end the
  // read in place of Close.
  vio->SetReceiveTimeout(0);
  vio->Connect();
  vio->SetisSecure(true);
  Integer result = -1;
  std::thread reader([&] {
    char buf[8];
    result = vio->ReadNoWait(buf, 0, sizeof buf);
  });
  ::Sleep(100);
  vio->Close();
  // The join also orders the reader's write to the plain variable result before the check below.
  reader.join();
  // Has to be set before the test returns, or the peer's destructor would wait for ever on the
  // sleeping action.
  done = true;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(vio->LastErrorCode(), ECONNABORTED);
}

// One row of the verification table; name becomes the suffix of the generated test.
struct TVerifyCase {
  const char* name;
  bool foreignCA;
  bool checkHost;
  const char16_t* expectedHost;  // nullptr: the channel's own host (127.0.0.1)
  bool ok;
};

// Deriving from KyVioTcpSSL brings its skip when there are no certificates and its library
// clean-up to each case.
class KyVioTcpSSLVerify : public KyVioTcpSSL, public ::testing::WithParamInterface<TVerifyCase> {};

TEST_P(KyVioTcpSSLVerify, ChainAndHostName) {
  const TVerifyCase& c = GetParam();
  TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
  const auto& certs = TCertificates::Get();
  auto vio = Channel(peer.Port(), c.foreignCA ? certs.OtherCA : certs.CA);
  vio->SetVerifyHostName(c.checkHost);
  // Changes only the name compared with the certificate; the connection still goes to 127.0.0.1.
  if (c.expectedHost) vio->SetExpectedHostName(c.expectedHost);
  vio->Connect();
  if (c.ok) {
    EXPECT_NO_THROW(vio->SetisSecure(true));
    EXPECT_TRUE(vio->isSecure());
  } else {
    // Caught by hand because the text matters too: it must name the failed step and the
    // verification as the cause, so that an unrelated socket error cannot pass for a refusal.
    try {
      vio->SetisSecure(true);
      FAIL() << "handshake accepted";
    } catch (const Exception& e) {
      std::string m = e.what();
      EXPECT_EQ(m.rfind("SSL_do_handshake = ", 0), 0u) << m;
      EXPECT_NE(m.find("certificate verify failed"), std::string::npos) << m;
    }
    EXPECT_FALSE(vio->isSecure());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KyVioTcpSSLVerify,
    ::testing::Values(TVerifyCase{"TestCA", false, false, nullptr, true},
                      TVerifyCase{"ForeignCA", true, false, nullptr, false},
                      TVerifyCase{"HostIP", false, true, nullptr, true},
                      TVerifyCase{"HostName", false, true, u"localhost", true},
                      TVerifyCase{"WrongHostName", false, true, u"db.example.com", false},
                      TVerifyCase{"WrongIP", false, true, u"127.0.0.2", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate out of its validity period, or signed by nobody the client trusts, fails
// every check the SSL modes with a CA make: the chain (require with a CA file, verify-ca) and
// the chain with the name (verify-full).
struct TBadCertCase {
  const char* name;
  // A pointer to member picks the file without needing its path: the table is built at start-up,
  // while the paths exist only after Get() has made the directory.
  std::string TCertificates::*cert;
  const char* reason;
};

const TBadCertCase kBadCerts[] = {
    {"Expired", &TCertificates::Expired, "certificate has expired"},
    {"NotYetValid", &TCertificates::NotYetValid, "certificate is not yet valid"},
    {"SelfSigned", &TCertificates::SelfSigned, "self-signed certificate"},
};

class KyVioTcpSSLBadCert : public KyVioTcpSSL, public ::testing::WithParamInterface<TBadCertCase> {};

TEST_P(KyVioTcpSSLBadCert, FailsInEveryCheckingMode) {
  const TBadCertCase& c = GetParam();
  const TCertificates& certs = TCertificates::Get();
  enum { RequireWithCA, VerifyCA, VerifyFull };
  // RequireWithCA sets neither flag, so it shows that handing over a CA file is enough to have the
  // chain checked. VerifyFull sets both. The bad certificates carry the right names, so the name
  // cannot be the reason for the refusal.
  for (int mode : {RequireWithCA, VerifyCA, VerifyFull}) {
    // A peer serves a single connection, so each mode needs a new one.
    TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); }, {}, certs.*c.cert);
    auto vio = Channel(peer.Port(), certs.CA);
    if (mode != RequireWithCA) vio->SetVerifyPeer(true);
    if (mode == VerifyFull) vio->SetVerifyHostName(true);
    vio->Connect();
    try {
      vio->SetisSecure(true);
      // Unlike FAIL, this does not return from the test, so the remaining modes are still tried.
      ADD_FAILURE() << "handshake accepted in mode " << mode;
    } catch (const SocketException& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(std::string("certificate verify failed: ") + c.reason), std::string::npos)
          << "mode " << mode << ": " << m;
    }
    EXPECT_FALSE(vio->isSecure());
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, KyVioTcpSSLBadCert, ::testing::ValuesIn(kBadCerts),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that accepts the connection but never answers the ClientHello: the channel's
// time-out ends the handshake, and the text says so.
TEST_F(KyVioTcpSSL, HandshakeTimeOutSaysSo) {
  // The kernel completes the TCP connection from the listener's queue, so Connect succeeds before
  // Accept is called. The accepted socket is then held open but never written to.
  TLoopbackListener listener;
  auto vio = Channel(listener.Port());
  vio->SetTimeout(1);
  vio->Connect();
  int peer = listener.Accept();
  try {
    vio->SetisSecure(true);
    FAIL() << "handshake without a server";
  } catch (const SocketException& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("the TLS handshake timed out"), std::string::npos) << m;
    // That is the system's text for EAGAIN, the code a socket time-out gives; it would tell a user
    // nothing about the handshake.
    EXPECT_EQ(m.find("Resource temporarily unavailable"), std::string::npos) << m;
  }
  CloseFd(peer);
}

// Connections with the same TLS options share one context: the files are read once, and
// again only when one of them changes.
TEST_F(KyVioTcpSSL, OneContextPerSetOfOptions) {
  // A private copy, since the test replaces the file and the other tests share the original.
  const std::string ca = TCertificates::Get().Dir + "/ca-copy.crt";
  std::filesystem::copy_file(TCertificates::Get().CA, ca, std::filesystem::copy_options::overwrite_existing);
  auto handshake = [&](const std::string& caFile) {
    TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
    auto vio = Channel(peer.Port(), caFile);
    vio->Connect();
    vio->SetisSecure(true);
    // The channel is gone when the caller gets this pointer, so it serves only for comparison.
    return vio->Context();
  };
  // Other tests may have built contexts already, so the checks use differences: 1 after two
  // handshakes with the same CA file, 2 after the one without, 3 after the file is replaced.
  const Integer before = SSLContextsBuilt();
  ssl_ctx_st* first = handshake(ca);
  EXPECT_EQ(handshake(ca), first);
  // Equal pointers alone could come from a freed context whose address was used again; the counter
  // rules that out.
  EXPECT_EQ(SSLContextsBuilt(), before + 1);
  handshake({});  // other options, another context
  EXPECT_EQ(SSLContextsBuilt(), before + 2);

  // A replaced CA file is read again.
  std::filesystem::copy_file(TCertificates::Get().CA, ca + ".new");
  // The new file holds the same bytes as the old one, so the rebuild cannot depend on a difference
  // in content.
  std::filesystem::rename(ca + ".new", ca);
  handshake(ca);
  EXPECT_EQ(SSLContextsBuilt(), before + 3);
}

// Without a check of the server the system's CA bundle is not read: only a checking
// context holds trusted certificates.
TEST_F(KyVioTcpSSL, DefaultCALocationsOnlyWhenTheServerIsChecked) {
  const std::string emptyDir = TCertificates::Get().Dir + "/no-certs";
  std::filesystem::create_directories(emptyDir);
  // The "system's" locations: the test CA and an empty directory.
  setenv("SSL_CERT_FILE", TCertificates::Get().CA.c_str(), 1);
  // Together the two variables replace the machine's own certificate locations, so the result does
  // not depend on what is installed there.
  setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
  auto trusted = [](bool verify) {
    TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
    auto vio = Channel(peer.Port());
    vio->SetVerifyPeer(verify);
    vio->Connect();
    vio->SetisSecure(true);
    // Counted inside the lambda, while the channel that supplies the context is still alive.
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(vio->Context())));
  };
  const int unchecked = trusted(false);
  const int checked = trusted(true);  // the server verifies against the default locations
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(unchecked, 0);
  EXPECT_GT(checked, 0);
}

// A cipher list that lets in the anonymous suites makes a handshake without any server
// certificate: with a CA configured that must fail, since nothing was checked.
TEST_F(KyVioTcpSSL, CheckedServerWithoutACertificateIsRefused) {
  // OpenSSL refuses suites without authentication above security level 0, so the level has to be
  // lowered along with the list, on both sides.
  const char* anonymous = "aNULL:@SECLEVEL=0";
  for (bool withCA : {true, false}) {
    TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); },
                  [&](SSL_CTX* ctx) {
                    // TLS 1.3 has no anonymous suites, so the server must be held to 1.2 for one
                    // to be chosen.
                    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
                    SSL_CTX_set_cipher_list(ctx, anonymous);
                  });
    auto vio = Channel(peer.Port(), withCA ? TCertificates::Get().CA : std::string(), anonymous);
    vio->Connect();
    // Both rounds use the same server and cipher list; only the CA file decides whether a missing
    // certificate is an error.
    if (withCA) {
      try {
        vio->SetisSecure(true);
        FAIL() << "handshake without a server certificate accepted";
      } catch (const SocketException& e) {
        std::string m = e.what();
        EXPECT_EQ(m.rfind("SSL_do_handshake = ", 0), 0u) << m;
        EXPECT_NE(m.find("no certificate"), std::string::npos) << m;
      }
      EXPECT_FALSE(vio->isSecure());
    } else {
      // Encryption without authentication is what an unchecked channel is.
      EXPECT_NO_THROW(vio->SetisSecure(true));
      EXPECT_TRUE(vio->isSecure());
    }
  }
}

TEST_F(KyVioTcpSSL, PeerCertificateHashIsTheSha256OfTheCertificate) {
  TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
  auto vio = Channel(peer.Port());
  // The channel exists but has no session, and this is treated as a programming error, not as a
  // socket error.
  EXPECT_THROW(vio->GetPeerCertificate(), EAssertionFailed);  // no handshake yet
  vio->Connect();
  vio->SetisSecure(true);
  TBytes hash = vio->GetPeerCertificateHash();

  FILE* f = std::fopen(TCertificates::Get().Cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* ref = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(ref, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // X509_digest hashes the DER encoding, so the reference does not depend on the PEM layout of the
  // file.
  ASSERT_EQ(X509_digest(ref, EVP_sha256(), md, &len), 1);
  X509_free(ref);
  EXPECT_EQ(hash, TBytes(md, md + len));
}

TEST_F(KyVioTcpSSL, ContextErrorsAreReportedBeforeAnyTlsByte) {
  struct {
    // The order here is not that of the constructor, which takes the client certificate before the
    // CA file.
    std::string ca, cipher, cert, expected;
  } cases[] = {
      {"/nonexistent/ca.pem", "", "", "Cannot load the SSL CA certificates from '/nonexistent/ca.pem'"},
      {"", "NO-SUCH-CIPHER", "", "The SSL cipher list 'NO-SUCH-CIPHER' is not accepted"},
      {"", "", "/nonexistent/client.crt", "Cannot load the SSL client certificate file '/nonexistent/client.crt'"},
  };
  for (auto& c : cases) {
    TLoopbackListener listener;
    // Built directly because Channel has no parameter for a client certificate.
    TKyVioTcpSSL vio(u"127.0.0.1", listener.Port(), u"", FromUtf8(c.cert), FromUtf8(c.ca), u"", FromUtf8(c.cipher),
                     ivIPv4);
    vio.Connect();
    int peer = listener.Accept();
    try {
      // The options are first used here and not in Connect, so a wrong path or cipher list shows
      // up only after TCP is connected.
      vio.SetisSecure(true);
      FAIL() << c.expected;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    EXPECT_FALSE(vio.isSecure());
    // Nothing was sent: the peer sees no ClientHello.
    EXPECT_EQ(RecvN(peer, 1, 100), "");
    CloseFd(peer);
  }
}

TEST_F(KyVioTcpSSL, BlankCipherListIsNotPassed) {
  TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
  // A list of spaces counts as no list, whereas an unknown name such as NO-SUCH-CIPHER makes
  // SetisSecure throw.
  auto vio = Channel(peer.Port(), {}, "   ");
  vio->Connect();
  EXPECT_NO_THROW(vio->SetisSecure(true));
}

TEST_F(KyVioTcpSSL, RandomBytes) {
  Byte a[32] = {}, b[32] = {};
  ASSERT_TRUE(SSLRandBytes(a, sizeof a));
  ASSERT_TRUE(SSLRandBytes(b, sizeof b));
  // Both buffers start as zeros, so this also catches a call that reports success but writes
  // nothing; two equal random blocks of 32 bytes are practically impossible.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // No channel is created in this test, so the random call itself must have brought the library
  // in.
  EXPECT_TRUE(SSLLibraryLoaded());
  EXPECT_EQ(GetSSLLibraryName().rfind("libssl.so", 0), 0u);
}

TEST_F(KyVioTcpSSL, MissingLibraryGivesTheLoaderTextAndTcpStillWorks) {
  // Unloading first makes the next use go through the loader with the new name.
  UnloadSSLLibrary();
  SetSSLLibraryName("libharlix-no-such-ssl.so.9");
  try {
    // The constructor itself must throw, so nothing ever connects to port 1.
    TKyVioTcpSSL vio(u"127.0.0.1", 1, u"", u"", u"", u"", u"", ivIPv4);
    FAIL() << "created without OpenSSL";
  } catch (const EOSError& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("OpenSSL client library couldn't be loaded. Please place libssl.so file to system folder "
                      "(included to LD_LIBRARY_PATH) or to the folder with executable unit of main program.\r\n"
                      "libharlix-no-such-ssl.so.9: cannot open shared object file",
                      0),
              0u)
        << m;
  }
  EXPECT_FALSE(SSLLibraryLoaded());
  // The load fails first, so the null buffer is never written to.
  EXPECT_THROW(SSLRandBytes(nullptr, 1), EOSError);

  TLoopbackListener listener;
  TKyVioTcp tcp(u"127.0.0.1", listener.Port(), ivIPv4);
  tcp.Connect();
  EXPECT_TRUE(tcp.GetConnected());
}

// A library without the TLS entry points: creation works, each missing function fails
// only when it is called.
TEST_F(KyVioTcpSSL, MissingFunctionsFailWhenCalled) {
  UnloadSSLLibrary();
  // A library that is present on Linux and loads without trouble but exports no SSL functions, so
  // loading succeeds and the lookups fail.
  SetSSLLibraryName("libc.so.6");
  TLoopbackListener listener;
  TKyVioTcpSSL vio(u"127.0.0.1", listener.Port(), u"", u"", u"", u"", u"", ivIPv4);
  vio.Connect();
  int peer = listener.Accept();
  try {
    vio.SetisSecure(true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "SSL function is not linked. You should update SSL client library.");
  }
  Byte b[4];
  EXPECT_THROW(SSLRandBytes(b, sizeof b), Exception);
  // The channel still works in the clear.
  EXPECT_EQ(vio.Write("x", 0, 1), 1);
  // The failed switch to TLS must leave the socket open and unencrypted: the peer gets the bare
  // byte.
  EXPECT_EQ(RecvN(peer, 1), "x");
  CloseFd(peer);
}

// OpenSSL writes without MSG_NOSIGNAL; a write to a peer that went away must come back as
// an error instead of SIGPIPE ending the program.
TEST_F(KyVioTcpSSL, WriteToAClosedPeerIsAnErrorNotASignal) {
  TTlsPeer peer([](SSL*, int) {});
  auto vio = Channel(peer.Port());
  vio->Connect();
  vio->SetisSecure(true);
  ::Sleep(100);
  std::string block(16384, 'w');
  Integer last = 0;
  // The first writes can succeed because the kernel accepts the data before the peer's reset
  // arrives. The loop therefore repeats until one comes back short, with 50 tries as the limit.
  for (int i = 0; i < 50; ++i) {
    last = vio->Write(block.data(), 0, static_cast<Integer>(block.size()));
    if (last != static_cast<Integer>(block.size())) break;
    ::Sleep(10);
  }
  EXPECT_LT(last, static_cast<Integer>(block.size()));
  EXPECT_NE(vio->LastErrorCode(), 0);
  EXPECT_EQ(Text(vio->LastError()).rfind("Error on data writing to the connection:\r\n", 0), 0u)
      << Text(vio->LastError());
}

TEST_F(KyVioTcpSSL, ReconnectStartsPlain) {
  TTlsPeer peer([](SSL* ssl, int) { SSL_shutdown(ssl); });
  auto vio = Channel(peer.Port());
  vio->Connect();
  vio->SetisSecure(true);
  vio->Close();
  TLoopbackListener plain;
  // Allowed only because the channel was closed above; a connected channel refuses a new port.
  vio->SetPort(plain.Port());
  vio->Connect();
  EXPECT_FALSE(vio->isSecure());
  int fd = plain.Accept();
  EXPECT_EQ(vio->Write("p", 0, 1), 1);
  // The byte arrives as it was sent, so no TLS state of the first connection was carried over.
  EXPECT_EQ(RecvN(fd, 1), "p");
  CloseFd(fd);
}

}  // namespace
