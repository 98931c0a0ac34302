#!/usr/bin/env python3
"""Seed corpora of the fuzz targets, made from the test fixtures.

The fixtures are the string literals of the tests (grammars, scripts,
catalogues, expressions, recent-files texts and so on) and the files under
tests/data; a few data files are made here with Python's own modules.  Usage:
make_seeds.py SOURCE_DIR OUT_DIR  (OUT_DIR gets seeds/<target>/, grammars/ and
seeds.txt with the counts).
"""
import gzip
import hashlib
import io
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import wave
import zipfile
import zlib

SEPARATOR = b"\n--8<--\n"

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "a": "\a", "b": "\b",
           "f": "\f", "v": "\v", "?": "?"}


def literals(text):
    """Every string literal of a C++ source, adjacent ones joined, as bytes."""
    out, i, n = [], 0, len(text)
    pending = None
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i) if text.find("\n", i) >= 0 else n
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            start = i + raw.end()
            j = text.find(end, start)
            if j < 0:
                break
            value = text[start:j].encode("utf-8")
            pending = value if pending is None else pending + value
            i = j + len(end)
            continue
        if c == '"':
            j, value = i + 1, bytearray()
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    e = text[j + 1]
                    if e == "x":
                        m = re.match(r"[0-9a-fA-F]{1,2}", text[j + 2:j + 4])
                        value.append(int(m.group(0), 16) if m else 0)
                        j += 2 + (len(m.group(0)) if m else 0)
                        continue
                    if e in "01234567":
                        m = re.match(r"[0-7]{1,3}", text[j + 1:j + 4])
                        value.append(int(m.group(0), 8) & 0xFF)
                        j += 1 + len(m.group(0))
                        continue
                    value += ESCAPES.get(e, e).encode("utf-8")
                    j += 2
                    continue
                value += text[j].encode("utf-8")
                j += 1
            pending = bytes(value) if pending is None else pending + bytes(value)
            i = j + 1
            continue
        if not c.isspace() and pending is not None:
            out.append(pending)
            pending = None
        i += 1
    if pending is not None:
        out.append(pending)
    return out


def sources(root, *folders):
    for folder in folders:
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                        yield f.read()


def strings_of(root, *folders):
    found = []
    for text in sources(root, *folders):
        found.extend(literals(text))
    return found


def grammar_document(body, name="fuzz", start="id:1"):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE tgrm>\n<tgrm version="1.17">\n'
            b'<grammar name="' + name.encode() + b'" start="' + start.encode() + b'" author="Trellan Fuzzing">\n' +
            body + b"</grammar>\n</tgrm>\n")


class Corpus:
    def __init__(self, out):
        self.out = out
        self.counts = {}

    def add(self, target, data, limit=1 << 16):
        if data is None or len(data) > limit:
            return
        folder = os.path.join(self.out, "seeds", target)
        os.makedirs(folder, exist_ok=True)
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        self.counts[target] = self.counts.get(target, 0) + 1


