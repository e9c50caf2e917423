// A host of the built driver library as the framework's loader is one: it loads
// libharlix41.so with dlopen only (this program does not link the driver), binds every
// export by name, and against the test server gets the driver, connects plain, over TLS
// with verify-full and with SCRAM, sees refused logins and options answered with their
// codes and messages, and runs transactions. The exported names are exactly the flat API.
#include "PgTestEnv.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <unistd.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(HARLIX_HAVE_LIBPQ)
#include <libpq-fe.h>
#endif

namespace {

using H = void*;
using I = int32_t;
using Text = const char16_t*;

// One list serves two checks: the TLibrary constructor looks up each name, and the exports test
// compares the whole set. A name added here but absent from the library stops each test that loads
// it. A name exported but not listed here fails only the exports test. Change the list together
// with the library's exports.
const char* const kFunctions[] = {
    "DBXLoader_GetDriver", "DBXDriver_CreateConnection", "DBXDriver_GetVersion", "DBXConnection_Connect",
    "DBXConnection_Disconnect", "DBXConnection_SetCallbackEvent", "DBXConnection_CreateCommand",
    "DBXConnection_GetMetaData", "DBXConnection_BeginTransaction", "DBXConnection_Commit",
    "DBXConnection_Rollback", "DBXConnection_GetIsolation", "DBXConnection_GetVendorProperty",
    "DBXBase_GetErrorMessageLength", "DBXBase_GetErrorMessage", "DBXBase_Close",
    "DBXCommand_CreateParameterRow", "DBXCommand_Prepare", "DBXCommand_Execute", "DBXCommand_ExecuteImmediate",
    "DBXCommand_GetNextReader", "DBXCommand_GetRowsAffected", "DBXCommand_SetMaxBlobSize",
    "DBXCommand_SetRowSetSize", "DBXCommand_GetParameterCount", "DBXCommand_GetParameterType",
    "DBXParameterRow_SetParameterType", "DBXReader_GetColumnCount", "DBXReader_GetColumnMetadata",
    "DBXReader_Next", "DBXRow_GetString", "DBXRow_GetWideString", "DBXRow_GetBoolean", "DBXRow_GetUInt8",
    "DBXRow_GetInt8", "DBXRow_GetInt16", "DBXRow_GetInt32", "DBXRow_GetInt64", "DBXRow_GetSingle",
    "DBXRow_GetDouble", "DBXRow_GetBcd", "DBXRow_GetTimeStamp", "DBXRow_GetTime", "DBXRow_GetDate",
    "DBXRow_GetTimeStampOffset", "DBXRow_GetBytes", "DBXRow_GetFixedBytes", "DBXRow_GetByteLength",
    "DBXRow_GetObjectTypeName", "DBXWritableRow_SetNull", "DBXWritableRow_SetString",
    "DBXWritableRow_SetWideString", "DBXWritableRow_SetBoolean", "DBXWritableRow_SetUInt8",
    "DBXWritableRow_SetInt8", "DBXWritableRow_SetInt16", "DBXWritableRow_SetInt32", "DBXWritableRow_SetInt64",
    "DBXWritableRow_SetTime", "DBXWritableRow_SetDate", "DBXWritableRow_SetDouble", "DBXWritableRow_SetSingle",
    "DBXWritableRow_SetBcd", "DBXWritableRow_SetTimeStamp", "DBXWritableRow_SetTimeStampOffset",
    "DBXWritableRow_SetBytes", "getSQLDriverPostgreSQL",
};

// Widens byte by byte without decoding UTF-8, so it is meant for ASCII text: each char becomes one
// UTF-16 unit.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The way back from U, used for comparisons and for gtest's output. Units from 128 up all become
// '?', so two texts that differ only in non-ASCII characters compare equal after it.
std::string A(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}
// An unset variable gives an empty text and not a null pointer, which the string constructor could
// not take.
std::u16string Env(const char* name) { return U(PgEnv(name) ? PgEnv(name) : ""); }

// The library and its functions, bound by name; a missing one fails naming it.
class TLibrary {
public:
  // Loads first and then resolves the whole list, so a missing export is reported by its name
  // here. Otherwise it would show up later as a call through a null pointer.
  TLibrary() {
#ifdef _WIN32
    FHandle = LoadLibraryA(HARLIX_DRIVER_LIB);
    if (!FHandle) throw std::runtime_error("LoadLibrary failed: " + std::to_string(GetLastError()));
#else
    // RTLD_NOW resolves the library's own undefined functions at load time, so a missing
    // dependency fails here with dlerror's text and not in the middle of a test. RTLD_LOCAL keeps
    // its symbols out of the lookups of libraries loaded later.
    FHandle = dlopen(HARLIX_DRIVER_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
#endif
    for (const char* name : kFunctions)
      if (!Symbol(name)) throw std::runtime_error(std::string("the library does not export ") + name);
  }
#ifdef _WIN32
  // Function pointers taken through Fn are invalid after this, and so are the library's handles.
  // Close the handles first.
  ~TLibrary() { FreeLibrary(FHandle); }
  // Answers null for a name that is not exported. The constructor has ruled that out for the names
  // in kFunctions only.
  void* Symbol(const char* name) const { return reinterpret_cast<void*>(GetProcAddress(FHandle, name)); }
  // The names in the loaded image's export table.
  std::set<std::string> Exports() const {
    // A module handle is the base address of the mapped image, so the PE headers can be read
    // through it. The offsets found there are relative to this base, not file positions.
    const auto* base = reinterpret_cast<const unsigned char*>(FHandle);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::set<std::string> names;
    // An image without an export directory has size 0 here. Its address must not be followed, so
    // the answer is an empty set.
    if (dir.Size == 0) return names;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    // AddressOfNames is an array of NumberOfNames offsets, each leading to a zero-terminated name.
    // Functions exported by ordinal alone have no entry in it.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + rvas[i]));
    return names;
  }
#else
  // Handles must be closed and Fn's pointers dropped before this runs. The fixture does so by
  // closing its handles in TearDown, while the library goes only with the fixture object.
  ~TLibrary() { dlclose(FHandle); }
  void* Symbol(const char* name) const { return dlsym(FHandle, name); }
#endif
  // F is a plain function type such as I(H, H*). The cast checks nothing: a signature that differs
  // from the library's still compiles and then passes wrong arguments, so each use has to repeat
  // the exported function's exact parameter list.
  template <class F>
  F* Fn(const char* name) const {
    return reinterpret_cast<F*>(Symbol(name));
  }

  // Splits the pairs into two parallel arrays of pointers into props, in the order given, so props
  // has to live through the call. The message is copied out only when the result is not 0. A
  // caller who passes none gets just the code.
  I GetDriver(const std::vector<std::pair<std::u16string, std::u16string>>& props, H& driver,
              std::u16string* message = nullptr) const {
    std::vector<Text> names, values;
    for (const auto& [n, v] : props) {
      names.push_back(n.c_str());
      values.push_back(v.c_str());
    }
    // Filled with '#' and not with zeros, so a failure's text ends only where the library wrote a
    // terminator. Zeroed memory would hide a missing one.
    std::vector<char16_t> buffer(256, u'#');
    const I r = Fn<I(I, Text const*, Text const*, char16_t*, H*)>("DBXLoader_GetDriver")(
        static_cast<I>(names.size()), names.data(), values.data(), buffer.data(), &driver);
    if (message && r != 0) *message = std::u16string(buffer.data());
    return r;
  }
  // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions returning void.
  // After a failure the caller therefore gets whatever was written to c, null if nothing was.
  H Connection(H driver) const {
    H c = nullptr;
    EXPECT_EQ(Fn<I(H, H*)>("DBXDriver_CreateConnection")(driver, &c), 0);
    return c;
  }
  // Keeps the order of the pairs, duplicates included. The tests rely on that, since the first
  // occurrence of a property is the one that counts.
  I Connect(H c, const std::vector<std::pair<std::u16string, std::u16string>>& props) const {
    std::vector<Text> names, values;
    for (const auto& [n, v] : props) {
      names.push_back(n.c_str());
      values.push_back(v.c_str());
    }
    return Fn<I(H, I, Text const*, Text const*)>("DBXConnection_Connect")(c, static_cast<I>(names.size()),
                                                                          names.data(), values.data());
  }
  // Asks for the length, then for the text. The length leaves out the terminator, so the buffer
  // has two units more: for a message of 5 characters it holds 7, with index 5 expected to be 0
  // and index 6 still '#'. Works for driver, connection, command and reader handles alike.
  std::u16string Error(H handle) const {
    I length = -1;
    EXPECT_EQ(Fn<I(H, I, I*)>("DBXBase_GetErrorMessageLength")(handle, 0, &length), 0);
    std::vector<char16_t> buffer(static_cast<size_t>(length) + 2, u'#');
    EXPECT_EQ(Fn<I(H, I, char16_t*)>("DBXBase_GetErrorMessage")(handle, 0, buffer.data()), 0);
    EXPECT_EQ(buffer[static_cast<size_t>(length)], 0);
    EXPECT_EQ(buffer[static_cast<size_t>(length) + 1], u'#');  // nothing past what was asked for
    return std::u16string(buffer.data());
  }
  // The library is told 128 units while the buffer has 130. The value is assigned whatever the
  // code is, so a refused name must leave a terminated text too. One test checks that this text is
  // empty.
  I Vendor(H c, Text name, std::u16string& value) const {
    std::vector<char16_t> buffer(130, u'#');
    const I r = Fn<I(H, Text, char16_t*, I)>("DBXConnection_GetVendorProperty")(c, name, buffer.data(), 128);
    value = std::u16string(buffer.data());
    return r;
  }
  // One function closes each kind of handle used here: readers, commands, connections and drivers.
  I Close(H handle) const { return Fn<I(H)>("DBXBase_Close")(handle); }

private:
#ifdef _WIN32
  HMODULE FHandle = nullptr;
#else
  void* FHandle = nullptr;
#endif
};

using TProps = std::vector<std::pair<std::u16string, std::u16string>>;

// Tests change entries by position: index 3 is the entry point, index 4 the package loader, and
// the first three alone make the set without an entry point. Keep the order, or add new entries at
// the end.
const TProps kDriverProps = {
    {u"DriverName", u"BrenlowPostgreSQL"},
    {u"LibraryName", u"libharlix41.so"},
    {u"VendorLib", u""},
    {u"GetDriverFunc", u"getSQLDriverPostgreSQL"},
    {u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver290.bpl"},
};

// Host and port travel together in HostName as "host:port". The CA file is passed in each mode,
// also with "disable". Properties that a caller appends come after these and so cannot override
// them.
TProps Login(const char16_t* user, const char16_t* password, const char16_t* sslMode) {
  return {{u"HostName", Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_PORT")},
          {u"Database", Env("HARLIX_PG_DB")},
          {u"User_Name", user},
          {u"Password", password},
          {u"SSLMode", sslMode},
          {u"SSLCACert", Env("HARLIX_PG_CA")}};
}

// Gives each test its own load of the library, one driver reference and a list of the connections
// made. TearDown closes connections before the driver, and the library is released last, when the
// fixture object is destroyed. Reaching the server is left to the tests, so those about handles
// alone run without one.
class FlatApiHost : public ::testing::Test {
protected:
  void SetUp() override {
    Lib = std::make_unique<TLibrary>();
    // A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown, which is why
    // TearDown tests Driver before closing it.
    ASSERT_EQ(Lib->GetDriver(kDriverProps, Driver), 0);
    ASSERT_NE(Driver, nullptr);
  }
  void TearDown() override {
    // Connections come from the driver, so they go first. A test that has closed its connection
    // itself must clear the list, or the handle would be closed a second time here.
    for (H c : Connections) Lib->Close(c);
    if (Driver) Lib->Close(Driver);
  }
  H NewConnection() {
    H c = Lib->Connection(Driver);
    // Registered before any Connect, so the handle is closed also when the login is refused or the
    // test stops at a failed ASSERT.
    Connections.push_back(c);
    return c;
  }

  std::unique_ptr<TLibrary> Lib;
  H Driver = nullptr;
  std::vector<H> Connections;
};

// Compares complete sets, so a helper symbol that slips into the export table fails the test just
// as a missing function does. Windows reads the table of the loaded image, other systems parse the
// output of nm.
TEST(FlatApiExports, TheLibraryExportsExactlyTheFlatApi) {
#ifdef _WIN32
  const std::set<std::string> expected(std::begin(kFunctions), std::end(kFunctions));
  EXPECT_EQ(TLibrary().Exports(), expected);
#else
  const std::string command = std::string("nm -D --defined-only ") + HARLIX_DRIVER_LIB;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // popen starts a shell, so this passes even when nm cannot be run. That case shows up below as
  // an empty set of names.
  ASSERT_TRUE(pipe);
  std::set<std::string> exported;
  char line[512];
  while (fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // A line of nm reads address, type letter, name, so the name is what follows the last blank:
    // "0000000000012340 T DBXBase_Close" gives "DBXBase_Close".
    const size_t space = s.rfind(' ');
    if (space != std::string::npos) exported.insert(s.substr(space + 1));
  }
  const std::set<std::string> expected(std::begin(kFunctions), std::end(kFunctions));
  EXPECT_EQ(exported, expected);
#endif
}

// The names tried include one that the library does export but that is no driver entry point, and
// two functions that the process itself has. A lookup by bare symbol name would find these, so
// code 5 shows that the entry point's name itself is checked.
TEST(FlatApiLoader, AnEntryPointTheLibraryDoesNotExportIsNotSupported) {
  TLibrary lib;
  for (const char16_t* function : {u"", u"noSuchFunction", u"DBXBase_Close", u"dlopen", u"malloc"}) {
    SCOPED_TRACE(A(function));
    TProps props = kDriverProps;
    props[3].second = function;
    // A made-up value that must still be there after the call: a refused GetDriver leaves the
    // caller's variable alone. BeginTransaction differs and writes null when it fails.
    H driver = reinterpret_cast<H>(0x1234);
    std::u16string message;
    EXPECT_EQ(lib.GetDriver(props, driver, &message), 5);
    EXPECT_EQ(driver, reinterpret_cast<H>(0x1234));
    EXPECT_NE(message.find(u"entry point"), std::u16string::npos) << A(message);
  }
  // Keeps only the first three properties, so the entry point is not given at all. The answer is
  // the same code 5.
  TProps absent(kDriverProps.begin(), kDriverProps.begin() + 3);
  H driver = nullptr;
  EXPECT_EQ(lib.GetDriver(absent, driver), 5);
  EXPECT_EQ(driver, nullptr);
}

// Both calls hand out the same pointer, and each adds a reference. Close therefore gives back one
// reference, and the driver has to be closed as often as it was obtained. No server is needed,
// because a connection object can be made without connecting it.
TEST(FlatApiLoader, TwoLoadsHoldTwoReferences) {
  TLibrary lib;
  H first = nullptr, second = nullptr;
  ASSERT_EQ(lib.GetDriver(kDriverProps, first), 0);
  ASSERT_EQ(lib.GetDriver(kDriverProps, second), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(lib.Close(first), 0);
  // Still alive: it makes connections.
  H c = lib.Connection(second);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(lib.Close(c), 0);
  EXPECT_EQ(lib.Close(second), 0);
}

// Each case names a login and the TLS state it must end in. When libpq is built in, that state and
// the user are read from the server's own views over a second connection, so the driver's word is
// not taken for it. Without libpq only the driver's answers are checked.
TEST_F(FlatApiHost, ConnectsInEachWayTheTestServerOffers) {
  HARLIX_REQUIRE_PG_SERVER();
  struct {
    const char16_t* User;
    const char16_t* Password;
    const char16_t* SSLMode;
    // The state expected of the finished session, not what was asked for: "allow" ends without TLS
    // for harlix_password and with TLS for harlix_ssl.
    bool Tls;
    bool ClientCert = false;
  } const cases[] = {
      {u"harlix_trust", u"", u"disable", false},
      {u"harlix_scram", u"pw_scram", u"disable", false},
      {u"harlix_md5", u"pw_md5", u"prefer", true},
      {u"harlix_ssl", u"pw_ssl", u"verify-full", true},
      {u"harlix_scram", u"pw_scram", u"require", true},
      {u"harlix_password", u"pw_password", u"allow", false},
      {u"harlix_ssl", u"pw_ssl", u"allow", true},  // refused without TLS: allow tries it then
      {u"harlix_trust", u"", u"verify-ca", true},
      {u"harlix_cert", u"", u"verify-full", true, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(A(t.User) + " " + A(t.SSLMode));
    H c = NewConnection();
    // User and mode together differ in each case, for example
    // "harlix-flat-harlix_ssl-verify-full". The query below finds the session by this name and
    // expects exactly one row, so a new case must not repeat a pair.
    const std::u16string app = u"harlix-flat-" + std::u16string(t.User) + u"-" + t.SSLMode;
    TProps props = Login(t.User, t.Password, t.SSLMode);
    props.push_back({u"ApplicationName", app});
    if (t.ClientCert) {
      props.push_back({u"SSLCert", Env("HARLIX_PG_CLIENT_CERT")});
      props.push_back({u"SSLKey", Env("HARLIX_PG_CLIENT_KEY")});
    }
    ASSERT_EQ(Lib->Connect(c, props), 0) << A(Lib->Error(c));
    std::u16string version;
    EXPECT_EQ(Lib->Vendor(c, u"ProductVersion", version), 0);
    EXPECT_FALSE(version.empty());
    std::u16string database;
    EXPECT_EQ(Lib->Vendor(c, u"Database", database), 0);
    EXPECT_EQ(database, Env("HARLIX_PG_DB"));
#if defined(HARLIX_HAVE_LIBPQ)
    const std::string conninfo = "host=" + A(Env("HARLIX_PG_HOST")) + " port=" + A(Env("HARLIX_PG_PORT")) +
                                 " dbname=" + A(Env("HARLIX_PG_DB")) + " user=harlix_trust sslmode=disable";
    // A plain libpq session that only watches. It must be opened while the connection under test
    // is still connected, since the views list live sessions.
    std::unique_ptr<PGconn, void (*)(PGconn*)> side(PQconnectdb(conninfo.c_str()), PQfinish);
    ASSERT_EQ(PQstatus(side.get()), CONNECTION_OK) << PQerrorMessage(side.get());
    const std::string sql = "SELECT s.ssl, a.usename FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                            "WHERE a.application_name = '" + A(app) + "'";
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(side.get(), sql.c_str()), PQclear);
    ASSERT_EQ(PQntuples(r.get()), 1) << sql;
    EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0)), t.Tls ? "t" : "f");
    EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 1)), A(t.User));
#endif
    // Ends the session but not the handle, which stays in Connections and is closed by TearDown.
    EXPECT_EQ(Lib->Fn<I(H)>("DBXConnection_Disconnect")(c), 0);
  }
}

