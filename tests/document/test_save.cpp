// Saving a binary document: through the save file, onto the file the
// document still reads, with real write, flush, sync and rename failures that
// must leave the target, the document's bytes, its undo history and its
// modified flag as they were (a full disk under a loop device among them);
// Save As cancelled; an untitled document; the close question; a long save
// cancelled from its progress dialog; the selection saved to a file, its own
// file included; what the saved file keeps of the old one (owner, mode,
// attributes, names); disks and other files that are not replaced.
#include "DocumentTestSupport.h"
#include "LeaseHolder.h"

#include "Helpers/SaveFileGioAdapter.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"
#include "giofile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUndoStack>
#include <QtTest>

#include <QAction>
#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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

// The syncs of a save, counted; the one of that number (from 1) fails with
// EIO, as a disk that could not write the bytes makes it.
std::atomic<int> gSyncs{0};
std::atomic<int> gFailingSync{0};

int failOneSync(int) { return ++gSyncs == gFailingSync.load() ? EIO : 0; }

int failRead(int) { return EIO; }

void failSync(int number)
{
    gSyncs = 0;
    gFailingSync = number;
    SaveFileGioAdapter::setSyncHook(number ? failOneSync : nullptr);
}

struct stat statOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        status.st_mode = 0;
    return status;
}

QByteArray attributeOf(const QString &path, const char *name)
{
    char value[256];
    const ssize_t size = ::getxattr(QFile::encodeName(path).constData(), name, value, sizeof value);
    return size < 0 ? QByteArray() : QByteArray(value, static_cast<int>(size));
}

// A loop device over a backing file, detached again at the end (once
// nothing uses it any more).
class LoopDevice {
public:
    explicit LoopDevice(const QString &backing, bool readOnly = false)
    {
        QStringList arguments{QStringLiteral("-f"), QStringLiteral("--show"), backing};
        if (readOnly)
            arguments.prepend(QStringLiteral("-r"));
        if (!runProgram(QStringLiteral("losetup"), arguments, &m_device) ||
            !m_device.startsWith(QLatin1String("/dev/")))
            m_device.clear();
    }
    ~LoopDevice()
    {
        if (!m_device.isEmpty())
            runProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    QString device() const { return m_device; }

private:
    QString m_device;
};

// A file system mounted on a folder while it lives; one still in use (a
// failed test leaves a window open on it) goes when it is let go of.
class Mount {
public:
    Mount(const QString &source, const QString &folder, const char *type, const char *options = nullptr)
        : m_folder(QFile::encodeName(folder))
    {
        QDir().mkpath(folder);
        m_mounted = ::mount(QFile::encodeName(source).constData(), m_folder.constData(), type, 0, options) == 0;
    }
    ~Mount()
    {
        if (m_mounted && ::umount2(m_folder.constData(), 0) != 0)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    bool mounted() const { return m_mounted; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// Written and synced, as a file saved long before.
void writeSynced(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), ssize_t(bytes.size()));
    QCOMPARE(::fsync(fd), 0);
    QCOMPARE(::close(fd), 0);
}

// Fills the file system of the folder until it takes no more.
void fill(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const QByteArray block(1 << 20, '\0');
    while (::write(fd, block.constData(), static_cast<size_t>(block.size())) > 0) {
    }
    ::close(fd);
}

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
    void fullDiskUnderALoopDevice_data();
    void fullDiskUnderALoopDevice();
    void diskWrittenInPlace();
    void readOnlyDisk_data();
    void readOnlyDisk();
    void filesThatAreNotReplaced_data();
    void filesThatAreNotReplaced();
    void savedFileKeepsWhatItWas_data();
    void savedFileKeepsWhatItWas();
    void fileOfSeveralNames_data();
    void fileOfSeveralNames();
    void fileOfAnotherUser_data();
    void fileOfAnotherUser();
    void readOnlyFileSaysWhy();
    void anotherNameOfAWindowsFile_data();
    void anotherNameOfAWindowsFile();
    void longestNames_data();
    void longestNames();
    void fileSystemsThroughFuse_data();
    void fileSystemsThroughFuse();
    void bindMountedFile();
    void leaseOfAnotherProgram_data();
    void leaseOfAnotherProgram();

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
    failSync(0);
    GioFileSetReadHook(nullptr);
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
    // A sync that fails: the bytes are not on the disk.  The long save's
    // worker syncs first; a later sync of the same file would not tell of
    // the failure again.
    const QString sync =
        QStringLiteral("Error saving file: Error saving file to '%1': ") + QString::fromLocal8Bit(std::strerror(EIO));
    QTest::newRow("sync, another file") << "sync" << 5000 << false << false << sync;
    QTest::newRow("sync, its own file") << "sync" << 5000 << true << false << sync;
    QTest::newRow("sync, its own file, long save") << "sync" << 5000 << true << true << sync;
    QTest::newRow("sync, another file, long save") << "sync" << 5000 << false << true << sync;
    // The folder's sync after the rename: the old file goes back.
    QTest::newRow("folder sync, its own file") << "folder sync" << 5000 << true << false << sync;
    QTest::newRow("folder sync, its own file, long save") << "folder sync" << 5000 << true << true << sync;
    QTest::newRow("folder sync, another file") << "folder sync" << 5000 << false << false << sync;
    // A read of the window's file that fails (a disk's error): the
    // system's reason, not the core's code.
    const QString read = QStringLiteral("Error saving file: Error saving file to '%1': the file this window reads its "
                                        "bytes from could not be read: ") +
                         QString::fromLocal8Bit(std::strerror(EIO));
    QTest::newRow("read, another file") << "read" << (1 << 20) << false << false << read;
    QTest::newRow("read, its own file") << "read" << (1 << 20) << true << false << read;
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
    else if (failure == QLatin1String("sync"))
        failSync(1);
    else if (failure == QLatin1String("folder sync"))
        failSync(worker ? 3 : 2); // after the long save's worker and the commit have synced the file
    else if (failure == QLatin1String("read"))
        GioFileSetReadHook(failRead);
    else
        m_document->afterWrite = [&] { QVERIFY(QDir().rename(m_folder, moved)); };
    QVERIFY(!saveAndWait(m_document, target));
    GioFileSetReadHook(nullptr);
    limit.reset();
    if (failure.endsWith(QLatin1String("sync")))
        QVERIFY(gSyncs.load() >= gFailingSync.load());
    failSync(0);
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
    QVERIFY(saveAndWait(m_document, target));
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
    finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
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
    finishSave(m_document, [&] { m_document->slotMenuFileSaveAs(); });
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
    finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
    QCOMPARE(m_document->saveDialogs, 1);
    QVERIFY(m_document->isModified());
    const QString path = m_folder + QStringLiteral("/new.bin");
    m_document->savePath = path;
    finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
    QCOMPARE(readFile(path), QByteArray("\x01\x02\x03", 3));
    QCOMPARE(m_document->filePath(), QFileInfo(path).canonicalFilePath());
    QCOMPARE(m_document->windowTitle(), QStringLiteral("new.bin[*] - Trellan"));
    QVERIFY(!m_document->isModified());
    // From now on Save writes there without asking.
    typeHex(m_document, QByteArray("\x04", 1));
    finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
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
    QVERIFY(!saveAndWait(m_document, target));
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
    QVERIFY(saveAndWait(m_document, target));
    QCOMPARE(readFile(target), QByteArray(1, '\xee') + original);
    // And onto the replaced file itself.
    applyEdit(m_document, QStringLiteral("ins 0 dd"));
    QVERIFY(saveAndWait(m_document, path));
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
    QVERIFY(saveAndWait(m_document, target));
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
    QVERIFY(finishSave(m_document, [&] { m_document->saveSelectionTo(part); }));
    QCOMPARE(readFile(part), original.mid(100, 250));
    // A long selection goes through the worker.
    ByteArrayWriter::setDirectLimit(0);
    selectRange(m_document, 0, 10000);
    QVERIFY(finishSave(m_document, [&] { m_document->saveSelectionTo(part); }));
    QCOMPARE(readFile(part), original);
    ByteArrayWriter::setDirectLimit(32u << 20);
    // Onto the document's own file: the file then holds the selection, and
    // the document, which still reads the file it had, keeps its bytes and
    // hears of the change as of another program's.
    ModalAnswerer::clear();
    selectRange(m_document, 5000, 16);
    QVERIFY(finishSave(m_document, [&] { m_document->saveSelectionTo(path); }));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QCOMPARE(readFile(path), original.mid(5000, 16));
    QCOMPARE(documentBytes(m_document), original);
    QTRY_VERIFY(m_document->fileNoticeBar()->isVisible());
    // A target that cannot be written: the box, nothing left behind.
    ModalAnswerer::clear();
    selectRange(m_document, 0, 4);
    const QString missing = m_folder + QStringLiteral("/no/such/part.bin");
    QVERIFY(!finishSave(m_document, [&] { m_document->saveSelectionTo(missing); }));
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
        finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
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
        finishSave(m_document, [&] { m_document->slotMenuFileSave(); });
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QCOMPARE(m_document->saveDialogs, 1);
        QCOMPARE(readFile(elsewhere), edited);
        QCOMPARE(readFile(path), content(3000, 'l'));
        QVERIFY(!m_document->isModified());
        QCOMPARE(m_document->filePath(), QFileInfo(elsewhere).canonicalFilePath());
    }
}

