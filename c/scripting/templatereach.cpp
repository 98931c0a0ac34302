// Whether a binary template reads nothing but the data, its position and
// what remains: told first from its text before the C preprocessor sees it,
// then from the text the interpreter reads, after the preprocessor, which an
// engine learns when it runs the template.
//
// Before the preprocessor:
// Only what is known to be pure passes: declarations, locals, arithmetic,
// control flow, the template's own functions and the built-in functions that
// position, read the data or compute.  Directives other than #define, #undef
// and the conditionals (an #include reads files, #pragma and #warning do
// more), the names C reserves (__DATE__, __TIME__, __has_include, _Pragma
// ...), token pasting that could make such a name, messages (Printf,
// Warning) and a call of any function the template does not define are
// taken as reaching out.  Where this reading could differ from the
// preprocessor's (a splice into a name, a literal's prefix, a digraph or
// trigraph, a stray backslash), the text is taken as reaching out too.
//
// After it, where no macro, condition or line end can hide a call: every
// call is of a function the template defined before it or of a built-in
// one that only positions, reads the data or computes, and no directive is
// left but the preprocessor's line markers.
#include "scriptreach.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

bool IsWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsOneOf(const std::string &word, std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (word == w)
            return true;
    return false;
}

// The built-in functions that only position, read the data or compute; the
// template package's others print.
bool PureBuiltIn(const std::string &word)
{
    return IsOneOf(word, {"FSeek",        "FSkip",      "FTell",          "FEof",        "FileSize",
                          "LittleEndian", "BigEndian",  "IsLittleEndian", "IsBigEndian", "ReadByte",
                          "ReadUByte",    "ReadShort",  "ReadUShort",     "ReadInt",     "ReadUInt",
                          "ReadInt64",    "ReadUInt64", "ReadFloat",      "ReadDouble",  "ReadString",
                          "Strlen",       "startof",    "exists",         "sizeof",      "defined"});
}

// Words before a parenthesis that are no call.
bool StatementWord(const std::string &word)
{
    return IsOneOf(word, {"if", "while", "for", "switch", "return", "case"});
}

// Words after which a name and a parenthesis are a call, not the declaration
// of the name (a function, a struct with parameters, a field with arguments,
// a macro with parameters).
bool CallsAfter(const std::string &word) { return IsOneOf(word, {"return", "case", "else", "do", "if", "elif"}); }

bool Reserved(const std::string &word)
{
    return word.size() >= 2 && word[0] == '_' && (word[1] == '_' || (word[1] >= 'A' && word[1] <= 'Z'));
}

struct Token {
    enum Kind { WORD, NUMBER, LITERAL, PUNCT, NEWLINE } kind;
    std::string text;
};

// The text with its line splices taken out (a backslash, perhaps spaces, a
// line end), as the preprocessor does first.
std::string Spliced(const char *text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\\') {
            size_t j = i + 1;
            while (j < length && IsSpace(text[j]))
                j++;
            if (j < length && text[j] == '\n') {
                i = j;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The preprocessing tokens, comments gone and line ends kept; false for
// what might not read the same to the preprocessor.
bool Tokens(const std::string &s, std::vector<Token> *tokens)
{
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '\0' || c == '\\')
            return false;
        if (c == '?' && i + 1 < n && s[i + 1] == '?')
            return false;
        if (c == '%' && i + 1 < n && s[i + 1] == ':')
            return false;
        if (c == '\n') {
            tokens->push_back({Token::NEWLINE, ""});
            i++;
        } else if (IsSpace(c)) {
            i++;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n')
                i++;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string::npos)
                return false;
            // a comment over lines leaves the directive it began on open
            i = end + 2;
        } else if (c == '"' || c == '\'') {
            // a prefix (u8, R, L ...) or a digit separator
            if (i > 0 && IsWordChar(s[i - 1]))
                return false;
            size_t j = i + 1;
            while (j < n && s[j] != c && s[j] != '\n')
                j += s[j] == '\\' && j + 1 < n && s[j + 1] != '\n' ? 2 : 1;
            if (j >= n || s[j] != c)
                return false;
            tokens->push_back({Token::LITERAL, s.substr(i, j + 1 - i)});
            i = j + 1;
        } else if (IsWordChar(c)) {
            size_t j = i;
            while (j < n && IsWordChar(s[j]))
                j++;
            tokens->push_back({c >= '0' && c <= '9' ? Token::NUMBER : Token::WORD, s.substr(i, j - i)});
            i = j;
        } else {
            if (c == '#' && i + 1 < n && s[i + 1] == '#')
                return false;
            tokens->push_back({Token::PUNCT, std::string(1, c)});
            i++;
        }
    }
    return true;
}

