// The widgets of the grammar editor's option pages, looked up by object name
// in the forms the grammar document loads.  Plain records of non-owning
// pointers: the pages own their widgets, the document owns the records, the
// tree model and its items keep pointers to them.  A widget missing from a
// form stays null.
#ifndef TRELLAN_GRAMMAROPTIONSWIDGETS_H
#define TRELLAN_GRAMMAROPTIONSWIDGETS_H

class FixedValuesDialog;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTextEdit;

struct CommonOptionsWidgets {
    QLineEdit *lineEditName = nullptr;
    QTextEdit *textEditDescription = nullptr;
    QPushButton *pushButtonStrokeColor = nullptr;
    QPushButton *pushButtonFillColor = nullptr;
    QCheckBox *checkBoxStrokeColorDerived = nullptr;
    QCheckBox *checkBoxFillColorDerived = nullptr;
};

struct OptionsRepeatWidgets {
    QLineEdit *lineEditRepeatMin = nullptr;
    QCheckBox *checkBoxMinDerived = nullptr;
    QLineEdit *lineEditRepeatMax = nullptr;
    QCheckBox *checkBoxMaxDerived = nullptr;
    QCheckBox *checkBoxEnabled = nullptr;
};

struct OptionsBinaryWidgets {
    QComboBox *comboBoxBinaryLength = nullptr;
    QComboBox *comboBoxBinaryLenFormat = nullptr;
    QCheckBox *checkBoxBinaryLengthDerived = nullptr;
    QCheckBox *checkBoxBinaryFixedValuesDerived = nullptr;
    QTableWidget *tableWidgetBinaryFixedValues = nullptr;
    QPushButton *pushButtonBinaryFixedValuesAdd = nullptr;
    QPushButton *pushButtonBinaryFixedValuesDel = nullptr;
    QCheckBox *checkBoxBinaryFixedValuesMustMatch = nullptr;
};

struct OptionsCustomWidgets {
    QLabel *labelScriptName = nullptr;
    QLineEdit *lineEditLength = nullptr;
    QComboBox *comboBoxLengthUnit = nullptr;
    QCheckBox *checkBoxLengthDerived = nullptr;
};

struct OptionsGrammarRefWidgets {
    QPushButton *pushButtonGrammarRefSelect = nullptr;
    QLineEdit *lineEditGrammarRefExtension = nullptr;
    QLineEdit *lineEditGrammarRefUTI = nullptr;
    QLineEdit *lineEditGrammarRefFileName = nullptr;
};

struct OptionsNumberWidgets {
    QComboBox *comboBoxNumberType = nullptr;
    QCheckBox *checkBoxNumberTypeDerived = nullptr;
    QComboBox *comboBoxNumberLenSize = nullptr;
    QComboBox *comboBoxNumberLenType = nullptr;
    QCheckBox *checkBoxNumberLengthDerived = nullptr;
    QCheckBox *checkBoxNumberEndiannessDerived = nullptr;
    QCheckBox *checkBoxNumberSignedDerived = nullptr;
    QCheckBox *checkBoxNumberDisplayDerived = nullptr;
    QCheckBox *checkBoxNumberMinDerived = nullptr;
    QCheckBox *checkBoxNumberMaxDerived = nullptr;
    QComboBox *comboBoxNumberEndianness = nullptr;
    QComboBox *comboBoxNumberSigned = nullptr;
    QComboBox *comboBoxNumberDisplay = nullptr;
    QLineEdit *lineEditNumberMinValue = nullptr;
    QLineEdit *lineEditNumberMaxValue = nullptr;
    QLabel *labelValue = nullptr;
    QLineEdit *lineEditNumberValue = nullptr;
    QCheckBox *checkBoxNumberValueDerived = nullptr;
    QCheckBox *checkBoxNumberFixedDerived = nullptr;
    QTableWidget *tableWidgetNumberFixedValues = nullptr;
    QTableWidget *tableWidgetNumberMasks = nullptr;
    QPushButton *pushButtonNumberFixedValuesAdd = nullptr;
    QPushButton *pushButtonNumberFixedValuesDel = nullptr;
    QPushButton *pushButtonNumberMasksEdit = nullptr;
    QCheckBox *checkBoxNumberMustMatch = nullptr;
    QPushButton *pushButtonNumberMasksAdd = nullptr;
    QPushButton *pushButtonNumberMasksDel = nullptr;
    FixedValuesDialog *fixedValuesDialog = nullptr;
};

