// What screen readers see of the lazy tree view: its accessible interface
// against Qt's for a plain QTreeView over the same model (rows, cells,
// states, selection, the events as the current row moves), the cells of a
// node of many results in the results tree, and the cells kept meanwhile.
// Accessibility is switched on as a screen reader switches it on, through
// the platform, as Qt's own tests do.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"
#include "TreeViewTestHelpers.h"

#include "HexEditor/SelectionManagerQT.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/LazyTreeAccessibleCache.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include <QAccessible>
#include <QScrollBar>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QtTest>

#include <cstring>
#include <set>

using namespace mappingtest;
using namespace treeviewtest;

namespace {

// An accessibility event as a tool receives it.
struct Heard {
    const QObject *from;
    QAccessible::Event type;
    int child;
    int change; // of a table model change
    int first, last;
};

QList<Heard> heard;

void listen(QAccessibleEvent *event)
{
    Heard one{event->object(), event->type(), event->child(), -1, -1, -1};
    if (event->type() == QAccessible::TableModelChanged) {
        const auto *change = static_cast<QAccessibleTableModelChangeEvent *>(event);
        one.change = change->modelChangeType();
        one.first = change->firstRow();
        one.last = change->lastRow();
    }
    heard << one;
}

// The events from one view, of the given types.
QList<QPair<int, int>> heardFrom(const QObject *view, const QList<QAccessible::Event> &types)
{
    QList<QPair<int, int>> from;
    for (const Heard &one : qAsConst(heard))
        if (one.from == view && types.contains(one.type))
            from << qMakePair(int(one.type), one.child);
    return from;
}

quint64 bits(QAccessible::State state)
{
    quint64 value = 0;
    static_assert(sizeof(state) == sizeof(value), "the states are 64 bits");
    std::memcpy(&value, &state, sizeof(value));
    return value;
}

QAccessibleInterface *treeOf(QTreeView *view) { return QAccessible::queryAccessibleInterface(view); }

// The first thing the two trees answer differently; empty when none.
// Rectangles count from each view's corner; Qt's cells never say
// "collapsed", the lazy ones say it of closed nodes.  Qt's tree gives the
// selected rows and cells in the model's rows: the lazy one's are checked
// against Qt's answer row by row and cell by cell.
QString differences(QTreeView *plainView, LazyTreeView *lazyView)
{
    QAccessibleInterface *plain = treeOf(plainView), *lazy = treeOf(lazyView);
    if (!lazy || !lazy->tableInterface())
        return QStringLiteral("no table interface");
    if (lazyView->currentIndex() != plainView->currentIndex())
        return QStringLiteral("the views' current rows differ");
    QAccessibleTableInterface *plainTable = plain->tableInterface(), *lazyTable = lazy->tableInterface();
    auto differ = [](const char *what, const auto &plainValue, const auto &lazyValue) {
        return QStringLiteral("%1: %2 (plain) against %3").arg(QLatin1String(what)).arg(plainValue).arg(lazyValue);
    };
    if (lazy->role() != plain->role())
        return differ("role", plain->role(), lazy->role());
    if (lazy->childCount() != plain->childCount())
        return differ("children", plain->childCount(), lazy->childCount());
    if (lazyTable->rowCount() != plainTable->rowCount() || lazyTable->columnCount() != plainTable->columnCount())
        return differ("rows", plainTable->rowCount(), lazyTable->rowCount());
    const QPoint plainCorner = plainView->mapToGlobal(QPoint(0, 0)), lazyCorner = lazyView->mapToGlobal(QPoint(0, 0));
    QList<int> selectedRows, selectedCells;
    for (int i = 0; i < plain->childCount(); ++i) {
        QAccessibleInterface *p = plain->child(i), *l = lazy->child(i);
        const QString where = QStringLiteral("child %1 ").arg(i);
        if (!l || l != lazy->child(i))
            return where + QStringLiteral("not the same interface when asked again");
        if (l->role() != p->role() || l->text(QAccessible::Name) != p->text(QAccessible::Name))
            return where + differ("text", p->text(QAccessible::Name), l->text(QAccessible::Name));
        if (l->rect().isNull() != p->rect().isNull() ||
            (!p->rect().isNull() && l->rect().translated(-lazyCorner) != p->rect().translated(-plainCorner)))
            return where + QStringLiteral("rectangle");
        QAccessible::State state = l->state();
        if (state.collapsed != (state.expandable && !state.expanded))
            return where + QStringLiteral("collapsed");
        state.collapsed = false;
        if (bits(state) != bits(p->state()))
            return where + differ("state", bits(p->state()), bits(state));
        if (lazy->indexOfChild(l) != i)
            return where + differ("index of child", i, lazy->indexOfChild(l));
        QAccessibleTableCellInterface *pc = p->tableCellInterface(), *lc = l->tableCellInterface();
        if (!pc != !lc)
            return where + QStringLiteral("cell interface");
        if (!pc)
            continue;
        if (lc->rowIndex() != pc->rowIndex() || lc->columnIndex() != pc->columnIndex())
            return where + differ("row", pc->rowIndex(), lc->rowIndex());
        if (lc->isSelected() != pc->isSelected())
            return where + QStringLiteral("selected");
        // Qt's cell makes its header cell anew each time it is asked and
        // keeps none: registered, it is let go of as Qt lets go of its own.
        QAccessibleInterface *plainHeader = pc->columnHeaderCells().value(0);
        const QString plainHeaderText = plainHeader ? plainHeader->text(QAccessible::Name) : QString();
        if (plainHeader)
            QAccessible::deleteAccessibleInterface(QAccessible::registerAccessibleInterface(plainHeader));
        if (lc->columnHeaderCells().value(0)->text(QAccessible::Name) != plainHeaderText)
            return where + QStringLiteral("column header");
        if (lazyTable->cellAt(lc->rowIndex(), lc->columnIndex()) != l)
            return where + QStringLiteral("cellAt");
        if (pc->isSelected())
            selectedCells << i;
        if (lc->columnIndex() == 0 && plainTable->isRowSelected(pc->rowIndex()))
            selectedRows << pc->rowIndex();
    }
    for (int row = 0; row < plainTable->rowCount(); ++row)
        if (lazyTable->isRowSelected(row) != plainTable->isRowSelected(row))
            return differ("row selected", row, row);
    if (lazyTable->selectedRows() != selectedRows)
        return QStringLiteral("selected rows");
    QList<int> lazyCells;
    for (QAccessibleInterface *cell : lazyTable->selectedCells())
        lazyCells << lazy->indexOfChild(cell);
    if (lazyCells != selectedCells || lazyTable->selectedCellCount() != selectedCells.size())
        return QStringLiteral("selected cells");
    for (int column = 0; column < plainTable->columnCount(); ++column)
        if (lazyTable->columnDescription(column) != plainTable->columnDescription(column))
            return differ("column", column, column);
    // Every point of the viewport finds the cell there.
    for (int y = 0; y < plainView->viewport()->height(); y += 5)
        for (int x = 0; x < plainView->viewport()->width(); x += 17) {
            QAccessibleInterface *p = plain->childAt(plainView->viewport()->mapToGlobal(QPoint(x, y)).x(),
                                                     plainView->viewport()->mapToGlobal(QPoint(x, y)).y());
            QAccessibleInterface *l = lazy->childAt(lazyView->viewport()->mapToGlobal(QPoint(x, y)).x(),
                                                    lazyView->viewport()->mapToGlobal(QPoint(x, y)).y());
            if (!p != !l || (p && plain->indexOfChild(p) != lazy->indexOfChild(l)))
                return differ("at", x, y);
        }
    return QString();
}

} // namespace

class LazyTreeAccessibleTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void answersAsQTreeView();
    void selectsAsQTreeView_data();
    void selectsAsQTreeView();
    void tellsWhatChangesAsQTreeView();
    void cellsFollowTheirRows();
    void showsABigNodeOfResults();
};

void LazyTreeAccessibleTest::initTestCase()
{
    QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
    QAccessible::installUpdateHandler(listen);
}

void LazyTreeAccessibleTest::init() { heard.clear(); }

// A random tree: the same answers at the top, with nodes opened at several
// depths, scrolled, with a node closed, a row current and selected, a
// column hidden and the view scrolled sideways.
void LazyTreeAccessibleTest::answersAsQTreeView()
{
    TwoViews views(3, 150, 3);
    const QList<QModelIndex> &every = views.every;
    struct Step {
        const char *what;
        std::function<void(QTreeView *)> change;
    };
    QList<QModelIndex> opened;
    for (int i = 0; i < every.size(); i += 3)
        if (views.model.hasChildren(every.at(i)))
            opened << every.at(i);
    QVERIFY(opened.size() > 4);
    const Step steps[] = {
        {"at the top", [&every](QTreeView *view) { view->setCurrentIndex(every.at(1)); }},
        {"nodes opened",
         [&opened](QTreeView *view) {
             for (const QModelIndex &index : opened)
                 view->expand(index);
         }},
        {"scrolled", [](QTreeView *view) { view->verticalScrollBar()->setValue(17); }},
        {"a node closed", [&opened](QTreeView *view) { view->collapse(opened.at(2)); }},
        {"a row current and selected",
         [&every](QTreeView *view) {
             view->selectionModel()->setCurrentIndex(every.at(40),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
         }},
        {"scrolled to the end", [](QTreeView *view) { view->scrollToBottom(); }},
        {"a column hidden", [](QTreeView *view) { view->setColumnHidden(1, true); }},
        {"scrolled sideways",
         [](QTreeView *view) {
             view->header()->resizeSection(0, 500);
             view->horizontalScrollBar()->setValue(60);
         }},
    };
    for (const Step &step : steps) {
        views.both(step.change);
        const QString found = differences(&views.plain, &views.lazy);
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(step.what), found)));
    }
}

