"""The functions every template can call: positioning in the data, reading
without declaring a field, the byte order, printing and texts.

Positions are byte offsets in the data (the file being mapped), as FTell
gives them; a template that is not at the start of the file sees the
file's own offsets."""

import re
import struct
import sys

from .context import align
from .errors import TemplateError
from .reader import OutOfData


def _int(value, what, line):
    if value.__class__ is not int:
        if isinstance(value, float) and value.is_integer():
            return int(value)
        raise TemplateError(f"{what} must be an integer, not {value!r}", line)
    return value


def seek(ctx, offset, line):
    """Moves the position to a byte offset of the data."""
    offset = _int(offset, "The position of 'FSeek'", line)
    size = ctx.reader.size
    if not 0 <= offset <= size:
        raise TemplateError(f"FSeek to byte {offset} outside the data (bytes 0 to {size})", line)
    if ctx.pos & 7:
        align(ctx)  # the byte that bit fields began is read to its end
    ctx.pos = offset << 3
    return 0


def _fseek(ctx, args, line):
    return seek(ctx, args[0], line)


def _fskip(ctx, args, line):
    return seek(ctx, _ftell(ctx, args, line) + _int(args[0], "The count of 'FSkip'", line), line)


def _ftell(ctx, args, line):
    # after bit fields: the byte where the next byte-aligned field starts
    return (ctx.pos + 7) >> 3


def _feof(ctx, args, line):
    return int(ctx.pos >= ctx.reader.size << 3)


def _file_size(ctx, args, line):
    return ctx.reader.size


def _little_endian(ctx, args, line):
    ctx.little = True
    return 0


def _big_endian(ctx, args, line):
    ctx.little = False
    return 0


def _is_little_endian(ctx, args, line):
    return int(ctx.little)


def _is_big_endian(ctx, args, line):
    return int(not ctx.little)


def _reading(name, code):
    little, big = struct.Struct("<" + code), struct.Struct(">" + code)
    width = little.size

    def run(ctx, args, line):
        offset = _int(args[0], f"The position of '{name}'", line) if args else (ctx.pos + 7) >> 3
        try:
            raw = ctx.reader.bytes(offset, width)
        except OutOfData as e:
            raise TemplateError(f"'{name}' needs {width} byte(s) at byte {offset} but the data ends at byte "
                                f"{e.size}", line) from None
        ctx.read += width << 3
        return (little if ctx.little else big).unpack(raw)[0]
    return run


def _read_string(ctx, args, line):
    offset = _int(args[0], "The position of 'ReadString'", line) if args else (ctx.pos + 7) >> 3
    limit = _int(args[1], "The length of 'ReadString'", line) if len(args) > 1 else -1
    r = ctx.reader
    if not 0 <= offset < r.size:
        raise TemplateError(f"'ReadString' at byte {offset} outside the data (bytes 0 to {r.size})", line)
    end = r.find_zero(offset)
    if 0 <= limit < end - offset:
        end = offset + limit
    count = end - offset
    ctx.read += max(count, 1) << 3
    # its start, as a string field keeps it: the text may be as large as the file
    return r.bytes(offset, min(count, MAX_KEPT)).decode("latin-1")


MAX_WIDTH = 1000
MAX_KEPT = 1 << 16  # characters of a text read from the data

# %[flags][width][.precision][length]conversion
_FORMAT = re.compile(r"%([-+ #0]*)(\d*|\*)(?:\.(\d*))?(hh|h|ll|l|L|I64|z|j|t)?([diouxXeEfFgGcsb%])")


