// End to end: the framework stand-in loads the generation-29 Linux package, creates the
// driver, whose loader loads the built libharlix41.so by the package's properties, connects
// over TLS with a SCRAM role and reads rows through the provider context.
#include "DbxDynalink.h"
#include "DbxMetaData.h"
#include "DbxPackages.h"
#include "FlatApiRequired.h"
#include "PgTestEnv.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a freshly loaded package, a host context and the driver looked up through both,
// then opens its own connection from ScramOverTls and works through a provider context over it.
// Driver is a borrowed pointer, while the unique_ptr members own what they hold.
class PackageEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_FLAT_API();
    HARLIX_REQUIRE_PG_SERVER();
    Package = TDBXPackage::Load(HARLIX_PACKAGE_290);
    Context = std::make_unique<TDBXHostContext>(kDriverDir);
    TDBXDriverDef def{Context.get(), u"BrenlowPostgreSQL", nullptr};
    Driver = &TDBXDriverRegistry::GetDriver(def);
  }
  // The connection is released while the package that supplied its driver is still held. Context
  // is left to the fixture's destructor, so it outlives both.
  void TearDown() override {
    Connection.reset();
    Package.reset();
  }

  // Returns a reference to the fixture's own member, so it stays valid for the whole test. The
  // port travels inside HostName, as in "localhost:5432".
  const TDBXProperties& ScramOverTls() {
    TDBXProperties& p = FConnectionProperties;
    p.SetValue(u"HostName", FromUtf8(std::string(PgEnv("HARLIX_PG_HOST")) + ":" +
                                     PgEnv("HARLIX_PG_PORT")));
    p.SetValue(u"Database", FromUtf8(PgEnv("HARLIX_PG_DB")));
    p.SetValue(u"User_Name", u"harlix_scram");
    p.SetValue(u"Password", u"pw_scram");
    p.SetValue(u"SSLMode", u"REQUIRE");
    p.SetValue(u"SSLCACert", FromUtf8(PgEnv("HARLIX_PG_CA")));
    return p;
  }

  std::unique_ptr<TDBXPackage> Package;
  std::unique_ptr<TDBXHostContext> Context;
  TDBXDriver* Driver = nullptr;
  std::unique_ptr<TDBXConnection> Connection;
  TDBXProperties FConnectionProperties;
};

TEST_F(PackageEndToEnd, ConnectsWithScramOverTlsAndReadsRows) {
  EXPECT_EQ(Driver->DriverProperties().GetValue(u"DriverPackageLoader"),
            u"TDBXDynalinkDriverLoader,DBXCommonDriver290.bpl");
  Connection = Driver->CreateConnection(ScramOverTls());
  Connection->Open();
  TDBXDataExpressProviderContext provider(*Connection);
  EXPECT_FALSE(provider.GetVendorProperty(u"ProductVersion").empty());

  // Filtering on the session's own backend pid makes the ssl column describe this very connection,
  // so true shows that TLS was really in use.
  auto who = provider.ExecuteQuery(
      u"SELECT current_user, s.ssl FROM pg_stat_ssl s WHERE s.pid = pg_backend_pid()", {}, {});
  ASSERT_TRUE(who->Next());
  EXPECT_EQ(who->Value(0).AsString(), u"harlix_scram");
  EXPECT_TRUE(who->Value(1).AsBoolean());

  auto rows = provider.ExecuteQuery(
      u"SELECT g, 'row ' || g FROM generate_series(1, 3) g ORDER BY g", {}, {});
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Value(0).AsInteger(), i);
    EXPECT_EQ(rows->Value(1).AsString(), u"row " + IntToStr(i));
  }
  EXPECT_FALSE(rows->Next());
}

TEST_F(PackageEndToEnd, BindsNamedMarkersAndNullsTypedAsText) {
  Connection = Driver->CreateConnection(ScramOverTls());
  TDBXDataExpressProviderContext provider(*Connection);
  // A left-out name binds null; the server must still resolve "(:X IS NULL)".
  auto t = provider.ExecuteQuery(
      u"SELECT (:SCHEMA_NAME IS NULL), :TABLE_NAME, (:TABLE_NAME = 'it''s') AS same",
      {u"table_name"}, {UnicodeString(u"it's")});
  // The lower-case name table_name must match the upper-case marker, and its one value must fill
  // both places where the marker stands.
  ASSERT_TRUE(t->Next());
  EXPECT_TRUE(t->Value(0).AsBoolean());
  EXPECT_EQ(t->Value(1).AsString(), u"it's");
  EXPECT_TRUE(t->Value(2).AsBoolean());
}

TEST_F(PackageEndToEnd, RollsBackTheProviderContextsTransaction) {
  Connection = Driver->CreateConnection(ScramOverTls());
  TDBXDataExpressProviderContext provider(*Connection);
  // The table is created before the transaction starts: created inside it, the rollback would drop
  // it and the count would fail. Being temporary, it is visible only to this session.
  provider.ExecuteStatement(u"CREATE TEMP TABLE harlix_package_t (a int)");
  provider.StartTransaction();
  provider.ExecuteStatement(u"INSERT INTO harlix_package_t VALUES (1)");
  provider.Rollback();
  auto t = provider.ExecuteQuery(u"SELECT count(*) FROM harlix_package_t", {}, {});
  ASSERT_TRUE(t->Next());
  // PostgreSQL's count(*) is a bigint, hence the 64-bit read.
  EXPECT_EQ(t->Value(0).AsInt64(), 0);
}

}  // namespace
