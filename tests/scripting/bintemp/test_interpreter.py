"""The template interpreter alone: templates over files the tests write,
every value checked against python3's struct reading of the same bytes."""

import contextlib
import io
import math
import os
import random
import struct
import sys
import tempfile
import time
import unittest
import zlib
from unittest import mock

import bintemp
from bintemp import Array, Field, Padding, Struct, TemplateError, interpret, preprocessor, top_level


class DataFile:
    """A temporary file with the given bytes, opened for reading."""

    def __init__(self, data):
        self.data = data

    def __enter__(self):
        fd, self.path = tempfile.mkstemp(prefix="bintemp-")
        with os.fdopen(fd, "wb") as f:
            f.write(self.data)
        self.file = open(self.path, "rb")
        return self.file

    def __exit__(self, *exc):
        self.file.close()
        os.unlink(self.path)


_open_files = []


def run(template, data, folder=None):
    """The tree of a template over a file holding data; the file stays open
    until the tests end, since arrays of numbers read their items on demand.
    folder: where the template's #include looks."""
    files = DataFile(data)
    f = files.__enter__()
    _open_files.append(files)
    return interpret(template, f, folder)


def tearDownModule():
    while _open_files:
        _open_files.pop().__exit__(None, None, None)


def canceling_tracer(lines):
    """A trace function that raises KeyboardInterrupt after 20,000 events, as
    the program's does once a script is canceled; lines: with the line
    events of every frame, else only their calls."""
    events = []

    def tracer(frame, event, arg):
        events.append(1)
        if len(events) > 20000:
            raise KeyboardInterrupt("Script canceled")
        return tracer if lines else None
    return tracer


def fields(node):
    return {c.name: c for c in node.children if not isinstance(c, Padding)}


class EdgeCases(unittest.TestCase):
    """The first things a template must get right."""

    def test_one_top_level_struct_gives_its_children(self):
        data = struct.pack("<IH", 7, 9)
        root = run("struct HEADER { uint a; ushort b; } header;", data)
        self.assertEqual(len(root.children), 1)
        top = top_level(root)
        self.assertIsInstance(top, Struct)
        self.assertEqual(top.name, "header")
        self.assertEqual([(c.name, c.value) for c in top.children], [("a", 7), ("b", 9)])
        self.assertEqual(root.bits, 48)
        # two top-level declarations keep the struct
        root = run("struct HEADER { uint a; } header; ushort b;", data)
        self.assertIs(top_level(root), root)

    def test_nothing_declared_reads_nothing(self):
        for template in ["", "// only a comment\n", "struct S { uint a; };", "typedef uint DWORD; LittleEndian();",
                         "enum <uchar> E { A, B };", "if (0) { uint a; }"]:
            with self.subTest(template=template):
                root = run(template, b"\1\2\3\4")
                self.assertEqual(root.children, [])
                self.assertEqual(root.bits, 0)

    def test_array_of_four_unsigned_little_endian_shorts(self):
        data = bytes([0x01, 0x80, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x00])
        root = run("ushort v[4];", data)
        (array,) = root.children
        self.assertIsInstance(array, Array)
        self.assertEqual(array.count, 4)
        self.assertEqual((array.type.kind, array.type.width, array.type.signed, array.type.little),
                         ("int", 2, False, True))
        self.assertEqual(list(array.values()), list(struct.unpack("<4H", data)))
        items = list(array.items())
        self.assertEqual([i.iteration for i in items], [0, 1, 2, 3])
        self.assertEqual([i.bits for i in items], [16] * 4)
        self.assertEqual([i.pos for i in items], [0, 16, 32, 48])
        self.assertEqual(root.bits, 64)

    def test_big_endian_unsigned_number(self):
        data = bytes([0xFE, 0xDC, 0xBA, 0x98])
        (f,) = run("BigEndian(); uint v;", data).children
        self.assertEqual(f.value, struct.unpack(">I", data)[0])
        self.assertFalse(f.type.signed)
        self.assertFalse(f.type.little)

    def test_bit_field_of_three_bits(self):
        root = run("uchar flags : 3;", bytes([0b10100000]))
        (f,) = root.children
        self.assertEqual((f.bits, f.type.bits, f.value), (3, 3, 0b101))
        self.assertEqual(root.bits, 3)

    def test_array_of_eight_chars_is_one_field(self):
        data = b"TRELLAN\0"
        root = run("char magic[8];", data)
        (f,) = root.children
        self.assertIsInstance(f, Field)
        self.assertEqual((f.type.kind, f.bits, f.value), ("chars", 64, data))

    def test_enum_names_are_fixed_values(self):
        root = run("enum <ushort> KIND { A = 1, B = 2 } kind;", struct.pack("<H", 2))
        (f,) = root.children
        self.assertEqual(f.value, 2)
        self.assertEqual((f.type.kind, f.type.width, f.type.signed), ("int", 2, False))
        self.assertEqual(f.type.enum.items, [("A", 1), ("B", 2)])


SCALARS = [
    # declaration, struct format, byte count
    ("char", "b", 1), ("uchar", "B", 1), ("short", "h", 2), ("ushort", "H", 2), ("int", "i", 4),
    ("uint", "I", 4), ("int64", "q", 8), ("uint64", "Q", 8), ("float", "f", 4), ("double", "d", 8),
    ("unsigned char", "B", 1), ("signed char", "b", 1), ("unsigned short", "H", 2), ("unsigned int", "I", 4),
    ("unsigned", "I", 4), ("signed", "i", 4), ("unsigned int64", "Q", 8),
]


