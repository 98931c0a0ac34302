// The grammar library against a real HTTPS grammar site on 127.0.0.1: the
// installed list as grammar files come, change and go; the catalogue and
// the Download menu; downloading a grammar into the folder; the table of
// hostile addresses, each refused with a reason and without a byte written
// anywhere; an installed grammar never replaced unasked; a full disk; the
// consent to run a downloaded grammar's scripts; a grammar copied into the
// folder that its reading finds fault with leaves no failure in the trace.
#include "LibraryTestSupport.h"

#include "Application/DownloadManager.h"
#include "Application/GrammarManager.h"
#include "Helpers/QOstrixString.h"
#include "Preferences/TrellanPreferences.h"

#include "formatsreader.h"
#include "gio.h"
#include "grammarmgr.h"
#include "qogrammar.h"
#include "structurereader.h"
#include "trace.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdarg>
#include <cstdio>
#include <functional>

Q_DECLARE_METATYPE(TestResponse)

namespace {

QString grammarsPath() { return GrammarManager::grammarsFolder().absolutePath(); }

QString inGrammars(const QString &name) { return grammarsPath() + QLatin1Char('/') + name; }

QStringList installedNames()
{
    QStringList names;
    for (const InstalledGrammar &grammar : GrammarManager::instance()->installedGrammars())
        names << QFileInfo(grammar.path).fileName();
    return names;
}

int formatCount(FormatsList *list)
{
    int32_t count = -1;
    return list && FormatsListQueryFormatCount(list, &count) == 0 ? count : -1;
}

struct Finished {
    int calls = 0;
    bool succeeded = false;
    QString fileOrReason;
    GrammarManager::DownloadFinished callback()
    {
        return [this](bool ok, const QString &text) {
            ++calls;
            succeeded = ok;
            fileOrReason = text;
        };
    }
};

// The texts a library signal carried (QSignalSpy cannot take QString&).
struct TextSignal {
    QStringList texts;
    void connectTo(GrammarManager *library, void (GrammarManager::*signal)(QString &))
    {
        QObject::connect(library, signal, library, [this](QString &text) { texts << text; });
    }
    int count() const { return texts.size(); }
};

// Downloads and waits until the library is done with it.
void download(const QUrl &url, Finished *finished)
{
    GrammarManager::instance()->downloadGrammar(url, finished->callback());
    QVERIFY(QTest::qWaitFor([finished] { return finished->calls > 0; }, 20000));
    QVERIFY(waitForDownloads());
}

// A menu's entries, the disabled ones marked.
QStringList menuEntries(QMenu *menu)
{
    QStringList entries;
    for (QAction *action : menu->actions())
        entries << (action->isEnabled() ? QString() : QStringLiteral("(disabled) ")) + action->text();
    return entries;
}

} // namespace

class GrammarLibraryTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void scanListsGrammarFilesOnly();
    void installedListFollowsTheFolder();
    void copiedGrammarLeavesNoFailureInTheTrace();
    void catalogueAndDownloadMenu();
    void catalogueFailuresAreSilent_data();
    void catalogueFailuresAreSilent();
    void downloadIntoTheLibrary();
    void hostileAddresses_data();
    void hostileAddresses();
    void foreignSiteWithConsent();
    void sameGrammarRequestedTwice();
    void downloadedGrammarIsReadOffTheWindowThread();
    void readsOfTheLibraryLeaveTheWindowAnswering_data();
    void readsOfTheLibraryLeaveTheWindowAnswering();
    void existingGrammarIsNotReplacedUnasked_data();
    void existingGrammarIsNotReplacedUnasked();
    void symbolicLinkInTheFolderIsNotWrittenThrough();
    void fullDiskLeavesTheLibraryAsItWas();
    void scriptConsent();
    void theRegistryLetsGoOfItsGrammarsWithTheLibrary();

private:
    void writeGrammar(const QString &name, const QByteArray &text) { writeFile(inGrammars(name), text); }
    TestServers servers;
};

void GrammarLibraryTest::initTestCase()
{
    QVERIFY(servers.start());
    HttpsTestServer &site = *servers.trusted;
    site.routeFile(QStringLiteral("/grammars/png.grammar"), grammarText(QStringLiteral("PNG image"), "png"));
    site.routeFile(QStringLiteral("/grammars/zip.grammar"), grammarText(QStringLiteral("ZIP archive"), "zip,jar"));
    site.routeFile(QStringLiteral("/x.grammar"), grammarText(QStringLiteral("X"), "x"));
    site.routeFile(QStringLiteral("/page.grammar"), "<html><body>Welcome!</body></html>\n");
    const QByteArray whole = grammarText(QStringLiteral("Cut"), "cut");
    site.routeFile(QStringLiteral("/cut.grammar"), whole.left(whole.size() / 2));
    site.routeRedirect(QStringLiteral("/down.grammar"), servers.plain->url(QStringLiteral("/x.grammar")));
    site.routeRedirect(QStringLiteral("/away.grammar"),
                       site.url(QStringLiteral("/x.grammar"), QStringLiteral("localhost")));
    site.routeRedirect(QStringLiteral("/moved.grammar"), site.url(QStringLiteral("/x.grammar")));
    servers.plain->routeFile(QStringLiteral("/x.grammar"), grammarText(QStringLiteral("X"), "x"));
    TestResponse huge;
    huge.generatedSize = 100LL * 1024 * 1024;
    site.route(QStringLiteral("/huge.grammar"), huge);
    huge.sendLength = false;
    site.route(QStringLiteral("/huge-unannounced.grammar"), huge);
    TestResponse slow;
    slow.neverAnswer = true;
    site.route(QStringLiteral("/slow.grammar"), slow);
    for (auto *server : {servers.selfSigned.get(), servers.wrongHost.get()})
        server->routeFile(QStringLiteral("/x.grammar"), grammarText(QStringLiteral("X"), "x"));
}

