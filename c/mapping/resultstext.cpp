// The indented text form of results, put together as UTF-8 and written with
// each text's length.
#include "resultstext.h"

#include "element.h"
#include "gio.h"
#include "mask.h"
#include "qorstring.h"
#include "results.h"
#include "structure.h"
#include "trace.h"
#include "value.h"

#include <cinttypes>
#include <cstdio>
#include <new>

// Turns results, handed over one at a time, into indented text lines with braces around nested
// contents. Each call of ResultsTextWriteResult first closes the braces deeper than the new
// result's level, then has the line built by a helper chosen by result type, and appends it to the
// caller's string in the style's encoding. The caller's open count is the only state carried
// between calls, so one count must go with one run of results. A last call without a result closes
// what remains, and ResultsTextFlush hands the string to the stream.
const RESULTS_TEXT_STYLE ResultsTextExportStyle = {true, false, false, 1};
// The final level goes with writeRoot: the dump opens a brace for the root at level 0 and must
// close down to 0, while the export skips the root and stops at 1, so it writes no brace that was
// never opened.
const RESULTS_TEXT_STYLE ResultsTextDumpStyle = {false, true, true, 0};

namespace {

// ISO-8859-1 has no byte for the character: a question mark keeps the line
// printable text (the converters' control byte 0x1A hides it in most viewers).
constexpr char kSubstitute = '?';

// Appends UTF-8 text as ISO-8859-1: characters above U+00FF and broken
// sequences become the substitute.
void AppendLatin1(std::string *out, const std::string &utf8)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        // ASCII bytes are the same in both encodings.
        if (b < 0x80) {
            out->push_back(static_cast<char>(b));
            ++i;
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            // The lead byte gives the top two bits and the next byte the low six: C3 A9 becomes (3
            // << 6) | 0x29 = 0xE9.
            out->push_back(static_cast<char>(((b & 0x03) << 6) | (p[i + 1] & 0x3F)));
            i += 2;
        } else {
            // Skip the whole sequence of a character outside ISO-8859-1.
            size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            size_t k = 1;
            // Stops at the first byte that is no continuation, so a broken sequence swallows
            // nothing after it: E2 82 41 gives one question mark and keeps the 'A'. A stray
            // continuation byte has length 1 and is replaced alone.
            while (k < length && i + k < n && (p[i + k] & 0xC0) == 0x80)
                ++k;
            out->push_back(kSubstitute);
            i += k;
        }
    }
}

void Indent(std::string *line, int32_t level)
{
    // A single blank right-aligned in the width: one blank at level 0.
    line->append(level > 0 ? static_cast<size_t>(4 * level) : 1, ' ');
}

RC StructureLine(HPARSINGRESULT result, int32_t level, std::string *line)
{
    int32_t iteration = 0;
    uint64_t start = 0;
    HSTRING name = nullptr;
    RC rc = ResultsTextStructureStart(result, &name, &iteration, &start);
    if (rc)
        return FAIL(rc);
    Indent(line, level);
    // The name is appended apart from the fixed buffer below, so its length is not limited by it.
    if (name) {
        if ((rc = ResultsTextAppendUtf8(line, name)) != 0)
            return FAIL(rc);
    } else {
        line->append("Root");
    }
    char text[96];
    // Positions are shown in bytes, with leftover bits after a colon: start bit 83 gives "(10:3)",
    // bit 80 just "(10)".
    std::snprintf(text, sizeof text, " [%d] (%lld", iteration, static_cast<long long>(start / 8));
    line->append(text);
    if (start % 8) {
        std::snprintf(text, sizeof text, ":%d", static_cast<int>(start % 8));
        line->append(text);
    }
    line->append(")\n");
    Indent(line, level);
    // Written even for a structure without contents, which is why ResultsTextWriteResult counts
    // every structure start that succeeds as opened.
    line->append("{\n");
    return 0;
}

RC ElementLine(HPARSINGRESULT result, int32_t level, std::string *line, bool *opens)
{
    StructureElement *element = nullptr;
    int32_t iteration = 0;
    int32_t children = 0;
    RC rc = ResultQueryStructureElement(result, &element, nullptr, &iteration);
    HSTRING name = nullptr;
    if (!rc && element)
        rc = StructureElementQueryName(element, &name);
    if (rc)
        return FAIL(rc);
    Indent(line, level);
    if ((rc = ResultsTextAppendUtf8(line, name)) != 0)
        return FAIL(rc);
    line->append(": ");
    if ((rc = ResultsTextAppendValue(result, line, true, nullptr)) != 0 ||
        (rc = ResultQueryChildCount(result, &children)) != 0)
        return FAIL(rc);
    char text[32];
    std::snprintf(text, sizeof text, " [%d]\n", iteration);
    line->append(text);
    *opens = children > 0;
    // A brace is written only when there are children, and *opens tells the caller to count it;
    // the two must agree or a later closing brace has no partner.
    if (*opens) {
        Indent(line, level);
        line->append("{\n");
    }
    return 0;
}

