// A later start of the real program while this process runs as the first
// instance: it hands its file over and leaves the running instance's trace
// file, lock and socket as they were.  The trace file is the running
// instance's record of what failed; a later start that deleted it would lose
// that record for good (the running instance goes on writing to the deleted
// file, where nobody can read it).
#include "AppFixture.h"

#include "trace.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Identity {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const Identity &o) const { return exists == o.exists && device == o.device && inode == o.inode; }
};

Identity identityOf(const QString &path)
{
    Identity identity;
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0)
        identity = Identity{true, quint64(status.st_dev), quint64(status.st_ino)};
    return identity;
}

// The trace files this process has open that were deleted.
QStringList deletedTraceFiles()
{
    QStringList deleted;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &fd : fds) {
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
        if (target.endsWith(QStringLiteral(TRACE_FILE_NAME " (deleted)")))
            deleted << target;
    }
    return deleted;
}

} // namespace

class SecondStartTest : public QObject {
    Q_OBJECT
private slots:
    void leavesTheRunningInstancesFilesAlone();
};

void SecondStartTest::leavesTheRunningInstancesFilesAlone()
{
    App app;
    QVERIFY(!app.application->isSecondaryInstance());
    const QString folder = TestEnvironment::runtimeFolder();
    const QString trace = folder + QStringLiteral(TRACE_FILE_NAME);
    const QString lock = folder + QStringLiteral("Ostrix_Trellan_lock_file");
    const QString socket = folder + QStringLiteral("Ostrix_Trellan_local_server");
    TRACE_ERROR("%s", "written by the running instance");
    QVERIFY(readFile(trace).contains("written by the running instance"));
    const Identity traceBefore = identityOf(trace);
    const Identity lockBefore = identityOf(lock);
    const Identity socketBefore = identityOf(socket);
    QVERIFY(traceBefore.exists && lockBefore.exists && socketBefore.exists);

    const QString file = TestEnvironment::path(QStringLiteral("handed-over.bin"));
    writeFile(file, "handed over");
    QProcess later;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    later.setProcessEnvironment(environment);
    later.start(QStringLiteral(TRELLAN_PROGRAM), {file});
    QVERIFY(later.waitForStarted());
    // This process serves the hand-over while the later start waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(later.state() == QProcess::NotRunning, 15000);
    QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    QCOMPARE(later.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(app.controller()->referenceDocuments().size(), 1, 10000);

    QCOMPARE(identityOf(trace), traceBefore);
    QCOMPARE(identityOf(lock), lockBefore);
    QCOMPARE(identityOf(socket), socketBefore);
    QCOMPARE(deletedTraceFiles(), QStringList());
    TRACE_ERROR("%s", "still written where it can be read");
    const QByteArray written = readFile(trace);
    QVERIFY(written.contains("written by the running instance"));
    QVERIFY(written.contains("still written where it can be read"));
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(SecondStartTest)
#include "test_secondstart.moc"
