// HexEditorCore: attachments, settings, layout, scrolling and the change
// callbacks of the core objects it shows.
#include "HexEditor/HexEditorCore.h"

#include "bytearray.h"
#include "results.h"
#include "stringfactory.h"

#include <algorithm>
#include <cmath>

// Rectangles that merely touch have no common area: x 0 with width 10 against x 10 gives left =
// right = 10, hence an empty result.
HexRect HexRect::intersected(const HexRect &other) const
{
    const double left = std::max(x, other.x), top = std::max(y, other.y);
    const double right = std::min(x + width, other.x + other.width);
    const double bottom = std::min(y + height, other.y + other.height);
    if (right <= left || bottom <= top)
        return HexRect{};
    return HexRect{left, top, right - left, bottom - top};
}

// An empty rectangle is left out of the union; its position would otherwise stretch the result.
HexRect HexRect::united(const HexRect &other) const
{
    if (isEmpty())
        return other;
    if (other.isEmpty())
        return *this;
    const double left = std::min(x, other.x), top = std::min(y, other.y);
    const double right = std::max(x + width, other.x + other.width);
    const double bottom = std::max(y + height, other.y + other.height);
    return HexRect{left, top, right - left, bottom - top};
}

HexEditorCore::HexEditorCore(SelectionManager *selectionManager) : selectionManager_(selectionManager)
{
    GrowArrayInit(&scratch_, sizeof(UCCHAR), nullptr);
    RC rc = StringFactoryCreate(&stringFactory_, nullptr, 0);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Left null on failure; codepageType then answers 0.
        stringFactory_ = nullptr;
    }
}

HexEditorCore::~HexEditorCore()
{
    // The owner detaches the byte array first; whatever is left goes here.
    if (lineProducer_) {
        // The listener was registered with this object as its context, so it goes before the
        // producer is released and before the object is gone.
        LineProducerRemoveListener(lineProducer_, lineProducerChanged, this);
        if (LineProducerDestroy(lineProducer_) != RC_SUCCESS)
            REPORT_DESTROY("LineProducer", "~HexEditorCore");
    }
    if (byteArray_) {
        ByteArrayRemoveChangeCallback(byteArray_, byteArrayChanged, this);
        // The view was made on the byte array and is destroyed before the array's reference is
        // given up.
        if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS)
            REPORT_DESTROY("ByteView", "~HexEditorCore");
        if (ByteArrayDestroy(byteArray_) != RC_SUCCESS)
            REPORT_DESTROY("ByteArray", "~HexEditorCore");
    }
    if (results_ && ResultsDestroy(results_) != RC_SUCCESS)
        REPORT_DESTROY("Results", "~HexEditorCore");
    GrowArrayEmpty(&scratch_);
    if (searchHits_ && SortcolDestroy(searchHits_) != RC_SUCCESS)
        REPORT_DESTROY("Sortcol", "~HexEditorCore");
    if (stringFactory_ && StringFactoryDestroy(stringFactory_) != RC_SUCCESS)
        REPORT_DESTROY("StringFactory", "~HexEditorCore");
}

// ------------------------------------------------------------ observer

void HexEditorCore::cursorPositionChanged(int64_t)
{
    update();
}

void HexEditorCore::caretPositionChanged(int64_t)
{
    update();
}

void HexEditorCore::refreshView()
{
    update();
}

void HexEditorCore::selectionCreated()
{
    updateCaret();
    update();
}

bool HexEditorCore::isPositionValid(int64_t position)
{
    return position >= 0 && static_cast<uint64_t>(position) < fileSize_;
}

void HexEditorCore::selectionChanged(Selection *)
{
    // A half-entered byte belongs to the place where it was begun, so a changed selection drops
    // it.
    pendingNibble_ = false;
    update();
}

// --------------------------------------------------------- attachments

