// The protocol engine against the real test server: notices and errors with their fields,
// notifications, block reads through a cursor, prepared statements, COPY refused without
// losing step, and a backend that is terminated under the connection.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "PgTestConnect.h"
#include "PgTestEnv.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

using Rows = std::vector<std::vector<std::string>>;

// Each test runs on its own live session, held in P. The notice handler writes into the fixture,
// so tests read Notices and NoticeCalls after the request that caused them.
class PgProtocolServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    P = PgConnect();
    // NoticeCalls counts the calls of the handler and Notices the messages in them, so a test can
    // tell one call with several notices from several calls with one each.
    P->SetOnNotice([this](TPgErrors& errors) {
      ++NoticeCalls;
      for (Integer i = 0; i < errors.Count(); ++i) Notices.push_back(Utf8(errors.GetError(i).Message()));
    });
  }

  // Runs sql on the simple road and answers all its rows as text.
  Rows Query(const UnicodeString& sql, TPgSQLStatement* stmt = nullptr) {
    // Used when the caller passes no statement. It dies with this function, which is why the rows
    // are fetched to their end before returning; a caller that wants the tag or the row count
    // passes its own.
    TPgSQLStatement own;
    TPgSQLStatement* s = stmt ? stmt : &own;
    P->ExecuteStmt(s, sql, qtUnknown);
    return FetchAll(s, 1000);
  }

  // Appends block after block until the statement reports its end in FNoData. A statement that is
  // already at its end gives an empty result without a fetch.
  Rows FetchAll(TPgSQLStatement* s, Integer block) {
    Rows rows;
    while (!s->FNoData) {
      const Integer before = static_cast<Integer>(rows.size());
      const Integer n = P->FetchStmt(s, block, 0, &rows, RowCollector());
      // A fetch that delivers nothing while FNoData is still false would otherwise repeat for
      // ever.
      if (n == 0 && static_cast<Integer>(rows.size()) == before) break;
    }
    return rows;
  }

  // Turns the field callbacks back into rows. The block pointer given to FetchStmt comes back
  // untyped and must point to a Rows object. Field 0 opens a new row, so the fields have to arrive
  // in column order.
  static TFetchFieldProc RowCollector() {
    return [](TPgBufferProvider& source, Integer size, void* block, Integer, Integer fieldNo) {
      auto& rows = *static_cast<Rows*>(block);
      if (fieldNo == 0) rows.emplace_back();
      // A negative size marks null and no bytes are read for it; size 0 is an empty string and
      // stays distinct from "<null>".
      rows.back().push_back(size < 0 ? "<null>" : Utf8(source.ReadString(size)));
    };
  }

  // Gives back a copy of the server's error, or nothing when sql succeeds. Exceptions of other
  // types pass through, so a failing handler is not mistaken for a server error.
  std::optional<EPgError> Failing(const UnicodeString& sql) {
    try {
      Query(sql);
    } catch (const EPgError& e) {
      return e;
    }
    return std::nullopt;
  }

  // Runs a real query instead of looking at the state alone: leftovers of an earlier response
  // would show up here as a wrong answer.
  void ExpectUsable() {
    EXPECT_EQ(Query(u"SELECT 40 + 2"), (Rows{{"42"}}));
    EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  }

  std::unique_ptr<TPgSQLProtocol30> P;
  std::vector<std::string> Notices;
  int NoticeCalls = 0;
};

TEST_F(PgProtocolServerTest, StartUpReportsParametersAndKeyData) {
  EXPECT_EQ(P->GetServerParameter(u"server_encoding"), u"UTF8");
  EXPECT_EQ(P->GetServerParameter(u"client_encoding"), u"UTF8");
  EXPECT_EQ(P->GetServerParameter(u"integer_datetimes"), u"on");
  EXPECT_GT(P->GetBackendPID(), 0);
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  P->Ping(true);
  // The number the server sent at start-up is compared with the one it reports for the running
  // session.
  EXPECT_EQ(Query(u"SELECT pg_backend_pid()::text"), (Rows{{std::to_string(P->GetBackendPID())}}));
}

