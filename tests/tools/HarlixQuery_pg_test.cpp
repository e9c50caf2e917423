// The harlix-query program (the protocol engine's own tool) against the test server: its
// table, NULL and empty values, several results, the server's errors with their SQLSTATE and
// exit codes.
#include "PgTestEnv.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef HARLIX_QUERY_EXE
#error "HARLIX_QUERY_EXE: path of the harlix-query program"
#endif

namespace {

using Outcome = TProgramOutcome;

// Runs the program with args; the password goes through the environment only.
Outcome RunQuery(const std::vector<std::string>& args, const std::string& password) {
  // The variable name must match the one Args passes with --password-env. RunProgram adds this
  // entry to the inherited environment.
  return RunProgram(HARLIX_QUERY_EXE, args, {"HARLIX_QUERY_TEST_PW=" + password});
}

// Base fixture of the tests here: it checks for the server and builds the command line. It keeps
// no state, and every RunQuery starts a new process with its own connection, so temporary tables
// need no clean-up.
class HarlixQueryTest : public ::testing::Test {
protected:
  // The macro returns from the function it stands in, so it is used directly in SetUp; after a
  // skip or a fatal failure there, GoogleTest does not run the test body.
  void SetUp() override { HARLIX_REQUIRE_PG_SERVER(); }

