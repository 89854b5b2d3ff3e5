#!/usr/bin/env bash
# Load scenarios against a running server (release build): GET /health and the other
# scenarios listed below. Usage: bench/http.sh   (BENCH_SECONDS=N to change the duration)
. "$(dirname "$0")/lib.sh"
bench_start
bench_wrk "GET /health" "http://127.0.0.1:$bench_port/health"
bench_rss
