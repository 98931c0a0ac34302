// The tree of a grammar document: renaming rows, dragging rows to rearrange
// elements and structures (inside this view only), and a context menu that
// appends or inserts elements of every kind and removes rows.  It changes
// nothing itself: a chosen entry goes as an action record to the grammar
// document, drags go through the model.
#ifndef TRELLAN_GRAMMARTREEVIEW_H
#define TRELLAN_GRAMMARTREEVIEW_H

#include "qogrammar.h"
#include "qoscript.h"
#include "structure.h"

#include <QTreeView>

#include <memory>
#include <vector>

class QMenu;
class QMimeData;
class GrammarTreeModel;

class GrammarTreeView : public QTreeView {
    Q_OBJECT
public:
    // What a context-menu entry asks the grammar document to do.
    struct ActionElem {
        int32_t action = 0;  // 0 add an element, 1 remove the row
        bool insert = false; // add before the current row rather than after it
        STRUCTURE_ELEMENT_TYPE elementKind = ELEMENT_NONE;
        void *reserved = nullptr;
        HSTRUCTURE structure = nullptr; // offsets and structure references: the structure referred to
        HSCRIPT script = nullptr;       // custom elements: the data type script
    };

    explicit GrammarTreeView(QWidget *parent = nullptr);
    ~GrammarTreeView() override;

    // Fills the menu with every element kind, each entry adding one.
    static void fillInsertionMenu(GrammarTreeView *view, QMenu *menu, bool insert);
    // Builds the context menu for the row (for the tests; the menu is run by
    // slotContextMenuReq).
    QMenu *buildContextMenu(const QModelIndex &index);
    QMenu *contextMenu() const { return m_contextMenu; }
    // The record an entry of one of the menus carries.
    static ActionElem *actionRecord(QAction *action);

    // The payload of a drag of the selected rows, made by the model and
    // remembered there; startDrag runs it.
    QMimeData *prepareDrag();
    // Forgets a drag: its payload is taken no more.
    void finishDrag();

signals:
    void sigContextMenuAction(GrammarTreeView::ActionElem *delegate);

public slots:
    void slotContextMenuReq(const QPoint &point);
    void fillCustomMenu(QMenu *customMenu, bool insert);
    void fillOffsetMenu(QMenu *offsetMenu, QMenu *structRefMenu, bool insert);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    GrammarTreeModel *grammarModel() const;
    // A drop comes from this view's own drag, or it is refused.
    bool isOwnDrop(QDropEvent *event) const;
    ActionElem *newRecord(int32_t action, bool insert, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure,
                          HSCRIPT script);
    void addKindEntry(QMenu *menu, const QString &text, bool insert, STRUCTURE_ELEMENT_TYPE kind,
                      HSTRUCTURE structure = nullptr, HSCRIPT script = nullptr);
    void execContextMenu(const QPoint &globalPoint);

    QMenu *m_contextMenu = nullptr;
    QMenu *m_appendMenu = nullptr;
    QMenu *m_insertMenu = nullptr;
    // The records of the menus as last built; kept until the next build, so
    // that the grammar document can act on the chosen one.
    std::vector<std::unique_ptr<ActionElem>> m_records;
    std::vector<std::unique_ptr<ActionElem>> m_oldRecords;
};

Q_DECLARE_METATYPE(GrammarTreeView::ActionElem *)

#endif
