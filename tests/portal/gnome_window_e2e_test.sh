#!/usr/bin/env bash
# One window shared on GNOME: a headless gnome-shell 43 (whose org.gnome.Shell.Introspect gives
# GNOME's portal its window list) with a 1280x800 virtual monitor, the real xdg-desktop-portal
# with GNOME's backend, PipeWire and WirePlumber, on a private session bus of this test's own.
# A green 640x400 GTK4 window is open; lumivane-window-probe asks the portal for a window with
# Lumivane's window backend, the test answers GNOME's chooser with the pointer
# (org.gnome.Mutter.RemoteDesktop), and the window's own pixels must come, at its size. A second
# run must find the window again with its identity, without the chooser; the window is then
# maximised (its stream follows the new size) and closed (the stream stops, with a line).
#
#   gnome_window_e2e_test.sh PROBE
#
# Exits 77 (skipped) where gnome-shell or GNOME's portal backend is not installed. Every process
# it starts is stopped at the end, whatever happens.
set -euo pipefail

probe=$1
here=$(cd "$(dirname "$0")" && pwd)
helper=(/usr/bin/python3 "$here/mutter_helper.py")

for tool in gnome-shell /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome \
  pipewire wireplumber gst-launch-1.0 dbus-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "gnome_window_e2e: $tool is not installed; skipped"
    exit 77
  fi
done

# shellcheck disable=SC2034 # read by the shared pieces
name=gnome_window_e2e
# shellcheck disable=SC2034
logs=(probe.log probe2.log gnome-shell.log portal.log)
# shellcheck source=compositor_session.sh
source "$here/compositor_session.sh"

private_session_folders config/glib-2.0/settings
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland
export GSK_RENDERER=cairo
export GIO_USE_VFS=local
unset DISPLAY WAYLAND_DISPLAY
# Settings in a file of the test's own: without the hot corner, whose pointer barrier and
# overview the clicks (which start from the top-left corner) would otherwise meet.
export GSETTINGS_BACKEND=keyfile
printf '[org/gnome/desktop/interface]\nenable-hot-corners=false\n' \
  >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

start_session_bus
start_pipewire

# gnome-shell asks logind on the system bus where /run/systemd/seats exists; a bus without
# logind stands in, and the shell does without it.
sed "s|<type>session</type>|<type>system</type>|; s|unix:dir=$folder|unix:path=$folder/system_bus|" \
  "$folder/bus.conf" >"$folder/system-bus.conf"
start system-bus.log dbus-daemon --nofork --nopidfile --config-file="$folder/system-bus.conf"
within 10 test -S "$folder/system_bus" || fail "the stand-in system bus did not start"
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$folder/system_bus \
  start gnome-shell.log gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800
within 40 test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "gnome-shell did not open its Wayland socket"
export WAYLAND_DISPLAY=wayland-0
within 40 gdbus introspect --session --dest org.gnome.Shell.Introspect \
  --object-path /org/gnome/Shell/Introspect || fail "gnome-shell offers no window list on the bus"
# The portals that the bus starts draw their chooser on this compositor.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
  XDG_SESSION_TYPE GSK_RENDERER GSETTINGS_BACKEND XDG_CONFIG_HOME >/dev/null

start window.log "${helper[@]}" window 00ff00 640 400
window_pid=${pids[-1]}
within 20 grep -q shown "$folder/window.log" || fail "the green window did not show"
# The shell starts in its overview: a click on the window (alone, in the middle) leaves it.
"${helper[@]}" click 640 400

dialog_shown() {
  "${helper[@]}" screenshot "$folder/screen.png" &&
    [ "$("${helper[@]}" pixel "$folder/screen.png" 640 520)" = fafafa ]
}
# pictures LOG PATTERN: the probe's log has a picture line matching PATTERN.
pictures() { grep -Eq "^picture $2$" "$folder/$1"; }

start probe.log "$probe" 120
probe_pid=${pids[-1]}
within 60 dialog_shown || fail "GNOME's window chooser did not show"
cp "$folder/screen.png" "$folder/chooser.png"
# The window's row, then "Share", where GNOME 43 puts them on a 1280x800 monitor; then the
# pointer goes off the window (the compositor draws it into the window's pictures while over it).
"${helper[@]}" click 640 441 851 288 100 700
within 30 grep -q "^identity " "$folder/probe.log" || fail "the chooser was answered, but no window came"
within 30 pictures probe.log "640x400 00ff00 uniform" ||
  fail "the window's own pixels did not come ($(grep ^picture "$folder/probe.log" | tail -n 1))"
grep -q "Window sharing: the user chose a window" "$folder/probe.log" ||
  fail "the probe did not say that a window was chosen"
identity=$(sed -n 's/^identity //p' "$folder/probe.log")
[ -n "$identity" ] || fail "the portal kept no choice of the window (no identity)"
echo "gnome_window_e2e: the chosen window's pixels come at its size"

# The next launch: the same window, without the chooser.
kill "$probe_pid"
start probe2.log "$probe" --restore "$identity" 120
within 30 pictures probe2.log "640x400 00ff00 uniform" ||
  fail "the window was not restored ($(tail -n 3 "$folder/probe2.log"))"
grep -q "Window sharing: restored the window of the last launch" "$folder/probe2.log" ||
  fail "the second run did not say that it restored the window"
! dialog_shown || fail "the chooser showed again"
echo "gnome_window_e2e: the next launch finds the window again without the chooser"

# Maximised: the stream follows the window to its new size (the monitor below the top bar). The
# pointer waits on the top bar first: over the window, the shell draws it into the pictures.
"${helper[@]}" move 1000 10
kill -USR1 "$window_pid"
within 30 pictures probe2.log "1280x[5-7][0-9][0-9] 00ff00 uniform" ||
  fail "the stream did not follow the window's size ($(grep ^picture "$folder/probe2.log" | tail -n 1))"
echo "gnome_window_e2e: the stream follows the window's new size"

# Closed: the stream stops, with a line.
kill "$window_pid"
within 30 grep -q "^stopped" "$folder/probe2.log" || fail "the stream did not stop with the window"
grep -q "Window sharing: window .*; it is no longer shared" "$folder/probe2.log" ||
  fail "the probe did not say that the window is no longer shared"
echo "gnome_window_e2e: a closed window's stream stops"
