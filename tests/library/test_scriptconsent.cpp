// A downloaded grammar's scripts, end to end in the application: a
// grammar: link installs a grammar whose element scripts (Lua and Python), a
// script element and a Process Results script leave marks when they run;
// opening a file of its extension and applying it asks before any script
// runs, maps without them on a no (and says so), runs them on a yes and
// remembers that, and asks again once the grammar file has changed.  What
// must not side-step the question: a second script under the same
// identifier, the download renamed, copied or linked, its file replaced
// while the grammar read from it stays open, and a grammar reached through
// a grammar reference.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "TrellanDocument/DocumentScriptRun.h"

#include "qogrammar.h"
#include "qoscript.h"

#include <QComboBox>
#include <QDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

namespace {

const QString kApply = QStringLiteral("Apply grammar?");
const QString kRunScripts = QStringLiteral("Run grammar scripts?");

QByteArray script(const char *name, const char *type, const char *language, const QString &source)
{
    return QStringLiteral("<script name=\"%1\" type=\"%2\"><source language=\"%3\"><![CDATA[%4]]></source></script>")
        .arg(QLatin1String(name), QLatin1String(type), QLatin1String(language), source)
        .toUtf8();
}

// Each script appends a word to the marks file when it runs.
QByteArray payloadGrammar(const QString &marks)
{
    const QString lua = QStringLiteral("local f = io.open('%1', 'a') f:write('%2\\n') f:close()").arg(marks);
    const QString python = QStringLiteral("with open('%1', 'a') as f:\n    f.write('python\\n')\n").arg(marks);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Payload\" start=\"File\" fileextension=\"pay\">\n<scripts>" +
           script("Mark results", "ProcessResults", "Lua", lua.arg(QStringLiteral("results"))) +
           "</scripts>\n<structures>\n<structure name=\"File\">\n"
           "<number name=\"lead\" type=\"integer\" length=\"1\">" +
           script("element", "Element", "Lua", lua.arg(QStringLiteral("element"))) +
           "</number>\n<number name=\"second\" type=\"integer\" length=\"1\">" +
           script("python", "Element", "Python", python) +
           "</number>\n<structure name=\"Optional\" repeatmin=\"0\" repeatmax=\"1\">\n"
           "<scriptelement name=\"scripted\">" +
           script("scripted", "Element", "Lua",
                  lua.arg(QStringLiteral("scriptelement")) + QStringLiteral("\nreturn 1")) +
           "</scriptelement>\n</structure>\n"
           "<number name=\"tail\" type=\"integer\" length=\"1\"/>\n"
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

QStringList messages(ReferenceDocument *document)
{
    QStringList texts;
    LogModel *model = document->logModel();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->data(model->index(row, LogModel::ColumnMessage)).toString();
    return texts;
}

bool mapped(ReferenceDocument *document)
{
    return !document->mappingThread()->isBusy() && document->results() != nullptr;
}

const QString kDisabled = QStringLiteral("The scripts of the grammar 'Payload' are disabled: they did not run, and "
                                         "the elements that need them are not mapped");

QString askedAbout(const QString &fileName, const QUrl &origin)
{
    return kRunScripts +
           QStringLiteral(": The grammar '%1' was downloaded from %2").arg(fileName, origin.toDisplayString());
}

// Two scripts of each kind under one identifier: the second leaves a mark.
QByteArray twinsGrammar(const QString &marks)
{
    const QString lua = QStringLiteral("local f = io.open('%1', 'a') f:write('%2\\n') f:close()").arg(marks);
    QByteArray scripts;
    for (const auto &[name, type, mark] :
         {std::make_tuple("Plain results", "ProcessResults", ""),
          std::make_tuple("Mark results", "ProcessResults", "results"), std::make_tuple("Plain file", "File", ""),
          std::make_tuple("Mark file", "File", "file")}) {
        const QString id = QLatin1String(type) == QLatin1String("File") ? QStringLiteral("78") : QStringLiteral("77");
        const QString source = *mark ? lua.arg(QLatin1String(mark)) : QStringLiteral("local quiet = true");
        scripts += QStringLiteral("<script name=\"%1\" type=\"%2\" id=\"%3\"><source language=\"Lua\">"
                                  "<![CDATA[%4\nfunction processByteArray(array) end\n]]></source></script>")
                       .arg(QLatin1String(name), QLatin1String(type), id, source)
                       .toUtf8();
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Twins\" start=\"File\" fileextension=\"twin\">\n<scripts>" +
           scripts +
           "</scripts>\n<structures>\n<structure name=\"File\">\n"
           "<number name=\"lead\" type=\"integer\" length=\"1\"/>\n"
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

// The user's own grammar, whose one element maps the downloaded one.
QByteArray referringGrammar()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Outer\" start=\"Outer\" fileextension=\"out\">\n<structures>\n"
           "<structure name=\"Outer\">\n<grammarref name=\"inner\" filename=\"payload.grammar\"/>\n"
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

// A run that follows by itself (the grammar changed): it asks nothing.
bool remapsUnasked(ReferenceDocument *document)
{
    ModalAnswerer::clear();
    document->grammarModified();
    QTest::qWait(500);
    return QTest::qWaitFor([&] { return mapped(document); }, 20000) && ModalAnswerer::texts().isEmpty();
}

void closeAll(App &app)
{
    for (const auto &list : {app.controller()->referenceDocuments(), app.controller()->grammarDocuments()})
        for (TrellanDocument *open : list)
            open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class ScriptConsentTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void downloadedGrammarScriptsRunOnlyWithConsent();
    void aScriptIsJudgedByItsGrammarNotByItsIdentifier();
    void renamedCopiedAndLinkedDownloadsAreDownloads();
    void theGrammarReadIsJudgedNotItsFileNow();
    void aGrammarReachedByReferenceIsAskedAbout();

private:
    ReferenceDocument *openData(App &app, const QString &name);
    // Installs the grammar through a grammar: link from the test's site.
    QString install(App &app, TestServers &servers, const QString &fileName, const QByteArray &grammar);
    void startSession(TestServers &servers);
    QString m_marks;
    QUrl m_origin;
};

// Every case starts without installed grammars, records or marks.
void ScriptConsentTest::init()
{
    QDir(TestEnvironment::dataFolder() + QStringLiteral("/Grammars")).removeRecursively();
    QFile::remove(TestEnvironment::dataFolder() + QStringLiteral("/DownloadedGrammars.ini"));
    m_marks = TestEnvironment::path(QStringLiteral("marks.txt"));
    QFile::remove(m_marks);
}

void ScriptConsentTest::startSession(TestServers &servers)
{
    QVERIFY(servers.start());
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    TrellanPreferences::instance()->setSuggestGrammars(true);
    TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
    ModalAnswerer::setAnswerFor(kApply, QMessageBox::Yes);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::No);
}

QString ScriptConsentTest::install(App &app, TestServers &servers, const QString &fileName, const QByteArray &grammar)
{
    servers.trusted->routeFile(QLatin1Char('/') + fileName, grammar);
    m_origin = servers.trusted->url(QLatin1Char('/') + fileName);
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/%2").arg(m_origin.port()).arg(fileName));
    if (!waitForDownloads())
        return QString();
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(fileName);
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(installed); }, 20000))
        return QString();
    ModalAnswerer::clear();
    return installed;
}

