// Where Trellan keeps the user's settings and recent files: under the XDG
// folders, whether or not the registry store says it is installed, and
// nothing beside the program, so that a program in a folder the user cannot
// write works; beside the program only in a copy marked portable by the file
// "Trellan.portable" there.  The first-run window shows at the first start
// only.  Real trellan processes run from copies of the program in their own
// folders.
#include "AppFixture.h"

#include "Application/StartWindows.h"
#include "Preferences/TrellanPreferences.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

namespace {

QString configFile() { return TestEnvironment::path(QStringLiteral("config/Ostrix/Trellan.conf")); }
QString recentFile() { return TestEnvironment::dataFolder() + QStringLiteral("/RecentFiles.txt"); }

// A copy of the program in a folder of its own, optionally marked portable.
QString copyOfTheProgram(const QString &name, bool portable)
{
    const QString folder = TestEnvironment::path(name);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const QString program = folder + QStringLiteral("/trellan");
    if (!QFile::copy(QStringLiteral(TRELLAN_PROGRAM), program))
        return QString();
    if (portable)
        writeFile(folder + QStringLiteral("/Trellan.portable"), QByteArray());
    return program;
}

// Starts the program without arguments (its first start: the first-run
// window) until the settings and the recent-files list are on disk.
bool startUntilStored(const QString &program, const QString &settings, const QString &recent)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(program, QStringList());
    if (!process.waitForStarted())
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && !(QFileInfo::exists(settings) && QFileInfo::exists(recent)))
        QTest::qWait(50);
    process.kill();
    process.waitForFinished();
    return QFileInfo::exists(settings) && QFileInfo::exists(recent);
}

QStringList filesBeside(const QString &program)
{
    return QDir(QFileInfo(program).absolutePath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

class StorageTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        TestEnvironment::clearUserState();
        QFile::remove(configFile());
    }

    // No registry key, as nothing ever made one: the settings and the list
    // still go to the XDG folders, and nothing beside the program.
    void userFoldersWithoutTheInstalledMark()
    {
        TestEnvironment::setInstalled(false);
        // The program's own path: there is no application object yet to ask.
        const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        const QStringList before = filesBeside(program);
        {
            App app;
            QVERIFY(!TrellanApplication::isPortable());
            TrellanPreferences::instance()->setBytesPerColumn(8);
            TrellanPreferences::instance()->sync();
            QCOMPARE(TrellanPreferences::instance()->settings()->fileName(), configFile());
            app.controller()->addRecentFile(QCoreApplication::applicationFilePath());
        }
        QCOMPARE(QSettings(configFile(), QSettings::IniFormat).value(QStringLiteral("BytesPerColumn")).toInt(), 8);
        QVERIFY(readFile(recentFile()).contains(program.toUtf8()));
        QCOMPARE(filesBeside(program), before);
        TestEnvironment::setInstalled(true);
    }

    // The first start shows the first-run window, the next ones the welcome
    // window, though no file was opened in between.
    void firstRunWindowOnce()
    {
        {
            App app;
            QVERIFY(app.application->firstRunWindow() && app.application->firstRunWindow()->isVisible());
        }
        for (int start = 0; start < 2; ++start) {
            App app;
            QVERIFY(!app.application->firstRunWindow());
            QVERIFY(app.application->welcomeWindow() && app.application->welcomeWindow()->isVisible());
        }
    }

    void realProgram_data()
    {
        QTest::addColumn<bool>("portable");
        QTest::newRow("unmarked copy") << false;
        QTest::newRow("marked portable") << true;
    }
    void realProgram()
    {
        QFETCH(bool, portable);
        const QString program = copyOfTheProgram(portable ? "portable-copy" : "plain-copy", portable);
        QVERIFY(!program.isEmpty());
        const QString folder = QFileInfo(program).absolutePath();
        const QString settings = portable ? folder + QStringLiteral("/Trellan.ini") : configFile();
        const QString recent = portable ? folder + QStringLiteral("/RecentFiles.txt") : recentFile();
        QVERIFY(startUntilStored(program, settings, recent));
        if (portable) {
            QVERIFY(!QFileInfo::exists(configFile()));
            QVERIFY(!QFileInfo::exists(recentFile()));
        } else {
            QCOMPARE(filesBeside(program), QStringList{QStringLiteral("trellan")});
        }
        // The fixed-pitch font chosen at the first start is stored.
        QVERIFY(QSettings(settings, QSettings::IniFormat).contains(QStringLiteral("HexEditorFont")));
    }

    // A portable copy in a folder the user cannot write keeps its settings
    // in the user's folders.
    void markedCopyInAFolderTheUserCannotWrite()
    {
        TRELLAN_TEST_AS_ORDINARY_USER();
        const QString folder = TestEnvironment::path(QStringLiteral("read-only-copy"));
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/Trellan.portable"), QByteArray());
        QCOMPARE(TrellanApplication::portableFolder(folder), QFileInfo(folder).absoluteFilePath());
        QVERIFY(TrellanApplication::portableFolder(TestEnvironment::path(QStringLiteral("unmarked"))).isEmpty());
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        QCOMPARE(TrellanApplication::portableFolder(folder), QString());
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(StorageTest)
#include "test_storage.moc"
