// What the find benchmarks share: a scratch folder in the user's temporary
// folder (removed at the end), best-of-three clocks, a command's timed run
// and its output, and one search through the find worker from its start to
// its results.
#ifndef TRELLAN_FIND_BENCH_SUPPORT_H
#define TRELLAN_FIND_BENCH_SUPPORT_H

#include "FindDialog/FindWorker.h"
#include "HexEditor/HexViewFile.h"

#include "bytearray.h"
#include "sortcol.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace benchfind {

inline double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double bestOfThree(const std::function<double()> &pass)
{
    double best = pass();
    for (int i = 0; i < 2; ++i)
        best = std::min(best, pass());
    return best;
}

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// QDir::tempPath() is $TMPDIR, else /tmp.
inline QTemporaryDir &scratch()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/trellan-find-bench-XXXXXX"));
    if (!dir.isValid())
        fail("cannot make a scratch folder");
    return dir;
}

inline std::string scratchFile(const char *name) { return scratch().filePath(QLatin1String(name)).toStdString(); }

// Runs a shell command; its first output line and its time.
inline double timedCommand(const std::string &command, std::string *firstLine = nullptr)
{
    const double start = now();
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        fail("popen failed");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    char rest[4096];
    while (std::fread(rest, 1, sizeof rest, p) > 0) {
    }
    const int status = pclose(p);
    const double t = now() - start;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        fail(("command failed: " + command).c_str());
    if (firstLine)
        *firstLine = got ? std::string(line, std::strcspn(line, "\n")) : std::string();
    return t;
}

// CPU time of the whole process: while a search runs, the GUI thread only
// waits, so this is the worker's time, little disturbed by a busy machine.
inline double cpuNow()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Search {
    double seconds = 0;
    double cpuSeconds = 0;
    uint32_t hits = 0;
    BYTEARRAYRANGE first = {0, 0}, last = {0, 0};
};

// One search through the worker, timed from the request to the results.
inline Search searchThroughWorker(ByteArray *array, const std::function<void(FindWorker &)> &start)
{
    FindWorker worker;
    worker.setByteArray(array);
    Search result;
    QEventLoop loop;
    double began = 0, cpuBegan = 0;
    QObject::connect(&worker, &FindWorker::sigFindResultsReady, &loop, [&](HSORTCOL hits, FIND_TYPE) {
        result.seconds = now() - began;
        result.cpuSeconds = cpuNow() - cpuBegan;
        SortcolQueryCount(hits, &result.hits);
        void *value = nullptr;
        if (result.hits && SortcolQueryByIndex(hits, 0, &value) == RC_SUCCESS)
            result.first = *static_cast<const BYTEARRAYRANGE *>(value);
        if (result.hits && SortcolQueryByIndex(hits, result.hits - 1, &value) == RC_SUCCESS)
            result.last = *static_cast<const BYTEARRAYRANGE *>(value);
        loop.quit();
    });
    QObject::connect(&worker, &FindWorker::sigFindMessage, &loop, [](const QString &message) {
        if (!message.isEmpty())
            std::fprintf(stderr, "worker: %s\n", qPrintable(message));
    });
    began = now();
    cpuBegan = cpuNow();
    start(worker);
    loop.exec();
    return result;
}

// The fastest of three searches through the worker; check(search) says
// what is wrong with a search's hits, or returns null when they are right.
inline Search fastestOfThree(ByteArray *array, const std::function<void(FindWorker &)> &start,
                             const std::function<const char *(const Search &)> &check)
{
    Search best;
    best.seconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Search s = searchThroughWorker(array, start);
        if (const char *wrong = check(s))
            fail(wrong);
        if (s.seconds < best.seconds)
            best = s;
    }
    return best;
}

// xorshift64: the generated files' pseudo-random numbers, the same every run.
struct XorShift {
    uint64_t x;
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// Writes a generated file of the size a block at a time: fill(block, at, n)
// fills the first n bytes of the block that goes at offset at.
inline void writeGeneratedFile(const std::string &path, uint64_t size, size_t blockSize,
                               const std::function<void(unsigned char *block, uint64_t at, uint64_t n)> &fill)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write the generated file");
    std::vector<unsigned char> block(blockSize);
    for (uint64_t done = 0; done < size;) {
        const uint64_t n = std::min<uint64_t>(size - done, block.size());
        fill(block.data(), done, n);
        if (std::fwrite(block.data(), 1, n, f) != n)
            fail("cannot write the generated file");
        done += n;
    }
    if (std::fclose(f) != 0)
        fail("cannot write the generated file");
}

// One row of the results: the time and the rate over the file.
inline void printRate(const char *what, double seconds, uint64_t size)
{
    std::printf("%-28s %8.3f s %7.2f GB/s\n", what, seconds, size / seconds / 1e9);
}

inline ByteArray *openFile(const std::string &path)
{
    ByteArray *array = nullptr;
    if (HexViewOpenFile(path.c_str(), &array) != RC_SUCCESS)
        fail("cannot open the generated file");
    return array;
}

} // namespace benchfind

#endif
