// What the writer writes: values in the element's display notation read back
// as the same numbers, offsets with two bit units stay well-formed, derived
// elements equal to their parent are left out, and files are replaced only
// when complete.
#include "element.h"
#include "elementstructure.h"
#include "filestest.h"
#include "gio.h"
#include "grammardump.h"
#include "qogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"
#include "testsupport.h"
#include "tracecapture.h"
#include "value.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace testsupport;
using namespace filestest;

namespace {

struct Holder {
    HGRAMMAR grammar = nullptr;
    Holder() { EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS); }
    ~Holder() { GrammarDestroy(grammar); }
};

RC Read(HGRAMMAR grammar, const std::string &path)
{
    return GrammarReadFromFile(grammar, nullptr, Text(path).get(), nullptr, nullptr, false);
}

std::string Write(HGRAMMAR grammar, const std::string &path, bool ids = true)
{
    EXPECT_EQ(GrammarWriteToFile(grammar, "1.12", Text(path).get(), ids), RC_SUCCESS);
    return ReadFile(path);
}

bool WellFormed(const std::string &path)
{
    int status = -1;
    RunCommand("xmllint --noout --nonet " + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

// Saves and reloads; the model must come back the same and a second save give the same bytes.
void RoundTrip(const std::string &document, TempDir &dir, std::string *written)
{
    WriteFile(dir.file("in.grammar"), document);
    Holder first;
    ASSERT_EQ(Read(first.grammar, dir.file("in.grammar")), RC_SUCCESS);
    *written = Write(first.grammar, dir.file("one.grammar"));
    EXPECT_TRUE(WellFormed(dir.file("one.grammar"))) << *written;
    Holder second;
    ASSERT_EQ(Read(second.grammar, dir.file("one.grammar")), RC_SUCCESS) << *written;
    EXPECT_EQ(DumpGrammar(second.grammar), DumpGrammar(first.grammar)) << *written;
    EXPECT_EQ(Write(second.grammar, dir.file("two.grammar")), *written);
}

TEST(GrammarWriter, ValuesInOctalAndBinaryDisplaySurviveSaveAndReload)
{
    TempDir dir;
    std::string written;
    RoundTrip(R"(<tgrm><grammar name="v"><structure name="S">
        <number name="oct" type="integer" length="2" display="octal" minval="0x8" maxval="511">
            <fixedvalues><fixedvalue name="eight" value="8"/></fixedvalues>
        </number>
        <number name="bin" type="integer" length="8" lengthunit="bit" display="binary" minval="1" maxval="200">
            <fixedvalues><fixedvalue name="big" value="0xC8"/></fixedvalues>
            <mask name="m" value="0xF0"><fixedvalue name="hi" value="0x10"/></mask>
        </number>
        <number name="neg" type="integer" length="4" signed="yes" minval="-5" display="hex"/>
        <number name="real" type="float" length="8" minval="1.5" maxval="2.25"/>
    </structure></grammar></tgrm>)",
              dir, &written);
    EXPECT_NE(written.find("minval=\"10o\""), std::string::npos) << written;
    // Bare binary digits would read back as a decimal number.
    EXPECT_NE(written.find("value=\"0xC8\""), std::string::npos) << written;
    Holder back;
    ASSERT_EQ(Read(back.grammar, dir.file("one.grammar")), RC_SUCCESS);
    std::string dump = DumpGrammar(back.grammar);
    EXPECT_NE(dump.find("min=t3:\"8\" max=t3:\"511\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("fixed t3:\"8\" name=\"eight\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("min=t3:\"1\" max=t3:\"200\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("fixed t3:\"200\" name=\"big\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("min=t4:\"-5\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("min=t5:\"1.5"), std::string::npos) << dump;
}

// The minimum value of the number element "n" of structure "S": its type and
// its number as exact text (a float with every digit).
std::string MinimumOf(HGRAMMAR grammar)
{
    HSTRUCTURE structure = nullptr;
    StructureElement *element = nullptr;
    bool found = false;
    GrammarQueryNodeByName(grammar, Text("S").get(), &structure, &found);
    if (found)
        StructureQueryElementByName(structure, Text("n").get(), &element, &found);
    Value *value = nullptr;
    if (found)
        StructureElementQueryMinValue(element, &value);
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (!value || ValueQueryType(value, &type) != RC_SUCCESS)
        return "none";
    char text[64];
    if (type == VALUE_NUMBER_FLOAT) {
        double number = 0;
        ValueQueryNumberFloat(value, &number);
        snprintf(text, sizeof text, "float %.17g", number);
    } else if (type == VALUE_NUMBER_SIGNED) {
        int64_t number = 0;
        ValueQueryNumberSigned(value, &number);
        snprintf(text, sizeof text, "signed %lld", static_cast<long long>(number));
    } else {
        uint64_t number = 0;
        ValueQueryNumberUnsigned(value, &number);
        snprintf(text, sizeof text, "unsigned %llu", static_cast<unsigned long long>(number));
    }
    return text;
}

// A number's minimum, maximum and fixed values in every display: read as
// grammar files say (decimal unless "0x" or a leading 0 says otherwise, octal
// digits with a trailing o as the octal display writes them), written in a
// form that reads back as the same value, and an integer element shown in
// exponent form saved at all.  The maximum and the fixed value carry the same
// text as the minimum, so each is written and read the same way.
TEST(GrammarWriter, NumberValuesOfEveryDisplayReadBackTheSame)
{
    struct Case {
        const char *attributes; // of the number element besides its values
        const char *text;       // of the minimum, maximum and fixed value
        const char *read;       // the minimum as MinimumOf gives it
        const char *written;    // the minimum's attribute as written
    };
    const Case cases[] = {
        {R"(type="integer" length="1" display="binary")", "10", "unsigned 10", R"(minval="0xA")"},
        {R"(type="integer" length="1" display="binary")", "100", "unsigned 100", R"(minval="0x64")"},
        {R"(type="integer" length="1" display="binary")", "0x10", "unsigned 16", R"(minval="0x10")"},
        {R"(type="integer" length="1" display="binary")", "010", "unsigned 8", R"(minval="0x8")"},
        {R"(type="integer" length="2" signed="yes" display="binary")", "-3", "signed -3",
         R"(minval="0xFFFFFFFFFFFFFFFD")"},
        {R"(type="integer" length="2" display="octal")", "10", "unsigned 10", R"(minval="12o")"},
        {R"(type="integer" length="2" display="octal")", "17o", "unsigned 15", R"(minval="17o")"},
        {R"(type="integer" length="2" display="hex")", "255", "unsigned 255", R"(minval="0xFF")"},
        {R"(type="integer" length="2" display="exponent")", "258", "unsigned 258", R"(minval="258")"},
        {R"(type="integer" length="2" signed="yes" display="exponent")", "-7", "signed -7", R"(minval="-7")"},
        {R"(type="integer" length="8")", "18446744073709551615", "unsigned 18446744073709551615",
         R"(minval="18446744073709551615")"},
        {R"(type="integer" length="2")", "1.75", "unsigned 1", R"(minval="1")"},
        {R"(type="float" length="8" display="exponent")", "0.000030517578125", "float 3.0517578125e-05",
         R"(minval="3.0517578125e-05")"},
        {R"(type="float" length="8")", "0.1234567", "float 0.1234567", R"(minval="0.1234567")"},
        {R"(type="float" length="8")", "2.5", "float 2.5", R"(minval="2.5")"},
        {R"(type="float" length="8" display="binary")", "1e300", "float 1.0000000000000001e+300", R"(minval="1e+300")"},
        {R"(type="float" length="8" display="octal")", "-0.0", "float -0", R"(minval="-0.0")"},
        {R"(type="float" length="8" display="hex")", "0.1", "float 0.10000000000000001",
         R"(minval="0x1.999999999999ap-4")"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.attributes) + " " + c.text);
        const std::string document = std::string(R"(<tgrm><grammar name="v"><structure name="S"><number name="n" )") +
                                     c.attributes + " minval=\"" + c.text + "\" maxval=\"" + c.text +
                                     "\"><fixedvalues><fixedvalue name=\"f\" value=\"" + c.text +
                                     "\"/></fixedvalues></number></structure></grammar></tgrm>";
        WriteFile(dir.file("in.grammar"), document);
        Holder read;
        ASSERT_EQ(Read(read.grammar, dir.file("in.grammar")), RC_SUCCESS);
        EXPECT_EQ(MinimumOf(read.grammar), c.read);
        std::string written;
        RoundTrip(document, dir, &written);
        EXPECT_NE(written.find(c.written), std::string::npos) << written;
        const std::string value = std::string(c.written).substr(std::string("minval=").size());
        EXPECT_NE(written.find("maxval=" + value), std::string::npos) << written;
        EXPECT_NE(written.find("name=\"f\" value=" + value), std::string::npos) << written;
        Holder back;
        ASSERT_EQ(Read(back.grammar, dir.file("one.grammar")), RC_SUCCESS);
        EXPECT_EQ(MinimumOf(back.grammar), c.read) << written;
    }
}

