// Timed driver for the structure mapper on generated files: a flat array of
// 32-bit records, PNG-like chunks with per-iteration lengths, an offset table
// pointing to shuffled targets, a variable-order structure whose first nine
// alternatives fail, and the linearity of length look-ups by name.
//
// Usage: mapping_bench [MiB per input, default 64] [scenario ...] [export]
// With "export" every mapping is also exported as text and as XML.
// Number and offset elements are read by a big-endian reader of this driver
// (their element kinds are built separately); everything else is the product.
#include "bytearray.h"
#include "element.h"
#include "elementstructure.h"
#include "gio.h"
#include "log.h"
#include "mapperinternal.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "trace.h"
#include "value.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::set<StructureElement *> gNumbers;
std::map<StructureElement *, HSTRUCTURE> gOffsetTargets;

RC ReadNumber(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
              Value **value, int64_t *length, bool *outOfData, bool *enabled) {
    if (!gNumbers.count(element))
        return StructureElementReadValue(mapper, element, position, available, value, length, outOfData, enabled);
    *value = nullptr;
    *length = 0;
    *outOfData = available < 32;
    if (*outOfData)
        return RC_SUCCESS;
    ByteView *view = nullptr;
    StructureMapperQueryCurrentByteView(mapper, &view);
    BYTEARRAYRANGE range = {static_cast<uint64_t>(position), 32};
    const uint8_t *data = nullptr;
    uint64_t count = 0;
    RC rc = ByteViewAccessBits(view, &range, 3, &data, &count);
    if (rc != RC_SUCCESS)
        return rc;
    uint32_t n = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    ValueCreate(value);
    ValueSetNumberUnsigned(*value, n);
    *length = 32;
    return RC_SUCCESS;
}

RC OffsetStructure(StructureElement *e, HSTRUCTURE *s) {
    *s = gOffsetTargets[e];
    return RC_SUCCESS;
}
RC NoElement(StructureElement *, StructureElement **s) {
    *s = nullptr;
    return RC_SUCCESS;
}
RC NoFollow(StructureElement *, bool *f) {
    *f = false;
    return RC_SUCCESS;
}
RC NoExpression(StructureElement *, Expression **x) {
    *x = nullptr;
    return RC_SUCCESS;
}
RC NoAdditional(StructureElement *, Expression **x, int64_t *n) {
    *x = nullptr;
    *n = 0;
    return RC_SUCCESS;
}

MAPPER_KIND_ACCESS Kinds() {
    MAPPER_KIND_ACCESS k = MapperDefaultKindAccess;
    k.readValue = ReadNumber;
    k.numberValueExpression = NoExpression;
    k.offsetReferencedStructure = OffsetStructure;
    k.offsetReferencedSizeElement = NoElement;
    k.offsetRelativeTo = NoElement;
    k.offsetFollowNullReference = NoFollow;
    k.offsetValueExpression = NoExpression;
    k.offsetAdditional = NoAdditional;
    return k;
}

HSTRING Text(const char *text) {
    HSTRING s = nullptr;
    StringCreateFromUtf8String(&s, nullptr, text);
    return s;
}

struct Grammar {
    HGRAMMAR g = nullptr;
    Grammar() {
        gNumbers.clear();
        gOffsetTargets.clear();
        GrammarCreate(&g, nullptr);
    }
    ~Grammar() { GrammarDestroy(g); }
    HSTRUCTURE Structure(const char *name, bool start = false) {
        HSTRUCTURE s = nullptr;
        StructureCreate(&s, g);
        HSTRING n = Text(name);
        StructureSetName(s, n);
        StringDestroy(n);
        GrammarAddNode(g, s);
        if (start)
            GrammarSetStartNode(g, s);
        StructureDestroy(s);
        return s;
    }
    StructureElement *Add(HSTRUCTURE s, STRUCTURE_ELEMENT_TYPE kind, const char *name) {
        StructureElement *e = nullptr;
        HSTRING n = Text(name);
        StructureElementCreate(&e, kind, n, true);
        StringDestroy(n);
        int32_t index = 0;
        StructureAppendElement(s, e, &index);
        StructureElementDestroy(e);
        return e;
    }
    StructureElement *Number(HSTRUCTURE s, const char *name) {
        StructureElement *e = Add(s, ELEMENT_NUMBER, name);
        gNumbers.insert(e);
        return e;
    }
    StructureElement *Binary(HSTRUCTURE s, const char *name, int64_t bytes, const char *expression = nullptr) {
        StructureElement *e = Add(s, ELEMENT_BINARY, name);
        HSTRING text = expression ? Text(expression) : nullptr;
        StructureElementSetLength(e, bytes, text, LENGTH_UNIT_BYTES);
        if (text)
            StringDestroy(text);
        return e;
    }
    StructureElement *Embed(HSTRUCTURE s, HSTRUCTURE inner) {
        StructureElement *e = nullptr;
        StructureElementStructureCreate(&e, inner);
        int32_t index = 0;
        StructureAppendElement(s, e, &index);
        StructureElementDestroy(e);
        return e;
    }
};

