// Script links and downloaded scripts, end to end in the application: a
// script link handed over by a later start (the real program) before the
// running one listed its Scripts folder lists each script once and brings
// nothing down; a downloaded script named like one of the user's is listed
// apart, after the user's, and runs only once the user agreed, while the
// user's own runs as it did; a downloaded data type is listed apart in the
// Custom menus too, named so on its custom element's page and, inserted as a
// custom element, asked about before a mapping first runs it, also once the
// grammar is saved and opened again.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/DownloadLedger.h"
#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/GrammarTreeView.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocument.h"

#include "qoscript.h"
#include "scripts.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QtTest>

#include <memory>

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
    void aDownloadedScriptNamedLikeTheUsersIsAskedAndShownApart();
    void aDownloadedDataTypeIsShownApartAndAskedAboutBeforeItMaps();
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
    // Each once: the user's own under Global, the download apart.
    QCOMPARE(listedUnder(editor->globalItem()), QStringList({QStringLiteral("Own")}));
    QCOMPARE(listedUnder(editor->downloadedItem()), QStringList({QStringLiteral("Linked")}));
    QStringList offered = collectionNames(editor->scriptCollection(SCRIPT_TYPE_GENERIC));
    offered.sort();
    QCOMPARE(offered, QStringList({QStringLiteral("Linked"), QStringLiteral("Own")}));
}

