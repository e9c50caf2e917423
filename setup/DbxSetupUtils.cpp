/*
 * Adds a database driver's entries to the IDE generations on a machine and takes them out again:
 * library search paths, known packages, deployment lists, data explorer dialects and assembly
 * registrations. An IDE number or a code such as D22 is first turned into a registry key, and from
 * there into a root folder or settings file. File edits load the whole text, change a span in
 * memory and write it back. SetupState carries the failure flag and the SDK folder from one call
 * to the next.
 */
#include "DbxSetupUtils.h"

#include "RtlSysUtils.h"
#include "RtlWindows.h"

#include <cctype>

namespace DbxSetupUtils {

using namespace KySetupUtils;

namespace {

UnicodeString N(int n) { return IntToStr(n); }

// The line break a file uses: LF when it has line feeds but no CR LF pair, else CR LF.
std::string LineBreakOf(std::string_view text) {
  if (text.find("\r\n") == std::string_view::npos && text.find('\n') != std::string_view::npos) return "\n";
  return "\r\n";
}

// Moves pos back over the characters of `chars`.
size_t BackOver(std::string_view text, size_t pos, std::string_view chars) {
  while (pos > 0 && chars.find(text[pos - 1]) != std::string_view::npos) --pos;
  return pos;
}

// The ";"-separated entries of an XML element's text; the ";" that ends an entity
// reference ("&amp;") belongs to its entry.
std::vector<std::string> SplitXmlPathList(std::string_view text) {
  // Starting with one empty piece makes "a;;b" three entries and an empty text one. Joining the
  // pieces with ";" gives the original text back, which the removal in UpdateEnvOptionsPath relies
  // on.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      size_t j = i + 1;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '#')) ++j;
      // For an escaped ampersand the scan passes the letters "amp", meets the ";" and takes the
      // whole reference into the current piece. An "&" without a name or without the closing ";"
      // is treated as an ordinary character.
      if (j < text.size() && j > i + 1 && text[j] == ';') {
        pieces.back().append(text.substr(i, j + 1 - i));
        i = j;
        continue;
      }
    }
    if (text[i] == ';')
      pieces.emplace_back();
    else
      pieces.back() += text[i];
  }
  return pieces;
}

struct TPlatform {
  const char16_t* Name;
  // Kept in upper case because it is searched for in an upper-cased copy of the file.
  const char* Word;  // of the "EnvOptions.proj" group
  // Both ends are included; a To of 99 lies above the IDE numbers used here and so sets no upper
  // limit.
  int From, To;      // IDE numbers
  // Tells whether the platform's C++ paths in the registry are updated as well.
  bool HasPathsKey;
};

constexpr TPlatform Platforms[] = {
    {u"Win32", "WIN32", 0, 99, true},      {u"Win64", "WIN64", 16, 99, true},
    {u"OSX32", "OSX32", 16, 26, true},     {u"OSX64", "OSX64", 26, 99, false},
    {u"OSXARM64", "OSXARM64", 28, 99, false}, {u"Linux64", "LINUX64", 26, 99, false},
};

}  // namespace

// One state for the whole process: ReportError sets its Failed flag and GacRegisterAssembly keeps
// the SDK folder in it.
TSetupState& SetupState() {
  static TSetupState state;
  return state;
}

void ReportError(const UnicodeString& text, const UnicodeString& caption) {
  SetupState().Failed = true;
  ShowMessage(text, caption);
}

// Expects a letter followed by a number and returns an empty key for a number it does not know;
// after "C" only 6 is known. The offset to the BDS version changes along the way: 12 gives 6.0 and
// 14 gives 7.0, as 13 is not used, while 19 gives 12.0 and 20 gives 14.0.
UnicodeString GetIdeRegistryKey(const UnicodeString& ideCode) {
  if (ideCode.empty()) return {};
  const int n = StrToInt(UnicodeStringView(ideCode).substr(1));
  if (ideCode[0] == u'C') return n == 6 ? u"Software\\Borland\\C++Builder\\6.0" : UnicodeString();
  if (n == 6 || n == 7) return u"Software\\Borland\\Delphi\\" + N(n) + u".0";
  if (n >= 8 && n <= 11) return u"Software\\Borland\\BDS\\" + N(n - 6) + u".0";
  if (n == 12) return u"Software\\CodeGear\\BDS\\6.0";
  if (n == 14) return u"Software\\CodeGear\\BDS\\7.0";
  if (n >= 15 && n <= 19) return u"Software\\Embarcadero\\BDS\\" + N(n - 7) + u".0";
  if (n >= 20 && n <= 29) return u"Software\\Embarcadero\\BDS\\" + N(n - 6) + u".0";
  return {};
}