void SaveTest::fullDiskUnderALoopDevice_data()
{
    QTest::addColumn<bool>("worker");
    QTest::newRow("written at once") << false;
    QTest::newRow("written by the worker") << true;
}

// An ext4 file system on a loop device whose backing file lies on a full
// tmpfs: the save's writes land in memory, and only the sync finds that the
// disk cannot take them.  The save fails with the system's reason, and the
// file, read again after the file system was mounted anew, is as it was.
void SaveTest::fullDiskUnderALoopDevice()
{
    QFETCH(bool, worker);
    if (::geteuid() != 0)
        QSKIP("loop devices and mounts need root");
    const QString memory = m_folder + QStringLiteral("/memory");
    Mount tmpfs(QStringLiteral("tmpfs"), memory, "tmpfs", "size=40m");
    if (!tmpfs.mounted())
        QSKIP("no tmpfs can be mounted here");
    const QString backing = memory + QStringLiteral("/backing.img");
    makeSparseFile(backing, qint64(64) << 20, {});
    LoopDevice loop(backing);
    if (loop.device().isEmpty())
        QSKIP("no loop device can be made here");
    if (!runProgram(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), loop.device()}))
        QSKIP("mkfs.ext4 cannot make a file system here");
    const QString disk = m_folder + QStringLiteral("/disk");
    const QString path = disk + QStringLiteral("/doc.bin");
    const QByteArray original = content(12 << 20, 'f');
    {
        Mount ext4(loop.device(), disk, "ext4");
        if (!ext4.mounted())
            QSKIP("the loop device cannot be mounted here");
        writeSynced(path, original);
        fill(memory + QStringLiteral("/filler"));
        if (worker)
            ByteArrayWriter::setDirectLimit(0);
        m_document = openTestDocument(path);
        QVERIFY(m_document);
        applyEdits(m_document, QStringLiteral("ovr 100 a1a2; ovr 9000000 b3"));
        const State before(m_document);
        ModalAnswerer::setAnswer(QMessageBox::Ok);
        finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        const QString text = ModalAnswerer::texts().first();
        QVERIFY2(text.startsWith("Error saving file: Error saving file to '" + path + "': "), qPrintable(text));
        QVERIFY2(text.endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC))) ||
                     text.endsWith(QString::fromLocal8Bit(std::strerror(EIO))),
                 qPrintable(text));
        QVERIFY(State(m_document) == before);
        discard(m_document);
        m_document = nullptr;
        QCOMPARE(filesIn(disk), QStringList{QStringLiteral("doc.bin")});
    }
    QVERIFY(QFile::remove(memory + QStringLiteral("/filler")));
    Mount again(loop.device(), disk, "ext4");
    QVERIFY(again.mounted());
    QCOMPARE(sha256Of(path),
             QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(filesIn(disk), QStringList{QStringLiteral("doc.bin")});
}

