// The hex view widget and its neighbours: the scroll bar's int range scaled
// from the engine's 64-bit pixels, the wheel, the minimum size, the caret's
// timer and its small repaints, mouse selection, the offset menu, the column
// header and the progress scroll bar.
#include "widgettest.h"

#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"

#include <QMenu>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>

#include <climits>

using namespace hexviewtest;

namespace {

// Collects the rectangles of the paint events a widget receives.
class PaintSpy : public QObject {
public:
    // The filter is active from construction, so a test creates the spy only once the paints it
    // wants to ignore are over.
    explicit PaintSpy(QWidget *widget) { widget->installEventFilter(this); }
    QVector<QRect> rects;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // rect() is the bounding rectangle of the whole dirty region, so two small distant updates
        // merged into one event count as one large rectangle.
        if (event->type() == QEvent::Paint)
            rects.append(static_cast<QPaintEvent *>(event)->rect());
        // Returning false passes the event on, so the watched widget still paints as usual.
        return false;
    }
};

// Gives each byte the low eight bits of its offset, so the values repeat every 256 bytes: offset
// 255 holds 0xFF and offset 256 holds 0 again.
std::vector<uint8_t> Counting(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Each slot is a separate test that builds its own widgets, so none depends on what another left
// behind. The class is declared in a source file, which is why the moc output has to be included
// at the end.
class HexWidget : public QObject {
    Q_OBJECT
private slots:
    void scrollRangeIsScaledToInt();
    void wheelNotchScrolls120Pixels();
    void positionSignalAndSlot();
    void minimumSizeFollowsBytesPerLine();
    void caretTimerAndItsSmallRepaints();
    void mouseSelects();
    void offsetMenu();
    void headerHeightAndRepaints();
    void progressScrollBarPaintsFromTheTop();
};

void HexWidget::scrollRangeIsScaledToInt()
{
    QorHexEditor view;
    QScrollBar bar(Qt::Vertical);
    view.resize(600, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setVerticalScrollBar(&bar);

    // The range is the height of the content. The last scroll position is that height less the 500
    // visible pixels, here 2999999500, which exceeds an int and forces a scale of about 1.397
    // pixels per bar step.
    view.setScrollRange(3000000000ull);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), INT_MAX);
    QVERIFY(qAbs(view.scrollScale() - (3000000000.0 - 500) / 2147483647.0) < 1e-12);
    QVERIFY(qAbs(view.scrollScale() - 1.397) < 0.001);
    // The page step is in bar units too: 500 / 1.397 is cut to 357, which stands for one view
    // height.
    QCOMPARE(bar.pageStep(), int(500 / view.scrollScale()));

    // The last position, 99500, fits an int, so the bar counts pixels one to one again and the
    // earlier scale must not linger.
    view.setScrollRange(100000);
    QCOMPARE(view.scrollScale(), 1.0);
    QCOMPARE(bar.maximum(), 100000 - 500);
    QCOMPARE(bar.pageStep(), 500);

    view.setScrollRange(300); // shorter than the view
    QCOMPARE(view.scrollScale(), 1.0);
    // 300 - 500 would be negative; the maximum stops at 0, which leaves nothing to scroll.
    QCOMPARE(bar.maximum(), 0);
}

void HexWidget::wheelNotchScrolls120Pixels()
{
    QorHexEditor view;
    QScrollBar bar(Qt::Vertical);
    view.setBytesPerLine(16);
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setVerticalScrollBar(&bar);
    ViewFixture fixture(Counting(16 * 1000), &view);
    const QPointF at(100, 100);
    // The pixel delta is empty, so only the angle delta of -120, one notch towards the user, can
    // move the view.
    QWheelEvent down(at, view.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &down);
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(120));
    QCOMPARE(bar.value(), 120);
    // An event with neither delta must leave the position where the notch put it.
    QWheelEvent none(at, view.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 0), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &none);
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(120));
}

void HexWidget::positionSignalAndSlot()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(Counting(16 * 1000), &view);
    // The spy starts after the fixture has attached the data, so only the calls below are counted.
    QSignalSpy spy(&view, &QorHexEditor::positionChanged);
    view.slotSetPosition(340);
    QCOMPARE(view.hexEditorCore()->scrollY(), qint64(340));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint64>(), quint64(340));
    // Setting the position already held emits no second signal.
    view.slotSetPosition(340);
    QCOMPARE(spy.count(), 1);
}

