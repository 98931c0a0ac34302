// Result values as text and the write-back of edited values into the bytes.
#include "resultvalue.h"

#include "arraybits.h"
#include "bytearray.h"
#include "byteorder.h"
#include "element.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "log.h"
#include "qorstring.h"
#include "results.h"
#include "resultsinternal.h"
#include "resultstext.h"
#include "stringfactory.h"
#include "structure.h"
#include "trace.h"
#include "value.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Binary values show this many bytes before "...".
constexpr uint64_t kBinaryShown = 12;

RC AppendFormattedNumber(std::string *out, Value *value, NUMBER_DISPLAY_TYPE display)
{
    // The exponent form is a float's: an integer element shown in it (a
    // grammar file may say so) shows its values in decimal.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (display == NUMBER_DISPLAY_EXPONENT && ValueQueryType(value, &type) == 0 && type != VALUE_NUMBER_FLOAT)
        display = NUMBER_DISPLAY_DECIMAL;
    char text[256];
    RC rc = ValueFormatNumber(value, text, sizeof text, display);
    if (rc)
        return FAIL(rc);
    // The formats are ASCII: the same bytes in ISO-8859-1 and UTF-8.
    out->append(text);
    return 0;
}

// ValueQueryStringRepresentation replaces a string's content, so the text is
// made in a scratch string and appended.
RC AppendValueText(std::string *out, Value *value, NUMBER_DISPLAY_TYPE display)
{
    HSTRING scratch = nullptr;
    RC rc = StringCreate(&scratch, nullptr);
    if (!rc)
        rc = ValueQueryStringRepresentation(value, scratch, display);
    if (!rc)
        rc = ResultsTextAppendUtf8(out, scratch);
    if (scratch && StringDestroy(scratch))
        REPORT_DESTROY("QorString", "StringDestroy");
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The first named fixed value of the element equal to the value, or none.
RC FindFixedValueName(StructureElement *element, Value *value, HSTRING *name)
{
    *name = nullptr;
    int32_t count = 0;
    RC rc = StructureElementQueryFixedValueCount(element, &count);
    if (rc)
        return FAIL(rc);
    for (int32_t i = 0; i < count; ++i) {
        Value *fixed = nullptr;
        if ((rc = StructureElementQueryFixedValueByIndex(element, i, &fixed)) != 0)
            return FAIL(rc);
        HSTRING fixedName = nullptr;
        if (!fixed || ValueQueryName(fixed, &fixedName) != 0 || !fixedName)
            continue;
        // A number's as its mapping compared it: in the element's form.
        Value *formed = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureElementQueryType(element, &kind) == 0 && kind == ELEMENT_NUMBER &&
            (rc = StructureElementNumberValueInForm(element, fixed, &formed)) != 0)
            return FAIL(rc);
        const bool equal = ValueCompare(formed ? formed : fixed, value) == 0;
        if (formed)
            ValueDestroy(formed);
        if (equal) {
            *name = fixedName;
            return 0;
        }
    }
    return 0;
}

RC AppendBinary(std::string *out, Value *value)
{
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    RC rc = ValueQueryBinary(value, &bytes, &count);
    if (rc)
        return FAIL(rc);
    char pair[4];
    for (uint64_t i = 0; i < count && i < kBinaryShown; ++i) {
        std::snprintf(pair, sizeof pair, "%02X ", bytes[i]);
        out->append(pair);
    }
    if (count >= kBinaryShown)
        out->append("...");
    return 0;
}

