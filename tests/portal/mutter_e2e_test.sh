#!/usr/bin/env bash
# Lumivane on a real compositor: a headless mutter with a 1920x1080 virtual monitor, the real
# xdg-desktop-portal with GNOME's backend, PipeWire and WirePlumber, on a private session bus of
# this test's own. A red GTK4 window fills the monitor; Lumivane asks the portal for the
# displays, the test answers GNOME's chooser with the pointer (org.gnome.Mutter.RemoteDesktop),
# and a reader must see the window's red in Lumivane's frames. A second launch must share at
# once, with the restore token, without the chooser. Then GNOME's portal backend ends while a
# reader keeps reading (as a call's camera does): the screen cast stops, and Lumivane must say
# so and send the idle picture instead of the last red frame.
#
#   mutter_e2e_test.sh LUMIVANE READER
#
# Exits 77 (skipped) where mutter or GNOME's portal backend is not installed. Every process it
# starts is stopped at the end, whatever happens.
set -euo pipefail

lumivane=$1
reader=$2
here=$(cd "$(dirname "$0")" && pwd)
helper=(/usr/bin/python3 "$here/mutter_helper.py")

for tool in mutter /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome \
  pipewire wireplumber gst-launch-1.0; do
  if ! command -v "$tool" >/dev/null; then
    echo "mutter_e2e: $tool is not installed; skipped"
    exit 77
  fi
done

# shellcheck disable=SC2034 # read by the shared pieces
name=mutter_e2e
# shellcheck disable=SC2034
logs=(lumivane.out lumivane.err mutter.log portal.log)
# shellcheck source=compositor_session.sh
source "$here/compositor_session.sh"


private_session_folders
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland
export GSETTINGS_BACKEND=memory
export GSK_RENDERER=cairo
export GIO_USE_VFS=local
unset DISPLAY WAYLAND_DISPLAY

start_session_bus
start_pipewire

start mutter.log mutter --headless --wayland --no-x11 --virtual-monitor 1920x1080
within 20 test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "mutter did not open its Wayland socket"
export WAYLAND_DISPLAY=wayland-0
within 20 gdbus introspect --session --dest org.gnome.Mutter.ScreenCast \
  --object-path /org/gnome/Mutter/ScreenCast || fail "mutter offers no ScreenCast on the bus"
# The portals that the bus starts draw their chooser on this compositor.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
  XDG_SESSION_TYPE GSK_RENDERER GSETTINGS_BACKEND >/dev/null

start window.log "${helper[@]}" window ff0000
within 20 grep -q shown "$folder/window.log" || fail "the red window did not show"

# Lumivane serves live frames outside a call, so that no call-state broadcaster is needed;
# Qt needs no display of its own for that.
printf '[General]\nWorkOutsideFaceTime=true\n' >"$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"
launch() {
  QT_QPA_PLATFORM=offscreen setpriv --pdeathsig KILL -- "$lumivane" \
    >"$folder/lumivane.out" 2>"$folder/lumivane.err" &
  lumivane_pid=$!
  pids+=("$lumivane_pid")
}
stop_lumivane() {
  kill "$lumivane_pid"
  wait "$lumivane_pid" || true
}

dialog_shown() {
  "${helper[@]}" screenshot "$folder/screen.png" &&
    [ "$("${helper[@]}" pixel "$folder/screen.png" 960 650)" = fafafa ]
}

launch
within 30 grep -q "Display backend: the ScreenCast portal" "$folder/lumivane.out" ||
  fail "Lumivane did not choose the portal backend"
within 60 dialog_shown || fail "GNOME's chooser did not show"
cp "$folder/screen.png" "$folder/chooser.png"
# The monitor's row, then "Share", where GNOME 43 puts them on a 1920x1080 monitor.
"${helper[@]}" click 791 566 1172 413
within 30 grep -q "Screen cast: sharing 1 display" "$folder/lumivane.out" ||
  fail "the chooser was answered, but Lumivane shares no display"

read_frame() {
  rm -f "$folder/frame.png"
  timeout 30 "$reader" --png "$folder/frame.png" >"$folder/reader.log" 2>&1
}
shows_red() {
  local colour
  colour=$("${helper[@]}" pixel "$folder/frame.png" 640 360)
  local r=$((16#${colour:0:2})) g=$((16#${colour:2:2})) b=$((16#${colour:4:2}))
  [ "$r" -gt 200 ] && [ "$g" -lt 40 ] && [ "$b" -lt 40 ]
}
within 30 read_frame || fail "no frame from Lumivane: $(cat "$folder/reader.log")"
# Mutter sends at its monitor's own rate: Lumivane asks for none of its own.
grep -q "Screen cast of display .*: BGRx 1920x1080 at up to 60 fps" \
  "$folder/lumivane.out" ||
  fail "the stream is not at the monitor's rate: $(grep "Screen cast of" "$folder/lumivane.out")"
shows_red || fail "the frame does not show the red window (centre: $("${helper[@]}" pixel "$folder/frame.png" 640 360))"
echo "mutter_e2e: the red window shows in Lumivane's frames"

# Again, with the restore token: no chooser.
stop_lumivane
launch
within 30 grep -q "Screen cast: sharing 1 display" "$folder/lumivane.out" ||
  fail "the second launch shares no display"
grep -q "with the restore token of the last session" "$folder/lumivane.out" ||
  fail "the second launch did not use the restore token"
within 30 read_frame || fail "no frame from the second launch"
shows_red || fail "the second launch's frame does not show the red window"
echo "mutter_e2e: the second launch shares at once, without the chooser"

# The screen cast stopped from the desktop: GNOME's portal backend ends (mutter then removes the
# stream's node) while a reader keeps reading.
timeout 60 "$reader" --frames 150 --output "$folder/clip.y4m" >"$folder/clip.log" 2>&1 &
clip_pid=$!
pids+=("$clip_pid")
within 20 test -s "$folder/clip.y4m" || fail "the reader got no frame before the stop"
backend=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.impl.portal.desktop.gnome |
  sed 's/^(uint32 \([0-9]*\),)$/\1/')
[[ $backend =~ ^[0-9]+$ ]] || fail "GNOME's portal backend has no process on the bus ($backend)"
kill "$backend"
within 30 grep -q 'no display is shared ("Select Display" offers to choose again)' \
  "$folder/lumivane.err" || fail "Lumivane did not say that the screen cast stopped"
within 30 grep -q "has gone away and no display is left to share" "$folder/lumivane.out" ||
  fail "Lumivane still lists the display that is no longer shared"
grep -q "No display is being captured: sending the idle picture" "$folder/lumivane.err" ||
  fail "Lumivane did not say that it sends the idle picture"
wait "$clip_pid" || fail "the reader did not get its frames after the stop: $(cat "$folder/clip.log")"
# The clip's last frame: the idle picture (dark, no red), not the last live frame.
read -r luma cb cr < <("${helper[@]}" lastframe "$folder/clip.y4m" 640 360)
[ "$cr" -lt 160 ] && [ "$luma" -lt 120 ] ||
  fail "after the stop the frames still show the red window (Y $luma, Cb $cb, Cr $cr)"
echo "mutter_e2e: a stopped screen cast leaves no display and sends the idle picture"
