// The grammar suggester: first its choice alone, as a table of the file name
// and the grammars at hand; then with documents, questions and the library,
// through the document controller, against a local grammar site.
#include "LibraryTestSupport.h"

#include "Application/DocumentController.h"
#include "Application/GrammarManager.h"
#include "Application/GrammarSuggester.h"
#include "Helpers/QOstrixString.h"
#include "Preferences/TrellanPreferences.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"

#include "structurereader.h"

#include <QtTest>

// Checks which grammar is suggested for a file that is opened. The table tests call
// GrammarSuggester::decide and extensionMatches directly on made-up lists, with no document or
// dialog involved. The other tests open fake documents through a DocumentController and read the
// outcome from the texts ModalAnswerer recorded, from FakeBinary::applied, and from the grammars
// folder or the server's request count. A new controller and library are set up before each run,
// and theController hands that controller to the documents the factories create. The metatype
// declaration lets candidate lists serve as table columns.
Q_DECLARE_METATYPE(QList<SuggestionCandidate>)

namespace {

// The factories build documents without arguments, so FakeBinary finds the current controller
// here. init() sets it and cleanup() clears it, so it is valid only between the two.
DocumentController *theController = nullptr;

class FakeDocumentBase : public TrellanDocument
{
public:
    void closeFile() override {}
    QList<QAction *> scriptActions() override { return {}; }
    QWidget *messagesFrame() override { return nullptr; }
    QString getSaveFileName(const QString &) override { return QString(); }
    // Reports success at once and writes nothing, so a save is finished before the call returns.
    void writeContents(Gio *, WriteDone done) override { done(true); }
};

// A binary document that only records the grammar it is given.
class FakeBinary : public FakeDocumentBase, public BinaryDocumentRole
{
public:
    // Emitted here and not in a base destructor, because the object is still a whole FakeBinary: a
    // receiver that calls its virtual functions reaches these overrides.
    ~FakeBinary() override { emit sigDocumentClosed(this); }
    QString displayName() const override { return filePath(); }
    QString fileTypeName() const override { return QStringLiteral("binary"); }
    HGRAMMAR grammar() const override { return m_grammar; }
    void setGrammar(HGRAMMAR grammar) override
    {
        m_grammar = grammar;
        // Keeps every call, while m_grammar keeps just the last one. A grammar applied twice would
        // show as two entries and fail the list comparisons.
        applied << grammar;
    }
    // Runs the real suggester with this document as its target. No test calls it by hand: the
    // questions expected right after openBinary() depend on it being reached while the file opens.
    void suggestGrammar() override { GrammarSuggester(theController).suggest(this); }
    void grammarModified() override {}
    void procResultsScriptAdded(HSCRIPT) override {}
    void grammarListChanged() override {}
    void switchToInsertMode() override {}

    QList<HGRAMMAR> applied;

private:
    HGRAMMAR m_grammar = nullptr;
};

// A grammar document over a grammar read from its file, or made with an extension list.
class FakeGrammarDocument : public FakeDocumentBase, public GrammarDocumentRole
{
public:
    // A null string means that no extension list is set at all, which is also what the factory
    // gets before openFile() reads a grammar. An empty string that is not null would still be set
    // as a list, hence isNull() and not isEmpty().
    explicit FakeGrammarDocument(const QString &extensions = QString())
    {
        GrammarCreate(&m_grammar, nullptr);
        if (!extensions.isNull()) {
            QOstrixString text(extensions);
            GrammarSetFileExtension(m_grammar, text.coreString());
        }
    }
    ~FakeGrammarDocument() override
    {
        // Announced before the grammar is destroyed, so that receivers can still use the handle.
        // The other way round they would be given a document whose grammar() is gone.
        emit sigDocumentClosed(this);
        GrammarDestroy(m_grammar);
    }
    bool openFile(HSTRING path) override
    {
        // Reads into the grammar made by the constructor, so grammar() keeps returning the same
        // handle. The file counts as opened only if the read returns 0; on a failure the base
        // openFile() is not run.
        return GrammarReadFromFile(m_grammar, nullptr, path, nullptr, nullptr, false) == 0 &&
               TrellanDocument::openFile(path);
    }
    QString displayName() const override { return filePath(); }
    QString fileTypeName() const override { return QStringLiteral("grammar"); }
    HGRAMMAR grammar() const override { return m_grammar; }

private:
    HGRAMMAR m_grammar = nullptr;
};

// Needs a Document that can be built without arguments. create() returns a plain pointer, so the
// document is the caller's to manage; cleanup() deletes those the controller still lists.
template <typename Document>
class Factory : public DocumentFactory
{
public:
    TrellanDocument *create() override { return new Document; }
};

// Takes a flat list of id and extension list in turn: {"/g/a.grammar", "bin,dat", "/g/b.grammar",
// "bin"} gives two candidates. The positions in the result are the numbers that openedChoices
// refers to.
QList<SuggestionCandidate> candidates(const QStringList &pairs)
{
    QList<SuggestionCandidate> list;
    // Testing i + 1 keeps pairs.at(i + 1) in range; an id without an extension list at the end is
    // left out.
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        list << SuggestionCandidate{pairs.at(i), pairs.at(i + 1), QString()};
    return list;
}

} // namespace

