/*
 * Checks the driver's option catalogue and the conversion of an option's text into a typed
 * Variant. The expected table is used twice: compared row by row with the list from
 * SupportOptions, and then run through ConvertOption with a sample value for each kind. A
 * parameterised suite pins single results, such as fallbacks for unknown texts, and the remaining
 * tests cover name matching, unknown names, the flat mode and integer errors. The tests share only
 * constant data, so they can run in any order.
 */
#include "DriverOptions.h"

#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

namespace {

// One expected row: the option's name, the id that a conversion must report, and the kind that
// decides how its text is converted.
struct TCatalogRow {
  const char16_t* Name;
  Integer Id;
  TOptionType Type;
};

// Short names keep the table compact. They must be constant expressions because they also serve as
// case labels below.
constexpr auto S = TOptionType::otString;
constexpr auto I = TOptionType::otInteger;
constexpr auto B = TOptionType::otBoolean;
constexpr auto C = TOptionType::otCustom;

// The catalogue as the framework and the other server kinds' drivers know it.
const TCatalogRow kCatalog[] = {
    {u"HostName", 10, S}, {u"RoleName", 3, S}, {u"WaitOnLocks", 4, B},
    {u"CommitRetain", 5, B}, {u"AutoCommit", 0, B}, {u"BlockingMode", 1, B},
    {u"ServerCharSet", 15, S}, {u"TransIsolation", 6, C}, {u"SqlDialect", 16, I},
    {u"OS Authentication", 20, B}, {u"Server Port", 23, S}, {u"Multiple Transaction", 22, B},
    {u"Trim Char", 25, B}, {u"Custom String", 31, S}, {u"Connection Timeout", 32, I},
    {u"VendorLib", 104, S}, {u"VendorLibOSx", 105, S}, {u"LongStrings", 101, B},
    {u"EnableBCD", 102, B}, {u"Reconnect", 106, B}, {u"ZerithHost", 107, S},
    {u"ZerithPort", 108, I}, {u"EnableLargeint", 109, B}, {u"IPVersion", 110, S},
    {u"InternalName", 201, S}, {u"UseQuoteChar", 202, B}, {u"FetchAll", 301, B},
    {u"CharLength", 203, I}, {u"Prepared", 302, B}, {u"ParamPrefix", 303, B},
    {u"TrimFixedChar", 103, B}, {u"TrimVarChar", 111, B}, {u"Charset", 204, S},
    {u"IntegerPrecision", 205, I}, {u"SmallIntPrecision", 206, I}, {u"FloatPrecision", 207, I},
    {u"BCDPrecision", 208, S}, {u"UnknownNumberScale", 217, I}, {u"EnableBoolean", 304, B},
    {u"UseUnicode", 209, B}, {u"UseUnicodeMemo", 210, B}, {u"UnicodeEnvironment", 211, B},
    {u"UseDateParams", 212, B}, {u"ClobAsWideMemo", 213, B}, {u"UnicodeClobParams", 214, B},
    {u"HomeName", 215, S}, {u"UnicodeAsNational", 216, B}, {u"CommandTimeout", 306, I},
    {u"Command Timeout", 306, I}, {u"RequiredFields", 307, S}, {u"OptimizedNumerics", 401, B},
    {u"BooleanDomainFields", 402, B}, {u"LockTimeout", 403, I},
    {u"ForceUsingDefaultPort", 404, B}, {u"ForceUnloadClientLibrary", 405, B},
    {u"WireCompression", 406, B}, {u"UseSSL", 407, B}, {u"SSLServerPublicFile", 408, S},
    {u"SSLServerPublicPath", 409, S}, {u"SSLClientCertFile", 410, S},
    {u"SSLClientPassPhraseFile", 411, S}, {u"SSLClientPassPhrase", 412, S},
    {u"SchemaName", 28, S}, {u"OIDAsLargeObject", 501, B}, {u"ExtendedFieldsInfo", 502, B},
    {u"UnknownAsString", 503, B}, {u"SSLMode", 504, S}, {u"SSLCACert", 505, S},
    {u"SSLCert", 506, S}, {u"SSLKey", 507, S}, {u"SSLCipherList", 508, S},
    {u"UnpreparedExecute", 509, B}, {u"DetectParamTypes", 510, B}, {u"CursorWithHold", 511, B},
    {u"SkipTransError", 512, B}, {u"ProtocolVersion", 513, S}, {u"ApplicationName", 514, S},
    {u"UuidWithBraces", 515, B}, {u"MultipleConnections", 516, B}, {u"ASCIIDataBase", 601, B},
    {u"BusyTimeout", 602, I}, {u"EnableSharedCache", 603, B}, {u"EncryptionKey", 604, S},
    {u"NewEncryptionKey", 605, S}, {u"ReadUncommitted", 606, B}, {u"DeferredBlobRead", 607, B},
    {u"DeferredArrayRead", 608, B}, {u"Direct", 609, B}, {u"ForceCreateDatabase", 610, B},
    {u"EncryptionAlgorithm", 611, C}, {u"ForeignKeys", 612, B}, {u"DateFormat", 613, S},
    {u"TimeFormat", 614, S}, {u"EnableLoadExtension", 615, B},
    {u"NullForZeroDelphiDate", 112, B}, {u"AttachDBFileName", 311, S},
    {u"UseDescribeParams", 312, B}, {u"LockingMode", 616, C}, {u"Synchronous", 617, C},
    {u"JournalMode", 618, C}, {u"IntegerAsLargeInt", 619, B},
    {u"MultipleActiveResultSets", 313, B}, {u"MultiSubnetFailover", 314, B},
    {u"ApplicationIntent", 315, S}, {u"MSAuthentication", 316, S},
};

// Wraps ConvertOption so that the value can be used in an expression, while the id still comes
// back through the reference. Each call starts with a fresh Variant, so nothing is carried over
// from an earlier conversion.
Variant Convert(const UnicodeString& name, const UnicodeString& value, Integer& id,
                bool flat = false) {
  Variant v;
  ConvertOption(name, value, id, v, flat);
  return v;
}

// The order of the rows is part of the check: the partial-match row catches names before the rows
// after it are tried, so moving it could change which option a name finds.
TEST(DriverOptions, CatalogueRowsInOrderWithTheirIdsAndKinds) {
  const TStringList* list = SupportOptions();
  // These two are assertions that end the test, because the loop would otherwise use a null list
  // or read past the end of kCatalog.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count(), static_cast<Integer>(std::size(kCatalog)));
  for (Integer i = 0; i < list->Count(); ++i) {
    const TCatalogRow& want = kCatalog[i];
    SCOPED_TRACE(ToUtf8(want.Name));
    EXPECT_EQ(list->Get(i), want.Name);
    // The list hands out untyped objects, and the cast relies on each of them being a TOption.
    const auto* option = static_cast<const TOption*>(list->GetObject(i));
    EXPECT_EQ(option->OptionID, want.Id);
    EXPECT_EQ(option->OptionType, want.Type);
    // Index 7 is "TransIsolation", the only row that may match as part of a longer name. Inserting
    // a row before it means changing this number too.
    EXPECT_EQ(option->PartialCompare, i == 7);
    // Custom rows need a converter function, and the other kinds must have none.
    EXPECT_EQ(option->ConvertValueFunc != nullptr, want.Type == C);
  }
}

// Every row through ConvertOption with a value of its kind.
TEST(DriverOptions, EveryRowConvertsAValueOfItsKind) {
  for (const TCatalogRow& row : kCatalog) {
    SCOPED_TRACE(ToUtf8(row.Name));
    // No row has a negative id, so -1 shows whether the conversion set it. Zero would not do,
    // being the id of "AutoCommit".
    Integer id = -1;
    switch (row.Type) {
      case S: {
        // The blanks around the text must survive: strings are passed on untrimmed, unlike
        // integers and booleans.
        Variant v = Convert(row.Name, u" text ", id);
        EXPECT_EQ(v.VType(), varUString);
        EXPECT_EQ(v.AsString(), u" text ");
        break;
      }
      case I: {
        // Tabs, blanks and line ends around the number are ignored.
        Variant v = Convert(row.Name, u"\t 42 \r\n", id);
        EXPECT_EQ(v.VType(), varInteger);
        EXPECT_EQ(v.AsInteger(), 42);
        break;
      }
      case B: {
        // Booleans arrive as the integers 1 and 0, not as a boolean Variant; letter case and outer
        // blanks do not matter.
        Variant v = Convert(row.Name, u" tRuE ", id);
        EXPECT_EQ(v.VType(), varInteger);
        EXPECT_EQ(v.AsInteger(), 1);
        EXPECT_EQ(Convert(row.Name, u"false", id).AsInteger(), 0);
        break;
      }
      case C:
        // Only the type is checked here, since the fallback for an empty text differs by option: 0
        // for "TransIsolation", 7 for "EncryptionAlgorithm", 1 for "LockingMode".
        EXPECT_EQ(Convert(row.Name, u"", id).VType(), varInteger);
        break;
    }
    EXPECT_EQ(id, row.Id);
  }
}

// A name and a text with the id and number they must give. Result is compared as an integer, so
// string options do not belong in this table.
struct TConvertCase {
  const char16_t* Name;
  const char16_t* Value;
  Integer Id;
  Integer Result;
};

class DriverOptionsConvert : public ::testing::TestWithParam<TConvertCase> {};

TEST_P(DriverOptionsConvert, GivesIdAndValue) {
  const TConvertCase& c = GetParam();
  Integer id = -1;
  Variant v = Convert(c.Name, c.Value, id);
  EXPECT_EQ(id, c.Id);
  EXPECT_EQ(v.AsInteger(), c.Result);
}

// Unknown texts raise no error but give the option's fallback: "bogus" as a journal mode gives 6,
// the same as "default". For booleans only "true" gives 1, so "1" and "yes" both count as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOptionsConvert,
    ::testing::Values(
        // The isolation row matches any name that contains it, before later exact rows.
        TConvertCase{u"Postgres TransIsolation", u"DirtyRead", 6, 2},
        TConvertCase{u"transisolation", u"REPEATABLEREAD", 6, 1},
        TConvertCase{u"TransIsolation", u"snapshot", 6, 4},
        TConvertCase{u"TransIsolation", u"ReadCommitted", 6, 0},
        TConvertCase{u"TransIsolation", u"", 6, 0},
        // Converters compare the whole text without trimming.
        TConvertCase{u"TransIsolation", u" dirtyread", 6, 0},
        TConvertCase{u"CommandTimeout", u"5", 306, 5},
        TConvertCase{u"Command Timeout", u"5", 306, 5},
        TConvertCase{u"Connection Timeout", u"  30  ", 32, 30},
        TConvertCase{u"FetchAll", u"TRUE  ", 301, 1},
        TConvertCase{u"FetchAll", u"True", 301, 1},
        TConvertCase{u"FetchAll", u"1", 301, 0},
        TConvertCase{u"FetchAll", u"yes", 301, 0},
        TConvertCase{u"FetchAll", u"false", 301, 0},
        TConvertCase{u"JournalMode", u"WAL", 618, 4},
        TConvertCase{u"JournalMode", u"default", 618, 6},
        TConvertCase{u"JournalMode", u"off", 618, 5},
        TConvertCase{u"JournalMode", u"bogus", 618, 6},
        TConvertCase{u"EncryptionAlgorithm", u"", 611, 7},
        TConvertCase{u"EncryptionAlgorithm", u"AES256", 611, 4},
        TConvertCase{u"EncryptionAlgorithm", u"tripledes", 611, 0},
        TConvertCase{u"LockingMode", u"Normal", 616, 0},
        TConvertCase{u"LockingMode", u"exclusive", 616, 1},
        TConvertCase{u"LockingMode", u"", 616, 1},
        TConvertCase{u"Synchronous", u"extra", 617, 3},
        TConvertCase{u"Synchronous", u"whatever", 617, 0},
        TConvertCase{u"AutoCommit", u"true", 0, 1}));

