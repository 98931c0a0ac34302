// Saves while another program uses the same file, from a process of its
// own and at any moment of the save: it writes, appends or renames its own
// file over the window's during a write in place of a large sparse file,
// renames its file over the target just as a save replaces it, or lets go
// of a lease just as the user cancels.  No byte of either side is lost: the
// other program's bytes stay in the file or in the version kept beside it,
// and the window's bytes end in a named file the user is told of.  Two
// windows on one file each save, and a comparison of a file never keeps
// its binary window from saving.
#include "DocumentTestSupport.h"
#include "LeaseHolder.h"

#include "Comparison/DiffDocument.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint64 kGiB = qint64(1) << 30;

// Another program, as python3: it waits for the go file, then writes to the
// path as its mode says, 40 times at least and until the stop file shows (or
// its writes are done), and logs each write ("<offset> <marker>", or
// "append <marker>").
const char *const kOtherProgram = R"(
import os, sys, time
path, mode, go, stop, log = sys.argv[1:6]
base = int(sys.argv[6])
out = open(log, 'w')
def note(line):
    out.write(line + '\n'); out.flush()
flags = os.O_WRONLY | (os.O_APPEND if mode == 'append' else 0)
fd = os.open(path, flags)
print('ready', flush=True)
while not os.path.exists(go):
    pass
n = 0
while n < 40 or not os.path.exists(stop):
    marker = b'MARK%011d!' % n
    if mode == 'append':
        os.write(fd, marker * 384)
        note('append ' + marker.decode())
    elif mode == 'rename':
        mine = path + '.mine'
        with open(mine, 'wb') as f:
            f.write(b'R' * 22000)
        os.rename(mine, path)
        note('renamed')
        break
    else:
        offset = base + n * 4096
        os.pwrite(fd, marker, offset)
        note('%d %s' % (offset, marker.decode()))
    n += 1
    if mode == 'burst':
        if n == 5:
            break
        time.sleep(0.02)
    elif mode == 'append':
        if n == 3:
            break
        time.sleep(0.005)
    else:
        time.sleep(0.0002)
)";

QString gGoFile;

// The save has come to its commit: the other program begins.
void letTheOtherProgramGo(const QString &)
{
    const int fd = ::open(QFile::encodeName(gGoFile).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

QByteArray bytesAt(const QString &path, qint64 offset, int length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QByteArray();
    return file.read(length);
}

// The bytes a sparse file holds at the end: where the other program
// writes, and enough that a save goes through them for a while.
const qint64 kDenseEnd = qint64(48) << 20;

// A sparse file of the size, with bytes at its start and middle, and the
// last kDenseEnd bytes stored.
void writeSparse(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.resize(size));
    QByteArray block(1 << 20, '\0');
    for (qint64 at : {qint64(0), size / 2}) {
        QVERIFY(file.seek(at));
        for (int i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + (at / 4096 + i) % 26);
        QCOMPARE(file.write(block.left(65536)), qint64(65536));
    }
    QVERIFY(file.seek(size - kDenseEnd));
    for (qint64 at = size - kDenseEnd; at < size; at += block.size()) {
        for (int i = 0; i < block.size(); i += 512)
            block[i] = static_cast<char>(at >> 20);
        QCOMPARE(file.write(block), qint64(block.size()));
    }
    file.close();
}

qint64 sizeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_size : -1;
}

} // namespace

class SaveRacesTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void anotherProgramDuringWriteInPlace_data();
    void anotherProgramDuringWriteInPlace();
    void fileRenamedOverDuringSave_data();
    void fileRenamedOverDuringSave();
    void cancelAsTheHolderLetsGo_data();
    void cancelAsTheHolderLetsGo();
    void twoWindowsOnOneFile_data();
    void twoWindowsOnOneFile();
    void comparisonKeepsNoWindowFromSaving();
    void aSaveWaitsForAnotherWindowsSaveOfTheFile();

