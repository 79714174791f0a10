#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite in a private test
# session. Usage: scripts/run-tests.sh [PRESET...]   (default: debug; also release, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug)

bash scripts/install-deps.sh
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  bash scripts/test-session.sh ctest --preset "$preset" -j "$jobs"
done
