#!/usr/bin/env bash
# Lumivane on KDE Plasma's compositor: kwin_wayland --virtual with one 1920x1080 output, the
# real xdg-desktop-portal with KDE's backend, PipeWire and WirePlumber, on a private session bus
# of this test's own. A red GTK4 window fills the output. The test answers KDE's chooser through
# KWin's fake input (FAKE_INPUT), and checks what holds on KWin here: the display listed under
# the output's name, the stream's format, the restore token that spares the chooser at the next
# launch, and the idle picture made from Plasma's wallpaper (mirrored and darkened).
#
# Frames: KWin 5.27 on a virtual output without a GPU sends none (it records an output only when
# the pointer moves, and then crashes in textureForOutput; see README, "On Wayland"). Where a
# frame does come, it must show the red window; where none comes, the test says so and goes on.
#
#   kwin_e2e_test.sh LUMIVANE READER FAKE_INPUT
#
# Exits 77 (skipped) where KWin, KDE's portal backend or the fake-input helper is missing. Every
# process it starts is stopped at the end, whatever happens.
set -euo pipefail

lumivane=$1
reader=$2
fake_input=$3
here=$(cd "$(dirname "$0")" && pwd)
mutter_helper=(/usr/bin/python3 "$here/mutter_helper.py")
kwin_helper=(/usr/bin/python3 "$here/kwin_helper.py")

skip() {
  echo "kwin_e2e: $*; skipped"
  exit 77
}
kde_portal=$(sed -n 's/^Exec=//p' \
  /usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service 2>/dev/null || true)
if [ -z "$kde_portal" ] || [ ! -x "$kde_portal" ]; then
  skip "xdg-desktop-portal-kde is not installed"
fi
for tool in kwin_wayland /usr/libexec/xdg-desktop-portal pipewire wireplumber; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$fake_input" ] || skip "the fake-input helper was not built (plasma-wayland-protocols)"

# shellcheck disable=SC2034 # read by the shared pieces
name=kwin_e2e
# shellcheck disable=SC2034
logs=(lumivane.out lumivane.err kwin.log portal.log reader.log)
# shellcheck source=compositor_session.sh
source "$here/compositor_session.sh"


private_session_folders
export XDG_CURRENT_DESKTOP=KDE
export KDE_FULL_SESSION=true
export XDG_SESSION_TYPE=wayland
export GSETTINGS_BACKEND=memory
export GSK_RENDERER=cairo
export GIO_USE_VFS=local
unset DISPLAY WAYLAND_DISPLAY

start_session_bus
start_pipewire

# Debian's kwin_wayland carries a file capability (cap_sys_resource) that a container's bounding
# set may not hold, and then exec fails; a copy has none and runs the same.
cp "$(command -v kwin_wayland)" "$folder/kwin_wayland"
# No permission checks: the test's own clients may use fake input and take screenshots.
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 \
  QT_LOGGING_RULES="kwin_screencast.debug=true" start kwin.log "$folder/kwin_wayland" \
  --virtual --width 1920 --height 1080 --socket wayland-0 --no-lockscreen \
  --no-global-shortcuts --no-kactivities
within 30 test -S "$XDG_RUNTIME_DIR/wayland-0" || fail "KWin did not open its Wayland socket"
export WAYLAND_DISPLAY=wayland-0
within 30 gdbus introspect --session --dest org.kde.KWin --object-path /org/kde/KWin/ScreenShot2 ||
  fail "KWin offers no screenshots on the bus"
# The portals that the bus starts draw their chooser on this compositor.
QT_QPA_PLATFORM=wayland dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP \
  XDG_RUNTIME_DIR XDG_SESSION_TYPE KDE_FULL_SESSION QT_QPA_PLATFORM >/dev/null

start window.log "${mutter_helper[@]}" window ff0000
within 20 grep -q shown "$folder/window.log" || fail "the red window did not show"

# Plasma's wallpaper: green on the left, blue on the right, stretched over the desktop.
"${kwin_helper[@]}" halves "$folder/wallpaper.png" 192 108 00ff00 0000ff
cat >"$XDG_CONFIG_HOME/plasma-org.kde.plasma.desktop-appletsrc" <<EOF
[Containments][1]
plugin=org.kde.plasma.folder

[Containments][1][Wallpaper][org.kde.image][General]
FillMode=0
Image=file://$folder/wallpaper.png
EOF

