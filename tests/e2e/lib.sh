# Shared helpers of the end-to-end tests: a private temporary directory per
# test, the reference update server, launcher runs on the console front end,
# and checks. Sourced by each tests/e2e/*_test.sh script.
#
# CTest hands in (see tests/e2e/CMakeLists.txt):
#   MERVO_STARTUP_BIN   the launcher          MERVO_SERVER_BIN  the update server
#   MERVO_HOLD_LOCK_BIN the lock holder       MERVO_SOURCE_DIR  the source tree
#   MERVO_TOKEN_SUFFIX  the compiled-in launch-token suffix
#
# E2E_KEEP=1 keeps the temporary directory of a passing test too.
#
# Everything a test writes lies below $E2E_DIR; HOME and XDG_DATA_HOME point
# there too, so the launcher's registry store stays inside as well. Every
# process a test starts runs under `timeout` and is stopped on exit.

set -uo pipefail

: "${MERVO_STARTUP_BIN:?}" "${MERVO_SERVER_BIN:?}" "${MERVO_HOLD_LOCK_BIN:?}"
: "${MERVO_SOURCE_DIR:?}" "${MERVO_TOKEN_SUFFIX:?}"

E2E_NAME=$(basename "$0" .sh)
E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/mervo-${E2E_NAME}.XXXXXX") || exit 1
export HOME=$E2E_DIR/home
export XDG_DATA_HOME=$E2E_DIR/data
export XDG_CONFIG_HOME=$E2E_DIR/home/.config
export XDG_CACHE_HOME=$E2E_DIR/home/.cache
# The launcher's locks live in the user's runtime directory: one per test.
export XDG_RUNTIME_DIR=$E2E_DIR/run
export MERVO_UI=console
export TZ=${TZ:-UTC}
mkdir -p "$HOME" "$XDG_DATA_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
# The launcher is started by path; nothing here may depend on a display.
unset DISPLAY WAYLAND_DISPLAY

E2E_PIDS=()
E2E_FAILED=0
SERVER_PID=""
SERVER_LOG=""
SERVER_COUNT=0

e2e_cleanup() {
  local status=$?
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((status == 0 && E2E_FAILED == 0)) && [[ -z ${E2E_KEEP:-} ]]; then
    rm -rf "$E2E_DIR"
  else
    echo "kept for inspection: $E2E_DIR"
  fi
  exit "$status"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '== %s\n' "$*"; }

