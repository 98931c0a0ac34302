"""The adapter: a template's tree added to a real Results through the built
module `ostrix`, every result checked against python3's struct reading of
the same file."""

import contextlib
import io
import os
import random
import struct
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import ostrix

import bintemp
from test_interpreter import CHUNKS, RECORD, RECORD_FORMAT, TOC, DataFile, chunk_file, record_file, toc_file

# module constants in the program's module; the Element class holds them too
NUMBER_INTEGER = getattr(ostrix, "NUMBER_INTEGER", None) or ostrix.Element.NUMBER_INTEGER
NUMBER_FLOAT = getattr(ostrix, "NUMBER_FLOAT", None) or ostrix.Element.NUMBER_FLOAT

START, END, ELEMENT = ostrix.RESULT_STRUCTURE_START_TYPE, ostrix.RESULT_STRUCTURE_END_TYPE, \
    ostrix.RESULT_STRUCTURE_ELEMENT_TYPE


def value_of(result):
    v = result.getValue()
    if v is None:
        return None
    kind = v.getType()
    if kind == ostrix.VALUE_NUMBER_SIGNED:
        return v.getSigned()
    if kind == ostrix.VALUE_NUMBER_UNSIGNED:
        return v.getUnsigned()
    if kind == ostrix.VALUE_NUMBER_FLOAT:
        return v.getFloat()
    if kind == ostrix.VALUE_STRING:
        return v.getString()
    return kind


class Row:
    """One result as the tests compare it."""

    def __init__(self, result):
        self.type = result.getType()
        self.name = result.getName()
        self.level = result.getLevel()
        self.start = result.getStartBitPos()
        self.bits = result.getBitLength()
        self.iteration = result.getIteration()
        self.value = value_of(result) if self.type == ELEMENT else None
        self.element = result.getElement() if self.type == ELEMENT else None

    def __repr__(self):
        return f"Row({self.type} {self.name} L{self.level} @{self.start}+{self.bits} #{self.iteration} {self.value!r})"


def rows(results):
    """Every result below the root, in tree order."""
    out = []

    def walk(result):
        for child in result.results():
            out.append(Row(child))
            walk(child)
    walk(results.getRootResult())
    return out


class Mapped:
    """A template run over a file and added to a new Results."""

    def __init__(self, template, data):
        self.grammar = ostrix.Grammar(ostrix.GrammarManager())
        self.results = ostrix.Results()
        self.output = io.StringIO()
        with DataFile(data) as f, contextlib.redirect_stdout(self.output):
            self.root = bintemp.interpret(template, f)
            self.bits = bintemp.ResultsWriter(self.results, self.grammar).write(self.root)
        self.rows = rows(self.results)

    def elements(self):
        return [r for r in self.rows if r.type == ELEMENT]

    def covered(self):
        """The bits the results cover: the root's length."""
        return self.results.getRootResult().getBitLength()

    def xml(self):
        fd, path = tempfile.mkstemp(suffix=".xml")
        os.close(fd)
        try:
            self.results.exportToFile(path, ostrix.EXPORT_RESULTS_FORMAT_XML)
            return ET.parse(path).getroot()
        finally:
            os.unlink(path)


def handle(obj):
    return int(obj.this)


