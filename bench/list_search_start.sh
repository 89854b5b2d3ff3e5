#!/usr/bin/env bash
# The first start on a large database (release build): 1,000,000 rows each in customers,
# resellers, sites, domains, databases, mailboxes, forwarders and the notification log,
# written before the lists' search rows and before any of the lists' indexes that a start
# adds beside the records' own (the trigram indexes, the order and lower-case name indexes,
# the search rows' indexes). Prints the time the start takes to fill the search rows and
# build those indexes (every one CREATE INDEX CONCURRENTLY), the time PostgreSQL spent on the
# fill and on each index build, and the longest wait of an insert into customers, sites,
# domains and databases made every 20 ms meanwhile: writes wait for one fill batch at most,
# never for an index build or the whole start.
# Usage: bench/list_search_start.sh   (BENCH_ROWS=N to change the row count)
. "$(dirname "$0")/lib.sh"
bench_start

pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
psql_q() { pg_psql "$bench_tmp/sock" "$pgport" "$@"; }
rows=${BENCH_ROWS:-1000000}

# The running server stops; its search rows and the lists' indexes go, and the rows come in
# without them.
kill -TERM "$bench_pid" && wait "$bench_pid" 2>/dev/null || true
psql_q <<SQL
SET client_min_messages = warning;
DO \$\$
DECLARE t text; r record;
BEGIN
  FOREACH t IN ARRAY ARRAY['customer', 'reseller', 'site', 'domain', 'database'] LOOP
    EXECUTE format('DROP TABLE IF EXISTS %I', t || '_search');
    EXECUTE format('DROP FUNCTION IF EXISTS %I() CASCADE', 'hd_' || t || '_search_row');
  END LOOP;
  FOR r IN SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND (indexname LIKE '%\_trgm'
      OR indexname LIKE '%\_lower' OR indexname LIKE '%\_created\_at\_id' OR indexname LIKE '%\_listed\_%'
      OR indexname IN ('idx_subscriptions_customer_package', 'idx_backup_jobs_open', 'idx_backup_jobs_schedule_created'))
  LOOP
    EXECUTE format('DROP INDEX %I', r.indexname);
  END LOOP;
END
\$\$;
CREATE TEMP TABLE n AS
SELECT g, (ARRAY['baeckerei','autohaus','praxis','kanzlei','hotel','reisen','elektro','garten'])[g % 8 + 1] || '-' || g AS name,
       now() - g * interval '1 second' AS at
FROM generate_series(1, $rows) g;
INSERT INTO customers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 1000000 + g, 'Vorname' || g, 'Nachname' || g, 'Firma ' || g || ' KG', 'kunde' || g || '@example.com', true, at, at
FROM n;
INSERT INTO resellers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 3000000 + g, 'Rvorname' || g, 'Rnachname' || g, 'Handel ' || g || ' GmbH', 'reseller' || g || '@example.com',
       true, at, at
FROM n;
INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at)
SELECT 1 + g % 100000, 1, 'web_' || g, name || '.de', 'public_html', at, at FROM n;
INSERT INTO domains (customer_id, name, created_at, updated_at) SELECT 1 + g % 100000, name || '.de', at, at FROM n;
INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, updated_at)
SELECT 0, 1 + g % 100000, 1, replace(name, '-', '_') || '_db', replace(name, '-', '_') || '_u', 'sealed', at, at FROM n;
INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at)
SELECT 1 + g % 100000, 'info@' || name || '.de', name || '.de', at, at FROM n;
INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at)
SELECT 1 + g % 100000, 'kontakt@' || name || '.de', 'inhaber' || g || '@mail.example', at, at FROM n;
INSERT INTO notification_logs (recipient, event_key, subject, status, created_at)
SELECT 'kunde' || g || '@example.com', 'site.created', 'Hinweis zu ' || name || '.de', 'sent', at FROM n;
SQL
psql_q -c "VACUUM ANALYZE" >/dev/null

# Inserts during the start, one into each table every 20 ms; each line the table and the
# duration in ms.
writer() {
  local i=0 t
  while [ ! -e "$bench_tmp/stop-writer" ]; do
    i=$((i + 1))
    psql_q -At -c "\\timing on" \
      -c "INSERT INTO customers (user_id, first_name, last_name, email, active, created_at, updated_at)
          VALUES (5000000 + $i, 'Neu', 'Kunde', 'neu$i@example.com', true, now(), now())" \
      -c "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at)
          VALUES (1, 1, 'neu_$i', 'neu$i.de', 'public_html', now(), now())" \
      -c "INSERT INTO domains (customer_id, name, created_at, updated_at) VALUES (1, 'neu$i.de', now(), now())" \
      -c "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc,
          created_at, updated_at) VALUES (0, 1, 1, 'neu_$i', 'neu_$i', 'sealed', now(), now())" |
      sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | paste -d' ' <(printf '%s\n' customers sites domains databases) - \
      >> "$bench_tmp/insert-ms"
    sleep 0.02
  done
}

# Every statement of the start is logged with its duration (the fill batches, each index).
log="$bench_tmp/pg/server.log"
psql_q -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "SELECT pg_reload_conf()" >/dev/null
sleep 0.2
log_from=$(wc -l < "$log")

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
psql_q -c "ALTER SYSTEM RESET log_min_duration_statement" -c "SELECT pg_reload_conf()" >/dev/null

printf 'machine: %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'start with %s rows per table to fill and index: %.1f s\n' "$rows" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')"
for t in customers sites domains databases; do
  printf 'inserts into %-9s meanwhile: %5s, longest %8s ms, median %6s ms\n' "$t" \
    "$(awk -v t="$t" '$1 == t' "$bench_tmp/insert-ms" | wc -l)" \
    "$(awk -v t="$t" '$1 == t {print $2}' "$bench_tmp/insert-ms" | sort -n | tail -1)" \
    "$(awk -v t="$t" '$1 == t {print $2}' "$bench_tmp/insert-ms" | sort -n |
      awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
done
# PostgreSQL's own times: the fill batches per search table and each index build.
tail -n +"$((log_from + 1))" "$log" > "$bench_tmp/start.log"
python3 - "$bench_tmp/start.log" <<'PY'
import re, sys
fill, index = {}, []
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"duration: ([0-9.]+) ms  (?:execute [^:]*|statement): (.*)", line)
    if not m:
        continue
    ms, sql = float(m.group(1)), m.group(2)
    f = re.search(r"INSERT INTO (\w+_search) ", sql)
    if sql.startswith("WITH b AS") and f:
        fill[f.group(1)] = fill.get(f.group(1), 0) + ms
    i = re.match(r"CREATE INDEX (CONCURRENTLY )?IF NOT EXISTS (\w+) ON (\w+)", sql)
    if i:
        index.append((ms, i.group(2), bool(i.group(1))))
for t, ms in sorted(fill.items()):
    print(f"fill {t:<49} {ms / 1000:6.1f} s")
for ms, name, conc in sorted(index, reverse=True):
    note = "" if conc else "   NOT CONCURRENTLY"
    print(f"index {name:<48} {ms / 1000:6.1f} s{note}")
print(f"{len(index)} indexes built, {sum(i[0] for i in index) / 1000:.1f} s in all")
PY
psql_q -At -c "SELECT count(*) || ' indexes left invalid' FROM pg_index WHERE NOT indisvalid"
