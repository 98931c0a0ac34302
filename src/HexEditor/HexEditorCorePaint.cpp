// HexEditorCore: painting the view and its column header through the
// engine's primitives.
#include "HexEditor/HexEditorCore.h"

#include "bytearray.h"
#include "element.h"
#include "results.h"
#include "stringfactory.h"
#include "structure.h"

#include <algorithm>
#include <cmath>

namespace {

// The comparison is exact and a null colour is not white. paintResults uses it to leave out white
// fills, which would cover the column shading.
bool IsWhite(const RGBCOLOR *color)
{
    return color && color->red == 1.0f && color->green == 1.0f && color->blue == 1.0f;
}

} // namespace

HexEditorCore::Shape HexEditorCore::hexShape() const
{
    // One blank after each byte and two digits per byte, so byte column 5 starts 5 * 2 + 5 = 15
    // characters from the origin. The origin lies about half a character to the left, which
    // centres the frame on the blanks.
    return Shape{1, 2, 1.0, hexX() + 1 - charWidth_ / 2};
}

HexEditorCore::Shape HexEditorCore::structureShape() const
{
    // The same grid as hexShape without the inset, so a structure's frame lies one unit outside an
    // element's frame on every side and the two stay distinguishable.
    return Shape{1, 2, 0.0, hexX() - charWidth_ / 2};
}

HexEditorCore::Shape HexEditorCore::textShape() const
{
    // The text column has one character per byte and no blanks; a group size of 0 switches the
    // grouping off.
    return Shape{0, 1, 0.0, textX()};
}

double HexEditorCore::clampY(double y) const
{
    // The band is set by paint for the rectangle being painted, so drawRangeShape must not be used
    // before paint has set it.
    return std::min(std::max(y, bandTop_), bandBottom_);
}

// The outline of a byte range over whole lines: a first partial line, full
// lines and a last partial line.  Its y values are kept inside a band a little
// larger than the painted rectangle: the outline is y-monotone, so clamping
// cuts it exactly at the band, keeps its visible part unchanged and keeps every
// coordinate small, whatever the range's length and position.
void HexEditorCore::drawRangeShape(const BYTEARRAYRANGE &range, const Shape &shape, const RGBCOLOR *stroke,
                                   const RGBCOLOR *fill)
{
    // An empty range has no last byte: the - 1 below would wrap around. A line width of zero would
    // divide by zero.
    if (range.len == 0 || bytesPerLine_ <= 0)
        return;
    const uint64_t b = static_cast<uint64_t>(bytesPerLine_);
    const uint64_t first = range.pos, last = range.pos + range.len - 1;
    const uint64_t firstLine = first / b, lastLine = last / b;
    const uint64_t firstCol = first % b, lastCol = last % b;
    const double o = shape.inset, lh = lineHeight_, yo = paintTop_;
    // Gives the left edge of a byte column. Called with lastCol + 1 it gives the right edge of the
    // last byte, including the blank after it in the hex column.
    auto x = [&](uint64_t col) {
        const uint64_t groups = shape.groupSize ? col / static_cast<uint64_t>(shape.groupSize) : 0;
        return shape.xOrigin + static_cast<double>(shape.cellsPerByte * col + groups) * charWidth_;
    };

    beginPath();
    // Both values are relative to the top of the painted rectangle, since paint has moved the
    // origin there. The inset shrinks the shape at the top and the bottom.
    const double topY = clampY(static_cast<double>(firstLine) * lh + o - yo);
    const double bottomY = clampY(static_cast<double>(lastLine + 1) * lh - o - 1 - yo);
    moveTo(x(firstCol), topY);
    double e;
    if (firstLine != lastLine) {
        const uint64_t groups = shape.groupSize ? b / static_cast<uint64_t>(shape.groupSize) : 0;
        // The right edge of a full line: 16 bytes in the hex column take 16 * 2 + 16 = 48
        // characters.
        const double r = shape.xOrigin + static_cast<double>(b * shape.cellsPerByte + groups) * charWidth_ - 2 * o + 1;
        lineTo(r, topY);
        // A last line that ends early needs a step inwards on the right. If it is full, the right
        // side runs straight down to the bottom.
        if (lastCol != b - 1) {
            const double lastTop = clampY(static_cast<double>(lastLine) * lh + o - yo);
            lineTo(r, lastTop);
            e = x(lastCol + 1) - 2 * o + 1;
            lineTo(e, lastTop);
        } else {
            e = r;
        }
        lineTo(e, bottomY);
        lineTo(shape.xOrigin, bottomY);
        // A first line that starts late needs the matching step on the left. When it starts in
        // column 0, closing the path already gives a straight left side.
        if (firstCol != 0) {
            const double step = clampY(static_cast<double>(firstLine + 1) * lh - o - yo);
            lineTo(shape.xOrigin, step);
            lineTo(x(firstCol), step);
        }
    } else {
        e = x(lastCol + 1) - 2 * o + 1;
        lineTo(e, topY);
        lineTo(e, bottomY);
        lineTo(x(firstCol), bottomY);
    }
    closePath();
    // The fill comes first so that it does not cover the inner half of the stroke.
    if (fill)
        fillPath(*fill);
    if (stroke)
        strokePath(*stroke);
}

