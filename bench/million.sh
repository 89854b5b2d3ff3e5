#!/usr/bin/env bash
# Every list route and worker at 1,000,000 rows (release build, throw-away PostgreSQL, the
# server over the fake agent as server 1). The server first starts on an empty database and
# stops; its lists' search rows, usage rows and the indexes a start adds beside the records'
# own are dropped, bench/million_seed.sql writes BENCH_ROWS rows into every main table
# (100 resellers hold every second customer) and the tables are analysed, as a running
# panel's autovacuum keeps them; then the server starts over them as an upgrade would.
# Prints:
# - the first start: seconds until it answers, and its progress lines; the resident memory
#   20 s later, the notification worker's first run included;
# - name creates right after it (a free domain, and one refused for a missing site): the
#   median of 5, then again after a manual ANALYZE of every table;
# - for each list route its first page, a deep page and a search: the server's time (median
#   of 5 requests one after another), the time PostgreSQL spent on the request's statements
#   (from its log) and their ratio; the reseller's routes as one of the 100 resellers; a broad
#   search (one row in eight) of the administrators' customers, subscriptions, aliases and
#   subdomains;
# - the zone lists and the administrators' list of a reseller's customers: bytes, time and the
#   server's resident memory grown by one list;
# - the packages' and servers' lists with their counts;
# - the administrators' sweeps (the scans, bootstrap-all and create-missing a stretch each, the
#   orphaned databases streamed): status, bytes, time and resident memory grown by one request;
# - a customer's list of 30 zones while another customer makes and removes a zone every 3 s:
#   median, p90 and max of 40 lists;
# - the traffic worker's first run (it starts at once): its time, and the server's resident
#   memory at rest after it;
# - the administrators' orphan scan (every site's Linux user sent to server 1's agent): bytes,
#   time (median of 3) and resident memory grown by one scan;
# - one customer of a reseller holding 2,000 rows a table (written for it): its move to another
#   reseller, with the latency of inserts of its domains before and during the move (pgbench),
#   and its delete: time until the job ends, each step's, and the longest transaction seen.
# Usage: bench/million.sh   (BENCH_ROWS=N for another row count; BENCH_KEEP=1 keeps the data
# directory and prints where)
. "$(dirname "$0")/lib.sh"
rows=${BENCH_ROWS:-1000000}
bench_start

api="http://127.0.0.1:$bench_port/api/v1"
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
psql_q() { pg_psql "$bench_tmp/sock" "$pgport" -v ON_ERROR_STOP=1 "$@"; }
curl -fs -o /dev/null -X POST "$api/setup/complete" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}'
kill -TERM "$bench_pid" && wait "$bench_pid" 2>/dev/null || true
bench_pid=

if [ "${BENCH_KEEP:-}" = 1 ]; then
  trap - EXIT
  echo "data kept in $bench_tmp (PostgreSQL on port $pgport, socket $bench_tmp/sock)"
fi

# What a start of this version adds over an older one's data.
psql_q >/dev/null <<'SQL'
SET client_min_messages = warning;
DO $$
DECLARE r record; t text;
BEGIN
  FOR r IN SELECT c.relname FROM pg_class c WHERE c.relkind = 'r' AND c.relnamespace = 'public'::regnamespace
      AND (c.relname LIKE '%\_search' OR c.relname IN ('customer_usage', 'reseller_usage')) LOOP
    EXECUTE format('DROP TABLE %I CASCADE', r.relname);
  END LOOP;
  -- The kept counts (their triggers go with the functions below).
  ALTER TABLE subscriptions DROP COLUMN IF EXISTS listed;
  -- The kept reseller of the resellers' lists' rows (their indexes go with the column).
  FOREACH t IN ARRAY ARRAY['subscriptions', 'sites', 'domains', 'databases', 'mailboxes', 'forwarders'] LOOP
    EXECUTE format('ALTER TABLE %I DROP COLUMN IF EXISTS reseller_id', t);
  END LOOP;
  DROP TABLE IF EXISTS subscriptions_listed_count, table_row_counts;
  FOR r IN SELECT p.proname FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace AND p.proname LIKE 'hd\_%' LOOP
    EXECUTE format('DROP FUNCTION %I() CASCADE', r.proname);
  END LOOP;
  FOR r IN SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND (indexname LIKE '%\_trgm'
      OR indexname LIKE '%\_lower' OR indexname LIKE '%\_rev' OR indexname LIKE '%\_norm'
      OR indexname LIKE '%\_created\_at\_id' OR indexname LIKE '%\_listed\_%'
      OR indexname IN ('idx_subscriptions_customer_package', 'idx_backup_jobs_open', 'idx_backup_jobs_schedule_created'))
  LOOP
    EXECUTE format('DROP INDEX %I', r.indexname);
  END LOOP;
