// The PostgreSQL driver connection against the test server: plain, UseSSL and verify-full
// logins seen in pg_stat_ssl, refused logins answering dbxrInvalidLogin with the server's
// message, a schema set twice sending one SET, and a terminated backend reconnected only
// outside a transaction.
#include "pelquin.h"

#include "KyProps.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

NativeInt Text(const UnicodeString& s) { return reinterpret_cast<NativeInt>(s.c_str()); }

std::string LastError(TKySQLConnection& c) {
  std::array<WideChar, 1024> buffer{};
  c.getErrorMessage(buffer.data(), sizeof buffer);
  return ToUtf8(UnicodeString(buffer.data()));
}

UnicodeString Env(const char* name) { return FromUtf8(PgEnv(name) ? PgEnv(name) : ""); }

// HostName host:port as the framework passes it, and the database as the server text.
struct TLogin {
  const char16_t* User = u"harlix_trust";
  const char16_t* Password = u"";
  const char16_t* SSLMode = u"disable";
  bool WithCA = false;
};

Word Connect(TPgConnection& c, const TLogin& login) {
  const UnicodeString host = Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_PORT");
  EXPECT_EQ(c.SetOption(10, Text(host)), dbxrSuccess);
  EXPECT_EQ(c.SetOption(504, Text(login.SSLMode)), dbxrSuccess);
  if (login.WithCA) {
    const UnicodeString ca = Env("HARLIX_PG_CA");
    EXPECT_EQ(c.SetOption(505, Text(ca)), dbxrSuccess);
  }
  const UnicodeString database = Env("HARLIX_PG_DB");
  return c.connect(database.c_str(), login.User, login.Password);
}

UnicodeString Select(TPgConnection& c, const UnicodeString& sql) {
  return c.PgCore().SelectInternalValue(sql).value_or(u"(no row)");
}

bool SslInUse(TPgConnection& c) {
  return Select(c, u"SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") == u"t";
}

class PelquinPg : public ::testing::Test {
protected:
  void SetUp() override { HARLIX_REQUIRE_PG_SERVER(); }
};

TEST_F(PelquinPg, ConnectsPlainWithScramAndReadsItsSettings) {
  TPgConnection c(0);
  ASSERT_EQ(Connect(c, {u"harlix_scram", u"pw_scram"}), dbxrSuccess) << LastError(c);
  EXPECT_EQ(c.UserName(), u"harlix_scram");
  EXPECT_EQ(Select(c, u"SELECT current_user"), u"harlix_scram");
  EXPECT_EQ(Select(c, u"SELECT current_database()"), Env("HARLIX_PG_DB"));
  EXPECT_FALSE(SslInUse(c));
  EXPECT_EQ(c.disconnect(), dbxrSuccess);
  EXPECT_FALSE(c.GetCoreConnection()->GetConnected());
  EXPECT_TRUE(c.HostName().empty());
}

TEST_F(PelquinPg, UseSSLGivesATlsConnection) {
  for (const bool custom : {false, true}) {
    SCOPED_TRACE(custom ? "Custom String" : "option UseSSL");
    TPgConnection c(0);
    const UnicodeString host = Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_PORT");
    ASSERT_EQ(c.SetOption(10, Text(host)), dbxrSuccess);
    if (custom) {
      ASSERT_EQ(c.SetOption(31, Text(u"UseSSL=True")), dbxrSuccess);
    } else {
      ASSERT_EQ(c.SetOption(407, 1), dbxrSuccess);
    }
    const UnicodeString database = Env("HARLIX_PG_DB");
    ASSERT_EQ(c.connect(database.c_str(), u"harlix_trust", u""), dbxrSuccess) << LastError(c);
    EXPECT_TRUE(SslInUse(c));
  }
}

TEST_F(PelquinPg, VerifyFullChecksTheServerAgainstTheCA) {
  TPgConnection c(0);
  ASSERT_EQ(Connect(c, {u"harlix_ssl", u"pw_ssl", u"verify-full", true}), dbxrSuccess) << LastError(c);
  EXPECT_TRUE(SslInUse(c));

  // Without the CA the server cannot be verified: refused, not downgraded.
  TPgConnection unverified(0);
  EXPECT_EQ(Connect(unverified, {u"harlix_ssl", u"pw_ssl", u"verify-full", false}), dbxrFailure);
  EXPECT_FALSE(LastError(unverified).empty());
  EXPECT_FALSE(unverified.GetCoreConnection()->GetConnected());
}

TEST_F(PelquinPg, ABadSSLModeIsRefusedBeforeAnyConnect) {
  TPgConnection c(0);
  EXPECT_EQ(c.SetOption(504, Text(u"verify_full")), dbxrFailure);
  EXPECT_NE(LastError(c).find("verify-full"), std::string::npos) << LastError(c);
  EXPECT_EQ(c.SetOption(31, Text(u"SSLMode=requir")), dbxrBadCustomString);
}

