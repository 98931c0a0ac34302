/*
 * Checks small text helpers: truth words, binary formatting, UTF-8 and UTF-16 classification,
 * version and text ordering, and colour comparison. Most tests feed literal inputs straight to one
 * function, several through a local table of cases whose failure message names the input. The
 * tests share no state, so they can run in any order. The comparison tests fix the sign of the
 * result, and in places its exact value.
 */
#include "strutil.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

TEST(TextUtilities, TruthWordsAreExact)
{
    // Only the all-upper and all-lower spellings count; mixed case, surrounding spaces and null
    // are false.
    struct Case {
        const char *text;
        bool truth;
    } cases[] = {
        {"TRUE", true},  {"true", true},  {"YES", true}, {"yes", true},    {"True", false}, {"1", false},
        {" yes", false}, {"yes ", false}, {"", false},   {nullptr, false}, {"no", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TextIsTrue(c.text), c.truth) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(GetYesNoText(true), "yes");
    EXPECT_STREQ(GetYesNoText(false), "no");
}

TEST(TextUtilities, FormatBinaryDigits)
{
    // A count of 0 means as many whole bytes as the value needs, and at least one: 0x1FF takes
    // nine bits, so sixteen digits appear. A positive count keeps the low bits, so -1 in three
    // bits is 111.
    struct Case {
        int bits;
        int64_t value;
        const char *digits;
    } cases[] = {
        {4, 5, "0101"},
        {1, 1, "1"},
        {0, 0x1FF, "0000000111111111"},
        {0, 0, "00000000"},
        {0, 0x80, "10000000"},
        {0, int64_t(0x0100000000000000),
         "00000001"
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000"},
        {3, -1, "111"},
        {64, -1, "1111111111111111111111111111111111111111111111111111111111111111"},
        {0, -1, "1111111111111111111111111111111111111111111111111111111111111111"},
    };
    for (const Case &c : cases) {
        // Room for 64 digits and the terminator, the longest result.
        char buffer[65];
        ASSERT_EQ(FormatBinary(buffer, sizeof buffer, c.bits, c.value), RC_SUCCESS);
        EXPECT_STREQ(buffer, c.digits) << c.bits << " " << c.value;
    }
}

TEST(TextUtilities, FormatBinaryHonoursTheBufferSize)
{
    // Filled beforehand so that the refused call can be shown to leave the buffer untouched.
    char buffer[8] = "xxxxxxx";
    // Four digits need five bytes.
    EXPECT_EQ(FormatBinary(buffer, 4, 4, 5), RC_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_EQ(FormatBinary(buffer, 5, 4, 5), RC_SUCCESS);
    EXPECT_STREQ(buffer, "0101");
    // Whole bytes: 0x1FF needs sixteen digits.
    char small[16];
    EXPECT_EQ(FormatBinary(small, sizeof small, 0, 0x1FF), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(FormatBinary(nullptr, 65, 4, 5), RC_INVALID_PARAMETER);
}

TEST(TextUtilities, FormatBinaryTakesBadCountsAs64)
{
    testsupport::StderrCapture capture; // the trace is not started here
    // Counts outside 0 to 64 succeed and are formatted as 64 digits, so the value 1 becomes 63
    // zeros and a one.
    for (int bits : {65, -1, 1000}) {
        char buffer[65];
        ASSERT_EQ(FormatBinary(buffer, sizeof buffer, bits, 1), RC_SUCCESS);
        EXPECT_EQ(std::string(buffer), std::string(63, '0') + "1");
    }
    capture.finish();
}

TEST(TextUtilities, Utf8AndUtf16Helpers)
{
    EXPECT_TRUE(Utf8IsSingleByte(0x7F));
    EXPECT_FALSE(Utf8IsSingleByte(0x80));
    EXPECT_TRUE(Utf8IsContinuationByte(0x80));
    EXPECT_TRUE(Utf8IsContinuationByte(0xBF));
    EXPECT_FALSE(Utf8IsContinuationByte(0xC0));
    EXPECT_FALSE(Utf8IsContinuationByte(0x41));
    EXPECT_EQ(Utf8GetMaxCharLength(), 4);
    // The middle two units are a surrogate pair for one character; the length counts units, so it
    // is 4 and not 3.
    const UCCHAR text[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
    EXPECT_EQ(Utf16GetLength(text), 4u);
    EXPECT_EQ(Utf16GetLength(u""), 0u);
}

TEST(TextUtilities, VersionComparison)
{
    // Parts compare as numbers, so 1.12 is above 1.9. Missing parts, an empty text and null count
    // as zero, and a part too large for 64 bits still ranks above 1.
    struct Case {
        const char *a;
        const char *b;
        int sign;
    } cases[] = {
        {"1.12", "1.9", 1},    {"1.9", "1.12", -1},
        {"1.17", "1.17.0", 0}, {"1.17.1", "1.17", 1},
        {nullptr, "0", 0},     {nullptr, nullptr, 0},
        {"2", "1.99", 1},      {"1.17", "1.17", 0},
        {"", "0.0", 0},        {"99999999999999999999", "1", 1},
    };
    for (const Case &c : cases) {
        int r = StringVersionCompare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, as the table fixes only the sign.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
    // The value is the difference of the first parts that differ, here 12 - 9.
    EXPECT_EQ(StringVersionCompare("1.12", "1.9"), 3);
}

TEST(TextUtilities, TextCompareIsUnsignedAndNullFirst)
{
    EXPECT_EQ(TextCompareCallback(nullptr, "a"), -1);
    EXPECT_EQ(TextCompareCallback("a", nullptr), 1);
    EXPECT_EQ(TextCompareCallback("abc", "abd"), -1);
    EXPECT_EQ(TextCompareCallback("abc", "abc"), 0);
    EXPECT_EQ(TextCompareCallback("ab", "abc"), -1);
    // 0xC3 is 195 unsigned, above 'z' at 122; as a signed char it would be negative and sort
    // first.
    EXPECT_EQ(TextCompareCallback("\xC3\xA9", "z"), 1); // bytes above 0x7F sort after ASCII
}

TEST(TextUtilities, ColourComparison)
{
    RGBCOLOR a{0.5f, 0.5f, 0.5f};
    RGBCOLOR b = a;
    EXPECT_EQ(RGBColorCompare(&a, &b), 0);
    b.blue = 0.25f;
    EXPECT_EQ(RGBColorCompare(&a, &b), 1);
    EXPECT_EQ(RGBColorCompare(&b, &a), -1);
    b.green = 0.75f; // green decides before blue
    // Green gives 0.5 < 0.75, hence -1, although blue alone (0.5 against 0.25) would give 1.
    EXPECT_EQ(RGBColorCompare(&a, &b), -1);
    // With a NaN the result is -1 in both argument orders, so swapping the arguments does not flip
    // the sign here.
    RGBCOLOR n{std::nanf(""), 0, 0};
    EXPECT_EQ(RGBColorCompare(&n, &a), -1);
    EXPECT_EQ(RGBColorCompare(&a, &n), -1);
}
