// The structure page: every field set through its widgets reaches the core
// structure and the written grammar file; the "derived" boxes follow the
// structure's inheritance; the candidate boxes are filled once per attach;
// an invalid count or alignment changes nothing and says why.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/StructureTreeItem.h"

#include <QCheckBox>
#include <QTextEdit>

namespace {

// Drives the structure page's widgets as a user would and compares what they show or store with
// what the core's own query functions report. A test opens its own document, makes a tree row
// current so that the page shows that structure, works the widgets, and then reads the structure
// back through the handle looked up here by name. The edited structure is read twice by the same
// check, once in memory and once after writing and rereading the grammar. The lookup gives null
// when the name isn't found or belongs to an item that is no structure.
HSTRUCTURE structureNamed(GrammarDocument *document, const QString &name)
{
    auto *item = qobject_cast<StructureTreeItem *>(itemNamed(document, name));
    return item ? item->structure() : nullptr;
}

// Returns an empty text when all twelve values match, otherwise a comma-separated list of the ones
// that don't, so a single run shows every mismatch instead of the first. The expected values are
// those entered in everyFieldReachesTheCoreAndTheFile; change the two together.
QString checkTail(HSTRUCTURE s)
{
    QStringList wrong;
    // The query results below aren't checked. These start values differ from the expected ones (0
    // against 16, 4, 2 and UINT64_MAX, false against true), so a number or flag that a query
    // leaves unwritten is reported as wrong.
    int64_t length = 0, alignment = 0;
    HSTRING lengthText = nullptr;
    uint64_t min = 0, max = 0;
    ORDER_TYPE order{};
    ENDIAN_TYPE endian{};
    SIGNED_TYPE signedType{};
    bool debug = false, disabled = false;
    HSTRING value = nullptr, description = nullptr;
    HSTRUCTURE parent = nullptr;
    StructureQueryLength(s, &length, &lengthText, nullptr, nullptr);
    StructureQueryAlignment(s, &alignment);
    StructureQueryRepeatMin(s, &min, nullptr, nullptr);
    StructureQueryRepeatMax(s, &max, nullptr, nullptr);
    StructureQueryOrder(s, &order);
    StructureQueryDefaultEndianness(s, &endian);
    StructureQueryDefaultSigned(s, &signedType);
    StructureQueryDebug(s, &debug);
    StructureQueryDisabled(s, &disabled);
    StructureQueryValueExpression(s, &value);
    StructureQueryDescription(s, &description);
    StructureQueryParent(s, &parent);
    HSTRING parentName = nullptr;
    if (parent)
        StructureQueryName(parent, &parentName);
    if (length != 16)
        wrong << QStringLiteral("length %1").arg(length);
    if (alignment != 4)
        wrong << QStringLiteral("alignment %1").arg(alignment);
    if (min != 2)
        wrong << QStringLiteral("min %1").arg(min);
    // The box entry "Unlimited" has to arrive in the core as this largest value.
    if (max != UINT64_MAX)
        wrong << QStringLiteral("max %1").arg(max);
    if (order != ORDER_VARIABLE)
        wrong << QStringLiteral("order");
    if (endian != ENDIAN_BIG)
        wrong << QStringLiteral("endianness");
    if (signedType != SIGNED_TYPE_SIGNED)
        wrong << QStringLiteral("signed");
    if (!debug)
        wrong << QStringLiteral("debug");
    // The page offers "enabled" while the core stores "disabled", so clearing the box must show up
    // here as true. The message uses the page's word.
    if (!disabled)
        wrong << QStringLiteral("enabled");
    if (coreText(value) != QStringLiteral("value"))
        wrong << QStringLiteral("value ") + coreText(value);
    if (coreText(description) != QStringLiteral("The tail."))
        wrong << QStringLiteral("description ") + coreText(description);
    if (coreText(parentName) != QStringLiteral("base"))
        wrong << QStringLiteral("extends ") + coreText(parentName);
    return wrong.join(QStringLiteral(", "));
}

} // namespace

// Qt Test runs the private slots by name: a slot ending in _data fills the table for the test of
// the same name, which then runs once per row.
class StructurePageTest : public QObject {
    Q_OBJECT
private slots:
    void everyFieldReachesTheCoreAndTheFile();
    void derivedBoxesFollowInheritance_data();
    void derivedBoxesFollowInheritance();
    void candidateBoxesAreFilledOnce();
    void lengthRemainingShowsEmpty();
    void invalidValueChangesNothingAndSaysWhy_data();
    void invalidValueChangesNothingAndSaysWhy();
};

