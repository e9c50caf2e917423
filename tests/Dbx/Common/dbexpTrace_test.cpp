// Trace events of the driver connection: what the framework's callback receives (through a
// recording bridge) and what a loopback monitor listener decodes, for each operation in
// success and failure; no callback means no monitor; a failing callback or a password
// never reaches the result or the texts.
#include "dbexp.h"

#include "../../Vesk/Common/KyAccessFakes.h"
#include "../../Zerith/MonitorPeer.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::TFakeConnection;
using monitorpeer::TMonitorPeer;
using monitorpeer::TWireMessage;
using monitorpeer::WithoutProbes;

std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// One call of the framework's callback as the bridge passes it.
struct TCallbackCall {
  void* Callback;
  std::string Text;
  Integer Category;
  void* ClientInfo;
};

// Guards gCalls. The bridge takes it for each append and the fixture for clearing and copying, so
// the tests work on a copy and not on the live vector.
std::mutex gCallsLock;
std::vector<TCallbackCall> gCalls;
bool gBridgeThrows = false;

// The call is recorded before the throw, so a test with gBridgeThrows set can still count the
// calls that raised.
void RecordingBridge(void* callback, const UnicodeString& message, Integer category, void* clientInfo) {
  {
    std::lock_guard<std::mutex> lock(gCallsLock);
    gCalls.push_back({callback, U8(message), category, clientInfo});
  }
  if (gBridgeThrows) throw std::runtime_error("callback failed");
}

int gCallbackTag = 0;  // its address is the callback the bridge hands on
int gClientInfo = 0;

// Builds a driver connection over a fake core, so connects and transactions run without a server.
// The cast in Core() holds only as long as CreateConnection makes a TFakeConnection.
class TTraceConnection : public TKySQLConnection {
  RTL_CLASS(TTraceConnection, TKySQLConnection)
  TTraceConnection() : TKySQLConnection(270) {}
  TFakeConnection& Core() { return static_cast<TFakeConnection&>(*GetCoreConnection()); }

protected:
  std::unique_ptr<TKyConnection> CreateConnection() override { return std::make_unique<TFakeConnection>(); }
};

NativeInt TextValue(const char16_t* text) { return reinterpret_cast<NativeInt>(text); }

// Repeats the naming rule the monitor is expected to follow: the low 32 bits of the address,
// printed as a signed number. An address ending in FFFFFFF0 gives "Connection (-16)", so the sign
// must not be lost here.
std::string ConnectionName(const void* c) {
  return "Connection (" +
         std::to_string(static_cast<Integer>(static_cast<Cardinal>(reinterpret_cast<std::uintptr_t>(c)))) + ")";
}

class DbexpTrace : public ::testing::Test {
protected:
  // The monitor client is shared by the process, so one left by an earlier test would still point
  // at that test's listener. Installing the bridge alone does not start a trace; that takes the
  // callback option set in TraceOn.
  void SetUp() override {
    FreeZerithClient();
    {
      std::lock_guard<std::mutex> lock(gCallsLock);
      gCalls.clear();
    }
    gBridgeThrows = false;
    C.SetDBXCallbackFunc(&RecordingBridge);
  }
  void TearDown() override {
    // This has to be read before the client is freed, because afterwards there is no client left
    // to ask. Without a started client no finish message would come, and the wait below would run
    // to its timeout.
    const bool started = CurrentZerithClient() && CurrentZerithClient()->Started();
    FreeZerithClient();
    // The finish message closes the connection to this listener before the next test.
    if (started) Peer.WaitFor([&] { return HasFinish(); }, 5000);
  }

