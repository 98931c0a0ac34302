// The formats catalogue read from memory: the records it builds, lookups by
// name and extension, and the failures of broken documents.
#include "filestest.h"
#include "formatsreader.h"
#include "qorstring.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace filestest;

namespace {

// The tests below compare exact values from this text, and one case cuts it after 300 characters,
// which falls inside the first format with both format and formats still open. Edits near the top
// can move that cut.
const char kCatalogue[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- formats we know -->
<formats>
  <format>
    <name long="Portable Bitmap Sample" short="PBS"/>
    <name long="Bitmap Sample"></name>
    <type uti="org.example.pbs" mimetype="image/x-pbs" extension="bin, dat  raw"/>
    <type uti="org.example.pbs2"/>
    <specification/>
    <grammar url="https://grammars.example.org/pbs.grammar" applink="trellan://pbs"/>
    <description>First &amp; only</description>
    <description/>
  </format>
  <format>
    <name long="Tape Archive Sample"/>
    <wrapper><name long="Inside Unknown" short="IU"/></wrapper>
    <type extension="tas,tar"/>
    <?note ignored?>
    <description>Caf&#xE9;</description>
    <description>x <![CDATA[<y> && ]]>z</description>
  </format>
</formats>
)";

// Destroys the list if one was handed out. The check for null matters because a failed reading may
// or may not leave a list behind.
struct ListHolder {
    FormatsList *list = nullptr;
    ~ListHolder()
    {
        if (list)
            FormatsListDestroy(list);
    }
};

// The reader writes straight into the holder, so a list that comes with a failure code is released
// as well. The stream is destroyed on success and failure alike. `log` may be null, as in the
// lookup test.
RC ReadCatalogue(const std::string &text, ListHolder *holder, Log *log)
{
    Gio *stream = MemoryStream(text);
    RC rc = FormatsListReadFromGio(&holder->list, stream, log);
    GioDestroy(stream);
    return rc;
}

// Joins the extensions with "|" in index order, so one comparison checks count, order and text. No
// extensions give "", and a stray empty entry beside others would show as an extra bar.
std::string Extensions(FormatType *type)
{
    int32_t count = 0;
    EXPECT_EQ(FormatTypeQueryExtensionCount(type, &count), RC_SUCCESS);
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        HSTRING e = nullptr;
        EXPECT_EQ(FormatTypeQueryExtensionByIndex(type, i, &e), RC_SUCCESS);
        out += (i ? "|" : "") + Utf8(e);
    }
    return out;
}

