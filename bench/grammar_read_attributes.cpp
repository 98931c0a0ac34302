// Reading grammar files and formats catalogues whose markup could make the
// reader work hard: a name of many references to a 100 KB entity, an element
// with many attributes (in UTF-8 and in an EBCDIC code page), references to
// an entity that expands into tens of thousands of references to empty
// entities, attribute defaults declared for an element (many of them, or a
// few for many start tags), long enumerations, many different names,
// namespaces declared around an element, and a catalogue description made
// of many pieces.  The time per item should stay flat as the count grows
// (what passes a bound is refused early: "read" 0); a few MB read in well
// under a second.
#include "formatsreader.h"
#include "gio.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "structurereader.h"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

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
    RC rc = 0;
    for (auto _ : state) {
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, nullptr);
        rc = GrammarReadFromFile(grammar, nullptr, name, nullptr, nullptr, false);
        GrammarDestroy(grammar);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["read"] = rc == RC_SUCCESS;
    state.counters["MB"] = text.size() / 1e6;
    StringDestroy(name);
    unlink(path.c_str());
}

void ReadCatalogue(benchmark::State &state, const std::string &text)
{
    const std::string path = WriteTemporary(text);
    RC rc = 0;
    for (auto _ : state) {
        Gio *stream = nullptr;
        GioCreateFile(&stream);
        GioOpenFile(stream, GIO_MODE_READ, path.c_str());
        FormatsList *list = nullptr;
        rc = FormatsListReadFromGio(&list, stream, nullptr);
        if (list)
            FormatsListDestroy(list);
        GioDestroy(stream);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["read"] = rc == RC_SUCCESS;
    state.counters["MB"] = text.size() / 1e6;
    unlink(path.c_str());
}

std::string Repeat(const std::string &piece, int64_t count)
{
    std::string text;
    text.reserve(piece.size() * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++)
        text += piece;
    return text;
}

std::string Attributes(int64_t count)
{
    std::string text;
    for (int64_t i = 0; i < count; i++)
        text += " a" + std::to_string(i) + "=\"1\"";
    return text;
}

const char kProlog[] = "<?xml version=\"1.0\"?>\n";
const char kBody[] = "><structure name=\"S\"><number name=\"n\" length=\"1\"/></structure></grammar></tgrm>\n";

void EntityReferencesInAName(benchmark::State &state)
{
    std::string text = std::string(kProlog) + "<!DOCTYPE tgrm [\n<!ENTITY big \"" + std::string(100000, 'x') +
                       "\">\n]>\n<tgrm><grammar name=\"";
    ReadFile(state, text + Repeat("&big;", state.range(0)) + "\"" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EntityReferencesInAName)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void AttributesOfOneElement(benchmark::State &state)
{
    ReadFile(state, std::string(kProlog) + "<tgrm><grammar name=\"g\"" + Attributes(state.range(0)) + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AttributesOfOneElement)->Arg(250)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The same in IBM037, which the parser once read past the attribute limit.
void AttributesInAnEbcdicCodePage(benchmark::State &state)
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"IBM037\"?>\n<tgrm><grammar name=\"g\"" + Attributes(state.range(0)) + kBody;
    std::string ebcdic(text.size() * 2, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert("IBM037", "UTF-8", &ebcdic[0], static_cast<int32_t>(ebcdic.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
    ebcdic.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
    ReadFile(state, ebcdic);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AttributesInAnEbcdicCodePage)->Arg(250)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Each reference expands into 250 x 251 references to an empty entity: no
// text grows, every reference costs.
std::string EmptyEntities()
{
    return "<!DOCTYPE tgrm [\n<!ENTITY a \"\">\n<!ENTITY f \"" + Repeat("&a;", 251) + "\">\n<!ENTITY e \"" +
           Repeat("&f;", 250) + "\">\n]>\n";
}

void ReferencesToEmptyEntitiesInADescription(benchmark::State &state)
{
    ReadFile(state, std::string(kProlog) + EmptyEntities() + "<tgrm><grammar name=\"g\"><description>" +
                        Repeat("&e;", state.range(0)) + "</description" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReferencesToEmptyEntitiesInADescription)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void ReferencesToEmptyEntitiesInCatalogueNames(benchmark::State &state)
{
    ReadCatalogue(state, std::string(kProlog) + EmptyEntities() + "<formats><format><name long=\"" +
                             Repeat("&e;", state.range(0)) + "\"/></format></formats>\n");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReferencesToEmptyEntitiesInCatalogueNames)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Declared defaults of one element: refused past the declarations' bound.
void AttributeDefaults(benchmark::State &state)
{
    std::string declarations;
    for (int64_t i = 0; i < state.range(0); i++)
        declarations += " d" + std::to_string(i) + " CDATA \"1\"";
    ReadFile(state, std::string(kProlog) + "<!DOCTYPE tgrm [\n<!ATTLIST grammar" + declarations +
                        ">\n]>\n<tgrm><grammar name=\"g\"" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AttributeDefaults)->Arg(250)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// 256 defaults for an element, added to each of its start tags.
void DefaultsOfManyStartTags(benchmark::State &state)
{
    std::string declarations;
    for (int i = 0; i < 256; i++)
        declarations += " d" + std::to_string(i) + " CDATA \"1\"";
    ReadFile(state, std::string(kProlog) + "<!DOCTYPE tgrm [\n<!ATTLIST e" + declarations +
                        ">\n]>\n<tgrm><grammar name=\"g\"><description>" + Repeat("<e/>", state.range(0)) +
                        "</description" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DefaultsOfManyStartTags)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void EnumerationValues(benchmark::State &state)
{
    std::string values = "v0";
    for (int64_t i = 1; i < state.range(0); i++)
        values += "|v" + std::to_string(i);
    ReadFile(state, std::string(kProlog) + "<!DOCTYPE tgrm [\n<!ATTLIST grammar kind (" + values +
                        ") \"v0\">\n]>\n<tgrm><grammar name=\"g\"" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EnumerationValues)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void DifferentElementNames(benchmark::State &state)
{
    std::string elements;
    for (int64_t i = 0; i < state.range(0); i++)
        elements += "<e" + std::to_string(i) + "/>";
    ReadFile(state,
             std::string(kProlog) + "<tgrm><grammar name=\"g\"><description>" + elements + "</description" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DifferentElementNames)->Arg(1000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// 200 levels of 250 namespace declarations each, then prefixed elements.
void NamespacesAroundElements(benchmark::State &state)
{
    std::string open, close;
    for (int level = 0; level < 200; level++) {
        open += "<l";
        for (int k = 0; k < 250; k++)
            open += " xmlns:p" + std::to_string(k) + "=\"u\"";
        open += ">";
        close += "</l>";
    }
    ReadFile(state, std::string(kProlog) + "<tgrm><grammar name=\"g\"><description>" + open +
                        Repeat("<p0:x/>", state.range(0)) + close + "</description" + kBody);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NamespacesAroundElements)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A description of text pieces parted by comments, joined into one text.
void CatalogueDescriptionPieces(benchmark::State &state)
{
    ReadCatalogue(state, std::string(kProlog) + "<formats><format><description>" +
                             Repeat("piece of text<!---->", state.range(0)) + "</description></format></formats>\n");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CatalogueDescriptionPieces)->Arg(1000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
