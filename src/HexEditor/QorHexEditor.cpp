/*
 * Wraps the engine in a Qt widget: mouse, key, wheel, focus and paint events go to core_, which
 * answers through the HexEditorInterface methods implemented here. The engine's scrollY is the
 * true position; the scroll bar shows it through scrollScale_, because a tall view can exceed the
 * range of an int. setScrollRange sets that scale, and sliderValueFor and scrollYForSlider convert
 * with it. Typed and composed text both pass through sendText. In read-only mode the keys just
 * scroll.
 */
#include "HexEditor/QorHexEditor.h"

#include "Helpers/WindowHelpers.h"
#include "qorstring.h"

#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>

#include <climits>
#include <cmath>

namespace {

// Defaults of the colour preferences, used until the document connects them.
struct DefaultColor {
    // A pointer to the setter lets the constructor apply the whole table in one loop.
    void (QorHexEditor::*setter)(const QColor &);
    const char *name;
};

const DefaultColor kDefaultColors[] = {
    {&QorHexEditor::setBackgroundColor, "#FFFFFF"},
    {&QorHexEditor::setTextColor, "#000000"},
    {&QorHexEditor::setLineColor, "#CBCBCB"},
    {&QorHexEditor::setLineOffsetColor, "#B1B1B1"},
    {&QorHexEditor::setMainSelectionFillColor, "#A6CAFE"},
    {&QorHexEditor::setMainSelectionStrokeColor, "#000000"},
    {&QorHexEditor::setSecondarySelectionFillColor, "#A6D8FF"},
    {&QorHexEditor::setSecondarySelectionStrokeColor, "#333333"},
    {&QorHexEditor::setSearchHighlightColor, "#FFFF00"},
    {&QorHexEditor::setDiffEqualColor, "#66FF66"},
    {&QorHexEditor::setDiffDifferentColor, "#FF6666"},
    {&QorHexEditor::setDiffInsertedColor, "#66FFFF"},
    {&QorHexEditor::setDiffDeletedColor, "#FFFF66"},
    {&QorHexEditor::setDiffNotMatchedColor, "#CCCCCC"},
};

// Exactly 128 characters; setEditorFont divides by that number, so the two must change together.
const char kCharWidthSample[] =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
    "0123456789ABCDEF0123456789ABCDEF";

} // namespace

QFont QorHexEditor::defaultEditorFont()
{
    QFont font = fixedPitchFont(QStringLiteral("Courier"));
    font.setPointSize(10);
    return font;
}

QorHexEditor::QorHexEditor(QWidget *parent) : QWidget(parent)
{
    // The engine has to exist before the setters below, which all forward to it. No scroll bar is
    // attached yet, and setScrollRange returns early in that case.
    core_ = std::make_unique<HexEditorCoreQT>(this);
    setFocusPolicy(Qt::WheelFocus);
    setAttribute(Qt::WA_KeyCompression);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Every pixel is painted by paintEvent: Qt need not clear the widget
    // first (a second full fill of a 4K view on every repaint).
    setAttribute(Qt::WA_OpaquePaintEvent);
    setEditorFont(defaultEditorFont());
    setDisplayPrefix(true);
    setDisplayTextWithResults(true);
    setBytesPerColumn(4);
    setBytesPerLine(-1);
    for (const DefaultColor &c : kDefaultColors)
        (this->*c.setter)(QColor(QString::fromLatin1(c.name)));
}

QorHexEditor::~QorHexEditor()
{
    // Both steps run in the destructor's body, while this is still a complete QorHexEditor that
    // can answer calls the engine makes through its interface.
    core_->setByteArray(nullptr);
    core_.reset();
}

void QorHexEditor::setByteArray(ByteArray *array)
{
    core_->setByteArray(array);
}

void QorHexEditor::setEncoding(const QString &encodingName)
{
    // The UTF-8 buffer is a temporary that ends with this statement, so the engine must not keep
    // the pointer.
    core_->setEncoding(encodingName.toUtf8().constData());
}

