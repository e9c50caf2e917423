#!/usr/bin/env bash
# Runs queries through the driver's flat API against a throwaway PostgreSQL server, as a
# dbExpress application does: the host program harlix-dbx-query loads the framework package,
# whose driver properties make the framework's loader load libharlix41.so and bind its exports.
#   1. installs what is missing (apt-get; as root, or through sudo),
#   2. builds harlix-dbx-query, the package and the driver into build/ (RelWithDebInfo, as
#      scripts/test.sh does),
#   3. starts a throwaway server (scripts/pg-test-server.sh) in a temporary folder,
#   4. runs two queries as role harlix_scram over TLS with sslmode verify-full,
#   5. stops the server, whatever happened.
#
#   scripts/demo.sh [--no-install]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

INSTALL=1
case ${1:-} in
  '') ;;
  --no-install) INSTALL=0 ;;
  -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo.sh: unknown argument: $1" >&2; exit 2 ;;
esac

say() { printf '\n=== %s\n' "$*"; }

# What the build (its CMake files look for GoogleTest and OpenSSL) and the server need.
PACKAGES=(cmake g++ ninja-build libgtest-dev libgmock-dev googletest
  postgresql-15 openssl libssl-dev util-linux)

. "$ROOT/scripts/packages.sh"

[[ $INSTALL -eq 1 ]] && install_missing "${PACKAGES[@]}"

say "build (build/, target harlix-dbx-query)"
# The same settings as scripts/test.sh, so the two share one build folder without reconfiguring.
# The compiler's output is shown only when the build fails.
BUILD_LOG=$(mktemp /tmp/harlix-demo-build.XXXXXXXX)
if ! { cmake -G Ninja -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" &&
  ninja -C "$ROOT/build" harlix-dbx-query; } >"$BUILD_LOG" 2>&1; then
  cat "$BUILD_LOG" >&2
  rm -f "$BUILD_LOG"
  echo "demo.sh: the build failed" >&2
  exit 1
fi
rm -f "$BUILD_LOG"
QUERY=$ROOT/build/tests/package/harlix-dbx-query
echo "built $QUERY"

DIR=$(mktemp -d /tmp/harlix-demo.XXXXXXXX)
cleanup() {
  bash "$ROOT/scripts/pg-test-server.sh" stop "$DIR" >/dev/null 2>&1 || true
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

say "throwaway PostgreSQL server"
# Captured before eval: a failed start must stop the script, not eval half an answer.
SERVER_ENV=$(bash "$ROOT/scripts/pg-test-server.sh" start "$DIR")
eval "$SERVER_ENV"
echo "listening on $HARLIX_PG_HOST:$HARLIX_PG_PORT (TLS); CA $HARLIX_PG_CA"

# The role's password reaches the program through the environment, never its command line.
run_query() {
  printf '\n$ harlix-dbx-query --password-env HARLIX_DEMO_PASSWORD HostName=localhost:%s \\\n' "$HARLIX_PG_PORT"
  printf '    Database=%s User_Name=harlix_scram SSLMode=verify-full SSLCACert=%s' "$HARLIX_PG_DB" "$HARLIX_PG_CA"
  printf ' %s' "${@:1:$#-1}"
  printf ' \\\n    "%s"\n' "${@: -1}"
  HARLIX_DEMO_PASSWORD=pw_scram "$QUERY" --password-env HARLIX_DEMO_PASSWORD \
    "HostName=localhost:$HARLIX_PG_PORT" "Database=$HARLIX_PG_DB" User_Name=harlix_scram \
    SSLMode=verify-full "SSLCACert=$HARLIX_PG_CA" "$@"
}

say "queries through the driver"
run_query 'SELECT n, md5(n::text) AS hash, n * 1.5 AS half_again FROM generate_series(1,5) n'
run_query --param 'row ' --param 3 'SELECT g, ? || g AS label FROM generate_series(1, CAST(? AS int)) g'
run_query 'SELECT version()'

printf '\ndemo.sh: done; stopping the server.\n'