// Reads from the machine-wide root, unlike the per-user checks elsewhere here. Callers take an
// empty result to mean that the IDE is not installed.
UnicodeString GetIdeRootDir(const UnicodeString& ideKey) {
  return ideKey.empty() ? UnicodeString() : ReadRegistryValue(ideKey, u"RootDir", TRootKey::LocalMachine);
}

// The number with a zero appended, so 7 gives "70" and 22 gives "220"; 11 is the exception with
// "105".
UnicodeString GetIdeLibVersion(const UnicodeString& ideCode) {
  const int n = StrToInt(UnicodeStringView(ideCode).substr(1));
  return n == 11 ? UnicodeString(u"105") : N(n) + u"0";
}

// Follows the version mapping of GetIdeRegistryKey, so a new IDE number has to be added in both.
// Numbers below 11 give an empty result, which makes UpdateEnvOptionsPath return without doing
// anything.
UnicodeString GetEnvOptionsFile(int n) {
  UnicodeString folder;
  if (n == 11) folder = u"\\Borland\\BDS\\5.0\\";
  else if (n == 12) folder = u"\\CodeGear\\BDS\\6.0\\";
  else if (n == 14) folder = u"\\CodeGear\\BDS\\7.0\\";
  else if (n >= 15 && n <= 19) folder = u"\\Embarcadero\\BDS\\" + N(n - 7) + u".0\\";
  else if (n >= 20 && n <= 29) folder = u"\\Embarcadero\\BDS\\" + N(n - 6) + u".0\\";
  else return {};
  UnicodeString appData = GetAppDataFolder();
  if (appData.empty()) return {};
  return ExcludeTrailingPathDelimiter(appData) + folder + u"EnvOptions.proj";
}

// ---- library search paths ----------------------------------------------------------------

void UpdateAllIdeLibraryPaths(const UnicodeString& root, bool uninstall) {
  UpdateIdeLibraryPaths(u"Delphi", 6, root, uninstall);
  UpdateIdeLibraryPaths(u"CBuilder", 6, root, uninstall);
  // 8 and 13 are left out on purpose of the list; a number missing here gets no library paths at
  // all.
  for (int n : {7, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29})
    UpdateIdeLibraryPaths(u"Delphi", n, root, uninstall);
}