  // The host and port go in before the callback, since the monitor takes its address from them at
  // the first event. A test that leaves this call out runs with no callback set.
  void TraceOn() {
    ASSERT_EQ(C.SetOption(107, TextValue(u"127.0.0.1")), 0);
    Port = FromLatin1(std::to_string(Peer.Port()));
    ASSERT_EQ(C.SetOption(108, Peer.Port()), 0);
    ASSERT_EQ(C.SetOption(eConnCallBack, reinterpret_cast<NativeInt>(&gCallbackTag)), 0);
    ASSERT_EQ(C.SetOption(eConnCallBackInfo, reinterpret_cast<NativeInt>(&gClientInfo)), 0);
  }
  bool HasFinish() {
    for (const TWireMessage& m : Peer.Messages(0))
      if (m.Type == 1 && m.EventType == 1) return true;
    return false;
  }
  // The event messages (start 4, end 5) the listener decoded, once n of them arrived.
  std::vector<TWireMessage> Events(size_t n) {
    // The predicate can run many times, so it rebuilds the list from the start on each pass;
    // appending would count messages twice. If the wait times out, the shorter list is returned,
    // which is why callers assert the size before indexing.
    std::vector<TWireMessage> out;
    Peer.WaitFor([&] {
      out.clear();
      for (const TWireMessage& m : WithoutProbes(Peer.Messages(0)))
        if (m.Type == 4 || m.Type == 5) out.push_back(m);
      return out.size() >= n;
    });
    return out;
  }
  std::vector<TCallbackCall> Calls() {
    std::lock_guard<std::mutex> lock(gCallsLock);
    return gCalls;
  }

  // Members are destroyed in reverse order, so the listener outlives the connection that reports
  // to it.
  TMonitorPeer Peer;
  TTraceConnection C;
  UnicodeString Port;
};

struct TOperationCase {
  const char* Name;
  Integer EventType;
  Integer Category;
  const char* Text;
};

// Each connection operation: one callback call at its start and a start and an end message
// with one id on the monitor.
TEST_F(DbexpTrace, ConnectionOperationsOnCallbackAndMonitor) {
  TraceOn();
  const TTransactionDesc desc;
  // The rows form one valid session and run in order: each begin needs the connect before it, and
  // each commit or rollback needs its begin.
  const TOperationCase cases[] = {
      {"connect", etConnect, traceCONNECT, "Connect: user \"alice\", server \"db1\""},
      {"begin", etBeginTransaction, traceTRANSACT, "Begin transaction: user \"alice\", server \"db1\""},
      {"commit", etCommit, traceTRANSACT, "Commit: user \"alice\", server \"db1\""},
      {"begin", etBeginTransaction, traceTRANSACT, "Begin transaction: user \"alice\", server \"db1\""},
      {"rollback", etRollback, traceTRANSACT, "Rollback: user \"alice\", server \"db1\""},
      {"disconnect", etDisconnect, traceCONNECT, "Disconnect: user \"alice\", server \"db1\""},
  };
  for (const TOperationCase& k : cases) {
    const std::string name = k.Name;
    // Starting at 1 makes a row whose name matches no branch fail the assertion instead of passing
    // as a success.
    Word result = 1;
    if (name == "connect") result = C.connect(u"db1", u"alice", u"pw");
    if (name == "begin") result = C.beginTransaction(desc);
    if (name == "commit") result = C.commit(desc);
    if (name == "rollback") result = C.rollback(desc);
    if (name == "disconnect") result = C.disconnect();
    ASSERT_EQ(result, 0) << name;
  }

  const std::vector<TCallbackCall> calls = Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  // Operation i owns messages 2i and 2i + 1. The first commit, for example, is i = 2 and is found
  // at 4 and 5.
  const std::vector<TWireMessage> events = Events(2 * std::size(cases));
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TOperationCase& k = cases[i];
    SCOPED_TRACE(k.Text);
    EXPECT_EQ(calls[i].Text, k.Text);
    EXPECT_EQ(calls[i].Category, k.Category);
    EXPECT_EQ(calls[i].Callback, &gCallbackTag);
    EXPECT_EQ(calls[i].ClientInfo, &gClientInfo);

    const TWireMessage& start = events[2 * i];
    const TWireMessage& end = events[2 * i + 1];
    EXPECT_EQ(start.Type, 4);
    EXPECT_EQ(start.EventType, k.EventType);
    EXPECT_EQ(start.Description, k.Text);
    EXPECT_EQ(start.ObjectName, ConnectionName(&C));
    EXPECT_EQ(start.ObjectType, 1);
    EXPECT_EQ(start.ParentType, 0);
    EXPECT_EQ(end.Type, 5);
    EXPECT_EQ(end.EventType, k.EventType);
    EXPECT_EQ(end.EventID, start.EventID);
    EXPECT_EQ(end.Failed, 0);
    // Ids must grow from one operation to the next. Comparing start with start skips the end
    // message in between, which repeats the id of its own start.
    if (i > 0) {
      EXPECT_GT(start.EventID, events[2 * i - 2].EventID);
    }
  }
}

