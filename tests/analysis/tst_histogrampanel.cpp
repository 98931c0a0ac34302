// The histogram panel as a window: the picture's bars (their width rounded
// down, so they never pass the axis), the table and its numeric sorting,
// hovering, and counting the selection or the whole array.
#include "paneltest.h"

#include "HistogramPanel/HistogramPanel.h"
#include "HistogramPanel/TableWidgetItemNumber.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>

using namespace analysistest;

namespace {

// As a QRgb it includes the opaque alpha, so it can be compared directly with QImage::pixel.
const QRgb kCyan = QColor(Qt::cyan).rgb();

// ReturnByValue selects the overload that returns a pixmap instead of a pointer. It is turned into
// an image because a pixmap gives no access to single pixels.
QImage PictureOf(const HistogramPanel &panel) { return panel.pictureLabel()->pixmap(Qt::ReturnByValue).toImage(); }

// The height of the cyan run that ends on the axis in column x.
int BarHeight(const QImage &image, int x)
{
    int height = 0;
    // Below the axis lie 20 rows for the labels, so the count starts at height - 21. In a picture
    // 150 high that is row 129; a full bar reaches up to row 20 and counts 110.
    for (int y = image.height() - 21; y >= 0 && image.pixel(x, y) == kCyan; --y)
        ++height;
    return height;
}

// Waits for count signals in total since the spy was made, for at most 400 slices of 50 ms, about
// 20 seconds. The panel must also have finished computing, so a signal alone is not enough.
bool Ready(HistogramPanel &panel, QSignalSpy &spy, int count = 1)
{
    for (int i = 0; i < 400 && spy.count() < count; ++i)
        spy.wait(50);
    return spy.count() >= count && !panel.isComputing();
}

// Gives the texts in the order the rows are in now, so after a sort it shows the sorted order.
// Every row must have an item in the column, since the pointer is not checked.
QStringList Column(QTableWidget *table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, column)->text();
    return texts;
}

} // namespace

// Unlike the checksums panel this one is made without an array; setByteArray attaches one and at
// once asks for a count of all of it. The array is declared before the panel so that it is
// destroyed after it.
class HistogramPanelTest : public QObject {
    Q_OBJECT
private slots:
    void oneByteValueOnly()
    {
        ArrayPtr array = MemoryArray(Bytes(1000, 0x41));
        HistogramPanel panel;
        QCOMPARE(panel.windowTitle(), QStringLiteral("Histogram"));
        // 562 is the smallest width for bars of 2 pixels: 30 on the left, 256 * 2 for the bars and
        // 20 on the right.
        panel.pictureLabel()->resize(562, 150);
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        QVERIFY(Ready(panel, ready));
        // Values that do not occur get no row.
        QCOMPARE(panel.table()->rowCount(), 1);
        QCOMPARE(panel.table()->item(0, 0)->text(), QStringLiteral("41"));
        QCOMPARE(panel.table()->item(0, 1)->text(), QStringLiteral("65"));
        // Octal with a leading zero: 65 is 1 * 64 + 0 * 8 + 1.
        QCOMPARE(panel.table()->item(0, 2)->text(), QStringLiteral("0101"));
        QCOMPARE(panel.table()->item(0, 3)->text(), QStringLiteral("A"));
        QCOMPARE(panel.table()->item(0, 4)->text(), QStringLiteral("1000"));
        QCOMPARE(panel.table()->item(0, 5)->text(), QStringLiteral("100.000%"));
        const QImage picture = PictureOf(panel);
        QCOMPARE(picture.size(), QSize(562, 150));
        const int w = panel.barWidth();
        QCOMPARE(w, 2);
        // Looks at the last column of each bar. For 0x41 that is 30 + 2 * 65 + 1 = 161, where the
        // bar has the full 150 - 40 = 110 pixels; a value with no bytes still draws one.
        for (int k = 0; k < 256; ++k)
            QCOMPARE(BarHeight(picture, 30 + w * k + w - 1), k == 0x41 ? 150 - 40 : 1);
        // The axis labels below end inside the picture: its last columns
        // stay white under the axis.
        for (int x = picture.width() - 2; x < picture.width(); ++x)
            for (int y = picture.height() - 19; y < picture.height(); ++y)
                QCOMPARE(picture.pixel(x, y), QColor(Qt::white).rgb());
    }

    void anEmptyArray()
    {
        ArrayPtr array = MemoryArray({});
        HistogramPanel panel;
        panel.pictureLabel()->resize(600, 200);
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        // The signal comes even when there is nothing to count, so a caller may wait for it
        // whatever the array holds.
        QVERIFY(Ready(panel, ready));
        QCOMPARE(panel.table()->rowCount(), 0);
        QCOMPARE(panel.countedLength(), uint64_t(0));
        const QImage picture = PictureOf(panel);
        // Without any bytes the bars are all one pixel high. The column is again the right edge of
        // bar k, written as one less than the start of the next.
        for (int k = 0; k < 256; ++k)
            QCOMPARE(BarHeight(picture, 30 + panel.barWidth() * (k + 1) - 1), 1);
    }

