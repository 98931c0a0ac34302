// A window the start itself opens (a file named on its command line, or the
// empty document of a start without one) is the window a running Trellan
// opens later: its grammar box lists the installed grammars, the installed
// grammar for its file's extension is suggested, it lists the global scripts
// and follows the Scripts folder as the one script editor does, and its file
// is a recent file.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Application/GrammarManager.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ScriptEditor/ScriptEditor.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// The box's installed grammars in the form installedEntries gives them: in the box's order, joined
// by ", ". init copies the four grammar files behind these names, so a grammar added or dropped
// there changes this text too.
const QString kInstalled = QStringLiteral("ELF, PNG, Records, ZIP");
// Serves both as the key under which ModalAnswerer gets its answer and as the start of the text it
// records, "Apply grammar?: Apply installed grammar?".
const QString kApplyGrammar = QStringLiteral("Apply grammar?");

QStringList entries(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// The grammar box's entries after "Create grammar...": the installed grammars.
QString installedEntries(const QStringList &box)
{
    const int create = box.indexOf(QStringLiteral("Create grammar..."));
    // Without the "Create grammar..." entry indexOf gives -1, and mid(0) would pass off the whole
    // box as installed grammars; an empty list makes the comparison with kInstalled fail instead.
    QStringList installed = create < 0 ? QStringList() : box.mid(create + 1);
    // Entries without text, such as separators, would leave stray ", " in the joined string.
    installed.removeAll(QString());
    return installed.join(QStringLiteral(", "));
}

// The name goes in twice, as the attribute and as what the Lua source prints; it is not escaped,
// so it must hold no quotes or XML markup characters.
QByteArray scriptDocument(const QString &name, const QString &type)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<script name=\"%1\" type=\"%2\">"
                          "<source language=\"Lua\"><![CDATA[print('%1')]]></source></script>\n")
        .arg(name, type)
        .toUtf8();
}

QString scriptsFolder() { return TestEnvironment::dataFolder() + QStringLiteral("/Scripts"); }

QString inScripts(const QString &name) { return QDir(scriptsFolder()).absoluteFilePath(name); }

// As another program puts a file there: written whole elsewhere, then moved in.
bool putIntoScripts(const QString &name, const QByteArray &content)
{
    const QString outside = TestEnvironment::path(QStringLiteral("outside-") + name);
    writeFile(outside, content);
    // QFile::rename does not replace an existing file but returns false, so each name can be put
    // in only once until init empties the folder.
    return QFile::rename(outside, inScripts(name));
}

// What a user sees of a binary window just opened and of what came with it.
struct Seen {
    QStringList questions;
    // Stays false for a window without a grammar.
    bool mapped = false;
    QStringList grammarBox;
    QStringList resultsScriptBox;
    bool globalScriptInMenu = false;
    // Also false when the window has no grammar, because look then puts no script into the folder.
    bool followsScriptsFolder = false;
    bool recentFile = false;
    int scriptEditors = 0;
};

int scriptEditors()
{
    // allWidgets lists hidden widgets and those of every window, so a second editor shows in the
    // count even if it is never shown.
    int count = 0;
    for (QWidget *widget : QApplication::allWidgets())
        if (qobject_cast<ScriptEditor *>(widget))
            ++count;
    return count;
}

} // namespace

class StartDocumentsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void namedFileAsOneHandedOverLater_data();
    void namedFileAsOneHandedOverLater();
    void emptyDocumentOfTheStartAsANewOne();

private:
    Seen look(App &app, ReferenceDocument *document, const QString &file);
};

