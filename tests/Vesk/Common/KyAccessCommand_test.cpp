// The abstract command over a fake server layer: statement classification, texts and
// parameters, properties, and the batch frame with its transaction and savepoint.
#include "KyAccess.h"

#include "KyAccessFakes.h"
#include "KyProps.h"
#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using fake::TFakeCommand;
using fake::TFakeConnection;
using fake::TFakeSQLInfo;
using fake::TFakeTransaction;

// Texts are compared as UTF-8, so expected values can be plain narrow literals and a failed check
// prints readable text.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// ---- Classification -------------------------------------------------------------------------

struct TypeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* Name;
  UnicodeString SQL;
  TParsedSQLType Plain;      // the dialect detects neither RETURNING nor cursor keywords
  TParsedSQLType Returning;  // DetectReturningSQLType and FETCH as a cursor keyword
};

class ParseSQLTypeTable : public ::testing::TestWithParam<TypeCase> {
protected:
  // The dialect switches are static and outlive the test. Resetting them here also covers a case
  // that failed; left on, they would spoil the Plain check of the next row.
  void TearDown() override {
    TFakeSQLInfo::Returning = false;
    TFakeSQLInfo::FetchIsCursor = false;
  }
};

TEST_P(ParseSQLTypeTable, Classifies) {
  const TypeCase& tc = GetParam();
  {
    // This command lives only in the inner block, so the second pass starts with an object that
    // has parsed nothing under the other dialect settings.
    TFakeCommand cmd;
    EXPECT_EQ(cmd.ParseSQLType(tc.SQL), tc.Plain) << U8(tc.SQL);
    // The type is not only returned but also kept in the command.
    EXPECT_EQ(cmd.GetParsedSQLType(), tc.Plain);
  }
  // Both switches go on together, yet only the INSERT and UPDATE rows with a real RETURNING clause
  // and the FETCH row change their type. DELETE with RETURNING stays qtDelete.
  TFakeSQLInfo::Returning = true;
  TFakeSQLInfo::FetchIsCursor = true;
  TFakeCommand cmd;
  EXPECT_EQ(cmd.ParseSQLType(tc.SQL), tc.Returning) << U8(tc.SQL);
}

