#!/usr/bin/env bash
# Naming creates beside 1,000 and 100,000 other owners' names per table (release build,
# throw-away PostgreSQL, the server over a fake agent): p50/p99 of a domain, site, alias and
# zone create and a provisioning, side by side, and the ownership question's own time with
# its plan's sequential scans. BENCH_PLAN=1 prints the plans.
# Usage: bench/naming_creates.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-3}" --target hostdeck-bench-naming velmora-hostdeck >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-naming.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

printf 'machine: load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret-for-naming TMPDIR="$tmp" \
  "$build/bin/hostdeck-bench-naming" "$build/bin/velmora-hostdeck" "$(pg_free_port)" "${1:-40}"
