#!/usr/bin/env python3
"""Writes the two inputs of bench/mapping_vs_peer.sh, the same bytes for the
same size and seed:
  records FILE MB  -- MB * 10^6 bytes of 16-byte records, four little-endian
                      32-bit numbers each
  chunks FILE MB   -- an 8-byte signature and PNG-like chunks up to MB * 10^6
                      bytes: big-endian length (0-1024, mostly short: about
                      418 k chunks per 100 MB), a 4-character ISO-8859-1 type,
                      the data and a 32-bit check value
  elf FILE MB      -- a 64-bit little-endian ELF file of about MB * 10^6
                      bytes: a tenth code, then a string table of symbol
                      names (4-24 characters, about 2.3 M per 100 MB), the
                      symbol table and the section names; the section
                      headers at the end, as linkers place them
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


def elf(path, size):
    rng = random.Random(3)
    letters = b"abcdefghijklmnopqrstuvwxyz_0123456789"
    text = rng.randbytes(size // 10)
    count = max(1, (size - len(text)) // 39)
    names = bytearray(b"\0")
    offsets = []
    for i in range(count):
        offsets.append(len(names))
        names += bytes(rng.choice(letters) for _ in range(rng.randint(4, 24))) + b"\0"
    symbols = bytearray(24)  # the null symbol
    for i in range(count):
        symbols += struct.pack("<IBBHQQ", offsets[i], 0x10 | rng.randint(0, 2), 0, 1, rng.getrandbits(64),
                               rng.getrandbits(16))
    shnames = b"\0.text\0.strtab\0.symtab\0.shstrtab\0"
    # the file: header, code, names, symbols (8-aligned), section names, section headers (8-aligned)
    at = 64
    text_at, at = at, at + len(text)
    names_at, at = at, at + len(names)
    at = (at + 7) & ~7
    symbols_at, at = at, at + len(symbols)
    shnames_at, at = at, at + len(shnames)
    shoff = (at + 7) & ~7

    def section(name, kind, flags, offset, length, link=0, info=0, align=1, entsize=0):
        return struct.pack("<IIQQQQIIQQ", name, kind, flags, 0, offset, length, link, info, align, entsize)

    headers = section(0, 0, 0, 0, 0)
    headers += section(1, 1, 6, text_at, len(text), align=16)
    headers += section(7, 3, 0, names_at, len(names))
    headers += section(15, 2, 0, symbols_at, len(symbols), link=2, info=1, align=8, entsize=24)
    headers += section(23, 3, 0, shnames_at, len(shnames))
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    head = ident + struct.pack("<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, 5, 4)
    with open(path, "wb") as f:
        f.write(head + text + names)
        f.write(bytes(symbols_at - (names_at + len(names))))
        f.write(symbols + shnames)
        f.write(bytes(shoff - (shnames_at + len(shnames))))
        f.write(headers)


def main():
    kinds = {"records": records, "chunks": chunks, "elf": elf}
    if len(sys.argv) != 4 or sys.argv[1] not in kinds:
        sys.exit("usage: generate.py records|chunks|elf FILE MB")
    size = int(float(sys.argv[3]) * 1e6)
    kinds[sys.argv[1]](sys.argv[2], size)


if __name__ == "__main__":
    main()
