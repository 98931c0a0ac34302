// A reading that fails releases everything it made, also structures that
// refer to themselves or to each other while still open or only referred to.
// Each document is read many times: memory in use must not grow (glibc's
// count), and under AddressSanitizer the leak check must find nothing.
#include "gio.h"
#include "qogrammar.h"
#include "structurereader.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TRELLAN_HAVE_LSAN 1
#endif

namespace {

RC ReadFromMemory(const std::string &document)
{
    HGRAMMAR grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, GIO_MODE_READ, nullptr), RC_SUCCESS);
    EXPECT_EQ(GioSetMemoryData(stream, document.data(), document.size()), RC_SUCCESS);
    RC rc = GrammarReadFromStream(grammar, nullptr, stream, nullptr, nullptr);
    GioDestroy(stream);
    GrammarDestroy(grammar);
    return rc;
}

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm>\n<tgrm version=\"1.17\">\n"
                     "<grammar name=\"g\" start=\"c\" author=\"Trellan Tests\">\n";

TEST(FailedRead, ReleasesStructuresThatReferToThemselves)
{
    struct Case {
        const char *what;
        std::string body; // the document ends after it, inside the grammar
    } cases[] = {
        {"an offset named like its open structure", "<structure name=\"c\"><offset name=\"c\"/>"},
        {"an offset that references its open structure", "<structure name=\"c\"><offset name=\"o\" references=\"c\"/>"},
        {"a structure reference to its open structure", "<structure name=\"c\"><structref name=\"r\" structure=\"c\"/>"},
        {"an open element", "<structure name=\"c\"><offset name=\"o\" references=\"c\">"},
        {"an offset relative to its open structure",
         "<structure name=\"c\" id=\"13\"><offset name=\"o\" relative-to=\"id:13\"/>"},
        {"a closed structure inside an open one",
         "<structure name=\"a\"><structure name=\"c\"><offset name=\"o\" references=\"a\"/></structure>"},
        {"an open structure and one only referred to, referring to each other",
         "<structure name=\"a\"><offset name=\"o\" references=\"p\"/></structure>"
         "<structure name=\"c\"><offset name=\"o\" references=\"q\"/>"},
    };
    for (const Case &c : cases) {
        const std::string document = kHead + c.body;
        EXPECT_EQ(ReadFromMemory(document), RC_XML_READ) << c.what;
        // Warm up, then the same reading many times: about 4 KB each would
        // add up to megabytes.
        for (int i = 0; i < 20; i++)
            ReadFromMemory(document);
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 500; i++)
            ReadFromMemory(document);
        const size_t after = mallinfo2().uordblks;
#ifdef TRELLAN_HAVE_LSAN
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << c.what;
        (void)before;
        (void)after;
#else
        EXPECT_LT(after, before + 256 * 1024) << c.what << ": " << (after - before) / 500 << " bytes per reading";
#endif
    }
}

} // namespace
