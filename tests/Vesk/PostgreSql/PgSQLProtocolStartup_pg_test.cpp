// Connection start-up against the test server: every login method of its roles, every SSL
// mode (TLS as the server's pg_stat_ssl reports it), the server's errors for wrong
// passwords, the checks of verify-ca and verify-full, and a cluster without TLS.
#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "KyVio.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string Text(const UnicodeString& s) { return ToUtf8(s); }
// Null becomes an empty string, so the result of PgEnv can be passed straight in even where the
// variable is not set, as SetUp does for the host and the CA path.
UnicodeString W(const char* s) { return FromUtf8(s ? s : ""); }

// VerifyModesNeedACaFile builds its expected error text from these names, so they must match the
// client's spelling, hyphens included. The question mark is for a value outside the switch.
const char* ModeName(_TSSLMode m) {
  switch (m) {
    case _smDisable: return "disable";
    case _smRequire: return "require";
    case _smPrefer: return "prefer";
    case _smAllow: return "allow";
    case _smVerifyCA: return "verify-ca";
    case _smVerifyFull: return "verify-full";
  }
  return "?";
}

class PgStartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    Host = W(PgEnv("HARLIX_PG_HOST"));
    Port = PgEnvPort("HARLIX_PG_PORT");
    // NoSslCluster takes 0 as the sign that there is no second cluster and skips itself.
    NoSslPort = PgEnvPort("HARLIX_PG_NOSSL_PORT");
    Db = W(PgEnv("HARLIX_PG_DB") ? PgEnv("HARLIX_PG_DB") : "harlix_utf8");
    Ca.SetCA(W(PgEnv("HARLIX_PG_CA")));
  }

  // Makes a new engine for each call, so no state passes from one login to the next. Port 0 and an
  // empty host stand for the fixture's own values. The caller owns the connected engine; when
  // Connect throws, the engine is destroyed while the exception leaves, so a test that must look
  // at it afterwards has to build its own.
  std::unique_ptr<TPgSQLProtocol30> Connect(const char* user, const char* password, _TSSLMode mode,
                                            const TSSLOptions* options = nullptr, int port = 0,
                                            const UnicodeString& host = {}, const char* appName = "harlix-auth",
                                            TIPVersion ipVersion = ivIPv4) {
    auto p = std::make_unique<TPgSQLProtocol30>();
    p->SetUseUnicode(true);
    p->SetClientEncoding(Encoding::UTF8());
    // The mode has to be known before Connect, because TLS is negotiated at the very start of the
    // connection. Null options are enough for modes that check no certificate.
    p->SetSSLOptions(mode, options);
    p->Connect(host.empty() ? Host : host, port ? port : Port, 30, Db, W(user), W(password), W(appName), ipVersion);
    return p;
  }

  // Gives the first value of a one-row result as UTF-8. The row count is an EXPECT, so the test
  // goes on after a wrong count; with no row the result is an empty string instead of a read of
  // row 0.
  static std::string Query(TPgSQLProtocol& p, const char* sql) {
    TPgSQLResultSet rs(&p);
    rs.Open(W(sql));
    EXPECT_EQ(rs.RecordsCount(), 1) << sql;
    return rs.RecordsCount() > 0 ? Text(rs.GetValue(0, 0)) : std::string();
  }

  // The view has one row per backend, and the filter picks this session's. The boolean arrives as
  // the text t or f, and it is the server's view of the connection, not the client's belief about
  // it.
  static std::string SslInUse(TPgSQLProtocol& p) {
    return Query(p, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  }

  UnicodeString Host;
  int Port = 0;
  int NoSslPort = 0;
  UnicodeString Db;
  // Holds just the CA path. Tests that need more settings, such as a client certificate, copy it
  // first.
  TSSLOptions Ca;
};

// ---- One role per login method ---------------------------------------------------------------

struct RoleCase {
  const char* user;
  const char* password;
  _TSSLMode mode;
  const char* ssl;  // pg_stat_ssl.ssl of the session
};

// Rows may share a user and differ in mode, as harlix_scram does, so neither field alone
// identifies a row. The prefer row expects t because this server agrees to TLS when asked. No row
// uses a verifying mode, since the test passes no options and thus no CA.
const RoleCase kRoles[] = {
    {"harlix_trust", "", _smDisable, "f"},
    {"harlix_password", "pw_password", _smDisable, "f"},
    {"harlix_md5", "pw_md5", _smDisable, "f"},
    {"harlix_scram", "pw_scram", _smDisable, "f"},
    // TLS: the server offers SCRAM-SHA-256-PLUS and the client binds to its certificate.
    {"harlix_scram", "pw_scram", _smRequire, "t"},
    {"harlix_md5", "pw_md5", _smPrefer, "t"},
    {"harlix_password", "pw_password", _smRequire, "t"},
    {"harlix_ssl", "pw_ssl", _smRequire, "t"},
};

