#!/usr/bin/env bash
# Lumivane through GNOME's real ScreenCast portal beside the X11 path, in one run:
#
# - X11: the real lumivane on the session's headless Xorg (no window manager); the demo's
#   window (a moving picture, repainted 30 times a second, with the frame code) fills the
#   display; the demo's meter reads Lumivane's frames and gives the latency from a change of the
#   screen to the reader holding the whole frame.
# - GNOME: a headless mutter 43 (1920x1080 virtual monitor, with XWayland) with
#   xdg-desktop-portal-gnome, PipeWire and WirePlumber on a private bus, as in
#   tests/portal/mutter_e2e_test.sh; the chooser is answered with the pointer, then the same
#   window (override-redirect on XWayland, so that mutter neither moves nor decorates it) and
#   the same meter. Meanwhile a GStreamer pipeline reads the same monitor from a screen cast
#   of its own (pipewiresrc ! videoscale ! videoconvert to 1280x720 YUY2 ! fakesink; on
#   Lumivane's node it would renegotiate that node's rate): the CPU of the whole lumivane
#   process beside gst-launch's over the same seconds, per second and per frame (each its own:
#   the frames Lumivane served, the frames GStreamer converted), Lumivane's by thread, and
#   mutter's.
#
# The latency is measured twice on each path: on the moving picture, and with only a small
# window (480x270) changing, which asks less of the compositor (mutter draws without a GPU here).
#
# Targets: GNOME latency median <= 1.2 x X11's median; Lumivane's CPU <= 0.58 x GStreamer's on
# the same moving picture over the same seconds. Exits 3 when a figure misses its target, 1 when
# the run fails.
#
#   bash scripts/test-session.sh bench/portal/gnome_latency.sh BUILD [SECONDS]
#
# BUILD is a build folder (build/release). Every process it starts is stopped at the end.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
helper=(/usr/bin/python3 "$here/../../tests/portal/mutter_helper.py")
lumivane=$build/src/app/lumivane
demo=$build/tools/demo/lumivane-demo
cell=16
code="1920,1080,$((2 * cell)),$((3 * cell)),$cell"
# The moving picture fills the display; a small window changing alone asks less of the
# compositor.
full=0,0,1920,1080
small=0,0,480,270

for tool in mutter Xwayland /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome \
  pipewire wireplumber gst-launch-1.0 pw-dump "$lumivane" "$demo"; do
  command -v "$tool" >/dev/null || {
    echo "gnome_latency: $tool is not installed (or not built)" >&2
    exit 1
  }
done
[ -n "${DISPLAY:-}" ] || {
  echo "gnome_latency: no X server; run it inside scripts/test-session.sh" >&2
  exit 1
}
x11_display=$DISPLAY

# shellcheck disable=SC2034 # read by the shared pieces
name=gnome_latency
# shellcheck disable=SC2034
logs=(lumivane.out lumivane.err mutter.log demo.log meter.log gst.err)
# shellcheck source=../../tests/portal/compositor_session.sh
source "$here/../../tests/portal/compositor_session.sh"
# User + system CPU of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Each of its threads: "ID NAME TICKS" (a name's spaces as _).
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(tr ' ' _ <"$task/comm") $(awk '{ print $14 + $15 }' "$task/stat")"
  done 2>/dev/null
}
tick_hz=$(getconf CLK_TCK)

private_session_folders
export GSETTINGS_BACKEND=memory
export GSK_RENDERER=cairo
export GIO_USE_VFS=local
printf '[General]\nWorkOutsideFaceTime=true\n' >"$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"

start_session_bus

