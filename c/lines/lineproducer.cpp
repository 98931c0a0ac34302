// LineProducer: the layout, settings and listeners shared by every kind of
// producer, and the writers of the offset and text columns.
#include "lineproducer.h"

#include "bytearray.h"
#include "stringfactory.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

// Formats one row of a hex view at a time over a ByteArray, in a single line buffer that is
// refilled per query. A function table, the kind, decides how many rows there are and which bytes
// each shows; this code owns the layout, reads the bytes through the view and lends the kind
// writers for the columns. Setters change the layout, recompute the column positions where needed
// and tell the listeners; an array change recomputes the offset width too. LineProducerCreate must
// have run the kind's create before a setter or query can work, because they ask the kind for
// offsets, counts or ranges.
struct _LineProducer {
    std::atomic<int32_t> refCount{1};
    LINE_PRODUCER_LINE line{};
    const LINE_PRODUCER_FUNCTIONS *kind = nullptr;
    // Null until the kind's create fills it, and null again once its release succeeded, so Release
    // can tell whether there is anything to let go.
    void *kindData = nullptr;
    // Called in the order they were added. The same pair may be in the list twice and is then
    // called twice.
    std::vector<std::pair<FNLINEPRODUCERCHANGE, void *>> listeners;
    // The kind gets this block's address at creation and sees later settings through it. Zeroed,
    // it starts with hexadecimal offsets and no digits; since a real width has at least one digit,
    // the first UpdateOffsetWidth finds a difference and sets the columns.
    LINE_PRODUCER_LAYOUT layout{};
    ByteView *view = nullptr;
    ByteArray *array = nullptr; // listened to; the view holds the reference
    StringFactory *factory = nullptr;
    // Kept between rows so that the text column can reuse its storage; the layout points here.
    GROW_ARRAY conversion{};
};

