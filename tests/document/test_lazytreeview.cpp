// The results tree's view, which keeps nothing per row: its row map against
// a plain walk of random trees, and the view against a plain QTreeView over
// the same model (what each paints, its hit tests and rectangles, where the
// keys move the current row, what a dragged rectangle selects).
#include "DocumentTestSupport.h"
#include "TreeViewTestHelpers.h"

#include "ReferenceDocumentQT/TreeRowMap.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QtTest>

#include <functional>
#include <memory>

using namespace treeviewtest;

namespace {

// The rows shown, by a plain walk: children of open nodes whose ancestors
// are open.
void shownRows(const QAbstractItemModel *model, const QModelIndex &parent, const QSet<QModelIndex> &open, int level,
               QList<QPair<QModelIndex, int>> *out)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        *out << qMakePair(index, level);
        if (open.contains(index))
            shownRows(model, index, open, level + 1, out);
    }
}

// With the keyboard focus, which one of the two has at a time.
QImage shot(QTreeView *view)
{
    view->setFocus();
    view->viewport()->update();
    QCoreApplication::processEvents();
    return view->viewport()->grab().toImage();
}

} // namespace

class LazyTreeViewTest : public QObject {
    Q_OBJECT
private slots:
    void rowMapMatchesAPlainWalk();
    void paintsAsQTreeView_data();
    void paintsAsQTreeView();
    void findsAndMovesAsQTreeView();
    void selectsARectangleAsQTreeView();
};

// Random trees with random open nodes (some under closed ones): every shown
// row's index and depth, and every index's shown row, as a plain walk finds
// them.
void LazyTreeViewTest::rowMapMatchesAPlainWalk()
{
    for (quint32 seed = 1; seed <= 40; ++seed) {
        QRandomGenerator random(seed);
        QStandardItemModel model;
        fillRandomTree(&model, &random, int(random.bounded(1, 300)), 2);
        QList<QModelIndex> every;
        allIndexes(&model, QModelIndex(), &every);
        QSet<QModelIndex> open;
        QList<QModelIndex> openList;
        for (const QModelIndex &index : every)
            if (random.bounded(2) == 0) {
                open << index;
                // Some given twice, some in another column.
                openList << (random.bounded(4) == 0 ? index.sibling(index.row(), 1) : index);
                if (random.bounded(8) == 0)
                    openList << index;
            }
        QList<QPair<QModelIndex, int>> expected;
        shownRows(&model, QModelIndex(), open, 0, &expected);

        TreeRowMap map;
        map.rebuild(&model, QModelIndex(), openList);
        QCOMPARE(map.count(), qint64(expected.size()));
        for (int row = 0; row < expected.size(); ++row) {
            const TreeRowMap::Row shown = map.at(row);
            QCOMPARE(shown.index, expected.at(row).first);
            QCOMPARE(shown.level, expected.at(row).second);
            QCOMPARE(shown.open, open.contains(shown.index));
            int level = -1;
            QCOMPARE(map.rowOf(expected.at(row).first.sibling(expected.at(row).first.row(), 1), &level), qint64(row));
            QCOMPARE(level, expected.at(row).second);
        }
        QVERIFY(!map.at(-1).index.isValid());
        QVERIFY(!map.at(expected.size()).index.isValid());
        QSet<QModelIndex> shownSet;
        for (const auto &row : expected)
            shownSet << row.first;
        for (const QModelIndex &index : every)
            if (!shownSet.contains(index))
                QCOMPARE(map.rowOf(index), qint64(-1));
        // Below an open node: its shown rows, as the walk counts them.
        for (const QModelIndex &index : open) {
            if (!shownSet.contains(index))
                continue;
            QList<QPair<QModelIndex, int>> below;
            shownRows(&model, index, open, 0, &below);
            QCOMPARE(map.shownBelow(index), qint64(below.size()));
        }
    }
}

// Open nodes at several depths, a selected row, a current cell and a hidden
// column: the two views paint the same pixels, at the top and scrolled, and
// after a node closed.
void LazyTreeViewTest::paintsAsQTreeView_data()
{
    QTest::addColumn<QString>("style");
    // Fusion draws arrows; Windows draws branch lines too.
    QTest::newRow("Fusion") << "Fusion";
    QTest::newRow("Windows") << "Windows";
}

