// The template program: the Python code that a binary-template engine runs on
// its inner Python engine.  It loads the template interpreter, the package
// `bintemp` beside the program, and hands it each template element.
#include "templateprogram.h"

// The loader: the folder the package lies in, travelling as hexadecimal
// digits, so that no character of the path means anything to Python.
const char TemplateLoaderPrefix[] = "_trellan_bintemp_folder = bytes.fromhex('";
// The finished line for a folder /a reads bytes.fromhex('2f61') plus this decoding. With
// surrogateescape, bytes that are not valid UTF-8 become lone surrogates instead of raising an
// error. The loader must have run before any function of the program below is called, because
// _trellan_load_bintemp reads the global it sets.
const char TemplateLoaderSuffix[] = "').decode('utf-8', 'surrogateescape')\n";

// The package enters sys.modules before its code runs, so that imports inside it find it. A failed
// run takes it out again, and the next call starts afresh; a bintemp from another place is dropped
// with its submodules. Where the package has no TemplateError, the empty tuple catches nothing and
// errors take the next path. parseBinaryTemplate needs the globals currentOffsetBits and
// currentMapper set beforehand; bit offset 20 seeks to byte 2. It loads outside its try, so a
// loading error reaches the caller as an exception.
const char TemplateProgramSource[] = R"py(import importlib.util
import os
import sys
import traceback


def _trellan_load_bintemp():
    # By location, once per process: no folder goes on the module path, where
    # it would come before the standard library.
    folder = os.path.join(_trellan_bintemp_folder, "bintemp")
    init = os.path.join(folder, "__init__.py")
    package = sys.modules.get("bintemp")
    if package is not None and getattr(package, "__file__", None) == init:
        return package
    if not os.path.isfile(init):
        raise ImportError("the package 'bintemp' was not found in '%s'" % folder)
    spec = importlib.util.spec_from_file_location("bintemp", init, submodule_search_locations=[folder])
    package = importlib.util.module_from_spec(spec)
    for name in [name for name in sys.modules if name == "bintemp" or name.startswith("bintemp.")]:
        del sys.modules[name]
    sys.modules["bintemp"] = package
    try:
        spec.loader.exec_module(package)
    except BaseException:
        del sys.modules["bintemp"]
        raise
    return package


def _trellan_bintemp_problem():
    """Nothing when the package is loaded, else why it cannot be (its
    traceback printed first)."""
    try:
        _trellan_load_bintemp()
    except Exception as error:
        traceback.print_exc()
        return "%s: %s" % (type(error).__name__, error)
    return ""


def _trellan_preprocessed(template, folder=None):
    """The template's text as the interpreter reads it, after the C
    preprocessor (the package keeps it for the run that follows); False when
    the preprocessor refuses it, True when it cannot be told."""
    try:
        bintemp = _trellan_load_bintemp()
        preprocess = bintemp.preprocessor.preprocess
    except Exception:
        return True
    try:
        return preprocess(template, folder)
    except getattr(bintemp, "TemplateError", ()):
        return False
    except Exception:
        return True


def parseBinaryTemplate(template, data, folder=None):
    """Interprets the template over data from the element's start byte; the
    bits it processed.  folder: where its #include looks, the folder of its
    grammar's file.  A template that cannot be read or run gives False and
    the interpreter's message, which names the line: the interpreter's own
    traceback would only bury it."""
    data.seek(currentOffsetBits // 8)
    bintemp = _trellan_load_bintemp()
    try:
        return bintemp.parseBinaryTemplate(template, data, mapper=currentMapper, folder=folder)
    except getattr(bintemp, "TemplateError", ()) as error:
        return False, str(error)
)py";
