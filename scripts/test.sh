#!/usr/bin/env bash
# Runs the whole test suite on a Debian 12 machine with one command:
#   1. installs what is missing (apt-get; as root, or through sudo),
#   2. builds into build/ (RelWithDebInfo, assertions on) and runs ctest: unit tests and the
#      pg tests, for which ctest starts and stops throwaway PostgreSQL servers
#      (scripts/pg-test-server.sh, fixture pgserver) and builds a comma-decimal locale when
#      none is installed (scripts/comma-locale.sh, fixture commalocale),
#   3. builds into build-asan/ with AddressSanitizer and UndefinedBehaviorSanitizer and runs
#      ctest there too,
#   4. builds the unit tests that exercise threads into build-tsan/ with ThreadSanitizer
#      (target thread-tests) and runs them,
#   5. runs scripts/test-fuzz.sh when that exists (fuzz target replay),
#   6. cross-builds the driver DLL and the unit and pg tests for 64-bit Windows with
#      mingw-w64 into build-win64/ and runs them with ctest under wine
#      (scripts/test-windows.sh).
#
#   scripts/test.sh [--no-install] [--no-sanitize] [--no-tsan] [--no-windows] [-- extra ctest arguments]
#   (--no-sanitize skips both sanitizer stages, --no-tsan only the ThreadSanitizer one,
#   --no-windows the Windows stage)
#
# Exits non-zero when anything failed; every stage runs even when an earlier one fails.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

INSTALL=1
SANITIZE=1
TSAN=1
WINDOWS=1
CTEST_EXTRA=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-install) INSTALL=0 ;;
    --no-sanitize) SANITIZE=0; TSAN=0 ;;
    --no-tsan) TSAN=0 ;;
    --no-windows) WINDOWS=0 ;;
    --) shift; CTEST_EXTRA=("$@"); break ;;
    -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

JOBS=${HARLIX_TEST_JOBS:-$(nproc)}
say() { printf '\n=== %s\n' "$*"; }

# Debian packages the build and the tests need.
PACKAGES=(cmake g++ ninja-build libgtest-dev libgmock-dev googletest
  postgresql-15 openssl libssl-dev clang libclang-rt-14-dev util-linux locales)
# The Windows stage: the cross compilers, wine, what building Debian's openssl source
# package for Windows takes, and winbind's ntlm_auth (wine's NTLM package for the SSPI tests).
[[ $WINDOWS -eq 1 ]] && PACKAGES+=(mingw-w64 wine64 dpkg-dev make perl winbind)

. "$ROOT/scripts/packages.sh"

# build DIR BUILD_TYPE_FLAGS [cmake options...]
build() {
  local dir=$1 flags=$2
  shift 2
  cmake -G Ninja -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "$@" &&
    ninja -C "$dir" -j "$JOBS" -k 0
}

run_ctest() {
  local dir=$1
  # HARLIX_PG_REQUIRED: a pg test that finds no server fails instead of skipping; likewise
  # HARLIX_LOCALE_REQUIRED for the comma-decimal locale (built by ctest from `locales`).
  HARLIX_PG_REQUIRED=1 HARLIX_LOCALE_REQUIRED=1 ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$JOBS" "${CTEST_EXTRA[@]}"
}

# LeakSanitizer needs ptrace-free, unrestricted processes; where it cannot run, leak checks
# are off and the rest of AddressSanitizer stays on.
leak_checks_work() {
  local probe
  probe=$(mktemp -d)
  printf 'int main() { return 0; }\n' >"$probe/p.cpp"
  local ok=1
  if g++ -fsanitize=address "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    ASAN_OPTIONS=detect_leaks=1 "$probe/p" >/dev/null 2>&1 || ok=0
  else
    ok=0
  fi
  rm -rf "$probe"
  [[ $ok -eq 1 ]]
}

[[ $INSTALL -eq 1 ]] && install_missing "${PACKAGES[@]}"

FAILED=()

