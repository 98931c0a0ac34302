// Exports of a binary document: results to text and XML equal the engine's
// own export of the same mapping (XML accepted by xmllint), written at once
// or by the worker; the selected bytes written to a file equal python3's
// slice.  A target that an open document reads (this one, or another window)
// is replaced whole, while both documents go on showing the bytes they had;
// a write that fails (file size limit) leaves the old target and no partial
// or temporary file.  An export of millions of results leaves the window
// answering events, and its Cancel leaves no file.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/ResultsExportWriter.h"
#include "TrellanDocument/FileNoticeBar.h"

#include "gio.h"
#include "resultsexport.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mappingtest;

namespace {

const char kRecordsGrammar[] = TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar";

// Records of 16 bytes shown as bytes: an export reads each again from the file.
const char kBytesGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Blocks" start="id:1" fileextension="blocks">
<structure name="blocks" id="1">
    <binary name="block" id="2" length="16" repeatmin="0" repeatmax="unlimited"/>
</structure>
</grammar>
</tgrm>
)";

QByteArray recordsBytes(int records)
{
    QByteArray bytes;
    for (int i = 0; i < records * 16; ++i)
        bytes.append(static_cast<char>((i * 7 + 3) & 0xFF));
    return bytes;
}

// The engine's export of the results, written by a plain file stream.
QByteArray engineExport(HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, const QString &path)
{
    Gio *stream = nullptr;
    if (GioCreateFile(&stream))
        return QByteArray();
    RC rc = GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, QFile::encodeName(path).constData());
    if (!rc)
        rc = ResultsExportToFile(results, stream, format);
    GioClose(stream);
    GioDestroy(stream);
    return rc ? QByteArray() : readFile(path);
}

// Holds the export's worker at its first progress report until the test has
// pressed Cancel, so that the Cancel lands while the export runs, however
// fast the machine.
std::atomic<bool> gCancelPressed{false};
std::atomic<int> gReportsHeld{0};

