#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# the whole test suite. Extra arguments go to ctest (e.g. -R Status).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build/asan
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
