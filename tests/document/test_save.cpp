// Saving a binary document: through the save file, onto the file the
// document still reads, with real write, flush and rename failures that must
// leave the target, the document's bytes, its undo history and its modified
// flag as they were; Save As cancelled; an untitled document; the close
// question; a long save cancelled from its progress dialog; the selection
// saved to a file, its own file included.
#include "DocumentTestSupport.h"

#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "TrellanDocument/FileNoticeBar.h"

#include <QDir>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUndoStack>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray content(int size, char seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 31);
    return bytes;
}

// The bytes of a document, or of a long one its length, head and tail.
QString fingerprint(TestDocument *d)
{
    if (d->fileLength() < (64u << 20))
        return documentSha256(d);
    const qint64 length = static_cast<qint64>(d->fileLength());
    return QString::number(length) + QString::fromLatin1(documentBytes(d, 0, 65536).toHex().left(64)) +
           QString::fromLatin1(documentBytes(d, length - 65536, 65536).toHex().right(64));
}

// A document's state that a failed save must not touch.
struct State {
    QString sha;
    int steps;
    int index;
    bool modified;
    QString path;
    explicit State(TestDocument *d)
        : sha(fingerprint(d)), steps(d->undoStack()->count()), index(d->undoStack()->index()),
          modified(d->isModified()), path(d->filePath())
    {
    }
    bool operator==(const State &o) const
    {
        return sha == o.sha && steps == o.steps && index == o.index && modified == o.modified && path == o.path;
    }
};

} // namespace

class SaveTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void failuresLeaveEverythingAsItWas_data();
    void failuresLeaveEverythingAsItWas();
    void saveOntoTheFileBeingRead_data();
    void saveOntoTheFileBeingRead();
    void saveAsCancelledChangesNothing();
    void untitledDocumentAsksForAPath();
    void closeQuestion();
    void longSaveCancelled();
    void saveAfterTheFileWasReplaced();
    void sparseFilesSaveTheirHoles_data();
    void sparseFilesSaveTheirHoles();
    void selectionSavedThroughASaveFile();
    void folderThatTakesNoNewFile();

private:
    QString m_folder;
    TestDocument *m_document = nullptr;
};

void SaveTest::init()
{
    static int round = 0;
    m_folder = TestEnvironment::path(QStringLiteral("save%1").arg(++round));
    QDir().mkpath(m_folder);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
    ByteArrayWriter::setDirectLimit(32u << 20);
}

void SaveTest::cleanup()
{
    discard(m_document);
    m_document = nullptr;
    ByteArrayWriter::setDirectLimit(32u << 20);
}

void SaveTest::failuresLeaveEverythingAsItWas_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("ontoItself");
    QTest::addColumn<bool>("worker");
    QTest::addColumn<QString>("message");
    // Each says why, in the system's words.
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    const QString write = QStringLiteral("Error saving file: Error saving file to '%1': ") + tooLarge;
    const QString rename = QStringLiteral("Error saving file: Error renaming temp file to '%1': ") +
                           QString::fromLocal8Bit(std::strerror(ENOENT));
    QTest::newRow("write, another file") << "write" << (1 << 20) << false << false << write;
    QTest::newRow("write, its own file") << "write" << (1 << 20) << true << false << write;
    QTest::newRow("write, its own file, long save") << "write" << (1 << 20) << true << true << write;
    QTest::newRow("flush, another file") << "flush" << 100 << false << false << write;
    QTest::newRow("flush, its own file") << "flush" << 100 << true << false << write;
    QTest::newRow("rename, another file") << "rename" << 5000 << false << false << rename;
    QTest::newRow("rename, its own file") << "rename" << 5000 << true << false << rename;
    QTest::newRow("rename, its own file, long save") << "rename" << 5000 << true << true << rename;
}

