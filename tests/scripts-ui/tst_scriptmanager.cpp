// The script manager: the Scripts folder, and scripts downloaded through a
// script URL, fetched from a server of the test's own.  A downloaded script
// is stored under a safe name and listed, never run; the overwrite question;
// downloads that store nothing.
#include "AppTestSupport.h"
#include "HttpsTestServer.h"
#include "scriptsuitest.h"

#include "Application/DownloadManager.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"
#include "ui_ScriptEditor.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

namespace {

QDir scriptsFolder() { return ScriptManager::instance()->scriptsFolder(); }

// Hidden files are listed too, so a download stored under a name with a leading dot would still be
// counted. Sorting by name keeps comparisons with a fixed list stable.
QStringList scriptFiles() { return scriptsFolder().entryList(QDir::Files | QDir::Hidden, QDir::Name); }

// The source goes in as CDATA, so it may hold < and & but not ]]>; name and language go in
// unescaped. The three-string arg() fills all places in one pass, so a %1 still in the source
// would stay there: callers fill in their paths first.
QByteArray scriptDocument(const QString &name, const QString &language, const QString &source)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script name=\"%1\" type=\"Generic\">"
                          "<source language=\"%2\"><![CDATA[%3]]></source></script>\n")
        .arg(name, language, source)
        .toUtf8();
}

} // namespace

// One server serves all tests and its routes stay from one test to the next, so each test uses
// paths of its own. init() runs before each test and each data row. m_certificates is declared
// before m_server, which is built from it, and so is destroyed after it.
class ScriptManagerTest : public QObject
{
    Q_OBJECT
private:
    TestCertificates m_certificates;
    std::unique_ptr<HttpsTestServer> m_server;
    QTemporaryDir m_markers;

    // Starts the download and waits for its end: the stored path, or empty.
    QString download(const QString &path)
    {
        ScriptManager *manager = ScriptManager::instance();
        // Both spies are set up before the download starts, so an end signalled early, even from
        // inside downloadScript(), is not missed.
        QSignalSpy stored(manager, &ScriptManager::downloadedScript);
        QSignalSpy notStored(manager, &ScriptManager::scriptNotStored);
        if (!manager->downloadScript(m_server->url(path), manager))
            return QString();
        // Either signal ends the wait. After ten seconds the result is a text that is neither
        // empty nor a stored path, so a hanging download cannot pass for a refused one.
        if (!QTest::qWaitFor([&] { return stored.count() + notStored.count() > 0; }, 10000))
            return QStringLiteral("(no end)");
        return stored.isEmpty() ? QString() : stored.first().first().toString();
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(ScriptingInitialize(), RC_SUCCESS);
        m_server = std::make_unique<HttpsTestServer>(m_certificates, HttpsTestServer::PlainHttp);
        QVERIFY(m_server->start());
    }

    void init()
    {
        scriptsFolder().removeRecursively();
        // The result is dropped: the folder is asked for again for what the manager does on being
        // asked, now that it has been deleted.
        scriptsFolder();
        ModalAnswerer::clear();
        // No is the standing answer, so an unexpected overwrite question does not get a Yes; tests
        // that want the overwrite set Yes themselves.
        ModalAnswerer::setAnswer(QMessageBox::No);
    }