TEST_F(PgProtocolServerTest, RaiseNoticeThenRaiseException) {
  // The dollar quotes let the inner literals keep their single quotes, and RAISE puts 42 in place
  // of the percent sign, which gives "boom 42". The notice comes first in the same response, so
  // the handler has run by the time the error is caught.
  const auto e = Failing(
      u"DO $$ BEGIN RAISE NOTICE 'first notice'; "
      u"RAISE EXCEPTION 'boom %', 42 USING DETAIL = 'the detail', HINT = 'the hint'; END $$");
  ASSERT_TRUE(e);
  EXPECT_EQ(NoticeCalls, 1);
  EXPECT_EQ(Notices, std::vector<std::string>{"first notice"});
  EXPECT_EQ(e->Severity(), sError);
  EXPECT_FALSE(e->IsFatalError());
  EXPECT_EQ(e->ErrorCode(), u"P0001");
  EXPECT_EQ(Utf8(e->Message()), "boom 42");
  EXPECT_EQ(Utf8(e->DetailMsg()), "the detail");
  EXPECT_EQ(Utf8(e->Hint()), "the hint");
  EXPECT_NE(Utf8(e->CallStack()).find("PL/pgSQL"), std::string::npos);
  EXPECT_FALSE(e->FileName().empty());
  EXPECT_GT(e->LineNumber(), 0);
  ExpectUsable();
}

TEST_F(PgProtocolServerTest, ListenNotify) {
  std::vector<std::string> got;
  Integer pid = 0;
  // The handler refers to locals of this test, so no notification may arrive after the test
  // returns; the UNLISTEN at the end sees to that.
  P->SetOnNotification([&](const UnicodeString& name, Integer sender, const UnicodeString& payload) {
    got.push_back(Utf8(name) + "|" + Utf8(payload));
    pid = sender;
  });
  Query(u"LISTEN \"harlix chan\"");
  // A session that listens also receives what it sends itself, so one connection is enough and the
  // sender is its own backend. The doubled quote in the literal is one quote in the payload.
  Query(u"SELECT pg_notify('harlix chan', 'it''s the payload')");
  EXPECT_EQ(got, std::vector<std::string>{"harlix chan|it's the payload"});
  EXPECT_EQ(pid, P->GetBackendPID());
  Query(u"UNLISTEN *");
}

TEST_F(PgProtocolServerTest, DuplicateKeyWithItsDetail) {
  Query(u"CREATE TEMP TABLE dup (id int PRIMARY KEY)");
  Query(u"INSERT INTO dup VALUES (1)");
  const auto e = Failing(u"INSERT INTO dup VALUES (1)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), u"23505");
  // The base class has an ErrorCode of its own, hidden by the one in EPgError. The cast reaches it
  // and gives the same SQLSTATE as a number.
  EXPECT_EQ(static_cast<const EKyError&>(*e).ErrorCode(), 23505);
  EXPECT_EQ(Utf8(e->DetailMsg()), "Key (id)=(1) already exists.");
  EXPECT_NE(Utf8(e->Message()).find("dup_pkey"), std::string::npos);
  EXPECT_FALSE(e->ProcedureName().empty());
  ExpectUsable();
}

TEST_F(PgProtocolServerTest, SyntaxErrorWithItsPosition) {
  // The parser fails before it looks up a table, so harlix_t need not exist. The 29 characters up
  // to and including the blank after WHERE put ORDER at position 30.
  const auto e = Failing(u"SELECT 1 FROM harlix_t WHERE ORDER");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), u"42601");
  EXPECT_EQ(e->Position(), 30);  // "ORDER", 1-based
  EXPECT_NE(Utf8(e->Message()).find("ORDER"), std::string::npos);
  ExpectUsable();
}

