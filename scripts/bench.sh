#!/usr/bin/env bash
# Builds the micro-benchmarks (bench/*_bench.cpp) as Release into build-bench/ and runs them,
# each with 5 repetitions, printing mean, median, standard deviation and CV per benchmark.
# The JSON results land in build-bench/results/NAME.json, for Google Benchmark's compare.py.
#
#   scripts/bench.sh [--no-install] [NAME...] [-- extra benchmark arguments]
#
#   NAME      run only these programs (KyHash, KyParser_bench, ...); default: all
#   --        the rest goes to every program, e.g. -- --benchmark_filter=Sha256
#
# Benchmarks never run in CI or under ctest: timings depend on the machine and its load.
# Run on an otherwise idle machine and compare numbers taken on the same one. Exits non-zero
# when a benchmark failed its answer check.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=$ROOT/build-bench

INSTALL=1
NAMES=()
EXTRA=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-install) INSTALL=0 ;;
    --) shift; EXTRA=("$@"); break ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option: $1" >&2; exit 2 ;;
    *) NAMES+=("${1%_bench}_bench") ;;
  esac
  shift
done

# Debian packages the benchmarks need.
PACKAGES=(cmake g++ ninja-build libbenchmark-dev libssl-dev libpq-dev postgresql-15 openssl)

. "$ROOT/scripts/packages.sh"

if [[ $INSTALL -eq 1 ]] && command -v dpkg-query >/dev/null; then
  install_missing "${PACKAGES[@]}"
fi

if [[ ${#NAMES[@]} -eq 0 ]]; then
  for src in "$ROOT"/bench/*_bench.cpp; do
    [[ -e $src ]] || continue
    NAMES+=("$(basename "$src" .cpp)")
  done
fi
if [[ ${#NAMES[@]} -eq 0 ]]; then
  echo "bench.sh: no benchmarks in bench/" >&2
  exit 1
fi
for name in "${NAMES[@]}"; do
  if [[ ! -f $ROOT/bench/$name.cpp ]]; then
    echo "bench.sh: no benchmark bench/$name.cpp" >&2
    exit 2
  fi
done

echo "=== building ${NAMES[*]} (Release) in $BUILD"
cmake -G Ninja -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" "${NAMES[@]}"

mkdir -p "$BUILD/results"
# The benchmarks against a server get a throwaway one unless the caller gave one.
needs_server=0
for name in Connect_bench PgSQLReader_bench PgRecordSet_bench FlatApi_bench; do
  [[ " ${NAMES[*]} " == *" $name "* ]] && needs_server=1
done
if [[ $needs_server -eq 1 && -z ${HARLIX_PG_PORT:-} ]]; then
  eval "$(bash "$ROOT/scripts/pg-test-server.sh" start "$BUILD/pgserver")"
  trap 'bash "$ROOT/scripts/pg-test-server.sh" stop "$BUILD/pgserver" >/dev/null' EXIT
fi
status=0
for name in "${NAMES[@]}"; do
  echo
  echo "=== $name"
  "$BUILD/bench/$name" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    "--benchmark_out=$BUILD/results/$name.json" --benchmark_out_format=json "${EXTRA[@]}" || status=1
  # A benchmark whose answer check failed reports an error instead of a time.
  if grep -q '"error_occurred": true' "$BUILD/results/$name.json" 2>/dev/null; then
    echo "bench.sh: $name: a benchmark reported an error (see ERROR OCCURRED above)" >&2
    status=1
  fi
done
exit $status
