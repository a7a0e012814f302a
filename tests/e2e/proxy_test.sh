#!/usr/bin/env bash
# The launcher behind an HTTP proxy: tinyproxy with Basic credentials on a
# free port of 127.0.0.1, configured by a proxy.ini with the right check
# value; every request goes through a CONNECT tunnel. A proxy.ini whose check
# value does not match is refused once and the run goes on directly.
source "$(dirname "$0")/lib.sh"

tinyproxy=$(peer_program tinyproxy/usr/bin/tinyproxy tinyproxy) ||
  skip "tinyproxy is not there (scripts/setup unpacks it)"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
start_server "$release"

# proxy.ini's check value: SHA-1 over the fixed prefix and the four settings,
# upper-case hexadecimal.
check_value() {
  printf 'FERNS*%s:%s=%s&%s' "$1" "$2" "$3" "$4" | sha1sum | cut -d' ' -f1 | tr 'a-f' 'A-F'
}

# write_proxy_ini HOST PORT USER PASSWORD CHKSUM
write_proxy_ini() {
  printf '[HTTPPROXY]\r\nHOST=%s\r\nPORT=%s\r\nUSERNAME=%s\r\nPASSWORD=%s\r\nCHKSUM=%s\r\n' \
    "$@" >"$app/proxy.ini"
}

log "tinyproxy ($tinyproxy) on a free port"
proxy_log=$E2E_DIR/tinyproxy.log
port=""
for attempt in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  port_busy "$candidate" && continue
  cat >"$E2E_DIR/tinyproxy.conf" <<EOF
Port $candidate
Listen 127.0.0.1
Timeout 30
MaxClients 10
Allow 127.0.0.1
ConnectPort 10443
BasicAuth mervo s3cret
LogFile "$proxy_log"
LogLevel Info
PidFile "$E2E_DIR/tinyproxy.pid"
EOF
  : >"$proxy_log"
  timeout -k 5 180 "$tinyproxy" -d -c "$E2E_DIR/tinyproxy.conf" >"$E2E_DIR/tinyproxy.out" 2>&1 &
  proxy_pid=$!
  track "$proxy_pid"
  if wait_for_text "$proxy_log" "Accepting connections" 5 && kill -0 "$proxy_pid" 2>/dev/null; then
    port=$candidate
    break
  fi
  kill "$proxy_pid" 2>/dev/null
  wait "$proxy_pid" 2>/dev/null
done
[[ -n $port ]] || { show_file "$proxy_log"; skip "tinyproxy could not start"; }

log "first use through the proxy (port $port)"
write_proxy_ini 127.0.0.1 "$port" mervo s3cret "$(check_value 127.0.0.1 "$port" mervo s3cret)"
first_use "$app" "$E2E_DIR/first.out"
expect_no_text "$E2E_DIR/first.out" "error:"
expect_tokens "$app/launched.txt" 1
# tinyproxy answers a CONNECT without valid Basic credentials with 407, so
# this run succeeding shows the launcher sent them. Registration,
# configuration and two downloads: four tunnels, each to the update server.
connects=$(grep -c 'CONNECT 127.0.0.1:10443 ' "$proxy_log" || true)
[[ $connects == 4 ]] || { show_file "$proxy_log"; fail "expected 4 CONNECT requests, saw $connects"; }
expect_text "$proxy_log" 'Established connection to host "127.0.0.1"'
[[ $(server_requests /Servlet/FileDownload) == 2 ]] || fail "expected two downloads"

log "the check value is not case-sensitive"
write_proxy_ini 127.0.0.1 "$port" mervo s3cret "$(check_value 127.0.0.1 "$port" mervo s3cret | tr 'A-F' 'a-f')"
run_launcher "$app" '' "$E2E_DIR/lower.out"
expect_line "$E2E_DIR/lower.out" "status: Tidak ada patch baru!"
expect_no_text "$E2E_DIR/lower.out" "error:"
connects=$(grep -c 'CONNECT 127.0.0.1:10443 ' "$proxy_log" || true)
[[ $connects == 5 ]] || { show_file "$proxy_log"; fail "the check request did not use the proxy"; }

log "a check value that does not match: refused once, then a direct connection"
# The password changed by hand without a new check value.
write_proxy_ini 127.0.0.1 "$port" mervo s3cret2 "$(check_value 127.0.0.1 "$port" mervo s3cret)"
configs=$(server_requests /Servlet/FileConfig)
run_launcher "$app" '' "$E2E_DIR/wrong.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_count "$E2E_DIR/wrong.out" "error: Invalid proxy configuration!" 1
expect_line "$E2E_DIR/wrong.out" "status: Tidak ada patch baru!"
[[ $(server_requests /Servlet/FileConfig) == $((configs + 1)) ]] ||
  fail "the configuration request did not reach the server"
connects=$(grep -c 'CONNECT 127.0.0.1:10443 ' "$proxy_log" || true)
[[ $connects == 5 ]] || { show_file "$proxy_log"; fail "the refused proxy was used"; }
wait_for_lines "$app/launched.txt" 3 || fail "Mervo.exe was not started"
expect_tokens "$app/launched.txt" 3
log "ok"
