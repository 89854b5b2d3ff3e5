#!/usr/bin/env bash
# The file manager's streamed transfers through the panel (release build, throw-away
# PostgreSQL, in-process fake agent over TLS): throughput and memory growth of a download
# and of an upload (whose spilled part goes to TMPDIR).
# Usage: bench/filemanager.sh [download MiB] [upload MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target hostdeck-bench-filemanager >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-fm.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret-for-the-file-manager APP_ENV=production "$build/bin/hostdeck-bench-filemanager" "${1:-1024}" "${2:-512}"
