#!/usr/bin/env bash
# Start-up refusals and a server nobody trusts: an altered or missing
# root.cer, the billing program still running, and an update server whose
# certificate comes from another CA. Each ends with one clear message and
# leaves the installation as it was.
source "$(dirname "$0")/lib.sh"

enrolled_install
cp "$app/root.cer" "$E2E_DIR/root.cer.good"
snapshot "$app" >"$E2E_DIR/before"
posts=$(grep -c ' POST ' "$SERVER_LOG")

log "root.cer altered, then missing"
printf '\n' >>"$app/root.cer"
run_launcher "$app" '' "$E2E_DIR/tampered.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
diff -u - "$E2E_DIR/tampered.out" <<EOT || fail "an altered root.cer showed something else"
status: Konek ke timeserver ...
error: Root certificate is tampered!
EOT
rm "$app/root.cer"
run_launcher "$app" '' "$E2E_DIR/missing.out"
diff -u "$E2E_DIR/tampered.out" "$E2E_DIR/missing.out" || fail "a missing root.cer showed something else"
cp "$E2E_DIR/root.cer.good" "$app/root.cer"
expect_unchanged "$app" "$E2E_DIR/before"

log "the billing program is running"
mkfifo "$E2E_DIR/hold"
exec 8<>"$E2E_DIR/hold"
timeout -k 5 120 "$MERVO_HOLD_LOCK_BIN" 'MERVO*STARTUP*APP' <"$E2E_DIR/hold" >"$E2E_DIR/hold.out" 2>&1 8>&- &
holder=$!
track "$holder"
wait_for_text "$E2E_DIR/hold.out" "held MERVO*STARTUP*APP" 10 ||
  { show_file "$E2E_DIR/hold.out"; fail "could not take the billing program's lock"; }
run_launcher "$app" '' "$E2E_DIR/app-running.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
diff -u - "$E2E_DIR/app-running.out" <<EOT || fail "a running billing program showed something else"
status: Konek ke timeserver ...
warning: Please close the Mervo application first!
EOT
exec 8>&- # the holder sees the end of its input and lets go
wait "$holder" || fail "the lock holder failed"
sleep 0.5 # a launch would have written its token by now
expect_unchanged "$app" "$E2E_DIR/before"
[[ $(grep -c ' POST ' "$SERVER_LOG") == "$posts" ]] || fail "a refused start sent a request"

log "an update server with a certificate from another CA"
pki=$MERVO_SOURCE_DIR/tests/support/netpeers/pki
start_server "$release" --cert "$pki/untrusted-server.cer" --key "$pki/untrusted-server.key"
other=$E2E_DIR/other
new_install "$other"
run_launcher "$other" 'y\nDEMO01\nkasir1\n' "$E2E_DIR/untrusted.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/untrusted.out" "status: Mohon tunggu, registrasi dalam proses ..."
expect_line "$E2E_DIR/untrusted.out" "error: Tidak dapat terdaftar untuk sementara ini [500] !"
expect_no_text "$E2E_DIR/untrusted.out" "information:"
expect_no_text "$E2E_DIR/untrusted.out" "Checking Server"
[[ $(tail -n 1 "$E2E_DIR/untrusted.out") == "error: Tidak dapat terdaftar untuk sementara ini [500] !" ]] ||
  fail "the run went on after the refusal"
# The reason is in the log: the handshake's verification failed.
expect_text "$other/diagnostic.log" "Register"
grep -q 'SSL CONNECT' "$other/diagnostic.log" || { show_file "$other/diagnostic.log"; fail "no TLS details in the log"; }
grep -F -e 'SSL' -e '* ' "$other/diagnostic.log" | sed 's/^/   log: /'
expect_text "$other/diagnostic.log" "certificate verify failed"
grep -q ' POST ' "$SERVER_LOG" && fail "a request got through to the untrusted server"
expect_missing "$other/startup.ini"
expect_missing "$other/launched.txt"
# Not enrolled: the next start asks again.
run_launcher "$other" '' "$E2E_DIR/untrusted-again.out"
expect_line "$E2E_DIR/untrusted-again.out" "SYARAT DAN KETENTUAN"
log "ok"