// INTO counts even inside brackets after FROM, while a FROM found only in brackets does not:
// "SELECT (SELECT 1 FROM t)" is qtSelectProc, like a SELECT without any FROM. WITH gives qtSelect
// whatever statement follows it, INSERT included. Keywords in string literals, quoted names and
// comments are passed over.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParseSQLTypeTable,
    ::testing::Values(
        TypeCase{"SelectWithoutFrom", u"SELECT 1", qtSelectProc, qtSelectProc},
        TypeCase{"SelectFrom", u"select a from t", qtSelect, qtSelect},
        TypeCase{"SelectIntoFirst", u"SELECT a INTO x FROM t", qtSelectInto, qtSelectInto},
        TypeCase{"SelectIntoAfterFrom", u"SELECT a FROM t INTO x", qtSelectInto, qtSelectInto},
        TypeCase{"IntoInSubqueryAfterFrom", u"SELECT a FROM (SELECT b INTO c FROM d) s", qtSelectInto, qtSelectInto},
        TypeCase{"FromOnlyInBrackets", u"SELECT (SELECT 1 FROM t)", qtSelectProc, qtSelectProc},
        TypeCase{"IntoInString", u"SELECT 'into' FROM t", qtSelect, qtSelect},
        TypeCase{"With", u"WITH x AS (SELECT 1) SELECT * FROM x", qtSelect, qtSelect},
        TypeCase{"WithInsert", u"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", qtSelect, qtSelect},
        TypeCase{"Insert", u"INSERT INTO t VALUES (1)", qtInsert, qtInsert},
        TypeCase{"InsertReturning", u"INSERT INTO t VALUES (1) RETURNING id", qtInsert, qtInsertReturning},
        TypeCase{"ReturningInString", u"INSERT INTO t VALUES ('returning')", qtInsert, qtInsert},
        TypeCase{"ReturningQuoted", u"INSERT INTO t (\"returning\") VALUES (1)", qtInsert, qtInsert},
        TypeCase{"Update", u"update t set a = 1", qtUpdate, qtUpdate},
        TypeCase{"UpdateReturning", u"UPDATE t SET a = 1 RETURNING a", qtUpdate, qtUpdateReturning},
        TypeCase{"DeleteReturning", u"DELETE FROM t RETURNING a", qtDelete, qtDelete},
        TypeCase{"Empty", u"", qtUnknown, qtUnknown},
        TypeCase{"Blank", u"  \r\n\t ", qtUnknown, qtUnknown},
        TypeCase{"BlockCommentOnly", u"/* nothing */", qtUnknown, qtUnknown},
        TypeCase{"LineCommentOnly", u"-- nothing", qtUnknown, qtUnknown},
        TypeCase{"CommentBeforeSelect", u"/* c */ SELECT a FROM t", qtSelect, qtSelect},
        TypeCase{"LineCommentBeforeInsert", u"-- c\nINSERT INTO t VALUES (1) RETURNING id", qtInsert,
                 qtInsertReturning},
        TypeCase{"Call", u"CALL p()", qtUnknown, qtUnknown},
        TypeCase{"Fetch", u"FETCH ALL IN c", qtUnknown, qtCursor}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TKyCommand, ClassificationWithoutATokenizerClassFailsTheAssertion) {
  class TBareCommand : public TKyCommand {};
  TBareCommand cmd;
  try {
    cmd.ParseSQLType(u"SELECT 1");
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 can match only at the start, so this tests the prefix; what follows
    // the bracket is left open.
    EXPECT_EQ(U8(e.Message()).rfind("Must be overrided (", 0), 0u);
  }
}

// ---- Texts, parameters, properties ------------------------------------------------------------

TEST(TKyCommand, SetSQLRewritesMarkersAndBuildsParameters) {
  TFakeConnection c;
  std::unique_ptr<TKyCommand> cmd = c.CreateCommand();
  // A value other than 1, so that the 1 read after SetSQL proves that a new text resets the row
  // count.
  cmd->SetProp(prBatchIters, Variant(5));
  cmd->SetSQL(u"UPDATE t SET a = :a WHERE id = :id");
  EXPECT_EQ(U8(cmd->GetUserSQL()), "UPDATE t SET a = :a WHERE id = :id");
  EXPECT_EQ(U8(cmd->GetSQL()), "UPDATE t SET a = $1 WHERE id = $2");
  EXPECT_EQ(cmd->GetParsedSQLType(), qtUpdate);
  EXPECT_EQ(cmd->BatchIters(), 1);
  ASSERT_EQ(cmd->GetParams().Count(), 2);
  // The marker is written ":id"; finding it as "ID" shows that the lookup ignores case.
  TParamDesc* id = cmd->GetParams().FindParam(u"ID");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->GetCommand(), cmd.get());
  ASSERT_EQ(cmd->GetParamsInfo().Count(), 2);
  TVeParamInfo* second = cmd->GetParamsInfo().GetItem(1);
  EXPECT_EQ(U8(second->ParamName), "id");
  EXPECT_EQ(second->ParamRef, id);
  // Counting from 1, the 32nd character is the colon of ":id" in the user's text and equally the
  // "$" of "$2" in the rewritten one, because ":a" and "$1" are both two characters long.
  EXPECT_EQ(second->StartPosition, 32);
  EXPECT_EQ(second->EndPosition, 34);
}