struct OptionsOffsetWidgets {
    QComboBox *comboBoxOffsetStructure = nullptr;
    QComboBox *comboBoxOffsetRefSize = nullptr;
    QCheckBox *checkBoxOffsetLengthDerived = nullptr;
    QComboBox *comboBoxOffsetEndianness = nullptr;
    QComboBox *comboBoxOffsetLenSize = nullptr;
    QComboBox *comboBoxOffsetLenType = nullptr;
    QComboBox *comboBoxOffsetDisplay = nullptr;
    QComboBox *comboBoxOffsetRelativeTo = nullptr;
    QCheckBox *checkBoxOffsetFollowNULLRef = nullptr;
    QLineEdit *lineEditOffsetAdditional = nullptr;
    QCheckBox *checkBoxEndiannessDerived = nullptr;
    QCheckBox *checkBoxOffsetAdditionalDerived = nullptr;
    QCheckBox *checkBoxOffsetDisplayDerived = nullptr;
    QLabel *labelValue = nullptr;
    QLineEdit *lineEditValue = nullptr;
    QCheckBox *checkBoxValueDerived = nullptr;
};

struct OptionsScriptWidgets {
    QComboBox *comboBoxScriptLanguage = nullptr;
    QTextEdit *textEditScriptDescription = nullptr;
};

struct OptionsStringWidgets {
    QLineEdit *lineEditStringLength = nullptr;
    QComboBox *comboBoxStringType = nullptr;
    QLineEdit *lineEditStringDelimiter = nullptr;
    QComboBox *comboBoxStringEncoding = nullptr;
    QCheckBox *checkBoxStringTypeDerived = nullptr;
    QCheckBox *checkBoxStringLengthDerived = nullptr;
    QCheckBox *checkBoxStringEncodingDerived = nullptr;
    QCheckBox *checkBoxStringDelimiterDerived = nullptr;
    QCheckBox *checkBoxStringFixedDerived = nullptr;
    QTableWidget *tableWidgetStringFixed = nullptr;
    QPushButton *pushButtonStringFixedAdd = nullptr;
    QPushButton *pushButtonStringFixedDel = nullptr;
    QCheckBox *checkBoxStringFixedMustMatch = nullptr;
};

struct OptionsStructRefWidgets {
    QComboBox *comboBoxStructure = nullptr;
};

struct OptionsStructureWidgets {
    QComboBox *comboBoxConsists = nullptr;
    QComboBox *comboBoxExtends = nullptr;
    QComboBox *comboBoxRepeat = nullptr;
    QCheckBox *checkBoxElementOrderDerived = nullptr;
    QCheckBox *checkBoxAlignmentDerived = nullptr;
    QComboBox *comboBoxMax = nullptr;
    QLineEdit *lineEditAlignment = nullptr;
    QComboBox *comboBoxMin = nullptr;
    QCheckBox *checkBoxRepeatMaxDerived = nullptr;
    QComboBox *comboBoxElementOrder = nullptr;
    QCheckBox *checkBoxRepeatMinDerived = nullptr;
    QLineEdit *lineEditLength = nullptr;
    QCheckBox *checkBoxLengthDerived = nullptr;
    QLineEdit *lineEditValue = nullptr;
    QCheckBox *checkBoxValueDerived = nullptr;
    QLabel *labelFilter = nullptr;
    QComboBox *comboBoxFilter = nullptr;
    QCheckBox *checkBoxFilterDerived = nullptr;
    QComboBox *comboBoxEndianness = nullptr;
    QCheckBox *checkBoxEndiannessDerived = nullptr;
    QComboBox *comboBoxSigned = nullptr;
    QComboBox *comboBoxEncoding = nullptr;
    QCheckBox *checkBoxSignedDerived = nullptr;
    QCheckBox *checkBoxEncodingDerived = nullptr;
    QCheckBox *checkBoxEnabled = nullptr;
    QCheckBox *checkBoxDebug = nullptr;
    QCheckBox *checkBoxDebugDerived = nullptr;
};

#endif
