// The mapper with a fuzzed grammar over fuzzed data: the input is a grammar
// document and the data, cut at the separator.
#include "fuzzsupport.h"
#include "log.h"
#include "mapsupport.h"
#include "structurereader.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    const std::vector<std::string> parts = Split(data, size, kSeparator, 2);
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, nullptr) != RC_SUCCESS)
        return 0;
    Log *log = nullptr;
    LogCreate(&log);
    Gio *stream = ReadStream(parts[0]);
    if (GrammarReadFromStream(grammar, nullptr, stream, nullptr, log) == RC_SUCCESS)
        MapAndExport(grammar, parts[1]);
    GioDestroy(stream);
    GrammarDestroy(grammar);
    LogDestroy(log);
    return 0;
}