TEST_F(PgProtocolServerTest, SixtyRowsInBlocksOfTwentyFiveInsideATransaction) {
  // A cursor declared without WITH HOLD lives no longer than its transaction, so the blocks have
  // to be read inside one.
  Query(u"BEGIN");
  TPgSQLStatement stmt;
  // With fetch-all off a SELECT is read through a cursor. The row count set here is what the
  // server is asked for, and the fetches below use the same block size.
  stmt.SetFetchAll(false);
  stmt.SetFetchRows(25);
  P->ExecuteStmt(&stmt, u"SELECT g FROM generate_series(1, 60) g", qtSelect);
  Rows rows;
  std::vector<Integer> blocks;
  while (!stmt.FNoData) blocks.push_back(P->FetchStmt(&stmt, 25, 0, &rows, RowCollector()));
  // 60 rows make 25 + 25 + 10. The short third block already ends the data, so there is no fourth,
  // empty one.
  EXPECT_EQ(blocks, (std::vector<Integer>{25, 25, 10}));
  ASSERT_EQ(rows.size(), 60u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i + 1));
  EXPECT_FALSE(stmt.FStatementID.empty());  // the cursor is closed by CloseStmt
  P->CloseStmt(&stmt);
  EXPECT_EQ(P->TxnStatus(), 'T');
  // This query goes out as qtUnknown on a statement with default settings and declares no cursor
  // of its own that could be counted here.
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_cursors"), (Rows{{"0"}}));
  Query(u"COMMIT");
  EXPECT_EQ(P->TxnStatus(), 'I');
}

TEST_F(PgProtocolServerTest, CursorNameGivenByTheCallerIsQuoted) {
  Query(u"BEGIN");
  Query(u"DECLARE \"Odd \"\"Cur\" CURSOR FOR SELECT 'v' UNION ALL SELECT 'w'");
  TPgSQLStatement stmt;
  // For qtCursor the text is the bare name of a cursor that exists already. Without quoting, the
  // server would fold Odd to lower case and stumble over the inner quote, so reading "v" and "w"
  // shows that the name arrived as declared.
  P->ExecuteStmt(&stmt, u"Odd \"Cur", qtCursor);
  EXPECT_EQ(FetchAll(&stmt, 25), (Rows{{"v"}, {"w"}}));
  P->CloseStmt(&stmt);
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_cursors"), (Rows{{"0"}}));
  Query(u"COMMIT");
}

TEST_F(PgProtocolServerTest, PreparedInsert) {
  Query(u"CREATE TEMP TABLE pi (id int, name text)");
  TPgSQLStatement stmt;
  // No parameter types are passed, so the server derives them from the columns: int for $1 and
  // text for $2.
  P->PrepareStmt(&stmt, u"INSERT INTO pi VALUES ($1, $2)", qtInsert, {});
  ASSERT_EQ(stmt.FParamsCount, 2);
  EXPECT_EQ(stmt.FParams[0].TypeOid, 23u);
  EXPECT_EQ(stmt.FParams[1].TypeOid, 25u);
  EXPECT_EQ(stmt.FFieldsCount, 0);
  EXPECT_TRUE(stmt.FPortalName.empty());
  // The codes have to be set before binding and must agree with what the bind callback writes, as
  // the server reads the bytes by them.
  stmt.FParams[0].FormatCode = 1;  // int4 in binary, the name as text
  stmt.FParams[1].FormatCode = 0;

  struct Row {
    Integer Id;
    std::optional<std::string> Name;
  };
  // The rows cover a plain value, a null, and a negative number with a text of three characters in
  // five UTF-8 bytes, so a length counted in characters would be wrong.
  for (const Row& r : {Row{7, "seven"}, Row{8, std::nullopt}, Row{-1, "\xC3\xA9t\xC3\xA9"}}) {
    const TBindParamProc bind = [&](TPgSQLNet& net, Integer paramNo, TPgSQLItemDesc&) {
      if (paramNo == 0) {
        // The size block puts the length in front of the value once the value is written; false
        // leaves the four length bytes themselves out of the count.
        net.EnterSizeBlock();
        net.WriteInt32(r.Id);
        net.LeaveSizeBlock(false);
      } else if (!r.Name) {
        // Null is the length -1 with no bytes after it. An empty size block would give length 0,
        // which is an empty string.
        net.WriteInt32(-1);
      } else {
        net.EnterSizeBlock();
        net.WriteBytes(r.Name->data(), 0, static_cast<Integer>(r.Name->size()));
        net.LeaveSizeBlock(false);
      }
    };
    // Cleared so that the 1 left by the previous row cannot satisfy the check below.
    P->SetRowsAffected(&stmt, 0);
    P->BindExecutePreparedStmt(&stmt, bind, false);
    EXPECT_EQ(P->GetRowsAffected(&stmt), 1);
    EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  }
  P->UnPrepareStmt(&stmt);
  EXPECT_TRUE(stmt.FStatementName.empty());
  // coalesce makes the null visible in the server's own answer, independent of how the row
  // collector shows nulls.
  EXPECT_EQ(Query(u"SELECT id::text, coalesce(name, '<null>') FROM pi ORDER BY id"),
            (Rows{{"-1", "\xC3\xA9t\xC3\xA9"}, {"7", "seven"}, {"8", "<null>"}}));
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"0"}}));
}