// Colour components run from 0 to 1, but a script may set any float: one
// beyond is written as the nearer end, NaN as 0 (converted to an int as they
// were, they overflowed and wrote a junk colour).
TEST(GrammarWriter, ColourComponentsOutOfRangeAreWrittenAtTheNearerEnd)
{
    TempDir dir;
    WriteFile(
        dir.file("in.grammar"),
        R"(<tgrm><grammar name="c"><structure name="S"><number name="n" length="1"/></structure></grammar></tgrm>)");
    Holder h;
    ASSERT_EQ(Read(h.grammar, dir.file("in.grammar")), RC_SUCCESS);
    HSTRUCTURE structure = nullptr;
    StructureElement *element = nullptr;
    bool found = false;
    ASSERT_EQ(GrammarQueryNodeByName(h.grammar, Text("S").get(), &structure, &found), RC_SUCCESS);
    ASSERT_EQ(StructureQueryElementByName(structure, Text("n").get(), &element, &found), RC_SUCCESS);
    const RGBCOLOR fill = {1e30f, -5.0f, 0.5f};
    const RGBCOLOR stroke = {std::nanf(""), 2.0f, -1e30f};
    ASSERT_EQ(StructureElementSetFillColor(element, &fill), RC_SUCCESS);
    ASSERT_EQ(StructureElementSetStrokeColor(element, &stroke), RC_SUCCESS);
    const std::string written = Write(h.grammar, dir.file("out.grammar"));
    EXPECT_NE(written.find(R"(strokecolor="00FF00" fillcolor="FF007F")"), std::string::npos) << written;
}

