// Each element kind's page: every field set through its widgets reaches the
// core element and the grammar file written from it (read back by the
// grammar reader); the "derived" boxes follow the element's inheritance; an
// inherited script is copied before it is edited; a field left without an
// edit commits nothing; a value that cannot be used changes nothing and says
// why.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/OtherElementTreeItems.h"
#include "GrammarDocumentQT/StringElementTreeItem.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructureref.h"
#include "qoscript.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include <functional>

namespace {

using Edit = std::function<void(GrammarDocument *)>;
// Empty when the element holds what the edit set, else what differs.
using Check = std::function<QString(StructureElement *)>;

// One row of the table behind everyFieldReachesTheCoreAndTheFile. The edit works on the open
// document through its widgets; the check sees a bare element, because it runs twice: on the live
// document and on the one read back from the written file.
struct PageCase {
    const char *name;
    // Slash-separated path from the structure to the element, for example "file/count". It selects
    // the tree row and finds the element again in the reread grammar.
    const char *row;
    Edit edit;
    Check check;
};

// Checks join these results with +, so the sum is empty only when every part holds. Two failures
// run together, as in "signedendian". The text in what is built even when ok is true.
QString expect(bool ok, const QString &what) { return ok ? QString() : what; }

QString fixedValueName(StructureElement *element, int index)
{
    Value *value = nullptr;
    HSTRING name = nullptr;
    if (StructureElementQueryFixedValueByIndex(element, index, &value) || ValueQueryName(value, &name))
        return QStringLiteral("<none>");
    return coreText(name);
}

// Returns null when the element has no value at this index; the return code is dropped, so callers
// test the pointer before they query the value.
Value *fixedValue(StructureElement *element, int index)
{
    Value *value = nullptr;
    StructureElementQueryFixedValueByIndex(element, index, &value);
    return value;
}

// Built once on the first call and constant afterwards, so an index handed out by the _data
// function still names the same case when the test runs. A QVERIFY inside an edit leaves only that
// lambda; the test has to ask for the failure itself.
const QList<PageCase> &pageCases()
{
    static const QList<PageCase> cases = {
        {"number", "file/count",
         [](GrammarDocument *d) {
             const OptionsNumberWidgets &w = d->numberOptions();
             // Signedness and byte order come from the structure: take them over.
             takeOver(w.checkBoxNumberSignedDerived);
             // Both boxes are taken over before the combos below are used, since a field that
             // still inherits its value is not open to editing.
             takeOver(w.checkBoxNumberEndiannessDerived);
             QVERIFY(chooseInCombo(w.comboBoxNumberSigned, QStringLiteral("Yes")));
             QVERIFY(chooseInCombo(w.comboBoxNumberEndianness, QStringLiteral("Big")));
             QVERIFY(chooseInCombo(w.comboBoxNumberDisplay, QStringLiteral("Hexadecimal")));
             QVERIFY(chooseInCombo(w.comboBoxNumberLenSize, QStringLiteral("4")));
             // The range is read as decimal although the display is hexadecimal by now: "1000" has
             // to arrive as 1000, not as 4096.
             typeInto(w.lineEditNumberMinValue, QStringLiteral("-5"));
             typeInto(w.lineEditNumberMaxValue, QStringLiteral("1000"));
             // A click toggles the box, and the check expects true, so the fixture must start with
             // this box unchecked. The same holds for the other boxes the edits click.
             w.checkBoxNumberMustMatch->click();
             // Adding gives the empty table its row 0, which the next two lines fill: column 0 is
             // the name, column 1 the value. The value is typed without a prefix and read as
             // hexadecimal, so "ff" becomes 15 * 16 + 15 = 255.
             w.pushButtonNumberFixedValuesAdd->click();
             typeIntoCell(w.tableWidgetNumberFixedValues, 0, 0, QStringLiteral("top"));
             typeIntoCell(w.tableWidgetNumberFixedValues, 0, 1, QStringLiteral("ff"));
         },
         [](StructureElement *e) {
             SIGNED_TYPE signedType{};
             ENDIAN_TYPE endian{};
             NUMBER_DISPLAY_TYPE display{};
             // The queries' return codes are ignored. The numbers start at 0, the flag at false
             // and the pointers at null, none of which is an expected result, so a query that
             // fills nothing in still fails the check.
             int64_t length = 0, min = 0, max = 0;
             bool mustMatch = false;
             Value *minValue = nullptr, *maxValue = nullptr;
             StructureElementNumberQuerySigned(e, &signedType);
             StructureElementNumberQueryEndianess(e, &endian);
             StructureElementNumberQueryDisplay(e, &display);
             // Only the length itself matters here; the outputs that are not wanted are passed as
             // null.
             StructureElementNumberQueryLength(e, &length, nullptr, nullptr, nullptr);
             StructureElementQueryMinValue(e, &minValue);
             StructureElementQueryMaxValue(e, &maxValue);
             // An element without a minimum leaves the pointer null; min then stays 0 and is
             // reported as a difference instead of a null value being queried. The maximum and the
             // fixed value are guarded in the same way.
             if (minValue)
                 ValueQueryNumberSigned(minValue, &min);
             if (maxValue)
                 ValueQueryNumberSigned(maxValue, &max);
             StructureElementQueryMustMatch(e, &mustMatch);
             int64_t fixed = 0;
             if (Value *v = fixedValue(e, 0))
                 ValueQueryNumberSigned(v, &fixed);
             return expect(signedType == SIGNED_TYPE_SIGNED, "signed") + expect(endian == ENDIAN_BIG, "endian") +
                    expect(display == NUMBER_DISPLAY_HEX, "display") + expect(length == 4, "length") +
                    expect(min == -5, "min") + expect(max == 1000, "max") + expect(mustMatch, "must match") +
                    expect(fixedValueName(e, 0) == "top", "fixed name") + expect(fixed == 255, "fixed value");
         }},
        {"string", "file/label",
         [](GrammarDocument *d) {
             const OptionsStringWidgets &w = d->stringOptions();
             takeOver(w.checkBoxStringEncodingDerived);
             // The string type decides which of the two fields is open: with a delimiter the
             // length is disabled and the delimiter enabled. The type must therefore be chosen
             // before the delimiter is typed.
             QVERIFY(chooseInCombo(w.comboBoxStringType, QStringLiteral("Delimiter terminated")));
             QVERIFY(!w.lineEditStringLength->isEnabled());
             QVERIFY(w.lineEditStringDelimiter->isEnabled());
             // One ISO-8859-1 character: one byte, shown back unchanged.
             typeInto(w.lineEditStringDelimiter, QString(QChar(0xE9)));
             // Chosen after the delimiter on purpose of the check below: the delimiter must stay
             // the single byte E9 and must not turn into C3 A9, the UTF-8 form of the same
             // character.
             QVERIFY(chooseInCombo(w.comboBoxStringEncoding, QStringLiteral("UTF-8")));
             w.checkBoxStringFixedMustMatch->click();
             w.pushButtonStringFixedAdd->click();
             typeIntoCell(w.tableWidgetStringFixed, 0, 0, QStringLiteral("greeting"));
             typeIntoCell(w.tableWidgetStringFixed, 0, 1, QStringLiteral("hello"));
         },
         [](StructureElement *e) {
             STRING_LENGTH_TYPE type{};
             const GROW_ARRAY64 *delimiter = nullptr;
             const char *encoding = nullptr;
             bool mustMatch = false;
             HSTRING text = nullptr;
             StructureElementStringQueryType(e, &type);
             StructureElementStringQueryDelimiter(e, &delimiter);
             StructureElementStringQueryEncoding(e, &encoding);
             StructureElementQueryMustMatch(e, &mustMatch);
             if (Value *v = fixedValue(e, 0))
                 ValueQueryString(v, &text);
             // The bytes are taken with their count, not as a C string, so a zero byte would not
             // cut them short. No delimiter gives an empty array, which fails the comparison.
             const QByteArray bytes = delimiter ? QByteArray(static_cast<const char *>(delimiter->items),
                                                             int(delimiter->count))
                                                : QByteArray();
             // The delimiter goes into the message as hex digits, so a byte that cannot be printed
             // is still readable in the test log.
             return expect(type == STRING_LENGTH_DELIMITER_TERMINATED, "type") +
                    expect(bytes == QByteArray("\xE9"), "delimiter " + bytes.toHex()) +
                    expect(QString::fromLatin1(encoding) == "UTF-8", QString("encoding ") + encoding) +
                    expect(mustMatch, "must match") + expect(fixedValueName(e, 0) == "greeting", "fixed name") +
                    expect(coreText(text) == "hello", "fixed text");
         }},
        {"binary", "file/magic",
         [](GrammarDocument *d) {
             const OptionsBinaryWidgets &w = d->binaryOptions();
             // This entry stores no number of bytes but the special value LENGTH_REMAINING, which
             // the check looks for in the ordinary length.
             QVERIFY(chooseInCombo(w.comboBoxBinaryLength, QStringLiteral("Remaining")));
             w.checkBoxBinaryFixedValuesMustMatch->click();
             w.pushButtonBinaryFixedValuesAdd->click();
             typeIntoCell(w.tableWidgetBinaryFixedValues, 0, 0, QStringLiteral("sig"));
             // Two hexadecimal bytes separated by a space: the check expects exactly 0A and FF,
             // without the space.
             typeIntoCell(w.tableWidgetBinaryFixedValues, 0, 1, QStringLiteral("0a ff"));
         },
         [](StructureElement *e) {
             int64_t length = 0;
             bool mustMatch = false;
             const uint8_t *bytes = nullptr;
             uint64_t count = 0;
             StructureElementQueryLength(e, &length, nullptr, nullptr);
             StructureElementQueryMustMatch(e, &mustMatch);
             if (Value *v = fixedValue(e, 0))
                 ValueQueryBinary(v, &bytes, &count);
             const QByteArray stored = bytes ? QByteArray(reinterpret_cast<const char *>(bytes), int(count))
                                             : QByteArray();
             // The expected bytes carry an explicit length of 2, and the stored ones are listed in
             // hex when they differ.
             return expect(length == LENGTH_REMAINING, "length") + expect(mustMatch, "must match") +
                    expect(fixedValueName(e, 0) == "sig", "fixed name") +
                    expect(stored == QByteArray("\x0a\xff", 2), "fixed bytes " + stored.toHex());
         }},
        {"custom", "file/custom",
         [](GrammarDocument *d) {
             const OptionsCustomWidgets &w = d->customOptions();
             // The number must be kept in the chosen unit: 12 with bits stays 12 and is not
             // rounded or converted to bytes, where it would be one and a half.
             QVERIFY(chooseInCombo(w.comboBoxLengthUnit, QStringLiteral("Bits")));
             typeInto(w.lineEditLength, QStringLiteral("12"), false);
         },
         [](StructureElement *e) {
             int64_t length = 0;
             LENGTH_UNIT unit{};
             StructureElementQueryLength(e, &length, nullptr, &unit);
             return expect(length == 12, QString("length %1").arg(length)) + expect(unit == LENGTH_UNIT_BITS, "unit");
         }},
        {"script", "file/computed",
         [](GrammarDocument *d) {
             const OptionsScriptWidgets &w = d->scriptOptions();
             QVERIFY(chooseInCombo(w.comboBoxScriptLanguage, QStringLiteral("Python")));
             w.textEditScriptDescription->setFocus();
             // With everything selected, the first key typed replaces the old source, so the
             // result does not depend on what the fixture holds.
             w.textEditScriptDescription->selectAll();
             QTest::keyClicks(w.textEditScriptDescription, QStringLiteral("x = 1"));
         },
         [](StructureElement *e) {
             SCRIPT_LANGUAGE language{};
             HSTRING source = nullptr;
             StructureElementScriptQueryLanguage(e, &language);
             StructureElementScriptQuerySource(e, &source);
             // Trimmed, so that white space around the source, in memory or after the trip through
             // the file, does not count as a difference.
             return expect(language == SCRIPT_LANGUAGE_PYTHON, "language") +
                    expect(coreText(source).trimmed() == "x = 1", "source " + coreText(source));
         }},
        {"grammar reference", "file/nested",
         [](GrammarDocument *d) {
             const OptionsGrammarRefWidgets &w = d->grammarRefOptions();
             typeInto(w.lineEditGrammarRefFileName, QStringLiteral("zip.grammar"));
             typeInto(w.lineEditGrammarRefExtension, QStringLiteral("zip"));
             // Emptied: no type identifier at all.
             typeInto(w.lineEditGrammarRefUTI, QString());
         },
         [](StructureElement *e) {
             // The identifier must come back as null. An empty but present string would fail, so
             // the check tells "no identifier" from "an identifier without characters".
             HSTRING fileName = nullptr, extension = nullptr, uti = nullptr;
             StructureElementGrammarRefQueryFileName(e, &fileName);
             StructureElementGrammarRefQueryFileExtension(e, &extension);
             StructureElementGrammarRefQueryUTI(e, &uti);
             return expect(coreText(fileName) == "zip.grammar", "file name") +
                    expect(coreText(extension) == "zip", "extension") + expect(uti == nullptr, "uti " + coreText(uti));
         }},
        {"structure reference", "file/link",
         [](GrammarDocument *d) { QVERIFY(chooseInCombo(d->structRefOptions().comboBoxStructure, "base")); },
         [](StructureElement *e) {
             // The reference is compared by the structure's name, which means the same in the live
             // grammar and in the reread one.
             HSTRING name = nullptr;
             StructureElementStructureRefQueryStructureName(e, &name);
             return expect(coreText(name) == "base", "structure " + coreText(name));
         }},
        {"offset", "file/where",
         [](GrammarDocument *d) {
             const OptionsOffsetWidgets &w = d->offsetOptions();
             // Only the byte order is taken over here; the other fields of this page are set
             // without touching a derived box.
             takeOver(w.checkBoxEndiannessDerived);
             QVERIFY(chooseInCombo(w.comboBoxOffsetLenSize, QStringLiteral("2")));
             QVERIFY(chooseInCombo(w.comboBoxOffsetEndianness, QStringLiteral("Big")));
             QVERIFY(chooseInCombo(w.comboBoxOffsetStructure, QStringLiteral("base")));
             // The offset counts from another element of the same structure, "count", and not from
             // one in the structure it points to.
             QVERIFY(chooseInCombo(w.comboBoxOffsetRelativeTo, QStringLiteral("count")));
             typeInto(w.lineEditOffsetAdditional, QStringLiteral("3"));
             QVERIFY(chooseInCombo(w.comboBoxOffsetDisplay, QStringLiteral("Hexadecimal")));
             w.checkBoxOffsetFollowNULLRef->click();
         },
         [](StructureElement *e) {
             int64_t length = 0, additional = 0;
             ENDIAN_TYPE endian{};
             HSTRING referenced = nullptr;
             // The core gives this one back as an element and not as a name. The reread grammar
             // has elements of its own, so the check compares the element's name and not its
             // address. Without an element the name stays null and the check fails.
             StructureElement *relative = nullptr;
             HSTRING relativeName = nullptr;
             NUMBER_DISPLAY_TYPE display{};
             bool follow = false;
             StructureElementOffsetQueryLength(e, &length, nullptr, nullptr, nullptr);
             StructureElementOffsetQueryEndianess(e, &endian);
             StructureElementOffsetQueryReferencedStructureName(e, &referenced);
             StructureElementOffsetQueryRelativeTo(e, &relative);
             if (relative)
                 StructureElementQueryName(relative, &relativeName);
             StructureElementOffsetQueryAdditional(e, &additional, nullptr, nullptr);
             StructureElementOffsetQueryDisplay(e, &display);
             StructureElementOffsetQueryFollowNullReference(e, &follow);
             return expect(length == 2, QString("length %1").arg(length)) + expect(endian == ENDIAN_BIG, "endian") +
                    expect(coreText(referenced) == "base", "structure " + coreText(referenced)) +
                    expect(coreText(relativeName) == "count", "relative to") +
                    expect(additional == 3, "additional") + expect(display == NUMBER_DISPLAY_HEX, "display") +
                    expect(follow, "follow null");
         }},
    };
    return cases;
}

} // namespace

