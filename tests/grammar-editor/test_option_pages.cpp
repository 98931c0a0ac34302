// The grammar document's option pages: every form loads from the program's
// resources, every widget the items drive is found by name, the pages sit in
// their stacks, and the current row chooses the page.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "Helpers/StringFactoryQT.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTreeView>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// Every member of a record is a widget pointer (the number record ends with
// the fixed values dialog, counted separately).
template <typename Record> int nullMembers(const Record &record, int skipLast = 0)
{
    // Reads the record as a plain row of pointers, so a new member is covered without a change
    // here. This holds only while every member is a pointer.
    const auto *pointers = reinterpret_cast<void *const *>(&record);
    // The count comes from the size: with 8-byte pointers a record of 96 bytes has 12 members.
    // skipLast leaves out that many at the end.
    const int count = int(sizeof(Record) / sizeof(void *)) - skipLast;
    int missing = 0;
    for (int i = 0; i < count; ++i)
        if (!pointers[i])
            ++missing;
    return missing;
}

} // namespace

// The tests that need a document open their own, so a page or row chosen in one does not carry
// over into another.
class OptionPagesTest : public QObject {
    Q_OBJECT
private slots:
    void everyWidgetIsFound();
    void pagesSitInTheirStacks();
    void hiddenWidgetsAndEncodings();
    void currentRowChoosesThePage_data();
    void currentRowChoosesThePage();
    void structureRowsSetTheDeleteActions();
    void secondGrammarReusesThePages();
    void missingFormRaisesAnError();
    void pagesShowWholeTexts_data();
    void pagesShowWholeTexts();
};

// A widget renamed or removed in a form leaves a null pointer in its record. The checks compare
// the number of such pointers with 0, so a failure tells how many are missing.
void OptionPagesTest::everyWidgetIsFound()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    QCOMPARE(nullMembers(document->commonOptions()), 0);
    QCOMPARE(nullMembers(document->repeatOptions()), 0);
    QCOMPARE(nullMembers(document->binaryOptions()), 0);
    QCOMPARE(nullMembers(document->customOptions()), 0);
    QCOMPARE(nullMembers(document->grammarRefOptions()), 0);
    // The last member is the fixed values dialog, which is not a widget found in the form, so it
    // is left out of the count.
    QCOMPARE(nullMembers(document->numberOptions(), 1), 0);
    QCOMPARE(nullMembers(document->offsetOptions()), 0);
    QCOMPARE(nullMembers(document->scriptOptions()), 0);
    QCOMPARE(nullMembers(document->stringOptions()), 0);
    QCOMPARE(nullMembers(document->structRefOptions()), 0);
    QCOMPARE(nullMembers(document->structureOptions()), 0);
    // The records reach the model that hands them to its items.
    GrammarTreeModel *model = document->treeModel();
    QVERIFY(model);
    // Addresses are compared, not contents: the model has to point at the document's own records,
    // and a copy would fail here even with the same widgets in it.
    QCOMPARE(model->structureOptions(), &document->structureOptions());
    QCOMPARE(model->commonOptions(), &document->commonOptions());
    QCOMPARE(model->repeatOptions(), &document->repeatOptions());
    QCOMPARE(model->binaryOptions(), &document->binaryOptions());
    QCOMPARE(model->customOptions(), &document->customOptions());
    QCOMPARE(model->grammarRefOptions(), &document->grammarRefOptions());
    QCOMPARE(model->numberOptions(), &document->numberOptions());
    QCOMPARE(model->offsetOptions(), &document->offsetOptions());
    QCOMPARE(model->scriptOptions(), &document->scriptOptions());
    QCOMPARE(model->stringOptions(), &document->stringOptions());
    QCOMPARE(model->structRefOptions(), &document->structRefOptions());
}

