"""The parsed form of a template: expressions and statements."""


class Node:
    __slots__ = ("line",)


# Expressions ---------------------------------------------------------------

class Const(Node):
    __slots__ = ("value",)

    def __init__(self, value, line):
        self.value, self.line = value, line


class Name(Node):
    __slots__ = ("name",)

    def __init__(self, name, line):
        self.name, self.line = name, line


class Member(Node):
    __slots__ = ("obj", "name")

    def __init__(self, obj, name, line):
        self.obj, self.name, self.line = obj, name, line


class Index(Node):
    __slots__ = ("obj", "index")

    def __init__(self, obj, index, line):
        self.obj, self.index, self.line = obj, index, line


class Unary(Node):
    __slots__ = ("op", "operand")

    def __init__(self, op, operand, line):
        self.op, self.operand, self.line = op, operand, line


class Binary(Node):
    __slots__ = ("op", "left", "right")

    def __init__(self, op, left, right, line):
        self.op, self.left, self.right, self.line = op, left, right, line


class Cond(Node):
    __slots__ = ("test", "then", "orelse")

    def __init__(self, test, then, orelse, line):
        self.test, self.then, self.orelse, self.line = test, then, orelse, line


# Statements ----------------------------------------------------------------

class Declarator(Node):
    """One name of a declaration: `name[size](args) : bits <attributes>`;
    name is None for an unnamed bit field, args the arguments of a struct
    with parameters (None without)."""

    __slots__ = ("name", "size", "bits", "hex", "init", "args")

    def __init__(self, name, size, bits, hex, line, init=None, args=None):
        self.name, self.size, self.bits, self.hex, self.line = name, size, bits, hex, line
        self.init = init  # the initial value of a local variable
        self.args = args


class Declare(Node):
    __slots__ = ("type", "declarators")

    def __init__(self, type, declarators, line):
        self.type, self.declarators, self.line = type, declarators, line


class If(Node):
    __slots__ = ("test", "then", "orelse")

    def __init__(self, test, then, orelse, line):
        self.test, self.then, self.orelse, self.line = test, then, orelse, line


class While(Node):
    __slots__ = ("test", "body")

    def __init__(self, test, body, line):
        self.test, self.body, self.line = test, body, line


class Block(Node):
    __slots__ = ("statements",)

    def __init__(self, statements, line):
        self.statements, self.line = statements, line




# Computing with local variables and functions -------------------------------

class Call(Node):
    """A call of a built-in function (func None) or of a template's own
    function."""

    __slots__ = ("name", "args", "func")

    def __init__(self, name, args, func, line):
        self.name, self.args, self.func, self.line = name, args, func, line


class Cast(Node):
    __slots__ = ("type", "operand")

    def __init__(self, type, operand, line):
        self.type, self.operand, self.line = type, operand, line


class SizeOf(Node):
    """sizeof(type) (type set) or sizeof(expression) (expr set)."""

    __slots__ = ("type", "expr")

    def __init__(self, type, expr, line):
        self.type, self.expr, self.line = type, expr, line


class Assign(Node):
    __slots__ = ("op", "target", "value")

    def __init__(self, op, target, value, line):
        self.op, self.target, self.value, self.line = op, target, value, line


class Step(Node):
    """++ or -- before (prefix) or after a variable."""

    __slots__ = ("op", "target", "prefix")

    def __init__(self, op, target, prefix, line):
        self.op, self.target, self.prefix, self.line = op, target, prefix, line


class Local(Node):
    """local declarations: variables that compute, not fields of the data."""

    __slots__ = ("type", "declarators")

    def __init__(self, type, declarators, line):
        self.type, self.declarators, self.line = type, declarators, line


class Expression(Node):
    __slots__ = ("expr",)

    def __init__(self, expr, line):
        self.expr, self.line = expr, line


class For(Node):
    __slots__ = ("init", "test", "step", "body")

    def __init__(self, init, test, step, body, line):
        self.init, self.test, self.step, self.body, self.line = init, test, step, body, line


class DoWhile(Node):
    __slots__ = ("body", "test")

    def __init__(self, body, test, line):
        self.body, self.test, self.line = body, test, line


class Switch(Node):
    """cases: (list of value expressions, or None for default, index of the
    first statement); statements: the body's statements in order."""

    __slots__ = ("test", "cases", "statements")

    def __init__(self, test, cases, statements, line):
        self.test, self.cases, self.statements, self.line = test, cases, statements, line


class Break(Node):
    def __init__(self, line):
        self.line = line


class Continue(Node):
    def __init__(self, line):
        self.line = line


class Return(Node):
    __slots__ = ("value",)

    def __init__(self, value, line):
        self.value, self.line = value, line


class Function:
    """A template's own function.  result: its type, None for void; params:
    (type, name, by_reference)."""

    __slots__ = ("name", "result", "params", "body", "line", "compiled")

    def __init__(self, name, result, params, line):
        self.name, self.result, self.params, self.line = name, result, params, line
        self.body = None
        self.compiled = None
