// Timed driver for Results: builds a flat mapping of N 32-bit element results
// (default 10 million), then reports build rate, heap bytes per result and the
// latency of ResultsQueryResultAtPosition.  Then it builds the same again,
// into the memory blocks the first Results gave back, and once more into the
// same Results after cutting everything: the difference to the first build
// is what touching fresh memory (page faults) costs.
// Usage: results_bench [count]
// TRELLAN_BENCH_QUERY_ROUNDS=n repeats the look-ups n times (for profiling);
// TRELLAN_BENCH_UNEVEN=1 makes the elements 8 to 56 bits long instead of 32.
#include "results.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Resident memory: counts the heap and the index's own mappings alike.
size_t HeapInUse()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * 4096;
}

// The length of element i: 32 bits, or with uneven set 8 to 56 bits as a
// scramble of i picks.
int64_t LengthOf(long long i, bool uneven)
{
    return uneven ? 8 + 8 * static_cast<int64_t>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL >> 40) % 7) : 32;
}

// Builds count elements, one structure per 1000 as a mapping of records in
// blocks does; the bits they cover, 0 on a failure.
uint64_t Build(HPARSINGRESULTS results, long long count, bool uneven)
{
    uint64_t at = 0;
    for (long long i = 0; i < count; i++) {
        if (i % 1000 == 0) {
            if (i > 0 && ResultsAddStructureEnd(results, nullptr, 0, nullptr) != RC_SUCCESS)
                return 0;
            if (ResultsAddStructureStart(results, nullptr, nullptr, at, 0, nullptr, true, nullptr) != RC_SUCCESS)
                return 0;
        }
        int64_t length = LengthOf(i, uneven);
        if (ResultsAddStructureElement(results, nullptr, nullptr, length, static_cast<int32_t>(i % 1000), nullptr,
                                       nullptr) != RC_SUCCESS)
            return 0;
        at += static_cast<uint64_t>(length);
    }
    return ResultsAddStructureEnd(results, nullptr, 0, nullptr) == RC_SUCCESS ? at : 0;
}

} // namespace

int main(int argc, char **argv)
{
    long long count = argc > 1 ? std::atoll(argv[1]) : 10000000LL;
    if (count <= 0) {
        std::fprintf(stderr, "usage: results_bench [count]\n");
        return 2;
    }
    size_t heapBefore = HeapInUse();
    auto started = std::chrono::steady_clock::now();
    bool uneven = std::getenv("TRELLAN_BENCH_UNEVEN") && std::atoi(std::getenv("TRELLAN_BENCH_UNEVEN")) != 0;
    HPARSINGRESULTS results = nullptr;
    if (ResultsCreate(&results) != RC_SUCCESS)
        return 1;
    uint64_t bits = Build(results, count, uneven);
    if (bits == 0)
        return 1;
    double buildSeconds = Seconds(started);
    long long total = count + (count + 999) / 1000 + 1;
    size_t heapAfter = HeapInUse();

    // the first index query merges nothing here, but count it apart
    auto firstQuery = std::chrono::steady_clock::now();
    int64_t entries = 0;
    ResultsQueryResultCount(results, &entries);
    double firstSeconds = Seconds(firstQuery);

    std::mt19937_64 rng(7);
    const int queries = 2000000;
    std::vector<uint64_t> positions(queries);
    for (auto &p : positions)
        p = rng() % bits;
    const char *roundsText = std::getenv("TRELLAN_BENCH_QUERY_ROUNDS");
    int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 1;
    auto queryStart = std::chrono::steady_clock::now();
    long long hits = 0;
    for (int round = 0; round < rounds; round++) {
        for (uint64_t p : positions) {
            HPARSINGRESULT r = nullptr;
            bool found = false;
            ResultsQueryResultAtPosition(results, p, &r, nullptr, &found);
            hits += found;
        }
    }
    double querySeconds = Seconds(queryStart) / rounds;
    hits /= rounds;

    auto destroyStart = std::chrono::steady_clock::now();
    ResultsDestroy(results);
    double destroySeconds = Seconds(destroyStart);

    std::printf("results: %lld (index entries %lld)\n", total, static_cast<long long>(entries));
    std::printf("build: %.3f s, %.2f million results/s\n", buildSeconds, total / buildSeconds / 1e6);
    std::printf("memory: %.1f bytes per result\n", static_cast<double>(heapAfter - heapBefore) / total);
    std::printf("first index query: %.6f s\n", firstSeconds);
    std::printf("ResultsQueryResultAtPosition: %.1f ns per query (%lld found of %d)\n", querySeconds / queries * 1e9,
                hits, queries);
    std::printf("destroy: %.3f s\n", destroySeconds);

    // the same into warm memory: new Results, then the same Results again
    auto again = std::chrono::steady_clock::now();
    if (ResultsCreate(&results) != RC_SUCCESS || Build(results, count, uneven) == 0)
        return 1;
    double warmSeconds = Seconds(again);
    ResultsCut(results, nullptr);
    auto refill = std::chrono::steady_clock::now();
    if (Build(results, count, uneven) == 0)
        return 1;
    double refillSeconds = Seconds(refill);
    ResultsDestroy(results);
    std::printf("build again into the blocks given back: %.3f s; into the same Results after a cut: %.3f s "
                "(first touch of fresh memory: %.3f s)\n",
                warmSeconds, refillSeconds, buildSeconds - refillSeconds);
    return 0;
}