void HexEditorCore::paint(const HexRect &rect)
{
    // Every return below has to call endTextDrawing first, so that the begin made here stays
    // paired.
    beginTextDrawing();
    // Only y is moved. From here on y = 0 is the top of the painted rectangle, and document
    // positions are drawn at their y minus paintTop_.
    translate(HexPoint{0, rect.y});
    const double top = static_cast<double>(scrollY_) + rect.y;
    paintTop_ = top;
    // Two lines of margin keep the edges made by clamping outside the rectangle, where they do not
    // show up as false borders.
    bandTop_ = -2 * lineHeight_;
    bandBottom_ = rect.height + 2 * lineHeight_;
    const uint64_t firstLine = top > 0 ? static_cast<uint64_t>(top / lineHeight_) : 0;

    // The background is laid in two parts that meet in the middle of the gap between offsets and
    // hex digits. Without a byte view these two fills are all that is painted.
    const double offsetArea = leftMargin_ + offsetColumnWidth_ + offsetGap_ / 2;
    fillRect(HexRect{0, 0, offsetArea, rect.height}, lineOffsetColor_);
    fillRect(HexRect{offsetArea, 0, offsetGap_ / 2 + hexColumnWidth_ + textGap_ + textColumnWidth_ + textGap_ / 2,
                     rect.height},
             backgroundColor_);
    if (!byteView_) {
        endTextDrawing();
        return;
    }
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewQueryLength(byteView_, &length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        endTextDrawing();
        return;
    }
    if (length > 0 && bytesPerLine_ > 0) {
        const uint64_t lines = lineCount();
        visibleLineCount_ = static_cast<uint64_t>(rect.height / lineHeight_ + 2);
        const uint64_t b = static_cast<uint64_t>(bytesPerLine_);
        // No more lines than the file has, counting a partial last one: 33 bytes at 16 per line
        // make 3.
        visibleLineCount_ = std::min(visibleLineCount_, length / b + (length % b ? 1 : 0));
        // Lines past the producer's last line have nothing to show.
        const uint64_t shownLines =
            firstLine < lines ? std::min(visibleLineCount_, lines - firstLine) : 0;
        paintShading(firstLine, shownLines, rect.height);

        BYTEARRAYRANGE painted{firstLine * b, 0};
        // For these two kinds of code page the range runs a few bytes past the last visible line,
        // where a character begun on that line may continue.
        uint64_t span = b * visibleLineCount_;
        const int type = codepageType();
        if (type == CODEPAGE_TYPE_UTF8)
            span += 6;
        else if (type == CODEPAGE_TYPE_TWO_BYTE_UNITS)
            span += 1;
        // The length stays 0 when the first line lies past the end of the data, and the helpers
        // below then draw nothing. The test also keeps the subtraction from wrapping.
        if (painted.pos < length)
            painted.len = std::min(span, length - painted.pos);

        // The order decides what covers what: selection fills lie at the bottom, then results and
        // search hits, then the selection outlines, which stay visible above both. The text comes
        // last so that no fill hides it.
        paintSelections(painted, false);
        paintResults(painted);
        paintSearchHits(painted);
        paintSelections(painted, true);
        paintLines(firstLine, shownLines);
    }
    // Outside the length test, because an empty file has a caret as well.
    if (!caretRect_.isEmpty()) {
        HexRect caret = caretRect_;
        // The caret goes from document to view coordinates, is cut to the painted rectangle, and
        // is then made relative to its top like everything else drawn here.
        caret.y -= static_cast<double>(scrollY_);
        caret = caret.intersected(rect);
        if (!caret.isEmpty()) {
            caret.y -= rect.y;
            fillRect(caret, caretColor_);
        }
    }
    endTextDrawing();
}