// A slot ending in _data fills the table for the slot of the same name, and each of its rows runs
// with its own init() and cleanup().
class SuggesterTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void decide_data();
    void decide();
    void extensionMatches_data();
    void extensionMatches();
    void openedGrammar_data();
    void openedGrammar();
    void installedGrammarIsOpenedOnce();
    void noToInstalledDoesNotOfferTheCatalogue();
    void catalogueGrammarIsDownloadedNotApplied();
    void offFindsNothing();
    void grammarOpenedLater();
    void fileWithoutExtension();

private:
    FakeBinary *openBinary(const QString &name);
    FakeGrammarDocument *openGrammar(const QString &extensions, const QString &name);

    // Lives for the whole test run, unlike the controller. Its request counts therefore carry over
    // from test to test, and a test has to compare with a count taken earlier.
    TestServers servers;
    std::unique_ptr<DocumentController> controller;
};

void SuggesterTest::initTestCase()
{
    QVERIFY(servers.start());
    // The catalogue separates extensions by blanks and the grammar files by commas, so both
    // spellings are exercised. No entry covers bin, dat or img, which keeps the catalogue out of
    // the tests using those files.
    servers.trusted->routeFile(QStringLiteral("/formats.xml"),
                               catalogueText({{"Bitmap", "bmp dib", "/grammars/bmp.grammar"},
                                              {"Raw data", "raw", "/grammars/raw.grammar"}}));
    servers.trusted->routeFile(QStringLiteral("/grammars/bmp.grammar"), grammarText(QStringLiteral("Bitmap"), "bmp,dib"));
    servers.trusted->routeFile(QStringLiteral("/grammars/raw.grammar"), grammarText(QStringLiteral("Raw data"), "raw"));
}

void SuggesterTest::init()
{
    // The old library goes first, then its folder is emptied and the site is set, all before a
    // test asks for instance() again. The new library thus starts with no installed grammars and
    // with the local site.
    GrammarManager::deleteInstance();
    // Grammars left by an earlier test would change the next one: bitmap.grammar, which lists bmp,
    // would compete with the downloaded bmp.grammar when the installed grammar for bmp is looked
    // up.
    QDir(GrammarManager::grammarsFolder().absolutePath()).removeRecursively();
    GrammarManager::setGrammarSite(servers.trusted->url(QStringLiteral("/")));
    // The preferences object is shared by all tests, and some change it, so each value is set
    // again here.
    TrellanPreferences *preferences = TrellanPreferences::instance();
    preferences->setSuggestGrammars(true);
    preferences->setApplyGrammarsWithoutAsking(false);
    preferences->setShowGrammarsAvailableOnTheWebsite(true);
    controller = std::make_unique<DocumentController>(TestEnvironment::path(QStringLiteral("recent")));
    controller->registerFactory(DocumentKind::Binary, std::make_unique<Factory<FakeBinary>>());
    controller->registerFactory(DocumentKind::Grammar, std::make_unique<Factory<FakeGrammarDocument>>());
    theController = controller.get();
    ModalAnswerer::clear();
    // Yes is the default answer; a test that wants No sets it after this, before it opens the
    // file.
    ModalAnswerer::setAnswer(QMessageBox::Yes);
}

