// A grammar applied to a shown binary document: files made by python3
// (PNG, ZIP) and an ELF program, mapped on the document's mapping thread
// with grammars read by the grammar document; the results tree's rows and
// values against python3's own reading; the selection a click on a result
// makes, the bytes it brings into sight and the result the caret shows;
// what happens when the bytes are edited, the run is cancelled, the window
// closed or the grammar changed while a run maps; the texts of the results
// model.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarInfo.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "HexEditor/Selection.h"
#include "HexEditor/SelectionManagerQT.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultTreeItem.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include "Helpers/QOstrixString.h"

#include "scriptmodule.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace mappingtest;

namespace {

QString fixture(const QString &name) { return QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/") + name; }

bool waitIdle(ReferenceDocument *document, int timeout = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!document->mappingThread()->isBusy())
            return true;
    }
    return false;
}

QString makePng(const QString &path)
{
    return python(QStringLiteral(R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
header = struct.pack('>IIBBBBB', 640, 480, 8, 2, 0, 0, 0)
raw = b''.join(b'\0' + bytes(9) for _ in range(2))
data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'tEXt', b'Comment\0made by python') + \
       chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(data)
print(16, 640)
)"),
                  {path});
}

QString makeZip(const QString &path)
{
    return python(QStringLiteral(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('first.txt', b'hello ' * 20)
    z.writestr('second.bin', bytes(range(200)))
data = open(sys.argv[1], 'rb').read()
eocd = data.rfind(b'PK\x05\x06')
print(eocd + 10, len(zipfile.ZipFile(sys.argv[1]).infolist()))
)"),
                  {path});
}

// The results' own count, whatever part of it the tree was handed yet.
int childCountOfTop(ReferenceDocument *document)
{
    ResultsTreeModel *model = document->resultsModel();
    int32_t count = 0;
    ResultQueryChildCount(model->resultOf(model->index(0, 0)), &count);
    return count;
}

} // namespace

class MappingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(ScriptingInitialize(), RC_SUCCESS); }
    void init();
    void cleanup();
    void fixturesMapThroughTheWindow_data();
    void fixturesMapThroughTheWindow();
    void caretAndTreeFollowEachOther();
    void caretAcrossABigNode();
    void clickedResultShowsItsBytes_data();
    void clickedResultShowsItsBytes();
    void duringARun_data();
    void duringARun();
    void choosingNoneReleasesEverything();
    void twoRunsEndBeforeTheirSignalsCome();
    void hexViewShowsEachRunsResults();
    void resultsAreFreedOffTheGuiThread_data();
    void resultsAreFreedOffTheGuiThread();
    void arrivingResultsFormatOnlyTheRowsOnScreen();
    void progressReachesTheWindowAFewTimesASecond();
    void snapshotSharesTheBytesAndKeepsThem();
    void modelTexts();
    void modelMakesNoItemsForRowsNobodyShows();
    void headerKeepsTheLastColumn();
    void columnsFollowTheirOwnPreferences();
    void grammarDocumentReadsAndDescribes();
    void elementScriptsOutputReachesThePane_data();
    void elementScriptsOutputReachesThePane();

private:
    QList<QPointer<TrellanDocument>> m_windows;
    template <class T> T *keep(T *window)
    {
        m_windows << window;
        return window;
    }
    TestDocument *mappedRecords(int records);
};

// Null when it did not map.
TestDocument *MappingTest::mappedRecords(int records)
{
    TestDocument *document = nullptr;
    GrammarDocument *grammarDocument = nullptr;
    const bool mapped = openMappedRecords(records, &document, &grammarDocument);
    keep(grammarDocument);
    keep(document);
    return mapped ? document : nullptr;
}

void MappingTest::init()
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    preferences->setHexViewConnectedToResults(true);
    preferences->setResultsConnectedToHexView(true);
    preferences->setParseFilesOnGrammarChangesAuto(true);
    preferences->setResultPosDisplayType(NUMBER_DISPLAY_DECIMAL);
    preferences->setResultOffsetDisplayType(NUMBER_DISPLAY_DECIMAL);
    preferences->setSuggestGrammars(false);
    preferences->setBytesPerLine(-1);
}

void MappingTest::cleanup()
{
    for (const QPointer<TrellanDocument> &window : m_windows)
        if (window) {
            if (auto *binary = qobject_cast<ReferenceDocument *>(window.data()))
                discard(binary);
            else
                delete window.data();
        }
    m_windows.clear();
}

void MappingTest::fixturesMapThroughTheWindow_data()
{
    QTest::addColumn<QString>("grammar");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("top");       // the one top-level row's name
    QTest::addColumn<QStringList>("below"); // the first rows below it
    QTest::addColumn<QString>("field");     // a result whose value is checked
    QTest::newRow("png") << "png.grammar"
                         << "png"
                         << "png" << QStringList{"signature", "chunks"} << "width";
    QTest::newRow("zip") << "zip.grammar"
                         << "zip"
                         << "zip" << QStringList{"scan"} << "entries";
    QTest::newRow("elf") << "elf.grammar"
                         << "elf"
                         << "elf" << QStringList{"magic", "class", "data"} << "shnum";
}

