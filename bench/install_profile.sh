#!/usr/bin/env bash
# Where a fresh install spends its time, on a realistic release (contents that
# compress like game data, bench/make_product.py --content realistic) served by
# three nginx mirrors on 127.0.0.1. Never run by the test suite.
#
#   bash bench/install_profile.sh [FILES] [BYTES]   (default 500 157286400)
#   environment: CONTENT=realistic|random (default realistic), LEVEL (default 6)
#
# Prints, each from its own install:
#   1. wall time, CPU seconds (user+sys) and peak RSS (/usr/bin/time -v)
#   2. the number of fsync/fdatasync/syncfs calls (strace -f -c), when strace is there
#   3. a CPU profile of the installer process grouped by kind of work (perf),
#      when perf works here: kernel copying, inflate, CRC-32, MD5, ...
#   4. the first moments of an install of a small release: the system calls
#      that mark each phase, in milliseconds after exec (strace -f -ttt)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FILES=${1:-500}
BYTES=${2:-157286400}
CONTENT=${CONTENT:-realistic}
LEVEL=${LEVEL:-6}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target skyrelm-cli skyrelm-release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
RIG=$ROOT/scripts/mirror_rig.sh

WORK=$(mktemp -d /tmp/skyrelm-profile.XXXXXX)
chmod 755 "$WORK"
RIGDIR=""
cleanup() { [ -z "$RIGDIR" ] || bash "$RIG" stop "$RIGDIR"; rm -rf "$WORK"; }
trap cleanup EXIT
export XDG_DATA_HOME="$WORK/appdata"
INSTALL=$WORK/install

start_rig() {  # name files bytes
  rm -rf "$WORK/product"
  /usr/bin/python3 bench/make_product.py "$WORK/product" --files "$2" --bytes "$3" --seed 7 --content "$CONTENT"
  RIGDIR=$WORK/rig-$1
  bash "$RIG" start "$RIGDIR" --mirrors 3 --version "$1" --level "$LEVEL" --product "$WORK/product" >/dev/null
  rm -rf "$WORK/product"
  # shellcheck disable=SC1091  # written by mirror_rig.sh
  . "$RIGDIR/rig.env"
  export SKYRELM_LOOKUP_URL SKYRELM_TRUSTED_KEYS
}
install_cmd() { echo "$CLI" install "$INSTALL" --scenery=all --modified=keep --quiet --log_path="$WORK/cli.log"; }

echo "== $CONTENT release: $FILES files, $BYTES bytes, deflate level $LEVEL"
start_rig bench1 "$FILES" "$BYTES"
rm -rf "$INSTALL"; sync
# shellcheck disable=SC2046  # the command's words
/usr/bin/time -v -o "$WORK/time.txt" $(install_cmd) >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out"; exit 1; }
awk -F': ' '/Elapsed \(wall clock\)/ { print "wall:       " $2 }
            /User time/ { u = $2 } /System time/ { s = $2 }
            /Maximum resident set size/ { r = $2 }
            END { printf "cpu:        %.2f s (user %.2f, sys %.2f)\npeak RSS:   %d MB\n", u + s, u, s, r / 1024 }' \
  "$WORK/time.txt"

if command -v strace >/dev/null; then
  rm -rf "$INSTALL"; sync
  # shellcheck disable=SC2046
  strace -f -c -e trace=fsync,fdatasync,syncfs,sync_file_range -o "$WORK/strace.txt" $(install_cmd) >/dev/null 2>&1
  echo "sync calls (strace -f -c):"
  awk '$NF ~ /^(fsync|fdatasync|syncfs|sync_file_range)$/ { printf "  %-16s %s calls, %s s\n", $NF, $4, $2 }' "$WORK/strace.txt"
fi

if perf stat -e task-clock true >/dev/null 2>&1; then
  rm -rf "$INSTALL"; sync
  # shellcheck disable=SC2046
  perf record -q -F 1999 -o "$WORK/perf.data" $(install_cmd) >/dev/null 2>&1
  perf report -i "$WORK/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' >"$WORK/perf.txt" || true
  echo "CPU profile of the installer (perf, share of its samples):"
  /usr/bin/python3 - "$WORK/perf.txt" <<'PY'
