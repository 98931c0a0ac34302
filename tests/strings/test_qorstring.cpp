// Core strings: representations, conversions, comparison, appending,
// formatting and the pool.
#include "mem.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns one string reference for a test.
struct Str {
    HSTRING h = nullptr;
    Str() = default;
    explicit Str(const char *utf8, StringFactory *factory = nullptr)
    {
        EXPECT_EQ(StringCreateFromUtf8String(&h, factory, utf8), 0);
    }
    Str(const char *encoding, const std::string &bytes, StringFactory *factory = nullptr)
    {
        EXPECT_EQ(StringCreateFromCodepageStringWithLength(&h, factory, encoding, bytes.data(), bytes.size()), 0);
    }
    ~Str()
    {
        if (h) {
            EXPECT_EQ(StringDestroy(h), 0);
        }
    }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    operator HSTRING() const { return h; }
    std::string utf8() const
    {
        const char *t = StringGetUTF8String(h);
        return t ? t : "<null>";
    }
    std::string encoding() const
    {
        const char *e = "<unset>";
        EXPECT_EQ(StringQueryEncoding(h, &e), 0);
        return e;
    }
};

std::u16string Units(HSTRING s)
{
    const UCCHAR *u = nullptr;
    int n = 0;
    EXPECT_EQ(StringQueryUTF16String(s, &u, &n), 0);
    return u ? std::u16string(u, static_cast<size_t>(n)) : std::u16string();
}

[[maybe_unused]] std::string CodepageBytes(HSTRING s, const char *encoding)
{
    const char *b = nullptr;
    size_t n = 0;
    EXPECT_EQ(StringQueryCodepageString(s, encoding, &b, &n), 0);
    return b ? std::string(b, n) : std::string();
}

} // namespace

TEST(CoreString, SettingBytesPicksTheRepresentationByCodepageType)
{
    // Three letters and two zero bytes: trailing zeros go for single-byte pages.
    Str latin("ISO-8859-1", std::string("abc\0\0", 5));
    const char *standard = nullptr;
    ASSERT_EQ(StringFactoryQueryStandardName(nullptr, &standard, "ISO-8859-1"), 0);
    const char *encoding = nullptr;
    ASSERT_EQ(StringQueryEncoding(latin, &encoding), 0);
    EXPECT_EQ(encoding, standard) << "the factory's stored name, the same pointer";
    EXPECT_EQ(latin.utf8(), "abc");
    const char *bytes = nullptr;
    size_t length = 99;
    ASSERT_EQ(StringQueryCodepageString(latin, "latin1", &bytes, &length), 0);
    EXPECT_EQ(length, 3u);

    Str sjis("Shift_JIS", "\x93\xfa\x96\x7b");
    EXPECT_EQ(sjis.encoding(), "UTF-16");
    EXPECT_EQ(sjis.utf8(), "\xe6\x97\xa5\xe6\x9c\xac");

    Str utf8("UTF-8", "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(utf8.encoding(), "UTF-8");

    Str wide("UTF-16LE", std::string("h\0i\0\0\0", 6));
    EXPECT_EQ(wide.encoding(), "UTF-16");
    EXPECT_EQ(Units(wide), u"hi") << "trailing zero units are removed";

    HSTRING bad = nullptr;
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&bad, nullptr, "no-such-codepage", "x", 1), 38);
    EXPECT_EQ(bad, nullptr);
}

TEST(CoreString, NullArgumentsAreRefused)
{
    HSTRING s = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&s, nullptr, nullptr), 11);
    EXPECT_EQ(StringCreateFromLatin1String(&s, nullptr, nullptr), 11);
    EXPECT_EQ(StringCreateFromCodepageString(&s, nullptr, nullptr, "x"), 11);
    EXPECT_EQ(StringCreateFromCodepageStringWithLength(&s, nullptr, "UTF-8", nullptr, 1), 11);
    EXPECT_EQ(StringCreateFromUtf16StringWithLength(&s, nullptr, nullptr, 1), 11);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(StringDestroy(nullptr), 11);
    EXPECT_EQ(StringSetEmpty(nullptr), 11);
    EXPECT_TRUE(StringIsEmpty(nullptr));
    EXPECT_EQ(StringGetUTF8String(nullptr), nullptr);
}