// Rows selected and unselected through the interface and cells toggled
// through their action, at random in each selection mode: the rows
// selected as the rules of Qt's tree and table have them, counted among
// the shown rows (a plain model of the rules).  Qt's tree counts rows so
// too when it selects one in the modes that do not look at the
// neighbours, and when it toggles single cells: there both trees select
// the same.
void LazyTreeAccessibleTest::selectsAsQTreeView_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("behaviour");
    const struct {
        const char *name;
        QAbstractItemView::SelectionMode mode;
        QAbstractItemView::SelectionBehavior behaviour;
    } cases[] = {
        {"single, rows", QAbstractItemView::SingleSelection, QAbstractItemView::SelectRows},
        {"single, items", QAbstractItemView::SingleSelection, QAbstractItemView::SelectItems},
        {"contiguous, rows", QAbstractItemView::ContiguousSelection, QAbstractItemView::SelectRows},
        {"extended, rows", QAbstractItemView::ExtendedSelection, QAbstractItemView::SelectRows},
        {"extended, items", QAbstractItemView::ExtendedSelection, QAbstractItemView::SelectItems},
        {"multi, items", QAbstractItemView::MultiSelection, QAbstractItemView::SelectItems},
        {"none", QAbstractItemView::NoSelection, QAbstractItemView::SelectRows},
    };
    for (const auto &one : cases)
        QTest::newRow(one.name) << int(one.mode) << int(one.behaviour);
}