void SuggesterTest::cleanup()
{
    // Downloads must have ended before the documents, controller and library they may concern are
    // taken down.
    QVERIFY(waitForDownloads());
    // The braces hold copies of both lists, so whatever the controller does to its own lists when
    // a document announces its closing cannot disturb the loops. Binary documents go first, since
    // they hold handles that the grammar documents destroy.
    for (const auto &list : {controller->referenceDocuments(), controller->grammarDocuments()})
        for (TrellanDocument *document : list)
            delete document;
    controller.reset();
    theController = nullptr;
    GrammarManager::deleteInstance();
}

// Only the name matters to the suggester, so the content is a mere filler. The result is null if
// no document was opened or it is of another type. Questions have been asked and answered by the
// time this returns, so callers check the texts straight away.
FakeBinary *SuggesterTest::openBinary(const QString &name)
{
    const QString path = TestEnvironment::path(name);
    writeFile(path, "data");
    return dynamic_cast<FakeBinary *>(controller->openDocument(path, true));
}

// Adds a grammar document that exists in memory only: the path is a label and no file is written
// or read. It is set before the controller gets the document, so that the document has its name
// from the start. cleanup() deletes it through the controller's list.
FakeGrammarDocument *SuggesterTest::openGrammar(const QString &extensions, const QString &name)
{
    auto *document = new FakeGrammarDocument(extensions);
    document->setWindowFilePath(TestEnvironment::path(name));
    controller->addGrammarDocument(document);
    return document;
}

