#include "ZerithClient.h"

#include "MonitorPeer.h"
#include "RtlSystem.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

using monitorpeer::TMonitorPeer;
using monitorpeer::TWireMessage;
using monitorpeer::WithoutProbes;

namespace {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    Sleep(5);
  }
  return true;
}

// A listener whose accept queue is full: a connect to it stays pending.
class TStalledListener {
public:
  TStalledListener() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &l);
    FPort = ntohs(a.sin_port);
    ::listen(FListen, 0);
    // Fill the queue; the connect after this one is never answered.
    FFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(FFiller, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TStalledListener() {
    ::close(FFiller);
    ::close(FListen);
  }
  int Port() const { return FPort; }

private:
  int FListen = -1;
  int FFiller = -1;
  int FPort = 0;
};

class ZerithTest : public ::testing::Test {
protected:
  void Configure(TZerith& z, int port) {
    z.SetHost(u"127.0.0.1");
    z.SetPort(port);
    z.SetCaption(u"Conn1");
  }

  static TMonitorEvent Event(Integer type, const UnicodeString& description) {
    TMonitorEvent e;
    e.EventType = type;
    e.Description = description;
    return e;
  }

  // An Execute event with every field of its start message set.
  static TMonitorEvent FullEvent() {
    TMonitorEvent e = Event(12, u"Execute");
    e.ObjectID = 31;
    e.ObjectName = u"Command1";
    e.ObjectType = 3;
    e.ObjectTypeName = u"TCommand";
    e.ParentID = 32;
    e.ParentName = u"Connection\u00e9";
    e.ParentType = 2;
    e.ParentTypeName = u"TConnection";
    e.SQL = u"select 1";
    e.Params = {{u"p1", u"Integer", u"Input", u"1"}};
    e.CallStack = {u"a", u"b"};
    return e;
  }
};

TEST_F(ZerithTest, StartupEventAndFinishArriveWithEveryField) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  z.Startup();

  TMonitorEvent e = FullEvent();
  z.SendEventStart(e);
  EXPECT_EQ(e.EventID, 1u);  // ids start at 1
  e.Failed = true;
  e.ErrorText = u"boom";
  e.RowsAffected = 7;
  z.SendEventEnd(e);
  z.Finish();

  // After the finish message the client closes the connection.
  ASSERT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
  auto all = peer.Messages(0);
  auto msgs = WithoutProbes(all);
  ASSERT_EQ(msgs.size(), 4u);

  const Integer pid = static_cast<Integer>(GetCurrentProcessId());
  EXPECT_EQ(msgs[0].Type, 2);
  EXPECT_EQ(msgs[0].ProcessId, pid);
  EXPECT_EQ(msgs[0].EventType, 0);
  EXPECT_EQ(msgs[0].Description, "Conn1 monitoring is started");
  EXPECT_EQ(msgs[0].ExeName, ToUtf8(GetExecutablePath()));
  EXPECT_FALSE(msgs[0].ExeName.empty());

  const TWireMessage& s = msgs[1];
  EXPECT_EQ(s.Type, 4);
  EXPECT_EQ(s.ProcessId, pid);
  EXPECT_EQ(s.EventType, 12);
  EXPECT_EQ(s.Description, "Execute");
  EXPECT_EQ(s.EventID, 1);
  EXPECT_EQ(s.ObjectID, 31);
  EXPECT_EQ(s.ObjectName, "Command1");
  EXPECT_EQ(s.ObjectType, 3);
  EXPECT_EQ(s.ObjectTypeName, "TCommand");
  EXPECT_EQ(s.ParentID, 32);
  EXPECT_EQ(s.ParentName, "Connection\xc3\xa9");
  EXPECT_EQ(s.ParentType, 2);
  EXPECT_EQ(s.ParentTypeName, "TConnection");
  EXPECT_EQ(s.SQL, "select 1");
  ASSERT_EQ(s.Params.size(), 1u);
  EXPECT_EQ(s.Params[0], (std::array<std::string, 4>{"p1", "Integer", "Input", "1"}));
  EXPECT_EQ(s.CallStack, (std::vector<std::string>{"a", "b"}));

  const TWireMessage& en = msgs[2];
  EXPECT_EQ(en.Type, 5);
  EXPECT_EQ(en.EventType, 12);
  EXPECT_EQ(en.EventID, 1);
  EXPECT_EQ(en.Failed, 1);
  EXPECT_EQ(en.ErrorText, "boom");
  ASSERT_EQ(en.Params.size(), 1u);
  EXPECT_EQ(en.RowsAffected, 7);
  EXPECT_GE(static_cast<Integer>(en.Time - s.Time), 0);

  EXPECT_EQ(msgs[3].Type, 1);
  EXPECT_EQ(msgs[3].EventType, 1);
  EXPECT_EQ(msgs[3].Description, "Conn1 monitoring is finished");
}