// Tests of the option pages against the pages.grammar fixture. Each test that needs a document
// opens its own, so an edit made in one test or data row is not seen by the next.
class ElementPagesTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds the table of a test by its name: the slot with the _data suffix runs first,
    // then the test runs once for each row added there.
    void everyFieldReachesTheCoreAndTheFile_data();
    void everyFieldReachesTheCoreAndTheFile();
    void derivedBoxesFollowInheritance_data();
    void derivedBoxesFollowInheritance();
    void inheritedScriptIsCopiedBeforeEditing();
    void focusOutWithoutEditCommitsNothing_data();
    void focusOutWithoutEditCommitsNothing();
    void invalidValueChangesNothingAndSaysWhy_data();
    void invalidValueChangesNothingAndSaysWhy();
    void delimiterShowsAndCommitsWithOneCodec();
    void chosenGrammarFileIsStoredByPlace();
};

void ElementPagesTest::everyFieldReachesTheCoreAndTheFile_data()
{
    // The column holds just the index into pageCases(), so PageCase with its two functions need
    // not be known to Qt's meta type system.
    QTest::addColumn<int>("caseIndex");
    for (int i = 0; i < pageCases().size(); ++i)
        QTest::newRow(pageCases()[i].name) << i;
}

// Selects the case's row, edits it through the widgets, then runs the same check on the live
// element and on the element reread from the written file. The prefix of the message tells which
// of the two went wrong.
void ElementPagesTest::everyFieldReachesTheCoreAndTheFile()
{
    QFETCH(int, caseIndex);
    const PageCase &c = pageCases()[caseIndex];
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    // The edits move the keyboard focus between widgets, so the window has to be on screen before
    // they start.
    QVERIFY(QTest::qWaitForWindowExposed(document.get()));
    selectRow(document.get(), QString::fromLatin1(c.row));
    c.edit(document.get());
    // A failed QVERIFY in the edit has returned from the lambda only. Without this test the
    // function would go on and report follow-up differences that hide the first cause.
    if (QTest::currentTestFailed())
        return;
    const QString live = c.check(elementNamed(document.get(), QString::fromLatin1(c.row)));
    QVERIFY2(live.isEmpty(), qPrintable(QStringLiteral("in the core: ") + live));
    QVERIFY(document->isModified());

    // Declared before the reread document, so it is destroyed after it: the folder still exists
    // for as long as that document is in use.
    QTemporaryDir folder;
    auto reread = writeAndReread(document.get(), folder);
    QVERIFY(reread);
    const QString written = c.check(elementNamed(reread.get(), QString::fromLatin1(c.row)));
    QVERIFY2(written.isEmpty(), qPrintable(QStringLiteral("in the file: ") + written));
}

