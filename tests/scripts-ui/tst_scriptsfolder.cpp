// The Scripts folder followed while Trellan runs, in the application: script
// files that other programs copy in, change, rename or remove show at once in
// the script editor, in a binary document's Script menu and in its
// results-script box, as grammars copied into their folder do.  A script
// that leaves the list while a window still offers it runs as it was
// offered; a script a window no longer lists is not offered.
#include "AppFixture.h"
#include "LibraryTestSupport.h"

#include "LogModel/LogModel.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptManager.h"
#include "ui_ScriptEditor.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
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

QString inScripts(const QString &name) { return ScriptManager::instance()->scriptsFolder().absoluteFilePath(name); }

// As another program puts a file there: written whole elsewhere, then
// moved in (over a file of that name, if there is one).
void putIntoScripts(const QString &name, const QByteArray &content)
{
    const QString outside = TestEnvironment::path(QStringLiteral("outside-") + name);
    writeFile(outside, content);
    QFile::remove(inScripts(name));
    QVERIFY(QFile::rename(outside, inScripts(name)));
}

// A Process Results script that prints.
void putTotals()
{
    putIntoScripts(QStringLiteral("totals.script"),
                   scriptDocument(QStringLiteral("totals"), QStringLiteral("ProcessResults"),
                                  QStringLiteral("function processResult(r) print('a result') end")));
}

// The file the application opens.
QString dataFile()
{
    const QString file = TestEnvironment::path(QStringLiteral("data.rec"));
    writeFile(file, "0123456789");
    return file;
}


QStringList boxEntries(ReferenceDocument *document)
{
    QStringList texts;
    QComboBox *box = document->form()->comboBoxResultsScript;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

QList<QTreeWidgetItem *> editorItems(ScriptEditor *editor)
{
    QList<QTreeWidgetItem *> items;
    QTreeWidgetItem *global = editor->globalItem();
    for (int c = 0; c < global->childCount(); ++c)
        for (int i = 0; i < global->child(c)->childCount(); ++i)
            items << global->child(c)->child(i);
    return items;
}

// The editor's global scripts as "<category>/<name>".
QStringList editorList(ScriptEditor *editor)
{
    QStringList names;
    for (QTreeWidgetItem *item : editorItems(editor))
        names << item->parent()->text(0) + QLatin1Char('/') + item->text(0);
    names.sort();
    return names;
}

QTreeWidgetItem *editorItem(ScriptEditor *editor, const QString &name)
{
    for (QTreeWidgetItem *item : editorItems(editor))
        if (item->text(0) == name)
            return item;
    return nullptr;
}

// The source the editor shows for the script of that name.
QString editorSource(ScriptEditor *editor, const QString &name)
{
    QTreeWidgetItem *item = editorItem(editor, name);
    if (!item)
        return QString();
    editor->form()->treeWidgetScripts->setCurrentItem(item);
    return editor->form()->textEditEditor->toPlainText();
}

QString messages(TrellanDocument *document)
{
    QCoreApplication::processEvents();
    QStringList texts;
    LogModel *model = document->logModel();
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->message(row).text;
    return texts.join(QLatin1Char('\n'));
}

} // namespace

class ScriptsFolderTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void copiedScriptsShowAtOnce();
    void changedRenamedAndRemovedScripts();
    void removedInTheEditor();

private:
    // The application's binary document, with a grammar applied so that its
    // results-script box lists Process Results scripts, and its script editor.
    ReferenceDocument *start(App &app, ScriptEditor **editor);
};

void ScriptsFolderTest::init()
{
    TestEnvironment::clearUserState();
    ScriptManager::instance()->scriptsFolder().removeRecursively();
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::No);
}

ReferenceDocument *ScriptsFolderTest::start(App &app, ScriptEditor **editor)
{
    *editor = qobject_cast<ScriptEditor *>(app.application->scriptEditor());
    auto *document = qobject_cast<ReferenceDocument *>(app.controller()->referenceDocuments().value(0));
    if (!document)
        return nullptr;
    const QString grammarPath = TestEnvironment::path(QStringLiteral("records.grammar"));
    writeFile(grammarPath, grammarText(QStringLiteral("Records"), QStringLiteral("rec")));
    auto *grammar = dynamic_cast<GrammarDocumentRole *>(app.controller()->openDocument(grammarPath, false));
    if (!grammar)
        return nullptr;
    document->setGrammar(grammar->grammar());
    return document;
}

