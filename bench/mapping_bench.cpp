// Timed driver for the structure mapper on generated files, with grammars read
// from XML and every element read by its own kind: a flat array of 32-bit
// records, PNG-like chunks with per-iteration lengths, an offset table pointing
// to shuffled targets, a variable-order structure whose first nine
// alternatives fail, offsets that branch and rejoin (a 4 KiB file, against one
// path to each structure), containers that may hold themselves twice over
// (64 KiB, against 256 bytes mapped with nothing recalled), the linearity
// of length look-ups by name, and structures that hold themselves without
// limit and read beyond themselves (256 bytes and 1 KiB, with the mappings).
//
// Usage: mapping_bench [MiB per input, default 64] [scenario ...] [export]
// Each scenario runs in a process of its own, so memory per result is not
// blurred by what an earlier one freed.  With "export" every mapping is also
// exported as text and as XML.
#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "results.h"
#include "resultsexport.h"
#include "scriptmodule.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

HGRAMMAR ReadGrammar(const std::string &xml)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                       "<grammar name=\"bench\" start=\"id:1\">\n" +
                       xml + "</grammar>\n</tgrm>\n";
    HGRAMMAR grammar = nullptr;
    Gio *stream = nullptr;
    RC rc = GrammarCreate(&grammar, nullptr);
    if (rc == RC_SUCCESS)
        rc = GioCreateMemory(&stream);
    if (rc == RC_SUCCESS)
        rc = GioSetMemoryData(stream, text.data(), text.size());
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, nullptr);
    GioDestroy(stream);
    if (rc != RC_SUCCESS) {
        std::fprintf(stderr, "the grammar could not be read (%d)\n", rc);
        std::exit(1);
    }
    return grammar;
}

const char *kNumber = "type=\"integer\" length=\"4\" endian=\"big\" signed=\"no\"";

void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v)
{
    out[at] = uint8_t(v >> 24);
    out[at + 1] = uint8_t(v >> 16);
    out[at + 2] = uint8_t(v >> 8);
    out[at + 3] = uint8_t(v);
}

size_t ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

RC CountResult(HPARSINGRESULT result, void *context)
{
    if (result)
        ++*static_cast<long long *>(context);
    return RC_SUCCESS;
}

bool gExport = false;

// Exports the results as text and as XML into a scratch file and reports the
// throughput of each.
void ExportBoth(HPARSINGRESULTS results)
{
    const struct {
        RESULTS_EXPORT_FORMAT format;
        const char *name;
    } formats[] = {{EXPORT_RESULTS_FORMAT_TEXT, "text"}, {EXPORT_RESULTS_FORMAT_XML, "xml"}};
    for (const auto &f : formats) {
        char path[] = "/tmp/trellan-mapping-export-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            std::perror("mkstemp");
            return;
        }
        close(fd);
        Gio *stream = nullptr;
        GioCreateFile(&stream);
        if (GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path) != RC_SUCCESS) {
            GioDestroy(stream);
            unlink(path);
            return;
        }
        auto started = std::chrono::steady_clock::now();
        RC rc = ResultsExportToFile(results, stream, f.format);
        GioClose(stream);
        double seconds = Seconds(started);
        GioDestroy(stream);
        struct stat info = {};
        stat(path, &info);
        double mb = double(info.st_size) / 1e6;
        std::printf("  export %-4s %8.1f MB %8.3f s %7.1f MB/s%s\n", f.name, mb, seconds, mb / seconds,
                    rc == RC_SUCCESS ? "" : " (failed)");
        unlink(path);
    }
}

// Random position look-ups in a finished mapping.
void LookUps(HPARSINGRESULTS results, uint64_t bits)
{
    std::mt19937_64 rng(7);
    const int queries = 1000000;
    std::vector<uint64_t> positions(queries);
    for (auto &p : positions)
        p = rng() % bits;
    HPARSINGRESULT r = nullptr;
    bool found = false;
    ResultsQueryResultAtPosition(results, 0, &r, nullptr, &found); // merges what waits for the index
    auto started = std::chrono::steady_clock::now();
    long long hits = 0;
    for (uint64_t p : positions) {
        ResultsQueryResultAtPosition(results, p, &r, nullptr, &found);
        hits += found;
    }
    std::printf("  ResultsQueryResultAtPosition %.0f ns per query (%lld of %d found)\n",
                Seconds(started) / queries * 1e9, hits, queries);
}