void GrammarLibraryTest::init()
{
    GrammarManager::deleteInstance();
    QDir(grammarsPath()).removeRecursively();
    QFile::remove(GrammarManager::downloadsRecordPath());
    QFile::remove(GrammarManager::legacyDownloadsRecordPath());
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    TrellanPreferences::instance()->sync();
    servers.trusted->route(QStringLiteral("/formats.xml"), TestResponse{404, QByteArray(), {}});
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::NoButton);
}

void GrammarLibraryTest::cleanup()
{
    QVERIFY(waitForDownloads());
    GrammarManager::deleteInstance();
}

void GrammarLibraryTest::scanListsGrammarFilesOnly()
{
    writeGrammar(QStringLiteral("a.grammar"), grammarText(QStringLiteral("A"), "bin,dat"));
    writeGrammar(QStringLiteral("b.grammar"), grammarText(QStringLiteral("B"), "BIN img", "public.b-image"));
    writeGrammar(QStringLiteral("noext.grammar"), grammarText(QStringLiteral("No extension"), QString()));
    writeGrammar(QStringLiteral("broken.grammar"), "this is no XML at all");
    // A damaged copy of a grammar: its header reads, the rest does not.
    QByteArray damaged = grammarText(QStringLiteral("A"), "bin,dat");
    damaged.replace("</structure>", "</structur>");
    writeGrammar(QStringLiteral("damaged.grammar"), damaged);
    QByteArray truncated = grammarText(QStringLiteral("B"), "img");
    truncated.chop(30);
    writeGrammar(QStringLiteral("truncated.grammar"), truncated);
    writeGrammar(QStringLiteral("notes.txt"), grammarText(QStringLiteral("Text"), "txt"));
    writeGrammar(QStringLiteral("c.grammar.bak"), grammarText(QStringLiteral("Backup"), "bak"));
    writeGrammar(QStringLiteral(".hidden.grammar"), grammarText(QStringLiteral("Hidden"), "hid"));
    writeGrammar(QStringLiteral("Upper.GRAMMAR"), grammarText(QStringLiteral("Upper"), "up"));
    QDir().mkpath(inGrammars(QStringLiteral("folder.grammar")));

    GrammarManager *library = GrammarManager::instance();
    // Damaged files leave the list once they were read whole.
    QTRY_VERIFY(library->installedGrammarsChecked());
    QCOMPARE(installedNames(), (QStringList{"a.grammar", "b.grammar", "noext.grammar"}));
    QCOMPARE(formatCount(library->installedFormats()), 3);
    const InstalledGrammar b = library->installedGrammars().at(1);
    QCOMPARE(b.name, QStringLiteral("B"));
    QCOMPARE(b.uti, QStringLiteral("public.b-image"));
    QCOMPARE(b.extensions, QStringLiteral("BIN img"));

    // The first installed grammar listing an extension, letter case and all.
    const QStringList cases[][2] = {{{"bin"}, {"a.grammar"}}, {{"BIN"}, {"b.grammar"}}, {{"Dat"}, {""}},
                                    {{"dat"}, {"a.grammar"}}, {{"img"}, {"b.grammar"}}, {{"IMG"}, {""}},
                                    {{"txt"}, {""}},          {{"bak"}, {""}},          {{""}, {""}}};
    for (const auto &row : cases) {
        const QString path = library->installedGrammarPath(row[0].first());
        QCOMPARE(path.isEmpty() ? QString() : QFileInfo(path).fileName(), row[1].first());
        // The core list of installed formats answers the same.
        const QString listed = GrammarManager::findGrammarForExtension(library->installedFormats(), row[0].first());
        QCOMPARE(listed, path);
    }

    // A rescan leaves a damaged file out; mended, it is listed again.
    library->loadInstalledGrammars();
    QTRY_VERIFY(library->installedGrammarsChecked());
    QCOMPARE(installedNames(), (QStringList{"a.grammar", "b.grammar", "noext.grammar"}));
    writeGrammar(QStringLiteral("damaged.grammar"), grammarText(QStringLiteral("Mended"), "mnd"));
    library->loadInstalledGrammars();
    QTRY_VERIFY(library->installedGrammarsChecked());
    QStringList names = installedNames();
    names.sort();
    QCOMPARE(names, (QStringList{"a.grammar", "b.grammar", "damaged.grammar", "noext.grammar"}));
}

