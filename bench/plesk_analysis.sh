#!/usr/bin/env bash
# The Plesk analysis over canned source answers (release build, no SSH, no database): 10,000
# domains, 50,000 mailboxes and 500,000 DNS records into a plan; the goal is under 2 s.
# Usage: bench/plesk_analysis.sh [domains] [mailboxes] [dns records] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-plesk-analysis >/dev/null

"$build/bin/hostdeck-bench-plesk-analysis" "${1:-10000}" "${2:-50000}" "${3:-500000}" "${4:-5}"