void Put32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    out[at] = uint8_t(v >> 24);
    out[at + 1] = uint8_t(v >> 16);
    out[at + 2] = uint8_t(v >> 8);
    out[at + 3] = uint8_t(v);
}

size_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

RC CountResult(HPARSINGRESULT result, void *context) {
    if (result)
        ++*static_cast<long long *>(context);
    return RC_SUCCESS;
}

bool gExport = false;

// Exports the results as text and as XML into a scratch file and reports the
// throughput of each.
void ExportBoth(HPARSINGRESULTS results) {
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
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        GioDestroy(stream);
        struct stat info = {};
        stat(path, &info);
        double mb = double(info.st_size) / 1e6;
        std::printf("  export %-4s %8.1f MB %8.3f s %7.1f MB/s%s\n", f.name, mb, seconds, mb / seconds,
                    rc == RC_SUCCESS ? "" : " (failed)");
        unlink(path);
    }
}

struct Outcome {
    double seconds = 0;
    long long results = 0;
    double bytesPerResult = 0;
    bool failed = true;
};

// Writes the bytes to a file and maps the grammar over it through a file storage.
Outcome Run(HGRAMMAR grammar, const std::vector<uint8_t> &bytes) {
    Outcome outcome;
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
    static MAPPER_KIND_ACCESS kinds = Kinds();
    StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src);
    StructureMapperSetKindAccess(mapper, &kinds);
    HPARSINGRESULTS results = nullptr;
    ResultsCreate(&results);
    size_t before = ResidentBytes();
    auto started = std::chrono::steady_clock::now();
    RC rc = StructureMapperProcessFile(mapper, results, &outcome.failed);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t after = ResidentBytes();
    if (rc != RC_SUCCESS)
        std::fprintf(stderr, "mapping returned %d\n", rc);
    ResultsWalk(results, CountResult, &outcome.results, true);
    if (gExport)
        ExportBoth(results);
    outcome.bytesPerResult = outcome.results ? double(after > before ? after - before : 0) / outcome.results : 0;
    ResultsDestroy(results);
    StructureMapperDestroy(mapper);
    LogSrcDestroy(src);
    LogDestroy(log);
    ByteArrayDestroy(array);
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    unlink(path);
    return outcome;
}

void Report(const char *name, const Outcome &o) {
    std::printf("%-16s %s %8.3f s %11lld results %6.2f M results/s %7.1f bytes/result\n", name,
                o.failed ? "FAILED" : "ok    ", o.seconds, o.results, o.results / o.seconds / 1e6, o.bytesPerResult);
    std::fflush(stdout);
}

// file { rec* { v: 32 bits } }
void Flat(size_t bytes) {
    Grammar g;
    HSTRUCTURE file = g.Structure("file", true);
    HSTRUCTURE rec = g.Structure("rec");
    StructureSetRepeatMax(rec, UINT64_MAX, nullptr);
    g.Number(rec, "v");
    g.Embed(file, rec);
    std::vector<uint8_t> data(bytes / 4 * 4);
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        Put32(data, i, static_cast<uint32_t>(i));
    Report("flat", Run(g.g, data));
}

