// The repeat page of an element row: it shows the element's repeat bounds,
// commits a typed bound only when the field was edited, refuses an invalid
// one without touching the grammar, and the written grammar file holds what
// was typed.
#include "AppTestSupport.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/QOstrixString.h"

#include "grammarmgr.h"
#include "structurewriter.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTreeView>
#include <QtTest>

#include <memory>

namespace {

QString fixture(const QString &name) { return QStringLiteral(GRAMMAR_EDITOR_TEST_DATA "/") + name; }

std::unique_ptr<GrammarDocument> openGrammar(const QString &path)
{
    auto document = std::make_unique<GrammarDocument>(nullptr, HGRAMMAR(nullptr));
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString()))
        return nullptr;
    return document;
}

QModelIndex rowNamed(QAbstractItemModel *model, const QString &name, const QModelIndex &parent = QModelIndex())
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
        const QModelIndex below = rowNamed(model, name, index);
        if (below.isValid())
            return below;
    }
    return QModelIndex();
}

StructureElement *elementOf(GrammarDocument *document, const QString &name)
{
    const QModelIndex index = rowNamed(document->treeModel(), name);
    GrammarTreeItem *item = document->treeModel()->itemOf(index);
    return item ? item->coreHandle() : nullptr;
}

// Types the text into the field and ends the edit as the user does.
void typeInto(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

struct Bound {
    qint64 number = 0;
    QString text;
    bool derived = false;
};

Bound repeatMin(StructureElement *element)
{
    Bound bound;
    int64_t number = 0;
    HSTRING text = nullptr;
    StructureElementQueryRepeatMin(element, &number, &text, nullptr);
    StructureElementQueryRepeatMinDerived(element, &bound.derived);
    bound.number = number;
    bound.text = text ? QOstrixString(text).text() : QString();
    return bound;
}

Bound repeatMax(StructureElement *element)
{
    Bound bound;
    int64_t number = 0;
    HSTRING text = nullptr;
    StructureElementQueryRepeatMax(element, &number, &text, nullptr);
    StructureElementQueryRepeatMaxDerived(element, &bound.derived);
    bound.number = number;
    bound.text = text ? QOstrixString(text).text() : QString();
    return bound;
}

} // namespace

class ElementRepeatTest : public QObject {
    Q_OBJECT
private slots:
    void pageShowsTheElement();
    void typedBoundsReachTheCoreAndTheFile();
    void focusOutWithoutEditChangesNothing();
    void invalidBoundChangesNothingAndSaysWhy_data();
    void invalidBoundChangesNothingAndSaysWhy();
    void onlyTheAttachedItemWrites();
};

void ElementRepeatTest::pageShowsTheElement()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("link")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    QCOMPARE(w.lineEditRepeatMin->text(), QStringLiteral("0")); // repeatmin="0" in the file
    QCOMPARE(w.lineEditRepeatMax->text(), QStringLiteral("1"));
    QVERIFY(w.checkBoxEnabled->isChecked());
    QVERIFY(!w.lineEditRepeatMin->isModified());
}

void ElementRepeatTest::typedBoundsReachTheCoreAndTheFile()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    document->show();
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    typeInto(w.lineEditRepeatMin, QStringLiteral("2"));
    typeInto(w.lineEditRepeatMax, QStringLiteral("unlimited"));
    StructureElement *count = elementOf(document.get(), QStringLiteral("count"));
    QCOMPARE(repeatMin(count).number, qint64(2));
    QVERIFY(repeatMin(count).text.isEmpty());
    QCOMPARE(repeatMax(count).text, QStringLiteral("unlimited"));
    QVERIFY(document->isModified());
    w.checkBoxEnabled->click();
    bool disabled = false;
    StructureElementQueryDisabled(count, &disabled);
    QVERIFY(disabled);

    // Written and read back by the grammar reader.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("edited.grammar"));
    QOstrixString corePath(path);
    QCOMPARE(GrammarWriteToFile(document->grammar(), "1.17", corePath.coreString(), true), RC(RC_SUCCESS));
    auto reread = openGrammar(path);
    QVERIFY(reread);
    StructureElement *again = elementOf(reread.get(), QStringLiteral("count"));
    QVERIFY(again);
    QCOMPARE(repeatMin(again).number, qint64(2));
    QCOMPARE(repeatMax(again).text, QStringLiteral("unlimited"));
    StructureElementQueryDisabled(again, &disabled);
    QVERIFY(disabled);
}

void ElementRepeatTest::focusOutWithoutEditChangesNothing()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    document->show();
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    w.lineEditRepeatMin->setFocus();
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Return);
    emit w.lineEditRepeatMax->editingFinished();
    QVERIFY(!document->isModified());
    QCOMPARE(repeatMin(elementOf(document.get(), QStringLiteral("count"))).derived, false);
}

void ElementRepeatTest::invalidBoundChangesNothingAndSaysWhy_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("negative") << "-3" << "must not be negative";
    QTest::newRow("emptied") << "" << "must not be empty";
}

void ElementRepeatTest::invalidBoundChangesNothingAndSaysWhy()
{
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    document->show();
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    ModalAnswerer::clear();
    const OptionsRepeatWidgets &w = document->repeatOptions();
    w.lineEditRepeatMin->setFocus();
    w.lineEditRepeatMin->selectAll();
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Backspace);
    QTest::keyClicks(w.lineEditRepeatMin, typed);
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Return);
    QVERIFY(!document->isModified());
    QCOMPARE(repeatMin(elementOf(document.get(), QStringLiteral("count"))).number, qint64(1));
    QCOMPARE(w.lineEditRepeatMin->text(), QStringLiteral("1"));
    QVERIFY2(ModalAnswerer::texts().join(QLatin1Char('\n')).contains(reason),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
}

void ElementRepeatTest::onlyTheAttachedItemWrites()
{
    auto document = openGrammar(fixture(QStringLiteral("kinds.grammar")));
    QVERIFY(document);
    document->show();
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("label")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    typeInto(w.lineEditRepeatMin, QStringLiteral("5"));
    QCOMPARE(repeatMin(elementOf(document.get(), QStringLiteral("label"))).number, qint64(5));
    QCOMPARE(repeatMin(elementOf(document.get(), QStringLiteral("count"))).number, qint64(1));
}

TRELLAN_APP_TEST_MAIN(ElementRepeatTest)
#include "test_element_repeat.moc"
