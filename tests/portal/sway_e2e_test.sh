#!/usr/bin/env bash
# Lumivane on a wlroots desktop: sway, headless with one 1920x1080 output, the real
# xdg-desktop-portal with xdg-desktop-portal-wlr, PipeWire and WirePlumber, on a private session
# bus of this test's own.
#
# Without a GPU, wlroots (0.15, Debian 12) renders with pixman only, and xdg-desktop-portal-wlr
# 0.7 then refuses every screen cast ("unable to receive a valid format from wlr_screencopy": it
# wants a DMA-BUF format, which screencopy offers only with a GPU). What the test checks is what
# Lumivane does then: it says so, lists no display, and serves the idle picture, a dark one
# (Lumivane reads no wallpaper on sway, and there is no display to fit one to). Where the portal does start the screen cast (a
# machine with a GPU), the frames are not what this test covers, and it is skipped.
#
#   sway_e2e_test.sh LUMIVANE READER
#
# sway refuses to run as root, so as root the test runs itself as nobody. Exits 77 (skipped)
# where sway or the wlroots portal backend is missing. Every process it starts is stopped at the
# end, whatever happens.
set -euo pipefail

lumivane=$1
reader=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "sway_e2e: $*; skipped"
  exit 77
}
for tool in sway /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr pipewire \
  wireplumber; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if [ "$(id -u)" -eq 0 ]; then
  for path in "$here/sway_e2e_test.sh" "$lumivane" "$reader"; do
    runuser -u nobody -- test -r "$path" ||
      skip "nobody cannot reach $path (a folder above it is closed to others)"
  done
  output=${LUMIVANE_TEST_OUTPUT:-}
  if [ -n "$output" ]; then
    mkdir -p "$output" && chown nobody "$output"
  fi
  cd /tmp
  exec runuser -u nobody -- env -i PATH="$PATH" HOME=/tmp TMPDIR=/tmp \
    LUMIVANE_TEST_OUTPUT="$output" bash "$here/sway_e2e_test.sh" "$@"
fi

# shellcheck disable=SC2034 # read by the shared pieces
name=sway_e2e
# shellcheck disable=SC2034
logs=(lumivane.out lumivane.err sway.log portal-wlr.log portal.log reader.log)
# shellcheck source=compositor_session.sh
source "$here/compositor_session.sh"


private_session_folders config/xdg-desktop-portal-wlr
export XDG_CURRENT_DESKTOP=sway
export XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY

start_session_bus
start_pipewire

printf 'output HEADLESS-1 mode 1920x1080\nxwayland disable\n' >"$folder/sway.conf"
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  start sway.log sway --config "$folder/sway.conf"
socket() { find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'wayland-[0-9]*' -printf '%f\n'; }
has_socket() { [ -n "$(socket)" ]; }
within 30 has_socket || fail "sway did not open its Wayland socket"
WAYLAND_DISPLAY=$(socket | head -n 1)
export WAYLAND_DISPLAY
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
  XDG_SESSION_TYPE >/dev/null

# The wlroots backend, started by the test to keep its log; it shares the output without asking.
printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n' \
  >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
start portal-wlr.log /usr/libexec/xdg-desktop-portal-wlr --loglevel INFO --replace
within 20 gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.wlr \
  --object-path /org/freedesktop/portal/desktop || fail "xdg-desktop-portal-wlr did not start"

# Outside a call: the idle picture, whatever the portal says.
printf '[General]\nWorkOutsideFaceTime=false\n' >"$XDG_CONFIG_HOME/Lumivane/Lumivane.conf"
QT_QPA_PLATFORM=offscreen start lumivane.out "$lumivane"
within 30 grep -q "Display backend: the ScreenCast portal" "$folder/lumivane.out" ||
  fail "Lumivane did not choose the portal backend"
answered() {
  grep -q -e "Screen cast: sharing" -e "Screen cast: the portal did not start" \
    "$folder/lumivane.out"
}
within 60 answered || fail "the portal did not answer Lumivane's screen cast"
if grep -q "Screen cast: sharing" "$folder/lumivane.out"; then
  skip "xdg-desktop-portal-wlr started the screen cast ($(grep -o "sharing .*" \
    "$folder/lumivane.out")); its frames are not what this test covers"
fi
grep -q "Screen cast: the portal did not start the screen cast (response 2); no display is shared" \
  "$folder/lumivane.out" || fail "Lumivane did not say why no display is shared"
echo "sway_e2e: the portal refused: $(grep -o "wlroots: unable.*" "$folder/portal-wlr.log" || true)"

rm -f "$folder/idle.png"
timeout 30 "$reader" --png "$folder/idle.png" >"$folder/reader.log" 2>&1 ||
  fail "no idle picture from Lumivane: $(cat "$folder/reader.log")"
grep -q "There is no display to share" "$folder/lumivane.out" ||
  fail "Lumivane did not say that it has no display to share"
# With no display there is no background to show: a dark picture, near the bottom too, where
# the darkening is least.
colour=$(/usr/bin/python3 "$here/mutter_helper.py" pixel "$folder/idle.png" 640 700)
for channel in "${colour:0:2}" "${colour:2:2}" "${colour:4:2}"; do
  [ "$((16#$channel))" -lt 64 ] || fail "the idle picture is not a dark one ($colour)"
done
echo "sway_e2e: Lumivane lists no display and serves a dark idle picture ($colour)"