void MappingTest::fixturesMapThroughTheWindow()
{
    QFETCH(QString, grammar);
    QFETCH(QString, kind);
    QFETCH(QString, top);
    QFETCH(QStringList, below);
    QFETCH(QString, field);
    QString path = TestEnvironment::path(QStringLiteral("sample.") + kind);
    qint64 fieldPosition = 0;
    QString fieldValue;
    if (kind == QLatin1String("png")) {
        const QStringList facts = makePng(path).split(' ');
        fieldPosition = facts.value(0).toLongLong();
        fieldValue = facts.value(1);
    } else if (kind == QLatin1String("zip")) {
        const QStringList facts = makeZip(path).split(' ');
        fieldPosition = facts.value(0).toLongLong();
        fieldValue = facts.value(1);
    } else {
        path = QStringLiteral("/usr/bin/true");
        const QStringList facts = python(QStringLiteral(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read(64)
print(60, struct.unpack('<H', data[60:62])[0])
)"),
                                         {path})
                                      .split(' ');
        fieldPosition = facts.value(0).toLongLong();
        fieldValue = facts.value(1);
    }
    QVERIFY(!fieldValue.isEmpty());

    GrammarDocument *grammarDocument = keep(openGrammar(fixture(grammar)));
    QVERIFY(grammarDocument);
    TestDocument *document = keep(openTestDocument(path));
    QVERIFY(document);
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));

    ReferenceDocumentForm *form = document->form();
    QVERIFY(form->resultsTreeView->isVisible());
    QVERIFY(form->actionTo_Text->isEnabled());
    ResultsTreeModel *model = document->resultsModel();
    QCOMPARE(model->columnCount(), 6);
    QCOMPARE(model->headerData(5, Qt::Horizontal).toString(), QStringLiteral("Value"));
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, 4).data().toString(), top);
    const QModelIndex topIndex = model->index(0, 0);
    for (int row = 0; row < below.size(); ++row)
        QCOMPARE(model->index(row, 4, topIndex).data().toString(), below.at(row));

    // The value python reads at the field's place, and the bytes a click on
    // its row selects.
    const QModelIndex found = findRow(model, field);
    QVERIFY2(found.isValid(), qPrintable(field));
    const QModelIndex value = found.sibling(found.row(), 5);
    QCOMPARE(value.data().toString(), fieldValue);
    QCOMPARE(found.sibling(found.row(), 0).data().toString(), QString::number(fieldPosition));
    ResultsTreeView *view = form->resultsTreeView;
    // The first results divide the window: the tree has room beside the
    // hex view.
    QVERIFY2(view->viewport()->width() > 200, qPrintable(QString::number(view->viewport()->width())));
    for (QModelIndex up = found.parent(); up.isValid(); up = up.parent())
        view->expand(up.sibling(up.row(), 0));
    view->scrollTo(found);
    const QModelIndex target = found.sibling(found.row(), 0);
    QTRY_COMPARE(view->indexAt(view->visualRect(target).center()), target);
    const QRect cell = view->visualRect(target);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    Selection *selection = document->selectionManager()->currentSelection();
    QVERIFY(selection);
    const qint64 length = found.sibling(found.row(), 2).data().toLongLong();
    QCOMPARE(qint64(selection->start()), fieldPosition);
    QCOMPARE(qint64(selection->end()), fieldPosition + length - 1);
    // The click's selection does not move the tree.
    QCOMPARE(view->currentIndex().sibling(view->currentIndex().row(), 4).data().toString(), field);
}

void MappingTest::caretAndTreeFollowEachOther()
{
    const QString path = TestEnvironment::path(QStringLiteral("caret.png"));
    QVERIFY(!makePng(path).isEmpty());
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("png.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    ResultsTreeView *view = document->form()->resultsTreeView;

    // The caret on the height (bytes 20-23) shows the height's row, the
    // innermost result there.
    document->selectionManager()->setSinglePosition(20);
    QTest::keyClick(document->hexView(), Qt::Key_Right);
    QCoreApplication::processEvents();
    QModelIndex current = view->currentIndex();
    QVERIFY(current.isValid());
    QCOMPARE(current.sibling(current.row(), 4).data().toString(), QStringLiteral("height"));
    QVERIFY(view->selectionModel()->isRowSelected(current.row(), current.parent()));
    // The tree's change of row selected nothing in the hex view: the caret
    // stays where it was put.
    QCOMPARE(document->selectionManager()->cursorPosition(), 21);

    // The row above it (the width) selects its four bytes.
    QTest::keyClick(view, Qt::Key_Up);
    Selection *selection = document->selectionManager()->currentSelection();
    QVERIFY(selection);
    QCOMPARE(selection->start(), 16);
    QCOMPARE(selection->end(), 19);

    // Left goes to the parent row and selects its bytes.
    QTest::keyClick(view, Qt::Key_Left);
    current = view->currentIndex();
    QCOMPARE(current.sibling(current.row(), 4).data().toString(), QStringLiteral("data"));

    // Disconnected, moving in the hex view leaves the tree alone.
    TrellanPreferences::instance()->setHexViewConnectedToResults(false);
    document->selectionManager()->setSinglePosition(0);
    QCoreApplication::processEvents();
    current = view->currentIndex();
    QCOMPARE(current.sibling(current.row(), 4).data().toString(), QStringLiteral("data"));
}

// A result clicked in the tree shows its bytes in the hex view, which shows
// lines above them: the whole range where the view has room for it, else
// from its first line; never its first byte alone on the view's last line.
void MappingTest::clickedResultShowsItsBytes_data()
{
    QTest::addColumn<int>("bytesPerLine");
    QTest::newRow("the record fits") << 8;
    QTest::newRow("the record is longer than the view") << 1;
}

void MappingTest::clickedResultShowsItsBytes()
{
    QFETCH(int, bytesPerLine);
    TrellanPreferences::instance()->setBytesPerLine(bytesPerLine);
    TestDocument *document = mappedRecords(400);
    QVERIFY(document);
    document->resize(900, 420);
    document->show();
    QVERIFY(QTest::qWaitForWindowExposed(document));
    ResultsTreeView *view = document->form()->resultsTreeView;
    const QModelIndex records = view->model()->index(0, 0);
    view->expand(records);
    const int row = 300;
    const QModelIndex record = view->model()->index(row, 4, records);
    view->scrollTo(record);
    QCoreApplication::processEvents();
    QCOMPARE(record.data().toString(), QStringLiteral("record"));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(record).center());
    Selection *selection = document->selectionManager()->currentSelection();
    QVERIFY(selection);
    QCOMPARE(selection->start(), row * 16);
    QCOMPARE(selection->end(), row * 16 + 15);

    HexEditorCoreQT *core = document->hexEditorCore();
    const double top = (row * 16 / bytesPerLine) * core->lineHeight();
    const double bottom = ((row * 16 + 15) / bytesPerLine + 1) * core->lineHeight();
    const double shownTop = static_cast<double>(core->scrollY());
    const double shown = document->hexView()->height();
    const QString where = QStringLiteral("lines from %1 to %2, view from %3 to %4")
                              .arg(top)
                              .arg(bottom)
                              .arg(shownTop)
                              .arg(shownTop + shown);
    QVERIFY2(shown > 4 * core->lineHeight(), qPrintable(where));
    if (bottom - top <= shown)
        QVERIFY2(top >= shownTop && bottom <= shownTop + shown, qPrintable(where));
    else
        QVERIFY2(shownTop == top, qPrintable(where));
}

