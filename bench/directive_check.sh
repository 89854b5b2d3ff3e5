#!/usr/bin/env bash
# The tenant check of customers' nginx directives on the largest texts it accepts (release
# build): CPU and peak memory per check (goal: under 50 ms and 20 MB), then each text loaded
# into a real nginx: `nginx -t` time and the memory of a running nginx holding it (goal:
# under a second and a few tens of MB; an empty text for comparison).
# Usage: bench/directive_check.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"
install_deps

build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSTDECK_TESTS=OFF -DHOSTDECK_BENCH=ON >/dev/null
cmake --build "$build" -j "${HOSTDECK_JOBS:-$(nproc)}" --target hostdeck-bench-directives >/dev/null
bin="$build/bin/hostdeck-bench-directives"
"$bin" "${1:-50}"

tmp=$(mktemp -d /tmp/hostdeck-bench-nginx.XXXXXX)
trap 'kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/logs" "$tmp/root"
printf '%-14s %10s %14s\n' text "-t s" "running KiB"
for name in empty blocks long-patterns state-bound types directives; do
  if [ "$name" = empty ]; then : > "$tmp/text"; else "$bin" --print "$name" > "$tmp/text"; fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$tmp/nginx.conf" <<CONF
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:$port; root $tmp/root;
$(cat "$tmp/text")
  }
}
CONF
  start=$(date +%s.%N)
  /usr/sbin/nginx -p "$tmp/" -c "$tmp/nginx.conf" -t -q 2>"$tmp/t.err" || { echo "$name: nginx -t refused: $(head -c 300 "$tmp/t.err")"; continue; }
  took=$(echo "$(date +%s.%N) - $start" | bc)
  /usr/sbin/nginx -p "$tmp/" -c "$tmp/nginx.conf" 2>/dev/null
  sleep 0.5
  kib=0
  for p in $(pgrep -f "nginx.*$tmp/nginx.conf"); do kib=$((kib + $(awk '/VmRSS/ {print $2}' "/proc/$p/status"))); done
  printf '%-14s %10.3f %14s\n' "$name" "$took" "$kib"
  kill -QUIT "$(cat "$tmp/nginx.pid")"; sleep 0.5
done