void ElementPagesTest::derivedBoxesFollowInheritance_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("hasParent");
    QTest::newRow("own element") << "base/n" << false;
    QTest::newRow("inherited element") << "derived/n" << true;
}

void ElementPagesTest::derivedBoxesFollowInheritance()
{
    QFETCH(QString, row);
    QFETCH(bool, hasParent);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), row);
    QVERIFY(document);
    StructureElement *element = elementNamed(document.get(), row);
    QVERIFY(element);
    StructureElement *parent = nullptr;
    StructureElementQueryParent(element, &parent);
    // Makes sure the fixture has the inheritance the data row claims; otherwise the box checks
    // below would test the wrong situation.
    QCOMPARE(parent != nullptr, hasParent);

    const OptionsNumberWidgets &w = document->numberOptions();
    // A number row is served by two groups of widgets: its own page and the repeat options. The
    // table below covers boxes from both.
    const OptionsRepeatWidgets &r = document->repeatOptions();
    // Each entry pairs a box with the core query that says whether its value is derived. The last
    // flag is true for byte order and signedness alone, the two values that an element also takes
    // from its structure and not just from a parent element.
    checkDerivedBoxes<StructureElement *>(
        element, hasParent,
        {
            {w.checkBoxNumberTypeDerived, &StructureElementNumberQueryTypeDerived, false},
            {w.checkBoxNumberLengthDerived, &StructureElementNumberQueryLengthDerived, false},
            {w.checkBoxNumberEndiannessDerived, &StructureElementNumberQueryEndianessDerived, true},
            {w.checkBoxNumberSignedDerived, &StructureElementNumberQuerySignedDerived, true},
            {w.checkBoxNumberDisplayDerived, &StructureElementNumberQueryDisplayDerived, false},
            {w.checkBoxNumberMinDerived, &StructureElementQueryMinValueDerived, false},
            {w.checkBoxNumberMaxDerived, &StructureElementQueryMaxValueDerived, false},
            {w.checkBoxNumberFixedDerived, &StructureElementQueryFixedValuesDerived, false},
            {r.checkBoxMinDerived, &StructureElementQueryRepeatMinDerived, false},
            {r.checkBoxMaxDerived, &StructureElementQueryRepeatMaxDerived, false},
        });
    // The helper's failures return from the helper only, so they have to be looked up here before
    // the test goes on.
    if (QTest::currentTestFailed())
        return;
    // The inherited display shows the parent's radix, its box disabled.
    if (hasParent) {
        QCOMPARE(w.comboBoxNumberDisplay->currentText(), QStringLiteral("Hexadecimal"));
        QVERIFY(!w.comboBoxNumberDisplay->isEnabled());
        // The field shows the effective value: the 1 is the parent's minimum, displayed although
        // the child has set none itself.
        QCOMPARE(w.lineEditNumberMinValue->text(), QStringLiteral("1"));
        // Taking the display over: the element now has its own.
        w.checkBoxNumberDisplayDerived->click();
        // Starts as true, the opposite of what is expected, so a query that writes nothing cannot
        // pass for success.
        bool derived = true;
        StructureElementNumberQueryDisplayDerived(element, &derived);
        QVERIFY(!derived);
        QVERIFY(w.comboBoxNumberDisplay->isEnabled());
    }
}

