// The checksums panel as a window: the values of a range, requests that cost
// nothing, coalescing, restarting, stopping, the GUI thread kept free, and
// one read shared with the histogram.
#include "paneltest.h"

#include "HashValuePanel/HashValuePanel.h"
#include "HistogramPanel/HistogramPanel.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolButton>

using namespace analysistest;

namespace {

// The message comes from the first status bar found below the panel and the pointer is used
// unchecked, so the helper fits panels that own one.
QString StatusOf(QWidget *panel) { return panel->findChild<QStatusBar *>()->currentMessage(); }

// Reads the table row by row into a map keyed by checksum name, so that it can be compared with
// DirectValues in one step. Row order is lost here, which is why namesInRowOrder checks it
// separately. A row without a value still gives an entry, with an empty string.
Values ShownValues(const HashValuePanel &panel)
{
    Values values;
    for (int row = 0; row < panel.rowCount(); ++row)
        values[panel.nameText(row).toStdString()] = panel.valueText(row).toStdString();
    return values;
}

// Waits until the spy holds at least count signals, and returns false when the time runs out. The
// count is a total since the spy was made, not a number of further signals: a test that has
// already seen one passes 2 to wait for the next.
bool WaitDone(QSignalSpy &spy, int count = 1, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    // The count is looked at before each wait, because QSignalSpy::wait reacts to new signals and
    // would miss one that has already come. Waiting in slices of 50 ms keeps the deadline in force
    // even when nothing arrives.
    while (spy.count() < count && timer.elapsed() < timeoutMs)
        spy.wait(50);
    return spy.count() >= count;
}

} // namespace

// Qt Test runs the private slots as separate tests. In them the array is declared before the
// panel, which holds a plain pointer to it: locals are destroyed in reverse order, so the array
// outlives its panel. Keep that order in new tests.
class HashValuePanelTest : public QObject {
    Q_OBJECT
private slots:
    // Several tests write files into the directory. If it could not be made, the failure here
    // keeps Qt Test from running them at all.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Other tests address rows by number, such as 0 for Adler32, 12 for Whirlpool and 14 for XOR,
    // so a change of order here touches them too.
    void namesInRowOrder()
    {
        ArrayPtr array = MemoryArray(Pattern(10));
        HashValuePanel panel(array.get());
        QCOMPARE(panel.windowTitle(), QStringLiteral("Checksums"));
        const char *const names[] = {"Adler32", "CRC32", "MD4",       "MD5",        "RIPEMD160",
                                     "SHA",     "SHA1",  "SHA224",    "SHA256",     "SHA384",
                                     "SHA512",  "Tiger", "Whirlpool", "16 Bit Sum", "XOR"};
        // Checked before the loop, since 15 is also the bound for reading both the names and the
        // rows.
        QCOMPARE(panel.rowCount(), 15);
        for (int row = 0; row < 15; ++row)
            QCOMPARE(panel.nameText(row), QString::fromLatin1(names[row]));
    }

    void valuesOfARange()
    {
        const Bytes bytes = Pattern(5000, 41);
        ArrayPtr array = MemoryArray(bytes);
        HashValuePanel panel(array.get());
        // The spy has to be in place before the request is made, or a signal could be emitted
        // uncounted.
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        // A range is a position and a length, not an end: this one covers the bytes 100 to 3099.
        panel.computeForRange({100, 3000});
        // The event loop has not run since the request, so this text must be set by the call
        // itself and not by the finished computation.
        QCOMPARE(StatusOf(&panel), QStringLiteral("Selected bytes: 3000"));
        QVERIFY(WaitDone(done));
        QCOMPARE(ShownValues(panel), DirectValues(bytes.data() + 100, 3000));
        QVERIFY(!panel.isComputing());
    }

