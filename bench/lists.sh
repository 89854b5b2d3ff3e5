#!/usr/bin/env bash
# The administrators' lists at 100,000 rows each, through the whole server over loopback
# (release build, throw-away PostgreSQL). Seeds every list once with SQL (100,000 customers,
# three in four spread over 1,000 resellers, the first 10,000 owning 100,000 sites, domains,
# mailboxes, forwarders, databases, WordPress and Joomla installations and notification-log
# entries; 100,000 resellers for the reseller list), then measures for
# each list its first page, page 100, a selective search, a broad one (one row in eight
# matches) and one matching every row: p50 and p99 at 8 connections, and beside them the
# statements one request sends and the time PostgreSQL spent on them (the same page's SQL
# run directly, as the reference). That time is taken from PostgreSQL's log over 20 requests
# one after another, while p50 is taken at 8 connections, where the server runs at most 5
# requests at once (the rest wait for a turn) and shares the cores with PostgreSQL and wrk:
# "x SQL" holds that queueing and contention besides the server's own cost. So each line also
# gives p50 at one connection against the same serial SQL, and the request's own statements
# sent directly by 8 pgbench clients (over TCP, parameters bound, as the server sends them)
# against the server's p50 at 8. Last, the write cost of the search rows' triggers: rows
# per second inserted one statement each into customers, resellers, sites and domains.
# Goal: p99 under 20 ms on a quiet machine (60 ms for the search matching every row), at
# most 3 statements per request.
# Usage: bench/lists.sh   (BENCH_SECONDS=N to change the duration of each run, BENCH_LISTS="sites
# resellers" to measure only those lists)
. "$(dirname "$0")/lib.sh"
bench_start

api="http://127.0.0.1:$bench_port/api/v1"
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
psql_q() { pg_psql "$bench_tmp/sock" "$pgport" "$@"; }
curl -fs -o /dev/null -X POST "$api/setup/complete" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}'
token=$(curl -fs -X POST "$api/auth/login" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
auth=(-H "Authorization: Bearer $token")

# Names as customers pick them: one of eight trades (so a trade matches one row in eight), a
# place and the row's number.
psql_q <<'SQL'
CREATE TEMP TABLE w AS SELECT ARRAY['baeckerei','autohaus','praxis','kanzlei','hotel','reisen','elektro','garten'] AS trade,
  ARRAY['hamburg','berlin','koeln','muenchen','bremen','dresden','leipzig','essen','bonn','kiel'] AS place;
INSERT INTO resellers (user_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 2000000 + g, 'Rvorname' || g, 'Rnachname' || g, w.trade[g % 8 + 1] || ' ' || w.place[g % 10 + 1] || ' GmbH',
       'reseller' || g || '@example.com', true, now() - g * interval '1 minute', now()
FROM generate_series(1, 100000) g, w;
INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, created_at, updated_at)
SELECT 1000000 + g, CASE WHEN g % 4 = 0 THEN NULL ELSE 1 + g % 1000 END, 'Vorname' || g, 'Nachname' || g,
       w.trade[g % 8 + 1] || ' ' || w.place[g % 10 + 1] || ' KG', 'kunde' || g || '@example.com', true,
       now() - g * interval '1 minute', now()
FROM generate_series(1, 100000) g, w;
CREATE TEMP TABLE n AS
SELECT g, c.id AS customer_id, w.trade[g % 8 + 1] || '-' || w.place[g / 8 % 10 + 1] || g AS name,
       now() - g * interval '1 second' AS at
FROM generate_series(1, 100000) g JOIN customers c ON c.user_id = 1000000 + 1 + g % 10000, w;
INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at)
SELECT customer_id, 1, 'web_' || g, name || '.de', 'public_html', at, at FROM n;
INSERT INTO domains (customer_id, site_id, name, created_at, updated_at)
SELECT n.customer_id, s.id, n.name || '.de', n.at, n.at FROM n JOIN sites s ON s.linux_username = 'web_' || n.g;
INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at)
SELECT customer_id, 'info@' || name || '.de', name || '.de', at, at FROM n;
INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at)
SELECT customer_id, 'kontakt@' || name || '.de', 'inhaber' || g || '@mail.example', at, at FROM n;
INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, updated_at)
SELECT 0, customer_id, 1, replace(name, '-', '_') || '_db', replace(name, '-', '_') || '_u', 'sealed', at, at FROM n;
INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, wp_version, site_title, site_url,
                                     admin_user, admin_email, plugin_count, created_at, updated_at)
