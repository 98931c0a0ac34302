// The fixed values dialog and the number page's masks: a new mask with its
// defaults, the linked hexadecimal and binary fields with their digit
// groups, named values edited in the table, every change bracketed by the
// grammar's change notices, and what a cancel keeps.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/FixedValuesDialog.h"

#include "elementnumber.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTableWidget>

namespace {

// Counts the grammar's change notices; a bracket is open between a before
// and its after.
struct NoticeCounter {
    int before = 0;
    int after = 0;
    // Static so that it can be passed as a plain function pointer; the context argument carries
    // the counter to update. A notice without data counts as an after.
    static RC changed(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *context)
    {
        auto *self = static_cast<NoticeCounter *>(context);
        (data && data->before) ? ++self->before : ++self->after;
        return RC_SUCCESS;
    }
};

// Stays 0 when the query writes nothing, so such a case reads as an element without masks.
int maskCount(StructureElement *element)
{
    int32_t count = 0;
    StructureElementNumberQueryMaskCount(element, &count);
    return count;
}

// Gives null when the query sets no mask. The callers only read through the pointer and do not
// release it.
Mask *maskAt(StructureElement *element, int index)
{
    Mask *mask = nullptr;
    StructureElementNumberQueryMaskByIndex(element, index, &mask);
    return mask;
}

} // namespace

// QtTest calls init() and cleanup() around every test function and every data row, so each one
// starts with a newly loaded pages.grammar and no masks left over from another test.
class FixedValuesDialogTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void newMaskWithDefaults();
    void hexAndBinaryFieldsFollowEachOther();
    void valueCellsAreReadOrRefused_data();
    void valueCellsAreReadOrRefused();
    void deletedValueStaysDeletedAfterCancel();
    void editExistingMaskFromThePage();
    void maskEditedInThePageTable();

private:
    // Owns the loaded grammar. The element and dialog pointers below are reached through it and
    // must not be used after it is reset.
    std::unique_ptr<GrammarDocument> m_document;
    StructureElement *m_count = nullptr;
    FixedValuesDialog *m_dialog = nullptr;
    // Its address is the context of the registered callback, so it is a member that stays in place
    // for as long as the callback is registered.
    NoticeCounter m_notices;
};

void FixedValuesDialogTest::init()
{
    m_document = openGrammar(fixture(QStringLiteral("pages.grammar")));
    QVERIFY(m_document);
    m_document->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_document.get()));
    // The number page's buttons act on the current row, so "file/count" is selected before any
    // test clicks them.
    selectRow(m_document.get(), QStringLiteral("file/count"));
    m_count = elementNamed(m_document.get(), QStringLiteral("file/count"));
    m_dialog = m_document->fixedValuesDialog();
    QVERIFY(m_dialog);
    // The counts are reset before the callback is registered. The assignment keeps the object's
    // address, so the context stays the same from test to test.
    m_notices = NoticeCounter();
    QCOMPARE(GrammarAddChangeCallback(m_document->grammar(), &NoticeCounter::changed, &m_notices), RC(RC_SUCCESS));
}

void FixedValuesDialogTest::cleanup()
{
    // The document is null when init() could not open the fixture; there is then no callback to
    // remove.
    if (m_document) {
        // Removed before the comparison because QCOMPARE leaves the function on a failure, and
        // before the document goes so that its teardown is not counted.
        GrammarRemoveChangeCallback(m_document->grammar(), &NoticeCounter::changed, &m_notices);
        // Every change announced before was announced after.
        QCOMPARE(m_notices.before, m_notices.after);
    }
    m_dialog = nullptr;
    m_document.reset();
}

