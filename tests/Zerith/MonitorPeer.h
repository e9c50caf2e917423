// A stand-in for the SQL-monitor tool: a loopback TCP listener that records the bytes of
// every connection, and a decoder of the monitor stream. Test code only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace monitorpeer {

// One decoded message; fields that its type does not carry stay at their defaults.
struct TWireMessage {
  // Decides which fields Decode fills: 2 adds ExeName, 4 the object, parent, SQL and call stack
  // fields, 5 the failure fields and RowsAffected. Type 1 has only the common header, and 6 not
  // even that.
  int32_t Type = 0;
  int32_t ProcessId = 0;
  int32_t EventType = 0;
  std::string Description;
  std::string ExeName;
  int32_t EventID = 0;
  uint32_t Time = 0;  // StartTime or EndTime
  int32_t ObjectID = 0;
  std::string ObjectName;
  int32_t ObjectType = 0;
  std::string ObjectTypeName;
  int32_t ParentID = 0;
  std::string ParentName;
  int32_t ParentType = 0;
  std::string ParentTypeName;
  std::string SQL;
  std::vector<std::array<std::string, 4>> Params;
  std::vector<std::string> CallStack;
  int32_t Failed = 0;
  std::string ErrorText;
  int32_t RowsAffected = 0;

  // Time takes part in the comparison, so a test that compares whole messages has to supply the
  // tick it expects or copy over the received one.
  bool operator==(const TWireMessage&) const = default;
};

// Every field, so that a failed comparison shows which one differs.
inline void PrintTo(const TWireMessage& m, std::ostream* os) {
  *os << "{type " << m.Type << ", pid " << m.ProcessId << ", event type " << m.EventType << ", description \""
      << m.Description << "\", exe \"" << m.ExeName << "\", id " << m.EventID << ", time " << m.Time
      << ", object " << m.ObjectID << " \"" << m.ObjectName << "\" " << m.ObjectType << " \"" << m.ObjectTypeName
      << "\", parent " << m.ParentID << " \"" << m.ParentName << "\" " << m.ParentType << " \""
      << m.ParentTypeName << "\", sql \"" << m.SQL << "\", params [";
  for (const auto& p : m.Params) *os << "(" << p[0] << "," << p[1] << "," << p[2] << "," << p[3] << ")";
  *os << "], call stack [";
  for (const auto& c : m.CallStack) *os << "\"" << c << "\"";
  *os << "], failed " << m.Failed << ", error \"" << m.ErrorText << "\", rows " << m.RowsAffected << "}";
}

