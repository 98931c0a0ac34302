// Another program changes the file of an open binary document: the strip's
// choices (reload, keep) leave the modified flag true to the window's state
// whatever their order, and what the window shows after a change in place is
// what a save writes, whether the change came before or after the edit.  A
// change in the last moment of a save (after its last look at the file) is
// kept beside the saved file and told of; a change of the file's details
// alone is no change of its bytes.
#include "DocumentTestSupport.h"

#include "Helpers/SaveFileGioAdapter.h"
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
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// As cp --preserve, tar and rsync leave a file: written in place, then its
// access and modification times set back to what they were.
void writeInPlaceKeepingTimes(const QString &path, qint64 position, const QByteArray &bytes)
{
    struct stat before {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);
    writeInPlace(path, position, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
    struct stat after {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &after) == 0);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(after.st_size, before.st_size);
}

// Through a shared mapping, flushed with msync: the kernel tells of no
// write, only the file's modification time moves on.
void writeThroughMapping(const QString &path, qint64 position, const QByteArray &bytes)
{
    QTest::qWait(20);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const long page = ::sysconf(_SC_PAGESIZE);
    const off_t start = position / page * page;
    const size_t length = static_cast<size_t>(position - start + bytes.size());
    void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    ::close(fd);
    QVERIFY(map != MAP_FAILED);
    std::memcpy(static_cast<char *>(map) + (position - start), bytes.constData(), static_cast<size_t>(bytes.size()));
    QCOMPARE(::msync(map, length, MS_SYNC), 0);
    QCOMPARE(::munmap(map, length), 0);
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
        // A row shows no byte past what it could read.
        const qint64 readable = std::min<qint64>(line->byteCount, static_cast<qint64>(line->readRange.len));
        const qint64 inLine = std::min<qint64>(count - bytes.size(), readable - (at % perLine));
        if (offset < 0 || inLine <= 0)
            return bytes;
        bytes.append(reinterpret_cast<const char *>(line->bytes) + offset, static_cast<int>(inLine));
    }
    return bytes;
}

const QString kShorter = QStringLiteral("the file this window reads its bytes from has become shorter");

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
    void changeKeepingTimesUnchangedWindow_data() { sizesAroundTheDirectLimit(); }
    void changeKeepingTimesUnchangedWindow();
    void changeKeepingTimesUnderChanges_data() { sizesAroundTheDirectLimit(); }
    void changeKeepingTimesUnderChanges();
    void changeKeepingTimesWhileSaved();
    void appendedUnderChangesThenSaved_data() { sizesAroundTheDirectLimit(); }
    void appendedUnderChangesThenSaved();
    void replacedUnderChangesThenSaved_data() { sizesAroundTheDirectLimit(); }
    void replacedUnderChangesThenSaved();
    void cutByOneByteKeepsTheRestShown_data();
    void cutByOneByteKeepsTheRestShown();
    void changedJustBeforeTheRename_data();
    void changedJustBeforeTheRename();
    void detailsChangedAlone_data();
    void detailsChangedAlone();
    void writtenThroughASharedMapping_data();
    void writtenThroughASharedMapping();
    void writtenDuringWriteInPlace_data();
    void writtenDuringWriteInPlace();