void HexEditorCore::setByteArray(ByteArray *array)
{
    // The old array is let go in the order callback, view, reference, so that no change can arrive
    // while the parts are being taken down. This happens before the new reference is taken.
    if (byteArray_) {
        RC rc = ByteArrayRemoveChangeCallback(byteArray_, byteArrayChanged, this);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS)
            REPORT_DESTROY("ByteView", "setByteArray");
        byteView_ = nullptr;
        if (ByteArrayDestroy(byteArray_) != RC_SUCCESS)
            REPORT_DESTROY("ByteArray", "setByteArray");
        byteArray_ = nullptr;
    }
    if (array) {
        RC rc = ByteArrayCreateReference(&byteArray_, array);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            byteArray_ = nullptr;
        }
    }
    if (byteArray_) {
        RC rc = ByteArrayAddChangeCallback(byteArray_, byteArrayChanged, this);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // updateFileSize acts on a changed length alone. When both arrays are equally long, the
        // calls at the end of this method still bring the layout up to date.
        updateFileSize();
        rc = ByteViewCreate(&byteView_, byteArray_);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            byteView_ = nullptr;
        }
    } else {
        fileSize_ = 0;
        updateColumnWidths();
    }
    // Told in every case, also after detaching or when the reference could not be made, so that
    // the cursor is checked against the size now shown.
    selectionManager_->setFileSize(static_cast<int64_t>(fileSize_));
    applyLineProducerSettings();
    updateLayout();
    update();
}

void HexEditorCore::setLineProducer(LineProducer *producer)
{
    if (lineProducer_) {
        RC rc = LineProducerRemoveListener(lineProducer_, lineProducerChanged, this);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        if (LineProducerDestroy(lineProducer_) != RC_SUCCESS)
            REPORT_DESTROY("LineProducer", "setLineProducer");
        lineProducer_ = nullptr;
    }
    if (producer) {
        RC rc = LineProducerCreateReference(&lineProducer_, producer);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            lineProducer_ = nullptr;
        }
    }
    if (lineProducer_) {
        // The stored settings go in before the listener is added, so these calls do not come back
        // through lineProducerChanged. The first failure skips the remaining ones.
        RC rc = LineProducerSetOffsetPrefix(lineProducer_, displayPrefix_);
        if (rc == RC_SUCCESS)
            rc = LineProducerSetEncoding(lineProducer_, encodingName_.c_str());
        // When the view does not control the count, the producer keeps its own, and
        // updateBytesPerLine below takes it over.
        if (rc == RC_SUCCESS && viewControlsBytesPerLine_)
            rc = LineProducerSetBytesPerLine(lineProducer_, bytesPerLine_);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        rc = LineProducerAddListener(lineProducer_, lineProducerChanged, this);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // The offset column has to be measured first: the number of bytes that fit is worked out
        // from the room it leaves.
        applyLineProducerSettings();
        updateBytesPerLine();
    }
    updateLayout();
    update();
}

void HexEditorCore::setResults(HPARSINGRESULTS results)
{
    // Compared after the swap, because both attaching and removing results can change whether the
    // text column shows.
    const bool wasHidden = isTextColumnHidden();
    if (results_ && ResultsDestroy(results_) != RC_SUCCESS)
        REPORT_DESTROY("Results", "setResults");
    results_ = nullptr;
    if (results) {
        RC rc = ResultsCreateReference(&results_, results);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            results_ = nullptr;
        }
    }
    // Results may hide the text column: the columns follow at once.
    if (wasHidden != isTextColumnHidden()) {
        updateColumnWidths();
        updateBytesPerLine();
    }
}

// Takes a reference of its own, released by the next call or by the destructor; null just removes
// the hits.
void HexEditorCore::setSearchHits(HSORTCOL hits)
{
    if (searchHits_ && SortcolDestroy(searchHits_) != RC_SUCCESS)
        REPORT_DESTROY("Sortcol", "setSearchHits");
    searchHits_ = nullptr;
    if (hits) {
        RC rc = SortcolCreateReference(&searchHits_, hits);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            searchHits_ = nullptr;
        }
    }
}

// ------------------------------------------------------------ settings

void HexEditorCore::setColor(RGBCOLOR &slot, const RGBCOLOR &color)
{
    slot = color;
    update();
}

