"""Turns the neutral tree of a template run into results of the running
mapping, through the classes of the module `ostrix`: a structure result per
struct, an element result per field and per array item, grammar Structure
and Element objects made on the fly (not added to the grammar), enum names as
fixed values."""

import sys

from .interpreter import interpret
from .tree import Array, Field, Struct, top_level

NO_RESULTS = "No parsing results returned by bintemp"


def _load_api():
    import ostrix  # the program's own module; also the built one in a plain python3.11
    return ostrix


def _number_type(api, name):
    # a module constant; the Element class holds it too
    value = getattr(api, name, None)
    return value if value is not None else getattr(api.Element, name)


class ResultsWriter:
    """Adds one run's tree to a Results.

    Per struct scope the Element or Structure made for a name is kept and
    reused when the name comes again (array items, a struct repeated), so a
    thousand records share twenty elements.  The key holds the field's type
    as well as its name: a name that a repeated struct reads as another type
    (an 'if' in its body) gets an element of its own instead of one that
    would read its bytes wrongly."""

    def __init__(self, results, grammar, api=None):
        api = api or _load_api()
        self.api = api
        self.results = results
        self.grammar = grammar
        self.Value = api.Value
        self.Element = api.Element
        self.Structure = api.Structure
        self.add_element = results.addElement
        self.add_element_bits = results.addElementBits
        self.integer = _number_type(api, "NUMBER_INTEGER")
        self.float = _number_type(api, "NUMBER_FLOAT")

    # entry ---------------------------------------------------------------

    def write(self, root):
        """Adds the results of root's tree; returns the bits they cover
        from the template's start: what it read up to where it ended."""
        top = top_level(root)
        if not top.children:
            print(NO_RESULTS)
            return 0
        scope = {}
        limit = root.pos + root.bits
        end = self.children(top, scope, root.pos, limit)
        if end < limit:
            self.skipped(end, limit, scope)
        return root.bits

    # nodes ---------------------------------------------------------------
    #
    # The fields of a struct follow each other: each result goes at the end
    # of the open structure.  FSeek breaks that flow.  A node that starts
    # further on but inside the struct's extent (FSkip) keeps the flow, the
    # bytes passed over shown as "skipped"; a node elsewhere (before the
    # flow's end, or beyond the struct) is placed at its own position
    # without growing the struct: a struct as a structure at its position,
    # fields in a structure "at 0x..." that holds the fields read one after
    # the other from there.

    def children(self, node, scope, end, limit):
        """Adds node's children into the open structure whose results end at
        bit `end`; the struct's extent ends at `limit`.  Returns the end of
        the results added in the flow."""
        run = None  # the end of the open "at 0x..." structure
        for child in node.children:
            cls = child.__class__
            if cls is Struct or (cls is Array and child.of_structs):
                if run is not None:
                    self.results.addStructureEnd((run + 7) >> 3)
                    run = None
                if cls is Struct:
                    items, structure, inner = [child], self.structure(child, scope), self.child_scope(child, scope)
                else:
                    items, structure, inner = child.items(), self.structure(child, scope), self.child_scope(child, scope)
                for item in items:
                    pos = item.pos
                    in_flow = end <= pos and pos + item.bits <= limit
                    self.struct(item, structure, inner, item.iteration, in_flow)
                    if in_flow:
                        end = pos + item.bits
                continue
            pos = child.pos
            if pos == end and run is None and cls is Field and pos + child.bits <= limit:
                # the common case first: the next field in the flow
                self.field(child, scope, child.iteration)
                end = pos + child.bits
                continue
            if run is not None:
                if pos == run:
                    run = self.leaf(child, scope)
                    continue
                self.results.addStructureEnd((run + 7) >> 3)
                run = None
            if end <= pos and pos + child.bits <= limit:
                if pos > end:
                    self.skipped(end, pos, scope)
                end = self.leaf(child, scope)
                continue
            at = self.structure_at(scope)
            self.results.addStructureStartAtPosition(at, pos >> 3, 0, f"at 0x{pos >> 3:X}")
            if pos & 7:
                self.skipped(pos & ~7, pos, scope)
            run = self.leaf(child, scope)
        if run is not None:
            self.results.addStructureEnd((run + 7) >> 3)
        return end

    def leaf(self, child, scope):
        """Adds a field, an array of numbers or strings, or padding; returns
        where it ends."""
        cls = child.__class__
        if cls is Field:
            self.field(child, scope, child.iteration)
        elif cls is Array:
            self.array(child, scope)
        else:
            self.padding(child, scope)
        return child.pos + child.bits

    def field(self, f, scope, iteration):
        t = f.type
        # by the field type itself first (its declaration), then by what it
        # says: equal declarations in two places share an element
        element = scope.get((f.name, t))
        if element is None:
            element = scope.get((f.name, t.key))
            if element is None:
                element = scope[(f.name, t.key)] = self.make_element(f.name, t, f.bits)
            scope[(f.name, t)] = element
        self.add(element, t, f.bits, f.value, iteration)

    def add(self, element, t, bits, value, iteration):
        v = self.Value()
        kind = t.kind
        if kind == "int":
            if t.signed:
                v.setSigned(value)
            else:
                v.setUnsigned(value)
        elif kind == "float":
            v.setFloat(value)
        elif kind == "chars":
            v.setString(text_of(value))
        else:
            v.setString(value)
        if bits & 7:
            self.add_element_bits(element, bits, iteration, v)
        else:
            self.add_element(element, bits >> 3, iteration, v)

    def struct(self, s, structure, scope, iteration, in_flow=True):
        start = s.pos >> 3
        if in_flow:
            self.results.addStructureStart(structure, start, iteration, s.name, True)
        else:
            self.results.addStructureStartAtPosition(structure, start, iteration, s.name)
        limit = s.pos + s.bits
        if not s.is_union:
            # A union's members are not broken out: the union is an empty
            # structure whose end covers its bytes, so what follows keeps
            # its position.
            end = self.children(s, scope, s.pos, limit)
            if end < limit and limit & 7:
                # the end result covers whole bytes only
                self.skipped(end, limit, scope)
        self.results.addStructureEnd(limit >> 3)

    def skipped(self, start, end, scope):
        """Bits passed over inside a struct (FSkip, FSeek forward): an empty
        structure "skipped" whose end covers the whole bytes, and elements
        "skipped" for the bits of a byte that bit fields began or end in."""
        head = min(end, (start + 7) & ~7)
        if head > start:
            self.skipped_bits(start, head, scope)
            start = head
        whole = end & ~7
        if whole > start:
            structure = scope.get(("skipped",))
            if structure is None:
                structure = scope[("skipped",)] = self.Structure(self.grammar)
                structure.setName("skipped")
            self.results.addStructureStart(structure, start >> 3, 0, "skipped", True)
            self.results.addStructureEnd(whole >> 3)
            start = whole
        if end > start:
            self.skipped_bits(start, end, scope)

    def skipped_bits(self, start, end, scope):
        element = scope.get(("skipped bits",))
        if element is None:
            api = self.api
            element = scope[("skipped bits",)] = self.Element(api.ELEMENT_BINARY, "skipped", True)
            element.setLength("1", api.LENGTH_UNIT_BITS)
        self.add_element_bits(element, end - start, 0, self.Value())

    def structure_at(self, scope):
        structure = scope.get(("at",))
        if structure is None:
            structure = scope[("at",)] = self.Structure(self.grammar)
            structure.setName("at")
        return structure

    def array(self, a, scope):
        t = a.type
        key = (a.name, t.key)
        element = scope.get(key)
        if element is None:
            first = a.item(0) if a.count else None
            element = scope[key] = self.make_element(a.name, t, first.bits if first else (t.width or 0) * 8)
        if t.kind == "string":
            for item in a.items():
                self.add(element, t, item.bits, item.value, item.iteration)
            return
        bits = t.width * 8
        add = self.add
        for i, value in enumerate(a.values()):
            add(element, t, bits, value, i)

    def padding(self, p, scope):
        element = scope.get(("padding",))
        if element is None:
            api = self.api
            element = scope[("padding",)] = self.Element(api.ELEMENT_NUMBER, "padding", True)
            element.setNumberType(self.integer)
            element.setSigned(False)
            element.setLength(str(p.bits), api.LENGTH_UNIT_BITS)
            element.setDescription("BITS")
        v = self.Value()
        v.setUnsigned(p.value)
        self.add_element_bits(element, p.bits, 0, v)

    # grammar objects -----------------------------------------------------

    def structure(self, node, scope):
        key = ("struct", node.name, id(node.type))
        structure = scope.get(key)
        if structure is None:
            structure = scope[key] = self.Structure(self.grammar)
            if node.name:
                structure.setName(node.name)
        return structure

    @staticmethod
    def child_scope(node, scope):
        key = ("scope", node.name, id(node.type))
        inner = scope.get(key)
        if inner is None:
            inner = scope[key] = {}
        return inner

    def make_element(self, name, t, bits):
        api = self.api
        if t.kind in ("string", "chars"):
            element = self.Element(api.ELEMENT_STRING, name, True)
            element.setLength(str(bits >> 3), api.LENGTH_UNIT_BYTES)
            return element
        element = self.Element(api.ELEMENT_NUMBER, name, True)
        element.setSigned(t.signed)
        element.setEndianness(api.ENDIAN_LITTLE if t.little else api.ENDIAN_BIG)
        element.setNumberType(self.float if t.kind == "float" else self.integer)
        if t.hex:
            element.setNumberDisplayType(api.NUMBER_DISPLAY_HEX)
        if t.bits is not None:
            element.setLength(str(t.bits), api.LENGTH_UNIT_BITS)
            element.setDescription("BITS")
        else:
            element.setLength(str(t.width), api.LENGTH_UNIT_BYTES)
        if t.enum is not None:
            # as the field's values are read: same width and signedness, so
            # that they compare equal
            width = t.bits or t.width * 8
            for key, number in t.enum.items:
                number &= (1 << width) - 1
                fixed = self.Value()
                fixed.setName(key)
                if t.signed:
                    fixed.setSigned(number - (1 << width) if number >> (width - 1) else number)
                else:
                    fixed.setUnsigned(number)
                element.addFixedValue(fixed)
        return element


def text_of(raw):
    """The text of an array of char: its bytes up to the first zero, one
    character per byte."""
    cut = raw.find(b"\0")
    return (raw if cut < 0 else raw[:cut]).decode("latin-1")


def parseBinaryTemplate(template, data, mapper=None, folder=None):
    """Runs template over data (a binary file-like object, read from its
    current position) and adds the fields it reads to the results of the
    running mapping; returns the number of bits the template read, 0 when it
    declares nothing.  mapper: the running StructureMapper, by default the
    caller's global "currentMapper"; folder: where #include looks, the
    folder of the grammar that holds the template."""
    if mapper is None:
        mapper = sys._getframe(1).f_globals.get("currentMapper")
        if mapper is None:
            raise RuntimeError("parseBinaryTemplate needs the running mapper ('currentMapper')")
    root = interpret(template, data, folder)
    writer = ResultsWriter(mapper.getCurrentResults(), mapper.getCurrentGrammar())
    return writer.write(root)