bool Judge(const char *text, size_t length)
{
    std::vector<Token> tokens;
    if (!Tokens(Spliced(text, length), &tokens))
        return false;
    std::unordered_set<std::string> declared;
    std::vector<std::string> called;
    bool inDefine = false;
    const size_t n = tokens.size();
    for (size_t i = 0; i < n; i++) {
        const Token &t = tokens[i];
        if (t.kind == Token::NEWLINE) {
            inDefine = false;
            continue;
        }
        if (t.kind == Token::PUNCT && t.text == "#") {
            if (inDefine)
                continue; // a macro's argument as text
            const Token *next = i + 1 < n ? &tokens[i + 1] : nullptr;
            if (!next || next->kind == Token::NEWLINE)
                continue;
            if (next->kind != Token::WORD ||
                !IsOneOf(next->text, {"define", "undef", "if", "ifdef", "ifndef", "elif", "else", "endif"}))
                return false;
            inDefine = next->text == "define";
            continue;
        }
        if (t.kind != Token::WORD)
            continue;
        if (Reserved(t.text) || t.text == "Printf" || t.text == "Warning")
            return false;
        size_t after = i + 1;
        if (after >= n || tokens[after].kind != Token::PUNCT || tokens[after].text != "(")
            continue;
        const Token *before = i > 0 ? &tokens[i - 1] : nullptr;
        if (before && before->kind == Token::WORD && !CallsAfter(before->text))
            declared.insert(t.text);
        else if (!PureBuiltIn(t.text) && !StatementWord(t.text))
            called.push_back(t.text);
    }
    for (const std::string &name : called)
        if (!declared.count(name))
            return false;
    return true;
}

// The token at or after i that is no line end, or n.
size_t SkipLineEnds(const std::vector<Token> &tokens, size_t i)
{
    while (i < tokens.size() && tokens[i].kind == Token::NEWLINE)
        i++;
    return i;
}

bool IsPunct(const std::vector<Token> &tokens, size_t i, const char *text)
{
    return i < tokens.size() && tokens[i].kind == Token::PUNCT && tokens[i].text == text;
}

// The token after the parenthesis that the one at open closes, or n.
size_t AfterClosing(const std::vector<Token> &tokens, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < tokens.size(); i++) {
        if (IsPunct(tokens, i, "("))
            depth++;
        else if (IsPunct(tokens, i, ")") && --depth == 0)
            return SkipLineEnds(tokens, i + 1);
    }
    return tokens.size();
}

bool JudgePreprocessed(const char *text, size_t length)
{
    std::vector<Token> tokens;
    if (!Tokens(std::string(text, length), &tokens))
        return false;
    std::unordered_set<std::string> functions;
    const size_t n = tokens.size();
    bool lineStart = true;
    for (size_t i = 0; i < n; i++) {
        const Token &t = tokens[i];
        if (t.kind == Token::NEWLINE) {
            lineStart = true;
            continue;
        }
        const bool first = lineStart;
        lineStart = false;
        if (t.kind == Token::PUNCT && t.text == "#") {
            // a line marker ("# 12 "file" 1") and nothing else
            if (!first || i + 1 >= n || tokens[i + 1].kind != Token::NUMBER)
                return false;
            while (i + 1 < n && tokens[i + 1].kind != Token::NEWLINE)
                i++;
            continue;
        }
        if (t.kind != Token::WORD)
            continue;
        if (Reserved(t.text))
            return false;
        const size_t open = SkipLineEnds(tokens, i + 1);
        if (!IsPunct(tokens, open, "("))
            continue;
        size_t back = i;
        while (back > 0 && tokens[back - 1].kind == Token::NEWLINE)
            back--;
        const Token *before = back > 0 ? &tokens[back - 1] : nullptr;
        if (before && before->kind == Token::WORD && !CallsAfter(before->text)) {
            // declared: a function when a body follows, known from its body on
            if (IsPunct(tokens, AfterClosing(tokens, open), "{"))
                functions.insert(t.text);
        } else if (!PureBuiltIn(t.text) && !StatementWord(t.text) && !functions.count(t.text)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool TemplateVerdictKnown(const char *text, size_t length)
{
    return ScriptVerdictKnown(LearntVerdicts::Template, text, length);
}

void TemplateNoteVerdict(const char *text, size_t length, const char *preprocessed, size_t preprocessedLength)
{
    const bool alone =
        preprocessed && TemplateTextMayStayAlone(text, length) && JudgePreprocessed(preprocessed, preprocessedLength);
    ScriptNoteVerdict(LearntVerdicts::Template, text, length, alone);
}

bool TemplateTextStaysAlone(const char *text, size_t length)
{
    // nothing to preprocess, nothing to run
    if (length == 0)
        return true;
    return ScriptVerdictAlone(LearntVerdicts::Template, text, length);
}

bool TemplateTextMayStayAlone(const char *text, size_t length)
{
    // The mapper asks again and again of the same few texts.
    static std::mutex mutex;
    static std::string lastText;
    static bool lastVerdict = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lastText.size() == length && std::memcmp(lastText.data(), text, length) == 0 && length)
            return lastVerdict;
    }
    bool alone = Judge(text, length);
    std::lock_guard<std::mutex> lock(mutex);
    lastText.assign(text, length);
    lastVerdict = alone;
    return alone;
}
