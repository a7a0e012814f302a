#!/usr/bin/env bash
# The morning rush on the reference update server, on loopback: releases with
# a small, a 64 MiB and a 256 MiB main archive; 200 terminals doing the
# launcher's start-up requests (FileConfig, and for one in five the download
# of a module), 50 and 200 at once, and in a last round four of them fetching
# the main archive too; the server's peak resident memory (VmHWM) after each
# release's runs. Client and server share this machine's cores: the
# "connect + TLS" part of a FileConfig is mostly the wait for the CPU that
# 200 simultaneous TLS handshakes need.
#
#   bench/morning_rush.sh [BUILD_DIR] [REPEATS]
#
# SERVER_ARGS in the environment adds options to the server (--threads N).
# BUILD_DIR (default build/bench) is configured as a Release build without
# sanitizers and the two programs built when missing. Everything else goes
# into a temporary directory that is removed at the end.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$source_dir/build/bench}
repeats=${2:-2}
server_bin=$build/bin/mervo-update-server
rush_bin=$build/bin/mervo-rush

if [[ ! -x $server_bin || ! -x $rush_bin ]]; then
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVO_SANITIZE=OFF \
    -DMERVO_BUILD_TESTS=OFF -DMERVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target mervo-update-server mervo-rush
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# make_release DIR MIB: the demo release with a main archive of MIB MiB of
# random bytes stored in a zip (0 = the demo's own small archive).
make_release() {
  local dir=$1 mib=$2
  mkdir -p "$dir"
  cp "$source_dir"/dist/demo-release/{partners.ini,report-1.0.0.zip,mervo-main-1.0.0.zip} "$dir/"
  if ((mib == 0)); then
    cp "$source_dir/dist/demo-release/release.ini" "$dir/"
  else
    head -c $((mib << 20)) /dev/urandom >"$work/payload.bin"
    (cd "$work" && zip -q -0 -j "$dir/mervo-main-big.zip" payload.bin)
    rm "$work/payload.bin"
    printf '[MAIN]\nfile = mervo-main-big.zip\nversion = 9.0.0\n\n[REPORT]\nname = Laporan Harian\nfile = report-1.0.0.zip\nversion = 1.0.0\n' \
      >"$dir/release.ini"
  fi
  # A release is put in place ahead of the morning.
  touch -d '1 hour ago' "$dir"/*.zip
}

server_count=0
start_server() {
  local root=$1
  server_count=$((server_count + 1))
  server_log=$work/server-$server_count.log
  # shellcheck disable=SC2086 # SERVER_ARGS holds extra options, split on purpose
  "$server_bin" --root "$root" --port 0 --sntp-port 0 ${SERVER_ARGS:-} >"$server_log" 2>&1 &
  server_pid=$!
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q '^listening on' "$server_log" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^listening on https:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$server_log")
  [[ -n $port ]] || { cat "$server_log"; exit 1; }
}

stop_server() {
  echo "  server peak RSS: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$server_pid/status")," \
    "threads: $(awk '/^Threads/ {print $2}' "/proc/$server_pid/status")," \
    "log lines: $(grep -c ' POST ' "$server_log")"
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

rush() {
  echo "  -- $*"
  "$rush_bin" --port "$port" "$@" | sed 's/^/     /'
}

for size in 0 64 256; do
  release=$work/release-$size
  make_release "$release" "$size"
  label=$([[ $size == 0 ]] && echo "small (demo) main archive" || echo "$size MiB main archive")
  echo "== release with a $label"
  for ((run = 1; run <= repeats; run++)); do
    start_server "$release"
    echo " run $run (server started afresh)"
    # One terminal after the other: what one request costs the server.
    rush --terminals 20 --concurrency 1 --download-share 0
    rush --terminals 200 --concurrency 50 --download-share 20
    rush --terminals 200 --concurrency 200 --download-share 20
    # Four terminals also fetch the main archive: the server must stream it.
    rush --terminals 200 --concurrency 200 --download-share 20 --main-downloads 4
    stop_server
  done
  rm -rf "$release"
done
