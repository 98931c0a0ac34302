/*
 * Runs the context menu, the keys and the drags of a grammar's tree, and hands the changes on. A
 * right click on a row makes slotContextMenuReq build the menu, whose working entries carry
 * pointers to records owned by the view; execContextMenu then emits the chosen record. A drag goes
 * from startDrag through prepareDrag to the model's payload, the drag and drop handlers ask
 * isOwnDrop before the base class sees the event, and finishDrag ends it. The view's model has to
 * be a GrammarTreeModel, as grammarModel gives null for another one and leaves the menus and drags
 * nothing to work on.
 */
#include "GrammarDocumentQT/GrammarTreeView.h"

#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "Helpers/QOstrixString.h"
#include "TrellanDocument/DocumentSeams.h"

#include <QAction>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

GrammarTreeView::GrammarTreeView(QWidget *parent) : QTreeView(parent)
{
    // The name is the spelling used in sigContextMenuAction, by which Qt looks up the argument's
    // type for a queued connection.
    qRegisterMetaType<GrammarTreeView::ActionElem *>("GrammarTreeView::ActionElem*");
    // The three menus live as long as the view and are refilled for a request. The append and
    // insert menus belong to the view, so clearing m_contextMenu takes them out of it without
    // deleting them.
    m_contextMenu = new QMenu(this);
    m_appendMenu = new QMenu(tr("Append"), this);
    m_insertMenu = new QMenu(tr("Insert"), this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setEditTriggers(QAbstractItemView::DoubleClicked);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(true);
    setDefaultDropAction(Qt::MoveAction);
    // Every row is one line of text beside a small icon: the view need not
    // measure each of a big grammar's rows.
    setUniformRowHeights(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &GrammarTreeView::slotContextMenuReq);
}

GrammarTreeView::~GrammarTreeView() = default;

GrammarTreeModel *GrammarTreeView::grammarModel() const { return qobject_cast<GrammarTreeModel *>(model()); }

// ------------------------------------------------------------- context menu

GrammarTreeView::ActionElem *GrammarTreeView::newRecord(int32_t action, bool insert, STRUCTURE_ELEMENT_TYPE kind,
                                                        HSTRUCTURE structure, HSCRIPT script)
{
    // Each record has its own allocation, so the pointer returned here stays valid while m_records
    // grows and moves its array. The vector owns the record; the menu entry holds a bare pointer.
    auto record = std::make_unique<ActionElem>();
    record->action = action;
    record->insert = insert;
    record->elementKind = kind;
    record->structure = structure;
    record->script = script;
    m_records.push_back(std::move(record));
    return m_records.back().get();
}

void GrammarTreeView::addKindEntry(QMenu *menu, const QString &text, bool insert, STRUCTURE_ELEMENT_TYPE kind,
                                   HSTRUCTURE structure, HSCRIPT script)
{
    // Action 0 makes the entry add an element; structure and script stay null for the kinds that
    // refer to neither.
    QAction *action = menu->addAction(text);
    action->setData(QVariant::fromValue(newRecord(0, insert, kind, structure, script)));
}

GrammarTreeView::ActionElem *GrammarTreeView::actionRecord(QAction *action)
{
    if (!action)
        return nullptr;
    // An entry without data, such as a disabled note, falls through to the last line and gives
    // null, which execContextMenu takes as nothing chosen.
    const QVariant data = action->data();
    if (data.canConvert<ActionElem *>())
        return data.value<ActionElem *>();
    return static_cast<ActionElem *>(data.value<void *>());
}

// Lists the data type scripts of the grammar's own collection, then the global ones. A failed
// query is reported and ends the filling: entries added by then stay, but the final reordering is
// skipped.
void GrammarTreeView::fillCustomMenu(QMenu *customMenu, bool insert)
{
    GrammarTreeModel *grammarTree = grammarModel();
    // Without a grammar, own stays null and its count 0, and the global scripts are still offered.
    ScriptCollection *own = nullptr;
    uint32_t ownCount = 0;
    RC rc = RC_SUCCESS;
    if (grammarTree && grammarTree->grammar()) {
        rc = GrammarQueryScriptCollection(grammarTree->grammar(), SCRIPT_TYPE_DATA_TYPE, &own);
        if (!rc && own)
            rc = ScriptCollectionQueryScriptCount(own, &ownCount);
    }
    ScriptCollection *global = DocumentSeams::globalScriptCollection(SCRIPT_TYPE_DATA_TYPE);
    uint32_t globalCount = 0;
    if (!rc && global)
        rc = ScriptCollectionQueryScriptCount(global, &globalCount);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (ownCount + globalCount < 1) {
        customMenu->addAction(tr("No custom (scripted) data type created"))->setEnabled(false);
        return;
    }
    // With 2 own scripts and 3 global ones, of which the grammar already holds one, the menu gets
    // 4 entries.
    for (ScriptCollection *collection : {own, global}) {
        uint32_t count = collection == own ? ownCount : globalCount;
        for (uint32_t i = 0; i < count; ++i) {
            HSCRIPT script = nullptr;
            rc = ScriptCollectionQueryScriptByIndex(collection, int32_t(i), &script);
            if (rc) {
                REPORT_RC(rc);
                return;
            }
            // A global one a custom element brought into the grammar is one entry.
            if (collection == global && DocumentSeams::collectionHolds(own, script))
                continue;
            // The text starts empty because labelScriptEntry gets the new action next; that action
            // is the last one in the menu, so it must be fetched before another is added.
            addKindEntry(customMenu, QString(), insert, ELEMENT_CUSTOM, nullptr, script);
            // A downloaded data type says so, as in the Script menus.
            DocumentSeams::labelScriptEntry(customMenu->actions().constLast(), script);
        }
    }
    DocumentSeams::placeDownloadedLast(customMenu);
}

// One pass fills both menus, since an offset and a structure reference both need a structure to
// refer to. A failed query stops both at the same structure.
void GrammarTreeView::fillOffsetMenu(QMenu *offsetMenu, QMenu *structRefMenu, bool insert)
{
    GrammarTreeModel *grammarTree = grammarModel();
    int32_t count = 0;
    RC rc = grammarTree && grammarTree->grammar() ? GrammarQueryNodeCount(grammarTree->grammar(), &count) : RC_SUCCESS;
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // The count includes the start structure, which the loop skips, so a count of 1 leaves nothing
    // to refer to. With 3 structures, one of them the start, both menus get two entries.
    if (count < 2) {
        for (QMenu *menu : {offsetMenu, structRefMenu})
            menu->addAction(tr("No base structure defined in grammar"))->setEnabled(false);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        HSTRUCTURE structure = nullptr;
        bool start = false;
        HSTRING name = nullptr;
        rc = GrammarQueryNodeByIndex(grammarTree->grammar(), i, &structure);
        if (!rc)
            rc = StructureQueryIsStartNode(structure, &start);
        if (!rc && !start)
            rc = StructureQueryName(structure, &name);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        if (start)
            continue;
        const QString text = QOstrixString(name).text();
        addKindEntry(offsetMenu, text, insert, ELEMENT_OFFSET, structure);
        addKindEntry(structRefMenu, text, insert, ELEMENT_STRUCTURE_REF, structure);
    }
}

void GrammarTreeView::fillInsertionMenu(GrammarTreeView *view, QMenu *menu, bool insert)
{
    auto *custom = new QMenu(tr("Custom"), menu);
    auto *offset = new QMenu(tr("Offset"), menu);
    auto *structRef = new QMenu(tr("Structure Reference"), menu);
    view->fillCustomMenu(custom, insert);
    view->fillOffsetMenu(offset, structRef, insert);
    // The submenus of an earlier fill go with their actions.
    for (QAction *action : menu->actions())
        if (QMenu *old = action->menu())
            if (old != custom && old != offset && old != structRef)
                old->deleteLater();
    // clear() deletes the actions this menu owns, but a submenu's action belongs to the submenu.
    // Without the loop above, the submenus of earlier fills would pile up as children of the menu.
    menu->clear();
    view->addKindEntry(menu, QStringLiteral("Binary"), insert, ELEMENT_BINARY);
    menu->addMenu(custom);
    view->addKindEntry(menu, QStringLiteral("Grammar Reference"), insert, ELEMENT_GRAMMAR_REF);
    view->addKindEntry(menu, QStringLiteral("Number"), insert, ELEMENT_NUMBER);
    menu->addMenu(offset);
    view->addKindEntry(menu, QStringLiteral("Script"), insert, ELEMENT_SCRIPT);
    view->addKindEntry(menu, QStringLiteral("String"), insert, ELEMENT_STRING);
    view->addKindEntry(menu, QStringLiteral("Structure"), insert, ELEMENT_STRUCTURE);
    menu->addMenu(structRef);
}

QMenu *GrammarTreeView::buildContextMenu(const QModelIndex &index)
{
    GrammarTreeModel *grammarTree = grammarModel();
    GrammarTreeItem *item = grammarTree && index.isValid() ? grammarTree->itemOf(index) : nullptr;
    // The records of the menu before last go now; the last menu's stay
    // valid until this one is built and shown.
    m_oldRecords = std::move(m_records);
    m_records.clear();
    m_contextMenu->clear();
    // An invalid index or a row without an item gives an empty menu, yet the records have moved on
    // by one build all the same.
    if (!item)
        return m_contextMenu;
    auto *structureItem = qobject_cast<StructureTreeItem *>(item);
    // Insert is offered for elements and nested structures, but not for a top-level structure;
    // Append is offered for both.
    if (!structureItem || !structureItem->isTopLevel()) {
        fillInsertionMenu(this, m_insertMenu, true);
        m_contextMenu->addMenu(m_insertMenu);
    }
    fillInsertionMenu(this, m_appendMenu, false);
    m_contextMenu->addMenu(m_appendMenu);
    // The start structure cannot be removed from here. For the other rows the record needs nothing
    // but action 1, so its kind and handles stay empty.
    if (!structureItem || !structureItem->isStartStructure()) {
        QAction *remove = m_contextMenu->addAction(tr("Remove"));
        remove->setData(QVariant::fromValue(newRecord(1, false, ELEMENT_NONE, nullptr, nullptr)));
    }
    return m_contextMenu;
}

void GrammarTreeView::execContextMenu(const QPoint &globalPoint)
{
    // exec blocks until the menu closes. It also returns entries chosen in a submenu, and null if
    // the menu is dismissed.
    QAction *chosen = m_contextMenu->exec(globalPoint);
    if (ActionElem *record = actionRecord(chosen))
        emit sigContextMenuAction(record);
}

void GrammarTreeView::slotContextMenuReq(const QPoint &point)
{
    // The point is in viewport coordinates, as indexAt expects; mapping it from the view itself
    // would shift the menu by the frame and the header.
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return;
    buildContextMenu(index);
    execContextMenu(viewport()->mapToGlobal(point));
}

// --------------------------------------------------------------------- keys

void GrammarTreeView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // With an editor open, or without a current row, the key goes on to the base class.
        if (state() != QAbstractItemView::EditingState && currentIndex().isValid()) {
            edit(currentIndex());
            return;
        }
        break;
    case Qt::Key_Left: {
        // With no row selected the key is swallowed. An expanded row is left to QTreeView; a
        // collapsed one or a leaf passes the selection to its parent, and at the top level nothing
        // happens.
        const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
        if (rows.isEmpty())
            return;
        const QModelIndex first = rows.first();
        if (isExpanded(first))
            break;
        const QModelIndex parent = first.parent();
        if (parent.isValid()) {
            selectionModel()->setCurrentIndex(parent, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            scrollTo(first);
        }
        return;
    }
    default:
        break;
    }
    QTreeView::keyPressEvent(event);
}

