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
