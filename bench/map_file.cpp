// Maps a grammar file onto a data file with StructureMapperProcessFile and
// prints the number of results, the time, results per second and peak memory.
// Usage: map_file grammar.xml data.bin
#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "trace.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: map_file grammar.xml data.bin\n");
        return 2;
    }
    TRACE_PARAMS params = {nullptr, TRACE_LEVEL_HIGH, nullptr, nullptr};
    TraceInit(nullptr, &params);
    HGRAMMAR grammar = nullptr;
    HSTRING path = nullptr;
    RC rc = GrammarCreate(&grammar, nullptr);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromUtf8String(&path, nullptr, argv[1]);
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromFile(grammar, nullptr, path, nullptr, nullptr, false);
    if (rc != RC_SUCCESS)
        return Fail("reading the grammar", rc);
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, 1, argv[2]);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromFile(&storage, stream);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(array, storage);
    if (rc != RC_SUCCESS)
        return Fail("opening the data file", rc);
    Log *log = nullptr;
    LogSrc *src = nullptr;
    LogCreate(&log);
    LogSrcCreate(&src);
    LogAttachSrc(log, src);
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src);
    if (rc == RC_SUCCESS)
        rc = ResultsCreate(&results);
    if (rc != RC_SUCCESS)
        return Fail("creating the mapper", rc);
    bool failed = false;
    auto started = std::chrono::steady_clock::now();
    rc = StructureMapperProcessFile(mapper, results, &failed);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc != RC_SUCCESS)
        return Fail("mapping", rc);
    long long count = 0;
    ResultsWalk(results, CountResult, &count, true);
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s: %lld results in %.3f s, %.2f million results/s, peak memory %ld KiB\n",
                failed ? "failed" : "mapped", count, seconds, seconds > 0 ? count / seconds / 1e6 : 0.0,
                usage.ru_maxrss);
    ResultsDestroy(results);
    StructureMapperDestroy(mapper);
    LogSrcDestroy(src);
    LogDestroy(log);
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    StringDestroy(path);
    GrammarDestroy(grammar);
    TraceExit(nullptr);
    return failed ? 3 : 0;
}
