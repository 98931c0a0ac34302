#include "mapsupport.h"

#include "bytearray.h"
#include "fuzzsupport.h"
#include "log.h"
#include "mapperinternal.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// Structure mappings a run may take for each structure and element of its
// grammar and each square of the data's bytes (and a few more): mapping in
// polynomial work stays below it, and work that doubles with every level of
// a self-holding structure passes it within a few levels, however fast the
// machine.  The time limit only ends runs that are slow for their size.
const uint64_t kMappingsPerUnit = 64;
const auto kTimeLimit = std::chrono::seconds(5);

struct Watch {
    std::chrono::steady_clock::time_point until;
    uint64_t mostMappings;
};

RC Progress(void *context, StructureMapper *mapper, const char *, double, bool *cancel)
{
    const Watch *watch = static_cast<const Watch *>(context);
    uint64_t mappings = StateOf(mapper)->structureMappings;
    if (mappings > watch->mostMappings) {
        std::fprintf(stderr, "fuzz: the mapping took %llu structure mappings, more than the %llu its size allows\n",
                     static_cast<unsigned long long>(mappings), static_cast<unsigned long long>(watch->mostMappings));
        std::abort();
    }
    if (std::chrono::steady_clock::now() > watch->until)
        *cancel = true;
    return RC_SUCCESS;
}

// The grammar's size: its structures and their elements.
uint64_t GrammarSize(HGRAMMAR grammar)
{
    int32_t structures = 0;
    GrammarQueryNodeCount(grammar, &structures);
    uint64_t size = structures > 0 ? static_cast<uint64_t>(structures) : 0;
    for (int32_t i = 0; i < structures; i++) {
        HSTRUCTURE structure = nullptr;
        int32_t elements = 0;
        if (GrammarQueryNodeByIndex(grammar, i, &structure) == RC_SUCCESS && structure &&
            StructureQueryElementCount(structure, &elements) == RC_SUCCESS && elements > 0)
            size += static_cast<uint64_t>(elements);
    }
    return size;
}

void Export(HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format)
{
    Gio *stream = WriteStream();
    ResultsExportToFile(results, stream, format);
    GioDestroy(stream);
}

} // namespace

void MapAndExport(HGRAMMAR grammar, const std::string &data)
{
    ByteArray *array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS)
        return;
    if (!data.empty())
        ByteArrayInsertBytes(array, 0, data.data(), data.size());
    Log *log = nullptr;
    LogSrc *src = nullptr;
    LogCreate(&log);
    LogSrcCreate(&src);
    LogAttachSrc(log, src);
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    const uint64_t span = data.size() + 8;
    Watch watch = {std::chrono::steady_clock::now() + kTimeLimit,
                   kMappingsPerUnit * (GrammarSize(grammar) + 1) * span * span};
    if (StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src) == RC_SUCCESS &&
        ResultsCreate(&results) == RC_SUCCESS) {
        StructureMapperSetProgressCallback(mapper, Progress, &watch);
        bool failed = false;
        if (StructureMapperProcessFile(mapper, results, &failed) == RC_SUCCESS) {
            Export(results, EXPORT_RESULTS_FORMAT_TEXT);
            Export(results, EXPORT_RESULTS_FORMAT_XML);
        }
    }
    if (results)
        ResultsDestroy(results);
    if (mapper)
        StructureMapperDestroy(mapper);
    LogSrcDestroy(src);
    LogDestroy(log);
    ByteArrayDestroy(array);
}

} // namespace fuzz