class EdgeCases(unittest.TestCase):
    def test_one_top_level_struct_adds_its_fields_directly(self):
        m = Mapped("struct HEADER { uint a; ushort b; } header;", struct.pack("<IH", 7, 9))
        self.assertEqual([(r.type, r.name, r.level, r.start, r.bits, r.value) for r in m.rows],
                         [(ELEMENT, "a", 1, 0, 32, 7), (ELEMENT, "b", 1, 32, 16, 9)])
        self.assertEqual((m.bits, m.covered()), (48, 48))

    def test_nothing_declared_adds_nothing_and_reads_nothing(self):
        m = Mapped("typedef uint DWORD; struct S { uint a; };", bytes(8))
        self.assertEqual(m.rows, [])
        self.assertEqual((m.bits, m.covered()), (0, 0))
        self.assertEqual(m.output.getvalue(), "No parsing results returned by bintemp\n")

    def test_array_of_four_unsigned_little_endian_shorts(self):
        data = bytes([0x01, 0x80, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x00])
        m = Mapped("ushort v[4];", data)
        self.assertEqual([(r.name, r.level, r.start, r.bits, r.iteration, r.value) for r in m.rows],
                         [("v", 1, 16 * i, 16, i, want) for i, want in enumerate(struct.unpack("<4H", data))])
        elements = {handle(r.element) for r in m.rows}
        self.assertEqual(len(elements), 1)
        e = m.rows[0].element
        self.assertEqual((e.getType(), e.getNumberType(), e.isSigned(), e.getEndianness()),
                         (ostrix.ELEMENT_NUMBER, NUMBER_INTEGER, False, ostrix.ENDIAN_LITTLE))
        self.assertEqual((e.getLength(), e.getLengthUnit()), ("2", ostrix.LENGTH_UNIT_BYTES))

    def test_big_endian_unsigned_number(self):
        data = bytes([0xFE, 0xDC, 0xBA, 0x98])
        m = Mapped("BigEndian(); uint v;", data)
        (r,) = m.rows
        self.assertEqual(r.value, struct.unpack(">I", data)[0])
        self.assertEqual((r.element.isSigned(), r.element.getEndianness()), (False, ostrix.ENDIAN_BIG))

    def test_bit_field_of_three_bits(self):
        m = Mapped("uchar flags : 3;", bytes([0b10100000]))
        (r,) = m.rows
        self.assertEqual((r.bits, r.value), (3, 5))
        e = r.element
        self.assertEqual((e.getLength(), e.getLengthUnit(), e.getDescription()), ("3", ostrix.LENGTH_UNIT_BITS, "BITS"))
        self.assertEqual((m.bits, m.covered()), (3, 3))

    def test_array_of_eight_chars_is_one_string(self):
        m = Mapped("char magic[8];", b"TRELLAN\0")
        (r,) = m.rows
        self.assertEqual((r.bits, r.value, r.element.getType()), (64, "TRELLAN", ostrix.ELEMENT_STRING))

    def test_enum_names_are_fixed_values(self):
        m = Mapped("enum <ushort> KIND { A = 1, B = 2 } kind; enum <char> SIGN { MINUS = -1, PLUS = 1 } s;",
                   struct.pack("<Hb", 2, -1))
        kind, s = m.rows
        self.assertEqual((kind.value, kind.element.getType()), (2, ostrix.ELEMENT_NUMBER))
        shown = {e.get("name"): e.get("fixedval") for e in m.xml().iter() if e.get("name") in ("kind", "s")}
        self.assertEqual(shown, {"kind": "B", "s": "MINUS"})


class Records(unittest.TestCase):
    def test_records_match_struct(self):
        data = record_file(40)
        m = Mapped(RECORD, data)
        self.assertEqual((m.bits, m.covered()), (len(data) * 8, len(data) * 8))
        header = [r for r in m.rows if r.level == 2 and r.start < 80]
        self.assertEqual([(r.name, r.value) for r in header if r.type == ELEMENT],
                         [("magic", "RECS"), ("count", 40), ("version", 1)])
        starts = [r for r in m.rows if r.type == START and r.name == "records"]
        size = struct.calcsize(RECORD_FORMAT)
        self.assertEqual([(r.level, r.start, r.bits, r.iteration) for r in starts],
                         [(1, (10 + i * size) * 8, size * 8, i) for i in range(40)])
        fields = [r for r in m.rows if r.type == ELEMENT and r.level == 2 and r.start >= 80]
        want = [v for rec in struct.iter_unpack(RECORD_FORMAT, data[10:]) for v in rec]
        self.assertEqual(len(fields), len(want))
        position = 80
        for r, w in zip(fields, want):
            self.assertEqual(r.start, position, r)
            position += r.bits
            if isinstance(w, bytes):
                w = w.split(b"\0")[0].decode("latin-1")
            if isinstance(w, float) and w != w:
                self.assertNotEqual(r.value, r.value)
            else:
                self.assertEqual(r.value, w, r)
        # twenty elements serve all records
        self.assertEqual(len({handle(r.element) for r in fields}), 20)
        by_name = {r.name: r.element for r in fields}
        self.assertEqual(by_name["l"].getNumberDisplayType(), ostrix.NUMBER_DISPLAY_HEX)
        self.assertEqual((by_name["i"].getNumberType(), by_name["j"].getLength()), (NUMBER_FLOAT, "8"))
        self.assertTrue(by_name["h"].isSigned())

    def test_a_name_read_as_another_type_gets_its_own_element(self):
        # the second item reads 'v' as a big-endian signed short, not as the first item's uchar
        template = "struct ITEM { uchar kind; if (kind == 1) uchar v; else { BigEndian(); short v; LittleEndian(); } };" \
                   "ITEM items[2];"
        m = Mapped(template, bytes([1, 0xFF, 2, 0xFF, 0xFE]))
        v1, v2 = [r for r in m.rows if r.name == "v"]
        self.assertEqual((v1.value, v1.bits, v2.value, v2.bits), (255, 8, -2, 16))
        self.assertNotEqual(handle(v1.element), handle(v2.element))
        self.assertEqual((v2.element.isSigned(), v2.element.getEndianness()), (True, ostrix.ENDIAN_BIG))


