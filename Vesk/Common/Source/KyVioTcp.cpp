#include "KyVioTcp.h"

#include "RtlSystem.h"
#include "RtlUnits.h"

#include "RtlSocket.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

std::atomic<bool> SocketUnitFinalized{false};
std::atomic<TAddressResolver> AddressResolver{nullptr};

// Serialises start-up and binding of the socket library. POSIX sockets need neither, so
// the lock only keeps the shape of the start-up path.
TCriticalSection& SocketLibraryLock() {
  static TCriticalSection lock;
  return lock;
}

#ifdef _WIN32

// Winsock is started once per process, on the first connect, and shut down when the driver
// is unloaded. Name resolution and keep-alive control are bound from "ws2_32.dll" at run
// time; a function the library lacks is bound to a stub that raises.
WSADATA StartupRecord{};

int StartupSocketLibrary() {
  TCriticalSectionGuard guard(SocketLibraryLock());
  if (StartupRecord.wVersion != 0) return 0;
  const int rc = ::WSAStartup(MAKEWORD(2, 2), &StartupRecord);
  if (rc != 0) {
    StartupRecord = WSADATA{};
    return rc;
  }
  // The socket library stays loaded for the rest of the process, also when the driver is
  // unloaded: wine's keeps per-thread state (the socket type of socket(), the event of
  // synchronous calls) past its unload, and after a reload the sockets those threads made
  // refused every call (WSAENOTSOCK at connect).
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"ws2_32.dll", &pinned);
  return 0;
}

void CleanupSocketLibrary() {
  TCriticalSectionGuard guard(SocketLibraryLock());
  if (StartupRecord.wVersion == 0) return;
  ::WSACleanup();
  StartupRecord = WSADATA{};
}

using TWSAIoctl = int(WSAAPI*)(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using TGetAddrInfo = int(WSAAPI*)(const char*, const char*, const addrinfo*, addrinfo**);
using TFreeAddrInfo = void(WSAAPI*)(addrinfo*);

[[noreturn]] void NotLinked() { throw Exception(u"Function is not linked"); }
int WSAAPI WSAIoctlStub(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  NotLinked();
}
int WSAAPI GetAddrInfoStub(const char*, const char*, const addrinfo*, addrinfo**) { NotLinked(); }
void WSAAPI FreeAddrInfoStub(addrinfo*) { NotLinked(); }

struct TSocketLibrary {
  TLibraryHandle Handle;
  TWSAIoctl WSAIoctl = &WSAIoctlStub;
  TGetAddrInfo GetAddrInfo = &GetAddrInfoStub;
  TFreeAddrInfo FreeAddrInfo = &FreeAddrInfoStub;
};
TSocketLibrary SocketLibrary;

template <typename F>
void BindSocketFunction(F& var, F stub, const char* name) {
  void* p = GetProcAddress(SocketLibrary.Handle, name);
  var = p ? reinterpret_cast<F>(p) : stub;
}

void BindSocketLibrary() {
  TCriticalSectionGuard guard(SocketLibraryLock());
  if (SocketLibrary.Handle) return;
  TLibraryHandle h = LoadLibrary("ws2_32.dll");
  if (!h) throw Exception(u"Cannot load ws2_32.dll");
  SocketLibrary.Handle = std::move(h);
  BindSocketFunction(SocketLibrary.WSAIoctl, TWSAIoctl(&WSAIoctlStub), "WSAIoctl");
  BindSocketFunction(SocketLibrary.GetAddrInfo, TGetAddrInfo(&GetAddrInfoStub), "getaddrinfo");
  BindSocketFunction(SocketLibrary.FreeAddrInfo, TFreeAddrInfo(&FreeAddrInfoStub), "freeaddrinfo");
}

void ReleaseSocketLibrary() {
  TCriticalSectionGuard guard(SocketLibraryLock());
  SocketLibrary = TSocketLibrary{};
}

int SysGetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  BindSocketLibrary();
  return SocketLibrary.GetAddrInfo(host, service, hints, list);
}
void SysFreeAddrInfo(addrinfo* list) noexcept { SocketLibrary.FreeAddrInfo(list); }

