#!/usr/bin/env bash
# The camera units land where the user's systemd manager looks for them, for each kind of
# prefix: the user's own ~/.local, and /usr/local and /usr (staged with DESTDIR, so that nothing
# is installed into the system). The folders systemd --user searches come from
# `systemd-analyze --user unit-paths`, computed for a home of the test's own.
#
#   unit_folder_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-unit-folder.XXXXXX")
manifest="$build_dir/install_manifest.txt"
[ -e "$manifest" ] && cp -p "$manifest" "$work/kept-manifest"
restore() {
  if [ -e "$work/kept-manifest" ]; then mv -f "$work/kept-manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
home="$work/home"
mkdir -p "$home"
# The search path of a user with that home and no XDG_* variables of their own.
env -i HOME="$home" PATH="$PATH" systemd-analyze --user unit-paths >"$work/unit-paths"

failures=0
# PREFIX EXPECTED_FOLDER [DESTDIR]
check() {
  local prefix=$1 expected=$2 destdir=${3:-}
  rm -rf "$work/stage"
  DESTDIR=$destdir cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install --prefix $prefix failed" >&2
    failures=$((failures + 1))
    return
  }
  local unit
  for unit in lumivane-camera.service lumivane-v4l2@.service; do
    if [ ! -s "$destdir$expected/$unit" ]; then
      echo "FAIL: --prefix $prefix: no $expected/$unit; the units went to:" >&2
      find "$destdir${prefix}" -name "$unit" >&2 || true
      failures=$((failures + 1))
    fi
  done
  if ! grep -qxF "$expected" "$work/unit-paths"; then
    echo "FAIL: --prefix $prefix: systemd --user does not look in $expected" >&2
    failures=$((failures + 1))
  fi
  grep -qs "^ExecStart=${prefix%/}/bin/lumivane-reader " "$destdir$expected/lumivane-camera.service" ||
    { echo "FAIL: --prefix $prefix: the unit does not start ${prefix%/}/bin/lumivane-reader" >&2; failures=$((failures + 1)); }
}
check "$home/.local" "$home/.local/share/systemd/user"
check "$home/.local/" "$home/.local/share/systemd/user"
check /usr/local /usr/local/lib/systemd/user "$work/stage"
check /usr /usr/lib/systemd/user "$work/stage"

if [ "$failures" -gt 0 ]; then
  echo "unit_folder_test: $failures failures" >&2
  exit 1
fi
echo "unit_folder_test: the units are where systemd --user looks, for each prefix"