// An exact match ignores letter case, which is why "transisolation" alone is found in the cases
// above, while the same lower-case word inside a longer name is not.
TEST(DriverOptions, NameMatchIgnoresAsciiCaseOnly) {
  Integer id = -1;
  Convert(u"hOSTnAME", u"db", id);
  EXPECT_EQ(id, 10);
  // The partial match is case-sensitive: a longer name holding it in lower case is no row.
  Variant v = Convert(u"x transisolation", u"dirtyread", id);
  // The id still holds 10 from the first call, so 0 proves that a failed lookup overwrites it.
  EXPECT_EQ(id, 0);
  EXPECT_EQ(v.VType(), varByte);
  EXPECT_EQ(v.AsInteger(), 0);
}

// Id 0 also belongs to "AutoCommit", so the id alone does not tell an unknown name. The type does:
// a known boolean gives varInteger, an unknown name varByte.
TEST(DriverOptions, UnknownNameGivesIdZeroAndByteZero) {
  Integer id = -1;
  Variant v = Convert(u"NoSuchProperty", u"1", id);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(v.VType(), varByte);
  EXPECT_EQ(v.AsInteger(), 0);
}

TEST(DriverOptions, FlatTextIsTheCallersAddress) {
  // A named variable is needed because the flat Variant refers to these very characters; a
  // temporary made from a literal would be gone before the comparison.
  const UnicodeString host = u"db.example.org";
  Integer id = -1;
  Variant flat = Convert(u"HostName", host, id, true);
  EXPECT_EQ(id, 10);
  EXPECT_EQ(flat.VType(), varInt64);
  // Compares addresses, not contents: in flat mode the Variant holds the pointer as a 64-bit
  // integer and is usable only while the caller's string lives unchanged.
  EXPECT_EQ(reinterpret_cast<const char16_t*>(static_cast<NativeInt>(flat.AsInt64())),
            host.c_str());

  // Without the flat flag the same option gives a real string value.
  Variant copy = Convert(u"HostName", host, id, false);
  EXPECT_EQ(copy.VType(), varUString);
  EXPECT_EQ(copy.AsString(), host);
}

// Covers letters, an empty text, digits followed by a letter, and a number beyond the 32-bit
// range. None of them may quietly turn into a value.
TEST(DriverOptions, BadIntegerTextIsAClearError) {
  for (const char16_t* bad : {u"abc", u"", u"12x", u"99999999999"}) {
    Integer id = -1;
    Variant v;
    try {
      // Calls ConvertOption directly with the flat flag set, so the check of the digits is shown
      // to hold in that mode too.
      ConvertOption(u"Connection Timeout", bad, id, v, true);
      // Records a failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "no error for '" << ToUtf8(bad) << "'";
    } catch (const EConvertError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("Connection Timeout"), std::string::npos) << msg;
      // The message must quote the rejected text, so that even an empty one shows up, as ''.
      EXPECT_NE(msg.find("'" + ToUtf8(bad) + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find("integer"), std::string::npos) << msg;
    }
  }
}

}  // namespace
