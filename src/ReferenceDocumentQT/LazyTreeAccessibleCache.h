// The cells of a LazyTreeView that assistive tools asked for.  Qt's
// accessibility cache owns each cell's interface and gives it the id that
// tools know it by, so a cell asked for again must be the same interface;
// yet the view keeps nothing per row.  So only the most recently asked
// cells are kept (a tool reading every row of a node of millions makes no
// more than Limit at a time), found by their model index and dropped when
// their row goes.  Header cells are kept, one a column.
#ifndef TRELLAN_LAZYTREEACCESSIBLECACHE_H
#define TRELLAN_LAZYTREEACCESSIBLECACHE_H

#include <QAccessible>
#include <QHash>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <list>

class LazyTreeView;
class LazyTreeAccessibleCell;

class LazyTreeAccessibleCache {
public:
    static constexpr int Limit = 4096;

    explicit LazyTreeAccessibleCache(LazyTreeView *view);
    ~LazyTreeAccessibleCache();
    LazyTreeAccessibleCache(const LazyTreeAccessibleCache &) = delete;
    LazyTreeAccessibleCache &operator=(const LazyTreeAccessibleCache &) = delete;

    // The cell of an index (made when not kept), now the most recent.
    QAccessibleInterface *cell(const QModelIndex &index);
    // The header cell of a column of the view's `columns`.
    QAccessibleInterface *header(int section, int columns);
    // Drops the least recent cells beyond Limit: called before a question
    // is answered, so that what one answer holds stays valid meanwhile.
    void trim();
    void clear();
    int size() const { return int(m_kept.size()); }

private:
    struct Kept {
        LazyTreeAccessibleCell *cell;
        QAccessible::Id id;
    };
    using Place = std::list<Kept>::iterator;

    // Follows the view's model: index keys move with its rows.
    void follow();
    void reindex();
    void release(Place place);

    LazyTreeView *m_view;
    std::list<Kept> m_kept; // least recently asked first
    QHash<QModelIndex, Place> m_byIndex;
    bool m_stale = false;
    QVector<QAccessible::Id> m_headers;
    QPointer<const QAbstractItemModel> m_model;
    QObject m_watch;
};

#endif
