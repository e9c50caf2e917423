// The older generation's interface references without a server, called through their raw
// method tables: the driver's lifetime across gets and releases, its options, the
// connection's unsupported connect, the metadata object's refusal, and the trace record
// with its cut at a whole character inside the record.
#include "dbexpLegacy.h"

#include "Dbx30Slots.h"
#include "UnitsEnvironment.h"
#include "pelquin.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace dbx30;

// Each call takes one reference that the calling test has to release, since the first test expects
// no process driver and the others count from one. The reference starts as 1, neither null nor a
// real object, so an entry point that wrote nothing would not go unnoticed.
Ref GetDriver() {
  Ref driver = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(getSQLDriverPostgreSQL(u"", u"", &driver), 0);
  return driver;
}

TEST(Dbx30Driver, TwoGetsShareOneDriverAndTheLastReleaseFreesIt) {
  ASSERT_EQ(CurrentProcessDriver(), nullptr);
  Ref first = GetDriver();
  Ref second = GetDriver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  TKySQLDriver* driver = CurrentProcessDriver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->RefCount(), 2);
  // The loader of the flat API sees the same object behind the reference.
  EXPECT_EQ(DriverOfDriver30Reference(first), driver);

  // Release answers the count that is left. Going from 2 to 1 leaves the process driver in place,
  // and going from 1 to 0 frees it and clears the process's pointer.
  EXPECT_EQ(Release(first), 1);
  EXPECT_EQ(CurrentProcessDriver(), driver);
  EXPECT_EQ(Release(second), 0);
  EXPECT_EQ(CurrentProcessDriver(), nullptr);

  // A get after the last release must start over with a count of 1, which would fail if the
  // process still kept the freed driver.
  Ref third = GetDriver();
  ASSERT_NE(CurrentProcessDriver(), nullptr);
  EXPECT_EQ(CurrentProcessDriver()->RefCount(), 1);
  EXPECT_EQ(Release(third), 0);
  EXPECT_EQ(CurrentProcessDriver(), nullptr);
}

TEST(Dbx30Driver, QueryInterfaceAnswersOnlyTheInterfacesOwnIdentifier) {
  Ref driver = GetDriver();
  Ref same = nullptr;
  // A granted query hands back the same reference and adds one to the count, so both `same` and
  // `driver` need a release before the count reaches 0.
  EXPECT_EQ(QueryInterface(driver, kNone, &same), 0);
  EXPECT_EQ(same, driver);
  EXPECT_EQ(CurrentProcessDriver()->RefCount(), 2);
  // The out reference starts non-null so that the check below proves the refusal itself wrote null
  // into it.
  Ref none = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(static_cast<uint32_t>(QueryInterface(driver, kIUnknown, &none)), 0x80004002u);
  EXPECT_EQ(none, nullptr);
  Release(same);
  EXPECT_EQ(Release(driver), 0);
}

struct TVersionCase {
  const char* Text;
  Word Result;
};

TEST(Dbx30Driver, SetOptionAcceptsOnlyFrameworkVersionThreeNought) {
  Ref driver = GetDriver();
  auto setOption = Slot<Word(Ref, Int, intptr_t)>(driver, kDrvSetOption);
  // The version is compared as a whole text, not as a number: "3.00" is refused with 28 just like
  // "4.0" and the empty text.
  for (const TVersionCase& k : {TVersionCase{"3.0", 0}, TVersionCase{"4.0", 28}, TVersionCase{"3.00", 28},
                                TVersionCase{"", 28}}) {
    EXPECT_EQ(setOption(driver, kDrvVersion, reinterpret_cast<intptr_t>(k.Text)), k.Result) << k.Text;
  }
  // A value of 0 is a null text pointer, which has to be refused with the same 28 instead of being
  // read.
  EXPECT_EQ(setOption(driver, kDrvVersion, 0), 28);
  EXPECT_EQ(setOption(driver, kDrvRestrict, 1), 0);
  EXPECT_EQ(setOption(driver, kDrvProductVersion, 1), 0);
  EXPECT_EQ(setOption(driver, 99, 1), 5);
  Release(driver);
}