void QorHexEditor::setResults(HPARSINGRESULTS results)
{
    core_->setResults(results);
    // The results outline and colour the bytes: a new run, or none, shows at
    // once rather than at the next scroll or click.
    update();
}

void QorHexEditor::setEditorFont(const QFont &font)
{
    // A QPainter opened on the widget starts with the widget's font, so this keeps the drawn font
    // and the metrics handed to the engine the same.
    QWidget::setFont(font);
    const QFontMetricsF metricsF(font);
    // The average keeps the fraction: a sample 998.4 wide gives a cell of 7.8. Rounding it here
    // would shift the far columns by many pixels.
    core_->setCharWidth(metricsF.horizontalAdvance(QString::fromLatin1(kCharWidthSample)) / 128.0);
    const QFontMetrics metrics(font);
    core_->setFontHeight(metrics.height());
    core_->setLineSpacing(metrics.lineSpacing());
    updateGeometry();
    update();
}

void QorHexEditor::setVerticalScrollBar(QScrollBar *scrollBar)
{
    // The old bar must not go on scrolling this view. Passing null just detaches it.
    if (verticalScrollBar_)
        disconnect(verticalScrollBar_, nullptr, this, nullptr);
    verticalScrollBar_ = scrollBar;
    if (scrollBar) {
        connect(scrollBar, &QScrollBar::actionTriggered, this, &QorHexEditor::slotVerticalScrollbarActionTriggered);
        // A bar attached late has missed earlier range updates, so it gets the current range and
        // position at once.
        setScrollRange(core_->totalHeight());
    }
}

void QorHexEditor::setReadOnly()
{
    // Turns off typing, editing keys and input methods; the mouse still selects.
    interactive_ = false;
}

// ------------------------------------------------------------- preferences

void QorHexEditor::setDisplayPrefix(bool displayPrefix)
{
    core_->setDisplayPrefix(displayPrefix);
}

void QorHexEditor::setDisplayTextWithResults(bool displayTextWithResults)
{
    core_->setDisplayTextWithResults(displayTextWithResults);
}

void QorHexEditor::setBytesPerColumn(int bytesPerColumn)
{
    core_->setBytesPerColumn(bytesPerColumn);
}

void QorHexEditor::setBytesPerLine(int bytesPerLine)
{
    // Zero or less leaves the count to the engine, a positive count is pinned. The layout is told
    // afterwards because minimumSizeHint depends on which of the two holds.
    if (bytesPerLine <= 0) {
        core_->setBytesPerLineFixed(false);
        core_->updateBytesPerLine();
    } else {
        core_->setBytesPerLineFixed(true);
        core_->setBytesPerLine(bytesPerLine);
    }
    updateGeometry();
}

// The colour setters, from here to the diff colours, convert to RGBCOLOR and hand the result to
// the engine. The conversion drops alpha, so transparency has no effect.
void QorHexEditor::setMainSelectionFillColor(const QColor &mainSelectionFillColor)
{
    core_->setMainSelectionFillColor(RgbColorFromQColor(mainSelectionFillColor));
}

void QorHexEditor::setMainSelectionStrokeColor(const QColor &mainSelectionStrokeColor)
{
    core_->setMainSelectionStrokeColor(RgbColorFromQColor(mainSelectionStrokeColor));
}

void QorHexEditor::setSecondarySelectionFillColor(const QColor &secondarySelectionFillColor)
{
    core_->setSecondarySelectionFillColor(RgbColorFromQColor(secondarySelectionFillColor));
}

void QorHexEditor::setSecondarySelectionStrokeColor(const QColor &secondarySelectionStrokeColor)
{
    core_->setSecondarySelectionStrokeColor(RgbColorFromQColor(secondarySelectionStrokeColor));
}

void QorHexEditor::setTextColor(const QColor &textColor)
{
    core_->setTextColor(RgbColorFromQColor(textColor));
}

