// The harlix-dbx-query host (scripts/demo.sh) against the test server: the framework loads the
// package and the driver library, the rows come back through the flat API as a table, "?"
// parameters bind, and a server error comes back as the exit code 1 with the server's text.
#include "FlatApiRequired.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct TOutcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TOutcome RunHost(std::vector<std::string> args) {
  const std::string stem = ::testing::TempDir() + "/harlix-dbx-query." + std::to_string(getpid());
  const std::string outPath = stem + ".out", errPath = stem + ".err";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("HARLIX_DBX_QUERY_TEST_PW=pw_scram");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{HARLIX_DBX_QUERY_EXE, "--password-env", "HARLIX_DBX_QUERY_TEST_PW",
                               std::string("HostName=") + PgEnv("HARLIX_PG_HOST") + ":" + PgEnv("HARLIX_PG_PORT"),
                               std::string("Database=") + PgEnv("HARLIX_PG_DB"), "User_Name=harlix_scram",
                               "SSLMode=verify-ca", std::string("SSLCACert=") + PgEnv("HARLIX_PG_CA")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  TOutcome o;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  o.Out = Slurp(outPath);
  o.Err = Slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return o;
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
