// The harlix-dbx-query host (scripts/demo.sh) against the test server: the framework loads the
// package and the driver library, the rows come back through the flat API as a table, "?"
// parameters bind, and a server error comes back as the exit code 1 with the server's text.
#include "FlatApiRequired.h"
#include "PgTestEnv.h"
#include "RunProgram.h"

#include <gtest/gtest.h>


#include <string>
#include <vector>

namespace {

using TOutcome = TProgramOutcome;

// The test server's TLS settings for harlix_scram, then args; the password through the
// environment only.
TOutcome RunHost(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--password-env", "HARLIX_DBX_QUERY_TEST_PW",
                               std::string("HostName=") + PgEnv("HARLIX_PG_HOST") + ":" + PgEnv("HARLIX_PG_PORT"),
                               std::string("Database=") + PgEnv("HARLIX_PG_DB"), "User_Name=harlix_scram",
                               "SSLMode=verify-ca", std::string("SSLCACert=") + PgEnv("HARLIX_PG_CA")};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(HARLIX_DBX_QUERY_EXE, all, {"HARLIX_DBX_QUERY_TEST_PW=pw_scram"});
}

class HarlixDbxQuery : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_FLAT_API();
    HARLIX_REQUIRE_PG_SERVER();
  }
};

TEST_F(HarlixDbxQuery, PrintsRowsWithParametersAndNulls) {
  const TOutcome o = RunHost({"--param", "row ", "--param", "2",
                          "SELECT g AS n, ? || g AS label, NULLIF(g, 2) AS odd FROM generate_series(1, CAST(? AS int)) g"});
  ASSERT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_EQ(o.Out,
            "n | label | odd \n"
            "--+-------+-----\n"
            "1 | row 1 | 1   \n"
            "2 | row 2 | NULL\n"
            "(2 rows)\n");
}

TEST_F(HarlixDbxQuery, ServerErrorIsExitCodeOneWithTheServersText) {
  const TOutcome o = RunHost({"SELECT 1/0"});
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_NE(o.Err.find("division by zero"), std::string::npos) << o.Err;
  EXPECT_TRUE(o.Out.empty()) << o.Out;
}

}  // namespace
