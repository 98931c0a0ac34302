// The grammar tree model's drag and drop, and how it follows changes of the
// grammar that it did not make itself: rows are relaid once per burst,
// persistent indexes (selection, expanded rows, editors) follow their items,
// and the items of rows that left the tree are freed.
#include "GrammarDocumentQT/GrammarTreeModel.h"

#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/StructureTreeItem.h"

#include "elementstructure.h"

#include <QMetaObject>
#include <QMimeData>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <unordered_set>

namespace {

// Deeper enclosing chains than this are taken for a broken grammar.
constexpr int kMaxDepth = 100000;

QString rowsMimeType() { return QStringLiteral("application/x-trellan-grammar-rows"); }

// Null stands for a null element, an element of another kind and a failed query alike, so callers
// handle all three as "not a structure".
HSTRUCTURE embeddedStructure(StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRUCTURE structure = nullptr;
    if (!element || StructureElementQueryType(element, &kind) || kind != ELEMENT_STRUCTURE)
        return nullptr;
    if (StructureElementStructureQueryStructure(element, &structure))
        return nullptr;
    return structure;
}

// The structure whose element list holds the element.
HSTRUCTURE enclosingOf(StructureElement *element)
{
    // A structure's element is looked up through the structure it embeds, any other element
    // through itself. A failed query or a detached element leaves null, which placeElements reads
    // as "nothing to detach from".
    HSTRUCTURE enclosing = nullptr;
    if (HSTRUCTURE structure = embeddedStructure(element))
        StructureQueryEnclosingStructure(structure, &enclosing);
    else if (element)
        StructureElementQueryEnclosingStructure(element, &enclosing);
    return enclosing;
}

// True when the structure is the other one or encloses it, however deep.
bool enclosesOrIs(HSTRUCTURE structure, HSTRUCTURE other)
{
    int depth = 0;
    // Climbs from the inner structure outwards. With X inside Y, asking whether Y encloses X
    // visits X, then Y, and answers true; asking whether X encloses Y visits Y and what lies above
    // it, and answers false.
    for (HSTRUCTURE outer = other; outer && depth < kMaxDepth; ++depth) {
        if (outer == structure)
            return true;
        HSTRUCTURE up = nullptr;
        if (StructureQueryEnclosingStructure(outer, &up))
            return false;
        outer = up;
    }
    // Running out of depth counts as enclosing, so a chain that closes on itself makes the
    // placement be refused instead of looping forever.
    return depth >= kMaxDepth;
}

} // namespace

// ------------------------------------------------------------ outside changes

RC GrammarTreeModel::grammarChanged(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *context)
{
    auto *self = static_cast<GrammarTreeModel *>(context);
    // Edits made under an OwnChange are skipped here because placeElements opens and flushes its
    // own layout; answering them as well would queue a second pass for the same edit.
    if (!data || self->m_ownChange > 0)
        return RC_SUCCESS;
    if (QThread::currentThread() != self->thread()) {
        // Widgets and models are the GUI thread's: relay the news.
        const bool rows = data->code == GRAMMAR_CHANGE_NODES;
        // Only the flag is captured, since the notice's data need not outlive this call. With the
        // model as context object, Qt drops the queued call if the model is destroyed first.
        QMetaObject::invokeMethod(
            self,
            [self, rows] {
                if (rows) {
                    self->beginLayoutBurst();
                    self->m_layoutTimer->start();
                }
                self->refreshRows();
            },
            Qt::QueuedConnection);
        return RC_SUCCESS;
    }
    // The notice sent before a change opens the layout while the old rows still stand, as
    // layoutAboutToBeChanged requires. The one sent after it then finds the burst already pending
    // and adds only the repaint.
    if (data->code == GRAMMAR_CHANGE_NODES)
        self->beginLayoutBurst();
    if (!data->before)
        self->refreshRows();
    return RC_SUCCESS;
}

