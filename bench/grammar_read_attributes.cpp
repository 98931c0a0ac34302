// Reading grammar files whose attributes could make the reader work hard:
// a name of many references to a 100 KB entity, and an element with many
// attributes.  The time per reference, and per attribute up to the refusal,
// should stay flat as the count grows; a few MB read in about a second.
#include "qogrammar.h"
#include "qorstring.h"
#include "structurereader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string WriteTemporary(const std::string &text)
{
    char path[] = "/tmp/trellan-grammar-read-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            path[0] = '\0';
        close(fd);
    }
    return path;
}

void ReadFile(benchmark::State &state, const std::string &text)
{
    const std::string path = WriteTemporary(text);
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, path.c_str());
    for (auto _ : state) {
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, nullptr);
        GrammarReadFromFile(grammar, nullptr, name, nullptr, nullptr, false);
        GrammarDestroy(grammar);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    StringDestroy(name);
    unlink(path.c_str());
}

const char kBody[] = "><structure name=\"S\"><number name=\"n\" length=\"1\"/></structure></grammar></tgrm>\n";

void EntityReferencesInAName(benchmark::State &state)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE tgrm [\n<!ENTITY big \"" + std::string(100000, 'x') +
                       "\">\n]>\n<tgrm><grammar name=\"";
    for (int64_t i = 0; i < state.range(0); i++)
        text += "&big;";
    ReadFile(state, text + "\"" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EntityReferencesInAName)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void AttributesOfOneElement(benchmark::State &state)
{
    std::string text = "<?xml version=\"1.0\"?>\n<tgrm><grammar name=\"g\"";
    for (int64_t i = 0; i < state.range(0); i++)
        text += " a" + std::to_string(i) + "=\"1\"";
    ReadFile(state, text + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AttributesOfOneElement)->Arg(250)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