void QorHexEditor::setLineColor(const QColor &lineColor)
{
    core_->setLineColor(RgbColorFromQColor(lineColor));
}

void QorHexEditor::setLineOffsetColor(const QColor &lineOffsetColor)
{
    core_->setLineOffsetColor(RgbColorFromQColor(lineOffsetColor));
}

void QorHexEditor::setBackgroundColor(const QColor &backgroundColor)
{
    core_->setBackgroundColor(RgbColorFromQColor(backgroundColor));
}

void QorHexEditor::setSearchHighlightColor(const QColor &searchHighlightColor)
{
    core_->setSearchHighlightColor(RgbColorFromQColor(searchHighlightColor));
}

void QorHexEditor::setDiffEqualColor(const QColor &diffEqualColor)
{
    core_->setDiffEqualColor(RgbColorFromQColor(diffEqualColor));
}

void QorHexEditor::setDiffDifferentColor(const QColor &diffDifferentColor)
{
    core_->setDiffDifferentColor(RgbColorFromQColor(diffDifferentColor));
}

void QorHexEditor::setDiffInsertedColor(const QColor &diffInsertedColor)
{
    core_->setDiffInsertedColor(RgbColorFromQColor(diffInsertedColor));
}

void QorHexEditor::setDiffDeletedColor(const QColor &diffDeletedColor)
{
    core_->setDiffDeletedColor(RgbColorFromQColor(diffDeletedColor));
}

void QorHexEditor::setDiffNotMatchedColor(const QColor &diffNotMatchedColor)
{
    core_->setDiffNotMatchedColor(RgbColorFromQColor(diffNotMatchedColor));
}

// ---------------------------------------------------------------- scrolling

void QorHexEditor::slotSetPosition(quint64 position)
{
    // Ignoring the position already shown stops an echo: two views linked through positionChanged
    // would otherwise keep answering each other. The false means an absolute position; wheelEvent
    // passes true for a relative one.
    if (static_cast<int64_t>(position) != core_->scrollY())
        core_->setScrollY(static_cast<int64_t>(position), false);
}

int QorHexEditor::sliderValueFor(int64_t y) const
{
    // Up to INT_MAX pixels the slider counts pixels and needs no floating point.
    if (scrollScale_ == 1.0)
        return static_cast<int>(std::min<int64_t>(y, INT_MAX));
    // With a scale of 2.0, y 1001 gives 500.5 and so slider value 500.
    return static_cast<int>(std::min<double>(std::floor(static_cast<double>(y) / scrollScale_), INT_MAX));
}

int64_t QorHexEditor::scrollYForSlider(int value) const
{
    // At the slider's end the view shows the end exactly, whatever the
    // rounding of the scale.
    if (verticalScrollBar_ && value >= verticalScrollBar_->maximum())
        return scrollMaximum_;
    // The way back is not exact: y 1001 became slider value 500, which returns 1000. Precise
    // positions must therefore come from the engine, not from the bar.
    return static_cast<int64_t>(std::llround(value * scrollScale_));
}

void QorHexEditor::slotVerticalScrollbarActionTriggered(int action)
{
    // Steps and pages are left to the engine rather than to the slider's own units, which can be
    // too coarse: at a scale of 40, one unit is already two lines of height 20.
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        core_->scrollLineDown();
        break;
    case QAbstractSlider::SliderSingleStepSub:
        core_->scrollLineUp();
        break;
    case QAbstractSlider::SliderPageStepAdd:
        core_->pageDown();
        break;
    case QAbstractSlider::SliderPageStepSub:
        core_->pageUp();
        break;
    case QAbstractSlider::SliderToMinimum:
        core_->scrollToTop();
        break;
    case QAbstractSlider::SliderToMaximum:
        core_->scrollToEnd();
        break;
    case QAbstractSlider::SliderMove: {
        auto *bar = qobject_cast<QScrollBar *>(sender());
        // sender() is null when the slot is called directly; the attached bar is used then.
        if (!bar)
            bar = verticalScrollBar_;
        // While an action is being reported the bar's value is still the old one; sliderPosition()
        // already has the new place.
        if (bar)
            core_->setScrollY(scrollYForSlider(bar->sliderPosition()), false);
        break;
    }
    default:
        break;
    }
}

