#!/usr/bin/env bash
# Writes the text and XML exports of the fixture grammars mapped onto
# generated sample files into a folder, so that two builds can be compared
# byte for byte (diff -r) before and after a change to the mapper or the
# results.  Usage: export_fixtures.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
mapper=$(cd "$1" && pwd)/bench/map_file
out=$2
mkdir -p "$out/data"
python3 - "$out/data" <<'PY'
import io, os, random, struct, sys, zipfile, zlib
d = sys.argv[1]
rng = random.Random(5)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
png += chunk(b"tEXt", "Comment\0caf\xe9".encode("latin-1")) + chunk(b"IDAT", zlib.compress(bytes(24))) + chunk(b"IEND", b"")
open(os.path.join(d, "sample.png"), "wb").write(png)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    # fixed times, so that the same bytes come out every time
    z.writestr(zipfile.ZipInfo("a.txt", (2020, 5, 17, 10, 30, 12)), "hello " * 20)
    z.writestr(zipfile.ZipInfo("dir/b.bin", (2021, 1, 2, 3, 4, 6)), bytes(range(64)))
    z.comment = b"fixture"
open(os.path.join(d, "sample.zip"), "wb").write(buf.getvalue())
open(os.path.join(d, "sample.records"), "wb").write(rng.randbytes(16 * 40 + 5))
open(os.path.join(d, "random.bin"), "wb").write(rng.randbytes(3000))
PY
python3 "$here/generate.py" records "$out/data/records.bin" 0.002
python3 "$here/generate.py" chunks "$out/data/chunks.bin" 0.02
# an ELF file of our own: the mapper itself (the same build's, so its bytes differ
# between builds; the ELF grammar maps the small generated header below instead)
python3 - "$out/data/elfhead.bin" <<'PY'
import struct, sys
ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
head = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x401000, 64, 0, 0, 64, 56, 0, 64, 0, 0)
open(sys.argv[1], "wb").write(head + bytes(64))
PY
grammars=(
    "$src/tests/document/data/png.grammar"
    "$src/tests/document/data/zip.grammar"
    "$src/tests/document/data/elf.grammar"
    "$src/tests/document/data/records.grammar"
    "$src/tests/data/grammar-files/full.grammar"
    "$src/tests/data/grammar-files/inherit.grammar"
    "$src/tests/grammar-editor/data/kinds.grammar"
    "$here/records.grammar"
    "$here/chunks.grammar"
)
for g in "${grammars[@]}"; do
    for f in "$out"/data/*; do
        name=$(basename "$(dirname "$g")")-$(basename "$g" .grammar)-$(basename "$f")
        for format in text xml; do
            status=0
            "$mapper" --export "$format" "$out/$name.$format" "$g" "$f" > "$out/$name.$format.status" 2>&1 || status=$?
            # the time and the memory change from run to run; the rest must not
            sed -i -E 's/ in [0-9.]+ s, [0-9.]+ million results\/s, peak memory [0-9]+ KiB//' "$out/$name.$format.status"
            echo "exit $status" >> "$out/$name.$format.status"
        done
    done
done
ls "$out" | wc -l
