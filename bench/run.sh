#!/usr/bin/env bash
# Benchmarks of the install engine against what a user would use instead.
# Never run by the test suite.
#
#   bash bench/run.sh [FILES] [BYTES] [BIG_BYTES]
#     FILES      files in the synthetic release (default 3000)
#     BYTES      total size of those files (default 1500000000)
#     BIG_BYTES  size of the single file of the memory run (default 1000000000; 0 skips it)
#
# One synthetic release (mixed small and large files, zip per file) is served
# by three nginx mirrors on 127.0.0.1 (scripts/mirror_rig.sh). Each benchmark
# prints its raw times and its ratio:
#   1. fresh install vs aria2c (download only, -j 8)
#   2. fresh install vs curl --parallel + unzip + md5sum -c, one after the other
#   3. full scan (verify) vs xargs -n 32 -P<cores> md5sum
#   4. up-to-date check (update with nothing to do) vs the scan alone
#   5. peak RSS of the install above, and of an install of one very large file
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FILES=${1:-3000}
BYTES=${2:-1500000000}
BIG=${3:-1000000000}
CORES=$(nproc)

bash scripts/setup.sh release >/dev/null
CLI=$ROOT/build/release/skyrelm-cli
RELEASE=$ROOT/build/release/skyrelm-release
RIG=$ROOT/scripts/mirror_rig.sh

WORK=$(mktemp -d /tmp/skyrelm-bench.XXXXXX)
chmod 755 "$WORK"
cleanup() { bash "$RIG" stop "$WORK/rig"; rm -rf "$WORK"; }
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
minimum() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
drop_install() { rm -rf "$1"; sync; }

echo "== preparing: $FILES files, $BYTES bytes, $CORES cores"
/usr/bin/python3 bench/make_product.py "$WORK/product" --files "$FILES" --bytes "$BYTES" --seed 7
bash "$RIG" start "$WORK/rig" --mirrors 3 --version bench1 --level 1 --product "$WORK/product" >/dev/null
. "$WORK/rig/rig.env"
export SKYRELM_LOOKUP_URL
export XDG_DATA_HOME="$WORK/appdata"

# Payloads of a Linux install and the files they hold, from the manifest.
# shellcheck disable=SC2086  # MIRROR_URLS is a space-separated list
/usr/bin/python3 - "$WORK" "$RELEASE_DIR" $MIRROR_URLS <<'PY'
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
print("payloads: %d, files: %d" % (len(payloads), len(sums)))
PY

INSTALL=$WORK/install
run_install() {  # prints seconds; peak RSS (kB) into $WORK/rss.txt
  drop_install "$INSTALL"
  local t0; t0=$(now)
  /usr/bin/time -v -o "$WORK/time.txt" "$CLI" install "$INSTALL" --scenery=all --modified=keep --quiet \
    --log_path="$WORK/cli.log" >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out" >&2; return 1; }
  elapsed "$t0"
  grep "Maximum resident set size" "$WORK/time.txt" | awk '{print $NF}' >"$WORK/rss.txt"
}

echo
echo "== 1/2. fresh install"
t_install=$(run_install)
rss_install=$(cat "$WORK/rss.txt")
tail -2 "$WORK/cli.out"
t_install2=$(run_install)
t_install=$(minimum "$t_install" "$t_install2")

drop=$WORK/aria
rm -rf "$drop"; sync
t0=$(now)
aria2c -q -i "$WORK/aria2.txt" -d "$drop" -j 8 --file-allocation=none --auto-save-interval=0 \
  --allow-overwrite=true --console-log-level=error
t_aria=$(elapsed "$t0")
rm -rf "$drop"

drop=$WORK/curl
rm -rf "$drop"; mkdir -p "$drop"; sync
t0=$(now)
(cd "$drop" && curl -sS --fail --parallel --parallel-max 8 --create-dirs -K "$WORK/curl.txt" 2>"$WORK/curl.err") ||
  { cat "$WORK/curl.err"; exit 1; }
t_curl_dl=$(elapsed "$t0")
t1=$(now)
mkdir -p "$drop/tree"
# one unzip process per archive (unzip takes one archive), folders made first
(cd "$drop" && xargs -0 mkdir -p <"$WORK/dirs.txt" && xargs -0 -n 3 -P"$CORES" unzip -qo <"$WORK/unzip.txt")
# plain payloads are the files themselves
(cd "$drop" && find . -path ./tree -prune -o -type f ! -name '*.zip' -print0 |
  xargs -0 -r -I{} sh -c 'mkdir -p "tree/${1%/*}" && mv "$1" "tree/$1"' _ {})