// A wrong password and a pg_hba.conf rule that rejects the connection both answer 12. Only the
// message tells them apart, and it is read from the connection handle after the failed Connect.
// harlix_ssl fails here because "disable" allows no second try over TLS, unlike "allow" in the
// test above.
TEST_F(FlatApiHost, RefusedLoginsAnswerTwelveWithTheServersMessage) {
  HARLIX_REQUIRE_PG_SERVER();
  struct {
    const char16_t* User;
    const char16_t* Password;
    const char* Message;
  } const cases[] = {
      {u"harlix_scram", u"wrong", "password authentication failed"},
      {u"harlix_ssl", u"pw_ssl", "pg_hba.conf rejects connection"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(A(t.User));
    H c = NewConnection();
    EXPECT_EQ(Lib->Connect(c, Login(t.User, t.Password, u"disable")), 12);
    EXPECT_NE(A(Lib->Error(c)).find(t.Message), std::string::npos) << A(Lib->Error(c));
  }
}

TEST_F(FlatApiHost, BadOptionValuesAreRefusedWithTheirMessageAndNoConnect) {
  HARLIX_REQUIRE_PG_SERVER();
  struct {
    const char16_t* Name;
    const char16_t* Value;
    // 65535 is the answer for a value that cannot be understood, 9 the one for an unknown name
    // inside "Custom String".
    I Result;
    const char* Message;
  } const cases[] = {
      {u"SSLMode", u"verify_full", 65535, "verify-full"},
      {u"Connection Timeout", u"ten", 65535, "ten"},
      {u"BCDPrecision", u"x,2", 65535, "x"},
      {u"ProtocolVersion", u"3", 65535, "pvAuto"},
      {u"Custom String", u"Foo=1", 9, "Foo"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(A(t.Name));
    H c = NewConnection();
    // The bad property goes first, because the first occurrence wins. Login also sets SSLMode, and
    // if it came first its valid "disable" would hide the value under test.
    TProps props = {{t.Name, t.Value}};
    for (const auto& p : Login(u"harlix_trust", u"", u"disable")) props.push_back(p);
    EXPECT_EQ(Lib->Connect(c, props), t.Result);
    EXPECT_NE(A(Lib->Error(c)).find(t.Message), std::string::npos) << A(Lib->Error(c));
    std::u16string version;
    // The same request answers 0 on a connected session, so code 5 shows that the options were
    // refused before any login took place.
    EXPECT_EQ(Lib->Vendor(c, u"ProductVersion", version), 5);  // never connected
  }
}

TEST_F(FlatApiHost, TheFirstOccurrenceOfAPropertyWins) {
  HARLIX_REQUIRE_PG_SERVER();
  H c = NewConnection();
  TProps props = Login(u"harlix_trust", u"", u"disable");
  // A host that cannot be resolved, placed after the right one. Connect can succeed only if this
  // later entry does not replace the first. The unlisted property after it must not make Connect
  // fail either.
  props.push_back({u"hostname", u"no-such-host.invalid"});
  props.push_back({u"SomethingUnlisted", u"whatever"});
  EXPECT_EQ(Lib->Connect(c, props), 0) << A(Lib->Error(c));
  std::u16string value;
  // Names of vendor properties are matched by case: "ProductVersion" answers 0 in the connection
  // test, this spelling 5 with an empty value.
  EXPECT_EQ(Lib->Vendor(c, u"productversion", value), 5);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(Lib->Vendor(c, u"SchemaName", value), 0);
  EXPECT_EQ(value, u"public");
  EXPECT_EQ(Lib->Vendor(c, u"ParamPrefix", value), 5);
  EXPECT_EQ(Lib->Vendor(c, u"SupportsParameterMetaData", value), 5);
}

// Follows transaction handles through commit and rollback, then through a begin without a session
// and a commit on the wrong connection. The ids are read straight from the record behind the
// handle, so the test depends on that record's layout.
TEST_F(FlatApiHost, TransactionsCountIdsAndEndOnce) {
  HARLIX_REQUIRE_PG_SERVER();
  H c = NewConnection();
  ASSERT_EQ(Lib->Connect(c, Login(u"harlix_trust", u"", u"disable")), 0) << A(Lib->Error(c));
  auto begin = Lib->Fn<I(H, H*, I)>("DBXConnection_BeginTransaction");
  auto commit = Lib->Fn<I(H, H)>("DBXConnection_Commit");
  auto rollback = Lib->Fn<I(H, H)>("DBXConnection_Rollback");
  H t = nullptr;
  ASSERT_EQ(begin(c, &t, 0), 0) << A(Lib->Error(c));
  ASSERT_NE(t, nullptr);
  // The packed record behind the handle starts after the connection pointer.
  uint32_t first = 0;
  // Copies the 32-bit id that lies right after the pointer, at offset 8 in a 64-bit process. It is
  // read before the commit, while the transaction is open. memcpy makes no assumption about
  // alignment in a packed record.
  std::memcpy(&first, static_cast<char*>(t) + sizeof(void*), 4);
  EXPECT_EQ(commit(c, t), 0) << A(Lib->Error(c));

  H t2 = nullptr;
  ASSERT_EQ(begin(c, &t2, 7), 0) << A(Lib->Error(c));
  uint32_t second = 0;
  std::memcpy(&second, static_cast<char*>(t2) + sizeof(void*), 4);
  // The id goes up by one with each begin on the connection, whether the one before it was
  // committed or not.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(rollback(c, t2), 0) << A(Lib->Error(c));

  // A begin that fails (no session) hands out no handle.
  H closed = NewConnection();
  // Starts as a non-null value, so the null checked below must have been written by the failing
  // call.
  H none = reinterpret_cast<H>(0x1);
  EXPECT_EQ(begin(closed, &none, 0), 65535);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(Lib->Error(closed).empty());

  // A transaction handle of another connection is refused, not ended.
  H other = NewConnection();
  ASSERT_EQ(Lib->Connect(other, Login(u"harlix_trust", u"", u"disable")), 0);
  H t3 = nullptr;
  ASSERT_EQ(begin(c, &t3, 0), 0);
  // The message is stored on the connection that was called, not on the owner of the transaction.
  // The commit on the owner afterwards still answers 0, so the refusal left the transaction open.
  EXPECT_EQ(commit(other, t3), 65535);
  EXPECT_NE(A(Lib->Error(other)).find("does not belong"), std::string::npos);
  EXPECT_EQ(commit(c, t3), 0);
}

// Passes live handles of one kind to functions of another. Each answers 4 and leaves the output
// handle null. The connection is never connected, so the test runs without a server.
TEST_F(FlatApiHost, WrongHandleKindsAnswerFour) {
  H c = NewConnection();
  EXPECT_EQ(Lib->Fn<I(H)>("DBXConnection_Disconnect")(Driver), 4);
  H none = nullptr;
  EXPECT_EQ(Lib->Fn<I(H, H*)>("DBXDriver_CreateConnection")(c, &none), 4);
  EXPECT_EQ(none, nullptr);
  H command = nullptr;
  EXPECT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(Driver, u"Dbx.SQL", &command), 4);
  EXPECT_EQ(command, nullptr);
  EXPECT_EQ(Lib->Fn<I(H, Text, I)>("DBXCommand_Prepare")(c, u"SELECT 1", 0), 4);
  EXPECT_EQ(Lib->Fn<I(H)>("DBXReader_Next")(c), 4);
  I length = -1;
  // The driver handle has been refused twice by now, yet its error length is 0: code 4 comes
  // without a message on the handle.
  EXPECT_EQ(Lib->Fn<I(H, I, I*)>("DBXBase_GetErrorMessageLength")(Driver, 0, &length), 0);
  EXPECT_EQ(length, 0);
}

// ---- Commands, parameters, readers, rows ------------------------------------------------------

// Framework field types.
constexpr I kBool = 4, kInt32 = 6, kFloat = 7, kBcd = 8, kBytes = 9, kVarBytes = 15, kBlob = 3, kInt64 = 18,
            kTimeStamp = 24, kFmtBcd = 25, kWide = 26;
// Fills the bytes behind each buffer. A getter that writes too far changes one of them, and the
// checks after the call see it.
constexpr uint8_t kCanary = 0xCD;

// Passed to the library by pointer, so field order and widths are part of the interface. Six
// 16-bit fields take 12 bytes, the 32-bit Fractions follows at offset 12 without padding, and the
// whole is 16 bytes.
struct TTimeStampRec {
  int16_t Year;
  uint16_t Month, Day, Hour, Minute, Second;
  uint32_t Fractions;
};
static_assert(sizeof(TTimeStampRec) == 16);

// The decimal text of a 34-byte packed BCD record.
std::string BcdText(const uint8_t* bcd) {
  // Byte 0 is the number of digits. Byte 1 holds the decimal places in its low 6 bits and the sign
  // in its top bit. The digits follow two to a byte, high half first. So 05 02 12 34 50 gives
  // digits 12345 with 2 places, "123.45".
  const int precision = bcd[0];
  const int places = bcd[1] & 0x3F;
  const bool negative = (bcd[1] & 0x80) != 0;
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    const uint8_t b = bcd[2 + i / 2];
    // Even positions take the high four bits and odd ones the low four. With an odd digit count
    // the last low half is padding and is not read.
    digits += static_cast<char>('0' + ((i % 2 == 0) ? (b >> 4) : (b & 0x0F)));
  }
  // Splits at precision minus places, so places must not exceed precision. Leading zeros of the
  // whole part are then dropped.
  std::string whole = digits.substr(0, static_cast<size_t>(precision - places));
  std::string fraction = digits.substr(static_cast<size_t>(precision - places));
  while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
  // With as many places as digits there is no whole part: 12345 with 5 places reads "0.12345".
  if (whole.empty()) whole = "0";
  return (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

// Adds one session and one SQL command to the host fixture. Tests work on Cmd through the short
// helpers. Run and Scalar use commands of their own, so Cmd keeps its prepared text, parameters
// and error message while a test looks at the server's state.
class FlatApiCommand : public FlatApiHost {
protected:
  // May be called again within a test to connect with other options. Cmd is overwritten, so the
  // caller closes it and sets it to null first. The earlier connection stays in the list and is
  // closed at the end. The extra properties follow the login's and cannot replace them.
  void Open(const TProps& extra = {}) {
    C = NewConnection();
    TProps props = Login(u"harlix_trust", u"", u"disable");
    props.insert(props.end(), extra.begin(), extra.end());
    ASSERT_EQ(Lib->Connect(C, props), 0) << A(Lib->Error(C));
    ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(C, u"Dbx.SQL", &Cmd), 0)
        << A(Lib->Error(C));
    ASSERT_NE(Cmd, nullptr);
  }
  void TearDown() override {
    // The command goes before its connection. Tests that close it themselves set Cmd to null,
    // which this check relies on.
    if (Cmd) Lib->Close(Cmd);
    FlatApiHost::TearDown();
  }
  I Prepare(const std::u16string& sql) { return Lib->Fn<I(H, Text, I)>("DBXCommand_Prepare")(Cmd, sql.c_str(), 0); }
  // Declares an input: the fixed 1 is the direction that kIn names further down. Unlike DeclareAs
  // it can pass a subtype.
  I Declare(I ordinal, I type, I subType = 0, int64_t size = 0) {
    return Lib->Fn<I(H, I, Text, I, I, I, I, int64_t, int64_t, I)>("DBXParameterRow_SetParameterType")(
        Cmd, ordinal, u"", 0, 1, type, subType, size, 0, 0);
  }
  // For an output the size is the caller's buffer in bytes, terminator included. A wide text
  // declared with 14 has room for six characters and the terminator.
  I DeclareAs(I ordinal, I direction, I type, int64_t size = 0) {
    return Lib->Fn<I(H, I, Text, I, I, I, I, int64_t, int64_t, I)>("DBXParameterRow_SetParameterType")(
        Cmd, ordinal, u"", 0, direction, type, 0, size, 0, 0);
  }
  // Executes on a separate command and returns the code besides recording a failure. The caller
  // can thus wrap the call in ASSERT_EQ and stop there.
  I Run(const std::u16string& sql) {
    H other = nullptr;
    EXPECT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(C, u"Dbx.SQL", &other), 0);
    H reader = nullptr;
    const I r = Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(other, sql.c_str(), &reader);
    EXPECT_EQ(r, 0) << A(sql) << ": " << A(Lib->Error(other));
    Lib->Close(other);
    return r;
  }
  // The first column of the first row of sql as an int64, through another command.
  int64_t Scalar(const std::u16string& sql) {
    // Reads with the 32-bit getter and widens afterwards, so the query has to yield an int4. That
    // is why the callers cast count(*) and sum(), which PostgreSQL returns as wider types. A
    // failure is recorded and answers -1.
    H other = nullptr;
    EXPECT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(C, u"Dbx.SQL", &other), 0);
    H reader = nullptr;
    int64_t v = -1;
    if (Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(other, sql.c_str(), &reader) == 0 && reader &&
        Next(reader) == 0) {
      I isNull = 0;
      int32_t i = 0;
      EXPECT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &i, &isNull), 0);
      v = i;
    } else {
      ADD_FAILURE() << A(sql) << ": " << A(Lib->Error(other));
    }
    // Closed only after the error text has been read above, because the message belongs to this
    // command.
    Lib->Close(other);
    return v;
  }
  // An output parameter as a wide string from a buffer of size bytes with canaries after it.
  I OutWide(I ordinal, size_t size, std::string& text, I& isNull) {
    // The size is in bytes, and the buffer gets four guard units more: for size 8 units 0 to 3 are
    // usable and 4 to 7 must stay unchanged. The text is assigned only for code 0 with a value
    // present, so after a failure or a null the caller still sees the old text.
    std::vector<char16_t> buffer(size / 2 + 4, static_cast<char16_t>(0xCDCD));
    isNull = -7;
    const I r = Lib->Fn<I(H, I, char16_t*, I*)>("DBXRow_GetWideString")(Cmd, ordinal, buffer.data(), &isNull);
    for (size_t i = size / 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCDCD) << "wrote past " << size;
    if (r == 0 && isNull == 0) text = A(std::u16string(buffer.data()));
    return r;
  }
  // A statement without rows answers 0 and sets reader to null, and a failed one sets it to null
  // as well. The code alone does not say whether there is something to read.
  I Execute(H& reader) { return Lib->Fn<I(H, H*)>("DBXCommand_Execute")(Cmd, &reader); }
  // Three answers matter to the tests: 0 for a row, 10 after the last row, and 65535 for an error
  // whose message is on the reader.
  I Next(H reader) { return Lib->Fn<I(H)>("DBXReader_Next")(reader); }
  // A getter into a buffer of width bytes followed by canary bytes, which must stay.
  template <class T>
  std::vector<uint8_t> Get(const char* getter, H reader, I ordinal, size_t width, I& isNull) {
    // The width is what the getter may fill, and the eight bytes after it are guards. The result
    // is cut back to the width and left as raw bytes, which callers copy into a typed variable.
    // The handle may also be a command, for reading output parameters.
    std::vector<uint8_t> buffer(width + 8, kCanary);
    // A value the library has no reason to write, so a getter that forgets the null flag fails a
    // later check for 0.
    isNull = -7;
    const I r = Lib->Fn<I(H, I, T*, I*)>(getter)(reader, ordinal, reinterpret_cast<T*>(buffer.data()), &isNull);
    EXPECT_EQ(r, 0) << getter << " " << ordinal << ": " << A(Lib->Error(reader));
    for (size_t i = width; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kCanary) << getter << " wrote past " << width;
    buffer.resize(width);
    return buffer;
  }

  // A text column as the framework reads it: a string, or a memo through the byte getters.
  std::string TextAt(H reader, I ordinal) {
    // The column's metadata decides which getter is right and how large its buffer must be, so it
    // is read first.
    std::vector<char16_t> name(300, u'#');
    I type = 0, sub = 0, length = 0, precision = 0, scale = 0, flags = 0, isNull = 0;
    EXPECT_EQ(Lib->Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata")(
                  reader, ordinal, name.data(), &type, &sub, &length, &precision, &scale, &flags),
              0);
    if (type == kBlob) {
      // A memo has no length fixed by the metadata. Its size is asked for each row, then the whole
      // value is fetched in one call.
      int64_t size = -1;
      EXPECT_EQ(Lib->Fn<I(H, I, int64_t*, I*)>("DBXRow_GetByteLength")(reader, ordinal, &size, &isNull), 0);
      std::vector<uint8_t> bytes(static_cast<size_t>(size) + 8, kCanary);
      int64_t read = -1;
      // The arguments after the ordinal are the offset in the value, the array, the array's last
      // index, the offset in the array and the length. The fourth is an index and not a count,
      // hence size - 1.
      EXPECT_EQ(Lib->Fn<I(H, I, int64_t, uint8_t*, int64_t, int64_t, int64_t, int64_t*, I*)>("DBXRow_GetBytes")(
                    reader, ordinal, 0, bytes.data(), size - 1, 0, size, &read, &isNull),
                0);
      EXPECT_EQ(read, size);
      for (size_t k = static_cast<size_t>(size); k < bytes.size(); ++k) EXPECT_EQ(bytes[k], kCanary);
      // With this subtype the memo's bytes are UTF-16 and are put back into 16-bit units. Other
      // memos are taken byte for byte.
      if (sub == 32) {
        std::u16string wide(static_cast<size_t>(size) / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        return A(wide);
      }
      return std::string(bytes.begin(), bytes.begin() + size);
    }
    if (type == kWide) {
      // The reported length counts characters, so the buffer is length plus terminator, times two
      // bytes. The guards behind it catch a length that is too small.
      auto t = Get<char16_t>("DBXRow_GetWideString", reader, ordinal, (static_cast<size_t>(length) + 1) * 2, isNull);
      return A(std::u16string(reinterpret_cast<const char16_t*>(t.data())));
    }
    auto t = Get<char>("DBXRow_GetString", reader, ordinal, static_cast<size_t>(length) + 1, isNull);
    return std::string(reinterpret_cast<const char*>(t.data()));
  }

  H C = nullptr;
  // Null whenever no command is open. A test that closes it has to reset it, or TearDown closes
  // the handle again.
  H Cmd = nullptr;
};

