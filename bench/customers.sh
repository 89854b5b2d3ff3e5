#!/usr/bin/env bash
# The package and usage routes on a large customer (release build): GET /api/v1/my/permissions
# and /api/v1/quota-status for a customer with 5,000 sites, domains and mailboxes, and the
# administrator's package list over 100,000 subscriptions. Prints the statements one request
# sends on a small and on the full seed (they must be equal), then requests/s and p99 at
# 8 connections, where the goals are p99 under 10 ms (permissions, quota status) and
# under 20 ms (package list).
# Usage: bench/customers.sh   (BENCH_SECONDS=N, BENCH_CONNECTIONS=N (at least 2) to change the run)
. "$(dirname "$0")/lib.sh"
bench_start

port=$(pg_free_port)
DB_HOST=127.0.0.1 DB_PORT=$(sed -n 4p "$bench_tmp/pg/postmaster.pid") DB_USER=postgres DB_PASSWORD=bench \
  DB_NAME=postgres DB_SSLMODE=disable JWT_SECRET=bench-secret SERVER_PORT=$port APP_ENV=production \
  "$bench_build/bin/hostdeck-bench-customers" "$port" > "$bench_tmp/customers.log" 2>&1 &
customers_pid=$!
trap 'kill -TERM "$customers_pid" 2>/dev/null; wait "$customers_pid" 2>/dev/null; bench_stop' EXIT
for _ in $(seq 1 600); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$customers_pid" 2>/dev/null || { cat "$bench_tmp/customers.log" >&2; exit 1; }
  sleep 0.2
done
grep '^statements ' "$bench_tmp/customers.log"
if grep '^statements ' "$bench_tmp/customers.log" | awk '{split($3,a,"="); split($4,b,"="); if (a[2] != b[2]) bad=1} END {exit bad}'; then
  echo "statements per request: independent of the row counts"
else
  echo "statements per request grow with the rows" >&2
  exit 1
fi
admin=$(sed -n 's/^admin_token=//p' "$bench_tmp/customers.log")
customer=$(sed -n 's/^customer_token=//p' "$bench_tmp/customers.log")
base="http://127.0.0.1:$port/api/v1"
bench_wrk_c "${BENCH_CONNECTIONS:-8}" "GET /my/permissions (5,000 rows)" "$base/my/permissions" -H "Authorization: Bearer $customer"
bench_wrk_c "${BENCH_CONNECTIONS:-8}" "GET /quota-status (5,000 rows)" "$base/quota-status" -H "Authorization: Bearer $customer"
bench_wrk_c "${BENCH_CONNECTIONS:-8}" "GET /admin/packages (100,000 subs)" "$base/admin/packages" -H "Authorization: Bearer $admin"