private:
    QString m_folder;
    TestDocument *m_document = nullptr;
};

void SaveRacesTest::init()
{
    static int round = 0;
    m_folder = TestEnvironment::path(QStringLiteral("races%1").arg(++round));
    QDir().mkpath(m_folder);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
}

void SaveRacesTest::cleanup()
{
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    SaveFileGioAdapter::setSyncHook(nullptr);
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    discard(m_document);
    m_document = nullptr;
    QDir(m_folder).removeRecursively();
}

void SaveRacesTest::anotherProgramDuringWriteInPlace_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("writes without a pause") << "writes";
    QTest::newRow("five writes 20 ms apart") << "burst";
    QTest::newRow("appends 6 KiB") << "append";
    QTest::newRow("renames its own file over it") << "rename";
}

// A 1 GiB sparse file of two names, one byte changed, saved in place (the
// question answered so) while another process writes to it from the
// moment the commit begins.
void SaveRacesTest::anotherProgramDuringWriteInPlace()
{
    QFETCH(QString, mode);
    const QString path = m_folder + QStringLiteral("/file.bin");
    const QString other = m_folder + QStringLiteral("/second-name.bin");
    writeSparse(path, kGiB);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 10 5a"));
    const QByteArray head = documentBytes(m_document, 0, 65536);
    const QByteArray tail = documentBytes(m_document, kGiB - 65536, 65536);

    gGoFile = m_folder + QStringLiteral("/go");
    const QString stop = m_folder + QStringLiteral("/stop");
    const QString log = m_folder + QStringLiteral("/log");
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kOtherProgram), path, mode,
                                              gGoFile, stop, log, QString::number(kGiB - (1 << 20) + 4096)});
    QVERIFY(program.waitForStarted());
    // Ready when the save comes to its commit.
    QVERIFY(program.waitForReadyRead(20000));
    SaveFileGioAdapter::setBeforeReplaceHook(letTheOtherProgramGo);
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place
    m_document->menuForm()->actionSave->trigger();
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    writeFile(stop, "");
    QVERIFY(program.state() == QProcess::NotRunning || program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);

    const QStringList texts = ModalAnswerer::texts();
    const QString kept = path + QStringLiteral(".other-program");
    const QString saved = path + QStringLiteral(".saved");
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = logFile.readAll().split('\n');
    int written = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        ++written;
        const QList<QByteArray> parts = line.split(' ');
        if (parts.first() == "renamed")
            continue;
        // Every byte the other program wrote is in the file or in its
        // version kept beside it.
        if (parts.first() == "append") {
            const QByteArray chunk = parts.at(1).repeated(384);
            const bool inFile = bytesAt(path, kGiB, int(sizeOf(path) - kGiB)).contains(chunk);
            const bool inKept = QFile::exists(kept) && bytesAt(kept, kGiB, int(sizeOf(kept) - kGiB)).contains(chunk);
            QVERIFY2(inFile || inKept, line.constData());
            continue;
        }
        const qint64 offset = parts.at(0).toLongLong();
        const bool inFile = bytesAt(path, offset, 16) == parts.at(1);
        const bool inKept = QFile::exists(kept) && bytesAt(kept, offset, 16) == parts.at(1);
        QVERIFY2(inFile || inKept, qPrintable(QString::fromLatin1(line) + QStringLiteral(" lost; ") +
                                              texts.join(QLatin1Char('\n'))));
    }
    QVERIFY2(written > 0, qPrintable(texts.join(QLatin1Char('\n')) + filesIn(m_folder).join(QLatin1Char(' ')) + QString::number(program.exitCode())));
    // The window shows its own bytes, and they are in a named file: the
    // file itself (under both names), or the copy it was told of.
    QCOMPARE(documentBytes(m_document, 0, 65536), head);
    const QString shown = m_document->filePath();
    if (shown == QFileInfo(saved).canonicalFilePath()) {
        QVERIFY2(texts.size() == 2 && texts.at(1).contains(saved), qPrintable(texts.join(QLatin1Char('\n'))));
        QCOMPARE(bytesAt(saved, 0, 65536), head);
        QCOMPARE(bytesAt(saved, kGiB - 65536, 65536), tail);
    } else {
        QCOMPARE(shown, QFileInfo(path).canonicalFilePath());
        QVERIFY2(!m_document->isModified(), qPrintable(texts.join(QLatin1Char('\n'))));
        QCOMPARE(bytesAt(other, 0, 65536), head);
        // Its bytes are at the path unless the other program's file took
        // the path after the save, which the window heard of.
        if (mode == QLatin1String("rename") && bytesAt(path, 0, 1) == "R")
            QTRY_VERIFY(m_document->fileNoticeBar()->isVisible());
        else
            QCOMPARE(bytesAt(path, 0, 65536), head);
    }
}