#else

int StartupSocketLibrary() {
  TCriticalSectionGuard guard(SocketLibraryLock());
  return 0;
}

int SysGetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  return ::getaddrinfo(host, service, hints, list);
}
void SysFreeAddrInfo(addrinfo* list) noexcept { ::freeaddrinfo(list); }

#endif

// How often a pending connect looks at its abort flag.
constexpr int kAbortPollMs = 50;

struct TAddrInfoFree {
  void operator()(addrinfo* p) const noexcept { SysFreeAddrInfo(p); }
};
using TAddrInfoList = std::unique_ptr<addrinfo, TAddrInfoFree>;

UnicodeString FormatHost(const char* fmt, const UnicodeString& host) {
  // fmt holds one %s for the host; the host may be any text, so no printf with it.
  std::string f(fmt);
  auto pos = f.find("%s");
  return FromLatin1(f.substr(0, pos)) + host + FromLatin1(f.substr(pos + 2));
}

#ifdef _WIN32
// Keep-alive probes after 15 s of silence, then every second.
void SetKeepAlive(int fd, bool on) {
  BindSocketLibrary();
  tcp_keepalive v{on ? 1u : 0u, 15000, 1000};
  DWORD returned = 0;
  SocketLibrary.WSAIoctl(static_cast<SOCKET>(fd), SIO_KEEPALIVE_VALS, &v, sizeof v, nullptr, 0, &returned, nullptr,
                         nullptr);
}

int SetTcpNoDelay(int fd) {
  BOOL v = TRUE;
  return ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v);
}

bool SetNonBlocking(int fd, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode) == 0;
}

// Connects fd to addr, checking `aborted` every few milliseconds. Answers 0 or a Winsock
// error code; ECANCELED when aborted.
int ConnectAbortable(int fd, const sockaddr* addr, socklen_t len, const std::atomic<bool>& aborted) {
  const SOCKET s = static_cast<SOCKET>(fd);
  if (!SetNonBlocking(fd, true)) return SocketError();
  int rc = ::connect(s, addr, len);
  int err = rc == 0 ? 0 : SocketError();
  if (rc != 0 && err == WSAEWOULDBLOCK) {
    for (;;) {
      if (aborted.load()) return ECANCELED;
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{0, kAbortPollMs * 1000};
      int pr = ::select(0, nullptr, &writable, &failed, &tv);
      if (pr == SOCKET_ERROR) return SocketError();
      if (pr == 0) continue;
      err = 0;
      int l = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &l) != 0) err = SocketError();
      if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
      break;
    }
  }
  if (err == 0 && !SetNonBlocking(fd, false)) err = SocketError();
  return err;
}
#else
void SetKeepAlive(int fd, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}

int SetTcpNoDelay(int fd) {
  int v = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Connects fd to addr, checking `aborted` every few milliseconds. Answers 0 or an errno
// value; ECANCELED when aborted.
int ConnectAbortable(int fd, const sockaddr* addr, socklen_t len, const std::atomic<bool>& aborted) {
  if (!SetNonBlocking(fd, true)) return errno;
  int rc = ::connect(fd, addr, len);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    for (;;) {
      if (aborted.load()) return ECANCELED;
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, kAbortPollMs);
      if (pr < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (pr == 0) continue;
      socklen_t l = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
      break;
    }
  }
  if (err == 0 && !SetNonBlocking(fd, false)) err = errno;
  return err;
}
#endif

}  // namespace

void SetAddressResolver(TAddressResolver resolver) { AddressResolver.store(resolver); }

bool IsIPv6Literal(const UnicodeString& text) {
  bool colon = false;
  for (char16_t c : text) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'%' ||
              c == u'/' || c == u':';
    if (!ok) return false;
    if (c == u':') colon = true;
  }
  return colon;
}

// ---- TConnector ----