colour_at() { "${mutter_helper[@]}" pixel "$1" "$2" "$3"; }
# 0 where the colour RRGGBB ($1) has its channel $2 (red, green or blue) above $3 and each of
# the other two below $4.
dominant() {
  local colour=$1 own=$2 above=$3 below=$4 channel value at=0
  for channel in red green blue; do
    value=$((16#${colour:$at:2}))
    at=$((at + 2))
    if [ "$channel" = "$own" ]; then
      [ "$value" -gt "$above" ] || return 1
    else
      [ "$value" -lt "$below" ] || return 1
    fi
  done
}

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
# KDE's chooser, centred on the output: Breeze's window colour beside its buttons, where the red
# window was.
dialog_shown() {
  "${kwin_helper[@]}" screenshot "$folder/screen.png" &&
    [ "$(colour_at "$folder/screen.png" 700 783)" = eff0f1 ]
}
read_frame() {
  rm -f "$folder/frame.png"
  timeout "$1" "$reader" --png "$folder/frame.png" >"$folder/reader.log" 2>&1
}

# Live frames outside a call, so that no call-state broadcaster is needed.
printf '[General]\nWorkOutsideFaceTime=true\n' >"$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"
launch
within 30 grep -q "Display backend: the ScreenCast portal" "$folder/lumivane.out" ||
  fail "Lumivane did not choose the portal backend"
within 60 dialog_shown || fail "KDE's chooser did not show"
cp "$folder/screen.png" "$folder/chooser.png"
# The tile of the output (the one beside "New Virtual Output"), then "Share".
"$fake_input" 1112 510 1149 783
within 30 grep -q "Screen cast: sharing 1 display: display [0-9]* (Virtual-0)" \
  "$folder/lumivane.out" || fail "the chooser was answered, but Lumivane shares no display"
echo "kwin_e2e: $(grep -o "sharing 1 display: .*" "$folder/lumivane.out")"

# A reader makes Lumivane start the stream; KWin and Lumivane agree on its format.
read_frame 15 &
reading=$!
within 30 grep -q "Screen cast of display [0-9]* (Virtual-0): BGRx 1920x1080 at up to 60 fps" \
  "$folder/lumivane.out" || fail "the stream from KWin was not set up"
if wait "$reading" && [ -s "$folder/frame.png" ]; then
  dominant "$(colour_at "$folder/frame.png" 640 360)" red 200 40 ||
    fail "the frame does not show the red window (centre: $(colour_at "$folder/frame.png" 640 360))"
  echo "kwin_e2e: the red window shows in Lumivane's frames"
else
  echo "kwin_e2e: KWin sent no frame in 15 s; the picture is not checked"
fi
stop_lumivane
[ -s "$XDG_STATE_HOME/Lumivane/ScreenCastRestoreToken" ] ||
  fail "the portal's restore token was not kept"

# Again, outside a call: no chooser, and the idle picture from the wallpaper.
printf '[General]\nWorkOutsideFaceTime=false\n' >"$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"
launch
within 30 grep -q "Screen cast: sharing 1 display: display [0-9]* (Virtual-0)" \
  "$folder/lumivane.out" || fail "the second launch shares no display"
grep -q "with the restore token of the last session" "$folder/lumivane.out" ||
  fail "the second launch did not use the restore token"
! dialog_shown || fail "the second launch showed the chooser again"
echo "kwin_e2e: the second launch shares at once, without the chooser"

within 30 read_frame 30 || fail "no idle picture from Lumivane: $(cat "$folder/reader.log")"
cp "$folder/frame.png" "$folder/idle.png"
# Mirrored: the wallpaper's blue half on the left, its green half on the right, away from the
# middle where the blur mixes them. Darkened: nowhere at full strength, and most at the top.
left=$(colour_at "$folder/idle.png" 160 650)
right=$(colour_at "$folder/idle.png" 1120 650)
top_left=$(colour_at "$folder/idle.png" 160 100)
top_right=$(colour_at "$folder/idle.png" 1120 100)
dominant "$left" blue 100 40 && ! dominant "$left" blue 235 40 ||
  fail "the idle picture's left side is not the wallpaper's right half, darkened ($left)"
dominant "$right" green 100 40 && ! dominant "$right" green 235 40 ||
  fail "the idle picture's right side is not the wallpaper's left half, darkened ($right)"
! dominant "$top_left" blue 60 256 && ! dominant "$top_right" green 60 256 ||
  fail "the idle picture is not darker at the top ($top_left, $top_right)"
echo "kwin_e2e: the idle picture is the wallpaper, mirrored and darkened ($left, $right)"
