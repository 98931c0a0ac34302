// String elements: the string attributes with their inheritance, and the read
// operation that finds a string's extent and decodes it in its encoding.
#include "elementstring.h"

#include "bytearray.h"
#include "byteorder.h"
#include "elementkindsupport.h"
#include "qorstring.h"
#include "stringfactory.h"

#include <algorithm>
#include <cstring>

// Reads a string at a position in the mapped file: it works out the effective attributes, finds
// where the text starts and ends, and decodes it or hands the decoding to the caller. Type,
// encoding and delimiter come from the element itself or the nearest parent that supplies them.
// Fixed, length-prefixed and terminated strings take different paths to one extent record, from
// which text and element size are then taken. Both read entry points share this path, differing in
// whether the text may be left undecoded. Setters store a value together with a flag marking it as
// the element's own, and the derived setters flip that flag alone.
const ElementKindOps StringElementKindOps = {
    ELEMENT_STRING,
    StructureElementStringInit,
    StructureElementStringRelease,
    StructureElementStringCopy,
    StructureElementStringCompare,
    StructureElementStringConvert,
    StructureElementDefaultQueryEditable,
    StructureElementStringReadValue,
};

namespace {

// Bytes scanned by the first read while looking for a terminator, and at
// most per read after it: most texts are short, and asking for the most at
// once would read that much anew for every text in a table of names.
constexpr uint64_t kFirstScanWindow = 256;
// The scan window grows by a factor of 16 from 256 bytes to 4096 and then to this limit of 65536.
constexpr uint64_t kScanWindow = 64 * 1024;

// The two overloads reach the same kind of record, one from a bare kind area and one from an
// element.
STRING_ELEMENT_DATA *DataOf(ELEMENT_KIND_AREA *area) { return ElementKindData<STRING_ELEMENT_DATA>(area); }

STRING_ELEMENT_DATA *DataOf(StructureElement *element) { return KindDataOf<STRING_ELEMENT_DATA>(element); }

// An element size of 0 marks an array not yet initialised. It must be set up as an array of single
// bytes before anything is appended, so both the copy and the delimiter setter call this first.
void PrepareDelimiter(STRING_ELEMENT_DATA *data)
{
    if (data->delimiter.elementSize == 0)
        GrowArrayInit(&data->delimiter, 1, nullptr);
}

// A supplier needs both the flag and a non-zero type, so a default type filled in without the flag
// does not hide the parent's. The result is 0 when nobody in the chain supplies one.
int32_t EffectiveType(StructureElement *element)
{
    StructureElement *from = KindSupplier(element, ELEMENT_STRING, [](StructureElement *e) {
        return DataOf(e)->lengthTypeSet && DataOf(e)->lengthType != 0;
    });
    return from ? DataOf(from)->lengthType : 0;
}

// Falls back in three steps: the chain's own encoding, the default of the enclosing structure,
// then ISO-8859-1. On success the caller therefore has a name to decode with.
RC EffectiveEncoding(StructureElement *element, const char **encoding)
{
    // Remembers the last element the search looked at. When no element supplies an encoding, the
    // default is taken from the structure enclosing that one, the end of the chain, and not from
    // the structure of the starting element.
    StructureElement *last = element;
    StructureElement *from = KindSupplier(element, ELEMENT_STRING, [&last](StructureElement *e) {
        last = e;
        return DataOf(e)->encodingSet && DataOf(e)->encoding != nullptr;
    });
    if (from) {
        *encoding = DataOf(from)->encoding;
        return RC_SUCCESS;
    }
    *encoding = nullptr;
    if (last && last->enclosing) {
        RC rc = StructureQueryDefaultEncoding(last->enclosing, encoding);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (*encoding == nullptr) {
        RC rc = StringFactoryQueryStandardName(element ? DataOf(element)->factory : nullptr, encoding, "ISO-8859-1");
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// An element supplies the delimiter when it holds at least one byte. The array returned is
// therefore not empty, which FindTerminator depends on when it compares terminator[0].
const GROW_ARRAY64 *EffectiveDelimiter(StructureElement *element)
{
    StructureElement *from =
        KindSupplier(element, ELEMENT_STRING, [](StructureElement *e) { return DataOf(e)->delimiter.count > 0; });
    return from ? &DataOf(from)->delimiter : nullptr;
}

// Sets the length to "remaining" when it is "actual", which a fixed-length
// string cannot have.
RC ReplaceActualLength(StructureElement *element)
{
    // Only a length of "actual" is touched; any other number, including an explicit 0, is left for
    // the read to judge.
    int64_t number = 0;
    RC rc = StructureElementQueryLength(element, &number, nullptr, nullptr);
    if (rc == RC_SUCCESS && number == LENGTH_ACTUAL)
        rc = StructureElementStringSetLength(element, LENGTH_REMAINING, nullptr);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Finds the terminator from byte `start` within `available` bytes, testing at
// every multiple of `unit`.  *offset is where it begins, or -1.
RC FindTerminator(ByteView *view, uint64_t start, uint64_t available, const uint8_t *terminator, uint64_t size,
                  uint64_t unit, int64_t *offset)
{
    *offset = -1;
    // This test also keeps the subtraction below from wrapping around, as the sizes are unsigned.
    if (size > available)
        return RC_SUCCESS;
    uint64_t last = available - size; // the last offset the terminator fits at
    // Both window sizes are rounded down to a multiple of the unit, and are at least one unit, so
    // each window starts on a code unit boundary.
    const uint64_t most = std::max<uint64_t>(kScanWindow - kScanWindow % unit, unit);
    uint64_t window = std::max<uint64_t>(kFirstScanWindow - kFirstScanWindow % unit, unit);
    // The base moves on by the window just scanned before the window grows. Starting offsets are
    // thus 0, 256, 4352 and then every 65536 bytes.
    for (uint64_t base = 0; base <= last; base += window, window = std::min(window * 16, most)) {
        uint64_t end = std::min(last, base + window - unit); // last candidate offset of this window
        // The range reaches past the last candidate by the terminator's size, so a terminator
        // lying across two windows is still found. With unit 1 and a terminator of 4 bytes, the
        // first window tests offsets 0 to 255 and reads 259 bytes.
        BYTEARRAYRANGE range = {start + base, end - base + size};
        const uint8_t *bytes = nullptr;
        RC rc = ByteViewAccess(view, &range, &bytes);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // Stepping by the unit avoids false hits between characters: in UTF-16 little-endian the
        // bytes 41 00 00 01 hold two zeros at offset 1, which belong to two different characters.
        for (uint64_t k = 0; base + k <= end; k += unit) {
            if (bytes[k] == terminator[0] && memcmp(bytes + k, terminator, size) == 0) {
                *offset = static_cast<int64_t>(base + k);
                return RC_SUCCESS;
            }
        }
        // The last possible offset has been tested, so there is no need for another pass.
        if (end == last)
            break;
    }
    return RC_SUCCESS;
}

// The bytes of a UTF-8 text cut at an arbitrary byte that end with whole
// characters: a character the cut fell into is left out.
uint64_t WholeUtf8Characters(const uint8_t *bytes, uint64_t count)
{
    // Looks back at most 4 bytes, the longest UTF-8 character, for the lead byte of the last
    // character.
    for (uint64_t back = 1; back <= 4 && back <= count; back++) {
        const uint8_t byte = bytes[count - back];
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead byte is further back
        // The lead byte tells the length of its character. A text ending in E2 82 has its lead
        // byte 2 back but needs 3 bytes, so those 2 are dropped; ending in E2 82 AC it is complete
        // and kept.
        const uint64_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? count - back : count;
    }
    // No lead byte within reach means the bytes are not well-formed UTF-8, or there are none; the
    // count is then left alone.
    return count;
}

// Separates the text from the element around it: a length prefix, a terminator or the padding of a
// declared size counts for the element but not for the text. A terminated "abc" with a single zero
// byte has 3 text bytes and 4 element bytes.
struct StringExtent {
    uint64_t textStart = 0; // byte position of the text
    uint64_t textBytes = 0;
    uint64_t elementBytes = 0;
    bool bitAligned = false; // a fixed-length string at a bit position
};

} // namespace

// ---------------------------------------------------------------------------
// Kind operations
// ---------------------------------------------------------------------------

RC StructureElementStringInit(ELEMENT_KIND_AREA *area, StructureElement *element, bool withDefaults)
{
    if (area == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    STRING_ELEMENT_DATA *data = DataOf(area);
    if (!withDefaults) {
        // The fixed type is filled in without setting the flag, so EffectiveType goes on asking
        // the parents and this value is not taken as the element's own.
        if (!data->lengthTypeSet && data->lengthType == 0)
            data->lengthType = STRING_LENGTH_FIXED;
        return RC_SUCCESS;
    }
    PrepareDelimiter(DataOf(element));
    // Only what the element does not set itself (see the number's): a
    // length it gives is its own, as when read after the type.
    if (data->lengthTypeSet)
        return RC_SUCCESS;
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_STRING_TYPE);
    data->lengthType = STRING_LENGTH_FIXED;
    data->lengthTypeSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_STRING_TYPE);
    // A length set on the element itself is kept as it is. Otherwise a length of "actual" is
    // replaced, since the type has just become fixed.
    RC rc = data->length.setLocally ? RC_SUCCESS : ReplaceActualLength(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Drops what the record owns: the length data, the factory reference and the delimiter bytes. The
// encoding is a borrowed name and is not freed here.
RC StructureElementStringRelease(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    STRING_ELEMENT_DATA *data = DataOf(area);
    LengthDataRelease(&data->length);
    if (data->factory) {
        if (StringFactoryDestroy(data->factory) != RC_SUCCESS)
            REPORT_DESTROY("string factory", "StringFactoryDestroy");
        // Cleared even if the destroy failed, so a second release does not touch the factory
        // again.
        data->factory = nullptr;
    }
    GrowArrayEmpty(&data->delimiter);
    return RC_SUCCESS;
}

// Copies values together with their flags, so what was inherited in the source stays inherited in
// the target. The steps are not undone on failure: an error can leave the target partly copied.
RC StructureElementStringCopy(ELEMENT_KIND_AREA *to, ELEMENT_KIND_AREA *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    STRING_ELEMENT_DATA *target = DataOf(to);
    STRING_ELEMENT_DATA *source = DataOf(from);
    target->lengthType = source->lengthType;
    target->lengthTypeSet = source->lengthTypeSet;
    target->bytesPerChar = source->bytesPerChar;
    target->bytesPerCharSet = source->bytesPerCharSet;
    // Copying the pointer is enough, as neither record owns the encoding name.
    target->encoding = source->encoding;
    target->encodingSet = source->encodingSet;
    target->delimiterSet = source->delimiterSet;
    RC rc = KindLengthDataCopy(to, &target->length, &source->length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    PrepareDelimiter(target);
    // Empties the target first, because the append adds to what is there; a source without a
    // delimiter leaves the target with none.
    GrowArraySetCount(&target->delimiter, 0);
    if (source->delimiter.count > 0 &&
        (rc = GrowArrayAppend(&target->delimiter, source->delimiter.items, source->delimiter.count)) != RC_SUCCESS)
        return FAIL(rc);
    // A source without a factory leaves the target's in place. Otherwise the new reference is
    // taken before the old one is dropped, so a failure keeps the target's factory valid.
    if (source->factory && source->factory != target->factory) {
        StringFactory *reference = nullptr;
        rc = StringFactoryCreateReference(&reference, source->factory);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (target->factory && StringFactoryDestroy(target->factory) != RC_SUCCESS)
            REPORT_DESTROY("string factory", "StringFactoryDestroy");
        target->factory = reference;
    }
    return RC_SUCCESS;
}

// Checks only what the first side sets itself and returns the first difference found, in the order
// type, length, encoding, delimiter. Null areas are reported and count as equal.
int StructureElementStringCompare(ELEMENT_KIND_AREA *area, ELEMENT_KIND_AREA *other, StructureElement *otherElement)
{
    if (area == nullptr || other == nullptr) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    STRING_ELEMENT_DATA *a = DataOf(area);
    STRING_ELEMENT_DATA *b = DataOf(other);
    // The other side's type is its effective one, so a type set here equals the same type
    // inherited there. Without an element it is 0, and any type set on the first side differs.
    int32_t otherType = otherElement ? EffectiveType(otherElement) : 0;
    if (a->lengthTypeSet && a->lengthType != 0 && a->lengthType != otherType)
        return a->lengthType - otherType;
    if (a->length.setLocally) {
        int result = LengthDataCompare(&a->length, &b->length);
        if (result != 0)
            return result;
    }
    if (a->encodingSet && a->encoding) {
        if (b->encoding == nullptr)
            return 1;
        int result = strcmp(a->encoding, b->encoding);
        if (result != 0)
            return result < 0 ? -1 : 1;
    }
    // A delimiter matters only when the other side really ends its strings with one; for other
    // types the stored bytes are ignored.
    if (a->delimiterSet && otherType == STRING_LENGTH_DELIMITER_TERMINATED) {
        uint64_t count = std::min(a->delimiter.count, b->delimiter.count);
        if (count > 0) {
            int result = memcmp(a->delimiter.items, b->delimiter.items, count);
            if (result != 0)
                return result < 0 ? -1 : 1;
        }
    }
    return 0;
}

RC StructureElementStringConvert(ELEMENT_KIND_AREA *area)
{
    if (area == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (area->kind == ELEMENT_STRING)
        return RC_SUCCESS;
    LENGTH_DATA oldLength;
    // The length has to be taken before the next step clears the data of the old kind.
    bool hasLength = KindTakeOldLength(area, &oldLength);
    RC rc = StructureElementClearKindData(area);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    STRING_ELEMENT_DATA *data = DataOf(area);
    if (hasLength) {
        data->length.number = oldLength.number;
        data->length.setLocally = oldLength.setLocally;
    }
    // String lengths are counted in bytes, whatever unit the former kind used.
    data->length.unit = LENGTH_UNIT_BYTES;
    area->kind = ELEMENT_STRING;
    return RC_SUCCESS;
}

namespace {

// Position and available size arrive in bits, while the work here is done in bytes. Faults in the
// data or the grammar are logged and told through the outputs with a return of success; error
// codes are left for calls that fail.
RC ReadString(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
              Value **value, STRING_ELEMENT_TEXT *lazyText, int64_t *length, bool *outOfData, bool *enabled)
{
    if (mapper == nullptr || element == nullptr || value == nullptr || length == nullptr || outOfData == nullptr ||
        position < 0)
        return FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    const int64_t byte = position / 8;
    // A negative available size counts as nothing left, and a partial byte at the end is not
    // usable: 20 bits leave 2 bytes.
    const int64_t remaining = available > 0 ? available / 8 : 0;
    const char *name = nullptr;
    // Looks the name up at the first message and keeps it, so strings that read without trouble do
    // not pay for it.
    auto elementName = [&]() {
        if (name == nullptr)
            name = KindElementName(element);
        return name;
    };

    // Only a counted string has a length: a terminated one keeps what the
    // editor shows greyed out, and what it keeps is not looked at.
    int32_t type = EffectiveType(element);
    const bool counted = type == STRING_LENGTH_FIXED || type == STRING_LENGTH_PASCAL;
    int64_t declared = counted ? record->number : 0;
    bool fromExpression = counted && record->expression != nullptr;
    // An expression overrides the stored number and is evaluated anew at each read, as its result
    // may depend on what was mapped before.
    if (fromExpression && (rc = KindEvaluateLength(mapper, record->expression, &declared)) != RC_SUCCESS)
        return FAIL(rc);
    // From here on "remaining" is an ordinary byte count, which may be 0 at the end of the data.
    if (declared == LENGTH_REMAINING)
        declared = remaining;
    // "Actual" is let through here because it has its own handling in the branches below.
    if (declared < 0 && declared != LENGTH_ACTUAL) {
        KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_ERROR,
                    "Negative string size value '%lld' is invalid - element '%s'", static_cast<long long>(declared),
                    elementName());
        KindReadOutputs(value, nullptr, length, 0, outOfData, true, enabled, !disabled);
        return RC_SUCCESS;
    }
    // Checked before any byte is read. The declared length is still reported, so the caller can
    // see how much the element asked for.
    if (declared > remaining) {
        KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_ERROR,
                    "Remaining '%lld' bytes less than string length '%lld' - element '%s'",
                    static_cast<long long>(remaining), static_cast<long long>(declared), elementName());
        KindReadOutputs(value, nullptr, length, KindBytesToBits(declared), outOfData, true, enabled, !disabled);
        return RC_SUCCESS;
    }
    const char *encoding = nullptr;
    // The encoding is needed ahead of the extent, because prefixed and terminated strings take
    // their code unit size from it.
    if ((rc = EffectiveEncoding(element, &encoding)) != RC_SUCCESS)
        return FAIL(rc);

    ByteView *view = nullptr;
    StringFactory *factory = nullptr;
    rc = StructureMapperQueryCurrentByteView(mapper, &view);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryStringFactory(mapper, &factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);

    StringExtent extent;
    if (type == STRING_LENGTH_FIXED) {
        // A zero length from an expression is normal for optional texts and is logged as
        // information; a zero or "actual" written in the grammar is an error.
        if (declared == 0 || declared == LENGTH_ACTUAL) {
            if (fromExpression)
                KindMessage(mapper, 0, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_INFO,
                            "String size evaluated to zero - skip element '%s'", elementName());
            else if (declared == LENGTH_ACTUAL)
                KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_ERROR,
                            "String size 'Actual' not valid for fixed-length strings - skip element '%s'",
                            elementName());
            else
                KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_ERROR,
                            "String size set to zero - skip element '%s'", elementName());
            // The element is skipped, not failed: out of data stays false and enabled becomes
            // false, even if the element itself is enabled.
            KindReadOutputs(value, nullptr, length, KindBytesToBits(declared), outOfData, false, enabled, false);
            return RC_SUCCESS;
        }
        extent.textStart = static_cast<uint64_t>(byte);
        extent.textBytes = static_cast<uint64_t>(declared);
        extent.elementBytes = static_cast<uint64_t>(declared);
        // The byte position was rounded down, so a string starting inside a byte must later be
        // fetched through the bit access with the original position.
        extent.bitAligned = position % 8 != 0;
    } else {
        int unitSize = 1;
        rc = StringFactoryQueryCodepageUnitSize(factory, encoding, &unitSize);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // Only units of 2 and 4 bytes are treated as wide; every other size is handled as single
        // bytes.
        const uint64_t unit = unitSize == 2 || unitSize == 4 ? static_cast<uint64_t>(unitSize) : 1;
        const uint64_t have = static_cast<uint64_t>(remaining);
        // A Pascal string begins with a prefix of one code unit that gives the number of units
        // following it.
        if (type == STRING_LENGTH_PASCAL) {
            // The prefix itself must fit before it is read.
            if (unit > have) {
                KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_DEBUG,
                            "Pascal string of length '%lld' larger than remaining '%lld' bytes - element '%s'",
                            static_cast<long long>(unit), static_cast<long long>(have), elementName());
                KindReadOutputs(value, nullptr, length, KindBytesToBits(declared), outOfData, true, enabled, !disabled);
                return RC_SUCCESS;
            }
            // A positive declared length is the size of the whole field including the prefix, so
            // it can't be smaller than the prefix.
            if (declared > 0 && static_cast<uint64_t>(declared) < unit) {
                KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_ERROR,
                            "Pascal string length '%lld' shorter than its length prefix of '%lld' bytes - element "
                            "'%s'",
                            static_cast<long long>(declared), static_cast<long long>(unit), elementName());
                KindReadOutputs(value, nullptr, length, KindBytesToBits(declared), outOfData, true, enabled, !disabled);
                return RC_SUCCESS;
            }
            BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(byte), unit};
            const uint8_t *bytes = nullptr;
            if ((rc = ByteViewAccess(view, &range, &bytes)) != RC_SUCCESS)
                return FAIL(rc);
            uint64_t prefix = bytes[0];
            if (unit > 1) {
                // Little-endian is the preset in case the structure has no answer; any order other
                // than big is read as little. A prefix of one byte needs no order.
                ENDIAN_TYPE order = ENDIAN_LITTLE;
                StructureQueryDefaultEndianness(element->enclosing, &order);
                rc = QueryUnsignedIntFromData(&prefix, bytes, unit, order == ENDIAN_BIG ? ENDIAN_BIG : ENDIAN_LITTLE);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            }
            uint64_t count = prefix * unit; // at most 2^32 units of 4 bytes
            // Compares with what is left after the prefix. The subtraction can't wrap, because the
            // prefix was already found to fit.
            if (count > have - unit) {
                KindMessage(mapper, LOG_FLAG_HIGHLIGHT, byte, LENGTH_UNIT_BYTES, "ELM", 1, SEVERITY_DEBUG,
                            "Pascal string of length '%lld' larger than remaining '%lld' bytes - element '%s'",
                            static_cast<long long>(unit + count), static_cast<long long>(have), elementName());
                KindReadOutputs(value, nullptr, length, KindBytesToBits(declared), outOfData, true, enabled, !disabled);
                return RC_SUCCESS;
            }
            extent.textStart = static_cast<uint64_t>(byte) + unit;
            extent.textBytes = count;
            extent.elementBytes = unit + count;
            // With a declared length the element takes up exactly that field. For a declared 8 and
            // a unit of 1, a prefix of 3 gives 3 text bytes in an element of 8, while a prefix of
            // 10 is cut to 7 text bytes.
            if (declared > 0) {
                if (unit + count > static_cast<uint64_t>(declared))
                    extent.textBytes = static_cast<uint64_t>(declared) - unit;
                extent.elementBytes = static_cast<uint64_t>(declared);
            }
        } else {
            // The default terminator is one zero code unit, so the array has room for the widest
            // unit of 4 bytes. It also serves a delimiter-terminated string for which no delimiter
            // is found.
            uint8_t zeros[4] = {0, 0, 0, 0};
            const uint8_t *terminator = zeros;
            uint64_t size = unit;
            if (type == STRING_LENGTH_DELIMITER_TERMINATED) {
                const GROW_ARRAY64 *delimiter = EffectiveDelimiter(element);
                if (delimiter) {
                    terminator = static_cast<const uint8_t *>(delimiter->items);
                    size = delimiter->count;
                }
            }
            if (size > have)
                size = std::min(unit, size); // only the terminator's first code unit is sought
            int64_t found = -1;
            rc = FindTerminator(view, static_cast<uint64_t>(byte), have, terminator, size, unit, &found);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            extent.textStart = static_cast<uint64_t>(byte);
            // The offset found is relative to the start of the string, so it is the text size as
            // well. The terminator belongs to the element but not to the text.
            if (found >= 0) {
                extent.textBytes = static_cast<uint64_t>(found);
                extent.elementBytes = static_cast<uint64_t>(found) + size;
            } else {
                // Without a terminator the text runs to the end of the available data, and this is
                // not treated as out of data.
                extent.textBytes = have;
                extent.elementBytes = have;
            }
        }
    }

    // The caller may decode later, but only if the value would hold the whole text. Disabled and
    // longer strings go the ordinary way below, with lazy left false.
    if (lazyText && !disabled && extent.textBytes <= STRING_ELEMENT_VALUE_BYTES) {
        lazyText->lazy = true;
        lazyText->textStart = extent.textStart;
        lazyText->textBytes = extent.textBytes;
        // The record holds only the rounded byte start, so for a bit-aligned text the caller also
        // needs the position it passed in.
        lazyText->bitAligned = extent.bitAligned;
        lazyText->factory = factory;
        lazyText->encoding = encoding;
        // The codepage is written into storage provided by the caller. If it can't be resolved,
        // the plain encoding name stays in the record and the read still succeeds.
        lazyText->resolved = StructureMapperResolveCodepage(mapper, encoding, lazyText->codepage) == RC_SUCCESS;
        if (lazyText->resolved)
            lazyText->encoding = lazyText->codepage->encoding;
        KindReadOutputs(value, nullptr, length, KindBytesToBits(static_cast<int64_t>(extent.elementBytes)), outOfData,
                        false, enabled, true);
        return RC_SUCCESS;
    }
    Value *result = nullptr;
    // A disabled string is measured but not decoded: its length is reported and its value stays
    // null.
    if (!disabled) {
        HSTRING text = nullptr;
        uint64_t take = std::min<uint64_t>(extent.textBytes, STRING_ELEMENT_VALUE_BYTES);
        if (take == 0) {
            // An empty text is a string too: "no value" is a null value.
            rc = StringCreateFromCodepageStringWithLength(&text, factory, encoding, "", 0);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        } else {
            const uint8_t *bytes = nullptr;
            if (extent.bitAligned) {
                // This range is counted in bits, unlike the byte range in the other branch.
                BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position), take * 8};
                uint64_t count = 0;
                rc = ByteViewAccessBits(view, &range, BYTEVIEW_ALIGN_START, &bytes, &count);
            } else {
                BYTEARRAYRANGE range = {extent.textStart, take};
                rc = ByteViewAccess(view, &range, &bytes);
            }
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            int codepageType = 0;
            // The cut at the limit may fall inside a character. Only UTF-8 text is trimmed back
            // here, and only if it was really cut; a failed type query leaves the cut where it is.
            if (take < extent.textBytes &&
                StringFactoryQueryCodepageType(factory, encoding, &codepageType) == RC_SUCCESS &&
                codepageType == CODEPAGE_TYPE_UTF8)
                take = WholeUtf8Characters(bytes, take);
            // the encoding is resolved once a run, not at every string
            STRING_CODEPAGE codepage;
            rc = StructureMapperResolveCodepage(mapper, encoding, &codepage);
            // A codepage that can't be resolved is no reason to give up: the text is then created
            // from the encoding name directly.
            if (rc == RC_SUCCESS)
                rc = StringCreateFromResolvedCodepage(&text, factory, &codepage, bytes, take);
            else
                rc = StringCreateFromCodepageStringWithLength(&text, factory, encoding, bytes, take);
            if (rc != RC_SUCCESS) {
                KindMessage(mapper, 0, static_cast<int64_t>(extent.textStart), LENGTH_UNIT_BYTES, "ELM", 1,
                            SEVERITY_ERROR, "Error creating string with encoding '%s'", encoding);
                return FAIL(rc);
            }
        }
        rc = ValueCreate(&result);
        if (rc == RC_SUCCESS)
            rc = ValueSetStringRef(result, text);
        // A longer text is kept up to the limit, and the value says so:
        // an unterminated string may run to the end of a file of any size.
        if (rc == RC_SUCCESS && extent.textBytes > take)
            rc = ValueSetTextCut(result, true);
        if (rc != RC_SUCCESS) {
            // Once a value exists, destroying it is the only cleanup done here; the text is
            // destroyed directly only when no value was created to take it.
            REPORT_RC(rc);
            if (result)
                ValueDestroy(result);
            else if (text)
                StringDestroy(text);
            return rc;
        }
    }
    // The length is that of the whole element, not of the text kept, so the next element starts at
    // the right place even after a cut or a prefix.
    KindReadOutputs(value, result, length, KindBytesToBits(static_cast<int64_t>(extent.elementBytes)), outOfData, false,
                    enabled, !disabled);
    return RC_SUCCESS;
}

} // namespace