# A failed build still runs the tests that did build, so one broken unit hides no others.
say "build (build/)"
build "$ROOT/build" "-O2 -g" || FAILED+=("build in build/")
if [[ -f $ROOT/build/CTestTestfile.cmake ]]; then
  say "tests (build/)"
  run_ctest "$ROOT/build" || FAILED+=("tests in build/")
fi

if [[ $SANITIZE -eq 1 ]]; then
  leaks=1
  leak_checks_work || leaks=0
  [[ $leaks -eq 0 ]] && echo "test.sh: LeakSanitizer does not work here; leak checks off"
  export ASAN_OPTIONS="detect_leaks=$leaks:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  say "sanitizer build (build-asan/)"
  build "$ROOT/build-asan" "-O1 -g" -DHARLIX_SANITIZE=ON || FAILED+=("build in build-asan/")
  if [[ -f $ROOT/build-asan/CTestTestfile.cmake ]]; then
    say "sanitizer tests (build-asan/)"
    run_ctest "$ROOT/build-asan" || FAILED+=("tests in build-asan/")
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# ---- ThreadSanitizer stage ----------------------------------------------------------------
# Only the unit tests that exercise threads are built (CMake target thread-tests) and run
# (their ctest label threads).

# Prints the command prefix under which a ThreadSanitizer program runs here: nothing, or
# setarch -R where the address-space layout randomisation is too wide for its shadow
# memory. Fails when it runs neither way.
tsan_runner() {
  local probe
  probe=$(mktemp -d)
  printf '#include <thread>\nint main() { int x = 0; std::thread t([&] { x = 1; }); t.join(); return x - 1; }\n' \
    >"$probe/p.cpp"
  local rc=1
  if g++ -fsanitize=thread -pthread "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    if "$probe/p" >/dev/null 2>&1; then
      rc=0
    elif setarch "$(uname -m)" -R "$probe/p" >/dev/null 2>&1; then
      echo "setarch $(uname -m) -R"
      rc=0
    fi
  fi
  rm -rf "$probe"
  return $rc
}

if [[ $TSAN -eq 1 ]]; then
  say "thread sanitizer build (build-tsan/, target thread-tests)"
  if runner=$(tsan_runner); then
    if cmake -G Ninja -S "$ROOT" -B "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" \
      -DHARLIX_TSAN=ON && ninja -C "$ROOT/build-tsan" -j "$JOBS" thread-tests; then
      say "thread sanitizer tests (build-tsan/)"
      # A filter of the caller's may leave none of these tests: that is no failure here.
      no_tests=error
      [[ ${#CTEST_EXTRA[@]} -gt 0 ]] && no_tests=ignore
      # shellcheck disable=SC2086 # the runner prefix is empty or a few words
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        $runner ctest --test-dir "$ROOT/build-tsan" --output-on-failure --no-tests=$no_tests \
        -L threads -j "$JOBS" "${CTEST_EXTRA[@]}" || FAILED+=("tests in build-tsan/")
    else
      FAILED+=("build in build-tsan/")
    fi
  else
    echo "test.sh: ThreadSanitizer programs do not run on this machine"
    FAILED+=("ThreadSanitizer unavailable")
  fi
fi

# Hook for the fuzz targets' replay and smoke runs.
if [[ -f $ROOT/scripts/test-fuzz.sh ]]; then
  say "fuzz targets"
  bash "$ROOT/scripts/test-fuzz.sh" || FAILED+=("fuzz targets")
fi

# ---- Windows stage ---------------------------------------------------------------------------
if [[ $WINDOWS -eq 1 ]]; then
  say "Windows stage (build-win64/, mingw-w64 and wine)"
  windows_started=$SECONDS
  bash "$ROOT/scripts/test-windows.sh" -- "${CTEST_EXTRA[@]}" || FAILED+=("Windows stage")
  echo "test.sh: Windows stage took $((SECONDS - windows_started)) s"
fi

if [[ ${#FAILED[@]} -gt 0 ]]; then
  printf '\ntest.sh: FAILED: %s\n' "$(IFS=,; echo "${FAILED[*]}")"
  exit 1
fi
printf '\ntest.sh: all suites passed\n'