class Numbers(unittest.TestCase):
    def test_every_scalar_in_both_byte_orders(self):
        rng = random.Random(19)
        data = bytes(rng.randrange(256) for _ in range(64))
        for decl, code, width in SCALARS:
            for order, call in (("<", "LittleEndian();"), (">", "BigEndian();")):
                with self.subTest(decl=decl, order=order):
                    root = run(f"{call} uchar skip; {decl} v; {decl} w[3];", data)
                    skip, v, w = root.children
                    expected = struct.unpack_from(order + code * 4, data, 1)
                    if decl.endswith("char") and code == "b":
                        # an array of char is one field of its bytes
                        self.assertEqual((w.type.kind, w.value), ("chars", data[2:5]))
                        w = Array("w", v.type, 16, 3, items=[Field("w", v.type, 0, 8, x) for x in expected[1:]])
                    self.assertEqual(v.pos, 8)
                    self.assertEqual(v.bits, width * 8)
                    self.assertEqual(v.type.little, order == "<")
                    self.assertEqual(v.type.signed, code.islower())
                    self.assertEqual(v.type.kind, "float" if code in "fd" else "int")
                    for got, want in zip([v.value] + list(w.values()), expected):
                        if code in "fd" and want != want:
                            self.assertNotEqual(got, got)  # both NaN
                        else:
                            self.assertEqual(got, want)
                    self.assertEqual(root.bits, 8 + 4 * width * 8)

    def test_byte_order_follows_the_calls_in_reading_order(self):
        data = struct.pack("<H", 0x1234) + struct.pack(">H", 0x1234) * 2
        root = run("struct P { ushort v; BigEndian(); } a; ushort b; LittleEndian(); BigEndian(); ushort c;", data)
        a, b, c = root.children
        self.assertEqual((a.children[0].value, b.value, c.value), (0x1234, 0x1234, 0x1234))
        self.assertEqual((a.children[0].type.little, b.type.little), (True, False))

    def test_hex_format(self):
        root = run("uint a <format=hex>; uint b <format=decimal>; uint c; ushort d[2] <format=hex>;", bytes(16))
        self.assertEqual([n.type.hex for n in root.children], [True, False, False, True])
        # other attributes and formats change nothing
        root = run('uint a <comment="first", format=hex, bgcolor=0xFF>; uint b <format=binary, comment=(1 > 0)>;',
                   bytes(8))
        self.assertEqual([n.type.hex for n in root.children], [True, False])