// The tick of a message lies between the ticks read just before and just after the call
// that made it (unsigned, so a wrap of the counter is harmless).
void ExpectTickWithin(uint32_t got, Cardinal before, Cardinal after, const char* what) {
  EXPECT_LE(static_cast<Cardinal>(got - before), static_cast<Cardinal>(after - before))
      << what << ": " << got << " not in [" << before << ", " << after << "]";
}

// The whole stream of one connection, probes included, compared message by message and
// field by field with what each kind must carry.
TEST_F(ZerithTest, TheStreamCarriesEveryFieldOfEveryKindAndItsProbes) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  z.Startup();

  TMonitorEvent ok = FullEvent();
  ok.Params.push_back({u"p2", u"String", u"Output", u""});
  const Cardinal okStartBefore = GetTickCount();
  z.SendEventStart(ok);
  const Cardinal okStartAfter = GetTickCount();
  ok.RowsAffected = 3;
  const Cardinal okEndBefore = GetTickCount();
  z.SendEventEnd(ok);  // succeeded: Failed 0
  const Cardinal okEndAfter = GetTickCount();

  TMonitorEvent bad = Event(13, u"Prepare");
  bad.SQL = u"selec";
  const Cardinal badStartBefore = GetTickCount();
  z.SendEventStart(bad);
  const Cardinal badStartAfter = GetTickCount();
  bad.Failed = true;
  bad.ErrorText = u"syntax error";
  bad.RowsAffected = -1;
  const Cardinal badEndBefore = GetTickCount();
  z.SendEventEnd(bad);
  const Cardinal badEndAfter = GetTickCount();
  z.Finish();
  ASSERT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));
  EXPECT_EQ(peer.ConnectionCount(), 1u);

  bool complete = false;
  std::vector<TWireMessage> got = monitorpeer::Decode(peer.Bytes(0), &complete);
  EXPECT_TRUE(complete);

  const int32_t pid = static_cast<int32_t>(GetCurrentProcessId());
  TWireMessage probe;
  probe.Type = 6;

  // The fields every kind but the probe starts with, and the event id where it has one.
  auto wire = [pid](int32_t type, int32_t eventType, const char* description, int32_t id = 0) {
    TWireMessage m;
    m.Type = type;
    m.ProcessId = pid;
    m.EventType = eventType;
    m.Description = description;
    m.EventID = id;
    return m;
  };

  TWireMessage startup = wire(2, 0, "Conn1 monitoring is started");
  startup.ExeName = ToUtf8(GetModuleName());

  TWireMessage okStart = wire(4, 12, "Execute", 1);
  okStart.ObjectID = 31;
  okStart.ObjectName = "Command1";
  okStart.ObjectType = 3;
  okStart.ObjectTypeName = "TCommand";
  okStart.ParentID = 32;
  okStart.ParentName = "Connection\xc3\xa9";
  okStart.ParentType = 2;
  okStart.ParentTypeName = "TConnection";
  okStart.SQL = "select 1";
  okStart.Params = {{"p1", "Integer", "Input", "1"}, {"p2", "String", "Output", ""}};
  okStart.CallStack = {"a", "b"};

  TWireMessage okEnd = wire(5, 12, "Execute", 1);
  okEnd.Failed = 0;
  okEnd.Params = okStart.Params;
  okEnd.RowsAffected = 3;

  TWireMessage badStart = wire(4, 13, "Prepare", 2);
  badStart.SQL = "selec";

  TWireMessage badEnd = wire(5, 13, "Prepare", 2);
  badEnd.Failed = 1;
  badEnd.ErrorText = "syntax error";
  badEnd.RowsAffected = -1;

  TWireMessage finish = wire(1, 1, "Conn1 monitoring is finished");

  // The first message opens the connection. Every later one is preceded by the probe of
  // the sender's liveness check and, unless it is the finish message, by the probe of the
  // connect check.
  std::vector<TWireMessage> expected = {startup,  probe, probe, okStart, probe, probe,  okEnd,
                                        probe,    probe, badStart, probe, probe, badEnd, probe,
                                        finish};
  ASSERT_EQ(got.size(), expected.size());
  // The ticks come from the clock; each lies within its call.
  ExpectTickWithin(got[3].Time, okStartBefore, okStartAfter, "start time");
  ExpectTickWithin(got[6].Time, okEndBefore, okEndAfter, "end time");
  ExpectTickWithin(got[9].Time, badStartBefore, badStartAfter, "start time");
  ExpectTickWithin(got[12].Time, badEndBefore, badEndAfter, "end time");
  for (size_t i : {3u, 6u, 9u, 12u}) expected[i].Time = got[i].Time;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "message " << i;
}

