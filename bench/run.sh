#!/usr/bin/env bash
# Benchmarks of the install engine against what a user would use instead.
# Never run by the test suite.
#
#   bash bench/run.sh [FILES] [BYTES] [BIG_BYTES]
#     FILES      files in the synthetic release (default 3000)
#     BYTES      total size of those files (default 1500000000)
#     BIG_BYTES  size of the single file of the memory run (default 1000000000; 0 skips it)
#   environment:
#     ROWS    releases to run, in order (default "realistic random"):
#             realistic  contents that compress like game data (payloads about
#                        78% of the installed bytes, bench/make_product.py)
#             random     incompressible bytes (inflating is free, the download
#                        is the whole installed size)
#     REPEAT  runs of each timed command; the median is reported (default 3)
#     LEVEL   deflate level of the published zip payloads (default 6)
#
# Each row publishes its release on three nginx mirrors on 127.0.0.1
# (scripts/mirror_rig.sh) and prints raw times and ratios:
#   1. fresh install vs aria2c (download only, -j 8, all three mirror URLs
#      per payload, --file-allocation=none --auto-save-interval=0)
#   2. fresh install vs curl --parallel + unzip + md5sum -c, one after the other
#   3. full scan (verify) vs xargs -0 -n 32 -P<cores> md5sum
#   4. up-to-date check (update with nothing to do) vs the scan alone
#   5. CPU seconds (user+sys) and peak RSS of the install; after the last row,
#      the peak RSS of an install of one very large file
# A summary table with both rows ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FILES=${1:-3000}
BYTES=${2:-1500000000}
BIG=${3:-1000000000}
ROWS=${ROWS:-realistic random}
REPEAT=${REPEAT:-3}
LEVEL=${LEVEL:-6}
CORES=$(nproc)

bash scripts/setup.sh release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
RELEASE=$ROOT/build/release/skyrelm-release
RIG=$ROOT/scripts/mirror_rig.sh

WORK=$(mktemp -d /tmp/skyrelm-bench.XXXXXX)
chmod 755 "$WORK"
RIGDIR=""
cleanup() { [ -z "$RIGDIR" ] || bash "$RIG" stop "$RIGDIR"; rm -rf "$WORK"; }
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
drop_install() { rm -rf "$1"; sync; }

# Payloads of a Linux install and the files they hold, from the manifest:
# the aria2c and curl input lists, the unzip list and the md5sum -c list.
write_lists() {  # work release_dir mirror_urls...
  /usr/bin/python3 - "$@" <<'PY'
import sys, os
work, release, bases = sys.argv[1], sys.argv[2], sys.argv[3:]
lines = open(os.path.join(release, "directory.txt"), encoding="utf-8").read().splitlines()
prefix, groups = "", {}
order = []
for line in lines[3:]:
    s = line.lstrip(" \t")
    if s.startswith("DIR "):
        prefix = s[4:].lstrip(" \t")
    elif s.startswith("FILE "):
        f = s[5:].split(None, 9)
        flags, sig, name = int(f[0]), f[8], f[9]
        path = prefix + name
        if path not in groups:
            order.append(path)
        groups[path] = (flags, sig)
payloads, seen, sums, unzip = [], set(), [], []
for path in order:
    flags, sig = groups[path]
    if sig == "GONE" or (flags & 3) not in (0, 3):
        continue
    pack = flags & 0xC0
    name = path if pack == 0 else path + ".zip" if pack == 0x40 else path.rsplit("/", 1)[0] + ".zip"
    sums.append("%s  %s" % (sig, path))
    if name not in seen:
        seen.add(name)
        payloads.append(name)
        if pack == 0x40:
            unzip.append((name, name.rsplit("/", 1)[0] if "/" in name else "."))
        elif pack == 0xC0:
            unzip.append((name, name[:-4]))  # a folder archive holds bare names
q = lambda s: s.replace(" ", "%20")
with open(os.path.join(work, "aria2.txt"), "w") as a, open(os.path.join(work, "curl.txt"), "w") as c:
    for i, name in enumerate(payloads):
        # every mirror for every payload, the first one rotated as the installer spreads them
        urls = ["%sbench1/%s" % (b, q(name)) for b in bases]
        a.write("\t".join(urls[i % 3:] + urls[:i % 3]) + "\n  out=%s\n" % name)
        c.write('url = "%s"\noutput = "%s"\n' % (urls[i % 3], name))
with open(os.path.join(work, "unzip.txt"), "wb") as u, open(os.path.join(work, "dirs.txt"), "wb") as d:
    for name, dest in unzip:
        u.write(name.encode() + b"\0-d\0tree/" + dest.encode() + b"\0")
    for dest in sorted(set(dest for _, dest in unzip)):
        d.write(b"tree/" + dest.encode() + b"\0")
with open(os.path.join(work, "md5.txt"), "w") as m:
    m.write("\n".join(sums) + "\n")
pay_bytes = sum(os.path.getsize(os.path.join(release, n)) for n in payloads)
with open(os.path.join(work, "payloads.txt"), "w") as p:
    p.write("%d %d\n" % (len(payloads), pay_bytes))
print("payloads: %d (%d bytes), files: %d" % (len(payloads), pay_bytes, len(sums)))
PY
}

