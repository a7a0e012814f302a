#!/usr/bin/env bash
# A release whose archive was swapped after it was published: the record
# says "sha256:" + the digest of the archive the publisher made, the server
# hands out another (a sound zip that would install). The launcher refuses
# it as a failed download, names both digests in its log, installs nothing
# and keeps no partial; an old-style hash (any other text) is not checked.
source "$(dirname "$0")/lib.sh"

enrolled_install

log "release 2.0.0 published with its digest, then swapped on the server"
mkdir -p "$E2E_DIR/good" "$E2E_DIR/evil"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/good/"
echo "# release 2.0.0" >>"$E2E_DIR/good/Mervo.exe"
make_zip "$E2E_DIR/good.zip" "$E2E_DIR/good"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/evil/"
echo "echo swapped >>\"\$(dirname \"\$0\")/swapped.txt\"" >>"$E2E_DIR/evil/Mervo.exe"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/evil"
published=$(sha256_of "$E2E_DIR/good.zip")
served=$(sha256_of "$release/mervo-main-2.0.0.zip")
[[ $published == sha256:* && $published != "$served" ]] || fail "bad digests: $published $served"
sed -i "s/^file = mervo-main-1.0.0.zip\$/file = mervo-main-2.0.0.zip\\nhash = $published/; 0,/^version = 1.0.0\$/s//version = 2.0.0/" \
  "$release/release.ini"
grep -q "^hash = $published\$" "$release/release.ini" || fail "release.ini was not updated"
start_server "$release"

snapshot "$app" >"$E2E_DIR/before"
run_launcher "$app" '' "$E2E_DIR/swapped.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/swapped.out" "status: Download Main Application ..."
expect_line "$E2E_DIR/swapped.out" "error: Tidak dapat mengunduh file [mervo-main-2.0.0.zip]!"
expect_no_text "$E2E_DIR/swapped.out" "status: Install"
[[ $(server_requests /Servlet/FileDownload) == 1 ]] || fail "expected one download"
sleep 0.5 # a launch would have written its token by now
expect_unchanged "$app" "$E2E_DIR/before"
expect_missing "$app/swapped.txt"
# The log names what was published and what came.
expect_text "$app/diagnostic.log" "${published#sha256:}"
expect_text "$app/diagnostic.log" "${served#sha256:}"

log "the same archive under an old-style hash: installed as before"
sed -i "s/^hash = $published\$/hash = not-a-digest/" "$release/release.ini"
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/opaque.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/opaque.out" "status: Install mervo-main-2.0.0.zip ..."
expect_no_text "$E2E_DIR/opaque.out" "error:"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == not-a-digest ]] || fail "MAIN HASH"
expect_same_file "$app/Mervo.exe" "$E2E_DIR/evil/Mervo.exe"
log "ok"
