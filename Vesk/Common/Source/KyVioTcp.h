// The TCP channel (TKyVioTcp): resolves the host, connects (each resolved address in turn),
// sets keep-alive and no-delay, applies the time-outs, then moves bytes with one recv or
// send per call. A connect with a connection time-out runs in a TConnector thread so the
// caller can give up while the system's connect is still pending.
#pragma once

#include "KyVioSocket.h"

#include <memory>
#include <string>
#include <vector>

class TProxyOptions;  // kept by callers for the channel; no channel of this system uses it
class TKyVioTcp;

// The worker of one timed connect. It never touches its owner's socket lock: it leaves its
// result in itself and signals the owner's event, and the owner collects the result under
// its own lock. Owner and connector decide who keeps the socket under the connector's lock
// alone, so the two never wait for each other.
class TConnector final : public TThread {
public:
  TConnector(const UnicodeString& hostName, Integer port, TKyVioTcp* owner);
  ~TConnector() override;

  // Gives up the connect: true when the connector had not handed its result over yet (it
  // then closes whatever socket it gets and ends soon); false when it already has.
  bool Abandon();
  // After a hand-off: the connected socket (or none) and the failure text and code.
  TSocketHandle TakeSocket() { return std::move(FSd); }
  const UnicodeString& ErrorDesc() const noexcept { return FErrorDesc; }
  Integer ErrorCode() const noexcept { return FErrorCode; }

protected:
  void Execute() override;

private:
  TCriticalSection FLock;  // guards FOwner and the hand-off
  TKyVioTcp* FOwner;
  std::atomic<bool> FAborted{false};
  UnicodeString FHostname;
  Integer FPort;
  TIPVersion FIPVersion;
  TSocketHandle FSd;
  UnicodeString FErrorDesc;
  Integer FErrorCode = 0;
};

class TKyVioTcp : public TKyVioSocket {
public:
  TKyVioTcp(const UnicodeString& hostName, Integer port, TIPVersion ipVersion);
  TKyVioTcp(const TProxyOptions* proxyOptions, const UnicodeString& providerName, const UnicodeString& hostName,
            Integer port, TIPVersion ipVersion);
  ~TKyVioTcp() override;

  bool TryConnect() override;
  void Connect() override;
  void Close() override;
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override;
  Integer WriteNoWait(const void* buffer, Integer offset, Integer count) override;
  Integer Write(const void* buffer, Integer offset, Integer count) override;

  // One connect attempt over every resolved address in turn, stopping when aborted becomes
  // true. On success sd holds the connected (blocking) socket.
  static bool InternalConnect(const UnicodeString& hostName, Integer port, TIPVersion ipVersion,
                              const std::atomic<bool>& aborted, TSocketHandle& sd, UnicodeString& errorDesc,
                              Integer& errorCode);

protected:
  virtual bool WaitForConnect(Cardinal timeoutMs);
  // Releases the connector of the last timed connect (abandons it when still running).
  void CloseConnector();

private:
  friend class TConnector;
  std::unique_ptr<TConnector> FConnector;  // guarded by FLockSd
  TEvent FEndEvent{true, false};
};

// True for text made only of ASCII letters, digits, '%', '/' and ':' with at least one ':'.
bool IsIPv6Literal(const UnicodeString& text);
// Replaces name resolution: the function answers the numeric addresses of a host, in the
// order to try them (tests use it to stand for a host with several addresses). nullptr
// restores the system's resolver.
using TAddressResolver = std::vector<std::string> (*)(const std::string& host);
void SetAddressResolver(TAddressResolver resolver);
// Waits until every abandoned connector thread has ended; the unit's finalization calls it
// so that no connector outlives the library.
void KyVioTcpFinalize();
