#!/usr/bin/env bash
# A new install from a two-disc DVD set through the installer's window
# against `skyrelm-cli install --dvd` of the same set, and the frames while
# the world map is painted with a 50,000-entry manifest. One Xvfb with Mesa's
# llvmpipe; the discs are folders named by SKYRELM_OPTICAL_ROOTS (both in
# "drives", so no run waits for a disc). Never run by the test suite.
#
#   bash bench/gui_dvd_install.sh [BYTES]
#     BYTES  the release of the race (default 300000000)
#   environment: ROUNDS (runs of each front end, alternating; default 5),
#                FILES (files of the race's release; default 600),
#                MAP_ENTRIES (files of the map's release; default 50000),
#                DRAGS (rubber bands painted; default 30), KEEP (a folder
#                that gets the logs)
#
#   1. The race: the release is a realistic product of bench/make_product.py
#      (compresses like game data), built with skyrelm-release --discs 2.
#      Each run installs it into a new folder: skyrelm-cli install --dvd, and
#      skyrelm-installer clicked through (Welcome, Pick Destination, License,
#      Select Scenery) with xdotool. For each, the install span from the
#      engine's "Start time" line to its "Flushed to disk" line on the log's
#      own clock, the same lines of the same engine in both front ends. Goal:
#      the median of the ratios window / headless <= 1.1.
#   2. The map: a release of MAP_ENTRIES files, a fifth of them scenery tiles
#      over 250 cells. The window goes to Select Scenery, then rubber bands
#      are dragged across the map (each a press, 8 moves, a release) and
#      cells clicked; every change plans the install again. The same run
#      without painting (the same time on the page) is the control. The
#      window's frame statistics (SKYRELM_FRAME_STATS) of both; goal: the
#      longest frame (work + swap) on Select Scenery < 50 ms while painting.
#      The whole run's longest frame is printed beside it, and every frame
#      of 40 ms or more with the page it fell on (the log's "Long frame").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BYTES=${1:-300000000}
ROUNDS=${ROUNDS:-5}
FILES=${FILES:-600}
MAP_ENTRIES=${MAP_ENTRIES:-50000}
DRAGS=${DRAGS:-30}
PY=/usr/bin/python3

bash scripts/setup.sh release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
INSTALLER=$ROOT/build/release/skyrelm-installer
RELEASE=$ROOT/build/release/skyrelm-release
. scripts/gui_drive.sh

WORK=$(mktemp -d /tmp/skyrelm-dvdbench.XXXXXX)
chmod 755 "$WORK"
GUI_PID=""
cleanup() {
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$WORK"/*.log "$WORK"/frames-* "$KEEP/" 2>/dev/null || true; fi
  if [ -n "$GUI_PID" ] && kill -0 "$GUI_PID" 2>/dev/null; then kill "$GUI_PID" 2>/dev/null || true; wait "$GUI_PID" 2>/dev/null || true; fi
  gui_stop_xvfb
  rm -rf "$WORK"
}
trap cleanup EXIT

export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state"
gui_start_xvfb "$WORK"
unset SDL_VIDEODRIVER

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "PASS" : "FAIL") }'; }
log_time() {  # file text
  awk -v text="$2" 'index($0, text) { split($1, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3]; exit }' "$1"
}
fail() { echo "gui_dvd_install: $*" >&2; exit 1; }
install_span() {
  local start end
  start=$(log_time "$1" "INS: Start time")
  end=$(log_time "$1" "INS: Flushed to disk")
  [ -n "$start" ] && [ -n "$end" ] && awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
key() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n1; }

# The DVD set of a product folder: $WORK/set-NAME/disc1 and disc2.
make_set() {  # name product discs
  "$RELEASE" build --product "$2" --version "$1" --out "$WORK/set-$1" --discs "$3" >/dev/null ||
    fail "skyrelm-release build $1"
}

fresh_target() { rm -rf "$WORK/dest"; mkdir "$WORK/dest"; rm -rf "$XDG_DATA_HOME"; sync; }

run_cli() {  # set
  fresh_target
  local log=$WORK/cli.log
  rm -f "$log"
  SKYRELM_OPTICAL_ROOTS="$WORK/set-$1/disc1:$WORK/set-$1/disc2" \
    "$CLI" install "$WORK/dest/Skyrelm 10" --dvd --quiet --log_path="$log" >"$WORK/cli.out" 2>&1 ||
    { cat "$WORK/cli.out" >&2; fail "skyrelm-cli install failed"; }
  CLI_SPAN=$(install_span "$log")
  [ -n "$CLI_SPAN" ] || fail "no install span in skyrelm-cli's log"
}