void GrammarLibraryTest::installedListFollowsTheFolder()
{
    writeGrammar(QStringLiteral("a.grammar"), grammarText(QStringLiteral("A"), "bin"));
    writeGrammar(QStringLiteral("b.grammar"), grammarText(QStringLiteral("B"), "img"));
    GrammarManager *library = GrammarManager::instance();
    QSignalSpy changed(library, &GrammarManager::installedGrammarsChanged);
    QCOMPARE(installedNames(), (QStringList{"a.grammar", "b.grammar"}));

    // Added, replaced (other contents, size and time), removed.
    writeGrammar(QStringLiteral("d.grammar"), grammarText(QStringLiteral("D"), "bin"));
    QFile::remove(inGrammars(QStringLiteral("a.grammar")));
    writeGrammar(QStringLiteral("a.grammar"), grammarText(QStringLiteral("A, second edition"), "raw"));
    QFile(inGrammars(QStringLiteral("a.grammar"))).setFileTime(QDateTime::currentDateTime().addSecs(5),
                                                               QFileDevice::FileModificationTime);
    QFile::remove(inGrammars(QStringLiteral("b.grammar")));
    library->loadInstalledGrammars();
    QCOMPARE(installedNames(), (QStringList{"a.grammar", "d.grammar"}));
    QCOMPARE(library->installedGrammars().first().name, QStringLiteral("A, second edition"));
    QCOMPARE(QFileInfo(library->installedGrammarPath(QStringLiteral("bin"))).fileName(), QStringLiteral("d.grammar"));
    QCOMPARE(QFileInfo(library->installedGrammarPath(QStringLiteral("raw"))).fileName(), QStringLiteral("a.grammar"));
    QVERIFY(library->installedGrammarPath(QStringLiteral("img")).isEmpty());
    QCOMPARE(formatCount(library->installedFormats()), 2);
    QVERIFY(changed.count() >= 1);

    // Nothing changed: nothing is read and nobody is told.
    changed.clear();
    library->loadInstalledGrammars();
    QCOMPARE(changed.count(), 0);

    // A file copied into the folder shows without being asked for.
    writeGrammar(QStringLiteral("e.grammar"), grammarText(QStringLiteral("E"), "e"));
    QVERIFY(QTest::qWaitFor([&] { return installedNames().contains(QStringLiteral("e.grammar")); }, 5000));
    QVERIFY(changed.count() >= 1);
}

// What the trace writes while a test runs.
QStringList gTraceLines;

RC collectTraceLine(void *, const char *format, va_list args)
{
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    gTraceLines << QString::fromUtf8(line);
    return RC_SUCCESS;
}

// A grammar copied into the folder is read whole to check it, with no one to
// tell what the reading finds in it (here an element whose kind is not its
// parent's): that is no failure, and the trace reports none.
void GrammarLibraryTest::copiedGrammarLeavesNoFailureInTheTrace()
{
    writeGrammar(QStringLiteral("a.grammar"), grammarText(QStringLiteral("A"), "bin"));
    GrammarManager *library = GrammarManager::instance();
    QTRY_VERIFY(library->installedGrammarsChecked());
    const QByteArray derived = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\">\n"
                               "<grammar name=\"Derived\" start=\"C\" fileextension=\"drv\">\n"
                               "<structure name=\"P\"><number name=\"o\" length=\"4\"/></structure>\n"
                               "<structure name=\"C\" extends=\"P\"><binary name=\"o\" length=\"2\"/></structure>\n"
                               "</grammar>\n</tgrm>\n";
    QTemporaryDir elsewhere;
    const QString source = elsewhere.filePath(QStringLiteral("derived.grammar"));
    writeFile(source, derived);
    gTraceLines.clear();
    {
        const TRACE_PARAMS params = {nullptr, 0, collectTraceLine, nullptr};
        QCOMPARE(TraceInit(nullptr, &params), RC_SUCCESS);
        struct Stop {
            ~Stop() { TraceExit(nullptr); }
        } stop;
        QVERIFY(QFile::copy(source, inGrammars(QStringLiteral("derived.grammar"))));
        QVERIFY(
            QTest::qWaitFor([&] { return installedNames().contains(QStringLiteral("derived.grammar")); }, 5000));
        QTRY_VERIFY(library->installedGrammarsChecked());
    }
    QVERIFY2(gTraceLines.filter(QStringLiteral("Encountered error")).isEmpty(), qPrintable(gTraceLines.join('\n')));
    // Read whole: it stays offered.
    QVERIFY(installedNames().contains(QStringLiteral("derived.grammar")));
}

