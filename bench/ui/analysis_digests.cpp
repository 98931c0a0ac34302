// The checksums panel's pass over a 1 GiB file (made here, removed at the
// end): all fifteen digests and the histogram in one pass, against each
// digest alone (the slowest sets the goal: within 1.3 times), in interleaved
// rounds (medians; the ratio taken within each round); then the same pass on
// one thread, and rhash over the same file for the eleven digests both
// compute.  The pass uses the processors of the affinity mask: under
// `taskset -c 0-3` four of them.
//
//   analysis_digests [MiB [rounds [folder]]]     (default 1024, 3, $TMPDIR or /tmp)
#include "../paired_rounds.h"
#include "HashValuePanel/ByteRangePass.h"
#include "HashValuePanel/HashValue.h"
#include "HistogramPanel/ByteHistogram.h"

#include "bytearray.h"
#include "gio.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ByteArray *OpenArray(const std::string &path)
{
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    if (GioCreateFile(&stream) || GioOpenFile(stream, GIO_MODE_READ, path.c_str()) ||
        ByteStorageCreateFromFile(&storage, stream) || ByteArrayCreate(&array) || ByteArrayAppend(array, storage)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    ByteStorageDestroy(storage);
    GioDestroy(stream);
    return array;
}

double Pass(ByteArray *array, uint64_t length, const std::vector<ByteConsumer *> &consumers,
            const BytePassOptions &options = BytePassOptions())
{
    const auto start = Clock::now();
    const BytePassResult result = ByteRangePassRun(array, {0, length}, {{consumers, nullptr}}, options);
    const double seconds = SecondsSince(start);
    if (result.rc || result.bytesRead != length) {
        std::fprintf(stderr, "the pass failed\n");
        std::exit(1);
    }
    return seconds;
}

double Command(const std::string &command)
{
    const auto start = Clock::now();
    if (std::system((command + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return SecondsSince(start);
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 3 ? argv[3] : tmp ? tmp : "/tmp";
    const std::string path = folder + "/trellan-digests-" + std::to_string(getpid());
    const uint64_t length = mib << 20;

    {
        // Random bytes, written in 4 MiB blocks.
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::vector<uint64_t> block(512 * 1024);
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (uint64_t done = 0; done < length; done += 8 * block.size()) {
            for (auto &word : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                word = x;
            }
            std::fwrite(block.data(), 8, std::min<uint64_t>(block.size(), (length - done) / 8), file);
        }
        std::fclose(file);
    }
    ByteArray *array = OpenArray(path);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("%llu MiB, %u processors, %d allowed, %d interleaved rounds (medians)\n",
                static_cast<unsigned long long>(mib), std::thread::hardware_concurrency(), CPU_COUNT(&allowed), rounds);

    // Into the page cache first, so that every run reads memory alike.
    Command("cat '" + path + "'");

    auto values = createHashValues();
    ByteHistogram histogram;
    std::vector<ByteConsumer *> all;
    std::vector<std::string> names;
    for (auto &value : values) {
        all.push_back(value.get());
        names.push_back(value->name());
    }
    all.push_back(&histogram);
    names.push_back("histogram");

    // Sides 0 .. n - 1: each consumer alone; side n: all of them in one pass.
    std::vector<benchrounds::Side> sides;
    for (ByteConsumer *consumer : all)
        sides.push_back([&, consumer] { return Pass(array, length, {consumer}); });
    sides.push_back([&] { return Pass(array, length, all); });
    const auto times = benchrounds::RunRounds(sides, rounds);
    const size_t together = all.size();

    std::printf("\n%-12s %8s %10s\n", "alone", "seconds", "MB/s");
    for (size_t k = 0; k < all.size(); ++k) {
        const double seconds = benchrounds::Median(times[k]);
        std::printf("%-12s %8.2f %10.0f\n", names[k].c_str(), seconds, length / seconds / 1e6);
    }
    // The slowest digest of each round, against the pass of the same round.
    std::vector<double> slowest(static_cast<size_t>(rounds), 0);
    std::vector<std::string> slowestName(static_cast<size_t>(rounds));
    for (size_t round = 0; round < slowest.size(); ++round)
        for (size_t k = 0; k < values.size(); ++k)
            if (times[k][round] > slowest[round])
                slowest[round] = times[k][round], slowestName[round] = names[k];

    BytePassOptions oneThread;
    oneThread.parallelFrom = UINT64_MAX;
    const double sequential = Pass(array, length, all, oneThread);
    const double rhashSame = Command("rhash --crc32 --md4 --md5 --sha1 --tiger --whirlpool --ripemd160 --sha224 "
                                     "--sha256 --sha384 --sha512 '" +
                                     path + "'");

    std::printf("\n%-44s %8.2f s\n", "all 15 digests + histogram, one pass", benchrounds::Median(times[together]));
    std::printf("%-44s %8.2f s  (%s in the last round)\n", "slowest digest alone", benchrounds::Median(slowest),
                slowestName.back().c_str());
    std::printf("%-44s %8.2f    (goal: at most 1.30)\n", "one pass / slowest alone",
                benchrounds::PairedRatio(times[together], slowest));
    std::printf("%-44s %8.2f s\n", "the same pass on one thread", sequential);
    std::printf("%-44s %8.2f s\n", "rhash, the 11 digests both compute", rhashSame);

    ByteArrayDestroy(array);
    unlink(path.c_str());
    return 0;
}
