/*
 * Keeps cells in a list ordered by use and finds them through a hash from model index to place in
 * that list. A question first runs follow, which starts over for another model and rebuilds the
 * hash when rows or columns have moved. Qt owns the interfaces and deletes them by id, so an entry
 * and its interface must go together.
 */
#include "ReferenceDocumentQT/LazyTreeAccessibleCache.h"

#include "ReferenceDocumentQT/LazyTreeAccessibleCells.h"
#include "ReferenceDocumentQT/LazyTreeView.h"

#include <QAbstractItemModel>

LazyTreeAccessibleCache::LazyTreeAccessibleCache(LazyTreeView *view) : m_view(view) {}

LazyTreeAccessibleCache::~LazyTreeAccessibleCache() { clear(); }

void LazyTreeAccessibleCache::clear()
{
    while (!m_kept.empty())
        release(m_kept.begin());
    // The places held here ended with their list entries.
    m_byIndex.clear();
    m_stale = false;
    for (QAccessible::Id id : qAsConst(m_headers))
        QAccessible::deleteAccessibleInterface(id);
    m_headers.clear();
}

void LazyTreeAccessibleCache::release(Place place)
{
    // Copied first, because erasing frees the entry that holds it.
    const QAccessible::Id id = place->id;
    m_kept.erase(place);
    QAccessible::deleteAccessibleInterface(id);
}

void LazyTreeAccessibleCache::follow()
{
    const QAbstractItemModel *model = m_view->model();
    if (model == m_model && !m_stale)
        return;
    if (model != m_model) {
        clear();
        QObject::disconnect(&m_watch, nullptr, nullptr, nullptr);
        m_model = model;
        if (!model)
            return;
        // Only marks the keys as outdated: a burst of insertions costs one rebuild, at the next
        // question.
        auto moved = [this] { m_stale = true; };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::rowsMoved, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::columnsInserted, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::columnsRemoved, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::columnsMoved, &m_watch, moved);
        QObject::connect(model, &QAbstractItemModel::layoutChanged, &m_watch, moved);
        // A reset invalidates the cells' indexes, so reindex then drops them all.
        QObject::connect(model, &QAbstractItemModel::modelReset, &m_watch, moved);
        return;
    }
    reindex();
}

// The cells' persistent indexes followed the rows: the keys again from
// them, without the cells whose rows went.
void LazyTreeAccessibleCache::reindex()
{
    m_stale = false;
    m_byIndex.clear();
    for (Place place = m_kept.begin(); place != m_kept.end();) {
        // Taken before the entry can be released, which would end its iterator.
        const Place next = std::next(place);
        const QModelIndex index = place->cell->index();
        if (!index.isValid()) {
            release(place);
        } else {
            // Two cells on one index after a move: the later one stays.
            const auto found = m_byIndex.constFind(index);
            if (found != m_byIndex.constEnd())
                release(*found);
            m_byIndex.insert(index, place);
        }
        place = next;
    }
}

QAccessibleInterface *LazyTreeAccessibleCache::cell(const QModelIndex &index)
{
    follow();
    if (!index.isValid() || index.model() != m_model)
        return nullptr;
    const auto found = m_byIndex.constFind(index);
    if (found != m_byIndex.constEnd()) {
        // Splicing moves the entry to the recent end without ending its iterator, so the hash
        // stays right.
        m_kept.splice(m_kept.end(), m_kept, *found);
        return m_kept.back().cell;
    }
    auto *made = new LazyTreeAccessibleCell(m_view, index);
    // Registering hands the interface to Qt, so it must not be deleted directly.
    const QAccessible::Id id = QAccessible::registerAccessibleInterface(made);
    m_kept.push_back(Kept{made, id});
    m_byIndex.insert(index, std::prev(m_kept.end()));
    return made;
}

void LazyTreeAccessibleCache::trim()
{
    follow();
    while (m_kept.size() > size_t(Limit)) {
        // The key is read from the cell, so it must go before the cell does. follow has just made
        // keys and cell indexes agree.
        m_byIndex.remove(m_kept.front().cell->index());
        release(m_kept.begin());
    }
}

QAccessibleInterface *LazyTreeAccessibleCache::header(int section, int columns)
{
    follow();
    if (section < 0 || section >= columns)
        return nullptr;
    // A changed column count drops all headers; id 0 marks one not made yet.
    if (m_headers.size() != columns) {
        for (QAccessible::Id id : qAsConst(m_headers))
            QAccessible::deleteAccessibleInterface(id);
        m_headers.fill(0, columns);
    }
    if (!m_headers[section])
        m_headers[section] = QAccessible::registerAccessibleInterface(new LazyTreeAccessibleHeader(m_view, section));
    return QAccessible::accessibleInterface(m_headers[section]);
}
