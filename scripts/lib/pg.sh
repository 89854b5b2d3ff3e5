# A private PostgreSQL cluster: initdb, start, stop. As root, the cluster runs as the
# unprivileged "postgres" user.

pg_bindir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  echo "$d"
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_free_port: prints a TCP port on 127.0.0.1 nobody listens on.
pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $(( 20000 + RANDOM % 20000 ))
}

# pg_init DATADIR AUTH: creates the cluster when DATADIR holds none.
# AUTH is "trust" (tests) or "scram" (local use with a password).
pg_init() {
  local data=$1 auth=$2 bin
  bin=$(pg_bindir) || return 1
  [ -f "$data/PG_VERSION" ] && return 0
  mkdir -p "$data"
  chmod 700 "$data"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data" "$(dirname "$data")"
  if [ "$auth" = trust ]; then
    pg_as_owner "$bin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  else
    pg_as_owner "$bin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
}

# pg_start DATADIR PORT SOCKETDIR
pg_start() {
  local data=$1 port=$2 sock=$3 bin
  bin=$(pg_bindir) || return 1
  mkdir -p "$sock"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$sock"
  chmod 700 "$sock"
  pg_as_owner "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=${PG_FSYNC:-on}" start >/dev/null
}

pg_stop() {
  local data=$1 bin
  bin=$(pg_bindir) || return 0
  [ -f "$data/postmaster.pid" ] || return 0
  pg_as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_psql SOCKETDIR PORT SQL...
pg_psql() {
  local sock=$1 port=$2
  shift 2
  pg_as_owner psql -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres -d postgres "$@"
}
