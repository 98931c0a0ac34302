// The results tree beside the hex view, kept in step with it: a clicked or
// current result asks the document to select its bytes (sigSelectRange),
// and the document shows the result at the hex view's cursor
// (selectResultPath).  Its context menu switches that coupling, exports the
// results and picks the Position and Offset formats; its header hides and
// shows columns.
#ifndef TRELLAN_RESULTSTREEVIEW_H
#define TRELLAN_RESULTSTREEVIEW_H

#include "ReferenceDocumentQT/LazyTreeView.h"
#include "qortypes.h"

#include <QHeaderView>
#include <QItemSelection>
#include <QList>
#include <QPersistentModelIndex>

class ResultsTreeModel;
class ResultTreeItem;

class ResultsHeaderView : public QHeaderView {
    Q_OBJECT
public:
    explicit ResultsHeaderView(QWidget *parent = nullptr);

public slots:
    // Shown: the sections follow their preferences.
    void setVisible(bool visible) override;
    void slotContextMenuReq(const QPoint &point);

private:
    void applyColumnPreferences();
};

// A LazyTreeView: a node of millions of results opens, and shows any of
// its rows, at once.
class ResultsTreeView : public LazyTreeView {
    Q_OBJECT
public:
    explicit ResultsTreeView(QWidget *parent = nullptr);
    using LazyTreeView::edit;

    void setSelectionModel(QItemSelectionModel *selectionModel) override;
    // A results model's refusals of edited values are said in a message box.
    void setModel(QAbstractItemModel *model) override;
    // Shows one result, given by its row at each level from the top.
    void selectResultPath(const QList<int> &rows);
    ResultsTreeModel *resultsModel() const;
    // The columns before the values sized to the rows in sight, so that the
    // values start in sight (a section's default width is wider than most
    // of them hold), the names whole where the values keep room; the width
    // the view needs to show every column whole, values of up to some 32
    // characters whole, and in needed the width that shows them up to 16.
    int fitColumnsBeforeValues(int *needed = nullptr);
    // The width that shows every column whole for results of the usual
    // kind, before any are shown.
    int widthForTypicalResults() const;

signals:
    void sigExportResultsToText();
    void sigExportResultsToXml();
    void sigSelectRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length);

public slots:
    void slotContextMenuReq(const QPoint &point);
    void slotItemPressed(const QModelIndex &modelIndex);
    void slotItemDoubleClicked(const QModelIndex &index);
    void slotItemExpanded(const QModelIndex &modelIndex);
    void slotCurrentChanged(const QModelIndex &cur, const QModelIndex &prev);
    void slotSelectionChanged(const QItemSelection &cur, const QItemSelection &prev);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A value whose editability is still being learnt opens its editor once
    // the answer says so (and says why not when its script could not run).
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ResultTreeItem *itemAt(const QModelIndex &index) const;
    void emitRange(const QModelIndex &index);
    enum { NameColumn = 4, ValueColumn = 5 };

    // Widens the Position, Offset, Length, Index and Name columns to the
    // rows in sight, soon (once for a burst of scrolling).
    void fitNumberColumnsSoon();
    void fitNumberColumns();
    // The Name column as wide as the widest name in sight, as far as the
    // other columns and the values' room allow; never narrower than it is
    // with widenOnly.
    void fitNameColumn(bool widenOnly);
    // The width the values in sight ask for, up to that many characters.
    int valuesWidth(int characters) const;
    // What the values keep beside the names: their width, up to some 32
    // characters, or where they ask for more than a quarter of the view,
    // what the other columns and the names in sight leave, a quarter at least.
    int valuesRoom() const;

    // Set while the view follows the hex view's caret: the current row's
    // change selects no bytes.
    bool m_following = false;
    bool m_fitPending = false;
    // The value the user asked to edit before its editability was known.
    QPersistentModelIndex m_editWanted;
    void editableLearnt(bool ran);
};

#endif
