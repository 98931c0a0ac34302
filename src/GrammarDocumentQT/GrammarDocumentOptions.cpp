// The grammar document's option pages: embedded forms built at run time the
// first time they are needed, their widgets looked up by name into records
// that the tree model hands to its items.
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

static void initGrammarOptionResources() { Q_INIT_RESOURCE(GrammarOptions); }

namespace {

template <typename T> void lookUp(QWidget *page, T *&widget, const char *name)
{
    widget = page->findChild<T *>(QLatin1String(name));
}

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

void hideAll(std::initializer_list<QWidget *> widgets)
{
    for (QWidget *widget : widgets)
        if (widget)
            widget->hide();
}

void setTableHeaderModes(QTableWidget *table)
{
    if (!table)
        return;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

void ignoreWidth(QWidget *page) { page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding); }

} // namespace

QWidget *GrammarDocument::loadOptionForm(const QString &resourcePath)
{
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
    if (m_structurePage)
        return;
    m_structurePage = loadOptionForm(QStringLiteral(":/OptionsStructure.ui"));
    ignoreWidth(m_structurePage);
    QWidget *p = m_structurePage;
    OptionsStructureWidgets &w = m_structureOptions;
    lookUp(p, w.comboBoxConsists, "comboBoxConsists");
    lookUp(p, w.comboBoxExtends, "comboBoxExtends");
    lookUp(p, w.comboBoxRepeat, "comboBoxRepeat");
    lookUp(p, w.checkBoxElementOrderDerived, "checkBoxElementOrderDerived");
    lookUp(p, w.checkBoxAlignmentDerived, "checkBoxAlignmentDerived");
    lookUp(p, w.comboBoxMax, "comboBoxMax");
    lookUp(p, w.lineEditAlignment, "lineEditAlignment");
    lookUp(p, w.comboBoxMin, "comboBoxMin");
    lookUp(p, w.checkBoxRepeatMaxDerived, "checkBoxRepeatMaxDerived");
    lookUp(p, w.comboBoxElementOrder, "comboBoxElementOrder");
    lookUp(p, w.checkBoxRepeatMinDerived, "checkBoxRepeatMinDerived");
    lookUp(p, w.lineEditLength, "lineEditLength");
    lookUp(p, w.checkBoxLengthDerived, "checkBoxLengthDerived");
    lookUp(p, w.lineEditValue, "lineEditValue");
    lookUp(p, w.checkBoxValueDerived, "checkBoxValueDerived");
    lookUp(p, w.labelFilter, "labelFilter");
    lookUp(p, w.comboBoxFilter, "comboBoxFilter");
    lookUp(p, w.checkBoxFilterDerived, "checkBoxFilterDerived");
    lookUp(p, w.comboBoxEndianness, "comboBoxEndianness");
    lookUp(p, w.checkBoxEndiannessDerived, "checkBoxEndiannessDerived");
    lookUp(p, w.comboBoxSigned, "comboBoxSigned");
    lookUp(p, w.comboBoxEncoding, "comboBoxEncoding");
    lookUp(p, w.checkBoxSignedDerived, "checkBoxSignedDerived");
    lookUp(p, w.checkBoxEncodingDerived, "checkBoxEncodingDerived");
    lookUp(p, w.checkBoxEnabled, "checkBoxEnabled");
    lookUp(p, w.checkBoxDebug, "checkBoxDebug");
    lookUp(p, w.checkBoxDebugDerived, "checkBoxDebugDerived");
    // Filters are not used by the mapping.
    hideAll({w.labelFilter, w.comboBoxFilter, w.checkBoxFilterDerived});
    m_form->stackedPropertiesWidget->addWidget(m_structurePage);
}