struct Outcome {
    double seconds = 0;
    long long results = 0;
    double bytesPerResult = 0;
    bool failed = true;
    uint64_t mappings = 0; // structure mappings made or recalled
};

// Writes the bytes to a file and maps the grammar over it through a file storage.
// Anew: every structure mapping is made again, nothing recalled.
Outcome Run(const std::string &xml, const std::vector<uint8_t> &bytes, bool lookUps = false, bool anew = false)
{
    Outcome outcome;
    HGRAMMAR grammar = ReadGrammar(xml);
    char path[] = "/tmp/trellan-mapping-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("write");
        std::exit(1);
    }
    close(fd);
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    GioCreateFile(&stream);
    if (GioOpenFile(stream, 1, path) != RC_SUCCESS || ByteStorageCreateFromFile(&storage, stream) != RC_SUCCESS ||
        ByteArrayCreate(&array) != RC_SUCCESS || ByteArrayAppend(array, storage) != RC_SUCCESS) {
        std::fprintf(stderr, "cannot open the generated file\n");
        std::exit(1);
    }
    Log *log = nullptr;
    LogSrc *src = nullptr;
    LogCreate(&log);
    LogSrcCreate(&src);
    LogAttachSrc(log, src);
    StructureMapper *mapper = nullptr;
    StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src);
    StructureMapperSetRemember(mapper, !anew);
    HPARSINGRESULTS results = nullptr;
    ResultsCreate(&results);
    size_t before = ResidentBytes();
    auto started = std::chrono::steady_clock::now();
    RC rc = StructureMapperProcessFile(mapper, results, &outcome.failed);
    outcome.seconds = Seconds(started);
    outcome.mappings = StateOf(mapper)->structureMappings;
    size_t after = ResidentBytes();
    if (rc != RC_SUCCESS)
        std::fprintf(stderr, "mapping returned %d\n", rc);
    ResultsWalk(results, CountResult, &outcome.results, true);
    outcome.bytesPerResult = outcome.results ? double(after > before ? after - before : 0) / outcome.results : 0;
    if (gExport)
        ExportBoth(results);
    if (lookUps)
        LookUps(results, static_cast<uint64_t>(bytes.size()) * 8);
    ResultsDestroy(results);
    StructureMapperDestroy(mapper);
    LogSrcDestroy(src);
    LogDestroy(log);
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    GrammarDestroy(grammar);
    unlink(path);
    return outcome;
}

void Report(const char *name, const Outcome &o)
{
    std::printf("%-16s %s %8.3f s %11lld results %6.2f M results/s %7.1f bytes/result\n", name,
                o.failed ? "FAILED" : "ok    ", o.seconds, o.results, o.results / o.seconds / 1e6, o.bytesPerResult);
    std::fflush(stdout);
}

// file { rec* { v: 32 bits } }
double Flat(size_t bytes)
{
    std::string xml = std::string("<structure name=\"file\" id=\"1\">\n"
                                  " <structure name=\"rec\" id=\"2\" repeatmax=\"unlimited\">\n"
                                  "  <number name=\"v\" id=\"3\" ") +
                      kNumber + "/>\n </structure>\n</structure>\n";
    std::vector<uint8_t> data(bytes / 4 * 4);
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        Put32(data, i, static_cast<uint32_t>(i));
    Outcome o = Run(xml, data, true);
    Report("flat", o);
    return o.seconds;
}

