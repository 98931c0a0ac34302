"""C's operators over the values a template computes with: Python ints and
floats, and texts (bytes of a char array, str of a string) that only compare.
Texts join with '+'.  Shared by the constant folding of the parser and the
interpreter."""

import math
import operator

from .errors import TemplateError

MAX_SHIFT = 64
MAX_TEXT = 1 << 24  # characters of a text a template makes (a loop could double one without end)


def truth(value):
    if isinstance(value, (bytes, str)):
        raise TypeError("a text is not a condition")
    return value != 0


def _text(value):
    if isinstance(value, str):
        value = value.encode("latin-1", "replace")
    cut = value.find(b"\0")
    return value if cut < 0 else value[:cut]


def _compare(op):
    def run(a, b):
        a_text = isinstance(a, (bytes, str))
        if a_text or isinstance(b, (bytes, str)):
            if not (a_text and isinstance(b, (bytes, str))):
                raise TypeError("a text compares only with a text")
            return int(op(_text(a), _text(b)))
        return int(op(a, b))
    return run


def _numbers(fn):
    def run(a, b):
        if isinstance(a, (bytes, str)) or isinstance(b, (bytes, str)):
            raise TypeError("texts take part only in comparisons")
        return fn(a, b)
    return run


def _integers(fn):
    def run(a, b):
        if not (isinstance(a, int) and isinstance(b, int)):
            raise TypeError("this operator takes integers")
        return fn(a, b)
    return run


def _add(a, b):
    # two texts join: "name" + ".ext"
    if isinstance(a, (bytes, str)) and isinstance(b, (bytes, str)):
        a, b = _text(a), _text(b)
        if len(a) + len(b) > MAX_TEXT:
            raise ValueError(f"a text longer than {MAX_TEXT} characters")
        return a.decode("latin-1") + b.decode("latin-1")
    if isinstance(a, (bytes, str)) or isinstance(b, (bytes, str)):
        raise TypeError("a text adds only to a text")
    return a + b


def _divide(a, b):
    if b == 0:
        raise ZeroDivisionError("division by zero")
    if isinstance(a, float) or isinstance(b, float):
        return a / b
    # C truncates toward zero
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def _remainder(a, b):
    if b == 0:
        raise ZeroDivisionError("division by zero")
    if isinstance(a, float) or isinstance(b, float):
        return math.fmod(a, b)
    return a - b * _divide(a, b)


def _shift_left(a, b):
    if not 0 <= b <= MAX_SHIFT:
        raise ValueError(f"shift count {b} out of range 0 to {MAX_SHIFT}")
    return a << b


def _shift_right(a, b):
    if not 0 <= b <= MAX_SHIFT:
        raise ValueError(f"shift count {b} out of range 0 to {MAX_SHIFT}")
    return a >> b


BINARY = {
    "+": _add,
    "-": _numbers(operator.sub),
    "*": _numbers(operator.mul),
    "/": _numbers(_divide),
    "%": _numbers(_remainder),
    "<<": _integers(_shift_left),
    ">>": _integers(_shift_right),
    "&": _integers(operator.and_),
    "|": _integers(operator.or_),
    "^": _integers(operator.xor),
    "==": _compare(operator.eq),
    "!=": _compare(operator.ne),
    "<": _compare(operator.lt),
    "<=": _compare(operator.le),
    ">": _compare(operator.gt),
    ">=": _compare(operator.ge),
}


def _negate(a):
    if isinstance(a, (bytes, str)):
        raise TypeError("texts take part only in comparisons")
    return -a


def _invert(a):
    if not isinstance(a, int):
        raise TypeError("'~' takes an integer")
    return ~a


UNARY = {
    "-": _negate,
    "+": lambda a: _negate(_negate(a)),
    "!": lambda a: int(not truth(a)),
    "~": _invert,
}

# The errors an operator raises for the values it was given.
VALUE_ERRORS = (TypeError, ZeroDivisionError, ValueError, OverflowError)


def failure(op, error, line):
    return TemplateError(f"Cannot compute '{op}': {error}", line)
