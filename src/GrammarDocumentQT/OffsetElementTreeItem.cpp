/*
 * Connects the options page of an offset element to the core element: the page's widgets write
 * through the StructureElementOffset setters, and refresh functions read the element back into the
 * widgets. The page is shared through the model, so attachOptions wires it to this row and fills
 * the boxes before showing any values, and detachOptions undoes the wiring. A user's edit runs
 * through a slot to commitFlag, while changes reported by the element arrive in elementChange and
 * lead to a new read. Selection boxes carry element pointers as item data, and an entry without
 * data stands for null. m_editingWidget records which widget an edit came from, and
 * m_refillingLengthBox holds back length commits while the size list is rebuilt.
 */
#include "GrammarDocumentQT/OffsetElementTreeItem.h"

#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/NumberElementTreeItem.h"
#include "Helpers/QOstrixString.h"

#include "array.h"
#include "elementoffset.h"
#include "elementstructure.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace {

// A null element and a failed name query both give an empty string, so callers need no check of
// their own.
QString elementName(StructureElement *element)
{
    HSTRING name = nullptr;
    if (!element || StructureElementQueryName(element, &name))
        return QString();
    return QOstrixString(name).text();
}

// Appends the collected elements by name, each carrying its element.
void addElements(QComboBox *box, RC (*collect)(StructureElement *, GROW_ARRAY *), StructureElement *element)
{
    // The array holds plain element pointers that belong to the grammar. GrowArrayEmpty at the end
    // is reached after a failed collect too, as the loop is skipped rather than the function left.
    GROW_ARRAY elements;
    GrowArrayInit(&elements, sizeof(StructureElement *), nullptr);
    RC rc = collect(element, &elements);
    if (rc)
        REPORT_RC(rc);
    for (uint32_t i = 0; !rc && i < elements.count; ++i) {
        StructureElement *found = GROW_ARRAY_ITEM(&elements, StructureElement *, i);
        // The pointer is stored as void * because the slots read it back with value<void *>() and
        // cast it. Both sides must keep the same type, or the slot would receive null.
        box->addItem(elementName(found), QVariant::fromValue(static_cast<void *>(found)));
    }
    GrowArrayEmpty(&elements);
}

// Finds the entry by its shown name, not by the stored pointer. A null element, or a name the box
// does not hold (findText gives -1), selects index 0, the fixed first entry that callers add ahead
// of the elements.
void selectElement(QComboBox *box, StructureElement *element)
{
    setIndex(box, element ? qMax(0, box->findText(elementName(element))) : 0);
}

} // namespace

OffsetElementTreeItem::OffsetElementTreeItem(GrammarTreeModel *model, StructureElement *element)
    : ElementTreeItem(model, element, ElementTreeItem::iconPathFor(ELEMENT_OFFSET))
{
}

const OptionsOffsetWidgets *OffsetElementTreeItem::page() const
{
    // Null unless this row is attached and has a model. The functions that touch widgets test this
    // result, which lets change reports and refreshes arrive while another row owns the page.
    return m_attached && m_model ? m_model->offsetOptions() : nullptr;
}

