// The grammar document's commands on the tree: Delete Element and Delete
// Structure (rows and their items go, the start structure stays), rows that
// the core removes by itself, the tree's context menu and keys; Save As
// adding the ".grammar" suffix; installing into the user's grammar folder,
// asking before an installed grammar is replaced; a grammar of 5,000
// structures opening and expanding without a search among siblings per row.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/GrammarTreeView.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <functional>

namespace {

// Runs the grammar document's commands through their actions, context menus, keys and dialogs, and
// compares up to three views of the result: the core grammar, the tree model and the grammar as
// written. Each view is turned into one text such as "other[p,q,deep[z]]", so a single comparison
// covers names, order and nesting. Item counts are compared as well, which shows items that
// outlive their rows. Modal dialogs are answered by ModalAnswerer, whose collected texts tell what
// the user was asked. The helper here drops separators, so a position in its result can differ
// from one in the menu's own action list.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

// Writes a grammar of the wanted size as plain text, without going through the core. The start
// attribute refers to id 1, so at least one structure is needed.
void writeGrammarFile(const QString &path, int structures, int elements)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm>\n<tgrm version=\"1.17\">\n"
                      "<grammar name=\"Big\" start=\"id:1\" fileextension=\"big\">\n";
    // Structures and elements draw from one counter, which keeps the ids unique although the
    // element names repeat in each structure. With 10 elements the first structure has id 1 and
    // its elements 2 to 11, so the second structure has id 12.
    int id = 1;
    for (int s = 0; s < structures; ++s) {
        text += "<structure name=\"s" + QByteArray::number(s) + "\" id=\"" + QByteArray::number(id++) + "\">\n";
        for (int e = 0; e < elements; ++e)
            text += "    <number name=\"e" + QByteArray::number(e) + "\" id=\"" + QByteArray::number(id++) +
                    "\" type=\"integer\" length=\"1\"/>\n";
        text += "</structure>\n";
    }
    text += "</grammar>\n</tgrm>\n";
    writeFile(path, text);
}

} // namespace

class TreeCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { registerModelSignalTypes(); }
    // Called by Qt Test before every test and again for each data row, so that tests expecting no
    // messages, or an exact list of them, don't see those of an earlier one.
    void init() { ModalAnswerer::clear(); }
    void deleteElement();
    void deleteStructureTakesItsRowsAndItems();
    void startStructureIsNotDeleted();
    void structureRemovedInTheCoreLeavesNoItems();
    void contextMenuOffersWhatApplies();
    void contextMenuAddsAndRemoves();
    void leftKeyGoesToTheStructure();
    void saveAsAddsTheSuffix_data();
    void saveAsAddsTheSuffix();
    void installAsksBeforeReplacing();
    void bigGrammarNeedsNoSiblingSearch();
    void scriptMenuListsTheGrammarsScripts();
    void placedElementBecomesCurrent();
    void everyRowKindAndActionHasAnIcon();
};

void TreeCommandsTest::deleteElement()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    // The current row decides which of the two delete actions is enabled: an element enables one,
    // a top-level structure other than the start the other.
    document->treeView()->setCurrentIndex(rowNamed(model, "b"));
    QVERIFY(document->form()->actionDeleteElement->isEnabled());
    QVERIFY(!document->form()->actionDeleteStructure->isEnabled());
    const size_t items = model->itemCount();
    document->form()->actionDeleteElement->trigger();
    // Only the core's outline is compared with a literal; the model and the written form are then
    // compared with the core. The line that fails thus tells which of the three is out of step.
    QCOMPARE(outline(document->grammar()), QStringLiteral("file[a,c,inner[x,y]] other[p,q,deep[z]] third[r]"));
    QCOMPARE(modelOutline(model), outline(document->grammar()));
    QCOMPARE(writtenOutline(document->grammar()), outline(document->grammar()));
    QCOMPARE(model->itemCount(), items - 1);
    QVERIFY(document->isModified());
    // The pages follow the row that became current.
    QVERIFY(document->treeView()->currentIndex().isValid());
}