void HexEditorCore::paintShading(uint64_t firstLine, uint64_t lines, double rectHeight)
{
    const double x = hexX() - offsetGap_ / 2;
    // Without byte groups the odd lines are shaded. The line number in the file decides, not the
    // place on screen, so the stripes move with the content when scrolling.
    if (bytesPerColumn_ < 2) {
        for (uint64_t line = firstLine; line < firstLine + lines; line++)
            if (line % 2 == 1)
                fillRect(HexRect{x, static_cast<double>(line) * lineHeight_ - paintTop_, hexColumnWidth_, lineHeight_},
                         lineColor_);
        return;
    }
    const double right = hexX() + hexColumnWidth_;
    // Every second group is shaded, starting with the second: with 4 bytes per group and 16 per
    // line, the groups at bytes 4 and 12.
    for (int k = bytesPerColumn_; k < bytesPerLine_; k += 2 * bytesPerColumn_) {
        const double left = x + 3.0 * k * charWidth_;
        // The last group may be incomplete: with groups of 8 and 12 bytes per line, the one at
        // byte 8 is cut at the column's right edge.
        const double width = std::min(3.0 * bytesPerColumn_ * charWidth_, right - left);
        if (width > 0)
            fillRect(HexRect{left, 0, width, rectHeight}, lineColor_);
    }
}

// Paint calls this twice, first for the fills and later for the outlines, so that results and
// search hits can be drawn between the two.
void HexEditorCore::paintSelections(const BYTEARRAYRANGE &painted, bool strokes)
{
    if (painted.len == 0)
        return;
    const uint64_t paintedEnd = painted.pos + painted.len;
    const bool textShown = isTextColumnShown();
    // A half-typed byte in insert mode has no selection around it: it is
    // marked on its own.
    const int64_t cursor = selectionManager_->cursorPosition();
    if (!strokes && pendingNibble_ && selectionManager_->selectionCount() == 0 && cursor >= 0 &&
        static_cast<uint64_t>(cursor) >= painted.pos && static_cast<uint64_t>(cursor) < paintedEnd)
        drawRangeShape(BYTEARRAYRANGE{static_cast<uint64_t>(cursor), 1}, hexShape(), nullptr, &pendingInputColor_);
    for (const Selection *s : selectionManager_->selections()) {
        if (s->start() < 0 || s->end() < 0)
            continue;
        const uint64_t start = static_cast<uint64_t>(s->start()), end = static_cast<uint64_t>(s->end());
        // Selection ends are inclusive and paintedEnd is exclusive, hence the different
        // comparisons.
        if (end < painted.pos || start >= paintedEnd)
            continue;
        // The whole range is passed on, even if it reaches far outside the view; drawRangeShape
        // limits the coordinates.
        const BYTEARRAYRANGE range{start, end - start + 1};
        if (!strokes) {
            const RGBCOLOR *hexFill, *textFill;
            // The column that takes the input gets the main colours and the other one the
            // secondary colours, so the user sees where typing goes.
            if (!textColumnActive_) {
                hexFill = pendingNibble_ ? &pendingInputColor_ : &mainSelectionFillColor_;
                textFill = &secondarySelectionFillColor_;
            } else {
                hexFill = &secondarySelectionFillColor_;
                textFill = composing_ ? &secondarySelectionFillColor_ : &mainSelectionFillColor_;
            }
            drawRangeShape(range, hexShape(), nullptr, hexFill);
            if (textShown)
                drawRangeShape(range, textShape(), nullptr, textFill);
        } else if (!textColumnActive_) {
            // The pending colour is filled again in the outline pass, because results and search
            // hits have been painted over the first fill.
            drawRangeShape(range, hexShape(), &mainSelectionStrokeColor_,
                           pendingNibble_ ? &pendingInputColor_ : nullptr);
            if (textShown)
                drawRangeShape(range, textShape(), &secondarySelectionStrokeColor_, nullptr);
        } else {
            drawRangeShape(range, hexShape(), &secondarySelectionStrokeColor_, nullptr);
            if (textShown)
                drawRangeShape(range, textShape(), &mainSelectionStrokeColor_,
                               composing_ ? &pendingInputColor_ : nullptr);
        }
    }
}

