#!/usr/bin/env bash
# Throwaway PostgreSQL 15 servers for the pg tests.
#
#   scripts/pg-test-server.sh start DIR   start both clusters; prints `export VAR='...'` lines
#                                         (also written to DIR/env), everything else on stderr
#   scripts/pg-test-server.sh stop DIR    stop them and remove their data (logs stay in DIR)
#
#   eval "$(scripts/pg-test-server.sh start /tmp/pg-me)"
#
# Two clusters on 127.0.0.1, each on a free port of its own: the main one with ssl=on and a
# generated certificate authority, a second one with ssl=off. Both have one role per login
# method and a UTF8 and a LATIN1 database:
#   harlix_trust                     trust (superuser, for test setup)
#   harlix_password / pw_password    password (cleartext)
#   harlix_md5      / pw_md5         md5, stored as an md5 hash
#   harlix_scram    / pw_scram       scram-sha-256
#   harlix_ssl      / pw_ssl         scram-sha-256, TLS connections only
#   harlix_cert                      client certificate (HARLIX_PG_CLIENT_CERT/KEY), TLS only
# The server refuses to run as root, so under root it runs as the system user harlixpg.
set -euo pipefail

PG_BIN=${HARLIX_PG_BIN:-/usr/lib/postgresql/15/bin}
PG_USER_NAME=harlixpg
SUPERUSER=postgres

