#!/usr/bin/env bash
# The deployment behind nginx (dist/nginx/): nginx on the launcher's port
# terminates TLS and sends the archives' bytes, the update server behind it
# decides and answers downloads with an internal redirect. The real launcher
# goes through first use, an update, a download broken off and resumed, and
# a swapped archive, as against the server alone; curl checks that every
# value the launcher reads is the same from both.
source "$(dirname "$0")/lib.sh"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
start_server "$release" --port 10444 --accel-redirect /_archives/
start_nginx "$release"

log "first use through nginx"
first_use "$app" "$E2E_DIR/first.out"
[[ $(server_requests /Servlet/RegisterApp) == 1 ]] || fail "expected one registration at the server"
grep -q '"POST /Servlet/RegisterApp HTTP/1.0" 200 ' "$NGINX_DIR/access.log" ||
  { show_file "$NGINX_DIR/access.log"; fail "the registration did not pass nginx"; }

log "the same replies as from the server alone"
timeout -k 5 120 "$MERVO_SERVER_BIN" --root "$release" --port 10445 --sntp-port 0 \
  >"$E2E_DIR/alone.log" 2>&1 &
track $!
for ((i = 0; i < 100; i++)); do
  grep -q '^listening on' "$E2E_DIR/alone.log" && break
  sleep 0.05
done
# reply PORT RANGE FORM: the status code, the headers the launcher reads
# (names in lower case, sorted) and the body's digest.
reply() {
  local headers=$E2E_DIR/reply.headers body=$E2E_DIR/reply.body
  curl -s --max-time 20 --cacert "$MERVO_SOURCE_DIR/dist/pki/root.cer" -u vandor:40719263 \
    --http1.0 ${2:+-H "Range: $2"} -d "$3" -D "$headers" -o "$body" \
    "https://127.0.0.1:$1/Servlet/FileDownload" || echo "curl failed: $?"
  head -1 "$headers" | cut -d' ' -f2
  tr -d '\r' <"$headers" | grep -iE '^(content-type|content-length|content-range|filename):' |
    sed 's/^[^:]*/\L&/' | sort
  sha256sum <"$body"
}
size=$(stat -c %s "$release/mervo-main-1.0.0.zip")
main='regID=G&mitraID=DEMO01&version=1.6.6'
for form in "$main" "$main&fileid=REPORT" "$main&fileid=NOPE" "regID=G&mitraID=NOBODY"; do
  for range in "" "bytes=100-" "bytes=10-19" "bytes=-50" "bytes=0-1,5-6" "bytes=$size-" \
    "items=0-1" "bytes=5-1"; do
    reply 10445 "$range" "$form" >"$E2E_DIR/alone.reply"
    reply 10443 "$range" "$form" >"$E2E_DIR/nginx.reply"
    diff -u "$E2E_DIR/alone.reply" "$E2E_DIR/nginx.reply" >&2 ||
      fail "nginx answers '$form' with range '$range' otherwise"
  done
done
reply 10443 "bytes=100-" "$main" >"$E2E_DIR/nginx.reply"
expect_line "$E2E_DIR/nginx.reply" "content-range: bytes 100-$((size - 1))/$size"

log "release 2.0.0: the download breaks off when nginx stops, the next start resumes it"
mkdir -p "$E2E_DIR/main2"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/main2/"
echo "# release 2.0.0" >>"$E2E_DIR/main2/Mervo.exe"
head -c 600000 /dev/urandom >"$E2E_DIR/main2/mervo-data.bin"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/main2"
sed -i 's/^file = mervo-main-1.0.0.zip$/file = mervo-main-2.0.0.zip/; 0,/^version = 1.0.0$/s//version = 2.0.0/' \
  "$release/release.ini"
total=$(stat -c %s "$release/mervo-main-2.0.0.zip")
# nginx sends archives at 100 KB/s, and is stopped once 150000 bytes came.
start_nginx "$release" "limit_rate 100k;"
snapshot "$app" >"$E2E_DIR/before"
(
  run_launcher "$app" '' "$E2E_DIR/cut.out"
  echo "$RUN_STATUS" >"$E2E_DIR/cut.status"
) &
cut_run=$!
part=$app/patch/main.zip.part
for ((i = 0; i < 300; i++)); do
  [[ -f $part && $(stat -c %s "$part") -ge 150000 ]] && break
  sleep 0.05
