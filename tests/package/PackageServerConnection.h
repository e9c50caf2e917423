// For pg tests that reach the server as the framework does: the package's driver, the built
// driver library behind it, a connection to the test server and the provider context over it.
#pragma once

#include "DbxMetaData.h"
#include "DbxPackages.h"
#include "FlatApiRequired.h"
#include "PgTestEnv.h"

#include <memory>
#include <string>

struct TPackageServerConnection {
  std::unique_ptr<TDBXPackage> Package;
  std::unique_ptr<TDBXHostContext> Host;
  std::unique_ptr<TDBXConnection> Connection;
  std::unique_ptr<TDBXDataExpressProviderContext> Context;

  void Open() {
    Package = TDBXPackage::Load(HARLIX_PACKAGE_290);
    Host = std::make_unique<TDBXHostContext>(kDriverDir);
    TDBXDriverDef def{Host.get(), u"BrenlowPostgreSQL", nullptr};
    TDBXDriver& driver = TDBXDriverRegistry::GetDriver(def);
    TDBXProperties p;
    p.SetValue(u"HostName", FromUtf8(std::string(PgEnv("HARLIX_PG_HOST")) + ":" + PgEnv("HARLIX_PG_PORT")));
    p.SetValue(u"Database", FromUtf8(PgEnv("HARLIX_PG_DB")));
    p.SetValue(u"User_Name", u"harlix_trust");
    p.SetValue(u"SSLMode", u"REQUIRE");
    Connection = driver.CreateConnection(p);
    Connection->Open();
    Context = std::make_unique<TDBXDataExpressProviderContext>(*Connection);
  }
  void Close() {
    Context.reset();
    Connection.reset();
    Package.reset();
  }
};