// file { chunk* (length len + 12) { len, type[4], data[len], crc[4] } }
double Chunks(size_t bytes)
{
    std::string xml = std::string("<structure name=\"file\" id=\"1\">\n"
                                  " <structure name=\"chunk\" id=\"2\" repeatmax=\"unlimited\" length=\"len + 12\">\n"
                                  "  <number name=\"len\" id=\"3\" ") +
                      kNumber +
                      "/>\n"
                      "  <binary name=\"type\" id=\"4\" length=\"4\"/>\n"
                      "  <binary name=\"data\" id=\"5\" length=\"len\"/>\n"
                      "  <binary name=\"crc\" id=\"6\" length=\"4\"/>\n"
                      " </structure>\n</structure>\n";
    std::vector<uint8_t> data;
    data.reserve(bytes);
    std::mt19937 rng(1);
    while (data.size() + 12 + 64 <= bytes) {
        uint32_t len = 1 + rng() % 64;
        size_t at = data.size();
        data.resize(at + 12 + len);
        Put32(data, at, len);
        std::memcpy(&data[at + 4], "IDAT", 4);
    }
    Outcome o = Run(xml, data);
    Report("chunks", o);
    return o.seconds;
}

// file { table { ptr* (count entries) } } with each ptr pointing to a target { v }
double OffsetTable(size_t bytes)
{
    size_t entries = std::min<size_t>(bytes / 8, 1000000);
    std::string xml = "<structure name=\"file\" id=\"1\">\n"
                      " <structure name=\"table\" id=\"2\" repeatmax=\"" +
                      std::to_string(entries) +
                      "\">\n"
                      "  <offset name=\"ptr\" id=\"3\" length=\"4\" endian=\"big\" references=\"target\"/>\n"
                      " </structure>\n</structure>\n"
                      "<structure name=\"target\" id=\"10\">\n <number name=\"v\" id=\"11\" " +
                      kNumber + "/>\n</structure>\n";
    std::vector<uint8_t> data(entries * 8);
    std::vector<uint32_t> order(entries);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    for (size_t i = 0; i < entries; i++) {
        Put32(data, i * 4, static_cast<uint32_t>(entries * 4 + order[i] * 4));
        Put32(data, entries * 4 + i * 4, static_cast<uint32_t>(i));
    }
    Outcome o = Run(xml, data);
    Report("offsets", o);
    return o.seconds;
}

// file { any* (variable order: ten tags, the data always matches the last) }
double Variable(size_t bytes)
{
    std::string xml = "<structure name=\"file\" id=\"1\">\n"
                      " <structure name=\"any\" id=\"2\" order=\"variable\" repeatmax=\"unlimited\">\n";
    for (int tag = 1; tag <= 10; tag++)
        xml += "  <number name=\"tag" + std::to_string(tag) + "\" id=\"" + std::to_string(10 + tag) + "\" " + kNumber +
               " repeatmin=\"0\" mustmatch=\"yes\"><fixedvalues><fixedvalue name=\"t\" value=\"" + std::to_string(tag) +
               "\"/></fixedvalues></number>\n";
    xml += " </structure>\n</structure>\n";
    std::vector<uint8_t> data(bytes / 4 * 4);
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        Put32(data, i, 10);
    Outcome o = Run(xml, data);
    Report("variable", o);
    return o.seconds;
}

// header { size } then records that each look the size up by name
double Linear(size_t records)
{
    std::string xml = std::string("<structure name=\"file\" id=\"1\">\n"
                                  " <structure name=\"header\" id=\"2\">\n  <number name=\"size\" id=\"3\" ") +
                      kNumber +
                      "/>\n </structure>\n"
                      " <structure name=\"rec\" id=\"4\" length=\"prev.size\" repeatmax=\"unlimited\">\n"
                      "  <number name=\"v\" id=\"5\" " +
                      kNumber + "/>\n </structure>\n</structure>\n";
    std::vector<uint8_t> data(4 + records * 8);
    Put32(data, 0, 8);
    Outcome o = Run(xml, data);
    char name[64];
    std::snprintf(name, sizeof name, "linear %zu", records);
    Report(name, o);
    return o.seconds;
}

