// The PostgreSQL command and record set against the real server: the protocol each
// statement takes (seen in the server log), parameters in and out, rows affected, the
// internal transaction under AutoCommit off, block fetch with and without FetchAll, the
// synchronous prefetch, the background reader, a server error in the middle of a fetch,
// several result sets, describing without running, and 8-bit strings at their declared
// length.
#include "PgClasses.h"

#include "CLRClasses.h"
#include "KyProps.h"
#include "PgObjects.h"
#include "PgTestEnv.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string U8(const UnicodeString& s) { return ToUtf8(s); }
UnicodeString W(const std::string& s) { return FromUtf8(s); }

// The process id keeps parallel runs apart, and the counter keeps calls within one run apart, as
// in "proto_4711_1". The names also serve as search marks in the server log, where text from
// earlier runs may still stand.
std::string Unique(const char* stem) {
  static int counter = 0;
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const char* MainDb() {
  const char* db = PgEnv("HARLIX_PG_DB");
  return db ? db : "harlix_utf8";
}

// The tweak runs after the defaults and before Connect, so it can override any of them while they
// still have an effect on the login.
std::unique_ptr<TPgSQLConnection> Open(const std::function<void(TPgSQLConnection&)>& tweak = {}) {
  auto c = std::make_unique<TPgSQLConnection>();
  c->SetServer(W(PgEnv("HARLIX_PG_HOST")));
  c->SetUsername(u"harlix_trust");
  c->SetProp(prPort, Variant(PgEnvPort("HARLIX_PG_PORT")));
  c->SetProp(prDatabase, Variant(W(MainDb())));
  c->SetProp(prConnectionTimeout, Variant(30));
  if (tweak) tweak(*c);
  c->Connect(UnicodeString());
  return c;
}

std::unique_ptr<TPgSQLRecordSet> NewRecordSet(TPgSQLConnection& c, const std::string& sql) {
  auto rs = std::make_unique<TPgSQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetSQL(W(sql));
  return rs;
}

std::unique_ptr<TPgSQLCommand> NewCommand(TPgSQLConnection& c, const std::string& sql) {
  auto cmd = std::make_unique<TPgSQLCommand>();
  cmd->SetConnection(&c);
  cmd->SetSQL(W(sql));
  return cmd;
}

// Sets type, direction and value of a parameter that the SQL text already names. ASSERT_NE leaves
// only this helper, not the calling test, so after an unknown name the test runs on with the
// failure recorded.
void SetParam(TKyCommand& cmd, const char* name, Word dataType, const Variant& value,
              TParamDirection direction = pdInput) {
  TParamDesc* p = cmd.GetParams().FindParam(W(name));
  ASSERT_NE(p, nullptr) << name;
  p->SetDataType(dataType);
  p->SetParamType(direction);
  p->SetValue(value);
}

// Every row as the fields' texts joined by "|" ("<null>" for a null).
std::vector<std::string> Rows(TPgSQLRecordSet& rs) {
  std::vector<std::string> rows;
  TRecBufPtr buf = rs.NewRecBuf();
  // Reading starts at the first row, whatever was read before.
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(buf.get());
    // The end shows only after a read that finds no row, so the check stands between GetNextRecord
    // and the use of the buffer.
    if (rs.GetEOF()) break;
    std::string row;
    for (Integer i = 0; i < rs.Fields().Count(); ++i) {
      TFieldDesc* f = rs.Fields().GetItems(i);
      if (i > 0) row += "|";
      if (rs.GetNull(f, buf.get())) {
        row += "<null>";
        continue;
      }
      Variant v;
      rs.GetFieldAsVariant(f, buf.get(), v);
      row += U8(v.AsString());
    }
    rows.push_back(row);
  }
  return rows;
}

// First value of a query, run on c itself. The tests also use it after a fetch or an error, to see
// that the connection still gives the answer that belongs to the request.
std::string Value(TPgSQLConnection& c, const std::string& sql) {
  const std::optional<UnicodeString> v = c.SelectInternalValue(W(sql));
  return v ? U8(*v) : "<no row>";
}

