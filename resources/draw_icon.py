"""Draws the launcher's icon, a package with an arrow going into it, as PNG
images of the sizes the icon holds. Usage: draw_icon.py SIZE OUTPUT.png

The pictures are made by this script, not stored, so that the icon can be
rebuilt and changed from its source."""
import struct
import sys
import zlib

BOX = (0xC8, 0x8A, 0x3C, 0xFF)       # cardboard
BOX_EDGE = (0x7A, 0x4E, 0x1C, 0xFF)
TAPE = (0xE8, 0xC0, 0x80, 0xFF)
ARROW = (0x1E, 0x6E, 0xD2, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(x, y, size):
    """The colour at (x, y), drawn on a 32-unit grid scaled to size."""
    u = x * 32.0 / size + 16.0 / size
    v = y * 32.0 / size + 16.0 / size
    in_arrow_shaft = 13 <= u < 19 and 1 <= v < 12
    in_arrow_head = 7 <= v < 17 and abs(u - 16) < (17 - v) * 0.9
    if in_arrow_shaft or in_arrow_head:
        return ARROW
    if 3 <= u < 29 and 14 <= v < 30:
        if u < 4 or u >= 28 or v < 15 or v >= 29:
            return BOX_EDGE
        if 14 <= u < 18:
            return TAPE
        return BOX
    return CLEAR


def png(size):
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[2], "wb") as out:
        out.write(png(int(sys.argv[1])))
