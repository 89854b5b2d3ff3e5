#!/usr/bin/env bash
# WordPress migration and export through the real server (release build, throw-away
# PostgreSQL) against the fake agent over loopback TLS: a backup of the given size migrated
# through the multipart route, then a database dump of that size exported. Prints each
# one's throughput and the server's memory growth (goals: at least 100 MB/s, under 48 MiB).
# The server spools both to TMPDIR.
# Usage: bench/wordpress_transfer.sh [MiB]
. "$(dirname "$0")/lib.sh"
bench_start
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret APP_ENV=production \
  "$bench_build/bin/hostdeck-bench-wp-transfer" "$bench_port" "$bench_pid" "${1:-1024}"