# With the environment given as NAME=VALUE arguments.
launch() {
  env "$@" QT_QPA_PLATFORM=offscreen setpriv --pdeathsig KILL -- "$lumivane" \
    >"$folder/lumivane.out" 2>"$folder/lumivane.err" &
  lumivane_pid=$!
  pids+=("$lumivane_pid")
}
# The demo's window at $2 (X,Y,W,H) on the X display $3 (with the X authority file $4), metered
# for $seconds: "MEDIAN P95 FRAMES" into $1.fig, the meter's line in meter.log. With $5, runs $5
# around the metering (e.g. taking CPU counters) as "$5 before" and "$5 after".
window_meter() {
  DISPLAY=$3 XAUTHORITY=$4 start demo.log "$demo" desktop --unmanaged-window "$2,$cell"
  local demo_pid=${pids[-1]}
  within 20 grep -q "desktop ready" "$folder/demo.log" || fail "the demo window did not show on $3"
  sleep 1
  [ -z "${5:-}" ] || "$5" before
  timeout $((seconds + 40)) "$demo" meter --code "$code" --seconds "$seconds" >"$folder/meter.log" 2>&1 ||
    fail "the meter failed: $(cat "$folder/meter.log")"
  [ -z "${5:-}" ] || "$5" after
  sed -n 's/^frames \([0-9]*\) .*median \([0-9]*\) ms, 95th percentile \([0-9]*\) ms.*/\2 \3 \1/p' \
    "$folder/meter.log" >"$folder/$1.fig"
  [ -s "$folder/$1.fig" ] || fail "no latency from the meter: $(cat "$folder/meter.log")"
  kill "$demo_pid"
  wait "$demo_pid" 2>/dev/null || true
}

# --- X11
launch -u WAYLAND_DISPLAY DISPLAY="$x11_display" XDG_SESSION_TYPE=x11
x11_lumivane=$lumivane_pid
within 30 grep -q "Display backend: X11" "$folder/lumivane.out" || fail "Lumivane did not take X11"
window_meter x11-full "$full" "$x11_display" ""
window_meter x11-small "$small" "$x11_display" ""
kill "$x11_lumivane"
wait "$x11_lumivane" 2>/dev/null || true

# --- GNOME
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY
start_pipewire
start mutter.log mutter --headless --wayland --virtual-monitor 1920x1080
mutter_pid=${pids[-1]}
within 20 test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "mutter did not open its Wayland socket"
export WAYLAND_DISPLAY=wayland-0
within 20 gdbus introspect --session --dest org.gnome.Mutter.ScreenCast \
  --object-path /org/gnome/Mutter/ScreenCast || fail "mutter offers no ScreenCast on the bus"
within 20 pgrep -P "$mutter_pid" Xwayland || fail "mutter started no XWayland"
xwayland_args=$(ps -o args= -p "$(pgrep -P "$mutter_pid" Xwayland | head -n 1)")
xwayland_display=$(grep -o ' :[0-9]*' <<<"$xwayland_args" | head -n 1 | tr -d ' ')
xwayland_auth=$(sed -n 's/.* -auth \([^ ]*\).*/\1/p' <<<"$xwayland_args")
[ -n "$xwayland_display" ] || fail "XWayland's display is not known"
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
  XDG_SESSION_TYPE GSK_RENDERER GSETTINGS_BACKEND >/dev/null

dialog_shown() {
  "${helper[@]}" screenshot "$folder/screen.png" &&
    [ "$("${helper[@]}" pixel "$folder/screen.png" 960 650)" = fafafa ]
}
launch
within 30 grep -q "Display backend: the ScreenCast portal" "$folder/lumivane.out" ||
  fail "Lumivane did not choose the portal backend"
within 60 dialog_shown || fail "GNOME's chooser did not show"
"${helper[@]}" click 791 566 1172 413
within 30 grep -q "Screen cast: sharing 1 display" "$folder/lumivane.out" ||
  fail "the chooser was answered, but Lumivane shares no display"
# The demo's windows go over the chooser's place only once it has been answered: an
# override-redirect window is on top.
# GStreamer on a screen cast of the same monitor of its own: on Lumivane's node it would
# renegotiate that node's rate to its own.
start record.log "${helper[@]}" record
within 20 grep -q '^[0-9]' "$folder/record.log" || fail "no screen cast for GStreamer"
node=$(head -n 1 "$folder/record.log")
start gst.log gst-launch-1.0 -v pipewiresrc path="$node" ! videoscale ! \
  video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=YUY2 ! \
  fakesink silent=false