namespace {

// The entries of the window's Script menu before "Script Editor", as it
// shows them when it opens ("-" for a separator).
QStringList scriptMenu(QWidget *window)
{
    QMenu *menu = window->findChild<QMenu *>(QStringLiteral("menuScript"));
    if (!menu)
        return {QStringLiteral("(no Script menu)")};
    emit menu->aboutToShow();
    QStringList entries;
    for (QAction *action : menu->actions()) {
        if (action->text() == QLatin1String("Script Editor"))
            break;
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return entries;
}

} // namespace

// A script fetched through a link that is named as one of the user's (its
// file sorting first): listed apart in the editor, after the user's in the
// Script menu, saying where it came from; asked about, naming the address,
// before it runs (a no runs nothing); renamed in the editor it stays a
// download, asked about again.  The user's own, its file unchanged, runs
// without a question throughout.
void ScriptLinksTest::aDownloadedScriptNamedLikeTheUsersIsAskedAndShownApart()
{
    const QString marks = TestEnvironment::path(QStringLiteral("marks"));
    QFile::remove(marks);
    const auto marking = [&](const char *word) {
        return QStringLiteral("local f = io.open('%1', 'a') f:write('%2\\n') f:close()")
            .arg(marks, QLatin1String(word));
    };
    const QDir scripts = ScriptManager::instance()->scriptsFolder();
    const QString own = scripts.absoluteFilePath(QStringLiteral("zz-tidy.script"));
    writeFile(own, scriptDocument(QStringLiteral("Tidy"), QStringLiteral("Generic"), marking("own")));
    const QByteArray ownBytes = readFile(own);
    App app;
    TestServers servers;
    QVERIFY(servers.start());
    servers.trusted->routeFile(
        QStringLiteral("/s/aa-tidy.script"),
        scriptDocument(QStringLiteral("Tidy"), QStringLiteral("Generic"), marking("downloaded")));
    const QUrl link = servers.trusted->url(QStringLiteral("/s/aa-tidy.script"));
    ScriptEditor *editor = editorOf(app);
    QVERIFY(editor);
    QObject context;
    QVERIFY(ScriptManager::instance()->downloadScript(link, &context));
    QVERIFY(waitForDownloads());
    const QString stored = scripts.absoluteFilePath(QStringLiteral("aa-tidy.script"));
    QVERIFY(QFileInfo::exists(stored));
    const std::optional<DownloadLedger::Entry> recorded =
        GrammarManager::instance()->ledger()->state()->written(FileIdentity::of(stored));
    QVERIFY(recorded && recorded->origin == link && recorded->sha256 == sha256Of(stored));

    QVERIFY(editor->scriptCollection(SCRIPT_TYPE_GENERIC));
    QCOMPARE(listedUnder(editor->globalItem()), QStringList({QStringLiteral("Tidy")}));
    QCOMPARE(editor->globalItem()->child(0)->child(0)->data(0, ScriptEditor::RoleFilePath).toString(), own);
    QCOMPARE(listedUnder(editor->downloadedItem()), QStringList({QStringLiteral("Tidy")}));
    QTreeWidget *tree = editor->globalItem()->treeWidget();
    QCOMPARE(tree->indexOfTopLevelItem(editor->downloadedItem()), tree->indexOfTopLevelItem(editor->globalItem()) + 1);
    QTreeWidgetItem *fetched = editor->downloadedItem()->child(0)->child(0);
    QVERIFY2(fetched->toolTip(0).contains(link.toDisplayString()), qPrintable(fetched->toolTip(0)));

    const QString data = TestEnvironment::path(QStringLiteral("data.bin"));
    writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<TrellanDocument *>(app.controller()->openDocument(data, true));
    QVERIFY(document);
    const QString apart = QStringLiteral("Tidy (downloaded from 127.0.0.1)");
    QCOMPARE(scriptMenu(document),
             QStringList({QStringLiteral("Tidy"), QStringLiteral("-"), apart, QStringLiteral("-")}));

    const QString runDownloaded = QStringLiteral("Run downloaded script?");
    const QString question = runDownloaded +
                             QStringLiteral(": The script 'Tidy' (aa-tidy.script) was downloaded from ") +
                             link.toDisplayString() + QStringLiteral(". ");
    struct Choice {
        QString entry;
        QMessageBox::StandardButton answer;
        bool asked;
        QByteArray marked;
    };
    const Choice choices[] = {
        {QStringLiteral("Tidy"), QMessageBox::No, false, "own\n"},
        {apart, QMessageBox::No, true, "own\n"},
        {apart, QMessageBox::Yes, true, "own\ndownloaded\n"},
        {QStringLiteral("Tidy"), QMessageBox::No, false, "own\ndownloaded\nown\n"},
    };
    int chosen = 0;
    for (const Choice &choice : choices) {
        ModalAnswerer::clear();
        ModalAnswerer::setAnswerFor(runDownloaded, choice.answer);
        QVERIFY(chooseScript(document, choice.entry));
        QTest::qWait(200);
        QTRY_COMPARE(readFile(marks), choice.marked);
        const QStringList asked = ModalAnswerer::texts();
        QVERIFY2(choice.asked ? asked.size() == 1 && asked.first().startsWith(question) : asked.isEmpty(),
                 qPrintable(QString::number(chosen) + QLatin1Char(' ') + asked.join(QLatin1Char('\n'))));
        ++chosen;
    }
    QCOMPARE(chosen, 4);

    // Renamed in the editor, the download's file is written anew: a
    // download still, of the same address, and its new contents are asked about.
    fetched->setText(0, QStringLiteral("Tidy 2"));
    QTRY_COMPARE(listedUnder(editor->downloadedItem()), QStringList({QStringLiteral("Tidy 2")}));
    const QString renamed =
        editor->downloadedItem()->child(0)->child(0)->data(0, ScriptEditor::RoleFilePath).toString();
    QVERIFY(renamed != stored && QFileInfo::exists(renamed));
    const std::optional<DownloadLedger::Entry> rewritten =
        GrammarManager::instance()->ledger()->state()->written(FileIdentity::of(renamed));
    QVERIFY(rewritten && rewritten->origin == link);
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(runDownloaded, QMessageBox::No);
    QVERIFY(chooseScript(document, QStringLiteral("Tidy 2 (downloaded from 127.0.0.1)")));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(runDownloaded));
    QTest::qWait(200);
    QCOMPARE(readFile(marks), QByteArray("own\ndownloaded\nown\n"));
    QCOMPARE(listedUnder(editor->globalItem()), QStringList({QStringLiteral("Tidy")}));
    QCOMPARE(readFile(own), ownBytes);
    document->close();
}

namespace {

// The texts of a menu's entries ("-" for a separator).
QStringList entriesOf(QMenu *menu)
{
    QStringList entries;
    for (QAction *action : menu ? menu->actions() : QList<QAction *>())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return entries;
}

QMenu *submenu(QMenu *menu, const QString &title)
{
    for (QAction *action : menu ? menu->actions() : QList<QAction *>())
        if (action->text() == title)
            return action->menu();
    return nullptr;
}

} // namespace