// Reads the whole log anew at each call. Without HARLIX_PG_LOG it returns an empty text, so
// LogShows runs out its tries and answers false.
std::string ServerLog() {
  const char* path = PgEnv("HARLIX_PG_LOG");
  if (!path) return {};
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server writes its log asynchronously: wait until the text shows up.
bool LogShows(const std::string& text) {
  // 50 tries with 100 ms between them, about 5 seconds before giving up.
  for (int i = 0; i < 50; ++i) {
    if (ServerLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Each test gets a connection of its own, so temporary tables, properties and an open transaction
// do not reach the next test.
class PgCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    c = Open();
  }
  std::unique_ptr<TPgSQLConnection> c;
};

TEST_F(PgCommandTest, ScalarParametersGoInlinedAndAFloatOrAQueryGoesExtended) {
  const std::string t = Unique("proto");
  c->ExecuteInternalSQL(W("CREATE TEMP TABLE " + t + " (id int, s text, f float8)"));
  c->ExecuteInternalSQL(W("INSERT INTO " + t + " VALUES (1, 'a', 0)"));

  // The SQL comment carries a unique mark. The log line found by it shows whether the server
  // received the values in the text or as $1 and $2.
  auto upd = NewCommand(*c, "UPDATE " + t + " /*" + t + "_simple*/ SET s = :s WHERE id = :id");
  SetParam(*upd, "s", dtString, Variant(u"it's"));
  SetParam(*upd, "id", dtInt32, Variant(1));
  upd->Execute();
  EXPECT_TRUE(upd->GetUseSimpleProtocol());
  EXPECT_EQ(upd->GetRowsAffected(), 1);
  // Inlined, the quote in "it's" is doubled inside an E'' literal, and the integer is written as
  // it is.
  EXPECT_TRUE(LogShows(t + "_simple*/ SET s = E'it''s' WHERE id = 1"));

  // A single float parameter moves the whole statement to the extended protocol: id, which was
  // inlined above, is now sent as $2.
  auto updf = NewCommand(*c, "UPDATE " + t + " /*" + t + "_ext*/ SET f = :f WHERE id = :id");
  SetParam(*updf, "f", dtFloat, Variant(2.5));
  SetParam(*updf, "id", dtInt32, Variant(1));
  updf->Execute();
  EXPECT_FALSE(updf->GetUseSimpleProtocol());
  EXPECT_EQ(updf->GetRowsAffected(), 1);
  EXPECT_TRUE(LogShows(t + "_ext*/ SET f = $1 WHERE id = $2"));

  // The integer parameter alone would allow inlining, as in the first UPDATE. Here it goes as $1
  // because the statement is a query.
  auto rs = NewRecordSet(*c, "SELECT s, f FROM " + t + " /*" + t + "_sel*/ WHERE id = :id");
  SetParam(*rs->GetCommand(), "id", dtInt32, Variant(1));
  rs->Open();
  EXPECT_FALSE(rs->GetPgCommand()->GetUseSimpleProtocol());
  EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"it's|2.5"}));
  EXPECT_TRUE(LogShows(t + "_sel*/ WHERE id = $1"));
  rs->Close();

  // Forced simple protocol for a query.
  auto rs2 = NewRecordSet(*c, "SELECT s FROM " + t + " /*" + t + "_forced*/ WHERE id = :id");
  // Setting prUnpreparedExecute overrides that choice, and the log then shows the value 1 in the
  // text.
  rs2->SetProp(prUnpreparedExecute, Variant(true));
  SetParam(*rs2->GetCommand(), "id", dtInt32, Variant(1));
  rs2->Open();
  EXPECT_TRUE(rs2->GetPgCommand()->GetUseSimpleProtocol());
  EXPECT_EQ(Rows(*rs2), (std::vector<std::string>{"it's"}));
  EXPECT_TRUE(LogShows(t + "_forced*/ WHERE id = 1"));
}

TEST_F(PgCommandTest, ValuesOfManyTypesReadBackInBothProtocols) {
  // 9000000000 does not fit in 32 bits, the accented letter takes two bytes in UTF-8, and the null
  // stands between other columns, so a slip in size or position would shift the fields after it.
  const std::string sql =
      "SELECT 42::int4 AS i, 9000000000::int8 AS b, 'héllo'::text AS t, 1.5::float8 AS f, true AS o, "
      "NULL::int4 AS n, '2024-02-29'::date AS d, 12.34::numeric(10,2) AS m, 'ab'::varchar(5) AS v";
  for (bool simple : {false, true}) {
    auto rs = NewRecordSet(*c, sql);
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    rs->Open();
    const std::vector<std::string> rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 1u) << simple;
    // Both protocols must give the same text, although the server may send the values in different
    // formats.
    EXPECT_EQ(rows[0], "42|9000000000|héllo|1.5|True|<null>|02/29/2024|12.34|ab") << simple;
    EXPECT_EQ(rs->Fields().Count(), 9);
  }
}

TEST_F(PgCommandTest, RowsAffectedByEveryKindOfStatement) {
  const std::string t = Unique("rows");
  c->ExecuteInternalSQL(W("CREATE TEMP TABLE " + t + " (id int primary key, v int)"));
  struct Case {
    std::string sql;
    Integer rows;
  };
  // The cases build on each other. Three rows go in, ids 2 and 3 are updated, id 1 is deleted.
  // MERGE then brings ids 2 to 5: two match and two are inserted, which makes 4. The final SELECT
  // reports 0 although the table has rows.
  const std::vector<Case> cases = {
      {"INSERT INTO " + t + " SELECT g, 0 FROM generate_series(1, 3) g", 3},
      {"UPDATE " + t + " SET v = 1 WHERE id >= 2", 2},
      {"DELETE FROM " + t + " WHERE id = 1", 1},
      {"MERGE INTO " + t + " d USING (SELECT g FROM generate_series(2, 5) g) s ON d.id = s.g "
       "WHEN MATCHED THEN UPDATE SET v = 2 WHEN NOT MATCHED THEN INSERT VALUES (s.g, 3)",
       4},
      {"SELECT * FROM " + t, 0},
  };
  for (const Case& k : cases) {
    // MERGE came with PostgreSQL 15. Skipping it does not disturb the last case, which expects 0
    // however many rows there are.
    if (k.sql.rfind("MERGE", 0) == 0 && !c->VersionIsEqualOrHigher(15, 0)) continue;
    auto cmd = NewCommand(*c, k.sql);
    cmd->Execute();
    Variant v;
    cmd->GetProp(prRowsAffected, v);
    EXPECT_EQ(v.AsInteger(), k.rows) << k.sql;
  }
}

