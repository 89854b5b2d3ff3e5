#!/usr/bin/env bash
# Build cost of the README's test build (sanitizers, tests, fake agent), measured on fresh
# clones of the committed HEAD:
#   1. cold: compiler cache disabled; prints the CPU time of all compile steps, the wall
#      time and the ten slowest steps;
#   2. warm: one clone fills a private, empty compiler cache, a second clone in another
#      folder is built from it; prints that second build's wall time and its hit rate.
# Usage: bench/build.sh [-j N]   (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
install_deps
jobs=$(nproc)
[ "${1:-}" = "-j" ] && jobs=$2

tmp=$(mktemp -d /tmp/hostdeck-build-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DIR=$tmp/ccache

configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOSTDECK_SANITIZE=ON -DHOSTDECK_TESTS=ON >/dev/null
}
# build DIR: prints "wall user+sys" in seconds.
build() {
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" cmake --build "$1" -j "$jobs" >"$tmp/build.log" 2>&1 ||
    { tail -50 "$tmp/build.log" >&2; echo "build failed" >&2; exit 1; }
  awk '{printf "%.1f %.1f\n", $1, $2 + $3}' "$tmp/time"
}
# Compile steps of a build, from ninja's log: "<seconds> <output>" per object file.
steps() { awk 'NR > 1 && $4 ~ /\.o$/ {printf "%.1f %s\n", ($2 - $1) / 1000, $4}' "$1/.ninja_log"; }

git clone -q "$root" "$tmp/a"
echo "commit $(git -C "$tmp/a" rev-parse --short HEAD), $jobs jobs"

configure "$tmp/a" "$tmp/a/build-cold"
read -r wall cpu < <(CCACHE_DISABLE=1 build "$tmp/a/build-cold")
compile=$(steps "$tmp/a/build-cold" | awk '{s += $1} END {printf "%.0f", s}')
count=$(steps "$tmp/a/build-cold" | wc -l)
echo
echo "cold build, no compiler cache"
echo "  wall:                    ${wall} s"
echo "  CPU (user+sys, whole):   ${cpu} s ($(awk -v c="$cpu" 'BEGIN {printf "%.1f", c / 60}') min)"
echo "  compile steps:           ${count}, summing to ${compile} s"
echo "  slowest steps:"
steps "$tmp/a/build-cold" | sort -rn | head -10 | sed 's/^/    /'

# Fill the private cache from the first clone, then build a clone in another folder.
configure "$tmp/a" "$tmp/a/build-fill"
build "$tmp/a/build-fill" >/dev/null
git clone -q "$root" "$tmp/b"
configure "$tmp/b" "$tmp/b/build"
ccache --zero-stats >/dev/null
read -r wall cpu < <(build "$tmp/b/build")
ccache --print-stats | awk '
  $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" {hit += $2}
  $1 == "cache_miss" {miss = $2}
  END {
    total = hit + miss
    printf "\nwarm build of a second clone in another folder\n"
    printf "  cache hits:              %d of %d (%.1f %%)\n", hit, total, total ? 100 * hit / total : 0
  }'
echo "  wall:                    ${wall} s"
echo "  CPU (user+sys, whole):   ${cpu} s"
