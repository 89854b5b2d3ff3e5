#!/usr/bin/env bash
# The administrators' mailbox list against 100,000 rows (10,000 customers): a page of 50 with
# a search, two statements per page (goal: p99 under 20 ms), and the used-space refresh of
# 200 addresses (one agent call, one statement). Release build, throw-away PostgreSQL.
# Usage: bench/mailboxes.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target hostdeck-bench-mailboxes >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-mail.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production "$build/bin/hostdeck-bench-mailboxes" "${1:-200}"