// Sends nine parameters of different types and reads them back from three rows, once with all rows
// fetched up front and once without. The text holds two more question marks, in a literal and in a
// comment, which must not count as markers. The tenth column proves the first of them by reading
// "?".
TEST_F(FlatApiCommand, ASelectWithMarkersReadsEveryCommonTypeWithFetchAllOnAndOff) {
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(A(fetchAll));
    // Both handles must be gone before Open, since it overwrites Cmd. In the first round there is
    // nothing to close.
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    Open({{u"FetchAll", fetchAll}, {u"EnableLargeint", u"True"}});
    ASSERT_EQ(Prepare(u"SELECT CAST(? AS int4) AS i, CAST(? AS int8) AS b, CAST(? AS float8) AS f, "
                      u"CAST(? AS numeric(12,2)) AS n, CAST(? AS text) AS t, CAST(? AS bool) AS o, "
                      u"CAST(? AS timestamp) AS ts, CAST(? AS bytea) AS y, CAST(? AS int4) AS z, "
                      u"'?' AS q /* ? */ FROM generate_series(1, 3) g"),
              0)
        << A(Lib->Error(Cmd));
    ASSERT_EQ(Declare(0, kInt32), 0);
    ASSERT_EQ(Declare(1, kInt64), 0);
    ASSERT_EQ(Declare(2, kFloat), 0);
    ASSERT_EQ(Declare(3, kWide), 0);
    ASSERT_EQ(Declare(4, kWide), 0);
    ASSERT_EQ(Declare(5, kBool), 0);
    ASSERT_EQ(Declare(6, kTimeStamp), 0);
    ASSERT_EQ(Declare(7, kVarBytes), 0);
    ASSERT_EQ(Declare(8, kInt32), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, -42), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, int64_t)>("DBXWritableRow_SetInt64")(Cmd, 1, int64_t{1} << 40), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, double)>("DBXWritableRow_SetDouble")(Cmd, 2, 2.5), 0);
    // The number goes over as text and the server's CAST makes it numeric(12,2). The last argument
    // counts characters without the terminator: 6 for "123.45".
    ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 3, u"123.45", 6), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 4, u"it's", 4), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetBoolean")(Cmd, 5, 1), 0);
    const TTimeStampRec ts{2024, 2, 29, 13, 14, 15, 250};
    ASSERT_EQ(Lib->Fn<I(H, I, const TTimeStampRec*)>("DBXWritableRow_SetTimeStamp")(Cmd, 6, &ts), 0);
    // Holds a zero byte and bytes above 127, so a path that treats the value as text would cut or
    // change it.
    const uint8_t bytes[] = {0xFF, 0x00, 0x01, 0x7F, 0x80};
    ASSERT_EQ(Lib->Fn<I(H, I, int64_t, const uint8_t*, I, int64_t, int64_t)>("DBXWritableRow_SetBytes")(
                  Cmd, 7, 0, bytes, 5, 0, 5),
              0);
    ASSERT_EQ(Lib->Fn<I(H, I)>("DBXWritableRow_SetNull")(Cmd, 8), 0);
    H reader = nullptr;
    ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
    ASSERT_NE(reader, nullptr);

    I count = 0;
    ASSERT_EQ(Lib->Fn<I(H, I*)>("DBXReader_GetColumnCount")(reader, &count), 0);
    ASSERT_EQ(count, 10);
    std::vector<I> types;
    for (I i = 0; i < count; ++i) {
      std::vector<char16_t> name(300, u'#');
      I type = 0, sub = 0, length = 0, precision = 0, scale = 0, flags = 0;
      ASSERT_EQ(Lib->Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata")(
                    reader, i, name.data(), &type, &sub, &length, &precision, &scale, &flags),
                0);
      types.push_back(type);
      if (i == 0) {
        EXPECT_EQ(A(name.data()), "i");
      }
      EXPECT_NE(flags & 4, 0);
    }
    EXPECT_EQ(types[0], kInt32);
    EXPECT_EQ(types[1], kInt64);
    EXPECT_EQ(types[2], kFloat);
    // Either of the two decimal types is accepted, as both are read through the same 34-byte
    // record. A later test pins the type to the framework generation.
    EXPECT_TRUE(types[3] == kFmtBcd || types[3] == kBcd) << types[3];
    EXPECT_EQ(types[6], kTimeStamp);
    EXPECT_TRUE(types[7] == kBlob || types[7] == kBytes || types[7] == kVarBytes) << types[7];

    for (int row = 0; row < 3; ++row) {
      ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
      I isNull = 0;
      auto i = Get<I>("DBXRow_GetInt32", reader, 0, 4, isNull);
      EXPECT_EQ(isNull, 0);
      int32_t iv;
      std::memcpy(&iv, i.data(), 4);
      EXPECT_EQ(iv, -42);
      auto b = Get<int64_t>("DBXRow_GetInt64", reader, 1, 8, isNull);
      int64_t bv;
      std::memcpy(&bv, b.data(), 8);
      EXPECT_EQ(bv, int64_t{1} << 40);
      auto f = Get<double>("DBXRow_GetDouble", reader, 2, 8, isNull);
      double fv;
      std::memcpy(&fv, f.data(), 8);
      EXPECT_EQ(fv, 2.5);
      auto n = Get<uint8_t>("DBXRow_GetBcd", reader, 3, 34, isNull);
      EXPECT_EQ(BcdText(n.data()), "123.45");
      EXPECT_EQ(TextAt(reader, 4), "it's");
      // Two bytes are allowed for the flag and either may carry the 1, so the check does not
      // depend on how the library fills them.
      auto o = Get<uint8_t>("DBXRow_GetBoolean", reader, 5, 2, isNull);
      EXPECT_EQ(o[0] | o[1], 1);
      auto s = Get<uint8_t>("DBXRow_GetTimeStamp", reader, 6, 16, isNull);
      TTimeStampRec sv;
      std::memcpy(&sv, s.data(), 16);
      EXPECT_EQ(sv.Year, 2024);
      EXPECT_EQ(sv.Day, 29);
      EXPECT_EQ(sv.Second, 15);
      EXPECT_EQ(sv.Fractions, 250u);
      int64_t length = -1;
      ASSERT_EQ(Lib->Fn<I(H, I, int64_t*, I*)>("DBXRow_GetByteLength")(reader, 7, &length, &isNull), 0);
      EXPECT_GE(length, 5);
      std::vector<uint8_t> y(5 + 8, kCanary);
      int64_t read = -1;
      // The array's last index is 4 while 64 bytes are asked for. The call must stop at the
      // value's five bytes, report 5 and leave the guards alone.
      ASSERT_EQ(Lib->Fn<I(H, I, int64_t, uint8_t*, int64_t, int64_t, int64_t, int64_t*, I*)>("DBXRow_GetBytes")(
                    reader, 7, 0, y.data(), 4, 0, 64, &read, &isNull),
                0);
      EXPECT_EQ(read, 5);
      EXPECT_EQ(std::vector<uint8_t>(y.begin(), y.begin() + 5), std::vector<uint8_t>(bytes, bytes + 5));
      for (size_t k = 5; k < y.size(); ++k) EXPECT_EQ(y[k], kCanary);
      // Only the null flag counts here. The buffer's content is not compared.
      Get<I>("DBXRow_GetInt32", reader, 8, 4, isNull);
      EXPECT_NE(isNull, 0);
      EXPECT_EQ(TextAt(reader, 9), "?");
    }
    EXPECT_EQ(Next(reader), 10);
    EXPECT_EQ(Lib->Close(reader), 0);
  }
}