void GrammarTreeModel::beginLayoutBurst()
{
    // The pending flag keeps layoutAboutToBeChanged and layoutChanged strictly paired: ten node
    // changes in one turn give one of each.
    if (m_layoutPending)
        return;
    m_layoutPending = true;
    emit layoutAboutToBeChanged();
    // During an own change no timer is needed, because the operation itself ends with flushLayout.
    if (m_ownChange == 0)
        m_layoutTimer->start();
}

void GrammarTreeModel::flushLayout()
{
    // While held, the pending flag stays set, so the layout remains open and releaseRefreshes can
    // start the timer for it again.
    if (!m_layoutPending || m_held)
        return;
    m_layoutPending = false;
    m_layoutTimer->stop();
    // Every persistent index follows its item to the item's row now; one
    // whose item left the tree becomes invalid.
    std::unordered_map<GrammarTreeItem *, bool> known;
    // The two lists are matched by position, so an index without a place still gets an entry, an
    // invalid one. The old row is never used: the item pointer inside the index is what survives
    // the change, and the item is asked for its row now.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &index : from) {
        auto *item = static_cast<GrammarTreeItem *>(index.internalPointer());
        if (!item || item == m_rootItem || !isInTree(item, known))
            to.append(QModelIndex());
        else
            to.append(createIndex(item->indexInParent(), index.column(), item));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged();
    // Freeing comes last: by now the persistent indexes have left the orphans and the views have
    // been told of the new rows.
    collectOrphans();
}

void GrammarTreeModel::holdRefreshes()
{
    m_held = true;
    // A stopped data timer leaves no trace, so the waiting repaint is noted in a flag. The layout
    // needs none, since m_layoutPending already records it.
    if (m_dataTimer->isActive()) {
        m_dataTimer->stop();
        m_dataWaiting = true;
    }
    m_layoutTimer->stop();
}

void GrammarTreeModel::releaseRefreshes()
{
    m_held = false;
    // Both timers are restarted instead of doing the work here, so the refresh comes from the
    // event loop after the caller has returned.
    if (m_dataWaiting) {
        m_dataWaiting = false;
        m_dataTimer->start();
    }
    if (m_layoutPending)
        m_layoutTimer->start();
}

void GrammarTreeModel::refreshRows()
{
    // A running timer is left alone rather than restarted, so a steady stream of changes cannot
    // keep putting the repaint off.
    if (!m_dataTimer->isActive())
        m_dataTimer->start();
}

GrammarTreeItem *GrammarTreeModel::existingParent(GrammarTreeItem *item) const
{
    // Finds the parent through the client pointer of the enclosing structure and makes no item. An
    // item with no core object, a structure with nothing around it and a failed query all end in
    // null, which isInTree takes for "not in the tree".
    HSTRUCTURE enclosing = nullptr;
    if (auto *structureItem = qobject_cast<StructureTreeItem *>(item)) {
        if (!structureItem->structure() || StructureQueryEnclosingStructure(structureItem->structure(), &enclosing))
            return nullptr;
    } else if (StructureElement *element = item->coreHandle()) {
        if (StructureElementQueryEnclosingStructure(element, &enclosing))
            return nullptr;
    }
    void *client = nullptr;
    if (!enclosing || StructureQueryClient(enclosing, &client))
        return nullptr;
    return static_cast<GrammarTreeItem *>(client);
}

bool GrammarTreeModel::isInTree(GrammarTreeItem *item, std::unordered_map<GrammarTreeItem *, bool> &known) const
{
    // Climbs parent by parent to the root item and stores each answer, so siblings share the walk.
    // The map is good for one pass only: any change of the grammar can make its answers stale.
    if (item == m_rootItem)
        return true;
    auto found = known.find(item);
    if (found != known.end())
        return found->second;
    // If A lies in B and B in A, asking for A marks it false, B then finds that mark and becomes
    // false, and A follows.
    known[item] = false; // a circle is not in the tree
    GrammarTreeItem *parent = existingParent(item);
    // With an item for its parent in place, asking for its row makes none.
    const bool inTree = parent && item->indexInParent() >= 0 && isInTree(parent, known);
    known[item] = inTree;
    return inTree;
}

