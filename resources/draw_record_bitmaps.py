#!/usr/bin/python3
"""Draws the record button bitmaps into bitmaps/ beside this script.

Each is a light rounded square on a background that the button makes
transparent: 134 to 137 are 48 x 48 at 24 bits on RGB(254, 254, 254), 158 to
161 are 74 x 74 at 32 bits on white. Record buttons carry a red disc, stop
buttons a blue square; the second of each pair is the pressed look (a darker
face, the symbol one step lower and to the right). The square's edge is hard,
so no pixel between it and the background takes a colour of its own; the
symbol is smoothed against the face by 4 x 4 supersampling.

Usage: /usr/bin/python3 resources/draw_record_bitmaps.py
"""

import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# id: (size, bits per pixel, background, symbol, pressed)
BITMAPS = {
    134: (48, 24, (254, 254, 254), "square", False),
    135: (48, 24, (254, 254, 254), "disc", False),
    136: (48, 24, (254, 254, 254), "disc", True),
    137: (48, 24, (254, 254, 254), "square", True),
    158: (74, 32, (255, 255, 255), "disc", False),
    159: (74, 32, (255, 255, 255), "disc", True),
    160: (74, 32, (255, 255, 255), "square", False),
    161: (74, 32, (255, 255, 255), "square", True),
}

RED = (206, 32, 30)
RED_PRESSED = (172, 22, 20)
BLUE = (38, 82, 196)
BLUE_PRESSED = (28, 62, 164)


def rounded_rect_distance(x, y, left, top, right, bottom, radius):
    """Signed distance from (x, y) to a rounded rectangle: negative inside."""
    cx = (left + right) / 2
    cy = (top + bottom) / 2
    hx = (right - left) / 2 - radius
    hy = (bottom - top) / 2 - radius
    qx = abs(x - cx) - hx
    qy = abs(y - cy) - hy
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def draw(size, background, symbol, pressed):
    margin = round(size * 0.05)
    radius = size * 0.2
    edge = (margin, margin, size - margin, size - margin)
    top_face, bottom_face = ((214, 214, 214), (196, 196, 196)) if pressed else (
        (236, 236, 236), (212, 212, 212))
    outline = (128, 128, 128) if pressed else (150, 150, 150)
    shift = size / 48 if pressed else 0
    centre = size / 2 + shift
    if symbol == "disc":
        color = RED_PRESSED if pressed else RED
        reach = size * 0.26

        def covers(x, y):
            return math.hypot(x - centre, y - centre) <= reach
    else:
        color = BLUE_PRESSED if pressed else BLUE
        half = size * 0.21

        def covers(x, y):
            return rounded_rect_distance(x, y, centre - half, centre - half, centre + half,
                                         centre + half, size * 0.04) <= 0

    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            d = rounded_rect_distance(x + 0.5, y + 0.5, *edge, radius)
            if d > 0:
                row.append(background)
                continue
            if d > -1:
                row.append(outline)
                continue
            face = mix(top_face, bottom_face, (y - margin) / (size - 2 * margin))
            hits = sum(covers(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4)
                       for j in range(4))
            row.append(mix(face, color, hits / 16))
        pixels.append(row)
    return pixels


def bmp(pixels, bits):
    """A bottom-up BI_RGB device-independent bitmap file."""
    height = len(pixels)
    width = len(pixels[0])
    pixel_bytes = bits // 8
    stride = (width * pixel_bytes + 3) & ~3
    data = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r)) + (b"\0" if pixel_bytes == 4 else b"")
        data += line + b"\0" * (stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 3780, 3780, 0,
                       0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(data), 0, 0, 14 + len(info))
    return header + info + bytes(data)


def main():
    folder = os.path.join(HERE, "bitmaps")
    os.makedirs(folder, exist_ok=True)
    for number, (size, bits, background, symbol, pressed) in BITMAPS.items():
        with open(os.path.join(folder, f"{number}.bmp"), "wb") as out:
            out.write(bmp(draw(size, background, symbol, pressed), bits))


if __name__ == "__main__":
    main()