SELECT s.id, 0, n.customer_id, (ARRAY['6.4.2','6.3.1','5.9.8','6.5'])[n.g % 4 + 1], 'Blog ' || n.name,
       'https://' || n.name || '.de', 'admin', 'admin@' || n.name || '.de', 1, n.at, n.at
FROM n JOIN sites s ON s.linux_username = 'web_' || n.g;
INSERT INTO joomla_installations (site_id, subscription_id, customer_id, joomla_version, site_title, site_url,
                                  admin_user, admin_email, extension_count, created_at, updated_at)
SELECT s.id, 0, n.customer_id, (ARRAY['5.1.2','4.4.6','3.10.12','5.0'])[n.g % 4 + 1], 'Portal ' || n.name,
       'https://' || n.name || '.de', 'admin', 'admin@' || n.name || '.de', 1, n.at, n.at
FROM n JOIN sites s ON s.linux_username = 'web_' || n.g;
INSERT INTO notification_logs (recipient, event_key, subject, status, created_at)
SELECT 'kunde' || g || '@example.com', (ARRAY['site.created','ssl.expiring','quota.exceeded','backup.failed'])[g % 4 + 1],
       'Hinweis zu ' || name || '.de', CASE WHEN g % 50 = 0 THEN 'failed' ELSE 'sent' END, at FROM n;
SQL
psql_q -c "VACUUM ANALYZE" >/dev/null

