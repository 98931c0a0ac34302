// A grammar renamed in its grammar document, through the grammar
// information dialog, reaches the script editor of the running application:
// its entry takes the new name, and a script added there afterwards goes into
// the grammar and is saved with it.  Once the document has closed, the editor
// and the document controller no longer touch the grammar, which is gone.
#include "AppFixture.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarInfo.h"
#include "ScriptEditor/ScriptEditor.h"
#include "ScriptEditor/ScriptInfo.h"
#include "ui_ScriptEditor.h"
#include "ui_ScriptInfo.h"

#include "qoscript.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

namespace {

QString grammarText(const QString &name)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="%1" start="id:1" fileextension="named">
<structure name="file" id="1">
    <number name="value" id="2" type="integer" length="4"/>
</structure>
</grammar>
</tgrm>
)")
        .arg(name);
}

QStringList topLevelTexts(QTreeWidget *tree)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << tree->topLevelItem(i)->text(0);
    return texts;
}

QTreeWidgetItem *topLevelItem(QTreeWidget *tree, const QString &text)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == text)
            return tree->topLevelItem(i);
    return nullptr;
}

// The names of the grammar's scripts of a type.
QStringList scriptNames(HGRAMMAR grammar, SCRIPT_TYPE type)
{
    QStringList names;
    ScriptCollection *collection = nullptr;
    uint32_t count = 0;
    if (GrammarQueryScriptCollection(grammar, type, &collection) || !collection ||
        ScriptCollectionQueryScriptCount(collection, &count))
        return names;
    for (uint32_t i = 0; i < count; ++i) {
        HSCRIPT script = nullptr;
        HSTRING name = nullptr;
        if (!ScriptCollectionQueryScriptByIndex(collection, int32_t(i), &script) && !ScriptQueryName(script, &name))
            names << QOstrixString(name).text();
    }
    return names;
}

// Opens the editor's dialog for a new script on the entry and fills it in;
// OK is left to the caller.
void startNewScript(ScriptEditor *editor, QTreeWidgetItem *entry, const QString &name, const QString &type)
{
    editor->form()->treeWidgetScripts->setCurrentItem(entry);
    editor->form()->actionAddScript->trigger();
    ScriptInfo *dialog = editor->scriptInfo();
    QVERIFY(dialog && dialog->isVisible());
    dialog->form()->nameLineEdit->setText(name);
    dialog->form()->languageComboBox->setCurrentText(QStringLiteral("Lua"));
    dialog->form()->typeComboBox->setCurrentText(type);
}

void clickOk(ScriptEditor *editor)
{
    ScriptInfo *dialog = editor->scriptInfo();
    QTest::mouseClick(dialog->form()->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
}

} // namespace

class GrammarRenameTest : public QObject {
    Q_OBJECT
private slots:
    void init() { TestEnvironment::clearUserState(); }
    void renameReachesTheScriptEditor();
};

void GrammarRenameTest::renameReachesTheScriptEditor()
{
    const QString path = TestEnvironment::path(QStringLiteral("renamed.grammar"));
    const QString otherPath = TestEnvironment::path(QStringLiteral("other.grammar"));
    writeFile(path, grammarText(QStringLiteral("Old name")).toUtf8());
    writeFile(otherPath, grammarText(QStringLiteral("Other")).toUtf8());
    App app;
    auto *editor = qobject_cast<ScriptEditor *>(app.application->scriptEditor());
    QVERIFY(editor);
    QTreeWidget *tree = editor->form()->treeWidgetScripts;
    auto *document = qobject_cast<GrammarDocument *>(app.controller()->openDocument(path, false));
    QVERIFY(document);
    QVERIFY(topLevelItem(tree, QStringLiteral("Old name")));

    // Renamed in the grammar information dialog, opened from the tool bar.
    document->form()->actionGrammarInfo->trigger();
    GrammarInfo *info = document->grammarInfo();
    QVERIFY(info->isVisible());
    info->lineEditName->setText(QStringLiteral("New name"));
    QTest::mouseClick(info->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(document->grammarName(), QStringLiteral("New name"));
    QVERIFY(!topLevelItem(tree, QStringLiteral("Old name")));
    QTreeWidgetItem *entry = topLevelItem(tree, QStringLiteral("New name"));
    QVERIFY2(entry, qPrintable(topLevelTexts(tree).join(QLatin1Char('|'))));

    // A script added there now is the grammar's, and saved with it.
    startNewScript(editor, entry, QStringLiteral("after the rename"), QStringLiteral("Grammar"));
    clickOk(editor);
    QCOMPARE(scriptNames(document->grammar(), SCRIPT_TYPE_GRAMMAR), QStringList{"after the rename"});
    QVERIFY(document->isModified());
    QVERIFY(saveAndWait(document, path));
    QVERIFY(readFile(path).contains("after the rename"));
    QVERIFY(readFile(path).contains("New name"));

    // The dialog is open for the grammar when its document closes: from then
    // on nothing holds the grammar, which the closing frees.
    auto *other = qobject_cast<GrammarDocument *>(app.controller()->openDocument(otherPath, false));
    QVERIFY(other);
    startNewScript(editor, topLevelItem(tree, QStringLiteral("New name")), QStringLiteral("orphan"),
                   QStringLiteral("Process Results"));
    QCOMPARE(editor->scriptInfo()->grammar(), document->grammar());
    QPointer<GrammarDocument> closing(document);
    document->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(closing.isNull());
    QVERIFY(!topLevelItem(tree, QStringLiteral("New name")));
    QVERIFY(!editor->scriptInfo()->grammar());
    // Filed under the other grammar's entry, the Process Results script is
    // announced without the closed grammar.
    QSignalSpy announced(editor, &ScriptEditor::sigProcResultsScriptAdded);
    tree->setCurrentItem(topLevelItem(tree, QStringLiteral("Other")));
    clickOk(editor);
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.first().at(0).value<HGRAMMAR>(), HGRAMMAR(nullptr));
    QCOMPARE(scriptNames(other->grammar(), SCRIPT_TYPE_PROCESS_RESULTS), QStringList{"orphan"});
    // And the controller reads only grammars its documents hold.
    app.controller()->slotProcResultsScriptAdded(reinterpret_cast<HGRAMMAR>(quintptr(0x10)), nullptr);
    other->setUnmodified();
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(GrammarRenameTest)
#include "tst_grammarrename.moc"
