#!/usr/bin/env bash
# First use of a new installation against the reference update server: terms,
# registration, download, installation and launch; a second launcher is
# refused while the first one waits at the terms question; the next start
# finds nothing new and launches again.
source "$(dirname "$0")/lib.sh"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
start_server "$release"

log "first launcher waits at the terms question, holding its lock"
mkfifo "$E2E_DIR/answers"
# Opened for reading and writing, so the launcher's read blocks instead of
# seeing the end of input, until the answers are written.
exec 7<>"$E2E_DIR/answers"
wait_launcher_lock
(cd "$app" && exec timeout -k 5 60 ./mervo-startup <"$E2E_DIR/answers" >"$E2E_DIR/first.out" 2>"$E2E_DIR/first.out.err" 7>&-) &
first=$!
track "$first"
wait_for_text "$E2E_DIR/first.out" "Accept the terms and conditions? [y/N]" 20 ||
  { show_file "$E2E_DIR/first.out"; fail "the first launcher did not reach the terms question"; }

log "a second launcher is refused"
E2E_LOCK_HELD=1 run_launcher "$app" '' "$E2E_DIR/second.out"
[[ $RUN_STATUS == 1 ]] || fail "the second launcher ended with status $RUN_STATUS, expected 1"
[[ $(cat "$E2E_DIR/second.out") == "error: Another Instance already running!" ]] ||
  { show_file "$E2E_DIR/second.out"; fail "the second launcher printed more than the refusal"; }

log "the billing program's lock was only probed, not kept"
timeout 10 "$MERVO_HOLD_LOCK_BIN" 'MERVO*STARTUP*APP' </dev/null >"$E2E_DIR/probe.out" 2>&1 ||
  { show_file "$E2E_DIR/probe.out"; fail "the launcher left MERVO*STARTUP*APP taken"; }

log "the first launcher goes on undisturbed"
printf 'y\nDEMO01\nkasir1\n' >&7
exec 7>&-
wait "$first"
status=$?
[[ $status == 0 ]] || { show_file "$E2E_DIR/first.out"; fail "first use ended with status $status"; }
expect_clean_stderr "$E2E_DIR/first.out.err"
out=$E2E_DIR/first.out
expect_line "$out" "status: Konek ke timeserver ..."
expect_line "$out" "Mervo Registration V1.6.6"
grep -qE '^Application ID: [0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$' "$out" ||
  { show_file "$out"; fail "no application ID line"; }
# The registration box: three lines.
grep -A2 -xF "information: Registrasi berhasil pada tanggal $(date +%d/%m/%Y) !" "$out" >"$E2E_DIR/box"
diff - "$E2E_DIR/box" <<EOF || fail "registration box differs"
information: Registrasi berhasil pada tanggal $(date +%d/%m/%Y) !
  Untuk Toko Demo Sejahtera
  TID : 10000001 [INV-0001]
EOF
for line in "status: Checking Server ..." "status: Download Main Application ..." \
  "status: Download Laporan Harian ..." "status: Install mervo-main-1.0.0.zip ..." \
  "status: Install report-1.0.0.zip ..."; do
  expect_line "$out" "$line"
done
expect_no_text "$out" "error:"
# The typed User ID goes out in upper case.
expect_text "$SERVER_LOG" "POST /Servlet/RegisterApp regID="
expect_text "$SERVER_LOG" "mitraID=DEMO01 userID=KASIR1 version=1.6.6 -> 200"
[[ $(server_requests /Servlet/FileDownload) == 2 ]] || fail "expected two downloads"

log "what the first run left behind"
wait_for_lines "$app/launched.txt" 1 || fail "Mervo.exe did not record a token"
expect_tokens "$app/launched.txt" 1
expect_same_file "$app/Mervo.exe" "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe"
[[ -x $app/Mervo.exe ]] || fail "Mervo.exe lost its executable mode"
expect_same_file "$app/report-template.txt" "$MERVO_SOURCE_DIR/dist/demo-release/src/report/report-template.txt"
reason=$(ini_well_formed "$app/startup.ini") || fail "startup.ini: $reason"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 1.0.0 ]] || fail "MAIN VERSION"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$(sha256_of "$release/mervo-main-1.0.0.zip")" ]] ||
  fail "MAIN HASH is not the archive's digest"
[[ $(ini_value "$app/startup.ini" MAIN DATE) == 01/12/2025 ]] || fail "MAIN DATE"
[[ $(ini_value "$app/startup.ini" MAIN SIZE) == "$(stat -c %s "$release/mervo-main-1.0.0.zip")" ]] ||
  fail "MAIN SIZE"
[[ $(ini_value "$app/startup.ini" REPORT NAME) == "Laporan Harian" ]] || fail "REPORT NAME"
[[ $(ini_value "$app/startup.ini" REPORT HASH) == "$(sha256_of "$release/report-1.0.0.zip")" ]] ||
  fail "REPORT HASH"
[[ -z $(ls -A "$app/patch") ]] || fail "patch/ still holds $(ls -A "$app/patch")"
expect_text "$app/diagnostic.log" " [1.6.6]  Register"
expect_text "$app/diagnostic.log" " [1.6.6]  Get Config"

log "second start: nothing new, launched again"
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/before"
downloads=$(server_requests /Servlet/FileDownload)
run_launcher "$app" '' "$E2E_DIR/again.out"
[[ $RUN_STATUS == 0 ]] || fail "second start ended with status $RUN_STATUS"
expect_line "$E2E_DIR/again.out" "status: Tidak ada patch baru!"
expect_no_text "$E2E_DIR/again.out" "SYARAT DAN KETENTUAN"
grep -vE '^(status|progress): ' "$E2E_DIR/again.out" && fail "the second start showed more than its status"
[[ $(server_requests /Servlet/FileDownload) == "$downloads" ]] || fail "the second start downloaded"
wait_for_lines "$app/launched.txt" 2 || fail "the second start did not launch Mervo.exe"
expect_tokens "$app/launched.txt" 2
snapshot "$app" | grep -v '^./launched.txt ' >"$E2E_DIR/after"
diff -u "$E2E_DIR/before" "$E2E_DIR/after" >&2 || fail "the second start changed the installation"
log "ok"