void UpdateIdeLibraryPaths(const UnicodeString& ideName, int n, const UnicodeString& root, bool uninstall) {
  // A failure is reported and ends the work for this IDE only, so UpdateAllIdeLibraryPaths goes on
  // to the next one. Changes already made for this IDE stay.
  try {
    // Only the first letter of the name counts: "Delphi" with 22 becomes D22 and "CBuilder" with 6
    // becomes C6.
    const UnicodeString key = GetIdeRegistryKey(UnicodeString(1, ideName[0]) + N(n));
    // The IDE's own key marks it as installed for this user; the refresh flag goes only there.
    const bool installed = !key.empty() && RegistryKeyExists(key, TRootKey::CurrentUser);
    for (const TPlatform& p : Platforms) {
      // For 22 this leaves Win32, Win64 and OSX32; for 28 it leaves Win32, Win64, OSX64, OSXARM64
      // and Linux64.
      if (n < p.From || n > p.To || n == 8) continue;
      const bool win32 = UnicodeStringView(p.Name) == u"Win32";
      const bool oldWin32 = win32 && n < 11;
      // Before 16 the Win32 keys and folders carry no platform part: 15 uses "\Library" and
      // "Lib\Delphi15", while 22 uses "\Library\Win32" and "Lib\Delphi22\Win32".
      const UnicodeString suffix = (win32 && n < 16) ? UnicodeString() : u"\\" + UnicodeString(p.Name);
      const UnicodeString libKey = (win32 && n < 16) ? UnicodeString(u"\\Library") : u"\\Library" + suffix;
      const UnicodeString pathsKey = (win32 && n < 16) ? UnicodeString(u"\\C++\\Paths") : u"\\C++\\Paths" + suffix;
      const UnicodeString binDir = root + u"Bin\\Delphi" + N(n) + suffix;
      const UnicodeString libDir = root + u"Lib\\Delphi" + N(n) + suffix;
      const UnicodeString includeDir = root + u"Include\\Delphi" + N(n) + suffix;

      UpdateRegistryPathList(key + libKey, u"Search Path", libDir, uninstall);
      // The flag is written when uninstalling too, because the paths change in that case as well.
      if (!oldWin32 && installed)
        ReplaceRegistryValue(key + u"\\Globals", u"ForceEnvOptionsUpdate", u"1", false, true, TRootKey::CurrentUser);
      // CBuilder keeps its include folder in the same Search Path value as the library folder, and
      // none of the later steps apply to it.
      if (ideName == u"CBuilder") {
        UpdateRegistryPathList(key + libKey, u"Search Path", includeDir, uninstall);
        continue;
      }
      if (oldWin32) continue;

      std::string groupStart, groupEnd;
      // Both strings stay empty for Win32 before 16, which makes UpdateEnvOptionsPath search the
      // whole file. Otherwise the group is needed, because the same element names are looked up
      // for each platform.
      if (!(win32 && n < 16)) {
        groupStart = std::string("<PROPERTYGROUP CONDITION=\"'$(PLATFORM)'=='") + p.Word + "'\">";
        groupEnd = "</PROPERTYGROUP>";
      }
      // The library path element has a different name for Win32 before 15.
      const bool win32Element = win32 && n < 15;
      const char* libStart = win32Element ? "<WIN32LIBRARYPATH>" : "<DELPHILIBRARYPATH>";
      const char* libEnd = win32Element ? "</WIN32LIBRARYPATH>" : "</DELPHILIBRARYPATH>";
      UpdateEnvOptionsPath(n, groupStart, groupEnd, libStart, libEnd, binDir, uninstall);
      UpdateEnvOptionsPath(n, groupStart, groupEnd, libStart, libEnd, libDir, uninstall);
      UpdateEnvOptionsPath(n, groupStart, groupEnd, "<CBUILDERLIBRARYPATH>", "</CBUILDERLIBRARYPATH>", binDir, uninstall);
      UpdateEnvOptionsPath(n, groupStart, groupEnd, "<CBUILDERLIBRARYPATH>", "</CBUILDERLIBRARYPATH>", libDir, uninstall);
      UpdateEnvOptionsPath(n, groupStart, groupEnd, "<CBUILDERINCLUDEPATH>", "</CBUILDERINCLUDEPATH>", includeDir,
                           uninstall);
      if (p.HasPathsKey) {
        UpdateRegistryPathList(key + pathsKey, u"LibraryPath", libDir, uninstall);
        UpdateRegistryPathList(key + pathsKey, u"IncludePath", includeDir, uninstall);
      }
    }
  } catch (const std::exception& e) {
    ReportError(FromUtf8(e.what()), u"VeSetup.exe");
  }
}