// A disk (a loop device's node, made in the test's folder) is written in
// place where the window changed it, after a question that names it; the
// node stays a node.  Changes that move bytes, and saves onto it from
// another window, are refused with the reason.
void SaveTest::diskWrittenInPlace()
{
    if (::geteuid() != 0)
        QSKIP("loop devices and device nodes need root");
    const QString backing = m_folder + QStringLiteral("/backing.img");
    const QByteArray original = content(4 << 20, 'd');
    writeFile(backing, original);
    LoopDevice loop(backing);
    if (loop.device().isEmpty())
        QSKIP("no loop device can be made here");
    const QString node = m_folder + QStringLiteral("/disk");
    QVERIFY(::mknod(QFile::encodeName(node).constData(), S_IFBLK | 0600, statOf(loop.device()).st_rdev) == 0);
    m_document = openTestDocument(node);
    QVERIFY(m_document);
    QCOMPARE(qint64(m_document->fileLength()), qint64(original.size()));
    applyEdits(m_document, QStringLiteral("ovr 0 41424344; ovr 3000000 ee"));
    QByteArray expected = original;
    expected.replace(0, 4, "ABCD");
    expected[3000000] = '\xee';

    // Declined: nothing is written.
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith(
                 "Write to device?: '" + node +
                 "' is a block device (a disk), not a file. Saving writes this "
                 "window's changes into the device in place: 2 ranges, 5 bytes in all."),
             qPrintable(ModalAnswerer::texts().first()));
    QCOMPARE(readFile(backing), original);
    QVERIFY(S_ISBLK(statOf(node).st_mode));
    QVERIFY(m_document->isModified());

    // Taken: the changed bytes, and only those, go into the disk.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QCOMPARE(readFile(backing), expected);
    QVERIFY(S_ISBLK(statOf(node).st_mode));
    QCOMPARE(statOf(node).st_rdev, statOf(loop.device()).st_rdev);
    QVERIFY(!m_document->isModified());
    QCOMPARE(documentBytes(m_document), expected);
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("backing.img")});

    // A disk's length cannot change: an insertion is refused.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Ok);
    applyEdit(m_document, QStringLiteral("ins 10 ff"));
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith("Error saving file: Error saving file to '" + node +
                                                       "': it is a block device (a disk), which is written in place"),
             qPrintable(ModalAnswerer::texts().first()));
    QCOMPARE(readFile(backing), expected);
    QVERIFY(m_document->isModified());
    discard(m_document);

    // Another window's Save As onto the disk: refused, the disk untouched.
    const QString other = m_folder + QStringLiteral("/other.bin");
    writeFile(other, "other bytes");
    m_document = openTestDocument(other);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 0 00"));
    ModalAnswerer::clear();
    QVERIFY(!saveAndWait(m_document, node));
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Error saving file: Error saving file to '" + node +
                                                 "': it is a block device (a disk), not a file"});
    QCOMPARE(readFile(backing), expected);
    QVERIFY(S_ISBLK(statOf(node).st_mode));
    QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("backing.img"), QStringLiteral("other.bin")}));
}

void SaveTest::readOnlyDisk_data()
{
    QTest::addColumn<bool>("node");
    QTest::newRow("the loop device") << false;
    QTest::newRow("a node of it elsewhere") << true;
}

// A disk the system marks read-only (a loop device set up with -r) takes
// the open for writing and refuses only the writes: the save says that the
// device is read-only, naming it, before it asks or writes anything.
void SaveTest::readOnlyDisk()
{
    QFETCH(bool, node);
    if (::geteuid() != 0)
        QSKIP("loop devices and device nodes need root");
    const QString backing = m_folder + QStringLiteral("/backing.img");
    const QByteArray original = content(1 << 20, 'r');
    writeFile(backing, original);
    LoopDevice loop(backing, true);
    if (loop.device().isEmpty())
        QSKIP("no loop device can be made here");
    QString path = loop.device();
    if (node) {
        path = m_folder + QStringLiteral("/disk");
        QVERIFY(::mknod(QFile::encodeName(path).constData(), S_IFBLK | 0600, statOf(loop.device()).st_rdev) == 0);
    }
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ovr 0 41424344; ovr 300000 ee"));
    const State before(m_document);
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    const QString device = node ? QStringLiteral("the device ") + loop.device() : QStringLiteral("the device");
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Error saving file: Error saving file to '" + path + "': " + device +
                                                 " is read-only. Nothing was written."});
    QCOMPARE(readFile(backing), original);
    QVERIFY(State(m_document) == before);
    discard(m_document);
    m_document = nullptr;
}

void SaveTest::filesThatAreNotReplaced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("character device") << "character device"
                                      << "it is a character device, not a file";
    QTest::newRow("named pipe") << "named pipe"
                                << "it is a named pipe, not a file";
    QTest::newRow("folder") << "folder" << QString::fromLocal8Bit(std::strerror(EISDIR));
}

// Save As onto what is not a regular file puts no file in its place: the
// box says why, and the node, pipe or folder is as it was.
void SaveTest::filesThatAreNotReplaced()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString target = m_folder + QStringLiteral("/target");
    const QByteArray local = QFile::encodeName(target);
    mode_t type = S_IFDIR;
    if (kind == QLatin1String("character device")) {
        if (::geteuid() != 0)
            QSKIP("device nodes need root");
        // A copy of /dev/null's node.
        QVERIFY(::mknod(local.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0);
        type = S_IFCHR;
    } else if (kind == QLatin1String("named pipe")) {
        QVERIFY(::mkfifo(local.constData(), 0600) == 0);
        type = S_IFIFO;
    } else {
        QVERIFY(QDir().mkpath(target));
    }
    const QString path = m_folder + QStringLiteral("/doc.bin");
    writeFile(path, content(1000, 'n'));
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 0 00"));
    m_document->savePath = target;
    finishSave(m_document, [&] { m_document->slotMenuFileSaveAs(); });
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{"Error saving file: Error saving file to '" + target + "': " + reason});
    QCOMPARE(statOf(target).st_mode & S_IFMT, type);
    QVERIFY(m_document->isModified());
    QCOMPARE(m_document->filePath(), QFileInfo(path).canonicalFilePath());
    // No save file left (the node itself is no regular file).
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("doc.bin")});
}

void SaveTest::savedFileKeepsWhatItWas_data()
{
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("worker");
    for (const char *detail : {"owner and group", "set-id bits", "attribute and access list"}) {
        QTest::addRow("%s", detail) << QString::fromLatin1(detail) << false;
        QTest::addRow("%s, long save", detail) << QString::fromLatin1(detail) << true;
    }
}