void SaveTest::failuresLeaveEverythingAsItWas()
{
    QFETCH(QString, failure);
    QFETCH(int, size);
    QFETCH(bool, ontoItself);
    QFETCH(bool, worker);
    QFETCH(QString, message);
    if (worker)
        ByteArrayWriter::setDirectLimit(0);
    const QString source = m_folder + QStringLiteral("/doc.bin");
    const QString other = m_folder + QStringLiteral("/other.bin");
    writeFile(source, content(size, 'a'));
    writeFile(other, content(size / 2, 'z'));
    const QString target = ontoItself ? source : other;
    const QString targetSha = sha256Of(target);
    m_document = openTestDocument(source);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ins 0 0102; del 10 5; ovr 20 ff"));
    const State before(m_document);
    const QStringList files = filesIn(m_folder);

    std::unique_ptr<FileSizeLimit> limit;
    const QString moved = m_folder + QStringLiteral("-moved");
    if (failure == QLatin1String("write"))
        limit = std::make_unique<FileSizeLimit>(64 * 1024);
    else if (failure == QLatin1String("flush"))
        m_document->afterWrite = [&limit] { limit = std::make_unique<FileSizeLimit>(0); };
    else
        m_document->afterWrite = [&] { QVERIFY(QDir().rename(m_folder, moved)); };
    QVERIFY(!m_document->saveFile(target));
    limit.reset();
    if (failure == QLatin1String("rename"))
        QVERIFY(QDir().rename(moved, m_folder));
    m_document->afterWrite = nullptr;

    QCOMPARE(ModalAnswerer::texts(), QStringList{message.arg(target)});
    QCOMPARE(sha256Of(target), targetSha);
    QCOMPARE(filesIn(m_folder), files);
    QVERIFY(State(m_document) == before);
    // The document still reads its file and its history still holds.
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document), content(size, 'a'));
    QVERIFY(!m_document->isModified());
    // And the same save works once the disk does.
    m_document->undoStack()->redo();
    m_document->undoStack()->redo();
    m_document->undoStack()->redo();
    const QByteArray edited = documentBytes(m_document);
    QVERIFY(m_document->saveFile(target));
    QCOMPARE(readFile(target), edited);
}

void SaveTest::saveOntoTheFileBeingRead_data()
{
    QTest::addColumn<bool>("worker");
    QTest::newRow("written at once") << false;
    QTest::newRow("written by the worker") << true;
}

// One byte inserted at the start shifts every byte of the file: the saved
// file is written from the old one while the document reads it.
void SaveTest::saveOntoTheFileBeingRead()
{
    QFETCH(bool, worker);
    if (worker)
        ByteArrayWriter::setDirectLimit(0);
    const QString path = m_folder + QStringLiteral("/self.bin");
    const QByteArray original = content(3 << 20, 'k');
    writeFile(path, original);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ins 0 5a; del 2000000 1; ovr 3145727 99"));
    QByteArray expected = original;
    expected.insert(0, 'Z');
    expected.remove(2000000, 1);
    expected[3145727] = static_cast<char>(0x99);
    m_document->slotMenuFileSave();
    QCOMPARE(m_document->saveDialogs, 0);
    QCOMPARE(readFile(path), expected);
    QCOMPARE(documentBytes(m_document), expected);
    QVERIFY(!m_document->isModified());
    QCOMPARE(m_document->undoStack()->count(), 0);
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("self.bin")});
    // The saved file keeps the old one's permissions.
    QCOMPARE(QFile::permissions(path) & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // The document reads the new file as one piece.
    uint64_t pieces = 0;
    QCOMPARE(ByteArrayQueryPieceCount(m_document->byteArray(), &pieces), 0);
    QCOMPARE(pieces, uint64_t(1));
    // Its own replacement of the file is no outside change.
    QTest::qWait(600);
    QVERIFY(!m_document->fileNoticeBar()->isVisible());
    QVERIFY(!m_document->isModified());
}

void SaveTest::saveAsCancelledChangesNothing()
{
    const QString path = m_folder + QStringLiteral("/keep.bin");
    writeFile(path, content(500, 'q'));
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("del 0 10"));
    const State before(m_document);
    m_document->savePath.clear();
    m_document->slotMenuFileSaveAs();
    QCOMPARE(m_document->saveDialogs, 1);
    QVERIFY(State(m_document) == before);
    QCOMPARE(readFile(path), content(500, 'q'));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("keep.bin")});
}