private:
    // A size the save writes at once and one its worker writes.
    static void sizesAroundTheDirectLimit();
    // The file of these bytes opened and 41 typed at 0.
    void openAndChange(const QByteArray &original);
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
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    ByteArrayWriter::setDirectLimit(32u << 20);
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    // Also when the save comes before the watch has told of the change: the
    // unchanged window is read again and there is nothing to save.
    writeInPlace(m_path, 0x10, "QQ");
    expected.replace(0x10, 2, "QQ");
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    QVERIFY(!saveAndWait(m_document, m_path));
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    // One reason, whichever way the save copies.
    QCOMPARE(ModalAnswerer::texts().first(), "Error saving file: Error saving file to '" + m_path + "': " + kShorter);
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
        finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    ByteArrayWriter::setProgressHook(nullptr);
    QVERIFY(gCut.load());
    QFile saved(m_path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QCOMPARE(ModalAnswerer::texts().first(), "Error saving file: Error saving file to '" + m_path + "': " + kShorter);
    QCOMPARE(saved.size(), cutTo);
    QCOMPARE(saved.read(block.size()), block);
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("file.bin")});
    QVERIFY(m_document->isModified());
    QCOMPARE(m_document->undoStack()->count(), steps);
    QCOMPARE(documentBytes(m_document, 0, 4), "A" + block.mid(1, 3));
}

void FileChangesTest::sizesAroundTheDirectLimit()
{
    QTest::addColumn<int>("size");
    for (int size : {1 << 20, 64 << 20})
        QTest::addRow("%d MiB", size >> 20) << size;
}

void FileChangesTest::openAndChange(const QByteArray &original)
{
    writeFile(m_path, original);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    QCOMPARE(shownBytes(m_document, 0x40, 8), original.mid(0x40, 8));
    selectRange(m_document, 0, 1);
    typeHex(m_document, "\x41");
    QVERIFY(m_document->isModified());
}

// Written in place with its times set back: the change time still tells.
// The unchanged window reads the file again and shows the new bytes, not
// those it read before.
void FileChangesTest::changeKeepingTimesUnchangedWindow()
{
    QFETCH(int, size);
    const QByteArray original = content(size, 'u');
    writeFile(m_path, original);
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    QCOMPARE(shownBytes(m_document, 0x40, 8), original.mid(0x40, 8));
    writeInPlaceKeepingTimes(m_path, 0x40, "ZZZZZZZZ");
    QVERIFY(waitForNotice(m_document));
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("read it again")));
    QCOMPARE(shownBytes(m_document, 0x40, 8), QByteArray("ZZZZZZZZ"));
    QVERIFY(!m_document->isModified());
    QByteArray onDisk = original;
    onDisk.replace(0x40, 8, "ZZZZZZZZ");
    QCOMPARE(documentBytes(m_document), onDisk);
}

// The same under the window's change, saved at once (before the watch has
// told of it) with Save and with Save As: neither writes the other
// program's bytes before the strip said the window shows them.  Once it
// did, each writes exactly what the window shows.
void FileChangesTest::changeKeepingTimesUnderChanges()
{
    QFETCH(int, size);
    QVERIFY(uint64_t(size) > ByteArrayWriter::directLimit() || size == 1 << 20);
    const QByteArray original = content(size, 'k');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    ModalAnswerer::clear();
    writeInPlaceKeepingTimes(m_path, 0x40, "ZZZZZZZZ");
    QByteArray onDisk = original;
    onDisk.replace(0x40, 8, "ZZZZZZZZ");
    QByteArray expected = onDisk;
    expected[0] = 'A';
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), onDisk);
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("now shows the other program's bytes")));
    QCOMPARE(shownBytes(m_document, 0x40, 8), QByteArray("ZZZZZZZZ"));
    QCOMPARE(documentBytes(m_document), expected);
    QVERIFY(m_document->isModified());
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->isModified());

    // Save As to a new file, the same way.
    QTest::qWait(20);
    selectRange(m_document, 1, 1);
    typeHex(m_document, "\x42");
    writeInPlaceKeepingTimes(m_path, 0x80, "YYYY");
    expected[1] = 'B';
    expected.replace(0x80, 4, "YYYY");
    const QString copy = m_folder + QStringLiteral("/copy.bin");
    QVERIFY(!saveAndWait(m_document, copy));
    QVERIFY(!QFile::exists(copy));
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QCOMPARE(shownBytes(m_document, 0x80, 4), QByteArray("YYYY"));
    QVERIFY(saveAndWait(m_document, copy));
    QCOMPARE(readFile(copy), expected);
    QVERIFY(ModalAnswerer::texts().isEmpty());
}