    void barsNeverPassTheAxis_data()
    {
        // The column's name and type must match the QFETCH in barsNeverPassTheAxis, which runs
        // once for each row added here.
        QTest::addColumn<int>("width");
        // 563 and 818: one pixel more than 256 bars of 2 and 3 need, where
        // rounding up would draw 256 pixels past the window.
        for (int width : {562, 563, 700, 817, 818, 1000, 1333})
            QTest::newRow(qPrintable(QString::number(width))) << width;
    }

    void barsNeverPassTheAxis()
    {
        QFETCH(int, width);
        ArrayPtr array = MemoryArray(Pattern(20000, 51));
        HistogramPanel panel;
        panel.show();
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        QVERIFY(Ready(panel, ready));
        // Resizing draws again, for the new width.
        panel.pictureLabel()->setFixedSize(width, 180);
        // The redraw follows the resize event, so the picture may keep its old width for a moment.
        QTRY_COMPARE(PictureOf(panel).width(), width);
        const QImage picture = PictureOf(panel);
        // 50 is the sum of the two margins, and the division drops the rest: 817 gives 767 / 256 =
        // 2, 818 gives exactly 3, and 1333 gives 5.
        const int w = (width - 50) / 256;
        QCOMPARE(panel.barWidth(), w);
        // The whole picture is searched, not just the place where the bars belong, so that a bar
        // drawn too far right is found as well.
        int rightmost = -1;
        for (int x = 0; x < picture.width(); ++x)
            for (int y = 0; y < picture.height(); ++y)
                if (picture.pixel(x, y) == kCyan)
                    rightmost = std::max(rightmost, x);
        // The bar of 0xFF ends here even if that value is missing from the data, as an empty bar
        // is one pixel high. With a width of 563 this is 30 + 512 - 1 = 541, left of the margin
        // that starts at 543.
        QCOMPARE(rightmost, 30 + 256 * w - 1);
        QVERIFY(rightmost < width - 20);
    }

    void sortingIsNumeric()
    {
        Bytes bytes;
        // Chosen so that sorting as text would go wrong: "128" would come before "16" and "8", and
        // the count "100" before "2". The values are also not in order here.
        const std::pair<uint8_t, int> counts[] = {{0x10, 3}, {0xFF, 1}, {0x08, 20}, {0x80, 2}, {0x09, 100}};
        for (const auto &c : counts)
            bytes.insert(bytes.end(), static_cast<size_t>(c.second), c.first);
        ArrayPtr array = MemoryArray(bytes);
        HistogramPanel panel;
        panel.show();
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        QVERIFY(Ready(panel, ready));
        QTableWidget *table = panel.table();
        QHeaderView *header = table->horizontalHeader();
        // Mouse events of a header are handled by its viewport, so the click goes there, at a
        // point 5 pixels inside the section.
        const auto clickHeader = [&](int column) {
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
        };
        // Which order the first click gives depends on how the table was sorted before, so a
        // second click follows if it came out descending.
        const auto ascending = [&](int column) {
            clickHeader(column);
            if (header->sortIndicatorOrder() != Qt::AscendingOrder)
                clickHeader(column);
        };
        // The six columns share the width; nothing scrolls sideways.
        QCOMPARE(header->length(), table->viewport()->width());
        QVERIFY(!table->horizontalScrollBar()->isVisible());
        ascending(1);
        QCOMPARE(Column(table, 1), QStringList({"8", "9", "16", "128", "255"}));
        ascending(0);
        // Hexadecimal has no leading zero and small letters. As text, "10" would come before "8".
        QCOMPARE(Column(table, 0), QStringList({"8", "9", "10", "80", "ff"}));
        ascending(2);
        QCOMPARE(Column(table, 2), QStringList({"010", "011", "020", "0200", "0377"}));
        ascending(4);
        QCOMPARE(Column(table, 4), QStringList({"1", "2", "3", "20", "100"}));
        ascending(5);
        // Sorted by percentage but read from the decimal column, which also shows that rows move
        // as a whole. Of 126 bytes, 0xFF has 1 and 0x09 has 100, so 255 comes first and 9 last.
        QCOMPARE(Column(table, 1), QStringList({"255", "128", "16", "8", "9"}));
        // Every cell of a row describes the same value.
        for (int row = 0; row < table->rowCount(); ++row) {
            // The decimal cell serves as the reference for the others in its row.
            const int value = table->item(row, 1)->text().toInt();
            QCOMPARE(table->item(row, 0)->text().toInt(nullptr, 16), value);
            QCOMPARE(table->item(row, 2)->text().toInt(nullptr, 8), value);
            // Control characters show as a blank, not as a missing glyph.
            QCOMPARE(table->item(row, 3)->text(), value == 0xFF ? QStringLiteral("\u00FF") : QStringLiteral(" "));
        }
    }

