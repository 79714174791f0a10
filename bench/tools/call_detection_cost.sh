#!/usr/bin/env bash
# What call detection costs in lumivane-reader's PipeWire camera, and how soon it answers. Run it
# inside scripts/test-session.sh (its PipeWire daemons and bus):
#
#   bash scripts/test-session.sh bash bench/tools/call_detection_cost.sh [BUILD_DIR] [SECONDS]
#
# Prints: the detector thread's CPU (clock ticks) and wake-ups (context switches) while nobody
# uses the camera for SECONDS (default 60), beside the whole reader's with and without detection;
# the same while a program streams the camera at 15 frames a second; the time from a call
# program's start to state 1 and from its microphone's end to no call (five rounds); and the
# time to detect a call among a burst of 200 recording programs.
set -euo pipefail
build=${1:-build/release}
seconds=${2:-60}
reader="$build/tools/lumivane-reader/lumivane-reader"
demo="$build/tools/demo/lumivane-demo"
callstate="$build/tools/lumivane-callstate/lumivane-callstate"
for program in "$reader" "$demo" "$callstate"; do
  [ -x "$program" ] || { echo "call_detection_cost: $program is missing" >&2; exit 1; }
done
[ "${LUMIVANE_PIPEWIRE:-0}" = 1 ] || { echo "call_detection_cost: run it inside scripts/test-session.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-call-cost.XXXXXX")
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "$1/stat"; }
wakeups() { awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "$1/status"; }
thread_of() {
  local task
  for task in /proc/"$1"/task/*; do [ "$(cat "$task/comm")" = "$2" ] && echo "$task"; done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_until() {  # up to 30 s
  local tries=6000
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { echo "call_detection_cost: timed out: $*" >&2; exit 1; }
    sleep 0.005
  done
}
in_call() { [ "$("$callstate" query 2>/dev/null)" = 1 ]; }
no_call() { ! "$callstate" query >/dev/null 2>&1; }

"$reader" --keep-running --pipewire >"$work/with.log" 2>&1 &
with=$!
pids+=("$with")
"$reader" --keep-running --pipewire "Without detection" --no-call-detection >"$work/without.log" 2>&1 &
without=$!
pids+=("$without")
wait_until grep -q "published the PipeWire camera" "$work/with.log"
wait_until grep -q "published the PipeWire camera" "$work/without.log"
sleep 1
detector=$(thread_of "$with" lv-call-detect)
[ -n "$detector" ] || { echo "call_detection_cost: no detector thread" >&2; exit 1; }

measure() {  # LABEL [readers]: the detector thread (and both readers) over $seconds
  local t0 w0 a0 b0 readers=""
  t0=$(ticks "$detector") w0=$(wakeups "$detector")
  a0=$(ticks /proc/"$with") b0=$(ticks /proc/"$without")
  sleep "$seconds"
  if [ "${2:-}" = readers ]; then
    readers="; reader with detection $(($(ticks /proc/"$with") - a0)) ticks, without"
    readers+=" $(($(ticks /proc/"$without") - b0)) ticks"
  fi
  echo "$1, $seconds s: detector thread $(($(ticks "$detector") - t0)) ticks," \
    "$(($(wakeups "$detector") - w0)) wake-ups$readers (a tick is 1/$(getconf CLK_TCK) s)"
}
measure "camera unused" readers

"$demo" call --camera lumivane-camera </dev/null >"$work/viewer.log" 2>&1 &
viewer=$!
pids+=("$viewer")
wait_until grep -q "camera streaming" "$work/viewer.log"
measure "camera streamed at 15 fps"
kill "$viewer"

"$demo" microphone lumivane-bench-microphone >"$work/microphone.log" 2>&1 &
pids+=("$!")
wait_until grep -q "microphone lumivane-bench-microphone" "$work/microphone.log"
for round in 1 2 3 4 5; do
  rm -f "$work/call.in"
  mkfifo "$work/call.in"
  exec 7<>"$work/call.in"
  start=$(now_ms)
  "$demo" call --camera lumivane-camera --microphone lumivane-bench-microphone <&7 >/dev/null 2>&1 &
  call=$!
  pids+=("$call")
  wait_until in_call
  live=$(now_ms)
  echo "microphone off" >&7
  off=$(now_ms)
  wait_until no_call
  idle=$(now_ms)
  echo "round $round: call program started -> state 1 in $((live - start)) ms;" \
    "microphone off -> no call in $((idle - off)) ms"
  kill "$call"
  exec 7>&-
  sleep 0.5
done

burst=200
t0=$(ticks "$detector")
start=$(now_ms)
for _ in $(seq 1 $burst); do
  "$demo" call --microphone lumivane-bench-microphone </dev/null >/dev/null 2>&1 &
  pids+=("$!")
done
links() { [ "$(pw-cli ls Link 2>/dev/null | grep -c 'Interface:Link')" -ge $burst ]; }
wait_until links
echo "a burst of $burst recording programs (a client, a node and a link each): linked in" \
  "$(($(now_ms) - start)) ms, detector thread $(($(ticks "$detector") - t0)) ticks for it"
start=$(now_ms)
"$demo" call --camera lumivane-camera --microphone lumivane-bench-microphone </dev/null >/dev/null 2>&1 &
pids+=("$!")
wait_until in_call
echo "among them, a call program started -> state 1 in $(($(now_ms) - start)) ms"
