// The widgets of a binary document window, built in code with the object
// names other parts and the tests look for: the toolbar panels (go-to field,
// encoding, grammar and results-script boxes), the hex view with its header,
// progress scroll bar and selections table, the results tree, the messages
// frame, and the document's own actions.
#ifndef TRELLAN_REFERENCEDOCUMENTFORM_H
#define TRELLAN_REFERENCEDOCUMENTFORM_H

#include "ReferenceDocumentQT/ResultsTreeView.h"

// Forward declarations are enough for the pointers below; code that calls into one of these
// widgets includes that widget's header itself.
class HexViewHeader;
class ProgressScrollBar;
class QAction;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QSplitter;
class QToolBar;
class QVBoxLayout;
class QWidget;
class QorHexEditor;
class SelectionsTableWidget;

// A plain holder of pointers that deletes nothing: the widgets belong to their Qt parents and go
// with the window, after which these pointers must not be used.
class ReferenceDocumentForm {
public:
    void setupUi(QMainWindow *window);

    // Null until setupUi has run, which sets every member of this class, so nothing may reach
    // through them earlier.
    QWidget *centralWidget = nullptr;
    QVBoxLayout *centralLayout = nullptr;
    QGridLayout *gridToolbarItems = nullptr;
    QWidget *widgetGoToPosition = nullptr;
    QLineEdit *lineEditGotoPosition = nullptr;
    QLabel *labelGoToPosition = nullptr;
    QWidget *widgetResultsScript = nullptr;
    QComboBox *comboBoxResultsScript = nullptr;
    QLabel *labelResultsScript = nullptr;
    QWidget *widgetGrammar = nullptr;
    // Filled by fillGrammarCombo in a fixed order: none, open grammar documents, a separator, the
    // create entry, then installed grammars. The document remembers where each group starts, so
    // inserting entries elsewhere would shift its indexes.
    QComboBox *comboBoxGrammar = nullptr;
    QLabel *labelGrammar = nullptr;
    QWidget *widgetEncoding = nullptr;
    QComboBox *comboBoxEncoding = nullptr;
    QLabel *labelEncoding = nullptr;
    QSplitter *splitterMessages = nullptr;
    QSplitter *splitter = nullptr;
    QWidget *layoutWidget = nullptr;
    HexViewHeader *Header = nullptr;
    QWidget *widgetHexView = nullptr;
    QorHexEditor *HexView = nullptr;
    // Doubles as the progress display of a mapping run, through slotMappingProgress.
    ProgressScrollBar *verticalScrollBarHexEditor = nullptr;
    SelectionsTableWidget *tableWidgetSelections = nullptr;
    ResultsTreeView *resultsTreeView = nullptr;
    QFrame *frameMessages = nullptr;
    QToolBar *toolBar = nullptr;

    // The document switches some of these as its state changes, so a state set in setupUi is only
    // the starting one.
    QAction *actionSave_selection = nullptr;
    QAction *actionPage_Setup = nullptr;
    QAction *actionPrint = nullptr;
    QAction *actionCut = nullptr;
    QAction *actionCopy = nullptr;
    QAction *actionPaste = nullptr;
    QAction *actionDelete = nullptr;
    QAction *actionSelect_All = nullptr;
    QAction *actionInsert_mode = nullptr;
    QAction *actionGo_to_Position = nullptr;
    QAction *actionFind = nullptr;
    QAction *actionHide_Toolbar = nullptr;
    QAction *actionCustomize_Toolbar = nullptr;
    QAction *actionLine_Offset = nullptr;
    QAction *actionShow_Data_Panel = nullptr;
    QAction *actionShow_Histogram = nullptr;
    QAction *actionShow_Codepage_Compare = nullptr;
    QAction *actionShow_Checksums = nullptr;
    QAction *actionShow_Messages = nullptr;
    QAction *actionShow_Grammar_Info = nullptr;
    QAction *actionConnect_Results_to_Hex_View = nullptr;
    QAction *actionBrowse_all_versions = nullptr;
    QAction *actionOpened_win_1 = nullptr;
    QAction *actionTo_Text = nullptr;
    QAction *actionTo_XML = nullptr;
    QAction *actionProcessResults = nullptr;
    // Disabled once a run's results are taken over, and enabled again when the grammar changes
    // while automatic parsing is off.
    QAction *actionParse = nullptr;
};

#endif
