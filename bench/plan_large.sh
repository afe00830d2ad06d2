#!/usr/bin/env bash
# Load, scan and plan times of large manifests (release build): an empty
# install folder and an up-to-date one, each step as the front ends run it
# (one scan step per 5 ms frame, like skyrelm-cli).
#   bench/plan_large.sh [ENTRIES ...]   (default 50000 200000)
# Prints the median and the raw times of 3 runs per step.
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
((${#sizes[@]})) || sizes=(50000 200000)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target skyrelm-plan-bench >/dev/null
work="$(mktemp -d /tmp/skyrelm-plan-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The stages print their statistics lines on teardown; only the rows matter here.
build/release/skyrelm-plan-bench "$work" "${sizes[@]}" --repeat 3 | grep -v '% wait input'
