/*
 * Builds the widget tree of the comparison window and stores its parts in the form's members,
 * without connecting any signal or loading any data. One helper makes a complete column for a
 * named side and hands its widgets back in a small struct; setupUi calls it for the left and the
 * right side and copies the pointers into the members. The rows are added to the central layout in
 * the order they appear from top to bottom. Ownership rests with Qt's parent tree, so the members
 * are plain pointers that stay valid only as long as the window keeps those widgets.
 */
#include "Comparison/DiffDocumentForm.h"

#include "Helpers/FileLineEdit.h"
#include "Helpers/FormHelpers.h"
#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Looks texts up in the "DiffDocument" context, the one that class's own tr() uses, since these
// free functions have no class to supply it.
QString tr(const char *text) { return QCoreApplication::translate("DiffDocument", text); }

// Carries one column's pointers from makeSide to setupUi. It owns nothing: the widgets have Qt
// parents, and the column layout has none until setupUi adds it to the row of columns.
struct Side {
    QVBoxLayout *column;
    QWidget *bar;
    QPushButton *open;
    FileLineEdit *path;
    HexViewHeader *header;
    QWidget *viewArea;
    QorHexEditor *view;
    ProgressScrollBar *scrollBar;
};

// One column: the file bar, the header and the hex view with its scroll bar.
Side makeSide(QWidget *parent, const QString &name)
{
    Side side{};
    side.column = new QVBoxLayout;
    side.column->setObjectName(QStringLiteral("verticalLayout") + name);
    side.column->setSpacing(3);

    side.bar = new QWidget(parent);
    side.bar->setObjectName(QStringLiteral("widgetDiffFile") + name);
    side.bar->setMinimumHeight(40);
    auto *barLayout = new QHBoxLayout(side.bar);
    barLayout->setContentsMargins(6, 6, 6, 6);
    side.open = new QPushButton(tr("Open"), side.bar);
    // The side's name goes in the middle here, not at the end: "Reference" gives
    // "pushButtonOpenReferenceFile", which matches the form's member.
    side.open->setObjectName(QStringLiteral("pushButtonOpen") + name + QStringLiteral("File"));
    barLayout->addWidget(side.open);
    side.path = new FileLineEdit(side.bar);
    side.path->setObjectName(QStringLiteral("lineEditDiffFile") + name);
    // Stretch 1 gives the path the spare width, while the button keeps its own size.
    barLayout->addWidget(side.path, 1);
    side.column->addWidget(side.bar);

    side.header = new HexViewHeader(parent);
    side.header->setObjectName(QStringLiteral("header") + name);
    side.column->addWidget(side.header);

    const HexViewRow row = makeHexViewRow(parent, QStringLiteral("widgetHexView") + name,
                                          QStringLiteral("hexView") + name, QStringLiteral("verticalScrollBar") + name);
    side.viewArea = row.area;
    side.view = row.view;
    side.view->setMinimumHeight(200);
    side.scrollBar = row.scrollBar;
    // Only the view area stretches, so a taller window shows more rows of bytes and the file bar
    // and header keep their height.
    side.column->addWidget(side.viewArea, 1);
    return side;
}

} // namespace

