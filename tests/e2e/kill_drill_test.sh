#!/usr/bin/env bash
# Power cuts, played with SIGKILL at random moments:
#
# 1. Updates. Two releases (A and B) whose every file differs; each round the
#    server offers the release that is not installed, the launcher is killed
#    at a random moment of its run (download, unpacking, commit, records,
#    launch), then started with the server down. After that start each
#    archive's files are all of one release, and startup.ini records that
#    release for it.
# 2. Registration. A new installation is killed at a random moment around its
#    registration, then started with the server down: either it asks for the
#    terms again (not enrolled), or its tbl_config holds the whole enrolment.
#
# MERVO_KILL_ROUNDS (default 6) and MERVO_KILL_REGISTER_ROUNDS (default 4)
# set the number of kills; the full drill runs 50 and 30.
source "$(dirname "$0")/lib.sh"

rounds=${MERVO_KILL_ROUNDS:-6}
register_rounds=${MERVO_KILL_REGISTER_ROUNDS:-4}
command -v sqlite3 >/dev/null || skip "sqlite3 is missing"

app=$E2E_DIR/app
new_install "$app"

# --- two releases -----------------------------------------------------------
src=$MERVO_SOURCE_DIR/dist/demo-release
for r in A B; do
  mkdir -p "$E2E_DIR/$r/main" "$E2E_DIR/$r/report" "$E2E_DIR/release-$r"
  cp "$src/src/main/Mervo.exe" "$E2E_DIR/$r/main/"
  echo "# release $r" >>"$E2E_DIR/$r/main/Mervo.exe"
  for i in 1 2 3; do
    yes "release $r main data $i" | head -c 6000000 >"$E2E_DIR/$r/main/data$i.bin"
  done
  cp "$src/src/report/report-template.txt" "$E2E_DIR/$r/report/"
  echo "release $r" >>"$E2E_DIR/$r/report/report-template.txt"
  yes "release $r report data" | head -c 6000000 >"$E2E_DIR/$r/report/report-data.bin"
  make_zip "$E2E_DIR/release-$r/main-$r.zip" "$E2E_DIR/$r/main"
  make_zip "$E2E_DIR/release-$r/report-$r.zip" "$E2E_DIR/$r/report"
  cp "$src/partners.ini" "$E2E_DIR/release-$r/"
  version=$([[ $r == A ]] && echo 2.0.0 || echo 3.0.0)
  cat >"$E2E_DIR/release-$r/release.ini" <<EOT
[MAIN]
file = main-$r.zip
version = $version
[REPORT]
name = Laporan Harian
file = report-$r.zip
version = $version
EOT
done
declare -A archive_hash
for r in A B; do
  archive_hash[MAIN-$r]=$(sha256_of "$E2E_DIR/release-$r/main-$r.zip")
  archive_hash[REPORT-$r]=$(sha256_of "$E2E_DIR/release-$r/report-$r.zip")
done

