#!/usr/bin/python3
"""Draws the world map of the scenery picker into resources/map.png.

    /usr/bin/python3 tools/artwork/make_map.py [--out DIR] [--preview FILE.png]

map.png is 504 x 756: three 504 x 252 plate carree maps of the whole world
(180W..180E, 90N..90S), stacked from the image's bottom row up:
  rows 504..755 (bottom) the plain map: ocean and land;
  rows 252..503          the plain map with the grey 10-degree cell grid;
  rows   0..251 (top)    the grid over satellite imagery.
A 10-degree cell is exactly 14 x 14 pixels, so the picker cuts every cell
out of any panel at the same place; the grid is drawn inside each cell's
square (its edge pixels), because a cell is drawn on its own.

Data, both from Debian packages (credited in resources/NOTICE):
  land and lakes  GSHHG low resolution (package gmt-gshhg-low, LGPL-3+),
                  rasterised by GMT's grdlandmask (package gmt);
  satellite       NASA Blue Marble, public domain (package marble-qt-data,
                  /usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg).
Needs /usr/bin/python3 with python3-pil and python3-numpy; only for
regenerating, never for building.

--preview also writes the map as the picker shows it: some cells with
scenery (grid), some of them selected (satellite), scaled up 2x.

Sections:
  1. Sizes and colours
  2. Data: land mask, satellite picture
  3. Panels
  4. Checks and preview
  5. Main
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

# ---------------------------------------------------------- 1. Sizes and colours

CELL = 14
LON_CELLS, LAT_CELLS = 36, 18
W, H = LON_CELLS * CELL, LAT_CELLS * CELL        # 504 x 252
OVERSAMPLE = 4                                   # land mask drawn 4x finer, then averaged

BLUE_MARBLE = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg"

OCEAN_DEEP = np.array([38, 76, 128], float)      # toward the poles
OCEAN_WARM = np.array([58, 110, 160], float)     # near the equator
LAND = np.array([196, 186, 150], float)
LAND_COLD = np.array([206, 218, 228], float)     # ice: Antarctica and the far north, bluish so
                                                 # the map keeps its edge on a light panel
COAST = np.array([90, 84, 64], float)
GRID = np.array([150, 150, 150], float)
GRID_ALPHA = 0.85


# ------------------------------------------------ 2. Data: land mask, satellite

def land_fraction():
    """H x W floats: share of each pixel that is land (lakes are water)."""
    gmt = shutil.which("gmt")
    if not gmt:
        sys.exit("make_map: GMT is missing (apt-get install gmt gmt-gshhg-low)")
    fw, fh = W * OVERSAMPLE, H * OVERSAMPLE
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, GMT_TMPDIR=tmp)
        run = lambda args: subprocess.run([gmt] + args, cwd=tmp, env=env, check=True,
                                          stdout=subprocess.PIPE).stdout
        # Pixel registration (-r): a value per pixel area, rows north to south.
        run(["grdlandmask", "-R-180/180/-90/90", f"-I{fw}+n/{fh}+n", "-r", "-Dl", "-A2000",
             "-N0/1/0/1/0", "-Gmask.nc"])
        raw = run(["grd2xyz", "mask.nc", "-ZTLu"])
    fine = np.frombuffer(raw, np.uint8)
    if fine.size != fw * fh:
        sys.exit(f"make_map: grdlandmask gave {fine.size} values, expected {fw * fh}")
    fine = fine.reshape(fh, fw).astype(float)
    return fine.reshape(H, OVERSAMPLE, W, OVERSAMPLE).mean(axis=(1, 3))


def satellite():
    """H x W x 3 floats from the Blue Marble picture (equirectangular, 180W at the left)."""
    if not os.path.exists(BLUE_MARBLE):
        sys.exit(f"make_map: {BLUE_MARBLE} is missing (apt-get install marble-qt-data)")
    im = Image.open(BLUE_MARBLE).convert("RGB")
    if im.size[0] != 2 * im.size[1]:
        sys.exit(f"make_map: {BLUE_MARBLE} is {im.size}, not a 2:1 world picture")
    im = im.resize((W, H), Image.LANCZOS)
    a = np.asarray(im, float)
    # A touch brighter and more saturated: the picture is dark at this size.
    grey = a.mean(axis=2, keepdims=True)
    a = grey + (a - grey) * 1.15
    return np.clip(a * 1.12 + 6, 0, 255)


# ------------------------------------------------------------------ 3. Panels

def latitudes():
    """Latitude of each pixel row's centre, north first."""
    return 90 - (np.arange(H) + 0.5) * 180 / H