void OptionPagesTest::pagesSitInTheirStacks()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    QStackedWidget *properties = document->form()->stackedPropertiesWidget;
    // The outer stack has one page for structures and one for elements. The pages of the element
    // kinds sit in a second stack of their own.
    QCOMPARE(properties->count(), 2);
    QCOMPARE(properties->widget(0), document->structurePage());
    QCOMPARE(properties->widget(1), document->repeatPage());
    QStackedWidget *elements = document->elementPagesStack();
    QVERIFY(elements);
    // The inner stack must be part of the same window as the repeat page, not left behind as a
    // window of its own.
    QCOMPARE(elements->parentWidget()->window(), document->repeatPage()->window());
    // The order is part of the check, since each page is compared with the one at the same index
    // in the stack.
    const QList<QWidget *> expected{document->binaryPage(),  document->customPage(), document->grammarRefPage(),
                                    document->numberPage(),  document->offsetPage(), document->scriptPage(),
                                    document->stringPage(), document->structRefPage()};
    QCOMPARE(elements->count(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(elements->widget(i), expected[i]);
    // A page's width counts in the window's layout, so it is never squeezed
    // below what its widgets need.
    for (QWidget *page : {document->structurePage(), document->repeatPage()})
        QVERIFY(page->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored);
    // Only the page shown counts for the height, so that a short page does
    // not scroll over the tallest one's height.
    properties->setCurrentWidget(document->repeatPage());
    // A stacked widget leaves a page's height out of its size hint when the vertical policy is
    // Ignored. Changing the page therefore has to swap the policies: Expanding for the page shown,
    // Ignored for the other.
    QCOMPARE(document->repeatPage()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(document->structurePage()->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
}

void OptionPagesTest::hiddenWidgetsAndEncodings()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    // isHidden() tells whether the widget itself was hidden. Testing for not visible would also
    // hold for every widget of a window that is not on screen.
    QVERIFY(document->structureOptions().comboBoxFilter->isHidden());
    QVERIFY(document->structureOptions().labelFilter->isHidden());
    QVERIFY(document->structureOptions().checkBoxFilterDerived->isHidden());
    QVERIFY(document->numberOptions().lineEditNumberValue->isHidden());
    QVERIFY(document->numberOptions().labelValue->isHidden());
    QVERIFY(document->offsetOptions().lineEditValue->isHidden());
    // The counterpart to the checks above: the number type stays available, so the page was not
    // hidden as a whole.
    QVERIFY(!document->numberOptions().comboBoxNumberType->isHidden());
    QComboBox *encodings = document->stringOptions().comboBoxStringEncoding;
    const QStringList expected = StringFactoryQT().availableEncodings();
    // Without this, an empty list from the factory would match an empty combo box and the
    // comparison would prove nothing.
    QVERIFY(!expected.isEmpty());
    QStringList shown;
    for (int i = 0; i < encodings->count(); ++i)
        shown << encodings->itemText(i);
    // Compares the order as well as the names, as both lists are joined by position.
    QCOMPARE(shown, expected);
    // The item texts the items map to core values by index.
    QComboBox *display = document->numberOptions().comboBoxNumberDisplay;
    // An entry added, removed or moved in the form would shift the index and with it the core
    // value that is chosen, so the count and sample entries are fixed here.
    QCOMPARE(display->count(), 4);
    QCOMPARE(display->itemText(1), QStringLiteral("Hexadecimal"));
    QCOMPARE(document->stringOptions().comboBoxStringType->itemText(3), QStringLiteral("Delimiter terminated"));
}

void OptionPagesTest::currentRowChoosesThePage_data()
{
    QTest::addColumn<QString>("row");
    // The object name of the page's top widget, as set in its form.
    QTest::addColumn<QString>("page");
    QTest::newRow("binary") << "magic" << "OptionsBinary";
    QTest::newRow("custom") << "custom" << "OptionsCustom";
    QTest::newRow("grammar reference") << "nested" << "OptionsGrammarRef";
    QTest::newRow("number") << "count" << "OptionsNumber";
    QTest::newRow("offset") << "where" << "OptionsOffset";
    QTest::newRow("script") << "computed" << "OptionsScript";
    QTest::newRow("string") << "label" << "OptionsString";
    QTest::newRow("structure reference") << "link" << "OptionsStructRef";
}

// Goes to a structure row first and then to the element row, so both the outer and the inner stack
// have to follow a real change of the current row.
void OptionPagesTest::currentRowChoosesThePage()
{
    QFETCH(QString, row);
    QFETCH(QString, page);
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    const QModelIndex structure = rowNamed(view->model(), QStringLiteral("tail"));
    // A name that is not found gives an invalid index. Stopping here reports that, rather than a
    // wrong page further down.
    QVERIFY(structure.isValid());
    view->setCurrentIndex(structure);
    QCOMPARE(document->form()->stackedPropertiesWidget->currentWidget(), document->structurePage());
    const QModelIndex element = rowNamed(view->model(), row);
    QVERIFY(element.isValid());
    view->setCurrentIndex(element);
    QCOMPARE(document->form()->stackedPropertiesWidget->currentWidget(), document->repeatPage());
    // The outer stack shows the same repeat page for all element kinds; only the inner stack tells
    // them apart.
    QCOMPARE(document->elementPagesStack()->currentWidget()->objectName(), page);
    // On an element row only the element can be deleted, even though the row lies inside a
    // structure.
    QVERIFY(document->form()->actionDeleteElement->isEnabled());
    QVERIFY(!document->form()->actionDeleteStructure->isEnabled());
    // For looking at the pages: GRAMMAR_EDITOR_SHOTS=<folder> keeps a picture of each.
    const QString shots = qEnvironmentVariable("GRAMMAR_EDITOR_SHOTS");
    // Done after the checks, so the window is resized and shown only when a picture is wanted.
    if (!shots.isEmpty()) {
        document->resize(900, 700);
        document->show();
        QVERIFY(QTest::qWaitForWindowExposed(document.get()));
        QVERIFY(document->grab().save(shots + QLatin1Char('/') + page + QStringLiteral(".png")));
    }
}

void OptionPagesTest::structureRowsSetTheDeleteActions()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    // An element row comes first so that deleting an element is enabled, and the structure row
    // then has to switch it off.
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("file")));
    QVERIFY(!document->form()->actionDeleteElement->isEnabled());
    QVERIFY(!document->form()->actionDeleteStructure->isEnabled()); // the start structure
    // Takes the second top-level row by position; the next check makes sure that it is the
    // structure "tail".
    view->setCurrentIndex(view->model()->index(1, 0));
    QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("tail"));
    QVERIFY(!document->form()->actionDeleteElement->isEnabled());
    // Unlike the start structure above, this one may be deleted, so the action depends on which
    // structure is current and not only on the kind of row.
    QVERIFY(document->form()->actionDeleteStructure->isEnabled());
}