// A forward cursor over the bytes. A read returns false when too few bytes are left and does not
// undo what it already consumed, so the caller has to stop at the first false. The vector is held
// by reference and must outlive the reader.
class TReader {
public:
  explicit TReader(const std::vector<uint8_t>& b) : FB(b) {}
  size_t Pos() const { return FPos; }
  bool Int(int32_t& v) {
    // FPos moves only after such a check and so never passes the end; the subtraction cannot wrap.
    if (FB.size() - FPos < 4) return false;
    // Most significant byte first: 0, 0, 1, 0 gives 256. The bytes are widened to unsigned before
    // the shift because a byte of 0x80 or more would not fit a signed int when shifted by 24.
    uint32_t u = (uint32_t(FB[FPos]) << 24) | (uint32_t(FB[FPos + 1]) << 16) | (uint32_t(FB[FPos + 2]) << 8) |
                 uint32_t(FB[FPos + 3]);
    FPos += 4;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool UInt(uint32_t& v) {
    int32_t i;
    if (!Int(i)) return false;
    v = static_cast<uint32_t>(i);
    return true;
  }
  bool Str(std::string& s) {
    int32_t n;
    if (!Int(n)) return false;
    // Has to come before the conversion to size_t, where -1 would become a huge length and look
    // like a message still in transit. A bad length therefore throws, while a short stream just
    // returns false.
    if (n < 0) throw std::runtime_error("negative string length");
    if (FB.size() - FPos < size_t(n)) return false;
    s.assign(reinterpret_cast<const char*>(FB.data() + FPos), size_t(n));
    FPos += size_t(n);
    return true;
  }
  bool Params(std::vector<std::array<std::string, 4>>& p) {
    int32_t n;
    if (!Int(n)) return false;
    // Sized before the strings are read, so a short stream leaves empty entries behind; Decode
    // throws such a message away.
    p.resize(size_t(n));
    for (auto& e : p)
      for (auto& s : e)
        if (!Str(s)) return false;
    return true;
  }
  bool Strings(std::vector<std::string>& l) {
    int32_t n;
    if (!Int(n)) return false;
    l.resize(size_t(n));
    for (auto& s : l)
      if (!Str(s)) return false;
    return true;
  }

private:
  const std::vector<uint8_t>& FB;
  size_t FPos = 0;
};

// Decodes every whole message of the stream; an incomplete tail is left out (complete is
// then false). An unknown type code fails the test.
inline std::vector<TWireMessage> Decode(const std::vector<uint8_t>& bytes, bool* complete = nullptr) {
  std::vector<TWireMessage> out;
  TReader r(bytes);
  bool whole = true;
  // The loop ends normally only when the last message stops exactly at the end of the bytes. An
  // empty stream therefore counts as complete.
  while (r.Pos() < bytes.size()) {
    TWireMessage m;
    bool ok = r.Int(m.Type);
    // A probe is the bare type code. Reading a header for it would swallow the start of the next
    // message.
    if (ok && m.Type != 6) ok = r.Int(m.ProcessId) && r.Int(m.EventType) && r.Str(m.Description);
    if (ok) {
      switch (m.Type) {
        case 1:
        case 6:
          break;
        case 2:
          ok = r.Str(m.ExeName);
          break;
        case 4:
          // The order of the operands is the field order on the wire, and && stops at the first
          // field that is cut off.
          ok = r.Int(m.EventID) && r.UInt(m.Time) && r.Int(m.ObjectID) && r.Str(m.ObjectName) &&
               r.Int(m.ObjectType) && r.Str(m.ObjectTypeName) && r.Int(m.ParentID) && r.Str(m.ParentName) &&
               r.Int(m.ParentType) && r.Str(m.ParentTypeName) && r.Str(m.SQL) && r.Params(m.Params) &&
               r.Strings(m.CallStack);
          break;
        case 5:
          ok = r.Int(m.EventID) && r.UInt(m.Time) && r.Int(m.Failed) && r.Str(m.ErrorText) && r.Params(m.Params) &&
               r.Int(m.RowsAffected);
          break;
        default:
          ADD_FAILURE() << "unknown message type " << m.Type << " at offset " << r.Pos() - 4;
          ok = false;
          break;
      }
    }
    // The partly filled message is not added to the result. Callers decode from the first byte
    // again each time, so it turns up once the rest has arrived.
    if (!ok) {
      whole = false;
      break;
    }
    out.push_back(std::move(m));
  }
  if (complete) *complete = whole;
  return out;
}

// The messages of a stream without the probes.
inline std::vector<TWireMessage> WithoutProbes(const std::vector<TWireMessage>& list) {
  std::vector<TWireMessage> out;
  for (const auto& m : list)
    if (m.Type != 6) out.push_back(m);
  return out;
}

// A listener on 127.0.0.1 with an ephemeral port. Created bound but, when asked, not yet
// listening, so that a connect to its port is refused until Listen.
class TMonitorPeer {
public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. The thread starts
  // last, when the socket, the pipe and the port are ready for it.
  explicit TMonitorPeer(bool listen = true) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t l = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &l);
    FPort = ntohs(a.sin_port);
    if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // This wakes a thread that does not exist yet; the byte stays in the pipe and costs Run one
    // extra round.
    if (listen) Listen();
    FThread = std::thread([this] { Run(); });
  }

  ~TMonitorPeer() {
    // Set before the wake byte is written. The other way round, Run could consume the byte, still
    // see false and sleep in poll until its timeout.
    FStop = true;
    char c = 0;
    [[maybe_unused]] auto n = ::write(FWake[1], &c, 1);
    // After the join no other thread uses the descriptors, so they can be closed without the lock.
    FThread.join();
    for (auto& c2 : FConns)
      if (c2.Fd >= 0) ::close(c2.Fd);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
  }

  int Port() const { return FPort; }

  void Listen() {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FListening) {
      ::listen(FListen, 16);
      FListening = true;
    }
    Wake();
  }

  size_t ConnectionCount() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FConns.size();
  }

  std::vector<uint8_t> Bytes(size_t conn) {
    std::lock_guard<std::mutex> lock(FMutex);
    // Returns a copy, so decoding runs without the lock. An index not accepted yet gives no bytes,
    // which lets wait conditions ask for a connection before it exists.
    return conn < FConns.size() ? FConns[conn].Data : std::vector<uint8_t>{};
  }

  std::vector<TWireMessage> Messages(size_t conn) { return Decode(Bytes(conn)); }

  bool PeerClosed(size_t conn) {
    std::lock_guard<std::mutex> lock(FMutex);
    return conn < FConns.size() && FConns[conn].Eof;
  }

  // Closes the tool's side of a connection, as a tool that quits would.
  void DropConnection(size_t conn) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (conn < FConns.size() && FConns[conn].Fd >= 0) {
      ::close(FConns[conn].Fd);
      // The system may hand the same descriptor number out again, so the entry must forget it
      // under the same lock that Run takes.
      FConns[conn].Fd = -1;
      FConns[conn].Eof = true;
    }
    Wake();
  }

  // Waits until cond holds (checked whenever data arrive) or timeoutMs pass.
  bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Called without the mutex, because conditions use Bytes, PeerClosed or ConnectionCount,
      // which lock it themselves, and std::mutex is not recursive.
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(FMutex);
      // A notification sent between the check and this wait is lost, and DropConnection sends
      // none; the 20 ms limit makes up for both.
      FCond.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  // Waits until connection conn carries at least n messages other than probes.
  bool WaitForMessages(size_t conn, size_t n, int timeoutMs = 10000) {
    return WaitFor([&] { return WithoutProbes(Messages(conn)).size() >= n; }, timeoutMs);
  }

