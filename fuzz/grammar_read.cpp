// The grammar reader on any bytes: a document that reads is written back,
// read again and written again; the two writings must be the same but for
// the numbers of the identifiers.  FUZZ_DUMP=1 prints both when they differ.
#include "fuzzsupport.h"
#include "log.h"
#include "qogrammar.h"
#include "structurereader.h"
#include "structurewriter.h"

#include <cstdio>
#include <cstdlib>

using namespace fuzz;

namespace {

// Reads the grammar document; the grammar (null when the reading failed).
HGRAMMAR Read(const std::string &document, Log *log)
{
    HGRAMMAR grammar = nullptr;
    if (GrammarCreate(&grammar, nullptr) != RC_SUCCESS)
        return nullptr;
    Gio *stream = ReadStream(document);
    RC rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, log);
    GioDestroy(stream);
    if (rc != RC_SUCCESS) {
        GrammarDestroy(grammar);
        return nullptr;
    }
    return grammar;
}

std::string Write(HGRAMMAR grammar)
{
    Gio *stream = WriteStream();
    RC rc = GrammarWriteToStream(grammar, nullptr, stream, true, false);
    std::string bytes = rc == RC_SUCCESS ? StreamBytes(stream) : std::string();
    GioDestroy(stream);
    FUZZ_CHECK(rc == RC_SUCCESS);
    return bytes;
}

// The writing without the identifiers' numbers: a reading numbers the objects
// afresh, and a structure that could not take its parent is numbered anew.
std::string WithoutIdNumbers(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const bool attribute = text.compare(i, 5, " id=\"") == 0;
        const bool reference = text.compare(i, 3, "id:") == 0;
        if (attribute || reference) {
            const size_t digits = i + (attribute ? 5 : 3);
            size_t end = digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                end++;
            if (end > digits) {
                out += attribute ? " id=\"" : "id:";
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    Log *log = nullptr;
    LogCreate(&log);
    HGRAMMAR grammar = Read(std::string(reinterpret_cast<const char *>(data), size), log);
    if (grammar) {
        const std::string first = Write(grammar);
        GrammarDestroy(grammar);
        HGRAMMAR again = Read(first, log);
        FUZZ_CHECK(again != nullptr);
        const std::string second = Write(again);
        GrammarDestroy(again);
        const bool same = WithoutIdNumbers(first) == WithoutIdNumbers(second);
        if (!same && std::getenv("FUZZ_DUMP")) {
            std::fwrite(first.data(), 1, first.size(), stderr);
            std::fputs("\n=====\n", stderr);
            std::fwrite(second.data(), 1, second.size(), stderr);
        }
        FUZZ_CHECK(same);
    }
    LogDestroy(log);
    return 0;
}