    void longValuesAreNotCutOff()
    {
        ArrayPtr array = MemoryArray(Pattern(100, 53));
        HashValuePanel panel(array.get());
        panel.show();
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({0, 100});
        QVERIFY(WaitDone(done));
        auto *table = panel.findChild<QTableWidget *>();
        QHeaderView *header = table->horizontalHeader();
        // Whirlpool's 128 digits: the column is as wide as they are, and
        // in a window made narrower the table scrolls sideways to show them.
        const QTableWidgetItem *whirlpool = table->item(12, 1);
        QCOMPARE(panel.nameText(12), QStringLiteral("Whirlpool"));
        // The text is measured in the item's own font, which need not be the font of the header or
        // the window. The width of the bare text is a lower bound; margins may make the column
        // wider.
        QVERIFY(header->sectionSize(1) >= QFontMetrics(whirlpool->font()).horizontalAdvance(whirlpool->text()));
        const int opened = panel.width();
        panel.resize(400, panel.height());
        // The scroll bar's range may follow the resize a few events later, so it is polled for
        // instead of being read once.
        QTRY_VERIFY(table->horizontalScrollBar()->maximum() > 0);
        QVERIFY(header->sectionSize(1) >= QFontMetrics(whirlpool->font()).horizontalAdvance(whirlpool->text()));
        // The first width is put back so that the next check is about the size the panel opened
        // with, not the 400 pixels used above.
        panel.resize(opened, panel.height());
        // At its first size all fifteen rows show above the scroll bar.
        const QRect last = table->visualRect(table->model()->index(14, 1));
        // Both numbers are in viewport coordinates, and the viewport ends above the horizontal
        // scroll bar, so a row lying behind the bar would fail.
        QVERIFY2(last.bottom() < table->viewport()->height(), "the XOR row is hidden");
        // Wide enough, the last column fills the table.
        panel.resize(2000, panel.height());
        QTRY_COMPARE(header->length(), table->viewport()->width());
    }

    void emptyRanges()
    {
        ArrayPtr array = MemoryArray(Pattern(100, 42));
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        // At the start, position 0 and length 0 count as shown.
        panel.computeForRange({0, 0});
        // That nothing happens cannot be polled for. Three coalescing periods give a request that
        // was wrongly accepted time to start and report.
        QTest::qWait(3 * RangeAnalyzer::CoalesceMs);
        QCOMPARE(done.count(), 0);
        QCOMPARE(panel.valueText(0), QString());
        // Still no bytes, but the position differs from the one that counts as shown, so this is a
        // new request and has to give a result.
        panel.computeForRange({50, 0});
        QVERIFY(WaitDone(done));
        const Values values = ShownValues(panel);
        // Adler-32 starts its low sum at 1, so no input at all gives 00000001, while the other
        // three checked here give zeros of their own width.
        QCOMPARE(values.at("Adler32"), std::string("00000001"));
        QCOMPARE(values.at("CRC32"), std::string("00000000"));
        QCOMPARE(values.at("16 Bit Sum"), std::string("0000"));
        QCOMPARE(values.at("XOR"), std::string("00"));
    }

    void theSameRangeTwiceCostsNothing()
    {
        ArrayPtr array = MemoryArray(Pattern(1000, 43));
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({10, 20});
        QVERIFY(WaitDone(done));
        panel.computeForRange({10, 20});
        QTest::qWait(3 * RangeAnalyzer::CoalesceMs);
        // A second pass would have raised the count to 2 during the wait.
        QCOMPARE(done.count(), 1);
    }

    void editedBytesAreComputedAgain()
    {
        // The same range over changed bytes is a new request: the values of
        // before would be wrong.
        Bytes bytes = Pattern(1000, 44);
        ArrayPtr array = MemoryArray(bytes);
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({10, 20});
        QVERIFY(WaitDone(done));
        GROW_ARRAY64 buffer;
        GrowArrayInit(&buffer, 1, nullptr);
        // Flipping all eight bits makes sure that the byte differs from the old one whatever the
        // pattern holds. Position 15 lies inside the range of 10 to 29.
        const uint8_t changed = static_cast<uint8_t>(bytes[15] ^ 0xFF);
        GrowArrayAppend(&buffer, &changed, 1);
        const BYTEARRAYRANGE at{15, 1};
        QCOMPARE(ByteArrayWrite(array.get(), &at, &buffer), 0);
        GrowArrayEmpty(&buffer);
        // The test's own bytes get the same edit, as the expected values are computed from them.
        bytes[15] = changed;
        panel.computeForRange({10, 20});
        // The first signal is still in the spy, so the second computation shows as a total of 2.
        QVERIFY(WaitDone(done, 2));
        QCOMPARE(ShownValues(panel), DirectValues(bytes.data() + 10, 20));
    }

    void requestsInQuickSuccessionAreCoalesced()
    {
        const Bytes bytes = Pattern(2 * 1024 * 1024, 45);
        const QString path = m_dir.filePath(QStringLiteral("data"));
        testsupport::WriteFile(path.toStdString(), bytes);
        // FileArray sets this pointer to the file that counts its reads.
        CountingFile *counter = nullptr;
        ArrayPtr array = FileArray(path.toStdString(), true, &counter);
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        // The caret moving: thirty ranges before the event loop runs again.
        for (uint64_t i = 1; i <= 30; ++i)
            panel.computeForRange({i * 1000, 100000 + i});
        QVERIFY(WaitDone(done));
        // Gives a second, unwanted result time to arrive before the signals are counted.
        QTest::qWait(3 * RangeAnalyzer::CoalesceMs);
        QCOMPARE(done.count(), 1);
        // Exactly the length of the last range: none of the other 29 was read, and this one was
        // read a single time.
        QCOMPARE(counter->bytesRead.load(), uint64_t(100030));
        QCOMPARE(ShownValues(panel), DirectValues(bytes.data() + 30000, 100030));
    }

