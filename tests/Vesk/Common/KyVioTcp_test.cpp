/*
 * Tests the plain TCP channel on the loopback interface: transfers, refused and timed-out
 * connects, name resolution, and closes from other threads. Most tests open a listener, connect
 * the channel to its port and accept the other end by hand, so both sides can be driven from one
 * thread. Connects run with time-out 0 and with a positive one because the channel takes a
 * different route for each. Failures are checked through the returned value together with
 * LastError and LastErrorCode, since a return of 0 alone does not tell a close from an error.
 * Tests that abandon a timed connect wait for its leftover thread at the end.
 */
#include "KyVioTcp.h"

#include "LoopbackPeer.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <random>
#include <thread>
#include <vector>

namespace {

std::string Text(const UnicodeString& s) { return ToUtf8(s); }

// Fills a listener's accept queue so that further connects stay pending.
class TFullBacklog {
public:
  TFullBacklog() : FListener("127.0.0.1", 0) {
    // Nobody accepts, so the queue fills up. A connect that completes makes its socket writable
    // and poll returns 1; the first one that stays pending for 300 ms makes poll return 0, which
    // means full. If none of the 64 does, Full stays false and the tests using this stop at their
    // ASSERT.
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, so that the connect which finds the queue full returns at once and leaves
      // the waiting to poll.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(FListener.Port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The sockets stay open until the destructor, so the pending state lasts for the whole test.
      FFds.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        Full = true;
        break;
      }
    }
  }
  ~TFullBacklog() {
    for (int fd : FFds) ::close(fd);
  }
  int Port() const { return FListener.Port(); }
  bool Full = false;

private:
  TLoopbackListener FListener;
  std::vector<int> FFds;
};

TEST(KyVioTcp, RoundTripAndOrderlyClose) {
  TLoopbackListener listener;
  ASSERT_TRUE(listener.Valid());
  TKyVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.Connect();
  EXPECT_TRUE(vio.GetConnected());
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  const char msg[] = "hello";
  // The arguments are buffer, offset and count: offset 1 and count 4 of "hello" send "ello".
  EXPECT_EQ(vio.Write(msg, 1, 4), 4);
  EXPECT_EQ(RecvN(peer, 4), "ello");

  ASSERT_TRUE(SendAll(peer, "abc"));
  char buf[16] = {};
  Integer got = 0;
  while (got < 3) {
    // The offset 2 + got leaves the first two bytes of buf untouched and goes on after a short
    // read, as TCP may deliver the three bytes in pieces.
    Integer n = vio.ReadNoWait(buf, 2 + got, 3 - got);
    ASSERT_GT(n, 0) << Text(vio.LastError());
    got += n;
  }
  EXPECT_EQ(std::string(buf + 2, 3), "abc");

  CloseFd(peer);
  EXPECT_EQ(vio.ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_TRUE(vio.LastError().empty());
  EXPECT_EQ(vio.LastErrorCode(), 0);

  vio.Close();
  // A second Close must do nothing, since an owner may close a channel that another thread has
  // closed already.
  vio.Close();
  EXPECT_FALSE(vio.GetConnected());
  // On a closed channel the NoWait calls throw, while Write returns 0 and leaves its reason in
  // LastError. Callers depend on this difference.
  EXPECT_THROW(vio.ReadNoWait(buf, 0, 1), SocketException);
  EXPECT_THROW(vio.WriteNoWait(buf, 0, 1), SocketException);
  EXPECT_EQ(vio.Write(buf, 0, 1), 0);
  EXPECT_EQ(Text(vio.LastError()), "Error on data writing to the connection: Invalid socket");
}

// Refused connects, in the calling thread (time-out 0) and through the connector.
class KyVioTcpRefused : public ::testing::TestWithParam<Integer> {};

TEST_P(KyVioTcpRefused, GivesCode111AndTheMessageForm) {
  int port = UnusedLoopbackPort();
  TKyVioTcp vio(u"127.0.0.1", port, ivIPv4);
  // The parameter is 0 or 5, so the same code and text must come out of both connect routes.
  vio.SetConnectionTimeout(GetParam());
  try {
    vio.Connect();
    FAIL() << "connected to a closed port";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.ErrorCode(), 111);
    // The code is shown in decimal and in hexadecimal: 111 = 6 * 16 + 15, hence $6F.
    EXPECT_EQ(std::string(e.what()),
              "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: 111($6F)");
  }
  EXPECT_FALSE(vio.GetConnected());
  // TryConnect reports the same failure by its result, with the code kept in LastErrorCode.
  EXPECT_FALSE(vio.TryConnect());
  EXPECT_EQ(vio.LastErrorCode(), 111);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, KyVioTcpRefused, ::testing::Values(0, 5));

