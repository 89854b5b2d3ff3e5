#!/usr/bin/env bash
# Database steps of the start-up (schema migration, repairs, fix-ups, DNS seed check): the
# time from "database connected" to "database migrations applied" in the server's own log,
# on a fresh database (first start) and on an up-to-date one (every later start), release
# build, throw-away PostgreSQL. Usage: bench/migrate.sh   (BENCH_STARTS=N later starts, default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

install_deps curl
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-migrate.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"
pg_as_owner "$(pg_bindir)/createdb" -h 127.0.0.1 -p "$pgport" -U postgres bench

# one_start LOGFILE: runs the server until it listens, then stops it.
one_start() {
  local log=$1 port pid
  port=$(pg_free_port)
  DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=bench DB_SSLMODE=disable \
    JWT_SECRET=bench-secret SERVER_PORT=$port APP_ENV=production \
    "$build/bin/velmora-hostdeck" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q '"HTTP server listening"' "$log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.05
  done
  kill -TERM "$pid"
  wait "$pid" || true
}

# Prints the milliseconds between the two log lines.
interval() {
  python3 - "$1" <<'EOF'
import json, sys
from datetime import datetime
t = {}
for line in open(sys.argv[1]):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    if rec.get("msg") in ("database connected", "database migrations applied"):
        t[rec["msg"]] = datetime.fromisoformat(rec["time"].replace("Z", "+00:00"))
print("%.2f" % ((t["database migrations applied"] - t["database connected"]).total_seconds() * 1000))
EOF
}

one_start "$tmp/first.log"
printf '%-34s %8s ms\n' "first start (49 tables, seed)" "$(interval "$tmp/first.log")"

times=()
for i in $(seq 1 "${BENCH_STARTS:-10}"); do
  one_start "$tmp/later.$i.log"
  times+=("$(interval "$tmp/later.$i.log")")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v n="${#times[@]}" '
  { v[NR] = $1 }
  END { printf "%-34s %8s ms (min %s, max %s, %d starts)\n", "later start, up to date (median)", v[int((n + 1) / 2)], v[1], v[n], n }'
