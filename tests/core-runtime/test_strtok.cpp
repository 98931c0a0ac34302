/*
 * Checks how a Tokenizer splits a UTF-8 string at a set of delimiter characters. The tokens helper
 * runs one whole cycle of create, query until null, and destroy, and the table test compares its
 * list with the expected one. The other tests call the tokenizer directly to pin down who owns the
 * token string, what happens past the end, and which missing arguments are refused.
 */
#include "qorstring.h"
#include "strtok.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every token the tokenizer gives, in order, until it gives none.
std::vector<std::string> tokens(const char *text, const char *delimiters)
{
    HSTRING string = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, text), RC_SUCCESS);
    Tokenizer *t = nullptr;
    EXPECT_EQ(TokenizerCreate(&t, string, delimiters), RC_SUCCESS);
    std::vector<std::string> out;
    // The bound keeps a tokenizer that never reports its end from hanging the test; the surplus
    // tokens then fail the comparison.
    for (int guard = 0; guard < 100; ++guard) {
        // Starts non-null, so the loop can end only when the call itself writes null.
        HSTRING token = reinterpret_cast<HSTRING>(1);
        EXPECT_EQ(TokenizerQueryNextToken(t, &token), RC_SUCCESS);
        if (!token)
            break;
        // The text is copied at once because the next query reuses the same token string.
        out.push_back(StringGetUTF8String(token));
    }
    EXPECT_EQ(TokenizerDestroy(t), RC_SUCCESS);
    StringDestroy(string);
    return out;
}

} // namespace

TEST(Tokenizer, SplitsAtDelimitersWithoutEmptyTokens)
{
    // Runs of delimiters and those at either end yield no empty tokens, so ",a,,b, " gives just a
    // and b. With no delimiters the whole text is one token.
    struct Case {
        const char *text;
        const char *delimiters;
        std::vector<std::string> expected;
    } cases[] = {
        {",a,,b, ", " ,", {"a", "b"}},
        {"", " ,", {}},
        {" ,, ,", " ,", {}},
        {"bin exe, dll ,so", " ,", {"bin", "exe", "dll", "so"}},
        {"header/items/item", "/", {"header", "items", "item"}},
        {"/leading/and/trailing/", "/", {"leading", "and", "trailing"}},
        {"no delimiters here", "", {"no delimiters here"}},
        {"\xCE\xB1/\xCE\xB2\xCE\xB3/\xE2\x82\xAC", "/", {"\xCE\xB1", "\xCE\xB2\xCE\xB3", "\xE2\x82\xAC"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokens(c.text, c.delimiters), c.expected) << "'" << c.text << "'";
}

TEST(Tokenizer, TheTokenStringIsReusedAndReleasedAtTheEnd)
{
    HSTRING string = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&string, nullptr, "one two"), RC_SUCCESS);
    Tokenizer *t = nullptr;
    ASSERT_EQ(TokenizerCreate(&t, string, " "), RC_SUCCESS);
    StringDestroy(string); // the tokenizer works on its own copy
    HSTRING first = nullptr, second = nullptr, end = nullptr, again = nullptr;
    ASSERT_EQ(TokenizerQueryNextToken(t, &first), RC_SUCCESS);
    EXPECT_STREQ(StringGetUTF8String(first), "one");
    ASSERT_EQ(TokenizerQueryNextToken(t, &second), RC_SUCCESS);
    // Both queries return the same handle, so first now reads "two" as well; a caller must copy a
    // token before asking for the next.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(StringGetUTF8String(second), "two");
    ASSERT_EQ(TokenizerQueryNextToken(t, &end), RC_SUCCESS);
    EXPECT_EQ(end, nullptr);
    // Asking again after the end still succeeds and gives null.
    ASSERT_EQ(TokenizerQueryNextToken(t, &again), RC_SUCCESS);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(TokenizerDestroy(t), RC_SUCCESS);
}

TEST(Tokenizer, RefusesMissingArguments)
{
    testsupport::StderrCapture quiet;
    Tokenizer *t = nullptr;
    HSTRING token = nullptr;
    EXPECT_EQ(TokenizerCreate(&t, nullptr, ","), RC_INVALID_PARAMETER);
    EXPECT_EQ(TokenizerQueryNextToken(nullptr, &token), RC_INVALID_PARAMETER);
    EXPECT_EQ(TokenizerDestroy(nullptr), RC_INVALID_PARAMETER);
    quiet.finish();
}