fail() {
  E2E_FAILED=1
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Ends the test as skipped (CTest SKIP_RETURN_CODE 77).
skip() {
  printf 'SKIP: %s\n' "$*"
  exit 77
}

# Remembers a background process, so that it is stopped on exit.
track() { E2E_PIDS+=("$1"); }

# --- files and checks -------------------------------------------------------

show_file() {
  printf -- '---- %s\n' "$1" >&2
  if [[ -f $1 ]]; then cat "$1" >&2; else echo "(missing)" >&2; fi
  printf -- '----\n' >&2
}

# expect_line FILE TEXT: FILE holds TEXT as a whole line.
expect_line() {
  grep -qxF -- "$2" "$1" || { show_file "$1"; fail "no line '$2' in $1"; }
}

# expect_no_line FILE TEXT
expect_no_line() {
  if grep -qxF -- "$2" "$1"; then show_file "$1"; fail "unexpected line '$2' in $1"; fi
}

# expect_text FILE TEXT: TEXT appears somewhere in FILE.
expect_text() {
  grep -qF -- "$2" "$1" || { show_file "$1"; fail "no '$2' in $1"; }
}

expect_no_text() {
  if grep -qF -- "$2" "$1"; then show_file "$1"; fail "unexpected '$2' in $1"; fi
}

# count_lines FILE TEXT: how many whole lines of FILE equal TEXT.
count_lines() { grep -cxF -- "$2" "$1" 2>/dev/null || true; }

# expect_count FILE TEXT N
expect_count() {
  local n
  n=$(count_lines "$1" "$2")
  [[ $n == "$3" ]] || { show_file "$1"; fail "'$2' appears $n times in $1, expected $3"; }
}

expect_same_file() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

expect_missing() {
  [[ ! -e $1 ]] || fail "$1 should not exist"
}

# The listing of an install directory that a failed run must leave alone:
# every file with its mode and SHA-256, the diagnostic log (rewritten by every
# run) left out.
snapshot() {
  (cd "$1" && find . -path ./diagnostic.log -prune -o -type f -printf '%p %m\n' | sort |
    while read -r path mode; do
      printf '%s %s %s\n' "$path" "$mode" "$(sha256sum <"$path" | cut -d' ' -f1)"
    done)
}

# expect_unchanged DIR SNAPSHOT_FILE
expect_unchanged() {
  local now=$E2E_DIR/snapshot.now
  snapshot "$1" >"$now"
  diff -u "$2" "$now" >&2 || fail "the install directory $1 changed"
}

# A startup.ini as the launcher writes it: "[SECTION]" and "KEY=VALUE" lines,
# each ended by a line break, keys only inside a section. Prints the reason
# and answers false otherwise.
ini_well_formed() {
  local file=$1
  [[ -s $file ]] || return 0
  [[ $(tail -c 1 "$file" | od -An -c | tr -d ' ') == '\n' ]] || {
    echo "no line end at the end"
    return 1
  }
  awk '
    /^\[[^][]+\]\r?$/ { in_section = 1; next }
    /^[A-Za-z_][A-Za-z0-9_]*=.*$/ { if (in_section) next }
    { printf "line %d: %s\n", NR, $0; bad = 1; exit }
    END { exit bad }
  ' "$file"
}

# ini_value FILE SECTION KEY: the value, as the launcher reads it (names in
# any letter case, blanks around the value dropped).
ini_value() {
  awk -v want_section="$2" -v want_key="$3" '
    /^\[/ { name = substr($0, 2); sub(/\][ \t\r]*$/, "", name); in_section = (toupper(name) == toupper(want_section)); next }
    in_section {
      eq = index($0, "=")
      if (eq == 0) next
      key = substr($0, 1, eq - 1); value = substr($0, eq + 1)
      gsub(/^[ \t]+|[ \t\r]+$/, "", key); gsub(/^[ \t]+|[ \t\r]+$/, "", value)
      if (toupper(key) == toupper(want_key)) { print value; exit }
    }
  ' "$1" 2>/dev/null
}

# sha256_of FILE: the hash the update server publishes for FILE.
sha256_of() { echo "sha256:$(sha256sum <"$1" | cut -d' ' -f1)"; }

# The launch token for a local time text yyyymmddhhnn: SHA-1 of the text and
# the suffix, 40 upper-case hexadecimal digits.
token_for_minute() {
  printf '%s%s' "$1" "$MERVO_TOKEN_SUFFIX" | sha1sum | cut -d' ' -f1 | tr 'a-f' 'A-F'
}

# expect_tokens FILE N: FILE holds N lines, each a launch token of a minute
# within the test's run so far (local time, the launcher's time zone).
expect_tokens() {
  local file=$1 want=$2 line minute ok
  [[ -f $file ]] || fail "$file is missing"
  [[ $(wc -l <"$file") -eq $want ]] || { show_file "$file"; fail "$file should hold $want tokens"; }
  while IFS= read -r line; do
    [[ $line =~ ^[0-9A-F]{40}$ ]] || fail "'$line' is not 40 upper-case hexadecimal digits"
    ok=0
    for ((minute = E2E_START_MINUTE; minute <= $(date +%s) / 60; minute++)); do
      if [[ $(token_for_minute "$(date -d "@$((minute * 60))" +%Y%m%d%H%M)") == "$line" ]]; then
        ok=1
        break
      fi
    done
    ((ok)) || fail "token $line matches no minute of this test's run"
  done <"$file"
}
E2E_START_MINUTE=$(($(date +%s) / 60))

# wait_for_lines FILE N [SECONDS]: until FILE has at least N lines.
wait_for_lines() {
  local file=$1 want=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if [[ -f $file ]] && (($(wc -l <"$file") >= want)); then return 0; fi
    sleep 0.05
  done
  return 1
}

# wait_for_text FILE TEXT [SECONDS]
wait_for_text() {
  local file=$1 text=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# --- the install directory and the release ---------------------------------

# new_install DIR: the launcher and its root.cer, as a person installs them.
new_install() {
  mkdir -p "$1"
  cp "$MERVO_STARTUP_BIN" "$1/mervo-startup"
  cp "$(dirname "$MERVO_STARTUP_BIN")/root.cer" "$1/root.cer"
}

# new_release DIR: a copy of the demo release.
new_release() {
  mkdir -p "$1"
  cp "$MERVO_SOURCE_DIR"/dist/demo-release/{release.ini,partners.ini,*.zip} "$1/"
}

# enrolled_install: how most tests begin. Sets app (the launcher installed
# and enrolled through its first use, output in first.out) and release (a
# copy of the demo release, served by the update server).
enrolled_install() {
  app=$E2E_DIR/app
  release=$E2E_DIR/release
  new_install "$app"
  new_release "$release"
  start_server "$release"
  first_use "$app" "$E2E_DIR/first.out"
}

# make_zip ARCHIVE DIR: zips the files of DIR (no folders, modes kept).
make_zip() {
  local archive=$1 dir=$2
  rm -f "$archive"
  (cd "$dir" && zip -q -X "$archive" -- *) || fail "zip of $dir failed"
}

# --- the reference update server -------------------------------------------

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_server ROOT [OPTIONS...]: starts mervo-update-server on 127.0.0.1
# (HTTPS on 10443, SNTP on 123 unless OPTIONS say otherwise) and waits until
# it listens. Port 10443 may be held for a moment by another test on this
# machine: waits for it up to 60 s.
start_server() {
  local root=$1
  shift
  stop_server
  # Two servers could end up sharing the port (address reuse), each getting
  # some of the launcher's requests: start only on a free port.
  [[ " $* " == *" --port "* ]] || wait_port_free 10443
  local tries=0
  while :; do
    tries=$((tries + 1))
    SERVER_COUNT=$((SERVER_COUNT + 1))
    SERVER_LOG=$E2E_DIR/server-$SERVER_COUNT.log
    timeout -k 5 180 "$MERVO_SERVER_BIN" --root "$root" --sntp-port 123 "$@" \
      >"$SERVER_LOG" 2>"$SERVER_LOG.err" &
    SERVER_PID=$!
    track "$SERVER_PID"
    local i
    for ((i = 0; i < 200; i++)); do
      grep -q '^listening on https://' "$SERVER_LOG" 2>/dev/null && break
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q '^listening on https://' "$SERVER_LOG"; then
      if grep -q 'SNTP cannot listen' "$SERVER_LOG.err"; then
        log "server: $(cat "$SERVER_LOG.err")"
      fi
      return 0
    fi
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=""
    if ((tries < 60)) && port_busy 10443; then
      sleep 1
      continue
    fi
    show_file "$SERVER_LOG.err"
    fail "the update server did not start"
  done
}

stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=""
  fi
}

# server_requests PATH: how many requests for PATH the current server logged.
server_requests() { grep -c " POST $1 " "$SERVER_LOG" || true; }

# --- launcher runs ----------------------------------------------------------

# run_launcher DIR INPUT OUT [PREFIX...]: runs DIR/mervo-startup on the
# console front end with INPUT on its standard input, its standard output in
# OUT and its standard error in OUT.err; PREFIX (such as faketime) goes in
# front of the program. Sets RUN_STATUS. Fails the test on a time-out or a
# sanitizer report.
run_launcher() {
  local dir=$1 input=$2 out=$3
  shift 3
  wait_launcher_lock
  (cd "$dir" && printf '%b' "$input" | timeout -k 5 60 "$@" ./mervo-startup >"$out" 2>"$out.err")
  RUN_STATUS=$?
  ((RUN_STATUS != 124 && RUN_STATUS != 137)) || { show_file "$out"; fail "the launcher hung (time-out)"; }
  expect_clean_stderr "$out.err"
}

# A launcher outside this test (another test run on this machine) may hold
# the single-instance lock for a moment: wait until it is free, up to 60 s.
# Tests that want the refusal hold the lock themselves and skip this.
wait_launcher_lock() {
  ((${E2E_LOCK_HELD:-0})) && return 0
  local i
  for ((i = 0; i < 120; i++)); do
    "$MERVO_HOLD_LOCK_BIN" 'MERVO*STARTUP' </dev/null >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "another launcher on this machine holds MERVO*STARTUP"
}

# The launcher writes nothing to standard error in any of these runs; a
# sanitizer report (leak, overflow, undefined behaviour) lands there.
expect_clean_stderr() {
  if [[ -s $1 ]]; then
    show_file "$1"
    fail "the launcher wrote to standard error"
  fi
}

# first_use DIR OUT: the first start of a new installation, answering the
# terms with "y", Mitra ID DEMO01 and User ID kasir1; waits for the token.
first_use() {
  local before=0
  [[ -f $1/launched.txt ]] && before=$(wc -l <"$1/launched.txt")
  run_launcher "$1" 'y\nDEMO01\nkasir1\n' "$2"
  [[ $RUN_STATUS == 0 ]] || { show_file "$2"; fail "first use ended with status $RUN_STATUS"; }
  expect_line "$2" "information: Registrasi berhasil pada tanggal $(date +%d/%m/%Y) !"
  wait_for_lines "$1/launched.txt" $((before + 1)) || { show_file "$2"; fail "Mervo.exe was not started"; }
}

# run_launcher_timed DIR INPUT OUT: as run_launcher, and OUT.time holds each
# output line behind the time it appeared (seconds since the epoch); RUN_END
# is the time the launcher ended.
run_launcher_timed() {
  local dir=$1 input=$2 out=$3
  wait_launcher_lock
  (cd "$dir" && printf '%b' "$input" | timeout -k 5 60 ./mervo-startup 2>"$out.err") |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$out.time"
  local statuses=("${PIPESTATUS[@]}")
  RUN_END=$EPOCHREALTIME
  RUN_STATUS=${statuses[0]}
  cut -d' ' -f2- "$out.time" >"$out"
  ((RUN_STATUS != 124 && RUN_STATUS != 137)) || { show_file "$out"; fail "the launcher hung (time-out)"; }
  expect_clean_stderr "$out.err"
}

# time_of OUT LINE: when LINE first appeared in a timed run.
time_of() {
  awk -v want="$2" '{ t = $1; sub(/^[^ ]* /, ""); if ($0 == want) { print t; exit } }' "$1.time"
}

# seconds_between T1 T2 -> T2 - T1 with millisecond precision.
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }

