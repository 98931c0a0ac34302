// The script editor window over a temporary Scripts folder: creating,
// renaming, editing, saving and removing scripts with the files on disk after
// each step; script names made safe as file names; renames that never replace
// another script's file; grammar entries; failures that become messages.
#include "AppTestSupport.h"
#include "scriptsuitest.h"
#include "tracecapture.h"

#include "Helpers/QOstrixString.h"
#include "Helpers/SlotGuard.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptFileNames.h"
#include "ScriptEditor/ScriptInfo.h"
#include "ScriptEditor/ScriptManager.h"
#include "ui_ScriptEditor.h"
#include "ui_ScriptInfo.h"

#include "grammarmgr.h"
#include "qogrammar.h"
#include "scripts.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

namespace {

// What a script file holds, copied out of the core script so that it stays usable after that
// script is destroyed. If the file can't be read, read stays false and the other members keep
// their defaults.
struct ScriptFile {
    QString name, description, source;
    // The -1 is kept when reading fails, so a comparison with the expected type or language fails
    // instead of matching by chance.
    int type = -1, language = -1;
    bool read = false;
};

// Looks at a file with the core reader and without the editor, so the tests compare what is really
// on disk and not what the window believes. A file that can't be read is no error here: the caller
// gets the defaults.
ScriptFile readScriptFile(const QString &path)
{
    ScriptFile out;
    Script *script = nullptr;
    ScriptCreate(&script);
    QOstrixString corePath(path);
    if (ScriptReadFromFile(script, corePath.coreString(), nullptr) == RC_SUCCESS) {
        // One handle is reused for all three texts, so each is turned into a QString before the
        // next query overwrites it.
        HSTRING text = nullptr;
        SCRIPT_TYPE type = SCRIPT_TYPE(0);
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
        ScriptQueryName(script, &text);
        out.name = QOstrixString(text);
        ScriptQueryDescription(script, &text);
        out.description = QOstrixString(text);
        ScriptQuerySource(script, &text);
        out.source = QOstrixString(text);
        ScriptQueryType(script, &type);
        ScriptQueryLanguage(script, &language);
        out.type = type;
        out.language = language;
        out.read = true;
    }
    ScriptDestroy(script);
    return out;
}

// Asked anew on each use and not kept, because the call also makes the folder when it is missing.
// The init function relies on that.
QDir scriptsFolder() { return ScriptManager::instance()->scriptsFolder(); }

// Hidden files are included so that a file with a leading dot can't slip past the exact list
// comparisons. Sorting by name gives a fixed order: "Same (2).script" comes before "Same.script",
// as a space sorts before a dot.
QStringList scriptFiles() { return scriptsFolder().entryList(QDir::Files | QDir::Hidden, QDir::Name); }

// The expected source goes through a temporary file and the same reader as the file under test, so
// both sides have been parsed alike before they are compared.
QString sampleSource(SCRIPT_TYPE type, SCRIPT_LANGUAGE language)
{
    QTemporaryDir dir;
    QFile sample(ScriptInfo::samplePath(type, language));
    sample.open(QIODevice::ReadOnly);
    writeFile(dir.filePath(QStringLiteral("s.script")), sample.readAll());
    return readScriptFile(dir.filePath(QStringLiteral("s.script"))).source;
}

// Fills the open dialog and presses OK.
void fillDialog(ScriptEditor &editor, const QString &name, const QString &language, const QString &type,
                const QString &description)
{
    // A failing QVERIFY in this helper returns from the helper only. The test is marked as failed,
    // but its calling function goes on with the next statement.
    ScriptInfo *dialog = editor.scriptInfo();
    QVERIFY(dialog && dialog->isVisible());
    Ui::ScriptInfo *form = dialog->form();
    form->nameLineEdit->setText(name);
    form->languageComboBox->setCurrentText(language);
    // The type box is disabled when the caller has fixed the type, and then the type argument is
    // ignored. That is why grammarEntries can pass an empty one.
    if (form->typeComboBox->isEnabled())
        form->typeComboBox->setCurrentText(type);
    form->descriptionTextEdit->setPlainText(description);
    // The click is handled before mouseClick returns, so on the next line the dialog is already
    // closed and the script added or changed.
    QTest::mouseClick(form->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
}

// Adds a Lua script with the description "d". The current tree item decides where a new script
// goes, so the global item is selected first; with a grammar's category selected the script would
// go to the grammar and no file would appear.
void addGlobalScript(ScriptEditor &editor, const QString &name, const QString &type = QStringLiteral("Generic"))
{
    editor.form()->treeWidgetScripts->setCurrentItem(editor.globalItem());
    editor.form()->actionAddScript->trigger();
    fillDialog(editor, name, QStringLiteral("Lua"), type, QStringLiteral("d"));
}

// Finds the first script with exactly this text, case included, or returns null. The kind is
// checked as well, so a category such as "Grammar" isn't taken for a script of the same name.
QTreeWidgetItem *findScriptItem(QTreeWidget *tree, const QString &text)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->type() == ScriptEditor::KindScript && (*it)->text(0) == text)
            return *it;
    return nullptr;
}

