#!/usr/bin/env bash
# The administrators' database list against 100,000 rows (10,000 customers): a page of 50
# without and with a search, through the whole server (guards, two statements per page).
# Goal: p99 under 20 ms with 8 connections. Release build, throw-away PostgreSQL.
# Usage: bench/databases.sh   (BENCH_SECONDS=N to change the duration)
. "$(dirname "$0")/lib.sh"
bench_start

api="http://127.0.0.1:$bench_port/api/v1"
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
curl -fs -o /dev/null -X POST "$api/setup/complete" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}'
token=$(curl -fs -X POST "$api/auth/login" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')

pg_psql "$bench_tmp/sock" "$pgport" <<'SQL'
INSERT INTO customers (user_id, first_name, last_name, email, active, created_at, updated_at)
SELECT 1000000 + g, 'Vorname' || g, 'Nachname' || g, 'kunde' || g || '@example.com', true, now(), now()
FROM generate_series(1, 10000) g;
INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, updated_at)
SELECT 0, c.id, 1, 'c' || c.id || '_db' || g, 'c' || c.id || '_db' || g, 'sealed', now() - g * interval '1 second', now()
FROM generate_series(1, 100000) g JOIN customers c ON c.user_id = 1000000 + 1 + g % 10000;
VACUUM ANALYZE customers;
VACUUM ANALYZE databases;
SQL

auth=(-H "Authorization: Bearer $token")
list="$api/admin/databases?per_page=50"
curl -fs -o /dev/null "${auth[@]}" "$list" || { echo "admin list refused" >&2; exit 1; }
total=$(curl -fs "${auth[@]}" "$list&search=db4242" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["total"])')
echo "search db4242 matches $total of 100000 rows"

# bench_list NAME URL [NOTE]: 8 connections, well inside the database pool.
bench_list() {
  local out p99
  out=$(wrk -t2 -c8 -d"${BENCH_SECONDS:-10}"s --latency "${auth[@]}" "$2")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-38s %10s req/s   p99 %8s   %s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$p99" "${3:-}"
}
bench_list "admin list: page of 50, search" "$list&search=db4242" "(goal: p99 < 20ms)"
bench_list "admin list: 50 rows at page 40, no search" "$list&page=40"
bench_list "admin list: 1,110 rows by customer name" "$list&search=Nachname77"
bench_list "admin list: sorted by name, descending" "$list&sort=name&order=desc&page=3"