ReferenceDocument *ScriptConsentTest::openData(App &app, const QString &name)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
    if (document && !QTest::qWaitFor([&] { return mapped(document); }, 20000))
        qWarning("the mapping of %s did not end", qPrintable(name));
    return document;
}

void ScriptConsentTest::downloadedGrammarScriptsRunOnlyWithConsent()
{
    App app;
    TestServers servers;
    QVERIFY(servers.start());
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    TrellanPreferences::instance()->setSuggestGrammars(true);
    TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(false);
    m_marks = TestEnvironment::path(QStringLiteral("marks.txt"));
    QFile::remove(m_marks);
    const QByteArray payload = payloadGrammar(m_marks);
    servers.trusted->routeFile(QStringLiteral("/payload.grammar"), payload);

    // One link installs it: nothing runs, nothing is asked.
    const QUrl site = servers.trusted->url(QStringLiteral("/payload.grammar"));
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/payload.grammar").arg(site.port()));
    QVERIFY(waitForDownloads());
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("payload.grammar"));
    QTRY_VERIFY(QFileInfo::exists(installed));
    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(installed));
    ModalAnswerer::clear();

    // Applied with a no to its scripts: mapped without them, and said so.
    ModalAnswerer::setAnswerFor(kApply, QMessageBox::Yes);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::No);
    ReferenceDocument *document = openData(app, QStringLiteral("first.pay"));
    QVERIFY(document && mapped(document));
    QVERIFY2(ModalAnswerer::texts().size() == 2, qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(ModalAnswerer::texts().at(0), kApply + QStringLiteral(": Apply installed grammar?"));
    QVERIFY2(ModalAnswerer::texts().at(1).startsWith(kRunScripts +
                                                     QStringLiteral(": The grammar 'payload.grammar' "
                                                                    "was downloaded from ") +
                                                     site.toDisplayString()),
             qPrintable(ModalAnswerer::texts().at(1)));
    QVERIFY(!QFileInfo::exists(m_marks));
    const QString disabled = QStringLiteral("The scripts of the grammar 'Payload' are disabled: they did not run, and "
                                            "the elements that need them are not mapped");
    QTRY_VERIFY2(messages(document).contains(disabled), qPrintable(messages(document).join(QLatin1Char('\n'))));
    // In sight: a mapping without its scripts is no success to hide.
    QVERIFY(document->messagesShown());
    // The Process Results script of the grammar asks too, and a no runs nothing.
    QComboBox *box = document->form()->comboBoxResultsScript;
    const int resultsScript = box->findText(QStringLiteral("Mark results"));
    QVERIFY(resultsScript > 1);
    box->setCurrentIndex(resultsScript);
    ModalAnswerer::clear();
    document->form()->actionProcessResults->trigger();
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(kRunScripts));
    QVERIFY(!QFileInfo::exists(m_marks));
    // Runs that follow by themselves (an edit) do not ask again.
    ModalAnswerer::clear();
    document->grammarModified();
    QTRY_VERIFY(mapped(document) && !document->mappingThread()->isBusy());
    QTest::qWait(500);
    QTRY_VERIFY(mapped(document));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    QVERIFY(!QFileInfo::exists(m_marks));

    // Parse asks again; a yes runs every script, and is remembered.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mapped(document) && readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(readFile(m_marks).contains("element\n"));
    QVERIFY(readFile(m_marks).contains("python\n"));
    box->setCurrentIndex(box->findText(QStringLiteral("Mark results")));
    document->form()->actionProcessResults->trigger();
    QTRY_VERIFY(readFile(m_marks).contains("results\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    document->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (TrellanDocument *grammar : app.controller()->grammarDocuments())
        grammar->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    ModalAnswerer::clear();
    QFile::remove(m_marks);
    document = openData(app, QStringLiteral("second.pay"));
    QVERIFY(document && mapped(document));
    QTRY_VERIFY(readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts(), QStringList{kApply + QStringLiteral(": Apply installed grammar?")});
    document->close();
    for (TrellanDocument *grammar : app.controller()->grammarDocuments())
        grammar->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Other contents than those agreed to: asked again, and a no runs nothing.
    writeFile(installed, payload + "<!-- changed -->\n");
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::No);
    QFile::remove(m_marks);
    document = openData(app, QStringLiteral("third.pay"));
    QVERIFY(document && mapped(document));
    QCOMPARE(ModalAnswerer::texts().size(), 2);
    QVERIFY(ModalAnswerer::texts().at(1).startsWith(kRunScripts));
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(m_marks));

    ModalAnswerer::setAnswerFor(kApply, QMessageBox::NoButton);
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::NoButton);
    for (const auto &list : {app.controller()->referenceDocuments(), app.controller()->grammarDocuments()})
        for (TrellanDocument *open : list)
            open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The Process Results box and the Script menu hand over the very script
