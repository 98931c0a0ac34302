// Drag and drop in the grammar tree: rows moved, copied and reordered reach
// the core grammar and the written file; a structure dropped onto itself or
// into one of its descendants, elements dropped among the top-level
// structures and a payload that is not this view's own drag are refused and
// change nothing; a drop of a thousand rows, like a thousand outside
// changes, relays the tree once.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/GrammarTreeView.h"
#include "GrammarDocumentQT/StructureTreeItem.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Sends made-up drag events to the tree view and checks what the drop did to the core grammar, the
// model and the written form. Rows are selected first, because the view builds the payload from
// its selection; the payload then travels through enter, move and drop to a point on the target
// row, and the drag is closed whatever the outcome. An accepted drop must show as one layout
// change and a refused one as none, with the outline and the modified flag untouched. The position
// travels as an int, the type of the data column that supplies it.
enum Where { Above, Below, On };

// One pixel inside the upper or lower edge means between two rows, the centre means on the row.
// For a row from y 40 to 59 the points are 41, 58 and 49. The row has to be visible: one in a
// collapsed parent has an empty rectangle.
QPoint pointAt(QTreeView *view, const QModelIndex &index, int where)
{
    const QRect rect = view->visualRect(index);
    switch (where) {
    case Above:
        return QPoint(rect.center().x(), rect.top() + 1);
    case Below:
        return QPoint(rect.center().x(), rect.bottom() - 1);
    default:
        return rect.center();
    }
}

// Each row is added to the selection, so the old one is cleared first. The current row is not
// touched, which movedRowsKeepTheirItems relies on.
void selectRows(GrammarTreeView *view, const QStringList &names)
{
    view->selectionModel()->clearSelection();
    for (const QString &name : names) {
        const QModelIndex index = rowNamed(view->model(), name);
        // Leaves only this helper: the failure is recorded, but the calling test goes on with the
        // rows selected so far.
        QVERIFY2(index.isValid(), qPrintable(name));
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// The drag of the selected rows as the view starts it, the payload taken to
// the point over the target row, dropped there; true when the drop was
// taken.  A foreign payload carries the same bytes in another object.
bool dragTo(GrammarTreeView *view, const QString &target, int where, Qt::DropAction action, bool foreign = false)
{
    // The caller owns the payload, and it has to live until the drop has been handled. No payload
    // means no drag, which counts as not taken.
    std::unique_ptr<QMimeData> payload(view->prepareDrag());
    if (!payload)
        return false;
    QMimeData stranger;
    for (const QString &format : payload->formats())
        stranger.setData(format, payload->data(format));
    const QMimeData *carried = foreign ? &stranger : payload.get();
    const QPoint point = pointAt(view, rowNamed(view->model(), target), where);
    // The three events come in the order of a real drag, all with the same point and payload.
    QDragEnterEvent enter(point, action, carried, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &enter);
    QDragMoveEvent move(point, action, carried, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &move);
    QDropEvent drop(point, action, carried, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &drop);
    // Reached after a refused drop as well, so the view is never left with a running drag.
    view->finishDrag();
    // A drop event starts out as ignored, so this is true only if the view accepted it.
    return drop.isAccepted();
}

} // namespace

class TreeDragDropTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { registerModelSignalTypes(); }
    void dropReachesGrammarAndFile_data();
    void dropReachesGrammarAndFile();
    void foreignPayloadIsRefused();
    void movedRowsKeepTheirItems();
    void thousandRowsRelayOnce();
    void thousandOutsideChangesRelayOnce();
};