TConnector::TConnector(const UnicodeString& hostName, Integer port, TKyVioTcp* owner)
    : FOwner(owner), FHostname(hostName), FPort(port), FIPVersion(owner->IPVersion()) {
  Start();
}

TConnector::~TConnector() { WaitFor(); }

bool TConnector::Abandon() {
  TCriticalSectionGuard guard(FLock);
  if (!FOwner) return false;
  FOwner = nullptr;
  FAborted.store(true);
  return true;
}

void TConnector::Execute() {
  TSocketHandle sd;
  UnicodeString desc;
  Integer code = 0;
  try {
    TKyVioTcp::InternalConnect(FHostname, FPort, FIPVersion, FAborted, sd, desc, code);
  } catch (const Exception& e) {
    desc = e.Message();
  } catch (const std::exception& e) {
    desc = FromUtf8(e.what());
  }
  TCriticalSectionGuard guard(FLock);
  if (FOwner) {
    FSd = std::move(sd);
    FErrorDesc = std::move(desc);
    FErrorCode = code;
    FOwner->FEndEvent.SetEvent();
    FOwner = nullptr;
  }
  // Abandoned: sd closes here, in the thread that made it.
}

// ---- TKyVioTcp ----

TKyVioTcp::TKyVioTcp(const UnicodeString& hostName, Integer port, TIPVersion ipVersion)
    : TKyVioSocket(hostName, port, ipVersion) {}

TKyVioTcp::TKyVioTcp(const TProxyOptions*, const UnicodeString&, const UnicodeString& hostName, Integer port,
                     TIPVersion ipVersion)
    : TKyVioSocket(hostName, port, ipVersion) {}

TKyVioTcp::~TKyVioTcp() {
  CloseConnector();
  try {
    TKyVioTcp::Close();
  } catch (...) {
  }
}

void TKyVioTcp::CloseConnector() {
  std::unique_ptr<TConnector> handed;
  {
    TCriticalSectionGuard guard(FLockSd);
    if (FConnector) {
      if (FConnector->Abandon())
        TThread::FreeOnTerminate(std::move(FConnector));
      else
        handed = std::move(FConnector);
    }
    FEndEvent.SetEvent();
  }
  // Handed over but not collected (a Close won the race): its socket closes with it. Its
  // thread has nothing left to do, so the wait is short.
  handed.reset();
}

bool TKyVioTcp::WaitForConnect(Cardinal timeoutMs) { return FEndEvent.WaitFor(timeoutMs) == wrSignaled; }