TEST_F(PgCommandTest, AutoCommitOffStartsTheTransactionForAStatementNotForAQuery) {
  const std::string t = Unique("ac");
  // Not a temporary table, because the second connection has to see it.
  c->ExecuteInternalSQL(W("CREATE TABLE " + t + " (id int)"));
  c->SetProp(prAutoCommit, Variant(false));
  auto sel = NewRecordSet(*c, "SELECT id FROM " + t);
  sel->Open();
  // The query ran with AutoCommit off and still left no transaction open. The INSERT below is what
  // starts one.
  EXPECT_FALSE(c->GetInTransaction());
  sel->Close();
  auto ins = NewCommand(*c, "INSERT INTO " + t + " VALUES (1)");
  ins->Execute();
  EXPECT_TRUE(c->GetInTransaction());
  auto other = Open();
  EXPECT_EQ(Value(*other, "SELECT count(*) FROM " + t), "0");  // not committed
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(Value(*other, "SELECT count(*) FROM " + t), "1");
  // The table outlives the session, so it is dropped by hand. The commit above has released the
  // INSERT's lock, on which this DROP from another connection would otherwise wait.
  other->ExecuteInternalSQL(W("DROP TABLE " + t));
}

TEST_F(PgCommandTest, OutputParametersTakeTheRowOfTheStatement) {
  auto cmd = NewCommand(*c, "SELECT :a::int4 + 1 AS x, upper(:b::text) AS y");
  SetParam(*cmd, "a", dtInt32, Variant(41));
  SetParam(*cmd, "b", dtString, Variant(u"out"));
  // The parameters a and b come from the SQL text. The outputs are not named there, so they are
  // added by hand, and their names x and y are those of the result columns that fill them.
  TParamDesc* x = cmd->AddParam();
  x->SetName(u"x");
  x->SetDataType(dtInt32);
  x->SetParamType(pdOutput);
  TParamDesc* y = cmd->AddParam();
  y->SetName(u"y");
  y->SetDataType(dtString);
  y->SetParamType(pdOutput);
  cmd->Execute();
  EXPECT_EQ(x->GetValue().AsInteger(), 42);
  EXPECT_EQ(U8(y->GetValue().AsString()), "OUT");
}

// A prepared statement whose row came back as output parameters runs again on its
// prepare, with new inputs each time: a query (parsed anew at each run), a call with in/out
// parameters and an INSERT ... RETURNING (both prepared once on the server).
TEST_F(PgCommandTest, APreparedStatementWithOutputParametersRunsAgainWithNewInputs) {
  const std::string proc = Unique("inout");
  const std::string table = Unique("ret");
  c->ExecuteInternalSQL(W("CREATE PROCEDURE " + proc +
                          "(INOUT a int4, INOUT b text) LANGUAGE plpgsql AS $$ BEGIN a := a + 1; b := upper(b); END $$"));
  c->ExecuteInternalSQL(W("CREATE TEMP TABLE " + table + " (id int4, v text)"));
  const struct {
    std::string sql;
    bool inOut;        // a and b come back themselves; else the outputs x and y
    bool keptOnServer;  // the server statement outlives the executions
  } kinds[] = {
      {"SELECT :a::int4 + 1 AS x, upper(:b::text) AS y", false, false},
      {"CALL " + proc + "(:a, :b)", true, true},
      {"INSERT INTO " + table + " VALUES (:a, :b) RETURNING id + 1 AS x, upper(v) AS y", false, true},
  };
  const struct {
    int a;
    const char16_t* b;
    int x;
    const char* y;
  } runs[] = {{41, u"out", 42, "OUT"}, {1, u"one", 2, "ONE"}, {-8, u"again", -7, "AGAIN"}, {1999, u"x", 2000, "X"}};
  // pg_prepared_statements lists the statements of the asking session, so the count must be taken
  // on the same connection. Each pattern fits one kind. The query is found by "$2", since :b has
  // become a numbered parameter by the time the server sees it.
  const std::string onServer = "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%" + proc +
                               "%' OR statement LIKE '%" + table + "%' OR statement LIKE '%upper($2::text)%'";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.sql);
    auto cmd = NewCommand(*c, kind.sql);
    const TParamDirection in = kind.inOut ? pdInputOutput : pdInput;
    // The types and directions must be known before Prepare. The values 0 and "" are placeholders
    // that each run replaces.
    SetParam(*cmd, "a", dtInt32, Variant(0), in);
    SetParam(*cmd, "b", dtString, Variant(u""), in);
    // For the CALL the outputs are the parameters a and b themselves, so x and y point at them.
    // The other kinds get separate output parameters below.
    TParamDesc* x = cmd->GetParams().FindParam(u"a");
    TParamDesc* y = cmd->GetParams().FindParam(u"b");
    if (!kind.inOut) {
      x = cmd->AddParam();
      x->SetName(u"x");
      x->SetDataType(dtInt32);
      x->SetParamType(pdOutput);
      y = cmd->AddParam();
      y->SetName(u"y");
      y->SetDataType(dtString);
      y->SetParamType(pdOutput);
    }
    // Prepared once, outside the loop: the four runs must work without another Prepare.
    cmd->Prepare();
    for (const auto& run : runs) {
      // Inputs are set before every run. For the CALL this is essential, as the last run has
      // overwritten a and b with its results.
      cmd->GetParams().FindParam(u"a")->SetValue(Variant(run.a));
      cmd->GetParams().FindParam(u"b")->SetValue(Variant(UnicodeString(run.b)));
      ASSERT_NO_THROW(cmd->Execute()) << run.a;
      EXPECT_TRUE(cmd->GetPrepared());
      EXPECT_EQ(x->GetValue().AsInteger(), run.x);
      EXPECT_EQ(U8(y->GetValue().AsString()), run.y) << run.a;
    }
    // While the command is still prepared, the CALL and the INSERT have one server statement each
    // and the plain query has none. After Unprepare all three must be gone.
    EXPECT_EQ(Value(*c, onServer), kind.keptOnServer ? "1" : "0");
    cmd->Unprepare();
    EXPECT_EQ(Value(*c, onServer), "0");
  }
  // Of the three kinds only the INSERT writes to the table, one row for each of the four runs. The
  // order is numeric, so -8 comes first and 1999 last.
  EXPECT_EQ(Value(*c, "SELECT string_agg(id::text, ',' ORDER BY id) FROM " + table), "-8,1,41,1999");
}

