// The abstract connection over a fake server layer: the error event and its reconnect loop,
// the spare command and record set, ExecuteSQL, properties and settings.
#include "KyAccess.h"

#include "KyAccessFakes.h"
#include "KyProps.h"
#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fake::TFakeCommand;
using fake::TFakeConnection;
using fake::TFakeRecordSet;

std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// One call of the error handler.
struct HandlerCall {
  // The value DoError passed in, taken before the handler overwrites it: false on attempt 0, true
  // on the passes that follow a failed connect.
  bool Reconnect;
  Integer Attempt;
  // Lets EXPECT_EQ compare whole vectors, so the number and order of the passes are checked
  // together with their values.
  bool operator==(const HandlerCall&) const = default;
};

class ErrorLoop : public ::testing::Test {
protected:
  // Connecting comes first because the fake's Disconnect returns without logging when the
  // connection is down. The log is cleared afterwards, so a test sees only the calls made from its
  // own body.
  void SetUp() override {
    C.Connect(UnicodeString());
    C.Log.Calls.clear();
  }
  // A handler that asks for a reconnect while wants(attempt) is true and clears Fail.
  void InstallHandler(std::function<bool(Integer)> wants) {
    C.SetOnError([this, wants](const Exception&, bool& fail, bool& reconnect, Integer attempt) {
      // Must run before the assignment below, or the entry would hold the handler's answer instead
      // of DoError's argument.
      Calls.push_back({reconnect, attempt});
      reconnect = wants(attempt);
      fail = false;
    });
  }

  TFakeConnection C;
  std::vector<HandlerCall> Calls;
  Exception E{UnicodeString(u"server closed the connection")};
};

TEST_F(ErrorLoop, WithoutHandlerNothingHappens) {
  // Set to true beforehand so that a DoError which touched the flag without a handler would be
  // noticed.
  C.SetReconnected(true);
  bool fail = true;
  C.DoError(E, fail);
  EXPECT_TRUE(fail);
  EXPECT_TRUE(C.GetReconnected());
  EXPECT_TRUE(C.Log.Calls.empty());
}

TEST_F(ErrorLoop, HandlerWithoutReconnectDecidesFail) {
  InstallHandler([](Integer) { return false; });
  bool fail = true;
  C.DoError(E, fail);
  EXPECT_FALSE(fail);
  EXPECT_EQ(Calls, (std::vector<HandlerCall>{{false, 0}}));
  EXPECT_TRUE(C.Log.Calls.empty());
}

TEST_F(ErrorLoop, OneReconnectUsesAShortTimeoutForTheDisconnect) {
  // Any value other than 1 serves here: it has to differ from the short time-out that DoError sets
  // for the disconnect.
  C.SetProp(prConnectionTimeout, Variant(30));
  Integer successes = 0;
  C.SetOnReconnectSuccess([&] { ++successes; });
  InstallHandler([](Integer attempt) { return attempt == 0; });
  bool fail = true;
  C.DoError(E, fail);
  // The fake writes its current time-out into the disconnect entry, so "timeout 1" proves the
  // value was lowered before the call. Reading 30 afterwards proves it was put back.
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"disconnect timeout 1", "connect"}));
  Variant timeout;
  C.GetProp(prConnectionTimeout, timeout);
  EXPECT_EQ(timeout.AsInteger(), 30);
  EXPECT_TRUE(C.GetReconnected());
  EXPECT_TRUE(C.GetConnected());
  // One entry only: a connect that succeeds ends the loop without asking the handler again.
  EXPECT_EQ(Calls, (std::vector<HandlerCall>{{false, 0}}));
  EXPECT_EQ(successes, 1);
  // Outside a transaction the handler's word on Fail stands: the caller may run it again.
  EXPECT_FALSE(fail);
}

