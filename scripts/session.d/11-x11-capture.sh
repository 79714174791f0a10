# Sourced by test-session.sh after the X server has started: says at once when the server lacks
# what display and capture tests rely on (RandR 1.5 monitors; MIT-SHM, DAMAGE, XFIXES and
# Composite, without which capture falls back to slower paths), instead of letting the tests
# fail with less clear messages. Tests that change the layout, the root background or EDIDs
# start private servers of their own (tests/support, PrivateXServer).

check_x11_capture() {
  [ -n "${DISPLAY:-}" ] || return 0
  command -v xdpyinfo >/dev/null || return 0
  local extensions
  extensions=$(xdpyinfo -queryExtensions 2>/dev/null) || {
    echo "test-session: the X server at $DISPLAY does not answer" >&2
    return 0
  }
  local name
  for name in RANDR MIT-SHM DAMAGE XFIXES Composite; do
    if ! grep -q "^ *$name " <<<"$extensions"; then
      echo "test-session: the X server at $DISPLAY has no $name extension" >&2
    fi
  done
  local randr
  randr=$(xrandr --version 2>/dev/null | sed -n 's/^Server reports RandR version //p')
  case "$randr" in
    1.[5-9]* | [2-9]*) ;;
    *) echo "test-session: the X server at $DISPLAY reports RandR ${randr:-none}; 1.5 is needed" >&2 ;;
  esac
}

if [ "${LUMIVANE_NO_X:-0}" != 1 ]; then
  check_x11_capture
fi
