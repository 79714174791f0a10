# shellcheck shell=bash disable=SC2154
# The pieces of a private Wayland session that the compositor tests share, sourced by each:
# mutter_e2e_test.sh, kwin_e2e_test.sh, sway_e2e_test.sh. The test sets `name` (its prefix in
# messages) and `logs` (the files of its folder shown when it fails) first. Sourcing makes the
# test's folder and stops every process that `start` started when the test ends; a failed
# test's pictures go to $LUMIVANE_TEST_OUTPUT where that is set.

folder=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-${name%_e2e}.XXXXXX")
pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "${logs[@]}"; do
      [ -s "$folder/$log" ] && { echo "--- $log"; tail -n 30 "$folder/$log"; }
    done
    if [ -n "${LUMIVANE_TEST_OUTPUT:-}" ]; then
      mkdir -p "$LUMIVANE_TEST_OUTPUT"
      cp "$folder"/*.png "$LUMIVANE_TEST_OUTPUT/" 2>/dev/null || true
    fi
  fi
  rm -rf "$folder"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "$name: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
within() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# start LOG COMMAND...: in the background, ended with the test, output into LOG in the folder.
start() {
  local log=$1
  shift
  setpriv --pdeathsig KILL -- "$@" >"$folder/$log" 2>&1 &
  pids+=("$!")
}

# The session's own folders under $folder, the runtime folder closed to others; more folders to
# make under $folder may be named (config/..., for example).
private_session_folders() {
  export XDG_RUNTIME_DIR=$folder/runtime
  export XDG_CONFIG_HOME=$folder/config
  export XDG_STATE_HOME=$folder/state
  export XDG_DATA_HOME=$folder/data
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/Lumivane" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
  local more
  for more in "$@"; do mkdir -p "$folder/$more"; done
  chmod 700 "$XDG_RUNTIME_DIR"
}

# The session bus, with the system's services (the portals and the permission store); its
# messages go into portal.log.
start_session_bus() {
  cat >"$folder/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$folder</listen><auth>EXTERNAL</auth>
<standard_session_servicedirs/><policy context="default"><allow send_destination="*"
 eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
BUS
  setpriv --pdeathsig KILL -- dbus-daemon --nofork --nopidfile --config-file="$folder/bus.conf" \
    --print-address=3 3>"$folder/bus-address" >"$folder/portal.log" 2>&1 &
  pids+=("$!")
  within 10 test -s "$folder/bus-address" || fail "the session bus did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

# PipeWire and WirePlumber, once the session manager has made the default metadata.
start_pipewire() {
  start pipewire.log pipewire
  within 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "pipewire did not start"
  XDG_STATE_HOME=$folder/wireplumber start wireplumber.log wireplumber
  within 20 sh -c 'pw-cli ls Metadata | grep -q "metadata.name = \"default\""' ||
    fail "wireplumber did not start"
}
