#!/usr/bin/env bash
# Load time of a 50,000-entry directory manifest (format 1004), as the
# installer loads it after a download, in the release build.
#   bench/manifest_load.sh [entries]   (default 50000)
# Prints the median, best and worst of 20 loads.
set -euo pipefail
cd "$(dirname "$0")/.."
entries="${1:-50000}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target skyrelm-release >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Realistic shape: folders of 50 files, one group in ten with an older
# signature before the current one, global scenery tiles with cells.
/usr/bin/python3 - "$entries" "$work/directory.txt" <<'PY'
import hashlib, sys
n, path = int(sys.argv[1]), sys.argv[2]
out = ["I\n1004 version\nINSTALLER\n\n"]
written, i, folder = 0, 0, None
while written < n:
    tile = i % 20 == 0
    if tile:
        lat, lon = i % 170 - 85, i % 350 - 175
        name = "%+03d%+04d.dsf" % (lat, lon)
        f = "Global Scenery/Earth nav data/%+03d%+04d/" % (lat // 10 * 10, lon // 10 * 10)
        cells = "%d %d %d %d" % ((lon + 180) // 10, (lat + 90) // 10, (lon + 180) // 10, (lat + 90) // 10)
        flags = 0x38 | 0x40
    else:
        name = "file %d.bin" % i
        f = "Resources/plugins/folder %d/" % (i // 50)
        cells, flags = "0 0 0 0", 0x40
    if f != folder:
        out.append("DIR %s\n" % f)
        folder = f
    versions = 2 if i % 10 == 0 and written + 1 < n else 1
    for v in range(versions):
        sig = hashlib.md5(("%d-%d" % (i, v)).encode()).hexdigest()
        out.append("FILE %d 0 %s %.4f %.4f %s %s\n" % (flags, cells, (i % 997) * 1.25, (i % 991) * 2.5, sig, name))
        written += 1
    i += 1
open(path, "w").write("".join(out))
PY

echo "manifest: $(grep -c '^FILE' "$work/directory.txt") entries, $(stat -c %s "$work/directory.txt") bytes"
build/release/skyrelm-release check "$work/directory.txt" --repeat 20
