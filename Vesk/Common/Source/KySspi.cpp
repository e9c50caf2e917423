/*
 * Runs the client side of an NTLM login through SSPI, with every entry point looked up at run time
 * instead of linked. The objects share one process-wide module handle, while each has its own
 * function table, credentials and context. Initialize binds the functions, learns the largest
 * token size and acquires credentials; StartAuthentication creates the context and the first
 * token; FinishAuthentication feeds the server's challenge into that context. Two held flags
 * record which handles exist, and both the later steps and the destructor depend on them.
 */
#include "KySspi.h"

#ifdef _WIN32

#include "RtlUnits.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr Integer SEC_E_OK_ = 0;
constexpr Integer SEC_I_CONTINUE_NEEDED_ = 0x00090312;
// Error statuses have the top bit set, so as Integer they are negative, while the continue status
// is positive. Tests here therefore compare with exact values, not with the sign.
constexpr Integer SEC_E_INVALID_HANDLE_ = static_cast<Integer>(0x80090301u);
constexpr Integer SEC_E_UNSUPPORTED_FUNCTION_ = static_cast<Integer>(0x80090302u);
constexpr Cardinal SECPKG_CRED_OUTBOUND_ = 2;
constexpr Cardinal SECPKG_CRED_BOTH_ = 3;
constexpr Cardinal ISC_REQ_CONNECTION_ = 0x800;
constexpr Cardinal SECURITY_NATIVE_DREP_ = 0x10;
constexpr Cardinal SECBUFFER_VERSION_ = 0;
constexpr Cardinal SECBUFFER_EMPTY_ = 0;
constexpr Cardinal SECBUFFER_TOKEN_ = 2;

// The 32-bit build binds the 8-bit entry points, the 64-bit build the wide ones.
#ifdef _WIN64
using TSecChar = wchar_t;
// The chosen name must match the width of TSecChar, because the compiler cannot check a function
// found by name against its signature.
#define KY_SSPI_NAME(w, a) w
#else
using TSecChar = char;
#define KY_SSPI_NAME(w, a) a
#endif

// The library fills this structure, so field order and types fix the offsets. Only cbMaxToken is
// read, but the fields before it must stay.
struct TSecPkgInfo {
  unsigned long fCapabilities;
  unsigned short wVersion;
  unsigned short wRPCID;
  unsigned long cbMaxToken;
  TSecChar* Name;
  TSecChar* Comment;
};

struct TTimeStamp {
  unsigned long LowPart;
  long HighPart;
};

using TQuerySecurityPackageInfo = long(WINAPI*)(TSecChar* packageName, TSecPkgInfo** packageInfo);
using TAcquireCredentialsHandle = long(WINAPI*)(TSecChar* principal, TSecChar* package, unsigned long credentialUse,
                                                void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                                TSecHandle* credential, TTimeStamp* expiry);
using TFreeContextBuffer = long(WINAPI*)(void* buffer);
using TInitializeSecurityContext = long(WINAPI*)(TSecHandle* credential, TSecHandle* context, TSecChar* targetName,
                                                 unsigned long contextReq, unsigned long reserved1,
                                                 unsigned long targetDataRep, TSecBufferDesc* input,
                                                 unsigned long reserved2, TSecHandle* newContext,
                                                 TSecBufferDesc* output, unsigned long* contextAttr,
                                                 TTimeStamp* expiry);
using TFreeCredentialsHandle = long(WINAPI*)(TSecHandle* credential);
using TDeleteSecurityContext = long(WINAPI*)(TSecHandle* context);
using TGetUserNameEx = unsigned char(WINAPI*)(int nameFormat, TSecChar* nameBuffer, unsigned long* size);

// The one module handle of the process; freed by the unit's finalization.
class TSecurityLibrary {
public:
  // The lock covers reading the handle, not its later use, so Free must not run while a caller
  // still works with the result.
  HMODULE Get() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FModule;
  }
  // Loads the library when the process has none yet; a failure leaves none.
  void Load() {
    std::lock_guard<std::mutex> lock(FMutex);
    // Later objects find the handle set and do not load again, so a single FreeLibrary balances
    // the single load.
    if (!FModule) FModule = ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  void Free() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FModule) ::FreeLibrary(FModule);
    // Clearing the handle makes a second Free harmless and tells destructors that run later that
    // the bound functions are gone.
    FModule = nullptr;
  }

private:
  std::mutex FMutex;
  HMODULE FModule = nullptr;
};

TSecurityLibrary& Library() {
  // Built on first use, so it is ready whatever the order in which other units initialize their
  // statics.
  static TSecurityLibrary library;
  return library;
}