TEST_F(ErrorLoop, UnreachableServerAttemptsSequenceAndTheErrorReachesTheCaller) {
  // Far more failures than the handler will ask for, so every connect in this test raises.
  C.Script.ConnectFailures = 1000;
  Integer gaveUp = 0;
  C.SetOnReconnectError([&] { ++gaveUp; });
  InstallHandler([](Integer attempt) { return attempt <= 2; });
  C.SetReconnected(true);
  bool fail = true;
  C.DoError(E, fail);
  // The handler agrees to attempts 0, 1 and 2, which gives three connects. The fourth call, with
  // attempt 3, declines and ends the loop.
  EXPECT_EQ(Calls, (std::vector<HandlerCall>{{false, 0}, {true, 1}, {true, 2}, {true, 3}}));
  // The fake logs no disconnect while it is already down, so this counts logged disconnects and
  // not calls to Disconnect.
  EXPECT_EQ(C.Log.Count("disconnect timeout 1"), 1);
  EXPECT_EQ(C.Log.Count("connect"), 3);
  EXPECT_FALSE(C.GetReconnected());
  // The handler cleared Fail hoping for a reconnect; none came, so the error must be raised.
  EXPECT_TRUE(fail);
  EXPECT_EQ(gaveUp, 1);
}

TEST_F(ErrorLoop, AFailingDisconnectStillRestoresTheTimeoutAndReconnects) {
  C.SetProp(prConnectionTimeout, Variant(12));
  // The fake still marks itself disconnected before it raises, so DoError has to absorb the
  // exception and go on to the connect.
  C.Script.FailDisconnect = true;
  InstallHandler([](Integer attempt) { return attempt == 0; });
  bool fail = true;
  C.DoError(E, fail);
  Variant timeout;
  C.GetProp(prConnectionTimeout, timeout);
  EXPECT_EQ(timeout.AsInteger(), 12);
  EXPECT_TRUE(C.GetReconnected());
}

TEST_F(ErrorLoop, ReconnectInsideAnOpenTransactionIsNeverReportedAsSuccess) {
  TKyTransaction* t = C.GetInternalTransaction();
  t->StartTransaction();
  InstallHandler([](Integer attempt) { return attempt == 0; });
  bool fail = true;
  C.DoError(E, fail);
  // Counted rather than compared as a whole log, because the log also holds the "start" entry of
  // the transaction.
  EXPECT_EQ(C.Log.Count("connect"), 1);
  EXPECT_TRUE(C.GetConnected());
  // The work of the lost transaction is gone: no repeat, the error is raised, and a later
  // commit cannot pretend to succeed.
  EXPECT_TRUE(fail);
  EXPECT_FALSE(C.GetReconnected());
  EXPECT_FALSE(t->GetInTransaction());
  // No commit failure is scripted, so the exception can only come from the check for an active
  // transaction, which the fake's Commit makes first.
  EXPECT_THROW(t->Commit(), Exception);
}

TEST_F(ErrorLoop, FailedReconnectInsideATransactionResetsIt) {
  TKyTransaction* t = C.GetInternalTransaction();
  t->StartTransaction();
  C.Script.ConnectFailures = 5;
  InstallHandler([](Integer attempt) { return attempt == 0; });
  // Starts as false, and the handler sets false too, so the true expected below must come from
  // DoError.
  bool fail = false;
  C.DoError(E, fail);
  EXPECT_TRUE(fail);
  EXPECT_FALSE(C.GetReconnected());
  EXPECT_FALSE(t->GetInTransaction());
}

TEST_F(ErrorLoop, ACallFromInsideTheHandlerReturnsAtOnce) {
  Integer calls = 0;
  C.SetOnError([&](const Exception& e, bool&, bool& reconnect, Integer) {
    ++calls;
    bool innerFail = true;
    // The nested call has to return without calling the handler again. Otherwise this lambda would
    // recurse without end; calls == 1 below pins that.
    C.DoError(e, innerFail);
    // Checked after the nested call: returning early must not clear the flag that belongs to the
    // outer call.
    EXPECT_TRUE(C.GetInProcessError());
    reconnect = false;
  });
  bool fail = true;
  C.DoError(E, fail);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(C.GetInProcessError());
}

TEST_F(ErrorLoop, TheHandlersOwnExceptionPassesOn) {
  C.SetOnError([](const Exception&, bool&, bool&, Integer) { throw Exception(UnicodeString(u"handler broke")); });
  bool fail = true;
  try {
    C.DoError(E, fail);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "handler broke");
  }
  // The flag has to be cleared on the exception path as well, or the connection would take every
  // later error for a nested one and skip its handler.
  EXPECT_FALSE(C.GetInProcessError());
}