# at_least X MIN / at_most X MAX (decimal seconds)
at_least() { awk -v x="$1" -v m="$2" 'BEGIN { exit !(x >= m) }'; }
at_most() { awk -v x="$1" -v m="$2" 'BEGIN { exit !(x <= m) }'; }

# peer_program PATH NAME: a daemon that tests start themselves, as
# scripts/setup unpacks it into MERVO_PEERS_DIR (PATH below it), or else NAME
# where the machine has it installed.
peer_program() {
  if [[ -n ${MERVO_PEERS_DIR:-} && -x $MERVO_PEERS_DIR/$1 ]]; then
    echo "$MERVO_PEERS_DIR/$1"
  else
    PATH=$PATH:/usr/sbin:/sbin command -v "$2"
  fi
}

# wait_port_free PORT: another test on this machine may hold it for a moment.
wait_port_free() {
  local i
  for ((i = 0; i < 60; i++)); do
    port_busy "$1" || return 0
    sleep 1
  done
  fail "port $1 stays taken by another program"
}

# --- nginx in front of the update server -------------------------------------

NGINX_PID=""
NGINX_COUNT=0
NGINX_DIR=""

# start_nginx RELEASE [ARCHIVE_EXTRA]: nginx (as scripts/setup unpacks it)
# on 127.0.0.1:10443 with dist/nginx's configuration, in front of the update
# server on 127.0.0.1:10444 (start_server RELEASE --port 10444
# --accel-redirect /_archives/); ARCHIVE_EXTRA goes into its archive
# locations. Its files lie in NGINX_DIR. Skips the test without nginx.
start_nginx() {
  local release=$1 extra=${2:-} nginx
  nginx=$(peer_program nginx/usr/sbin/nginx nginx) || skip "nginx is not there (scripts/setup unpacks it)"
  stop_nginx
  wait_port_free 10443
  NGINX_COUNT=$((NGINX_COUNT + 1))
  NGINX_DIR=$E2E_DIR/nginx-$NGINX_COUNT
  "$MERVO_SOURCE_DIR/dist/nginx/make-conf.sh" "$NGINX_DIR/nginx.conf" "$NGINX_DIR" \
    127.0.0.1:10443 10444 "$release" 64 "$extra" || fail "no nginx configuration"
  timeout -k 5 180 "$nginx" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log" \
    -g 'daemon off;' >"$NGINX_DIR/nginx.out" 2>&1 &
  NGINX_PID=$!
  track "$NGINX_PID"
  local i
  for ((i = 0; i < 100; i++)); do
    port_busy 10443 && return 0
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.05
  done
  show_file "$NGINX_DIR/error.log"
  show_file "$NGINX_DIR/nginx.out"
  fail "nginx did not start"
}

# stop_nginx: a fast stop (SIGTERM), which breaks off the transfers under way.
stop_nginx() {
  if [[ -n $NGINX_PID ]]; then
    kill -TERM "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
    NGINX_PID=""
  fi
}
