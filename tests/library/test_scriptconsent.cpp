// A downloaded grammar's scripts, end to end in the application: a
// grammar: link installs a grammar whose element scripts (Lua and Python), a
// script element and a Process Results script leave marks when they run;
// opening a file of its extension and applying it asks before any script
// runs, maps without them on a no (and says so), runs them on a yes and
// remembers that, and asks again once the grammar file has changed.  What
// must not side-step the question: a second script under the same
// identifier, the download renamed, copied or linked, its file replaced
// while the grammar read from it stays open, and a grammar reached through
// a grammar reference, a grammar link dropped on a window, a file still
// arriving, a copy the grammar window wrote, a hard link to a download
// changed in place; and a download that cannot be recorded is not installed.
// A save from a download that cannot take its place leaves the file's
// record as it was.  A second download under the same name leaves the first
// a download (renamed, copied or hard-linked before); a download installed
// while a run maps is asked about when the run reaches it; the grammars
// scripts map or write ask and stay downloads; and the note of bytes being
// fetched decides where nothing else can.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "Application/DownloadLedger.h"
#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "Application/ScriptConsent.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "Helpers/QOstrixString.h"
#include "LogModel/LogModel.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "qogrammar.h"
#include "qoscript.h"
#include "structurereader.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <iconv.h>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kApply = QStringLiteral("Apply grammar?");
const QString kRunScripts = QStringLiteral("Run grammar scripts?");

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

// A script-free grammar whose one element maps the grammar file named.
QByteArray referringGrammar(const QString &fileName)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Outer\" start=\"Outer\" fileextension=\"out\">\n<structures>\n"
           "<structure name=\"Outer\">\n<grammarref name=\"inner\" filename=\"" +
           fileName.toUtf8() + "\"/>\n</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

quint64 inodeOf(const QString &path)
{
    struct stat status;
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? quint64(status.st_ino) : 0;
}

// Answers the next file dialog with the path.
void answerFileDialog(const QString &path)
{
    QTimer::singleShot(0, [path] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) {
                dialog->setDirectory(QFileInfo(path).absolutePath());
                dialog->selectFile(QFileInfo(path).fileName());
                QMetaObject::invokeMethod(dialog, "accept");
                return;
            }
    });
}

// A run that follows by itself (the grammar changed): it asks nothing.
bool remapsUnasked(ReferenceDocument *document)
{
    ModalAnswerer::clear();
    document->grammarModified();
    QTest::qWait(500);
    return QTest::qWaitFor([&] { return mappingDone(document); }, 20000) && ModalAnswerer::texts().isEmpty();
}

// A grammar window whose save file, once it may take its place, cannot:
// the target's folder goes away meanwhile (as with a disk unmounted, or
// another program moving the folder), so that the rename finds no folder.
class FolderRemovingGrammarDocument : public GrammarDocument {
public:
    using GrammarDocument::GrammarDocument;
    bool aboutToPlace(const QString &path, Gio *saved) override
    {
        const bool place = GrammarDocument::aboutToPlace(path, saved);
        if (place && removeFolder)
            removeFolder();
        return place;
    }
    static std::function<void()> removeFolder;
};

std::function<void()> FolderRemovingGrammarDocument::removeFolder;

class FolderRemovingGrammarFactory : public GrammarDocumentFactory {
public:
    TrellanDocument *create() override { return new FolderRemovingGrammarDocument(nullptr, HGRAMMAR(nullptr)); }
};

// The SHA-256 of the latest fetch the ledger holds for a file outside the
// Grammars folder (a save from a download), as it reads now.
QString recordedSha256(const QString &path)
{
    const std::shared_ptr<const DownloadLedger::State> state = GrammarManager::instance()->ledger()->state();
    const QString key = DownloadLedger::fileKey(path);
    const QList<DownloadLedger::Entry> entries = state->entries();
    for (int i = entries.size() - 1; i >= 0; --i)
        if (entries.at(i).key == key)
            return entries.at(i).sha256;
    return QString();
}

