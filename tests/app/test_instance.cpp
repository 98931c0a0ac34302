// One instance per user, with real trellan processes: a later start hands its
// arguments to the running one and exits 0; a crashed instance's lock and
// socket do not stop the next start; a lock is never stale by age alone; a
// start that cannot reach the running instance says so and exits non-zero;
// only the same user reaches the socket; a start only for a grammar or script
// URL whose download fails says so and ends by itself, with a non-zero code.
#include "AppTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const QString kSocketName = QStringLiteral("Ostrix_Trellan_local_server");
const QString kLockName = QStringLiteral("Ostrix_Trellan_lock_file");

QString socketPath() { return TestEnvironment::runtimeFolder() + kSocketName; }
QString lockPath() { return TestEnvironment::runtimeFolder() + kLockName; }
QString recentFilesPath() { return TestEnvironment::dataFolder() + QStringLiteral("/RecentFiles.txt"); }

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

struct Result {
    bool finished = false;
    int exitCode = -1;
    QString errors;
    qint64 ms = 0;
};

Result runTrellan(const QStringList &arguments, const QString &workingFolder = QString(), int timeoutMs = 15000,
                  const QProcessEnvironment &environment = programEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(TRELLAN_PROGRAM), arguments);
    Result result;
    result.finished = process.waitForFinished(timeoutMs);
    result.ms = timer.elapsed();
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

bool recentFilesName(const QString &path)
{
    return readFile(recentFilesPath()).contains("FILE:" + path.toUtf8() + "\n");
}

} // namespace

class InstanceTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void handOver();
    void crashedInstanceLeavesNothingInTheWay();
    void lockIsNotStaleByAge();
    void unreachablePrimary();
    void socketIsTheUsersOnly();
    void otherUserIsRefused();
    void urlOnlyStartEndsByItself_data();
    void urlOnlyStartEndsByItself();
    void optionLikeNamesAreHandedOver();
    void sharedFolderTakenByAnother();

private:
    void startPrimary(const QProcessEnvironment &environment = programEnvironment());
    QProcess *m_primary = nullptr;
};

void InstanceTest::init()
{
    TestEnvironment::clearUserState();
    QVERIFY(!QFile::exists(lockPath()) || QFile::remove(lockPath()));
}

void InstanceTest::cleanup()
{
    if (m_primary) {
        m_primary->kill();
        m_primary->waitForFinished();
        delete m_primary;
        m_primary = nullptr;
    }
    QFile::remove(socketPath());
    QFile::remove(lockPath());
}

void InstanceTest::startPrimary(const QProcessEnvironment &environment)
{
    QFile::remove(socketPath());
    m_primary = new QProcess;
    m_primary->setProcessEnvironment(environment);
    m_primary->start(QStringLiteral(TRELLAN_PROGRAM), QStringList());
    QVERIFY(m_primary->waitForStarted());
    if (environment.contains(QStringLiteral("XDG_RUNTIME_DIR")))
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(socketPath()).exists(), 15000);
}

void InstanceTest::handOver()
{
    startPrimary();
    const QString folder = TestEnvironment::path(QStringLiteral("hand-over"));
    QDir().mkpath(folder);
    const QString plain = folder + QStringLiteral("/plain.bin");
    const QString unicode = folder + QString::fromUtf8("/ünïcødé 𝄞.bin");
    const QString linked = folder + QStringLiteral("/from a link.bin");
    writeFile(plain, "1");
    writeFile(unicode, "2");
    writeFile(linked, "3");
    // A relative path is taken from the later start's working folder; a
    // file URL (as a desktop entry passes files) names its file.
    const Result result = runTrellan(
        {QStringLiteral("plain.bin"), unicode, QString::fromLatin1(QUrl::fromLocalFile(linked).toEncoded())}, folder);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.errors.isEmpty(), qPrintable(result.errors));
    QTRY_VERIFY_WITH_TIMEOUT(recentFilesName(plain) && recentFilesName(unicode) && recentFilesName(linked), 10000);
    QCOMPARE(m_primary->state(), QProcess::Running);
}

