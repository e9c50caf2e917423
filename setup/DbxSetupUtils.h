// IDE codes, registry keys and folders of every IDE version, and the driver's registration
// steps in them: library search paths, known packages, deployment lists, the data
// explorer's dialect list and the managed loader assembly in the global assembly cache.
#pragma once

#include "KySetupUtils.h"

#include <functional>

namespace DbxSetupUtils {

// The process-wide state of one run, set from the command line.
struct TSetupState {
  bool Uninstall = false;
  UnicodeString Flags;
  UnicodeString RootFolder;     // with a trailing path delimiter
  UnicodeString DotNetSdkRoot;  // cached by the assembly step, empty until found
  bool Failed = false;          // an error was reported: the exit code says so
};
TSetupState& SetupState();

// Shows the error in a message box and remembers that the run failed.
void ReportError(const UnicodeString& text, const UnicodeString& caption);

// The public-key token of the managed driver loader assembly.
inline constexpr char16_t LoaderPublicKeyToken[] = u"a81e2c5f47d09b36";

UnicodeString GetIdeRegistryKey(const UnicodeString& ideCode);
UnicodeString GetIdeRootDir(const UnicodeString& ideKey);
UnicodeString GetIdeLibVersion(const UnicodeString& ideCode);
// The user's "EnvOptions.proj" of an IDE number; empty when it has none.
UnicodeString GetEnvOptionsFile(int ideNumber);

// ---- library search paths ----------------------------------------------------------------
void UpdateAllIdeLibraryPaths(const UnicodeString& root, bool uninstall);
void UpdateIdeLibraryPaths(const UnicodeString& ideName, int ideNumber, const UnicodeString& root, bool uninstall);
void UpdateEnvOptionsPath(int ideNumber, std::string_view groupStart, std::string_view groupEnd,
                          std::string_view elementStart, std::string_view elementEnd,
                          const UnicodeString& folder, bool uninstall);

// ---- framework registry keys -------------------------------------------------------------
using TDbxKeyRoutine = std::function<void(const UnicodeString& key, int ideNumber, const UnicodeString& library)>;
void ForEachDbxRegistryKey(const UnicodeString& stem, const TDbxKeyRoutine& routine);

// ---- packages ----------------------------------------------------------------------------
void RegisterPackagesForIdes(const UnicodeString& ideList, const UnicodeString& packageBase,
                             const UnicodeString& description, bool uninstall);
void RegisterPackageForIde(const UnicodeString& ideCode, const UnicodeString& packageBase,
                           const UnicodeString& description, bool uninstall);
void RegisterIdePackage(const UnicodeString& ideKey, const UnicodeString& binFolder, const UnicodeString& package,
                        bool uninstall, const UnicodeString& description);
bool IsAppmethodIde(const UnicodeString& ideKey);

// ---- deployment lists --------------------------------------------------------------------
inline constexpr const char* PlatformNames[15] = {
    "Win32", "Win64", "Net", "OSX32", "OSX64", "OSXARM64", "iOSSimulator", "iOSSimulatorARM64",
    "iOSDevice32", "iOSDevice64", "Android32", "Android64", "Linux32", "Linux64", "FreeBSD32"};
// The head of the product's block; `lineBreak` is that of the file it goes into.
std::string GetFeatureHead(std::string_view title, int ideNumber, std::string_view lineBreak = "\r\n");
// Deletes `count` characters at `pos` and then the characters of `chars` right before them;
// answers the position where the deleted text was.
size_t DeleteTrimmingBefore(std::string& text, size_t pos, size_t count, std::string_view chars);
void RemoveFeaturedFiles(const UnicodeString& title);
void AddFeaturedFiles(const UnicodeString& fileTemplate, const UnicodeString& title, unsigned platformMask);

// ---- data explorer and assemblies ------------------------------------------------------
void UpdateDataExploreDialect(const UnicodeString& ideCode, const UnicodeString& productName,
                              const UnicodeString& dialectType, bool uninstall);
// The assembly utility ran and failed (or could not be started).
class EAssemblyToolFailed : public Exception { public: using Exception::Exception; };
void GacRegisterAssembly(const UnicodeString& file, int ideNumber, bool uninstall);

}  // namespace DbxSetupUtils