// file { chunk* (length len + 12) { len, type[4], data[len], crc[4] } }
void Chunks(size_t bytes) {
    Grammar g;
    HSTRUCTURE file = g.Structure("file", true);
    HSTRUCTURE chunk = g.Structure("chunk");
    StructureSetRepeatMax(chunk, UINT64_MAX, nullptr);
    HSTRING length = Text("len + 12");
    StructureSetLength(chunk, 0, length, LENGTH_UNIT_BYTES);
    StringDestroy(length);
    g.Number(chunk, "len");
    g.Binary(chunk, "type", 4);
    g.Binary(chunk, "data", 0, "len");
    g.Binary(chunk, "crc", 4);
    g.Embed(file, chunk);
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
    Report("chunks", Run(g.g, data));
}

// file { table { ptr* (count entries) } } with each ptr pointing to a target { v }
void OffsetTable(size_t bytes) {
    Grammar g;
    HSTRUCTURE file = g.Structure("file", true);
    HSTRUCTURE table = g.Structure("table");
    HSTRUCTURE target = g.Structure("target");
    g.Number(target, "v");
    StructureElement *ptr = g.Add(table, ELEMENT_OFFSET, "ptr");
    gNumbers.insert(ptr);
    gOffsetTargets[ptr] = target;
    StructureSetRepeatMax(table, UINT64_MAX, nullptr);
    g.Embed(file, table);
    size_t entries = std::min<size_t>(bytes / 8, 1000000);
    std::vector<uint8_t> data(entries * 8);
    std::vector<uint32_t> order(entries);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    for (size_t i = 0; i < entries; i++) {
        Put32(data, i * 4, static_cast<uint32_t>(entries * 4 + order[i] * 4));
        Put32(data, entries * 4 + i * 4, static_cast<uint32_t>(i));
    }
    StructureSetRepeatMax(table, entries, nullptr);
    Report("offsets", Run(g.g, data));
}

// file { any* (variable order: ten tags, the data always matches the last) }
void Variable(size_t bytes) {
    Grammar g;
    HSTRUCTURE file = g.Structure("file", true);
    HSTRUCTURE any = g.Structure("any");
    StructureSetOrder(any, ORDER_VARIABLE);
    StructureSetRepeatMax(any, UINT64_MAX, nullptr);
    for (int tag = 1; tag <= 10; tag++) {
        std::string name = "tag" + std::to_string(tag);
        StructureElement *e = g.Number(any, name.c_str());
        StructureElementSetRepeatMin(e, 0, nullptr);
        StructureElementSetMustMatch(e, true);
        Value *v = nullptr;
        ValueCreate(&v);
        ValueSetNumberUnsigned(v, tag);
        StructureElementAddFixedValue(e, v);
        ValueDestroy(v);
    }
    g.Embed(file, any);
    std::vector<uint8_t> data(bytes / 4 * 4);
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        Put32(data, i, 10);
    Report("variable", Run(g.g, data));
}

// header { size } then records that each look the size up by name
double Linear(size_t records) {
    Grammar g;
    HSTRUCTURE file = g.Structure("file", true);
    HSTRUCTURE header = g.Structure("header");
    g.Number(header, "size");
    HSTRUCTURE rec = g.Structure("rec");
    HSTRING length = Text("prev.size");
    StructureSetLength(rec, 0, length, LENGTH_UNIT_BYTES);
    StringDestroy(length);
    g.Number(rec, "v");
    g.Embed(file, header);
    StructureElement *each = g.Embed(file, rec);
    StructureElementSetRepeatMax(each, -1, nullptr);
    std::vector<uint8_t> data(4 + records * 8);
    Put32(data, 0, 8);
    Outcome o = Run(g.g, data);
    char name[64];
    std::snprintf(name, sizeof name, "linear %zu", records);
    Report(name, o);
    return o.seconds;
}

} // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 64;
    if (mib == 0) {
        std::fprintf(stderr, "usage: mapping_bench [MiB] [flat|chunks|offsets|variable|linear ...]\n");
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
        Flat(bytes);
    if (want("chunks"))
        Chunks(bytes);
    if (want("offsets"))
        OffsetTable(bytes);
    if (want("variable"))
        Variable(bytes);
    if (want("linear")) {
        double small = Linear(125000);
        double large = Linear(1000000);
        std::printf("linear: 1,000,000 records take %.1f times as long as 125,000\n", large / small);
    }
    return 0;
}