RC AppendElementValue(HPARSINGRESULT result, std::string *out, bool quote, HSTRING *fixedValueName)
{
    StructureElement *element = nullptr;
    Value *value = nullptr;
    RC rc = ResultQueryStructureElement(result, &element, nullptr, nullptr);
    if (!rc)
        rc = ResultPeekValue(result, &value);
    if (rc)
        return FAIL(rc);
    if (!value)
        return 0;
    if (element) {
        HSTRING name = nullptr;
        if ((rc = FindFixedValueName(element, value, &name)) != 0)
            return FAIL(rc);
        if (fixedValueName) {
            *fixedValueName = name;
        } else if (name) {
            if ((rc = ResultsTextAppendUtf8(out, name)) != 0)
                return FAIL(rc);
            out->append(": ");
        }
    }
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(value, &type);
    if (type == VALUE_BINARY)
        return AppendBinary(out, value);
    if (type == VALUE_STRING) {
        HSTRING text = nullptr;
        bool cut = false;
        ValueQueryString(value, &text);
        ValueQueryTextCut(value, &cut);
        if (quote)
            out->push_back('"');
        if ((rc = ResultsTextAppendUtf8(out, text)) != 0)
            return FAIL(rc);
        if (quote)
            out->push_back('"');
        // A text kept only in part ends like a binary value shown in part.
        if (cut)
            out->append("...");
        return 0;
    }
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (element)
        StructureElementQueryType(element, &kind);
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    switch (kind) {
    case ELEMENT_NUMBER:
        if ((rc = StructureElementNumberQueryDisplay(element, &display)) != 0)
            return FAIL(rc);
        return AppendFormattedNumber(out, value, display);
    case ELEMENT_OFFSET:
        if ((rc = StructureElementOffsetQueryDisplay(element, &display)) != 0)
            return FAIL(rc);
        return AppendFormattedNumber(out, value, display);
    case ELEMENT_CUSTOM:
    case ELEMENT_SCRIPT:
        return AppendValueText(out, value, NUMBER_DISPLAY_DECIMAL);
    default:
        TRACE_ERROR("Invalid element type '%d'", static_cast<int>(kind));
        return RC_INVALID_PARAMETER;
    }
}

// --------------------------------------------------------------------------
// Write-back
// --------------------------------------------------------------------------

// The byte order a number was read in: the order its value was decoded in
// (the one the mapper applied, also for a dynamic order); for a value that
// was not read from bytes, the element's order, a dynamic one standing for
// the enclosing structure's default.  Fields of 8 bits or less and every
// order but little-endian are big-endian.
RC NumberByteOrder(HPARSINGRESULT result, StructureElement *element, STRUCTURE_ELEMENT_TYPE kind, Value *current,
                   int64_t bits, ENDIAN_TYPE *order)
{
    *order = ENDIAN_BIG;
    if (bits <= 8)
        return 0;
    ENDIAN_TYPE own = ENDIAN_UNDEFINED;
    RC rc = ValueQueryByteOrder(current, &own);
    if (!rc && own == ENDIAN_UNDEFINED) {
        if (kind == ELEMENT_NUMBER)
            rc = StructureElementNumberQueryEndianess(element, &own);
        else if (kind == ELEMENT_OFFSET)
            rc = StructureElementOffsetQueryEndianess(element, &own);
    }
    if (rc)
        return FAIL(rc);
    if (own == ENDIAN_DYNAMIC) {
        own = ENDIAN_BIG;
        HPARSINGRESULT parent = nullptr;
        HSTRUCTURE structure = nullptr;
        if (ResultQueryParent(result, &parent) == 0 && parent &&
            ResultQueryStructure(parent, &structure, nullptr) == 0 && structure &&
            (rc = StructureQueryDefaultEndianness(structure, &own)) != 0)
            return FAIL(rc);
    }
    *order = own == ENDIAN_LITTLE ? ENDIAN_LITTLE : ENDIAN_BIG;
    return 0;
}

// Shifts a big-endian bit string of `bytes` bytes right by `shift` bits (1..7).
void ShiftRight(std::vector<uint8_t> &bytes, unsigned shift)
{
    for (size_t i = bytes.size(); i-- > 0;) {
        unsigned v = bytes[i] >> shift;
        if (i > 0)
            v |= (bytes[i - 1] << (8 - shift)) & 0xFF;
        bytes[i] = static_cast<uint8_t>(v);
    }
}

