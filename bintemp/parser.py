"""Recursive-descent parser of the template language: C's declarations,
structs, unions, enums with a base type, typedefs, arrays, bit fields,
attributes, local variables, functions, if, while, do, for and switch.
Types and function names are resolved while parsing, so every unknown or
unsupported name is reported with its line before any byte is read."""

from . import syntax as S
from .errors import TemplateError
from .builtins import BUILTINS, NODE_FUNCTIONS
from .fieldtypes import SCALARS, SIGNED_NAMES, ArrayType, EnumType, Scalar, StructType
from .lexer import tokenize
from .operators import BINARY, UNARY, VALUE_ERRORS, failure, truth

# Words of C and of other template dialects that this language does not have.
UNSUPPORTED_WORDS = {
    "goto", "const", "static", "extern", "register", "volatile",
    "long", "bool", "wchar_t", "wchar", "wstring", "signed_char", "class", "template",
    "typename", "namespace", "operator", "inline", "auto",
}

# Words that begin a statement of their own.
STATEMENT_WORDS = {"typedef", "if", "while", "for", "do", "switch", "break", "continue", "return", "local",
                   "void", "else", "case", "default"}

ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}

# Operators this language does not have, named in the error when met.
UNSUPPORTED_OPERATORS = {"->", "::", "..."}

BINARY_LEVELS = [
    ("|",), ("^",), ("&",), ("==", "!="), ("<", "<=", ">", ">="), ("<<", ">>"), ("+", "-"), ("*", "/", "%"),
]


class Program:
    """A parsed template: its top-level statements."""

    def __init__(self, statements, constants):
        self.statements = statements
        self.constants = constants  # enum names and their values


