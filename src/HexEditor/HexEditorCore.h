// HexEditorCore: the hex view's engine, free of Qt.  It shows one byte array
// through one line producer, lays out the offset, hex and text columns in
// floating-point pixels, scrolls in 64-bit pixels, keeps the caret, turns
// keys, typed text and the mouse into selection moves and edits (one edit
// bracket per keystroke), and draws only through its own primitives, which
// the Qt class implements with a QPainter and a recording class in the tests
// with a listing.
//
// Painting reads only the rows it draws: a paint costs the same at offset 0
// and at the end of a 10 GiB file, and ranges of any length (a selection of
// the whole file) are drawn as one clipped outline.
#ifndef TRELLAN_HEXEDITOR_HEXEDITORCORE_H
#define TRELLAN_HEXEDITOR_HEXEDITORCORE_H

#include "HexEditor/SelectionManager.h"

#include "array.h"
#include "bytearray.h"
#include "lineproducer.h"
#include "qortypes.h"
#include "sortcol.h"

#include <cstdint>
#include <string>

struct _StringFactory;
typedef struct _StringFactory StringFactory;
struct _QorString;
typedef struct _QorString *HSTRING;
struct _Results;
typedef struct _Results *HPARSINGRESULTS;

struct HexPoint {
    double x = 0;
    double y = 0;
};

struct HexRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    HexRect intersected(const HexRect &other) const;
    HexRect united(const HexRect &other) const;
};

class HexEditorCore : public SelectionObserver {
public:
    explicit HexEditorCore(SelectionManager *selectionManager);
    virtual ~HexEditorCore();
    HexEditorCore(const HexEditorCore &) = delete;
    HexEditorCore &operator=(const HexEditorCore &) = delete;

    // ---- SelectionObserver
    void cursorPositionChanged(int64_t position) override;
    void caretPositionChanged(int64_t position) override;
    void refreshView() override;
    void selectionCreated() override;
    bool isPositionValid(int64_t position) override;
    void selectionChanged(Selection *selection) override;

    // ---- primitives the drawing side implements
    virtual void currentSelectionChanged(Selection *selection) = 0;
    virtual void linePropertiesChanged() = 0;
    virtual double visibleHeight() = 0;
    virtual void setViewMinimumWidth(int width) = 0;
    virtual void setScrollRange(uint64_t totalHeight) = 0;
    virtual void setScrollPosition(int64_t y) = 0;
    virtual double maximumCoordinate() = 0;
    virtual void update() = 0;
    // Repaints only a rectangle in view coordinates (the caret's blink).
    virtual void updateRect(const HexRect &rect) = 0;
    virtual void beginTextDrawing() = 0;
    virtual void endTextDrawing() = 0;
    virtual void translate(const HexPoint &point) = 0;
    virtual void fillRect(const HexRect &rect, const RGBCOLOR &color) = 0;
    virtual void beginPath() = 0;
    virtual void closePath() = 0;
    virtual void strokePath(const RGBCOLOR &color) = 0;
    virtual void fillPath(const RGBCOLOR &color) = 0;
    virtual void moveTo(double x, double y) = 0;
    virtual void lineTo(double x, double y) = 0;
    virtual void setPenColor(const RGBCOLOR &color) = 0;
    // y is the top of the text; one character cell per unit.
    virtual void drawText(const HexPoint &point, const UCCHAR *units, uint32_t count) = 0;
    virtual void ctrlUpPressed() = 0;
    virtual void ctrlDownPressed() = 0;
    virtual void startCaretTimer() = 0;
    virtual void stopCaretTimer() = 0;
    virtual void updateCaret() = 0;
    virtual void beep() = 0;

    // ---- attachments (each replaces the previous one; none copies data)
    void setByteArray(ByteArray *array);
    void setLineProducer(LineProducer *producer);
    // Neither repaints: the document repaints after calling them.
    void setResults(HPARSINGRESULTS results);
    // Items: BYTEARRAYRANGE values keyed by their position, in position order.
    void setSearchHits(HSORTCOL hits);
    ByteArray *byteArray() const { return byteArray_; }
    LineProducer *lineProducer() const { return lineProducer_; }
    HPARSINGRESULTS results() const { return results_; }
    HSORTCOL searchHits() const { return searchHits_; }
    SelectionManager *selectionManager() const { return selectionManager_; }
    StringFactory *stringFactory() const { return stringFactory_; }