// Adds the folder to one path element of EnvOptions.proj or removes it. Group and element strings
// must be upper case, as they are looked up in an upper-cased copy; the offsets found there also
// fit the original, since changing ASCII case keeps every position. A missing file, group or
// element ends the call without a write.
void UpdateEnvOptionsPath(int n, std::string_view groupStart, std::string_view groupEnd,
                          std::string_view elementStart, std::string_view elementEnd, const UnicodeString& folder,
                          bool uninstall) {
  const UnicodeString dir = ExcludeTrailingPathDelimiter(folder);
  if (dir.empty()) return;
  const UnicodeString file = GetEnvOptionsFile(n);
  if (file.empty() || !FileExists(file)) return;

  // The file is UTF-8 XML: the folder goes in as UTF-8 with its markup characters escaped.
  const std::string entry = XmlEscape(ToUtf8(dir));
  const std::string entryUpper = AsciiUpperCase(entry);
  std::string text = ReadFileText(file);
  const std::string upper = AsciiUpperCase(text);

  size_t s = 0, e = text.size();
  // From here s and e bound the platform's group. An element found at or beyond e belongs to
  // something else and counts as missing.
  if (!groupStart.empty()) {
    s = upper.find(groupStart);
    if (s == std::string::npos) return;
    e = upper.find(groupEnd, s + 1);
    if (e == std::string::npos) return;
  }
  const size_t b = upper.find(elementStart, s);
  if (b == std::string::npos || b >= e) return;
  const size_t c = upper.find(elementEnd, b);
  if (c == std::string::npos || c >= e) return;
  const size_t from = b + elementStart.size();

  // The element's entries; an entry equal to the folder, with or without a trailing "\",
  // is the folder (letter case ignored).
  std::vector<std::string> pieces = SplitXmlPathList(std::string_view(text).substr(from, c - from));
  auto isFolder = [&](const std::string& piece) {
    const std::string u = AsciiUpperCase(piece);
    return u == entryUpper || u == entryUpper + "\\";
  };
  bool found = false;
  for (const std::string& piece : pieces) found = found || isFolder(piece);

  // Removal drops every matching entry, so "A;X;B;X" without X becomes "A;B".
  if (found && uninstall) {
    std::string kept;
    // A flag is used instead of testing whether kept is empty, so an empty leading entry keeps its
    // separator: ";A;X" without X becomes ";A".
    bool first = true;
    for (const std::string& piece : pieces) {
      if (isFolder(piece)) continue;
      if (!first) kept += ';';
      kept += piece;
      first = false;
    }
    text.replace(from, c - from, kept);
  } else if (!found && !uninstall) {
    // Goes in right before the closing tag: both "A" and "A;" become "A;X".
    text.insert(c, (c > 0 && text[c - 1] == ';') ? entry : ";" + entry);
  } else {
    // The list is already as wanted, so the file is not rewritten.
    return;
  }
  ReplaceFileText(file, text);
}

// ---- framework registry keys -------------------------------------------------------------

void ForEachDbxRegistryKey(const UnicodeString& stem, const TDbxKeyRoutine& routine) {
  // The routine gets the key, the IDE number and the library's file name, without a check that the
  // IDE is installed. With the stem "drv", 9 gets drv.dll, 10 gets drv30.dll, 11 to 25 get
  // drv40.dll and 26 to 29 get drv41.dll.
  routine(u"Software\\Borland\\DBExpress", 9, stem + u".dll");
  routine(u"Software\\Borland\\BDS\\4.0\\DBExpress", 10, stem + u"30.dll");
  routine(u"Software\\Borland\\BDS\\5.0\\DBExpress", 11, stem + u"40.dll");
  routine(u"Software\\CodeGear\\BDS\\6.0\\DBExpress", 12, stem + u"40.dll");
  routine(u"Software\\CodeGear\\BDS\\7.0\\DBExpress", 14, stem + u"40.dll");
  // Two loops lead up to 25 because the offset between IDE number and BDS version changes at 20.
  for (int n = 15; n <= 19; ++n)
    routine(u"Software\\Embarcadero\\BDS\\" + N(n - 7) + u".0\\DBExpress", n, stem + u"40.dll");
  for (int n = 20; n <= 25; ++n)
    routine(u"Software\\Embarcadero\\BDS\\" + N(n - 6) + u".0\\DBExpress", n, stem + u"40.dll");
  for (int n = 26; n <= 29; ++n)
    routine(u"Software\\Embarcadero\\BDS\\" + N(n - 6) + u".0\\DBExpress", n, stem + u"41.dll");
}

// ---- packages ----------------------------------------------------------------------------

void RegisterPackagesForIdes(const UnicodeString& ideList, const UnicodeString& packageBase,
                             const UnicodeString& description, bool uninstall) {
  size_t start = 0;
  while (start < ideList.size()) {
    size_t p = ideList.find(u',', start);
    // The last entry has no comma after it, so the end of the list closes it.
    if (p == UnicodeString::npos) p = ideList.size();
    UnicodeString code = ideList.substr(start, p - start);
    if (!code.empty()) code.pop_back();  // the personality letter
    // "D7X,,C6X" registers for D7 and C6; an empty entry, or one of a single letter, is skipped.
    if (!code.empty()) RegisterPackageForIde(code, packageBase, description, uninstall);
    start = p + 1;
  }
}

