#!/usr/bin/env bash
# Installs every Debian package Lumivane needs to build, test and run.
# Idempotent; works as root or, through sudo, as a normal user.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libyuv-dev libasio-dev
  libsdbus-c++-dev libsystemd-dev dbus dbus-daemon dbus-bin
  libcairo2-dev libpng-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-damage0-dev
  libxcb-xfixes0-dev libxcb-composite0-dev libxcb-shape0-dev libxcb-image0-dev libxcb-util-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-wayland
  xserver-xorg-core xserver-xorg-video-dummy xvfb x11-xserver-utils xauth xdotool fonts-dejavu-core
  x11-utils x11-apps trayer openbox
  ffmpeg procps python3
  pkexec
  pipewire
  pipewire-bin
  pipewire-pulse
  wireplumber
  libpipewire-0.3-dev
  gstreamer1.0-pipewire
  gstreamer1.0-tools
  desktop-file-utils
  appstream lintian man-db
  libwayland-dev libglib2.0-dev libgdk-pixbuf-2.0-dev librsvg2-common gsettings-desktop-schemas
  xdg-desktop-portal mutter xwayland xdg-desktop-portal-gnome gnome-shell
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gir1.2-gtk-4.0 python3-gi python3-dbus
  libglib2.0-bin util-linux
  systemd
  kwin-wayland xdg-desktop-portal-kde qtwayland5 plasma-workspace qml-module-qtquick2
  qml-module-qtquick-window2 qml-module-qtquick-layouts qml-module-qtquick-controls2
  qml-module-org-kde-kirigami2 qml-module-org-kde-pipewire plasma-wayland-protocols libwayland-bin
  sway xdg-desktop-portal-wlr
  chromium
)

if [ "$(id -u)" -eq 0 ]; then
  run() { "$@"; }
else
  run() { sudo "$@"; }
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

# Where they cannot be installed from here: which ones, and the command for an administrator.
cannot_install() {
  echo "install-deps: these packages are missing: ${missing[*]}" >&2
  echo "install-deps: $1; as root, install them with:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}
if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
  cannot_install "there is no sudo here"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
run apt-get update -q || cannot_install "apt-get update failed"
run apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  cannot_install "apt-get install failed"
