#!/usr/bin/env python3
"""Writes the deterministic test pattern embedded when no firmware image is given.

Each 32-byte block is SHA-256 of its index, so a lost, doubled or shifted byte anywhere shows;
the first and last bytes differ from their neighbours, so a transfer that drops either shows.
"""
import hashlib
import sys


def pattern(length):
    out = bytearray()
    i = 0
    while len(out) < length:
        out += hashlib.sha256(b"scanfw test image %d" % i).digest()
        i += 1
    del out[length:]
    if length >= 2:
        out[0] = (out[1] + 0x5A) & 0xFF
        out[-1] = (out[-2] + 0xA5) & 0xFF
    return bytes(out)


def main():
    path, length = sys.argv[1], int(sys.argv[2])
    with open(path + ".tmp", "wb") as f:
        f.write(pattern(length))
    import os
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