TEST_F(PgProtocolServerTest, PreparedQueryIsReadInBlocksFromItsPortal) {
  TPgSQLStatement stmt;
  // The casts tell the server the parameter types, since the type list is empty.
  P->PrepareStmt(&stmt, u"SELECT g, $1::text AS t FROM generate_series(1, $2::int) g", qtSelect, {});
  ASSERT_EQ(stmt.FParamsCount, 2);
  ASSERT_EQ(stmt.FFieldsCount, 2);
  // Described only: the server statement is gone again.
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"0"}}));
  // The portal has to survive from one block to the next, and outside a transaction block the Sync
  // after the first block would end it.
  Query(u"BEGIN");
  stmt.SetFetchAll(false);
  stmt.SetFetchRows(4);
  const TBindParamProc bind = [](TPgSQLNet& net, Integer paramNo, TPgSQLItemDesc&) {
    // Both values are written as text, the integer as the two characters of "10".
    const std::string v = paramNo == 0 ? "x" : "10";
    net.EnterSizeBlock();
    net.WriteBytes(v.data(), 0, static_cast<Integer>(v.size()));
    net.LeaveSizeBlock(false);
  };
  // With true the rows are read in blocks from a portal. The statement was closed after it had
  // been described, so this call parses it again.
  P->BindExecutePreparedStmt(&stmt, bind, true);
  Rows rows;
  std::vector<Integer> blocks;
  while (!stmt.FNoData) blocks.push_back(P->FetchStmt(&stmt, 4, 0, &rows, RowCollector()));
  // $2 is 10, so blocks of four give 4 + 4 + 2, and the short one ends the statement.
  EXPECT_EQ(blocks, (std::vector<Integer>{4, 4, 2}));
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9], (std::vector<std::string>{"10", "x"}));
  EXPECT_TRUE(stmt.FStatementID.empty());  // portal and statement closed at the end
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"0"}}));
  Query(u"COMMIT");
}

TEST_F(PgProtocolServerTest, MergeCountsItsRows) {
  Query(u"CREATE TEMP TABLE m (id int PRIMARY KEY, v int)");
  Query(u"INSERT INTO m VALUES (1, 0), (2, 0), (3, 0)");
  TPgSQLStatement stmt;
  // Ids 1 and 2 match and are updated, 5 is inserted and 3 is left alone, which makes three rows.
  Query(u"MERGE INTO m USING (VALUES (1), (2), (5)) s(id) ON m.id = s.id "
        u"WHEN MATCHED THEN UPDATE SET v = 1 WHEN NOT MATCHED THEN INSERT VALUES (s.id, 0)",
        &stmt);
  EXPECT_EQ(Utf8(stmt.FStmtType), "MERGE");
  EXPECT_EQ(stmt.FRowsAffected, 3);
}