void closeAll(App &app)
{
    for (const auto &list : {app.controller()->referenceDocuments(), app.controller()->grammarDocuments()})
        for (TrellanDocument *open : list)
            open->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A grammar whose first element's script waits (at most 30 s) until the
// file go exists, having made the file waiting, and whose second element
// maps the grammar file named.
QByteArray waitingGrammar(const QString &name, const QString &extension, const QString &waiting, const QString &go,
                          const QString &referred)
{
    const QString lua = QStringLiteral("io.open('%1', 'w'):close()\n"
                                       "local started = os.time()\n"
                                       "while os.time() - started < 30 do\n"
                                       "  local f = io.open('%2') if f then f:close() break end\n"
                                       "end")
                            .arg(waiting, go);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n<grammar name=\"" + name.toUtf8() +
           "\" start=\"Top\" fileextension=\"" + extension.toUtf8() +
           "\">\n<structures>\n<structure name=\"Top\">\n<number name=\"lead\" type=\"integer\" length=\"1\">" +
           script("wait", "Element", "Lua", lua) + "</number>\n<grammarref name=\"later\" filename=\"" +
           referred.toUtf8() + "\"/>\n</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

// A script-free grammar whose only structure maps the grammar files named,
// one after the other.
QByteArray carrierGrammar(const QString &extension, const QStringList &referred)
{
    QByteArray elements;
    for (int i = 0; i < referred.size(); ++i)
        elements +=
            "<grammarref name=\"part" + QByteArray::number(i) + "\" filename=\"" + referred.at(i).toUtf8() + "\"/>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
           "<grammar name=\"Carrier\" start=\"Top\" fileextension=\"" +
           extension.toUtf8() + "\">\n<structures>\n<structure name=\"Top\">\n" + elements +
           "</structure>\n</structures>\n</grammar>\n</tgrm>\n";
}

// Global scripts the documents offer in their Script menus, in the script
// editor's place.
class GlobalScripts {
public:
    GlobalScripts()
    {
        for (int type = 0; type < 8; ++type) {
            ScriptCollectionCreate(&collections()[type]);
            ScriptCollectionSetType(collections()[type], static_cast<SCRIPT_TYPE>(type));
        }
        DocumentSeams::setGlobalScriptCollections(&GlobalScripts::of);
    }
    ~GlobalScripts()
    {
        DocumentSeams::setGlobalScriptCollections(nullptr);
        for (int type = 0; type < 8; ++type) {
            ScriptCollectionDestroy(collections()[type]);
            collections()[type] = nullptr;
        }
    }
    GlobalScripts(const GlobalScripts &) = delete;
    GlobalScripts &operator=(const GlobalScripts &) = delete;
    void add(const QString &name, SCRIPT_TYPE type, SCRIPT_LANGUAGE language, const QString &source)
    {
        Script *script = nullptr;
        ScriptCreate(&script);
        ScriptSetName(script, QOstrixString(name).coreString());
        ScriptSetType(script, type);
        ScriptSetLanguage(script, language);
        ScriptSetSource(script, QOstrixString(source).coreString());
        ScriptCollectionAddScript(collections()[type], script);
        ScriptDestroy(script);
    }

private:
    static ScriptCollection **collections()
    {
        static ScriptCollection *all[8] = {};
        return all;
    }
    static ScriptCollection *of(SCRIPT_TYPE type) { return type >= 0 && type < 8 ? collections()[type] : nullptr; }
};

} // namespace

class ScriptConsentTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void downloadedGrammarScriptsRunOnlyWithConsent();
    void aScriptIsJudgedByItsGrammarNotByItsIdentifier();
    void renamedCopiedAndLinkedDownloadsAreDownloads();
    void theGrammarReadIsJudgedNotItsFileNow();
    void aScriptFreeGrammarInItsLanguagesEncodingHoldsNoScripts_data();
    void aScriptFreeGrammarInItsLanguagesEncodingHoldsNoScripts();
    void aGrammarReachedByReferenceIsAskedAbout();
    void aGrammarLinkDroppedOnAWindowIsADownload();
    void aGrammarReadFromAFileStillArrivingIsADownload_data();
    void aGrammarReadFromAFileStillArrivingIsADownload();
    void whatTheGrammarWindowWritesFromADownloadIsADownload_data();
    void whatTheGrammarWindowWritesFromADownloadIsADownload();
    void aSaveFromADownloadThatIsNotPlacedLeavesTheRecordAsItWas_data();
    void aSaveFromADownloadThatIsNotPlacedLeavesTheRecordAsItWas();
    void aDownloadThatCannotBeRecordedIsNotStored_data();
    void aDownloadThatCannotBeRecordedIsNotStored();
    void aHardLinkToADownloadChangedInPlaceIsADownload();
    void aSecondDownloadUnderTheSameNameLeavesTheFirstADownload_data();
    void aSecondDownloadUnderTheSameNameLeavesTheFirstADownload();
    void aDownloadInstalledDuringARunIsAskedAbout_data();
    void aDownloadInstalledDuringARunIsAskedAbout();
    void aScriptThatMapsADownloadAsks_data();
    void aScriptThatMapsADownloadAsks();
    void aCopyAScriptWritesOfADownloadIsADownload();
    void aMapperMadeWhereNoQuestionCanBeAskedIsRefused();
    void bytesBeingFetchedAreADownloadBeforeTheirRecord_data();
    void bytesBeingFetchedAreADownloadBeforeTheirRecord();

private:
    // Maps the data with the grammar file, opened in a grammar window and
    // chosen in the grammar box: without its scripts, and Parse asks about
    // it under its file's name; nothing runs.
    void checkMapsAsADownload(App &app, const QString &grammarPath, const QString &dataName);
    void checkDisabledThenAskedOnParse(ReferenceDocument *document, const QString &grammarPath);
    ReferenceDocument *openData(App &app, const QString &name);
    // Installs the grammar through a grammar: link from the test's site.
    QString install(App &app, TestServers &servers, const QString &fileName, const QByteArray &grammar);
    void startSession(TestServers &servers);
    // Starts the session with no grammar suggested for opened data, then
    // installs the payload grammar.
    QString installPayloadUnsuggested(App &app, TestServers &servers);
    QString m_marks;
    QUrl m_origin;
};

// Every case starts without installed grammars, records or marks.
void ScriptConsentTest::init()
{
    QDir(TestEnvironment::dataFolder() + QStringLiteral("/Grammars")).removeRecursively();
    QDir(TestEnvironment::runtimeFolder() + QStringLiteral("downloads")).removeRecursively();
    for (const char *record : {"/DownloadedGrammars.ini", "/Downloads.ledger", "/Downloads.ledger.lock"})
        QFile::remove(TestEnvironment::dataFolder() + QLatin1String(record));
    m_marks = TestEnvironment::path(QStringLiteral("marks.txt"));
    QFile::remove(m_marks);
}

void ScriptConsentTest::startSession(TestServers &servers) { QVERIFY(startConsentSession(servers)); }

QString ScriptConsentTest::install(App &app, TestServers &servers, const QString &fileName, const QByteArray &grammar)
{
    return installThroughLink(app.application.get(), servers, QLatin1Char('/') + fileName, grammar, &m_origin);
}

QString ScriptConsentTest::installPayloadUnsuggested(App &app, TestServers &servers)
{
    startSession(servers);
    TrellanPreferences::instance()->setSuggestGrammars(false);
    return install(app, servers, QStringLiteral("payload.grammar"), payloadGrammar(m_marks));
}

// A file no grammar is suggested for, opened.
static ReferenceDocument *openUnmapped(App &app, const QString &name)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, QByteArray("\x01\x02\x03\x04", 4));
    return qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
}

ReferenceDocument *ScriptConsentTest::openData(App &app, const QString &name)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, true));
    if (document && !QTest::qWaitFor([&] { return mappingDone(document); }, 20000))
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
    QVERIFY(document && mappingDone(document));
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
    QTRY_VERIFY2(paneMessages(document).contains(disabled), qPrintable(paneMessages(document).join(QLatin1Char('\n'))));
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
    QTRY_VERIFY(mappingDone(document) && !document->mappingThread()->isBusy());
    QTest::qWait(500);
    QTRY_VERIFY(mappingDone(document));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    QVERIFY(!QFileInfo::exists(m_marks));

    // Parse asks again; a yes runs every script, and is remembered.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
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
    QVERIFY(document && mappingDone(document));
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
    QVERIFY(document && mappingDone(document));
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
    QVERIFY(document && mappingDone(document));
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
    QVERIFY(QTest::qWaitFor([&] { return mappingDone(document); }, 20000));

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
            box->setCurrentIndex(grammarBoxEntry(box, grammar));
        }
        checkDisabledThenAskedOnParse(document, path);
        if (QTest::currentTestFailed())
            return;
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
    QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    closeAll(app);
}