// Whether the number fits a field of `bits` bits of the element's signedness.
bool NumberFits(Value *value, VALUE_TYPE type, int64_t bits)
{
    if (bits >= 64 || type == VALUE_NUMBER_FLOAT)
        return true;
    if (type == VALUE_NUMBER_SIGNED) {
        int64_t n = 0;
        ValueQueryNumberSigned(value, &n);
        const int64_t limit = int64_t(1) << (bits - 1);
        return n >= -limit && n < limit;
    }
    uint64_t n = 0;
    ValueQueryNumberUnsigned(value, &n);
    return n < (uint64_t(1) << bits);
}

// The new value as a number of the current value's type.  A value of another
// type (a string typed in, a signed number for an unsigned field) is converted
// so the bytes and the result agree with what a new mapping would read.
RC ConvertNumber(Value *value, VALUE_TYPE type, Value **converted)
{
    *converted = nullptr;
    VALUE_TYPE have = static_cast<VALUE_TYPE>(0);
    ValueQueryType(value, &have);
    if (have == type)
        return ValueCreateReference(converted, value);
    // Text is no number: the caller converts what a user typed by the
    // element's display first.
    if (have != VALUE_NUMBER_UNSIGNED && have != VALUE_NUMBER_SIGNED && have != VALUE_NUMBER_FLOAT &&
        have != VALUE_BOOLEAN)
        return FAIL(RC_INVALID_PARAMETER);
    Value *made = nullptr;
    RC rc = ValueCreate(&made);
    if (rc)
        return FAIL(rc);
    if (type == VALUE_NUMBER_FLOAT) {
        double n = 0;
        if ((rc = ValueQueryNumberFloat(value, &n)) == 0)
            rc = ValueSetNumberFloat(made, n);
    } else if (type == VALUE_NUMBER_SIGNED) {
        int64_t n = 0;
        if ((rc = ValueQueryNumberSigned(value, &n)) == 0)
            rc = ValueSetNumberSigned(made, n);
    } else {
        // A negative number typed in for an unsigned field is refused by the
        // range check, not turned into a huge positive one.
        if (have == VALUE_NUMBER_SIGNED || have == VALUE_NUMBER_FLOAT) {
            int64_t n = 0;
            if ((rc = ValueQueryNumberSigned(value, &n)) == 0 && n < 0) {
                ValueDestroy(made);
                return FAIL(RC_OUT_OF_RANGE);
            }
        }
        uint64_t n = 0;
        if (!rc && (rc = ValueQueryNumberUnsigned(value, &n)) == 0)
            rc = ValueSetNumberUnsigned(made, n);
    }
    if (rc) {
        ValueDestroy(made);
        return FAIL(rc);
    }
    *converted = made;
    return 0;
}

