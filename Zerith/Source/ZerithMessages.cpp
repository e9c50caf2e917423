/*
 * Serialises messages into a buffer and sends it over a TCP channel. Each message class writes its
 * base's fields before its own, so the order of calls in the Write methods is the wire format.
 * WriteMessage puts the type code first, lets the message write itself and flushes; a message that
 * outgrows the buffer leaves in several sends. A socket failure in WriteMessage or CheckActive
 * closes the channel instead of reaching the caller, and after a failed connect Open refuses new
 * attempts for a while.
 */
#include "ZerithMessages.h"

#include "KyVioTcp.h"
#include "RtlExcept.h"
#include "RtlSync.h"

#include <algorithm>
#include <cstring>
#include <limits>

// ---- messages ----

void TMonitorMessage::Write(TMessagePacker& packer) const { packer.WriteInteger(ProcessId); }

void TEventMessage::Write(TMessagePacker& packer) const {
  TMonitorMessage::Write(packer);
  packer.WriteInteger(EventType);
  packer.WriteString(Description);
}

void TStartupMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteString(ExeName);
}

void TEventStartMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteInteger(static_cast<Integer>(StartTime));
  packer.WriteInteger(ObjectID);
  packer.WriteString(ObjectName);
  packer.WriteInteger(ObjectType);
  packer.WriteString(ObjectTypeName);
  packer.WriteInteger(ParentID);
  packer.WriteString(ParentName);
  packer.WriteInteger(ParentType);
  packer.WriteString(ParentTypeName);
  packer.WriteString(SQL);
  packer.WriteParams(Params);
  packer.WriteStrings(CallStack);
}

void TEventEndMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteInteger(static_cast<Integer>(EndTime));
  packer.WriteInteger(Failed);
  packer.WriteString(ErrorText);
  packer.WriteParams(Params);
  packer.WriteInteger(RowsAffected);
}

namespace {
Integer CountOf(std::size_t n) {
  // Counts travel as signed 32-bit integers; a larger size throws, as a wrapped count would make
  // the reader lose its place in the stream.
  if (n > static_cast<std::size_t>(std::numeric_limits<Integer>::max()))
    throw ERangeError(u"Monitor message field is too large");
  return static_cast<Integer>(n);
}
}  // namespace

void TMessagePacker::WriteParams(const TMsgSQLParams& params) {
  WriteInteger(CountOf(params.size()));
  for (const auto& p : params) {
    WriteString(p.Name);
    WriteString(p.DataType);
    WriteString(p.ParamType);
    WriteString(p.Value);
  }
}

void TMessagePacker::WriteStrings(const TMsgStringArray& list) {
  WriteInteger(CountOf(list.size()));
  for (const auto& s : list) WriteString(s);
}

// ---- TSocketMessagePacker ----

TSocketMessagePacker::TSocketMessagePacker()
    : TSocketMessagePacker(std::make_unique<TKyVioTcp>(UnicodeString(), 0, ivIPv4)) {}

TSocketMessagePacker::TSocketMessagePacker(std::unique_ptr<TKyVioTcp> vio)
    : FVioTcp(std::move(vio)), FBuffer(InitialBufferSize), FTickSource([] { return GetTickCount(); }) {
  KY_ASSERT(FVioTcp != nullptr);
}

TSocketMessagePacker::~TSocketMessagePacker() = default;

void TSocketMessagePacker::SetTickSource(TTickSource source) {
  // An empty function would throw when Open calls it, so it selects the system tick instead.
  if (source)
    FTickSource = std::move(source);
  else
    FTickSource = [] { return GetTickCount(); };
}

// With a wait of 5000 ms and a failure at tick 10000, calls before tick 15000 return false without
// touching the network. A connection lost after a successful connect is retried at once, since
// success clears FLastConnectFailed.
bool TSocketMessagePacker::Open() {
  if (IsActive()) return true;
  // Unsigned difference: the wrap of the 32-bit tick counter is harmless.
  if (FLastConnectFailed && static_cast<Cardinal>(FTickSource() - FLastConnectTime) < FReconnectTimeout)
    return false;
  if (FHost.empty()) FHost = u"localhost";
  if (FPort == 0) FPort = DefaultPort;

  // The time is taken after the attempt, so a slow connect does not use up the reconnect wait.
  auto failed = [this] {
    FVioTcp->Close();
    FLastConnectFailed = true;
    FLastConnectTime = FTickSource();
  };
  try {
    FVioTcp->SetHost(FHost);
    FVioTcp->SetPort(FPort);
    FVioTcp->SetConnectionTimeout(FConnectTimeout);
    // Whole seconds on the channel; a non-zero wait below one second must not mean "no limit".
    Integer sendSeconds = FSendTimeout == 0 ? 0 : static_cast<Integer>(std::max<Cardinal>(1, FSendTimeout / 1000));
    // 2500 ms gives 2 seconds, 500 ms gives 1, and 0 stays 0.
    FVioTcp->SetSendTimeout(sendSeconds);
    if (FVioTcp->TryConnect()) {
      FLastConnectFailed = false;
      return true;
    }
  } catch (...) {
    failed();
    throw;
  }
  failed();
  return false;
}

