// Fuzzed Lua scripts in an engine with the ostrix module and without the
// file, process and loading functions.
#include "fuzzsupport.h"
#include "scriptsupport.h"

namespace {

const char kPrelude[] = "os = nil io = nil package = nil require = nil dofile = nil loadfile = nil debug = nil\n"
                        "function _trellan_fuzz_sandboxed() end\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    if (size > 8192)
        return 0;
    fuzz::RunScript(SCRIPT_LANGUAGE_LUA, kPrelude, data, size);
    return 0;
}