# One line per list and scenario: p50/p99 through the server, statements per request and the
# time PostgreSQL spent on them (median of 20 requests one after another).
# A request's own statements are those of the connection its first statement (the login
# check) ran on: a request keeps one pooled connection for all of them. Work it leaves
# behind runs detached on a connection of its own (the admin mailbox list's used-space
# refresh after each answer, as its route requires) and is shown apart as "+N detached";
# a pause after each request lets that work end inside its own request's window.
log="$bench_tmp/pg/server.log"
sql_profile() {
  local url=$1 i
  psql_q -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "ALTER SYSTEM SET log_line_prefix = '%m [%p] '" \
    -c "SELECT pg_reload_conf()" >/dev/null
  sleep 0.2
  for i in $(seq 1 20); do
    psql_q -c "SELECT 'bench-mark-$i'" >/dev/null
    curl -fs -o /dev/null "${auth[@]}" "$url"
    sleep 0.05
  done
  psql_q -c "SELECT 'bench-mark-end'" >/dev/null
  psql_q -c "ALTER SYSTEM RESET log_min_duration_statement" -c "ALTER SYSTEM RESET log_line_prefix" \
    -c "SELECT pg_reload_conf()" >/dev/null
  python3 - "$log" "$bench_tmp/direct" <<'PY'
import re, statistics, sys
# Log entries: a line that starts with the time begins one, a DETAIL line (the parameters)
# or a statement's continuation line belongs to the entry before it.
entries = []
for line in open(sys.argv[1], errors="replace"):
    if re.match(r"\d{4}-\d\d-\d\d ", line) and "DETAIL:" not in line:
        entries.append([line.rstrip("\n"), ""])
    elif entries:
        if "DETAIL:  parameters:" in line:
            entries[-1][1] = line
        elif "DETAIL:" not in line:
            entries[-1][0] += "\n" + line.rstrip("\n")
windows, cur = [], None
for text, detail in entries:
    if "bench-mark-" in text and "duration:" in text:
        if cur is not None:
            windows.append(cur)
        cur = None if "bench-mark-end" in text else {"pid": None, "own": 0, "ms": 0.0, "other": 0, "sql": []}
        continue
    # A statement of the extended protocol logs its parse, bind and execute steps: each
    # step's time counts, the statement once.
    m = re.search(r"\[(\d+)\] LOG:  duration: ([0-9.]+) ms  (\w+)(?: [^:]*)?: (.*)", text, re.S)
    if not m or cur is None or "pg_reload_conf" in text or "ALTER SYSTEM" in text:
        continue
    pid, ms, step = m.group(1), float(m.group(2)), m.group(3)
    if cur["pid"] is None:
        cur["pid"] = pid
    if pid == cur["pid"]:
        cur["ms"] += ms
        if step in ("execute", "statement"):
            cur["own"] += 1
            params = {k: None if v == "NULL" else v[1:-1].replace("''", "'")
                      for k, v in re.findall(r"\$(\d+) = ('(?:[^']|'')*'|NULL)", detail)}
            cur["sql"].append((m.group(4), params))
    else:
        cur["other"] += step in ("execute", "statement")
windows = windows[-20:]
med = lambda k: statistics.median(w[k] for w in windows)
print(f"{med('own'):.0f} {med('ms'):.2f} {med('other'):.0f}")
# The last request's own statements as a pgbench script, each parameter a variable of its
# own (given with -D, one per line of .vars), so pgbench binds it as the server does.
with open(sys.argv[2] + ".sql", "w") as script, open(sys.argv[2] + ".vars", "w") as defs:
    for n, (sql, params) in enumerate(windows[-1]["sql"] if windows else []):
        if any(v is None or "\n" in v for v in params.values()):
            continue  # not expressible as a pgbench variable; left out
        script.write(re.sub(r"\$(\d+)", lambda p: f":s{n}_{p.group(1)}", sql).replace("\n", " ") + ";\n")
        for k, v in params.items():
            defs.write(f"s{n}_{k}={v}\n")
PY
}

# The same statements run directly by pgbench over TCP at 8 clients for BENCH_SECONDS: p50
# of one run of the request's statements, in milliseconds.
sql_concurrent() {
  local defs=() d
  while IFS= read -r d; do defs+=(-D "$d"); done < "$bench_tmp/direct.vars"
  rm -f "$bench_tmp"/direct_log*
  pgbench -n -h 127.0.0.1 -p "$pgport" -U postgres -M extended -c 8 -j 2 -T "${BENCH_SECONDS:-10}" \
    -l --log-prefix="$bench_tmp/direct_log" "${defs[@]}" -f "$bench_tmp/direct.sql" postgres >/dev/null 2>&1 || {
    echo -; return; }
  cat "$bench_tmp"/direct_log* | awk '{print $3}' | sort -n |
    awk '{v[NR] = $1} END {if (NR) printf "%.2f", v[int((NR + 1) / 2)] / 1000; else print "-"}'
}

# wrk's latency ("850.00us", "14.61ms", "1.12s") in milliseconds.
to_ms() { awk '{v=$1+0; if ($1 ~ /us$/) v/=1000; else if ($1 ~ /[0-9]s$/) v*=1000; printf "%.2f", v}' <<<"$1"; }