// Sends one value through each setter and has the server cast it to the named type and then to
// text. The comparison is thus with what the server received, not with what the driver would read
// back. Limits are included: the smallest 16-bit and 64-bit integers and day 1.
TEST_F(FlatApiCommand, EachSetterBindsItsValue) {
  Open();
  // 123.45 as a packed BCD record: precision 5, 2 places, digits 1 2 3 4 5.
  struct TBcdRec {
    uint8_t Bytes[34];
  };
  const TBcdRec bcd{{5, 2, 0x12, 0x34, 0x50}};
  TTimeStampRec ts{1999, 12, 31, 23, 59, 58, 0};
  struct Case {
    const char* Name;
    I Type;
    std::function<I(H)> Set;
    const char* Cast;
    std::string Text;
  };
  // The string case passes 6 characters with length 3 and expects "abc". Dates are day numbers
  // with 1 for 0001-01-01, so 693594 + 36526 = 730120 is 2000-01-01. Times are milliseconds since
  // midnight: 45296789 is 12:34:56.789.
  const std::vector<Case> cases = {
      {"int16", 5, [&](H h) { return Lib->Fn<I(H, I, int16_t)>("DBXWritableRow_SetInt16")(h, 0, -32768); },
       "int2", "-32768"},
      {"int8", 28, [&](H h) { return Lib->Fn<I(H, I, int8_t)>("DBXWritableRow_SetInt8")(h, 0, -5); }, "int2", "-5"},
      {"uint8", 29, [&](H h) { return Lib->Fn<I(H, I, uint8_t)>("DBXWritableRow_SetUInt8")(h, 0, 200); }, "int2",
       "200"},
      {"int64", kInt64,
       [&](H h) { return Lib->Fn<I(H, I, int64_t)>("DBXWritableRow_SetInt64")(h, 0, INT64_MIN); }, "int8",
       "-9223372036854775808"},
      {"single", 27, [&](H h) { return Lib->Fn<I(H, I, float)>("DBXWritableRow_SetSingle")(h, 0, 0.5f); }, "float8",
       "0.5"},
      {"bcd", kFmtBcd,
       [&](H h) {
         // The record is passed by value, as a 34-byte structure, while the timestamp setter takes
         // a pointer. The two signatures are not interchangeable.
         return Lib->Fn<I(H, I, TBcdRec)>("DBXWritableRow_SetBcd")(h, 0, bcd);
       },
       "numeric", "123.45"},
      {"string", 1, [&](H h) { return Lib->Fn<I(H, I, const char*, I)>("DBXWritableRow_SetString")(h, 0, "abcdef", 3); },
       "text", "abc"},
      {"bool", kBool, [&](H h) { return Lib->Fn<I(H, I, I)>("DBXWritableRow_SetBoolean")(h, 0, 0); }, "bool",
       "false"},
      {"timestamp", kTimeStamp,
       [&](H h) { return Lib->Fn<I(H, I, const TTimeStampRec*)>("DBXWritableRow_SetTimeStamp")(h, 0, &ts); },
       "timestamp", "1999-12-31 23:59:58"},
      {"date", 2, [&](H h) { return Lib->Fn<I(H, I, I)>("DBXWritableRow_SetDate")(h, 0, 730120); }, "date",
       "2000-01-01"},
      // The date-time zero (day 693594) is a date like any other on a plain command.
      {"zero date", 2, [&](H h) { return Lib->Fn<I(H, I, I)>("DBXWritableRow_SetDate")(h, 0, 693594); }, "date",
       "1899-12-30"},
      {"first day", 2, [&](H h) { return Lib->Fn<I(H, I, I)>("DBXWritableRow_SetDate")(h, 0, 1); }, "date",
       "0001-01-01"},
      {"time", 10, [&](H h) { return Lib->Fn<I(H, I, I)>("DBXWritableRow_SetTime")(h, 0, 45296789); }, "time",
       "12:34:56.789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Prepare(U(std::string("SELECT CAST(CAST(? AS ") + c.Cast + ") AS text) AS v")), 0);
    // The same ordinal gets a new type in each round, so it is declared again after each Prepare
    // and before its value is set.
    ASSERT_EQ(Declare(0, c.Type), 0);
    ASSERT_EQ(c.Set(Cmd), 0) << A(Lib->Error(Cmd));
    H reader = nullptr;
    ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
    EXPECT_EQ(TextAt(reader, 0), c.Text);
  }
}

// Runs a text without Prepare, then closes the connection under a command that is still open. The
// command must go on answering: an error code, a null reader and a readable message.
TEST_F(FlatApiCommand, ExecuteImmediateAndAConnectionClosedBeforeItsCommand) {
  Open();
  H reader = nullptr;
  ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(Cmd, u"SELECT 7 AS seven", &reader), 0)
      << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Next(reader), 0);
  I v = 0, isNull = -1;
  ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &v, &isNull), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(isNull, 0);
  // The framework may free the connection first; the command is still closed cleanly after.
  EXPECT_EQ(Lib->Close(C), 0);
  // The connection has been closed by hand, so it must leave the list before TearDown walks it.
  Connections.clear();
  EXPECT_EQ(Execute(reader), 65535);
  EXPECT_EQ(reader, nullptr);
  EXPECT_NE(A(Lib->Error(Cmd)).find("connection is closed"), std::string::npos);
  EXPECT_EQ(Lib->Close(Cmd), 0);
  Cmd = nullptr;
}

TEST_F(FlatApiCommand, RowsAffectedAndMissingParameters) {
  Open();
  ASSERT_EQ(Prepare(u"CREATE TEMP TABLE flat_rows (a int)"), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  // CREATE TABLE has no rows, so success comes with a null reader.
  EXPECT_EQ(reader, nullptr);
  ASSERT_EQ(Prepare(u"INSERT INTO flat_rows SELECT g FROM generate_series(1, ?) g"), 0);
  ASSERT_EQ(Declare(0, kInt32), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 7), 0);
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  int64_t rows = -1;
  ASSERT_EQ(Lib->Fn<I(H, int64_t*)>("DBXCommand_GetRowsAffected")(Cmd, &rows), 0);
  EXPECT_EQ(rows, 7);
  // Prepared without a new Declare: ordinal 0 keeps the int32 type declared for the INSERT. The
  // table holds 1 to 7, so "a > 4" matches 5, 6 and 7, and 3 rows are expected.
  ASSERT_EQ(Prepare(u"UPDATE flat_rows SET a = a + 1 WHERE a > ?"), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 4), 0);
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(Lib->Fn<I(H, int64_t*)>("DBXCommand_GetRowsAffected")(Cmd, &rows), 0);
  EXPECT_EQ(rows, 3);
  // An undeclared ordinal answers 8; a marker with no value fails with a message.
  EXPECT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 5, 1), 8);
  ASSERT_EQ(Prepare(u"SELECT ? + ?"), 0);
  // Only the first of the two markers gets a value. Execute has to refuse the statement and must
  // not send it with one missing.
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 1), 0);
  EXPECT_EQ(Execute(reader), 65535);
  EXPECT_EQ(reader, nullptr);
  EXPECT_FALSE(Lib->Error(Cmd).empty());
}

TEST_F(FlatApiCommand, RowSetSizesAndAServerErrorMidFetch) {
  Open({{u"FetchAll", u"False"}});
  // 0, -1 and 7 are all accepted sizes, while 70000 below is refused with an error code.
  for (I size : {0, -1, 7}) EXPECT_EQ(Lib->Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Cmd, size), 0) << size;
  EXPECT_EQ(Lib->Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Cmd, 70000), 65535);
  ASSERT_EQ(Lib->Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Cmd, -1), 0);
  // The divisor becomes zero at g = 40, after 39 good rows. The error can reach the client
  // together with the batch that contains that row, so the test asks for fewer than 40 good rows
  // and not for exactly 39.
  ASSERT_EQ(Prepare(u"SELECT 1 / (g - 40) AS x FROM generate_series(1, 60) g"), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  int good = 0;
  I r = 0;
  while ((r = Next(reader)) == 0) ++good;
  EXPECT_EQ(r, 65535);
  EXPECT_LT(good, 40);
  EXPECT_NE(A(Lib->Error(reader)).find("division by zero"), std::string::npos) << A(Lib->Error(reader));
}

TEST_F(FlatApiCommand, ManyRowsWithFetchAllOff) {
  Open({{u"FetchAll", u"False"}});
  // 100000 rows at 500 a batch force many fetches, so the joins between batches are tested too.
  ASSERT_EQ(Lib->Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Cmd, 500), 0);
  ASSERT_EQ(Prepare(u"SELECT g FROM generate_series(1, 100000) g"), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  int64_t sum = 0;
  int n = 0;
  while (Next(reader) == 0) {
    int32_t v = 0;
    I isNull = 0;
    ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &v, &isNull), 0);
    sum += v;
    ++n;
  }
  EXPECT_EQ(n, 100000);
  // The sum is 5000050000, more than 32 bits hold, hence the int64. Together with the count it
  // shows a row delivered twice in place of a lost one, which the count alone would miss.
  EXPECT_EQ(sum, int64_t{100000} * 100001 / 2);
}

// Directions of a framework parameter.
constexpr I kIn = 1, kOut = 2, kInOut = 3, kReturn = 4;

// The statement has one marker but three declared parameters: the input feeds the marker and the
// two outputs take the columns of the single row. That row is consumed by Execute, so no reader is
// handed out and the values are read with the row getters from the command itself.
TEST_F(FlatApiCommand, OutInOutAndReturnParametersComeBackThroughTheGetters) {
  Open();
  ASSERT_EQ(Run(u"CREATE FUNCTION pg_temp.flat_out(a int, OUT doubled int, OUT label text) LANGUAGE plpgsql AS "
                u"$$BEGIN doubled := a * 2; label := CASE WHEN a < 0 THEN NULL ELSE 'n=' || a END; END$$"),
            0);
  ASSERT_EQ(Prepare(u"SELECT * FROM pg_temp.flat_out(?)"), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(DeclareAs(0, kIn, kInt32, 4), 0);
  ASSERT_EQ(DeclareAs(1, kOut, kInt32, 4), 0);
  ASSERT_EQ(DeclareAs(2, kOut, kWide, 20), 0);
  // 21 gives 42 and "n=21". The last value, -1, makes the label NULL, so the null flag has to
  // change between runs of the same command.
  for (int32_t a : {21, 5, -1}) {
    SCOPED_TRACE(a);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, a), 0);
    H reader = reinterpret_cast<H>(0x1);
    ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
    EXPECT_EQ(reader, nullptr);
    I isNull = -7;
    auto d = Get<I>("DBXRow_GetInt32", Cmd, 1, 4, isNull);
    int32_t doubled = 0;
    std::memcpy(&doubled, d.data(), 4);
    EXPECT_EQ(doubled, a * 2);
    EXPECT_EQ(isNull, 0);
    std::string label;
    ASSERT_EQ(OutWide(2, 20, label, isNull), 0) << A(Lib->Error(Cmd));
    if (a < 0) {
      EXPECT_NE(isNull, 0);
    } else {
      EXPECT_EQ(isNull, 0);
      EXPECT_EQ(label, "n=" + std::to_string(a));
    }
  }
  I count = -1;
  ASSERT_EQ(Lib->Fn<I(H, I*)>("DBXCommand_GetParameterCount")(Cmd, &count), 0);
  EXPECT_EQ(count, 3);
  I type = 0, sub = 0, scale = 0, isNull = 0;
  int64_t size = 0, precision = 0;
  const auto parameterType = Lib->Fn<I(H, I, I*, I*, int64_t*, int64_t*, I*, I*)>("DBXCommand_GetParameterType");
  ASSERT_EQ(parameterType(Cmd, 1, &type, &sub, &size, &precision, &scale, &isNull), 0);
  EXPECT_EQ(type, kInt32);
  // The ordinals are 0 to 2, so 3 is the first one out of range. Unknown ordinals answer 8 here
  // and in the getter below.
  EXPECT_EQ(parameterType(Cmd, 3, &type, &sub, &size, &precision, &scale, &isNull), 8);
  int32_t v = 0;
  EXPECT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(Cmd, 7, &v, &isNull), 8);

  // A text that does not fit the declared buffer answers 14 and writes nothing past it.
  ASSERT_EQ(DeclareAs(2, kOut, kWide, 8), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 1234), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  std::string label;
  EXPECT_EQ(OutWide(2, 8, label, isNull), 14);
  ASSERT_EQ(DeclareAs(2, kOut, kWide, 14), 0);
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  EXPECT_EQ(OutWide(2, 14, label, isNull), 0);  // six characters and the terminator: exact fit
  EXPECT_EQ(label, "n=1234");
  ASSERT_EQ(DeclareAs(2, kOut, 1, 6), 0);  // 8-bit text: five characters and the terminator
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  std::vector<char> narrow(6 + 8, static_cast<char>(kCanary));
  EXPECT_EQ(Lib->Fn<I(H, I, char*, I*)>("DBXRow_GetString")(Cmd, 2, narrow.data(), &isNull), 14);
  for (size_t i = 6; i < narrow.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(narrow[i]), kCanary);
}

