// The save-file stream: only an explicit commit replaces the target, and only
// after every byte was written and flushed.  Write, flush and rename failures
// are real ones: a file-size limit (RLIMIT_FSIZE) for the first two, the
// target's folder moved away before the rename for the third.
#include "AppTestSupport.h"

#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"

#include <QApplication>
#include <QDir>
#include <QtTest>

#include "bytearray.h"
#include "fileutil.h"
#include "savefile.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Limits the size of files this process writes while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

struct OpenStream {
    Gio *stream = nullptr;
    explicit OpenStream(const QString &target)
    {
        QOstrixString path(target);
        if (GioCreateSaveFile(&stream) == 0 && GioOpen(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, path.coreString())) {
            GioDestroy(stream);
            stream = nullptr;
        }
    }
    ~OpenStream()
    {
        if (stream)
            GioDestroy(stream);
    }
};

QStringList leftovers(const QString &folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden); }

} // namespace

class SaveFileTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void commitReplacesTarget();
    void failuresKeepTheTarget_data();
    void failuresKeepTheTarget();
    void streamOperations();
    void commitOnAnotherStreamIsRefused();
    void noWriteInPlaceUnderItsReaders();

private:
    QString m_folder;
    QString m_target;
    QString m_oldSha;
};

void SaveFileTest::init()
{
    m_folder = TestEnvironment::path(QStringLiteral("save-%1").arg(QTest::currentTestFunction()) +
                                     QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QDir(m_folder).removeRecursively();
    QDir().mkpath(m_folder);
    m_target = m_folder + QStringLiteral("/target.bin");
    writeFile(m_target, QByteArray("the old content\n").repeated(8));
    m_oldSha = sha256Of(m_target);
}

void SaveFileTest::commitReplacesTarget()
{
    const QByteArray content = QByteArray("new bytes \x00\xFF", 12).repeated(100000);
    OpenStream save(m_target);
    QVERIFY(save.stream);
    QCOMPARE(GioWrite(save.stream, content.constData(), static_cast<uint64_t>(content.size())), 0);
    QCOMPARE(sha256Of(m_target), m_oldSha); // nothing replaced before the commit
    QCOMPARE(GioCommitSaveFile(save.stream), 0);
    QCOMPARE(readFile(m_target), content);
    QCOMPARE(GioDestroy(save.stream), 0); // closing after the commit changes nothing
    save.stream = nullptr;
    QCOMPARE(readFile(m_target), content);
    QCOMPARE(leftovers(m_folder), QStringList{QStringLiteral("target.bin")});
}

void SaveFileTest::failuresKeepTheTarget_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("failingCall"); // 0 write, 1 flush, 2 commit
    QTest::addColumn<int>("code");
    QTest::newRow("write beyond the limit") << "write" << 0 << 22;
    QTest::newRow("buffered bytes that cannot be flushed") << "flush" << 1 << 23;
    QTest::newRow("rename into a folder that moved away") << "rename" << 2 << 26;
    QTest::newRow("released without commit") << "close" << -1 << 0;
    QTest::newRow("cancelled") << "cancel" << -1 << 0;
}

void SaveFileTest::failuresKeepTheTarget()
{
    QFETCH(QString, failure);
    QFETCH(int, failingCall);
    QFETCH(int, code);
    OpenStream save(m_target);
    QVERIFY(save.stream);
    if (failure == QLatin1String("write")) {
        const QByteArray big(1 << 20, 'w');
        FileSizeLimit limit(64 * 1024);
        QCOMPARE(GioWrite(save.stream, big.constData(), static_cast<uint64_t>(big.size())), code);
        // Whatever comes after, the commit refuses.
        QCOMPARE(GioCommitSaveFile(save.stream), 26);
    } else if (failure == QLatin1String("flush")) {
        FileSizeLimit limit(10);
        QCOMPARE(GioWrite(save.stream, "more than ten bytes", 19), 0); // still in the buffer
        QCOMPARE(GioFlush(save.stream), code);
        QCOMPARE(GioCommitSaveFile(save.stream), 26);
    } else if (failure == QLatin1String("rename")) {
        QCOMPARE(GioWrite(save.stream, "complete", 8), 0);
        QCOMPARE(GioFlush(save.stream), 0);
        // The target's folder moves away under the stream: the rename at the
        // commit finds no target path and fails.
        const QString moved = m_folder + QStringLiteral("-moved");
        QVERIFY(QDir().rename(m_folder, moved));
        QCOMPARE(GioCommitSaveFile(save.stream), code);
        QVERIFY(QDir().rename(moved, m_folder));
    } else if (failure == QLatin1String("close")) {
        QCOMPARE(GioWrite(save.stream, "complete", 8), 0);
        QCOMPARE(GioFlush(save.stream), 0);
        QCOMPARE(GioClose(save.stream), 0);
    } else {
        QCOMPARE(GioWrite(save.stream, "complete", 8), 0);
        QCOMPARE(GioCancelSaveFile(save.stream), 0);
        QCOMPARE(GioCommitSaveFile(save.stream), 26);
    }
    Q_UNUSED(failingCall);
    QCOMPARE(GioDestroy(save.stream), 0);
    save.stream = nullptr;
    QCOMPARE(sha256Of(m_target), m_oldSha);
    QCOMPARE(leftovers(m_folder), QStringList{QStringLiteral("target.bin")});
}