void GrammarLibraryTest::catalogueAndDownloadMenu()
{
    HttpsTestServer &site = *servers.trusted;
    site.routeFile(QStringLiteral("/formats.xml"),
                   catalogueText({{"PNG image", "png", "/grammars/png.grammar"},
                                  {"No grammar", "xyz", ""},
                                  {"Installed thing", "ins", "grammars/ins.grammar"},
                                  {"ZIP archive", "zip jar", site.url(QStringLiteral("/grammars/zip.grammar")).toString()}}));
    writeGrammar(QStringLiteral("ins.grammar"), grammarText(QStringLiteral("Installed thing"), "ins"));
    const int requestsBefore = site.requests(QStringLiteral("/formats.xml"));
    GrammarManager *library = GrammarManager::instance();
    QMenu menu;
    menu.addAction(QStringLiteral("stale"));
    // Not arrived yet: the menu says so.
    const QString siteText = GrammarManager::grammarSite().toDisplayString();
    library->fillGrammarDownloadMenu(&menu);
    QCOMPARE(menuEntries(&menu), QStringList{"(disabled) No grammars to download yet: the grammar catalogue of " +
                                             siteText + " is being fetched"});
    QVERIFY(library->remoteGrammarUrl(QStringLiteral("png")).isEmpty());

    QSignalSpy arrived(library, &GrammarManager::catalogueChanged);
    QVERIFY(arrived.wait(10000));
    QCOMPARE(site.requests(QStringLiteral("/formats.xml")) - requestsBefore, 1);
    QCOMPARE(formatCount(library->remoteFormats()), 4);
    QCOMPARE(library->remoteGrammarUrl(QStringLiteral("png")), site.url(QStringLiteral("/grammars/png.grammar")));
    QVERIFY(library->remoteGrammarUrl(QStringLiteral("PNG")).isEmpty());
    QCOMPARE(library->remoteGrammarUrl(QStringLiteral("jar")), site.url(QStringLiteral("/grammars/zip.grammar")));
    QVERIFY(library->remoteGrammarUrl(QStringLiteral("xyz")).isEmpty());
    QVERIFY(library->remoteGrammarUrl(QStringLiteral("gif")).isEmpty());

    library->fillGrammarDownloadMenu(&menu);
    QStringList texts;
    for (QAction *action : menu.actions())
        texts << action->text();
    QCOMPARE(texts, (QStringList{"PNG image", "ZIP archive"}));
    QPointer<QAction> first = menu.actions().first();

    TextSignal downloaded;
    downloaded.connectTo(library, &GrammarManager::grammarDownloaded);
    menu.actions().first()->trigger();
    QVERIFY(QTest::qWaitFor([&] { return downloaded.count() == 1; }, 10000));
    QVERIFY(waitForDownloads());
    QCOMPARE(readFile(inGrammars(QStringLiteral("png.grammar"))), grammarText(QStringLiteral("PNG image"), "png"));
    QCOMPARE(QFileInfo(library->installedGrammarPath(QStringLiteral("png"))).fileName(), QStringLiteral("png.grammar"));

    // Installed now: not offered any more; the menu's old entries went with it.
    library->fillGrammarDownloadMenu(&menu);
    QCOMPARE(menu.actions().size(), 1);
    QCOMPARE(menu.actions().first()->text(), QStringLiteral("ZIP archive"));
    QVERIFY(!first);

    // Every grammar installed: the menu says why it offers none.
    writeGrammar(QStringLiteral("zip.grammar"), grammarText(QStringLiteral("ZIP archive"), "zip"));
    library->loadInstalledGrammars();
    library->fillGrammarDownloadMenu(&menu);
    QCOMPARE(menuEntries(&menu), QStringList{"(disabled) No grammars to download: every grammar the catalogue of " +
                                             siteText + " offers is installed"});
}

void GrammarLibraryTest::catalogueFailuresAreSilent_data()
{
    QTest::addColumn<TestResponse>("response");
    QTest::newRow("404") << TestResponse{404, QByteArray("no catalogue"), {}};
    QTest::newRow("not XML") << TestResponse{200, QByteArray("<formats><format><name long=\"cut"), {}};
    TestResponse large;
    large.generatedSize = 5 * 1024 * 1024;
    QTest::newRow("5 MB") << large;
}

void GrammarLibraryTest::catalogueFailuresAreSilent()
{
    QFETCH(TestResponse, response);
    servers.trusted->route(QStringLiteral("/formats.xml"), response);
    GrammarManager *library = GrammarManager::instance();
    QVERIFY(waitForDownloads());
    QVERIFY(!library->catalogueArrived());
    QMenu menu;
    library->fillGrammarDownloadMenu(&menu);
    // No box, but the empty Download menu says why.
    const QStringList entries = menuEntries(&menu);
    QCOMPARE(entries.size(), 1);
    const QString why = "(disabled) No grammars to download: the grammar catalogue of " +
                        GrammarManager::grammarSite().toDisplayString() + " could not be fetched (";
    QVERIFY2(entries.first().startsWith(why) && entries.first().endsWith(')'), qPrintable(entries.first()));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
}

void GrammarLibraryTest::downloadIntoTheLibrary()
{
    GrammarManager *library = GrammarManager::instance();
    TextSignal downloaded;
    downloaded.connectTo(library, &GrammarManager::grammarDownloaded);
    QSignalSpy changed(library, &GrammarManager::installedGrammarsChanged);
    Finished finished;
    const QUrl url = servers.trusted->url(QStringLiteral("/moved.grammar")); // one redirect on the site
    download(url, &finished);
    QVERIFY2(finished.succeeded, qPrintable(finished.fileOrReason));
    // Named as asked for, not after the redirect's target.
    const QString target = inGrammars(QStringLiteral("moved.grammar"));
    QCOMPARE(finished.fileOrReason, target);
    QCOMPARE(downloaded.count(), 1);
    QCOMPARE(downloaded.texts, QStringList{target});
    QVERIFY(changed.count() >= 1);
    QCOMPARE(sha256Of(target), QString::fromLatin1(QCryptographicHash::hash(grammarText(QStringLiteral("X"), "x"),
                                                                            QCryptographicHash::Sha256)
                                                       .toHex()));
    QCOMPARE(installedNames(), QStringList{"moved.grammar"});
    QVERIFY(library->isDownloadedGrammar(target));
    QCOMPARE(library->downloadOrigin(target), url);
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    // Only the grammar came into the folder; nothing stayed in the private folder.
    QCOMPARE(fileTree(grammarsPath()), QStringList{"/moved.grammar"});
    QCOMPARE(fileTree(TestEnvironment::runtimeFolder()).filter(QStringLiteral("download-")), QStringList());
}