void GrammarTreeModel::collectOrphans()
{
    std::unordered_map<GrammarTreeItem *, bool> known;
    QList<GrammarTreeItem *> orphans;
    for (const auto &item : m_items)
        if (item.get() != m_rootItem && !isInTree(item.get(), known))
            orphans.append(item.get());
    if (orphans.isEmpty())
        return;
    const std::unordered_set<GrammarTreeItem *> gone(orphans.begin(), orphans.end());
    // No index may point at a freed item.
    for (const QModelIndex &index : persistentIndexList())
        if (gone.count(static_cast<GrammarTreeItem *>(index.internalPointer())))
            changePersistentIndex(index, QModelIndex());
    emit itemsAboutToBeDestroyed(orphans);
    std::vector<std::unique_ptr<GrammarTreeItem>> doomed;
    // The orphans are moved out of m_items before any is destroyed, so the list holds only live
    // items while their destructors run. The order of those kept does not change.
    auto keep = std::stable_partition(m_items.begin(), m_items.end(),
                                      [&gone](const std::unique_ptr<GrammarTreeItem> &item) {
                                          return gone.count(item.get()) == 0;
                                      });
    std::move(keep, m_items.end(), std::back_inserter(doomed));
    m_items.erase(keep, m_items.end());
    // Each detaches from its core object and drops its reference.
    doomed.clear();
}

// --------------------------------------------------------------- drag and drop

QStringList GrammarTreeModel::mimeTypes() const { return {rowsMimeType()}; }

Qt::DropActions GrammarTreeModel::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }

std::vector<StructureElement *> GrammarTreeModel::draggedElements(const QModelIndexList &indexes) const
{
    // The full set is gathered first, because the ancestor test below must know about dragged rows
    // that come later in the list.
    std::unordered_set<GrammarTreeItem *> items;
    for (const QModelIndex &index : indexes)
        if (index.isValid() && index.model() == this && (flags(index) & Qt::ItemIsDragEnabled))
            items.insert(itemOf(index.sibling(index.row(), 0)));
    // A dragged structure carries its elements: they do not travel twice.
    std::vector<std::pair<std::vector<int>, StructureElement *>> rows;
    for (const QModelIndex &index : indexes) {
        if (index.column() != 0 || !items.count(itemOf(index)))
            continue;
        std::vector<int> path;
        bool carried = false;
        for (QModelIndex up = index.parent(); up.isValid() && !carried; up = up.parent())
            carried = items.count(itemOf(up)) != 0;
        if (carried)
            continue;
        // The path runs from the top level down and sorts into tree order: {0,2} comes before {1},
        // and {1} before {1,3}.
        for (QModelIndex at = index; at.isValid(); at = at.parent())
            path.insert(path.begin(), at.row());
        if (StructureElement *element = itemOf(index)->coreHandle())
            rows.emplace_back(std::move(path), element);
    }
    std::sort(rows.begin(), rows.end());
    // An index listed twice gives two equal pairs, which sorting has put side by side, so one of
    // them goes.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<StructureElement *> elements;
    for (const auto &row : rows)
        elements.push_back(row.second);
    return elements;
}

void GrammarTreeModel::releaseDragElements() const
{
    for (StructureElement *element : m_dragElements)
        if (StructureElementDestroy(element))
            REPORT_DESTROY("structure element", "StructureElementDestroy");
    m_dragElements.clear();
}

