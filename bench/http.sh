#!/usr/bin/env bash
# Load scenarios against a running server (release build), each beside a reference run on
# the same machine: GET /health against nginx answering the same body, the authenticated
# GET /api/v1/auth/me against `pgbench -S` at the same client count on the same PostgreSQL;
# then the router and guard benchmark servers.
# Usage: bench/http.sh   (BENCH_SECONDS=N to change the duration)
. "$(dirname "$0")/lib.sh"
install_deps nginx-light
bench_start
secs=${BENCH_SECONDS:-10}
pgport=$(sed -n 4p "$bench_tmp/pg/postmaster.pid")

# nginx with the same body and as many workers as the server has I/O threads.
health_body=$(curl -fs "http://127.0.0.1:$bench_port/health")
nginx_port=$(pg_free_port)
mkdir -p "$bench_tmp/nginx"
cat > "$bench_tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $bench_tmp/nginx/nginx.pid;
error_log $bench_tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $bench_tmp/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '$health_body'; }
  }
}
CONF
nginx -c "$bench_tmp/nginx/nginx.conf"
trap 'kill -QUIT "$(cat "$bench_tmp/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null; bench_stop' EXIT
for _ in $(seq 1 50); do curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 && break; sleep 0.1; done

line=$(bench_wrk "nginx: return 200 (reference)" "http://127.0.0.1:$nginx_port/")
echo "$line"
nginx_rps=$(awk '{print $(NF-3)}' <<<"$line")
line=$(bench_wrk "GET /health" "http://127.0.0.1:$bench_port/health")
echo "$line"
health_rps=$(awk '{print $(NF-3)}' <<<"$line")
printf '%-34s %12s   (goal: at least 0.5)\n' "  /health : nginx" "$(awk -v a="$health_rps" -v b="$nginx_rps" 'BEGIN {printf "%.2f", a / b}')"

# An administrator through the first-run setup, then a session token by login.
curl -fs -o /dev/null -H 'Content-Type: application/json' \
  -d '{"email":"bench-admin@example.com","password":"Bench-Passw0rd!2026"}' \
  "http://127.0.0.1:$bench_port/api/v1/setup/complete" || { echo "setup failed" >&2; exit 1; }
token=$(curl -fs -H 'Content-Type: application/json' \
  -d '{"email":"bench-admin@example.com","password":"Bench-Passw0rd!2026"}' \
  "http://127.0.0.1:$bench_port/api/v1/auth/login" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed" >&2; exit 1; }
curl -fs -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$bench_port/api/v1/auth/me" ||
  { echo "token refused" >&2; exit 1; }

psql_q() { psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -Atc "$1"; }
psql_q "CREATE DATABASE pgbench" >/dev/null
pgbench -h 127.0.0.1 -p "$pgport" -U postgres -i -s 10 -q pgbench >/dev/null 2>&1
for c in 8 64; do
  pg_tps=$(pgbench -h 127.0.0.1 -p "$pgport" -U postgres -S -c "$c" -j 2 -T "$secs" pgbench 2>/dev/null |
    awk '/^tps/ {print int($3)}')
  printf '%-34s %12s tps\n' "pgbench -S, $c clients (reference)" "$pg_tps"
  sessions0=$(psql_q "SELECT sessions FROM pg_stat_database WHERE datname = 'postgres'")
  line=$(bench_wrk_c "$c" "GET /api/v1/auth/me, $c conns" "http://127.0.0.1:$bench_port/api/v1/auth/me" \
    -H "Authorization: Bearer $token")
  # The count includes the first query's own session (counted once it ends), not the second's.
  sessions1=$(psql_q "SELECT sessions FROM pg_stat_database WHERE datname = 'postgres'")
  echo "$line"
  me_rps=$(awk '{print $(NF-3)}' <<<"$line")
  printf '%-34s %12s   (goal: at least 0.3)\n' "  /me : pgbench -S" "$(awk -v a="$me_rps" -v b="$pg_tps" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-34s %12s\n' "  database connections opened/s" "$(awk -v a="$sessions0" -v b="$sessions1" -v s="$secs" 'BEGIN {printf "%.1f", (b - a - 1) / s}')"
done
bench_rss

# The router in the loop, next to a bare engine answer on the same machine and run.
bench_router_start bare
bench_wrk "bare engine: GET /health" "http://127.0.0.1:$bench_router_port/health"
bench_router_start router
bench_wrk "router: GET /health (4 layers)" "http://127.0.0.1:$bench_router_port/health"
bench_wrk "router: GET two path params" "http://127.0.0.1:$bench_router_port/api/v1/users/42/keys/7"
bench_router_stop
# The guard chains: an authenticated GET through Auth and MaintenanceMode to a small route,
# by bearer token and by API key, beside /health of the same server.
bench_guards_port=$(pg_free_port)
DB_HOST=127.0.0.1 DB_PORT=$(sed -n 4p "$bench_tmp/pg/postmaster.pid") DB_USER=postgres DB_PASSWORD=bench \
  DB_NAME=postgres DB_SSLMODE=disable JWT_SECRET=bench-secret SERVER_PORT=$bench_guards_port APP_ENV=production \
  "$bench_build/bin/hostdeck-bench-guards" "$bench_guards_port" > "$bench_tmp/guards.log" 2>&1 &
bench_guards_pid=$!
trap 'kill -TERM "$bench_guards_pid" 2>/dev/null; wait "$bench_guards_pid" 2>/dev/null; kill -QUIT "$(cat "$bench_tmp/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null; bench_stop' EXIT
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$bench_guards_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
bench_token=$(sed -n 's/^token=//p' "$bench_tmp/guards.log")
bench_key=$(sed -n 's/^api_key=//p' "$bench_tmp/guards.log")
bench_me="http://127.0.0.1:$bench_guards_port/api/v1/bench/me"
curl -fs -o /dev/null -H "Authorization: Bearer $bench_token" "$bench_me" || { echo "token refused" >&2; exit 1; }
curl -fs -o /dev/null -H "X-API-Key: $bench_key" "$bench_me" || { echo "API key refused" >&2; exit 1; }
bench_wrk "guards: GET /health" "http://127.0.0.1:$bench_guards_port/health"
bench_wrk "guards: GET by bearer token" "$bench_me" -H "Authorization: Bearer $bench_token"
bench_wrk "guards: GET by API key" "$bench_me" -H "X-API-Key: $bench_key"