// Typing into an inherited script must give the child a script of its own. The test sets a script
// on the base element, edits the child's through the page, then reads both back.
void ElementPagesTest::inheritedScriptIsCopiedBeforeEditing()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"));
    QVERIFY(document);
    // The base element's script, inherited by the derived structure's.
    StructureElement *baseScript = elementNamed(document.get(), QStringLiteral("base/sc"));
    // The script is set through the core before the child's row is selected, so the page is filled
    // with the inherited source when it first appears.
    Script *script = nullptr;
    QCOMPARE(ScriptCreate(&script), RC(RC_SUCCESS));
    QOstrixString source(QStringLiteral("return 1"));
    ScriptSetSource(script, source.coreString());
    ScriptSetLanguage(script, SCRIPT_LANGUAGE_LUA);
    QCOMPARE(StructureElementScriptSetScript(baseScript, script), RC(RC_SUCCESS));
    // Gives up the test's own handle. The source is still read through both elements further down,
    // so they must not depend on this handle.
    ScriptDestroy(script);
    StructureElement *child = elementNamed(document.get(), QStringLiteral("derived/sc"));
    QVERIFY(child);
    bool derived = false;
    StructureElementScriptQueryScriptDerived(child, &derived);
    QVERIFY(derived);

    selectRow(document.get(), QStringLiteral("derived/sc"));
    QTextEdit *editor = document->scriptOptions().textEditScriptDescription;
    QCOMPARE(editor->toPlainText(), QStringLiteral("return 1"));
    editor->setFocus();
    // Puts the cursor behind the last character, so the typed 0 turns "return 1" into "return 10"
    // and does not land in front of it.
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral("0"));

    HSTRING text = nullptr;
    StructureElementScriptQuerySource(child, &text);
    QCOMPARE(coreText(text), QStringLiteral("return 10"));
    // This is what shows the copy: had the edit gone into the shared script, the base element
    // would now read "return 10" as well.
    StructureElementScriptQuerySource(baseScript, &text);
    QCOMPARE(coreText(text), QStringLiteral("return 1"));
    StructureElementScriptQueryScriptDerived(child, &derived);
    QVERIFY(!derived);
    // The copy keeps the language it inherited.
    SCRIPT_LANGUAGE language{};
    // Only the text was edited, so Lua can come from nowhere but the inherited script; a copy of
    // the source alone would lose it.
    StructureElementScriptQueryLanguage(child, &language);
    QCOMPARE(language, SCRIPT_LANGUAGE_LUA);
}

