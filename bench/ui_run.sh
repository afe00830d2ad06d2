#!/usr/bin/env bash
# Benchmarks of the installer's window against a bare SDL program that opens
# the same GL window (bench/ui_bare.cpp), in one Xvfb with Mesa's llvmpipe.
# Never run by the test suite.
#
#   bash bench/ui_run.sh
#   environment:
#     ROUNDS  start-up runs of each program, alternating (default 10)
#     FRAMES  frames of the gallery run (default 600)
#
# Prints raw times, medians, ratios and PASS/FAIL for:
#   1. start-up to the first presented frame: the installer's gallery at most
#      1.5 x the bare program's (median of ROUNDS each). Time runs from just
#      before exec (CLOCK_MONOTONIC, taken by python3 in the process that then
#      execs the program) to the return of the first swap, which both
#      programs note on the same clock (SKYRELM_FRAME_STATS). The end of each
#      start-up step the installer marks (its "step_<name>_us=" lines) is
#      printed beside it, as the median time from exec.
#   2. the installer's own work per gallery frame (from the return of one
#      swap to the start of the next) under a quarter of a 60 Hz frame
#      (4167 us), judged on the 95th percentile of FRAMES - 1 frames. The
#      same span in the main thread's CPU time (which leaves out time the
#      scheduler gave to other processes), the swap interval the driver
#      reported and the time spent in the swap are printed beside it;
#      llvmpipe rasterises at the swap, so that cost is in the swap time.
#   3. peak RSS of that gallery run (/usr/bin/time -v) under 120 MB
#      (120,000,000 bytes).
# One untimed run of each program first fills the file caches. A median of
# an even count is the lower of the two middle values.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=${ROUNDS:-10}
FRAMES=${FRAMES:-600}
PY=/usr/bin/python3

bash scripts/setup.sh release >/dev/null
cmake --build build/release --target skyrelm-ui-bare >/dev/null
INSTALLER=$ROOT/build/release/skyrelm-installer
BARE=$ROOT/build/release/skyrelm-ui-bare

WORK=$(mktemp -d /tmp/skyrelm-uibench.XXXXXX)
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# One X server on a display number it picks itself (-displayfd), so runs
# beside other Xvfb users never collide.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/display" ] && break
  kill -0 "$XVFB_PID" 2>/dev/null || { cat "$WORK/xvfb.log" >&2; echo "ui_run: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$WORK/display" ] || { echo "ui_run: Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display")"
unset SDL_VIDEODRIVER

# Runs a program with SKYRELM_FRAME_STATS=STATS and sets STARTUP_US to the
# microseconds from just before its exec to its first present.
startup_us() {  # stats program args...
  local stats=$1; shift
  rm -f "$stats"
  SKYRELM_FRAME_STATS=$stats "$PY" -c '
import os, sys, time
f = open(sys.argv[1], "w")
f.write("%d\n" % (time.monotonic_ns() // 1000))
f.close()
os.execv(sys.argv[2], sys.argv[2:])' "$stats.start" "$@" >>"$WORK/out.log" 2>&1 ||
    { tail -n 20 "$WORK/out.log" >&2; echo "ui_run: $1 failed" >&2; exit 1; }
  local start first
  start=$(cat "$stats.start")
  first=$(key "$stats" first_present_us)
  [ -n "$first" ] || { echo "ui_run: $1 noted no presented frame in $stats" >&2; exit 1; }
  STARTUP_US=$((first - start))
  STARTUP_START=$start
}
# Appends each start-up step of the last run (microseconds from exec) to
# $WORK/steps/<name>, and keeps the steps' order in $WORK/steps.order.
note_steps() {  # stats program
  mkdir -p "$WORK/steps"
  sed -n 's/^step_\(.*\)_us=\(.*\)$/\1 \2/p' "$1" | while read -r name us; do
    echo $((us - STARTUP_START)) >> "$WORK/steps/$2.$name"
    [ "$2" = bare ] || grep -qx "$name" "$WORK/steps.order" 2>/dev/null || echo "$name" >> "$WORK/steps.order"
  done
}
step_median() {  # program name
  [ -s "$WORK/steps/$1.$2" ] || { echo "-"; return; }
  mapfile -t values < "$WORK/steps/$1.$2"
  median "${values[@]}"
}
key() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "PASS" : "FAIL") }'; }

GALLERY=(--gallery "--log_path=$WORK/installer.log")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