def plain(land):
    lat = latitudes()[:, None, None]
    warmth = np.cos(np.radians(lat)) ** 2
    ocean = OCEAN_DEEP + (OCEAN_WARM - OCEAN_DEEP) * warmth
    ocean = np.broadcast_to(ocean, (H, W, 3))
    cold = np.clip((np.abs(lat) - 64) / 4, 0, 1)  # ice toward the poles
    ground = LAND + (LAND_COLD - LAND) * cold
    ground = np.broadcast_to(ground, (H, W, 3))
    l = land[:, :, None]
    out = ocean * (1 - l) + ground * l
    # Coastline: land pixels next to water get a darker edge.
    padded = np.pad(land, 1, mode="edge")
    water_near = 1 - np.minimum.reduce([padded[1:-1, :-2], padded[1:-1, 2:], padded[:-2, 1:-1], padded[2:, 1:-1]])
    # A little water (a small lake inside a pixel) draws no edge: it would
    # speckle the land.
    edge = np.clip((water_near - 0.3) / 0.5, 0, 1) * l[:, :, 0]
    edge = edge[:, :, None] * 0.55
    return out * (1 - edge) + COAST * edge


def with_grid(picture):
    """The picture with a grey ring on each cell's edge pixels."""
    ring = np.zeros((H, W), bool)
    for k in range(LON_CELLS):
        ring[:, k * CELL] = ring[:, k * CELL + CELL - 1] = True
    for k in range(LAT_CELLS):
        ring[k * CELL, :] = ring[k * CELL + CELL - 1, :] = True
    out = picture.copy()
    out[ring] = out[ring] * (1 - GRID_ALPHA) + GRID * GRID_ALPHA
    return out


def map_image(land, sat):
    flat = plain(land)
    panels = [with_grid(sat), with_grid(flat), flat]   # top to bottom
    stacked = np.concatenate(panels, axis=0)
    return Image.fromarray(np.clip(np.rint(stacked), 0, 255).astype(np.uint8), "RGB")


# ------------------------------------------------------ 4. Checks and preview

def check(image):
    """The places the picker relies on."""
    if image.size != (W, 3 * H):
        sys.exit(f"make_map: map is {image.size}, expected {(W, 3 * H)}")
    a = np.asarray(image, int)
    sat, grid, flat = a[:H], a[H:2 * H], a[2 * H:]
    inner = np.ones((H, W), bool)
    for k in range(LON_CELLS):
        inner[:, k * CELL] = inner[:, k * CELL + CELL - 1] = False
    for k in range(LAT_CELLS):
        inner[k * CELL, :] = inner[k * CELL + CELL - 1, :] = False
    if not np.array_equal(grid[inner], flat[inner]):
        sys.exit("make_map: the grid panel differs from the plain map inside the cells")
    if np.array_equal(grid[~inner], flat[~inner]):
        sys.exit("make_map: the grid panel shows no grid")
    if np.abs(sat - grid).mean() < 10:
        sys.exit("make_map: the satellite panel looks like the plain map")


def preview(image, path):
    """The map as the picker draws it, with sample scenery cells, 2x."""
    a = np.asarray(image)
    sat, grid, flat = a[:H], a[H:2 * H], a[2 * H:]
    out = flat.copy()
    # Cells with scenery: Europe and North America; selected: their middle.
    for lon in range(LON_CELLS):
        for lat in range(LAT_CELLS):
            west, south = lon * 10 - 180, lat * 10 - 90
            available = (-130 <= west < -60 and 20 <= south < 60) or (-10 <= west < 40 and 30 <= south < 70)
            if not available:
                continue
            selected = (-110 <= west < -80 and 30 <= south < 50) or (0 <= west < 20 and 40 <= south < 60)
            rows = slice(H - (lat + 1) * CELL, H - lat * CELL)
            cols = slice(lon * CELL, (lon + 1) * CELL)
            out[rows, cols] = (sat if selected else grid)[rows, cols]
    Image.fromarray(out).resize((2 * W, 2 * H), Image.NEAREST).save(path)


# --------------------------------------------------------------------- 5. Main

def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.normpath(os.path.join(here, "..", "..", "resources")))
    ap.add_argument("--preview", help="also write the map as the picker shows it here")
    args = ap.parse_args(argv)
    image = map_image(land_fraction(), satellite())
    check(image)
    path = os.path.join(args.out, "map.png")
    image.save(path, optimize=True)
    print(f"wrote {path}")
    if args.preview:
        preview(image, args.preview)
        print(f"wrote {args.preview}")


if __name__ == "__main__":
    main(sys.argv[1:])