void SaveTest::untitledDocumentAsksForAPath()
{
    m_document = newTestDocument();
    QCOMPARE(m_document->windowTitle(), QStringLiteral("Untitled[*] - Trellan"));
    QCOMPARE(m_document->displayName(), QStringLiteral("Unsaved File"));
    QVERIFY(m_document->selectionManager()->isInsertMode());
    typeHex(m_document, QByteArray("\x01\x02\x03", 3));
    QVERIFY(m_document->isModified());
    m_document->slotMenuFileSave();
    QCOMPARE(m_document->saveDialogs, 1);
    QVERIFY(m_document->isModified());
    const QString path = m_folder + QStringLiteral("/new.bin");
    m_document->savePath = path;
    m_document->slotMenuFileSave();
    QCOMPARE(readFile(path), QByteArray("\x01\x02\x03", 3));
    QCOMPARE(m_document->filePath(), QFileInfo(path).canonicalFilePath());
    QCOMPARE(m_document->windowTitle(), QStringLiteral("new.bin[*] - Trellan"));
    QVERIFY(!m_document->isModified());
    // From now on Save writes there without asking.
    typeHex(m_document, QByteArray("\x04", 1));
    m_document->slotMenuFileSave();
    QCOMPARE(m_document->saveDialogs, 2);
    QCOMPARE(readFile(path), QByteArray("\x01\x02\x03\x04", 4));
}

void SaveTest::closeQuestion()
{
    m_document = newTestDocument();
    typeHex(m_document, QByteArray("\xaa", 1));
    QPointer<TestDocument> guard(m_document);
    // Yes, then a cancelled save dialog: the window stays, modified.
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    QVERIFY(!m_document->close());
    QCOMPARE(ModalAnswerer::texts(), QStringList{QStringLiteral("Save file?: Save binary file?")});
    QVERIFY(m_document->isModified());
    // Cancel keeps it too.
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
    QVERIFY(!m_document->close());
    QVERIFY(m_document->isModified());
    // No lets it go without writing anything.
    ModalAnswerer::setAnswer(QMessageBox::No);
    QVERIFY(m_document->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(guard.isNull());
    m_document = nullptr;
    QCOMPARE(filesIn(m_folder), QStringList());
}

void SaveTest::longSaveCancelled()
{
    ByteArrayWriter::setDirectLimit(0);
    const QString path = m_folder + QStringLiteral("/long.bin");
    const qint64 size = qint64(1) << 30;
    makeSparseFile(path, size, {{0, "head"}, {size - 4, "tail"}});
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    // Filled bytes are written out (the file's holes would be skipped at once).
    applyEdit(m_document, QStringLiteral("fil 0 %1 5a").arg(size));
    const State before(m_document);
    const QString target = m_folder + QStringLiteral("/copy.bin");
    writeFile(target, "old copy");
    bool dialogSeen = false;
    QTimer canceller;
    canceller.setInterval(5);
    connect(&canceller, &QTimer::timeout, [&] {
        auto *dialog = m_document->findChild<QProgressDialog *>();
        if (dialog && dialog->isVisible()) {
            dialogSeen = true;
            QCOMPARE(dialog->windowModality(), Qt::WindowModal);
            if (auto *button = dialog->findChild<QPushButton *>())
                button->click();
        }
    });
    canceller.start();
    QVERIFY(!m_document->saveFile(target));
    canceller.stop();
    QVERIFY(dialogSeen);
    QCOMPARE(readFile(target), QByteArray("old copy"));
    QVERIFY(State(m_document) == before);
    // A cancel is the user's choice: no error box.
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("copy.bin"), QStringLiteral("long.bin")}));
}

// Another program replaced the file and the user kept the window's bytes:
// a save writes those bytes, not the new file's, however it copies.
void SaveTest::saveAfterTheFileWasReplaced()
{
    ByteArrayWriter::setDirectLimit(0);
    const QString path = m_folder + QStringLiteral("/replaced.bin");
    const QByteArray original = content(1 << 20, 'r');
    writeFile(path, original);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ins 0 ee"));
    const QString other = path + QStringLiteral(".new");
    writeFile(other, content(1 << 20, 'X'));
    QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_document->fileNoticeBar()->isVisible(), 5000);
    m_document->fileNoticeBar()->button(QStringLiteral("Keep This Window's Bytes"))->click();
    const QString target = m_folder + QStringLiteral("/kept.bin");
    QVERIFY(m_document->saveFile(target));
    QCOMPARE(readFile(target), QByteArray(1, '\xee') + original);
    // And onto the replaced file itself.
    applyEdit(m_document, QStringLiteral("ins 0 dd"));
    QVERIFY(m_document->saveFile(path));
    QCOMPARE(readFile(path), QByteArray("\xdd\xee", 2) + original);
}

