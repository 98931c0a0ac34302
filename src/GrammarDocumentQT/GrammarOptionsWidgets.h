// The widgets of the grammar editor's option pages, looked up by object name
// in the forms the grammar document loads.  Plain records of non-owning
// pointers: the pages own their widgets, the document owns the records, the
// tree model and its items keep pointers to them.  A widget missing from a
// form stays null.
//
// Each record is declared from one list of (type, name) pairs, the name
// being both the member and the widget's object name in its form, so the
// document finds every page's widgets from the same list (see
// GrammarDocumentOptions.cpp) and a widget is named in one place only.
#ifndef TRELLAN_GRAMMAROPTIONSWIDGETS_H
#define TRELLAN_GRAMMAROPTIONSWIDGETS_H

// Forward declarations are enough because the records hold nothing but pointers. Code that uses a
// widget includes its Qt header itself, as GrammarTreeItem.cpp does.
class FixedValuesDialog;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTextEdit;

// Passed to a list as X, it turns each pair into a member: X(QLineEdit, lineEditName) becomes
// QLineEdit *lineEditName = nullptr; with the semicolon supplied here, so list entries carry none.
// The null default is what lets users of a record test for a missing widget.
#define TRELLAN_DECLARE_WIDGET(Type, name) Type *name = nullptr;

// Every entry but the last ends in a backslash that joins the lines into one. A line comment
// between the entries would swallow the rest of the list, so notes belong above it.
#define TRELLAN_COMMON_OPTIONS_WIDGETS(X) \
    X(QLineEdit, lineEditName) \
    X(QTextEdit, textEditDescription) \
    X(QPushButton, pushButtonStrokeColor) \
    X(QPushButton, pushButtonFillColor) \
    X(QCheckBox, checkBoxStrokeColorDerived) \
    X(QCheckBox, checkBoxFillColorDerived)
