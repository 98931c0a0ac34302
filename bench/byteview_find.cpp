// Find of a 16-byte pattern in a 1 GiB file through ByteViewFind, against
// memmem over the same file read with pread and grep -c -F, in one run.
// Usage: byteview_find [size in MiB, default 1024]
#include "bytes_bench_support.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

using namespace benchbytes;

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    const std::string dir = ScratchDir(), path = dir + "/data";
    WriteRandomFile(path, size, 7);
    // The pattern near the end, so that every search scans the whole file.
    const char pattern[] = "TrellanNeedle16B";
    const uint64_t planted = size - 1000;
    {
        FILE *f = std::fopen(path.c_str(), "r+b");
        fseeko(f, static_cast<off_t>(planted), SEEK_SET);
        std::fwrite(pattern, 1, 16, f);
        std::fclose(f);
    }
    auto best = [](auto pass) {
        double t = pass();
        for (int i = 0; i < 2; ++i)
            t = std::min(t, pass());
        return t;
    };

    ByteArray *array = OpenArray(path);
    FIND_PARAMS params;
    FindParamsInit(&params);
    params.type = FIND_TYPE_TEXT;
    GrowArrayAppend(&params.pattern, pattern, 16);
    params.start = 0;
    params.length = size;
    BYTEARRAYRANGE hit = {0, 0};
    bool found = false;
    const double view = best([&] {
        ByteView *v = nullptr;
        ByteViewCreate(&v, array);
        const double start = Now();
        if (ByteViewFind(v, &params, &hit, &found) || !found || hit.pos != planted) {
            std::fprintf(stderr, "find failed\n");
            std::exit(1);
        }
        const double t = Now() - start;
        ByteViewDestroy(v);
        return t;
    });

    // memmem over windows of the view's size read with pread (overlapping by
    // 15 bytes), into a buffer made once.
    const uint64_t window = BYTEVIEW_DEFAULT_WINDOW;
    std::vector<char> buffer(window);
    const double plain = best([&] {
        const int fd = open(path.c_str(), O_RDONLY);
        const double start = Now();
        uint64_t at = 0, where = UINT64_MAX;
        while (at < size && where == UINT64_MAX) {
            const ssize_t got = pread(fd, buffer.data(), window, static_cast<off_t>(at));
            if (got < 16)
                break;
            const void *p = memmem(buffer.data(), static_cast<size_t>(got), pattern, 16);
            if (p)
                where = at + static_cast<uint64_t>(static_cast<const char *>(p) - buffer.data());
            at += static_cast<uint64_t>(got) - 15;
        }
        const double t = Now() - start;
        close(fd);
        if (where != planted) {
            std::fprintf(stderr, "memmem failed\n");
            std::exit(1);
        }
        return t;
    });

    const std::string grep = "LC_ALL=C grep -c -F " + std::string(pattern) + " " + path + " >/dev/null";
    const double grepTime = best([&] {
        const double start = Now();
        if (std::system(grep.c_str()) != 0) {
            std::fprintf(stderr, "grep failed\n");
            std::exit(1);
        }
        return Now() - start;
    });

    std::printf("file %llu MiB (page cache warm), 16-byte pattern at %llu\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(planted));
    std::printf("%-26s %7.3f s %7.2f GB/s\n", "ByteViewFind", view, size / view / 1e9);
    std::printf("%-26s %7.3f s %7.2f GB/s\n", "pread + memmem", plain, size / plain / 1e9);
    std::printf("%-26s %7.3f s %7.2f GB/s\n", "grep -c -F", grepTime, size / grepTime / 1e9);
    FindParamsRelease(&params);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
