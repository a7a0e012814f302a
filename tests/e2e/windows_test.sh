#!/usr/bin/env bash
# The real launcher with its windows on a private X display: an enrolled
# installation starts, the main window is on screen (drawn, with its caption)
# while the run goes on, and the run ends as on the console: Mervo.exe is
# started and nothing is written to standard error. Run inside
# tests/gui/xvfb_run.sh, which sets DISPLAY.
gui_display=${DISPLAY:-}
source "$(dirname "$0")/lib.sh"
[[ -n $gui_display ]] || skip "no X display (run through tests/gui/xvfb_run.sh)"
command -v xdotool >/dev/null || skip "xdotool is not installed"
command -v import >/dev/null || skip "import (imagemagick) is not installed"

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
start_server "$release"
first_use "$app" "$E2E_DIR/first.out"

log "an enrolled start with the windows"
# The toolkit's font libraries keep caches for the life of the process; the
# sanitizer would report them at exit.
suppressions=$MERVO_SOURCE_DIR/tests/gui/lsan.supp
(
  cd "$app" &&
    timeout -k 5 60 env -u MERVO_UI DISPLAY="$gui_display" \
      LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
      ./mervo-startup </dev/null >"$E2E_DIR/windows.out" 2>"$E2E_DIR/windows.out.err"
) &
launcher=$!
track "$launcher"

window=""
for _ in $(seq 50); do
  window=$(DISPLAY=$gui_display xdotool search --name '^Mervo Startup V1\.6\.6$' 2>/dev/null | head -1)
  [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || fail "no window with the caption \"Mervo Startup V1.6.6\""
# The window is drawn while the run goes on, not only after the first step.
DISPLAY=$gui_display import -window "$window" "$E2E_DIR/form1.png" ||
  fail "no screenshot of the main window"
mean=$(convert "$E2E_DIR/form1.png" -colorspace Gray -format '%[fx:mean]' info:)
at_least "$mean" 0.5 || fail "the main window is not drawn (mean brightness $mean)"
size=$(convert "$E2E_DIR/form1.png" -format '%wx%h' info:)
[[ $size == 488x105 ]] || fail "the main window is $size, not 488x105"

wait "$launcher"
status=$?
[[ $status == 0 ]] || { show_file "$E2E_DIR/windows.out.err"; fail "the windowed run ended with status $status"; }
expect_clean_stderr "$E2E_DIR/windows.out.err"
[[ ! -s $E2E_DIR/windows.out ]] || { show_file "$E2E_DIR/windows.out"; fail "the windowed run printed console lines"; }
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started by the windowed run"
expect_tokens "$app/launched.txt" 2
log "ok"