log() { printf 'pg-test-server: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }
set -E
trap 'log "error: $BASH_COMMAND failed (in ${FUNCNAME[*]:-main})"' ERR

usage() {
  cat >&2 <<'EOF'
usage: pg-test-server.sh start DIR   start the test servers, print their settings as export lines
       pg-test-server.sh stop DIR    stop them and remove their data
EOF
  exit 2
}

# Single-quoted for the shell: eval-safe whatever the value holds.
shell_quote() {
  local s=${1//\'/\'\\\'\'}
  printf "'%s'" "$s"
}

# The user the server runs as.
pg_user() {
  if [[ $(id -u) -eq 0 ]]; then echo "$PG_USER_NAME"; else id -un; fi
}

# Runs a command as the server's user, from a folder that user can enter.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    (cd / && runuser -u "$PG_USER_NAME" -- "$@")
  else
    (cd / && "$@")
  fi
}

ensure_pg_user() {
  [[ $(id -u) -eq 0 ]] || return 0
  id -u "$PG_USER_NAME" >/dev/null 2>&1 && return 0
  # Several starts may race here; the lock keeps useradd from failing on a half-made user.
  (
    flock 9
    if ! id -u "$PG_USER_NAME" >/dev/null 2>&1; then
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$PG_USER_NAME" >&2
    fi
  ) 9>/tmp/.harlix-pg-useradd.lock
  id -u "$PG_USER_NAME" >/dev/null 2>&1 || die "could not create user $PG_USER_NAME"
}

# Folder holding the clusters for control folder $1: the folder itself when the server's user
# can reach it and socket paths stay short, otherwise a fresh folder under /tmp recorded in
# DIR/base. Only the subfolders made here change owner.
choose_base() {
  local dir=$1 base
  if [[ ${#dir} -le 70 ]] && as_pg test -x "$dir" 2>/dev/null; then
    base=$dir
  else
    base=$(mktemp -d /tmp/harlix-pg.XXXXXXXX)
    chmod 755 "$base"
  fi
  local sub
  for sub in main nossl logs; do
    mkdir -p "$base/$sub"
    chown "$(pg_user)": "$base/$sub"
  done
  chmod 700 "$base/main" "$base/nossl"
  chmod 755 "$base/logs"
  echo "$base"
}

make_certs() {
  local certs=$1
  mkdir -p "$certs"
  cat >"$certs/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  local cnf=$certs/openssl.cnf
  (
    cd "$certs"
    umask 077
    for ca in ca foreign-ca; do
      local cn="Harlix Test CA"
      [[ $ca == foreign-ca ]] && cn="Harlix Foreign Test CA"
      openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 -config "$cnf" \
        -extensions ca -subj "/CN=$cn" -keyout "$ca.key" -out "$ca.crt" 2>/dev/null
    done
    openssl req -new -newkey rsa:2048 -nodes -sha256 -config "$cnf" -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    openssl x509 -req -sha256 -days 825 -in server.csr -CA ca.crt -CAkey ca.key \
      -set_serial "0x$(openssl rand -hex 8)" -extfile "$cnf" -extensions server \
      -out server.crt 2>/dev/null
    openssl req -new -newkey rsa:2048 -nodes -sha256 -config "$cnf" -subj "/CN=harlix_cert" \
      -keyout client.key -out client.csr 2>/dev/null
    openssl x509 -req -sha256 -days 825 -in client.csr -CA ca.crt -CAkey ca.key \
      -set_serial "0x$(openssl rand -hex 8)" -extfile "$cnf" -extensions client \
      -out client.crt 2>/dev/null
    rm -f server.csr client.csr
    chmod 644 ./*.crt
  )
  openssl verify -CAfile "$certs/ca.crt" "$certs/server.crt" >/dev/null ||
    die "generated server certificate does not verify"
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    # Below the usual ephemeral range, so client sockets rarely hold it.
    port=$(shuf -i 20000-32000 -n 1)
    # Something answering there: try another.
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "no free port found"
}

# init_cluster NAME SSL(on|off)
init_cluster() {
  local name=$1 ssl=$2
  local data=$BASE/$name
  as_pg "$PG_BIN/initdb" -D "$data" -U "$SUPERUSER" -A trust -E UTF8 --locale=C -N \
    >"$BASE/logs/$name-initdb.log" 2>&1 || { cat "$BASE/logs/$name-initdb.log" >&2; die "initdb failed for $name"; }
  if [[ $ssl == on ]]; then
    local f
    for f in server.crt server.key ca.crt; do
      cp "$BASE/certs/$f" "$data/$f"
      chown "$(pg_user)": "$data/$f"
    done
    chmod 600 "$data/server.key"
  fi
  echo "include = 'harlix.conf'" | as_pg tee -a "$data/postgresql.conf" >/dev/null

  # Login rules: first match wins.
  {
    echo "# TYPE    DATABASE USER            ADDRESS        METHOD"
    echo "local     all      all                            trust"
    if [[ $ssl == on ]]; then
      echo "hostssl   all      harlix_ssl      127.0.0.1/32   scram-sha-256"
      echo "hostssl   all      harlix_cert     127.0.0.1/32   cert"
    fi
    echo "host      all      harlix_ssl      127.0.0.1/32   reject"
    echo "host      all      harlix_cert     127.0.0.1/32   reject"
    echo "host      all      harlix_trust    127.0.0.1/32   trust"
    echo "host      all      harlix_password 127.0.0.1/32   password"
    echo "host      all      harlix_md5      127.0.0.1/32   md5"
    echo "host      all      harlix_scram    127.0.0.1/32   scram-sha-256"
    echo "host      all      all             127.0.0.1/32   reject"
  } | as_pg tee "$data/pg_hba.conf" >/dev/null
}

# write_conf NAME SSL PORT
write_conf() {
  local name=$1 ssl=$2 port=$3
  local data=$BASE/$name
  {
    echo "port = $port"
    echo "listen_addresses = '127.0.0.1'"
    echo "unix_socket_directories = '$data'"
    echo "max_connections = 300"
    echo "fsync = off"
    echo "synchronous_commit = off"
    echo "full_page_writes = off"
    echo "password_encryption = 'scram-sha-256'"
    echo "log_destination = 'stderr'"
    echo "logging_collector = off"
    echo "log_statement = 'all'"
    echo "log_connections = on"
    echo "log_disconnections = on"
    echo "log_line_prefix = '%m [%p] %q%u@%d '"
    echo "lc_messages = 'C'"
    echo "timezone = 'UTC'"
    echo "ssl = $ssl"
    if [[ $ssl == on ]]; then
      echo "ssl_cert_file = 'server.crt'"
      echo "ssl_key_file = 'server.key'"
      echo "ssl_ca_file = 'ca.crt'"
    fi
  } | as_pg tee "$data/harlix.conf" >/dev/null
}

# start_cluster NAME SSL; sets PORT
start_cluster() {
  local name=$1 ssl=$2
  local data=$BASE/$name logfile=$BASE/logs/$name.log
  local attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    PORT=$(free_port)
    write_conf "$name" "$ssl" "$PORT"
    as_pg touch "$logfile"
    chmod 644 "$logfile" 2>/dev/null || true
    local mark
    mark=$(wc -l <"$logfile")
    if as_pg "$PG_BIN/pg_ctl" -D "$data" -l "$logfile" -w -t 60 start >/dev/null 2>&1; then
      log "$name cluster listening on 127.0.0.1:$PORT"
      return
    fi
    if tail -n +"$((mark + 1))" "$logfile" | grep -q -e 'could not bind' -e 'Address already in use'; then
      log "port $PORT taken, trying another (attempt $attempt)"
      continue
    fi
    tail -n 30 "$logfile" >&2 || true
    die "$name cluster did not start"
  done
  die "$name cluster: no port could be bound"
}

psql_super() {
  local name=$1 port=$2 db=$3
  shift 3
  as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$BASE/$name" -p "$port" -U "$SUPERUSER" -d "$db" "$@"
}

setup_cluster() {
  local name=$1 port=$2
  psql_super "$name" "$port" postgres >&2 <<'EOF'
SET password_encryption = 'scram-sha-256';
CREATE ROLE harlix_trust LOGIN SUPERUSER;
CREATE ROLE harlix_password LOGIN PASSWORD 'pw_password';
CREATE ROLE harlix_scram LOGIN PASSWORD 'pw_scram';
CREATE ROLE harlix_ssl LOGIN PASSWORD 'pw_ssl';
CREATE ROLE harlix_cert LOGIN;
SET password_encryption = 'md5';
CREATE ROLE harlix_md5 LOGIN PASSWORD 'pw_md5';
CREATE DATABASE harlix_utf8 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
CREATE DATABASE harlix_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
EOF
  local db
  for db in harlix_utf8 harlix_latin1; do
    # PostgreSQL 15 no longer lets every role create objects in public.
    psql_super "$name" "$port" "$db" -c 'GRANT ALL ON SCHEMA public TO PUBLIC' >&2
  done
  # Each password role must hold the hash its login method needs.
  local stored
  stored=$(psql_super "$name" "$port" postgres -At -c \
    "SELECT string_agg(rolname || '=' || split_part(rolpassword, '\$', 1), ' ' ORDER BY rolname)
       FROM pg_authid WHERE rolname IN ('harlix_md5', 'harlix_scram', 'harlix_ssl', 'harlix_password')")
  [[ $stored =~ harlix_md5=md5[0-9a-f]{32}( |$) ]] ||
    die "harlix_md5 does not hold an md5 hash: $stored"
  [[ $stored == *"harlix_scram=SCRAM-SHA-256"* && $stored == *"harlix_ssl=SCRAM-SHA-256"* ]] ||
    die "scram roles do not hold scram hashes: $stored"
}

stop_base() {
  local base=$1 name
  for name in main nossl; do
    local data=$base/$name
    [[ -f $data/PG_VERSION ]] || continue
    if [[ -f $data/postmaster.pid ]]; then
      if ! as_pg "$PG_BIN/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null 2>&1; then
        local pid
        pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
        if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
          log "$name cluster did not stop in time; sending SIGQUIT to $pid"
          kill -QUIT "$pid" 2>/dev/null || true
          sleep 1
        fi
      fi
    fi
  done
}

cmd_stop() {
  local dir=$1
  [[ -d $dir ]] || { log "nothing to stop in $dir"; return 0; }
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/env"
  local base=$dir
  if [[ -f $dir/base ]]; then base=$(<"$dir/base"); fi
  stop_base "$base"
  if [[ $base != "$dir" ]]; then
    mkdir -p "$dir/logs"
    cp "$base"/logs/*.log "$dir/logs/" 2>/dev/null || true
    if [[ $base == /tmp/harlix-pg.* ]]; then rm -rf "$base"; fi
    rm -f "$dir/base"
  fi
  rm -rf "$dir/main" "$dir/nossl" "$dir/certs"
  log "stopped ($dir)"
}

cmd_start() {
  local dir=$1
  [[ -x $PG_BIN/postgres ]] || die "PostgreSQL 15 is not installed ($PG_BIN/postgres missing)"
  command -v openssl >/dev/null || die "openssl is not installed"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # A server left over from an interrupted run goes first.
  if [[ -f $dir/base || -d $dir/main || -d $dir/nossl ]]; then
    cmd_stop "$dir" 2>/dev/null || true
  fi
  rm -rf "$dir/logs"
  ensure_pg_user
  BASE=$(choose_base "$dir")
  if [[ $BASE != "$dir" ]]; then echo "$BASE" >"$dir/base"; fi

  # A start that fails half-way leaves no server running.
  trap 'stop_base "$BASE"' EXIT
  make_certs "$BASE/certs"
  init_cluster main on
  init_cluster nossl off
  start_cluster main on
  local main_port=$PORT
  start_cluster nossl off
  local nossl_port=$PORT
  setup_cluster main "$main_port"
  setup_cluster nossl "$nossl_port"
  trap - EXIT

  local env_tmp=$dir/env.tmp
  {
    local pair
    for pair in \
      "HARLIX_PG_HOST=127.0.0.1" \
      "HARLIX_PG_PORT=$main_port" \
      "HARLIX_PG_NOSSL_PORT=$nossl_port" \
      "HARLIX_PG_CA=$BASE/certs/ca.crt" \
      "HARLIX_PG_FOREIGN_CA=$BASE/certs/foreign-ca.crt" \
      "HARLIX_PG_SERVER_CERT=$BASE/certs/server.crt" \
      "HARLIX_PG_CLIENT_CERT=$BASE/certs/client.crt" \
      "HARLIX_PG_CLIENT_KEY=$BASE/certs/client.key" \
      "HARLIX_PG_LOG=$BASE/logs/main.log" \
      "HARLIX_PG_NOSSL_LOG=$BASE/logs/nossl.log" \
      "HARLIX_PG_DB=harlix_utf8" \
      "HARLIX_PG_DB_LATIN1=harlix_latin1"; do
      printf 'export %s=%s\n' "${pair%%=*}" "$(shell_quote "${pair#*=}")"
    done
  } >"$env_tmp"
  mv "$env_tmp" "$dir/env"
  cat "$dir/env"
}

[[ $# -eq 2 ]] || usage
case $1 in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  *) usage ;;
esac