// Needs a window that has not been set up yet, as each call creates a whole new set of widgets and
// overwrites the members.
void DiffDocumentForm::setupUi(QMainWindow *window)
{
    window->setObjectName(QStringLiteral("DiffDocument"));
    window->resize(678, 584);
    window->setWindowTitle(tr("MainWindow"));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    centralLayout = new QVBoxLayout(centralwidget);

    // The algorithm box sits in a grid until the window moves it into the tool bar.
    gridAlgorithm = new QGridLayout;
    widgetAlgorithm = new QWidget(centralwidget);
    widgetAlgorithm->setObjectName(QStringLiteral("widgetAlgorithm"));
    auto *algorithmLayout = new QVBoxLayout(widgetAlgorithm);
    algorithmLayout->setSpacing(2);
    algorithmLayout->setContentsMargins(6, 2, 6, 2);
    comboBoxAlgorithm = new QComboBox(widgetAlgorithm);
    comboBoxAlgorithm->setObjectName(QStringLiteral("comboBoxAlgorithm"));
    comboBoxAlgorithm->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    algorithmLayout->addWidget(comboBoxAlgorithm);
    label = new QLabel(tr("Algorithm"), widgetAlgorithm);
    label->setObjectName(QStringLiteral("label"));
    QFont small = label->font();
    small.setPointSize(10);
    label->setFont(small);
    label->setAlignment(Qt::AlignCenter);
    algorithmLayout->addWidget(label);
    gridAlgorithm->addWidget(widgetAlgorithm, 0, 0);
    centralLayout->addLayout(gridAlgorithm);

    labelPatch = new QLabel(centralwidget);
    labelPatch->setObjectName(QStringLiteral("labelPatch"));
    labelPatch->setWordWrap(true);
    // Without this, QLabel guesses the format, and a text holding something like "<b>" could be
    // shown as markup instead of as written.
    labelPatch->setTextFormat(Qt::PlainText);
    // A hidden widget takes no room in a layout, so the patch row stays collapsed until its label
    // or button is shown.
    labelPatch->hide();
    pushButtonPatchCancel = new QPushButton(tr("Cancel"), centralwidget);
    pushButtonPatchCancel->setObjectName(QStringLiteral("pushButtonPatchCancel"));
    pushButtonPatchCancel->hide();
    auto *patchRow = new QHBoxLayout;
    patchRow->addWidget(labelPatch, 1);
    // Keeps the button level with the first line when the label wraps onto several.
    patchRow->addWidget(pushButtonPatchCancel, 0, Qt::AlignTop);
    centralLayout->addLayout(patchRow);

    auto *columns = new QHBoxLayout;
    const Side reference = makeSide(centralwidget, QStringLiteral("Reference"));
    const Side candidate = makeSide(centralwidget, QStringLiteral("Candidate"));
    columns->addLayout(reference.column);
    columns->addLayout(candidate.column);
    // The stretch sends spare height to the two columns rather than to the rows above and below.
    centralLayout->addLayout(columns, 1);
    verticalLayoutReference = reference.column;
    verticalLayoutCandidate = candidate.column;
    widgetDiffFileReference = reference.bar;
    widgetDiffFileCandidate = candidate.bar;
    pushButtonOpenReferenceFile = reference.open;
    pushButtonOpenCandidateFile = candidate.open;
    lineEditDiffFileReference = reference.path;
    lineEditDiffFileCandidate = candidate.path;
    headerReference = reference.header;
    headerCandidate = candidate.header;
    widgetHexViewReference = reference.viewArea;
    widgetHexViewCandidate = candidate.viewArea;
    hexViewReference = reference.view;
    hexViewCandidate = candidate.view;
    verticalScrollBarReference = reference.scrollBar;
    verticalScrollBarCandidate = candidate.scrollBar;

    tableWidgetDiffOperations = new QTableWidget(centralwidget);
    tableWidgetDiffOperations->setObjectName(QStringLiteral("tableWidgetDiffOperations"));
    tableWidgetDiffOperations->setEnabled(false);
    tableWidgetDiffOperations->setMaximumHeight(10);
    centralLayout->addWidget(tableWidgetDiffOperations);

    frameMessages = new QFrame(centralwidget);
    frameMessages->setObjectName(QStringLiteral("frameMessages"));
    frameMessages->setFrameShape(QFrame::StyledPanel);
    frameMessages->setFrameShadow(QFrame::Raised);
    // The message pane grows into it when a message arrives: no height cap
    // and enabled, or the pane could be neither seen nor used.
    centralLayout->addWidget(frameMessages);
    // The window takes ownership of the central widget here, and with it of everything parented
    // below it.
    window->setCentralWidget(centralwidget);

    toolBar = new QToolBar(window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setWindowTitle(tr("toolBar"));
    window->addToolBar(Qt::TopToolBarArea, toolBar);

    statusbar = new QStatusBar(window);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(statusbar);
}
