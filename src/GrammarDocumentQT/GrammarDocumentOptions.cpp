// The grammar document's option pages: embedded forms built at run time the
// first time they are needed, their widgets looked up by name into records
// that the tree model hands to its items.
#include "GrammarDocumentQT/ElementPageSupport.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "Helpers/StringFactoryQT.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QUiLoader>

#include <initializer_list>
#include <stdexcept>
#include <type_traits>

// Turns form files compiled into the program into the document's option pages. Each load method
// passes its page pointer, form path, record, target stack and setup lambda to loadPage, which
// builds the page on the first call and otherwise just hands the record to the current tree model.
// The structure and repeat pages sit in the window's own stack, while the other pages sit in a
// second stack that lies inside the repeat page. So loadRepeatOptions must run before the other
// element pages are loaded.
static void initGrammarOptionResources() { Q_INIT_RESOURCE(GrammarOptions); }

namespace {

// The search covers nested children and matches both object name and widget class, T being deduced
// from the record's field. Without a match the field becomes null, which is why the helpers below
// and the setup lambdas test for null.
template <typename T> void lookUp(QWidget *page, T *&widget, const char *name)
{
    widget = page->findChild<T *>(QLatin1String(name));
}

// Links neighbours in pairs and steps over null entries without breaking the chain: for {A, null,
// C} the null leaves previous at A, so the one call made is setTabOrder(A, C). The widgets must
// share a window, which holds here because they are children of one page.
void chainTabOrder(std::initializer_list<QWidget *> widgets)
{
    QWidget *previous = nullptr;
    for (QWidget *widget : widgets) {
        if (previous && widget)
            QWidget::setTabOrder(previous, widget);
        if (widget)
            previous = widget;
    }
}

// Hiding a widget explicitly keeps it hidden when its page is shown later, so one call while the
// page is being built is enough. The widgets stay in the record and can still be reached through
// it.
void hideAll(std::initializer_list<QWidget *> widgets)
{
    for (QWidget *widget : widgets)
        if (widget)
            widget->hide();
}

// Stretched columns share the table's width evenly and can't be resized by the user; each row is
// as tall as its contents need.
void setTableHeaderModes(QTableWidget *table)
{
    if (!table)
        return;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

// The pages are as wide as their widgets need: every label and box shows its
// whole text, and a box grows with the longest entry it is given later (the
// structure names, the encodings), so the property column is never narrower
// than what it shows.
void fitToContents(QWidget *page)
{
    page->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    for (QComboBox *box : page->findChildren<QComboBox *>()) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // The size hint is the least width (the box's minimum hint does not
        // follow entries added later); a box may still take more.
        QSizePolicy policy = box->sizePolicy();
        // Dropping the shrink flag is what turns the size hint into a lower bound. Preferred
        // becomes Minimum, while Expanding carries the expand flag and becomes MinimumExpanding,
        // so it still claims spare room. A Fixed box already keeps to its hint and is left alone.
        if (policy.horizontalPolicy() != QSizePolicy::Fixed)
            policy.setHorizontalPolicy(policy.horizontalPolicy() & QSizePolicy::ExpandFlag
                                           ? QSizePolicy::MinimumExpanding
                                           : QSizePolicy::Minimum);
        box->setSizePolicy(policy);
    }
}

// The encodings are many, some with long names: the box is as wide as the
// chosen one.
void fitEncodingBox(QComboBox *box)
{
    if (!box)
        return;
    // Fitted once at once, because the signal below reports later changes only and not the entry
    // that is already chosen.
    fitToCurrentText(box);
    // The box is also the connection's context object, so the connection ends with the box and the
    // captured pointer can't outlive it.
    QObject::connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), box,
                     [box] { fitToCurrentText(box); });
}

// Every record's widgets found by the names its list gives them.
#define TRELLAN_FIND_WIDGET(Type, name) lookUp(page, record.name, #name);
// The list macro calls the finder once per widget, and #name turns the field's name into the
// object name to look for: a field comboBoxEncoding is filled by lookUp(page,
// record.comboBoxEncoding, "comboBoxEncoding"). Field and form must therefore spell the name
// alike; renaming it on one side alone leaves the field null.
#define TRELLAN_WIDGET_FINDER(Record, LIST)                                                                            \
    void findWidgets(QWidget *page, Record &record) { LIST(TRELLAN_FIND_WIDGET) }
