"""Declarations compiled into functions that read fields from the data and
add them to the tree: numbers, bit fields, strings, char arrays, arrays,
structs and unions, and local variables."""

from .context import align, too_much
from .errors import TemplateError
from .expressions import bind_arguments
from .fieldtypes import ArrayType, EnumType, FieldType, Scalar, StructType
from .reader import OutOfData
from .tree import Array, Field, Padding, Struct
from .variables import MAX_LOCAL_ITEMS, Var, new_var, scalar_of, store

MAX_DEPTH = 64  # structs inside structs
# Bytes of a text field (char array, string) kept as its value; the field
# still covers all of its bytes.
MAX_KEPT = 1 << 16


def bind(scope, name, node):
    names = scope.names
    if name in names:
        counts = scope.counts
        if counts is None:
            counts = scope.counts = {}
        n = counts.get(name, 1)
        node.iteration = n
        counts[name] = n + 1
    names[name] = node
    scope.children.append(node)


def out_of_data(name, error, line):
    what = f"'{name}'" if name else "The bit field"
    return TemplateError(
        f"{what} needs {error.count} byte(s) at byte {error.offset} but the data ends at byte {error.size}", line)


def little_endian_bits(raw, count):
    """The value of a little-endian bit field from its bits in stream order:
    whole bytes first, the last partial byte holding the top bits in its low
    bits (how the mapper decodes such an element)."""
    nbytes = (count + 7) >> 3
    data = bytearray((raw << ((nbytes << 3) - count)).to_bytes(nbytes, "big"))
    spare = count & 7
    if spare:
        data[-1] >>= 8 - spare
    return int.from_bytes(data, "little")


def array_size(size, ctx, name, line):
    count = size(ctx)
    if not isinstance(count, int):
        raise TemplateError(f"The size of array '{name}' must be an integer, not {count!r}", line)
    if count < 0:
        raise TemplateError(f"The size of array '{name}' is negative ({count})", line)
    return count


def read_string(ctx, name, ft, line):
    pos = align(ctx)
    r = ctx.reader
    off = pos >> 3
    if off >= r.size:
        raise out_of_data(name, OutOfData(off, 1, r.size), line)
    end = r.find_zero(off)
    count = end - off + 1 if end < r.size else r.size - off
    raw = r.bytes(off, min(count, MAX_KEPT))  # its start, as for a char array
    cut = raw.find(b"\0")
    text = (raw if cut < 0 else raw[:cut]).decode("latin-1")
    ctx.pos = pos + count * 8
    ctx.read += count * 8
    return Field(name, ft, pos, count * 8, text)


def read_struct(ctx, name, st, body, iteration, line, params=None):
    """params: the struct's parameters as its first local variables."""
    pos = align(ctx)
    if ctx.depth >= MAX_DEPTH:
        raise TemplateError(f"Structures nested deeper than {MAX_DEPTH} levels", line)
    outer = ctx.scope
    node = Struct(name, st, pos, outer)
    node.iteration = iteration
    node.vars = params
    ctx.scope = node
    ctx.depth += 1
    if st.is_union:
        end = pos
        for fn in body:
            ctx.pos = pos
            fn(ctx)
            if ctx.pos > end:
                end = ctx.pos
        ctx.pos = (end + 7) & ~7
    else:
        for fn in body:
            fn(ctx)
    ctx.depth -= 1
    ctx.scope = outer
    # a struct that ends before its start (FSeek back) covers nothing
    node.bits = max(0, ctx.pos - pos)
    return node