void SuggesterTest::decide_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QList<SuggestionCandidate>>("opened");
    QTest::addColumn<QList<SuggestionCandidate>>("installed");
    QTest::addColumn<QList<SuggestionCandidate>>("remote");
    QTest::addColumn<bool>("showRemote");
    QTest::addColumn<int>("source");
    // Positions in the opened list, in the order they are to be offered. Filled only for
    // Suggestion::Opened; the chosen column is then empty.
    QTest::addColumn<QList<int>>("openedChoices");
    QTest::addColumn<QString>("chosen"); // installed id or remote URL

    const auto none = QList<SuggestionCandidate>();
    // Both a and b list bin, so the order decides between them. The third has an upper-case entry
    // and blanks as separators.
    const auto installed = candidates({"/g/a.grammar", "bin,dat", "/g/b.grammar", "bin", "/g/c.grammar", "IMG raw"});
    const auto remote = candidates({"https://site/bmp.grammar", "bmp dib", "https://site/bin.grammar", "bin"});
    // The column is declared as int, and a value streamed into a row must have exactly the
    // column's type, so the enum is converted.
    const auto S = [](Suggestion::Source source) { return int(source); };

    QTest::newRow("installed, first of two") << "/x/file.bin" << none << installed << remote << true
                                             << S(Suggestion::Installed) << QList<int>() << "/g/a.grammar";
    QTest::newRow("letter case of the file counts")
        << "/x/FILE.BIN" << none << installed << remote << true << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("letter case of the grammar counts")
        << "/x/photo.img" << none << installed << remote << true << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("the same letter case") << "/x/photo.IMG" << none << installed << remote << true
                                          << S(Suggestion::Installed) << QList<int>() << "/g/c.grammar";
    QTest::newRow("blank-separated list") << "/x/dump.raw" << none << installed << remote << true
                                          << S(Suggestion::Installed) << QList<int>() << "/g/c.grammar";
    // The suffix is gz, which nobody lists; the bin before it must not count.
    QTest::newRow("only the last suffix counts") << "/x/archive.bin.gz" << none << installed << remote << true
                                                 << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("catalogue when nothing is installed")
        << "/x/picture.dib" << none << installed << remote << true << S(Suggestion::Remote) << QList<int>()
        << "https://site/bmp.grammar";
    // The same file as in the row above: with showRemote off, the one match in the catalogue is
    // dropped and nothing remains.
    QTest::newRow("catalogue not shown") << "/x/picture.dib" << none << installed << remote << false
                                         << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("installed before the catalogue") << "/x/file.bin" << none << installed << remote << true
                                                    << S(Suggestion::Installed) << QList<int>() << "/g/a.grammar";
    // The first opened grammar lists txt, so only position 1 is offered. The installed a.grammar
    // matches bin too but must not be reported along with it.
    QTest::newRow("opened before installed")
        << "/x/file.bin" << candidates({"/o/one.grammar", "txt", "/o/two.grammar", "bin"}) << installed << remote
        << true << S(Suggestion::Opened) << QList<int>{1} << "";
    QTest::newRow("an opened grammar of another letter case is passed over")
        << "/x/file.bin" << candidates({"/o/one.grammar", "BIN"}) << installed << remote << true
        << S(Suggestion::Installed) << QList<int>() << "/g/a.grammar";
    // Positions 0 and 1 share an id, so the second is skipped; position 2 is another grammar and
    // stays, which gives {0, 2}.
    QTest::newRow("one grammar open twice is offered once")
        << "/x/file.bin" << candidates({"/o/one.grammar", "bin", "/o/one.grammar", "bin", "/o/two.grammar", "dat,bin"})
        << installed << remote << true << S(Suggestion::Opened) << QList<int>{0, 2} << "";
    QTest::newRow("unsaved grammars are told apart by their id")
        << "/x/file.bin" << candidates({"grammar@1", "bin", "grammar@2", "bin"}) << none << none << true
        << S(Suggestion::Opened) << QList<int>{0, 1} << "";
    // A file without an extension: only an open grammar whose list has an
    // empty part between commas names it; the library and the catalogue are
    // not asked.
    QTest::newRow("no dot, an open grammar's trailing comma")
        << "/x/README" << candidates({"/o/one.grammar", "bin", "/o/any.grammar", "bin,"})
        << candidates({"/g/e.grammar", ", ,"}) << remote << true << S(Suggestion::Opened) << QList<int>{1} << "";
    QTest::newRow("no dot, blanks between commas")
        << "/x/Makefile" << candidates({"/o/any.grammar", "bin, ,dat"}) << none << none << true << S(Suggestion::Opened)
        << QList<int>{0} << "";
    QTest::newRow("a dot at the end is no extension") << "/x/file." << candidates({"/o/any.grammar", ",bin"}) << none
                                                      << none << true << S(Suggestion::Opened) << QList<int>{0} << "";
    // Here "bin dat" is two words with no empty part, and an empty list has none either. The
    // installed and remote lists do have one, so None also shows that they are not consulted.
    QTest::newRow("no dot, no empty part")
        << "/x/README" << candidates({"/o/one.grammar", "bin dat", "/o/none.grammar", ""})
        << candidates({"/g/e.grammar", ", ,"}) << candidates({"https://site/e.grammar", "bin,"}) << true
        << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("a leading dot in the list") << "/x/file.elf" << none << candidates({"/g/elf.grammar", ".elf .so"})
                                               << none << true << S(Suggestion::Installed) << QList<int>()
                                               << "/g/elf.grammar";
    QTest::newRow("nothing matches") << "/x/file.zzz" << candidates({"/o/one.grammar", "bin"}) << installed << remote
                                     << true << S(Suggestion::None) << QList<int>() << "";
    QTest::newRow("part of an extension is no match")
        << "/x/file.bi" << none << installed << remote << true << S(Suggestion::None) << QList<int>() << "";
}

void SuggesterTest::decide()
{
    QFETCH(QString, fileName);
    QFETCH(QList<SuggestionCandidate>, opened);
    QFETCH(QList<SuggestionCandidate>, installed);
    QFETCH(QList<SuggestionCandidate>, remote);
    QFETCH(bool, showRemote);
    QFETCH(int, source);
    QFETCH(QList<int>, openedChoices);
    QFETCH(QString, chosen);
    SuggestionInput input;
    input.fileName = fileName;
    input.opened = opened;
    input.installed = installed;
    input.remote = remote;
    input.showRemote = showRemote;
    const Suggestion suggestion = GrammarSuggester::decide(input);
    QCOMPARE(int(suggestion.source), source);
    QCOMPARE(suggestion.opened, openedChoices);
    // One column serves both kinds of result. For Opened and None the installed path is compared
    // with an empty string, so a path left filled in would fail.
    QCOMPARE(suggestion.source == Suggestion::Remote ? suggestion.remote.toString() : suggestion.installed, chosen);
}

