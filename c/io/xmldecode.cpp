/*
 * Turns the bytes of an XML document, fed in pieces of whatever size, into UTF-8 text whose line
 * ends are single newlines. The first pieces gather in head_ until decide can settle the encoding
 * from the leading bytes and the XML declaration. release then sends the gathered bytes on,
 * without their byte order mark, and later pieces go straight to emit when they pass through, or
 * else to convert, which works with iconv or a pair of ICU converters. Characters and line ends
 * cut by a piece's edge are carried over in the object's state, so pieces must come in order and
 * finish must follow the last one. A failure sticks: feed and finish then return false, and error_
 * holds the reason.
 */
#include "xmldecode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Where the declaration must have ended: a longer start is no declaration
// a parser would take either.
constexpr size_t kHeadLimit = 4096;
// Longer than any character of any encoding: bytes held back past it as an
// unfinished character are none.
constexpr size_t kCarryLimit = 64;

// UTF8 also stands for a start that shows nothing else, such as plain ASCII bytes, so there the
// declared name still has a say.
enum Family { UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE, EBCDIC, UNUSUAL };

const char *FamilyName(Family family)
{
    switch (family) {
    case UTF16LE:
        return "UTF-16LE";
    case UTF16BE:
        return "UTF-16BE";
    case UTF32LE:
        return "UTF-32LE";
    case UTF32BE:
        return "UTF-32BE";
    default:
        return "UTF-8";
    }
}

// A start shorter than the prefix does not match, so a short head falls through to the UTF8 answer
// of FamilyOf.
bool Starts(const std::string &bytes, std::initializer_list<unsigned char> prefix)
{
    if (bytes.size() < prefix.size())
        return false;
    size_t i = 0;
    for (unsigned char b : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != b)
            return false;
    return true;
}

// What the first bytes tell, and how long the byte order mark is.
Family FamilyOf(const std::string &head, size_t *mark)
{
    *mark = 0;
    // The four-byte marks must be tried before the two-byte ones: FF FE 00 00 also begins with FF
    // FE and would otherwise be taken for UTF-16LE.
    if (Starts(head, {0x00, 0x00, 0xFE, 0xFF}) || Starts(head, {0xFF, 0xFE, 0x00, 0x00})) {
        *mark = 4;
        return head[0] == 0 ? UTF32BE : UTF32LE;
    }
    // From here on a '<' (3C) without a mark shows the width and order of the units by where its
    // zero bytes stand.
    if (Starts(head, {0x00, 0x00, 0x00, 0x3C}))
        return UTF32BE;
    if (Starts(head, {0x3C, 0x00, 0x00, 0x00}))
        return UTF32LE;
    if (Starts(head, {0x00, 0x00, 0x3C, 0x00}) || Starts(head, {0x00, 0x3C, 0x00, 0x00}))
        return UNUSUAL;
    if (Starts(head, {0xFE, 0xFF}) || Starts(head, {0xFF, 0xFE})) {
        *mark = 2;
        return head[0] == '\xFE' ? UTF16BE : UTF16LE;
    }
    // Without a mark, UTF-16 is known only by "<?", so such a document that starts with another
    // character ends up as UTF8 below.
    if (Starts(head, {0x00, 0x3C, 0x00, 0x3F}))
        return UTF16BE;
    if (Starts(head, {0x3C, 0x00, 0x3F, 0x00}))
        return UTF16LE;
    if (Starts(head, {0xEF, 0xBB, 0xBF})) {
        *mark = 3;
        return UTF8;
    }
    if (Starts(head, {0x4C, 0x6F, 0xA7, 0x94}))
        return EBCDIC;
    return UTF8;
}

// The characters of the start below 128, others as 1: enough to read the
// declaration's pseudo-attributes.
std::string AsciiOf(const char *bytes, size_t size, Family family)
{
    std::string ascii;
    // IBM037 serves only to read the declaration, whose characters EBCDIC code pages largely
    // share; the text itself is converted with the declared encoding.
    if (family == EBCDIC) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter *ebcdic = ucnv_open("IBM037", &status);
        if (U_FAILURE(status))
            return ascii;
        // One unit for each byte is enough, since IBM037 is a single-byte code page.
        std::u16string units(size, u'\0');
        const int32_t n = ucnv_toUChars(ebcdic, &units[0], static_cast<int32_t>(units.size()), bytes,
                                        static_cast<int32_t>(size), &status);
        ucnv_close(ebcdic);
        for (int32_t i = 0; U_SUCCESS(status) && i < n; ++i)
            ascii.push_back(units[static_cast<size_t>(i)] < 128 ? static_cast<char>(units[static_cast<size_t>(i)]) : 1);
        return ascii;
    }
    const size_t width = family == UTF16LE || family == UTF16BE ? 2 : family == UTF32LE || family == UTF32BE ? 4 : 1;
    const bool big = family == UTF16BE || family == UTF32BE;
    // A unit cut off at the end is left out; decide reads the whole head again once more bytes are
    // there. For 3C 00 in UTF-16LE the inner loop takes 00 first and then 3C, which gives 0x3C,
    // '<'.
    for (size_t at = 0; at + width <= size; at += width) {
        uint32_t unit = 0;
        for (size_t k = 0; k < width; ++k) {
            const uint32_t b = static_cast<unsigned char>(bytes[at + (big ? k : width - 1 - k)]);
            unit = unit << 8 | b;
        }
        ascii.push_back(unit < 128 ? static_cast<char>(unit) : 1);
    }
    return ascii;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding a complete declaration names ("" for none); false when the
