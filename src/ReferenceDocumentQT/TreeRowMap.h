// The rows a tree view shows, without a record per row: only the open nodes
// are kept, each with the number of rows shown below it and, for its open
// children, the rows their subtrees add before each of them.  A shown row's
// index and a model index's shown row are then found in a few binary
// searches per level, whether a node has ten children or ten million.
#ifndef TRELLAN_TREEROWMAP_H
#define TRELLAN_TREEROWMAP_H

#include <QHash>
#include <QModelIndex>

#include <memory>
#include <vector>

class QAbstractItemModel;
class QItemSelection;

class TreeRowMap {
public:
    // One shown row: its index (column 0), its depth (0 for the children of
    // the root) and whether it is an open node.
    struct Row {
        QModelIndex index;
        int level = 0;
        bool open = false;
    };

    // Lays the rows out again over the model's rows under root, with the
    // given indexes open; an open index under a closed one shows nothing
    // (until its parent opens).
    void rebuild(const QAbstractItemModel *model, const QModelIndex &root, const QList<QModelIndex> &open);
    void clear();

    qint64 count() const { return m_root ? m_root->total : 0; }
    // The row shown at that place (counted from 0); an invalid index outside
    // 0 .. count() - 1.
    Row at(qint64 row) const;
    // The place where the index's row is shown; -1 when it is not shown (a
    // closed node above it, or not under the root).  Its depth goes to
    // level when given.
    qint64 rowOf(const QModelIndex &index, int *level = nullptr) const;
    // The number of rows shown below an open node; 0 for any other index.
    qint64 shownBelow(const QModelIndex &index) const;
    // The shown rows first .. last (either way round), columns left ..
    // right: one range for each run of neighbouring siblings.
    QItemSelection selection(qint64 first, qint64 last, int left, int right) const;

private:
    struct Node {
        QModelIndex index; // column 0; the root's for the root node
        const Node *parent = nullptr;
        int row = -1;
        int rowCount = 0;
        bool attached = false;
        qint64 total = 0;         // rows shown below
        std::vector<Node *> open; // open children that show, by row
        // before[i]: rows that the subtrees of open[0 .. i - 1] add.
        std::vector<qint64> before;
    };
    // The attached node of an index (the root's for the root); null for any
    // other.
    const Node *shownNode(const QModelIndex &index) const;
    // Rows that the open children above that row add.
    static qint64 addedAbove(const Node &node, int row);

    const QAbstractItemModel *m_model = nullptr;
    std::vector<std::unique_ptr<Node>> m_nodes;
    QHash<QModelIndex, Node *> m_byIndex;
    Node *m_root = nullptr;
};

#endif
