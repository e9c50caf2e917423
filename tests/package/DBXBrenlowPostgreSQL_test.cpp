// The framework driver class, its property list per IDE generation, the typed properties and
// the registration of the driver name (the package's units linked into the test program).
#include "DBXBrenlowPostgreSQL.h"
#include "DBXBrenlowPostgreSQLDriver.h"
#include "DbxSqlConnection.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using TPairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Keys 10 to 41, the same in every build.
const TPairs kDefaults = {
    {u"HostName", u""},           {u"Database", u""},
    {u"SchemaName", u""},         {u"User_Name", u""},
    {u"Password", u""},           {u"ErrorResourceFile", u""},
    {u"LocaleCode", u"0000"},     {u"IsolationLevel", u"ReadCommitted"},
    {u"ApplicationName", u""},    {u"BCDPrecision", u""},
    {u"MaxBlobSize", u"-1"},      {u"Charset", u""},
    {u"CursorWithHold", u"False"}, {u"DetectParamTypes", u"False"},
    {u"DriverName", u"BrenlowPostgreSQL"}, {u"EnableBCD", u"True"},
    {u"ExtendedFieldsInfo", u"True"}, {u"FetchAll", u"True"},
    {u"IPVersion", u"IPv4"},      {u"LongStrings", u"True"},
    {u"MultipleConnections", u"False"}, {u"OIDAsLargeObject", u"False"},
    {u"Prepared", u"False"},      {u"ProtocolVersion", u"pvAuto"},
    {u"Reconnect", u"True"},      {u"SkipTransError", u"False"},
    {u"TrimFixedChar", u"True"},  {u"UnknownAsString", u"False"},
    {u"UnpreparedExecute", u"False"}, {u"UseQuoteChar", u"False"},
    {u"UseUnicode", u"True"},     {u"UuidWithBraces", u"True"},
};