void ScriptConsentTest::aScriptFreeGrammarInItsLanguagesEncodingHoldsNoScripts_data()
{
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("scripts");
    const QByteArray romanian("Fi\xC8\x99ier \xC8\x9B"
                              "es\xC4\x83tur\xC4\x83");
    QTest::newRow("Romanian in ISO-8859-16") << QByteArray("ISO-8859-16") << romanian << false;
    QTest::newRow("Chinese in CN-BIG5") << QByteArray("CN-BIG5") << QByteArray("\xE5\x9C\x96\xE5\x83\x8F") << false;
    QTest::newRow("Korean and the euro sign in EUC-KR")
        << QByteArray("EUC-KR") << QByteArray("\xEA\xB7\xB8\xEB\xA6\xBC \xE2\x82\xAC") << false;
    QTest::newRow("a script, in ISO-8859-16") << QByteArray("ISO-8859-16") << romanian << true;
}

// A downloaded grammar kept in its language's encoding, one that only iconv
// knows, holds no scripts when it holds none: it could not be read, and so
// was taken to hold them.
void ScriptConsentTest::aScriptFreeGrammarInItsLanguagesEncodingHoldsNoScripts()
{
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, text);
    QFETCH(bool, scripts);
    const QByteArray script = scripts ? "<scripts><script name=\"s\" type=\"Generic\"><source language=\"Lua\">-- " +
                                            text + "</source></script></scripts>"
                                      : QByteArray();
    QByteArray utf8 = "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<tgrm version=\"1.17\"><grammar name=\"" +
                      text + "\">" + script + "<structures><structure name=\"" + text +
                      "\"/></structures></grammar></tgrm>\n";
    iconv_t to = iconv_open(encoding.constData(), "UTF-8");
    QVERIFY(to != reinterpret_cast<iconv_t>(-1));
    QByteArray bytes(utf8.size() * 4, '\0');
    char *in = utf8.data();
    size_t inLeft = static_cast<size_t>(utf8.size());
    char *out = bytes.data();
    size_t outLeft = static_cast<size_t>(bytes.size());
    const bool converted = iconv(to, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
    iconv_close(to);
    QVERIFY(converted);
    bytes.truncate(bytes.size() - static_cast<int>(outLeft));
    const QString path = TestEnvironment::path(QStringLiteral("encoded.grammar"));
    writeFile(path, bytes);
    QCOMPARE(ScriptConsent::grammarFileHasScripts(path), scripts);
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
    QVERIFY(document && mappingDone(document));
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
    QTRY_VERIFY(mappingDone(document));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    QTRY_VERIFY(paneMessages(document).contains(kDisabled));

    // A yes is for the grammar as it was read: its scripts run.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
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
    QVERIFY(document && mappingDone(document));
    QVERIFY2(ModalAnswerer::texts().size() == 2, qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(ModalAnswerer::texts().at(0), kApply + QStringLiteral(": Apply installed grammar?"));
    QVERIFY(ModalAnswerer::texts().at(1).startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    QTRY_VERIFY(paneMessages(document).contains(kDisabled));
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(m_marks));

    // After a no the runs that follow by themselves do not ask; Parse does,
    // and a yes maps again with its scripts.
    QVERIFY(remapsUnasked(document));
    QVERIFY(!QFileInfo::exists(m_marks));
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
    QVERIFY(readFile(m_marks).contains("python\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)));
    closeAll(app);
}

void ScriptConsentTest::checkMapsAsADownload(App &app, const QString &grammarPath, const QString &dataName)
{
    const QString data = TestEnvironment::path(dataName);
    writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, true));
    QVERIFY(document);
    QWidget *grammar = app.controller()->openDocument(grammarPath, true);
    QVERIFY(grammar);
    QComboBox *box = document->form()->comboBoxGrammar;
    box->setCurrentIndex(grammarBoxEntry(box, grammar));
    checkDisabledThenAskedOnParse(document, grammarPath);
}

// The window mapped without the grammar's scripts and said so; mapping again
// asks once about the grammar as a download, and No runs nothing.
void ScriptConsentTest::checkDisabledThenAskedOnParse(ReferenceDocument *document, const QString &grammarPath)
{
    QTRY_VERIFY(mappingDone(document));
    QTRY_VERIFY2(paneMessages(document).contains(kDisabled),
                 qPrintable(paneMessages(document).join(QLatin1Char('\n'))));
    ModalAnswerer::clear();
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith(askedAbout(QFileInfo(grammarPath).fileName(), m_origin)),
             qPrintable(ModalAnswerer::texts().first()));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks),
             qPrintable(grammarPath + QLatin1Char(' ') + QString::fromUtf8(readFile(m_marks))));
}

// A grammar link dropped on a binary window is fetched and opened: the
// fetched file is a download, whose scripts ask before they run.
void ScriptConsentTest::aGrammarLinkDroppedOnAWindowIsADownload()
{
    App app;
    TestServers servers;
    startSession(servers);
    servers.trusted->routeFile(QStringLiteral("/x/dropped.grammar"), payloadGrammar(m_marks));
    m_origin = servers.trusted->url(QStringLiteral("/x/dropped.grammar"));
    const QString data = TestEnvironment::path(QStringLiteral("first.pay"));
    writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, true));
    QVERIFY(document);
    ModalAnswerer::clear();

    QMimeData dropped;
    dropped.setUrls({m_origin});
    // Straight to the window: the application passes a drop on only to the
    // target of a real drag.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject *>(document)->event(&enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject *>(document)->event(&drop);
    QVERIFY(waitForDownloads());
    QTRY_VERIFY(!app.controller()->grammarDocuments().isEmpty());
    QTRY_VERIFY(document->grammar() && mappingDone(document));
    QTRY_VERIFY(paneMessages(document).contains(kDisabled));
    QVERIFY2(ModalAnswerer::texts().size() == 2, qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QCOMPARE(ModalAnswerer::texts().at(0), kApply + QStringLiteral(": Apply opened grammar?"));
    QVERIFY2(ModalAnswerer::texts().at(1).startsWith(askedAbout(QStringLiteral("dropped.grammar"), m_origin)),
             qPrintable(ModalAnswerer::texts().at(1)));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());

    // A yes runs them, for these contents.
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
    closeAll(app);
}

void ScriptConsentTest::aGrammarReadFromAFileStillArrivingIsADownload_data()
{
    QTest::addColumn<bool>("throughDescriptor");
    QTest::newRow("/proc/self/fd") << true;
    QTest::newRow("the temporary file's name") << false;
}