TEST_F(DbexpTrace, FailedConnectionOperationTracesItsStartOnly) {
  TraceOn();
  // Only the first connect attempt fails. It yields the start call but no traceERROR call, unlike
  // the failed end events sent directly in the next test.
  C.Core().Script.ConnectFailures = 1;
  EXPECT_EQ(C.connect(u"db1", u"alice", u"pw"), dbxrFailure);
  EXPECT_EQ(C.ErrorMessage(), u"server unreachable");
  const std::vector<TCallbackCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Category, traceCONNECT);
  EXPECT_EQ(calls[0].Text, "Connect: user \"alice\", server \"db1\"");
  const std::vector<TWireMessage> events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, 4);
}

// CallbackText is the last text the callback hears for the case. For a succeeding event that is
// the start text, and for a failed one the error text of its end.
struct TEventCase {
  Integer EventType;
  bool Failed;
  Integer Category;
  const char* CallbackText;
};

// The dispatch for the other events: categories, the error text of a failed end, and end
// events that succeeded staying away from the callback.
TEST_F(DbexpTrace, EventDispatchByTypeAndOutcome) {
  TraceOn();
  const TEventCase cases[] = {
      {etPrepare, false, traceQPREPARE, "Prepare: SELECT 1"},
      {etExecute, false, traceQEXECUTE, "Execute: SELECT 1\r\n"},
      {etExecute, true, traceERROR, "Error: relation \"t\" does not exist"},
      {11, false, traceDATAOUT, "data"},
      {12, false, traceBLOB, "blob"},
      {7, false, traceTRANSACT, "other transaction event"},
      {9, false, traceQPREPARE, "unprepare"},
      {99, false, traceMISC, "anything else"},
  };
  for (const TEventCase& k : cases) {
    const UnicodeString text = FromUtf8(k.CallbackText);
    // The start call fills in the id and the end call gets the same variable, which is how the
    // monitor can pair the two messages.
    Cardinal id = 0;
    // The failed row needs its own start text, because its CallbackText already holds the error
    // expected at the end.
    const UnicodeString description = k.Failed ? UnicodeString(u"Execute: SELECT * FROM t\r\n") : text;
    C.SendSQLMonitorMsg(true, k.EventType, description, &C, u"SELECT 1", {}, 0, false, {}, id);
    EXPECT_NE(id, 0u);
    const UnicodeString error = k.Failed ? UnicodeString(u"relation \"t\" does not exist") : UnicodeString();
    C.SendSQLMonitorMsg(false, k.EventType, description, &C, u"SELECT 1", {}, 3, k.Failed, error, id);
  }
  const std::vector<TCallbackCall> calls = Calls();
  // One call per start, and one more for the failed end.
  ASSERT_EQ(calls.size(), std::size(cases) + 1);
  // The position runs apart from the case index because the failed case takes two calls. Calls 0
  // and 1 belong to the first two rows, 2 and 3 to the start and error of the third, and 4 to the
  // row after it.
  size_t at = 0;
  for (const TEventCase& k : cases) {
    SCOPED_TRACE(k.CallbackText);
    if (k.Failed) {
      EXPECT_EQ(calls[at].Category, traceQEXECUTE);
      EXPECT_EQ(calls[at].Text, "Execute: SELECT * FROM t\r\n");
      ++at;
    }
    EXPECT_EQ(calls[at].Category, k.Category);
    EXPECT_EQ(calls[at].Text, k.CallbackText);
    ++at;
  }
  const std::vector<TWireMessage> events = Events(2 * std::size(cases));
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  // The failed case is the third row, index 2, so its messages are 4 and 5.
  const TWireMessage& failedEnd = events[5];
  EXPECT_EQ(failedEnd.Type, 5);
  EXPECT_EQ(failedEnd.Failed, 1);
  EXPECT_EQ(failedEnd.ErrorText, "relation \"t\" does not exist");
  EXPECT_EQ(failedEnd.RowsAffected, 3);
  EXPECT_EQ(failedEnd.EventID, events[4].EventID);
  EXPECT_EQ(events[0].SQL, "SELECT 1");
}

