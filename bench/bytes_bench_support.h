// Helpers of the byte benchmarks: scratch files, clocks and memory figures.
#ifndef TRELLAN_BENCH_BYTES_SUPPORT_H
#define TRELLAN_BENCH_BYTES_SUPPORT_H

#include "bytearray.h"
#include "gio.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchbytes {

inline double Now()
{
    // Only the difference of two calls means anything; a steady clock is not moved by changes to
    // the system time.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident memory now, in KiB (from /proc/self/statm).
inline long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        // The resident count is the second field; the first is read only to get past it. On
        // failure the result is 0.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // Pages become KiB: with 4096-byte pages, 500 pages give 2000.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A folder for the run's files, removed at exit by the caller.
inline std::string ScratchDir()
{
    char pattern[] = "/tmp/trellan-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array. The returned
    // string copies it before it goes out of scope.
    const char *dir = mkdtemp(pattern);
    if (!dir) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return dir;
}

// A file of pseudo-random bytes (xorshift), written in 1 MiB blocks.
inline void WriteRandomFile(const std::string &path, uint64_t size, uint64_t seed)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<uint64_t> block(1 << 17);
    // Xorshift never leaves a state of zero, so the lowest bit is forced on; seeds 2 and 3
    // therefore give the same file.
    uint64_t x = seed | 1;
    for (uint64_t done = 0; done < size;) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last block is cut to what remains.
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::perror("fwrite");
            std::exit(1);
        }
        done += n;
    }
    std::fclose(f);
}

inline ByteArray *OpenArray(const std::string &path)
{
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    // Each step needs the one before it, and the first nonzero code stops the chain.
    if (GioCreateFile(&stream) || GioOpenFile(stream, GIO_MODE_READ, path.c_str()) ||
        ByteStorageCreateFromFile(&storage, stream) || ByteArrayCreate(&array) || ByteArrayAppend(array, storage)) {
        std::fprintf(stderr, "cannot open %s as a byte array\n", path.c_str());
        std::exit(1);
    }
    // The caller owns only the array; the stream and storage handles are released here.
    GioDestroy(stream);
    ByteStorageDestroy(storage);
    return array;
}

} // namespace benchbytes

#endif
