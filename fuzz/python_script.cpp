// Fuzzed Python scripts in an engine with the ostrix module; the interpreter
// imports nothing else for them and has no open, input or exit.
#include "fuzzsupport.h"
#include "scriptsupport.h"

namespace {

// Every engine starts from builtins of its own, copied from those the
// interpreter started with: each run takes the file, process and loading
// functions away from them.  The interpreter's builtins module, which the
// modules a script imports see, is sandboxed by the first run (scriptsupport
// puts it back as that left it after every run).  The import guard keeps what
// it needs in a closure: the namespace it was defined in is emptied when its
// engine goes.
const char kPrelude[] = R"py(
import builtins
def _sandbox(names, _error=ImportError,
             _allowed=frozenset({"ostrix", "_ostrix", "math", "struct", "traceback", "linecache", "encodings"})):
    def _guard(_import):
        def _sandboxed_import(name, globals=None, locals=None, fromlist=(), level=0):
            if level != 0 or name.split(".")[0] not in _allowed:
                raise _error("not in the fuzzing sandbox: " + name)
            return _import(name, globals, locals, fromlist, level)
        return _sandboxed_import
    names["__import__"] = _guard(names["__import__"])
    for name in ("open", "input", "exit", "quit", "breakpoint", "help"):
        names.pop(name, None)
if not getattr(builtins, "_trellan_fuzz_sandbox", False):
    _sandbox(vars(builtins))
    builtins._trellan_fuzz_sandbox = True
_sandbox(__builtins__)
del _sandbox, builtins
def _trellan_fuzz_sandboxed():
    pass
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
