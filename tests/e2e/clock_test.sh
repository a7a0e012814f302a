#!/usr/bin/env bash
# The clock check against a real NTP server: chronyd serving the machine's
# time on 127.0.0.1 port 123 (the launcher's time server), never allowed to
# touch the clock (-x). Only the launcher's own clock is shifted, by
# libfaketime. Thirteen hours off: the warning question, answered No, ends the
# run before anything else happens. Eleven hours off: no question. This test
# never answers Yes, so nothing ever tries to set the machine's clock.
source "$(dirname "$0")/lib.sh"

chronyd=$(peer_program chrony/usr/sbin/chronyd chronyd) || skip "chronyd is not there (scripts/setup unpacks it)"
command -v faketime >/dev/null || skip "faketime is not installed"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
# The update server answers HTTPS only, so any request the launcher made
# would show in its log; SNTP comes from chronyd alone.
start_server "$release" --sntp-port 0

log "chronyd ($chronyd) on 127.0.0.1 port 123"
cat >"$E2E_DIR/chrony.conf" <<EOF
port 123
bindaddress 127.0.0.1
local stratum 8
allow 127.0.0.1
cmdport 0
bindcmdaddress /
pidfile $E2E_DIR/chronyd.pid
driftfile $E2E_DIR/chrony.drift
EOF
user_args=()
# As root chronyd would switch to its own user, who may not write here.
[[ $(id -u) == 0 ]] && user_args=(-u root)
chrony_pid=""
for attempt in $(seq 10); do
  timeout -k 5 180 "$chronyd" -x -d "${user_args[@]}" -f "$E2E_DIR/chrony.conf" \
    >"$E2E_DIR/chronyd.log" 2>&1 &
  chrony_pid=$!
  track "$chrony_pid"
  # Ready once its NTP socket is bound; another program on port 123 (a test
  # elsewhere on this machine) makes it give up the socket, so try again.
  for i in $(seq 40); do
    pid=$(cat "$E2E_DIR/chronyd.pid" 2>/dev/null)
    [[ -n $pid ]] && ss -uanpH 'sport = :123' 2>/dev/null | grep -q "\"chronyd\",pid=$pid," && break 2
    kill -0 "$chrony_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$chrony_pid" 2>/dev/null
  wait "$chrony_pid" 2>/dev/null
  chrony_pid=""
  sleep 1
done
[[ -n $chrony_pid ]] || { show_file "$E2E_DIR/chronyd.log"; skip "chronyd could not serve 127.0.0.1 port 123"; }

# libfaketime's first clock call loads symbols, which allocates; the sanitizer
# allocator reads the clock while holding its own lock, so the two deadlock
# unless the allocator's periodic release (the only reason it reads the
# clock) is off.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1

for shift in +13h -13h; do
  log "launcher clock $shift: the question, answered No"
  out=$E2E_DIR/clock$shift.out
  run_launcher "$app" 'n\n' "$out" faketime -f "$shift"
  [[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
  diff -u - "$out" <<EOF || fail "the run with the clock $shift showed something else"
status: Konek ke timeserver ...
warning: Tanggal-Jam komputer anda tidak menunjuk pada tanggal-jam yang benar.
  Synchronize ke tanggal-jam internet sekarang ?
  [Pastikan user windows anda adalah level administrator].
[y/N] n
EOF
  # Nothing but the log of this run was written, and the server saw nothing.
  [[ $(ls -A "$app" | sort | tr '\n' ' ') == "diagnostic.log mervo-startup root.cer " ]] ||
    fail "the install directory holds $(ls -A "$app")"
  expect_missing "$XDG_DATA_HOME/mervo-startup"
  grep -q ' POST ' "$SERVER_LOG" && { show_file "$SERVER_LOG"; fail "the launcher sent a request"; }
done

log "launcher clock +11h: no question, first use begins"
out=$E2E_DIR/clock+11h.out
hour_before=$(date -d '+11 hours' +%d/%m/%Y-%H:)
run_launcher "$app" 'n\n' "$out" faketime -f +11h
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
diff -u - "$out" <<EOF || fail "the run with the clock +11h showed something else"
status: Konek ke timeserver ...
SYARAT DAN KETENTUAN
Accept the terms and conditions? [y/N] n
EOF
# The shifted clock really reached the launcher: its log lines carry it.
grep -qF -e "$hour_before" -e "$(date -d '+11 hours' +%d/%m/%Y-%H:)" "$app/diagnostic.log" ||
  { show_file "$app/diagnostic.log"; fail "the launcher did not run on the shifted clock"; }
expect_missing "$app/startup.ini"
grep -q ' POST ' "$SERVER_LOG" && fail "the launcher sent a request"
kill -0 "$chrony_pid" 2>/dev/null || { show_file "$E2E_DIR/chronyd.log"; fail "chronyd died"; }
log "ok"