startup_us "$WORK/warm" "$BARE"
startup_us "$WORK/warm" "$INSTALLER" "${GALLERY[@]}" --gallery_frames=1
bare_times=(); ours_times=()
for _ in $(seq "$ROUNDS"); do
  startup_us "$WORK/bare" "$BARE"
  bare_times+=("$STARTUP_US")
  note_steps "$WORK/bare" bare
  startup_us "$WORK/ours" "$INSTALLER" "${GALLERY[@]}" --gallery_frames=1
  ours_times+=("$STARTUP_US")
  note_steps "$WORK/ours" ours
done
bare_swap=$(key "$WORK/bare" swap_interval)
bare_med=$(median "${bare_times[@]}")
ours_med=$(median "${ours_times[@]}")
startup_ratio=$(awk -v a="$ours_med" -v b="$bare_med" 'BEGIN { printf "%.3f", a / b }')

rm -f "$WORK/frames"
SKYRELM_FRAME_STATS=$WORK/frames /usr/bin/time -v -o "$WORK/time.txt" \
  "$INSTALLER" "${GALLERY[@]}" "--gallery_frames=$FRAMES" >>"$WORK/out.log" 2>&1 ||
  { tail -n 20 "$WORK/out.log" >&2; echo "ui_run: the gallery run failed" >&2; exit 1; }
[ -s "$WORK/frames" ] || { echo "ui_run: the gallery run wrote no frame statistics" >&2; exit 1; }
for k in frames swap_interval work_count work_median_us work_p95_us work_max_us \
         work_cpu_median_us work_cpu_p95_us work_cpu_max_us swap_median_us swap_p95_us swap_max_us; do
  printf -v "f_$k" '%s' "$(key "$WORK/frames" "$k")"
done
[ -n "$f_work_p95_us" ] || { echo "ui_run: the gallery run noted no frame after the first" >&2; exit 1; }
peak_kb() { sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"; }
rss_kb=$(peak_kb "$WORK/time.txt")
[ -n "$rss_kb" ] || { echo "ui_run: no peak RSS in /usr/bin/time's output" >&2; exit 1; }
# The floor under it: what SDL, GLX and the GL driver take for the same window.
/usr/bin/time -v -o "$WORK/time-bare.txt" "$BARE" >>"$WORK/out.log" 2>&1
bare_rss_kb=$(peak_kb "$WORK/time-bare.txt")
renderer=$(sed -n 's/^.*OpenGL Render *: //p' "$WORK/installer.log" | head -n1)

echo "UI benchmarks on $DISPLAY (Xvfb 1280x1024x24), renderer: $renderer, $(nproc) cores"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "1. start-up to the first presented frame ($ROUNDS runs each, alternating; microseconds)"
echo "   bare SDL program:  ${bare_times[*]}"
echo "   installer gallery: ${ours_times[*]}"
printf '   median: bare %d us, installer %d us, ratio %s (goal <= 1.5): %s\n' \
  "$bare_med" "$ours_med" "$startup_ratio" "$(verdict "$(awk -v r="$startup_ratio" 'BEGIN { print r <= 1.5 }')")"
echo "   start-up steps, median end of each (us from exec):  bare  installer"
if [ -s "$WORK/steps.order" ]; then
  while read -r name; do
    printf '     %-20s %8s %8s\n' "$name" "$(step_median bare "$name")" "$(step_median ours "$name")"
  done < "$WORK/steps.order"
fi
echo
echo "2. own work per gallery frame ($f_frames frames; $f_work_count after the first; microseconds)"
echo "   swap interval: installer $f_swap_interval, bare program $bare_swap (1 = vsync asked and granted by the driver)"
echo "   work: median $f_work_median_us, p95 $f_work_p95_us, max $f_work_max_us"
echo "   work, main thread CPU time only: median $f_work_cpu_median_us, p95 $f_work_cpu_p95_us, max $f_work_cpu_max_us"
echo "   swap: median $f_swap_median_us, p95 $f_swap_p95_us, max $f_swap_max_us"
printf '   p95 %s us (goal < 4167 us, a quarter of a 60 Hz frame): %s\n' \
  "$f_work_p95_us" "$(verdict "$((f_work_p95_us < 4167))")"
echo
echo "3. peak RSS of the gallery run"
printf '   %d KiB = %.1f MB (goal < 120 MB): %s\n' "$rss_kb" "$(awk -v k="$rss_kb" 'BEGIN { print k * 1024 / 1e6 }')" \
  "$(verdict "$((rss_kb * 1024 < 120000000))")"
echo "   bare SDL program, for reference: $bare_rss_kb KiB"