// 4 KiB of structures "S" of two offsets in sixteen layers of 64: the file
// maps the first layer, and each S points at two neighbours in the next one,
// so that paths branch and rejoin; against the same file whose second offsets
// point nowhere.  Every S is mapped once either way; mapped once per path
// that leads there, the fan-out would map the last layer 2^15 times over.
double FanOut(bool rejoin)
{
    const int width = 64, layers = 16;
    const std::string xml = "<structure name=\"file\" id=\"1\">\n <structref name=\"layer\" id=\"2\" "
                            "structure=\"id:10\" repeatmin=\"" +
                            std::to_string(width) + "\" repeatmax=\"" + std::to_string(width) +
                            "\"/>\n</structure>\n"
                            "<structure name=\"S\" id=\"10\">\n"
                            " <offset name=\"a\" id=\"11\" length=\"2\" endian=\"big\" references=\"id:10\"/>\n"
                            " <offset name=\"b\" id=\"12\" length=\"2\" endian=\"big\" references=\"id:10\"/>\n"
                            "</structure>\n";
    std::vector<uint8_t> data(width * layers * 4);
    for (int layer = 0; layer + 1 < layers; layer++)
        for (int i = 0; i < width; i++) {
            const size_t at = (layer * width + i) * 4;
            const uint16_t a = static_cast<uint16_t>(((layer + 1) * width + i) * 4);
            const uint16_t b = rejoin ? static_cast<uint16_t>(((layer + 1) * width + (i + 1) % width) * 4) : 0;
            data[at] = static_cast<uint8_t>(a >> 8);
            data[at + 1] = static_cast<uint8_t>(a);
            data[at + 2] = static_cast<uint8_t>(b >> 8);
            data[at + 3] = static_cast<uint8_t>(b);
        }
    Outcome o = Run(xml, data);
    Report(rejoin ? "fan-out 4 KiB" : "one path 4 KiB", o);
    return o.seconds;
}

// 64-byte records, each a payload after an optional container E: a tag, two
// optional Es and an end mark.  Each record starts with sixteen tags and no
// end mark, so E fails at each of them, and each E tries the one after its
// tag twice: mapped anew, a record takes 2^16 tries of E.  Reading: each
// record begins with a byte h, and E holds a number of length h before its
// end mark, so that every E reads a result from before it.
double Recursive(size_t bytes, bool anew, bool reading = false)
{
    const std::string tag = "<fixedvalues><fixedvalue name=\"t\" value=\"1\"/></fixedvalues>";
    const std::string end = "<fixedvalues><fixedvalue name=\"e\" value=\"238\"/></fixedvalues>";
    const std::string xml =
        "<structure name=\"file\" id=\"1\">\n"
        " <structref name=\"record\" id=\"2\" structure=\"id:10\" repeatmax=\"unlimited\"/>\n"
        "</structure>\n"
        "<structure name=\"R\" id=\"10\">\n" +
        std::string(reading ? " <number name=\"h\" id=\"13\" type=\"integer\" length=\"1\"/>\n" : "") +
        " <structref name=\"e\" id=\"11\" structure=\"id:20\" repeatmin=\"0\"/>\n"
        " <binary name=\"payload\" id=\"12\" length=\"" +
        (reading ? "47" : "48") +
        "\"/>\n"
        "</structure>\n"
        "<structure name=\"E\" id=\"20\">\n"
        " <number name=\"tag\" id=\"21\" type=\"integer\" length=\"1\" mustmatch=\"yes\">" +
        tag +
        "</number>\n"
        " <structref name=\"first\" id=\"22\" structure=\"id:20\" repeatmin=\"0\"/>\n"
        " <structref name=\"second\" id=\"23\" structure=\"id:20\" repeatmin=\"0\"/>\n" +
        std::string(reading ? " <number name=\"pad\" id=\"25\" type=\"integer\" length=\"h\"/>\n" : "") +
        " <number name=\"end\" id=\"24\" type=\"integer\" length=\"1\" mustmatch=\"yes\">" + end +
        "</number>\n"
        "</structure>\n";
    std::vector<uint8_t> data(bytes / 64 * 64);
    const size_t tags = reading ? 1 : 0; // where a record's tags begin
    for (size_t i = 0; i < data.size(); i++)
        data[i] = i % 64 >= tags && i % 64 < tags + 16 ? 1 : 0;
    Outcome o = Run(xml, data, false, anew);
    char name[64];
    const char *kind = reading ? "reading" : "recursive";
    if (anew)
        std::snprintf(name, sizeof name, "%s %zu B anew", kind, bytes);
    else
        std::snprintf(name, sizeof name, "%s %zu KiB", kind, bytes >> 10);
    Report(name, o);
    return o.seconds;
}