// Deletes first a top-level structure with everything below it, then an embedded one. Both go
// through the same action, though the core holds the second as an element of "file".
void TreeCommandsTest::deleteStructureTakesItsRowsAndItems()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    QSignalSpy counts(model, &GrammarTreeModel::baseStructureCountChangedSignal);
    document->treeView()->setCurrentIndex(rowNamed(model, "other"));
    QVERIFY(document->form()->actionDeleteStructure->isEnabled());
    QVERIFY(!document->form()->actionDeleteElement->isEnabled());
    const size_t items = model->itemCount();
    document->form()->actionDeleteStructure->trigger();
    QCOMPARE(outline(document->grammar()), QStringLiteral("file[a,b,c,inner[x,y]] third[r]"));
    QCOMPARE(modelOutline(model), outline(document->grammar()));
    QCOMPARE(writtenOutline(document->grammar()), outline(document->grammar()));
    // other, p, q, deep and z went with their rows.
    QCOMPARE(model->itemCount(), items - 5);
    // One signal for one top-level structure, however many rows went with it. It is read before
    // "inner" is deleted below, so that deletion has no part in the count.
    QCOMPARE(counts.count(), 1);
    // The row above is current.
    QCOMPARE(document->treeView()->currentIndex().data().toString(), QStringLiteral("file"));
    // An embedded structure goes as an element.
    document->treeView()->setCurrentIndex(rowNamed(model, "inner"));
    document->form()->actionDeleteStructure->trigger();
    QCOMPARE(outline(document->grammar()), QStringLiteral("file[a,b,c] third[r]"));
    QCOMPARE(modelOutline(model), outline(document->grammar()));
}

// Checks the refusal twice, in the disabled actions and in the slot itself.
void TreeCommandsTest::startStructureIsNotDeleted()
{
    auto document = shownTree();
    QVERIFY(document);
    document->treeView()->setCurrentIndex(rowNamed(document->treeModel(), "file"));
    QVERIFY(!document->form()->actionDeleteStructure->isEnabled());
    QVERIFY(!document->form()->actionDeleteElement->isEnabled());
    // The action is disabled for this row, so the slot is called directly to reach its own refusal
    // and message.
    document->slotClickedDeleteStructure();
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{QStringLiteral("Error deleting structure: The start structure can't be deleted.")});
    QCOMPARE(outline(document->grammar()), kTreeOutline);
    QVERIFY(!document->isModified());
}

void TreeCommandsTest::structureRemovedInTheCoreLeavesNoItems()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    GrammarTreeView *view = document->treeView();
    // The pages show an element of the structure that goes.
    view->setCurrentIndex(rowNamed(model, "z"));
    // A persistent index has to be carried along by the model. "r" stays row 0 of its parent, but
    // "third" moves from row 2 to row 1 when "other" goes.
    QPersistentModelIndex kept(rowNamed(model, "r"));
    const size_t items = model->itemCount();
    QSignalSpy gone(model, &GrammarTreeModel::itemsAboutToBeDestroyed);
    // Not through the model: a script, say.
    QCOMPARE(GrammarDeleteNodeAtIndex(document->grammar(), 1), RC(RC_SUCCESS));
    // The model hears of the change from the core and not from a command of its own, so it is
    // looked at only after pending events have run.
    QCoreApplication::processEvents();
    QCOMPARE(modelOutline(model), QStringLiteral("file[a,b,c,inner[x,y]] third[r]"));
    QCOMPARE(model->itemCount(), items - 5);
    // One announcement covers all five items that go.
    QCOMPARE(gone.count(), 1);
    // Whether some row is current afterwards is left open; if one is, it must have an item behind
    // it.
    QVERIFY(!view->currentIndex().isValid() || model->itemOf(view->currentIndex()) != nullptr);
    QCOMPARE(kept.data().toString(), QStringLiteral("r"));
    QCOMPARE(kept.parent().data().toString(), QStringLiteral("third"));
    // The pages let go of the freed item: selecting again works as before.
    view->setCurrentIndex(rowNamed(model, "a"));
    QVERIFY(document->form()->actionDeleteElement->isEnabled());
    // Paints at once instead of waiting for the event loop, so a row that still leads to a freed
    // item would be touched within this test.
    view->viewport()->repaint();
}