void FixedValuesDialogTest::newMaskWithDefaults()
{
    QTest::mouseClick(m_document->numberOptions().pushButtonNumberMasksAdd, Qt::LeftButton);
    QVERIFY(m_dialog->isVisible());
    QCOMPARE(m_dialog->nameLineEdit->text(), QStringLiteral("<unnamed>"));
    // The default name is fully selected, so the first key typed replaces it.
    QCOMPARE(m_dialog->nameLineEdit->selectedText(), QStringLiteral("<unnamed>"));
    QCOMPARE(m_dialog->hexLineEdit->text(), QStringLiteral("0"));
    QCOMPARE(m_dialog->binaryLineEdit->text(), QStringLiteral("0"));
    QCOMPARE(m_dialog->tableWidget->rowCount(), 0);
    // For looking at the dialog: GRAMMAR_EDITOR_SHOTS=<folder> keeps a picture.
    const QString shots = qEnvironmentVariable("GRAMMAR_EDITOR_SHOTS");
    if (!shots.isEmpty()) {
        QTest::mouseClick(m_dialog->pushButtonAdd, Qt::LeftButton);
        // Adding a value opens an editor in the first cell; Return closes it so that the picture
        // shows the finished row.
        if (auto *editor = qobject_cast<QLineEdit *>(
                m_dialog->tableWidget->indexWidget(m_dialog->tableWidget->model()->index(0, 0))))
            QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
        QVERIFY(QTest::qWaitForWindowExposed(m_dialog));
        QVERIFY(m_dialog->grab().save(shots + QStringLiteral("/FixedValuesDialog.png")));
        // The picture used up the first new mask. Cancelling it and calling setMask() with null
        // starts another one, so the checks below begin from the same state with or without
        // pictures.
        m_dialog->buttonBox->button(QDialogButtonBox::Cancel)->click();
        m_dialog->setMask(m_count, nullptr);
        m_dialog->open();
    }
    // Created after the picture branch, so it counts only what the OK click below sends.
    QSignalSpy added(m_dialog, &FixedValuesDialog::sigValueAdded);
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(added.count(), 1);
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(maskCount(m_count), 1);
    Mask *mask = maskAt(m_count, 0);
    HSTRING name = nullptr;
    // Starts at 1 because the expected value is 0; a query that wrote nothing would otherwise
    // pass.
    uint64_t bits = 1;
    uint32_t values = 0;
    MaskQueryName(mask, &name);
    MaskQueryValue(mask, &bits);
    MaskQueryFixedValueCount(mask, &values);
    QCOMPARE(coreText(name), QStringLiteral("<unnamed>"));
    QCOMPARE(bits, uint64_t(0));
    // The table had no rows when OK was clicked, so accepting a mask without values gives it one.
    QCOMPARE(values, 1u);
    // The page lists the new mask.
    QCOMPARE(m_document->numberOptions().tableWidgetNumberMasks->rowCount(), 1);
    QVERIFY(m_notices.after > 0);
}

void FixedValuesDialogTest::hexAndBinaryFieldsFollowEachOther()
{
    m_dialog->setMask(m_count, nullptr);
    m_dialog->open();
    typeInto(m_dialog->hexLineEdit, QStringLiteral("1F"), false);
    // Two hexadecimal digits make eight binary ones, and the leading zeros are kept: 1F becomes
    // 0001 1111.
    QCOMPARE(m_dialog->binaryLineEdit->text(), QStringLiteral("00011111"));
    typeInto(m_dialog->hexLineEdit, QStringLiteral("1A2B3"), false);
    // Leaving and entering the field (the offscreen windows get no real focus).
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(m_dialog->hexLineEdit, &out);
    // Groups of two are counted from the right, so an odd number of digits leaves a single one in
    // front: 1A2B3 becomes 1, A2, B3.
    QCOMPARE(m_dialog->hexLineEdit->text(), QStringLiteral("1 A2 B3"));
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(m_dialog->hexLineEdit, &in);
    // Entering the field takes the spaces out again, so the text is edited as plain digits.
    QCOMPARE(m_dialog->hexLineEdit->text(), QStringLiteral("1A2B3"));
    typeInto(m_dialog->binaryLineEdit, QStringLiteral("100000001"), false);
    // Nine binary digits need a second byte: 1 0000 0001 is 0x101, filled up to four digits and
    // shown as 01 01.
    QCOMPARE(m_dialog->hexLineEdit->text(), QStringLiteral("01 01"));
    // OK stores the hexadecimal field's value; the name typed replaces the default.
    typeInto(m_dialog->nameLineEdit, QStringLiteral("flags"), false);
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    uint64_t bits = 0;
    MaskQueryValue(maskAt(m_count, 0), &bits);
    QCOMPARE(bits, uint64_t(0x101));
    QTemporaryDir folder;
    // Writing the grammar and loading it again shows that the name and the bits are in the file
    // and not only in the open document.
    auto reread = writeAndReread(m_document.get(), folder);
    QVERIFY(reread);
    StructureElement *again = elementNamed(reread.get(), QStringLiteral("file/count"));
    QCOMPARE(maskCount(again), 1);
    HSTRING name = nullptr;
    MaskQueryName(maskAt(again, 0), &name);
    QCOMPARE(coreText(name), QStringLiteral("flags"));
    MaskQueryValue(maskAt(again, 0), &bits);
    QCOMPARE(bits, uint64_t(0x101));
}