void QorHexEditor::slotVerticalScrollbarValueChanged(int position)
{
    core_->setScrollY(scrollYForSlider(position), false);
}

void QorHexEditor::setViewMinimumWidth(int width)
{
    setMinimumWidth(width);
}

void QorHexEditor::setScrollRange(uint64_t totalHeight)
{
    if (!verticalScrollBar_)
        return;
    const double visible = visibleHeight();
    // The largest scrollY, at which the end of the content meets the bottom of the view. It is
    // negative when everything fits, and the range then becomes empty.
    const int64_t available = static_cast<int64_t>(static_cast<double>(totalHeight) - visible);
    int maximum;
    if (available < 0) {
        scrollScale_ = 1.0;
        maximum = 0;
        scrollMaximum_ = 0;
    } else if (available < INT_MAX) {
        scrollScale_ = 1.0;
        maximum = static_cast<int>(available);
        scrollMaximum_ = available;
    } else {
        // Squeezes the height into the slider's range: 4294967294 pixels give a scale of 2.0, so
        // one slider unit stands for two pixels.
        scrollScale_ = static_cast<double>(available) / 2147483647.0;
        maximum = INT_MAX;
        scrollMaximum_ = available;
    }
    // Changing the range can change the value too. Blocked signals keep that from coming back as a
    // scroll request.
    const QSignalBlocker blocker(verticalScrollBar_);
    verticalScrollBar_->setRange(0, maximum);
    // A step must not become 0 or it would do nothing: 600 visible pixels at a scale of 1000 come
    // to 0.6, which is cut to 0 and raised to 1.
    verticalScrollBar_->setPageStep(std::max(1, static_cast<int>(visible / scrollScale_)));
    verticalScrollBar_->setSingleStep(std::max(1, static_cast<int>(core_->lineHeight() / scrollScale_)));
    // A new scale moves the slider for the same position.
    verticalScrollBar_->setValue(sliderValueFor(core_->scrollY()));
}

void QorHexEditor::setScrollPosition(int64_t y)
{
    if (verticalScrollBar_) {
        const int value = sliderValueFor(y);
        // The engine has already moved, so the bar follows silently.
        if (value != verticalScrollBar_->value()) {
            const QSignalBlocker blocker(verticalScrollBar_);
            verticalScrollBar_->setValue(value);
        }
    }
    // Sent even when the slider stays put, since at a large scale many positions share one slider
    // value.
    emit positionChanged(static_cast<quint64>(y));
}

double QorHexEditor::visibleHeight()
{
    return height();
}

void QorHexEditor::updateView()
{
    QWidget::update();
}

void QorHexEditor::updateViewRect(double x, double y, double width, double height)
{
    // Rounds outwards so that no partly covered pixel is missed: x 10.4 with width 2 covers 10 up
    // to 13, three pixels.
    const int left = static_cast<int>(std::floor(x)), top = static_cast<int>(std::floor(y));
    const int right = static_cast<int>(std::ceil(x + width)), bottom = static_cast<int>(std::ceil(y + height));
    QWidget::update(QRect(left, top, right - left, bottom - top));
}

void QorHexEditor::ensureYVisible(double, double y)
{
    const double top = static_cast<double>(core_->scrollY());
    // Scrolls no further than needed, and not at all when y is in view. With the top at 100 and a
    // height of 400, y 60 scrolls to 60 and y 520 scrolls to 120.
    if (y < top)
        core_->setScrollY(static_cast<int64_t>(y), false);
    else if (y > top + visibleHeight())
        core_->setScrollY(static_cast<int64_t>(std::ceil(y - visibleHeight())), false);
}