// Each line makes one overload of findWidgets, and loadPage picks among them by the type of its
// record. A new page needs its own line here.
TRELLAN_WIDGET_FINDER(OptionsStructureWidgets, TRELLAN_OPTIONS_STRUCTURE_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsRepeatWidgets, TRELLAN_OPTIONS_REPEAT_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsBinaryWidgets, TRELLAN_OPTIONS_BINARY_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsCustomWidgets, TRELLAN_OPTIONS_CUSTOM_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsGrammarRefWidgets, TRELLAN_OPTIONS_GRAMMAR_REF_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsNumberWidgets, TRELLAN_OPTIONS_NUMBER_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsOffsetWidgets, TRELLAN_OPTIONS_OFFSET_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsScriptWidgets, TRELLAN_OPTIONS_SCRIPT_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsStringWidgets, TRELLAN_OPTIONS_STRING_WIDGETS)
TRELLAN_WIDGET_FINDER(OptionsStructRefWidgets, TRELLAN_OPTIONS_STRUCT_REF_WIDGETS)
#undef TRELLAN_WIDGET_FINDER
#undef TRELLAN_FIND_WIDGET

// Builds a page the first time: the form loaded, its widgets found, the
// page's own arrangements made (setUp), the page put into its stack (the
// element pages go into the repeat page's stack, which must exist first).
// The tree model gets the record every time: a new grammar makes a new model.
template <typename Record, typename SetUp>
void loadPage(QWidget *&page, const char *resource, Record &record, QStackedWidget *stack, GrammarTreeModel *model,
              void (GrammarTreeModel::*handOver)(const std::common_type_t<Record> *), SetUp setUp)
{
    // The page pointer is a reference to the document's member, so setting it marks the page as
    // built. If loading throws, it stays null and the next call tries again. The order matters:
    // setUp needs the record that findWidgets fills, and it follows fitToContents so that the
    // encoding boxes can replace the general width rule with their own.
    if (!page) {
        page = GrammarDocument::loadOptionForm(QString::fromLatin1(resource));
        fitToContents(page);
        findWidgets(page, record);
        setUp(page, record);
        if (stack)
            stack->addWidget(page);
    }
    // The structure page passes null for both and skips this. The common_type_t in the parameter
    // keeps handOver out of template deduction: Record is deduced from the record argument alone,
    // and without that a plain nullptr would not compile.
    if (model && handOver)
        (model->*handOver)(&record);
}

} // namespace

// The widget comes back without a parent, so the caller owns it until a stack's addWidget takes it
// over.
QWidget *GrammarDocument::loadOptionForm(const QString &resourcePath)
{
    // Registers the compiled-in forms before the first one is opened; a resource linked in from a
    // static library may otherwise not be registered. Q_INIT_RESOURCE can't be used inside a
    // namespace, hence the function outside the unnamed one.
    initGrammarOptionResources();
    QFile file(resourcePath);
    if (!file.open(QFile::ReadOnly))
        throw std::runtime_error(("Error opening resource file: " + file.errorString()).toStdString());
    QUiLoader loader;
    QWidget *widget = loader.load(&file, nullptr);
    file.close();
    return widget;
}

void GrammarDocument::loadStructureOptions()
{
    // The model is made with this page's record.
    loadPage(m_structurePage, ":/OptionsStructure.ui", m_structureOptions, m_form->stackedPropertiesWidget, nullptr,
             nullptr, [](QWidget *, OptionsStructureWidgets &w) {
                 // Filters are not used by the mapping.
                 hideAll({w.labelFilter, w.comboBoxFilter, w.checkBoxFilterDerived});
                 fitEncodingBox(w.comboBoxEncoding);
             });
}

