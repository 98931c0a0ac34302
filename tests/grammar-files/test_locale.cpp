// Grammar files read and write numbers as in the C locale whatever locale the
// process has: in a comma-decimal locale "1.5" read as 1 and 1.5 was written
// "1,5", which no reading takes back.
#include "commalocale.h"
#include "filestest.h"
#include "grammardump.h"
#include "grammartext.h"
#include "qogrammar.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace testsupport;
using namespace filestest;

namespace {

const char kDocument[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17"><grammar name="g">
<structure name="P"><number name="f" type="float" length="8" minval="-1.5" maxval="2.25e3">
<fixedvalues><fixedvalue name="x" value="0.1"/><fixedvalue name="y" value="7"/></fixedvalues></number>
<number name="h" type="float" length="4" display="hex" minval="0x1.8p+1"/>
<number name="e" type="float" length="8" display="exponent" maxval="-6.25e-3"/></structure>
<structure name="C" extends="P"><number name="f" minval="0.75"/></structure>
</grammar></tgrm>
)";

struct Outcome {
    std::string dump;    // of the reading, made in the C locale
    std::string written; // in the locale of the reading
};

// Reads the document and writes it in the locale the process has.
Outcome ReadAndWrite(HGRAMMAR grammar, const std::string &document)
{
    Outcome outcome;
    Gio *in = MemoryStream(document);
    EXPECT_EQ(GrammarReadFromStream(grammar, nullptr, in, nullptr, nullptr), RC_SUCCESS);
    GioDestroy(in);
    Gio *out = MemoryStream("");
    EXPECT_EQ(GrammarWriteToStream(grammar, "1.17", out, true, false), RC_SUCCESS);
    FILEPOS size = 0;
    GioQuerySize(out, &size);
    outcome.written.assign(static_cast<size_t>(size), '\0');
    GioSeek(out, 0, GIO_SEEK_SET);
    if (size > 0)
        GioRead(out, &outcome.written[0], outcome.written.size(), nullptr);
    GioDestroy(out);
    return outcome;
}

} // namespace

TEST(GrammarFilesLocale, NumbersReadAndWrittenAsInTheCLocaleInACommaDecimalLocale)
{
    HGRAMMAR inC = nullptr, inComma = nullptr;
    ASSERT_EQ(GrammarCreate(&inC, nullptr), RC_SUCCESS);
    ASSERT_EQ(GrammarCreate(&inComma, nullptr), RC_SUCCESS);
    Outcome expected = ReadAndWrite(inC, kDocument);
    expected.dump = DumpGrammar(inC);
    EXPECT_NE(expected.written.find(R"(minval="-1.5" maxval="2250.0")"), std::string::npos) << expected.written;
    EXPECT_NE(expected.written.find(R"(minval="0x1.8p+1")"), std::string::npos) << expected.written;
    Outcome outcome;
    {
        CommaDecimalLocale comma;
        if (!comma.active()) {
            GrammarDestroy(inC);
            GrammarDestroy(inComma);
            GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
        }
        outcome = ReadAndWrite(inComma, kDocument);
    }
    outcome.dump = DumpGrammar(inComma);
    EXPECT_EQ(outcome.dump, expected.dump);
    EXPECT_EQ(IdsInOrderOfAppearance(outcome.written), IdsInOrderOfAppearance(expected.written));
    GrammarDestroy(inC);
    GrammarDestroy(inComma);
}