class Parser:
    MAX_NESTING = 200

    def __init__(self, text):
        self.tokens = tokenize(text)
        self.i = 0
        self.types = dict(SCALARS)  # typedef names and tags usable bare, as in C++
        self.tags = {}  # ('struct'|'union'|'enum', tag) -> type
        self.constants = {}
        self.functions = {}
        self.nesting = 0
        self.loops = 0  # loops around the statement being read: 'continue'
        self.breakable = 0  # loops and switches around it: 'break'
        self.function = None  # the function whose body is being read

    # tokens ----------------------------------------------------------------

    def peek(self, ahead=0):
        return self.tokens[min(self.i + ahead, len(self.tokens) - 1)]

    def next(self):
        t = self.tokens[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def at(self, value, kind="op"):
        t = self.tokens[self.i]
        return t.kind == kind and t.value == value

    def accept(self, value, kind="op"):
        if self.at(value, kind):
            return self.next()
        return None

    def expect(self, value, what):
        t = self.peek()
        if t.kind == "op" and t.value == value:
            return self.next()
        raise TemplateError(f"Expected '{value}' {what}, found {describe(t)}", t.line)

    def identifier(self, what):
        t = self.peek()
        if t.kind != "id":
            raise TemplateError(f"Expected {what}, found {describe(t)}", t.line)
        return self.next()

    def enter(self, line):
        self.nesting += 1
        if self.nesting > self.MAX_NESTING:
            raise TemplateError("Template nested too deeply", line)

    def leave(self):
        self.nesting -= 1

    # program and statements ------------------------------------------------

    def program(self):
        statements = []
        while self.peek().kind != "eof":
            st = self.statement()
            if st is not None:
                statements.append(st)
        return Program(statements, self.constants)

    def statement(self):
        t = self.peek()
        line = t.line
        if t.kind == "op":
            if t.value == ";":
                self.next()
                return None
            if t.value == "{":
                return self.block()
            if t.value in ("++", "--", "("):
                return self.expression_statement()
            raise TemplateError(f"Unexpected {describe(t)}", line)
        if t.kind != "id":
            raise TemplateError(f"Unexpected {describe(t)}: expressions are not statements", line)
        word = t.value
        following = self.peek(1)
        if word in STATEMENT_WORDS:
            return getattr(self, "statement_" + word)()
        if word in UNSUPPORTED_WORDS:
            raise TemplateError(f"'{word}' is not supported", line)
        if word in ("struct", "union", "enum"):
            return self.declaration()
        if word in ("signed", "unsigned") or word in self.types:
            function = self.function_definition()
            return None if function else self.declaration()
        if following.kind == "op" and (following.value in ASSIGNMENTS or following.value in ("(", "[", ".", "++", "--")):
            return self.expression_statement()
        if following.kind == "id":
            raise TemplateError(f"Unknown type '{word}'", line)
        if following.kind == "op" and following.value in UNSUPPORTED_OPERATORS:
            raise TemplateError(f"Operator '{following.value}' is not supported", line)
        raise TemplateError(f"Unknown type '{word}'", line)

    def expression_statement(self):
        line = self.peek().line
        expr = self.expression()
        self.expect(";", "after the expression")
        return S.Expression(expr, line)

    def statement_else(self):
        raise TemplateError("'else' without 'if'", self.peek().line)

    def statement_case(self):
        raise TemplateError(f"'{self.peek().value}' outside 'switch'", self.peek().line)

    statement_default = statement_case

    def statement_typedef(self):
        return self.typedef()

    def statement_if(self):
        return self.if_statement()

    def statement_while(self):
        return self.while_statement()

    def loop_body(self, word, line):
        self.loops += 1
        self.breakable += 1
        try:
            return self.body(word, line)
        finally:
            self.loops -= 1
            self.breakable -= 1

    def statement_for(self):
        line = self.next().line
        self.expect("(", "after 'for'")
        init = None
        if self.at("local", "id"):
            init = self.statement_local()
        elif self.is_type_ahead(0):
            # 'for (int i = 0; ...)': the counter is a local variable
            init = self.local_declaration(self.peek().line)
        elif not self.accept(";"):
            init = self.expression_statement()
        test = None if self.at(";") else self.expression()
        self.expect(";", "after the condition of 'for'")
        step = None if self.at(")") else self.expression()
        self.expect(")", "after the head of 'for'")
        return S.For(init, test, step, self.loop_body("for", line), line)

    def statement_do(self):
        line = self.next().line
        body = self.loop_body("do", line)
        if not self.accept("while", "id"):
            raise TemplateError(f"Expected 'while' after the body of 'do', found {describe(self.peek())}",
                                self.peek().line)
        test = self.condition("while")
        self.expect(";", "after 'do ... while (...)'")
        return S.DoWhile(body, test, line)

    def statement_switch(self):
        line = self.next().line
        test = self.condition("switch")
        self.expect("{", "after 'switch (...)'")
        self.enter(line)
        self.breakable += 1
        cases, statements, values, defaults = [], [], set(), 0
        while not self.accept("}"):
            t = self.peek()
            if t.kind == "eof":
                raise TemplateError("'switch' without its closing '}'", line)
            if self.accept("case", "id"):
                value = self.expression()
                self.expect(":", "after the value of 'case'")
                known = constant_value(value, self.constants)
                if known is not None:
                    if known in values:
                        raise TemplateError(f"'case {known}' comes twice", t.line)
                    values.add(known)
                cases.append(([value], len(statements)))
            elif self.accept("default", "id"):
                self.expect(":", "after 'default'")
                defaults += 1
                if defaults > 1:
                    raise TemplateError("'default' comes twice", t.line)
                cases.append((None, len(statements)))
            else:
                if not cases:
                    raise TemplateError(f"Expected 'case' or 'default', found {describe(t)}", t.line)
                st = self.statement()
                if st is not None:
                    statements.append(st)
        self.breakable -= 1
        self.leave()
        return S.Switch(test, cases, statements, line)

    def statement_break(self):
        t = self.next()
        if not self.breakable:
            raise TemplateError("'break' outside a loop or 'switch'", t.line)
        self.expect(";", "after 'break'")
        return S.Break(t.line)

    def statement_continue(self):
        t = self.next()
        if not self.loops:
            raise TemplateError("'continue' outside a loop", t.line)
        self.expect(";", "after 'continue'")
        return S.Continue(t.line)

    def statement_return(self):
        t = self.next()
        f = self.function
        if f is None:
            raise TemplateError("'return' outside a function", t.line)
        value = None
        if not self.at(";"):
            if f.result is None:
                raise TemplateError(f"'return' with a value in function '{f.name}' of type void", t.line)
            value = self.expression()
        elif f.result is not None:
            raise TemplateError(f"'return' without a value in function '{f.name}'", t.line)
        self.expect(";", "after 'return'")
        return S.Return(value, t.line)

    def statement_local(self):
        return self.local_declaration(self.next().line)

    def local_declaration(self, line):
        t = self.peek()
        base = self.type_specifier()
        if isinstance(base, StructType):
            raise TemplateError("A local variable cannot be a struct", t.line)
        declarators = []
        while True:
            n = self.identifier("a name in the local declaration")
            size = None
            if self.accept("["):
                size = self.expression()
                self.expect("]", f"after the size of '{n.value}'")
            init = None
            if self.accept("="):
                if size is not None or isinstance(base, ArrayType):
                    raise TemplateError(f"Local array '{n.value}' cannot have an initial value", n.line)
                init = self.assignment()
            declarators.append(S.Declarator(n.value, size, None, False, n.line, init))
            if not self.accept(","):
                break
        self.expect(";", f"after the declaration of '{declarators[-1].name}'")
        return S.Local(base, declarators, line)

    def statement_void(self):
        t = self.next()
        if not self.function_definition(result=None):
            raise TemplateError("'void' only begins a function", t.line)
        return None

    def function_definition(self, result=False):
        """A function definition when the tokens ahead are one (type, name,
        '('): reads it and returns its Function; otherwise reads nothing and
        returns None.  result None: the 'void' before was read."""
        start = self.i
        if result is not None:
            result = self.type_specifier()
        name = self.peek()
        if not (name.kind == "id" and self.peek(1).kind == "op" and self.peek(1).value == "(") or (
                isinstance(result, StructType) and not self.body_after_parentheses(self.i + 1)):
            # 'HEADER h(5);' declares a struct with its arguments
            self.i = start
            return None
        self.next()
        self.next()
        if self.function is not None:
            raise TemplateError("Functions cannot be defined inside a function", name.line)
        if name.value in self.functions or name.value in BUILTINS or name.value in NODE_FUNCTIONS:
            raise TemplateError(f"Function '{name.value}' is defined twice", name.line)
        if name.value in self.types:
            raise TemplateError(f"'{name.value}' is a type, not a function name", name.line)
        if isinstance(result, StructType):
            raise TemplateError(f"Function '{name.value}' cannot return a struct", name.line)
        params = self.parameters()
        function = S.Function(name.value, result, params, name.line)
        self.functions[name.value] = function  # before the body: it may call itself
        self.function = function
        loops, breakable = self.loops, self.breakable
        self.loops = self.breakable = 0
        try:
            function.body = self.block().statements
        finally:
            self.function = None
            self.loops, self.breakable = loops, breakable
        return function

    def body_after_parentheses(self, i):
        """Whether the parentheses that open at token i are followed by '{'."""
        depth = 0
        while i < len(self.tokens):
            t = self.tokens[i]
            if t.kind == "eof":
                return False
            if t.kind == "op" and t.value in ("(", ")"):
                depth += 1 if t.value == "(" else -1
                if depth == 0:
                    nxt = self.tokens[i + 1]
                    return nxt.kind == "op" and nxt.value == "{"
            i += 1
        return False

    def parameters(self):
        """The parameters of a function or struct after its '(': (type, name,
        by reference); a struct or array is passed by reference."""
        params = []
        if self.at("void", "id") and self.peek(1).kind == "op" and self.peek(1).value == ")":
            self.next()
        while not self.accept(")"):
            if params:
                self.expect(",", "between parameters")
            ptype = self.type_specifier()
            by_reference = bool(self.accept("&"))
            pname = self.identifier("a parameter name")
            if self.accept("["):
                self.expect("]", f"after the parameter '{pname.value}['")
                by_reference = True
            if pname.value in (p[1] for p in params):
                raise TemplateError(f"Parameter '{pname.value}' comes twice", pname.line)
            if isinstance(ptype, StructType):
                by_reference = True
            params.append((ptype, pname.value, by_reference))
        return params

    def block(self):
        line = self.expect("{", "").line
        self.enter(line)
        statements = []
        while not self.at("}"):
            if self.peek().kind == "eof":
                raise TemplateError("Block without its closing '}'", line)
            st = self.statement()
            if st is not None:
                statements.append(st)
        self.next()
        self.leave()
        return S.Block(statements, line)

    def condition(self, word):
        self.expect("(", f"after '{word}'")
        test = self.expression()
        self.expect(")", f"after the condition of '{word}'")
        return test

    def body(self, word, line):
        self.enter(line)
        if self.peek().kind == "eof":
            raise TemplateError(f"'{word}' without a statement", line)
        st = self.statement()
        self.leave()
        return st if st is not None else S.Block([], line)

    def if_statement(self):
        line = self.next().line
        test = self.condition("if")
        then = self.body("if", line)
        orelse = None
        if self.accept("else", "id"):
            orelse = self.body("else", line)
        return S.If(test, then, orelse, line)

    def while_statement(self):
        line = self.next().line
        test = self.condition("while")
        return S.While(test, self.loop_body("while", line), line)

    def typedef(self):
        line = self.next().line
        base = self.type_specifier()
        name = self.identifier("a type name after 'typedef'")
        size = None
        if self.accept("["):
            size = self.expression()
            self.expect("]", f"after the size of '{name.value}'")
        if self.at("<"):
            base = formatted(base, self.attributes(), name.value, name.line)
        self.expect(";", f"after 'typedef ... {name.value}'")
        if name.value in self.types and self.types[name.value] is not base:
            raise TemplateError(f"Type '{name.value}' is defined twice", name.line)
        if isinstance(base, StructType) and base.tag is None:
            base.tag = name.value
        if isinstance(base, EnumType) and base.tag is None:
            base.tag = name.value
        if size is not None:
            if isinstance(base, ArrayType):
                raise TemplateError("Arrays of arrays are not supported", line)
            base = ArrayType(base, size, line)
        self.types[name.value] = base
        return None

    def declaration(self):
        line = self.peek().line
        base = self.type_specifier()
        if self.accept(";"):
            if isinstance(base, (StructType, EnumType)):
                return None  # a definition only
            raise TemplateError("Declaration without a name", line)
        declarators = [self.declarator(base)]
        while self.accept(","):
            declarators.append(self.declarator(base))
        last = declarators[-1].name or "bit field"
        self.expect(";", f"after the declaration of '{last}'")
        return S.Declare(base, declarators, line)

    def declarator(self, base):
        t = self.peek()
        name = None
        if t.kind == "id":
            name = self.next().value
        elif not (t.kind == "op" and t.value == ":"):
            if t.kind == "op" and t.value == "*":
                raise TemplateError("Pointers are not supported", t.line)
            raise TemplateError(f"Expected a name in the declaration, found {describe(t)}", t.line)
        size = None
        if self.accept("["):
            if self.at("]"):
                raise TemplateError(f"Array '{name}' needs a size", t.line)
            size = self.expression()
            self.expect("]", f"after the size of '{name}'")
            if self.at("["):
                raise TemplateError("Arrays of arrays are not supported", t.line)
        args = None
        if self.at("("):
            if not isinstance(base, StructType):
                raise TemplateError(f"Function '{name}' is not supported", t.line)
            args = self.arguments(f"'{name}'")
        bits = None
        if self.accept(":"):
            # additive level: a '<' after the width opens the attributes
            bits = self.constant(self.binary(len(BINARY_LEVELS) - 2), f"The width of bit field '{name or ''}'")
        hex = self.attributes() if self.at("<") else None
        if hex is None:
            # as the type's typedef says
            hex = type_format(base)
        if self.at("="):
            raise TemplateError("Initialisers ('=') are not supported", self.peek().line)
        return S.Declarator(name, size, bits, hex, t.line, args=args)

    def arguments(self, what):
        """The arguments after '(' of a call or a struct's declaration."""
        self.expect("(", "")
        args = []
        while not self.accept(")"):
            if args:
                self.expect(",", f"between the arguments of {what}")
            args.append(self.assignment())
        return args

    def attributes(self):
        """<key=value, ...>: format=hex shows the number in hexadecimal,
        another format in decimal; None without a format.  The other
        attributes (comments, colours) change nothing here and are passed
        over."""
        self.next()
        hex = None
        while True:
            key = self.identifier("an attribute name")
            self.expect("=", f"after the attribute '{key.value}'")
            value = self.attribute_value(key)
            if key.value == "format" and value.kind == "id":
                hex = value.value == "hex"
            if self.accept(">"):
                return hex
            self.expect(",", "between attributes")

    def attribute_value(self, key):
        t = self.next()
        if t.kind == "op" and t.value == "(":
            depth = 1
            while depth:
                n = self.next()
                if n.kind == "eof":
                    raise TemplateError(f"The value of attribute '{key.value}' lacks its ')'", t.line)
                if n.kind == "op":
                    depth += {"(": 1, ")": -1}.get(n.value, 0)
            return t
        if t.kind == "eof" or (t.kind == "op" and t.value in (">", ",")):
            raise TemplateError(f"Attribute '{key.value}' without a value", key.line)
        return t

    # types -------------------------------------------------------------------

    def type_specifier(self):
        t = self.peek()
        word = t.value if t.kind == "id" else None
        if word in ("struct", "union"):
            return self.struct_specifier()
        if word == "enum":
            return self.enum_specifier()
        if word in ("signed", "unsigned"):
            self.next()
            n = self.peek()
            inner = n.value if n.kind == "id" and (word, n.value) in SIGNED_NAMES else None
            if inner:
                self.next()
            elif n.kind == "id" and n.value in UNSUPPORTED_WORDS:
                raise TemplateError(f"'{word} {n.value}' is not supported", n.line)
            return SCALARS[SIGNED_NAMES[(word, inner)]]
        if word in self.types:
            self.next()
            return self.types[word]
        if word in UNSUPPORTED_WORDS:
            raise TemplateError(f"'{word}' is not supported", t.line)
        raise TemplateError(f"Unknown type {describe(t)}", t.line)

    def struct_specifier(self):
        keyword = self.next()
        is_union = keyword.value == "union"
        tag = None
        if self.peek().kind == "id":
            tag = self.next().value
        params = None
        if self.accept("("):
            params = self.parameters()
            if not self.at("{"):
                raise TemplateError(f"Expected '{{' after the parameters of {keyword.value} '{tag or ''}'",
                                    keyword.line)
        if not self.at("{"):
            if tag is None:
                raise TemplateError(f"Expected '{{' or a name after '{keyword.value}'", keyword.line)
            known = self.tags.get((keyword.value, tag))
            if known is None:
                # a forward declaration; its body must come before it is read
                known = StructType(tag, is_union, keyword.line)
                self.tags[(keyword.value, tag)] = known
                self.types.setdefault(tag, known)
            return known
        st = self.tags.get((keyword.value, tag)) if tag else None
        if st is not None and st.body is not None:
            raise TemplateError(f"{keyword.value} '{tag}' is defined twice", keyword.line)
        if st is None:
            st = StructType(tag, is_union, keyword.line)
        st.params = params or []
        if tag:
            self.tags[(keyword.value, tag)] = st
            if tag in self.types and self.types[tag] is not st:
                raise TemplateError(f"Type '{tag}' is defined twice", keyword.line)
            self.types[tag] = st  # before the body: a struct may hold itself conditionally
        # A body runs wherever the struct is read: a loop, switch or
        # function around its definition is not around its statements.
        outer = self.loops, self.breakable, self.function
        self.loops = self.breakable = 0
        self.function = None
        try:
            st.body = self.block().statements
        finally:
            self.loops, self.breakable, self.function = outer
        return st

    def enum_specifier(self):
        keyword = self.next()
        base = SCALARS["int"]
        if self.accept("<"):
            t = self.peek()
            base = self.type_specifier()
            if not (isinstance(base, Scalar) and base.kind == "int"):
                raise TemplateError("The base type of an enum must be an integer type", t.line)
            self.expect(">", "after the base type of the enum")
        tag = None
        if self.peek().kind == "id":
            tag = self.next().value
        if not self.at("{"):
            if tag is None:
                raise TemplateError("Expected '{' or a name after 'enum'", keyword.line)
            known = self.tags.get(("enum", tag))
            if known is None:
                raise TemplateError(f"Unknown enum '{tag}'", keyword.line)
            return known
        if tag and ("enum", tag) in self.tags:
            raise TemplateError(f"enum '{tag}' is defined twice", keyword.line)
        en = EnumType(tag, base, keyword.line)
        if tag:
            if tag in self.types:
                raise TemplateError(f"Type '{tag}' is defined twice", keyword.line)
            self.tags[("enum", tag)] = en
            self.types[tag] = en
        self.next()
        value = 0
        while not self.accept("}"):
            name = self.identifier("an enum name")
            if self.accept("="):
                value = self.constant(self.conditional(), f"The value of '{name.value}'")
                if not isinstance(value, int):
                    raise TemplateError(f"The value of '{name.value}' must be an integer", name.line)
            if name.value in self.constants:
                raise TemplateError(f"Enum name '{name.value}' is defined twice", name.line)
            self.constants[name.value] = value
            en.items.append((name.value, value))
            value += 1
            if not self.accept(","):
                self.expect("}", "after the enum's names")
                break
        return en

    # expressions ---------------------------------------------------------------

    def expression(self):
        line = self.peek().line
        self.enter(line)
        e = self.assignment()
        self.leave()
        return e

    def assignment(self):
        target = self.conditional()
        t = self.peek()
        if t.kind == "op" and t.value in ASSIGNMENTS:
            self.next()
            check_assignable(target, t.value, t.line)
            self.enter(t.line)
            value = self.assignment()
            self.leave()
            return S.Assign(t.value, target, value, t.line)
        return target

    def conditional(self):
        test = self.logical_or()
        t = self.peek()
        if t.kind == "op" and t.value == "?":
            self.next()
            then = self.expression()
            self.expect(":", "in '?:'")
            orelse = self.conditional()
            return fold(S.Cond(test, then, orelse, t.line))
        if t.kind == "op" and t.value in UNSUPPORTED_OPERATORS:
            raise TemplateError(f"Operator '{t.value}' is not supported", t.line)
        return test

    def logical_or(self):
        left = self.logical_and()
        while self.at("||"):
            line = self.next().line
            left = fold(S.Binary("||", left, self.logical_and(), line))
        return left

    def logical_and(self):
        left = self.binary(0)
        while self.at("&&"):
            line = self.next().line
            left = fold(S.Binary("&&", left, self.binary(0), line))
        return left

    def binary(self, level):
        if level == len(BINARY_LEVELS):
            return self.unary()
        left = self.binary(level + 1)
        ops = BINARY_LEVELS[level]
        while True:
            t = self.peek()
            if t.kind != "op" or t.value not in ops:
                return left
            self.next()
            left = fold(S.Binary(t.value, left, self.binary(level + 1), t.line))

    def unary(self):
        t = self.peek()
        if t.kind == "op" and t.value in UNARY:
            self.next()
            self.enter(t.line)
            operand = self.unary()
            self.leave()
            return fold(S.Unary(t.value, operand, t.line))
        if t.kind == "op" and t.value in ("++", "--"):
            self.next()
            target = self.unary()
            check_assignable(target, t.value, t.line)
            return S.Step(t.value, target, True, t.line)
        if t.kind == "op" and t.value == "(" and self.is_type_ahead(1):
            # a cast: (type) operand
            self.next()
            typ = self.type_specifier()
            self.expect(")", "after the type of the cast")
            if not isinstance(typ, (Scalar, EnumType)):
                raise TemplateError("Casts are to number types and string only", t.line)
            self.enter(t.line)
            operand = self.unary()
            self.leave()
            return S.Cast(typ.base if isinstance(typ, EnumType) else typ, operand, t.line)
        if t.kind == "op" and t.value in ("*", "&"):
            raise TemplateError(f"Operator '{t.value}' is not supported", t.line)
        return self.postfix()

    def is_type_ahead(self, ahead):
        t = self.peek(ahead)
        if t.kind != "id":
            return False
        return t.value in ("signed", "unsigned", "struct", "union", "enum") or t.value in self.types

    def postfix(self):
        e = self.primary()
        while True:
            t = self.peek()
            if t.kind != "op":
                return e
            if t.value == ".":
                self.next()
                e = S.Member(e, self.identifier("a field name after '.'").value, t.line)
            elif t.value == "[":
                self.next()
                index = self.expression()
                self.expect("]", "after the index")
                e = S.Index(e, index, t.line)
            elif t.value == "(":
                raise TemplateError("Only functions are called, by their name", t.line)
            elif t.value in ("++", "--"):
                self.next()
                check_assignable(e, t.value, t.line)
                e = S.Step(t.value, e, False, t.line)
            elif t.value == "->":
                raise TemplateError(f"Operator '{t.value}' is not supported", t.line)
            else:
                return e

    def primary(self):
        t = self.next()
        if t.kind in ("num", "float", "str"):
            return S.Const(t.value, t.line)
        if t.kind == "id":
            if t.value in UNSUPPORTED_WORDS:
                raise TemplateError(f"'{t.value}' is not supported", t.line)
            if t.value in ("true", "false"):
                return S.Const(int(t.value == "true"), t.line)
            if self.at("("):
                return self.call(t)
            if t.value in self.types:
                raise TemplateError(f"'{t.value}' is a type, not a value", t.line)
            return S.Name(t.value, t.line)
        if t.kind == "op" and t.value == "(":
            e = self.expression()
            self.expect(")", "to close '('")
            return e
        raise TemplateError(f"Expected a value, found {describe(t)}", t.line)

    def call(self, name):
        if name.value == "sizeof" and self.is_type_ahead(1):
            self.expect("(", "")
            typ = self.type_specifier()
            self.expect(")", "after the type in 'sizeof'")
            return S.SizeOf(typ, None, name.line)
        args = self.arguments(f"'{name.value}'")
        if name.value == "sizeof":
            if len(args) != 1:
                raise TemplateError("'sizeof' takes one type or value", name.line)
            return S.SizeOf(None, args[0], name.line)
        func = self.functions.get(name.value)
        if func is not None:
            if len(args) != len(func.params):
                raise TemplateError(
                    f"Function '{name.value}' takes {len(func.params)} argument(s), not {len(args)}", name.line)
            for (ptype, pname, by_reference), arg in zip(func.params, args):
                if by_reference and not isinstance(arg, (S.Name, S.Member, S.Index)):
                    raise TemplateError(f"The argument '{pname}' of '{name.value}' must name a field", arg.line)
            return S.Call(name.value, args, func, name.line)
        known = BUILTINS.get(name.value) or NODE_FUNCTIONS.get(name.value)
        if known is None:
            raise TemplateError(f"Unknown function '{name.value}'", name.line)
        low, high = known[0], known[1]
        if not low <= len(args) <= high:
            wanted = str(low) if low == high else f"{low} to {high}"
            raise TemplateError(f"Function '{name.value}' takes {wanted} argument(s), not {len(args)}", name.line)
        if name.value in NODE_FUNCTIONS and not isinstance(args[0], (S.Name, S.Member, S.Index)):
            raise TemplateError(f"'{name.value}' takes the name of a field", name.line)
        return S.Call(name.value, args, None, name.line)

    def constant(self, expr, what):
        """The value of an expression that must be known before any byte is
        read (enum values, bit-field widths)."""
        value = constant_value(expr, self.constants)
        if value is None:
            raise TemplateError(f"{what} must be a constant", expr.line)
        return value


def type_format(typ):
    """Whether a typedef's attributes show the type's numbers in hexadecimal."""
    if isinstance(typ, ArrayType):
        typ = typ.item
    return bool(getattr(typ, "hex", False))


def formatted(typ, hex, name, line):
    """The type a typedef with attributes names: with format given, a number
    type (or an enum, or an array of them) shown that way."""
    if hex is None:
        return typ
    if isinstance(typ, ArrayType):
        return ArrayType(formatted(typ.item, hex, name, line), typ.size, typ.line)
    if isinstance(typ, EnumType) or (isinstance(typ, Scalar) and typ.kind != "string"):
        return typ.formatted(hex)
    if hex:
        raise TemplateError(f"'{name}': format applies to numbers only", line)
    return typ


def constant_value(expr, constants):
    """The value of a constant expression, or None when it names a field."""
    if isinstance(expr, S.Const):
        return expr.value
    if isinstance(expr, S.Name):
        return constants.get(expr.name)
    if isinstance(expr, S.Unary):
        v = constant_value(expr.operand, constants)
        return None if v is None else apply_unary(expr.op, v, expr.line)
    if isinstance(expr, S.Binary):
        a = constant_value(expr.left, constants)
        if a is None:
            return None
        if expr.op == "&&" and not truth(a):
            return 0
        if expr.op == "||" and truth(a):
            return 1
        b = constant_value(expr.right, constants)
        if b is None:
            return None
        if expr.op in ("&&", "||"):
            return int(truth(b))
        return apply_binary(expr.op, a, b, expr.line)
    if isinstance(expr, S.Cond):
        test = constant_value(expr.test, constants)
        if test is None:
            return None
        return constant_value(expr.then if truth(test) else expr.orelse, constants)
    return None


def apply_unary(op, value, line):
    try:
        return UNARY[op](value)
    except VALUE_ERRORS as e:
        raise failure(op, e, line) from None


def apply_binary(op, a, b, line):
    try:
        return BINARY[op](a, b)
    except VALUE_ERRORS as e:
        raise failure(op, e, line) from None


def fold(expr):
    """Literals combined at parse time, so a loop does not compute them again."""
    if isinstance(expr, S.Unary) and isinstance(expr.operand, S.Const):
        return S.Const(apply_unary(expr.op, expr.operand.value, expr.line), expr.line)
    if isinstance(expr, S.Binary) and isinstance(expr.left, S.Const) and isinstance(expr.right, S.Const):
        a, b = expr.left.value, expr.right.value
        if expr.op == "&&":
            return S.Const(int(truth(a) and truth(b)), expr.line)
        if expr.op == "||":
            return S.Const(int(truth(a) or truth(b)), expr.line)
        return S.Const(apply_binary(expr.op, a, b, expr.line), expr.line)
    if isinstance(expr, S.Cond) and isinstance(expr.test, S.Const):
        return expr.then if truth(expr.test.value) else expr.orelse
    return expr


def check_assignable(target, op, line):
    if not isinstance(target, (S.Name, S.Index)):
        raise TemplateError(f"Operator '{op}' needs a local variable on its left", line)


def describe(token):
    if token.kind == "eof":
        return "the end of the template"
    if token.kind == "str":
        return f'"{token.value}"'
    return f"'{token.value}'"


def parse(text):
    """The Program of a template text; raises TemplateError."""
    try:
        return Parser(text).program()
    except RecursionError:
        raise TemplateError("Template nested too deeply") from None
