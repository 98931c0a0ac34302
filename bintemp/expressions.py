"""Expressions compiled into functions of the run's context: fields read
before, local variables, enum names, operators, assignments, casts, sizeof
and calls of the built-in functions and of the template's own."""

from . import syntax as S
from .builtins import BUILTINS, NODE_FUNCTIONS
from .errors import TemplateError
from .fieldtypes import ArrayType, EnumType, Scalar
from .operators import BINARY, UNARY, VALUE_ERRORS, failure, truth
from .parser import constant_value
from .tree import Array, Field, Padding, Struct, kind_of
from .variables import Var, convert, find_var, new_var, scalar_of, value_of

MAX_CALLS = 200  # function calls inside function calls


class BreakLoop(Exception):
    pass


class ContinueLoop(Exception):
    pass


class ReturnValue(Exception):
    def __init__(self, value):
        self.value = value


BREAK, CONTINUE = BreakLoop(), ContinueLoop()


def type_size(typ, constants, line):
    if isinstance(typ, EnumType):
        typ = typ.base
    if isinstance(typ, Scalar):
        if typ.width is None:
            raise TemplateError("'sizeof(string)' has no size: a string is as long as its text", line)
        return typ.width
    if isinstance(typ, ArrayType):
        count = constant_value(typ.size, constants)
        if not isinstance(count, int):
            raise TemplateError("'sizeof' of an array type whose size is read from the data", line)
        return count * type_size(typ.item, constants, line)
    raise TemplateError("'sizeof' of a struct type: a struct is as long as what it reads; use sizeof(field)", line)


def describe(expr):
    if isinstance(expr, S.Name):
        return expr.name
    if isinstance(expr, S.Member):
        return f"{describe(expr.obj)}.{expr.name}"
    if isinstance(expr, S.Index):
        return f"{describe(expr.obj)}[...]"
    return "expression"


def item_of(ctx, node, i, owner, line):
    """Item i of an array, a local array, a char array or a text."""
    if i.__class__ is not int:
        raise TemplateError(f"The index of '{owner}' must be an integer", line)
    cls = node.__class__
    if cls is Array:
        if not 0 <= i < node.count:
            raise TemplateError(f"Index {i} outside '{owner}' of {node.count} items", line)
        return node.item(i)
    if cls is Var and node.is_array:
        if not 0 <= i < len(node.value):
            raise TemplateError(f"Index {i} outside '{owner}' of {len(node.value)} items", line)
        return Var(node.type, node.value[i])
    if cls is Field and node.type.kind == "chars":
        count = node.bits >> 3
        if not 0 <= i < count:
            raise TemplateError(f"Index {i} outside '{owner}' of {count} chars", line)
        # beyond the start kept as its value: from the data
        b = node.value[i] if i < len(node.value) else ctx.reader.bytes((node.pos >> 3) + i, 1)[0]
        return Field(node.name, node.type, node.pos + 8 * i, 8, b - 256 if b > 127 else b)
    if cls is Var and isinstance(node.value, str):
        if not 0 <= i < len(node.value):
            raise TemplateError(f"Index {i} outside '{owner}' of {len(node.value)} chars", line)
        return Var(node.type, ord(node.value[i]))
    raise TemplateError(f"'{owner}' is a {kind_of(node)}, not an array", line)


def bind_arguments(ctx, params, args, line):
    """The local variables that parameters start as, from the functions of
    ExpressionCompiler.arguments; and the items of local arrays passed by
    reference, as (parameter, (local array, index)), or None."""
    frame = {}
    items = None
    for (ptype, pname, by_reference), arg in zip(params, args):
        got = arg(ctx)
        if by_reference:
            frame[pname], where = got
            if where is not None:
                items = items or []
                items.append((pname, where))
        else:
            frame[pname] = new_var(ptype, got, line)
    return frame, items


