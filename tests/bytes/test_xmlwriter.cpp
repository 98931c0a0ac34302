// The XML writer and the attribute reader: layout, flags, and documents that
// xmllint reads whatever text they were given.
#include "bytes_support.h"
#include "qorstring.h"
#include "qoxmlwriter.h"
#include "testsupport.h"
#include "xmlutil.h"

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <random>
#include <string>

using namespace bytestest;

namespace {

// Pairs an in-memory stream with a writer already open on it; a test drives the writer and then
// calls text(). The constructor checks with EXPECT because gtest's ASSERT macros return from the
// function, which a constructor does not allow.
struct MemoryDocument {
    Gio *stream = nullptr;
    XmlWriter *writer = nullptr;
    explicit MemoryDocument(bool closeStream = false)
    {
        EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
        EXPECT_EQ(GioOpenFile(stream, GIO_MODE_WRITE, "memory"), RC_SUCCESS);
        EXPECT_EQ(XmlWriterCreate(&writer), RC_SUCCESS);
        EXPECT_EQ(XmlWriterOpenGio(writer, stream, closeStream), RC_SUCCESS);
    }
    ~MemoryDocument()
    {
        // The writer goes first: destroying it can still write the end of the document, so its
        // stream has to be alive.
        if (writer)
            XmlWriterDestroy(writer);
        GioDestroy(stream);
    }
    // Ends the writing phase: the writer is closed so that all its output is in the stream, then
    // the stream is reopened for reading and rewound. Call it last, since nothing more can be
    // written through the closed writer.
    std::string text()
    {
        EXPECT_EQ(XmlWriterClose(writer), RC_SUCCESS);
        EXPECT_EQ(GioReopen(stream, GIO_MODE_READ | GIO_MODE_APPEND), RC_SUCCESS);
        EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_SUCCESS);
        std::string out;
        char buffer[4096];
        uint64_t got = 0;
        // Ends on an error as well as at the end of the data, so a failed read shows up as a text
        // that is too short.
        while (GioRead(stream, buffer, sizeof buffer, &got) == 0 && got)
            out.append(buffer, got);
        return out;
    }
};

// The caller owns the result and releases it with StringDestroy. The text is passed as a C string,
// so it ends at the first NUL.
HSTRING str(const std::string &text)
{
    HSTRING s = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&s, nullptr, text.c_str()), RC_SUCCESS);
    return s;
}

} // namespace

