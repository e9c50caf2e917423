// The PostgreSQL command and record set against the real server: the protocol each
// statement takes (seen in the server log), parameters in and out, rows affected, the
// internal transaction under AutoCommit off, block fetch with and without FetchAll, the
// synchronous prefetch, the background reader, a server error in the middle of a fetch,
// several result sets, describing without running, and 8-bit strings at their declared
// length.
#include "PgClasses.h"

#include "CLRClasses.h"
#include "KyProps.h"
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

std::string Unique(const char* stem) {
  static int counter = 0;
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const char* MainDb() {
  const char* db = PgEnv("HARLIX_PG_DB");
  return db ? db : "harlix_utf8";
}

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
  rs.SetToBegin();
  for (;;) {
    rs.GetNextRecord(buf.get());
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

std::string Value(TPgSQLConnection& c, const std::string& sql) {
  const std::optional<UnicodeString> v = c.SelectInternalValue(W(sql));
  return v ? U8(*v) : "<no row>";
}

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
  for (int i = 0; i < 50; ++i) {
    if (ServerLog().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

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

  auto upd = NewCommand(*c, "UPDATE " + t + " /*" + t + "_simple*/ SET s = :s WHERE id = :id");
  SetParam(*upd, "s", dtString, Variant(u"it's"));
  SetParam(*upd, "id", dtInt32, Variant(1));
  upd->Execute();
  EXPECT_TRUE(upd->GetUseSimpleProtocol());
  EXPECT_EQ(upd->GetRowsAffected(), 1);
  EXPECT_TRUE(LogShows(t + "_simple*/ SET s = E'it''s' WHERE id = 1"));

  auto updf = NewCommand(*c, "UPDATE " + t + " /*" + t + "_ext*/ SET f = :f WHERE id = :id");
  SetParam(*updf, "f", dtFloat, Variant(2.5));
  SetParam(*updf, "id", dtInt32, Variant(1));
  updf->Execute();
  EXPECT_FALSE(updf->GetUseSimpleProtocol());
  EXPECT_EQ(updf->GetRowsAffected(), 1);
  EXPECT_TRUE(LogShows(t + "_ext*/ SET f = $1 WHERE id = $2"));

  auto rs = NewRecordSet(*c, "SELECT s, f FROM " + t + " /*" + t + "_sel*/ WHERE id = :id");
  SetParam(*rs->GetCommand(), "id", dtInt32, Variant(1));
  rs->Open();
  EXPECT_FALSE(rs->GetPgCommand()->GetUseSimpleProtocol());
  EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"it's|2.5"}));
  EXPECT_TRUE(LogShows(t + "_sel*/ WHERE id = $1"));
  rs->Close();

  // Forced simple protocol for a query.
  auto rs2 = NewRecordSet(*c, "SELECT s FROM " + t + " /*" + t + "_forced*/ WHERE id = :id");
  rs2->SetProp(prUnpreparedExecute, Variant(true));
  SetParam(*rs2->GetCommand(), "id", dtInt32, Variant(1));
  rs2->Open();
  EXPECT_TRUE(rs2->GetPgCommand()->GetUseSimpleProtocol());
  EXPECT_EQ(Rows(*rs2), (std::vector<std::string>{"it's"}));
  EXPECT_TRUE(LogShows(t + "_forced*/ WHERE id = 1"));
}

TEST_F(PgCommandTest, ValuesOfManyTypesReadBackInBothProtocols) {
  const std::string sql =
      "SELECT 42::int4 AS i, 9000000000::int8 AS b, 'héllo'::text AS t, 1.5::float8 AS f, true AS o, "
      "NULL::int4 AS n, '2024-02-29'::date AS d, 12.34::numeric(10,2) AS m, 'ab'::varchar(5) AS v";
  for (bool simple : {false, true}) {
    auto rs = NewRecordSet(*c, sql);
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    rs->Open();
    const std::vector<std::string> rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 1u) << simple;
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
  c->ExecuteInternalSQL(W("CREATE TABLE " + t + " (id int)"));
  c->SetProp(prAutoCommit, Variant(false));
  auto sel = NewRecordSet(*c, "SELECT id FROM " + t);
  sel->Open();
  EXPECT_FALSE(c->GetInTransaction());
  sel->Close();
  auto ins = NewCommand(*c, "INSERT INTO " + t + " VALUES (1)");
  ins->Execute();
  EXPECT_TRUE(c->GetInTransaction());
  auto other = Open();
  EXPECT_EQ(Value(*other, "SELECT count(*) FROM " + t), "0");  // not committed
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(Value(*other, "SELECT count(*) FROM " + t), "1");
  other->ExecuteInternalSQL(W("DROP TABLE " + t));
}

