#!/usr/bin/env bash
# Administrators' domain list with 100,000 domains (release build, throw-away PostgreSQL): p50 and
# p99 of one page of 50 with a search and a sort, statements per list.
# Usage: bench/domain_list.sh [domains] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target hostdeck-bench-domains >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-domains.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-domains" "${1:-100000}" "${2:-200}"
