#!/usr/bin/env bash
# The Plesk backup analysis over a generated 2 GiB gzip backup (release build, no database):
# 500 domains and one large content.tgz; goals at least 100 MB/s and memory growth under 64 MiB.
# Usage: bench/plesk_backup.sh [MiB of content] [domains] [temp dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target hostdeck-bench-plesk-backup >/dev/null

"$build/bin/hostdeck-bench-plesk-backup" "${1:-2048}" "${2:-500}" "${3:-/tmp}"