# One timed install into $INSTALL; sets t_run (wall s), cpu_run (user+sys s), rss_run (kB).
run_install() {
  drop_install "$INSTALL"
  local t0; t0=$(now)
  /usr/bin/time -v -o "$WORK/time.txt" "$CLI" install "$INSTALL" --scenery=all --modified=keep --quiet \
    --log_path="$WORK/cli.log" >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out" >&2; return 1; }
  t_run=$(elapsed "$t0")
  cpu_run=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$WORK/time.txt")
  rss_run=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")
}

declare -A SUMMARY
INSTALL=$WORK/install
export XDG_DATA_HOME="$WORK/appdata"
last_row=${ROWS##* }

for row in $ROWS; do
  echo
  echo "######## release: $row ($FILES files, $BYTES bytes, deflate level $LEVEL, $CORES cores, median of $REPEAT)"
  rm -rf "$WORK/product"
  /usr/bin/python3 bench/make_product.py "$WORK/product" --files "$FILES" --bytes "$BYTES" --seed 7 --content "$row"
  installed_bytes=$(du -sb --apparent-size "$WORK/product" | awk '{print $1}')
  RIGDIR=$WORK/rig-$row
  bash "$RIG" start "$RIGDIR" --mirrors 3 --version bench1 --level "$LEVEL" --product "$WORK/product" >/dev/null
  rm -rf "$WORK/product"
  # shellcheck disable=SC1091  # written by mirror_rig.sh
  . "$RIGDIR/rig.env"
  export SKYRELM_LOOKUP_URL SKYRELM_TRUSTED_KEYS
  # shellcheck disable=SC2086  # MIRROR_URLS is a space-separated list
  write_lists "$WORK" "$RELEASE_DIR" $MIRROR_URLS
  read -r n_payloads payload_bytes <"$WORK/payloads.txt"
  echo "payload bytes / installed bytes: $(ratio "$payload_bytes" "$installed_bytes")"

  echo "== 1/2. fresh install"
  ts=(); cpus=(); rsss=()
  for _ in $(seq "$REPEAT"); do
    run_install
    ts+=("$t_run"); cpus+=("$cpu_run"); rsss+=("$rss_run")
  done
  tail -2 "$WORK/cli.out"
  t_install=$(median "${ts[@]}"); cpu_install=$(median "${cpus[@]}"); rss_install=$(median "${rsss[@]}")
  echo "install raw: ${ts[*]} s; cpu (user+sys) raw: ${cpus[*]} s; peak RSS raw: ${rsss[*]} kB"

  ts=()
  drop=$WORK/aria
  for _ in $(seq "$REPEAT"); do
    rm -rf "$drop"; sync
    t0=$(now)
    aria2c --no-conf -q -i "$WORK/aria2.txt" -d "$drop" -j 8 --file-allocation=none --auto-save-interval=0 \
      --allow-overwrite=true --console-log-level=error
    ts+=("$(elapsed "$t0")")
  done
  # the same inputs: every payload, whole
  got=$(find "$drop" -type f | wc -l); got_bytes=$(du -sb --apparent-size "$drop" | awk '{print $1}')
  dir_bytes=$(find "$drop" -type d -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$got" = "$n_payloads" ] && [ $((got_bytes - dir_bytes)) = "$payload_bytes" ] ||
    { echo "aria2c fetched $got files, $((got_bytes - dir_bytes)) bytes; wanted $n_payloads, $payload_bytes"; exit 1; }
  rm -rf "$drop"
  t_aria=$(median "${ts[@]}")
  echo "aria2c raw: ${ts[*]} s"

  ts=(); dls=(); unzips=(); md5cs=()
  drop=$WORK/curl
  for _ in $(seq "$REPEAT"); do
    rm -rf "$drop"; mkdir -p "$drop"; sync
    t0=$(now)
    (cd "$drop" && curl -sS --fail --parallel --parallel-max 8 --create-dirs -K "$WORK/curl.txt" 2>"$WORK/curl.err") ||
      { cat "$WORK/curl.err"; exit 1; }
    dls+=("$(elapsed "$t0")")
    t1=$(now)
    mkdir -p "$drop/tree"
    # one unzip process per archive (unzip takes one archive), folders made first
    (cd "$drop" && xargs -0 mkdir -p <"$WORK/dirs.txt" && xargs -0 -n 3 -P"$CORES" unzip -qo <"$WORK/unzip.txt")
    # plain payloads are the files themselves
    (cd "$drop" && find . -path ./tree -prune -o -type f ! -name '*.zip' -print0 |
      xargs -0 -r -I{} sh -c 'mkdir -p "tree/${1%/*}" && mv "$1" "tree/$1"' _ {})
    unzips+=("$(elapsed "$t1")")
    t2=$(now)
    rm -rf "$WORK/chunks"; mkdir -p "$WORK/chunks"
    split -l 32 "$WORK/md5.txt" "$WORK/chunks/c."
    (cd "$drop/tree" && printf '%s\0' "$WORK"/chunks/c.* | xargs -0 -n 1 -P"$CORES" md5sum -c --quiet)
    md5cs+=("$(elapsed "$t2")")
    ts+=("$(elapsed "$t0")")
  done
  rm -rf "$drop"
  t_curl=$(median "${ts[@]}")
  echo "curl pipeline raw: ${ts[*]} s (download ${dls[*]}; unzip ${unzips[*]}; md5sum -c ${md5cs[*]})"

  echo "install (median):         $t_install s, cpu $cpu_install s, peak RSS $((rss_install / 1024)) MB"
  echo "aria2c download (median): $t_aria s"
  echo "curl+unzip+md5sum -c:     $t_curl s"
  echo "RATIO install/aria2c:          $(ratio "$t_install" "$t_aria")   (goal < 1)"
  echo "RATIO install/curl-pipeline:   $(ratio "$t_install" "$t_curl")   (goal <= 1)"

  echo "== 3. full scan"
  run_install
  find "$INSTALL" -type f -print0 | xargs -0 -n 32 -P"$CORES" md5sum >/dev/null  # warm the cache
  md5s=(); scans=()
  for _ in $(seq "$REPEAT"); do
    t0=$(now)
    find "$INSTALL" -type f ! -path '*/Output/*' -print0 | xargs -0 -n 32 -P"$CORES" md5sum >/dev/null
    md5s+=("$(elapsed "$t0")")
    t0=$(now)
    "$CLI" verify "$INSTALL" --quiet --log_path="$WORK/cli.log" >"$WORK/verify.out" 2>&1 ||
      { cat "$WORK/verify.out"; exit 1; }
    scans+=("$(elapsed "$t0")")
  done
  tail -1 "$WORK/verify.out"
  t_md5=$(median "${md5s[@]}"); t_scan=$(median "${scans[@]}")
  echo "xargs md5sum raw: ${md5s[*]} s; verify raw: ${scans[*]} s (manifest fetch + full scan)"
  echo "RATIO verify/md5sum:           $(ratio "$t_scan" "$t_md5")   (goal <= 1.1)"

  echo "== 4. up-to-date check"
  upds=()
  for _ in $(seq "$REPEAT"); do
    t0=$(now)
    set +e
    "$CLI" update "$INSTALL" --quiet --modified=keep --log_path="$WORK/cli.log" >"$WORK/update.out" 2>&1
    code=$?
    set -e
    upds+=("$(elapsed "$t0")")
    [ "$code" = 3 ] || { echo "update did not find the install up to date (exit $code)"; cat "$WORK/update.out"; exit 1; }
  done
  t_upd=$(median "${upds[@]}")
  echo "update, nothing to do, raw: ${upds[*]} s"
  echo "RATIO update/verify:           $(ratio "$t_upd" "$t_scan")   (goal ~1: manifest fetch + scan, nothing more)"

  SUMMARY[$row]="$(ratio "$payload_bytes" "$installed_bytes") $t_install $t_aria $(ratio "$t_install" "$t_aria") \
$t_curl $(ratio "$t_install" "$t_curl") $t_scan $t_md5 $(ratio "$t_scan" "$t_md5") $t_upd $cpu_install $((rss_install / 1024))"

  if [ "$row" = "$last_row" ] && [ "$BIG" != 0 ]; then
    echo "== 5. peak memory of one large file"
    rm -rf "$WORK/big" "$RIGDIR/mirrors/skyrelm10/bench_big" "$INSTALL"
    mkdir -p "$WORK/big/common/Huge" "$WORK/big/common/Small"
    head -c "$BIG" /dev/urandom >"$WORK/big/common/Huge/one_big_file.bin"
    for k in 1 2 3; do echo "small $k" >"$WORK/big/common/Small/s$k.txt"; done
    # served next to bench1 but not made final: the install names it
    "$RELEASE" build --product "$WORK/big" --version bench_big --out "$RIGDIR/mirrors/skyrelm10" --level 1 >/dev/null
    chmod -R a+rX "$RIGDIR/mirrors"
    rm -rf "$WORK/big"
    t0=$(now)
    /usr/bin/time -v -o "$WORK/time.txt" "$CLI" install "$INSTALL" --install_name=bench_big --quiet \
      --modified=keep --log_path="$WORK/cli.log" >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out"; exit 1; }
    t=$(elapsed "$t0")
    rss_big=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")
    echo "install of one $BIG-byte file: $t s, peak RSS $((rss_big / 1024)) MB   (goal < 300 MB)"
  fi
  drop_install "$INSTALL"
  bash "$RIG" stop "$RIGDIR"
  RIGDIR=""
done

echo
echo "######## summary ($FILES files, $BYTES bytes; times in s, medians of $REPEAT)"
printf '%-10s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n' row "pay/inst" install aria2c "ins/aria" \
  curl "ins/curl" verify md5sum "ver/md5" update "cpu s" "RSS MB"
for row in $ROWS; do
  # shellcheck disable=SC2086  # the fields of one row
  printf '%-10s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n' "$row" ${SUMMARY[$row]}
done