RC StructureElementStringReadValue(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                   int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    // Passing no lazy record makes ReadString decode every enabled string at once.
    return ReadString(mapper, element, position, available, value, nullptr, length, outOfData, enabled);
}

RC StructureElementStringReadText(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                  int64_t available, Value **value, STRING_ELEMENT_TEXT *text, int64_t *length,
                                  bool *outOfData, bool *enabled)
{
    // The caller must supply the codepage storage in the record, because ReadString fills it in
    // when it leaves the text undecoded.
    if (text == nullptr || text->codepage == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Reset before the read, so after any early return the caller does not take an old record for
    // a new lazy text.
    text->lazy = false;
    return ReadString(mapper, element, position, available, value, text, length, outOfData, enabled);
}

// Answers before any data is read whether an element has the same text size at each place, so a
// caller can prepare once for many reads. A result of 0 bytes with success means it does not
// qualify.
RC StructureElementStringQueryFixedText(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, uint64_t *bytes,
                                        STRING_ELEMENT_TEXT *text)
{
    if (mapper == nullptr || element == nullptr || bytes == nullptr || text == nullptr || text->codepage == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *bytes = 0;
    bool disabled = false;
    LENGTH_DATA *record = nullptr;
    RC rc = KindQueryDisabledAndLength(element, &disabled, &record);
    if (rc != RC_SUCCESS)
        return rc;
    // as ReadString decides: a fixed-length string of a declared number of
    // bytes whose whole text its value holds
    int64_t declared = record->number;
    // An expression may give another size at each read, and sizes of zero or below need the
    // handling and messages of ReadString, so none of these qualify.
    if (disabled || record->expression || EffectiveType(element) != STRING_LENGTH_FIXED || declared <= 0 ||
        static_cast<uint64_t>(declared) > STRING_ELEMENT_VALUE_BYTES)
        return RC_SUCCESS;
    const char *encoding = nullptr;
    StringFactory *factory = nullptr;
    if ((rc = EffectiveEncoding(element, &encoding)) != RC_SUCCESS ||
        (rc = StructureMapperQueryStringFactory(mapper, &factory)) != RC_SUCCESS)
        return FAIL(rc);
    // Only factory, encoding and codepage are filled in. The lazy flag, the start, the size and
    // the alignment are not touched, as they are not known without a position or are given through
    // the byte count.
    text->factory = factory;
    text->encoding = encoding;
    text->resolved = StructureMapperResolveCodepage(mapper, encoding, text->codepage) == RC_SUCCESS;
    if (text->resolved)
        text->encoding = text->codepage->encoding;
    *bytes = static_cast<uint64_t>(declared);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

RC StructureElementStringQueryType(StructureElement *element, STRING_LENGTH_TYPE *type)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (type == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *type = static_cast<STRING_LENGTH_TYPE>(element ? EffectiveType(element) : 0);
    return RC_SUCCESS;
}

// Goes by the flag alone, so a type left over from before the element was made derived still
// counts as derived.
RC StructureElementStringQueryTypeDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->lengthTypeSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementStringQueryEncoding(StructureElement *element, const char **encoding)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (encoding == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *encoding = nullptr;
    if (element == nullptr)
        return RC_SUCCESS;
    RC rc = EffectiveEncoding(element, encoding);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringQueryEncodingDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (DataOf(element)->encodingSet) {
        *derived = false;
        return RC_SUCCESS;
    }
    if (element->parent) {
        *derived = true;
        return RC_SUCCESS;
    }
    // An element without a parent can still inherit: its encoding is derived when the enclosing
    // structure has a default. The final ISO-8859-1 fallback does not count as derived.
    const char *inherited = nullptr;
    if (element->enclosing)
        StructureQueryDefaultEncoding(element->enclosing, &inherited);
    *derived = inherited != nullptr;
    return RC_SUCCESS;
}

RC StructureElementStringQueryDelimiter(StructureElement *element, const GROW_ARRAY64 **delimiter)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (delimiter == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *delimiter = EffectiveDelimiter(element);
    return RC_SUCCESS;
}

RC StructureElementStringQueryOwnDelimiter(StructureElement *element, const GROW_ARRAY64 **delimiter)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || delimiter == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *delimiter = DataOf(element)->delimiter.count > 0 ? &DataOf(element)->delimiter : nullptr;
    return RC_SUCCESS;
}

RC StructureElementStringQueryDelimiterDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !DataOf(element)->delimiterSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementStringQueryBytesPerChar(StructureElement *element, int64_t *bytesPerChar)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (bytesPerChar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Falls back to 1 byte per character when nothing in the chain sets it.
    StructureElement *from =
        KindSupplier(element, ELEMENT_STRING, [](StructureElement *e) { return DataOf(e)->bytesPerCharSet; });
    *bytesPerChar = from ? DataOf(from)->bytesPerChar : 1;
    return RC_SUCCESS;
}

RC StructureElementStringQueryLength(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    // Number and text come from one call and the expression from a second, which is made only if
    // the first succeeded.
    RC rc = StructureElementQueryLength(element, number, text, nullptr);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryLengthExpression(element, expression);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringQueryLengthDerived(StructureElement *element, bool *derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    RC rc = StructureElementQueryLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

RC StructureElementStringSetTypeAsWritten(StructureElement *element, STRING_LENGTH_TYPE type)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_STRING_TYPE);
    // Stores the type alone and leaves the length as it is, even an "actual" one, so a grammar can
    // be taken over just as it was written.
    DataOf(element)->lengthType = type;
    DataOf(element)->lengthTypeSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_STRING_TYPE);
    return RC_SUCCESS;
}

// Adds to the plain setter the adjustment of the length: for a fixed string, "actual" becomes
// "remaining", since ReadString skips a fixed string whose length is "actual".
RC StructureElementStringSetType(StructureElement *element, STRING_LENGTH_TYPE type)
{
    RC rc = StructureElementStringSetTypeAsWritten(element, type);
    if (rc == RC_SUCCESS && type == STRING_LENGTH_FIXED)
        rc = ReplaceActualLength(element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringSetTypeDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The stored type is kept, so turning derived off again brings the former one back. If it is
    // still 0, EffectiveType passes over it.
    DataOf(element)->lengthTypeSet = !derived;
    return RC_SUCCESS;
}

RC StructureElementStringSetEncoding(StructureElement *element, const char *encoding)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENCODING);
    if (encoding == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The name kept is the one the factory gives back, not the pointer passed in. The comparison
    // works on these names with strcmp.
    const char *canonical = nullptr;
    RC rc = StringFactoryQueryStandardName(DataOf(element)->factory, &canonical, encoding);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    DataOf(element)->encoding = canonical;
    DataOf(element)->encodingSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENCODING);
    return RC_SUCCESS;
}

RC StructureElementStringSetEncodingDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_ENCODING_DERIVED);
    // The encoding itself stays in place; while the flag is off, EffectiveEncoding passes over it.
    DataOf(element)->encodingSet = !derived;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_ENCODING_DERIVED);
    return RC_SUCCESS;
}

RC StructureElementStringSetDelimiter(StructureElement *element, const uint8_t *bytes, uint64_t count)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || (bytes == nullptr && count > 0))
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_DELIMITER);
    STRING_ELEMENT_DATA *data = DataOf(element);
    PrepareDelimiter(data);
    // The new bytes replace the old ones instead of being added to them. A count of 0 leaves an
    // empty delimiter, for which a null pointer is allowed.
    GrowArraySetCount(&data->delimiter, 0);
    if (count > 0) {
        RC rc = GrowArrayAppend(&data->delimiter, bytes, count);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    data->delimiterSet = true;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_DELIMITER);
    return RC_SUCCESS;
}

RC StructureElementStringSetDelimiterDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    KIND_NOTIFY_BEFORE(element, ELEMENT_CHANGE_DELIMITER_DERIVED);
    DataOf(element)->delimiterSet = !derived;
    KIND_NOTIFY_AFTER(element, ELEMENT_CHANGE_DELIMITER_DERIVED);
    return RC_SUCCESS;
}

RC StructureElementStringSetLength(StructureElement *element, int64_t number, HSTRING text)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Strings fix the unit to bytes here, which is what ReadString assumes when it compares the
    // length with the remaining bytes.
    RC rc = StructureElementSetLength(element, number, text, LENGTH_UNIT_BYTES);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringSetLengthDerived(StructureElement *element, bool derived)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    // The length record has its own derived handling, shared with other kinds, so no string flag
    // is touched.
    RC rc = StructureElementSetLengthDerived(element, derived);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringSetStringFactory(StructureElement *element, StringFactory *factory)
{
    KIND_REQUIRE(element, ELEMENT_STRING);
    if (element == nullptr || factory == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    STRING_ELEMENT_DATA *data = DataOf(element);
    // Setting the factory already held changes nothing, and so takes no second reference.
    if (data->factory == factory)
        return RC_SUCCESS;
    StringFactory *reference = nullptr;
    RC rc = StringFactoryCreateReference(&reference, factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The old factory is let go only once the new reference is secured, so a failure above leaves
    // the element with its former factory.
    if (data->factory && StringFactoryDestroy(data->factory) != RC_SUCCESS)
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    data->factory = reference;
    return RC_SUCCESS;
}
