// Rows per pass of a batch of the PostgreSQL command: at most 65535 bound markers a pass,
// passes of equal size where a small factor allows it.
#include "PgClasses.h"

#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

namespace {

TEST(PgBatchIters, RowsPerPassByMarkerCount) {
  struct Case {
    const char16_t* sql;
    Integer rows;
    Integer expected;
  };
  const Case cases[] = {
      {u"INSERT INTO t (a, b) VALUES (:a, :b)", 10, 10},
      {u"INSERT INTO t (a, b) VALUES (:a, :b)", 40000, 20000},
      {u"INSERT INTO t (a, b) VALUES (:a, :b)", 32767, 32767},
      {u"INSERT INTO t (a, b) VALUES (:a, :b)", 100000, 25000},
      {u"INSERT INTO t (a) VALUES (:a)", 70000, 35000},
      {u"INSERT INTO t (a) VALUES (:a)", 1000003, 65535},
      {u"INSERT INTO t (a) VALUES (1)", 70000, 35000},
      // one parameter used twice: two markers
      {u"UPDATE t SET a = :a WHERE b = :a", 40000, 20000},
  };
  for (const Case& c : cases) {
    TPgSQLCommand cmd;
    cmd.SetSQL(c.sql);
    EXPECT_EQ(cmd.GetBatchIters(c.rows), c.expected) << ToUtf8(c.sql) << " " << c.rows;
  }
}

TEST(PgBatchSQL, TheLastValueListIsRepeatedPerRow) {
  TPgSQLCommand cmd;
  cmd.SetSQL(u"INSERT INTO t (a, b) VALUES (:a, :b) RETURNING a");
  // 1-based positions of the value list's brackets in "... VALUES ($1, $2) RETURNING a".
  EXPECT_EQ(cmd.GetLeftmostBracket(), 29);
  EXPECT_EQ(cmd.GetRightmostBracket(), 36);
  EXPECT_EQ(cmd.GetSQL()[28], u'(');
  EXPECT_EQ(cmd.GetSQL()[35], u')');
  // Without a server of 8.2 or later the rows become statements of their own.
  EXPECT_EQ(ToUtf8(cmd.GetBatchSQL(false, 2, 0)),
            "INSERT INTO t (a, b) VALUES ($1, $2);INSERT INTO t (a, b) VALUES ($3, $4) RETURNING a");
}

TEST(PgBatchSQL, TheKindOfAStatementAfterItsCommonTableExpressions) {
  TPgSQLCommand cmd;
  cmd.SetSQL(u"WITH x AS (SELECT 1) INSERT INTO t VALUES (1)");
  EXPECT_EQ(cmd.GetParsedSQLType(), qtInsert);
  cmd.SetSQL(u"WITH x AS (SELECT 1) UPDATE t SET a = 1");
  EXPECT_EQ(cmd.GetParsedSQLType(), qtUpdate);
}

}  // namespace
