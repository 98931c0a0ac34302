// Another program changes the file of an open binary document: the strip's
// choices (reload, keep) leave the modified flag true to the window's state
// whatever their order, and what the window shows after a change in place is
// what a save writes, whether the change came before or after the edit.
#include "DocumentTestSupport.h"

#include "HexEditor/HexEditorCoreQT.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "TrellanDocument/DocumentFileWatch.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "lineproducer.h"

#include <QAction>
#include <QDir>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QUndoStack>
#include <QtTest>

#include <atomic>
#include <cstdio>

#include <unistd.h>

namespace {

QByteArray content(int size, char seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

// Another program's changes.  The file's modification time moves on with
// the clock's tick: the pause keeps two writes from sharing one.
void appendInPlace(const QString &path, const QByteArray &bytes)
{
    QTest::qWait(20);
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// As dd conv=notrunc writes: the same file, its other bytes untouched.
void writeInPlace(const QString &path, qint64 position, const QByteArray &bytes)
{
    QTest::qWait(20);
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "r+b");
    QVERIFY(file);
    QCOMPARE(std::fseek(file, static_cast<long>(position), SEEK_SET), 0);
    QCOMPARE(std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file), size_t(bytes.size()));
    QCOMPARE(std::fclose(file), 0);
}

// As an editor saves: another file renamed over the path.
void replace(const QString &path, const QByteArray &bytes)
{
    const QString other = path + QStringLiteral(".other");
    writeFile(other, bytes);
    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
}

// The bytes the hex view draws: read through the view's own line producer,
// which keeps what it read last.
QByteArray shownBytes(ReferenceDocument *document, qint64 position, int count)
{
    LineProducer *producer = document->hexEditorCore()->lineProducer();
    int32_t perLine = 0;
    if (!producer || LineProducerQueryBytesPerLine(producer, &perLine) || perLine <= 0)
        return QByteArray();
    QByteArray bytes;
    while (bytes.size() < count) {
        const qint64 at = position + bytes.size();
        LINE_PRODUCER_LINE *line = nullptr;
        if (LineProducerQueryLine(producer, static_cast<uint64_t>(at / perLine), &line) || !line || !line->bytes)
            return bytes;
        const qint64 offset = at - static_cast<qint64>(line->readRange.pos);
        const qint64 inLine = std::min<qint64>(count - bytes.size(), line->byteCount - (at % perLine));
        if (offset < 0 || inLine <= 0)
            return bytes;
        bytes.append(reinterpret_cast<const char *>(line->bytes) + offset, static_cast<int>(inLine));
    }
    return bytes;
}

QPushButton *noticeButton(TrellanDocument *document, const QString &text)
{
    QPushButton *button = document->fileNoticeBar()->button(text);
    if (!button)
        qWarning("no button '%s' on the strip '%s'", qPrintable(text), qPrintable(document->fileNoticeBar()->text()));
    return button;
}

bool waitForNotice(TrellanDocument *document)
{
    return QTest::qWaitFor([document] { return document->fileNoticeBar()->isVisible(); }, 5000);
}

} // namespace

class FileChangesTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void appendedTwiceThenEdited();
    void keepThenReloadThenEdit();
    void randomSequencesKeepTheFlagTrue();
    void editThenChangeInPlaceThenSave();
    void changeInPlaceThenEditThenSave();
    void fileCutShortUnderChanges();
    void fileCutShortThenSaved_data();
    void fileCutShortThenSaved();
    void fileCutShortWhileSaved();

private:
    // The close question and its answer: Cancel keeps the window.
    void checkCloseAsks();
    // The file of these bytes opened, 41 typed at 0, then cut to cutTo
    // bytes by another program and told of.
    void openChangeAndCut(const QByteArray &original, int cutTo);

    QString m_folder;
    QString m_path;
    TestDocument *m_document = nullptr;
};

void FileChangesTest::init()
{
    static int round = 0;
    m_folder = TestEnvironment::path(QStringLiteral("changes%1").arg(++round));
    QDir().mkpath(m_folder);
    m_path = m_folder + QStringLiteral("/file.bin");
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
}

void FileChangesTest::cleanup()
{
    discard(m_document);
    m_document = nullptr;
}

void FileChangesTest::checkCloseAsks()
{
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
    QVERIFY(!m_document->close());
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Save file?: Save binary file " + m_document->filePath() + "?"});
    QVERIFY(m_document->isVisible());
}

