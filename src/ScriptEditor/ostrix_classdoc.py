#!/usr/bin/env python3
"""The class documentation of the scripting module `ostrix`, made at build time.

SWIG reads the interface description once per script language, as it does for
the wrappers, and writes its parse tree (-xmlout); the classes, their methods
and the module's functions are taken from that tree, so the documentation names
exactly what the module exports in each language.  The descriptions are the
interface's own comments (the lines of "//" directly above a declaration or
above a class's "%extend"), and the docstrings of the Python-only methods.

One XML file per class, in the shape of Doxygen's compound files, goes to
<output>/classes/; a resource collection file names them and rcc compiles it
into a C++ source.

Usage: ostrix_classdoc.py SWIG RCC INTERFACE_DIR OUTPUT_DIR OUTPUT_CPP
"""

import ast
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import xml.etree.ElementTree as ET

LANGUAGES = ("Lua", "Python")
MODULE = "ostrix"


def attributes(node):
    found = {}
    attribute_list = node.find("attributelist")
    if attribute_list is None:
        return found
    for attribute in attribute_list.findall("attribute"):
        found[attribute.get("name")] = attribute.get("value")
    return found


def parameters(node):
    result = []
    parameter_list = node.find("attributelist/parmlist")
    if parameter_list is None:
        return result
    for parameter in parameter_list.findall("parm"):
        values = attributes(parameter)
        if values.get("type") == "void" and not values.get("name"):
            continue
        result.append((type_text(values.get("type", "")), values.get("name", "")))
    return result


def type_text(swig_type):
    """A SWIG type string ("p.q(const).char") as C spells it ("const char *")."""
    stars = ""
    qualifiers = []
    rest = swig_type
    while True:
        if rest.startswith("p."):
            stars += "*"
            rest = rest[2:]
        elif rest.startswith("r."):
            stars += "&"
            rest = rest[2:]
        elif rest.startswith("q("):
            end = rest.index(").")
            qualifiers.append(rest[2:end])
            rest = rest[end + 2:]
        else:
            break
    return " ".join(qualifiers + [rest]) + (" " + stars if stars else "")


def declaration(params):
    """The argument string of a member: "(ByteArray *array, long long position)"."""
    return "(" + ", ".join(t + ("" if t.endswith(("*", "&")) else " ") + n if t else n for t, n in params) + ")"


def run_swig(swig, interface_dir, language, folder):
    tree_file = os.path.join(folder, language + ".xml")
    command = [swig, "-" + language.lower(), "-I" + interface_dir, "-outdir", folder,
               "-o", os.path.join(folder, language + "_wrap.cxx"), "-xmlout", tree_file,
               os.path.join(interface_dir, "ostrix.i")]
    subprocess.run(command, check=True)
    return ET.parse(tree_file)


def python_methods(code):
    """The public functions of a %pythoncode block: (name, arguments, docstring)."""
    tree = ast.parse(textwrap.dedent(code))
    found = []
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef) or node.name.startswith("_"):
            continue
        if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            continue
        arguments = node.args.args[1:]
        defaults = [None] * (len(arguments) - len(node.args.defaults)) + list(node.args.defaults)
        texts = []
        for argument, default in zip(arguments, defaults):
            texts.append(argument.arg + ("" if default is None else "=" + ast.unparse(default)))
        found.append((node.name, texts, ast.get_docstring(node) or ""))
    return found


class Member:
    def __init__(self, name, args, params, kind):
        self.name = name
        self.args = args  # the argument string, "(long long position)"
        self.params = params  # [(type, name)]
        self.kind = kind  # "constructor", "function"
        self.languages = []
        self.description = ""


class Compound:
    def __init__(self, name, kind):
        self.name = name
        self.kind = kind  # "class" or "namespace" (the module)
        self.members = {}
        self.description = ""

    def member(self, name, args, params, kind, language):
        if name not in self.members:
            self.members[name] = Member(name, args, params, kind)
        self.members[name].languages.append(language)
        return self.members[name]