t_unzip=$(elapsed "$t1")
t2=$(now)
mkdir -p "$WORK/chunks"
split -l 32 "$WORK/md5.txt" "$WORK/chunks/c."
(cd "$drop/tree" && printf '%s\0' "$WORK"/chunks/c.* | xargs -0 -n 1 -P"$CORES" md5sum -c --quiet)
t_md5c=$(elapsed "$t2")
t_curl=$(elapsed "$t0")
rm -rf "$drop"

echo "install (best of 2):      $t_install s"
echo "aria2c download only:     $t_aria s"
echo "curl+unzip+md5sum -c:     $t_curl s (download $t_curl_dl, unzip $t_unzip, md5sum -c $t_md5c)"
echo "RATIO install/aria2c:          $(ratio "$t_install" "$t_aria")   (goal < 1)"
echo "RATIO install/curl-pipeline:   $(ratio "$t_install" "$t_curl")   (goal <= 1)"

echo
echo "== 3. full scan"
run_install >/dev/null
find "$INSTALL" -type f -print0 | xargs -0 -n 32 -P"$CORES" md5sum >/dev/null  # warm the cache
best_md5=999999; best_scan=999999
for i in 1 2 3; do
  t0=$(now)
  find "$INSTALL" -type f ! -path '*/Output/*' -print0 | xargs -0 -n 32 -P"$CORES" md5sum >/dev/null
  t=$(elapsed "$t0"); best_md5=$(minimum "$t" "$best_md5")
  t0=$(now)
  "$CLI" verify "$INSTALL" --quiet --log_path="$WORK/cli.log" >"$WORK/verify.out" 2>&1 ||
    { cat "$WORK/verify.out"; exit 1; }
  t=$(elapsed "$t0"); best_scan=$(minimum "$t" "$best_scan")
done
tail -1 "$WORK/verify.out"
echo "xargs md5sum (best of 3): $best_md5 s"
echo "verify (best of 3):       $best_scan s (manifest fetch + full scan)"
echo "RATIO verify/md5sum:           $(ratio "$best_scan" "$best_md5")   (goal <= 1.1)"

echo
echo "== 4. up-to-date check"
best_upd=999999
for i in 1 2 3; do
  t0=$(now)
  set +e
  "$CLI" update "$INSTALL" --quiet --modified=keep --log_path="$WORK/cli.log" >"$WORK/update.out" 2>&1
  code=$?
  set -e
  t=$(elapsed "$t0"); best_upd=$(minimum "$t" "$best_upd")
  [ "$code" = 3 ] || { echo "update did not find the install up to date (exit $code)"; cat "$WORK/update.out"; exit 1; }
done
tail -1 "$WORK/update.out"
echo "update, nothing to do (best of 3): $best_upd s"
echo "RATIO update/verify:           $(ratio "$best_upd" "$best_scan")   (goal ~1: manifest fetch + scan, nothing more)"

echo
echo "== 5. peak memory"
echo "install of $FILES files / $BYTES bytes: peak RSS $((rss_install / 1024)) MB"
if [ "$BIG" != 0 ]; then
  rm -rf "$WORK/big" "$WORK/rig/mirrors/skyrelm10/bench_big" "$INSTALL"
  mkdir -p "$WORK/big/common/Huge" "$WORK/big/common/Small"
  head -c "$BIG" /dev/urandom >"$WORK/big/common/Huge/one_big_file.bin"
  for k in 1 2 3; do echo "small $k" >"$WORK/big/common/Small/s$k.txt"; done
  # served next to bench1 but not made final: the install names it
  "$RELEASE" build --product "$WORK/big" --version bench_big --out "$WORK/rig/mirrors/skyrelm10" --level 1 >/dev/null
  chmod -R a+rX "$WORK/rig/mirrors"
  rm -rf "$WORK/big"
  t0=$(now)
  /usr/bin/time -v -o "$WORK/time.txt" "$CLI" install "$INSTALL" --install_name=bench_big --quiet \
    --modified=keep --log_path="$WORK/cli.log" >"$WORK/cli.out" 2>&1 || { cat "$WORK/cli.out"; exit 1; }
  t=$(elapsed "$t0")
  rss_big=$(grep "Maximum resident set size" "$WORK/time.txt" | awk '{print $NF}')
  echo "install of one $BIG-byte file: $t s, peak RSS $((rss_big / 1024)) MB   (goal < 300 MB)"
fi
