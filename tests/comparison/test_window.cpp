// The comparison window: its form and tool bar, the algorithm box and its
// preference, choosing files (Open button, typed path), the marks of each
// algorithm on fixture pairs against cmp -l and the engine, the two views
// scrolling together, the statistics, the export against xmllint and the
// engine's own export, a patch that is never written over, and the watch on
// a file that another program replaces.
#include "ComparisonTestSupport.h"

#include "Comparison/DiffDocumentForm.h"
#include "Helpers/FileLineEdit.h"
#include "Helpers/QOstrixString.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "TrellanDocument/DocumentFileWatch.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QWheelEvent>
#include <QtTest>

#include <cstdio>

#include <unistd.h>

namespace {

// The generator starts from the given seed, so a test gets the same bytes on every run and a
// failure can be repeated. Another seed gives unrelated contents, as for two files that should
// differ nearly everywhere.
QByteArray randomBytes(int size, quint32 seed)
{
    // Each 32-bit number drawn gives one byte, its lowest eight bits.
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random.generate() & 0xFF);
    return bytes;
}

// All the status texts in the order of the labels: index 2 is the changes, index 5 the time. The
// time varies from run to run, so callers compare only the first five through mid(0, 5) with
// expected values.
QStringList labelTexts(DiffDocument *document)
{
    QStringList texts;
    for (QLabel *label : document->statisticsLabels())
        texts << label->text();
    return texts;
}

} // namespace

// Each test builds its own window and ends by discarding it, or by seeing it close. The algorithm
// preference is shared by the whole process and outlives a window, so a test that depends on it
// sets it first.
class WindowTest : public QObject {
    Q_OBJECT
private:
    // One directory for all the tests of the run, removed with the object. Tests therefore use
    // file names of their own, so that none finds the files of another.
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Opens a window on two files and waits for the comparison. The outcome of the wait is not
    // returned, so a test that depends on it checks appliedResults() or the texts itself. The
    // caller has to discard the window.
    TestDiffDocument *comparing(const QString &a, const QString &b, const char *algorithm = "Byte by Byte")
    {
        // Set before the window is made, because a new window takes its algorithm from the
        // preference. Setting it later would leave the box at the earlier choice.
        TrellanPreferences::instance()->setDiffAlgorithm(QString::fromUtf8(algorithm));
        TestDiffDocument *document = newComparison();
        document->loadReferenceFile(a);
        document->loadCandidateFile(b);
        waitForResult(document);
        return document;
    }

private slots:
    // QtTest calls init() before each test function and each data row, so the message boxes a test
    // counts are its own.
    void init() { ModalAnswerer::clear(); }

    void formAndToolBar()
    {
        TestDiffDocument *document = newComparison();
        DiffDocumentForm *f = document->form();
        QCOMPARE(document->objectName(), QStringLiteral("DiffDocument"));
        // The [*] is Qt's placeholder for the modified mark. windowTitle() returns it as it was
        // set, while the title bar shows an asterisk or nothing in its place.
        QCOMPARE(document->windowTitle(), QStringLiteral("Untitled[*] - Trellan"));
        QCOMPARE(document->displayName(), QStringLiteral("Unsaved Diff"));
        QCOMPARE(document->fileTypeName(), QStringLiteral("diff"));
        QStringList names;
        for (int i = 0; i < f->comboBoxAlgorithm->count(); ++i)
            names << f->comboBoxAlgorithm->itemText(i);
        // The order counts too: QStringList compares item by item, so a swapped or added algorithm
        // fails here.
        QCOMPARE(names, QStringList({"Advanced", "Byte by Byte"}));
        QCOMPARE(f->widgetAlgorithm->parentWidget(), static_cast<QWidget *>(f->toolBar));
        QCOMPARE(f->label->text(), QStringLiteral("Algorithm"));
        QCOMPARE(f->pushButtonOpenReferenceFile->text(), QStringLiteral("Open"));
        QCOMPARE(f->pushButtonOpenCandidateFile->text(), QStringLiteral("Open"));
        QVERIFY(!f->tableWidgetDiffOperations->isVisible());
        QVERIFY(!f->frameMessages->isVisible());
        QVERIFY(!f->hexViewReference->isInteractive());
        QVERIFY(!f->hexViewCandidate->isInteractive());
        // Five counts and the time, the same six that statisticsTexts() makes.
        QCOMPARE(document->statisticsLabels().size(), 6);
        QVERIFY(!document->progressBar()->isVisible());
        QCOMPARE(document->contextMenuPolicy(), Qt::NoContextMenu);
        discard(document);
    }