TEST(TKyCommand, DisabledScanKeepsTheTextAndTheParameters) {
  TFakeConnection c;
  std::unique_ptr<TKyCommand> cmd = c.CreateCommand();
  cmd->SetSQL(u"SELECT :x");
  ASSERT_EQ(cmd->GetParams().Count(), 1);
  // Switched off only after the first text has built "x". From here SetSQL neither rewrites
  // markers to "$1" nor touches the descriptors, so "x" survives a text that names "y" and "z".
  cmd->SetProp(prDisableParamScan, Variant(true));
  cmd->SetSQL(u"SELECT :y, :z");
  EXPECT_EQ(U8(cmd->GetSQL()), "SELECT :y, :z");
  ASSERT_EQ(cmd->GetParams().Count(), 1);
  EXPECT_EQ(U8(cmd->GetParams().GetItems(0)->GetName()), "x");
  Variant v;
  cmd->GetProp(prDisableParamScan, v);
  EXPECT_TRUE(v.AsBoolean());
}

TEST(TKyCommand, SwitchingScanParamsOnParsesTheTextAgain) {
  TFakeConnection c;
  std::unique_ptr<TKyCommand> cmd = c.CreateCommand();
  // With this switch off, descriptors are not built from the text, but its markers are still
  // recorded in GetParamsInfo.
  cmd->SetProp(prScanParams, Variant(false));
  cmd->AddParam()->SetName(u"kept");
  cmd->SetSQL(u"SELECT :a, :b");
  // Without scanning, markers take the existing descriptors by position.
  ASSERT_EQ(cmd->GetParams().Count(), 1);
  EXPECT_EQ(cmd->GetParamsInfo().GetItem(0)->ParamRef, cmd->GetParams().GetItems(0));
  // One descriptor for two markers: ":a" takes "kept", ":b" gets none. Code that walks the infos
  // must therefore expect a null ParamRef.
  EXPECT_EQ(cmd->GetParamsInfo().GetItem(1)->ParamRef, nullptr);
  // The change from off to on works on the text already set, without another SetSQL; "kept" gives
  // way to "a" and "b".
  cmd->SetProp(prScanParams, Variant(true));
  ASSERT_EQ(cmd->GetParams().Count(), 2);
  EXPECT_EQ(U8(cmd->GetParams().GetItems(1)->GetName()), "b");
  // Already on: nothing is parsed again, the descriptors stay.
  TParamDesc* first = cmd->GetParams().GetItems(0);
  cmd->SetProp(prScanParams, Variant(true));
  EXPECT_EQ(cmd->GetParams().GetItems(0), first);
}

TEST(TKyCommand, UnknownPropertyFailsTheAssertion) {
  TFakeCommand cmd;
  Variant v;
  // prBatchIters can be set, as the test of SetSQL does, but not read back through GetProp.
  EXPECT_THROW(cmd.GetProp(prBatchIters, v), EAssertionFailed);
  EXPECT_THROW(cmd.SetProp(prFetchRows, Variant(1)), EAssertionFailed);
}

TEST(TKyCommand, CursorsAndArrayTypes) {
  TFakeCommand cmd;
  EXPECT_EQ(cmd.GetCursor(), nullptr);
  try {
    cmd.SetCursor(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "Operation is not supported by the database");
  }
  // The argument is a plain number: types that cannot form arrays, and numbers that are no type at
  // all, answer false instead of raising.
  EXPECT_TRUE(cmd.IsAllowedArrayType(dtUnknown));
  EXPECT_TRUE(cmd.IsAllowedArrayType(dtWideMemo));
  EXPECT_FALSE(cmd.IsAllowedArrayType(dtVariant));
  EXPECT_FALSE(cmd.IsAllowedArrayType(dtCursor));
  EXPECT_FALSE(cmd.IsAllowedArrayType(1000));
}

