// Generic routines of the setup program (Windows only): registry values and ";"-separated
// path lists, whole-file text edits, INI files through the profile functions, child
// processes, file version resources, special folders and message boxes.
//
// The setup program is a 32-bit program in spirit: every registry access goes through the
// 32-bit view (KEY_WOW64_32KEY), so the 64-bit build reads and writes the same keys a 32-bit
// build would (HKEY_LOCAL_MACHINE\Software lands in Wow6432Node).
#pragma once

#include "RtlExcept.h"
#include "RtlTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace KySetupUtils {

enum class TRootKey { CurrentUser, LocalMachine };

// ---- paths and files ---------------------------------------------------------------------
UnicodeString IncludeTrailingPathDelimiter(UnicodeStringView path);
UnicodeString ExcludeTrailingPathDelimiter(UnicodeStringView path);
UnicodeString ExtractFileName(UnicodeStringView path);
UnicodeString ExtractFileDir(UnicodeStringView path);
bool FileExists(const UnicodeString& file);
bool DirectoryExists(const UnicodeString& dir);
// The folder of the running program, with a trailing delimiter.
UnicodeString GetModuleFolder();
// The user's roaming application-data folder (CSIDL_APPDATA), empty when unavailable.
UnicodeString GetAppDataFolder();

// The whole file as bytes; EOSError when it cannot be opened or read.
std::string ReadFileText(const UnicodeString& file);
// Writes the text to a new file beside the old one and then replaces the old one with it,
// so a crash in between leaves either the old or the new content, never a cut file.
void ReplaceFileText(const UnicodeString& file, std::string_view text);

// ---- text --------------------------------------------------------------------------------
// ASCII upper-casing: positions stay those of the original, whatever the encoding.
std::string AsciiUpperCase(std::string_view s);
// "&", "<" and ">" as XML entities.
std::string XmlEscape(std::string_view s);
// Letter case ignored the way the system's locale does it.
bool SameTextLocale(UnicodeStringView a, UnicodeStringView b);
UnicodeString UpperCaseLocale(UnicodeStringView s);
bool ContainsTextLocale(UnicodeStringView text, UnicodeStringView part);

// Split at every ";": a trailing empty piece is dropped, inner empty pieces stay.
std::vector<UnicodeString> SplitSemicolonList(UnicodeStringView text);
// The non-empty pieces joined with ";".
UnicodeString JoinSemicolonList(const std::vector<UnicodeString>& list);

// ---- registry ----------------------------------------------------------------------------
bool RegistryKeyExists(const UnicodeString& key, TRootKey root);
// A string value as text, an integer value as its number; anything else (another type, a
// missing key or value) as an empty text.
UnicodeString ReadRegistryValue(const UnicodeString& key, const UnicodeString& name, TRootKey root);
// Deletes every value named like `name` (letter case ignored) and, unless deleteOnly, writes
// it again as a string. When the key cannot be opened (or created), nothing happens.
void ReplaceRegistryValue(const UnicodeString& key, const UnicodeString& name,
                          const UnicodeString& value, bool deleteOnly, bool createKey, TRootKey root);
// Adds the entry to, or removes it from, a ";"-list value under HKEY_CURRENT_USER. A key that
// does not exist is not created.
void UpdateRegistryPathList(const UnicodeString& key, const UnicodeString& name,
                            const UnicodeString& entry, bool uninstall);
// Deletes under HKEY_CURRENT_USER every value of the key whose name contains the text.
void DeleteRegistryValuesContaining(const UnicodeString& key, const UnicodeString& text);
// The names and string data of every value of a key (empty when it does not exist).
std::vector<std::pair<UnicodeString, UnicodeString>> ReadRegistryStrings(const UnicodeString& key,
                                                                         TRootKey root);

// ---- INI files ---------------------------------------------------------------------------
// True when the file exists; for IDE numbers 27 and above and an ".ini" name an empty file
// is created first.
bool PrepareIniFile(const UnicodeString& file, int ideNumber);

// An INI file written through the system's profile functions.
class TIniFile {
public:
  explicit TIniFile(UnicodeString file) : FFile(std::move(file)) {}
  void WriteString(const UnicodeString& section, const UnicodeString& key, const UnicodeString& value);
  void WriteInteger(const UnicodeString& section, const UnicodeString& key, int value);
  void DeleteKey(const UnicodeString& section, const UnicodeString& key);
  void EraseSection(const UnicodeString& section);

private:
  void Write(const UnicodeString& section, const UnicodeString* key, const UnicodeString* value);
  UnicodeString FFile;
};

// ---- processes, versions, messages -------------------------------------------------------
// Starts the command line with a console of its own, no inherited handles and the window in
// the given show mode, waits for it and answers its exit code; -1 when it cannot start.
int ExecuteAndWait(const UnicodeString& commandLine, int showMode);
// The product version "a.b.c.d" of the file's fixed version information; empty without one.
UnicodeString GetFileVersionString(const UnicodeString& file);
// The folder of the newest .NET SDK with this major version and at least this minor
// version, from the "sdkInstallRootv<major>.<minor>" values of the framework's key; empty
// when there is none.
UnicodeString FindDotNetSdkRoot(int major, int minimumMinor);
// A command-line argument in double quotation marks.
UnicodeString QuoteArgument(const UnicodeString& arg);
// A message box with an OK button.
void ShowMessage(const UnicodeString& text, const UnicodeString& caption);

}  // namespace KySetupUtils
