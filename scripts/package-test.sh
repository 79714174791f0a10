#!/usr/bin/env bash
# The Debian package as a new user makes it: a fresh clone of this checkout's last commit, in
# which the README's install commands run as they stand, in their order (the build's packages,
# the package, `apt install` of it). Then the installed package is tried on this machine: run,
# its manual pages, metadata and licence checked, and removed through Lumivane's own menu
# (tests/package/package_test.sh). Needs root; the package is removed again however it ends.
#
#   scripts/package-test.sh        (LUMIVANE_JOBS: parallel build jobs, default all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "package-test: needs root (it installs into /usr)" >&2; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=${LUMIVANE_JOBS:-$(nproc)}

# The clone sits under the build folder, where a compiler cache keyed on relative paths finds
# the checkout's own builds.
parent="$checkout/build/package-test"
clone="$parent/lumivane"
rm -rf "$parent"
mkdir -p "$parent"
git clone --quiet --no-hardlinks "$checkout" "$clone"
echo "== a fresh clone of $(git -C "$clone" rev-parse --short HEAD) in $clone"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "package-test: the checkout has uncommitted changes; they are not part of this test"
fi

# The README's commands: the first indented block of its "Installing" section.
sed -n '/^## Installing$/,/^## /p' "$clone/README.md" |
  awk '/^    [^ ]/ { print substr($0, 5); found = 1; next } found { exit }' >"$parent/commands"
[ -s "$parent/commands" ] || { echo "package-test: no commands under README's Installing" >&2; exit 1; }

if dpkg-query -W lumivane >/dev/null 2>&1; then
  echo "package-test: lumivane was installed already; it is replaced and removed"
fi
removed_again() {
  local status=$?
  if dpkg-query -W lumivane >/dev/null 2>&1; then
    dpkg --purge lumivane >"$parent/purge.log" 2>&1 || { cat "$parent/purge.log" >&2; status=1; }
  fi
  exit "$status"
}
trap removed_again EXIT

# As a user at a terminal would run them, answering yes where apt asks. Root needs no sudo
# (nor has one on a bare machine).
printf 'APT::Get::Assume-Yes "true";\nDPkg::Lock::Timeout "600";\n' >"$parent/apt.conf"
sudo_shim=
command -v sudo >/dev/null || sudo_shim='sudo() { "$@"; }; '
while IFS= read -r command; do
  echo "== README: $command"
  (cd "$clone" && APT_CONFIG="$parent/apt.conf" bash -euo pipefail -c "$sudo_shim$command" </dev/null) || {
    echo "package-test: FAIL: the README's command failed: $command" >&2
    exit 1
  }
done <"$parent/commands"

bash "$clone/tests/package/package_test.sh" --installed "$clone/build/release"
