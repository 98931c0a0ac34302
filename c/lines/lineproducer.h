// LineProducer: the text rows of a hex view over a ByteArray (offset column,
// hexadecimal column, text column and a colour class per byte column), plain
// or marked by a comparison.
#ifndef TRELLAN_LINEPRODUCER_H
#define TRELLAN_LINEPRODUCER_H

#include "array.h"
#include "qortypes.h"

#include <cstdint>

struct _LineProducer;
typedef struct _LineProducer LineProducer;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _ByteView;
typedef struct _ByteView ByteView;
struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _DiffLineMap;
typedef struct _DiffLineMap DiffLineMap;

typedef enum _LINE_ATTRIBUTE {
    LINE_ATTRIBUTE_EQUAL = 1,
    LINE_ATTRIBUTE_DIFFERENT = 2,
    LINE_ATTRIBUTE_INSERTED = 3,
    LINE_ATTRIBUTE_DELETED = 4,
    LINE_ATTRIBUTE_NOT_MATCHED = 5,
} LINE_ATTRIBUTE;

typedef enum _LINE_PRODUCER_CHANGE {
    LINE_PRODUCER_CHANGE_NONE = 0,
    LINE_PRODUCER_CHANGE_BYTES_PER_LINE = 2,
    LINE_PRODUCER_CHANGE_LINE_COUNT = 3,
    LINE_PRODUCER_CHANGE_OFFSET_WIDTH = 4,
    LINE_PRODUCER_CHANGE_APPEARANCE = 5,
} LINE_PRODUCER_CHANGE;

typedef enum _LINE_NUMBER_FORMAT {
    LINE_NUMBER_FORMAT_HEX = 0,
    LINE_NUMBER_FORMAT_DECIMAL = 1,
    LINE_NUMBER_FORMAT_OCTAL = 2,
    LINE_NUMBER_FORMAT_LINE_NUMBER = 3,
} LINE_NUMBER_FORMAT;

// The line handed to the view for one row; refilled by every LineProducerQueryLine.
typedef struct _LINE_PRODUCER_LINE {
    bool hasBytes;            // the row shows at least one byte of its array
    int32_t byteCount;        // array bytes that belong to the row
    BYTEARRAYRANGE readRange; // the row's first byte and the bytes read (with look-ahead)
    const uint8_t *bytes;     // the read range's bytes; null when nothing was read
    GROW_ARRAY attributes;    // int32 LINE_ATTRIBUTE per byte column; count 0 from the plain kind
    GROW_ARRAY text;          // UCCHAR units of the whole row
} LINE_PRODUCER_LINE;

// The settings the kinds read.
typedef struct _LINE_PRODUCER_LAYOUT {
    int32_t bytesPerLine;
    bool offsetPrefix;
    int32_t offsetFormat; // LINE_NUMBER_FORMAT
    const char *encoding; // canonical name kept by the StringFactory
    int32_t prefixWidth;
    int32_t offsetDigits;
    int32_t codepageType; // CODEPAGE_TYPE
    UCCHAR replacementChar;
    int32_t offsetColumnWidth; // prefix width + digits + 1
    int32_t textColumnStart;   // offset column width + 3 x bytes per line + 1
    LineProducer *producer;    // the producer the block belongs to
    StringFactory *factory;
    GROW_ARRAY *conversion; // UTF-16 buffer of the text column
} LINE_PRODUCER_LAYOUT;

// The operations of a kind of producer, in slot order.
typedef struct _LINE_PRODUCER_FUNCTIONS {
    RC (*create)(void **kindData, void *kindArgument, LINE_PRODUCER_LAYOUT *layout, ByteView **view);
    RC (*release)(void *kindData);
    RC (*bytesPerLineChanged)(void *kindData); // may be null
    RC (*queryLargestOffset)(void *kindData, uint64_t *offset);
    RC (*queryLineCount)(void *kindData, uint64_t *count);
    RC (*fillLine)(void *kindData, uint64_t row, LINE_PRODUCER_LINE *line);
    RC (*queryLineRange)(void *kindData, uint64_t row, BYTEARRAYRANGE *range, int32_t *byteCount);
} LINE_PRODUCER_FUNCTIONS;

typedef RC (*FNLINEPRODUCERCHANGE)(LineProducer *producer, void *context, int code);

RC LineProducerCreate(LineProducer **producer, const LINE_PRODUCER_FUNCTIONS *kind, void *kindArgument,
                      ByteArray *array, StringFactory *factory);
// A plain producer: the array row by row.
RC LineProducerCreateSimple(LineProducer **producer, ByteArray *array, StringFactory *factory);
// A comparison producer: one side (0 reference, 1 candidate) aligned by the map.
RC LineProducerCreateDiff(LineProducer **producer, ByteArray *array, StringFactory *factory, DiffLineMap *map,
                          int32_t side);
RC LineProducerCreateReference(LineProducer **out, LineProducer *producer);
RC LineProducerDestroy(LineProducer *producer);

// The line of a row below the line count; valid until the next query.
RC LineProducerQueryLine(LineProducer *producer, uint64_t row, LINE_PRODUCER_LINE **line);
RC LineProducerQueryLineCount(LineProducer *producer, uint64_t *count);
RC LineProducerQueryBytesPerLine(LineProducer *producer, int32_t *bytesPerLine);
RC LineProducerSetBytesPerLine(LineProducer *producer, int32_t bytesPerLine);
// Prefix width + offset digits, without the separating blank.
RC LineProducerQueryOffsetColumnWidth(LineProducer *producer, int32_t *width);
RC LineProducerSetReplacementChar(LineProducer *producer, UCCHAR replacement);
RC LineProducerSetEncoding(LineProducer *producer, const char *encoding);
RC LineProducerSetOffsetFormat(LineProducer *producer, int32_t format);
RC LineProducerSetOffsetPrefix(LineProducer *producer, bool shown);

RC LineProducerAddListener(LineProducer *producer, FNLINEPRODUCERCHANGE callback, void *context);
RC LineProducerRemoveListener(LineProducer *producer, FNLINEPRODUCERCHANGE callback, void *context);

// The writers shared by the kinds' fill operation.
RC LineProducerWriteOffsetColumn(uint64_t row, const LINE_PRODUCER_LAYOUT *layout, LINE_PRODUCER_LINE *line);
RC LineProducerWriteTextColumn(uint64_t row, const LINE_PRODUCER_LAYOUT *layout, ByteView **view,
                               LINE_PRODUCER_LINE *line);
// The read range and byte count of a row that starts at position on a side
// of length bytes: the bytes per line plus the look-ahead of the encoding.
RC LineProducerQueryReadRange(const LINE_PRODUCER_LAYOUT *layout, uint64_t position, uint64_t length,
                              BYTEARRAYRANGE *range, int32_t *byteCount);
// Byte column k of the hexadecimal column: two digits and a blank, or three
// blanks for no byte.
void LineProducerWriteHexColumn(const LINE_PRODUCER_LAYOUT *layout, LINE_PRODUCER_LINE *line, int32_t column,
                                const uint8_t *byte);
// Tells the producer's listeners a LINE_PRODUCER_CHANGE code.
RC LineProducerNotify(LineProducer *producer, int code);

#endif