// Replaces the bytes covering a bit range in one edit bracket of the given
// kind; the field's bytes are `field` (whole bytes, left-aligned for a byte
// length) and neighbouring bits outside the range keep their values.
RC ReplaceBits(ByteArray *array, BYTEARRAYRANGE bits, const std::vector<uint8_t> &field, BYTEARRAY_CHANGE change)
{
    BYTEARRAYLENGTH size = 0;
    RC rc = ByteArrayQueryLength(array, &size);
    if (rc)
        return FAIL(rc);
    if (bits.len == 0)
        return 0;
    const uint64_t first = bits.pos / 8;
    if (bits.pos > UINT64_MAX - bits.len)
        return FAIL(RC_OUT_OF_RANGE);
    const uint64_t count = (bits.pos + bits.len - 1) / 8 - first + 1;
    if (count > size || first > size - count)
        return FAIL(RC_OUT_OF_RANGE);
    BYTEARRAYRANGE covering = {first, count};
    std::vector<uint8_t> merged;
    if (bits.pos % 8 == 0 && bits.len % 8 == 0) {
        merged = field;
    } else {
        ByteView *view = nullptr;
        if ((rc = ByteViewCreate(&view, array)) != 0)
            return FAIL(rc);
        const uint8_t *old = nullptr;
        rc = ByteViewAccess(view, &covering, &old);
        if (!rc) {
            try {
                merged.assign(old, old + count);
            } catch (const std::bad_alloc &) {
                rc = RC_OUT_OF_MEMORY;
            }
        }
        if (ByteViewDestroy(view))
            REPORT_DESTROY("ByteView", "ByteViewDestroy");
        if (!rc)
            rc = ArrayWriteBits(merged.data(), merged.size(), field.data(), field.size(),
                                static_cast<unsigned>(bits.pos % 8), bits.len);
        if (rc)
            return FAIL(rc);
    }
    if ((rc = ByteArrayStartEditing(array, change, &covering)) != 0)
        return FAIL(rc);
    rc = ByteArrayDeleteRange(array, &covering);
    if (!rc)
        rc = ByteArrayInsertBytes(array, covering.pos, merged.data(), merged.size());
    // The bracket is closed whatever happened inside it, so listeners never
    // stay in the middle of an edit.
    RC end = ByteArrayEndEditing(array);
    if (!rc)
        rc = end;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The field's bytes as a right-aligned big-endian bit string (the form the
// bit writer takes).  Little-endian fields whose length is not whole bytes
// keep the value's bytes in file order, least significant first; the last,
// partial group holds the top bits of the value.
RC EncodeNumber(Value *value, int64_t bits, ENDIAN_TYPE order, std::vector<uint8_t> *field)
{
    const uint64_t bytes = static_cast<uint64_t>(bits) / 8 + (bits % 8 ? 1 : 0);
    try {
        field->assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    RC rc = ValueQueryNumberData(value, field->data(), bytes, order);
    if (rc)
        return FAIL(rc);
    const unsigned partial = static_cast<unsigned>(bits % 8);
    if (order == ENDIAN_LITTLE && partial) {
        // Left-align the top group in its byte, then make the whole field
        // right-aligned again.
        uint8_t &top = field->back();
        top = static_cast<uint8_t>((top & ((1u << partial) - 1)) << (8 - partial));
        ShiftRight(*field, 8 - partial);
    }
    return 0;
}

RC WriteNumber(HPARSINGRESULT result, StructureElement *element, STRUCTURE_ELEMENT_TYPE kind, Value *current,
               Value *value, ByteArray *array, BYTEARRAYRANGE range, Value **written)
{
    if (range.len == 0 || range.len > 64)
        return FAIL(RC_OUT_OF_RANGE);
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(current, &type);
    Value *number = nullptr;
    RC rc = ConvertNumber(value, type, &number);
    if (rc)
        return FAIL(rc);
    const int64_t bits = static_cast<int64_t>(range.len);
    ENDIAN_TYPE order = ENDIAN_BIG;
    std::vector<uint8_t> field;
    if (!NumberFits(number, type, bits)) {
        TRACE_ERROR("Value does not fit into '%" PRId64 "' bits", bits);
        rc = FAIL(RC_OUT_OF_RANGE);
    }
    if (!rc)
        rc = NumberByteOrder(result, element, kind, current, bits, &order);
    if (!rc)
        rc = EncodeNumber(number, bits, order, &field);
    if (!rc)
        rc = ReplaceBits(array, range, field, BYTEARRAY_CHANGE_NUMBER);
    if (rc) {
        ValueDestroy(number);
        return FAIL(rc);
    }
    *written = number;
    return 0;
}

// Bits beyond what the value holds (a long binary element shows only its
// first part) are left as they are.
RC WriteBinary(Value *value, ByteArray *array, BYTEARRAYRANGE range, Value *current)
{
    const uint8_t *bytes = nullptr;
    uint64_t count = 0;
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    ValueQueryType(value, &type);
    if (type != VALUE_BINARY)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ValueQueryBinary(current, &bytes, &count);
    if (rc)
        return FAIL(rc);
    if (count <= UINT64_MAX / 8 && range.len > count * 8)
        range.len = count * 8;
    rc = ValueQueryBinary(value, &bytes, &count);
    if (rc)
        return FAIL(rc);
    std::vector<uint8_t> field;
    try {
        field.assign(range.len / 8 + (range.len % 8 ? 1 : 0), 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // an empty value has no bytes to copy (and may have no block at all)
    const uint64_t copied = std::min<uint64_t>(count, field.size());
    if (copied)
        std::memcpy(field.data(), bytes, copied);
    rc = ReplaceBits(array, range, field, BYTEARRAY_CHANGE_NUMBER);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The longest prefix of the text, in whole characters, whose encoded form
// takes at most `limit` bytes.
RC EncodePrefix(HSTRING text, const char *encoding, uint64_t limit, std::string *out)
{
    const char *bytes = nullptr;
    size_t length = 0;
    RC rc = StringQueryCodepageString(text, encoding, &bytes, &length);
    if (rc)
        return FAIL(rc);
    if (length <= limit) {
        out->assign(bytes ? bytes : "", length);
        return 0;
    }
    const UCCHAR *units = nullptr;
    int unitCount = 0;
    if ((rc = StringQueryUTF16String(text, &units, &unitCount)) != 0)
        return FAIL(rc);
    // Character boundaries: never between the two halves of a surrogate pair.
    std::vector<int> boundaries;
    for (int i = 0; i < unitCount; ++i)
        if (!(units[i] >= 0xDC00 && units[i] <= 0xDFFF && i > 0 && units[i - 1] >= 0xD800 && units[i - 1] <= 0xDBFF))
            boundaries.push_back(i);
    // Binary search over the number of characters; each candidate prefix is
    // converted on its own, so stateful encodings end it properly.  The whole
    // text is known not to fit.
    const size_t characters = boundaries.size();
    size_t low = 0, high = characters ? characters - 1 : 0;
    std::string best;
    HSTRING prefix = nullptr;
    if ((rc = StringCreate(&prefix, nullptr)) != 0)
        return FAIL(rc);
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        // A prefix of `mid` characters ends where character `mid` starts.
        if ((rc = StringSetUtf16StringWithLength(prefix, units, boundaries[mid])) != 0 ||
            (rc = StringQueryCodepageString(prefix, encoding, &bytes, &length)) != 0)
            break;
        if (length <= limit) {
            low = mid;
            best.assign(bytes ? bytes : "", length);
        } else {
            high = mid - 1;
        }
    }
    if (StringDestroy(prefix))
        REPORT_DESTROY("QorString", "StringDestroy");
    if (rc)
        return FAIL(rc);
    *out = best;
    return 0;
}

RC WriteString(StructureElement *element, Value *value, ByteArray *array, BYTEARRAYRANGE range)
{
    HSTRING text = nullptr;
    RC rc = ValueQueryString(value, &text);
    if (rc)
        return FAIL(rc);
    STRING_LENGTH_TYPE type = STRING_LENGTH_FIXED;
    const char *encoding = nullptr;
    if ((rc = StructureElementStringQueryType(element, &type)) != 0 ||
        (rc = StructureElementStringQueryEncoding(element, &encoding)) != 0)
        return FAIL(rc);
    int unitSize = 1;
    if ((rc = StringFactoryQueryCodepageUnitSize(nullptr, encoding, &unitSize)) != 0)
        return FAIL(rc);
    const uint64_t unit = unitSize == 2 || unitSize == 4 ? static_cast<uint64_t>(unitSize) : 1;
    const uint64_t size = range.len / 8 + (range.len % 8 ? 1 : 0);
    // Whole bytes from the field's first bit: a fixed string may start
    // inside a byte, and its neighbours' bits stay.
    range.len = size * 8;

    // What precedes and what follows the text inside the field.
    std::vector<uint8_t> head, tail;
    switch (type) {
    case STRING_LENGTH_PASCAL: {
        if (size < unit)
            return FAIL(RC_OUT_OF_RANGE);
        // The prefix keeps the field's length, counted in code units in the
        // byte order the reader takes it in.
        const uint64_t units = (size - unit) / unit;
        head.assign(unit, 0);
        ENDIAN_TYPE order = ENDIAN_LITTLE;
        if (unit > 1) {
            HSTRUCTURE enclosing = nullptr;
            if (StructureElementQueryEnclosingStructure(element, &enclosing) == 0 && enclosing)
                StructureQueryDefaultEndianness(enclosing, &order);
        }
        if (unit == 1 && units > 0xFF)
            return FAIL(RC_OUT_OF_RANGE);
        if ((rc = QueryDataFromUnsignedInt(head.data(), unit, units,
                                           order == ENDIAN_BIG ? ENDIAN_BIG : ENDIAN_LITTLE)) != 0)
            return FAIL(rc);
        break;
    }
    case STRING_LENGTH_ZERO_TERMINATED:
        tail.assign(unit, 0);
        break;
    case STRING_LENGTH_DELIMITER_TERMINATED: {
        const GROW_ARRAY64 *delimiter = nullptr;
        if ((rc = StructureElementStringQueryDelimiter(element, &delimiter)) != 0)
            return FAIL(rc);
        if (delimiter && delimiter->count > 0) {
            const uint8_t *d = static_cast<const uint8_t *>(delimiter->items);
            tail.assign(d, d + delimiter->count);
        } else {
            tail.assign(unit, 0);
        }
        break;
    }
    default:
        break;
    }
    // A field too short for its terminator keeps as much of it as fits.
    const uint64_t reserved = std::min<uint64_t>(size, head.size() + tail.size());
    std::string encoded;
    if (text && (rc = EncodePrefix(text, encoding, size - reserved, &encoded)) != 0)
        return FAIL(rc);
    std::vector<uint8_t> field;
    try {
        field.assign(size, 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // The prefix, the text and as much of the terminator as fits; zeros after.
    uint64_t at = std::min<uint64_t>(head.size(), size);
    std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(at), field.begin());
    std::copy(encoded.begin(), encoded.end(), field.begin() + static_cast<std::ptrdiff_t>(at));
    at += encoded.size();
    const uint64_t terminator = std::min<uint64_t>(tail.size(), size - at);
    std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(terminator),
              field.begin() + static_cast<std::ptrdiff_t>(at));
    rc = ReplaceBits(array, range, field, BYTEARRAY_CHANGE_STRING);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The element's data-type script writes the value into target; its messages
// reach the log of the document's array.
RC WriteThroughScript(StructureElement *element, Value *value, ByteArray *array, ByteArray *target,
                      BYTEARRAYRANGE range)
{
    HSCRIPT script = nullptr;
    RC rc = StructureElementCustomQueryScript(element, &script);
    if (rc)
        return FAIL(rc);
    if (!script) {
        TRACE_ERROR("No data type script to write back custom element");
        return FAIL(RC_INVALID_CONTEXT);
    }
    LogSrc *logSrc = nullptr;
    Log *log = nullptr;
    if (ByteArrayQueryLog(array, &log) == 0 && log) {
        if ((rc = LogSrcCreate(&logSrc)) == 0 && (rc = LogAttachSrc(log, logSrc)) != 0) {
            LogSrcDestroy(logSrc);
            logSrc = nullptr;
        }
        if (rc)
            return FAIL(rc);
    }
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    ScriptRunner *runner = nullptr;
    rc = scripting->runnerCreate(&runner, script, logSrc, nullptr);
    // The runner's fill call comes through the installed scripting services.
    if (!rc) {
        if (scripting->runnerFillRange) {
            rc = scripting->runnerFillRange(runner, value, target, range.pos, range.len);
        } else {
            SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
            ScriptQueryLanguage(script, &language);
            rc = ElementScriptingReportMissingEngine(language);
        }
    }
    if (runner && scripting->runnerDestroy(runner))
        REPORT_DESTROY("ScriptRunner", "ScriptRunnerDestroy");
    if (logSrc && LogSrcDestroy(logSrc))
        REPORT_DESTROY("LogSrc", "LogSrcDestroy");
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// What writing a result's value works on: the results and their array, the
// element, its current value and kind, and the bits.
struct WriteTarget {
    HPARSINGRESULTS owner = nullptr;
    ByteArray *array = nullptr;
    StructureElement *element = nullptr;
    Value *current = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    BYTEARRAYRANGE range = {0, 0};
};

// Whether value is the one held: of floats, the same bits (a NaN compares
// equal to any number, and -0 to 0, but writing either changes the bytes).
bool HoldsAlready(Value *held, Value *value)
{
    if (ValueCompare(value, held) != 0)
        return false;
    VALUE_TYPE heldType = static_cast<VALUE_TYPE>(0), valueType = static_cast<VALUE_TYPE>(0);
    double a = 0, b = 0;
    if (ValueQueryType(held, &heldType) || ValueQueryType(value, &valueType) || heldType != VALUE_NUMBER_FLOAT ||
        valueType != VALUE_NUMBER_FLOAT)
        return true;
    if (ValueQueryNumberFloat(held, &a) || ValueQueryNumberFloat(value, &b))
        return false;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// With value: *unchanged when the result holds it already (nothing more is
// asked then).
RC QueryWriteTarget(HPARSINGRESULT result, WriteTarget *target, Value *value = nullptr, bool *unchanged = nullptr)
{
    RC rc = ResultQueryOwner(result, &target->owner);
    if (!rc && target->owner)
        rc = ResultsQueryByteArray(target->owner, &target->array);
    if (rc)
        return FAIL(rc);
    if (!target->array) {
        TRACE_ERROR("Can't update byte array - not set in results");
        return RC_INVALID_CONTEXT;
    }
    RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
    if ((rc = ResultQueryType(result, &type)) != 0)
        return FAIL(rc);
    if (type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return FAIL(RC_INVALID_PARAMETER);
    if ((rc = ResultQueryStructureElement(result, &target->element, &target->current, nullptr)) != 0)
        return FAIL(rc);
    if (target->element)
        StructureElementQueryType(target->element, &target->kind);
    if (value && target->current && HoldsAlready(target->current, value)) {
        *unchanged = true;
        return RC_SUCCESS;
    }
    uint64_t start = 0;
    int64_t length = 0;
    if ((rc = ResultQueryStartBits(result, &start)) != 0 || (rc = ResultQueryLengthBits(result, &length)) != 0)
        return FAIL(rc);
    if (length < 0)
        return FAIL(RC_OUT_OF_RANGE);
    target->range = {start, static_cast<BYTEARRAYLENGTH>(length)};
    return RC_SUCCESS;
}

// A custom element's value goes into the array through write (the script,
// or what it wrote elsewhere); the values the results read from the range
// are kept first, and the result takes the value after.
template <typename Write> RC WriteCustom(HPARSINGRESULT result, const WriteTarget &target, Value *value, Write write)
{
    RC rc = ResultsKeepValuesOfRange(target.owner, target.array, target.range);
    if (!rc)
        rc = write();
    if (rc)
        return FAIL(rc);
    if ((rc = ResultSetValue(result, value)) != 0)
        REPORT_RC(rc);
    return rc;
}

} // namespace

RC ResultsTextAppendValue(HPARSINGRESULT result, std::string *utf8, bool quoteStrings, HSTRING *fixedValueName)
{
    if (fixedValueName)
        *fixedValueName = nullptr;
    if (!result || !utf8)
        return FAIL(RC_INVALID_PARAMETER);
    RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
    RC rc = ResultQueryType(result, &type);
    if (rc)
        return FAIL(rc);
    if (type == RESULT_STRUCTURE_START_TYPE) {
        HPARSINGRESULT valueResult = nullptr;
        if ((rc = ResultQueryValueResult(result, &valueResult)) != 0)
            return FAIL(rc);
        if (!valueResult || valueResult == result)
            return 0;
        result = valueResult;
        if ((rc = ResultQueryType(result, &type)) != 0)
            return FAIL(rc);
    }
    if (type == RESULT_MASK_TYPE) {
        Value *value = nullptr;
        if ((rc = ResultQueryValue(result, &value)) != 0)
            return FAIL(rc);
        return value ? AppendFormattedNumber(utf8, value, NUMBER_DISPLAY_HEX) : 0;
    }
    if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        rc = AppendElementValue(result, utf8, quoteStrings, fixedValueName);
        if (rc)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    return 0;
}

RC ResultQueryStringRepresentation(HPARSINGRESULT result, HSTRING target, bool quoteStrings, HSTRING *fixedValueName)
{
    if (fixedValueName)
        *fixedValueName = nullptr;
    if (!result || !target)
        return FAIL(RC_INVALID_PARAMETER);
    std::string text;
    RC rc = ResultsTextAppendValue(result, &text, quoteStrings, fixedValueName);
    if (!rc && !text.empty())
        rc = StringAppendCodepageStringWithLength(target, "UTF-8", text.data(), text.size());
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultUpdateFile(HPARSINGRESULT result, Value *value)
{
    if (!result || !value)
        return FAIL(RC_INVALID_PARAMETER);
    WriteTarget target;
    bool unchanged = false;
    RC rc = QueryWriteTarget(result, &target, value, &unchanged);
    if (rc || unchanged)
        return rc;
    Value *current = target.current;
    StructureElement *element = target.element;
    STRUCTURE_ELEMENT_TYPE kind = target.kind;
    ByteArray *array = target.array;
    const BYTEARRAYRANGE range = target.range;
    if (kind == ELEMENT_CUSTOM)
        return WriteCustom(result, target, value,
                           [&] { return WriteThroughScript(element, value, array, array, range); });
    if ((rc = ResultsKeepValuesOfRange(target.owner, array, range)) != 0)
        return FAIL(rc);
    VALUE_TYPE currentType = static_cast<VALUE_TYPE>(0);
    if (current)
        ValueQueryType(current, &currentType);
    Value *written = nullptr;
    switch (currentType) {
    case VALUE_BINARY:
        rc = WriteBinary(value, array, range, current);
        if (!rc)
            rc = ValueCreateReference(&written, value);
        break;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT:
        rc = WriteNumber(result, element, kind, current, value, array, range, &written);
        break;
    case VALUE_STRING: {
        VALUE_TYPE newType = static_cast<VALUE_TYPE>(0);
        ValueQueryType(value, &newType);
        if (kind != ELEMENT_STRING || newType != VALUE_STRING)
            return FAIL(RC_NOT_IMPLEMENTED);
        rc = WriteString(element, value, array, range);
        if (!rc)
            rc = ValueCreateReference(&written, value);
        break;
    }
    default:
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    if (rc)
        return FAIL(rc);
    rc = ResultSetValue(result, written);
    ValueDestroy(written);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ResultQueryWriteThroughScript(HPARSINGRESULT result, Value *value, Script **script, BYTEARRAYRANGE *bits)
{
    if (!result || !value || !script || !bits)
        return FAIL(RC_INVALID_PARAMETER);
    *script = nullptr;
    WriteTarget target;
    bool unchanged = false;
    RC rc = QueryWriteTarget(result, &target, value, &unchanged);
    if (rc || unchanged || target.kind != ELEMENT_CUSTOM)
        return rc;
    HSCRIPT own = nullptr;
    if ((rc = StructureElementCustomQueryScript(target.element, &own)) != 0)
        return FAIL(rc);
    if (!own) {
        TRACE_ERROR("No data type script to write back custom element");
        return FAIL(RC_INVALID_CONTEXT);
    }
    if ((rc = ScriptCreateReference(script, own)) != 0)
        return FAIL(rc);
    *bits = target.range;
    return RC_SUCCESS;
}

RC ResultTakeWrittenValue(HPARSINGRESULT result, Value *value, ByteArray *written)
{
    if (!result || !value || !written)
        return FAIL(RC_INVALID_PARAMETER);
    WriteTarget target;
    RC rc = QueryWriteTarget(result, &target);
    if (rc)
        return rc;
    if (target.kind != ELEMENT_CUSTOM)
        return FAIL(RC_INVALID_PARAMETER);
    return WriteCustom(result, target, value,
                       [&] { return ByteArrayTakeChanges(target.array, written, BYTEARRAY_CHANGE_STRING); });
}