// A node of 200,000 records, open in the tree: the hex view's caret at the
// last record, the first, the middle and the last again.  Each time the tree
// makes the field under the caret its one selected row, opens its record and
// scrolls it into view, and the caret stays where it was put.
void MappingTest::caretAcrossABigNode()
{
    const int records = 200000;
    TestDocument *document = mappedRecords(records);
    QVERIFY(document);
    ResultsTreeView *view = document->form()->resultsTreeView;
    ResultsTreeModel *model = document->resultsModel();
    const QModelIndex top = model->index(0, 0);
    QVERIFY(view->isExpanded(top));
    QCOMPARE(childCountOfTop(document), records);
    QCOMPARE(model->rowCount(top), records);
    QorHexEditor *hexView = document->hexView();
    SelectionManagerQT *selections = document->selectionManager();

    const QString names[] = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    struct Move {
        const char *what;
        std::function<void()> move;
        int record;
    };
    const qint64 middle = qint64(records) / 2 * 16 + 9;
    const Move moves[] = {
        {"Ctrl+End", [hexView] { QTest::keyClick(hexView, Qt::Key_End, Qt::ControlModifier); }, records - 1},
        {"Ctrl+Home", [hexView] { QTest::keyClick(hexView, Qt::Key_Home, Qt::ControlModifier); }, 0},
        {"middle", [selections, middle] { selections->setSinglePosition(middle); }, records / 2},
        {"Ctrl+End again", [hexView] { QTest::keyClick(hexView, Qt::Key_End, Qt::ControlModifier); }, records - 1},
    };
    for (const Move &move : moves) {
        move.move();
        QCoreApplication::processEvents();
        const qint64 caret = selections->cursorPosition();
        QCOMPARE(caret / 16, qint64(move.record));
        const QModelIndex current = view->currentIndex();
        QVERIFY2(current.isValid(), move.what);
        const QModelIndex record = current.parent();
        QCOMPARE(record.parent(), top);
        QCOMPARE(record.row(), move.record);
        QCOMPARE(record.sibling(record.row(), 3).data().toString(), QString::number(move.record));
        QCOMPARE(current.sibling(current.row(), 4).data().toString(), names[caret % 16 / 4]);
        QVERIFY(view->isExpanded(record));
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first(), current.sibling(current.row(), 0));
        QVERIFY2(view->viewport()->rect().contains(view->visualRect(current)), move.what);
        QCOMPARE(view->indexAt(view->visualRect(current).center()).parent(), record);
        // The Position, Offset, Length and Index columns hold their texts
        // (the last record's are the longest).
        for (const QModelIndex &shown : {current, record})
            for (int column = 0; column < 4; ++column) {
                const QModelIndex cell = shown.sibling(shown.row(), column);
                QTRY_VERIFY2(view->sizeHintForIndex(cell).width() <= view->visualRect(cell).width(),
                             qPrintable(QStringLiteral("%1: column %2 cuts '%3'")
                                            .arg(QLatin1String(move.what))
                                            .arg(column)
                                            .arg(cell.data().toString())));
            }
        // Following the caret selected nothing in the hex view.
        QCOMPARE(selections->cursorPosition(), caret);
    }

    // The next change of row in the tree selects its field's bytes.
    QTest::keyClick(view, Qt::Key_Up);
    const QModelIndex above = view->currentIndex();
    QCOMPARE(above.parent().row(), records - 1);
    Selection *selection = selections->currentSelection();
    QVERIFY(selection);
    QCOMPARE(qint64(selection->start()), qint64(records - 1) * 16 + above.row() * 4);
    QCOMPARE(qint64(selection->end()), qint64(records - 1) * 16 + above.row() * 4 + 3);

    // The caret's row hidden in a closed record: the next one is found.
    view->collapse(above.parent());
    selections->setSinglePosition(5);
    QCoreApplication::processEvents();
    QCOMPARE(view->currentIndex().parent().row(), 0);
    QCOMPARE(view->currentIndex().row(), 1);
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
}

void MappingTest::duringARun_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("edit") << "edit";
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("close") << "close";
    QTest::newRow("grammar changed") << "grammar";
    QTest::newRow("parse again") << "parse";
}

