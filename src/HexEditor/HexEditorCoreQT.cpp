/*
 * Turns the engine's drawing primitives into QPainter calls and passes its scroll, size and
 * repaint requests on to the view. paint and paintHeader set painter_ for their own duration, and
 * HexEditorCore calls back into the overrides here while they run. beginTextDrawing has to come
 * before drawText, because it prepares the ascent, the raw font and the glyph cache. drawText then
 * copies sprites or leaves the glyphs to Qt. The caret's timer works beside this and blinks
 * through the engine.
 */
#include "HexEditor/HexEditorCoreQT.h"

#include "HexEditor/HexEditorInterface.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QMenu>
#include <QPainter>

#include <cmath>

namespace {

// Marks a cache slot that has not been looked up yet. Zero cannot serve for this, since it records
// that the font lacks the character.
const quint32 kGlyphUnknown = 0xFFFFFFFFu;

} // namespace

QColor QColorFromRgbColor(const RGBCOLOR &color)
{
    // Rounds before clamping: 0.5 gives 127.5 and so 128, while 1.2 gives 306 and is cut to 255.
    auto component = [](float value) {
        const long v = std::lround(static_cast<double>(value) * 255.0);
        return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    return QColor(component(color.red), component(color.green), component(color.blue), 255);
}

// Alpha is dropped, so a translucent colour comes back opaque.
RGBCOLOR RgbColorFromQColor(const QColor &color)
{
    return RGBCOLOR{static_cast<float>(color.redF()), static_cast<float>(color.greenF()),
                    static_cast<float>(color.blueF())};
}

// Bases are built before members, so HexEditorCore receives the address of a manager that is not
// constructed yet; its constructor may keep the pointer but must not use it.
HexEditorCoreQT::HexEditorCoreQT(HexEditorInterface *view, QObject *parent)
    : QObject(parent), HexEditorCore(&selectionManager_), selectionManager_(this), caretTimer_(this), view_(view)
{
    connect(&caretTimer_, &QTimer::timeout, this, &HexEditorCoreQT::caretTimerElapsed);
}

HexEditorCoreQT::~HexEditorCoreQT() { caretTimer_.stop(); }

void HexEditorCoreQT::paint(const QRect &rect, QPainter *painter)
{
    // The painter is borrowed for this call. Outside it painter_ is null, and the primitives that
    // draw do nothing.
    painter_ = painter;
    // QRect::right() is x + width - 1, hence the + 1: x 10 and width 5 give right 14, and 14 - 10
    // + 1 is 5 again.
    HexEditorCore::paint(HexRect{static_cast<double>(rect.x()), static_cast<double>(rect.y()),
                                 static_cast<double>(rect.right() - rect.left() + 1),
                                 static_cast<double>(rect.bottom() - rect.top() + 1)});
    painter_ = nullptr;
}

void HexEditorCoreQT::paintHeader(const QRect &rect, int headerHeight, QPainter *painter)
{
    painter_ = painter;
    HexEditorCore::paintHeader(HexRect{static_cast<double>(rect.x()), static_cast<double>(rect.y()),
                                       static_cast<double>(rect.right() - rect.left() + 1),
                                       static_cast<double>(rect.bottom() - rect.top() + 1)},
                               headerHeight);
    painter_ = nullptr;
}

QMenu *HexEditorCoreQT::createLineOffsetMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    struct Entry {
        const char *text;
        void (HexEditorCoreQT::*slot)();
    };
    // The order is the format's value: the loop compares the index with lineNumberFormat() to find
    // the entry to tick, so a new format needs its place here to match its constant.
    static const Entry entries[] = {
        {"Hex", &HexEditorCoreQT::showLineOffsetHex},
        {"Decimal", &HexEditorCoreQT::showLineOffsetDecimal},
        {"Octal", &HexEditorCoreQT::showLineOffsetOctal},
        {"Line", &HexEditorCoreQT::showLineOffsetLine},
    };
    for (int i = 0; i < 4; i++) {
        QAction *action = menu->addAction(QString::fromLatin1(entries[i].text));
        connect(action, &QAction::triggered, this, entries[i].slot);
        if (i == lineNumberFormat()) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
    return menu;
}

void HexEditorCoreQT::chooseLineNumberFormat(int format)
{
    setLineNumberFormat(format);
    emit sigLineNumberFormatChosen(format);
}

void HexEditorCoreQT::showLineOffsetHex() { chooseLineNumberFormat(LINE_NUMBER_FORMAT_HEX); }

void HexEditorCoreQT::showLineOffsetDecimal() { chooseLineNumberFormat(LINE_NUMBER_FORMAT_DECIMAL); }

void HexEditorCoreQT::showLineOffsetOctal() { chooseLineNumberFormat(LINE_NUMBER_FORMAT_OCTAL); }

void HexEditorCoreQT::showLineOffsetLine() { chooseLineNumberFormat(LINE_NUMBER_FORMAT_LINE_NUMBER); }

void HexEditorCoreQT::caretTimerElapsed() { caretBlink(); }

// ---------------------------------------------------------------- primitives

void HexEditorCoreQT::ensurePositionVisible(int64_t position)
{
    // A line length of zero, before any layout, must not reach the division below.
    const int64_t b = lineProducerBytesPerLine() > 0 ? lineProducerBytesPerLine() : 1;
    const int64_t line = (position < 0 ? 0 : position) / b;
    double y = static_cast<double>(line) * lineHeight();
    if (y > static_cast<double>(scrollY()))
        y += lineHeight();
    view_->ensureYVisible(0, y);
}

void HexEditorCoreQT::selectionChanged(Selection *selection)
{
    // Without a selection there is nothing to report, but the engine is still told.
    if (selection)
        emit sigSelectionContentChanged(selection);
    HexEditorCore::selectionChanged(selection);
}

void HexEditorCoreQT::currentSelectionChanged(Selection *selection) { emit sigSelectionChanged(selection); }

void HexEditorCoreQT::linePropertiesChanged() { emit sigLinePropertiesChanged(); }

double HexEditorCoreQT::visibleHeight() { return view_->visibleHeight(); }

void HexEditorCoreQT::setViewMinimumWidth(int width) { view_->setViewMinimumWidth(width); }

void HexEditorCoreQT::setScrollRange(uint64_t totalHeight) { view_->setScrollRange(totalHeight); }

void HexEditorCoreQT::setScrollPosition(int64_t y) { view_->setScrollPosition(y); }

void HexEditorCoreQT::update() { view_->updateView(); }

void HexEditorCoreQT::updateRect(const HexRect &rect)
{
    view_->updateViewRect(rect.x, rect.y, rect.width, rect.height);
}

void HexEditorCoreQT::beginTextDrawing()
{
    ascent_ = painter_ ? painter_->fontMetrics().ascent() : 0;
    // Glyph indexes are valid for one font only, so another painter font replaces the raw font and
    // resets every slot. The cache has one slot for each 16-bit code unit.
    if (painter_ && (!rawFont_.isValid() || painter_->font() != glyphFont_)) {
        glyphFont_ = painter_->font();
        rawFont_ = QRawFont::fromFont(glyphFont_);
        glyphs_.assign(65536, kGlyphUnknown);
    }
}

void HexEditorCoreQT::translate(const HexPoint &point)
{
    if (painter_)
        painter_->translate(QPointF(point.x, point.y));
}

void HexEditorCoreQT::fillRect(const HexRect &rect, const RGBCOLOR &color)
{
    if (painter_)
        painter_->fillRect(QRectF(rect.x, rect.y, rect.width, rect.height), QColorFromRgbColor(color));
}

// Stroking and filling leave the path as it is, so one outline can serve both; it is emptied here.
void HexEditorCoreQT::beginPath() { path_ = QPainterPath(); }

void HexEditorCoreQT::closePath() { path_.closeSubpath(); }

void HexEditorCoreQT::strokePath(const RGBCOLOR &color)
{
    if (painter_)
        painter_->strokePath(path_, QPen(QColorFromRgbColor(color)));
}

void HexEditorCoreQT::fillPath(const RGBCOLOR &color)
{
    if (painter_)
        painter_->fillPath(path_, QBrush(QColorFromRgbColor(color)));
}

void HexEditorCoreQT::moveTo(double x, double y) { path_.moveTo(x, y); }

void HexEditorCoreQT::lineTo(double x, double y) { path_.lineTo(x, y); }

void HexEditorCoreQT::setPenColor(const RGBCOLOR &color)
{
    if (painter_)
        painter_->setPen(QPen(QColorFromRgbColor(color)));
}

// Looks a character up once and keeps the answer, a missing glyph included. drawText comes here
// only with a valid rawFont_, which is set together with the cache, so the index is in range.
// Halves of surrogate pairs yield 0 and go to the fallback.
quint32 HexEditorCoreQT::glyphFor(UCCHAR unit)
{
    quint32 &glyph = glyphs_[unit];
    if (glyph == kGlyphUnknown) {
        const QChar c(unit);
        glyph = 0;
        if (!c.isSurrogate() && rawFont_.supportsCharacter(c)) {
            const QVector<quint32> indexes = rawFont_.glyphIndexesForString(QString(c));
            glyph = indexes.isEmpty() ? 0 : indexes.first();
        }
    }
    return glyph;
}

void HexEditorCoreQT::drawText(const HexPoint &point, const UCCHAR *units, uint32_t count)
{
    if (!painter_ || !units || count == 0)
        return;
    // point.y is the top of the text, while Qt wants the baseline: y 20 with an ascent of 11 draws
    // at 31.
    const int baseline = static_cast<int>(ascent_ + point.y);
    if (!rawFont_.isValid()) {
        // fromRawData does not copy the units; that is enough here because the text is drawn
        // before the caller gets its buffer back.
        const QString text = QString::fromRawData(reinterpret_cast<const QChar *>(units), static_cast<int>(count));
        painter_->drawText(QPoint(static_cast<int>(point.x), baseline), text);
        return;
    }
    // Every character stands in its own cell of the engine's width, so the
    // text lines up with the selection outlines whatever the font's advances.
    const double cell = charWidth();
    // Positions are computed from the line's start, not added up, so rounding errors do not grow:
    // from x 5 with cells of 7.8, character 3 goes to floor(5 + 23.4 + 0.5), which is 28.
    const double x0 = static_cast<int>(point.x);
    runGlyphs_.resize(0);
    runPositions_.resize(0);
    // A character the font lacks is drawn by Qt with other fonts, whose
    // pixels are not known here: such a line draws all its glyphs with Qt.
    bool sprites = sprites_.begin(painter_, rawFont_);
    for (uint32_t i = 0; i < count && sprites; i++)
        sprites = units[i] == u' ' || glyphFor(units[i]) != 0;
    if (!sprites) {
        for (uint32_t i = 0; i < count; i++) {
            const UCCHAR unit = units[i];
            if (unit == u' ')
                continue;
            const quint32 glyph = glyphFor(unit);
            if (glyph != 0) {
                runGlyphs_.append(glyph);
                runPositions_.append(QPointF(std::floor(x0 + i * cell + 0.5), baseline));
                continue;
            }
            // A character the font lacks (or half of a surrogate pair) is
            // drawn on its own, with the fonts that have it.
            const bool pair = QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1]);
            const QString text = QString::fromRawData(reinterpret_cast<const QChar *>(units + i), pair ? 2 : 1);
            painter_->drawText(QPointF(x0 + i * cell, baseline), text);
            if (pair)
                i++;
        }
    }
    // Words of one or two characters (offsets apart, a byte's digits) are
    // copied whole, longer ones a glyph at a time.  Where glyphs that Qt
    // draws (kept for one run) may lie, a glyph copied over them waits until
    // they are drawn.
    QRect waiting;
    auto drawUnit = [&](const quint32 *glyphs, const int *xs, int n) {
        const QRect area = sprites_.bounds(glyphs, xs, n, baseline);
        // A null rectangle intersects nothing, so the first unit does not flush. Afterwards an
        // overlap draws the waiting glyphs first, which keeps the drawing in text order.
        if (waiting.intersects(area)) {
            drawGlyphRun();
            waiting = QRect();
        }
        if (sprites_.draw(glyphs, xs, n, baseline, area))
            return;
        // What the sprites declined joins the run, and its area is remembered for the units that
        // follow.
        waiting |= area;
        for (int k = 0; k < n; k++) {
            runGlyphs_.append(glyphs[k]);
            runPositions_.append(QPointF(xs[k], baseline));
        }
    };
    for (uint32_t i = 0; i < count && sprites;) {
        if (units[i] == u' ') {
            i++;
            continue;
        }
        uint32_t end = i;
        while (end < count && units[end] != u' ')
            end++;
        const uint32_t length = end - i;
        // Two slots are enough. "3F" fills slots 0 and 1 and is drawn once after the loop; "Hello"
        // reuses slot 0 and is drawn after each of its five glyphs.
        quint32 glyphs[2];
        int xs[2];
        for (uint32_t k = i; k < end; k++) {
            const int slot = length <= 2 ? static_cast<int>(k - i) : 0;
            glyphs[slot] = glyphFor(units[k]);
            xs[slot] = static_cast<int>(std::floor(x0 + k * cell + 0.5));
            if (length > 2)
                drawUnit(glyphs, xs, 1);
        }
        if (length <= 2)
            drawUnit(glyphs, xs, static_cast<int>(length));
        i = end;
    }
    // Reached from both branches, so begin is matched even when the line fell back to Qt. The last
    // run is still to be drawn.
    sprites_.end();
    drawGlyphRun();
}

void HexEditorCoreQT::drawGlyphRun()
{
    // Lets callers flush without checking first.
    if (runGlyphs_.isEmpty())
        return;
    QGlyphRun run;
    run.setRawFont(rawFont_);
    run.setGlyphIndexes(runGlyphs_);
    run.setPositions(runPositions_);
    painter_->drawGlyphRun(QPointF(0, 0), run);
    runGlyphs_.resize(0);
    runPositions_.resize(0);
}

void HexEditorCoreQT::startCaretTimer()
{
    caretTimer_.start(CaretBlinkMilliseconds);
    // Shows the caret at once instead of after the first interval.
    setCaretVisible(true);
}

void HexEditorCoreQT::stopCaretTimer()
{
    caretTimer_.stop();
    setCaretVisible(false);
}

void HexEditorCoreQT::updateCaret()
{
    // Stopping first restarts the blink, so the caret stays visible for a full interval after each
    // update. It blinks only in insert mode with nothing selected.
    stopCaretTimer();
    if (selectionManager_.isInsertMode() && selectionManager_.totalSelectedLength() == 0)
        startCaretTimer();
}

void HexEditorCoreQT::beep() { QApplication::beep(); }