gst_pid=${pids[-1]}
within 20 grep -q "chain" "$folder/gst.log" || fail "GStreamer got no frame: $(tail -n 5 "$folder/gst.log")"
sleep 2
counters() {
  if [ "$1" = before ]; then
    gst_frames0=$(grep -c chain "$folder/gst.log")
    l0=$(ticks "$lumivane_pid") g0=$(ticks "$gst_pid") m0=$(ticks "$mutter_pid")
    thread_ticks "$lumivane_pid" >"$folder/threads.before"
  else
    l1=$(ticks "$lumivane_pid") g1=$(ticks "$gst_pid") m1=$(ticks "$mutter_pid")
    thread_ticks "$lumivane_pid" >"$folder/threads.after"
    gst_frames=$(($(grep -c chain "$folder/gst.log") - gst_frames0))
  fi
}
window_meter gnome-full "$full" "$xwayland_display" "$xwayland_auth" counters
window_meter gnome-small "$small" "$xwayland_display" "$xwayland_auth" ""
rate=$(cat "$folder"/lumivane.* | grep -o "at up to [0-9]* fps" | tail -n 1 || true)

python3 - "$folder" \
  "$((l1 - l0))" "$((g1 - g0))" "$gst_frames" "$((m1 - m0))" "$tick_hz" "$seconds" "$rate" <<'EOF'
import sys
folder = sys.argv[1]
l_ticks, s_ticks, s_frames, m_ticks, hz, seconds = map(float, sys.argv[2:8])
rate = sys.argv[8]
fig = {n: list(map(float, open(f"{folder}/{n}.fig").read().split()))
       for n in ("x11-full", "x11-small", "gnome-full", "gnome-small")}
g_frames = fig["gnome-full"][2]
lum = l_ticks / hz * 1000 / max(g_frames, 1)
gst = s_ticks / hz * 1000 / max(s_frames, 1)
print(f"gnome_latency: {seconds:.0f} s each; Lumivane's stream: {rate}")
lat_ok = True
for what in ("full", "small"):
    name = "the moving picture (1920x1080)" if what == "full" else "a small window (480x270)"
    x_med, x_p95, x_frames = fig["x11-" + what]
    g_med, g_p95, g_frames_w = fig["gnome-" + what]
    ok = g_med <= 1.2 * x_med
    lat_ok = lat_ok and ok
    print(f"  latency, change -> reader's frame, {name}:")
    print(f"    X11   median {x_med:.0f} ms, 95th {x_p95:.0f} ms ({x_frames:.0f} frames)")
    print(f"    GNOME median {g_med:.0f} ms, 95th {g_p95:.0f} ms ({g_frames_w:.0f} frames)"
          f" = {g_med / max(x_med, 1):.2f} x X11 (target <= 1.2 x) {'ok' if ok else 'OVER'}")
per_second = l_ticks / max(s_ticks, 1)
cpu_ok = per_second <= 0.58
print(f"  CPU, Lumivane (whole process): {l_ticks / hz / seconds * 100:.1f} % of a core, {lum:.2f} ms per frame served ({g_frames:.0f})")
print(f"  CPU, GStreamer pipewiresrc -> 1280x720 YUY2: {s_ticks / hz / seconds * 100:.1f} % of a core, {gst:.2f} ms per frame converted ({s_frames:.0f})")
print(f"  Lumivane / GStreamer: {per_second:.2f} x (target <= 0.58 x) {'ok' if cpu_ok else 'OVER'};"
      f" per frame each: {lum / gst if gst else float('inf'):.2f} x")
print(f"  mutter meanwhile (both screen casts): {m_ticks / hz / seconds * 100:.1f} % of a core")
# Where Lumivane's CPU went, by thread name.
def threads(name):
    found = {}
    for line in open(f"{folder}/{name}"):
        tid, comm, t = line.split()
        found[tid] = (comm, float(t))
    return found
before, after = threads("threads.before"), threads("threads.after")
by_name = {}
for tid, (comm, t) in after.items():
    by_name[comm] = by_name.get(comm, 0) + t - before.get(tid, (comm, 0))[1]
top = sorted(by_name.items(), key=lambda item: -item[1])[:6]
print("  Lumivane's threads: " + ", ".join(
    f"{comm} {t / hz / seconds * 100:.1f} %" for comm, t in top if t > 0))
sys.exit(0 if lat_ok and cpu_ok else 3)
EOF