void LazyTreeAccessibleTest::selectsAsQTreeView()
{
    QFETCH(int, mode);
    QFETCH(int, behaviour);
    TwoViews views(9, 120, 3);
    const QList<QModelIndex> &every = views.every;
    views.both([&every, mode, behaviour](QTreeView *view) {
        view->setSelectionMode(QAbstractItemView::SelectionMode(mode));
        view->setSelectionBehavior(QAbstractItemView::SelectionBehavior(behaviour));
        for (int i = 0; i < every.size(); i += 2)
            view->expand(every.at(i));
        view->selectionModel()->setCurrentIndex(every.at(0), QItemSelectionModel::NoUpdate);
    });
    QAccessibleInterface *plainTree = treeOf(&views.plain), *lazyTree = treeOf(&views.lazy);
    QAccessibleTableInterface *plain = plainTree->tableInterface(), *lazy = lazyTree->tableInterface();
    const int rows = lazy->rowCount(), columns = lazy->columnCount();
    QCOMPARE(rows, plain->rowCount());
    const bool byRows = behaviour == QAbstractItemView::SelectRows;
    QRandomGenerator random(quint32(mode * 10 + behaviour + 1));
    auto selected = [](QTreeView *view) {
        QModelIndexList indexes = view->selectionModel()->selectedIndexes();
        std::sort(indexes.begin(), indexes.end());
        return indexes;
    };
    auto toggle = [](QAccessibleInterface *tree, int child) {
        tree->child(child)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };

    if (mode != QAbstractItemView::ContiguousSelection) {
        for (int step = 0; step < 40; ++step) {
            const int row = int(random.bounded(rows));
            if (byRows || random.bounded(2) == 0) {
                QCOMPARE(lazy->selectRow(row), plain->selectRow(row));
            } else {
                const int child = (row + 1) * columns + int(random.bounded(columns));
                toggle(plainTree, child);
                toggle(lazyTree, child);
            }
            QCOMPARE(selected(&views.lazy), selected(&views.plain));
        }
        const QString found = differences(&views.plain, &views.lazy);
        QVERIFY2(found.isEmpty(), qPrintable(found));
    }

    views.lazy.clearSelection();
    std::set<int> model;
    auto selectRow = [&](int row) {
        if (mode == QAbstractItemView::NoSelection)
            return false;
        if (mode == QAbstractItemView::SingleSelection) {
            if (!byRows && columns > 1)
                return false;
            model.clear();
        }
        if (mode == QAbstractItemView::ContiguousSelection && !model.count(row - 1) && !model.count(row + 1))
            model.clear();
        model.insert(row);
        return true;
    };
    auto unselectRow = [&](int row) {
        const bool keepsOne =
            mode == QAbstractItemView::SingleSelection || mode == QAbstractItemView::ContiguousSelection;
        if (keepsOne && model.size() == 1)
            return false;
        // A run selected above and below loses the rows below too.
        if (mode == QAbstractItemView::ContiguousSelection && (row == 0 || model.count(row - 1)) &&
            model.count(row + 1))
            for (int below = row + 1; model.count(below); ++below)
                model.erase(below);
        model.erase(row);
        return true;
    };
    for (int step = 0; step < 300; ++step) {
        const int row = int(random.bounded(rows));
        switch (random.bounded(byRows ? 3 : 2)) {
        case 0:
            QCOMPARE(lazy->selectRow(row), selectRow(row));
            break;
        case 1:
            QCOMPARE(lazy->unselectRow(row), unselectRow(row));
            break;
        default:
            toggle(lazyTree, (row + 1) * columns + int(random.bounded(columns)));
            model.count(row) ? unselectRow(row) : selectRow(row);
            break;
        }
        QCOMPARE(lazy->selectedRows(), QList<int>(model.begin(), model.end()));
        QCOMPARE(lazy->selectedRowCount(), int(model.size()));
    }
}

