#!/usr/bin/env bash
# Zip against 7z payloads: the same realistic release published twice, once
# with every file in its own zip (deflate, level LEVEL_ZIP) and once in its
# own 7z (LZMA2, preset LEVEL_7Z), the plugin folder archive and the plain
# readme files alike in both. Never run by the test suite.
#
#   bash bench/sevenzip.sh [FILES] [BYTES]
#     FILES  files in the synthetic release (default 300)
#     BYTES  total size of those files (default 200000000)
#   environment:
#     REPEAT     fresh installs of each; the median is reported (default 3)
#     LEVEL_ZIP  deflate level of the zip release (default 9, its smallest)
#     LEVEL_7Z   LZMA2 preset of the 7z release (default 6)
#
# Both releases are served at once by their own nginx mirror rigs on
# 127.0.0.1 (scripts/mirror_rig.sh, two mirrors each), and the installs
# alternate between them so that load on the machine falls on both alike.
# Prints the payload bytes of each release, the raw and median fresh-install
# times (skyrelm-cli install, then a verify that must pass), the ratios, and
# the link speed below which the smaller download pays for the slower
# unpacking. Loopback makes the download itself nearly free, so the time
# ratio here is mostly the cost of decoding.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FILES=${1:-300}
BYTES=${2:-200000000}
REPEAT=${REPEAT:-3}
LEVEL_ZIP=${LEVEL_ZIP:-9}
LEVEL_7Z=${LEVEL_7Z:-6}

# The release build of the two programs it runs (scripts/setup.sh installs
# the packages and builds everything).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target skyrelm-cli skyrelm-release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
RIG=$ROOT/scripts/mirror_rig.sh

WORK=$(mktemp -d /tmp/skyrelm-7z-bench.XXXXXX)
chmod 755 "$WORK"
RIGS=()
cleanup() {
  for r in "${RIGS[@]}"; do bash "$RIG" stop "$r"; done
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load average at start: $(load)   ($(nproc) cores)"
/usr/bin/python3 bench/make_product.py "$WORK/product-zip" --files "$FILES" --bytes "$BYTES" --seed 7 \
  --content realistic
installed_bytes=$(du -sb --apparent-size "$WORK/product-zip" | awk '{print $1}')
cp -a "$WORK/product-zip" "$WORK/product-7z"
# The generator's rules, with 7z for every file they do not name.
{ echo "7z *"; cat "$WORK/product-zip/packaging.txt"; } >"$WORK/product-7z/packaging.txt"

declare -A LOOKUP KEYS PAYLOAD
for kind in zip 7z; do
  level=$LEVEL_ZIP; [ "$kind" = 7z ] && level=$LEVEL_7Z
  t0=$(now)
  RIGS+=("$WORK/rig-$kind")
  bash "$RIG" start "$WORK/rig-$kind" --mirrors 2 --version bench1 --level "$level" \
    --product "$WORK/product-$kind" >/dev/null
  echo "$kind release built in $(elapsed "$t0") s (level $level)"
  LOOKUP[$kind]=$(sed -n 's/^SKYRELM_LOOKUP_URL=//p' "$WORK/rig-$kind/rig.env")
  KEYS[$kind]=$(sed -n 's/^SKYRELM_TRUSTED_KEYS=//p' "$WORK/rig-$kind/rig.env")
  release_dir=$(sed -n 's/^RELEASE_DIR=//p' "$WORK/rig-$kind/rig.env")
  # every payload: what a mirror serves for this version but its manifest
  PAYLOAD[$kind]=$(find "$release_dir" -type f ! -name 'directory.txt*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  echo "$kind payloads: $(find "$release_dir" -type f ! -name 'directory.txt*' | wc -l) files, $(find "$release_dir" -name '*.7z' | wc -l) of them .7z"
done
rm -rf "$WORK/product-zip" "$WORK/product-7z"

INSTALL=$WORK/install
export XDG_DATA_HOME="$WORK/appdata"
declare -A TIMES
for round in $(seq "$REPEAT"); do
  for kind in zip 7z; do
    rm -rf "$INSTALL"; sync
    t0=$(now)
    SKYRELM_LOOKUP_URL=${LOOKUP[$kind]} SKYRELM_TRUSTED_KEYS=${KEYS[$kind]} \
      "$CLI" install "$INSTALL" --scenery=all --modified=keep --quiet --log_path="$WORK/cli.log" \
      >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out" >&2; exit 1; }
    TIMES[$kind]="${TIMES[$kind]:-} $(elapsed "$t0")"
    SKYRELM_LOOKUP_URL=${LOOKUP[$kind]} SKYRELM_TRUSTED_KEYS=${KEYS[$kind]} \
      "$CLI" verify "$INSTALL" --quiet --log_path="$WORK/cli.log" >"$WORK/verify.out" 2>&1 ||
      { echo "verify of the $kind install failed:" >&2; cat "$WORK/verify.out" >&2; exit 1; }
  done
  echo "round $round done, load average $(load)"
done
rm -rf "$INSTALL"

# shellcheck disable=SC2086  # the raw times are a space-separated list
t_zip=$(median ${TIMES[zip]}); t_7z=$(median ${TIMES[7z]})
echo
echo "installed bytes:              $installed_bytes ($FILES files)"
echo "zip payload bytes:            ${PAYLOAD[zip]} ($(ratio "${PAYLOAD[zip]}" "$installed_bytes") of installed)"
echo "7z payload bytes:             ${PAYLOAD[7z]} ($(ratio "${PAYLOAD[7z]}" "$installed_bytes") of installed)"
echo "RATIO download 7z/zip:        $(ratio "${PAYLOAD[7z]}" "${PAYLOAD[zip]}")"
echo "zip fresh install raw:${TIMES[zip]} s, median $t_zip s"
echo "7z fresh install raw: ${TIMES[7z]} s, median $t_7z s"
echo "RATIO install time 7z/zip:    $(ratio "$t_7z" "$t_zip")   (on loopback: download nearly free)"
awk -v saved=$((PAYLOAD[zip] - PAYLOAD[7z])) -v extra="$(awk -v a="$t_7z" -v b="$t_zip" 'BEGIN { print a - b }')" \
  'BEGIN { if (extra > 0 && saved > 0) printf "7z installs faster below:     %.1f Mbit/s (bytes saved / extra unpacking time)\n", saved * 8 / extra / 1e6;
           else if (saved > 0) print "7z installs faster at any link speed here" }'
echo "load average at end: $(load)"
