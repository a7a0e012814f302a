#!/usr/bin/env bash
# Updates in pieces with the real launcher and the reference server:
# 1. a release whose big program was rebuilt (about 1 % changed), one text
#    changed, one file added: the delta installs exactly the files the whole
#    archive installs, and moves a fraction of the archive;
# 2. an older server (no manifests): the whole archive, as before;
# 3. a tampered patch: refused, the whole archive installs in the same run;
#    the next start goes straight to the whole archive for that release;
# 4. a file changed by hand: that file comes whole, the rest as patches;
# 5. SIGKILL at random moments of a delta run: each archive's files are all
#    old or all new, and startup.ini agrees.
source "$(dirname "$0")/lib.sh"

app=$E2E_DIR/app
release=$E2E_DIR/release
demo=$MERVO_SOURCE_DIR/dist/demo-release
new_install "$app"
mkdir -p "$release"
cp "$demo/partners.ini" "$release/"

# program_bytes FILE SIZE SEED: deterministic bytes that do not compress.
program_bytes() {
  openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$3")" -iv 0 </dev/zero 2>/dev/null |
    head -c "$2" >"$1"
}
# rebuild FILE: about 1 % of its bytes changed, in scattered 4-byte edits.
rebuild() {
  local size at i
  size=$(stat -c %s "$1")
  for ((i = 1; i <= size / 400 / 64; i++)); do
    at=$(((i * 2654435761) % (size - 256)))
    head -c 256 /dev/zero | tr '\0' 'R' | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
  done
}

v1=$E2E_DIR/v1
v2=$E2E_DIR/v2
mkdir -p "$v1/main" "$v1/report"
cp "$demo/src/main/Mervo.exe" "$v1/main/"
program_bytes "$v1/main/core.dll" 3000000 1
program_bytes "$v1/main/lib.dat" 400000 2
seq 1 20000 | sed 's/^/help line /' >"$v1/main/help.txt"
echo "release 1.0.0" >"$v1/main/readme.txt"
cp "$demo/src/report/report-template.txt" "$v1/report/"
program_bytes "$v1/report/report-data.bin" 500000 3
cp -a "$v1" "$v2"
rebuild "$v2/main/core.dll"
echo "release 2.0.0" >"$v2/main/readme.txt"
seq 1 3000 | sed 's/^/new line /' >"$v2/main/new.txt"
echo "release 2.0.0" >>"$v2/report/report-template.txt"
cmp -s "$v1/main/core.dll" "$v2/main/core.dll" && fail "the rebuilt program did not change"

# publish VERSION DIR: the archives of DIR as release VERSION, release.ini
# replaced by a rename as a publisher does.
publish() {
  make_zip "$release/main-$1.zip" "$2/main"
  make_zip "$release/report-$1.zip" "$2/report"
  cat >"$release/release.ini.new" <<EOT
[MAIN]
file = main-$1.zip
version = $1
[REPORT]
name = Laporan Harian
file = report-$1.zip
version = $1
EOT
  mv "$release/release.ini.new" "$release/release.ini"
}

log "release 1.0.0 installed whole on first use"
publish 1.0.0 "$v1"
start_server "$release"
first_use "$app" "$E2E_DIR/first.out"
[[ -s $app/installed-files.lst ]] || fail "the installation kept no record of its files"
expect_text "$app/installed-files.lst" "MERVO-INSTALLED 1"
for f in core.dll lib.dat help.txt readme.txt Mervo.exe report-template.txt report-data.bin; do
  grep -q "^file $f " "$app/installed-files.lst" || fail "$f is not in the record"
done
cp -a "$app" "$E2E_DIR/app-v1"

log "release 2.0.0 published while the server runs"
publish 2.0.0 "$v2"
wait_for_text "$SERVER_LOG" "delta: main 2.0.0: manifest ready" 120 ||
  { show_file "$SERVER_LOG"; fail "no manifest for main 2.0.0"; }
wait_for_text "$SERVER_LOG" "delta: REPORT 2.0.0: manifest ready" 60 ||
  { show_file "$SERVER_LOG"; fail "no manifest for REPORT 2.0.0"; }
main_size=$(stat -c %s "$release/main-2.0.0.zip")