class Layout(unittest.TestCase):
    def test_results_cover_exactly_the_bits_read(self):
        cases = [
            ("uchar a:3; ushort b; uchar c:1; uchar : 0; uchar d;", bytes([0xE0, 1, 0, 0x80, 7]), 40),
            ("union U { uint a; ushort b; } u; uchar after;", struct.pack("<IB", 5, 6), 40),
            ("string s; uchar t[2]; uchar b : 4;", b"ab\0\1\2\xF0", 44),
            ("struct S { uchar n; uchar d[n]; } s[2]; uchar z;", bytes([1, 9, 2, 8, 8, 3]), 48),
            ("struct S { uchar a : 4; } s; ushort x;", bytes([0xF0, 1, 0]), 24),
        ]
        for template, data, bits in cases:
            with self.subTest(template=template):
                m = Mapped(template, data)
                self.assertEqual((m.bits, m.covered()), (bits, bits))
                # elements and structure ends follow each other without gap or overlap
                position = 0
                for r in m.rows:
                    if r.type in (ELEMENT, END):
                        self.assertEqual(r.start, position, r)
                        position += r.bits
                self.assertEqual(position, bits)

    def test_union_is_a_structure_over_its_bytes(self):
        m = Mapped("union U { uint a; ushort b; } u; uchar after;", struct.pack("<IB", 5, 6))
        start, end, after = m.rows
        self.assertEqual((start.type, start.name, start.start, start.bits), (START, "u", 0, 32))
        self.assertEqual((end.type, end.start, end.bits), (END, 0, 32))
        self.assertEqual((after.name, after.start, after.value), ("after", 32, 6))

    def test_padding_is_an_element_of_its_bits(self):
        m = Mapped("uchar a:3; ushort b;", bytes([0xE3, 1, 0]))
        a, pad, b = m.rows
        self.assertEqual((pad.name, pad.start, pad.bits, pad.value), ("padding", 3, 5, 3))
        self.assertEqual((b.start, b.value), (8, 1))

    def test_repeated_names_count_their_iterations(self):
        m = Mapped("struct I { uchar more; } item; while (item.more) { I item; }", bytes([1, 1, 0]))
        starts = [r for r in m.rows if r.type == START]
        self.assertEqual([(r.name, r.iteration, r.start) for r in starts], [("item", i, 8 * i) for i in range(3)])