    // Scripts that would leave a mark if they ran: stored, listed, offered,
    // and not run.
    void storedNeverRun()
    {
        const QString luaMark = m_markers.filePath(QStringLiteral("lua-ran"));
        const QString pythonMark = m_markers.filePath(QStringLiteral("python-ran"));
        // This address has no extension and the file is stored as mark.script; the next one
        // already ends in .script and keeps its name. The stored name comes from the address, not
        // from the document, whose "mark python" ends up in mark.py.script.
        m_server->routeFile(QStringLiteral("/s/mark"),
                            scriptDocument(QStringLiteral("mark"), QStringLiteral("Lua"),
                                           QStringLiteral("io.open('%1', 'w'):write('ran')\n").arg(luaMark)));
        m_server->routeFile(QStringLiteral("/s/mark.py.script"),
                            scriptDocument(QStringLiteral("mark python"), QStringLiteral("Python"),
                                           QStringLiteral("open('%1', 'w').write('ran')\n").arg(pythonMark)));
        ScriptEditor editor;
        editor.show();
        QSignalSpy notStored(ScriptManager::instance(), &ScriptManager::scriptNotStored);

        const QString lua = download(QStringLiteral("/s/mark"));
        QCOMPARE(lua, scriptsFolder().filePath(QStringLiteral("mark.script")));
        const QString python = download(QStringLiteral("/s/mark.py.script"));
        QCOMPARE(python, scriptsFolder().filePath(QStringLiteral("mark.py.script")));
        QCOMPARE(readFile(python), scriptDocument(QStringLiteral("mark python"), QStringLiteral("Python"),
                                                  QStringLiteral("open('%1', 'w').write('ran')\n").arg(pythonMark)));
        editor.slotScriptAdded(lua);
        editor.slotScriptAdded(python);
        // Downloads, listed apart from the user's own.
        QCOMPARE(editor.globalItem()->childCount(), 0);
        QTreeWidgetItem *generic = editor.downloadedItem()->child(0);
        QVERIFY(generic);
        QCOMPARE(generic->childCount(), 2);
        uint32_t offered = 0;
        ScriptCollectionQueryScriptCount(editor.scriptCollection(SCRIPT_TYPE_GENERIC), &offered);
        QCOMPARE(offered, 2u);
        editor.form()->treeWidgetScripts->setCurrentItem(generic->child(0));
        editor.form()->treeWidgetScripts->setCurrentItem(generic->child(1));
        // Absence cannot be waited for, so the event loop gets 100 ms in which a queued run could
        // still leave its mark.
        QTest::qWait(100);
        QVERIFY(!QFileInfo::exists(luaMark));
        QVERIFY(!QFileInfo::exists(pythonMark));
        QCOMPARE(notStored.count(), 0);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        // The body is a valid script here, so the refusal has to come from the missing file name.
        QTest::newRow("no file name") << "/s/" << scriptDocument("x", "Lua", "print(1)");
        QTest::newRow("not a script document") << "/s/page.script" << QByteArray("<html><body>hello</body></html>");
        // An empty body means no route: refused() then leaves the path unknown to the server.
        QTest::newRow("not found") << "/s/missing.script" << QByteArray();
    }

