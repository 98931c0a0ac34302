// Filling most of a 4 GiB sparse file with a short pattern: the time, the
// pieces made, and the peak resident memory before and after (the fill must
// not hold the range in memory), then one pass reading the whole array.
// Usage: bytearray_fill [file size in MiB, default 4096]
#include "bytes_bench_support.h"

#include <fstream>

using namespace benchbytes;

namespace {

// Peak resident memory of the process so far, in KiB.
long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
    const uint64_t size = mib << 20;
    const std::string dir = ScratchDir(), path = dir + "/sparse";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || ftruncate(fileno(f), static_cast<off_t>(size)) != 0) {
            std::perror(path.c_str());
            return 1;
        }
        std::fclose(f);
    }
    ByteArray *array = OpenArray(path);
    const char pattern[] = "Trellan-9";
    const BYTEARRAYRANGE range = {100, size - 300};
    const long peakBefore = PeakKiB();
    double start = Now();
    if (ByteArrayFillRange(array, &range, pattern, 9) != RC_SUCCESS) {
        std::fprintf(stderr, "fill failed\n");
        return 1;
    }
    const double fillTime = Now() - start;
    const long peakAfter = PeakKiB();
    uint64_t pieces = 0;
    ByteArrayQueryPieceCount(array, &pieces);

    // Every byte read once through a view, a few checked.
    ByteView *view = nullptr;
    ByteViewCreate(&view, array);
    start = Now();
    uint64_t wrong = 0;
    for (uint64_t at = 0; at < size;) {
        const BYTEARRAYRANGE chunk = {at, std::min<uint64_t>(size - at, BYTEVIEW_DEFAULT_WINDOW)};
        const uint8_t *bytes = nullptr;
        if (ByteViewAccess(view, &chunk, &bytes) != RC_SUCCESS) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        for (uint64_t k = 0; k < chunk.len; k += 4093) {
            const uint64_t pos = at + k;
            const uint8_t want = pos < range.pos || pos >= range.pos + range.len
                                     ? 0
                                     : static_cast<uint8_t>(pattern[(pos - range.pos) % 9]);
            wrong += bytes[k] != want;
        }
        at += chunk.len;
    }
    const double readTime = Now() - start;
    ByteViewDestroy(view);

    std::printf("bytearray_fill: %llu MiB sparse file, fill of %llu bytes with a 9-byte pattern\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(range.len));
    std::printf("%-30s %10.3f s\n", "ByteArrayFillRange", fillTime);
    std::printf("%-30s %10llu\n", "pieces after the fill", static_cast<unsigned long long>(pieces));
    std::printf("%-30s %10.1f MiB\n", "peak resident before the fill", peakBefore / 1024.0);
    std::printf("%-30s %10.1f MiB\n", "peak resident after the fill", peakAfter / 1024.0);
    std::printf("%-30s %10.3f s %6.2f GB/s (%llu sampled bytes wrong)\n", "read through a view", readTime,
                size / readTime / 1e9, static_cast<unsigned long long>(wrong));
    std::printf("%-30s %10.1f MiB\n", "peak resident at the end", PeakKiB() / 1024.0);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return wrong ? 1 : 0;
}
