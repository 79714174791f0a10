#!/usr/bin/env bash
# Runs the headless demo through scripts/run.sh (its own session and X server settings) against
# this build tree and checks what it leaves: three 1280 x 720 pictures that differ as the steps
# say, a 15-frame Y4M clip, the summary line, the display choice made through the tray menu, and
# no process of the demo left running.
#
# Run by root, the demo uses Xorg's dummy driver; run by anyone else, Xvfb with run.sh's screen.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d /tmp/lumivane-demo-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
output="$work/out"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every process of the demo inherits this TMPDIR, which tells them from other tests' processes.
mkdir -p "$work/tmp"
if ! TMPDIR="$work/tmp" bash "$source_dir/scripts/run.sh" --demo --no-deps \
  --build-dir "$build_dir" --output "$output" >"$work/demo.out" 2>&1; then
  cat "$work/demo.out" >&2
  for log in "$output"/logs/*.log; do
    if [ -e "$log" ]; then sed "s/^/  $(basename "$log")| /" "$log" >&2; fi
  done
  echo "FAIL: the demo failed" >&2
  exit 1
fi

# Width and height of a PNG, from its header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for picture in idle live-display-1 live-display-2; do
  file="$output/$picture.png"
  if [ ! -s "$file" ]; then
    fail "$picture.png is missing"
  elif [ "$(png_size "$file")" != 1280x720 ]; then
    fail "$picture.png is $(png_size "$file"), not 1280x720"
  fi
done
# The call changes the picture from idle to live, the choice from one display to the other.
cmp -s "$output/idle.png" "$output/live-display-1.png" && fail "the call did not change the picture"
cmp -s "$output/live-display-1.png" "$output/live-display-2.png" &&
  fail "choosing the second display did not change the picture"

header=$(head -c 100 "$output/clip.y4m" | head -n 1)
[[ "$header" == "YUV4MPEG2 W1280 H720 F15:1"*"C422"* ]] || fail "clip.y4m header: $header"
# Each frame: "FRAME" and a line end, then 1280 x 720 x 2 bytes of samples.
size=$(stat -c %s "$output/clip.y4m")
expected=$((${#header} + 1 + 15 * (6 + 1280 * 720 * 2)))
[ "$size" -eq "$expected" ] || fail "clip.y4m is $size bytes, not the $expected of 15 frames"

summary=$(grep '^frames ' "$work/demo.out" | tail -n 1)
[[ "$summary" =~ ^frames\ [0-9]+\ in\ [0-9.]+\ s\ \([0-9.]+\ fps\)\;\ latency.*median\ [0-9]+\ ms,\ 95th\ percentile\ [0-9]+\ ms\ \(([0-9]+)\ changes\)$ ]] ||
  fail "no summary line: $summary"
[ "${BASH_REMATCH[1]:-0}" -gt 0 ] || fail "the meter saw no screen change: $summary"
grep -qx "$summary" "$output/summary.txt" || fail "summary.txt does not hold the summary"

grep -q "Did want to select display at index : 1" "$output/logs/lumivane.log" ||
  fail "the second display was not chosen through the menu"
grep -q "Assistant stopped..." "$output/logs/lumivane.log" || fail "Lumivane did not end through its termination path"
grep -q "^run.sh: demo finished in [0-9]* s; results in $output$" "$work/demo.out" ||
  fail "run.sh did not say where the results are"

# Nothing of the demo is left: no process with the demo's TMPDIR (its session's servers
# included).
sleep 0.5
left=()
for environ in /proc/[0-9]*/environ; do
  if tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF "TMPDIR=$work/tmp"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || left+=("$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "processes of the demo still run: ${left[*]}"

if [ "$failures" -gt 0 ]; then
  cat "$work/demo.out" >&2
  exit 1
fi
echo "demo_test: the demo run by $(id -un) wrote and said what it should"