// Walks the catalogue through the count and index queries and compares each record with the text
// above. The `name`, `type` and `description` pointers are reused, so each check belongs to the
// query just before it.
TEST(FormatsCatalogue, ReadsFormatsEntriesAndTextsInFileOrder)
{
    CapturedLog log;
    ListHolder holder;
    ASSERT_EQ(ReadCatalogue(kCatalogue, &holder, log.log()), RC_SUCCESS) << log.all();
    int32_t count = 0;
    ASSERT_EQ(FormatsListQueryFormatCount(holder.list, &count), RC_SUCCESS);
    ASSERT_EQ(count, 2);

    Format *first = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(holder.list, 0, &first), RC_SUCCESS);
    int32_t names = 0;
    ASSERT_EQ(FormatQueryNameCount(first, &names), RC_SUCCESS);
    ASSERT_EQ(names, 2);
    FormatName *name = nullptr;
    ASSERT_EQ(FormatQueryNameByIndex(first, 0, &name), RC_SUCCESS);
    EXPECT_EQ(Utf8(name->longName), "Portable Bitmap Sample");
    EXPECT_EQ(Utf8(name->shortName), "PBS");
    // An empty element reads like one with a separate end tag; no short name is null.
    ASSERT_EQ(FormatQueryNameByIndex(first, 1, &name), RC_SUCCESS);
    EXPECT_EQ(Utf8(name->longName), "Bitmap Sample");
    EXPECT_EQ(name->shortName, nullptr);

    int32_t types = 0;
    ASSERT_EQ(FormatQueryTypeCount(first, &types), RC_SUCCESS);
    ASSERT_EQ(types, 2);
    FormatType *type = nullptr;
    ASSERT_EQ(FormatQueryTypeByIndex(first, 0, &type), RC_SUCCESS);
    EXPECT_EQ(Utf8(type->uti), "org.example.pbs");
    EXPECT_EQ(Utf8(type->mimetype), "image/x-pbs");
    // The attribute "bin, dat  raw" separates with a comma, a comma plus space, and two spaces.
    // Runs of separators count as one, so there are three entries and no empty ones.
    EXPECT_EQ(Extensions(type), "bin|dat|raw");
    ASSERT_EQ(FormatQueryTypeByIndex(first, 1, &type), RC_SUCCESS);
    // A type without the extension attribute has a count of zero, and its missing mimetype is null
    // rather than an empty string.
    EXPECT_EQ(Extensions(type), "");
    EXPECT_EQ(type->mimetype, nullptr);

    // The empty specification element still makes a record.
    EXPECT_EQ(first->specifications.count, 1u);
    int32_t grammars = 0;
    ASSERT_EQ(FormatQueryGrammarCount(first, &grammars), RC_SUCCESS);
    ASSERT_EQ(grammars, 1);
    FormatGrammar *grammar = nullptr;
    ASSERT_EQ(FormatQueryGrammarByIndex(first, 0, &grammar), RC_SUCCESS);
    HSTRING url = nullptr;
    ASSERT_EQ(FormatGrammarQueryUrl(grammar, &url), RC_SUCCESS);
    EXPECT_EQ(Utf8(url), "https://grammars.example.org/pbs.grammar");
    EXPECT_EQ(Utf8(grammar->applink), "trellan://pbs");
    // Valid indexes end at count - 1: with one grammar, index 1 is already out of range.
    EXPECT_EQ(FormatQueryGrammarByIndex(first, 1, &grammar), RC_OUT_OF_RANGE);

    int32_t descriptions = 0;
    ASSERT_EQ(FormatQueryDescriptionCount(first, &descriptions), RC_SUCCESS);
    ASSERT_EQ(descriptions, 2);
    FormatDescription *description = nullptr;
    ASSERT_EQ(FormatQueryDescriptionByIndex(first, 0, &description), RC_SUCCESS);
    // The text arrives with entities resolved: `&amp;` in the document is a plain ampersand here.
    EXPECT_EQ(Utf8(description->text), "First & only");
    ASSERT_EQ(FormatQueryDescriptionByIndex(first, 1, &description), RC_SUCCESS);
    // An empty description is kept as a record, so the count is 2, but its text is null. Code that
    // shows descriptions has to allow for that.
    EXPECT_EQ(description->text, nullptr);

    Format *second = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(holder.list, 1, &second), RC_SUCCESS);
    // A name inside an unknown element still belongs to the enclosing format.
    ASSERT_EQ(FormatQueryNameCount(second, &names), RC_SUCCESS);
    EXPECT_EQ(names, 2);
    ASSERT_EQ(FormatQueryDescriptionByIndex(second, 0, &description), RC_SUCCESS);
    // The character reference for U+00E9 comes out as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(Utf8(description->text), "Caf\xC3\xA9");
    // CDATA is text like the text around it.
    ASSERT_EQ(FormatQueryDescriptionByIndex(second, 1, &description), RC_SUCCESS);
    EXPECT_EQ(Utf8(description->text), "x <y> && z");
    // Both ends of the range are checked: 2 equals the count, and a negative index gives the same
    // code.
    EXPECT_EQ(FormatsListQueryFormatByIndex(holder.list, 2, &second), RC_OUT_OF_RANGE);
    EXPECT_EQ(FormatsListQueryFormatByIndex(holder.list, -1, &second), RC_OUT_OF_RANGE);
}

// Lookups hand back the same pointers as the index queries, so results are compared by address.
TEST(FormatsCatalogue, FindsFormatsByNameAndExtension)
{
    ListHolder holder;
    ASSERT_EQ(ReadCatalogue(kCatalogue, &holder, nullptr), RC_SUCCESS);
    Format *first = nullptr;
    Format *second = nullptr;
    ASSERT_EQ(FormatsListQueryFormatByIndex(holder.list, 0, &first), RC_SUCCESS);
    ASSERT_EQ(FormatsListQueryFormatByIndex(holder.list, 1, &second), RC_SUCCESS);

    // The name lookup matches long and short names of any of a format's entries: "Bitmap Sample"
    // is the first format's second entry. Case counts, since "PBS" is found and "pbs" is not. "IU"
    // comes from the name inside the unknown element.
    struct Case {
        const char *name;
        Format *expected;
    } byName[] = {{"Bitmap Sample", first},        {"PBS", first},   {"IU", second},
                  {"Tape Archive Sample", second}, {"pbs", nullptr}, {"Unknown", nullptr}};
    for (const Case &c : byName) {
        // The marker address is only compared, not dereferenced. It shows that a name that is not
        // found writes null into the result, where a null start value would hide a lookup that
        // writes nothing.
        Format *found = reinterpret_cast<Format *>(0x1);
        ASSERT_EQ(FormatsListFindFormatByName(holder.list, Text(c.name).get(), &found), RC_SUCCESS);
        EXPECT_EQ(found, c.expected) << c.name;
    }
    struct ExtCase {
        const char *extension;
        Format *expected;
    } byExtension[] = {{"raw", first}, {"tar", second}, {"tas", second}};
    // "raw" is the last of three extensions and "tar" the second of two, so the search must go
    // past the first entry of a list.
    for (const ExtCase &c : byExtension) {
        Format *found = nullptr;
        ASSERT_EQ(FormatsListFindFormatByExtension(holder.list, Text(c.extension).get(), &found), RC_SUCCESS);
        EXPECT_EQ(found, c.expected) << c.extension;
    }
    // Not found: the caller's value stays.
    Format *sentinel = reinterpret_cast<Format *>(0x1);
    // This differs from the lookup by name, which sets null. Both return RC_SUCCESS when nothing
    // matches, so a caller searching by extension must set its pointer beforehand to tell the
    // outcomes apart.
    ASSERT_EQ(FormatsListFindFormatByExtension(holder.list, Text("zip").get(), &sentinel), RC_SUCCESS);
    EXPECT_EQ(sentinel, reinterpret_cast<Format *>(0x1));
}

