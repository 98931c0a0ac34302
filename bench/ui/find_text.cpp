// Find of a 16-byte text in a generated 1 GiB file through the find worker
// (snapshot, worker thread, hit collection, results delivered to the GUI
// thread), against grep -c -F over the same file in the same run.  The page
// cache is warm for both.  Aim: 2 GB/s or more.
// Usage: find_text [size in MiB, default 1024]
#include "find_bench_support.h"

#include <cstring>
#include <vector>

using namespace benchfind;

namespace {

const char kNeedle[] = "TrellanNeedle16B";

// Pseudo-random bytes with the needle at the given places.
void writeFile(const std::string &path, uint64_t size, const std::vector<uint64_t> &places)
{
    const size_t blockSize = 1 << 20;
    XorShift random{0x9E3779B97F4A7C15ull};
    writeGeneratedFile(path, size, blockSize, [&](unsigned char *block, uint64_t done, uint64_t n) {
        for (size_t k = 0; k < blockSize; k += 8) {
            const uint64_t word = random.next();
            std::memcpy(block + k, &word, 8);
        }
        for (uint64_t at : places)
            if (at >= done && at + 16 <= done + n)
                std::memcpy(block + (at - done), kNeedle, 16);
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string path = scratchFile("text.bin");
    // One hit near the start, one in the middle, one at the very end: the
    // whole file is always scanned.
    const std::vector<uint64_t> places = {4096, size / 2 + 3, size - 16};
    writeFile(path, size, places);

    ByteArray *array = openFile(path);
    QString hex;
    for (const char c : std::string(kNeedle))
        hex += QString::asprintf("%02X ", static_cast<unsigned char>(c));
    const Search best = fastestOfThree(
        array, [&](FindWorker &w) { w.findText(hex); },
        [&](const Search &s) -> const char * {
            if (s.hits != places.size() || s.first.pos != places.front() || s.last.pos != places.back())
                return "the worker's hits are wrong";
            return nullptr;
        });
    ByteArrayDestroy(array);

    const std::string grep = "LC_ALL=C grep -c -F -e " + std::string(kNeedle) + " '" + path + "'";
    std::string count;
    const double grepTime = bestOfThree([&] { return timedCommand(grep, &count); });
    if (std::strtoull(count.c_str(), nullptr, 10) != places.size())
        fail("grep counted other lines");

    std::printf("find_text: %llu MiB generated file (page cache warm), 16-byte text, %u hits\n",
                static_cast<unsigned long long>(mib), best.hits);
    printRate("FindWorker::findText", best.seconds, size);
    printRate("  (its CPU time)", best.cpuSeconds, size);
    printRate("grep -c -F", grepTime, size);
    std::printf("aim 2 GB/s: %s\n", size / best.seconds / 1e9 >= 2.0 ? "met" : "MISSED");
    std::remove(path.c_str());
    return 0;
}