void OffsetElementTreeItem::attachOptions()
{
    // page() depends on m_attached, which this class does not set itself, so the base class has to
    // attach before the page is asked for.
    ElementTreeItem::attachOptions();
    const OptionsOffsetWidgets *w = page();
    if (!w || !m_element)
        return;
    // The boxes use activated, which Qt emits for a choice by the user and not for
    // setCurrentIndex. Showing a stored value in a box therefore does not commit it again.
    connect(w->comboBoxOffsetStructure, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetStructureChanged);
    connect(w->comboBoxOffsetRefSize, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetRefSizeChanged);
    connect(w->comboBoxOffsetEndianness, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetEndiannessChanged);
    connect(w->comboBoxOffsetLenType, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetLengthTypeChanged);
    connect(w->comboBoxOffsetDisplay, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetDisplayChanged);
    connect(w->comboBoxOffsetRelativeTo, QOverload<int>::of(&QComboBox::activated), this,
            &OffsetElementTreeItem::slotOffsetRelativeToChanged);
    connect(w->comboBoxOffsetLenSize, QOverload<int>::of(&QComboBox::activated), this,
            [this, w](int index) { commitOffsetLength(w->comboBoxOffsetLenSize->itemText(index), true); });
    // lineEdit() is null for a combo box that is not editable. textEdited, unlike textChanged,
    // stays silent when the program sets the text, so refreshLength does not trigger a commit.
    if (w->comboBoxOffsetLenSize->lineEdit())
        connect(w->comboBoxOffsetLenSize->lineEdit(), &QLineEdit::textEdited, this,
                &OffsetElementTreeItem::slotOffsetLengthChanged);
    connect(w->checkBoxOffsetLengthDerived, &QCheckBox::toggled, this,
            &OffsetElementTreeItem::slotOffsetLengthDerivedChanged);
    connect(w->checkBoxEndiannessDerived, &QCheckBox::toggled, this,
            &OffsetElementTreeItem::slotOffsetEndiannessDerivedChanged);
    connect(w->checkBoxOffsetAdditionalDerived, &QCheckBox::toggled, this,
            &OffsetElementTreeItem::slotOffsetAdditionalDerivedChanged);
    connect(w->checkBoxOffsetDisplayDerived, &QCheckBox::toggled, this,
            &OffsetElementTreeItem::slotOffsetDisplayDerivedChanged);
    connect(w->checkBoxValueDerived, &QCheckBox::toggled, this, &OffsetElementTreeItem::slotOffsetValueDerivedChanged);
    connect(w->checkBoxOffsetFollowNULLRef, &QCheckBox::toggled, this,
            &OffsetElementTreeItem::slotOffsetFollowNULLRefChanged);
    connect(w->lineEditOffsetAdditional, &QLineEdit::editingFinished, this,
            &OffsetElementTreeItem::slotOffsetAdditionalChanged);
    connect(w->lineEditValue, &QLineEdit::editingFinished, this, &OffsetElementTreeItem::slotOffsetValueChanged);
    // Handles the end of typing. Unreadable text is replaced by the stored length and the reason
    // is shown; m_editingWidget is cleared first because refreshLength asks mayWrite before it
    // touches the box. A valid text that is not a number is committed here, since the keystroke
    // path skips it. Plain numbers need nothing more, as each keystroke has already committed
    // them.
    if (QLineEdit *sizeField = w->comboBoxOffsetLenSize->lineEdit())
        connect(sizeField, &QLineEdit::editingFinished, this, [this, w] {
            const LengthText typed = readLengthText(w->comboBoxOffsetLenSize->currentText());
            if (!typed.valid) {
                m_editingWidget = nullptr;
                refreshLength();
                refuse(w->comboBoxOffsetLenSize, typed.why);
            } else if (!typed.isNumber) {
                commitOffsetLength(w->comboBoxOffsetLenSize->currentText(), true);
            }
        });
    chainTabOrderFromRepeat(w->comboBoxOffsetLenSize);
    // The structure, size and relative-to boxes must be filled before refreshPage, which selects
    // their entries by name. The length box is absent here because refreshLength fills it when it
    // finds it empty.
    fillStructureBox();
    fillSizeBox();
    fillRelativeToBox();
    refreshPage();
    refreshLength();
    refreshValueField();
}

void OffsetElementTreeItem::detachOptions()
{
    // The widgets outlive this row's turn on the page, so connections left behind would send the
    // next row's edits to this element as well. This comes before the base class detaches, because
    // page() needs m_attached. The length box's line edit is listed separately, being the sender
    // of textEdited and editingFinished. A new connection in attachOptions needs its widget in
    // this list.
    if (const OptionsOffsetWidgets *w = page())
        disconnectAll(this, {w->comboBoxOffsetStructure, w->comboBoxOffsetRefSize, w->comboBoxOffsetEndianness,
                             w->comboBoxOffsetLenType, w->comboBoxOffsetDisplay, w->comboBoxOffsetRelativeTo,
                             w->comboBoxOffsetLenSize, w->checkBoxOffsetLengthDerived, w->checkBoxEndiannessDerived,
                             w->checkBoxOffsetAdditionalDerived, w->checkBoxOffsetDisplayDerived,
                             w->checkBoxValueDerived, w->checkBoxOffsetFollowNULLRef, w->lineEditOffsetAdditional,
                             w->lineEditValue, w->comboBoxOffsetLenSize->lineEdit()});
    ElementTreeItem::detachOptions();
}

bool OffsetElementTreeItem::rename(const QString &name)
{
    // The value field shows nameText() as its placeholder, so it is read again after a rename,
    // whether or not the rename succeeded.
    const bool renamed = ElementTreeItem::rename(name);
    refreshValueField();
    return renamed;
}

