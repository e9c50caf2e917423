#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (-fsanitize=fuzzer,address; the
# library itself with fuzzer-no-link so the decoders are instrumented) and runs each for a
# bounded time, starting from its seed corpus.
#
#   scripts/fuzz.sh [--time SECONDS] [--build DIR] [--target NAME]...
#
#   --time    seconds per target (default 60)
#   --build   build folder (default build-fuzz/)
#   --target  only this target (default: every target in tests/fuzz/corpus/)
#
# New corpus entries go to BUILD/corpus/<target>/ (the seeds in the tree stay as they are);
# crashers to BUILD/crashes/<target>/ - copy a crasher into tests/fuzz/corpus/<target>/ once
# it is fixed so the replay test keeps it. Exits non-zero when a target found a crash.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_PER_TARGET=60
BUILD=$ROOT/build-fuzz
TARGETS=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --time) SECONDS_PER_TARGET=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --target) TARGETS+=("$2"); shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fuzz.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed" >&2; exit 1; }
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  for dir in "$ROOT"/tests/fuzz/corpus/*/; do TARGETS+=("$(basename "$dir")"); done
fi

FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,fuzzer-no-link"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHARLIX_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$FLAGS" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address >/dev/null
ninja -C "$BUILD" "${TARGETS[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
status=0
for target in "${TARGETS[@]}"; do
  corpus=$BUILD/corpus/$target
  crashes=$BUILD/crashes/$target
  mkdir -p "$corpus" "$crashes"
  echo "fuzz.sh: $target for ${SECONDS_PER_TARGET}s"
  # rss_limit_mb: an input that makes the decoder allocate without bound is a finding too.
  if ! "$BUILD/tests/fuzz/${target}_fuzz" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$ROOT/tests/fuzz/corpus/$target"; then
    echo "fuzz.sh: $target FAILED; inputs in $crashes" >&2
    status=1
  fi
done
exit $status
