#!/usr/bin/env python3
"""Writes the two inputs of bench/mapping_vs_peer.sh, the same bytes for the
same size and seed:
  records FILE MB  -- MB * 10^6 bytes of 16-byte records, four little-endian
                      32-bit numbers each
  chunks FILE MB   -- an 8-byte signature and PNG-like chunks up to MB * 10^6
                      bytes: big-endian length (0-1024, mostly short: about
                      418 k chunks per 100 MB), a 4-character ISO-8859-1 type,
                      the data and a 32-bit check value
"""
import random
import struct
import sys

TYPE_LETTERS = bytes(range(0x41, 0x5B)) + bytes(range(0xC0, 0x100))


def records(path, size):
    rng = random.Random(1)
    size -= size % 16
    with open(path, "wb") as f:
        block = 1 << 20
        for at in range(0, size, block):
            f.write(rng.randbytes(min(block, size - at)))


def chunks(path, size):
    rng = random.Random(2)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        written = 8
        while True:
            length = min(1024, int(1025 * rng.random() ** 3.5))
            if written + 12 + length > size:
                break
            kind = bytes(rng.choice(TYPE_LETTERS) for _ in range(4))
            f.write(struct.pack(">I", length) + kind + rng.randbytes(length) + struct.pack(">I", rng.getrandbits(32)))
            written += 12 + length


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("records", "chunks"):
        sys.exit("usage: generate.py records|chunks FILE MB")
    size = int(float(sys.argv[3]) * 1e6)
    (records if sys.argv[1] == "records" else chunks)(sys.argv[2], size)


if __name__ == "__main__":
    main()