// Calls a procedure whose parameters go both ways, then a function whose result is declared ahead
// of its argument. In the second part ordinal 0 is the result, so the only marker has to be fed
// from ordinal 1: markers are matched to the inputs in order, skipping the outputs.
TEST_F(FlatApiCommand, InOutParametersOfAProcedureAndAReturnValue) {
  Open();
  ASSERT_EQ(Run(u"CREATE PROCEDURE pg_temp.flat_inout(INOUT x int, INOUT s text) LANGUAGE plpgsql AS "
                u"$$BEGIN x := x + 1; s := s || '!'; END$$"),
            0);
  ASSERT_EQ(Prepare(u"CALL pg_temp.flat_inout(?, ?)"), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(DeclareAs(0, kInOut, kInt32, 4), 0);
  ASSERT_EQ(DeclareAs(1, kInOut, kWide, 40), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 7), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 1, u"hi", 2), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  EXPECT_EQ(reader, nullptr);
  I isNull = -7;
  int32_t x = 0;
  ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(Cmd, 0, &x, &isNull), 0) << A(Lib->Error(Cmd));
  EXPECT_EQ(x, 8);
  std::string s;
  ASSERT_EQ(OutWide(1, 40, s, isNull), 0);
  EXPECT_EQ(s, "hi!");
  // In/out values are sent with the value last set, not with what came back.
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(Cmd, 0, &x, &isNull), 0);
  EXPECT_EQ(x, 8);

  // A return value declared before the input it is computed from.
  ASSERT_EQ(Run(u"CREATE FUNCTION pg_temp.flat_ret(a numeric) RETURNS numeric LANGUAGE sql AS $$SELECT a * 10$$"), 0);
  ASSERT_EQ(Prepare(u"SELECT pg_temp.flat_ret(?)"), 0) << A(Lib->Error(Cmd));
  ASSERT_EQ(DeclareAs(0, kReturn, kFmtBcd, 34), 0);
  ASSERT_EQ(DeclareAs(1, kIn, kInt32, 4), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 1, 12), 0);
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  auto bcd = Get<uint8_t>("DBXRow_GetBcd", Cmd, 0, 34, isNull);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(BcdText(bcd.data()), "120");
  // A numeric result can be read through another getter as well: 12 * 10 arrives as "120" in the
  // BCD record and as 120.0 in a double.
  double asDouble = 0;
  ASSERT_EQ(Lib->Fn<I(H, I, double*, I*)>("DBXRow_GetDouble")(Cmd, 0, &asDouble, &isNull), 0);
  EXPECT_EQ(asDouble, 120.0);
}

// Trace events as the framework's callback sees them.
std::vector<std::pair<I, std::u16string>> gTrace;
// Copies the text, so nothing depends on the library's pointer after the return. A null text is
// stored as an empty one. Events pile up over tests, so a test that looks for certain events
// clears gTrace first.
I RecordTrace(void*, I category, Text text) {
  gTrace.emplace_back(category, text ? std::u16string(text) : std::u16string());
  return 0;
}
constexpr I kTracePrepare = 1, kTraceExecute = 2, kTraceError = 4;

// rfind with position 0 can match only at the very start, so this is a prefix test: text after the
// given start, such as a parameter list, does not matter. Any event since the last clear counts.
bool Traced(I category, const std::string& start) {
  for (const auto& [c, text] : gTrace)
    if (c == category && A(text).rfind(start, 0) == 0) return true;
  return false;
}

// Runs the same steps with the option off and on. When on, Prepare itself talks to the server: the
// statement is listed there, the trace has an event and a syntax error appears at once. When off,
// all of that waits for Execute. The results of running the statements must not differ.
TEST_F(FlatApiCommand, PreparedPreparesOnTheServerAtPrepareAndTracesIt) {
  // A statement without rows stays prepared on the server, where the session lists it.
  const std::u16string insert = u"INSERT INTO flat_prep VALUES (CAST(? AS int4) + 1) /* flat_marker */";
  // The counting text does not contain the marker it looks for.
  const std::u16string count =
      u"SELECT CAST(count(*) AS int4) FROM pg_prepared_statements WHERE statement LIKE '%flat' || '_marker%'";
  for (const char16_t* prepared : {u"False", u"True"}) {
    SCOPED_TRACE(A(prepared));
    const bool on = prepared[0] == u'T';
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    Open({{u"Prepared", prepared}});
    ASSERT_EQ(Run(u"CREATE TEMP TABLE flat_prep (a int)"), 0);
    // Cleared after the table was created and just before the callback is set, so the events
    // checked below belong to the statement under test.
    gTrace.clear();
    ASSERT_EQ(Lib->Fn<I(H, void*, I (*)(void*, I, Text))>("DBXConnection_SetCallbackEvent")(C, nullptr, &RecordTrace),
              0);
    ASSERT_EQ(Prepare(insert), 0) << A(Lib->Error(Cmd));
    // The Prepare event shows the marker as :1, while the Execute event further down shows the
    // same one as $1.
    EXPECT_EQ(Traced(kTracePrepare, "Prepare: INSERT INTO flat_prep VALUES (CAST(:1 AS int4) + 1) /* flat_marker */"),
              on);
    EXPECT_EQ(Scalar(count), on ? 1 : 0);
    ASSERT_EQ(Declare(0, kInt32), 0);
    for (int32_t v : {7, 41}) {
      ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, v), 0);
      H reader = nullptr;
      ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
      EXPECT_EQ(reader, nullptr);
    }
    // The statement adds 1 to its parameter, so 7 and 41 are stored as 8 and 42, together 50. A
    // run that was skipped or doubled would change the sum.
    EXPECT_EQ(Scalar(u"SELECT CAST(sum(a) AS int4) FROM flat_prep"), 50);
    EXPECT_TRUE(Traced(kTraceExecute,
                       "Execute: INSERT INTO flat_prep VALUES (CAST($1 AS int4) + 1) /* flat_marker */\r\n"
                       ":1 (Int32,IN) = 41 \r\n"));

    // A syntax error: with the option on Prepare reports the server's message, else Execute.
    gTrace.clear();
    // Broken on purpose, to see which of the two calls reports the server's refusal.
    const I r = Prepare(u"SELEC 1");
    if (on) {
      EXPECT_EQ(r, 65535);
      EXPECT_NE(A(Lib->Error(Cmd)).find("syntax error"), std::string::npos) << A(Lib->Error(Cmd));
      EXPECT_TRUE(Traced(kTracePrepare, "Prepare: SELEC 1"));
      EXPECT_TRUE(Traced(kTraceError, "Error: "));
    } else {
      // With the option off Prepare leaves the server alone, so it succeeds even for this text and
      // traces nothing. The error is Execute's.
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(gTrace.empty());
      H reader = nullptr;
      EXPECT_EQ(Execute(reader), 65535);
      EXPECT_NE(A(Lib->Error(Cmd)).find("syntax error"), std::string::npos) << A(Lib->Error(Cmd));
      EXPECT_TRUE(Traced(kTraceExecute, "Execute: SELEC 1"));
      EXPECT_TRUE(Traced(kTraceError, "Error: "));
    }
    // A query prepared at Prepare runs with its parameters like any other.
    ASSERT_EQ(Prepare(u"SELECT CAST(? AS int4) * 2 AS v"), 0) << A(Lib->Error(Cmd));
    ASSERT_EQ(Declare(0, kInt32), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, 21), 0);
    H reader = nullptr;
    ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
    int32_t got = 0;
    I isNull = 0;
    ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &got, &isNull), 0);
    EXPECT_EQ(got, 42);
    // A null function removes the callback, so what happens to this connection from here on, its
    // closing included, adds nothing to gTrace.
    ASSERT_EQ(Lib->Fn<I(H, void*, I (*)(void*, I, Text))>("DBXConnection_SetCallbackEvent")(C, nullptr, nullptr), 0);
  }
}

// Runs "SELECT 42" on a new connection of the loaded library (its trace callback set first
// when asked: tracing starts the library's monitor thread) and frees every handle; answers
// the value read, -1 on failure.
int32_t QueryThroughALoad(TLibrary& lib, bool trace) {
  // All failures leave got at -1. A failed login or query still passes through the closing calls
  // at the end, since the caller may release the library right after this returns.
  H driver = nullptr;
  if (lib.GetDriver(kDriverProps, driver) != 0) return -1;
  H c = lib.Connection(driver);
  H cmd = nullptr, reader = nullptr;
  int32_t got = -1;
  I isNull = 0;
  // Set before Connect, so the trace already covers the login.
  if (trace) lib.Fn<I(H, void*, I (*)(void*, I, Text))>("DBXConnection_SetCallbackEvent")(c, nullptr, &RecordTrace);
  // Each later step runs only if the one before answered 0. If one fails, the chain stops and the
  // handles made so far are still closed below.
  if (lib.Connect(c, Login(u"harlix_trust", u"", u"disable")) != 0) {
    ADD_FAILURE() << A(lib.Error(c));
  } else if (lib.Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(c, u"Dbx.SQL", &cmd) == 0 &&
             lib.Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(cmd, u"SELECT CAST(42 AS int4)", &reader) == 0 &&
             lib.Fn<I(H)>("DBXReader_Next")(reader) == 0) {
    lib.Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &got, &isNull);
  }
  // Closed from the inside out: reader, command, connection, driver. The first two may not exist
  // after a failure, hence the checks.
  if (reader) lib.Close(reader);
  if (cmd) lib.Close(cmd);
  lib.Close(c);
  lib.Close(driver);
  return got;
}

TEST(FlatApiLoader, TheLibraryWorksAgainEachTimeItIsFreedAndLoadedInOneProcess) {
  HARLIX_REQUIRE_PG_SERVER();
  for (int round = 0; round < 3; ++round) {
    // Lives for one round only, so the library is released before the next round loads it.
    // Whatever it sets up at load has to work a second and a third time.
    TLibrary lib;
    EXPECT_EQ(QueryThroughALoad(lib, false), 42) << "load " << round;
  }
}

TEST(FlatApiLoader, FreeingTheLibraryWhileItsMonitorThreadRunsReturnsAndItLoadsAgain) {
  HARLIX_REQUIRE_PG_SERVER();
  {
    // The inner block ends this load before the second one below. Without it both objects would
    // hold the library together and it would not be freed in between.
    TLibrary lib;
    EXPECT_EQ(QueryThroughALoad(lib, true), 42);
    // Makes sure that tracing took place. Without trace events the test would say nothing about
    // the monitor thread.
    EXPECT_FALSE(gTrace.empty());
  }  // freed here, with the monitor's sender thread running
  TLibrary again;
  EXPECT_EQ(QueryThroughALoad(again, false), 42);
}

// Suites with a name ending in DeathTest are run by gtest before the others, which keeps the
// process forked here as free of threads as possible.
TEST(FlatApiLoaderDeathTest, TheProcessEndsWithTheLibraryLoadedAndItsMonitorThreadRunning) {
  HARLIX_REQUIRE_PG_SERVER();
  // The block runs in a child process, and its exit code is the result: 0 only if the query read
  // 42. A hang or crash during exit, with the monitor thread still alive, does not produce that
  // code.
  EXPECT_EXIT(
      {
        TLibrary lib;
        const int32_t got = QueryThroughALoad(lib, true);
        std::exit(got == 42 ? 0 : 1);  // the library stays loaded: exit does not unwind
      },
      ::testing::ExitedWithCode(0), "");
}

// Executes one prepared INSERT three times with different values. Each run must report one row,
// and the sum 1 + 2 + 3 = 6 shows that no run was skipped and that Prepare itself inserted
// nothing.
TEST_F(FlatApiCommand, APreparedStatementWithoutRowsRunsAtEachExecute) {
  for (const char16_t* prepared : {u"False", u"True"}) {
    SCOPED_TRACE(A(prepared));
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    Open({{u"Prepared", prepared}});
    ASSERT_EQ(Run(u"CREATE TEMP TABLE flat_again (a int)"), 0);
    ASSERT_EQ(Prepare(u"INSERT INTO flat_again VALUES (?)"), 0) << A(Lib->Error(Cmd));
    ASSERT_EQ(Declare(0, kInt32), 0);
    for (int32_t v : {1, 2, 3}) {
      ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, v), 0);
      H reader = nullptr;
      ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
      int64_t rows = -1;
      ASSERT_EQ(Lib->Fn<I(H, int64_t*)>("DBXCommand_GetRowsAffected")(Cmd, &rows), 0);
      EXPECT_EQ(rows, 1);
    }
    EXPECT_EQ(Scalar(u"SELECT CAST(sum(a) AS int4) FROM flat_again"), 6);
  }
}

