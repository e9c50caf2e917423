// Force-included into the test programs of the Windows build: the few POSIX C functions
// the tests call, over the Windows C run-time. Socket peers are not here: the tests that
// run their own POSIX socket peers are not built for Windows (tests/CMakeLists.txt).
#pragma once

#ifdef _WIN32

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <direct.h>
#include <io.h>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline std::tm* localtime_r(const std::time_t* t, std::tm* out) { return localtime_s(out, t) == 0 ? out : nullptr; }
inline std::tm* gmtime_r(const std::time_t* t, std::tm* out) { return gmtime_s(out, t) == 0 ? out : nullptr; }
inline std::time_t timegm(std::tm* tm) { return _mkgmtime(tm); }

inline void* memmem(const void* hay, size_t hayLen, const void* needle, size_t needleLen) {
  if (needleLen == 0) return const_cast<void*>(hay);
  const char* h = static_cast<const char*>(hay);
  for (size_t i = 0; i + needleLen <= hayLen; ++i)
    if (std::memcmp(h + i, needle, needleLen) == 0) return const_cast<char*>(h + i);
  return nullptr;
}

inline char* mkdtemp(char* pattern) {
  if (!_mktemp(pattern) || _mkdir(pattern) != 0) return nullptr;
  return pattern;
}

#endif  // _WIN32
