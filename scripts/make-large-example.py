#!/usr/bin/env python3
"""Writes examples/large.upd: a valid update file with four targets whose
blocks of several KiB are made of records of 1 to 256 data bytes. The content
is deterministic, so running this again gives the same file."""

import os
import sys

TARGETS = [
    (0x11, "Bootloader"),
    (0x22, "Controller firmware"),
    (0x33, "Display firmware"),
    (0x44, "Sensor firmware"),
]
BLOCK_SIZES = [4096, 24000, 32768, 12000]  # approximate; a block ends on a record
BYTES_PER_LINE = 32


def lcg(seed):
    state = seed
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state >> 8


def block(target_index, size):
    rnd = lcg(target_index + 1)
    data = bytearray()
    while len(data) < size:
        length = 1 + next(rnd) % 256
        data += bytes([length >> 8, length & 0xFF])
        data += bytes(next(rnd) & 0xFF for _ in range(length))
    return bytes(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "examples", "large.upd")
    lines = ["Firmwareupdate-Fileformat-V1.00", "%02X" % len(TARGETS)]
    lines += ["%02X %s" % (tid, name) for tid, name in TARGETS]
    for k, (tid, _) in enumerate(TARGETS):
        data = block(k, BLOCK_SIZES[k])
        lines.append("%02X" % tid)
        lines.append("%08X" % len(data))
        for at in range(0, len(data), BYTES_PER_LINE):
            lines.append(" ".join("%02X" % b for b in data[at:at + BYTES_PER_LINE]))
    lines.append("00")
    with open(out, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