// The order matters: the parent is chosen first, then the derived boxes are taken over, and only
// then are values entered. Afterwards the values are checked in the core, on the page and in the
// written file.
void StructurePageTest::everyFieldReachesTheCoreAndTheFile()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("tail"));
    QVERIFY(document);
    const OptionsStructureWidgets &w = document->structureOptions();
    QVERIFY(chooseInCombo(w.comboBoxExtends, QStringLiteral("base")));
    // Extending a structure makes its own values inherited: take them over.
    for (QCheckBox *box : {w.checkBoxLengthDerived, w.checkBoxAlignmentDerived, w.checkBoxElementOrderDerived,
                           w.checkBoxRepeatMinDerived, w.checkBoxRepeatMaxDerived, w.checkBoxValueDerived,
                           w.checkBoxEndiannessDerived, w.checkBoxSignedDerived, w.checkBoxDebugDerived})
        takeOver(box);
    // The encoding box is not among those taken over above, because checkTail doesn't look at the
    // encoding. A value added to checkTail needs its derived box in that loop.
    typeInto(w.lineEditLength, QStringLiteral("16"));
    typeInto(w.lineEditAlignment, QStringLiteral("4"));
    QVERIFY(chooseInCombo(w.comboBoxElementOrder, QStringLiteral("Variable")));
    // Either way of getting there counts: the entry could be chosen, or the box shows "2" although
    // choosing reported false.
    QVERIFY(chooseInCombo(w.comboBoxMin, QStringLiteral("2")) || w.comboBoxMin->currentText() == "2");
    QVERIFY(chooseInCombo(w.comboBoxMax, QStringLiteral("Unlimited")));
    typeInto(w.lineEditValue, QStringLiteral("value"));
    QVERIFY(chooseInCombo(w.comboBoxEndianness, QStringLiteral("Big")));
    QVERIFY(chooseInCombo(w.comboBoxSigned, QStringLiteral("Yes")));
    // A click toggles, so a box that is already checked must be left alone. The Enabled box below
    // is clicked without asking, which relies on "tail" being enabled at the start.
    if (!w.checkBoxDebug->isChecked())
        w.checkBoxDebug->click();
    w.checkBoxEnabled->click();
    QTextEdit *description = document->commonOptions().textEditDescription;
    // The keys are added to whatever the field holds, so the description has to be empty
    // beforehand. Focus stays in the field until the core is checked, so the text must get there
    // while it is typed, not when the field is left.
    description->setFocus();
    QTest::keyClicks(description, QStringLiteral("The tail."));

    HSTRUCTURE tail = structureNamed(document.get(), QStringLiteral("tail"));
    QString wrong = checkTail(tail);
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("in the core: ") + wrong));
    // Selecting it again shows what was stored.
    selectRow(document.get(), QStringLiteral("file"));
    // The detour over "file" makes the page show another structure in between; the texts compared
    // next are then loaded from the core and not merely what was typed.
    selectRow(document.get(), QStringLiteral("tail"));
    QCOMPARE(w.comboBoxMax->currentText(), QStringLiteral("Unlimited"));
    QCOMPARE(w.lineEditLength->text(), QStringLiteral("16"));

    // Declared before the reread document, so the folder is removed only after that document is
    // gone.
    QTemporaryDir folder;
    auto reread = writeAndReread(document.get(), folder);
    QVERIFY(reread);
    // Looked up again by name, since the handle from above belongs to the first document's
    // grammar.
    wrong = checkTail(structureNamed(reread.get(), QStringLiteral("tail")));
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("in the file: ") + wrong));
}

void StructurePageTest::derivedBoxesFollowInheritance_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("hasParent");
    QTest::newRow("no parent") << "base" << false;
    QTest::newRow("extends base") << "derived" << true;
}

