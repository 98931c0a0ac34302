// 100,000 random one-byte inserts and deletes on a file-backed array: total
// time, and the time per edit as the piece table grows (flat or
// logarithmic, never linear in the number of pieces).
// Usage: bytearray_edits [edits, default 100000]
#include "bytes_bench_support.h"

#include <random>

using namespace benchbytes;

int main(int argc, char **argv)
{
    const uint64_t edits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::string dir = ScratchDir(), path = dir + "/data";
    WriteRandomFile(path, 64 << 20, 3);
    ByteArray *array = OpenArray(path);
    std::mt19937_64 rng(1);
    BYTEARRAYLENGTH length = 0;
    uint64_t pieces = 0;
    const uint64_t batch = edits / 10 ? edits / 10 : 1;

    std::printf("%-10s %10s %10s %12s\n", "phase", "edits", "pieces", "ns per edit");
    double total = 0;
    // Inserts first, so that the table grows; then as many deletes.
    for (int phase = 0; phase < 2; ++phase) {
        for (uint64_t done = 0; done < edits; done += batch) {
            const double start = Now();
            for (uint64_t i = 0; i < batch; ++i) {
                ByteArrayQueryLength(array, &length);
                if (phase == 0) {
                    const char byte = static_cast<char>(rng());
                    ByteArrayInsertBytes(array, rng() % (length + 1), &byte, 1);
                } else {
                    const BYTEARRAYRANGE one = {rng() % length, 1};
                    ByteArrayDeleteRange(array, &one);
                }
            }
            const double t = Now() - start;
            total += t;
            ByteArrayQueryPieceCount(array, &pieces);
            std::printf("%-10s %10llu %10llu %12.0f\n", phase == 0 ? "insert" : "delete",
                        static_cast<unsigned long long>(done + batch), static_cast<unsigned long long>(pieces),
                        t / batch * 1e9);
        }
    }
    std::printf("total %llu inserts and %llu deletes: %.3f s\n", static_cast<unsigned long long>(edits),
                static_cast<unsigned long long>(edits), total);
    ByteArrayDestroy(array);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