void SaveFileTest::streamOperations()
{
    OpenStream save(m_target);
    QVERIFY(save.stream);
    QCOMPARE(GioWrite(save.stream, "0123456789", 10), 0);
    FILEPOS position = -1;
    QCOMPARE(GioTell(save.stream, &position), 0);
    QCOMPARE(position, FILEPOS(10));
    QCOMPARE(GioSeek(save.stream, 2, GIO_SEEK_CUR), 11);
    QCOMPARE(GioSeek(save.stream, 0, GIO_SEEK_END), 11);
    QCOMPARE(GioSeek(save.stream, 4, GIO_SEEK_SET), 0);
    QCOMPARE(GioWrite(save.stream, "ab", 2), 0);
    char buffer[4];
    uint64_t read = 99;
    QCOMPARE(GioRead(save.stream, buffer, sizeof buffer, &read), 21); // opened write-only
    QCOMPARE(GioCommitSaveFile(save.stream), 0);
    QCOMPARE(readFile(m_target), QByteArray("0123ab6789"));
}

void SaveFileTest::commitOnAnotherStreamIsRefused()
{
    Gio *memory = nullptr;
    QCOMPARE(GioCreateMemory(&memory), 0);
    QCOMPARE(GioCommitSaveFile(memory), 11);
    QCOMPARE(GioCancelSaveFile(memory), 11);
    QCOMPARE(GioDestroy(memory), 0);
    // A target in a folder that does not exist: the open fails, not a later write.
    Gio *stream = nullptr;
    QCOMPARE(GioCreateSaveFile(&stream), 0);
    QOstrixString path(TestEnvironment::path(QStringLiteral("no/such/folder/file")));
    QCOMPARE(GioOpen(stream, GIO_MODE_WRITE, path.coreString()), 17);
    QCOMPARE(GioDestroy(stream), 0);
}

namespace {
RC writeReplacement(Gio *stream, void *) { return GioWrite(stream, "replacement", 11); }
} // namespace

// A file of two names that a byte storage reads on demand (as a window
// reads its file): a write with nobody to ask (a script's, an export's),
// which a file of two names would get in place, is refused with nothing
// written while the storage reads it, and goes in place once it is let go
// of.  The window's own save, which made sure of its readers, may.
void SaveFileTest::noWriteInPlaceUnderItsReaders()
{
    const QString second = m_folder + QStringLiteral("/second.bin");
    QCOMPARE(::link(QFile::encodeName(m_target).constData(), QFile::encodeName(second).constData()), 0);
    const QByteArray original = readFile(m_target);
    Gio *file = nullptr;
    QOstrixString target(m_target);
    QCOMPARE(GioCreateFile(&file), 0);
    QCOMPARE(GioOpen(file, GIO_MODE_READ, target.coreString()), 0);
    ByteStorage *storage = nullptr;
    QCOMPARE(ByteStorageCreateFromFile(&storage, file), 0);
    QCOMPARE(GioDestroy(file), 0);

    QOstrixString other(second);
    QVERIFY(FileWriteThroughTemporary(other.coreString(), writeReplacement, nullptr) != 0);
    QCOMPARE(readFile(m_target), original);
    QCOMPARE(leftovers(m_folder), (QStringList{QStringLiteral("second.bin"), QStringLiteral("target.bin")}));

    // Checked by the caller: written in place.
    {
        OpenStream save(second);
        QVERIFY(save.stream);
        SaveFile::setWriteInPlace(save.stream, true);
        QCOMPARE(GioWrite(save.stream, "checked", 7), 0);
        QCOMPARE(GioCommitSaveFile(save.stream), 0);
    }
    QCOMPARE(readFile(m_target), QByteArray("checked"));

    QCOMPARE(ByteStorageDestroy(storage), 0);
    QCOMPARE(FileWriteThroughTemporary(other.coreString(), writeReplacement, nullptr), 0);
    QCOMPARE(readFile(m_target), QByteArray("replacement"));
    QCOMPARE(leftovers(m_folder), (QStringList{QStringLiteral("second.bin"), QStringLiteral("target.bin")}));
}

TRELLAN_APP_TEST_MAIN(SaveFileTest)
#include "test_savefile.moc"
