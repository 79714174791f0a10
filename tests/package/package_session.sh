#!/usr/bin/env bash
# Run by package_test.sh inside a private session (bus, headless X server, tray host): the
# installed Lumivane serves a frame to the installed reader, then its tray menu's "Uninstall"
# is chosen three times: while the package database is locked, while another package depends
# on Lumivane, and after some of its files were removed by hand, when it says that it was
# removed and quits. Says "package_test: ok: …" or
# "package_test: FAIL: …" for each check and "package_test: session done" at its end.
set -euo pipefail
work=$PACKAGE_TEST_WORK
pids=()
ok() { echo "package_test: ok: $*"; }
fail() { echo "package_test: FAIL: $*"; }
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while [ $tries -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}
logged() { grep -qF -- "$1" "$work/lumivane.log"; }
# The process has ended (a child not yet waited for stays as a zombie, state Z).
ended() { [ ! -e "/proc/$1/stat" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat")" = Z ]; }
count_logged() { grep -cF -- "$1" "$work/lumivane.log" || true; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }

# The installed programs, the stand-in pkexec first on Lumivane's PATH.
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
PATH="$work/bin:$PATH" /usr/bin/lumivane >"$work/lumivane.log" 2>&1 &
pids+=("$!")
lumivane_pid=$!
if timeout 30 /usr/bin/lumivane-reader --quiet --find-timeout 20 --png "$work/frame.png" &&
  [ "$(od -An -tu1 -j16 -N8 "$work/frame.png" | tr -s ' ')" = " 0 0 5 0 0 0 2 208" ]; then
  ok "/usr/bin/lumivane serves a 1280x720 frame to /usr/bin/lumivane-reader"
else
  fail "no frame from the installed programs: $(tail -n 3 "$work/lumivane.log")"
fi
# A reader that stays: the tray icon shows while one is connected.
/usr/bin/lumivane-reader --quiet --keep-running --output /dev/null 2>"$work/reader.log" &
pids+=("$!")

windows() { xdotool search --onlyvisible --classname lumivane 2>/dev/null | wc -l; }
icon_alone() { [ "$(windows)" -eq 1 ]; }
menu_open() { [ "$(windows)" -ge 2 ]; }
dialog() { xdotool search --onlyvisible --name '^Uninstall Lumivane$' 2>/dev/null | head -n 1; }
dialog_shown() { [ -n "$(dialog)" ]; }
dialog_gone() { [ -z "$(dialog)" ]; }
# "More > Uninstall" from the tray icon, then "Uninstall" in the confirmation.
choose_uninstall() {
  # The icon alone: no menu or dialog left from before.
  wait_for 20 icon_alone || { fail "no tray icon alone ($(windows) windows)"; return 1; }
  local icon
  icon=$(xdotool search --onlyvisible --classname lumivane | head -n 1)
  xdotool mousemove --sync --window "$icon" 8 8 click 1
  wait_for 10 menu_open || { fail "the tray menu did not open"; return 1; }
  # Select Display, Frame Adjust, Live Outside Calls, Pause Sharing, Check for Updates..., More;
  # in More, Send Feedback, then Uninstall.
  xdotool key --delay 100 Down Down Down Down Down Down Right Down Return
  wait_for 10 dialog_shown || { fail "no confirmation"; return 1; }
  # Cancel is the default: the next button is Uninstall. (No window manager gives the dialog
  # the focus.)
  xdotool windowfocus --sync "$(dialog)"
  xdotool key --delay 100 Tab Return
}
# A notice (a failure, or the removal), dismissed once shown.
dismiss_notice() {
  wait_for 20 dialog_shown || { fail "no notice"; return 1; }
  xdotool windowfocus --sync "$(dialog)"
  xdotool key Return
  wait_for 10 dialog_gone
}

# 1. The package database locked by another program: apt-get says so, nothing is removed.
python3 -c 'import fcntl, time
f = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(300)' >"$work/lock.log" &
pids+=("$!")
locker=$!
wait_for 10 grep -q locked "$work/lock.log"
if choose_uninstall && wait_for 60 logged "Could not remove the package lumivane" && dismiss_notice; then
  if logged "Could not get lock /var/lib/dpkg/lock-frontend" && installed lumivane &&
    [ -x /usr/bin/lumivane-reader ]; then
    ok "a locked package database: apt-get's message shown, nothing removed"
  else
    fail "locked database: $(tail -n 3 "$work/lumivane.log")"
  fi
else
  fail "locked database: the uninstall did not end as expected: $(tail -n 5 "$work/lumivane.log")"
fi
kill "$locker" && wait "$locker" 2>/dev/null || true

# 2. Another package depends on Lumivane: refused before apt-get runs.
dpkg -i "$PACKAGE_TEST_DEPENDENT" >"$work/dependent.log" 2>&1 || cat "$work/dependent.log"
uses=$(wc -l <"$work/pkexec.used" 2>/dev/null || echo 0)
refusals=$(count_logged "Could not remove the package lumivane")
refused_again() { [ "$(count_logged "Could not remove the package lumivane")" -gt "$refusals" ]; }
if choose_uninstall && wait_for 60 refused_again &&
  dismiss_notice; then
  if logged "Other packages depend on lumivane: lumivane-dependent-test" &&
    installed lumivane && installed lumivane-dependent-test &&
    [ "$(wc -l <"$work/pkexec.used" 2>/dev/null || echo 0)" -eq "$uses" ]; then
    ok "a package that depends on lumivane: refused, nothing removed"
  else
    fail "dependent package: $(tail -n 3 "$work/lumivane.log")"
  fi
else
  fail "dependent package: the uninstall did not end as expected: $(tail -n 5 "$work/lumivane.log")"
fi
dpkg --purge lumivane-dependent-test >/dev/null

# 3. Files removed by hand, the uninstaller among them: the package manager still removes the
# package, and the uninstaller says what it found.
rm -f /usr/bin/lumivane-callstate /usr/share/man/man1/lumivane-callstate.1.gz \
  /usr/share/lumivane/uninstall.py
if choose_uninstall && wait_for 120 logged "The package lumivane was removed"; then
  if logged "3 of the" && logged "are missing already" &&
    grep -qxF "/usr/bin/apt-get remove --yes lumivane" "$work/pkexec.used"; then
    ok "the menu's Uninstall removed the package with apt-get remove through pkexec"
  else
    fail "removal: $(tail -n 5 "$work/lumivane.log")"
  fi
  # Its files are gone: it says so, and once that is dismissed it ends by itself with status 0
  # (not through the SIGTERM below, which also ends it with status 0).
  if dismiss_notice; then
    if wait_for 60 ended "$lumivane_pid"; then
      status=0
      wait "$lumivane_pid" || status=$?
    else
      status="still running"
    fi
    if [ "$status" = "still running" ]; then
      fail "after the removal Lumivane went on running: $(tail -n 3 "$work/lumivane.log")"
    elif [ "$status" -eq 0 ] && logged "Lumivane was uninstalled; quitting"; then
      ok "after the removal Lumivane said so and quit with status 0"
    else
      fail "after the removal Lumivane ended with status $status: $(tail -n 3 "$work/lumivane.log")"
    fi
  else
    fail "no notice that Lumivane was uninstalled: $(tail -n 3 "$work/lumivane.log")"
  fi
else
  fail "the menu's Uninstall did not remove the package: $(tail -n 5 "$work/lumivane.log")"
fi
kill -TERM "$lumivane_pid" 2>/dev/null || true
wait "$lumivane_pid" 2>/dev/null || true
echo "--- lumivane's log"
cat "$work/lumivane.log"
echo "package_test: session done"
