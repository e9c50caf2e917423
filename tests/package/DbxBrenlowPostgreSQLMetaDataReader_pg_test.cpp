// The metadata reader's collections on the real server through the framework: the package's
// driver, the built driver library and the provider context over its connection.
#include "DbxBrenlowPostgreSQLMetaDataReader.h"
#include "DbxMetaData.h"
#include "DbxPackages.h"
#include "FlatApiRequired.h"
#include "MetaDataReaderCollections.h"
#include "PackageServerConnection.h"
#include "PgTestEnv.h"

#include <gtest/gtest.h>

namespace {

class MetaDataReaderThroughDriver : public MetaDataReaderServerTest {
protected:
  void SetUp() override {
    REQUIRE_FLAT_API();
    HARLIX_REQUIRE_PG_SERVER();
    Server.Open();
    Context = Server.Context.get();
    CreateFixture();
  }
  void TearDown() override {
    if (Context) DropFixture();
    Context = nullptr;
    Server.Close();
  }
  TDBXProviderContext& Base() override { return *Context; }
  const char* Tag() const override { return "d"; }

  TPackageServerConnection Server;
  TDBXDataExpressProviderContext* Context = nullptr;  // Server's
};

HARLIX_METADATA_READER_TESTS(MetaDataReaderThroughDriver)

}  // namespace
