"""The types a template declares with: the built-in scalars, enums, structs,
unions and array typedefs, and the field type that every read field carries."""

import struct

# name: (kind, width in bytes, signed, struct code)
BUILTINS = {
    "char": ("int", 1, True, "b"),
    "uchar": ("int", 1, False, "B"),
    "short": ("int", 2, True, "h"),
    "ushort": ("int", 2, False, "H"),
    "int": ("int", 4, True, "i"),
    "uint": ("int", 4, False, "I"),
    "int64": ("int", 8, True, "q"),
    "uint64": ("int", 8, False, "Q"),
    "float": ("float", 4, True, "f"),
    "double": ("float", 8, True, "d"),
    "string": ("string", None, False, None),
}

# C's spellings with 'signed' / 'unsigned' in front.
SIGNED_NAMES = {
    ("signed", "char"): "char", ("unsigned", "char"): "uchar",
    ("signed", "short"): "short", ("unsigned", "short"): "ushort",
    ("signed", "int"): "int", ("unsigned", "int"): "uint",
    ("signed", "int64"): "int64", ("unsigned", "int64"): "uint64",
    ("signed", None): "int", ("unsigned", None): "uint",
}


class Scalar:
    """A built-in type: a number, or the zero-terminated `string`.  hex: a
    typedef with <format=hex> names it, its fields shown in hexadecimal."""

    __slots__ = ("name", "kind", "width", "signed", "code", "hex")

    def __init__(self, name, hex=False):
        self.name = name
        self.kind, self.width, self.signed, self.code = BUILTINS[name]
        self.hex = hex

    def formatted(self, hex):
        return Scalar(self.name, hex)

    def __repr__(self):
        return f"Scalar({self.name}{' hex' if self.hex else ''})"


SCALARS = {name: Scalar(name) for name in BUILTINS}


class EnumType:
    """An enum over an integer type; its names are the field's fixed values."""

    __slots__ = ("tag", "base", "items", "line", "hex")

    def __init__(self, tag, base, line):
        self.tag = tag
        self.base = base
        self.items = []  # (name, value) in the order declared
        self.line = line
        self.hex = False  # as a Scalar's

    def formatted(self, hex):
        """The same enum (its names and values shared) shown as hex says."""
        other = EnumType(self.tag, self.base, self.line)
        other.items = self.items
        other.hex = hex
        return other

    def __repr__(self):
        return f"EnumType({self.tag})"


class StructType:
    """A struct or union: its tag (None when anonymous), its parameters and
    its body, a list of statements that run for every instance with the
    parameters as its local variables."""

    __slots__ = ("tag", "is_union", "body", "line", "compiled", "params")

    def __init__(self, tag, is_union, line):
        self.tag = tag
        self.is_union = is_union
        self.body = None  # None until the definition is seen
        self.line = line
        self.compiled = None  # the interpreter's compiled body
        self.params = []  # (type, name, by reference), as a function's

    @property
    def keyword(self):
        return "union" if self.is_union else "struct"

    def __repr__(self):
        return f"StructType({self.keyword} {self.tag})"


class ArrayType:
    """An array typedef: `typedef uchar GUID[16];`."""

    __slots__ = ("item", "size", "line")

    def __init__(self, item, size, line):
        self.item = item
        self.size = size  # an expression
        self.line = line


class FieldType:
    """Everything a read scalar field says about itself, shared by all
    fields read with the same declaration, byte order and attributes.

    kind: 'int', 'float', 'string' (zero-terminated) or 'chars' (an array of
    char, one field); width: bytes of one number (None for texts); bits: the
    width of a bit field, else None; little: little-endian; hex: shown in
    hexadecimal; enum: the EnumType whose names are fixed values, or None."""

    __slots__ = ("name", "kind", "width", "signed", "little", "bits", "hex", "enum", "unpacker", "key")

    def __init__(self, scalar, little, bits=None, hex=False, enum=None, chars=False):
        self.name = scalar.name
        self.kind = "chars" if chars else scalar.kind
        self.width = None if chars else scalar.width
        self.signed = scalar.signed
        self.little = little
        self.bits = bits
        self.hex = hex
        self.enum = enum
        self.unpacker = None
        if scalar.code and not chars and bits is None:
            self.unpacker = struct.Struct(("<" if little else ">") + scalar.code)
        self.key = (self.name, self.kind, little, bits, hex, id(enum) if enum else None)

    def __repr__(self):
        order = "LE" if self.little else "BE"
        extra = f":{self.bits}" if self.bits is not None else ""
        return f"FieldType({self.name}{extra} {self.kind} {order}{' hex' if self.hex else ''})"