namespace {
QString gTheirs;
QString gTarget;
std::atomic<bool> gArmed{false};

// Another program renames its own file over the target, in a process of
// its own; the save goes on once it has.
void renameTheirsOver()
{
    if (!gArmed.exchange(false))
        return;
    const QByteArray command = "mv '" + QFile::encodeName(gTheirs) + "' '" + QFile::encodeName(gTarget) + "'";
    QCOMPARE(std::system(command.constData()), 0);
}

void renameBeforeReplace(const QString &) { renameTheirsOver(); }

// The folder's sync comes right after the save's own rename.
int renameAtTheFolderSync(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode))
        renameTheirsOver();
    return 0;
}

void renameInTheCopy(const QString &, long long) { renameTheirsOver(); }
} // namespace

void SaveRacesTest::fileRenamedOverDuringSave_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("just before the save's rename") << "before" << false;
    QTest::newRow("just after the save's rename") << "after" << false;
    QTest::newRow("a moment after the save's rename") << "later" << false;
    QTest::newRow("during a write in place") << "copy" << true;
}

// Another program renames its own file over the window's file as the save
// puts its bytes there: just before or just after the save's own rename,
// or during a write in place.  The other program's file is kept beside,
// or the window's bytes are kept as '<name>.saved', which the window shows
// and the user is told of; the window never takes the other program's file
// for the one it saved.
void SaveRacesTest::fileRenamedOverDuringSave()
{
    QFETCH(QString, when);
    QFETCH(bool, inPlace);
    const QString path = m_folder + QStringLiteral("/file.bin");
    writeFile(path, QByteArray(300000, 'o'));
    if (inPlace)
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(m_folder + "/second.bin").constData()),
                 0);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 10 5a"));
    const QByteArray edited = documentBytes(m_document);
    const QByteArray theirs(22000, 'R');
    gTheirs = m_folder + QStringLiteral("/theirs.bin");
    gTarget = path;
    writeFile(gTheirs, theirs);
    gArmed = true;
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place
    if (when == QLatin1String("before"))
        SaveFileGioAdapter::setBeforeReplaceHook(renameBeforeReplace);
    else if (when == QLatin1String("after"))
        SaveFileGioAdapter::setSyncHook(renameAtTheFolderSync);
    else if (when == QLatin1String("copy"))
        SaveFileGioAdapter::setInPlaceStepHook(renameInTheCopy);
    m_document->menuForm()->actionSave->trigger();
    if (when == QLatin1String("later")) {
        QVERIFY(!m_document->isModified());
        renameTheirsOver();
    }
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    SaveFileGioAdapter::setSyncHook(nullptr);
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    QVERIFY(!gArmed);
    // The window shows its bytes, from a named file it was told of.
    QCOMPARE(documentBytes(m_document), edited);
    const QString texts = ModalAnswerer::texts().join(QLatin1Char('\n'));
    const QString saved = path + QStringLiteral(".saved");
    if (when == QLatin1String("before")) {
        // The save's exchange took the other program's file out: kept beside.
        QVERIFY(!m_document->isModified());
        QCOMPARE(m_document->filePath(), QFileInfo(path).canonicalFilePath());
        QCOMPARE(readFile(path), edited);
        QCOMPARE(readFile(path + QStringLiteral(".other-program")), theirs);
        return;
    }
    QCOMPARE(readFile(path), theirs);
    if (when == QLatin1String("later")) {
        // An outside change after the save: told of on the strip.
        QTRY_VERIFY(m_document->fileNoticeBar()->isVisible());
        return;
    }
    QCOMPARE(m_document->filePath(), QFileInfo(saved).canonicalFilePath());
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(saved), edited);
    QCOMPARE(ModalAnswerer::texts().last(),
             "Error saving file: Error saving file to '" + path +
                 "': another program put another file in its place while it was being " +
                 (inPlace ? "written in place" : "saved") + ".\n\nThe saved bytes are kept in '" + saved +
                 "', which this window now shows.");
}