// A script-free downloaded grammar refers to the file a second download is
// still arriving in, which holds a grammar with scripts by now: the bytes
// are a download's from the first one, and its scripts do not run.
void ScriptConsentTest::aGrammarReadFromAFileStillArrivingIsADownload()
{
    QFETCH(bool, throughDescriptor);
    App app;
    TestServers servers;
    startSession(servers);
    // Blanks after the grammar: what the transfer still buffers is blanks.
    const QByteArray payload = payloadGrammar(m_marks);
    TestResponse arriving{200, payload + QByteArray(256 * 1024, ' '), {}};
    arriving.sendLength = false;
    arriving.holdOpen = true;
    servers.trusted->route(QStringLiteral("/arriving.grammar"), arriving);
    const QUrl arrivingUrl = servers.trusted->url(QStringLiteral("/arriving.grammar"));
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/arriving.grammar").arg(arrivingUrl.port()));
    // The transfer's file, by the descriptor this process holds on it
    // (the file may have no name yet).
    const QString runtime = QFileInfo(TestEnvironment::runtimeFolder()).canonicalFilePath() + QLatin1Char('/');
    int descriptor = -1;
    QString body;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QDirIterator links(QStringLiteral("/proc/self/fd"), QDir::Files | QDir::System);
            while (links.hasNext()) {
                const QString link = links.next();
                if (QFileInfo(link).symLinkTarget().startsWith(runtime) && QFileInfo(link).size() >= payload.size()) {
                    descriptor = QFileInfo(link).fileName().toInt();
                    body = QFileInfo(link).symLinkTarget();
                }
            }
            return descriptor >= 0;
        }(),
        20000);
    QVERIFY(DownloadManager::instance()->isPending(arrivingUrl));
    // Its name in the folder, when it has one (the descriptor may tell the
    // name it was opened under).
    if (!QFileInfo(body).isFile()) {
        const quint64 inode = inodeOf(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
        QDirIterator files(runtime, QDir::Files);
        while (files.hasNext()) {
            const QString file = files.next();
            if (inodeOf(file) == inode)
                body = file;
        }
    }
    if (!throughDescriptor)
        QVERIFY2(QFileInfo(body).isFile(), qPrintable(body));
    const QString reference = throughDescriptor ? QStringLiteral("/proc/self/fd/%1").arg(descriptor) : body;

    servers.trusted->routeFile(QStringLiteral("/outer.grammar"), referringGrammar(reference));
    const QUrl outer = servers.trusted->url(QStringLiteral("/outer.grammar"));
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/outer.grammar").arg(outer.port()));
    QTRY_VERIFY(!GrammarManager::instance()->installedGrammarPath(QStringLiteral("out")).isEmpty());
    QVERIFY(DownloadManager::instance()->isPending(arrivingUrl));
    ModalAnswerer::clear();

    ReferenceDocument *document = openData(app, QStringLiteral("first.out"));
    QVERIFY(document && mappingDone(document));
    QTRY_VERIFY2(paneMessages(document).contains(kDisabled),
                 qPrintable(paneMessages(document).join(QLatin1Char('\n'))));
    // No answer could be kept for bytes still arriving: nothing is asked.
    QCOMPARE(ModalAnswerer::texts(), QStringList{kApply + QStringLiteral(": Apply installed grammar?")});
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    document->form()->actionParse->trigger();
    QTRY_VERIFY(mappingDone(document));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());

    DownloadManager::instance()->cancel(arrivingUrl);
    QVERIFY(waitForDownloads());
    closeAll(app);
}

void ScriptConsentTest::whatTheGrammarWindowWritesFromADownloadIsADownload_data()
{
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("agreedFirst");
    QTest::newRow("Save As, unchanged") << false << false;
    QTest::newRow("Save As, edited") << true << false;
    QTest::newRow("Save As after a yes") << false << true;
}

// The grammar window writes a downloaded grammar anew (its writer formats
// it), so the copy holds other bytes than the download: it is recorded as a
// download of the same origin, with the answer given for what was read.
void ScriptConsentTest::whatTheGrammarWindowWritesFromADownloadIsADownload()
{
    QFETCH(bool, edited);
    QFETCH(bool, agreedFirst);
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    if (agreedFirst) {
        // The user agreed for the download's contents.
        GrammarManager::instance()->setScriptsAllowed(installed, true);
        QVERIFY(GrammarManager::instance()->mayRunScripts(installed));
    }

    auto *window = qobject_cast<GrammarDocument *>(app.controller()->openDocument(installed, true));
    QVERIFY(window);
    if (edited) {
        HSTRING description = QOstrixString::createCoreString(QStringLiteral("Mine now"));
        QCOMPARE(GrammarSetDescription(window->grammar(), description), RC_SUCCESS);
        StringDestroy(description);
    }
    const QString backup = TestEnvironment::path(QStringLiteral("backup.grammar"));
    QFile::remove(backup);
    answerFileDialog(backup);
    finishSave(window, [&] { window->menuForm()->actionSave_As->trigger(); });
    QTRY_VERIFY(QFileInfo::exists(backup));
    QVERIFY(sha256Of(backup) != sha256Of(installed));
    closeAll(app);

    if (agreedFirst) {
        // The same answer: its scripts run without a question.
        const QString data = TestEnvironment::path(QStringLiteral("data.pay"));
        writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, true));
        QVERIFY(document);
        QWidget *grammar = app.controller()->openDocument(backup, true);
        QVERIFY(grammar);
        ModalAnswerer::clear();
        QComboBox *box = document->form()->comboBoxGrammar;
        box->setCurrentIndex(grammarBoxEntry(box, grammar));
        QTRY_VERIFY(mappingDone(document) && readFile(m_marks).contains("scriptelement"));
        QCOMPARE(ModalAnswerer::texts(), QStringList());
    } else {
        checkMapsAsADownload(app, backup, QStringLiteral("data.pay"));
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(backup));
    QCOMPARE(GrammarManager::instance()->downloadOrigin(backup), m_origin);
    closeAll(app);
}

void ScriptConsentTest::aSaveFromADownloadThatIsNotPlacedLeavesTheRecordAsItWas_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("Save As onto the user's own grammar") << QStringLiteral("own");
    QTest::newRow("Save As onto a download agreed to") << QStringLiteral("agreed download");
    QTest::newRow("Save of a copy written from the download") << QStringLiteral("copy");
}

