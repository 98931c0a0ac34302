"""Tokens of the template language: C's, with comments, in the text the C
preprocessor gave: its line markers ('# 12 "defs.h" 1') say which line of
which file the next line is, and its #pragma lines are passed over."""

import re

from .errors import TemplateError
from .preprocessor import TEMPLATE_FILE, line_in, unquote_name

# Longest first, so that '<<=' is not read as '<<' and '='.
_OPERATORS = [
    "<<=", ">>=", "...",
    "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "++", "--", "->",
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "::",
    "{", "}", "(", ")", "[", "]", ";", ",", ":", "=", "<", ">", ".",
    "+", "-", "*", "/", "%", "&", "|", "^", "~", "!", "?",
]

_TOKEN = re.compile(
    r"""
    (?P<marker>^\#[ \t]*(?:line[ \t]+)?(?P<markline>\d+)(?:[ \t]+"(?P<markfile>(?:\\.|[^"\\\n])*)")?[^\n]*)
  | (?P<pragma>^\#[ \t]*pragma\b[^\n]*)
  | (?P<space>[ \t\r\f\v]+)
  | (?P<newline>\n)
  | (?P<linecomment>//[^\n]*)
  | (?P<blockcomment>/\*.*?\*/)
  | (?P<opencomment>/\*)
  | (?P<float>(?:\d+\.\d*|\.\d+)(?:[eE][+-]?\d+)?[fF]?|\d+[eE][+-]?\d+[fF]?)
  | (?P<number>0[xX][0-9a-fA-F]+|0[bB][01]+|\d+)(?P<suffix>[uUlL]*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<char>'(?:\\.|[^'\\\n])*')
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<op>"""
    + "|".join(re.escape(o) for o in _OPERATORS)
    + r""")
    """,
    re.VERBOSE | re.DOTALL | re.MULTILINE,
)

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", "'": "'", '"': '"',
            "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


class Token:
    __slots__ = ("kind", "value", "line")

    def __init__(self, kind, value, line):
        self.kind = kind  # 'id', 'num', 'float', 'str', 'op', 'eof'
        self.value = value
        self.line = line

    def __repr__(self):
        return f"Token({self.kind!r}, {self.value!r}, {self.line})"


def _unescape(text, line):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        i += 1
        e = text[i]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 1:])
            if not m:
                raise TemplateError("Bad escape '\\x' in a literal", line)
            out.append(chr(int(m.group(), 16)))
            i += 1 + len(m.group())
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", text[i:])
            out.append(chr(int(m.group(), 8) & 0xFF))
            i += len(m.group())
        elif e in _ESCAPES:
            out.append(_ESCAPES[e])
            i += 1
        else:
            raise TemplateError(f"Bad escape '\\{e}' in a literal", line)
    return "".join(out)


def tokenize(text):
    """The tokens of a preprocessed template, ending with an 'eof' token.  A
    token's line is an int in the template, an IncludedLine in a file it
    includes."""
    tokens = []
    number = 1  # of the line in its file
    file = TEMPLATE_FILE  # or the file the markers name
    line = 1
    pos = 0
    n = len(text)
    match = _TOKEN.match
    while pos < n:
        m = match(text, pos)
        if m is None:
            c = text[pos]
            if c in "'\"":
                raise TemplateError("Literal without its closing quote", line)
            raise TemplateError(f"Unexpected character {c!r}", line)
        kind = m.lastgroup
        value = m.group()
        if kind == "newline":
            number += 1
            line = line_in(file, number)
        elif kind == "marker":
            # the line after it is line N of the file
            number = int(m.group("markline")) - 1
            if m.group("markfile") is not None:
                file = unquote_name(m.group("markfile"))
        elif kind == "blockcomment":
            number += value.count("\n")
            line = line_in(file, number)
        elif kind == "opencomment":
            raise TemplateError("Comment without its end '*/'", line)
        elif kind in ("space", "linecomment", "pragma"):
            pass
        elif kind in ("number", "suffix"):
            # 'suffix' is the last group of every integer, empty or not
            tokens.append(Token("num", _integer(m.group("number"), line), line))
        elif kind == "float":
            tokens.append(Token("float", float(value.rstrip("fF")), line))
        elif kind == "id":
            tokens.append(Token("id", value, line))
        elif kind == "char":
            chars = _unescape(value[1:-1], line)
            if len(chars) != 1:
                raise TemplateError(f"Character literal {value} must hold one character", line)
            tokens.append(Token("num", ord(chars), line))
        elif kind == "string":
            tokens.append(Token("str", _unescape(value[1:-1], line), line))
        else:
            tokens.append(Token("op", value, line))
        pos = m.end()
    # the end is where the last token is (cpp ends the text with a line end)
    tokens.append(Token("eof", None, tokens[-1].line if tokens else line))
    return tokens


def _integer(digits, line):
    if digits[:2] in ("0x", "0X"):
        return int(digits[2:], 16)
    if digits[:2] in ("0b", "0B"):
        return int(digits[2:], 2)
    if len(digits) > 1 and digits[0] == "0":
        if any(d in "89" for d in digits):
            raise TemplateError(f"Bad octal number '{digits}'", line)
        return int(digits, 8)
    return int(digits, 10)
