#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: cross-builds the driver DLL and the unit and pg tests
# for 64-bit Windows with mingw-w64 into build-win64/ and runs them with ctest under wine
# (the pg tests against the same kind of throwaway Linux servers on loopback), and compiles
# the 32-bit driver harlix30.dll into build-win64/win32 as a build check. Nothing is kept
# outside build-win64/ (the setup program's test, enrolltool_wine, makes and removes a wine
# prefix of its own in the temporary folder):
#   build-win64/deps    GoogleTest and OpenSSL cross-built for Windows (kept for the next run)
#   build-win64/wine    the wine prefix (headless: the tests are console programs)
#   build-win64/src     Debian's openssl source package and its build
#   build-win64/apt     the source-package lists (the system's apt setup is left alone)
#
#   scripts/test-windows.sh [-- extra ctest arguments]
#
# The packages (mingw-w64, wine64, dpkg-dev, make, perl, winbind) are installed by
# scripts/test.sh.
# Exits non-zero when anything failed, also when no Windows OpenSSL could be built: the TLS
# tests need it, and they are not skipped.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CTEST_EXTRA=()
if [[ ${1:-} == -- ]]; then
  shift
  CTEST_EXTRA=("$@")
fi

JOBS=${HARLIX_TEST_JOBS:-$(nproc)}
BUILD=$ROOT/build-win64
DEPS=$BUILD/deps
TRIPLE=x86_64-w64-mingw32
say() { printf '\n=== %s\n' "$*"; }
fail() { echo "test-windows.sh: $*" >&2; exit 1; }
mkdir -p "$BUILD"

WINE=
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null; then WINE=$(command -v "$w"); break; fi
done
[[ -n $WINE ]] || fail "wine64 is not installed"
command -v $TRIPLE-g++-posix >/dev/null || fail "$TRIPLE-g++-posix is not installed (package mingw-w64)"
# Wine's NTLM package runs winbind's ntlm_auth: the SSPI tests need it.
command -v ntlm_auth >/dev/null || fail "ntlm_auth is not installed (package winbind): the SSPI tests need it"