class DeclarationCompiler:
    """Compiles declarations; mixed into the compiler, whose value() gives
    the functions of their sizes and initial values."""

    def local(self, typ, d):
        name, line = d.name, d.line
        size = d.size
        if isinstance(typ, ArrayType):
            typ, size = typ.item, typ.size
        scalar = scalar_of(typ, line)
        if size is not None:
            size_fn = self.value(size)

            def run_array(ctx):
                count = array_size(size_fn, ctx, name, line)
                if count > MAX_LOCAL_ITEMS:
                    raise TemplateError(f"Local array '{name}' of {count} items is too large", line)
                blank = "" if scalar.kind == "string" else (0.0 if scalar.kind == "float" else 0)
                store(ctx, name, Var(scalar, [blank] * count, True))
            return run_array
        init = self.value(d.init) if d.init is not None else None

        def run(ctx):
            value = init(ctx) if init is not None else None
            store(ctx, name, new_var(scalar, value, line))
        return run

    def declarator(self, typ, d):
        size = d.size
        if isinstance(typ, ArrayType):
            if size is not None:
                raise TemplateError(f"'{d.name}': arrays of arrays are not supported", d.line)
            typ, size = typ.item, typ.size
        if d.bits is not None:
            if size is not None:
                raise TemplateError(f"'{d.name}': arrays of bit fields are not supported", d.line)
            return self.bit_field(typ, d)
        if d.name is None:
            raise TemplateError("A declaration without a name", d.line)
        if isinstance(typ, StructType):
            if d.hex:
                raise TemplateError(f"'{d.name}': format applies to numbers only", d.line)
            args = self.struct_arguments(typ, d)
            if size is not None:
                return self.struct_array(typ, d, self.value(size), args)
            return self.struct(typ, d, args)
        enum = None
        if isinstance(typ, EnumType):
            enum, typ = typ, typ.base
        if typ.kind == "string":
            if d.hex:
                raise TemplateError(f"'{d.name}': format applies to numbers only", d.line)
            if size is not None:
                return self.string_array(typ, d, self.value(size))
            return self.string(typ, d)
        if size is not None:
            if typ.name == "char" and enum is None:
                return self.chars(typ, d, self.value(size))
            return self.number_array(typ, enum, d, self.value(size))
        return self.number(typ, enum, d)

    def field_types(self, scalar, d, enum=None, bits=None, chars=False):
        return (FieldType(scalar, True, bits, d.hex, enum, chars),
                FieldType(scalar, False, bits, d.hex, enum, chars))

    def number(self, scalar, enum, d):
        name, line = d.name, d.line
        ft_le, ft_be = self.field_types(scalar, d, enum)
        width = scalar.width
        bits = width * 8
        unpack_le, unpack_be = ft_le.unpacker.unpack_from, ft_be.unpacker.unpack_from

        def run(ctx):
            pos = ctx.pos
            if pos & 7:
                pos = align(ctx)
            r = ctx.reader
            off = pos >> 3
            i = off - r.bstart
            if i < 0 or i + width > r.blen:
                try:
                    r.fill(off, width)
                except OutOfData as e:
                    raise out_of_data(name, e, line) from None
                i = 0
            if ctx.little:
                node = Field(name, ft_le, pos, bits, unpack_le(r.buf, i)[0])
            else:
                node = Field(name, ft_be, pos, bits, unpack_be(r.buf, i)[0])
            ctx.read += bits
            scope = ctx.scope
            names = scope.names
            if name in names:
                bind(scope, name, node)
            else:
                names[name] = node
                scope.children.append(node)
            ctx.pos = pos + bits
        return run

    def bit_field(self, typ, d):
        name, line, count = d.name, d.line, d.bits
        enum = None
        if isinstance(typ, EnumType):
            enum, typ = typ, typ.base
        if not (isinstance(typ, Scalar) and typ.kind == "int"):
            raise TemplateError(f"Bit field '{name or ''}' must have an integer type", line)
        if not isinstance(count, int) or count < 0 or count > typ.width * 8:
            raise TemplateError(
                f"The width of bit field '{name or ''}' must be 0 to {typ.width * 8}, not {count}", line)
        if name is None:
            # an unnamed bit field skips bits; width 0 goes on to the next byte
            def skip(ctx):
                if count == 0:
                    align(ctx)
                    return
                try:
                    value = ctx.reader.bits(ctx.pos, count)
                except OutOfData as e:
                    raise out_of_data(None, e, line) from None
                ctx.scope.children.append(Padding(ctx.pos, count, value))
                ctx.pos += count
                ctx.read += count
            return skip
        if count == 0:
            raise TemplateError(f"Bit field '{name}' has width 0", line)
        ft_le, ft_be = self.field_types(typ, d, enum, bits=count)
        signed = typ.signed
        top = 1 << (count - 1)
        full = 1 << count

        def run(ctx):
            pos = ctx.pos
            try:
                value = ctx.reader.bits(pos, count)
            except OutOfData as e:
                raise out_of_data(name, e, line) from None
            if ctx.little:
                ft = ft_le
                if count > 8:
                    value = little_endian_bits(value, count)
            else:
                ft = ft_be
            if signed and value & top:
                value -= full
            bind(ctx.scope, name, Field(name, ft, pos, count, value))
            ctx.pos = pos + count
            ctx.read += count
        return run

    def string(self, scalar, d):
        name, line = d.name, d.line
        ft_le, ft_be = self.field_types(scalar, d)

        def run(ctx):
            bind(ctx.scope, name, read_string(ctx, name, ft_le if ctx.little else ft_be, line))
        return run

    def string_array(self, scalar, d, size):
        name, line = d.name, d.line
        ft_le, ft_be = self.field_types(scalar, d)

        def run(ctx):
            count = array_size(size, ctx, name, line)
            pos = align(ctx)
            if count > ctx.reader.size - (pos >> 3):
                raise TemplateError(f"Array '{name}' of {count} strings is longer than the data", line)
            ft = ft_le if ctx.little else ft_be
            items = []
            for i in range(count):
                f = read_string(ctx, name, ft, line)
                f.iteration = i
                items.append(f)
            node = Array(name, ft, pos, count, items=items)
            node.bits = max(0, ctx.pos - pos)
            bind(ctx.scope, name, node)
        return run

    def chars(self, scalar, d, size):
        name, line = d.name, d.line
        ft_le, ft_be = self.field_types(scalar, d, chars=True)

        def run(ctx):
            count = array_size(size, ctx, name, line)
            pos = align(ctx)
            r = ctx.reader
            if (pos >> 3) + count > r.size:
                raise out_of_data(name, OutOfData(pos >> 3, count, r.size), line)
            # the text kept is its start: a char array may be as large as the file
            raw = r.bytes(pos >> 3, min(count, MAX_KEPT))
            bind(ctx.scope, name, Field(name, ft_le if ctx.little else ft_be, pos, count * 8, raw))
            ctx.pos = pos + count * 8
            ctx.read += count * 8
        return run

    def number_array(self, scalar, enum, d, size):
        name, line = d.name, d.line
        ft_le, ft_be = self.field_types(scalar, d, enum)
        width = scalar.width

        def run(ctx):
            count = array_size(size, ctx, name, line)
            pos = align(ctx)
            r = ctx.reader
            if (pos >> 3) + count * width > r.size:
                raise out_of_data(name, OutOfData(pos >> 3, count * width, r.size), line)
            node = Array(name, ft_le if ctx.little else ft_be, pos, count, reader=r)
            node.bits = count * width * 8
            bind(ctx.scope, name, node)
            ctx.pos = pos + node.bits
            ctx.read += node.bits
        return run

    def struct_body(self, st, line):
        if st.compiled is None:
            if st.body is None:
                raise TemplateError(f"{st.keyword} '{st.tag}' is used before its definition", line)
            st.compiled = [self.statement(s) for s in st.body]
        return st.compiled

    def struct_arguments(self, st, d):
        """A function of the run's context giving the local variables that
        a struct's parameters start as (None for a struct without)."""
        name, line, args = d.name, d.line, d.args or []
        what = f"{st.keyword} '{st.tag}'" if st.tag else f"the {st.keyword} of '{name}'"
        if len(args) != len(st.params):
            raise TemplateError(f"{what[0].upper()}{what[1:]} takes {len(st.params)} argument(s), not {len(args)}",
                                line)
        if not args:
            return None
        params = st.params
        fns = self.arguments(params, args, f"of {what}")

        def run(ctx):
            # each instance has locals of its own
            return bind_arguments(ctx, params, fns, line)[0]
        return run

    def struct(self, st, d, args):
        name, line = d.name, d.line

        def run(ctx):
            params = args(ctx) if args is not None else None
            bind(ctx.scope, name, read_struct(ctx, name, st, self.struct_body(st, line), 0, line, params))
        return run

    def struct_array(self, st, d, size, args):
        name, line = d.name, d.line

        def run(ctx):
            count = array_size(size, ctx, name, line)
            pos = align(ctx)
            body = self.struct_body(st, line)
            # items that read nothing could otherwise be asked for without end
            if count > ctx.reader.size * 8 - pos + 65536:
                raise TemplateError(f"Array '{name}' of {count} items is longer than the data", line)
            items = []
            for i in range(count):
                if ctx.pos & 7 and items:
                    # the rest of the byte the item before ended in belongs
                    # to that item: the items follow each other
                    last = items[-1]
                    outer, ctx.scope = ctx.scope, last
                    align(ctx)
                    ctx.scope = outer
                    if ctx.pos > last.pos:
                        last.bits = ctx.pos - last.pos
                params = args(ctx) if args is not None else None
                items.append(read_struct(ctx, name, st, body, i, line, params))
                if ctx.read > ctx.read_cap:
                    raise too_much(ctx, line)
            node = Array(name, st, pos, count, items=items)
            node.bits = max(0, ctx.pos - pos)
            bind(ctx.scope, name, node)
        return run