void GrammarDocument::loadRepeatOptions()
{
    loadPage(m_repeatPage, ":/OptionsRepeat.ui", m_repeatOptions, m_form->stackedPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setRepeatOptions, [this](QWidget *p, OptionsRepeatWidgets &) {
                 // Finds the inner stack for the other element pages. They pass this pointer when
                 // they are loaded: were it still null, their page would be built but put into no
                 // stack, and later calls would not make up for it, since the page then exists.
                 lookUp(p, m_stackedElementPropertiesWidget, "stackedElementPropertiesWidget");
             });
}

void GrammarDocument::loadBinaryOptions()
{
    loadPage(m_binaryPage, ":/OptionsBinary.ui", m_binaryOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setBinaryOptions, [](QWidget *, OptionsBinaryWidgets &w) {
                 chainTabOrder({w.comboBoxBinaryLength, w.comboBoxBinaryLenFormat, w.checkBoxBinaryLengthDerived,
                                w.checkBoxBinaryFixedValuesDerived, w.tableWidgetBinaryFixedValues,
                                w.pushButtonBinaryFixedValuesAdd, w.pushButtonBinaryFixedValuesDel,
                                w.checkBoxBinaryFixedValuesMustMatch});
                 // Like the number and string tables: the name and value columns share the width.
                 setTableHeaderModes(w.tableWidgetBinaryFixedValues);
             });
}

void GrammarDocument::loadCustomOptions()
{
    loadPage(m_customPage, ":/OptionsCustom.ui", m_customOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setCustomOptions, [](QWidget *, OptionsCustomWidgets &w) {
                 chainTabOrder({w.lineEditLength, w.comboBoxLengthUnit, w.checkBoxLengthDerived});
             });
}

void GrammarDocument::loadGrammarRefOptions()
{
    loadPage(m_grammarRefPage, ":/OptionsGrammarRef.ui", m_grammarRefOptions, m_stackedElementPropertiesWidget,
             m_treeModel, &GrammarTreeModel::setGrammarRefOptions, [](QWidget *, OptionsGrammarRefWidgets &w) {
                 chainTabOrder({w.lineEditGrammarRefFileName, w.lineEditGrammarRefUTI, w.lineEditGrammarRefExtension});
             });
}

void GrammarDocument::loadNumberOptions()
{
    loadPage(m_numberPage, ":/OptionsNumber.ui", m_numberOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setNumberOptions, [this](QWidget *, OptionsNumberWidgets &w) {
                 // The value expression is not edited on this page.
                 hideAll({w.labelValue, w.lineEditNumberValue, w.checkBoxNumberValueDerived});
                 // The hidden value widgets are listed too; Tab passes over hidden widgets, so the
                 // visible order runs from the maximum to the fixed values.
                 chainTabOrder({w.comboBoxNumberType,
                                w.checkBoxNumberTypeDerived,
                                w.comboBoxNumberLenSize,
                                w.comboBoxNumberLenType,
                                w.checkBoxNumberLengthDerived,
                                w.comboBoxNumberEndianness,
                                w.checkBoxNumberEndiannessDerived,
                                w.comboBoxNumberSigned,
                                w.checkBoxNumberSignedDerived,
                                w.comboBoxNumberDisplay,
                                w.checkBoxNumberDisplayDerived,
                                w.lineEditNumberMinValue,
                                w.checkBoxNumberMinDerived,
                                w.lineEditNumberMaxValue,
                                w.checkBoxNumberMaxDerived,
                                w.lineEditNumberValue,
                                w.checkBoxNumberValueDerived,
                                w.checkBoxNumberFixedDerived,
                                w.tableWidgetNumberFixedValues,
                                w.pushButtonNumberFixedValuesAdd,
                                w.pushButtonNumberFixedValuesDel,
                                w.checkBoxNumberMustMatch,
                                w.tableWidgetNumberMasks,
                                w.pushButtonNumberMasksAdd,
                                w.pushButtonNumberMasksDel,
                                w.pushButtonNumberMasksEdit});
                 setTableHeaderModes(w.tableWidgetNumberFixedValues);
                 setTableHeaderModes(w.tableWidgetNumberMasks);
                 // These connections are made in setUp, which runs once per page. Made on every
                 // load, they would pile up and one click would call its slot several times. A
                 // double click in column 1 edits the cell in place, while other columns lead to
                 // the same slot as the Edit button.
                 if (w.tableWidgetNumberMasks)
                     connect(w.tableWidgetNumberMasks, &QTableWidget::cellDoubleClicked, this,
                             &GrammarDocument::slotNumberMasksCellDoubleClicked);
                 if (w.pushButtonNumberMasksAdd)
                     connect(w.pushButtonNumberMasksAdd, &QPushButton::clicked, this,
                             &GrammarDocument::slotNumberMasksAddClicked);
                 if (w.pushButtonNumberMasksEdit)
                     connect(w.pushButtonNumberMasksEdit, &QPushButton::clicked, this,
                             &GrammarDocument::slotNumberMasksEditClicked);
             });
}

