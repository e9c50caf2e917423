// The protocol 2.0 engine against the test server: PostgreSQL 14 and later speak only 3.0,
// and refuse a 2.0 startup packet with a fatal error in the old text form, which the engine
// must read as such (not as a 3.0 message) and report as the server's fatal EPgError.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UnicodeString W(const char* s) { return FromUtf8(s ? s : ""); }

struct RefusalCase {
  const char* Name;
  const char* PortVariable;
  _TSSLMode Mode;
};

class PgProtocol20ServerTest : public ::testing::TestWithParam<RefusalCase> {
protected:
  void SetUp() override { HARLIX_REQUIRE_PG_SERVER(); }
};

TEST_P(PgProtocol20ServerTest, StartupIsRefusedWithTheServersFatalErrorInTextForm) {
  const RefusalCase& c = GetParam();
  TPgSQLProtocol20 p;
  p.SetUseUnicode(true);
  TSSLOptions tls;
  tls.SetCA(W(PgEnv("HARLIX_PG_CA")));
  p.SetSSLOptions(c.Mode, &tls);
  try {
    p.Connect(W(PgEnv("HARLIX_PG_HOST")), PgEnvPort(c.PortVariable), 30,
              W(PgEnv("HARLIX_PG_DB") ? PgEnv("HARLIX_PG_DB") : "harlix_utf8"), u"harlix_trust", u"", u"harlix-2.0");
    FAIL() << "a 2.0 conversation was accepted";
  } catch (const EPgError& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported frontend protocol 2.0: server supports 3.0 to 3.0");
    EXPECT_EQ(e.Severity(), sFatal);
    EXPECT_TRUE(e.IsFatalError());
    // A text error carries no SQLSTATE.
    EXPECT_TRUE(e.ErrorCode().empty());
  }
  // Nothing of the refused conversation stays open.
  EXPECT_EQ(p.Net()->Vio(), nullptr);
}

const RefusalCase kRefusals[] = {
    {"plain", "HARLIX_PG_NOSSL_PORT", _smDisable},
    // The SSL request is the same in both versions; the refusal then comes over TLS.
    {"tls", "HARLIX_PG_PORT", _smVerifyFull},
};

INSTANTIATE_TEST_SUITE_P(Channels, PgProtocol20ServerTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
