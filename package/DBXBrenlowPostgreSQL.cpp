/*
 * Builds the property list that tells the framework how to load this driver, and registers the
 * driver under its name. The generation macro becomes a row of IDEInfos at compile time, and
 * PackageBuild keeps that row and the target in one changeable static. Each driver constructor
 * reads it twice: first to create the list handed to the base class, then to write loader names,
 * library names and connection defaults into it. The property class afterwards reads and writes
 * those entries as text.
 */
#include "DBXBrenlowPostgreSQL.h"

#include "DbxSqlConnection.h"
#include "RtlSysUtils.h"

#include <charconv>

#ifndef HARLIX_PACKAGE_GENERATION
#define HARLIX_PACKAGE_GENERATION 29
#endif
#ifndef HARLIX_PACKAGE_TARGET
#define HARLIX_PACKAGE_TARGET 1
#endif

// Other code refers to a generation by its row here, so rows must keep their order and
// IDEInfoCount must match. Version alone does not identify a row: 5 stands in rows 1 and 3, and 6
// in rows 2 and 4. The header's extern declaration gives the array external linkage, while
// constexpr lets RowOfGeneration read it during compilation.
constexpr std::array<TIDEInfo, IDEInfoCount> IDEInfos{{
    {u"Lazarus", 1, 0, u"10", u"",
     u""},  // 0
    {u"C++Builder 5", 5, 0, u"50", u"Software\\Borland\\C++Builder\\5.0",
     u"Software\\Brenlow\\Setkeeper\\C++Builder\\5.0"},  // 1
    {u"C++Builder 6", 6, 0, u"60", u"Software\\Borland\\C++Builder\\6.0",
     u"Software\\Brenlow\\Setkeeper\\C++Builder\\6.0"},  // 2
    {u"Delphi 5", 5, 0, u"50", u"Software\\Borland\\Delphi\\5.0",
     u"Software\\Brenlow\\Setkeeper\\Delphi\\5.0"},  // 3
    {u"Delphi 6", 6, 0, u"60", u"Software\\Borland\\Delphi\\6.0",
     u"Software\\Brenlow\\Setkeeper\\Delphi\\6.0"},  // 4
    {u"Delphi 7", 7, 0, u"70", u"Software\\Borland\\Delphi\\7.0",
     u"Software\\Brenlow\\Setkeeper\\Delphi\\7.0"},  // 5
    {u"Delphi 2005", 9, 3, u"90", u"Software\\Borland\\BDS\\3.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\3.0"},  // 6
    {u"Delphi 2006", 10, 4, u"100", u"Software\\Borland\\BDS\\4.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\4.0"},  // 7
    {u"RAD Studio 2007", 11, 5, u"105", u"Software\\Borland\\BDS\\5.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\5.0"},  // 8
    {u"RAD Studio 2009", 12, 6, u"120", u"Software\\CodeGear\\BDS\\6.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\6.0"},  // 9
    {u"RAD Studio 2010", 14, 7, u"140", u"Software\\CodeGear\\BDS\\7.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\7.0"},  // 10
    {u"RAD Studio XE", 15, 8, u"150", u"Software\\Embarcadero\\BDS\\8.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\8.0"},  // 11
    {u"RAD Studio XE2", 16, 9, u"160", u"Software\\Embarcadero\\BDS\\9.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\9.0"},  // 12
    {u"RAD Studio XE3", 17, 10, u"170", u"Software\\Embarcadero\\BDS\\10.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\10.0"},  // 13
    {u"RAD Studio XE4", 18, 11, u"180", u"Software\\Embarcadero\\BDS\\11.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\11.0"},  // 14
    {u"RAD Studio XE5", 19, 12, u"190", u"Software\\Embarcadero\\BDS\\12.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\12.0"},  // 15
    {u"RAD Studio XE6", 20, 14, u"200", u"Software\\Embarcadero\\BDS\\14.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\14.0"},  // 16
    {u"RAD Studio XE7", 21, 15, u"210", u"Software\\Embarcadero\\BDS\\15.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\15.0"},  // 17
    {u"RAD Studio XE8", 22, 16, u"220", u"Software\\Embarcadero\\BDS\\16.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\16.0"},  // 18
    {u"RAD Studio 10", 23, 17, u"230", u"Software\\Embarcadero\\BDS\\17.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\17.0"},  // 19
    {u"RAD Studio 10.1", 24, 18, u"240", u"Software\\Embarcadero\\BDS\\18.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\18.0"},  // 20
    {u"RAD Studio 10.2", 25, 19, u"250", u"Software\\Embarcadero\\BDS\\19.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\19.0"},  // 21
    {u"RAD Studio 10.3", 26, 20, u"260", u"Software\\Embarcadero\\BDS\\20.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\20.0"},  // 22
    {u"RAD Studio 10.4", 27, 21, u"270", u"Software\\Embarcadero\\BDS\\21.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\21.0"},  // 23
    {u"RAD Studio 11", 28, 22, u"280", u"Software\\Embarcadero\\BDS\\22.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\22.0"},  // 24
    {u"RAD Studio 12", 29, 23, u"290", u"Software\\Embarcadero\\BDS\\23.0",
     u"Software\\Brenlow\\Setkeeper\\BDS\\23.0"},  // 25
}};