void GrammarLibraryTest::hostileAddresses_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QUrl>("site");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("askedForeign");

    HttpsTestServer &trusted = *servers.trusted;
    const QUrl site = trusted.url(QStringLiteral("/"));
    auto on = [&trusted](const char *path) { return QUrl(trusted.url(QString()).toString() + QLatin1String(path)); };
    const struct {
        const char *name;
        const char *path;
        const char *reason;
    } names[] = {
        {"encoded traversal", "/..%2F..%2Fevil.grammar", "contains a folder separator"},
        {"encoded dots and slashes", "/%2E%2E%2F%2E%2E%2Fevil.grammar", "contains a folder separator"},
        {"encoded backslash traversal", "/..%5C..%5Cevil.grammar", "contains a folder separator"},
        {"encoded separator in a name", "/a%2Fb.grammar", "contains a folder separator"},
        {"upper-case encoded separator", "/a%2fb.grammar", "contains a folder separator"},
        {"encoded backslash in a name", "/a%5Cb.grammar", "contains a folder separator"},
        {"encoded dot dot", "/grammars/%2E%2E", "is not a file name"},
        {"encoded NUL", "/evil.grammar%00.txt", "control or undecodable characters"},
        {"encoded line break", "/evil%0A.grammar", "control or undecodable characters"},
        {"hidden name", "/.evil.grammar", "is hidden"},
        {"encoded hidden name", "/%2Eevil.grammar", "is hidden"},
        {"only the suffix", "/.grammar", "is hidden"},
        {"missing suffix", "/evil.txt", "does not end in '.grammar'"},
        {"suffix in the middle", "/evil.grammar.sh", "does not end in '.grammar'"},
        {"upper-case suffix", "/evil.GRAMMAR", "does not end in '.grammar'"},
        {"name in the query", "/get?file=evil.grammar", "does not end in '.grammar'"},
        {"no file name", "/grammars/", "names no file"},
        {"https to http redirect", "/down.grammar", "less safe"},
        {"redirect to another site", "/away.grammar", "another site"},
        {"404", "/missing.grammar", "server replied: Not Found"},
        {"not a grammar", "/page.grammar", "not a readable grammar"},
        {"cut-off grammar", "/cut.grammar", "not a readable grammar"},
        {"100 MB announced", "/huge.grammar", "more than the 16.0 MB allowed"},
        {"100 MB unannounced", "/huge-unannounced.grammar", "larger than the 16.0 MB allowed"},
        {"slow server", "/slow.grammar", "no complete answer within"},
    };
    for (const auto &row : names)
        QTest::newRow(row.name) << on(row.path) << site << row.reason << false;
    QTest::newRow("plain http") << servers.plain->url(QStringLiteral("/x.grammar")) << site << "https only" << false;
    QTest::newRow("another scheme") << QUrl(QStringLiteral("file:///etc/x.grammar")) << site << "https only" << false;
    QTest::newRow("foreign host, not confirmed")
        << trusted.url(QStringLiteral("/x.grammar"), QStringLiteral("localhost")) << site << "was not confirmed"
        << true;
    QTest::newRow("self-signed certificate") << servers.selfSigned->url(QStringLiteral("/x.grammar"))
                                             << servers.selfSigned->url(QStringLiteral("/"))
                                             << "The certificate is self-signed, and untrusted" << false;
    QTest::newRow("certificate of another host")
        << servers.wrongHost->url(QStringLiteral("/x.grammar")) << servers.wrongHost->url(QStringLiteral("/"))
        << "The host name did not match" << false;
}

void GrammarLibraryTest::hostileAddresses()
{
    QFETCH(QUrl, url);
    QFETCH(QUrl, site);
    QFETCH(QString, reason);
    QFETCH(bool, askedForeign);
    GrammarManager::setGrammarSite(site);
    TrellanPreferences::instance()->sync();
    writeGrammar(QStringLiteral("kept.grammar"), grammarText(QStringLiteral("Kept"), "kept"));
    GrammarManager *library = GrammarManager::instance();
    if (QByteArray(QTest::currentDataTag()) == "slow server")
        library->grammarDownloadOptions().timeoutMs = 500;
    QVERIFY(waitForDownloads()); // the catalogue's attempt
    const QStringList before = fileTree(TestEnvironment::root());
    const QList<InstalledGrammar> installed = library->installedGrammars();
    TextSignal failed, downloaded;
    failed.connectTo(library, &GrammarManager::grammarDownloadFailed);
    downloaded.connectTo(library, &GrammarManager::grammarDownloaded);
    QSignalSpy errors(library, &GrammarManager::grammarDownloadError);

    Finished finished;
    StderrCapture quiet;
    download(url, &finished);
    QCOMPARE(finished.calls, 1);
    QVERIFY(!finished.succeeded);
    QVERIFY2(finished.fileOrReason.contains(reason), qPrintable(finished.fileOrReason));
    QCOMPARE(library->lastDownloadError(), finished.fileOrReason);
    QCOMPARE(failed.texts, QStringList{url.path(QUrl::FullyDecoded)});
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(1).toString(), finished.fileOrReason);
    QCOMPARE(downloaded.count(), 0);
    QCOMPARE(ModalAnswerer::texts().size(), askedForeign ? 1 : 0);
    // Nothing written anywhere, nothing left behind, the library unchanged.
    QCOMPARE(fileTree(TestEnvironment::root()), before);
    QCOMPARE(installedNames(), QStringList{"kept.grammar"});
    QCOMPARE(library->installedGrammars().size(), installed.size());
}

