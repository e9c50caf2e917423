/*
 * Wraps the Windows calls that a setup run needs: registry values, whole-file reads and writes,
 * INI entries, child processes and version data. Each registry function opens its own TRegKey,
 * works through that handle and lets the destructor close it, so no state is carried from one call
 * to the next. A missing key or value mostly reads as empty or ends the call quietly, while a
 * failed write throws EOSError. Path lists travel from the registry through SplitSemicolonList,
 * are edited as items, and go back through JoinSemicolonList.
 */
#include "KySetupUtils.h"

#include "RtlSysUtils.h"
#include "RtlWindows.h"

#include <shlobj.h>

#include <memory>

namespace KySetupUtils {

namespace {

// On Windows wchar_t and char16_t are both 16 bits wide, which is what makes this cast work. The
// pointer belongs to the string and must not outlive it.
const wchar_t* W(const UnicodeString& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
UnicodeString U(const wchar_t* s, size_t n) { return UnicodeString(reinterpret_cast<const char16_t*>(s), n); }
UnicodeString U(const wchar_t* s) { return U(s, wcslen(s)); }

UnicodeString SystemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  UnicodeString text = n ? U(buf, n) : u"System error " + IntToStr(code);
  if (buf) LocalFree(buf);
  // System messages end in a line break, which would split the longer messages this text is put
  // into.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
    text.pop_back();
  return text;
}

[[noreturn]] void RaiseLastError(const UnicodeString& what) {
  // Must come first: building the message makes further system calls that may overwrite the
  // thread's last error. For the same reason, callers should do no other system work between the
  // failure and this call.
  DWORD code = GetLastError();
  throw EOSError(what + u": " + SystemErrorText(code), static_cast<int>(code));
}

HKEY RootHandle(TRootKey root) {
  return root == TRootKey::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// An open registry key, closed when it goes.
class TRegKey {
public:
  TRegKey() = default;
  // A copy would close the same handle a second time.
  TRegKey(const TRegKey&) = delete;
  TRegKey& operator=(const TRegKey&) = delete;
  ~TRegKey() { if (FKey) RegCloseKey(FKey); }

  // Every access uses the 32-bit view of the registry.
  bool Open(TRootKey root, const UnicodeString& key, REGSAM access, bool create) {
    REGSAM sam = access | KEY_WOW64_32KEY;
    // Registry paths are relative to the root handle and may not begin with a backslash, so
    // "\Software\X" is opened as "Software\X".
    UnicodeString path = key;
    while (!path.empty() && path.front() == u'\\') path.erase(0, 1);
    LONG rc = create ? RegCreateKeyExW(RootHandle(root), W(path), 0, nullptr, 0, sam, nullptr, &FKey, nullptr)
                     : RegOpenKeyExW(RootHandle(root), W(path), 0, sam, &FKey);
    // Null is the one mark of "not open"; the destructor and the result both depend on it. The
    // other methods use FKey unchecked, so call them only after Open has returned true.
    if (rc != ERROR_SUCCESS) FKey = nullptr;
    return FKey != nullptr;
  }
  HKEY Handle() const { return FKey; }

  std::vector<UnicodeString> ValueNames() const {
    std::vector<UnicodeString> names;
    // A value name has at most 16383 characters, so this holds the longest one with its
    // terminator.
    std::vector<wchar_t> buf(16384);
    for (DWORD i = 0;; ++i) {
      // The call overwrites len with the length of the name it found, so the full capacity has to
      // be set again on each round.
      DWORD len = static_cast<DWORD>(buf.size());
      LONG rc = RegEnumValueW(FKey, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      names.push_back(U(buf.data(), len));
    }
    // The names are a snapshot. Callers delete values while walking it, which would shift the
    // indexes if they enumerated the key directly.
    return names;
  }

  // false when the value is missing; the type and raw data otherwise.
  bool Query(const UnicodeString& name, DWORD& type, std::vector<BYTE>& data) const {
    DWORD size = 0;
    if (RegQueryValueExW(FKey, W(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    // The first query only reports the size. The spare character keeps the buffer non-empty even
    // for a zero-length value, and the resize after the second query trims it to the bytes
    // actually delivered.
    data.resize(size + sizeof(wchar_t));
    if (RegQueryValueExW(FKey, W(name), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
    data.resize(size);
    return true;
  }

  // A string value; empty when missing; an error for a value of another type.
  UnicodeString ReadString(const UnicodeString& name) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Query(name, type, data)) return {};
    // Throwing here also protects the data: UpdateRegistryPathList reads before it writes, so a
    // value of an unexpected type is left as it was.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      throw Exception(u"Invalid data type for '" + name + u"'");
    return StringData(data);
  }

  void WriteString(const UnicodeString& name, const UnicodeString& value) const {
    // The size is in bytes and includes the terminating null: "ab" is stored as (2 + 1) * 2 = 6
    // bytes.
    LONG rc = RegSetValueExW(FKey, W(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    if (rc != ERROR_SUCCESS) throw EOSError(u"Failed to set data for '" + name + u"'", static_cast<int>(rc));
  }

  void DeleteValue(const UnicodeString& name) const {
    LONG rc = RegDeleteValueW(FKey, W(name));
    // A value that is already gone counts as deleted.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      throw EOSError(u"Failed to delete the value '" + name + u"'", static_cast<int>(rc));
  }

  static UnicodeString StringData(const std::vector<BYTE>& data) {
    // Stored strings may or may not carry terminators, so all trailing nulls are dropped: the 6
    // bytes of "ab" plus a null give 3 characters, then "ab". An odd last byte is ignored by the
    // division.
    UnicodeString s(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
  }

private:
  HKEY FKey = nullptr;
};

// A file handle, closed when it goes.
struct TFileHandle {
  HANDLE H;
  explicit TFileHandle(HANDLE h) : H(h) {}
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle() { if (H != INVALID_HANDLE_VALUE) CloseHandle(H); }
};

}  // namespace

// ---- paths and files ---------------------------------------------------------------------

UnicodeString IncludeTrailingPathDelimiter(UnicodeStringView path) {
  UnicodeString s(path);
  if (s.empty() || s.back() != u'\\') s += u'\\';
  return s;
}

UnicodeString ExcludeTrailingPathDelimiter(UnicodeStringView path) {
  UnicodeString s(path);
  if (!s.empty() && s.back() == u'\\') s.pop_back();
  return s;
}

UnicodeString ExtractFileName(UnicodeStringView path) {
  size_t p = path.find_last_of(u"\\/:");
  return UnicodeString(p == UnicodeStringView::npos ? path : path.substr(p + 1));
}

// The delimiter itself is dropped: "C:\Dir\a.ini" gives "C:\Dir", and a bare file name gives an
// empty string.
UnicodeString ExtractFileDir(UnicodeStringView path) {
  size_t p = path.find_last_of(u"\\/:");
  return p == UnicodeStringView::npos ? UnicodeString() : UnicodeString(path.substr(0, p));
}

bool FileExists(const UnicodeString& file) {
  // Any failure to read the attributes, including denied access, counts as "does not exist".
  DWORD a = GetFileAttributesW(W(file));
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const UnicodeString& dir) {
  DWORD a = GetFileAttributesW(W(dir));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

UnicodeString GetModuleFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer is doubled and
    // the call repeated until the path fits with room to spare.
    if (n < buf.size()) return IncludeTrailingPathDelimiter(ExtractFileDir(U(buf.data(), n)));
    buf.resize(buf.size() * 2);
  }
}

UnicodeString GetAppDataFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return {};
  return U(buf);
}

// Returns the raw bytes with no decoding or line break conversion, so offsets found in the text
// are byte offsets in the file.
std::string ReadFileText(const UnicodeString& file) {
  TFileHandle f(CreateFileW(W(file), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.H == INVALID_HANDLE_VALUE) RaiseLastError(u"Cannot open file \"" + file + u"\"");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.H, &size)) RaiseLastError(u"Cannot read file \"" + file + u"\"");
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  while (done < text.size()) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    if (!ReadFile(f.H, text.data() + done, want, &got, nullptr)) RaiseLastError(u"Cannot read file \"" + file + u"\"");
    // The file ended sooner than its size promised; the final resize cuts the text to what was
    // read.
    if (got == 0) break;
    done += got;
  }
  text.resize(done);
  return text;
}

// Writes a temporary file beside the target and then moves it over the target, so a failure while
// writing leaves the old content untouched. Being in the same folder keeps the move on one volume.
void ReplaceFileText(const UnicodeString& file, std::string_view text) {
  const UnicodeString temp = file + u".enrolltool-new";
  {
    TFileHandle f(CreateFileW(W(temp), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.H == INVALID_HANDLE_VALUE) RaiseLastError(u"Cannot create file \"" + temp + u"\"");
    size_t done = 0;
    while (done < text.size()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
      if (!WriteFile(f.H, text.data() + done, want, &put, nullptr) || put == 0) {
        // The error code is saved before the cleanup calls can change it. The handle must be
        // closed before the delete, because it was opened without sharing, and marking it invalid
        // stops the destructor from closing it again.
        DWORD code = GetLastError();
        CloseHandle(f.H);
        f.H = INVALID_HANDLE_VALUE;
        DeleteFileW(W(temp));
        throw EOSError(u"Cannot write file \"" + temp + u"\": " + SystemErrorText(code), static_cast<int>(code));
      }
      done += put;
    }
    // The inner block ends right after this, closing the exclusive handle; the move below would
    // fail while it was open.
    FlushFileBuffers(f.H);
  }
  if (!MoveFileExW(W(temp), W(file), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(W(temp));
    throw EOSError(u"Cannot replace file \"" + file + u"\": " + SystemErrorText(code), static_cast<int>(code));
  }
}

// ---- text --------------------------------------------------------------------------------

std::string AsciiUpperCase(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Works in one pass, so the ampersands it adds are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Quotes stay as they are, which suits element text rather than attribute values.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool SameTextLocale(UnicodeStringView a, UnicodeStringView b) {
  // Lengths are passed explicitly because a view need not end in a null.
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, reinterpret_cast<const wchar_t*>(a.data()),
                        static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

UnicodeString UpperCaseLocale(UnicodeStringView s) {
  UnicodeString u(s);
  if (!u.empty()) CharUpperBuffW(reinterpret_cast<wchar_t*>(u.data()), static_cast<DWORD>(u.size()));
  return u;
}

// An empty part is found in every text, so DeleteRegistryValuesContaining would remove all values
// of the key if given an empty text.
bool ContainsTextLocale(UnicodeStringView text, UnicodeStringView part) {
  return UpperCaseLocale(text).find(UpperCaseLocale(part)) != UnicodeString::npos;
}

// Empty items in the middle are kept, but a final semicolon adds none: "a;;b;" gives "a", "" and
// "b". An empty text gives an empty list.
std::vector<UnicodeString> SplitSemicolonList(UnicodeStringView text) {
  std::vector<UnicodeString> list;
  size_t start = 0;
  while (start < text.size()) {
    size_t p = text.find(u';', start);
    if (p == UnicodeStringView::npos) p = text.size();
    list.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
  return list;
}

UnicodeString JoinSemicolonList(const std::vector<UnicodeString>& list) {
  UnicodeString s;
  for (const UnicodeString& item : list) {
    // Skipping empty items is what makes removal work: UpdateRegistryPathList clears an entry and
    // relies on this to drop it together with its semicolon.
    if (item.empty()) continue;
    if (!s.empty()) s += u';';
    s += item;
  }
  return s;
}

// ---- registry ----------------------------------------------------------------------------

bool RegistryKeyExists(const UnicodeString& key, TRootKey root) {
  TRegKey k;
  return k.Open(root, key, KEY_READ, false);
}

// A missing key, a missing value, another type and an empty string all read as empty. A DWORD
// comes back as decimal text, so 27 gives "27".
UnicodeString ReadRegistryValue(const UnicodeString& key, const UnicodeString& name, TRootKey root) {
  TRegKey k;
  if (!k.Open(root, key, KEY_READ, false)) return {};
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!k.Query(name, type, data)) return {};
  if (type == REG_SZ) return TRegKey::StringData(data);
  if (type == REG_DWORD && data.size() >= sizeof(DWORD)) {
    DWORD v = 0;
    memcpy(&v, data.data(), sizeof v);
    return IntToStr(static_cast<Integer>(v));
  }
  return {};
}

void ReplaceRegistryValue(const UnicodeString& key, const UnicodeString& name, const UnicodeString& value,
                          bool deleteOnly, bool createKey, TRootKey root) {
  TRegKey k;
  if (!k.Open(root, key, KEY_READ | KEY_WRITE, createKey)) return;
  // Value names ignore case but keep the spelling they were created with. Deleting each match
  // first lets the new value take the caller's spelling.
  for (const UnicodeString& n : k.ValueNames())
    if (SameTextLocale(n, name)) k.DeleteValue(n);
  if (!deleteOnly && (!name.empty() || !value.empty())) k.WriteString(name, value);
}

// An absent key is not created, so nothing is written for an IDE without one. Installing an entry
// already listed in any letter case writes nothing. Uninstalling "b" from "A;B;b" clears both
// matches and stores "A".
void UpdateRegistryPathList(const UnicodeString& key, const UnicodeString& name, const UnicodeString& entry,
                            bool uninstall) {
  TRegKey k;
  if (!k.Open(TRootKey::CurrentUser, key, KEY_READ | KEY_WRITE, false)) return;
  std::vector<UnicodeString> list = SplitSemicolonList(k.ReadString(name));
  bool found = false;
  for (UnicodeString& item : list) {
    if (!SameTextLocale(item, entry)) continue;
    found = true;
    if (uninstall) item.clear();
  }
  if (!uninstall) {
    if (found) return;
    list.push_back(entry);
  }
  k.WriteString(name, JoinSemicolonList(list));
}

void DeleteRegistryValuesContaining(const UnicodeString& key, const UnicodeString& text) {
  TRegKey k;
  if (!k.Open(TRootKey::CurrentUser, key, KEY_READ | KEY_WRITE, false)) return;
  for (const UnicodeString& n : k.ValueNames())
    if (ContainsTextLocale(n, text)) k.DeleteValue(n);
}

std::vector<std::pair<UnicodeString, UnicodeString>> ReadRegistryStrings(const UnicodeString& key, TRootKey root) {
  std::vector<std::pair<UnicodeString, UnicodeString>> values;
  TRegKey k;
  if (!k.Open(root, key, KEY_READ, false)) return values;
  for (const UnicodeString& n : k.ValueNames()) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (k.Query(n, type, data) && type == REG_SZ) values.emplace_back(n, TRegKey::StringData(data));
  }
  return values;
}

// For "sdkInstallRootv2.0" the version is "2.0", giving major 2 and minor 0. Names without a dot
// or with non-numeric parts are skipped. If several values qualify, the one enumerated last is
// returned.
UnicodeString FindDotNetSdkRoot(int major, int minimumMinor) {
  static constexpr UnicodeStringView Marker = u"sdkInstallRootv";
  UnicodeString answer;
  for (const auto& [name, value] : ReadRegistryStrings(u"SOFTWARE\\Microsoft\\.NETFramework", TRootKey::LocalMachine)) {
    if (name.find(Marker) == UnicodeString::npos || name.size() <= Marker.size()) continue;
    UnicodeString version = name.substr(Marker.size());
    size_t dot = version.find(u'.');
    if (dot == UnicodeString::npos) continue;
    Integer ma = 0, mi = 0;
    if (!TryStrToInt(UnicodeStringView(version).substr(0, dot), ma) ||
        !TryStrToInt(UnicodeStringView(version).substr(dot + 1), mi))
      continue;
    if (ma == major && mi >= minimumMinor) answer = value;
  }
  return answer;
}

// ---- INI files ---------------------------------------------------------------------------

bool PrepareIniFile(const UnicodeString& file, int ideNumber) {
  if (FileExists(file)) return true;
  if (ideNumber < 27) return false;
  UnicodeString name = ExtractFileName(file);
  size_t dot = name.rfind(u'.');
  if (dot == UnicodeString::npos || name.substr(dot) != u".ini") return false;
  // CREATE_NEW fails if the file has appeared since the check, so existing content is never
  // truncated.
  TFileHandle f(CreateFileW(W(file), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.H == INVALID_HANDLE_VALUE) RaiseLastError(u"Cannot create file \"" + file + u"\"");
  return true;
}

// Null pointers select the deletion: no value removes the key, and no key removes the whole
// section. An empty string is different, as it is written as an empty value.
void TIniFile::Write(const UnicodeString& section, const UnicodeString* key, const UnicodeString* value) {
  if (!WritePrivateProfileStringW(W(section), key ? W(*key) : nullptr, value ? W(*value) : nullptr, W(FFile)))
    RaiseLastError(u"Unable to write to " + FFile);
}

void TIniFile::WriteString(const UnicodeString& section, const UnicodeString& key, const UnicodeString& value) {
  Write(section, &key, &value);
}

void TIniFile::WriteInteger(const UnicodeString& section, const UnicodeString& key, int value) {
  UnicodeString text = IntToStr(value);
  Write(section, &key, &text);
}

void TIniFile::DeleteKey(const UnicodeString& section, const UnicodeString& key) { Write(section, &key, nullptr); }

void TIniFile::EraseSection(const UnicodeString& section) { Write(section, nullptr, nullptr); }

// ---- processes, versions, messages -------------------------------------------------------

int ExecuteAndWait(const UnicodeString& commandLine, int showMode) {
  // CreateProcessW may write into the command line: a copy of its own, of any length.
  std::vector<wchar_t> line(commandLine.size() + 1, L'\0');
  // The vector is one element longer than the text, so the terminating null stays in place.
  std::copy(commandLine.begin(), commandLine.end(), line.begin());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag Windows ignores wShowWindow, and showMode would have no effect.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = static_cast<WORD>(showMode);
  PROCESS_INFORMATION pi{};
  // With no separate application name, the program is taken from the start of the command line, so
  // a path containing spaces needs QuoteArgument.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  // Blocks without a time limit until the process ends.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = static_cast<DWORD>(-1);
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = static_cast<DWORD>(-1);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

UnicodeString GetFileVersionString(const UnicodeString& file) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(W(file), &handle);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(W(file), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO))
    return {};
  return Format("%d.%d.%d.%d", static_cast<int>(HIWORD(info->dwProductVersionMS)),
                static_cast<int>(LOWORD(info->dwProductVersionMS)), static_cast<int>(HIWORD(info->dwProductVersionLS)),
                static_cast<int>(LOWORD(info->dwProductVersionLS)));
}

UnicodeString QuoteArgument(const UnicodeString& arg) { return u"\"" + arg + u"\""; }

void ShowMessage(const UnicodeString& text, const UnicodeString& caption) {
  MessageBoxW(nullptr, W(text), W(caption), MB_OK);
}

}  // namespace KySetupUtils