// A prepared query opened again binds its new values in the formats chosen at the prepare:
// through a record set, and run as a statement.
TEST_F(PgCommandTest, APreparedQueryRunsAgainWithNewParameterValues) {
  const char* sql = "SELECT :a::int4 + 1 AS x, :d::float8 * 2 AS y";
  auto rs = NewRecordSet(*c, sql);
  // A reference to the record set's own parameters, so the values set in the loop are the ones the
  // next Open sends.
  TParamDescs& params = rs->GetCommand()->GetParams();
  params.FindParam(u"a")->SetDataType(dtInt32);
  params.FindParam(u"d")->SetDataType(dtFloat);
  rs->Prepare();
  auto cmd = NewCommand(*c, sql);
  SetParam(*cmd, "a", dtInt32, Variant(0));
  SetParam(*cmd, "d", dtFloat, Variant(0.0));
  cmd->Prepare();
  // Each value goes through both objects. For v = -8, a is -8 and d is -7.75, so the row reads -7
  // and -15.5, the same as v + 1 and 2 * v + 0.5.
  for (int v : {5, 1, -8, 0}) {
    params.FindParam(u"a")->SetValue(Variant(v));
    params.FindParam(u"d")->SetValue(Variant(v + 0.25));
    ASSERT_NO_THROW(rs->Open()) << v;
    EXPECT_EQ(Rows(*rs), (std::vector<std::string>{std::to_string(v + 1) + "|" + U8(FloatToStr(2 * v + 0.5))}));
    // The close makes the next Open run the query with new values. It does not undo the prepare,
    // as the check after the loop shows.
    rs->Close();
    cmd->GetParams().FindParam(u"a")->SetValue(Variant(v));
    cmd->GetParams().FindParam(u"d")->SetValue(Variant(v + 0.25));
    ASSERT_NO_THROW(cmd->Execute()) << v;
    cmd->Close();
  }
  EXPECT_TRUE(rs->GetPrepared());
  rs->UnPrepare();
  cmd->Unprepare();
}

TEST_F(PgCommandTest, ANullParameterGoesAsNullInBothProtocols) {
  for (bool simple : {true, false}) {
    auto rs = NewRecordSet(*c, "SELECT :p::int4 IS NULL AS isnull");
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    TParamDesc* p = rs->GetCommand()->GetParams().FindParam(u"p");
    p->SetDataType(dtInt32);
    // The type is set but no value, so the parameter is null by its flag alone. The server answers
    // True only if a real null arrived.
    p->SetNull(true);
    rs->Open();
    EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"True"})) << simple;
  }
}

// ---- Block fetch ---------------------------------------------------------------------------

struct TBlockTrace {
  std::vector<Integer> rows;      // rows per block
  std::vector<Integer> prefetch;  // rows waiting in the read stream after each block
};

// Reads a record set to its end and notes the state at each new block. Open already brings the
// first block, so that one is recorded before the loop.
TBlockTrace FetchInBlocks(TPgSQLRecordSet& rs, std::vector<std::string>* values = nullptr) {
  TBlockTrace trace;
  rs.Open();
  trace.rows.push_back(rs.GetLastRowsObtained());
  trace.prefetch.push_back(rs.GetPrefetchedRowCount());
  TRecBufPtr buf = rs.NewRecBuf();
  Integer seen = 0;
  for (;;) {
    // The record count grows when a block arrives and stays the same while rows of the current
    // block are handed out. A change across GetNextRecord therefore marks a block boundary.
    const Integer before = rs.GetRecordCount();
    rs.GetNextRecord(buf.get());
    if (rs.GetEOF()) break;
    if (rs.GetRecordCount() != before) {
      trace.rows.push_back(rs.GetLastRowsObtained());
      trace.prefetch.push_back(rs.GetPrefetchedRowCount());
    }
    if (values) {
      Variant v;
      rs.GetFieldAsVariant(rs.Fields().GetItems(0), buf.get(), v);
      values->push_back(U8(v.AsString()));
    }
    ++seen;
  }
  return trace;
}

