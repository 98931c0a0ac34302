// Code pages: round trips against uconv and iconv, the catalogue, types,
// printable bytes, buffer conversions and charset detection.
#include "array.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "strtest.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using strtest::Str;
using testsupport::HaveProgram;

namespace {

// The text must be fully encodable in its code page, because the test demands exactly the same
// text back after the conversion.
struct RoundTrip {
    const char *codepage;
    const char *iconvName; // null: glibc has no such code page, or encodes it its own way
    const char *text;      // UTF-8
};

// Used for the encodings that cover all of Unicode. It mixes plain ASCII with sequences of two,
// three and four bytes; the four-byte one needs a surrogate pair in UTF-16. The plus sign matters
// for UTF-7, where it starts an encoded run and so has to be escaped itself.
const char kMixed[] = "Mixed: \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xce\xa9 + A-B\n";

// Some literals are split right after a hex escape because the next letter is a hex digit: written
// in one piece, \x9f followed by e would be read as one longer escape. Keep the splits when
// editing a text.
const RoundTrip kRoundTrips[] = {
    {"ISO-8859-1", "ISO-8859-1",
     "Gr\xc3\xbc\xc3\x9f"
     "e, fa\xc3\xa7"
     "ade, na\xc3\xafve; 100\xc2\xb0 \xc2\xb1"
     "5 \xc2\xb5m\n"},
    {"windows-1252", "WINDOWS-1252",
     "Price: 20\xe2\x82\xac \xe2\x80\x93 \xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\xb0 \xc5\x92uvre\n"},
    {"IBM037", "IBM037",
     "Hello, World! Gr\xc3\xbc\xc3\x9f"
     "e [1] {x} 100%\n"},
    {"Shift_JIS", "SHIFT_JIS",
     "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x80\x81"
     "\xe3\x82\xab\xe3\x82\xbf\xe3\x82\xab\xe3\x83\x8a\xef\xbd\xb6\xef\xbe\x80\n"},
    {"GB18030", "GB18030",
     "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac\xef\xbc\x8c\xe6\xb1\x89\xe5\xad\x97 and "
     "\xf0\x9f\x98\x80 emoji\n"},
    {"EUC-KR", "EUC-KR", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xed\x85\x8d\xec\x8a\xa4\xed\x8a\xb8\n"},
    {"UTF-16LE", "UTF-16LE", kMixed},
    {"UTF-16BE", "UTF-16BE", kMixed},
    {"UTF-32BE", "UTF-32BE", kMixed},
    {"UTF-7", nullptr, kMixed},
    {"SCSU", nullptr, kMixed},
    {"BOCU-1", nullptr, kMixed},
    {"ISO-2022-JP", "ISO-2022-JP",
     "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\n"},
};

} // namespace

TEST(Codepages, RoundTripsAgreeWithUconvAndIconv)
{
    // uconv supplies the reference bytes, so the test cannot run without it. iconv is a second
    // opinion and is simply left out when absent.
    if (!HaveProgram("uconv"))
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    bool haveIconv = HaveProgram("iconv");
    for (const RoundTrip &c : kRoundTrips) {
        SCOPED_TRACE(c.codepage);
        std::string bytes = strtest::Uconv("UTF-8", c.codepage, c.text);
        // Stops here if the reference is empty, since comparing against it would say nothing about
        // the conversion.
        ASSERT_FALSE(bytes.empty());

        // Bytes into a string, out as UTF-8, and back into the code page.
        Str s(c.codepage, bytes);
        EXPECT_EQ(s.utf8(), c.text);
        // Compares bytes, not text, so an added byte order mark or a different but equivalent
        // encoding counts as a failure.
        EXPECT_EQ(s.bytes(c.codepage), bytes);

        // The same text given as UTF-8 converts to the same bytes.
        Str fromUtf8(c.text);
        EXPECT_EQ(fromUtf8.bytes(c.codepage), bytes);

        if (haveIconv && c.iconvName) {
            int status = -1;
            // The output of iconv is never compared with that of uconv, as two converters may
            // encode the same text differently. It is only fed through a string and must come back
            // unchanged.
            std::string theirs = strtest::Filter(std::string("iconv -f UTF-8 -t ") + c.iconvName, c.text, &status);
            ASSERT_EQ(status, 0) << c.iconvName;
            Str fromIconv(c.codepage, theirs);
            EXPECT_EQ(fromIconv.utf8(), c.text);
            EXPECT_EQ(fromIconv.bytes(c.codepage), theirs);
        }

        // The same through the byte-buffer conversions.
        GROW_ARRAY64 in;
        // The second argument is the element size: 1 for bytes, 2 for UTF-16 units. The
        // conversions refuse an output array of the wrong size.
        GrowArrayInit(&in, 1, nullptr);
        ASSERT_EQ(GrowArrayAppend(&in, bytes.data(), bytes.size()), RC_SUCCESS);
        GROW_ARRAY units;
        GrowArrayInit(&units, 2, nullptr);
        // With replacement off the '.' is not used, and the line feeds that end the texts come
        // through as they are.
        ASSERT_EQ(StringFactoryConvertCodepageToUtf16(nullptr, c.codepage, &in, u'.', false, &units), RC_SUCCESS);
        // count is in units of two bytes, which is what the u16string constructor expects.
        EXPECT_EQ(std::u16string(static_cast<UCCHAR *>(units.items), units.count), fromUtf8.units());
        GROW_ARRAY64 out;
        GrowArrayInit(&out, 1, nullptr);
        // Feeds the units just produced back in, so the buffer route is checked in both directions
        // against the same reference bytes.
        ASSERT_EQ(StringFactoryConvertUtf16ToCodepage(nullptr, c.codepage, &units, &out), RC_SUCCESS);
        EXPECT_EQ(std::string(static_cast<char *>(out.items), out.count), bytes);
        GrowArrayEmpty(&in);
        GrowArrayEmpty(&units);
        GrowArrayEmpty(&out);
    }
}

TEST(Codepages, BufferConversionsNeverFailForShortOutput)
{
    // Twenty characters outside the BMP are forty units; SCSU writes them in
    // far fewer bytes.  That is a success, not an error.
    std::u16string text;
    for (int i = 0; i < 20; ++i)
        text += u"\U0001F600";
    GROW_ARRAY units;
    GrowArrayInit(&units, 2, nullptr);
    // The cast to 32 bits loses nothing here, since the text is 20 pairs, or 40 units.
    ASSERT_EQ(GrowArrayAppend(&units, text.data(), static_cast<uint32_t>(text.size())), RC_SUCCESS);
    GROW_ARRAY64 out;
    GrowArrayInit(&out, 1, nullptr);
    ASSERT_EQ(StringFactoryConvertUtf16ToCodepage(nullptr, "SCSU", &units, &out), RC_SUCCESS);
    // Guards the assumption of this test: if SCSU were not shorter than the 40 units, the short
    // output would not be exercised.
    EXPECT_LT(out.count, units.count);
    if (HaveProgram("uconv")) {
        std::string utf8;
        for (int i = 0; i < 20; ++i)
            utf8 += "\xf0\x9f\x98\x80";
        EXPECT_EQ(std::string(static_cast<char *>(out.items), out.count), strtest::Uconv("UTF-8", "SCSU", utf8));
    }
    // Into ISO-8859-1 each of them is one substitution byte: 20 bytes for 40 units.
    ASSERT_EQ(StringFactoryConvertUtf16ToCodepage(nullptr, "ISO-8859-1", &units, &out), RC_SUCCESS);
    // out still held the SCSU bytes, so a result of exactly 20 bytes also shows that a conversion
    // replaces the content of its output and does not append. Each surrogate pair counts as one
    // character and gives one 0x1a, not two.
    EXPECT_EQ(std::string(static_cast<char *>(out.items), out.count), std::string(20, '\x1a'));

    // An empty source gives an empty result without opening a converter.
    GROW_ARRAY64 none;
    GrowArrayInit(&none, 1, nullptr);
    GROW_ARRAY empty;
    GrowArrayInit(&empty, 2, nullptr);
    // The output starts with one unit in it so that the count of 0 below shows it was cleared.
    ASSERT_EQ(GrowArrayAppend(&empty, u"x", 1), RC_SUCCESS);
    EXPECT_EQ(StringFactoryConvertCodepageToUtf16(nullptr, "no-such-codepage", &none, u'.', true, &empty), RC_SUCCESS);
    EXPECT_EQ(empty.count, 0u);

    // Unknown encodings and wrong element sizes are refused.
    ASSERT_EQ(GrowArrayAppend(&none, "ab", 2), RC_SUCCESS);
    // The same name that passed with an empty source fails now that there are two bytes to
    // convert.
    EXPECT_EQ(StringFactoryConvertCodepageToUtf16(nullptr, "no-such-codepage", &none, u'.', true, &empty),
              RC_OPEN_ICU_CONVERTER);
    // out has elements of one byte where UTF-16 needs two. The cast gets it past the parameter
    // type, so the element size must be checked before anything is written.
    EXPECT_EQ(
        StringFactoryConvertCodepageToUtf16(nullptr, "UTF-8", &none, u'.', true, reinterpret_cast<GROW_ARRAY *>(&out)),
        RC_INVALID_PARAMETER);
    EXPECT_EQ(StringFactoryConvertUtf16ToCodepage(nullptr, nullptr, &units, &out), RC_INVALID_PARAMETER);
    GrowArrayEmpty(&units);
    GrowArrayEmpty(&out);
    GrowArrayEmpty(&none);
    GrowArrayEmpty(&empty);
}

TEST(Codepages, NonPrintableUnitsAreReplaced)
{
    // Tab and no-break space are white space; NUL, DEL, U+FFFD, the soft
    // hyphen and an unassigned code point take the replacement.
    std::string bytes("a\tb\x00\x7f\xa0\xad"
                      "c",
                      8);
    GROW_ARRAY64 in;
    GrowArrayInit(&in, 1, nullptr);
    // All eight bytes go in, including the zero in the middle; the string was built with an
    // explicit length because a literal alone would end there.
    ASSERT_EQ(GrowArrayAppend(&in, bytes.data(), bytes.size()), RC_SUCCESS);
    GROW_ARRAY units;
    GrowArrayInit(&units, 2, nullptr);
    ASSERT_EQ(StringFactoryConvertCodepageToUtf16(nullptr, "ISO-8859-1", &in, u'.', true, &units), RC_SUCCESS);
    // One unit comes out for each byte: a, the tab as a plain space, b, a dot each for 00 and 7f,
    // a0 kept, a dot for ad, and c. The 8 units keep their positions, so an offset in the bytes is
    // still an offset in the text.
    EXPECT_EQ(std::u16string(static_cast<UCCHAR *>(units.items), units.count), u"a b..\u00a0.c")
        << "the no-break space is not white space to ICU and stays";

    UCCHAR raw[] = {0xfffd, 0x0378, 0x0041, 0x2028, 0xd83d, 0xde00};
    // Works in place and keeps the length. The first two units become question marks, 2028 becomes
    // a space, and d83d de00 is judged as one character and stays; judged singly, its halves would
    // be lone surrogates.
    EXPECT_EQ(Utf16ReplaceNonPrintable(raw, 6, u'?'), RC_SUCCESS);
    EXPECT_EQ(std::u16string(raw, 6), std::u16string(u"??A \xd83d\xde00"));
    GrowArrayEmpty(&in);
    GrowArrayEmpty(&units);
}

TEST(Codepages, CatalogueIsSortedStableAndUsesStandardNames)
{
    // A factory of its own, because look-ups can add entries and the counts below must not depend
    // on what other tests asked for.
    StringFactory *factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS);
    int count = 0;
    ASSERT_EQ(StringFactoryQueryCodepageCount(factory, &count), RC_SUCCESS);
    int again = 0;
    // Asking twice shows that the query itself does not make the catalogue grow.
    ASSERT_EQ(StringFactoryQueryCodepageCount(factory, &again), RC_SUCCESS);
    EXPECT_EQ(count, again);
    EXPECT_GT(count, 100);

    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr;
        ASSERT_EQ(StringFactoryQueryCodepageByIndex(factory, &name, i), RC_SUCCESS);
        names.push_back(name);
    }
    // Strictly less, ignoring case: this checks the order and also rules out two names that differ
    // only in case.
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_LT(strcasecmp(names[i - 1].c_str(), names[i].c_str()), 0) << names[i - 1] << " " << names[i];
    // Exactly ICU's converters under their IANA names (their own names
    // where ICU has none), without x11-compound-text.
    std::set<std::string> expected;
    // The expected names come from the ICU library in use, not from a fixed list, so the test
    // holds when ICU gains or loses converters.
    for (int32_t i = 0; i < ucnv_countAvailable(); ++i) {
        const char *name = ucnv_getAvailableName(i);
        UErrorCode status = U_ZERO_ERROR;
        const char *standard = ucnv_getStandardName(name, "IANA", &status);
        // Covers both a null and an empty standard name. The status is not looked at, because the
        // fallback to ICU's own name handles a failed look-up too.
        std::string entry = standard && *standard ? standard : name;
        if (strcasecmp(entry.c_str(), "x11-compound-text") != 0)
            expected.insert(entry);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set comparison above cannot see a repeated name, as a set drops duplicates; the sizes
    // can.
    EXPECT_EQ(names.size(), expected.size()) << "no name twice";
    // Fixed samples back up the computed set, which would share any misunderstanding of how ICU
    // names its converters.
    for (const char *name : {"ISO_8859-1:1987", "windows-1252", "Shift_JIS", "gb18030", "EUC-KR", "UTF-16LE",
                             "UTF-32BE", "UTF-7", "IBM037", "UTF-8"})
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;

    // Every name of the catalogue opens.
    for (const std::string &name : names) {
        int type = -1;
        EXPECT_EQ(StringFactoryQueryCodepageType(factory, name.c_str(), &type), RC_SUCCESS) << name;
    }

    // Asking a string for an unknown encoding adds nothing to the catalogue.
    {
        Str s("ISO-8859-1", "abc", factory);
        // The count is read again here to get a new baseline: the catalogue lists this code page
        // as "ISO_8859-1:1987", so the spelling used for the string is an additional entry.
        ASSERT_EQ(StringFactoryQueryCodepageCount(factory, &count), RC_SUCCESS); // the look-up entered "ISO-8859-1"
        const char *bytes = nullptr;
        EXPECT_EQ(StringQueryCodepageString(s, "no-such-codepage", &bytes, nullptr), RC_OPEN_ICU_CONVERTER);
        EXPECT_EQ(StringAppendCodepageStringWithLength(s, "no-such-codepage", "x", 1), RC_OPEN_ICU_CONVERTER);
        // A failed append leaves the text as it was.
        EXPECT_EQ(s.utf8(), "abc");
        ASSERT_EQ(StringFactoryQueryCodepageCount(factory, &again), RC_SUCCESS);
        EXPECT_EQ(again, count);
    }
    {
        testsupport::TraceCapture trace;
        const char *name = nullptr;
        // Valid indexes run from 0 to count - 1, so count itself is the first one refused. The
        // message must name the index that was asked for.
        EXPECT_EQ(StringFactoryQueryCodepageByIndex(factory, &name, count), RC_OUT_OF_RANGE);
        EXPECT_NE(trace.text().find("Error querying code page '" + std::to_string(count) + "'"), std::string::npos)
            << trace.text();
    }
    // The string made with this factory lived in an inner block and is gone by now, so it is
    // destroyed before its factory.
    ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Codepages, LookupsAndStandardNames)
{
    StringFactory *factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS);
    CONVERTER_ENTRY *upper = nullptr;
    CONVERTER_ENTRY *lower = nullptr;
    ASSERT_EQ(StringFactoryQueryConverter(factory, "ISO-8859-1", true, &upper), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryConverter(factory, "iso-8859-1", true, &lower), RC_SUCCESS);
    // Compares pointers: names that differ only in case must lead to one shared entry, not to two
    // equal ones.
    EXPECT_EQ(upper, lower);
    ASSERT_NE(upper->converter, nullptr);

    const char *fromAlias = nullptr;
    const char *fromName = nullptr;
    ASSERT_EQ(StringFactoryQueryStandardName(factory, &fromAlias, "latin1"), RC_SUCCESS);
    ASSERT_EQ(StringFactoryQueryStandardName(factory, &fromName, "ISO-8859-1"), RC_SUCCESS);
    EXPECT_STREQ(fromAlias, "ISO_8859-1:1987") << "ICU's IANA name";
    // Compares pointers again: the alias and the name yield the very same stored string, which
    // lets code keep the pointer and compare by it.
    EXPECT_EQ(fromAlias, fromName);
    // An internal ICU converter name is accepted as well and leads to the IANA name.
    ASSERT_EQ(StringFactoryQueryStandardName(factory, &fromAlias, "ibm-943_P15A-2003"), RC_SUCCESS);
    EXPECT_STREQ(fromAlias, "Shift_JIS");

    {
        testsupport::TraceCapture trace;
        EXPECT_EQ(StringFactoryQueryConverter(factory, "no-such-codepage", true, &upper), RC_OPEN_ICU_CONVERTER);
        EXPECT_NE(trace.text().find("Error creating code page converter for encoding 'no-such-codepage'"),
                  std::string::npos);
    }
    EXPECT_EQ(StringFactoryQueryConverter(factory, nullptr, true, &upper), RC_INVALID_PARAMETER);

    // Entries keep their place and identity.
    CONVERTER_ENTRY *added = nullptr;
    CONVERTER_ENTRY *same = nullptr;
    // The first spelling creates the entry and the second, in capitals, must find it and not add
    // another.
    ASSERT_EQ(StringFactoryAddConverter(factory, "my-extra", &added), RC_SUCCESS);
    ASSERT_EQ(StringFactoryAddConverter(factory, "MY-EXTRA", &same), RC_SUCCESS);
    EXPECT_EQ(added, same);
    // Adding an entry of an equal name replaces what it holds: its converter
    // starts unopened.  The record and its name stay, since a string made
    // before holds the name as its code page, and goes on converting.
    HSTRING before = nullptr;
    const char latin2[] = "\xB1\xE6";
    // The string is made before the entry is replaced, and its UTF-8 text is first asked for
    // afterwards, so the text has to come out right across the replacement.
    ASSERT_EQ(StringCreateFromCodepageStringWithLength(&before, factory, "ISO-8859-2", latin2, 2), RC_SUCCESS);
    const char *codepage = nullptr; // the name the string holds
    ASSERT_EQ(StringFactoryQueryStandardName(factory, &codepage, "ISO-8859-2"), RC_SUCCESS);
    ASSERT_STREQ(codepage, "ISO_8859-2:1987");
    CONVERTER_ENTRY *opened = nullptr;
    ASSERT_EQ(StringFactoryQueryConverter(factory, codepage, true, &opened), RC_SUCCESS);
    // The converter must be open at this point; otherwise finding it null after the replacement
    // would prove nothing.
    ASSERT_NE(opened->converter, nullptr);
    CONVERTER_ENTRY *replaced = nullptr;
    ASSERT_EQ(StringFactoryAddConverter(factory, "iso_8859-2:1987", &replaced), RC_SUCCESS);
    EXPECT_EQ(replaced, opened);
    EXPECT_EQ(replaced->converter, nullptr);
    // Pointer equality, on purpose stricter than equal text: the spelling in small letters passed
    // above must not replace the stored name, which strings may still point to.
    EXPECT_EQ(replaced->name, codepage);
    EXPECT_STREQ(replaced->name, "ISO_8859-2:1987");
    const char *utf8 = nullptr;
    ASSERT_EQ(StringQueryUTF8String(before, &utf8), RC_SUCCESS);
    EXPECT_STREQ(utf8, "\xC4\x85\xC4\x87"); // a with ogonek, c with acute
    StringDestroy(before);
    // The insert takes a position and checks it against the sort order: "zzz" does not belong
    // before the first entry. A position of -1 is refused as out of range, with a different code.
    EXPECT_EQ(StringFactoryInsertConverter(factory, "zzz", 0, nullptr), RC_INVALID_PARAMETER) << "out of order";
    EXPECT_EQ(StringFactoryInsertConverter(factory, "zzz", -1, nullptr), RC_OUT_OF_RANGE);
    ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}

