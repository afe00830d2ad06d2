#!/usr/bin/python3
"""Writes a synthetic product folder in the release builder's input layout.

    make_product.py OUT --files N --bytes TOTAL [--seed S] [--variant 1|2]

Files: common/Resources/folder K/file_I.bin (sizes mixed from tiny to huge,
incompressible pseudo-random bytes, same arguments give the same bytes), a
folder of plugins packed as one zip per folder, a few plain files, a Linux and
a Windows program, and scenery tiles under
common/Global Scenery/Demo Pack/Earth nav data/ in five 10-degree cells.
Variant 2 is the next release: every tenth file changed, every twentieth
dropped, a few new files, one tile changed.
"""
import argparse
import os
import random

WEIGHTS = [1, 4, 10, 20, 200]  # tiny, small, medium, large, huge per 100 files
TILE_CELLS = ["+40-120", "+40-080", "+50+000", "-30+140", "+00+020"]


def size_class(i):
    n = i % 100
    return 0 if n < 40 else 1 if n < 70 else 2 if n < 90 else 3 if n < 99 else 4


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--bytes", type=int, default=20_000_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--variant", type=int, default=1)
    a = ap.parse_args()

    sizer = random.Random(a.seed)
    raw = []
    for i in range(a.files):
        raw.append(WEIGHTS[size_class(i)] * 1000 + sizer.randrange(500))
    scale = a.bytes / float(sum(raw))
    for i in range(a.files):
        if a.variant >= 2 and i % 20 == 7:
            continue  # dropped in the next release
        content_seed = a.seed * 1_000_003 + i
        if a.variant >= 2 and i % 10 == 3:
            content_seed += 7_777_777  # changed in the next release
        data = random.Random(content_seed).randbytes(max(1, int(raw[i] * scale)))
        write(os.path.join(a.out, "common/Resources/folder %d/file_%d.bin" % (i // 50, i)), data)
    if a.variant >= 2:
        for k in range(max(1, a.files // 50)):
            write(os.path.join(a.out, "common/Resources/new/file_%d.bin" % k),
                  random.Random(a.seed * 31 + k).randbytes(3000 + k))

    for k in range(6):
        write(os.path.join(a.out, "common/Resources/plugins/plugin_%d.dll" % k),
              (b"plugin %d release %d\n" % (k, a.variant if k == 0 else 1)) * (200 + k))
    for k in range(3):
        write(os.path.join(a.out, "common/Readme %d.txt" % k), b"Skyrelm 10 demo readme %d\n" % k)
    write(os.path.join(a.out, "Linux/Skyrelm"), b"\x7fELF demo program, release %d\n" % a.variant)
    write(os.path.join(a.out, "Windows/Skyrelm.exe"), b"MZ demo program, release %d\n" % a.variant)
    for n, cell in enumerate(TILE_CELLS):
        lat, lon = int(cell[:3]), int(cell[3:])
        for d in range(2):
            name = "%+03d%+04d.dsf" % (lat + d, lon + d)
            variant = a.variant if (n == 0 and d == 0) else 1
            write(os.path.join(a.out, "common/Global Scenery/Demo Pack/Earth nav data/%s/%s" % (cell, name)),
                  random.Random(a.seed * 7919 + n * 10 + d + variant * 100_000).randbytes(20000 + 1000 * n))
    with open(os.path.join(a.out, "packaging.txt"), "w") as f:
        f.write("zip_folder Resources/plugins/\nplain Readme*\n")


if __name__ == "__main__":
    main()
