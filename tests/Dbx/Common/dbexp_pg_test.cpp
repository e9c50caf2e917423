// The driver connection against the test server, over a small core connection that logs in
// through the protocol engine: a refused login keeps the server's message, a good one
// connects and disconnects, and the trace never shows the password.
#include "dbexp.h"

#include "PgEngineConnection.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> gTexts;
void Bridge(void*, const UnicodeString& message, Integer, void*) { gTexts.push_back(ToUtf8(message)); }
int gCallback = 0;

UnicodeString ErrorText(TKySQLConnection& c) {
  Word len = 0;
  c.getErrorMessageLen(len);
  std::vector<WideChar> buffer(len + 1u, u'#');
  c.getErrorMessage(buffer.data(), buffer.size() * sizeof(WideChar));
  return UnicodeString(buffer.data());
}

TEST(DbexpPg, RefusedPasswordKeepsTheServersMessage) {
  HARLIX_REQUIRE_PG_SERVER();
  TEngineConnection c;
  EXPECT_EQ(c.connect(u"", u"harlix_scram", u"not the password"), dbxrFailure);
  EXPECT_FALSE(c.InConnectError());
  EXPECT_FALSE(c.Core().GetConnected());
  EXPECT_EQ(ToUtf8(ErrorText(c)), "password authentication failed for user \"harlix_scram\"");
  // The server reports a wrong password as 28P01, not as 28000.
  EXPECT_EQ(c.SQLState, "28P01");
}

TEST(DbexpPg, ConnectAndDisconnectWithTheTraceOn) {
  HARLIX_REQUIRE_PG_SERVER();
  FreeZerithClient();
  gTexts.clear();
  TEngineConnection c;
  c.SetDBXCallbackFunc(&Bridge);
  // A monitor port where nobody listens: events are queued and dropped.
  ASSERT_EQ(c.SetOption(107, reinterpret_cast<NativeInt>(u"127.0.0.1")), 0);
  ASSERT_EQ(c.SetOption(108, 1), 0);
  ASSERT_EQ(c.SetOption(eConnCallBack, reinterpret_cast<NativeInt>(&gCallback)), 0);
  const char* db = PgEnv("HARLIX_PG_DB");
  const UnicodeString database = FromUtf8(db ? db : "harlix_utf8");
  ASSERT_EQ(c.connect(database.c_str(), u"harlix_scram", u"pw_scram"), 0) << ToUtf8(c.ErrorMessage());
  EXPECT_TRUE(c.Core().GetConnected());
  ASSERT_NE(c.Core().Engine(), nullptr);
  EXPECT_EQ(c.disconnect(), 0);
  EXPECT_FALSE(c.Core().GetConnected());
  ASSERT_EQ(gTexts.size(), 2u);
  EXPECT_EQ(gTexts[0], "Connect: user \"harlix_scram\", server \"" + ToUtf8(database) + "\"");
  for (const std::string& text : gTexts) EXPECT_EQ(text.find("pw_scram"), std::string::npos);
  FreeZerithClient();
}

}  // namespace
