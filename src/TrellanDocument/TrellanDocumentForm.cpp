/*
 * Builds the menus and actions of a document window in one pass through setupUi, which fills the
 * pointers that other code later connects and changes. The order inside matters: actions are
 * created first, then the menu bar and its menus, and only then are the menus filled, because
 * filling uses both sets of pointers. Object names stay fixed while visible texts go through
 * translation. Call setupUi once per window: a second call would create a second set of menus
 * under the same names and overwrite the pointers to the first.
 */
#include "TrellanDocument/TrellanDocumentForm.h"

#include "Helpers/FormHelpers.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

namespace {

// A free function, since the form class is no QObject and has no tr of its own. Without a matching
// translation, the text comes back unchanged.
QString tr(const char *text) { return QCoreApplication::translate("TrellanDocument", text); }

// The parent only owns the menu and deletes it. The menu becomes reachable for the user when its
// menuAction is added somewhere, which setupUi does further down.
QMenu *makeMenu(QWidget *parent, const char *objectName, const char *title)
{
    auto *menu = new QMenu(parent);
    // The name is not translated, so a lookup by name works in every language; the title is.
    menu->setObjectName(QLatin1String(objectName));
    menu->setTitle(tr(title));
    return menu;
}

} // namespace

void TrellanDocumentForm::setupUi(QMainWindow *window)
{
    // Only the starting size; it sets no minimum or maximum.
    window->resize(757, 493);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    // Passing the widget to the constructor installs the layout there. It starts empty, so
    // whatever is added later gets these margins and spacing.
    auto *layout = new QVBoxLayout(centralWidget);
    layout->setSpacing(6);
    layout->setContentsMargins(11, 11, 11, 11);
    window->setCentralWidget(centralWidget);

    // An object called like a function: object name, text and, where given, a shortcut. It gets
    // the same translation context as tr above, so all texts of the form are looked up in one
    // place.
    const FormActions makeAction(window, "TrellanDocument");
    actionNew_grammar = makeAction("actionNew_grammar", "New Grammar", "Ctrl+N");
    actionNew_file = makeAction("actionNew_file", "New File", "Ctrl+Shift+N");
    actionNew_diff = makeAction("actionNew_diff", "New Diff", "Ctrl+Alt+N");
    actionNew_diff->setToolTip(tr("New File Comparison"));
    actionOpen = makeAction("actionOpen", "Open...", "Ctrl+O");
    actionClose = makeAction("actionClose", "Close");
    actionSave = makeAction("actionSave", "Save", "Ctrl+S");
    actionDuplicate = makeAction("actionDuplicate", "Duplicate");
    // Hidden, yet still added to the File menu below. Showing it later takes only
    // setVisible(true), and it appears at its fixed position.
    actionDuplicate->setVisible(false);
    actionSave_As = makeAction("actionSave_As", "Save As...", "Ctrl+Shift+S");
    actionMove_to = makeAction("actionMove_to", "Move to");
    actionMove_to->setVisible(false);
    actionPage_Setup = makeAction("actionPage_Setup", "Page Setup...");
    actionPage_Setup->setVisible(false);
    // Hidden and disabled as well, so making it visible is not enough to make it usable.
    actionPage_Setup->setEnabled(false);
    actionPrint = makeAction("actionPrint", "Print...", "Ctrl+P");
    actionPrint->setVisible(false);
    actionRename = makeAction("actionRename", "Rename...");
    // Has the same text as actionClose; the object name and the tool tip tell the two apart.
    actionExit = makeAction("actionExit", "Close");
    actionExit->setToolTip(tr("Close File"));
    actionNone = makeAction("actionNone", "No recent files");
    actionClear = makeAction("actionClear", "Clear");
    actionNone_2 = makeAction("actionNone_2", "None");
    actionBrowse_all_versions = makeAction("actionBrowse_all_versions", "Browse all versions");
    actionUndo = makeAction("actionUndo", "Undo", "Ctrl+Z");
    // Starts disabled, as does Redo, which also keeps its shortcut from firing until the action is
    // enabled.
    actionUndo->setEnabled(false);
    actionRedo = makeAction("actionRedo", "Redo", "Ctrl+Shift+Z");
    actionRedo->setEnabled(false);
    actionCut = makeAction("actionCut", "Cut", "Ctrl+X");
    actionCopy = makeAction("actionCopy", "Copy", "Ctrl+C");
    actionPaste = makeAction("actionPaste", "Paste", "Ctrl+V");
    actionDelete = makeAction("actionDelete", "Delete");
    actionPreferences = makeAction("actionPreferences", "Preferences");
    actionHide_Toolbar = makeAction("actionHide_Toolbar", "Hide Toolbar");
    actionCustomize_Toolbar = makeAction("actionCustomize_Toolbar", "Customize Toolbar...");
    actionShow_Messages = makeAction("actionShow_Messages", "Show Messages");
    actionThe_grammar_page = makeAction("actionThe_grammar_page", "The Grammar Page...");
    actionMinimize = makeAction("actionMinimize", "Minimize");
    actionShow_Welcome_Panel = makeAction("actionShow_Welcome_Panel", "Show Welcome Panel");
    actionAbout = makeAction("actionAbout", "About Trellan...");
    // On macOS, Qt moves an action with this role into the application menu; elsewhere it stays in
    // Help.
    actionAbout->setMenuRole(QAction::AboutRole);
    actionCheck_for_Updates = makeAction("actionCheck_for_Updates", "Check for Updates...");
    actionQ_A = makeAction("actionQ_A", "Q and A...");
    actionReport_Bug = makeAction("actionReport_Bug", "Report Bug...");
    actionTutorials = makeAction("actionTutorials", "Tutorials...");
    actionWeb_Site = makeAction("actionWeb_Site", "Web Site...");
    actionScript_Editor = makeAction("actionScript_Editor", "Script Editor");
    actionOpen_Script_Page = makeAction("actionOpen_Script_Page", "Open Script Page...");
    actionGrammar = makeAction("actionGrammar", "grammar");
    // These four are still ordinary actions here, and their texts would show as entries until they
    // are turned into separators. Unlike the results of the addSeparator calls below, which are
    // dropped, they have members and object names, so later code can insert next to them.
    actionPrintSeparator = makeAction("actionPrintSeparator", "PrintSeparator");
    actionMenuGrammarSecondSeparator = makeAction("actionMenuGrammarSecondSeparator", "MenuGrammarSecondSeparator");
    actionScriptFirstSeparator = makeAction("actionScriptFirstSeparator", "ScriptFirstSeparator");
    actionLastWindowAction = makeAction("actionLastWindowAction", "LastWindowAction");

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    window->setMenuBar(menuBar);

    // Each title's first letter with Alt opens it, as menu bars do on this
    // system's desktops.
    menuFile = makeMenu(menuBar, "menuFile", "&File");
    // A submenu has the menu it opens from as parent, but that does not place it; its position
    // comes from the addAction call with its menuAction.
    menuOpen_recent = makeMenu(menuFile, "menuOpen_recent", "Open recent");
    menuOpen_installed = makeMenu(menuFile, "menuOpen_installed", "Open installed");
    menuRevert_to = makeMenu(menuFile, "menuRevert_to", "Revert to");
    menuEdit = makeMenu(menuBar, "menuEdit", "&Edit");
    menuView = makeMenu(menuBar, "menuView", "&View");
    menuGrammar = makeMenu(menuBar, "menuGrammar", "&Grammar");
    menuGrammarDownload = makeMenu(menuGrammar, "menuGrammarDownload", "Download");
    menuScript = makeMenu(menuBar, "menuScript", "&Script");
    menuWindow = makeMenu(menuBar, "menuWindow", "&Window");
    menuHelp = makeMenu(menuBar, "menuHelp", "&Help");

    // The order of this list is the order of the titles in the bar, from left to right.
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
    // Page Setup and Print, the two entries after this one, start hidden, so this is at first the
    // last visible entry of File.
    menuFile->addAction(actionPrintSeparator);
    menuFile->addAction(actionPage_Setup);
    menuFile->addAction(actionPrint);
    menuOpen_recent->addAction(actionNone);
    menuOpen_recent->addSeparator();
    menuOpen_recent->addAction(actionClear);
    menuOpen_installed->addAction(actionNone_2);
    menuRevert_to->addAction(actionBrowse_all_versions);

    // Undo, Redo, Cut, Copy, Paste and Delete exist by now but are in no menu when setupUi
    // returns.
    menuEdit->addAction(actionPreferences);

    menuView->addAction(actionHide_Toolbar);
    menuView->addAction(actionCustomize_Toolbar);
    menuView->addSeparator();
    menuView->addAction(actionShow_Messages);
    // By default QMenu does not draw a separator at the end of a menu, so this one shows only once
    // something is added after it.
    menuView->addSeparator();

    menuGrammar->addAction(menuGrammarDownload->menuAction());
    menuGrammar->addSeparator();
    // Directly follows a separator, so entries inserted before it form a group of their own. While
    // there are none, QMenu draws two neighbouring separators as one.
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