END
$$;
SQL
seed_start=$(date +%s)
psql_q -q -v rows="$rows" -v login=bench-admin@example.com -f "$bench_root/bench/million_seed.sql"
psql_q -qc "UPDATE packages SET perm_create_domains = true, perm_create_domain_aliases = true, perm_manage_dns = true"
psql_q -qc "VACUUM ANALYZE"
printf 'seeded %s rows per table in %d s\n' "$rows" "$(($(date +%s) - seed_start))"

# The fake agent as server 1.
agent_token=$(openssl rand -hex 32)
sealed=$(FAKE_AGENT_TOKEN=$agent_token JWT_SECRET=bench-secret "$bench_build/bin/fake-agent" seal)
agent_port=$(pg_free_port)
FAKE_AGENT_TOKEN=$agent_token "$bench_build/bin/fake-agent" --listen "127.0.0.1:$agent_port" \
  --cert "$bench_tmp/agent.crt" --key "$bench_tmp/agent.key" > "$bench_tmp/agent.log" 2>&1 &
agent_pid=$!
trap 'kill -TERM "$agent_pid" 2>/dev/null || true; bench_stop' EXIT
[ "${BENCH_KEEP:-}" = 1 ] && trap 'kill -TERM "$agent_pid" 2>/dev/null || true; kill -TERM "${bench_pid:-}" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '"fake agent listening"' "$bench_tmp/agent.log" && break; sleep 0.1; done
line=$(grep -m1 '"fake agent listening"' "$bench_tmp/agent.log")
psql_q -q -v url="$(sed -E 's/.*"url":"([^"]*)".*/\1/' <<<"$line")" \
  -v fp="$(sed -E 's/.*"fingerprint":"([^"]*)".*/\1/' <<<"$line")" -v token="$sealed" <<'SQL'
INSERT INTO servers (id, name, hostname, agent_url, agent_token, agent_tls_fingerprint, roles, active, created_at, updated_at)
VALUES (1, 'bench', 'localhost', :'url', :'token', :'fp', 'standalone', true, now(), now())
ON CONFLICT (id) DO UPDATE SET agent_url = EXCLUDED.agent_url, agent_token = EXCLUDED.agent_token,
  agent_tls_fingerprint = EXCLUDED.agent_tls_fingerprint, roles = 'standalone', active = true;
SELECT setval(pg_get_serial_sequence('servers', 'id'), GREATEST((SELECT max(id) FROM servers), 1));
SQL

# ---- the first start ----
start=$(date +%s.%N)
DB_HOST=127.0.0.1 DB_PORT=$pgport DB_USER=postgres DB_PASSWORD=bench DB_NAME=postgres DB_SSLMODE=disable \
  JWT_SECRET=bench-secret SERVER_PORT=$bench_port APP_ENV=production \
  "$bench_build/bin/velmora-hostdeck" > "$bench_tmp/server.log" 2>&1 &
bench_pid=$!
until curl -fs "http://127.0.0.1:$bench_port/health" >/dev/null 2>&1; do
  kill -0 "$bench_pid" 2>/dev/null || { tail -20 "$bench_tmp/server.log" >&2; exit 1; }
  sleep 0.2