void InstanceTest::crashedInstanceLeavesNothingInTheWay()
{
    startPrimary();
    m_primary->kill(); // no chance to clean up
    m_primary->waitForFinished();
    delete m_primary;
    m_primary = nullptr;
    QVERIFY(QFileInfo::exists(socketPath()));
    QVERIFY(QFileInfo::exists(lockPath()));
    // The next start takes the dead one's lock, removes its socket and serves.
    startPrimary();
    QTest::qWait(300);
    QCOMPARE(m_primary->state(), QProcess::Running);
    const QString file = TestEnvironment::path(QStringLiteral("after-crash.bin"));
    writeFile(file, "x");
    const Result result = runTrellan({file});
    QCOMPARE(result.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(recentFilesName(file), 10000);
}

// The running instance holds its lock for hours; an old lock of a live
// process must not make a later start a second primary.
void InstanceTest::lockIsNotStaleByAge()
{
    startPrimary();
    struct timeval old[2];
    gettimeofday(&old[0], nullptr);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    QCOMPARE(::utimes(lockPath().toUtf8().constData(), old), 0);
    const QString file = TestEnvironment::path(QStringLiteral("aged.bin"));
    writeFile(file, "x");
    const Result result = runTrellan({file});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(recentFilesName(file), 10000);
}

void InstanceTest::unreachablePrimary()
{
    // This test process holds the lock and serves nothing.
    QDir().mkpath(TestEnvironment::runtimeFolder());
    QLockFile lock(lockPath());
    lock.setStaleLockTime(0);
    QVERIFY(lock.tryLock(0));
    const QString file = TestEnvironment::path(QStringLiteral("unreached.bin"));
    writeFile(file, "x");
    const Result result = runTrellan({file, file});
    QVERIFY2(result.finished, "the later start must not hang");
    QVERIFY(result.ms < 10000);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.errors.contains(QStringLiteral("did not answer")), qPrintable(result.errors));
    QVERIFY(result.errors.contains(file));
}

void InstanceTest::socketIsTheUsersOnly()
{
    startPrimary();
    struct stat socketStat {};
    QCOMPARE(::stat(socketPath().toUtf8().constData(), &socketStat), 0);
    QVERIFY(S_ISSOCK(socketStat.st_mode));
    QCOMPARE(socketStat.st_mode & 0777, mode_t(0700));
    QCOMPARE(socketStat.st_uid, ::geteuid());
    struct stat folderStat {};
    QCOMPARE(::stat(TestEnvironment::runtimeFolder().toUtf8().constData(), &folderStat), 0);
    QCOMPARE(folderStat.st_mode & 0777, mode_t(0700));
}

// Another user reaches neither the folder nor, when the folders and the
// socket are opened up on purpose, the server: it checks the peer.
void InstanceTest::otherUserIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    startPrimary();
    const QString file = TestEnvironment::path(QStringLiteral("other-user.bin"));
    writeFile(file, "x");
    const QString script = QStringLiteral(
        "import os, socket, sys\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "    s.connect(sys.argv[1])\n"
        "except PermissionError:\n"
        "    print('refused'); sys.exit()\n"
        // Reaching the server is what counts: it may hang up on the peer
        // before the bytes are written, which the writer sees as a broken pipe.
        "try:\n"
        "    s.sendall(sys.argv[2].encode()); s.close()\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    pass\n"
        "print('sent')\n");
    auto connectAsNobody = [&]() {
        QProcess python;
        python.start(QStringLiteral(TRELLAN_TEST_PYTHON), {QStringLiteral("-c"), script, socketPath(), file});
        python.waitForFinished(10000);
        const QString errors = QString::fromLocal8Bit(python.readAllStandardError()).trimmed();
        if (!errors.isEmpty())
            qWarning("connecting as another user: %s", qPrintable(errors));
        return QString::fromLatin1(python.readAllStandardOutput()).trimmed();
    };
    QCOMPARE(connectAsNobody(), QStringLiteral("refused"));

    const QStringList folders = {TestEnvironment::root(), TestEnvironment::path(QStringLiteral("run")),
                                 TestEnvironment::runtimeFolder()};
    // The primary may still be starting and tighten its folder again (as it
    // should): then the folder is opened up once more and the try repeated.
    QString answer;
    for (int attempt = 0; attempt < 10; ++attempt) {
        for (const QString &folder : folders)
            ::chmod(folder.toUtf8().constData(), 0711);
        ::chmod(socketPath().toUtf8().constData(), 0777);
        answer = connectAsNobody();
        struct stat runtimeStat {};
        ::stat(TestEnvironment::runtimeFolder().toUtf8().constData(), &runtimeStat);
        if (answer != QLatin1String("refused") || (runtimeStat.st_mode & 0777) == 0711)
            break;
        QTest::qWait(300);
    }
    for (const QString &folder : folders)
        ::chmod(folder.toUtf8().constData(), 0700);
    QCOMPARE(answer, QStringLiteral("sent"));
    QTest::qWait(1500);
    QVERIFY(!recentFilesName(file));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(TestEnvironment::runtimeFolder() + QStringLiteral("Trellan.trc"))
                                 .contains("Refused a single-instance connection of another user"),
                             5000);
}

