// Core strings: representations, conversions, comparison, appending,
// formatting, replacing and the pool.
#include "mem.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "strtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Set only when the compiler announces AddressSanitizer through this macro. Without it the pool
// and lifetime tests still check return codes and contents, but leave out their leak checks.
#define TRELLAN_HAVE_LSAN 1
#endif

using strtest::Str;

// Shows which form a string keeps after bytes are set: single-byte and UTF-8 text stays under its
// own encoding, while Shift_JIS and UTF-16LE input is held as UTF-16.
TEST(CoreString, SettingBytesPicksTheRepresentationByCodepageType)
{
    // Three letters and two zero bytes: trailing zeros go for single-byte pages.
    Str latin("ISO-8859-1", std::string("abc\0\0", 5));
    const char *standard = nullptr;
    ASSERT_EQ(StringFactoryQueryStandardName(nullptr, &standard, "ISO-8859-1"), RC_SUCCESS);
    const char *encoding = nullptr;
    ASSERT_EQ(StringQueryEncoding(latin, &encoding), RC_SUCCESS);
    // Both sides are const char pointers, so this compares addresses and not text. An equal name
    // stored elsewhere would fail.
    EXPECT_EQ(encoding, standard) << "the factory's stored name, the same pointer";
    EXPECT_EQ(latin.utf8(), "abc");
    EXPECT_EQ(latin.bytes("latin1"), "abc");

    // Four bytes form two double-byte characters, U+65E5 and U+672C, which take three bytes each
    // in UTF-8.
    Str sjis("Shift_JIS", "\x93\xfa\x96\x7b");
    EXPECT_EQ(sjis.encoding(), "UTF-16");
    EXPECT_EQ(sjis.utf8(), "\xe6\x97\xa5\xe6\x9c\xac");

    Str utf8("UTF-8", "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(utf8.encoding(), "UTF-8");

    // The explicit length 6 keeps the zero bytes in the std::string. They form three units, h, i
    // and a zero unit, of which the last is dropped.
    Str wide("UTF-16LE", std::string("h\0i\0\0\0", 6));
    EXPECT_EQ(wide.encoding(), "UTF-16");
    EXPECT_EQ(wide.units(), u"hi") << "trailing zero units are removed";

    HSTRING bad = nullptr;
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&bad, nullptr, "no-such-codepage", "x", 1),
              RC_OPEN_ICU_CONVERTER);
    // A failed create must leave the handle null, so a caller has nothing to release.
    EXPECT_EQ(bad, nullptr);

    // A failed set leaves the previous content.
    EXPECT_EQ(StringSetCodepageStringWithLength(latin, "no-such-codepage", "x", 1), RC_OPEN_ICU_CONVERTER);
    EXPECT_EQ(latin.utf8(), "abc");
}

// Functions that return a code answer null with RC_INVALID_PARAMETER. Those that return a value
// directly have no room for an error, so they give a neutral one: true for emptiness, null for
// text, false for the prefix test.
TEST(CoreString, NullArgumentsAreRefused)
{
    HSTRING s = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&s, nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringCreateFromLatin1String(&s, nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringCreateFromCodepageString(&s, nullptr, nullptr, "x"), RC_INVALID_PARAMETER);
    // The null data comes with length 1, so there is a byte to read and no pointer to read it
    // from.
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&s, nullptr, "UTF-8", nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringCreateFromUtf16StringWithLength(&s, nullptr, nullptr, 1), RC_INVALID_PARAMETER);
    // One check covers the five creates above: s starts as null, and a handle stored by any of
    // them and left there would show here.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(StringDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringSetEmpty(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StringAppendString(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_TRUE(StringIsEmpty(nullptr));
    EXPECT_EQ(StringGetUTF8String(nullptr), nullptr);
    EXPECT_EQ(StringGetLatin1String(nullptr), nullptr);
    EXPECT_FALSE(StringHasLatin1Prefix(nullptr, "a"));
}