def collect(tree, language, compounds, python_docs):
    module = compounds.setdefault(MODULE, Compound(MODULE, "namespace"))
    for node in tree.iter("cdecl"):
        values = attributes(node)
        if values.get("kind") != "function" or values.get("ismember") or values.get("feature_ignore"):
            continue
        name = values.get("sym_name") or values.get("name")
        if name.startswith("_"):
            continue
        params = parameters(node)
        args = declaration(params)
        module.member(name, args, params, "function", language)
    for class_node in tree.iter("class"):
        class_values = attributes(class_node)
        class_name = class_values.get("sym_name") or class_values.get("name")
        if class_values.get("feature_ignore"):
            continue
        compound = compounds.setdefault(class_name, Compound(class_name, "class"))
        for node in class_node.iter():
            if node.tag not in ("cdecl", "constructor", "insert"):
                continue
            values = attributes(node)
            if values.get("feature_ignore"):
                continue
            if node.tag == "insert":
                if language == "Python" and values.get("section") == "python":
                    for name, texts, doc in python_methods(values.get("code", "")):
                        member = compound.member(name, "(" + ", ".join(texts) + ")", [("", t) for t in texts],
                                                 "function", language)
                        python_docs[(class_name, name)] = doc
                continue
            name = values.get("sym_name") or values.get("name")
            if node.tag == "constructor":
                name = class_name
            elif values.get("kind") != "function" or name.startswith("_"):
                continue
            params = parameters(node)
            args = declaration(params)
            compound.member(name, args, params, "constructor" if node.tag == "constructor" else "function",
                            language)


# ---------------------------------------------------------------- comments

RULER = re.compile(r"^//\s*-{3,}")


class Source:
    """One interface file: its lines, and the comment above a line."""

    def __init__(self, path, shared):
        self.shared = shared  # not one language's folder
        with open(path, encoding="utf-8") as stream:
            self.lines = stream.read().split("\n")

    def comment_above(self, index):
        found = []
        index -= 1
        while index >= 0:
            line = self.lines[index].strip()
            if line.startswith("//") and not RULER.match(line):
                found.insert(0, line[2:].strip())
            elif RULER.match(line) or (line.startswith("%") and not found):
                pass  # a ruler, or a directive between the comment and its declaration
            else:
                break
            index -= 1
        return " ".join(found).strip()

    def header(self):
        found = []
        for line in self.lines:
            line = line.strip()
            if not line.startswith("//"):
                break
            found.append(line[2:].strip())
        return " ".join(found).strip()

    def blocks(self, class_name):
        """(first, last) line indexes of each "%extend class_name {" block's body."""
        start = re.compile(r"^\s*%extend\s+" + re.escape(class_name) + r"\s*\{")
        for index, line in enumerate(self.lines):
            if not start.match(line):
                continue
            depth = 0
            for end in range(index, len(self.lines)):
                depth += self.lines[end].count("{") - self.lines[end].count("}")
                if depth <= 0 and end > index:
                    yield index, end
                    break