void RegisterPackageForIde(const UnicodeString& ideCode, const UnicodeString& packageBase,
                           const UnicodeString& description, bool uninstall) {
  const UnicodeString key = GetIdeRegistryKey(ideCode);
  const UnicodeString rootDir = GetIdeRootDir(key);
  if (rootDir.empty()) return;  // not installed: no folder to point at
  const UnicodeString bin = IncludeTrailingPathDelimiter(rootDir) + u"Bin\\";
  if (!DirectoryExists(bin)) return;
  // The package name ends in the library version, so the base "pkg" becomes "pkg105" for 11 and
  // "pkg220" for 22.
  RegisterIdePackage(key, bin, packageBase + GetIdeLibVersion(ideCode), uninstall, description);
}

void RegisterIdePackage(const UnicodeString& ideKey, const UnicodeString& binFolder, const UnicodeString& package,
                        bool uninstall, const UnicodeString& description) {
  const UnicodeString listKey = ideKey + (IsAppmethodIde(ideKey) ? u"\\Known Appmethod Packages" : u"\\Known Packages");
  // Older values for this package go first, whichever folder they name; otherwise an entry with a
  // former path, or one in the disabled list, would remain beside the new one.
  DeleteRegistryValuesContaining(ideKey + u"\\Disabled Packages", package + u".bpl");
  DeleteRegistryValuesContaining(listKey, package + u".bpl");
  // The value's name is the full path of the package and its data is the description. With
  // uninstall set, the deletions above have already cleared the matching names.
  ReplaceRegistryValue(listKey, binFolder + package + u".bpl", description, uninstall, false, TRootKey::CurrentUser);
}

// Either of the two registry values is enough, and letter case is ignored. The answer decides
// which package list RegisterIdePackage writes to.
bool IsAppmethodIde(const UnicodeString& ideKey) {
  return UpperCaseLocale(ReadRegistryValue(ideKey + u"\\Maintenance", u"ProductVersion", TRootKey::CurrentUser)) ==
             u"APPMETHOD" ||
         UpperCaseLocale(ReadRegistryValue(ideKey + u"\\Personalities", u"", TRootKey::CurrentUser)) == u"APPMETHOD";
}

// ---- deployment lists --------------------------------------------------------------------

namespace {

// The IDE's "featuredfiles.xml", empty when the IDE has no root folder.
UnicodeString FeaturedFilesOf(int n) {
  // Deployment lists are always looked up through the "D" code, as "C" has no key for these
  // numbers.
  const UnicodeString rootDir = GetIdeRootDir(GetIdeRegistryKey(u"D" + N(n)));
  if (rootDir.empty()) return {};
  return IncludeTrailingPathDelimiter(rootDir) + u"ObjRepos\\en\\Deploy\\featuredfiles.xml";
}

}  // namespace

// Builds the opening lines of a product's block exactly as AddFeaturedFiles writes them, since the
// same text is used to find the block again. The line break, the four spaces and the product
// attribute used from 21 on must therefore stay the same in both uses. The title's closing tag is
// left to the caller.
std::string GetFeatureHead(std::string_view title, int n, std::string_view lineBreak) {
  std::string head = n < 21 ? "<Feature>" : "<Feature ProductName=\"RAD Studio\">";
  head += lineBreak;
  head += "    <Title>";
  head += title;
  return head;
}

// Erases the range, then also the given characters directly before it, and returns where the cut
// ended up. For "ab  XYcd" with position 4, count 2 and a space, the text becomes "abcd" and the
// result is 2.
size_t DeleteTrimmingBefore(std::string& text, size_t pos, size_t count, std::string_view chars) {
  text.erase(pos, count);
  const size_t to = BackOver(text, pos, chars);
  text.erase(to, pos - to);
  return to;
}

void RemoveFeaturedFiles(const UnicodeString& title) {
  static constexpr std::string_view FeatureEnd = "</Feature>";
  for (int n = 16; n <= 29; ++n) {
    const UnicodeString file = FeaturedFilesOf(n);
    if (file.empty() || !FileExists(file)) continue;
    std::string text = ReadFileText(file);
    // The head spans two lines, so it has to be built with the file's own line break to be found.
    const std::string head = GetFeatureHead(ToUtf8(title), n, LineBreakOf(text));
    const size_t p = text.find(head);
    if (p == std::string::npos) continue;
    const size_t q = text.find(FeatureEnd, p + head.size());
    if (q == std::string::npos) continue;
    size_t end = q + FeatureEnd.size();
    // The line break after the block goes with it, and the indentation before it is trimmed below,
    // so no blank line is left behind.
    if (text.compare(end, 2, "\r\n") == 0) end += 2;
    else if (text.compare(end, 1, "\n") == 0) end += 1;
    DeleteTrimmingBefore(text, p, end - p, " ");
    ReplaceFileText(file, text);
  }
}