void ElementPagesTest::focusOutWithoutEditCommitsNothing_data()
{
    QTest::addColumn<QString>("row");
    // Object name of the line edit in the form, looked up with findChild. A renamed widget gives
    // null and fails the test instead of skipping the row.
    QTest::addColumn<QString>("field");
    QTest::newRow("number minimum") << "file/count" << "lineEditNumberMinValue";
    QTest::newRow("string length") << "file/label" << "lineEditStringLength";
    QTest::newRow("offset additional") << "file/where" << "lineEditOffsetAdditional";
    QTest::newRow("grammar file name") << "file/nested" << "lineEditGrammarRefFileName";
    QTest::newRow("name") << "file/count" << "lineEditName";
}

void ElementPagesTest::focusOutWithoutEditCommitsNothing()
{
    QFETCH(QString, row);
    QFETCH(QString, field);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), row);
    QVERIFY(document);
    auto *edit = document->findChild<QLineEdit *>(field);
    QVERIFY(edit);
    edit->setFocus();
    // Return ends the editing although the text is unchanged, and moving the focus away afterwards
    // is the second way to end it. Neither may write the value back, or merely passing through a
    // field would mark the document as modified.
    QTest::keyClick(edit, Qt::Key_Return);
    document->form()->grammarTreeView->setFocus();
    QVERIFY(!document->isModified());
}

