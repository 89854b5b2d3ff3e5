#!/usr/bin/env bash
# Claims under load over the real server with a fake agent answering every create after
# 2 s: 30 sites of 30 customers under one registrable domain against 30 under separate ones
# (goal: within 1.5x, no 500), and another customer's and an administrator's latency quiet
# and while one customer floods every claiming create route, reads that wait on its agent
# and sign-ins from its address (goal: p99 within a small multiple of quiet; the flooder
# gets 409/429/503, never 500). Release build, throw-away PostgreSQL.
# Usage: bench/liveness.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-$(nproc)}" --target hostdeck-bench-liveness >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-liveness.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-liveness-secret-0123456789abcdef APP_ENV=production "$build/bin/hostdeck-bench-liveness"