void ScriptsFolderTest::copiedScriptsShowAtOnce()
{
    App app({dataFile()});
    ScriptEditor *editor = nullptr;
    ReferenceDocument *document = start(app, &editor);
    QVERIFY(document && editor);
    QVERIFY(!scriptMenuEntry(document, QStringLiteral("hello")));
    QVERIFY(!boxEntries(document).contains(QStringLiteral("totals")));

    putIntoScripts(QStringLiteral("hello.script"), scriptDocument(QStringLiteral("hello"), QStringLiteral("Generic"),
                                                                  QStringLiteral("print('hello from the folder')")));
    putTotals();
    // Neither a link to a script elsewhere nor a file that is no script.
    writeFile(TestEnvironment::path(QStringLiteral("elsewhere.script")),
              scriptDocument(QStringLiteral("linked"), QStringLiteral("Generic"), QStringLiteral("print(1)")));
    QVERIFY(QFile::link(TestEnvironment::path(QStringLiteral("elsewhere.script")), inScripts("linked.script")));
    putIntoScripts(QStringLiteral("broken.script"), "<script name=\"broken\"");

    QTRY_COMPARE(editorList(editor), (QStringList{"Generic/hello", "Process Results/totals"}));
    QVERIFY(scriptMenuEntry(document, QStringLiteral("hello")));
    QVERIFY(!scriptMenuEntry(document, QStringLiteral("linked")));
    QVERIFY(boxEntries(document).contains(QStringLiteral("totals")));

    // Chosen in the Script menu, it runs and its line opens the message pane.
    QVERIFY(!document->messagesShown());
    scriptMenuEntry(document, QStringLiteral("hello"))->trigger();
    QTRY_VERIFY(messages(document).contains(QStringLiteral("'hello from the folder'")));
    QVERIFY(document->messagesShown());
}

void ScriptsFolderTest::changedRenamedAndRemovedScripts()
{
    putIntoScripts(QStringLiteral("hello.script"), scriptDocument(QStringLiteral("hello"), QStringLiteral("Generic"),
                                                                  QStringLiteral("print('first')")));
    putTotals();
    App app({dataFile()});
    ScriptEditor *editor = nullptr;
    ReferenceDocument *document = start(app, &editor);
    QVERIFY(document && editor);
    QCOMPARE(editorList(editor), (QStringList{"Generic/hello", "Process Results/totals"}));

    // Saved over by an editor: the list and the menu offer the new text.
    putIntoScripts(QStringLiteral("hello.script"), scriptDocument(QStringLiteral("hello"), QStringLiteral("Generic"),
                                                                  QStringLiteral("print('second')")));
    QTRY_COMPARE(editorSource(editor, QStringLiteral("hello")), QStringLiteral("print('second')"));
    QCOMPARE(editorList(editor), (QStringList{"Generic/hello", "Process Results/totals"}));
    scriptMenuEntry(document, QStringLiteral("hello"))->trigger();
    QTRY_VERIFY(messages(document).contains(QStringLiteral("'second'")));
    QVERIFY(!messages(document).contains(QStringLiteral("'first'")));

    // Renamed: one script, at its new place.
    QVERIFY(QFile::rename(inScripts(QStringLiteral("hello.script")), inScripts(QStringLiteral("greeting.script"))));
    QTRY_COMPARE(editorItem(editor, QStringLiteral("hello"))->data(0, ScriptEditor::RoleFilePath).toString(),
                 inScripts(QStringLiteral("greeting.script")));
    QCOMPARE(editorList(editor), (QStringList{"Generic/hello", "Process Results/totals"}));

    // Removed while the Script menu still shows it: the open menu's entry
    // runs what it offered; the next showing of the menu has it no more.
    QPointer<QAction> offered = scriptMenuEntry(document, QStringLiteral("hello"));
    QVERIFY(offered);
    QVERIFY(QFile::remove(inScripts(QStringLiteral("greeting.script"))));
    QTRY_COMPARE(editorList(editor), QStringList{"Process Results/totals"});
    // The editor showed it: its source is not left there to be edited.
    QVERIFY(!editor->form()->textEditEditor->toPlainText().contains(QStringLiteral("second")));
    QVERIFY(!editor->form()->actionScriptInfo->isEnabled());
    QVERIFY(offered);
    document->logModel()->clear();
    offered->trigger();
    QTRY_VERIFY(messages(document).contains(QStringLiteral("'second'")));
    QVERIFY(!scriptMenuEntry(document, QStringLiteral("hello")));

    // Chosen in the results-script box, then removed: the box lets it go.
    QComboBox *box = document->form()->comboBoxResultsScript;
    box->setCurrentIndex(box->findText(QStringLiteral("totals")));
    QVERIFY(document->form()->actionProcessResults->isEnabled());
    QVERIFY(QFile::remove(inScripts(QStringLiteral("totals.script"))));
    QTRY_VERIFY(!boxEntries(document).contains(QStringLiteral("totals")));
    QVERIFY(!document->form()->actionProcessResults->isEnabled());
    QCOMPARE(editorList(editor), QStringList());
}

// Removed with the editor's own command: the results-script box that had it
// chosen lets it go at once, and Process Results has nothing to run.
void ScriptsFolderTest::removedInTheEditor()
{
    putTotals();
    App app({dataFile()});
    ScriptEditor *editor = nullptr;
    ReferenceDocument *document = start(app, &editor);
    QVERIFY(document && editor);
    QComboBox *box = document->form()->comboBoxResultsScript;
    box->setCurrentIndex(box->findText(QStringLiteral("totals")));
    QVERIFY(document->form()->actionProcessResults->isEnabled());
    editor->form()->treeWidgetScripts->setCurrentItem(editorItem(editor, QStringLiteral("totals")));
    editor->slotRemoveScript();
    QVERIFY(!QFile::exists(inScripts(QStringLiteral("totals.script"))));
    QCOMPARE(editorList(editor), QStringList());
    QVERIFY(!boxEntries(document).contains(QStringLiteral("totals")));
    QVERIFY(!document->form()->actionProcessResults->isEnabled());
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(ScriptsFolderTest)
#include "tst_scriptsfolder.moc"