void InstanceTest::urlOnlyStartEndsByItself_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("serverAnswers");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("stored");
    const QString grammars = QStringLiteral("/Grammars/records.grammar");
    const QString scripts = QStringLiteral("/Scripts/records.script");
    QTest::newRow("grammar, nobody listens on the grammar site")
        << "grammar" << "records.grammar" << false << "Grammar couldn't be downloaded from " << grammars;
    QTest::newRow("grammar, the grammar site answers an error without TLS")
        << "grammar" << "records.grammar" << true << "Grammar couldn't be downloaded from " << grammars;
    QTest::newRow("script, nobody listens")
        << "vardexascript" << "records.script" << false << "Script couldn't be downloaded from " << scripts;
    QTest::newRow("script, the site answers an error without TLS")
        << "vardexascript" << "records.script" << true << "Script couldn't be downloaded from " << scripts;
}

// The grammar site is the one configured, so nothing is asked; the download
// fails; with no window and no tray, the notice goes to standard error, and
// the process keeps it up for its three seconds and ends by itself with 1, so
// that a calling script can tell, leaving nothing stored and no socket or
// lock behind.  The trace calls the failed download an error; the grammar
// site's catalogue, which failed too, is only missing: no error.
void InstanceTest::urlOnlyStartEndsByItself()
{
    QFETCH(QString, scheme);
    QFETCH(QString, name);
    QFETCH(bool, serverAnswers);
    QFETCH(QString, notice);
    QFETCH(QString, stored);
    QTcpServer server;
    QString site = QStringLiteral("127.0.0.1:1");
    int connections = 0;
    if (serverAnswers) {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            }
        });
        site = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    }
    const QString remote = QStringLiteral("https://") + site + QLatin1Char('/') + name;
    QProcess process;
    QProcessEnvironment environment = programEnvironment();
    environment.insert(QStringLiteral("TRELLAN_GRAMMAR_SITE"), QStringLiteral("https://") + site);
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(TRELLAN_PROGRAM), {scheme + QStringLiteral("://") + site + QLatin1Char('/') + name});
    QVERIFY(process.waitForStarted());
    // The event loop runs meanwhile, so that the server here answers.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 30000);
    const qint64 ms = timer.elapsed();
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("Trellan: ") + notice + remote + QStringLiteral(" (")), qPrintable(errors));
    QVERIFY2(ms >= 3000, qPrintable(QString::number(ms)));
    const bool grammar = scheme == QLatin1String("grammar");
    // It did ask the site: for a grammar, its catalogue too.
    QVERIFY(!serverAnswers || connections >= (grammar ? 2 : 1));
    const QString trace = QString::fromUtf8(readFile(TestEnvironment::runtimeFolder() + QStringLiteral("Trellan.trc")));
    QVERIFY2(trace.contains(QStringLiteral("FATAL Download of '%1' failed").arg(remote)), qPrintable(trace));
    const QRegularExpression catalogueError(QStringLiteral("FATAL.*formats\\.xml"));
    QVERIFY2(!catalogueError.match(trace).hasMatch(), qPrintable(trace));
    QVERIFY(!QFile::exists(TestEnvironment::dataFolder() + stored));
    QVERIFY(!QFileInfo::exists(socketPath()));
    QVERIFY(!QFileInfo::exists(lockPath()));
}

