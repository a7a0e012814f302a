#!/usr/bin/env bash
# Signed releases with the real launcher (built with the demo release keys)
# and the reference server. An unsigned reply works until a statement is
# accepted. A statement that breaks a rule (foreign key, a record changed
# after signing, a lower serial, expired, missing once one was accepted)
# installs nothing: the reason in diagnostic.log, one warning, and the
# installed set starts. A swapped archive under an accepted statement is a
# failed download. A statement by the backup key installs.
source "$(dirname "$0")/lib.sh"
: "${MERVO_RELEASE_BIN:?}"

keys=$MERVO_SOURCE_DIR/dist/release-keys
refusal="warning: Pembaruan ditolak: tanda tangan rilis tidak sah!"

log "an older server before the first statement: the unsigned demo release installs"
enrolled_install
expect_missing "$app/release.serial"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 1.0.0 ]] || fail "1.0.0 was not installed"
wait_for_lines "$app/launched.txt" 1 || fail "the first start launched nothing"

# sign KEY SERIAL [EXPIRES [PREFIX...]]: release/release.signed afresh.
sign() {
  local key=$1 serial=$2 expires=${3:-30}
  shift $(($# < 3 ? $# : 3))
  rm -f "$release/release.signed"
  "$@" "$MERVO_RELEASE_BIN" sign --root "$release" --key "$key" --serial "$serial" \
    --expires "$expires" >"$E2E_DIR/sign.out" 2>&1 ||
    { show_file "$E2E_DIR/sign.out"; fail "signing serial $serial failed"; }
}

# refused NAME REASON: a run that installs nothing, logs REASON, shows the
# one warning and starts the installed set.
launches=1
refused() {
  local out=$E2E_DIR/$1.out
  cp "$app/startup.ini" "$E2E_DIR/startup.before"
  cp "$app/Mervo.exe" "$E2E_DIR/mervo.before"
  serial_before=$(cat "$app/release.serial" 2>/dev/null || echo none)
  start_server "$release"
  run_launcher "$app" '' "$out"
  [[ $RUN_STATUS == 0 ]] || fail "$1: the run ended with status $RUN_STATUS"
  expect_count "$out" "$refusal" 1
  expect_no_text "$out" "error:"
  expect_no_text "$out" "status: Download"
  expect_no_text "$out" "status: Install"
  [[ $(server_requests /Servlet/FileDownload) == 0 ]] || fail "$1: something was downloaded"
  expect_text "$app/diagnostic.log" "Update refused: $2"
  expect_same_file "$app/startup.ini" "$E2E_DIR/startup.before"
  expect_same_file "$app/Mervo.exe" "$E2E_DIR/mervo.before"
  [[ $(cat "$app/release.serial" 2>/dev/null || echo none) == "$serial_before" ]] ||
    fail "$1: release.serial changed"
  launches=$((launches + 1))
  wait_for_lines "$app/launched.txt" "$launches" || fail "$1: the installed set did not start"
}

log "release 2.0.0 prepared"
mkdir -p "$E2E_DIR/v2"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/v2/"
echo "# release 2.0.0" >>"$E2E_DIR/v2/Mervo.exe"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/v2"
sed -i 's/^file = mervo-main-1.0.0.zip$/file = mervo-main-2.0.0.zip/; 0,/^version = 1.0.0$/s//version = 2.0.0/' \
  "$release/release.ini"
grep -q "^version = 2.0.0$" "$release/release.ini" || fail "release.ini was not updated"

log "a statement signed by a foreign key"
"$MERVO_RELEASE_BIN" keygen "$E2E_DIR/foreign.key" >/dev/null || fail "keygen failed"
sign "$E2E_DIR/foreign.key" 5
refused foreign "signature does not verify with a compiled-in key: signer key"
expect_missing "$app/release.serial"

log "a record changed after signing"
sign "$keys/demo-current.key" 5
sed -i 's/^version = 2.0.0$/version = 2.0.1/' "$release/release.ini"
refused changed 'record MAIN differs: version "2.0.1" signed "2.0.0"'
sed -i 's/^version = 2.0.1$/version = 2.0.0/' "$release/release.ini"

log "an expired statement: its expiry and the clock used are logged"
# Signed 40 days ago, for one day. libfaketime and the sanitizer allocator
# deadlock unless its periodic release is off.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1 \
  sign "$keys/demo-current.key" 5 1 faketime -f -40d
refused expired "statement expired at "
grep -qE "Update refused: statement expired at [0-9T:-]+Z \(clock [0-9T:-]+Z\)" "$app/diagnostic.log" ||
  { show_file "$app/diagnostic.log"; fail "the expiry line lacks its times"; }
expect_missing "$app/release.serial"

log "a swapped archive under an accepted statement: a failed download"
sign "$keys/demo-current.key" 5
cp "$release/mervo-main-2.0.0.zip" "$E2E_DIR/good.zip"
published=$(sha256_of "$E2E_DIR/good.zip")
size=$(stat -c %s "$E2E_DIR/good.zip")
# The server publishes the signed record; the bytes it hands out differ.
sed -i "s/^file = mervo-main-2.0.0.zip\$/file = mervo-main-2.0.0.zip\\nhash = $published\\nsize = $size/" \
  "$release/release.ini"
mkdir -p "$E2E_DIR/evil"
cp "$E2E_DIR/v2/Mervo.exe" "$E2E_DIR/evil/"
echo "echo swapped >>\"\$(dirname \"\$0\")/swapped.txt\"" >>"$E2E_DIR/evil/Mervo.exe"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/evil"
cp "$app/startup.ini" "$E2E_DIR/startup.before"
cp "$app/Mervo.exe" "$E2E_DIR/mervo.before"
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/swapped.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/swapped.out" "error: Tidak dapat mengunduh file [mervo-main-2.0.0.zip]!"
expect_no_text "$E2E_DIR/swapped.out" "$refusal"
expect_no_text "$E2E_DIR/swapped.out" "status: Install"
expect_text "$app/diagnostic.log" "Signed release serial 5 accepted (current key"
expect_same_file "$app/startup.ini" "$E2E_DIR/startup.before"
expect_same_file "$app/Mervo.exe" "$E2E_DIR/mervo.before"
expect_missing "$app/swapped.txt"
sleep 0.5 # a launch would have written its token by now
[[ $(wc -l <"$app/launched.txt") -eq $launches ]] || fail "the download-failed ending started the program"
[[ $(cat "$app/release.serial") == 5 ]] || fail "the accepted serial was not stored"
cp "$E2E_DIR/good.zip" "$release/mervo-main-2.0.0.zip"

log "a lower serial than the one accepted"
sign "$keys/demo-current.key" 4
refused lower "serial 4 lower than accepted 5"

log "the statement missing after one was accepted"
rm -f "$release/release.signed"
refused missing "the configuration carries no signed release, and this installation accepted signed serial 5"

log "the backup key after rotation: release 2.0.0 installs"
sign "$keys/demo-backup.key" 6
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/backup.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_no_text "$E2E_DIR/backup.out" "warning:"
expect_no_text "$E2E_DIR/backup.out" "error:"
expect_line "$E2E_DIR/backup.out" "status: Install mervo-main-2.0.0.zip ..."
expect_text "$app/diagnostic.log" "Signed release serial 6 accepted (backup key"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 2.0.0 ]] || fail "2.0.0 was not installed"
expect_same_file "$app/Mervo.exe" "$E2E_DIR/v2/Mervo.exe"
[[ $(cat "$app/release.serial") == 6 ]] || fail "release.serial should hold 6"
launches=$((launches + 1))
wait_for_lines "$app/launched.txt" "$launches" || fail "2.0.0 did not start"
log "ok"