// Runs one string through several contents and encodings, so each step meets whatever the former
// step left cached. The order of the queries is part of the test.
TEST(CoreString, RepresentationsAreMadeOnDemandAndDroppedOnChange)
{
    Str s("gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(s.units(), u"gr\u00fc\u00df");
    EXPECT_EQ(s.bytes("ISO-8859-1"), "gr\xfc\xdf");
    EXPECT_STREQ(StringGetLatin1String(s), "gr\xfc\xdf");
    EXPECT_TRUE(StringHasLatin1Prefix(s, "gr\xfc"));
    // The prefix has five characters and the string four, so the comparison must stop at the end
    // of the string.
    EXPECT_FALSE(StringHasLatin1Prefix(s, "gr\xfc\xdfx"));

    // New content after a cached conversion: the cache must not answer.
    ASSERT_EQ(StringSetUtf8StringWithLength(s, "neu", 3), RC_SUCCESS);
    EXPECT_STREQ(StringGetLatin1String(s), "neu");
    EXPECT_EQ(s.units(), u"neu");

    // Asking another encoding replaces the cache.
    ASSERT_EQ(StringSetUtf8StringWithLength(s, "\xe2\x82\xac", 3), RC_SUCCESS);
    // The euro sign exists in windows-1252 as 0x80 but not in IBM037. Asking for windows-1252,
    // IBM037 and windows-1252 again makes a cache that ignores the encoding name return the wrong
    // byte.
    EXPECT_EQ(s.bytes("windows-1252"), "\x80");
    EXPECT_EQ(s.bytes("IBM037"), "\x3f") << "unencodable: the converter's substitution byte";
    EXPECT_EQ(s.bytes("windows-1252"), "\x80");

    const char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(StringQueryCodepageString(s, "no-such-codepage", &text, &length), RC_OPEN_ICU_CONVERTER);

    // UTF-8 with a zero byte inside keeps its length; ill-formed bytes become U+FFFD.
    ASSERT_EQ(StringSetUtf8StringWithLength(s, "a\0b\xff", 4), RC_SUCCESS);
    EXPECT_EQ(s.units(), std::u16string(u"a\0b\ufffd", 4));

    // UTF-16 given zero-terminated.
    ASSERT_EQ(StringSetUtf16StringWithLength(s, u"\U0001F600x", -1), RC_SUCCESS);
    EXPECT_EQ(s.encoding(), "UTF-16");
    EXPECT_EQ(s.utf8(), "\xf0\x9f\x98\x80x");
}

TEST(CoreString, EmptinessLastCharAndCopies)
{
    Str empty;
    ASSERT_EQ(StringCreate(&empty.h, nullptr), RC_SUCCESS);
    EXPECT_TRUE(StringIsEmpty(empty));
    bool isEmpty = false;
    EXPECT_EQ(StringQueryEmpty(empty, &isEmpty), RC_SUCCESS);
    EXPECT_TRUE(isEmpty);
    // The marker text shows that the query succeeds on an empty string without writing its output.
    // A caller must therefore set the variable before asking.
    const char *encoding = "unchanged";
    EXPECT_EQ(StringQueryEncoding(empty, &encoding), RC_SUCCESS);
    EXPECT_STREQ(encoding, "unchanged");
    // Starts at 1 so that the zero reported for an empty string is visibly written.
    UCCHAR last = 1;
    EXPECT_EQ(StringQueryLastChar(empty, &last), RC_SUCCESS);
    EXPECT_EQ(last, 0);

    // The last char is the last code unit of the stored form. For UTF-8 that is 0xa9, the second
    // byte of U+00E9. Bytes must widen as unsigned: 0xe9 has to stay 0xe9 and not become 0xffe9.
    struct {
        const char *encoding;
        std::string bytes;
        UCCHAR last;
    } cases[] = {
        {"ISO-8859-1", "ab\xe9", 0xe9},
        {"UTF-8", "a\xc3\xa9", 0xa9}, // the last byte, not the character
        {"UTF-16BE", std::string("\0a\x20\xac", 4), 0x20ac},
    };
    for (const auto &c : cases) {
        Str s(c.encoding, c.bytes);
        EXPECT_EQ(StringQueryLastChar(s, &last), RC_SUCCESS);
        EXPECT_EQ(last, c.last) << c.encoding;

        Str copy;
        ASSERT_EQ(StringCreateCopy(&copy.h, s), RC_SUCCESS);
        EXPECT_EQ(copy.encoding(), s.encoding());
        EXPECT_EQ(copy.utf8(), s.utf8());
        EXPECT_EQ(StringCompare(copy, s), 0);

        // Copying an empty string empties the destination.
        EXPECT_EQ(StringCopy(copy, empty), RC_SUCCESS);
        EXPECT_TRUE(StringIsEmpty(copy));
        EXPECT_EQ(copy.utf8(), "");
    }

    Str ref;
    Str original("shared");
    ASSERT_EQ(StringCreateReference(&ref.h, original), RC_SUCCESS);
    // A reference is the same record under the same handle, unlike StringCreateCopy, so a change
    // through one would be seen through the other.
    EXPECT_EQ(ref.h, original.h);
}

// The encoding name of a string points into a factory's table. Copying to a string of another
// factory must therefore look the name up again there, or the pointer would dangle once the
// source's factory is gone.
TEST(CoreString, CopyBetweenFactoriesKeepsItsOwnCodepageName)
{
    StringFactory *first = nullptr;
    StringFactory *second = nullptr;
    ASSERT_EQ(StringFactoryCreate(&first, nullptr, 0), RC_SUCCESS);
    ASSERT_EQ(StringFactoryCreate(&second, nullptr, 0), RC_SUCCESS);
    // A raw handle declared outside the block, because the copy has to outlive both the source
    // string and the first factory.
    HSTRING copy = nullptr;
    {
        Str source("ISO-8859-1", "caf\xe9", first);
        ASSERT_EQ(StringCreateFromUtf8String(&copy, second, "x"), RC_SUCCESS);
        ASSERT_EQ(StringCopy(copy, source), RC_SUCCESS);
    }
    ASSERT_EQ(StringFactoryDestroy(first), RC_SUCCESS); // its table and names are gone now
    const char *name = nullptr;
    ASSERT_EQ(StringQueryEncoding(copy, &name), RC_SUCCESS);
    const char *own = nullptr;
    ASSERT_EQ(StringFactoryQueryStandardName(second, &own, "ISO-8859-1"), RC_SUCCESS);
    // Compares addresses: the name has to be the one stored by the second factory, not merely the
    // same text.
    EXPECT_EQ(name, own);
    EXPECT_STREQ(StringGetUTF8String(copy), "caf\xc3\xa9");
    EXPECT_EQ(StringDestroy(copy), RC_SUCCESS);
    EXPECT_EQ(StringFactoryDestroy(second), RC_SUCCESS);
}

// The sign runs opposite to strcmp: a positive result means that a sorts before b. For example,
// "zz" against "aaa" gives 1 in ISO-8859-1, where 2 bytes come before 3, but -1 in UTF-8, where z
// is greater than a.
TEST(CoreString, CompareSignAndOrderTable)
{
    // Positive: a sorts before b.  Code-page strings order by length first.
    struct Case {
        const char *encodingA;
        std::string a;
        const char *encodingB;
        std::string b;
        int sign;
    } cases[] = {
        {"ISO-8859-1", "zz", "ISO-8859-1", "aaa", 1}, // shorter first, whatever the bytes
        {"ISO-8859-1", "aaa", "ISO-8859-1", "zz", -1},
        {"ISO-8859-1", "abc", "ISO-8859-1", "abd", 1}, // equal lengths: bytes
        {"ISO-8859-1", "abd", "ISO-8859-1", "abc", -1},
        {"ISO-8859-1", "abc", "ISO-8859-1", "abc", 0},
        {"UTF-8", "zz", "UTF-8", "aaa", -1}, // UTF-8: bytes first
        {"UTF-8", "aaa", "UTF-8", "zz", 1},
        {"UTF-8", "ab", "UTF-8", "abc", 1}, // prefix sorts first
        {"UTF-8", "abc", "UTF-8", "ab", -1},
        {"UTF-8", "\xc3\xa9", "UTF-8", "z", -1}, // bytes compare unsigned
        {"UTF-16LE", std::string("b\0", 2), "UTF-16LE", std::string("a\0b\0", 4), -1},
        {"UTF-16LE", std::string("a\0", 2), "UTF-16LE", std::string("a\0b\0", 4), 1},
        {"UTF-8", "same", "ISO-8859-1", "same", 0},      // mixed: a common representation
        {"ISO-8859-1", "abc", "windows-1252", "abd", 1}, // two code pages: through UTF-16
    };
    // The table holds signs only, so results are reduced to -1, 0 or 1 and their size is left
    // open.
    auto sign = [](int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    for (const Case &c : cases) {
        Str a(c.encodingA, c.a);
        Str b(c.encodingB, c.b);
        EXPECT_EQ(sign(StringCompare(a, b)), c.sign) << c.a << " / " << c.b;
        EXPECT_EQ(sign(StringCompareLocking(a, b)), c.sign);
        // Swapping the arguments must flip the sign. With equal strings both sides are 0.
        EXPECT_EQ(sign(StringCompare(b, a)), -c.sign) << "antisymmetric";
    }
    Str s("x");
    // Null sorts before any string here: 1 says that the first argument comes first, and the
    // swapped call gives -1.
    EXPECT_EQ(StringCompare(nullptr, s), 1);
    EXPECT_EQ(StringCompare(s, nullptr), -1);
    EXPECT_EQ(StringCompare(nullptr, nullptr), 0);
    EXPECT_EQ(StringCompare(s, s), 0);

    Str c1("ISO-8859-1", "zz");
    Str c2("ISO-8859-1", "aaa");
    // The callback compares the UTF-16 forms: no length-first order there.
    EXPECT_LT(StringCompareCallback(c1.h, c2.h), 0);
    EXPECT_GT(StringCompareCallback(c2.h, c1.h), 0);
}

// The strings a and u are carried through the whole test, so each append works on the result of
// the former one and the expected texts grow step by step.
TEST(CoreString, AppendingKeepsTheCommonRepresentation)
{
    Str a("ISO-8859-1", "caf");
    Str b("ISO-8859-1", "\xe9!");
    ASSERT_EQ(StringAppendString(a, b), RC_SUCCESS);
    const char *latin = nullptr;
    StringFactoryQueryStandardName(nullptr, &latin, "ISO-8859-1");
    EXPECT_EQ(a.encoding(), latin);
    EXPECT_EQ(a.utf8(), "caf\xc3\xa9!");

    Str u("UTF-8", "\xe6\x97\xa5");
    // The destination decides the form: the ISO-8859-1 byte 0xe9 is converted to two UTF-8 bytes,
    // and u stays UTF-8.
    ASSERT_EQ(StringAppendString(u, a), RC_SUCCESS);
    EXPECT_EQ(u.encoding(), "UTF-8");
    EXPECT_EQ(u.utf8(), "\xe6\x97\xa5"
                        "caf\xc3\xa9!");

    // Source and destination are one buffer here. If it moves or grows during the append, the text
    // still to be read must not be lost, and the length to add is the one from before the append.
    ASSERT_EQ(StringAppendString(u, u), RC_SUCCESS) << "appending a string to itself";
    EXPECT_EQ(u.utf8(), "\xe6\x97\xa5"
                        "caf\xc3\xa9!"
                        "\xe6\x97\xa5"
                        "caf\xc3\xa9!");

    // Bytes in the string's own code page are appended as bytes; others go through UTF-16.
    ASSERT_EQ(StringAppendCodepageStringWithLength(a, "latin1", "\xfc", 1), RC_SUCCESS);
    EXPECT_EQ(a.encoding(), latin);
    // U+65E5 does not exist in ISO-8859-1, so keeping the old form would lose it. The whole string
    // moves to UTF-16, including the text that was there before.
    ASSERT_EQ(StringAppendCodepageStringWithLength(a, "Shift_JIS", "\x93\xfa", 2), RC_SUCCESS);
    EXPECT_EQ(a.encoding(), "UTF-16");
    EXPECT_EQ(a.utf8(), "caf\xc3\xa9!\xc3\xbc\xe6\x97\xa5");
    EXPECT_EQ(StringAppendCodepageStringWithLength(a, "no-such-codepage", "x", 1), RC_OPEN_ICU_CONVERTER);
}

TEST(CoreString, AppendFormatIsBoundedAndNeverSplitsACharacter)
{
    Str s("");
    ASSERT_EQ(StringAppendFormat(s, "%d-%s", 42, "x"), RC_SUCCESS);
    EXPECT_EQ(s.utf8(), "42-x");

    // A result longer than the buffer: exactly 1024 bytes are appended.
    Str longText("");
    std::string filler(3000, 'a');
    ASSERT_EQ(StringAppendFormat(longText, "%s", filler.c_str()), RC_SUCCESS);
    // Overlong output is cut and still reported as success, so a caller cannot learn of the loss
    // from the return code.
    EXPECT_EQ(longText.utf8(), std::string(1024, 'a'));

    // UTF-8 arguments stay UTF-8, and a character that crosses the limit is left out whole.
    for (size_t pad = 0; pad < 4; ++pad) {
        std::string text = std::string(1022 + pad, 'b');
        for (int i = 0; i < 10; ++i)
            text += "\xe2\x82\xac"; // euro sign, three bytes
        Str cut("");
        ASSERT_EQ(StringAppendFormat(cut, "%s", text.c_str()), RC_SUCCESS);
        std::string got = cut.utf8();
        ASSERT_LE(got.size(), 1024u) << pad;
        EXPECT_GE(got.size(), 1022u) << pad;
        // The result must be an exact prefix of the input. A character cut in the middle and then
        // converted would show up as U+FFFD, which the next check looks for.
        EXPECT_EQ(got, text.substr(0, got.size())) << "whole characters only, pad " << pad;
        EXPECT_EQ(got.find("\xef\xbf\xbd"), std::string::npos) << "no replacement character";
    }

    // Latin-1 text (not UTF-8) is taken as ISO-8859-1.
    Str latin("");
    // A lone 0xe9 at the end is an unfinished UTF-8 sequence, so the result fails as UTF-8 and is
    // read as ISO-8859-1, where it is U+00E9.
    ASSERT_EQ(StringAppendFormat(latin, "%s", "caf\xe9"), RC_SUCCESS);
    EXPECT_EQ(latin.utf8(), "caf\xc3\xa9");
}

// The characters to find and replace are given as UTF-16 units, whatever the string holds.
// Comparing raw bytes is right only where the page agrees with ASCII: in IBM037 the backslash is
// 0xe0, and 0x5c is the asterisk, which must survive.
TEST(CoreString, ReplaceCharInEveryRepresentation)
{
    struct Case {
        const char *encoding;
        std::string bytes;
        UCCHAR from;
        UCCHAR to;
        const char *expected; // UTF-8
    } cases[] = {
        {"UTF-8", "C:\\x\\y", '\\', '/', "C:/x/y"},
        {"ISO-8859-1", "C:\\x\\y", '\\', '/', "C:/x/y"},
        {"UTF-16LE", std::string("a\0\\\0b\0", 6), '\\', '/', "a/b"},
        // EBCDIC: the byte 0x5C is not a backslash there.
        {"IBM037", "\x81\xe0\x82\x5c", '\\', '/', "a/b*"},
        // Non-ASCII characters go through the units.
        {"UTF-8", "na\xc3\xafve", 0x00ef, 'i', "naive"},
        {"ISO-8859-1", "na\xefve", 0x00ef, 'i', "naive"},
        {"UTF-8", "a-b", '-', 0x2013,
         "a\xe2\x80\x93"
         "b"},
    };
    for (const Case &c : cases) {
        // The length may change: replacing the hyphen with U+2013 turns three UTF-8 bytes into
        // five, and "naive" loses one byte. The replacement cannot simply overwrite in place.
        Str s(c.encoding, c.bytes);
        EXPECT_EQ(StringReplaceChar(s, c.from, c.to), RC_SUCCESS) << c.encoding;
        EXPECT_EQ(s.utf8(), c.expected) << c.encoding << " " << c.bytes;
    }
    Str empty("");
    EXPECT_EQ(StringReplaceChar(empty, 'a', 'b'), RC_SUCCESS);
    EXPECT_TRUE(StringIsEmpty(empty));
}

TEST(CoreString, XmlNameHexCharsAndReplacements)
{
    struct {
        const char *text;
        const char *name;
    } names[] = {{"a b", "a_b"}, {"gr\xc3\xbc\xc3\x9f e", "gr\xc3\xbc\xc3\x9f_e"}, {"", ""}};
    for (const auto &c : names) {
        Str s(c.text);
        // The caller owns the returned name and must release it with MemFree, as done at the end
        // of the loop.
        char *name = nullptr;
        ASSERT_EQ(StringQueryXMLName(s, &name), RC_SUCCESS);
        EXPECT_STREQ(name, c.name);
        MemFree(name);
    }

    struct {
        const char *text;
        bool hex;
    } hex[] = {{"0123456789abcdefABCDEF", true}, {"", true}, {"12g4", false}, {"12 4", false}, {"\xc3\xa9", false}};
    for (const auto &c : hex) {
        Str s(c.text);
        EXPECT_EQ(StringContainsOnlyHexChars(s), c.hex) << c.text;
    }
    // The table is indexed by byte value and gives -1 for anything that is not a hex digit. Index
    // 0xff is valid, so a plain char, which may be negative, needs a cast to unsigned char first.
    EXPECT_EQ(HexDigitValues['7'], 7);
    EXPECT_EQ(HexDigitValues['f'], 15);
    EXPECT_EQ(HexDigitValues['F'], 15);
    EXPECT_EQ(HexDigitValues['g'], -1);
    EXPECT_EQ(HexDigitValues[0xff], -1);
    {
        testsupport::TraceCapture trace;
        // A null string counts as hex only, but unlike a real string it leaves a message in the
        // trace.
        EXPECT_TRUE(StringContainsOnlyHexChars(nullptr));
        EXPECT_NE(trace.text().find("String is empty - can't check for hex chars"), std::string::npos);
    }

    Str source("a&b<c>&&");
    // At each position the pairs are tried from the top. "&" stands before "&&", so the final "&&"
    // becomes two separate "&amp;" and the last pair is not reached. The pair with nothing to
    // search for must be skipped, since it would match everywhere without moving on.
    const STRING_REPLACEMENT pairs[] = {{"", "never"}, {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"&&", "x"}};
    Str replaced;
    ASSERT_EQ(StringCreateWithReplacements(&replaced.h, source, pairs, 5), RC_SUCCESS);
    // Inserted text is not searched again; otherwise the ampersand in "&lt;" would itself be
    // replaced.
    EXPECT_EQ(replaced.utf8(), "a&amp;b&lt;c&gt;&amp;&amp;") << "first pair in table order wins";
}

TEST(CoreString, PoolingFactoryReusesRecords)
{
    StringFactory *factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOLING), RC_SUCCESS);
    HSTRING first = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&first, factory, "first"), RC_SUCCESS);
    // Keeps the address for the comparison below. The record is back in the pool by then, so kept
    // must not be used as a string.
    HSTRING kept = first;
    ASSERT_EQ(StringDestroy(first), RC_SUCCESS);
    HSTRING again = nullptr;
    ASSERT_EQ(StringCreate(&again, factory), RC_SUCCESS);
    EXPECT_EQ(again, kept) << "the released record comes back";
    // A reused record must come back cleared; the text "first" may not shine through.
    EXPECT_TRUE(StringIsEmpty(again));
    ASSERT_EQ(StringSetUtf8StringWithLength(again, "second", 6), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(again), "second");

    // A string with two references is not pooled by its first release.
    HSTRING ref = nullptr;
    ASSERT_EQ(StringCreateReference(&ref, again), RC_SUCCESS);
    // Gives back the extra reference only. Pooling the record at this point would clear it while
    // again still uses it, which the next check would notice.
    ASSERT_EQ(StringDestroy(ref), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(again), "second");
    ASSERT_EQ(StringDestroy(again), RC_SUCCESS);

    // The factory goes with its last real reference, pooled records and all.
    ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
