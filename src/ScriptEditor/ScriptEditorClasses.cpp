// The script editor's class browser: the documentation of the module's
// classes, read once, and the page of the chosen class or method.
#include "ScriptEditor/ScriptEditor.h"

#include "Helpers/SlotGuard.h"
#include "ui_ScriptEditor.h"

#include <QTextEdit>
#include <QTreeWidgetItem>

// Replaces whatever the tree held, so a second call rebuilds the list instead of doubling it. Each
// item carries its documentation pointer in its data role, where showClassPage finds it without
// searching m_classDocs.
void ScriptEditor::loadClassDocumentation()
{
    m_classDocs = ScriptClassDocs::load();
    QTreeWidget *classes = m_ui->treeWidgetClasses;
    classes->clear();
    for (const ScriptClassDocPtr &doc : qAsConst(m_classDocs)) {
        auto *classItem = new QTreeWidgetItem(KindClass);
        classItem->setText(0, doc->name);
        classItem->setData(0, RoleClassDoc, QVariant::fromValue(doc));
        for (const ScriptMethodDocPtr &method : qAsConst(doc->methods)) {
            auto *methodItem = new QTreeWidgetItem(classItem, KindMethod);
            methodItem->setText(0, method->name + method->argsString);
            methodItem->setToolTip(0, methodItem->text(0));
            methodItem->setData(0, RoleMethodDoc, QVariant::fromValue(method));
        }
        // Added only once its methods hang below it; from here the tree owns the class item and,
        // through it, the method items.
        classes->addTopLevelItem(classItem);
    }
}

// A null item, or one whose role holds no documentation, leaves the page shown before as it is.
void ScriptEditor::showClassPage(QTreeWidgetItem *item)
{
    if (!item)
        return;
    if (item->type() == KindClass) {
        if (auto doc = item->data(0, RoleClassDoc).value<ScriptClassDocPtr>())
            m_ui->textEditClasses->setHtml(ScriptClassDocs::classPage(*doc));
    } else if (item->type() == KindMethod) {
        if (auto doc = item->data(0, RoleMethodDoc).value<ScriptMethodDocPtr>())
            m_ui->textEditClasses->setHtml(ScriptClassDocs::methodPage(*doc));
    }
}

void ScriptEditor::slotClassItemPressed(QTreeWidgetItem *item, int)
{
    guardSlot("ScriptEditor::slotClassItemPressed", statusBar(), [&] { showClassPage(item); });
}

// Takes the current item from the tree itself, which is null once the tree is empty. Moving by
// keyboard changes the current item without a press, while pressing the item already current
// changes nothing here, so both slots lead to showClassPage.
void ScriptEditor::slotClassesCurrentItemChanged(QTreeWidgetItem *, QTreeWidgetItem *)
{
    guardSlot("ScriptEditor::slotClassesCurrentItemChanged", statusBar(),
              [&] { showClassPage(m_ui->treeWidgetClasses->currentItem()); });
}
