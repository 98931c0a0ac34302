// Sequential reads of a 1 GiB file through ByteViewAccess in 1, 16 and 4096
// byte steps, against pread of the same file in 1 MiB blocks in the same run;
// then 16-byte steps that sum every byte against pread that sums every byte,
// so that both sides do the work a reader of the bytes does.
// Usage: byteview_read [size in MiB, default 1024]
#include "bytes_bench_support.h"

#include <fcntl.h>

#include <algorithm>

using namespace benchbytes;

namespace {

// touch: 0 reads one byte per block; n > 0 also reads the first byte of
// every n-byte element, the work the view's reader does.
double preadPass(const std::string &path, uint64_t size, uint64_t *sum, uint64_t touch = 0)
{
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> block(1 << 20);
    const double start = Now();
    for (uint64_t at = 0; at < size;) {
        const ssize_t got = pread(fd, block.data(), block.size(), static_cast<off_t>(at));
        if (got <= 0)
            break;
        *sum += block[0];
        if (touch)
            for (ssize_t i = 0; i < got; i += static_cast<ssize_t>(touch))
                *sum += block[static_cast<size_t>(i)];
        at += static_cast<uint64_t>(got);
    }
    const double seconds = Now() - start;
    close(fd);
    return seconds;
}

double viewPass(ByteArray *array, uint64_t size, uint64_t step, uint64_t *sum, uint64_t readAhead,
                bool everyByte = false)
{
    ByteView *view = nullptr;
    ByteViewCreate(&view, array);
    ByteViewSetReadAhead(view, readAhead);
    const double start = Now();
    for (uint64_t at = 0; at + step <= size; at += step) {
        const BYTEARRAYRANGE range = {at, step};
        const uint8_t *p = nullptr;
        if (ByteViewAccess(view, &range, &p)) {
            std::fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(at));
            std::exit(1);
        }
        if (everyByte)
            for (uint64_t i = 0; i < step; ++i)
                *sum += p[i];
        else
            *sum += p[0];
    }
    const double seconds = Now() - start;
    ByteViewDestroy(view);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string dir = ScratchDir(), path = dir + "/data";
    WriteRandomFile(path, size, 42);
    ByteArray *array = OpenArray(path);
    uint64_t sum = 0;
    // Warm the page cache once so that every pass reads from memory.
    preadPass(path, size, &sum);
    // Best of three for every figure: other work on the machine only adds.
    auto best = [](auto pass) {
        double t = pass();
        for (int i = 0; i < 2; ++i)
            t = std::min(t, pass());
        return t;
    };
    const double base = best([&] { return preadPass(path, size, &sum); });
    std::printf("file %llu MiB (page cache warm)\n", static_cast<unsigned long long>(mib));
    std::printf("%-28s %8.3f s %8.0f MB/s\n", "pread 1 MiB blocks", base, size / base / 1e6);
    const double touched = best([&] { return preadPass(path, size, &sum, 16); });
    std::printf("%-28s %8.3f s %8.0f MB/s\n", "pread + 1 byte per 16", touched, size / touched / 1e6);
    for (uint64_t readAhead : {uint64_t(64) << 10, uint64_t(256) << 10, BYTEVIEW_DEFAULT_READ_AHEAD}) {
        std::printf("read-ahead %llu KiB\n", static_cast<unsigned long long>(readAhead >> 10));
        for (uint64_t step : {1ull, 16ull, 4096ull}) {
            const double t = best([&] { return viewPass(array, size, step, &sum, readAhead); });
            std::printf("ByteViewAccess %4llu-byte steps %7.3f s %8.0f MB/s  (%.2f of pread, %.2f of pread+touch)\n",
                        static_cast<unsigned long long>(step), t, size / t / 1e6, base / t, touched / t);
        }
    }
    const double every = best([&] { return preadPass(path, size, &sum, 1); });
    std::printf("%-28s %8.3f s %8.0f MB/s\n", "pread + every byte summed", every, size / every / 1e6);
    const double viewEvery =
        best([&] { return viewPass(array, size, 16, &sum, BYTEVIEW_DEFAULT_READ_AHEAD, true); });
    std::printf("ByteViewAccess 16-byte steps, every byte summed %7.3f s %8.0f MB/s  (%.2f of pread + every byte)\n",
                viewEvery, size / viewEvery / 1e6, every / viewEvery);
    std::printf("checksum %llu\n", static_cast<unsigned long long>(sum));
    ByteArrayDestroy(array);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
