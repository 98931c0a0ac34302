#!/usr/bin/python3.11
"""Time per field of a binary template: a 1 MiB file of records of 20
fields, read by the template interpreter alone and by the interpreter with
the adapter that adds every field to a Results.

Usage (from the source folder, after a build):
    PYTHONPATH=build:build/python python3.11 bench/bintemp_records.py [MiB] [runs]
"""

import io
import os
import random
import struct
import sys
import tempfile
import time

import bintemp

TEMPLATE = """
typedef unsigned short WORD;
typedef uint DWORD;
struct HEADER { char magic[4]; DWORD count; WORD version; };
typedef struct {
    uchar a; char b; ushort c; short d; uint e; int f; uint64 g; int64 h; float i; double j;
    uchar k; ushort l <format=hex>; uint m; char n[3]; WORD o; DWORD p; uchar q; short r; int s; double t;
} RECORD;
HEADER header;
RECORD records[header.count];
"""
RECORD = "<BbHhIiQqfdBHI3sHIBhid"
FIELDS_PER_RECORD = 20


def make_file(path, mib):
    size = struct.calcsize(RECORD)
    count = (mib << 20) // size
    rng = random.Random(1)
    with open(path, "wb") as f:
        f.write(b"RECS" + struct.pack("<IH", count, 1))
        f.write(rng.randbytes(count * size))
    return count


def best(runs, fn):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "records.bin")
        count = make_file(path, mib)
        fields = count * FIELDS_PER_RECORD + 3
        print(f"{os.path.getsize(path)} bytes, {count} records, {fields} fields")

        def interpret():
            with open(path, "rb") as f:
                bintemp.interpret(TEMPLATE, f)
        seconds = best(runs, interpret)
        print(f"interpreter alone:      {seconds:.3f} s, {seconds / fields * 1e6:.2f} us per field")

        try:
            import ostrix
            grammar = ostrix.Grammar(ostrix.GrammarManager())
            ostrix.Results().addElement  # the classes exist
        except (ImportError, AttributeError) as e:
            print(f"interpreter and results: skipped (module ostrix without the mapping classes: {e})")
            return

        def to_results():
            with open(path, "rb") as f:
                root = bintemp.interpret(TEMPLATE, f)
                bintemp.ResultsWriter(ostrix.Results(), grammar).write(root)
        seconds = best(runs, to_results)
        print(f"interpreter and results: {seconds:.3f} s, {seconds / fields * 1e6:.2f} us per field")


if __name__ == "__main__":
    main()