TEST_F(PgCommandTest, SixtyRowsInBlocksOfTwentyFiveWithThePrefetchInATransaction) {
  for (bool simple : {false, true}) {
    // The open transaction selects the synchronous prefetch. Without it the query would take the
    // fetch connection or the background reader.
    c->GetInternalTransaction()->StartTransaction();
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 60) g");
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prUniDirectional, Variant(true));
    rs->SetProp(prFetchRows, Variant(25));
    std::vector<std::string> values;
    const TBlockTrace trace = FetchInBlocks(*rs, &values);
    EXPECT_EQ(trace.rows, (std::vector<Integer>{25, 25, 10})) << simple;
    // The first trip brings two blocks, 50 rows: 25 are handed over and 25 wait. The second block
    // uses up the waiting ones, and the third gets the last 10 with nothing left behind it.
    EXPECT_EQ(trace.prefetch, (std::vector<Integer>{25, 0, 0})) << simple;
    ASSERT_EQ(values.size(), 60u);
    EXPECT_EQ(values.front(), "1");
    EXPECT_EQ(values.back(), "60");
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);  // unprepared after the last row
    rs->Close();
    c->GetInternalTransaction()->Commit();
  }
}

// Shows that a fetch needing the server respects the engine lock, while rows already read do not
// need it.
TEST_F(PgCommandTest, ALaterBatchWaitsForTheEngineLockHeldByAnotherThread) {
  c->GetInternalTransaction()->StartTransaction();
  auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 60) g");
  rs->SetProp(prFetchAll, Variant(false));
  rs->SetProp(prUniDirectional, Variant(true));
  rs->SetProp(prFetchRows, Variant(25));
  rs->Open();
  TRecBufPtr buf = rs->NewRecBuf();
  // Row 50 is the last one already on the client, so the next read is the first that must talk to
  // the server.
  for (int i = 0; i < 50; ++i) rs->GetNextRecord(buf.get());  // blocks 1 and 2, no round trip
  std::atomic<bool> locked{false};
  std::atomic<bool> released{false};
  std::thread other([&] {
    c->GetProtocol()->Lock();
    // Set once the lock is really held, so the main thread cannot start its fetch before that.
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before Unlock. A fetch that waited for the lock therefore sees true when it returns, and
    // one that ignored the lock returns during the 300 ms and sees false.
    released = true;
    c->GetProtocol()->Unlock();
  });
  while (!locked) std::this_thread::yield();
  rs->GetNextRecord(buf.get());  // block 3 asks the server for the next batch
  const bool waited = released;
  other.join();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(rs->GetEOF());
  rs->Close();
  c->GetInternalTransaction()->Commit();
}

TEST_F(PgCommandTest, OutsideATransactionTheQueryRunsOnTheFetchConnection) {
  // The backend's process id is selected with every row and tells which server session ran the
  // query.
  auto rs = NewRecordSet(*c, "SELECT g, pg_backend_pid() AS pid FROM generate_series(1, 60) g");
  rs->SetProp(prFetchAll, Variant(false));
  rs->SetProp(prFetchRows, Variant(25));
  rs->Open();
  EXPECT_TRUE(rs->GetPgCommand()->UsesFetchConnection());
  EXPECT_NE(rs->UsedConnection(), c.get());
  const std::vector<std::string> rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.back().substr(0, 3), "60|");
  // The part of the first row after the bar is that process id. It must differ from the one of c,
  // so the query ran in another session.
  EXPECT_EQ(rows.front().substr(rows.front().find('|') + 1) == std::to_string(c->GetProtocol()->GetBackendPID()),
            false);
  rs->Close();
  EXPECT_FALSE(rs->GetPgCommand()->UsesFetchConnection());
  // Closing gives the fetch connection back, but c keeps it as a spare.
  EXPECT_TRUE(c->HasSwapConnection());
}

TEST_F(PgCommandTest, TheBackgroundReaderDeliversEveryRowInBlocks) {
  // With no second connection allowed and no transaction open, the rows come through the
  // background reader.
  c->SetProp(prMultipleConnections, Variant(false));
  // 60 rows make two full blocks and a rest, while 200000 make 8000 blocks and keep the reader at
  // work during the reading.
  for (Integer total : {60, 200000}) {
    auto rs = NewRecordSet(*c, "SELECT g, 'row ' || g AS t FROM generate_series(1, " + std::to_string(total) + ") g");
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prUniDirectional, Variant(true));
    rs->SetProp(prFetchRows, Variant(25));
    rs->Open();
    EXPECT_FALSE(rs->GetPgCommand()->UsesFetchConnection());
    TRecBufPtr buf = rs.get()->NewRecBuf();
    Int64 sum = 0;
    Integer count = 0;
    for (;;) {
      rs->GetNextRecord(buf.get());
      if (rs->GetEOF()) break;
      Variant v;
      rs->GetFieldAsVariant(rs->Fields().GetItems(0), buf.get(), v);
      sum += v.AsInt64();
      ++count;
    }
    EXPECT_EQ(count, total);
    // The sum of 1 to n is n * (n + 1) / 2: 1830 for 60 rows and 20000100000 for 200000, which
    // needs 64 bits. Together with the count it reveals a lost or repeated row.
    EXPECT_EQ(sum, Int64{total} * (total + 1) / 2);
    rs->Close();
    // The engine is free again for the next request.
    EXPECT_EQ(Value(*c, "SELECT 7"), "7");
  }
}