    // The last two rows are names the box does not offer, one unknown and one empty; both have to
    // end at Advanced.
    void algorithmPreference_data()
    {
        QTest::addColumn<QString>("preference");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("byte by byte") << "Byte by Byte" << "Byte by Byte";
        QTest::newRow("advanced") << "Advanced" << "Advanced";
        QTest::newRow("none offered") << "Quantum" << "Advanced";
        QTest::newRow("empty") << "" << "Advanced";
    }
    void algorithmPreference()
    {
        QFETCH(QString, preference);
        QFETCH(QString, chosen);
        TrellanPreferences::instance()->setDiffAlgorithm(preference);
        TestDiffDocument *document = newComparison();
        QCOMPARE(document->form()->comboBoxAlgorithm->currentText(), chosen);
        // The fallback is written back: after a window opened with "Quantum", the preference
        // itself reads "Advanced".
        QCOMPARE(TrellanPreferences::instance()->diffAlgorithm(), chosen);
        // A new window compares nothing until a side changes.
        QCOMPARE(document->diffThread()->latestRequest(), quint64(0));
        discard(document);
    }

    // The request number serves as a counter here: it stays put when nothing was asked of the
    // comparison thread and grows by one for each request.
    void choosingTheSameAlgorithmStartsNothing()
    {
        writeFile(path("same-a"), "ABCDEFGH");
        writeFile(path("same-b"), "ABCxEFGH");
        TestDiffDocument *document = comparing(path("same-a"), path("same-b"));
        // Read after the first comparison has finished, so later growth comes only from the
        // algorithm box.
        const quint64 requests = document->diffThread()->latestRequest();
        // The window was opened with Byte by Byte, so this sets the index the box already has.
        document->form()->comboBoxAlgorithm->setCurrentIndex(algorithmIndex(document, "Byte by Byte"));
        QCOMPARE(document->diffThread()->latestRequest(), requests);
        QVERIFY(!document->isComparing());
        document->form()->comboBoxAlgorithm->setCurrentIndex(algorithmIndex(document, "Advanced"));
        QCOMPARE(document->diffThread()->latestRequest(), requests + 1);
        QVERIFY(waitForResult(document));
        // A choice made in the box is also stored as the preference for the next window.
        QCOMPARE(TrellanPreferences::instance()->diffAlgorithm(), QStringLiteral("Advanced"));
        discard(document);
    }

    // The function is static and needs no window. The values differ from one another, so two
    // swapped fields would show.
    void statisticsTexts()
    {
        DIFF_STATISTICS s{};
        s.insertions = 3;
        s.deletions = 4;
        s.changes = 5;
        s.matchedBytes = 1000000;
        s.unmatchedBytes = 7;
        // The run time is in milliseconds and shown as seconds with three decimals: 1234 becomes
        // 1.234 s.
        s.runTime = 1234;
        QCOMPARE(DiffDocument::statisticsTexts(s),
                 QStringList({"Insertions: 3  ", "Deletions: 4  ", "Changes: 5  ", "Matched bytes: 1000000  ",
                              "Unmatched bytes: 7  ", "Time: 1.234 s  "}));
    }

    // The candidate's Open button with two files: the second goes to the
    // reference side first, without a comparison; the first to the candidate.
    void openButtonWithTwoFiles()
    {
        writeFile(path("first"), "first file");
        writeFile(path("second"), "second file");
        TestDiffDocument *document = newComparison();
        // The test document takes this list as the answer of its file dialog, so no real dialog
        // opens; openDialogs counts how often it was asked.
        document->openAnswer = QStringList({path("first"), path("second")});
        QTest::mouseClick(document->form()->pushButtonOpenCandidateFile, Qt::LeftButton);
        QCOMPARE(document->openDialogs, 1);
        QCOMPARE(document->referenceFile(), path("second"));
        QCOMPARE(document->candidateFile(), path("first"));
        QCOMPARE(document->form()->lineEditDiffFileReference->text(), path("second"));
        QCOMPARE(document->form()->lineEditDiffFileCandidate->text(), path("first"));
        // One request for two files: had the reference side started a comparison as well, the
        // number would be 2.
        QCOMPARE(document->diffThread()->latestRequest(), quint64(1));
        QVERIFY(waitForResult(document));
        QCOMPARE(document->appliedResults(), 1);
        // A cancelled dialog changes nothing.
        document->openAnswer.clear();
        // An empty answer stands for a cancelled dialog, so the reference side keeps the file it
        // had.
        QTest::mouseClick(document->form()->pushButtonOpenReferenceFile, Qt::LeftButton);
        QCOMPARE(document->referenceFile(), path("second"));
        discard(document);
    }