void HexEditorCore::paintResults(const BYTEARRAYRANGE &painted)
{
    if (!results_ || painted.len == 0)
        return;
    HPARSINGRESULT result = nullptr;
    int64_t index = 0, count = 0;
    bool found = false;
    // The lookup wants a position in bits, hence the factor 8, while the starts and lengths read
    // below are compared as bytes.
    RC rc = ResultsQueryResultAtPosition(results_, painted.pos * 8, &result, &index, &found);
    if (rc == RC_SUCCESS)
        rc = ResultsQueryResultCount(results_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Without a result at the first byte the walk still starts there: results
    // further down the view are painted even when the top line is a gap.
    const uint64_t paintedEnd = painted.pos + painted.len;
    for (int64_t i = std::max<int64_t>(index, 0); i < count; i++) {
        int64_t start = 0, length = 0;
        RESULT_TYPE type = RESULT_MULTI;
        rc = ResultsQueryResultByIndex(results_, i, &result);
        if (rc == RC_SUCCESS)
            rc = ResultQueryStart(result, &start);
        if (rc == RC_SUCCESS)
            rc = ResultQueryLength(result, &length);
        if (rc == RC_SUCCESS)
            rc = ResultQueryType(result, &type);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // Stopping at the first result beyond the view relies on the results being ordered by
        // their start.
        if (start < 0 || static_cast<uint64_t>(start) > paintedEnd)
            break;
        // A result that ends before the view is passed over, not taken as the end of the walk: one
        // further on may still be visible.
        if (length <= 0 || static_cast<uint64_t>(start + length) <= painted.pos)
            continue;
        const RGBCOLOR *stroke = nullptr, *fill = nullptr;
        bool structure = false;
        // The start and end entries of a structure both use the structure's colours and its wider
        // frame. Elements use their own colours and the narrower frame, and other kinds of result
        // are not drawn.
        if (type == RESULT_STRUCTURE_START_TYPE || type == RESULT_STRUCTURE_END_TYPE) {
            HSTRUCTURE st = nullptr;
            rc = ResultQueryStructure(result, &st, nullptr);
            if (rc == RC_SUCCESS)
                rc = StructureQueryStrokeColor(st, &stroke);
            if (rc == RC_SUCCESS)
                rc = StructureQueryFillColor(st, &fill);
            structure = true;
        } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            StructureElement *element = nullptr;
            rc = ResultQueryStructureElement(result, &element, nullptr, nullptr);
            if (rc == RC_SUCCESS)
                rc = StructureElementQueryStrokeColor(element, &stroke);
            if (rc == RC_SUCCESS)
                rc = StructureElementQueryFillColor(element, &fill);
        } else {
            continue;
        }
        // A failed query ends the painting of results, but what was drawn so far stays and paint
        // goes on with the search hits.
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        if (IsWhite(fill))
            fill = nullptr;
        drawRangeShape(BYTEARRAYRANGE{static_cast<uint64_t>(start), static_cast<uint64_t>(length)},
                           structure ? structureShape() : hexShape(), stroke, fill);
    }
}