// The events a tool hears as the keys move the current row: the cells Qt's
// tree names, and for a node opened or closed the rows that came or went
// and the node's changed state, at the rows Qt's tree shows.
void LazyTreeAccessibleTest::tellsWhatChangesAsQTreeView()
{
    TwoViews views(11, 300, 3);
    const QList<QModelIndex> &every = views.every;
    views.both([&every](QTreeView *view) {
        for (int i = 0; i < every.size(); i += 2)
            view->expand(every.at(i));
        view->setFocus();
        view->setCurrentIndex(every.at(3));
    });
    const Qt::Key keys[] = {Qt::Key_Down,  Qt::Key_Right,    Qt::Key_Right, Qt::Key_Down,  Qt::Key_Left,  Qt::Key_Left,
                            Qt::Key_Right, Qt::Key_PageDown, Qt::Key_Left,  Qt::Key_Left,  Qt::Key_Right, Qt::Key_Right,
                            Qt::Key_Up,    Qt::Key_Minus,    Qt::Key_Plus,  Qt::Key_End,   Qt::Key_Left,  Qt::Key_Home,
                            Qt::Key_Right, Qt::Key_Right,    Qt::Key_Down,  Qt::Key_Minus, Qt::Key_Plus};
    QAccessibleInterface *plainTree = treeOf(&views.plain);
    QAccessibleTableInterface *plainTable = plainTree->tableInterface();
    const QList<QAccessible::Event> moves{QAccessible::Focus, QAccessible::SelectionAdd, QAccessible::SelectionRemove};
    int told = 0, opened = 0, closed = 0;
    for (Qt::Key key : keys) {
        heard.clear();
        const int rowsBefore = plainTable->rowCount();
        for (QTreeView *view : {&views.plain, static_cast<QTreeView *>(&views.lazy)}) {
            view->setFocus();
            QTest::keyClick(view, key);
        }
        QCOMPARE(views.lazy.currentIndex(), views.plain.currentIndex());
        QCOMPARE(heardFrom(&views.lazy, moves), heardFrom(&views.plain, moves));
        told += heardFrom(&views.plain, moves).size();

        // Qt's tree tells nothing of its rows; their count shows what came
        // or went, below the current row's node.
        const int rowsAfter = plainTable->rowCount();
        QCOMPARE(treeOf(&views.lazy)->tableInterface()->rowCount(), rowsAfter);
        QList<Heard> rowChanges, stateChanges;
        for (const Heard &one : qAsConst(heard))
            if (one.from == &views.lazy && one.type == QAccessible::TableModelChanged)
                rowChanges << one;
            else if (one.from == &views.lazy && one.type == QAccessible::StateChanged)
                stateChanges << one;
        // Keys open and close the current row's node (and QTreeView counts
        // a leaf open too, showing no rows).
        const QModelIndex current = views.plain.currentIndex();
        const QPoint center =
            views.plain.viewport()->mapToGlobal(views.plain.visualRect(current.sibling(current.row(), 0)).center());
        QAccessibleInterface *plainNode = plainTree->childAt(center.x(), center.y());
        QVERIFY(plainNode);
        for (const Heard &state : qAsConst(stateChanges)) {
            QCOMPARE(state.child, plainTree->indexOfChild(plainNode));
            QCOMPARE(treeOf(&views.lazy)->child(state.child)->state().expanded, views.lazy.isExpanded(current));
        }
        if (rowsAfter == rowsBefore) {
            QVERIFY(rowChanges.isEmpty());
            continue;
        }
        const int row = plainNode->tableCellInterface()->rowIndex();
        const bool open = rowsAfter > rowsBefore;
        (open ? opened : closed)++;
        QCOMPARE(stateChanges.size(), 1);
        QCOMPARE(rowChanges.size(), 1);
        QCOMPARE(rowChanges.first().change, int(open ? QAccessibleTableModelChangeEvent::RowsInserted
                                                     : QAccessibleTableModelChangeEvent::RowsRemoved));
        QCOMPARE(rowChanges.first().first, row + 1);
        QCOMPARE(rowChanges.first().last, row + qAbs(rowsAfter - rowsBefore));
    }
    QVERIFY(told > 20);
    QVERIFY(opened >= 2);
    QVERIFY(closed >= 2);
}

