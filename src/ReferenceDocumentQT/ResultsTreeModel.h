// The results of one mapping run as a tree of six columns.  Nothing is
// copied or built ahead: an index carries its core Result, so structure
// queries (index, parent, row counts) cost one core call each and make
// nothing; a row's ResultTreeItem is made when the view first asks for its
// texts.  A structure with millions of children therefore opens at once:
// its rows are handed to the view a block at a time (fetchMore), as the user
// scrolls down to them or the hex view's caret asks for one further down.
#ifndef TRELLAN_RESULTSTREEMODEL_H
#define TRELLAN_RESULTSTREEMODEL_H

#include "results.h"

#include <QAbstractItemModel>
#include <QHash>

class ResultTreeItem;

class ResultsTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Takes its own reference on the results; none gives an empty model.
    explicit ResultsTreeModel(HPARSINGRESULTS results, QObject *parent = nullptr);
    ~ResultsTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    // Hands the view the parent's rows up to that one.
    void ensureRowShown(const QModelIndex &parent, int row);
    // Rows handed to the view in one block.  The view lays out every row it
    // was handed when a node opens or the results arrive, on the GUI thread:
    // a block is what it can lay out well within a frame.
    static constexpr int FetchBlock = 2048;

    void setPositionDisplayType(NUMBER_DISPLAY_TYPE type);
    void setOffsetDisplayType(NUMBER_DISPLAY_TYPE type);

    HPARSINGRESULTS results() const { return m_results; }

signals:
    // An edited value was refused (no value of its element, or one its field
    // cannot hold): nothing was written.
    void valueRefused(const QString &reason);

public:
    HPARSINGRESULT resultOf(const QModelIndex &index) const;
    // The row's item (made on first use); the root's for an invalid index.
    ResultTreeItem *itemOf(const QModelIndex &index) const;
    ResultTreeItem *rootItem() const;
    // The index of a result in column 0; invalid for the root.
    QModelIndex indexOf(HPARSINGRESULT result) const;

private:
    int childCount(HPARSINGRESULT result) const;
    int shownRows(HPARSINGRESULT result, int count) const;

    HPARSINGRESULTS m_results = nullptr;
    // Rows handed to the view so far, for parents with more than one block.
    QHash<HPARSINGRESULT, int> m_shown;
    // One block per pass of the event loop: a view relaying out after a
    // block asks again at once, and would be handed everything.
    bool m_fetchArmed = true;
    HPARSINGRESULT m_root = nullptr;
    NUMBER_DISPLAY_TYPE m_positionDisplay;
    NUMBER_DISPLAY_TYPE m_offsetDisplay;
};

#endif
