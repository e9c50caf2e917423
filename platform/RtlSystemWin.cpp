// System services on Windows: process id, module path, system messages, libraries loaded
// at run time. The POSIX forms are in RtlSystem.cpp.
#ifdef _WIN32

#include "RtlSystem.h"
#include "RtlWindows.h"

#include <cstdio>

namespace RtlWin {

// Under its own name the system function is hidden (RtlWindows.h).
std::uint32_t ProcessId() noexcept { return static_cast<std::uint32_t>(::GetProcessId(::GetCurrentProcess())); }

// The system allocates the text, since its length is not known beforehand; it is copied into r and
// then released with LocalFree. A code without a text gives an empty string, which SysErrorMessage
// replaces with its own wording.
std::u16string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string r;
  if (n > 0 && text) r.assign(reinterpret_cast<const char16_t*>(text), n);
  if (text) ::LocalFree(text);
  // System texts usually end in a full stop and a line break: "Access is denied." with its CR and
  // LF becomes "Access is denied", ready to stand inside a longer message.
  while (!r.empty() && (r.back() == u'\n' || r.back() == u'\r' || r.back() == u' ' || r.back() == u'.'))
    r.pop_back();
  return r;
}

}  // namespace RtlWin

Cardinal GetCurrentProcessId() { return RtlWin::ProcessId(); }

UnicodeString GetExecutablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and the buffer size returned, so a count that reaches the size
  // is treated as a failure.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return RtlWin::FromWide(buf.c_str());
}

UnicodeString ParamStr0() { return GetExecutablePath(); }

UnicodeString SysErrorMessage(int errorCode) {
  UnicodeString text = RtlWin::ErrorText(static_cast<DWORD>(errorCode));
  if (!text.empty()) return text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown error %d", errorCode);
  return FromUtf8(buf);
}

int GetLastOSError() { return static_cast<int>(::GetLastError()); }

TLibraryHandle& TLibraryHandle::operator=(TLibraryHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    FHandle = other.FHandle;
    other.FHandle = nullptr;
  }
  return *this;
}

// The handle is cleared along with the unloading, so FreeLibrary followed by the destructor
// unloads the library once.
void TLibraryHandle::Reset() noexcept {
  if (FHandle) {
    ::FreeLibrary(static_cast<HMODULE>(FHandle));
    FHandle = nullptr;
  }
}

TLibraryHandle LoadLibrary(const std::string& name, std::string* error) {
  // A path finds the library's own dependencies beside it first.
  const UnicodeString wide = FromUtf8(name);
  const bool path = name.find_first_of("\\/") != std::string::npos;
  HMODULE h = ::LoadLibraryExW(RtlWin::Wide(wide), nullptr, path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!h && error) {
    // The code is read at once, before another system call can replace it.
    const DWORD code = ::GetLastError();
    *error = ToUtf8(SysErrorMessage(static_cast<int>(code)));
    if (error->empty()) *error = "cannot load " + name;
  }
  return TLibraryHandle(h);
}

void* GetProcAddress(const TLibraryHandle& lib, const char* name) {
  if (!lib.Valid() || !name) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib.Get()), name));
}

void FreeLibrary(TLibraryHandle& lib) { lib.Reset(); }

#endif  // _WIN32