// A copy of /bin/ls, appended to twice from outside, then AB typed at 0x10.
// The window keeps no copy of the file's bytes, so a change in place is
// read at once while it has no changes of its own.
void FileChangesTest::appendedTwiceThenEdited()
{
    QVERIFY(QFile::copy(QStringLiteral("/bin/ls"), m_path));
    const QByteArray original = readFile(m_path);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    appendInPlace(m_path, "first outside append");
    QVERIFY(waitForNotice(m_document));
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("read it again")));
    QCOMPARE(documentBytes(m_document), original + "first outside append");
    QVERIFY(!m_document->isModified());
    noticeButton(m_document, QStringLiteral("OK"))->click();
    appendInPlace(m_path, "second");
    QVERIFY(waitForNotice(m_document));
    QCOMPARE(documentBytes(m_document), original + "first outside appendsecond");
    selectRange(m_document, 0x10, 1);
    typeHex(m_document, "\xab");
    QVERIFY(m_document->isModified());
    QVERIFY(m_document->isWindowModified());
    QCOMPARE(documentBytes(m_document, 0x10, 1), QByteArray("\xab"));
    checkCloseAsks();
}

// The same with the choices the strip offers for a replaced file: kept
// (the window then differs from the file), then reloaded, then an edit.
void FileChangesTest::keepThenReloadThenEdit()
{
    QVERIFY(QFile::copy(QStringLiteral("/bin/ls"), m_path));
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    replace(m_path, "a replacement");
    QVERIFY(waitForNotice(m_document));
    noticeButton(m_document, QStringLiteral("Keep This Window's Bytes"))->click();
    QVERIFY(m_document->isModified());
    replace(m_path, "another replacement of the file");
    QVERIFY(waitForNotice(m_document));
    noticeButton(m_document, QStringLiteral("Reload"))->click();
    QCOMPARE(documentBytes(m_document), QByteArray("another replacement of the file"));
    QVERIFY(!m_document->isModified());
    QVERIFY(!m_document->isWindowModified());
    selectRange(m_document, 0x10, 1);
    typeHex(m_document, "\xab");
    QVERIFY(m_document->isModified());
    QVERIFY(m_document->isWindowModified());
    checkCloseAsks();
    // Undoing the edit (a step per digit) returns to the file as reloaded.
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QVERIFY(!m_document->isModified());
}

// Random runs of outside changes, the strip's choices, edits and undos
// against a plain model: the window is modified exactly when it may differ
// from its file.
void FileChangesTest::randomSequencesKeepTheFlagTrue()
{
    QRandomGenerator random(4242);
    for (int run = 0; run < 3; ++run) {
        writeFile(m_path, content(4096, char('a' + run)));
        m_document = openTestDocument(m_path);
        QVERIFY(m_document);
        // The model: edits on the stack above the state that matches the
        // file, and whether that state can still be reached by undoing.
        int edits = 0;
        bool cleanReachable = true;
        for (int step = 0; step < 14; ++step) {
            const int what = static_cast<int>(random.bounded(6));
            QString done;
            if (what == 0) {
                // One key, one undo step.
                done = QStringLiteral("edit");
                applyEdit(m_document, QStringLiteral("del %1 1").arg(random.bounded(4000)));
                ++edits;
            } else if (what == 1) {
                done = QStringLiteral("undo");
                if (m_document->undoStack()->canUndo()) {
                    m_document->undoStack()->undo();
                    --edits;
                }
            } else {
                const bool inPlace = what >= 4;
                const bool keep = what % 2 == 0;
                done = QStringLiteral("%1, %2").arg(inPlace ? "in place" : "replaced", keep ? "keep" : "reload");
                const bool wasModified = m_document->isModified();
                if (inPlace)
                    appendInPlace(m_path, QByteArray(1, 'x'));
                else
                    replace(m_path, content(4096, 'r'));
                QVERIFY2(waitForNotice(m_document), qPrintable(done));
                if (inPlace && !wasModified) {
                    // Read again at once: nothing to choose.
                    noticeButton(m_document, QStringLiteral("OK"))->click();
                    edits = 0;
                    cleanReachable = true;
                } else if (keep) {
                    noticeButton(m_document, inPlace ? QStringLiteral("Keep My Changes")
                                                     : QStringLiteral("Keep This Window's Bytes"))
                        ->click();
                    cleanReachable = false;
                } else {
                    noticeButton(m_document, QStringLiteral("Reload"))->click();
                    edits = 0;
                    cleanReachable = true;
                }
            }
            const bool modified = edits != 0 || !cleanReachable;
            QVERIFY2(m_document->isModified() == modified,
                     qPrintable(QStringLiteral("run %1 step %2: %3").arg(run).arg(step).arg(done)));
            QCOMPARE(m_document->isWindowModified(), modified);
        }
        selectRange(m_document, 5, 1);
        typeHex(m_document, "\x5a");
        QVERIFY(m_document->isModified());
        checkCloseAsks();
        discard(m_document);
        m_document = nullptr;
        QTest::qWait(300); // the last outside change settles before the next run's file
    }
}