    // ---- settings
    void setBytesPerLine(int bytesPerLine);
    void setBytesPerLineFixed(bool fixed);
    void setViewControlsBytesPerLine(bool on) { viewControlsBytesPerLine_ = on; }
    void setBytesPerColumn(int bytesPerColumn);
    void setLineNumberFormat(int format);
    void setDisplayPrefix(bool displayPrefix);
    void setDisplayTextWithResults(bool displayTextWithResults);
    void setEncoding(const char *encodingName);
    void setBackgroundColor(const RGBCOLOR &c) { setColor(backgroundColor_, c); }
    void setTextColor(const RGBCOLOR &c) { setColor(textColor_, c); }
    void setLineColor(const RGBCOLOR &c) { setColor(lineColor_, c); }
    void setLineOffsetColor(const RGBCOLOR &c) { setColor(lineOffsetColor_, c); }
    void setMainSelectionFillColor(const RGBCOLOR &c) { setColor(mainSelectionFillColor_, c); }
    void setMainSelectionStrokeColor(const RGBCOLOR &c) { setColor(mainSelectionStrokeColor_, c); }
    void setSecondarySelectionFillColor(const RGBCOLOR &c) { setColor(secondarySelectionFillColor_, c); }
    void setSecondarySelectionStrokeColor(const RGBCOLOR &c) { setColor(secondarySelectionStrokeColor_, c); }
    void setSearchHighlightColor(const RGBCOLOR &c) { setColor(searchHighlightColor_, c); }
    void setDiffEqualColor(const RGBCOLOR &c) { setColor(diffEqualColor_, c); }
    void setDiffDifferentColor(const RGBCOLOR &c) { setColor(diffDifferentColor_, c); }
    void setDiffInsertedColor(const RGBCOLOR &c) { setColor(diffInsertedColor_, c); }
    void setDiffDeletedColor(const RGBCOLOR &c) { setColor(diffDeletedColor_, c); }
    void setDiffNotMatchedColor(const RGBCOLOR &c) { setColor(diffNotMatchedColor_, c); }

    // ---- font metrics (set by the widget; no repaint of their own)
    void setCharWidth(double width);
    void setFontHeight(double height);
    void setLineSpacing(double spacing);
    void resize(double width);

    // ---- queries
    int64_t scrollY() const { return scrollY_; }
    uint64_t totalHeight() const { return totalHeight_; }
    double lineHeight() const { return lineHeight_; }
    double charWidth() const { return charWidth_; }
    double fontHeight() const { return fontHeight_; }
    int textOffsetY() const { return textOffsetY_; }
    double leftMargin() const { return leftMargin_; }
    int offsetWidthChars() const { return offsetWidthChars_; }
    double hexX() const { return leftMargin_ + offsetColumnWidth_ + offsetGap_; }
    double textX() const { return hexX() + hexColumnWidth_ + textGap_; }
    double hexColumnWidth() const { return hexColumnWidth_; }
    double textColumnWidth() const { return textColumnWidth_; }
    bool isTextColumnShown() const { return textColumnWidth_ > 0; }
    // Right edge of what a paint covers; the widget fills the rest.
    double paintedWidth() const
    {
        return leftMargin_ + offsetColumnWidth_ + offsetGap_ + hexColumnWidth_ + textGap_ + textColumnWidth_ +
               textGap_ / 2;
    }
    int bytesPerLine() const { return bytesPerLine_; }
    int bytesPerColumn() const { return bytesPerColumn_; }
    int lineProducerBytesPerLine() const;
    int fittingBytesPerLine() const;
    bool isBytesPerLineFixed() const { return bytesPerLineFixed_; }
    bool viewControlsBytesPerLine() const { return viewControlsBytesPerLine_; }
    bool isTextColumnActive() const { return textColumnActive_; }
    bool displayPrefix() const { return displayPrefix_; }
    bool displayTextWithResults() const { return displayTextWithResults_; }
    int lineNumberFormat() const { return lineNumberFormat_; }
    const std::string &encoding() const { return encodingName_; }
    uint64_t fileSize() const { return fileSize_; }
    int minimumWidth() const;
    // The width that shows n bytes a line whole, the text column with them
    // unless results hide it: fittingBytesPerLine gives n at that width.
    int widthForBytesPerLine(int n) const;
    // The byte (or, for insertion, the gap) under a point in view coordinates.
    int64_t positionAt(const HexPoint &point, bool forInsert) const;
    bool isInOffsetColumn(const HexPoint &point) const;
    // The caret in document coordinates; empty while hidden.
    const HexRect &caretRect() const { return caretRect_; }
    bool isNibblePending() const { return pendingNibble_; }
    bool isComposing() const { return composing_; }
    const RGBCOLOR &backgroundColor() const { return backgroundColor_; }

