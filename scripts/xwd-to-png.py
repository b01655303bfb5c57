#!/usr/bin/env python3
"""Writes a PNG of an X server's screen from its XWD dump (Xvfb -fbdir).

    xwd-to-png.py Xvfb_screen0 out.png [x y width height]

Only the 24/32-bit TrueColor dumps Xvfb writes are read. Used for the
README's pictures of the Windows dialog under Wine.
"""
import struct
import sys
import zlib


def main():
    if len(sys.argv) not in (3, 7):
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[:6]
    bits_per_pixel, bytes_per_line, visual_class = fields[11], fields[12], fields[13]
    byte_order, red_mask, ncolors = fields[7], fields[14], fields[19]
    if bits_per_pixel != 32 or visual_class != 4:
        sys.exit(f"{sys.argv[1]}: {bits_per_pixel} bits per pixel, visual {visual_class}: not supported")
    pixels = header_size + 12 * ncolors
    x, y, w, h = (0, 0, width, height) if len(sys.argv) == 3 else map(int, sys.argv[3:7])
    w, h = min(w, width - x), min(h, height - y)
    rows = bytearray()
    for row in range(y, y + h):
        rows.append(0)
        start = pixels + row * bytes_per_line + 4 * x
        line = data[start:start + 4 * w]
        for i in range(0, len(line), 4):
            p = struct.unpack("<I" if byte_order == 0 else ">I", line[i:i + 4])[0]
            if red_mask == 0xFF0000:
                rows += bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255))
            else:
                rows += bytes((p & 255, (p >> 8) & 255, (p >> 16) & 255))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    open(sys.argv[2], "wb").write(png)


if __name__ == "__main__":
    main()