// The rows fix the rules of the list: commas and blanks both separate, a leading dot is dropped,
// and letter case and the whole word count.
void SuggesterTest::extensionMatches_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("list");
    QTest::addColumn<bool>("matches");
    QTest::newRow("exact") << "bin" << "bin" << true;
    QTest::newRow("upper-case extension") << "BIN" << "bin" << false;
    QTest::newRow("upper-case list") << "bin" << "txt,BIN" << false;
    QTest::newRow("the same letter case") << "Bin" << "txt,Bin" << true;
    QTest::newRow("trimmed parts") << "dat" << "bin , dat ,raw" << true;
    QTest::newRow("blanks") << "raw" << "bin dat raw" << true;
    QTest::newRow("blanks and commas") << "dat" << "bin dat,raw" << true;
    QTest::newRow("a leading dot") << "elf" << ".elf .so" << true;
    QTest::newRow("prefix") << "bi" << "bin" << false;
    QTest::newRow("empty list") << "bin" << "" << false;
    // Split at the comma, "bin," gives "bin" and an empty part, and that empty part is what an
    // empty extension matches.
    QTest::newRow("empty extension, trailing comma") << "" << "bin," << true;
    QTest::newRow("empty extension, leading comma") << "" << ",bin" << true;
    QTest::newRow("empty extension, blank between commas") << "" << "bin, ,dat" << true;
    QTest::newRow("empty extension, commas and blanks only") << "" << ", ," << true;
    // The blank after the comma belongs to the part " dat raw", which is not empty once trimmed.
    // So extra blanks alone do not make a list match files without an extension.
    QTest::newRow("empty extension, no empty part") << "" << "bin, dat raw" << false;
    QTest::newRow("empty extension, empty list") << "" << "" << false;
    // Without a comma there is no empty part between commas, however many blanks there are;
    // compare ", ,", which matches.
    QTest::newRow("empty extension, blank list") << "" << "  " << false;
}

void SuggesterTest::extensionMatches()
{
    QFETCH(QString, extension);
    QFETCH(QString, list);
    QFETCH(bool, matches);
    QCOMPARE(GrammarSuggester::extensionMatches(extension, list), matches);
}

void SuggesterTest::openedGrammar_data()
{
    QTest::addColumn<bool>("withoutAsking");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("questions");
    QTest::addColumn<int>("applied"); // index of the grammar document applied, -1 none
    QTest::newRow("yes applies the first") << false << int(QMessageBox::Yes) << 1 << 0;
    // Two of the four open grammars list bin in this letter case, so a No to the first leads to a
    // question about the second and then to no grammar.
    QTest::newRow("no asks for each, applies none") << false << int(QMessageBox::No) << 2 << -1;
    // The answer is No on purpose: the grammar can only be applied if no question was asked.
    QTest::newRow("without asking") << true << int(QMessageBox::No) << 0 << 0;
}

void SuggesterTest::openedGrammar()
{
    QFETCH(bool, withoutAsking);
    QFETCH(int, answer);
    QFETCH(int, questions);
    QFETCH(int, applied);
    TrellanPreferences::instance()->setApplyGrammarsWithoutAsking(withoutAsking);
    ModalAnswerer::setAnswer(QMessageBox::StandardButton(answer));
    FakeGrammarDocument *first = openGrammar(QStringLiteral("bin, dat"), QStringLiteral("first.grammar"));
    openGrammar(QStringLiteral("txt"), QStringLiteral("other.grammar"));
    FakeGrammarDocument *second = openGrammar(QStringLiteral("dat bin"), QStringLiteral("second.grammar"));
    openGrammar(QStringLiteral("BIN"), QStringLiteral("upper.grammar"));
    // An installed grammar and the catalogue would match too: not consulted.
    writeFile(GrammarManager::grammarsFolder().filePath(QStringLiteral("bin.grammar")),
              grammarText(QStringLiteral("Bin"), "bin"));
    // Opened after the grammars, so that they are already in the controller's list when the
    // suggestion is made.
    FakeBinary *binary = openBinary(QStringLiteral("data.bin"));
    QVERIFY(binary);
    QStringList expectedQuestions;
    for (int i = 0; i < questions; ++i)
        expectedQuestions << QStringLiteral("Apply grammar?: Apply opened grammar?");
    QCOMPARE(ModalAnswerer::texts(), expectedQuestions);
    const QList<HGRAMMAR> expected = applied < 0 ? QList<HGRAMMAR>() : QList<HGRAMMAR>{(applied == 0 ? first : second)->grammar()};
    QCOMPARE(binary->applied, expected);
    // Still the four opened by hand: had the installed bin.grammar been used, it would have become
    // a fifth.
    QCOMPARE(controller->grammarDocuments().size(), 4);
}