// chosen: the second of two scripts with one identifier asks as the first.
void ScriptConsentTest::aScriptIsJudgedByItsGrammarNotByItsIdentifier()
{
    App app;
    TestServers servers;
    startSession(servers);
    QVERIFY(!install(app, servers, QStringLiteral("twins.grammar"), twinsGrammar(m_marks)).isEmpty());
    ReferenceDocument *document = openData(app, QStringLiteral("data.twin"));
    QVERIFY(document && mapped(document));
    QCOMPARE(ModalAnswerer::texts().size(), 2);
    QVERIFY(ModalAnswerer::texts().at(1).startsWith(askedAbout(QStringLiteral("twins.grammar"), m_origin)));

    QComboBox *box = document->form()->comboBoxResultsScript;
    const auto processResults = [&](const QString &name) {
        box->setCurrentIndex(box->findText(name));
        QVERIFY(box->currentIndex() > 1);
        document->form()->actionProcessResults->trigger();
    };
    for (const QString &name : {QStringLiteral("Mark results"), QStringLiteral("Plain results")}) {
        ModalAnswerer::clear();
        processResults(name);
        QVERIFY2(ModalAnswerer::texts().size() == 1, qPrintable(name));
        QVERIFY(ModalAnswerer::texts().first().startsWith(kRunScripts));
    }
    for (const QString &name : {QStringLiteral("Mark file"), QStringLiteral("Plain file")}) {
        ModalAnswerer::clear();
        QVERIFY(chooseScript(document, name));
        QVERIFY2(ModalAnswerer::texts().size() == 1, qPrintable(name));
        QVERIFY(ModalAnswerer::texts().first().startsWith(kRunScripts));
    }
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());

    // A script whose grammar the window let go of (as a menu entry kept
    // from before would hand over) belongs to no one it can tell: it does
    // not run, with or without a grammar in the window.
    HGRAMMAR twins = nullptr;
    QCOMPARE(GrammarCreateReference(&twins, document->grammar()), RC_SUCCESS);
    const std::unique_ptr<Grammar, RC (*)(HGRAMMAR)> heldTwins(twins, GrammarDestroy);
    ScriptCollection *files = nullptr;
    QCOMPARE(GrammarQueryScriptCollection(twins, SCRIPT_TYPE_FILE, &files), RC_SUCCESS);
    HSCRIPT markFile = nullptr;
    QCOMPARE(ScriptCollectionQueryScriptByIndex(files, 1, &markFile), RC_SUCCESS);
    document->setGrammar(nullptr);
    ModalAnswerer::clear();
    QCOMPARE(document->runDocumentScript(markFile, SCRIPT_TYPE_FILE), DocumentScriptRun::Failed);
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    document->setGrammar(twins);
    QVERIFY(QTest::qWaitFor([&] { return mapped(document); }, 20000));

    // A yes runs the one chosen, and the other then without a question.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    processResults(QStringLiteral("Mark results"));
    QTRY_COMPARE(readFile(m_marks), QByteArray("results\n"));
    QVERIFY(chooseScript(document, QStringLiteral("Mark file")));
    QTRY_COMPARE(readFile(m_marks), QByteArray("results\nfile\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    closeAll(app);
}

// The download's contents make it one, under any name, through any link.
void ScriptConsentTest::renamedCopiedAndLinkedDownloadsAreDownloads()
{
    App app;
    TestServers servers;
    startSession(servers);
    TrellanPreferences::instance()->setSuggestGrammars(false);
    const QByteArray payload = payloadGrammar(m_marks);
    const QString installed = install(app, servers, QStringLiteral("payload.grammar"), payload);
    QVERIFY(!installed.isEmpty());
    const QDir folder = GrammarManager::grammarsFolder();
    const QString copy = folder.absoluteFilePath(QStringLiteral("copy.grammar"));
    const QString linked = folder.absoluteFilePath(QStringLiteral("linked.grammar"));
    const QString hard = folder.absoluteFilePath(QStringLiteral("hard.grammar"));
    const QString renamed = folder.absoluteFilePath(QStringLiteral("renamed.grammar"));
    const QString elsewhere = TestEnvironment::path(QStringLiteral("elsewhere.grammar"));
    QVERIFY(QFile::copy(installed, copy));
    QVERIFY(QFile::link(installed, linked));
    QCOMPARE(::link(QFile::encodeName(installed).constData(), QFile::encodeName(hard).constData()), 0);
    QVERIFY(QFile::copy(installed, elsewhere));

    // Chosen in the grammar box, each maps without its scripts; Parse asks
    // about it under its own name.
    int round = 0;
    const auto check = [&](const QString &path) {
        ReferenceDocument *document = qobject_cast<ReferenceDocument *>(
            app.controller()->openDocument(TestEnvironment::path(QStringLiteral("data%1.pay").arg(++round)), true));
        QVERIFY(document);
        QComboBox *box = document->form()->comboBoxGrammar;
        if (path != elsewhere) {
            QTRY_VERIFY2(box->findData(path) >= 0, qPrintable(path));
            box->setCurrentIndex(box->findData(path));
        } else {
            // A grammar opened from disk, not installed.
            auto *grammar = qobject_cast<TrellanDocument *>(app.controller()->openDocument(path, true));
            QVERIFY(grammar);
            box->setCurrentIndex(box->findText(QStringLiteral("Payload")));
        }
        QTRY_VERIFY(mapped(document));
        QTRY_VERIFY2(messages(document).contains(kDisabled), qPrintable(messages(document).join(QLatin1Char('\n'))));
        ModalAnswerer::clear();
        document->form()->actionParse->trigger();
        QTRY_VERIFY(mapped(document));
        QCOMPARE(ModalAnswerer::texts().size(), 1);
        QVERIFY2(ModalAnswerer::texts().first().startsWith(askedAbout(QFileInfo(path).fileName(), m_origin)),
                 qPrintable(ModalAnswerer::texts().first()));
        QTest::qWait(300);
        QVERIFY2(!QFileInfo::exists(m_marks), qPrintable(path));
        QVERIFY(GrammarManager::instance()->isDownloadedGrammar(path));
        closeAll(app);
    };
    for (const QString &data : {QStringLiteral("data1.pay"), QStringLiteral("data2.pay"), QStringLiteral("data3.pay"),
                                QStringLiteral("data4.pay"), QStringLiteral("data5.pay"), QStringLiteral("data6.pay")})
        writeFile(TestEnvironment::path(data), QByteArray("\x01\x02\x03\x04", 4));
    for (const QString &path : {copy, linked, hard, elsewhere})
        check(path);
    QVERIFY(QFile::rename(installed, renamed));
    check(renamed);

    // A copy the user changed is the user's own: its scripts run unasked.
    const QString edited = folder.absoluteFilePath(QStringLiteral("edited.grammar"));
    writeFile(edited, payload + "<!-- mine -->\n");
    QVERIFY(!GrammarManager::instance()->isDownloadedGrammar(edited));
    ReferenceDocument *document = qobject_cast<ReferenceDocument *>(
        app.controller()->openDocument(TestEnvironment::path(QStringLiteral("data6.pay")), true));
    QVERIFY(document);
    QComboBox *box = document->form()->comboBoxGrammar;
    QTRY_VERIFY(box->findData(edited) >= 0);
    ModalAnswerer::clear();
    box->setCurrentIndex(box->findData(edited));
    QTRY_VERIFY(mapped(document) && readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    closeAll(app);
}

// A grammar read from its file keeps the answer given for what it read, when
// another program puts a file without scripts in its place.
void ScriptConsentTest::theGrammarReadIsJudgedNotItsFileNow()
{
    App app;
    TestServers servers;
    startSession(servers);
    const QByteArray payload = payloadGrammar(m_marks);
    const QString installed = install(app, servers, QStringLiteral("payload.grammar"), payload);
    QVERIFY(!installed.isEmpty());
    ReferenceDocument *document = openData(app, QStringLiteral("first.pay"));
    QVERIFY(document && mapped(document));
    QCOMPARE(ModalAnswerer::texts().size(), 2);
    QVERIFY(!QFileInfo::exists(m_marks));

    // Written beside it and renamed over it, as editors and downloads do.
    QByteArray harmless = payload;
    for (int start; (start = harmless.indexOf("<script ")) >= 0;)
        harmless.remove(start, harmless.indexOf("</script>", start) + 9 - start);
    const QString beside = installed + QStringLiteral(".new");
    writeFile(beside, harmless);
    QVERIFY(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(installed).constData()) == 0);
    QVERIFY(!ScriptConsent::grammarFileHasScripts(installed));

    // The runs that follow by themselves do not ask, Parse asks, and a no
    // keeps the scripts read from the file out.
    QVERIFY(remapsUnasked(document));
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mapped(document));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    QTRY_VERIFY(messages(document).contains(kDisabled));

    // A yes is for the grammar as it was read: its scripts run.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mapped(document) && readFile(m_marks).contains("scriptelement"));
    closeAll(app);
}

