#!/usr/bin/env python3
"""Draws Nuv Edit's icon (a 256x256 PNG): a blue rounded square holding a
white sheet with a folded corner and a pencil stroke. Needs nothing beyond
the standard library."""
import math, struct, sys, zlib

SIZE, SS = 256, 4  # pixels, supersampling per axis

def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def in_sheet(x, y):
    # a page 96x124 centred, its top-right corner folded 28 px
    x0, y0, x1, y1 = 80, 62, 176, 194
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    return (x1 - x) + (y - y0) >= 28

def in_fold(x, y):
    x1, y0 = 176, 62
    return x <= x1 and y >= y0 and (x1 - x) + (y - y0) < 28 and x >= x1 - 28 and y <= y0 + 28 and (x - (x1 - 28)) <= (y - y0) + 0

def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))

def colour(x, y):
    if not inside_round_rect(x, y, 8, 8, 248, 248, 52):
        return (0, 0, 0, 0)
    shade = 1.0 - 0.25 * (y / SIZE)
    base = (int(30 * shade), int(110 * shade), int(220 * shade), 255)
    # pencil: a thick orange stroke with a dark tip, across the sheet
    d = dist_to_segment(x, y, 112, 170, 196, 86)
    if d <= 11:
        tip = dist_to_segment(x, y, 104, 178, 112, 170) <= 11 or math.hypot(x - 108, y - 174) < 10
        return (60, 60, 70, 255) if tip else (250, 170, 40, 255)
    if dist_to_segment(x, y, 100, 182, 106, 176) <= 6:
        return (60, 60, 70, 255)
    if in_fold(x, y):
        return (200, 215, 235, 255)
    if in_sheet(x, y):
        # three grey text lines
        for ly in (96, 118, 140):
            if ly <= y <= ly + 6 and 94 <= x <= 162 - (20 if ly == 140 else 0):
                return (170, 180, 195, 255)
        return (255, 255, 255, 255)
    return base

rows = []
for j in range(SIZE):
    row = bytearray([0])
    for i in range(SIZE):
        acc = [0, 0, 0, 0]
        for sj in range(SS):
            for si in range(SS):
                c = colour(i + (si + 0.5) / SS, j + (sj + 0.5) / SS)
                a = c[3]
                acc[0] += c[0] * a; acc[1] += c[1] * a; acc[2] += c[2] * a; acc[3] += a
        n = SS * SS
        a = acc[3]
        if a:
            row += bytes([acc[0] // a, acc[1] // a, acc[2] // a, a // n])
        else:
            row += bytes([0, 0, 0, 0])
    rows.append(bytes(row))

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
sys.stdout.buffer.write(png)