// The count starts at 0, so a query that fails without setting it reads as an empty collection.
uint32_t collectionCount(ScriptEditor &editor, SCRIPT_TYPE type)
{
    uint32_t count = 0;
    ScriptCollectionQueryScriptCount(editor.scriptCollection(type), &count);
    return count;
}

// Builds a grammar in the registry with one script of type Grammar for each name. The caller has
// to unregister and destroy the grammar before it destroys the registry.
HGRAMMAR makeGrammar(GrammarMgr *registry, const char *name, std::initializer_list<const char *> scripts)
{
    HGRAMMAR grammar = nullptr;
    GrammarCreate(&grammar, registry);
    QOstrixString text(QString::fromUtf8(name));
    GrammarSetName(grammar, text.coreString());
    for (const char *scriptName : scripts) {
        Script *script = nullptr;
        ScriptCreate(&script);
        QOstrixString coreName(QString::fromUtf8(scriptName));
        ScriptSetName(script, coreName.coreString());
        ScriptSetType(script, SCRIPT_TYPE_GRAMMAR);
        GrammarAddScript(grammar, script);
        // Gives up this function's own hold on the script. The grammar still has it afterwards, as
        // the names listed in grammarEntries show.
        ScriptDestroy(script);
    }
    return grammar;
}

} // namespace