class ExpressionCompiler:
    """Compiles expressions into functions of the run's context."""

    def __init__(self, program):
        self.constants = program.constants

    # expressions -----------------------------------------------------------

    def value(self, expr):
        """A function of the run's context that computes expr's value."""
        cls = expr.__class__
        if cls is S.Const:
            v = expr.value
            return lambda ctx: v
        if cls is S.Name:
            return self.name_value(expr)
        if cls is S.Member or cls is S.Index:
            node_fn = self.node(expr)
            line, text = expr.line, describe(expr)

            def run(ctx):
                node = node_fn(ctx)
                if node.__class__ is Field:
                    return node.value
                return value_of(node, text, line)
            return run
        if cls is S.Unary:
            return self.unary(expr)
        if cls is S.Binary:
            return self.binary(expr)
        if cls is S.Cond:
            test, then, orelse = self.test(expr.test), self.value(expr.then), self.value(expr.orelse)
            return lambda ctx: then(ctx) if test(ctx) else orelse(ctx)
        if cls is S.Assign:
            return self.assign(expr)
        if cls is S.Step:
            return self.step(expr)
        if cls is S.Call:
            return self.call(expr)
        if cls is S.Cast:
            operand, scalar, line = self.value(expr.operand), expr.type, expr.line
            return lambda ctx: convert(scalar, operand(ctx), line)
        if cls is S.SizeOf:
            return self.sizeof(expr)
        raise TemplateError("Unsupported expression", expr.line)

    def name_value(self, expr):
        name, line = expr.name, expr.line
        constants = self.constants

        def run(ctx):
            frame = ctx.frame
            if frame is not None:
                v = frame.get(name)
                if v is not None:
                    return value_of(v, name, line)
            s = ctx.scope
            while s is not None:
                node = s.names.get(name)
                if node is not None:
                    if node.__class__ is Field:
                        return node.value
                    return value_of(node, name, line)
                if s.vars is not None:
                    v = s.vars.get(name)
                    if v is not None:
                        return value_of(v, name, line)
                s = s.parent
            if name in constants:
                return constants[name]
            raise TemplateError(
                f"Unknown name '{name}' (only fields read before, local variables and enum names)", line)
        return run

    def node(self, expr):
        """A function of the run's context that finds the field, struct,
        array or local variable expr names."""
        line = expr.line
        if isinstance(expr, S.Name):
            name = expr.name

            def run(ctx):
                frame = ctx.frame
                if frame is not None:
                    v = frame.get(name)
                    if v is not None:
                        return v
                s = ctx.scope
                while s is not None:
                    node = s.names.get(name)
                    if node is not None:
                        return node
                    if s.vars is not None:
                        v = s.vars.get(name)
                        if v is not None:
                            return v
                    s = s.parent
                raise TemplateError(f"Unknown name '{name}'", line)
            return run
        if isinstance(expr, S.Member):
            obj, name = self.node(expr.obj), expr.name
            owner = describe(expr.obj)

            def run(ctx):
                node = obj(ctx)
                if node.__class__ is not Struct:
                    raise TemplateError(f"'{owner}' is a {kind_of(node)}, not a struct", line)
                found = node.names.get(name)
                if found is None:
                    raise TemplateError(f"'{owner}' has no field '{name}'", line)
                return found
            return run
        if isinstance(expr, S.Index):
            obj, index = self.node(expr.obj), self.value(expr.index)
            owner = describe(expr.obj)
            return lambda ctx: item_of(ctx, obj(ctx), index(ctx), owner, line)
        raise TemplateError(f"'{describe(expr)}' does not name a field", line)

    def unary(self, expr):
        fn, operand, op, line = UNARY[expr.op], self.value(expr.operand), expr.op, expr.line

        def run(ctx):
            try:
                return fn(operand(ctx))
            except VALUE_ERRORS as e:
                raise failure(op, e, line) from None
        return run

    def binary(self, expr):
        op, line = expr.op, expr.line
        left, right = self.value(expr.left), self.value(expr.right)
        if op in ("&&", "||"):
            lt, rt = self.test(expr.left), self.test(expr.right)
            if op == "&&":
                return lambda ctx: 1 if lt(ctx) and rt(ctx) else 0
            return lambda ctx: 1 if lt(ctx) or rt(ctx) else 0
        fn = BINARY[op]

        def run(ctx):
            try:
                return fn(left(ctx), right(ctx))
            except VALUE_ERRORS as e:
                raise failure(op, e, line) from None
        return run

    def test(self, expr):
        """A function of the run's context: is expr true?"""
        value, line = self.value(expr), expr.line

        def run(ctx):
            v = value(ctx)
            if v.__class__ is int:
                return v != 0
            try:
                return truth(v)
            except VALUE_ERRORS as e:
                raise TemplateError(f"Not a condition: {e}", line) from None
        return run

    def target(self, expr):
        """A function of the run's context giving (variable, index) for the
        left side of an assignment; index None for a whole variable."""
        line = expr.line
        if isinstance(expr, S.Name):
            name = expr.name
            find_field = self.node(expr)

            def run(ctx):
                v = find_var(ctx, name)
                if v is None:
                    find_field(ctx)  # an unknown name's error
                    raise TemplateError(
                        f"'{name}' is a field read from the data: only local variables can be assigned", line)
                if v.is_array:
                    raise TemplateError(f"Local array '{name}' is assigned item by item", line)
                return v, None
            return run
        obj, index, owner = self.node(expr.obj), self.value(expr.index), describe(expr.obj)

        def run_index(ctx):
            v = obj(ctx)
            if v.__class__ is not Var or not v.is_array:
                raise TemplateError(f"'{owner}' is not a local array: only local variables can be assigned", line)
            i = index(ctx)
            if i.__class__ is not int or not 0 <= i < len(v.value):
                raise TemplateError(f"Index {i!r} outside '{owner}' of {len(v.value)} items", line)
            return v, i
        return run_index

    def assign(self, expr):
        target, value, line, op = self.target(expr.target), self.value(expr.value), expr.line, expr.op
        combine = BINARY[op[:-1]] if op != "=" else None

        def run(ctx):
            v, i = target(ctx)
            new = value(ctx)
            if combine is not None:
                old = v.value if i is None else v.value[i]
                try:
                    new = combine(old, new)
                except VALUE_ERRORS as e:
                    raise failure(op, e, line) from None
            new = convert(v.type, new, line)
            if i is None:
                v.value = new
            else:
                v.value[i] = new
            return new
        return run

    def step(self, expr):
        target, line, prefix = self.target(expr.target), expr.line, expr.prefix
        delta = 1 if expr.op == "++" else -1

        def run(ctx):
            v, i = target(ctx)
            old = v.value if i is None else v.value[i]
            if isinstance(old, (str, bytes)):
                raise TemplateError(f"Operator '{expr.op}' needs a number", line)
            new = convert(v.type, old + delta, line)
            if i is None:
                v.value = new
            else:
                v.value[i] = new
            return new if prefix else old
        return run

    def reference_item(self, expr):
        """An argument by reference that names an item: (the item, and
        (local array, index) when it is one of a local array, else None);
        the index is computed once."""
        obj, index, owner, line = self.node(expr.obj), self.value(expr.index), describe(expr.obj), expr.line

        def run(ctx):
            array, i = obj(ctx), index(ctx)
            item = item_of(ctx, array, i, owner, line)
            return item, ((array, i) if array.__class__ is Var and array.is_array else None)
        return run

    def sizeof(self, expr):
        line = expr.line
        if expr.type is not None:
            n = type_size(expr.type, self.constants, line)
            return lambda ctx: n
        node_fn = self.node(expr.expr) if isinstance(expr.expr, (S.Name, S.Member, S.Index)) else None
        value = self.value(expr.expr)

        def run(ctx):
            thing = node_fn(ctx) if node_fn is not None else None
            cls = thing.__class__
            if cls in (Field, Struct, Array, Padding):
                return (thing.bits + 7) >> 3
            if cls is Var:
                if thing.is_array:
                    return len(thing.value) * (thing.type.width or 1)
                if thing.type.kind == "string":
                    return len(thing.value) + 1
                return thing.type.width
            v = value(ctx)
            if isinstance(v, (str, bytes)):
                return len(v) + (1 if isinstance(v, str) else 0)
            raise TemplateError("'sizeof' takes a type, a field or a text", line)
        return run

    def call(self, expr):
        line, name = expr.line, expr.name
        if expr.func is not None:
            return self.user_call(expr)
        if name in NODE_FUNCTIONS:
            node_fn = self.node(expr.args[0])
            if name == "exists":
                def run_exists(ctx):
                    try:
                        node_fn(ctx)
                    except TemplateError:
                        return 0
                    return 1
                return run_exists

            def run_startof(ctx):
                thing = node_fn(ctx)
                if thing.__class__ is Var:
                    raise TemplateError(f"'startof' takes a field, not the local variable '{describe(expr.args[0])}'",
                                        line)
                return thing.pos >> 3
            return run_startof
        fn = BUILTINS[name][2]
        args = [self.value(a) for a in expr.args]
        if not args:
            return lambda ctx: fn(ctx, (), line)
        return lambda ctx: fn(ctx, [a(ctx) for a in args], line)

    def arguments(self, params, args, what):
        """Per parameter a function of the run's context: by value the
        argument's value; by reference the field or variable it names, and
        (local array, index) when that is an item of a local array."""
        fns = []
        for (ptype, pname, by_reference), arg in zip(params, args):
            if by_reference and isinstance(arg, S.Index):
                fns.append(self.reference_item(arg))
            elif by_reference:
                if not isinstance(arg, (S.Name, S.Member)):
                    raise TemplateError(f"The argument '{pname}' {what} must name a field", arg.line)
                node = self.node(arg)
                fns.append(lambda ctx, node=node: (node(ctx), None))
            else:
                fns.append(self.value(arg))
        return fns

    def user_call(self, expr):
        func, line = expr.func, expr.line
        params = func.params
        args = self.arguments(params, expr.args, f"of '{func.name}'")
        compiled = [None]

        def run(ctx):
            if compiled[0] is None:
                compiled[0] = self.function_body(func)
            if ctx.calls >= MAX_CALLS:
                raise TemplateError(f"Function '{func.name}' calls nested deeper than {MAX_CALLS} levels", line)
            frame, items = bind_arguments(ctx, params, args, line)
            saved = ctx.frame
            ctx.frame = frame
            ctx.calls += 1
            try:
                compiled[0](ctx)
                result = None
            except ReturnValue as r:
                result = r.value
            finally:
                ctx.frame = saved
                ctx.calls -= 1
            if items:
                # an item of a local array gets back what the function left in it
                for pname, (array, i) in items:
                    array.value[i] = frame[pname].value
            if func.result is None:
                return 0
            if result is None:
                raise TemplateError(f"Function '{func.name}' ended without 'return'", line)
            return convert(scalar_of(func.result, line), result, line)
        return run

    def function_body(self, func):
        if func.compiled is None:
            body = self.statements(func.body)
            func.compiled = body
        return func.compiled
