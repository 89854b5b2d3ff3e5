#!/usr/bin/env bash
# Slow and hung managed servers over the real server, each a fake agent of its own: 30 site
# creates of 30 customers on an 8 s agent (goal: the server's share answers 201, the rest 503
# at once) with an unrelated writer's worst wait (goal: tens of ms, all 201); a hung server flooded by its customers beside a healthy one (goal: the healthy
# server's customer keeps its medians, no 503); two tenants at their limits with slow reads
# (goal: a quiet customer's p99 within a small multiple of quiet); forty hung servers flooded
# by their customers beside a healthy server's new customer (goal: its medians within a small
# multiple of quiet, no 503); one customer's 12 manual
# backups on a 120 s agent beside another's scheduled job (goal: it starts as when quiet); 16
# webhook owners with hanging endpoints (goal: another owner's webhook and a background task
# within a small multiple of quiet); customers of two, then six, servers flooding domain creates
# while the DNS server takes 2 s per zone (goal: a healthy server's customer's domain creates all
# 201 with their zone, within a small multiple of quiet); 11 own customers x 6 file-manager uploads sending a byte
# every 3 s (goal: a quiet customer's GET /api/v1/sites p50/p99 within a small multiple of
# quiet); two hung servers flooded by their customers plus six customers' slow uploads (goal:
# a healthy server's quiet customer's list and agent reads within a small multiple, no 503); a
# customer holding 16 MiB screenshots its clients never read and 16 MiB file reads its server
# stalls in, then a customer whose server sends 16 MiB file reads steadily, 4 at once (goal:
# another server's customer's 8 MiB file reads all 200 within a small multiple of quiet, the
# resident size within tens of MiB of the answers' parse budget above rest); honest crowds beside
# them: thirty customers of one reseller at one address opening pages (goal: no 429), thirty
# and a hundred customers of one busy healthy server, also beside two hung servers (goal: no
# 503), four customers' slow log downloads beside another customer of their server (goal: all
# 2xx), eighteen untried hung servers before a healthy one (goal: no 503); three, then four,
# customers each reading 16 MiB files their server sends steadily (goal: all 200, the resident
# size within tens of MiB of rest); the DNS server at 2 s per zone while the customers of eight
# other servers flood domain creates (goal: a healthy server's customer's creates all 201, each
# zone made or told pending, all made by the passes over pending creates after the flood).
# BENCH_ROWS=9,10 runs only those rows; HTTP_WORKERS sets the workers the shares are cut from.
# Release build, throw-away PostgreSQL.
# Usage: bench/server_liveness.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
. "$root/scripts/lib/pg.sh"

install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-$(nproc)}" --target hostdeck-bench-server-liveness >/dev/null

tmp=$(mktemp -d /tmp/hostdeck-bench-server-liveness.XXXXXX)
chmod 755 "$tmp"
trap 'pg_stop "$tmp/pg"; rm -rf "$tmp"' EXIT
pgport=$(pg_free_port)
PG_FSYNC=off pg_init "$tmp/pg" trust
PG_FSYNC=off pg_start "$tmp/pg" "$pgport" "$tmp/sock"

DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-server-liveness-0123456789abcdef APP_ENV=production "$build/bin/hostdeck-bench-server-liveness"
