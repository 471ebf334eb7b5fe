#!/usr/bin/env python3
"""Draws the crash reporter's logo, nimbra-mac-icon.png, next to this script.

A white cloud on a blue disc, 128 x 128 pixels, anti-aliased by 4 x 4
supersampling. Standard library only; run it again after a change and commit
the picture.
"""
import os
import struct
import zlib

SIZE = 128
SAMPLES = 4
BLUE = (32, 102, 190)
WHITE = (255, 255, 255)


def inside_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_cloud(x, y):
    return (inside_circle(x, y, 46, 72, 19) or inside_circle(x, y, 66, 58, 26)
            or inside_circle(x, y, 88, 74, 17)
            or (46 <= x <= 88 and 60 <= y <= 91))


def pixel(px, py):
    colour = [0.0, 0.0, 0.0]
    alpha = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not inside_circle(x, y, SIZE / 2, SIZE / 2, SIZE / 2 - 2):
                continue
            rgb = WHITE if inside_cloud(x, y) else BLUE
            colour = [c + v for c, v in zip(colour, rgb)]
            alpha += 1
    count = SAMPLES * SAMPLES
    if alpha == 0:
        return (0, 0, 0, 0)
    return tuple(round(c / alpha) for c in colour) + (round(255 * alpha / count),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(value for p in row for value in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nimbra-mac-icon.png")
with open(target, "wb") as out:
    out.write(png(SIZE, SIZE, rows))
