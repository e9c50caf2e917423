# The common part of the mingw-w64 toolchain files (mingw-w64-x86_64.cmake,
# mingw-w64-i686.cmake), which set HARLIX_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
# The -posix compilers: the -win32 ones have no std::thread, std::mutex or
# std::condition_variable. Everything links statically (libstdc++, libgcc, winpthread), so the
# driver DLL and the test programs import only system libraries.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${HARLIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HARLIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HARLIX_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${HARLIX_MINGW_TRIPLE}-objdump)

# Cross-built libraries (GoogleTest, OpenSSL) come from the mingw sysroot and the prefixes
# in HARLIX_WINDOWS_DEPS (a list), never from the build machine.
set(HARLIX_WINDOWS_DEPS "" CACHE STRING "Prefixes of libraries cross-built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${HARLIX_MINGW_TRIPLE} ${HARLIX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine (ctest and gtest_discover_tests use it).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
