// Script links and downloaded scripts, end to end in the application: a
// script link handed over by a later start (the real program) before the
// running one listed its Scripts folder lists each script once and brings
// nothing down.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"
#include "TrellanDocument/DocumentSeams.h"

#include "qoscript.h"
#include "scripts.h"

#include <QDir>
#include <QProcess>
#include <QTreeWidgetItem>
#include <QtTest>

namespace {

QByteArray scriptDocument(const QString &name, const QString &type, const QString &source)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script name=\"%1\" type=\"%2\">"
                          "<source language=\"Lua\"><![CDATA[%3]]></source></script>\n")
        .arg(name, type, source)
        .toUtf8();
}

ScriptEditor *editorOf(App &app) { return qobject_cast<ScriptEditor *>(app.application->scriptEditor()); }

// The names of the scripts listed under an entry, in the tree's order.
QStringList listedUnder(QTreeWidgetItem *entry)
{
    QStringList names;
    for (int c = 0; entry && c < entry->childCount(); ++c)
        for (int i = 0; i < entry->child(c)->childCount(); ++i)
            names << entry->child(c)->child(i)->text(0);
    return names;
}

QStringList collectionNames(ScriptCollection *collection)
{
    QStringList names;
    uint32_t count = 0;
    if (!collection || ScriptCollectionQueryScriptCount(collection, &count))
        return {QStringLiteral("(no collection)")};
    for (uint32_t i = 0; i < count; ++i) {
        HSCRIPT script = nullptr;
        HSTRING name = nullptr;
        if (ScriptCollectionQueryScriptByIndex(collection, int32_t(i), &script) || ScriptQueryName(script, &name))
            return {QStringLiteral("(unreadable)")};
        names << QOstrixString(name).text();
    }
    return names;
}

// A later start of the program hands the argument over to this one (the
// primary), whose event loop runs meanwhile; its exit code.
int handOver(const QString &argument)
{
    QProcess later;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    later.setProcessEnvironment(environment);
    later.start(QStringLiteral(TRELLAN_PROGRAM), {argument});
    if (!later.waitForStarted() || !QTest::qWaitFor([&] { return later.state() == QProcess::NotRunning; }, 30000))
        return -1;
    return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -2;
}

} // namespace

class ScriptLinksTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void aLinkHandedOverBeforeTheScanListsEachScriptOnce();
};

void ScriptLinksTest::init()
{
    QDir(TestEnvironment::dataFolder() + QStringLiteral("/Scripts")).removeRecursively();
    for (const char *record : {"/DownloadedGrammars.ini", "/Downloads.ledger", "/Downloads.ledger.lock"})
        QFile::remove(TestEnvironment::dataFolder() + QLatin1String(record));
}

// The running copy has not listed its Scripts folder when the link comes
// (no window asked for the global scripts yet): the script is listed once,
// beside the user's own of its type, in the editor and in the collection
// documents read, and the copy runs on.
void ScriptLinksTest::aLinkHandedOverBeforeTheScanListsEachScriptOnce()
{
    const QDir scripts = ScriptManager::instance()->scriptsFolder();
    writeFile(scripts.absoluteFilePath(QStringLiteral("own.script")),
              scriptDocument(QStringLiteral("Own"), QStringLiteral("Generic"), QStringLiteral("local own = 1")));
    App app;
    TestServers servers;
    QVERIFY(servers.start());
    servers.trusted->routeFile(
        QStringLiteral("/s/linked.script"),
        scriptDocument(QStringLiteral("Linked"), QStringLiteral("Generic"), QStringLiteral("local linked = 1")));
    ScriptEditor *editor = editorOf(app);
    QVERIFY(editor);
    QCOMPARE(listedUnder(editor->globalItem()), QStringList());

    const QString stored = scripts.absoluteFilePath(QStringLiteral("linked.script"));
    const QUrl link = servers.trusted->url(QStringLiteral("/s/linked.script"));
    QCOMPARE(handOver(QStringLiteral("vardexascript://127.0.0.1:%1/s/linked.script").arg(link.port())), 0);
    // The running copy takes the message once the later start has gone.
    QTRY_VERIFY(DownloadManager::instance()->pendingCount() > 0 || QFileInfo::exists(stored));
    QVERIFY(waitForDownloads());
    QVERIFY(QFileInfo::exists(stored));
    QStringList listed = listedUnder(editor->globalItem());
    listed.sort();
    QCOMPARE(listed, QStringList({QStringLiteral("Linked"), QStringLiteral("Own")}));
    QStringList offered = collectionNames(editor->scriptCollection(SCRIPT_TYPE_GENERIC));
    offered.sort();
    QCOMPARE(offered, QStringList({QStringLiteral("Linked"), QStringLiteral("Own")}));
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptLinksTest)
#include "test_scriptlinks.moc"