    void aNewRangeRestartsALargeComputation()
    {
        const Bytes head = Pattern(4096, 46);
        const QString path = m_dir.filePath(QStringLiteral("large"));
        // The cast comes before the shift because 8 << 30 does not fit into a 32-bit int. The file
        // is sparse, so its 8 GiB need hardly any disk space.
        paneltest::WriteSparse(path, head, uint64_t(8) << 30);
        ArrayPtr array = FileArray(path.toStdString());
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({0, uint64_t(8) << 30});
        // The large pass must really be under way. Were the next request made at once, it would
        // merely replace a waiting one, and restarting would go untested.
        QTRY_VERIFY(panel.analyzer()->isRunning());
        QTest::qWait(100);
        QElapsedTimer timer;
        timer.start();
        panel.computeForRange({0, 4096});
        QVERIFY(WaitDone(done));
        // Restarted, not queued: the 8 GiB were left off.
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        // The abandoned request gives no signal of its own; the one counted belongs to the small
        // range.
        QCOMPARE(done.count(), 1);
        QCOMPARE(ShownValues(panel), DirectValues(head));
        // The stopped pass ends within a chunk or so, and says nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.analyzer()->isRunning(), 2000);
        QCOMPARE(done.count(), 1);
    }

    void anotherPanelsLongPassHoldsNothingUp()
    {
        const Bytes head = Pattern(4096, 52);
        const QString path = m_dir.filePath(QStringLiteral("large"));
        paneltest::WriteSparse(path, head, uint64_t(8) << 30);
        ArrayPtr array = FileArray(path.toStdString());
        HistogramPanel histogram;
        HashValuePanel checksums(array.get());
        QSignalSpy histogramDone(&histogram, &HistogramPanel::sigHistogramReady);
        QSignalSpy checksumsDone(&checksums, &HashValuePanel::sigComputationDone);
        histogram.setByteArray(array.get()); // all 8 GiB
        // The checksums panel has asked for nothing yet. Its analyzer runs all the same, because
        // panels on the same array share one, as theHistogramOfTheSameRangeSharesTheRead checks.
        QTRY_VERIFY(histogram.isComputing() && checksums.analyzer()->isRunning());
        QElapsedTimer timer;
        timer.start();
        checksums.computeForRange({0, 4096});
        QVERIFY(WaitDone(checksumsDone));
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(ShownValues(checksums), DirectValues(head));
        // The small request must neither stop nor replace the other panel's pass, so the histogram
        // is still counting and has reported nothing.
        QVERIFY(histogram.isComputing());
        QVERIFY(histogramDone.isEmpty());
        // Ends the 8 GiB pass early. Stopping also emits sigHistogramReady, which the next line
        // waits for.
        histogram.slotStop();
        QVERIFY(WaitDone(histogramDone));
    }

