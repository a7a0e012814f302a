#!/usr/bin/env bash
# The real launcher with its windows on a private X display, driven with
# xdotool as a person would: first use through the terms and registration
# dialogs and the success box, then an enrolled start whose main window is on
# screen (drawn, with its caption and size) while the run goes on, then an
# update whose download the server paces over several seconds: the progress
# bar moves within the download step while it runs. Every run starts
# Mervo.exe and writes nothing to standard error. Run inside
# tests/gui/xvfb_run.sh, which sets DISPLAY; there is no window manager, so
# keys go to the window under the pointer.
gui_display=${DISPLAY:-}
source "$(dirname "$0")/lib.sh"
[[ -n $gui_display ]] || skip "no X display (run through tests/gui/xvfb_run.sh)"
command -v xdotool >/dev/null || skip "xdotool is not installed"
command -v import >/dev/null || skip "import (imagemagick) is not installed"
export DISPLAY=$gui_display

app=$E2E_DIR/app
release=$E2E_DIR/release
new_install "$app"
new_release "$release"
start_server "$release"

# The toolkit's font libraries keep caches for the life of the process; the
# sanitizer would report them at exit.
suppressions=$MERVO_SOURCE_DIR/tests/gui/lsan.supp
start_windowed() {
  (
    cd "$app" &&
      timeout -k 5 90 env -u MERVO_UI \
        LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
        ./mervo-startup </dev/null >"$1" 2>"$1.err"
  ) &
  LAUNCHER=$!
  track "$LAUNCHER"
}

# find_window NAME: the id of the window; called as $(...), so a window that
# never comes is reported by the caller (a fail in the subshell would not
# end the test).
find_window() {
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}

# The main window is drawn (not a black rectangle; a message box may cover
# part of it) and has its size.
expect_main_window_drawn() {
  local window shot=$E2E_DIR/$1
  window=$(find_window '^Mervo Startup V1\.6\.6$') || fail "no window named ^Mervo Startup V1\.6\.6$"
  import -window "$window" "$shot" || fail "no screenshot of the main window"
  local mean size
  mean=$(convert "$shot" -colorspace Gray -format '%[fx:mean]' info:)
  at_least "$mean" 0.3 || fail "the main window is not drawn (mean brightness $mean)"
  size=$(convert "$shot" -format '%wx%h' info:)
  [[ $size == 488x105 ]] || fail "the main window is $size, not 488x105"
}

expect_run_ended_cleanly() {
  wait "$LAUNCHER"
  local status=$?
  [[ $status == 0 ]] || { show_file "$1.err"; fail "the windowed run ended with status $status"; }
  expect_clean_stderr "$1.err"
  [[ ! -s $1 ]] || { show_file "$1"; fail "the windowed run printed console lines"; }
}

log "first use through the windows"
wait_launcher_lock
start_windowed "$E2E_DIR/first.out"
feula=$(find_window '^SYARAT DAN KETENTUAN$') || fail "no window named ^SYARAT DAN KETENTUAN$"
sleep 0.3
# Scroll to the end of the terms; tick the box, then "&SETUJU".
xdotool mousemove --window "$feula" 400 300 click --repeat 60 --delay 10 5
sleep 0.3
click "$feula" 18 497
click "$feula" 356 528
setup=$(find_window '^Mervo Registration V1\.6\.6$') || fail "no window named ^Mervo Registration V1\.6\.6$"
sleep 0.3
click "$setup" 150 22
xdotool type --delay 40 "demo-01" # the key filter leaves DEMO01
click "$setup" 150 50
xdotool type --delay 40 "kasir1"
click "$setup" 187 114 # "&REGISTER"
box=$(find_window '^Information$') || fail "no window named ^Information$"
expect_main_window_drawn first.png
xdotool mousemove --window "$box" 5 5 key Return
expect_run_ended_cleanly "$E2E_DIR/first.out"
wait_for_lines "$app/launched.txt" 1 || fail "Mervo.exe was not started by the first run"
[[ $(ini_value "$app/startup.ini" MAIN VERSION) == 1.0.0 ]] || fail "the main application was not installed"
grep -q "userID=KASIR1" "$SERVER_LOG" || { show_file "$SERVER_LOG"; fail "the registration did not carry the typed IDs"; }
grep -q "mitraID=DEMO01 userID" "$SERVER_LOG" || { show_file "$SERVER_LOG"; fail "the Mitra ID was not filtered to DEMO01"; }

log "an enrolled start: the main window is on screen while the run goes on"
wait_launcher_lock
start_windowed "$E2E_DIR/second.out"
expect_main_window_drawn second.png
expect_run_ended_cleanly "$E2E_DIR/second.out"
wait_for_lines "$app/launched.txt" 2 || fail "Mervo.exe was not started by the second run"
expect_tokens "$app/launched.txt" 2

# green_width SHOT: how many pixels of the bar's middle row carry the bar's
# colour (the bar lies at 14,74, 457 pixels wide).
green_width() {
  convert "$1" -crop 457x1+14+82 +repage -fuzz 8% -fill black +opaque 'rgb(6,176,37)' \
    -fill white -opaque 'rgb(6,176,37)' -format '%[fx:round(mean*w)]' info:
}

log "a paced download: the bar moves within the download step"
mkdir -p "$E2E_DIR/main2"
cp "$MERVO_SOURCE_DIR/dist/demo-release/src/main/Mervo.exe" "$E2E_DIR/main2/"
head -c 800000 /dev/urandom >"$E2E_DIR/main2/mervo-data.bin"
make_zip "$release/mervo-main-2.0.0.zip" "$E2E_DIR/main2"
sed -i 's/^file = mervo-main-1.0.0.zip$/file = mervo-main-2.0.0.zip/; 0,/^version = 1.0.0$/s//version = 2.0.0/' \
  "$release/release.ini"
# About 8 s for the archive.
start_server "$release" --pace-download 100000
wait_launcher_lock
start_windowed "$E2E_DIR/third.out"
window=$(find_window '^Mervo Startup V1\.6\.6$') || fail "no main window"
widths=()
for ((i = 0; i < 120; i++)); do
  kill -0 "$LAUNCHER" 2>/dev/null || break
  # A window that goes away under the screenshot may leave import waiting.
  timeout -k 1 5 import -window "$window" "$E2E_DIR/paced-$i.png" 2>/dev/null || break
  widths+=("$(green_width "$E2E_DIR/paced-$i.png")")
  sleep 0.2
done
expect_run_ended_cleanly "$E2E_DIR/third.out"
wait_for_lines "$app/launched.txt" 3 || fail "Mervo.exe was not started by the third run"
expect_same_file "$app/mervo-data.bin" "$E2E_DIR/main2/mervo-data.bin"
# With one module the download of the main archive is the second half of the
# bar: steps sit at 0, 228 and 457 pixels. Widths strictly inside that half,
# growing, can only come from the bytes received.
inside=$(printf '%s\n' "${widths[@]}" | awk '$1 > 240 && $1 < 445' | uniq)
[[ $(wc -l <<<"$inside") -ge 3 && $(sort -n <<<"$inside") == "$inside" ]] ||
  fail "the bar did not move within the download step; widths seen: ${widths[*]}"
log "bar widths during the paced download: $(tr '\n' ' ' <<<"$inside")"
log "ok"