private:
  // Entries stay in FConns after the close, so an index keeps meaning the same connection, in
  // order of acceptance, and its data remain readable.
  struct TConn {
    int Fd = -1;
    std::vector<uint8_t> Data;
    bool Eof = false;
  };

  void Wake() {
    char c = 0;
    [[maybe_unused]] auto n = ::write(FWake[1], &c, 1);
  }

  void Run() {
    while (!FStop) {
      std::vector<pollfd> fds;
      std::vector<size_t> which;
      {
        // Held only while the descriptor set is built. Keeping it during poll would block every
        // test call for up to a second.
        std::lock_guard<std::mutex> lock(FMutex);
        fds.push_back({FWake[0], POLLIN, 0});
        if (FListening) fds.push_back({FListen, POLLIN, 0});
        for (size_t i = 0; i < FConns.size(); ++i)
          if (FConns[i].Fd >= 0) {
            fds.push_back({FConns[i].Fd, POLLIN, 0});
            // Maps the connection entries of fds back to FConns, since closed connections are
            // skipped and the positions differ.
            which.push_back(i);
          }
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) {
        char buf[64];
        [[maybe_unused]] auto n = ::read(FWake[0], buf, sizeof buf);
        continue;  // the set of descriptors may have changed
      }
      size_t first = 1;
      std::lock_guard<std::mutex> lock(FMutex);
      if (FListening) {
        first = 2;
        if (fds[1].revents & POLLIN) {
          int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) FConns.push_back({c, {}, false});
        }
      }
      for (size_t k = first; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        TConn& c = FConns[which[k - first]];
        if (c.Fd != fds[k].fd) continue;  // dropped meanwhile
        uint8_t buf[65536];
        ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
        // An orderly close gives 0 and a reset a negative value; both end the connection, but the
        // bytes recorded so far are kept.
        if (n > 0) {
          c.Data.insert(c.Data.end(), buf, buf + n);
        } else {
          ::close(c.Fd);
          c.Fd = -1;
          c.Eof = true;
        }
      }
      FCond.notify_all();
    }
  }

  int FListen = -1;
  int FPort = 0;
  int FWake[2] = {-1, -1};
  bool FListening = false;
  // Atomic because the destructor sets it and Run reads it without the mutex.
  std::atomic<bool> FStop{false};
  // Guards FConns and FListening, which the test's thread and Run share.
  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<TConn> FConns;
  std::thread FThread;
};

}  // namespace monitorpeer
