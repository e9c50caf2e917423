// The framework stand-in's dynamic loader against scripted driver libraries, and the loading
// of the built framework packages.
#include "DbxDynalink.h"
#include "DbxMetaData.h"
#include "DbxPackages.h"
#include "DbxSqlConnection.h"
#include "FlatApiPeer.h"
#include "RtlSysUtils.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The tests drive the dynamic loader against small driver libraries built from one scripted
// source, and check both what the framework returns and what the library saw. TPeerDriver builds a
// driver whose properties name such a library; the first CreateConnection loads it, and PeerState
// then reaches the state object inside it. That state lives in the library's own memory, so a test
// may read it only while a driver or connection still holds the library. Loaded asks the process
// whether a library is present, which is how unloading is proved. The last tests do the same for
// the built packages, whose loading registers a driver.
const std::string kPeerDir = HARLIX_FLAT_PEER_DIR;

// UTF-8 lets the tests search messages with narrow literals and print them when a check fails.
std::string Message(const TDBXError& e) { return ToUtf8(e.Message()); }

// The state of a scripted library that the process has loaded.
TFlatPeerState& PeerState(const std::string& file) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking for the
  // state can never be what loads it.
  void* h = dlopen((kPeerDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << file << " is not loaded";
  // The cast must match the signature of FlatPeer_State in FlatApiPeer.cpp, since dlsym returns an
  // untyped address.
  auto state = reinterpret_cast<TFlatPeerState* (*)()>(dlsym(h, "FlatPeer_State"));
  dlclose(h);  // drops only the reference taken here
  // The reference points into the library's data and dangles once the last holder lets the library
  // go.
  return *state();
}

// Probes without loading. A successful probe adds a reference, which has to be given back here, or
// the probe itself would keep the library in the process and later unload checks would fail.
bool Loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Collects by index, so comparing two results checks the order of the properties as well as their
// content.
std::vector<std::u16string> Names(const TDBXProperties& p) {
  std::vector<std::u16string> out;
  for (Integer i = 0; i < p.Count(); ++i) out.push_back(p.Name(i));
  return out;
}
std::vector<std::u16string> Values(const TDBXProperties& p) {
  std::vector<std::u16string> out;
  for (Integer i = 0; i < p.Count(); ++i) out.push_back(p.Value(i));
  return out;
}

// A driver over a scripted library, created the way the framework creates one.
struct TPeerDriver {
  explicit TPeerDriver(const char16_t* library, std::string folder = kPeerDir)
      : Context(std::move(folder)) {
    TDBXDriverDef def;
    def.DBXContext = &Context;
    def.DriverName = u"Peer";
    // The order of these four SetValue calls matters: the connection test expects the library to
    // receive them as DriverUnit, LibraryName, GetDriverFunc, HostName.
    auto props = std::make_unique<TDBXProperties>(&Context);
    props->SetValue(u"DriverUnit", u"PeerUnit");
    props->SetValue(u"LibraryName", library);
    props->SetValue(u"GetDriverFunc", u"getSQLDriverPeer");
    props->SetValue(u"HostName", u"driver-host");
    // Construction only hands over the definition, the loader class and the properties. The
    // library is not loaded until the first connection is created, so even a library that will be
    // refused gets past this point.
    Driver = std::make_unique<TDBXDynalinkDriverNative>(
        def, TDBXDynalinkDriverLoaderClass::Of<TDBXDynalinkDriverLoader>(), std::move(props));
  }
  // Declared before Driver so that it is destroyed after it; the driver was created from a
  // definition holding this object's address.
  TDBXHostContext Context;
  std::unique_ptr<TDBXDynalinkDriverNative> Driver;
};

// Both failures are told apart by their text: a library that opens but lacks a required function,
// and one that cannot be opened at all.
TEST(DBXDynalinkLibrary, RefusesALibraryThatLacksAFunction) {
  try {
    TDBXDynalinkLibrary::Load(kPeerDir + "/libflatpeer_nobcd.so");
    FAIL() << "loaded";
  } catch (const TDBXError& e) {
    EXPECT_NE(Message(e).find("does not export DBXRow_GetBcd"), std::string::npos) << Message(e);
  }
  // A refused load must return its own reference, otherwise the rejected library would stay in the
  // process.
  EXPECT_FALSE(Loaded(kPeerDir + "/libflatpeer_nobcd.so"));  // unloaded again
  try {
    TDBXDynalinkLibrary::Load(kPeerDir + "/libnosuchlibrary.so");
    FAIL() << "loaded";
  } catch (const TDBXError& e) {
    // rfind with position 0 is a prefix test. The text after the colon is left open.
    EXPECT_EQ(Message(e).rfind("Unable to load driver library " + kPeerDir + "/libnosuchlibrary.so: ", 0), 0u)
        << Message(e);
  }
}

// An absent optional function must leave a null pointer in the table instead of failing the load,
// so callers can test for it. The basic library is built without FLAT_PEER_OPTIONAL, the full one
// with it.
TEST(DBXDynalinkLibrary, BindsTheOptionalFunctionsOnlyWhenPresent) {
  auto basic = TDBXDynalinkLibrary::Load(kPeerDir + "/libflatpeer_basic.so");
  EXPECT_EQ(basic->Api().DBXConnection_GetVendorProperty, nullptr);
  EXPECT_EQ(basic->Api().DBXCommand_GetParameterCount, nullptr);
  EXPECT_EQ(basic->Api().DBXCommand_GetParameterType, nullptr);
  EXPECT_NE(basic->Api().DBXRow_GetBcd, nullptr);
  auto full = TDBXDynalinkLibrary::Load(kPeerDir + "/libflatpeer_full.so");
  EXPECT_NE(full->Api().DBXConnection_GetVendorProperty, nullptr);
  EXPECT_NE(full->Api().DBXCommand_GetParameterType, nullptr);
  // basic is the only holder of its library, so dropping it must unload that library even while
  // the full one stays loaded.
  basic.reset();
  EXPECT_FALSE(Loaded(kPeerDir + "/libflatpeer_basic.so"));
}

// A relative name is joined to the folder with exactly one slash, whether or not the folder ends
// in one. An empty folder leaves the bare name, an absolute name ignores the folder, and an empty
// name stays empty instead of turning into the folder's path.
TEST(DBXDynalinkDriverLoader, FindsTheLibraryInTheFolderItIsTold) {
  TDBXProperties p;
  p.SetValue(u"LibraryName", u"libharlix41.so");
  EXPECT_EQ(TDBXDynalinkDriverLoader::LibraryPath(p, "/opt/dbx"), "/opt/dbx/libharlix41.so");
  EXPECT_EQ(TDBXDynalinkDriverLoader::LibraryPath(p, "/opt/dbx/"), "/opt/dbx/libharlix41.so");
  EXPECT_EQ(TDBXDynalinkDriverLoader::LibraryPath(p, ""), "libharlix41.so");
  p.SetValue(u"LibraryName", u"/usr/lib/libharlix41.so");
  EXPECT_EQ(TDBXDynalinkDriverLoader::LibraryPath(p, "/opt/dbx"), "/usr/lib/libharlix41.so");
  p.SetValue(u"LibraryName", u"");
  EXPECT_EQ(TDBXDynalinkDriverLoader::LibraryPath(p, "/opt/dbx"), "");
}

TEST(DBXDynalinkDriverNative, LoadsOnFirstConnectionAndHandsOverEveryProperty) {
  TPeerDriver peer(u"libflatpeer_full.so");
  EXPECT_FALSE(peer.Driver->DriverLoaded());
  TDBXProperties connProps;
  // The lookup ignores case, so this replaces the value of HostName without adding a sixth
  // property or changing the spelling sent to the library.
  connProps.SetValue(u"hostname", u"conn-host");  // overrides the driver's, keeps its place
  connProps.SetValue(u"Database", u"sales");
  auto connection = peer.Driver->CreateConnection(connProps);
  ASSERT_TRUE(peer.Driver->DriverLoaded());
  // Can be fetched only now, because before CreateConnection the library is not in the process.
  TFlatPeerState& state = PeerState("libflatpeer_full.so");
  EXPECT_EQ(state.GetDriverCalls, 1);
  // The loader function gets the driver's own properties alone; those of the connection arrive
  // later, with DBXConnection_Connect.
  EXPECT_EQ(state.LoaderNames, Names(peer.Driver->DriverProperties()));
  EXPECT_EQ(state.LoaderValues, Values(peer.Driver->DriverProperties()));

  connection->Open();
  // The driver's four properties come first in their own order, then Database, which only the
  // connection has.
  const std::vector<std::u16string> names{u"DriverUnit", u"LibraryName", u"GetDriverFunc",
                                          u"HostName", u"Database"};
  const std::vector<std::u16string> values{u"PeerUnit", u"libflatpeer_full.so",
                                           u"getSQLDriverPeer", u"conn-host", u"sales"};
  EXPECT_EQ(state.ConnectNames, names);
  EXPECT_EQ(state.ConnectValues, values);
  // A second connection reuses the driver object.
  auto second = peer.Driver->CreateConnection(TDBXProperties());
  EXPECT_EQ(state.GetDriverCalls, 1);

  // The driver still holds the library here, so the counters remain readable after both
  // connections are gone.
  connection.reset();
  second.reset();
  EXPECT_EQ(state.ConnectionCloses, 2);
  EXPECT_EQ(state.DriverCloses, 0);
  // The last holder goes, and state with it, so only Loaded may be asked afterwards.
  peer.Driver.reset();
  EXPECT_FALSE(Loaded(kPeerDir + "/libflatpeer_full.so"));
}

// Destroys the owner before its connection, the reverse of the usual order, to show that a
// connection shares ownership of what it depends on.
TEST(DBXDynalinkDriverNative, ClosesTheDriverBeforeUnloadingTheLibrary) {
  TPeerDriver peer(u"libflatpeer_full.so");
  auto connection = peer.Driver->CreateConnection(TDBXProperties());
  TFlatPeerState& state = PeerState("libflatpeer_full.so");
  peer.Driver.reset();
  // The connection keeps the library and the driver object alive.
  EXPECT_EQ(state.DriverCloses, 0);
  EXPECT_TRUE(Loaded(kPeerDir + "/libflatpeer_full.so"));
  connection.reset();
  EXPECT_FALSE(Loaded(kPeerDir + "/libflatpeer_full.so"));
}

TEST(DBXDynalinkDriverNative, ReportsTheDriversRefusalsWithTheirTexts) {
  {
    // The inner block destroys this driver before the next one is made, so the two attempts share
    // nothing.
    TPeerDriver peer(u"libflatpeer_full.so");
    // Set before the first connection, so it is among the properties given to DBXLoader_GetDriver,
    // which then answers 5 and writes its text.
    peer.Driver->DriverProperties().SetValue(u"PeerRefuses", u"1");
    try {
      peer.Driver->CreateConnection(TDBXProperties());
      FAIL() << "created";
    } catch (const TDBXError& e) {
      EXPECT_EQ(e.ErrorCode(), 5);
      EXPECT_NE(Message(e).find("gave no driver (code 5): peer refuses"), std::string::npos)
          << Message(e);
    }
    // A refusal must not leave the driver marked as loaded.
    EXPECT_FALSE(peer.Driver->DriverLoaded());
  }
  TPeerDriver peer(u"libflatpeer_full.so");
  TDBXProperties connProps;
  // As a connection property this is not seen by the loader function, so CreateConnection succeeds
  // and only Open fails.
  connProps.SetValue(u"PeerConnectFails", u"1");
  auto connection = peer.Driver->CreateConnection(connProps);
  try {
    connection->Open();
    FAIL() << "connected";
  } catch (const TDBXError& e) {
    // The code is the one DBXConnection_Connect returned; the text is fetched separately through
    // the two DBXBase error functions.
    EXPECT_EQ(e.ErrorCode(), 65535);
    EXPECT_EQ(Message(e), "peer connect failed");
  }
  EXPECT_FALSE(connection->IsOpen());
  // Without DBXConnection_GetVendorProperty a vendor property reads empty.
  TPeerDriver basic(u"libflatpeer_basic.so");
  auto c = basic.Driver->CreateConnection(TDBXProperties());
  c->Open();
  EXPECT_EQ(c->GetVendorProperty(u"ProductVersion"), u"");
}

// Loading is put off until CreateConnection, so the loader's refusal has to surface from there
// with the function's name intact.
TEST(DBXDynalinkDriverNative, NamesTheMissingFunctionOfARefusedLibrary) {
  TPeerDriver peer(u"libflatpeer_nobcd.so");
  try {
    peer.Driver->CreateConnection(TDBXProperties());
    FAIL() << "created";
  } catch (const TDBXError& e) {
    EXPECT_NE(Message(e).find("does not export DBXRow_GetBcd"), std::string::npos) << Message(e);
  }
}

TEST(DBXDataExpressProviderContext, RunsAQueryOnAnOrdinaryCommandAndKeepsItsRows) {
  TPeerDriver peer(u"libflatpeer_full.so");
  auto connection = peer.Driver->CreateConnection(TDBXProperties());
  TDBXDataExpressProviderContext provider(*connection);
  // The names match without regard to case, so the value given for "a" serves both :A markers,
  // while "B" pairs with nullopt. Four markers therefore bind x'y, null, x'y, null.
  auto table = provider.ExecuteQuery(u"SELECT :A, :b, :A, :C", {u"a", u"B"},
                                     {UnicodeString(u"x'y"), std::nullopt});
  TFlatPeerState& state = PeerState("libflatpeer_full.so");
  EXPECT_EQ(state.CommandType, u"Dbx.SQL");
  EXPECT_EQ(state.PreparedSql,
            u"SELECT CAST(? AS text), CAST(? AS text), CAST(? AS text), CAST(? AS text)");
  EXPECT_EQ(state.PreparedCount, 4);
  // Fatal on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(state.Parameters.size(), 4u);
  // Each marker by its name; a name without a value and a name not given bind null.
  const bool nulls[] = {false, true, false, true};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.Parameters[i].Direction, TDBXParameterDirections::InParameter);
    EXPECT_EQ(state.Parameters[i].Type, TDBXDataTypes::WideStringType);
    EXPECT_EQ(state.Parameters[i].Null, nulls[i]);
    if (!nulls[i]) {
      EXPECT_EQ(state.Parameters[i].Value, u"x'y");
    }
  }
  ASSERT_EQ(table->ColumnCount(), 2);
  EXPECT_EQ(table->Column(0).Name, u"name");
  EXPECT_EQ(table->Column(1).DataType, TDBXDataTypes::Int32Type);
  ASSERT_EQ(table->RowCount(), 2);
  ASSERT_TRUE(table->Next());
  EXPECT_EQ(table->Value(0).AsString(), u"alpha");
  EXPECT_EQ(table->Value(1).AsInteger(), 10);
  ASSERT_TRUE(table->Next());
  EXPECT_TRUE(table->Value(0).IsNull());
  EXPECT_EQ(table->Value(1).AsInteger(), 20);
  EXPECT_FALSE(table->Next());
  // The 2 is what the library's DBXCommand_GetRowsAffected answers for any statement.
  EXPECT_EQ(provider.ExecuteStatement(u"DELETE FROM t"), 2);
  // Counts the query and the statement, one execution each.
  EXPECT_EQ(state.Executions, 2);
  // One name with no values is a mismatch and must be rejected.
  EXPECT_THROW(provider.ExecuteQuery(u"SELECT 1", {u"a"}, {}), TDBXError);
}

