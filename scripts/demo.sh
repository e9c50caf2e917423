#!/usr/bin/env bash
# Runs a query through the driver against a throwaway PostgreSQL server.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=$(mktemp -d /tmp/harlix-demo.XXXXXXXX)
cleanup() {
  bash "$ROOT/scripts/pg-test-server.sh" stop "$DIR" >/dev/null 2>&1 || true
  rm -rf "$DIR"
}
trap cleanup EXIT

eval "$(bash "$ROOT/scripts/pg-test-server.sh" start "$DIR")"
echo "test server on $HARLIX_PG_HOST:$HARLIX_PG_PORT (TLS) and $HARLIX_PG_HOST:$HARLIX_PG_NOSSL_PORT (plain)"
echo "The driver demo is not built yet."