TEST(TKyCommand, AbstractOperationsRaiseAbstractError) {
  // Compiles with no overrides because the operations are not pure virtual; the base versions
  // raise when called.
  class TBareCommand : public TKyCommand {};
  TBareCommand cmd;
  EXPECT_THROW(cmd.Execute(), EAbstractError);
  EXPECT_THROW(cmd.GetPrepared(), EAbstractError);
  EXPECT_THROW(cmd.GetCursorState(), EAbstractError);
  EXPECT_THROW(cmd.CreateProcCall(u"p", false, false), EAbstractError);
  // EAbstractError, not the assertion that ParseSQLType raises on such a command: SetSQL meets an
  // abstract operation before it gets to classification.
  EXPECT_THROW(cmd.SetSQL(u"SELECT 1"), EAbstractError);
}

TEST(TKyCommand, OwnDialectWithoutConnection) {
  TFakeCommand cmd;
  TSQLInfo* info = cmd.GetSQLInfo();
  EXPECT_NE(dynamic_cast<TFakeSQLInfo*>(info), nullptr);
  EXPECT_EQ(cmd.GetSQLInfo(), info);
  TFakeConnection c;
  // From now on the connection's dialect is answered instead of the command's own, so a pointer
  // from GetSQLInfo should not be kept across this call.
  cmd.SetConnection(&c);
  EXPECT_EQ(cmd.GetSQLInfo(), c.GetSQLInfo());
}

// ---- Batch ----------------------------------------------------------------------------------------

class Batch : public ::testing::Test {
protected:
  void SetUp() override {
    Cmd = C.CreateCommand();
    // The text must come first: it creates the parameter that the next line sizes. Fifteen
    // elements set the limit for offset plus rows in the tests below.
    Cmd->SetSQL(u"INSERT INTO t VALUES (:a)");
    Cmd->GetParams().GetItems(0)->SetArraySize(15);
    Cmd->SetAfterExecute([this](bool ok) { After.push_back(ok); });
    T = C.GetInternalTransaction();
    // Cleared last, so that the logs compared below hold only what the test itself causes.
    C.Log.Calls.clear();
  }
  void BeginCallerTransaction() {
    T->StartTransaction();
    // Drops the "start" of the caller's transaction; a "start" seen later would come from the
    // batch.
    C.Log.Calls.clear();
  }
  std::string Savepoint() const { return U8(Cmd->BatchSavepointName()); }
  // Checks the whole message. A missing error is reported without ending the test, so the log and
  // handler checks after it still run.
  void ExpectFails(const char* message, Integer iters, Integer offset) {
    try {
      Cmd->ExecuteBatch(iters, offset);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), message);
    }
  }

  // Declared before Cmd and so destroyed after it; the command never outlives its connection.
  TFakeConnection C;
  std::unique_ptr<TKyCommand> Cmd;
  TKyTransaction* T = nullptr;
  std::vector<bool> After;
};

TEST_F(Batch, SavepointNameIsThePrefixAndSixteenHexDigits) {
  EXPECT_TRUE(std::regex_match(Savepoint(), std::regex("SAVEPOINT_BU_[0-9A-F]{16}"))) << Savepoint();
}

TEST_F(Batch, SelectIsRefusedBeforeAnythingRuns) {
  Cmd->SetSQL(u"SELECT a FROM t");
  EXPECT_FALSE(Cmd->IsValidBatchSQL());
  ExpectFails("The SQL statement is not allowable for a bulk operation", 1, 0);
  EXPECT_TRUE(C.Log.Calls.empty());
  // A refused batch does not reach the handler at all, unlike one that fails while running, which
  // reports false.
  EXPECT_TRUE(After.empty());
  EXPECT_EQ(Cmd->GetBatchCommand(), nullptr);
}

TEST_F(Batch, RowCountMustFitTheParameterArrays) {
  Cmd->GetParams().GetItems(0)->SetArraySize(14);
  // Ten rows from offset 5 need elements up to 5 + 10 = 15, and the array has 14. With 15 the same
  // call fits exactly.
  ExpectFails("Invalid batch parameters count", 10, 5);
  ExpectFails("Invalid batch parameters count", 0, 0);
  ExpectFails("Invalid batch parameters count", 1, -1);
  EXPECT_TRUE(C.Log.Calls.empty());
  Cmd->GetParams().GetItems(0)->SetArraySize(15);
  Cmd->ExecuteBatch(10, 5);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"batch 10 at 5"}));
  EXPECT_EQ(After, (std::vector<bool>{true}));
}