RC MaskLine(HPARSINGRESULT result, int32_t level, const RESULTS_TEXT_STYLE *style, std::string *line)
{
    Mask *mask = nullptr;
    Value *value = nullptr;
    ResultQueryMask(result, &mask);
    RC rc = ResultQueryValue(result, &value);
    HSTRING name = nullptr;
    if (!rc && mask)
        rc = MaskQueryName(mask, &name);
    if (rc)
        return FAIL(rc);
    Indent(line, level);
    if (mask) {
        if ((rc = ResultsTextAppendUtf8(line, name)) != 0)
            return FAIL(rc);
        if (style->maskBits) {
            uint64_t bits = 0;
            if ((rc = MaskQueryValue(mask, &bits)) != 0)
                return FAIL(rc);
            char text[32];
            // The bits are not padded: a mask of 15 shows as " (0xF)".
            std::snprintf(text, sizeof text, " (0x%llX)", static_cast<unsigned long long>(bits));
            line->append(text);
        }
    }
    // Without mask bits and without a name nothing precedes the value, so the separator is left
    // out.
    if (style->maskBits || name)
        line->append(": ");
    if (value) {
        HSTRING text = nullptr;
        HSTRING valueName = nullptr;
        rc = StringCreate(&text, nullptr);
        if (!rc)
            rc = ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_HEX);
        if (!rc)
            rc = ResultsTextAppendUtf8(line, text);
        // Reached after success and failure alike, so the temporary string is released on both
        // paths; a failing destroy is reported but does not change rc.
        if (text && StringDestroy(text))
            REPORT_DESTROY("QorString", "StringDestroy");
        if (!rc)
            rc = ValueQueryName(value, &valueName);
        if (!rc && valueName) {
            line->append(": ");
            rc = ResultsTextAppendUtf8(line, valueName);
        }
        if (rc)
            return FAIL(rc);
    }
    line->append("\n");
    return 0;
}

} // namespace

RC ResultsTextStructureStart(HPARSINGRESULT result, HSTRING *name, int32_t *iteration, uint64_t *start)
{
    HSTRUCTURE structure = nullptr;
    *name = nullptr;
    *iteration = 0;
    // The return code is not checked; the presets above stand if the query sets nothing.
    ResultQueryStructure(result, &structure, iteration);
    RC rc = ResultQueryStartBits(result, start);
    if (!rc && structure)
        rc = StructureQueryName(structure, name);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultsTextAppendUtf8(std::string *out, HSTRING string)
{
    if (!out)
        return FAIL(RC_INVALID_PARAMETER);
    // No string counts as success, so callers can pass the null name of an unnamed item.
    if (!string)
        return 0;
    const char *bytes = nullptr;
    size_t length = 0;
    RC rc = StringQueryCodepageString(string, "UTF-8", &bytes, &length);
    if (rc)
        return FAIL(rc);
    try {
        out->append(bytes ? bytes : "", length);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC ResultsTextWriteResult(HPARSINGRESULT result, const RESULTS_TEXT_STYLE *style, std::string *out, int32_t *open)
{
    if (!style || !out || !open)
        return FAIL(RC_INVALID_PARAMETER);
    // Without a result the style's final level takes the place of the result's level.
    int32_t level = style->finalLevel;
    RC rc = result ? ResultQueryLevel(result, &level) : 0;
    if (rc)
        return FAIL(rc);
    std::string line;
    // Each closing brace is indented like the line that opened it: with *open at 3 and a result at
    // level 1, braces go out at levels 2 and 1, before the result's own line.
    for (; *open > level; --*open) {
        Indent(&line, *open - 1);
        line.append("}\n");
    }
    bool opens = false;
    if (result && (level > 0 || style->writeRoot)) {
        RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
        ResultQueryType(result, &type);
        switch (type) {
        case RESULT_STRUCTURE_START_TYPE:
            rc = StructureLine(result, level, &line);
            opens = true;
            break;
        case RESULT_STRUCTURE_ELEMENT_TYPE:
            rc = ElementLine(result, level, &line, &opens);
            break;
        case RESULT_MASK_TYPE:
            rc = MaskLine(result, level, style, &line);
            break;
        // Adds no line of its own; the loop above has already closed what was deeper than its
        // level.
        case RESULT_STRUCTURE_END_TYPE:
            break;
        default:
            TRACE_ERROR("Invalid result type '%d'", static_cast<int>(type));
            rc = RC_INVALID_PARAMETER;
            break;
        }
        // The level moves on also after a failure, so the closing braces of
        // the last call still match what was opened.
        *open = opens && !rc ? level + 1 : level;
    }
    // Runs even when a helper failed, so the closing braces and the part of the line built so far
    // still reach out before the error is returned.
    try {
        if (style->latin1)
            AppendLatin1(out, line);
        else
            out->append(line);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultsTextFlush(Gio *stream, std::string *out)
{
    if (!stream || !out)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = out->empty() ? 0 : GioWrite(stream, out->data(), out->size());
    // Cleared before rc is checked, so text from a failed write is dropped and not sent again with
    // the next flush.
    out->clear();
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