namespace {
// What the save's worker writes into the file it copies, keeping its times,
// once it has copied a quarter of it.
QByteArray gChangePath;
qint64 gChangeAt = 0;
std::atomic<bool> gChanged{false};

void changeOncePastAQuarter(int permille)
{
    if (gChanged.load() || permille < 250)
        return;
    struct stat before {};
    const int fd = ::open(gChangePath.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &before) != 0 || ::pwrite(fd, "WWWW", 4, gChangeAt) != 4) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(fd, times) == 0)
        gChanged = true;
    ::close(fd);
}
} // namespace

// Another program writes the file while the save's worker copies it, past
// where the copy is (through a progress hook, so no timing decides): the
// save file may hold the other program's bytes, so nothing is written; the
// strip tells, and the next save writes what the window shows.
void FileChangesTest::changeKeepingTimesWhileSaved()
{
    // Two steps of the copy in the kernel, so that the hook runs between them.
    const int size = 128 << 20;
    QVERIFY(uint64_t(size) > ByteArrayWriter::directLimit());
    QByteArray original = content(size, 's');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    gChangePath = QFile::encodeName(m_path);
    gChangeAt = size / 4 * 3;
    gChanged = false;
    ByteArrayWriter::setProgressHook(changeOncePastAQuarter);
    ModalAnswerer::clear();
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    ByteArrayWriter::setProgressHook(nullptr);
    QVERIFY(gChanged.load());
    QByteArray onDisk = std::move(original);
    onDisk.replace(gChangeAt, 4, "WWWW");
    QByteArray expected = onDisk;
    expected[0] = 'A';
    QCOMPARE(readFile(m_path), onDisk);
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("file.bin")});
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QVERIFY(m_document->isModified());
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("now shows the other program's bytes")));
    QCOMPARE(shownBytes(m_document, gChangeAt, 4), QByteArray("WWWW"));
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->isModified());
}

// Appended to under the window's change: the first save stops, and the
// window then holds the appended bytes as the strip says (its length too);
// the history still leads back to the file, and the next save keeps them.
void FileChangesTest::appendedUnderChangesThenSaved()
{
    QFETCH(int, size);
    const QByteArray original = content(size, 'a');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    const QByteArray tail("appended by another program");
    appendInPlace(m_path, tail);
    const QByteArray expected = "A" + original.mid(1) + tail;
    ModalAnswerer::clear();
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), original + tail);
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    const QString text = m_document->fileNoticeBar()->text();
    QVERIFY2(text.contains(QStringLiteral("now shows the other program's bytes")) &&
                 text.contains(QStringLiteral("the %1 bytes the other program appended").arg(tail.size())),
             qPrintable(text));
    QCOMPARE(static_cast<qint64>(m_document->fileLength()), qint64(size) + tail.size());
    QCOMPARE(documentBytes(m_document, size, tail.size()), tail);
    QCOMPARE(shownBytes(m_document, size, tail.size()), tail);
    // Undone, the window is the file as the other program left it.
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document, 0, 1), original.left(1));
    QCOMPARE(documentBytes(m_document, size, tail.size()), tail);
    while (m_document->undoStack()->canRedo())
        m_document->undoStack()->redo();
    QCOMPARE(documentBytes(m_document), expected);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), expected);
    QVERIFY(!m_document->isModified());
    QVERIFY(ModalAnswerer::texts().isEmpty());
    // Appended to again after the save: read again, nothing dropped.
    appendInPlace(m_path, "more");
    QVERIFY(waitForNotice(m_document));
    QCOMPARE(documentBytes(m_document), expected + "more");
}

