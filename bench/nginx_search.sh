#!/usr/bin/env bash
# The generated attack search on the tenant check of customers' nginx directives, for
# longer than the test command runs it: batches of generated texts from SEED on, for SECONDS.
# Every finding is printed as it appears ("FINDING ..."); the last line counts the texts
# tried, those the check accepted, those nginx loaded and the requests sent.
# Usage: bench/nginx_search.sh SEED SECONDS   (BUILD_DIR: a build of scripts/test, the default;
#        SANITIZE=OFF with a BUILD_DIR of its own builds without sanitizers)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
install_deps
seed=${1:?usage: bench/nginx_search.sh SEED SECONDS}
seconds=${2:?usage: bench/nginx_search.sh SEED SECONDS}
build=${BUILD_DIR:-$root/build-test}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOSTDECK_SANITIZE="${SANITIZE:-ON}" -DHOSTDECK_TESTS=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-3}" --target integration_tests >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp}
HOSTDECK_NGINX_SEARCH_SEED=$seed HOSTDECK_NGINX_SEARCH_SECONDS=$seconds \
  "$build/bin/integration_tests" --gtest_filter='DirectiveSearch.*'
