#!/usr/bin/env bash
# A release with a damaged module archive: the installation stops at it with
# "Fail to install NAME!", the entries installed before keep their records,
# later entries are not installed, no half-written file is left in place of
# the damaged one, and the billing program is not started. Once the server
# offers a sound archive, the next start fetches only what is missing.
source "$(dirname "$0")/lib.sh"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"

log "a release: main, REPORT, EXTRA (damaged), LAST"
mkdir -p "$E2E_DIR/extra" "$E2E_DIR/last"
seq 1 20000 >"$E2E_DIR/extra/extra-table.txt"
echo "the last module" >"$E2E_DIR/last/last.txt"
# Stored without compression, so one changed byte of content shows only as
# a checksum mismatch when the entry is read.
(cd "$E2E_DIR/extra" && zip -q -X -0 "$release/extra-1.0.0.zip" extra-table.txt)
cp "$release/extra-1.0.0.zip" "$E2E_DIR/extra-sound.zip"
# Well inside the stored content (the local header and name come first).
offset=50000
printf 'X' | dd of="$release/extra-1.0.0.zip" bs=1 seek=$offset conv=notrunc status=none
cmp -s "$release/extra-1.0.0.zip" "$E2E_DIR/extra-sound.zip" && fail "the archive was not damaged"
make_zip "$release/last-1.0.0.zip" "$E2E_DIR/last"
cat >>"$release/release.ini" <<EOT

[EXTRA]
name = Tabel Tambahan
file = extra-1.0.0.zip
version = 1.0.0

[LAST]
name = Modul Terakhir
file = last-1.0.0.zip
version = 1.0.0
EOT
start_server "$release"

log "first use: the installation stops at the damaged archive"
run_launcher "$app" 'y\nDEMO01\nkasir1\n' "$E2E_DIR/first.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
out=$E2E_DIR/first.out
expect_line "$out" "status: Install mervo-main-1.0.0.zip ..."
expect_line "$out" "status: Install report-1.0.0.zip ..."
expect_line "$out" "status: Install extra-1.0.0.zip ..."
expect_line "$out" "status: Fail to install extra-1.0.0.zip!"
[[ $(tail -n 1 "$out") == "status: Fail to install extra-1.0.0.zip!" ]] ||
  { show_file "$out"; fail "the run went on after the failure"; }
expect_no_text "$out" "last-1.0.0.zip"
# The reason is in the diagnostic log.
expect_text "$app/diagnostic.log" "Install failed: damaged entry extra-table.txt"
[[ -z $(ls -A "$app" | grep '^\.mervo-') ]] || fail "staging left behind: $(ls -A "$app")"
sleep 0.5 # a launch would have written its token by now
expect_missing "$app/launched.txt"
# Installed before the failure, with records.
expect_same_file "$app/Mervo.exe" "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe"
expect_same_file "$app/report-template.txt" "$MERVO_SOURCE_DIR/dist/demo-release/src/report/report-template.txt"
reason=$(ini_well_formed "$app/startup.ini") || fail "startup.ini: $reason"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$(sha256_of "$release/mervo-main-1.0.0.zip")" ]] ||
  fail "MAIN lost its record"
[[ $(ini_value "$app/startup.ini" REPORT HASH) == "$(sha256_of "$release/report-1.0.0.zip")" ]] ||
  fail "REPORT lost its record"
# The failed entry and the one after it: no record, no file, archives kept.
for section in EXTRA LAST; do
  grep -qix "\[$section\]" "$app/startup.ini" && fail "$section has a record"
done
expect_missing "$app/extra-table.txt"
expect_missing "$app/last.txt"
[[ -z $(find "$app" -maxdepth 1 -name '.*part*') ]] || fail "a partial file was left: $(ls -A "$app")"
# Each record downloads to a path of its own: "module-" + SHA-1 of its id.
kept=""
for id in EXTRA LAST; do
  kept+="module-$(printf '%s' "$id" | sha1sum | cut -c1-40 | tr a-f A-F).zip "
done
[[ $(ls "$app/patch" | sort | tr '\n' ' ') == "$(tr ' ' '\n' <<<"$kept" | sed '/^$/d' | sort | tr '\n' ' ')" ]] ||
  fail "patch/ holds $(ls -A "$app/patch")"

log "a sound archive on the server: only the missing entries are fetched"
cp "$E2E_DIR/extra-sound.zip" "$release/extra-1.0.0.zip"
downloads=$(server_requests /Servlet/FileDownload)
run_launcher "$app" '' "$E2E_DIR/again.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_no_text "$E2E_DIR/again.out" "Fail to install"
expect_no_text "$E2E_DIR/again.out" "Download Main Application"
expect_no_text "$E2E_DIR/again.out" "Download Laporan Harian"
expect_line "$E2E_DIR/again.out" "status: Download Tabel Tambahan ..."
expect_line "$E2E_DIR/again.out" "status: Download Modul Terakhir ..."
[[ $(server_requests /Servlet/FileDownload) == $((downloads + 2)) ]] || fail "expected two more downloads"
wait_for_lines "$app/launched.txt" 1 || fail "Mervo.exe was not started"
expect_tokens "$app/launched.txt" 1
expect_same_file "$app/extra-table.txt" "$E2E_DIR/extra/extra-table.txt"
expect_same_file "$app/last.txt" "$E2E_DIR/last/last.txt"
[[ $(ini_value "$app/startup.ini" EXTRA HASH) == "$(sha256_of "$release/extra-1.0.0.zip")" ]] ||
  fail "EXTRA has no record"
[[ $(ini_value "$app/startup.ini" LAST NAME) == "Modul Terakhir" ]] || fail "LAST has no record"
[[ -z $(ls -A "$app/patch") ]] || fail "patch/ still holds $(ls -A "$app/patch")"
log "ok"