void AddFeaturedFiles(const UnicodeString& fileTemplate, const UnicodeString& title, unsigned mask) {
  // Which IDE generations a library belongs to shows in its file name, never in the folder.
  const UnicodeString libraryName = ExtractFileName(fileTemplate);
  std::vector<int> ides;
  // A name containing "40." selects 16 to 25 and one containing "41." selects 26 to 29; with
  // neither, no list is touched. The dot keeps digits elsewhere in the name from matching.
  if (libraryName.find(u"40.") != UnicodeString::npos)
    for (int n = 16; n <= 25; ++n) ides.push_back(n);
  if (libraryName.find(u"41.") != UnicodeString::npos)
    for (int n = 26; n <= 29; ++n) ides.push_back(n);

  for (int n : ides) {
    const UnicodeString file = FeaturedFilesOf(n);
    if (file.empty() || !FileExists(file)) continue;
    std::string text = ReadFileText(file);
    const std::string br = LineBreakOf(text);
    const std::string head = GetFeatureHead(ToUtf8(title), n, br);

    // Entries go in before the end of the product's block, which is opened first when the
    // list has none; whatever follows stays as it was.
    std::string insert;
    size_t at;
    const size_t p = text.find(head);
    // A block that already exists is extended, so several calls with the same title collect their
    // libraries in one block.
    if (p != std::string::npos) {
      const size_t q = text.find("</Feature>", p + head.size());
      if (q == std::string::npos) return;
      // Stepping back over the indentation puts the new entries at the start of the closing tag's
      // line.
      at = BackOver(text, q, " ");
    } else {
      const size_t f = text.find("</Features>");
      if (f == std::string::npos) return;
      at = BackOver(text, f, " ");
      insert = "  " + head + "</Title>" + br;
    }
    for (unsigned i = 0; i < 15; ++i) {
      // Bit i selects PlatformNames[i], so a mask of 5 writes entries for platforms 0 and 2.
      if (!(mask & (1u << i))) continue;
      const std::string platform = PlatformNames[i];
      UnicodeString local = fileTemplate;
      auto replaceAll = [&local](UnicodeStringView what, const UnicodeString& with) {
        // The search resumes behind the inserted text, so a replacement that contains its own
        // placeholder cannot loop forever.
        for (size_t k = local.find(what); k != UnicodeString::npos; k = local.find(what, k + with.size()))
          local.replace(k, what.size(), with);
      };
      replaceAll(u"{IDEVER}", N(n));
      // For 22 the library version becomes "220" and the IDE version "22"; for 16 they are "160"
      // and "16".
      replaceAll(u"{LIBVER}", GetIdeLibVersion(u"D" + N(n)));
      replaceAll(u"{PLATFORM}", FromUtf8(platform));
      insert += "      <DeployFile LocalName=\"" + XmlEscape(ToUtf8(local)) + "\" Class=\"DependencyModule\">" + br;
      insert += "        <Platform Name=\"" + platform + "\"";
      // The prefix covers each macOS platform name; those entries need a remote folder inside the
      // application bundle, the others close at once.
      if (platform.rfind("OSX", 0) == 0)
        insert += ">" + br + "          <RemoteDir>Contents\\MacOS</RemoteDir>" + br + "        </Platform>";
      else
        insert += "/>";
      insert += br + "      </DeployFile>" + br;
    }
    if (p == std::string::npos) {
      insert += "  </Feature>" + br;
      text.replace(at, text.find("</Features>", at) - at, insert);
    } else {
      // Only the closing tag's indentation lies between at and the tag; it is replaced by the new
      // entries and a fresh indentation of two spaces.
      text.replace(at, text.find("</Feature>", at) - at, insert + "  ");
    }
    ReplaceFileText(file, text);
  }
}

// ---- data explorer -----------------------------------------------------------------------