void FinalizeSspi() { Library().Free(); }

template <typename T>
bool Bind(HMODULE module, const char* name, T& target) {
  // A miss overwrites target with null. T is deduced from the target, so its declared signature is
  // the one used for the call.
  target = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return target != nullptr;
}

// A writable array, since the functions take a non-const pointer; the character list fits either
// width of TSecChar.
TSecChar kNtlm[] = {'n', 't', 'l', 'm', 0};

}  // namespace

struct TKyNTLMAuth::TFunctions {
  TQuerySecurityPackageInfo QuerySecurityPackageInfo = nullptr;
  TAcquireCredentialsHandle AcquireCredentialsHandle = nullptr;
  TFreeContextBuffer FreeContextBuffer = nullptr;
  TInitializeSecurityContext InitializeSecurityContext = nullptr;
  TFreeCredentialsHandle FreeCredentialsHandle = nullptr;
  TDeleteSecurityContext DeleteSecurityContext = nullptr;
  TGetUserNameEx GetUserNameEx = nullptr;

  bool Complete() const {
    return QuerySecurityPackageInfo && AcquireCredentialsHandle && FreeContextBuffer && InitializeSecurityContext &&
           FreeCredentialsHandle && DeleteSecurityContext && GetUserNameEx;
  }
};

// A failed load is not reported here; it shows up as a null module in LoadSecurityFunctions.
TKyNTLMAuth::TKyNTLMAuth() : FFunctions(std::make_unique<TFunctions>()) { Library().Load(); }

TKyNTLMAuth::~TKyNTLMAuth() {
  // Once the library has been freed the bound pointers lead to unmapped code, so the handles are
  // then left alone.
  if (!Library().Get()) return;
  // Only handles that were obtained are released.
  if (FCtxHeld && FFunctions->DeleteSecurityContext) FFunctions->DeleteSecurityContext(&FSslCtxHandle);
  if (FCredHeld && FFunctions->FreeCredentialsHandle) FFunctions->FreeCredentialsHandle(&FCredNegotiate);
}

UnicodeString TKyNTLMAuth::UsedProtocolName() const {
  switch (FUsedPackage) {
    case spNegotiate:
      return u"negotiate";
    case spKerberos:
      return u"kerberos";
    case spNTLM:
      return u"ntlm";
  }
  // Reached only for a value outside the three enumerators, so that every path returns a name.
  return u"ntlm";
}

Integer TKyNTLMAuth::LoadSecurityFunctions() {
  HMODULE module = Library().Get();
  if (!module) return static_cast<Integer>(::GetLastError());
  TFunctions& f = *FFunctions;
  // The chain stops at the first missing function, which leaves that pointer null and the last
  // error belonging to that lookup. Functions without text parameters have one name in both
  // builds.
  bool ok = Bind(module, KY_SSPI_NAME("QuerySecurityPackageInfoW", "QuerySecurityPackageInfoA"),
                 f.QuerySecurityPackageInfo) &&
            Bind(module, KY_SSPI_NAME("AcquireCredentialsHandleW", "AcquireCredentialsHandleA"),
                 f.AcquireCredentialsHandle) &&
            Bind(module, "FreeContextBuffer", f.FreeContextBuffer) &&
            Bind(module, KY_SSPI_NAME("InitializeSecurityContextW", "InitializeSecurityContextA"),
                 f.InitializeSecurityContext) &&
            Bind(module, "FreeCredentialsHandle", f.FreeCredentialsHandle) &&
            Bind(module, "DeleteSecurityContext", f.DeleteSecurityContext) &&
            Bind(module, KY_SSPI_NAME("GetUserNameExW", "GetUserNameExA"), f.GetUserNameEx);
  if (ok) return SEC_E_OK_;
  Integer err = static_cast<Integer>(::GetLastError());
  // Initialize takes 0 for success, so a failed lookup must never answer 0 even when the system
  // reports no error.
  return err != 0 ? err : static_cast<Integer>(ERROR_PROC_NOT_FOUND);
}