void LazyTreeViewTest::paintsAsQTreeView()
{
    QFETCH(QString, style);
    // Made first: it outlives the views.
    std::unique_ptr<QStyle> look(QStyleFactory::create(style));
    QVERIFY(look);
    TwoViews views(7, 400, 4);
    views.both([&look](QTreeView *view) { view->setStyle(look.get()); });
    const QList<QModelIndex> &every = views.every;
    QRandomGenerator &random = views.random;
    QList<QModelIndex> opened;
    for (const QModelIndex &index : every)
        if (views.model.hasChildren(index) && random.bounded(3) > 0)
            opened << index;
    views.both([&opened](QTreeView *view) {
        for (const QModelIndex &index : opened)
            view->expand(index);
        view->header()->resizeSection(0, 160);
    });
    const QModelIndex chosen = every.at(37);
    views.both([&chosen](QTreeView *view) {
        view->selectionModel()->setCurrentIndex(chosen.sibling(chosen.row(), 1),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    });
    struct Step {
        const char *what;
        std::function<void(QTreeView *)> change;
    };
    const Step steps[] = {
        {"at the top", [](QTreeView *) {}},
        {"scrolled", [](QTreeView *view) { view->verticalScrollBar()->setValue(23); }},
        {"scrolled to the end", [](QTreeView *view) { view->scrollToBottom(); }},
        {"a node closed", [&opened](QTreeView *view) { view->collapse(opened.first()); }},
        {"a column hidden", [](QTreeView *view) { view->setColumnHidden(2, true); }},
        {"scrolled sideways",
         [](QTreeView *view) {
             view->header()->resizeSection(1, 300);
             view->horizontalScrollBar()->setValue(50);
         }},
    };
    for (const Step &step : steps) {
        views.both(step.change);
        QCOMPARE(views.lazy.verticalScrollBar()->maximum(), views.plain.verticalScrollBar()->maximum());
        QCOMPARE(views.lazy.verticalScrollBar()->value(), views.plain.verticalScrollBar()->value());
        const QImage plain = shot(&views.plain), lazy = shot(&views.lazy);
        QVERIFY2(lazy.size() == plain.size(), step.what);
        if (lazy != plain) {
            plain.save("/tmp/lz_plain.png");
            lazy.save("/tmp/lz_lazy.png");
        }
        QVERIFY2(lazy == plain, step.what);
    }
}

// Every point's index, every index's rectangle, and the current row after
// each key, as the plain view has them.
void LazyTreeViewTest::findsAndMovesAsQTreeView()
{
    TwoViews views(11, 300, 3);
    const QList<QModelIndex> &every = views.every;
    views.both([&every](QTreeView *view) {
        for (int i = 0; i < every.size(); i += 2)
            view->expand(every.at(i));
        view->verticalScrollBar()->setValue(5);
    });
    for (int y = 0; y < views.plain.viewport()->height(); y += 3)
        for (int x = 0; x < views.plain.viewport()->width(); x += 7)
            QCOMPARE(views.lazy.indexAt(QPoint(x, y)), views.plain.indexAt(QPoint(x, y)));
    for (const QModelIndex &index : every)
        for (int column = 0; column < 3; ++column)
            QCOMPARE(views.lazy.visualRect(index.sibling(index.row(), column)),
                     views.plain.visualRect(index.sibling(index.row(), column)));

    views.both([&every](QTreeView *view) {
        view->setFocus();
        view->setCurrentIndex(every.at(3));
    });
    const Qt::Key keys[] = {Qt::Key_Down,     Qt::Key_Down,   Qt::Key_Right, Qt::Key_Right, Qt::Key_Down,
                            Qt::Key_PageDown, Qt::Key_Up,     Qt::Key_Left,  Qt::Key_Left,  Qt::Key_Left,
                            Qt::Key_End,      Qt::Key_PageUp, Qt::Key_Plus,  Qt::Key_Right, Qt::Key_Minus,
                            Qt::Key_Home,     Qt::Key_Up,     Qt::Key_Right, Qt::Key_Right, Qt::Key_Down};
    for (Qt::Key key : keys) {
        views.both([key](QTreeView *view) { QTest::keyClick(view, key); });
        QCOMPARE(views.lazy.currentIndex(), views.plain.currentIndex());
        QCOMPARE(views.lazy.isExpanded(views.lazy.currentIndex()), views.plain.isExpanded(views.plain.currentIndex()));
        QCOMPARE(views.lazy.verticalScrollBar()->value(), views.plain.verticalScrollBar()->value());
    }
    // A click on a branch indicator opens or closes its node only.
    const QModelIndex current = views.plain.currentIndex();
    QModelIndex node;
    for (int y = 0; y < views.plain.viewport()->height() && !node.isValid(); y += 4) {
        const QModelIndex at = views.plain.indexAt(QPoint(5, y));
        if (at.isValid() && views.model.hasChildren(at) && !at.parent().isValid())
            node = at;
    }
    QVERIFY(node.isValid());
    const bool wasOpen = views.plain.isExpanded(node);
    const QPoint branch(views.plain.visualRect(node).left() - views.plain.indentation() / 2,
                        views.plain.visualRect(node).center().y());
    views.both([branch](QTreeView *view) { QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, branch); });
    QCOMPARE(views.plain.isExpanded(node), !wasOpen);
    QCOMPARE(views.lazy.isExpanded(node), !wasOpen);
    QCOMPARE(views.lazy.currentIndex(), current);
    QCOMPARE(views.plain.currentIndex(), current);
    // A double click on a row's text opens or closes it too.
    const QPoint text = views.plain.visualRect(node).center();
    views.both([text](QTreeView *view) { QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, text); });
    QCOMPARE(views.lazy.isExpanded(node), views.plain.isExpanded(node));
    QCOMPARE(views.lazy.currentIndex(), views.plain.currentIndex());
    QCOMPARE(shot(&views.lazy), shot(&views.plain));
}

// Extended selection: a rectangle dragged over rows of several levels
// selects the rows it covers.
void LazyTreeViewTest::selectsARectangleAsQTreeView()
{
    TwoViews views(5, 200, 3);
    const QList<QModelIndex> &every = views.every;
    views.both([&every](QTreeView *view) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (const QModelIndex &index : every)
            view->expand(index);
    });
    const int rowHeight = views.plain.visualRect(every.first()).height();
    const QPoint from(40, rowHeight * 2 + 2), to(40, rowHeight * 9 + 2);
    views.both([from, to](QTreeView *view) {
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
    });
    auto selected = [](QTreeView *view) {
        QModelIndexList rows = view->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    QCOMPARE(selected(&views.lazy).size(), 8);
    QCOMPARE(selected(&views.lazy), selected(&views.plain));
}

TRELLAN_APP_TEST_MAIN(LazyTreeViewTest)
#include "test_lazytreeview.moc"