void GrammarLibraryTest::foreignSiteWithConsent()
{
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    Finished finished;
    const QUrl url = servers.trusted->url(QStringLiteral("/x.grammar"), QStringLiteral("localhost"));
    download(url, &finished);
    QVERIFY2(finished.succeeded, qPrintable(finished.fileOrReason));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(QStringLiteral("Download grammar from another site?: ")));
    QCOMPARE(GrammarManager::instance()->downloadOrigin(inGrammars(QStringLiteral("x.grammar"))), url);
}

// A downloaded grammar is read whole before it is installed, and that reading
// is not the window thread's: the thread keeps taking its events while the
// reading is held.
void GrammarLibraryTest::downloadedGrammarIsReadOffTheWindowThread()
{
    servers.trusted->routeFile(QStringLiteral("/big.grammar"), grammarText(QStringLiteral("Big"), "big"));
    Finished finished;
    {
        ReadHold hold;
        download(servers.trusted->url(QStringLiteral("/big.grammar")), &finished);
        const QString wrong = hold.verdict({QStringLiteral("XML reading"), QStringLiteral("copy")});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    QVERIFY2(finished.succeeded, qPrintable(finished.fileOrReason));
    QCOMPARE(installedNames(), QStringList{"big.grammar"});
}

void GrammarLibraryTest::readsOfTheLibraryLeaveTheWindowAnswering_data()
{
    QTest::addColumn<QString>("read");
    QTest::newRow("a grammar copied into the folder") << "folder";
    QTest::newRow("a downloaded grammar installed") << "installed";
    QTest::newRow("the catalogue") << "catalogue";
}

// Each reading the library does of a grammar or the catalogue, and the copy
// of a grammar it installs, runs on another thread while the window serves
// its events: held there, the window goes on taking its turns.
void GrammarLibraryTest::readsOfTheLibraryLeaveTheWindowAnswering()
{
    QFETCH(QString, read);
    QTemporaryDir scratch;
    const QString slow = scratch.filePath(QStringLiteral("slow.grammar"));
    writeFile(slow, grammarText(QStringLiteral("Slow"), "slow"));
    GrammarManager *library = read == QLatin1String("catalogue") ? nullptr : GrammarManager::instance();
    if (read == QLatin1String("folder")) {
        QVERIFY(QFile::copy(slow, inGrammars(QStringLiteral("slow.grammar"))));
        ReadHold hold;
        library->loadInstalledGrammars();
        QTRY_COMPARE(installedNames(), QStringList{"slow.grammar"});
        QTRY_VERIFY(library->installedGrammarsChecked());
        const QString wrong = hold.verdict({QStringLiteral("XML reading")});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    } else if (read == QLatin1String("installed")) {
        QString reason;
        ReadHold hold;
        QVERIFY2(!library->installDownloadedGrammar(slow, QStringLiteral("slow.grammar"), QUrl(), &reason).isEmpty(),
                 qPrintable(reason));
        QCOMPARE(installedNames(), QStringList{"slow.grammar"});
        const QString wrong = hold.verdict({QStringLiteral("XML reading"), QStringLiteral("copy")});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    } else {
        servers.trusted->routeFile(QStringLiteral("/formats.xml"),
                                   "<?xml version=\"1.0\"?>\n<formats><format><name long=\"Slow\"/>"
                                   "<description>x</description></format></formats>\n");
        ReadHold hold;
        GrammarManager *fresh = GrammarManager::instance();
        QVERIFY2(QTest::qWaitFor([fresh] { return fresh->catalogueArrived(); }, 60000),
                 qPrintable(fresh->catalogueError()));
        QCOMPARE(fresh->catalogueGrammars().size(), 0);
        const QString wrong = hold.verdict({QStringLiteral("XML reading")});
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
}

void GrammarLibraryTest::sameGrammarRequestedTwice()
{
    GrammarManager *library = GrammarManager::instance();
    const int before = servers.trusted->requests(QStringLiteral("/x.grammar"));
    Finished first, second;
    const QUrl url = servers.trusted->url(QStringLiteral("/x.grammar"));
    library->downloadGrammar(url, first.callback());
    library->downloadGrammar(url, second.callback());
    QVERIFY(QTest::qWaitFor([&] { return first.calls && second.calls; }, 10000));
    QCOMPARE(servers.trusted->requests(QStringLiteral("/x.grammar")) - before, 1);
    QVERIFY(first.succeeded && second.succeeded);
    QCOMPARE(first.calls, 1);
    QCOMPARE(second.calls, 1);
    QCOMPARE(installedNames(), QStringList{"x.grammar"});
}

void GrammarLibraryTest::existingGrammarIsNotReplacedUnasked_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("xName"); // the grammar name in x.grammar afterwards
    QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << QStringList{"/x.grammar"} << "Mine";
    QTest::newRow("no answer") << int(QMessageBox::NoButton) << false << QStringList{"/x.grammar"} << "Mine";
    QTest::newRow("replace") << int(QMessageBox::Yes) << true << QStringList{"/x.grammar"} << "X";
    QTest::newRow("keep both") << int(QMessageBox::No) << true << QStringList{"/x-2.grammar", "/x.grammar"}
                               << "Mine";
}

void GrammarLibraryTest::existingGrammarIsNotReplacedUnasked()
{
    QFETCH(int, answer);
    QFETCH(bool, succeeded);
    QFETCH(QStringList, files);
    QFETCH(QString, xName);
    writeGrammar(QStringLiteral("x.grammar"), grammarText(QStringLiteral("Mine"), "x"));
    GrammarManager *library = GrammarManager::instance();
    ModalAnswerer::setAnswer(QMessageBox::StandardButton(answer));
    Finished finished;
    download(servers.trusted->url(QStringLiteral("/x.grammar")), &finished);
    QCOMPARE(finished.succeeded, succeeded);
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{"Grammar already installed: A grammar file named 'x.grammar' is already installed.\n\n"
                         "Replace it with the downloaded grammar, or keep both?"});
    QCOMPARE(fileTree(grammarsPath()), files);
    library->loadInstalledGrammars();
    QStringList names = installedNames();
    names.sort();
    QCOMPARE(names, files.replaceInStrings(QStringLiteral("/"), QString()));
    for (const InstalledGrammar &grammar : library->installedGrammars())
        if (grammar.path.endsWith(QLatin1String("/x.grammar")))
            QCOMPARE(grammar.name, xName);
    if (!succeeded)
        QVERIFY(finished.fileOrReason.contains(QLatin1String("was kept")));

    // The same grammar again: nothing to ask, nothing written.
    if (answer == QMessageBox::Yes) {
        ModalAnswerer::clear();
        Finished again;
        download(servers.trusted->url(QStringLiteral("/x.grammar")), &again);
        QVERIFY(again.succeeded);
        QCOMPARE(ModalAnswerer::texts(), QStringList());
    }
}