TEST(Dbx30Driver, GetOptionWritesTheVersionNeverPastTheBuffer) {
  Ref driver = GetDriver();
  auto getOption = Slot<Word(Ref, Int, void*, int16_t, int16_t*)>(driver, kDrvGetOption);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  int16_t length = -1;
  EXPECT_EQ(getOption(driver, kDrvVersion, buffer, sizeof buffer, &length), 0);
  EXPECT_STREQ(buffer, "3.0");
  EXPECT_EQ(length, 3);

  std::memset(buffer, '#', sizeof buffer);
  // Two bytes hold one character and the terminator, so "3.0" is cut to "3" and the call still
  // answers 0. The untouched '#' in buffer[2] shows that the cut text ended inside the size given.
  EXPECT_EQ(getOption(driver, kDrvVersion, buffer, 2, &length), 0);
  EXPECT_STREQ(buffer, "3");
  EXPECT_EQ(buffer[2], '#');

  std::memset(buffer, '#', sizeof buffer);
  // This option answers success without writing, so a caller must not take a result of 0 as a sign
  // that the buffer was filled. An unknown id answers 5 instead.
  EXPECT_EQ(getOption(driver, kDrvRestrict, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(getOption(driver, 99, buffer, sizeof buffer, &length), 5);
  Release(driver);
}

TEST(Dbx30Connection, ConnectWithoutArgumentsIsNotSupportedAndMetadataOutlivesItsConnectionReference) {
  Ref driver = GetDriver();
  Ref connection = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(Slot<Word(Ref, Ref*)>(driver, kDrvGetConnectionIntf)(driver, &connection), 0);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Slot<Word(Ref)>(connection, kConConnectDefault)(connection), 5);
  // Options the older generation does not handle answer success and change nothing.
  EXPECT_EQ(Slot<Word(Ref, Int, intptr_t)>(connection, kConSetOption)(connection, 104, 1), 0);
  EXPECT_EQ(Slot<Word(Ref, Int, intptr_t)>(connection, kConSetOption)(connection, 210, 1), 0);

  Ref metaData = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(Slot<Word(Ref, Ref*)>(connection, kConGetMetaDataIntf)(connection, &metaData), 0);
  ASSERT_NE(metaData, nullptr);
  EXPECT_EQ(Release(connection), 1);  // the metadata object still holds the connection

  // The cursor starts non-null to prove that a refused call clears it. The refusal also leaves a
  // message, which the calls below read back from the same metadata object.
  Ref cursor = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(metaData, kMdGetTables)(metaData, u"my_table", 0, &cursor), 5);
  EXPECT_EQ(cursor, nullptr);
  Word length = 0;
  EXPECT_EQ(Slot<Word(Ref, Word*)>(metaData, kMdGetErrorMessageLen)(metaData, &length), 0);
  // The length counts characters without the terminator. The two extra units hold the terminator
  // at message[length] and a '#' behind it that must survive.
  std::vector<char16_t> message(length + 2u, u'#');
  EXPECT_EQ(Slot<Word(Ref, void*)>(metaData, kMdGetErrorMessage)(metaData, message.data()), 0);
  EXPECT_EQ(message[length], 0);
  EXPECT_EQ(message[length + 1u], u'#');
  EXPECT_GT(length, 0);
  // This release drops the last hold on the connection too. The driver's own release then reaches
  // 0, so neither object has left a reference on it.
  EXPECT_EQ(Release(metaData), 0);
  EXPECT_EQ(Release(driver), 0);
}

// ---- Trace record ------------------------------------------------------------------------------

TEST(Dbx30Trace, RecordLayout) {
  // These offsets are the binary contract with callbacks that read the record. The text takes 2048
  // bytes, which is 1024 UTF-16 units with the terminator, and a moved or widened field would
  // shift what follows it.
  EXPECT_EQ(offsetof(TTraceDesc30, eTraceCat), 2048u);
  EXPECT_EQ(offsetof(TTraceDesc30, ClientData), 2052u);
  EXPECT_EQ(offsetof(TTraceDesc30, uTotalMsgLen), 2056u);
}