// start is no declaration yet complete.
bool DeclaredEncoding(const std::string &ascii, std::string *name, bool *complete)
{
    // False is returned only when "encoding=" is not followed by a quoted value. A start that must
    // be read further returns true with complete set to false.
    name->clear();
    *complete = true;
    // The blank after "<?xml" is part of the test: "<?xml-stylesheet" is a finished answer with no
    // name, while "<?xml" alone still waits for its sixth character.
    if (ascii.compare(0, 5, "<?xml") != 0 || ascii.size() < 6 || !IsBlank(ascii[5])) {
        // Not begun yet ("<?xm" so far) or no declaration at all.
        *complete = ascii.size() >= 6 || std::string("<?xml").compare(0, ascii.size(), ascii) != 0;
        return true;
    }
    const size_t end = ascii.find("?>");
    if (end == std::string::npos) {
        *complete = false;
        return true;
    }
    const std::string declaration = ascii.substr(0, end);
    for (size_t at = declaration.find("encoding"); at != std::string::npos; at = declaration.find("encoding", at + 1)) {
        // The index cannot fall below zero, because the declaration begins with "<?xml". The blank
        // keeps a longer word that merely ends in "encoding" from matching.
        if (!IsBlank(declaration[at - 1]))
            continue;
        size_t i = at + 8;
        while (i < declaration.size() && IsBlank(declaration[i]))
            ++i;
        if (i >= declaration.size() || declaration[i] != '=')
            continue;
        ++i;
        while (i < declaration.size() && IsBlank(declaration[i]))
            ++i;
        if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
            return false;
        // The value ends at the same kind of quote that opened it.
        const size_t close = declaration.find(declaration[i], i + 1);
        if (close == std::string::npos)
            return false;
        *name = declaration.substr(i + 1, close - i - 1);
        return true;
    }
    return true;
}

bool ValidEncodingName(const std::string &name)
{
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

bool SameName(const std::string &name, const char *other) { return strcasecmp(name.c_str(), other) == 0; }

// Names of encodings of two- or four-byte units, which bytes that read as
// ASCII cannot be in.
bool WideName(const std::string &name)
{
    for (const char *wide : {"UTF-16", "UTF16", "UTF-16LE", "UTF-16BE", "UTF-32", "UTF32", "UTF-32LE", "UTF-32BE",
                             "UCS-2", "UCS2", "UCS-4", "UCS4", "ISO-10646-UCS-2", "ISO-10646-UCS-4"})
        if (SameName(name, wide))
            return true;
    return false;
}

} // namespace

