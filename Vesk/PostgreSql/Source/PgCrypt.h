// Password hashes and the SCRAM client of the PostgreSQL login: TMD5 (RFC 1321), TUnixCrypt
// (the traditional DES-based crypt(3)), the MD5 password response, the SCRAM-SHA-256
// primitives (SHA-256, HMAC, PBKDF2) and TPgScramClient, the SCRAM-SHA-256(-PLUS) exchange
// of RFC 5802 / RFC 7677 as a state machine without I/O: the engine moves its messages, the
// client only computes and checks them.
#pragma once

#include "KyHash.h"
#include "RtlTypes.h"

#include <span>
#include <string>
#include <string_view>

// MD5 over the block buffering of the MD4 family. Reusable: each ComputeHash starts afresh.
class TMD5 final : public THash_MD4 {
  RTL_CLASS(TMD5, THash_MD4)
  static constexpr Integer DigestSize = 16;

  TMD5() { Initialize(); }
  ~TMD5() override;

  void Initialize() override;
  using THashAlgorithm::ComputeHash;
  // The 16-byte digest of data.
  TBytes ComputeHash(std::span<const Byte> data) {
    Initialize();
    return THashAlgorithm::ComputeHash(data);
  }

protected:
  Integer GetHashSize() const override { return DigestSize; }
  void Transform(const Byte* block) override;
  void Done() override;
};

class TUnixCrypt {
public:
  TUnixCrypt() = delete;
  // The 13-byte result of crypt(3): the two salt bytes (a missing one is 'A'), then eleven
  // characters of the crypt alphabet. The password counts up to its first zero byte and at
  // most eight bytes, as in C.
  static TBytes Crypt(std::span<const Byte> salt, std::span<const Byte> password);
};

// The MD5 password response: "md5" and 32 lower-case hexadecimal digits of
// md5(hex(md5(password + userName)) + salt); 35 bytes, no terminating zero.
TBytes CalMD5PasswordHash(const UnicodeString& userName, const UnicodeString& password, std::span<const Byte> salt);

// ---- SCRAM ----------------------------------------------------------------------------------

// A growable byte buffer for assembling messages.
class BytesBuilder {
public:
  explicit BytesBuilder(Integer capacity = 1024);
  void Append(std::span<const Byte> value);
  void Append(std::string_view value) {
    Append(std::span<const Byte>(reinterpret_cast<const Byte*>(value.data()), value.size()));
  }
  TBytes ToBytes() const { return TBytes(FBuffer.begin(), FBuffer.begin() + FActualLength); }
  Integer Length() const noexcept { return FActualLength; }

private:
  TBytes FBuffer;
  Integer FActualLength = 0;
};

TBytes CalcSHA256Hash(std::span<const Byte> data);
// HMAC-SHA-256; a key longer than the 64-byte block is replaced by its digest.
TBytes CalcHMAC(std::span<const Byte> key, std::span<const Byte> data);
// PBKDF2 with HMAC-SHA-256 (RFC 8018), cut to keyLength bytes. iterations must be >= 1.
TBytes CalcPBKDF2(std::span<const Byte> password, std::span<const Byte> salt, Integer iterations,
                  Integer keyLength);

// How the exchange binds to the channel.
enum class TScramChannelBinding {
  // Plain channel: GS2 header "n,,".
  None,
  // TLS channel, but the server offers no -PLUS mechanism: "y,," tells it we could have
  // bound, so a man in the middle who strips -PLUS from the offer is detected.
  ClientSupported,
  // SCRAM-SHA-256-PLUS: "p=tls-server-end-point,," and the server certificate's hash.
  TlsServerEndPoint
};

// The client half of one SCRAM-SHA-256 exchange. Calling order: ClientFirstMessage,
// ClientFinalMessage (with the server-first-message), VerifyServerFinal (with the
// server-final-message). Every check that fails raises the platform's Exception with
// "Authentication failed" (an attribute other than r, s and i in the server-first-message:
// "Unexpected server response"); nothing is left to the caller to check but Verified.
class TPgScramClient {
public:
  // A new client nonce: 24 upper-case hexadecimal digits from the system's
  // cryptographically secure source.
  static AnsiString NewClientNonce();

  // password: the login password as UTF-8 bytes. endPointHash: the tls-server-end-point
  // hash of the server certificate, for TlsServerEndPoint only. clientNonce: printable
  // ASCII without commas; empty draws a new one. userName goes into the n= attribute; the
  // engine leaves it empty (PostgreSQL takes the name of the startup message).
  TPgScramClient(std::string password, TScramChannelBinding binding, TBytes endPointHash = {},
                 AnsiString clientNonce = {}, const std::string& userName = {});
  ~TPgScramClient();
  TPgScramClient(const TPgScramClient&) = delete;
  TPgScramClient& operator=(const TPgScramClient&) = delete;

  // "SCRAM-SHA-256" or "SCRAM-SHA-256-PLUS".
  const char* MechanismName() const noexcept;
  const AnsiString& ClientNonce() const noexcept { return FClientNonce; }
  const AnsiString& GS2Header() const noexcept { return FGS2Header; }
  // GS2 header + client-first-message-bare ("n=" + user name + ",r=" + nonce).
  AnsiString ClientFirstMessage() const;
  // Checks the server-first-message and answers client-final-message-without-proof +
  // ",p=" + proof.
  AnsiString ClientFinalMessage(std::string_view serverFirstMessage);
  // Checks the server-final-message: exactly "v=" + the server signature.
  void VerifyServerFinal(std::string_view serverFinalMessage);
  // The server has proved it knows the password (VerifyServerFinal passed).
  bool Verified() const noexcept { return FVerified; }

  // The values of the exchange, for tests and diagnostics.
  const AnsiString& ServerNonce() const noexcept { return FServerNonce; }
  Integer Iterations() const noexcept { return FIterations; }
  const AnsiString& ChannelBindingData() const noexcept { return FChannelBindingData; }

private:
  [[noreturn]] static void Fail();

  enum class TStep { First, Final, Done };
  TStep FStep = TStep::First;
  std::string FPassword;
  TScramChannelBinding FBinding;
  TBytes FEndPointHash;
  AnsiString FClientNonce;
  AnsiString FGS2Header;
  AnsiString FClientFirstBare;
  AnsiString FServerNonce;
  TBytes FSalt;
  Integer FIterations = 0;
  AnsiString FChannelBindingData;
  TBytes FSaltedPassword;
  AnsiString FAuthMessage;
  bool FVerified = false;
};