struct TCutCase {
  const char* Name;
  size_t Length;
  size_t PairAt;  // a surrogate pair starts here (npos: none)
  size_t Kept;
};

class Dbx30TraceCut : public testing::TestWithParam<TCutCase> {};

TEST_P(Dbx30TraceCut, KeepsWholeCharactersInsideTheRecord) {
  const TCutCase& k = GetParam();
  UnicodeString text;
  // The letters cycle through the alphabet, so a cut at the wrong place or a shifted copy changes
  // the text and not only its length.
  for (size_t i = 0; i < k.Length; ++i) text += static_cast<char16_t>(u'a' + i % 26);
  if (k.PairAt != std::string::npos) {
    text[k.PairAt] = 0xD83D;
    text[k.PairAt + 1] = 0xDE00;
  }
  // The record inside a larger block: nothing may be written after it.
  std::vector<unsigned char> block(sizeof(TTraceDesc30) + 16, 0xAB);
  auto* record = reinterpret_cast<TTraceDesc30*>(block.data());
  FillTraceDesc30(*record, text, traceQEXECUTE, reinterpret_cast<void*>(static_cast<intptr_t>(0x5151)));
  // The text is read up to its terminator, so the size check below also proves that the cut text
  // was terminated.
  const UnicodeString got(record->pszTrace);
  EXPECT_EQ(got.size(), k.Kept);
  EXPECT_EQ(got, text.substr(0, k.Kept));
  EXPECT_EQ(record->eTraceCat, traceQEXECUTE);
  EXPECT_EQ(record->ClientData, 0x5151);
  // This field is 1024 in each case, even for the empty text: it gives the record's capacity, not
  // the length of the message.
  EXPECT_EQ(record->uTotalMsgLen, 1024);
  for (size_t i = sizeof(TTraceDesc30); i < block.size(); ++i) EXPECT_EQ(block[i], 0xAB) << i;
}

// A text of 1024 units loses one to the terminator and keeps 1023. With a pair at 1022 and 1023
// that cut would split it, so 1022 remain. The 2000 unit texts are cut at 512: a pair starting at
// 511 is dropped whole, while one at 510 ends at 511 and stays.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Dbx30TraceCut,
    testing::Values(TCutCase{"Empty", 0, std::string::npos, 0}, TCutCase{"Short300", 300, std::string::npos, 300},
                    TCutCase{"Fits1023", 1023, std::string::npos, 1023},
                    TCutCase{"Exactly1024", 1024, std::string::npos, 1023},
                    TCutCase{"Exactly1024PairAtTheCut", 1024, 1022, 1022},
                    TCutCase{"Long2000", 2000, std::string::npos, 512},
                    TCutCase{"Long2000PairAtTheCut", 2000, 511, 511},
                    TCutCase{"Long2000PairBeforeTheCut", 2000, 510, 512}),
    [](const testing::TestParamInfo<TCutCase>& info) { return std::string(info.param.Name); });

std::vector<std::pair<Int, UnicodeString>> gTraced;

Int DBX30_CALL RecordingCallback(Int kind, void* info) {
  const auto* record = static_cast<const TTraceDesc30*>(info);
  gTraced.emplace_back(kind, UnicodeString(record->pszTrace));
  return 0;
}

TEST(Dbx30Trace, BridgeCallsTheCallbackWithTheTraceKind) {
  gTraced.clear();
  Dbx30CallbackFunc(reinterpret_cast<void*>(&RecordingCallback), u"Connect: x", traceCONNECT, nullptr);
  // A null callback has to be skipped and not called, so the record count below stays at 1.
  Dbx30CallbackFunc(nullptr, u"nobody listens", traceCONNECT, nullptr);
  ASSERT_EQ(gTraced.size(), 1u);
  // The literal pins the number that reaches the callback for traceCONNECT, which a callback built
  // elsewhere would compare against.
  EXPECT_EQ(gTraced[0].first, 27);
  EXPECT_EQ(gTraced[0].second, u"Connect: x");
}

}  // namespace