done
printf 'machine: %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'first start over %s rows: %.1f s until it answers; %s progress lines, the last: %s\n' "$rows" \
  "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" \
  "$(grep -c '"migrate: building index"\|"migrate: still working"' "$bench_tmp/server.log")" \
  "$(grep '"migrate: building index"\|"migrate: still working"' "$bench_tmp/server.log" | tail -1 | cut -c1-200)"

# The notification worker runs at once after the start (every subscription, domain and
# certificate window a batch at a time): the peak it adds to the start's.
rss_now() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bench_pid/status"; }
sleep 20
printf 'resident memory 20 s after the start (the notification worker'"'"'s first run in it): %s MB, peak %s MB\n' \
  "$(( $(rss_now VmRSS) / 1024 ))" "$(( $(rss_now VmHWM) / 1024 ))"

login() {
  curl -fs -X POST "$api/auth/login" -H 'Content-Type: application/json' \
    -d "{\"email\": \"$1\", \"password\": \"Bench-Passw0rd\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])'
}
admin=$(login bench-admin@example.com)
reseller=$(login reseller1@bench.example)

# ms of one request; the status must be the one given.
timed() {
  local want=$1 token=$2 method=$3 url=$4 body=${5:-} out
  out=$(curl -s -o "$bench_tmp/answer" -w '%{http_code} %{time_total}' -X "$method" -H "Authorization: Bearer $token" \
    ${body:+-H 'Content-Type: application/json' -d "$body"} "$url")
  [ "${out%% *}" = "$want" ] || { echo "unexpected ${out%% *} from $method $url: $(head -c 300 "$bench_tmp/answer")" >&2; exit 1; }
  awk -v s="${out#* }" 'BEGIN {printf "%.1f\n", s * 1000}'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# ---- name creates right after the first start ----
customer=$(psql_q -Atc "SELECT id FROM customers WHERE email = 'kunde1@bench.example'")
creates() {
  local tag=$1 i free refused
  free=$(for i in 1 2 3 4 5; do
    timed 201 "$admin" POST "$api/admin/domains" "{\"name\": \"frei-$tag-$i.de\", \"customer_id\": $customer}"
  done | median)
  refused=$(for i in 1 2 3 4 5; do
    timed 404 "$admin" POST "$api/admin/domains" \
      "{\"name\": \"frei-$tag-refused-$i.de\", \"customer_id\": $customer, \"site_id\": 999999999}"
  done | median)
  printf 'domain create %-28s %8s ms, refused for a missing site %8s ms\n' "$2" "$free" "$refused"
}
creates first "after the first start:"
psql_q -qc "ANALYZE"
creates analysed "after a manual ANALYZE:"

# ---- lists ----
log="$bench_tmp/pg/server.log"
psql_q -qc "ALTER SYSTEM SET log_min_duration_statement = 0" -c "ALTER SYSTEM SET log_line_prefix = '%m [%p] '" \
  -c "SELECT pg_reload_conf()" >/dev/null
sleep 0.3
# server ms (median of 5) and PostgreSQL ms of the request's own statements (median of 5).
measure() {
  local token=$1 url=$2 i
  : > "$bench_tmp/server-ms"
  local from
  from=$(stat -c %s "$log")
  for i in 1 2 3 4 5; do
    psql_q -qAtc "SELECT 'bench-mark-$i'" >/dev/null
    timed 200 "$token" GET "$url" >> "$bench_tmp/server-ms"
  done
  psql_q -qAtc "SELECT 'bench-mark-end'" >/dev/null
  python3 - "$log" "$from" <<'PY'
import re, statistics, sys
from collections import defaultdict
with open(sys.argv[1], "rb") as f:
    f.seek(int(sys.argv[2]))
    lines = f.read().decode(errors="replace").split("\n")
# The last five windows between marks. A request keeps one pooled connection for all its
# statements; a traffic or disk-usage run under way meanwhile sends its own (left out by
# their text: they may take a connection between two requests). The request's time is that
# of the connection that spent the most in the window; each statement's steps (parse, bind,
# execute) count.
worker = r"traffic_records|SET \"disk_usage_mb\"|FROM sites WHERE active|subscription_id > \$1|\"owner_type\"|FROM subscriptions WHERE status"
marks = [i for i, l in enumerate(lines) if "bench-mark-" in l and "duration:" in l]
marks = marks[-6:]
sums = []
for a, b in zip(marks, marks[1:]):
    per = defaultdict(float)
    for l in lines[a + 1:b]:
        m = re.search(r"\[(\d+)\] LOG:  duration: ([0-9.]+) ms", l)
        if m and not re.search(r"bench-mark-|pg_reload_conf|" + worker, l):
            per[m.group(1)] += float(m.group(2))
    sums.append(max(per.values(), default=0.0))
print(f"{statistics.median(sums):.1f}")
PY
}
list_line() {
  local name=$1 token=$2 url=$3 server sql
  sql=$(measure "$token" "$url")
  server=$(median < "$bench_tmp/server-ms")
  printf '%-44s server %8s ms  SQL %8s ms  x%s\n' "$name" "$server" "$sql" \
    "$(awk -v a="$server" -v b="$sql" 'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "-"}')"
}
deep=$((rows / 25 / 2))
rdeep=$((rows / 200 / 25 / 2))
for path in customers resellers subscriptions sites domains domain-aliases subdomains databases email/mailboxes; do
  list_line "admin $path, first page" "$admin" "$api/admin/$path"
  list_line "admin $path, page $deep" "$admin" "$api/admin/$path?page=$deep"
  list_line "admin $path, search" "$admin" "$api/admin/$path?search=garten-berlin1"
done
# Broad searches: a text one row in eight matches (a trade of the seed's names).
for path in customers subscriptions domain-aliases subdomains; do
  list_line "admin $path, search \"hotel\"" "$admin" "$api/admin/$path?search=hotel"
done
list_line "admin system stats" "$admin" "$api/admin/system/stats"
for path in customers subscriptions sites domains databases email/mailboxes; do
  list_line "reseller $path, first page" "$reseller" "$api/reseller/$path"
  list_line "reseller $path, page $rdeep" "$reseller" "$api/reseller/$path?page=$rdeep"
  list_line "reseller $path, search" "$reseller" "$api/reseller/$path?search=garten-berlin1"
  # A text nearly every row and customer matches: the reseller's own rows bound its cost.
  list_line "reseller $path, search \"e\"" "$reseller" "$api/reseller/$path?search=e"
done
# Counts per package and per server, through their indexes.
list_line "admin packages" "$admin" "$api/admin/packages"
list_line "admin servers" "$admin" "$api/admin/settings/servers"
psql_q -qc "ALTER SYSTEM RESET log_min_duration_statement" -c "ALTER SYSTEM RESET log_line_prefix" \
  -c "SELECT pg_reload_conf()" >/dev/null

# ---- the zone lists ----
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bench_pid/status"; }
zone_list() {
  local name=$1 token=$2 url=$3 before ms
  before=$(rss VmRSS)
  echo 5 > "/proc/$bench_pid/clear_refs"  # VmHWM starts again from the current size
  ms=$(timed 200 "$token" GET "$url")
  printf '%-44s %10s bytes in %8s ms, resident memory +%s MB at most\n' "$name" "$(stat -c %s "$bench_tmp/answer")" "$ms" \
    "$(( ($(rss VmHWM) - before) / 1024 ))"
}
zone_list "admin zone list" "$admin" "$api/admin/dns/zones"
zone_list "reseller zone list" "$reseller" "$api/reseller/dns/zones"
zone_list "admin list of a reseller's customers" "$admin" \
  "$api/admin/resellers/$(psql_q -Atc "SELECT id FROM resellers WHERE email = 'reseller1@bench.example'")/customers"

# ---- the administrators' sweeps over every row: one request each ----
# The scans, bootstrap-all and create-missing make an agent call a row, so a request takes a
# stretch (100 rows); the orphaned databases are one streamed answer (server 1's fake agent
# lists none, so every row is one).
psql_q -qc "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ('dns_ns_1_hostname', 'ns1.bench.example', now(), now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value" 2>/dev/null || true
sweep() {
  local name=$1 method=$2 url=$3 before out
  before=$(rss VmRSS)
  echo 5 > "/proc/$bench_pid/clear_refs"
  out=$(curl -s -o "$bench_tmp/answer" -w '%{http_code} %{time_total}' -X "$method" -H "Authorization: Bearer $admin" "$url")
  printf '%-44s HTTP %s, %10s bytes in %8s ms, resident memory +%s MB at most\n' "$name" "${out%% *}" \
    "$(stat -c %s "$bench_tmp/answer")" "$(awk -v s="${out#* }" 'BEGIN {printf "%.1f", s * 1000}')" \
    "$(( ($(rss VmHWM) - before) / 1024 ))"
}
sweep "WordPress scan, a stretch" POST "$api/admin/wordpress/scan"
sweep "Joomla scan, a stretch" POST "$api/admin/joomla/scan"
sweep "bootstrap-all, a stretch" POST "$api/admin/dns/zones/bootstrap-all"
sweep "create-missing zones, a stretch" POST "$api/admin/dns/zones/create-missing"
sweep "orphaned databases (streamed)" GET "$api/admin/databases/orphaned"

# ---- a customer's zone list beside another customer's changes ----
# Customer 1 holds 30 zones (more than are asked one by one); customer 3 makes and removes a
# zone every 3 s meanwhile. The list's times (40 lists, one after another).
admin_hash=$(psql_q -Atc "SELECT password FROM users WHERE email = 'bench-admin@example.com'")
psql_q -qc "UPDATE users SET password = '$admin_hash' WHERE email IN ('kunde1@bench.example', 'kunde3@bench.example')"
lister=$(login kunde1@bench.example)
changer=$(login kunde3@bench.example)
psql_q -qc "INSERT INTO dns_zones (subscription_id, customer_id, server_id, zone_name, kind, created_at, updated_at)
  SELECT s.id, s.customer_id, 1, 'liste-' || g || '.de', 'Native', now(), now() FROM subscriptions s
  JOIN customers cu ON cu.id = s.customer_id AND cu.email = 'kunde1@bench.example', generate_series(1, 30) g"
(
  i=0
  while :; do
    i=$((i + 1))
    id=$(curl -s -X POST "$api/dns/zones" -H "Authorization: Bearer $changer" -H 'Content-Type: application/json' \
      -d "{\"zone_name\": \"wechsel-$i.de\"}" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])' 2>/dev/null)
    [ -n "$id" ] && curl -s -o /dev/null -X DELETE "$api/dns/zones/$id" -H "Authorization: Bearer $changer"
    sleep 3
  done
) &
changes_pid=$!
for _ in $(seq 40); do timed 200 "$lister" GET "$api/dns/zones"; done | sort -n > "$bench_tmp/beside"
kill "$changes_pid" 2>/dev/null; wait "$changes_pid" 2>/dev/null || true
printf 'a customer'"'"'s zone list beside another'"'"'s changes: median %s ms, p90 %s ms, max %s ms\n' \
  "$(median < "$bench_tmp/beside")" "$(awk '{v[NR] = $1} END {print v[int(NR * 0.9)]}' "$bench_tmp/beside")" \
  "$(tail -1 "$bench_tmp/beside")"

# ---- the traffic worker's first run ----
until grep -q '"traffic worker: run completed"\|"traffic worker: run ended"' "$bench_tmp/server.log"; do
  kill -0 "$bench_pid" 2>/dev/null || exit 1
  sleep 2
done
grep -m1 '"traffic worker: run completed"\|"traffic worker: run ended"' "$bench_tmp/server.log" | cut -c1-300
sleep 3
printf 'server resident memory at rest after it: %s MB (peak %s MB)\n' "$(( $(rss VmRSS) / 1024 ))" "$(( $(rss VmHWM) / 1024 ))"

# ---- the orphan scan ----
orphans() {
  local before ms
  before=$(rss VmRSS)
  echo 5 > "/proc/$bench_pid/clear_refs"
  ms=$(for _ in 1 2 3; do timed 200 "$admin" GET "$api/admin/system/orphans"; done | median)
  printf '%-44s %10s bytes in %8s ms (median of 3), resident memory +%s MB at most\n' "admin orphan scan" \
    "$(stat -c %s "$bench_tmp/answer")" "$ms" "$(( ($(rss VmHWM) - before) / 1024 ))"
}
orphans

# ---- a large customer's move and delete ----
big_rows=${BENCH_BIG_ROWS:-2000}
big_start=$(date +%s.%N)
psql_q -q -v n="$big_rows" <<'SQL'
SET client_min_messages = warning;
INSERT INTO users (email, password, role, active, created_at, updated_at)
VALUES ('grosskunde@bench.example', 'x', 'customer', true, now(), now());
INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT u.id, (SELECT id FROM resellers WHERE email = 'reseller1@bench.example'), 'Gross', 'Kunde', 'Gross KG', u.email,
       true, now(), now()
FROM users u WHERE u.email = 'grosskunde@bench.example';
CREATE TEMP TABLE big AS
SELECT g, 'grosskunde-' || g AS name, (SELECT id FROM customers WHERE email = 'grosskunde@bench.example') AS customer_id
FROM generate_series(1, :n) g;
INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, main_domain, created_at, updated_at)
SELECT customer_id, (SELECT id FROM packages WHERE name = 'Bench'), 1, 'active', 'gsub_' || g, '/var/www/gsub_' || g,
       name || '.de', now(), now() FROM big;
