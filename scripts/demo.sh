#!/usr/bin/env bash
# The main job, end to end on this machine: builds the project, publishes a
# demo release of Skyrelm 10 with the release builder, serves it from a
# lookup server and three mirrors (nginx on 127.0.0.1) and lays the same
# release out as a two-disc DVD set (folders standing in for the drive).
# The installer's own window installs a new copy from the discs: on your
# display when DISPLAY answers, else on a private Xvfb; a scripted run clicks
# through Welcome, Pick Destination, License, Select Scenery, the install
# (disc 2 goes into the drive when it is asked for) and Finish. Then release 2
# is published, one installed file is edited the way a user would, and the
# window updates the install from the mirrors (Welcome, Check Disk Space, the
# question about the edited file, the progress page, Finish). Each page is
# shot into build/demo-shots/. Last, the headless front end verifies the
# result and finds nothing more to do, and the servers stop.
#
#   bash scripts/demo.sh              # the new install and the update through the window
#   bash scripts/demo.sh --headless   # the same with skyrelm-cli only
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

step "Laying out the same release as a two-disc DVD set"
"$BUILD/skyrelm-release" build --product "$WORK/product1" --version demo_r1 --out "$WORK/dvd" --discs 2
ls -d "$WORK"/dvd/disc*
# The drive: a link that points at the disc in it.
insert_disc() { ln -sfn "$WORK/dvd/disc$1" "$WORK/drive"; }

INSTALL="$WORK/Skyrelm 10"
say() { printf '  %s\n' "$*"; }
gui_failed() {
  echo "demo: the scripted run stopped: $*" >&2
  tail -n 30 "$GUI_LOG" >&2 || true
  exit 1
}
# Starts the installer's window with the arguments; the waits and clicks of
# scripts/gui_drive.sh then drive it.
start_window() {
  GUI_TRACE=$WORK/trace.txt GUI_LOG=$1 GUI_WINDOW="" GUI_SHOT_KEY=""
  shift
  rm -f "$GUI_TRACE"
  SDL_VIDEODRIVER=x11 SKYRELM_UI_TRACE=$GUI_TRACE \
    "$INSTALLER" "$@" --log_path="$GUI_LOG" >>"$WORK/installer.out" 2>&1 &
  GUI_PID=$!
}
end_window() {
  gui_wait_exit 20
  say "skyrelm-installer exit code: $GUI_EXIT"
  GUI_PID=""
  ((GUI_EXIT == 0)) || gui_failed "the installer ended with exit code $GUI_EXIT"
}

if ((HEADLESS)); then
  step "skyrelm-cli install $INSTALL --dvd (both discs in drives)"
  SKYRELM_OPTICAL_ROOTS="$WORK/dvd/disc1:$WORK/dvd/disc2" \
    "$CLI" install "$INSTALL" --dvd --scenery=default --log_path="$WORK/install.log"
else
  if gui_display_usable; then
    where="your display $DISPLAY"
    PAUSE=1   # slow enough to follow
  else
    gui_start_xvfb "$WORK"
    where="a private Xvfb on $DISPLAY (no usable DISPLAY)"
    PAUSE=0
  fi
  mkdir -p "$SHOTS"
  rm -f "$SHOTS"/*.png
  GUI_SHOTS=$SHOTS
  step "skyrelm-installer (no folder: a new install) in its window on $where, disc 1 in the drive"
  insert_disc 1
  # The folder picker answers the demo's folder.
  SKYRELM_OPTICAL_ROOTS="$WORK/drive" SKYRELM_FOLDER_PICKER="echo $WORK/" start_window "$WORK/new-install.log"
  gui_wait_page "Welcome" 60 || gui_failed "no Welcome page"
  say "Welcome: CONTINUE"; sleep "$PAUSE"
  gui_click nav CONTINUE || gui_failed "CONTINUE on Welcome"
  gui_wait_page "Pick Destination" 60 || gui_failed "no Pick Destination page"
  say "Pick Destination: Change Destination -> $WORK/, install name \"Skyrelm 10\""; sleep "$PAUSE"
  gui_click button "Change Destination" || gui_failed "Change Destination"
  gui_wait_log "$GUI_LOG" "Destination $INSTALL/: 0" 30 || gui_failed "the destination was not accepted"
  gui_click nav CONTINUE || gui_failed "CONTINUE on Pick Destination"
  gui_wait_page "License" 30 || gui_failed "no License page"
  say "License: I agree, CONTINUE"; sleep "$PAUSE"
  gui_click check "I agree" || gui_failed "the agreement box"
  gui_click nav CONTINUE || gui_failed "CONTINUE on License"
  gui_wait_page "Select Scenery" 60 || gui_failed "no Select Scenery page"
  say "Select Scenery: the default regions, CONTINUE"; sleep "$PAUSE"
  gui_click nav CONTINUE 60 || gui_failed "CONTINUE on Select Scenery"
  gui_wait_log "$GUI_LOG" "-> waiting for disc" 180 || gui_failed "the install did not ask for disc 2"
  say "Install: disc 2 asked for; it goes into the drive"; sleep "$PAUSE"
  insert_disc 2
  gui_wait_log "$GUI_LOG" "Finish: " 180 || gui_failed "no Finish page"
  gui_wait_page "Finish" 10 || gui_failed "no Finish page"
  say "Finish: $(sed -n 's/^.*APP: Finish: //p' "$GUI_LOG" | head -n1)"
  say "QUIT"; sleep "$PAUSE"
  gui_click nav QUIT || gui_failed "QUIT"
  end_window
fi
step "The new copy's launchers in $XDG_DATA_HOME/applications"
for f in "$XDG_DATA_HOME"/applications/skyrelm-10-*.desktop; do
  [ -e "$f" ] || { echo "demo: no launchers were written" >&2; exit 1; }
  printf '  %s: %s\n' "$(basename "$f")" "$(sed -n 's/^Name=//p' "$f" | head -n1)"
done

step "Publishing release demo_r2 (changed, new and dropped files) and pointing the lookup server at it"
/usr/bin/python3 bench/make_product.py "$WORK/product2" --files 300 --bytes 30000000 --variant 2
bash "$RIG" publish "$WORK/rig" --version demo_r2 --product "$WORK/product2"

step "A user edits one installed file (Readme 0.txt)"
echo "my own notes" >> "$INSTALL/Readme 0.txt"

if ((HEADLESS)); then
  step "skyrelm-cli update $INSTALL --modified=keep"
  "$CLI" update "$INSTALL" --modified=keep --log_path="$WORK/update.log"
else
  step "skyrelm-installer $INSTALL/ in its window on $where, clicked through with xdotool"
  # The mirrors send slowly during the window's update (nginx's limit_rate),
  # so the progress page is on screen long enough to be seen.
  for m in mirror1 mirror2 mirror3; do bash "$RIG" fault "$WORK/rig" "$m" slow_body; done
  start_window "$WORK/installer.log" "$INSTALL/"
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
  end_window
  gui_stop_xvfb
  for m in mirror1 mirror2 mirror3; do bash "$RIG" fault "$WORK/rig" "$m" none; done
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
