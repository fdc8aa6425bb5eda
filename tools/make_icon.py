#!/usr/bin/env python3
"""Draws the program icon (assets/icon.png): a teal rounded square with a white quadcopter seen
from above over a small ground track. Standard library only; 4x4 supersampling for smooth edges.

    python3 tools/make_icon.py assets/icon.png [size]
"""
import math
import struct
import sys
import zlib


def rounded_square(x, y, s, r):
    # inside test of a square [0, s] with corner radius r
    cx = min(max(x, r), s - r)
    cy = min(max(y, r), s - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def shade(x, y, s):
    """RGBA of one sample point, coordinates in 0..s."""
    if not rounded_square(x, y, s, 0.22 * s):
        return (0, 0, 0, 0)
    # diagonal gradient #0d9488 -> #0f766e
    t = (x + y) / (2 * s)
    base = tuple(round(a + (b - a) * t) for a, b in zip((13, 148, 136), (15, 118, 110)))
    white = (255, 255, 255, 255)
    c = 0.5 * s
    u = s / 256.0
    # dashed ground track (a survey strip) under the drone
    for k in range(3):
        yy = c + (k - 1) * 58 * u
        if abs(y - yy) < 5 * u and 30 * u < x < 226 * u and int((x / u - 30) // 18) % 2 == 0:
            return (178, 236, 228, 255)
    # arms
    arm = 62 * u
    for sx, sy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
        if seg_dist(x, y, c, c, c + sx * arm, c + sy * arm) < 7 * u:
            return white
    # rotors: rings
    for sx, sy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
        d = math.hypot(x - (c + sx * arm), y - (c + sy * arm))
        if 26 * u < d < 35 * u or d < 8 * u:
            return white
    # body with a camera dot
    d = math.hypot(x - c, y - c)
    if d < 9 * u:
        return base + (255,)
    if d < 24 * u:
        return white
    return base + (255,)


def draw(size, ss=4):
    rows = []
    for j in range(size):
        row = bytearray([0])  # filter byte: none
        for i in range(size):
            acc = [0, 0, 0, 0]
            for a in range(ss):
                for b in range(ss):
                    r, g, bl, al = shade(i + (a + 0.5) / ss, j + (b + 0.5) / ss, size)
                    acc[0] += r * al
                    acc[1] += g * al
                    acc[2] += bl * al
                    acc[3] += al
            n = ss * ss
            alpha = acc[3] / n
            if acc[3] > 0:
                px = [round(acc[k] / acc[3]) for k in range(3)]
            else:
                px = [0, 0, 0]
            row += bytes(px + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/icon.png"
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    with open(out, "wb") as f:
        f.write(png(size, draw(size)))