QMimeData *GrammarTreeModel::mimeData(const QModelIndexList &indexes) const
{
    // A new drag replaces whatever the previous one left behind; its references must be released
    // before the list is filled again.
    releaseDragElements();
    m_dragPayload.clear();
    const std::vector<StructureElement *> elements = draggedElements(indexes);
    if (elements.empty())
        return nullptr;
    QModelIndexList rows;
    for (const QModelIndex &index : indexes)
        if (index.column() == 0 && std::find(elements.begin(), elements.end(), itemOf(index)->coreHandle()) !=
                                       elements.end())
            rows.append(index);
    QMimeData *data = QAbstractItemModel::mimeData(rows);
    if (!data)
        return nullptr;
    // The elements stay alive for the drop even when the grammar lets go of
    // them meanwhile.
    for (StructureElement *element : elements) {
        StructureElement *reference = nullptr;
        if (StructureElementCreateReference(&reference, element) == RC_SUCCESS)
            m_dragElements.push_back(reference);
    }
    m_dragPayload = data;
    return data;
}

bool GrammarTreeModel::isOwnDragPayload(const QMimeData *data) const
{
    // Compares the object's address, not its content. The QPointer turns null when the payload is
    // deleted, so a later object at the same address does not match.
    return data && !m_dragPayload.isNull() && data == m_dragPayload.data() && !m_dragElements.empty();
}

void GrammarTreeModel::resetDragState()
{
    releaseDragElements();
    m_dragPayload.clear();
    m_draggingNonStructure = false;
}

void GrammarTreeModel::completeDrop()
{
    // The drop itself placed the elements; the drag only lets go of them.
    releaseDragElements();
    m_dragPayload.clear();
    m_draggingNonStructure = false;
}

bool GrammarTreeModel::canPlaceElements(const std::vector<StructureElement *> &elements, GrammarTreeItem *target) const
{
    auto *structureItem = qobject_cast<StructureTreeItem *>(target);
    if (!structureItem || !structureItem->structure() || elements.empty())
        return false;
    const HSTRUCTURE into = structureItem->structure();
    const bool topLevel = target == m_rootItem;
    for (StructureElement *element : elements) {
        HSTRUCTURE structure = embeddedStructure(element);
        if (!structure) {
            // Only structures live at the top level.
            if (topLevel)
                return false;
            continue;
        }
        // Copies are held to this rule as well as moves, since the check is not told which of the
        // two is wanted.
        if (enclosesOrIs(structure, into))
            return false;
    }
    return true;
}

bool GrammarTreeModel::canDropMimeData(const QMimeData *data, Qt::DropAction action, int, int,
                                       const QModelIndex &parent) const
{
    if (!isOwnDragPayload(data) || (action != Qt::MoveAction && action != Qt::CopyAction))
        return false;
    // A drop on the "Type" column counts as a drop on the row, so the parent is brought back to
    // column 0 first.
    return canPlaceElements(m_dragElements, itemOf(parent.isValid() ? parent.sibling(parent.row(), 0) : parent));
}

bool GrammarTreeModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                    const QModelIndex &parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    GrammarTreeItem *target = itemOf(parent.isValid() ? parent.sibling(parent.row(), 0) : parent);
    // The drag's references are let go of by completeDrop; the list is the
    // drag's own.
    const std::vector<StructureElement *> elements = m_dragElements;
    // Qt passes row -1 for a drop on an item rather than between rows; the elements then go to the
    // end.
    return placeElements(elements, target, row < 0 ? target->childCount() : row, action == Qt::CopyAction);
}

bool GrammarTreeModel::moveRows(const QModelIndex &sourceParent, int sourceRow, int count,
                                const QModelIndex &destinationParent, int destinationChild)
{
    GrammarTreeItem *source = itemOf(sourceParent);
    if (!source || count < 1 || sourceRow < 0 || sourceRow + count > source->childCount())
        return false;
    // The elements are collected before anything moves, because row numbers shift as soon as the
    // first one is detached.
    std::vector<StructureElement *> elements;
    for (int row = sourceRow; row < sourceRow + count; ++row)
        if (GrammarTreeItem *child = source->child(row))
            elements.push_back(child->coreHandle());
    return placeElements(elements, itemOf(destinationParent), destinationChild, false);
}