// Structures that hold themselves without limit and read beyond themselves,
// in the shapes users write, each mapped over zeros (every place tried at
// every level): a value from an expression, a mask, a length read from a
// header, an offset back to the structure, a header length at the end of one
// that holds itself twice, a Lua script that reads nothing beyond itself,
// iterations that fail on a count naming no result, and three structures
// that hold each other first, one repeated as often as its last z says.
// Each prints its mappings beside its time.
void HoldingItself(size_t bytes)
{
    const std::string selfRepeated =
        " <structref name=\"s0\" id=\"2\" structure=\"id:1\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n";
    const std::string seven = "type=\"integer\" length=\"7\" lengthunit=\"bit\"";
    const std::string header = "<structure name=\"file\" id=\"1\">\n"
                               " <number name=\"h\" id=\"2\" type=\"integer\" length=\"1\"/>\n"
                               " <structref name=\"body\" id=\"3\" structure=\"id:10\"/>\n"
                               "</structure>\n";
    const struct {
        const char *name;
        std::string xml;
    } shapes[] = {
        {"value expression", "<structure name=\"S0\" id=\"1\">\n" + selfRepeated + " <number name=\"n\" id=\"3\" " +
                                 seven + " valueexpression=\"n + 1\"/>\n</structure>\n"},
        {"mask", "<structure name=\"S0\" id=\"1\">\n" + selfRepeated + " <number name=\"n\" id=\"3\" " + seven +
                     "><mask name=\"m\" value=\"0x3\"/></number>\n</structure>\n"},
        {"header length", header +
                              "<structure name=\"S0\" id=\"10\">\n"
                              " <structref name=\"s0\" id=\"11\" structure=\"id:10\" repeatmin=\"0\" "
                              "repeatmax=\"unlimited\"/>\n"
                              " <number name=\"n\" id=\"12\" " +
                              seven + "/>\n <binary name=\"t\" id=\"13\" length=\"h\"/>\n</structure>\n"},
        {"offset", "<structure name=\"A\" id=\"1\">\n"
                   " <offset name=\"o\" id=\"3\" length=\"1\" references=\"id:1\" follownullreference=\"yes\"/>\n" +
                       selfRepeated + " <number name=\"n\" id=\"4\" " + seven + "/>\n</structure>\n"},
        {"outside length", header + "<structure name=\"A\" id=\"10\">\n"
                                    " <structref name=\"inner\" id=\"11\" structure=\"id:10\" repeatmin=\"0\" "
                                    "repeatmax=\"2\"/>\n"
                                    " <number name=\"n\" id=\"12\" type=\"integer\" length=\"7\"/>\n"
                                    " <number name=\"tail\" id=\"13\" type=\"integer\" length=\"h\"/>\n"
                                    "</structure>\n"},
        {"script", "<structure name=\"S0\" id=\"1\">\n" + selfRepeated +
                       " <scriptelement name=\"sc\" id=\"3\"><script name=\"sc\" type=\"Element\">"
                       "<source language=\"Lua\">local a = 1</source></script></scriptelement>\n"
                       " <number name=\"n\" id=\"4\" " +
                       seven + "/>\n</structure>\n"},
        {"unnamed count", "<structure name=\"S0\" id=\"1\" repeatmin=\"0\" repeatmax=\"3\">\n"
                          " <structref name=\"r0\" id=\"2\" structure=\"id:1\"/>\n"
                          " <structref name=\"r1\" id=\"3\" structure=\"id:1\" repeatmax=\"y\"/>\n"
                          " <structref name=\"r2\" id=\"4\" structure=\"id:1\"/>\n"
                          " <number name=\"x\" id=\"5\" " +
                              seven + "/>\n</structure>\n"},
        {"count of three", "<structure name=\"S0\" id=\"1\" repeatmin=\"0\" repeatmax=\"unlimited\">\n"
                           " <structref name=\"r0\" id=\"2\" structure=\"id:20\" repeatmax=\"unlimited\"/>\n"
                           "</structure>\n"
                           "<structure name=\"S1\" id=\"10\" repeatmin=\"0\" repeatmax=\"2\">\n"
                           " <structref name=\"r0\" id=\"11\" structure=\"id:20\" repeatmin=\"0\"/>\n"
                           " <structref name=\"r1\" id=\"12\" structure=\"id:20\"/>\n"
                           " <structref name=\"r2\" id=\"13\" structure=\"id:10\"/>\n"
                           "</structure>\n"
                           "<structure name=\"S2\" id=\"20\" repeatmin=\"1\" repeatmax=\"z + 1\">\n"
                           " <structref name=\"r0\" id=\"21\" structure=\"id:1\" repeatmax=\"3\"/>\n"
                           " <number name=\"z\" id=\"22\" type=\"integer\" length=\"3\" lengthunit=\"bit\"/>\n"
                           " <structref name=\"r2\" id=\"23\" structure=\"id:10\" repeatmin=\"0\" "
                           "repeatmax=\"3\"/>\n"
                           "</structure>\n"},
    };
    if (ScriptingInitialize() != RC_SUCCESS)
        std::fprintf(stderr, "the scripting could not be set up: the script shape fails\n");
    for (const auto &shape : shapes) {
        Outcome o = Run(shape.xml, std::vector<uint8_t>(bytes, 0));
        std::printf("holding itself, %-16s %5zu B %s %8.3f s %10llu mappings %6lld results\n", shape.name, bytes,
                    o.failed ? "FAILED" : "ok    ", o.seconds, static_cast<unsigned long long>(o.mappings), o.results);
        std::fflush(stdout);
    }
}