// Builds keys 1 to 9 of the lists that have no assembly loaders. The suffix goes into both package
// names, so 260 gives DBXCommonDriver260.bpl and DbxBrenlowPostgreSQLDriver260.bpl. The order of
// the entries counts, because the lists are compared position by position.
TPairs Head(const std::u16string& suffix, const std::u16string& library,
            const std::u16string& libraryOsx) {
  return {{u"DriverUnit", u"DBXBrenlowPostgreSQL"},
          {u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver" + suffix + u".bpl"},
          {u"MetaDataPackageLoader",
           u"TDBXBrenlowPostgreSQLMetaDataCommandFactory,DbxBrenlowPostgreSQLDriver" + suffix + u".bpl"},
          {u"ProductName", u"BrenlowPostgreSQL"},
          {u"GetDriverFunc", u"getSQLDriverPostgreSQL"},
          {u"LibraryName", library},
          {u"LibraryNameOsx", libraryOsx},
          {u"VendorLib", u""},
          {u"VendorLibOsx", u""}};
}

// The counterpart of Head for the generations that also name .NET assembly loaders. It has nine
// entries too: the two assembly loaders take the place of the two Osx keys, so the defaults still
// start at key 10.
TPairs DotNetHead(const std::u16string& version, const std::u16string& suffix) {
  const std::u16string tail = u",Brenlow.Pelquin.DriverLoader,Version=" + version +
                              u".0.0.1,Culture=neutral,PublicKeyToken=5d8e3b16a0c47f92";
  return {{u"DriverUnit", u"DBXBrenlowPostgreSQL"},
          {u"DriverAssemblyLoader", u"Brenlow.Pelquin.DriverLoader.TKyDynalinkDriverLoader" + tail},
          {u"MetaDataAssemblyLoader",
           u"Brenlow.Pelquin.DriverLoader.TDBXBrenlowPostgreSQLMetaDataCommandFactory" + tail},
          {u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver" + suffix + u".bpl"},
          {u"MetaDataPackageLoader",
           u"TDBXBrenlowPostgreSQLMetaDataCommandFactory,DbxBrenlowPostgreSQLDriver" + suffix + u".bpl"},
          {u"ProductName", u"BrenlowPostgreSQL"},
          {u"GetDriverFunc", u"getSQLDriverPostgreSQL"},
          {u"LibraryName", u"harlix40.dll"},
          {u"VendorLib", u""}};
}

// Takes the head by value and appends to that copy. Nine head entries and the 32 defaults make the
// 41 keys that the tests count.
TPairs Golden(TPairs head) {
  head.insert(head.end(), kDefaults.begin(), kDefaults.end());
  return head;
}

// Reads the list by index and not by key, so comparing the result checks the order and the
// spelling of the keys as well as their values.
TPairs Entries(const TDBXProperties& p) {
  TPairs out;
  for (Integer i = 0; i < p.Count(); ++i) out.emplace_back(p.Name(i), p.Value(i));
  return out;
}

// Switches the package to another generation's build for one test.
class TBuildScope {
public:
  // The current build is saved in the initializer list, before the body overwrites it. The
  // generation must be one that IDERowOfGeneration knows, since an unknown number such as 13 would
  // store row -1.
  TBuildScope(Integer generation, TPackageTarget target) : FSaved(PackageBuild()) {
    PackageBuild() = {IDERowOfGeneration(generation), target};
  }
  // Puts the shared build back even when a failed ASSERT leaves the test early. Later tests rely
  // on it, for example the one that expects CurrentIDE() to be 25.
  ~TBuildScope() { PackageBuild() = FSaved; }

private:
  TPackageBuild FSaved;
};

// Creates a driver for whatever build is current, so a TBuildScope has to be opened first. The
// definition is a local that ends with this call, while defProps stays the caller's and must live
// at least through construction. Null stands for a definition without properties.
std::unique_ptr<TDBXBrenlowPostgreSQLDriver> NewDriver(const TDBXProperties* defProps = nullptr) {
  TDBXDriverDef def;
  def.DriverName = BrenlowPostgreSQLDriverName;
  def.DriverProperties = defProps;
  return std::make_unique<TDBXBrenlowPostgreSQLDriver>(def);
}

struct TGenerationCase {
  Integer Generation;
  TPackageTarget Target;
  TPairs Expected;
};

class DriverPropertyList : public ::testing::TestWithParam<TGenerationCase> {};

TEST_P(DriverPropertyList, HoldsTheGenerationsKeysInOrder) {
  const TGenerationCase& c = GetParam();
  // Must stand before NewDriver, because the property list depends on the build that is current
  // when the driver is made.
  TBuildScope build(c.Generation, c.Target);
  auto driver = NewDriver();
  TPairs got = Entries(driver->DriverProperties());
  EXPECT_EQ(got.size(), 41u);
  EXPECT_EQ(got, c.Expected);
}

// The cases cover both head layouts, both library numbers and both targets. The target changes
// LibraryName only: generation 26 on Linux expects libharlix41.so, yet LibraryNameOsx remains the
// dylib name as it does on Windows.
INSTANTIATE_TEST_SUITE_P(
    Generations, DriverPropertyList,
    ::testing::Values(
        TGenerationCase{12, TPackageTarget::Windows, Golden(DotNetHead(u"12", u"120"))},
        TGenerationCase{16, TPackageTarget::Windows, Golden(DotNetHead(u"16", u"160"))},
        TGenerationCase{20, TPackageTarget::Windows,
                        Golden(Head(u"200", u"harlix40.dll", u"libharlix40.dylib"))},
        TGenerationCase{26, TPackageTarget::Linux,
                        Golden(Head(u"260", u"libharlix41.so", u"libharlix41.dylib"))},
        TGenerationCase{27, TPackageTarget::Windows,
                        Golden(Head(u"270", u"harlix41.dll", u"libharlix41.dylib"))},
        TGenerationCase{29, TPackageTarget::Linux,
                        Golden(Head(u"290", u"libharlix41.so", u"libharlix41.dylib"))}),
    [](const ::testing::TestParamInfo<TGenerationCase>& info) {
      // Test names within a suite must be unique, and the name holds the generation alone. A
      // second case for the same generation with another target would need the target in its name
      // too.
      return "Generation" + std::to_string(info.param.Generation);
    });

TEST(DBXBrenlowPostgreSQLDriver, CopiesOnlyAutoUnloadDriverFromTheDefinition) {
  TDBXProperties defProps;
  // HostName and LibraryName are keys that the driver writes itself, so a value copied by mistake
  // would show up as a changed default. The third key is in lower case to prove that the lookup
  // ignores case.
  defProps.SetValue(u"HostName", u"elsewhere");
  defProps.SetValue(u"LibraryName", u"/tmp/other.so");
  defProps.SetValue(u"autounloaddriver", u"True");
  {
    auto driver = NewDriver(&defProps);
    const TDBXProperties& p = driver->DriverProperties();
    // The 41 usual keys and the copied one. It goes in front, at index 0, and is stored under the
    // driver's spelling and not under the lower-case one of the definition.
    ASSERT_EQ(p.Count(), 42);
    EXPECT_EQ(p.Name(0), u"AutoUnloadDriver");
    EXPECT_EQ(p.Value(0), u"True");
    EXPECT_EQ(p.GetValue(u"HostName"), u"");
    EXPECT_EQ(p.GetValue(u"LibraryName"), u"libharlix41.so");
  }
  // Leaves a definition that has properties but not this one, which is a different case from the
  // null definition checked two lines below.
  defProps.Remove(u"AutoUnloadDriver");
  EXPECT_FALSE(NewDriver(&defProps)->DriverProperties().HasKey(u"AutoUnloadDriver"));
  EXPECT_EQ(NewDriver()->DriverProperties().GetValue(u"AutoUnloadDriver"), u"");
  // The generation-12 framework has no such property: nothing is copied.
  TBuildScope build(12, TPackageTarget::Windows);
  // The key is put back so that its absence from the new driver can only come from the
  // generation-12 build, and not from the removal above.
  defProps.SetValue(u"AutoUnloadDriver", u"True");
  EXPECT_FALSE(NewDriver(&defProps)->DriverProperties().HasKey(u"AutoUnloadDriver"));
}

TEST(DBXBrenlowPostgreSQLDriver, UsesTheFrameworksLoaderAndHoldsTypedProperties) {
  auto driver = NewDriver();
  EXPECT_EQ(driver->GetDriverLoaderClass().Class, TDBXDynalinkDriverLoader::StaticClass());
  EXPECT_FALSE(driver->DriverLoaded());  // nothing is loaded before a connection is asked for
  // The driver hands out its list as the base type. Casting the address gives null on a wrong
  // type, where casting the reference would throw.
  auto* p = dynamic_cast<TDBXBrenlowPostgreSQLProperties*>(&driver->DriverProperties());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->DriverName(), u"BrenlowPostgreSQL");
  EXPECT_EQ(p->IPVersion(), u"IPv4");
  EXPECT_EQ(p->ProtocolVersion(), u"pvAuto");
  EXPECT_EQ(p->BlobSize(), -1);
}

// Every boolean accessor: its default on an empty list equals what the constructor writes.
TEST(DBXBrenlowPostgreSQLProperties, BooleanDefaultsEqualTheConstructorsValues) {
  using P = TDBXBrenlowPostgreSQLProperties;
  struct TBool {
    const char16_t* Key;
    bool (P::*Read)() const;
  };
  // Holds the 17 keys whose value in kDefaults is True or False. A new boolean property needs a
  // row here, or its two defaults are not compared.
  const TBool bools[] = {
      {u"CursorWithHold", &P::CursorWithHold},   {u"DetectParamTypes", &P::DetectParamTypes},
      {u"EnableBCD", &P::EnableBCD},             {u"ExtendedFieldsInfo", &P::ExtendedFieldsInfo},
      {u"FetchAll", &P::FetchAll},               {u"LongStrings", &P::LongStrings},
      {u"MultipleConnections", &P::MultipleConnections},
      {u"OIDAsLargeObject", &P::OIDAsLargeObject}, {u"Prepared", &P::Prepared},
      {u"Reconnect", &P::Reconnect},             {u"SkipTransError", &P::SkipTransError},
      {u"TrimFixedChar", &P::TrimFixedChar},     {u"UnknownAsString", &P::UnknownAsString},
      {u"UnpreparedExecute", &P::UnpreparedExecute}, {u"UseQuoteChar", &P::UseQuoteChar},
      {u"UseUnicode", &P::UseUnicode},           {u"UuidWithBraces", &P::UuidWithBraces},
  };
  auto driver = NewDriver();
  const TDBXProperties& written = driver->DriverProperties();
  P empty(nullptr);
  for (const TBool& b : bools) {
    SCOPED_TRACE(ToUtf8(b.Key));
    // The default exists twice, once in the accessor and once as text in the driver's list. For
    // EnableBCD the empty list must read as true because the driver writes "True".
    EXPECT_EQ((empty.*b.Read)(), StrToBool(written.GetValue(b.Key)));
  }
}

TEST(DBXBrenlowPostgreSQLProperties, AccessorEdgeCases) {
  struct TCase {
    const char16_t* Stored;  // nullptr: key absent
    Integer BlobSize;
    bool FetchAll;
  };
  // Each text is stored under both keys. A number must fill the whole text and fit 32 bits:
  // "12abc", "0x10" and "2147483648" all fall back to -1. FetchAll falls back to true, so "maybe"
  // reads as true while "0" and "fALSE" read as false.
  const TCase cases[] = {
      {nullptr, -1, true},    {u"", -1, true},       {u"abc", -1, true},
      {u"1024", 1024, true},  {u"12abc", -1, true},  {u"-7", -7, true},
      {u"2147483648", -1, true}, {u"0x10", -1, true}, {u"False", -1, false},
      {u"fALSE", -1, false},  {u"0", 0, false},      {u"1", 1, true},
      {u"maybe", -1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored ? ToUtf8(c.Stored) : "(absent)");
    TDBXBrenlowPostgreSQLProperties p(nullptr);
    // A null text leaves the list empty, which tests an absent key apart from a key stored with an
    // empty value.
    if (c.Stored) {
      p.SetValue(u"MaxBlobSize", c.Stored);
      p.SetValue(u"FetchAll", c.Stored);
    }
    EXPECT_EQ(p.BlobSize(), c.BlobSize);
    EXPECT_EQ(p.FetchAll(), c.FetchAll);
  }
  TDBXBrenlowPostgreSQLProperties p(nullptr);
  p.SetBlobSize(0);
  EXPECT_EQ(p.GetValue(u"MaxBlobSize"), u"0");
  p.SetFetchAll(true);
  EXPECT_EQ(p.GetValue(u"FetchAll"), u"True");
  p.SetFetchAll(false);
  EXPECT_EQ(p.GetValue(u"FetchAll"), u"False");
  // Property names that differ from their keys.
  p.SetValue(u"Database", u"sales");
  EXPECT_EQ(p.DataBase(), u"sales");
  p.SetDataBase(u"stock");
  EXPECT_EQ(p.GetValue(u"Database"), u"stock");
  p.SetValue(u"User_Name", u"ann");
  EXPECT_EQ(p.UserName(), u"ann");
  p.SetUserName(u"bob");
  EXPECT_EQ(p.GetValue(u"User_Name"), u"bob");
  // The four are MaxBlobSize, FetchAll, Database and User_Name. A setter that wrote under UserName
  // would have made a fifth.
  EXPECT_EQ(p.Count(), 4);  // no key of the property names was added
}

TEST(IDEInfos, RowsFollowTheTablesRules) {
  ASSERT_EQ(IDEInfos.size(), 26u);
  for (size_t row = 0; row < IDEInfos.size(); ++row) {
    const TIDEInfo& r = IDEInfos[row];
    SCOPED_TRACE(ToUtf8(r.Name));
    // The suffix is the version followed by a zero, so 29 gives "290". Rows 0 and 8 are the
    // exceptions and are written out.
    std::u16string suffix = row == 0 ? u"10" : row == 8 ? u"105" : IntToStr(r.Version) + u"0";
    EXPECT_EQ(r.PackageSuffix, suffix);
    if (row == 0) {
      EXPECT_TRUE(r.RegistryKey.empty());
      EXPECT_TRUE(r.SetkeeperRegistryKey.empty());
      continue;
    }
    // "Software\<vendor>\<rest>" -> "Software\Brenlow\Setkeeper\<rest>".
    std::u16string key(r.RegistryKey);
    // The 9 is the length of "Software\", so the search starts at the vendor name and finds the
    // backslash after it. The added 1 skips that backslash. A key without one would yield the
    // whole key and fail the comparison below.
    std::u16string rest = key.substr(key.find(u'\\', 9) + 1);
    EXPECT_EQ(r.SetkeeperRegistryKey, u"Software\\Brenlow\\Setkeeper\\" + rest);
    // Row 0 has already left the loop, so this checks that rows 1 to 5 have version zero and that
    // later rows have another value.
    EXPECT_EQ(r.BdsVersion == 0, row < 6);
  }
  EXPECT_EQ(IDERowOfGeneration(27), 23);
  EXPECT_EQ(IDERowOfGeneration(29), 25);
  EXPECT_EQ(IDERowOfGeneration(17), 13);  // RAD Studio XE3
  EXPECT_EQ(IDERowOfGeneration(13), -1);  // no IDE carries that number
  EXPECT_EQ(IDERowOfGeneration(7), -1);   // before the framework package existed
  EXPECT_EQ(CurrentIDE(), 25);                 // this archive is built as generation 29
}

TEST(DBXBrenlowPostgreSQLDriverPackage, RegistersTheDriverWhileStarted) {
  TDBXPackageUnitList& units = DBXBrenlowPostgreSQLDriverUnits();
  // The registry is shared by the whole process. A registration left by another test would make
  // the checks after Initialize pass for the wrong reason, so the test stops here.
  ASSERT_FALSE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  units.Initialize();
  EXPECT_TRUE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  EXPECT_EQ(TDBXDriverRegistry::FindDriverClass(u"brenlowpostgresql").Class,
            TDBXBrenlowPostgreSQLDriver::StaticClass());
  EXPECT_TRUE(TSQLConnectionDrivers::IsRegistered(u"BrenlowPostgreSQL"));
  TDBXDriverDef def;
  def.DriverName = u"BrenlowPostgreSQL";
  // A reference to the object that the registry keeps. It is compared only before Finalize and
  // must not be used after it.
  TDBXDriver& driver = TDBXDriverRegistry::GetDriver(def);
  EXPECT_NE(dynamic_cast<TDBXBrenlowPostgreSQLDriver*>(&driver), nullptr);
  EXPECT_EQ(&TDBXDriverRegistry::GetDriver(def), &driver);  // one driver object per name
  units.Finalize();
  EXPECT_FALSE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  EXPECT_THROW(TDBXDriverRegistry::GetDriver(def), TDBXError);
  // Started again after a stop: registered again.
  ASSERT_EQ(DBXPackage_Initialize(nullptr, 0), 0);
  EXPECT_TRUE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  DBXPackage_Finalize();
  EXPECT_FALSE(TDBXDriverRegistry::HasDriver(u"BrenlowPostgreSQL"));
  EXPECT_EQ(UnicodeString(DBXPackage_Description()), u"Brenlow PostgreSQL DBX Driver");
}

}  // namespace
