// Embedded strings of 8 characters or more (US-ASCII) in 1 GiB of generated
// mixed data through the find worker, against strings -a -n 8 over the same
// file in the same run; both must find the same number of strings.  The
// data: pseudo-random bytes (all 256 values but the tab, which strings(1)
// counts as a character and the search does not) with printable runs of 1 to
// 64 characters between them.
// Usage: find_strings [size in MiB, default 1024]
#include "find_bench_support.h"

#include <cstring>
#include <vector>

using namespace benchfind;

namespace {

void writeMixedFile(const std::string &path, uint64_t size)
{
    const size_t blockSize = 1 << 20;
    XorShift random{0x2545F4914F6CDD1Dull};
    writeGeneratedFile(path, size, blockSize, [&](unsigned char *block, uint64_t, uint64_t) {
        size_t i = 0;
        while (i < blockSize) {
            // Binary bytes, then a run of text.
            const size_t binary = std::min<size_t>(blockSize - i, random.next() % 4096);
            for (size_t k = 0; k < binary; ++k) {
                const unsigned char b = static_cast<unsigned char>(random.next() >> 56);
                block[i++] = b == '\t' ? '\n' : b;
            }
            const size_t text = std::min<size_t>(blockSize - i, 1 + random.next() % 64);
            for (size_t k = 0; k < text; ++k)
                block[i++] = static_cast<unsigned char>(0x20 + (random.next() >> 40) % 95);
        }
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string path = scratchFile("mixed.bin");
    writeMixedFile(path, size);

    // strings first: its count and first offset check the worker's hits.
    std::string count, first;
    timedCommand("strings -a -n 8 '" + path + "' | wc -l", &count);
    timedCommand("strings -a -t d -n 8 '" + path + "' | head -n 1", &first);
    const uint64_t expected = std::strtoull(count.c_str(), nullptr, 10);
    const uint64_t firstAt = std::strtoull(first.c_str(), nullptr, 10);
    const std::string command = "strings -a -n 8 '" + path + "' >/dev/null";
    const double stringsTime = bestOfThree([&] { return timedCommand(command); });

    ByteArray *array = openFile(path);
    FindWorker::stringsSettings settings;
    settings.minimumLength = 8;
    settings.andLonger = true;
    settings.encoding = QStringLiteral("US-ASCII");
    const Search best = fastestOfThree(
        array, [&](FindWorker &w) { w.findStrings(settings); },
        [&](const Search &s) -> const char * {
            if (s.hits == expected && (!s.hits || s.first.pos == firstAt))
                return nullptr;
            std::fprintf(stderr, "worker: %u strings, first at %llu; strings(1): %llu, first at %llu\n", s.hits,
                         static_cast<unsigned long long>(s.first.pos), static_cast<unsigned long long>(expected),
                         static_cast<unsigned long long>(firstAt));
            return "the worker's strings differ from strings(1)";
        });
    ByteArrayDestroy(array);

    std::printf("find_strings: %llu MiB generated mixed data (page cache warm), US-ASCII, 8 or more, %u strings\n",
                static_cast<unsigned long long>(mib), best.hits);
    printRate("FindWorker::findStrings", best.seconds, size);
    printRate("  (its CPU time)", best.cpuSeconds, size);
    printRate("strings -a -n 8", stringsTime, size);
    std::remove(path.c_str());
    return 0;
}