void ElementPagesTest::invalidValueChangesNothingAndSaysWhy_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    // A part of the message the user must see, not the whole of it, so the rest of the wording may
    // change without breaking the row.
    QTest::addColumn<QString>("reason");
    QTest::newRow("minimum not a number") << "file/count" << "lineEditNumberMinValue" << "abc" << "not a";
    QTest::newRow("string length emptied") << "file/label" << "lineEditStringLength" << "" << "must not be empty";
    // Zero is a valid number and still refused: it has a reason of its own, apart from the one for
    // an empty field.
    QTest::newRow("string length zero") << "file/label" << "lineEditStringLength" << "0" << "greater than 0";
    QTest::newRow("name emptied") << "file/count" << "lineEditName" << "" << "must not be empty";
    // "label" is another element of the structure "file", so the rename of "count" would give two
    // siblings the same name.
    QTest::newRow("name of a sibling") << "file/count" << "lineEditName" << "label" << "already used";
}

void ElementPagesTest::invalidValueChangesNothingAndSaysWhy()
{
    QFETCH(QString, row);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    auto document = shownGrammar(QStringLiteral("pages.grammar"), row);
    QVERIFY(document);
    auto *edit = document->findChild<QLineEdit *>(field);
    QVERIFY(edit);
    // Taken before typing, because a refused value must also leave the field: it goes back to this
    // text.
    const QString before = edit->text();
    // Drops messages left from earlier, so that the reason found below can only come from this
    // edit.
    ModalAnswerer::clear();
    typeInto(edit, typed);
    QVERIFY(!document->isModified());
    QCOMPARE(edit->text(), before);
    QVERIFY2(ModalAnswerer::texts().join(QLatin1Char('\n')).contains(reason),
             qPrintable(ModalAnswerer::texts().join(QLatin1Char('\n'))));
    // The last part of the path is the old name, "count" for "file/count". The tree must still
    // show it and still have the same row selected, which matters most for the refused renames.
    QCOMPARE(document->form()->grammarTreeView->currentIndex().data().toString(), row.section(QLatin1Char('/'), -1));
}

