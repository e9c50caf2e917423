// The process-wide client of the SQL-monitor tool (TZerith). Producers report each traced
// event as a TMonitorEvent; the client turns it into a message, puts it into a bounded
// ring, and one sender thread drains the ring into a TCP connection to the tool. Producers
// never wait for the network: with no tool listening, or a full ring, messages are dropped.
#pragma once

#include "RtlSync.h"
#include "RtlTypes.h"
#include "ZerithMessages.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// One traced event, as the driver interface reports it at its start and at its end.
struct TMonitorEvent {
  Cardinal EventID = 0;  // set by SendEventStart
  Integer EventType = 0;
  Integer ObjectID = 0;
  UnicodeString ObjectName;
  Integer ObjectType = 0;
  UnicodeString ObjectTypeName;
  Integer ParentID = 0;
  UnicodeString ParentName;
  Integer ParentType = 0;
  UnicodeString ParentTypeName;
  UnicodeString Description;
  UnicodeString SQL;
  TMsgSQLParams Params;
  bool Failed = false;
  UnicodeString ErrorText;
  Integer RowsAffected = 0;
  TMsgStringArray CallStack;
};

class TZerith;

// Drains the client's ring; the only user of the client's packer.
class TEventSendThread final : public TThread {
public:
  // Starts the thread at once.
  explicit TEventSendThread(TZerith& zerith);
  ~TEventSendThread() override;

  // Marks the thread terminated and wakes it; does not wait.
  void Terminate();
  // Waits at most timeoutMs for the first connect decision (or the thread's end).
  bool WaitForConnect(Cardinal timeoutMs) { return FConnectEvent.WaitFor(timeoutMs) == wrSignaled; }
  // Waits at most timeoutMs for the thread's end.
  bool WaitForEnd(Cardinal timeoutMs) { return FEndEvent.WaitFor(timeoutMs) == wrSignaled; }

protected:
  void Execute() override;

private:
  friend class TZerith;
  TZerith& FZerith;
  TEvent FConnectEvent{true, false};
  TEvent FEndEvent{true, false};
};

class TZerith {
public:
  // Slots of the ring; one always stays free, so it holds at most CacheSize - 1 messages.
  static constexpr Integer CacheSize = 1001;
  // How long the producer that starts the sender thread waits for its first connect decision.
  static constexpr Cardinal StartWaitMs = 1000;

  TZerith();
  // Stops the sender thread (a connect or send in progress is aborted); queued messages are
  // not sent.
  ~TZerith();
  TZerith(const TZerith&) = delete;
  TZerith& operator=(const TZerith&) = delete;

  // Settings; read by the sender thread at each connect attempt.
  UnicodeString Caption() const;
  void SetCaption(const UnicodeString& value);
  UnicodeString Host() const;
  void SetHost(const UnicodeString& value);  // empty: "localhost"
  Integer Port() const;
  void SetPort(Integer value);  // 0: 1000
  Cardinal ReconnectTimeout() const;
  void SetReconnectTimeout(Cardinal ms);
  Cardinal SendTimeout() const;
  void SetSendTimeout(Cardinal ms);
  Integer ConnectTimeout() const;
  void SetConnectTimeout(Integer seconds);
  // The millisecond clock of the reconnect wait; takes effect when the packer is created.
  void SetTickSource(TSocketMessagePacker::TTickSource source);

  // Queues the startup message.
  void Startup();
  // Queues the finish message ("<Caption> monitoring is finished"); it never opens a
  // connection, and a connection it was sent over is closed afterwards.
  void Finish();
  // Gives the event a new id (left in Event.EventID) and queues its start message.
  void SendEventStart(TMonitorEvent& event);
  // Queues the end message of the event, with the event's own id.
  void SendEventEnd(const TMonitorEvent& event);

  // The startup message, built on first use from Caption and the executable's path.
  std::shared_ptr<const TStartupMessage> GetStartupMessage();
  // Puts a message into the ring; false when the ring is full (the message is dropped).
  bool AddEvent(std::shared_ptr<const TMonitorMessage> msg);

  Integer LastEventID() const noexcept { return FLastEventID.load(); }
  // Messages in the ring, the one being sent included.
  Integer QueuedCount() const noexcept {
    Integer n = FCacheTail.load() - FCacheHead.load();
    return n < 0 ? n + CacheSize : n;
  }
  bool HasSendThread() const;

private:
  friend class TEventSendThread;

  // Sender thread: whether the connection is usable, connecting when needed; opened tells
  // whether this call made a new connection.
  bool IsMonitorActive(bool& opened);
  void SendMessage(const TMonitorMessage& msg, TEventSendThread& thread);
  void DrainCache(TEventSendThread& thread);
  void AbortPacker();

  std::unique_ptr<TSocketMessagePacker> FPacker;  // created by the sender thread
  std::mutex FPackerLock;                         // guards the FPacker pointer against AbortPacker

  mutable std::mutex FSettingsLock;  // guards the settings and FStartupMessage
  UnicodeString FCaption;
  UnicodeString FHost;
  Integer FPort = 0;
  Cardinal FReconnectTimeout = TSocketMessagePacker::DefaultReconnectTimeout;
  Cardinal FSendTimeout = TSocketMessagePacker::DefaultSendTimeout;
  Integer FConnectTimeout = TSocketMessagePacker::DefaultConnectTimeout;
  TSocketMessagePacker::TTickSource FTickSource;
  std::shared_ptr<const TStartupMessage> FStartupMessage;

  std::atomic<Integer> FLastEventID{0};
  // Producers fill the slot at the tail, then publish the new tail (release); the sender
  // reads up to the tail (acquire), takes the message and then publishes the new head.
  std::array<std::shared_ptr<const TMonitorMessage>, CacheSize> FEventCache;
  std::atomic<Integer> FCacheHead{0};
  std::atomic<Integer> FCacheTail{0};

  mutable TCriticalSection FAddEventLock;  // serialises producers; guards FSendThread
  TEvent FNewMesEvent{false, false};
  bool FStopping = false;
  std::unique_ptr<TEventSendThread> FSendThread;
};

// The operating system's id of the current process.
Integer GetProcessId();
// The path of the process's executable.
UnicodeString GetModuleName();
// The one client of the process, created on the first call; freed at library unload.
TZerith& GetZerith();