  // The demo's connection: harlix_scram over TLS, verify-full against the test CA.
  static std::vector<std::string> Args(const std::string& sql, const char* host = "localhost",
                                       const char* database = nullptr) {
    const char* db = database ? database : PgEnv("HARLIX_PG_DB");
    // The vector holds std::string, which must not be built from a null pointer, hence the
    // fallbacks for database and CA. With an empty --ca value the tool sets no CA.
    return {"--host",         host,
            "--port",         std::to_string(PgEnvPort("HARLIX_PG_PORT")),
            "--user",         "harlix_scram",
            "--password-env", "HARLIX_QUERY_TEST_PW",
            "--database",     db ? db : "harlix_utf8",
            "--sslmode",      "verify-full",
            "--ca",           PgEnv("HARLIX_PG_CA") ? PgEnv("HARLIX_PG_CA") : "",
            sql};
  }
};

// One SQL text and the exact standard output it must give; name becomes part of the test's name.
struct TableCase {
  const char* name;
  const char* sql;
  const char* expected;
};

// The values do not vary between runs: now() is fixed within a transaction, so the difference is
// 00:00:00. A separator has two dashes more than its column is wide, so the 32 hex digits of an
// md5 stand over 34 dashes. The last column is not padded, so lines carry no trailing blanks. In
// the last case only the final command of the text is reported.
const TableCase kTables[] = {
    {"DemoQuery",
     "SELECT n, md5(n::text) AS hash, now() - now() AS zero, NULLIF(n, 3) AS maybe FROM generate_series(1,5) n",
     " n | hash                             | zero     | maybe\n"
     "---+----------------------------------+----------+-------\n"
     " 1 | c4ca4238a0b923820dcc509a6f75849b | 00:00:00 | 1\n"
     " 2 | c81e728d9d4c2f636f067f89cc14862c | 00:00:00 | 2\n"
     " 3 | eccbc87e4b5ce2fe28308fd9f2a7baf3 | 00:00:00 | NULL\n"
     " 4 | a87ff679a2f3e71d9181a67b7542122c | 00:00:00 | 4\n"
     " 5 | e4da3b7fbbce2345d7772b0674a318d5 | 00:00:00 | 5\n"
     "(5 rows)\n"},
    // An empty text is not NULL; widths count characters, not bytes.
    {"EmptyNullAndWideCharacters", "SELECT '' AS e, NULL::text AS n, 'caf\xC3\xA9' AS w",
     " e | n    | w\n"
     "---+------+------\n"
     "   | NULL | caf\xC3\xA9\n"
     "(1 row)\n"},
    {"NoRows", "SELECT 1 AS one WHERE false",
     " one\n"
     "-----\n"
     "(0 rows)\n"},
    {"TwoResults", "SELECT 1 AS a; SELECT 2 AS b, 3 AS c",
     " a\n"
     "---\n"
     " 1\n"
     "(1 row)\n"
     "\n"
     " b | c\n"
     "---+---\n"
     " 2 | 3\n"
     "(1 row)\n"},
    {"AnEmptyResultBetweenTwo", "SELECT 1 AS a; SELECT 2 AS b WHERE false; SELECT 3 AS c",
     " a\n"
     "---\n"
     " 1\n"
     "(1 row)\n"
     "\n"
     " b\n"
     "---\n"
     "(0 rows)\n"
     "\n"
     " c\n"
     "---\n"
     " 3\n"
     "(1 row)\n"},
    {"CommandWithoutRows", "CREATE TEMP TABLE q (a int); INSERT INTO q SELECT generate_series(1, 3)", "INSERT (3 rows)\n"},
};

class HarlixQueryTableTest : public HarlixQueryTest, public ::testing::WithParamInterface<TableCase> {};

// Standard error must be empty too, so a notice from the server would also fail the case.
TEST_P(HarlixQueryTableTest, PrintsTheResult) {
  const Outcome o = RunQuery(Args(GetParam().sql), "pw_scram");
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_EQ(o.Out, GetParam().expected);
  EXPECT_EQ(o.Err, "");
}

// GoogleTest needs unique names of letters, digits and underscores here, which the case names must
// keep to.
INSTANTIATE_TEST_SUITE_P(Tables, HarlixQueryTableTest, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

// pg_stat_ssl has a row per backend, and filtering on the session's own pid makes the server
// itself say whether this connection is encrypted.
TEST_F(HarlixQueryTest, ServerVersionOverVerifiedTls) {
  const Outcome o =
      RunQuery(Args("SELECT version() AS v, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "pw_scram");
  ASSERT_EQ(o.ExitCode, 0) << o.Err;
  // The line break before the cell ties the match to the start of a row, without fixing the
  // server's version.
  EXPECT_NE(o.Out.find("\n PostgreSQL "), std::string::npos) << o.Out;
  // ssl is the last column, so its "t" is followed directly by the end of the row and the count.
  EXPECT_NE(o.Out.find(" | t\n(1 row)\n"), std::string::npos) << o.Out;
}

// stderrHas is a part of the expected error text, not the whole of it; password and host vary so
// that login and certificate failures fit in the same table.
struct ErrorCase {
  const char* name;
  const char* sql;
  const char* password;
  const char* host;
  const char* stderrHas;
};

// Server errors are matched with severity, text and SQLSTATE up to the line end. The certificate
// case fails in the TLS handshake, before the server can report anything, so only the reason is
// matched.
const ErrorCase kErrors[] = {
    {"DivisionByZero", "SELECT 1/0", "pw_scram", "localhost", "ERROR:  division by zero (SQLSTATE 22012)\n"},
    {"UnknownTable", "SELECT * FROM no_such_table", "pw_scram", "localhost",
     "ERROR:  relation \"no_such_table\" does not exist (SQLSTATE 42P01)\n"},
    {"WrongPassword", "SELECT 1", "wrong", "localhost",
     "FATAL:  password authentication failed for user \"harlix_scram\" (SQLSTATE 28P01)\n"},
    // The server's address in its IPv6 form reaches it, but the certificate names only
    // localhost and the IPv4 address.
    {"HostNameNotInTheCertificate", "SELECT 1", "pw_scram", "::ffff:127.0.0.1", "certificate verify failed"},
};

class HarlixQueryErrorTest : public HarlixQueryTest, public ::testing::WithParamInterface<ErrorCase> {};

// Exit code 1 tells a failed run from a bad command line, which gives 2. Standard output stays
// empty because these texts fail before a table is printed.
TEST_P(HarlixQueryErrorTest, ReportsOnStderrAndExitsWithOne) {
  const ErrorCase& c = GetParam();
  const Outcome o = RunQuery(Args(c.sql, c.host), c.password);
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_NE(o.Err.find(c.stderrHas), std::string::npos) << o.Err;
  EXPECT_EQ(o.Out, "");
}

INSTANTIATE_TEST_SUITE_P(Errors, HarlixQueryErrorTest, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// The tool speaks UTF-8; in a LATIN1 database an 'é' must still be stored as one character.
TEST_F(HarlixQueryTest, NonAsciiTextInTheLatin1Database) {
  const char* latin1 = PgEnv("HARLIX_PG_DB_LATIN1") ? PgEnv("HARLIX_PG_DB_LATIN1") : "harlix_latin1";
  // In LATIN1 chr(233) is the single byte E9, an 'é'. A length of 4 and a true comparison show
  // that the two UTF-8 bytes C3 A9 were converted on the way in; stored unconverted they would
  // count as two characters and give 5.
  const Outcome o = RunQuery(Args("CREATE TEMP TABLE l (v text); INSERT INTO l VALUES ('caf\xC3\xA9'); "
                                  "SELECT v, length(v) AS n, v = 'caf' || chr(233) AS same FROM l",
                                  "localhost", latin1),
                             "pw_scram");
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  // The first column is 4 characters wide and gets 6 dashes, though its value takes 5 bytes.
  EXPECT_EQ(o.Out,
            " v    | n | same\n"
            "------+---+------\n"
            " caf\xC3\xA9 | 4 | t\n"
            "(1 row)\n");
  // The tool has told the server what it speaks.
  const Outcome shown = RunQuery(Args("SHOW client_encoding", "localhost", latin1), "pw_scram");
  // This is a second connection, so the setting has to be made anew by the tool each time it
  // connects.
  EXPECT_EQ(shown.Out,
            " client_encoding\n"
            "-----------------\n"
            " UTF8\n"
            "(1 row)\n");
}

// The right password is also in the environment, so the refusal can only come from the --password
// option.
TEST_F(HarlixQueryTest, PasswordIsNeverTakenFromTheCommandLine) {
  std::vector<std::string> args = Args("SELECT 1");
  // Placed first, so the parser meets it before the other options and the SQL text.
  args.insert(args.begin(), {"--password", "pw_scram"});
  const Outcome o = RunQuery(args, "pw_scram");
  EXPECT_EQ(o.ExitCode, 2);
  // The message has to point the user to the option that is accepted.
  EXPECT_NE(o.Err.find("--password-env"), std::string::npos) << o.Err;
  EXPECT_EQ(o.Out, "");
}

}  // namespace