RECORD = """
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
RECORD_FORMAT = "<BbHhIiQqfdBHI3sHIBhid"


def record_file(count, seed=5):
    rng = random.Random(seed)
    out = bytearray(b"RECS" + struct.pack("<IH", count, 1))
    size = struct.calcsize(RECORD_FORMAT)
    for _ in range(count):
        out += bytes(rng.randrange(256) for _ in range(size))
    return bytes(out)


class Records(unittest.TestCase):
    def test_records_match_struct(self):
        data = record_file(50)
        root = run(RECORD, data)
        header, records = root.children
        self.assertEqual(fields(header)["count"].value, 50)
        self.assertTrue(records.of_structs)
        size = struct.calcsize(RECORD_FORMAT)
        for i, (rec, want) in enumerate(zip(records.items(), struct.iter_unpack(RECORD_FORMAT, data[10:]))):
            self.assertEqual(rec.iteration, i)
            self.assertEqual(rec.pos, (10 + i * size) * 8)
            self.assertEqual(rec.bits, size * 8)
            got = [c.value for c in rec.children]
            self.assertEqual(len(got), 20)
            for g, w in zip(got, want):
                if isinstance(w, float) and w != w:
                    self.assertNotEqual(g, g)
                else:
                    self.assertEqual(g, w)
        self.assertEqual(root.bits, len(data) * 8)

    def test_data_is_read_in_windows(self):
        data = record_file(40000)  # about 2.6 MB
        reads = []

        class Counting(io.BytesIO):
            def read(self, n=-1):
                reads.append(n)
                return super().read(n)

        root = interpret(RECORD, Counting(data))
        self.assertEqual(root.bits, len(data) * 8)
        self.assertTrue(all(0 <= n <= 1 << 16 for n in reads), max(reads))

    def test_large_texts_keep_their_start_only(self):
        big = (1 << 16) + 100
        data = b"A" * big + b"\0" + b"B" * big + b"\0\7\1"
        reads = []

        class Counting(io.BytesIO):
            def read(self, n=-1):
                reads.append(n)
                return super().read(n)

        root = interpret(f"char head[{big}]; uchar z; string s; uchar tail; uchar at[head[{big - 1}] - 64];",
                         Counting(data))
        head, z, s, tail, at = root.children
        self.assertEqual((head.bits, len(head.value), head.value[:3]), (big * 8, 1 << 16, b"AAA"))
        self.assertEqual((s.bits, len(s.value), s.value[:3]), ((big + 1) * 8, 1 << 16, "BBB"))
        self.assertEqual((z.value, tail.value, at.count), (0, 7, 1))
        self.assertTrue(all(0 <= n <= 1 << 16 for n in reads), max(reads))

    def test_the_programs_byte_view_as_data(self):
        import ostrix  # the built module: the data a mapping hands over
        data = record_file(3000)
        with DataFile(data) as f:
            array = ostrix.ByteArray()
            array.appendFile(f.name)
            view = ostrix.ByteView(array)
            from_view = interpret(RECORD, view)
            from_file = interpret(RECORD, f)
            self.assertEqual(from_view.bits, len(data) * 8)
            for a, b in zip(from_view.children[1].items(), from_file.children[1].items()):
                self.assertEqual([c.value for c in a.children][:8], [c.value for c in b.children][:8])

    def test_reading_starts_at_the_data_position(self):
        data = b"\xAA\xBB" + struct.pack("<HI", 3, 4)
        f = io.BytesIO(data)
        f.seek(2)
        root = interpret("ushort a; uint b;", f)
        a, b = root.children
        self.assertEqual((root.pos, a.pos, b.pos, a.value, b.value, root.bits), (16, 16, 32, 3, 4, 48))


class Layout(unittest.TestCase):
    def test_array_sizes_are_expressions_over_fields_read_before(self):
        data = struct.pack("<BB", 2, 3) + bytes(range(40))
        root = run("struct D { uchar w; uchar h; } dim; uchar pixels[dim.w * dim.h + 1]; ushort rest[(dim.h - 1) * 2];",
                   data)
        dim, pixels, rest = root.children
        self.assertEqual((pixels.count, rest.count), (7, 4))
        self.assertEqual(list(pixels.values()), list(data[2:9]))
        self.assertEqual(list(rest.values()), list(struct.unpack_from("<4H", data, 9)))

    def test_if_and_while_over_fields(self):
        # items: more flag, value; the last has more = 0
        data = b"".join(struct.pack("<BH", more, v) for more, v in [(1, 10), (1, 20), (0, 30)]) + b"\x05"
        template = """
            struct ITEM { uchar more; ushort v; };
            ITEM item;
            while (item.more) { ITEM item; }
            if (item.v == 30 && item.more == 0) uchar tail; else ushort other;
        """
        root = run(template, data)
        items = [c for c in root.children if c.name == "item"]
        self.assertEqual([fields(i)["v"].value for i in items], [10, 20, 30])
        self.assertEqual([i.iteration for i in items], [0, 1, 2])
        self.assertEqual(root.children[-1].name, "tail")
        self.assertEqual(root.bits, len(data) * 8)

    def test_typedefs_and_nested_structs(self):
        data = struct.pack("<HBB", 2, 1, 2) + b"ab" + bytes(16)
        template = """
            typedef uchar GUID[16];
            typedef struct { ushort n; struct { uchar x; uchar y; } pt; } HEAD;
            HEAD head;
            char name[head.pt.y];
            GUID id;
        """
        root = run(template, data)
        head, name, ident = root.children
        self.assertEqual(fields(fields(head)["pt"])["y"].value, 2)
        self.assertEqual(name.value, b"ab")
        self.assertIsInstance(ident, Array)
        self.assertEqual(ident.count, 16)

    def test_union_is_as_long_as_its_longest_member(self):
        data = struct.pack("<IB", 0x11223344, 9)
        root = run("union U { uint a; ushort b; uchar c[3]; } u; uchar after;", data)
        u, after = root.children
        self.assertTrue(u.is_union)
        self.assertEqual(u.bits, 32)
        self.assertEqual([c.pos for c in u.children], [0, 0, 0])
        self.assertEqual(fields(u)["b"].value, 0x3344)
        self.assertEqual((after.pos, after.value), (32, 9))
        # a union of bit fields still takes whole bytes
        root = run("union { uchar a : 3; uchar b : 5; } u; uchar after;", bytes([0xFF, 7]))
        u, after = root.children
        self.assertEqual((u.bits, after.pos, after.value), (8, 8, 7))

    def test_bit_fields_and_padding(self):
        # big-endian bit fields read as a plain bit string
        data = bytes([0b10110011, 0b01011100, 0x12, 0x34, 0x56])
        bits = "".join(format(b, "08b") for b in data)
        root = run("BigEndian(); uchar a:3; ushort b:9; uint : 2; short c:2; ushort d;", data)
        a, b, skip, c, d = root.children
        self.assertEqual((a.value, a.pos, a.bits), (int(bits[0:3], 2), 0, 3))
        self.assertEqual((b.value, b.pos, b.bits), (int(bits[3:12], 2), 3, 9))
        self.assertIsInstance(skip, Padding)
        self.assertEqual((skip.pos, skip.bits), (12, 2))
        c_bits = int(bits[14:16], 2)
        self.assertEqual(c.value, c_bits - 4 if c_bits & 2 else c_bits)  # signed two bits
        self.assertEqual((d.pos, d.value), (16, 0x1234))
        self.assertEqual(root.bits, 32)

    def test_padding_before_a_byte_aligned_field(self):
        root = run("uchar a:3; ushort b; uchar c:1; uchar : 0; uchar d;", bytes([0xE0, 1, 0, 0x80, 7]))
        kinds = [(type(n).__name__, n.pos, n.bits, n.value) for n in root.children]
        self.assertEqual(kinds, [("Field", 0, 3, 7), ("Padding", 3, 5, 0), ("Field", 8, 16, 1), ("Field", 24, 1, 1),
                                 ("Padding", 25, 7, 0), ("Field", 32, 8, 7)])
        self.assertEqual(root.bits, 40)

    def test_strings(self):
        data = b"abc\0xyz"
        root = run("string s; uchar after; string t;", data)
        s, after, t = root.children
        self.assertEqual((s.value, s.bits), ("abc", 32))
        self.assertEqual(after.value, ord("x"))
        self.assertEqual((t.value, t.bits), ("yz", 16))  # no terminator: up to the end
        root = run("string names[2];", b"a\0bc\0")
        (names,) = root.children
        self.assertEqual([i.value for i in names.items()], ["a", "bc"])

    def test_names_declared_twice(self):
        root = run("uchar x; uchar x; uchar y[x]; uchar x;", bytes([1, 2, 3, 4, 5]))
        xs = [n for n in root.children if n.name == "x"]
        self.assertEqual([(x.value, x.iteration) for x in xs], [(1, 0), (2, 1), (5, 2)])
        self.assertEqual(root.children[2].count, 2)

    def test_enum_names_in_expressions_and_enum_arrays(self):
        template = """
            enum <uchar> TYPE { NONE, TEXT = 'T', DATA = TEXT + 1, LAST = 0x7F };
            TYPE t[2];
            if (t[1] == DATA) uint payload;
        """
        root = run(template, b"TU" + struct.pack("<I", 77))
        t, payload = root.children
        self.assertEqual(list(t.values()), [ord("T"), ord("U")])
        self.assertEqual(t.type.enum.items, [("NONE", 0), ("TEXT", 84), ("DATA", 85), ("LAST", 127)])
        self.assertEqual(payload.value, 77)

    def test_little_endian_bit_fields_longer_than_a_byte(self):
        # whole bytes low first, the last partial byte's top bits become the value's top bits
        root = run("ushort v : 12; ushort s : 4;", bytes([0xAB, 0xCD]))
        v, s = root.children
        self.assertEqual(v.value, 0xAB | (0xC << 8))
        self.assertEqual(s.value, 0xD)


def chunk_file(chunks):
    """A PNG-like file: magic, then chunks of big-endian length, four-letter
    type, data and the CRC-32 of type and data (zlib's)."""
    out = bytearray(b"\x89TRL\r\n")
    for kind, body in chunks:
        out += struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return bytes(out)


CHUNKS = """
BigEndian();
char magic[6];
struct CHUNK {
    uint length;
    char type[4];
    switch (type[0]) {
        case 'H':
            ushort width; ushort height; uchar depth;
            break;
        case 'T':
            char text[length];
            break;
        default:
            uchar data[length];
    }
    uint crc <format=hex>;
};
while (!FEof()) { CHUNK chunk; }
"""


def toc_file(names):
    """A file whose header lists where its entries are, entries stored
    backwards: count, then (offset, size) pairs, then the entries."""
    head = 4 + 8 * len(names)
    bodies = [n.encode() + b"\0" for n in names]
    offsets, at = [], len(b"".join(bodies)) + head
    for b in bodies:
        at -= len(b)
        offsets.append(at)
    data = bytearray(struct.pack("<I", len(names)))
    for off, b in zip(offsets, bodies):
        data += struct.pack("<II", off, len(b))
    for b in reversed(bodies):
        data += b
    return bytes(data)


TOC = """
uint count;
struct ENTRY { uint offset; uint size; } entries[count];
local int i;
local int64 back = FTell();
for (i = 0; i < count; i++) {
    FSeek(entries[i].offset);
    string name;
}
FSeek(back);
"""


class Computing(unittest.TestCase):
    """Local variables, functions and the statements that compute."""

    def test_chunks_read_until_the_end_match_struct_and_zlib(self):
        chunks = [(b"HEAD", struct.pack(">HHB", 640, 480, 8)), (b"TEXT", b"hello"), (b"DATA", bytes(range(7))),
                  (b"ENDS", b"")]
        data = chunk_file(chunks)
        root = run(CHUNKS, data)
        magic, *read = root.children
        self.assertEqual(magic.value, data[:6])
        self.assertEqual(len(read), len(chunks))
        for node, (kind, body) in zip(read, chunks):
            f = fields(node)
            self.assertEqual((f["length"].value, f["type"].value), (len(body), kind))
            self.assertEqual(f["crc"].value, zlib.crc32(kind + body))
        self.assertEqual([fields(read[0])[n].value for n in ("width", "height", "depth")], [640, 480, 8])
        self.assertEqual(fields(read[1])["text"].value, b"hello")
        self.assertEqual(list(fields(read[2])["data"].values()), list(range(7)))
        self.assertEqual(root.bits, len(data) * 8)

    def test_fseek_reads_where_the_offsets_point(self):
        names = ["alpha", "be", "gamma ray"]
        data = toc_file(names)
        root = run(TOC, data)
        count, entries, *strings = root.children
        want = [struct.unpack_from("<II", data, 4 + 8 * i) for i in range(len(names))]
        self.assertEqual([(fields(e)["offset"].value, fields(e)["size"].value) for e in entries.items()], want)
        self.assertEqual([(s.value, s.pos // 8, s.bits // 8) for s in strings],
                         [(n, off, size) for n, (off, size) in zip(names, want)])
        # FSeek back: the template covers its header only
        self.assertEqual(root.bits, (4 + 8 * len(names)) * 8)

    def test_local_variables_and_loops(self):
        data = bytes([5, 3, 250, 7, 1, 9, 4, 0, 2, 9, 1])
        template = """
            uchar n;
            local uint sum = 0;
            local uchar wrapped;
            local int i, odd = 0;
            for (i = 0; i < n; ++i) {
                uchar v;
                sum += v;
                wrapped += v;
                if (v % 2 == 0) continue;
                odd++;
            }
            do { uchar z; } while (z != 0);
            while (1) { uchar last; if (last == 9) break; }
            if (sum == 270 && wrapped == 14 && odd == 4) uchar ok;
        """
        root = run(template, data)
        self.assertEqual([c.name for c in root.children], ["n"] + ["v"] * 5 + ["z", "z", "last", "last", "ok"])
        self.assertEqual((root.vars["sum"].value, root.vars["wrapped"].value, root.vars["odd"].value),
                         (sum(data[1:6]), sum(data[1:6]) & 0xFF, 4))
        self.assertEqual(root.bits, len(data) * 8)

    def test_conversions_of_locals_and_casts(self):
        cases = [
            ("local uchar v = 300;", 44), ("local char v = 200;", -56), ("local ushort v = -1;", 0xFFFF),
            ("local int v = 7.9;", 7), ("local int v = -7.9;", -7), ("local int64 v = (uchar)-1 + (char)255;", 254),
            ("local float v = 0.1;", struct.unpack("<f", struct.pack("<f", 0.1))[0]), ("local double v = 1 / 4.0;", 0.25),
            ("local uint v = 1 << 32;", 0), ("local int v = 10; v -= 15; v *= 3;", -15),
            ("local uint v = 0x12345678; v >>= 8; v &= 0xFF0F;", 0x3406), ("local string v = \"ab\";", "ab"),
            ("local int v = sizeof(uint64) + sizeof(ushort);", 10),
            ('local string v = "a" + "b"; v += "c";', "abc"), ('char m[2]; local string v = m + "!";', "PK!"),
            ("typedef uchar GUID[16]; local int v = sizeof(GUID);", 16),
        ]
        for template, want in cases:
            with self.subTest(template=template):
                root = run(template, b"PK")
                self.assertEqual(root.vars["v"].value, want)

    def test_functions(self):
        data = struct.pack("<HHI", 3, 4, 1000) + b"xyz"
        template = """
            int square(int x) { return x * x; }
            int64 fact(int n) { if (n <= 1) return 1; return n * fact(n - 1); }
            void pair(string label) { ushort a; ushort b; Printf("%s %d\\n", label, a + b); }
            struct P { uint big; };
            uint twice(P &p) { return p.big * 2; }
            pair("sum");
            P p;
            local int s = square(a) + square(b);
            local int64 f = fact(20);
            local uint t = twice(p);
            void bump(int &counter) { counter += 5; }
            bump(s);
            local int many[3], at = 0;
            bump(many[at++]);
            bump(many[at + 1]);
            char tail[s - 27];
        """
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            root = run(template, data)
        self.assertEqual([c.name for c in root.children], ["a", "b", "p", "tail"])
        self.assertEqual((root.vars["s"].value, root.vars["f"].value, root.vars["t"].value),
                         (30, math.factorial(20), 2000))
        self.assertEqual((root.vars["many"].value, root.vars["at"].value), ([5, 0, 5], 1))
        self.assertEqual(root.children[-1].value, b"xyz")
        self.assertEqual(out.getvalue(), "sum 7\n")

    def test_switch_falls_through_until_break(self):
        template = """
            enum <uchar> KIND { NONE, ONE, TWO, THREE };
            KIND k;
            local int hits = 0;
            switch (k) {
                case THREE: hits += 100;
                case TWO: hits += 10;
                case ONE: hits += 1; break;
                default: hits = -1;
            }
        """
        for kind, want in [(3, 111), (2, 11), (1, 1), (0, -1), (9, -1)]:
            with self.subTest(kind=kind):
                self.assertEqual(run(template, bytes([kind])).vars["hits"].value, want)

    def test_reading_without_declaring(self):
        data = struct.pack("<HI", 0xBEEF, 0x01020304) + b"name\0" + struct.pack(">d", 2.5)
        template = """
            local ushort first = ReadUShort();
            local uint second = ReadUInt(2);
            local string text = ReadString(6);
            local string cut = ReadString(6, 2);
            BigEndian();
            local double d = ReadDouble(11);
            local int order = IsBigEndian() * 10 + IsLittleEndian();
            local int before = FTell();
            FSkip(6);
            local int after = FTell();
            local int size = FileSize();
        """
        v = {k: x.value for k, x in run(template, data).vars.items()}
        self.assertEqual((v["first"], v["second"], v["text"], v["cut"], v["d"]), (0xBEEF, 0x01020304, "name", "na", 2.5))
        self.assertEqual((v["order"], v["before"], v["after"], v["size"]), (10, 0, 6, len(data)))

    def test_startof_exists_and_sizeof_of_fields(self):
        template = """
            uchar pad[3];
            struct H { ushort a; uint b; } h;
            if (exists(h.b) && !exists(h.c) && !exists(nothing)) uchar yes;
            local int where = startof(h.b), big = sizeof(h), small = sizeof(h.a), text = sizeof("abc");
        """
        root = run(template, bytes(16))
        self.assertEqual(root.children[-1].name, "yes")
        self.assertEqual({k: x.value for k, x in root.vars.items()}, {"where": 5, "big": 6, "small": 2, "text": 4})

    def test_printf_formats_like_c(self):
        cases = [("%d|%5d|%-3d|%03d", [-4, 42, 7, 7], "-4|   42|7  |007"), ("%u %x %X %o", [10, 255, 255, 8], "10 ff FF 10"),
                 ("%s=%c", ['"k"', 65], "k=A"), ("%.2f %e", [1.005, 0.5], "1.00 5.000000e-01"), ("100%%", [], "100%"),
                 ("%lu %lld %hhx", [1, 2, 255], "1 2 ff")]
        for fmt, args, want in cases:
            with self.subTest(fmt=fmt):
                out = io.StringIO()
                call = ", ".join([f'"{fmt}"'] + [str(a) for a in args])
                with contextlib.redirect_stdout(out):
                    run(f"Printf({call});", b"")
                self.assertEqual(out.getvalue(), want + "\n")

    def test_warnings_go_to_standard_error_with_their_line(self):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            run('uchar a;\nif (a > 1) Warning("odd value %d", a);', bytes([7]))
        self.assertEqual((out.getvalue(), err.getvalue()), ("", "Warning at line 2: odd value 7\n"))

    def test_the_readmes_example_runs(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bintemp", "README.md")
        with open(readme, encoding="utf-8") as f:
            code = f.read().split("```c\n", 1)[1].split("```", 1)[0]
        data = bytearray(b"MAGI" + struct.pack("<H", 1) + bytes([0xA0, ord("T")]))
        data += bytes([2, 7, 8]) + b"nm\0" + b"text\0" + bytes([0, 1, 5]) + struct.pack(">I", 9)
        names = [b"a\0", b"bb\0", b"c\0", b"d\0"]
        at = len(data) + 16 + 4
        offsets = []
        for n in names:
            offsets.append(at)
            at += len(n)
        data += struct.pack(">4I", *offsets) + bytes([1, 0, 0, 2]) + b"".join(names)
        root = run(code, bytes(data))
        self.assertEqual([c.value for c in root.children if c.name == "name"], ["a", "bb", "c", "d"])
        self.assertEqual([(c.name, c.value) for c in root.children[-2:]], [("a", 256), ("b", 2)])

    def test_a_cancel_stops_a_running_loop(self):
        # the program cancels a script by raising KeyboardInterrupt inside it
        # (its trace function): the interpreter lets it through
        sys.settrace(canceling_tracer(lines=False))
        try:
            with self.assertRaises(KeyboardInterrupt):
                run("local int i; while (1) { i++; }", b"")
        finally:
            sys.settrace(None)


class Folder:
    """A temporary folder with the given files (name: text)."""

    def __init__(self, files):
        self.files = files

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="bintemp-")
        for name, text in self.files.items():
            self.write(name, text)
        return self

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    @property
    def path(self):
        return self.dir.name

    def __exit__(self, *exc):
        self.dir.cleanup()


def fails(test, template, data=b"", folder=None):
    with test.assertRaises(TemplateError) as caught:
        run(template, data, folder)
    return caught.exception


def unread_fifo(path):
    """Whether no process has the FIFO open for reading a moment later (a
    killed process lets go of its files as it ends)."""
    for _ in range(100):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return True
        os.close(fd)
        time.sleep(0.02)
    return False


class Preprocessor(unittest.TestCase):
    """Every template runs through cpp: macros, conditions and includes from
    the template's folder, with the lines of messages still the template's."""

    def test_defines_conditions_and_includes_from_the_folder(self):
        files = {"defs.h": "#define COUNT 3\ntypedef ushort WORD;\n",
                 "rec.h": "#include \"defs.h\"\nstruct REC { WORD a; char b[COUNT]; };\n"}
        template = """#include "rec.h"
#include <defs.h>
#if COUNT > 2
REC recs[2];
#else
uint never;
#endif
#define TWICE(x) ((x) * 2)
#ifdef __cplusplus
char tail[TWICE(1)];
#endif
uchar linux, unix;
"""
        data = bytes(random.Random(3).randrange(256) for _ in range(14))
        with Folder(files) as folder:
            root = run(template, data, folder.path)
        recs, tail, linux, unix = root.children
        for i, rec in enumerate(recs.items()):
            a, b = struct.unpack_from("<H3s", data, 5 * i)
            self.assertEqual([(c.name, c.value) for c in rec.children], [("a", a), ("b", b)])
        self.assertEqual(tail.value, data[10:12])
        self.assertEqual([(linux.name, linux.value), (unix.name, unix.value)], [("linux", data[12]), ("unix", data[13])])
        self.assertEqual(root.bits, 112)

    def test_messages_name_the_template_lines_or_the_included_files(self):
        files = {"defs.h": "// one\n// two\ntypedef uint DWORD;\n\n\n",
                 "bad.h": "\n\nuint a\nuint b;\n",
                 "sub/inner.h": "\n#error inner trouble\n",
                 "sub/outer.h": "#include \"inner.h\"\n"}
        cases = [
            ('#include "defs.h"\n\n\nWORD w;', "Unknown type 'WORD'", 4),
            ('uchar a;\n#include "bad.h"\n', "Expected ';' after the declaration of 'a'", "4 of 'bad.h'"),
            ('\n#include "sub/outer.h"\n', "C preprocessor: #error inner trouble", "2 of 'sub/inner.h'"),
            ('#include "defs.h"\n#error in the template\n', "C preprocessor: #error in the template", 2),
            ('#include "defs.h"\nDWORD d;\n#include "missing.h"\n', "C preprocessor: missing.h: No such file", 3),
        ]
        with Folder(files) as folder:
            for template, words, line in cases:
                with self.subTest(template=template):
                    error = fails(self, template, bytes(8), folder.path)
                    self.assertIn(words, error.detail)
                    self.assertEqual(str(error.line), str(line))
                    self.assertTrue(str(error).endswith(f"at line {line}"), str(error))
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                run('#include "defs.h"\n#warning careful\nDWORD d;\nWarning("read %d", d);', bytes(4), folder.path)
        self.assertEqual(err.getvalue().splitlines(), ["Warning at line 2: #warning careful [-Wcpp]",
                                                       "Warning at line 4: read 0"])

    def test_without_a_folder_only_whole_paths_are_found(self):
        with Folder({"defs.h": "#define N 2\n"}) as folder:
            cwd = os.getcwd()
            os.chdir(folder.path)
            try:
                error = fails(self, '#include "defs.h"\nuchar a[N];', bytes(2))
            finally:
                os.chdir(cwd)
            self.assertIn("defs.h: No such file or directory", str(error))
            root = run(f'#include "{folder.path}/defs.h"\nuchar a[N];', bytes(2))
        self.assertEqual(root.children[0].bits, 16)

    def test_an_included_file_changed_is_read_again(self):
        with Folder({"n.h": "#define N 1\n"}) as folder:
            template = '#include "n.h"\nuchar a[N];'
            runs = []
            real = preprocessor._run

            def counted(*args):
                runs.append(args)
                return real(*args)

            with mock.patch.object(preprocessor, "_run", counted):
                self.assertEqual(run(template, bytes(4), folder.path).children[0].bits, 8)
                self.assertEqual(run(template, bytes(4), folder.path).children[0].bits, 8)
                self.assertEqual(len(runs), 1)
                path = folder.write("n.h", "#define N 3\n")
                os.utime(path, ns=(time.time_ns() + 10**9, time.time_ns() + 10**9))
                self.assertEqual(run(template, bytes(4), folder.path).children[0].bits, 24)
                # replaced by another file of the same size and time
                stat = os.stat(path)
                os.replace(folder.write("other.h", "#define N 2\n"), path)
                os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
                self.assertEqual(run(template, bytes(4), folder.path).children[0].bits, 16)
                # a new file in the folder
                folder.write("more.h", "#define M 1\n")
                run(template, bytes(4), folder.path)
            self.assertEqual(len(runs), 4)

    def test_without_cpp_the_message_says_so(self):
        with Folder({}) as empty, mock.patch.dict(os.environ, {"PATH": empty.path}):
            error = fails(self, "uchar a;", bytes(1))
        self.assertEqual(str(error), "Binary templates run through the C preprocessor, and 'cpp' was not found "
                                     "(Debian package cpp)")

    def test_output_time_and_memory_are_bounded(self):
        bomb = "".join(f"#define L{i + 1} L{i} L{i} L{i} L{i} L{i} L{i} L{i} L{i}\n" for i in range(9))
        with mock.patch.object(preprocessor, "OUTPUT_LIMIT", 1 << 20):
            error = fails(self, "#define L0 x\n" + bomb + "L9")
        self.assertEqual(str(error), "The preprocessed template is larger than 1 MiB")

        with Folder({}) as folder:
            fifo = os.path.join(folder.path, "fifo.h")
            os.mkfifo(fifo)
            started = time.monotonic()
            with mock.patch.object(preprocessor, "SECONDS", 2):
                error = fails(self, '#include "fifo.h"\n', b"", folder.path)
            self.assertEqual(str(error), "The C preprocessor did not finish within 2 seconds")
            self.assertLess(time.monotonic() - started, 30)
            self.assertTrue(unread_fifo(fifo))

        error = fails(self, '#include "/dev/zero"\n')
        self.assertIn("out of memory", str(error))

    def test_a_cancel_stops_the_preprocessor(self):
        with Folder({}) as folder:
            fifo = os.path.join(folder.path, "fifo.h")
            os.mkfifo(fifo)
            started = time.monotonic()
            sys.settrace(canceling_tracer(lines=True))
            try:
                with self.assertRaises(KeyboardInterrupt):
                    run('#include "fifo.h"\n', b"", folder.path)
            finally:
                sys.settrace(None)
            self.assertLess(time.monotonic() - started, preprocessor.SECONDS)
            self.assertTrue(unread_fifo(fifo))


class StructParameters(unittest.TestCase):
    def test_parameters_by_value_and_by_reference(self):
        template = """
struct HEAD { uchar kind; uchar size; };
struct BLOCK (int count, HEAD &head) {
    uchar data[count];
    if (head.kind == 2) ushort extra;
    count = 0;          // a parameter is the instance's own local variable
};
struct TABLE (uint n) { uint offsets[n]; };
HEAD head;
BLOCK first(head.size, head);
BLOCK more[2](head.size + 1, head);
typedef struct (int n) { char text[n]; } TEXT;
TEXT name(first.data[0] & 3);
TABLE table(2);
"""
        rng = random.Random(11)
        data = bytearray([2, 3]) + bytes(rng.randrange(256) for _ in range(40))
        data[2] = 0x42  # first.data[0]: a text of 2 chars
        root = run(template, bytes(data))
        head, first, more, name, table = root.children
        kind, size = struct.unpack_from("<BB", data, 0)
        pos = 2
        blocks = []
        for count in (size, size + 1, size + 1):
            block_data, extra = struct.unpack_from(f"<{count}sH", data, pos)
            blocks.append((block_data, extra))
            pos += count + 2
        got = [(bytes(b.children[0].values()), b.children[1].value) for b in [first] + list(more.items())]
        self.assertEqual(got, blocks)
        self.assertEqual(first.vars["count"].value, 0)
        n = data[2] & 3
        self.assertEqual(name.children[0].value, bytes(data[pos:pos + n]))
        pos += n
        self.assertEqual(list(table.children[0].values()), list(struct.unpack_from("<2I", data, pos)))
        self.assertEqual(root.bits, (pos + 8) * 8)


class TypedefAttributes(unittest.TestCase):
    def test_a_typedef_shows_its_fields_in_hexadecimal(self):
        template = """
typedef uint DW <format=hex>;
typedef DW DW2;
typedef DW DEC <format=decimal>;
typedef ushort PAIR[2] <comment="two", format=hex>;
typedef enum <uchar> { A, B } KIND <format=hex>;
typedef uchar PLAIN <comment="nothing to show">;
DW a; DW2 b; DEC c; PAIR d; KIND e; PLAIN f; DW g <format=decimal>; DW h : 4;
"""
        data = bytes(random.Random(2).randrange(256) for _ in range(23))
        root = run(template, data)
        self.assertEqual([(c.name, c.type.hex) for c in fields(root).values()],
                         [("a", True), ("b", True), ("c", False), ("d", True), ("e", True), ("f", False),
                          ("g", False), ("h", True)])
        values = fields(root)
        self.assertEqual([values[n].value for n in "abc"], list(struct.unpack_from("<3I", data)))
        self.assertEqual(list(values["d"].values()), list(struct.unpack_from("<2H", data, 12)))
        self.assertEqual((values["e"].value, values["e"].type.enum.items), (data[16], [("A", 0), ("B", 1)]))
        self.assertEqual((values["h"].bits, values["h"].value), (4, data[22] >> 4))


EXPRESSIONS = [
    ("7 / 2", 3), ("-7 / 2", -3), ("-7 % 3", -1), ("7 % -3", 1), ("1 << 3 | 1", 9), ("0x10 >> 2", 4),
    ("2 + 3 * 4", 14), ("(2 + 3) * 4", 20), ("010", 8), ("0b101", 5), ("'A' - 60", 5), ("~0 & 0xF", 15),
    ("!0 + !5", 1), ("3 > 2 ? 4 : 5", 4), ("1 && 0 || 1", 1), ("5 == 5 != 0", 1), ("2 <= 1", 0),
    ("n - 1", 2), ("n * n % 5", 4), ("n ^ 1", 2), ("-n + 5", 2), ("true + 1", 2), ("10u + 1L", 11),
]


class Expressions(unittest.TestCase):
    def test_operators_have_cs_meaning(self):
        for expr, want in EXPRESSIONS:
            with self.subTest(expr=expr):
                # sizes cannot be negative: 10 is added
                root = run(f"uchar n; uchar a[({expr}) + 10];", bytes([3]) + bytes(32))
                self.assertEqual(root.children[1].count, want + 10)

    def test_text_comparisons(self):
        root = run('char magic[4]; if (magic == "PK") uchar zip; if (magic != "PK") uchar other;', b"PK\0\0\1")
        self.assertEqual([n.name for n in root.children], ["magic", "zip"])
        root = run('string s; if (s == "hi") uchar yes;', b"hi\0\1")
        self.assertEqual([n.name for n in root.children], ["s", "yes"])


ERRORS = [
    # template, words of the message, line
    ("\nfor (;;) {}", "'for' would never end: 1048576 passes in a row read nothing", 2),
    ("uchar a;\nwhile (1) { FSeek(0); uchar b; }", "read more than 16 times the data's 6 bytes", 2),
    ("struct S { uchar a[6]; FSeek(0); };\nS s[60000];", "read more than 16 times", 2),
    ("FSeek(7);", "FSeek to byte 7 outside the data (bytes 0 to 6)", 1),
    ("uint n;\nuchar d[FileSize() - n];", "The size of array 'd' is negative (-252)", 2),
    ("uchar a;\nFSeek(a, 1);", "Function 'FSeek' takes 1 argument(s), not 2", 2),
    ("Frobnicate(1);", "Unknown function 'Frobnicate'", 1),
    ("local int i;\ni = \"text\";", "Cannot store a text in a int", 2),
    ("local uchar a[2];\na[2] = 1;", "Index 2 outside 'a' of 2 items", 2),
    ("int f(int a) { return a; }\nuchar x[f(1, 2)];", "Function 'f' takes 1 argument(s), not 2", 2),
    ("int f(int a) { if (a) return a; }\nuchar x[f(0)];", "Function 'f' ended without 'return'", 2),
    ("void f() { return 1; }", "'return' with a value in function 'f' of type void", 1),
    ("int f() {\nreturn; }", "'return' without a value in function 'f'", 2),
    ("uchar a;\nreturn;", "'return' outside a function", 2),
    ("uchar a;\nbreak;", "'break' outside a loop or 'switch'", 2),
    ("while (1) {\n struct S { uchar a; break; } s; }", "'break' outside a loop or 'switch'", 2),
    ("int f() {\n struct S { uchar a; return 1; } s; return 0; }", "'return' outside a function", 2),
    ("switch (1) { case 1: continue; }", "'continue' outside a loop", 1),
    ("switch (1) { uchar a; }", "Expected 'case' or 'default', found 'uchar'", 1),
    ("switch (1) { case 1: case 1: break; }", "'case 1' comes twice", 1),
    ("int f(int n) { return f(n + 1); }\nlocal int x = f(0);", "calls nested deeper than 200 levels", 1),
    ("void f() { }\nvoid f() { }", "Function 'f' is defined twice", 2),
    ("local struct S { uchar a; } s;", "A local variable cannot be a struct", 1),
    ("do uchar a; while (1)", "Expected ';' after 'do ... while (...)'", 1),
    ("uchar a[sizeof(string)];", "'sizeof(string)' has no size", 1),
    ("struct S { uchar a; };\nuchar b[sizeof(S)];", "'sizeof' of a struct type", 2),
    ("uchar a;\nuchar b[startof(3)];", "'startof' takes the name of a field", 2),
    ("local int i;\nuchar b[startof(i)];", "'startof' takes a field, not the local variable 'i'", 2),
    ("uchar a;\nPrintf(\"%d %d\", a);", "'Printf' has fewer values than its format asks for", 2),
    ("uchar a;\nPrintf(\"%d\", \"x\");", "'Printf': %d needs a number, not a text", 2),
    ("Printf(\"%99999999d\", 1);", "'Printf': a width or precision above 1000", 1),
    ("local string s = \"ab\";\nwhile (1) s += s;", "Cannot compute '+=': a text longer than 16777216 characters", 2),
    ("ReadUInt(4);", "'ReadUInt' needs 4 byte(s) at byte 4 but the data ends at byte 6", 1),
    ("int *p;", "Pointers are not supported", 1),
    ("#include \"x.bt\"\n", "C preprocessor: x.bt: No such file or directory", 1),
    ("uchar a;\n#if 1\nuint b;", "C preprocessor: unterminated #if", 2),
    ("uint a;\na = 5;", "'a' is a field read from the data: only local variables can be assigned", 2),
    ("uchar a;\nvoid f(uchar &x) { x = 1; }\nf(a);", "'x' is a field read from the data: only local variables", 2),
    ("uint a;\n(a + 1) = 5;", "Operator '=' needs a local variable on its left", 2),
    ("long l;", "'long' is not supported", 1),
    ("struct S (int n) { uchar a; };\nS s;", "Struct 'S' takes 1 argument(s), not 0", 2),
    ("struct S { uchar a; };\nS s(1);", "Struct 'S' takes 0 argument(s), not 1", 2),
    ("struct S (uchar &r) { uchar a; };\nS s(1 + 2);", "The argument 'r' of struct 'S' must name a field", 2),
    ("struct (int n) { uchar a; }\ns(1, 2);", "The struct of 's' takes 1 argument(s), not 2", 2),
    ("struct S (int n);", "Expected '{' after the parameters of struct 'S'", 1),
    ("typedef string S <format=hex>;", "'S': format applies to numbers only", 1),
    ("typedef struct { uchar a; } S <format=hex>;", "'S': format applies to numbers only", 1),
    ("uint a <comment=>;", "Attribute 'comment' without a value", 1),
    ("uint a <comment=(1 > 0;", "The value of attribute 'comment' lacks its ')'", 1),
    ("\n\nDWORD d;", "Unknown type 'DWORD'", 3),
    ("uchar a[n];", "Unknown name 'n'", 1),
    ("float f : 3;", "must have an integer type", 1),
    ("uchar a : 9;", "must be 0 to 8", 1),
    ("uint a\nuint b;", "Expected ';' after the declaration of 'a'", 2),
    ("/* open", "C preprocessor: unterminated comment", 1),
    ("uint a; uint b;", "'b' needs 4 byte(s) at byte 4 but the data ends at byte 6", 1),
    ("uchar n;\nuchar a[n - 10];", "is negative", 2),
    ("uchar n;\nwhile (n) { }", "'while' would never end", 2),
    ("uchar n;\nuchar a[n / 0];", "division by zero", 2),
    ("struct S { S s; } s;", "Structures nested deeper than", 1),
    ("enum E { A, A };", "Enum name 'A' is defined twice", 1),
    ("struct S;\nS s;", "struct 'S' is used before its definition", 2),
    ("uchar a; uchar b[a++];", "'a' is a field read from the data: only local variables can be assigned", 1),
    ("uchar a; uchar b[a.x];", "'a' is a field, not a struct", 1),
    ("struct S { uchar a; } s; uchar b[s.z];", "'s' has no field 'z'", 1),
    ("struct S { uchar a; } s; uchar b[s];", "'s' is a struct, not a value", 1),
    ("uchar a[2]; uchar b[a[5]];", "Index 5 outside 'a' of 2 items", 1),
    ("uchar a[2][2];", "Arrays of arrays are not supported", 1),
    ("typedef uint T;\ntypedef ushort T;", "Type 'T' is defined twice", 2),
    ("uint a = 4;", "Initialisers ('=') are not supported", 1),
    ("if (1) uchar a; else", "'else' without a statement", 1),
    ("string s <format=hex>;", "format applies to numbers only", 1),
    ("uchar a; if (\"x\") uchar b;", "Not a condition", 1),
    ("uchar a[\"x\" + 1];", "a text adds only to a text", 1),
    ("uchar a[\"x\" - 1];", "texts take part only in comparisons", 1),
    ("uchar x; uchar a[x << 99];", "shift count 99 out of range", 1),
    ("void x;", "'void' only begins a function", 1),
    ("uchar a; }", "Unexpected '}'", 1),
    ("struct { uchar a;", "Block without its closing '}'", 1),
    ("uchar a[1 << 40];", "needs 1099511627776 byte(s)", 1),
]


class Errors(unittest.TestCase):
    def test_unsupported_and_bad_templates_name_the_construct_and_line(self):
        for template, words, line in ERRORS:
            with self.subTest(template=template):
                with self.assertRaises(TemplateError) as caught:
                    run(template, bytes([2, 1, 0, 0, 0, 0]))
                self.assertIn(words, str(caught.exception))
                self.assertEqual(caught.exception.line, line, str(caught.exception))
                self.assertTrue(str(caught.exception).endswith(f"at line {line}"), str(caught.exception))

    def test_deeply_nested_expressions_fail_cleanly(self):
        with self.assertRaises(TemplateError):
            run("uchar a[" + "(" * 5000 + "1" + ")" * 5000 + "];", b"\0")

    def test_a_template_must_be_text(self):
        with self.assertRaises(TemplateError):
            interpret(b"uint a;", io.BytesIO(bytes(4)))


if __name__ == "__main__":
    unittest.main()