namespace {

// Searches upward from row 9, so 12 gives 9, 14 gives 10 and 29 gives 25. Generation 11 gives -1
// although row 8 holds it, and 13 gives -1 because no row has that number.
constexpr Integer RowOfGeneration(Integer generation) {
  // Rows from "RAD Studio 2009" on: the generations the package is built for.
  for (size_t row = 9; row < IDEInfos.size(); ++row)
    if (IDEInfos[row].Version == generation) return static_cast<Integer>(row);
  return -1;
}

// With the default setting of 29 this is row 25.
constexpr Integer kCompiledRow = RowOfGeneration(HARLIX_PACKAGE_GENERATION);
// A row of -1 cast to size_t would index far outside IDEInfos, so a generation without a row stops
// the build.
static_assert(kCompiledRow >= 0, "HARLIX_PACKAGE_GENERATION names no IDE generation");
// PackageBuild casts this number straight to TPackageTarget, so the range must follow the order of
// its enumerators.
static_assert(HARLIX_PACKAGE_TARGET >= 0 && HARLIX_PACKAGE_TARGET <= 2,
              "HARLIX_PACKAGE_TARGET is 0 (Windows), 1 (Linux) or 2 (macOS)");

// Runs while the base constructor's arguments are being made, when there is no driver object yet,
// so it depends on its parameters alone. AutoUnloadDriver is the one value taken from the caller's
// definition.
std::unique_ptr<TDBXProperties> NewDriverProperties(const TDBXDriverDef& def, Integer version) {
  auto props = std::make_unique<TDBXBrenlowPostgreSQLProperties>(def.DBXContext);
  // The generation-12 framework knows no "AutoUnloadDriver".
  if (version > 12 && def.DriverProperties && def.DriverProperties->HasKey(u"AutoUnloadDriver"))
    props->SetValue(u"AutoUnloadDriver", def.DriverProperties->GetValue(u"AutoUnloadDriver"));
  return props;
}

// Fills the list for one row, which must be valid because it is not checked. Row 25 has version 29
// and suffix 290: the loader package is DBXCommonDriver290.bpl, the harlix41 names are used and
// the assembly keys are left out. Row 9 has version 12: it gets the assembly keys and
// harlix40.dll, and no Osx keys.
void WriteDriverProperties(TDBXProperties& p, Integer row, TPackageTarget target) {
  const TIDEInfo& ide = IDEInfos[static_cast<size_t>(row)];
  const UnicodeString suffix(ide.PackageSuffix);
  // Generations up to 17 load through the .NET loader assembly and have no macOS build.
  const bool dotNet = ide.Version <= 17;
  // Generations 18 to 25 fall between the two flags: they get the Osx keys, but with the harlix40
  // names.
  const bool current = ide.Version >= 26;

  p.SetValue(u"DriverUnit", u"DBXBrenlowPostgreSQL");
  if (dotNet) {
    // Starts with a comma because it is appended directly to a type name. The version comes from
    // the generation number, so generation 12 gives Version=12.0.0.1.
    const UnicodeString tail = u",Brenlow.Pelquin.DriverLoader,Version=" + IntToStr(ide.Version) +
                               u".0.0.1,Culture=neutral,PublicKeyToken=" +
                               DriverAssemblyPublicKeyToken;
    p.SetValue(u"DriverAssemblyLoader", u"Brenlow.Pelquin.DriverLoader.TKyDynalinkDriverLoader" + tail);
    p.SetValue(u"MetaDataAssemblyLoader",
               u"Brenlow.Pelquin.DriverLoader.TDBXBrenlowPostgreSQLMetaDataCommandFactory" + tail);
  }
  p.SetValue(u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver" + suffix + u".bpl");
  p.SetValue(u"MetaDataPackageLoader",
             u"TDBXBrenlowPostgreSQLMetaDataCommandFactory,DbxBrenlowPostgreSQLDriver" + suffix + u".bpl");
  p.SetValue(u"ProductName", u"BrenlowPostgreSQL");
  p.SetValue(u"GetDriverFunc", u"getSQLDriverPostgreSQL");
  if (current) {
    // A macOS target takes the .dll name here too; its own library name is stored under
    // LibraryNameOsx.
    p.SetValue(u"LibraryName", target == TPackageTarget::Linux ? u"libharlix41.so" : u"harlix41.dll");
  } else {
    p.SetValue(u"LibraryName", u"harlix40.dll");
  }
  if (!dotNet) p.SetValue(u"LibraryNameOsx", current ? u"libharlix41.dylib" : u"libharlix40.dylib");
  p.SetValue(u"VendorLib", u"");
  if (!dotNet) p.SetValue(u"VendorLibOsx", u"");

  // The True and False texts agree with the defaults given to the getters in the header, and -1
  // for MaxBlobSize equals the fallback of BlobSize. Change both places together, or a missing
  // entry will read differently from an untouched one.
  static constexpr std::pair<const char16_t*, const char16_t*> kDefaults[] = {
      {u"HostName", u""},
      {u"Database", u""},
      {u"SchemaName", u""},
      {u"User_Name", u""},
      {u"Password", u""},
      {u"ErrorResourceFile", u""},
      {u"LocaleCode", u"0000"},
      {u"IsolationLevel", u"ReadCommitted"},
      {u"ApplicationName", u""},
      {u"BCDPrecision", u""},
      {u"MaxBlobSize", u"-1"},
      {u"Charset", u""},
      {u"CursorWithHold", u"False"},
      {u"DetectParamTypes", u"False"},
      {u"DriverName", u"BrenlowPostgreSQL"},
      {u"EnableBCD", u"True"},
      {u"ExtendedFieldsInfo", u"True"},
      {u"FetchAll", u"True"},
      {u"IPVersion", u"IPv4"},
      {u"LongStrings", u"True"},
      {u"MultipleConnections", u"False"},
      {u"OIDAsLargeObject", u"False"},
      {u"Prepared", u"False"},
      {u"ProtocolVersion", u"pvAuto"},
      {u"Reconnect", u"True"},
      {u"SkipTransError", u"False"},
      {u"TrimFixedChar", u"True"},
      {u"UnknownAsString", u"False"},
      {u"UnpreparedExecute", u"False"},
      {u"UseQuoteChar", u"False"},
      {u"UseUnicode", u"True"},
      {u"UuidWithBraces", u"True"},
  };
  for (const auto& [key, value] : kDefaults) p.SetValue(key, value);
}

}  // namespace

TPackageBuild& PackageBuild() {
  // Set up on the first call from the compiled settings. A later change affects only drivers
  // constructed after it, since the constructor copies the values into its property list.
  static TPackageBuild build{kCompiledRow, static_cast<TPackageTarget>(HARLIX_PACKAGE_TARGET)};
  return build;
}

Integer CurrentIDE() { return PackageBuild().CurrentIDE; }

Integer IDERowOfGeneration(Integer generation) { return RowOfGeneration(generation); }

// ---- TDBXBrenlowPostgreSQLProperties ---------------------------------------------------------

Integer TDBXBrenlowPostgreSQLProperties::BlobSize() const {
  const std::string text = ToUtf8(GetValue(u"MaxBlobSize"));
  Integer value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The whole text must be a number in range: "64k" stops at the k and gives -1, as does a value
  // too large for Integer. A stored "-1" gives the same result, so callers cannot tell it from
  // unreadable text.
  if (text.empty() || ec != std::errc() || ptr != end) return -1;
  return value;
}

void TDBXBrenlowPostgreSQLProperties::SetBlobSize(Integer value) {
  SetValue(u"MaxBlobSize", IntToStr(value));
}

bool TDBXBrenlowPostgreSQLProperties::ReadBoolean(UnicodeStringView key, bool defaultValue) const {
  // Text that does not read as a boolean gives the default passed by the getter.
  return StrToBoolDef(GetValue(key), defaultValue);
}

void TDBXBrenlowPostgreSQLProperties::WriteBoolean(UnicodeStringView key, bool value) {
  SetValue(key, value ? u"True" : u"False");
}

// ---- TDBXBrenlowPostgreSQLDriver -------------------------------------------------------------

TDBXBrenlowPostgreSQLDriver::TDBXBrenlowPostgreSQLDriver(const TDBXDriverDef& driverDef)
    : TDBXDynalinkDriverNative(
          driverDef, DriverLoaderClass(),
          NewDriverProperties(driverDef, IDEInfos[static_cast<size_t>(CurrentIDE())].Version)) {
  // The base class holds the list by now. AutoUnloadDriver is not among the keys written here, so
  // a value carried over by NewDriverProperties stays.
  WriteDriverProperties(DriverProperties(), CurrentIDE(), PackageBuild().Target);
}

// Static, because the constructor needs the class as a base argument before the object exists.
TDBXDynalinkDriverLoaderClass TDBXBrenlowPostgreSQLDriver::DriverLoaderClass() {
  return TDBXDynalinkDriverLoaderClass::Of<TDBXDynalinkDriverLoader>();
}

// ---- Unit start and stop ---------------------------------------------------------------------

namespace DBXBrenlowPostgreSQL {

void Initialization() {
  // Both calls use the same name constant, which is also the DriverName default in the property
  // list; the three must stay equal.
  TDBXDriverRegistry::RegisterDriverClass(BrenlowPostgreSQLDriverName,
                                          TDBXDriverClass::Of<TDBXBrenlowPostgreSQLDriver>());
  TSQLConnectionDrivers::RegisterDriver(BrenlowPostgreSQLDriverName);
}

void Finalization() {
  // Frees the driver object while the package's code is still loaded. IDEInfos is constant
  // data: nothing to release.
  TDBXDriverRegistry::UnloadDriver(BrenlowPostgreSQLDriverName);
}

}  // namespace DBXBrenlowPostgreSQL
