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
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filewritesensor.h"
#include "savefile.h"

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

// Another program that holds a file open (for writing, appending or only
// reading, as its mode says) and writes to it when told, from any thread:
// each order is done before the call returns, so that the write lands just
// where the save is.  A process of its own, as python3.
const char *const kWriterProgram = R"(
import os, sys
path, mode = sys.argv[1:3]
flags = {'write': os.O_WRONLY, 'append': os.O_WRONLY | os.O_APPEND, 'read': os.O_RDONLY}[mode]
fd = os.open(path, flags)
print('ready', flush=True)
for line in sys.stdin:
    order = line.split()
    if order[0] == 'at':
        os.pwrite(fd, order[2].encode(), int(order[1]))
    elif order[0] == 'append':
        os.write(fd, order[1].encode())
    elif order[0] == 'close':
        os.close(fd)
    print('done', flush=True)
)";

class OtherWriter {
public:
    OtherWriter(const QString &path, const char *mode)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const QByteArray file = QFile::encodeName(path);
            ::execlp("python3", "python3", "-c", kWriterProgram, file.constData(), mode, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_orders = in[1];
        m_answers = out[0];
        m_ready = m_pid > 0 && answer() == "ready";
    }
    ~OtherWriter()
    {
        if (m_orders >= 0)
            ::close(m_orders);
        if (m_answers >= 0)
            ::close(m_answers);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    OtherWriter(const OtherWriter &) = delete;
    OtherWriter &operator=(const OtherWriter &) = delete;
    bool ready() const { return m_ready; }
    // Done when it returns true.
    bool order(const QByteArray &line)
    {
        const QByteArray sent = line + '\n';
        return ::write(m_orders, sent.constData(), static_cast<size_t>(sent.size())) == sent.size() &&
               answer() == "done";
    }

private:
    // A line of its answer, or empty after a minute without one.
    QByteArray answer()
    {
        QByteArray line;
        char c = 0;
        for (;;) {
            struct pollfd wait {
                m_answers, POLLIN, 0
            };
            if (::poll(&wait, 1, 60000) != 1 || ::read(m_answers, &c, 1) != 1)
                return QByteArray();
            if (c == '\n')
                return line;
            line += c;
        }
    }

    pid_t m_pid = -1;
    int m_orders = -1;
    int m_answers = -1;
    bool m_ready = false;
};

OtherWriter *gWriter = nullptr;
QByteArray gOrder;
std::atomic<int> gOrdersDone{0};

// The other program writes into the step the save is about to write.
void writeIntoTheStep(const char *, long long from, long long)
{
    if (from == 0 && gWriter && gOrdersDone == 0 && gWriter->order(gOrder))
        ++gOrdersDone;
}

// ... or into the step the save has just written, in every round.
void writeAfterTheStep(const QString &, long long copied)
{
    if (copied == (1 << 20) && gWriter && gWriter->order(gOrder))
        ++gOrdersDone;
}

// ... or as the commit begins, before it has written anything.
void writeAsTheCommitBegins(const QString &)
{
    if (gWriter && gWriter->order(gOrder))
        ++gOrdersDone;
}

// The text of the notice bar, or empty when it is hidden.
QString noticeText(TrellanDocument *window)
{
    FileNoticeBar *bar = window->fileNoticeBar();
    return bar->isVisible() ? bar->text() : QString();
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
    void anotherProgramInTheStepBeingWritten_data();
    void anotherProgramInTheStepBeingWritten();
    void aWriterThatHoldsTheOldFileOpen_data();
    void aWriterThatHoldsTheOldFileOpen();
    void noSaveWritesIntoAFileAWindowReads_data();
    void noSaveWritesIntoAFileAWindowReads();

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
    SaveFile::setInPlaceWriteHook(nullptr);
    ForeignWriteSensor::setRefused(false);
    ModalAnswerer::setInspector({});
    gWriter = nullptr;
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    writeFile(stop, "");
    QVERIFY(program.state() == QProcess::NotRunning || program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);

    const QStringList texts = ModalAnswerer::texts();
    const QString told = (QStringList{noticeText(m_document)} + texts).join(QLatin1Char('\n'));
    // Said where a write may have been written over or cut off.
    const bool mayBeLost = told.contains(QStringLiteral("may be lost"));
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
            QVERIFY2(inFile || inKept || mayBeLost, line.constData());
            continue;
        }
        const qint64 offset = parts.at(0).toLongLong();
        const bool inFile = bytesAt(path, offset, 16) == parts.at(1);
        const bool inKept = QFile::exists(kept) && bytesAt(kept, offset, 16) == parts.at(1);
        QVERIFY2(inFile || inKept || mayBeLost,
                 qPrintable(QString::fromLatin1(line) + QStringLiteral(" lost; ") + told));
    }
    QVERIFY2(written > 0, qPrintable(texts.join(QLatin1Char('\n')) + filesIn(m_folder).join(QLatin1Char(' ')) +
                                     QString::number(program.exitCode())));
    // The window shows its own bytes, and they are in a named file: the
    // file itself (under both names), or the copy it was told of; or, when
    // the other program wrote before the save had written anything, the
    // save wrote nothing and the window keeps its change.
    QCOMPARE(documentBytes(m_document, 0, 65536), head);
    if (texts.size() == 2 && texts.at(1).contains(QStringLiteral("nothing was written"))) {
        QVERIFY(m_document->isModified());
        QVERIFY(!QFile::exists(kept) && !QFile::exists(saved));
        return;
    }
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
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
    QVERIFY2(!ModalAnswerer::texts().isEmpty(), "the window said nothing of the file put in its place");
    QCOMPARE(ModalAnswerer::texts().last(), "Error saving file: Error saving file to '" + path +
                                                "': another program put another file in its place while it was being " +
                                                (inPlace ? "written in place" : "saved") +
                                                ".\n\nThe saved bytes are kept in '" + saved +
                                                "', which this window now shows.");
}