// A save from a downloaded grammar is recorded before it is in place; when
// it then cannot take the place of the file there, that file is what it
// was: the user's own grammar is no download, and an earlier record of it
// (another origin, an answer given) stays as it was.
void ScriptConsentTest::aSaveFromADownloadThatIsNotPlacedLeavesTheRecordAsItWas()
{
    QFETCH(QString, target);
    App app;
    app.controller()->registerFactory(DocumentKind::Grammar, std::make_unique<FolderRemovingGrammarFactory>());
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());

    const QString folder = TestEnvironment::path(QStringLiteral("saves"));
    const QString moved = folder + QStringLiteral("-moved");
    QDir(folder).removeRecursively();
    QDir(moved).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString mine = folder + QStringLiteral("/mine.grammar");
    auto *window = qobject_cast<GrammarDocument *>(app.controller()->openDocument(installed, true));
    QVERIFY(window);
    QVERIFY(dynamic_cast<FolderRemovingGrammarDocument *>(window));
    if (target == QLatin1String("own")) {
        writeFile(mine, twinsGrammar(m_marks));
    } else if (target == QLatin1String("agreed download")) {
        writeFile(mine, twinsGrammar(m_marks));
        QString reason;
        QVERIFY2(GrammarManager::instance()->recordFetchedFile(mine,
                                                               QUrl(QStringLiteral("https://example.org/t.grammar")),
                                                               sha256Of(mine), FileIdentity::of(mine), &reason),
                 qPrintable(reason));
        GrammarManager::instance()->setScriptsAllowed(mine, true);
        QVERIFY(GrammarManager::instance()->mayRunScripts(mine));
    } else {
        answerFileDialog(mine);
        finishSave(window, [&] { window->menuForm()->actionSave_As->trigger(); });
        QTRY_VERIFY(QFileInfo::exists(mine));
        QCOMPARE(window->filePath(), QFileInfo(mine).absoluteFilePath());
        QVERIFY(GrammarManager::instance()->isDownloadedGrammar(mine));
    }
    HSTRING description = QOstrixString::createCoreString(QStringLiteral("Mine now"));
    QCOMPARE(GrammarSetDescription(window->grammar(), description), RC_SUCCESS);
    StringDestroy(description);
    const QByteArray bytes = readFile(mine);
    const bool downloadBefore = GrammarManager::instance()->isDownloadedGrammar(mine);
    const bool scriptsMayRunBefore = GrammarManager::instance()->mayRunScripts(mine);
    const QByteArray ledger = readFile(GrammarManager::downloadsRecordPath());

    // The file dialog's question before it replaces a file.
    ModalAnswerer::setAnswerFor(QStringLiteral("Save grammar..."), QMessageBox::Yes);
    auto save = [&] {
        ModalAnswerer::clear();
        if (target == QLatin1String("copy")) {
            finishSave(window, [&] { window->menuForm()->actionSave->trigger(); });
            return;
        }
        answerFileDialog(mine);
        finishSave(window, [&] { window->menuForm()->actionSave_As->trigger(); });
    };
    // Recorded before it is in place: with the bytes about to take the
    // place, not those still there.
    QString recordedBeforePlacing;
    FolderRemovingGrammarDocument::removeFolder = [&] {
        recordedBeforePlacing = recordedSha256(mine);
        QVERIFY(QDir().rename(folder, moved));
    };
    save();
    const QString failed = QStringLiteral("Error saving file: Error renaming temp file to '%1': ").arg(mine) +
                           QString::fromLocal8Bit(std::strerror(ENOENT));
    QTRY_VERIFY2(ModalAnswerer::texts().contains(failed), qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    FolderRemovingGrammarDocument::removeFolder = nullptr;
    QVERIFY(QDir().rename(moved, folder));
    QVERIFY(window->isModified());

    QCOMPARE(readFile(mine), bytes);
    // The ledger only grew: what it said of the file stands.
    QVERIFY(readFile(GrammarManager::downloadsRecordPath()).startsWith(ledger));
    QCOMPARE(GrammarManager::instance()->isDownloadedGrammar(mine), downloadBefore);
    QCOMPARE(GrammarManager::instance()->mayRunScripts(mine), scriptsMayRunBefore);
    if (target == QLatin1String("own"))
        QVERIFY(!downloadBefore);
    else if (target == QLatin1String("agreed download"))
        QCOMPARE(GrammarManager::instance()->downloadOrigin(mine),
                 QUrl(QStringLiteral("https://example.org/t.grammar")));
    QVERIFY(!recordedBeforePlacing.isEmpty());
    QVERIFY(recordedBeforePlacing != sha256Of(mine));

    // The same save, once the folder stays, places what was recorded.
    save();
    QTRY_VERIFY(!window->isModified());
    QCOMPARE(sha256Of(mine), recordedBeforePlacing);
    QCOMPARE(GrammarManager::instance()->downloadOrigin(mine), m_origin);
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::No);
    closeAll(app);
    ModalAnswerer::setAnswerFor(QStringLiteral("Save file?"), QMessageBox::NoButton);
    ModalAnswerer::setAnswerFor(QStringLiteral("Save grammar..."), QMessageBox::NoButton);
}

void ScriptConsentTest::aDownloadThatCannotBeRecordedIsNotStored_data()
{
    QTest::addColumn<bool>("ledger");
    QTest::newRow("the ledger") << true;
    QTest::newRow("the record of an earlier version, taken over") << false;
}

// With the record of downloads unwritable (files cannot grow past a limit,
// as on a full disk), a fetch stores nothing: a grammar link installs no
// grammar and says why, and a dropped link opens nothing.
void ScriptConsentTest::aDownloadThatCannotBeRecordedIsNotStored()
{
    QFETCH(bool, ledger);
    // A record already larger than the limit: no new one can be written.
    // The records of many earlier downloads, more than the files of this
    // process may hold after the limit below.
    const QString record = ledger ? GrammarManager::downloadsRecordPath() : GrammarManager::legacyDownloadsRecordPath();
    QByteArray earlier = ledger ? "Trellan downloads 1\n" : "[files]\n";
    for (int i = 0; i < 700; ++i) {
        const QString path = QStringLiteral("/elsewhere/%1.grammar").arg(i);
        const QByteArray sha256 = QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex();
        const QByteArray url = "https://example.org/" + QByteArray::number(i) + ".grammar";
        if (ledger) {
            earlier += "fetched key=files" + path.toUtf8() + " url=https://example.org/" + QByteArray::number(i) +
                       ".grammar sha256=" + sha256 + "\n";
        } else {
            const QByteArray key = path.toUtf8().toHex();
            earlier += key + "\\sha256=" + sha256 + "\n" + key + "\\url=" + url + "\n";
        }
    }
    QVERIFY(QDir().mkpath(TestEnvironment::dataFolder()));
    writeFile(record, earlier);
    QCOMPARE(readFile(record), earlier);
    QVERIFY(earlier.size() > 64 * 1024);
    {
        App app;
        TestServers servers;
        startSession(servers);
        servers.trusted->routeFile(QStringLiteral("/payload.grammar"), payloadGrammar(m_marks));
        servers.trusted->routeFile(QStringLiteral("/x/dropped.grammar"), payloadGrammar(m_marks));
        const QUrl origin = servers.trusted->url(QStringLiteral("/payload.grammar"));
        const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("payload.grammar"));
        const QString dropped = TestEnvironment::runtimeFolder() + QStringLiteral("downloads/dropped.grammar");
        {
            FileSizeLimit limit(64 * 1024);
            app.application->processMessage(
                QStringLiteral("grammar://127.0.0.1:%1/payload.grammar").arg(origin.port()));
            QVERIFY(waitForDownloads());
            QTRY_VERIFY2(
                GrammarManager::instance()->lastDownloadError().contains(QStringLiteral("could not be written")),
                qPrintable(GrammarManager::instance()->lastDownloadError()));
            QVERIFY2(GrammarManager::instance()->lastDownloadError().contains(GrammarManager::downloadsRecordPath()),
                     qPrintable(GrammarManager::instance()->lastDownloadError()));

            ModalAnswerer::clear();
            app.controller()->downloadUrl(servers.trusted->url(QStringLiteral("/x/dropped.grammar")));
            QVERIFY(waitForDownloads());
            QTRY_VERIFY(!ModalAnswerer::texts().isEmpty());
            QVERIFY2(ModalAnswerer::texts().first().startsWith(
                         QStringLiteral("Error writing file: Error writing downloaded file to '%1'").arg(dropped)),
                     qPrintable(ModalAnswerer::texts().first()));
        }
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(installed));
        QCOMPARE(fileTree(GrammarManager::grammarsFolder().absolutePath()), QStringList());
        QVERIFY(!QFileInfo::exists(dropped));
        QVERIFY(app.controller()->grammarDocuments().isEmpty());
        QVERIFY(GrammarManager::instance()->installedGrammarPath(QStringLiteral("pay")).isEmpty());
        closeAll(app);
    }
    // Nothing of the earlier records went, and the earlier version's record
    // was not taken over in part.
    QCOMPARE(readFile(record), earlier);
    if (!ledger)
        QVERIFY(!QFileInfo::exists(GrammarManager::downloadsRecordPath()));
}

