#!/usr/bin/env bash
# The cron schedule check against hostile lengths (release build): CPU per check of a 9 MiB
# schedule and of worst cases at the 256-character limit; fails when one exceeds its bound.
# Usage: bench/cron.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"

install_deps
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-cron >/dev/null
"$build/bin/hostdeck-bench-cron"