// A tool that goes away and comes back: the new connection starts with the startup message.
TEST_F(ZerithTest, StartupMessageComesFirstOnEveryNewConnection) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  TMonitorEvent first = Event(20, u"first");
  z.SendEventStart(first);  // no Startup call: the client sends it by itself
  ASSERT_TRUE(peer.WaitForMessages(0, 2));
  peer.DropConnection(0);

  // The first sends after the drop may still find the old connection alive; keep sending
  // until the client has noticed and reconnected.
  int sent = 0;
  ASSERT_TRUE(WaitUntil([&] {
    TMonitorEvent e = Event(20, u"later");
    z.SendEventStart(e);
    ++sent;
    return peer.ConnectionCount() == 2;
  }));
  ASSERT_TRUE(peer.WaitForMessages(1, 2));

  for (size_t conn = 0; conn < 2; ++conn) {
    auto msgs = WithoutProbes(peer.Messages(conn));
    ASSERT_GE(msgs.size(), 2u) << conn;
    EXPECT_EQ(msgs[0].Type, 2) << conn;
    EXPECT_EQ(msgs[0].Description, "Conn1 monitoring is started") << conn;
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].Type, 4) << conn << " " << i;
  }
  EXPECT_EQ(WithoutProbes(peer.Messages(0))[1].Description, "first");
}

// The reconnect wait runs on the replaced clock: no attempt until it has elapsed, and the
// first message after it is preceded by the startup message.
TEST_F(ZerithTest, NoReconnectBeforeTheWaitElapses) {
  std::atomic<Cardinal> tick{50000};
  TMonitorPeer peer(/*listen=*/false);
  TZerith z;
  Configure(z, peer.Port());
  z.SetTickSource([&] { return tick.load(); });
  z.Startup();  // refused: the wait starts at tick 50000
  ASSERT_TRUE(WaitUntil([&] { return z.QueuedCount() == 0; }));

  peer.Listen();
  tick = 54999;
  TMonitorEvent dropped = Event(20, u"dropped");
  z.SendEventStart(dropped);
  ASSERT_TRUE(WaitUntil([&] { return z.QueuedCount() == 0; }));
  Sleep(50);
  EXPECT_EQ(peer.ConnectionCount(), 0u);

  tick = 55000;
  TMonitorEvent sent = Event(20, u"sent");
  z.SendEventStart(sent);
  ASSERT_TRUE(peer.WaitForMessages(0, 2));
  auto msgs = WithoutProbes(peer.Messages(0));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Type, 2);
  EXPECT_EQ(msgs[1].Type, 4);
  EXPECT_EQ(msgs[1].Description, "sent");
  EXPECT_EQ(msgs[1].EventID, static_cast<Integer>(sent.EventID));
}

TEST_F(ZerithTest, FinishNeverOpensAConnection) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  z.Finish();
  ASSERT_TRUE(WaitUntil([&] { return z.QueuedCount() == 0; }));
  Sleep(50);
  EXPECT_EQ(peer.ConnectionCount(), 0u);

  // Startup after a finish: a new connection, closed again by the next finish.
  z.Startup();
  ASSERT_TRUE(peer.WaitForMessages(0, 1));
  z.Finish();
  ASSERT_TRUE(peer.WaitFor([&] { return peer.PeerClosed(0); }));
  auto msgs = WithoutProbes(peer.Messages(0));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Type, 2);
  EXPECT_EQ(msgs[1].Type, 1);
}

TEST_F(ZerithTest, EventsFromTwoThreadsKeepTheirIds) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  z.Startup();
  constexpr int kPerThread = 100;
  auto producer = [&](char16_t tag) {
    for (int i = 0; i < kPerThread; ++i) {
      UnicodeString text(1, tag);
      text += FromLatin1(std::to_string(i));
      TMonitorEvent e = Event(30, text);
      z.SendEventStart(e);
      Sleep(0);
      z.SendEventEnd(e);
    }
  };
  std::thread a(producer, u'A');
  std::thread b(producer, u'B');
  a.join();
  b.join();
  ASSERT_TRUE(peer.WaitForMessages(0, 1 + 4 * kPerThread));

  std::map<std::string, int32_t> startIds;
  std::map<std::string, int32_t> endIds;
  std::set<int32_t> ids;
  for (const auto& m : WithoutProbes(peer.Messages(0))) {
    if (m.Type == 4) {
      startIds[m.Description] = m.EventID;
      ids.insert(m.EventID);
    } else if (m.Type == 5) {
      endIds[m.Description] = m.EventID;
    }
  }
  ASSERT_EQ(startIds.size(), size_t(2 * kPerThread));
  EXPECT_EQ(endIds, startIds);
  EXPECT_EQ(ids.size(), size_t(2 * kPerThread));  // no id handed out twice
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 2 * kPerThread);
  EXPECT_EQ(z.LastEventID(), 2 * kPerThread);
}