# Clicks the window to Select Scenery of a new install from the set.
gui_to_map() {  # set log [environment...]
  local set=$1 log=$2
  shift 2
  fresh_target
  GUI_TRACE=$WORK/trace.txt GUI_LOG=$log GUI_WINDOW="" GUI_SHOT_KEY=""
  rm -f "$GUI_TRACE" "$GUI_LOG"
  env "$@" SKYRELM_OPTICAL_ROOTS="$WORK/set-$set/disc1:$WORK/set-$set/disc2" SKYRELM_FOLDER_PICKER="echo $WORK/dest/" \
    SKYRELM_UI_TRACE="$GUI_TRACE" "$INSTALLER" --log_path="$GUI_LOG" >"$WORK/gui.out" 2>&1 &
  GUI_PID=$!
  gui_click nav CONTINUE 60 || fail "no CONTINUE on Welcome"
  gui_wait_page "Pick Destination" 120 || fail "no Pick Destination"
  gui_click button "Change Destination" || fail "no Change Destination"
  GUI_POLL=0.2 gui_wait_log "$GUI_LOG" "Destination $WORK/dest/Skyrelm 10/: 0" 60 || fail "destination refused"
  gui_click nav CONTINUE 120 || fail "no CONTINUE on Pick Destination"
  gui_wait_page "License" 30 || fail "no License"
  gui_click check "I agree" || fail "no agreement box"
  gui_click nav CONTINUE || fail "no CONTINUE on License"
  gui_wait_page "Select Scenery" 120 || fail "no Select Scenery"
  gui_wait_for 300 "the map" gui_has_widget map "" || fail "no map"
}

quit_window() {
  gui_click nav QUIT 30 || fail "no QUIT"
  # QUIT during a new install asks first; before it, the window just ends.
  gui_wait_exit 30
  GUI_PID=""
}

run_gui() {  # set
  gui_to_map "$1" "$WORK/gui.log"
  gui_click nav CONTINUE 120 || fail "no CONTINUE on Select Scenery"
  GUI_POLL=0.5 gui_wait_log "$GUI_LOG" "Finish: " 900 || fail "no Finish"
  grep -q "APP: Finish: Installation was successful." "$GUI_LOG" || fail "the window's install did not succeed"
  gui_click nav QUIT 10 || fail "no QUIT on Finish"
  gui_wait_exit 30
  GUI_PID=""
  GUI_SPAN=$(install_span "$GUI_LOG")
  [ -n "$GUI_SPAN" ] || fail "no install span in the installer's log"
}