#ifdef TRELLAN_HAVE_LSAN
    // The recoverable check returns nonzero when it finds leaks and lets the process go on, so a
    // leak becomes an ordinary test failure.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(CoreString, FactoryOutlivesItsStrings)
{
    // Covers the four combinations of the two lowest flag bits, since lifetime must not depend on
    // the factory's mode.
    for (unsigned flags : {0u, 1u, 2u, 3u}) {
        StringFactory *factory = nullptr;
        ASSERT_EQ(StringFactoryCreate(&factory, nullptr, flags), RC_SUCCESS);
        HSTRING a = nullptr;
        HSTRING b = nullptr;
        ASSERT_EQ(StringCreateFromCodepageString(&a, factory, "Shift_JIS", "\x93\xfa"), RC_SUCCESS);
        ASSERT_EQ(StringCreateFromLatin1String(&b, factory, "x"), RC_SUCCESS);
        // The creator's reference goes first; the strings keep the factory alive.
        ASSERT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
        EXPECT_STREQ(StringGetUTF8String(a), "\xe6\x97\xa5") << flags;
        // Appending needs a conversion, as b is Latin-1 and a came from Shift_JIS, so the factory
        // has to work fully after its creator has let go.
        ASSERT_EQ(StringAppendString(b, a), RC_SUCCESS);
        EXPECT_STREQ(StringGetUTF8String(b), "x\xe6\x97\xa5");
        ASSERT_EQ(StringDestroy(a), RC_SUCCESS);
        // Releasing the last string also drops the last reference to the factory, so nothing may
        // touch factory after this.
        ASSERT_EQ(StringDestroy(b), RC_SUCCESS);
    }
#ifdef TRELLAN_HAVE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Two threads work on the same two strings and on one pool. Each shared string is compared and
// copied by both threads, while the changes are made to a copy private to one thread.
TEST(CoreString, ThreadsShareStringsOfALockingFactory)
{
    StringFactory *factory = nullptr;
    ASSERT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOLING), RC_SUCCESS);
    HSTRING a = nullptr;
    HSTRING b = nullptr;
    ASSERT_EQ(StringCreateFromCodepageString(&a, factory, "windows-1252", "left \x80"), RC_SUCCESS);
    ASSERT_EQ(StringCreateFromCodepageString(&b, factory, "EUC-KR", "\xc7\xd1"), RC_SUCCESS);
    // Atomic because both threads add to it. Counting here keeps the test assertions on the main
    // thread.
    std::atomic<int> failures{0};
    auto work = [&](bool reversed) {
        for (int i = 0; i < 300; ++i) {
            // Opposite argument orders on two threads must not deadlock.
            int c = reversed ? StringCompare(b, a) : StringCompare(a, b);
            // The two texts differ, so 0 can only mean that a comparison failed or read a
            // half-made form.
            if (c == 0)
                ++failures;
            HSTRING t = nullptr;
            // The steps depend on each other and stop at the first failure: t must exist before it
            // is read, and its Latin-1 form is asked for before the set, so the new content meets
            // a string already converted once.
            if (StringCreateCopy(&t, reversed ? b : a) != 0 || !StringGetLatin1String(t) ||
                StringSetCodepageStringWithLength(t, "Shift_JIS", "\x93\xfa", 2) != 0 ||
                std::strcmp(StringGetUTF8String(t), "\xe6\x97\xa5") != 0)
                ++failures;
            // The copy may have failed and left t null. Otherwise the release returns the record
            // to the pool that both threads draw from.
            if (t)
                StringDestroy(t);
        }
    };
    std::thread t1(work, false);
    std::thread t2(work, true);
    // Both joins come before the count is read and the strings are destroyed, because the lambda
    // captures a, b and failures by reference.
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(StringDestroy(a), RC_SUCCESS);
    EXPECT_EQ(StringDestroy(b), RC_SUCCESS);
    EXPECT_EQ(StringFactoryDestroy(factory), RC_SUCCESS);
}