// Replaced by another file under the window's change, saved at once: the
// other program's file is not overwritten before the strip was shown.
void FileChangesTest::replacedUnderChangesThenSaved()
{
    QFETCH(int, size);
    const QByteArray original = content(size, 'r');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    const QByteArray replacement("the other program's new file");
    replace(m_path, replacement);
    ModalAnswerer::clear();
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), replacement);
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("still shows it as it was read")));
    QVERIFY(m_document->isModified());
    QCOMPARE(documentBytes(m_document, 0, 4), "A" + original.mid(1, 3));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    // Told, the user saves what the window shows over it.
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(readFile(m_path), "A" + original.mid(1));
    QVERIFY(!m_document->isModified());
}

void FileChangesTest::cutByOneByteKeepsTheRestShown_data()
{
    QTest::addColumn<int>("size");
    // The cut in the row at 0x40 itself; and rows the view reads ahead of.
    for (int size : {0x50, 8192, 1 << 20})
        QTest::addRow("%d bytes", size) << size;
}

// Cut by one byte under the window's change: every byte still in the file
// is shown, the row with the cut shows those before it.
void FileChangesTest::cutByOneByteKeepsTheRestShown()
{
    QFETCH(int, size);
    const QByteArray original = content(size, 'o');
    openChangeAndCut(original, size - 1);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shownBytes(m_document, 0, 16), "A" + original.mid(1, 15));
    QCOMPARE(shownBytes(m_document, 0x40, 16), original.mid(0x40, std::min(16, size - 1 - 0x40)));
    const int last = size - 16;
    QCOMPARE(shownBytes(m_document, last, 16), original.mid(last, 15));
    QCOMPARE(documentBytes(m_document, 1, size - 2), original.mid(1, size - 2));
}

namespace {
// What another program does to the file just before the save replaces it.
QString gLastMoment;
std::atomic<int> gLastMomentCalls{0};

void changeInTheLastMoment(const QString &target)
{
    ++gLastMomentCalls;
    if (gLastMoment == QLatin1String("written in place, times kept"))
        writeInPlaceKeepingTimes(target, 0x100, "OTHERPROGRAM");
    else
        replace(target, "the other program's file");
}
} // namespace

void FileChangesTest::changedJustBeforeTheRename_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("worker");
    for (const char *change : {"written in place, times kept", "replaced"}) {
        QTest::addRow("%s", change) << QString::fromLatin1(change) << false;
        QTest::addRow("%s, long save", change) << QString::fromLatin1(change) << true;
    }
}

// Another program writes the file, or puts another file in its place, after
// the save's last look and before its rename (a hook there, so no timing
// decides): the save puts the window's bytes in place and keeps the other
// program's version beside them, and the strip says so.  Nothing is lost.
void FileChangesTest::changedJustBeforeTheRename()
{
    QFETCH(QString, change);
    QFETCH(bool, worker);
    if (worker)
        ByteArrayWriter::setDirectLimit(0);
    const QByteArray original = content(1 << 20, 'l');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    const QByteArray expected = "A" + original.mid(1);
    QByteArray theirs = original;
    if (change == QLatin1String("replaced"))
        theirs = "the other program's file";
    else
        theirs.replace(0x100, 12, "OTHERPROGRAM");
    gLastMoment = change;
    gLastMomentCalls = 0;
    SaveFileGioAdapter::setBeforeReplaceHook(changeInTheLastMoment);
    ModalAnswerer::clear();
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    QCOMPARE(gLastMomentCalls.load(), 1);
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(m_path), expected);
    const QString kept = m_path + QStringLiteral(".other-program");
    QCOMPARE(readFile(kept), theirs);
    QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("file.bin"), QStringLiteral("file.bin.other-program")}));
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QCOMPARE(m_document->fileNoticeBar()->text(),
             QStringLiteral("Another program changed 'file.bin' while this window saved it. The window's bytes are "
                            "saved there; the other program's version is kept beside it as "
                            "'file.bin.other-program'."));
    // The window reads the saved file: nothing more to tell of it.
    noticeButton(m_document, QStringLiteral("OK"))->click();
    QTest::qWait(400);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    QCOMPARE(documentBytes(m_document), expected);
}