# 1. The race.
"$PY" bench/make_product.py "$WORK/product" --files "$FILES" --bytes "$BYTES" --content realistic >/dev/null
make_set race "$WORK/product" 2
rm -rf "$WORK/product"
set_kb=$(du -sk "$WORK/set-race" | cut -f1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_cli race; run_gui race  # fill the caches
cli_span=(); gui_span=(); ratio=()
for _ in $(seq "$ROUNDS"); do
  run_cli race; cli_span+=("$CLI_SPAN")
  run_gui race; gui_span+=("$GUI_SPAN")
  ratio+=("$(awk -v g="$GUI_SPAN" -v c="$CLI_SPAN" 'BEGIN { printf "%.3f", g / c }')")
done
load_mid=$(cut -d' ' -f1-3 /proc/loadavg)

# 2. The map. Small files: the manifest's size is what counts here.
"$PY" - "$WORK/map-product" "$MAP_ENTRIES" <<'EOF'
import os, sys
out, entries = sys.argv[1], int(sys.argv[2])
tiles = entries // 5
cells = [(lat, lon) for lat in range(-50, 70, 10) for lon in range(-180, 180, 10)][:250]
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
for i in range(tiles):
    lat, lon = cells[i % len(cells)]
    k = i // len(cells)
    la, lo = lat + k % 10, lon + (k // 10) % 10
    name = "%+03d%+04d" % (la, lo)
    cell = "%+03d%+04d" % (lat, lon)
    write(f"{out}/common/Global Scenery/Pack/Earth nav data/{cell}/{name}.dsf", f"tile {name} {i}\n" * 8)
for i in range(entries - tiles - 1):
    write(f"{out}/common/Resources/folder {i // 500}/file_{i}.txt", f"resource {i}\n" * 4)
write(f"{out}/Linux/Skyrelm", "program\n")
EOF
make_set map "$WORK/map-product" 1
rm -rf "$WORK/map-product"
[ -d "$WORK/set-map/disc2" ] || mkdir "$WORK/set-map/disc2"

# One rubber band: press, eight moves, release, on the map's window pixels.
drag() {  # x0 y0 x1 y1
  xdotool mousemove --window "$GUI_WINDOW" "$1" "$2" mousedown 1
  for i in 1 2 3 4 5 6 7 8; do
    sleep 0.03
    xdotool mousemove --window "$GUI_WINDOW" $(($1 + ($3 - $1) * i / 8)) $(($2 + ($4 - $2) * i / 8))
  done
  sleep 0.03
  xdotool mouseup 1
}
map_run() {  # paint(0|1) frames-file
  gui_to_map map "$WORK/map.log" SKYRELM_FRAME_STATS="$2"
  gui_window || fail "no window"
  local at left top
  at=$(awk -F'\t' '$1 == "widget" && $2 == "map" { print $3, $4; exit }' "$GUI_TRACE")
  left=${at% *} top=${at#* }
  local start=$SECONDS
  for i in $(seq "$DRAGS"); do
    if (($1)); then
      # Bands over the cells with tiles (latitudes -50..70), alternating
      # direction so cells go on and off; a click between bands.
      local x0=$((left + 10 + (i * 37) % 300)) y0=$((top + 60 + (i * 23) % 100))
      drag "$x0" "$y0" $((x0 + 120)) $((y0 + 60))
      xdotool mousemove --window "$GUI_WINDOW" $((x0 + 60)) $((y0 + 30)) click 1
    else
      sleep 0.6
    fi
  done
  MAP_SECONDS=$((SECONDS - start))
  sleep 0.5
  quit_window
  [ -s "$2" ] || fail "the window wrote no frame statistics"
}
map_run 0 "$WORK/frames-control"
cp "$WORK/map.log" "$WORK/map-control.log"
control_seconds=$MAP_SECONDS
map_run 1 "$WORK/frames-paint"
cp "$WORK/map.log" "$WORK/map-paint.log"
changes=$(grep -c "APP: Scenery: " "$WORK/map.log" || true)
entries=$(sed -n 's/^.*Disc probe: [0-9]*, version "map", \([0-9]*\) files.*/\1/p' "$WORK/map.log" | head -n1)
renderer=$(sed -n 's/^.*OpenGL Render *: //p' "$WORK/map.log" | head -n1)

echo "DVD install and map benchmarks on $DISPLAY (Xvfb 1280x1024x24), renderer: ${renderer:-?}, $(nproc) cores"
echo "load average before: $load_before, after part 1: $load_mid, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "1. new install from a two-disc set, $FILES files, $BYTES bytes installed, $((set_kb / 1024)) MiB on the discs ($ROUNDS runs each, alternating; seconds)"
echo "   skyrelm-cli install --dvd span: ${cli_span[*]}"
echo "   window install span:            ${gui_span[*]}"
echo "   ratios:                         ${ratio[*]}"
med=$(median "${ratio[@]}")
printf '   median ratio: %s (goal <= 1.1): %s\n' "$med" "$(verdict "$(awk -v r="$med" 'BEGIN { print r <= 1.1 }')")"
echo
echo "2. the map with a manifest of ${entries:-?} files; $DRAGS bands and clicks in $MAP_SECONDS s ($changes selection changes); control: $control_seconds s on the page"
for run in control paint; do
  f=$WORK/frames-$run
  echo "   $run: frames $(key "$f" frames); work + swap (us): median $(key "$f" busy_median_us), p99 $(key "$f" busy_p99_us), max $(key "$f" busy_max_us); work max $(key "$f" work_max_us)"
  echo "     on Select Scenery: frames $(key "$f" phase_Select_Scenery_frames), longest $(key "$f" phase_Select_Scenery_busy_max_us) us"
  sed -n 's/^.*OGL: Long frame [0-9]*: \(.*\)$/\1/p' "$WORK/map-$run.log" | while read -r line; do
    echo "     long frame ($line) on page: $(awk -v l="$line" '/APP: Page: /{p=$0; sub(/^.*APP: Page: /, "", p)} index($0, l) {print p; exit}' "$WORK/map-$run.log")"
  done
done
max_busy=$(key "$WORK/frames-paint" phase_Select_Scenery_busy_max_us)
[ -n "$max_busy" ] || fail "the paint run noted no frame on Select Scenery"
printf '   longest frame on Select Scenery while painting %d us (goal < 50000 us): %s\n' "$max_busy" "$(verdict "$((max_busy < 50000))")"