TEST(KyVioTcp, UnknownHost) {
  // The .invalid domain is reserved and never resolves, so the test gives the same outcome with or
  // without a network.
  TKyVioTcp vio(u"no-such-host.invalid", 5432, ivIPv4);
  EXPECT_FALSE(vio.TryConnect());
  // The resolver's own text, not its code read as a socket error.
  const std::string text = Text(vio.LastError());
  ASSERT_NE(vio.LastErrorCode(), 0);
  // LastErrorCode holds the resolver's own code here, so gai_strerror is the function that can
  // turn it into text.
  EXPECT_EQ(text, "The host name 'no-such-host.invalid' could not be resolved: " +
                      std::string(gai_strerror(vio.LastErrorCode())));
  EXPECT_EQ(text.find("Socket Error Code"), std::string::npos) << text;
}

TEST(KyVioTcp, FullBacklogTimesOutThenReconnects) {
  TFullBacklog backlog;
  ASSERT_TRUE(backlog.Full) << "the accept queue did not fill";
  TKyVioTcp vio(u"127.0.0.1", backlog.Port(), ivIPv4);
  vio.SetTimeout(1);
  try {
    vio.Connect();
    FAIL() << "connected through a full backlog";
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot connect to server on host '127.0.0.1': Connection timed out");
    // The channel itself gave up waiting, so there is no system error code to report.
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_FALSE(vio.GetConnected());

  // The same channel connects elsewhere afterwards.
  TLoopbackListener listener;
  // The time-out must leave the channel closed, or SetPort would throw here.
  vio.SetPort(listener.Port());
  vio.Connect();
  EXPECT_TRUE(vio.GetConnected());
  vio.Close();
  TThread::JoinFreeOnTerminateThreads();  // the abandoned connector ends on its own
}

TEST(KyVioTcp, CloseFromAnotherThreadAbortsATimedConnect) {
  TFullBacklog backlog;
  ASSERT_TRUE(backlog.Full);
  TKyVioTcp vio(u"127.0.0.1", backlog.Port(), ivIPv4);
  // Far longer than the 200 ms before the Close, so a time-out cannot be what ends the connect.
  vio.SetConnectionTimeout(60);
  std::thread closer([&] {
    ::Sleep(200);
    vio.Close();
  });
  EXPECT_FALSE(vio.TryConnect());
  closer.join();
  EXPECT_EQ(Text(vio.LastError()), "Socket was aborted");
  EXPECT_FALSE(vio.GetConnected());
  // The connector thread can outlive TryConnect; waiting here keeps it from running on into the
  // next test.
  TThread::JoinFreeOnTerminateThreads();
}

TEST(KyVioTcp, CloseFromAnotherThreadAbortsAnUntimedConnect) {
  TFullBacklog backlog;
  ASSERT_TRUE(backlog.Full);
  TKyVioTcp vio(u"127.0.0.1", backlog.Port(), ivIPv4);
  // Without a time-out the connect runs in the calling thread, so Close has to wake that thread
  // itself and still give the same text as in the timed case.
  vio.SetConnectionTimeout(0);
  std::thread closer([&] {
    ::Sleep(200);
    vio.Close();
  });
  EXPECT_FALSE(vio.TryConnect());
  closer.join();
  EXPECT_EQ(Text(vio.LastError()), "Socket was aborted");
}

TEST(KyVioTcp, CloseFromAnotherThreadEndsABlockedRead) {
  TLoopbackListener listener;
  TKyVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.SetReceiveTimeout(0);  // would wait for ever
  vio.Connect();
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  std::atomic<Integer> result{-1};
  UnicodeString error;
  Integer code = 0;
  std::thread reader([&] {
    char buf[8];
    result = vio.ReadNoWait(buf, 0, sizeof buf);
    // The error is copied on the reading thread, right after the read. The join below makes the
    // plain variables error and code readable for the test.
    error = vio.LastError();
    code = vio.LastErrorCode();
  });
  ::Sleep(100);
  vio.Close();
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(code, ECONNABORTED);  // not mistaken for the peer's orderly close
  EXPECT_NE(Text(error).find("Error on data reading from the connection:\r\n"), std::string::npos);

  // The old descriptor number may now serve a new connection; data sent there reaches
  // the new channel only.
  TKyVioTcp other(u"127.0.0.1", listener.Port(), ivIPv4);
  other.Connect();
  int peer2 = listener.Accept();
  ASSERT_TRUE(SendAll(peer2, "z"));
  char c = 0;
  EXPECT_EQ(other.ReadNoWait(&c, 0, 1), 1);
  EXPECT_EQ(c, 'z');
  CloseFd(peer);
  CloseFd(peer2);
}

TEST(KyVioTcp, ReceiveTimeoutReportsTheSystemCode) {
  TLoopbackListener listener;
  TKyVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
  vio.SetTimeout(1);
  vio.Connect();
  int peer = listener.Accept();
  char buf[4];
  EXPECT_EQ(vio.ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_EQ(vio.LastErrorCode(), EAGAIN);
  EXPECT_EQ(Text(vio.LastError()),
            "Error on data reading from the connection:\r\nResource temporarily unavailable.\r\nSocket Error Code: "
            "11($B)");
  // A time-out is not fatal: the channel stays connected and can be read again.
  EXPECT_TRUE(vio.GetConnected());
  CloseFd(peer);
}

TEST(KyVioTcp, HostAndPortAreFixedWhileConnected) {
  TLoopbackListener listener;
  TKyVioTcp vio(u"", listener.Port(), ivIPv4);  // empty host means localhost
  vio.Connect();
  EXPECT_EQ(vio.HostName(), u"localhost");
  try {
    vio.SetHost(u"elsewhere");
    FAIL();
  } catch (const SocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot change host for the active connection");
  }
  EXPECT_THROW(vio.SetPort(1), SocketException);
  // The refused change must leave the old value in place.
  EXPECT_EQ(vio.HostName(), u"localhost");
  vio.Close();
  vio.SetHost(u"127.0.0.1");
  vio.SetPort(2);
  EXPECT_EQ(vio.Port(), 2);
}

std::vector<std::string> V6ThenV4(const std::string&) { return {"::1", "127.0.0.1"}; }
std::vector<std::string> V4ThenV6(const std::string&) { return {"127.0.0.1", "::1"}; }

// A host with several addresses: the one without a server is skipped.
TEST(KyVioTcp, TriesEveryResolvedAddress) {
  TLoopbackListener v4("127.0.0.1");
  ASSERT_TRUE(v4.Valid());
  for (Integer timeout : {0, 5}) {
    SetAddressResolver(&V6ThenV4);
    TKyVioTcp vio(u"db.test", v4.Port(), ivIPBoth);
    vio.SetConnectionTimeout(timeout);
    EXPECT_TRUE(vio.TryConnect()) << Text(vio.LastError());
    // The resolver is a global setting, so it is reset at once to keep later tests from getting
    // these addresses.
    SetAddressResolver(nullptr);
    CloseFd(v4.Accept());
  }
  TLoopbackListener v6("::1");
  // On a machine without IPv6 this half is left out and the test still passes.
  if (v6.Valid()) {
    SetAddressResolver(&V4ThenV6);
    TKyVioTcp vio(u"db.test", v6.Port(), ivIPBoth);
    EXPECT_TRUE(vio.TryConnect()) << Text(vio.LastError());
    SetAddressResolver(nullptr);
  }
}

// Connects racing closes from another thread: every round ends, either connected or
// aborted, and nothing deadlocks or leaks a connected socket into a closed channel.
TEST(KyVioTcp, ConnectCloseRaces) {
  TLoopbackListener listener("127.0.0.1", 128);
  std::atomic<bool> stop{false};
  // Accepts and drops connections so that the queue does not fill; the short wait in Accept lets
  // the loop notice stop.
  std::thread acceptor([&] {
    while (!stop) CloseFd(listener.Accept(20));
  });
  // A fixed seed gives the same delays in each run, though the interleaving still depends on the
  // scheduler.
  std::mt19937 rng(12345);
  int connected = 0;
  int aborted = 0;
  for (int round = 0; round < 200; ++round) {
    TKyVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    // Odd rounds connect with a time-out and even ones without, so both routes are raced.
    vio.SetConnectionTimeout(round % 2 ? 5 : 0);
    int delayUs = static_cast<int>(rng() % 400);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      vio.Close();
    });
    bool ok = vio.TryConnect();
    closer.join();
    // Nothing is said about GetConnected after a success, because the closer may have closed the
    // channel since. A Close that came before the connect began leaves it connected, and the Close
    // below ends that.
    if (ok) {
      ++connected;
    } else {
      ++aborted;
      EXPECT_EQ(Text(vio.LastError()), "Socket was aborted");
      EXPECT_FALSE(vio.GetConnected());
    }
    vio.Close();
    EXPECT_FALSE(vio.GetConnected());
  }
  stop = true;
  acceptor.join();
  TThread::JoinFreeOnTerminateThreads();
  EXPECT_EQ(connected + aborted, 200);
}

// Reads and writes on one thread while another closes the channel.
TEST(KyVioTcp, TransfersRacingClose) {
  TLoopbackListener listener("127.0.0.1", 128);
  for (int round = 0; round < 50; ++round) {
    TKyVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.Connect();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::thread user([&] {
      char buf[256] = {};
      // At most 100 * 256 = 25600 bytes are sent, and the peer never reads them.
      for (int i = 0; i < 100; ++i) {
        try {
          if (vio.Write(buf, 0, sizeof buf) != sizeof buf) break;
          // Asks for zero bytes because the peer never sends any; the point is to enter the read
          // path while the close is under way.
          vio.ReadNoWait(buf, 0, 0);
        } catch (const SocketException&) {
          break;
        }
      }
    });
    ::Sleep(static_cast<Cardinal>(round % 3));
    vio.Close();
    // The user thread must be finished before vio goes out of scope at the end of the round.
    user.join();
    CloseFd(peer);
  }
}

}  // namespace
