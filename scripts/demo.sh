#!/usr/bin/env bash
# Runs queries through the driver's protocol engine against a throwaway PostgreSQL server:
#   1. installs what is missing (apt-get; as root, or through sudo),
#   2. builds the harlix-query program into build/ (RelWithDebInfo, as scripts/test.sh does),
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

say "build (build/, target harlix-query)"
# The same settings as scripts/test.sh, so the two share one build folder without reconfiguring.
# The compiler's output is shown only when the build fails.
BUILD_LOG=$(mktemp /tmp/harlix-demo-build.XXXXXXXX)
if ! { cmake -G Ninja -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g" &&
  ninja -C "$ROOT/build" harlix-query; } >"$BUILD_LOG" 2>&1; then
  cat "$BUILD_LOG" >&2
  rm -f "$BUILD_LOG"
  echo "demo.sh: the build failed" >&2
  exit 1
fi
rm -f "$BUILD_LOG"
QUERY=$ROOT/build/tests/harlix-query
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
  local sql=$1
  printf '\n$ harlix-query --host localhost --port %s --user harlix_scram --password-env HARLIX_DEMO_PASSWORD \\\n' "$HARLIX_PG_PORT"
  printf '    --database %s --sslmode verify-full --ca %s \\\n    "%s"\n' "$HARLIX_PG_DB" "$HARLIX_PG_CA" "$sql"
  HARLIX_DEMO_PASSWORD=pw_scram "$QUERY" --host localhost --port "$HARLIX_PG_PORT" --user harlix_scram \
    --password-env HARLIX_DEMO_PASSWORD --database "$HARLIX_PG_DB" --sslmode verify-full --ca "$HARLIX_PG_CA" \
    "$sql"
}

say "queries through the driver"
run_query 'SELECT n, md5(n::text) AS hash, now() - now() AS zero FROM generate_series(1,5) n'
run_query 'SELECT version()'

printf '\ndemo.sh: done; stopping the server.\n'
