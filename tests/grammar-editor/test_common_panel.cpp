// The panel every row shares: name, description and colours with their
// derived boxes; changes that come from another thread reach the page only
// through the GUI thread; an item that goes detaches from its element.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>

#include <thread>

namespace {

// Answers the colour dialog the next time it opens.
void answerColourDialog(const QColor &colour)
{
    QTimer::singleShot(50, [colour] {
        auto *dialog = qobject_cast<QColorDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (colour.isValid()) {
            dialog->setCurrentColor(colour);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

QColor fillOf(StructureElement *element)
{
    const RGBCOLOR *rgb = nullptr;
    StructureElementQueryFillColor(element, &rgb);
    return rgb ? QColor::fromRgbF(rgb->red, rgb->green, rgb->blue) : QColor();
}

} // namespace

class CommonPanelTest : public QObject {
    Q_OBJECT
private slots:
    void renameOnceThroughReturn();
    void descriptionReachesTheCoreAndTheFile();
    void colourChosenOrCancelled_data();
    void colourChosenOrCancelled();
    void derivedColourFollowsInheritance();
    void changeFromAnotherThreadIsQueued();
    void onlyTheAttachedItemWritesThePanel();
    void itemDetachesWhenDestroyed();
    void openedGrammarShowsItsFirstRow();
};

// A grammar just opened shows the pages of its first row, which is the
// current one: no page belongs to no row.
void CommonPanelTest::openedGrammarShowsItsFirstRow()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    const QModelIndex first = document->treeModel()->index(0, 0);
    QCOMPARE(first.data().toString(), QStringLiteral("file"));
    QCOMPARE(document->form()->grammarTreeView->currentIndex(), first);
    QCOMPARE(document->currentItem(), document->treeModel()->itemOf(first));
    QCOMPARE(document->form()->lineEditName->text(), QStringLiteral("file"));
    QCOMPARE(document->form()->stackedPropertiesWidget->currentWidget(), document->structurePage());
    // Its fields are the row's: a rename there renames the first row.
    typeInto(document->form()->lineEditName, QStringLiteral("renamed"));
    QCOMPARE(first.data().toString(), QStringLiteral("renamed"));
    document->setUnmodified();
}

void CommonPanelTest::renameOnceThroughReturn()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/count"));
    QVERIFY(document);
    QLineEdit *name = document->commonOptions().lineEditName;
    QCOMPARE(name->text(), QStringLiteral("count"));
    ModalAnswerer::clear();
    typeInto(name, QStringLiteral("total"));
    document->form()->grammarTreeView->setFocus(); // the end of editing follows
    QVERIFY(ModalAnswerer::texts().isEmpty());
    QVERIFY(rowNamed(document->treeModel(), QStringLiteral("file/total")).isValid());
    QCOMPARE(document->form()->grammarTreeView->currentIndex().data().toString(), QStringLiteral("total"));
    QTemporaryDir folder;
    auto reread = writeAndReread(document.get(), folder);
    QVERIFY(reread);
    QVERIFY(elementNamed(reread.get(), QStringLiteral("file/total")));
}

void CommonPanelTest::descriptionReachesTheCoreAndTheFile()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/label"));
    QVERIFY(document);
    QTextEdit *description = document->commonOptions().textEditDescription;
    description->setFocus();
    QTest::keyClicks(description, QStringLiteral("A name."));
    HSTRING text = nullptr;
    StructureElementQueryDescription(elementNamed(document.get(), QStringLiteral("file/label")), &text);
    QCOMPARE(coreText(text), QStringLiteral("A name."));
    // Another row shows its own description, the first comes back.
    selectRow(document.get(), QStringLiteral("file/count"));
    QCOMPARE(description->toPlainText(), QString());
    selectRow(document.get(), QStringLiteral("file/label"));
    QCOMPARE(description->toPlainText(), QStringLiteral("A name."));
    // Emptied: no description at all.
    description->selectAll();
    QTest::keyClick(description, Qt::Key_Backspace);
    StructureElementQueryDescription(elementNamed(document.get(), QStringLiteral("file/label")), &text);
    QVERIFY(!text);
    QTest::keyClicks(description, QStringLiteral("Kept."));
    QTemporaryDir folder;
    auto reread = writeAndReread(document.get(), folder);
    QVERIFY(reread);
    StructureElementQueryDescription(elementNamed(reread.get(), QStringLiteral("file/label")), &text);
    QCOMPARE(coreText(text), QStringLiteral("Kept."));
}

void CommonPanelTest::colourChosenOrCancelled_data()
{
    QTest::addColumn<QColor>("chosen");
    QTest::newRow("chosen") << QColor(0x12, 0x80, 0xF0);
    QTest::newRow("cancelled") << QColor();
}

void CommonPanelTest::colourChosenOrCancelled()
{
    QFETCH(QColor, chosen);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/magic"));
    QVERIFY(document);
    StructureElement *magic = elementNamed(document.get(), QStringLiteral("file/magic"));
    const QColor before = fillOf(magic);
    answerColourDialog(chosen);
    QTest::mouseClick(document->commonOptions().pushButtonFillColor, Qt::LeftButton);
    if (!chosen.isValid()) {
        QCOMPARE(fillOf(magic), before);
        QVERIFY(!document->isModified());
        return;
    }
    QCOMPARE(fillOf(magic).name(), chosen.name());
    QVERIFY(document->commonOptions().pushButtonFillColor->styleSheet().contains(chosen.name()));
    QTemporaryDir folder;
    auto reread = writeAndReread(document.get(), folder);
    QVERIFY(reread);
    QCOMPARE(fillOf(elementNamed(reread.get(), QStringLiteral("file/magic"))).name(), chosen.name());
}

void CommonPanelTest::derivedColourFollowsInheritance()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    const CommonOptionsWidgets &w = document->commonOptions();
    // Nothing to inherit from: the box cannot be checked.
    selectRow(document.get(), QStringLiteral("base/n"));
    QVERIFY(!w.checkBoxFillColorDerived->isEnabled());
    selectRow(document.get(), QStringLiteral("derived/n"));
    StructureElement *child = elementNamed(document.get(), QStringLiteral("derived/n"));
    bool derived = false;
    StructureElementQueryFillColorDerived(child, &derived);
    QVERIFY(derived);
    QVERIFY(w.checkBoxFillColorDerived->isEnabled());
    QVERIFY(w.checkBoxFillColorDerived->isChecked());
    QVERIFY(!w.pushButtonFillColor->isEnabled());
    // Own colour, then back to the parent's.
    w.checkBoxFillColorDerived->click();
    QVERIFY(w.pushButtonFillColor->isEnabled());
    answerColourDialog(QColor(Qt::red));
    QTest::mouseClick(w.pushButtonFillColor, Qt::LeftButton);
    StructureElementQueryFillColorDerived(child, &derived);
    QVERIFY(!derived);
    w.checkBoxFillColorDerived->click();
    StructureElementQueryFillColorDerived(child, &derived);
    QVERIFY(derived);
    QCOMPARE(fillOf(child), fillOf(elementNamed(document.get(), QStringLiteral("base/n"))));
}