    void refused()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        if (!body.isEmpty())
            m_server->routeFile(path, body);
        QSignalSpy notStored(ScriptManager::instance(), &ScriptManager::scriptNotStored);
        QCOMPARE(download(path), QString());
        // An empty path alone could also mean a download that never started; the signal count
        // shows that the refusal was reported, and once only.
        QCOMPARE(notStored.count(), 1);
        QCOMPARE(scriptFiles(), QStringList());
    }

    // Redirects are followed within the site the address names, and refused
    // to any other (another port is another site), as for grammars.
    void redirectsStayOnTheSite()
    {
        HttpsTestServer other(m_certificates, HttpsTestServer::PlainHttp);
        QVERIFY(other.start());
        other.routeFile(QStringLiteral("/s/there.script"), scriptDocument("there", "Lua", "print(1)"));
        m_server->routeRedirect(QStringLiteral("/s/away.script"), other.url(QStringLiteral("/s/there.script")));
        m_server->routeFile(QStringLiteral("/s/here.script"), scriptDocument("here", "Lua", "print(1)"));
        m_server->routeRedirect(QStringLiteral("/s/moved.script"), m_server->url(QStringLiteral("/s/here.script")));

        QSignalSpy notStored(ScriptManager::instance(), &ScriptManager::scriptNotStored);
        QCOMPARE(download(QStringLiteral("/s/away.script")), QString());
        // No request reached the other server: the redirect is refused before it is followed, not
        // after the file has been fetched.
        QCOMPARE(other.requests(QStringLiteral("/s/there.script")), 0);
        QCOMPARE(notStored.count(), 1);
        QVERIFY2(notStored.first().at(1).toString().contains(QLatin1String("another site")),
                 qPrintable(notStored.first().at(1).toString()));
        QCOMPARE(scriptFiles(), QStringList());

        // The stored name comes from the address asked for, moved.script, not from here.script
        // where the redirect leads.
        QCOMPARE(download(QStringLiteral("/s/moved.script")), scriptsFolder().filePath(QStringLiteral("moved.script")));
        QCOMPARE(scriptFiles(), QStringList{QStringLiteral("moved.script")});
    }

    // Whatever the address says, the file lands in the Scripts folder under a safe name.
    void safeNames()
    {
        // Decoded, the last part of the address is ../../.evil and a line feed: two steps up, a
        // hidden name and a control character in one.
        m_server->routeFile(QStringLiteral("/s/..%2F..%2F.evil%0A"), scriptDocument("e", "Lua", "print(1)"));
        const QString stored = download(QStringLiteral("/s/..%2F..%2F.evil%0A"));
        QVERIFY(!stored.isEmpty());
        QCOMPARE(QFileInfo(stored).absolutePath(), scriptsFolder().absolutePath());
        QCOMPARE(scriptFiles().size(), 1);
        const QString name = scriptFiles().first();
        // The exact name is left open; what counts is no leading dot, no double dot, no line feed,
        // and the .script ending that the address lacks.
        QVERIFY2(!name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1String("..")) &&
                     !name.contains(QLatin1Char('\n')) && name.endsWith(QLatin1String(".script")),
                 qPrintable(name));
    }

    void overwriteQuestion()
    {
        const QString target = scriptsFolder().filePath(QStringLiteral("same.script"));
        const QByteArray old = scriptDocument("old", "Lua", "print('old')");
        const QByteArray fresh = scriptDocument("new", "Lua", "print('new')");
        writeFile(target, old);
        m_server->routeFile(QStringLiteral("/s/same.script"), fresh);

        ModalAnswerer::setAnswer(QMessageBox::No);
        QCOMPARE(download(QStringLiteral("/s/same.script")), QString());
        // Comparing with a list of one text also shows that the question came once; the text names
        // the full path of the file at stake.
        QCOMPARE(ModalAnswerer::texts(),
                 QStringList{QStringLiteral("Script already exists: Script '%1' already exists. Do you want to "
                                            "overwrite it?")
                                 .arg(target)});
        QCOMPARE(readFile(target), old);

        ModalAnswerer::setAnswer(QMessageBox::Yes);
        QCOMPARE(download(QStringLiteral("/s/same.script")), target);
        QCOMPARE(readFile(target), fresh);
        QCOMPARE(scriptFiles(), QStringList{QStringLiteral("same.script")});
    }

    // A script stored again over a listed one: the listed script shows the new content.
    void storedAgainUpdatesTheList()
    {
        m_server->routeFile(QStringLiteral("/s/again.script"), scriptDocument("again", "Lua", "print('one')"));
        ScriptEditor editor;
        editor.show();
        editor.slotScriptAdded(download(QStringLiteral("/s/again.script")));
        m_server->routeFile(QStringLiteral("/s/again.script"), scriptDocument("again", "Lua", "print('two')"));
        // With the No from init() the second download would store nothing and return an empty
        // path.
        ModalAnswerer::setAnswer(QMessageBox::Yes);
        editor.slotScriptAdded(download(QStringLiteral("/s/again.script")));
        QTreeWidgetItem *generic = editor.downloadedItem()->child(0);
        QVERIFY(generic);
        // Still one item: the second slotScriptAdded() for the same path updates the listed script
        // instead of adding another.
        QCOMPARE(generic->childCount(), 1);
        editor.form()->treeWidgetScripts->setCurrentItem(generic->child(0));
        QCOMPARE(editor.form()->textEditEditor->toPlainText(), QStringLiteral("print('two')"));
    }
};

TRELLAN_APP_TEST_MAIN(ScriptManagerTest)
#include "tst_scriptmanager.moc"
