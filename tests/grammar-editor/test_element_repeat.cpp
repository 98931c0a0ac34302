// The repeat page of an element row: it shows the element's repeat bounds,
// commits a typed bound only when the field was edited, refuses an invalid
// one without touching the grammar, and the written grammar file holds what
// was typed.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "grammarmgr.h"
#include "structurewriter.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTreeView>
#include <QtTest>

#include <memory>

namespace {

// Drives the repeat page through its own widgets and compares what they show with what the grammar
// core holds for the same element. Each test loads kinds.grammar into its own document and makes a
// row current before it touches the page, because the current row decides which element the page's
// fields belong to. The tests then type, click or send signals, and read the element back through
// repeatBound(). The round trip test also writes the grammar to a file and repeats the reading on
// a second document loaded from it.
struct Bound {
    qint64 number = 0;
    // Set when the bound is a word: "unlimited" is read back here, while a typed 2 leaves this
    // empty and sets the number.
    QString text;
    bool derived = false;
};

// Picks the maximum or the minimum pair of core queries. A query that writes nothing leaves the
// number at 0 and derived at false.
Bound repeatBound(StructureElement *element, bool maximum)
{
    Bound bound;
    // A separate int64_t is needed because qint64 is long long, which on some platforms is a
    // different type from int64_t, so the address of bound.number would not convert there.
    int64_t number = 0;
    HSTRING text = nullptr;
    // The conditional is used only for its calls. The last output is not wanted here, so null is
    // passed for it.
    maximum ? StructureElementQueryRepeatMax(element, &number, &text, nullptr)
            : StructureElementQueryRepeatMin(element, &number, &text, nullptr);
    maximum ? StructureElementQueryRepeatMaxDerived(element, &bound.derived)
            : StructureElementQueryRepeatMinDerived(element, &bound.derived);
    bound.number = number;
    bound.text = coreText(text);
    return bound;
}

} // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the test of the same name.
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
    // QLineEdit::setText() clears the modified flag, so filling the page must not look like
    // typing; otherwise merely leaving the field could commit a bound.
    QVERIFY(!w.lineEditRepeatMin->isModified());
}

void ElementRepeatTest::typedBoundsReachTheCoreAndTheFile()
{
    auto document = shownGrammar(QStringLiteral("kinds.grammar"));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    typeInto(w.lineEditRepeatMin, QStringLiteral("2"));
    typeInto(w.lineEditRepeatMax, QStringLiteral("unlimited"));
    StructureElement *count = elementNamed(document.get(), QStringLiteral("count"));
    QCOMPARE(repeatBound(count, false).number, qint64(2));
    // A numeric bound must not leave a word behind, so the text is checked along with the number.
    QVERIFY(repeatBound(count, false).text.isEmpty());
    QCOMPARE(repeatBound(count, true).text, QStringLiteral("unlimited"));
    QVERIFY(document->isModified());
    // The box says "enabled" while the core stores "disabled", so unticking it has to turn the
    // core's flag to true.
    w.checkBoxEnabled->click();
    bool disabled = false;
    StructureElementQueryDisabled(count, &disabled);
    QVERIFY(disabled);

    // Written and read back by the grammar reader.
    QTemporaryDir folder;
    // The temporary folder is removed when the test returns. The reread document is declared later
    // and so is destroyed first.
    const QString path = folder.filePath(QStringLiteral("edited.grammar"));
    QOstrixString corePath(path);
    QCOMPARE(GrammarWriteToFile(document->grammar(), "1.17", corePath.coreString(), true), RC(RC_SUCCESS));
    auto reread = openGrammar(path);
    QVERIFY(reread);
    StructureElement *again = elementNamed(reread.get(), QStringLiteral("count"));
    QVERIFY(again);
    QCOMPARE(repeatBound(again, false).number, qint64(2));
    QCOMPARE(repeatBound(again, true).text, QStringLiteral("unlimited"));
    StructureElementQueryDisabled(again, &disabled);
    QVERIFY(disabled);
}

void ElementRepeatTest::focusOutWithoutEditChangesNothing()
{
    auto document = shownGrammar(QStringLiteral("kinds.grammar"));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    w.lineEditRepeatMin->setFocus();
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Return);
    // Sends the signal a field gives when focus leaves it, without depending on real focus. The
    // minimum above gets the same signal through the Return key.
    emit w.lineEditRepeatMax->editingFinished();
    QVERIFY(!document->isModified());
    QCOMPARE(repeatBound(elementNamed(document.get(), QStringLiteral("count")), false).derived, false);
}

void ElementRepeatTest::invalidBoundChangesNothingAndSaysWhy_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("negative") << "-3" << "must not be negative";
    // keyClicks() with an empty string sends nothing, so this row commits the field just as
    // Backspace left it.
    QTest::newRow("emptied") << "" << "must not be empty";
}

void ElementRepeatTest::invalidBoundChangesNothingAndSaysWhy()
{
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    auto document = shownGrammar(QStringLiteral("kinds.grammar"));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    // The collected message texts are shared by all tests, so older ones are dropped before this
    // row looks for its reason.
    ModalAnswerer::clear();
    const OptionsRepeatWidgets &w = document->repeatOptions();
    w.lineEditRepeatMin->setFocus();
    w.lineEditRepeatMin->selectAll();
    // Clearing by key rather than by setText() marks the field as edited, which is what makes the
    // commit try the text at all.
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Backspace);
    QTest::keyClicks(w.lineEditRepeatMin, typed);
    QTest::keyClick(w.lineEditRepeatMin, Qt::Key_Return);
    QVERIFY(!document->isModified());
    QCOMPARE(repeatBound(elementNamed(document.get(), QStringLiteral("count")), false).number, qint64(1));
    // The field must go back to the stored bound: after a refused "-3" it shows 1 again.
    QCOMPARE(w.lineEditRepeatMin->text(), QStringLiteral("1"));
    QVERIFY2(ModalAnswerer::texts().join(QLatin1Char('\n')).contains(reason),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
}

// Both rows use the same line edit. If the item for "count" stayed connected after "label" became
// current, the typed 5 would land in both elements; "count" must keep its 1.
void ElementRepeatTest::onlyTheAttachedItemWrites()
{
    auto document = shownGrammar(QStringLiteral("kinds.grammar"));
    QVERIFY(document);
    QTreeView *view = document->form()->grammarTreeView;
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("count")));
    view->setCurrentIndex(rowNamed(view->model(), QStringLiteral("label")));
    const OptionsRepeatWidgets &w = document->repeatOptions();
    typeInto(w.lineEditRepeatMin, QStringLiteral("5"));
    QCOMPARE(repeatBound(elementNamed(document.get(), QStringLiteral("label")), false).number, qint64(5));
    QCOMPARE(repeatBound(elementNamed(document.get(), QStringLiteral("count")), false).number, qint64(1));
}

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included below, after
// the class is complete.
TRELLAN_APP_TEST_MAIN(ElementRepeatTest)
#include "test_element_repeat.moc"
