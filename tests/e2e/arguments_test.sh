#!/usr/bin/env bash
# The program's arguments: --version and --help answer and exit 0 without
# touching anything (no lock taken, no file written, not even while another
# launcher holds the lock); any other argument is refused with one line on
# standard error, the same line for the person (the console's "error:" line)
# and exit status 2.
source "$(dirname "$0")/lib.sh"

app=$E2E_DIR/app
new_install "$app"
export XDG_RUNTIME_DIR=$E2E_DIR/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Another launcher runs: a program that took the lock would stop with
# "Another Instance already running!" and status 1.
mkfifo "$E2E_DIR/hold"
exec 8<>"$E2E_DIR/hold"
timeout -k 5 60 "$MERVO_HOLD_LOCK_BIN" 'MERVO*STARTUP' <"$E2E_DIR/hold" >"$E2E_DIR/hold.out" 2>&1 8>&- &
track $!
wait_for_text "$E2E_DIR/hold.out" "held MERVO*STARTUP" 10 ||
  { show_file "$E2E_DIR/hold.out"; fail "could not take the launcher's lock"; }

snapshot "$app" >"$E2E_DIR/before"
state_listing() { (cd "$E2E_DIR" && find run data home | sort); }
state_listing >"$E2E_DIR/state.before"

# run ARGS...: the launcher from its directory; RUN_STATUS, and its output in
# $E2E_DIR/out and $E2E_DIR/out.err.
run() {
  (cd "$app" && timeout -k 5 20 ./mervo-startup "$@" </dev/null >"$E2E_DIR/out" 2>"$E2E_DIR/out.err")
  RUN_STATUS=$?
}

log "--version"
run --version
[[ $RUN_STATUS == 0 ]] || { show_file "$E2E_DIR/out.err"; fail "--version ended with status $RUN_STATUS"; }
[[ $(cat "$E2E_DIR/out") == "mervo-startup 1.6.6" ]] || { show_file "$E2E_DIR/out"; fail "--version printed something else"; }
expect_clean_stderr "$E2E_DIR/out.err"

log "--help"
for option in --help -h; do
  run "$option"
  [[ $RUN_STATUS == 0 ]] || { show_file "$E2E_DIR/out.err"; fail "$option ended with status $RUN_STATUS"; }
  expect_clean_stderr "$E2E_DIR/out.err"
  expect_line "$E2E_DIR/out" "Usage: mervo-startup [--help | --version]"
  for name in startup.ini mervo.db proxy.ini diagnostic.log install.log patch/ root.cer release.serial \
    'MERVO*STARTUP*APP' MERVO_UI XDG_DATA_HOME XDG_RUNTIME_DIR; do
    expect_text "$E2E_DIR/out" "$name"
  done
done

log "anything else is refused"
refused=(--verbose -v --Version version -- '' /tmp 0123456789ABCDEF0123456789ABCDEF01234567
  '--version extra' '--help --version')
for args in "${refused[@]}"; do
  if [[ $args == *' '* ]]; then read -ra words <<<"$args"; else words=("$args"); fi
  run "${words[@]}"
  [[ $RUN_STATUS == 2 ]] || { show_file "$E2E_DIR/out"; fail "'$args' ended with status $RUN_STATUS, not 2"; }
  [[ $(wc -l <"$E2E_DIR/out.err") == 1 && $(head -c 15 "$E2E_DIR/out.err") == "mervo-startup: " ]] ||
    { show_file "$E2E_DIR/out.err"; fail "'$args' is not refused with one line"; }
  [[ $(cat "$E2E_DIR/out") == "error: $(cat "$E2E_DIR/out.err")" ]] ||
    { show_file "$E2E_DIR/out"; fail "'$args' is not shown to the person as one error line"; }
done

log "nothing was touched"
expect_unchanged "$app" "$E2E_DIR/before"
state_listing | diff -u "$E2E_DIR/state.before" - >&2 || fail "files appeared outside the install directory"
log "PASS"