// Three cases decide the top entries: the start structure can only be appended to, another
// top-level structure can also be removed, and a row inside a structure can have something
// inserted before it as well.
void TreeCommandsTest::contextMenuOffersWhatApplies()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeView *view = document->treeView();
    GrammarTreeModel *model = document->treeModel();
    // The order counts, too: the positions in this list are used as indexes further down, 1 for
    // Custom, 4 for Offset and 8 for Structure Reference.
    const QStringList kinds{"Binary", "Custom", "Grammar Reference", "Number", "Offset",
                            "Script", "String", "Structure", "Structure Reference"};
    QCOMPARE(menuTexts(view->buildContextMenu(rowNamed(model, "file"))), QStringList{"Append"});
    QCOMPARE(menuTexts(view->buildContextMenu(rowNamed(model, "other"))), (QStringList{"Append", "Remove"}));
    QMenu *menu = view->buildContextMenu(rowNamed(model, "a"));
    QCOMPARE(menuTexts(menu), (QStringList{"Insert", "Append", "Remove"}));
    // Position 1 is Append in the list Insert, Append, Remove. Indexes into actions() count
    // separators, so one added before Append would shift it.
    QMenu *append = menu->actions().at(1)->menu();
    QCOMPARE(menuTexts(append), kinds);
    // Offsets and references list the structures that are not the start.
    QCOMPARE(menuTexts(append->actions().at(4)->menu()), (QStringList{"other", "third"}));
    QCOMPARE(menuTexts(append->actions().at(8)->menu()), (QStringList{"other", "third"}));
    QMenu *custom = append->actions().at(1)->menu();
    // With no data type script in the grammar the submenu holds a single disabled line that says
    // so, in place of being empty.
    QCOMPARE(menuTexts(custom), QStringList{"No custom (scripted) data type created"});
    QVERIFY(!custom->actions().first()->isEnabled());
    // An embedded structure can have an element inserted before it.
    QCOMPARE(menuTexts(view->buildContextMenu(rowNamed(model, "inner"))),
             (QStringList{"Insert", "Append", "Remove"}));
}

void TreeCommandsTest::contextMenuAddsAndRemoves()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeView *view = document->treeView();
    GrammarTreeModel *model = document->treeModel();
    // Picks an entry by position: "entry" in the menu itself, "kind" in its submenu, and "sub" by
    // text one level deeper. For an entry without a submenu, such as Remove, "kind" is ignored.
    // The menu is built anew on each call, since the choice before has changed the tree.
    auto choose = [&](const QString &row, int entry, int kind, const QString &sub = QString()) {
        view->setCurrentIndex(rowNamed(model, row));
        QMenu *menu = view->buildContextMenu(view->currentIndex());
        QAction *action = menu->actions().at(entry);
        if (action->menu()) {
            action = action->menu()->actions().at(kind);
            // Only Offset and the like have a third level. If no text matches, "action" stays the
            // entry that opens the submenu.
            if (action->menu())
                for (QAction *inner : action->menu()->actions())
                    if (inner->text() == sub)
                        action = inner;
        }
        // The signal is sent by hand in place of showing the menu and clicking in it.
        emit view->sigContextMenuAction(GrammarTreeView::actionRecord(action));
        // The new row's name editor is open: leave it as it is.
        if (QWidget *editor = QApplication::focusWidget())
            QTest::keyClick(editor, Qt::Key_Escape);
    };
    choose("a", 0, 3); // Insert > Number before "a"
    choose("c", 1, 6); // Append > String after "c"
    choose("third", 0, 4, "other"); // Append (no Insert on a top-level row) > Offset > other
    // On an element row, 2 is Remove; the 0 after it has no effect.
    choose("q", 2, 0); // Remove
    HSTRUCTURE root = nullptr;
    GrammarQueryRootNode(document->grammar(), &root);
    const QString shown = outline(document->grammar());
    QCOMPARE(modelOutline(model), shown);
    // New elements are named by the core: after their kind, an offset after
    // the structure it refers to.
    QCOMPARE(shown, QStringLiteral("file[<number>,a,b,c,<string>,inner[x,y]] other[p,deep[z]] third[r,<other>]"));
    // The name alone tells only which structure is meant, and a structure reference could point
    // there as well. The type asked from the core settles that it is an offset.
    StructureElement *offset = model->itemOf(rowNamed(model, "<other>"))->coreHandle();
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(offset, &kind);
    QCOMPARE(kind, ELEMENT_OFFSET);
}

