// The framework driver of the package: TDBXBrenlowPostgreSQLDriver fills the driver property
// list (the framework loader, the driver library and its entry point, the metadata package
// and the default of every connection property), TDBXBrenlowPostgreSQLProperties reads and
// writes the connection properties by name, and the unit registers the driver name
// "BrenlowPostgreSQL" with the framework when the package starts.
//
// One source serves every IDE generation. The generation the package is built for
// (HARLIX_PACKAGE_GENERATION, 12 to 29) and its target system (HARLIX_PACKAGE_TARGET: 0
// Windows, 1 Linux, 2 macOS) are build settings; PackageBuild() holds them and tests may
// change them at run time.
#pragma once

#include "DbxDynalink.h"

#include <array>
#include <string_view>

// One IDE generation as the IDE table knows it.
struct TIDEInfo {
  std::u16string_view Name;
  Integer Version;
  Integer BdsVersion;  // 0 before "Delphi 2005"
  std::u16string_view PackageSuffix;
  std::u16string_view RegistryKey;
  std::u16string_view SetkeeperRegistryKey;
};

inline constexpr size_t IDEInfoCount = 26;
extern const std::array<TIDEInfo, IDEInfoCount> IDEInfos;

enum class TPackageTarget { Windows, Linux, MacOS };

struct TPackageBuild {
  Integer CurrentIDE;  // row of IDEInfos
  TPackageTarget Target;
};

// The build the package runs as: the compiled settings until a test changes them.
TPackageBuild& PackageBuild();
// Row of the current build.
Integer CurrentIDE();
// The IDEInfos row of an IDE generation (9 to 25 cover 12 to 29); -1 when none.
Integer IDERowOfGeneration(Integer generation);

// Public-key token of the .NET driver loader assembly that the keys of generations 12 to 16
// name.
inline constexpr char16_t DriverAssemblyPublicKeyToken[] = u"5d8e3b16a0c47f92";

class TDBXBrenlowPostgreSQLProperties : public TDBXProperties {
  RTL_CLASS(TDBXBrenlowPostgreSQLProperties, TDBXProperties)
  explicit TDBXBrenlowPostgreSQLProperties(TDBXContext* context) : TDBXProperties(context) {}

#define DBX_TEXT_PROPERTY(Name, Key)                    \
  UnicodeString Name() const { return GetValue(Key); } \
  void Set##Name(UnicodeStringView value) { SetValue(Key, value); }
#define DBX_BOOL_PROPERTY(Name, Key, Default)                       \
  bool Name() const { return ReadBoolean(Key, Default); }           \
  void Set##Name(bool value) { WriteBoolean(Key, value); }

  DBX_TEXT_PROPERTY(HostName, u"HostName")
  DBX_TEXT_PROPERTY(DataBase, u"Database")
  DBX_TEXT_PROPERTY(SchemaName, u"SchemaName")
  DBX_TEXT_PROPERTY(UserName, u"User_Name")
  DBX_TEXT_PROPERTY(Password, u"Password")
  DBX_TEXT_PROPERTY(ApplicationName, u"ApplicationName")
  DBX_TEXT_PROPERTY(BCDPrecision, u"BCDPrecision")
  // "MaxBlobSize" as a decimal integer; -1 when absent or not a number.
  Integer BlobSize() const;
  void SetBlobSize(Integer value);
  DBX_TEXT_PROPERTY(Charset, u"Charset")
  DBX_BOOL_PROPERTY(CursorWithHold, u"CursorWithHold", false)
  DBX_BOOL_PROPERTY(DetectParamTypes, u"DetectParamTypes", false)
  DBX_TEXT_PROPERTY(DriverName, u"DriverName")
  DBX_BOOL_PROPERTY(EnableBCD, u"EnableBCD", true)
  DBX_BOOL_PROPERTY(ExtendedFieldsInfo, u"ExtendedFieldsInfo", true)
  DBX_BOOL_PROPERTY(FetchAll, u"FetchAll", true)
  DBX_TEXT_PROPERTY(IPVersion, u"IPVersion")
  DBX_BOOL_PROPERTY(LongStrings, u"LongStrings", true)
  DBX_BOOL_PROPERTY(MultipleConnections, u"MultipleConnections", false)
  DBX_BOOL_PROPERTY(OIDAsLargeObject, u"OIDAsLargeObject", false)
  DBX_BOOL_PROPERTY(Prepared, u"Prepared", false)
  DBX_TEXT_PROPERTY(ProtocolVersion, u"ProtocolVersion")
  DBX_BOOL_PROPERTY(Reconnect, u"Reconnect", true)
  DBX_BOOL_PROPERTY(SkipTransError, u"SkipTransError", false)
  DBX_BOOL_PROPERTY(TrimFixedChar, u"TrimFixedChar", true)
  DBX_BOOL_PROPERTY(UnknownAsString, u"UnknownAsString", false)
  DBX_BOOL_PROPERTY(UnpreparedExecute, u"UnpreparedExecute", false)
  DBX_BOOL_PROPERTY(UseQuoteChar, u"UseQuoteChar", false)
  DBX_BOOL_PROPERTY(UseUnicode, u"UseUnicode", true)
  DBX_BOOL_PROPERTY(UuidWithBraces, u"UuidWithBraces", true)

#undef DBX_TEXT_PROPERTY
#undef DBX_BOOL_PROPERTY

private:
  // The run-time library's StrToBoolDef over the stored text.
  bool ReadBoolean(UnicodeStringView key, bool defaultValue) const;
  void WriteBoolean(UnicodeStringView key, bool value);
};

class TDBXBrenlowPostgreSQLDriver : public TDBXDynalinkDriverNative {
  RTL_CLASS(TDBXBrenlowPostgreSQLDriver, TDBXDynalinkDriverNative)
  explicit TDBXBrenlowPostgreSQLDriver(const TDBXDriverDef& driverDef);

  static TDBXDynalinkDriverLoaderClass DriverLoaderClass();
  TDBXDynalinkDriverLoaderClass GetDriverLoaderClass() const override { return DriverLoaderClass(); }
};

// The driver name the package registers.
inline constexpr char16_t BrenlowPostgreSQLDriverName[] = u"BrenlowPostgreSQL";

// The unit's start and stop steps (run by the package, in its unit order).
namespace DBXBrenlowPostgreSQL {
void Initialization();
void Finalization();
}  // namespace DBXBrenlowPostgreSQL