void UpdateDataExploreDialect(const UnicodeString& ideCode, const UnicodeString& productName,
                              const UnicodeString& dialectType, bool uninstall) {
  const UnicodeString rootDir = GetIdeRootDir(GetIdeRegistryKey(ideCode));
  if (rootDir.empty()) return;  // not installed
  const UnicodeString file = IncludeTrailingPathDelimiter(rootDir) + u"Bin\\DataExplore.exe.config";
  std::string text = ReadFileText(file);
  const std::string original = text;
  const std::string br = LineBreakOf(text);

  const size_t s = text.find("<MetaDataDialects>");
  if (s == std::string::npos) throw Exception(u"Wrong DataExplore config file");
  // The closing quote is part of the mark, so a product whose name merely starts with this one is
  // not matched.
  const std::string mark = "<Dialect ProductName=\"" + ToUtf8(productName) + "\"";
  // Existing entries are removed when installing too, so repeated setups leave a single one. Each
  // search can restart at s, because the deletions happen behind the opening tag and do not move
  // it.
  for (size_t p = text.find(mark, s); p != std::string::npos; p = text.find(mark, s)) {
    const size_t q = text.find("/>", p + mark.size());
    if (q == std::string::npos) throw Exception(u"Wrong DataExplore config file");
    // Trimming takes the line break before the element but not the one after it, so exactly its
    // own line disappears.
    DeleteTrimmingBefore(text, p, q + 2 - p, "\r\n ");
  }
  if (!uninstall) {
    size_t e = text.find("</MetaDataDialects>", s);
    if (e == std::string::npos) throw Exception(u"Wrong DataExplore config file");
    // Inserting before the indentation lets the closing tag keep its own line and spacing.
    e = BackOver(text, e, " ");
    text.insert(e, "      " + mark + " DialectType=\"" + XmlEscape(ToUtf8(dialectType)) + "\"/>" + br);
  }
  // Removing an absent entry, or reinstalling an identical one, leaves the text equal and the file
  // unwritten.
  if (text != original) ReplaceFileText(file, text);
}

// ---- assemblies --------------------------------------------------------------------------

void GacRegisterAssembly(const UnicodeString& file, int n, bool uninstall) {
  TSetupState& state = SetupState();
  // The search runs only for 11, but the folder found is kept and serves later calls for other
  // numbers. It comes before the file check, so a missing assembly does not prevent it.
  if (state.DotNetSdkRoot.empty() && n == 11) state.DotNetSdkRoot = FindDotNetSdkRoot(2, 0);
  if (!FileExists(file)) return;

  UnicodeString commandLine;
  if (!state.DotNetSdkRoot.empty()) {
    commandLine = QuoteArgument(IncludeTrailingPathDelimiter(state.DotNetSdkRoot) + u"Bin\\GacUtil.exe");
    if (uninstall) {
      UnicodeString name = ExtractFileName(file);
      // Cuts the four characters of an extension such as ".dll", since an assembly name has none;
      // a shorter name becomes empty.
      name.resize(name.size() >= 4 ? name.size() - 4 : 0);
      // Removal names the assembly by its full identity, and the version is read from the file, so
      // the file must still be there when uninstalling.
      commandLine += u" /u " + QuoteArgument(name + u", Version=" + GetFileVersionString(file) +
                                             u", Culture=neutral, PublicKeyToken=" + LoaderPublicKeyToken);
    } else {
      commandLine += u" /i " + QuoteArgument(file);
    }
  } else {
    // Without an SDK a helper tool from the module's folder does the work; it takes the file's
    // path for both directions.
    const UnicodeString tool = GetModuleFolder() + u"KyGacUtil.exe";
    if (!FileExists(tool)) throw Exception(u"Can not find .Net Framework SDK");
    commandLine = QuoteArgument(tool) + (uninstall ? u" /uv" : u" /i") + u" /path " + QuoteArgument(file);
  }
  const int rc = ExecuteAndWait(commandLine, SW_HIDE);
  // -1 means the tool did not start; another nonzero value is its own exit code. Both messages
  // carry the command line, so the step can be repeated by hand.
  if (rc == -1) throw EAssemblyToolFailed(u"Cannot start " + commandLine);
  if (rc != 0) throw EAssemblyToolFailed(u"The assembly registration failed with exit code " + IntToStr(rc) + u": " + commandLine);
}

}  // namespace DbxSetupUtils
