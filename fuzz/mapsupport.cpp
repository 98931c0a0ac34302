#include "mapsupport.h"

#include "bytearray.h"
#include "fuzzsupport.h"
#include "log.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"

#include <chrono>

namespace fuzz {

namespace {

RC Progress(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    if (std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(context))
        *cancel = true;
    return RC_SUCCESS;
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
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src) == RC_SUCCESS &&
        ResultsCreate(&results) == RC_SUCCESS) {
        StructureMapperSetProgressCallback(mapper, Progress, &until);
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
