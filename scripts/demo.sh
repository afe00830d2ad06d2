#!/usr/bin/env bash
# The main job, end to end on this machine: builds the project, publishes a
# demo release of Skyrelm 10 with the release builder, serves it from a
# lookup server and three mirrors (nginx on 127.0.0.1), installs it with the
# headless front end, publishes release 2 and edits one installed file the
# way a user would. Then the installer's own window updates the install:
# on your display when DISPLAY answers, else on a private Xvfb; a short
# scripted run clicks through its pages (Welcome, Check Disk Space, the
# question about the edited file, the progress page, Finish) and shoots each
# page into build/demo-shots/. Last, the headless front end verifies the
# result and finds nothing more to do, and the servers stop.
#
#   bash scripts/demo.sh              # the update through the window
#   bash scripts/demo.sh --headless   # the same update with skyrelm-cli only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
HEADLESS=0
case "${1:-}" in
  "") ;;
  --headless) HEADLESS=1 ;;
  *) echo "usage: bash scripts/demo.sh [--headless]" >&2; exit 2 ;;
esac
bash scripts/setup.sh release
BUILD=$ROOT/build/release
CLI=$BUILD/skyrelm-cli
INSTALLER=$BUILD/skyrelm-installer
RIG=$ROOT/scripts/mirror_rig.sh
SHOTS=$ROOT/build/demo-shots
. scripts/gui_drive.sh

WORK=$(mktemp -d /tmp/skyrelm-demo.XXXXXX)
chmod 755 "$WORK"
GUI_PID=""
cleanup() {
  if [ -n "$GUI_PID" ] && kill -0 "$GUI_PID" 2>/dev/null; then kill "$GUI_PID" 2>/dev/null || true; wait "$GUI_PID" 2>/dev/null || true; fi
  gui_stop_xvfb
  bash "$RIG" stop "$WORK/rig"
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n=== %s\n' "$*"; }

step "Publishing release demo_r1 (product files -> version folder with manifest and zipped payloads), serving it from a lookup server and three mirrors on 127.0.0.1"
/usr/bin/python3 bench/make_product.py "$WORK/product1" --files 300 --bytes 30000000 --variant 1
bash "$RIG" start "$WORK/rig" --mirrors 3 --version demo_r1 --product "$WORK/product1"
. "$WORK/rig/rig.env"
export SKYRELM_LOOKUP_URL SKYRELM_TRUSTED_KEYS
# Keeps the demo out of your own install registry, preferences and logs.
export XDG_DATA_HOME="$WORK/appdata" XDG_CONFIG_HOME="$WORK/config" XDG_STATE_HOME="$WORK/state"

INSTALL=$WORK/Skyrelm-System
step "skyrelm-cli install $INSTALL"
"$CLI" install "$INSTALL" --scenery=default --log_path="$WORK/install.log"

step "Publishing release demo_r2 (changed, new and dropped files) and pointing the lookup server at it"
/usr/bin/python3 bench/make_product.py "$WORK/product2" --files 300 --bytes 30000000 --variant 2
bash "$RIG" publish "$WORK/rig" --version demo_r2 --product "$WORK/product2"

step "A user edits one installed file (Readme 0.txt)"
echo "my own notes" >> "$INSTALL/Readme 0.txt"

if ((HEADLESS)); then
  step "skyrelm-cli update $INSTALL --modified=keep"
  "$CLI" update "$INSTALL" --modified=keep --log_path="$WORK/update.log"
else
  if gui_display_usable; then
    where="your display $DISPLAY"
    PAUSE=1   # slow enough to follow
  else
    gui_start_xvfb "$WORK"
    where="a private Xvfb on $DISPLAY (no usable DISPLAY)"
    PAUSE=0
  fi
  step "skyrelm-installer $INSTALL/ in its window on $where, clicked through with xdotool"
  mkdir -p "$SHOTS"
  rm -f "$SHOTS"/*.png
  GUI_SHOTS=$SHOTS
  GUI_TRACE=$WORK/trace.txt
  GUI_LOG=$WORK/installer.log
  # The mirrors send slowly during the window's update (nginx's limit_rate),
  # so the progress page is on screen long enough to be seen.
  for m in mirror1 mirror2 mirror3; do bash "$RIG" fault "$WORK/rig" "$m" slow_body; done
  SDL_VIDEODRIVER=x11 SKYRELM_UI_TRACE=$GUI_TRACE \
    "$INSTALLER" "$INSTALL/" --log_path="$GUI_LOG" >"$WORK/installer.out" 2>&1 &
  GUI_PID=$!
  gui_failed() {
    echo "demo: the scripted run stopped: $*" >&2
    tail -n 30 "$GUI_LOG" >&2 || true
    exit 1
  }
  say() { printf '  %s\n' "$*"; }
  gui_wait_page "Welcome" 60 || gui_failed "no Welcome page"
  say "Welcome: CONTINUE"; sleep "$PAUSE"
  gui_click nav CONTINUE || gui_failed "CONTINUE on Welcome"
  gui_wait_page "Check Disk Space" 60 || gui_failed "no Check Disk Space page"
  say "Check Disk Space: CONTINUE"; sleep "$PAUSE"
  gui_click nav CONTINUE || gui_failed "CONTINUE on Check Disk Space"
  # The edited file brings the question (dialog 996) once the install reaches it.
  finished() { gui_log_has "$GUI_LOG" "Finish: " || gui_has_dialog 996; }
  gui_wait_for 120 "the modified-file question or Finish" finished || gui_failed "the install did not end"
  if gui_has_dialog 996; then
    say "The edited file: KEEP THE OLD FILE"; sleep "$PAUSE"
    gui_click button "KEEP THE OLD FILE" || gui_failed "KEEP THE OLD FILE"
  fi
  # The waits shoot the install page (progress bar, the servers' rates) as
  # it comes back.
  gui_wait_log "$GUI_LOG" "Finish: " 180 || gui_failed "no Finish page"
  gui_wait_page "Finish" 10 || gui_failed "no Finish page"
  say "Finish: $(sed -n 's/^.*APP: Finish: //p' "$GUI_LOG" | head -n1)"
  say "QUIT"; sleep "$PAUSE"
  gui_click nav QUIT || gui_failed "QUIT"
  gui_wait_exit 20
  say "skyrelm-installer exit code: $GUI_EXIT"
  GUI_PID=""
  gui_stop_xvfb
  for m in mirror1 mirror2 mirror3; do bash "$RIG" fault "$WORK/rig" "$m" none; done
  ((GUI_EXIT == 0)) || gui_failed "the installer ended with exit code $GUI_EXIT"
fi

step "skyrelm-cli verify $INSTALL (the edited file is reported, nothing else)"
set +e
"$CLI" verify "$INSTALL" --quiet --log_path="$WORK/verify.log"
code=$?
set -e
echo "verify exit code: $code (6 = files differ from the release)"

step "skyrelm-cli update again: nothing to do"
set +e
"$CLI" update "$INSTALL" --modified=keep --quiet --log_path="$WORK/update2.log"
code=$?
set -e
echo "update exit code: $code (3 = already up to date)"

if ((!HEADLESS)); then
  step "Screenshots of the window's pages"
  printf '  %s\n' "${GUI_SHOT_FILES[@]}"
fi
step "Done; stopping the servers"
