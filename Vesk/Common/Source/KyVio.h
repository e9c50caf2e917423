// The abstract byte channel every network transport implements (TKyVio), the exception
// with which channels report failures (SocketException), the address-family choice
// (TIPVersion) and a connection's TLS settings (TSSLOptions).
#pragma once

#include "RtlExcept.h"
#include "RtlSync.h"
#include "RtlTypes.h"

#include <atomic>

// A channel failure. ErrorCode is the system's socket error number, 0 for failures that are
// not socket errors (wrong state, time-out).
class SocketException : public Exception {
public:
  explicit SocketException(UnicodeString msg, Integer errorCode = 0)
      : Exception(std::move(msg)), FErrorCode(errorCode) {}
  Integer ErrorCode() const noexcept { return FErrorCode; }

private:
  Integer FErrorCode;
};

enum TIPVersion { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };

// A bidirectional byte stream with time-outs (whole seconds), an explicit connect and an
// idempotent close. Transfers report failure by result: ReadNoWait/WriteNoWait/Write answer
// 0 or a short count and leave the reason in LastError/LastErrorCode, which only the thread
// that uses the channel writes. Close may come from any thread.
class TKyVio {
public:
  TKyVio() = default;
  TKyVio(const TKyVio&) = delete;
  TKyVio& operator=(const TKyVio&) = delete;
  // A derived destructor closes its own transport; this one only runs the base steps.
  virtual ~TKyVio() = default;

  virtual Integer GetTimeout() { return GetReceiveTimeout(); }
  // Sets the receive and the connection time-out to the same number of seconds.
  virtual void SetTimeout(Integer value) {
    SetReceiveTimeout(value);
    SetConnectionTimeout(value);
  }
  virtual Integer GetConnectionTimeout() { return 0; }
  virtual void SetConnectionTimeout(Integer) {}
  virtual Integer GetSendTimeout() { return 0; }
  virtual void SetSendTimeout(Integer) {}
  virtual Integer GetReceiveTimeout() { return 0; }
  virtual void SetReceiveTimeout(Integer) {}
  virtual bool GetConnected() { return !FClosing.load(); }

  // Opens the transport; false with LastError/LastErrorCode on failure. Subclasses call
  // this base step first (it clears the closing flag).
  virtual bool TryConnect();
  // Opens the transport or raises SocketException.
  virtual void Connect() = 0;
  // Runs BeforeClosing and InternalClose once per connection, whatever thread calls it.
  virtual void Close();

  // One receive of at most count bytes into buffer+offset; 0 on failure (LastError set) or
  // on an orderly close by the peer (LastError empty, LastErrorCode 0).
  virtual Integer ReadNoWait(void* buffer, Integer offset, Integer count) = 0;
  // One send of at most count bytes; 0 with LastError set on failure.
  virtual Integer WriteNoWait(const void* buffer, Integer offset, Integer count) = 0;
  // Sends all count bytes; a result below count means failure. A send that makes no
  // progress without an error code is tried three times with 10 ms pauses.
  virtual Integer Write(const void* buffer, Integer offset, Integer count);

  const UnicodeString& LastError() const noexcept { return FLastError; }
  Integer LastErrorCode() const noexcept { return FLastErrorCode; }

protected:
  virtual void BeforeClosing() {}
  virtual void InternalClose() {}
  void ClearError() {
    FLastError.clear();
    FLastErrorCode = 0;
  }
  void SetError(UnicodeString text, Integer code) {
    FLastError = std::move(text);
    FLastErrorCode = code;
  }
  bool Closing() const noexcept { return FClosing.load(); }

  UnicodeString FLastError;
  Integer FLastErrorCode = 0;

private:
  std::atomic<bool> FClosing{false};
  TCriticalSection FEvClose;
};

// TLS settings of a connection. The channels read CA, Cert, Key and Cipher; the other
// fields are stored and copied with the record.
class TSSLOptions {
public:
  TSSLOptions() = default;
  TSSLOptions(const TSSLOptions&) = default;
  TSSLOptions& operator=(const TSSLOptions&) = default;
  virtual ~TSSLOptions() = default;

  // Copies every field of source.
  void Assign(const TSSLOptions& source) { *this = source; }
  bool operator==(const TSSLOptions&) const = default;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const UnicodeString& CA() const { return FCA; }
  void SetCA(const UnicodeString& v) { FCA = v; }
  const UnicodeString& Cert() const { return FCert; }
  void SetCert(const UnicodeString& v) { FCert = v; }
  const UnicodeString& Key() const { return FKey; }
  void SetKey(const UnicodeString& v) { FKey = v; }
  const UnicodeString& Cipher() const { return FCipher; }
  void SetCipher(const UnicodeString& v) { FCipher = v; }
  bool IgnoreServerCertificateValidity() const { return FIgnoreServerCertificateValidity; }
  void SetIgnoreServerCertificateValidity(bool v) { FIgnoreServerCertificateValidity = v; }
  bool IgnoreServerCertificateConstraints() const { return FIgnoreServerCertificateConstraints; }
  void SetIgnoreServerCertificateConstraints(bool v) { FIgnoreServerCertificateConstraints = v; }
  bool IgnoreServerCertificateInsecurity() const { return FIgnoreServerCertificateInsecurity; }
  void SetIgnoreServerCertificateInsecurity(bool v) { FIgnoreServerCertificateInsecurity = v; }
  bool TrustServerCertificate() const { return FTrustServerCertificate; }
  void SetTrustServerCertificate(bool v) { FTrustServerCertificate = v; }
  bool TrustSelfSignedCertificate() const { return FTrustSelfSignedCertificate; }
  void SetTrustSelfSignedCertificate(bool v) { FTrustSelfSignedCertificate = v; }
  bool ForceUseTrustServerCertificate() const { return FForceUseTrustServerCertificate; }
  void SetForceUseTrustServerCertificate(bool v) { FForceUseTrustServerCertificate = v; }
  const UnicodeString& ServerCertDN() const { return FServerCertDN; }
  void SetServerCertDN(const UnicodeString& v) { FServerCertDN = v; }
  const UnicodeString& IdentityDNSName() const { return FIdentityDNSName; }
  void SetIdentityDNSName(const UnicodeString& v) { FIdentityDNSName = v; }

private:
  bool FEnabled = false;
  UnicodeString FCA;
  UnicodeString FCert;
  UnicodeString FKey;
  UnicodeString FCipher;
  bool FIgnoreServerCertificateValidity = false;
  bool FIgnoreServerCertificateConstraints = false;
  bool FIgnoreServerCertificateInsecurity = false;
  bool FTrustServerCertificate = false;
  bool FTrustSelfSignedCertificate = false;
  bool FForceUseTrustServerCertificate = false;
  UnicodeString FServerCertDN;
  UnicodeString FIdentityDNSName;
};

// "<what>:\r\n<system message>.\r\nSocket Error Code: <code>($<hex>)" - the message form of
// every socket failure.
UnicodeString SocketErrorText(const UnicodeString& what, const UnicodeString& sysMessage, Integer code);
// "Socket Error Code: <code>($<hex>)".
UnicodeString SocketErrorCodeText(Integer code);
