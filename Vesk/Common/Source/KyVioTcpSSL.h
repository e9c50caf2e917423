// The TCP channel that switches to TLS in place (TKyVioTcpSSL), after plain bytes were
// already exchanged, and the binding of OpenSSL (libssl/libcrypto 1.0, 1.1 or 3), which is
// loaded by name at run time and never linked. Entry points a loaded version lacks are
// bound to a stub that raises when called.
#pragma once

#include "KyVioTcp.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

// A certificate of the loaded OpenSSL, released with its X509_free. Move-only.
class TSSLCertificate {
public:
  TSSLCertificate() noexcept = default;
  explicit TSSLCertificate(x509_st* cert) noexcept : FCert(cert) {}
  TSSLCertificate(TSSLCertificate&& o) noexcept : FCert(o.FCert) { o.FCert = nullptr; }
  TSSLCertificate& operator=(TSSLCertificate&& o) noexcept;
  TSSLCertificate(const TSSLCertificate&) = delete;
  TSSLCertificate& operator=(const TSSLCertificate&) = delete;
  ~TSSLCertificate() { Reset(); }

  x509_st* Get() const noexcept { return FCert; }
  explicit operator bool() const noexcept { return FCert != nullptr; }
  void Reset() noexcept;

private:
  x509_st* FCert = nullptr;
};

// Frees a TLS context of the loaded OpenSSL.
struct TSSLContextFree {
  void operator()(ssl_ctx_st* p) const noexcept;
};

class TKyVioTcpSSL : public TKyVioTcp {
public:
  // Loads OpenSSL (raises EOSError when it cannot be loaded) before any connect.
  TKyVioTcpSSL(const UnicodeString& hostName, Integer port, const UnicodeString& SSL_key,
               const UnicodeString& SSL_cert, const UnicodeString& SSL_ca, const UnicodeString& SSL_capath,
               const UnicodeString& SSL_cipher, TIPVersion ipVersion);
  ~TKyVioTcpSSL() override;

  // A new connect starts plain again; any TLS session of an earlier connection is dropped.
  bool TryConnect() override;
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override;
  Integer WriteNoWait(const void* buffer, Integer offset, Integer count) override;

  bool isSecure() const noexcept { return FisSecure.load(); }
  // Only true is accepted: runs the TLS handshake on the connected socket. A failure raises
  // SocketException with a text beginning "SSL_do_handshake = " and the reason; the
  // channel then stays plain.
  void SetisSecure(bool value);

  // Verify the server's chain even without a CA file (against the system's default
  // locations). Implied by a CA file or path.
  void SetVerifyPeer(bool value) { FVerifyPeer = value; }
  bool VerifyPeer() const noexcept { return FVerifyPeer; }
  // Also check that the certificate names the host (DNS name, or IP address for a
  // literal). Implies chain verification. The name is the channel's host unless set.
  void SetVerifyHostName(bool value) { FVerifyHostName = value; }
  bool VerifyHostName() const noexcept { return FVerifyHostName; }
  void SetExpectedHostName(const UnicodeString& name) { FExpectedHostName = name; }

  // The TLS context of the last handshake (none before one), for diagnostics and tests.
  ssl_ctx_st* Context() const noexcept { return FCtx; }

  // The server's certificate (empty when it sent none). Only after a handshake.
  TSSLCertificate GetPeerCertificate();
  // The tls-server-end-point channel-binding hash of the server certificate.
  TBytes GetPeerCertificateHash();

protected:
  // Sends close-notify when no transfer is using the TLS session at that moment, so that a
  // session closed by this side ends cleanly for the server.
  void BeforeClosing() override;

private:
  // One TLS read or write under the session lock, with the retry and error rules of both.
  Integer SecureTransfer(bool write, char* data, Integer count);

  struct TSslFree {
    void operator()(ssl_st* p) const noexcept;
  };

  // Takes the process's TLS context for this channel's options, built on first use.
  void new_VioSSLConnectorFd();
  // A new context for this channel's options.
  std::unique_ptr<ssl_ctx_st, TSSLContextFree> BuildContext(bool verify);
  // The server's certificate is checked: a CA is configured, or a check was asked for.
  bool ChecksServer() const noexcept {
    return !FSSL_ca.empty() || !FSSL_capath.empty() || FVerifyPeer || FVerifyHostName;
  }

  std::atomic<bool> FisSecure{false};
  std::mutex FSslLock;  // held by each use of Fssl_arg; Close only tries it
  UnicodeString FSSL_key;
  UnicodeString FSSL_cert;
  UnicodeString FSSL_ca;
  UnicodeString FSSL_capath;
  UnicodeString FSSL_cipher;
  bool FVerifyPeer = false;
  bool FVerifyHostName = false;
  UnicodeString FExpectedHostName;
  // Owned by the process-wide context cache; the connection object holds its own reference.
  ssl_ctx_st* FCtx = nullptr;
  std::unique_ptr<ssl_st, TSslFree> Fssl_arg;
};

// Loads and binds OpenSSL once per process; raises EOSError with the loader's text unless
// silent. A later call after a failure searches again.
void LoadSSLLibrary(bool silent = false);
bool SSLLibraryLoaded();
// The library to load instead of the default search ("libssl.so", then the versioned names
// libssl.so.3, libssl.so.1.1, ...); empty restores the search. Takes effect at the next load.
void SetSSLLibraryName(const std::string& name);
// The file name of the loaded library, or the last one tried.
std::string GetSSLLibraryName();
// Releases the library and the TLS contexts kept for it. Only when no TLS object of it is
// left (the unit's finalization).
void UnloadSSLLibrary();
// How many TLS contexts the process has built: one per set of TLS options (and again when
// one of their files changed), not one per connection.
Integer SSLContextsBuilt();
void KyVioTcpSSLFinalize();

// tls-server-end-point (RFC 5929): the certificate's digest with the hash of its signature
// algorithm, SHA-256 in place of MD5 and SHA-1. Raises "Authentication failed" when the
// algorithm or the digest cannot be had.
TBytes TlsServerEndPointHash(const TSSLCertificate& cert);
// Cryptographically strong random bytes from the loaded OpenSSL (RAND_bytes); loads it
// when needed. False when the library reports failure.
bool SSLRandBytes(Byte* buffer, Integer count);