    // ---- scrolling
    void setScrollY(int64_t y, bool relative);
    void scrollLineDown() { setScrollY(static_cast<int64_t>(lineHeight_), true); }
    void scrollLineUp() { setScrollY(-static_cast<int64_t>(lineHeight_), true); }
    void pageDown();
    void pageUp();
    void scrollToTop() { setScrollY(0, false); }
    void scrollToEnd();
    // Scrolls the least that shows the bytes from start whole, or, when
    // they take more lines than the view shows, from their first line.
    void ensureRangeVisible(int64_t start, int64_t length);
    void updateBytesPerLine();

    // ---- drawing
    void paint(const HexRect &rect);
    void paintHeader(const HexRect &rect, double headerHeight);

    // ---- keys (the widget maps the keys)
    void keyLeft();
    void keyRight();
    void cursorUp();
    void cursorDown();
    void keyShiftLeft();
    void keyShiftRight();
    void selectUp();
    void selectDown();
    void selectToLineStart();
    void selectToLineEnd();
    void selectToFileStart();
    void selectToFileEnd();
    void keyHome();
    void keyEnd();
    void keyCtrlHome();
    void keyCtrlEnd();
    void keyCtrlLeftRight() {}
    void keyCtrlUp() { ctrlUpPressed(); }
    void keyCtrlDown() { ctrlDownPressed(); }
    void backspacePressed();
    void deletePressed();
    void selectAll();
    void toggleInsertMode();
    void switchColumn();

    // ---- typed text, input method, mouse, focus
    void textInput(HSTRING text);
    void inputMethodText(HSTRING text);
    void mousePressed(const HexPoint &point, bool shift);
    void mouseMoved(const HexPoint &point);
    void mouseReleased(const HexPoint &) {}
    void focusIn() { hasFocus_ = true; }
    void focusOut() { hasFocus_ = false; }
    // Drops a half-typed byte without touching the bytes (undo and redo).
    void clearPendingNibble();