class Seeking(unittest.TestCase):
    """FSeek and FSkip: results where the template read them."""

    def test_fields_read_elsewhere_are_structures_at_their_position(self):
        names = ["alpha", "be", "gamma ray"]
        data = toc_file(names)
        m = Mapped(TOC, data)
        header = (4 + 8 * len(names)) * 8
        # the flow: the count and the entries, what the template covers
        self.assertEqual((m.bits, m.covered()), (header, header))
        flow = [r for r in m.rows if r.level == 1 and r.start < header]
        self.assertEqual([(r.name, r.start) for r in flow], [("count", 0)] + [("entries", 32 + 64 * i) for i in range(3)])
        # each name: a structure "at 0x..." at its offset holding the text, not grown into the flow
        want = [struct.unpack_from("<II", data, 4 + 8 * i) for i in range(len(names))]
        at = [r for r in m.rows if r.type == START and r.name.startswith("at ")]
        self.assertEqual([(r.name, r.level, r.start, r.bits) for r in at],
                         [(f"at 0x{off:X}", 1, off * 8, size * 8) for off, size in want])
        texts = [r for r in m.rows if r.name == "name"]
        self.assertEqual([(r.value, r.level, r.start, r.iteration) for r in texts],
                         [(n, 2, off * 8, i) for i, (n, (off, size)) in enumerate(zip(names, want))])

    def test_bytes_passed_over_are_skipped_inside_the_flow(self):
        m = Mapped("uchar a; FSkip(2); uchar b; struct S { uchar c; FSkip(1); } s; FSkip(1);", bytes(range(1, 8)))
        self.assertEqual((m.bits, m.covered()), (56, 56))
        self.assertEqual([(r.type, r.name, r.level, r.start, r.bits) for r in m.rows],
                         [(ELEMENT, "a", 1, 0, 8), (START, "skipped", 1, 8, 16), (END, "skipped", 2, 8, 16),
                          (ELEMENT, "b", 1, 24, 8), (START, "s", 1, 32, 16), (ELEMENT, "c", 2, 32, 8),
                          (END, "s", 2, 40, 8), (START, "skipped", 1, 48, 8), (END, "skipped", 2, 48, 8)])
        self.assertEqual([r.value for r in m.rows if r.type == ELEMENT], [1, 4, 5])

    def test_a_struct_read_back_is_placed_at_its_position(self):
        template = "struct P { ushort v; }; uint offset; FSeek(offset); P p; FSeek(4); uchar after;"
        data = struct.pack("<IBH", 5, 9, 0x4242)
        m = Mapped(template, data)
        self.assertEqual([(r.type, r.name, r.level, r.start, r.bits) for r in m.rows],
                         [(ELEMENT, "offset", 1, 0, 32), (START, "p", 1, 40, 16), (ELEMENT, "v", 2, 40, 16),
                          (ELEMENT, "after", 1, 32, 8)])
        self.assertEqual((m.bits, m.covered()), (40, 40))

    def test_chunks_match_struct_and_zlib(self):
        chunks = [(b"HEAD", struct.pack(">HHB", 64, 48, 8)), (b"TEXT", b"trellan"), (b"DATA", bytes(3))]
        data = chunk_file(chunks)
        m = Mapped(CHUNKS, data)
        self.assertEqual((m.bits, m.covered()), (len(data) * 8, len(data) * 8))
        starts = [r for r in m.rows if r.type == START]
        self.assertEqual([(r.name, r.iteration) for r in starts], [("chunk", i) for i in range(3)])
        crcs = [r for r in m.rows if r.name == "crc"]
        self.assertEqual([r.value for r in crcs], [zlib.crc32(k + b) for k, b in chunks])
        self.assertEqual(crcs[0].element.getNumberDisplayType(), ostrix.NUMBER_DISPLAY_HEX)
        self.assertEqual(crcs[0].element.getEndianness(), ostrix.ENDIAN_BIG)
        text = [r for r in m.rows if r.name == "text"]
        self.assertEqual([r.value for r in text], ["trellan"])


SCALAR_NAMES = ["uchar", "char", "ushort", "short", "uint", "int", "uint64", "float", "double"]


