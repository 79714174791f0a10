# Sourced by test-session.sh: a PipeWire daemon and its session manager (WirePlumber) on the
# session's D-Bus bus, in a runtime directory of the session's own (XDG_RUNTIME_DIR), so that
# camera tests publish and link nodes without touching the user's desktop. Skipped where
# LUMIVANE_NO_PIPEWIRE=1 or where the daemons are not installed.

start_pipewire() {
  if ! command -v pipewire >/dev/null || ! command -v wireplumber >/dev/null; then
    echo "test-session: pipewire or wireplumber is not installed; no PipeWire daemon" >&2
    return 0
  fi
  export XDG_RUNTIME_DIR="$session_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" "$session_dir/wireplumber-state"
  chmod 700 "$XDG_RUNTIME_DIR"
  pipewire >"$session_dir/pipewire.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    sleep 0.05
  done
  if [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ]; then
    echo "test-session: pipewire did not start" >&2
    tail -n 20 "$session_dir/pipewire.log" >&2 || true
    return 0
  fi
  XDG_STATE_HOME="$session_dir/wireplumber-state" wireplumber >"$session_dir/wireplumber.log" 2>&1 &
  pids+=("$!")
  # Up once it has published its default-nodes metadata.
  for _ in $(seq 1 100); do
    if pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; then
      export LUMIVANE_PIPEWIRE=1
      return 0
    fi
    sleep 0.05
  done
  echo "test-session: wireplumber did not start" >&2
  tail -n 20 "$session_dir/wireplumber.log" >&2 || true
}

if [ "${LUMIVANE_NO_PIPEWIRE:-0}" != 1 ]; then
  start_pipewire
fi