void GrammarLibraryTest::symbolicLinkInTheFolderIsNotWrittenThrough()
{
    const QString outside = TestEnvironment::path(QStringLiteral("outside.txt"));
    writeFile(outside, "the user's own file\n");
    GrammarManager::grammarsFolder();
    QVERIFY(QFile::link(outside, inGrammars(QStringLiteral("x.grammar"))));
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    Finished finished;
    download(servers.trusted->url(QStringLiteral("/x.grammar")), &finished);
    QVERIFY(!finished.succeeded);
    QVERIFY2(finished.fileOrReason.contains(QLatin1String("symbolic link")), qPrintable(finished.fileOrReason));
    QCOMPARE(readFile(outside), QByteArray("the user's own file\n"));
    QVERIFY(QFileInfo(inGrammars(QStringLiteral("x.grammar"))).isSymLink());
    QFile::remove(inGrammars(QStringLiteral("x.grammar")));
    QFile::remove(outside);
}

void GrammarLibraryTest::fullDiskLeavesTheLibraryAsItWas()
{
    const QByteArray mine = grammarText(QStringLiteral("Mine"), "x");
    writeGrammar(QStringLiteral("x.grammar"), mine);
    GrammarManager *library = GrammarManager::instance();
    const QString source = TestEnvironment::path(QStringLiteral("big.grammar"));
    writeFile(source, grammarText(QStringLiteral("Big"), "x", QString(), 300000));
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    QString replaceReason, newReason;
    QString replaced, added;
    {
        FileSizeLimit limit(100 * 1024);
        replaced = library->installDownloadedGrammar(source, QStringLiteral("x.grammar"), QUrl(), &replaceReason);
        added = library->installDownloadedGrammar(source, QStringLiteral("y.grammar"), QUrl(), &newReason);
    }
    QVERIFY(replaced.isEmpty());
    QVERIFY(added.isEmpty());
    for (const QString &reason : {replaceReason, newReason})
        QVERIFY2(reason.startsWith(QLatin1String("Error writing downloaded grammar to '")), qPrintable(reason));
    QCOMPARE(readFile(inGrammars(QStringLiteral("x.grammar"))), mine);
    QCOMPARE(fileTree(grammarsPath()), QStringList{"/x.grammar"});
    QCOMPARE(installedNames(), QStringList{"x.grammar"});
    QVERIFY(!library->isDownloadedGrammar(inGrammars(QStringLiteral("x.grammar"))));

    // With room again the same file goes in whole.
    const QString installed = library->installDownloadedGrammar(source, QStringLiteral("y.grammar"), QUrl(), &newReason);
    QCOMPARE(installed, inGrammars(QStringLiteral("y.grammar")));
    QCOMPARE(sha256Of(installed), sha256Of(source));
}