CREATE TEMP TABLE bs AS SELECT big.*, s.id AS subscription_id FROM big JOIN subscriptions s ON s.linux_username = 'gsub_' || big.g;
INSERT INTO sites (customer_id, subscription_id, server_id, linux_username, domain, document_root, created_at, updated_at)
SELECT customer_id, subscription_id, 1, 'gweb_' || g, name || '.de', 'public_html', now(), now() FROM bs;
CREATE TEMP TABLE bt AS SELECT bs.*, si.id AS site_id FROM bs JOIN sites si ON si.linux_username = 'gweb_' || bs.g;
INSERT INTO domains (customer_id, subscription_id, site_id, name, created_at, updated_at)
SELECT customer_id, subscription_id, site_id, name || '.de', now(), now() FROM bt;
CREATE TEMP TABLE bd AS SELECT bt.*, d.id AS domain_id FROM bt JOIN domains d ON d.name = bt.name || '.de';
INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at)
SELECT domain_id, subscription_id, customer_id, name || '.com', now(), now() FROM bd;
INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, document_root, created_at, updated_at)
SELECT domain_id, site_id, subscription_id, customer_id, 'shop', 'shop.' || name || '.de', 'public_html', now(), now() FROM bd;
INSERT INTO dns_zones (subscription_id, customer_id, server_id, zone_name, kind, created_at, updated_at)
SELECT subscription_id, customer_id, 1, name || '.de', 'Native', now(), now() FROM bd;
INSERT INTO mailboxes (customer_id, subscription_id, email, domain, created_at, updated_at)
SELECT customer_id, subscription_id, 'info@' || name || '.de', name || '.de', now(), now() FROM bd;
INSERT INTO forwarders (customer_id, subscription_id, source, destination, created_at, updated_at)
SELECT customer_id, subscription_id, 'shop@' || name || '.de', 'info@' || name || '.de', now(), now() FROM bd;
INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, updated_at)
SELECT subscription_id, customer_id, 1, replace(name, '-', '_') || '_db', replace(name, '-', '_') || '_u', 'sealed', now(), now()
FROM bd;
ANALYZE;
SQL
big=$(psql_q -Atc "SELECT id FROM customers WHERE email = 'grosskunde@bench.example'")
printf 'a customer of reseller 1 with %s rows in each of 9 tables, written in %.1f s\n' "$big_rows" \
  "$(awk -v a="$big_start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')"

