// Helpers of the string tests: a string owner, trace capture and the
// conversion oracles.
#ifndef TRELLAN_TESTS_STRTEST_H
#define TRELLAN_TESTS_STRTEST_H

#include "qorstring.h"
#include "testsupport.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <string>

namespace strtest {

// Owns one string reference for a test.
struct Str {
    // Stays null for a default Str or after a failed creation; the destructor then has nothing to
    // destroy.
    HSTRING h = nullptr;
    Str() = default;
    explicit Str(const char *utf8, StringFactory *factory = nullptr)
    {
        EXPECT_EQ(StringCreateFromUtf8String(&h, factory, utf8), RC_SUCCESS);
    }
    // Takes the length from the std::string, so zero bytes count. A plain literal passed here is
    // cut at its first zero.
    Str(const char *encoding, const std::string &bytes, StringFactory *factory = nullptr)
    {
        EXPECT_EQ(StringCreateFromCodepageStringWithLength(&h, factory, encoding, bytes.data(), bytes.size()),
                  RC_SUCCESS)
            << encoding;
    }
    ~Str()
    {
        if (h) {
            EXPECT_EQ(StringDestroy(h), RC_SUCCESS);
        }
    }
    // A copy would destroy the same reference twice.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    // Lends the handle without giving up the reference, so it must not be used after this Str is
    // gone.
    operator HSTRING() const { return h; }
    // Gives "<null>" when there is no handle, no text or the query fails, without a test failure
    // of its own. The length is measured up to the first zero byte.
    std::string utf8() const
    {
        const char *t = nullptr;
        size_t n = 0;
        if (!h || StringQueryUTF8String(h, &t) != 0 || !t)
            return "<null>";
        n = std::char_traits<char>::length(t);
        return std::string(t, n);
    }
    std::string encoding() const
    {
        const char *e = "<unset>";
        EXPECT_EQ(StringQueryEncoding(h, &e), RC_SUCCESS);
        return e;
    }
    std::u16string units() const
    {
        const UCCHAR *u = nullptr;
        int n = 0;
        EXPECT_EQ(StringQueryUTF16String(h, &u, &n), RC_SUCCESS);
        return u ? std::u16string(u, static_cast<size_t>(n)) : std::u16string();
    }
    // Uses the reported size, so the zero bytes of UTF-16 or UTF-32 survive.
    std::string bytes(const char *encoding) const
    {
        const char *b = nullptr;
        size_t n = 0;
        EXPECT_EQ(StringQueryCodepageString(h, encoding, &b, &n), RC_SUCCESS) << encoding;
        return b ? std::string(b, n) : std::string();
    }
};

// Bytes from a command fed with the input (through files, so zero bytes pass).
inline std::string Filter(const std::string &command, const std::string &input, int *status = nullptr)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("in"), input);
    // The command goes to the shell as it stands, so callers quote its parts. Error output is
    // dropped; failure shows only in status.
    return testsupport::RunCommand(command + " < " + testsupport::ShellQuote(dir.file("in")) + " 2>/dev/null", status);
}

inline std::string Uconv(const std::string &from, const std::string &to, const std::string &input,
                         const std::string &dataDir = "")
{
    std::string prefix = dataDir.empty() ? "" : "ICU_DATA=" + testsupport::ShellQuote(dataDir) + " ";
    // Starts at a failing value, so a status that is not set does not pass for success.
    int status = -1;
    std::string out = Filter(
        prefix + "uconv -f " + testsupport::ShellQuote(from) + " -t " + testsupport::ShellQuote(to), input, &status);
    EXPECT_EQ(status, 0) << "uconv " << from << " -> " << to;
    return out;
}

} // namespace strtest

#endif
