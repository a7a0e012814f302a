#!/usr/bin/env bash
# Runs a command on a private Xvfb display and ends the server afterwards.
# Xvfb picks a free display number itself (-displayfd): binding the display's
# abstract socket is the atomic claim, so GUI tests of several runs on one
# machine never share a display. It keeps no lock file and listens only on
# the abstract socket.
#
# -noreset: by default an X server resets when its last client disconnects,
# and a client that connects during the reset is dropped ("Can't open
# display"). Every program here first asks whether the display answers (one
# connection, closed at once) and then connects for real, so without it the
# second connection races the reset, and loses more often on a busy machine.
#
# Exits 77 (skipped) when Xvfb is not installed.
#
# Usage: xvfb_run.sh COMMAND [ARGS...]
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed (Debian package xvfb)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mervo-xvfb.XXXXXX")
xvfb_pid=
cleanup() {
  local status=$?
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolock -noreset -nolisten tcp -nolisten unix -screen 0 1024x768x24 \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
  echo "FAIL: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
echo "Xvfb on $DISPLAY"
"$@"