TEST_F(ErrorLoop, AHandlerRaisingOnALaterPassStillResetsTheLostTransaction) {
  TKyTransaction* t = C.GetInternalTransaction();
  t->StartTransaction();
  C.Script.ConnectFailures = 5;
  // Pass 0 asks for a reconnect, the scripted connect fails, and pass 1 raises. The exception
  // therefore leaves DoError after the old session has been dropped, when the transaction still
  // needs its reset.
  C.SetOnError([&](const Exception&, bool& fail, bool& reconnect, Integer attempt) {
    Calls.push_back({reconnect, attempt});
    if (attempt > 0) throw Exception(UnicodeString(u"handler gave up"));
    reconnect = true;
    fail = false;
  });
  bool fail = false;
  try {
    C.DoError(E, fail);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "handler gave up");
  }
  EXPECT_EQ(Calls, (std::vector<HandlerCall>{{false, 0}, {true, 1}}));
  EXPECT_EQ(C.Log.Count("connect"), 1);
  EXPECT_FALSE(C.GetReconnected());
  EXPECT_FALSE(C.GetInProcessError());
  // The work went with the old session: a commit must not pass for one.
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_THROW(t->Commit(), Exception);
}

// Both notifications follow one rule: their exception reaches the caller, after the
// connection's state is whole.
struct NotificationCase {
  const char* Name;
  // Selects the notification: with 0 the single requested connect succeeds and the success event
  // fires, with 5 it fails and the error event fires.
  Integer ConnectFailures;
  // Expected result of GetConnected, not of GetReconnected. The latter is false in both rows
  // because a transaction was open.
  bool Reconnected;
};

class RaisingNotification : public ErrorLoop, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(RaisingNotification, ReachesTheCallerAfterTheStateIsWhole) {
  const NotificationCase& nc = GetParam();
  TKyTransaction* t = C.GetInternalTransaction();
  t->StartTransaction();
  C.Script.ConnectFailures = nc.ConnectFailures;
  auto raise = [] { throw Exception(UnicodeString(u"notification broke")); };
  // The same raising callable goes into both events, so the row's connect result alone decides
  // which of them fires.
  C.SetOnReconnectSuccess(raise);
  C.SetOnReconnectError(raise);
  InstallHandler([](Integer attempt) { return attempt == 0; });
  bool fail = false;
  try {
    C.DoError(E, fail);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "notification broke");
  }
  EXPECT_EQ(C.GetConnected(), nc.Reconnected);
  EXPECT_FALSE(C.GetReconnected());
  // fail is passed by reference, so its value survives the exception. It must be set before the
  // notification runs.
  EXPECT_TRUE(fail);
  EXPECT_FALSE(C.GetInProcessError());
  EXPECT_FALSE(t->GetInTransaction());
}

