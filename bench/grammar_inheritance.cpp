// Reading, writing, reading again and mapping a grammar of inheritance
// chains: N structures, each extending the one before and adding one
// number, so that structure K holds K - 1 derived elements and the chain
// builds N (N - 1) / 2 of them.  With "reverse" every structure comes before
// the one it extends; with "nested" each structure also holds a structure
// of its own (with a number), which its children derive too.  Prints the
// derived elements, each step's time, the time per thousand derived
// elements and the peak memory, or how soon a chain past the reader's bound
// on derived elements is refused.  The time per derived element should stay
// flat as N grows (about a second for N = 1000).
// Usage: grammar_inheritance [N, default 1000] [forward|reverse] [plain|nested]
#include "bytearray.h"
#include "element.h"
#include "elementstructure.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "trace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long g_traced = 0;

// Failures reported on the way: the first few shown, all counted.
RC TraceLine(void *, const char *format, va_list args)
{
    if (++g_traced <= 5) {
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
    }
    return RC_SUCCESS;
}

std::string Chain(int count, bool reverse, bool nested)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1\"><grammar name=\"chain\" start=\"s" +
        std::to_string(count) + "\">\n";
    for (int i = 0; i < count; i++) {
        const int k = reverse ? count - i : i + 1;
        const std::string n = std::to_string(k);
        text += "<structure name=\"s" + n + "\"" + (k > 1 ? " extends=\"s" + std::to_string(k - 1) + "\"" : "") +
                "><number name=\"n" + n + "\" length=\"1\" type=\"integer\"/>";
        if (nested)
            text += "<structure name=\"inner" + n + "\"><number name=\"m" + n + "\" length=\"1\"/></structure>";
        text += "</structure>\n";
    }
    return text + "</grammar></tgrm>\n";
}

std::string Temporary(const std::string &text)
{
    char path[] = "/tmp/trellan-inheritance-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? path : "";
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

HSTRING Text(const std::string &text)
{
    HSTRING string = nullptr;
    StringCreateFromUtf8String(&string, nullptr, text.c_str());
    return string;
}

// Elements at any depth whose parent element is set: what the inheritance built.
long long Derived(HSTRUCTURE structure, int depth)
{
    int32_t count = 0;
    long long derived = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        StructureElement *parent = nullptr;
        HSTRUCTURE nested = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        StructureQueryElementByIndex(structure, i, &element);
        StructureElementQueryParent(element, &parent);
        derived += parent != nullptr;
        StructureElementQueryType(element, &kind);
        if (kind == ELEMENT_STRUCTURE && depth < 64 && StructureElementStructureQueryStructure(element, &nested) == 0 &&
            nested)
            derived += Derived(nested, depth + 1);
    }
    return derived;
}

long long Derived(HGRAMMAR grammar)
{
    int32_t count = 0;
    long long derived = 0;
    GrammarQueryNodeCount(grammar, &count);
    for (int32_t i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        GrammarQueryNodeByIndex(grammar, i, &node);
        derived += Derived(node, 0);
    }
    return derived;
}