# The move, while 4 clients insert domains of the customer (100 a second in all): the inserts
# started before it and those started while it ran. A blocked insert's latency counts from
# its scheduled start.
to=$(psql_q -Atc "SELECT id FROM resellers WHERE email = 'reseller2@bench.example'")
read -r bsub bsite < <(psql_q -AtF' ' -c "SELECT subscription_id, id FROM sites WHERE customer_id = $big ORDER BY id LIMIT 1")
cat > "$bench_tmp/insert.sql" <<'SQL'
INSERT INTO domains (customer_id, subscription_id, site_id, name, created_at, updated_at)
VALUES (:cid, :sub, :site, 'ins-' || md5(random()::text || clock_timestamp()::text) || '.de', now(), now());
SQL
ins_seconds=${BENCH_INSERT_SECONDS:-15}
(cd "$bench_tmp" && "$(pg_bindir)/pgbench" -n -h 127.0.0.1 -p "$pgport" -U postgres -c 4 -j 2 -R 100 -T "$ins_seconds" \
  -D cid="$big" -D sub="$bsub" -D site="$bsite" -f insert.sql --log --log-prefix=ins postgres > pgbench.out 2>&1) &
ins_pid=$!
sleep 4
move_from=$(date +%s.%N)
move_ms=$(timed 200 "$admin" PUT "$api/admin/customers/$big" \
  "{\"first_name\": \"Gross\", \"last_name\": \"Kunde\", \"email\": \"grosskunde@bench.example\", \"reseller_id\": $to}")
