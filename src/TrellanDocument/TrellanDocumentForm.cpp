#include "TrellanDocument/TrellanDocumentForm.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("TrellanDocument", text); }

QAction *makeAction(QMainWindow *window, const char *objectName, const char *text, const char *shortcut = nullptr)
{
    auto *action = new QAction(window);
    action->setObjectName(QLatin1String(objectName));
    action->setText(tr(text));
    if (shortcut)
        action->setShortcut(QKeySequence(QLatin1String(shortcut)));
    return action;
}

QMenu *makeMenu(QWidget *parent, const char *objectName, const char *title)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QLatin1String(objectName));
    menu->setTitle(tr(title));
    return menu;
}

} // namespace

void TrellanDocumentForm::setupUi(QMainWindow *window)
{
    window->resize(757, 493);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    auto *layout = new QVBoxLayout(centralWidget);
    layout->setSpacing(6);
    layout->setContentsMargins(11, 11, 11, 11);
    window->setCentralWidget(centralWidget);

    actionNew_grammar = makeAction(window, "actionNew_grammar", "New Grammar", "Ctrl+N");
    actionNew_file = makeAction(window, "actionNew_file", "New File", "Ctrl+Shift+N");
    actionNew_diff = makeAction(window, "actionNew_diff", "New Diff", "Ctrl+Alt+N");
    actionNew_diff->setToolTip(tr("New File Comparison"));
    actionOpen = makeAction(window, "actionOpen", "Open...", "Ctrl+O");
    actionClose = makeAction(window, "actionClose", "Close");
    actionSave = makeAction(window, "actionSave", "Save", "Ctrl+S");
    actionDuplicate = makeAction(window, "actionDuplicate", "Duplicate");
    actionDuplicate->setVisible(false);
    actionSave_As = makeAction(window, "actionSave_As", "Save As...", "Ctrl+Shift+S");
    actionMove_to = makeAction(window, "actionMove_to", "Move to");
    actionMove_to->setVisible(false);
    actionPage_Setup = makeAction(window, "actionPage_Setup", "Page Setup...");
    actionPage_Setup->setVisible(false);
    actionPage_Setup->setEnabled(false);
    actionPrint = makeAction(window, "actionPrint", "Print...", "Ctrl+P");
    actionPrint->setVisible(false);
    actionRename = makeAction(window, "actionRename", "Rename...");
    actionExit = makeAction(window, "actionExit", "Close");
    actionExit->setToolTip(tr("Close File"));
    actionNone = makeAction(window, "actionNone", "No recent files");
    actionClear = makeAction(window, "actionClear", "Clear");
    actionNone_2 = makeAction(window, "actionNone_2", "None");
    actionBrowse_all_versions = makeAction(window, "actionBrowse_all_versions", "Browse all versions");
    actionUndo = makeAction(window, "actionUndo", "Undo", "Ctrl+Z");
    actionUndo->setEnabled(false);
    actionRedo = makeAction(window, "actionRedo", "Redo", "Ctrl+Shift+Z");
    actionRedo->setEnabled(false);
    actionCut = makeAction(window, "actionCut", "Cut", "Ctrl+X");
    actionCopy = makeAction(window, "actionCopy", "Copy", "Ctrl+C");
    actionPaste = makeAction(window, "actionPaste", "Paste", "Ctrl+V");
    actionDelete = makeAction(window, "actionDelete", "Delete");
    actionPreferences = makeAction(window, "actionPreferences", "Preferences");
    actionHide_Toolbar = makeAction(window, "actionHide_Toolbar", "Hide Toolbar");
    actionCustomize_Toolbar = makeAction(window, "actionCustomize_Toolbar", "Customize Toolbar...");
    actionShow_Messages = makeAction(window, "actionShow_Messages", "Show Messages");
    actionThe_grammar_page = makeAction(window, "actionThe_grammar_page", "The Grammar Page...");
    actionMinimize = makeAction(window, "actionMinimize", "Minimize");
    actionShow_Welcome_Panel = makeAction(window, "actionShow_Welcome_Panel", "Show Welcome Panel");
    actionAbout = makeAction(window, "actionAbout", "About Trellan...");
    actionAbout->setMenuRole(QAction::AboutRole);
    actionCheck_for_Updates = makeAction(window, "actionCheck_for_Updates", "Check for Updates...");
    actionQ_A = makeAction(window, "actionQ_A", "Q and A...");
    actionReport_Bug = makeAction(window, "actionReport_Bug", "Report Bug...");
    actionTutorials = makeAction(window, "actionTutorials", "Tutorials...");
    actionWeb_Site = makeAction(window, "actionWeb_Site", "Web Site...");
    actionScript_Editor = makeAction(window, "actionScript_Editor", "Script Editor");
    actionOpen_Script_Page = makeAction(window, "actionOpen_Script_Page", "Open Script Page...");
    actionGrammar = makeAction(window, "actionGrammar", "grammar");
    actionPrintSeparator = makeAction(window, "actionPrintSeparator", "PrintSeparator");
    actionMenuGrammarSecondSeparator =
        makeAction(window, "actionMenuGrammarSecondSeparator", "MenuGrammarSecondSeparator");
    actionScriptFirstSeparator = makeAction(window, "actionScriptFirstSeparator", "ScriptFirstSeparator");
    actionLastWindowAction = makeAction(window, "actionLastWindowAction", "LastWindowAction");

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    window->setMenuBar(menuBar);

    menuFile = makeMenu(menuBar, "menuFile", "File");
    menuOpen_recent = makeMenu(menuFile, "menuOpen_recent", "Open recent");
    menuOpen_installed = makeMenu(menuFile, "menuOpen_installed", "Open installed");
    menuRevert_to = makeMenu(menuFile, "menuRevert_to", "Revert to");
    menuEdit = makeMenu(menuBar, "menuEdit", "Edit");
    menuView = makeMenu(menuBar, "menuView", "View");
    menuGrammar = makeMenu(menuBar, "menuGrammar", "Grammar");
    menuGrammarDownload = makeMenu(menuGrammar, "menuGrammarDownload", "Download");
    menuScript = makeMenu(menuBar, "menuScript", "Script");
    menuWindow = makeMenu(menuBar, "menuWindow", "Window");
    menuHelp = makeMenu(menuBar, "menuHelp", "Help");

    for (QMenu *menu : {menuFile, menuEdit, menuView, menuGrammar, menuScript, menuWindow, menuHelp})
        menuBar->addAction(menu->menuAction());

    menuFile->addAction(actionNew_grammar);
    menuFile->addAction(actionNew_file);
    menuFile->addAction(actionNew_diff);
    menuFile->addAction(actionOpen);
    menuFile->addAction(menuOpen_recent->menuAction());
    menuFile->addAction(menuOpen_installed->menuAction());
    menuFile->addAction(actionClose);
    menuFile->addSeparator();
    menuFile->addAction(actionSave);
    menuFile->addAction(actionDuplicate);
    menuFile->addAction(actionSave_As);
    menuFile->addAction(actionMove_to);
    menuFile->addAction(menuRevert_to->menuAction());
    menuFile->addAction(actionPrintSeparator);
    menuFile->addAction(actionPage_Setup);
    menuFile->addAction(actionPrint);
    menuOpen_recent->addAction(actionNone);
    menuOpen_recent->addSeparator();
    menuOpen_recent->addAction(actionClear);
    menuOpen_installed->addAction(actionNone_2);
    menuRevert_to->addAction(actionBrowse_all_versions);

    menuEdit->addAction(actionPreferences);

    menuView->addAction(actionHide_Toolbar);
    menuView->addAction(actionCustomize_Toolbar);
    menuView->addSeparator();
    menuView->addAction(actionShow_Messages);
    menuView->addSeparator();

    menuGrammar->addAction(menuGrammarDownload->menuAction());
    menuGrammar->addSeparator();
    menuGrammar->addAction(actionMenuGrammarSecondSeparator);
    menuGrammar->addAction(actionThe_grammar_page);

    menuScript->addAction(actionScriptFirstSeparator);
    menuScript->addAction(actionScript_Editor);
    menuScript->addAction(actionOpen_Script_Page);

    menuWindow->addAction(actionMinimize);
    menuWindow->addSeparator();
    menuWindow->addAction(actionShow_Welcome_Panel);
    menuWindow->addAction(actionLastWindowAction);

    menuHelp->addAction(actionAbout);
    menuHelp->addAction(actionCheck_for_Updates);
    menuHelp->addAction(actionQ_A);
    menuHelp->addAction(actionReport_Bug);
    menuHelp->addAction(actionTutorials);
    menuHelp->addAction(actionWeb_Site);
}
