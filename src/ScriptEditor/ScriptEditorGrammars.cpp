// The script editor's grammar entries: one top-level entry per grammar name
// (letter case aside), with the scripts of that grammar's collections.
#include "ScriptEditor/ScriptEditor.h"

#include "Helpers/QOstrixString.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/SlotGuard.h"
#include "ScriptEditor/ScriptInfo.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"
#include "ui_ScriptEditor.h"

#include "rc.h"

#include <QTreeWidgetItem>

// Merges into an entry that already has the grammar's name, so it may be called again for a listed
// grammar: scripts whose names are there already are passed over and only new ones are added. A
// grammar without collections still gets its entry.
void ScriptEditor::addGrammarEntry(HGRAMMAR grammar, const QList<ScriptCollection *> &collections)
{
    HSTRING nameText = nullptr;
    RC rc = GrammarQueryName(grammar, &nameText);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    const QString name = QOstrixString(nameText);
    QTreeWidget *tree = m_ui->treeWidgetScripts;
    QTreeWidgetItem *entry = nullptr;
    for (int i = 0; i < tree->topLevelItemCount() && !entry; ++i) {
        QTreeWidgetItem *item = tree->topLevelItem(i);
        // Downloaded scripts are never a grammar's.
        if (item->type() != KindDownloaded && item->text(0).compare(name, Qt::CaseInsensitive) == 0)
            entry = item;
    }
    if (!entry) {
        entry = new QTreeWidgetItem(KindGrammar);
        entry->setText(0, name);
        entry->setData(0, RoleGrammar, QVariant::fromValue(grammar));
        SignalBlocker blocker(tree);
        tree->addTopLevelItem(entry);
        entry->setExpanded(true);
    }
    for (ScriptCollection *collection : collections) {
        uint32_t count = 0;
        rc = ScriptCollectionQueryScriptCount(collection, &count);
        if (rc) {
            REPORT_RC(rc);
            // Gives up on the remaining collections too, whereas a script that fails below ends
            // only its own collection. What was added before stays listed in both cases.
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            Script *script = nullptr;
            rc = ScriptCollectionQueryScriptByIndex(collection, int32_t(i), &script);
            SCRIPT_TYPE type = SCRIPT_TYPE(0);
            if (!rc)
                rc = ScriptQueryType(script, &type);
            // Each step runs only while rc is still zero, so the name is never asked of a script
            // that could not be fetched.
            const QString scriptText = rc ? QString() : scriptName(script);
            Script *reference = nullptr;
            // The list takes a reference of its own to each script. From here it must either go to
            // addScriptItem or be destroyed, as it is when the name is already listed.
            if (!rc)
                rc = ScriptCreateReference(&reference, script);
            if (rc) {
                REPORT_RC(rc);
                break;
            }
            QTreeWidgetItem *category = findOrCreateCategory(entry, type);
            // Names are compared within one script type and with letter case, unlike the entry's
            // name above: "Sum" and "sum" are both listed, and so are two scripts called "Sum" of
            // different types.
            bool known = false;
            for (int c = 0; c < category->childCount() && !known; ++c)
                known = category->child(c)->text(0) == scriptText;
            if (known)
                ScriptDestroy(reference);
            else
                addScriptItem(reference, category, QString());
        }
    }
}

void ScriptEditor::slotGrammarOpened(HGRAMMAR grammar)
{
    guardSlot("ScriptEditor::slotGrammarOpened", statusBar(), [&] {
        if (!grammar)
            return;
        SCRIPT_COLLECTION_ARRAY array;
        RC rc = GrammarQueryScriptCollections(grammar, &array);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        // The pointers are copied to a typed list first, since the array is emptied before
        // addGrammarEntry uses them.
        QList<ScriptCollection *> collections;
        for (uint32_t i = 0; i < array.count; ++i)
            collections.append(static_cast<ScriptCollection **>(array.items)[i]);
        GrowArrayEmpty(&array);
        addGrammarEntry(grammar, collections);
    });
}

// Goes through the same merge as slotGrammarOpened, so grammars listed before gain only what they
// lack. A null grammar key is skipped.
void ScriptEditor::slotGrammarsScriptCollection(GrammarScriptCollections grammarsScriptCollection)
{
    guardSlot("ScriptEditor::slotGrammarsScriptCollection", statusBar(), [&] {
        for (auto it = grammarsScriptCollection.cbegin(); it != grammarsScriptCollection.cend(); ++it)
            if (it.key())
                addGrammarEntry(it.key(), it.value());
    });
}

void ScriptEditor::slotGrammarClosed(HGRAMMAR grammar)
{
    guardSlot("ScriptEditor::slotGrammarClosed", statusBar(), [&] {
        // The grammar may be freed after this: nothing here holds on to it.
        if (m_pendingGrammar == grammar)
            m_pendingGrammar = nullptr;
        if (m_scriptInfo && m_scriptInfo->grammar() == grammar)
            m_scriptInfo->setGrammar(nullptr);
        QTreeWidget *tree = m_ui->treeWidgetScripts;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = tree->topLevelItem(i);
            if (item->type() == KindGrammar && item->data(0, RoleGrammar).value<HGRAMMAR>() == grammar) {
                // Deleting the item takes it and its scripts' items out of the tree, which shifts
                // the indexes, so the search ends here. It can also change the current item and so
                // run the tree's handlers; by then the pending grammar and the script info have
                // already let go of the handle.
                delete item;
                return;
            }
        }
    });
}

// A document that is not a grammar, or a null one, fails the cast and is ignored.
void ScriptEditor::slotGrammarNameChanged(TrellanDocument *doc, QString newName)
{
    auto *role = dynamic_cast<GrammarDocumentRole *>(doc);
    if (role)
        slotGrammarRenamed(role->grammar(), newName);
}

// Finds the entry by its handle, as its text is still the old name. The text must follow, because
// addGrammarEntry looks entries up by it and would otherwise add a second one for the renamed
// grammar.
void ScriptEditor::slotGrammarRenamed(HGRAMMAR grammar, QString newName)
{
    guardSlot("ScriptEditor::slotGrammarRenamed", statusBar(), [&] {
        QTreeWidget *tree = m_ui->treeWidgetScripts;
        // setText emits itemChanged just as an edit by the user does; blocking the tree keeps this
        // rename from being handled as one.
        SignalBlocker blocker(tree);
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = tree->topLevelItem(i);
            if (item->type() == KindGrammar && item->data(0, RoleGrammar).value<HGRAMMAR>() == grammar)
                item->setText(0, newName);
        }
    });
}