// A hard link to an installed download, whose file then changed in place:
// neither its contents nor its path are the download's, its file is.
void ScriptConsentTest::aHardLinkToADownloadChangedInPlaceIsADownload()
{
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    const QString hard = TestEnvironment::path(QStringLiteral("hard.grammar"));
    QFile::remove(hard);
    QCOMPARE(::link(QFile::encodeName(installed).constData(), QFile::encodeName(hard).constData()), 0);
    const quint64 inode = inodeOf(installed);
    {
        QFile file(installed);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(file.write("<!-- changed in place -->\n") > 0);
    }
    QCOMPARE(inodeOf(installed), inode);
    QCOMPARE(inodeOf(hard), inode);
    checkMapsAsADownload(app, hard, QStringLiteral("data.pay"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(hard));
    closeAll(app);
}

void ScriptConsentTest::aSecondDownloadUnderTheSameNameLeavesTheFirstADownload_data()
{
    QTest::addColumn<QString>("kept");
    QTest::newRow("renamed before") << QStringLiteral("renamed");
    QTest::newRow("copied before Replace") << QStringLiteral("copied");
    QTest::newRow("hard link, changed in place after Replace") << QStringLiteral("hard link");
}

// The site changed the grammar, and its link is followed again: what the
// first download left (under another name, a copy, a hard link) stays a
// download, whatever the second one wrote under its name.
void ScriptConsentTest::aSecondDownloadUnderTheSameNameLeavesTheFirstADownload()
{
    QFETCH(QString, kept);
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    const QUrl first = m_origin;
    QString keptPath;
    if (kept == QLatin1String("renamed")) {
        keptPath = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("payload-old.grammar"));
        QVERIFY(QFile::rename(installed, keptPath));
    } else if (kept == QLatin1String("copied")) {
        keptPath = TestEnvironment::path(QStringLiteral("payload-copy.grammar"));
        QFile::remove(keptPath);
        QVERIFY(QFile::copy(installed, keptPath));
    } else {
        keptPath = TestEnvironment::path(QStringLiteral("payload-link.grammar"));
        QFile::remove(keptPath);
        QCOMPARE(::link(QFile::encodeName(installed).constData(), QFile::encodeName(keptPath).constData()), 0);
    }

    const QByteArray changed = payloadGrammar(m_marks) + "<!-- the site's second edition -->\n";
    ModalAnswerer::setAnswerFor(QStringLiteral("Grammar already installed"), QMessageBox::Yes);
    servers.trusted->routeFile(QStringLiteral("/payload.grammar"), changed);
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/payload.grammar").arg(first.port()));
    QVERIFY(waitForDownloads());
    QTRY_COMPARE(readFile(installed), changed);
    ModalAnswerer::setAnswerFor(QStringLiteral("Grammar already installed"), QMessageBox::NoButton);
    if (kept == QLatin1String("hard link")) {
        QFile file(keptPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(file.write("<!-- changed in place -->\n") > 0);
    }
    ModalAnswerer::clear();

    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(keptPath));
    QCOMPARE(GrammarManager::instance()->downloadOrigin(keptPath), first);
    checkMapsAsADownload(app, keptPath, QStringLiteral("data.pay"));
    closeAll(app);
}

void ScriptConsentTest::aDownloadInstalledDuringARunIsAskedAbout_data()
{
    QTest::addColumn<bool>("downloadedCarrier");
    QTest::newRow("the user's own grammar") << false;
    QTest::newRow("a downloaded grammar without scripts") << true;
}