// Text made from bytes must turn back into the same bytes; otherwise showing a delimiter and
// committing it again would change it. No document is needed, as both conversions are static.
void ElementPagesTest::delimiterShowsAndCommitsWithOneCodec()
{
    const struct {
        // Bytes beyond plain text on purpose of the round trip: a zero byte, which needs the
        // explicit length 2 to be part of the array, a line end, and FF, the highest value a byte
        // can have.
        QByteArray bytes;
    } cases[] = {{QByteArray(";")}, {QByteArray("\xE9\x00", 2)}, {QByteArray("\r\n")}, {QByteArray("\xFF")}};
    for (const auto &c : cases) {
        QByteArray back;
        QVERIFY(StringElementTreeItem::delimiterBytes(StringElementTreeItem::delimiterText(c.bytes), &back));
        QCOMPARE(back, c.bytes);
    }
    QByteArray refused;
    // U+20AC lies above FF and so has no single byte in ISO-8859-1. The conversion must say so by
    // returning false and not store a substitute.
    QVERIFY(!StringElementTreeItem::delimiterBytes(QString(QChar(0x20AC)), &refused));
}

// What is stored depends on where the chosen file lies. The item's method is called directly, so
// no file dialog has to be answered.
void ElementPagesTest::chosenGrammarFileIsStoredByPlace()
{
    auto document = shownGrammar(QStringLiteral("pages.grammar"), QStringLiteral("file/nested"));
    QVERIFY(document);
    // chooseGrammarFile belongs to this item class, so the cast also confirms that the row has the
    // right kind of item.
    auto *item = qobject_cast<GrammarRefElementTreeItem *>(itemNamed(document.get(), QStringLiteral("file/nested")));
    QVERIFY(item);
    StructureElement *element = item->coreHandle();
    HSTRING stored = nullptr;
    // Inside the grammar folder: the file name alone.
    QVERIFY(QDir().mkpath(GrammarManager::grammarsFolder().absolutePath()));
    // The test does not create this file; its place in the grammars folder is enough for the name
    // to be stored without the path.
    item->chooseGrammarFile(GrammarManager::grammarsFolder().absoluteFilePath(QStringLiteral("png.grammar")));
    StructureElementGrammarRefQueryFileName(element, &stored);
    QCOMPARE(coreText(stored), QStringLiteral("png.grammar"));
    // The page has to follow as well: the field shows the stored name although nothing was typed
    // into it.
    QCOMPARE(document->grammarRefOptions().lineEditGrammarRefFileName->text(), QStringLiteral("png.grammar"));
    // Elsewhere: the canonical path.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("other.grammar"));
    // The file has to exist before it is chosen: canonicalFilePath gives an empty string for a
    // path that does not exist.
    writeFile(path, QByteArray("<tgrm/>"));
    // The extra "/./" makes the chosen path differ from the canonical one, so storing it just as
    // given would fail the comparison.
    item->chooseGrammarFile(folder.path() + QStringLiteral("/./other.grammar"));
    StructureElementGrammarRefQueryFileName(element, &stored);
    // The expected path is made canonical too, since the temporary folder itself may be reached
    // through a symbolic link.
    QCOMPARE(coreText(stored), QFileInfo(path).canonicalFilePath());
}

TRELLAN_APP_TEST_MAIN(ElementPagesTest)
#include "test_element_pages.moc"