TEST(GrammarWriter, OffsetWithLengthAndAdditionalInBitsStaysWellFormed)
{
    TempDir dir;
    std::string written;
    RoundTrip(R"(<tgrm><grammar name="o"><structure name="S">
        <offset name="o" length="12" lengthunit="bit" additional="3" additionalunit="bit" references="S"/>
    </structure></grammar></tgrm>)",
              dir, &written);
    EXPECT_NE(written.find("lengthunit=\"bit\""), std::string::npos) << written;
    EXPECT_NE(written.find("additionalunit=\"bit\""), std::string::npos) << written;
}

TEST(GrammarWriter, DerivedElementsEqualToTheirParentAreNotWritten)
{
    TempDir dir;
    std::string written;
    RoundTrip(R"(<tgrm><grammar name="d" start="D">
        <structure name="B"><number name="same" length="1"/><number name="changed" length="1"/></structure>
        <structure name="D" extends="B"><number name="changed" length="2"/></structure>
    </grammar></tgrm>)",
              dir, &written);
    size_t derived = written.find("name=\"D\"");
    ASSERT_NE(derived, std::string::npos) << written;
    EXPECT_EQ(written.find("name=\"same\"", derived), std::string::npos) << written;
    EXPECT_NE(written.find("name=\"changed\"", derived), std::string::npos) << written;
    EXPECT_EQ(written.find("<scripts"), std::string::npos) << written;
}