TEST_F(PgCommandTest, AServerErrorInTheMiddleOfAFetchEndsTheFetch) {
  for (bool background : {false, true}) {
    // The first turn uses the prefetch in a transaction, the second the background reader.
    c->SetProp(prMultipleConnections, Variant(!background));
    if (!background) c->GetInternalTransaction()->StartTransaction();
    // The divisor becomes 0 at g = 40, in the second block, after 39 good rows.
    auto rs = NewRecordSet(*c, "SELECT 1 / (g - 40) AS x FROM generate_series(1, 60) g");
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prUniDirectional, Variant(true));
    rs->SetProp(prFetchRows, Variant(25));
    std::string code;
    Integer rows = 0;
    // Open is inside the try as well, because the first batch reaches past row 40 and the error
    // may already come there.
    try {
      rs->Open();
      TRecBufPtr buf = rs->NewRecBuf();
      for (;;) {
        rs->GetNextRecord(buf.get());
        if (rs->GetEOF()) break;
        ++rows;
      }
    } catch (const EPgError& e) {
      code = U8(e.ErrorCode());
    }
    EXPECT_EQ(code, "22012") << background;
    // At most 39, not exactly 39: the error may arrive before all the good rows have been handed
    // out.
    EXPECT_LE(rows, 39) << background;
    const TCursorState state = rs->GetCommand()->GetCursorState();
    EXPECT_TRUE(state == csFetched || state == csInactive) << int(state);
    // Close comes before Rollback, so the fetch has ended when the transaction does. Until the
    // Rollback the server would refuse the SELECT 8, since the error has aborted the transaction.
    rs->Close();
    if (!background) c->GetInternalTransaction()->Rollback();
    EXPECT_EQ(Value(*c, "SELECT 8"), "8");
  }
}

// FetchAll is left at its default here, and Open then runs through to the last result. The two
// results differ in their number of columns, so leftover fields of the first would show.
TEST_F(PgCommandTest, SeveralResultSetsEndWithTheLastOne) {
  auto rs = NewRecordSet(*c, "SELECT 1 AS a; SELECT 2 AS b, 3 AS c UNION ALL SELECT 4, 5");
  rs->SetProp(prUnpreparedExecute, Variant(true));
  rs->Open();
  ASSERT_EQ(rs->Fields().Count(), 2);
  EXPECT_EQ(U8(rs->Fields().GetItems(0)->FName), "b");
  EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"2|3", "4|5"}));
}

TEST_F(PgCommandTest, DescribingBeforeOpenRunsNothing) {
  const std::string s = Unique("seq");
  const std::string t = Unique("ret");
  c->ExecuteInternalSQL(W("CREATE TEMP SEQUENCE " + s));
  c->ExecuteInternalSQL(W("CREATE TEMP TABLE " + t + " (id serial, v text)"));
  for (bool simple : {true, false}) {
    auto rs = NewRecordSet(*c, "SELECT nextval('" + s + "') AS n");
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    // If the description ran the query, nextval would already have moved the sequence, and the
    // first Open would read 2.
    rs->CheckFieldDescs();
    ASSERT_EQ(rs->Fields().Count(), 1);
    EXPECT_EQ(U8(rs->Fields().GetItems(0)->FName), "n");
    rs->Open();
    // The simple turn comes first and takes 1, the extended turn takes 2.
    EXPECT_EQ(Rows(*rs), (std::vector<std::string>{simple ? "1" : "2"})) << simple;
    rs->Close();

    auto ins = NewRecordSet(*c, "INSERT INTO " + t + " (v) VALUES ('x') RETURNING id");
    ins->SetProp(prUnpreparedExecute, Variant(simple));
    ins->CheckFieldDescs();
    ins->Open();
    EXPECT_EQ(Rows(*ins).size(), 1u);
    ins->Close();
  }
  // One row per turn. A description that ran the INSERT would have left more than two.
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM " + t), "2");
  EXPECT_EQ(Value(*c, "SELECT last_value FROM " + s), "2");
}

TEST_F(PgCommandTest, AStatementWithoutRowsHasNoFieldsToDescribe) {
  // SET succeeds but returns no columns, so asking for its fields has to raise an error and not
  // give an empty list.
  auto rs = NewRecordSet(*c, "SET search_path TO public");
  rs->SetProp(prUnpreparedExecute, Variant(true));
  try {
    rs->CheckFieldDescs();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "SQL statement doesn't return rows");
  }
  auto block = NewRecordSet(*c, "DO $$ BEGIN PERFORM 1; END $$");
  block->SetProp(prUnpreparedExecute, Variant(true));
  block->GetPgCommand()->SetConnection(c.get());
}

// The declared length counts characters, not bytes. In UTF-8 the five letters take 10 bytes and
// the two euro signs 6, so a buffer sized by the bare length would cut them.
TEST_F(PgCommandTest, EightBitStringsKeepEveryCharacterOfTheirDeclaredLength) {
  auto rs = NewRecordSet(*c, "SELECT 'ééééé'::varchar(5) AS v, '€€'::char(2) AS f");
  rs->Open();
  EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"ééééé|€€"}));
}

// ---- Every result of a text with several statements -----------------------------------------

// "names:row,row" for the current result.
std::string CurrentResult(TPgSQLRecordSet& rs) {
  std::string out;
  for (Integer i = 0; i < rs.Fields().Count(); ++i) out += (i ? "," : "") + U8(rs.Fields().GetItems(i)->FName);
  out += ":";
  // Reads the result to its end without moving to the next one. An empty result leaves just the
  // names and the colon, as in "b,c:".
  const std::vector<std::string> rows = Rows(rs);
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  return out;
}