XmlDecoder::~XmlDecoder()
{
    if (source_)
        ucnv_close(source_);
    if (utf8_)
        ucnv_close(utf8_);
    // iconv_open reports failure with -1 and not with null, so -1 is the mark of an unopened
    // iconv_.
    if (iconv_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(iconv_);
}

// Returns false so that callers can end with it directly.
bool XmlDecoder::fail(std::string why)
{
    failed_ = true;
    error_ = std::move(why);
    return false;
}

// A true result with decided still false asks for more bytes. Until it is settled, each call
// judges the whole head anew.
bool XmlDecoder::decide(bool end, bool *decided)
{
    *decided = false;
    // Fewer than four bytes can mislead: FF FE may be a UTF-16 mark or half of a UTF-32 one. At
    // the end of the input there is nothing to wait for.
    if (head_.size() < 4 && !end)
        return true;
    const Family family = FamilyOf(head_, &mark_);
    if (family == UNUSUAL)
        return fail("its first bytes are those of an encoding of four-byte units in an unusual order");
    std::string declared;
    bool complete = true;
    const std::string ascii = AsciiOf(head_.data() + mark_, head_.size() - mark_, family);
    if (!DeclaredEncoding(ascii, &declared, &complete))
        return fail("its XML declaration names no encoding that can be read");
    // Past the limit, or at the end, an unfinished declaration counts as one that names no
    // encoding.
    if (!complete && !end && head_.size() < kHeadLimit)
        return true;
    if (!declared.empty() && !ValidEncodingName(declared))
        return fail("its XML declaration names the encoding '" + declared + "', which is no encoding name");
    // May point into declared, so it is good only until this function returns.
    const char *source = nullptr;
    encoding_ = declared.empty() ? FamilyName(family) : declared;
    switch (family) {
    case UTF8:
        // A UTF-8 mark outranks the declared name: EF BB BF followed by a declaration of
        // ISO-8859-1 still passes through.
        if (declared.empty() || SameName(declared, "UTF-8") || SameName(declared, "UTF8") || mark_ > 0) {
            passThrough_ = true;
        } else if (WideName(declared)) {
            return fail("it says it is in " + declared + ", but its first bytes are not");
        } else {
            source = declared.c_str();
        }
        break;
    case EBCDIC:
        if (declared.empty())
            return fail("it is in an EBCDIC code page that its XML declaration does not name");
        source = declared.c_str();
        break;
    default:
        // The units' width and order are what the first bytes showed.
        source = FamilyName(family);
        break;
    }
    // libxml2 looks a declared name up in iconv before ICU; EBCDIC and the
    // units the first bytes show stay ICU's as they always were.
    if (source && !open(source, family == UTF8))
        return false;
    started_ = true;
    *decided = true;
    return true;
}

// Tries both libraries, the preferred one first. With iconvFirst the attempts are iconv, then ICU;
// without it the comparison below turns the order round.
bool XmlDecoder::open(const char *name, bool iconvFirst)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((attempt == 0) == iconvFirst) {
            // libxml2 takes an iconv encoding only when it converts both ways.
            iconv_t back = iconv_open(name, "UTF-8");
            if (back == reinterpret_cast<iconv_t>(-1))
                continue;
            iconv_close(back);
            iconv_ = iconv_open("UTF-8", name);
            if (iconv_ != reinterpret_cast<iconv_t>(-1))
                return true;
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        source_ = ucnv_open(name, &status);
        if (U_FAILURE(status)) {
            source_ = nullptr;
            continue;
        }
        // By default ICU puts a substitute character in place of bytes it cannot read. Stopping
        // instead lets convert report where they are.
        ucnv_setToUCallBack(source_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        utf8_ = ucnv_open("UTF-8", &status);
        if (utf8_)
            ucnv_setFromUCallBack(utf8_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        // One check covers the calls above, since ICU functions do nothing once status holds a
        // failure. Converters already opened are closed by the destructor.
        if (U_FAILURE(status))
            return fail("its encoding '" + std::string(name) + "' cannot be read here");
        // Equal pointers mean an empty pivot. They keep their places between calls, as UTF-16
        // units may wait there.
        pivotSource_ = pivotTarget_ = pivot_;
        return true;
    }
    return fail("its encoding '" + std::string(name) + "' is not known");
}

// Makes "\r\n" and a lone "\r" into "\n". afterCr_ outlives the call: "a\r" gives "a\n" at once,
// and a following piece "\nb" adds only "b". Searching by bytes is sound because no multi-byte
// UTF-8 character contains 0x0D.
void XmlDecoder::emit(const char *text, size_t size, std::string *out)
{
    const char *end = text + size;
    while (text < end) {
        if (afterCr_ && *text == '\n')
            ++text;
        afterCr_ = false;
        const char *cr = static_cast<const char *>(memchr(text, '\r', static_cast<size_t>(end - text)));
        if (!cr) {
            out->append(text, static_cast<size_t>(end - text));
            return;
        }
        out->append(text, static_cast<size_t>(cr - text));
        out->push_back('\n');
        afterCr_ = true;
        text = cr + 1;
    }
}

// The offset counts from the document's first byte, byte order mark included.
bool XmlDecoder::noText(unsigned long long offset)
{
    char where[32];
    snprintf(where, sizeof where, "%llu", offset);
    return fail("the bytes at offset " + std::string(where) + " are no text in " + encoding_);
}

// Runs once, right after decide has settled the encoding. It does not flush, since more pieces may
// follow; finish does that.
bool XmlDecoder::release(std::string *out)
{
    std::string held;
    held.swap(head_);
    if (passThrough_) {
        emit(held.data() + mark_, held.size() - mark_, out);
        return true;
    }
    return convert(held.data() + mark_, held.size() - mark_, false, out);
}

bool XmlDecoder::convertIconv(const char *bytes, size_t size, bool flush, std::string *out)
{
    // What an unfinished character held back from the last piece, and this piece.
    std::string joined;
    const char *input = bytes;
    size_t left = size;
    const size_t carried = carry_.size();
    if (carried) {
        joined = carry_ + std::string(bytes, size);
        carry_.clear();
        input = joined.data();
        left = joined.size();
    }
    const char *start = input;
    // Offset in the document of the first byte at start. Carried bytes were already counted in
    // converted_: with no mark, 10 bytes converted and 1 carried, it is 9, and the new piece
    // begins at 10.
    const unsigned long long base = converted_ + mark_ - carried;
    char buffer[16384];
    for (;;) {
        char *target = buffer;
        size_t room = sizeof buffer;
        // iconv's interface is not const-correct; it does not write the input.
        char *source = const_cast<char *>(input);
        const size_t result = left ? iconv(iconv_, &source, &left, &target, &room) : 0;
        // Saved at once, because emit may change errno.
        const int error = errno;
        input = source;
        emit(buffer, static_cast<size_t>(target - buffer), out);
        if (result != static_cast<size_t>(-1))
            break;
        // Only the buffer was full; input has moved on, so the next round continues from there.
        if (error == E2BIG)
            continue;
        // EINVAL means that the input ends inside a character. Its bytes wait for the next piece,
        // unless there are too many of them to be one.
        if (error == EINVAL && left < kCarryLimit) {
            carry_.assign(input, left);
            break;
        }
        return noText(base + static_cast<unsigned long long>(input - start));
    }
    converted_ += size;
    if (!flush)
        return true;
    if (!carry_.empty())
        return fail("it ends in the middle of a character of " + encoding_);
    // A stateful encoding's last shift.
    char *target = buffer;
    size_t room = sizeof buffer;
    if (iconv(iconv_, nullptr, nullptr, &target, &room) == static_cast<size_t>(-1))
        return fail("it ends in the middle of a character of " + encoding_);
    emit(buffer, static_cast<size_t>(target - buffer), out);
    return true;
}

// With ICU the bytes go through UTF-16 in pivot_ to UTF-8. An unfinished character stays inside
// the converters, so this path needs no carry_.
bool XmlDecoder::convert(const char *bytes, size_t size, bool flush, std::string *out)
{
    if (iconv_ != reinterpret_cast<iconv_t>(-1))
        return convertIconv(bytes, size, flush, out);
    const char *source = bytes;
    const char *sourceEnd = bytes + size;
    char buffer[16384];
    for (;;) {
        char *target = buffer;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(utf8_, source_, &target, buffer + sizeof buffer, &source, sourceEnd, pivot_, &pivotSource_,
                       &pivotTarget_, pivot_ + sizeof pivot_ / sizeof pivot_[0], reset_, flush, &status);
        // A reset at a later call would drop what the converters and the pivot hold from the piece
        // before.
        reset_ = false;
        try {
            emit(buffer, static_cast<size_t>(target - buffer), out);
        } catch (const std::bad_alloc &) {
            return fail("there is not memory enough to decode it");
        }
        if (status == U_BUFFER_OVERFLOW_ERROR)
            continue;
        if (U_FAILURE(status)) {
            if (status == U_TRUNCATED_CHAR_FOUND)
                return fail("it ends in the middle of a character of " + encoding_);
            // Where the bytes that are no character begin.
            char invalid[32];
            int8_t length = sizeof invalid;
            UErrorCode ignored = U_ZERO_ERROR;
            ucnv_getInvalidChars(source_, invalid, &length, &ignored);
            // source already stands behind the bad bytes, so their length is taken off. With 100
            // bytes from earlier pieces, 6 read of this one, a mark of 2 and 2 bad bytes, the
            // offset is 106.
            return noText(converted_ + static_cast<unsigned long long>(source - bytes) + mark_ -
                          static_cast<unsigned long long>(U_SUCCESS(ignored) ? length : 0));
        }
        converted_ += size;
        return true;
    }
}

// True with nothing added to out is normal while the encoding is undecided.
bool XmlDecoder::feed(const char *bytes, size_t size, std::string *out)
{
    if (failed_)
        return false;
    if (started_) {
        if (!passThrough_)
            return convert(bytes, size, false, out);
        emit(bytes, size, out);
        return true;
    }
    head_.append(bytes, size);
    bool decided = false;
    if (!decide(false, &decided))
        return false;
    return !decided || release(out);
}

// Settles documents too short for feed to decide, an empty one included, and then flushes the
// converter so that a character cut off at the end is reported.
bool XmlDecoder::finish(std::string *out)
{
    if (failed_)
        return false;
    if (!started_) {
        bool decided = false;
        if (!decide(true, &decided) || !release(out))
            return false;
    }
    return passThrough_ || convert("", 0, true, out);
}
