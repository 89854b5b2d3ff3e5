#!/usr/bin/env bash
# The server list over 500 rows against fake agents, one of them hung (release build,
# throw-away PostgreSQL): statements per listing, latency, the hung agent's cost.
# Usage: bench/server_list.sh [servers] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-servers >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-servers.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-servers" "${1:-500}" "${2:-20}"