namespace {

const UCCHAR kBlank = u' ';
const char kHexDigits[] = "0123456789ABCDEF";

// Declared ahead because Release needs the same function address that LineProducerCreate
// registered.
RC LineProducerByteArrayChanged(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                                const BYTEARRAYRANGE *);

// Counts the digits by dividing until one is left, so zero still takes one digit. For 256 in base
// 16 the value goes 256, 16, 1, which gives 3 digits (100).
int32_t DigitCount(uint64_t value, unsigned base)
{
    int32_t digits = 1;
    while (value >= base) {
        value /= base;
        digits++;
    }
    return digits;
}

UCCHAR *TextUnits(LINE_PRODUCER_LINE *line) { return static_cast<UCCHAR *>(line->text.items); }

// Sizes the offset column for the largest offset the kind reports, so that all rows share one
// width. For a largest offset of 0x1234F with prefix and 16 bytes per line: 5 digits, prefix 2,
// column width 8, text column at 8 + 48 + 1 = 57. Listeners are told only when the prefix or digit
// count differs from before.
RC UpdateOffsetWidth(LineProducer *producer)
{
    LINE_PRODUCER_LAYOUT &layout = producer->layout;
    uint64_t largest = 0;
    RC rc = producer->kind->queryLargestOffset(producer->kindData, &largest);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    int32_t digits = 1, prefix = 0;
    switch (layout.offsetFormat) {
    case LINE_NUMBER_FORMAT_HEX:
        digits = DigitCount(largest, 16);
        prefix = layout.offsetPrefix ? 2 : 0;
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        digits = DigitCount(largest, 10);
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        digits = DigitCount(largest, 8);
        prefix = layout.offsetPrefix ? 1 : 0;
        break;
    case LINE_NUMBER_FORMAT_LINE_NUMBER:
        // Row numbers need digits for the row, not the byte: a largest offset of 1000 at 16 bytes
        // per line is row 62, so 2 digits. This makes the width depend on the bytes per line; the
        // 1 avoids a division by zero.
        digits = DigitCount(largest / static_cast<uint64_t>(layout.bytesPerLine > 0 ? layout.bytesPerLine : 1), 10);
        break;
    default:
        break;
    }
    const int32_t n = layout.bytesPerLine > 0 ? layout.bytesPerLine : 0;
    // A change of bytes per line alone can leave both values equal and skip this block, so
    // LineProducerSetBytesPerLine sets the text column's start again itself.
    if (prefix != layout.prefixWidth || digits != layout.offsetDigits) {
        layout.prefixWidth = prefix;
        layout.offsetDigits = digits;
        layout.offsetColumnWidth = prefix + digits + 1;
        layout.textColumnStart = layout.offsetColumnWidth + 3 * n + 1;
        // Room for the whole row: offset column, three units per byte, one blank and one text unit
        // per byte. In the example above that is 8 + 64 + 1 = 73, which is the text start 57 plus
        // 16. It is reserved before listeners hear of the new width, as they may query a line at
        // once.
        rc = GrowArrayReserve(&producer->line.text, static_cast<uint32_t>(layout.offsetColumnWidth + 4 * n + 1));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = LineProducerNotify(producer, LINE_PRODUCER_CHANGE_OFFSET_WIDTH);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Tears down a whole or half-built producer; members still null are skipped. Only the kind's
// release can make it fail, and that comes first, so on failure nothing has been taken apart yet.
// Later failures are reported and the teardown goes on.
RC Release(LineProducer *producer)
{
    if (producer->kindData) {
        RC rc = producer->kind->release(producer->kindData);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        producer->kindData = nullptr;
    }
    // Must come before the view is destroyed: the view holds the reference that keeps the array
    // alive, and a callback left behind would be called with a deleted producer.
    if (producer->array &&
        ByteArrayRemoveChangeCallback(producer->array, LineProducerByteArrayChanged, producer) != RC_SUCCESS)
        REPORT_DESTROY("ByteArray listener", "LineProducerDestroy");
    if (producer->view && ByteViewDestroy(producer->view) != RC_SUCCESS)
        REPORT_DESTROY("ByteView", "LineProducerDestroy");
    if (producer->factory && StringFactoryDestroy(producer->factory) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "LineProducerDestroy");
    GrowArrayEmpty(&producer->line.attributes);
    GrowArrayEmpty(&producer->line.text);
    GrowArrayEmpty(&producer->conversion);
    delete producer;
    return RC_SUCCESS;
}

RC LineProducerByteArrayChanged(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                                const BYTEARRAYRANGE *)
{
    // The offset width depends on the array as it is after the change, so the call made beforehand
    // has nothing to do.
    if (before)
        return RC_SUCCESS;
    RC rc = UpdateOffsetWidth(static_cast<LineProducer *>(context));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// Builds the producer step by step, each step running only if those before it succeeded, then
// applies the defaults through the public setters so that widths and buffers are set up the same
// way as for later changes. The caller's pointer is written only on success.
RC LineProducerCreate(LineProducer **producer, const LINE_PRODUCER_FUNCTIONS *kind, void *kindArgument,
                      ByteArray *array, StringFactory *factory)
{
    if (!producer || !kind || !array)
        return FAIL(RC_INVALID_PARAMETER);
    LineProducer *p = new (std::nothrow) LineProducer;
    if (!p)
        return FAIL(RC_OUT_OF_MEMORY);
    p->kind = kind;
    GrowArrayInit(&p->line.attributes, sizeof(int32_t), nullptr);
    GrowArrayInit(&p->line.text, sizeof(UCCHAR), nullptr);
    GrowArrayInit(&p->conversion, sizeof(UCCHAR), nullptr);
    p->layout.producer = p;
    p->layout.conversion = &p->conversion;

    RC rc = ByteArrayAddChangeCallback(array, LineProducerByteArrayChanged, p);
    if (rc == RC_SUCCESS) {
        // Stored only once the callback is registered, so Release never tries to remove one that
        // was not added.
        p->array = array;
        rc = ByteViewCreate(&p->view, array);
    }
    if (rc == RC_SUCCESS && factory)
        rc = StringFactoryCreateReference(&p->factory, factory);
    p->layout.factory = p->factory;
    // The kind receives the addresses of the layout and of the view pointer, both inside the
    // producer, so they stay valid until Release has let the kind go.
    if (rc == RC_SUCCESS)
        rc = kind->create(&p->kindData, kindArgument, &p->layout, &p->view);
    // Goes first among the defaults: it differs from the zeroed layout, so it reserves the
    // attribute and text buffers and sets the first column positions. It needs the kind's data,
    // which UpdateOffsetWidth queries.
    if (rc == RC_SUCCESS)
        rc = LineProducerSetBytesPerLine(p, 1);
    if (rc == RC_SUCCESS)
        rc = LineProducerSetReplacementChar(p, u'.');
    if (rc == RC_SUCCESS)
        rc = LineProducerSetEncoding(p, "ISO-8859-1");
    if (rc == RC_SUCCESS)
        rc = LineProducerSetOffsetPrefix(p, true);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (Release(p) != RC_SUCCESS)
            REPORT_DESTROY("LineProducer", "LineProducerCreate");
        return rc;
    }
    *producer = p;
    return RC_SUCCESS;
}

RC LineProducerCreateReference(LineProducer **out, LineProducer *producer)
{
    if (!out || !producer)
        return FAIL(RC_INVALID_PARAMETER);
    producer->refCount.fetch_add(1);
    *out = producer;
    return RC_SUCCESS;
}

RC LineProducerDestroy(LineProducer *producer)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the subtraction: 2 means another holder remains, 1 means
    // this was the last reference.
    if (producer->refCount.fetch_sub(1) > 1)
        return RC_SUCCESS;
    RC rc = Release(producer);
    if (rc != RC_SUCCESS) {
        // The kind could not let go: the producer stays usable.
        producer->refCount.store(1);
        REPORT_RC(rc);
    }
    return rc;
}

// Shortens the range to the longest start of it that can be read (bytes
// null when none can).
static RC ReadablePrefix(ByteView *view, BYTEARRAYRANGE *range, const uint8_t **bytes)
{
    // A binary search that keeps two facts: the first readable bytes can be accessed and the first
    // unreadable bytes cannot. The caller must already have failed to read the full range, as that
    // length is not tried again. With 16 bytes of which 5 can be read, it tries 8, 4, 6 and 5, and
    // stops at 5 and 6.
    uint64_t readable = 0, unreadable = range->len;
    while (unreadable - readable > 1) {
        const uint64_t middle = readable + (unreadable - readable) / 2;
        const BYTEARRAYRANGE part = {range->pos, middle};
        const uint8_t *pointer = nullptr;
        if (ByteViewAccess(view, &part, &pointer) == RC_SUCCESS)
            readable = middle;
        else
            unreadable = middle;
    }
    range->len = readable;
    *bytes = nullptr;
    if (readable == 0)
        return RC_SUCCESS;
    // The last length tried may have failed and the pointers of the trials were dropped, so the
    // range is accessed once more at its final length.
    return ByteViewAccess(view, range, bytes);
}

// Asks the kind for the row's range, reads those bytes through the view and lets the kind write
// the columns. The line belongs to the producer, so a second query overwrites what the first
// returned.
RC LineProducerQueryLine(LineProducer *producer, uint64_t row, LINE_PRODUCER_LINE **line)
{
    if (!producer || !line)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t count = 0;
    RC rc = producer->kind->queryLineCount(producer->kindData, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (row >= count)
        return FAIL(RC_OUT_OF_RANGE);
    LINE_PRODUCER_LINE &current = producer->line;
    rc = producer->kind->queryLineRange(producer->kindData, row, &current.readRange, &current.byteCount);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Cleared first because the line still holds the previous row's pointer, and an empty range
    // reads nothing; the writers take null as no bytes.
    current.bytes = nullptr;
    if (current.readRange.len > 0) {
        rc = ByteViewAccess(producer->view, &current.readRange, &current.bytes);
        if (rc != RC_SUCCESS) {
            // A file cut short under its array: the row shows the bytes that
            // can still be read and leaves the others blank.
            rc = ReadablePrefix(producer->view, &current.readRange, &current.bytes);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    rc = producer->kind->fillLine(producer->kindData, row, &current);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *line = &current;
    return RC_SUCCESS;
}

RC LineProducerQueryLineCount(LineProducer *producer, uint64_t *count)
{
    if (!producer || !count)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = producer->kind->queryLineCount(producer->kindData, count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerQueryBytesPerLine(LineProducer *producer, int32_t *bytesPerLine)
{
    if (!producer || !bytesPerLine)
        return FAIL(RC_INVALID_PARAMETER);
    *bytesPerLine = producer->layout.bytesPerLine;
    return RC_SUCCESS;
}

RC LineProducerSetBytesPerLine(LineProducer *producer, int32_t bytesPerLine)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    LINE_PRODUCER_LAYOUT &layout = producer->layout;
    if (bytesPerLine == layout.bytesPerLine)
        return RC_SUCCESS;
    // Stored before UpdateOffsetWidth runs, which reads the new value for line numbers and for the
    // text buffer's size.
    layout.bytesPerLine = bytesPerLine;
    const int32_t n = bytesPerLine > 0 ? bytesPerLine : 0;
    RC rc = GrowArrayReserve(&producer->line.attributes, static_cast<uint32_t>(n));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Needed when the offset width stayed the same and UpdateOffsetWidth reserved nothing. The sum
    // is the offset column width + 4n + 2, one unit more than a row uses.
    rc = GrowArrayReserve(&producer->line.text,
                          static_cast<uint32_t>(layout.prefixWidth + layout.offsetDigits + 4 * n + 3));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    layout.textColumnStart = layout.offsetColumnWidth + 3 * n + 1;
    if (producer->kind->bytesPerLineChanged) {
        rc = producer->kind->bytesPerLineChanged(producer->kindData);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // Sent last, when the buffers and the text column's start fit the new count and the kind has
    // adapted, so a listener may query lines from its callback.
    rc = LineProducerNotify(producer, LINE_PRODUCER_CHANGE_BYTES_PER_LINE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerQueryOffsetColumnWidth(LineProducer *producer, int32_t *width)
{
    if (!producer || !width)
        return FAIL(RC_INVALID_PARAMETER);
    *width = producer->layout.prefixWidth + producer->layout.offsetDigits;
    return RC_SUCCESS;
}

RC LineProducerSetReplacementChar(LineProducer *producer, UCCHAR replacement)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    if (replacement == producer->layout.replacementChar)
        return RC_SUCCESS;
    // Stored before the listeners are told, so a listener that sets the same value again returns
    // at the check above instead of starting another round.
    producer->layout.replacementChar = replacement;
    RC rc = LineProducerNotify(producer, LINE_PRODUCER_CHANGE_APPEARANCE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerSetEncoding(LineProducer *producer, const char *encoding)
{
    if (!producer || !encoding)
        return FAIL(RC_INVALID_PARAMETER);
    const char *name = nullptr;
    RC rc = StringFactoryQueryStandardName(producer->factory, &name, encoding);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The factory keeps one canonical name per encoding: the address tells.
    if (name == producer->layout.encoding)
        return RC_SUCCESS;
    int type = 0;
    // Asked before anything is stored, so a failure leaves the old name and its type together. The
    // type decides the look-ahead in LineProducerQueryReadRange and how the text column treats
    // split characters.
    rc = StringFactoryQueryCodepageType(producer->factory, name, &type);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    producer->layout.encoding = name;
    producer->layout.codepageType = type;
    rc = LineProducerNotify(producer, LINE_PRODUCER_CHANGE_APPEARANCE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerSetOffsetFormat(LineProducer *producer, int32_t format)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    if (format == producer->layout.offsetFormat)
        return RC_SUCCESS;
    producer->layout.offsetFormat = format;
    // Another format can change both prefix and digits: a largest offset of 255 takes 0xFF and a
    // width of 5 in hexadecimal with prefix, but 255 and a width of 4 in decimal.
    RC rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerSetOffsetPrefix(LineProducer *producer, bool shown)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    if (shown == producer->layout.offsetPrefix)
        return RC_SUCCESS;
    producer->layout.offsetPrefix = shown;
    RC rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC LineProducerAddListener(LineProducer *producer, FNLINEPRODUCERCHANGE callback, void *context)
{
    if (!producer || !callback)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        producer->listeners.emplace_back(callback, context);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Removes the first entry matching both callback and context, so a pair added twice must be
// removed twice. A pair that is not listed counts as success.
RC LineProducerRemoveListener(LineProducer *producer, FNLINEPRODUCERCHANGE callback, void *context)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    for (auto it = producer->listeners.begin(); it != producer->listeners.end(); ++it) {
        if (it->first == callback && it->second == context) {
            producer->listeners.erase(it);
            // The erase invalidates the iterator, so the loop must end here.
            break;
        }
    }
    return RC_SUCCESS;
}

RC LineProducerNotify(LineProducer *producer, int code)
{
    if (!producer)
        return FAIL(RC_INVALID_PARAMETER);
    // A copy, so that a callback may add or remove listeners without disturbing the loop. One
    // removed during the round is still called in it, and one added waits for the next. The first
    // failure ends the round.
    const auto listeners = producer->listeners;
    for (const auto &listener : listeners) {
        RC rc = listener.first(producer, listener.second, code);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC LineProducerQueryReadRange(const LINE_PRODUCER_LAYOUT *layout, uint64_t position, uint64_t length,
                              BYTEARRAYRANGE *range, int32_t *byteCount)
{
    if (!layout || !range)
        return FAIL(RC_INVALID_PARAMETER);
    // The clamp also keeps the subtraction below from wrapping round to a huge length.
    if (position > length)
        position = length; // a side that changed after its comparison shows nothing there
    const uint64_t n = layout->bytesPerLine > 0 ? static_cast<uint64_t>(layout->bytesPerLine) : 0;
    // The bytes past the row let a character that starts in it be completed. At 16 bytes per line
    // a UTF-8 row reads up to 22 bytes while byteCount stays 16; with 8 bytes left on the side,
    // both are 8.
    uint64_t read = n;
    if (layout->codepageType == CODEPAGE_TYPE_UTF8)
        read = n + 6;
    else if (layout->codepageType == CODEPAGE_TYPE_TWO_BYTE_UNITS)
        read = n + 1;
    const uint64_t left = length - position;
    range->pos = position;
    range->len = read < left ? read : left;
    if (byteCount)
        *byteCount = static_cast<int32_t>(n < left ? n : left);
    return RC_SUCCESS;
}

void LineProducerWriteHexColumn(const LINE_PRODUCER_LAYOUT *layout, LINE_PRODUCER_LINE *line, int32_t column,
                                const uint8_t *byte)
{
    // Each byte column takes three units after the offset column: with an offset width of 8,
    // column 2 fills units 14 to 16. The byte 0x3F gives 3, F and a blank.
    UCCHAR *text = TextUnits(line) + layout->offsetColumnWidth + 3 * column;
    if (byte) {
        text[0] = static_cast<UCCHAR>(kHexDigits[*byte >> 4]);
        text[1] = static_cast<UCCHAR>(kHexDigits[*byte & 15]);
    } else {
        text[0] = kBlank;
        text[1] = kBlank;
    }
    text[2] = kBlank;
}

// Formats the row's first position, or the zero-based row number, padded with zeros to the common
// digit count. Position 0x1230 with 5 digits and prefix becomes 0x01230, seven units and the
// separating blank. An unknown format leaves the text as it was.
RC LineProducerWriteOffsetColumn(uint64_t row, const LINE_PRODUCER_LAYOUT *layout, LINE_PRODUCER_LINE *line)
{
    if (!layout || !line)
        return FAIL(RC_INVALID_PARAMETER);
    char buffer[100] = {0};
    const int width = layout->offsetDigits;
    const auto position = static_cast<unsigned long long>(line->readRange.pos);
    int written = -1;
    switch (layout->offsetFormat) {
    case LINE_NUMBER_FORMAT_HEX:
        written = layout->offsetPrefix ? snprintf(buffer, sizeof buffer, "0x%0*llX ", width, position)
                                       : snprintf(buffer, sizeof buffer, "%0*llX ", width, position);
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        written = snprintf(buffer, sizeof buffer, "%0*llu ", width, position);
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        written = layout->offsetPrefix ? snprintf(buffer, sizeof buffer, "\\%0*llo ", width, position)
                                       : snprintf(buffer, sizeof buffer, "%0*llo ", width, position);
        break;
    case LINE_NUMBER_FORMAT_LINE_NUMBER:
        written = snprintf(buffer, sizeof buffer, "%0*llu ", width, static_cast<unsigned long long>(row));
        break;
    default:
        return RC_SUCCESS;
    }
    if (written < 0)
        return FAIL(RC_INVALID_CONTEXT);
    // The offset column is exactly its width: a position that outgrew the
    // digits (the array grew since) is cut, never written past the column.
    UCCHAR *text = TextUnits(line);
    const int32_t columnWidth = layout->offsetColumnWidth;
    for (int32_t k = 0; k < columnWidth; k++)
        text[k] = kBlank;
    // Stops one unit before the column's end, so the separating blank survives even when the
    // digits no longer fit.
    for (int32_t k = 0; k < written && k < columnWidth - 1 && buffer[k] != ' '; k++)
        text[k] = static_cast<UCCHAR>(buffer[k]);
    return RC_SUCCESS;
}

RC LineProducerWriteTextColumn(uint64_t, const LINE_PRODUCER_LAYOUT *layout, ByteView **, LINE_PRODUCER_LINE *line)
{
    if (!layout || !line)
        return FAIL(RC_INVALID_PARAMETER);
    // c is the bytes that belong to the row, r those really read: more than c with look-ahead,
    // fewer when the row was cut short.
    const uint64_t c = line->byteCount > 0 ? static_cast<uint64_t>(line->byteCount) : 0;
    const uint64_t r = line->bytes ? line->readRange.len : 0;
    const uint8_t *bytes = line->bytes;
    uint64_t skip = 0, extra = 0;
    if (layout->codepageType == CODEPAGE_TYPE_UTF8) {
        // Continuation bytes at the start belong to a character begun in the row before, which
        // showed it through its look-ahead. If C3 A9 lies across offsets 15 and 16 at 16 bytes per
        // line, the first row converts 17 bytes and the second skips one and converts 15.
        while (skip < r && (bytes[skip] & 0xC0) == 0x80)
            skip++;
        if (c < r && (bytes[c] & 0xC0) == 0x80) {
            while (c + extra < r && extra < 5 && (bytes[c + extra] & 0xC0) == 0x80)
                extra++;
        }
    } else if (layout->codepageType == CODEPAGE_TYPE_TWO_BYTE_UNITS) {
        // Units are aligned to even positions in the array, not to the row. At 5 bytes per line
        // the row at 0 borrows one byte and converts 6; the row at 5 skips that byte and converts
        // the 4 left.
        skip = line->readRange.pos % 2;
        extra = c > skip && (c - skip) % 2 == 1 && c < r ? 1 : 0;
    }
    RC result = RC_SUCCESS;
    GROW_ARRAY *units = layout->conversion;
    units->count = 0;
    uint32_t converted = 0;
    // A row cut short by an unreadable end shows the bytes it has.
    const uint64_t shown = c < r ? c : r;
    // Also guards the unsigned subtraction below: in a row made only of continuation bytes, skip
    // can run past the row into the look-ahead, and then nothing is converted.
    if (shown > skip) {
        // The row's bytes as a borrowed source buffer: nothing is copied.
        GROW_ARRAY64 source;
        GrowArrayInit(&source, 1, nullptr);
        source.items = const_cast<uint8_t *>(bytes + skip);
        source.count = shown - skip + extra;
        source.capacity = source.count;
        RC rc = StringFactoryConvertCodepageToUtf16(layout->factory, layout->encoding, &source, layout->replacementChar,
                                                    true, units);
        if (rc != RC_SUCCESS) {
            TRACE_ERROR("Error converting bytes with encoding '%s'", layout->encoding ? layout->encoding : "");
            REPORT_RC(rc);
            // Kept for the return value while converted stays 0, so the row still gets a full text
            // column of blanks and a valid length.
            result = rc;
        } else {
            converted = units->count;
        }
    }
    const int32_t n = layout->bytesPerLine > 0 ? layout->bytesPerLine : 0;
    UCCHAR *text = TextUnits(line) + layout->textColumnStart;
    const auto *attributes = static_cast<const int32_t *>(line->attributes.items);
    const auto *from = static_cast<const UCCHAR *>(units->items);
    uint32_t i = 0;
    // Characters are laid out one after another, not under their bytes: a two-byte character takes
    // one column, and the columns left at the end are blank. A column marked not matched becomes
    // blank without using up a character, so the text continues after the gap.
    for (int32_t k = 0; k < n; k++) {
        if (attributes[k] == LINE_ATTRIBUTE_NOT_MATCHED || i >= converted)
            text[k] = kBlank;
        else
            text[k] = from[i++];
    }
    // Sets the length of the whole row, offset and hexadecimal columns included, which the other
    // two writers leave alone: a text start of 57 and 16 bytes per line make 73 units.
    line->text.count = static_cast<uint32_t>(layout->textColumnStart + n);
    return result;
}
