"""The one exception of the template interpreter, and the lines it names."""


class TemplateError(Exception):
    """A template that cannot be read or run: the message names the construct
    and its line, so the user can find it in the template."""

    def __init__(self, message, line=None):
        self.line = line
        self.detail = message
        super().__init__(f"{message} at line {line}" if line else message)


class IncludedLine(int):
    """A line of a file the template includes: its number, which reads as
    "3 of 'defs.h'" in messages.  The template's own lines are plain ints."""

    def __new__(cls, number, file):
        line = super().__new__(cls, number)
        line.file = file
        return line

    def __str__(self):
        return f"{int(self)} of '{self.file}'"

    def __format__(self, spec):
        return format(str(self), spec)

    def __repr__(self):
        return f"IncludedLine({int(self)}, {self.file!r})"