# The statements include the login check every request makes; "x SQL" is p50 over the time
# PostgreSQL spent on the same request's statements. That compares the server at 8
# connections with its SQL timed one request after another, so two more views compare like
# with like: "1 conn" is p50 at one connection beside the same serial SQL, "SQL at 8" is p50
# of the request's own statements sent directly by 8 pgbench clients beside the server's p50
# at 8 (see sql_concurrent).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.1f", a / b; else print "-"}'; }
measure() {
  local name=$1 url=$2 out p50 p99 one stmts sqlms detached direct
  curl -fs -o /dev/null "${auth[@]}" "$url" || { echo "$name: request refused" >&2; return 1; }
  read -r stmts sqlms detached < <(sql_profile "$url")
  out=$(wrk -t2 -c8 -d"${BENCH_SECONDS:-10}"s --latency "${auth[@]}" "$url")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  one=$(wrk -t1 -c1 -d"${BENCH_SECONDS:-10}"s --latency "${auth[@]}" "$url" | awk '$1=="50%" {print $2}')
  direct=$(sql_concurrent)
  printf '%-40s p50 %8s  p99 %8s  %2s stmts  SQL %7s ms  %5s x SQL | 1 conn p50 %8s %5s x SQL | SQL at 8 p50 %7s ms %5s x%s\n' \
    "$name" "$p50" "$p99" "$stmts" "$sqlms" "$(ratio "$(to_ms "$p50")" "$sqlms")" \
    "$one" "$(ratio "$(to_ms "$one")" "$sqlms")" "$direct" "$(ratio "$(to_ms "$p50")" "$direct")" \
    "$([ "$detached" = 0 ] || echo "  +$detached detached")"
}

# Most lists answer in the envelope ({"data": {"total": ...}}), the notification log bare.
total() {
  curl -fs "${auth[@]}" "$1" | python3 -c '
import json, sys
j = json.load(sys.stdin)
print(j["data"]["total"] if isinstance(j["data"], dict) else j["total"])'
}

printf 'machine: %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
for list in ${BENCH_LISTS:-customers resellers sites domains email/mailboxes email/forwarders databases notifications/log wordpress joomla}; do
  base="$api/admin/$list?per_page=50"
  case $list in
    customers) selective=Nachname42424; broad=hotel; every=example ;;
    resellers) selective=Rnachname4242; broad=hotel; every=example ;;
    notifications/log) selective=kunde42424@; broad=hotel; every=example ;;
    databases) selective=42424; broad=hotel; every=db ;;
    *) selective=42424; broad=hotel; every=.de ;;
  esac
  echo "== /admin/$list: $(total "$base") rows; selective search matches $(total "$base&search=$selective"), broad $(total "$base&search=$broad"), every $(total "$base&search=$every")"
  measure "first page" "$base"
  measure "page 100" "$base&page=100"
  measure "search $selective" "$base&search=$selective"
  measure "search $broad (1 in 8)" "$base&search=$broad"
  measure "search $every (every row)" "$base&search=$every"
done

# Inserts one statement each, as the routes write them, with every trigger of the table.
echo "== inserts, one row per statement (rows per second)"
psql_q -c "VACUUM ANALYZE" >/dev/null
inserts() {
  local table=$1 values=$2 start end
  start=$(date +%s.%N)
  psql_q -c "DO \$\$ BEGIN FOR g IN 1..20000 LOOP INSERT INTO $table $values; END LOOP; END \$\$" >/dev/null
  end=$(date +%s.%N)
  printf '%-40s %8.0f rows/s\n' "$table" "$(awk -v a="$start" -v b="$end" 'BEGIN {print 20000 / (b - a)}')"
}
inserts customers "(user_id, first_name, last_name, company, email, active, created_at, updated_at)
  VALUES (3000000 + g, 'Neu' || g, 'Kunde' || g, 'hotel kiel KG', 'neu' || g || '@example.com', true, now(), now())"
inserts resellers "(user_id, first_name, last_name, company, email, active, created_at, updated_at)
  VALUES (4000000 + g, 'Neu' || g, 'Reseller' || g, 'hotel kiel GmbH', 'neur' || g || '@example.com', true, now(), now())"
inserts sites "(customer_id, server_id, linux_username, domain, document_root, created_at, updated_at)
  VALUES (1 + g % 10000, 1, 'neu_' || g, 'neu-hotel' || g || '.de', 'public_html', now(), now())"
inserts domains "(customer_id, name, created_at, updated_at) VALUES (1 + g % 10000, 'neu-hotel' || g || '.de', now(), now())"