TEST_F(DbexpTrace, NoticeIsOneCallbackCallAndTwoMessages) {
  TraceOn();
  // A notice has no duration of its own, yet the monitor gets a start and an end with one shared
  // id, while the callback hears it only once.
  C.TraceNotice(u"table \"t\" does not exist, skipping");
  const std::vector<TCallbackCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Category, traceMISC);
  EXPECT_EQ(calls[0].Text, "Notice: table \"t\" does not exist, skipping");
  const std::vector<TWireMessage> events = Events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].EventType, etNotice);
  EXPECT_EQ(events[1].EventID, events[0].EventID);
}

// SetUp has installed the bridge, but without a callback address no event is made. The id staying
// 0 shows that the call returned before handing one out.
TEST_F(DbexpTrace, WithoutCallbackNothingIsSentAndNoMonitorIsMade) {
  const TTransactionDesc desc;
  ASSERT_EQ(C.connect(u"db1", u"alice", u"pw"), 0);
  ASSERT_EQ(C.beginTransaction(desc), 0);
  ASSERT_EQ(C.commit(desc), 0);
  C.TraceNotice(u"hello");
  Cardinal id = 0;
  C.SendSQLMonitorMsg(true, etExecute, u"Execute: x", &C, u"x", {}, 0, false, {}, id);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(CurrentZerithClient(), nullptr);
  EXPECT_EQ(id, 0u);
  // A callback set and cleared again (the framework stopping its trace) is no callback.
  ASSERT_EQ(C.SetOption(eConnCallBack, reinterpret_cast<NativeInt>(&gCallbackTag)), 0);
  ASSERT_EQ(C.SetOption(eConnCallBack, 0), 0);
  ASSERT_EQ(C.disconnect(), 0);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(CurrentZerithClient(), nullptr);
  // Gives a connection opened in the background time to reach the listener, so the count of 0 is
  // not just read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Peer.ConnectionCount(), 0u);
}

TEST_F(DbexpTrace, ARaisingCallbackLeavesTheCommitDone) {
  TraceOn();
  const TTransactionDesc desc;
  ASSERT_EQ(C.connect(u"db1", u"alice", u"pw"), 0);
  ASSERT_EQ(C.beginTransaction(desc), 0);
  // The bridge starts raising only now, so connect and begin ran normally and the commit is the
  // first operation to meet the exception.
  gBridgeThrows = true;
  EXPECT_EQ(C.commit(desc), 0);
  // Checks that the commit took full effect: the transaction is closed, AutoCommit is back on and
  // the callback's exception left no error message behind.
  EXPECT_FALSE(C.Core().GetInternalTransaction()->GetInTransaction());
  EXPECT_TRUE(C.Core().GetAutoCommit());
  EXPECT_EQ(C.ErrorMessage(), u"");
  EXPECT_EQ(C.connect(u"db1", u"alice", u"pw"), 0);
  // The monitor still hears both events.
  const std::vector<TWireMessage> events = Events(8);
  // Connect, begin, commit and the second connect give two messages each. The commit is the third
  // operation, so it sits at 4 and 5.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[4].EventType, etCommit);
  EXPECT_EQ(events[5].Type, 5);
}

