#!/usr/bin/env python3
"""Draws app/web/assets/no-thumbnail.png, the picture served when no thumbnail can be made.

A light grey square with the white outline of a framed landscape (a sun above two mountains) in
the upper half and the caption NO THUMBNAIL below it. Shapes are sampled 4 x 4 times per pixel,
so a pixel's white coverage is one of 17 steps (0..16) from the background grey to white: those
17 steps are the palette of the 8-bit indexed PNG. Standard library only (zlib, struct).

Usage: scripts/draw-placeholder.py [output path]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 205
SUB = 4  # samples per pixel along each axis
BACKGROUND = (0xD6, 0xD6, 0xD6)
WHITE = (0xFF, 0xFF, 0xFF)

# Upper-case letters of the caption in a 5 x 7 pixel font.
FONT = {
    "N": ["X...X", "X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X"],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "H": ["X...X", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "U": ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "M": ["X...X", "XX.XX", "X.X.X", "X.X.X", "X...X", "X...X", "X...X"],
    "B": ["XXXX.", "X...X", "X...X", "XXXX.", "X...X", "X...X", "XXXX."],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "I": [".XXX.", "..X..", "..X..", "..X..", "..X..", "..X..", ".XXX."],
    "L": ["X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"],
    " ": ["....."] * 7,
}

# The framed picture, in pixel coordinates (x right, y down).
FRAME = (46.0, 22.0, 159.0, 104.0)  # outer left, top, right, bottom
FRAME_WIDTH = 5.0
SUN = (74.0, 42.0, 8.0)  # centre x, centre y, radius of the ring's middle
LINE_WIDTH = 3.5
# The mountain ridge: from the frame's lower left corner over two peaks to its lower right corner.
RIDGE = [(51.0, 99.0), (88.0, 60.0), (108.0, 80.0), (126.0, 64.0), (154.0, 99.0)]

CAPTION = "NO THUMBNAIL"
SCALE = 2  # font pixels per image pixel
CAPTION_TOP = 128


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def caption_pixels():
    """Set of (x, y) image pixels covered by the caption."""
    advance = 6 * SCALE
    width = len(CAPTION) * advance - SCALE
    left = (SIZE - width) // 2
    pixels = set()
    for i, ch in enumerate(CAPTION):
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit != "X":
                    continue
                for sy in range(SCALE):
                    for sx in range(SCALE):
                        pixels.add((left + i * advance + col * SCALE + sx, CAPTION_TOP + row * SCALE + sy))
    return pixels


def inside_picture(x, y):
    """True when the point (x, y) lies on a white stroke of the framed landscape."""
    l, t, r, b = FRAME
    if l <= x <= r and t <= y <= b:
        if x < l + FRAME_WIDTH or x > r - FRAME_WIDTH or y < t + FRAME_WIDTH or y > b - FRAME_WIDTH:
            return True
    cx, cy, radius = SUN
    if abs(math.hypot(x - cx, y - cy) - radius) <= LINE_WIDTH / 2:
        return True
    for a, c in zip(RIDGE, RIDGE[1:]):
        if segment_distance(x, y, a, c) <= LINE_WIDTH / 2:
            return True
    return False


def coverage_image():
    """Rows of palette indexes: the number of white samples (0..16) in each pixel."""
    text = caption_pixels()
    rows = []
    for py in range(SIZE):
        row = bytearray(SIZE)
        for px in range(SIZE):
            if (px, py) in text:
                row[px] = SUB * SUB
                continue
            n = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    if inside_picture(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB):
                        n += 1
            row[px] = n
        rows.append(bytes(row))
    return rows


def palette():
    steps = SUB * SUB
    out = bytearray()
    for k in range(steps + 1):
        for bg, fg in zip(BACKGROUND, WHITE):
            out.append(round(bg + (fg - bg) * k / steps))
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows, plte):
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)  # 8-bit palette colour
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return b"".join([
        b"\x89PNG\r\n\x1a\n",
        chunk(b"IHDR", ihdr),
        chunk(b"gAMA", struct.pack(">I", 45455)),  # 1/2.2
        chunk(b"sRGB", b"\x00"),  # perceptual
        chunk(b"PLTE", plte),
        chunk(b"IDAT", zlib.compress(raw, 9)),
        chunk(b"IEND", b""),
    ])


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "web", "assets", "no-thumbnail.png")
    data = encode_png(coverage_image(), palette())
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