move_to=$(date +%s.%N)
wait "$ins_pid" || { echo "pgbench failed:" >&2; cat "$bench_tmp/pgbench.out" >&2; }
wrong=$(psql_q -At <<SQL
SELECT sum(n) FROM (
  SELECT count(*) n FROM subscriptions WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to UNION ALL
  SELECT count(*) FROM sites WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to UNION ALL
  SELECT count(*) FROM domains WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to UNION ALL
  SELECT count(*) FROM databases WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to UNION ALL
  SELECT count(*) FROM mailboxes WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to UNION ALL
  SELECT count(*) FROM forwarders WHERE customer_id = $big AND reseller_id IS DISTINCT FROM $to) x
SQL
)
printf 'customer move to another reseller: %s ms; its rows still naming another reseller after it: %s\n' "$move_ms" "$wrong"
cat "$bench_tmp"/ins.* > "$bench_tmp/ins-all"
python3 - "$bench_tmp/ins-all" "$move_from" "$move_to" <<'PY'
import sys
a, b = float(sys.argv[2]), float(sys.argv[3])
before, during = [], []
for l in open(sys.argv[1]):
    f = l.split()
    if len(f) < 6: continue
    lat = int(f[2]) / 1e6
    start = int(f[4]) + int(f[5]) / 1e6 - lat
    if a <= start <= b: during.append(lat * 1000)
    elif start < a: before.append(lat * 1000)
