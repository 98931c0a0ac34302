"""The one exception of the template interpreter."""


class TemplateError(Exception):
    """A template that cannot be read or run: the message names the construct
    and its line, so the user can find it in the template."""

    def __init__(self, message, line=None):
        self.line = line
        self.detail = message
        super().__init__(f"{message} at line {line}" if line else message)