namespace {

// An access list of the mode 0640 that also lets the user 1234 read.
QByteArray accessList()
{
    QByteArray list;
    auto add32 = [&list](quint32 value) {
        for (int i = 0; i < 4; ++i)
            list += char(value >> (8 * i));
    };
    auto entry = [&](quint16 tag, quint16 permissions, quint32 id) {
        list += char(tag) + QByteArray(1, char(tag >> 8));
        list += char(permissions) + QByteArray(1, '\0');
        add32(id);
    };
    add32(2);                   // the version
    entry(0x01, 6, 0xFFFFFFFF); // the owner
    entry(0x02, 4, 1234);       // a named user
    entry(0x04, 4, 0xFFFFFFFF); // the group
    entry(0x10, 4, 0xFFFFFFFF); // the mask
    entry(0x20, 0, 0xFFFFFFFF); // the others
    return list;
}

} // namespace

// What a new file in the old one's place would not have, kept: its owner
// and group, its mode with the set-id bits, its extended attributes and its
// access list.  Root may set them all.
void SaveTest::savedFileKeepsWhatItWas()
{
    QFETCH(QString, detail);
    QFETCH(bool, worker);
    if (::geteuid() != 0)
        QSKIP("setting another owner needs root");
    if (worker)
        ByteArrayWriter::setDirectLimit(0);
    const QString path = m_folder + QStringLiteral("/kept.bin");
    const QByteArray local = QFile::encodeName(path);
    writeFile(path, content(100000, 'o'));
    mode_t mode = 0640;
    if (detail == QLatin1String("owner and group")) {
        QVERIFY(::chown(local.constData(), 1234, 5678) == 0);
    } else if (detail == QLatin1String("set-id bits")) {
        mode = 06755;
    } else {
        QVERIFY(::setxattr(local.constData(), "user.tag", "kept", 4, 0) == 0);
        if (::setxattr(local.constData(), "system.posix_acl_access", accessList().constData(),
                       static_cast<size_t>(accessList().size()), 0) != 0)
            QSKIP("this file system takes no access lists");
    }
    QVERIFY(::chmod(local.constData(), mode) == 0);
    const struct stat before = statOf(path);
    const QByteArray list = attributeOf(path, "system.posix_acl_access");
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ins 0 0102"));
    const QByteArray expected = documentBytes(m_document);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(path), expected);
    const struct stat after = statOf(path);
    QVERIFY(after.st_ino != before.st_ino); // a new file took the old one's place
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    if (detail == QLatin1String("attribute and access list")) {
        QCOMPARE(attributeOf(path, "user.tag"), QByteArray("kept"));
        QCOMPARE(attributeOf(path, "system.posix_acl_access"), list);
    }
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("kept.bin")});
}

void SaveTest::fileOfSeveralNames_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("worker");
    QTest::addColumn<int>("failingSync");
    QTest::newRow("declined") << int(QMessageBox::Cancel) << false << 0;
    QTest::newRow("written in place") << int(QMessageBox::Yes) << false << 0;
    QTest::newRow("written in place, long save") << int(QMessageBox::Yes) << true << 0;
    QTest::newRow("replaced") << int(QMessageBox::No) << false << 0;
    // The save file's sync, then the file's own after it was written into.
    QTest::newRow("written in place, its sync fails") << int(QMessageBox::Yes) << false << 2;
}

// A file with two names (a hard link): a new file would take the place of
// one of them only.  The save asks; written in place, both names show the
// saved bytes and stay one file; replaced, the other name keeps the old
// bytes.  A write in place that fails leaves the saved bytes in a file of
// their own, which the window then shows.
void SaveTest::fileOfSeveralNames()
{
    QFETCH(int, answer);
    QFETCH(bool, worker);
    QFETCH(int, failingSync);
    if (worker)
        ByteArrayWriter::setDirectLimit(0);
    const QString path = m_folder + QStringLiteral("/a.bin");
    const QString other = m_folder + QStringLiteral("/b.bin");
    const QByteArray original = content(1 << 20, 'h');
    writeFile(path, original);
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);
    const ino_t inode = statOf(path).st_ino;
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ovr 10 abcd; del 500000 3"));
    const QByteArray expected = documentBytes(m_document);
    ModalAnswerer::setAnswer(static_cast<QMessageBox::StandardButton>(answer));
    failSync(failingSync);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    failSync(0);
    QVERIFY(!ModalAnswerer::texts().isEmpty());
    const QString question = ModalAnswerer::texts().first();
    QVERIFY2(question.startsWith("Save file?: Saving puts a new file in the place of '" + path +
                                 "', and that changes more than its bytes: it has 2 names (hard links), and the "
                                 "other names would keep the old bytes."),
             qPrintable(question));
    if (answer == QMessageBox::Cancel) {
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QCOMPARE(readFile(path), original);
        QCOMPARE(readFile(other), original);
        QVERIFY(m_document->isModified());
        QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
        return;
    }
    if (failingSync) {
        QCOMPARE(ModalAnswerer::texts().size(), 2);
        const QString copy = path + QStringLiteral(".saved");
        QCOMPARE(ModalAnswerer::texts().at(1),
                 "Error saving file: Error saving file to '" + path +
                     "': " + QString::fromLocal8Bit(std::strerror(EIO)) +
                     ".\n\nThe file was being written in place and may now be half written. The saved bytes are "
                     "kept in '" +
                     copy + "', which this window now shows.");
        QCOMPARE(readFile(copy), expected);
        QCOMPARE(m_document->filePath(), QFileInfo(copy).canonicalFilePath());
        QCOMPARE(documentBytes(m_document), expected);
        QVERIFY(!m_document->isModified());
        QCOMPARE(filesIn(m_folder),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("a.bin.saved"), QStringLiteral("b.bin")}));
        return;
    }
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(path), expected);
    QCOMPARE(documentBytes(m_document), expected);
    QCOMPARE(filesIn(m_folder), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
    if (answer == QMessageBox::Yes) {
        QCOMPARE(readFile(other), expected);
        QCOMPARE(statOf(path).st_ino, inode);
        QCOMPARE(statOf(other).st_ino, inode);
        QCOMPARE(statOf(path).st_nlink, nlink_t(2));
    } else {
        QCOMPARE(readFile(other), original);
        QCOMPARE(statOf(path).st_nlink, nlink_t(1));
        QCOMPARE(statOf(other).st_nlink, nlink_t(1));
    }
}

