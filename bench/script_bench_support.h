// What the script benchmarks share: a grammar of one structure read from
// text, and the best of several fresh mappings of an array with it (a fresh
// mapper each time, as a document makes one per run).
#ifndef TRELLAN_BENCH_SCRIPT_SUPPORT_H
#define TRELLAN_BENCH_SCRIPT_SUPPORT_H

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "scriptmodule.h"
#include "structuremapper.h"
#include "structurereader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchscript {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

inline void Check(RC rc, const char *what)
{
    if (rc != RC_SUCCESS) {
        std::fprintf(stderr, "%s failed (%d)\n", what, rc);
        std::exit(1);
    }
}

// The build folder, the one above this program's (build/bench/<program>):
// the binary-template package lies there as bintemp/, as it lies beside the
// program.
inline std::string BuildFolder(const char *argv0)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
    std::string folder = self.substr(0, self.rfind('/'));
    return folder.substr(0, folder.rfind('/'));
}

// The script modules as the program starts them: Lua, Python and binary
// templates, these with the package in `folder`.
inline void StartScripting(const std::string &folder)
{
    Check(ScriptingInitialize(), "ScriptingInitialize");
    HSTRING text = nullptr;
    Check(StringCreateFromUtf8String(&text, nullptr, folder.c_str()), "StringCreateFromUtf8String");
    Check(ScriptingInitializeModule(SCRIPT_LANGUAGE_BINARY_TEMPLATE, text), "ScriptingInitializeModule");
    StringDestroy(text);
}

// A grammar whose start structure "file" holds `elements`; `scripts` (a
// <scripts> block) comes before it.
inline HGRAMMAR ReadGrammar(const std::string &elements, const std::string &scripts = "")
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
                       "<grammar name=\"bench\" start=\"file\">\n" +
                       scripts + "<structure name=\"file\">\n" + elements +
                       "\n</structure>\n</grammar>\n</tgrm>\n";
    HGRAMMAR grammar = nullptr;
    Gio *stream = nullptr;
    Check(GrammarCreate(&grammar, nullptr), "GrammarCreate");
    Check(GioCreateMemory(&stream), "GioCreateMemory");
    Check(GioSetMemoryData(stream, text.data(), text.size()), "GioSetMemoryData");
    Check(GrammarReadFromStream(grammar, nullptr, stream, nullptr, nullptr), "GrammarReadFromStream");
    GioDestroy(stream);
    return grammar;
}

// A log and a source writing to it, for what scripts and mappings say.
struct BenchLog {
    BenchLog()
    {
        Check(LogCreate(&log), "LogCreate");
        Check(LogSrcCreate(&source), "LogSrcCreate");
        Check(LogAttachSrc(log, source), "LogAttachSrc");
    }
    ~BenchLog()
    {
        LogSrcDestroy(source);
        LogDestroy(log);
    }
    BenchLog(const BenchLog &) = delete;
    BenchLog &operator=(const BenchLog &) = delete;
    Log *log = nullptr;
    LogSrc *source = nullptr;
};

struct Outcome {
    double seconds = 1e30;
    int64_t results = 0;
    bool failed = false; // a run failed or stopped short: its figures say little
};

// progress: the mappings' progress callback, whose context is the time
// each mapping began.
inline Outcome Map(const std::string &elements, ByteArray *array, int runs, const std::string &scripts = "",
                   FNPROGRESS progress = nullptr)
{
    HGRAMMAR grammar = ReadGrammar(elements, scripts);
    BenchLog log;
    Outcome outcome;
    for (int run = 0; run < runs; run++) {
        StructureMapper *mapper = nullptr;
        HPARSINGRESULTS results = nullptr;
        Check(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, log.source),
              "StructureMapperCreate");
        Check(ResultsCreate(&results), "ResultsCreate");
        Clock::time_point start = Clock::now();
        if (progress)
            Check(StructureMapperSetProgressCallback(mapper, progress, &start), "StructureMapperSetProgressCallback");
        bool failed = false;
        RC rc = StructureMapperProcessFile(mapper, results, &failed);
        outcome.seconds = std::min(outcome.seconds, Seconds(start));
        outcome.failed = outcome.failed || failed || rc != RC_SUCCESS;
        ResultsQueryResultCount(results, &outcome.results);
        StructureMapperDestroy(mapper);
        ResultsDestroy(results);
    }
    GrammarDestroy(grammar);
    return outcome;
}

} // namespace benchscript

#endif