void HexEditorCore::setBytesPerLine(int bytesPerLine)
{
    // The same count again ends here, which also stops updateBytesPerLine and this method from
    // going round in circles.
    if (bytesPerLine <= 0 || bytesPerLine == bytesPerLine_) {
        setViewMinimumWidth(0);
        return;
    }
    // Keep the byte at the top of the view at the top.
    const int64_t topByte = static_cast<int64_t>(static_cast<double>(scrollY_) / lineHeight_ * bytesPerLine_);
    const int64_t newScroll = static_cast<int64_t>(static_cast<double>(topByte / bytesPerLine) * lineHeight_);
    bytesPerLine_ = bytesPerLine;
    selectionManager_->setBytesPerLine(bytesPerLine);
    if (lineProducer_ && viewControlsBytesPerLine_) {
        // While this is set, lineProducerChanged ignores the producer's notice of the new count,
        // since the steps below already deal with it.
        settingBytesPerLine_ = true;
        RC rc = LineProducerSetBytesPerLine(lineProducer_, bytesPerLine);
        settingBytesPerLine_ = false;
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    applyLineProducerSettings();
    updateColumnWidths();
    // The total height must be renewed before setScrollY, which limits the target by it; with the
    // old height a valid position could be cut short.
    updateLayout();
    setScrollY(newScroll, false);
    // The header numbers the byte columns: it follows every change of their count.
    linePropertiesChanged();
    update();
}

void HexEditorCore::setBytesPerLineFixed(bool fixed)
{
    if (fixed == bytesPerLineFixed_)
        return;
    bytesPerLineFixed_ = fixed;
    // Letting go of the fixed count fits the view's width at once. Fixing it keeps the count in
    // use, so no layout is needed.
    if (!fixed) {
        updateBytesPerLine();
        updateLayout();
    }
    update();
}

void HexEditorCore::setBytesPerColumn(int bytesPerColumn)
{
    // The column widths do not depend on this grouping, so a repaint is enough.
    bytesPerColumn_ = bytesPerColumn;
    update();
}

void HexEditorCore::setLineNumberFormat(int format)
{
    if (format == lineNumberFormat_)
        return;
    lineNumberFormat_ = format;
    if (lineProducer_) {
        RC rc = LineProducerSetOffsetFormat(lineProducer_, format);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    // Another format may need more or fewer characters, so the offset column is measured again
    // before the layout.
    applyLineProducerSettings();
    updateLayout();
    update();
}

void HexEditorCore::setDisplayPrefix(bool displayPrefix)
{
    displayPrefix_ = displayPrefix;
    if (lineProducer_) {
        RC rc = LineProducerSetOffsetPrefix(lineProducer_, displayPrefix);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    applyLineProducerSettings();
    updateLayout();
    update();
}

void HexEditorCore::setDisplayTextWithResults(bool displayTextWithResults)
{
    const bool wasHidden = isTextColumnHidden();
    displayTextWithResults_ = displayTextWithResults;
    // The widths are worked out again just when the column appears or disappears; without results
    // the setting has no effect on it.
    if (wasHidden != isTextColumnHidden()) {
        updateColumnWidths();
        updateBytesPerLine();
    }
    updateLayout();
    update();
}

void HexEditorCore::setEncoding(const char *encodingName)
{
    if (!encodingName)
        return;
    // Kept even without a line producer: the next one attached receives it, and codepageType looks
    // it up.
    encodingName_ = encodingName;
    if (lineProducer_) {
        RC rc = LineProducerSetEncoding(lineProducer_, encodingName);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    update();
}

void HexEditorCore::setCharWidth(double width)
{
    charWidth_ = width;
    // The gap after the offsets is one character wide and must be set before updateBytesPerLine,
    // which subtracts it from the room.
    offsetGap_ = width;
    // Every column is measured in characters: all of them follow the font.
    applyLineProducerSettings();
    updateColumnWidths();
    updateBytesPerLine();
    updateLayout();
}

void HexEditorCore::setFontHeight(double height)
{
    fontHeight_ = height;
    textOffsetY_ = static_cast<int>(lineHeight_ - height + linePadding_);
}

void HexEditorCore::setLineSpacing(double spacing)
{
    lineHeight_ = spacing + 2 * linePadding_;
    textOffsetY_ = static_cast<int>(spacing - fontHeight_ + linePadding_);
    updateLayout();
}

void HexEditorCore::resize(double width)
{
    viewWidth_ = width;
    updateBytesPerLine();
    // Needed even when the count stays the same, because a width that drops to 0 or rises from it
    // hides or shows the text column.
    updateColumnWidths();
    updateLayout();
}

// -------------------------------------------------------------- layout

bool HexEditorCore::isTextColumnHidden() const
{
    return (results_ && !displayTextWithResults_) || viewWidth_ <= 0;
}

void HexEditorCore::updateColumnWidths()
{
    // Three characters a byte here and one in the text column: 16 bytes take 48 and 16.
    hexColumnWidth_ = 3.0 * bytesPerLine_ * charWidth_;
    if (isTextColumnHidden()) {
        textGap_ = 0;
        textColumnWidth_ = 0;
    } else {
        textGap_ = charWidth_;
        textColumnWidth_ = bytesPerLine_ * charWidth_;
    }
}

int HexEditorCore::minimumWidth() const
{
    int width = static_cast<int>(leftMargin_ + offsetColumnWidth_ + offsetGap_ + hexColumnWidth_);
    if (!isTextColumnHidden())
        width = static_cast<int>(width + textColumnWidth_ + textGap_);
    return width;
}

// The width a view needs for n bytes a line, rounded up so that the last character is not cut. It
// asks about the results directly instead of calling isTextColumnHidden, so a view that has no
// width yet still counts the text column. For 16 bytes that is 48 + 1 + 16 = 65 characters after
// the offset gap.
int HexEditorCore::widthForBytesPerLine(int n) const
{
    double width = leftMargin_ + offsetColumnWidth_ + offsetGap_ + 3.0 * n * charWidth_;
    if (!(results_ && !displayTextWithResults_))
        width += charWidth_ + n * charWidth_;
    return static_cast<int>(std::ceil(width));
}

// Answers 1 without a producer or when the query fails, so callers can divide by it.
int HexEditorCore::lineProducerBytesPerLine() const
{
    int32_t n = 1;
    if (lineProducer_ && LineProducerQueryBytesPerLine(lineProducer_, &n) != RC_SUCCESS)
        n = 1;
    return n;
}

// The reverse of widthForBytesPerLine. 0 means that no count can be given, and updateBytesPerLine
// then keeps the present one.
int HexEditorCore::fittingBytesPerLine() const
{
    // Before a font is set nothing can be measured.
    if (charWidth_ <= 0)
        return 0;
    const double room = viewWidth_ - leftMargin_ - offsetColumnWidth_ - offsetGap_;
    double fit;
    // A byte takes 3 characters without the text column, and 4 plus one for the gap with it. With
    // characters 8 wide and room for 520, that is 520 / 24 = 21 or (520 - 8) / 32 = 16.
    if (results_ && !displayTextWithResults_)
        fit = room / (3 * charWidth_);
    else
        fit = (room - charWidth_) / (4 * charWidth_);
    // Written as a negation so that NaN ends here as well as 0 and negative values.
    if (!(fit > 0))
        return 0;
    // Limited before the cast, so that a very wide view or a tiny font cannot exceed what int
    // holds.
    return static_cast<int>(std::min(fit, 65536.0));
}

// Chooses the count from the fixed setting, the view's width or the line producer, and applies it
// through setBytesPerLine. The offset column must have been measured before.
void HexEditorCore::updateBytesPerLine()
{
    int n;
    if (viewControlsBytesPerLine_)
        n = bytesPerLineFixed_ ? bytesPerLine_ : fittingBytesPerLine();
    else
        n = lineProducerBytesPerLine();
    if (n > 0 && n != bytesPerLine_)
        setBytesPerLine(n);
    // Sent even when the view's count did not change, so that a producer that holds another one is
    // brought back in line.
    if (viewControlsBytesPerLine_ && lineProducer_) {
        settingBytesPerLine_ = true;
        RC rc = LineProducerSetBytesPerLine(lineProducer_, bytesPerLine_);
        settingBytesPerLine_ = false;
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
}

// Sends the offset settings to the producer and reads back how many characters its column takes.
// When a call fails, the previous widths stay in force. The bytes per line are not fitted again
// here; callers that need that do it afterwards.
void HexEditorCore::applyLineProducerSettings()
{
    if (!lineProducer_)
        return;
    RC rc = LineProducerSetOffsetFormat(lineProducer_, lineNumberFormat_);
    if (rc == RC_SUCCESS)
        rc = LineProducerSetOffsetPrefix(lineProducer_, displayPrefix_);
    int32_t width = 0;
    if (rc == RC_SUCCESS)
        rc = LineProducerQueryOffsetColumnWidth(lineProducer_, &width);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    offsetWidthChars_ = width;
    leftMargin_ = 4.0;
    const double columnWidth = width * charWidth_;
    // Reported on a real change alone, as this method runs after many settings that leave the
    // width as it was.
    if (columnWidth != offsetColumnWidth_) {
        offsetColumnWidth_ = columnWidth;
        linePropertiesChanged();
    }
    update();
}

uint64_t HexEditorCore::lineCount() const
{
    uint64_t count = 0;
    if (lineProducer_ && LineProducerQueryLineCount(lineProducer_, &count) != RC_SUCCESS)
        count = 0;
    return count;
}

int HexEditorCore::codepageType() const
{
    int type = 0;
    if (stringFactory_ &&
        StringFactoryQueryCodepageType(stringFactory_, encodingName_.c_str(), &type) != RC_SUCCESS)
        type = 0;
    return type;
}

void HexEditorCore::updateLayout()
{
    uint64_t lines = lineCount();
    // An empty file still gets the height of one line.
    if (lines == 0)
        lines = 1;
    totalHeight_ = static_cast<uint64_t>(static_cast<double>(lines) * lineHeight_);
    const double visible = visibleHeight();
    // After the content shrinks the view may reach past its end, so the scroll position is pulled
    // back. With a height of 1000, 300 visible and scroll 800, it becomes 700; content shorter
    // than the view goes to 0.
    if (static_cast<double>(totalHeight_) < visible + static_cast<double>(scrollY_)) {
        int64_t y = static_cast<int64_t>(static_cast<double>(totalHeight_) - visible);
        if (y < 0)
            y = 0;
        if (y != scrollY_) {
            scrollY_ = y;
            setScrollPosition(scrollY_);
            update();
        }
    }
    setScrollRange(totalHeight_);
}

void HexEditorCore::updateFileSize()
{
    BYTEARRAYLENGTH length = 0;
    if (byteArray_) {
        RC rc = ByteArrayQueryLength(byteArray_, &length);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // With no length to go by, the size known before stays in use.
            return;
        }
    }
    if (length != fileSize_) {
        fileSize_ = length;
        // The selection manager clamps the cursor by this size: it must never
        // lag behind an edit made by this view.
        selectionManager_->setFileSize(static_cast<int64_t>(length));
        applyLineProducerSettings();
        updateColumnWidths();
        updateLayout();
    }
    update();
}

// ----------------------------------------------------------- scrolling

void HexEditorCore::setScrollY(int64_t y, bool relative)
{
    if ((relative && y == 0) || (!relative && y == scrollY_))
        return;
    int64_t target = relative ? scrollY_ + y : y;
    // The last position that still fills the view. It is negative when the content is shorter, so
    // the limit of 0 has to be applied after it.
    const int64_t last = static_cast<int64_t>(static_cast<double>(totalHeight_) - visibleHeight());
    if (target > last)
        target = last;
    if (target < 0)
        target = 0;
    scrollY_ = target;
    setScrollPosition(scrollY_);
    update();
}

// Scrolls as little as it can to show the bytes from start, and not at all when they are in view
// already.
void HexEditorCore::ensureRangeVisible(int64_t start, int64_t length)
{
    const int64_t perLine = std::max(1, lineProducerBytesPerLine());
    if (start < 0 || length <= 0 || lineHeight_ <= 0)
        return;
    const double top = static_cast<double>(start / perLine) * lineHeight_;
    const double bottom = static_cast<double>((start + length - 1) / perLine + 1) * lineHeight_;
    const double shownTop = static_cast<double>(scrollY_);
    const double shown = visibleHeight();
    if (top >= shownTop && bottom <= shownTop + shown)
        return;
    // A range above the view, or taller than it, is aligned at its top so that its start shows.
    // One below is aligned at its bottom, rounded up so that its last line is not cut.
    if (bottom - top > shown || top < shownTop)
        setScrollY(static_cast<int64_t>(top), false);
    else
        setScrollY(static_cast<int64_t>(std::ceil(bottom - shown)), false);
}

void HexEditorCore::pageDown()
{
    setScrollY(static_cast<int64_t>(visibleHeight() - lineHeight_), true);
}

void HexEditorCore::pageUp()
{
    setScrollY(-static_cast<int64_t>(visibleHeight() - lineHeight_), true);
}

void HexEditorCore::scrollToEnd()
{
    setScrollY(static_cast<int64_t>(static_cast<double>(totalHeight_) - visibleHeight()), false);
}

// --------------------------------------------------------- hit testing

bool HexEditorCore::isInOffsetColumn(const HexPoint &point) const
{
    // The border lies in the middle of the gap, where positionAt starts to count the hexadecimal
    // columns too.
    return point.x < leftMargin_ + offsetColumnWidth_ + offsetGap_ / 2;
}

// Finds the column from x and the line from y and the scroll position, then limits the result to
// the file. With forInsert it gives the nearest boundary between bytes rather than the byte under
// the point.
int64_t HexEditorCore::positionAt(const HexPoint &point, bool forInsert) const
{
    const int64_t b = bytesPerLine_ > 0 ? bytesPerLine_ : 1;
    int64_t column = 0;
    if (fileSize_ == 0 || charWidth_ <= 0 || point.x < leftMargin_ + offsetColumnWidth_ + offsetGap_ / 2) {
        column = 0;
    } else if (point.x < hexX() + hexColumnWidth_) {
        // Half of a byte's three characters. With characters 8 wide, a point 14 into the first
        // cell counts as 26 of 24 and gives column 1; without forInsert it stays in column 0.
        const double r = forInsert ? 1.5 * charWidth_ : 0;
        column = static_cast<int64_t>((point.x + r - leftMargin_ - offsetColumnWidth_ - offsetGap_ / 2) /
                                      (3 * charWidth_));
    } else if (point.x < textX() + textColumnWidth_) {
        const double r = forInsert ? 0.5 * charWidth_ : 0;
        column = static_cast<int64_t>((point.x + r - textX()) / charWidth_);
    } else {
        column = b - 1;
    }
    // The half cell added for inserting can reach one column too far, so the result is held to the
    // last byte of the line.
    column = std::max<int64_t>(0, std::min(column, b - 1));
    int64_t line = static_cast<int64_t>((static_cast<double>(scrollY_) + point.y) / lineHeight_);
    if (line < 0)
        line = 0;
    const int64_t position = line * b + column;
    const int64_t size = static_cast<int64_t>(fileSize_);
    // In insert mode the place after the last byte is valid: for 100 bytes the highest answer is
    // 100, otherwise 99. An empty file gives 0 either way.
    if (selectionManager_->isInsertMode())
        return std::min(position, size);
    if (position >= size)
        return size > 0 ? size - 1 : 0;
    return position;
}

// ----------------------------------------------------- change callbacks

RC HexEditorCore::byteArrayChanged(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE,
                                   BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *)
{
    auto *self = static_cast<HexEditorCore *>(context);
    // Before the change the array still has its old length, so there is nothing to read yet.
    if (before)
        return RC_SUCCESS;
    switch (operation) {
    case BYTEARRAY_OPERATION_INSERT:
    case BYTEARRAY_OPERATION_DELETE:
        self->updateFileSize();
        break;
    case BYTEARRAY_OPERATION_NONE:
        TRACE_ERROR("Unknown byte array operation: '%d'", static_cast<int>(operation));
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

RC HexEditorCore::lineProducerChanged(LineProducer *, void *context, int code)
{
    auto *self = static_cast<HexEditorCore *>(context);
    switch (code) {
    case 1:
    case LINE_PRODUCER_CHANGE_LINE_COUNT:
        self->updateLayout();
        break;
    case LINE_PRODUCER_CHANGE_BYTES_PER_LINE:
        // The engine's own change is followed up where it is made.
        if (!self->settingBytesPerLine_) {
            // A view that controls the count sends its own back to the producer; otherwise it
            // takes over the producer's new one.
            self->updateBytesPerLine();
            self->updateLayout();
        }
        break;
    case LINE_PRODUCER_CHANGE_OFFSET_WIDTH:
        // The new width is read back from the producer, and the column moves when it differs from
        // the old one.
        self->applyLineProducerSettings();
        self->update();
        break;
    case LINE_PRODUCER_CHANGE_APPEARANCE:
        self->update();
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}