Integer TKyNTLMAuth::Initialize() {
  Integer r = LoadSecurityFunctions();
  if (r != 0) return r;
  TFunctions& f = *FFunctions;
  TSecPkgInfo* info = nullptr;
  r = f.QuerySecurityPackageInfo(kNtlm, &info);
  if (r != 0) return r;
  // The size is copied before the block goes back to the library that allocated it. Both token
  // buffers are later sized by it.
  FMaxMessageLen = info ? static_cast<Cardinal>(info->cbMaxToken) : 0;
  if (info) f.FreeContextBuffer(info);
  TTimeStamp expiry{};
  // With no principal, logon id or authentication data, the credentials are those of the user the
  // process runs as.
  r = f.AcquireCredentialsHandle(nullptr, kNtlm, SECPKG_CRED_BOTH_, nullptr, nullptr, nullptr, nullptr,
                                 &FCredNegotiate, &expiry);
  // A package that grants no credentials for both directions (wine's NTLM) is asked for the
  // outbound ones, all that a client's login uses.
  if (r == SEC_E_UNSUPPORTED_FUNCTION_)
    r = f.AcquireCredentialsHandle(nullptr, kNtlm, SECPKG_CRED_OUTBOUND_, nullptr, nullptr, nullptr, nullptr,
                                   &FCredNegotiate, &expiry);
  // Set only on full success; it opens StartAuthentication and makes the destructor release the
  // credentials.
  FCredHeld = r == 0;
  return r;
}

Integer TKyNTLMAuth::StartAuthentication(TBytes& authData) {
  TFunctions& f = *FFunctions;
  if (!FCredHeld || !f.InitializeSecurityContext) return SEC_E_INVALID_HANDLE_;
  // The library writes into this buffer in place and then sets out.cbBuffer to the length used, so
  // it must start at the largest token size.
  authData.assign(FMaxMessageLen, 0);
  TSecBuffer out{static_cast<Cardinal>(authData.size()), SECBUFFER_TOKEN_, authData.data()};
  TSecBufferDesc outDesc{SECBUFFER_VERSION_, 1, &out};
  unsigned long attr = 0;
  TTimeStamp expiry{};
  // The null context and null input mark the first call of an exchange; the new context lands in
  // FSslCtxHandle.
  Integer r = f.InitializeSecurityContext(&FCredNegotiate, nullptr, nullptr, ISC_REQ_CONNECTION_, 0,
                                          SECURITY_NATIVE_DREP_, nullptr, 0, &FSslCtxHandle, &outDesc, &attr,
                                          &expiry);
  // Both statuses leave a context that must be deleted later. The continue status is the normal
  // one here, as the challenge is still to come.
  if (r == SEC_I_CONTINUE_NEEDED_ || r == SEC_E_OK_) FCtxHeld = true;
  // On failure authData keeps its full size, so callers must check the status before using it.
  if (r != SEC_I_CONTINUE_NEEDED_ && r != SEC_E_OK_) return r;
  // Trims to the real token: with a 3000-byte buffer and cbBuffer 40, 40 bytes remain. The minimum
  // keeps the resize from ever growing the buffer.
  authData.resize(std::min<std::size_t>(out.cbBuffer, authData.size()));
  // The continue status becomes 0, because callers treat anything else as failure.
  return 0;
}

Integer TKyNTLMAuth::FinishAuthentication(const TBytes& inAuthData, TBytes& outAuthData) {
  TFunctions& f = *FFunctions;
  if (!FCtxHeld || !f.InitializeSecurityContext) return SEC_E_INVALID_HANDLE_;
  // Copying before outAuthData is reset also lets both parameters be the same array.
  TBytes input = inAuthData;  // the library takes a writable buffer
  TSecBuffer in[2] = {{static_cast<Cardinal>(input.size()), SECBUFFER_TOKEN_, input.data()},
                      {0, SECBUFFER_EMPTY_, nullptr}};
  TSecBufferDesc inDesc{SECBUFFER_VERSION_, 2, in};
  outAuthData.assign(FMaxMessageLen, 0);
  TSecBuffer out{static_cast<Cardinal>(outAuthData.size()), SECBUFFER_TOKEN_, outAuthData.data()};
  TSecBufferDesc outDesc{SECBUFFER_VERSION_, 1, &out};
  unsigned long attr = 0;
  TTimeStamp expiry{};
  // The context is updated in place: the new-context handle is the current one.
  Integer r = f.InitializeSecurityContext(&FCredNegotiate, &FSslCtxHandle, nullptr, ISC_REQ_CONNECTION_, 0,
                                          SECURITY_NATIVE_DREP_, &inDesc, 0, &FSslCtxHandle, &outDesc, &attr,
                                          &expiry);
  // Any other status, the continue one included, goes back unchanged with the buffer untrimmed,
  // since this step is expected to complete the exchange.
  if (r == SEC_E_OK_) outAuthData.resize(std::min<std::size_t>(out.cbBuffer, outAuthData.size()));
  return r;
}

// FinalizeSspi is the only caller of Free, so the library stays loaded between one login object
// and the next.
RTL_UNIT("KySspi", 243, nullptr, FinalizeSspi);

#endif  // _WIN32
