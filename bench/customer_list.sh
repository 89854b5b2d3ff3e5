#!/usr/bin/env bash
# The administrator's customer and reseller lists at scale (release build): 100,000 customers
# with subscriptions, sites, domains and databases over 1,000 resellers. Prints the statements
# one page of 200 sends on a small and on the full seed (they must be equal), then requests/s
# and p99 at 8 connections; the goal is p99 under 30 ms for both lists, unsearched.
# Usage: bench/customer_list.sh   (BENCH_SECONDS=N, BENCH_CONNECTIONS=N (at least 2) to change the run)
. "$(dirname "$0")/lib.sh"
bench_start

port=$(pg_free_port)
DB_HOST=127.0.0.1 DB_PORT=$(sed -n 4p "$bench_tmp/pg/postmaster.pid") DB_USER=postgres DB_PASSWORD=bench \
  DB_NAME=postgres DB_SSLMODE=disable JWT_SECRET=bench-secret SERVER_PORT=$port APP_ENV=production \
  "$bench_build/bin/hostdeck-bench-customer-list" "$port" > "$bench_tmp/customer_list.log" 2>&1 &
list_pid=$!
trap 'kill -TERM "$list_pid" 2>/dev/null; wait "$list_pid" 2>/dev/null; bench_stop' EXIT
for _ in $(seq 1 600); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$list_pid" 2>/dev/null || { cat "$bench_tmp/customer_list.log" >&2; exit 1; }
  sleep 0.2
done
grep '^statements ' "$bench_tmp/customer_list.log"
if grep '^statements ' "$bench_tmp/customer_list.log" | awk '{split($3,a,"="); split($4,b,"="); if (a[2] != b[2]) bad=1} END {exit bad}'; then
  echo "statements per request: independent of the row counts"
else
  echo "statements per request grow with the rows" >&2
  exit 1
fi
admin=$(sed -n 's/^admin_token=//p' "$bench_tmp/customer_list.log")
base="http://127.0.0.1:$port/api/v1"
bench_wrk_c "${BENCH_CONNECTIONS:-8}" "GET /admin/customers (page of 200, 100,000 customers)" "$base/admin/customers?per_page=200" -H "Authorization: Bearer $admin"
bench_wrk_c "${BENCH_CONNECTIONS:-8}" "GET /admin/resellers (page of 200, 1,000 resellers)" "$base/admin/resellers?per_page=200" -H "Authorization: Bearer $admin"