void GrammarDocument::loadRepeatOptions()
{
    if (!m_repeatPage) {
        m_repeatPage = loadOptionForm(QStringLiteral(":/OptionsRepeat.ui"));
        ignoreWidth(m_repeatPage);
        QWidget *p = m_repeatPage;
        OptionsRepeatWidgets &w = m_repeatOptions;
        lookUp(p, w.lineEditRepeatMin, "lineEditRepeatMin");
        lookUp(p, w.checkBoxMinDerived, "checkBoxMinDerived");
        lookUp(p, w.lineEditRepeatMax, "lineEditRepeatMax");
        lookUp(p, w.checkBoxMaxDerived, "checkBoxMaxDerived");
        lookUp(p, w.checkBoxEnabled, "checkBoxEnabled");
        m_form->stackedPropertiesWidget->addWidget(m_repeatPage);
        lookUp(p, m_stackedElementPropertiesWidget, "stackedElementPropertiesWidget");
    }
    if (m_treeModel)
        m_treeModel->setRepeatOptions(&m_repeatOptions);
}

// The element pages go into the repeat page's stack, which must exist first.
static void addElementPage(QStackedWidget *stack, QWidget *page)
{
    if (stack)
        stack->addWidget(page);
}

void GrammarDocument::loadBinaryOptions()
{
    if (!m_binaryPage) {
        m_binaryPage = loadOptionForm(QStringLiteral(":/OptionsBinary.ui"));
        ignoreWidth(m_binaryPage);
        QWidget *p = m_binaryPage;
        OptionsBinaryWidgets &w = m_binaryOptions;
        lookUp(p, w.comboBoxBinaryLength, "comboBoxBinaryLength");
        lookUp(p, w.comboBoxBinaryLenFormat, "comboBoxBinaryLenFormat");
        lookUp(p, w.checkBoxBinaryLengthDerived, "checkBoxBinaryLengthDerived");
        lookUp(p, w.checkBoxBinaryFixedValuesDerived, "checkBoxBinaryFixedValuesDerived");
        lookUp(p, w.tableWidgetBinaryFixedValues, "tableWidgetBinaryFixedValues");
        lookUp(p, w.pushButtonBinaryFixedValuesAdd, "pushButtonBinaryFixedValuesAdd");
        lookUp(p, w.pushButtonBinaryFixedValuesDel, "pushButtonBinaryFixedValuesDel");
        lookUp(p, w.checkBoxBinaryFixedValuesMustMatch, "checkBoxBinaryFixedValuesMustMatch");
        chainTabOrder({w.comboBoxBinaryLength, w.comboBoxBinaryLenFormat, w.checkBoxBinaryLengthDerived,
                       w.checkBoxBinaryFixedValuesDerived, w.tableWidgetBinaryFixedValues,
                       w.pushButtonBinaryFixedValuesAdd, w.pushButtonBinaryFixedValuesDel,
                       w.checkBoxBinaryFixedValuesMustMatch});
        // Like the number and string tables: the name and value columns share the width.
        setTableHeaderModes(w.tableWidgetBinaryFixedValues);
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setBinaryOptions(&m_binaryOptions);
}

void GrammarDocument::loadCustomOptions()
{
    if (!m_customPage) {
        m_customPage = loadOptionForm(QStringLiteral(":/OptionsCustom.ui"));
        ignoreWidth(m_customPage);
        QWidget *p = m_customPage;
        OptionsCustomWidgets &w = m_customOptions;
        lookUp(p, w.labelScriptName, "labelScriptName");
        lookUp(p, w.lineEditLength, "lineEditLength");
        lookUp(p, w.comboBoxLengthUnit, "comboBoxLengthUnit");
        lookUp(p, w.checkBoxLengthDerived, "checkBoxLengthDerived");
        chainTabOrder({w.lineEditLength, w.comboBoxLengthUnit, w.checkBoxLengthDerived});
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setCustomOptions(&m_customOptions);
}

void GrammarDocument::loadGrammarRefOptions()
{
    if (!m_grammarRefPage) {
        m_grammarRefPage = loadOptionForm(QStringLiteral(":/OptionsGrammarRef.ui"));
        QWidget *p = m_grammarRefPage;
        OptionsGrammarRefWidgets &w = m_grammarRefOptions;
        lookUp(p, w.pushButtonGrammarRefSelect, "pushButtonGrammarRefSelect");
        lookUp(p, w.lineEditGrammarRefExtension, "lineEditGrammarRefExtension");
        lookUp(p, w.lineEditGrammarRefUTI, "lineEditGrammarRefUTI");
        lookUp(p, w.lineEditGrammarRefFileName, "lineEditGrammarRefFileName");
        chainTabOrder({w.lineEditGrammarRefFileName, w.lineEditGrammarRefUTI, w.lineEditGrammarRefExtension});
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setGrammarRefOptions(&m_grammarRefOptions);
}

void GrammarDocument::loadNumberOptions()
{
    if (!m_numberPage) {
        m_numberPage = loadOptionForm(QStringLiteral(":/OptionsNumber.ui"));
        QWidget *p = m_numberPage;
        OptionsNumberWidgets &w = m_numberOptions;
        lookUp(p, w.comboBoxNumberType, "comboBoxNumberType");
        lookUp(p, w.checkBoxNumberTypeDerived, "checkBoxNumberTypeDerived");
        lookUp(p, w.comboBoxNumberLenSize, "comboBoxNumberLenSize");
        lookUp(p, w.comboBoxNumberLenType, "comboBoxNumberLenType");
        lookUp(p, w.checkBoxNumberLengthDerived, "checkBoxNumberLengthDerived");
        lookUp(p, w.checkBoxNumberEndiannessDerived, "checkBoxNumberEndiannessDerived");
        lookUp(p, w.checkBoxNumberSignedDerived, "checkBoxNumberSignedDerived");
        lookUp(p, w.checkBoxNumberDisplayDerived, "checkBoxNumberDisplayDerived");
        lookUp(p, w.checkBoxNumberMinDerived, "checkBoxNumberMinDerived");
        lookUp(p, w.checkBoxNumberMaxDerived, "checkBoxNumberMaxDerived");
        lookUp(p, w.comboBoxNumberEndianness, "comboBoxNumberEndianness");
        lookUp(p, w.comboBoxNumberSigned, "comboBoxNumberSigned");
        lookUp(p, w.comboBoxNumberDisplay, "comboBoxNumberDisplay");
        lookUp(p, w.lineEditNumberMinValue, "lineEditNumberMinValue");
        lookUp(p, w.lineEditNumberMaxValue, "lineEditNumberMaxValue");
        lookUp(p, w.labelValue, "labelValue");
        lookUp(p, w.lineEditNumberValue, "lineEditNumberValue");
        lookUp(p, w.checkBoxNumberValueDerived, "checkBoxNumberValueDerived");
        lookUp(p, w.checkBoxNumberFixedDerived, "checkBoxNumberFixedDerived");
        lookUp(p, w.tableWidgetNumberFixedValues, "tableWidgetNumberFixedValues");
        lookUp(p, w.tableWidgetNumberMasks, "tableWidgetNumberMasks");
        lookUp(p, w.pushButtonNumberFixedValuesAdd, "pushButtonNumberFixedValuesAdd");
        lookUp(p, w.pushButtonNumberFixedValuesDel, "pushButtonNumberFixedValuesDel");
        lookUp(p, w.pushButtonNumberMasksEdit, "pushButtonNumberMasksEdit");
        lookUp(p, w.checkBoxNumberMustMatch, "checkBoxNumberMustMatch");
        lookUp(p, w.pushButtonNumberMasksAdd, "pushButtonNumberMasksAdd");
        lookUp(p, w.pushButtonNumberMasksDel, "pushButtonNumberMasksDel");
        // The value expression is not edited on this page.
        hideAll({w.labelValue, w.lineEditNumberValue, w.checkBoxNumberValueDerived});
        chainTabOrder({w.comboBoxNumberType, w.checkBoxNumberTypeDerived, w.comboBoxNumberLenSize,
                       w.comboBoxNumberLenType, w.checkBoxNumberLengthDerived, w.comboBoxNumberEndianness,
                       w.checkBoxNumberEndiannessDerived, w.comboBoxNumberSigned, w.checkBoxNumberSignedDerived,
                       w.comboBoxNumberDisplay, w.checkBoxNumberDisplayDerived, w.lineEditNumberMinValue,
                       w.checkBoxNumberMinDerived, w.lineEditNumberMaxValue, w.checkBoxNumberMaxDerived,
                       w.lineEditNumberValue, w.checkBoxNumberValueDerived, w.checkBoxNumberFixedDerived,
                       w.tableWidgetNumberFixedValues, w.pushButtonNumberFixedValuesAdd,
                       w.pushButtonNumberFixedValuesDel, w.checkBoxNumberMustMatch, w.tableWidgetNumberMasks,
                       w.pushButtonNumberMasksAdd, w.pushButtonNumberMasksDel, w.pushButtonNumberMasksEdit});
        setTableHeaderModes(w.tableWidgetNumberFixedValues);
        setTableHeaderModes(w.tableWidgetNumberMasks);
        if (w.tableWidgetNumberMasks)
            connect(w.tableWidgetNumberMasks, &QTableWidget::cellDoubleClicked, this,
                    &GrammarDocument::slotNumberMasksCellDoubleClicked);
        if (w.pushButtonNumberMasksAdd)
            connect(w.pushButtonNumberMasksAdd, &QPushButton::clicked, this,
                    &GrammarDocument::slotNumberMasksAddClicked);
        if (w.pushButtonNumberMasksEdit)
            connect(w.pushButtonNumberMasksEdit, &QPushButton::clicked, this,
                    &GrammarDocument::slotNumberMasksEditClicked);
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setNumberOptions(&m_numberOptions);
}

void GrammarDocument::loadOffsetOptions()
{
    if (!m_offsetPage) {
        m_offsetPage = loadOptionForm(QStringLiteral(":/OptionsOffset.ui"));
        QWidget *p = m_offsetPage;
        OptionsOffsetWidgets &w = m_offsetOptions;
        lookUp(p, w.comboBoxOffsetStructure, "comboBoxOffsetStructure");
        lookUp(p, w.comboBoxOffsetRefSize, "comboBoxOffsetRefSize");
        lookUp(p, w.checkBoxOffsetLengthDerived, "checkBoxOffsetLengthDerived");
        lookUp(p, w.comboBoxOffsetEndianness, "comboBoxOffsetEndianness");
        lookUp(p, w.comboBoxOffsetLenSize, "comboBoxOffsetLenSize");
        lookUp(p, w.comboBoxOffsetLenType, "comboBoxOffsetLenType");
        lookUp(p, w.comboBoxOffsetDisplay, "comboBoxOffsetDisplay");
        lookUp(p, w.comboBoxOffsetRelativeTo, "comboBoxOffsetRelativeTo");
        lookUp(p, w.checkBoxOffsetFollowNULLRef, "checkBoxOffsetFollowNULLRef");
        lookUp(p, w.lineEditOffsetAdditional, "lineEditOffsetAdditional");
        lookUp(p, w.checkBoxEndiannessDerived, "checkBoxEndiannessDerived");
        lookUp(p, w.checkBoxOffsetAdditionalDerived, "checkBoxOffsetAdditionalDerived");
        lookUp(p, w.checkBoxOffsetDisplayDerived, "checkBoxOffsetDisplayDerived");
        lookUp(p, w.labelValue, "labelValue");
        lookUp(p, w.lineEditValue, "lineEditValue");
        lookUp(p, w.checkBoxValueDerived, "checkBoxValueDerived");
        hideAll({w.labelValue, w.lineEditValue, w.checkBoxValueDerived});
        chainTabOrder({w.comboBoxOffsetLenSize, w.comboBoxOffsetLenType, w.checkBoxOffsetLengthDerived,
                       w.comboBoxOffsetEndianness, w.checkBoxEndiannessDerived, w.comboBoxOffsetStructure,
                       w.comboBoxOffsetRelativeTo, w.lineEditOffsetAdditional, w.checkBoxOffsetAdditionalDerived,
                       w.comboBoxOffsetDisplay, w.checkBoxOffsetDisplayDerived, w.comboBoxOffsetRefSize,
                       w.lineEditValue, w.checkBoxValueDerived, w.checkBoxOffsetFollowNULLRef});
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setOffsetOptions(&m_offsetOptions);
}

void GrammarDocument::loadScriptOptions()
{
    if (!m_scriptPage) {
        m_scriptPage = loadOptionForm(QStringLiteral(":/OptionsScript.ui"));
        QWidget *p = m_scriptPage;
        OptionsScriptWidgets &w = m_scriptOptions;
        lookUp(p, w.comboBoxScriptLanguage, "comboBoxScriptLanguage");
        lookUp(p, w.textEditScriptDescription, "textEditScriptDescription");
        chainTabOrder({w.comboBoxScriptLanguage, w.textEditScriptDescription});
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setScriptOptions(&m_scriptOptions);
}

void GrammarDocument::loadStringOptions()
{
    if (!m_stringPage) {
        m_stringPage = loadOptionForm(QStringLiteral(":/OptionsString.ui"));
        QWidget *p = m_stringPage;
        OptionsStringWidgets &w = m_stringOptions;
        lookUp(p, w.lineEditStringLength, "lineEditStringLength");
        lookUp(p, w.comboBoxStringType, "comboBoxStringType");
        lookUp(p, w.lineEditStringDelimiter, "lineEditStringDelimiter");
        lookUp(p, w.comboBoxStringEncoding, "comboBoxStringEncoding");
        lookUp(p, w.checkBoxStringTypeDerived, "checkBoxStringTypeDerived");
        lookUp(p, w.checkBoxStringLengthDerived, "checkBoxStringLengthDerived");
        lookUp(p, w.checkBoxStringEncodingDerived, "checkBoxStringEncodingDerived");
        lookUp(p, w.checkBoxStringDelimiterDerived, "checkBoxStringDelimiterDerived");
        lookUp(p, w.checkBoxStringFixedDerived, "checkBoxStringFixedDerived");
        lookUp(p, w.tableWidgetStringFixed, "tableWidgetStringFixed");
        lookUp(p, w.pushButtonStringFixedAdd, "pushButtonStringFixedAdd");
        lookUp(p, w.pushButtonStringFixedDel, "pushButtonStringFixedDel");
        lookUp(p, w.checkBoxStringFixedMustMatch, "checkBoxStringFixedMustMatch");
        if (w.comboBoxStringEncoding)
            w.comboBoxStringEncoding->addItems(StringFactoryQT().availableEncodings());
        setTableHeaderModes(w.tableWidgetStringFixed);
        chainTabOrder({w.comboBoxStringType, w.checkBoxStringTypeDerived, w.lineEditStringLength,
                       w.checkBoxStringLengthDerived, w.comboBoxStringEncoding, w.checkBoxStringEncodingDerived,
                       w.lineEditStringDelimiter, w.checkBoxStringDelimiterDerived, w.checkBoxStringFixedDerived,
                       w.tableWidgetStringFixed, w.pushButtonStringFixedAdd, w.pushButtonStringFixedDel,
                       w.checkBoxStringFixedMustMatch});
        addElementPage(m_stackedElementPropertiesWidget, p);
    }
    if (m_treeModel)
        m_treeModel->setStringOptions(&m_stringOptions);
}

void GrammarDocument::loadStructRefOptions()
{
    if (!m_structRefPage) {
        m_structRefPage = loadOptionForm(QStringLiteral(":/OptionsStructRef.ui"));
        lookUp(m_structRefPage, m_structRefOptions.comboBoxStructure, "comboBoxStructure");
        addElementPage(m_stackedElementPropertiesWidget, m_structRefPage);
    }
    if (m_treeModel)
        m_treeModel->setStructRefOptions(&m_structRefOptions);
}