// A structure that a derivation made (a copy of the parent's nested
// structure, which no file holds and which has no name of its own) and that
// is then changed in the model is written with the change and reads back
// with it: what tells it from an unchanged copy must miss nothing.
TEST(GrammarWriter, AChangedCopyOfANestedStructureIsWritten)
{
    struct Case {
        const char *what;
        RC (*change)(HSTRUCTURE copy, HSTRUCTURE other);
    };
    static const RGBCOLOR red = {1, 0, 0};
    const Case cases[] = {
        {"alignment", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetAlignment(s, 2); }},
        {"length", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetLength(s, 3, nullptr, LENGTH_UNIT_BYTES); }},
        {"length offset", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetLengthOffset(s, 1); }},
        {"least repetition", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetRepeatMin(s, 0, nullptr); }},
        {"most repetition", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetRepeatMax(s, 2, nullptr); }},
        {"order", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetOrder(s, ORDER_VARIABLE); }},
        {"encoding", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDefaultEncoding(s, "UTF-8"); }},
        {"byte order", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDefaultEndianness(s, ENDIAN_LITTLE); }},
        {"signedness", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDefaultSigned(s, SIGNED_TYPE_SIGNED); }},
        {"fill colour", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetFillColor(s, &red); }},
        {"stroke colour", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetStrokeColor(s, &red); }},
        {"debug", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDebug(s, true); }},
        {"value expression",
         [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetValueExpression(s, Text("x + 1").get()); }},
        {"disabled", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDisabled(s, true); }},
        {"description", [](HSTRUCTURE s, HSTRUCTURE) { return StructureSetDescription(s, Text("own").get()); }},
        {"building block", [](HSTRUCTURE s, HSTRUCTURE other) { return StructureSetBuildingBlock(s, other); }},
    };
    TempDir dir;
    WriteFile(dir.file("in.grammar"), R"(<tgrm><grammar name="g">
        <structure name="T"><number name="t" length="1"/></structure>
        <structure name="B"><structure name="N"><number name="x" length="1"/></structure></structure>
        <structure name="D" extends="B"/>
    </grammar></tgrm>)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Holder first;
        ASSERT_EQ(Read(first.grammar, dir.file("in.grammar")), RC_SUCCESS);
        HSTRUCTURE derived = nullptr, other = nullptr, copy = nullptr;
        bool found = false;
        ASSERT_EQ(GrammarQueryNodeByName(first.grammar, Text("D").get(), &derived, &found), RC_SUCCESS);
        ASSERT_EQ(GrammarQueryNodeByName(first.grammar, Text("T").get(), &other, &found), RC_SUCCESS);
        ASSERT_TRUE(derived && other);
        ASSERT_NE(copy = StructureQueryNestedStructureAt(derived, 0), nullptr);
        const std::string unchanged = Write(first.grammar, dir.file("unchanged.grammar"));
        EXPECT_EQ(unchanged.find("name=\"N\"", unchanged.find("name=\"D\"")), std::string::npos) << unchanged;
        ASSERT_EQ(c.change(copy, other), RC_SUCCESS);
        const std::string written = Write(first.grammar, dir.file("changed.grammar"));
        Holder second;
        ASSERT_EQ(Read(second.grammar, dir.file("changed.grammar")), RC_SUCCESS) << written;
        EXPECT_EQ(DumpGrammar(second.grammar), DumpGrammar(first.grammar)) << written;
    }
}

TEST(GrammarWriter, StreamWithoutGrammarOrVersionIsAnEmptyRoot)
{
    Gio *stream = MemoryStream("");
    ASSERT_EQ(GrammarWriteToStream(nullptr, nullptr, stream, true, false), RC_SUCCESS);
    FILEPOS size = 0;
    ASSERT_EQ(GioQuerySize(stream, &size), RC_SUCCESS);
    std::string bytes(static_cast<size_t>(size), '\0');
    ASSERT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
    ASSERT_EQ(GioRead(stream, &bytes[0], bytes.size(), nullptr), RC_SUCCESS);
    EXPECT_EQ(bytes, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm/>\n");
    GioDestroy(stream);

    Holder empty;
    TempDir dir;
    std::string written = Write(empty.grammar, dir.file("e.grammar"));
    EXPECT_NE(written.find("<grammar/>"), std::string::npos) << written;
}

TEST(GrammarWriter, AFailedSaveLeavesTheOldFile)
{
    TempDir dir;
    WriteFile(dir.file("in.grammar"), "<tgrm><grammar name=\"x\"><structure name=\"S\"/></grammar></tgrm>");
    Holder h;
    ASSERT_EQ(Read(h.grammar, dir.file("in.grammar")), RC_SUCCESS);
    // The target is a folder: the rename fails after everything was written.
    std::string folder = dir.file("taken.grammar");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    WriteFile(folder + "/inside", "old content");
    EXPECT_NE(GrammarWriteToFile(h.grammar, "1.12", Text(folder).get(), true), RC_SUCCESS);
    EXPECT_EQ(ReadFile(folder + "/inside"), "old content");
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(dir.path())), "in.grammar\ntaken.grammar\n");
    HSTRING path = nullptr;
    GrammarQueryFilePath(h.grammar, &path);
    EXPECT_EQ(Utf8(path), dir.file("in.grammar"));

    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    WriteFile(locked + "/old.grammar", "old content");
    // A complete save replaces the file and leaves nothing beside it.
    Write(h.grammar, locked + "/old.grammar");
    EXPECT_NE(ReadFile(locked + "/old.grammar").find("<structure name=\"S\""), std::string::npos);
    EXPECT_EQ(RunCommand("ls -A " + ShellQuote(locked)), "old.grammar\n");
}