TEST_F(PgProtocolServerTest, CopyFromStdinIsRefusedCleanly) {
  Query(u"CREATE TEMP TABLE cp (a int)");
  // The server now waits for copy data. The engine refuses, and the server answers the refusal
  // with an error that repeats the engine's reason; without it both sides would wait for each
  // other.
  const auto e = Failing(u"COPY cp FROM STDIN");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ErrorCode(), u"57014");
  EXPECT_NE(Utf8(e->Message()).find("COPY FROM STDIN is not supported"), std::string::npos) << Utf8(e->Message());
  EXPECT_FALSE(e->IsFatalError());
  ExpectUsable();
  EXPECT_EQ(P->TxnStatus(), 'I');
}

TEST_F(PgProtocolServerTest, CopyFromStdinOnTheExtendedRoadIsRefusedCleanly) {
  Query(u"CREATE TEMP TABLE cp2 (a int)");
  TPgSQLStatement stmt;
  P->PrepareStmt(&stmt, u"COPY cp2 FROM STDIN", qtUnknown, {});
  try {
    P->BindExecutePreparedStmt(&stmt, {}, false);
    FAIL() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.ErrorCode(), u"57014");
  }
  // Checked before and after unpreparing, since the close of a statement whose execution failed is
  // a request of its own and has to stay in step too.
  ExpectUsable();
  P->UnPrepareStmt(&stmt);
  ExpectUsable();
}

TEST_F(PgProtocolServerTest, InternalResultSet) {
  TPgSQLResultSet rs(P.get());
  rs.Open(u"SELECT VERSION()");
  ASSERT_EQ(rs.RecordsCount(), 1);
  // rfind with start 0 can match at the very beginning and nowhere else, so this is a prefix test.
  EXPECT_EQ(Utf8(rs.GetValue(0, 0)).rfind("PostgreSQL ", 0), 0u);
  // Opening again replaces the previous rows. GetValue takes the column first and then the row,
  // and a null reads as an empty text.
  rs.Open(u"SELECT g::text, NULL FROM generate_series(1, 60) g");
  EXPECT_EQ(rs.RecordsCount(), 60);
  EXPECT_EQ(rs.GetValue(0, 59), u"60");
  EXPECT_EQ(rs.GetValue(1, 59), u"");
}