void TreeDragDropTest::dropReachesGrammarAndFile_data()
{
    // The rows to drag are given in the order of selection, which need not be the order in the
    // tree.
    QTest::addColumn<QStringList>("dragged");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("where");
    QTest::addColumn<bool>("copy");
    QTest::addColumn<QString>("expected"); // empty: refused, nothing changes

    QTest::newRow("reorder down") << QStringList{"a"} << "c" << int(Below) << false
                                  << "file[b,c,a,inner[x,y]] other[p,q,deep[z]] third[r]";
    QTest::newRow("reorder up") << QStringList{"c"} << "a" << int(Above) << false
                                << "file[c,a,b,inner[x,y]] other[p,q,deep[z]] third[r]";
    QTest::newRow("move onto a structure appends") << QStringList{"b"} << "third" << int(On) << false
                                                   << "file[a,c,inner[x,y]] other[p,q,deep[z]] third[r,b]";
    QTest::newRow("move into an embedded structure") << QStringList{"a"} << "y" << int(Above) << false
                                                     << "file[b,c,inner[x,a,y]] other[p,q,deep[z]] third[r]";
    // Selected as c, a but arriving as a, c: the order in the tree decides.
    QTest::newRow("move two, order kept") << QStringList{"c", "a"} << "r" << int(Below) << false
                                          << "file[b,inner[x,y]] other[p,q,deep[z]] third[r,a,c]";
    QTest::newRow("copy keeps the source") << QStringList{"p"} << "c" << int(Below) << true
                                           << "file[a,b,c,p,inner[x,y]] other[p,q,deep[z]] third[r]";
    // The copy lands in the same structure as its source, where "q" is taken. The copy of "p"
    // above goes to another structure and keeps its name.
    QTest::newRow("copy next to itself gets a new name") << QStringList{"q"} << "q" << int(Below) << true
                                                         << "file[a,b,c,inner[x,y]] other[p,q,q-1,deep[z]] third[r]";
    QTest::newRow("structure reordered at the top") << QStringList{"third"} << "other" << int(Above) << false
                                                    << "file[a,b,c,inner[x,y]] third[r] other[p,q,deep[z]]";
    QTest::newRow("top-level structure into another") << QStringList{"third"} << "other" << int(On) << false
                                                      << "file[a,b,c,inner[x,y]] other[p,q,deep[z],third[r]]";
    QTest::newRow("embedded structure to the top") << QStringList{"deep"} << "third" << int(Below) << false
                                                   << "file[a,b,c,inner[x,y]] other[p,q] third[r] deep[z]";
    QTest::newRow("a structure carries its elements once") << QStringList{"deep", "z"} << "r" << int(Below)
                                                           << false
                                                           << "file[a,b,c,inner[x,y]] other[p,q] third[r,deep[z]]";
    QTest::newRow("structure onto itself") << QStringList{"other"} << "other" << int(On) << false << "";
    QTest::newRow("structure into its descendant") << QStringList{"other"} << "deep" << int(On) << false << "";
    // Copying is refused here as well: a structure can't hold a copy of itself any more than
    // itself.
    QTest::newRow("structure among its own rows") << QStringList{"other"} << "q" << int(Below) << true << "";
    QTest::newRow("element among the top-level structures") << QStringList{"a"} << "third" << int(Below) << false
                                                            << "";
    // Refused as a whole: "third" alone could go there, but it isn't moved either when an element
    // comes along.
    QTest::newRow("structure and element at the top") << QStringList{"third", "a"} << "other" << int(Above)
                                                      << false << "";
}

void TreeDragDropTest::dropReachesGrammarAndFile()
{
    QFETCH(QStringList, dragged);
    QFETCH(QString, target);
    QFETCH(int, where);
    QFETCH(bool, copy);
    QFETCH(QString, expected);
    auto document = shownTree();
    QVERIFY(document);
    // Each expected outline is written against this starting point, so a changed fixture is
    // reported here and not as a wrong drop.
    QCOMPARE(outline(document->grammar()), kTreeOutline);
    GrammarTreeView *view = document->treeView();
    selectRows(view, dragged);
    // Set up after opening and selecting, so only layout changes caused by the drop are counted.
    QSignalSpy relayouts(document->treeModel(), &QAbstractItemModel::layoutChanged);
    const bool taken = dragTo(view, target, where, copy ? Qt::CopyAction : Qt::MoveAction);
    // Lets queued updates run before the counts are read; a second layout change that came late
    // would otherwise be missed.
    QCoreApplication::processEvents();
    if (expected.isEmpty()) {
        QVERIFY(!taken);
        QCOMPARE(outline(document->grammar()), kTreeOutline);
        QVERIFY(!document->isModified());
        QCOMPARE(relayouts.count(), 0);
        return;
    }
    QVERIFY(taken);
    QCOMPARE(outline(document->grammar()), expected);
    QCOMPARE(modelOutline(document->treeModel()), expected);
    QCOMPARE(writtenOutline(document->grammar()), expected);
    QVERIFY(document->isModified());
    QCOMPARE(relayouts.count(), 1);
}

void TreeDragDropTest::foreignPayloadIsRefused()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeView *view = document->treeView();
    selectRows(view, {"a"});
    QVERIFY(!dragTo(view, "c", Below, Qt::MoveAction, true));
    QCOMPARE(outline(document->grammar()), kTreeOutline);
    // No drag running: the last payload is taken no more either.
    std::unique_ptr<QMimeData> old(view->prepareDrag());
    // The payload below is the very object the view made, so only the end of the drag can be the
    // reason for refusing it.
    view->finishDrag();
    const QPoint point = pointAt(view, rowNamed(view->model(), "c"), Below);
    QDropEvent drop(point, Qt::MoveAction, old.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &drop);
    QVERIFY(!drop.isAccepted());
    QCOMPARE(outline(document->grammar()), kTreeOutline);
    QVERIFY(!document->isModified());
}

