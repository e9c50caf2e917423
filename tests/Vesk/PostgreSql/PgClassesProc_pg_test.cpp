// Stored-routine calls and batch execution of the PostgreSQL command against the real server:
// call texts and parameters from the catalog (overloads, OUT, INOUT, SETOF, VARIADIC, a
// procedure), routine names that cannot change the call, a 100,000-row INSERT in passes, an
// UPDATE batch, and failing passes that roll back.
#include "PgCatalogFixture.h"

#include "RtlExcept.h"

#include <gtest/gtest.h>

namespace {

using namespace pgcatalog;

// Runs stored routines and array batches on the server and reads the effects back with separate
// queries. For a routine, CreateProcCall builds the call text and the parameter list, the test
// fills inputs by name, and after Execute the outputs are read from the same parameter objects.
// The batch fixture builds on this one: it empties its two tables, sizes and fills array
// parameters, and passes a row count and an offset to ExecuteBatch. Commands hold a plain pointer
// to the fixture's connection, so that connection must outlive them.
class PgProcTest : public CatalogFixture {
protected:
  std::unique_ptr<TPgSQLCommand> Command() {
    auto cmd = std::make_unique<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    return cmd;
  }
  // "name:direction" of each parameter.
  static std::vector<std::string> Params(TPgSQLCommand& cmd) {
    // The directions are compared as numbers: in these tests 1 is an input, 2 an output, 3 both,
    // and 4 the function result.
    std::vector<std::string> out;
    for (Integer i = 0; i < cmd.GetParams().Count(); ++i) {
      TParamDesc* p = cmd.GetParams().GetItems(i);
      out.push_back(U8(p->GetName()) + ":" + std::to_string(static_cast<int>(p->GetParamType())));
    }
    return out;
  }
  static TParamDesc* Param(TPgSQLCommand& cmd, const char16_t* name) {
    TParamDesc* p = cmd.GetParams().FindParam(name);
    EXPECT_NE(p, nullptr) << U8(name);
    return p;
  }
  // A query without rows gives the marker text, so it cannot be confused with an empty value.
  std::string Value(const std::string& sql) {
    const std::optional<UnicodeString> v = c->SelectInternalValue(W(sql));
    return v ? U8(*v) : "<no row>";
  }
};

TEST_F(PgProcTest, ScalarFunctionOverloadsGetAResultAndTheirArguments) {
  std::unique_ptr<TPgSQLCommand> cmd = Command();
  // The returned text keeps the named parameters, while GetSQL holds the form for the server,
  // where each name has become a numbered placeholder.
  EXPECT_EQ(U8(cmd->CreateProcCall(u"f", true, false)), "SELECT f(:a, :b)");
  EXPECT_EQ(U8(cmd->GetSQL()), "SELECT f($1, $2)");
  // The result is a parameter of its own at the front of the list, although the call text does not
  // mention it.
  EXPECT_EQ(Params(*cmd), (std::vector<std::string>{"result:4", "a:1", "b:1"}));
  Param(*cmd, u"a")->SetValue(Variant(2));
  Param(*cmd, u"b")->SetValue(Variant(40));
  cmd->Execute();
  EXPECT_EQ(Param(*cmd, u"result")->GetValue().AsInteger(), 42);

  std::unique_ptr<TPgSQLCommand> second = Command();
  // The number after the colon picks an overload: 2 is the second one, with a single text
  // argument. Below, 0 gives the first, whose two arguments and result make three parameters.
  EXPECT_EQ(U8(second->CreateProcCall(u"f:2", true, false)), "SELECT f(:a)");
  Param(*second, u"a")->SetValue(Variant(UnicodeString(u"ab")));
  second->Execute();
  EXPECT_EQ(U8(Param(*second, u"result")->GetValue().AsString()), "abab");

  std::unique_ptr<TPgSQLCommand> first = Command();
  first->CreateProcCall(u"f:0", true, false);
  EXPECT_EQ(first->GetParams().Count(), 3);
}

TEST_F(PgProcTest, OutputParametersSetsAndNames) {
  std::unique_ptr<TPgSQLCommand> outs = Command();
  // Outputs are left out of the argument list. With two of them the call selects from the
  // function, so each becomes a column; a single output, as in one_out below, uses the scalar
  // form.
  EXPECT_EQ(U8(outs->CreateProcCall(W(S1() + ".outs"), true, false)),
            "SELECT * FROM " + S1() + ".outs(:a)");
  EXPECT_EQ(Params(*outs), (std::vector<std::string>{"a:1", "x:2", "y:2"}));
  Param(*outs, u"a")->SetValue(Variant(21));
  outs->Execute();
  EXPECT_EQ(Param(*outs, u"x")->GetValue().AsInteger(), 42);
  EXPECT_EQ(U8(Param(*outs, u"y")->GetValue().AsString()), "v21");

  std::unique_ptr<TPgSQLCommand> one = Command();
  EXPECT_EQ(U8(one->CreateProcCall(u"one_out", true, false)), "SELECT one_out(:a)");
  EXPECT_EQ(Params(*one), (std::vector<std::string>{"a:1", "x:2"}));

  // Set-returning: only the inputs; the rows come through a record set.
  TPgSQLRecordSet rs;
  rs.SetConnection(c.get());
  TPgSQLCommand* cmd = rs.GetPgCommand();
  EXPECT_EQ(U8(cmd->CreateProcCall(u"series", true, false)), "SELECT * FROM series(:n)");
  EXPECT_EQ(Params(*cmd), (std::vector<std::string>{"n:1"}));
  Param(*cmd, u"n")->SetValue(Variant(4));
  // Open runs the command that was prepared through GetPgCommand, so call text and input must be
  // in place before it.
  rs.Open();
  EXPECT_EQ(Rows(rs), (std::vector<std::string>{"1", "2", "3", "4"}));

  // Duplicate and missing argument names.
  std::unique_ptr<TPgSQLCommand> dup = Command();
  dup->CreateProcCall(u"dup", true, false);
  // A repeated name gets a number appended, and an argument without a name is called by its
  // position, so every parameter can still be found by name.
  EXPECT_EQ(Params(*dup), (std::vector<std::string>{"result:4", "a:1", "a2:1", "3:1"}));
}

TEST_F(PgProcTest, AProcedureIsCalledWithAllItsParameters) {
  std::unique_ptr<TPgSQLCommand> cmd = Command();
  // Unlike a function call, CALL lists the INOUT parameter too. Its input 7 plus 5 comes back as
  // 12 in the same parameter.
  EXPECT_EQ(U8(cmd->CreateProcCall(u"p", true, false)), "CALL p(:a, :b)");
  EXPECT_EQ(cmd->GetParsedSQLType(), qtCallProc);
  EXPECT_EQ(Params(*cmd), (std::vector<std::string>{"a:1", "b:3"}));
  Param(*cmd, u"a")->SetValue(Variant(5));
  Param(*cmd, u"b")->SetValue(Variant(7));
  cmd->Execute();
  EXPECT_EQ(Param(*cmd, u"b")->GetValue().AsInteger(), 12);
}

TEST_F(PgProcTest, AVariadicArgumentTakesItsArray) {
  std::unique_ptr<TPgSQLCommand> cmd = Command();
  // The VARIADIC keyword hands over one array instead of separate arguments, so a single parameter
  // holding the array text {1,2,3} gives the sum 6.
  EXPECT_EQ(U8(cmd->CreateProcCall(u"vsum", true, false)), "SELECT vsum(VARIADIC :xs)");
  EXPECT_EQ(Params(*cmd), (std::vector<std::string>{"result:4", "xs:1"}));
  Param(*cmd, u"xs")->SetValue(Variant(UnicodeString(u"{1,2,3}")));
  cmd->Execute();
  EXPECT_EQ(Param(*cmd, u"result")->GetValue().AsInteger(), 6);
}

TEST_F(PgProcTest, RoutineNamesAreLookedUpAsNamesAndQuotedInTheCall) {
  std::unique_ptr<TPgSQLCommand> cmd = Command();
  try {
    cmd->CreateProcCall(u"f'); DROP TABLE bulk; --", true, false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The whole text was looked up as one unquoted name, which is why it appears in lower case and
    // under the current schema.
    EXPECT_EQ(U8(e.Message()), "Stored procedure \"" + S1() + "\".\"f'); drop table bulk; --\" not found");
  }
  // The count succeeds only if the table still exists, so this also shows that no DROP was run.
  EXPECT_EQ(Value("SELECT count(*) FROM bulk"), "0");
  // Without the catalog, the name still cannot leave its identifier.
  std::unique_ptr<TPgSQLCommand> raw = Command();
  // The second argument turns the catalog lookup off. Nothing is then known about the signature,
  // so the call gets an empty argument list and the SELECT * FROM form.
  EXPECT_EQ(U8(raw->CreateProcCall(u"x(1); DROP TABLE bulk; --", false, false)),
            "SELECT * FROM \"x(1); drop table bulk; --\"()");
  std::unique_ptr<TPgSQLCommand> quoted = Command();
  // A name that arrives quoted keeps its case, and its doubled inner quote stays doubled.
  EXPECT_EQ(U8(quoted->CreateProcCall(u"\"X\"\"y\"", false, false)), "SELECT * FROM \"X\"\"y\"()");
}

TEST_F(PgProcTest, WithTwoSchemasOnThePathTheSignatureAndTheKindComeFromOneRoutine) {
  // The connection is replaced before any command is created, because a command made earlier would
  // still point to the destroyed one.
  c = Connect(S2() + "," + S1());
  // g is a function in the first schema of the path and a procedure in the second.
  std::unique_ptr<TPgSQLCommand> first = Command();
  EXPECT_EQ(U8(first->CreateProcCall(u"g", true, false)), "SELECT g(:a)");
  EXPECT_EQ(Params(*first), (std::vector<std::string>{"result:4", "a:1"}));
  Param(*first, u"a")->SetValue(Variant(4));
  first->Execute();
  EXPECT_EQ(Param(*first, u"result")->GetValue().AsInteger(), 40);

  std::unique_ptr<TPgSQLCommand> second = Command();
  // Numbering runs on across the schemas of the path, so 2 reaches the procedure in the second
  // schema. Text and parameters must both describe that routine: mixing the two would give CALL
  // with the function's single argument.
  EXPECT_EQ(U8(second->CreateProcCall(u"g:2", true, false)), "CALL g(:a, :b)");
  EXPECT_EQ(Params(*second), (std::vector<std::string>{"a:1", "b:3"}));
}

// ---- Batches -------------------------------------------------------------------------------------

class PgBatchTest : public PgProcTest {
protected:
  void SetUp() override {
    PgProcTest::SetUp();
    // The base setup may have skipped or failed without leaving a usable connection, so the
    // TRUNCATE must not run then.
    if (IsSkipped() || HasFatalFailure()) return;
    c->ExecuteInternalSQL(u"TRUNCATE bulk, upd");
  }
  // An INSERT INTO bulk of rows ids first .. first + rows - 1 (one id repeated when dupAt >= 0).
  std::unique_ptr<TPgSQLCommand> BulkInsert(Integer rows, Integer first = 0, Integer dupAt = -1) {
    std::unique_ptr<TPgSQLCommand> cmd = Command();
    cmd->SetSQL(u"INSERT INTO bulk (id, v) VALUES (:id, :v)");
    TParamDesc* id = Param(*cmd, u"id");
    TParamDesc* v = Param(*cmd, u"v");
    id->SetDataType(dtInt32);
    v->SetDataType(dtString);
    // The arrays are sized before the loop, since the item setters below address rows by index.
    id->SetArraySize(rows);
    v->SetArraySize(rows);
    for (Integer i = 0; i < rows; ++i) {
      // The row at dupAt takes the id of row 0, that is first itself, which makes it collide with
      // a row inserted earlier.
      id->SetItemValue(i, Variant(first + (i == dupAt ? 0 : i)));
      // Rows 3, 10, 17 and so on are null, so null and non-null values are mixed in every pass.
      if (i % 7 == 3)
        v->SetItemNull(i, true);
      else
        v->SetItemValue(i, Variant(u"v" + IntToStr(i)));
    }
    return cmd;
  }
};

TEST_F(PgBatchTest, AHundredThousandRowInsertRunsInBoundPasses) {
  std::unique_ptr<TPgSQLCommand> cmd = BulkInsert(100000);
  // The false asks for bound parameters: three rows of two columns continue the numbering from $1
  // to $6 in one statement.
  EXPECT_EQ(U8(cmd->GetBatchSQL(false, 3, 0)), "INSERT INTO bulk (id, v) VALUES ($1, $2),($3, $4),($5, $6)");
  // Two parameters per row make 200,000 values, more than the 65,535 that one PostgreSQL statement
  // can bind, so the rows have to be split into passes.
  cmd->ExecuteBatch(100000, 0);
  EXPECT_EQ(cmd->GetRowsAffected(), 100000);
  EXPECT_EQ(cmd->GetParamsProcessed(), 100000);
  // The ids 0 to 99999 add up to 4999950000. Nulls fall on 14286 rows, which leaves 85714 values
  // for count(v).
  EXPECT_EQ(Value("SELECT count(*) || ',' || sum(id) || ',' || count(v) FROM bulk"),
            "100000,4999950000,85714");  // every 7th row from 3 is null
  EXPECT_EQ(Value("SELECT v FROM bulk WHERE id = 99999"), "v99999");
  EXPECT_EQ(Value("SELECT coalesce(v, 'null') FROM bulk WHERE id = 3"), "null");
  EXPECT_FALSE(c->GetInTransaction());

  // The same command again: the rows of another offset.
  std::unique_ptr<TPgSQLCommand> again = BulkInsert(10, 200000);
  // Four rows starting at array index 6 are sent, so only the ids 200006 to 200009 arrive although
  // the arrays hold ten.
  again->ExecuteBatch(4, 6);
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM bulk WHERE id >= 200000"),
            "200006,200007,200008,200009");
}

TEST_F(PgBatchTest, AnUpdateBatchInlinesEachRow) {
  c->ExecuteInternalSQL(u"INSERT INTO upd VALUES (10, 0), (11, 0), (12, 0)");
  std::unique_ptr<TPgSQLCommand> cmd = Command();
  cmd->SetSQL(u"UPDATE upd SET a = :a WHERE id = :id");
  TParamDesc* a = Param(*cmd, u"a");
  TParamDesc* id = Param(*cmd, u"id");
  a->SetDataType(dtInt32);
  id->SetDataType(dtInt32);
  a->SetArraySize(3);
  id->SetArraySize(3);
  for (Integer i = 0; i < 3; ++i) {
    a->SetItemValue(i, Variant(i + 1));
    id->SetItemValue(i, Variant(10 + i));
  }
  // An UPDATE has no row list to extend, so each row becomes a statement of its own. The values
  // are written into the text because a parameterized PostgreSQL statement cannot contain several
  // commands.
  EXPECT_EQ(U8(cmd->GetBatchSQL(true, 2, 0)), "UPDATE upd SET a = 1 WHERE id = 10;UPDATE upd SET a = 2 WHERE id = 11;");
  cmd->ExecuteBatch(3, 0);
  // The count is the total over all statements, not that of the last one.
  EXPECT_EQ(cmd->GetRowsAffected(), 3);
  EXPECT_EQ(Value("SELECT string_agg(id || '=' || a, ',' ORDER BY id) FROM upd"), "10=1,11=2,12=3");
}

TEST_F(PgBatchTest, AFailingPassRollsBackTheEarlierPasses) {
  // 40000 rows, two passes of 20000; the second repeats an id of the first.
  std::unique_ptr<TPgSQLCommand> cmd = BulkInsert(40000, 0, 30000);
  // Row 30000 reuses id 0, which the first pass has already inserted, so the error comes only once
  // earlier work exists to be undone.
  EXPECT_THROW(cmd->ExecuteBatch(40000, 0), EPgError);
  EXPECT_EQ(Value("SELECT count(*) FROM bulk"), "0");
  EXPECT_FALSE(c->GetInTransaction());

  // Inside a transaction: back to the savepoint; the transaction and earlier work stay.
  c->GetInternalTransaction()->StartTransaction();
  // The id -1 lies outside the batch's range, so this row cannot be the cause of the collision.
  c->ExecuteInternalSQL(u"INSERT INTO bulk VALUES (-1, 'before')");
  std::unique_ptr<TPgSQLCommand> inTx = BulkInsert(40000, 0, 30000);
  EXPECT_THROW(inTx->ExecuteBatch(40000, 0), EPgError);
  EXPECT_TRUE(c->GetInTransaction());
  // The one row left is the one inserted before the batch. That the query runs at all shows that
  // the transaction is no longer in its failed state, where PostgreSQL refuses further statements.
  EXPECT_EQ(Value("SELECT count(*) FROM bulk"), "1");
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(Value("SELECT v FROM bulk"), "before");
}

TEST_F(PgBatchTest, UnderAutoCommitOffABatchOfOnePassIsCommitted) {
  c->SetProp(prAutoCommit, Variant(false));
  std::unique_ptr<TPgSQLCommand> cmd = BulkInsert(10);
  cmd->ExecuteBatch(10, 0);
  EXPECT_FALSE(c->GetInTransaction());
  // A second session sees only committed rows, so its count proves the commit; the first
  // connection would see its own uncommitted work as well.
  std::unique_ptr<TPgSQLConnection> other = Connect(S1());
  EXPECT_EQ(*other->SelectInternalValue(u"SELECT count(*) FROM bulk"), u"10");
}

TEST_F(PgBatchTest, StatementsThatCannotBeRepeatedAreRefused) {
  std::unique_ptr<TPgSQLCommand> select = Command();
  select->SetSQL(u"SELECT :a FROM upd");
  Param(*select, u"a")->SetDataType(dtInt32);
  Param(*select, u"a")->SetArraySize(2);
  EXPECT_THROW(select->ExecuteBatch(2, 0), Exception);

  std::unique_ptr<TPgSQLCommand> fromSelect = Command();
  fromSelect->SetSQL(u"INSERT INTO upd (id, a) SELECT :id, 1");
  // Type and array size are set as for a valid batch, so the refusal can come only from the shape
  // of the statement: an INSERT fed by a SELECT has no VALUES list to repeat.
  Param(*fromSelect, u"id")->SetDataType(dtInt32);
  Param(*fromSelect, u"id")->SetArraySize(2);
  try {
    fromSelect->ExecuteBatch(2, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "The SQL statement is not allowable for a bulk operation");
  }
  // The table was emptied in SetUp, so zero rows means that the refusal came before any row was
  // written.
  EXPECT_EQ(Value("SELECT count(*) FROM upd"), "0");
}

}  // namespace
