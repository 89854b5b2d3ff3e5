#!/usr/bin/env bash
# Server placement with 500 servers and 100,000 sites (release build, throw-away PostgreSQL):
# SuggestServers latency and statements per call.
# Usage: bench/placement.sh [servers] [sites] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-placement >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-placement.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-placement" "${1:-500}" "${2:-100000}" "${3:-200}"
