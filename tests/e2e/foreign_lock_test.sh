#!/usr/bin/env bash
# Another local user takes the launcher's lock names ("MERVO*STARTUP" and
# "MERVO*STARTUP*APP"), in its own runtime directory and in ours: the
# launcher of this user is not blocked, starts the billing program, and the
# other user cannot plant a lock in this user's directory. Needs root (to
# run the holder as user 65534 with setpriv); skipped otherwise.
source "$(dirname "$0")/lib.sh"

(($(id -u) == 0)) || skip "needs root to run a process as another user"
command -v setpriv >/dev/null || skip "setpriv is missing"

enrolled_install

# The other user must reach its own runtime directory and the holder program.
chmod 0711 "$E2E_DIR"
other_run=$E2E_DIR/other-run
mkdir -m 0700 "$other_run"
chown 65534:65534 "$other_run"

# as_other RUNTIME_DIR NAME OUT: the holder as user 65534, holding NAME
# until its standard input (a FIFO we keep open) ends.
holders=()
as_other() {
  local runtime=$1 name=$2 out=$3 fifo=$3.in
  mkfifo "$fifo"
  XDG_RUNTIME_DIR=$runtime timeout -k 5 120 \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$MERVO_HOLD_LOCK_BIN" "$name" \
    <"$fifo" >"$out" 2>&1 &
  track $!
  holders+=($!)
  exec {fd}>"$fifo"
  HOLDER_FD=$fd
}

log "user 65534 holds both names in its own runtime directory"
as_other "$other_run" 'MERVO*STARTUP' "$E2E_DIR/other-main.out"
main_fd=$HOLDER_FD
as_other "$other_run" 'MERVO*STARTUP*APP' "$E2E_DIR/other-app.out"
app_fd=$HOLDER_FD
wait_for_text "$E2E_DIR/other-main.out" "held MERVO*STARTUP" || { show_file "$E2E_DIR/other-main.out"; fail "the other user could not take MERVO*STARTUP"; }
wait_for_text "$E2E_DIR/other-app.out" "held MERVO*STARTUP*APP" || { show_file "$E2E_DIR/other-app.out"; fail "the other user could not take MERVO*STARTUP*APP"; }

log "user 65534 cannot take the names in our runtime directory"
XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR timeout 10 \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$MERVO_HOLD_LOCK_BIN" 'MERVO*STARTUP' \
  </dev/null >"$E2E_DIR/planted.out" 2>&1
status=$?
[[ $status == 2 ]] || { show_file "$E2E_DIR/planted.out"; fail "the other user's holder ended with $status in our directory, expected 2"; }

log "our launcher is not blocked"
run_launcher "$app" '' "$E2E_DIR/run.out"
[[ $RUN_STATUS == 0 ]] || { show_file "$E2E_DIR/run.out"; fail "the launcher ended with status $RUN_STATUS"; }
expect_no_text "$E2E_DIR/run.out" "Another Instance already running!"
expect_no_text "$E2E_DIR/run.out" "Please close the Mervo application first!"
wait_for_lines "$app/launched.txt" 2 || { show_file "$E2E_DIR/run.out"; fail "Mervo.exe was not started"; }

# The holders are still there: the launcher did not get past them by chance.
for pid in "${holders[@]}"; do
  kill -0 "$pid" 2>/dev/null || fail "a holder of the other user ended early"
done
exec {main_fd}>&- {app_fd}>&-
log "ok"