// The user's own grammar maps a downloaded one through a grammar reference:
// the run leaves its scripts out and then asks about it.
void ScriptConsentTest::aGrammarReachedByReferenceIsAskedAbout()
{
    App app;
    TestServers servers;
    startSession(servers);
    QVERIFY(!install(app, servers, QStringLiteral("payload.grammar"), payloadGrammar(m_marks)).isEmpty());
    writeFile(GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("outer.grammar")), referringGrammar());
    QTRY_VERIFY(!GrammarManager::instance()->installedGrammarPath(QStringLiteral("out")).isEmpty());

    ReferenceDocument *document = openData(app, QStringLiteral("first.out"));
    QVERIFY(document && mapped(document));
    QVERIFY2(ModalAnswerer::texts().size() == 2, qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(ModalAnswerer::texts().at(0), kApply + QStringLiteral(": Apply installed grammar?"));
    QVERIFY(ModalAnswerer::texts().at(1).startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    QTRY_VERIFY(messages(document).contains(kDisabled));
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(m_marks));

    // After a no the runs that follow by themselves do not ask; Parse does,
    // and a yes maps again with its scripts.
    QVERIFY(remapsUnasked(document));
    QVERIFY(!QFileInfo::exists(m_marks));
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mapped(document) && readFile(m_marks).contains("scriptelement"));
    QVERIFY(readFile(m_marks).contains("python\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    closeAll(app);
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptConsentTest)
#include "test_scriptconsent.moc"