// A run maps a grammar whose reference names a grammar that arrives as a
// download while the run goes on: the run asks the record as it is when it
// reaches the reference, leaves the download's scripts out and asks after.
void ScriptConsentTest::aDownloadInstalledDuringARunIsAskedAbout()
{
    QFETCH(bool, downloadedCarrier);
    App app;
    TestServers servers;
    startSession(servers);
    const QString waiting = TestEnvironment::path(QStringLiteral("waiting"));
    const QString go = TestEnvironment::path(QStringLiteral("go"));
    QFile::remove(waiting);
    QFile::remove(go);
    const QDir folder = GrammarManager::grammarsFolder();
    if (downloadedCarrier) {
        // Never asked about: it holds no script.  It maps the user's own
        // grammar that waits, then the one to come.
        writeFile(folder.absoluteFilePath(QStringLiteral("gate.grammar")),
                  waitingGrammar(QStringLiteral("Gate"), QStringLiteral("gate"), waiting, go, QStringLiteral("none")));
        QVERIFY(!install(app, servers, QStringLiteral("carrier.grammar"),
                         carrierGrammar(QStringLiteral("out"),
                                        {QStringLiteral("gate.grammar"), QStringLiteral("late.grammar")}))
                     .isEmpty());
        QVERIFY(GrammarManager::instance()->isDownloadedGrammar(folder.absoluteFilePath("carrier.grammar")));
    } else {
        writeFile(folder.absoluteFilePath(QStringLiteral("outer.grammar")),
                  waitingGrammar(QStringLiteral("Outer"), QStringLiteral("out"), waiting, go,
                                 QStringLiteral("late.grammar")));
    }
    QTRY_VERIFY(!GrammarManager::instance()->installedGrammarPath(QStringLiteral("out")).isEmpty());

    const QString data = TestEnvironment::path(QStringLiteral("first.out"));
    writeFile(data, QByteArray(64, '\x01'));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, true));
    QVERIFY(document);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(waiting), 20000);
    QVERIFY(document->mappingThread()->isBusy());

    // While the run waits, the grammar it refers to is installed.
    const QString late = install(app, servers, QStringLiteral("late.grammar"), payloadGrammar(m_marks));
    QVERIFY(!late.isEmpty());
    QVERIFY(document->mappingThread()->isBusy());
    ModalAnswerer::clear();
    writeFile(go, "go");
    QTRY_VERIFY_WITH_TIMEOUT(mappingDone(document), 30000);
    QTRY_VERIFY2(!ModalAnswerer::texts().isEmpty() &&
                     ModalAnswerer::texts().last().startsWith(askedAbout(QStringLiteral("late.grammar"), m_origin)),
                 qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    closeAll(app);
}

void ScriptConsentTest::aScriptThatMapsADownloadAsks_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<QString>("source");
    QTest::newRow("Lua") << int(SCRIPT_LANGUAGE_LUA)
                         << QStringLiteral("function processByteArray(array)\n"
                                           "  local grammar = ostrix.Grammar(nil)\n"
                                           "  grammar:readFromFile('%1')\n"
                                           "  ostrix.StructureMapper(grammar, array, ostrix.LogSrc()):process()\n"
                                           "end\n");
    QTest::newRow("Python") << int(SCRIPT_LANGUAGE_PYTHON)
                            << QStringLiteral(
                                   "def processByteArray(array):\n"
                                   "    grammar = ostrix.Grammar(None)\n"
                                   "    grammar.readFromFile('%1')\n"
                                   "    ostrix.StructureMapper(grammar, array, ostrix.LogSrc()).process()\n");
}