// Wherever the login password turns up (here in the server text, the error text and a
// parameter), no trace text carries it.
TEST_F(DbexpTrace, PasswordNeverInAnyTraceText) {
  TraceOn();
  const char16_t* secret = u"s3cr!t";
  ASSERT_EQ(C.connect(u"host=db1;password=s3cr!t", u"alice", secret), 0);
  Cardinal id = 0;
  C.SendSQLMonitorMsg(true, etExecute, u"Execute: ALTER ROLE alice PASSWORD 's3cr!t'", &C,
                      u"ALTER ROLE alice PASSWORD 's3cr!t'", {{u"1", u"String", u"IN", u"'s3cr!t'"}}, 0, false, {},
                      id);
  // The password appears only in the error text here, so masking the descriptions and parameters
  // alone would not be enough.
  C.SendSQLMonitorMsg(false, etExecute, u"", &C, u"", {}, 0, true, u"bad password s3cr!t", id);
  ASSERT_EQ(C.disconnect(), 0);

  const std::vector<TCallbackCall> calls = Calls();
  // The calls are the connect, the execute start, the failed end and the disconnect, which puts
  // the error text at index 2.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Text, "Connect: user \"alice\", server \"host=db1;password=***\"");
  EXPECT_EQ(calls[2].Text, "Error: bad password ***");
  for (const TCallbackCall& call : calls) EXPECT_EQ(call.Text.find("s3cr!t"), std::string::npos) << call.Text;
  ASSERT_TRUE(Peer.WaitForMessages(0, 7));  // the startup and six event messages
  // The search runs over the raw bytes, so it also covers fields the decoder does not check.
  // Finding the masked server text proves that the texts were sent and that such a search can find
  // them.
  const std::vector<uint8_t> bytes = Peer.Bytes(0);
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_EQ(raw.find("s3cr!t"), std::string::npos);
  EXPECT_NE(raw.find("password=***"), std::string::npos);
}

// Parameters are numbered from 1 in list order. A size of 3 is shown as String[3] and a size of 0
// leaves the brackets out. With neither type nor direction the parentheses go too, and an entry
// with no value either is reduced to ":4".
TEST(DbexpTraceText, ExecuteTextAndParameterEntries) {
  std::vector<TTraceParam> params(5);
  params[0] = {1, false, 3, pdInput, u"String", u"'abc'"};
  params[1] = {1, true, 0, pdOutput, u"String", u"<NULL>"};
  params[2] = {9, false, 0, pdInputOutput, u"Int32", u"42"};
  params[3] = {9, false, 0, pdUnknown, u"", u""};
  params[4] = {0, false, 0, pdResult, u"", u"7"};
  TMsgSQLParams entries;
  const UnicodeString text = ExecuteTraceText(u"SELECT $1, $2", params, entries);
  EXPECT_EQ(U8(text),
            "Execute: SELECT $1, $2\r\n"
            ":1 (String[3],IN) = 'abc' \r\n"
            ":2 (String,OUT) = <NULL> \r\n"
            ":3 (Int32,IN/OUT) = 42 \r\n"
            ":4 \r\n"
            ":5 (RESULT) = 7 \r\n");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (TMsgSQLParam{u"1", u"String[3]", u"IN", u"'abc'"}));
  EXPECT_EQ(entries[3], (TMsgSQLParam{u"4", u"", u"", u""}));
  EXPECT_EQ(ExecuteTraceText(u"COMMIT", {}, entries), u"Execute: COMMIT\r\n");
  EXPECT_EQ(PrepareTraceText(u"SELECT 1"), u"Prepare: SELECT 1");
  EXPECT_EQ(NoticeTraceText(u"hi"), u"Notice: hi");
}

