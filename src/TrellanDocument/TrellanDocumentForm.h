// The menu bar every document window carries: File, Edit, View, Grammar,
// Script, Window and Help with their actions, built in code with the object
// names other windows and the tests look for.  The document connects the
// actions to its handlers; subclasses insert their own entries before or
// after the four placeholder actions.
#ifndef TRELLAN_TRELLANDOCUMENTFORM_H
#define TRELLAN_TRELLANDOCUMENTFORM_H

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;

class TrellanDocumentForm {
public:
    // Creates every widget and action with the window as parent.
    void setupUi(QMainWindow *window);

    QWidget *centralWidget = nullptr;
    QMenuBar *menuBar = nullptr;

    QMenu *menuFile = nullptr;
    QMenu *menuOpen_recent = nullptr;
    QMenu *menuOpen_installed = nullptr;
    QMenu *menuRevert_to = nullptr;
    QMenu *menuEdit = nullptr;
    QMenu *menuView = nullptr;
    QMenu *menuGrammar = nullptr;
    QMenu *menuGrammarDownload = nullptr;
    QMenu *menuScript = nullptr;
    QMenu *menuWindow = nullptr;
    QMenu *menuHelp = nullptr;

    QAction *actionNew_grammar = nullptr;
    QAction *actionNew_file = nullptr;
    QAction *actionNew_diff = nullptr;
    QAction *actionOpen = nullptr;
    QAction *actionClose = nullptr;
    QAction *actionSave = nullptr;
    QAction *actionDuplicate = nullptr;
    QAction *actionSave_As = nullptr;
    QAction *actionMove_to = nullptr;
    QAction *actionPage_Setup = nullptr;
    QAction *actionPrint = nullptr;
    QAction *actionRename = nullptr;
    QAction *actionExit = nullptr;
    QAction *actionNone = nullptr;
    QAction *actionClear = nullptr;
    QAction *actionNone_2 = nullptr;
    QAction *actionBrowse_all_versions = nullptr;
    QAction *actionUndo = nullptr;
    QAction *actionRedo = nullptr;
    QAction *actionCut = nullptr;
    QAction *actionCopy = nullptr;
    QAction *actionPaste = nullptr;
    QAction *actionDelete = nullptr;
    QAction *actionPreferences = nullptr;
    QAction *actionHide_Toolbar = nullptr;
    QAction *actionCustomize_Toolbar = nullptr;
    QAction *actionShow_Messages = nullptr;
    QAction *actionThe_grammar_page = nullptr;
    QAction *actionMinimize = nullptr;
    QAction *actionShow_Welcome_Panel = nullptr;
    QAction *actionAbout = nullptr;
    QAction *actionCheck_for_Updates = nullptr;
    QAction *actionQ_A = nullptr;
    QAction *actionReport_Bug = nullptr;
    QAction *actionTutorials = nullptr;
    QAction *actionWeb_Site = nullptr;
    QAction *actionScript_Editor = nullptr;
    QAction *actionOpen_Script_Page = nullptr;
    QAction *actionGrammar = nullptr;

    // Placeholders that become separators (TrellanDocument::setupMenus).
    QAction *actionPrintSeparator = nullptr;
    QAction *actionMenuGrammarSecondSeparator = nullptr;
    QAction *actionScriptFirstSeparator = nullptr;
    QAction *actionLastWindowAction = nullptr;
};

#endif