def p99(v):
    v = sorted(v)
    return f"{v[min(len(v) - 1, int(.99 * len(v)))]:.1f}" if v else "-"
print(f"  inserts of its domains before the move: p99 {p99(before)} ms of {len(before)}; "
      f"started during it: p99 {p99(during)} ms, max {max(during):.1f} ms of {len(during)}" if during else
      f"  inserts of its domains before the move: p99 {p99(before)} ms of {len(before)}; none started during it")
PY
psql_q -qc "DELETE FROM domains WHERE customer_id = $big AND name LIKE 'ins-%'"

# Its zones exist on the agent, as on a real server (the fake agent starts with none and
# refuses the delete of a zone it does not hold, which would leave every row to the last
# transaction).
agent_url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' <<<"$line")
python3 - "$big_rows" "$agent_url" "$agent_token" > "$bench_tmp/zones.curl" <<'PY'
import sys
n, url, token = int(sys.argv[1]), sys.argv[2].rstrip("/"), sys.argv[3]
for g in range(1, n + 1):
    print(f'url = "{url}/api/v1/dns/zones"\ndata = "{{\\"name\\": \\"grosskunde-{g}.de\\", \\"kind\\": \\"Native\\"}}"')
    print(f'header = "Authorization: Bearer {token}"\nheader = "Content-Type: application/json"\ninsecure\nsilent\nfail')
    print('output = "/dev/null"')
    if g < n: print("next")