// In PostgreSQL a failed statement blocks the rest of its transaction. With the option on, a
// savepoint confines the damage to the one statement. With it off, the usual behaviour must
// remain. Both rounds repeat the same key to provoke the error.
TEST_F(FlatApiCommand, SkipTransErrorKeepsTheTransactionUsableAfterAFailedStatement) {
  const auto begin = Lib->Fn<I(H, H*, I)>("DBXConnection_BeginTransaction");
  const auto commit = Lib->Fn<I(H, H)>("DBXConnection_Commit");
  for (const char16_t* skip : {u"True", u"False"}) {
    SCOPED_TRACE(A(skip));
    const bool on = skip[0] == u'T';
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    Open({{u"SkipTransError", skip}});
    ASSERT_EQ(Run(u"CREATE TEMP TABLE flat_skip (a int PRIMARY KEY)"), 0);
    ASSERT_EQ(Prepare(u"INSERT INTO flat_skip VALUES (?)"), 0);
    ASSERT_EQ(Declare(0, kInt32), 0);
    // Returns Execute's code without judging it, because some calls below are meant to fail.
    const auto insert = [&](int32_t v) {
      EXPECT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Cmd, 0, v), 0);
      H reader = nullptr;
      return Execute(reader);
    };
    // Outside a transaction no savepoint is set (the server would refuse one).
    EXPECT_EQ(insert(100), 0) << A(Lib->Error(Cmd));
    H t = nullptr;
    ASSERT_EQ(begin(C, &t, 0), 0) << A(Lib->Error(C));
    EXPECT_EQ(insert(1), 0) << A(Lib->Error(Cmd));
    EXPECT_EQ(insert(1), 65535);
    EXPECT_NE(A(Lib->Error(Cmd)).find("duplicate key"), std::string::npos) << A(Lib->Error(Cmd));
    // The statement after the error is the real test: it works only if the failed one was undone
    // on its own.
    const I next = insert(2);
    if (on) {
      EXPECT_EQ(next, 0) << A(Lib->Error(Cmd));
      // Many good statements: each savepoint is released, none is left behind.
      for (int32_t v = 10; v < 20; ++v) EXPECT_EQ(insert(v), 0) << A(Lib->Error(Cmd));
      EXPECT_EQ(commit(C, t), 0) << A(Lib->Error(C));
      // The rows are 100, 1, 2 and the ten from 10 to 19, 13 in all. The refused duplicate is not
      // among them.
      EXPECT_EQ(Scalar(u"SELECT CAST(count(*) AS int4) FROM flat_skip"), 13);
    } else {
      EXPECT_EQ(next, 65535);
      EXPECT_NE(A(Lib->Error(Cmd)).find("aborted"), std::string::npos) << A(Lib->Error(Cmd));
      Lib->Fn<I(H, H)>("DBXConnection_Rollback")(C, t);
      // Only the row with 100 is left. It was inserted before the transaction began, so the
      // rollback does not touch it.
      EXPECT_EQ(Scalar(u"SELECT CAST(count(*) AS int4) FROM flat_skip"), 1);
    }
  }
}

// Closes a connection in the middle of a large result and checks both ends: the reader must answer
// with an error, and the server must no longer list the session.
TEST_F(FlatApiCommand, FreeingAConnectionClosesItsCursors) {
  Open({{u"FetchAll", u"False"}});
  // Taken while the session is alive. After the connection is closed, the process id is the only
  // way to look for it from another session.
  const int64_t pid = Scalar(u"SELECT pg_backend_pid()");
  ASSERT_GT(pid, 0);
  // With 10 rows a batch and 3 read, nearly all of the 100000 rows are still on the server when
  // the connection goes.
  ASSERT_EQ(Lib->Fn<I(H, I)>("DBXCommand_SetRowSetSize")(Cmd, 10), 0);
  ASSERT_EQ(Prepare(u"SELECT g FROM generate_series(1, 100000) g"), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));

  // The framework frees the connection while the reader is open in the middle of its rows.
  ASSERT_EQ(Lib->Close(C), 0);
  Connections.clear();
  EXPECT_EQ(Next(reader), 65535);
  EXPECT_NE(A(Lib->Error(reader)).find("not open"), std::string::npos) << A(Lib->Error(reader));
  // The session is gone on the server.
  C = NewConnection();
  ASSERT_EQ(Lib->Connect(C, Login(u"harlix_trust", u"", u"disable")), 0) << A(Lib->Error(C));
  int64_t left = -1;
  // The server removes a session some time after the client has left, so the count is asked up to
  // 50 times, 100 ms apart, about five seconds. Starting at -1 guarantees a first try, and a
  // failed query, also -1, leads to another one.
  for (int attempt = 0; attempt < 50 && left != 0; ++attempt) {
    left = Scalar(u"SELECT CAST(count(*) AS int4) FROM pg_stat_activity WHERE pid = " +
                  U(std::to_string(pid)));
    if (left != 0) usleep(100 * 1000);
  }
  EXPECT_EQ(left, 0);
  // The command outlived its connection and must still close normally.
  EXPECT_EQ(Lib->Close(Cmd), 0);
  Cmd = nullptr;
}

// Ends the session's server process from a second connection. A statement that changes data must
// then fail once, as the driver cannot know whether it ran. A plain SELECT may be repeated unseen
// on a new session.
TEST_F(FlatApiCommand, AfterTheBackendDiedAReadRunsAgainAndAWriteIsNotRepeated) {
  Open();
  H killer = NewConnection();
  ASSERT_EQ(Lib->Connect(killer, Login(u"harlix_trust", u"", u"disable")), 0) << A(Lib->Error(killer));
  const auto terminate = [&](int64_t pid) {
    H k = nullptr;
    ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(killer, u"Dbx.SQL", &k), 0);
    H reader = nullptr;
    ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(
                  k, (u"SELECT pg_terminate_backend(" + U(std::to_string(pid)) + u")").c_str(), &reader),
              0)
        << A(Lib->Error(k));
    Lib->Close(k);
    // Gives the server time to end the process, so the next Execute meets a session that is
    // already dead.
    usleep(200 * 1000);
  };
  // An ordinary table and not a temporary one, because a temporary table would vanish with the
  // session that is ended below. TRUNCATE removes rows left by an interrupted run.
  ASSERT_EQ(Run(u"CREATE TABLE IF NOT EXISTS flat_twice (a int)"), 0);
  ASSERT_EQ(Run(u"TRUNCATE flat_twice"), 0);

  // A write: the error is reported, the row is not inserted twice.
  ASSERT_EQ(Prepare(u"INSERT INTO flat_twice VALUES (1)"), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  terminate(Scalar(u"SELECT pg_backend_pid()"));
  EXPECT_EQ(Execute(reader), 65535);
  EXPECT_FALSE(Lib->Error(Cmd).empty());
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));  // the session is back
  // Three Execute calls, but the second one failed, which leaves 2 rows. A silent repeat of the
  // failed INSERT would have made 3.
  EXPECT_EQ(Scalar(u"SELECT CAST(count(*) AS int4) FROM flat_twice"), 2);

  // A read runs once more on the new session.
  ASSERT_EQ(Prepare(u"SELECT CAST(count(*) AS int4) FROM flat_twice"), 0);
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  terminate(Scalar(u"SELECT pg_backend_pid()"));
  // Must succeed at the first try, unlike the INSERT above: the lost session is replaced within
  // this call.
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
  int32_t n = 0;
  I isNull = 0;
  ASSERT_EQ(Lib->Fn<I(H, I, I*, I*)>("DBXRow_GetInt32")(reader, 0, &n, &isNull), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(Run(u"DROP TABLE flat_twice"), 0);
}

// Without EnableLargeint an int8 column is an FMTBCD column (25), which generation 110 knows
// as BCD (8); both travel as the 34-byte record.
TEST_F(FlatApiCommand, ColumnMetadataFollowsTheFrameworkGeneration) {
  struct Case {
    const char16_t* Loader;
    I NumericType;
  };
  for (const Case& c : {Case{u"TDBXDynalinkDriverLoader,DBXCommonDriver110.bpl", kBcd},
                        Case{u"TDBXDynalinkDriverLoader,DBXCommonDriver290.bpl", kFmtBcd}}) {
    SCOPED_TRACE(A(c.Loader));
    TProps props = kDriverProps;
    // Index 4 is the DriverPackageLoader entry. The two cases differ only in the number inside the
    // package name.
    props[4].second = c.Loader;
    H driver = nullptr;
    // Open works with the fixture's Driver and not with this handle. The test relies on both being
    // the same shared driver, whose generation follows the latest GetDriver call, so this has to
    // come before Open.
    ASSERT_EQ(Lib->GetDriver(props, driver), 0);
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    Open();
    ASSERT_EQ(Prepare(u"SELECT CAST(12345 AS int8) AS n, CAST(1 AS int4) AS i"), 0);
    H reader = nullptr;
    ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
    ASSERT_NE(reader, nullptr);
    std::vector<char16_t> name(300, u'#');
    I type = 0, sub = 0, length = 0, precision = 0, scale = 0, flags = 0;
    ASSERT_EQ(Lib->Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata")(
                  reader, 0, name.data(), &type, &sub, &length, &precision, &scale, &flags),
              0);
    EXPECT_EQ(type, c.NumericType);
    // The size of the packed record, the same under both type codes.
    EXPECT_EQ(length, 34);
    ASSERT_EQ(Next(reader), 0);
    I isNull = 0;
    auto bcd = Get<uint8_t>("DBXRow_GetBcd", reader, 0, 34, isNull);
    EXPECT_EQ(BcdText(bcd.data()), "12345");
    // Gives back the extra reference taken in this round. The fixture's own is released by
    // TearDown.
    EXPECT_EQ(Lib->Close(driver), 0);
  }
}

// A packed BCD record of the decimal digits with places after the point.
std::vector<uint8_t> Bcd(const std::string& digits, int places, bool negative = false) {
  // The counterpart of BcdText: "12345" with 2 places gives 05 02 12 34 50 and zeros, and a
  // negative sign turns the second byte into 82. The 32 bytes for digits hold at most 64 of them.
  std::vector<uint8_t> r(34, 0);
  r[0] = static_cast<uint8_t>(digits.size());
  r[1] = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
  for (size_t i = 0; i < digits.size(); ++i)
    r[2 + i / 2] |= static_cast<uint8_t>((digits[i] - '0') << (i % 2 == 0 ? 4 : 0));
  return r;
}

// Runs each value under both decimal type codes. The cast goes straight to text, so the text
// compared shows the digits and places that the driver sent.
TEST_F(FlatApiCommand, BcdParametersBindTheirDecimalValue) {
  Open();
  struct TBcdRec {
    uint8_t Bytes[34];
  };
  struct Case {
    std::vector<uint8_t> Value;
    const char* Text;  // nullptr: NULL
  };
  const std::vector<Case> cases = {
      {Bcd("12345", 0), "12345"},
      {Bcd("12345", 2), "123.45"},
      {Bcd("12345", 2, true), "-123.45"},
      {Bcd("9999999999999999999", 0), "9999999999999999999"},  // above 2^63 - 1
      {Bcd("", 0), nullptr},                                     // precision 0
  };
  for (I type : {kBcd, kFmtBcd}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + (c.Text ? c.Text : "NULL"));
      ASSERT_EQ(Prepare(u"SELECT CAST(? AS text) AS v"), 0);
      ASSERT_EQ(Declare(0, type), 0);
      TBcdRec rec{};
      // Copies the bytes into a structure, because the setter takes the record by value and a
      // vector could not be passed that way.
      std::memcpy(rec.Bytes, c.Value.data(), 34);
      ASSERT_EQ(Lib->Fn<I(H, I, TBcdRec)>("DBXWritableRow_SetBcd")(Cmd, 0, rec), 0);
      H reader = nullptr;
      ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
      ASSERT_NE(reader, nullptr);
      ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
      if (c.Text) {
        EXPECT_EQ(TextAt(reader, 0), c.Text);
      } else {
        // A text column can arrive as a string or as a memo, so the string getter and the length
        // getter are both called. Their codes are ignored and only the null flag is checked.
        I isNull = 0;
        std::vector<char16_t> buffer(64, u'#');
        Lib->Fn<I(H, I, char16_t*, I*)>("DBXRow_GetWideString")(reader, 0, buffer.data(), &isNull);
        int64_t length = 0;
        Lib->Fn<I(H, I, int64_t*, I*)>("DBXRow_GetByteLength")(reader, 0, &length, &isNull);
        EXPECT_NE(isNull, 0);
      }
    }
  }
}

// Sends the same GUID to two columns. The first comes back as the server's text, in lower case and
// without braces, the second as a uuid column in the framework's form with braces.
TEST_F(FlatApiCommand, GuidParametersAndColumns) {
  Open();
  const auto declare = Lib->Fn<I(H, I, Text, I, I, I, I, int64_t, int64_t, I)>("DBXParameterRow_SetParameterType");
  const std::u16string guid = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  ASSERT_EQ(Prepare(u"SELECT CAST(CAST(? AS uuid) AS text) AS t, CAST(? AS uuid) AS g"), 0);
  // The size is 78 bytes: 38 characters of a GUID in braces and the terminator, two bytes each.
  // Subtype 40 on a wide string is also what the uuid column reports below.
  for (I ordinal : {0, 1}) ASSERT_EQ(declare(Cmd, ordinal, u"", 0, kIn, kWide, 40, 78, 0, 0), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 0, guid.c_str(), 38), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 1, guid.c_str(), 38), 0);
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
  EXPECT_EQ(TextAt(reader, 0), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  std::vector<char16_t> name(300, u'#');
  I type = 0, sub = 0, length = 0, precision = 0, scale = 0, flags = 0;
  ASSERT_EQ(Lib->Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata")(
                reader, 1, name.data(), &type, &sub, &length, &precision, &scale, &flags),
            0);
  EXPECT_EQ(type, kWide);
  EXPECT_EQ(sub, 40);
  std::string text = TextAt(reader, 1);
  // Case is levelled before comparing, so the check does not fix how the library writes the
  // hexadecimal digits.
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(text, A(guid));
  EXPECT_EQ(length, 39);

  // An empty GUID is null.
  ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Cmd, 0, u"", 0), 0);
  // Runs again without a new Prepare. Only ordinal 0 was set anew, and ordinal 1 still has its
  // GUID.
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
  I isNull = 0;
  std::vector<char16_t> buffer(80, u'#');
  ASSERT_EQ(Lib->Fn<I(H, I, char16_t*, I*)>("DBXRow_GetWideString")(reader, 0, buffer.data(), &isNull), 0);
  EXPECT_NE(isNull, 0);
}