bool GrammarTreeModel::placeElements(const std::vector<StructureElement *> &elements, GrammarTreeItem *target,
                                     int row, bool copy)
{
    if (!canPlaceElements(elements, target))
        return false;
    const HSTRUCTURE into = static_cast<StructureTreeItem *>(target)->structure();
    HSTRUCTURE root = nullptr;
    GrammarQueryRootNode(m_grammar, &root);
    // Copying the start structure and reordering it within the top level both pass; only a move to
    // another structure is refused. This runs before OwnChange, so a refusal leaves a pending
    // relayout untouched.
    if (!copy && into != root)
        for (StructureElement *element : elements) {
            bool start = false;
            HSTRUCTURE structure = embeddedStructure(element);
            // The start structure stays at the top level.
            if (structure && !StructureQueryIsStartNode(structure, &start) && start)
                return false;
        }
    int32_t count = 0;
    StructureQueryElementCount(into, &count);
    // With four elements, row 9 becomes 4 (append) and row -1 becomes 0.
    int at = std::max(0, std::min(row, int(count)));

    // Must come before beginLayoutBurst: it closes any layout still open, so that the burst below
    // starts a fresh one for this edit.
    OwnChange own(this);
    // Ours for the whole operation: a detached element may have no other.
    std::vector<StructureElement *> held;
    for (StructureElement *element : elements) {
        StructureElement *reference = nullptr;
        RC rc = StructureElementCreateReference(&reference, element);
        if (rc) {
            REPORT_RC(rc);
            for (StructureElement *taken : held)
                StructureElementDestroy(taken);
            return false;
        }
        held.push_back(reference);
    }
    // One relayout of the tree and one change for the grammar's listeners,
    // however many elements go.
    beginLayoutBurst();
    GrammarNotifyBeforeChange(m_grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    // The single detaches and inserts stay silent; listeners get the pair of notices sent around
    // this stretch. From here on the loop leaves by break, never by return, because the callback,
    // the closing notice, the references and the layout all have to be settled below.
    GrammarDisableChangeCallback(m_grammar);
    RC rc = RC_SUCCESS;
    bool topLevelChanged = into == root;
    for (StructureElement *element : held) {
        StructureElement *placed = element;
        HSTRUCTURE from = nullptr;
        int32_t fromIndex = -1;
        if (copy) {
            rc = StructureElementCopy(&placed, element);
        } else if ((from = enclosingOf(element)) != nullptr) {
            bool found = false;
            rc = StructureQueryIndexOfElement(from, element, &fromIndex, &found);
            if (!rc && found) {
                rc = StructureDetachElementAtIndex(from, fromIndex, false);
                // The detach handed over the list's reference; ours keeps it.
                if (!rc)
                    StructureElementDestroy(element);
                // Taking out an earlier element moves the target up by one. Moving A of A B C D to
                // row 3: A leaves index 0, the target becomes 2, and the result is B C A D.
                if (!rc && from == into && fromIndex < at)
                    --at;
                if (from == root)
                    topLevelChanged = true;
            } else {
                from = nullptr;
            }
        }
        if (rc) {
            REPORT_RC(rc);
            break;
        }
        // For a copy, our reference is dropped whether or not the insert succeeds, so a failed
        // insert does not leak it.
        rc = StructureInsertElementAtIndex(into, placed, at);
        if (copy)
            StructureElementDestroy(placed); // the structure holds the copy now
        if (rc) {
            REPORT_RC(rc);
            // Back where it was rather than lost.
            if (from && StructureInsertElementAtIndex(from, element, fromIndex))
                TRACE_ERROR("A moved element could not be put back");
            break;
        }
        // The next element goes right behind this one, which keeps the given order.
        ++at;
    }
    GrammarEnableChangeCallback(m_grammar, false);
    GrammarNotifyAfterChange(m_grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    for (StructureElement *element : held)
        if (StructureElementDestroy(element))
            REPORT_DESTROY("structure element", "StructureElementDestroy");
    flushLayout();
    // Sent after the relayout, and also for a mere reorder within the top level, since both the
    // target and the source count as touching it.
    if (topLevelChanged)
        emit baseStructureCountChangedSignal();
    return rc == RC_SUCCESS;
}