void SaveTest::sparseFilesSaveTheirHoles_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("layout");
    // Written at once and by the worker (the limit lies between).
    for (qint64 size : {qint64(1) << 20, qint64(1) << 28}) {
        for (const char *layout : {"holes inside", "ends in a hole", "starts with a hole"})
            QTest::addRow("%lld MiB, %s", size >> 20, layout) << size << QString::fromLatin1(layout);
    }
}

// A hole of a sparse file is zeros the window shows, up to the end of the
// file, a hole that ends it included: saved as zeros, and a long save keeps
// it a hole (it does not write it out).
void SaveTest::sparseFilesSaveTheirHoles()
{
    QFETCH(qint64, size);
    QFETCH(QString, layout);
    QList<QPair<qint64, QByteArray>> marks;
    if (layout != QLatin1String("starts with a hole"))
        marks.append({0, "head"});
    marks.append({size / 3, "third"});
    if (layout != QLatin1String("ends in a hole"))
        marks.append({size - 4, "tail"});
    const QString path = m_folder + QStringLiteral("/sparse.bin");
    makeSparseFile(path, size, marks);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    // Changed in the middle of the first stretch, hole or data.
    applyEdit(m_document, QStringLiteral("ovr 2 ee"));
    QByteArray head = marks.first().first == 0 ? QByteArray("head") : QByteArray(4, '\0');
    head[2] = '\xee';
    QList<QPair<qint64, QByteArray>> expectedMarks = marks;
    if (marks.first().first == 0)
        expectedMarks.first().second = head;
    else
        expectedMarks.prepend({0, head});
    const QString expected = m_folder + QStringLiteral("/expected.bin");
    makeSparseFile(expected, size, expectedMarks);
    const QString target = m_folder + QStringLiteral("/saved.bin");
    QVERIFY(m_document->saveFile(target));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QCOMPARE(QProcess::execute(QStringLiteral("cmp"), {expected, target}), 0);
    if (size > static_cast<qint64>(ByteArrayWriter::directLimit())) {
        struct stat saved {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &saved), 0);
        QVERIFY2(saved.st_blocks * 512 < (1 << 20), qPrintable(QString::number(saved.st_blocks)));
    }
    QCOMPARE(documentBytes(m_document, size / 3, 5), QByteArray("third"));
    QVERIFY(!m_document->isModified());
}

void SaveTest::selectionSavedThroughASaveFile()
{
    const QString path = m_folder + QStringLiteral("/whole.bin");
    const QByteArray original = content(10000, 'm');
    writeFile(path, original);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    selectRange(m_document, 100, 250);
    const QString part = m_folder + QStringLiteral("/part.bin");
    QVERIFY(m_document->saveSelectionTo(part));
    QCOMPARE(readFile(part), original.mid(100, 250));
    // A long selection goes through the worker.
    ByteArrayWriter::setDirectLimit(0);
    selectRange(m_document, 0, 10000);
    QVERIFY(m_document->saveSelectionTo(part));
    QCOMPARE(readFile(part), original);
    ByteArrayWriter::setDirectLimit(32u << 20);
    // Onto the document's own file: that file is replaced, never cut short
    // under the document, which keeps its bytes and hears of the change.
    selectRange(m_document, 5000, 16);
    QVERIFY(m_document->saveSelectionTo(path));
    QCOMPARE(readFile(path), original.mid(5000, 16));
    QCOMPARE(documentBytes(m_document), original);
    QTRY_VERIFY_WITH_TIMEOUT(m_document->fileNoticeBar()->isVisible(), 5000);
    QVERIFY(m_document->fileNoticeBar()->text().contains(QStringLiteral("changed by another program")));
    QVERIFY(m_document->fileNoticeBar()->button(QStringLiteral("Keep This Window's Bytes")));
    m_document->fileNoticeBar()->button(QStringLiteral("Reload"))->click();
    QCOMPARE(documentBytes(m_document), original.mid(5000, 16));
    QVERIFY(!m_document->isModified());
    // A target that cannot be written: the box, nothing left behind.
    ModalAnswerer::clear();
    selectRange(m_document, 0, 4);
    const QString missing = m_folder + QStringLiteral("/no/such/part.bin");
    QVERIFY(!m_document->saveSelectionTo(missing));
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Error saving file: Error saving file to '" + missing +
                                                 "': " + QString::fromLocal8Bit(std::strerror(ENOENT))});
}