TEST_F(PgProtocolServerTest, TerminatingTheOwnBackendIsFatal) {
  const auto e = Failing(u"SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsFatalError());
  EXPECT_EQ(e->ErrorCode(), u"57P01");
  EXPECT_EQ(e->Severity(), sFatal);
}

// ---- Errors that must not vanish ------------------------------------------------------------------

TEST_F(PgProtocolServerTest, ErrorOfALaterStatementReachesTheNextRequest) {
  Query(u"CREATE TEMP TABLE t (x int)");
  TPgSQLStatement stmt;
  // One text with three statements: the server answers with two results and then the error of 1/0.
  // The fetch below reads just the first of them.
  P->ExecuteStmt(&stmt, u"INSERT INTO t VALUES (10) RETURNING x; SELECT 2; SELECT 1/0", qtUnknown);
  Rows first;
  P->FetchStmt(&stmt, 25, 0, &first, RowCollector());
  EXPECT_EQ(first, (Rows{{"10"}}));
  // This count is not answered. The engine first reads the old response to its end and raises the
  // division error found there; the same query sent again below gets its answer.
  const auto e = Failing(u"SELECT count(*)::text FROM t");
  ASSERT_TRUE(e) << "the error of the unread result was dropped";
  EXPECT_EQ(e->ErrorCode(), u"22012");
  EXPECT_FALSE(e->IsFatalError());
  // The server rolled the INSERT back with the text's implicit transaction.
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM t"), (Rows{{"0"}}));
}

TEST_F(PgProtocolServerTest, RequestsWithoutAChannelFailAtOnce) {
  TPgSQLProtocol30 failed;
  TPgTestLogin login;
  login.User = "harlix_scram";
  login.Password = "wrong";
  EXPECT_THROW(PgConnect(failed, login), EPgError);
  P->Disconnect();  // after the session's end as well
  // Two ways to be without a channel: a login that was refused and a session that was ended.
  for (TPgSQLProtocol30* engine : {&failed, P.get()}) {
    TPgSQLStatement stmt;
    const std::vector<std::function<void()>> requests = {
        [&] { engine->Ping(true); }, [&] { engine->ExecuteStmt(&stmt, u"SELECT 1", qtUnknown); },
        [&] { engine->BindExecutePreparedStmt(&stmt, {}, false); }};
    for (const auto& request : requests) {
      try {
        request();
        // ADD_FAILURE does not return, so the remaining requests are still tried.
        ADD_FAILURE() << "reported as done";
      } catch (const EPgError& e) {
        EXPECT_TRUE(e.IsFatalError());
        EXPECT_EQ(e.ErrorCode(), u"08003");
        EXPECT_EQ(Utf8(e.Message()), "Not connected");
      }
    }
  }
}

TEST_F(PgProtocolServerTest, NotificationHandlerThatRaisesKeepsTheConnection) {
  P->SetOnNotification([](const UnicodeString&, Integer, const UnicodeString& payload) {
    throw EInvalidOperation(u"handler refused " + payload);
  });
  Query(u"LISTEN harlix_raise");
  try {
    // The session notifies itself, so the handler raises while the response to this very request
    // is being read, and its exception comes out of Query.
    Query(u"NOTIFY harlix_raise, 'p1'");
    FAIL() << "the handler's exception was lost";
  } catch (const EInvalidOperation& e) {
    EXPECT_EQ(Utf8(e.Message()), "handler refused p1");
  }
  ExpectUsable();
  // Removed first, so that nothing can raise from it during the clean-up.
  P->SetOnNotification({});
  Query(u"UNLISTEN *");
}

TEST_F(PgProtocolServerTest, NextRequestAfterTheBackendWasTerminatedSaysWhy) {
  const auto first = Failing(u"SELECT pg_terminate_backend(pg_backend_pid())");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ErrorCode(), u"57P01");
  // The request that was cut off got the server's own code 57P01. Later ones, whether ping or
  // query, get the connection code 08006 but keep the server's text as the reason.
  for (const bool ping : {true, false}) {
    try {
      if (ping) {
        P->Ping(true);
      } else {
        Query(u"SELECT 1");
      }
      FAIL() << "reported as done";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.Severity(), sFatal);
      EXPECT_EQ(e.ErrorCode(), u"08006");
      EXPECT_EQ(Utf8(e.Message()), "terminating connection due to administrator command");
    }
  }
}

TEST_F(PgProtocolServerTest, BackendTerminatedFromElsewhereIsAFatalErrorWithAText) {
  const auto other = PgConnect();
  TPgSQLResultSet rs(other.get());
  // The cast to text makes the answer "true"; a plain boolean would arrive as "t".
  rs.Open(u"SELECT pg_terminate_backend(" + IntToStr(P->GetBackendPID()) + u")::text");
  ASSERT_EQ(rs.GetValue(0, 0), u"true");
  // The server may have sent its FATAL message before it went, or just closed.
  for (int i = 0; i < 2; ++i) {
    try {
      Query(u"SELECT 1");
      FAIL() << "reported as done";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.Severity(), sFatal);
      // 57P01 if the server's message was still read, a code of class 08 if just the broken
      // connection was noticed.
      EXPECT_TRUE(e.ErrorCode() == u"57P01" || e.ErrorCode().starts_with(u"08")) << Utf8(e.ErrorCode());
      EXPECT_FALSE(e.Message().empty());
    }
  }
}

// ---- Prepared statements ---------------------------------------------------------------------------------

