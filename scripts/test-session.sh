#!/usr/bin/env bash
# Runs a command inside a private test session: its own D-Bus session bus (and, where the tests
# need one, a headless X server). Every service started here is stopped again when the command
# ends, whether it passed, failed or was interrupted.
#
#   scripts/test-session.sh COMMAND [ARGS...]
set -euo pipefail

session_dir=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-session.XXXXXX")
pids=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$session_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_dbus() {
  dbus-daemon --session --nofork --nopidfile --print-address=3 \
    3>"$session_dir/dbus-address" >"$session_dir/dbus.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    [ -s "$session_dir/dbus-address" ] && break
    sleep 0.05
  done
  if [ ! -s "$session_dir/dbus-address" ]; then
    echo "test-session: dbus-daemon did not start" >&2
    cat "$session_dir/dbus.log" >&2
    exit 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$session_dir/dbus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

start_dbus

# Optional parts of the session, each in its own script so that they can grow independently.
for part in "$(dirname "$0")"/session.d/*.sh; do
  [ -e "$part" ] || continue
  # shellcheck source=/dev/null
  source "$part"
done

"$@"
