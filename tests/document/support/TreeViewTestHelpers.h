// What the tests of the lazy tree view share: random trees and the two
// views, plain and lazy, that show one side by side.
#ifndef TRELLAN_TREEVIEWTESTHELPERS_H
#define TRELLAN_TREEVIEWTESTHELPERS_H

#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QHeaderView>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

#include <functional>

namespace treeviewtest {

// A random tree of up to `size` items, `columns` wide, texts by place.
inline void fillRandomTree(QStandardItemModel *model, QRandomGenerator *random, int size, int columns)
{
    model->clear();
    model->setColumnCount(columns);
    QList<QStandardItem *> parents{model->invisibleRootItem()};
    for (int made = 0; made < size; ++made) {
        QStandardItem *parent = parents.at(int(random->bounded(parents.size())));
        QList<QStandardItem *> row;
        for (int column = 0; column < columns; ++column)
            row << new QStandardItem(QStringLiteral("r%1 c%2").arg(made).arg(column));
        parent->appendRow(row);
        // Deep trees and wide nodes both.
        if (random->bounded(3) == 0)
            parents << row.first();
    }
}

// Every index under root, depth first.
inline void allIndexes(const QAbstractItemModel *model, const QModelIndex &parent, QList<QModelIndex> *out)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        *out << index;
        allIndexes(model, index, out);
    }
}

// A random tree (with its indexes, depth first) shown twice, side by side in
// one widget of a fixed size: by the plain view and by the lazy one.
struct TwoViews {
    QRandomGenerator random;
    QStandardItemModel model;
    QList<QModelIndex> every;
    QWidget window;
    QTreeView plain;
    LazyTreeView lazy;
    TwoViews(quint32 seed, int size, int columns) : random(seed)
    {
        fillRandomTree(&model, &random, size, columns);
        allIndexes(&model, QModelIndex(), &every);
        for (QTreeView *view : {&plain, static_cast<QTreeView *>(&lazy)}) {
            view->setParent(&window);
            view->setModel(&model);
            view->header()->setStretchLastSection(true);
        }
        plain.setUniformRowHeights(true);
        plain.setGeometry(0, 0, 420, 260);
        lazy.setGeometry(430, 0, 420, 260);
        window.resize(850, 260);
        window.show();
    }
    // Both views through the same call.
    void both(const std::function<void(QTreeView *)> &call)
    {
        call(&plain);
        call(&lazy);
        // Both lay out after timers of their own.
        QTest::qWait(20);
    }
};

} // namespace treeviewtest

#endif