TEST(Codepages, TypesUnitSizesAndPrintableBytes)
{
    // In this table the unit size follows from the type: 2 for type 4, 4 for type 5 and 1 for the
    // rest. UTF-7, SCSU and ISO-2022-JP are listed as type 1 although they can use several bytes
    // for a character, so type 1 does not promise one byte per character.
    struct {
        const char *codepage;
        int type;
        int unitSize;
    } cases[] = {
        {"ISO-8859-1", 1, 1}, {"windows-1252", 1, 1}, {"IBM037", 1, 1},
        {"UTF-7", 1, 1},      {"SCSU", 1, 1},         {"ISO-2022-JP", 1, 1},
        {"UTF-8", 2, 1},      {"Shift_JIS", 3, 1},    {"GB18030", 3, 1},
        {"EUC-KR", 3, 1},     {"UTF-16", 4, 2},       {"UTF-16LE", 4, 2},
        {"UTF-16BE", 4, 2},   {"UTF-32", 5, 4},       {"UTF-32BE", 5, 4},
        {"UTF-32LE", 5, 4},   {"LMBCS-1", 3, 1},      {"x11-compound-text", 0, 1},
    };
    for (const auto &c : cases) {
        int type = -1;
        int size = -1;
        // These queries accept a null factory, as do the conversions above.
        EXPECT_EQ(StringFactoryQueryCodepageType(nullptr, c.codepage, &type), RC_SUCCESS);
        EXPECT_EQ(type, c.type) << c.codepage;
        EXPECT_EQ(StringFactoryQueryCodepageUnitSize(nullptr, c.codepage, &size), RC_SUCCESS);
        EXPECT_EQ(size, c.unitSize) << c.codepage;
    }
    int type = 0;
    EXPECT_EQ(StringFactoryQueryCodepageType(nullptr, "no-such-codepage", &type), RC_OPEN_ICU_CONVERTER);

    // One flag for each byte value, indexed by the byte itself, so the buffer needs all 256
    // places.
    char flags[256];
    ASSERT_EQ(StringFactoryQueryPrintableBytes(nullptr, "windows-1252", flags), RC_SUCCESS);
    for (int c = 0; c < 256; ++c) {
        // The first guess leaves out 0x81 to 0x9f; the branches below settle those. For example
        // 0x81 stays false as unassigned, while 0x93 is first false and then set to true. 0xad
        // starts as true and is taken back last.
        bool expected = (c >= 0x20 && c < 0x7f) || c == 0x80 || (c >= 0xa0);
        if (c == 0x81 || c == 0x8d || c == 0x8f || c == 0x90 || c == 0x9d)
            expected = false; // unassigned in windows-1252
        else if (c > 0x80 && c < 0xa0)
            expected = true;
        if (c == 0xad)
            expected = false; // the soft hyphen is a format character
        EXPECT_EQ(flags[c] != 0, expected) << "byte " << c;
    }
    // A byte the code page does not map becomes U+FFFD, which prints but is
    // no character of the code page: US-ASCII prints 0x20-0x7E only, and no
    // single byte above 0x7F is a UTF-8 character.
    for (const char *codepage : {"US-ASCII", "UTF-8"}) {
        // UTF-8 is accepted here although it uses several bytes for most characters; UTF-16 and
        // Shift_JIS are refused below. Bytes from 0x80 up are simply not printable on their own.
        ASSERT_EQ(StringFactoryQueryPrintableBytes(nullptr, codepage, flags), RC_SUCCESS) << codepage;
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(flags[c] != 0, c >= 0x20 && c < 0x7f) << codepage << " byte " << c;
    }
    ASSERT_EQ(StringFactoryQueryPrintableBytes(nullptr, "IBM037", flags), RC_SUCCESS);
    // IBM037 is an EBCDIC code page, so the ASCII ranges do not apply: letters and digits lie
    // above 0x7f, and printability has to follow from the converted character, not from the byte
    // value.
    EXPECT_TRUE(flags[0xc1]);  // 'A'
    EXPECT_TRUE(flags[0xf0]);  // '0'
    EXPECT_FALSE(flags[0x25]); // line feed
    EXPECT_FALSE(flags[0x00]);
    EXPECT_EQ(StringFactoryQueryPrintableBytes(nullptr, "UTF-16", flags), RC_CONVERT_STRING);
    EXPECT_EQ(StringFactoryQueryPrintableBytes(nullptr, "Shift_JIS", flags), RC_CONVERT_STRING);
}

