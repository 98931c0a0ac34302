// The comparison line producer: one side of a finished comparison, its rows
// following the line map shared with the other side, the bytes that only
// one side has faced by not-matched columns.
#include "lineproducer.h"

#include "bytearray.h"
#include "qodiffline.h"

#include <algorithm>
#include <new>

namespace {

// Lays out one side of a comparison as rows of offset, hex and text columns, filling the places
// where this side has no byte with blank columns. Create ties a DiffData to the shared line map by
// a counted reference and a listener, and ReleaseData undoes both. Width travels both ways:
// BytesPerLineChanged hands a new one to the map, and MapChanged takes the map's width over into
// the producer. For a row, the map tells which comparison entry it starts in and how far into it,
// and FillLine walks on from there entry by entry.
struct DiffArgument {
    DiffLineMap *map;
    int32_t side;
};

struct DiffData {
    int32_t side;
    DiffLineMap *map;
    LINE_PRODUCER_LAYOUT *layout;
    ByteView **view;
};

// Translates a map change into the producer's own change code and passes it on. A code not handled
// here is still notified, as no change. A width that can't be taken over is reported but not
// returned, and the listeners then hear of no change either.
RC MapChanged(DiffLineMap *map, void *context, int code)
{
    auto *data = static_cast<DiffData *>(context);
    LineProducer *producer = data->layout->producer;
    int told = LINE_PRODUCER_CHANGE_NONE;
    switch (code) {
    case DIFF_LINE_MAP_CHANGE_LINE_COUNT:
        told = LINE_PRODUCER_CHANGE_LINE_COUNT;
        break;
    case DIFF_LINE_MAP_CHANGE_COMPLETE:
        told = LINE_PRODUCER_CHANGE_APPEARANCE;
        break;
    case DIFF_LINE_MAP_CHANGE_WIDTH: {
        // Both sides always show the same number of bytes per row.
        int32_t width = 0;
        RC rc = DiffLineMapQueryWidth(map, &width);
        if (rc == RC_SUCCESS)
            rc = LineProducerSetBytesPerLine(producer, width);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        else
            told = LINE_PRODUCER_CHANGE_APPEARANCE;
        break;
    }
    default:
        break;
    }
    RC rc = LineProducerNotify(producer, told);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC Create(void **kindData, void *kindArgument, LINE_PRODUCER_LAYOUT *layout, ByteView **view)
{
    // The argument lives on the stack of LineProducerCreateDiff, so what is needed later is copied
    // or referenced here.
    const auto *argument = static_cast<const DiffArgument *>(kindArgument);
    if (!argument || !argument->map)
        return FAIL(RC_INVALID_PARAMETER);
    auto *data = new (std::nothrow) DiffData{argument->side, nullptr, layout, view};
    if (!data)
        return FAIL(RC_OUT_OF_MEMORY);
    // The reference comes first, since the listener is added through it. If adding fails, the
    // reference is given back before data goes, and kindData stays unset.
    RC rc = DiffLineMapCreateReference(&data->map, argument->map);
    if (rc == RC_SUCCESS) {
        // The map keeps data as the listener's context, so data must stay at this address until
        // ReleaseData removes the listener with the same pair of function and context.
        rc = DiffLineMapAddListener(data->map, MapChanged, data);
        if (rc != RC_SUCCESS && DiffLineMapDestroy(data->map) != RC_SUCCESS)
            REPORT_DESTROY("DiffLineMap", "LineProducerCreateDiff");
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        delete data;
        return rc;
    }
    *kindData = data;
    return RC_SUCCESS;
}

RC ReleaseData(void *kindData)
{
    auto *data = static_cast<DiffData *>(kindData);
    // The map may outlive this producer: it must not call it any more.
    RC rc = DiffLineMapRemoveListener(data->map, MapChanged, data);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (DiffLineMapDestroy(data->map) != RC_SUCCESS)
        REPORT_DESTROY("DiffLineMap", "LineProducerDestroy");
    // Freed last: the listener's context and the map pointer are both in here.
    delete data;
    return RC_SUCCESS;
}

RC BytesPerLineChanged(void *kindData)
{
    auto *data = static_cast<DiffData *>(kindData);
    RC rc = DiffLineMapSetWidth(data->map, data->layout->bytesPerLine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryLargestOffset(void *kindData, uint64_t *offset)
{
    RC rc = ByteViewQueryLength(*static_cast<DiffData *>(kindData)->view, offset);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryLineCount(void *kindData, uint64_t *count)
{
    RC rc = DiffLineMapQueryLineCount(static_cast<DiffData *>(kindData)->map, count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryLineRange(void *kindData, uint64_t row, BYTEARRAYRANGE *range, int32_t *byteCount)
{
    const auto *data = static_cast<DiffData *>(kindData);
    uint64_t position = 0, length = 0;
    // The start comes from the map and the length from the present view, which may have changed
    // since the comparison; the read range is worked out from both.
    RC rc = DiffLineMapQueryLine(data->map, row, data->side, &position, nullptr, nullptr);
    if (rc == RC_SUCCESS)
        rc = ByteViewQueryLength(*data->view, &length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return LineProducerQueryReadRange(data->layout, position, length, range, byteCount);
}

// An entry's bytes on this side and its display length, in bytes.
RC EntryColumns(Diff *diff, int32_t index, int side, uint64_t *own, uint64_t *display, int *attribute)
{
    DiffEntry *entry = nullptr;
    int32_t type = 0;
    // The lengths come in bits. With 24 bits on this side and a longest of 40, own becomes 3 and
    // display 5, which leaves two columns to fill.
    uint64_t first = 0, second = 0, longest = 0, sideBits = 0;
    RC rc = DiffQueryEntryByIndex(diff, index, &entry);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQueryType(entry, &type);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQueryLengths(entry, &first, &second);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQuerySideLength(entry, side, &sideBits);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQueryMaxLength(entry, &longest);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *own = sideBits / 8;
    *display = longest / 8;
    // The attribute depends on the two lengths and not on the side asked for, so both producers
    // class an entry alike. An entry empty on both sides that isn't equal counts as different.
    if (type == DIFF_ENTRY_EQUAL)
        *attribute = LINE_ATTRIBUTE_EQUAL;
    else if (first > 0 && second == 0)
        *attribute = LINE_ATTRIBUTE_DELETED;
    else if (first == 0 && second > 0)
        *attribute = LINE_ATTRIBUTE_INSERTED;
    else
        *attribute = LINE_ATTRIBUTE_DIFFERENT;
    return RC_SUCCESS;
}

RC FillLine(void *kindData, uint64_t row, LINE_PRODUCER_LINE *line)
{
    const auto *data = static_cast<DiffData *>(kindData);
    const LINE_PRODUCER_LAYOUT *layout = data->layout;
    const int32_t n = layout->bytesPerLine;
    if (n < 1)
        return FAIL(RC_INVALID_CONTEXT);
    Diff *diff = nullptr;
    int32_t entries = 0;
    RC rc = DiffLineMapQueryDiff(data->map, &diff);
    if (rc == RC_SUCCESS)
        rc = DiffQueryEntryCount(diff, &entries);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Without entries there is no row to lay out, and line is left as it was passed in.
    if (entries < 1)
        return RC_SUCCESS;
    int32_t i = 0;
    uint64_t offset = 0;
    // Gives the entry that the row starts in and how many of its columns earlier rows have used
    // up.
    rc = DiffLineMapQueryLine(data->map, row, data->side, nullptr, &i, &offset);
    uint64_t own = 0, display = 0;
    int attribute = LINE_ATTRIBUTE_NOT_MATCHED;
    if (rc == RC_SUCCESS)
        rc = EntryColumns(diff, i, data->side, &own, &display, &attribute);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Takes off the columns already shown. With own 10, display 16 and offset 4, 6 bytes and 6
    // filler columns remain; with offset 12, no bytes and 4 filler columns.
    own = own > offset ? own - offset : 0;
    uint64_t pad = display > own + offset ? display - own - offset : 0;

    auto *attributes = static_cast<int32_t *>(line->attributes.items);
    line->hasBytes = false;
    // Counts the bytes taken from line->bytes, while k counts columns. They part at the first
    // filler: after 3 bytes and 2 filler columns, column 5 shows byte 3.
    uint64_t b = 0;
    const uint64_t readable = line->bytes ? line->readRange.len : 0;
    for (int32_t k = 0; k < n; k++) {
        // Entries without columns take none.
        while (own == 0 && pad == 0) {
            // Past the last entry, the rest of the row becomes filler of exactly n - k columns, so
            // this loop isn't entered again for the row.
            if (++i < entries) {
                rc = EntryColumns(diff, i, data->side, &own, &display, &attribute);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                // Unsigned, so it relies on the entry's longest length being no less than this
                // side's.
                pad = display - own;
            } else {
                pad = static_cast<uint64_t>(n - k);
                attribute = LINE_ATTRIBUTE_NOT_MATCHED;
            }
        }
        // A side changed since its comparison may have fewer bytes than the map says.
        if (own > 0 && b < readable) {
            line->hasBytes = true;
            attributes[k] = attribute;
            LineProducerWriteHexColumn(layout, line, k, line->bytes + b);
            b++;
            own--;
        } else {
            // Filler is marked not matched whatever its entry's attribute. A column whose byte
            // can't be read looks the same but uses up own, so that the following entries keep
            // their columns.
            attributes[k] = LINE_ATTRIBUTE_NOT_MATCHED;
            LineProducerWriteHexColumn(layout, line, k, nullptr);
            if (own > 0)
                own--;
            else
                pad--;
        }
    }
    line->attributes.count = static_cast<uint32_t>(n);
    auto *text = static_cast<UCCHAR *>(line->text.items);
    // Each hex column takes three characters, so this is the blank right after the last one: index
    // 58 for an offset column of 10 and 16 bytes per row.
    text[layout->offsetColumnWidth + 3 * n] = u' ';
    if (line->hasBytes) {
        rc = LineProducerWriteOffsetColumn(row, layout, line);
        if (rc == RC_SUCCESS)
            rc = LineProducerWriteTextColumn(row, layout, data->view, line);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    // A row of filler alone has no offset to show. Both outer columns are blanked, because the
    // buffer would otherwise keep its former characters there, and the text still gets its full
    // length.
    std::fill(text, text + layout->offsetColumnWidth, u' ');
    std::fill(text + layout->textColumnStart, text + layout->textColumnStart + n, u' ');
    line->text.count = static_cast<uint32_t>(layout->textColumnStart + n);
    return RC_SUCCESS;
}

const LINE_PRODUCER_FUNCTIONS kDiffKind = {
    Create, ReleaseData, BytesPerLineChanged, QueryLargestOffset, QueryLineCount, FillLine, QueryLineRange,
};

} // namespace

// The map is shared by reference, so the caller keeps its own; side picks which half of the
// comparison this producer shows.
RC LineProducerCreateDiff(LineProducer **producer, ByteArray *array, StringFactory *factory, DiffLineMap *map,
                          int32_t side)
{
    DiffArgument argument{map, side};
    RC rc = LineProducerCreate(producer, &kDiffKind, &argument, array, factory);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