void OffsetElementTreeItem::elementChange(int32_t code)
{
    // The base class handles the change first and does so even without a page; the rest concerns
    // widgets alone.
    ElementTreeItem::elementChange(code);
    if (!page())
        return;
    switch (code) {
    // These changes share one full read of the page, since a derived flag or a new parent can
    // alter several shown values at once. The value expression has its own field and refresh.
    case ELEMENT_CHANGE_DISPLAY_DERIVED:
    case ELEMENT_CHANGE_ADDITIONAL:
    case ELEMENT_CHANGE_ADDITIONAL_DERIVED:
    case ELEMENT_CHANGE_ENDIANNESS:
    case ELEMENT_CHANGE_ENDIANNESS_DERIVED:
    case ELEMENT_CHANGE_DISPLAY:
    case ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE:
    case ELEMENT_CHANGE_LENGTH_DERIVED:
    case ELEMENT_CHANGE_REFERENCED_SIZE_ELEMENT:
    case ELEMENT_CHANGE_REFERENCED_STRUCTURE:
    case ELEMENT_CHANGE_RELATIVE_TO:
    case ELEMENT_CHANGE_PARENT:
        refreshPage();
        break;
    case ELEMENT_CHANGE_VALUE_EXPRESSION:
    case ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED:
        refreshValueField();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- boxes

void OffsetElementTreeItem::fillStructureBox()
{
    const OptionsOffsetWidgets *w = page();
    if (!w || !m_model)
        return;
    const QSignalBlocker blocker(w->comboBoxOffsetStructure);
    w->comboBoxOffsetStructure->clear();
    m_model->fillStructureCombo(w->comboBoxOffsetStructure);
}

void OffsetElementTreeItem::fillSizeBox()
{
    const OptionsOffsetWidgets *w = page();
    if (!w)
        return;
    const QSignalBlocker blocker(w->comboBoxOffsetRefSize);
    w->comboBoxOffsetRefSize->clear();
    // This entry has no item data, so choosing it gives slotOffsetRefSizeChanged a null element,
    // and selectElement returns to it when no size element is set.
    w->comboBoxOffsetRefSize->addItem(tr("Size inside referenced structure"));
    addElements(w->comboBoxOffsetRefSize, &StructureElementOffsetCollectSizeElements, m_element);
}

void OffsetElementTreeItem::fillRelativeToBox()
{
    const OptionsOffsetWidgets *w = page();
    if (!w)
        return;
    const QSignalBlocker blocker(w->comboBoxOffsetRelativeTo);
    w->comboBoxOffsetRelativeTo->clear();
    // Index 0 again carries no data: a null relative-to element is what the page shows as the
    // start of the file.
    w->comboBoxOffsetRelativeTo->addItem(tr("File Start"));
    addElements(w->comboBoxOffsetRelativeTo, &StructureElementOffsetCollectRelativeToElements, m_element);
}

void OffsetElementTreeItem::slotBaseStructureCountChanged() { fillStructureBox(); }

void OffsetElementTreeItem::fillLengthSizes(int unit)
{
    const OptionsOffsetWidgets *w = page();
    if (!w)
        return;
    // The blocker silences the combo box but not its line edit, which is a separate object. The
    // flag covers that gap by making commitOffsetLength return at once while the list is rebuilt.
    m_refillingLengthBox = true;
    const QSignalBlocker blocker(w->comboBoxOffsetLenSize);
    // Clearing and refilling an editable box replaces its text, so the typed length is kept aside
    // and put back. A size of 4 stays 4 when the list changes from one unit to another.
    const QString text = w->comboBoxOffsetLenSize->currentText();
    w->comboBoxOffsetLenSize->clear();
    w->comboBoxOffsetLenSize->addItems(lengthSizes(unit));
    w->comboBoxOffsetLenSize->setCurrentText(text);
    m_refillingLengthBox = false;
}

// ---------------------------------------------------------------- refresh

void OffsetElementTreeItem::refreshPage()
{
    const OptionsOffsetWidgets *w = page();
    if (!w)
        return;
    bool lengthDerived = false, endianDerived = false, additionalDerived = false, displayDerived = false,
         follow = false;
    ENDIAN_TYPE endianness = ENDIAN_BIG;
    HSTRUCTURE referenced = nullptr;
    StructureElement *relativeTo = nullptr;
    StructureElement *sizeElement = nullptr;
    int64_t additional = 0;
    HSTRING additionalText = nullptr;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    // Everything is read before any widget is touched, and the first failure ends the chain. A
    // failed query therefore leaves the page as it was instead of half updated.
    RC rc = StructureElementOffsetQueryLengthDerived(m_element, &lengthDerived);
    if (!rc)
        rc = StructureElementOffsetQueryEndianess(m_element, &endianness);
    if (!rc)
        rc = StructureElementOffsetQueryEndianessDerived(m_element, &endianDerived);
    if (!rc)
        rc = StructureElementOffsetQueryReferencedStructure(m_element, &referenced);
    if (!rc)
        rc = StructureElementOffsetQueryRelativeTo(m_element, &relativeTo);
    if (!rc)
        rc = StructureElementOffsetQueryAdditional(m_element, &additional, &additionalText, nullptr);
    if (!rc)
        rc = StructureElementOffsetQueryAdditionalDerived(m_element, &additionalDerived);
    if (!rc)
        rc = StructureElementOffsetQueryDisplay(m_element, &display);
    if (!rc)
        rc = StructureElementOffsetQueryDisplayDerived(m_element, &displayDerived);
    if (!rc)
        rc = StructureElementOffsetQueryReferencedSizeElement(m_element, &sizeElement);
    if (!rc)
        rc = StructureElementOffsetQueryFollowNullReference(m_element, &follow);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    showDerived(w->checkBoxOffsetLengthDerived, w->comboBoxOffsetLenType, lengthDerived);
    // showDerived is given the unit box, so the size box, governed by the same flag, is switched
    // separately.
    w->comboBoxOffsetLenSize->setEnabled(!lengthDerived);
    // Box index 0 stands for ENDIAN_BIG and the others follow in enum order;
    // slotOffsetEndiannessChanged adds ENDIAN_BIG back. A value below ENDIAN_BIG has no entry and
    // leaves the selection alone.
    if (endianness >= ENDIAN_BIG)
        setIndex(w->comboBoxOffsetEndianness, int(endianness) - ENDIAN_BIG);
    showDerived(w->checkBoxEndiannessDerived, w->comboBoxOffsetEndianness, endianDerived, true);
    // The element refers to an HSTRUCTURE, while the box entries carry structure elements. The
    // pointers cannot be compared directly, so the entry is looked up by the structure's name.
    if (referenced) {
        HSTRING name = nullptr;
        StructureQueryName(referenced, &name);
        const int index = w->comboBoxOffsetStructure->findText(QOstrixString(name).text());
        if (index >= 0)
            setIndex(w->comboBoxOffsetStructure, index);
    }
    selectElement(w->comboBoxOffsetRelativeTo, relativeTo);
    // mayWrite is asked first so that a refresh does not replace text the user is still working
    // on. A stored text takes precedence over the number, which is shown in decimal, matching how
    // slotOffsetAdditionalChanged reads it.
    if (mayWrite(w->lineEditOffsetAdditional))
        setText(w->lineEditOffsetAdditional,
                additionalText ? QOstrixString(additionalText).text() : QString::number(additional));
    showDerived(w->checkBoxOffsetAdditionalDerived, w->lineEditOffsetAdditional, additionalDerived);
    // The mapping between box index and display type is shared with number elements, so both pages
    // must list the display entries in the same order.
    setIndex(w->comboBoxOffsetDisplay, NumberElementTreeItem::indexOfDisplay(display));
    showDerived(w->checkBoxOffsetDisplayDerived, w->comboBoxOffsetDisplay, displayDerived);
    selectElement(w->comboBoxOffsetRefSize, sizeElement);
    setChecked(w->checkBoxOffsetFollowNULLRef, follow);
}

void OffsetElementTreeItem::refreshLength()
{
    const OptionsOffsetWidgets *w = page();
    if (!w || !mayWrite(w->comboBoxOffsetLenSize))
        return;
    int64_t number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureElementOffsetQueryLength(m_element, &number, &text, nullptr, &unit);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // The unit's numeric value is used directly as the box index. The size list is rebuilt when
    // the unit differs from the one shown, or on the first call for an empty box; otherwise it is
    // left alone.
    if (w->comboBoxOffsetLenType->currentIndex() != int(unit) || w->comboBoxOffsetLenSize->count() == 0) {
        setIndex(w->comboBoxOffsetLenType, int(unit));
        fillLengthSizes(int(unit));
    }
    // Blocked after the possible refill, whose own blocker has ended by now. The stored length
    // then replaces whatever text the refill kept.
    const QSignalBlocker blocker(w->comboBoxOffsetLenSize);
    w->comboBoxOffsetLenSize->setCurrentText(lengthShown(number, text));
}

void OffsetElementTreeItem::refreshValueField()
{
    const OptionsOffsetWidgets *w = page();
    if (!w)
        return;
    Expression *expression = nullptr;
    bool derived = false;
    RC rc = StructureElementOffsetQueryValueExpression(m_element, &expression);
    if (!rc)
        rc = StructureElementOffsetQueryValueExpressionDerived(m_element, &derived);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // With no expression to show, the placeholder lets the element's name appear in the empty
    // field. slotOffsetValueChanged treats that same name as no expression.
    if (mayWrite(w->lineEditValue)) {
        setText(w->lineEditValue, expressionText(expression));
        w->lineEditValue->setPlaceholderText(nameText());
    }
    showDerived(w->checkBoxValueDerived, w->lineEditValue, derived);
}

// ---------------------------------------------------------------- commits

void OffsetElementTreeItem::slotOffsetStructureChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    // An entry without data yields a null element; structure then stays null and the reference is
    // cleared. For a real entry the structure must be obtained first, and a failed query ends the
    // slot before the element is changed.
    auto *structureElement = static_cast<StructureElement *>(w->comboBoxOffsetStructure->itemData(index).value<void *>());
    HSTRUCTURE structure = nullptr;
    if (structureElement && !commitFlag(StructureElementStructureQueryStructure(structureElement, &structure)))
        return;
    m_editingWidget = w->comboBoxOffsetStructure;
    commitFlag(StructureElementOffsetSetReferencedStructure(m_element, structure));
}

void OffsetElementTreeItem::slotOffsetRefSizeChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    // The box is recorded as the edit's origin before the setter runs, so that it is already known
    // while the commit is handled.
    m_editingWidget = w->comboBoxOffsetRefSize;
    commitFlag(StructureElementOffsetSetReferencedSizeElement(
        m_element, static_cast<StructureElement *>(w->comboBoxOffsetRefSize->itemData(index).value<void *>())));
}

