#!/usr/bin/python3
"""Draws the configuration program's pictures, our own design, with no library beyond Python's:
Dozidododa.bmp (406 x 202, 24-bit BMP: the splash and About picture, a serial connector joined
to a network) and Didovidu32.vav (32 x 32 PNG: the forms' icon; Qt reads it by content).
Run it from this folder to draw them again."""
import struct
import zlib


def canvas(w, h, colour):
    return [[colour for _ in range(w)] for _ in range(h)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(max(0, y0), min(len(img), y1)):
        for x in range(max(0, x0), min(len(img[0]), x1)):
            img[y][x] = colour


def disc(img, cx, cy, r, colour):
    for y in range(cy - r, cy + r + 1):
        for x in range(cx - r, cx + r + 1):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= y < len(img) and 0 <= x < len(img[0]):
                img[y][x] = colour


def trapezoid(img, x0, x1, y0, y1, inset, colour):
    """A D-sub shell: wide at the top, narrower by `inset` on each side at the bottom."""
    for y in range(y0, y1):
        k = (y - y0) / max(1, y1 - y0 - 1)
        left = int(x0 + inset * k)
        right = int(x1 - inset * k)
        rect(img, left, y, right, y + 1, colour)


def connector(img, x, y, scale):
    navy = (0x2B, 0x4C, 0x7E)
    steel = (0xC9, 0xD6, 0xE3)
    trapezoid(img, x, x + 36 * scale, y, y + 16 * scale, 3 * scale, navy)
    trapezoid(img, x + 2 * scale, x + 34 * scale, y + 2 * scale, y + 14 * scale, 3 * scale, steel)
    for i in range(5):
        disc(img, x + (6 + i * 6) * scale, y + 6 * scale, max(1, scale), navy)
    for i in range(4):
        disc(img, x + (9 + i * 6) * scale, y + 11 * scale, max(1, scale), navy)


def splash():
    w, h = 406, 202
    img = canvas(w, h, (0, 0, 0))
    for y in range(h):
        t = y / (h - 1)
        c = (int(0x1E + 0x30 * t), int(0x3A + 0x40 * t), int(0x6E + 0x50 * t))
        rect(img, 0, y, w, y + 1, c)
    connector(img, 40, 70, 3)
    amber = (0xF2, 0xB1, 0x34)
    white = (0xF4, 0xF1, 0xE8)
    rect(img, 148, 92, 250, 98, amber)  # the cable
    for i, (nx, ny) in enumerate([(300, 50), (340, 100), (300, 150), (262, 95)]):
        rect(img, min(262, nx), min(95, ny), max(262, nx) + 4, max(95, ny) + 4, white)
    for nx, ny in [(300, 50), (340, 100), (300, 150)]:
        disc(img, nx + 2, ny + 2, 14, amber)
        disc(img, nx + 2, ny + 2, 8, white)
    disc(img, 264, 97, 18, white)
    disc(img, 264, 97, 12, amber)
    rect(img, 0, h - 8, w, h, amber)
    return w, h, img


def write_bmp(path, w, h, img):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for r, g, b in img[y]:
            line += bytes((b, g, r))
        line += b"\0" * (row - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def write_png(path, w, h, img):
    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in img)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3 - 1, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def icon():
    img = canvas(32, 32, (0x1E, 0x3A, 0x6E))
    connector(img, 2, 6, 1)
    rect(img, 14, 22, 18, 30, (0xF2, 0xB1, 0x34))
    disc(img, 16, 27, 4, (0xF2, 0xB1, 0x34))
    return 32, 32, img


if __name__ == "__main__":
    write_bmp("Dozidododa.bmp", *splash())
    write_png("Didovidu32.vav", *icon())
