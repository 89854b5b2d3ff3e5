#!/usr/bin/env bash
# What the costliest texts the nginx check accepts cost one request in PCRE2 (release build).
# Usage: bench/pattern_cost.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-$(nproc)}" --target hostdeck-bench-pattern-cost >/dev/null
"$build/bin/hostdeck-bench-pattern-cost" "${1:-3}"
