/*
 * Lets one thread close a socket while others are still transferring on it. A transfer holds a
 * TSdUse, which counts it in under FLockSd. CloseSocket and InstallSocket detach the old
 * descriptor at once, but while the count is above zero they only shut it down and park it; the
 * last TSdUse to end closes what is parked. CloseSocket also raises FAborted, and InstallSocket
 * refuses new sockets until that flag is cleared.
 */
#include "KyVioSocket.h"

#include "RtlSocket.h"

#ifndef _WIN32
#include <sys/time.h>
#endif

#include <algorithm>

void TSocketHandle::Reset(int fd) noexcept {
  if (FFd >= 0) CloseSocketHandle(FFd);
  FFd = fd;
}

TKyVioSocket::TKyVioSocket(const UnicodeString& hostName, Integer port, TIPVersion ipVersion)
    : FHostName(hostName), FPort(port), FIPVersion(ipVersion) {}

TKyVioSocket::~TKyVioSocket() {
  try {
    // Virtual calls made from here stop at this class, because the derived part is already
    // destroyed.
    Close();
  } catch (...) {
  }
  CloseSocket();  // also when an earlier Close left the flag set but a socket came later
  TCriticalSectionGuard guard(FLockSd);
  for (int fd : FPendingClose) CloseSocketHandle(fd);
  FPendingClose.clear();
}

void TKyVioSocket::SetHost(const UnicodeString& value) {
  if (GetConnected()) {
    SetError(u"Cannot change host for the active connection", 0);
    throw SocketException(FLastError, 0);
  }
  FHostName = value;
}

void TKyVioSocket::SetPort(Integer value) {
  if (GetConnected()) {
    SetError(u"Cannot change port for the active connection", 0);
    throw SocketException(FLastError, 0);
  }
  FPort = value;
}

bool TKyVioSocket::GetConnected() {
  TCriticalSectionGuard guard(FLockSd);
  return FSd != -1;
}

namespace {
// Option failures are ignored on this platform: the stored value stays, the socket keeps
// whatever it had.
void SetTimeoutOption(int fd, int option, Integer seconds) {
#ifdef _WIN32
  // Winsock takes milliseconds.
  DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000 : 0;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = seconds > 0 ? seconds : 0;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
#endif
}
}  // namespace

void TKyVioSocket::ApplySendTimeoutLocked() {
  if (FSd != -1 && FSendTimeout > 0) SetTimeoutOption(FSd, SO_SNDTIMEO, FSendTimeout);
}

void TKyVioSocket::ApplyReceiveTimeoutLocked() {
  // Zero is passed on, unlike for sending: a zero time-out means recv waits without limit.
  if (FSd != -1) SetTimeoutOption(FSd, SO_RCVTIMEO, FReceiveTimeout);
}

void TKyVioSocket::SetSendTimeout(Integer value) {
  TCriticalSectionGuard guard(FLockSd);
  if (value == FSendTimeout) return;
  FSendTimeout = value;
  ApplySendTimeoutLocked();
}

void TKyVioSocket::SetReceiveTimeout(Integer value) {
  TCriticalSectionGuard guard(FLockSd);
  if (value == FReceiveTimeout) return;
  FReceiveTimeout = value;
  ApplyReceiveTimeoutLocked();
}

void TKyVioSocket::ApplyTimeouts() {
  TCriticalSectionGuard guard(FLockSd);
  ApplySendTimeoutLocked();
  ApplyReceiveTimeoutLocked();
}

void TKyVioSocket::BeforeClosing() {
  TCriticalSectionGuard guard(FLockSd);
  // Ends only the sending direction; reads can continue until CloseSocket takes the descriptor.
  if (FSd != -1) ::shutdown(FSd, SHUT_WR);
}

void TKyVioSocket::CloseSocket() {
  TCriticalSectionGuard guard(FLockSd);
  // Set before the early return, so a connect still under way, with FSd at -1, is refused later by
  // InstallSocket.
  FAborted.store(true);
  if (FSd == -1) return;
  int fd = FSd;
  FSd = -1;
  if (FSdUsers > 0) {
    // A transfer still holds the number: wake it, close when it lets go.
    ::shutdown(fd, SHUT_RDWR);
    FPendingClose.push_back(fd);
  } else {
    CloseSocketHandle(fd);
  }
}

bool TKyVioSocket::InstallSocket(TSocketHandle sd) {
  TCriticalSectionGuard guard(FLockSd);
  if (FAborted.load()) return false;  // sd closes on return
  if (FSd != -1) {
    int old = FSd;
    FSd = -1;
    if (FSdUsers > 0) {
      ::shutdown(old, SHUT_RDWR);
      FPendingClose.push_back(old);
    } else {
      CloseSocketHandle(old);
    }
  }
  FSd = sd.Release();
  return true;
}

TKyVioSocket::TSdUse::TSdUse(TKyVioSocket& vio) : FVio(vio) {
  TCriticalSectionGuard guard(FVio.FLockSd);
  FFd = FVio.FSd;
  if (FFd >= 0) ++FVio.FSdUsers;
}

TKyVioSocket::TSdUse::~TSdUse() {
  if (FFd < 0) return;
  TCriticalSectionGuard guard(FVio.FLockSd);
  // With two transfers on descriptor 7, a close parks 7; the count drops to 1, then 0, and only
  // then is 7 closed.
  if (--FVio.FSdUsers == 0) {
    for (int fd : FVio.FPendingClose) CloseSocketHandle(fd);
    FVio.FPendingClose.clear();
  }
}

bool TKyVioSocket::TSdUse::Closed() const {
  TCriticalSectionGuard guard(FVio.FLockSd);
  // Comparing numbers is enough: a parked descriptor stays open, so a replacement socket cannot
  // receive the same number while this use lasts.
  return FVio.FSd != FFd;
}