// The user's own global File script maps the data with an installed
// download: the question comes first, a no runs none of its scripts, a yes
// runs them.
void ScriptConsentTest::aScriptThatMapsADownloadAsks()
{
    QFETCH(int, language);
    QFETCH(QString, source);
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    GlobalScripts scripts;
    scripts.add(QStringLiteral("Map it"), SCRIPT_TYPE_FILE, static_cast<SCRIPT_LANGUAGE>(language),
                source.arg(installed));
    ReferenceDocument *document = openUnmapped(app, QStringLiteral("data.bin"));
    QVERIFY(document);

    ModalAnswerer::clear();
    QVERIFY(chooseScript(document, QStringLiteral("Map it")));
    QTRY_VERIFY(!DocumentScriptRun::running(document));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY2(ModalAnswerer::texts().first().startsWith(askedAbout(QStringLiteral("payload.grammar"), m_origin)),
             qPrintable(ModalAnswerer::texts().first()));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());

    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(kRunScripts, QMessageBox::Yes);
    QVERIFY(chooseScript(document, QStringLiteral("Map it")));
    QTRY_VERIFY(readFile(m_marks).contains("scriptelement"));
    QVERIFY(readFile(m_marks).contains("python\n"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    closeAll(app);
}

// What a script writes from a grammar it read from a download is a download
// of the same origin.
void ScriptConsentTest::aCopyAScriptWritesOfADownloadIsADownload()
{
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    const QString copy = TestEnvironment::path(QStringLiteral("written.grammar"));
    QFile::remove(copy);
    GlobalScripts scripts;
    scripts.add(QStringLiteral("Copy it"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_LUA,
                QStringLiteral("function processByteArray(array)\n"
                               "  local grammar = ostrix.Grammar(nil)\n"
                               "  grammar:readFromFile('%1')\n"
                               "  grammar:writeToFile('%2')\n"
                               "end\n")
                    .arg(installed, copy));
    ReferenceDocument *document = openUnmapped(app, QStringLiteral("data.bin"));
    QVERIFY(document);
    QVERIFY(chooseScript(document, QStringLiteral("Copy it")));
    QTRY_VERIFY2_WITH_TIMEOUT(
        QFileInfo::exists(copy) && !DocumentScriptRun::running(document),
        qPrintable(
            QString::fromUtf8(readFile(TestEnvironment::runtimeFolder() + QStringLiteral("Trellan.trc")).right(3000))),
        20000);
    QVERIFY(sha256Of(copy) != sha256Of(installed));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    closeAll(app);

    QVERIFY(GrammarManager::instance()->isDownloadedGrammar(copy));
    QCOMPARE(GrammarManager::instance()->downloadOrigin(copy), m_origin);
    checkMapsAsADownload(app, copy, QStringLiteral("data.pay"));
    closeAll(app);
}

// An element script of the user's own grammar makes a mapper of a download
// on the mapping thread, where no question can wait: its scripts do not
// run, and the trace says why.
void ScriptConsentTest::aMapperMadeWhereNoQuestionCanBeAskedIsRefused()
{
    App app;
    TestServers servers;
    const QString installed = installPayloadUnsuggested(app, servers);
    QVERIFY(!installed.isEmpty());
    const QString lua = QStringLiteral("local grammar = ostrix.Grammar(nil)\n"
                                       "grammar:readFromFile('%1')\n"
                                       "ostrix.StructureMapper(grammar, currentMapper:getCurrentByteArray(), "
                                       "ostrix.LogSrc()):process()\n"
                                       "io.open('%2', 'w'):close()")
                            .arg(installed, TestEnvironment::path(QStringLiteral("mapped")));
    QFile::remove(TestEnvironment::path(QStringLiteral("mapped")));
    const QString own = TestEnvironment::path(QStringLiteral("mapper.grammar"));
    writeFile(own, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
                   "<grammar name=\"Mapper\" start=\"Top\" fileextension=\"map\">\n<structures>\n"
                   "<structure name=\"Top\">\n<number name=\"lead\" type=\"integer\" length=\"1\">" +
                       script("map", "Element", "Lua", lua) +
                       "</number>\n</structure>\n</structures>\n</grammar>\n</tgrm>\n");
    const QString data = TestEnvironment::path(QStringLiteral("data.map"));
    writeFile(data, QByteArray("\x01\x02\x03\x04", 4));
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->openDocument(data, true));
    QVERIFY(document);
    QVERIFY(app.controller()->openDocument(own, true));
    ModalAnswerer::clear();
    QComboBox *box = document->form()->comboBoxGrammar;
    box->setCurrentIndex(box->findText(QStringLiteral("Mapper")));
    QTRY_VERIFY(mappingDone(document) && QFileInfo::exists(TestEnvironment::path(QStringLiteral("mapped"))));
    QTest::qWait(300);
    QVERIFY2(!QFileInfo::exists(m_marks), readFile(m_marks).constData());
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    closeAll(app);
}

void ScriptConsentTest::bytesBeingFetchedAreADownloadBeforeTheirRecord_data()
{
    QTest::addColumn<bool>("installing");
    QTest::newRow("an install's file, before its record") << true;
    QTest::newRow("a transfer's file, under another name") << false;
}

// Bytes that came over the network before anything records them, given a
// name outside the private folder (as any program of the user can, through
// the descriptor's entry in /proc): the file an install writes before it
// takes its final name, while its record waits for the lock another running
// copy holds, and a transfer still arriving.  Only the note made before the
// first byte tells that they are a download's.
void ScriptConsentTest::bytesBeingFetchedAreADownloadBeforeTheirRecord()
{
    QFETCH(bool, installing);
    App app;
    TestServers servers;
    startSession(servers);
    TrellanPreferences::instance()->setSuggestGrammars(false);
    const QByteArray payload = payloadGrammar(m_marks);
    const QString grammars = GrammarManager::grammarsFolder().absolutePath();
    const QString runtime = QFileInfo(TestEnvironment::runtimeFolder()).canonicalFilePath();
    const QString beside = TestEnvironment::path(QStringLiteral("beside.grammar"));
    QFile::remove(beside);
    // The folder the fetched bytes are written in: the install's save file
    // (which may have no name until it takes its place) beside its final
    // name, the transfer's file in the private folder.
    const QString where = (installing ? grammars : runtime) + QLatin1Char('/');

    std::unique_ptr<DownloadLedger::Lock> held;
    QUrl origin;
    if (installing) {
        // Another running copy appends to the ledger (its first append
        // makes it): the install's record waits for it.
        QString reason;
        QVERIFY2(GrammarManager::instance()->recordFetchedFile(TestEnvironment::path(QStringLiteral("other")),
                                                               QUrl(QStringLiteral("https://example.org/other")),
                                                               QString(), FileIdentity(), &reason),
                 qPrintable(reason));
        held = std::make_unique<DownloadLedger::Lock>(GrammarManager::instance()->ledger()->lockPath());
        QVERIFY(held->held());
        servers.trusted->routeFile(QStringLiteral("/payload.grammar"), payload);
        origin = servers.trusted->url(QStringLiteral("/payload.grammar"));
    } else {
        TestResponse arriving{200, payload + QByteArray(256 * 1024, ' '), {}};
        arriving.sendLength = false;
        arriving.holdOpen = true;
        servers.trusted->route(QStringLiteral("/payload.grammar"), arriving);
        origin = servers.trusted->url(QStringLiteral("/payload.grammar"));
    }

    // Looked at from another thread while the GUI thread waits in the
    // install; as the mapping thread asks, through a reading of the bytes.
    std::atomic<int> verdict{-1}; // 1: a download whose scripts do not run
    std::atomic<bool> seen{false};
    std::atomic<bool> done{false};
    QString read;
    std::thread looker([&] {
        // The bytes, whole, by this process's descriptor of their file.
        QElapsedTimer waited;
        waited.start();
        QString descriptor;
        while (descriptor.isEmpty() && waited.elapsed() < 20000) {
            QDirIterator links(QStringLiteral("/proc/self/fd"), QDir::Files | QDir::System);
            while (links.hasNext()) {
                const QString link = links.next();
                const QString target = QFileInfo(link).symLinkTarget();
                const QString name = QFileInfo(target).fileName();
                if (target.startsWith(where) &&
                    (installing || name.startsWith(QLatin1String("download-")) ||
                     name.endsWith(QLatin1String(" (deleted)"))) &&
                    QFileInfo(link).size() >= payload.size())
                    descriptor = link;
            }
            if (descriptor.isEmpty())
                QThread::msleep(10);
        }
        // Another name of that file (which may have none of its own yet), the
        // only one: a transfer's name in the private folder goes.
        const QString named = QFileInfo(descriptor).symLinkTarget();
        if (!descriptor.isEmpty() &&
            ::linkat(AT_FDCWD, QFile::encodeName(descriptor).constData(), AT_FDCWD,
                     QFile::encodeName(beside).constData(), AT_SYMLINK_FOLLOW) == 0 &&
            (installing || !QFileInfo::exists(named) || ::unlink(QFile::encodeName(named).constData()) == 0)) {
            read = beside;
            HGRAMMAR grammar = nullptr;
            QOstrixString path(beside);
            if (GrammarCreate(&grammar, nullptr) == RC_SUCCESS &&
                GrammarReadFromFile(grammar, nullptr, path.coreString(), nullptr, nullptr, false) == RC_SUCCESS) {
                seen = true;
                const ScriptConsent consent(GrammarManager::instance()->ledger());
                bool allowed = true;
                ScriptConsent::mapperPolicy(const_cast<ScriptConsent *>(&consent), grammar, &allowed);
                const std::optional<ScriptConsent::Download> download =
                    consent.downloadOf(GrammarContents::of(grammar));
                verdict = !allowed && download && download->origin == origin ? 1 : 0;
            }
            if (grammar)
                GrammarDestroy(grammar);
        } else {
            read = descriptor + QStringLiteral(" -> ") + named + QStringLiteral(" in ") + where + QLatin1Char(':');
            QDirIterator links(QStringLiteral("/proc/self/fd"), QDir::Files | QDir::System);
            while (links.hasNext())
                read += QLatin1Char(' ') + QFileInfo(links.next()).symLinkTarget();
        }
        held.reset();
        done = true;
    });
    const auto joined = qScopeGuard([&] {
        if (looker.joinable())
            looker.join();
    });
    app.application->processMessage(QStringLiteral("grammar://127.0.0.1:%1/payload.grammar").arg(origin.port()));
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30000);
    if (!installing)
        DownloadManager::instance()->cancel(origin);
    QVERIFY(waitForDownloads());
    QVERIFY2(seen, qPrintable(read));
    QCOMPARE(verdict.load(), 1);
    if (installing)
        QTRY_VERIFY(GrammarManager::instance()->isDownloadedGrammar(grammars + QStringLiteral("/payload.grammar")));
    QFile::remove(beside);
    closeAll(app);
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptConsentTest)
#include "test_scriptconsent.moc"
