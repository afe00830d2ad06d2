#!/usr/bin/env bash
# The update through the installer's window against the same update with the
# headless front end, and the longest frame while the window installs a big
# release. One Xvfb with Mesa's llvmpipe, three nginx mirrors on 127.0.0.1
# without limits. Never run by the test suite.
#
#   bash bench/gui_update.sh [BYTES] [BIG_BYTES]
#     BYTES      the release the two front ends race on (default 300000000)
#     BIG_BYTES  the release of the frame-time run (default 1000000000)
#   environment: ROUNDS (runs of each front end, alternating; default 5),
#                FILES, BIG_FILES (files of each release; default 600, 2000),
#                KEEP (a folder that gets the last runs' logs),
#                TRACE_DIR (where the widget trace the clicks read is written;
#                default the work folder: on the install's file system its
#                writes can wait behind the final flush)
#
# Both releases are realistic products of bench/make_product.py (compress like
# game data). Every run updates a bare copy (the four folders of every install, no files), so it downloads and installs
# the whole release; the folder is removed before each run.
#   1. skyrelm-cli update FOLDER, and skyrelm-installer FOLDER/ clicked
#      through (Welcome: CONTINUE, Check Disk Space: CONTINUE) with xdotool.
#      For each, the install span: from building the install chain ("INS:
#      Start time") to the end of the flush to disk ("INS: Flushed to disk"),
#      both on the log's own clock, the same two lines of the same engine in
#      both front ends. Goal: the median of the ratios window / headless
#      <= 1.1. Also printed: the job alone ("end time: X", the chain's run
#      without the flush), the command's wall time and the window's start to
#      Finish (which includes two clicks).
#   2. one run of the window over BIG_BYTES with SKYRELM_FRAME_STATS (see
#      core/OGL/OGL_window.h): per frame, the time it took to make (busy:
#      work and swap), the whole interval with the waits between frames, and
#      the time the picture stood still between presents. Goal: the longest
#      frame < 50 ms, judged on busy.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BYTES=${1:-300000000}
BIG_BYTES=${2:-1000000000}
ROUNDS=${ROUNDS:-5}
FILES=${FILES:-600}
BIG_FILES=${BIG_FILES:-2000}
PY=/usr/bin/python3

bash scripts/setup.sh release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
INSTALLER=$ROOT/build/release/skyrelm-installer
RIG=$ROOT/scripts/mirror_rig.sh
. scripts/gui_drive.sh