void TSocketMessagePacker::Close() { FVioTcp->Close(); }

void TSocketMessagePacker::Abort() { FVioTcp->Close(); }

bool TSocketMessagePacker::IsActive() { return FVioTcp->GetConnected(); }

bool TSocketMessagePacker::CheckActive() {
  if (!FVioTcp->GetConnected()) return false;
  try {
    ClearBuffer();
    WriteInteger(mtProbe);
    Flush();
  } catch (const SocketException&) {
    Close();
  }
  // Asked again because a failed probe has just closed the channel.
  return FVioTcp->GetConnected();
}

void TSocketMessagePacker::WriteMessage(const TMonitorMessage& msg) {
  try {
    // Drops bytes left by a message that failed partway, which would otherwise go out ahead of
    // this one.
    ClearBuffer();
    WriteInteger(msg.MessageType);
    msg.Write(*this);
    Flush();
  } catch (const SocketException&) {
    Close();
  }
}

// At offset 1000 of 1024, 100 more bytes double the buffer to 2048. A count above MaxBufferSize
// still does not fit after the flush, so such a caller has to split its data as WriteString does.
void TSocketMessagePacker::CheckAndRealloc(Integer count) {
  const Int64 size = static_cast<Int64>(FBuffer.size());
  const Int64 needed = static_cast<Int64>(FBufferOffset) + count;
  if (needed <= size) return;
  if (size < MaxBufferSize) {
    Int64 grown = std::max<Int64>(size * 2, needed);
    FBuffer.resize(static_cast<std::size_t>(std::min<Int64>(grown, MaxBufferSize)));
  }
  if (static_cast<Int64>(FBufferOffset) + count > static_cast<Int64>(FBuffer.size())) Flush();
}

void TSocketMessagePacker::Flush() {
  if (FBufferOffset == 0) return;
  Integer sent = FVioTcp->Write(FBuffer.data(), 0, FBufferOffset);
  if (sent < FBufferOffset) {
    UnicodeString text = FVioTcp->LastError();
    Integer code = FVioTcp->LastErrorCode();
    // Emptied before the throw as well, so a later flush does not send these bytes again.
    ClearBuffer();
    throw SocketException(std::move(text), code);
  }
  ClearBuffer();
}

// The count must not exceed MaxBufferSize, since the copy is made in one piece; the callers pass 1
// or 4 bytes.
void TSocketMessagePacker::Append(const void* data, Integer count) {
  CheckAndRealloc(count);
  std::memcpy(FBuffer.data() + FBufferOffset, data, static_cast<std::size_t>(count));
  FBufferOffset += count;
}

void TSocketMessagePacker::WriteByte(Byte value) { Append(&value, 1); }

void TSocketMessagePacker::WriteInteger(Integer value) {
  const auto u = static_cast<Cardinal>(value);
  // Highest byte first: 1000 goes out as 00 00 03 E8.
  const Byte bytes[4] = {static_cast<Byte>(u >> 24), static_cast<Byte>(u >> 16), static_cast<Byte>(u >> 8),
                         static_cast<Byte>(u)};
  Append(bytes, 4);
}

void TSocketMessagePacker::WriteString(const UnicodeString& value) {
  const std::string utf8 = ToUtf8(value);
  // Counts UTF-8 bytes, not characters, so a single é is announced as 2.
  const Integer count = CountOf(utf8.size());
  WriteInteger(count);
  Integer done = 0;
  while (done < count) {
    CheckAndRealloc(count - done);
    // After CheckAndRealloc the rest fits or the buffer is empty, so each piece is at least one
    // byte and the loop ends. A text of 40000 bytes is copied as 32768 and then 7232, with a flush
    // between them.
    Integer piece = std::min(count - done, BufferSize() - FBufferOffset);
    std::memcpy(FBuffer.data() + FBufferOffset, utf8.data() + done, static_cast<std::size_t>(piece));
    FBufferOffset += piece;
    done += piece;
  }
}