import re, sys
# (kind, pattern over "dso symbol"); the first match wins. libz carries no
# symbols here: its unnamed addresses are inflate (crc32 is exported by name);
# libcrypto neither, and the installer uses it only for MD5.
kinds = [
    ("CRC-32", r"\bcrc32\w*|crc_\w+"),
    ("inflate (zlib)", r"^libz\.|\binflate\w*"),
    ("MD5 (libcrypto: used only for MD5 here)", r"(?i)md5|^libcrypto"),
    ("kernel copying", r"\[k\] .*(copy_user|rep_movs|copy_to_iter|copy_from_iter|copy_folio|copy_page|memcpy|memmove|_copy_)"),
    ("user memcpy/memmove", r"\[\.\] .*(memcpy|memmove)"),
    ("zip reading (minizip)", r"^libminizip|\bunz\w+"),
    ("VM entry/exit (pvm_*, irq enable)", r"\[k\] .*(pvm_|irq_enable|irqrestore|native_)"),
    ("page cache / file system", r"\[k\] .*(ext4|jbd2|filemap|folio|page_cache|iomap|block|bio_|blk_|dentry|d_lookup|inode|recently_deleted|mpage|writeback)"),
    ("network stack", r"\[k\] .*(tcp|sk_|skb|ip_|inet|sock|netif|loopback|__dev|epoll|poll)"),
    ("memory (faults, malloc, clearing)", r"(\[k\] .*(clear_page|fault|mm_|zap|lru|alloc_pages|memset|kmem|slab))|malloc|_int_free|cfree|munmap|mmap"),
    ("scheduler, futex, threads", r"\[k\] .*(sched|futex|switch|wake|enqueue|dequeue|pick_next|update_curr)|pthread|lll_lock"),
    ("libcurl / TLS libraries", r"^libcurl|^libssl"),
]
totals, other, top = {k: 0.0 for k, _ in kinds}, 0.0, []
for line in open(sys.argv[1]):
    m = re.match(r"\s*([0-9.]+)%\s+(\S+)\s+(.*)$", line)
    if not m:
        continue
    pct, dso, sym = float(m.group(1)), m.group(2), m.group(3)
    top.append((pct, dso, sym.strip()))
    for k, rx in kinds:
        if re.search(rx, dso + " " + sym):
            totals[k] += pct
            break
    else:
        other += pct
for k, _ in kinds:
    print("  %-40s %5.1f%%" % (k, totals[k]))
print("  %-40s %5.1f%%" % ("other", other))
print("  top symbols:")
for pct, dso, sym in top[:15]:
    print("    %5.1f%%  %-22s %s" % (pct, dso[:22], sym[:70]))
PY
else
  echo "perf does not work here: no profile"
fi
bash "$RIG" stop "$RIGDIR"; RIGDIR=""

if command -v strace >/dev/null; then
  echo
  echo "== start-up: install of a small release (20 files, 1 MB), ms after exec"
  start_rig small1 20 1000000
  rm -rf "$INSTALL"; sync
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  $(install_cmd) >/dev/null
  t1=$(date +%s.%N)
  echo "whole install without strace: $(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.0f", (a - b) * 1000 }') ms"
  rm -rf "$INSTALL"; sync
  # shellcheck disable=SC2046
  strace -f --seccomp-bpf -ttt -e trace=execve,openat,connect,mkdir,rename,clone3,exit_group \
    -o "$WORK/trace.txt" $(install_cmd) >/dev/null
  # The marks: exec, libraries loaded, log opened, each connection (lookup
  # server, then mirrors), the server list and manifest written and read,
  # the first folder made in the install (plan done), threads started, exit.
  awk -v install="$INSTALL" '
    NR == 1 { t0 = $2 }
    { ms = ($2 - t0) * 1000; line = $0; sub(/^[0-9]+ +[0-9.]+ /, "", line) }
    /execve\(/ || /exit_group/ || /connect\(/ || /clone3/ { printf "  %7.1f  %s\n", ms, substr(line, 1, 110); next }
    /openat\(/ && /\.so/ { last_so = ms; next }
    /openat\(/ && (/cli.log/ || /server_list/ || /directory\.txt/ || /skyrelm_install/) {
      if (last_so && !shown_so) { printf "  %7.1f  (last shared library opened)\n", last_so; shown_so = 1 }
      printf "  %7.1f  %s\n", ms, substr(line, 1, 110); next }
    /mkdir\(/ && index($0, install "/") && !first_mkdir { first_mkdir = 1; printf "  %7.1f  first folder of the plan: %s\n", ms, substr(line, 1, 90); next }
  ' "$WORK/trace.txt" | awk '!seen[$0]++' | head -60
fi
