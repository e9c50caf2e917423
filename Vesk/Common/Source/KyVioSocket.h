// The byte channel bound to one operating-system socket (TKyVioSocket): peer address,
// time-outs, the socket handle under its own lock, closing. The TCP channel creates and
// connects the socket and hands it over; this class never creates one.
#pragma once

#include "KyVio.h"

#include <atomic>
#include <vector>

// One socket descriptor, closed by the destructor. Move-only.
class TSocketHandle {
public:
  TSocketHandle() noexcept = default;
  explicit TSocketHandle(int fd) noexcept : FFd(fd) {}
  TSocketHandle(TSocketHandle&& o) noexcept : FFd(o.Release()) {}
  TSocketHandle& operator=(TSocketHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  ~TSocketHandle() { Reset(); }

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  int Release() noexcept {
    int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int fd = -1) noexcept;

private:
  int FFd = -1;
};

class TKyVioSocket : public TKyVio {
public:
  TKyVioSocket(const UnicodeString& hostName, Integer port, TIPVersion ipVersion);
  ~TKyVioSocket() override;

  const UnicodeString& HostName() const noexcept { return FHostName; }
  Integer Port() const noexcept { return FPort; }
  TIPVersion IPVersion() const noexcept { return FIPVersion; }
  // Refused with SocketException while connected.
  void SetHost(const UnicodeString& value);
  void SetPort(Integer value);

  Integer GetConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(Integer value) override { FConnectionTimeout = value; }
  Integer GetSendTimeout() override { return FSendTimeout; }
  // Applied to an open socket when the value changes; 0 keeps the socket's own setting.
  void SetSendTimeout(Integer value) override;
  Integer GetReceiveTimeout() override { return FReceiveTimeout; }
  // Applied to an open socket when the value changes; 0 removes the limit.
  void SetReceiveTimeout(Integer value) override;
  bool GetConnected() override;

  // Takes the socket away and closes it (once); a read or write blocked on it in another
  // thread returns at once. Safe from any thread.
  virtual void CloseSocket();

protected:
  void BeforeClosing() override;
  void InternalClose() override { CloseSocket(); }

  // Marks the socket in use for one transfer. While any use is active the descriptor is
  // not closed (only shut down), so its number cannot be reused under a transfer that
  // still holds it. Valid() is false when the channel has no socket.
  class TSdUse {
  public:
    explicit TSdUse(TKyVioSocket& vio);
    ~TSdUse();
    TSdUse(const TSdUse&) = delete;
    TSdUse& operator=(const TSdUse&) = delete;
    bool Valid() const noexcept { return FFd >= 0; }
    int Fd() const noexcept { return FFd; }
    // True when the socket was closed while this use was active.
    bool Closed() const;

  private:
    TKyVioSocket& FVio;
    int FFd;
  };

  // Installs a newly connected socket unless a close came first; false then (the socket
  // is closed).
  bool InstallSocket(TSocketHandle sd);
  // Applies the stored send and receive time-outs to the current socket.
  void ApplyTimeouts();

  UnicodeString FHostName;
  Integer FPort;
  Integer FConnectionTimeout = 0;
  Integer FSendTimeout = 0;
  Integer FReceiveTimeout = 30;
  TIPVersion FIPVersion;
  TCriticalSection FLockSd;   // guards FSd, FSdUsers, FPendingClose
  int FSd = -1;
  std::atomic<bool> FAborted{false};

private:
  void ApplySendTimeoutLocked();
  void ApplyReceiveTimeoutLocked();

  int FSdUsers = 0;
  std::vector<int> FPendingClose;  // closed descriptors waiting for their last use to end
};