    // ---- caret
    void caretBlink();
    void setCaretVisible(bool visible);
    void showCaret();

protected:
    // The engine's own repaint after a cursor or selection move.
    void refreshAfterMove();

private:
    static RC byteArrayChanged(ByteArray *array, void *context, bool before, BYTEARRAY_CHANGE change,
                               BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    static RC lineProducerChanged(LineProducer *producer, void *context, int code);

    void setColor(RGBCOLOR &slot, const RGBCOLOR &color);
    void updateFileSize();
    void updateLayout();
    void updateColumnWidths();
    void applyLineProducerSettings();
    bool isTextColumnHidden() const;
    uint64_t lineCount() const;
    int codepageType() const;

    // painting
    struct Shape {
        int groupSize;
        int cellsPerByte;
        double inset;
        double xOrigin;
    };
    Shape hexShape() const;
    Shape structureShape() const;
    Shape textShape() const;
    void drawRangeShape(const BYTEARRAYRANGE &range, const Shape &shape, const RGBCOLOR *stroke,
                        const RGBCOLOR *fill);
    double clampY(double y) const;
    void paintShading(uint64_t firstLine, uint64_t lines, double rectHeight);
    void paintSelections(const BYTEARRAYRANGE &painted, bool strokes);
    void paintResults(const BYTEARRAYRANGE &painted);
    void paintSearchHits(const BYTEARRAYRANGE &painted);
    void paintLines(uint64_t firstLine, uint64_t lines);
    void paintAttributeRuns(const LINE_PRODUCER_LINE &line, double y);

    // caret and editing
    HexRect computeCaretRect() const;
    void setCaretRect(const HexRect &rect);
    void setActiveColumn(bool textColumn);
    void setActiveColumnAt(const HexPoint &point);
    BYTEARRAYRANGE selectedSpan() const;
    RC deleteSelections();
    int64_t pendingNibbleAt() const;
    void typeNibble(int digit);
    void insertNibble(int digit);
    void overwriteNibble(int digit);
    bool encodeText(HSTRING text, const char **bytes, size_t *length);
    void insertText(HSTRING text, bool advance);
    void overwriteText(HSTRING text, bool advance);
    void deleteWithKey(bool backspace);
    RC insertBytesAt(uint64_t position, const void *bytes, uint64_t count);
    RC deleteRange(uint64_t position, uint64_t length);

    SelectionManager *selectionManager_;
    StringFactory *stringFactory_ = nullptr;
    ByteArray *byteArray_ = nullptr;
    ByteView *byteView_ = nullptr;
    uint64_t fileSize_ = 0;
    LineProducer *lineProducer_ = nullptr;
    HPARSINGRESULTS results_ = nullptr;
    HSORTCOL searchHits_ = nullptr;

    int bytesPerLine_ = 8;
    bool bytesPerLineFixed_ = true;
    bool viewControlsBytesPerLine_ = true;
    int bytesPerColumn_ = 1;
    int lineNumberFormat_ = LINE_NUMBER_FORMAT_HEX;
    bool displayPrefix_ = true;
    bool displayTextWithResults_ = true;
    std::string encodingName_ = "ISO-8859-1";
    // Set while the engine itself changes the producer's bytes per line.
    bool settingBytesPerLine_ = false;

    double viewWidth_ = 0;
    double charWidth_ = 0;
    double fontHeight_ = 10.0;
    double lineHeight_ = 11.0;
    const double linePadding_ = 1.0;
    int textOffsetY_ = 0;
    double leftMargin_ = 0;
    int offsetWidthChars_ = 0;
    double offsetColumnWidth_ = 0;
    double offsetGap_ = 0;
    double hexColumnWidth_ = 0;
    double textGap_ = 0;
    double textColumnWidth_ = 0;
    int64_t scrollY_ = 0;
    uint64_t totalHeight_ = 0;
    uint64_t visibleLineCount_ = 0;
    // The band of y values a paint keeps its outlines in.
    double bandTop_ = 0;
    double bandBottom_ = 0;
    double paintTop_ = 0;

    RGBCOLOR backgroundColor_ = {0.8f, 0.8f, 0.8f};
    RGBCOLOR textColor_ = {0, 0, 0};
    RGBCOLOR lineColor_ = {0.7f, 0.7f, 0.7f};
    RGBCOLOR lineOffsetColor_ = {1.0f, 0.5f, 0.8f};
    RGBCOLOR mainSelectionFillColor_ = {0, 0, 0.7f};
    RGBCOLOR mainSelectionStrokeColor_ = {0, 0, 0.7f};
    RGBCOLOR secondarySelectionFillColor_ = {0, 0, 0.6f};
    RGBCOLOR secondarySelectionStrokeColor_ = {0, 0, 0.2f};
    RGBCOLOR searchHighlightColor_ = {1, 1, 0};
    RGBCOLOR diffEqualColor_ = {0.4f, 1, 0.4f};
    RGBCOLOR diffDifferentColor_ = {1, 0.4f, 0.4f};
    RGBCOLOR diffInsertedColor_ = {0.4f, 1, 1};
    RGBCOLOR diffDeletedColor_ = {1, 1, 0.4f};
    RGBCOLOR diffNotMatchedColor_ = {0.8f, 0.8f, 0.8f};
    const RGBCOLOR caretColor_ = {0, 0, 0};
    const RGBCOLOR pendingInputColor_ = {1.0f, 0.85f, 0.4f};

    bool textColumnActive_ = false;
    bool caretPhase_ = false;
    HexRect caretRect_;
    bool pendingNibble_ = false;
    int pendingNibbleValue_ = 0;
    // Where the half-typed byte stands: a digit typed anywhere else starts a
    // new byte instead of completing that one.
    int64_t pendingPosition_ = -1;
    bool composing_ = false;
    bool hasFocus_ = false;

    GROW_ARRAY scratch_;
};

#endif