// Loads a grammar into a document that already has one. The tree model is replaced, while the
// pages and their records stay and are handed to the new model.
void OptionPagesTest::secondGrammarReusesThePages()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    // The addresses are noted before the second load, so that pages built anew would show up as
    // different pointers.
    QWidget *structurePage = document->structurePage();
    QWidget *numberPage = document->numberPage();
    GrammarTreeModel *first = document->treeModel();
    QOstrixString path(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document->loadDocument(path.coreString()));
    QVERIFY(document->treeModel() != first);
    QCOMPARE(document->structurePage(), structurePage);
    QCOMPARE(document->numberPage(), numberPage);
    QCOMPARE(document->form()->stackedPropertiesWidget->count(), 2);
    // Still one page for each of the eight element kinds; a load that added its pages again would
    // give 16.
    QCOMPARE(document->elementPagesStack()->count(), 8);
    // The new model must be given the records again, or its items would have no widgets to fill.
    QCOMPARE(document->treeModel()->numberOptions(), &document->numberOptions());
    QCOMPARE(document->treeModel()->structureOptions(), &document->structureOptions());
}

void OptionPagesTest::missingFormRaisesAnError()
{
    QString message;
    try {
        // The delete matters only if the load returns a page after all. The message then stays
        // empty and the check below fails.
        delete GrammarDocument::loadOptionForm(QStringLiteral(":/NoSuchOptions.ui"));
    } catch (const std::runtime_error &error) {
        message = QString::fromUtf8(error.what());
    }
    // Only the fixed beginning is compared; on a mismatch the whole message is printed.
    QVERIFY2(message.startsWith(QStringLiteral("Error opening resource file: ")), qPrintable(message));
    QWidget *page = GrammarDocument::loadOptionForm(QStringLiteral(":/OptionsStructRef.ui"));
    QVERIFY(page);
    QVERIFY(page->findChild<QComboBox *>(QStringLiteral("comboBoxStructure")));
    // The form comes back without a parent, so the caller owns it and has to delete it, as is done
    // below.
    QVERIFY(!page->parent());
    delete page;
}