// A 1 MiB file: 41 typed, then another program writes at 0x80000,
// then Ctrl+S before the watch has told of it.  The save stops and the
// window shows the file as it now is, with its change on top; the next save
// writes exactly that, and the strip goes.
void FileChangesTest::editThenChangeInPlaceThenSave()
{
    const QByteArray original = content(1 << 20, 'q');
    writeFile(m_path, original);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    QCOMPARE(shownBytes(m_document, 0x80000, 8), original.mid(0x80000, 8));
    selectRange(m_document, 0, 1);
    typeHex(m_document, "\x41");
    writeInPlace(m_path, 0x80000, "ZZZZZZZZ");
    QByteArray expected = original;
    expected[0] = 'A';
    expected.replace(0x80000, 8, "ZZZZZZZZ");
    m_document->menuForm()->actionSave->trigger();
    // Not saved: the user has not seen the other program's bytes yet.
    QByteArray onDisk = original;
    onDisk.replace(0x80000, 8, "ZZZZZZZZ");
    QCOMPARE(readFile(m_path), onDisk);
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("changed in place")));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QCOMPARE(shownBytes(m_document, 0x80000, 8), QByteArray("ZZZZZZZZ"));
    QCOMPARE(shownBytes(m_document, 0, 1), QByteArray("A"));
    QCOMPARE(documentBytes(m_document), expected);
    QVERIFY(m_document->isModified());
    // Saving now writes what the window shows.
    m_document->menuForm()->actionSave->trigger();
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    QVERIFY(!m_document->isModified());
    QTest::qWait(400);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    // Choosing first works the same: kept, then saved.
    selectRange(m_document, 1, 1);
    typeHex(m_document, "\x42");
    writeInPlace(m_path, 0x90000, "YYYY");
    QVERIFY(waitForNotice(m_document));
    expected[1] = 'B';
    expected.replace(0x90000, 4, "YYYY");
    QCOMPARE(shownBytes(m_document, 0x90000, 4), QByteArray("YYYY"));
    noticeButton(m_document, QStringLiteral("Keep My Changes"))->click();
    m_document->menuForm()->actionSave->trigger();
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->isModified());
}

// The change comes first: the unchanged window reads the file again before
// the user edits it, so the edit lands on the new bytes and a save keeps both.
void FileChangesTest::changeInPlaceThenEditThenSave()
{
    const QByteArray original = content(1 << 20, 'w');
    writeFile(m_path, original);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    QCOMPARE(shownBytes(m_document, 0x80000, 8), original.mid(0x80000, 8));
    writeInPlace(m_path, 0x80000, "ZZZZZZZZ");
    QVERIFY(waitForNotice(m_document));
    QVERIFY(!m_document->isModified());
    QCOMPARE(shownBytes(m_document, 0x80000, 8), QByteArray("ZZZZZZZZ"));
    selectRange(m_document, 0, 1);
    typeHex(m_document, "\x41");
    QByteArray expected = original;
    expected[0] = 'A';
    expected.replace(0x80000, 8, "ZZZZZZZZ");
    m_document->menuForm()->actionSave->trigger();
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    // Also when the save comes before the watch has told of the change: the
    // unchanged window is read again and there is nothing to save.
    writeInPlace(m_path, 0x10, "QQ");
    expected.replace(0x10, 2, "QQ");
    m_document->menuForm()->actionSave->trigger();
    QVERIFY(!m_document->isModified());
    QCOMPARE(documentBytes(m_document), expected);
    QCOMPARE(shownBytes(m_document, 0x10, 2), QByteArray("QQ"));
    QCOMPARE(readFile(m_path), expected);
}

// Cut short under the window's changes: it can no longer read its bytes, so
// it offers only to read the file again, and saving it fails without harm.
void FileChangesTest::openChangeAndCut(const QByteArray &original, int cutTo)
{
    writeFile(m_path, original);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    selectRange(m_document, 0, 1);
    typeHex(m_document, "\x41");
    QTest::qWait(20);
    QVERIFY(::truncate(QFile::encodeName(m_path).constData(), cutTo) == 0);
    QVERIFY(waitForNotice(m_document));
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("cut short")));
}

void FileChangesTest::fileCutShortUnderChanges()
{
    const QByteArray original = content(8192, 'c');
    openChangeAndCut(original, 100);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!m_document->fileNoticeBar()->button(QStringLiteral("Keep My Changes")));
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Ok);
    QVERIFY(!m_document->saveFile(m_path));
    QCOMPARE(readFile(m_path), original.left(100));
    QVERIFY(m_document->isModified());
    noticeButton(m_document, QStringLiteral("Reload"))->click();
    QCOMPARE(documentBytes(m_document), original.left(100));
    QVERIFY(!m_document->isModified());
}