// A cell keeps its interface while its row moves (nodes opened above it,
// rows inserted above it) and loses it when its row goes; a new model
// makes new cells.
void LazyTreeAccessibleTest::cellsFollowTheirRows()
{
    TwoViews views(5, 80, 2);
    LazyTreeView &lazy = views.lazy;
    QAccessibleInterface *tree = treeOf(&lazy);
    const QPersistentModelIndex last = views.model.index(views.model.rowCount() - 1, 1);
    const int columns = 2;
    QAccessibleInterface *cell = tree->child(tree->childCount() - 1);
    QCOMPARE(cell->text(QAccessible::Name), last.data().toString());
    const QAccessible::Id id = QAccessible::uniqueId(cell);
    QModelIndex node;
    for (const QModelIndex &index : views.every)
        if (!index.parent().isValid() && views.model.hasChildren(index))
            node = index;
    QVERIFY(node.isValid() && node.row() < last.row());
    lazy.expand(node);
    const int below = views.model.rowCount(node);
    QCOMPARE(cell->tableCellInterface()->rowIndex(), last.row() + below);
    QCOMPARE(tree->child((last.row() + below + 1) * columns + 1), cell);
    views.model.insertRow(0);
    QCOMPARE(tree->child((last.row() + below + 1) * columns + 1), cell);
    QCOMPARE(tree->indexOfChild(cell), (last.row() + below + 1) * columns + 1);
    QCOMPARE(cell->tableCellInterface()->rowIndex(), last.row() + below);
    QCOMPARE(cell->text(QAccessible::Name), last.data().toString());

    views.model.removeRow(views.model.rowCount() - 1);
    QVERIFY(!cell->isValid());
    tree->child(0);
    QCOMPARE(QAccessible::accessibleInterface(id), nullptr);

    QAccessibleInterface *first = tree->child(columns);
    const QAccessible::Id firstId = QAccessible::uniqueId(first);
    QStandardItemModel other;
    other.appendRow(new QStandardItem(QStringLiteral("other")));
    lazy.setModel(&other);
    QCOMPARE(QAccessible::accessibleInterface(firstId), nullptr);
    QCOMPARE(tree->tableInterface()->rowCount(), 1);
    QCOMPARE(tree->child(1)->text(QAccessible::Name), QStringLiteral("other"));
}