PY
curl -K "$bench_tmp/zones.curl" || { echo "zones not created on the agent" >&2; exit 1; }

# The delete: its job's steps as the status route shows them, and the longest transaction
# any connection held meanwhile (sampled every 0.25 s) with its statement then.
del_from=$(date +%s.%N)
timed 202 "$admin" DELETE "$api/admin/customers/$big" >/dev/null
job=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["data"]["job_id"])' "$bench_tmp/answer")
: > "$bench_tmp/del-steps"
: > "$bench_tmp/del-xact"
while :; do
  now=$(date +%s.%N)
  curl -fs -H "Authorization: Bearer $admin" "$api/admin/customers/delete-status/$job" > "$bench_tmp/del-status" || break
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["data"]
print(sys.argv[2], d["status"], " ".join(s["key"] + "=" + s["status"] for s in d["steps"]))' \
    "$bench_tmp/del-status" "$now" >> "$bench_tmp/del-steps"
  psql_q -AtF'|' -c "SELECT round(extract(epoch FROM clock_timestamp() - xact_start)::numeric, 2), pid, xact_start,
    left(regexp_replace(query, '\s+', ' ', 'g'), 100) FROM pg_stat_activity WHERE backend_type = 'client backend'
    AND pid <> pg_backend_pid() AND xact_start IS NOT NULL ORDER BY 1 DESC LIMIT 1" >> "$bench_tmp/del-xact"
  tail -1 "$bench_tmp/del-steps" | grep -q ' running \| pending ' || break
  awk -v a="$del_from" -v b="$now" 'BEGIN {exit !(b - a > 900)}' && { echo "customer delete: still running after 900 s" >&2; break; }
  sleep 0.25
done
python3 - "$bench_tmp/del-steps" "$bench_tmp/del-xact" "$del_from" <<'PY'
import sys
t0 = float(sys.argv[3])
done, last, status = {}, None, "?"
for l in open(sys.argv[1]):
    f = l.split()
    t, status = float(f[0]) - t0, f[1]
    last = t
    for kv in f[2:]:
        k, v = kv.split("=", 1)
        if v not in ("pending", "running") and k not in done:
            done[k] = (t, v)
steps = []
for k, (t, v) in sorted(done.items(), key=lambda x: x[1][0]):
    steps.append(f"{k} {v} at {t:.1f} s")
print(f"customer delete: {status} after {last:.1f} s (job status read every 0.25 s); steps: " + ", ".join(steps))
best = {}
for l in open(sys.argv[2]):
    f = l.rstrip("\n").split("|", 3)
    if len(f) < 4 or not f[0]: continue
    key = (f[1], f[2])
    if key not in best or float(f[0]) > float(best[key][0]): best[key] = f
if best:
    m = max(best.values(), key=lambda f: float(f[0]))
    print(f"  longest transaction seen meanwhile: {float(m[0]):.1f} s, its statement then: {m[3]}")
PY