// Names like Qt's options are files, in the later start too: it hands them
// over, made absolute, and the running instance opens them.
void InstanceTest::optionLikeNamesAreHandedOver()
{
    startPrimary();
    const QString folder = TestEnvironment::path(QStringLiteral("options"));
    QDir().mkpath(folder);
    for (const QString &name : {QStringLiteral("-reverse"), QStringLiteral("-platform")})
        writeFile(folder + QLatin1Char('/') + name, "x");
    const Result result =
        runTrellan({QStringLiteral("-reverse"), QStringLiteral("--"), QStringLiteral("-platform")}, folder);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.errors.isEmpty(), qPrintable(result.errors));
    QTRY_VERIFY_WITH_TIMEOUT(recentFilesName(folder + QStringLiteral("/-reverse")) &&
                                 recentFilesName(folder + QStringLiteral("/-platform")),
                             10000);
}

// Without a session runtime folder, another user who made trellan-<uid> in
// the temporary folder first (or a link there) does not stop the program:
// it takes a folder of its own with a random name, and a later start finds
// the same one.
void InstanceTest::sharedFolderTakenByAnother()
{
    const QString base = TestEnvironment::path(QStringLiteral("shared-tmp"));
    QDir(base).removeRecursively();
    QVERIFY(QDir().mkpath(base));
    const QString taken = base + QStringLiteral("/trellan-") + QString::number(::geteuid());
    if (::geteuid() == 0) {
        QCOMPARE(::mkdir(taken.toUtf8().constData(), 0777), 0);
        QCOMPARE(::chmod(taken.toUtf8().constData(), 0777), 0);
        QCOMPARE(::chown(taken.toUtf8().constData(), 65534, 65534), 0);
    } else {
        QVERIFY(QDir().mkpath(base + QStringLiteral("/elsewhere")));
        QCOMPARE(::symlink((base + QStringLiteral("/elsewhere")).toUtf8().constData(), taken.toUtf8().constData()), 0);
    }
    QProcessEnvironment environment = programEnvironment();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("TMPDIR"), base);
    startPrimary(environment);
    QString own;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QStringList found = QDir(base).entryList({QStringLiteral("trellan-*-*")}, QDir::Dirs | QDir::Hidden);
            own = found.size() == 1 ? base + QLatin1Char('/') + found.first() : QString();
            return !own.isEmpty() && QFileInfo::exists(own + QLatin1Char('/') + kSocketName);
        }(),
        15000);
    QCOMPARE(m_primary->state(), QProcess::Running);
    struct stat folderStat {};
    QCOMPARE(::lstat(own.toUtf8().constData(), &folderStat), 0);
    QVERIFY(S_ISDIR(folderStat.st_mode));
    QCOMPARE(folderStat.st_mode & 0777, mode_t(0700));
    QCOMPARE(folderStat.st_uid, ::geteuid());
    QVERIFY(QDir(taken).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());

    const QString file = TestEnvironment::path(QStringLiteral("through-own-folder.bin"));
    writeFile(file, "x");
    const Result result = runTrellan({file}, QString(), 15000, environment);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(!result.errors.contains(QStringLiteral("cannot start")), qPrintable(result.errors));
    QTRY_VERIFY_WITH_TIMEOUT(recentFilesName(file), 10000);
    m_primary->kill();
    m_primary->waitForFinished();
    QDir(base).removeRecursively();
}

TRELLAN_APP_TEST_MAIN(InstanceTest)
#include "test_instance.moc"
