#!/usr/bin/env bash
# The certificate registry: reconcile over 50,000 rows and 3 mail servers, the TLS health
# route over 200 rows, 50 of them silent (release build, throw-away PostgreSQL).
# Usage: bench/tls.sh [registry rows]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-tls >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-tls.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-tls" "${1:-50000}"