// Runs one scenario in a child process and hands back what it returns.
template <typename F> double Apart(F scenario)
{
    std::fflush(stdout);
    int channel[2];
    if (pipe(channel) != 0)
        return 0;
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        double result = scenario();
        std::fflush(stdout);
        ssize_t written = write(channel[1], &result, sizeof result);
        _exit(written == sizeof result ? 0 : 1);
    }
    close(channel[1]);
    double result = 0;
    if (child < 0 || read(channel[0], &result, sizeof result) != sizeof result)
        std::fprintf(stderr, "a scenario did not finish\n");
    close(channel[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return result;
}

// Each size maps five times, each in a fresh process; the best counts, so a
// busy machine does not decide the ratio.
void LinearPair()
{
    double small = 1e9, large = 1e9;
    for (int i = 0; i < 5; i++) {
        small = std::min(small, Apart([] { return Linear(125000); }));
        large = std::min(large, Apart([] { return Linear(1000000); }));
    }
    std::printf("linear: 1,000,000 records take %.1f times as long as 125,000\n", large / small);
}

} // namespace

int main(int argc, char **argv)
{
    size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 64;
    if (mib == 0) {
        std::fprintf(
            stderr,
            "usage: mapping_bench [MiB] [flat|chunks|offsets|variable|fanout|recursive|reading|linear|holding ...] "
            "[export]\n");
        return 2;
    }
    std::set<std::string> only(argv + std::min(argc, 2), argv + argc);
    gExport = only.erase("export") > 0;
    auto want = [&only](const char *name) { return only.empty() || only.count(name); };
    size_t bytes = mib << 20;
    // a trace at the failure level only, kept out of the figures
    TRACE_PARAMS params = {nullptr, TRACE_LEVEL_HIGH, nullptr, nullptr};
    TraceInit(nullptr, &params);
    if (want("flat"))
        Apart([bytes] { return Flat(bytes); });
    if (want("chunks"))
        Apart([bytes] { return Chunks(bytes); });
    if (want("offsets"))
        Apart([bytes] { return OffsetTable(bytes); });
    if (want("variable"))
        Apart([bytes] { return Variable(bytes); });
    if (want("fanout")) {
        Apart([] { return FanOut(false); });
        Apart([] { return FanOut(true); });
    }
    if (want("recursive")) {
        Apart([] { return Recursive(64 << 10, false); });
        Apart([] { return Recursive(256, true); });
    }
    if (want("reading")) {
        Apart([] { return Recursive(64 << 10, false, true); });
        Apart([] { return Recursive(256, true, true); });
    }
    if (want("linear"))
        LinearPair();
    if (want("holding")) {
        for (size_t size : {256, 1024})
            Apart([size] {
                HoldingItself(size);
                return 0.0;
            });
    }
    return 0;
}
