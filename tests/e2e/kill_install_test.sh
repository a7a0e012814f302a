#!/usr/bin/env bash
# The launcher killed (SIGKILL) in the middle of unpacking an update, twice,
# then started again. Whatever moment the kill hits, startup.ini is always a
# whole file (checked continuously while the launcher runs), no program file
# has changed before its archive is committed, an entry recorded as new is
# installed in full, and the next start completes the update.
source "$(dirname "$0")/lib.sh"

enrolled_install

log "release 2.0.0: main and module archives with large entries"
v1=$MERVO_SOURCE_DIR/dist/demo-release/src
v2=$E2E_DIR/v2
mkdir -p "$v2/main" "$v2/report"
cp "$v1/main/Mervo.exe" "$v2/main/"
echo "# release 2.0.0" >>"$v2/main/Mervo.exe"
for i in 1 2 3; do
  yes "release 2.0.0 main data $i" | head -c 40000000 >"$v2/main/data$i.bin"
done
cp "$v1/report/report-template.txt" "$v2/report/"
echo "release 2.0.0" >>"$v2/report/report-template.txt"
yes "release 2.0.0 report data" | head -c 40000000 >"$v2/report/report-data.bin"
make_zip "$release/mervo-main-2.0.0.zip" "$v2/main"
make_zip "$release/report-2.0.0.zip" "$v2/report"
cat >"$release/release.ini" <<EOT
[MAIN]
file = mervo-main-2.0.0.zip
version = 2.0.0
[REPORT]
name = Laporan Harian
file = report-2.0.0.zip
version = 2.0.0
EOT
main_hash=$(sha256_of "$release/mervo-main-2.0.0.zip")
report_hash=$(sha256_of "$release/report-2.0.0.zip")