void FileChangesTest::fileCutShortThenSaved_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("cutTo");
    // Written at once, and by the worker, which copies the file's unchanged
    // pieces in the kernel: cut to nothing, to a few bytes, and into the
    // middle of the piece, so that the copy reads part of it first.
    const int limit = static_cast<int>(ByteArrayWriter::directLimit());
    for (int size : {1 << 20, limit + (8 << 20)})
        for (int cutTo : {0, 100, size / 2 + 3})
            QTest::addRow("%d MiB cut to %d", size >> 20, cutTo) << size << cutTo;
}

// Cut short under the window's change, told of, then saved from the menu:
// bytes the window can no longer read are never made up.  The save fails
// with the reason and leaves the file as the other program left it, and the
// window keeps its bytes, its history and its modified flag.
void FileChangesTest::fileCutShortThenSaved()
{
    QFETCH(int, size);
    QFETCH(int, cutTo);
    const QByteArray original = content(size, 't');
    openChangeAndCut(original, cutTo);
    if (QTest::currentTestFailed())
        return;
    const int steps = m_document->undoStack()->count();
    const int index = m_document->undoStack()->index();
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Ok);
    m_document->menuForm()->actionSave->trigger();
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    const QString prefix = "Error saving file: Error saving file to '" + m_path + "': ";
    const QString text = ModalAnswerer::texts().first();
    QVERIFY2(text.startsWith(prefix) && text.size() > prefix.size(), qPrintable(text));
    QCOMPARE(readFile(m_path), original.left(cutTo));
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("file.bin")});
    QVERIFY(m_document->isModified());
    QVERIFY(m_document->isWindowModified());
    QCOMPARE(m_document->undoStack()->count(), steps);
    QCOMPARE(m_document->undoStack()->index(), index);
    QCOMPARE(static_cast<int>(m_document->fileLength()), size);
    QCOMPARE(documentBytes(m_document, 0, 1), QByteArray("A"));
    QCOMPARE(documentBytes(m_document, 1, cutTo > 1 ? cutTo - 1 : 0), original.mid(1, cutTo > 1 ? cutTo - 1 : 0));
    // The history still holds: the change undone (a step per digit) and
    // done again.
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document, 0, 1), cutTo ? original.left(1) : QByteArray());
    while (m_document->undoStack()->canRedo())
        m_document->undoStack()->redo();
    QCOMPARE(documentBytes(m_document, 0, 1), QByteArray("A"));
    // Read again, the file as it now is saves as it is.
    noticeButton(m_document, QStringLiteral("Reload"))->click();
    QCOMPARE(documentBytes(m_document), original.left(cutTo));
    QVERIFY(!m_document->isModified());
    if (cutTo > 0) {
        selectRange(m_document, 0, 1);
        typeHex(m_document, "\x42");
        m_document->menuForm()->actionSave->trigger();
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QCOMPARE(readFile(m_path), "B" + original.mid(1, cutTo - 1));
        QVERIFY(!m_document->isModified());
    }
}

namespace {
// What the save's worker cuts the file to, once it has written past it.
QByteArray gCutPath;
qint64 gCutTo = 0;
qint64 gCutSize = 0;
std::atomic<bool> gCut{false};

void cutOncePast(int permille)
{
    if (!gCut.load() && permille * gCutSize / 1000 > gCutTo && ::truncate(gCutPath.constData(), gCutTo) == 0)
        gCut = true;
}
} // namespace

// Cut short while a long save copies it, once the copy is past the cut (the
// worker cuts it between two steps of its copy, so no timing decides): the
// copy meets the end of the file and the save fails as above.
void FileChangesTest::fileCutShortWhileSaved()
{
    const QByteArray block = content(1 << 20, 'd');
    const int blocks = 512;
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int i = 0; i < blocks; ++i)
            QCOMPARE(file.write(block), qint64(block.size()));
    }
    const qint64 size = qint64(blocks) * block.size();
    const qint64 cutTo = size / 16;
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    selectRange(m_document, 0, 1);
    typeHex(m_document, "\x41");
    const int steps = m_document->undoStack()->count();
    gCutPath = QFile::encodeName(m_path);
    gCutTo = cutTo;
    gCutSize = size;
    gCut = false;
    ByteArrayWriter::setProgressHook(cutOncePast);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Ok);
    m_document->menuForm()->actionSave->trigger();
    ByteArrayWriter::setProgressHook(nullptr);
    QVERIFY(gCut.load());
    QFile saved(m_path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith("Error saving file: Error saving file to '" + m_path + "': "),
             qPrintable(ModalAnswerer::texts().first()));
    QCOMPARE(saved.size(), cutTo);
    QCOMPARE(saved.read(block.size()), block);
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("file.bin")});
    QVERIFY(m_document->isModified());
    QCOMPARE(m_document->undoStack()->count(), steps);
    QCOMPARE(documentBytes(m_document, 0, 4), "A" + block.mid(1, 3));
}

TRELLAN_APP_TEST_MAIN(FileChangesTest)
#include "test_filechanges.moc"
