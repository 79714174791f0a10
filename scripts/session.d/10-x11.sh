# Sourced by test-session.sh: a headless Xorg (dummy driver) on a free display, in DISPLAY.
# Skipped where LUMIVANE_NO_X=1. Needs root for Xorg; without it, Xvfb is the fallback, with one
# screen of LUMIVANE_XVFB_SCREEN (default 1920x1080x24).

start_x11() {
  local config
  config="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/resources/test/xorg-dummy.conf"
  local fdfile="$session_dir/x-display"
  local server
  if [ "$(id -u)" -eq 0 ] && command -v Xorg >/dev/null; then
    # -config must be a relative path or one under /etc for a root server: copy it there.
    mkdir -p /etc/X11/lumivane
    cp "$config" /etc/X11/lumivane/xorg-dummy.conf
    Xorg -noreset -nolisten tcp -displayfd 3 -config lumivane/xorg-dummy.conf \
      -logfile "$session_dir/xorg.log" 3>"$fdfile" >"$session_dir/xorg.out" 2>&1 &
    server=Xorg
  else
    Xvfb -noreset -nolisten tcp -displayfd 3 -screen 0 "${LUMIVANE_XVFB_SCREEN:-1920x1080x24}" \
      3>"$fdfile" >"$session_dir/xorg.out" 2>&1 &
    server=Xvfb
  fi
  pids+=("$!")
  for _ in $(seq 1 200); do
    [ -s "$fdfile" ] && break
    sleep 0.05
  done
  if [ ! -s "$fdfile" ]; then
    echo "test-session: $server did not start" >&2
    cat "$session_dir/xorg.out" "$session_dir/xorg.log" 2>/dev/null | tail -n 30 >&2
    exit 1
  fi
  DISPLAY=":$(head -n 1 "$fdfile")"
  export DISPLAY
  export LUMIVANE_X_SERVER="$server"
  if [ "$server" = Xorg ]; then
    # One 1920x1080 display on the first output, primary; tests lay out the others.
    xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary >/dev/null 2>&1 || true
  fi
}

if [ "${LUMIVANE_NO_X:-0}" != 1 ]; then
  start_x11
  # The session is this X server's, also where the suite runs inside a Wayland desktop: the
  # program under test must not take the desktop's portal for its own.
  unset WAYLAND_DISPLAY
  export XDG_SESSION_TYPE=x11
fi