TEST_F(Batch, BatchCommandIsMadeOnceWithTheOwnersSettings) {
  Cmd->SetTrimFixedChar(true);
  Cmd->ExecuteBatch(1, 0);
  TKyCommand* batch = Cmd->GetBatchCommand();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->GetBatchOwner(), Cmd.get());
  EXPECT_EQ(batch->GetConnection(), &C);
  // The owner still scans its text; the batch command does not, so markers and descriptors set on
  // it stay as given.
  EXPECT_TRUE(batch->GetDisableParamScan());
  EXPECT_TRUE(batch->GetTrimFixedChar());
  Cmd->ExecuteBatch(1, 0);
  EXPECT_EQ(Cmd->GetBatchCommand(), batch);
}

TEST_F(Batch, SinglePieceOutsideATransactionOpensNothing) {
  Cmd->ExecuteBatch(15, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"batch 15 at 0"}));
  EXPECT_FALSE(T->GetInTransaction());
}

TEST_F(Batch, SplitBatchStartsAndCommitsItsOwnTransaction) {
  // Fifteen rows in pieces of 4 make 4 + 4 + 4 + 3. A transaction holds the four pieces together,
  // so a late failure cannot leave the earlier ones behind. The fake logs the whole batch as one
  // call.
  C.Script.PieceSize = 4;
  Cmd->ExecuteBatch(15, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"start", "batch 15 at 0", "commit"}));
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{true}));
}

TEST_F(Batch, FailedSplitBatchRollsItsTransactionBack) {
  C.Script.PieceSize = 4;
  C.Script.FailBatch = true;
  ExpectFails("piece failed", 15, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"start", "batch 15 at 0", "rollback"}));
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{false}));
}

TEST_F(Batch, NeedBatchTransactionOpensOneForASinglePiece) {
  C.Script.NeedTransaction = true;
  Cmd->ExecuteBatch(3, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"start", "batch 3 at 0", "commit"}));
}

TEST_F(Batch, SplitBatchInsideTheCallersTransactionUsesASavepoint) {
  BeginCallerTransaction();
  C.Script.PieceSize = 4;
  Cmd->ExecuteBatch(15, 0);
  // No commit follows: the transaction belongs to the caller, who decides how it ends.
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"savepoint " + Savepoint(), "batch 15 at 0"}));
  EXPECT_TRUE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{true}));
}

TEST_F(Batch, FailureInsideTheCallersTransactionRollsBackToTheSavepointOnly) {
  BeginCallerTransaction();
  C.Script.PieceSize = 4;
  C.Script.FailBatch = true;
  ExpectFails("piece failed", 15, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"savepoint " + Savepoint(), "batch 15 at 0",
                                                   "rollback to " + Savepoint()}));
  EXPECT_TRUE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{false}));
}

TEST_F(Batch, UnsplitFailureInsideTheCallersTransactionLeavesItAlone) {
  BeginCallerTransaction();
  C.Script.FailBatch = true;
  ExpectFails("piece failed", 15, 0);
  // A single piece sets no savepoint, so there is nothing to return to; the error goes to the
  // caller with the transaction still open.
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"batch 15 at 0"}));
  EXPECT_TRUE(T->GetInTransaction());
}

TEST_F(Batch, TransactionOpenedByTheStatementIsCommittedOnSuccessAndRolledBackOnFailure) {
  // The transaction does not exist before the batch and "start" is logged after it. The frame must
  // look again once the statement has run, or that transaction would stay open.
  C.Script.BatchStartsTransaction = true;
  Cmd->ExecuteBatch(2, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"batch 2 at 0", "start", "commit"}));
  C.Log.Calls.clear();
  C.Script.FailBatch = true;
  ExpectFails("piece failed", 2, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"batch 2 at 0", "start", "rollback"}));
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{true, false}));
}

