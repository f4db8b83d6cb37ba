#!/usr/bin/env python3
"""Draws the program's icon: a grey sound chip with a red wave across it on
white, 32 x 32 in the 16-colour VGA palette, fully opaque.

Writes klangvik.xpm (the window's icon, compiled into the program) and
klangvik.png (the desktop entry's icon) beside this script, and for the icon
theme the same pixels scaled up without smoothing (klangvik-48.png to
klangvik-256.png, nearest neighbour) and as a scalable SVG of
one square per pixel (klangvik.svg). Run it again after changing the drawing
and commit every file."""
import math
import os
import struct
import zlib

SIZE = 32
# The standard 16 colours, in their usual order.
PALETTE = [
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
]
WHITE, RED, GREY = 15, 9, 8


def draw():
    img = [[WHITE] * SIZE for _ in range(SIZE)]
    # Chip body and its legs above and below.
    for y in range(9, 23):
        for x in range(6, 26):
            img[y][x] = GREY
    for px in range(8, 25, 3):
        for y in list(range(5, 9)) + list(range(23, 27)):
            for x in (px, px + 1):
                img[y][x] = GREY
    # Two periods of a sine wave, two pixels thick.
    for sx in range(2 * 8, 30 * 8):
        x = sx / 8.0
        y = 15.5 - 5.0 * math.sin((x - 2) / 28.0 * 4 * math.pi)
        for yy in (int(round(y - 0.5)), int(round(y + 0.5))):
            img[yy][int(x)] = RED
    return img


def write_xpm(img, path):
    used = sorted({c for row in img for c in row})
    chars = {c: "0123456789abcdef"[c] for c in used}
    lines = ["/* XPM */", "static const char* const klangvik_xpm[] = {",
             f'"{SIZE} {SIZE} {len(used)} 1",']
    for c in used:
        lines.append(f'"{chars[c]} c #{PALETTE[c]:06X}",')
    for i, row in enumerate(img):
        text = "".join(chars[c] for c in row)
        lines.append(f'"{text}"' + ("," if i < SIZE - 1 else ""))
    lines.append("};")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def scaled(img, size):
    """Nearest neighbour: each new pixel takes the colour of the image pixel
    under its centre. No smoothing, no new colour; at 64, 128 and 256 each
    pixel becomes a square block, at 48 blocks of one and two alternate."""
    pick = [(2 * i + 1) * SIZE // (2 * size) for i in range(size)]
    return [[img[y][x] for x in pick] for y in pick]


def write_png(img, path):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    size = len(img)
    raw = b""
    for row in img:
        packed = bytes((row[x] << 4) | row[x + 1] for x in range(0, size, 2))
        raw += b"\x00" + packed
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(struct.pack(">I", c)[1:] for c in PALETTE))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_svg(img, path):
    """One rectangle per run of equal pixels in a row, on a 32-unit grid;
    crispEdges keeps the squares sharp at any size."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
             f'viewBox="0 0 {SIZE} {SIZE}" shape-rendering="crispEdges">']
    for y, row in enumerate(img):
        x = 0
        while x < SIZE:
            end = x
            while end < SIZE and row[end] == row[x]:
                end += 1
            lines.append(f'<rect x="{x}" y="{y}" width="{end - x}" height="1" '
                         f'fill="#{PALETTE[row[x]]:06X}"/>')
            x = end
    lines.append("</svg>")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


THEME_SIZES = (48, 64, 128, 256)

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    image = draw()
    write_xpm(image, os.path.join(here, "klangvik.xpm"))
    write_png(image, os.path.join(here, "klangvik.png"))
    for size in THEME_SIZES:
        write_png(scaled(image, size), os.path.join(here, f"klangvik-{size}.png"))
    write_svg(image, os.path.join(here, "klangvik.svg"))