bool TKyVioTcp::InternalConnect(const UnicodeString& hostName, Integer port, TIPVersion ipVersion,
                                const std::atomic<bool>& aborted, TSocketHandle& sd, UnicodeString& errorDesc,
                                Integer& errorCode) {
  addrinfo hints{};
  hints.ai_family = ipVersion == ivIPv4 ? AF_INET : ipVersion == ivIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  std::string host = ToUtf8(hostName);
  std::vector<TAddrInfoList> lists;  // one list, or one per address of a replaced resolver
  int rc = 0;
  if (TAddressResolver resolver = AddressResolver.load()) {
    hints.ai_flags = AI_NUMERICHOST;
    for (const std::string& address : resolver(host)) {
      addrinfo* raw = nullptr;
      if (SysGetAddrInfo(address.c_str(), nullptr, &hints, &raw) == 0 && raw) lists.emplace_back(raw);
    }
    if (lists.empty()) rc = EAI_NONAME;
  } else {
    addrinfo* raw = nullptr;
    rc = SysGetAddrInfo(host.c_str(), nullptr, &hints, &raw);
    if (rc == 0 && raw) lists.emplace_back(raw);
  }
  if (rc != 0 || lists.empty()) {
#ifdef _WIN32
    // Winsock's resolver answers socket error codes.
    errorCode = rc;
    const UnicodeString reason = rc != 0 ? SysErrorMessage(rc) : UnicodeString(u"no address found");
#else
    // The resolver's codes are not socket errors: its own text says what went wrong.
    const int sysError = rc == EAI_SYSTEM ? errno : 0;
    errorCode = rc == EAI_SYSTEM ? sysError : rc;
    const UnicodeString reason = sysError != 0 ? SysErrorMessage(sysError)
                                 : rc != 0      ? FromUtf8(::gai_strerror(rc))
                                                : UnicodeString(u"no address found");
#endif
    errorDesc = FormatHost("The host name '%s' could not be resolved: ", hostName) + reason;
    return false;
  }

  int createError = 0;
  int connectError = 0;
  std::vector<addrinfo*> addresses;
  for (auto& l : lists)
    for (addrinfo* ai = l.get(); ai; ai = ai->ai_next) addresses.push_back(ai);
  for (addrinfo* ai : addresses) {
    if (aborted.load()) break;
    TSocketHandle s(static_cast<int>(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)));
    if (!s.Valid()) {
      createError = SocketError();
      continue;
    }
    SetKeepAlive(s.Get(), true);
    sockaddr_storage addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    if (ai->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    else if (ai->ai_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
    int err = ConnectAbortable(s.Get(), reinterpret_cast<sockaddr*>(&addr), ai->ai_addrlen, aborted);
    if (err == ECANCELED && aborted.load()) break;
    if (err == 0) {
      if (aborted.load()) break;
      sd = std::move(s);
      errorDesc.clear();
      errorCode = 0;
      return true;
    }
    connectError = err;
  }

  if (aborted.load()) {
    errorCode = 0;
    errorDesc = u"Socket was aborted";
  } else if (connectError != 0) {
    errorCode = connectError;
    errorDesc = SocketErrorText(FormatHost("Cannot connect to server on host '%s'", hostName),
                                SysErrorMessage(connectError), connectError);
  } else {
    errorCode = createError;
    errorDesc = SocketErrorText(u"Cannot create TCP/IP socket", SysErrorMessage(createError), createError);
  }
  return false;
}

bool TKyVioTcp::TryConnect() {
  // The abort flag is cleared before the closing flag: a Close racing this start then either
  // sets both again (and the connect is refused) or finds the channel open and closes it.
  // The other order let a Close land between the two, leaving a connected socket behind a
  // closing flag that made every later Close a no-op.
  FAborted.store(false);
  TKyVio::TryConnect();
  CloseConnector();
  ClearError();
  if (FHostName.empty()) FHostName = u"localhost";
  const UnicodeString host = FHostName;

  int startup = StartupSocketLibrary();
  if (startup != 0) {
    SetError(FromLatin1("WSAStartup failed.\r\nSocket Error Code: " + std::to_string(startup)), startup);
    CloseSocket();
    return false;
  }

  bool ok = false;
  if (FConnectionTimeout < 1) {
    TSocketHandle sd;
    UnicodeString desc;
    Integer code = 0;
    ok = InternalConnect(host, FPort, FIPVersion, FAborted, sd, desc, code);
    SetError(std::move(desc), code);
    if (ok && !InstallSocket(std::move(sd))) {
      ok = false;
      SetError(u"Socket was aborted", 0);
    }
  } else {
    bool started = false;
    {
      TCriticalSectionGuard guard(FLockSd);
      if (!FAborted.load()) {
        FEndEvent.ResetEvent();
        FConnector = std::make_unique<TConnector>(host, FPort, this);
        started = true;
      }
    }
    Int64 ms = Int64(FConnectionTimeout) * 1000;
    if (ms > 2147483647) ms = 2147483647;
    if (started) WaitForConnect(static_cast<Cardinal>(ms));

    std::unique_ptr<TConnector> done;
    bool timedOut = false;
    {
      TCriticalSectionGuard guard(FLockSd);
      if (FConnector) {
        if (FConnector->Abandon()) {
          // Not handed over in time: the connector closes what it gets and frees itself.
          TThread::FreeOnTerminate(std::move(FConnector));
          FAborted.store(true);
          timedOut = true;
        } else {
          done = std::move(FConnector);
        }
      }
    }
    if (done) {
      done->WaitFor();
      TSocketHandle sd = done->TakeSocket();
      SetError(done->ErrorDesc(), done->ErrorCode());
      done.reset();
      ok = FLastError.empty() && sd.Valid();
      if (ok && !InstallSocket(std::move(sd))) {
        ok = false;
        SetError(u"Socket was aborted", 0);
      }
    } else if (timedOut) {
      SetError(FormatHost("Cannot connect to server on host '%s': Connection timed out", host), 0);
    } else {
      SetError(u"Socket was aborted", 0);  // a Close released the connector
    }
  }

  if (ok) {
    TSdUse use(*this);
    if (use.Valid()) SetTcpNoDelay(use.Fd());
    ApplyTimeouts();
    return true;
  }
  CloseSocket();
  return false;
}

void TKyVioTcp::Connect() {
  if (TryConnect()) return;
  if (FLastError.empty()) throw SocketException(u"Unknown socket error", 0);
  throw SocketException(FLastError, FLastErrorCode);
}

void TKyVioTcp::Close() {
  CloseConnector();
  TKyVio::Close();
}

Integer TKyVioTcp::ReadNoWait(void* buffer, Integer offset, Integer count) {
  TSdUse use(*this);
  if (!use.Valid()) throw SocketException(u"Socket not connected", 0);
  ClearError();
  if (count <= 0) return 0;
  ssize_t n;
  int err = 0;
  for (int attempt = 0;; ++attempt) {
    n = ::recv(use.Fd(), static_cast<char*>(buffer) + offset, static_cast<size_t>(count), 0);
    if (n >= 0) break;
    err = SocketError();
    // A signal interrupts; EAGAIN is the receive time-out and is reported at once.
    if (err != kSocketInterrupted || attempt >= 5) break;
  }
  if (n > 0) return static_cast<Integer>(n);
  if (use.Closed()) err = kSocketConnAborted;  // closed by this side, not by the peer
  if (n < 0 || err != 0) {
    if (!SocketUnitFinalized.load())
      SetError(SocketErrorText(u"Error on data reading from the connection", SysErrorMessage(err), err), err);
  }
  return 0;
}

Integer TKyVioTcp::WriteNoWait(const void* buffer, Integer offset, Integer count) {
  TSdUse use(*this);
  if (!use.Valid()) throw SocketException(u"Socket not connected", 0);
  ClearError();
  if (count <= 0) return 0;
  ssize_t n;
  int err = 0;
  for (int attempt = 0;; ++attempt) {
    n = ::send(use.Fd(), static_cast<const char*>(buffer) + offset, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) break;
    err = SocketError();
    if (err != kSocketInterrupted || attempt >= 5) break;
  }
  if (n > 0) return static_cast<Integer>(n);
  if (n < 0) {
    if (use.Closed()) err = kSocketConnAborted;
    if (!SocketUnitFinalized.load())
      SetError(SocketErrorText(u"Error on data writing to the connection", SysErrorMessage(err), err), err);
  }
  return 0;
}

Integer TKyVioTcp::Write(const void* buffer, Integer offset, Integer count) {
  if (!GetConnected()) {
    SetError(u"Error on data writing to the connection: Invalid socket", 0);
    return 0;
  }
  try {
    return TKyVio::Write(buffer, offset, count);
  } catch (const SocketException&) {
    // Closed by another thread between two pieces.
    SetError(u"Error on data writing to the connection: Invalid socket", 0);
    return 0;
  }
}

void KyVioTcpFinalize() {
  TThread::JoinFreeOnTerminateThreads();
  SocketUnitFinalized.store(true);
#ifdef _WIN32
  ReleaseSocketLibrary();
  CleanupSocketLibrary();
#endif
}

// No connector thread may outlive the library's code.
namespace {
void KyVioTcpInitialize() { SocketUnitFinalized.store(false); }
}  // namespace
RTL_UNIT("KyVioTcp", 241, KyVioTcpInitialize, KyVioTcpFinalize);