// Each test starts from an empty Scripts folder and usually makes its own editor, which reads the
// folder when constructed. The tests act through the tree, the actions and the dialog, then
// compare three things: the tree, the script collections and the files on disk.
class ScriptEditorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(ScriptingInitialize(), RC_SUCCESS); }

    void init()
    {
        // Removing takes away the folder itself and not just its files. The second scriptsFolder
        // call, whose result is dropped, makes it again, so a test can put files there before it
        // has an editor.
        QDir folder = scriptsFolder();
        folder.removeRecursively();
        scriptsFolder();
        ModalAnswerer::clear();
    }

    void folderIsMadeOnFirstUse()
    {
        // The init function has just made the Scripts folder, so the whole data folder is removed
        // here. The call below then has to make the parent folder as well.
        QDir(TestEnvironment::dataFolder()).removeRecursively();
        QVERIFY(!QFileInfo::exists(TestEnvironment::dataFolder() + QStringLiteral("/Scripts")));
        QDir folder = scriptsFolder();
        QVERIFY(folder.exists());
        QCOMPARE(folder.absolutePath(),
                 QDir(TestEnvironment::dataFolder() + QStringLiteral("/Scripts")).absolutePath());
    }

    // One script's life, the files on disk after each step.
    void createRenameEditSaveDelete()
    {
        ScriptEditor editor;
        editor.show();
        // Argument 1 of this signal is the script's new name; the tests read it with at(1).
        QSignalSpy renamed(&editor, &ScriptEditor::sigScriptNameChanged);
        QTreeWidget *tree = editor.form()->treeWidgetScripts;

        // Created: a file named after it, holding the sample's source.
        addGlobalScript(editor, QStringLiteral("First script"), QStringLiteral("Selection"));
        // Comparing the whole list also proves that no second or temporary file was left behind.
        QCOMPARE(scriptFiles(), QStringList{QStringLiteral("First script.script")});
        ScriptFile file = readScriptFile(scriptsFolder().filePath(QStringLiteral("First script.script")));
        QCOMPARE(file.name, QStringLiteral("First script"));
        QCOMPARE(file.type, int(SCRIPT_TYPE_SELECTION));
        QCOMPARE(file.language, int(SCRIPT_LANGUAGE_LUA));
        QCOMPARE(file.description, QStringLiteral("d"));
        QCOMPARE(file.source, sampleSource(SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_LUA));
        QTreeWidgetItem *item = findScriptItem(tree, QStringLiteral("First script"));
        QVERIFY(item);
        // The tree has three levels under the global item: the item itself, a category for each
        // type in use, and the scripts.
        QCOMPARE(item->parent()->text(0), QStringLiteral("Selection"));
        QCOMPARE(item->parent()->parent(), editor.globalItem());
        QCOMPARE(collectionCount(editor, SCRIPT_TYPE_SELECTION), 1u);

        // Renamed in the tree, with letters beyond ASCII: the core script gets
        // exactly that name, the file follows it.
        const QString name = QStringLiteral("Zweites Skript \u00e4\u00df\u20ac");
        // Changing the text of an item makes the tree report a changed item, just as typing a name
        // in place does. The rename is complete when setText returns, so the file can be checked
        // at once.
        item->setText(0, name);
        QCOMPARE(renamed.count(), 1);
        QCOMPARE(renamed.last().at(1).toString(), name);
        QCOMPARE(scriptFiles(), QStringList{name + QStringLiteral(".script")});
        QCOMPARE(readScriptFile(scriptsFolder().filePath(name + QStringLiteral(".script"))).name, name);

        // Edited and saved when the editor loses the focus.
        tree->setCurrentItem(item);
        // Selecting the script has loaded its source into the text editor.
        QCOMPARE(editor.form()->textEditEditor->toPlainText(), file.source);
        // Focus changes are only delivered in the active window. Without this call the text editor
        // might never lose the focus, and nothing would be saved.
        QApplication::setActiveWindow(&editor);
        editor.form()->textEditEditor->setFocus();
        editor.form()->textEditEditor->setPlainText(QStringLiteral("print('edited')\n"));
        // Moving the focus to the tree is the save: no action or button is used.
        tree->setFocus();
        QCOMPARE(readScriptFile(scriptsFolder().filePath(name + QStringLiteral(".script"))).source,
                 QStringLiteral("print('edited')\n"));
        // Passing through the editor without an edit writes nothing.
        const QString edited = scriptsFolder().filePath(name + QStringLiteral(".script"));
        const QByteArray saved = readFile(edited);
        // The marker is put in the file behind the editor's back. If the editor wrote the file
        // again it would write its own content and the marker would be gone, so finding it
        // afterwards proves that nothing was written.
        writeFile(edited, saved + "<!-- untouched -->");
        editor.form()->textEditEditor->setFocus();
        tree->setFocus();
        QCOMPARE(readFile(edited), saved + "<!-- untouched -->");
        // Takes the marker out again, so the following steps start from the file as the editor
        // saved it.
        writeFile(edited, saved);

        // Renamed through the dialog: the file moves again.
        editor.form()->actionScriptInfo->trigger();
        QCOMPARE(editor.scriptInfo()->form()->nameLineEdit->text(), name);
        QVERIFY(!editor.scriptInfo()->form()->typeComboBox->isEnabled() ||
                editor.scriptInfo()->form()->typeComboBox->currentText() == QLatin1String("Selection"));
        fillDialog(editor, QStringLiteral("Final"), QStringLiteral("Python"), QStringLiteral("Selection"),
                   QStringLiteral("new description"));
        QCOMPARE(scriptFiles(), QStringList{QStringLiteral("Final.script")});
        file = readScriptFile(scriptsFolder().filePath(QStringLiteral("Final.script")));
        QCOMPARE(file.name, QStringLiteral("Final"));
        QCOMPARE(file.language, int(SCRIPT_LANGUAGE_PYTHON));
        QCOMPARE(file.description, QStringLiteral("new description"));
        // Changing the language from Lua to Python leaves the edited source alone; the Python
        // sample isn't loaded over it.
        QCOMPARE(file.source, QStringLiteral("print('edited')\n"));
        QCOMPARE(item->text(0), QStringLiteral("Final"));
        QCOMPARE(renamed.last().at(1).toString(), QStringLiteral("Final"));

        // A second editor (the next run of the program) lists it from its file.
        {
            // The inner block ends this second editor before the script is removed, so only the
            // first one is there to react to the removal.
            ScriptEditor next;
            next.show();
            QVERIFY(findScriptItem(next.form()->treeWidgetScripts, QStringLiteral("Final")));
            QCOMPARE(collectionCount(next, SCRIPT_TYPE_SELECTION), 1u);
        }

        // Removed: the file and, as it was the last of its type, the category go.
        tree->setCurrentItem(item);
        editor.slotRemoveScript();
        QCOMPARE(scriptFiles(), QStringList());
        QCOMPARE(editor.globalItem()->childCount(), 0);
        QCOMPARE(collectionCount(editor, SCRIPT_TYPE_SELECTION), 0u);
    }

    void namesBecomeSafeFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("plain") << "Checksum"
                               << "Checksum.script";
        QTest::newRow("separators") << "a/b\\c"
                                    << "a_b_c.script";
        // The expected name has one underscore for each ".." and one for each slash: two of each
        // before "etc" make four. What is left has no separator, so it can't lead out of the
        // folder.
        QTest::newRow("parent folders") << "../../etc/passwd"
                                        << "____etc_passwd.script";
        QTest::newRow("only dots") << ".."
                                   << "_.script";
        QTest::newRow("hidden") << ".hidden"
                                << "_hidden.script";
        // Newline, tab, U+0001 and U+0085 each become one underscore, so the last two leave "__"
        // at the end. U+0085 shows that control characters above ASCII count as well.
        QTest::newRow("control characters") << QStringLiteral("a\nb\tc\x01\u0085") << "a_b_c__.script";
        // A name with nothing visible in it falls back to "Script", and so does the empty one
        // below.
        QTest::newRow("blank") << "   "
                               << "Script.script";
        QTest::newRow("empty") << ""
                               << "Script.script";
        // The limit is in UTF-8 bytes and not in letters: 300 letters of two bytes are 600 bytes,
        // and 100 letters, 200 bytes, are kept. The extension comes on top of that.
        QTest::newRow("long, two-byte letters") << QString(300, QChar(0xe9)) << QString(100, QChar(0xe9)) + ".script";
        // 199 bytes of ASCII, then a four-byte letter that no longer fits: never half of it.
        QTest::newRow("long, no split pair")
            << QString(199, 'x') + QStringLiteral("\U0001F600") << QString(199, 'x') + ".script";
    }

    // Checks the name in both directions first, from script name to file name and back as a match,
    // then creates the script through the window. Since init empties the folder before each row,
    // no number is added to the file name.
    void namesBecomeSafeFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, fileName);
        QCOMPARE(ScriptFileNames::fileNameFor(name), fileName);
        QVERIFY(ScriptFileNames::fileNameMatches(fileName, name));

        // Through the window: the file lands in the Scripts folder, nowhere else.
        ScriptEditor editor;
        editor.show();
        addGlobalScript(editor, name);
        QCOMPARE(scriptFiles(), QStringList{fileName});
        // XML has no place for U+0001: the script file holds a replacement character.
        QCOMPARE(readScriptFile(scriptsFolder().filePath(fileName)).name,
                 QString(name).replace(QChar(1), QChar(0xfffd)));
    }

    // A new script or a renamed one never takes another script's file.
    void neverOverwrites()
    {
        // The script inside is called "other" although its file is called "Same.script". So the
        // name clash below is one of files only, and no script called "Same" exists yet.
        const QByteArray foreign =
            "<script name=\"other\" type=\"Generic\"><source language=\"Lua\">print(1)</source></script>";
        writeFile(scriptsFolder().filePath(QStringLiteral("Same.script")), foreign);
        ScriptEditor editor;
        editor.show();
        // The one child is the Generic category, which shows that the file written beforehand has
        // been read.
        QCOMPARE(editor.globalItem()->childCount(), 1);

        addGlobalScript(editor, QStringLiteral("Same"));
        // "Same.script" is taken, so the new script gets the first free number, which is 2.
        QCOMPARE(scriptFiles(), (QStringList{QStringLiteral("Same (2).script"), QStringLiteral("Same.script")}));
        QCOMPARE(readFile(scriptsFolder().filePath(QStringLiteral("Same.script"))), foreign);

        addGlobalScript(editor, QStringLiteral("Other"));
        // The search respects case, so it finds the new "Other" and not the script "other" from
        // the file written at the start.
        QTreeWidgetItem *other = findScriptItem(editor.form()->treeWidgetScripts, QStringLiteral("Other"));
        QVERIFY(other);
        // Now "Same.script" and "Same (2).script" are both taken, so the renamed file has to
        // become "Same (3).script".
        other->setText(0, QStringLiteral("Same"));
        QCOMPARE(scriptFiles(), (QStringList{QStringLiteral("Same (2).script"), QStringLiteral("Same (3).script"),
                                             QStringLiteral("Same.script")}));
        QCOMPARE(readFile(scriptsFolder().filePath(QStringLiteral("Same.script"))), foreign);
        // The number belongs to the file name alone. The script inside is called "Same" without
        // it.
        QCOMPARE(readScriptFile(scriptsFolder().filePath(QStringLiteral("Same (3).script"))).name,
                 QStringLiteral("Same"));

        // Its own numbered name fits it: renaming to the same name moves nothing.
        other->setText(0, QStringLiteral("Same"));
        QVERIFY(QFileInfo::exists(scriptsFolder().filePath(QStringLiteral("Same (3).script"))));

        // The rename itself refuses a taken target.
        QString error;
        int code = 0;
        // Source and target both exist here. The call has to return false, report EEXIST as its
        // code and leave the target's bytes as they were.
        QVERIFY(!ScriptFileNames::renameNoReplace(scriptsFolder().filePath(QStringLiteral("Same (3).script")),
                                                  scriptsFolder().filePath(QStringLiteral("Same.script")), &error,
                                                  &code));
        QCOMPARE(code, EEXIST);
        QCOMPARE(readFile(scriptsFolder().filePath(QStringLiteral("Same.script"))), foreign);
    }

    // Two files with scripts of one name are both listed; a file is listed once.
    void listing()
    {
        const QByteArray same =
            "<script name=\"twin\" type=\"File\"><source language=\"Python\">print(1)</source></script>";
        writeFile(scriptsFolder().filePath(QStringLiteral("one.script")), same);
        writeFile(scriptsFolder().filePath(QStringLiteral("two.script")), same);
        // This file is cut off in the middle of a tag and can't be parsed. The next one has valid
        // content but the wrong extension. Neither may be listed, so four files give two scripts.
        writeFile(scriptsFolder().filePath(QStringLiteral("broken.script")), "<script name=");
        writeFile(scriptsFolder().filePath(QStringLiteral("other.txt")), same);
        ScriptEditor editor;
        // Counted before the window is shown: the folder is read in the constructor.
        QCOMPARE(collectionCount(editor, SCRIPT_TYPE_FILE), 2u);
        editor.show();
        QCOMPARE(editor.globalItem()->childCount(), 1);
        QCOMPARE(editor.globalItem()->child(0)->text(0), QStringLiteral("File"));
        QCOMPARE(editor.globalItem()->child(0)->childCount(), 2);
        // Announces a file that is already listed, as could happen after a new script is saved.
        // The count has to stay at 2 in the tree and in the collection.
        editor.slotScriptAdded(scriptsFolder().filePath(QStringLiteral("one.script")));
        QCOMPARE(editor.globalItem()->child(0)->childCount(), 2);
        QCOMPARE(collectionCount(editor, SCRIPT_TYPE_FILE), 2u);
    }

    void grammarEntries()
    {
        GrammarMgr *registry = nullptr;
        GrammarMgrCreate(&registry);
        HGRAMMAR png = makeGrammar(registry, "PNG", {"chunks", "sizes"});
        // The name differs from the first grammar's only in case, and "chunks" is in both. This
        // sets up the merging checked below: one entry for both grammars, and each script name
        // once.
        HGRAMMAR pngAgain = makeGrammar(registry, "png", {"chunks", "extra"});
        ScriptEditor editor;
        editor.show();
        QSignalSpy added(&editor, &ScriptEditor::sigGrammarAddScript);
        QSignalSpy removed(&editor, &ScriptEditor::sigGrammarRemoveScript);
        QTreeWidget *tree = editor.form()->treeWidgetScripts;

        editor.slotGrammarOpened(png);
        // Opening the same grammar again adds nothing to the tree.
        editor.slotGrammarOpened(png);
        editor.slotGrammarOpened(pngAgain);
        // The global item and one entry for both grammars. The entry keeps the spelling of the one
        // opened first.
        QCOMPARE(tree->topLevelItemCount(), 2);
        QTreeWidgetItem *entry = tree->topLevelItem(1);
        QCOMPARE(entry->text(0), QStringLiteral("PNG"));
        QCOMPARE(entry->childCount(), 1);
        QTreeWidgetItem *category = entry->child(0);
        QCOMPARE(category->text(0), QStringLiteral("Grammar"));
        QStringList names;
        for (int i = 0; i < category->childCount(); ++i)
            names << category->child(i)->text(0);
        // The first grammar's scripts come first, then those the second one adds: "chunks" is
        // already there, so only "extra" follows.
        QCOMPARE(names, (QStringList{"chunks", "sizes", "extra"}));

        // A script added on the grammar's category is the grammar's: no file.
        tree->setCurrentItem(category);
        editor.form()->actionAddScript->trigger();
        QVERIFY(!editor.scriptInfo()->form()->typeComboBox->isEnabled());
        QCOMPARE(editor.scriptInfo()->form()->typeComboBox->currentText(), QStringLiteral("Grammar"));
        fillDialog(editor, QStringLiteral("new one"), QStringLiteral("Python"), QString(), QString());
        QCOMPARE(added.count(), 1);
        // The signal names the grammar by its entry's text, so the receiver learns where the
        // script belongs.
        QCOMPARE(added.last().at(0).toString(), QStringLiteral("PNG"));
        QCOMPARE(scriptFiles(), QStringList());
        // Three merged scripts and the new one make four; removing the new one below brings it
        // back to three.
        QCOMPARE(category->childCount(), 4);

        tree->setCurrentItem(findScriptItem(tree, QStringLiteral("new one")));
        editor.slotRemoveScript();
        QCOMPARE(removed.count(), 1);
        QCOMPARE(category->childCount(), 3);

        editor.slotGrammarRenamed(png, QStringLiteral("PNG image"));
        QCOMPARE(entry->text(0), QStringLiteral("PNG image"));
        // One close is enough to remove the entry, although the same grammar was opened twice. The
        // global item remains.
        editor.slotGrammarClosed(png);
        QCOMPARE(tree->topLevelItemCount(), 1);

        // The registry and its grammars hold each other: unregister first.
        for (HGRAMMAR grammar : {png, pngAgain}) {
            GrammarMgrUnregisterGrammar(registry, nullptr, grammar);
            GrammarDestroy(grammar);
        }
        GrammarMgrDestroy(registry);
    }

    void contextMenuAndKeys()
    {
        ScriptEditor editor;
        editor.show();
        // The window itself offers no context menu. The tree asks for a custom one, which Qt
        // reports as a signal with the position.
        QVERIFY(editor.contextMenuPolicy() == Qt::NoContextMenu);
        QCOMPARE(editor.form()->treeWidgetScripts->contextMenuPolicy(), Qt::CustomContextMenu);
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // A plain key must not close the window. It is sent first, so that the closing below is
        // clearly due to Ctrl+W.
        QTest::keyClick(&editor, Qt::Key_A);
        QVERIFY(editor.isVisible());
        QTest::keyClick(&editor, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!editor.isVisible());
    }

    // Nothing leaves a slot as an exception: failures become messages.
    void failuresBecomeMessages()
    {
        // Declared before the editor, so it captures from the editor's construction to its
        // destruction.
        testsupport::TraceCapture trace;
        ScriptEditor editor;
        editor.show();
        // A type no collection has.
        QVERIFY(!editor.scriptCollection(SCRIPT_TYPE(9)));
        QVERIFY(trace.contains("Unknown script type '9'"));
        // A type the dialog does not offer: the dialog still opens.
        editor.slotAddScriptClicked(SCRIPT_TYPE_ELEMENT);
        QVERIFY(editor.scriptInfo()->isVisible());
        // Closes the dialog again, as addGlobalScript further down opens it for another script.
        editor.scriptInfo()->slotCancelClicked();
        QVERIFY_EXCEPTION_THROWN(ScriptEditor::scriptTypeName(SCRIPT_TYPE(8)), std::runtime_error);

        // A body that throws: reported on the trace and the status bar.
        QStatusBar bar;
        // The guard turns the exception into a false return value and passes the message to both
        // the trace and the status bar given to it.
        QVERIFY(!guardSlot("test slot", &bar, [] { throw std::runtime_error("broken on purpose"); }));
        QVERIFY(trace.contains("Error in 'test slot': 'broken on purpose'"));
        QVERIFY(bar.currentMessage().contains(QLatin1String("broken on purpose")));

        // A Scripts folder that cannot be written (a file in its place): the
        // script is listed and the user is told in the status bar.
        const QString folder = scriptsFolder().absolutePath();
        QVERIFY(QDir(folder).removeRecursively());
        writeFile(folder, "not a folder");
        addGlobalScript(editor, QStringLiteral("unwritable"));
        // The script stays in the tree although it has no file, so the user doesn't lose it when
        // the folder can't be written.
        QVERIFY(findScriptItem(editor.form()->treeWidgetScripts, QStringLiteral("unwritable")));
        QVERIFY(editor.statusBar()->currentMessage().contains(QLatin1String("could not be written")));
        QVERIFY(trace.contains("Error creating scripts path"));
        // Takes the blocking file away, so that the next scriptsFolder call can make a real folder
        // at this path.
        QFile::remove(folder);
    }
};

TRELLAN_APP_TEST_MAIN(ScriptEditorTest)
#include "tst_scripteditor.moc"
