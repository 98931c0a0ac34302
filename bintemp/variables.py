"""Local variables: what they hold, where they live (the function running,
else the struct being read), and C's conversions when a value is stored."""

import struct

from .errors import TemplateError
from .fieldtypes import EnumType, Scalar
from .tree import Field, kind_of

MAX_LOCAL_ITEMS = 1 << 24


class Var:
    """A local variable: its type (a Scalar) and value; an array's value is
    a list."""

    __slots__ = ("type", "value", "is_array")

    def __init__(self, type, value, is_array=False):
        self.type, self.value, self.is_array = type, value, is_array


def convert(scalar, value, line):
    """value as a variable of type scalar holds it: integers wrapped to the
    type's width, C's truncation of floats."""
    kind = scalar.kind
    if kind == "int":
        cls = value.__class__
        if cls is not int:
            if cls is float:
                if value != value or value in (float("inf"), float("-inf")):
                    raise TemplateError(f"Cannot store {value} in a {scalar.name}", line)
                value = int(value)
            else:
                raise TemplateError(f"Cannot store a text in a {scalar.name}", line)
        bits = scalar.width << 3
        value &= (1 << bits) - 1
        if scalar.signed and value >> (bits - 1):
            value -= 1 << bits
        return value
    if kind == "float":
        if isinstance(value, (str, bytes)):
            raise TemplateError(f"Cannot store a text in a {scalar.name}", line)
        value = float(value)
        if scalar.width == 4:
            try:
                value = _FLOAT.unpack(_FLOAT.pack(value))[0]
            except OverflowError:
                value = float("inf") if value > 0 else float("-inf")
        return value
    if isinstance(value, bytes):
        return value.split(b"\0")[0].decode("latin-1")
    if not isinstance(value, str):
        raise TemplateError(f"Cannot store a number in a {scalar.name}", line)
    return value


_FLOAT = struct.Struct("<f")


def find_var(ctx, name):
    """The local variable a name assigns to; None when there is none (or the
    name is a parameter of a function or struct that refers to a field)."""
    frame = ctx.frame
    if frame is not None:
        v = frame.get(name)
        if v is not None:
            return v if v.__class__ is Var else None
    s = ctx.scope
    while s is not None:
        if s.vars is not None:
            v = s.vars.get(name)
            if v is not None:
                # a struct's parameter may refer to a field
                return v if v.__class__ is Var else None
        s = s.parent
    return None


def value_of(thing, name, line):
    cls = thing.__class__
    if cls is Field:
        return thing.value
    if cls is Var:
        if thing.is_array:
            raise TemplateError(f"'{name}' is a local array, not a value", line)
        return thing.value
    raise TemplateError(f"'{name}' is a {kind_of(thing)}, not a value", line)


def store(ctx, name, var):
    """A local variable: in the function running, else in the struct being
    read (the template's top level for the outermost)."""
    frame = ctx.frame
    if frame is not None:
        frame[name] = var
        return
    scope = ctx.scope
    if scope.vars is None:
        scope.vars = {}
    scope.vars[name] = var


def scalar_of(typ, line):
    if isinstance(typ, EnumType):
        return typ.base
    if isinstance(typ, Scalar):
        return typ
    raise TemplateError("Local variables, parameters and results are numbers or strings", line)


def new_var(typ, value, line):
    scalar = scalar_of(typ, line)
    if value is None:
        value = "" if scalar.kind == "string" else (0.0 if scalar.kind == "float" else 0)
    return Var(scalar, convert(scalar, value, line))