# release_of_files DIR: A or B when every file of that archive in the
# install is that release's; "none" when none is there; "mixed" for files of
# both releases or some missing; "torn" for a file of neither.
release_of_files() {
  local dir=$1 file name kinds=""
  for file in "$E2E_DIR/A/$dir"/*; do
    name=$(basename "$file")
    if [[ ! -e $app/$name ]]; then
      kinds+="absent "
    elif cmp -s "$app/$name" "$E2E_DIR/A/$dir/$name"; then
      kinds+="A "
    elif cmp -s "$app/$name" "$E2E_DIR/B/$dir/$name"; then
      kinds+="B "
    else
      kinds+="torn "
    fi
  done
  local unique
  unique=$(tr ' ' '\n' <<<"$kinds" | sed '/^$/d' | sort -u | tr '\n' ' ')
  case $unique in
    *torn*) echo torn ;;
    "absent ") echo none ;;
    "A ") echo A ;;
    "B ") echo B ;;
    *) echo mixed ;;
  esac
}

# release_in_ini SECTION: A or B by the recorded hash, "none" without one.
release_in_ini() {
  local hash r
  hash=$(ini_value "$app/startup.ini" "$1" HASH)
  for r in A B; do
    [[ -n $hash && $hash == *"${archive_hash[$1-$r]}" ]] && { echo "$r"; return; }
  done
  echo none
}

# check_agreement ROUND: each archive whole and recorded as what is there.
check_agreement() {
  local section dir files ini
  for section in MAIN REPORT; do
    dir=$([[ $section == MAIN ]] && echo main || echo report)
    files=$(release_of_files "$dir")
    ini=$(release_in_ini "$section")
    case $files in
      A | B) ;;
      none) [[ $ini == none ]] || fail "round $1: $section recorded as $ini, no file of it installed" ;;
      *) ls -la "$app" >&2; fail "round $1: the files of $section are $files" ;;
    esac
    [[ $files == none || $ini == "$files" ]] || {
      show_file "$app/startup.ini"
      fail "round $1: $section files are release $files, startup.ini says $ini"
    }
    counts[$section-$files]=$((${counts[$section-$files]:-0} + 1))
  done
  [[ -z $(ls -A "$app" | grep -E '^\.mervo-(stage|install|tmp)') ]] ||
    fail "round $1: left behind: $(ls -A "$app" | grep -E '^\.mervo-')"
}

# random_ms MAX: a random whole number of milliseconds below MAX.
random_ms() { echo $(((RANDOM * 32768 + RANDOM) % $1)); }
sleep_ms() { sleep "$(awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }')"; }

# dead_server_start / dead_server_stop: the port of the update server held by
# a listener that closes every connection at once, so the launcher finds no
# server, and no other test on this machine can put one there meanwhile.
DEAD_PID=""
dead_server_start() {
  local i
  stop_server
  for ((i = 0; i < 600; i++)); do
    timeout -k 5 300 perl -MIO::Socket::INET -e '
      my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 10443,
                                    Listen => 5, ReuseAddr => 1) or exit 3;
      $| = 1; print "listening\n";
      while (my $c = $s->accept) { close $c }' >"$E2E_DIR/dead.out" 2>&1 &
    DEAD_PID=$!
    track "$DEAD_PID"
    wait_for_text "$E2E_DIR/dead.out" listening 5 && return 0
    wait "$DEAD_PID" 2>/dev/null
    sleep 0.1
  done
  fail "port 10443 stays taken by another program"
}
dead_server_stop() {
  [[ -n $DEAD_PID ]] || return 0
  kill -TERM "$DEAD_PID" 2>/dev/null
  wait "$DEAD_PID" 2>/dev/null
  DEAD_PID=""
}

# server_down_start N: a start that finds no server; it must end by itself.
server_down_start() {
  local out=$E2E_DIR/down$1.out
  dead_server_start
  run_launcher "$app" '' "$out"
  dead_server_stop
  [[ $RUN_STATUS == 0 ]] || { show_file "$out"; fail "round $1: the start without server ended with $RUN_STATUS"; }
  expect_line "$out" "status: Koneksi ke server gagal..."
}

log "enrolment and release A, in full"
start_server "$E2E_DIR/release-A"
first_use "$app" "$E2E_DIR/first.out"
declare -A counts
check_agreement 0
[[ $(release_of_files main) == A ]] || fail "release A was not installed"

# How long a whole update takes, to spread the kills over it.
start_server "$E2E_DIR/release-B"
start=$EPOCHREALTIME
run_launcher "$app" '' "$E2E_DIR/full.out"
full_ms=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
check_agreement 0
[[ $(release_of_files main) == B ]] || fail "release B was not installed"
log "a whole update run takes ${full_ms} ms"

log "$rounds kills during updates"
killed_in=()
for ((n = 1; n <= rounds; n++)); do
  installed=$(release_in_ini MAIN)
  offer=$([[ $installed == A ]] && echo B || echo A)
  start_server "$E2E_DIR/release-$offer"
  out=$E2E_DIR/kill$n.out
  wait_launcher_lock
  # Started directly (no time-out wrapper), so the kill hits the launcher.
  (cd "$app" && exec ./mervo-startup </dev/null >"$out" 2>"$out.err") &
  pid=$!
  track "$pid"
  if ((n % 2)); then
    # Anywhere in the run.
    sleep_ms "$(random_ms "$full_ms")"
  else
    # Within the installation, where the files change.
    for ((i = 0; i < 6000; i++)); do
      grep -q '^status: Install ' "$out" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    sleep_ms "$(random_ms 1500)"
  fi
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  killed_in+=("$(grep -E '^status: ' "$out" | tail -n 1 | cut -c9-)")
  server_down_start "$n"
  check_agreement "$n"
done
log "last status before each kill:"
printf '%s\n' "${killed_in[@]}" | sort | uniq -c | sed 's/^/   /'
log "archives found: $(for k in "${!counts[@]}"; do printf '%s=%s ' "$k" "${counts[$k]}"; done)"

# --- registration -----------------------------------------------------------
# check_enrolment DIR OUT: not enrolled (the terms asked again) or the whole
# enrolment in tbl_config.
check_enrolment() {
  local dir=$1 out=$2 keys
  if grep -q '^SYARAT DAN KETENTUAN' "$out"; then
    echo not
    return
  fi
  expect_line "$out" "status: Koneksi ke server gagal..."
  keys=$(sqlite3 "$dir/mervo.db" "SELECT KEY FROM tbl_config ORDER BY KEY;" | tr '\n' ' ')
  [[ $keys == "INVNO MID MITRAADDR MITRAID MITRANAME REGDATE REGID TID " ]] ||
    fail "a partial enrolment was accepted: $keys"
  echo whole
}

log "$register_rounds kills during registration"
start_server "$E2E_DIR/release-A"
printf 'y\nDEMO01\nkasir1\n' >"$E2E_DIR/answers"
# When the enrolment is requested and written, measured on one whole first
# use: from the registration status to the box that confirms it.
new_install "$E2E_DIR/reg0"
run_launcher_timed "$E2E_DIR/reg0" 'y\nDEMO01\nkasir1\n' "$E2E_DIR/reg0.out"
t_start=$(time_of "$E2E_DIR/reg0.out" "status: Konek ke timeserver ...")
t_begin=$(time_of "$E2E_DIR/reg0.out" "status: Mohon tunggu, registrasi dalam proses ...")
t_done=$(time_of "$E2E_DIR/reg0.out" "information: Registrasi berhasil pada tanggal $(date +%d/%m/%Y) !")
[[ -n $t_start && -n $t_begin && -n $t_done ]] || { show_file "$E2E_DIR/reg0.out"; fail "the measuring run did not register"; }
begin_ms=$(awk -v a="$t_start" -v b="$t_begin" 'BEGIN { printf "%d", (b - a) * 1000 }')
span_ms=$(awk -v a="$t_begin" -v b="$t_done" 'BEGIN { printf "%d", (b - a) * 1000 + 60 }')
log "registration runs from ${begin_ms} ms for about ${span_ms} ms"
declare -A enrolments
for ((n = 1; n <= register_rounds; n++)); do
  dir=$E2E_DIR/reg$n
  new_install "$dir"
  out=$E2E_DIR/reg$n.out
  wait_launcher_lock
  (cd "$dir" && exec ./mervo-startup <"$E2E_DIR/answers" >"$out" 2>"$out.err") &
  pid=$!
  track "$pid"
  sleep_ms $((begin_ms + $(random_ms "$span_ms")))
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  dead_server_start
  run_launcher "$dir" '' "$E2E_DIR/reg$n.after"
  dead_server_stop
  state=$(check_enrolment "$dir" "$E2E_DIR/reg$n.after") || exit 1
  # Killed between the server's answer and the confirmation: in the write.
  grep -q '^status: Selesai!' "$out" && ! grep -q '^information: Registrasi' "$out" && state+="(killed-while-writing)"
  enrolments[$state]=$((${enrolments[$state]:-0} + 1))
  start_server "$E2E_DIR/release-A"
done
log "after the kills: $(for k in "${!enrolments[@]}"; do printf '%s=%s ' "$k" "${enrolments[$k]}"; done)"
log "ok"