void GrammarDocument::loadOffsetOptions()
{
    loadPage(m_offsetPage, ":/OptionsOffset.ui", m_offsetOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setOffsetOptions, [](QWidget *, OptionsOffsetWidgets &w) {
                 hideAll({w.labelValue, w.lineEditValue, w.checkBoxValueDerived});
                 // As on the number page, the hidden value widgets keep their place in the chain
                 // without taking the focus.
                 chainTabOrder({w.comboBoxOffsetLenSize, w.comboBoxOffsetLenType, w.checkBoxOffsetLengthDerived,
                                w.comboBoxOffsetEndianness, w.checkBoxEndiannessDerived, w.comboBoxOffsetStructure,
                                w.comboBoxOffsetRelativeTo, w.lineEditOffsetAdditional,
                                w.checkBoxOffsetAdditionalDerived, w.comboBoxOffsetDisplay,
                                w.checkBoxOffsetDisplayDerived, w.comboBoxOffsetRefSize, w.lineEditValue,
                                w.checkBoxValueDerived, w.checkBoxOffsetFollowNULLRef});
             });
}

void GrammarDocument::loadScriptOptions()
{
    loadPage(m_scriptPage, ":/OptionsScript.ui", m_scriptOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setScriptOptions, [](QWidget *, OptionsScriptWidgets &w) {
                 chainTabOrder({w.comboBoxScriptLanguage, w.textEditScriptDescription});
             });
}

void GrammarDocument::loadStringOptions()
{
    loadPage(m_stringPage, ":/OptionsString.ui", m_stringOptions, m_stackedElementPropertiesWidget, m_treeModel,
             &GrammarTreeModel::setStringOptions, [](QWidget *, OptionsStringWidgets &w) {
                 // The entries go in before fitEncodingBox, whose first fit then already sees a
                 // filled box.
                 if (w.comboBoxStringEncoding)
                     w.comboBoxStringEncoding->addItems(StringFactoryQT().availableEncodings());
                 fitEncodingBox(w.comboBoxStringEncoding);
                 setTableHeaderModes(w.tableWidgetStringFixed);
                 chainTabOrder({w.comboBoxStringType, w.checkBoxStringTypeDerived, w.lineEditStringLength,
                                w.checkBoxStringLengthDerived, w.comboBoxStringEncoding,
                                w.checkBoxStringEncodingDerived, w.lineEditStringDelimiter,
                                w.checkBoxStringDelimiterDerived, w.checkBoxStringFixedDerived,
                                w.tableWidgetStringFixed, w.pushButtonStringFixedAdd, w.pushButtonStringFixedDel,
                                w.checkBoxStringFixedMustMatch});
             });
}

void GrammarDocument::loadStructRefOptions()
{
    // This page needs no arrangements of its own, but loadPage calls setUp unconditionally, so an
    // empty one is passed. Finding the widgets and fitting the boxes happen as for the other
    // pages.
    loadPage(m_structRefPage, ":/OptionsStructRef.ui", m_structRefOptions, m_stackedElementPropertiesWidget,
             m_treeModel, &GrammarTreeModel::setStructRefOptions, [](QWidget *, OptionsStructRefWidgets &) {});
}