// Runs before each row, and namedFileAsOneHandedOverLater calls it again before each of its two
// rounds, so that both begin with the same grammars, scripts and user state.
void StartDocumentsTest::init()
{
    TestEnvironment::clearUserState();
    ModalAnswerer::clear();
    ModalAnswerer::setAnswerFor(kApplyGrammar, QMessageBox::NoButton);
    QDir grammars(TestEnvironment::dataFolder() + QStringLiteral("/Grammars"));
    grammars.removeRecursively();
    QVERIFY(grammars.mkpath(QStringLiteral(".")));
    for (const char *name : {"elf", "png", "records", "zip"}) {
        const QString file = QString::fromLatin1(name) + QStringLiteral(".grammar");
        QVERIFY(QFile::copy(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/") + file, grammars.filePath(file)));
    }
    QDir scripts(scriptsFolder());
    scripts.removeRecursively();
    QVERIFY(scripts.mkpath(QStringLiteral(".")));
    // Two script types for two places: "mark", of type File, is looked up in the script menu, and
    // "totals", of type ProcessResults, in the results script box.
    QVERIFY(
        putIntoScripts(QStringLiteral("mark.script"), scriptDocument(QStringLiteral("mark"), QStringLiteral("File"))));
    QVERIFY(putIntoScripts(QStringLiteral("totals.script"),
                           scriptDocument(QStringLiteral("totals"), QStringLiteral("ProcessResults"))));
}

void StartDocumentsTest::cleanup() { ModalAnswerer::setAnswerFor(kApplyGrammar, QMessageBox::NoButton); }

Seen StartDocumentsTest::look(App &app, ReferenceDocument *document, const QString &file)
{
    Seen seen;
    seen.questions = ModalAnswerer::texts();
    // The grammar is tested first, so a window without one does not wait for a mapping.
    seen.mapped = document->grammar() && mappingtest::waitMapped(document);
    seen.grammarBox = entries(document->form()->comboBoxGrammar);
    // Read before later.script is put in, so the boxes of the two rounds are compared with only
    // init's scripts in the folder.
    seen.resultsScriptBox = entries(document->form()->comboBoxResultsScript);
    seen.globalScriptInMenu = scriptMenuEntry(document, QStringLiteral("mark")) != nullptr;
    if (document->grammar()) {
        // A Process Results script copied into the folder while the window
        // is open shows in its box.
        const bool put = putIntoScripts(QStringLiteral("later.script"),
                                        scriptDocument(QStringLiteral("later"), QStringLiteral("ProcessResults")));
        // A failed move skips the wait. qWaitFor serves events while it polls, which lets the
        // window react to the folder, and the box is read afresh at each poll.
        seen.followsScriptsFolder =
            put && QTest::qWaitFor(
                       [document] {
                           return entries(document->form()->comboBoxResultsScript).contains(QStringLiteral("later"));
                       },
                       10000);
    }
    for (const RecentFileEntry &entry : app.controller()->recentFiles()->files())
        seen.recentFile = seen.recentFile || entry.path == QFileInfo(file).canonicalFilePath();
    seen.scriptEditors = scriptEditors();
    return seen;
}

void StartDocumentsTest::namedFileAsOneHandedOverLater_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("questions");
    const QStringList suggested{kApplyGrammar + QStringLiteral(": Apply installed grammar?")};
    // The rows differ in extension and answer, not in content: each file is a copy of /bin/true.
    // With data.bin no question comes, so its answer goes unused.
    QTest::newRow("no grammar for the extension") << "data.bin" << int(QMessageBox::No) << QStringList();
    QTest::newRow("installed grammar declined") << "data.elf" << int(QMessageBox::No) << suggested;
    QTest::newRow("installed grammar applied") << "data.elf" << int(QMessageBox::Yes) << suggested;
}

// Opens the same file in two App instances, first named on the command line, then handed to a
// running one by processMessage. Each round leaves its findings in a Seen, compared after both
// windows are gone.
void StartDocumentsTest::namedFileAsOneHandedOverLater()
{
    QFETCH(QString, name);
    QFETCH(int, answer);
    QFETCH(QStringList, questions);
    const QString file = TestEnvironment::path(name);
    // QFile::copy fails if the target exists, as data.elf may from the row before, so an existing
    // file is accepted.
    QVERIFY(QFile::copy(QStringLiteral("/bin/true"), file) || QFile::exists(file));

    Seen seen[2];
    for (const bool onCommandLine : {true, false}) {
        // Removes the later.script of the first round as well; with it still there, the second
        // round's putIntoScripts would fail.
        init();
        // Has to follow init, which resets the answer for this question to NoButton.
        ModalAnswerer::setAnswerFor(kApplyGrammar, QMessageBox::StandardButton(answer));
        App app(onCommandLine ? QStringList{file} : QStringList());
        if (!onCommandLine) {
            // Drops what the start itself may have asked, so that questions holds only what
            // opening the file brings up.
            ModalAnswerer::clear();
            app.application->processMessage(file);
        }
        QCOMPARE(app.controller()->referenceDocuments().size(), 1);
        auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().first());
        QVERIFY(document);
        seen[onCommandLine ? 0 : 1] = look(app, document, file);
        app.controller()->closeAllDocuments();
    }
    const Seen &started = seen[0];
    const Seen &handedOver = seen[1];
    QCOMPARE(started.questions, questions);
    QCOMPARE(handedOver.questions, questions);
    QCOMPARE(started.mapped, answer == QMessageBox::Yes);
    QCOMPARE(handedOver.mapped, answer == QMessageBox::Yes);
    // One round is checked against the known list and then the whole boxes against each other,
    // since two equally empty boxes would also match.
    QCOMPARE(installedEntries(started.grammarBox), kInstalled);
    QCOMPARE(started.grammarBox, handedOver.grammarBox);
    QCOMPARE(started.resultsScriptBox, handedOver.resultsScriptBox);
    QCOMPARE(started.resultsScriptBox.contains(QStringLiteral("totals")), answer == QMessageBox::Yes);
    QVERIFY(started.globalScriptInMenu);
    QVERIFY(handedOver.globalScriptInMenu);
    QCOMPARE(started.followsScriptsFolder, answer == QMessageBox::Yes);
    QCOMPARE(handedOver.followsScriptsFolder, answer == QMessageBox::Yes);
    QVERIFY(started.recentFile);
    QVERIFY(handedOver.recentFile);
    QCOMPARE(started.scriptEditors, 1);
    QCOMPARE(handedOver.scriptEditors, 1);
}

// A start without a file and without the welcome window opens an empty
// document: it is set up as the one File > New File makes.
void StartDocumentsTest::emptyDocumentOfTheStartAsANewOne()
{
    {
        App first; // the preferences exist from here on
    }
    TrellanPreferences::instance()->setShowWelcomePanel(false);
    App app;
    // Set back right after the start and before the checks: a failing QCOMPARE leaves the function
    // at once and would keep the changed preference for what runs next.
    TrellanPreferences::instance()->setShowWelcomePanel(true);
    QCOMPARE(app.controller()->referenceDocuments().size(), 1);
    auto *started = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().first());
    auto *later = qobject_cast<ReferenceDocument *>(app.controller()->newEmptyDocument());
    QVERIFY(started && later);
    const QStringList box = entries(started->form()->comboBoxGrammar);
    QCOMPARE(installedEntries(box), kInstalled);
    QCOMPARE(box, entries(later->form()->comboBoxGrammar));
    QVERIFY(scriptMenuEntry(started, QStringLiteral("mark")));
    discard(started);
    discard(later);
}

// The tests construct their App themselves, one after another, and Qt allows just one application
// object at a time, so main must not make its own.
TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(StartDocumentsTest)
#include "test_startdocuments.moc"