void HexWidget::minimumSizeFollowsBytesPerLine()
{
    QorHexEditor view;
    view.resize(800, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(Counting(1000), &view);
    // The preference's -1: fit to the width, no minimum size.
    view.setBytesPerLine(-1);
    QVERIFY(!view.isBytesPerLineFixed());
    QVERIFY(!view.minimumSizeHint().isValid());
    const int fitted = view.hexEditorCore()->bytesPerLine();
    QCOMPARE(fitted, view.hexEditorCore()->fittingBytesPerLine());
    view.resize(400, 300);
    // Runs the event loop briefly so that the narrower width has taken effect before the fitted
    // count is read again.
    QTest::qWait(1);
    QVERIFY(view.hexEditorCore()->bytesPerLine() < fitted);
    // A fixed count: its width and a height of 100.
    view.setBytesPerLine(16);
    QVERIFY(view.isBytesPerLineFixed());
    QCOMPARE(view.hexEditorCore()->bytesPerLine(), 16);
    QCOMPARE(view.minimumSizeHint(), QSize(view.hexEditorCore()->minimumWidth(), 100));
}

void HexWidget::caretTimerAndItsSmallRepaints()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(700, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(Counting(1000), &view);
    HexEditorCoreQT *core = view.hexEditorCore();
    view.selectionManager()->setCursorPosition(20);
    // In overwrite mode the cursor shows as a selected byte, so there is nothing to blink yet.
    QVERIFY(!core->isCaretTimerActive());
    QTest::keyClick(&view, Qt::Key_K, Qt::ControlModifier); // insert mode
    QTest::keyClick(&view, Qt::Key_Right);                  // drops the selection: a caret
    QVERIFY(core->isCaretTimerActive());
    QVERIFY(!core->caretRect().isEmpty());
    // Lets the repaints caused by the key presses finish first; a larger one reaching the spy
    // would break the size check below.
    QTest::qWait(50);
    PaintSpy spy(&view);
    for (int tick = 0; tick < 3; tick++) {
        core->caretTimerElapsed();
        // Each tick gets its own turn of the event loop, as Qt merges updates still pending into
        // one paint event.
        QTest::qWait(20);
    }
    QVERIFY(!spy.rects.isEmpty());
    for (const QRect &r : spy.rects) {
        // A repaint of the whole view would be 700 by 300, so these limits hold only if the
        // caret's own area alone is updated.
        QVERIFY2(r.width() <= 3 && r.height() <= int(core->lineHeight()) + 2,
                 qPrintable(QStringLiteral("%1x%2").arg(r.width()).arg(r.height())));
    }
    // The timer blinks every 600 ms on its own.
    spy.rects.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!spy.rects.isEmpty(), 2000);
    // Overwrite mode: no caret.
    QTest::keyClick(&view, Qt::Key_K, Qt::ControlModifier);
    QVERIFY(!core->isCaretTimerActive());
    QVERIFY(core->caretRect().isEmpty());
}

void HexWidget::mouseSelects()
{
    QorHexEditor view;
    view.setBytesPerLine(16);
    view.resize(700, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewFixture fixture(Counting(1000), &view);
    HexEditorCoreQT *core = view.hexEditorCore();
    const double cw = core->charWidth(), lh = core->lineHeight();
    // A byte takes three character cells, two digits and a blank, so one cell in is the middle of
    // its digits. cell(2, 5) lies 16 cells right of hexX and, with 16 bytes to a line, means byte
    // 2 * 16 + 5 = 37.
    auto cell = [&](int line, int column) {
        return QPoint(int(core->hexX() + (3 * column + 1) * cw), int(line * lh + lh / 2));
    };
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, cell(2, 5));
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(37));
    QCOMPARE(view.selectionManager()->currentSelection()->start(), qint64(37));
    // Shift+click extends, a drag selects.
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ShiftModifier, cell(3, 0));
    QCOMPARE(view.selectionManager()->currentSelection()->start(), qint64(37));
    // The start stays at the first click while the end moves to 3 * 16 + 0 = 48; the end is the
    // last selected byte itself.
    QCOMPARE(view.selectionManager()->currentSelection()->end(), qint64(48));
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, cell(0, 2));
    // As in a real drag, no button changes during the move, but the left one is reported as held.
    QMouseEvent move(QEvent::MouseMove, cell(1, 3), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, cell(1, 3));
    QCOMPARE(view.selectionManager()->currentSelection()->start(), qint64(2));
    QCOMPARE(view.selectionManager()->currentSelection()->end(), qint64(19));
    // A click in the text column makes it the active one.
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(core->textX() + 4.5 * cw), int(lh / 2)));
    QVERIFY(view.isTextColumnActive());
    // The text column has one character per byte, so 4.5 cells in is the middle of byte 4 on the
    // first line.
    QCOMPARE(view.selectionManager()->cursorPosition(), qint64(4));
}

