# Cross-build for 64-bit Windows with mingw-w64 (Debian package mingw-w64).
#   cmake -G Ninja -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The -posix compilers: the -win32 ones have no std::thread, std::mutex or
# std::condition_variable. Everything links statically (libstdc++, libgcc, winpthread), so the
# driver DLL and the test programs import only system libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HARLIX_MINGW_TRIPLE x86_64-w64-mingw32)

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
