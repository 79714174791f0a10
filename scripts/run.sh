#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs Lumivane.
#
# In a desktop session (an X11 DISPLAY and a session bus) it starts Lumivane there and says how to
# read its stream. Without one, or with --demo, it runs the headless demo: a private X server
# with two displays and a sample desktop, a private session bus, Lumivane, the call-state
# broadcaster and readers; what the readers received goes into the output folder.
#
#   scripts/run.sh [--demo] [--output DIR] [--no-deps] [--build-dir DIR]
set -euo pipefail
invoked_from=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'TEXT'
Usage: scripts/run.sh [--demo] [--output DIR] [--no-deps] [--build-dir DIR]

Builds Lumivane (release preset) and runs it: in your desktop session when there is one,
otherwise (or with --demo) as a headless demo that writes the idle picture, the live picture of
each display (PNG), a short Y4M clip and a summary into DIR (default: demo-output/).

  --demo        run the headless demo even in a desktop session
  --output DIR  where the demo writes its results
  --no-deps     do not check for missing Debian packages
  --build-dir DIR
                run the programs of this build tree instead of building the release preset
TEXT
}

demo=0 deps=1 output="$root/demo-output" build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) demo=1; shift ;;
    --output)
      [ $# -ge 2 ] || { echo "run.sh: --output needs a folder" >&2; exit 2; }
      output=$2; shift 2 ;;
    --no-deps) deps=0; shift ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "run.sh: --build-dir needs a folder" >&2; exit 2; }
      build=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$output" in /*) ;; *) output="$invoked_from/$output" ;; esac
case "$build" in "" | /*) ;; *) build="$invoked_from/$build" ;; esac

# The demo's folder must be writable (or creatable) by this user: said before anything starts.
writable_folder() {
  local folder=$1
  while [ ! -e "$folder" ]; do folder=$(dirname "$folder"); done
  [ -d "$folder" ] && [ -w "$folder" ] && [ -x "$folder" ]
}
if ! writable_folder "$output"; then
  echo "run.sh: cannot write the demo's results into $output (not a folder this user may write);" \
    "choose another with --output DIR" >&2
  exit 2
fi

if [ "$deps" -eq 1 ] && ! bash scripts/install-deps.sh; then
  echo "run.sh: packages are missing (see above); --no-deps skips this check" >&2
  exit 1
fi
if [ -z "$build" ]; then
  jobs=${LUMIVANE_JOBS:-$(nproc)}
  echo "run.sh: building the release preset"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" || { echo "run.sh: the build failed" >&2; exit 1; }
  build="$root/build/release"
fi
app="$build/src/app/lumivane"
reader="$build/tools/lumivane-reader/lumivane-reader"
[ -x "$app" ] || { echo "run.sh: the build has no $app" >&2; exit 1; }

# A desktop session: an X display that answers and a session bus.
desktop_session() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 || return 1
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    local bus="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus"
    [ -S "$bus" ] || return 1
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
  fi
}

if [ "$demo" -eq 0 ] && desktop_session; then
  # A v4l2loopback camera already there, else the one the modprobe line below makes.
  device=/dev/video10
  for name in /sys/devices/virtual/video4linux/video*/name; do
    if [ -e "$name" ] && grep -q Lumivane "$name"; then
      device="/dev/$(basename "$(dirname "$name")")"
      break
    fi
  done
  cat <<TEXT
run.sh: starting Lumivane on display $DISPLAY. Its icon shows in the tray while a reader is
connected; its menu picks the display and the zoom. To read the stream:

  $reader --png snapshot.png
  $reader --frames 75 --output clip.y4m

As the camera of any video-call program, through PipeWire:

  $reader --keep-running --pipewire

or through v4l2loopback:

  sudo modprobe v4l2loopback exclusive_caps=1 video_nr=${device#/dev/video} card_label=Lumivane
  $reader --keep-running --v4l2 $device

Press Ctrl-C to stop Lumivane.
TEXT
  exec "$app"
fi

if [ "$demo" -eq 0 ]; then
  echo "run.sh: no desktop session (X11 DISPLAY and session bus); running the headless demo"
fi
# The demo's own session: bus, headless X server (Xorg's dummy driver for root, else Xvfb with
# one screen as wide as the demo's two displays) and tray host, all stopped when it ends.
started=$(date +%s)
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS LUMIVANE_NO_TRAY=0 LUMIVANE_XVFB_SCREEN=3360x1080x24 \
  bash scripts/test-session.sh bash scripts/demo/headless.sh "$build" "$output"
echo "run.sh: demo finished in $(($(date +%s) - started)) s; results in $output"
