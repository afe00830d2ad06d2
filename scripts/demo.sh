#!/usr/bin/env bash
# The main job, end to end on this machine: builds the project, publishes a
# demo release of Skyrelm 10 with the release builder, serves it from a
# lookup server and three mirrors (nginx on 127.0.0.1), installs it with the
# headless front end, publishes release 2, edits one installed file the way a
# user would, updates (keeping the edited file), verifies, and stops the
# servers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh release
BUILD=$ROOT/build/release
CLI=$BUILD/skyrelm-cli
RIG=$ROOT/scripts/mirror_rig.sh

WORK=$(mktemp -d /tmp/skyrelm-demo.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  bash "$RIG" stop "$WORK/rig"
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n=== %s\n' "$*"; }

step "Publishing release demo_r1 (product files -> version folder with manifest and zipped payloads), serving it from a lookup server and three mirrors on 127.0.0.1"
/usr/bin/python3 bench/make_product.py "$WORK/product1" --files 300 --bytes 30000000 --variant 1
bash "$RIG" start "$WORK/rig" --mirrors 3 --version demo_r1 --product "$WORK/product1"
. "$WORK/rig/rig.env"
export SKYRELM_LOOKUP_URL
export XDG_DATA_HOME="$WORK/appdata"   # keeps the demo out of your own install registry

INSTALL=$WORK/Skyrelm-System
step "skyrelm-cli install $INSTALL"
"$CLI" install "$INSTALL" --scenery=default --log_path="$WORK/install.log"

step "Publishing release demo_r2 (changed, new and dropped files) and pointing the lookup server at it"
/usr/bin/python3 bench/make_product.py "$WORK/product2" --files 300 --bytes 30000000 --variant 2
bash "$RIG" publish "$WORK/rig" --version demo_r2 --product "$WORK/product2"

step "A user edits one installed file (Readme 0.txt)"
echo "my own notes" >> "$INSTALL/Readme 0.txt"

step "skyrelm-cli update $INSTALL --modified=keep"
"$CLI" update "$INSTALL" --modified=keep --log_path="$WORK/update.log"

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

step "Done; stopping the servers"
