#!/usr/bin/env bash
# The first start on a large database (release build): 1,000,000 customers and 1,000,000
# resellers written before their search rows existed. Prints the time the start takes to
# fill the search rows and build their trigram indexes CONCURRENTLY, the longest wait of a
# customer insert made every 20 ms meanwhile (writes wait for one fill batch at most, never
# for the whole start), and the time of one index build alone.
# Usage: bench/list_search_start.sh   (BENCH_ROWS=N to change the row count)
. "$(dirname "$0")/lib.sh"
bench_start

pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
psql_q() { pg_psql "$bench_tmp/sock" "$pgport" "$@"; }
rows=${BENCH_ROWS:-1000000}

# The running server stops; its search rows go, and the rows come in without them.
kill -TERM "$bench_pid" && wait "$bench_pid" 2>/dev/null || true
psql_q <<SQL
DROP TABLE customer_search, reseller_search;
DROP FUNCTION hd_customer_search_row() CASCADE;
DROP FUNCTION hd_reseller_search_row() CASCADE;
INSERT INTO customers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 1000000 + g, 'Vorname' || g, 'Nachname' || g, 'Firma ' || g || ' KG', 'kunde' || g || '@example.com', true,
       now(), now()
FROM generate_series(1, $rows) g;
INSERT INTO resellers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 3000000 + g, 'Rvorname' || g, 'Rnachname' || g, 'Handel ' || g || ' GmbH', 'reseller' || g || '@example.com',
       true, now(), now()
FROM generate_series(1, $rows) g;
VACUUM ANALYZE customers;
VACUUM ANALYZE resellers;
SQL

# Inserts during the start, one every 20 ms; each line its duration in ms.
writer() {
  local i=0
  while [ ! -e "$bench_tmp/stop-writer" ]; do
    i=$((i + 1))
    psql_q -At -c "\\timing on" -c "INSERT INTO customers (user_id, first_name, last_name, email, active, created_at,
      updated_at) VALUES (5000000 + $i, 'Neu', 'Kunde', 'neu$i@example.com', true, now(), now())" |
      sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' >> "$bench_tmp/insert-ms"
    sleep 0.02
  done
}
writer &
writer_pid=$!

start=$(date +%s.%N)
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret SERVER_PORT=$bench_port APP_ENV=production \
  "$bench_build/bin/velmora-hostdeck" >> "$bench_tmp/server.log" 2>&1 &
bench_pid=$!
until curl -fs "http://127.0.0.1:$bench_port/health" >/dev/null 2>&1; do
  kill -0 "$bench_pid" 2>/dev/null || { tail -20 "$bench_tmp/server.log" >&2; exit 1; }
  sleep 0.05
done
end=$(date +%s.%N)
touch "$bench_tmp/stop-writer"
wait "$writer_pid"

printf 'machine: %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'start with %s customers and %s resellers to fill and index: %.1f s\n' "$rows" "$rows" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')"
printf 'customer inserts meanwhile: %s, longest %s ms\n' "$(wc -l < "$bench_tmp/insert-ms")" \
  "$(sort -n "$bench_tmp/insert-ms" | tail -1)"
psql_q -c "SELECT count(*) AS search_rows FROM customer_search"
psql_q -c "\\timing on" -c "DROP INDEX idx_customer_search_trgm" \
  -c "CREATE INDEX CONCURRENTLY idx_customer_search_trgm ON customer_search
      USING gin (names gin_trgm_ops, email gin_trgm_ops, company gin_trgm_ops)" | grep -i '^Time' | tail -1 |
  sed 's/^/one trigram index alone (CONCURRENTLY): /'