void SuggesterTest::installedGrammarIsOpenedOnce()
{
    const QString path = GrammarManager::grammarsFolder().filePath(QStringLiteral("image.grammar"));
    writeFile(path, grammarText(QStringLiteral("Image"), "img"));
    // As a binary document does: a newly opened grammar is offered to it.
    connect(controller.get(), &DocumentController::sigGrammarOpened, this, [this](HGRAMMAR grammar) {
        // Opening the installed grammar sends this signal while the suggestion for photo.img is
        // under way, so the same grammar reaches the same document by two routes. The single
        // question and single entry in applied below show that it is still offered once.
        for (TrellanDocument *document : controller->referenceDocuments())
            GrammarSuggester(controller.get()).grammarOpened(document, grammar);
    });
    FakeBinary *binary = openBinary(QStringLiteral("photo.img"));
    QVERIFY(binary);
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply installed grammar?"});
    QCOMPARE(controller->grammarDocuments().size(), 1);
    TrellanDocument *grammarDocument = controller->grammarDocuments().first();
    QCOMPARE(grammarDocument->filePath(), QFileInfo(path).canonicalFilePath());
    QCOMPARE(binary->applied, QList<HGRAMMAR>{dynamic_cast<GrammarDocumentRole *>(grammarDocument)->grammar()});

    // A second file of that kind finds the open grammar: nothing is opened again.
    ModalAnswerer::clear();
    FakeBinary *another = openBinary(QStringLiteral("other.img"));
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply opened grammar?"});
    QCOMPARE(controller->grammarDocuments().size(), 1);
    // Equal lists mean the same handle, so the second file shares the open grammar and did not get
    // a copy read anew.
    QCOMPARE(another->applied, binary->applied);
}

void SuggesterTest::noToInstalledDoesNotOfferTheCatalogue()
{
    writeFile(GrammarManager::grammarsFolder().filePath(QStringLiteral("bitmap.grammar")),
              grammarText(QStringLiteral("My bitmap"), "bmp"));
    GrammarManager *library = GrammarManager::instance();
    // Without the wait, the catalogue might not be offered simply because it had not arrived, and
    // the test would prove nothing.
    QVERIFY(QTest::qWaitFor([library] { return library->catalogueArrived(); }, 10000));
    ModalAnswerer::setAnswer(QMessageBox::No);
    FakeBinary *binary = openBinary(QStringLiteral("picture.bmp"));
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply installed grammar?"});
    QVERIFY(binary->applied.isEmpty());
    QCOMPARE(controller->grammarDocuments().size(), 0);
    QVERIFY(waitForDownloads());
    // The user's grammar is stored as bitmap.grammar, so a bmp.grammar could only come from a
    // download. The wait before this lets a download started by mistake finish and be noticed.
    QVERIFY(!QFile::exists(GrammarManager::grammarsFolder().filePath(QStringLiteral("bmp.grammar"))));
}

void SuggesterTest::catalogueGrammarIsDownloadedNotApplied()
{
    GrammarManager *library = GrammarManager::instance();
    QVERIFY(QTest::qWaitFor([library] { return library->catalogueArrived(); }, 10000));
    FakeBinary *binary = openBinary(QStringLiteral("scan.dib"));
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{"Download grammar?: There's a grammar available for this document. Do you want to "
                         "download it now?"});
    // The question returns before the download is done, so the library is polled until it knows a
    // grammar for dib. The same file must then answer for bmp, the other extension it lists.
    QVERIFY(QTest::qWaitFor([library] { return !library->installedGrammarPath(QStringLiteral("dib")).isEmpty(); },
                            10000));
    QCOMPARE(library->installedGrammarPath(QStringLiteral("bmp")),
             GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("bmp.grammar")));
    QVERIFY(binary->applied.isEmpty());
    QCOMPARE(controller->grammarDocuments().size(), 0);

    // Answered No: nothing is fetched.
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::No);
    // Counted beforehand because the server outlives single tests; only a request made from here
    // on would mean that No was ignored.
    const int before = servers.trusted->requests(QStringLiteral("/grammars/raw.grammar"));
    openBinary(QStringLiteral("dump.raw"));
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    QVERIFY(waitForDownloads());
    QCOMPARE(servers.trusted->requests(QStringLiteral("/grammars/raw.grammar")), before);
}