void FixedValuesDialogTest::valueCellsAreReadOrRefused_data()
{
    QTest::addColumn<QString>("typed");
    // For the refused row this is the number a new value starts with, since a refused text must
    // leave it alone.
    QTest::addColumn<qulonglong>("stored");
    QTest::addColumn<bool>("refused");
    QTest::newRow("hexadecimal") << "0x10" << 16ull << false;
    QTest::newRow("decimal") << "16" << 16ull << false;
    QTest::newRow("not a number") << "abc" << 0ull << true;
}

void FixedValuesDialogTest::valueCellsAreReadOrRefused()
{
    QFETCH(QString, typed);
    QFETCH(qulonglong, stored);
    QFETCH(bool, refused);
    m_dialog->setMask(m_count, nullptr);
    m_dialog->open();
    QTest::mouseClick(m_dialog->pushButtonAdd, Qt::LeftButton);
    QCOMPARE(m_dialog->tableWidget->rowCount(), 1);
    // Taken after the value was added, so that only the cell edit can raise the count.
    const int noticesBefore = m_notices.after;
    ModalAnswerer::clear();
    typeIntoCell(m_dialog->tableWidget, 0, 1, typed);
    Value *value = nullptr;
    // The value is read from the dialog's own mask, because the new mask has not been accepted
    // with OK yet.
    MaskQueryFixedValueByIndex(m_dialog->mask(), 0, &value);
    // Starts at 99, which no row expects, so a query that writes nothing cannot pass as the stored
    // 0 of the refused row.
    uint64_t number = 99;
    ValueQueryNumberUnsigned(value, &number);
    QCOMPARE(qulonglong(number), stored);
    QCOMPARE(ModalAnswerer::texts().isEmpty(), !refused);
    // An accepted number announces a change and shows no message; a refused one does the reverse.
    QCOMPARE(m_notices.after > noticesBefore, !refused);
    // The same number again announces nothing.
    if (!refused) {
        const int notices = m_notices.after;
        // The number is typed in decimal, so the "0x10" row now enters 16: a different text with
        // the same value, which must not count as a change.
        typeIntoCell(m_dialog->tableWidget, 0, 1, QString::number(stored));
        QCOMPARE(m_notices.after, notices);
    }
    m_dialog->buttonBox->button(QDialogButtonBox::Cancel)->click();
}

void FixedValuesDialogTest::deletedValueStaysDeletedAfterCancel()
{
    // An existing mask with two named values.
    m_dialog->setMask(m_count, nullptr);
    m_dialog->open();
    QTest::mouseClick(m_dialog->pushButtonAdd, Qt::LeftButton);
    QTest::mouseClick(m_dialog->pushButtonAdd, Qt::LeftButton);
    // With two rows in the table OK adds nothing more, so the mask ends up with exactly the two
    // values created here.
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    Mask *mask = maskAt(m_count, 0);
    uint32_t values = 0;
    MaskQueryFixedValueCount(mask, &values);
    QCOMPARE(values, 2u);

    m_dialog->setMask(m_count, mask);
    m_dialog->open();
    QCOMPARE(m_dialog->tableWidget->rowCount(), 2);
    // Nothing chosen: "-" does nothing.
    m_dialog->tableWidget->setCurrentCell(-1, -1);
    // Called directly so that the check reaches the slot whatever state the button is in; a click
    // on a disabled button would not get there.
    m_dialog->slotDelClicked();
    QCOMPARE(m_dialog->tableWidget->rowCount(), 2);
    m_dialog->tableWidget->selectRow(0);
    QVERIFY(m_dialog->pushButtonDel->isEnabled());
    QTest::mouseClick(m_dialog->pushButtonDel, Qt::LeftButton);
    typeInto(m_dialog->nameLineEdit, QStringLiteral("dropped name"), false);
    m_dialog->buttonBox->button(QDialogButtonBox::Cancel)->click();
    MaskQueryFixedValueCount(mask, &values);
    // Cancel treats the two edits differently. The deletion acted on the existing mask at once, so
    // one of two values is left, while the typed name is written only by OK and is lost.
    QCOMPARE(values, 1u);
    HSTRING name = nullptr;
    MaskQueryName(mask, &name);
    QCOMPARE(coreText(name), QStringLiteral("<unnamed>"));
}