    void unknownNumberFormatsAreRefused()
    {
        TableWidgetItemNumber odd(QStringLiteral("1"), 7), other(QStringLiteral("2"), 7);
        // Making items with the format 7 is accepted; it is the comparison, which sorting uses,
        // that throws.
        QVERIFY_EXCEPTION_THROWN(odd < other, std::runtime_error);
    }

    void hoveringNamesTheBar()
    {
        // 300 bytes of 0x41 and 100 of 0x00 make 400 in all, hence the 75 and 25 percent below.
        Bytes bytes(300, 0x41);
        bytes.insert(bytes.end(), 100, 0x00);
        ArrayPtr array = MemoryArray(bytes);
        HistogramPanel panel;
        panel.show();
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        QVERIFY(Ready(panel, ready));
        QLabel *label = panel.pictureLabel();
        QStatusBar *status = panel.findChild<QStatusBar *>();
        // Asked of the panel, because the label's width comes from the layout and is not fixed by
        // this test.
        const int w = panel.barWidth();
        QTest::mouseMove(label, QPoint(30 + w * 0x41 + w / 2, label->height() / 2));
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("Byte 0x41, 300, 75.000%"));
        // Column 31 is the first that names bar 0; column 30 is among the silent ones below.
        QTest::mouseMove(label, QPoint(31, label->height() / 2));
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("Byte 0x00, 100, 25.000%"));
        // Otherwise the text of the last bar would still stand there and the checks for silence
        // would fail.
        status->clearMessage();
        // The left margin and the right end say nothing.
        for (int x : {5, 30, label->width() - 20, label->width() - 2}) {
            QTest::mouseMove(label, QPoint(x, label->height() / 2));
            // Silence cannot be polled for, so the move gets 20 ms to be handled.
            QTest::qWait(20);
            QCOMPARE(status->currentMessage(), QString());
        }
    }

    void theSelectionOrTheWholeArray()
    {
        Bytes bytes(1000, 0x00);
        for (size_t i = 100; i < 110; ++i)
            bytes[i] = 0x7F;
        ArrayPtr array = MemoryArray(bytes);
        HistogramPanel panel;
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(array.get());
        QVERIFY(Ready(panel, ready));
        QCOMPARE(panel.countedLength(), uint64_t(1000));
        panel.computeForRange({100, 10});
        // The signal for the whole array is already in the spy, so the selection's is the second,
        // and the later waits count on from there.
        QVERIFY(Ready(panel, ready, 2));
        QCOMPARE(panel.countedLength(), uint64_t(10));
        QCOMPARE(panel.counts()[0x7F], uint64_t(10));
        QCOMPARE(panel.table()->rowCount(), 1);
        // Nothing selected: the whole array again.
        panel.computeForRange({500, 0});
        QVERIFY(Ready(panel, ready, 3));
        QCOMPARE(panel.countedLength(), uint64_t(1000));
        // The 1000 bytes less the ten set to 0x7F.
        QCOMPARE(panel.counts()[0], uint64_t(990));
        // Edited bytes are counted again for the same range.
        const uint8_t seven = 7;
        // Inserting makes the array one byte longer, and 7 did not occur before, so both the
        // length and the new count show whether the bytes were read again.
        QCOMPARE(ByteArrayInsertBytes(array.get(), 0, &seven, 1), 0);
        panel.computeForRange({0, 0});
        QVERIFY(Ready(panel, ready, 4));
        QCOMPARE(panel.countedLength(), uint64_t(1001));
        QCOMPARE(panel.counts()[7], uint64_t(1));
    }

    void anotherArrayOrNone()
    {
        ArrayPtr first = MemoryArray(Bytes(10, 1)), second = MemoryArray(Bytes(20, 2));
        HistogramPanel panel;
        QSignalSpy ready(&panel, &HistogramPanel::sigHistogramReady);
        panel.setByteArray(first.get());
        // Follows with no event in between, so the request for the first array is still waiting
        // and is dropped.
        panel.setByteArray(second.get());
        QVERIFY(Ready(panel, ready));
        QTest::qWait(3 * RangeAnalyzer::CoalesceMs);
        // One signal even after the extra wait: the first array never reports.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(panel.counts()[2], uint64_t(20));
        QCOMPARE(panel.counts()[1], uint64_t(0));
        // Takes effect within the call: the table and the length are checked without waiting for a
        // signal.
        panel.setByteArray(nullptr);
        QCOMPARE(panel.table()->rowCount(), 0);
        QCOMPARE(panel.countedLength(), uint64_t(0));
    }
};

ANALYSIS_TEST_MAIN(HistogramPanelTest)
#include "tst_histogrampanel.moc"