WORK=$(mktemp -d /tmp/skyrelm-guibench.XXXXXX)
chmod 755 "$WORK"
GUI_PID=""
cleanup() {
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$WORK"/*.log "$WORK"/*.out "$WORK/frames" "$KEEP/" 2>/dev/null || true; fi
  if [ -n "$GUI_PID" ] && kill -0 "$GUI_PID" 2>/dev/null; then kill "$GUI_PID" 2>/dev/null || true; wait "$GUI_PID" 2>/dev/null || true; fi
  gui_stop_xvfb
  bash "$RIG" stop "$WORK/rig" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state"
gui_start_xvfb "$WORK"
unset SDL_VIDEODRIVER

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "PASS" : "FAIL") }'; }
# Seconds of the log's clock ("H:MM:SS.mmm LEVEL...") on the first line holding the text.
log_time() {  # file text
  awk -v text="$2" 'index($0, text) { split($1, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"
}
fail() { echo "gui_update: $*" >&2; exit 1; }
# The engine's job time: seconds from building the install chain to its end.
job_time() { sed -n 's/^.*INS: end time: \([0-9.]*\).*/\1/p' "$1" | head -n1 | awk '{ printf "%.3f", $1 }'; }
# Seconds from building the install chain to the end of the flush.
install_span() {
  local start end
  start=$(log_time "$1" "INS: Start time")
  end=$(log_time "$1" "INS: Flushed to disk")
  [ -n "$start" ] && [ -n "$end" ] && awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
key() { sed -n "s/^$1=//p" "$WORK/frames" 2>/dev/null | head -n1; }

# Publishes a realistic release of that size as the rig's final version.
publish() {  # name files bytes
  "$PY" bench/make_product.py "$WORK/product-$1" --files "$2" --bytes "$3" --content realistic >/dev/null
  if [ -e "$WORK/rig/rig.env" ]; then
    bash "$RIG" publish "$WORK/rig" --version "$1" --product "$WORK/product-$1" >/dev/null
  else
    bash "$RIG" start "$WORK/rig" --mirrors 3 --version "$1" --product "$WORK/product-$1" >/dev/null
  fi
  . "$WORK/rig/rig.env"
  export SKYRELM_LOOKUP_URL SKYRELM_TRUSTED_KEYS
  rm -rf "$WORK/product-$1"
  RELEASE_KB=$(du -sk "$RELEASE_DIR" | cut -f1)
}

# A bare copy: the window takes a folder for an install only when it has
# the folders every install has.
fresh_target() {
  rm -rf "$WORK/target"
  mkdir -p "$WORK/target/Airfoils" "$WORK/target/Instructions" "$WORK/target/Output" "$WORK/target/Resources"
  sync
}

# Sets CLI_WALL, CLI_JOB and CLI_SPAN (seconds).
run_cli() {
  fresh_target
  local log=$WORK/cli.log start end
  rm -f "$log"
  start=$(now_us)
  "$CLI" update "$WORK/target" --quiet --log_path="$log" >"$WORK/cli.out" 2>&1 ||
    { cat "$WORK/cli.out" >&2; fail "skyrelm-cli update failed"; }
  end=$(now_us)
  CLI_WALL=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
  CLI_JOB=$(job_time "$log")
  CLI_SPAN=$(install_span "$log")
  [ -n "$CLI_JOB" ] && [ -n "$CLI_SPAN" ] || { cat "$WORK/cli.out" >&2; fail "no job times in skyrelm-cli's log"; }
}

# Clicks the window through one update; sets GUI_WHOLE, GUI_JOB and GUI_SPAN (seconds).
run_gui() {  # [extra environment...]
  fresh_target
  GUI_TRACE=${TRACE_DIR:-$WORK}/trace.txt GUI_LOG=$WORK/gui.log GUI_WINDOW="" GUI_SHOT_KEY=""
  rm -f "$GUI_TRACE" "$GUI_LOG"
  env "$@" SKYRELM_UI_TRACE="$GUI_TRACE" "$INSTALLER" "$WORK/target/" --log_path="$GUI_LOG" >"$WORK/gui.out" 2>&1 &
  GUI_PID=$!
  gui_click nav CONTINUE 60 || fail "no CONTINUE on Welcome"
  gui_wait_page "Check Disk Space" 120 || fail "no Check Disk Space page"
  gui_click nav CONTINUE 10 || fail "no CONTINUE on Check Disk Space"
  # The times come from the log's own clock, so this wait may look rarely:
  # a poll 25 times a second would take a share of the two cores the
  # headless run does not pay.
  GUI_POLL=0.5 gui_wait_log "$GUI_LOG" "Finish: " 600 || fail "no Finish"
  gui_click nav QUIT 10 || fail "no QUIT on Finish"
  gui_wait_exit 30
  GUI_PID=""
  ((GUI_EXIT == 0)) || { tail -n 20 "$GUI_LOG" >&2; fail "the installer ended with exit code $GUI_EXIT"; }
  grep -q "APP: Finish: I have finished updating" "$GUI_LOG" || { grep "Finish: " "$GUI_LOG" >&2; fail "the window's update did not succeed"; }
  GUI_WHOLE=$(log_time "$GUI_LOG" "APP: Finish: ")
  GUI_JOB=$(job_time "$GUI_LOG")
  GUI_SPAN=$(install_span "$GUI_LOG")
  [ -n "$GUI_JOB" ] && [ -n "$GUI_SPAN" ] || fail "no job times in the installer's log"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
publish bench_small "$FILES" "$BYTES"
small_kb=$RELEASE_KB
# One untimed run of each fills the caches.
run_cli; run_gui
cli_wall=(); cli_job=(); cli_span=(); gui_whole=(); gui_job=(); gui_span=(); ratio_span=(); ratio_job=(); ratio_whole=()
for _ in $(seq "$ROUNDS"); do
  run_cli
  cli_wall+=("$CLI_WALL"); cli_job+=("$CLI_JOB"); cli_span+=("$CLI_SPAN")
  run_gui
  gui_whole+=("$GUI_WHOLE"); gui_job+=("$GUI_JOB"); gui_span+=("$GUI_SPAN")
  ratio_span+=("$(awk -v g="$GUI_SPAN" -v c="$CLI_SPAN" 'BEGIN { printf "%.3f", g / c }')")
  ratio_job+=("$(awk -v g="$GUI_JOB" -v c="$CLI_JOB" 'BEGIN { printf "%.3f", g / c }')")
  ratio_whole+=("$(awk -v g="$GUI_WHOLE" -v c="$CLI_WALL" 'BEGIN { printf "%.3f", g / c }')")
done
load_mid=$(cut -d' ' -f1-3 /proc/loadavg)

publish bench_big "$BIG_FILES" "$BIG_BYTES"
big_kb=$RELEASE_KB
rm -f "$WORK/frames"
run_gui SKYRELM_FRAME_STATS="$WORK/frames"
[ -s "$WORK/frames" ] || fail "the window wrote no frame statistics"
renderer=$(sed -n 's/^.*OpenGL Render *: //p' "$GUI_LOG" | head -n1)

echo "GUI update benchmarks on $DISPLAY (Xvfb 1280x1024x24), renderer: ${renderer:-?}, $(nproc) cores"
echo "load average before: $load_before, after part 1: $load_mid, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "1. update of an empty folder, $FILES files, $BYTES bytes installed, $((small_kb / 1024)) MiB of payloads on 3 mirrors ($ROUNDS runs each, alternating; seconds)"
echo "   skyrelm-cli install span:       ${cli_span[*]}"
echo "   window install span:            ${gui_span[*]}"
echo "   skyrelm-cli job:                ${cli_job[*]}"
echo "   window job:                     ${gui_job[*]}"
echo "   skyrelm-cli wall:               ${cli_wall[*]}"
echo "   window, start to Finish:        ${gui_whole[*]}"
echo "   ratios install span:            ${ratio_span[*]}"
echo "   ratios job:                     ${ratio_job[*]}"
echo "   ratios start-to-Finish / wall:  ${ratio_whole[*]}"
med_span=$(median "${ratio_span[@]}")
printf '   median ratio, install span: %s (goal <= 1.1): %s\n' "$med_span" \
  "$(verdict "$(awk -v r="$med_span" 'BEGIN { print r <= 1.1 }')")"
printf '   median ratio, job: %s\n' "$(median "${ratio_job[@]}")"
printf '   median ratio, start to Finish / wall: %s (with the two clicks)\n' "$(median "${ratio_whole[@]}")"
echo
echo "2. frames of one window update of $BIG_FILES files, $BIG_BYTES bytes ($((big_kb / 1024)) MiB of payloads), start to QUIT"
echo "   install span $GUI_SPAN s, job $GUI_JOB s, start to Finish $GUI_WHOLE s"
echo "   frames $(key frames), presented $(key presented), swap interval $(key swap_interval)"
echo "   own work per frame (us):   median $(key work_median_us), p99 $(key work_p99_us), max $(key work_max_us)"
echo "   main thread CPU (us):      median $(key work_cpu_median_us), p99 $(key work_cpu_p99_us), max $(key work_cpu_max_us)"
echo "   swap (us):                 median $(key swap_median_us), p99 $(key swap_p99_us), max $(key swap_max_us)"
echo "   frame, work + swap (us):   median $(key busy_median_us), p99 $(key busy_p99_us), max $(key busy_max_us)"
echo "   interval, waits too (us):  median $(key interval_median_us), p99 $(key interval_p99_us), max $(key interval_max_us)"
echo "   picture still (us):        median $(key present_gap_median_us), p99 $(key present_gap_p99_us), max $(key present_gap_max_us) (idle pages redraw once a second)"
max_busy=$(key busy_max_us)
printf '   longest frame %d us (goal < 50000 us): %s\n' "$max_busy" "$(verdict "$((max_busy < 50000))")"
