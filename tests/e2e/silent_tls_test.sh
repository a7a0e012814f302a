#!/usr/bin/env bash
# An enrolled installation whose update server accepts the connection but
# never says a word of TLS: the launcher's own time-out (180 s) ends the
# handshake, the check reports the failed connection, the billing program
# still starts, and nothing of the installation changes. The only e2e test
# that waits out the real time-out.
source "$(dirname "$0")/lib.sh"

enrolled_install
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/before"

log "port 10443 accepts and stays silent (time still answers)"
stop_server
wait_port_free 10443
# The update server stays up elsewhere for SNTP only.
start_server "$release" --port 0
command -v python3 >/dev/null || skip "python3 is needed for the silent peer"
timeout -k 5 420 python3 - "$E2E_DIR/accepted" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 10443))
s.listen(8)
held = []
while True:
    c, _ = s.accept()
    held.append(c)  # never read, never written, never closed
    with open(sys.argv[1], "a") as f:
        f.write("accepted\n")
PY
track $!
for _ in $(seq 100); do port_busy 10443 && break; sleep 0.05; done
port_busy 10443 || fail "the silent peer did not listen"
# port_busy itself was one connection.
: >"$E2E_DIR/accepted"

wait_launcher_lock
started=$EPOCHREALTIME
(cd "$app" && timeout -k 5 400 ./mervo-startup </dev/null >"$E2E_DIR/silent.out" 2>"$E2E_DIR/silent.out.err")
RUN_STATUS=$?
ended=$EPOCHREALTIME
((RUN_STATUS != 124 && RUN_STATUS != 137)) || { show_file "$E2E_DIR/silent.out"; fail "the launcher hung"; }
expect_clean_stderr "$E2E_DIR/silent.out.err"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
diff -u - "$E2E_DIR/silent.out" <<EOT || fail "the run showed something else"
status: Konek ke timeserver ...
status: Checking Server ...
status: Koneksi ke server gagal...
status: Tidak ada patch baru!
EOT
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started"
spent=$(seconds_between "$started" "$ended")
log "the run took ${spent}s"
# The wait is the 180 s time-out (plus the four seconds of messages), not more.
at_least "$spent" 175 && at_most "$spent" 240 || fail "the run took ${spent}s"
[[ $(wc -l <"$E2E_DIR/accepted") -ge 1 ]] || fail "the launcher never connected"
grep -q "10060" "$app/diagnostic.log" || { show_file "$app/diagnostic.log"; fail "no time-out in the log"; }
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/after"
diff -u "$E2E_DIR/before" "$E2E_DIR/after" >&2 || fail "the failed check changed the installation"
log "ok"