class PgRoleTest : public PgStartupTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(PgRoleTest, LogsInAndIsReady) {
  const RoleCase& c = GetParam();
  auto p = Connect(c.user, c.password, c.mode);
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Query(*p, "SELECT current_user"), c.user);
  EXPECT_EQ(SslInUse(*p), c.ssl);
  EXPECT_EQ(Query(*p, "SELECT current_setting('application_name')"), "harlix-auth");
  // The client learned its PID from the start-up messages; the server's own answer must be the
  // same number.
  EXPECT_EQ(std::to_string(p->GetBackendPID()), Query(*p, "SELECT pg_backend_pid()"));
  EXPECT_FALSE(p->GetServerParameter(u"server_version").empty());
  // rfind with position 0 can match only at the start, so 0 means "begins with" and anything else
  // gives npos.
  EXPECT_EQ(Text(p->ServerVersionFull()).rfind("PostgreSQL ", 0), 0u);
  EXPECT_GE(p->MajorServerVersion(), 10);
  // The short version must begin with the major number, as 16.2 begins with 16.
  EXPECT_EQ(Text(p->ServerVersion()).rfind(std::to_string(p->MajorServerVersion()), 0), 0u);
  EXPECT_FALSE(p->IsRedshiftServer());
  p->Disconnect();
  EXPECT_EQ(p->Net()->Vio(), nullptr);
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique. The
// mode is therefore part of the name: harlix_scram gives both harlix_scram_disable and
// harlix_scram_require. The loop would turn the hyphen of verify-ca into an underscore.
INSTANTIATE_TEST_SUITE_P(Roles, PgRoleTest, ::testing::ValuesIn(kRoles), [](const auto& info) {
  std::string n = std::string(info.param.user) + "_" + ModeName(info.param.mode);
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Records which SCRAM variant the engine chose.
class TRecordingEngine : public TPgSQLProtocol30 {
public:
  // The engine calls this virtual method during Connect, so the override sees the choice already
  // made, notes it and lets the base class run the real exchange with unchanged arguments.
  void AuthenticateScram(const UnicodeString& userName, const UnicodeString& password, bool channelBinding) override {
    ++ScramExchanges;
    ChannelBinding = channelBinding;
    TPgSQLProtocol30::AuthenticateScram(userName, password, channelBinding);
  }
  int ScramExchanges = 0;
  bool ChannelBinding = false;
};

TEST_F(PgStartupTest, ScramBindsToTheChannelExactlyWhenItIsTls) {
  for (_TSSLMode mode : {_smDisable, _smRequire}) {
    TRecordingEngine p;
    p.SetUseUnicode(true);
    p.SetSSLOptions(mode, nullptr);
    p.Connect(Host, Port, 30, Db, u"harlix_scram", u"pw_scram", u"");
    EXPECT_EQ(p.ScramExchanges, 1);
    // The server checks the binding data: a wrong certificate hash would have failed.
    EXPECT_EQ(p.ChannelBinding, mode == _smRequire) << ModeName(mode);
    EXPECT_EQ(SslInUse(p), mode == _smRequire ? "t" : "f");
  }
}

// Refuses the -PLUS mechanism the server offers, as a man in the middle stripping it from
// the offer would make the client do.
class TNoBindingEngine : public TPgSQLProtocol30 {
public:
  // Drops the engine's choice and passes false, whatever the channel is. The rest of the exchange
  // is the base class's.
  void AuthenticateScram(const UnicodeString& userName, const UnicodeString& password, bool) override {
    TPgSQLProtocol30::AuthenticateScram(userName, password, false);
  }
};

TEST_F(PgStartupTest, ScramWithoutBindingOverTlsTellsTheServerItCouldBind) {
  // The GS2 header "y,,": a server that can bind sees the downgrade and refuses.
  TNoBindingEngine p;
  p.SetUseUnicode(true);
  p.SetSSLOptions(_smRequire, nullptr);
  try {
    p.Connect(Host, Port, 30, Db, u"harlix_scram", u"pw_scram", u"");
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // cannot swallow it.
    FAIL() << "the server accepted a downgraded exchange";
  } catch (const EPgError& e) {
    EXPECT_EQ(std::string(e.what()), "SCRAM channel binding negotiation error");
    EXPECT_EQ(e.Severity(), sFatal);
  }
  // Over a plain channel the same engine sends "n,," and logs in.
  TNoBindingEngine plain;
  plain.SetUseUnicode(true);
  plain.Connect(Host, Port, 30, Db, u"harlix_scram", u"pw_scram", u"");
  EXPECT_EQ(plain.ProtocolState(), psIsReadyForQuery);
}

TEST_F(PgStartupTest, ScramPlusOverTlsWithEveryVerifyingMode) {
  TSSLOptions opts = Ca;
  for (_TSSLMode mode : {_smVerifyCA, _smVerifyFull}) {
    auto p = Connect("harlix_scram", "pw_scram", mode, &opts);
    EXPECT_EQ(SslInUse(*p), "t") << ModeName(mode);
  }
  // verify-full by name as well as by address: the certificate holds both.
  auto p = Connect("harlix_scram", "pw_scram", _smVerifyFull, &opts, 0, u"localhost");
  EXPECT_EQ(SslInUse(*p), "t");
}

// ---- The hostssl-only role in each mode -------------------------------------------------------

TEST_F(PgStartupTest, HostSslRoleInEveryMode) {
  // All five modes must end encrypted, though by different ways: allow gets there with its second
  // attempt, prefer because the server accepts the request, the others because they insist on it.
  for (_TSSLMode mode : {_smAllow, _smPrefer, _smRequire, _smVerifyCA, _smVerifyFull}) {
    auto p = Connect("harlix_ssl", "pw_ssl", mode, &Ca);
    EXPECT_EQ(SslInUse(*p), "t") << ModeName(mode);
  }
  try {
    Connect("harlix_ssl", "pw_ssl", _smDisable);
    FAIL() << "a plain connection of the hostssl role";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.Severity(), sFatal);
    // SQLSTATE 28000 is an invalid authorization, not the 28P01 of a wrong password: the server
    // turns the role away for its kind of connection.
    EXPECT_EQ(Text(e.ErrorCode()), "28000") << e.what();
  }
}

TEST_F(PgStartupTest, AllowFirstTriesPlainThenTls) {
  // A role that may log in plainly stays plain with allow.
  auto plain = Connect("harlix_scram", "pw_scram", _smAllow);
  EXPECT_EQ(SslInUse(*plain), "f");
  // A role that must use TLS gets a second attempt with it.
  auto tls = Connect("harlix_ssl", "pw_ssl", _smAllow);
  EXPECT_EQ(SslInUse(*tls), "t");
}

// ---- Certificate checks -------------------------------------------------------------------------

TEST_F(PgStartupTest, VerifyModesNeedACaFile) {
  TSSLOptions noCa;
  for (_TSSLMode mode : {_smVerifyCA, _smVerifyFull}) {
    // There are two ways to lack a CA: no options at all, and options whose CA was never set. The
    // casts give both list elements the same pointer type, which the braced list needs.
    for (const TSSLOptions* opts : {static_cast<const TSSLOptions*>(nullptr), &static_cast<const TSSLOptions&>(noCa)}) {
      try {
        Connect("harlix_scram", "pw_scram", mode, opts);
        FAIL() << ModeName(mode);
      } catch (const EPgError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("SSL mode ") + ModeName(mode) + " requires a CA certificate file");
      }
    }
  }
}

