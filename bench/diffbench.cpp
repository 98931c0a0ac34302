// Timed comparison scenarios on generated files, each beside the standard
// tool for the same job in the same run:
//   bytes     byte by byte on two sparse files with sparse changes, and cmp -l
//   insert    advanced on a sparse file with sparse insertions
//   random    advanced on unrelated random data, against byte by byte on the
//             same files (the advanced one is to stay within five times it)
//   lcs       LCS by table at its memory cap
//   bsdiff    bsdiff-based comparison, and Debian's bsdiff
//
//   diffbench [-s scenario] [-m MiB] [-d folder] [-r rounds]
// -m sets the size of the bytes and insert scenarios (default 1024), of the
// random one (default 64) and of the bsdiff one (default 16); -r the rounds
// of the random one (default 5).
#include "difffiles.h"
#include "paired_rounds.h"
#include "qodiff.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file of size bytes (sparse where it was not written) with the given
// islands of bytes written over it.
bool WriteSparse(const std::string &path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>> &islands)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto &island : islands)
        ok = ok && pwrite(fd, island.second.data(), island.second.size(), static_cast<off_t>(island.first)) ==
                       static_cast<ssize_t>(island.second.size());
    return close(fd) == 0 && ok;
}

bool WriteRandom(const std::string &path, uint64_t size, uint64_t seed)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(1 << 17);
    bool ok = true;
    for (uint64_t done = 0; done < size && ok;) {
        for (auto &w : block)
            w = random();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        ok = fwrite(block.data(), 1, n, f) == n;
        done += n;
    }
    return fclose(f) == 0 && ok;
}

std::string RandomText(std::mt19937_64 &random, size_t n)
{
    std::string text(n, '\0');
    for (char &c : text)
        c = static_cast<char>(random());
    return text;
}

struct Run {
    double seconds = 0;
    RC rc = RC_SUCCESS;
    DIFF_STATISTICS statistics{};
    int32_t entries = 0;
};

Run Compare(int algorithm, const std::string &a, const std::string &b)
{
    Run run;
    ByteArray *reference = nullptr, *candidate = nullptr;
    Diff *diff = nullptr;
    run.rc = OpenFileArray(a.c_str(), &reference);
    if (run.rc == RC_SUCCESS)
        run.rc = OpenFileArray(b.c_str(), &candidate);
    if (run.rc == RC_SUCCESS)
        run.rc = DiffCreate(&diff, nullptr);
    const auto start = Clock::now();
    if (run.rc == RC_SUCCESS)
        run.rc = DiffCompute(diff, algorithm, reference, candidate);
    run.seconds = Since(start);
    if (run.rc == RC_SUCCESS) {
        const DIFF_STATISTICS *s = nullptr;
        DiffQueryStatistics(diff, &s);
        run.statistics = *s;
        DiffQueryEntryCount(diff, &run.entries);
    }
    if (diff)
        DiffDestroy(diff);
    if (reference)
        ByteArrayDestroy(reference);
    if (candidate)
        ByteArrayDestroy(candidate);
    return run;
}

double Tool(const std::string &command)
{
    const auto start = Clock::now();
    const int status = system(command.c_str());
    const double seconds = Since(start);
    if (status == -1)
        fprintf(stderr, "could not run: %s\n", command.c_str());
    return seconds;
}

void Report(const char *what, uint64_t bytes, const Run &run)
{
    if (run.rc != RC_SUCCESS) {
        const char *text = "<unknown>";
        RCQueryText(run.rc, &text);
        printf("%-34s failed: %s (%d)\n", what, text, run.rc);
        return;
    }
    printf("%-34s %8.3f s %9.1f MB/s  entries %d  matched %llu  time field %.3f s\n", what, run.seconds,
           static_cast<double>(bytes) / 1e6 / run.seconds, run.entries,
           static_cast<unsigned long long>(run.statistics.matchedBytes), run.statistics.runTime / 1000.0);
}

long PeakMegabytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    std::string scenario = "all", folder = "/tmp";
    long mib = 0;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-s"))
            scenario = argv[i + 1];
        else if (!strcmp(argv[i], "-m"))
            mib = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "-d"))
            folder = argv[i + 1];
        else if (!strcmp(argv[i], "-r"))
            rounds = std::max(1, atoi(argv[i + 1]));
    }
    const std::string a = folder + "/diffbench-a", b = folder + "/diffbench-b", p = folder + "/diffbench-p";
    const bool all = scenario == "all";
    std::mt19937_64 random(42);

    if (all || scenario == "bytes") {
        const uint64_t size = static_cast<uint64_t>(mib ? mib : 1024) << 20;
        // Real data (cmp skips the holes of sparse files), the same in both
        // but for a few short changes.
        std::vector<std::pair<uint64_t, std::string>> changes;
        for (int k = 0; k < 64; k++)
            changes.emplace_back(random() % (size - 64), RandomText(random, 1 + k % 13));
        if (!WriteRandom(a, size, 7) || !WriteRandom(b, size, 7) || !WriteSparse(b, size, changes))
            return 1;
        // Not to /dev/null: GNU cmp then stops at the first difference.
        const double cmp = Tool("cmp -l " + a + " " + b + " > " + p);
        Report("byte by byte (sparse changes)", size, Compare(DIFF_ALGORITHM_BYTE_BY_BYTE, a, b));
        printf("%-34s %8.3f s %9.1f MB/s\n", "cmp -l", cmp, static_cast<double>(size) / 1e6 / cmp);
    }
    if (all || scenario == "insert") {
        const uint64_t size = static_cast<uint64_t>(mib ? mib : 1024) << 20;
        // Islands of data; insertions shift what follows them in the candidate.
        std::vector<std::pair<uint64_t, std::string>> reference, candidate;
        uint64_t shift = 0;
        for (uint64_t k = 0; k < 256; k++) {
            const uint64_t at = k * (size / 256);
            const std::string island = RandomText(random, 8192);
            reference.emplace_back(at, island);
            if (k % 4 == 1) {
                const std::string inserted = RandomText(random, 1 + random() % 64);
                candidate.emplace_back(at + shift, island.substr(0, 4000) + inserted + island.substr(4000));
                shift += inserted.size();
            } else {
                candidate.emplace_back(at + shift, island);
            }
        }
        unlink(a.c_str());
        unlink(b.c_str());
        if (!WriteSparse(a, size, reference) || !WriteSparse(b, size + shift, candidate))
            return 1;
        Report("advanced (sparse insertions)", size, Compare(DIFF_ALGORITHM_ADVANCED, a, b));
    }
    if (all || scenario == "random") {
        const uint64_t size = static_cast<uint64_t>(mib ? mib : 64) << 20;
        if (!WriteRandom(a, size, 1) || !WriteRandom(b, size, 2))
            return 1;
        // Interleaved rounds; medians, the ratio taken within each round.
        Run advanced, bytes;
        const auto times =
            benchrounds::RunRounds({[&] { return (advanced = Compare(DIFF_ALGORITHM_ADVANCED, a, b)).seconds; },
                                    [&] { return (bytes = Compare(DIFF_ALGORITHM_BYTE_BY_BYTE, a, b)).seconds; }},
                                   rounds);
        advanced.seconds = benchrounds::Median(times[0]);
        bytes.seconds = benchrounds::Median(times[1]);
        Report("advanced (unrelated random)", size, advanced);
        Report("byte by byte (same random files)", size, bytes);
        printf("advanced / byte by byte: %.2f (%d interleaved rounds, medians; the goal: at most 5)\n",
               benchrounds::PairedRatio(times[0], times[1]), rounds);
    }
    if (all || scenario == "lcs") {
        // The largest square the table cap admits.
        const uint64_t side = 16382;
        if (!WriteRandom(a, side, 3) || !WriteRandom(b, side, 3))
            return 1;
        {
            FILE *f = fopen(b.c_str(), "r+b");
            for (int k = 0; f && k < 100; k++) {
                fseek(f, static_cast<long>(random() % side), SEEK_SET);
                fputc(static_cast<int>(random() & 255), f);
            }
            if (f)
                fclose(f);
        }
        Report("LCS at its cap (16382 x 16382)", side, Compare(DIFF_ALGORITHM_LCS, a, b));
        Report("LCS one byte past its cap", side + 1, (WriteRandom(a, side + 2, 3), Compare(DIFF_ALGORITHM_LCS, a, b)));
    }
    if (all || scenario == "bsdiff") {
        const uint64_t size = static_cast<uint64_t>(mib ? mib : 16) << 20;
        if (!WriteRandom(a, size, 5))
            return 1;
        {
            // The candidate: the reference with changes, insertions and a moved block.
            FILE *in = fopen(a.c_str(), "rb");
            std::vector<char> data(size);
            if (!in || fread(data.data(), 1, size, in) != size)
                return 1;
            fclose(in);
            for (int k = 0; k < 2000; k++)
                data[random() % size] = static_cast<char>(random());
            for (int k = 0; k < 200; k++) {
                const size_t at = random() % data.size();
                const std::string text = RandomText(random, 1 + random() % 100);
                data.insert(data.begin() + static_cast<long>(at), text.begin(), text.end());
            }
            FILE *out = fopen(b.c_str(), "wb");
            if (!out || fwrite(data.data(), 1, data.size(), out) != data.size())
                return 1;
            fclose(out);
        }
        Report("bsdiff-based", size, Compare(DIFF_ALGORITHM_BSDIFF, a, b));
        const double tool = Tool("bsdiff " + a + " " + b + " " + p);
        printf("%-34s %8.3f s %9.1f MB/s\n", "Debian bsdiff", tool, static_cast<double>(size) / 1e6 / tool);
    }
    printf("peak resident memory %ld MiB\n", PeakMegabytes());
    unlink(a.c_str());
    unlink(b.c_str());
    unlink(p.c_str());
    return 0;
}