# restore_v1: the installation as release 1.0.0 left it.
restore_v1() {
  rm -rf "$app"
  cp -a "$E2E_DIR/app-v1" "$app"
}
# installed_set DIR: every file of the releases with its mode and digest (the
# launcher's own files left out).
installed_set() {
  snapshot "$1" | grep -vE '^\./(installed-files\.lst|delta-refused\.lst|launched\.txt|mervo\.db[^ ]*|startup\.ini) '
}
# expect_v2 DIR: every file of release 2.0.0 installed, recorded as such.
expect_v2() {
  local f
  for f in "$v2"/main/* "$v2"/report/*; do expect_same_file "$1/$(basename "$f")" "$f"; done
  [[ $(ini_value "$1/startup.ini" MAIN HASH) == "$(sha256_of "$release/main-2.0.0.zip")" ]] ||
    fail "startup.ini does not record main 2.0.0"
  [[ $(ini_value "$1/startup.ini" REPORT VERSION) == 2.0.0 ]] || fail "startup.ini does not record REPORT 2.0.0"
}
count_in_log() { grep -c -- "$1" "$SERVER_LOG" || true; }

log "1. the delta path"
lines_before=$(wc -l <"$SERVER_LOG")
started=$(date +%s%3N)
run_launcher "$app" '' "$E2E_DIR/delta.out"
run_ms=$(($(date +%s%3N) - started))
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/delta.out"; fail "Mervo.exe was not started"; }
expect_v2 "$app"
tail -n +"$((lines_before + 1))" "$SERVER_LOG" >"$E2E_DIR/delta.server"
grep -q "POST /Servlet/FilePatch " "$E2E_DIR/delta.server" || fail "no patch was fetched"
grep " POST /Servlet/FileDownload " "$E2E_DIR/delta.server" | grep -qv "range=" &&
  fail "a whole archive was downloaded"
delta_line=$(grep -F "Delta Main Application: " "$app/diagnostic.log") ||
  { show_file "$app/diagnostic.log"; fail "no delta line in diagnostic.log"; }
log "$delta_line"
[[ $delta_line =~ ([0-9]+)\ unchanged,\ ([0-9]+)\ patched\ \(([0-9]+)\ bytes\),\ ([0-9]+)\ fetched\ whole\ \(([0-9]+)\ bytes\)\;\ the\ whole\ archive\ is\ ([0-9]+)\ bytes ]] ||
  fail "unreadable delta line: $delta_line"
[[ ${BASH_REMATCH[1]} == 3 && ${BASH_REMATCH[2]} == 1 && ${BASH_REMATCH[4]} == 2 ]] ||
  fail "expected 3 unchanged, 1 patched, 2 fetched whole: $delta_line"
[[ ${BASH_REMATCH[6]} == "$main_size" ]] || fail "the whole archive is $main_size bytes: $delta_line"
moved=$((BASH_REMATCH[3] + BASH_REMATCH[5]))
((moved * 10 < main_size)) || fail "the delta moved $moved of $main_size bytes"
grep -qF "Delta Laporan Harian: " "$app/diagnostic.log" || fail "no delta line for the module"
installed_set "$app" >"$E2E_DIR/delta.set"
cp -a "$app" "$E2E_DIR/app-delta"

log "2. an older server: the whole archive, as before"
restore_v1
cp -a "$release" "$E2E_DIR/release-old"
rm -rf "$E2E_DIR/release-old/history"
start_server "$E2E_DIR/release-old" --keep-versions 0
run_launcher "$app" '' "$E2E_DIR/old.out"
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/old.out"; fail "Mervo.exe was not started"; }
[[ $(server_requests /Servlet/FileManifest) == 0 ]] || fail "a manifest was asked of a server without any"
[[ $(server_requests /Servlet/FileDownload) == 2 ]] || fail "expected two whole downloads"
expect_no_text "$app/diagnostic.log" "Delta "
release="$E2E_DIR/release-old" expect_v2 "$app"
installed_set "$app" >"$E2E_DIR/whole.set"
diff -u "$E2E_DIR/whole.set" "$E2E_DIR/delta.set" >&2 || fail "the delta installed other files than the whole archive"

log "3. a tampered patch: refused, the whole archive in the same run"
restore_v1
start_server "$release"
wait_for_text "$SERVER_LOG" "delta: main 2.0.0: manifest ready" 60 || fail "no manifest after a restart"
patch=$(ls "$release"/history/main/patches/*.zst | head -n 1)
[[ -f $patch ]] || fail "the server kept no patch"
size=$(stat -c %s "$patch")
printf 'X' | dd of="$patch" bs=1 seek=$((size / 2)) conv=notrunc status=none
run_launcher "$app" '' "$E2E_DIR/tampered.out"
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/tampered.out"; fail "Mervo.exe was not started"; }
expect_v2 "$app"
expect_text "$app/diagnostic.log" "Delta Main Application refused: core.dll: patch "
grep " POST /Servlet/FileDownload " "$SERVER_LOG" | grep -v "range=" | grep -q "main-2.0.0.zip" ||
  fail "the whole archive was not downloaded after the refused patch"
installed_set "$app" | diff -u "$E2E_DIR/delta.set" - >&2 || fail "the fallback installed other files"
[[ -s $app/delta-refused.lst ]] || fail "the refused release was not remembered"
cp "$app/delta-refused.lst" "$E2E_DIR/refused.lst"

log "3b. the next start goes straight to the whole archive for that release"
restore_v1
cp "$E2E_DIR/refused.lst" "$app/delta-refused.lst"
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/after.out"
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/after.out"; fail "Mervo.exe was not started"; }
expect_v2 "$app"
grep " POST /Servlet/FileManifest " "$SERVER_LOG" | grep -q "main-2.0.0.zip" &&
  fail "the delta of a refused release was tried again"
grep " POST /Servlet/FileManifest " "$SERVER_LOG" | grep -q "report-2.0.0.zip" ||
  fail "the module's delta was not tried"

log "4. a file changed by hand costs that file"
restore_v1
echo "changed by hand" >>"$app/lib.dat"
run_launcher "$app" '' "$E2E_DIR/local.out"
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/local.out"; fail "Mervo.exe was not started"; }
expect_v2 "$app"
line=$(grep -F "Delta Main Application: " "$app/diagnostic.log") || fail "no delta line"
log "$line"
[[ $line == *"2 unchanged, 1 patched"*"3 fetched whole"* ]] || fail "expected lib.dat alone to come whole: $line"

log "5. SIGKILL during delta runs"
random_ms() { echo $(((RANDOM * 32768 + RANDOM) % $1)); }
sleep_ms() { sleep "$(awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }')"; }
# set_of DIR: 1 or 2 when every file of that archive that differs between
# the releases is of that release (and the others are whole).
set_of() {
  local dir=$1 f kinds=""
  for f in "$v2/$dir"/*; do
    f=$(basename "$f")
    # A file both releases share tells nothing, but must be whole.
    if [[ -f $v1/$dir/$f ]] && cmp -s "$v1/$dir/$f" "$v2/$dir/$f"; then
      cmp -s "$app/$f" "$v2/$dir/$f" || kinds+="torn "
      continue
    fi
    if [[ -f $v1/$dir/$f ]] && cmp -s "$app/$f" "$v1/$dir/$f"; then
      kinds+="1 "
    elif [[ ! -e $app/$f && ! -f $v1/$dir/$f ]]; then
      kinds+="1 "
    elif cmp -s "$app/$f" "$v2/$dir/$f"; then
      kinds+="2 "
    else
      kinds+="torn "
    fi
  done
  case $(tr ' ' '\n' <<<"$kinds" | sed '/^$/d' | sort -u | tr '\n' ' ') in
    "1 ") echo 1 ;;
    "2 ") echo 2 ;;
    *) echo "mixed: $kinds" ;;
  esac
}
rounds=${MERVO_KILL_ROUNDS:-6}
declare -A seen
for ((round = 1; round <= rounds; round++)); do
  restore_v1
  start_server "$release"
  (cd "$app" && exec timeout -k 5 60 ./mervo-startup </dev/null >"$E2E_DIR/kill-$round.out" 2>&1) &
  pid=$!
  # Anywhere in a whole run: the check and its pieces, the staging, the
  # commit, the records, the launch.
  sleep_ms "$(random_ms "$run_ms")"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # The next start without a server finishes or throws away what was begun.
  stop_server
  run_launcher "$app" '' "$E2E_DIR/kill-$round.after"
  for section in main report; do
    files=$(set_of "$section")
    [[ $files == 1 || $files == 2 ]] || fail "round $round: $section files are $files"
    upper=$([[ $section == main ]] && echo MAIN || echo REPORT)
    recorded=$(ini_value "$app/startup.ini" "$upper" VERSION)
    [[ $recorded == "$files.0.0" ]] ||
      fail "round $round: $section files are release $files, startup.ini says $recorded"
    seen[$section-$files]=$((${seen[$section-$files]:-0} + 1))
  done
  [[ -z $(ls -A "$app" | grep -E '^\.mervo-(stage|install|tmp)') ]] || fail "round $round: left behind"
done
log "after the kills: main 1.0.0 ${seen[main-1]:-0} times, 2.0.0 ${seen[main-2]:-0} times"
start_server "$release"
run_launcher "$app" '' "$E2E_DIR/final.out"
expect_v2 "$app"
log "ok"
