// Appending many elements of one name to a structure: each gets the next
// free "name-n".  The time per element should stay flat as the count grows.
#include "element.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "structure.h"

#include <benchmark/benchmark.h>

static void AppendEqualNames(benchmark::State &state)
{
    const int64_t count = state.range(0);
    for (auto _ : state) {
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        GrammarCreate(&grammar, nullptr);
        StructureCreate(&structure, grammar);
        StringCreateFromUtf8String(&name, nullptr, "field");
        for (int64_t i = 0; i < count; i++) {
            StructureElement *element = nullptr;
            StructureElementCreate(&element, ELEMENT_BINARY, name, false);
            StructureAppendElement(structure, element, nullptr);
            StructureElementDestroy(element);
        }
        state.PauseTiming();
        StringDestroy(name);
        StructureDestroy(structure);
        GrammarDestroy(grammar);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(AppendEqualNames)->Arg(5000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