// Three presses of the same key from "q": the first goes up to the parent, the second collapses it
// and the third finds nothing left to do. This relies on "other" being expanded at the start.
void TreeCommandsTest::leftKeyGoesToTheStructure()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeView *view = document->treeView();
    GrammarTreeModel *model = document->treeModel();
    view->setFocus();
    view->setCurrentIndex(rowNamed(model, "q"));
    QTest::keyClick(view, Qt::Key_Left);
    QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("other"));
    // On an expanded row Left collapses it; on a collapsed top-level row
    // nothing happens.
    QTest::keyClick(view, Qt::Key_Left);
    QVERIFY(!view->isExpanded(rowNamed(model, "other")));
    QTest::keyClick(view, Qt::Key_Left);
    QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("other"));
}

// Only ".grammar" counts as the suffix. Any other ending is taken as part of the name and kept, so
// "mine.xml" becomes "mine.xml.grammar".
void TreeCommandsTest::saveAsAddsTheSuffix_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("no suffix") << "mine" << "mine.grammar";
    QTest::newRow("grammar suffix") << "mine.grammar" << "mine.grammar";
    QTest::newRow("another suffix") << "mine.xml" << "mine.xml.grammar";
}

void TreeCommandsTest::saveAsAddsTheSuffix()
{
    QFETCH(QString, typed);
    QFETCH(QString, written);
    auto document = shownTree();
    QVERIFY(document);
    QTemporaryDir folder;
    // Arranged before the command runs, because the dialog opens inside the slot and has to find
    // its answer ready.
    answerSaveDialog(folder.path(), typed);
    finishSave(document.get(), [&] { document->slotMenuFileSaveAs(); });
    const QString path = folder.filePath(written);
    QVERIFY2(QFileInfo::exists(path), qPrintable(QDir(folder.path()).entryList().join(' ')));
    // Exactly one file may be there; a second one under the name as typed would fail here.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{written});
    // From now on the document belongs to the new file, so a later Save goes there.
    QCOMPARE(QFileInfo(document->filePath()).fileName(), written);
    auto reread = openGrammar(path);
    QVERIFY(reread);
    QCOMPARE(outline(reread->grammar()), kTreeOutline);
}

// Goes through three installs of the same name: the first without a question, the second refused
// by the user and the third confirmed.
void TreeCommandsTest::installAsksBeforeReplacing()
{
    QTemporaryDir elsewhere;
    // The two dots are deliberate: the file is installed as "my.grammar", the part before the
    // first dot plus the suffix.
    const QString source = elsewhere.filePath(QStringLiteral("my.format.grammar"));
    QVERIFY(QFile::copy(fixture(QStringLiteral("tree.grammar")), source));
    auto document = shownTree(source);
    QVERIFY(document);
    // The action's state is brought up to date when the menu is about to show. No menu opens in
    // this test, so the slot is called by hand before each look at isEnabled().
    document->slotMenuGrammarAboutToShow();
    QVERIFY(document->installAction()->isEnabled());
    const QString installed = GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("my.grammar"));
    // A file left by an earlier run would bring up the question already at the first install. That
    // there is usually nothing to remove doesn't matter, so the result is ignored.
    QFile::remove(installed);
    document->installAction()->trigger();
    QVERIFY(QFileInfo::exists(installed));
    QVERIFY(ModalAnswerer::texts().isEmpty());
    // The document has moved to the installed file, which is why the action is disabled from here
    // on. Canonical paths are compared so that a symbolic link in a folder's path makes no
    // difference.
    QCOMPARE(document->filePath(), QFileInfo(installed).canonicalFilePath());
    document->slotMenuGrammarAboutToShow();
    QVERIFY(!document->installAction()->isEnabled());

    // A second one of that name: asked, and kept when the user says no.
    auto second = shownTree(source);
    QVERIFY(second);
    // The installed grammar loses "b" and is saved, while the second document still has it.
    // Without this difference a replaced file could not be told from a kept one.
    document->treeView()->setCurrentIndex(rowNamed(document->treeModel(), "b"));
    document->form()->actionDeleteElement->trigger();
    finishSave(document.get(), [&] { document->slotMenuFileSave(); });
    const QByteArray before = readFile(installed);
    ModalAnswerer::setAnswer(QMessageBox::No);
    second->installAction()->trigger();
    QCOMPARE(ModalAnswerer::texts(),
             QStringList{QStringLiteral("Install Grammar: A grammar file named 'my.grammar' is already installed. "
                                        "Replace it?")});
    QCOMPARE(readFile(installed), before);
    // After a No the second document also stays with its own file.
    QCOMPARE(second->filePath(), QFileInfo(source).canonicalFilePath());
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Yes);
    second->installAction()->trigger();
    // Put back right after the question, so that later dialogs are not answered with Yes.
    ModalAnswerer::setAnswer(QMessageBox::Ok);
    QCOMPARE(ModalAnswerer::texts().size(), 1);
    // The bytes show that the file was replaced, and the outline read from it further down, with
    // "b" in it again, that it is the second document's grammar.
    QVERIFY(readFile(installed) != before);
    QCOMPARE(writtenOutline(second->grammar()), kTreeOutline);
    auto reread = openGrammar(installed);
    QCOMPARE(outline(reread->grammar()), kTreeOutline);
}