// The row part CurrentResult gives for a series: Numbers(1, 3) is "1,2,3".
std::string Numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "," : "") + std::to_string(i);
  return out;
}

// The three ways a query read in blocks takes: the synchronous prefetch in a transaction,
// the spare fetch connection, and the background reader.
struct TBlockRoad {
  const char* name;
  bool inTransaction;
  bool multipleConnections;
};
constexpr TBlockRoad BlockRoads[] = {
    {"prefetch in a transaction", true, false},
    {"fetch connection", false, true},
    {"background reader", false, false},
};

class PgResultsTest : public PgCommandTest {
protected:
  // Sets up the conditions that make the record set choose the given road. It must run before
  // Open, where the choice takes effect.
  void Begin(const TBlockRoad& road) {
    c->SetProp(prMultipleConnections, Variant(road.multipleConnections));
    if (road.inTransaction) c->GetInternalTransaction()->StartTransaction();
  }
  // Rolls back because the tests on these roads only read, and because nothing else ends a
  // transaction after a server error.
  void End(const TBlockRoad& road) {
    if (road.inTransaction && c->GetInTransaction()) c->GetInternalTransaction()->Rollback();
  }
  // The simple protocol is needed for a text with several statements, and FetchAll off stops Open
  // at the first result with blocks of 25 rows.
  std::unique_ptr<TPgSQLRecordSet> InBlocks(const std::string& sql) {
    auto rs = NewRecordSet(*c, sql);
    rs->SetProp(prUnpreparedExecute, Variant(true));
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prFetchRows, Variant(25));
    return rs;
  }
  // Makes sure a test really takes the road it names. A transaction stays on its own connection.
  // Outside one, the spare connection is used if allowed, and otherwise the reader.
  static void ExpectRoad(TPgSQLRecordSet& rs, const TBlockRoad& road) {
    const bool spare = !road.inTransaction && road.multipleConnections;
    EXPECT_EQ(rs.GetPgCommand()->UsesFetchConnection(), spare) << road.name;
    EXPECT_EQ(rs.GetPgCommand()->NeedReader(), !road.inTransaction && !spare) << road.name;
  }
  // Every result in turn, up to NextResultSet answering false.
  static std::vector<std::string> AllResults(TPgSQLRecordSet& rs) {
    std::vector<std::string> results;
    do {
      // After Open the first result is already current, so it is read before the first call of
      // NextResultSet.
      results.push_back(CurrentResult(rs));
    } while (rs.NextResultSet());
    return results;
  }
};

TEST_F(PgResultsTest, EveryResultIsReachedInOrderAlsoAnEmptyOne) {
  // The cases place an empty result in the middle, an empty one in front of a result of three
  // blocks, and a DO block between two queries. The DO block returns no columns and does not count
  // as a result, so "a:1" is followed directly by "b:2".
  const struct {
    const char* sql;
    std::vector<std::string> results;
  } cases[] = {
      {"SELECT a FROM (VALUES (1)) t(a); SELECT 'a' AS b, 'b' AS c WHERE false; SELECT 3 AS d, 4 AS e",
       {"a:1", "b,c:", "d,e:3|4"}},
      {"SELECT a FROM (VALUES (1)) t(a) WHERE false; SELECT g AS b FROM generate_series(1, 60) g; SELECT 'x' AS c",
       {"a:", "b:" + Numbers(1, 60), "c:x"}},
      {"SELECT a FROM (VALUES (1)) t(a); DO $$BEGIN END$$; SELECT 2 AS b", {"a:1", "b:2"}},
  };
  for (const TBlockRoad& road : BlockRoads) {
    for (const auto& k : cases) {
      Begin(road);
      auto rs = InBlocks(k.sql);
      rs->Open();
      ExpectRoad(*rs, road);
      EXPECT_EQ(AllResults(*rs), k.results) << road.name << ": " << k.sql;
      // Asking again after the last result must keep answering false.
      EXPECT_FALSE(rs->NextResultSet()) << road.name;
      rs->Close();
      End(road);
      EXPECT_EQ(Value(*c, "SELECT 7"), "7") << road.name;
    }
  }
}

TEST_F(PgResultsTest, MovingOnSkipsTheRowsNotYetFetched) {
  for (const TBlockRoad& road : BlockRoads) {
    Begin(road);
    auto rs = InBlocks("SELECT g AS a FROM generate_series(1, 1000) g; SELECT 'x' AS b");
    rs->Open();
    ExpectRoad(*rs, road);
    TRecBufPtr buf = rs->NewRecBuf();
    // One row of 1000 is read. The other 999, most of them still on their way, must be passed over
    // before the second result can appear.
    rs->GetNextRecord(buf.get());
    ASSERT_FALSE(rs->GetEOF()) << road.name;
    ASSERT_TRUE(rs->NextResultSet()) << road.name;
    EXPECT_EQ(CurrentResult(*rs), "b:x") << road.name;
    EXPECT_FALSE(rs->NextResultSet()) << road.name;
    rs->Close();
    End(road);
    EXPECT_EQ(Value(*c, "SELECT 7"), "7") << road.name;
  }
}