    // A path typed into a side's field is taken on Return. One that names the shown file or no
    // file at all is passed over silently.
    void typedPaths()
    {
        writeFile(path("typed-a"), "0123456789");
        writeFile(path("typed-b"), "0123456789");
        TestDiffDocument *document = newComparison();
        FileLineEdit *field = document->form()->lineEditDiffFileReference;
        field->setFocus();
        field->setText(path("typed-a"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(document->referenceFile(), path("typed-a"));
        const quint64 requests = document->diffThread()->latestRequest();
        // One side alone is enough for a request; the candidate has no file yet.
        QCOMPARE(requests, quint64(1));
        // The file already shown, and a missing one: nothing, no message.
        field->setText(path("typed-a"));
        QTest::keyClick(field, Qt::Key_Return);
        field->setText(path("missing"));
        QTest::keyClick(field, Qt::Key_Return);
        // Checked after both attempts, so neither the same path nor the missing one may have
        // started a comparison.
        QCOMPARE(document->diffThread()->latestRequest(), requests);
        QCOMPARE(document->referenceFile(), path("typed-a"));
        QVERIFY(ModalAnswerer::texts().isEmpty());
        // Lets the one request that was started finish before the window is discarded.
        waitForResult(document);
        discard(document);
    }

    // A path dropped on a side's field is taken at once.
    void droppedPath()
    {
        writeFile(path("dropped"), "dropped bytes");
        TestDiffDocument *document = newComparison();
        FileLineEdit *field = document->form()->lineEditDiffFileCandidate;
        // The drag events hold only a pointer to the mime data, so it has to live until both have
        // been sent.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path("dropped"))});
        // A drop follows an accepted drag enter in real use, so the field gets both events in that
        // order. They are sent straight to it, without a mouse or a drag loop.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(field, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(field, &drop);
        QCOMPARE(document->candidateFile(), path("dropped"));
        QCOMPARE(document->diffThread()->latestRequest(), quint64(1));
        waitForResult(document);
        discard(document);
    }

    // Byte by byte: every column of the first screen is marked different
    // exactly where cmp -l lists the byte, on both sides; the statistics are
    // those of the engine.
    void byteByByteMarksAgainstCmp()
    {
        QByteArray a = randomBytes(4000, 1);
        QByteArray b = a;
        // XOR with a value other than zero changes any byte, so exactly these nine positions
        // differ, whatever the random contents are.
        for (int i : {0, 5, 6, 7, 100, 101, 333, 1000, 3999})
            b[i] = static_cast<char>(b[i] ^ 0x5A);
        writeFile(path("bb-a"), a);
        writeFile(path("bb-b"), b);
        // The expected positions come from cmp, independent of the engine; the count of nine shows
        // that its output was read in full.
        const QList<qint64> differing = cmpDifferences(path("bb-a"), path("bb-b"));
        QCOMPARE(differing.size(), 9);
        TestDiffDocument *document = comparing(path("bb-a"), path("bb-b"));
        QCOMPARE(document->appliedResults(), 1);
        const int perLine = document->form()->hexViewReference->hexEditorCore()->bytesPerLine();
        QVERIFY(perLine > 0);
        // Whole rows only: a shorter last row would not have perLine attributes. The loop below
        // stops at 40 rows, so with 16 bytes in a row it covers the first 640 bytes; differences
        // further on are covered by the statistics.
        const quint64 rows = 4000 / perLine;
        for (quint64 row = 0; row < rows && row < 40; ++row) {
            for (int side = 0; side < 2; ++side) {
                const ShownRow shown = shownRow(document, side, row);
                QCOMPARE(shown.attributes.size(), perLine);
                for (int column = 0; column < perLine; ++column) {
                    // Both files have the same length and are compared position by position, so
                    // row and column give the offset directly. With 16 bytes in a row, offset 100
                    // is row 6, column 4.
                    const qint64 position = qint64(row) * perLine + column;
                    const int expected =
                        differing.contains(position) ? LINE_ATTRIBUTE_DIFFERENT : LINE_ATTRIBUTE_EQUAL;
                    QCOMPARE(shown.attributes.at(column), expected);
                }
            }
        }
        // Neighbouring differences count as one change: 0, 5-7, 100-101, 333, 1000 and 3999 make
        // six. Bytes are counted on both sides, so 3991 equal pairs give 7982 matched bytes and
        // nine differing pairs give 18 unmatched.
        QCOMPARE(labelTexts(document).mid(0, 5),
                 QStringList({"Insertions: 0  ", "Deletions: 0  ", "Changes: 6  ", "Matched bytes: 7982  ",
                              "Unmatched bytes: 18  "}));
        QVERIFY(labelTexts(document).at(5).startsWith("Time: "));
        discard(document);
    }

    // The advanced comparison of an insertion, a deletion and a change: rows
    // stay in step, equal columns show the same bytes on both sides, and the
    // inserted bytes face not-matched columns on the reference side.
    void advancedMarksAlignRows()
    {
        // The offsets are those of the candidate as it stands at each step. After the 37 inserted
        // bytes, removing 20 at 3000 takes out the reference's bytes 2963 to 2982, and candidate
        // byte 5000 then faces reference byte 4983. The candidate ends up 6017 bytes long.
        const QByteArray base = randomBytes(6000, 2);
        QByteArray b = base;
        b.insert(1000, QByteArray(37, 'I'));
        b.remove(3000, 20);
        b[5000] = static_cast<char>(b[5000] ^ 1);
        writeFile(path("adv-a"), base);
        writeFile(path("adv-b"), b);
        TestDiffDocument *document = comparing(path("adv-a"), path("adv-b"), "Advanced");
        QCOMPARE(document->appliedResults(), 1);
        QCOMPARE(labelTexts(document).mid(0, 5),
                 engineStatistics(path("adv-a"), path("adv-b"), DIFF_ALGORITHM_ADVANCED));
        const int perLine = document->form()->hexViewReference->hexEditorCore()->bytesPerLine();
        uint64_t lines = 0;
        // The line count of one side serves for both, since the two views share their rows.
        QCOMPARE(LineProducerQueryLineCount(document->comparisonProducer(0), &lines), RC_SUCCESS);
        int inserted = 0, deleted = 0, changed = 0, equalColumns = 0;
        // Every row is visited, not just the visible ones, because the totals below are held
        // against the statistics of the whole comparison.
        for (quint64 row = 0; row < lines; ++row) {
            const ShownRow left = shownRow(document, 0, row), right = shownRow(document, 1, row);
            QCOMPARE(left.attributes.size(), perLine);
            for (int column = 0; column < perLine; ++column) {
                const int l = left.attributes.at(column), r = right.attributes.at(column);
                if (l == LINE_ATTRIBUTE_EQUAL) {
                    QCOMPARE(r, int(LINE_ATTRIBUTE_EQUAL));
                    // The same two hex digits on both sides.
                    const int at = left.text.size() - 4 * perLine - 1 + 3 * column;
                    // Counted from the end of the text, so whatever stands before the hex digits
                    // does not matter. The row ends with three characters for each column, then
                    // one more, then one character for each byte. With 16 columns the digits start
                    // 65 characters before the end, and column 2 lies 59 before it.
                    QCOMPARE(left.text.mid(at, 2), right.text.mid(right.text.size() - 4 * perLine - 1 + 3 * column, 2));
                }
                // Each comparison adds 0 or 1. Insertions are counted on the candidate side,
                // deletions and changes on the reference side, so no column is counted twice for
                // the same mark.
                equalColumns += l == LINE_ATTRIBUTE_EQUAL;
                inserted += r == LINE_ATTRIBUTE_INSERTED;
                deleted += l == LINE_ATTRIBUTE_DELETED;
                changed += l == LINE_ATTRIBUTE_DIFFERENT;
                // Bytes that exist on one side only need a gap on the other; without it the rows
                // after them would fall out of step.
                if (r == LINE_ATTRIBUTE_INSERTED)
                    QCOMPARE(l, int(LINE_ATTRIBUTE_NOT_MATCHED));
                if (l == LINE_ATTRIBUTE_DELETED)
                    QCOMPARE(r, int(LINE_ATTRIBUTE_NOT_MATCHED));
            }
        }
        // Every byte of the comparison is shown once, in its entry's colour.
        const DIFF_STATISTICS *statistics = nullptr;
        QCOMPARE(DiffQueryStatistics(document->diff(), &statistics), RC_SUCCESS);
        // The engine counts a matched byte once on each side, while a column holds one pair, hence
        // the half.
        QCOMPARE(quint64(equalColumns), statistics->matchedBytes / 2);
        // A lower bound: the comparison may line up some bytes differently from the edits made
        // above, but the 37 inserted bytes have to appear as inserted.
        QVERIFY(inserted >= 37);
        QVERIFY(inserted + deleted + changed > 0);
        discard(document);
    }

    // What the views draw: the colour of a difference only where there is one.
    void drawnColours()
    {
        const QByteArray a = randomBytes(2000, 3);
        QByteArray b = a;
        b[10] = static_cast<char>(b[10] ^ 0xFF);
        writeFile(path("col-a"), a);
        writeFile(path("col-b"), b);
        writeFile(path("col-c"), a);
        // An invalid colour in the preferences means none is set; the expected colour is then the
        // default given here. The same goes for the equal colour below.
        const QColor different = TrellanPreferences::instance()->diffDifferentColor().isValid()
                                     ? TrellanPreferences::instance()->diffDifferentColor()
                                     : QColor::fromRgbF(1, 0.4, 0.4);
        const QColor equal = TrellanPreferences::instance()->diffEqualColor().isValid()
                                 ? TrellanPreferences::instance()->diffEqualColor()
                                 : QColor::fromRgbF(0.4, 1, 0.4);
        // Counts pixels of exactly this colour. Blended pixels at the edges of the characters do
        // not match, so in effect the filled background is counted.
        auto count = [](const QImage &image, const QColor &colour) {
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    n += image.pixelColor(x, y).rgb() == colour.rgb();
            return n;
        };
        TestDiffDocument *document = comparing(path("col-a"), path("col-b"));
        QImage left = document->form()->hexViewReference->grab().toImage();
        QImage right = document->form()->hexViewCandidate->grab().toImage();
        QVERIFY(count(left, different) > 0);
        QVERIFY(count(right, different) > 0);
        // One byte of 2000 differs, so the equal colour has to cover far more of the view.
        QVERIFY(count(left, equal) > count(left, different));
        discard(document);
        // The counterpart with identical contents: a single pixel in the colour of a difference
        // would be a false mark.
        document = comparing(path("col-a"), path("col-c"));
        left = document->form()->hexViewReference->grab().toImage();
        QCOMPARE(count(left, different), 0);
        QVERIFY(count(left, equal) > 0);
        discard(document);
    }

    // Scrolling one side moves the other to the same row of the line map.
    void scrollingTogether()
    {
        const QByteArray a = randomBytes(200000, 4);
        QByteArray b = a;
        b.insert(50000, QByteArray(3000, 'X'));
        writeFile(path("scroll-a"), a);
        writeFile(path("scroll-b"), b);
        TestDiffDocument *document = comparing(path("scroll-a"), path("scroll-b"), "Advanced");
        QScrollBar *left = document->form()->verticalScrollBarReference;
        QScrollBar *right = document->form()->verticalScrollBarCandidate;
        // The three positions are worked out before the first move. The last one checks that the
        // two scroll bars also agree at their end.
        for (int value : {left->maximum() / 3, left->maximum() / 2, left->maximum()}) {
            left->setValue(value);
            QCOMPARE(right->value(), value);
            QCOMPARE(firstVisibleRow(document, 1), firstVisibleRow(document, 0));
            const quint64 row = firstVisibleRow(document, 0);
            uint64_t l = 0, r = 0;
            // The map gives the offset at which a side's row starts. The outputs not needed here
            // are passed as null.
            QCOMPARE(DiffLineMapQueryLine(document->lineMap(), row, 0, &l, nullptr, nullptr), RC_SUCCESS);
            QCOMPARE(DiffLineMapQueryLine(document->lineMap(), row, 1, &r, nullptr, nullptr), RC_SUCCESS);
            // Past the insertion the candidate is 3000 bytes ahead in the same row.
            if (l > 60000)
                QCOMPARE(r, l + 3000);
        }
        // Now the candidate's bar leads, so the link is checked in both directions. It also puts
        // both views at row 0, from where the wheel has to move them.
        right->setValue(0);
        QCOMPARE(left->value(), 0);
        QCOMPARE(firstVisibleRow(document, 0), quint64(0));
        // The wheel over one view moves both.
        QorHexEditor *candidateView = document->form()->hexViewCandidate;
        // Qt counts 120 for one notch of the wheel, so -360 is three notches down. The pixel
        // distance is left empty, as with a plain mouse wheel.
        QWheelEvent wheel(QPointF(50, 50), candidateView->mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, -360),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(candidateView, &wheel);
        QVERIFY(firstVisibleRow(document, 1) > 0);
        QCOMPARE(firstVisibleRow(document, 0), firstVisibleRow(document, 1));
        QCOMPARE(left->value(), right->value());
        discard(document);
    }

    // Saving writes the last comparison: well-formed for xmllint and the
    // same document the engine exports for the two files.
    void exportMatchesTheEngine_data()
    {
        // The name selects the algorithm in the window; the number selects the same one when the
        // engine is run directly for the expected export.
        QTest::addColumn<QString>("algorithm");
        QTest::addColumn<int>("number");
        QTest::newRow("advanced") << "Advanced" << int(DIFF_ALGORITHM_ADVANCED);
        QTest::newRow("byte by byte") << "Byte by Byte" << int(DIFF_ALGORITHM_BYTE_BY_BYTE);
    }
    void exportMatchesTheEngine()
    {
        QFETCH(QString, algorithm);
        QFETCH(int, number);
        const QByteArray a = randomBytes(30000, 5);
        QByteArray b = a;
        b.insert(7000, "inserted");
        b.remove(20000, 100);
        writeFile(path("exp-a"), a);
        writeFile(path("exp-b"), b);
        // The converted name is a temporary that lives until the end of this statement, which is
        // long enough because comparing() has returned by then.
        TestDiffDocument *document = comparing(path("exp-a"), path("exp-b"), algorithm.toUtf8().constData());
        // The algorithm is part of the file name, so the second row does not save over the file of
        // the first.
        document->saveAnswer = path("exp-" + algorithm + ".xml");
        finishSave(document, [&] { document->slotMenuFileSave(); });
        QCOMPARE(document->saveDialogs, 1);
        QVERIFY(QFileInfo::exists(document->saveAnswer));
        QVERIFY(xmllintAccepts(document->saveAnswer));
        // Compared byte for byte, so the export must hold nothing that changes from one run to the
        // next.
        QCOMPARE(readFile(document->saveAnswer), engineExport(path("exp-a"), path("exp-b"), number));
        // After a save the document takes the written file as its own, by its canonical path; the
        // expected path is resolved too, in case the temporary directory is reached through a
        // link.
        QCOMPARE(document->filePath(), QFileInfo(document->saveAnswer).canonicalFilePath());
        discard(document);
    }

    // A patch opens as the comparison of a base file the user picks (left)
    // with the bytes the patch makes of it (right): bspatch's bytes, marked
    // where cmp finds them different.  The window says what it holds and
    // what to do; a base changed on disk is patched again.
    void patchAppliedToTheChosenBase()
    {
        // Both tools are needed: bsdiff makes the patch, and bspatch gives the bytes the window's
        // result is held against.
        for (const char *tool : {"bsdiff", "bspatch"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP("bsdiff is not installed");
        const QByteArray old = randomBytes(20000, 8);
        QByteArray changed = old;
        // Three bytes replaced by three, so the length stays at 20000 and cmp can compare the two
        // position by position.
        changed.replace(5000, 3, "xyz");
        writeFile(path("base"), old);
        writeFile(path("target"), changed);
        QCOMPARE(QProcess::execute(QStringLiteral("bsdiff"), {path("base"), path("target"), path("t.bsdiff")}), 0);

        TestDiffDocument *document = openedPatch(path("t.bsdiff"));
        QVERIFY(document);
        DiffDocumentForm *form = document->form();
        QVERIFY(form->labelPatch->isVisible());
        QVERIFY2(form->labelPatch->text().contains(QStringLiteral("Choose the base file with Open on the left")),
                 qPrintable(form->labelPatch->text()));
        // The right side is made by the patch, so no file can be chosen for it.
        QVERIFY(!form->pushButtonOpenCandidateFile->isEnabled());
        // The byte by byte algorithm marks by position, which is what cmp reports.
        document->selectDiffAlgorithm(algorithmIndex(document, "Byte by Byte"));

        struct Base {
            QByteArray bytes;
            const char *what;
        };
        QByteArray edited = old;
        edited[100] = 'E';
        // The first round picks the base through the Open button. The second puts an edited file
        // in its place on disk and touches nothing in the window, so only the file watch can bring
        // the new result.
        for (const Base &base : {Base{old, "chosen"}, Base{edited, "changed on disk"}}) {
            if (base.bytes == old) {
                document->openAnswer = QStringList{path("base")};
                QTest::mouseClick(form->pushButtonOpenReferenceFile, Qt::LeftButton);
            } else {
                // Read before the file is replaced; a result that came in between would otherwise
                // be waited for in vain.
                const int applied = document->appliedResults();
                writeFile(path("base.new"), base.bytes);
                QVERIFY(QFile::remove(path("base")) && QFile::rename(path("base.new"), path("base")));
                // A changed base is patched first and compared afterwards, so a higher count alone
                // or an idle thread alone is not the end. All three conditions have to hold
                // together.
                QTRY_VERIFY_WITH_TIMEOUT(document->appliedResults() > applied && !document->isComparing() &&
                                             !document->patchApplication()->isRunning(),
                                         20000);
            }
            QVERIFY2(waitForPatched(document), base.what);
            // bspatch does not check that the base is the one the patch was made from, so it gives
            // an expected result for the edited base as well.
            QCOMPARE(QProcess::execute(QStringLiteral("bspatch"), {path("base"), path("patched"), path("t.bsdiff")}),
                     0);
            QCOMPARE(sideBytes(document, 0), base.bytes);
            QCOMPARE(sideBytes(document, 1), readFile(path("patched")));
            QCOMPARE(form->labelPatch->text(),
                     QStringLiteral("Left: the base file 'base'. Right: its bytes with the patch 't.bsdiff' applied."));
            // The marks are where cmp finds the two differ (one length here).
            const QList<qint64> differences = cmpDifferences(path("base"), path("patched"));
            QVERIFY(!differences.isEmpty());
            const int perLine = form->hexViewCandidate->hexEditorCore()->bytesPerLine();
            QVERIFY(perLine > 0);
            // Rows map straight to offsets because both sides have one length. With 16 bytes in a
            // row, offset 5000 is row 312, column 8.
            for (qint64 at : differences)
                QCOMPARE(shownRow(document, 1, quint64(at / perLine)).attributes.value(int(at % perLine)),
                         int(LINE_ATTRIBUTE_DIFFERENT));
        }
        // No patched bytes stay behind on disk: the window read its file
        // through an open handle.
        const QString mine = QStringLiteral("trellan-patched-%1-*").arg(QCoreApplication::applicationPid());
        // The name pattern holds this process's id, so files of another running program do not
        // disturb the check.
        QCOMPARE(QDir::temp().entryList({mine}, QDir::Files), QStringList());
        // Closed while a patch is applied: nothing is left either.
        document->openAnswer = QStringList{path("target")};
        QTest::mouseClick(form->pushButtonOpenReferenceFile, Qt::LeftButton);
        // Discarded right after the click, without waiting for the patch to be applied to the new
        // base.
        discard(document);
        QCOMPARE(QDir::temp().entryList({mine}, QDir::Files), QStringList());
    }

    // A comparison opened from a patch has no file of its own: saving asks,
    // and neither the patch nor a compared file is ever written over.
    void patchIsNeverWrittenOver()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("bsdiff")).isEmpty())
            QSKIP("bsdiff is not installed");
        writeFile(path("old"), randomBytes(5000, 6));
        QByteArray changed = readFile(path("old"));
        changed.insert(100, "new bytes");
        writeFile(path("new"), changed);
        QCOMPARE(QProcess::execute(QStringLiteral("bsdiff"), {path("old"), path("new"), path("p.bsdiff")}), 0);
        // The sums are taken before the window opens, so they cover reading and applying the patch
        // as well as the refused saves.
        const QString patchSum = sha256Of(path("p.bsdiff"));
        const QString oldSum = sha256Of(path("old"));

        TestDiffDocument *document = openedPatch(path("p.bsdiff"));
        QVERIFY(document);
        QVERIFY(document->patch());
        // The title carries the patch's name, but the document has no path of its own, so a plain
        // Save cannot fall back on the patch.
        QVERIFY(document->filePath().isEmpty());
        QVERIFY(document->windowTitle().startsWith(QStringLiteral("p.bsdiff")));
        document->loadReferenceFile(path("old"));
        QVERIFY(waitForPatched(document));

        for (const QString &target : {path("p.bsdiff"), path("old")}) {
            // Cleared for each target, so the count of one message below belongs to this save
            // alone.
            ModalAnswerer::clear();
            document->saveAnswer = target;
            const int asked = document->saveDialogs;
            finishSave(document, [&] { document->slotMenuFileSave(); });
            // The dialog is asked each time, and the refusal comes after its answer: a refused
            // name does not become the document's own path.
            QCOMPARE(document->saveDialogs, asked + 1);
            QCOMPARE(ModalAnswerer::texts().size(), 1);
            QVERIFY(ModalAnswerer::texts().first().contains(QStringLiteral("is read by this comparison")));
        }
        QCOMPARE(sha256Of(path("p.bsdiff")), patchSum);
        QCOMPARE(sha256Of(path("old")), oldSum);
        QCOMPARE(readFile(path("new")), changed);
        // A name that the comparison does not read is accepted, so the refusals above did not
        // block saving altogether.
        document->saveAnswer = path("patch-comparison.xml");
        finishSave(document, [&] { document->slotMenuFileSave(); });
        QVERIFY(xmllintAccepts(path("patch-comparison.xml")));
        QCOMPARE(sha256Of(path("p.bsdiff")), patchSum);
        discard(document);

        // A file that is no patch is not opened as one.
        auto *other = new TestDiffDocument;
        QOstrixString notPatch(path("old"));
        // An ordinary file of random bytes is refused by the return value, and the document is
        // left without a patch.
        QVERIFY(!other->loadDocument(notPatch.coreString()));
        QVERIFY(!other->patch());
        discard(other);
    }

    // A compared file is known by the file itself: Save As onto another name
    // of it (a hard or a symbolic link) is refused as onto its own name, and
    // the file stays whole, never written in place with the comparison.
    void comparedFileUnderAnotherName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("hard link") << "hard link";
        QTest::newRow("symbolic link") << "symbolic link";
    }
    void comparedFileUnderAnotherName()
    {
        QFETCH(QString, name);
        // A folder of its own, because the test ends by listing everything in it.
        QTemporaryDir folder;
        // Hides the member function of the same name, so the paths below lie in this folder.
        const auto path = [&folder](const char *file) { return folder.filePath(QString::fromLatin1(file)); };
        const QByteArray a = randomBytes(300000, 11);
        writeFile(path("a.bin"), a);
        writeFile(path("c.bin"), randomBytes(300000, 12));
        const QByteArray second = QFile::encodeName(path("a2.bin"));
        // The system calls take bytes, so the names are passed in the encoding of the file system.
        if (name == QLatin1String("hard link"))
            QCOMPARE(::link(QFile::encodeName(path("a.bin")).constData(), second.constData()), 0);
        else
            QCOMPARE(::symlink(QFile::encodeName(path("a.bin")).constData(), second.constData()), 0);
        TestDiffDocument *document = comparing(path("a.bin"), path("c.bin"));
        QVERIFY(document);
        ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place, were it asked
        document->saveAnswer = path("a2.bin");
        finishSave(document, [&] { document->slotMenuFileSaveAs(); });
        // The whole list is compared: a question about writing in place before or instead of the
        // refusal would fail here.
        QCOMPARE(ModalAnswerer::texts(),
                 QStringList{"Error saving file: '" + path("a2.bin") +
                             "' is read by this comparison; the comparison is not saved over it."});
        QCOMPARE(readFile(path("a.bin")), a);
        // The filters also list hidden files and broken links, so a temporary file left by the
        // refused save would be seen. The second name has to be there still, whichever kind of
        // link it is.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("a2.bin"), QStringLiteral("c.bin")}));
        discard(document);
    }