void HexWidget::offsetMenu()
{
    QorHexEditor view;
    view.resize(600, 200);
    ViewFixture fixture(Counting(300), &view);
    HexEditorCoreQT *core = view.hexEditorCore();
    // The caller owns the returned menu, hence the smart pointer.
    std::unique_ptr<QMenu> menu(core->createLineOffsetMenu());
    const QList<QAction *> actions = menu->actions();
    // A wrong count ends the test here, before the list is indexed.
    QCOMPARE(actions.size(), 4);
    QCOMPARE(actions[0]->text(), QStringLiteral("Hex"));
    QCOMPARE(actions[1]->text(), QStringLiteral("Decimal"));
    QCOMPARE(actions[2]->text(), QStringLiteral("Octal"));
    QCOMPARE(actions[3]->text(), QStringLiteral("Line"));
    QVERIFY(actions[0]->isChecked());
    QVERIFY(!actions[1]->isCheckable());
    QSignalSpy chosen(core, &HexEditorCoreQT::sigLineNumberFormatChosen);
    actions[2]->trigger();
    QCOMPARE(core->lineNumberFormat(), int(LINE_NUMBER_FORMAT_OCTAL));
    QCOMPARE(chosen.count(), 1);
    // The signal carries 2, which is also the entry's place in the menu counted from 0.
    QCOMPARE(chosen.at(0).at(0).toInt(), 2);
    // A menu built after the change must tick the newly chosen format.
    std::unique_ptr<QMenu> again(core->createLineOffsetMenu());
    QVERIFY(again->actions()[2]->isChecked());
}

void HexWidget::headerHeightAndRepaints()
{
    QWidget window;
    // The window owns the header and the view as their parent and deletes both.
    auto *header = new HexViewHeader(&window);
    auto *view = new QorHexEditor(&window);
    header->setGeometry(0, 0, 700, 30);
    view->setGeometry(0, 30, 700, 300);
    window.resize(700, 330);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ViewFixture fixture(Counting(1000), view);
    header->setHexEditorCore(view->hexEditorCore());
    header->setHeaderFont(view->font());
    // Equal minimum and maximum heights fix the header at one and a half times the font height,
    // rounded down: a font height of 17 gives 25.
    const int height = int(1.5 * QFontMetrics(view->font()).height());
    QCOMPARE(header->minimumHeight(), height);
    QCOMPARE(header->maximumHeight(), height);
    // Paints still due from the setup pass before the spy starts, so those recorded come from the
    // changes below.
    QTest::qWait(20);
    PaintSpy spy(header);
    view->setBytesPerLine(12);
    QTRY_VERIFY(!spy.rects.isEmpty());
    // Cleared before each change, so that a repaint for the previous one cannot satisfy the next
    // check.
    spy.rects.clear();
    view->setDisplayPrefix(false);
    QTRY_VERIFY(!spy.rects.isEmpty());
    spy.rects.clear();
    view->hexEditorCore()->setLineNumberFormat(LINE_NUMBER_FORMAT_DECIMAL);
    QTRY_VERIFY(!spy.rects.isEmpty());
}

void HexWidget::progressScrollBarPaintsFromTheTop()
{
    ProgressScrollBar bar;
    bar.resize(16, 200);
    const QColor progress(204, 76, 51);
    QCOMPARE(bar.progressColor(), progress);
    // Renders the bar into an image without showing it; the transparent fill keeps leftover pixels
    // from passing for the progress colour.
    auto render = [&](double percent) {
        bar.setProgress(percent);
        QImage image(bar.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        bar.render(&image);
        return image;
    };
    const QImage none = render(0);
    QVERIFY(none.pixelColor(8, 50) != progress);
    const QImage half = render(50);
    QCOMPARE(half.pixelColor(8, 50), progress);
    // Half of 200 rows is 100, rows 0 to 99, so this is the last filled one.
    QCOMPARE(half.pixelColor(8, 99), progress);
    QVERIFY(half.pixelColor(8, 150) != progress);
    QVERIFY(half.pixelColor(0, 50) != progress); // two pixels free at each side
    QVERIFY(half.pixelColor(15, 50) != progress);
    const QImage full = render(100);
    QCOMPARE(full.pixelColor(8, 199), progress);
    // On a bar 16 pixels wide the fill spans columns 2 to 13, both checked here in the top row.
    QCOMPARE(full.pixelColor(2, 0), progress);
    QCOMPARE(full.pixelColor(13, 0), progress);
}

} // namespace

HEXVIEW_TEST_MAIN(HexWidget)
#include "tst_hexwidget.moc"