void SaveRacesTest::cancelAsTheHolderLetsGo_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("Write In Place under a read lease") << true;
    QTest::newRow("Save As onto a write-leased file") << false;
}

// The other program lets go of its lease and the user presses Cancel a
// moment later, before the save has written anything: Cancel wins, nothing
// is written, and the window keeps its bytes, also a byte typed once the
// dialog went.
void SaveRacesTest::cancelAsTheHolderLetsGo()
{
    QFETCH(bool, inPlace);
    const QString path = m_folder + QStringLiteral("/doc.bin");
    const QString target = inPlace ? path : m_folder + QStringLiteral("/target.bin");
    const QByteArray original(200000, 'q');
    writeFile(path, original);
    if (inPlace)
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(m_folder + "/other.bin").constData()),
                 0);
    else
        writeFile(target, "the other program's file");
    const QByteArray targetBefore = readFile(target);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 10 abcd"));
    const QByteArray edited = documentBytes(m_document);
    const QStringList files = filesIn(m_folder);

    LeaseHolder holder(target, inPlace ? F_RDLCK : F_WRLCK);
    if (!holder.held())
        QSKIP("no lease can be taken on a file here");
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    bool clicked = false;
    QTimer watcher;
    watcher.setInterval(2);
    connect(&watcher, &QTimer::timeout, [&] {
        auto *dialog = m_document->findChild<QProgressDialog *>();
        auto *button = dialog ? dialog->findChild<QPushButton *>() : nullptr;
        if (clicked || !dialog || !dialog->isVisible() || !button || !button->isVisible())
            return;
        clicked = true;
        holder.release();
        QTest::qSleep(1);
        button->click();
    });
    watcher.start();
    const bool saved = m_document->saveFile(target);
    watcher.stop();
    QVERIFY(clicked);
    QVERIFY(!saved);
    QCOMPARE(readFile(target), targetBefore);
    QCOMPARE(filesIn(m_folder), files);
    QCOMPARE(documentBytes(m_document), edited);
    QVERIFY(m_document->isModified());
    // The window takes edits again, and keeps them.
    applyEdit(m_document, QStringLiteral("ovr 20 ef"));
    QCOMPARE(documentBytes(m_document, 20, 1), QByteArray("\xef", 1));
}

void SaveRacesTest::twoWindowsOnOneFile_data()
{
    QTest::addColumn<bool>("twoNames");
    QTest::newRow("one name") << false;
    QTest::newRow("two names of it") << true;
}