void FileChangesTest::detailsChangedAlone_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("toldFirst");
    for (const char *change : {"mode", "times", "owner", "another name"}) {
        QTest::addRow("%s, saved at once", change) << QString::fromLatin1(change) << false;
        QTest::addRow("%s, saved later", change) << QString::fromLatin1(change) << true;
    }
}

// chmod, chown or a new hard link on the open, edited file: its bytes are
// as they were, so the window tells of no change, and a save
// (made at once, or once the watch has looked) writes the window's bytes
// and keeps the new detail.  Run by root and again by "nobody" (not the
// owner's row: only root gives a file away).
void FileChangesTest::detailsChangedAlone()
{
    QFETCH(QString, change);
    QFETCH(bool, toldFirst);
    if (::geteuid() == 0 && change != QLatin1String("owner")) {
        const OrdinaryUserRun asNobody = runAsOrdinaryUser();
        QVERIFY2(asNobody.passed, qPrintable(asNobody.output));
    }
    if (change == QLatin1String("owner") && ::geteuid() != 0)
        QSKIP("only root gives a file to another owner");
    const QByteArray original = content(1 << 20, 'm');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    const QByteArray local = QFile::encodeName(m_path);
    const QString otherName = m_folder + QStringLiteral("/second-name.bin");
    struct stat before {};
    QVERIFY(::stat(local.constData(), &before) == 0);
    QTest::qWait(20);
    if (change == QLatin1String("mode")) {
        QVERIFY(::chmod(local.constData(), 0604) == 0);
    } else if (change == QLatin1String("times")) {
        QVERIFY(::utimensat(AT_FDCWD, local.constData(), nullptr, 0) == 0);
    } else if (change == QLatin1String("owner")) {
        QVERIFY(::chown(local.constData(), 1234, 5678) == 0);
    } else {
        QVERIFY(::link(local.constData(), QFile::encodeName(otherName).constData()) == 0);
    }
    // The file is not as the window last saw it: only its bytes are.
    struct stat changed {};
    QVERIFY(::stat(local.constData(), &changed) == 0);
    QVERIFY(changed.st_ctim.tv_sec != before.st_ctim.tv_sec || changed.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
    // A new modification time is told of, as a write through a shared
    // mapping shows only that: the save stops at it (or it was told of
    // first), and writes the window's bytes once the user kept them.
    if (change == QLatin1String("times")) {
        if (toldFirst)
            QVERIFY(waitForNotice(m_document));
        else
            finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
        QVERIFY(m_document->fileNoticeBar()->isVisible());
        QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("changed in place by another program")));
        QCOMPARE(readFile(m_path), original);
        noticeButton(m_document, QStringLiteral("Keep My Changes"))->click();
    } else if (toldFirst) {
        QTest::qWait(600);
        QVERIFY2(!m_document->fileNoticeBar()->isVisible(), qPrintable(m_document->fileNoticeBar()->text()));
    }
    // A file of two names asks before a save puts a new file in the place
    // of one: written in place, both names get the window's bytes.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QVERIFY2(!m_document->fileNoticeBar()->isVisible(), qPrintable(m_document->fileNoticeBar()->text()));
    QVERIFY(!m_document->isModified());
    const QByteArray expected = "A" + original.mid(1);
    QCOMPARE(readFile(m_path), expected);
    struct stat after {};
    QVERIFY(::stat(local.constData(), &after) == 0);
    if (change == QLatin1String("another name")) {
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QVERIFY(ModalAnswerer::texts().first().contains(QStringLiteral("it has 2 names (hard links)")));
        QCOMPARE(readFile(otherName), expected);
        QCOMPARE(after.st_nlink, nlink_t(2));
    } else {
        QVERIFY2(ModalAnswerer::texts().isEmpty(), qPrintable(ModalAnswerer::texts().join('\n')));
    }
    if (change == QLatin1String("mode"))
        QCOMPARE(after.st_mode & 07777, mode_t(0604));
    if (change == QLatin1String("owner")) {
        QCOMPARE(after.st_uid, uid_t(1234));
        QCOMPARE(after.st_gid, gid_t(5678));
    }
    QTest::qWait(400);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
}