void OptionPagesTest::pagesShowWholeTexts_data()
{
    QTest::addColumn<QString>("row");
    QTest::newRow("structure") << "file";
    QTest::newRow("embedded structure") << "tail";
    // One row for each element kind, so every page of the inner stack is measured once. The row's
    // name also serves as the name of the test case.
    for (const char *row : {"magic", "custom", "nested", "count", "where", "computed", "label", "link"})
        QTest::newRow(row) << row;
}

// At the window's default size every label, check box and combo box of the
// shown pages is at least as wide as its text needs (its size hint, which
// for a combo box is its longest entry): nothing is clipped.
void OptionPagesTest::pagesShowWholeTexts()
{
    QFETCH(QString, row);
    auto document = shownGrammar(QStringLiteral("kinds.grammar"), row);
    QVERIFY(document);
    QVERIFY(QTest::qWaitForWindowExposed(document.get()));
    // Whichever page the row brought up is measured: the structure page for a structure, otherwise
    // the repeat page with the element's own page.
    QWidget *page = document->form()->stackedPropertiesWidget->currentWidget();
    QVERIFY(page);
    // Returns the names of the widgets that are too narrow, so one call serves both as the
    // condition and as the failure message. An empty text means that everything fits.
    const auto clipped = [page] {
        QStringList found;
        const auto widgets = page->findChildren<QWidget *>();
        for (QWidget *widget : widgets) {
            // Widgets on pages that are not shown have no meaningful width, so they are passed
            // over, as are kinds other than those three.
            if (!widget->isVisible() ||
                !(qobject_cast<QComboBox *>(widget) || qobject_cast<QLabel *>(widget) ||
                  qobject_cast<QAbstractButton *>(widget)))
                continue;
            int needed = widget->sizeHint().width();
            auto *box = qobject_cast<QComboBox *>(widget);
            if (box && !box->isEditable()) {
                // A box sized to its chosen entry: what a box of that entry alone asks for.
                QComboBox alone;
                // The width of a text depends on the font, so the trial box has to use the same
                // one as the box being measured.
                alone.setFont(box->font());
                alone.addItem(box->currentText());
                // The larger of the two widths counts: a box whose own hint is 80 but whose chosen
                // entry alone asks for 95 must be at least 95 wide.
                needed = qMax(needed, alone.sizeHint().width());
            }
            // Gives entries such as "name (80 < 95)": the actual width first, then the one needed.
            if (widget->width() < needed)
                found << QStringLiteral("%1 (%2 < %3)").arg(widget->objectName()).arg(widget->width()).arg(needed);
        }
        return found.join(QStringLiteral(", "));
    };
    // Boxes filled when the row is shown are laid out on the next turns of
    // the event loop.
    QTRY_VERIFY2_WITH_TIMEOUT(clipped().isEmpty(), qPrintable(clipped()), 2000);
}

TRELLAN_APP_TEST_MAIN(OptionPagesTest)
#include "test_option_pages.moc"