TEST_F(PgCommandTest, OutputParametersTakeTheRowOfTheStatement) {
  auto cmd = NewCommand(*c, "SELECT :a::int4 + 1 AS x, upper(:b::text) AS y");
  SetParam(*cmd, "a", dtInt32, Variant(41));
  SetParam(*cmd, "b", dtString, Variant(u"out"));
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

TEST_F(PgCommandTest, ANullParameterGoesAsNullInBothProtocols) {
  for (bool simple : {true, false}) {
    auto rs = NewRecordSet(*c, "SELECT :p::int4 IS NULL AS isnull");
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    TParamDesc* p = rs->GetCommand()->GetParams().FindParam(u"p");
    p->SetDataType(dtInt32);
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

TBlockTrace FetchInBlocks(TPgSQLRecordSet& rs, std::vector<std::string>* values = nullptr) {
  TBlockTrace trace;
  rs.Open();
  trace.rows.push_back(rs.GetLastRowsObtained());
  trace.prefetch.push_back(rs.GetPrefetchedRowCount());
  TRecBufPtr buf = rs.NewRecBuf();
  Integer seen = 0;
  for (;;) {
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
    c->GetInternalTransaction()->StartTransaction();
    auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 60) g");
    rs->SetProp(prUnpreparedExecute, Variant(simple));
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prUniDirectional, Variant(true));
    rs->SetProp(prFetchRows, Variant(25));
    std::vector<std::string> values;
    const TBlockTrace trace = FetchInBlocks(*rs, &values);
    EXPECT_EQ(trace.rows, (std::vector<Integer>{25, 25, 10})) << simple;
    EXPECT_EQ(trace.prefetch, (std::vector<Integer>{25, 0, 0})) << simple;
    ASSERT_EQ(values.size(), 60u);
    EXPECT_EQ(values.front(), "1");
    EXPECT_EQ(values.back(), "60");
    EXPECT_EQ(rs->GetCommand()->GetCursorState(), csInactive);  // unprepared after the last row
    rs->Close();
    c->GetInternalTransaction()->Commit();
  }
}

TEST_F(PgCommandTest, ALaterBatchWaitsForTheEngineLockHeldByAnotherThread) {
  c->GetInternalTransaction()->StartTransaction();
  auto rs = NewRecordSet(*c, "SELECT g FROM generate_series(1, 60) g");
  rs->SetProp(prFetchAll, Variant(false));
  rs->SetProp(prUniDirectional, Variant(true));
  rs->SetProp(prFetchRows, Variant(25));
  rs->Open();
  TRecBufPtr buf = rs->NewRecBuf();
  for (int i = 0; i < 50; ++i) rs->GetNextRecord(buf.get());  // blocks 1 and 2, no round trip
  std::atomic<bool> locked{false};
  std::atomic<bool> released{false};
  std::thread other([&] {
    c->GetProtocol()->Lock();
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  auto rs = NewRecordSet(*c, "SELECT g, pg_backend_pid() AS pid FROM generate_series(1, 60) g");
  rs->SetProp(prFetchAll, Variant(false));
  rs->SetProp(prFetchRows, Variant(25));
  rs->Open();
  EXPECT_TRUE(rs->GetPgCommand()->UsesFetchConnection());
  EXPECT_NE(rs->UsedConnection(), c.get());
  const std::vector<std::string> rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.back().substr(0, 3), "60|");
  EXPECT_EQ(rows.front().substr(rows.front().find('|') + 1) == std::to_string(c->GetProtocol()->GetBackendPID()),
            false);
  rs->Close();
  EXPECT_FALSE(rs->GetPgCommand()->UsesFetchConnection());
  EXPECT_TRUE(c->HasSwapConnection());
}

TEST_F(PgCommandTest, TheBackgroundReaderDeliversEveryRowInBlocks) {
  c->SetProp(prMultipleConnections, Variant(false));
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
    EXPECT_EQ(sum, Int64{total} * (total + 1) / 2);
    rs->Close();
    // The engine is free again for the next request.
    EXPECT_EQ(Value(*c, "SELECT 7"), "7");
  }
}

TEST_F(PgCommandTest, AServerErrorInTheMiddleOfAFetchEndsTheFetch) {
  for (bool background : {false, true}) {
    c->SetProp(prMultipleConnections, Variant(!background));
    if (!background) c->GetInternalTransaction()->StartTransaction();
    auto rs = NewRecordSet(*c, "SELECT 1 / (g - 40) AS x FROM generate_series(1, 60) g");
    rs->SetProp(prFetchAll, Variant(false));
    rs->SetProp(prUniDirectional, Variant(true));
    rs->SetProp(prFetchRows, Variant(25));
    std::string code;
    Integer rows = 0;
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
    EXPECT_LE(rows, 39) << background;
    const TCursorState state = rs->GetCommand()->GetCursorState();
    EXPECT_TRUE(state == csFetched || state == csInactive) << int(state);
    rs->Close();
    if (!background) c->GetInternalTransaction()->Rollback();
    EXPECT_EQ(Value(*c, "SELECT 8"), "8");
  }
}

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
    rs->CheckFieldDescs();
    ASSERT_EQ(rs->Fields().Count(), 1);
    EXPECT_EQ(U8(rs->Fields().GetItems(0)->FName), "n");
    rs->Open();
    EXPECT_EQ(Rows(*rs), (std::vector<std::string>{simple ? "1" : "2"})) << simple;
    rs->Close();

    auto ins = NewRecordSet(*c, "INSERT INTO " + t + " (v) VALUES ('x') RETURNING id");
    ins->SetProp(prUnpreparedExecute, Variant(simple));
    ins->CheckFieldDescs();
    ins->Open();
    EXPECT_EQ(Rows(*ins).size(), 1u);
    ins->Close();
  }
  EXPECT_EQ(Value(*c, "SELECT count(*) FROM " + t), "2");
  EXPECT_EQ(Value(*c, "SELECT last_value FROM " + s), "2");
}

TEST_F(PgCommandTest, AStatementWithoutRowsHasNoFieldsToDescribe) {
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

TEST_F(PgCommandTest, EightBitStringsKeepEveryCharacterOfTheirDeclaredLength) {
  auto rs = NewRecordSet(*c, "SELECT 'ééééé'::varchar(5) AS v, '€€'::char(2) AS f");
  rs->Open();
  EXPECT_EQ(Rows(*rs), (std::vector<std::string>{"ééééé|€€"}));
}

}  // namespace
