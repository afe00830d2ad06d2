#!/usr/bin/python3
"""Writes a synthetic product folder in the release builder's input layout.

    make_product.py OUT --files N --bytes TOTAL [--seed S] [--variant 1|2]
                    [--content random|realistic]

Files: common/Resources/folder K/file_I.bin (sizes mixed from tiny to huge,
same arguments give the same bytes), a
folder of plugins packed as one zip per folder, a few plain files, a Linux and
a Windows program, airfoils and a manual, and scenery tiles under
common/Global Scenery/Demo Pack/Earth nav data/ in five 10-degree cells.
Variant 2 is the next release: every tenth file changed, every twentieth
dropped, a few new files, one tile changed.

Contents of the Resources files:
  random     incompressible pseudo-random bytes (inflating costs nothing and
             the download is the whole installed size)
  realistic  compresses like game data: by bytes about 35% already-compressed
             data (random), 55% binary data (bytes of a skewed 64-symbol
             alphabet with stretches of repeated patterns; deflate keeps about
             70%) and 10% text (lines of words and numbers, about 45%); the
             zip payloads come to about 78% of the installed bytes.
"""
import argparse
import os
import random

WEIGHTS = [1, 4, 10, 20, 200]  # tiny, small, medium, large, huge per 100 files
TILE_CELLS = ["+40-120", "+40-080", "+50+000", "-30+140", "+00+020"]


def size_class(i):
    n = i % 100
    return 0 if n < 40 else 1 if n < 70 else 2 if n < 90 else 3 if n < 99 else 4


# Shares of the installed bytes of the realistic release, by kind of content.
REALISTIC_SHARES = [("random", 0.35), ("binary", 0.55), ("text", 0.10)]


def skew_table(seed):
    """Byte translation table onto 64 values with falling weights (about 6
    bits of entropy a byte): deflate codes it with Huffman codes alone."""
    r = random.Random(seed)
    values = r.sample(range(256), 64)
    weights = [1.0 / (1 + k * 0.08) for k in range(64)]
    total = sum(weights)
    counts = [max(1, round(256 * w / total)) for w in weights]
    while sum(counts) > 256:
        counts[counts.index(max(counts))] -= 1
    while sum(counts) < 256:
        counts[0] += 1
    table = b""
    for v, c in zip(values, counts):
        table += bytes([v]) * c
    return table


SKEW = skew_table(12345)


def binary_bytes(r, n):
    parts, size = [], 0
    while size < n:
        seg = r.randrange(2048, 32768)
        if r.random() < 0.07:  # a repeated record or padding pattern
            pattern = r.randbytes(r.randrange(16, 512))
            parts.append((pattern * (seg // len(pattern) + 1))[:seg])
        else:
            parts.append(r.randbytes(seg).translate(SKEW))
        size += seg
    return b"".join(parts)[:n]


_TEXT_LINES = None


def text_lines():
    global _TEXT_LINES
    if _TEXT_LINES is None:
        r = random.Random(99)
        syllables = ["ka", "to", "ri", "ne", "sa", "lo", "mi", "ur", "en", "al",
                     "ti", "os", "be", "da", "ve", "qu", "ph", "ch", "st", "an"]
        words = ["".join(r.choices(syllables, k=r.randrange(1, 4))) for _ in range(3000)]
        lines = []
        for _ in range(40000):
            line = " ".join(r.choices(words, k=r.randrange(3, 12)))
            if r.random() < 0.7:
                line += " %d %.4f %d" % (r.randrange(1000000), r.random() * 1000, r.randrange(-999, 999))
            lines.append(line)
        _TEXT_LINES = lines
    return _TEXT_LINES


def text_bytes(r, n):
    lines = text_lines()
    out, size = [], 0
    while size < n:
        batch = r.choices(lines, k=256)
        out.extend(batch)
        size += sum(len(x) + 1 for x in batch)
    return ("\n".join(out) + "\n").encode()[:n]


def contents(kind, seed, n):
    r = random.Random(seed)
    if kind == "binary":
        return binary_bytes(r, n)
    if kind == "text":
        return text_bytes(r, n)
    return r.randbytes(n)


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
    ap.add_argument("--content", choices=["random", "realistic"], default="random")
    a = ap.parse_args()

    sizer = random.Random(a.seed)
    raw = []
    for i in range(a.files):
        raw.append(WEIGHTS[size_class(i)] * 1000 + sizer.randrange(500))
    scale = a.bytes / float(sum(raw))
    # Kind of each file: the one furthest below its share of the bytes so far,
    # so the shares hold for any size mix (and variant 2 keeps each file's kind).
    kinds, done = [], {k: 0 for k, _ in REALISTIC_SHARES}
    for i in range(a.files):
        n = max(1, int(raw[i] * scale))
        if a.content == "random":
            kinds.append("random")
            continue
        total = sum(done.values()) + n
        kind = max(REALISTIC_SHARES, key=lambda ks: ks[1] * total - done[ks[0]])[0]
        kinds.append(kind)
        done[kind] += n
    for i in range(a.files):
        if a.variant >= 2 and i % 20 == 7:
            continue  # dropped in the next release
        content_seed = a.seed * 1_000_003 + i
        if a.variant >= 2 and i % 10 == 3:
            content_seed += 7_777_777  # changed in the next release
        data = contents(kinds[i], content_seed, max(1, int(raw[i] * scale)))
        name = "file_%d.txt" % i if kinds[i] == "text" else "file_%d.bin" % i
        write(os.path.join(a.out, "common/Resources/folder %d/%s" % (i // 50, name)), data)
    if a.variant >= 2:
        for k in range(max(1, a.files // 50)):
            write(os.path.join(a.out, "common/Resources/new/file_%d.bin" % k),
                  random.Random(a.seed * 31 + k).randbytes(3000 + k))

    for k in range(6):
        write(os.path.join(a.out, "common/Resources/plugins/plugin_%d.dll" % k),
              (b"plugin %d release %d\n" % (k, a.variant if k == 0 else 1)) * (200 + k))
    for k in range(3):
        write(os.path.join(a.out, "common/Readme %d.txt" % k), b"Skyrelm 10 demo readme %d\n" % k)
    # The folders every copy has, so that an install of this product is one.
    for k in range(2):
        write(os.path.join(a.out, "common/Airfoils/demo wing %d.afl" % k), b"A\n%d demo airfoil\n" % k * 40)
    write(os.path.join(a.out, "common/Instructions/Manual.txt"), b"Skyrelm 10 demo manual\n" * 50)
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
