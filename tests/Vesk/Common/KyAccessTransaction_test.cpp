// The abstract transaction: connection list, active flag, isolation level, unsupported
// operations and the operations a server layer must supply.
#include "KyAccess.h"

#include "KyAccessFakes.h"
#include "KyProps.h"
#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fake::TFakeConnection;
using fake::TFakeTransaction;

// Checks how TKyTransaction behaves by itself, with fake connections and a fake transaction as
// partners. Starting, committing and rolling back raise errors in the base class, so the active
// flag is seen true only after AssignConnect takes it over from a fake that was started. Where a
// call must fail, the test catches the exception and checks its message, in places only the
// beginning of it. Each test builds its own objects, so no state passes from one to the next.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

TEST(TKyTransaction, ConnectionsAreListedOnce) {
  TFakeConnection a, b;
  TKyTransaction t;
  EXPECT_TRUE(t.AddConnection(&a));
  // Adding the same connection again is answered with false and leaves the list alone, which is
  // why three calls give a count of 2. RemoveConnection reports a missing one in the same way.
  EXPECT_FALSE(t.AddConnection(&a));
  EXPECT_TRUE(t.AddConnection(&b));
  EXPECT_EQ(t.GetConnections().Count(), 2);
  EXPECT_TRUE(t.RemoveConnection(&a));
  EXPECT_FALSE(t.RemoveConnection(&a));
  ASSERT_EQ(t.GetConnections().Count(), 1);
  EXPECT_EQ(t.GetConnections().GetItems(0), &b);
}

TEST(TKyTransaction, CheckActiveOnAnInactiveTransaction) {
  TKyTransaction t;
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_FALSE(t.DetectInTransaction());
  try {
    t.CheckActive();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "Can't perform operation on inactive transaction");
  }
}

TEST(TKyTransaction, AssignConnectTakesTheActiveFlag) {
  TFakeTransaction active;
  active.StartTransaction();
  TKyTransaction inactive;

  TKyTransaction t;
  t.AssignConnect(&inactive);
  EXPECT_FALSE(t.GetInTransaction());
  // The flag is still true after an inactive transaction was assigned; taking over the active one
  // turns it false.
  EXPECT_TRUE(t.GetNativeTransaction());
  t.AssignConnect(&active);
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_FALSE(t.GetNativeTransaction());
  // Reset clears the active flag without a call to Commit or Rollback, which would raise an error
  // on this object.
  t.Reset();
  EXPECT_FALSE(t.GetInTransaction());
}

TEST(TKyTransaction, IsolationLevelProperty) {
  TKyTransaction t;
  Variant v;
  EXPECT_TRUE(t.GetProp(prIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), ilReadCommitted);
  EXPECT_TRUE(t.SetProp(prIsolationLevel, Variant(2)));
  EXPECT_TRUE(t.GetProp(prIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), 2);
  EXPECT_EQ(t.GetIsolationLevel(), ilRepeatableRead);
  // 17 is not an accepted level. The error must come before anything is stored, so the level set
  // earlier is still there afterwards.
  EXPECT_THROW(t.SetProp(prIsolationLevel, Variant(17)), ERangeError);
  EXPECT_EQ(t.GetIsolationLevel(), ilRepeatableRead);
  try {
    t.SetProp(prAutoCommit, Variant(true));
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix; the text after the bracket is not compared.
    EXPECT_EQ(U8(e.Message()).rfind("5 (", 0), 0u) << U8(e.Message());
  }
}

struct OpCase {
  const char* Name;
  // Wrapping the call lets one test body run operations with different parameters, such as those
  // that take a savepoint name.
  std::function<void(TKyTransaction&)> Call;
  const char* Message;  // prefix of the message
};

class BaseTransactionOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(BaseTransactionOps, FailWithoutChangingState) {
  TKyTransaction t;
  try {
    GetParam().Call(t);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()).rfind(GetParam().Message, 0), 0u) << U8(e.Message());
  }
  // For StartTransaction this shows that the active flag is not set before the error is raised.
  EXPECT_FALSE(t.GetInTransaction());
}

// The messages form two groups: start, commit and rollback must come from a subclass, while the
// retaining and savepoint calls are reported as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Ops, BaseTransactionOps,
    ::testing::Values(
        OpCase{"Start", [](TKyTransaction& t) { t.StartTransaction(); }, "Must be overrided ("},
        OpCase{"Commit", [](TKyTransaction& t) { t.Commit(); }, "Must be overrided ("},
        OpCase{"Rollback", [](TKyTransaction& t) { t.Rollback(); }, "Must be overrided ("},
        OpCase{"CommitRetaining", [](TKyTransaction& t) { t.CommitRetaining(); },
               "Operation is not supported by the database"},
        OpCase{"RollbackRetaining", [](TKyTransaction& t) { t.RollbackRetaining(); },
               "Operation is not supported by the database"},
        OpCase{"Savepoint", [](TKyTransaction& t) { t.Savepoint(u"s"); }, "Operation is not supported by the database"},
        OpCase{"ReleaseSavepoint", [](TKyTransaction& t) { t.ReleaseSavepoint(u"s"); },
               "Operation is not supported by the database"},
        OpCase{"RollbackToSavepoint", [](TKyTransaction& t) { t.RollbackToSavepoint(u"s"); },
               "Operation is not supported by the database"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TKyTransaction, SmallAnswersOfTheBase) {
  TKyTransaction t;
  EXPECT_EQ(t.GetMultiTransactionID(), 0);
  EXPECT_FALSE(t.CanRestoreAfterFailover());
  EXPECT_TRUE(t.GetNativeTransaction());
}

}  // namespace
