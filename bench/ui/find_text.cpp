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
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write the generated file");
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        for (uint64_t at : places)
            if (at >= done && at + 16 <= done + n)
                std::memcpy(reinterpret_cast<char *>(block.data()) + (at - done), kNeedle, 16);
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
    const std::string path = scratchFile("text.bin");
    // One hit near the start, one in the middle, one at the very end: the
    // whole file is always scanned.
    const std::vector<uint64_t> places = {4096, size / 2 + 3, size - 16};
    writeFile(path, size, places);

    ByteArray *array = openFile(path);
    QString hex;
    for (const char c : std::string(kNeedle))
        hex += QString::asprintf("%02X ", static_cast<unsigned char>(c));
    Search best;
    best.seconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Search s = searchThroughWorker(array, [&](FindWorker &w) { w.findText(hex); });
        if (s.hits != places.size() || s.first.pos != places.front() || s.last.pos != places.back())
            fail("the worker's hits are wrong");
        if (s.seconds < best.seconds)
            best = s;
    }
    ByteArrayDestroy(array);

    const std::string grep = "LC_ALL=C grep -c -F -e " + std::string(kNeedle) + " '" + path + "'";
    std::string count;
    const double grepTime = bestOfThree([&] { return timedCommand(grep, &count); });
    if (std::strtoull(count.c_str(), nullptr, 10) != places.size())
        fail("grep counted other lines");

    std::printf("find_text: %llu MiB generated file (page cache warm), 16-byte text, %u hits\n",
                static_cast<unsigned long long>(mib), best.hits);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "FindWorker::findText", best.seconds, size / best.seconds / 1e9);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "  (its CPU time)", best.cpuSeconds, size / best.cpuSeconds / 1e9);
    std::printf("%-28s %8.3f s %7.2f GB/s\n", "grep -c -F", grepTime, size / grepTime / 1e9);
    std::printf("aim 2 GB/s: %s\n", size / best.seconds / 1e9 >= 2.0 ? "met" : "MISSED");
    std::remove(path.c_str());
    return 0;
}