TEST(Codepages, IncludesASingleEncodableCharacter)
{
    // The answer is true for exactly one character that the code page can encode. "ab" fails
    // although both letters exist in ISO-8859-1. U+1F600 passes although it takes two units, and
    // fails once a letter follows it.
    struct {
        const char *codepage;
        std::u16string text;
        bool included;
    } cases[] = {
        {"ISO-8859-1", u"\u00e9", true},  {"ISO-8859-1", u"\u20ac", false}, {"windows-1252", u"\u20ac", true},
        {"Shift_JIS", u"\u65e5", true},   {"ISO-8859-1", u"ab", false},     {"UTF-8", u"\U0001F600", true},
        {"UTF-8", u"\U0001F600a", false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected answer, so a query that returns success without
        // writing the result is caught.
        bool included = !c.included;
        EXPECT_EQ(StringFactoryQueryCodepageIncludesUtf16String(nullptr, c.codepage, c.text.data(),
                                                                static_cast<int>(c.text.size()), &included),
                  RC_SUCCESS);
        EXPECT_EQ(included, c.included) << c.codepage;
    }
    // The same question asked with a string object: three UTF-8 bytes, but one character.
    Str euro("\xe2\x82\xac");
    bool included = false;
    EXPECT_EQ(StringFactoryQueryCodepageIncludesString(nullptr, "windows-1252", euro, &included), RC_SUCCESS);
    EXPECT_TRUE(included);
}

TEST(Codepages, DetectsShiftJisAndNothingInAnEmptyBuffer)
{
    CodepageDetector *detector = nullptr;
    ASSERT_EQ(CodepageDetectorCreate(&detector), RC_SUCCESS);
    // A Japanese paragraph in Shift_JIS (made with ICU from UTF-8).
    std::string paragraph =
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82"
        "\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe3\x81\x84\xe3\x81\x84\xe5\xa4\xa9\xe6\xb0\x97\xe3\x81\xa7\xe3\x81\x99"
        "\xe3\x81\xad\xe3\x80\x82\xe7\xa7\x81\xe3\x81\xaf\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xab\xe4\xbd\x8f\xe3\x82\x93"
        "\xe3\x81\xa7\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82\n";
    std::string text;
    // Detection is a matter of statistics, so the paragraph is repeated to give it more text to
    // judge by.
    for (int i = 0; i < 8; ++i)
        text += paragraph;
    Str utf8(text.c_str());
    std::string sjis = utf8.bytes("Shift_JIS");
    ASSERT_EQ(CodepageDetectorSetText(detector, sjis.data(), sjis.size()), RC_SUCCESS);
    const CODEPAGE_MATCH *match = nullptr;
    ASSERT_EQ(CodepageDetectorQueryDetected(detector, &match), RC_SUCCESS);
    ASSERT_NE(match, nullptr);
    EXPECT_STREQ(match->name, "Shift_JIS");
    EXPECT_GT(match->confidence, 0);
    EXPECT_LE(match->confidence, 100);
    EXPECT_STREQ(match->language, "ja");
    float confidence = 0;
    // Asks by name in small letters, so the name is matched without regard to case, and must give
    // the same figure as the best match.
    ASSERT_EQ(CodepageDetectorQueryConfidence(detector, "shift_jis", &confidence), RC_SUCCESS);
    EXPECT_EQ(confidence, match->confidence);

    // An empty text replaces the earlier one and is no error: the query succeeds and stores null.
    // Callers therefore have to check match as well as the return code.
    ASSERT_EQ(CodepageDetectorSetText(detector, "", 0), RC_SUCCESS);
    ASSERT_EQ(CodepageDetectorQueryDetected(detector, &match), RC_SUCCESS);
    EXPECT_EQ(match, nullptr);
    for (const char *name : {"Shift_JIS", "UTF-8", "ISO-8859-1"}) {
        // Starts at -1 so that the 0 must come from the detector.
        confidence = -1;
        ASSERT_EQ(CodepageDetectorQueryConfidence(detector, name, &confidence), RC_SUCCESS);
        EXPECT_EQ(confidence, 0) << name;
    }
    EXPECT_EQ(CodepageDetectorDestroy(detector), RC_SUCCESS);
}

// A string made with its encoding resolved beforehand is the string the plain
// call makes: the same text, the same bytes back in its encoding, trailing
// zeros dropped alike; encodings of other types go the plain way.
TEST(Codepages, ResolvedEncodingsMakeTheSameStrings)
{
    struct Case {
        const char *encoding;
        // A std::string with its length given, since some cases contain zero bytes that a plain
        // literal would be cut at.
        std::string bytes;
    } cases[] = {
        {"ISO-8859-1", std::string("caf\xe9", 4)},
        {"latin1", std::string("IHDR\0\0", 6)},
        {"UTF-8", std::string("\xc3\xa9t\xc3\xa9", 5)},
        {"windows-1252", std::string("\x80 \x93x\x94", 5)},
        {"UTF-16LE", std::string("A\0B\0", 4)},
        {"Shift_JIS", std::string("\x93\xfa\x96\x7b", 4)},
        {"ISO-8859-1", std::string()},
    };
    StringFactory *factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, 0), RC_SUCCESS);
    for (const Case &c : cases) {
        STRING_CODEPAGE codepage;
        // Stops the test on failure, because codepage is not initialised before this call fills it
        // and is used right after.
        ASSERT_EQ(StringFactoryResolveCodepage(factory, c.encoding, &codepage), RC_SUCCESS) << c.encoding;
        HSTRING plain = nullptr, resolved = nullptr;
        // The plain call is the measure for the resolved one. No expected text is written down in
        // the table, so a fault common to both ways would not show here.
        ASSERT_EQ(StringCreateFromCodepageStringWithLength(&plain, factory, c.encoding, c.bytes.data(), c.bytes.size()),
                  RC_SUCCESS);
        ASSERT_EQ(StringCreateFromResolvedCodepage(&resolved, factory, &codepage, c.bytes.data(), c.bytes.size()),
                  RC_SUCCESS);
        const char *a = nullptr, *b = nullptr;
        ASSERT_EQ(StringQueryUTF8String(plain, &a), RC_SUCCESS);
        ASSERT_EQ(StringQueryUTF8String(resolved, &b), RC_SUCCESS);
        // This comparison ends at the first zero byte; the comparison of the bytes with their
        // counts below catches a difference in trailing zeros.
        EXPECT_STREQ(a, b) << c.encoding;
        const char *plainBytes = nullptr, *resolvedBytes = nullptr;
        size_t plainCount = 0, resolvedCount = 0;
        ASSERT_EQ(StringQueryCodepageString(plain, c.encoding, &plainBytes, &plainCount), RC_SUCCESS);
        // Copied with its count, so the expected bytes stay put whatever the next query does.
        std::string expected(plainBytes, plainCount);
        ASSERT_EQ(StringQueryCodepageString(resolved, c.encoding, &resolvedBytes, &resolvedCount), RC_SUCCESS);
        EXPECT_EQ(std::string(resolvedBytes, resolvedCount), expected) << c.encoding;
        // Both strings go before the next pass, and so before the factory they were made with is
        // destroyed.
        StringDestroy(plain);
        StringDestroy(resolved);
    }
    STRING_CODEPAGE unknown;
    // An unknown name already fails when it is resolved, before there are any bytes to convert.
    EXPECT_NE(StringFactoryResolveCodepage(factory, "no-such-codepage", &unknown), RC_SUCCESS);
    StringFactoryDestroy(factory);
}
