#!/usr/bin/env bash
# The server's memory and threads under load (release build, throw-away PostgreSQL, fake
# agent in the driver): resident size during and after one 200 MiB upload, after 16 at once
# and 16 answers of 50,000 items at once, and the thread count under mixed load beside the
# logged pool bounds. Goals: under 16 MiB growth during one upload; back within 32 MiB of the
# idle size 5 s after the last answer; the thread peak under the logged bounds.
# Usage: bench/memory.sh [upload MiB]   (BENCH_SERVER=PROGRAM measures another server build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-3}" --target hostdeck-bench-memory velmora-hostdeck >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-memory.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

printf 'machine: %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret-for-memory TMPDIR="$tmp" \
  "$build/bin/hostdeck-bench-memory" "${BENCH_SERVER:-$build/bin/velmora-hostdeck}" "$(pg_free_port)" "${1:-200}"
printf 'machine after: load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
