/*
 * Splits a private UTF-8 copy of a string into runs of non-delimiter bytes, one run per query.
 * Creation already searches for the first token; each query hands out the token found before and
 * then searches on from its end, so the stored start position also serves as the end mark. All
 * tokens travel in one string record that the tokenizer owns and overwrites, released by the query
 * that finds nothing left or at destruction.
 */
#include "strtok.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

struct _Tokenizer {
    std::atomic<int> references{1};
    std::string text;                      // copy of the UTF-8 text
    std::string delimiters;                // copy of the delimiter bytes
    size_t tokenStart = std::string::npos; // the token the next query returns; npos: none
    size_t tokenEnd = 0;
    HSTRING token = nullptr; // reused for every token handed out
};

namespace {

bool isDelimiter(const Tokenizer *t, char c) { return t->delimiters.find(c) != std::string::npos; }

// Finds the next run of non-delimiter bytes at or after pos.
void findToken(Tokenizer *t, size_t pos)
{
    const size_t n = t->text.size();
    while (pos < n && isDelimiter(t, t->text[pos]))
        ++pos;
    if (pos >= n) {
        t->tokenStart = std::string::npos;
        return;
    }
    size_t end = pos;
    while (end < n && !isDelimiter(t, t->text[end]))
        ++end;
    // With text "a,,b" and delimiter "," the first search gives 0 to 1; the next starts at 1,
    // skips both commas and gives 3 to 4.
    t->tokenStart = pos;
    t->tokenEnd = end;
}

} // namespace

RC TokenizerCreate(Tokenizer **tokenizer, HSTRING text, const char *delimiters)
{
    if (!tokenizer || !text || !delimiters)
        return FAIL(RC_INVALID_PARAMETER);
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(text, &utf8);
    if (rc)
        return FAIL(rc);
    Tokenizer *t = new (std::nothrow) Tokenizer;
    if (!t)
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        t->text = utf8 ? utf8 : "";
        t->delimiters = delimiters;
    } catch (const std::bad_alloc &) {
        delete t;
        return FAIL(RC_OUT_OF_MEMORY);
    }
    findToken(t, 0);
    *tokenizer = t;
    return 0;
}

RC TokenizerQueryNextToken(Tokenizer *tokenizer, HSTRING *token)
{
    if (!tokenizer || !token)
        return FAIL(RC_INVALID_PARAMETER);
    Tokenizer *t = tokenizer;
    if (t->tokenStart == std::string::npos) {
        if (t->token && StringDestroy(t->token))
            REPORT_DESTROY("token string", "StringDestroy");
        t->token = nullptr;
        *token = nullptr;
        return 0;
    }
    RC rc = 0;
    if (!t->token)
        rc = StringCreate(&t->token, nullptr);
    if (!rc)
        rc = StringSetUtf8StringWithLength(t->token, t->text.data() + t->tokenStart, t->tokenEnd - t->tokenStart);
    if (rc)
        return FAIL(rc);
    // The search moves on only after the token was stored, so a failed query keeps its place and
    // the next call tries the same token again.
    findToken(t, t->tokenEnd);
    *token = t->token;
    return 0;
}

RC TokenizerDestroy(Tokenizer *tokenizer)
{
    if (!tokenizer)
        return FAIL(RC_INVALID_PARAMETER);
    if (--tokenizer->references > 0)
        return 0;
    if (tokenizer->token && StringDestroy(tokenizer->token))
        REPORT_DESTROY("token string", "StringDestroy");
    delete tokenizer;
    return 0;
}