void OffsetElementTreeItem::slotOffsetRelativeToChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxOffsetRelativeTo;
    commitFlag(StructureElementOffsetSetRelativeTo(
        m_element, static_cast<StructureElement *>(w->comboBoxOffsetRelativeTo->itemData(index).value<void *>())));
}

// Called for each keystroke with final false, and for a chosen entry or the end of typing with
// final true. Numbers are committed at once, but other text waits for the final call, because a
// half-typed name would otherwise be sent to the core letter by letter.
void OffsetElementTreeItem::commitOffsetLength(const QString &text, bool final)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || m_refillingLengthBox)
        return;
    const LengthText typed = readLengthText(text);
    if (!typed.valid || (!typed.isNumber && !final))
        return;
    const int unit = w->comboBoxOffsetLenType->currentIndex();
    int64_t number = 0;
    HSTRING current = nullptr;
    LENGTH_UNIT currentUnit = LENGTH_UNIT_BYTES;
    // Skips a commit that would change nothing. With 4 stored in the shown unit, typing 4 returns
    // here; a stored text is compared with the trimmed input instead. A different unit or a failed
    // query goes on to the setter.
    if (!StructureElementOffsetQueryLength(m_element, &number, &current, nullptr, &currentUnit) &&
        int(currentUnit) == unit &&
        (current ? QOstrixString(current).text() == text.trimmed() : typed.isNumber && number == typed.number))
        return;
    m_editingWidget = w->comboBoxOffsetLenSize;
    // A named local, so that the string handed to the setter lives until the call returns.
    QOstrixString coreText(text.trimmed());
    // The core keeps a length an offset can have (1 to 8 bytes).
    commitFlag(StructureElementOffsetSetLength(m_element, typed.number,
                                               typed.isNumber ? nullptr : coreText.coreString(), unit));
}