INSTANTIATE_TEST_SUITE_P(Both, RaisingNotification,
                         ::testing::Values(NotificationCase{"Success", 0, true}, NotificationCase{"Error", 5, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Each handler clears or replaces itself while it runs, then goes on using what it
// captured; the text is long enough to live on the heap.
TEST_F(ErrorLoop, HandlersThatReplaceThemselvesWhileRunning) {
  // The lambdas below capture this by copy, so the text lives inside the stored handler and dies
  // with it.
  const std::string note = "a handler's own state, long enough for the heap";
  std::vector<std::string> seen;
  C.SetOnError([this, note, &seen](const Exception&, bool& fail, bool& reconnect, Integer attempt) {
    // Replacing the handler here destroys the stored one. Reading note on the next line is valid
    // only if DoError runs a copy that it holds for the duration of the call.
    if (attempt == 0) C.SetOnError(nullptr);
    seen.push_back("error " + note);
    reconnect = attempt == 0;
    fail = false;
  });
  C.SetOnReconnectSuccess([this, note, &seen] {
    // Replaces the event with another callable instead of null, so both ways of dropping the
    // running handler are covered.
    C.SetOnReconnectSuccess([] {});
    seen.push_back("success " + note);
  });
  bool fail = true;
  C.DoError(E, fail);
  EXPECT_EQ(seen, (std::vector<std::string>{"error " + note, "success " + note}));
  EXPECT_TRUE(C.GetReconnected());

  seen.clear();
  C.Script.ConnectFailures = 1;
  // A new error handler is needed because the first one removed itself. The single scripted
  // failure meets its only request, and attempt 1 declines, which leads to the error notification.
  C.SetOnError([](const Exception&, bool&, bool& reconnect, Integer attempt) { reconnect = attempt == 0; });
  C.SetOnReconnectError([this, note, &seen] {
    C.SetOnReconnectError(nullptr);
    seen.push_back("gave up " + note);
  });
  C.DoError(E, fail);
  EXPECT_EQ(seen, (std::vector<std::string>{"gave up " + note}));
  EXPECT_FALSE(static_cast<bool>(C.GetOnReconnectError()));
}

TEST_F(ErrorLoop, AHandlerThatNeverStopsAskingIsCut) {
  // Must exceed MaxReconnectAttempts, so that the loop is ended by the limit and not by a connect
  // that succeeds.
  C.Script.ConnectFailures = 1'000'000;
  InstallHandler([](Integer) { return true; });
  bool fail = false;
  C.DoError(E, fail);
  EXPECT_EQ(C.Log.Count("connect"), TKyConnection::MaxReconnectAttempts);
  EXPECT_TRUE(fail);
}

TEST(TKyConnection, SpareCommandIsReusedAndOnlyOneIsKept) {
  TFakeConnection c;
  // The counter is static and shared by all tests in the program, so only differences from this
  // starting value mean anything.
  const Integer before = TFakeCommand::Alive;
  std::unique_ptr<TKyCommand> first = c.GetCommand();
  std::unique_ptr<TKyCommand> second = c.GetCommand();
  ASSERT_NE(first, nullptr);
  // The first command is still out, so there is no spare to hand over and a second one has to be
  // created.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetConnection(), &c);
  EXPECT_EQ(c.Log.Count("init command"), 2);
  // The raw pointer is kept for a later identity check, because ReleaseCommand empties the
  // unique_ptr it is given.
  TKyCommand* kept = first.get();
  c.ReleaseCommand(first);
  EXPECT_EQ(first, nullptr);
  c.ReleaseCommand(second);
  EXPECT_EQ(second, nullptr);
  // Both commands were released but one is alive: the first took the spare place, and the second
  // was freed because that place was occupied.
  EXPECT_EQ(TFakeCommand::Alive, before + 1);
  std::unique_ptr<TKyCommand> again = c.GetCommand();
  EXPECT_EQ(again.get(), kept);
  // Still 2: a reused command does not have its properties initialised again.
  EXPECT_EQ(c.Log.Count("init command"), 2);
  std::unique_ptr<TKyCommand> none;
  c.ReleaseCommand(none);
  c.ReleaseCommand(again);
}

TEST(TKyConnection, RefusedSpareCommandIsFreedAndReplaced) {
  TFakeConnection c;
  std::unique_ptr<TKyCommand> cmd = c.GetCommand();
  c.ReleaseCommand(cmd);
  // Counts the spare that is about to be refused. Freeing it takes one away and creating its
  // replacement adds one, so the number must come out unchanged.
  const Integer before = TFakeCommand::Alive;
  // The fake's CheckCommand returns this value when the connection asks whether the spare may be
  // used.
  c.Script.AcceptSpareCommand = false;
  std::unique_ptr<TKyCommand> fresh = c.GetCommand();
  EXPECT_EQ(TFakeCommand::Alive, before);
  EXPECT_EQ(c.Log.Count("init command"), 2);
  c.ReleaseCommand(fresh);
}

TEST(TKyConnection, CreateCommandCarriesTheComponent) {
  TFakeConnection c;
  TObject owner;
  c.SetComponent(&owner);
  std::unique_ptr<TKyCommand> cmd = c.CreateCommand();
  EXPECT_EQ(cmd->GetComponent(), &owner);
  EXPECT_NE(dynamic_cast<TFakeCommand*>(cmd.get()), nullptr);
}

TEST(TKyConnection, ReleaseRecordSetWhoseCloseFailsFreesItAndKeepsTheSpare) {
  TFakeConnection c;
  const Integer before = TFakeRecordSet::Alive;
  std::unique_ptr<TKyRecordSet> kept = c.GetRecordSet();
  EXPECT_EQ(kept->GetConnection(), &c);
  EXPECT_EQ(c.Log.Count("init record set"), 1);
  TKyRecordSet* keptRaw = kept.get();
  c.ReleaseRecordSet(kept);
  EXPECT_EQ(kept, nullptr);

  std::unique_ptr<TKyRecordSet> bad = c.CreateRecordSet();
  auto* fakeBad = static_cast<TFakeRecordSet*>(bad.get());
  // Without this the set would count as closed, InternalClose would not run, and FailClose would
  // have no effect.
  fakeBad->MarkOpen();
  fakeBad->FailClose = true;
  EXPECT_THROW(c.ReleaseRecordSet(bad), Exception);
  EXPECT_EQ(bad, nullptr);
  // Only the spare remains: the set whose close raised was freed, although the exception went on
  // to the caller.
  EXPECT_EQ(TFakeRecordSet::Alive, before + 1);

  std::unique_ptr<TKyRecordSet> again = c.GetRecordSet();
  EXPECT_EQ(again.get(), keptRaw);
  c.ReleaseRecordSet(again);
}

TEST(TKyConnection, ReleasedRecordSetIsClosed) {
  TFakeConnection c;
  std::unique_ptr<TKyRecordSet> rs = c.GetRecordSet();
  auto* fakeRs = static_cast<TFakeRecordSet*>(rs.get());
  fakeRs->MarkOpen();
  c.ReleaseRecordSet(rs);
  // The raw pointer is still valid after the release, because the spare place was empty and the
  // connection kept the object.
  EXPECT_EQ(fakeRs->Closed, 1);
  EXPECT_FALSE(fakeRs->GetActive());
}

TEST(TKyConnection, ExecuteSQLGivesTheCommandBackAlsoOnFailure) {
  TFakeConnection c;
  c.ExecuteSQL(u"SET x = :v");
  // The fake parser turned ":v" into "$1", so the entry shows that the text was parsed before it
  // was executed.
  EXPECT_EQ(c.Log.Count("execute SET x = $1"), 1);
  c.Script.FailExecute = true;
  // The successful call above already left a spare. If the failing call takes that command and
  // returns it, the count does not move.
  const Integer before = TFakeCommand::Alive;
  EXPECT_THROW(c.ExecuteSQL(u"SELECT 1"), Exception);
  EXPECT_EQ(TFakeCommand::Alive, before);
  std::unique_ptr<TKyCommand> spare = c.GetCommand();
  // The leftover text identifies this spare as the very command that failed.
  EXPECT_EQ(U8(spare->GetUserSQL()), "SELECT 1");
  c.ReleaseCommand(spare);
}

TEST(TKyConnection, InternalTransactionListsTheConnection) {
  TFakeConnection c;
  TKyTransaction* t = c.GetInternalTransaction();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c.GetInternalTransaction(), t);
  // Still one entry after repeated calls. The fakes depend on this listing too, since a
  // transaction finds its log through connection 0.
  ASSERT_EQ(t->GetConnections().Count(), 1);
  EXPECT_EQ(t->GetConnections().GetItems(0), &c);
}

TEST(TKyConnection, DialectComesFromTheCommandClass) {
  TFakeConnection c;
  TSQLInfo* info = c.GetSQLInfo();
  // The fake connection does not name this class anywhere; it can be reached only through
  // GetSQLInfoClass of the fake command.
  EXPECT_NE(dynamic_cast<fake::TFakeSQLInfo*>(info), nullptr);
  EXPECT_EQ(info->ParserClass(), TSQLParserClassRef);
  EXPECT_EQ(c.GetSQLInfo(), info);
}

TEST(TKyConnection, NewConnectionDefaults) {
  TFakeConnection c;
  EXPECT_FALSE(c.GetConnected());
  EXPECT_TRUE(c.GetNativeConnection());
  EXPECT_TRUE(c.GetIsValid());
  EXPECT_TRUE(c.GetUuidWithBraces());
  EXPECT_EQ(c.GetTimeKind(), tkLocal);
  EXPECT_EQ(c.GetIsolationLevel(), ilReadCommitted);
  EXPECT_EQ(c.GetDefaultSortType(), stCaseSensitive);
  EXPECT_FALSE(c.GetAutoCommit());
}

struct PropCase {
  const char* Name;
  Integer Prop;
  Variant Set;  // Empty: get only
  Variant Expected;
};

class ConnectionProps : public ::testing::TestWithParam<PropCase> {};

TEST_P(ConnectionProps, SetAndGet) {
  TFakeConnection c;
  const PropCase& pc = GetParam();
  // A row with an empty Set skips the write and so checks the value of a new connection.
  if (!pc.Set.IsEmpty()) {
    EXPECT_TRUE(c.SetProp(pc.Prop, pc.Set));
  }
  Variant v;
  EXPECT_TRUE(c.GetProp(pc.Prop, v));
  EXPECT_TRUE(v == pc.Expected) << U8(VarToStr(v));
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ConnectionProps,
    ::testing::Values(PropCase{"UuidDefault", prUuidWithBraces, Variant(), Variant(true)},
                      PropCase{"Uuid", prUuidWithBraces, Variant(false), Variant(false)},
                      PropCase{"MaxStringSize", prMaxStringSize, Variant(), Variant(0)},
                      PropCase{"LastInsertId", prLastInsertId, Variant(), Variant(Int64{0})},
                      PropCase{"AutoCommit", prAutoCommit, Variant(true), Variant(true)},
                      PropCase{"UseSSL", prUseSSL, Variant(true), Variant(true)},
                      PropCase{"Cipher", prSSLCipher, Variant(UnicodeString(u"HIGH:!aNULL")),
                               Variant(UnicodeString(u"HIGH:!aNULL"))},
                      PropCase{"CA", prSSLCA, Variant(UnicodeString(u"/ca.pem")), Variant(UnicodeString(u"/ca.pem"))},
                      PropCase{"TrustServer", prSSLTrustServerCertificate, Variant(true), Variant(true)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TKyConnection, BaseTimeoutIsIgnoredAndServerIdsAssert) {
  // The fake answers the time-out itself; ask the base operation directly.
  TFakeConnection c;
  // The qualified name bypasses virtual dispatch, so the fake's own time-out handling does not
  // run. The base reports success yet stores nothing, which is why 0 is read back below.
  EXPECT_TRUE(c.TKyConnection::SetProp(prConnectionTimeout, Variant(30)));
  Variant v;
  EXPECT_TRUE(c.TKyConnection::GetProp(prConnectionTimeout, v));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_TRUE(c.SetProp(prDatabase, Variant(UnicodeString(u"db"))));
  EXPECT_TRUE(c.SetProp(prEnableFMTBCD, Variant(true)));
  EXPECT_TRUE(c.GetEnableFMTBCD());
  try {
    c.GetProp(prMultipleConnections, v);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the message is left open and printed on failure.
    EXPECT_EQ(U8(e.Message()).rfind("46 (", 0), 0u) << U8(e.Message());
  }
  EXPECT_THROW(c.SetProp(9999, Variant(1)), EAssertionFailed);
  // The text has no boolean meaning, so the conversion raises, and the option must keep its old
  // value.
  EXPECT_THROW(c.SetProp(prUseSSL, Variant(UnicodeString(u"maybe"))), EVariantError);
  EXPECT_FALSE(c.GetSSLOptions().Enabled());
}

TEST(TKyConnection, AssignCopiesCredentialsOptionsHandlerAndTls) {
  TFakeConnection src;
  src.SetServer(u"db.example");
  src.SetUsername(u"user");
  src.SetPassword(u"secret");
  src.SetProp(prUuidWithBraces, Variant(false));
  src.SetProp(prEnableFMTBCD, Variant(true));
  src.SetProp(prSSLKey, Variant(UnicodeString(u"/key.pem")));
  // The body is empty because only the presence of a handler in the copy is checked.
  src.SetOnError([](const Exception&, bool&, bool&, Integer) {});
  TFakeConnection dst;
  dst.Assign(src);
  EXPECT_EQ(U8(dst.GetServer()), "db.example");
  EXPECT_EQ(U8(dst.GetUsername()), "user");
  EXPECT_EQ(U8(dst.GetPassword()), "secret");
  EXPECT_FALSE(dst.GetUuidWithBraces());
  EXPECT_TRUE(dst.GetEnableFMTBCD());
  EXPECT_EQ(U8(dst.GetSSLOptions().Key()), "/key.pem");
  EXPECT_TRUE(static_cast<bool>(dst.GetOnError()));
}

TEST(TKyConnection, OperationsTheServerLayerMustSupplyRaiseAbstractError) {
  TFakeConnection c;
  try {
    // The fake overrides none of the four operations called in this test, so each call lands in
    // the base class.
    c.Ping();
    ADD_FAILURE() << "no error";
  } catch (const EAbstractError& e) {
    EXPECT_EQ(U8(e.Message()), "Abstract Error");
  }
  EXPECT_THROW(c.CheckIsValid(), EAbstractError);
  EXPECT_THROW(c.GetServerVersion(), EAbstractError);
  EXPECT_THROW(c.AssignConnect(&c), EAbstractError);
}

}  // namespace