TEST_F(PelquinPg, RefusedLoginsAnswerInvalidLoginWithTheServersMessage) {
  struct {
    TLogin Login;
    const char* State;
    const char* Message;
  } const cases[] = {
      // Wrong password: 28P01.
      {{u"harlix_scram", u"not the password"}, "28P01", "password authentication failed"},
      // A TLS-only role over a plain connection: pg_hba rejects it with 28000.
      {{u"harlix_ssl", u"pw_ssl"}, "28000", "pg_hba.conf rejects connection"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.State);
    TPgConnection c(0);
    EXPECT_EQ(Connect(c, t.Login), dbxrInvalidLogin);
    EXPECT_NE(LastError(c).find(t.Message), std::string::npos) << LastError(c);
    EXPECT_FALSE(c.InConnectError());
    EXPECT_FALSE(c.GetCoreConnection()->GetConnected());
  }
}

std::string ServerLog() {
  const char* path = PgEnv("HARLIX_PG_LOG");
  std::ifstream in(path ? path : "");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server log lines of backend pid that mention needle.
int LogCount(const std::string& pid, const std::string& needle) {
  std::istringstream in(ServerLog());
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("[" + pid + "]") != std::string::npos && line.find(needle) != std::string::npos) ++count;
  return count;
}

TEST_F(PelquinPg, TheSameSchemaTwiceSendsOneSet) {
  if (!PgEnv("HARLIX_PG_LOG")) GTEST_SKIP() << "no server log";
  TPgConnection c(0);
  ASSERT_EQ(Connect(c, {}), dbxrSuccess) << LastError(c);
  const std::string pid = ToUtf8(Select(c, u"SELECT pg_backend_pid()"));
  const std::string marker = "harlix_pelquin_schema";
  ASSERT_EQ(c.SetOption(28, Text(FromUtf8(marker))), dbxrSuccess) << LastError(c);
  ASSERT_EQ(c.SetOption(28, Text(FromUtf8(marker))), dbxrSuccess) << LastError(c);
  EXPECT_EQ(Select(c, u"SHOW search_path"), FromUtf8(marker));
  // The statement log is written as the backend runs; the last statement marks the end.
  Select(c, u"SELECT 'harlix_pelquin_end'");
  int count = 0;
  for (int i = 0; i < 50; ++i) {
    if (LogCount(pid, "harlix_pelquin_end") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  count = LogCount(pid, "search_path TO " + marker);
  if (count == 0) count = LogCount(pid, "search_path TO \"" + marker);
  EXPECT_EQ(count, 1);
  // Back to public: one more.
  ASSERT_EQ(c.SetOption(28, Text(u"")), dbxrSuccess);
  EXPECT_EQ(c.SchemaName(), u"public");
  EXPECT_EQ(Select(c, u"SHOW search_path"), u"public");
}

// Terminates the backend of c from another session and waits until it is gone.
void TerminateBackend(TPgConnection& c) {
  const UnicodeString pid = Select(c, u"SELECT pg_backend_pid()");
  TPgConnection killer(0);
  ASSERT_EQ(Connect(killer, {}), dbxrSuccess) << LastError(killer);
  ASSERT_EQ(Select(killer, u"SELECT pg_terminate_backend(" + pid + u")"), u"t");
  for (int i = 0; i < 100; ++i) {
    if (Select(killer, u"SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == u"0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "backend " << ToUtf8(pid) << " still there";
}

TEST_F(PelquinPg, ATerminatedBackendIsReconnectedOnlyOutsideATransaction) {
  TPgConnection c(0);
  ASSERT_EQ(Connect(c, {}), dbxrSuccess) << LastError(c);
  const UnicodeString before = Select(c, u"SELECT pg_backend_pid()");
  TerminateBackend(c);
  // The statement that meets the closed session fails; the connection comes back.
  try {
    Select(c, u"SELECT 1");
  } catch (...) {
  }
  ASSERT_TRUE(c.GetCoreConnection()->GetConnected());
  const UnicodeString after = Select(c, u"SELECT pg_backend_pid()");
  EXPECT_NE(after, before);

  const TTransactionDesc desc{};
  ASSERT_EQ(c.beginTransaction(desc), dbxrSuccess) << LastError(c);
  TerminateBackend(c);
  EXPECT_ANY_THROW(Select(c, u"SELECT 1"));
  // The transaction's work is gone: no silent new session under it.
  EXPECT_ANY_THROW(Select(c, u"SELECT pg_backend_pid()"));

  // With Reconnect off no reconnect either.
  TPgConnection off(0);
  ASSERT_EQ(off.SetOption(106, 0), dbxrSuccess);
  ASSERT_EQ(Connect(off, {}), dbxrSuccess) << LastError(off);
  TerminateBackend(off);
  EXPECT_ANY_THROW(Select(off, u"SELECT 1"));
  EXPECT_ANY_THROW(Select(off, u"SELECT pg_backend_pid()"));
}

}  // namespace