    void theGuiThreadStaysFreeAndALongPassCanBeStopped()
    {
        const QString path = m_dir.filePath(QStringLiteral("large"));
        paneltest::WriteSparse(path, Pattern(4096, 47), uint64_t(8) << 30);
        ArrayPtr array = FileArray(path.toStdString());
        HashValuePanel panel(array.get());
        panel.show();
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({0, uint64_t(8) << 30});
        // The event loop keeps turning while the pass runs.
        QElapsedTimer sinceLast, total;
        qint64 longestGap = 0;
        sinceLast.start();
        total.start();
        QTimer ticker;
        // The timer fires on the GUI thread, so the time between two ticks shows how long that
        // thread was held up. restart() returns the time passed and begins anew in one step.
        connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceLast.restart()); });
        ticker.start(10);
        auto *stop = panel.findChild<QToolButton *>();
        auto *progress = panel.findChild<QProgressBar *>();
        QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible(), 5000);
        QVERIFY(progress->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 20000);
        ticker.stop();
        // Blocking would freeze it for the whole pass, a minute here; a busy
        // machine may hold it up a little.
        QVERIFY2(longestGap < 1000, qPrintable(QString::number(longestGap)));
        // The pass must still be running here, or the click below would have nothing to stop.
        QVERIFY(done.isEmpty());
        QElapsedTimer stopping;
        stopping.start();
        QTest::mouseClick(stop, Qt::LeftButton);
        QVERIFY(WaitDone(done));
        QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(StatusOf(&panel).endsWith(QStringLiteral("(stopped)")));
        // A stopped pass leaves the values blank instead of showing those of the part already
        // read.
        QCOMPARE(panel.valueText(0), QString());
        QVERIFY(!stop->isVisible());
        QVERIFY(!progress->isVisible());
    }

    void stoppingARequestThatWaits()
    {
        ArrayPtr array = MemoryArray(Pattern(1000, 50));
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({10, 500});
        // No event has run since the request, so it is still waiting to be coalesced and no pass
        // has begun.
        panel.slotStop();
        // Counted without waiting: the signal is emitted within the call, not from the event loop.
        QCOMPARE(done.count(), 1);
        QCOMPARE(StatusOf(&panel), QStringLiteral("Selected bytes: 500 (stopped)"));
        // Time for the cancelled request to start after all, which it must not do.
        QTest::qWait(3 * RangeAnalyzer::CoalesceMs);
        QVERIFY(!panel.analyzer()->isRunning());
        QCOMPARE(done.count(), 1);
        QCOMPARE(panel.valueText(0), QString());
        // Asked again, the range is computed after all.
        panel.computeForRange({10, 500});
        QVERIFY(WaitDone(done, 2));
        // The pattern depends on its arguments alone, so building it again gives the same bytes as
        // the array holds.
        QCOMPARE(ShownValues(panel), DirectValues(Pattern(1000, 50).data() + 10, 500));
    }

    void theHistogramOfTheSameRangeSharesTheRead()
    {
        const Bytes bytes = Pattern(3 * 1024 * 1024, 48);
        const QString path = m_dir.filePath(QStringLiteral("data"));
        testsupport::WriteFile(path.toStdString(), bytes);
        CountingFile *counter = nullptr;
        ArrayPtr array = FileArray(path.toStdString(), true, &counter);
        HashValuePanel checksums(array.get());
        HistogramPanel histogram;
        QSignalSpy checksumsDone(&checksums, &HashValuePanel::sigComputationDone);
        QSignalSpy histogramDone(&histogram, &HistogramPanel::sigHistogramReady);
        histogram.setByteArray(array.get());
        // Leaves out the first byte, so the range differs from the whole array that setByteArray
        // has just asked for. That request is still waiting and is replaced, otherwise the byte
        // count below would be higher.
        const BYTEARRAYRANGE range{1, bytes.size() - 1};
        histogram.computeForRange(range);
        checksums.computeForRange(range);
        QVERIFY(WaitDone(checksumsDone));
        QVERIFY(WaitDone(histogramDone));
        QCOMPARE(checksums.analyzer(), histogram.analyzer());
        // Two separate passes would have read twice this number.
        QCOMPARE(counter->bytesRead.load(), range.len);
        QCOMPARE(ShownValues(checksums), DirectValues(bytes.data() + 1, range.len));
        QCOMPARE(histogram.countedLength(), range.len);
    }

    void aFailingReadIsReported()
    {
        const Bytes bytes = Pattern(2 * 1024 * 1024, 49);
        const QString path = m_dir.filePath(QStringLiteral("shrinking"));
        testsupport::WriteFile(path.toStdString(), bytes);
        ArrayPtr array = FileArray(path.toStdString());
        // Cut after the array was opened, so the array still expects 2 MiB where 1000 bytes are
        // left.
        QCOMPARE(truncate(path.toLocal8Bit().constData(), 1000), 0);
        HashValuePanel panel(array.get());
        QSignalSpy done(&panel, &HashValuePanel::sigComputationDone);
        panel.computeForRange({0, bytes.size()});
        QVERIFY(WaitDone(done));
        // Just the beginning is compared, as the rest of the message may depend on the error.
        QVERIFY2(StatusOf(&panel).startsWith(QStringLiteral("Encountered error")), qPrintable(StatusOf(&panel)));
        // The values are those of the bytes read before: none here.
        QCOMPARE(ShownValues(panel), DirectValues(nullptr, 0));
    }

private:
    // Shared by the tests and deleted with its contents at the end. The names "large" and "data"
    // are used more than once, so a test writes its file anew before opening it.
    QTemporaryDir m_dir;
};

// A Q_OBJECT class declared in a source file needs its moc output included there, as below;
// without it the test does not link.
ANALYSIS_TEST_MAIN(HashValuePanelTest)
#include "tst_hashvaluepanel.moc"
