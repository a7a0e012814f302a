#!/usr/bin/env bash
# An enrolled installation whose update server is down: the check fails, the
# billing program is still started without an update, and nothing of the
# installation changes.
source "$(dirname "$0")/lib.sh"

enrolled_install
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/before"

log "the update server is down (time still answers)"
stop_server
wait_port_free 10443
# Nothing on port 10443; the server stays up elsewhere for SNTP only, so
# the clock check is answered at once.
start_server "$release" --port 0
run_launcher_timed "$app" '' "$E2E_DIR/down.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
diff -u - "$E2E_DIR/down.out" <<EOT || fail "the run showed something else"
status: Konek ke timeserver ...
status: Checking Server ...
status: Koneksi ke server gagal...
status: Tidak ada patch baru!
EOT
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started"
expect_tokens "$app/launched.txt" 2
# Two seconds with the failure shown, then two seconds before the launch.
failed_at=$(time_of "$E2E_DIR/down.out" "status: Koneksi ke server gagal...")
nothing_at=$(time_of "$E2E_DIR/down.out" "status: Tidak ada patch baru!")
shown=$(seconds_between "$failed_at" "$nothing_at")
to_launch=$(seconds_between "$nothing_at" "$RUN_END")
log "failure shown for ${shown}s, launched ${to_launch}s later"
at_least "$shown" 1.95 && at_most "$shown" 3 || fail "the failure was shown for ${shown}s"
at_least "$to_launch" 1.95 && at_most "$to_launch" 3.5 || fail "the launch came ${to_launch}s later"
# The log says why.
expect_text "$app/diagnostic.log" "Get Config"
grep -q "10061" "$app/diagnostic.log" || { show_file "$app/diagnostic.log"; fail "no refused connection in the log"; }
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/after"
diff -u "$E2E_DIR/before" "$E2E_DIR/after" >&2 || fail "the failed check changed the installation"
log "ok"
