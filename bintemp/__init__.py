"""Trellan's binary-template interpreter: a C-like description of a file
format, run over the bytes being mapped.

interpret(template, data) gives a neutral tree (tree.py); the adapter turns
it into results of the running mapping (parseBinaryTemplate)."""

from .adapter import ResultsWriter, parseBinaryTemplate
from .errors import TemplateError
from .interpreter import interpret
from .tree import Array, Field, Padding, Struct, top_level

__all__ = ["parseBinaryTemplate", "ResultsWriter", "TemplateError", "interpret", "top_level",
           "Array", "Field", "Padding", "Struct"]
