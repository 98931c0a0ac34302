// The plain line producer: one byte array, bytes per line bytes to a row.
#include "lineproducer.h"

#include "bytearray.h"

#include <new>

namespace {

// Cuts one byte view into rows of equal size, so that row r starts at byte r times the bytes per
// line. It keeps no copy of length or width: each query reads them afresh through the layout and
// view pointers, which belong to the producer. FillLine then writes the offset, hex and text
// columns from the bytes already placed in the line.
struct PlainData {
    LINE_PRODUCER_LAYOUT *layout;
    ByteView **view;
};

RC Create(void **kindData, void *, LINE_PRODUCER_LAYOUT *layout, ByteView **view)
{
    auto *data = new (std::nothrow) PlainData{layout, view};
    if (!data)
        return FAIL(RC_OUT_OF_MEMORY);
    *kindData = data;
    return RC_SUCCESS;
}

RC ReleaseData(void *kindData)
{
    delete static_cast<PlainData *>(kindData);
    return RC_SUCCESS;
}

RC QueryLargestOffset(void *kindData, uint64_t *offset)
{
    RC rc = ByteViewQueryLength(*static_cast<PlainData *>(kindData)->view, offset);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Rounds up by the remainder, which can't overflow as adding n - 1 to the length could: 33 bytes
// at 16 per row give 2 + 1 rows. Without a valid width there are no rows.
RC QueryLineCount(void *kindData, uint64_t *count)
{
    const auto *data = static_cast<PlainData *>(kindData);
    const int32_t n = data->layout->bytesPerLine;
    if (n <= 0) {
        *count = 0;
        return RC_SUCCESS;
    }
    uint64_t length = 0;
    RC rc = ByteViewQueryLength(*data->view, &length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *count = length / static_cast<uint64_t>(n) + (length % static_cast<uint64_t>(n) ? 1 : 0);
    return RC_SUCCESS;
}

RC QueryLineRange(void *kindData, uint64_t row, BYTEARRAYRANGE *range, int32_t *byteCount)
{
    const auto *data = static_cast<PlainData *>(kindData);
    uint64_t length = 0;
    RC rc = ByteViewQueryLength(*data->view, &length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const uint64_t n = data->layout->bytesPerLine > 0 ? static_cast<uint64_t>(data->layout->bytesPerLine) : 0;
    // A row past the end is placed at the length, which also keeps row * n from overflowing. With
    // 33 bytes at 16 per row, row 2 starts at 32 and row 3 at 33.
    const uint64_t position = n != 0 && row > length / n ? length : row * n;
    return LineProducerQueryReadRange(data->layout, position, length, range, byteCount);
}

RC FillLine(void *kindData, uint64_t row, LINE_PRODUCER_LINE *line)
{
    const auto *data = static_cast<PlainData *>(kindData);
    const LINE_PRODUCER_LAYOUT *layout = data->layout;
    const int32_t n = layout->bytesPerLine;
    if (n < 1)
        return FAIL(RC_INVALID_CONTEXT);
    line->hasBytes = true;
    RC rc = LineProducerWriteOffsetColumn(row, layout, line);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    auto *attributes = static_cast<int32_t *>(line->attributes.items);
    // With no bytes loaded nothing is readable, and the whole row comes out blank.
    const uint64_t readable = line->bytes ? line->readRange.len : 0;
    for (int32_t k = 0; k < n; k++) {
        // A column needs a byte both in the row and in the range read. In a last row of one byte,
        // column 0 is shown and the others are written blank.
        const bool shown = k < line->byteCount && static_cast<uint64_t>(k) < readable;
        attributes[k] = shown ? LINE_ATTRIBUTE_EQUAL : LINE_ATTRIBUTE_NOT_MATCHED;
        LineProducerWriteHexColumn(layout, line, k, shown ? line->bytes + k : nullptr);
    }
    static_cast<UCCHAR *>(line->text.items)[layout->offsetColumnWidth + 3 * n] = u' ';
    // The plain view paints no per-byte background.
    line->attributes.count = 0;
    rc = LineProducerWriteTextColumn(row, layout, data->view, line);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The empty slot is the one for a changed width: nothing here depends on an earlier width, so
// nothing has to be updated.
const LINE_PRODUCER_FUNCTIONS kPlainKind = {
    Create, ReleaseData, nullptr, QueryLargestOffset, QueryLineCount, FillLine, QueryLineRange,
};

} // namespace

RC LineProducerCreateSimple(LineProducer **producer, ByteArray *array, StringFactory *factory)
{
    RC rc = LineProducerCreate(producer, &kPlainKind, nullptr, array, factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
