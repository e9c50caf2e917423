// enrolltool: adds the driver to, or removes it from, the configuration of every IDE version
// installed for the current user.
//
//   enrolltool.exe /install|/uninstall FLAGS ROOT
//
// FLAGS: "1..." runs the driver steps, anything else only the library search paths. ROOT:
// the product folder holding the "Bin" and "Lib" trees. Errors are shown in message boxes;
// the exit code is 0 on success and 1 when anything was reported.
#include "DbxSetupUtils.h"

#include "RtlSysUtils.h"
#include "RtlWindows.h"

using namespace KySetupUtils;
using namespace DbxSetupUtils;

namespace {

// The package registration and both the removal and the adding of featured files get this same
// text.
constexpr char16_t Title[] = u"Brenlow dbExpress Driver for PostgreSQL";
// One name in three roles: the section in the driver file, the key under "Installed Drivers", and
// the "DriverName" value through which a connection section refers to its driver. The three must
// stay equal.
constexpr char16_t DriverSection[] = u"BrenlowPostgreSQL";
// Differs from DriverSection only by the space. Uninstalling erases the section by this name, so a
// changed text would leave sections written under the old one behind.
constexpr char16_t ConnectionSection[] = u"Brenlow PostgreSQL";

// Relies on RootFolder ending in a delimiter, which Run ensures: "C:\Kit\" and 16 give
// "C:\Kit\Bin\Delphi16\".
UnicodeString GetIdeBinFolder(int n) { return SetupState().RootFolder + u"Bin\\Delphi" + IntToStr(n) + u"\\"; }

// The keys that the driver section and the connection section share, in the order written;
// the driver section has the library and loader keys among them, the connection section
// "DriverName".
struct TLoaderNames {
  // Assembly-qualified type names, filled in only when the version of the loader assembly could be
  // read.
  UnicodeString Driver, MetaData;
};

// Writes either kind of section, so that the shared keys have one list and one order. The loaders
// pointer may be null, and then the two assembly loader keys are left out. Keys that are not named
// here are not removed from an existing section.
void WriteSection(TIniFile& ini, const UnicodeString& section, int n, const UnicodeString& library,
                  const TLoaderNames* loaders, bool driverSection) {
  auto put = [&](const char16_t* key, const UnicodeString& value) { ini.WriteString(section, key, value); };
  // The package suffix is the IDE number with a zero: 16 gives "160" and so
  // "DBXCommonDriver160.bpl".
  const UnicodeString ver = IntToStr(n) + u"0";
  if (driverSection) {
    put(u"GetDriverFunc", u"getSQLDriverPostgreSQL");
    put(u"LibraryName", library);
    if (n >= 16) put(u"LibraryNameOsx", n >= 26 ? u"libharlix41.dylib" : u"libharlix40.dylib");
    put(u"VendorLib", library);
  }
  for (const char16_t* key : {u"HostName", u"DataBase", u"SchemaName", u"User_Name", u"Password",
                              u"ApplicationName", u"BCDPrecision"})
    put(key, u"");
  ini.WriteInteger(section, u"BlobSize", -1);
  if (n >= 10) put(u"Charset", u"");
  put(u"CursorWithHold", u"False");
  put(u"DetectParamTypes", u"False");
  if (!driverSection) put(u"DriverName", DriverSection);
  if (driverSection) {
    // The upper bound matters: the caller fills in the loader names for later IDEs too, but from
    // 17 on only the package loader keys are written.
    if (n >= 11 && n <= 16 && loaders) put(u"DriverAssemblyLoader", loaders->Driver);
    if (n >= 12) {
      put(u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver" + ver + u".bpl");
      put(u"DriverUnit", u"DbxBrenlowPostgreSQL");
    }
  }
  put(u"EnableBCD", u"True");
  put(u"ExtendedFieldsInfo", u"True");
  put(u"FetchAll", u"True");
  if (n >= 11) put(u"IPVersion", u"IPv4");
  put(u"LongStrings", u"True");
  if (driverSection) {
    // Starts one IDE later than the driver loader key, so IDE 11 gets "DriverAssemblyLoader"
    // without this one.
    if (n >= 12 && n <= 16 && loaders) put(u"MetaDataAssemblyLoader", loaders->MetaData);
    if (n >= 12)
      put(u"MetaDataPackageLoader",
          u"TDBXBrenlowPostgreSQLMetaDataCommandFactory,DbxBrenlowPostgreSQLDriver" + ver + u".bpl");
  }
  put(u"MultipleConnections", u"False");
  put(u"OIDAsLargeObject", u"False");
  put(u"Prepared", u"False");
  if (driverSection && n >= 11) put(u"ProductName", DriverSection);
  put(u"ProtocolVersion", u"pvAuto");
  put(u"Reconnect", u"True");
  // IDE 9 gets this key in place of "Charset", which starts with 10.
  if (n == 9) put(u"ServerCharSet", u"");
  put(u"SkipTransError", u"False");
  put(u"TrimFixedChar", u"True");
  put(u"UnknownAsString", u"False");
  put(u"UnpreparedExecute", u"False");
  put(u"UseQuoteChar", u"False");
  put(u"UseUnicode", n <= 11 ? u"False" : u"True");
  put(u"UuidWithBraces", u"True");
}

// Called back for the registry keys that ForEachDbxRegistryKey finds. The loader assembly comes
// first, then the driver file, then the connection file; trouble with the assembly is reported or
// dropped and does not keep the INI files from being updated.
void RegisterDriverInIde(const UnicodeString& key, int n, const UnicodeString& library) {
  const bool uninstall = SetupState().Uninstall;
  UnicodeString connectionFile, driverFile;
  // Without the key both file names stay empty; the loader steps still run, and the function ends
  // before the INI part.
  if (RegistryKeyExists(key, TRootKey::CurrentUser)) {
    connectionFile = ReadRegistryValue(key, u"Connection Registry File", TRootKey::CurrentUser);
    driverFile = ReadRegistryValue(key, u"Driver Registry File", TRootKey::CurrentUser);
  }

  TLoaderNames loaders;
  bool haveLoaders = false;
  if (n >= 11) {
    const UnicodeString loaderFile = GetIdeBinFolder(n) + u"Brenlow.Pelquin.DriverLoader.dll";
    const UnicodeString version = GetFileVersionString(loaderFile);
    // Decides only whether an unreadable version is worth a message: an IDE that is not installed
    // and has no loader file is passed over silently.
    const bool ideInstalled = !GetIdeRootDir(GetIdeRegistryKey(u"D" + IntToStr(n))).empty();
    if (version.empty()) {
      // Without a version the assembly references would be invalid ("Version=,").
      if (ideInstalled || (n <= 16 && FileExists(loaderFile)))
        ReportError(u"Cannot read the version of \"" + loaderFile +
                        u"\": the data explorer and the assembly registration are skipped for IDE " + IntToStr(n),
                    u"enrolltool.exe");
    } else {
      haveLoaders = true;
      const UnicodeString pattern = u"Brenlow.Pelquin.DriverLoader.%s,Brenlow.Pelquin.DriverLoader,Version=" +
                                    version + u",Culture=neutral,PublicKeyToken=" + LoaderPublicKeyToken;
      // Puts the type name in place of the "%s" in a copy of the pattern, so one pattern serves
      // all three types. The pattern must keep its "%s", since the search result is used
      // unchecked.
      auto name = [&pattern](const char16_t* type) {
        UnicodeString s = pattern;
        s.replace(s.find(u"%s"), 2, type);
        return s;
      };
      loaders.Driver = name(u"TKyDynalinkDriverLoader");
      loaders.MetaData = name(u"TDBXBrenlowPostgreSQLMetaDataCommandFactory");
      // An exception from the data explorer update is dropped, so the assembly and INI steps still
      // follow.
      try {
        UpdateDataExploreDialect(u"D" + IntToStr(n), DriverSection, name(u"TDBXBrenlowPostgreSQLMetaDataWriter"),
                                 uninstall);
      } catch (...) {
      }
      if (n <= 16) {
        try {
          // Runs for IDEs 11 to 16 only. A failed tool is shown to the user, and the INI files are
          // still processed afterwards.
          GacRegisterAssembly(loaderFile, n, uninstall);
        } catch (const EAssemblyToolFailed& e) {
          ReportError(e.Message(), u"enrolltool.exe");
        } catch (...) {
        }
      }
    }
  }

  // Leaving here skips the connection file as well, so no connection is written that names a
  // driver without a section.
  if (driverFile.empty() || !PrepareIniFile(driverFile, n)) return;
  TIniFile drivers(driverFile);
  if (uninstall) {
    drivers.DeleteKey(u"Installed Drivers", DriverSection);
    drivers.EraseSection(DriverSection);
  } else {
    // The section is written before the driver is listed as installed, so a listed driver already
    // has its settings.
    WriteSection(drivers, DriverSection, n, library, haveLoaders ? &loaders : nullptr, true);
    drivers.WriteInteger(u"Installed Drivers", DriverSection, 1);
  }

  if (connectionFile.empty() || !PrepareIniFile(connectionFile, n)) return;
  TIniFile connections(connectionFile);
  if (uninstall)
    connections.EraseSection(ConnectionSection);
  else
    WriteSection(connections, ConnectionSection, n, library, nullptr, false);
}

// Checks all arguments before the first change, so a bad call leaves the configuration untouched.
// Arguments after the third are ignored.
void Run(int argc, wchar_t** argv) {
  auto arg = [argv](int i) { return UnicodeString(reinterpret_cast<const char16_t*>(argv[i])); };
  if (argc - 1 < 3) throw Exception(u"ParamCount < 3");
  TSetupState& state = SetupState();
  const UnicodeString mode = arg(1);
  if (mode == u"/uninstall")
    state.Uninstall = true;
  else if (mode != u"/install")
    throw Exception(u"ParamStr(1) must be \"/install\" \"/uninstall\"");
  state.Flags = arg(2);
  const UnicodeString root = arg(3);
  // The folder ends up in ";"-lists, XML attributes and command lines.
  if (root.empty()) throw Exception(u"The product folder (argument 3) is empty");
  if (root.find_first_of(u";\"") != UnicodeString::npos)
    throw Exception(u"The product folder must not contain \";\" or a quotation mark: " + root);
  state.RootFolder = IncludeTrailingPathDelimiter(root);

  UpdateAllIdeLibraryPaths(state.RootFolder, state.Uninstall);
  // Only the first character counts: "1" and "10" go on, "0" and an empty text stop after the
  // library paths.
  if (state.Flags.empty() || state.Flags[0] != u'1') return;

  ForEachDbxRegistryKey(u"harlix", RegisterDriverInIde);
  RegisterPackagesForIdes(u"D12W,D12B,D14W,D14B,D15W,D15B,D16W,D16B,D17W,D17B,D18W,D18B,D19W,D19B,D20W,D20B,"
                          u"D21W,D21B,D22W,D22B,D23W,D23B,D24W,D24B,D25W,D25B,D26W,D26B,D27W,D27B,D28W,D28B,"
                          u"D29W,D29B",
                          u"DbxBrenlowPostgreSQLDriver", Title, state.Uninstall);
  // Runs in both modes. An install removes the entries under this title first and then adds the
  // current ones below.
  RemoveFeaturedFiles(Title);
  if (state.Uninstall) return;
  // Each path template goes with the mask that is handed on with it; "{PLATFORM}" is left in the
  // text for AddFeaturedFiles.
  static constexpr std::pair<const char16_t*, unsigned> Libraries[] = {
      {u"Bin\\{PLATFORM}\\harlix40.dll", 3},      {u"Bin\\{PLATFORM}\\libharlix40.dylib", 24},
      {u"Bin\\{PLATFORM}\\libharlix40.so", 8192}, {u"Bin\\{PLATFORM}\\harlix41.dll", 3},
      {u"Bin\\{PLATFORM}\\libharlix41.dylib", 48}, {u"Bin\\{PLATFORM}\\libharlix41.so", 8192}};
  for (const auto& [templ, mask] : Libraries) AddFeaturedFiles(state.RootFolder + templ, Title, mask);
}

}  // namespace

// Turns exceptions into a message box. The state is read last because steps that report an error
// and carry on must also lead to exit code 1.
int wmain(int argc, wchar_t** argv) {
  try {
    Run(argc, argv);
  } catch (const Exception& e) {
    ReportError(e.Message(), u"enrolltool.exe");
  } catch (const std::exception& e) {
    ReportError(FromUtf8(e.what()), u"enrolltool.exe");
  }
  return SetupState().Failed ? 1 : 0;
}
