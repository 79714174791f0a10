#!/usr/bin/env bash
# The Debian package as a user meets it, on this machine: lintian, `apt-get install ./….deb`, the
# installed programs serving a frame in a private session, the manual pages and the AppStream
# metadata, then "More > Uninstall" in the installed Lumivane's tray menu (pkexec is a stand-in
# that runs its argument vector): refused while the package database is locked and while
# another package depends on Lumivane, each time with the package manager's reason shown and
# nothing removed; then, after some of its files were removed by hand, the package removed with
# none of its files left. Whatever happens, the package is removed again at the end.
# Needs root: it installs into /usr. With --installed, the package was installed already (by the
# README's own command, in scripts/package-test.sh) and must be the one in BUILD_DIR.
#
#   tests/package/package_test.sh [--installed] BUILD_DIR
#                                 (BUILD_DIR holds lumivane_<version>_<arch>.deb)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
preinstalled=
if [ "${1:-}" = --installed ]; then
  preinstalled=1
  shift
fi
build_dir=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package_test: needs root (it installs into /usr)" >&2; exit 1; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
deb="$build_dir/lumivane_${version}_$(dpkg --print-architecture).deb"
[ -s "$deb" ] || { echo "package_test: no $deb; build it with --target package" >&2; exit 1; }

work=$(mktemp -d /tmp/lumivane-package-test.XXXXXX)
passed=0 failed=0
ok() {
  echo "package_test: ok: $*"
  passed=$((passed + 1))
}
fail() {
  echo "package_test: FAIL: $*" >&2
  failed=$((failed + 1))
}
known() { dpkg-query -W "$1" >/dev/null 2>&1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }

finish() {
  local status=$?
  for package in lumivane-dependent-test lumivane; do
    if known "$package"; then
      dpkg --purge "$package" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
    fi
  done
  known lumivane && echo "package_test: lumivane could not be removed again" >&2 && status=1
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# lintian: errors fail, the rest is listed.
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  ok "lintian finds no error ($(grep -c '^W: ' "$work/lintian.log" || true) warnings)"
else
  fail "lintian"
fi
grep -E '^[EW]: ' "$work/lintian.log" || true

if [ -n "$preinstalled" ]; then
  if installed lumivane && [ "$(dpkg-query -W -f='${Version}' lumivane)" = "$version" ]; then
    ok "lumivane $version is installed"
  else
    fail "lumivane $version is not installed: $(dpkg-query -W -f='${Status} ${Version}' lumivane 2>&1)"
    exit 1
  fi
else
  known lumivane && echo "package_test: lumivane was installed already; it is replaced and removed"
  if apt-get install -y -q -o DPkg::Lock::Timeout=600 "$deb" >"$work/install.log" 2>&1 &&
    installed lumivane; then
    ok "apt-get install $(basename "$deb")"
  else
    cat "$work/install.log" >&2
    fail "apt-get install"
    exit 1
  fi
fi
dpkg-query -L lumivane >"$work/files"
for path in /usr/bin/lumivane /usr/bin/lumivane-reader /usr/bin/lumivane-callstate \
  /usr/share/lumivane/uninstall.py /usr/share/applications/org.lumivane.Lumivane.desktop \
  /usr/share/metainfo/org.lumivane.Lumivane.metainfo.xml /usr/lib/systemd/user/lumivane-camera.service; do
  grep -qxF "$path" "$work/files" || fail "the package has no $path"
done
grep -q install_manifest "$work/files" && fail "the package carries an install manifest"

# Manual pages and metadata, as installed.
for page in lumivane lumivane-reader lumivane-callstate; do
  if [ "$(man -w "$page" 2>/dev/null)" = "/usr/share/man/man1/$page.1.gz" ] &&
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "/usr/share/man/man1/$page.1.gz" \
      >"$work/$page.txt" 2>"$work/$page.warnings" && [ ! -s "$work/$page.warnings" ] &&
    grep -q "^NAME" "$work/$page.txt"; then
    ok "man $page renders"
  else
    cat "$work/$page.warnings" >&2
    fail "man $page"
  fi
done
if appstreamcli validate --no-net /usr/share/metainfo/org.lumivane.Lumivane.metainfo.xml \
  >"$work/appstream.log" 2>&1; then
  ok "appstreamcli validate --no-net"
else
  cat "$work/appstream.log" >&2
  fail "appstreamcli validate"
fi
bugtracker=$(sed -n 's/^LUMIVANE_BUGTRACKER_URL:STRING=//p' "$build_dir/CMakeCache.txt")
if python3 "$source_dir/tests/install/licence_check.py" --prefix /usr --source "$source_dir" \
  --bugtracker "$bugtracker"; then
  ok "the licence: copyright file, AppStream metadata, LICENSE"
else
  fail "the licence"
fi
if desktop-file-validate /usr/share/applications/org.lumivane.Lumivane.desktop; then
  ok "desktop-file-validate"
else
  fail "desktop-file-validate"
fi

# uninstall.py run by hand hands a package's removal to apt-get, which asks first (and, with no
# one to answer, removes nothing); it deletes no file of the package itself.
/usr/share/lumivane/uninstall.py </dev/null >"$work/by-hand.log" 2>&1 || true
if grep -q "belongs to the package lumivane; it is removed with: apt-get remove lumivane" \
  "$work/by-hand.log" && installed lumivane && [ -x /usr/share/lumivane/uninstall.py ] &&
  [ -x /usr/bin/lumivane ]; then
  ok "uninstall.py by hand leaves the removal to apt-get"
else
  cat "$work/by-hand.log" >&2
  fail "uninstall.py by hand"
fi

# A package that depends on Lumivane, for the refusal.
mkdir -p "$work/dependent/DEBIAN"
cat >"$work/dependent/DEBIAN/control" <<TEXT
Package: lumivane-dependent-test
Version: 1.0
Architecture: all
Maintainer: Lumivane tests <tests@lumivane.org>
Depends: lumivane
Description: depends on lumivane
 For the package test of Lumivane only.
TEXT
dpkg-deb --build "$work/dependent" "$work/dependent.deb" >/dev/null

# The stand-in pkexec: notes each use, then runs its argument vector as root.
mkdir -p "$work/bin"
cat >"$work/bin/pkexec" <<TEXT
#!/bin/sh
printf '%s\n' "\$*" >>"$work/pkexec.used"
exec "\$@"
TEXT
chmod +x "$work/bin/pkexec"

export PACKAGE_TEST_WORK=$work PACKAGE_TEST_DEPENDENT="$work/dependent.deb"
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" bash "$source_dir/scripts/test-session.sh" \
  bash "$source_dir/tests/package/package_session.sh" >"$work/session.log" 2>&1 || true
cat "$work/session.log"
passed=$((passed + $(grep -c '^package_test: ok: ' "$work/session.log" || true)))
failed=$((failed + $(grep -c '^package_test: FAIL: ' "$work/session.log" || true)))
grep -q '^package_test: session done$' "$work/session.log" || fail "the session did not finish"

# Removed through the menu: no record and none of its files left.
if ! known lumivane && ! dpkg -s lumivane >/dev/null 2>&1; then
  ok "dpkg -s lumivane: not installed"
else
  fail "lumivane is still known to dpkg: $(dpkg-query -W -f='${Status}' lumivane 2>&1)"
fi
left=()
while read -r path; do
  # Its files, and the folders that are its alone (shared ones such as /usr/bin stay).
  if [ -e "$path" ] && { [ ! -d "$path" ] || [[ "$path" == *lumivane* ]]; }; then left+=("$path"); fi
done <"$work/files"
if [ ${#left[@]} -eq 0 ]; then ok "none of the package's files remain"; else fail "left: ${left[*]}"; fi

echo "package_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
