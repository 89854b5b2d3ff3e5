#!/usr/bin/env bash
# Administrators' DNS zone list with N zone rows (10,000 unless given) and the same zones on a fake DNS agent
# (release build, throw-away PostgreSQL): latency beside the agent's own, statements per list, serials
# shown, resident memory one list added.
# Usage: bench/dns_list.sh [zones] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target hostdeck-bench-dns >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-dns.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-dns" "${1:-10000}" "${2:-50}"