class PgResultShapeTest : public PgProtocolServerTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(PgResultShapeTest, ChangedResultColumnsGiveAClearErrorAndKeepTheConnection) {
  Query(u"CREATE TEMP TABLE a (x int)");
  Query(u"INSERT INTO a VALUES (1)");
  TPgSQLStatement stmt;
  P->PrepareStmt(&stmt, u"SELECT * FROM a", qtSelect, {});
  ASSERT_EQ(stmt.FFieldsCount, 1);
  stmt.FFields[0].FormatCode = 0;
  // The description taken by PrepareStmt is now out of date: the table has one column more, or the
  // same column with another type.
  Query(UnicodeString(u"ALTER TABLE a ") + GetParam());
  try {
    P->BindExecutePreparedStmt(&stmt, {}, true);
    FAIL() << "no error";
  } catch (const EPgError& e) {
    EXPECT_FALSE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), u"0A000");
    EXPECT_NE(Utf8(e.Message()).find("prepare the statement again"), std::string::npos) << Utf8(e.Message());
  }
  EXPECT_EQ(stmt.FFieldsCount, 1);  // the caller's description is kept
  ExpectUsable();
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"0"}}));
  P->UnPrepareStmt(&stmt);
  // A fresh statement is described with the new shape, so the same SQL runs again.
  TPgSQLStatement again;
  P->PrepareStmt(&again, u"SELECT * FROM a", qtSelect, {});
  P->BindExecutePreparedStmt(&again, {}, true);
  EXPECT_EQ(FetchAll(&again, 25).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Changes, PgResultShapeTest,
                         ::testing::Values(u"ADD COLUMN y int", u"ALTER COLUMN x TYPE text"));

TEST_F(PgProtocolServerTest, AbandonedCursorExecutionsLeaveNoServerStatementsBehind) {
  TPgSQLStatement stmt;
  P->PrepareStmt(&stmt, u"SELECT g FROM generate_series(1, 100) g", qtSelect, {});
  for (int i = 0; i < 3; ++i) {
    P->BindExecutePreparedStmt(&stmt, {}, true);
    Rows some;
    EXPECT_EQ(P->FetchStmt(&stmt, 2, 0, &some, RowCollector()), 2);  // the rest is abandoned
  }
  // Each execution parses a server statement of its own. Starting the next one closes the one
  // before, so after three rounds only the last is left.
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"1"}}));
  P->UnPrepareStmt(&stmt);
  EXPECT_EQ(Query(u"SELECT count(*)::text FROM pg_prepared_statements"), (Rows{{"0"}}));
}

// ---- Client encoding -----------------------------------------------------------------------------------

TEST_F(PgProtocolServerTest, NonAsciiTextInTheLatin1DatabaseFollowsTheServersClientEncoding) {
  TPgTestLogin login;
  login.Database = PgEnv("HARLIX_PG_DB_LATIN1") ? PgEnv("HARLIX_PG_DB_LATIN1") : "harlix_latin1";
  P = PgConnect(login);  // UTF-8 is what the engine was given
  EXPECT_EQ(P->GetServerParameter(u"client_encoding"), u"LATIN1");
  Query(u"CREATE TEMP TABLE l (v text)");
  Query(u"INSERT INTO l VALUES ('caf\u00e9')");
  // Stored as one LATIN1 character, not as the two of its UTF-8 bytes.
  EXPECT_EQ(Query(u"SELECT v, length(v)::text, (v = 'caf' || chr(233))::text FROM l"),
            (Rows{{"caf\xC3\xA9", "4", "true"}}));
  // A SET by the caller is followed as well.
  const struct {
    const char16_t* Name;
    Encoding* Expected;
  } sets[] = {{u"UTF8", Encoding::UTF8()}, {u"LATIN1", Encoding::GetEncoding(28591)}};
  for (const auto& set : sets) {
    Query(UnicodeString(u"SET client_encoding TO '") + set.Name + u"'");
    EXPECT_EQ(P->GetServerParameter(u"client_encoding"), set.Name);
    // Compared as pointers, so this relies on the lookup returning the same object for the same
    // encoding.
    EXPECT_EQ(P->Net()->ClientEncoding(), set.Expected);
    // The accented letter travels in both directions here: in the SQL text it must be written, and
    // in the row it must be read, in the encoding just set.
    EXPECT_EQ(Query(u"SELECT v, ('\u00e9' = chr(233))::text FROM l"), (Rows{{"caf\xC3\xA9", "true"}}));
  }
}

}  // namespace