def find_comments(sources, compounds):
    defines = {}
    for source in sources:
        for index, line in enumerate(source.lines):
            match = re.match(r"^\s*%define\s+(\w+)", line)
            if match:
                defines[match.group(1)] = source.comment_above(index)

    for compound in compounds.values():
        if compound.kind == "namespace":
            compound.description = ("The module " + MODULE + ": its functions. Scripts reach its classes, "
                                    "functions and constants without an import.")
            for member in compound.members.values():
                pattern = re.compile(r"^\w[\w\s\*]*\b" + re.escape(member.name) + r"\s*\(")
                for source in sources:
                    for index, line in enumerate(source.lines):
                        if pattern.match(line):
                            member.description = source.comment_above(index) or source.header()
                            break
                    if member.description:
                        break
            continue
        header = ""
        language_comment = ""
        for source in sources:
            for first, last in source.blocks(compound.name):
                if source.shared:
                    if not compound.description:
                        compound.description = source.comment_above(first)
                    if not header:
                        header = source.header()
                elif not language_comment:
                    language_comment = source.comment_above(first)
                depth = 0
                for index in range(first, last + 1):
                    line = source.lines[index]
                    if depth == 1:
                        for member in compound.members.values():
                            if member.description:
                                continue
                            name = member.name
                            if re.search(r"(^|[^\w~])" + re.escape(name) + r"\s*\(", line):
                                member.description = source.comment_above(index)
                            else:
                                macro = re.match(r"^\s*(\w+)\(\s*" + re.escape(name) + r"\s*,", line)
                                if macro and macro.group(1) in defines:
                                    member.description = defines[macro.group(1)]
                    depth += line.count("{") - line.count("}")
        if not compound.description:
            compound.description = header or language_comment


# ------------------------------------------------------------------ output

def element(parent, tag, text=None, **attrs):
    node = ET.SubElement(parent, tag, attrs)
    if text is not None:
        node.text = text
    return node


def description(parent, text):
    detailed = element(parent, "detaileddescription")
    if text:
        element(detailed, "para", text)


def write_compound(compound, folder):
    root = ET.Element("doxygen")
    definition = element(root, "compounddef", kind=compound.kind, id=compound.name)
    element(definition, "compoundname", compound.name)
    section = element(definition, "sectiondef", kind="public-func")
    members = sorted(compound.members.values(), key=lambda m: (m.kind != "constructor", m.name.lower()))
    for member in members:
        attrs = {"kind": member.kind, "prot": "public"}
        if len(member.languages) < len(LANGUAGES):
            attrs["language"] = member.languages[0]
        definition_node = element(section, "memberdef", **attrs)
        element(definition_node, "name", member.name)
        element(definition_node, "argsstring", member.args)
        for param_type, param_name in member.params:
            param = element(definition_node, "param")
            element(param, "type", param_type)
            element(param, "declname", param_name)
        description(definition_node, member.description)
    description(definition, compound.description)
    ET.indent(root)
    file_name = ("namespace_" if compound.kind == "namespace" else "class_") + compound.name + ".xml"
    ET.ElementTree(root).write(os.path.join(folder, file_name), encoding="UTF-8", xml_declaration=True)
    return file_name


def main():
    swig, rcc, interface_dir, output_dir, output_cpp = sys.argv[1:6]
    compounds = {}
    python_docs = {}
    with tempfile.TemporaryDirectory() as scratch:
        for language in LANGUAGES:
            collect(run_swig(swig, interface_dir, language, scratch), language, compounds, python_docs)
    sources = []
    # The shared description first: a language folder's comments describe
    # what only that language adds.
    for folder, _, files in sorted(os.walk(interface_dir), key=lambda walk: (walk[0] != interface_dir, walk[0])):
        for name in sorted(files):
            if name.endswith(".i"):
                sources.append(Source(os.path.join(folder, name), folder == interface_dir))
    find_comments(sources, compounds)
    for (class_name, name), doc in python_docs.items():
        compounds[class_name].members[name].description = " ".join(doc.split())

    classes = os.path.join(output_dir, "classes")
    os.makedirs(classes, exist_ok=True)
    for old in os.listdir(classes):
        os.remove(os.path.join(classes, old))
    names = [write_compound(compound, classes) for compound in compounds.values()]
    collection = os.path.join(output_dir, "ostrix_classdoc.qrc")
    with open(collection, "w", encoding="utf-8") as stream:
        stream.write("<RCC>\n    <qresource prefix=\"/\">\n")
        for name in sorted(names):
            stream.write("        <file>classes/%s</file>\n" % name)
        stream.write("    </qresource>\n</RCC>\n")
    subprocess.run([rcc, "--name", "ostrix_classdoc", "-o", output_cpp, collection], check=True)


if __name__ == "__main__":
    main()