// Each occurrence is replaced by three asterisks, so "pwpw" becomes six. An empty secret must
// leave the text alone, since an empty text matches at every position.
TEST(DbexpTraceText, MaskSecret) {
  EXPECT_EQ(MaskSecret(u"a pw b pwpw", u"pw"), u"a *** b ******");
  EXPECT_EQ(MaskSecret(u"nothing", u"pw"), u"nothing");
  EXPECT_EQ(MaskSecret(u"text", u""), u"text");
  EXPECT_EQ(MaskSecret(u"pw", u"pw"), u"***");
}

// Setting the port before the first event points the monitor there; afterwards it has no
// effect until the client is made again.
TEST_F(DbexpTrace, MonitorPortTakesEffectOnlyBeforeTheFirstEvent) {
  TraceOn();
  ASSERT_EQ(C.connect(u"db1", u"alice", u"pw"), 0);
  TMonitorPeer other;
  ASSERT_EQ(C.SetOption(108, other.Port()), 0);
  ASSERT_EQ(C.disconnect(), 0);
  EXPECT_EQ(Events(4).size(), 4u);
  EXPECT_EQ(other.ConnectionCount(), 0u);
  // The client reports the new port while its events still go to the first listener, so Port()
  // alone does not tell where a running monitor is connected.
  EXPECT_EQ(CurrentZerithClient()->Port(), other.Port());
}

// Counts how often a client is made. The short sleep keeps the first thread inside the creation
// long enough for the others to arrive, so a missing lock would show as a count above 1.
class TCountingConnection : public TTraceConnection {
  RTL_CLASS(TCountingConnection, TTraceConnection)
  std::unique_ptr<TZerithClient> CreateZerithClient() override {
    Made.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return TTraceConnection::CreateZerithClient();
  }
  static inline std::atomic<int> Made{0};
};

TEST(DbexpTraceClient, ConcurrentFirstUseMakesOneClient) {
  FreeZerithClient();
  TCountingConnection::Made = 0;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<TCountingConnection>> connections;
  // The connections are made before any thread starts, so the threads compete only for the first
  // client and not over setting up their own objects.
  for (int i = 0; i < kThreads; ++i) connections.push_back(std::make_unique<TCountingConnection>());
  std::vector<TZerithClient*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Setting the monitor port needs the client, so this is the call that makes it. Each thread
      // writes only its own slot of `seen`, which is read after the join and so needs no lock.
      EXPECT_EQ(connections[i]->SetOption(108, 2000 + i), 0);
      seen[i] = CurrentZerithClient();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(TCountingConnection::Made, 1);
  for (TZerithClient* client : seen) EXPECT_EQ(client, CurrentZerithClient());
  EXPECT_FALSE(CurrentZerithClient()->Started());  // options alone do not start the monitor
  FreeZerithClient();
}

// Uses a client of its own and not the shared one, so the port and host seen are the defaults.
// Objects that are not connections, and null, answer type 0 instead of raising.
TEST(DbexpTraceClient, ObjectTypesAndNames) {
  TZerithClient client;
  TTraceConnection connection;
  EXPECT_EQ(client.GetCaption(), u"DBX");
  EXPECT_EQ(client.GetObjectType(&connection), 1);
  EXPECT_EQ(U8(client.GetObjectName(&connection)), ConnectionName(&connection));
  EXPECT_EQ(client.GetParent(&connection), nullptr);
  TKySQLDriver driver;
  EXPECT_EQ(client.GetObjectType(&driver), 0);
  EXPECT_EQ(client.GetObjectName(&driver), u"");
  EXPECT_EQ(client.GetObjectType(nullptr), 0);
  EXPECT_EQ(client.Port(), 1000);
  EXPECT_EQ(client.Host(), u"");
}

}  // namespace
