// Messages of the SQL-monitor stream and the writer that puts them on a TCP connection to
// the monitor tool. The stream is one-way: type code, then the fields, integers 32-bit
// big-endian, strings as a byte count and their UTF-8 bytes; no length prefix, no separator.
#pragma once

#include "RtlTypes.h"

#include <functional>
#include <memory>
#include <vector>

class TKyVioTcp;
class TMessagePacker;

// One parameter of a traced statement, every part as text.
struct TMsgSQLParam {
  UnicodeString Name;
  UnicodeString DataType;
  UnicodeString ParamType;
  UnicodeString Value;
  bool operator==(const TMsgSQLParam&) const = default;
};
using TMsgSQLParams = std::vector<TMsgSQLParam>;
using TMsgStringArray = std::vector<UnicodeString>;

// Type codes on the wire.
inline constexpr Integer mtEvent = 1;
inline constexpr Integer mtStartup = 2;
inline constexpr Integer mtEventStart = 4;
inline constexpr Integer mtEventEnd = 5;
// The integer 6 alone: checks that the connection is alive.
inline constexpr Integer mtProbe = 6;

// EventType of the startup and the finish message; driver events use other values.
inline constexpr Integer etStartup = 0;
inline constexpr Integer etFinish = 1;

// Messages own copies of their texts and lists: they are written by the sender thread long
// after the producer has moved on, so nothing is shared with the caller's event record.
class TMonitorMessage {
public:
  virtual ~TMonitorMessage() = default;
  // Writes the fields after the type code (the packer writes MessageType itself).
  virtual void Write(TMessagePacker& packer) const;

  const Integer MessageType;
  Integer ProcessId = 0;

protected:
  explicit TMonitorMessage(Integer messageType) : MessageType(messageType) {}
  TMonitorMessage(const TMonitorMessage&) = default;
};

class TEventMessage : public TMonitorMessage {
public:
  TEventMessage() : TMonitorMessage(mtEvent) {}
  void Write(TMessagePacker& packer) const override;

  Integer EventType = 0;
  UnicodeString Description;

protected:
  explicit TEventMessage(Integer messageType) : TMonitorMessage(messageType) {}
};

class TStartupMessage : public TEventMessage {
public:
  TStartupMessage() : TEventMessage(mtStartup) {}
  void Write(TMessagePacker& packer) const override;

  UnicodeString ExeName;
};

class TEventStartMessage : public TEventMessage {
public:
  TEventStartMessage() : TEventMessage(mtEventStart) {}
  void Write(TMessagePacker& packer) const override;

  Integer EventID = 0;
  Cardinal StartTime = 0;  // tick milliseconds
  Integer ObjectID = 0;
  UnicodeString ObjectName;
  Integer ObjectType = 0;
  UnicodeString ObjectTypeName;
  Integer ParentID = 0;
  UnicodeString ParentName;
  Integer ParentType = 0;
  UnicodeString ParentTypeName;
  UnicodeString SQL;
  TMsgSQLParams Params;
  TMsgStringArray CallStack;
};

class TEventEndMessage : public TEventMessage {
public:
  TEventEndMessage() : TEventMessage(mtEventEnd) {}
  void Write(TMessagePacker& packer) const override;

  Integer EventID = 0;
  Cardinal EndTime = 0;  // tick milliseconds
  Integer Failed = 0;    // 1 failed, 0 succeeded
  UnicodeString ErrorText;
  TMsgSQLParams Params;
  Integer RowsAffected = 0;
};

// The abstract writer the messages write themselves to.
class TMessagePacker {
public:
  virtual ~TMessagePacker() = default;
  virtual void WriteByte(Byte value) = 0;
  virtual void WriteInteger(Integer value) = 0;
  virtual void WriteString(const UnicodeString& value) = 0;

  // A count, then per parameter Name, DataType, ParamType, Value.
  void WriteParams(const TMsgSQLParams& params);
  // A count, then the strings.
  void WriteStrings(const TMsgStringArray& list);
};

