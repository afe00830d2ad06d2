#!/usr/bin/env bash
# The main job: sets up, builds and runs the installer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh release
echo "The installer's window and install engine are not built yet."
echo "Built so far: the core library and its test suite (bash scripts/test.sh)."