// Puts a zero byte after each character, which is UTF-16 in little-endian order for ASCII: "ab"
// becomes 61 00 62 00.
std::string Utf16Bytes(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Checks the offset arguments of the byte setter and getter. A wrong limit would read or write
// outside the caller's array, so each read is compared by count, by content and by the bytes
// around it.
TEST_F(FlatApiCommand, BytesAndBlobsReadFromAnOffsetAndBindFromAValueOffset) {
  Open();
  // Array length 10 with value offset 4 binds the last 6 bytes.
  const uint8_t array[10] = {0, 1, 2, 3, 'w', 'x', 'y', 'z', '!', '?'};
  ASSERT_EQ(Prepare(u"SELECT CAST(? AS bytea) AS y, repeat('abcdefghij', 1000) AS m"), 0);
  ASSERT_EQ(Declare(0, kVarBytes), 0);
  ASSERT_EQ(Lib->Fn<I(H, I, int64_t, const uint8_t*, I, int64_t, int64_t)>("DBXWritableRow_SetBytes")(
                Cmd, 0, 0, array, 10, 4, 0),
            0);
  // The data offset is 1 here, which asks for writing a part of the value. The refusal leaves the
  // earlier value bound: the first case below still reads "wxyz!?".
  EXPECT_EQ(Lib->Fn<I(H, I, int64_t, const uint8_t*, I, int64_t, int64_t)>("DBXWritableRow_SetBytes")(
                Cmd, 0, 1, array, 10, 0, 0),
            5);  // no piecewise writes
  H reader = nullptr;
  ASSERT_EQ(Execute(reader), 0) << A(Lib->Error(Cmd));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(Next(reader), 0) << A(Lib->Error(reader));
  const auto getBytes = Lib->Fn<I(H, I, int64_t, uint8_t*, int64_t, int64_t, int64_t, int64_t*, I*)>("DBXRow_GetBytes");
  struct Case {
    I Column;
    int64_t Offset, ValueOffset, Length, LastIndex;
    std::string Expected;
  };
  // The count expected is the smallest of three: the length asked for, the bytes left after the
  // offset, and the room from the value offset to the last index. For the first memo case these
  // are 40, 20000 - 19980 = 20 and 16, so 16 bytes or eight characters arrive. Beyond the value's
  // end the count is 0, which is no error.
  const std::vector<Case> cases = {
      {0, 0, 0, 6, 5, "wxyz!?"},
      {0, 2, 0, 6, 7, "yz!?"},      // from offset 2: what is left
      {0, 1, 3, 2, 7, "xy"},        // into the array at 3
      {0, 0, 0, 6, 2, "wxy"},       // never past the array
      {0, 9, 0, 4, 7, ""},          // beyond the value
      // The text is a wide memo on a Unicode connection: offsets count its UTF-16 bytes.
      {1, 19980, 0, 40, 15, Utf16Bytes("abcdefgh")},  // never past the array (16 bytes)
      {1, 19990, 0, 40, 31, Utf16Bytes("fghij")},     // from near its end: what is left
      {1, 20, 2, 6, 9, Utf16Bytes("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Column) + " @" + std::to_string(c.Offset));
    // LastIndex + 1 bytes belong to the array as the library sees it, and the eight after them are
    // guards.
    std::vector<uint8_t> out(static_cast<size_t>(c.LastIndex) + 1 + 8, kCanary);
    int64_t read = -1;
    I isNull = -7;
    ASSERT_EQ(getBytes(reader, c.Column, c.Offset, out.data(), c.LastIndex, c.ValueOffset, c.Length, &read, &isNull), 0)
        << A(Lib->Error(reader));
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(read, static_cast<int64_t>(c.Expected.size()));
    // read starts at -1 and is raised to 0 here, so a getter that never sets it gives a failed
    // check and not a reversed range.
    EXPECT_EQ(std::string(out.begin() + c.ValueOffset, out.begin() + c.ValueOffset + std::max<int64_t>(read, 0)),
              c.Expected);
    // Starts right after the copied bytes, so the unused rest of the array has to stay unchanged
    // as well, not only the guards.
    for (size_t k = static_cast<size_t>(c.ValueOffset + std::max<int64_t>(read, 0)); k < out.size(); ++k)
      EXPECT_EQ(out[k], kCanary) << k;
  }
}

// Metadata commands: a command of type "Dbx.MetaData" runs texts such as "GetTables s.t View"
// and hands out in-memory readers.
class FlatApiMetaData : public FlatApiCommand {
protected:
  // The process id keeps test programs that run at the same time on one server apart.
  static std::string Schema() { return "hxflatmeta_" + std::to_string(::getpid()); }
  // The capital letters make this a name that PostgreSQL finds only when it is quoted, which the
  // metadata texts have to handle.
  static std::string Mixed() { return "FlatMixed_" + std::to_string(::getpid()); }

  void SetUp() override {
    FlatApiCommand::SetUp();
    Open();
    const std::string s = Schema();
    const std::string m = Mixed();
    // The order counts: old schemas are dropped first, and each schema exists before its objects
    // and the table before its view. Each statement is sent by itself through the command that
    // Open made.
    for (const std::string& sql :
         {"DROP SCHEMA IF EXISTS " + s + " CASCADE", "DROP SCHEMA IF EXISTS \"" + m + "\" CASCADE",
          "CREATE SCHEMA " + s, "CREATE TABLE " + s + ".orders (id int PRIMARY KEY, qty int DEFAULT 1)",
          "CREATE VIEW " + s + ".orders_v AS SELECT id FROM " + s + ".orders",
          "CREATE FUNCTION " + s + ".addup(a int, b int, OUT s int) AS 'SELECT a + b' LANGUAGE sql",
          "CREATE SCHEMA \"" + m + "\"", "CREATE TABLE \"" + m + "\".in_mixed (id int)"}) {
      H reader = nullptr;
      ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(Cmd, U(sql).c_str(), &reader), 0)
          << sql << ": " << A(Lib->Error(Cmd));
    }
    // A second command on the same connection, of the metadata type. Cmd stays free for plain SQL.
    ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(C, u"Dbx.MetaData", &Meta), 0)
        << A(Lib->Error(C));
    ASSERT_NE(Meta, nullptr);
  }
  void TearDown() override {
    if (Meta) Lib->Close(Meta);
    // The schemas are ordinary objects that outlive the session, so they are dropped here while
    // command and connection still work. A test that closes both has to call Open again before it
    // ends.
    if (Cmd) {
      H reader = nullptr;
      for (const std::string& sql :
           {"DROP SCHEMA IF EXISTS " + Schema() + " CASCADE", "DROP SCHEMA IF EXISTS \"" + Mixed() + "\" CASCADE"})
        Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(Cmd, U(sql).c_str(), &reader);
    }
    FlatApiCommand::TearDown();
  }

  // The rows of a metadata text, the columns given (0-based) as texts joined by "|".
  I Run(const std::string& text, const std::vector<I>& columns, std::vector<std::string>& rows) {
    // Hides the fixture's Run for SQL text, so within this class the name means a metadata text.
    // Codes other than 0 from Prepare or Execute are returned without a gtest failure, because
    // some tests expect them.
    rows.clear();
    H reader = nullptr;
    const std::u16string command = U(text);
    if (const I r = Lib->Fn<I(H, Text, I)>("DBXCommand_Prepare")(Meta, command.c_str(), 0); r != 0) return r;
    const I r = Lib->Fn<I(H, H*)>("DBXCommand_Execute")(Meta, &reader);
    if (r != 0) {
      // A failed Execute must not leave a reader behind, as the caller would have nothing to tell
      // it from a valid one.
      EXPECT_EQ(reader, nullptr);
      return r;
    }
    EXPECT_NE(reader, nullptr);
    if (!reader) return -1;
    while (Next(reader) == 0) {
      std::string row;
      for (size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) row += "|";
        std::vector<char16_t> name(300, u'#');
        I type = 0, sub = 0, length = 0, precision = 0, scale = 0, flags = 0, isNull = 0;
        Lib->Fn<I(H, I, char16_t*, I*, I*, I*, I*, I*, I*)>("DBXReader_GetColumnMetadata")(
            reader, columns[k], name.data(), &type, &sub, &length, &precision, &scale, &flags);
        if (type == kInt32) {
          auto v = Get<I>("DBXRow_GetInt32", reader, columns[k], 4, isNull);
          I value = 0;
          std::memcpy(&value, v.data(), 4);
          row += isNull ? "<null>" : std::to_string(value);
        } else {
          // The width is the reported length itself, so for these columns it has to include the
          // terminator. TextAt adds one to the length of an SQL column instead.
          auto v = Get<char>("DBXRow_GetString", reader, columns[k], static_cast<size_t>(length), isNull);
          row += isNull ? "<null>" : std::string(reinterpret_cast<const char*>(v.data()));
        }
      }
      rows.push_back(row);
    }
    return 0;
  }

  H Meta = nullptr;
};

TEST_F(FlatApiMetaData, MetadataTextsAnswerTheirRows) {
  const std::string s = Schema();
  struct TCase {
    std::string Text;
    std::vector<I> Columns;
    std::vector<std::string> Rows;
  };
  // Tables: RECNO CATALOG SCHEMA TABLE TYPE; columns: ... TABLE(3) COLUMN(4) POSITION(5)
  // TYPE(6); index columns: ... INDEX(4) COLUMN(5) ... TYPE(8) SORT(9); parameters: ...
  // PARAM(4) POSITION(5) TYPE(6).
  const std::vector<TCase> cases = {
      {"GetTables " + s + ".orders_v View", {2, 3, 4}, {s + "|orders_v|2"}},
      {"GetTables orders", {2, 3, 4}, {s + "|orders|1"}},  // the schema stays from the last text
      {"GetTables % Table View", {3, 4}, {"orders|1", "orders_v|2"}},
      {"GetTables % Synonym", {3}, {}},
      {"GetColumns orders.qty", {3, 4, 5, 6}, {"orders|qty|2|8"}},
      {"GetColumns " + s + ".orders.%", {4, 5}, {"id|1", "qty|2"}},
      {"GetIndexes orders", {4, 5, 8, 9}, {"orders_pkey|id|2|A"}},
      {"GetProcedures addup", {2, 3, 4}, {s + "|addup|2"}},
      {"GetProcedureParameters " + s + ".addup.%", {3, 4, 5, 6}, {"addup|a|1|1", "addup|b|2|1", "addup|s|3|2"}},
      {"GetTables \"" + Mixed() + "\".%", {2, 3}, {Mixed() + "|in_mixed"}},
  };
  // All cases share one metadata command and depend on their order. A text without a schema uses
  // the one named last, so the first case sets it and "GetTables orders" works only after that.
  // The case with the quoted schema changes it and therefore comes last.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> rows;
    EXPECT_EQ(Run(c.Text, c.Columns, rows), 0) << A(Lib->Error(Meta));
    EXPECT_EQ(rows, c.Rows);
  }
  std::vector<std::string> users;
  ASSERT_EQ(Run("GetUsers", {3}, users), 0) << A(Lib->Error(Meta));
  // A server can have any number of other users, so only the presence of a known one is checked.
  EXPECT_NE(std::find(users.begin(), users.end(), "harlix_trust"), users.end());
  std::vector<std::string> database;
  ASSERT_EQ(Run("GetDatabase", {2}, database), 0) << A(Lib->Error(Meta));
  EXPECT_EQ(database, (std::vector<std::string>{"2147483647"}));
}

// A routine that does not exist is an error with its name in the message. A command text that is
// not known at all answers 5. "GetTables % Synonym" in the test above is different again: a known
// text that simply finds no rows.
TEST_F(FlatApiMetaData, FailuresAndUnknownTextsAnswerTheirCodesWithTheMessage) {
  std::vector<std::string> rows;
  EXPECT_EQ(Run("GetProcedureParameters " + Schema() + ".no_such_routine.%", {4}, rows), 65535);
  EXPECT_NE(A(Lib->Error(Meta)).find("no_such_routine"), std::string::npos) << A(Lib->Error(Meta));
  EXPECT_EQ(Run("GetSynonyms", {0}, rows), 5);
  H reader = reinterpret_cast<H>(1);
  // A metadata command has one result only, so asking for the next one answers 100 and writes null
  // over the value set above.
  EXPECT_EQ(Lib->Fn<I(H, H*)>("DBXCommand_GetNextReader")(Meta, &reader), 100);
  EXPECT_EQ(reader, nullptr);
  int64_t affected = -1;
  EXPECT_EQ(Lib->Fn<I(H, int64_t*)>("DBXCommand_GetRowsAffected")(Meta, &affected), 0);
  EXPECT_EQ(affected, 0);
  // ExecuteImmediate runs its own text and leaves the stored one.
  EXPECT_EQ(Lib->Fn<I(H, Text, H*)>("DBXCommand_ExecuteImmediate")(Meta, u"GetUsers", &reader), 0);
  EXPECT_NE(reader, nullptr);
}

TEST_F(FlatApiMetaData, AConnectionClosedBeforeItsMetadataCommand) {
  std::vector<std::string> rows;
  // Run once while the connection is alive, so the failure further down can only come from closing
  // it.
  ASSERT_EQ(Run("GetTables " + Schema() + ".orders", {3}, rows), 0) << A(Lib->Error(Meta));
  Lib->Close(Cmd);
  Cmd = nullptr;
  Lib->Close(C);
  Connections.clear();
  // The message must be readable from the metadata command although its connection is already
  // freed.
  EXPECT_EQ(Run("GetTables orders", {3}, rows), 65535);
  EXPECT_NE(A(Lib->Error(Meta)).find("connection is closed"), std::string::npos) << A(Lib->Error(Meta));
  // The schemas go with a connection of their own.
  Open();
}


// Stored-procedure commands: the text is the routine's name, the framework declares the
// parameters, and out values come back through the row getters.
class FlatApiProc : public FlatApiCommand {
protected:
  static std::string Schema() { return "hxflatproc_" + std::to_string(::getpid()); }
  static std::u16string S() { return U(Schema()); }