void TreeCommandsTest::bigGrammarNeedsNoSiblingSearch()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("big.grammar"));
    // 5,000 structures with 10 elements each make 55,000 rows, enough for a search among siblings
    // per row to be felt.
    writeGrammarFile(path, 5000, 10);
    // The counter is shared by all items and keeps running from one test to the next, so only the
    // difference counts. It is read before opening, which puts loading and showing the tree into
    // the measurement.
    const quint64 before = GrammarTreeItem::siblingScans();
    auto document = shownTree(path);
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    QCOMPARE(model->rowCount(), 5000);
    // Every row and its parent asked for, as a view walking the tree does.
    for (int s = 0; s < 5000; ++s) {
        const QModelIndex structure = model->index(s, 0);
        QCOMPARE(model->rowCount(structure), 10);
        for (int e = 0; e < 10; ++e)
            QCOMPARE(model->parent(model->index(e, 0, structure)), structure);
        // A top-level row has the invalid index as its parent.
        QCOMPARE(model->parent(structure), QModelIndex());
    }
    // Painting the far end is measured as well, not just the calls made above.
    document->treeView()->scrollToBottom();
    document->treeView()->viewport()->repaint();
    QCOMPARE(GrammarTreeItem::siblingScans() - before, quint64(0));
}

void TreeCommandsTest::scriptMenuListsTheGrammarsScripts()
{
    auto document = shownTree();
    QVERIFY(document);
    // A failed QCOMPARE in here leaves only the lambda; the failure is recorded, but the test goes
    // on.
    auto addScript = [&](const QString &name, SCRIPT_TYPE type) {
        Script *script = nullptr;
        QCOMPARE(ScriptCreate(&script), RC(RC_SUCCESS));
        QOstrixString coreName(name);
        ScriptSetName(script, coreName.coreString());
        ScriptSetType(script, type);
        ScriptSetLanguage(script, SCRIPT_LANGUAGE_LUA);
        QCOMPARE(GrammarAddScript(document->grammar(), script), RC(RC_SUCCESS));
        // The test gives up its own script once the grammar has it. The menus below still list it,
        // so they don't depend on this pointer.
        ScriptDestroy(script);
    };
    // The generic script is added first on purpose: the order expected below can't then be just
    // the order of adding.
    addScript(QStringLiteral("Generic one"), SCRIPT_TYPE_GENERIC);
    addScript(QStringLiteral("Grammar one"), SCRIPT_TYPE_GRAMMAR);
    addScript(QStringLiteral("Custom type"), SCRIPT_TYPE_DATA_TYPE);
    QMenu *menu = document->menuForm()->menuScript;
    // Stands for opening the menu, whose entries are read straight after.
    emit menu->aboutToShow();
    // indexOf gives -1 for a missing text, which would pass as "before" any other. The check below
    // therefore asks first whether "Grammar one" is there at all.
    QStringList texts = menuTexts(menu);
    // The grammar's Grammar scripts first, then its Generic ones; data types
    // are for custom elements only.
    QVERIFY2(texts.indexOf("Grammar one") >= 0 && texts.indexOf("Grammar one") < texts.indexOf("Generic one"),
             qPrintable(texts.join('|')));
    QVERIFY(!texts.contains("Custom type"));
    // The custom element menu offers the data type script.
    QMenu *context = document->treeView()->buildContextMenu(rowNamed(document->treeModel(), "a"));
    // The path through the menus is Append, then Custom, each at position 1.
    QCOMPARE(menuTexts(context->actions().at(1)->menu()->actions().at(1)->menu()), QStringList{"Custom type"});
}

