#!/usr/bin/env bash
# Builds the Debian package from the release preset and tries it on this machine: installed,
# run, its manual pages and metadata checked, and removed through Lumivane's own menu
# (tests/package/package_test.sh). Needs root; the package is removed again however it ends.
#
#   scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LUMIVANE_JOBS:-$(nproc)}
echo "== release: the Debian package"
cmake --preset release
cmake --build --preset release -j "$jobs" --target package
bash tests/package/package_test.sh build/release