void FixedValuesDialogTest::editExistingMaskFromThePage()
{
    m_dialog->setMask(m_count, nullptr);
    // click() works on a button that is not shown, so a default mask can be made without opening
    // the dialog.
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    const OptionsNumberWidgets &w = m_document->numberOptions();
    QCOMPARE(w.tableWidgetNumberMasks->rowCount(), 1);
    // Double click on the name cell opens the dialog for that mask.
    w.tableWidgetNumberMasks->setCurrentCell(0, 0);
    QVERIFY(w.pushButtonNumberMasksEdit->isEnabled());
    // The signal is sent directly instead of aiming a double click at the cell's position.
    emit w.tableWidgetNumberMasks->cellDoubleClicked(0, 0);
    QVERIFY(m_dialog->isVisible());
    QVERIFY(m_dialog->isEditingExisting());
    QSignalSpy modified(m_dialog, &FixedValuesDialog::sigValueModified);
    typeInto(m_dialog->nameLineEdit, QStringLiteral("low bits"), false);
    typeInto(m_dialog->hexLineEdit, QStringLiteral("0F"), false);
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(modified.count(), 1);
    QCOMPARE(w.tableWidgetNumberMasks->item(0, 0)->text(), QStringLiteral("low bits"));
    // The cell shows the number, not the typed digits: 0F is stored as 15 and written as 0xf
    // without the leading zero.
    QCOMPARE(w.tableWidgetNumberMasks->item(0, 1)->text(), QStringLiteral("0xf"));
}

void FixedValuesDialogTest::maskEditedInThePageTable()
{
    m_dialog->setMask(m_count, nullptr);
    m_dialog->buttonBox->button(QDialogButtonBox::Ok)->click();
    const OptionsNumberWidgets &w = m_document->numberOptions();
    // Creating the mask sent notices of its own, so the count is taken after it and the comparison
    // below sees the cell edit alone.
    const int notices = m_notices.after;
    typeIntoCell(w.tableWidgetNumberMasks, 0, 1, QStringLiteral("0xF0"));
    uint64_t bits = 0;
    MaskQueryValue(maskAt(m_count, 0), &bits);
    QCOMPARE(bits, uint64_t(0xF0));
    QVERIFY(m_notices.after > notices);
    ModalAnswerer::clear();
    typeIntoCell(w.tableWidgetNumberMasks, 0, 1, QStringLiteral("zz"));
    MaskQueryValue(maskAt(m_count, 0), &bits);
    // The refused "zz" leaves the value of the edit before it, 0xF0, and not the 0 the mask was
    // created with.
    QCOMPARE(bits, uint64_t(0xF0));
    QVERIFY(!ModalAnswerer::texts().isEmpty());
    // Deleting the only mask leaves "Edit" and "-" disabled.
    w.tableWidgetNumberMasks->setCurrentCell(0, 0);
    QTest::mouseClick(w.pushButtonNumberMasksDel, Qt::LeftButton);
    QCOMPARE(maskCount(m_count), 0);
    QVERIFY(!w.pushButtonNumberMasksDel->isEnabled());
    QVERIFY(!w.pushButtonNumberMasksEdit->isEnabled());
}

TRELLAN_APP_TEST_MAIN(FixedValuesDialogTest)
#include "test_fixed_values_dialog.moc"