void holdUntilCancelPressed(int)
{
    if (gReportsHeld++ > 0)
        return;
    for (int waited = 0; !gCancelPressed.load() && waited < 60000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Another program changes the source while the worker writes: at the
// write's first progress report, so that the change lands midway however
// fast the machine.  The change is made once, from the worker thread.
QString gChangedPath;
std::atomic<int> gChangeKind{0}; // 1: cut to 1,000 bytes; 2: 16 bytes written in place
std::atomic<int> gChangesMade{0};

void changeSourceOnce(int)
{
    if (gChangesMade++ > 0)
        return;
    const QByteArray local = QFile::encodeName(gChangedPath);
    if (gChangeKind == 1) {
        if (::truncate(local.constData(), 1000) != 0)
            qWarning("truncate failed");
        return;
    }
    const int fd = ::open(local.constData(), O_WRONLY);
    const char bytes[16] = {'o', 'u', 't', 's', 'i', 'd', 'e', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm', '!'};
    if (fd < 0 || ::pwrite(fd, bytes, sizeof bytes, 4096) != ssize_t(sizeof bytes))
        qWarning("write in place failed");
    if (fd >= 0)
        ::close(fd);
}

quint64 inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class ExportsTest : public QObject {
    Q_OBJECT
private:
    GrammarDocument *m_grammar = nullptr;
    GrammarDocument *m_bytesGrammar = nullptr;
    QTemporaryDir m_grammarDir;

    TestDocument *mapped(const QString &path, GrammarDocument *grammar = nullptr)
    {
        TestDocument *document = openTestDocument(path);
        if (!document)
            return nullptr;
        document->setGrammar((grammar ? grammar : m_grammar)->grammar());
        if (!waitMapped(document)) {
            discard(document);
            return nullptr;
        }
        return document;
    }

private slots:
    void initTestCase()
    {
        m_grammar = openGrammar(QString::fromLatin1(kRecordsGrammar));
        QVERIFY(m_grammar);
        const QString bytesGrammar = m_grammarDir.filePath(QStringLiteral("blocks.grammar"));
        writeFile(bytesGrammar, kBytesGrammar);
        m_bytesGrammar = openGrammar(bytesGrammar);
        QVERIFY(m_bytesGrammar);
    }
    void cleanupTestCase()
    {
        m_grammar->setUnmodified();
        delete m_grammar;
        m_bytesGrammar->setUnmodified();
        delete m_bytesGrammar;
    }

    void resultsExports_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("worker");
        QTest::newRow("text") << int(EXPORT_RESULTS_FORMAT_TEXT) << false;
        QTest::newRow("XML") << int(EXPORT_RESULTS_FORMAT_XML) << false;
        QTest::newRow("text, by the worker") << int(EXPORT_RESULTS_FORMAT_TEXT) << true;
        QTest::newRow("XML, by the worker") << int(EXPORT_RESULTS_FORMAT_XML) << true;
    }
    // File > Export gives the engine's export of the document's mapping.
    void resultsExports()
    {
        QFETCH(int, format);
        QFETCH(bool, worker);
        const int64_t limit = ResultsExportWriter::directLimit();
        ResultsExportWriter::setDirectLimit(worker ? 0 : limit);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.records"));
        writeFile(path, recordsBytes(40));
        TestDocument *document = mapped(path);
        QVERIFY(document);
        const QString exported = dir.filePath(QStringLiteral("exported"));
        document->exportPath = exported;
        if (format == EXPORT_RESULTS_FORMAT_TEXT)
            finishSave(document, [&] { document->slotMenuFileExportResultsToText(); });
        else
            finishSave(document, [&] { document->slotMenuFileExportResultsToXML(); });
        const QByteArray expected =
            engineExport(document->results(), RESULTS_EXPORT_FORMAT(format), dir.filePath(QStringLiteral("engine")));
        QVERIFY(!expected.isEmpty());
        QCOMPARE(readFile(exported), expected);
        // Every record's four numbers are in it.
        QVERIFY(expected.count("record") >= 40);
        if (format == EXPORT_RESULTS_FORMAT_XML)
            QCOMPARE(QProcess::execute(QStringLiteral("xmllint"), {QStringLiteral("--noout"), exported}), 0);
        QCOMPARE(filesIn(dir.path()),
                 (QStringList{QStringLiteral("data.records"), QStringLiteral("engine"), QStringLiteral("exported")}));
        ResultsExportWriter::setDirectLimit(limit);
        discard(document);
    }

    void longExportCancelled_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("text") << int(EXPORT_RESULTS_FORMAT_TEXT);
        QTest::newRow("XML") << int(EXPORT_RESULTS_FORMAT_XML);
    }
    // An export of millions of results runs off the GUI thread: meanwhile the
    // window answers events (a timer fires, the window-modal progress dialog
    // shows and takes the Cancel), and the Cancel leaves no file, neither
    // under the chosen name nor beside it, and no error box.
    void longExportCancelled()
    {
        QFETCH(int, format);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("many.records"));
        makeRecords(path, 500000);
        TestDocument *document = mapped(path);
        QVERIFY(document);
        int64_t results = 0;
        QCOMPARE(ResultsQueryResultCount(document->results(), &results), RC_SUCCESS);
        QVERIFY2(results >= 2000000, qPrintable(QString::number(results)));
        const QString target = dir.filePath(QStringLiteral("results.out"));
        document->exportPath = target;
        ModalAnswerer::clear();
        gCancelPressed = false;
        gReportsHeld = 0;
        ResultsExportWriter::setProgressHook(holdUntilCancelPressed);
        int ticks = 0;
        bool dialogSeen = false;
        QString label;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, [&] {
            ++ticks;
            auto *dialog = document->findChild<QProgressDialog *>();
            if (!dialog || !dialog->isVisible() || gCancelPressed || ticks < 3)
                return;
            dialogSeen = true;
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            label = dialog->labelText();
            if (auto *button = dialog->findChild<QPushButton *>())
                button->click();
            gCancelPressed = true;
        });
        ticker.start();
        const bool written = finishSave(document, [&] { document->exportResults(RESULTS_EXPORT_FORMAT(format)); });
        ticker.stop();
        ResultsExportWriter::setProgressHook(nullptr);
        QVERIFY(!written);
        QVERIFY(dialogSeen);
        QVERIFY(gReportsHeld > 0);
        QCOMPARE(label, QStringLiteral("Exporting the results to results.out..."));
        QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("many.records")});
        QVERIFY2(ModalAnswerer::texts().isEmpty(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
        // The window is free again.
        QVERIFY(!document->isSaving());
        auto *dialog = document->findChild<QProgressDialog *>();
        QVERIFY(!dialog || !dialog->isVisible());
        discard(document);
    }

    // Exporting over the file this document and another window read: the
    // file holds the export, and both windows, which still read the file
    // they had, keep their bytes and hear of the change as of another
    // program's.
    void exportOverAnOpenFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.records"));
        const QByteArray bytes = recordsBytes(8);
        writeFile(path, bytes);
        TestDocument *document = mapped(path);
        QVERIFY(document);
        TestDocument *other = openTestDocument(path);
        QVERIFY(other);
        const quint64 inode = inodeOf(path);
        document->exportPath = path;
        ModalAnswerer::clear();
        QVERIFY(finishSave(document, [&] { document->exportResults(EXPORT_RESULTS_FORMAT_TEXT); }));
        QVERIFY2(ModalAnswerer::texts().isEmpty(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
        QVERIFY(readFile(path) != bytes);
        QVERIFY(inodeOf(path) != inode);
        QCOMPARE(documentBytes(document), bytes);
        QCOMPARE(documentBytes(other), bytes);
        QTRY_VERIFY(other->fileNoticeBar()->isVisible());
        QTRY_VERIFY(document->fileNoticeBar()->isVisible());
        discard(other);
        discard(document);
    }

    void failedWrites_data()
    {
        QTest::addColumn<bool>("selection");
        QTest::addColumn<bool>("worker");
        QTest::newRow("results export") << false << false;
        QTest::newRow("results export by the worker") << false << true;
        QTest::newRow("save selection") << true << false;
    }
    // A write that fails half way (the disk refuses more than 256 bytes)
    // leaves the old target whole and no other file; the user is told.
    void failedWrites()
    {
        QFETCH(bool, selection);
        QFETCH(bool, worker);
        const int64_t limit = ResultsExportWriter::directLimit();
        ResultsExportWriter::setDirectLimit(worker ? 0 : limit);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.records"));
        const QString target = dir.filePath(QStringLiteral("target"));
        writeFile(path, recordsBytes(64));
        writeFile(target, "old target\n");
        TestDocument *document = mapped(path);
        QVERIFY(document);
        document->exportPath = target;
        ModalAnswerer::clear();
        bool written = true;
        {
            FileSizeLimit limit(256);
            if (selection) {
                selectRange(document, 16, 600);
                written = finishSave(document, [&] { document->saveSelectionTo(target); });
            } else {
                written = finishSave(document, [&] { document->exportResults(EXPORT_RESULTS_FORMAT_XML); });
            }
        }
        ResultsExportWriter::setDirectLimit(limit);
        QVERIFY(!written);
        QCOMPARE(readFile(target), QByteArray("old target\n"));
        QCOMPARE(filesIn(dir.path()), (QStringList{QStringLiteral("data.records"), QStringLiteral("target")}));
        QVERIFY2(ModalAnswerer::texts().join(QLatin1Char('\n')).contains(QStringLiteral("Error saving file to '")),
                 qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
        discard(document);
    }

    void sourceChangedWhileWritten_data()
    {
        QTest::addColumn<bool>("selection");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        const QString exported = QStringLiteral("the file changed while it was exported");
        QTest::newRow("export, the file cut short") << false << 1 << exported;
        QTest::newRow("export, bytes written in place") << false << 2 << exported;
        QTest::newRow("save selection, the file cut short")
            << true << 1 << QStringLiteral("the file this window reads its bytes from has become shorter");
        QTest::newRow("save selection, bytes written in place")
            << true << 2 << QStringLiteral("the file changed while the selection was saved");
    }
    // Another program cuts the source short, or writes into it without
    // changing its size, while an export or Save Selection runs on the
    // worker: the write ends without a file (none under the chosen name, none
    // beside it, an old target as it was), and a message says why.
    void sourceChangedWhileWritten()
    {
        QFETCH(bool, selection);
        QFETCH(int, kind);
        QFETCH(QString, reason);
        const int64_t exportLimit = ResultsExportWriter::directLimit();
        const uint64_t writeLimit = ByteArrayWriter::directLimit();
        ResultsExportWriter::setDirectLimit(0);
        ByteArrayWriter::setDirectLimit(0);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("many.records"));
        makeRecords(path, 40000);
        TestDocument *document = mapped(path, m_bytesGrammar);
        QVERIFY(document);
        const QString target = dir.filePath(QStringLiteral("target"));
        writeFile(target, "old target\n");
        document->exportPath = target;
        ModalAnswerer::clear();
        ModalAnswerer::setAnswer(QMessageBox::Ok);
        gChangedPath = path;
        gChangeKind = kind;
        gChangesMade = 0;
        bool written = true;
        if (selection) {
            ByteArrayWriter::setProgressHook(changeSourceOnce);
            selectRange(document, 16, 40000 * 16 - 32);
            written = finishSave(document, [&] { document->saveSelectionTo(target); });
            ByteArrayWriter::setProgressHook(nullptr);
        } else {
            ResultsExportWriter::setProgressHook(changeSourceOnce);
            written = finishSave(document, [&] { document->exportResults(EXPORT_RESULTS_FORMAT_TEXT); });
            ResultsExportWriter::setProgressHook(nullptr);
        }
        ResultsExportWriter::setDirectLimit(exportLimit);
        ByteArrayWriter::setDirectLimit(writeLimit);
        QVERIFY(gChangesMade > 0);
        QVERIFY(!written);
        QCOMPARE(readFile(target), QByteArray("old target\n"));
        QCOMPARE(filesIn(dir.path()), (QStringList{QStringLiteral("many.records"), QStringLiteral("target")}));
        const QStringList texts = ModalAnswerer::texts();
        QVERIFY2(texts.size() == 1 &&
                     texts.first().startsWith("Error saving file: Error saving file to '" + target + "': " + reason),
                 qPrintable(texts.join(QLatin1Char('\n'))));
        QVERIFY(!document->isSaving());
        discard(document);
    }

    // File > Export Results to XML through the dialog as the user gets it:
    // a save dialog with its caption and filter, and the file chosen in it
    // is written.  A picture of the dialog goes to the folder
    // TRELLAN_DOCUMENT_SHOTS names, when it is set.
    void exportDialogShot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.records"));
        const QString target = dir.filePath(QStringLiteral("chosen.xml"));
        writeFile(path, recordsBytes(8));
        TestDocument *document = mapped(path);
        QVERIFY(document);
        document->realExportDialog = true;
        QString title;
        QStringList filters;
        bool saves = false;
        QElapsedTimer answered;
        QTimer answer;
        answer.setInterval(50);
        connect(&answer, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            if (answered.isValid()) {
                // A dialog that did not take the answer is closed: the test
                // fails rather than hangs.
                if (answered.elapsed() > 30000)
                    dialog->reject();
                return;
            }
            answered.start();
            screenShot(QStringLiteral("export-dialog"));
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            saves = dialog->acceptMode() == QFileDialog::AcceptSave;
            // Typed as a user types it, and Return.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
                name->clear();
                QTest::keyClicks(name, target);
                QTest::keyClick(name, Qt::Key_Return);
            }
        });
        answer.start();
        finishSave(document, [&] { document->slotMenuFileExportResultsToXML(); });
        answer.stop();
        QCOMPARE(title, QStringLiteral("Export results..."));
        QCOMPARE(filters, QStringList{QStringLiteral("XML (*.xml)")});
        QVERIFY(saves);
        const QByteArray expected =
            engineExport(document->results(), EXPORT_RESULTS_FORMAT_XML, dir.filePath(QStringLiteral("engine")));
        QVERIFY(!expected.isEmpty());
        QCOMPARE(readFile(target), expected);
        discard(document);
    }

    void saveSelection_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("ownFile");
        QTest::newRow("4 bytes") << qint64(5) << qint64(4) << false;
        QTest::newRow("all but the first byte") << qint64(1) << qint64(1023) << false;
        QTest::newRow("into the file it reads") << qint64(100) << qint64(300) << true;
    }
    // Save Selection writes exactly the selected bytes (python3's slice),
    // also into the document's own file.
    void saveSelection()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, length);
        QFETCH(bool, ownFile);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.bin"));
        const QByteArray bytes = recordsBytes(64);
        writeFile(path, bytes);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        const QString target = ownFile ? path : dir.filePath(QStringLiteral("part.bin"));
        const QString sliced = dir.filePath(QStringLiteral("sliced.bin"));
        QCOMPARE(python(QStringLiteral("import sys\nd = open(sys.argv[1], 'rb').read()\n"
                                       "open(sys.argv[2], 'wb').write(d[%1:%2])\nprint('ok')")
                            .arg(start)
                            .arg(start + length),
                        {path, sliced}),
                 QStringLiteral("ok"));
        selectRange(document, start, length);
        document->exportPath = target;
        ModalAnswerer::clear();
        finishSave(document, [&] { document->slotMenuFileSaveSelection(); });
        QVERIFY2(ModalAnswerer::texts().isEmpty(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
        QVERIFY(filesEqual(target, sliced));
        // Its own file: the window still reads the file it had, and hears
        // of the change.
        QCOMPARE(documentBytes(document), bytes);
        if (ownFile)
            QTRY_VERIFY(document->fileNoticeBar()->isVisible());
        discard(document);
    }
};

TRELLAN_APP_TEST_MAIN(ExportsTest)
#include "test_exports.moc"