void StructurePageTest::derivedBoxesFollowInheritance()
{
    QFETCH(QString, row);
    QFETCH(bool, hasParent);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), row);
    QVERIFY(document);
    HSTRUCTURE structure = structureNamed(document.get(), row);
    const OptionsStructureWidgets &w = document->structureOptions();
    // Each box is listed with the core query for the same value. The encoding box is included
    // here, which makes ten entries against the nine taken over in the first test.
    checkDerivedBoxes<HSTRUCTURE>(structure, hasParent,
                                  {
                                      {w.checkBoxLengthDerived, &StructureQueryLengthDerived, false},
                                      {w.checkBoxAlignmentDerived, &StructureQueryAlignmentDerived, false},
                                      {w.checkBoxElementOrderDerived, &StructureQueryOrderDerived, false},
                                      {w.checkBoxRepeatMinDerived, &StructureQueryRepeatMinDerived, false},
                                      {w.checkBoxRepeatMaxDerived, &StructureQueryRepeatMaxDerived, false},
                                      {w.checkBoxValueDerived, &StructureQueryValueExpressionDerived, false},
                                      {w.checkBoxEndiannessDerived, &StructureQueryDefaultEndiannessDerived, true},
                                      {w.checkBoxSignedDerived, &StructureQueryDefaultSignedDerived, true},
                                      {w.checkBoxEncodingDerived, &StructureQueryDefaultEncodingDerived, true},
                                      {w.checkBoxDebugDerived, &StructureQueryDebugDerived, true},
                                  });
    // A failed check inside the helper leaves only the helper, so the test has to ask and stop by
    // itself.
    if (QTest::currentTestFailed())
        return;
    if (hasParent) {
        // Inherited from base: length 8 and alignment 4, fields disabled.
        QCOMPARE(w.lineEditLength->text(), QStringLiteral("8"));
        QVERIFY(!w.lineEditLength->isEnabled());
        QCOMPARE(w.lineEditAlignment->text(), QStringLiteral("4"));
        QCOMPARE(w.comboBoxExtends->currentText(), QStringLiteral("base"));
    }
}

void StructurePageTest::candidateBoxesAreFilledOnce()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    const OptionsStructureWidgets &w = document->structureOptions();
    selectRow(document.get(), QStringLiteral("tail"));
    // The counts from the first visit are the measure for the second. If coming back added the
    // candidates again, a box with 3 entries would hold 6.
    const int extends = w.comboBoxExtends->count();
    const int consists = w.comboBoxConsists->count();
    const int encodings = w.comboBoxEncoding->count();
    selectRow(document.get(), QStringLiteral("file"));
    selectRow(document.get(), QStringLiteral("tail"));
    QCOMPARE(w.comboBoxExtends->count(), extends);
    QCOMPARE(w.comboBoxConsists->count(), consists);
    QCOMPARE(w.comboBoxEncoding->count(), encodings);
    // "<none>" and the other top-level structures that can be its parent.
    QCOMPARE(w.comboBoxExtends->itemText(0), QStringLiteral("<none>"));
    QVERIFY(w.comboBoxExtends->findText(QStringLiteral("tail")) < 0);
    QVERIFY(w.comboBoxExtends->findText(QStringLiteral("base")) > 0);
}

void StructurePageTest::lengthRemainingShowsEmpty()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    HSTRUCTURE tail = structureNamed(document.get(), QStringLiteral("tail"));
    // Set in the core before the row is selected, so the page meets the value when it loads the
    // structure. This length has no number to show, hence the empty field.
    QCOMPARE(StructureSetLength(tail, LENGTH_REMAINING, nullptr, LENGTH_UNIT_BYTES), RC(RC_SUCCESS));
    selectRow(document.get(), QStringLiteral("tail"));
    QCOMPARE(document->structureOptions().lineEditLength->text(), QString());
}

// The first column is a widget's object name and the last a fragment of the expected message, not
// the whole of it.
void StructurePageTest::invalidValueChangesNothingAndSaysWhy_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reason");
    QTest::newRow("alignment not a number") << "lineEditAlignment" << "four" << "whole number";
    QTest::newRow("negative alignment") << "lineEditAlignment" << "-2" << "whole number";
    QTest::newRow("negative minimum") << "comboBoxMin" << "-1" << "must not be negative";
    QTest::newRow("emptied maximum") << "comboBoxMax" << "" << "must not be empty";
}

void StructurePageTest::invalidValueChangesNothingAndSaysWhy()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("tail"));
    QVERIFY(document);
    // A combo box is reached through its inner line edit, so both kinds of field are typed into
    // alike. A box that isn't editable has none, and the check below stops the test.
    QLineEdit *edit = document->findChild<QLineEdit *>(field);
    if (!edit)
        if (auto *box = document->findChild<QComboBox *>(field))
            edit = box->lineEdit();
    QVERIFY(edit);
    const QString before = edit->text();
    // Emptied just before typing, so the reason found below can only come from this entry.
    ModalAnswerer::clear();
    typeInto(edit, typed);
    QVERIFY(!document->isModified());
    QCOMPARE(edit->text(), before);
    QVERIFY2(ModalAnswerer::texts().join(QLatin1Char('\n')).contains(reason),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
}

TRELLAN_APP_TEST_MAIN(StructurePageTest)
#include "test_structure_page.moc"