namespace {
const QByteArray kMapped = "MAPPED-BY-ANOTHER";

void mapInTheLastMoment(const QString &target)
{
    ++gLastMomentCalls;
    writeThroughMapping(target, 0x300, kMapped);
}
} // namespace

void FileChangesTest::writtenThroughASharedMapping_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("before Save") << "before Save";
    QTest::newRow("before the window is activated again") << "activated";
    QTest::newRow("in the last step of a save") << "last step";
}

// No event tells of a write through a shared mapping: its modification
// time does.  Written before Save, the save stops and the strip tells; the
// window looks when it is activated again; written after the save's last
// look, the other program's version is kept beside the saved file.
void FileChangesTest::writtenThroughASharedMapping()
{
    QFETCH(QString, when);
    const QByteArray original = content(1 << 20, 'p');
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    QByteArray theirs = original;
    theirs.replace(0x300, kMapped.size(), kMapped);
    const QByteArray expected = "A" + original.mid(1);
    ModalAnswerer::clear();
    if (when == QLatin1String("last step")) {
        gLastMomentCalls = 0;
        SaveFileGioAdapter::setBeforeReplaceHook(mapInTheLastMoment);
        finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
        SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
        QCOMPARE(gLastMomentCalls.load(), 1);
        QVERIFY(ModalAnswerer::texts().isEmpty());
        QVERIFY(!m_document->isModified());
        QCOMPARE(readFile(m_path), expected);
        QCOMPARE(readFile(m_path + QStringLiteral(".other-program")), theirs);
        QVERIFY(m_document->fileNoticeBar()->isVisible());
        QVERIFY(m_document->fileNoticeBar()->text().startsWith(
            QStringLiteral("Another program changed 'file.bin' while this window saved it.")));
        return;
    }
    writeThroughMapping(m_path, 0x300, kMapped);
    QTest::qWait(400);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    if (when == QLatin1String("activated")) {
        QWidget other;
        other.show();
        QApplication::setActiveWindow(&other);
        QApplication::setActiveWindow(m_document);
        QTRY_VERIFY_WITH_TIMEOUT(m_document->isActiveWindow(), 2000);
    } else {
        finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
        QCOMPARE(readFile(m_path), theirs);
    }
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    QVERIFY2(m_document->fileNoticeBar()->text().startsWith(
                 QStringLiteral("The file 'file.bin' was changed in place by another program.")),
             qPrintable(m_document->fileNoticeBar()->text()));
    QCOMPARE(documentBytes(m_document), "A" + theirs.mid(1));
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("file.bin")});
}

namespace {
QString gWriter;
std::atomic<int> gSteps{0};
// Each marker written, with its offset.
QList<QPair<qint64, QByteArray>> gMarkers;

// Another program writes at every step of the copy: a marker behind what
// was copied and one ahead of it.
void writeAtEachStep(const QString &target, long long copied)
{
    const int step = ++gSteps;
    const QByteArray behind = "BEHIND" + QByteArray::number(step);
    const QByteArray ahead = "AHEAD" + QByteArray::number(step);
    gMarkers << qMakePair(qint64(copied - 4096), behind) << qMakePair(qint64(copied + 4096), ahead);
    if (gWriter == QLatin1String("mapping")) {
        writeThroughMapping(target, copied - 4096, behind);
        writeThroughMapping(target, copied + 4096, ahead);
        return;
    }
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::pwrite(fd, behind.constData(), size_t(behind.size()), copied - 4096), ssize_t(behind.size()));
    QCOMPARE(::pwrite(fd, ahead.constData(), size_t(ahead.size()), copied + 4096), ssize_t(ahead.size()));
    ::close(fd);
}
} // namespace

