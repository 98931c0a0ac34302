// Maps a grammar file onto a data file with StructureMapperProcessFile and
// prints the number of results, the time, results per second and peak memory.
// With --export text|xml FILE it also writes the results' export to FILE, so
// that any grammar's results on any file can be inspected or compared.
// --general keeps a record for every result (no compact structures), to
// measure what compact structures save.  The script engines start as the
// program starts them (binary templates with the package of the build
// folder), and the messages the mapping shows go to standard error.
// Usage: map_file [--general] [--export text|xml FILE] grammar.xml data.bin
#include "script_bench_support.h"

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "resultsexport.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "trace.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

RC CountResult(HPARSINGRESULT result, void *context)
{
    if (result)
        ++*static_cast<long long *>(context);
    return RC_SUCCESS;
}

int Fail(const char *what, RC rc)
{
    const char *text = nullptr;
    RCQueryText(rc, &text);
    std::fprintf(stderr, "%s: %s (%d)\n", what, text ? text : "?", rc);
    return 1;
}

// The messages a document would show, one a line: "<category>: <text>".
RC WriteMessage(void *, const LOG_POS *, const char *module, const char *text, LOG_SEVERITY, int, bool)
{
    std::fprintf(stderr, "%s: %s\n", module ? module : "", text ? text : "");
    return RC_SUCCESS;
}

RC CreateWriter(void **context, void *)
{
    *context = nullptr;
    return RC_SUCCESS;
}

const LOGDEST_FUNCTIONS kStandardError = {CreateWriter, nullptr, WriteMessage, nullptr,
                                          nullptr,      nullptr, nullptr,      nullptr};

int Usage()
{
    std::fprintf(stderr, "usage: map_file [--general] [--export text|xml FILE] grammar.xml data.bin\n");
    return 2;
}

RC Export(HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, const char *path)
{
    Gio *stream = nullptr;
    RC rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path);
    if (rc == RC_SUCCESS)
        rc = ResultsExportToFile(results, stream, format);
    if (stream) {
        // The XML export has closed the stream already; the text one has not.
        bool open = false;
        if (GioQueryIsOpen(stream, &open) == RC_SUCCESS && open) {
            RC closed = GioClose(stream);
            if (rc == RC_SUCCESS)
                rc = closed;
        }
        GioDestroy(stream);
    }
    return rc;
}

// What a run holds, released however it ends (a failed export or mapping
// too).
struct Held {
    HGRAMMAR grammar = nullptr;
    HSTRING path = nullptr;
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    Log *log = nullptr;
    LogSrc *src = nullptr;
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held()
    {
        if (results)
            ResultsDestroy(results);
        if (mapper)
            StructureMapperDestroy(mapper);
        if (src)
            LogSrcDestroy(src);
        if (log)
            LogDestroy(log);
        if (array)
            ByteArrayDestroy(array);
        if (storage)
            ByteStorageDestroy(storage);
        if (stream)
            GioDestroy(stream);
        if (path)
            StringDestroy(path);
        if (grammar)
            GrammarDestroy(grammar);
        TraceExit(nullptr);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const char *exportPath = nullptr;
    RESULTS_EXPORT_FORMAT exportFormat = EXPORT_RESULTS_FORMAT_TEXT;
    int first = 1;
    bool general = false;
    if (argc > first && std::strcmp(argv[first], "--general") == 0) {
        general = true;
        first++;
    }
    if (argc > first && std::strcmp(argv[first], "--export") == 0) {
        if (argc < first + 3)
            return Usage();
        if (std::strcmp(argv[first + 1], "text") == 0)
            exportFormat = EXPORT_RESULTS_FORMAT_TEXT;
        else if (std::strcmp(argv[first + 1], "xml") == 0)
            exportFormat = EXPORT_RESULTS_FORMAT_XML;
        else
            return Usage();
        exportPath = argv[first + 2];
        first += 3;
    }
    if (argc - first != 2)
        return Usage();
    const char *grammarPath = argv[first];
    const char *dataPath = argv[first + 1];
    TRACE_PARAMS params = {nullptr, TRACE_LEVEL_HIGH, nullptr, nullptr};
    TraceInit(nullptr, &params);
    Held held;
    benchscript::StartScripting(benchscript::BuildFolder(argv[0]));
    RC rc = GrammarCreate(&held.grammar, nullptr);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromUtf8String(&held.path, nullptr, grammarPath);
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromFile(held.grammar, nullptr, held.path, nullptr, nullptr, false);
    if (rc != RC_SUCCESS)
        return Fail("reading the grammar", rc);
    rc = GioCreateFile(&held.stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(held.stream, GIO_MODE_READ, dataPath);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromFile(&held.storage, held.stream);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&held.array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(held.array, held.storage);
    if (rc != RC_SUCCESS)
        return Fail("opening the data file", rc);
    LogDest *destination = nullptr;
    LogCreate(&held.log);
    // what a document shows: everything but the verbose and debug messages
    LogSetSeverityMask(held.log, (1 << SEVERITY_INFO) - 1);
    if (LogDestCreate(&destination, 0, &kStandardError, nullptr) == RC_SUCCESS) {
        LogAttachDest(held.log, destination);
        LogDestDestroy(destination);
    }
    LogSrcCreate(&held.src);
    LogAttachSrc(held.log, held.src);
    rc = StructureMapperCreate(&held.mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, held.grammar, held.array,
                               held.src);
    if (rc == RC_SUCCESS && general)
        rc = StructureMapperSetCompact(held.mapper, false);
    if (rc == RC_SUCCESS)
        rc = ResultsCreate(&held.results);
    if (rc != RC_SUCCESS)
        return Fail("creating the mapper", rc);
    bool failed = false;
    auto started = std::chrono::steady_clock::now();
    rc = StructureMapperProcessFile(held.mapper, held.results, &failed);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc != RC_SUCCESS)
        return Fail("mapping", rc);
    long long count = 0;
    ResultsWalk(held.results, CountResult, &count, true);
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s: %lld results in %.3f s, %.2f million results/s, peak memory %ld KiB\n",
                failed ? "failed" : "mapped", count, seconds, seconds > 0 ? count / seconds / 1e6 : 0.0,
                usage.ru_maxrss);
    if (exportPath && (rc = Export(held.results, exportFormat, exportPath)) != RC_SUCCESS)
        return Fail("exporting the results", rc);
    return failed ? 3 : 0;
}
