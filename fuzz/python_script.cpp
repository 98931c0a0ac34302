// Fuzzed Python scripts in an engine with the ostrix module; the interpreter
// imports nothing else for them and has no open, input or exit.
#include "fuzzsupport.h"
#include "scriptsupport.h"

namespace {

// builtins are the interpreter's: the first run changes them for all.  The
// import guard keeps what it needs in a closure: the namespace it was defined
// in is emptied when that first engine goes.
const char kPrelude[] = R"py(
import builtins
if not getattr(builtins, "_trellan_fuzz_sandbox", False):
    def _guard(_import, _allowed):
        def _sandboxed_import(name, globals=None, locals=None, fromlist=(), level=0):
            if level != 0 or name.split(".")[0] not in _allowed:
                raise ImportError("not in the fuzzing sandbox: " + name)
            return _import(name, globals, locals, fromlist, level)
        return _sandboxed_import
    builtins.__import__ = _guard(builtins.__import__,
                                 frozenset({"ostrix", "_ostrix", "math", "struct", "traceback", "linecache", "encodings"}))
    for _name in ("open", "input", "exit", "quit", "breakpoint", "help"):
        if hasattr(builtins, _name):
            delattr(builtins, _name)
    builtins._trellan_fuzz_sandbox = True
)py";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    if (size > 8192)
        return 0;
    fuzz::RunScript(SCRIPT_LANGUAGE_PYTHON, kPrelude, data, size);
    return 0;
}