void GrammarLibraryTest::scriptConsent()
{
    writeGrammar(QStringLiteral("mine.grammar"), grammarText(QStringLiteral("Mine"), "m"));
    GrammarManager *library = GrammarManager::instance();
    const QString mine = inGrammars(QStringLiteral("mine.grammar"));
    Finished finished;
    download(servers.trusted->url(QStringLiteral("/x.grammar")), &finished);
    QVERIFY(finished.succeeded);
    const QString downloaded = finished.fileOrReason;

    // The user's own grammars run their scripts; a downloaded one waits for a yes.
    QVERIFY(library->mayRunScripts(mine));
    QVERIFY(!library->isDownloadedGrammar(mine));
    QVERIFY(library->askToRunScripts(nullptr, mine));
    QVERIFY(!library->mayRunScripts(downloaded));
    ModalAnswerer::setAnswer(QMessageBox::No);
    QVERIFY(!library->askToRunScripts(nullptr, downloaded));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(ModalAnswerer::texts().first().startsWith(
        QStringLiteral("Run grammar scripts?: The grammar 'x.grammar' was downloaded from ") +
        servers.trusted->url(QStringLiteral("/x.grammar")).toDisplayString()));
    QVERIFY(!library->mayRunScripts(downloaded));
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    QVERIFY(library->askToRunScripts(nullptr, downloaded));
    QVERIFY(library->mayRunScripts(downloaded));
    // Asked once: the answer is kept, across instances too.
    ModalAnswerer::clear();
    GrammarManager::deleteInstance();
    library = GrammarManager::instance();
    QVERIFY(library->askToRunScripts(nullptr, downloaded));
    QCOMPARE(ModalAnswerer::texts(), QStringList());

    // Through the grammar handle, as the mapping side asks: the grammar as
    // it was read.  One that only names the file holds what cannot be told.
    HGRAMMAR grammar = nullptr, named = nullptr, reread = nullptr;
    QCOMPARE(GrammarCreate(&grammar, nullptr), RC(0));
    QCOMPARE(GrammarCreate(&named, nullptr), RC(0));
    QCOMPARE(GrammarCreate(&reread, nullptr), RC(0));
    QOstrixString path(downloaded);
    QCOMPARE(GrammarReadFromFile(grammar, nullptr, path.coreString(), nullptr, nullptr, false), RC(0));
    QVERIFY(library->mayRunScripts(grammar));
    QCOMPARE(GrammarSetFilePath(named, path.coreString()), RC(0));
    QVERIFY(!library->mayRunScripts(named));

    // Other contents than those agreed to: asked again, while the grammar
    // read before the change keeps the answer for what it read.
    writeFile(downloaded, readFile(downloaded) + "<!-- changed -->\n");
    QVERIFY(!library->mayRunScripts(downloaded));
    QVERIFY(library->mayRunScripts(grammar));
    QCOMPARE(GrammarReadFromFile(reread, nullptr, path.coreString(), nullptr, nullptr, false), RC(0));
    QVERIFY(!library->mayRunScripts(reread));
    for (HGRAMMAR each : {grammar, named, reread})
        GrammarDestroy(each);
    library->setScriptsAllowed(downloaded, true);
    QVERIFY(library->mayRunScripts(downloaded));
    // A new download of it starts without consent.
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    Finished again;
    download(servers.trusted->url(QStringLiteral("/x.grammar")), &again);
    QVERIFY(again.succeeded);
    QVERIFY(!library->mayRunScripts(downloaded));
}

// A grammar the registry read (for a grammar reference) holds the registry,
// which holds it: when the library goes, the registry lets go of every
// grammar, so that neither outlives what else holds them.
void GrammarLibraryTest::theRegistryLetsGoOfItsGrammarsWithTheLibrary()
{
    writeGrammar(QStringLiteral("referred.grammar"), grammarText(QStringLiteral("Referred"), "ref"));
    GrammarMgr *registry = nullptr;
    QCOMPARE(GrammarMgrCreateReference(&registry, GrammarManager::grammarMgr()), RC(0));
    HGRAMMAR loaded = nullptr;
    QCOMPARE(GrammarMgrLoadGrammar(registry, QOstrixString(QStringLiteral("referred.grammar")).coreString(), nullptr,
                                   &loaded),
             RC(0));
    QVERIFY(loaded);
    HGRAMMAR held = nullptr;
    QCOMPARE(GrammarCreateReference(&held, loaded), RC(0));
    int32_t registered = 0;
    QCOMPARE(GrammarMgrQueryGrammarCount(registry, &registered), RC(0));
    QCOMPARE(registered, 1);

    GrammarManager::deleteInstance();
    QCOMPARE(GrammarMgrQueryGrammarCount(registry, &registered), RC(0));
    QCOMPARE(registered, 0);
    GrammarMgr *grammarsRegistry = nullptr;
    QCOMPARE(GrammarQueryGrammarMgr(held, &grammarsRegistry), RC(0));
    QCOMPARE(grammarsRegistry, registry);
    QCOMPARE(GrammarDestroy(held), RC(0));
    QCOMPARE(GrammarMgrDestroy(registry), RC(0));
}

TRELLAN_APP_TEST_MAIN(GrammarLibraryTest)
#include "test_grammarlibrary.moc"