// ----------------------------------------------------------- drag and drop

bool GrammarTreeView::isOwnDrop(QDropEvent *event) const
{
    // Another widget's drag, or one from another program, is never taken:
    // the rows' handles mean something only to the drag this view made.
    if (event->source() && event->source() != this && event->source() != viewport())
        return false;
    // A drag from another program has a null source and gets past the test above, so the model's
    // check of the payload decides about it.
    GrammarTreeModel *grammarTree = grammarModel();
    return grammarTree && grammarTree->isOwnDragPayload(event->mimeData());
}

void GrammarTreeView::dragEnterEvent(QDragEnterEvent *event)
{
    if (!isOwnDrop(event)) {
        event->ignore();
        return;
    }
    QTreeView::dragEnterEvent(event);
    // The model needs no null test here, since isOwnDrop has just returned true and that takes a
    // model. One selected element that is not a structure is enough to set the flag.
    GrammarTreeModel *grammarTree = grammarModel();
    bool nonStructure = false;
    for (const QModelIndex &index : selectionModel()->selectedIndexes())
        if (index.isValid() && grammarTree->itemOf(index)->elementType() != ELEMENT_STRUCTURE)
            nonStructure = true;
    grammarTree->setDraggingNonStructure(nonStructure);
}

void GrammarTreeView::dragMoveEvent(QDragMoveEvent *event)
{
    if (!isOwnDrop(event)) {
        event->ignore();
        return;
    }
    QTreeView::dragMoveEvent(event);
}

