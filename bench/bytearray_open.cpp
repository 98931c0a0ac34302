// Opening a 10 GiB sparse file as a byte array: time and resident memory.
// Usage: bytearray_open [size in GiB, default 10]
#include "bytes_bench_support.h"

using namespace benchbytes;

int main(int argc, char **argv)
{
    const uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const std::string dir = ScratchDir(), path = dir + "/sparse";
    // truncate does not create a file, so in the fresh scratch folder this call fails and the
    // branch makes an empty one.
    if (truncate((path).c_str(), 0) != 0) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f)
            std::fclose(f);
    }
    // Growing the file this way leaves a hole that reads as zeros, so no data is written: 10 << 30
    // gives 10737418240 bytes.
    if (truncate(path.c_str(), static_cast<off_t>(gib << 30)) != 0) {
        std::perror("truncate");
        return 1;
    }
    // Memory is sampled outside the timed span, so that reading /proc does not count towards the
    // open.
    const long before = ResidentKiB();
    const double start = Now();
    ByteArray *array = OpenArray(path);
    const double opened = Now() - start;
    const long after = ResidentKiB();

    // The first read at the end, through a view with its read-ahead.
    ByteView *view = nullptr;
    ByteViewCreate(&view, array);
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    // The length must be at least 16; for 10 GiB the read starts at 10737418224.
    const BYTEARRAYRANGE last = {length - 16, 16};
    const uint8_t *p = nullptr;
    const double readStart = Now();
    // The result code is printed with the figures instead of ending the run.
    const RC rc = ByteViewAccess(view, &last, &p);
    const double firstRead = Now() - readStart;
    const long afterRead = ResidentKiB();

    std::printf("sparse file of %llu GiB, length %llu\n", static_cast<unsigned long long>(gib),
                static_cast<unsigned long long>(length));
    std::printf("open (stream, storage, array)   %9.1f us\n", opened * 1e6);
    std::printf("resident before / after open    %9ld KiB / %ld KiB (+%ld KiB)\n", before, after, after - before);
    std::printf("first 16-byte read at the end   %9.1f us (rc %d), resident +%ld KiB\n", firstRead * 1e6, rc,
                afterRead - after);
    // The view goes before the array it was created on.
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