TEST_F(PgResultsTest, ClosingBeforeTheLastResultLeavesTheConnectionInStep) {
  for (const TBlockRoad& road : BlockRoads) {
    Begin(road);
    auto rs = InBlocks("SELECT a FROM (VALUES (1)) t(a); SELECT 2 AS b WHERE false; SELECT 3 AS c");
    rs->Open();
    EXPECT_EQ(CurrentResult(*rs), "a:1") << road.name;
    // Closes with two results still unread. If their replies stayed in the stream, the next
    // request would pick them up and not get its own 7.
    rs->Close();
    // Asked before End, so on the first road the same transaction must still be usable after the
    // early close.
    EXPECT_EQ(Value(*c, "SELECT 7"), "7") << road.name;
    End(road);
  }
}

TEST_F(PgResultsTest, AnErrorInALaterStatementComesWithThatResult) {
  for (const TBlockRoad& road : BlockRoads) {
    Begin(road);
    // The divisor is 0 at g = 2, so the second statement fails while the first is sound. Open and
    // the first result must pass without an error.
    auto rs = InBlocks("SELECT a FROM (VALUES (1)) t(a); SELECT 1 / (g - 2) AS b FROM generate_series(1, 3) g");
    rs->Open();
    EXPECT_EQ(CurrentResult(*rs), "a:1") << road.name;
    std::string code;
    try {
      rs->NextResultSet();
    } catch (const EPgError& e) {
      code = U8(e.ErrorCode());
    }
    EXPECT_EQ(code, "22012") << road.name;
    // After the error there is nothing more to reach: the call answers false and does not raise
    // again.
    EXPECT_FALSE(rs->NextResultSet()) << road.name;
    rs->Close();
    End(road);
    // Checked after End, because on the transaction road the server refuses every query until the
    // rollback.
    EXPECT_EQ(Value(*c, "SELECT 7"), "7") << road.name;
  }
}

// With FetchAll at its default the result left after Open is that of the last statement, even when
// it has no rows and an earlier one had some.
TEST_F(PgResultsTest, FetchAllEndsWithTheLastResultAlsoAnEmptyOne) {
  const struct {
    const char* sql;
    const char* last;
  } cases[] = {
      {"SELECT 1 AS a; SELECT 2 AS b WHERE false", "b:"},
      {"SELECT 1 AS a WHERE false; SELECT 2 AS b", "b:2"},
  };
  for (const auto& k : cases) {
    auto rs = NewRecordSet(*c, k.sql);
    rs->SetProp(prUnpreparedExecute, Variant(true));
    rs->Open();
    EXPECT_EQ(CurrentResult(*rs), k.last) << k.sql;
    EXPECT_FALSE(rs->NextResultSet()) << k.sql;
  }
}

TEST_F(PgResultsTest, TheExtendedRoadRefusesSeveralStatementsClearly) {
  // prUnpreparedExecute is not set, so the query goes extended, where the server accepts a single
  // statement and answers 42601, a syntax error.
  auto rs = NewRecordSet(*c, "SELECT 1 AS a; SELECT 2 AS b");
  std::string code;
  try {
    rs->Open();
  } catch (const EPgError& e) {
    code = U8(e.ErrorCode());
  }
  EXPECT_EQ(code, "42601");
  EXPECT_EQ(Value(*c, "SELECT 7"), "7");
}

// ---- Large-object parameters ------------------------------------------------------------------

TEST_F(PgCommandTest, LargeObjectParametersAreStoredBeforeTheStatementRuns) {
  const std::string t = Unique("lo");
  c->ExecuteInternalSQL(W("CREATE TEMP TABLE " + t + " (id int, data oid)"));
  // Explicit, so that the writing of the large objects and the INSERTs belong together and can be
  // undone together at the end.
  c->GetInternalTransaction()->StartTransaction();
  const std::string content = "bytes for an oid column";
  // Bytes bound to an oid column become a new large object.
  auto bytes = NewCommand(*c, "INSERT INTO " + t + " VALUES (:id, :data)");
  SetParam(*bytes, "id", dtInt32, Variant(1));
  SetParam(*bytes, "data", dtBlob, Variant(TBytes(content.begin(), content.end())));
  bytes->Execute();
  // A large object the application made without a connection is stored on the command's.
  TSharedRef<TPgSQLLargeObject> lo = NewShared<TPgSQLLargeObject>(nullptr);
  // The second write starts at offset 5, right behind the first, which gives "made here". There is
  // no connection yet, so the bytes are held by the object until Execute.
  lo->Write(0, 5, "made ");
  lo->Write(5, 4, "here");
  auto object = NewCommand(*c, "INSERT INTO " + t + " VALUES (:id, :data)");
  SetParam(*object, "id", dtInt32, Variant(2));
  SetParam(*object, "data", dtPgLargeObject, VarFromObject(lo.Get()));
  object->Execute();
  // Running the INSERT has created the object on the server. From then on it has an OID, which the
  // row with id 2 must hold.
  EXPECT_TRUE(lo->IsCreated());
  // Read through c, since no other session sees the objects before a commit. lo_get returns the
  // stored bytes, so the content is checked and not just the reference.
  EXPECT_EQ(Value(*c, "SELECT string_agg(id || '=' || convert_from(lo_get(data), 'UTF8'), ';' ORDER BY id) FROM " + t),
            "1=" + content + ";2=made here");
  EXPECT_EQ(Value(*c, "SELECT data FROM " + t + " WHERE id = 2"), std::to_string(lo->GetOID()));
  // Removes the large objects too. Dropping the temporary table would not do that, as the table
  // holds nothing but their OIDs.
  c->GetInternalTransaction()->Rollback();
}

}  // namespace
