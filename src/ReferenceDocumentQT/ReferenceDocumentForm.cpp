/*
 * Builds the whole widget tree and the actions of a binary document window in one pass through
 * setupUi, which leaves a pointer to each in a public member of the form. Actions come first,
 * since the toolbar takes two of them at the end, and containers come before what they hold. The
 * toolbar panels go through makePanel; below them a vertical splitter holds a horizontal one (hex
 * side, results tree) above the messages frame. No signal is connected here, so the window's
 * behaviour comes from the code that uses the members.
 */
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include "Helpers/FormHelpers.h"
#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

// Outside any namespace: the macro declares the resource's initialiser.
static void initReferenceDocumentResources() { Q_INIT_RESOURCE(ReferenceDocument); }

namespace {

// The form is no QObject and has no tr of its own, so plain tr calls in this file land here. The
// fixed context keeps its texts with those of ReferenceDocument; a text without a translation
// comes back as it is.
QString tr(const char *text) { return QCoreApplication::translate("ReferenceDocument", text); }

// A toolbar panel: the input above a small centred caption.
QWidget *makePanel(QWidget *parent, const char *objectName, QWidget *input, QLabel *&label, const char *labelName,
                   const char *caption)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QLatin1String(objectName));
    auto *layout = new QVBoxLayout(panel);
    layout->setSpacing(2);
    layout->setContentsMargins(6, 2, 6, 2);
    // Without height, but still an item of the layout, so the spacing of 2 applies below it: the
    // input starts 4 pixels down (margin 2, spacing 2).
    auto *spacer = new QWidget(panel);
    spacer->setFixedHeight(0);
    layout->addWidget(spacer);
    // Callers create the input without a parent; from here on the panel owns it and deletes it.
    input->setParent(panel);
    layout->addWidget(input);
    // Written through the reference, so the caller's member points at the caption while the panel
    // owns it.
    label = new QLabel(tr(caption), panel);
    label->setObjectName(QLatin1String(labelName));
    // font() gives a copy: the new size counts only once setFont hands it back.
    QFont small = label->font();
    small.setPointSize(10);
    label->setFont(small);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return panel;
}

} // namespace

