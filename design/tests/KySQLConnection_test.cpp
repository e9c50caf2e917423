/*
 * Opens a TKySQLConnection against a recording driver and compares the options and login texts it
 * sends. The fixture first tells the recorder which option ids carry texts, then each test builds
 * a component from Params lines and opens it. A table of cases fixes which lines become options,
 * in what order and with what values. Further tests cover UTF-8 login texts, values that make the
 * open fail before any connect, and closing.
 */
#include "KySQLConnection.h"

#include "DriverOptions.h"
#include "RecordingDriver.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vexdesign60::TKySQLConnection;

constexpr const char16_t* kLibrary = u"libharlix41.so";
constexpr const char16_t* kFunc = u"getSQLDriverPostgreSQL";

// The ids whose values are texts: the framework's host and role, and the copy's text rows.
std::set<Integer> TextOptionIds() {
  // The package's catalogue leaves out the framework's rows, so these two ids would be missing if
  // only its list were read.
  std::set<Integer> ids{eConnHostName, eConnRoleName};
  const TStringList* list = vexdesign60::SupportOptions();
  for (Integer i = 0; i < list->Count(); ++i) {
    const auto* o = static_cast<const vexdesign60::TOption*>(list->GetObject(i));
    if (o->OptionType == vexdesign60::TOptionType::otString) ids.insert(o->OptionID);
  }
  return ids;
}

class KySQLConnectionTest : public ::testing::Test {
protected:
  void SetUp() override { FLog.TextOptions = TextOptionIds(); }

  std::unique_ptr<TKySQLConnection> MakeConnection(const std::vector<const char16_t*>& lines) {
    auto c = std::make_unique<TKySQLConnection>();
    c->SetDriverName(u"PostgreSQL");
    c->SetLibraryName(kLibrary);
    c->SetGetDriverFunc(kFunc);
    c->SetLoginPrompt(false);
    // Add takes a line as it stands, which lets the cases include malformed ones such as "just a
    // line" and "=x".
    for (const char16_t* line : lines) c->Params()->Add(line);
    return c;
  }

  // Declared before FLibrary, which is constructed with it and has to be destroyed first.
  TDriverLog FLog;
  TRecordingDriverLibrary FLibrary{kLibrary, kFunc, FLog};
};

// Title becomes part of the test's name, so it may hold only letters, digits and underscores. In
// Expected, texts stand in single quotes and numbers without.
struct TStreamCase {
  const char* Title;
  std::vector<const char16_t*> Lines;
  std::vector<TRecordedOption> Expected;
};

// UseQuoteChar goes first, then the framework's flags, then the remaining options in the order of
// the lines. With FetchAll, BlockingMode, UseQuoteChar and AutoCommit given in that order, the
// driver sees 202, 0, 1, 301. Numbers are trimmed, so " 30 " gives 30, while texts keep their
// blanks; converters turn AES128 into 2 and WAL into 4.
const TStreamCase kStreamCases[] = {
    {"UseQuoteCharFirstThenFetchAll", {u"FetchAll=False", u"UseQuoteChar=true"}, {{202, "1"}, {301, "0"}}},
    {"UseQuoteCharEmptySendsNothing", {u"UseQuoteChar="}, {}},
    {"UseQuoteCharTrimmedAnyCase", {u"UseQuoteChar=  tRUE "}, {{202, "1"}}},
    {"UseQuoteCharOtherTextIsOff", {u"UseQuoteChar=yes"}, {{202, "0"}}},
    {"HostNameOnlyFromFramework", {u"HostName=db.example", u"RoleName=admin"}, {{10, "'db.example'"}, {3, "'admin'"}}},
    {"FrameworkFlagsBeforeComponentOptions",
     {u"FetchAll=true", u"BlockingMode=False", u"UseQuoteChar=True", u"AutoCommit=True"},
     {{202, "1"}, {0, "1"}, {1, "0"}, {301, "1"}}},
    {"TransIsolationOnlyFromFramework", {u"PostgreSQL TransIsolation=RepeatableRead"}, {{6, "1"}}},
    {"TextsNumbersAndConvertersInListOrder",
     {u"SSLMode=require", u"CommandTimeout= 30 ", u"Command Timeout=5", u"EncryptionAlgorithm=AES128",
      u"JournalMode=WAL", u"SchemaName=Sch\u00e4ma"},
     {{504, "'require'"}, {306, "30"}, {306, "5"}, {611, "2"}, {618, "4"}, {28, "'Sch\xc3\xa4ma'"}}},
    {"TextsUntrimmedAndEmpty", {u"ApplicationName= my app ", u"SSLCert="}, {{514, "' my app '"}, {506, "''"}}},
    {"LoginAndUnknownLinesAreNoOptions",
     {u"Database=harlix", u"User_Name=u", u"Password=p", u"NoSuchOption=1", u"just a line", u"=x"}, {}},
    {"RowsTheFrameworkOwnsAreNotSent", {u"VendorLib=libpq.so", u"Connection Timeout=30", u"Custom String=x"}, {}},
};

class KySQLConnectionStream : public KySQLConnectionTest,
                              public ::testing::WithParamInterface<TStreamCase> {};

TEST_P(KySQLConnectionStream, SendsTheOptionsInOrder) {
  auto c = MakeConnection(GetParam().Lines);
  c->Open();
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(FLog.Options, GetParam().Expected);
  EXPECT_EQ(FLog.Connects, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, KySQLConnectionStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.Title); });

// The component holds UTF-16, and the driver has to get UTF-8: a with umlaut becomes the bytes C3
// A4 and the euro sign E2 82 AC.
TEST_F(KySQLConnectionTest, LoginTextsReachTheDriverAsUtf8) {
  auto c = MakeConnection({u"Database=h\u00e4rlix", u"User_Name=j\u00fcrgen", u"Password=p\u00e4ssw\u00f6rd\u20ac"});
  c->Open();
  EXPECT_EQ(FLog.Server, "h\xc3\xa4rlix");
  EXPECT_EQ(FLog.User, "j\xc3\xbcrgen");
  EXPECT_EQ(FLog.Password, "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac");
}

TEST_F(KySQLConnectionTest, BadValuesFailTheOpenAndLeaveItClosed) {
  struct TCase {
    const char16_t* Line;
    const char* Names;
  };
  // The first value is not a number. The second holds a lone surrogate, D800, which has no UTF-8
  // form, so the text cannot be converted.
  const TCase cases[] = {{u"CharLength=abc", "CharLength"}, {u"SSLKey=k\xd800y", "SSLKey"}};
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Names);
    FLog.Options.clear();
    auto c = MakeConnection({tc.Line});
    try {
      c->Open();
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      // The message has to name the option, so that a user can find the bad line in Params.
      EXPECT_NE(std::string(e.what()).find(tc.Names), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c->Connected());
    // The log is shared by both cases and this count is never reset, so 0 means that neither case
    // got as far as connecting.
    EXPECT_EQ(FLog.Connects, 0);
  }
}

TEST_F(KySQLConnectionTest, ClosingDisconnectsTheDriver) {
  auto c = MakeConnection({});
  c->Open();
  c->Close();
  EXPECT_FALSE(c->Connected());
  // Counted while the component is still alive, so the one disconnect comes from Close and not
  // from its destruction.
  EXPECT_EQ(FLog.Disconnects, 1);
}

}  // namespace
