// The script file reader on any bytes: a script that reads is written back,
// read again and written again; the two writings must be the same.
// FUZZ_DUMP=1 prints a writing that does not read back.
#include "fuzzsupport.h"
#include "log.h"
#include "scripts.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace fuzz;

namespace {

// The reader takes a path: the bytes go to a file of this process.
std::string ScratchFile()
{
    const char *folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/trellan-fuzz-" + std::to_string(getpid()) + ".script";
}

Script *Read(const std::string &bytes, Log *log)
{
    const std::string file = ScratchFile();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Script *script = nullptr;
    HSTRING path = Text(file);
    RC rc = ScriptCreate(&script);
    if (rc == RC_SUCCESS)
        rc = ScriptReadFromFile(script, path, log);
    StringDestroy(path);
    std::remove(file.c_str());
    if (rc != RC_SUCCESS && script) {
        ScriptDestroy(script);
        script = nullptr;
    }
    return script;
}

std::string Write(Script *script)
{
    Gio *stream = WriteStream();
    RC rc = ScriptWriteToStream(script, stream);
    std::string bytes = StreamBytes(stream);
    GioDestroy(stream);
    FUZZ_CHECK(rc == RC_SUCCESS);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    Log *log = nullptr;
    LogCreate(&log);
    if (Script *script = Read(std::string(reinterpret_cast<const char *>(data), size), log)) {
        const std::string first = Write(script);
        ScriptDestroy(script);
        Script *again = Read(first, log);
        if (!again && std::getenv("FUZZ_DUMP"))
            std::fwrite(first.data(), 1, first.size(), stderr);
        FUZZ_CHECK(again != nullptr);
        const std::string second = Write(again);
        ScriptDestroy(again);
        FUZZ_CHECK(first == second);
    }
    LogDestroy(log);
    return 0;
}