void GrammarTreeView::dropEvent(QDropEvent *event)
{
    if (!isOwnDrop(event)) {
        event->ignore();
        return;
    }
    QTreeView::dropEvent(event);
}

QMimeData *GrammarTreeView::prepareDrag()
{
    GrammarTreeModel *grammarTree = grammarModel();
    if (!grammarTree)
        return nullptr;
    // The state of an earlier drag has to go before mimeData, which remembers the new payload.
    grammarTree->resetDragState();
    return grammarTree->mimeData(selectionModel()->selectedIndexes());
}

void GrammarTreeView::finishDrag()
{
    if (GrammarTreeModel *grammarTree = grammarModel())
        grammarTree->completeDrop();
}

void GrammarTreeView::startDrag(Qt::DropActions supportedActions)
{
    QMimeData *data = prepareDrag();
    if (!data) {
        finishDrag();
        return;
    }
    // The drop moves or copies the elements itself, in one change of the
    // grammar: nothing is removed here after the drag, as the base class
    // would do by the selection.
    auto *drag = new QDrag(this);
    // The drag takes ownership of the payload.
    drag->setMimeData(data);
    const QModelIndex current = currentIndex();
    if (current.isValid()) {
        const QVariant icon = current.data(Qt::DecorationRole);
        if (icon.canConvert<QIcon>())
            drag->setPixmap(icon.value<QIcon>().pixmap(16, 16));
    }
    // exec returns once the drop is handled or the drag is cancelled. finishDrag has to wait for
    // that, or isOwnDrop would refuse the view's own payload.
    drag->exec(supportedActions, defaultDropAction());
    finishDrag();
}