void TreeCommandsTest::placedElementBecomesCurrent()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    // Another row is current beforehand, so the new one being current at the end must come from
    // the placing.
    document->treeView()->setCurrentIndex(rowNamed(model, "a"));
    // As the binary document places a new element at the start of "b": the
    // tree follows with the new row current, and every item left is a row's.
    StructureElement *element = nullptr;
    QOstrixString name(QStringLiteral("placed"));
    QCOMPARE(StructureElementCreate(&element, ELEMENT_NUMBER, name.coreString(), true), RC(RC_SUCCESS));
    auto *file = static_cast<StructureTreeItem *>(model->itemOf(rowNamed(model, "file")));
    StructureElement *b = model->itemOf(rowNamed(model, "b"))->coreHandle();
    QCOMPARE(StructurePlaceElement(file->structure(), b, element, 0), RC(RC_SUCCESS));
    // Given up before the tree has caught up; the row found below must not depend on the test's
    // own pointer.
    StructureElementDestroy(element);
    // The second round gives its turn to work that the first one queued.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(modelOutline(model), outline(document->grammar()));
    // Only the beginning is fixed: the new element follows "a". What becomes of "b" behind it is
    // left open.
    QVERIFY2(outline(document->grammar()).startsWith("file[a,placed"), qPrintable(outline(document->grammar())));
    QCOMPARE(document->treeView()->currentIndex().data().toString(), QStringLiteral("placed"));
    QVERIFY(document->form()->actionDeleteElement->isEnabled());
    // All rows have been shown: one item each, and the root's.
    std::function<int(const QModelIndex &)> rows = [&](const QModelIndex &parent) {
        // Counts the children of a row and then adds the rows below each of them. For the
        // unchanged tree this gives 14 rows and so 15 items with the root's. It is a std::function
        // because the lambda has to call itself by name.
        int count = model->rowCount(parent);
        for (int row = 0; row < model->rowCount(parent); ++row)
            count += rows(model->index(row, 0, parent));
        return count;
    };
    QCOMPARE(model->itemCount(), size_t(rows(QModelIndex()) + 1));
}

// A QIcon made from a path that names no picture is not null, but draws
// nothing: what the user sees is the pixmap.
static bool drawsSomething(const QIcon &icon) { return !icon.isNull() && !icon.pixmap(16, 16).isNull(); }

void TreeCommandsTest::everyRowKindAndActionHasAnIcon()
{
    auto document = shownTree(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    // Structures (top-level and embedded) and one row of every element kind.
    QStringList kinds;
    // Walks the tree depth first. A failed check inside ends only the current call, so the
    // remaining rows at the levels above are still visited.
    std::function<void(const QModelIndex &)> visit = [&](const QModelIndex &parent) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            // The second column holds the kind as text, the first the name and the icon.
            const QString kind = model->index(row, 1, parent).data().toString();
            kinds << kind;
            QVERIFY2(drawsSomething(index.data(Qt::DecorationRole).value<QIcon>()),
                     qPrintable(index.data().toString() + QLatin1Char(' ') + kind));
            visit(index);
        }
    };
    visit(QModelIndex());
    // Without this the icon check would pass for a kind that the file doesn't contain. The column
    // shortens two names: "Grammar Ref" here is "Grammar Reference" in the context menu.
    for (const char *kind : {"Binary", "Custom", "Grammar Ref", "Number", "Offset", "Script", "String",
                             "Structure Ref"})
        QVERIFY2(kinds.contains(QLatin1String(kind)), qPrintable(kinds.join(QLatin1Char('|'))));
    const QList<QAction *> actions = document->form()->toolBar->actions();
    // The number is fixed and would include separators, so a new button on the tool bar has to be
    // counted in here.
    QCOMPARE(actions.size(), 4);
    for (QAction *action : actions)
        QVERIFY2(drawsSomething(action->icon()), qPrintable(action->text()));
}

TRELLAN_APP_TEST_MAIN(TreeCommandsTest)
#include "test_tree_commands.moc"
