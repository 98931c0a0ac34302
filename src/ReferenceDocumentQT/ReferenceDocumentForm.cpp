#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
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

QString tr(const char *text) { return QCoreApplication::translate("ReferenceDocument", text); }

QAction *makeAction(QMainWindow *window, const char *objectName, const char *text, const char *shortcut = nullptr)
{
    auto *action = new QAction(window);
    action->setObjectName(QLatin1String(objectName));
    action->setText(tr(text));
    if (shortcut)
        action->setShortcut(QKeySequence(QLatin1String(shortcut)));
    return action;
}

// A toolbar panel: the input above a small centred caption.
QWidget *makePanel(QWidget *parent, const char *objectName, QWidget *input, QLabel *&label, const char *labelName,
                   const char *caption)
{
    auto *panel = new QWidget(parent);
    panel->setObjectName(QLatin1String(objectName));
    auto *layout = new QVBoxLayout(panel);
    layout->setSpacing(2);
    layout->setContentsMargins(6, 2, 6, 2);
    auto *spacer = new QWidget(panel);
    spacer->setFixedHeight(0);
    layout->addWidget(spacer);
    input->setParent(panel);
    layout->addWidget(input);
    label = new QLabel(tr(caption), panel);
    label->setObjectName(QLatin1String(labelName));
    QFont small = label->font();
    small.setPointSize(10);
    label->setFont(small);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return panel;
}

} // namespace