void SaveRacesTest::cancelAsTheHolderLetsGo_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("Write In Place under a read lease") << true;
    QTest::newRow("Save As onto a write-leased file") << false;
}

namespace {
// The save past its last look at the target, waiting for the user's Cancel.
std::atomic<bool> gAboutToWrite{false};
std::atomic<bool> gCancelPressed{false};
void waitForCancel(const QString &)
{
    gAboutToWrite = true;
    for (int i = 0; i < 60000 && !gCancelPressed; ++i)
        QThread::msleep(1);
}
} // namespace

// The other program lets go of its lease and the user presses Cancel as the
// save, let through, is about to write: Cancel wins, nothing is written,
// and the window keeps its bytes, also a byte typed once the dialog went.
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
    gAboutToWrite = false;
    gCancelPressed = false;
    // A write in place waits for the lease on its worker, which then goes
    // on to its last look: held there until Cancel was pressed.  A Save As
    // commits on the window's thread, where nothing may hold it: Cancel
    // follows the release at once.
    if (inPlace)
        SaveFileGioAdapter::setBeforeReplaceHook(waitForCancel);
    bool released = false, clicked = false;
    QTimer watcher;
    watcher.setInterval(2);
    connect(&watcher, &QTimer::timeout, [&] {
        auto *dialog = m_document->findChild<QProgressDialog *>();
        auto *button = dialog ? dialog->findChild<QPushButton *>() : nullptr;
        if (clicked || !dialog || !dialog->isVisible() || !button || !button->isVisible())
            return;
        if (!released) {
            released = true;
            holder.release();
        }
        if (inPlace && !gAboutToWrite)
            return;
        clicked = true;
        button->click();
        gCancelPressed = true;
    });
    watcher.start();
    const bool saved = saveAndWait(m_document, target);
    watcher.stop();
    gCancelPressed = true;
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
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

