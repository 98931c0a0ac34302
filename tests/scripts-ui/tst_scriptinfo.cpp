// The script information dialog: new scripts from the samples, the type
// fixed or chosen, editing an existing script, Cancel, the type table.
#include "AppTestSupport.h"
#include "scriptsuitest.h"

#include "Helpers/QOstrixString.h"
#include "ScriptEditor/ScriptInfo.h"
#include "ui_ScriptInfo.h"

#include "scripts.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Short form for comparisons with the core's strings. Inside typeTable the fetched column of the
// same name hides it.
QString text(HSTRING string) { return QOstrixString(string); }

// Reads the source from the script itself and not from the dialog, so the tests see what was
// really stored.
QString sourceOf(HSCRIPT script)
{
    HSTRING source = nullptr;
    ScriptQuerySource(script, &source);
    return text(source);
}
} // namespace

// The tests drive the dialog as the editor does: set the script, the new flag and the type, open
// it, fill the form, then click a button. The result is read from the core script and from the two
// signals, one for added and one for edited scripts.
class ScriptInfoTest : public QObject
{
    Q_OBJECT
private slots:
    // The dialog takes the source of a new script from an embedded sample, so the resources have
    // to be there before the first OK.
    void initTestCase() { initScriptEditorResources(); }

    // The index is the row in the type box, and the texts are in alphabetical order. A new type in
    // the middle therefore moves the indexes after it.
    void typeTable_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << int(SCRIPT_TYPE_DATA_TYPE) << "Data Type";
        QTest::newRow("1") << 1 << int(SCRIPT_TYPE_FILE) << "File";
        QTest::newRow("2") << 2 << int(SCRIPT_TYPE_GENERIC) << "Generic";
        QTest::newRow("3") << 3 << int(SCRIPT_TYPE_GRAMMAR) << "Grammar";
        QTest::newRow("4") << 4 << int(SCRIPT_TYPE_PROCESS_RESULTS) << "Process Results";
        QTest::newRow("5") << 5 << int(SCRIPT_TYPE_SELECTION) << "Selection";
    }

    // Checks each row three ways: index to type, type to index, and the text the box really shows
    // there. A box filled in another order than the table would store the wrong type, and this
    // catches it.
    void typeTable()
    {
        QFETCH(int, index);
        QFETCH(int, type);
        QFETCH(QString, text);
        QCOMPARE(int(ScriptInfo::typeForIndex(index)), type);
        QCOMPARE(ScriptInfo::typeIndex(SCRIPT_TYPE(type)), index);
        ScriptInfo dialog(nullptr, nullptr);
        QCOMPARE(dialog.form()->typeComboBox->itemText(index), text);
    }

    void typeTableOutside()
    {
        // For an index outside 0 to 5 the answer is 0, the value that setScriptType takes as no
        // fixed type.
        QCOMPARE(int(ScriptInfo::typeForIndex(6)), 0);
        QCOMPARE(int(ScriptInfo::typeForIndex(-1)), 0);
        // An unlisted type also gives 0, but as an index that is the row of Data Type. The result
        // alone can't tell the two cases apart.
        QCOMPARE(ScriptInfo::typeIndex(SCRIPT_TYPE_ELEMENT), 0);
        // With a type or a language that has no sample the path is empty, so a caller can test for
        // that before opening a file.
        QVERIFY(ScriptInfo::samplePath(SCRIPT_TYPE_ELEMENT, SCRIPT_LANGUAGE_LUA).isEmpty());
        QVERIFY(ScriptInfo::samplePath(SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_BINARY_TEMPLATE).isEmpty());
    }

    // A new Lua Selection script: the sample's source; name, type and
    // description from the dialog.
    void newScript()
    {
        CapturedMessages messages;
        ScriptInfo dialog(messages.log(), nullptr);
        QSignalSpy added(&dialog, &ScriptInfo::sigScriptAdded);
        // Not a real grammar: the test only checks that the dialog hands the same pointer back in
        // its signal. Nothing here may use it as an object.
        HGRAMMAR grammar = reinterpret_cast<HGRAMMAR>(quintptr(0x1234));
        dialog.setGrammar(grammar);
        dialog.setScript(nullptr);
        dialog.setNewScript(true);
        // Type 0 leaves the choice to the user, so the type box has to be enabled when the dialog
        // opens.
        dialog.setScriptType(SCRIPT_TYPE(0));
        dialog.open();
        QVERIFY(dialog.form()->typeComboBox->isEnabled());
        QCOMPARE(dialog.form()->typeComboBox->currentText(), QStringLiteral("Data Type"));
        QCOMPARE(dialog.form()->languageComboBox->currentText(), QStringLiteral("Python"));
        // The second condition is for runs in which no window becomes active; then no widget has
        // the focus at all.
        QVERIFY(dialog.form()->nameLineEdit->hasFocus() || QApplication::focusWidget() == nullptr);
        dialog.form()->nameLineEdit->setText(QStringLiteral("Mine"));
        dialog.form()->languageComboBox->setCurrentText(QStringLiteral("Lua"));
        dialog.form()->typeComboBox->setCurrentText(QStringLiteral("Selection"));
        dialog.form()->descriptionTextEdit->setPlainText(QStringLiteral("about it"));
        QTest::mouseClick(dialog.form()->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(added.count(), 1);
        // The new script reaches the receiver only through this signal. The receiver has to
        // destroy it, as the test does at its end.
        HSCRIPT script = added.first().at(0).value<HSCRIPT>();
        QCOMPARE(added.first().at(1).value<HGRAMMAR>(), grammar);
        HSTRING name = nullptr, description = nullptr;
        SCRIPT_TYPE type = SCRIPT_TYPE(0);
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
        ScriptQueryName(script, &name);
        ScriptQueryDescription(script, &description);
        ScriptQueryType(script, &type);
        ScriptQueryLanguage(script, &language);
        QCOMPARE(text(name), QStringLiteral("Mine"));
        QCOMPARE(text(description), QStringLiteral("about it"));
        QCOMPARE(type, SCRIPT_TYPE_SELECTION);
        QCOMPARE(language, SCRIPT_LANGUAGE_LUA);
        // Looks for the whole function header with its parameters, which proves that the sample
        // for the chosen Lua and Selection was loaded and not the one for the Python and Data Type
        // shown at first.
        QVERIFY(sourceOf(script).contains(QLatin1String("function processByteRange(byteView, byteArray, bytePos, byteLength)")));
        QVERIFY(!sourceOf(script).contains(QLatin1String("SelectionScriptLua")));
        ScriptDestroy(script);
    }

    void fixedType()
    {
        ScriptInfo dialog(nullptr, nullptr);
        dialog.setScript(nullptr);
        dialog.setNewScript(true);
        dialog.setScriptType(SCRIPT_TYPE_PROCESS_RESULTS);
        QVERIFY(!dialog.form()->typeComboBox->isEnabled());
        QCOMPARE(dialog.form()->typeComboBox->currentText(), QStringLiteral("Process Results"));
        // The same dialog serves one script after another, so type 0 has to unlock the box that
        // the previous call locked.
        dialog.setScriptType(SCRIPT_TYPE(0));
        QVERIFY(dialog.form()->typeComboBox->isEnabled());
    }

    // A binary-template script shows "Python"; OK without touching it makes it one.
    void editExisting()
    {
        Script *script = nullptr;
        ScriptCreate(&script);
        QOstrixString name(QStringLiteral("template"));
        ScriptSetName(script, name.coreString());
        // The language box has no entry for this language, so it shows Python. OK stores what the
        // box shows, and the script changes its language without the user choosing one.
        ScriptSetLanguage(script, SCRIPT_LANGUAGE_BINARY_TEMPLATE);
        ScriptSetType(script, SCRIPT_TYPE_FILE);
        QOstrixString source(QStringLiteral("kept"));
        ScriptSetSource(script, source.coreString());
        ScriptInfo dialog(nullptr, nullptr);
        QSignalSpy edited(&dialog, &ScriptInfo::sigScriptEdited);
        QSignalSpy added(&dialog, &ScriptInfo::sigScriptAdded);
        dialog.setScript(script);
        // This flag decides which signal OK emits: here the edited one once and the added one not
        // at all.
        dialog.setNewScript(false);
        dialog.open();
        QCOMPARE(dialog.form()->languageComboBox->currentText(), QStringLiteral("Python"));
        QCOMPARE(dialog.form()->typeComboBox->currentText(), QStringLiteral("File"));
        QCOMPARE(dialog.form()->nameLineEdit->text(), QStringLiteral("template"));
        QTest::mouseClick(dialog.form()->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(edited.count(), 1);
        QCOMPARE(added.count(), 0);
        SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
        ScriptQueryLanguage(script, &language);
        QCOMPARE(language, SCRIPT_LANGUAGE_PYTHON);
        // Only a new script gets a sample's source; an existing one keeps its own, even when its
        // language changes.
        QCOMPARE(sourceOf(script), QStringLiteral("kept"));

        // Cancel: untouched, nothing emitted.
        uint64_t changes = 0, after = 0;
        // Taken after the first OK, which has already changed the script. Comparing the change
        // count covers the script as a whole, where comparing the name would cover one field.
        ScriptQueryChangeCount(script, &changes);
        dialog.setScript(script);
        dialog.open();
        dialog.form()->nameLineEdit->setText(QStringLiteral("other"));
        QTest::mouseClick(dialog.form()->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        ScriptQueryChangeCount(script, &after);
        QCOMPARE(after, changes);
        // Still the one signal from the first OK; Cancel has added none.
        QCOMPARE(edited.count(), 1);
        // The script belongs to the test: editing it in the dialog doesn't pass it on.
        ScriptDestroy(script);
    }
};

TRELLAN_APP_TEST_MAIN(ScriptInfoTest)
#include "tst_scriptinfo.moc"