TEST_F(PgStartupTest, VerifyCaWithAForeignCaFails) {
  const char* foreign = PgEnv("HARLIX_PG_FOREIGN_CA");
  if (!foreign) GTEST_SKIP() << "no foreign CA";
  TSSLOptions opts;
  opts.SetCA(W(foreign));
  // Both modes check the chain, so a CA that did not sign the server's certificate must stop both
  // of them.
  for (_TSSLMode mode : {_smVerifyCA, _smVerifyFull}) {
    try {
      Connect("harlix_scram", "pw_scram", mode, &opts);
      FAIL() << ModeName(mode);
    } catch (const Exception& e) {
      // The handler takes the general Exception and looks for a single word, because the text
      // comes from the TLS check and not from a PostgreSQL error message.
      EXPECT_NE(std::string(e.what()).find("verify"), std::string::npos) << e.what();
    }
  }
}

TEST_F(PgStartupTest, VerifyFullWithAWrongHostNameFails) {
  // The server's address in its IPv6 form reaches it, but the certificate names only
  // localhost and the IPv4 address 127.0.0.1.
  const UnicodeString host = u"::ffff:127.0.0.1";
  TSSLOptions opts = Ca;
  try {
    // ivIPBoth is needed for this host: the helper's default, ivIPv4, does not fit an address in
    // IPv6 form.
    Connect("harlix_scram", "pw_scram", _smVerifyFull, &opts, 0, host, "harlix-auth", ivIPBoth);
    FAIL() << "wrong host name accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    // The first check would also hold for a bad chain; this one ties the failure to the address.
    EXPECT_NE(std::string(e.what()).find("IP address mismatch"), std::string::npos) << e.what();
  }
  // verify-ca does not look at the name.
  auto p = Connect("harlix_scram", "pw_scram", _smVerifyCA, &opts, 0, host, "harlix-auth", ivIPBoth);
  EXPECT_EQ(SslInUse(*p), "t");
}

// ---- A server without TLS ------------------------------------------------------------------------

