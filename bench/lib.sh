# Shared set-up of the HTTP benchmarks: a release build, a throw-away PostgreSQL and a
# running server. Source it, then call bench_start; bench_wrk NAME URL [wrk args...] runs
# one scenario and prints requests/s and p99 latency.
set -euo pipefail
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$bench_root/scripts/lib/deps.sh"
. "$bench_root/scripts/lib/pg.sh"

bench_start() {
  install_deps wrk curl
  bench_build=${BUILD_DIR:-$bench_root/build-bench}
  cmake -S "$bench_root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
  cmake --build "$bench_build" -j "$(nproc)" >/dev/null
  bench_tmp=$(mktemp -d /tmp/hostdeck-bench.XXXXXX)
  chmod 755 "$bench_tmp"
  trap bench_stop EXIT
  local pgport
  pgport=$(pg_free_port)
  PG_FSYNC=off pg_init "$bench_tmp/pg" trust
  PG_FSYNC=off pg_start "$bench_tmp/pg" "$pgport" "$bench_tmp/sock"
  bench_port=$(pg_free_port)
  DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
    JWT_SECRET=bench-secret SERVER_PORT=$bench_port APP_ENV=production \
    "$bench_build/bin/velmora-hostdeck" > "$bench_tmp/server.log" 2>&1 &
  bench_pid=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$bench_port/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "server did not start; log:" >&2
  cat "$bench_tmp/server.log" >&2
  return 1
}

bench_stop() {
  bench_router_stop
  [ -n "${bench_pid:-}" ] && kill -TERM "$bench_pid" 2>/dev/null && wait "$bench_pid" 2>/dev/null || true
  pg_stop "$bench_tmp/pg"
  rm -rf "$bench_tmp"
}

# bench_wrk NAME URL [extra wrk args]: keep-alive, 64 connections, 2 threads, 10 s.
bench_wrk() { bench_wrk_c 64 "$@"; }

# bench_wrk_c CONNECTIONS NAME URL [extra wrk args]
bench_wrk_c() {
  local conns=$1 name=$2 url=$3
  shift 3
  local out rps p99
  out=$(wrk -t2 -c"$conns" -d"${BENCH_SECONDS:-10}"s --latency "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %8s\n' "$name" "$rps" "$p99"
}

bench_rss() {
  printf '%-34s %12s\n' "server peak RSS" "$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$bench_pid/status")"
}

# bench_router_start bare|router: the benchmark server (bench/router_server.cpp) on
# $bench_router_port; "router" writes its request log to $bench_tmp/router.log.
bench_router_start() {
  bench_router_stop
  bench_router_port=$(pg_free_port)
  "$bench_build/bin/hostdeck-bench-router" "$1" "$bench_router_port" > "$bench_tmp/router-$1.log" 2>&1 &
  bench_router_pid=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$bench_router_port/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "benchmark server ($1) did not start" >&2
  return 1
}

bench_router_stop() {
  if [ -n "${bench_router_pid:-}" ]; then
    kill -TERM "$bench_router_pid" 2>/dev/null && wait "$bench_router_pid" 2>/dev/null || true
    bench_router_pid=
  fi
}