void TreeDragDropTest::movedRowsKeepTheirItems()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeView *view = document->treeView();
    GrammarTreeModel *model = document->treeModel();
    // The moved row stays current and selected, with the same item.
    view->setCurrentIndex(rowNamed(model, "b"));
    // The address is compared after the move: the item must be the same object, not a new one for
    // the same element.
    GrammarTreeItem *moved = model->itemOf(view->currentIndex());
    const size_t items = model->itemCount();
    selectRows(view, {"b"});
    QVERIFY(dragTo(view, "deep", On, Qt::MoveAction));
    QCOMPARE(model->itemOf(view->currentIndex()), moved);
    // The index itself has changed, from the second row of "file" to a row of "deep", and the
    // current index must have followed.
    QCOMPARE(view->currentIndex(), rowNamed(model, "b"));
    // "inner" isn't part of the move, but it must not collapse when the tree is laid out anew.
    QVERIFY(view->isExpanded(rowNamed(model, "inner")));
    QCOMPARE(model->itemCount(), items);
}

void TreeDragDropTest::thousandRowsRelayOnce()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    // A thousand numbers in "third", copied into "inner" in one drop.
    QModelIndex third = rowNamed(model, "third");
    GrammarTreeItem *thirdItem = model->itemOf(third);
    // "third" already holds "r", so 999 more make a thousand rows.
    for (int i = 0; i < 999; ++i)
        thirdItem->appendElement(ELEMENT_NUMBER, nullptr, nullptr);
    // Fetched again because a plain index is not to be relied on after the model has changed. The
    // item pointer serves for the whole loop.
    third = rowNamed(model, "third");
    QCOMPARE(model->rowCount(third), 1000);
    GrammarTreeView *view = document->treeView();
    // Selects both columns of all rows in one range; the drag must still take each row once.
    view->selectionModel()->select(QItemSelection(model->index(0, 0, third), model->index(999, 1, third)),
                                   QItemSelectionModel::ClearAndSelect);
    QSignalSpy relayouts(model, &QAbstractItemModel::layoutChanged);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    int notices = 0;
    // It captures nothing, so that it can be passed as a plain function, and the counter comes in
    // through the context pointer. Only notices with "before" set are counted.
    auto count = [](HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *context) -> RC {
        if (data->before)
            ++*static_cast<int *>(context);
        return RC_SUCCESS;
    };
    GrammarAddChangeCallback(document->grammar(), count, &notices);
    QVERIFY(dragTo(view, "x", Above, Qt::CopyAction));
    QCoreApplication::processEvents();
    // Removed before the first check that could leave the test: the callback writes to a local
    // variable and must not outlive it.
    GrammarRemoveChangeCallback(document->grammar(), count, &notices);
    // The thousand copies plus "x" and "y"; the source keeps its thousand, as this was a copy.
    QCOMPARE(model->rowCount(rowNamed(model, "inner")), 1002);
    QCOMPARE(model->rowCount(rowNamed(model, "third")), 1000);
    QCOMPARE(relayouts.count(), 1);
    // The new rows show up through the one layout change and not through insert signals.
    QCOMPARE(inserted.count(), 0);
    QVERIFY(changed.count() <= 1);
    // The grammar's listeners (binary documents) hear of one change.
    QCOMPARE(notices, 1);
}

void TreeDragDropTest::thousandOutsideChangesRelayOnce()
{
    auto document = shownTree();
    QVERIFY(document);
    GrammarTreeModel *model = document->treeModel();
    GrammarTreeView *view = document->treeView();
    // "y" is made current so that the thousand rows put before it have a current row to push down.
    view->setCurrentIndex(rowNamed(model, "y"));
    QSignalSpy relayouts(model, &QAbstractItemModel::layoutChanged);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    // A script's loop, say: a thousand elements put before "y" by the core.
    auto *inner = static_cast<StructureTreeItem *>(model->itemOf(rowNamed(model, "inner")));
    // Position 1 each time: the first new element goes between "x" and "y", and each further one
    // in front of the last. "y" moves down by one per round, from row 1 to row 1001.
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(StructureInsertNewElement(inner->structure(), ELEMENT_NUMBER, nullptr, nullptr, nullptr, 1),
                 RC(RC_SUCCESS));
    // The model has its chance to catch up only here, after all thousand changes, so one layout
    // change has to be enough for them.
    QCoreApplication::processEvents();
    QCOMPARE(relayouts.count(), 1);
    QVERIFY(changed.count() <= 1);
    QCOMPARE(model->rowCount(rowNamed(model, "inner")), 1002);
    // The current row followed its element.
    QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("y"));
    QCOMPARE(view->currentIndex().row(), 1001);
}

TRELLAN_APP_TEST_MAIN(TreeDragDropTest)
#include "test_tree_dnd.moc"