// Serialises messages into a growing buffer and sends them over its own TCP channel to
// the monitor tool, connecting on demand. Used by one thread at a time, except Abort.
class TSocketMessagePacker : public TMessagePacker {
public:
  using TTickSource = std::function<Cardinal()>;

  static constexpr Integer InitialBufferSize = 1024;
  static constexpr Integer MaxBufferSize = 32768;
  static constexpr Integer DefaultPort = 1000;
  static constexpr Cardinal DefaultReconnectTimeout = 5000;
  static constexpr Cardinal DefaultSendTimeout = 1000;
  // Seconds a connect may take; it also keeps a connect abortable from another thread.
  static constexpr Integer DefaultConnectTimeout = 5;

  TSocketMessagePacker();
  // With a channel of the caller's making (an instrumented one in tests).
  explicit TSocketMessagePacker(std::unique_ptr<TKyVioTcp> vio);
  ~TSocketMessagePacker() override;
  TSocketMessagePacker(const TSocketMessagePacker&) = delete;
  TSocketMessagePacker& operator=(const TSocketMessagePacker&) = delete;

  // Connects unless the reconnect wait after a failed attempt still runs; answers whether
  // the channel is connected now.
  bool Open();
  void Close();
  bool IsActive();
  // Probes a live connection with the integer 6; answers whether it is still connected.
  bool CheckActive();
  // Sends one whole message. A channel failure closes the channel and loses the message;
  // other errors pass on.
  void WriteMessage(const TMonitorMessage& msg);
  // Closes the channel from any thread: a connect or send in progress gives up at once.
  void Abort();

  void ClearBuffer() noexcept { FBufferOffset = 0; }
  // Makes room for count more bytes: grows the buffer up to MaxBufferSize, then flushes.
  void CheckAndRealloc(Integer count);
  // Sends the buffered bytes; SocketException with the channel's text when it falls short.
  void Flush();

  void WriteByte(Byte value) override;
  void WriteInteger(Integer value) override;
  void WriteString(const UnicodeString& value) override;

  // Host and port of the tool: empty means "localhost", 0 means 1000 (Open stores these).
  const UnicodeString& Host() const noexcept { return FHost; }
  void SetHost(const UnicodeString& value) { FHost = value; }
  Integer Port() const noexcept { return FPort; }
  void SetPort(Integer value) { FPort = value; }
  Cardinal ReconnectTimeout() const noexcept { return FReconnectTimeout; }
  void SetReconnectTimeout(Cardinal ms) { FReconnectTimeout = ms; }
  Cardinal SendTimeout() const noexcept { return FSendTimeout; }
  void SetSendTimeout(Cardinal ms) { FSendTimeout = ms; }
  Integer ConnectTimeout() const noexcept { return FConnectTimeout; }
  void SetConnectTimeout(Integer seconds) { FConnectTimeout = seconds; }
  // The millisecond clock of the reconnect wait (the system tick unless replaced).
  void SetTickSource(TTickSource source);

  Integer BufferSize() const noexcept { return static_cast<Integer>(FBuffer.size()); }
  Integer BufferOffset() const noexcept { return FBufferOffset; }
  TKyVioTcp& Vio() noexcept { return *FVioTcp; }

private:
  void Append(const void* data, Integer count);

  UnicodeString FHost;
  Integer FPort = 0;
  Cardinal FReconnectTimeout = DefaultReconnectTimeout;
  Cardinal FSendTimeout = DefaultSendTimeout;
  Integer FConnectTimeout = DefaultConnectTimeout;
  std::unique_ptr<TKyVioTcp> FVioTcp;
  Cardinal FLastConnectTime = 0;
  bool FLastConnectFailed = false;
  TBytes FBuffer;
  Integer FBufferOffset = 0;
  TTickSource FTickSource;
};