// Needs a window that exists, and is meant for one call per form: a second would overwrite the
// members and add another set of actions and another toolbar.
void ReferenceDocumentForm::setupUi(QMainWindow *window)
{
    // Comes before the icon paths below are used: a resource linked in from a static library is
    // not registered unless asked for.
    initReferenceDocumentResources();
    window->setObjectName(QStringLiteral("ReferenceDocument"));
    window->resize(793, 621);
    window->setFocusPolicy(Qt::NoFocus);
    // Child widgets inherit this locale unless they set their own, so the system's regional
    // settings do not change how they format numbers.
    window->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));

    const FormActions makeAction(window, "ReferenceDocument");
    actionSave_selection = makeAction("actionSave_selection", "Save selection...");
    actionPage_Setup = makeAction("actionPage_Setup", "Page Setup...");
    // A hidden action appears in no menu or toolbar it is added to, yet its pointer stays valid
    // for code that names it.
    actionPage_Setup->setVisible(false);
    actionPrint = makeAction("actionPrint", "Print...", "Shift+P");
    actionPrint->setVisible(false);
    actionCut = makeAction("actionCut", "Cut", "Ctrl+X");
    actionCopy = makeAction("actionCopy", "Copy", "Ctrl+C");
    actionPaste = makeAction("actionPaste", "Paste", "Ctrl+V");
    actionDelete = makeAction("actionDelete", "Delete");
    actionSelect_All = makeAction("actionSelect_All", "Select All", "Ctrl+A");
    actionInsert_mode = makeAction("actionInsert_mode", "Insert mode", "Ctrl+K");
    actionInsert_mode->setCheckable(true);
    actionGo_to_Position = makeAction("actionGo_to_Position", "Go to Position...");
    actionFind = makeAction("actionFind", "Find", "Ctrl+F");
    actionHide_Toolbar = makeAction("actionHide_Toolbar", "Hide Toolbar");
    actionHide_Toolbar->setVisible(false);
    actionCustomize_Toolbar = makeAction("actionCustomize_Toolbar", "Customize Toolbar...");
    actionCustomize_Toolbar->setVisible(false);
    actionLine_Offset = makeAction("actionLine_Offset", "Line Offset");
    actionShow_Data_Panel = makeAction("actionShow_Data_Panel", "Show Data Panel");
    actionShow_Histogram = makeAction("actionShow_Histogram", "Show Histogram");
    actionShow_Codepage_Compare = makeAction("actionShow_Codepage_Compare", "Show Codepage Comparison");
    actionShow_Codepage_Compare->setToolTip(tr("Show Codepage Comparison"));
    actionShow_Checksums = makeAction("actionShow_Checksums", "Show Checksums");
    actionShow_Messages = makeAction("actionShow_Messages", "Show Messages");
    actionShow_Grammar_Info = makeAction("actionShow_Grammar_Info", "Show Grammar Info...");
    // Only the first text: slotMenuViewAboutToShow replaces it with "Disconnect..." or
    // "Connect..." to match the preference.
    actionConnect_Results_to_Hex_View = makeAction("actionConnect_Results_to_Hex_View", "Connect Results to Hex View");
    actionBrowse_all_versions = makeAction("actionBrowse_all_versions", "Browse all versions");
    actionOpened_win_1 = makeAction("actionOpened_win_1", "Opened win #1");
    actionTo_Text = makeAction("actionTo_Text", "To Text...");
    actionTo_XML = makeAction("actionTo_XML", "To XML...");
    actionProcessResults = makeAction("actionProcessResults", "Process Results");
    actionProcessResults->setIcon(QIcon(QStringLiteral(":/Images/Play.png")));
    actionParse = makeAction("actionParse", "Parse");
    actionParse->setToolTip(tr("Parse File"));
    actionParse->setIcon(QIcon(QStringLiteral(":/Images/Parse.png")));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    centralLayout = new QVBoxLayout(centralWidget);
    centralLayout->setSpacing(6);
    centralLayout->setContentsMargins(11, 11, 11, 11);

    // Has no parent until addLayout below puts it into the central layout.
    gridToolbarItems = new QGridLayout;
    gridToolbarItems->setObjectName(QStringLiteral("gridToolbarItems"));
    lineEditGotoPosition = new QLineEdit;
    lineEditGotoPosition->setObjectName(QStringLiteral("lineEditGotoPosition"));
    widgetGoToPosition = makePanel(centralWidget, "widgetGoToPosition", lineEditGotoPosition, labelGoToPosition,
                                   "labelGoToPosition", "Go To Position");
    comboBoxResultsScript = new QComboBox;
    comboBoxResultsScript->setObjectName(QStringLiteral("comboBoxResultsScript"));
    // These two must stay at indexes 0 and 1: setResultActionsEnabled enables Process Results only
    // for an index above 1, that is, for a real script.
    comboBoxResultsScript->addItem(tr("<none>"));
    comboBoxResultsScript->addItem(tr("<create script>"));
    widgetResultsScript = makePanel(centralWidget, "widgetResultsScript", comboBoxResultsScript, labelResultsScript,
                                    "labelResultsScript", "Results Script");
    comboBoxGrammar = new QComboBox;
    comboBoxGrammar->setObjectName(QStringLiteral("comboBoxGrammar"));
    // Entries can be long, as grammars sharing a name also show part of their file's path; the cap
    // keeps them from stretching the toolbar row.
    comboBoxGrammar->setMaximumWidth(200);
    // Holds the place until fillGrammarCombo clears the box and fills it anew; setGrammar falls
    // back to index 0 while no index is known.
    comboBoxGrammar->addItem(tr("<none>"));
    widgetGrammar = makePanel(centralWidget, "widgetGrammar", comboBoxGrammar, labelGrammar, "labelGrammar", "Grammar");
    comboBoxEncoding = new QComboBox;
    comboBoxEncoding->setObjectName(QStringLiteral("comboBoxEncoding"));
    comboBoxEncoding->setMaximumWidth(200);
    widgetEncoding =
        makePanel(centralWidget, "widgetEncoding", comboBoxEncoding, labelEncoding, "labelEncoding", "Encoding");
    gridToolbarItems->addWidget(widgetGoToPosition, 0, 0);
    gridToolbarItems->addWidget(widgetResultsScript, 0, 1);
    gridToolbarItems->addWidget(widgetGrammar, 0, 2);
    gridToolbarItems->addWidget(widgetEncoding, 0, 3);
    centralLayout->addLayout(gridToolbarItems);

    splitterMessages = new QSplitter(Qt::Vertical, centralWidget);
    splitterMessages->setObjectName(QStringLiteral("splitterMessages"));
    // A splitter takes in its child widgets in the order they are created. This one comes before
    // frameMessages and so is the upper pane.
    splitter = new QSplitter(Qt::Horizontal, splitterMessages);
    splitter->setObjectName(QStringLiteral("splitter"));

    // Created before resultsTreeView, hence the left pane. divideHexAndResults relies on this
    // order when it passes the hex width as the first of the two sizes.
    layoutWidget = new QWidget(splitter);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    auto *hexSide = new QVBoxLayout(layoutWidget);
    hexSide->setSpacing(3);
    hexSide->setContentsMargins(0, 0, 0, 0);
    Header = new HexViewHeader(layoutWidget);
    Header->setObjectName(QStringLiteral("Header"));
    hexSide->addWidget(Header);
    // The helper makes the row's container, hex view and scroll bar together; the form keeps all
    // three, as the document addresses each by itself.
    const HexViewRow hexRow = makeHexViewRow(layoutWidget, QStringLiteral("widgetHexView"), QStringLiteral("HexView"),
                                             QStringLiteral("verticalScrollBarHexEditor"));
    widgetHexView = hexRow.area;
    HexView = hexRow.view;
    // The splitter may leave the hex view less than a fixed count of bytes
    // a line takes (its right side is cut then): the window does not grow
    // for it.
    HexView->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    verticalScrollBarHexEditor = hexRow.scrollBar;
    // The only stretch in this column: extra height goes to the hex view, not to the header or the
    // selections table.
    hexSide->addWidget(widgetHexView, 1);

    tableWidgetSelections = new SelectionsTableWidget(layoutWidget);
    tableWidgetSelections->setObjectName(QStringLiteral("tableWidgetSelections"));
    tableWidgetSelections->setColumnCount(4);
    tableWidgetSelections->setHorizontalHeaderLabels({tr("Start"), tr("End"), tr("Length"), tr("Content")});
    // Twice the default row height of 30, header included, so further selections scroll instead of
    // taking height from the hex view.
    tableWidgetSelections->setMaximumHeight(60);
    tableWidgetSelections->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    tableWidgetSelections->setSelectionMode(QAbstractItemView::SingleSelection);
    tableWidgetSelections->horizontalHeader()->setVisible(true);
    tableWidgetSelections->horizontalHeader()->setHighlightSections(true);
    tableWidgetSelections->horizontalHeader()->setMinimumSectionSize(4);
    // Content, the last column, takes whatever width the other three leave.
    tableWidgetSelections->horizontalHeader()->setStretchLastSection(true);
    tableWidgetSelections->verticalHeader()->setVisible(false);
    tableWidgetSelections->verticalHeader()->setDefaultSectionSize(30);
    tableWidgetSelections->verticalHeader()->setMinimumSectionSize(20);
    hexSide->addWidget(tableWidgetSelections);

    // The right pane. setResultActionsEnabled hides it while there are no results and shows it
    // again after a successful run.
    resultsTreeView = new ResultsTreeView(splitter);
    resultsTreeView->setObjectName(QStringLiteral("resultsTreeView"));
    resultsTreeView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    frameMessages = new QFrame(splitterMessages);
    frameMessages->setObjectName(QStringLiteral("frameMessages"));
    frameMessages->setFrameShape(QFrame::NoFrame);
    frameMessages->setLineWidth(0);
    frameMessages->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // With stretch 1 the splitters take the spare height and the panel row above keeps its own.
    centralLayout->addWidget(splitterMessages, 1);
    window->setCentralWidget(centralWidget);

    toolBar = new QToolBar(window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setWindowTitle(tr("toolBar"));
    // Swallows the right click. With NoContextMenu it would pass on to the main window, whose own
    // menu can hide the toolbar.
    toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    window->addToolBar(Qt::TopToolBarArea, toolBar);
    // Buttons appear in the order they are added: Parse, then Process Results.
    toolBar->addAction(actionParse);
    toolBar->addAction(actionProcessResults);
}