done
[[ -f $part && $(stat -c %s "$part") -ge 150000 ]] || fail "the download did not start"
stop_nginx
wait "$cut_run"
[[ $(cat "$E2E_DIR/cut.status") == 0 ]] || fail "the cut run ended with status $(cat "$E2E_DIR/cut.status")"
grep -q '^error: Tidak dapat mengunduh file \[.*\]!$' "$E2E_DIR/cut.out" ||
  { show_file "$E2E_DIR/cut.out"; fail "no download error box"; }
expect_no_text "$E2E_DIR/cut.out" "status: Install"
kept=$(stat -c %s "$part")
((kept >= 150000 && kept < total)) || fail "the partial holds $kept of $total bytes"
cmp -s "$part" <(head -c "$kept" "$release/mervo-main-2.0.0.zip") || fail "the partial is not the archive's start"
snapshot "$app" | grep -v '^\./patch/main\.zip\.part' >"$E2E_DIR/after"
diff -u "$E2E_DIR/before" "$E2E_DIR/after" >&2 || fail "the install directory changed"

start_nginx "$release"
run_launcher "$app" '' "$E2E_DIR/resume.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/resume.out" "status: Install mervo-main-2.0.0.zip ..."
expect_no_text "$E2E_DIR/resume.out" "error:"
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started"
expect_same_file "$app/mervo-data.bin" "$E2E_DIR/main2/mervo-data.bin"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 2.0.0 ]] || fail "MAIN VERSION"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$(sha256_of "$release/mervo-main-2.0.0.zip")" ]] ||
  fail "MAIN HASH"
# The server decided the part; nginx sent it.
grep -q " POST /Servlet/FileDownload .*range=bytes=$kept- -> 200 sent=0 (file=mervo-main-2.0.0.zip, bytes $kept-$((total - 1))/$total, handed to the front server)" "$SERVER_LOG" ||
  { show_file "$SERVER_LOG"; fail "the second start did not resume at byte $kept"; }
grep -q "\"POST /Servlet/FileDownload HTTP/1.0\" 206 $((total - kept)) " "$NGINX_DIR/access.log" ||
  { show_file "$NGINX_DIR/access.log"; fail "nginx did not send the rest"; }
[[ -z $(ls -A "$app/patch") ]] || fail "patch/ still holds $(ls -A "$app/patch")"

log "release 3.0.0 published with its digest, then swapped: refused"
mkdir -p "$E2E_DIR/good" "$E2E_DIR/evil"
cp "$E2E_DIR/main2/Mervo.exe" "$E2E_DIR/good/"
echo "# release 3.0.0" >>"$E2E_DIR/good/Mervo.exe"
make_zip "$E2E_DIR/good.zip" "$E2E_DIR/good"
cp "$E2E_DIR/main2/Mervo.exe" "$E2E_DIR/evil/"
echo "echo swapped >>\"\$(dirname \"\$0\")/swapped.txt\"" >>"$E2E_DIR/evil/Mervo.exe"
make_zip "$release/mervo-main-3.0.0.zip" "$E2E_DIR/evil"
published=$(sha256_of "$E2E_DIR/good.zip")
sed -i "s/^file = mervo-main-2.0.0.zip\$/file = mervo-main-3.0.0.zip\\nhash = $published/; 0,/^version = 2.0.0\$/s//version = 3.0.0/" \
  "$release/release.ini"
grep -q "^hash = $published\$" "$release/release.ini" || fail "release.ini was not updated"
snapshot "$app" >"$E2E_DIR/before3"
run_launcher "$app" '' "$E2E_DIR/swapped.out"
[[ $RUN_STATUS == 0 ]] || fail "the run ended with status $RUN_STATUS"
expect_line "$E2E_DIR/swapped.out" "error: Tidak dapat mengunduh file [mervo-main-3.0.0.zip]!"
expect_no_text "$E2E_DIR/swapped.out" "status: Install"
sleep 0.5 # a launch would have written its token by now
expect_unchanged "$app" "$E2E_DIR/before3"
expect_missing "$app/swapped.txt"
expect_text "$app/diagnostic.log" "${published#sha256:}"
log "ok"
