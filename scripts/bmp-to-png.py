#!/usr/bin/env python3
"""Writes a PNG of a 24-bit BMP, as the Win32 dialog's tests write them.

    bmp-to-png.py in.bmp out.png

Used for the README's pictures of updater.exe under Wine; needs nothing but
Python itself.
"""
import struct
import sys
import zlib


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    if data[:2] != b"BM":
        sys.exit(f"{sys.argv[1]}: not a BMP file")
    offset = struct.unpack("<I", data[10:14])[0]
    width, height = struct.unpack("<ii", data[18:26])
    bits = struct.unpack("<H", data[28:30])[0]
    if bits != 24 or height <= 0:
        sys.exit(f"{sys.argv[1]}: only bottom-up 24-bit BMP is supported")
    stride = (width * 3 + 3) & ~3
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        rows.append(0)
        line = data[offset + y * stride:offset + y * stride + width * 3]
        for i in range(0, width * 3, 3):
            rows += bytes((line[i + 2], line[i + 1], line[i]))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    open(sys.argv[2], "wb").write(png)


if __name__ == "__main__":
    main()
