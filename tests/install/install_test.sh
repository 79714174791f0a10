#!/usr/bin/env bash
# Installs the build tree into a temporary prefix (outside the build tree, so that the installed
# program cannot fall back on the build tree's data) and checks the installed tree. With
# --with-app, also runs the installed `lumivane` and the build tree's one, each in a private
# session (bus, X server, tray host), and checks that both found their images.
#
#   install_test.sh --source DIR --build DIR [--with-app BUILD_TREE_LUMIVANE]
set -euo pipefail

source_dir= build_dir= app=
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_dir=$2; shift 2 ;;
    --build) build_dir=$2; shift 2 ;;
    --with-app) app=$2; shift 2 ;;
    *) echo "install_test: unknown argument $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/lumivane-install-test.XXXXXX)
# cmake --install rewrites the build tree's install manifest: keep the one of a real installation.
manifest="$build_dir/install_manifest.txt"
[ -e "$manifest" ] && cp -p "$manifest" "$work/kept-manifest"
restore() {
  if [ -e "$work/kept-manifest" ]; then mv -f "$work/kept-manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
# A blank in the prefix: the desktop entries must quote the program's path.
prefix="$work/pre fix"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
}
cp "$manifest" "$work/manifest"

executables=(bin/lumivane-reader bin/lumivane-callstate)
[ -n "$app" ] && executables+=(bin/lumivane)
[ -e "$source_dir/resources/uninstall.py" ] && executables+=(share/lumivane/uninstall.py)
for file in "${executables[@]}"; do
  [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
files=(
  share/lumivane/icon.png share/lumivane/light_regular.png share/lumivane/light_pressed.png
  share/applications/org.lumivane.Lumivane.desktop
  share/lumivane/autostart/org.lumivane.Lumivane.desktop
  share/icons/hicolor/256x256/apps/org.lumivane.Lumivane.png
  share/icons/hicolor/22x22/status/lumivane-live-symbolic.png
  share/icons/hicolor/scalable/status/lumivane-paused-symbolic.svg
  share/lumivane/icons/hicolor/index.theme
  share/lumivane/icons/hicolor/22x22/status/lumivane-idle-symbolic.png
  share/metainfo/org.lumivane.Lumivane.metainfo.xml
  share/man/man1/lumivane-reader.1.gz share/man/man1/lumivane-callstate.1.gz
  share/doc/lumivane/copyright share/doc/lumivane/changelog.gz
)
[ -n "$app" ] && files+=(share/man/man1/lumivane.1.gz)
for file in "${files[@]}"; do
  [ -s "$prefix/$file" ] || fail "$file is not installed"
done
for image in icon light_regular light_pressed; do
  cmp -s "$source_dir/resources/$image.png" "$prefix/share/lumivane/$image.png" ||
    fail "share/lumivane/$image.png differs from resources/$image.png"
done

# A start with the session says nothing; one from the menu says it is ready.
for entry in share/applications/org.lumivane.Lumivane.desktop: \
  share/lumivane/autostart/org.lumivane.Lumivane.desktop:' --autostart'; do
  arguments=${entry#*:}
  entry=${entry%%:*}
  [ -s "$prefix/$entry" ] || continue
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/$entry" || fail "$entry does not validate"
  fi
  exec_line=$(grep '^Exec=' "$prefix/$entry" || true)
  [ "$exec_line" = "Exec=\"$prefix/bin/lumivane\"$arguments" ] ||
    fail "$entry: '$exec_line' does not name the installed program"
done
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/share/metainfo/org.lumivane.Lumivane.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log" >&2; fail "the AppStream metadata does not validate"; }
fi
# The licence: the copyright file, the metadata's licences, screenshot and bug tracker, LICENSE.
bugtracker=$(sed -n 's/^LUMIVANE_BUGTRACKER_URL:STRING=//p' "$build_dir/CMakeCache.txt")
python3 "$source_dir/tests/install/licence_check.py" --prefix "$prefix" --source "$source_dir" \
  --bugtracker "$bugtracker" || fail "the licence is not stated as it should be (see above)"
grep -qx 'X-GNOME-Autostart-enabled=true' "$prefix/share/lumivane/autostart/org.lumivane.Lumivane.desktop" ||
  fail "the autostart entry is not enabled for autostart"

# Every installed file is in the manifest (an uninstaller removes what it lists): the one the
# installation keeps in the prefix where there is one, else CMake's in the build tree.
kept_manifest="$prefix/share/lumivane/install_manifest.txt"
tab=$'\t'
for file in "${executables[@]}" "${files[@]}"; do
  if [ -e "$kept_manifest" ]; then
    grep -qxF "file$tab$prefix/$file" "$kept_manifest" || fail "$file is missing from $kept_manifest"
  else
    grep -qxF "$prefix/$file" "$work/manifest" || fail "$file is missing from install_manifest.txt"
  fi
done

# Runs one lumivane until a reader has its first frame, then ends it; its log must not say that
# an image could not be loaded.
run_app() {
  local program=$1 name=$2
  local log="$work/$name.log"
  LUMIVANE_PROGRAM=$program LUMIVANE_WORK=$work XDG_CONFIG_HOME="$work/config-$name" \
    XDG_STATE_HOME="$work/state-$name" READER="$build_dir/tools/lumivane-reader/lumivane-reader" \
    bash "$source_dir/scripts/test-session.sh" bash -c '
      "$LUMIVANE_PROGRAM" &
      app=$!
      status=0
      "$READER" --quiet --find-timeout 20 --png "$LUMIVANE_WORK/frame.png" || status=$?
      kill -TERM "$app" 2>/dev/null || true
      wait "$app" || status=$?
      exit "$status"' >"$log" 2>&1 || fail "$name: the program or its reader failed (see below)"
  [ -z "${INSTALL_TEST_VERBOSE:-}" ] || cat "$log"
  if grep -q 'Could not load the image' "$log"; then
    fail "$name: images not found"
  fi
  if [ "$failures" -gt 0 ]; then
    sed "s/^/  $name| /" "$log" >&2
  fi
}

if [ -n "$app" ]; then
  run_app "$prefix/bin/lumivane" installed
  run_app "$app" build-tree
fi

if [ "$failures" -gt 0 ]; then
  echo "install_test: $failures failures" >&2
  exit 1
fi
echo "install_test: installed tree and data lookup as expected"