def sample_files():
    """Small files of the formats the test grammars describe."""
    rng = random.Random(33)
    samples = []
    raw = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(12)) for _ in range(3))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    samples.append(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 0, 0, 0, 0)) +
                   chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    samples.append(gzip.compress(b"hello fuzzing " * 8, mtime=0))
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(bytes(rng.randrange(256) for _ in range(64)))
    samples.append(buffer.getvalue())
    pixels = bytes(rng.randrange(256) for _ in range(4 * 2 * 3))
    samples.append(b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) +
                   struct.pack("<IiiHHIIiiII", 40, 4, 2, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", "fuzz " * 10)
        z.writestr("b/c.bin", bytes(range(32)))
    samples.append(buffer.getvalue())
    samples.append(bytes(rng.randrange(256) for _ in range(256)))
    samples.append(bytes(range(256)))
    return samples


def main():
    root, out = sys.argv[1], sys.argv[2]
    corpus = Corpus(out)
    os.makedirs(os.path.join(out, "grammars"), exist_ok=True)

    # Grammars: the test data's files and every grammar text of the tests.
    grammars = []
    data_dir = os.path.join(root, "tests", "data", "grammar-files")
    for name in sorted(os.listdir(data_dir)):
        if name.endswith(".grammar"):
            with open(os.path.join(data_dir, name), "rb") as f:
                grammars.append(f.read())
    texts = strings_of(root, "tests")
    for text in texts:
        if b"<tgrm" in text or b"<grammar " in text:
            grammars.append(text)
        elif text.lstrip().startswith(b"<structure "):
            grammars.append(grammar_document(text))
    samples = sample_files()
    for grammar in grammars:
        corpus.add("grammar_read", grammar)
        for sample in samples[:3]:
            corpus.add("map_grammar", grammar + SEPARATOR + sample)
    # The fixed grammars of map_fixed: the ones of the test data and the
    # mapping tests' file-format grammars, written out with a stable order.
    fixed = []
    for name in sorted(os.listdir(data_dir)):
        if name.endswith(".grammar"):
            with open(os.path.join(data_dir, name), "rb") as f:
                fixed.append(f.read())
    with open(os.path.join(root, "tests", "mapping", "test_grammar_files.cpp"), encoding="utf-8") as f:
        mapping = f.read()
    for match in re.finditer(r'const char (k[A-Za-z]+Grammar)\[\] = R"xx\((.*?)\)xx";', mapping, re.S):
        fixed.append(grammar_document(match.group(2).encode("utf-8"), match.group(1)[1:-7]))
    for index, grammar in enumerate(fixed):
        with open(os.path.join(out, "grammars", "%02d.grammar" % index), "wb") as f:
            f.write(grammar)
        for sample in samples:
            corpus.add("map_fixed", bytes([index]) + sample)

    for text in strings_of(root, "tests/expressions", "tests/mapping", "tests/grammar-model"):
        if 0 < len(text) <= 200 and b"<" not in text[:1]:
            corpus.add("expression", text)
    for text in texts:
        if b"<script" in text:
            corpus.add("script_file", text if text.startswith(b"<?xml") else b'<?xml version="1.0"?>\n' + text)
        if b"<formats" in text or b"<format>" in text:
            corpus.add("formats", text)
        if b"FILE:" in text:
            corpus.add("recent_files", text)
    for text in strings_of(root, "tests/scripting"):
        if len(text) > 8 and (b"ostrix" in text or b"print" in text or b"function" in text or b"def " in text):
            if b"def " in text or b"import " in text or b"    " in text and b"end" not in text:
                corpus.add("python_script", text)
            if b"end" in text or b"local " in text or b"function" in text or b"print(" in text:
                corpus.add("lua_script", text)

    # Diffs: the algorithms' test pairs and the sample files against edits.
    pairs = [t for t in strings_of(root, "tests/diff") if len(t) <= 64]
    for a, b in zip(pairs, pairs[1:]):
        corpus.add("diff", a + SEPARATOR + b)
    rng = random.Random(7)
    for sample in samples[:4]:
        edited = bytearray(sample)
        for _ in range(5):
            edited[rng.randrange(len(edited))] = rng.randrange(256)
        corpus.add("diff", sample + SEPARATOR + bytes(edited))

    # Patches: Debian's bsdiff between edited pairs, when it is installed.
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for index, sample in enumerate(samples[:4]):
                old, new, patch = (os.path.join(scratch, n) for n in ("old", "new", "patch"))
                edited = bytearray(sample)
                del edited[len(edited) // 3:len(edited) // 3 + 7]
                edited += b"appended"
                with open(old, "wb") as f:
                    f.write(sample)
                with open(new, "wb") as f:
                    f.write(bytes(edited))
                subprocess.run(["bsdiff", old, new, patch], check=True, capture_output=True)
                with open(patch, "rb") as f:
                    corpus.add("bsdiff", f.read())
    except (OSError, subprocess.CalledProcessError):
        pass
    corpus.add("bsdiff", b"BSDIFF40" + bytes(24))

    for index in range(12):
        corpus.add("bytearray", bytes(rng.randrange(256) for _ in range(64 + 32 * index)))

    # Preferences: every key the store knows with a value of its kind.
    with open(os.path.join(root, "src", "Preferences", "TrellanPreferences.cpp"), encoding="utf-8") as f:
        keys = sorted(set(re.findall(r'QStringLiteral\("([A-Z][A-Za-z]+)"\)', f.read())))
    for value in (b"true", b"12", b"#ff8000", b"@Variant(\\0\\0\\0\\x7f)", b"\"Monospace,10,-1,5,50,0,0,0,0,0\""):
        corpus.add("preferences", b"[General]\n" + b"".join(k.encode() + b"=" + value + b"\n" for k in keys))
    corpus.add("preferences", b"")
    for text in (b"", b"/creategrammar", b"grammar://example.org/files/zip.grammar",
                 b"vardexascript://example.org/a%2Fb.script", b"grammar:..%2f..%2fetc%2fpasswd",
                 b"/tmp/some file.bin", b"grammar://[::1]:8080/x/.hidden.grammar?q=1#f"):
        corpus.add("instance_message", text)
    corpus.add("recent_files", b"GEOMETRY:01ab\nSTATE:00ff\nOPEN:yes\nFILE:/tmp/a\nFILE:/tmp/b\n")

    # The counts go to a file: the build runs this every time.
    with open(os.path.join(out, "seeds.txt"), "w") as f:
        for target in sorted(corpus.counts):
            f.write("%s: %d seeds\n" % (target, corpus.counts[target]))


if __name__ == "__main__":
    main()