void SuggesterTest::offFindsNothing()
{
    TrellanPreferences::instance()->setSuggestGrammars(false);
    openGrammar(QStringLiteral("bin"), QStringLiteral("g.grammar"));
    FakeBinary *binary = openBinary(QStringLiteral("data.bin"));
    auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(controller->grammarDocuments().first());
    // Opening the file has tried one route, and this call tries the other. The grammar lists bin,
    // so with suggestions on either would have asked.
    GrammarSuggester(controller.get()).grammarOpened(binary, grammarDocument->grammar());
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    QVERIFY(binary->applied.isEmpty());
}

void SuggesterTest::grammarOpenedLater()
{
    // Nothing is open or installed yet, and the catalogue has no dat entry, so there is no
    // question whether or not the catalogue has arrived.
    FakeBinary *binary = openBinary(QStringLiteral("data.dat"));
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    FakeGrammarDocument *other = openGrammar(QStringLiteral("bin"), QStringLiteral("bin.grammar"));
    FakeGrammarDocument *upper = openGrammar(QStringLiteral("DAT"), QStringLiteral("upper.grammar"));
    FakeGrammarDocument *matching = openGrammar(QStringLiteral("dat"), QStringLiteral("dat.grammar"));
    // No slot is connected to sigGrammarOpened in this test, so adding a grammar offers nothing by
    // itself; the calls below stand for that signal.
    GrammarSuggester suggester(controller.get());
    suggester.grammarOpened(binary, other->grammar());
    suggester.grammarOpened(binary, upper->grammar());
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    suggester.grammarOpened(binary, matching->grammar());
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply opened grammar?"});
    QCOMPARE(binary->applied, QList<HGRAMMAR>{matching->grammar()});
    // It has a grammar now: no more offers.
    suggester.grammarOpened(binary, matching->grammar());
    // The texts were not cleared after the first offer, so a count of one means that the second
    // call asked nothing.
    QCOMPARE(ModalAnswerer::texts().size(), 1);
}

// A file without an extension: no installed grammar is looked up for it, not
// even one whose list ends in a comma; an open grammar whose list has an
// empty part is offered, when the file opens and when the grammar opens
// later; one that lists no extension at all is not.
void SuggesterTest::fileWithoutExtension()
{
    // The list "bin," has an empty part and would match an empty extension, so the silence when
    // README opens shows that installed grammars are not looked up for it.
    writeFile(GrammarManager::grammarsFolder().filePath(QStringLiteral("any.grammar")),
              grammarText(QStringLiteral("Any"), "bin,"));
    FakeBinary *readme = openBinary(QStringLiteral("README"));
    QVERIFY(readme);
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    // The null string leaves this grammar with no extension list at all, as opposed to one with an
    // empty part.
    FakeGrammarDocument *none = openGrammar(QString(), QStringLiteral("none.grammar"));
    FakeGrammarDocument *listing = openGrammar(QStringLiteral("bin, ,dat"), QStringLiteral("listing.grammar"));
    GrammarSuggester suggester(controller.get());
    suggester.grammarOpened(readme, none->grammar());
    QCOMPARE(ModalAnswerer::texts(), QStringList());
    suggester.grammarOpened(readme, listing->grammar());
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply opened grammar?"});
    QCOMPARE(readme->applied, QList<HGRAMMAR>{listing->grammar()});

    ModalAnswerer::clear();
    // Both grammars are open by now, so this covers the other order: the grammar first, then the
    // file. One question means that the grammar without a list was passed over.
    FakeBinary *makefile = openBinary(QStringLiteral("Makefile"));
    QVERIFY(makefile);
    QCOMPARE(ModalAnswerer::texts(), QStringList{"Apply grammar?: Apply opened grammar?"});
    QCOMPARE(makefile->applied, QList<HGRAMMAR>{listing->grammar()});
    // Just the two opened by hand, so any.grammar was not opened from the folder along the way.
    QCOMPARE(controller->grammarDocuments().size(), 2);
}

TRELLAN_APP_TEST_MAIN(SuggesterTest)
#include "test_suggester.moc"
