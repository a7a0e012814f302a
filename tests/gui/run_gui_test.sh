#!/usr/bin/env bash
# GUI test of the FLTK front end, on the X display of xvfb_run.sh (no window
# manager): runs the driver program, finds the windows by caption with xdotool,
# clicks and types through them, and checks what the driver reports back.
# Screenshots are kept in ARTIFACTS. Exits 77 (skipped) when a tool is missing.
#
# Usage: xvfb_run.sh run_gui_test.sh DRIVER WM_CLOSE ARTIFACTS
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

driver=$1
wmclose=$2
artifacts=$3

for tool in xdotool import convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian packages xdotool, imagemagick)"
    exit 77
  fi
done
[[ -n "${DISPLAY:-}" ]] || fail "no DISPLAY: run this under xvfb_run.sh"

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png "$artifacts/driver.err"
work=$(mktemp -d "${TMPDIR:-/tmp}/mervo-gui.XXXXXX")
driver_pid=
to_driver=

cleanup() {
  local status=$?
  if [[ $status -ne 0 ]]; then
    import -window root "$artifacts/failure.png" 2>/dev/null || true
    cp "$work/driver.err" "$artifacts/driver.err" 2>/dev/null || true
    echo "driver replies:"
    cat "$work/out" 2>/dev/null || true
    echo "driver stderr:"
    cat "$work/driver.err" 2>/dev/null || true
  fi
  if [[ -n "$to_driver" ]]; then exec {to_driver}>&- || true; fi
  if [[ -n "$driver_pid" ]]; then kill "$driver_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

mkfifo "$work/in"
"$driver" <"$work/in" >"$work/out" 2>"$work/driver.err" &
driver_pid=$!
exec {to_driver}>"$work/in"
replies=0

send() { echo "$*" >&"$to_driver"; }

# Waits up to 15 seconds for the driver's next reply line and checks it. (Not
# in a subshell: it counts the replies read.)
expect_reply() {
  local tries=0 got
  while (($(wc -l <"$work/out") <= replies)); do
    ((++tries <= 300)) || fail "no reply from the driver, expected '$1'"
    sleep 0.05
  done
  replies=$((replies + 1))
  got=$(sed -n "${replies}p" "$work/out")
  [[ "$got" == "$1" ]] || fail "expected reply '$1', got '$got'"
}

# The dialog must still be open: no reply within a second.
expect_no_reply() {
  sleep 1
  (($(wc -l <"$work/out") == replies)) || fail "$1: got '$(sed -n "$((replies + 1))p" "$work/out")'"
}

# The id of the visible window with exactly this caption.
find_window() {
  local id
  id=$(timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" | head -1) ||
    fail "no window '$1'"
  echo "$id"
}

window_gone() {
  local tries=0
  while xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; do
    ((++tries <= 50)) || fail "window '$1' still shown"
    sleep 0.1
  done
}

expect_size() {
  local size
  size=$(xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p')
  [[ "$size" == "$2" ]] || fail "window $1 is $size, expected $2"
}

click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.2
}

# Keys go to the window under the pointer (no window manager: focus follows it).
keys() {
  local window=$1
  shift
  xdotool mousemove --window "$window" 5 5
  xdotool key --delay 40 "$@"
  sleep 0.2
}

type_text() {
  xdotool type --delay 40 "$1"
  sleep 0.2
}

# "R,G,B" of one pixel of a screenshot.
pixel() {
  convert "$1" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" \
    -crop "1x1+$2+$3" info:
}

# --- Form1: caption, size, status and progress, close button ---
send "main Mervo Startup V1.6.6"
expect_reply ok
form1=$(find_window "Mervo Startup V1.6.6")
expect_size "$form1" 488x105
for command in "status Analyzing patch ..." "range 0 4" "progress 2"; do
  send "$command"
  expect_reply ok
done
sleep 0.5
import -window "$form1" "$artifacts/form1.png"
# Half of the bar (14..471) is filled: green at a quarter, not at three quarters.
[[ $(pixel "$artifacts/form1.png" 120 82) == "6,176,37" ]] || fail "progress bar not filled at 2/4"
[[ $(pixel "$artifacts/form1.png" 360 82) != "6,176,37" ]] || fail "progress bar overfilled at 2/4"
send "closed?"
expect_reply "close-requested: no"
"$wmclose" "$form1"
sleep 0.3
send "closed?"
expect_reply "close-requested: yes"
find_window "Mervo Startup V1.6.6" >/dev/null # the launcher closes it, not the window

# --- FEULA: "&SETUJU" disabled until the box is ticked ---
send "terms"
feula=$(find_window "SYARAT DAN KETENTUAN")
expect_size "$feula" 825x565
sleep 0.5
import -window "$feula" "$artifacts/feula.png"
keys "$feula" Escape
expect_no_reply "Escape closed the terms dialog"
# Scroll to the end: the content is 2458 pixels tall, the window 565, so the
# check box (top 2382) is at 489 and the buttons (top 2409) at 516.
xdotool mousemove --window "$feula" 400 300 click --repeat 60 --delay 10 5
sleep 0.3
click "$feula" 356 528 # "&SETUJU", still disabled
expect_no_reply "the disabled SETUJU button reacted"
click "$feula" 18 497 # tick
click "$feula" 18 497 # and clear again
click "$feula" 356 528
expect_no_reply "SETUJU reacted with the box cleared"
click "$feula" 18 497
import -window "$feula" "$artifacts/feula-end.png"
click "$feula" 356 528
expect_reply "terms: accepted"
window_gone "SYARAT DAN KETENTUAN"

# Closed by the window manager: the answer of "&BATAL".
send "terms"
feula=$(find_window "SYARAT DAN KETENTUAN")
"$wmclose" "$feula"
expect_reply "terms: cancelled"

# With the keyboard only. The dialog keeps its check box between showings, so
# it is still ticked: Tab goes from the memo to "&SETUJU", "&BATAL" and the
# check box (scrolling it into view); Space clears it, and Alt+S then does
# nothing; Space ticks it again and Alt+S accepts.
send "terms"
feula=$(find_window "SYARAT DAN KETENTUAN")
sleep 0.3
keys "$feula" Home Tab Tab Tab space
keys "$feula" alt+s
expect_no_reply "Alt+S pressed the disabled SETUJU button"
keys "$feula" space alt+s
expect_reply "terms: accepted"

# "&BATAL" by mouse, after scrolling with the keyboard.
send "terms"
feula=$(find_window "SYARAT DAN KETENTUAN")
sleep 0.3
keys "$feula" End
click "$feula" 444 528
expect_reply "terms: cancelled"

# --- formSetup: key filter, empty Mitra ID, User ID kept between showings ---
app_id="6F9619FF-8B86-D011-B42D-00CF4FC964FF"
send "register Mervo Registration V1.6.6|$app_id"
setup=$(find_window "Mervo Registration V1.6.6")
expect_size "$setup" 374x136
click "$setup" 187 114 # "&REGISTER" with an empty Mitra ID
expect_no_reply "REGISTER closed the dialog with an empty Mitra ID"
type_text "ab-1" # the focus went back to the Mitra ID
click "$setup" 150 50
type_text "xy.9 z"
sleep 0.3
import -window "$setup" "$artifacts/formsetup.png"
import -window root "$artifacts/screen.png"
click "$setup" 187 114
expect_reply "register: ok AB1 XY9Z"
window_gone "Mervo Registration V1.6.6"

send "register Mervo Registration V1.6.6|$app_id"
setup=$(find_window "Mervo Registration V1.6.6")
xdotool mousemove --window "$setup" 300 20
type_text "m7" # the Mitra ID has the focus and was emptied when shown
keys "$setup" alt+r
expect_reply "register: ok M7 XY9Z"

send "register Mervo Registration V1.6.6|$app_id"
setup=$(find_window "Mervo Registration V1.6.6")
keys "$setup" Escape
expect_no_reply "Escape closed the registration dialog"
"$wmclose" "$setup"
expect_reply "register: cancelled"

# --- message boxes: titles name the kind; Enter, Tab, Escape, close ---
send 'message warning yesno Tanggal-Jam komputer anda salah.\nSynchronize sekarang ?'
box=$(find_window "Warning")
keys "$box" Return
expect_reply "message: yes"
send 'message warning yesno Synchronize sekarang ?'
box=$(find_window "Warning")
keys "$box" Tab Return
expect_reply "message: no"
send 'message error ok Root certificate is tampered!'
box=$(find_window "Error")
keys "$box" Escape
expect_reply "message: ok"
send 'message information yesno Mail support@mervo & co?'
box=$(find_window "Information")
sleep 0.3
import -window "$box" "$artifacts/information.png"
"$wmclose" "$box"
expect_reply "message: no"

# --- closing the main window ---
send "close"
expect_reply ok
window_gone "Mervo Startup V1.6.6"
send "quit"
exec {to_driver}>&-
to_driver=
status=0
wait "$driver_pid" || status=$?
driver_pid=
[[ $status -eq 0 ]] || fail "driver ended with status $status: $(cat "$work/driver.err")"
echo "PASS: FLTK front end under Xvfb; screenshots in $artifacts"
