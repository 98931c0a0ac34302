// The cells a LazyTreeView shows assistive tools, made when a tool asks
// for one: a row's cell answers from the model and the view (its place
// from the view's row map), a header cell from the header.  Both behave as
// Qt's cells of a QTreeView do.
#ifndef TRELLAN_LAZYTREEACCESSIBLECELLS_H
#define TRELLAN_LAZYTREEACCESSIBLECELLS_H

#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QPersistentModelIndex>
#include <QPointer>

class LazyTreeView;

// Stands for one model cell without owning it: the view is a guarded pointer and the index a
// persistent one, so the object may outlive both. Once the view is destroyed the pointer reads
// null, and once the row is removed the index turns invalid. Code that uses either has to allow
// for that.
class LazyTreeAccessibleCell : public QAccessibleInterface,
                               public QAccessibleTableCellInterface,
                               public QAccessibleActionInterface {
public:
    LazyTreeAccessibleCell(LazyTreeView *view, const QModelIndex &index);

    const QPersistentModelIndex &index() const { return m_index; }

    bool isValid() const override;
    // A cell has no QObject behind it, so a tool reaches its owner through parent() or table().
    QObject *object() const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text t, const QString &text) override;
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::TreeItem; }
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    bool isSelected() const override;
    QList<QAccessibleInterface *> columnHeaderCells() const override;
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    // The model's column, which stays the same when the user drags header sections to another
    // order.
    int columnIndex() const override { return m_index.column(); }
    // Not m_index.row(), which counts only among siblings: the second child of the third open node
    // has row 1 there, whatever its place in the list shown.
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override;

    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    void select();
    void unselect();

    QPointer<LazyTreeView> m_view;
    QPersistentModelIndex m_index;
};

// A plain interface without the table cell or action parts, since it offers no selection or toggle
// of its own.
class LazyTreeAccessibleHeader : public QAccessibleInterface {
public:
    LazyTreeAccessibleHeader(LazyTreeView *view, int section);

    int section() const { return m_section; }

    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override;

private:
    QPointer<LazyTreeView> m_view;
    // A plain number fixed at construction: unlike the persistent index of a cell, it does not
    // follow columns that are inserted or removed.
    int m_section;
};

#endif
