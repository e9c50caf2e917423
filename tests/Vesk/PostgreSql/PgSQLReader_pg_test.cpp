// Rows read ahead in the background from the real test server: 200,000 rows complete and in
// order on both query roads, a division by zero in the middle of the result raised once,
// the engine usable again afterwards, and an engine destroyed while its reader runs.
#include "PgSQLReader.h"

#include "PgTestConnect.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Utf8(const UnicodeString& s) { return ToUtf8(s); }

// What the rows held: their count, and whether g counted 1, 2, 3, ... with its text beside it.
struct TRowCheck {
  Int64 Count = 0;
  bool InOrder = true;
};

TFetchFieldProc Checker() {
  return [](TPgBufferProvider& source, Integer size, void* block, Integer, Integer fieldNo) {
    auto& check = *static_cast<TRowCheck*>(block);
    const std::string value = size < 0 ? "<null>" : Utf8(source.ReadString(size));
    if (fieldNo == 0) {
      ++check.Count;
      if (value != std::to_string(check.Count)) check.InOrder = false;
    } else if (fieldNo == 1 && value != "row " + std::to_string(check.Count)) {
      check.InOrder = false;
    }
  };
}

constexpr const char16_t* RowsSql = u"SELECT g, 'row ' || g FROM generate_series(1, 200000) g";

class PgReaderServerTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    P = PgConnect();
  }

  TPgSQLReadStream& Stream() { return *dynamic_cast<TPgSQLReadStream*>(Stmt.ReadStream()); }
  TPgSQLReader& Reader() { return *dynamic_cast<TPgSQLReader*>(P->Reader()); }

  // Executes sql (simple road, or extended when extended) under the engine lock and reads the
  // first block from the wire; when more rows follow the reader takes over, as the record set
  // does in background mode.
  void Open(const UnicodeString& sql, bool extended) {
    P->Lock();
    try {
      if (extended) {
        P->PrepareStmt(&Stmt, sql, qtSelect, {});
        P->BindExecutePreparedStmt(&Stmt, {}, true);
      } else {
        P->ExecuteStmt(&Stmt, sql, qtSelect);
      }
      P->FetchStmt(&Stmt, 25, 0, &Check, Checker());
      if (!Stmt.FNoData) {
        Stream().Reset(P.get());
        Stream().SetClientEncoding(P->Net()->ClientEncoding());
        Reader().Run(Stream());
      }
    } catch (...) {
      P->Unlock();
      throw;
    }
    P->Unlock();
  }

  // Later blocks from the stream until its end; server errors are collected.
  void Drain(std::vector<std::string>& errors) {
    while (!Stream().AllRowsRead()) {
      try {
        Stream().FetchStmt(*P, 25, &Check, Checker());
      } catch (const EPgError& e) {
        errors.push_back(Utf8(e.ErrorCode()));
      }
    }
  }

  std::unique_ptr<TPgSQLProtocol30> P;
  TPgSQLStatement Stmt;
  TRowCheck Check;
};

TEST_P(PgReaderServerTest, TwoHundredThousandRowsArriveCompleteAndInOrder) {
  Open(RowsSql, GetParam());
  std::vector<std::string> errors;
  Drain(errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Check.Count, 200000);
  EXPECT_TRUE(Check.InOrder);
  // The next request waits for the reader, which has stopped at the end of the result.
  P->Lock();
  EXPECT_TRUE(Reader().IsStopped());
  EXPECT_EQ(P->ProtocolState(), psIsReadyForQuery);
  P->Unlock();
}

TEST_P(PgReaderServerTest, DivisionByZeroInTheMiddleIsRaisedOnceAndTheEngineGoesOn) {
  Open(u"SELECT g, 'row ' || g, 1 / (g - 100000) FROM generate_series(1, 200000) g", GetParam());
  std::vector<std::string> errors;
  Drain(errors);
  EXPECT_EQ(errors, std::vector<std::string>{"22012"});
  // Every row before the failing one was handed; the third column is checked by nothing.
  EXPECT_EQ(Check.Count, 99999);
  EXPECT_TRUE(Check.InOrder);
  TPgSQLStatement next;
  P->Lock();
  P->ExecuteStmt(&next, u"SELECT 1, 'row 1'", qtSelect);
  TRowCheck one;
  EXPECT_EQ(P->FetchStmt(&next, 25, 0, &one, Checker()), 1);
  EXPECT_TRUE(one.InOrder);
  P->Unlock();
}

TEST_P(PgReaderServerTest, EngineDestroyedWhileItsReaderRunsEndsCleanly) {
  Open(RowsSql, GetParam());
  Stream().FetchStmt(*P, 1000, &Check, Checker());
  EXPECT_EQ(Check.Count, 1025);
  EXPECT_TRUE(Check.InOrder);
  P.reset();
}

INSTANTIATE_TEST_SUITE_P(Roads, PgReaderServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Extended" : "Simple"; });

}  // namespace