def format_text(fmt, values, line, name):
    """C's printf over the template's values."""
    if not isinstance(fmt, str):
        raise TemplateError(f"The first argument of '{name}' must be a text", line)
    values = list(values)
    out = []
    pos = 0
    for m in _FORMAT.finditer(fmt):
        out.append(fmt[pos:m.start()])
        pos = m.end()
        flags, width, precision, _, conv = m.groups()
        if conv == "%":
            out.append("%")
            continue
        if width == "*":
            if not values:
                raise TemplateError(f"'{name}' has fewer values than its format asks for", line)
            width = str(_int(values.pop(0), "A width", line))
        if not values:
            raise TemplateError(f"'{name}' has fewer values than its format asks for", line)
        v = values.pop(0)
        if int(width or 0) > MAX_WIDTH or int(precision or 0) > MAX_WIDTH:
            raise TemplateError(f"'{name}': a width or precision above {MAX_WIDTH}", line)
        spec = "%" + flags + width + ("." + precision if precision is not None else "")
        if isinstance(v, bytes):
            v = v.split(b"\0")[0].decode("latin-1")
        if conv == "s":
            out.append((spec + "s") % (v,))
        elif conv == "c":
            out.append((spec + "s") % (chr(_int(v, "A character", line) & 0xFF),))
        elif conv in "eEfFgG":
            if isinstance(v, str):
                raise TemplateError(f"'{name}': %{conv} needs a number, not a text", line)
            out.append((spec + conv) % (v,))
        else:
            if isinstance(v, str):
                raise TemplateError(f"'{name}': %{conv} needs a number, not a text", line)
            v = int(v)
            if conv == "b":
                out.append(format(v, "b"))
            else:
                out.append((spec + {"i": "d", "u": "d"}.get(conv, conv)) % (v,))
    out.append(fmt[pos:])
    if values:
        raise TemplateError(f"'{name}' has more values than its format uses", line)
    return "".join(out)


def _print(text, stream=None):
    print(text[:-1] if text.endswith("\n") else text, file=stream)


def _printf(ctx, args, line):
    # a message of the mapping (the program shows it with the others)
    _print(format_text(args[0], args[1:], line, "Printf"))
    return 0


def _warning(ctx, args, line):
    # standard error: the program always shows it
    _print(f"Warning at line {line}: " + format_text(args[0], args[1:], line, "Warning"), sys.stderr)
    return 0


def _strlen(ctx, args, line):
    s = args[0]
    if isinstance(s, bytes):
        cut = s.find(b"\0")
        return len(s) if cut < 0 else cut
    if not isinstance(s, str):
        raise TemplateError(f"'Strlen' takes a text, not {s!r}", line)
    return len(s)


# name: (fewest arguments, most arguments, function(ctx, values, line))
BUILTINS = {
    "FSeek": (1, 1, _fseek),
    "FSkip": (1, 1, _fskip),
    "FTell": (0, 0, _ftell),
    "FEof": (0, 0, _feof),
    "FileSize": (0, 0, _file_size),
    "LittleEndian": (0, 0, _little_endian),
    "BigEndian": (0, 0, _big_endian),
    "IsLittleEndian": (0, 0, _is_little_endian),
    "IsBigEndian": (0, 0, _is_big_endian),
    "ReadByte": (0, 1, _reading("ReadByte", "b")),
    "ReadUByte": (0, 1, _reading("ReadUByte", "B")),
    "ReadShort": (0, 1, _reading("ReadShort", "h")),
    "ReadUShort": (0, 1, _reading("ReadUShort", "H")),
    "ReadInt": (0, 1, _reading("ReadInt", "i")),
    "ReadUInt": (0, 1, _reading("ReadUInt", "I")),
    "ReadInt64": (0, 1, _reading("ReadInt64", "q")),
    "ReadUInt64": (0, 1, _reading("ReadUInt64", "Q")),
    "ReadFloat": (0, 1, _reading("ReadFloat", "f")),
    "ReadDouble": (0, 1, _reading("ReadDouble", "d")),
    "ReadString": (0, 2, _read_string),
    "Printf": (1, 64, _printf),
    "Warning": (1, 64, _warning),
    "Strlen": (1, 1, _strlen),
}

# Functions that take the name of a field rather than its value; the
# interpreter computes them.
NODE_FUNCTIONS = {
    "startof": (1, 1),
    "exists": (1, 1),
}