namespace {
const char kOthersFile[] = "TRELLAN_TEST_OTHERS_FILE";
const char kNewGroup[] = "TRELLAN_TEST_NEW_GROUP";
} // namespace

void SaveTest::fileOfAnotherUser_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("setGroupId");
    QTest::newRow("declined") << int(QMessageBox::Cancel) << false;
    QTest::newRow("written in place") << int(QMessageBox::Yes) << false;
    QTest::newRow("replaced") << int(QMessageBox::No) << false;
    // A set-group-id folder gives a new file its own group, which the
    // question names.
    QTest::newRow("declined, set-group-id folder") << int(QMessageBox::Cancel) << true;
}

// A file of root's, which "nobody" may write, in a folder of nobody's: a new
// file there would belong to nobody.  The save asks first; written in place
// the file stays root's, replaced it is nobody's (as the user chose).
void SaveTest::fileOfAnotherUser()
{
    QFETCH(int, answer);
    QFETCH(bool, setGroupId);
    const QByteArray original = content(4000, 'u');
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QTemporaryDir shared(QStringLiteral("/tmp/tra-others-XXXXXX"));
        QVERIFY(shared.isValid());
        // The folder's group, "users", is none of nobody's.
        const gid_t folderGroup = setGroupId ? gid_t(100) : nobody->pw_gid;
        QVERIFY(::chown(QFile::encodeName(shared.path()).constData(), nobody->pw_uid, folderGroup) == 0);
        if (setGroupId)
            QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 02755) == 0);
        qputenv(kNewGroup, setGroupId ? "users" : "nogroup");
        const QString path = shared.path() + QStringLiteral("/roots.bin");
        writeFile(path, original);
        QVERIFY(::chown(QFile::encodeName(path).constData(), 0, 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
        qputenv(kOthersFile, QFile::encodeName(path));
        const OrdinaryUserRun asNobody = runAsOrdinaryUser();
        qunsetenv(kOthersFile);
        qunsetenv(kNewGroup);
        QVERIFY2(asNobody.passed, qPrintable(asNobody.output));
        const struct stat after = statOf(path);
        QCOMPARE(after.st_uid, answer == QMessageBox::No ? nobody->pw_uid : uid_t(0));
        QCOMPARE(after.st_mode & 07777, mode_t(0666));
        QCOMPARE(readFile(path) == original, answer == QMessageBox::Cancel);
        return;
    }
    const QString path = QFile::decodeName(qgetenv(kOthersFile));
    if (path.isEmpty())
        QSKIP("runs as 'nobody' over a file that root made");
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 0 ffee"));
    const QByteArray expected = documentBytes(m_document);
    ModalAnswerer::setAnswer(static_cast<QMessageBox::StandardButton>(answer));
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith("Save file?: Saving puts a new file in the place of '" + path +
                                                       "', and that changes more than its bytes: it belongs to "
                                                       "root (group root), and the new file would belong to you "
                                                       "(nobody, group " +
                                                       QString::fromLocal8Bit(qgetenv(kNewGroup)) + ")"),
             qPrintable(ModalAnswerer::texts().first()));
    QCOMPARE(readFile(path), answer == QMessageBox::Cancel ? original : expected);
    QCOMPARE(m_document->isModified(), answer == QMessageBox::Cancel);
    QCOMPARE(filesIn(QFileInfo(path).absolutePath()), QStringList{QStringLiteral("roots.bin")});
}

// A file this user may not write, in a folder that takes new files: the
// save says why in the system's words, and nothing is written.
void SaveTest::readOnlyFileSaysWhy()
{
    TRELLAN_TEST_AS_ORDINARY_USER();
    const QString path = m_folder + QStringLiteral("/read-only.bin");
    writeFile(path, content(2000, 'r'));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0444) == 0);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 5 77"));
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Error saving file: Error saving file to '" + path +
                                                 "': " + QString::fromLocal8Bit(std::strerror(EACCES))});
    QCOMPARE(readFile(path), content(2000, 'r'));
    QVERIFY(m_document->isModified());
    QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("read-only.bin")});
}

void SaveTest::anotherNameOfAWindowsFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("selection");
    QTest::addColumn<int>("failingSync");
    // Save As onto another name of the window's own file is its own save;
    // written in place and failing midway, the window shows the saved bytes
    // kept beside it, not the half-written file.
    QTest::newRow("Save As, hard link") << "hard link" << false << 0;
    QTest::newRow("Save As, hard link, fails midway") << "hard link" << false << 2;
    QTest::newRow("Save As, symbolic link") << "symbolic link" << false << 0;
    // A file that a window reads its bytes from is never written in place
    // (they would change under it): a file of two names is asked about
    // without that choice, and replaced; a window whose file's name got
    // the new file hears whose save it was.
    QTest::newRow("Save Selection, hard link") << "hard link" << true << 0;
    QTest::newRow("Save Selection, symbolic link") << "symbolic link" << true << 0;
    QTest::newRow("Save As, second window's file") << "second" << false << 0;
    QTest::newRow("Save As, hard link of a second window's file") << "second's link" << false << 0;
    QTest::newRow("Save Selection, second window's file") << "second" << true << 0;
    QTest::newRow("Save Selection, symbolic link to a second window's file") << "second's symbolic link" << true << 0;
}

