"""The state of one run of a template, and the bounds that keep a run from
going on without end."""

from .errors import TemplateError
from .tree import Padding

# A loop may run this many passes in a row without reading anything; more
# means it computes without end.
IDLE_PASSES = 1 << 20
# Reading the data this many times over (a loop that seeks back) means the
# template would never end.
READ_TIMES = 16


class Context:
    """The state of one run: where the next field starts (a bit position in
    the data), the byte order, the struct being filled, the local variables
    of the function running, and the bits read so far (loops that read
    nothing, or read the data again and again, are stopped)."""

    __slots__ = ("reader", "pos", "little", "scope", "depth", "frame", "calls", "read", "read_cap")

    def __init__(self, reader, root):
        self.reader = reader
        self.pos = root.pos
        self.little = True
        self.scope = root
        self.depth = 0
        self.frame = None
        self.calls = 0
        self.read = 0
        self.read_cap = READ_TIMES * (reader.size << 3) + (1 << 20)


def progress(ctx, before, idle, word, line):
    """After a loop's pass: the count of passes in a row that read nothing,
    or an error when the loop would never end."""
    if ctx.read == before:
        idle += 1
        if idle >= IDLE_PASSES:
            raise TemplateError(f"'{word}' would never end: {idle} passes in a row read nothing", line)
        return idle
    if ctx.read > ctx.read_cap:
        raise too_much(ctx, line)
    return 0


def too_much(ctx, line):
    return TemplateError(f"The template read more than {READ_TIMES} times the data's {ctx.reader.size} bytes: "
                         f"a loop that goes back would never end", line)


def align(ctx):
    """Moves the position to the next byte boundary; the rest of a byte
    that bit fields began becomes padding."""
    pos = ctx.pos
    spare = pos & 7
    if spare:
        ctx.scope.children.append(Padding(pos, 8 - spare, ctx.reader.bits(pos, 8 - spare)))
        pos += 8 - spare
        ctx.pos = pos
    return pos
