#!/usr/bin/env bash
# A fleet on slow lines: READERS terminals (default 1000) download the main
# archive (3 MiB) at 8 KB/s each, all at once, over a fixed window of
# SECONDS (default 60); once they all have their reply header, 200
# terminals ask for their configuration (50 at once). mervo-rush prints the
# FileConfig latencies (request sent to last byte) and what became of every
# slow download; this script adds the resident memory of the update server
# (and of nginx) at the window's end and at its peak. The goals: FileConfig
# p99 under 50 ms, no download dropped. Cases: the update server alone, and
# behind nginx (dist/nginx/); each in a private network namespace of its
# own, one after the other. A benchmark: never run from scripts/test.
#
#   bench/slow_fleet.sh [BUILD_DIR] [READERS] [SECONDS]
#
# Needs root (network namespaces, descriptor limits). OLD_SERVER_BIN in the
# environment adds a case for another server binary (an older build).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)

# One case, inside its own namespace: slow_fleet.sh --case BIN MODE RUSH READERS SECONDS WORK
if [[ ${1:-} == --case ]]; then
  bin=$2 mode=$3 rush=$4 readers=$5 seconds=$6 work=$7
  ip link set lo up
  ulimit -n "$(ulimit -Hn)"
  release=$work/release
  mkdir -p "$release"
  cp "$source_dir"/dist/demo-release/{partners.ini,report-1.0.0.zip} "$release/"
  head -c $((3 << 20)) /dev/urandom >"$release/big.bin"
  printf '[MAIN]\nfile = big.bin\nversion = 9.0.0\n\n[REPORT]\nname = Laporan Harian\nfile = report-1.0.0.zip\nversion = 1.0.0\n' \
    >"$release/release.ini"
  touch -d '1 hour ago' "$release"/*
  port=10443 args=()
  if [[ $mode == nginx ]]; then
    port=10444
    args=(--accel-redirect /_archives/)
  fi
  "$bin" --root "$release" --port "$port" --sntp-port 0 "${args[@]}" >"$work/server.log" 2>&1 &
  server=$!
  nginx_master=""
  if [[ $mode == nginx ]]; then
    "$source_dir/dist/nginx/make-conf.sh" "$work/nginx/nginx.conf" "$work/nginx" 127.0.0.1:10443 \
      10444 "$release" 8192
    "$source_dir/.cache/peers/nginx/usr/sbin/nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
      -e "$work/nginx/error.log" -g 'daemon off;' &
    nginx_master=$!
  fi
  sleep 2
  echo "== $bin ($mode): $readers slow readers at 8000 bytes/s for $seconds s, 200 FileConfig"
  "$rush" --port 10443 --terminals 200 --concurrency 50 --download-share 0 \
    --slow-readers "$readers" --slow-rate 8000 --slow-seconds "$seconds" &
  rush_pid=$!
  # Memory near the window's end, while every download is still held.
  sleep "$(awk -v s="$seconds" 'BEGIN { print s - 3 }')"
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
  hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
  echo "  server: RSS $(rss "$server") kB, peak $(hwm "$server") kB, threads $(awk '/^Threads/ {print $2}' "/proc/$server/status")"
  if [[ -n $nginx_master ]]; then
    total=0
    for pid in $nginx_master $(cat "/proc/$nginx_master/task/$nginx_master/children"); do
      total=$((total + $(rss "$pid")))
    done
    echo "  nginx (master and worker): RSS $total kB"
  fi
  wait "$rush_pid" || echo "  (mervo-rush reported failures)"
  echo "  server log: $(grep -c 'FileDownload' "$work/server.log") downloads," \
    "$(grep -c 'dropped after' "$work/server.log" || true) dropped by the server," \
    "$(grep -c ' -> 503 ' "$work/server.log" || true) refused (503)"
  kill "$server" $nginx_master 2>/dev/null || true
  wait 2>/dev/null || true
  exit 0
fi

build=${1:-$source_dir/build/bench}
readers=${2:-1000}
seconds=${3:-60}
server_bin=$build/bin/mervo-update-server
rush_bin=$build/bin/mervo-rush
if [[ ! -x $server_bin || ! -x $rush_bin ]]; then
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVO_SANITIZE=OFF \
    -DMERVO_BUILD_TESTS=OFF -DMERVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target mervo-update-server mervo-rush
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=("$server_bin server" "$server_bin nginx")
[[ -n ${OLD_SERVER_BIN:-} ]] && cases+=("$OLD_SERVER_BIN server")
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  mkdir -p "$work/$n"
  # shellcheck disable=SC2086 # BIN and MODE
  unshare -n "$0" --case $c "$rush_bin" "$readers" "$seconds" "$work/$n"
done