  // Starts afresh for each option setting: closes the old commands, opens a connection with
  // "Prepared" as asked and makes a stored-procedure command on it. The routines are created only
  // on the first call. They are not temporary, so later connections of the same test find them.
  void OpenProc(const char16_t* prepared, TProps extra = {}) {
    if (Proc) Lib->Close(Proc);
    Proc = nullptr;
    if (Cmd) Lib->Close(Cmd);
    Cmd = nullptr;
    extra.push_back({u"Prepared", prepared});
    Open(extra);
    if (!Created) {
      const std::string s = Schema();
      for (const std::string& sql :
           {"DROP SCHEMA IF EXISTS " + s + " CASCADE", "CREATE SCHEMA " + s,
            "CREATE FUNCTION " + s + ".sp_f(a int, OUT doubled int, OUT label text) LANGUAGE plpgsql AS "
            "$$BEGIN doubled := a * 2; label := CASE WHEN a < 0 THEN NULL ELSE 'n=' || a END; END$$",
            "CREATE PROCEDURE " + s + ".sp_p(INOUT x int, INOUT s text) LANGUAGE plpgsql AS "
            "$$BEGIN x := x + 1; s := s || '!'; END$$",
            "CREATE FUNCTION " + s + ".sp_r(a numeric) RETURNS numeric LANGUAGE sql AS $$SELECT a * 10$$",
            "CREATE FUNCTION " + s + ".\"Odd \"\"Name\"\"; x\"(a int) RETURNS int LANGUAGE sql AS $$SELECT a + 1$$",
            "CREATE FUNCTION " + s + ".sp_rows(n int) RETURNS TABLE(i int, t text) LANGUAGE sql AS "
            "$$SELECT g, 'r' || g FROM generate_series(1, n) g$$",
            "CREATE FUNCTION " + s + ".sp_d(d date) RETURNS text LANGUAGE sql AS $$SELECT coalesce(d::text, 'null')$$",
            "CREATE TABLE " + s + ".canary (i int)", "INSERT INTO " + s + ".canary VALUES (1)"})
        ASSERT_EQ(Run(U(sql)), 0);
      // Set after the whole list has run. It also tells TearDown that there is a schema to drop.
      Created = true;
    }
    ASSERT_EQ(Lib->Fn<I(H, Text, H*)>("DBXConnection_CreateCommand")(C, u"Dbx.StoredProcedure", &Proc), 0)
        << A(Lib->Error(C));
    ASSERT_NE(Proc, nullptr);
  }
  void TearDown() override {
    if (Proc) Lib->Close(Proc);
    Proc = nullptr;
    // Needs a live connection, because Run makes its command on the current one. It must therefore
    // stand before the base class's TearDown.
    if (Created && Cmd) Run(u"DROP SCHEMA IF EXISTS " + S() + u" CASCADE");
    FlatApiCommand::TearDown();
  }
  // Hides the base class's Declare and works on Proc instead of Cmd. Here a name, a direction and
  // a size are given as well.
  I Declare(I ordinal, const char16_t* name, I direction, I type, int64_t size) {
    return Lib->Fn<I(H, I, Text, I, I, I, I, int64_t, int64_t, I)>("DBXParameterRow_SetParameterType")(
        Proc, ordinal, name, 0, direction, type, 0, size, 0, 0);
  }
  I PrepareProc(const std::u16string& name) {
    return Lib->Fn<I(H, Text, I)>("DBXCommand_Prepare")(Proc, name.c_str(), 0);
  }
  I ExecuteProc(H& reader) {
    // A non-null start value, so the null that tests expect after a call without rows must have
    // been written by Execute.
    reader = reinterpret_cast<H>(0x1);
    return Lib->Fn<I(H, H*)>("DBXCommand_Execute")(Proc, &reader);
  }
  // Output values are read with the ordinary row getters, with the command handle in the place of
  // a reader.
  int32_t OutInt(I ordinal, I& isNull) {
    int32_t v = 0;
    isNull = -7;
    EXPECT_EQ(Lib->Fn<I(H, I, int32_t*, I*)>("DBXRow_GetInt32")(Proc, ordinal, &v, &isNull), 0) << A(Lib->Error(Proc));
    return v;
  }
  std::string OutText(I ordinal, I& isNull) {
    std::vector<char16_t> buffer(40, u'#');
    isNull = -7;
    EXPECT_EQ(Lib->Fn<I(H, I, char16_t*, I*)>("DBXRow_GetWideString")(Proc, ordinal, buffer.data(), &isNull), 0)
        << A(Lib->Error(Proc));
    // A null gives an empty text, so callers check isNull to tell it from a value that is empty.
    return isNull ? std::string() : A(std::u16string(buffer.data()));
  }

  int32_t Scalar32(H reader, I ordinal) {
    I isNull = 0;
    int32_t v = 0;
    EXPECT_EQ(Lib->Fn<I(H, I, int32_t*, I*)>("DBXRow_GetInt32")(reader, ordinal, &v, &isNull), 0);
    return v;
  }

  H Proc = nullptr;
  bool Created = false;
};

// The tests that loop over both settings expect the same results from each. Only the moment at
// which an error appears may differ.
constexpr const char16_t* kPreparedModes[] = {u"False", u"True"};

// Only the routine's name is given, and the driver has to build the call from the declared
// parameters. The value -1 runs between 21 and 5, so a null label is followed by a real one and a
// null flag left over from the run before would be noticed.
TEST_F(FlatApiProc, AFunctionWithInAndOutParametersCalledByName) {
  for (const char16_t* prepared : kPreparedModes) {
    SCOPED_TRACE(A(prepared));
    OpenProc(prepared);
    ASSERT_EQ(PrepareProc(S() + u".sp_f"), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"a", kIn, kInt32, 4), 0);
    ASSERT_EQ(Declare(1, u"doubled", kOut, kInt32, 4), 0);
    ASSERT_EQ(Declare(2, u"label", kOut, kWide, 40), 0);
    for (int32_t a : {21, -1, 5}) {
      SCOPED_TRACE(a);
      ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 0, a), 0);
      H reader = nullptr;
      ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
      EXPECT_EQ(reader, nullptr);
      I isNull = 0;
      EXPECT_EQ(OutInt(1, isNull), a * 2);
      EXPECT_EQ(isNull, 0);
      const std::string label = OutText(2, isNull);
      if (a < 0) {
        EXPECT_NE(isNull, 0);
      } else {
        EXPECT_EQ(isNull, 0);
        EXPECT_EQ(label, "n=" + std::to_string(a));
      }
    }
    I count = -1;
    ASSERT_EQ(Lib->Fn<I(H, I*)>("DBXCommand_GetParameterCount")(Proc, &count), 0);
    EXPECT_EQ(count, 3);
    // An input without a value is an error, not a call with a missing argument.
    ASSERT_EQ(PrepareProc(S() + u".sp_f"), 0) << A(Lib->Error(Proc));
    H reader = nullptr;
    // The second Prepare has dropped the value 5 that the last run used, so nothing is bound. The
    // message counts parameters from 1, while the ordinals start at 0.
    EXPECT_EQ(ExecuteProc(reader), 65535);
    EXPECT_NE(A(Lib->Error(Proc)).find("No value given for parameter 1"), std::string::npos) << A(Lib->Error(Proc));
  }
}

TEST_F(FlatApiProc, AProcedureWithInOutParametersAndAFunctionsReturnValue) {
  for (const char16_t* prepared : kPreparedModes) {
    SCOPED_TRACE(A(prepared));
    OpenProc(prepared);
    ASSERT_EQ(PrepareProc(S() + u".sp_p"), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"x", kInOut, kInt32, 4), 0);
    ASSERT_EQ(Declare(1, u"s", kInOut, kWide, 40), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 0, 7), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, Text, I)>("DBXWritableRow_SetWideString")(Proc, 1, u"hi", 2), 0);
    H reader = nullptr;
    // Runs twice without setting the values again. x must be 8 both times; 9 would mean that the
    // returned value had been sent back in.
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
      EXPECT_EQ(reader, nullptr);
      I isNull = -7;
      EXPECT_EQ(OutInt(0, isNull), 8);  // sent with the value last set each time
      EXPECT_EQ(OutText(1, isNull), "hi!");
    }

    // The return value comes first, before the argument it is computed from.
    ASSERT_EQ(PrepareProc(S() + u".sp_r"), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"result", kReturn, kFmtBcd, 34), 0);
    ASSERT_EQ(Declare(1, u"a", kIn, kInt32, 4), 0);
    // Ordinal 0 is the result, so the argument sits at ordinal 1. 12 * 10 comes back as "120".
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 1, 12), 0);
    ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
    EXPECT_EQ(reader, nullptr);
    std::vector<uint8_t> bcd(34 + 4, kCanary);
    I isNull = -7;
    ASSERT_EQ(Lib->Fn<I(H, I, uint8_t*, I*)>("DBXRow_GetBcd")(Proc, 0, bcd.data(), &isNull), 0);
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(BcdText(bcd.data()), "120");
    for (size_t k = 34; k < bcd.size(); ++k) EXPECT_EQ(bcd[k], kCanary);
  }
}

TEST_F(FlatApiProc, ARoutineReturningRowsHandsOutItsRowsAsAReader) {
  for (const char16_t* prepared : kPreparedModes) {
    SCOPED_TRACE(A(prepared));
    OpenProc(prepared);
    ASSERT_EQ(PrepareProc(S() + u".sp_rows"), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"n", kIn, kInt32, 4), 0);
    for (int32_t n : {3, 0}) {
      SCOPED_TRACE(n);
      ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 0, n), 0);
      H reader = nullptr;
      ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
      // Zero rows are still a result set: the reader must exist for n = 0 too, and the loop below
      // then reads nothing. A call without a result set gives null instead.
      ASSERT_NE(reader, nullptr);
      std::string rows;
      while (Next(reader) == 0) rows += std::to_string(Scalar32(reader, 0)) + "=" + TextAt(reader, 1) + ";";
      EXPECT_EQ(rows, n == 3 ? "1=r1;2=r2;3=r3;" : "");
    }
  }
}

// The function turns a null argument into the text "null", which makes visible what arrived. With
// the option on, day 693594 is sent as null; with it off, or one day later, the date itself
// arrives. The plain command in EachSetterBindsItsValue sends that same day as 1899-12-30.
TEST_F(FlatApiProc, TheEmptyDateIsNullOnARoutinesCallWhileTheOptionIsOn) {
  constexpr I kDate = 2;
  constexpr int32_t kDateTimeZero = 693594;  // 30 December 1899, in days since 0001-01-01
  struct TCase {
    const char16_t* option;
    int32_t day;
    const char* expected;
  } cases[] = {{u"True", kDateTimeZero, "null"},
               {u"False", kDateTimeZero, "1899-12-30"},
               {u"True", kDateTimeZero + 1, "1899-12-31"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(A(c.option) + " " + std::to_string(c.day));
    OpenProc(u"False", {{u"NullForZeroDelphiDate", c.option}});
    ASSERT_EQ(PrepareProc(S() + u".sp_d"), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"result", kReturn, kWide, 40), 0);
    ASSERT_EQ(Declare(1, u"d", kIn, kDate, 4), 0);
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetDate")(Proc, 1, c.day), 0);
    H reader = nullptr;
    ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
    I isNull = -7;
    EXPECT_EQ(OutText(0, isNull), c.expected);
  }
}

// A routine name is looked up as a name and never run as SQL. First a valid but awkward quoted
// name must work, then texts that carry further statements must fail, and the one row in the
// canary table has to survive them.
TEST_F(FlatApiProc, ARoutineNameIsOnlyEverANameAndAMissingRoutineIsAnError) {
  for (const char16_t* prepared : kPreparedModes) {
    SCOPED_TRACE(A(prepared));
    OpenProc(prepared);
    // A name that needs quoting, with a quote, a blank and a semicolon in it.
    ASSERT_EQ(PrepareProc(S() + u".\"Odd \"\"Name\"\"; x\""), 0) << A(Lib->Error(Proc));
    ASSERT_EQ(Declare(0, u"result", kReturn, kInt32, 4), 0);
    ASSERT_EQ(Declare(1, u"a", kIn, kInt32, 4), 0);
    // The function adds 1, so 42 shows that the oddly named routine itself was called.
    ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 1, 41), 0);
    H reader = nullptr;
    ASSERT_EQ(ExecuteProc(reader), 0) << A(Lib->Error(Proc));
    I isNull = -7;
    EXPECT_EQ(OutInt(0, isNull), 42);

    // Names that would be SQL if pasted into the call: each fails and changes nothing.
    const std::u16string hostile[] = {
        S() + u".sp_r(1); DELETE FROM " + S() + u".canary; --",
        S() + u".sp_r\"(1); DELETE FROM " + S() + u".canary; --",
        u"sp_r(1) x; DELETE FROM " + S() + u".canary",
        S() + u".no_such",
    };
    for (const std::u16string& name : hostile) {
      SCOPED_TRACE(A(name));
      // With "Prepared" on the catalog lookup of the prepare finds no such routine.
      const I prepare = PrepareProc(name);
      // A new Prepare drops the values, so the input is set again. Its declaration from before the
      // loop still holds, even after a Prepare that failed.
      ASSERT_EQ(Lib->Fn<I(H, I, I)>("DBXWritableRow_SetInt32")(Proc, 1, 41), 0);
      // With the option on the error comes from Prepare, and nothing is executed. With it off
      // Prepare succeeds and Execute has to fail.
      if (prepared[0] == u'T') {
        EXPECT_EQ(prepare, 65535);
      } else {
        ASSERT_EQ(prepare, 0) << A(Lib->Error(Proc));
        EXPECT_EQ(ExecuteProc(reader), 65535);
        EXPECT_EQ(reader, nullptr);
      }
      EXPECT_FALSE(Lib->Error(Proc).empty());
    }
    // Looks at the error of the last round, so the name "no_such" has to remain the last entry of
    // the list.
    EXPECT_NE(A(Lib->Error(Proc)).find("no_such"), std::string::npos) << A(Lib->Error(Proc));
    // The table was created with one row. Had any DELETE in the names been run, the count would be
    // 0.
    EXPECT_EQ(Scalar(u"SELECT CAST(count(*) AS int4) FROM " + S() + u".canary"), 1);
    // An empty name is refused at once.
    EXPECT_EQ(PrepareProc(u"   "), 65535);
  }
}

}  // namespace
