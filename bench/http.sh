#!/usr/bin/env bash
# Load scenarios against a running server (release build): GET /health and the other
# scenarios listed below, then the router against a bare engine answer.
# Usage: bench/http.sh   (BENCH_SECONDS=N to change the duration)
. "$(dirname "$0")/lib.sh"
bench_start
bench_wrk "GET /health" "http://127.0.0.1:$bench_port/health"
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
trap 'kill -TERM "$bench_guards_pid" 2>/dev/null; wait "$bench_guards_pid" 2>/dev/null; bench_stop' EXIT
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
