"""The neutral result of running a template: a tree of structs, arrays,
fields and padding, positions and lengths in bits from the start of the
data.  It knows nothing of the program's classes; the adapter turns it into
results."""

from .fieldtypes import StructType


class Field:
    """One read value: a number, an enum, a bit field, a zero-terminated
    string or an array of char.  value: int or float for numbers, str for a
    string, bytes for an array of char."""

    __slots__ = ("name", "type", "pos", "bits", "value", "iteration")

    def __init__(self, name, type, pos, bits, value):
        self.name = name
        self.type = type
        self.pos = pos
        self.bits = bits
        self.value = value
        self.iteration = 0

    def __repr__(self):
        return f"Field({self.name}={self.value!r} @{self.pos}+{self.bits} {self.type})"


class Padding:
    """Bits that no field covers: the rest of a byte after bit fields that a
    byte-aligned field follows, or an unnamed bit field.  value: the bits
    as an unsigned number."""

    __slots__ = ("pos", "bits", "value")

    def __init__(self, pos, bits, value):
        self.pos = pos
        self.bits = bits
        self.value = value

    def __repr__(self):
        return f"Padding(@{self.pos}+{self.bits}={self.value})"


class Struct:
    """A struct or union instance, and the root of the tree (name None).
    children in the order read; names: the last node read under each name."""

    __slots__ = ("name", "type", "pos", "bits", "children", "names", "counts", "iteration", "parent", "vars")

    def __init__(self, name, type, pos, parent):
        self.name = name
        self.type = type  # StructType, None for the root
        self.pos = pos
        self.bits = 0
        self.children = []
        self.names = {}
        self.counts = None  # name -> occurrences, once a name comes twice
        self.iteration = 0
        self.parent = parent
        self.vars = None  # its local variables: name -> Var

    @property
    def is_union(self):
        return self.type is not None and self.type.is_union

    def __repr__(self):
        kind = self.type.keyword if self.type else "root"
        return f"Struct({kind} {self.name} @{self.pos}+{self.bits} {len(self.children)} children)"


class Array:
    """An array of numbers, strings or structs.  Arrays of numbers read their
    items on demand (values(), item()), so a large array costs no memory."""

    __slots__ = ("name", "type", "pos", "bits", "count", "iteration", "_items", "_reader")

    def __init__(self, name, type, pos, count, items=None, reader=None):
        self.name = name
        self.type = type  # FieldType of the items, or the StructType
        self.pos = pos
        self.bits = 0
        self.count = count
        self.iteration = 0
        self._items = items  # list of Field or Struct nodes, None when read on demand
        self._reader = reader

    @property
    def of_structs(self):
        return isinstance(self.type, StructType)

    def values(self):
        """The item values in order."""
        if self._items is not None:
            for item in self._items:
                yield item.value
            return
        t = self.type
        width = t.width
        yield from self._reader.unpack_run(t.unpacker, self.pos >> 3, width, self.count)

    def value(self, i):
        if self._items is not None:
            return self._items[i].value
        return self._reader.unpack(self.type.unpacker, (self.pos >> 3) + i * self.type.width, self.type.width)

    def item(self, i):
        """Item i as a node (Field or Struct)."""
        if self._items is not None:
            return self._items[i]
        width = self.type.width
        f = Field(self.name, self.type, self.pos + i * width * 8, width * 8, self.value(i))
        f.iteration = i
        return f

    def items(self):
        if self._items is not None:
            return iter(self._items)
        return (self.item(i) for i in range(self.count))

    def __repr__(self):
        return f"Array({self.name}[{self.count}] @{self.pos}+{self.bits} {self.type})"


def top_level(root):
    """The node whose children are the template's results: a template that
    reads a single struct gives that struct's children, not the struct (when
    the struct is all it read, where it started)."""
    children = root.children
    if len(children) == 1:
        only = children[0]
        if isinstance(only, Struct) and not only.is_union and only.pos == root.pos and only.bits == root.bits:
            return only
    return root


def kind_of(node):
    """How an error names a node."""
    if isinstance(node, Struct):
        return node.type.keyword if node.type else "struct"
    if isinstance(node, Array):
        return "array"
    return "field"