// The records grammar, its run held until the file GATE exists: a script
// element first waits for it, in a loop that hears a stop as any script does.
QString gatedRecordsGrammar(const QString &gate)
{
    QFile file(fixture(QStringLiteral("records.grammar")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    const QString record = QStringLiteral("    <structure name=\"record\"");
    text.insert(text.indexOf(record),
                QStringLiteral("    <scriptelement name=\"gate\" id=\"7\"><script name=\"gate\" type=\"Element\">"
                               "<source language=\"Lua\"><![CDATA[while not io.open([[%1]]) do end]]></source>"
                               "</script></scriptelement>\n")
                    .arg(gate));
    return text;
}

// A run that lasts until the test lets it end (by time alone, a loaded
// machine could end any run before the test acts).
void MappingTest::duringARun()
{
    QFETCH(QString, what);
    const QString path = TestEnvironment::path(QStringLiteral("records.bin"));
    const qint64 records = 1 << 22;
    if (!QFile::exists(path))
        makeRecords(path, records);
    const QString gate = TestEnvironment::path(QStringLiteral("records.go"));
    QFile::remove(gate);
    const QString grammarPath = TestEnvironment::path(QStringLiteral("gated-records.grammar"));
    writeFile(grammarPath, gatedRecordsGrammar(gate).toUtf8());
    GrammarDocument *grammarDocument = keep(openGrammar(grammarPath));
    QVERIFY(grammarDocument);
    TestDocument *document = keep(openTestDocument(path));
    QVERIFY(document);
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(document->mappingThread()->isBusy());
    QTest::qWait(50);
    QVERIFY2(document->mappingThread()->isBusy(),
             qPrintable(QStringLiteral("the run ended before the gate opened: ") + messages(document)));
    auto openGate = [&gate] { writeFile(gate, QByteArray()); };

    if (what == QLatin1String("edit")) {
        // 16 more bytes at the start: the run maps the bytes it started
        // with, and the window maps again when it ends.
        setInsertMode(document, true);
        document->selectionManager()->setCursorPosition(0);
        typeHex(document, QByteArray(16, '\x01'));
        QCOMPARE(documentBytes(document, 0, 16), QByteArray(16, '\x01'));
        openGate();
        QVERIFY(waitMapped(document));
        QCOMPARE(childCountOfTop(document), int(records + 1));
        ByteArray *mapped = nullptr;
        QCOMPARE(ResultsQueryByteArray(document->results(), &mapped), RC_SUCCESS);
        QCOMPARE(mapped, document->byteArray());
        QVERIFY(!document->form()->actionParse->isEnabled());
    } else if (what == QLatin1String("cancel")) {
        QElapsedTimer timer;
        timer.start();
        // As choosing "<none>" in the grammar box does.
        document->setGrammar(nullptr);
        QVERIFY(waitIdle(document, 1000));
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        QTest::qWait(20);
        QVERIFY(!document->results());
        QVERIFY(!document->form()->resultsTreeView->isVisible());
        QVERIFY(!document->grammar());
    } else if (what == QLatin1String("close")) {
        QElapsedTimer timer;
        timer.start();
        discard(document);
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    } else if (what == QLatin1String("grammar")) {
        // The grammar's editor tells the window before and after each change
        // (as the document controller does): the run stops before the
        // grammar changes under it, and a burst of changes maps once.
        ReceivedSignals<bool> runs(document->mappingThread(), &MappingThread::mappingResults);
        HGRAMMAR grammar = grammarDocument->grammar();
        auto notify = [](HGRAMMAR, GRAMMAR_CHANGE_DATA *, void *context) -> RC {
            static_cast<ReferenceDocument *>(context)->grammarModified();
            return RC_SUCCESS;
        };
        QCOMPARE(GrammarAddChangeCallback(grammar, notify, document), RC_SUCCESS);
        for (int i = 0; i < 20; ++i) {
            QOstrixString author(QStringLiteral("author %1").arg(i));
            QCOMPARE(GrammarSetAuthor(grammar, author.coreString()), RC_SUCCESS);
            QVERIFY2(!document->mappingThread()->isBusy(), qPrintable(QString::number(i)));
        }
        QCOMPARE(GrammarRemoveChangeCallback(grammar, notify, document), RC_SUCCESS);
        openGate();
        QVERIFY(waitMapped(document));
        QCOMPARE(childCountOfTop(document), int(records));
        // The stopped run and one more.
        QTRY_COMPARE(runs.count(), 2);
        QVERIFY(document->mappingThread()->lastRunCanceled() == false);
    } else {
        // Parse while a run maps: mapped once more when it ends, from the
        // start.
        ReceivedSignals<bool> runs(document->mappingThread(), &MappingThread::mappingResults);
        document->slotParseClicked();
        openGate();
        QVERIFY(waitMapped(document));
        QTRY_COMPARE(runs.count(), 2);
        QVERIFY(waitMapped(document));
        QCOMPARE(childCountOfTop(document), int(records));
    }
}

// Two runs end before the window hears of the first (a grammar chosen, and
// chosen again at once, both mapped in less than an event's turn): the first
// signal shows the last run's results, and the second leaves them there.
void MappingTest::twoRunsEndBeforeTheirSignalsCome()
{
    const QString path = TestEnvironment::path(QStringLiteral("twice.png"));
    QVERIFY(!makePng(path).isEmpty());
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("png.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    // Ends without a turn of the event loop: the run's signal stays queued.
    auto runEnds = [document] {
        QElapsedTimer timer;
        timer.start();
        while (document->mappingThread()->isBusy() && timer.elapsed() < kMappedWithinMs)
            QThread::msleep(5);
        return !document->mappingThread()->isBusy();
    };
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(runEnds());
    document->slotParseClicked();
    QVERIFY(runEnds());
    QVERIFY(waitMapped(document));
    QTest::qWait(50);
    QVERIFY(document->results());
    QVERIFY(document->form()->resultsTreeView->isVisible());
}

void MappingTest::choosingNoneReleasesEverything()
{
    const QString path = TestEnvironment::path(QStringLiteral("none.png"));
    QVERIFY(!makePng(path).isEmpty());
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("png.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    QVERIFY(document->form()->HexView->isVisible());
    document->setGrammar(nullptr);
    QVERIFY(!document->grammar());
    QVERIFY(!document->results());
    QVERIFY(!document->form()->resultsTreeView->isVisible());
    QVERIFY(!document->form()->actionTo_XML->isEnabled());
    QCOMPARE(document->resultsModel()->rowCount(), 0);
    QCOMPARE(document->resultsModel()->columnCount(), 0);
    QVERIFY(!document->resultsModel()->headerData(0, Qt::Horizontal).isValid());
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Parse after an edit maps again; the hex view outlines and colours the new
// results at once, not at the next click or scroll (nothing else about the
// window changes when the tree is already shown).
void MappingTest::hexViewShowsEachRunsResults()
{
    const QString path = TestEnvironment::path(QStringLiteral("repaint.png"));
    QVERIFY(!makePng(path).isEmpty());
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("png.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    QVERIFY(document->form()->resultsTreeView->isVisible());

    selectRange(document, 40, 1);
    typeHex(document, QByteArray::fromHex("ff"));
    QVERIFY(document->form()->actionParse->isEnabled());
    QTest::qWait(100);
    const HPARSINGRESULTS before = document->results();
    PaintCounter counter(document->form()->HexView);
    document->form()->actionParse->trigger();
    QVERIFY(QTest::qWaitFor([&] { return waitMapped(document, 200) && document->results() != before; }, 60000));
    QTRY_VERIFY(counter.paints > 0);
    QVERIFY(!document->form()->actionParse->isEnabled());
}

void MappingTest::resultsAreFreedOffTheGuiThread_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("mapped again") << "parse";
    QTest::newRow("none chosen") << "none";
    QTest::newRow("window closed") << "close";
}

// Freeing millions of results takes seconds: whatever lets go of a run's
// results, the last reference goes on a worker thread, never with the hex
// view or the tree on the GUI thread.  A result's client data is released
// when the result is freed, on the thread that frees it.
void MappingTest::resultsAreFreedOffTheGuiThread()
{
    QFETCH(QString, what);
    const QString path = TestEnvironment::path(QStringLiteral("few-records.bin"));
    if (!QFile::exists(path))
        makeRecords(path, 4096);
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("records.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    QVERIFY(document);
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    HPARSINGRESULT last = nullptr;
    QCOMPARE(ResultsQueryLastResult(document->results(), &last), RC_SUCCESS);
    void *item = nullptr;
    QCOMPARE(ResultQueryUserData(last, &item), RC_SUCCESS);
    QVERIFY2(!item, "the last record has no row shown");
    static std::atomic<int> released{0};
    static std::atomic<bool> onGuiThread{false};
    released = 0;
    onGuiThread = false;
    auto release = [](void *) -> RC {
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        ++released;
        return RC_SUCCESS;
    };
    QCOMPARE(ResultSetUserData(last, this, release), RC_SUCCESS);

    if (what == QLatin1String("parse")) {
        ReceivedSignals<bool> runs(document->mappingThread(), &MappingThread::mappingResults);
        document->slotParseClicked();
        QTRY_COMPARE(runs.count(), 1);
        QVERIFY(waitMapped(document));
    } else if (what == QLatin1String("none")) {
        document->setGrammar(nullptr);
    } else {
        discard(document);
    }
    QTRY_COMPARE(released.load(), 1);
    QVERIFY(!onGuiThread);
}

// The results' hand-over opens the nodes down to the caret's result and
// fits the columns to their texts: that formats (and makes items for) the
// rows on screen, never a number of rows that grows with the results.
void MappingTest::arrivingResultsFormatOnlyTheRowsOnScreen()
{
    TestDocument *document = mappedRecords(100000);
    QVERIFY(document);
    ResultsTreeView *view = document->form()->resultsTreeView;
    ResultsTreeModel *model = document->resultsModel();
    const QModelIndex top = model->index(0, 0);
    QVERIFY(view->isExpanded(top));
    const int handed = model->rowCount(top);
    int made = 0;
    for (int row = 0; row < handed; ++row) {
        void *item = nullptr;
        QCOMPARE(ResultQueryUserData(model->resultOf(model->index(row, 0, top)), &item), RC_SUCCESS);
        made += item != nullptr;
    }
    const int onScreen = view->viewport()->height() / std::max(1, view->sizeHintForRow(0)) + 2;
    QVERIFY2(made > 0 && made <= onScreen,
             qPrintable(QStringLiteral("%1 items, %2 rows on screen").arg(made).arg(onScreen)));
}

void MappingTest::progressReachesTheWindowAFewTimesASecond()
{
    const QString path = TestEnvironment::path(QStringLiteral("records.bin"));
    if (!QFile::exists(path))
        makeRecords(path, 1 << 20);
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("records.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    ReceivedSignals<double> progress(document->mappingThread(), &MappingThread::progress);
    QElapsedTimer timer;
    timer.start();
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    const double seconds = timer.elapsed() / 1000.0;
    // A report at the start and at the end, and in between at most one per
    // interval.
    QVERIFY2(progress.count() <= 2 + seconds * 1000 / MappingThread::ProgressIntervalMs + 1,
             qPrintable(QStringLiteral("%1 reports in %2 s").arg(progress.count()).arg(seconds)));
    QVERIFY(progress.count() > 0);
    QCOMPARE(progress.last(), 0.0);
}

void MappingTest::snapshotSharesTheBytesAndKeepsThem()
{
    // The snapshot a run maps: the same storages (its pieces are the
    // array's), unchanged by later edits of the array.
    ByteArray *array = nullptr;
    QCOMPARE(ByteArrayCreate(&array), RC_SUCCESS);
    QByteArray big(1 << 20, 'x');
    QCOMPARE(ByteArrayInsertBytes(array, 0, big.constData(), big.size()), RC_SUCCESS);
    QCOMPARE(ByteArrayInsertBytes(array, 10, "ABC", 3), RC_SUCCESS);
    ByteArray *snapshot = nullptr;
    BYTEARRAYLENGTH length = 0;
    QCOMPARE(ByteArrayQueryLength(array, &length), RC_SUCCESS);
    const BYTEARRAYRANGE whole = {0, length};
    QCOMPARE(ByteArrayCreateFromRange(&snapshot, &whole, array), RC_SUCCESS);
    uint64_t pieces = 0, snapshotPieces = 0;
    QCOMPARE(ByteArrayQueryPieceCount(array, &pieces), RC_SUCCESS);
    QCOMPARE(ByteArrayQueryPieceCount(snapshot, &snapshotPieces), RC_SUCCESS);
    QCOMPARE(snapshotPieces, pieces);
    for (uint64_t i = 0; i < pieces; ++i) {
        BYTEPIECE_INFO a{}, b{};
        QCOMPARE(ByteArrayQueryPiece(array, i, &a), RC_SUCCESS);
        QCOMPARE(ByteArrayQueryPiece(snapshot, i, &b), RC_SUCCESS);
        QCOMPARE(a.storage, b.storage);
    }
    const BYTEARRAYRANGE cut = {0, 100};
    QCOMPARE(ByteArrayDeleteRange(array, &cut), RC_SUCCESS);
    QCOMPARE(ByteArrayInsertBytes(array, 0, "new", 3), RC_SUCCESS);
    ByteView *view = nullptr;
    QCOMPARE(ByteViewCreate(&view, snapshot), RC_SUCCESS);
    const uint8_t *bytes = nullptr;
    const BYTEARRAYRANGE head = {8, 6};
    QCOMPARE(ByteViewAccess(view, &head, &bytes), RC_SUCCESS);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), 6), QByteArray("xxABCx"));
    QCOMPARE(ByteViewDestroy(view), RC_SUCCESS);
    QCOMPARE(ByteArrayDestroy(snapshot), RC_SUCCESS);
    QCOMPARE(ByteArrayDestroy(array), RC_SUCCESS);
}

void MappingTest::modelTexts()
{
    struct {
        uint64_t bits;
        NUMBER_DISPLAY_TYPE display;
        const char *text;
    } positions[] = {{19, NUMBER_DISPLAY_HEX, "0x02:3"},     {19, NUMBER_DISPLAY_DECIMAL, "2:3"},
                     {19, NUMBER_DISPLAY_OCTAL, "2:3"},      {16, NUMBER_DISPLAY_HEX, "0x02"},
                     {16, NUMBER_DISPLAY_DECIMAL, "2"},      {16, NUMBER_DISPLAY_OCTAL, "2"},
                     {8 * 300, NUMBER_DISPLAY_HEX, "0x12C"}, {8 * 9, NUMBER_DISPLAY_OCTAL, "11"}};
    for (const auto &c : positions)
        QCOMPARE(ResultTreeItem::positionText(c.bits, c.display), QString::fromLatin1(c.text));
    struct {
        int64_t bits;
        NUMBER_DISPLAY_TYPE display;
        const char *text;
    } offsets[] = {{-12, NUMBER_DISPLAY_DECIMAL, "-1:4"}, {8, NUMBER_DISPLAY_DECIMAL, "+1"},
                   {0, NUMBER_DISPLAY_DECIMAL, " 0"},     {-16, NUMBER_DISPLAY_HEX, "-0x02"},
                   {72, NUMBER_DISPLAY_OCTAL, "+11"},     {INT64_MIN, NUMBER_DISPLAY_HEX, "-0x1000000000000000"}};
    for (const auto &c : offsets)
        QCOMPARE(ResultTreeItem::offsetText(c.bits, c.display), QString::fromLatin1(c.text));
    QCOMPARE(ResultTreeItem::positionText(8, NUMBER_DISPLAY_BINARY), QString());

    // A structure-end result's name, the Index column, and one item per
    // result whichever model asks.
    HPARSINGRESULTS results = nullptr;
    QCOMPARE(ResultsCreate(&results), RC_SUCCESS);
    HPARSINGRESULT start = nullptr, end = nullptr;
    QCOMPARE(ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, false, &start), RC_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
        QCOMPARE(ResultsAddStructureEnd(results, nullptr, 8 * (i + 1), nullptr), RC_SUCCESS);
    }
    QCOMPARE(ResultsAddStructureEnd(results, nullptr, 8 * 8, &end), RC_SUCCESS);
    {
        ResultsTreeModel first(results), second(results);
        const QModelIndex top = first.index(0, 0);
        QCOMPARE(first.rowCount(top), 4);
        QCOMPARE(first.index(2, 3, top).data().toString(), QStringLiteral("2"));
        QCOMPARE(first.index(3, 4, top).data().toString(), QStringLiteral("5 padding bytes"));
        QCOMPARE(first.parent(first.index(2, 0, top)), top);
        QCOMPARE(first.itemOf(first.index(1, 0, top)), second.itemOf(second.index(1, 0, second.index(0, 0))));
        // Only an editable element's value can be edited; nothing else changes.
        QVERIFY(!(first.flags(first.index(1, 5, top)) & Qt::ItemIsEditable));
        const QString valueBefore = first.index(1, 5, top).data().toString();
        QSignalSpy refused(&first, &ResultsTreeModel::valueRefused);
        QVERIFY(first.setData(first.index(1, 5, top), QStringLiteral("12")));
        QCOMPARE(first.index(1, 5, top).data().toString(), valueBefore);
        QCOMPARE(second.index(1, 5, second.index(0, 0)).data().toString(), valueBefore);
        QCOMPARE(refused.count(), 0);
        QVERIFY(!first.headerData(0, Qt::Vertical).isValid());
        QCOMPARE(first.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Position"));
    }
    QCOMPARE(ResultsDestroy(results), RC_SUCCESS);
}

// A structure of a million children: its rows are known without an item or
// a walk over siblings; items exist only for rows whose texts were asked for.
void MappingTest::modelMakesNoItemsForRowsNobodyShows()
{
    HPARSINGRESULTS results = nullptr;
    QCOMPARE(ResultsCreate(&results), RC_SUCCESS);
    QCOMPARE(ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, false, nullptr), RC_SUCCESS);
    const int children = 1000000;
    for (int i = 0; i < children; ++i) {
        QCOMPARE(ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
        QCOMPARE(ResultsAddStructureEnd(results, nullptr, 8 * (i + 1), nullptr), RC_SUCCESS);
    }
    QCOMPARE(ResultsAddStructureEnd(results, nullptr, 0, nullptr), RC_SUCCESS);
    ResultsTreeModel model(results);
    const QModelIndex top = model.index(0, 0);
    // Every row at once: the view keeps nothing per row.
    QCOMPARE(model.rowCount(top), children);
    QVERIFY(!model.canFetchMore(top));
    QElapsedTimer timer;
    timer.start();
    for (int row = children - 1000; row < children; ++row) {
        const QModelIndex index = model.index(row, 0, top);
        QCOMPARE(index.row(), row);
        QCOMPARE(model.parent(index), top);
    }
    // A walk over the siblings would take seconds (a thousand walks of a
    // million); the bound leaves room for a loaded machine.
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    void *item = nullptr;
    HPARSINGRESULT last = static_cast<HPARSINGRESULT>(model.index(children - 1, 0, top).internalPointer());
    QCOMPARE(ResultQueryUserData(last, &item), RC_SUCCESS);
    QVERIFY(!item);
    QCOMPARE(model.index(children - 1, 3, top).data().toString(), QString::number(children - 1));
    QCOMPARE(ResultQueryUserData(last, &item), RC_SUCCESS);
    QVERIFY(item);
    QCOMPARE(ResultsDestroy(results), RC_SUCCESS);
}

void MappingTest::headerKeepsTheLastColumn()
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    preferences->setResultsPositionColumnVisible(false);
    preferences->setResultsOffsetColumnVisible(false);
    preferences->setResultsLengthColumnVisible(false);
    preferences->setResultsIndexColumnVisible(false);
    preferences->setResultsNameColumnVisible(false);
    preferences->setResultsValueColumnVisible(true);
    const QString path = TestEnvironment::path(QStringLiteral("header.png"));
    QVERIFY(!makePng(path).isEmpty());
    GrammarDocument *grammarDocument = keep(openGrammar(fixture(QStringLiteral("png.grammar"))));
    TestDocument *document = keep(openTestDocument(path));
    document->setGrammar(grammarDocument->grammar());
    QVERIFY(waitMapped(document));
    auto *header = qobject_cast<ResultsHeaderView *>(document->form()->resultsTreeView->header());
    QVERIFY(header);
    QVERIFY(header->isVisible());
    for (int column = 0; column < 5; ++column)
        QVERIFY(header->isSectionHidden(column));
    QVERIFY(!header->isSectionHidden(5));
    // Hiding the one visible column from the header's menu does nothing.
    QTimer::singleShot(100, [] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions())
            if (action->text() == QLatin1String("Value")) {
                action->trigger();
                menu->close();
            }
    });
    header->slotContextMenuReq(QPoint(5, 5));
    QVERIFY(!header->isSectionHidden(5));
    QVERIFY(preferences->resultsValueColumnVisible());
    for (auto setter :
         {&TrellanPreferences::setResultsPositionColumnVisible, &TrellanPreferences::setResultsOffsetColumnVisible,
          &TrellanPreferences::setResultsLengthColumnVisible, &TrellanPreferences::setResultsIndexColumnVisible,
          &TrellanPreferences::setResultsNameColumnVisible})
        (preferences->*setter)(true);
}

// Each column's preference alone decides its section and its share of the
// typical width, in every mix of shown and hidden columns.
void MappingTest::columnsFollowTheirOwnPreferences()
{
    using Setter = void (TrellanPreferences::*)(bool);
    const Setter setters[] = {
        &TrellanPreferences::setResultsPositionColumnVisible, &TrellanPreferences::setResultsOffsetColumnVisible,
        &TrellanPreferences::setResultsLengthColumnVisible,   &TrellanPreferences::setResultsIndexColumnVisible,
        &TrellanPreferences::setResultsNameColumnVisible,     &TrellanPreferences::setResultsValueColumnVisible};
    TrellanPreferences *preferences = TrellanPreferences::instance();
    auto show = [&](int mask) {
        for (int column = 0; column < 6; ++column) {
            const Setter setter = setters[column];
            (preferences->*setter)(mask & (1 << column));
        }
    };
    ResultsTreeView view;
    QStandardItemModel columns(0, 6);
    view.setModel(&columns);
    show(0);
    const int none = view.widthForTypicalResults();
    int share[6];
    for (int column = 0; column < 6; ++column) {
        show(1 << column);
        share[column] = view.widthForTypicalResults() - none;
        QVERIFY2(share[column] > 0, qPrintable(QString::number(column)));
    }
    int mixes = 0;
    for (int mask = 1; mask < 64; ++mask) {
        show(mask);
        int expected = none;
        for (int column = 0; column < 6; ++column)
            expected += mask & (1 << column) ? share[column] : 0;
        QCOMPARE(view.widthForTypicalResults(), expected);
        view.header()->setVisible(true);
        for (int column = 0; column < 6; ++column)
            QCOMPARE(view.header()->isSectionHidden(column), !(mask & (1 << column)));
        ++mixes;
    }
    QCOMPARE(mixes, 63);
    show(63);
}

void MappingTest::grammarDocumentReadsAndDescribes()
{
    GrammarDocument *document = keep(openGrammar(fixture(QStringLiteral("elf.grammar"))));
    QVERIFY(document);
    QCOMPARE(document->grammarName(), QStringLiteral("ELF"));
    QCOMPARE(document->versionText(), QStringLiteral("1.17"));
    QVERIFY(!document->isModified());
    GrammarTreeModel *model = document->treeModel();
    QVERIFY(model);
    // The top level lists the structures in grammar order.
    QStringList top;
    for (int row = 0; row < model->rowCount(); ++row)
        top << model->index(row, 0).data().toString();
    QCOMPARE(top, (QStringList{"elf", "sections", "symtab", "section", "symbol"}));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Type"));
    const QModelIndex elf = model->index(0, 0);
    QCOMPARE(model->index(0, 0, elf).data().toString(), QStringLiteral("magic"));
    QCOMPARE(model->index(0, 1, elf).data().toString(), QStringLiteral("Binary"));
    QCOMPARE(model->index(1, 1, elf).data().toString(), QStringLiteral("Number"));
    QCOMPARE(model->parent(model->index(3, 0, elf)), elf);
    QVERIFY(model->data(elf, Qt::FontRole).value<QFont>().bold());
    QVERIFY(!model->data(model->index(1, 0), Qt::FontRole).value<QFont>().bold());

    // The information dialog: the start structure is current; choosing
    // another and confirming makes it the start, and the document modified.
    GrammarInfo *info = document->grammarInfo();
    info->setGrammar(document->grammar());
    QCOMPARE(info->lineEditName->text(), QStringLiteral("ELF"));
    QCOMPARE(info->lineEditAuthor->text(), QStringLiteral("Trellan Tests"));
    QCOMPARE(info->comboBoxStart->count(), 5);
    QCOMPARE(info->comboBoxStart->currentText(), QStringLiteral("elf"));
    QSignalSpy renamed(info, &GrammarInfo::sigGrammarNameChanged);
    info->comboBoxStart->setCurrentIndex(2);
    info->lineEditName->setText(QStringLiteral("ELF 64"));
    info->slotInfoOK();
    QCOMPARE(renamed.count(), 1);
    QCOMPARE(document->grammarName(), QStringLiteral("ELF 64"));
    QVERIFY(document->isModified());
    QVERIFY(model->data(model->index(2, 0), Qt::FontRole).value<QFont>().bold());
    // Cancelled edits are not kept.
    info->setGrammar(document->grammar());
    info->lineEditName->setText(QStringLiteral("other"));
    info->slotInfoCancel();
    QCOMPARE(document->grammarName(), QStringLiteral("ELF 64"));

    // A new grammar for png files.
    GrammarDocument *created = keep(new GrammarDocument(nullptr, QStringLiteral("png")));
    QCOMPARE(created->grammarName(), QStringLiteral("PNG grammar"));
    QCOMPARE(created->treeModel()->rowCount(), 1);
    QCOMPARE(created->treeModel()->index(0, 0).data().toString(), QStringLiteral("PNG file"));
    QVERIFY(!created->isModified());
    GrammarDocument *plain = keep(new GrammarDocument(nullptr, QString()));
    QCOMPARE(plain->grammarName(), QStringLiteral("New grammar"));
    QCOMPARE(plain->treeModel()->index(0, 0).data().toString(), QStringLiteral("<File>"));
}

TRELLAN_APP_TEST_MAIN(MappingTest)
void MappingTest::elementScriptsOutputReachesThePane_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("Python") << "Python"
                            << "import sys\nprint('printed', 6 * 7)\nprint('line one\\nline two')\n"
                               "sys.stdout.write('written ')\nsys.stdout.write('in two\\n')\n"
                               "sys.stderr.write('to stderr\\n')\n"
                            << QStringList{"Python: 'printed 42'", "Python: 'line one\nline two'",
                                           "Python: 'written in two'", "Python: 'to stderr'"};
    QTest::newRow("Lua") << "Lua"
                         << "print('printed', 6 * 7)\nprint('line one\\nline two')\n"
                         << QStringList{"Lua: 'printed\t42'", "Lua: 'line one\nline two'"};
}

// What a mapping's element script prints (or, in Python, writes to standard
// output or error) reaches the window's message pane, each line as the
// script wrote it and in order, also when the mapping succeeds.
void MappingTest::elementScriptsOutputReachesThePane()
{
    QFETCH(QString, language);
    QFETCH(QString, source);
    QFETCH(QStringList, lines);
    const QString path = TestEnvironment::path(QStringLiteral("printing.bin"));
    writeFile(path, QByteArray::fromHex("0102"));
    const QString grammarPath = TestEnvironment::path(QStringLiteral("printing.grammar"));
    writeFile(grammarPath, elementScriptGrammar(QStringLiteral("Printing"), language, source).toUtf8());
    GrammarDocument *grammar = keep(openGrammar(grammarPath));
    QVERIFY(grammar);
    TestDocument *document = keep(openTestDocument(path));
    QVERIFY(document);
    document->setGrammar(grammar->grammar());
    QVERIFY(waitMapped(document));
    QVERIFY(findRow(document->resultsModel(), QStringLiteral("b")).isValid());
    QCOMPARE(messages(document), lines.join(QLatin1Char('\n')));
}

#include "test_mapping.moc"