void FileChangesTest::writtenDuringWriteInPlace_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<int>("writes");
    QTest::addColumn<bool>("saved");
    QTest::newRow("written once") << "write" << 1 << true;
    QTest::newRow("written once through a mapping") << "mapping" << 1 << true;
    QTest::newRow("written twice") << "write" << 2 << true;
    // It goes on writing: the file is left to it, the saved bytes beside it.
    QTest::newRow("written at every step") << "write" << 1000 << false;
}

// A file of two names written in place (the question answered so) while
// another program writes it, between the steps of the copy (a hook there,
// so no timing decides; written from this process, its writes are found by
// the bytes the save reads back).  Its version is kept beside the file with
// every marker it wrote and none of the window's bytes, and the file ends
// with the window's bytes.
void FileChangesTest::writtenDuringWriteInPlace()
{
    QFETCH(QString, writer);
    QFETCH(int, writes);
    QFETCH(bool, saved);
    const QByteArray original = content(4 << 20, 'w');
    writeFile(m_path, original);
    const QString other = m_folder + QStringLiteral("/second-name.bin");
    QCOMPARE(::link(QFile::encodeName(m_path).constData(), QFile::encodeName(other).constData()), 0);
    openAndChange(original);
    if (QTest::currentTestFailed())
        return;
    const QByteArray expected = "A" + original.mid(1);
    gWriter = writer;
    gSteps = 0;
    gMarkers.clear();
    static int limit = 0;
    limit = writes;
    SaveFileGioAdapter::setInPlaceStepHook([](const QString &target, long long copied) {
        if (gSteps.load() < limit)
            writeAtEachStep(target, copied);
    });
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    const QString kept = m_path + QStringLiteral(".other-program");
    if (!saved) {
        QCOMPARE(ModalAnswerer::texts().size(), 2);
        QVERIFY2(ModalAnswerer::texts().at(1).contains(
                     QStringLiteral("another program kept writing to the file while it was being written in place")) &&
                     ModalAnswerer::texts().at(1).contains(QStringLiteral("'file.bin.other-program'")),
                 qPrintable(ModalAnswerer::texts().at(1)));
        QCOMPARE(readFile(m_path + QStringLiteral(".saved")), expected);
        QVERIFY(QFile::exists(kept));
        return;
    }
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(m_path), expected);
    QCOMPARE(readFile(other), expected);
    QCOMPARE(gSteps.load(), writes);
    // The kept version is the other program's whole: its last marker at
    // each place, and otherwise the bytes as they were, the first one
    // among them (this window's change is not in it).
    QByteArray theirs = original;
    for (const auto &marker : gMarkers)
        theirs.replace(int(marker.first), marker.second.size(), marker.second);
    QCOMPARE(readFile(kept), theirs);
    QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("file.bin"), QStringLiteral("file.bin.other-program"),
                                             QStringLiteral("second-name.bin")}));
    QVERIFY(m_document->fileNoticeBar()->isVisible());
    // Written after the save began to write: nothing tells where, so the
    // user is not told that all of it was kept.
    QCOMPARE(
        m_document->fileNoticeBar()->text(),
        QStringLiteral("Another program wrote to 'file.bin' while this window wrote it in place. The window's bytes "
                       "are saved there, but some of what the other program wrote may be lost: it may have been "
                       "written over, or cut off, before anything could keep it. 'file.bin.other-program' holds "
                       "the file as the other program left it, as far as this window could tell: it may lack some "
                       "of what that program wrote, or hold what was there before the save in its place."));
}

TRELLAN_APP_TEST_MAIN(FileChangesTest)
#include "test_filechanges.moc"
