#!/usr/bin/env bash
# The camera units as `cmake --install` leaves them: systemd accepts them, and each starts the
# installed reader with the options of its camera. Usage: systemd_units_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-units.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
units="$prefix/share/systemd/user"  # a prefix of its own: beside the other data
reader="$prefix/bin/lumivane-reader"

expect_exec() {
  local unit=$1 expected=$2
  local line
  line=$(grep '^ExecStart=' "$units/$unit")
  if [ "$line" != "ExecStart=$expected" ]; then
    echo "$unit: $line, expected ExecStart=$expected" >&2
    exit 1
  fi
}
expect_exec lumivane-camera.service "$reader --keep-running --pipewire"
expect_exec lumivane-v4l2@.service "$reader --keep-running --v4l2 /dev/%I"
# The PipeWire camera is started (the reader says READY=1) before the camera portal, which lists
# only the cameras it finds when it starts.
for line in Type=notify Before=xdg-desktop-portal.service; do
  if ! grep -qx "$line" "$units/lumivane-camera.service"; then
    echo "lumivane-camera.service: no $line" >&2
    exit 1
  fi
done
"$reader" --help >/dev/null

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: unit syntax not checked"
  exit 77
fi
# An instance of the template, as `systemctl --user enable lumivane-v4l2@video10` makes it.
cp "$units/lumivane-v4l2@.service" "$prefix/lumivane-v4l2@video10.service"
output=$(systemd-analyze verify "$units/lumivane-camera.service" \
  "$prefix/lumivane-v4l2@video10.service" 2>&1)
if [ -n "$output" ]; then
  echo "$output" >&2
  exit 1
fi
echo "units verified"
