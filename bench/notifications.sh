#!/usr/bin/env bash
# The notification send log (a page of 25 from 100,000 rows, plain and searched: p99 under
# 30 ms with two statements) and a notification worker run over 10,000 subscriptions and
# 10,000 domains all mailed today (under 1 s, statements independent of the rows); release
# build, throw-away PostgreSQL.
# Usage: bench/notifications.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target hostdeck-bench-notifications >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-notifications.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"
pg_as_owner "$(pg_bindir)/createdb" -h 127.0.0.1 -p "$pgport" -U postgres bench

"$build/bin/hostdeck-bench-notifications" "host=127.0.0.1 port=$pgport user=postgres dbname=bench"