namespace {

// A folder in which no new file can be made while the files in it stay
// writable.  Its mode does it for a user; root passes over modes, but not
// over the immutable flag of the file system (when it has one).
class FolderTakingNoNewFile {
public:
    explicit FolderTakingNoNewFile(const QString &folder) : m_folder(folder)
    {
        if (::geteuid() != 0) {
            m_made = ::chmod(QFile::encodeName(folder).constData(), 0555) == 0;
            m_reason = QString::fromLocal8Bit(std::strerror(EACCES));
            return;
        }
        m_immutable = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), folder}) == 0;
        m_made = m_immutable;
        m_reason = QString::fromLocal8Bit(std::strerror(EPERM));
    }
    ~FolderTakingNoNewFile()
    {
        if (m_immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_folder});
        else
            ::chmod(QFile::encodeName(m_folder).constData(), 0755);
    }
    FolderTakingNoNewFile(const FolderTakingNoNewFile &) = delete;
    FolderTakingNoNewFile &operator=(const FolderTakingNoNewFile &) = delete;
    bool made() const { return m_made; }
    // What the system says when a file is made there.
    QString reason() const { return m_reason; }

private:
    QString m_folder;
    bool m_made = false;
    bool m_immutable = false;
    QString m_reason;
};

} // namespace

// The file could be written in place, but only a save file beside it keeps
// a failed save from leaving it half written (and the document reads its
// unchanged bytes from it): the box says why the save failed and offers
// Save As, which saves elsewhere.
void SaveTest::folderThatTakesNoNewFile()
{
    // Root passes over the folder's mode: that case runs as another user,
    // and root's own is the immutable flag, where it can be set here.
    const bool root = ::geteuid() == 0;
    if (root) {
        const OrdinaryUserRun asNobody = runAsOrdinaryUser();
        QVERIFY2(asNobody.passed, qPrintable(asNobody.output));
    }
    const QString folder = m_folder + QStringLiteral("/locked");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/doc.bin");
    writeFile(path, content(3000, 'l'));
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ins 0 abcd"));
    const QByteArray edited = documentBytes(m_document);
    const QString elsewhere = m_folder + QStringLiteral("/elsewhere.bin");
    {
        FolderTakingNoNewFile locked(folder);
        QVERIFY(locked.made() || root);
        if (!locked.made())
            return;
        QVERIFY(QFileInfo(path).isWritable());
        // Declined: nothing is written, the window stays as it was.
        ModalAnswerer::setAnswer(QMessageBox::Cancel);
        m_document->slotMenuFileSave();
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        const QString text = ModalAnswerer::texts().first();
        QVERIFY2(text.startsWith("Error saving file: Error saving file to '" + path + "': " + locked.reason() + "."),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Save the document somewhere else with Save As.")));
        QCOMPARE(readFile(path), content(3000, 'l'));
        QCOMPARE(filesIn(folder), QStringList{QStringLiteral("doc.bin")});
        QVERIFY(m_document->isModified());
        QCOMPARE(m_document->saveDialogs, 0);
        // Taken: Save As asks where, and saves there.
        ModalAnswerer::clear();
        ModalAnswerer::setAnswer(QMessageBox::Save);
        m_document->savePath = elsewhere;
        m_document->slotMenuFileSave();
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QCOMPARE(m_document->saveDialogs, 1);
        QCOMPARE(readFile(elsewhere), edited);
        QCOMPARE(readFile(path), content(3000, 'l'));
        QVERIFY(!m_document->isModified());
        QCOMPARE(m_document->filePath(), QFileInfo(elsewhere).canonicalFilePath());
    }
}

TRELLAN_APP_TEST_MAIN(SaveTest)
#include "test_save.moc"