# ---- wine: a prefix of its own, no display, no messages --------------------------------------
export WINEPREFIX=$BUILD/wine WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install dialogs: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() { "$(dirname "$WINE")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  say "wine prefix (build-win64/wine)"
  timeout 300 "$WINE" wineboot --init </dev/null >"$BUILD/wineboot.log" 2>&1 ||
    { cat "$BUILD/wineboot.log"; fail "wineboot --init failed"; }
fi
# One wine server for the whole stage, its services started before the first test: programs
# started while a fresh server brings its services up were seen to stall at their exit.
"$(dirname "$WINE")/wineserver" -p 2>/dev/null || wineserver -p 2>/dev/null || true
timeout 120 "$WINE" wineboot </dev/null >>"$BUILD/wineboot.log" 2>&1 || true

# ---- GoogleTest for Windows, from the googletest package's sources ---------------------------
if [[ ! -f $DEPS/lib/libgtest.a ]]; then
  say "GoogleTest for Windows (build-win64/deps)"
  cmake -G Ninja -S /usr/src/googletest -B "$BUILD/googletest" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$DEPS" >/dev/null
  ninja -C "$BUILD/googletest" -j "$JOBS" install >/dev/null
fi

# ---- OpenSSL for Windows, from Debian's openssl source package -------------------------------
# Only the libraries are built (no programs, tests or manuals): libcrypto-3-x64.dll and
# libssl-3-x64.dll, the names the TLS channel looks for.
openssl_source() {
  local apt=$BUILD/apt src=$BUILD/src
  rm -rf "$apt" "$src"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$src"
  : >"$apt/empty.list"
  # The system's package sources, as source-package sources.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/parts/system.list"
  done
  local opts=(-o "Dir::Etc::SourceList=$apt/empty.list" -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" -q update >"$apt/update.log" 2>&1 || { cat "$apt/update.log"; return 1; }
  # Newest first; a version whose files a mirror no longer holds is passed over.
  local versions v
  versions=$(apt-cache "${opts[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | sort -r -V)
  [[ -n $versions ]] || { echo "no openssl source package in the package sources"; return 1; }
  for v in $versions; do
    if (cd "$src" && apt-get "${opts[@]}" -q source --download-only "openssl=$v" >"$src/download.log" 2>&1); then
      (cd "$src" && dpkg-source --no-check -x ./*.dsc openssl >/dev/null) && return 0
    fi
    rm -f "$src"/openssl_* 
  done
  cat "$src/download.log"
  return 1
}

build_openssl() {
  openssl_source || return 1
  echo "openssl $(sed -n 's/^Version: //p' "$BUILD"/src/*.dsc)"
  (
    cd "$BUILD/src/openssl"
    ./Configure mingw64 --cross-compile-prefix=$TRIPLE- --prefix="$DEPS" --libdir=lib \
      shared no-tests no-engine no-module >"$BUILD/src/configure.log" 2>&1 &&
      make -j "$JOBS" build_libs >"$BUILD/src/make.log" 2>&1 &&
      make install_dev install_runtime_libs >"$BUILD/src/install.log" 2>&1
  ) || { tail -30 "$BUILD"/src/*.log; return 1; }
}

if [[ ! -f $DEPS/bin/libssl-3-x64.dll ]]; then
  say "OpenSSL for Windows from Debian's openssl source package (build-win64/deps)"
  started=$SECONDS
  build_openssl || fail "no Windows OpenSSL could be built from Debian's openssl source package; the TLS tests need libssl-3-x64.dll and libcrypto-3-x64.dll and cannot run"
  echo "OpenSSL built in $((SECONDS - started)) s"
  rm -rf "$BUILD/src"
fi

# ---- the driver and the tests ----------------------------------------------------------------
FAILED=()
say "Windows build (build-win64/)"
if cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" "-DHARLIX_WINDOWS_DEPS=$DEPS" \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$WINE" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2" >/dev/null; then
  ninja -C "$BUILD" -j "$JOBS" -k 0 || FAILED+=("Windows build")
else
  FAILED+=("Windows configure")
fi

# The 32-bit driver (harlix30.dll) is compiled as a build check only: no 32-bit wine here.
say "32-bit Windows build check (build-win64/win32, harlix30.dll)"
if cmake -G Ninja -S "$ROOT" -B "$BUILD/win32" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-i686.cmake" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2" >/dev/null; then
  ninja -C "$BUILD/win32" -j "$JOBS" || FAILED+=("32-bit Windows build")
else
  FAILED+=("32-bit Windows configure")
fi

# Tests whose expectations are those of the POSIX platforms or of glibc, or that meet a
# limit of wine; each is named with the reason.
EXCLUDED=(
  'RtlSystem\.ProcessPathAndErrorText$'    # errno texts of glibc
  'RtlSystem\.LoadLibraryAndSymbols$'      # ".so" names and the dynamic loader's texts
  'RtlSysUtils\.CaseFoldingPolicy$'        # wine's invariant case table keeps U+0130
  'KyFunctions\.BerlinThroughTheSystemZone$' # the system zone from a TZ zone file
  'PgStartupTest\.VerifyFullWithAWrongHostNameFails$' # wine's sockets refuse IPv4-mapped IPv6 (10051)
  'CodePageEncoding\.FailedWriteLeavesTheArrayAsItWas$'      # glibc's code-page tables
  'CodePageEncoding\.DecomposingCodePagesSizeWhatTheyWrite$' # glibc decomposes, Windows not
  'CodePages/CodePageRoundTrip\.'          # code pages glibc and wine map differently
  'Encodings\.ManyThreadsAskForNewCodePagesAtOnce$' # code pages wine does not have
)
exclude=$(IFS='|'; echo "${EXCLUDED[*]}")

if [[ -f $BUILD/CTestTestfile.cmake ]]; then
  say "Windows tests under wine (build-win64/)"
  HARLIX_PG_REQUIRED=1 ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$JOBS" \
    -E "$exclude" "${CTEST_EXTRA[@]}" || FAILED+=("Windows tests")
fi

if [[ ${#FAILED[@]} -gt 0 ]]; then
  echo "test-windows.sh: FAILED: $(IFS=,; echo "${FAILED[*]}")" >&2
  exit 1
fi
