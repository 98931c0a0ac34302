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
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write the generated file");
    std::vector<unsigned char> block(1 << 20);
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (uint64_t done = 0; done < size;) {
        size_t i = 0;
        while (i < block.size()) {
            // Binary bytes, then a run of text.
            const size_t binary = std::min<size_t>(block.size() - i, next() % 4096);
            for (size_t k = 0; k < binary; ++k) {
                const unsigned char b = static_cast<unsigned char>(next() >> 56);
                block[i++] = b == '\t' ? '\n' : b;
            }
            const size_t text = std::min<size_t>(block.size() - i, 1 + next() % 64);
            for (size_t k = 0; k < text; ++k)
                block[i++] = static_cast<unsigned char>(0x20 + (next() >> 40) % 95);
        }
        const uint64_t n = std::min<uint64_t>(size - done, block.size());
        if (std::fwrite(block.data(), 1, n, f) != n)
            fail("cannot write the generated file");
        done += n;
    }
    if (std::fclose(f) != 0)
        fail("cannot write the generated file");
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
    Search best;
    best.seconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Search s = searchThroughWorker(array, [&](FindWorker &w) { w.findStrings(settings); });
        if (s.hits != expected || (s.hits && s.first.pos != firstAt)) {
            std::fprintf(stderr, "worker: %u strings, first at %llu; strings(1): %llu, first at %llu\n", s.hits,
                         static_cast<unsigned long long>(s.first.pos), static_cast<unsigned long long>(expected),
                         static_cast<unsigned long long>(firstAt));
            fail("the worker's strings differ from strings(1)");
        }
        if (s.seconds < best.seconds)
            best = s;
    }
    ByteArrayDestroy(array);

    std::printf("find_strings: %llu MiB generated mixed data (page cache warm), US-ASCII, 8 or more, %u strings\n",
                static_cast<unsigned long long>(mib), best.hits);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "FindWorker::findStrings", best.seconds, size / best.seconds / 1e9);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "  (its CPU time)", best.cpuSeconds, size / best.cpuSeconds / 1e9);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "strings -a -n 8", stringsTime, size / stringsTime / 1e9);
    std::remove(path.c_str());
    return 0;
}
