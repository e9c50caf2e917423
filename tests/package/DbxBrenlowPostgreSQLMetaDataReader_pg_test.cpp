// The metadata reader's collections on the real server through the framework: the package's
// driver, the built driver library and the provider context over its connection.
#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "DbxMetaData.h"
#include "DbxPackages.h"
#include "FlatApiRequired.h"
#include "MetaDataReaderCollections.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

namespace {

class MetaDataReaderThroughDriver : public MetaDataReaderServerTest {
protected:
  void SetUp() override {
    REQUIRE_FLAT_API();
    HARLIX_REQUIRE_PG_SERVER();
    Package = TDBXPackage::Load(HARLIX_PACKAGE_290);
    Host = std::make_unique<TDBXHostContext>(kDriverDir);
    TDBXDriverDef def{Host.get(), u"BrenlowPostgreSQL", nullptr};
    TDBXDriver& driver = TDBXDriverRegistry::GetDriver(def);
    TDBXProperties p;
    p.SetValue(u"HostName", FromUtf8(std::string(PgEnv("HARLIX_PG_HOST")) + ":" +
                                     PgEnv("HARLIX_PG_PORT")));
    p.SetValue(u"Database", FromUtf8(PgEnv("HARLIX_PG_DB")));
    p.SetValue(u"User_Name", u"harlix_trust");
    p.SetValue(u"SSLMode", u"REQUIRE");
    Connection = driver.CreateConnection(p);
    Connection->Open();
    Context = std::make_unique<TDBXDataExpressProviderContext>(*Connection);
    CreateFixture();
  }
  void TearDown() override {
    if (Context) DropFixture();
    Context.reset();
    Connection.reset();
    Package.reset();
  }
  TDBXProviderContext& Base() override { return *Context; }
  const char* Tag() const override { return "d"; }

  std::unique_ptr<TDBXPackage> Package;
  std::unique_ptr<TDBXHostContext> Host;
  std::unique_ptr<TDBXConnection> Connection;
  std::unique_ptr<TDBXDataExpressProviderContext> Context;
};

HARLIX_METADATA_READER_TESTS(MetaDataReaderThroughDriver)

}  // namespace