// A downloaded data-type script is listed apart, saying where it came from,
// in the grammar window's Custom menu and in the binary window's Insert >
// Custom, as in the Script menus.  Inserted as a custom element of the
// user's own grammar, it runs in no mapping before the user agreed to it:
// asked before the run (a no maps without the grammar's scripts and says
// so), withheld as well once the grammar is saved and opened again (not
// asked again after the no), and in the next run of the program before
// anything listed the global scripts; Parse asks, and a yes runs it.
void ScriptLinksTest::aDownloadedDataTypeIsShownApartAndAskedAboutBeforeItMaps()
{
    const QString marks = TestEnvironment::path(QStringLiteral("marks"));
    QFile::remove(marks);
    const auto dataType = [&](const char *word) {
        return QStringLiteral("function parseByteRange(e, v, p, l, r) local f = io.open('%1', 'a') f:write('%2\\n') "
                              "f:close() return 1 end")
            .arg(marks, QLatin1String(word));
    };
    const QDir scripts = ScriptManager::instance()->scriptsFolder();
    writeFile(scripts.absoluteFilePath(QStringLiteral("zz-own.script")),
              scriptDocument(QStringLiteral("Own type"), QStringLiteral("DataType"), dataType("own")));
    auto app = std::make_unique<App>();
    TestServers servers;
    QVERIFY(servers.start());
    servers.trusted->routeFile(
        QStringLiteral("/s/aa-fetched.script"),
        scriptDocument(QStringLiteral("Fetched type"), QStringLiteral("DataType"), dataType("fetched")));
    const QUrl link = servers.trusted->url(QStringLiteral("/s/aa-fetched.script"));
    ScriptEditor *editor = editorOf(*app);
    QVERIFY(editor);
    QObject context;
    QVERIFY(ScriptManager::instance()->downloadScript(link, &context));
    QVERIFY(waitForDownloads());
    QVERIFY(editor->scriptCollection(SCRIPT_TYPE_DATA_TYPE));
    QCOMPARE(listedUnder(editor->downloadedItem()), QStringList({QStringLiteral("Fetched type")}));

    const QString grammarPath = TestEnvironment::path(QStringLiteral("mine.grammar"));
    writeFile(grammarPath, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"Mine\" "
                           "start=\"file\"><structure name=\"file\"><binary name=\"lead\" length=\"1\"/>"
                           "<structure name=\"holder\" repeatmin=\"0\"><binary name=\"x\" length=\"1\"/>"
                           "</structure></structure></grammar></tgrm>\n");
    auto *grammarWindow = qobject_cast<GrammarDocument *>(app->controller()->openDocument(grammarPath, true));
    QVERIFY(grammarWindow);
    const QString apart = QStringLiteral("Fetched type (downloaded from 127.0.0.1)");
    GrammarTreeView *view = grammarWindow->treeView();
    // Into a structure that may be left out: the file maps without it.
    const QModelIndex holder = grammarWindow->treeModel()->index(1, 0, grammarWindow->treeModel()->index(0, 0));
    QCOMPARE(holder.data().toString(), QStringLiteral("holder"));
    view->setCurrentIndex(holder);
    QMenu *custom =
        submenu(submenu(view->buildContextMenu(holder), QStringLiteral("Append")), QStringLiteral("Custom"));
    QCOMPARE(entriesOf(custom), QStringList({QStringLiteral("Own type"), QStringLiteral("-"), apart}));

    const QString data = TestEnvironment::path(QStringLiteral("data.bin"));
    writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app->controller()->openDocument(data, true));
    QVERIFY(document);
    document->fillInsertMenu();
    QCOMPARE(entriesOf(submenu(document->insertMenu(), QStringLiteral("Custom"))),
             QStringList({QStringLiteral("Own type"), QStringLiteral("-"), apart}));

    // Appended as the user appends it; the grammar window is saved.
    QAction *fetched = custom->actions().constLast();
    emit view->sigContextMenuAction(GrammarTreeView::actionRecord(fetched));
    if (QWidget *nameEditor = QApplication::focusWidget())
        QTest::keyClick(nameEditor, Qt::Key_Escape);
    QCOMPARE(grammarWindow->treeModel()->rowCount(holder), 2);
    // Its page names the data type as the menus do.
    const auto customPageShows = [](GrammarDocument *window) {
        const QModelIndex file = window->treeModel()->index(0, 0);
        const QModelIndex element = window->treeModel()->index(1, 0, window->treeModel()->index(1, 0, file));
        window->treeView()->setCurrentIndex(element);
        return window->customOptions().labelScriptName->text();
    };
    QCOMPARE(customPageShows(grammarWindow), apart);
    // Now the grammar's as well, it is one entry still.
    QCOMPARE(
        entriesOf(submenu(submenu(view->buildContextMenu(holder), QStringLiteral("Append")), QStringLiteral("Custom"))),
        QStringList({QStringLiteral("Own type"), QStringLiteral("-"), apart}));
    finishSave(grammarWindow, [&] { grammarWindow->slotMenuFileSave(); });
    QVERIFY(!grammarWindow->isModified());
    QVERIFY(readFile(grammarPath).contains("<custom"));

    const QString runDownloaded = QStringLiteral("Run downloaded script?");
    const QString question = runDownloaded +
                             QStringLiteral(": The script 'Fetched type' (aa-fetched.script) was downloaded from ") +
                             link.toDisplayString() + QStringLiteral(". ");
    const QString disabled = QStringLiteral("The scripts of the grammar 'Mine' are disabled: they did not run, and "
                                            "the elements that need them are not mapped");
    for (const bool reopened : {false, true}) {
        if (reopened) {
            // The same grammar from its file, in a window of its own.
            grammarWindow->close();
            QTRY_VERIFY(app->controller()->grammarDocuments().isEmpty());
            grammarWindow = qobject_cast<GrammarDocument *>(app->controller()->openDocument(grammarPath, true));
            QVERIFY(grammarWindow);
            QCOMPARE(customPageShows(grammarWindow), apart);
        }
        ModalAnswerer::clear();
        ModalAnswerer::setAnswerFor(runDownloaded, QMessageBox::No);
        QComboBox *box = document->form()->comboBoxGrammar;
        QVERIFY(grammarBoxEntry(box, grammarWindow) >= 0);
        box->setCurrentIndex(grammarBoxEntry(box, grammarWindow));
        QTRY_VERIFY2(mappingDone(document) && paneMessages(document).contains(disabled),
                     qPrintable((paneMessages(document) + ModalAnswerer::texts()).join(QLatin1Char('\n'))));
        // Asked once: after the no, what follows by itself asks no more.
        QVERIFY2(reopened ? ModalAnswerer::texts().isEmpty()
                          : ModalAnswerer::texts().size() == 1 && ModalAnswerer::texts().first().startsWith(question),
                 qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
        QTest::qWait(300);
        QVERIFY2(!QFileInfo::exists(marks), readFile(marks).constData());
    }

    // In the next run of the program, before anything listed the global
    // scripts, the grammar's copy is the download still.
    document->close();
    grammarWindow->close();
    app.reset();
    app = std::make_unique<App>();
    document = qobject_cast<ReferenceDocument *>(app->controller()->openDocument(data, true));
    grammarWindow = qobject_cast<GrammarDocument *>(app->controller()->openDocument(grammarPath, true));
    QVERIFY(document && grammarWindow);
    QCOMPARE(customPageShows(grammarWindow), apart);
    QComboBox *box = document->form()->comboBoxGrammar;
    box->setCurrentIndex(grammarBoxEntry(box, grammarWindow));
    QTRY_VERIFY2(mappingDone(document) && paneMessages(document).contains(disabled),
                 qPrintable((paneMessages(document) + ModalAnswerer::texts()).join(QLatin1Char('\n'))));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(marks), readFile(marks).constData());

    // Parse asks again; a yes runs it.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(runDownloaded, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY2(mappingDone(document) && QFileInfo::exists(marks),
                 qPrintable((paneMessages(document) + ModalAnswerer::texts()).join(QLatin1Char('\n'))));
    QCOMPARE(readFile(marks), QByteArray("fetched\n"));
    QVERIFY2(ModalAnswerer::texts().size() == 1 && ModalAnswerer::texts().first().startsWith(question),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    document->close();
    grammarWindow->close();
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptLinksTest)
#include "test_scriptlinks.moc"
