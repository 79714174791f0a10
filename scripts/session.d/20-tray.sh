# Sourced by test-session.sh after the X server: a tray host (trayer) on the session's display,
# so that the tray icon has a place to show, and xdotool to drive the pointer. Skipped where
# there is no X display, where LUMIVANE_NO_TRAY=1, or where trayer is not installed.

start_tray_host() {
  if ! command -v trayer >/dev/null; then
    echo "test-session: trayer is not installed; no tray host" >&2
    return 0
  fi
  # Top right of the primary display, as small as its icons and see-through, so that tests
  # capturing the shared display see the desktop there.
  trayer --edge top --align right --monitor primary --widthtype request --height 32 \
    --SetDockType true --transparent true --alpha 255 --expand true \
    >"$session_dir/trayer.log" 2>&1 &
  pids+=("$!")
  # Up once its panel window exists.
  for _ in $(seq 1 100); do
    if command -v xdotool >/dev/null && xdotool search --classname panel >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "test-session: trayer did not show its panel" >&2
  tail -n 20 "$session_dir/trayer.log" >&2 || true
}

if [ -n "${DISPLAY:-}" ] && [ "${LUMIVANE_NO_TRAY:-0}" != 1 ]; then
  start_tray_host
fi