// An end reported for a record that never got an id carries that 0, not somebody else's id.
TEST_F(ZerithTest, EndOfAnEventWithoutIdKeepsZero) {
  TMonitorPeer peer;
  TZerith z;
  Configure(z, peer.Port());
  TMonitorEvent other = Event(40, u"other");
  z.SendEventStart(other);
  TMonitorEvent noId = Event(41, u"no id");
  z.SendEventEnd(noId);
  ASSERT_TRUE(peer.WaitForMessages(0, 3));
  auto msgs = WithoutProbes(peer.Messages(0));
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].EventID, 1);
  EXPECT_EQ(msgs[2].Type, 5);
  EXPECT_EQ(msgs[2].EventID, 0);
}

// ConnectionTimeout 0 connects in the sender thread itself, 30 through a connector thread;
// either way the connect stays pending on the stalled listener for the whole test.
class ZerithBlockedConnectTest : public ZerithTest, public ::testing::WithParamInterface<Integer> {};

TEST_P(ZerithBlockedConnectTest, FullRingDropsAndDestructionAbortsTheConnect) {
  TStalledListener stalled;
  auto z = std::make_unique<TZerith>();
  Configure(*z, stalled.Port());
  z->SetConnectTimeout(GetParam());
  z->Startup();  // the sender takes it and hangs in the connect
  ASSERT_TRUE(WaitUntil([&] { return z->HasSendThread(); }));

  int queued = 1;  // the startup message stays in its slot while it is being sent
  int dropped = 0;
  for (int i = 0; i < 1200; ++i) {
    auto msg = std::make_shared<TEventMessage>();
    msg->EventType = 50;
    if (z->AddEvent(std::move(msg)))
      ++queued;
    else
      ++dropped;
  }
  EXPECT_EQ(queued, TZerith::CacheSize - 1);
  EXPECT_EQ(dropped, 1200 - (TZerith::CacheSize - 2));
  // The event producers see no difference: the call returns, the id is taken.
  TMonitorEvent e = Event(51, u"late");
  z->SendEventStart(e);
  EXPECT_EQ(e.EventID, 1u);

  auto started = Clock::now();
  z.reset();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // A connect left to itself would take far longer (30 s, or the system's connect limit).
  EXPECT_LT(took, 10000);
}

INSTANTIATE_TEST_SUITE_P(ConnectTimeouts, ZerithBlockedConnectTest, ::testing::Values(0, 30));

// The producer that starts the sender thread waits for its first connect decision; the
// others must not wait with it.
TEST_F(ZerithTest, OtherProducersDoNotWaitForTheSenderStart) {
  TStalledListener stalled;
  TZerith z;
  Configure(z, stalled.Port());
  z.SetConnectTimeout(30);
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    z.Startup();  // waits up to StartWaitMs: the connect decision does not come
    firstDone = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return z.QueuedCount() >= 1; }));
  auto started = Clock::now();
  EXPECT_TRUE(z.AddEvent(std::make_shared<TEventMessage>()));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_FALSE(firstDone.load());
  EXPECT_LT(took, Integer(TZerith::StartWaitMs / 2));
  first.join();
}

TEST_F(ZerithTest, NoListenerNothingBlocks) {
  TMonitorPeer peer(/*listen=*/false);
  TZerith z;
  Configure(z, peer.Port());
  z.Startup();
  for (int i = 0; i < 3000; ++i) {
    TMonitorEvent e = Event(60, u"e");
    z.SendEventStart(e);
    z.SendEventEnd(e);
  }
  z.Finish();
  EXPECT_EQ(z.LastEventID(), 3000);
  // The sender drops everything within the reconnect wait instead of trying again.
  EXPECT_TRUE(WaitUntil([&] { return z.QueuedCount() == 0; }));
  EXPECT_EQ(peer.ConnectionCount(), 0u);
}

TEST(ZerithGlobalTest, OneClientPerProcess) {
  TZerith& a = GetZerith();
  TZerith& b = GetZerith();
  EXPECT_EQ(&a, &b);
}

}  // namespace
