#!/usr/bin/env bash
# The ceiling of what any text the nginx check accepts costs nginx a request: the generated
# table of constructs at their largest accepted sizes, in a loop of internal redirects, sent
# 8 KiB URIs and cookies in a real nginx, each request measured SAMPLES times (the mean counts,
# CPU and minor page faults). Fails on any row above 25 ms of nginx's CPU a request or 64 page
# faults beyond those of the loop alone. Run it on a quiet machine.
# Usage: bench/nginx_ceiling.sh [SAMPLES]   (BUILD_DIR: a build of scripts/test, the default;
#        SANITIZE=OFF with a BUILD_DIR of its own builds without sanitizers)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
install_deps
build=${BUILD_DIR:-$root/build-test}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOSTDECK_SANITIZE="${SANITIZE:-ON}" -DHOSTDECK_TESTS=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-3}" --target integration_tests >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
HOSTDECK_NGINX_CEILING_SAMPLES=${1:-7} "$build/bin/integration_tests" --gtest_filter='CostCeiling.*'
