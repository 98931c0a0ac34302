"""Runs a parsed template over data and builds the neutral tree.

Statements, expressions (expressions.py) and declarations (declarations.py)
are compiled once into Python closures, so a struct read a thousand times is
not walked as syntax a thousand times.

Layout rules (this language's own, kept simple and exact):
- Numbers, strings, arrays, structs and unions start on a byte boundary; bits
  left over by bit fields before them become a Padding node.
- Bit fields are read from the bit stream in order, the most significant bit
  of each byte first, exactly as the mapper reads a number element whose
  length is given in bits; a little-endian bit field longer than 8 bits is
  decoded the way the mapper decodes such an element.
- A union is as long as its longest member, in whole bytes; every member
  starts at its start.
- A name declared twice in one struct keeps both fields; the second has
  iteration 1, the third 2, and expressions see the last one.
- Byte order: little-endian until BigEndian() or LittleEndian() changes it.
- FSeek moves the position anywhere in the data; a struct covers what lies
  between its start and where the position is when it ends (nothing when
  that is before its start).
"""

import functools

from . import syntax as S
from .context import Context, progress
from .declarations import DeclarationCompiler
from .errors import TemplateError
from .expressions import BREAK, CONTINUE, BreakLoop, ContinueLoop, ExpressionCompiler, ReturnValue
from .operators import BINARY, VALUE_ERRORS, failure
from .parser import parse
from .preprocessor import preprocess
from .reader import Reader
from .tree import Struct


def run_body(body, ctx):
    """One pass of a loop's body: False when it broke out of the loop (a
    continue ends only the pass)."""
    try:
        body(ctx)
    except BreakLoop:
        return False
    except ContinueLoop:
        pass
    return True


class Compiler(ExpressionCompiler, DeclarationCompiler):
    """Compiles statements; expressions and declarations come from the
    mixins."""

    def statements(self, statements):
        fns = [self.statement(s) for s in statements]
        if len(fns) == 1:
            return fns[0]
        if not fns:
            return lambda ctx: None

        def run(ctx):
            for fn in fns:
                fn(ctx)
        return run

    def statement(self, st):
        if isinstance(st, S.Declare):
            return self.statements_of([self.declarator(st.type, d) for d in st.declarators])
        if isinstance(st, S.Block):
            return self.statements(st.statements)
        if isinstance(st, S.If):
            test, then = self.test(st.test), self.statements([st.then])
            orelse = self.statements([st.orelse]) if st.orelse is not None else None

            def run_if(ctx):
                if test(ctx):
                    then(ctx)
                elif orelse is not None:
                    orelse(ctx)
            return run_if
        if isinstance(st, S.While):
            return self.while_loop(st)
        if isinstance(st, S.Expression):
            value = self.value(st.expr)

            def run_expression(ctx):
                value(ctx)
            return run_expression
        if isinstance(st, S.Local):
            return self.statements_of([self.local(st.type, d) for d in st.declarators])
        if isinstance(st, S.For):
            return self.for_loop(st)
        if isinstance(st, S.DoWhile):
            return self.do_loop(st)
        if isinstance(st, S.Switch):
            return self.switch(st)
        if isinstance(st, S.Break):
            def run_break(ctx):
                raise BREAK
            return run_break
        if isinstance(st, S.Continue):
            def run_continue(ctx):
                raise CONTINUE
            return run_continue
        if isinstance(st, S.Return):
            if st.value is None:
                def run_return(ctx):
                    raise ReturnValue(None)
                return run_return
            value = self.value(st.value)

            def run_return_value(ctx):
                raise ReturnValue(value(ctx))
            return run_return_value
        raise TemplateError("Unsupported statement", st.line)

    @staticmethod
    def statements_of(fns):
        if len(fns) == 1:
            return fns[0]

        def run(ctx):
            for fn in fns:
                fn(ctx)
        return run

    def while_loop(self, st):
        test, body, line = self.test(st.test), self.statements([st.body]), st.line

        def run(ctx):
            idle = 0
            while test(ctx):
                before = ctx.read
                if not run_body(body, ctx):
                    break
                idle = progress(ctx, before, idle, "while", line)
        return run

    def for_loop(self, st):
        line = st.line
        init = self.statement(st.init) if st.init is not None else None
        test = self.test(st.test) if st.test is not None else (lambda ctx: True)
        step = self.value(st.step) if st.step is not None else (lambda ctx: None)
        body = self.statements([st.body])

        def run(ctx):
            if init is not None:
                init(ctx)
            idle = 0
            while test(ctx):
                before = ctx.read
                if not run_body(body, ctx):
                    break
                step(ctx)
                idle = progress(ctx, before, idle, "for", line)
        return run

    def do_loop(self, st):
        test, body, line = self.test(st.test), self.statements([st.body]), st.line

        def run(ctx):
            idle = 0
            while True:
                before = ctx.read
                if not run_body(body, ctx):
                    break
                idle = progress(ctx, before, idle, "do", line)
                if not test(ctx):
                    break
        return run

    def switch(self, st):
        test = self.value(st.test)
        fns = [self.statement(s) for s in st.statements]
        cases = [(None if values is None else [self.value(v) for v in values], first) for values, first in st.cases]
        line = st.line

        def run(ctx):
            v = test(ctx)
            start = None
            for values, first in cases:
                if values is None:
                    continue
                for value in values:
                    try:
                        hit = BINARY["=="](v, value(ctx))
                    except VALUE_ERRORS as e:
                        raise failure("case", e, line) from None
                    if hit:
                        start = first
                        break
                if start is not None:
                    break
            if start is None:
                for values, first in cases:
                    if values is None:
                        start = first
                if start is None:
                    return
            try:
                for fn in fns[start:]:
                    fn(ctx)
            except BreakLoop:
                pass
        return run


@functools.lru_cache(maxsize=32)
def compile_template(text):
    """The compiled top level of a preprocessed template; the same text is
    compiled once."""
    program = parse(text)
    compiler = Compiler(program)
    return compiler.statements(program.statements) if program.statements else (lambda ctx: None)


def interpret(template, data, folder=None):
    """Runs template over data (a binary file-like object; reading starts at
    its current position) and returns the root Struct of the neutral tree.
    root.bits is the number of bits the template read.  folder: where the
    template's #include looks (none: only where an #include names a whole
    path).  Raises TemplateError."""
    if not isinstance(template, str):
        raise TemplateError("The template must be a text")
    run = compile_template(preprocess(template, folder))
    reader = Reader(data)
    root = Struct(None, None, reader.start * 8, None)
    ctx = Context(reader, root)
    try:
        run(ctx)
    except RecursionError:
        raise TemplateError("Structures or function calls nested too deeply") from None
    # a template that ends before its start (FSeek back) covers nothing
    root.bits = max(0, ctx.pos - root.pos)
    return root