// Two windows on one file (or each on a name of it): each saves, and the
// other hears that its file changed, as from another program.
void SaveRacesTest::twoWindowsOnOneFile()
{
    QFETCH(bool, twoNames);
    const QString path = m_folder + QStringLiteral("/a.bin");
    const QString second = twoNames ? m_folder + QStringLiteral("/b.bin") : path;
    writeFile(path, QByteArray(5000, 'a'));
    if (twoNames)
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
    m_document = openTestDocument(path);
    TestDocument *other = openTestDocument(second);
    QVERIFY(m_document && other);
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place for two names
    applyEdit(m_document, QStringLiteral("ovr 10 11"));
    m_document->menuForm()->actionSave->trigger();
    QVERIFY(!m_document->isModified());
    QCOMPARE(readFile(second).mid(10, 1), QByteArray("\x11", 1));
    QTRY_VERIFY(other->fileNoticeBar()->isVisible());
    applyEdit(other, QStringLiteral("ovr 20 22"));
    other->menuForm()->actionSave->trigger();
    QVERIFY2(!other->isModified(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(readFile(second).mid(20, 1), QByteArray("\x22", 1));
    QTRY_VERIFY(m_document->fileNoticeBar()->isVisible());
    for (const QString &text : ModalAnswerer::texts())
        QVERIFY2(!text.startsWith(QStringLiteral("Error")), qPrintable(text));
    discard(other);
}

// While a comparison reads the file, the binary window of the file saves
// it as always: the comparison hears of the change.
void SaveRacesTest::comparisonKeepsNoWindowFromSaving()
{
    const QString a = m_folder + QStringLiteral("/a.bin");
    const QString c = m_folder + QStringLiteral("/c.bin");
    writeFile(a, QByteArray(300000, 'a'));
    writeFile(c, QByteArray(300000, 'c'));
    auto *comparison = new DiffDocument;
    comparison->loadReferenceFile(a);
    comparison->loadCandidateFile(c);
    m_document = openTestDocument(a);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 10 11"));
    m_document->menuForm()->actionSave->trigger();
    QVERIFY2(!m_document->isModified(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(readFile(a).mid(10, 1), QByteArray("\x11", 1));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    comparison->setAttribute(Qt::WA_DeleteOnClose, false);
    delete comparison;
}

namespace {
void slowStep(const QString &, long long) { QThread::msleep(300); }
} // namespace

// While a window's write in place of a file runs, another window's Save As
// onto a second name of that file is refused (each save would take the
// other's writes for its own), with a box that names the first window, and
// nothing of it is written.
void SaveRacesTest::aSaveWaitsForAnotherWindowsSaveOfTheFile()
{
    const QString path = m_folder + QStringLiteral("/a.bin");
    const QString second = m_folder + QStringLiteral("/b.bin");
    const QString third = m_folder + QStringLiteral("/c.bin");
    writeFile(path, QByteArray(3 << 20, 'a'));
    writeFile(third, QByteArray(1000, 'c'));
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()), 0);
    m_document = openTestDocument(path);
    TestDocument *other = openTestDocument(third);
    QVERIFY(m_document && other);
    applyEdit(m_document, QStringLiteral("ovr 10 11"));
    applyEdit(other, QStringLiteral("ovr 20 22"));
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place
    SaveFileGioAdapter::setInPlaceStepHook(slowStep);
    bool secondSaved = true;
    QTimer::singleShot(200, other, [&] { secondSaved = other->saveFile(second); });
    m_document->menuForm()->actionSave->trigger();
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    QVERIFY(!m_document->isModified());
    QVERIFY(!secondSaved);
    QVERIFY(other->isModified());
    QCOMPARE(readFile(path).size(), 3 << 20);
    QCOMPARE(readFile(path).mid(10, 1), QByteArray("\x11", 1));
    QVERIFY2(ModalAnswerer::texts().contains("Error saving file: Error saving file to '" + second +
                                             "': the window '" + QFileInfo(path).canonicalFilePath() +
                                             "' is saving it right now (under this or another name). Nothing was "
                                             "written; save again once that save is done."),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    discard(other);
}

TRELLAN_APP_TEST_MAIN(SaveRacesTest)
#include "test_saveraces.moc"