TEST(FormatsCatalogue, BrokenDocumentsFailWithTheirMessages)
{
    // Two kinds of failure are told apart. Text that is not well-formed XML gives RC_XML_READ and
    // no list. Well-formed XML with content in the wrong place gives RC_INVALID_FORMAT and still
    // hands out a list, which the caller has to destroy.
    struct Case {
        const char *label;
        std::string text;
        RC expected;
        const char *message;
        bool listHandedOut;
    } cases[] = {
        {"truncated", std::string(kCatalogue).substr(0, 300), RC_XML_READ, "", false},
        {"not xml", "formats", RC_XML_READ, "", false},
        {"empty", "", RC_XML_READ, "", false},
        {"text outside known elements", "<catalogue>stray text<format/></catalogue>", RC_INVALID_FORMAT,
         "Invalid format of formats.xml file", true},
        {"entry outside a format", "<formats><name long=\"stray\"/></formats>", RC_INVALID_FORMAT, "", true},
    };
    for (const Case &c : cases) {
        CapturedLog log;
        ListHolder holder;
        EXPECT_EQ(ReadCatalogue(c.text, &holder, log.log()), c.expected) << c.label;
        EXPECT_EQ(holder.list != nullptr, c.listHandedOut) << c.label;
        // An empty message in the table means that no particular text is expected.
        if (*c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.label << log.all();
        }
        if (c.expected == RC_XML_READ) {
            // Has to stop the test when there is no message, because front() on an empty container
            // is undefined.
            ASSERT_FALSE(log.messages.empty()) << c.label;
            EXPECT_EQ(log.messages.front().module, "FRM") << c.label;
        }
    }
}

// Builds the records from the inside out and adds each to its parent. The list is the one thing
// destroyed at the end; the records are not destroyed separately after being added.
TEST(FormatsCatalogue, BuildsListsByHand)
{
    FormatsList *list = nullptr;
    ASSERT_EQ(FormatsListCreate(&list), RC_SUCCESS);
    Format *format = nullptr;
    ASSERT_EQ(FormatCreate(&format), RC_SUCCESS);
    FormatName *name = nullptr;
    ASSERT_EQ(FormatNameCreate(&name), RC_SUCCESS);
    ASSERT_EQ(FormatNameSetLongName(name, Text("Hand Made").get()), RC_SUCCESS);
    ASSERT_EQ(FormatAddName(format, name), RC_SUCCESS);
    FormatType *type = nullptr;
    ASSERT_EQ(FormatTypeCreate(&type), RC_SUCCESS);
    ASSERT_EQ(FormatTypeSetUTI(type, Text("org.example.hand").get()), RC_SUCCESS);
    // The leading comma, the doubled comma and the trailing blank yield no entries, leaving "hm"
    // and "hnd".
    ASSERT_EQ(FormatTypeAddExtensions(type, Text(",hm,,hnd ").get()), RC_SUCCESS);
    EXPECT_EQ(Extensions(type), "hm|hnd");
    EXPECT_EQ(FormatTypeAddExtensions(type, nullptr), RC_INVALID_PARAMETER);
    ASSERT_EQ(FormatAddType(format, type), RC_SUCCESS);
    ASSERT_EQ(FormatsListAddFormat(list, format), RC_SUCCESS);
    Format *found = nullptr;
    ASSERT_EQ(FormatsListFindFormatByExtension(list, Text("hnd").get(), &found), RC_SUCCESS);
    // The lookup returns the very object that was added, so the list holds the format itself and
    // not a copy.
    EXPECT_EQ(found, format);
    int32_t count = 0;
    EXPECT_EQ(FormatsListQueryFormatCount(nullptr, &count), RC_INVALID_PARAMETER);
    EXPECT_EQ(FormatsListDestroy(list), RC_SUCCESS);
}

} // namespace