// GrammarTreeItem connects to these widgets in attachOptions and disconnects from them in
// detachOptions. A widget added to the list needs an entry in both when it gets a slot there.
struct CommonOptionsWidgets {
    TRELLAN_COMMON_OPTIONS_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// The enabled box sits in the same list as the repeat bounds, so ElementTreeItem connects,
// refreshes and releases it together with them.
#define TRELLAN_OPTIONS_REPEAT_WIDGETS(X) \
    X(QLineEdit, lineEditRepeatMin) \
    X(QCheckBox, checkBoxMinDerived) \
    X(QLineEdit, lineEditRepeatMax) \
    X(QCheckBox, checkBoxMaxDerived) \
    X(QCheckBox, checkBoxEnabled)
// An ElementTreeItem holds a pointer to this record just while it is attached to the page, and
// sets it back to null in detachOptions.
struct OptionsRepeatWidgets {
    TRELLAN_OPTIONS_REPEAT_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

#define TRELLAN_OPTIONS_BINARY_WIDGETS(X) \
    X(QComboBox, comboBoxBinaryLength) \
    X(QComboBox, comboBoxBinaryLenFormat) \
    X(QCheckBox, checkBoxBinaryLengthDerived) \
    X(QCheckBox, checkBoxBinaryFixedValuesDerived) \
    X(QTableWidget, tableWidgetBinaryFixedValues) \
    X(QPushButton, pushButtonBinaryFixedValuesAdd) \
    X(QPushButton, pushButtonBinaryFixedValuesDel) \
    X(QCheckBox, checkBoxBinaryFixedValuesMustMatch)
struct OptionsBinaryWidgets {
    TRELLAN_OPTIONS_BINARY_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// lineEditLength and checkBoxLengthDerived also occur in the structure list. As members of
// different structs they don't clash, but a search by object name has to start in the right form
// to find the right one.
#define TRELLAN_OPTIONS_CUSTOM_WIDGETS(X) \
    X(QLabel, labelScriptName) \
    X(QLineEdit, lineEditLength) \
    X(QComboBox, comboBoxLengthUnit) \
    X(QCheckBox, checkBoxLengthDerived)
struct OptionsCustomWidgets {
    TRELLAN_OPTIONS_CUSTOM_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// This list has no "Derived" boxes, unlike the number, string and offset lists.
#define TRELLAN_OPTIONS_GRAMMAR_REF_WIDGETS(X) \
    X(QPushButton, pushButtonGrammarRefSelect) \
    X(QLineEdit, lineEditGrammarRefExtension) \
    X(QLineEdit, lineEditGrammarRefUTI) \
    X(QLineEdit, lineEditGrammarRefFileName)
struct OptionsGrammarRefWidgets {
    TRELLAN_OPTIONS_GRAMMAR_REF_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// The order of the entries sets just the order of the members, since widgets are found by name.
// Renaming an entry means renaming the object in the form too, or the member stays null.
#define TRELLAN_OPTIONS_NUMBER_WIDGETS(X) \
    X(QComboBox, comboBoxNumberType) \
    X(QCheckBox, checkBoxNumberTypeDerived) \
    X(QComboBox, comboBoxNumberLenSize) \
    X(QComboBox, comboBoxNumberLenType) \
    X(QCheckBox, checkBoxNumberLengthDerived) \
    X(QCheckBox, checkBoxNumberEndiannessDerived) \
    X(QCheckBox, checkBoxNumberSignedDerived) \
    X(QCheckBox, checkBoxNumberDisplayDerived) \
    X(QCheckBox, checkBoxNumberMinDerived) \
    X(QCheckBox, checkBoxNumberMaxDerived) \
    X(QComboBox, comboBoxNumberEndianness) \
    X(QComboBox, comboBoxNumberSigned) \
    X(QComboBox, comboBoxNumberDisplay) \
    X(QLineEdit, lineEditNumberMinValue) \
    X(QLineEdit, lineEditNumberMaxValue) \
    X(QLabel, labelValue) \
    X(QLineEdit, lineEditNumberValue) \
    X(QCheckBox, checkBoxNumberValueDerived) \
    X(QCheckBox, checkBoxNumberFixedDerived) \
    X(QTableWidget, tableWidgetNumberFixedValues) \
    X(QTableWidget, tableWidgetNumberMasks) \
    X(QPushButton, pushButtonNumberFixedValuesAdd) \
    X(QPushButton, pushButtonNumberFixedValuesDel) \
    X(QPushButton, pushButtonNumberMasksEdit) \
    X(QCheckBox, checkBoxNumberMustMatch) \
    X(QPushButton, pushButtonNumberMasksAdd) \
    X(QPushButton, pushButtonNumberMasksDel)
// The dialog is declared outside the list because a lookup driven by the list would search the
// form for it. It is null until the document sets it.
struct OptionsNumberWidgets {
    TRELLAN_OPTIONS_NUMBER_WIDGETS(TRELLAN_DECLARE_WIDGET)
    // Not in the form: the dialog the document makes for the masks.
    FixedValuesDialog *fixedValuesDialog = nullptr;
};

// Most names carry the word Offset, but checkBoxEndiannessDerived, labelValue, lineEditValue and
// checkBoxValueDerived don't. They have to be spelled as the form spells them.
#define TRELLAN_OPTIONS_OFFSET_WIDGETS(X) \
    X(QComboBox, comboBoxOffsetStructure) \
    X(QComboBox, comboBoxOffsetRefSize) \
    X(QCheckBox, checkBoxOffsetLengthDerived) \
    X(QComboBox, comboBoxOffsetEndianness) \
    X(QComboBox, comboBoxOffsetLenSize) \
    X(QComboBox, comboBoxOffsetLenType) \
    X(QComboBox, comboBoxOffsetDisplay) \
    X(QComboBox, comboBoxOffsetRelativeTo) \
    X(QCheckBox, checkBoxOffsetFollowNULLRef) \
    X(QLineEdit, lineEditOffsetAdditional) \
    X(QCheckBox, checkBoxEndiannessDerived) \
    X(QCheckBox, checkBoxOffsetAdditionalDerived) \
    X(QCheckBox, checkBoxOffsetDisplayDerived) \
    X(QLabel, labelValue) \
    X(QLineEdit, lineEditValue) \
    X(QCheckBox, checkBoxValueDerived)
struct OptionsOffsetWidgets {
    TRELLAN_OPTIONS_OFFSET_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

#define TRELLAN_OPTIONS_SCRIPT_WIDGETS(X) \
    X(QComboBox, comboBoxScriptLanguage) \
    X(QTextEdit, textEditScriptDescription)
struct OptionsScriptWidgets {
    TRELLAN_OPTIONS_SCRIPT_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

#define TRELLAN_OPTIONS_STRING_WIDGETS(X) \
    X(QLineEdit, lineEditStringLength) \
    X(QComboBox, comboBoxStringType) \
    X(QLineEdit, lineEditStringDelimiter) \
    X(QComboBox, comboBoxStringEncoding) \
    X(QCheckBox, checkBoxStringTypeDerived) \
    X(QCheckBox, checkBoxStringLengthDerived) \
    X(QCheckBox, checkBoxStringEncodingDerived) \
    X(QCheckBox, checkBoxStringDelimiterDerived) \
    X(QCheckBox, checkBoxStringFixedDerived) \
    X(QTableWidget, tableWidgetStringFixed) \
    X(QPushButton, pushButtonStringFixedAdd) \
    X(QPushButton, pushButtonStringFixedDel) \
    X(QCheckBox, checkBoxStringFixedMustMatch)
struct OptionsStringWidgets {
    TRELLAN_OPTIONS_STRING_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// A list of one entry keeps the same shape as the others, so the code that walks the lists needs
// no special case.
#define TRELLAN_OPTIONS_STRUCT_REF_WIDGETS(X) \
    X(QComboBox, comboBoxStructure)
struct OptionsStructRefWidgets {
    TRELLAN_OPTIONS_STRUCT_REF_WIDGETS(TRELLAN_DECLARE_WIDGET)
};

// checkBoxEnabled here is a separate member from the one in OptionsRepeatWidgets, and the two
// records may point to different widgets.
#define TRELLAN_OPTIONS_STRUCTURE_WIDGETS(X) \
    X(QComboBox, comboBoxConsists) \
    X(QComboBox, comboBoxExtends) \
    X(QComboBox, comboBoxRepeat) \
    X(QCheckBox, checkBoxElementOrderDerived) \
    X(QCheckBox, checkBoxAlignmentDerived) \
    X(QComboBox, comboBoxMax) \
    X(QLineEdit, lineEditAlignment) \
    X(QComboBox, comboBoxMin) \
    X(QCheckBox, checkBoxRepeatMaxDerived) \
    X(QComboBox, comboBoxElementOrder) \
    X(QCheckBox, checkBoxRepeatMinDerived) \
    X(QLineEdit, lineEditLength) \
    X(QCheckBox, checkBoxLengthDerived) \
    X(QLineEdit, lineEditValue) \
    X(QCheckBox, checkBoxValueDerived) \
    X(QLabel, labelFilter) \
    X(QComboBox, comboBoxFilter) \
    X(QCheckBox, checkBoxFilterDerived) \
    X(QComboBox, comboBoxEndianness) \
    X(QCheckBox, checkBoxEndiannessDerived) \
    X(QComboBox, comboBoxSigned) \
    X(QComboBox, comboBoxEncoding) \
    X(QCheckBox, checkBoxSignedDerived) \
    X(QCheckBox, checkBoxEncodingDerived) \
    X(QCheckBox, checkBoxEnabled) \
    X(QCheckBox, checkBoxDebug) \
    X(QCheckBox, checkBoxDebugDerived)
struct OptionsStructureWidgets {
    TRELLAN_OPTIONS_STRUCTURE_WIDGETS(TRELLAN_DECLARE_WIDGET)
};
#endif
