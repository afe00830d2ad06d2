#!/usr/bin/python3
"""Draws the installer's atlases and window background into resources/.

    /usr/bin/python3 tools/artwork/make_artwork.py [--out DIR] [--preview FILE.png]

Writes interface.png, elements_<Language>.png and background.png. The
widgets read these pictures at fixed places (the tables below), so every
sprite is drawn into exactly its rectangle; the places overlapping is an
error here, not a surprise on screen. --preview also composes a picture of
the wizard window and a dialog from the written atlases, drawn the way the
widgets draw them, to judge the look.

Atlas places use v counted upwards from the image's bottom row, as the
widgets do; image rows count down from the top (row = height - v - h).

Sections:
  1. Places (strips, squares, sprites, legend, captions)
  2. Colours
  3. Drawing helpers (coverage of rounded boxes, strokes, compositing)
  4. Pieces (3-slice strips, 9-slice squares, small sprites)
  5. Atlases and background
  6. Preview (3-slice and 9-slice drawing as the widgets do it)
  7. Main
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_BOLD_CONDENSED = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"
FONT_REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

# ---------------------------------------------------------------- 1. Places

# 3-slice strips: style -> (atlas, cap c, width W, height H, su, sv)
STRIPS = {
    1: ("interface", 10, 100, 26, 1, 487),
    2: ("interface", 20, 100, 26, 102, 487),
    3: ("interface", 10, 52, 26, 304, 486),
    4: ("interface", 10, 52, 26, 304, 459),
    5: ("interface", 10, 28, 16, 112, 161),
    6: ("interface", 10, 28, 16, 83, 161),
    7: ("interface", 10, 65, 24, 240, 242),
    8: ("interface", 7, 16, 16, 289, 219),
    9: ("interface", 10, 51, 26, 262, 133),
    10: ("interface", 26, 68, 24, 357, 488),
    11: ("elements", 16, 48, 31, 926, 96),
    12: ("elements", 16, 48, 31, 975, 96),
    13: ("elements", 16, 48, 31, 877, 96),
}
STRIP_GROW = {9: 2, 10: 2}       # extra width g on each side
STRIP_SHIFT = {1: -3, 2: -3}     # vertical shift s

# 9-slice squares: type -> (atlas, side S, su, sv, t, ob, ot)
SQUARES = {
    14: ("interface", 100, 1, 358, 9, 14, 4),
    15: ("interface", 100, 102, 358, 9, 14, 4),
    16: ("interface", 100, 203, 358, 9, 14, 4),
    17: ("interface", 100, 304, 358, 9, 14, 4),
    18: ("interface", 100, 405, 358, 9, 14, 4),
    19: ("interface", 68, 1, 289, 2, 2, 2),
    20: ("interface", 42, 70, 315, 8, 13, 2),
    21: ("interface", 42, 113, 315, 15, 15, 15),
    22: ("interface", 44, 440, 12, 6, 9, 4),
    23: ("elements", 41, 982, 2, 1, 1, 1),
}


def square_bands(kind, side):
    """Corner width a, bottom band bb, top band bt of a 9-slice square."""
    if kind == 20:
        return 20.0, 26.0, 14.0
    return 0.35 * side, 0.3 * side, 0.3 * side


# 18 x 18 sprites of the interface atlas: name -> (u centre, v centre)
SPRITES = {
    "check": (148, 187), "tick": (148, 206),
    "check_small": (92, 132), "tick_small": (92, 151),
    "close": (129, 187), "close_pressed": (129, 206),
}
SPRITE_SIDE = 18

# Colour legend: palette slot -> (x, y) pixel from the image's top-left.
LEGEND = {
    43: (319, 356), 44: (319, 364), 45: (319, 372), 46: (319, 380), 47: (319, 388),
    49: (319, 396), 50: (319, 404), 51: (319, 412), 52: (319, 420), 53: (395, 396),
    54: (319, 428), 55: (319, 436), 56: (319, 444),
}
LEGEND_LABELS = {
    43: "background", 44: "menu rectangle", 45: "menu highlight", 46: "menu rectangle 2",
    47: "menu text", 49: "subtitle text", 50: "tab front", 51: "tab back", 52: "metal text",
    53: "maker text", 54: "list text", 55: "pen line", 56: "glass help text",
}

# Navigation captions: rows (v from the bottom, 22 tall) and sprite spans.
NAV_ROWS = {"normal": 46, "hovered": 0, "pressed": 23}
NAV_ROW_HEIGHT = 22
LANGUAGES = ["English", "French", "German", "Russian", "Italian", "Spanish"]
NAV_SPANS = {
    "English": [0, 56, 145, 246, 357, 489, 605, 691],
    "French": [0, 91, 172, 284, 477, 695, 874, 958],
    "German": [0, 96, 181, 256, 422, 611, 762, 859],
    "Russian": [0, 75, 144, 211, 346, 422, 501, 616],
    "Italian": [0, 54, 212, 312, 480, 673, 840, 921],
    "Spanish": [0, 60, 156, 269, 421, 606, 789, 892],
}
# QUIT, GO BACK, CONTINUE, SELECT ALL, SELECT NONE, (spare), OPTIONS
CAPTIONS = {
    "English": ["QUIT", "GO BACK", "CONTINUE", "SELECT ALL", "SELECT NONE", "", "OPTIONS"],
    "French": ["QUITTER", "RETOUR", "CONTINUER", "TOUT SÉLECTIONNER", "NE RIEN SÉLECTIONNER", "",
               "OPTIONS"],
    "German": ["BEENDEN", "ZURÜCK", "WEITER", "ALLE AUSWÄHLEN", "KEINE AUSWÄHLEN", "", "OPTIONEN"],
    "Russian": ["ВЫХОД", "НАЗАД", "ДАЛЕЕ", "ВЫБРАТЬ ВСЁ", "СНЯТЬ ВСЁ", "", "НАСТРОЙКИ"],
    "Italian": ["ESCI", "INDIETRO", "CONTINUA", "SELEZIONA TUTTO", "DESELEZIONA TUTTO", "",
                "OPZIONI"],
    "Spanish": ["SALIR", "ATRÁS", "CONTINUAR", "SELECCIONAR TODO", "NO SELECCIONAR NADA", "",
                "OPCIONES"],
}
CAPTION_SIZE = 13      # pixel size when the caption fits
CAPTION_MARGIN = 5     # clear pixels kept at each end of a span

INTERFACE_SIZE = (512, 512)
ELEMENTS_SIZE = (1024, 128)
BACKGROUND_SIZE = (800, 600)
PANELS = [(10, 50, 190, 453), (210, 50, 580, 453)]  # x, y (from the bottom), w, h

# ---------------------------------------------------------------- 2. Colours


def rgb(hex_text):
    h = hex_text.lstrip("#")
    return np.array([int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4)])


# Light panels, dark text, one blue accent; the window behind is a dusk sky.
INK = "#1e2a38"          # body text
INK_SOFT = "#46566a"     # secondary text
ACCENT = "#2f6fd6"
PANEL = "#f3f5f8"
PANEL_EDGE = "#c0cad6"
HEADER = "#dde5ef"
CONTROL_EDGE = "#9aa8b9"
TIP = "#243142"

PALETTE = {
    43: "#1d2e44",   # behind dialogs
    44: "#c3ccd8",   # separator, upper line
    45: ACCENT,      # hovered menu item (drawn faint)
    46: "#ffffff",   # separator, lower line
    47: INK,         # menu text
    49: "#1b2b40",   # title on a closable dialog's header
    50: PANEL,
    51: "#d5dce5",
    52: INK,
    53: "#3a4a5e",
    54: INK_SOFT,
    55: ACCENT,
    56: "#f1f5fa",   # help-tip text on the dark tip box
}
# Fixed slots the widgets use, for the preview only.
FIXED_SLOTS = {0: "#ffffff", 62: "#ffffff", 78: "#3333cc", 95: "#000000", 113: "#ffffff"}

# ---------------------------------------------------------------- 3. Drawing helpers


def blank(w, h):
    return np.zeros((h, w, 4))


def grid(w, h):
    """Pixel-centre coordinates (x, y), y counting down."""
    ys, xs = np.mgrid[0:h, 0:w]
    return xs + 0.5, ys + 0.5


def box_distance(w, h, x0, y0, x1, y1, r):
    """Signed distance to a rounded box (edges at x0..x1, y0..y1, radius r)."""
    xs, ys = grid(w, h)
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = np.abs(xs - cx) - hx, np.abs(ys - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - r


def coverage(d):
    return np.clip(0.5 - d, 0.0, 1.0)


def over(dst, colour, alpha):
    """Paints colour (rgb, or an h x w x 3 array) with per-pixel alpha over dst."""
    col = np.broadcast_to(np.asarray(colour, dtype=float), dst.shape[:2] + (3,))
    a = alpha[..., None]
    da = dst[..., 3:4]
    out_a = a + da * (1 - a)
    safe = np.where(out_a > 0, out_a, 1)
    dst[..., :3] = np.where(out_a > 0, (col * a + dst[..., :3] * da * (1 - a)) / safe, dst[..., :3])
    dst[..., 3:4] = out_a


def vertical(h, w, stops):
    """A vertical gradient through (row fraction, colour) stops, h x w x 3."""
    t = (np.arange(h) + 0.5) / h
    fr = [s[0] for s in stops]
    cols = np.stack([np.interp(t, fr, [rgb(s[1])[i] for s in stops]) for i in range(3)], axis=-1)
    return np.repeat(cols[:, None, :], w, axis=1)


def panel(dst, box, r, fill, edge, edge_alpha=1.0):
    """A rounded box with a 1-px border; fill is a colour or a gradient array."""
    h, w = dst.shape[:2]
    d = box_distance(w, h, *box, r)
    over(dst, rgb(edge) if isinstance(edge, str) else edge, coverage(d) * edge_alpha)
    fill_col = rgb(fill) if isinstance(fill, str) else fill
    over(dst, fill_col, coverage(d + 1))


def shadow(dst, box, r, spread, strength, dy=0.0):
    """A soft shadow around a rounded box: depends only on the distance to it,
    so it runs evenly along straight edges and the middles still tile."""
    h, w = dst.shape[:2]
    x0, y0, x1, y1 = box
    d = box_distance(w, h, x0, y0 + dy, x1, y1 + dy, r)
    t = np.clip(1 - d / spread, 0, 1)
    over(dst, rgb("#08111c"), strength * t * t * (d > -1))


def segment_distance(xs, ys, a, b):
    ax, ay = a
    bx, by = b
    px, py = xs - ax, ys - ay
    vx, vy = bx - ax, by - ay
    t = np.clip((px * vx + py * vy) / (vx * vx + vy * vy), 0, 1)
    return np.hypot(px - t * vx, py - t * vy)


def stroke(dst, points, width, colour, alpha=1.0):
    """An anti-aliased polyline of the given width."""
    h, w = dst.shape[:2]
    xs, ys = grid(w, h)
    d = np.full((h, w), 1e9)
    for a, b in zip(points, points[1:]):
        d = np.minimum(d, segment_distance(xs, ys, a, b))
    over(dst, rgb(colour), coverage(d - width / 2) * alpha)


def paste(image, piece, u, v, name, taken):
    """Places piece with its bottom-left texel at (u, v); rows that fall off
    the top of the image (a strip that reaches past it) are dropped."""
    H, W = image.shape[:2]
    h, w = piece.shape[:2]
    top = H - v - h
    rect = (u, max(top, 0), u + w, top + h)
    for other, r in taken.items():
        if rect[0] < r[2] and r[0] < rect[2] and rect[1] < r[3] and r[1] < rect[3]:
            raise SystemExit(f"{name} overlaps {other}")
    taken[name] = rect
    cut = max(0, -top)
    image[rect[1]:rect[3], rect[0]:rect[2]] = piece[cut:]


# ---------------------------------------------------------------- 4. Pieces


def button_strip(w, h, body_top, body_bottom, r, top_col, bottom_col, edge, highlight=0.0,
                 inset_left=0, inset_right=0, drop=0.12):
    s = blank(w, h)
    box = (inset_left, body_top, w - inset_right, body_bottom)
    if drop:
        shadow(s, box, r, 1.5, drop, dy=1.0)
    body_h = body_bottom - body_top
    grad = np.zeros((h, w, 3))
    grad[body_top:body_bottom] = vertical(body_h, w, [(0, top_col), (1, bottom_col)])
    panel(s, box, r, grad, edge)
    if highlight:
        # a light line just inside the top border, for a raised look
        line = np.zeros((h, w))
        line[body_top + 1] = 1
        d = box_distance(w, h, *box, r)
        over(s, rgb("#ffffff"), line * highlight * coverage(d + 2))
    return s


def strip(style):
    _, c, w, h, _, _ = STRIPS[style]
    if style == 1:   # header bar across the top of a dialog
        return button_strip(w, h, 2, 24, 5, "#e7edf4", "#d3dce7", "#aebacb", 0.7, drop=0)
    if style == 2:   # title strip of a screen frame
        return button_strip(w, h, 2, 24, 6, "#e3eaf3", "#cad5e2", "#a9b6c7", 0.7, drop=0)
    if style == 3:   # push button
        return button_strip(w, h, 3, 23, 5, "#ffffff", "#e6ebf2", CONTROL_EDGE, 0.0)
    if style == 4:   # push button, lit
        return button_strip(w, h, 3, 23, 5, "#d9e7fb", "#bad1f2", "#3f78cc", 0.5)
    if style == 5:   # progress track: a recessed groove
        s = blank(w, h)
        box = (0, 2, w, 14)
        panel(s, box, 6, "#e0e6ed", "#a9b5c4")
        d = box_distance(w, h, *box, 6)
        inner = np.zeros((h, w))
        inner[3] = 1
        over(s, rgb("#c4cdd8"), inner * coverage(d + 1))
        return s
    if style == 6:   # progress fill, sits inside the track
        return button_strip(w, h, 3, 13, 5, "#66a3ee", "#2f6fd6", "#275fb8", 0.35, 1, 1, drop=0)
    if style == 7:   # spare bar
        return button_strip(w, h, 2, 22, 5, "#f7f9fb", "#e3e9f0", CONTROL_EDGE, 0.0)
    if style == 8:   # spare small pill
        return button_strip(w, h, 2, 14, 6, "#f7f9fb", "#e3e9f0", CONTROL_EDGE, 0.0, drop=0)
    if style == 9:   # text-field well: white, slightly sunken
        s = blank(w, h)
        box = (2, 4, w - 2, 22)
        panel(s, box, 4, "#ffffff", "#95a3b5")
        d = box_distance(w, h, *box, 4)
        inner = np.zeros((h, w))
        inner[5] = 1
        over(s, rgb("#dde3ea"), inner * coverage(d + 1))
        return s
    if style == 10:  # pop-up button: a button with a chevron in its right cap
        # the body starts a few pixels in: the label left of it ends one unit
        # short of the strip's left end
        s = button_strip(w, h, 2, 22, 5, "#ffffff", "#e6ebf2", CONTROL_EDGE, 0.0, inset_left=5)
        divider = np.zeros((h, w))
        divider[6:18, w - c + 1] = 1
        over(s, rgb("#c3ccd8"), divider)
        cx, cy = w - c / 2 + 1, 12.5
        stroke(s, [(cx - 4, cy - 2), (cx, cy + 2), (cx + 4, cy - 2)], 1.8, INK_SOFT)
        return s
    if style == 11:  # navigation button
        return button_strip(w, h, 1, 29, 7, "#4a8cec", "#2a62c6", "#1d4b9c", 0.28, drop=0.2)
    if style == 12:  # navigation button, pressed: darker, shaded from the top
        s = button_strip(w, h, 1, 29, 7, "#1f4c9c", "#2a5fbe", "#183f80", 0.0, drop=0.2)
        return s
    if style == 13:  # navigation button, disabled: greyed
        return button_strip(w, h, 1, 29, 7, "#6d7b8e", "#586678", "#46525f", 0.12, drop=0.2)
    raise ValueError(style)


def frame_square(kind):
    _, side, _, _, t, ob, ot = SQUARES[kind]
    s = blank(side, side)
    body = (t, ot, side - t, side - ob)   # x0, y0 (from the top), x1, y1
    if kind in (14, 15):     # dialog frame with a header band for the title
        shadow(s, body, 8, 9, 0.45, dy=3)
        panel(s, body, 8, PANEL, "#8d9bad")
        d = box_distance(side, side, *body, 8)
        header = np.zeros((side, side))
        header[:27] = 1
        over(s, rgb(HEADER), header * coverage(d + 1))
        sep = np.zeros((side, side))
        sep[27] = 1
        over(s, rgb("#b7c3d1"), sep * coverage(d + 1))
    elif kind == 16:         # inset sub-window
        panel(s, body, 6, "#ffffff", "#b3bfcd")
    elif kind in (17, 18):   # dark help-tip and start-up boxes
        shadow(s, body, 8, 9, 0.4, dy=3)
        panel(s, body, 8, TIP if kind == 17 else "#1f3550", "#3c4d63")
    elif kind == 19:
        panel(s, body, 6, PANEL, PANEL_EDGE)
    elif kind == 20:         # pop-up list
        shadow(s, body, 5, 7, 0.35, dy=3)
        panel(s, body, 5, "#ffffff", CONTROL_EDGE)
    elif kind == 21:         # spare: the outsets reach past the corners, so fill the square
        panel(s, (1, 1, side - 1, side - 1), 6, PANEL, PANEL_EDGE)
    elif kind == 22:         # the bottom band is short of outset plus a wide corner
        shadow(s, body, 3, 5, 0.35, dy=2)
        panel(s, body, 3, PANEL, PANEL_EDGE)
    elif kind == 23:         # wizard panels, with a faint dark rim against the sky
        panel(s, (0, 0, side, side), 8, "#0b1522", "#0b1522", 0.35)
        s[..., 3] *= 0.35
        panel(s, body, 7, PANEL, PANEL_EDGE)
    return s


def small_box(size, fill, edge):
    s = blank(SPRITE_SIDE, SPRITE_SIDE)
    o = (SPRITE_SIDE - size) / 2
    panel(s, (o, o, o + size, o + size), 3 if size > 12 else 2, fill, edge)
    return s


def tick_sprite(size):
    s = small_box(size, ACCENT, "#2459b0")
    o = (SPRITE_SIDE - size) / 2
    k = size / 14.0
    pts = [(o + 3.2 * k, o + 7.4 * k), (o + 6 * k, o + 10.2 * k), (o + 10.9 * k, o + 4.2 * k)]
    stroke(s, pts, 2.0 * max(k, 0.8), "#ffffff")
    return s


def close_sprite(pressed):
    s = blank(SPRITE_SIDE, SPRITE_SIDE)
    c = SPRITE_SIDE / 2
    xs, ys = grid(SPRITE_SIDE, SPRITE_SIDE)
    d = np.hypot(xs - c, ys - c) - 7
    over(s, rgb("#8d9bad" if not pressed else "#6d7c90"), coverage(d))
    over(s, rgb("#f4f6f9" if not pressed else "#c7d1dd"), coverage(d + 1))
    k = 3.2
    col = INK_SOFT if not pressed else INK
    stroke(s, [(c - k, c - k), (c + k, c + k)], 1.6, col)
    stroke(s, [(c - k, c + k), (c + k, c - k)], 1.6, col)
    return s


def sprite_piece(name):
    if name == "check":
        return small_box(14, "#ffffff", "#8795a8")
    if name == "tick":
        return tick_sprite(14)
    if name == "check_small":
        return small_box(10, "#ffffff", "#8795a8")
    if name == "tick_small":
        return tick_sprite(10)
    return close_sprite(name == "close_pressed")


# ---------------------------------------------------------------- 5. Atlases and background


def to_image(a):
    return Image.fromarray(np.clip(np.round(a * 255), 0, 255).astype(np.uint8), "RGBA")


def interface_atlas():
    img = blank(*INTERFACE_SIZE)
    taken = {}
    for style, (atlas, c, w, h, su, sv) in STRIPS.items():
        if atlas == "interface":
            paste(img, strip(style), su, sv, f"style {style}", taken)
    for kind, (atlas, side, su, sv, *_rest) in SQUARES.items():
        if atlas == "interface":
            paste(img, frame_square(kind), su, sv, f"type {kind}", taken)
    half = SPRITE_SIDE // 2
    for name, (uc, vc) in SPRITES.items():
        paste(img, sprite_piece(name), uc - half, vc - half, name, taken)
    # colour legend: 5 x 5 swatches centred on the sampled pixels, labelled
    pil = to_image(img)
    draw = ImageDraw.Draw(pil)
    label_font = ImageFont.truetype(FONT_REGULAR, 7)
    for slot, (x, y) in LEGEND.items():
        col = tuple(int(round(v * 255)) for v in rgb(PALETTE[slot]))
        # a neutral rim so light and dark swatches both show on the sheet
        draw.rectangle([x - 3, y - 3, x + 3, y + 3], fill=(120, 130, 145, 255))
        draw.rectangle([x - 2, y - 2, x + 2, y + 2], fill=col + (255,))
        label = f"{slot} {LEGEND_LABELS[slot]}"
        right = x + 6 + label_font.getlength(label)
        for other, (ox, oy) in LEGEND.items():
            if other != slot and oy == y and x < ox - 3 <= right:
                raise SystemExit(f"legend label of slot {slot} runs into slot {other}")
        draw.text((x + 6, y), label, font=label_font, fill=(120, 130, 145, 255), anchor="lm")
    for slot, (x, y) in LEGEND.items():
        assert pil.getpixel((x, y))[:3] == tuple(int(round(v * 255)) for v in rgb(PALETTE[slot]))
    return pil, taken


def caption_size(text, width):
    """The largest bold face that fits; below 12 px the condensed cut of the
    same family is tried too, as it stays taller in a narrow span."""
    def largest(path):
        for size in range(CAPTION_SIZE, 6, -1):
            font = ImageFont.truetype(path, size)
            if font.getlength(text) <= width - 2 * CAPTION_MARGIN - 2:
                return font
        return None
    font = largest(FONT_BOLD)
    if font is None or font.size < 12:
        narrow = largest(FONT_BOLD_CONDENSED)
        if narrow is not None and (font is None or narrow.size > font.size):
            font = narrow
    if font is None:
        raise SystemExit(f"caption {text!r} does not fit {width} pixels")
    return font


def caption_rows(text, width):
    """The three rows (normal, hovered, pressed) of one caption, 22 px each."""
    font = caption_size(text, width)
    cap = font.getbbox("H", anchor="ls")
    cap_h = -cap[1]
    baseline = round(NAV_ROW_HEIGHT / 2 + cap_h / 2)
    x = width / 2
    mask = Image.new("L", (width, NAV_ROW_HEIGHT + 1), 0)
    ImageDraw.Draw(mask).text((x, baseline), text, font=font, fill=255, anchor="ms")
    m = np.asarray(mask, dtype=float) / 255.0

    def row(m_rows, colour, shade, glow):
        s = blank(width, NAV_ROW_HEIGHT)
        if glow:
            halo = Image.fromarray((m_rows * 255).astype(np.uint8)).filter(ImageFilter.GaussianBlur(1.6))
            over(s, rgb("#cfe3ff"), np.asarray(halo, dtype=float) / 255.0 * glow)
        if shade:
            dark = np.zeros_like(m_rows)
            dark[1:] = m_rows[:-1]
            over(s, rgb("#0b2150"), dark * shade)
        over(s, rgb(colour), m_rows)
        return s

    normal = row(m[:NAV_ROW_HEIGHT], "#edf2f9", 0.45, 0)
    hovered = row(m[:NAV_ROW_HEIGHT], "#ffffff", 0.45, 0.55)
    shifted = np.zeros_like(m[:NAV_ROW_HEIGHT])
    shifted[1:] = m[:NAV_ROW_HEIGHT - 1]
    pressed = row(shifted, "#dbe5f3", 0.3, 0)
    return {"normal": normal, "hovered": hovered, "pressed": pressed}


def elements_atlas(language):
    img = blank(*ELEMENTS_SIZE)
    taken = {}
    for style, (atlas, c, w, h, su, sv) in STRIPS.items():
        if atlas == "elements":
            paste(img, strip(style), su, sv, f"style {style}", taken)
    _, side, su, sv, *_rest = SQUARES[23]
    paste(img, frame_square(23), su, sv, "type 23", taken)
    spans = NAV_SPANS[language]
    for k, text in enumerate(CAPTIONS[language]):
        left, right = spans[k], spans[k + 1]
        if not text:
            continue
        rows = caption_rows(text, right - left)
        for look, v in NAV_ROWS.items():
            paste(img, rows[look], left, v, f"{text} {look}", taken)
    return to_image(img)


def value_noise(w, h, cell, seed, stretch=1):
    """Smooth noise in 0..1; stretch > 1 draws it out sideways."""
    rng = np.random.default_rng(seed)
    cx, cy = cell * stretch, cell
    gw, gh = int(w // cx) + 2, int(h // cy) + 2
    g = rng.random((gh, gw))
    ys, xs = np.mgrid[0:h, 0:w]
    xs, ys = xs / cx, ys / cy
    x0, y0 = xs.astype(int), ys.astype(int)
    fx, fy = xs - x0, ys - y0
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a = g[y0, x0] * (1 - fx) + g[y0, x0 + 1] * fx
    b = g[y0 + 1, x0] * (1 - fx) + g[y0 + 1, x0 + 1] * fx
    return a * (1 - fy) + b * fy


def background():
    """A dusk sky over a dark horizon: quiet, darker where the buttons sit."""
    w, h = BACKGROUND_SIZE
    horizon = 548
    t = np.arange(h, dtype=float)
    sky = vertical(horizon, w, [(0, "#0d1a2c"), (0.55, "#1c3552"), (0.9, "#3d6486"), (1, "#6f8ea8")])
    ground = vertical(h - horizon, w, [(0, "#1d2b3b"), (1, "#0f1822")])
    img = np.concatenate([sky, ground], axis=0)
    # soft glow along the horizon, brightest a little right of centre
    xs = np.arange(w)[None, :]
    glow = np.exp(-((t[:, None] - horizon) / 22.0) ** 2) * (0.55 + 0.45 * np.exp(-((xs - 520) / 260.0) ** 2))
    glow = glow * (t[:, None] < horizon)
    img += glow[..., None] * (rgb("#d9b38c") - img) * 0.35
    # thin drifting clouds, faint
    n = 0.0
    for octave, (cell, weight) in enumerate([(160, 0.55), (70, 0.3), (30, 0.15)]):
        n = n + weight * value_noise(w, h, cell, 7 + octave, stretch=3)
    # (most of the sky is behind the panels; the clouds show above them)
    stretch = np.clip((n - 0.5) * 3.0, 0, 1)
    band = np.clip(1 - np.abs(t[:, None] - 55) / 110.0, 0, 1) + 0.35 * np.clip(1 - np.abs(t[:, None] - 500) / 60.0, 0, 1)
    band = band * (t[:, None] < horizon - 4)
    img += (stretch * band * 0.16)[..., None] * (rgb("#b8cce0") - img)
    # far hills on the horizon, a shade darker than the ground
    hills = horizon - 6 - 10 * value_noise(w, 1, 90, 3)[0] - 5 * value_noise(w, 1, 35, 4)[0]
    hill = np.clip(t[:, None] - hills[None, :], 0, 1) * (t[:, None] < horizon + 1)
    img = img * (1 - hill[..., None]) + rgb("#1d2b3b") * hill[..., None]
    # a little dither so the gradient does not band
    img += (np.random.default_rng(1).random(img.shape) - 0.5) / 255.0
    out = np.clip(np.round(img * 255), 0, 255).astype(np.uint8)
    return Image.fromarray(out, "RGB")


# ---------------------------------------------------------------- 6. Preview


class Screen:
    """A window of the wizard's coordinates (y up) drawn like the widgets do:
    textured quads with linear filtering, palette colours, texts."""

    def __init__(self, w, h, atlases, language):
        self.w, self.h = w, h
        self.language = language
        self.px = np.zeros((h, w, 3))
        self.atlas = {}
        for name, image in atlases.items():
            a = np.asarray(image.convert("RGBA"), dtype=float) / 255.0
            self.atlas[name] = a[::-1]   # bottom row first, as a texture
        self.fonts = {}

    def quad(self, atlas, x0, x1, y0, y1, u0, u1, v0, v1, alpha=1.0):
        tex = self.atlas["elements_" + self.language if atlas == "elements" else atlas]
        th, tw = tex.shape[:2]
        c0, c1 = int(np.ceil(x0 - 0.5)), int(np.ceil(x1 - 0.5))
        r0, r1 = int(np.ceil(y0 - 0.5)), int(np.ceil(y1 - 0.5))
        c0, r0 = max(c0, 0), max(r0, 0)
        c1, r1 = min(c1, self.w), min(r1, self.h)
        if c1 <= c0 or r1 <= r0:
            return
        xs = np.arange(c0, c1) + 0.5
        ys = np.arange(r0, r1) + 0.5
        us = u0 + (xs - x0) / (x1 - x0) * (u1 - u0) - 0.5
        vs = v0 + (ys - y0) / (y1 - y0) * (v1 - v0) - 0.5
        iu, iv = np.floor(us).astype(int), np.floor(vs).astype(int)
        fu, fv = (us - iu)[None, :, None], (vs - iv)[:, None, None]
        iu0, iu1 = iu % tw, (iu + 1) % tw
        iv0, iv1 = iv % th, (iv + 1) % th
        t = (tex[iv0][:, iu0] * (1 - fu) * (1 - fv) + tex[iv0][:, iu1] * fu * (1 - fv)
             + tex[iv1][:, iu0] * (1 - fu) * fv + tex[iv1][:, iu1] * fu * fv)
        region = self.px[self.h - r1:self.h - r0, c0:c1][::-1]
        a = t[..., 3:4] * alpha
        region[:] = t[..., :3] * a + region * (1 - a)
        self.px[self.h - r1:self.h - r0, c0:c1] = region[::-1]

    def frame1(self, style, cx, cy, width, alpha=1.0):
        atlas, c, W, H, su, sv = STRIPS[style]
        g, s = STRIP_GROW.get(style, 0), STRIP_SHIFT.get(style, 0)
        w = round_half_away(width / 2) * 2 + 2 * g
        L = round_half_away(cx) - w / 2
        B = cy + s - H / 2
        self.quad(atlas, L, L + c, B, B + H, su, su + c, sv, sv + H, alpha)
        D = W - 2 * c
        n = int((w - 2 * c) / D) + 1
        for i in range(n):
            a, b = L + c + i * D, L + c + (i + 1) * D
            ub = su + W - c
            if b > L + w - c:
                ub = su + c + (L + w - c - a) / D * (W - 2 * c)
                b = L + w - c
            if b > a:
                self.quad(atlas, a, b, B, B + H, su + c, ub, sv, sv + H, alpha)
        self.quad(atlas, L + w - c, L + w, B, B + H, su + W - c, su + W, sv, sv + H, alpha)

    def frame2(self, kind, x, y, w, h, title="", alpha=1.0):
        atlas, S, su, sv, t, ob, ot = SQUARES[kind]
        a, bb, bt = square_bands(kind, S)
        X, R = x - t, x + w + t
        Y, T = y - ob, y + h + ot
        cols = [(X, X + a, su, su + a)]
        D = S - 2 * a
        for i in range(int((R - X - 2 * a) / D) + 1):
            c0, c1 = X + a + i * D, X + a + (i + 1) * D
            u1 = su + S - a
            if c1 > R - a:
                u1 = su + a + (R - a - c0) / D * D
                c1 = R - a
            if c1 > c0:
                cols.append((c0, c1, su + a, u1))
        cols.append((R - a, R, su + S - a, su + S))
        rows = [(Y, Y + bb, sv, sv + bb)]
        E = S - bb - bt
        for i in range(max(0, int((T - Y - bb - bt) / E)) + 1):
            r0, r1 = Y + bb + i * E, Y + bb + (i + 1) * E
            v1 = sv + S - bt
            if r1 > T - bt:
                v1 = sv + bb + (T - bt - r0) / E * E
                r1 = T - bt
            if r1 > r0:
                rows.append((r0, r1, sv + bb, v1))
        rows.append((T - bt, T, sv + S - bt, sv + S))
        for r in rows:
            for c in cols:
                self.quad(atlas, c[0], c[1], r[0], r[1], c[2], c[3], r[2], r[3], alpha)
        if title:
            colour = 56 if kind == 18 else 49 if kind == 14 else 52
            base = y + h - 13 if kind == 14 else y + h - 16
            tx = x + 10 if kind == 23 else x + w / 2 - self.width(title) / 2
            self.text(colour, tx, base, title)

    def sprite(self, name, cx, cy):
        uc, vc = SPRITES[name]
        self.quad("interface", cx - 9, cx + 9, cy - 9, cy + 9, uc - 9, uc + 9, vc - 9, vc + 9)

    def nav(self, language, k, x, y, align, look="normal"):
        spans = NAV_SPANS[language]
        sw = spans[k + 1] - spans[k]
        left = x - sw if align < 0 else x - sw / 2 if align == 0 else x
        style = {"normal": 11, "hovered": 11, "pressed": 12, "disabled": 13}[look]
        self.frame1(style, left + sw / 2, y + 10.5, sw + 20)
        v = NAV_ROWS["normal" if look == "disabled" else look]
        self.quad("elements_" + language, left, left + sw, y, y + 22, spans[k], spans[k + 1], v, v + 22,
                  0.5 if look == "disabled" else 1.0)
        return sw + 20

    def font(self, bold, size=12):
        key = (bold, size)
        if key not in self.fonts:
            self.fonts[key] = ImageFont.truetype(FONT_BOLD if bold else FONT_REGULAR, size)
        return self.fonts[key]

    def width(self, text, bold=False):
        return self.font(bold).getlength(text)

    def text(self, slot, x, y, text, bold=False, align=0, wrap=0):
        colour = PALETTE.get(slot) or FIXED_SLOTS[slot]
        font = self.font(bold)
        lines = [text]
        if wrap:
            lines, line = [], ""
            for word in text.split(" "):
                trial = (line + " " + word).strip()
                if line and font.getlength(trial) > wrap:
                    lines.append(line)
                    line = word
                else:
                    line = trial
            lines.append(line)
        img = Image.fromarray(np.clip(np.round(self.px * 255), 0, 255).astype(np.uint8), "RGB")
        draw = ImageDraw.Draw(img)
        for i, line in enumerate(lines):
            lx = x - (font.getlength(line) / 2 if align == 1 else font.getlength(line) if align == 2 else 0)
            draw.text((lx, self.h - (y - 14 * i)), line, font=font, fill=colour, anchor="ls")
        self.px = np.asarray(img, dtype=float) / 255.0
        return y - 14 * len(lines)

    def fill(self, slot, x, y, w, h, alpha=1.0):
        c = rgb(PALETTE.get(slot) or FIXED_SLOTS[slot])
        region = self.px[self.h - int(y + h):self.h - int(y), int(x):int(x + w)]
        region[:] = c * alpha + region * (1 - alpha)

    def image(self):
        return Image.fromarray(np.clip(np.round(self.px * 255), 0, 255).astype(np.uint8), "RGB")


def round_half_away(x):
    return int(np.sign(x) * np.floor(abs(x) + 0.5))


def preview(atlases, language, path):
    """The wizard window (800 x 600) and, beside it, the alert dialog, a pop-up
    list and a help tip over the dialog backdrop."""
    bg = atlases["background"].convert("RGBA")
    tex = Image.new("RGBA", (1024, 1024))
    tex.paste(bg, (0, 1024 - 600))  # the image's bottom row is the texture's first row
    atlases = dict(atlases, background=tex)
    s = Screen(1280, 600, atlases, language)
    s.quad("background", 0, 800, 0, 600, 0, 800, 0, 600)
    for x, y, w, h in PANELS:
        s.frame2(23, x, y, w, h)
    steps = ["Welcome", "Licence", "Install folder", "Scenery", "Installing", "Done"]
    for i, name in enumerate(steps):
        s.text(78 if i == 3 else 54, 30, 480 - 20 * i, name, bold=(i == 3))
    s.text(52, 500, 480, "Choose the scenery to install", bold=True, align=1)
    s.text(52, 230, 440, "Pick the regions you fly in. You can add or remove scenery later "
           "from the update wizard without installing again.", wrap=540)
    for i, label in enumerate(["Install everything", "Pick regions on the map"]):
        s.frame1(3, 500, 350 - 25 * i, 250)
        if i == 1:
            s.frame1(4, 500, 350 - 25 * i, 250)
        s.text(52, 500, 350 - 25 * i - 4, label, align=1)
    s.sprite("check", 500, 283)
    s.sprite("tick", 500, 283)
    s.text(52, 488, 279, "Keep downloaded files", align=2)
    s.sprite("check_small", 500, 263)
    s.text(52, 488, 259, "Verify after install", align=2)
    s.frame1(9, 330 + 200 / 2 - 2, 233, 210)
    s.text(54, 330, 229, "/home/pilot/Skyrelm 10")
    s.text(52, 318, 229, "Folder", align=2)
    s.frame1(10, 500 + 10, 205, 120 + 28)
    s.text(47, 500, 200, "Linux", align=1)
    s.text(52, 500 - 60 - 5, 200, "System", align=2)
    f = 0.96 * 0.62 + 0.04
    s.frame1(5, 500, 155, 520)
    s.frame1(6, 240 + 520 * f / 2, 155, 520 * f)
    s.text(52, 242, 120, "Downloading scenery: 2.4 GB of 3.9 GB, about 6 minutes left")
    qw = s.nav(language, 0, 30, 12, 1)
    s.nav(language, 6, qw + 40, 12, 1, "disabled")
    rw = s.nav(language, 2, 770, 12, -1, "hovered")
    s.nav(language, 1, 760 - rw, 12, -1)

    # the alert dialog: slot 43 behind, the closable frame, the inset, a button
    ox, oy = 820, 300
    s.fill(43, 800, 0, 480, 600)
    s.frame2(14, ox, oy, 420, 260, "BE ADVISED")
    s.sprite("close", ox + 16, oy + 260 - 10)
    s.sprite("close_pressed", ox + 420 - 16, oy + 260 - 10)
    s.frame2(16, ox + 10, oy + 35, 400, 260 - 28 - 35)
    s.text(52, ox + 20, oy + 215, "The folder you picked is on a disk with too little free space "
           "for the scenery you chose.", wrap=378)
    s.frame1(3, ox + 2 * 420 / 3, oy + 18, 90)
    s.text(52, ox + 2 * 420 / 3, oy + 15, "Understood", align=1)
    s.frame1(3, ox + 420 / 3, oy + 18, 90)
    s.frame1(4, ox + 420 / 3, oy + 18, 90)
    s.text(52, ox + 420 / 3, oy + 15, "Learn More", align=1)
    # a pop-up list open over it, and a help tip
    s.frame2(20, 840, 60, 140, 64)
    s.fill(45, 838, 100, 146, 12, 0.25)
    for i, item in enumerate(["Macintosh", "Windows", "Linux"]):
        s.text(47, 843, 112 - 12 * i - 10, item)
    s.frame2(17, 1000, 60, 250, 60)
    s.text(56, 1003, 60 + 60 - 11, "Scenery cells are 10 by 10 degrees; each one holds "
           "terrain, airports and roads.", wrap=240)
    s.frame2(18, 1000, 170, 250, 70, "Starting up")
    # the legend colours as sampled
    for i, slot in enumerate(sorted(PALETTE)):
        s.fill(slot, 830 + 32 * i, 20, 28, 16)
    s.image().save(path)


# ---------------------------------------------------------------- 7. Main


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.normpath(os.path.join(here, "..", "..", "resources")))
    ap.add_argument("--preview", help="also write a preview PNG of the wizard window here")
    ap.add_argument("--language", default="English", choices=LANGUAGES)
    args = ap.parse_args(argv)

    atlases = {}
    interface, _ = interface_atlas()
    atlases["interface"] = interface
    interface.save(os.path.join(args.out, "interface.png"), optimize=True)
    for language in LANGUAGES:
        img = elements_atlas(language)
        atlases["elements_" + language] = img
        img.save(os.path.join(args.out, f"elements_{language}.png"), optimize=True)
    bg = background()
    atlases["background"] = bg
    bg.save(os.path.join(args.out, "background.png"), optimize=True)
    if args.preview:
        preview(atlases, args.language, args.preview)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