def random_declaration(rng, depth):
    """A declaration of numbers, bit fields, padding, arrays, strings,
    unions, structs, FSeek and FSkip, nested up to three levels."""
    r = rng.random()
    n = rng.choice("abcdefg")
    if r < 0.35:
        return f"{rng.choice(SCALAR_NAMES)} {n};"
    if r < 0.45:
        return f"{rng.choice(['uchar', 'ushort', 'uint'])} {n} : {rng.randint(1, 8)};"
    if r < 0.5:
        return f"uchar : {rng.randint(0, 7)};"
    if r < 0.58:
        return f"{rng.choice(SCALAR_NAMES)} {n}[{rng.randint(0, 5)}];"
    if r < 0.62:
        return f"char {n}[{rng.randint(0, 6)}];"
    if r < 0.66:
        return f"string {n};"
    if r < 0.72:
        return f"FSeek({rng.randint(0, 300)});"
    if r < 0.76:
        return f"FSkip({rng.randint(0, 5)});"
    if r < 0.8:
        return rng.choice(["BigEndian();", "LittleEndian();"])
    if r < 0.84 and depth < 3:
        return f"union {{ {' '.join(random_declaration(rng, depth + 1) for _ in range(rng.randint(0, 4)))} }} {n};"
    if depth < 3:
        body = " ".join(random_declaration(rng, depth + 1) for _ in range(rng.randint(0, 5)))
        return f"struct {{ {body} }} {n}{rng.choice(['', f'[{rng.randint(0, 3)}]'])};"
    return f"uchar {n};"


def tree_leaves(node, out):
    """(start, bits, name) of every field, array item and padding of a tree."""
    for c in node.children:
        if isinstance(c, bintemp.Field):
            out.append((c.pos, c.bits, c.name))
        elif isinstance(c, bintemp.Padding):
            out.append((c.pos, c.bits, "padding"))
        elif isinstance(c, bintemp.Array):
            if c.of_structs:
                for item in c.items():
                    tree_leaves(item, out)
            else:
                out.extend((item.pos, item.bits, c.name) for item in c.items())
        elif not c.is_union:
            tree_leaves(c, out)
    return out


class RandomLayouts(unittest.TestCase):
    def test_every_field_is_a_result_where_it_was_read(self):
        # random templates over random data from a random start: each field
        # read is an element result at its position and length, and the
        # results in order cover exactly the bits the template answers
        rng = random.Random(1913)
        grammar = ostrix.Grammar(ostrix.GrammarManager())
        ran = 0
        for _ in range(400):
            template = " ".join(random_declaration(rng, 0) for _ in range(rng.randint(1, 6)))
            data = bytes(rng.randrange(1, 256) if rng.random() > 0.05 else 0 for _ in range(400))
            start = rng.randint(0, 20)
            f = io.BytesIO(data)
            f.seek(start)
            with self.subTest(template=template, start=start), contextlib.redirect_stdout(io.StringIO()):
                try:
                    root = bintemp.interpret(template, f)
                except bintemp.TemplateError:
                    continue  # reads beyond the data
                results = ostrix.Results()
                if start:
                    before = ostrix.Element(ostrix.ELEMENT_BINARY, "before", True)
                    results.addElement(before, start, 0, ostrix.Value())
                bits = bintemp.ResultsWriter(results, grammar).write(root)
                ran += 1
                self.assertEqual(results.getRootResult().getBitLength() - start * 8, bits)
                # a template that declares nothing consumes nothing, even when it seeks
                self.assertEqual(bits, root.bits if bintemp.top_level(root).children else 0)
                placed = [(r.start, r.bits, r.name) for r in rows(results)
                          if r.type == ELEMENT and r.name not in ("before", "skipped")]
                self.assertEqual(sorted(placed), sorted(tree_leaves(root, [])))
        self.assertGreater(ran, 200)


class Entry(unittest.TestCase):
    def test_parse_binary_template_uses_the_callers_mapper(self):
        class Mapper:
            def __init__(self):
                self.results = ostrix.Results()
                self.grammar = ostrix.Grammar(ostrix.GrammarManager())

            def getCurrentResults(self):
                return self.results

            def getCurrentGrammar(self):
                return self.grammar

        currentMapper = Mapper()
        globals()["currentMapper"] = currentMapper
        try:
            bits = bintemp.parseBinaryTemplate("ushort a; uchar b;", io.BytesIO(b"\1\0\2"))
        finally:
            del globals()["currentMapper"]
        self.assertEqual(bits, 24)
        self.assertEqual([(r.name, r.value) for r in rows(currentMapper.results)], [("a", 1), ("b", 2)])
        with self.assertRaises(bintemp.TemplateError):
            bintemp.parseBinaryTemplate("for", io.BytesIO(b""), mapper=currentMapper)


if __name__ == "__main__":
    unittest.main()