// ------------------------------------------------------------------- events

QSize QorHexEditor::minimumSizeHint() const
{
    // A fixed count needs its full width, so the layout must not go below it. Otherwise the
    // invalid size sets no minimum and the lines adapt.
    if (core_->isBytesPerLineFixed())
        return QSize(core_->minimumWidth(), 100);
    return QSize(-1, -1);
}

void QorHexEditor::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    core_->mousePressed(HexPoint{event->localPos().x(), event->localPos().y()},
                        event->modifiers() & Qt::ShiftModifier);
}

void QorHexEditor::mouseReleaseEvent(QMouseEvent *event)
{
    core_->mouseReleased(HexPoint{event->localPos().x(), event->localPos().y()});
}

void QorHexEditor::mouseMoveEvent(QMouseEvent *event)
{
    // Moves without the left button are not selections.
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const HexPoint point{event->localPos().x(), event->localPos().y()};
    core_->mouseMoved(point);
    // Dragging above or below the view scrolls it.
    ensureYVisible(point.x, static_cast<double>(core_->scrollY()) + point.y);
}

void QorHexEditor::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    {
        // QSignalBlocker accepts null, so this also works without a scroll bar.
        const QSignalBlocker blocker(verticalScrollBar_);
        // Turning the wheel away from the user gives a positive delta and must move towards the
        // start, hence the minus: one usual notch of 120 scrolls up by 120 pixels.
        core_->setScrollY(-delta, true);
    }
    event->accept();
}