// Pins the exact bytes of a small document, so a change in indentation, escaping or number format
// fails here.
TEST(XmlWriter, IndentedLayout)
{
    MemoryDocument doc;
    ASSERT_EQ(XmlWriterStartDocument(doc.writer), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(doc.writer, "root"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(doc.writer, "child"), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteAttribute(doc.writer, "name", "a<b & \"c\""), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteBoolAttribute(doc.writer, "on", true), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteBoolAttribute(doc.writer, "off", false), RC_SUCCESS);
    ASSERT_EQ(XmlWriterWriteIntAttribute(doc.writer, "int", -7), RC_SUCCESS);
    // INT64_MIN has no positive counterpart in 64 bits, so formatting that negates the value first
    // would overflow.
    ASSERT_EQ(XmlWriterWriteInt64Attribute(doc.writer, "big", INT64_MIN), RC_SUCCESS);
    ASSERT_EQ(XmlWriterEndElement(doc.writer), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(doc.writer, "text"), RC_SUCCESS);
    HSTRING t = str("x < y");
    ASSERT_EQ(XmlWriterWriteString(doc.writer, t), RC_SUCCESS);
    // The text before it has already closed the start tag of "text", so an attribute has nowhere
    // to go. The refusal leaves no trace: the document still ends normally and the expected output
    // has no "late".
    ASSERT_EQ(XmlWriterWriteStringAttribute(doc.writer, "late", nullptr), RC_XML_WRITE); // after content
    StringDestroy(t);
    ASSERT_EQ(XmlWriterEndDocument(doc.writer), RC_SUCCESS);
    // With nothing left to end, a second call succeeds and adds nothing to the output.
    ASSERT_EQ(XmlWriterEndDocument(doc.writer), RC_SUCCESS);
    // An element without content collapses to "/>", and one holding text stays on a single line,
    // because indentation inside it would become part of the text.
    EXPECT_EQ(doc.text(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<root>\n"
                          "    <child name=\"a&lt;b &amp; &quot;c&quot;\" on=\"yes\" off=\"no\" int=\"-7\" "
                          "big=\"-9223372036854775808\"/>\n"
                          "    <text>x &lt; y</text>\n"
                          "</root>\n");
}

// Covers ending a document that was never started, and what closeStream does: the same steps run
// with false and with true, and only the state of the stream afterwards differs.
TEST(XmlWriter, EndWithoutStartAndClosingTheStream)
{
    {
        MemoryDocument doc(false);
        EXPECT_EQ(XmlWriterEndDocument(doc.writer), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartDocument(doc.writer), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(doc.writer, "a"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterClose(doc.writer), RC_SUCCESS);
        // Starts as the opposite of the expected answer, here and in the second block, so a query
        // that succeeds without writing its result is caught.
        bool opened = false;
        EXPECT_EQ(GioQueryIsOpen(doc.stream, &opened), RC_SUCCESS);
        EXPECT_TRUE(opened);
        // Closing a closed writer is harmless, which lets a test close it before the destructor of
        // MemoryDocument destroys it.
        EXPECT_EQ(XmlWriterClose(doc.writer), RC_SUCCESS);
    }
    {
        MemoryDocument doc(true);
        ASSERT_EQ(XmlWriterStartDocument(doc.writer), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(doc.writer, "a"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterClose(doc.writer), RC_SUCCESS);
        bool opened = true;
        EXPECT_EQ(GioQueryIsOpen(doc.stream, &opened), RC_SUCCESS);
        EXPECT_FALSE(opened);
    }
}

// A formatted value is cut to 1023 bytes and the call still reports success.
TEST(XmlWriter, FormatAttributeKeeps1023Characters)
{
    MemoryDocument doc;
    ASSERT_EQ(XmlWriterStartDocument(doc.writer), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(doc.writer, "a"), RC_SUCCESS);
    const std::string longText(1500, 'q');
    // Formats to 1502 characters, 1500 times 'q' and then "-5", so the cut removes the number
    // altogether.
    ASSERT_EQ(XmlWriterWriteFormatAttribute(doc.writer, "v", "%s-%d", longText.c_str(), 5), RC_SUCCESS);
    // A cut inside a multi-byte character drops the broken character.
    const std::string euros = std::string(1022, 'e') + "\xE2\x82\xAC";
    // 1022 letters and the three bytes of the euro sign make 1025 bytes. A cut at 1023 keeps only
    // the lead byte E2, which is dropped, leaving the 1022 letters.
    ASSERT_EQ(XmlWriterWriteFormatAttribute(doc.writer, "w", "%s", euros.c_str()), RC_SUCCESS);
    const std::string out = doc.text();
    // The quotes on both sides pin the length: one 'q' more or fewer and the search finds nothing.
    EXPECT_NE(out.find("v=\"" + std::string(1023, 'q') + "\""), std::string::npos);
    EXPECT_NE(out.find("w=\"" + std::string(1022, 'e') + "\""), std::string::npos);
}

// Names that XML does not allow are refused at the call that passes them, and the writer stays
// usable: "ok" starts normally after two refusals.
TEST(XmlWriter, BadNamesAndFailingStreamsGive32)
{
    MemoryDocument doc;
    ASSERT_EQ(XmlWriterStartDocument(doc.writer), RC_SUCCESS);
    EXPECT_EQ(XmlWriterStartElement(doc.writer, "bad name"), RC_XML_WRITE);
    EXPECT_EQ(XmlWriterStartElement(doc.writer, "1x"), RC_XML_WRITE);
    ASSERT_EQ(XmlWriterStartElement(doc.writer, "ok"), RC_SUCCESS);
    EXPECT_EQ(XmlWriterWriteAttribute(doc.writer, "a=b", "v"), RC_XML_WRITE);
    EXPECT_EQ(XmlWriterOpenGio(nullptr, doc.stream, false), RC_INVALID_PARAMETER);

    // A stream that refuses writes: the failure surfaces as RC_XML_WRITE.
    Gio *readOnly = nullptr;
    ASSERT_EQ(GioCreateMemory(&readOnly), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(readOnly, GIO_MODE_READ, "memory"), RC_SUCCESS);
    XmlWriter *w = nullptr;
    ASSERT_EQ(XmlWriterCreate(&w), RC_SUCCESS);
    // Opening does not write enough to notice that the stream is read-only, so it succeeds.
    ASSERT_EQ(XmlWriterOpenGio(w, readOnly, false), RC_SUCCESS);
    // Output may be buffered, so the test does not fix which step reports the failure. Each step
    // runs only while the earlier ones succeeded, and rc keeps the first error.
    RC rc = XmlWriterStartDocument(w);
    if (!rc)
        rc = XmlWriterStartElement(w, "x");
    if (!rc)
        rc = XmlWriterEndDocument(w);
    EXPECT_EQ(rc, RC_XML_WRITE);
    // The unfinished document still lets the writer go (no leak), with 32.
    EXPECT_EQ(XmlWriterDestroy(w), RC_XML_WRITE);
    GioDestroy(readOnly);
}

// Writes each sample as a comment, as two attributes and as element text, then has xmllint judge
// the whole file and libxml2 read it back. One sample that breaks the markup fails the entire
// document.
TEST(XmlWriter, AnyTextGivesAReadableDocument)
{
    if (!testsupport::HaveProgram("xmllint"))
        GTEST_SKIP() << "xmllint missing";
    testsupport::TempDir dir;
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    // The checks at the end address these fixed samples by index, so new ones belong after the
    // last; the random ones follow them.
    std::vector<std::string> samples = {"--",           "-",           "a--b",
                                        "---",          "end-",        "\x01\x02\x1f",
                                        "\x7f\xff\xfe", "\xc3\x28",    "\xed\xa0\x80",
                                        "\xef\xbf\xbe", "]]>",         "<!-- x -->",
                                        "\t\r\n",       "caf\xc3\xa9", "\xf0\x9f\x98\x80"};
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 39, so empty samples occur as well.
        std::string s(rng() % 40, '\0');
        for (auto &c : s) {
            const unsigned r = rng() % 10;
            // About three in ten characters are hyphens, to make "--" and trailing hyphens
            // frequent. The others lie in 1 to 255: a zero byte would cut the sample short at
            // c_str().
            c = r < 3 ? '-' : static_cast<char>(1 + rng() % 255);
        }
        samples.push_back(s);
    }
    const std::string path = dir.file("doc.xml");
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.c_str()), RC_SUCCESS);
    XmlWriter *w = nullptr;
    ASSERT_EQ(XmlWriterCreate(&w), RC_SUCCESS);
    ASSERT_EQ(XmlWriterOpenGio(w, stream, true), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartDocument(w), RC_SUCCESS);
    ASSERT_EQ(XmlWriterStartElement(w, "samples"), RC_SUCCESS);
    for (const std::string &s : samples) {
        HSTRING latin = nullptr;
        // Read as Latin-1, each byte is a character of its own, so "latin" and the comment get
        // valid text even where the raw bytes are broken UTF-8.
        ASSERT_EQ(StringCreateFromLatin1String(&latin, nullptr, s.c_str()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteComment(w, latin), RC_SUCCESS);
        ASSERT_EQ(XmlWriterStartElement(w, "s"), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteAttribute(w, "raw", s.c_str()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteStringAttribute(w, "latin", latin), RC_SUCCESS);
        ASSERT_EQ(XmlWriterWriteText(w, s.c_str()), RC_SUCCESS);
        ASSERT_EQ(XmlWriterEndElement(w), RC_SUCCESS);
        StringDestroy(latin);
    }
    // There is no call to end "samples" or the document: destroying the writer does both. It has
    // to happen before the stream is destroyed and before xmllint reads the file.
    ASSERT_EQ(XmlWriterDestroy(w), RC_SUCCESS);
    ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    int status = -1;
    const std::string errors =
        testsupport::RunCommand("xmllint --noout " + testsupport::ShellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << errors.substr(0, 2000);

    // Text that XML can hold comes back unchanged; comments lose their "--".
    xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(reader, nullptr);
    std::vector<std::string> texts, comments;
    // Read returns 1 for each node, 0 at the end and -1 on an error. Lists cut short by an error
    // fail the size checks below.
    while (xmlTextReaderRead(reader) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT && xmlStrEqual(xmlTextReaderConstName(reader), BAD_CAST "s")) {
            xmlChar *text = xmlTextReaderReadString(reader);
            // Null stands for an empty element and is stored as an empty text, so that texts[i]
            // still belongs to samples[i].
            texts.push_back(text ? reinterpret_cast<const char *>(text) : "");
            xmlFree(text);
        } else if (type == XML_READER_TYPE_COMMENT) {
            // This value belongs to the reader and is not freed, unlike the string from
            // xmlTextReaderReadString above.
            comments.push_back(reinterpret_cast<const char *>(xmlTextReaderConstValue(reader)));
        }
    }
    xmlFreeTextReader(reader);
    ASSERT_EQ(texts.size(), samples.size());
    ASSERT_EQ(comments.size(), samples.size());
    // Left out are 5 to 9, which hold control characters, broken UTF-8 or U+FFFE. Sample 12 keeps
    // its carriage return only if that is written as a character reference, because parsers turn a
    // literal CR LF into LF.
    for (int i : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14})
        EXPECT_EQ(texts[i], samples[i]) << i;
    // Each of the three control characters becomes one U+FFFD.
    EXPECT_EQ(texts[5], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // C3 announces a two-byte character, but 28 cannot continue it: C3 alone is replaced and 28
    // survives as "(".
    EXPECT_EQ(texts[7], "\xEF\xBF\xBD(");
    // A space follows each hyphen that stands before another hyphen or at the end, since a comment
    // may neither contain "--" nor end in "-". So "--" gives "- - ", and "end-" gives "end- ".
    EXPECT_EQ(comments[0], "- - ");
    EXPECT_EQ(comments[2], "a- -b");
    EXPECT_EQ(comments[3], "- - - ");
    EXPECT_EQ(comments[4], "end- ");
    EXPECT_EQ(comments[13], "caf\xC3\x83\xC2\xA9"); // the comments were read as Latin-1
}

TEST(XmlReader, QueryAttribute)
{
    const std::string xml = "<a present=\"caf\xc3\xa9\" empty=\"\"/>";
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(xmlTextReaderRead(reader), 1);
    // A marker that is never dereferenced: if it is unchanged after the query for "absent", the
    // output was left alone. found starts as true for the same reason, so that false must have
    // been written.
    HSTRING value = reinterpret_cast<HSTRING>(0x1);
    bool found = true;
    EXPECT_EQ(XmlReaderQueryAttribute(reader, nullptr, "absent", &value, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(value, reinterpret_cast<HSTRING>(0x1));
    // The found pointer is optional.
    EXPECT_EQ(XmlReaderQueryAttribute(reader, nullptr, "absent", &value, nullptr), RC_SUCCESS);
    // An empty attribute counts as found and yields an empty string, which the caller has to
    // destroy like any other.
    EXPECT_EQ(XmlReaderQueryAttribute(reader, nullptr, "empty", &value, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_STREQ(StringGetUTF8String(value), "");
    StringDestroy(value);
    EXPECT_EQ(XmlReaderQueryAttribute(reader, nullptr, "present", &value, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_STREQ(StringGetUTF8String(value), "caf\xc3\xa9");
    StringDestroy(value);
    xmlFreeTextReader(reader);
}

// Attributes read in place where libxml2 keeps one text, else from libxml2:
// the same value as xmlTextReaderGetAttribute either way.
TEST(XmlReader, PeekAttributeGivesWhatLibxml2Gives)
{
    struct Case {
        const char *what;
        const char *xml;
        const char *name;
    };
    const Case cases[] = {
        {"plain", "<a v=\"caf\xc3\xa9\" w=\"2\"/>", "w"},
        {"empty", "<a v=\"\"/>", "v"},
        {"absent", "<a v=\"1\"/>", "w"},
        {"character references", "<a v=\"x&amp;&#65;&lt;\"/>", "v"},
        {"another namespace only", "<a xmlns:p=\"urn:p\" p:v=\"1\"/>", "v"},
        {"prefixed name", "<a xmlns:p=\"urn:p\" p:v=\"1\"/>", "p:v"},
        {"namespace declaration", "<a xmlns=\"urn:d\"/>", "xmlns"},
        {"declared default", "<!DOCTYPE a [<!ATTLIST a d CDATA \"dflt\">]><a v=\"1\"/>", "d"},
        {"given over a default", "<!DOCTYPE a [<!ATTLIST a d CDATA \"dflt\">]><a d=\"own\"/>", "d"},
        {"empty type declaration", "<!DOCTYPE a><a v=\"1\"/>", "d"},
        {"entity reference", "<!DOCTYPE a [<!ENTITY e \"ent\">]><a v=\"x&e;y\"/>", "v"},
    };
    for (const Case &c : cases) {
        xmlTextReaderPtr reader = xmlReaderForMemory(c.xml, static_cast<int>(strlen(c.xml)), nullptr, nullptr, 0);
        ASSERT_NE(reader, nullptr) << c.what;
        // With a DOCTYPE the first node read is the document type, so the loop moves on to the
        // element.
        int read = xmlTextReaderRead(reader);
        while (read == 1 && xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            read = xmlTextReaderRead(reader);
        ASSERT_EQ(read, 1) << c.what;
        // Each case runs twice, first with the reader on the element and then on its first
        // attribute, where a lookup may answer differently.
        for (bool onAttribute : {false, true}) {
            if (onAttribute && xmlTextReaderMoveToFirstAttribute(reader) != 1)
                continue;
            xmlChar *expected = xmlTextReaderGetAttribute(reader, BAD_CAST c.name);
            xmlChar *owned = nullptr;
            // The text may point into the reader or into owned, so it is compared before owned is
            // freed and before the reader moves. When it was read in place owned stays null, which
            // xmlFree accepts.
            const char *text = XmlReaderPeekAttribute(reader, c.name, &owned);
            // Null (absent) equals only null.
            EXPECT_STREQ(text, reinterpret_cast<const char *>(expected))
                << c.what << (onAttribute ? " (on an attribute)" : "");
            xmlFree(owned);
            xmlFree(expected);
        }
        xmlFreeTextReader(reader);
    }
}
