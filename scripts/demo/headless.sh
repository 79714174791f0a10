#!/usr/bin/env bash
# The headless demo, run by scripts/run.sh inside a private session (scripts/test-session.sh:
# its own D-Bus bus, headless X server and tray host: Xorg's dummy driver for root, Xvfb for
# everyone else). Lays out two displays with EDID names, a
# desktop, Lumivane, its PipeWire camera with a call program's stand-in (or, without PipeWire, the
# call-state broadcaster) and readers; goes through no call, a call and the
# choice of the second display in Lumivane's tray menu; writes what the readers received into
# OUTPUT and prints one summary line. Every process it starts is stopped when it ends.
#
#   scripts/demo/headless.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail

build=$1
output=$2
app="$build/src/app/lumivane"
reader="$build/tools/lumivane-reader/lumivane-reader"
callstate="$build/tools/lumivane-callstate/lumivane-callstate"
demo="$build/tools/demo/lumivane-demo"

# Waits and pauses are stretched by this factor where the programs run slower (sanitizer builds).
slowdown=${LUMIVANE_DEMO_SLOWDOWN:-1}
[[ "$slowdown" =~ ^[1-9][0-9]?$ ]] || slowdown=1
pause() { sleep "$(awk -v s="$1" -v f="$slowdown" 'BEGIN { print s * f }')"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-demo.XXXXXX")
pids=()
names=()
failed=0

say() { echo "demo: $*"; }

# Stops what this script started, newest first: SIGTERM, then SIGKILL for what is still there
# after 5 s. The programs' logs go into the output folder.
cleanup() {
  local status=$?
  exec 7>&- 2>/dev/null || true
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local waited=0
    while kill -0 "${pids[$i]}" 2>/dev/null && [ $waited -lt 50 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "demo: ${names[$i]} did not stop; killing it" >&2
      kill -KILL "${pids[$i]}" 2>/dev/null || true
    fi
    wait "${pids[$i]}" 2>/dev/null || true
  done
  mkdir -p "$output/logs" 2>/dev/null && cp "$work"/*.log "$output/logs/" 2>/dev/null || true
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "demo: failed; the programs' logs are in $output/logs/" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
# A command that fails without saying why still gets a line.
trap 'echo "demo: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT TERM

fail() {
  failed=1
  echo "demo: $*" >&2
  exit 1
}

# start NAME COMMAND...: runs COMMAND in the background, output into NAME.log.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
}

# wait_for SECONDS WHAT COMMAND...: retries COMMAND every 0.1 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * slowdown * 10))
  while [ $tries -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    tries=$((tries - 1))
  done
  fail "timed out after $((seconds * slowdown)) s waiting for $what"
}

running() { kill -0 "$1" 2>/dev/null; }

# stop PID NAME: SIGTERM, then at most 10 s for it to end; its exit status.
stop() {
  local pid=$1 name=$2 tries=$((100 * slowdown))
  kill -TERM "$pid" 2>/dev/null || true
  while running "$pid" && [ $tries -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  running "$pid" && fail "$name did not end within $((10 * slowdown)) s of SIGTERM"
  wait "$pid"
}
logged() { grep -q -- "$2" "$work/$1.log"; }

# A reader that must finish within 30 s.
read_stream() {
  timeout $((30 * slowdown)) "$reader" --quiet --find-timeout $((15 * slowdown)) "$@" 2>>"$work/readers.log" ||
    fail "the reader failed ($*): $(tail -n 1 "$work/readers.log")"
}

for program in "$app" "$reader" "$callstate" "$demo"; do
  [ -x "$program" ] || fail "$program is missing: build the release preset first"
done
for tool in xrandr xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$output" && [ -w "$output" ] || fail "cannot write into $output"
rm -f "$output"/{idle,live-display-1,live-display-2}.png "$output"/clip.y4m "$output"/summary.txt
rm -rf "$output/logs"

# Two displays of different sizes side by side, with names in their EDIDs.
main_w=1920 main_h=1080 side_w=1440 side_h=900
case "${LUMIVANE_X_SERVER:-}" in
  Xorg)
    # Root's server: two outputs of the dummy driver.
    xrandr --addmode DUMMY1 "${side_w}x${side_h}" 2>/dev/null || true
    xrandr --output DUMMY0 --mode "${main_w}x${main_h}" --pos 0x0 --primary \
      --output DUMMY1 --mode "${side_w}x${side_h}" --pos "${main_w}x0" ||
      fail "xrandr could not lay out the two displays"
    edids=(--edid "DUMMY0=Studio 24" --edid "DUMMY1=Travel 15")
    ;;
  Xvfb)
    # A user's server: one screen as wide as both (LUMIVANE_XVFB_SCREEN), cut into two RandR
    # monitors. Only the first has an output, so only it has an EDID name.
    size=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p')
    [ "$size" = "$((main_w + side_w))x$main_h" ] ||
      fail "the X server's screen is ${size:-unknown}, not $((main_w + side_w))x$main_h (LUMIVANE_XVFB_SCREEN)"
    xrandr --setmonitor Studio "$main_w/527x$main_h/296+0+0" screen >/dev/null &&
      xrandr --setmonitor Travel "$side_w/331x$side_h/207+$main_w+0" none >/dev/null ||
      fail "xrandr could not lay out the two displays"
    edids=(--edid "screen=Studio 24")
    ;;
  *) fail "no X server for the demo (LUMIVANE_X_SERVER is '${LUMIVANE_X_SERVER:-}')" ;;
esac

# The desktop: picture, a dock on the main display and one application window per display,
# each showing a frame code (cells of CELL pixels at 2 CELL, 3 CELL in the window) for the meter.
win1=(220 150 1100 680 24)
win2=($((main_w + 160)) 120 1000 620 20)
start desktop "$demo" desktop "${edids[@]}" \
  --dock 560,$((main_h - 64)),800,64 \
  --window "$(IFS=,; echo "${win1[*]}")" --window "$(IFS=,; echo "${win2[*]}")"
wait_for 10 "the sample desktop" logged desktop "desktop ready"

# The call, as on a desktop: a program that streams Lumivane's PipeWire camera and records from a
# microphone (a virtual one here), which the camera reports to Lumivane. Without PipeWire, the
# call-state broadcaster says so instead, told what to do through a pipe.
if [ "${LUMIVANE_PIPEWIRE:-0}" = 1 ]; then
  start camera "$reader" --keep-running --pipewire
  wait_for 10 "the PipeWire camera" logged camera "published the PipeWire camera"
  start microphone "$demo" microphone lumivane-demo-microphone
  wait_for 10 "the virtual microphone" logged microphone "microphone lumivane-demo-microphone"
  detected="call: detected from the camera's use: one program streamed the PipeWire camera and recorded from a microphone (no call-state broadcaster)"
else
  mkfifo "$work/callstate.in"
  exec 7<>"$work/callstate.in"  # open for writing first, so that opening it to read cannot block
  # (Not through start: a background command would read /dev/null.)
  "$callstate" serve <"$work/callstate.in" >"$work/callstate.log" 2>&1 &
  pids+=("$!")
  names+=(callstate)
  wait_for 10 "the call-state broadcaster" "$callstate" query
  detected="call: told by the call-state broadcaster (no PipeWire in this session)"
fi

# Lumivane, with preferences and state of its own.
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
start lumivane "$app"
lumivane_pid=${pids[-1]}

# The meter stays connected throughout: the first reader, which makes Lumivane render.
code1="$main_w,$main_h,$((win1[0] + 2 * win1[4])),$((win1[1] + 3 * win1[4])),${win1[4]}"
code2="$side_w,$side_h,$((win2[0] - main_w + 2 * win2[4])),$((win2[1] + 3 * win2[4])),${win2[4]}"
start meter "$demo" meter --code "$code1" --code "$code2"
meter_pid=${pids[-1]}
wait_for 20 "Lumivane's frame stream" logged meter "meter reading"
running "$lumivane_pid" || fail "Lumivane stopped: $(tail -n 3 "$work/lumivane.log")"
pause 1

say "no call: the idle picture"
read_stream --png "$output/idle.png"

say "call state 1: the live picture of the main display"
changes=$(grep -c "CALL STATE CHANGED!!" "$work/lumivane.log" || true)
if [ "${LUMIVANE_PIPEWIRE:-0}" = 1 ]; then
  start call "$demo" call --camera lumivane-camera --microphone lumivane-demo-microphone
  wait_for 10 "the call to be detected" logged camera "a call: "
else
  echo "set 1" >&7
fi
call_state_changed() { [ "$(grep -c "CALL STATE CHANGED!!" "$work/lumivane.log")" -gt "$changes" ]; }
wait_for 10 "the call state in Lumivane" call_state_changed
say "$detected"
pause 1
read_stream --png "$output/live-display-1.png"
read_stream --frames 15 --output "$output/clip.y4m"

say "choosing the second display in the tray menu"
# Lumivane's menus: its visible windows of the plain normal type (the icon, the highlight border
# and tooltips carry other types too).
menus() {
  local window
  for window in $(xdotool search --onlyvisible --pid "$lumivane_pid" 2>/dev/null); do
    if [ "$(xprop -id "$window" _NET_WM_WINDOW_TYPE 2>/dev/null)" = \
      "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL" ]; then
      echo "$window"
    fi
  done | sort
}
panel=$(xdotool search --classname panel 2>/dev/null | head -n 1)
[ -n "$panel" ] || fail "no tray host"
eval "$(xdotool getwindowgeometry --shell "$panel")"
# The panel holds nothing but Lumivane's icon: click its middle.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_for 5 "the tray menu" test -n "$(menus)"
main_menu=$(menus)
# "Select Display" is the first entry that can be chosen: open its submenu from the keyboard.
xdotool key Down Right
submenu() { comm -13 <(echo "$main_menu") <(menus) | head -n 1; }
wait_for 5 "the display submenu" test -n "$(submenu)"
eval "$(xdotool getwindowgeometry --shell "$(submenu)")"
# Two entries of equal height: click the middle of the second.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 3 / 4))
pause 0.5  # the highlight border marks the display while the pointer rests on its entry
xdotool click 1
wait_for 10 "the choice of the second display" logged lumivane "select display at index : 1"
wait_for 10 "the display preference" grep -q PreferredDisplay "$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"
pause 1.5
read_stream --png "$output/live-display-2.png"

# The meter's summary, then Lumivane's end through its termination path.
stop "$meter_pid" "the meter" || fail "the meter failed: $(tail -n 2 "$work/meter.log")"
stop "$lumivane_pid" Lumivane || fail "Lumivane did not end cleanly: $(tail -n 3 "$work/lumivane.log")"
logged lumivane "Assistant stopped..." || fail "Lumivane did not write its termination line"

summary=$(grep '^frames ' "$work/meter.log" | tail -n 1)
printf '%s\n%s\n' "$summary" "$detected" >"$output/summary.txt"
say "wrote $output: idle.png, live-display-1.png, live-display-2.png, clip.y4m (15 frames, Y4M 4:2:2), summary.txt, logs/"
echo "$summary"