struct TPackageCase {
  const char* Path;
  const char16_t* Suffix;
};

class DBXPackageLoad : public ::testing::TestWithParam<TPackageCase> {};

// Follows a package from load to unload. Loading it is enough to register its driver, and dropping
// the package object must remove both the registration and the library.
TEST_P(DBXPackageLoad, RegistersTheDriverWhileLoaded) {
  const TPackageCase& c = GetParam();
  // Guards against a registration left by the previous case, which would make the checks after
  // loading pass for the wrong reason.
  ASSERT_FALSE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  std::unique_ptr<TDBXPackage> package = TDBXPackage::Load(c.Path);
  EXPECT_EQ(package->Description(), u"Brenlow PostgreSQL DBX Driver");
  ASSERT_TRUE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  EXPECT_TRUE(TSQLConnectionDrivers::IsRegistered(u"BrenlowPostgreSQL"));
  // The package names the driver library; it never brings it into the process.
  EXPECT_FALSE(Loaded("libharlix41.so"));

  TDBXHostContext context;
  TDBXDriverDef def{&context, u"BrenlowPostgreSQL", nullptr};
  TDBXDriver& driver = TDBXDriverRegistry::GetDriver(def);
  EXPECT_EQ(driver.ClassName(), u"TDBXBrenlowPostgreSQLDriver");
  const TDBXProperties& p = driver.DriverProperties();
  EXPECT_EQ(p.Count(), 41);
  // The suffix picks the package's generation: with 260 the value ends in
  // "DBXCommonDriver260.bpl".
  EXPECT_EQ(p.GetValue(u"DriverPackageLoader"),
            UnicodeString(u"TDBXDynalinkDriverLoader,DBXCommonDriver") + c.Suffix + u".bpl");
  EXPECT_EQ(p.GetValue(u"LibraryName"), u"libharlix41.so");
  // Checked again because creating the driver object, too, must not load the library it names.
  EXPECT_FALSE(Loaded("libharlix41.so"));

  package.reset();  // finalization frees the driver object while its code is still there
  // From here on driver and p refer to a freed object and must not be touched.
  EXPECT_FALSE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  EXPECT_FALSE(Loaded(c.Path));
}

INSTANTIATE_TEST_SUITE_P(LinuxBuilds, DBXPackageLoad,
                         ::testing::Values(TPackageCase{HARLIX_PACKAGE_260, u"260"},
                                           TPackageCase{HARLIX_PACKAGE_290, u"290"}),
                         [](const ::testing::TestParamInfo<TPackageCase>& info) {
                           // Gives the cases readable names such as Generation260; GoogleTest
                           // requires such names to be unique and free of punctuation.
                           return "Generation" + ToUtf8(info.param.Suffix);
                         });

// The full peer is a valid driver library but has no package exports, so the refusal must name the
// first thing a package needs.
TEST(DBXPackage, RefusesALibraryThatIsNoPackage) {
  try {
    TDBXPackage::Load(kPeerDir + "/libflatpeer_full.so");
    FAIL() << "loaded";
  } catch (const TDBXError& e) {
    EXPECT_NE(Message(e).find("does not export DBXPackage_Description"), std::string::npos)
        << Message(e);
  }
}

}  // namespace
