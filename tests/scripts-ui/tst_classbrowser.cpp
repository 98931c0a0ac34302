// The class browser of the script editor: its list of classes and methods is
// what the module `ostrix` exports, asked of the module itself in the
// program's Lua and Python engines; the pages it shows; and filling it once.
#include "AppTestSupport.h"
#include "scriptsuitest.h"

#include "Helpers/QOstrixString.h"
#include "ScriptEditor/ScriptClassDoc.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"
#include "ui_ScriptEditor.h"

#include <QApplication>
#include <QSet>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>

namespace {

// "Class.method" per method (a constructor is "Class.Class") and
// "ostrix.function" per module function, as the script prints them.
const char kLuaExports[] = R"lua(
local lines = {}
for name, entry in pairs(ostrix) do
    if type(entry) == "function" then
        lines[#lines + 1] = "ostrix." .. name
    end
    local meta = type(entry) == "table" and getmetatable(entry)
    if meta and meta[".instance"] then
        if meta.__call then
            lines[#lines + 1] = name .. "." .. name
        end
        for method in pairs(meta[".instance"][".fn"]) do
            if method:sub(1, 2) ~= "__" then
                lines[#lines + 1] = name .. "." .. method
            end
        end
    end
end
table.sort(lines)
for _, line in ipairs(lines) do
    print(line)
end
)lua";

// The script uses ostrix without importing it, so the engine has to provide that name. A class
// counts as constructible only when ostrix._ostrix has a matching new_ function. vars(entry) holds
// just what the class itself defines, so inherited methods are not printed under the derived
// class, and names with a leading underscore are dropped at both levels.
const char kPythonExports[] = R"py(
import inspect
lines = []
for name, entry in vars(ostrix).items():
    if name.startswith("_"):
        continue
    if inspect.isclass(entry):
        if hasattr(ostrix._ostrix, "new_" + name):
            lines.append(name + "." + name)
        for method, value in vars(entry).items():
            if not method.startswith("_") and inspect.isfunction(value):
                lines.append(name + "." + method)
    elif callable(entry):
        lines.append("ostrix." + name)
for line in sorted(lines):
    print(line)
)py";

// Runs the program in a fresh engine of the given language and turns each printed line into one
// set entry. A failure does not stop here: the messages go out as a warning and whatever was
// printed so far is returned, so callers must check for an empty set.
QSet<QString> exportsOf(SCRIPT_LANGUAGE language, const char *program)
{
    // Declared before the engine because the engine is created with this object's message source,
    // which must outlive it.
    CapturedMessages messages;
    Script *script = nullptr;
    ScriptCreate(&script);
    ScriptSetLanguage(script, language);
    QOstrixString source(QString::fromUtf8(program));
    ScriptSetSource(script, source.coreString());
    ScriptEngine *engine = nullptr;
    RC rc = ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_MODE_APPLICATION, script, messages.source(), nullptr);
    if (!rc)
        rc = ScriptEngineRun(engine);
    // The engine stays null when its creation failed; a failed run still leaves one to destroy.
    if (engine)
        ScriptEngineDestroy(engine);
    ScriptDestroy(script);
    const QStringList printed = messages.printed();
    if (rc)
        qWarning("%s", qPrintable(messages.all()));
    return QSet<QString>(printed.begin(), printed.end());
}

// From the browser's items: the same form, and by language for the members
// only one language has.
struct BrowserList {
    // luaOnly and pythonOnly are subsets of all; a method of both languages is in all alone.
    QSet<QString> all, luaOnly, pythonOnly;
};

// Walks two levels, classes and their methods. The entry is built from the method's doc because
// the item's text also carries the argument string, which the scripts do not print. Overloads of
// one name fall together in the set, and a class without methods adds nothing.
BrowserList browserList(ScriptEditor &editor)
{
    BrowserList list;
    QTreeWidget *classes = editor.form()->treeWidgetClasses;
    for (int i = 0; i < classes->topLevelItemCount(); ++i) {
        QTreeWidgetItem *classItem = classes->topLevelItem(i);
        for (int m = 0; m < classItem->childCount(); ++m) {
            auto method = classItem->child(m)->data(0, ScriptEditor::RoleMethodDoc).value<ScriptMethodDocPtr>();
            const QString entry = classItem->text(0) + QLatin1Char('.') + method->name;
            list.all << entry;
            if (method->language == QLatin1String("Lua"))
                list.luaOnly << entry;
            else if (method->language == QLatin1String("Python"))
                list.pythonOnly << entry;
        }
    }
    return list;
}

// A QSet has no fixed order, so the names are sorted to give a stable text. An empty set gives an
// empty string, which lets a comparison with QString() print the offending names when it fails.
QString described(QSet<QString> set)
{
    QStringList list = set.values();
    list.sort();
    return list.join(QLatin1Char(' '));
}

} // namespace

class ClassBrowserTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before the other slots, since exportsOf needs scripting initialized to create its
    // engines.
    void initTestCase() { QCOMPARE(ScriptingInitialize(), RC_SUCCESS); }

    void listEqualsTheModule()
    {
        ScriptEditor editor;
        editor.show();
        const BrowserList list = browserList(editor);
        // Guards against a browser that was hardly filled, before the sets are compared.
        QVERIFY(list.all.size() > 50);
        const QSet<QString> lua = exportsOf(SCRIPT_LANGUAGE_LUA, kLuaExports);
        const QSet<QString> python = exportsOf(SCRIPT_LANGUAGE_PYTHON, kPythonExports);
        QVERIFY(!lua.isEmpty());
        QVERIFY(!python.isEmpty());
        // Each language is expected to have everything except what is marked for the other one. A
        // method marked Python is in all and in pythonOnly, so it drops out here but stays in
        // expectedPython.
        QSet<QString> expectedLua = list.all - list.pythonOnly;
        QSet<QString> expectedPython = list.all - list.luaOnly;
        // Each language is compared in both directions: first what the module exports but the
        // browser lacks, then what the browser lists but the module does not export.
        QCOMPARE(described(lua - expectedLua), QString());
        QCOMPARE(described(expectedLua - lua), QString());
        QCOMPARE(described(python - expectedPython), QString());
        QCOMPARE(described(expectedPython - python), QString());
        // Every class of the module is listed, also those without methods.
        QTreeWidget *classes = editor.form()->treeWidgetClasses;
        // Read from the top-level items, as list.all is made of methods and cannot show a class
        // that has none.
        QSet<QString> listedClasses;
        for (int i = 0; i < classes->topLevelItemCount(); ++i)
            listedClasses << classes->topLevelItem(i)->text(0);
        for (const char *name : {"ostrix", "Log", "ByteArray", "ByteView", "Value", "Structure", "Element", "Results",
                                 "Result", "StructureMapper", "Ostrix"})
            QVERIFY2(listedClasses.contains(QLatin1String(name)), name);
        QCOMPARE(classes->topLevelItem(0)->text(0), QStringLiteral("ostrix"));
    }

    void pages()
    {
        ScriptEditor editor;
        editor.show();
        QTreeWidget *classes = editor.form()->treeWidgetClasses;
        // value(0) gives null when nothing matches, so a missing class fails the check below
        // instead of reading past the list.
        QTreeWidgetItem *byteView = classes->findItems(QStringLiteral("ByteView"), Qt::MatchExactly).value(0);
        QVERIFY(byteView);
        // visualItemRect is in viewport coordinates, so the click has to go to the viewport and
        // not to the tree itself.
        QTest::mouseClick(classes->viewport(), Qt::LeftButton, {}, classes->visualItemRect(byteView).center());
        QTextEdit *page = editor.form()->textEditClasses;
        QCOMPARE(page->toPlainText().section(QLatin1Char('\n'), 0, 0), QStringLiteral("ByteView"));
        QVERIFY(page->toHtml().contains(QLatin1String("Positions and lengths count bytes")));

        // A method: its name and argument string as the item's text; its page
        // with the parameters' types in italics.
        byteView->setExpanded(true);
        // The opening parenthesis in the prefix keeps longer method names that begin the same way
        // from matching.
        QTreeWidgetItem *find = nullptr;
        for (int i = 0; i < byteView->childCount(); ++i)
            if (byteView->child(i)->text(0).startsWith(QLatin1String("findByteSequence(")))
                find = byteView->child(i);
        QVERIFY(find);
        QCOMPARE(find->text(0),
                 QStringLiteral("findByteSequence(long long position, long long length, const BYTE *pattern, "
                                "size_t patternLength)"));
        classes->setCurrentItem(find);
        // The markup is checked on the string from methodPage, because QTextEdit writes its own
        // HTML and would not give these tags back. The page shown is checked by its first line
        // below.
        const QString html = ScriptClassDocs::methodPage(*find->data(0, ScriptEditor::RoleMethodDoc).value<ScriptMethodDocPtr>());
        QVERIFY(html.startsWith(QLatin1String("<h3>findByteSequence</h3>")));
        QVERIFY(html.contains(QLatin1String("<h4>Parameters:</h4><i>long long</i> position<br>")));
        QVERIFY(html.contains(QLatin1String("<i>const BYTE *</i> pattern<br>")));
        QVERIFY(html.contains(QLatin1String("The position of the first occurrence, -1 when there is none.")));
        QCOMPARE(page->toPlainText().section(QLatin1Char('\n'), 0, 0), QStringLiteral("findByteSequence"));
    }

    // Files of the documentation's shape, including the odd ones.
    void readsFiles_data()
    {
        // An empty page column means that the row does not check a method page.
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<QString>("page");
        QTest::newRow("no section: no methods")
            << QByteArray("<doxygen><compounddef><compoundname>A</compoundname>"
                          "<detaileddescription><para>Plain.</para></detaileddescription></compounddef></doxygen>")
            << "A" << "Plain." << QStringList() << "";
        // The member's description comes before the class's, so taking the first one found would
        // give "member". From the class's own first paragraph "Own " and "text" remain, while the
        // nested parts and the second paragraph go. The parameter has no type, so its name takes
        // the italics.
        QTest::newRow("nested paragraphs and sections go, the class's own description is the last")
            << QByteArray("<doxygen><compounddef><compoundname>B</compoundname><sectiondef>"
                          "<memberdef><name>m</name><argsstring>(x)</argsstring><param><declname>x</declname></param>"
                          "<detaileddescription><para>member</para></detaileddescription></memberdef></sectiondef>"
                          "<detaileddescription><para>Own <para>nested</para>text<simplesect>author</simplesect>"
                          "</para><para>second</para></detaileddescription></compounddef></doxygen>")
            << "B" << "Own text" << QStringList{"m(x)"} << "<h3>m</h3><p><tt>m(x)</tt></p><p>member</p>"
            "<h4>Parameters:</h4><i>x</i><br>";
        // The elements are never closed, yet read must still return an object, as the test
        // dereferences it.
        QTest::newRow("not XML: empty fields") << QByteArray("<doxygen><compounddef>") << "" << "" << QStringList()
                                               << "";
    }

    void readsFiles()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QStringList, methods);
        QFETCH(QString, page);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("class.xml"));
        writeFile(path, xml);
        ScriptClassDocPtr doc = ScriptClassDocs::read(path);
        QCOMPARE(doc->name, name);
        QCOMPARE(doc->description, description);
        QStringList read;
        for (const ScriptMethodDocPtr &method : doc->methods)
            read << method->name + method->argsString;
        // A mismatch returns from the test here, so a row that names a page has a first method to
        // show below.
        QCOMPARE(read, methods);
        if (!page.isEmpty())
            QCOMPARE(ScriptClassDocs::methodPage(*doc->methods.first()), page);
    }

    // Showing, hiding and showing again lists every class once, and the
    // Scripts folder is read on the first showing only.
    void filledOnce()
    {
        ScriptEditor editor;
        editor.show();
        const int classes = editor.form()->treeWidgetClasses->topLevelItemCount();
        const int global = editor.globalItem()->childCount();
        editor.hide();
        // Written while the editor is hidden: a second reading of the folder would add this script
        // under the global item and raise its child count.
        writeFile(ScriptManager::instance()->scriptsFolder().filePath(QStringLiteral("late.script")),
                  "<script name=\"late\" type=\"Generic\"><source language=\"Lua\">x = 1</source></script>");
        editor.show();
        QCOMPARE(editor.form()->treeWidgetClasses->topLevelItemCount(), classes);
        QCOMPARE(editor.globalItem()->childCount(), global);
        QFile::remove(ScriptManager::instance()->scriptsFolder().filePath(QStringLiteral("late.script")));
    }
};

TRELLAN_APP_TEST_MAIN(ClassBrowserTest)
#include "tst_classbrowser.moc"
