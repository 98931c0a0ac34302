// A script's Grammar.writeToFile saves as the grammar editor's Save does,
// through the save the windows use: a symbolic link is written through to
// its target and stays a link, a file of several names keeps them all (no
// one is there to ask, so the bytes go into the file itself), a file of
// another owner keeps its owner, a name of 248 bytes is saved, and a grammar
// that cannot be written raises, in Lua as in Python.
#include "AppTestSupport.h"

#include "LeaseHolder.h"

#include "log.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kGrammar = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"Old\" "
                            "start=\"S\"><structures><structure name=\"S\"><number name=\"n\" type=\"integer\" "
                            "length=\"1\"/></structure></structures></grammar></tgrm>\n";

// Reads the grammar at source, renames it "Saved" and writes it to target;
// "ok" or "error: <what was raised>" into outcome.
QString scriptFor(const QString &language, const QString &source, const QString &target, const QString &outcome)
{
    if (language == QLatin1String("Lua"))
        return QStringLiteral("local g = ostrix.Grammar(nil)\n"
                              "g:readFromFile([[%1]])\n"
                              "g:setName('Saved')\n"
                              "local ok, err = pcall(function() g:writeToFile([[%2]]) end)\n"
                              "local f = io.open([[%3]], 'w')\n"
                              "f:write(ok and 'ok' or ('error: ' .. tostring(err)))\n"
                              "f:close()\n")
            .arg(source, target, outcome);
    return QStringLiteral("import ostrix\n"
                          "g = ostrix.Grammar(None)\n"
                          "g.readFromFile('%1')\n"
                          "g.setName('Saved')\n"
                          "try:\n"
                          "    g.writeToFile('%2')\n"
                          "    said = 'ok'\n"
                          "except OSError as e:\n"
                          "    said = 'error: ' + str(e)\n"
                          "with open('%3', 'w') as f:\n"
                          "    f.write(said)\n")
        .arg(source, target, outcome);
}

RC runScript(const QString &language, const QString &text)
{
    const SCRIPT_LANGUAGE kind = language == QLatin1String("Lua") ? SCRIPT_LANGUAGE_LUA : SCRIPT_LANGUAGE_PYTHON;
    ScriptEngine *engine = nullptr;
    Script *script = nullptr;
    HSTRING source = nullptr;
    Log *log = nullptr;
    LogSrc *logSource = nullptr;
    RC rc = LogCreate(&log);
    if (!rc)
        rc = LogSrcCreate(&logSource);
    if (!rc)
        rc = LogAttachSrc(log, logSource);
    if (!rc)
        rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_MODE_APPLICATION, kind, logSource, nullptr);
    if (!rc)
        rc = ScriptCreate(&script);
    if (!rc)
        rc = ScriptSetLanguage(script, kind);
    if (!rc)
        rc = StringCreateFromUtf8String(&source, nullptr, text.toUtf8().constData());
    if (!rc)
        rc = ScriptSetSource(script, source);
    if (!rc)
        rc = ScriptEngineLoadScript(engine, script);
    if (!rc)
        rc = ScriptEngineRun(engine);
    if (source)
        StringDestroy(source);
    if (script)
        ScriptDestroy(script);
    if (engine)
        ScriptEngineDestroy(engine);
    if (logSource)
        LogSrcDestroy(logSource);
    if (log)
        LogDestroy(log);
    return rc;
}

struct stat statOf(const QString &path, bool follow = true)
{
    struct stat status {};
    const QByteArray local = QFile::encodeName(path);
    if ((follow ? ::stat(local.constData(), &status) : ::lstat(local.constData(), &status)) != 0)
        status.st_ino = 0;
    return status;
}

bool saved(const QString &path) { return readFile(path).contains("name=\"Saved\""); }

} // namespace

class ScriptGrammarSaveTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCOMPARE(ScriptingInitialize(), RC_SUCCESS);
    }

    void writeToFile_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("target");
        for (const char *language : {"Lua", "Python"})
            for (const char *target :
                 {"symbolic link", "hard link", "another owner", "long name", "no folder", "hard link, leased"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(language), QLatin1String(target))))
                    << QString::fromLatin1(language) << QString::fromLatin1(target);
    }

    void writeToFile()
    {
        QFETCH(QString, language);
        QFETCH(QString, target);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString source = dir.filePath(QStringLiteral("source.grammar"));
        const QString outcome = dir.filePath(QStringLiteral("outcome"));
        writeFile(source, kGrammar);
        const QString real = dir.filePath(QStringLiteral("real.grammar"));
        writeFile(real, kGrammar);
        QString path;
        if (target == QLatin1String("symbolic link")) {
            path = dir.filePath(QStringLiteral("link.grammar"));
            QVERIFY(QFile::link(QStringLiteral("real.grammar"), path));
        } else if (target.startsWith(QLatin1String("hard link"))) {
            path = dir.filePath(QStringLiteral("other.grammar"));
            QCOMPARE(::link(QFile::encodeName(real).constData(), QFile::encodeName(path).constData()), 0);
        } else if (target == QLatin1String("another owner")) {
            if (::geteuid() != 0)
                QSKIP("giving a file to another owner takes root");
            path = real;
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        } else if (target == QLatin1String("long name")) {
            path = dir.filePath(QString(240, QLatin1Char('g')) + QStringLiteral(".grammar"));
        } else {
            path = dir.filePath(QStringLiteral("missing/x.grammar"));
        }
        const struct stat before = statOf(real);
        // Another program's read lease holds back the open a write in place
        // needs.  Nobody could cancel a wait in a script, which the system
        // would stretch to its lease-break-time: the save fails at once,
        // the lease still held, and the file stays as it was.
        std::unique_ptr<LeaseHolder> lease;
        if (target == QLatin1String("hard link, leased")) {
            lease = std::make_unique<LeaseHolder>(real, F_RDLCK);
            if (!lease->held())
                QSKIP("no lease can be taken on a file here");
        }
        const RC rc = runScript(language, scriptFor(language, source, path, outcome));
        QVERIFY2(rc == RC_SUCCESS, qPrintable(QString::number(rc)));
        const QString said = QString::fromUtf8(readFile(outcome));
        if (lease) {
            QVERIFY2(said.startsWith(QLatin1String("error: ")), qPrintable(said));
            QVERIFY(lease->stillHeld());
            lease.reset();
            QCOMPARE(readFile(real), QByteArray(kGrammar));
            QCOMPARE(statOf(real).st_ino, before.st_ino);
            // nothing of the save is left beside the file
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 4);
            return;
        }
        if (target == QLatin1String("no folder")) {
            QVERIFY2(said.startsWith(QLatin1String("error: ")), qPrintable(said));
            QVERIFY2(said.contains(path), qPrintable(said));
            QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QCOMPARE(said, QStringLiteral("ok"));
        QVERIFY(saved(path));
        if (target == QLatin1String("symbolic link")) {
            QVERIFY(S_ISLNK(statOf(path, false).st_mode));
            QCOMPARE(QFile::symLinkTarget(path), real);
            QVERIFY(saved(real));
        } else if (target == QLatin1String("hard link")) {
            const struct stat after = statOf(real);
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_nlink, nlink_t(2));
            QCOMPARE(statOf(path).st_ino, before.st_ino);
            QVERIFY(saved(real));
        } else if (target == QLatin1String("another owner")) {
            const struct stat after = statOf(path);
            QCOMPARE(after.st_uid, uid_t(65534));
            QCOMPARE(after.st_gid, gid_t(65534));
        } else {
            QCOMPARE(QFileInfo(path).fileName().toUtf8().size(), 248);
        }
        // nothing of the save is left beside the file
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(),
                 target == QLatin1String("another owner") ? 3 : 4);
    }
};

TRELLAN_APP_TEST_MAIN(ScriptGrammarSaveTest)
#include "test_script_grammar_save.moc"
