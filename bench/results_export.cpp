// Timed driver for the results export: maps a generated file of records into
// about a million results (default: 333,333 records of two 32-bit numbers,
// three results each) and exports them as text and as XML, reporting MB/s and
// results per second of each format.  Usage: results_export [records]
#include "bytearray.h"
#include "element.h"
#include "elementnumber.h"
#include "elementstructure.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Differences come from the steady clock, so a change of the system time during a run cannot skew
// them.
double Seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Turns a return code into a bool so that calls can be chained with `||` in one condition: the
// first failure prints its label and code, and short-circuiting keeps the later calls from running
// on handles that were not created.
bool Check(RC rc, const char *what)
{
    if (rc != RC_SUCCESS)
        std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(rc));
    return rc == RC_SUCCESS;
}

// The caller owns the returned string and destroys it after use.
HSTRING Name(const char *text)
{
    HSTRING s = nullptr;
    StringCreateFromUtf8String(&s, nullptr, text);
    return s;
}

// Builds a 32-bit big-endian number element and appends it to `s`. The pointer is returned because
// main still destroys it itself at the end, even though the element was appended.
StructureElement *Number(HSTRUCTURE s, const char *name, NUMBER_DISPLAY_TYPE display)
{
    StructureElement *e = nullptr;
    HSTRING n = Name(name);
    StructureElementCreate(&e, ELEMENT_NUMBER, n, true);
    StringDestroy(n);
    StructureElementNumberSetLength(e, 32, nullptr, LENGTH_UNIT_BITS);
    StructureElementNumberSetEndianess(e, ENDIAN_BIG);
    StructureElementNumberSetDisplay(e, display);
    StructureAppendElement(s, e, nullptr);
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number gives 0 here, so it ends in the usage message too.
    const long long records = argc > 1 ? std::atoll(argv[1]) : 333333LL;
    if (records <= 0) {
        std::fprintf(stderr, "usage: results_export [records]\n");
        return 2;
    }
    // Two 32-bit numbers make 8 bytes per record: the default 333,333 records need 2,666,664
    // bytes.
    std::vector<uint8_t> data(static_cast<size_t>(records) * 8);
    // The fixed seed yields the same bytes on every run, which keeps the exported values, and so
    // the figures, comparable.
    std::mt19937 random(7);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(random());

    HGRAMMAR grammar = nullptr;
    HSTRUCTURE file = nullptr, record = nullptr;
    if (!Check(GrammarCreate(&grammar, nullptr), "GrammarCreate") || !Check(StructureCreate(&file, grammar), "file") ||
        !Check(StructureCreate(&record, grammar), "record"))
        return 1;
    HSTRING n = Name("File");
    StructureSetName(file, n);
    StringDestroy(n);
    n = Name("Record");
    StructureSetName(record, n);
    StringDestroy(n);
    GrammarAddNode(grammar, file);
    GrammarAddNode(grammar, record);
    GrammarSetStartNode(grammar, file);
    StructureElement *a = Number(record, "Tag", NUMBER_DISPLAY_HEX);
    StructureElement *b = Number(record, "Count", NUMBER_DISPLAY_DECIMAL);
    StructureElement *embedded = nullptr;
    // The element that stands for the record structure inside another one; appending it to `file`
    // is what nests the records there.
    StructureQueryStructureElement(record, &embedded);
    StructureAppendElement(file, embedded, nullptr);
    // A maximum of -1 sets no upper limit, so one element covers the data to its end. The computed
    // total below relies on this.
    StructureElementSetRepeatMax(embedded, -1, nullptr);

    ByteArray *array = nullptr;
    Log *log = nullptr;
    LogSrc *logSrc = nullptr;
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    // The order matters: the array is filled and the source attached to the log before the mapper
    // receives them.
    if (!Check(ByteArrayCreate(&array), "ByteArrayCreate") ||
        !Check(ByteArrayInsertBytes(array, 0, data.data(), data.size()), "ByteArrayInsertBytes") ||
        !Check(LogCreate(&log), "LogCreate") || !Check(LogSrcCreate(&logSrc), "LogSrcCreate") ||
        !Check(LogAttachSrc(log, logSrc), "LogAttachSrc") || !Check(ResultsCreate(&results), "ResultsCreate") ||
        !Check(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, logSrc),
               "StructureMapperCreate"))
        return 1;
    auto started = std::chrono::steady_clock::now();
    // Starts as true, so a mapping that never sets the flag counts as failed.
    bool failed = true;
    if (!Check(StructureMapperProcessFile(mapper, results, &failed), "StructureMapperProcessFile") || failed)
        return 1;
    const double mapSeconds = Seconds(started);
    HPARSINGRESULT last = nullptr;
    // Lower than the total, because results can share a start: record i and its Tag both begin at
    // bit 64 * i, its Count at 64 * i + 32.
    int64_t distinct = 0;
    ResultsQueryResultCount(results, &distinct);
    // Computed, not queried: 333,333 records give 2 + 999,999 = 1,000,001.
    const long long total = 2 + records * 3; // root, file, and per record a structure and two numbers
    std::printf("records: %lld, results: %lld (distinct start bits %lld), mapped in %.3f s\n", records, total,
                static_cast<long long>(distinct), mapSeconds);
    (void)last;

    // A writable array, since mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/results_export_XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const struct {
        RESULTS_EXPORT_FORMAT format;
        const char *name;
    } formats[] = {{EXPORT_RESULTS_FORMAT_TEXT, "text"}, {EXPORT_RESULTS_FORMAT_XML, "xml"}};
    // A failed export only sets this, so the other format is still timed and the temporary files
    // are still removed.
    int status = 0;
    for (const auto &f : formats) {
        const std::string path = std::string(folder) + "/export." + f.name;
        Gio *stream = nullptr;
        if (!Check(GioCreateFile(&stream), "GioCreateFile") ||
            !Check(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), "GioOpenFile"))
            return 1;
        // Restarted once the file is open, which leaves creating it out of the time.
        started = std::chrono::steady_clock::now();
        RC rc = ResultsExportToFile(results, stream, f.format);
        // Closed before the clock is read and before stat, so that output still held by the stream
        // counts in both the time and the size.
        GioClose(stream);
        const double seconds = Seconds(started);
        GioDestroy(stream);
        // Zeroed so that a failing stat reports 0.0 MB instead of an indeterminate size.
        struct stat info = {};
        stat(path.c_str(), &info);
        const double mb = static_cast<double>(info.st_size) / 1e6;
        std::printf("%-4s export: %.1f MB in %.3f s = %.1f MB/s, %.0f results/s%s\n", f.name, mb, seconds, mb / seconds,
                    static_cast<double>(total) / seconds, rc == RC_SUCCESS ? "" : " (FAILED)");
        if (rc != RC_SUCCESS)
            status = 1;
        // rmdir below removes only an empty folder, so each export has to be gone by then.
        unlink(path.c_str());
    }
    rmdir(folder);

    // The mapper goes first, as it was created on the grammar, the array and the log source, which
    // are destroyed after it.
    StructureMapperDestroy(mapper);
    ResultsDestroy(results);
    ByteArrayDestroy(array);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    StructureElementDestroy(a);
    StructureElementDestroy(b);
    StructureDestroy(record);
    StructureDestroy(file);
    GrammarDestroy(grammar);
    return status;
}
