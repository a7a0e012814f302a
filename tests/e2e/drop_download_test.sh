#!/usr/bin/env bash
# A new release whose download breaks off: the server closes the connection
# in the middle of the archive. The launcher says so and closes; the old
# program files and startup.ini stay exactly as they were, and patch/ keeps
# only what arrived. The next start removes the partials that no record would
# resume, asks for the rest with a range request, and installs the release.
source "$(dirname "$0")/lib.sh"

enrolled_install

log "release 2.0.0 of the main application"
mkdir -p "$E2E_DIR/main2"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/main2/"
echo "# release 2.0.0" >>"$E2E_DIR/main2/Mervo.exe"
# Big enough that the break comes well inside the archive.
head -c 300000 /dev/urandom >"$E2E_DIR/main2/mervo-data.bin"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/main2"
sed -i 's/^file = mervo-main-1.0.0.zip$/file = mervo-main-2.0.0.zip/; 0,/^version = 1.0.0$/s//version = 2.0.0/' \
  "$release/release.ini"
grep -q '^version = 2.0.0$' "$release/release.ini" || fail "release.ini was not updated"

snapshot "$app" >"$E2E_DIR/before"
log "the server drops the download after 100000 bytes"
start_server "$release" --drop-download-after 100000
run_launcher "$app" '' "$E2E_DIR/drop.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/drop.out" "status: Download Main Application ..."
grep -q '^error: Tidak dapat mengunduh file \[.*\]!$' "$E2E_DIR/drop.out" ||
  { show_file "$E2E_DIR/drop.out"; fail "no download error box"; }
expect_no_text "$E2E_DIR/drop.out" "status: Install"
expect_text "$SERVER_LOG" "dropped after 100000 bytes)"
sleep 0.5 # a launch would have written its token by now
# What arrived is kept for the next start, beside the record it belongs to.
part=$app/patch/main.zip.part
[[ -f $part && -f $part.id ]] || fail "the partial download was not kept: $(ls -A "$app/patch")"
[[ $(stat -c %s "$part") == 100000 ]] || fail "the partial holds $(stat -c %s "$part") bytes, not 100000"
cmp -s "$part" <(head -c 100000 "$release/mervo-main-2.0.0.zip") || fail "the partial is not the archive's start"
snapshot "$app" | grep -v '^\./patch/main\.zip\.part' >"$E2E_DIR/after"
diff -u "$E2E_DIR/before" "$E2E_DIR/after" >&2 || fail "the install directory changed"

log "partials no record would resume: a module's that is no longer listed, a directory"
gone=$app/patch/module-0123456789ABCDEF0123456789ABCDEF01234567.zip
printf 'old' >"$gone.part"
printf 'fileid=GONE\nhash=x\nsize=3\n' >"$gone.part.id"
mkdir -p "$app/patch/stray.zip.part/inner"

log "the next start fetches the rest of the archive"
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/again.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/again.out" "status: Install mervo-main-2.0.0.zip ..."
expect_no_text "$E2E_DIR/again.out" "error:"
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started"
expect_tokens "$app/launched.txt" 2
expect_same_file "$app/Mervo.exe" "$E2E_DIR/main2/Mervo.exe"
expect_same_file "$app/mervo-data.bin" "$E2E_DIR/main2/mervo-data.bin"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 2.0.0 ]] || fail "MAIN VERSION"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$(sha256_of "$release/mervo-main-2.0.0.zip")" ]] ||
  fail "MAIN HASH"
# The module was current: only the main archive was fetched, and only what
# was missing of it.
[[ $(server_requests /Servlet/FileDownload) == 1 ]] || fail "expected one download"
total=$(stat -c %s "$release/mervo-main-2.0.0.zip")
grep -q " POST /Servlet/FileDownload .*range=bytes=100000- -> 206 sent=$((total - 100000)) " "$SERVER_LOG" ||
  { show_file "$SERVER_LOG"; fail "the second start did not resume at byte 100000"; }
[[ -z $(ls -A "$app/patch") ]] || fail "patch/ still holds $(ls -A "$app/patch")"
for removed in "$gone.part" "$gone.part.id" "$app/patch/stray.zip.part"; do
  expect_text "$app/diagnostic.log" "Removed the abandoned partial download \"$removed\""
done
log "ok"