// The names a.bin and b.bin of one file, the window open on a.bin with an
// unsaved byte; a second window open on c.bin.  Every write answers the
// question with Write In Place where it is offered, else with Replace.
void SaveTest::anotherNameOfAWindowsFile()
{
    QFETCH(QString, target);
    QFETCH(bool, selection);
    QFETCH(int, failingSync);
    const QString a = m_folder + QStringLiteral("/a.bin");
    const QString b = m_folder + QStringLiteral("/b.bin");
    const QString c = m_folder + QStringLiteral("/c.bin");
    const QString d = m_folder + QStringLiteral("/d.bin");
    const QByteArray original = content(1 << 20, 'h');
    const QByteArray others = content(4000, 'q');
    writeFile(a, original);
    writeFile(c, others);
    const bool ofSecond = target.startsWith(QLatin1String("second"));
    const QString path = target == QLatin1String("second") ? c : ofSecond ? d : b;
    const QByteArray linked = QFile::encodeName(ofSecond ? c : a);
    if (target.endsWith(QLatin1String("symbolic link")))
        QCOMPARE(::symlink(linked.constData(), QFile::encodeName(path).constData()), 0);
    else if (path != c)
        QCOMPARE(::link(linked.constData(), QFile::encodeName(path).constData()), 0);
    m_document = openTestDocument(a);
    QVERIFY(m_document);
    TestDocument *second = openTestDocument(c);
    QVERIFY(second);
    applyEdit(m_document, QStringLiteral("ovr 500000 ee"));
    const QByteArray edited = documentBytes(m_document);
    // Another name of a file a window reads, other than this window's own
    // save: not offered a write in place.
    const bool read = path != c && (ofSecond || selection);
    QStringList buttons;
    ModalAnswerer::setInspector([&buttons](QMessageBox *box) {
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
    });
    ModalAnswerer::setAnswer(read ? QMessageBox::No : QMessageBox::Yes);
    failSync(failingSync);
    bool saved = false;
    if (selection) {
        selectRange(m_document, 0, 100);
        m_document->exportPath = path;
        saved = finishSave(m_document, [&] { m_document->saveSelectionTo(path); });
    } else {
        m_document->savePath = path;
        finishSave(m_document, [&] { m_document->menuForm()->actionSave_As->trigger(); });
        saved = !m_document->isModified();
    }
    failSync(0);
    const QStringList texts = ModalAnswerer::texts();
    if (failingSync) {
        // The file may be half written: the window reads the saved bytes
        // kept beside it.
        discard(second);
        const QString copy = QFileInfo(b).absoluteFilePath() + QStringLiteral(".saved");
        QCOMPARE(texts.size(), 2);
        QCOMPARE(texts.at(1), "Error saving file: Error saving file to '" + path +
                                  "': " + QString::fromLocal8Bit(std::strerror(EIO)) +
                                  ".\n\nThe file was being written in place and may now be half written. The saved "
                                  "bytes are kept in '" +
                                  copy + "', which this window now shows.");
        QCOMPARE(readFile(copy), edited);
        QCOMPARE(m_document->filePath(), QFileInfo(copy).canonicalFilePath());
        QVERIFY(!m_document->isModified());
        return;
    }
    QVERIFY2(saved, qPrintable(texts.join(QLatin1Char('\n'))));
    const QByteArray written = selection ? edited.left(100) : edited;
    QCOMPARE(readFile(path), written);
    const bool hardLink = target.endsWith(QLatin1String("hard link")) || target == QLatin1String("second's link");
    QCOMPARE(buttons.contains(QStringLiteral("Write In Place")), hardLink && !read);
    // Replaced under the name saved to, a hard link keeps the old file.
    QCOMPARE(readFile(QFile::decodeName(linked)), read && hardLink ? (ofSecond ? others : original) : written);
    // Only the question of a file of two names, never a refusal.
    for (const QString &text : texts)
        QVERIFY2(text.startsWith(QStringLiteral("Save file?")), qPrintable(text));
    if (selection) {
        // The window keeps its change, and hears of its file's change where
        // its name got the new file.
        QVERIFY(m_document->isModified());
        QCOMPARE(documentBytes(m_document), edited);
        if (!ofSecond && !hardLink)
            QTRY_VERIFY(
                m_document->fileNoticeBar()->text().contains(QStringLiteral("replaced by a save of this window")));
    } else {
        QCOMPARE(documentBytes(m_document), edited);
    }
    if (ofSecond) {
        // The second window loses none of its bytes, and hears whose save
        // gave its file's name the new file.
        QCOMPARE(documentBytes(second), others);
        if (hardLink)
            QVERIFY(!second->fileNoticeBar()->isVisible());
        else
            QTRY_VERIFY2(second->fileNoticeBar()->text().contains("replaced by a save of the window '" +
                                                                  QFileInfo(a).canonicalFilePath() + "'"),
                         qPrintable(second->fileNoticeBar()->text()));
    }
    discard(second);
}

void SaveTest::longestNames_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("save");
    for (int length : {248, 249, 255}) {
        QTest::addRow("%d bytes, Save", length) << length << "Save";
        QTest::addRow("%d bytes, Save As", length) << length << "Save As";
        QTest::addRow("%d bytes, written in place", length) << length << "in place";
    }
}

// Names up to the file system's limit (255 bytes): the save file beside
// one gets a shorter name of its own, and nothing is left behind.
void SaveTest::longestNames()
{
    QFETCH(int, length);
    QFETCH(QString, save);
    const QString name = QString(length - 4, QLatin1Char('n')) + QStringLiteral(".bin");
    QCOMPARE(QFile::encodeName(name).size(), length);
    const QString path = m_folder + QLatin1Char('/') + name;
    const QByteArray original = content(100000, 'l');
    writeFile(path, original);
    const QString second = m_folder + QStringLiteral("/second.bin");
    if (save == QLatin1String("in place"))
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ovr 10 abcd; ins 20 99"));
    const QByteArray expected = documentBytes(m_document);
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    QString target = path;
    if (save == QLatin1String("Save As")) {
        target = m_folder + QLatin1Char('/') + QString(length - 4, QLatin1Char('m')) + QStringLiteral(".bin");
        m_document->savePath = target;
        finishSave(m_document, [&] { m_document->menuForm()->actionSave_As->trigger(); });
    } else {
        finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    }
    const QStringList texts = ModalAnswerer::texts();
    QCOMPARE(texts.size(), save == QLatin1String("in place") ? 1 : 0);
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(target), expected);
    QStringList files{name, QFileInfo(target).fileName()};
    if (save == QLatin1String("in place")) {
        QCOMPARE(readFile(second), expected);
        files << QStringLiteral("second.bin");
    }
    files.removeDuplicates();
    files.sort();
    QCOMPARE(filesIn(m_folder), files);
}

namespace {

const char kFuseFile[] = "TRELLAN_TEST_FUSE_FILE";

QString gFiller;

// Another program appends after the save's last look; with a filler
// named, the disk is then full, so that no copy of that version could be
// made.
void appendInTheLastMoment(const QString &target)
{
    {
        QFile file(target);
        if (file.open(QIODevice::Append))
            file.write("LATE");
    }
    if (!gFiller.isEmpty())
        fill(gFiller);
}

} // namespace

