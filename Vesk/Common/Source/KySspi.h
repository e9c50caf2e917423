// Windows integrated login: TKyNTLMAuth produces the tokens of an SSPI authentication
// exchange with the NTLM package, through "secur32.dll" loaded at run time.
//
// Windows builds only. Elsewhere the header declares nothing but KySspiSupported (false):
// the protocol engine refuses the server's SSPI request itself.
#pragma once

#include "RtlTypes.h"

#ifdef _WIN32

#include <memory>

inline constexpr bool KySspiSupported = true;

enum TSecurityProvider { spNegotiate, spKerberos, spNTLM };

struct TSecHandle {
  NativeUInt dwLower = 0;
  NativeUInt dwUpper = 0;
};

struct TSecBuffer {
  Cardinal cbBuffer;
  Cardinal BufferType;
  void* pvBuffer;
};

struct TSecBufferDesc {
  Cardinal ulVersion;
  Cardinal cBuffers;
  TSecBuffer* pBuffers;
};

// Every operation but the constructor and destructor answers the security library's
// status: 0 for success, anything else for failure (a system error code when the library
// or one of its functions is missing). None raises.
//
// Calling order: construct, Initialize, StartAuthentication, FinishAuthentication once.
class TKyNTLMAuth {
public:
  TKyNTLMAuth();
  virtual ~TKyNTLMAuth();
  TKyNTLMAuth(const TKyNTLMAuth&) = delete;
  TKyNTLMAuth& operator=(const TKyNTLMAuth&) = delete;

  // Binds the library's functions; 0 when all are bound.
  virtual Integer LoadSecurityFunctions();
  // Binds the functions, reads the package's largest token and acquires the credentials.
  virtual Integer Initialize();
  // The first token, to send in a password message.
  Integer StartAuthentication(TBytes& authData);
  // The token that answers the server's challenge.
  Integer FinishAuthentication(const TBytes& inAuthData, TBytes& outAuthData);

  TSecurityProvider UsedPackage() const noexcept { return FUsedPackage; }
  // "negotiate", "kerberos" or "ntlm".
  UnicodeString UsedProtocolName() const;
  Cardinal MaxMessageLen() const noexcept { return FMaxMessageLen; }

private:
  // The library's entry points, by their own calling convention (see KySspi.cpp).
  struct TFunctions;

  TSecurityProvider FUsedPackage = spNTLM;
  Cardinal FMaxMessageLen = 0;
  TSecHandle FCredNegotiate;
  TSecHandle FSslCtxHandle;
  bool FCredHeld = false;
  bool FCtxHeld = false;
  std::unique_ptr<TFunctions> FFunctions;  // bound by LoadSecurityFunctions
};

#else

inline constexpr bool KySspiSupported = false;

#endif