TEST(GrammarWriter, WithoutIdentifiersReferencesAreWrittenByName)
{
    TempDir dir;
    WriteFile(dir.file("in.grammar"), R"(<tgrm><grammar name="n" start="A">
        <structure name="A"><offset name="o" length="4" references="B"/><structref name="r" structure="B"/></structure>
        <structure name="B" extends="A"/></grammar></tgrm>)");
    Holder h;
    ASSERT_EQ(Read(h.grammar, dir.file("in.grammar")), RC_SUCCESS);
    std::string written = Write(h.grammar, dir.file("out.grammar"), false);
    EXPECT_NE(written.find("start=\"A\""), std::string::npos) << written;
    EXPECT_NE(written.find("references=\"B\""), std::string::npos) << written;
    EXPECT_NE(written.find("structure=\"B\""), std::string::npos) << written;
    EXPECT_NE(written.find("extends=\"A\""), std::string::npos) << written;
    EXPECT_EQ(written.find(" id=\""), std::string::npos) << written;
    Holder back;
    ASSERT_EQ(Read(back.grammar, dir.file("out.grammar")), RC_SUCCESS);
    EXPECT_EQ(DumpGrammar(back.grammar), DumpGrammar(h.grammar));
}

} // namespace

// Scripts in a save: a script element without a script is written without
// one (it gained a "script" named "unnamed"), and scripts without an
// identifier get one that leaves the structures' and elements' numbers as
// they are, so a second save writes the same bytes as the first.
TEST(GrammarWriter, ScriptsWrittenAsTheGrammarHoldsThem)
{
    TempDir dir;
    const struct {
        const char *label;
        const char *content;
        const char *lacks; // in the first writing
    } cases[] = {
        {"a script element without a script", "<scriptelement name=\"e\"/>", "unnamed"},
        {"a script element with an empty script",
         "<scriptelement name=\"e\"><script name=\"s\" type=\"Generic\">"
         "<source language=\"Lua\"/></script></scriptelement>",
         "unnamed"},
        {"a grammar script without an identifier", "", "unnamed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(dir.file("in.grammar"),
                  std::string("<tgrm version=\"1.17\"><grammar name=\"g\"><scripts><script name=\"g\" type=\"Generic\">"
                              "<source language=\"Lua\">print(1)</source></script></scripts><structure name=\"S\">"
                              "<number name=\"a\" length=\"1\"/>") +
                      c.content + "<number name=\"b\" length=\"1\"/></structure></grammar></tgrm>\n");
        Holder first;
        ASSERT_EQ(Read(first.grammar, dir.file("in.grammar")), RC_SUCCESS);
        const std::string once = Write(first.grammar, dir.file("once.grammar"));
        EXPECT_EQ(once.find(c.lacks), std::string::npos) << once;
        Holder second;
        ASSERT_EQ(Read(second.grammar, dir.file("once.grammar")), RC_SUCCESS);
        EXPECT_EQ(DumpGrammar(second.grammar), DumpGrammar(first.grammar));
        EXPECT_EQ(Write(second.grammar, dir.file("twice.grammar")), once);
    }
}

// A save onto a full disk fails with the stream's own failure, its system
// reason in the trace: the failure of the last flush, when the file is
// closed, was lost and the save went on to flush a closed stream ("Invalid
// Context").
TEST(GrammarWriter, AFullDiskFailsTheSaveWithItsReason)
{
    TempDir dir;
    WriteFile(dir.file("in.grammar"), "<tgrm><grammar name=\"x\"><structure name=\"S\"/></grammar></tgrm>");
    Holder h;
    ASSERT_EQ(Read(h.grammar, dir.file("in.grammar")), RC_SUCCESS);
    for (bool closeStream : {true, false}) {
        SCOPED_TRACE(closeStream ? "the writing closes the stream" : "the stream stays open");
        testsupport::TraceCapture trace;
        Gio *stream = nullptr;
        ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
        ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, "/dev/full"), RC_SUCCESS);
        RC rc = GrammarWriteToStream(h.grammar, "1.17", stream, true, closeStream);
        bool opened = false;
        GioQueryIsOpen(stream, &opened);
        if (rc == RC_SUCCESS && opened)
            rc = GioFlush(stream);
        if (rc == RC_SUCCESS && opened)
            rc = GioClose(stream);
        EXPECT_TRUE(rc == RC_FILE_WRITE || rc == RC_FILE_FLUSH || rc == RC_FILE_CLOSE) << rc;
        GioQueryIsOpen(stream, &opened);
        EXPECT_FALSE(opened && closeStream);
        EXPECT_TRUE(trace.contains(std::strerror(ENOSPC))) << trace.text();
        GioDestroy(stream);
    }
}