void HexEditorCore::paintSearchHits(const BYTEARRAYRANGE &painted)
{
    if (!searchHits_ || painted.len == 0)
        return;
    uint64_t key = painted.pos;
    void *value = nullptr;
    uint32_t index = 0, count = 0;
    bool found = false;
    // The hits are looked up by start position, so the walk begins near the view and does not pass
    // through all hits before it.
    RC rc = SortcolQueryByKey(searchHits_, &key, &value, &index, &found);
    if (rc == RC_SUCCESS)
        rc = SortcolQueryCount(searchHits_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // A hit that starts above the view may reach into it.
    if (!found && index > 0)
        index--;
    const uint64_t paintedEnd = painted.pos + painted.len;
    const bool textShown = isTextColumnShown();
    for (uint32_t i = index; i < count; i++) {
        rc = SortcolQueryByIndex(searchHits_, i, &value);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        const auto *hit = static_cast<const BYTEARRAYRANGE *>(value);
        if (!hit)
            continue;
        // The hits are keyed by position, so the first one starting past the view ends the walk.
        if (hit->pos >= paintedEnd)
            break;
        // The hit included by stepping back may end before the view: position 10, length 4 ends at
        // 14 and is skipped when the view starts at 14.
        if (hit->len == 0 || hit->pos + hit->len <= painted.pos)
            continue;
        drawRangeShape(*hit, hexShape(), nullptr, &searchHighlightColor_);
        if (textShown)
            drawRangeShape(*hit, textShape(), nullptr, &searchHighlightColor_);
    }
}

void HexEditorCore::paintAttributeRuns(const LINE_PRODUCER_LINE &line, double y)
{
    const auto *attributes = static_cast<const int32_t *>(line.attributes.items);
    const uint32_t n = line.attributes.count;
    const bool textShown = isTextColumnShown();
    for (uint32_t i = 0; i < n;) {
        // Neighbouring bytes with the same attribute share one rectangle: the values 0, 0, 1, 1, 1
        // give one run of two and one of three. As j starts at i + 1, each pass moves on by at
        // least one byte.
        uint32_t j = i + 1;
        while (j < n && attributes[j] == attributes[i])
            j++;
        const RGBCOLOR *color;
        switch (attributes[i]) {
        case LINE_ATTRIBUTE_EQUAL:
            color = &diffEqualColor_;
            break;
        case LINE_ATTRIBUTE_DIFFERENT:
            color = &diffDifferentColor_;
            break;
        case LINE_ATTRIBUTE_INSERTED:
            color = &diffInsertedColor_;
            break;
        case LINE_ATTRIBUTE_DELETED:
            color = &diffDeletedColor_;
            break;
        default:
            color = &diffNotMatchedColor_;
            break;
        }
        const double runs = j - i;
        // The left edge and the width are rounded up to whole units. The rectangle starts half a
        // gap before the digits, like the shading of the hex column.
        fillRect(HexRect{std::ceil(hexX() - offsetGap_ / 2 + 3.0 * i * charWidth_), y,
                         std::ceil(3 * runs * charWidth_), lineHeight_},
                 *color);
        if (textShown)
            fillRect(HexRect{std::ceil(textX() + i * charWidth_), y, std::ceil(runs * charWidth_), lineHeight_},
                     *color);
        i = j;
    }
}

void HexEditorCore::paintLines(uint64_t firstLine, uint64_t lines)
{
    if (!lineProducer_)
        return;
    setPenColor(textColor_);
    // A hidden text column is not drawn past the hex column either.
    const uint32_t hexEnd = static_cast<uint32_t>(offsetWidthChars_ + 1 + 3 * bytesPerLine_);
    const bool textShown = isTextColumnShown();
    for (uint64_t line = firstLine; line < firstLine + lines; line++) {
        LINE_PRODUCER_LINE *current = nullptr;
        RC rc = LineProducerQueryLine(lineProducer_, line, &current);
        // A line that cannot be produced ends the painting of text; the lines above it are already
        // drawn.
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        if (current->text.count == 0)
            continue;
        const double y = static_cast<double>(line) * lineHeight_ - paintTop_;
        // The difference colours go down before the line's text, which would otherwise be covered
        // by them.
        if (current->attributes.count > 0)
            paintAttributeRuns(*current, y);
        const uint32_t count = textShown ? current->text.count : std::min(current->text.count, hexEnd);
        // Offset, hex digits and text form one string drawn from the left margin, so the columns
        // line up only if the widths used for the shapes match this string.
        drawText(HexPoint{leftMargin_, y + textOffsetY_}, static_cast<const UCCHAR *>(current->text.items), count);
    }
}

void HexEditorCore::paintHeader(const HexRect &rect, double headerHeight)
{
    beginTextDrawing();
    fillRect(rect, backgroundColor_);
    const int n = bytesPerLine_ > 0 ? bytesPerLine_ : 0;
    // More than is filled below: 8 offset characters and 16 bytes per line reserve 17 * 4 + 9 = 77
    // units, and 9 + 48 = 57 are written. The writes have no bounds check, so changes to the loops
    // must keep to this size.
    const uint32_t needed = static_cast<uint32_t>((n + 1) * 4 + offsetWidthChars_ + 1);
    RC rc = GrowArrayReserve(&scratch_, needed);
    if (rc != RC_SUCCESS) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        endTextDrawing();
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    auto *units = static_cast<UCCHAR *>(scratch_.items);
    uint32_t count = 0;
    // The <= gives one blank more than the offset width, matching the blank between offset and hex
    // digits, so each number stands above its byte column.
    for (int k = 0; k <= offsetWidthChars_; k++)
        units[count++] = u' ';
    for (int k = 0; k < n; k++) {
        // Column 26 is shown as 1A. Two digits are all there is, so column 256 would show 00
        // again.
        units[count++] = static_cast<UCCHAR>(digits[(k >> 4) & 15]);
        units[count++] = static_cast<UCCHAR>(digits[k & 15]);
        units[count++] = u' ';
    }
    scratch_.count = count;
    setPenColor(textColor_);
    // Dividing by 1.3 and not by 2 sets the text below the middle: a header 30 high with a font 17
    // high gives y = 10, where the middle would be 6.5.
    drawText(HexPoint{leftMargin_, (headerHeight - fontHeight_) / 1.3}, units, count);
    endTextDrawing();
}
