/*
 * Turns the list of open nodes into sums that translate between shown row numbers and model
 * indexes. rebuild creates a node per open index, links each to its parent and adds up subtree
 * sizes from the bottom; at() then walks down from the root, and rowOf() walks up to it. The map
 * holds plain model indexes and row counts, so it must be rebuilt whenever the model's rows or the
 * set of open nodes change.
 */
#include "ReferenceDocumentQT/TreeRowMap.h"

#include <QAbstractItemModel>
#include <QItemSelection>

#include <algorithm>

void TreeRowMap::clear()
{
    m_byIndex.clear();
    m_nodes.clear();
    m_root = nullptr;
    m_model = nullptr;
}

void TreeRowMap::rebuild(const QAbstractItemModel *model, const QModelIndex &root, const QList<QModelIndex> &open)
{
    clear();
    m_model = model;
    if (!model)
        return;
    auto make = [this](const QModelIndex &index) {
        // Each node is allocated on its own, so the pointers in m_byIndex and in the open lists
        // stay valid while m_nodes grows.
        m_nodes.push_back(std::make_unique<Node>());
        Node *node = m_nodes.back().get();
        node->index = index;
        node->row = index.isValid() ? index.row() : -1;
        node->rowCount = m_model->rowCount(index);
        m_byIndex.insert(index, node);
        return node;
    };
    m_root = make(root);
    for (const QModelIndex &index : open) {
        if (!index.isValid() || index.model() != model)
            continue;
        const QModelIndex first = index.column() == 0 ? index : index.sibling(index.row(), 0);
        // Drops duplicates, and the root itself if it is listed as open.
        if (!m_byIndex.contains(first))
            make(first);
    }
    // Linking waits until every node exists, because the open list may name a child before its
    // parent.
    for (const auto &node : m_nodes) {
        if (node.get() == m_root)
            continue;
        const auto parent = m_byIndex.constFind(node->index.parent());
        // The parent is closed: the node stays unattached, and so do the open nodes beneath it.
        if (parent == m_byIndex.constEnd())
            continue;
        node->parent = *parent;
        (*parent)->open.push_back(node.get());
    }
    // The nodes that show, parents before children; then their totals from
    // the last one back.
    std::vector<Node *> shown{m_root};
    // Counts by index because the loop appends to the vector it walks, which may move its storage.
    for (size_t i = 0; i < shown.size(); ++i) {
        Node *node = shown[i];
        node->attached = true;
        std::sort(node->open.begin(), node->open.end(), [](const Node *a, const Node *b) { return a->row < b->row; });
        shown.insert(shown.end(), node->open.begin(), node->open.end());
    }
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        Node *node = *it;
        // A root with 5 rows, where row 1 is open with 3 children and row 3 with 2, gets before =
        // {0, 3, 5} and a total of 10.
        node->before.assign(1, 0);
        node->before.reserve(node->open.size() + 1);
        for (const Node *child : node->open)
            node->before.push_back(node->before.back() + child->total);
        node->total = node->rowCount + node->before.back();
    }
}

qint64 TreeRowMap::addedAbove(const Node &node, int row)
{
    // Finds the first open child at or below the row; a child at that very row adds nothing, as
    // its subtree shows beneath it.
    const auto first = std::lower_bound(node.open.begin(), node.open.end(), row,
                                        [](const Node *child, int r) { return child->row < r; });
    return node.before[static_cast<size_t>(first - node.open.begin())];
}

const TreeRowMap::Node *TreeRowMap::shownNode(const QModelIndex &index) const
{
    const auto found = m_byIndex.constFind(index);
    return found != m_byIndex.constEnd() && (*found)->attached ? *found : nullptr;
}

TreeRowMap::Row TreeRowMap::at(qint64 row) const
{
    if (!m_root || row < 0 || row >= m_root->total)
        return Row();
    const Node *node = m_root;
    for (int level = 0;; ++level) {
        // The open children's own rows show at row + before: the last one
        // at or above the wanted row.
        const auto &open = node->open;
        // With that root the open children show at 1 + 0 = 1 and 3 + 3 = 6. Shown row 5 lies after
        // the first one's subtree, which ends at 4, so it is model row 5 - 3 = 2.
        size_t low = 0, high = open.size();
        while (low < high) {
            const size_t middle = (low + high) / 2;
            if (open[middle]->row + node->before[middle] <= row)
                low = middle + 1;
            else
                high = middle;
        }
        if (low == 0)
            return Row{m_model->index(static_cast<int>(row), 0, node->index), level, false};
        const Node *child = open[low - 1];
        const qint64 place = child->row + node->before[low - 1];
        if (row == place)
            return Row{child->index, level, true};
        if (row <= place + child->total) {
            // Makes the row relative to the child's own subtree: shown row 3 becomes 3 - (1 + 1) =
            // 1, the child's second row.
            row -= place + 1;
            node = child;
            continue;
        }
        return Row{m_model->index(static_cast<int>(row - node->before[low]), 0, node->index), level, false};
    }
}

qint64 TreeRowMap::rowOf(const QModelIndex &index, int *level) const
{
    if (!m_root || !index.isValid() || index.model() != m_model)
        return -1;
    const Node *node = shownNode(index.parent());
    if (!node)
        return -1;
    qint64 row = index.row() + addedAbove(*node, index.row());
    int depth = 0;
    // Up through the open nodes: each one's own row and the rows above it.
    for (; node->parent; node = node->parent, ++depth)
        row += 1 + node->row + addedAbove(*node->parent, node->row);
    if (level)
        *level = depth;
    return node == m_root ? row : -1;
}

qint64 TreeRowMap::shownBelow(const QModelIndex &index) const
{
    // Nodes are keyed by column 0, so an index from another column is first moved there.
    const Node *node = shownNode(index.column() > 0 ? index.sibling(index.row(), 0) : index);
    return node ? node->total : 0;
}

QItemSelection TreeRowMap::selection(qint64 first, qint64 last, int left, int right) const
{
    QItemSelection selection;
    QModelIndex start, previous;
    // Looks up each row in turn, so the cost grows with the span; a negative end gives an empty
    // selection.
    for (qint64 row = std::min(first, last); row <= std::max(first, last) && row >= 0; ++row) {
        const QModelIndex index = at(row).index;
        if (!index.isValid())
            break;
        // A range can't span two parents, so entering or leaving a subtree closes the run. Shown
        // rows 0 to 5 of that root give three ranges: rows 0-1, the three children, and row 2.
        if (previous.isValid() && (index.parent() != previous.parent() || index.row() != previous.row() + 1)) {
            selection.select(start.sibling(start.row(), left), previous.sibling(previous.row(), right));
            start = QModelIndex();
        }
        if (!start.isValid())
            start = index;
        previous = index;
    }
    if (start.isValid())
        selection.select(start.sibling(start.row(), left), previous.sibling(previous.row(), right));
    return selection;
}
