#!/usr/bin/env bash
# The background workers at scale: a traffic run over 5,000 sites of 2,000 subscriptions
# on 20 fake agents (goal: under 30 s, at most two statements per subscription) and a
# metrics run over 500 servers, and backup worker cycles over 10,000 active schedules with
# 300,000 old jobs (goals: under 100 ms with nothing due, under 2 s queuing every schedule,
# statements independent of the schedules); release build, throw-away PostgreSQL.
# Usage: bench/workers.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target hostdeck-bench-workers >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-workers.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"
pg_as_owner "$(pg_bindir)/createdb" -h 127.0.0.1 -p "$pgport" -U postgres bench

"$build/bin/hostdeck-bench-workers" "host=127.0.0.1 port=$pgport user=postgres dbname=bench"