// The results tree over a node of 100,000 records: the rows and cells at
// its start, middle and end, a record opened and closed in the middle, the
// caret followed, and the cells kept meanwhile bounded.
void LazyTreeAccessibleTest::showsABigNodeOfResults()
{
    TrellanPreferences *preferences = TrellanPreferences::instance();
    preferences->setHexViewConnectedToResults(true);
    preferences->setResultsConnectedToHexView(true);
    preferences->setResultPosDisplayType(NUMBER_DISPLAY_DECIMAL);
    preferences->setResultOffsetDisplayType(NUMBER_DISPLAY_DECIMAL);
    preferences->setSuggestGrammars(false);
    const int records = 100000;
    TestDocument *document = nullptr;
    GrammarDocument *grammar = nullptr;
    const bool mapped = openMappedRecords(records, &document, &grammar);
    std::unique_ptr<GrammarDocument> grammarOwner(grammar);
    auto closeDocument = qScopeGuard([document] {
        if (document)
            discard(document);
    });
    QVERIFY(mapped);
    ResultsTreeView *view = document->form()->resultsTreeView;
    QAbstractItemModel *model = view->model();
    QAccessibleInterface *tree = treeOf(view);
    QVERIFY(tree);
    QAccessibleTableInterface *table = tree->tableInterface();
    QVERIFY(table);
    QCOMPARE(tree->role(), QAccessible::Tree);

    view->collapseAll();
    const QModelIndex top = model->index(0, 0);
    view->expand(top);
    const int columns = model->columnCount();
    QCOMPARE(table->columnCount(), 6);
    QCOMPARE(table->rowCount(), records + 1);
    QCOMPARE(tree->childCount(), (records + 2) * columns);
    for (int column = 0; column < columns; ++column)
        QCOMPARE(tree->child(column)->text(QAccessible::Name), model->headerData(column, Qt::Horizontal).toString());

    // Record r shows at row r + 1: its cells as the model has them, its
    // place and index as the file has them.
    auto checkRecord = [&](int record, int row) {
        for (int column = 0; column < columns; ++column) {
            QAccessibleInterface *cell = table->cellAt(row, column);
            QVERIFY(cell);
            QCOMPARE(cell->text(QAccessible::Name), model->index(record, column, top).data().toString());
            QCOMPARE(cell->tableCellInterface()->rowIndex(), row);
            QCOMPARE(tree->indexOfChild(cell), (row + 1) * columns + column);
        }
        QCOMPARE(table->cellAt(row, 0)->text(QAccessible::Name), QString::number(qint64(record) * 16));
        QCOMPARE(table->cellAt(row, 3)->text(QAccessible::Name), QString::number(record));
        QCOMPARE(table->cellAt(row, 4)->text(QAccessible::Name), QStringLiteral("record"));
    };
    for (int record : {0, 1, records / 2, records - 2, records - 1})
        checkRecord(record, record + 1);
    QVERIFY(!table->cellAt(records + 1, 0));

    // The middle record opened: its four fields below it, the rows after
    // them four further down; closed again, as before.
    const int middle = records / 2;
    QAccessibleInterface *endCell = table->cellAt(records, 3);
    view->expand(model->index(middle, 0, top));
    QCOMPARE(table->rowCount(), records + 5);
    QVERIFY(table->cellAt(middle + 1, 0)->state().expanded);
    const QString names[] = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    for (int field = 0; field < 4; ++field) {
        QCOMPARE(table->cellAt(middle + 2 + field, 4)->text(QAccessible::Name), names[field]);
        QCOMPARE(table->cellAt(middle + 2 + field, 5)->text(QAccessible::Name),
                 QString::number(qint64(middle) * (field + 1)));
    }
    checkRecord(middle + 1, middle + 6);
    checkRecord(records - 1, records + 4);
    view->scrollTo(model->index(middle, 0, top), QAbstractItemView::PositionAtTop);
    screenShot(QStringLiteral("accessible-results-tree"));
    QCOMPARE(table->cellAt(records + 4, 3), endCell);
    view->collapse(model->index(middle, 0, top));
    QCOMPARE(table->rowCount(), records + 1);
    QVERIFY(table->cellAt(middle + 1, 0)->state().collapsed);
    checkRecord(records - 1, records);

    // The caret in the middle record's third field: the tree follows, and
    // the cell a tool is told has the focus is that field's.
    heard.clear();
    document->selectionManager()->setSinglePosition(qint64(middle) * 16 + 9);
    QCoreApplication::processEvents();
    const QList<QPair<int, int>> focus = heardFrom(view, {QAccessible::Focus});
    QVERIFY(!focus.isEmpty());
    QAccessibleInterface *focused = tree->child(focus.last().second);
    QVERIFY(focused && focused->state().focused);
    QCOMPARE(focused->tableCellInterface()->rowIndex(), middle + 4);
    QCOMPARE(table->cellAt(middle + 4, 4)->text(QAccessible::Name), QStringLiteral("c"));
    QCOMPARE(table->selectedRows(), QList<int>{middle + 4});

    // A tool reading row after row: only the most recent cells are kept,
    // each the same interface while it is.
    const QAccessible::Id firstId = QAccessible::uniqueId(table->cellAt(1, 0));
    const int rowsRead = 2 * LazyTreeAccessibleCache::Limit / columns;
    for (int row = 1000; row < 1000 + rowsRead; ++row)
        for (int column = 0; column < columns; ++column)
            QVERIFY(table->cellAt(row, column));
    QCOMPARE(QAccessible::accessibleInterface(firstId), nullptr);
    QAccessibleInterface *recent = table->cellAt(1000 + rowsRead - 1, 2);
    QCOMPARE(table->cellAt(1000 + rowsRead - 1, 2), recent);
}

TRELLAN_APP_TEST_MAIN(LazyTreeAccessibleTest)
#include "test_lazytreeaccessible.moc"
