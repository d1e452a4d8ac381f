#!/usr/bin/env python3
"""Draws the bitmaps of the dry/wet knob and the text field's pill (both at twice their drawn
size) and writes them as PNG files beside this script. Run it again after changing a shape;
the PNG files are committed, so the build needs no image tools."""
import math
import os
import struct
import zlib

SAMPLES = 4  # supersampling per axis, for smooth edges


def write_png(path, width, height, pixels):
    rows = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def render(width, height, shade):
    """shade(x, y) -> (r, g, b, a) in 0..1 for a point in pixel units; averaged over subsamples."""
    out = bytearray(width * height * 4)
    for py in range(height):
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            i = (py * width + px) * 4
            if alpha > 0:
                out[i:i + 4] = bytes(round(min(1.0, c / acc[3]) * 255) for c in acc[:3]) + bytes([round(alpha * 255)])
    return out


def mix(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def rgb(hex_text):
    return tuple(int(hex_text[i:i + 2], 16) / 255 for i in (0, 2, 4))


def knob(x, y):
    # A dark disc lit from above with a fine light rim, inside the arc the slider draws around it
    # (the arc's radius is 0.365 of the height, the pointer 0.292 long).
    cx = cy = 41.0
    d = math.hypot(x - cx, y - cy)
    radius, rim = 27.0, 1.6
    if d > radius:
        shadow = max(0.0, 1.0 - (d - radius) / 2.0) * 0.35 if y > cy else 0.0
        return (0, 0, 0, shadow)
    t = (y - (cy - radius)) / (2 * radius)
    body = mix(rgb("5c5b68"), rgb("34333e"), t)
    if d > radius - rim:
        body = mix(rgb("7a7986"), rgb("44434e"), t)
    return body + (1.0,)


def pill(x, y):
    # A rounded pill, 400 x 44: the field's background behind the text the dialog asks for.
    w, h, border = 400.0, 44.0, 2.0
    r = h / 2
    cx = min(max(x, r), w - r)
    d = math.hypot(x - cx, y - r)
    if d > r:
        return (0, 0, 0, 0)
    if d > r - border:
        return rgb("5f5e6b") + (1.0,)
    return rgb("2c2b36") + (1.0,)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write_png(os.path.join(here, "knob.png"), 82, 82, render(82, 82, knob))
    write_png(os.path.join(here, "combo_bg.png"), 400, 44, render(400, 44, pill))