void OffsetElementTreeItem::slotOffsetLengthChanged(const QString &newLen)
{
    // Typed: every keystroke that leaves a whole length.
    commitOffsetLength(newLen, false);
}

void OffsetElementTreeItem::slotOffsetLengthTypeChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    // activated is also emitted when the user picks the current entry again, so an unchanged unit
    // is dropped here, as is a failed query.
    if (!commitFlag(StructureElementQueryLengthUnit(m_element, &unit)) || int(unit) == index)
        return;
    // The unit box already stands at the new index, so refreshLength would see no difference and
    // keep the old sizes. The list is therefore refilled here, before the commit.
    fillLengthSizes(index);
    commitFlag(StructureElementOffsetSetLengthUnit(m_element, index));
}

void OffsetElementTreeItem::slotOffsetLengthDerivedChanged(bool isDerived)
{
    const OptionsOffsetWidgets *w = page();
    // The boxes are switched after a successful commit, so a refused change leaves them usable as
    // before.
    if (commitFlag(StructureElementOffsetSetLengthDerived(m_element, isDerived)) && w) {
        w->comboBoxOffsetLenSize->setEnabled(!isDerived);
        w->comboBoxOffsetLenType->setEnabled(!isDerived);
    }
}

void OffsetElementTreeItem::slotOffsetAdditionalChanged()
{
    const OptionsOffsetWidgets *w = page();
    // editingFinished also comes when the field merely loses focus. The modified flag tells a real
    // edit apart, and clearing it below keeps one edit from being committed twice.
    if (!w || !w->lineEditOffsetAdditional->isModified())
        return;
    QLineEdit *field = w->lineEditOffsetAdditional;
    field->setModified(false);
    const QString text = field->text().trimmed();
    // An emptied field is no additional amount.
    bool isNumber = text.isEmpty();
    // toLongLong overwrites isNumber with its success. "16" gives number 16 and a null text;
    // "0x10" fails in base 10, giving number 0 and the text itself; an empty field skips the
    // conversion and gives 0 with a null text.
    const qlonglong number = isNumber ? 0 : text.toLongLong(&isNumber, 10);
    QOstrixString coreText(text);
    m_editingWidget = field;
    commitFlag(StructureElementOffsetSetAdditional(m_element, number, isNumber ? nullptr : coreText.coreString(),
                                                   LENGTH_UNIT_BYTES));
}

