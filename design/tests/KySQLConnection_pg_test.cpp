// The design-time component's option stream, fed to the library's own driver connection,
// connects to the test server. Between them stands the IDE framework's driver connection of
// generation 6: it takes 8-bit texts, which the library's connection takes as UTF-16.
#include "KySQLConnection.h"

#include "DriverOptions.h"
#include "PgEngineConnection.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr const char16_t* kLibrary = u"libharlix41.so";
constexpr const char16_t* kFunc = u"getSQLDriverPostgreSQL";

class TGeneration6Connection : public ISQLConnection {
public:
  explicit TGeneration6Connection(TEngineConnection& target) : FTarget(target) {
    // Host and role are framework options without a row in the package's catalogue, so they are
    // added by hand; the loop adds the catalogue's own text rows.
    FTextOptions = {eConnHostName, eConnRoleName};
    const TStringList* list = vexdesign60::SupportOptions();
    for (Integer i = 0; i < list->Count(); ++i)
      if (static_cast<const vexdesign60::TOption*>(list->GetObject(i))->OptionType ==
          vexdesign60::TOptionType::otString)
        FTextOptions.insert(static_cast<const vexdesign60::TOption*>(list->GetObject(i))->OptionID);
  }
  Word connect(const char* server, const char* user, const char* password) override {
    // The converted strings live only until this call returns, so the target has to take what it
    // needs from the pointers during connect.
    const UnicodeString s = FromUtf8(server), u = FromUtf8(user), p = FromUtf8(password);
    return FTarget.connect(s.c_str(), u.c_str(), p.c_str());
  }
  Word disconnect() override { return FTarget.disconnect(); }
  Word SetOption(Integer option, NativeInt value) override {
    // Numbers pass through unchanged. Treating one as text would read memory at an address such as
    // 1.
    if (!FTextOptions.count(option)) return FTarget.SetOption(option, value);
    // For a text option the integer is really a pointer to 8-bit characters. The UTF-16 copy has
    // to stay in a named variable so that its buffer lasts through the call below.
    const UnicodeString text = FromUtf8(reinterpret_cast<const char*>(value));
    return FTarget.SetOption(option, reinterpret_cast<NativeInt>(text.c_str()));
  }
  std::string getErrorMessage() override { return ToUtf8(FTarget.ErrorMessage()); }

private:
  // Not owned; the target has to outlive this adapter.
  TEngineConnection& FTarget;
  std::set<Integer> FTextOptions;
};

class KySQLConnectionPg : public ::testing::Test {
protected:
  void SetUp() override {
    // Each connection the factory makes wraps the fixture's one FDriver, so a test can read from
    // it what arrived through the component.
    RegisterSQLDriverLibrary(kLibrary, kFunc, [this](const UnicodeString&) -> std::unique_ptr<ISQLConnection> {
      return std::make_unique<TGeneration6Connection>(FDriver);
    });
    const char* db = PgEnv("HARLIX_PG_DB");
    FComponent.SetDriverName(u"PostgreSQL");
    FComponent.SetLibraryName(kLibrary);
    FComponent.SetGetDriverFunc(kFunc);
    // With no prompt, the login comes from Params alone.
    FComponent.SetLoginPrompt(false);
    FComponent.Params()->SetValue(u"Database", FromUtf8(db ? db : "harlix_utf8"));
    FComponent.Params()->SetValue(u"User_Name", u"harlix_scram");
  }
  // The factory captured this, so it is replaced by null before the fixture is destroyed.
  void TearDown() override { RegisterSQLDriverLibrary(kLibrary, kFunc, nullptr); }

  // Declared before FComponent and so destroyed after it: the connection the component holds
  // refers to this driver.
  TEngineConnection FDriver;
  vexdesign60::TKySQLConnection FComponent;
};

TEST_F(KySQLConnectionPg, TheOptionStreamReachesTheDriverConnectionAndConnects) {
  HARLIX_REQUIRE_PG_SERVER();
  // Added to the Database and User_Name that SetUp stored. The flags mix True and False, so a
  // driver that took every option as on, or as off, would fail the checks below.
  for (const char16_t* line : {u"Password=pw_scram", u"UseQuoteChar=True", u"FetchAll=False", u"Prepared=True",
                               u"LongStrings=False", u"TrimVarChar=True", u"EnableBCD=False",
                               u"SSLMode=disable", u"ApplicationName=design time"})
    FComponent.Params()->Add(line);
  FComponent.Open();
  ASSERT_TRUE(FComponent.Connected());
  EXPECT_TRUE(FDriver.Core().GetConnected());
  EXPECT_TRUE(FDriver.UseQuoteChar());
  EXPECT_FALSE(FDriver.FetchAll());
  EXPECT_TRUE(FDriver.Prepared());
  EXPECT_FALSE(FDriver.LongStrings());
  EXPECT_TRUE(FDriver.TrimVarChar());
  EXPECT_FALSE(FDriver.EnableBCD());
  FComponent.Close();
  // Closing the component has to reach the library's core connection, not just change the
  // component's own state.
  EXPECT_FALSE(FDriver.Core().GetConnected());
}

TEST_F(KySQLConnectionPg, AWrongPasswordFailsTheOpenWithTheServersMessage) {
  HARLIX_REQUIRE_PG_SERVER();
  // The umlauts make the password pass both conversions, to UTF-8 in the component and back to
  // UTF-16 in the adapter.
  FComponent.Params()->SetValue(u"Password", u"p\u00e4ssw\u00f6rd");
  try {
    FComponent.Open();
    ADD_FAILURE() << "connected";
  } catch (const EDatabaseError& e) {
    // Compared whole, so nothing may be added to the server's text; the server has to report its
    // messages in English.
    EXPECT_EQ(std::string(e.what()), "password authentication failed for user \"harlix_scram\"");
  }
  EXPECT_FALSE(FComponent.Connected());
}

}  // namespace