void SaveTest::fileSystemsThroughFuse_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("event");
    QTest::newRow("bindfs") << "bindfs" << false << "";
    // No exchange of names there: the file replaced keeps a name of its own
    // until the save has looked at it.
    QTest::newRow("bindfs, written in the last moment") << "bindfs" << false << "last moment";
    QTest::newRow("bindfs, written in the last moment, disk full") << "bindfs" << false << "last moment, disk full";
    QTest::newRow("bindfs, folder sync fails after the rename") << "bindfs" << false << "folder sync";
    QTest::newRow("FAT (fusefat)") << "fat" << false << "";
    // Nor a second name: the save stops before it replaces anything.
    QTest::newRow("FAT, written in the last moment") << "fat" << false << "last moment";
    QTest::newRow("exFAT (exfat-fuse)") << "exfat" << false << "";
    QTest::newRow("exFAT as nobody") << "exfat" << true << "";
    QTest::newRow("NTFS (ntfs-3g)") << "ntfs" << false << "";
    QTest::newRow("NTFS as nobody") << "ntfs" << true << "";
}

// File systems that store no owner, mode or access list, or exchange no
// names, mounted through FUSE: a save asks nothing where the file already
// shows what the file system reports, and writes the window's bytes; a
// change in its last moment is kept or stops it; a rename that cannot be
// undone stands, and the box says what is not sure.
void SaveTest::fileSystemsThroughFuse()
{
    QFETCH(QString, system);
    QFETCH(bool, asNobody);
    QFETCH(QString, event);
    const QByteArray original = content(300000, 'f');
    QString path = QFile::decodeName(qgetenv(kFuseFile));
    std::unique_ptr<QTemporaryDir> place;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<Mount> small;
    std::unique_ptr<FuseMount> mount;
    gFiller.clear();
    if (path.isEmpty()) {
        if (::geteuid() != 0)
            QSKIP("mounts file systems as root");
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            QSKIP("FUSE is not available here (no /dev/fuse)");
        const QHash<QString, QString> programs{
            {"bindfs", "bindfs"}, {"fat", "fusefat"}, {"exfat", "mount.exfat-fuse"}, {"ntfs", "ntfs-3g"}};
        const QString program =
            QStandardPaths::findExecutable(programs.value(system), {"/usr/bin", "/usr/sbin", "/sbin"});
        if (program.isEmpty())
            QSKIP(qPrintable(programs.value(system) + " is not installed (scripts/deps.sh installs it)"));
        place = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tra-fuse-XXXXXX"));
        QVERIFY(place->isValid());
        QVERIFY(::chmod(QFile::encodeName(place->path()).constData(), 0755) == 0);
        const QString folder = place->path() + QStringLiteral("/mounted");
        const QString image = place->path() + QStringLiteral("/image");
        QStringList arguments;
        if (system == QLatin1String("bindfs")) {
            const QString source = place->path() + QStringLiteral("/source");
            QDir().mkpath(source);
            if (event.endsWith(QLatin1String("disk full"))) {
                small = std::make_unique<Mount>(QStringLiteral("tmpfs"), source, "tmpfs", "size=2m");
                QVERIFY(small->mounted());
                gFiller = source + QStringLiteral("/filler");
            }
            arguments << source;
        } else {
            writeFile(image, QByteArray());
            QVERIFY(QFile::resize(image, 64 << 20));
            const QString maker = system == QLatin1String("fat")     ? QStringLiteral("mkfs.vfat")
                                  : system == QLatin1String("exfat") ? QStringLiteral("mkfs.exfat")
                                                                     : QStringLiteral("mkntfs");
            const QString makerPath = QStandardPaths::findExecutable(maker, {"/usr/bin", "/usr/sbin", "/sbin"});
            if (makerPath.isEmpty())
                QSKIP(qPrintable(maker + " is not installed (scripts/deps.sh installs it)"));
            QString said;
            QVERIFY2(runProgram(makerPath,
                                system == QLatin1String("ntfs") ? QStringList{"-F", "-q", image} : QStringList{image},
                                &said),
                     qPrintable(said));
            if (system == QLatin1String("fat")) {
                arguments << "-o"
                          << "rw+" << image;
            } else if (system == QLatin1String("exfat")) {
                // A block device, which a loop device over the image gives.
                loop = std::make_unique<LoopDevice>(image);
                if (loop->device().isEmpty())
                    QSKIP("no loop device can be set up here");
                arguments << "-o"
                          << "allow_other,umask=0" << loop->device();
            } else {
                arguments << "-o"
                          << "allow_other" << image;
            }
        }
        mount = std::make_unique<FuseMount>(program, arguments, folder);
        if (!mount->mounted())
            QSKIP(qPrintable("FUSE cannot mount here: " + mount->output()));
        path = folder + QStringLiteral("/file.bin");
        writeFile(path, original);
        if (asNobody) {
            qputenv(kFuseFile, QFile::encodeName(path));
            const OrdinaryUserRun run = runAsOrdinaryUser();
            qunsetenv(kFuseFile);
            QVERIFY2(run.passed, qPrintable(run.output));
            QCOMPARE(readFile(path).mid(0, 4), QByteArray("\xff\xee\x99\x88"));
            return;
        }
    }
    const QString folder = QFileInfo(path).absolutePath();
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 0 ffee9988"));
    const QByteArray expected = documentBytes(m_document);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Cancel);
    if (event.startsWith(QLatin1String("last moment")))
        SaveFileGioAdapter::setBeforeReplaceHook(appendInTheLastMoment);
    if (event == QLatin1String("folder sync"))
        failSync(2); // the save file's, then the folder's
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    failSync(0);
    if (!gFiller.isEmpty())
        QVERIFY(QFile::remove(gFiller));
    const QStringList texts = ModalAnswerer::texts();
    if (event == QLatin1String("last moment") && system == QLatin1String("fat")) {
        QCOMPARE(texts,
                 QStringList{"Error saving file: Error saving file to '" + path +
                             "': another program changed the file while it was being saved: nothing was written"});
        QCOMPARE(readFile(path), original + "LATE");
        QVERIFY(m_document->isModified());
        QCOMPARE(filesIn(folder), QStringList{QStringLiteral("file.bin")});
        return;
    }
    if (event == QLatin1String("folder sync")) {
        QCOMPARE(texts, QStringList{"File saved: '" + path +
                                    "' was saved, but its folder could not be synced after the file was replaced (" +
                                    QString::fromLocal8Bit(std::strerror(EIO)) +
                                    "): after a crash the folder may hold the old file again."});
    } else {
        QVERIFY2(texts.isEmpty(), qPrintable(texts.join('\n')));
    }
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(path), expected);
    QCOMPARE(documentBytes(m_document), expected);
    if (event.startsWith(QLatin1String("last moment"))) {
        QCOMPARE(readFile(path + QStringLiteral(".other-program")), original + "LATE");
        QVERIFY(m_document->fileNoticeBar()->isVisible());
    }
    // FUSE keeps a file replaced while open under a hidden name
    // (".fuse_hidden...") until its last handle closes: the window lets go
    // of the old file's pieces on a worker.
    QTRY_COMPARE_WITH_TIMEOUT(filesIn(folder).join(QLatin1Char(',')),
                              event.startsWith(QLatin1String("last moment"))
                                  ? QStringLiteral("file.bin,file.bin.other-program")
                                  : QStringLiteral("file.bin"),
                              5000);
    discard(m_document);
    m_document = nullptr;
}