// Two windows on one file (or each on a name of it): each saves.  On one
// name, the other window keeps the bytes it read and hears whose save
// replaced its file.  On two names, the other window reads its bytes from
// the file, so the save is not offered a write in place, which would
// change them under it: Replace gives the saved name a file of its own.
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
    QStringList buttons;
    ModalAnswerer::setInspector([&buttons](QMessageBox *box) {
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
    });
    ModalAnswerer::setAnswer(QMessageBox::No); // Replace, for two names
    applyEdit(m_document, QStringLiteral("ovr 10 11"));
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QVERIFY(!m_document->isModified());
    QVERIFY2(!buttons.contains(QStringLiteral("Write In Place")), qPrintable(buttons.join(QLatin1Char(' '))));
    QCOMPARE(readFile(path).mid(10, 1), QByteArray("\x11", 1));
    if (twoNames) {
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QVERIFY2(ModalAnswerer::texts().first().contains("the window '" + QFileInfo(second).canonicalFilePath() +
                                                         "' reads its bytes from it"),
                 qPrintable(ModalAnswerer::texts().first()));
        // Its file is as it was: nothing to tell.
        QCOMPARE(readFile(second), QByteArray(5000, 'a'));
        QVERIFY(noticeText(other).isEmpty());
    } else {
        QTRY_VERIFY(noticeText(other).contains("replaced by a save of the window '" +
                                               QFileInfo(path).canonicalFilePath() + "'"));
    }
    applyEdit(other, QStringLiteral("ovr 20 22"));
    finishSave(other, [&] { other->menuForm()->actionSave->trigger(); });
    QVERIFY2(!other->isModified(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(readFile(second).mid(20, 1), QByteArray("\x22", 1));
    if (!twoNames)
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
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QVERIFY2(!m_document->isModified(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(readFile(a).mid(10, 1), QByteArray("\x11", 1));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    comparison->setAttribute(Qt::WA_DeleteOnClose, false);
    delete comparison;
}

namespace {
std::function<void()> gDuringTheCopy;
std::atomic<bool> gDoneDuringTheCopy{false};

// The other window's save runs on the window's thread while the write in
// place is in its first step: the step waits for it (a minute at most).
void otherSaveInTheStep(const QString &, long long)
{
    if (!gDuringTheCopy)
        return;
    QMetaObject::invokeMethod(qApp, gDuringTheCopy, Qt::QueuedConnection);
    gDuringTheCopy = nullptr;
    for (int i = 0; i < 60000 && !gDoneDuringTheCopy.load(); ++i)
        QThread::msleep(1);
}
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
    bool secondSaved = true;
    gDoneDuringTheCopy = false;
    gDuringTheCopy = [&] {
        secondSaved = saveAndWait(other, second);
        gDoneDuringTheCopy = true;
    };
    SaveFileGioAdapter::setInPlaceStepHook(otherSaveInTheStep);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    QVERIFY(gDoneDuringTheCopy);
    QVERIFY(!m_document->isModified());
    QVERIFY(!secondSaved);
    QVERIFY(other->isModified());
    QCOMPARE(readFile(path).size(), 3 << 20);
    QCOMPARE(readFile(path).mid(10, 1), QByteArray("\x11", 1));
    QVERIFY2(ModalAnswerer::texts().contains("Error saving file: Error saving file to '" + second + "': the window '" +
                                             QFileInfo(path).canonicalFilePath() +
                                             "' is saving it right now (under this or another name). Nothing was "
                                             "written; save again once that save is done."),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    discard(other);
}

void SaveRacesTest::anotherProgramInTheStepBeingWritten_data()
{
    QTest::addColumn<QString>("sensor");
    QTest::addColumn<bool>("inTheStep");
    QTest::addColumn<bool>("everyRound");
    QTest::newRow("writes heard, into the step being written") << "heard" << true << false;
    QTest::newRow("writes heard, into the step just written, in every round") << "heard" << true << true;
    QTest::newRow("writes heard, as the commit begins") << "heard" << false << false;
    QTest::newRow("writes not heard, into the step being written") << "refused" << true << false;
    QTest::newRow("writes not heard, as the commit begins") << "refused" << false << false;
    QTest::newRow("FUSE (bindfs), into the step being written") << "fuse" << true << false;
    QTest::newRow("FUSE (bindfs), as the commit begins") << "fuse" << false << false;
}

// A file of two names, the window's edit in its first step, written in
// place while another process writes into that very step just before the
// save writes it, or as the commit begins (before the save writes
// anything), where the kernel tells of the other program's writes and
// where it does not (the sensor refused as the kernel refuses it, and a
// FUSE mount).  What the window says is true: a write before the save's
// first one fails it with nothing written; one written over is said to be
// perhaps lost, never kept; where writes cannot be heard, the question
// said so before anything was written.
void SaveRacesTest::anotherProgramInTheStepBeingWritten()
{
    QFETCH(QString, sensor);
    QFETCH(bool, inTheStep);
    QFETCH(bool, everyRound);
    QString folder = m_folder;
    std::unique_ptr<QTemporaryDir> place;
    std::unique_ptr<FuseMount> mount;
    if (sensor == QLatin1String("fuse")) {
        if (::geteuid() != 0)
            QSKIP("mounts file systems as root");
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            QSKIP("FUSE is not available here (no /dev/fuse)");
        const QString program = QStandardPaths::findExecutable(QStringLiteral("bindfs"), {"/usr/bin", "/usr/sbin"});
        if (program.isEmpty())
            QSKIP("bindfs is not installed (scripts/deps.sh installs it)");
        place = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tra-fuse-XXXXXX"));
        QVERIFY(place->isValid());
        const QString source = place->path() + QStringLiteral("/source");
        QDir().mkpath(source);
        folder = place->path() + QStringLiteral("/mounted");
        mount = std::make_unique<FuseMount>(program, QStringList{source}, folder);
        if (!mount->mounted())
            QSKIP(qPrintable("FUSE cannot mount here: " + mount->output()));
    }
    ForeignWriteSensor::setRefused(sensor == QLatin1String("refused"));
    const QString path = folder + QStringLiteral("/file.bin");
    QByteArray original(4 << 20, '\0');
    for (int i = 0; i < original.size(); ++i)
        original[i] = static_cast<char>('a' + i % 23);
    writeFile(path, original);
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(folder + "/second.bin").constData()), 0);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 10 5a"));
    const QByteArray edited = documentBytes(m_document);

    OtherWriter writer(path, "write");
    QVERIFY(writer.ready());
    const QByteArray marker("THEIRS-0123456789");
    gWriter = &writer;
    gOrder = "at 4096 " + marker;
    gOrdersDone = 0;
    QString question;
    ModalAnswerer::setInspector([&question](QMessageBox *box) {
        if (box->windowTitle() == QLatin1String("Save file?"))
            question = box->text();
    });
    ModalAnswerer::setAnswer(QMessageBox::Yes); // Write In Place
    if (everyRound)
        SaveFileGioAdapter::setInPlaceStepHook(writeAfterTheStep);
    else if (inTheStep)
        SaveFile::setInPlaceWriteHook(writeIntoTheStep);
    else
        SaveFileGioAdapter::setBeforeReplaceHook(writeAsTheCommitBegins);
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    SaveFile::setInPlaceWriteHook(nullptr);
    SaveFileGioAdapter::setInPlaceStepHook(nullptr);
    SaveFileGioAdapter::setBeforeReplaceHook(nullptr);
    gWriter = nullptr;
    QCOMPARE(gOrdersDone.load(), everyRound ? 3 : 1);

    const bool heard = sensor == QLatin1String("heard");
    QVERIFY2(question.contains(QStringLiteral("does not tell Trellan of other programs' writes")) == !heard,
             qPrintable(question));
    const QString kept = path + QStringLiteral(".other-program");
    const bool markerKept = readFile(path).mid(4096, marker.size()) == marker ||
                            (QFile::exists(kept) && readFile(kept).mid(4096, marker.size()) == marker);
    const QString told = (QStringList{noticeText(m_document)} + ModalAnswerer::texts()).join(QLatin1Char('\n'));
    // Never a word that the other program's version was kept when it was not.
    if (!markerKept)
        QVERIFY2(!told.contains(QStringLiteral("version is kept")), qPrintable(told));
    if (!inTheStep) {
        // Nothing of the save was in the file: the file stays the other
        // program's, and the window keeps its bytes and its changes.
        QVERIFY2(ModalAnswerer::texts().size() == 2 &&
                     ModalAnswerer::texts().last().contains(
                         QStringLiteral("another program changed the file while it was being saved: nothing was "
                                        "written")),
                 qPrintable(told));
        QByteArray theirs = original;
        theirs.replace(4096, marker.size(), marker);
        QCOMPARE(readFile(path), theirs);
        QVERIFY(!QFile::exists(kept));
        // It reads the bytes it did not change from the file.
        QVERIFY(m_document->isModified());
        QCOMPARE(documentBytes(m_document), theirs.replace(10, 1, "\x5a"));
        return;
    }
    if (everyRound) {
        // A program that keeps writing is left the file; the window's bytes
        // are kept beside it, and the box names both files.
        QVERIFY2(ModalAnswerer::texts().size() == 2 &&
                     told.contains(QStringLiteral("kept writing to the file while it was being written in place")) &&
                     told.contains(QStringLiteral("may be lost")) &&
                     told.contains(QStringLiteral("'file.bin.other-program'")) && told.contains("'" + path + ".saved'"),
                 qPrintable(told));
        QCOMPARE(readFile(path + QStringLiteral(".saved")), edited);
        return;
    }
    // The window's bytes are in the file, over the other program's write.
    QVERIFY2(!m_document->isModified(), qPrintable(told));
    QCOMPARE(readFile(path), edited);
    QVERIFY(!markerKept);
    if (heard)
        // Heard: the user learns that it may be lost, and what was kept where.
        QVERIFY2(told.contains(QStringLiteral("may be lost")) &&
                     told.contains(QStringLiteral("'file.bin.other-program'")),
                 qPrintable(told));
    else
        // Not heard: said in the question, and nothing claims more after.
        QVERIFY2(noticeText(m_document).isEmpty() && ModalAnswerer::texts().size() == 1, qPrintable(told));
}

void SaveRacesTest::aWriterThatHoldsTheOldFileOpen_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("asNobody");
    QTest::newRow("appends after the save") << "append" << false;
    QTest::newRow("appends after the save, as an ordinary user") << "append" << true;
    QTest::newRow("only reads it") << "read" << false;
}

// Another program holds the window's file open, for appending or only for
// reading, while the window saves it by putting a new file in its place.
// A writer goes on writing into the old file after the save: the old file
// is kept beside as '<name>.other-program' and the user is told, so that
// nothing it writes is lost; a reader leaves nothing behind.
void SaveRacesTest::aWriterThatHoldsTheOldFileOpen()
{
    QFETCH(QString, mode);
    QFETCH(bool, asNobody);
    if (asNobody)
        TRELLAN_TEST_AS_ORDINARY_USER();
    const QString path = m_folder + QStringLiteral("/log.txt");
    const QByteArray original("line one\nline two\n");
    writeFile(path, original);
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 0 4c"));
    const QByteArray edited = documentBytes(m_document);
    OtherWriter writer(path, mode == QLatin1String("append") ? "append" : "read");
    QVERIFY(writer.ready());
    finishSave(m_document, [&] { m_document->menuForm()->actionSave->trigger(); });
    QVERIFY2(!m_document->isModified(), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(readFile(path), edited);
    const QString kept = path + QStringLiteral(".other-program");
    if (mode == QLatin1String("read")) {
        QCOMPARE(filesIn(m_folder), QStringList{QStringLiteral("log.txt")});
        QVERIFY(noticeText(m_document).isEmpty());
        return;
    }
    QVERIFY(writer.order("append line-after-the-save"));
    QCOMPARE(readFile(kept), original + "line-after-the-save");
    QCOMPARE(readFile(path), edited);
    QVERIFY2(noticeText(m_document).contains(QStringLiteral("had 'log.txt' open for writing")) &&
                 noticeText(m_document).contains(QStringLiteral("'log.txt.other-program'")),
             qPrintable(noticeText(m_document)));
}

void SaveRacesTest::noSaveWritesIntoAFileAWindowReads_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("name");
    QTest::newRow("Save Selection onto a hard link of its file") << "self"
                                                                 << "hard link";
    QTest::newRow("Save Selection onto a symbolic link to its file") << "self"
                                                                     << "symbolic link";
    QTest::newRow("Save Selection onto its own name") << "self"
                                                      << "own";
    QTest::newRow("another window's Save As onto a hard link of its file") << "other"
                                                                           << "hard link";
    QTest::newRow("another window's Save As onto its name") << "other"
                                                            << "own";
}

// A window with an unsaved change reads its bytes from a.bin.  Its own
// Save Selection, or another window's Save As, goes to a.bin under another
// name or its own.  Nothing is written into a.bin in place: where a
// question is asked (a file of two names), Write In Place is not offered
// and the box names the window that reads it; a new file takes the name
// saved to.  The window keeps its bytes and its change, and where its
// file's name now has the new file, it says whose save put it there.
void SaveRacesTest::noSaveWritesIntoAFileAWindowReads()
{
    QFETCH(QString, who);
    QFETCH(QString, name);
    const QString path = m_folder + QStringLiteral("/a.bin");
    QByteArray original(100000, '\0');
    for (int i = 0; i < original.size(); ++i)
        original[i] = static_cast<char>(i % 199);
    writeFile(path, original);
    QString target = path;
    if (name == QLatin1String("hard link")) {
        target = m_folder + QStringLiteral("/b.bin");
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()), 0);
    } else if (name == QLatin1String("symbolic link")) {
        target = m_folder + QStringLiteral("/b.bin");
        QCOMPARE(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()), 0);
    }
    m_document = openTestDocument(path);
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("ovr 200 5a"));
    const QByteArray edited = documentBytes(m_document);
    QString question;
    QStringList buttons;
    ModalAnswerer::setInspector([&](QMessageBox *box) {
        if (box->windowTitle() != QLatin1String("Save file?"))
            return;
        question = box->text();
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
    });
    ModalAnswerer::setAnswer(QMessageBox::No); // Replace, where asked
    QByteArray written;
    TestDocument *saver = nullptr;
    if (who == QLatin1String("self")) {
        selectRange(m_document, 0, 100);
        QVERIFY(finishSave(m_document, [&] { m_document->saveSelectionTo(target); }));
        written = original.left(100);
    } else {
        const QString its = m_folder + QStringLiteral("/v.bin");
        writeFile(its, "the other window's bytes");
        saver = openTestDocument(its);
        QVERIFY(saver);
        applyEdit(saver, QStringLiteral("ovr 0 41"));
        written = documentBytes(saver);
        saver->savePath = target;
        finishSave(saver, [&] { saver->menuForm()->actionSave_As->trigger(); });
        QVERIFY(!saver->isModified());
    }
    const QString texts = ModalAnswerer::texts().join(QLatin1Char('\n'));
    QVERIFY2(!buttons.contains(QStringLiteral("Write In Place")), qPrintable(texts));
    QCOMPARE(question.isEmpty(), name != QLatin1String("hard link"));
    const QString reader = who == QLatin1String("self")
                               ? QStringLiteral("this window")
                               : "the window '" + QFileInfo(path).canonicalFilePath() + QLatin1Char('\'');
    if (!question.isEmpty())
        QVERIFY2(question.contains(reader + QStringLiteral(" reads its bytes from it")), qPrintable(question));
    QCOMPARE(readFile(target), written);
    // The window keeps its bytes and its change.
    QCOMPARE(documentBytes(m_document), edited);
    QVERIFY(m_document->isModified());
    if (name == QLatin1String("hard link")) {
        QCOMPARE(readFile(path), original);
        QVERIFY(noticeText(m_document).isEmpty());
    } else {
        const QString by =
            who == QLatin1String("self")
                ? QStringLiteral("this window")
                : "the window '" + QFileInfo(m_folder + "/v.bin").canonicalFilePath() + QLatin1Char('\'');
        QTRY_VERIFY2(noticeText(m_document).contains("was replaced by a save of " + by),
                     qPrintable(noticeText(m_document)));
    }
    if (saver)
        discard(saver);
}

TRELLAN_APP_TEST_MAIN(SaveRacesTest)
#include "test_saveraces.moc"