bool Read(const std::string &path, HGRAMMAR *grammar, double *seconds)
{
    HSTRING name = Text(path);
    GrammarCreate(grammar, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const RC rc = GrammarReadFromFile(*grammar, nullptr, name, nullptr, nullptr, false);
    *seconds = Since(start);
    StringDestroy(name);
    if (rc != RC_SUCCESS)
        std::fprintf(stderr, "reading %s failed: %d\n", path.c_str(), rc);
    return rc == RC_SUCCESS;
}

// Maps the grammar's start structure over as many zero bytes as it has numbers.
bool Map(HGRAMMAR grammar, int64_t size, long long *results, double *seconds)
{
    ByteArray *array = nullptr;
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS mapped = nullptr;
    Log *log = nullptr;
    LogSrc *src = nullptr;
    bool failed = false;
    std::string zeros(static_cast<size_t>(size), '\0');
    RC rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayInsertBytes(array, 0, zeros.data(), static_cast<uint64_t>(size));
    if (rc == RC_SUCCESS)
        rc = LogCreate(&log);
    if (rc == RC_SUCCESS)
        rc = LogSrcCreate(&src);
    if (rc == RC_SUCCESS)
        rc = LogAttachSrc(log, src);
    if (rc == RC_SUCCESS)
        rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src);
    if (rc == RC_SUCCESS)
        rc = ResultsCreate(&mapped);
    const auto start = std::chrono::steady_clock::now();
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessFile(mapper, mapped, &failed);
    *seconds = Since(start);
    int64_t counted = 0;
    if (rc == RC_SUCCESS)
        ResultsQueryResultCount(mapped, &counted);
    *results = counted;
    if (mapped)
        ResultsDestroy(mapped);
    if (mapper)
        StructureMapperDestroy(mapper);
    if (src)
        LogSrcDestroy(src);
    if (log)
        LogDestroy(log);
    if (array)
        ByteArrayDestroy(array);
    return rc == RC_SUCCESS && !failed;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool reverse = argc > 2 && std::strcmp(argv[2], "reverse") == 0;
    const bool nested = argc > 3 && std::strcmp(argv[3], "nested") == 0;
    if (count < 1) {
        std::fprintf(stderr, "usage: grammar_inheritance [N] [forward|reverse] [plain|nested]\n");
        return 2;
    }
    TRACE_PARAMS params = {nullptr, TRACE_LEVEL_HIGH, TraceLine, nullptr};
    TraceInit(nullptr, &params);
    const std::string text = Chain(count, reverse, nested);
    const std::string path = Temporary(text);
    const std::string written = Temporary("");
    if (path.empty() || written.empty())
        return 1;
    HGRAMMAR grammar = nullptr;
    HGRAMMAR again = nullptr;
    double read = 0, write = 0, reread = 0, map = 0;
    long long derived = 0, results = 0;
    bool ok = Read(path, &grammar, &read);
    if (!ok) {
        // past the reader's bound on derived elements: how soon it says so
        struct rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("chain %d %s%s: refused after %.3f s; peak %ld MiB\n", count, reverse ? "reverse" : "forward",
                    nested ? " nested" : "", read, usage.ru_maxrss / 1024);
        GrammarDestroy(grammar);
        unlink(path.c_str());
        unlink(written.c_str());
        TraceExit(nullptr);
        return 3;
    }
    derived = Derived(grammar);
    HSTRING name = Text(written);
    const auto start = std::chrono::steady_clock::now();
    ok = GrammarWriteToFile(grammar, nullptr, name, false) == RC_SUCCESS;
    write = Since(start);
    StringDestroy(name);
    ok = ok && Read(written, &again, &reread);
    if (ok && Derived(again) != derived) {
        std::fprintf(stderr, "read again: %lld derived elements, not %lld\n", Derived(again), derived);
        ok = false;
    }
    ok = ok && Map(again, nested ? 2 * count : count, &results, &map);
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %d %s%s: %lld derived elements (%zu bytes); read %.3f s, write %.3f s, read again %.3f s, "
                "map %.3f s (%lld results); %.2f ms per 1000 derived; peak %ld MiB; %lld failures traced\n",
                ok ? "chain" : "FAILED", count, reverse ? "reverse" : "forward", nested ? " nested" : "", derived,
                text.size(), read, write, reread, map, results,
                derived ? (read + write + reread) * 1e6 / static_cast<double>(derived) : 0.0, usage.ru_maxrss / 1024,
                g_traced);
    if (grammar)
        GrammarDestroy(grammar);
    if (again)
        GrammarDestroy(again);
    unlink(path.c_str());
    unlink(written.c_str());
    TraceExit(nullptr);
    return ok ? 0 : 1;
}
