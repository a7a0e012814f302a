#!/usr/bin/env bash
# Downloads over a slow line: 3 MiB and 20 MiB archives at 256 kbit/s (tc
# tbf on loopback at MTU 1500 with a queue of 2 s, each case in a private
# network namespace of its own, all cases at once), fetched as the launcher
# fetches them (HTTP/1.0 over TLS 1.0, curl as the client) from the update
# server alone and from nginx in front of it (dist/nginx/). Prints for each
# case the status, the bytes that came, the wall time and its ratio to the
# line's floor (bytes * 8 / 256000 s); the goal is a whole archive within
# 1.2 times the floor. A benchmark: never run from scripts/test.
#
#   bench/slow_line.sh [BUILD_DIR] [SIZES_MIB...]
#
# Needs root (network namespaces, tc). BUILD_DIR (default build/bench) is
# configured and built as in morning_rush.sh when the server is missing.
# OLD_SERVER_BIN in the environment adds cases for another server binary
# (an older build, for figures side by side). nginx comes from .cache/peers
# (scripts/setup).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)

# One case, inside its own namespace: slow_line.sh --case BIN MODE MIB WORK
if [[ ${1:-} == --case ]]; then
  bin=$2 mode=$3 mib=$4 work=$5
  ip link set lo up
  ip link set lo mtu 1500
  tc qdisc add dev lo root tbf rate 256kbit burst 4kb latency 2s
  release=$work/release
  mkdir -p "$release"
  cp "$source_dir"/dist/demo-release/partners.ini "$release/"
  head -c $((mib << 20)) /dev/urandom >"$release/big.bin"
  printf '[MAIN]\nfile = big.bin\nversion = 9.0.0\n' >"$release/release.ini"
  port=10443 args=()
  if [[ $mode == nginx ]]; then
    port=10444
    args=(--accel-redirect /_archives/)
  fi
  "$bin" --root "$release" --port "$port" --sntp-port 0 "${args[@]}" >"$work/server.log" 2>&1 &
  pids=($!)
  if [[ $mode == nginx ]]; then
    "$source_dir/dist/nginx/make-conf.sh" "$work/nginx/nginx.conf" "$work/nginx" 127.0.0.1:10443 \
      10444 "$release"
    "$source_dir/.cache/peers/nginx/usr/sbin/nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
      -e "$work/nginx/error.log" -g 'daemon off;' &
    pids+=($!)
  fi
  sleep 2
  start=$EPOCHREALTIME
  result=$(timeout 1800 curl -s --http1.0 --tlsv1.0 --tls-max 1.0 --ciphers 'HIGH:@SECLEVEL=0' \
    --cacert "$source_dir/dist/pki/root.cer" -u vandor:40719263 \
    -d 'regID=BENCH&mitraID=DEMO01&version=1.6.6' -o "$work/out.bin" \
    -w '%{http_code} %{size_download}' https://127.0.0.1:10443/Servlet/FileDownload) || true
  end=$EPOCHREALTIME
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  read -r status bytes <<<"$result"
  whole=no
  cmp -s "$work/out.bin" "$release/big.bin" && whole=yes
  awk -v s="$start" -v e="$end" -v b="$((mib << 20))" -v got="${bytes:-0}" -v st="${status:-none}" \
    -v w="$whole" -v label="$bin ($mode) ${mib} MiB" \
    'BEGIN { floor = b * 8 / 256000; printf "%s: status %s, %d of %d bytes, whole: %s, %.1f s, floor %.1f s, ratio %.3f\n", label, st, got, b, w, e - s, floor, (e - s) / floor }'
  grep -E 'FileDownload' "$work/server.log" | sed 's/^/    server: /' || true
  exit 0
fi

build=${1:-$source_dir/build/bench}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(3 20)
server_bin=$build/bin/mervo-update-server
if [[ ! -x $server_bin ]]; then
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVO_SANITIZE=OFF \
    -DMERVO_BUILD_TESTS=OFF -DMERVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target mervo-update-server mervo-rush
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=0
for mib in "${sizes[@]}"; do
  cases=("$server_bin server" "$server_bin nginx")
  [[ -n ${OLD_SERVER_BIN:-} ]] && cases+=("$OLD_SERVER_BIN server")
  for c in "${cases[@]}"; do
    n=$((n + 1))
    mkdir -p "$work/$n"
    # shellcheck disable=SC2086 # BIN and MODE
    unshare -n "$0" --case $c "$mib" "$work/$n" >"$work/$n.out" 2>&1 &
  done
done
wait
cat "$work"/*.out