# check_installation: after any end of a run.
check_installation() {
  local reason name file
  reason=$(ini_well_formed "$app/startup.ini") || fail "startup.ini: $reason"
  # Every program file is the old one or the new one, never a mix.
  for file in "$app"/*; do
    name=$(basename "$file")
    case $name in
      mervo-startup | root.cer | diagnostic.log | mervo.db | startup.ini | launched.txt | patch | installed-files.lst | delta-refused.lst) continue ;;
      Mervo.exe) cmp -s "$file" "$v1/main/$name" || cmp -s "$file" "$v2/main/$name" ;;
      report-template.txt) cmp -s "$file" "$v1/report/$name" || cmp -s "$file" "$v2/report/$name" ;;
      data?.bin) cmp -s "$file" "$v2/main/$name" ;;
      report-data.bin) cmp -s "$file" "$v2/report/$name" ;;
      *) fail "unexpected file $name" ;;
    esac || fail "$name is neither the old nor the new file"
  done
  # What is recorded as new is installed in full.
  if [[ $(ini_value "$app/startup.ini" MAIN HASH) == "$main_hash" ]]; then
    for file in "$v2"/main/*; do
      expect_same_file "$app/$(basename "$file")" "$file"
    done
  fi
  if [[ $(ini_value "$app/startup.ini" REPORT HASH) == "$report_hash" ]]; then
    for file in "$v2"/report/*; do
      expect_same_file "$app/$(basename "$file")" "$file"
    done
  fi
}

# watch_ini PID: copies startup.ini over and over while PID lives and keeps
# any copy that is not a whole file.
watch_ini() {
  local pid=$1 polls=0 reason
  while kill -0 "$pid" 2>/dev/null; do
    if cp "$app/startup.ini" "$E2E_DIR/ini.copy" 2>/dev/null; then
      polls=$((polls + 1))
      if ! reason=$(ini_well_formed "$E2E_DIR/ini.copy"); then
        cp "$E2E_DIR/ini.copy" "$E2E_DIR/ini.broken"
        echo "$reason" >"$E2E_DIR/ini.broken.reason"
      fi
    fi
  done
  echo "$polls" >"$E2E_DIR/ini.polls"
}

# kill_during N ARCHIVE COUNT: the Nth run, killed while it unpacks ARCHIVE
# into its staging directory, once COUNT entries have appeared there.
kill_during() {
  local n=$1 archive=$2 count=$3 out=$E2E_DIR/run$1.out i
  wait_launcher_lock
  (cd "$app" && exec ./mervo-startup </dev/null >"$out" 2>"$out.err") &
  local pid=$!
  track "$pid"
  watch_ini "$pid" &
  local watcher=$!
  for ((i = 0; i < 60000; i++)); do
    if grep -qxF "status: Install $archive ..." "$out" 2>/dev/null &&
      (($(ls -A "$app/.mervo-stage" 2>/dev/null | wc -l) >= count)); then
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.001
  done
  kill -KILL "$pid" 2>/dev/null || { show_file "$out"; fail "run $n ended before it unpacked $archive"; }
  wait "$pid" 2>/dev/null
  wait "$watcher"
  [[ -e $E2E_DIR/ini.broken ]] &&
    { show_file "$E2E_DIR/ini.broken"; fail "startup.ini was seen half-written: $(cat "$E2E_DIR/ini.broken.reason")"; }
  log "run $n killed; startup.ini checked $(cat "$E2E_DIR/ini.polls") times while it ran"
  check_installation
  local leftovers
  leftovers=$(cd "$app" && ls -A | grep '^\.' | tr '\n' ' ')
  [[ -z $leftovers ]] || log "left by the kill: $leftovers"
}

start_server "$release"
log "killed while unpacking the main archive"
kill_during 1 mervo-main-2.0.0.zip 3
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 1.0.0 ]] || fail "MAIN VERSION after run 1"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$(sha256_of "$MERVO_SOURCE_DIR/dist/demo-release/mervo-main-1.0.0.zip")" ]] ||
  fail "MAIN HASH after run 1"

log "killed while unpacking the module archive"
kill_during 2 report-2.0.0.zip 1
# The module's installation only begins once the main one is recorded.
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 2.0.0 ]] || fail "MAIN VERSION after run 2"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$main_hash" ]] || fail "MAIN HASH after run 2"
[[ $(ini_value "$app/startup.ini" REPORT VERSION) == 1.0.0 ]] || fail "REPORT VERSION after run 2"

log "started again: the update completes"
downloads=$(server_requests /Servlet/FileDownload)
out=$E2E_DIR/run3.out
wait_launcher_lock
(cd "$app" && exec timeout -k 5 120 ./mervo-startup </dev/null >"$out" 2>"$out.err") &
pid=$!
track "$pid"
watch_ini "$pid" &
watcher=$!
wait "$pid"
status=$?
wait "$watcher"
[[ $status == 0 ]] || { show_file "$out"; fail "run 3 ended with status $status"; }
expect_clean_stderr "$out.err"
[[ -e $E2E_DIR/ini.broken ]] && fail "startup.ini was seen half-written in run 3"
expect_no_text "$out" "Download Main Application"
if [[ $(ini_value "$app/startup.ini" REPORT HASH) != "$report_hash" ]]; then
  fail "run 3 did not record the module"
fi
[[ $(ini_value "$app/startup.ini" REPORT VERSION) == 2.0.0 ]] || fail "REPORT VERSION after run 3"
[[ $(ini_value "$app/startup.ini" MAIN HASH) == "$main_hash" ]] || fail "MAIN HASH after run 3"
check_installation
for file in "$v2"/main/* "$v2"/report/*; do
  expect_same_file "$app/$(basename "$file")" "$file"
done
[[ $(server_requests /Servlet/FileDownload) == $((downloads + 1)) ]] || fail "run 3 should download the module only"
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started"
expect_tokens "$app/launched.txt" 2
[[ -z $(ls -A "$app/patch") ]] || fail "patch/ still holds $(ls -A "$app/patch")"
log "ok"