// A file mounted over another (mount --bind): no file can be renamed over
// it, so the save offers to write it in place, which saves it.
void SaveTest::bindMountedFile()
{
    if (::geteuid() != 0)
        QSKIP("mounts a file as root");
    const QString source = m_folder + QStringLiteral("/source.bin");
    const QString path = m_folder + QStringLiteral("/mounted.bin");
    const QByteArray original = content(50000, 'b');
    writeFile(source, original);
    writeFile(path, "under the mount");
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(path).constData(), nullptr, MS_BIND,
                nullptr) != 0)
        QSKIP(qPrintable(QStringLiteral("no bind mount here: ") + QString::fromLocal8Bit(std::strerror(errno))));
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(path)};
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 100 0badf00d"));
    const QByteArray expected = documentBytes(m_document);
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith("Save file?: '" + path +
                                                       "' is mounted where it is (a bind mount), so no new file can "
                                                       "take its place.\n\nWrite In Place writes"),
             qPrintable(ModalAnswerer::texts().first()));
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(path), expected);
    QCOMPARE(readFile(source), expected);
    discard(m_document);
    m_document = nullptr;
}

TRELLAN_APP_TEST_MAIN(SaveTest)
#include "test_save.moc"

void SaveTest::leaseOfAnotherProgram_data()
{
    QTest::addColumn<QString>("save");
    QTest::addColumn<bool>("cancel");
    for (const char *save : {"Save As", "Save Selection", "Write In Place"}) {
        QTest::addRow("%s, cancelled", save) << QString::fromLatin1(save) << true;
        QTest::addRow("%s, released", save) << QString::fromLatin1(save) << false;
    }
}

// Another program holds a lease on the target: a write lease on a file no
// window reads refuses even its reading, and a read lease (taken beside
// this window, which reads the file) holds back the open of a write in
// place.  The system asks that program to let go and gives it 45 seconds.
// The save waits off the GUI thread under a dialog that says so and offers
// Cancel: a Cancel ends it at once with nothing written, and a release
// lets it finish.
void SaveTest::leaseOfAnotherProgram()
{
    QFETCH(QString, save);
    QFETCH(bool, cancel);
    const bool inPlace = save == QLatin1String("Write In Place");
    const QString path = m_folder + QStringLiteral("/doc.bin");
    const QString target = inPlace ? path : m_folder + QStringLiteral("/target.bin");
    const QByteArray original = content(200000, 'q');
    writeFile(path, original);
    if (inPlace)
        QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(m_folder + "/other.bin").constData()) ==
                0);
    else
        writeFile(target, "the other program's file");
    const QByteArray targetBefore = readFile(target);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("ovr 10 abcd; ovr 150000 ef"));
    const QByteArray edited = documentBytes(m_document);
    selectRange(m_document, 100, 250);
    const State before(m_document);
    const QStringList files = filesIn(m_folder);

    LeaseHolder holder(target, inPlace ? F_RDLCK : F_WRLCK);
    if (!holder.held())
        QSKIP("no lease can be taken on a file here");
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place, where asked
    // The dialog as it waits, and what was done to it.
    int waitsSeen = 0;
    QString label;
    QElapsedTimer sinceCancel;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        auto *dialog = m_document->findChild<QProgressDialog *>();
        auto *button = dialog ? dialog->findChild<QPushButton *>() : nullptr;
        if (waitsSeen || !dialog || !dialog->isVisible() || !button || !button->isVisible())
            return;
        ++waitsSeen;
        label = dialog->labelText();
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(button->text(), QStringLiteral("Cancel"));
        if (cancel) {
            sinceCancel.start();
            button->click();
        } else {
            holder.release();
        }
    });
    watcher.start();
    bool saved = false;
    if (save == QLatin1String("Save Selection"))
        saved = finishSave(m_document, [&] { m_document->saveSelectionTo(target); });
    else
        saved = saveAndWait(m_document, target);
    watcher.stop();
    const qint64 afterCancel = cancel && sinceCancel.isValid() ? sinceCancel.elapsed() : -1;
    holder.release();

    QCOMPARE(waitsSeen, 1);
    QVERIFY2(label.startsWith("Waiting for another program to release " + QFileInfo(target).fileName() + "..."),
             qPrintable(label));
    QVERIFY2(label.contains(QStringLiteral("It holds a lease on the file")), qPrintable(label));
    // Only the question of a file of two names, never an error box.
    QCOMPARE(ModalAnswerer::texts().size(), inPlace ? 1 : 0);
    QCOMPARE(saved, !cancel);
    if (cancel) {
        QVERIFY2(afterCancel >= 0 && afterCancel < 500, qPrintable(QString::number(afterCancel)));
        QCOMPARE(readFile(target), targetBefore);
        QVERIFY(State(m_document) == before);
        QCOMPARE(filesIn(m_folder), files);
        return;
    }
    const QByteArray expected = save == QLatin1String("Save Selection") ? edited.mid(100, 250) : edited;
    QCOMPARE(readFile(target), expected);
    if (inPlace)
        QCOMPARE(readFile(m_folder + "/other.bin"), expected);
    QCOMPARE(filesIn(m_folder), files);
}