void ReferenceDocumentForm::setupUi(QMainWindow *window)
{
    initReferenceDocumentResources();
    window->setObjectName(QStringLiteral("ReferenceDocument"));
    window->resize(793, 621);
    window->setFocusPolicy(Qt::NoFocus);
    window->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));

    actionSave_selection = makeAction(window, "actionSave_selection", "Save selection...");
    actionPage_Setup = makeAction(window, "actionPage_Setup", "Page Setup...");
    actionPage_Setup->setVisible(false);
    actionPrint = makeAction(window, "actionPrint", "Print...", "Shift+P");
    actionPrint->setVisible(false);
    actionCut = makeAction(window, "actionCut", "Cut", "Ctrl+X");
    actionCopy = makeAction(window, "actionCopy", "Copy", "Ctrl+C");
    actionPaste = makeAction(window, "actionPaste", "Paste", "Ctrl+V");
    actionDelete = makeAction(window, "actionDelete", "Delete");
    actionSelect_All = makeAction(window, "actionSelect_All", "Select All", "Ctrl+A");
    actionInsert_mode = makeAction(window, "actionInsert_mode", "Insert mode", "Ctrl+K");
    actionInsert_mode->setCheckable(true);
    actionGo_to_Position = makeAction(window, "actionGo_to_Position", "Go to Position...");
    actionFind = makeAction(window, "actionFind", "Find", "Ctrl+F");
    actionHide_Toolbar = makeAction(window, "actionHide_Toolbar", "Hide Toolbar");
    actionHide_Toolbar->setVisible(false);
    actionCustomize_Toolbar = makeAction(window, "actionCustomize_Toolbar", "Customize Toolbar...");
    actionCustomize_Toolbar->setVisible(false);
    actionLine_Offset = makeAction(window, "actionLine_Offset", "Line Offset");
    actionShow_Data_Panel = makeAction(window, "actionShow_Data_Panel", "Show Data Panel");
    actionShow_Histogram = makeAction(window, "actionShow_Histogram", "Show Histogram");
    actionShow_Codepage_Compare = makeAction(window, "actionShow_Codepage_Compare", "Show Codepage Comparison");
    actionShow_Codepage_Compare->setToolTip(tr("Show Codepage Comparison"));
    actionShow_Checksums = makeAction(window, "actionShow_Checksums", "Show Checksums");
    actionShow_Messages = makeAction(window, "actionShow_Messages", "Show Messages");
    actionShow_Grammar_Info = makeAction(window, "actionShow_Grammar_Info", "Show Grammar Info...");
    actionConnect_Results_to_Hex_View =
        makeAction(window, "actionConnect_Results_to_Hex_View", "Connect Results to Hex View");
    actionBrowse_all_versions = makeAction(window, "actionBrowse_all_versions", "Browse all versions");
    actionOpened_win_1 = makeAction(window, "actionOpened_win_1", "Opened win #1");
    actionTo_Text = makeAction(window, "actionTo_Text", "To Text...");
    actionTo_XML = makeAction(window, "actionTo_XML", "To XML...");
    actionProcessResults = makeAction(window, "actionProcessResults", "Process Results");
    actionProcessResults->setIcon(QIcon(QStringLiteral(":/Images/Play.png")));
    actionParse = makeAction(window, "actionParse", "Parse");
    actionParse->setToolTip(tr("Parse File"));
    actionParse->setIcon(QIcon(QStringLiteral(":/Images/Parse.png")));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    centralLayout = new QVBoxLayout(centralWidget);
    centralLayout->setSpacing(6);
    centralLayout->setContentsMargins(11, 11, 11, 11);

    gridToolbarItems = new QGridLayout;
    gridToolbarItems->setObjectName(QStringLiteral("gridToolbarItems"));
    lineEditGotoPosition = new QLineEdit;
    lineEditGotoPosition->setObjectName(QStringLiteral("lineEditGotoPosition"));
    widgetGoToPosition = makePanel(centralWidget, "widgetGoToPosition", lineEditGotoPosition, labelGoToPosition,
                                   "labelGoToPosition", "Go To Position");
    comboBoxResultsScript = new QComboBox;
    comboBoxResultsScript->setObjectName(QStringLiteral("comboBoxResultsScript"));
    comboBoxResultsScript->addItem(tr("<none>"));
    comboBoxResultsScript->addItem(tr("<create script>"));
    widgetResultsScript = makePanel(centralWidget, "widgetResultsScript", comboBoxResultsScript, labelResultsScript,
                                    "labelResultsScript", "Results Script");
    comboBoxGrammar = new QComboBox;
    comboBoxGrammar->setObjectName(QStringLiteral("comboBoxGrammar"));
    comboBoxGrammar->setMaximumWidth(200);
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
    splitter = new QSplitter(Qt::Horizontal, splitterMessages);
    splitter->setObjectName(QStringLiteral("splitter"));

    layoutWidget = new QWidget(splitter);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    auto *hexSide = new QVBoxLayout(layoutWidget);
    hexSide->setSpacing(3);
    hexSide->setContentsMargins(0, 0, 0, 0);
    Header = new HexViewHeader(layoutWidget);
    Header->setObjectName(QStringLiteral("Header"));
    hexSide->addWidget(Header);
    widgetHexView = new QWidget(layoutWidget);
    widgetHexView->setObjectName(QStringLiteral("widgetHexView"));
    auto *rows = new QHBoxLayout(widgetHexView);
    rows->setSpacing(0);
    rows->setContentsMargins(0, 0, 0, 0);
    HexView = new QorHexEditor(widgetHexView);
    HexView->setObjectName(QStringLiteral("HexView"));
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Expanding);
    HexView->setSizePolicy(expanding);
    rows->addWidget(HexView);
    verticalScrollBarHexEditor = new ProgressScrollBar(widgetHexView);
    verticalScrollBarHexEditor->setObjectName(QStringLiteral("verticalScrollBarHexEditor"));
    verticalScrollBarHexEditor->setOrientation(Qt::Vertical);
    rows->addWidget(verticalScrollBarHexEditor);
    widgetHexView->setSizePolicy(expanding);
    hexSide->addWidget(widgetHexView, 1);

    tableWidgetSelections = new SelectionsTableWidget(layoutWidget);
    tableWidgetSelections->setObjectName(QStringLiteral("tableWidgetSelections"));
    tableWidgetSelections->setColumnCount(4);
    tableWidgetSelections->setHorizontalHeaderLabels({tr("Start"), tr("End"), tr("Length"), tr("Content")});
    tableWidgetSelections->setMaximumHeight(60);
    tableWidgetSelections->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    tableWidgetSelections->setSelectionMode(QAbstractItemView::SingleSelection);
    tableWidgetSelections->horizontalHeader()->setVisible(true);
    tableWidgetSelections->horizontalHeader()->setHighlightSections(true);
    tableWidgetSelections->horizontalHeader()->setMinimumSectionSize(4);
    tableWidgetSelections->horizontalHeader()->setStretchLastSection(true);
    tableWidgetSelections->verticalHeader()->setVisible(false);
    tableWidgetSelections->verticalHeader()->setDefaultSectionSize(30);
    tableWidgetSelections->verticalHeader()->setMinimumSectionSize(20);
    hexSide->addWidget(tableWidgetSelections);

    resultsTreeView = new ResultsTreeView(splitter);
    resultsTreeView->setObjectName(QStringLiteral("resultsTreeView"));
    resultsTreeView->setSizePolicy(expanding);

    frameMessages = new QFrame(splitterMessages);
    frameMessages->setObjectName(QStringLiteral("frameMessages"));
    frameMessages->setFrameShape(QFrame::NoFrame);
    frameMessages->setLineWidth(0);
    frameMessages->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    centralLayout->addWidget(splitterMessages, 1);
    window->setCentralWidget(centralWidget);

    toolBar = new QToolBar(window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setWindowTitle(tr("toolBar"));
    toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    window->addToolBar(Qt::TopToolBarArea, toolBar);
    toolBar->addAction(actionParse);
    toolBar->addAction(actionProcessResults);
}