void CommonPanelTest::changeFromAnotherThreadIsQueued()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/label"));
    QVERIFY(document);
    StructureElement *label = elementNamed(document.get(), QStringLiteral("file/label"));
    QTextEdit *description = document->commonOptions().textEditDescription;
    QLineEdit *name = document->commonOptions().lineEditName;
    // The GUI thread waits while the other thread changes the grammar, so
    // the two never touch it at once.
    std::thread worker([label] {
        QOstrixString text(QStringLiteral("From a mapping."));
        StructureElementSetDescription(label, text.coreString());
        QOstrixString newName(QStringLiteral("caption"));
        StructureElementSetName(label, newName.coreString());
    });
    worker.join();
    // Nothing was written into the widgets off the GUI thread...
    QCOMPARE(description->toPlainText(), QString());
    QCOMPARE(name->text(), QStringLiteral("label"));
    QVERIFY(!document->isModified());
    // ...the queued calls bring the change in.
    QTRY_COMPARE(description->toPlainText(), QStringLiteral("From a mapping."));
    QTRY_COMPARE(name->text(), QStringLiteral("caption"));
    QTRY_VERIFY(document->isModified());
    QVERIFY(rowNamed(document->treeModel(), QStringLiteral("file/caption")).isValid());
}

void CommonPanelTest::onlyTheAttachedItemWritesThePanel()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/label"));
    QVERIFY(document);
    QLineEdit *name = document->commonOptions().lineEditName;
    QTextEdit *description = document->commonOptions().textEditDescription;
    // A change of a row that is not the selected one leaves the panel alone
    // and still updates that row.
    StructureElement *count = elementNamed(document.get(), QStringLiteral("file/count"));
    QOstrixString newName(QStringLiteral("number"));
    QCOMPARE(StructureElementSetName(count, newName.coreString()), RC(RC_SUCCESS));
    QOstrixString text(QStringLiteral("Not for this page."));
    QCOMPARE(StructureElementSetDescription(count, text.coreString()), RC(RC_SUCCESS));
    QCOMPARE(name->text(), QStringLiteral("label"));
    QCOMPARE(description->toPlainText(), QString());
    QVERIFY(rowNamed(document->treeModel(), QStringLiteral("file/number")).isValid());
}

void CommonPanelTest::itemDetachesWhenDestroyed()
{
    auto document = openGrammar(fixture(QStringLiteral("pages.grammar")));
    QVERIFY(document);
    StructureElement *element = nullptr;
    QCOMPARE(StructureElementCreateReference(&element, elementNamed(document.get(), QStringLiteral("file/count"))),
             RC(RC_SUCCESS));
    {
        GrammarTreeModel model(document->grammar());
        GrammarTreeItem *item = model.createElementItem(element);
        QVERIFY(item);
        void *client = nullptr;
        StructureElementQueryClient(element, &client);
        QCOMPARE(client, static_cast<void *>(item));
    }
    // The item went with its model and took its callback along: a change of
    // the element reaches no freed item.
    void *client = nullptr;
    StructureElementQueryClient(element, &client);
    QCOMPARE(client, nullptr);
    QOstrixString text(QStringLiteral("after"));
    QCOMPARE(StructureElementSetDescription(element, text.coreString()), RC(RC_SUCCESS));
    StructureElementDestroy(element);
}

TRELLAN_APP_TEST_MAIN(CommonPanelTest)
#include "test_common_panel.moc"
