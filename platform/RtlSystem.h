// System services of the run-time library: process id and executable path, the system's
// message text for an error code, run-time loading of shared libraries, and GUIDs.
#pragma once

#include "RtlTypes.h"

#include <string>

Cardinal GetCurrentProcessId();
// Full path of the running executable; empty when the system cannot tell.
UnicodeString GetExecutablePath();
UnicodeString ParamStr0();

// The system's message text for an error number (errno value).
UnicodeString SysErrorMessage(int errorCode);
// The calling thread's last error number (errno).
int GetLastOSError();

// A library loaded at run time (dlopen); move-only, unloaded by the destructor.
class TLibraryHandle {
public:
  TLibraryHandle() noexcept = default;
  explicit TLibraryHandle(void* handle) noexcept : FHandle(handle) {}
  TLibraryHandle(TLibraryHandle&& other) noexcept : FHandle(other.FHandle) { other.FHandle = nullptr; }
  TLibraryHandle& operator=(TLibraryHandle&& other) noexcept;
  TLibraryHandle(const TLibraryHandle&) = delete;
  TLibraryHandle& operator=(const TLibraryHandle&) = delete;
  ~TLibraryHandle() { Reset(); }

  bool Valid() const noexcept { return FHandle != nullptr; }
  explicit operator bool() const noexcept { return Valid(); }
  void* Get() const noexcept { return FHandle; }
  // Unloads the library (if any); the handle becomes empty.
  void Reset() noexcept;

private:
  void* FHandle = nullptr;
};

// Loads a library by file name or path. On failure the handle is empty and, when `error`
// is given, it receives the loader's text (dlerror).
TLibraryHandle LoadLibrary(const std::string& name, std::string* error = nullptr);
// Address of an exported symbol, or nullptr.
void* GetProcAddress(const TLibraryHandle& lib, const char* name);
void FreeLibrary(TLibraryHandle& lib);

struct TGUID {
  Cardinal D1;
  Word D2;
  Word D3;
  Byte D4[8];
  bool operator==(const TGUID&) const = default;
};

// A random (version 4) GUID; false when the system has no random bytes to give.
bool CreateGUID(TGUID& guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
UnicodeString GUIDToString(const TGUID& guid);
