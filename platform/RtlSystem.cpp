/*
 * Answers process, error-text and library calls on POSIX systems through /proc, errno and the dl
 * functions, and makes GUIDs on Windows as well. A TLibraryHandle owns what dlopen returned:
 * LoadLibrary creates it, GetProcAddress borrows it, and Reset, reached from FreeLibrary, move
 * assignment or the destructor, closes it. Addresses taken from a library must not be used after
 * that.
 */
#include "RtlSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include "RtlWindows.h"
#include <bcrypt.h>
#else
#include <dlfcn.h>
#include <sys/random.h>
#include <unistd.h>
#endif

// Windows: process, messages and libraries in RtlSystemWin.cpp.
#ifndef _WIN32

Cardinal GetCurrentProcessId() { return static_cast<Cardinal>(::getpid()); }

UnicodeString GetExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a count equal to the buffer size may stand for
  // a cut path and gives an empty result.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return FromUtf8(buf);
}

UnicodeString ParamStr0() { return GetExecutablePath(); }

namespace {
// strerror_r comes in two shapes (GNU returns a pointer, XSI an int); take either.
[[maybe_unused]] const char* ErrorText(int result, const char* buf) { return result == 0 ? buf : nullptr; }
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }
}  // namespace

UnicodeString SysErrorMessage(int errorCode) {
  char buf[256] = {};
  const char* text = ErrorText(::strerror_r(errorCode, buf, sizeof buf), buf);
  if (!text || !*text) {
    std::snprintf(buf, sizeof buf, "Unknown error %d", errorCode);
    text = buf;
  }
  return FromUtf8(text);
}

int GetLastOSError() { return errno; }

TLibraryHandle& TLibraryHandle::operator=(TLibraryHandle&& other) noexcept {
  if (this != &other) {
    // The library held until now is closed first; other is emptied afterwards so that its
    // destructor does not close the same handle again.
    Reset();
    FHandle = other.FHandle;
    other.FHandle = nullptr;
  }
  return *this;
}

void TLibraryHandle::Reset() noexcept {
  if (FHandle) {
    ::dlclose(FHandle);
    FHandle = nullptr;
  }
}

TLibraryHandle LoadLibrary(const std::string& name, std::string* error) {
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = ::dlerror();
    *error = e ? e : ("cannot load " + name);
  }
  return TLibraryHandle(h);
}

void* GetProcAddress(const TLibraryHandle& lib, const char* name) {
  if (!lib.Valid() || !name) return nullptr;
  return ::dlsym(lib.Get(), name);
}

void FreeLibrary(TLibraryHandle& lib) { lib.Reset(); }

#endif  // !_WIN32

bool CreateGUID(TGUID& guid) {
  Byte b[16];
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
#else
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop asks
    // for the rest until all 16 are there.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
#endif
  b[6] = static_cast<Byte>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<Byte>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid.D1 = (Cardinal(b[0]) << 24) | (Cardinal(b[1]) << 16) | (Cardinal(b[2]) << 8) | b[3];
  guid.D2 = static_cast<Word>((b[4] << 8) | b[5]);
  guid.D3 = static_cast<Word>((b[6] << 8) | b[7]);
  std::memcpy(guid.D4, b + 8, 8);
  return true;
}

UnicodeString GUIDToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3,
                g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return FromLatin1(buf);
}