    // A compared file replaced by another program's save (a new file renamed
    // over it) is read again, and so is its next replacement: the watch
    // follows the path, not the inode it started on.
    void replacedFileIsFollowed()
    {
        writeFile(path("watched-a"), "AAAAAAAA");
        writeFile(path("watched-b"), "AAAAAAAA");
        TestDiffDocument *document = comparing(path("watched-a"), path("watched-b"));
        QCOMPARE(labelTexts(document).at(2), QStringLiteral("Changes: 0  "));
        // Three replacements in a row: the first could be noticed by a watch on the original
        // inode, the later ones only by a watch that was set up again. The lengths go from 8 to 10
        // and back to 8.
        for (const QByteArray &content : {QByteArray("AAAABAAA"), QByteArray("AAAABAAAZZ"), QByteArray("XAAAAAAA")}) {
            const int applied = document->appliedResults();
            writeFile(path("watched-a.tmp"), content);
            // The system's rename() replaces an existing target in one step, as saving programs
            // do; QFile::rename() refuses when the target exists.
            QVERIFY(::rename(QFile::encodeName(path("watched-a.tmp")).constData(),
                             QFile::encodeName(path("watched-a")).constData()) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(document->appliedResults() > applied && !document->isComparing(), 10000);
            BYTEARRAYLENGTH length = 0;
            QCOMPARE(ByteArrayQueryLength(document->referenceArray(), &length), RC_SUCCESS);
            // The length belongs to the array the window now holds, so it shows that the new file
            // was read and not only that a comparison ran again.
            QCOMPARE(qint64(length), qint64(content.size()));
        }
        // The last content differs from the other file in its first byte only, which makes one
        // change.
        QCOMPARE(labelTexts(document).at(2), QStringLiteral("Changes: 1  "));
        discard(document);
    }

    // A comparison whose reads fail (a file cut short by another program,
    // before the watch told of it) says why in the message pane, which
    // opens; the views show no comparison.
    void failedComparisonSaysWhy()
    {
        writeFile(path("cut-a"), randomBytes(65536, 7));
        writeFile(path("cut-b"), randomBytes(65536, 8));
        TestDiffDocument *document = comparing(path("cut-a"), path("cut-b"));
        QVERIFY(!document->isComparing());
        // Reads the log afresh at each call, which the polling check below relies on.
        const auto messages = [document] {
            QStringList texts;
            LogModel *model = document->logModel();
            for (int row = 0; row < model->rowCount(); ++row)
                texts << model->index(row, LogModel::ColumnMessage).data().toString();
            return texts;
        };
        QVERIFY(messages().isEmpty());
        // Suspended before the file is cut; otherwise the watch could have the file read again at
        // its new length, and the comparison would not run into the missing bytes.
        document->sideWatch(0)->suspend();
        // Cuts the same file in place from 65536 to 1000 bytes, so whatever the window has open is
        // the shortened file, unlike a replacement by rename.
        QCOMPARE(::truncate(QFile::encodeName(path("cut-a")).constData(), 1000), 0);
        document->restartDiff();
        // A comparison that fails also has to end the wait, or the window would stay busy for
        // good.
        QVERIFY(waitForResult(document));
        QTRY_VERIFY(
            messages().contains(QStringLiteral("The comparison stopped: a file changed while it was compared.")));
        QVERIFY(document->messagesShown());
        document->sideWatch(0)->resume(false);
        discard(document);
    }

    void ctrlWCloses()
    {
        // QPointer turns null when the window is deleted, so the test can watch the deletion
        // without touching a dead object.
        QPointer<TestDiffDocument> document = newComparison();
        QTest::keyClick(document.data(), Qt::Key_W, Qt::ControlModifier);
        // Polled, because the deletion may need the event loop. The window is gone afterwards, so
        // there is nothing to discard.
        QTRY_VERIFY(document.isNull());
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the output of
// moc has to be included after it.
TRELLAN_APP_TEST_MAIN(WindowTest)
#include "test_window.moc"
