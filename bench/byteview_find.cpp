// Find in a 1 GiB file through ByteViewFind, for patterns of 1 to 64 bytes,
// against glibc over the same windows read with pread: memchr for one byte,
// memmem for more, in interleaved rounds; grep -c -F for the 16-byte pattern.
// The file holds every byte value but 0xFF and each pattern has 0xFF in its
// middle, so no pattern occurs by chance and every search scans up to the
// copy planted near the end.
// Usage: byteview_find [size in MiB, default 1024] [rounds, default 5] [lengths, default 1,2,3,4,8,16,32,64]
#include "bytes_bench_support.h"
#include "paired_rounds.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

using namespace benchbytes;
using namespace benchrounds;

namespace {

void WriteFileWithoutFF(const std::string &path, uint64_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (size_t k = 0; k < block.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[k], &x, 8);
        }
        for (uint8_t &b : block)
            b = b == 0xFF ? 0xFE : b;
        const uint64_t n = std::min<uint64_t>(size - done, block.size());
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::perror("fwrite");
            std::exit(1);
        }
        done += n;
    }
    std::fclose(f);
}

void Plant(const std::string &path, uint64_t at, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "r+b");
    fseeko(f, static_cast<off_t>(at), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const uint64_t size = mib << 20;
    const std::string dir = ScratchDir(), path = dir + "/data", patternFile = dir + "/pattern";
    WriteFileWithoutFF(path, size);
    const std::string text = "TrellanNeedleOfSixtyFourBytesPlantedNearTheEndOfTheFileForFindToSee";
    std::vector<uint64_t> lengths;
    for (const char *p = argc > 3 ? argv[3] : "1,2,3,4,8,16,32,64"; *p;) {
        char *end = nullptr;
        const uint64_t m = std::strtoull(p, &end, 10);
        if (end == p || m == 0 || m > 64)
            Fail("lengths: numbers from 1 to 64, separated by commas");
        lengths.push_back(m);
        p = *end ? end + 1 : end;
    }
    if (lengths.size() > 15)
        Fail("at most 15 lengths");
    // Each pattern at its own place near the end, the longest last.
    std::vector<std::string> patterns;
    std::vector<uint64_t> planted;
    uint64_t at = size - 4096;
    for (uint64_t m : lengths) {
        std::string pattern = text.substr(0, m);
        pattern[m / 2] = static_cast<char>(0xFF);
        Plant(path, at, pattern);
        patterns.push_back(pattern);
        planted.push_back(at);
        at += 256;
    }

    ByteArray *array = OpenArray(path);
    const uint64_t window = BYTEVIEW_DEFAULT_WINDOW;
    std::vector<char> buffer(window + 64);
    std::printf("file %llu MiB (page cache warm), %d interleaved rounds, medians\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("%-8s %14s %14s %10s  %s\n", "pattern", "ByteViewFind", "glibc", "speed", "(peer; aim)");
    for (size_t k = 0; k < patterns.size(); ++k) {
        const std::string &pattern = patterns[k];
        const uint64_t m = pattern.size();
        FIND_PARAMS params;
        FindParamsInit(&params);
        params.type = FIND_TYPE_TEXT;
        GrowArrayAppend(&params.pattern, pattern.data(), m);
        params.start = 0;
        params.length = size;
        const Side ours = [&] {
            ByteView *v = nullptr;
            ByteViewCreate(&v, array);
            BYTEARRAYRANGE hit = {0, 0};
            bool found = false;
            const double start = Now();
            if (ByteViewFind(v, &params, &hit, &found) || !found || hit.pos != planted[k])
                Fail("find failed");
            const double t = Now() - start;
            ByteViewDestroy(v);
            return t;
        };
        // The view's windows, read with pread into a buffer made once and
        // overlapping by m - 1 bytes.
        const Side peer = [&] {
            const int fd = open(path.c_str(), O_RDONLY);
            const double start = Now();
            uint64_t pos = 0, where = UINT64_MAX;
            while (pos < size && where == UINT64_MAX) {
                const ssize_t got = pread(fd, buffer.data(), window + m - 1, static_cast<off_t>(pos));
                if (got < static_cast<ssize_t>(m))
                    break;
                const void *p = m == 1 ? memchr(buffer.data(), pattern[0], static_cast<size_t>(got))
                                       : memmem(buffer.data(), static_cast<size_t>(got), pattern.data(), m);
                if (p)
                    where = pos + static_cast<uint64_t>(static_cast<const char *>(p) - buffer.data());
                pos += static_cast<uint64_t>(got) - (m - 1);
            }
            const double t = Now() - start;
            close(fd);
            if (where != planted[k])
                Fail("glibc failed");
            return t;
        };
        const auto times = RunRounds({ours, peer}, rounds);
        std::printf("%-8llu %12.3f s %12.3f s %9.2fx  (%s; at least %s)\n", static_cast<unsigned long long>(m),
                    Median(times[0]), Median(times[1]), PairedRatio(times[1], times[0]), m == 1 ? "memchr" : "memmem",
                    m == 1 ? "0.9" : "1.0");
        FindParamsRelease(&params);
    }

    // grep reads its pattern from a file: the pattern holds the byte 0xFF.
    const auto found16 = std::find(lengths.begin(), lengths.end(), 16);
    const std::string &sixteen = patterns[found16 != lengths.end() ? found16 - lengths.begin() : patterns.size() - 1];
    FILE *f = std::fopen(patternFile.c_str(), "wb");
    std::fwrite(sixteen.data(), 1, sixteen.size(), f);
    std::fclose(f);
    const std::string grep = "LC_ALL=C grep -c -F -f " + patternFile + " " + path + " >/dev/null";
    std::vector<double> grepTimes;
    for (int round = 0; round < rounds; ++round) {
        const double start = Now();
        if (std::system(grep.c_str()) != 0)
            Fail("grep failed");
        grepTimes.push_back(Now() - start);
    }
    std::printf("%-8zu %12.3f s  (grep -c -F)\n", sixteen.size(), Median(grepTimes));
    ByteArrayDestroy(array);
    unlink(path.c_str());
    unlink(patternFile.c_str());
    rmdir(dir.c_str());
    return 0;
}