void OffsetElementTreeItem::slotOffsetAdditionalDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementOffsetSetAdditionalDerived(m_element, isDerived));
    // Read back whatever the outcome: the amount in force can change with the flag, and after a
    // refusal the check box has to show the stored state again.
    refreshPage();
}

void OffsetElementTreeItem::slotOffsetEndiannessChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxOffsetEndianness;
    // The reverse of the shift in refreshPage: index 1 becomes ENDIAN_BIG + 1.
    commitFlag(StructureElementOffsetSetEndianess(m_element, ENDIAN_TYPE(index + ENDIAN_BIG)));
}

void OffsetElementTreeItem::slotOffsetEndiannessDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementOffsetSetEndianessDerived(m_element, isDerived));
    refreshPage();
}

void OffsetElementTreeItem::slotOffsetDisplayChanged(int index)
{
    const OptionsOffsetWidgets *w = page();
    if (!w || index < 0)
        return;
    m_editingWidget = w->comboBoxOffsetDisplay;
    commitFlag(StructureElementOffsetSetDisplay(m_element, NumberElementTreeItem::displayOfIndex(index)));
}

void OffsetElementTreeItem::slotOffsetDisplayDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementOffsetSetDisplayDerived(m_element, isDerived));
    // The display box has to follow the flag, both in the radix it shows and in whether it can be
    // changed.
    refreshPage();
}

void OffsetElementTreeItem::slotOffsetFollowNULLRefChanged(bool shouldFollow)
{
    const OptionsOffsetWidgets *w = page();
    if (w)
        m_editingWidget = w->checkBoxOffsetFollowNULLRef;
    commitFlag(StructureElementOffsetSetFollowNullReference(m_element, shouldFollow));
}

void OffsetElementTreeItem::slotOffsetValueChanged()
{
    const OptionsOffsetWidgets *w = page();
    if (!w || !w->lineEditValue->isModified())
        return;
    // Cleared before the commit, so a further editingFinished without new typing stops at the test
    // above.
    w->lineEditValue->setModified(false);
    const QString text = w->lineEditValue->text().trimmed();
    // An empty field and the element's own name both mean no expression, and null is passed for
    // them. For an element named Start, typing Start removes the expression, while Start + 4 is
    // stored as one.
    const bool clear = text.isEmpty() || text == nameText();
    QOstrixString coreText(text);
    m_editingWidget = w->lineEditValue;
    commitFlag(StructureElementOffsetSetValueExpression(m_element, clear ? nullptr : coreText.coreString()));
}

void OffsetElementTreeItem::slotOffsetValueDerivedChanged(bool isDerived)
{
    commitFlag(StructureElementOffsetSetValueExpressionDerived(m_element, isDerived));
    // Only the value field depends on this flag, so the rest of the page is not read again.
    refreshValueField();
}