void QorHexEditor::keyPressEvent(QKeyEvent *event)
{
    if (interactive_) {
        keyPressInteractive(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        core_->scrollLineUp();
        break;
    case Qt::Key_Down:
        core_->scrollLineDown();
        break;
    case Qt::Key_PageUp:
        core_->pageUp();
        break;
    case Qt::Key_PageDown:
        core_->pageDown();
        break;
    case Qt::Key_Home:
        core_->scrollToTop();
        break;
    case Qt::Key_End:
        core_->scrollToEnd();
        break;
    // Keys that would move the cursor or edit are swallowed, so they have no effect here and do
    // not reach the parent.
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        break;
    default:
        // The base class ignores the key, which passes it on to the parent; combinations with Ctrl
        // end here.
        if (!(event->modifiers() & Qt::ControlModifier))
            QWidget::keyPressEvent(event);
        break;
    }
}

void QorHexEditor::keyPressInteractive(QKeyEvent *event)
{
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    HexEditorCoreQT &core = *core_;
    switch (event->key()) {
    case Qt::Key_Left:
        // The combination of both modifiers is tested first, because the single tests below would
        // match it as well. The other arrow keys, Home and End follow the same order.
        if (ctrl && shift)
            core.selectToLineStart();
        else if (ctrl)
            core.keyCtrlLeftRight();
        else if (shift)
            core.keyShiftLeft();
        else
            core.keyLeft();
        return;
    case Qt::Key_Right:
        if (ctrl && shift)
            core.selectToLineEnd();
        else if (ctrl)
            core.keyCtrlLeftRight();
        else if (shift)
            core.keyShiftRight();
        else
            core.keyRight();
        return;
    case Qt::Key_Up:
        if (ctrl && shift)
            core.selectToFileStart();
        else if (ctrl)
            core.keyCtrlUp();
        else if (shift)
            core.selectUp();
        else
            core.cursorUp();
        return;
    case Qt::Key_Down:
        if (ctrl && shift)
            core.selectToFileEnd();
        else if (ctrl)
            core.keyCtrlDown();
        else if (shift)
            core.selectDown();
        else
            core.cursorDown();
        return;
    case Qt::Key_Home:
        if (ctrl && shift)
            core.selectToFileStart();
        else if (ctrl)
            core.keyCtrlHome();
        else if (shift)
            core.selectToLineStart();
        else
            core.keyHome();
        return;
    case Qt::Key_End:
        if (ctrl && shift)
            core.selectToFileEnd();
        else if (ctrl)
            core.keyCtrlEnd();
        else if (shift)
            core.selectToLineEnd();
        else
            core.keyEnd();
        return;
    case Qt::Key_PageUp:
        core.pageUp();
        return;
    case Qt::Key_PageDown:
        core.pageDown();
        return;
    case Qt::Key_Backspace:
        core.backspacePressed();
        return;
    case Qt::Key_Delete:
        core.deletePressed();
        return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Two columns: Shift+Tab moves to the other one as Tab does.
        core.switchColumn();
        return;
    case Qt::Key_A:
        // Without Ctrl the letter leaves the switch and is typed like other text, as K does below.
        if (ctrl) {
            core.selectAll();
            return;
        }
        break;
    case Qt::Key_K:
        if (ctrl) {
            core.toggleInsertMode();
            return;
        }
        break;
    default:
        break;
    }
    // With Ctrl, Alt or Meta a key is a command, never text: Alt+F belongs
    // to the menu bar, not to the byte under the cursor.  AltGr is none of
    // them: X11 reports it as the group switch, or not at all, and the
    // character it composes is the layout's, which types.
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Only printable text is typed: Escape, Return and the like go on to the
    // window (its shortcuts) instead of becoming bytes.
    const QString text = event->text();
    // Modifier keys alone have no text and are not typed. Half of a surrogate pair does not count
    // as printable by itself, so it is let through for characters beyond 16 bits. One unprintable
    // character rejects the whole text.
    bool printable = !text.isEmpty();
    for (const QChar c : text)
        printable = printable && (c.isPrint() || c.isSurrogate());
    if (!printable) {
        QWidget::keyPressEvent(event);
        return;
    }
    sendText(text, false);
}

void QorHexEditor::sendText(const QString &text, bool composing)
{
    HSTRING string = nullptr;
    // The length counts UTF-16 units, as the text does, so surrogate pairs arrive whole.
    RC rc = StringCreateFromUtf16StringWithLength(&string, nullptr, reinterpret_cast<const UCCHAR *>(text.utf16()),
                                                  text.size());
    if (rc != RC_SUCCESS) {
        TRACE_ERROR("Error creating string from event string");
        REPORT_RC(rc);
        return;
    }
    // Text still being composed and final text go to different entry points of the engine.
    if (composing)
        core_->inputMethodText(string);
    else
        core_->textInput(string);
    // The string belongs to this method, so an engine that needs it longer has to hold its own
    // reference or copy.
    StringDestroy(string);
}

void QorHexEditor::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    core_->focusIn();
}

void QorHexEditor::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    core_->focusOut();
}

void QorHexEditor::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect rect = event->rect();
    // Right of the text column the view shows its background colour.
    const int right = static_cast<int>(std::ceil(core_->paintedWidth()));
    if (right <= rect.right())
        painter.fillRect(QRect(right, rect.y(), rect.right() - right + 1, rect.height()),
                         QColorFromRgbColor(core_->backgroundColor()));
    core_->paint(rect, &painter);
}

void QorHexEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only the width is passed; the height is there for the engine through visibleHeight().
    core_->resize(event->size().width());
    emit sizeChanged(event->size());
}

void QorHexEditor::inputMethodEvent(QInputMethodEvent *event)
{
    if (!interactive_) {
        event->ignore();
        return;
    }
    // Preedit text is still changing and is sent as composing; committed text takes the same way
    // as typed keys. An event with neither sends nothing.
    if (!event->preeditString().isEmpty())
        sendText(event->preeditString(), true);
    else if (!event->commitString().isEmpty())
        sendText(event->commitString(), false);
    event->accept();
}

bool QorHexEditor::focusNextPrevChild(bool)
{
    // Refusing the focus change makes Qt deliver Tab and Shift+Tab to keyPressEvent, where they
    // switch columns.
    return false;
}