TEST_F(PgStartupTest, NoSslCluster) {
  if (NoSslPort == 0) GTEST_SKIP() << "no second cluster";
  for (_TSSLMode mode : {_smRequire, _smVerifyCA, _smVerifyFull}) {
    try {
      // The CA is passed so that the two verifying modes get past the client's own demand for one
      // and fail on the server's refusal instead.
      Connect("harlix_scram", "pw_scram", mode, &Ca, NoSslPort);
      FAIL() << ModeName(mode);
    } catch (const EPgError& e) {
      EXPECT_EQ(std::string(e.what()), "SSL connection is not allowed") << ModeName(mode);
      EXPECT_EQ(e.Severity(), sFatal);
    }
  }
  // These modes can live without TLS: disable and allow start in the clear, and prefer goes on in
  // the clear after the server declines.
  for (_TSSLMode mode : {_smDisable, _smPrefer, _smAllow}) {
    auto p = Connect("harlix_scram", "pw_scram", mode, nullptr, NoSslPort);
    EXPECT_EQ(SslInUse(*p), "f") << ModeName(mode);
  }
}

// ---- Wrong passwords -------------------------------------------------------------------------------

TEST_F(PgStartupTest, WrongPasswordsGiveTheServersError) {
  struct {
    const char* user;
    _TSSLMode mode;
  } cases[] = {{"harlix_password", _smDisable},
               {"harlix_md5", _smDisable},
               {"harlix_scram", _smDisable},
               {"harlix_scram", _smRequire},
               {"harlix_ssl", _smRequire}};
  for (auto& c : cases) {
    try {
      Connect(c.user, "not the password", c.mode);
      FAIL() << c.user;
    } catch (const EPgError& e) {
      // 28P01 is PostgreSQL's invalid_password. Code, severity and text must be the same for each
      // password method, with TLS or without.
      EXPECT_EQ(Text(e.ErrorCode()), "28P01") << c.user << ": " << e.what();
      EXPECT_EQ(e.Severity(), sFatal);
      EXPECT_EQ(std::string(e.what()), std::string("password authentication failed for user \"") + c.user + "\"");
    }
  }
}

TEST_F(PgStartupTest, UnknownDatabaseGivesTheServersError) {
  // Built by hand instead of with the helper, which would destroy the engine on the exception; the
  // last check needs it alive.
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->SetUseUnicode(true);
  try {
    p->Connect(Host, Port, 30, u"no_such_database", u"harlix_trust", u"", u"");
    FAIL();
  } catch (const EPgError& e) {
    // 3D000 means that the database does not exist. The role logs in with an empty password, so no
    // password error can come first.
    EXPECT_EQ(Text(e.ErrorCode()), "3D000") << e.what();
  }
  EXPECT_EQ(p->Net()->Vio(), nullptr);  // nothing half-open is left
}

// ---- Client certificates ------------------------------------------------------------------------------

TEST_F(PgStartupTest, ClientCertificateLogin) {
  const char* cert = PgEnv("HARLIX_PG_CLIENT_CERT");
  const char* key = PgEnv("HARLIX_PG_CLIENT_KEY");
  // A certificate is of no use without its private key, so the test needs both paths.
  if (!cert || !key) GTEST_SKIP() << "no client certificate";
  TSSLOptions opts = Ca;
  opts.SetCert(W(cert));
  opts.SetKey(W(key));
  // The password is empty, so the login has to rest on the client certificate.
  auto p = Connect("harlix_cert", "", _smVerifyFull, &opts);
  EXPECT_EQ(Query(*p, "SELECT current_user"), "harlix_cert");
  EXPECT_EQ(SslInUse(*p), "t");
}

// ---- Reconnecting one engine ---------------------------------------------------------------------------

TEST_F(PgStartupTest, OneEngineReconnects) {
  auto p = Connect("harlix_scram", "pw_scram", _smRequire);
  // Kept before the disconnect, to show later that a different backend serves the second session.
  const Integer firstPid = p->GetBackendPID();
  p->Disconnect();
  p->Disconnect();  // a second one is harmless
  p->Reset();
  // The settings are given again after Reset and before the new Connect, now with another mode,
  // role and login method.
  p->SetUseUnicode(true);
  p->SetSSLOptions(_smDisable, nullptr);
  p->Connect(Host, Port, 30, Db, u"harlix_md5", u"pw_md5", u"");
  EXPECT_NE(p->GetBackendPID(), firstPid);
  EXPECT_EQ(Query(*p, "SELECT current_user"), "harlix_md5");
  // The TLS of the first session must not carry over into the second.
  EXPECT_EQ(SslInUse(*p), "f");
  // No application name: the server's default (empty) stays.
  EXPECT_EQ(Query(*p, "SELECT current_setting('application_name')"), "");
}

}  // namespace