TEST_F(Batch, AFailingCommitRollsTheBatchTransactionBack) {
  C.Script.PieceSize = 4;
  C.Script.FailCommit = true;
  // The rows themselves ran, but the handler is told false, since its answer covers the commit
  // too.
  ExpectFails("commit failed", 15, 0);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"start", "batch 15 at 0", "commit", "rollback"}));
  EXPECT_FALSE(T->GetInTransaction());
  EXPECT_EQ(After, (std::vector<bool>{false}));
}

TEST_F(Batch, AFailingSavepointLeavesTheCallersTransactionAndTheLock) {
  BeginCallerTransaction();
  auto* fakeT = static_cast<TFakeTransaction*>(T);
  C.Script.PieceSize = 4;
  C.Script.FailSavepoint = true;
  ExpectFails("savepoint failed", 15, 0);
  // Nothing ran, nothing of the caller's is rolled back.
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"savepoint " + Savepoint()}));
  EXPECT_TRUE(T->GetInTransaction());
  // The lock taken for the caller's transaction must be released on this early exit too, or other
  // threads would wait on it.
  EXPECT_TRUE(fakeT->LockFreeForOtherThreads());
  EXPECT_EQ(After, (std::vector<bool>{false}));
}

TEST_F(Batch, AnAfterExecuteHandlerMayReplaceItselfWhileRunning) {
  const std::string note = "state of the handler, long enough for the heap";
  std::vector<std::string> seen;
  for (bool failing : {false, true}) {
    C.Script.FailBatch = failing;
    Cmd->SetAfterExecute([this, note, &seen](bool ok) {
      // This drops the stored handler while it runs, and the next line still reads the captured
      // note. ExecuteBatch must therefore keep the running handler alive itself, on the success
      // path and on the failure path.
      Cmd->SetAfterExecute(nullptr);
      seen.push_back(note + (ok ? " ok" : " failed"));
    });
    if (failing) {
      ExpectFails("piece failed", 1, 0);
    } else {
      Cmd->ExecuteBatch(1, 0);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{note + " ok", note + " failed"}));
  EXPECT_FALSE(static_cast<bool>(Cmd->GetAfterExecute()));
}

TEST_F(Batch, TheTransactionLockIsHeldForABatchInsideATransaction) {
  auto* fakeT = static_cast<TFakeTransaction*>(T);
  std::vector<bool> freeDuring;
  C.Script.DuringBatch = [&] { freeDuring.push_back(fakeT->LockFreeForOtherThreads()); };
  Cmd->ExecuteBatch(1, 0);
  BeginCallerTransaction();
  Cmd->ExecuteBatch(1, 0);
  C.Script.FailBatch = true;
  ExpectFails("piece failed", 1, 0);
  // One entry for each run: outside a transaction the lock stays free, inside it is held, also in
  // the run that then fails.
  EXPECT_EQ(freeDuring, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(fakeT->LockFreeForOtherThreads());
}

TEST_F(Batch, UnprepareReachesAPreparedBatchCommand) {
  Cmd->ExecuteBatch(1, 0);
  // The batch command exists only after a first ExecuteBatch, and it is prepared separately from
  // its owner.
  Cmd->GetBatchCommand()->Prepare();
  Cmd->Prepare();
  C.Log.Calls.clear();
  Cmd->Unprepare();
  EXPECT_EQ(Cmd->GetCursorState(), csInactive);
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"unprepare batch command", "unprepare"}));
  C.Log.Calls.clear();
  Cmd->Unprepare();
  // The batch command is no longer prepared and is skipped, while the owner's own unprepare runs
  // every time, even when already inactive.
  EXPECT_EQ(C.Log.Calls, (std::vector<std::string>{"unprepare"}));
}

}  // namespace
