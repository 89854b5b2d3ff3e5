#!/usr/bin/env bash
# A 1 GiB site log downloaded through the server (release build, loopback): the fake agent
# makes the log while it sends it, the server streams it on to curl. Prints the throughput
# of each run beside the same download taken from the agent directly (the reference), and
# the server's memory growth: its peak resident size during the downloads minus its
# resident size before them. Goal: growth under 64 MiB.
# Usage: bench/log_download.sh   (BENCH_LOG_BYTES=N for another size, BENCH_RUNS=N runs)
. "$(dirname "$0")/lib.sh"
. "$bench_root/scripts/lib/fake-agent.sh"
bench_start

bytes=${BENCH_LOG_BYTES:-1073741824}
runs=${BENCH_RUNS:-3}
api="http://127.0.0.1:$bench_port/api/v1"
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")
psql_q() { pg_psql "$bench_tmp/sock" "$pgport" "$@"; }

# The fake agent as server 1, as scripts/run starts it (its files and secrets under
# $bench_tmp/agent, which start_fake_agent expects beside the database socket).
pids=()
agent_dir=$bench_tmp/agent
mkdir -p "$agent_dir"
ln -s "$bench_tmp/sock" "$agent_dir/pgsock"
stop_agent() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_stop
}
trap stop_agent EXIT
DB_NAME=postgres JWT_SECRET=bench-secret start_fake_agent "$bench_build" "$agent_dir"
for _ in $(seq 1 100); do
  [ "$(psql_q -tAc "SELECT count(*) FROM servers WHERE id = 1 AND agent_url <> ''")" = 1 ] && break
  sleep 0.1
done
agent_url=$(psql_q -tAc "SELECT agent_url FROM servers WHERE id = 1")
[ -n "$agent_url" ] || { echo "fake agent not registered" >&2; exit 1; }

curl -fs -o /dev/null -X POST "$api/setup/complete" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}'
token=$(curl -fs -X POST "$api/auth/login" -H 'Content-Type: application/json' \
  -d '{"email": "bench-admin@example.com", "password": "Bench-Passw0rd"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')

# A site whose domain asks the fake agent for a generated log of $bytes.
domain="generated-$bytes.example"
site_id=$(psql_q -tA <<SQL
INSERT INTO customers (user_id, first_name, last_name, email, active, created_at, updated_at)
VALUES (900001, 'Log', 'Bench', 'log-bench@example.com', true, now(), now());
INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at)
SELECT id, 1, 'logbench', '$domain', 'public_html', now(), now() FROM customers WHERE user_id = 900001
RETURNING id;
SQL
)
site_id=$(tr -dc 0-9 <<<"$site_id")

kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bench_pid/status"; }
# download NAME URL [curl args]: one run's size check and throughput.
download() {
  local name=$1 url=$2 out code size secs
  shift 2
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$@" "$url")
  read -r code size secs <<<"$out"
  [ "$code" = 200 ] && [ "$size" = "$bytes" ] || { echo "$name: status $code, $size of $bytes bytes" >&2; return 1; }
  printf '%-34s %8.0f MiB/s  (%.2f s)\n' "$name" "$(awk -v b="$size" -v s="$secs" 'BEGIN {print b / 1048576 / s}')" "$secs"
}

printf 'machine: %s cores, load %s; log of %s bytes\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$bytes"
agent_token=$(cat "$agent_dir/fake-agent.token")
download "agent directly (reference)" "$agent_url/api/v1/logs/logbench/download?domain=$domain&type=access" \
  -k -H "Authorization: Bearer $agent_token"
rss_before=$(kib VmRSS)
echo 5 > "/proc/$bench_pid/clear_refs" 2>/dev/null || true  # the peak starts again from here
for i in $(seq 1 "$runs"); do
  download "through the server, run $i" "$api/admin/sites/$site_id/logs/download" -H "Authorization: Bearer $token"
done
peak=$(kib VmHWM)
printf '%-34s %8s KiB before, peak %s KiB: growth %s MiB (goal < 64)\n' "server memory" "$rss_before" "$peak" \
  "$(awk -v a="$rss_before" -v b="$peak" 'BEGIN {printf "%.1f", (b - a) / 1024}')"
