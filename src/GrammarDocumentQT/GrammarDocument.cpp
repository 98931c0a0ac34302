/*
 * Runs the grammar editor's window: it builds the form, holds one core grammar, shows it as a tree
 * with option pages, and saves, installs, exports and runs scripts on it. A document gets its
 * grammar from a constructor or from loadDocument; bindGrammar then registers the change callback
 * and rebuilds the tree model. From there the current row drives the window: a row change detaches
 * the option pages from the old item and attaches them to the new one. Core changes come back
 * through grammarChanged, which moves them to the window's thread, marks the document modified and
 * tells the application's controller. The order of release matters throughout: items let go of the
 * pages, and the grammar loses its callback, before either goes.
 */
#include "GrammarDocumentQT/GrammarDocument.h"

#include "Application/DocumentController.h"
#include "Application/DocumentDelegate.h"
#include "Application/GrammarManager.h"
#include "GrammarDocumentQT/FixedValuesDialog.h"
#include "GrammarDocumentQT/GrammarInfo.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"
#include "GrammarDocumentQT/StructureTreeItem.h"
#include "Helpers/FileErrors.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "Helpers/ThreadHandOff.h"
#include "ScriptEditor/ScriptInfo.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "element.h"
#include "grammarmgr.h"
#include "qorenv.h"
#include "structure.h"
#include "structurewriter.h"
#include "strutil.h"
#include "writegraphviz.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <cstring>
#include <stdexcept>

// The tool bar's icons: the grammar editor's own (Images/make_icons.sh) and
// the information icon the script editor shows too.
static void initGrammarDocumentResources()
{
    // Q_INIT_RESOURCE has to be used outside a namespace, which is why this function stands before
    // the anonymous one and is static instead. setupUi calls it before it makes the first icon,
    // since the icon paths below ":/Images" are looked up among the registered resources.
    Q_INIT_RESOURCE(GrammarIcons);
    initScriptEditorResources();
}

namespace {

// Used in both directions: writeContents stamps it into a saved grammar, and loadDocument compares
// it with the version it read. A file saved here therefore loads again without the version
// warning.
constexpr const char *kWrittenVersion = "1.17";

// Scrolls the option pages up and down only: as wide as the widest page
// needs, as low as the window is.
class PageScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // setupUi turns the horizontal scroll bar off, so a page wider than the view would be cut with
    // no way to reach the rest. The minimum width therefore counts the page, the vertical bar and
    // both frame edges: a page that needs 400 with a bar of 16 and no frame gives 416. The height
    // stays QScrollArea's own small one.
    QSize minimumSizeHint() const override
    {
        QSize hint = QScrollArea::minimumSizeHint();
        if (widget())
            hint.setWidth(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() +
                          2 * frameWidth());
        return hint;
    }
};

// A stack as high as its current page, so that a short page does not
// scroll over the empty height of the tallest (widths stay the widest's).
void followCurrentPage(QStackedWidget *stack)
{
    // rebuildTreeModel comes here on each rebuild with the same stacks. The property marks a stack
    // that is already connected, so that a second load does not connect the handler again.
    if (!stack || stack->property("followsCurrentPage").toBool())
        return;
    stack->setProperty("followsCurrentPage", true);
    // A stacked layout leaves the height of a page with an Ignored vertical policy out of its size
    // hint. With pages 900 and 200 high and the second one current, the first counts as 0 and the
    // stack asks for 200. The horizontal policy is left alone, so the widths still count.
    auto fit = [stack](int current) {
        for (int i = 0; i < stack->count(); ++i) {
            QWidget *page = stack->widget(i);
            // The page's own policy is kept the first time the page is seen. Later the page may
            // already stand at Ignored, and storing that would lose the policy it has to get back
            // when it becomes current.
            if (!page->property("pageVerticalPolicy").isValid())
                page->setProperty("pageVerticalPolicy", int(page->sizePolicy().verticalPolicy()));
            QSizePolicy policy = page->sizePolicy();
            policy.setVerticalPolicy(i == current ? QSizePolicy::Policy(page->property("pageVerticalPolicy").toInt())
                                                  : QSizePolicy::Ignored);
            page->setSizePolicy(policy);
        }
        stack->updateGeometry();
    };
    // The signal tells of later changes only, so the handler is called once by hand for the page
    // shown now. The stack is also the connection's context, which ends the connection along with
    // it.
    QObject::connect(stack, &QStackedWidget::currentChanged, stack, fit);
    fit(stack->currentIndex());
}

// The Type column as wide as the longest kind's name, the names taking the
// rest: a long grammar's scroll bar takes its width from the names, not
// from the kinds.
void fitKindColumn(QTreeView *tree)
{
    // The width is the larger of the header's own hint and the widest kind name plus margin: with
    // a hint of 50, names up to 90 and a margin of 12 the column gets 102. The loop relies on the
    // element kinds being consecutive values from ELEMENT_BINARY to ELEMENT_STRUCTURE_REF; a kind
    // outside that range is not measured.
    QHeaderView *header = tree->header();
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) +
                       tree->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, tree);
    int kinds = header->sectionSizeHint(1);
    for (int kind = ELEMENT_BINARY; kind <= ELEMENT_STRUCTURE_REF; ++kind)
        kinds = std::max(
            kinds, tree->fontMetrics().horizontalAdvance(QString::fromLatin1(StructureElementTypeToName(kind, true))) +
                       margin);
    // Type is the last column here, and a stretched last section would override the fixed width
    // set below.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, kinds);
}

} // namespace

// ------------------------------------------------------------------- form

void GrammarDocumentForm::setupUi(QMainWindow *window)
{
    // Builds the parts that stay the same for the window's life. The properties stack is still
    // without pages when this ends; they belong to the load functions that rebuildTreeModel calls
    // once there is a grammar.
    window->setObjectName(QStringLiteral("GrammarDocument"));
    // Low enough for a 768-pixel screen with a title bar and a panel.
    window->resize(757, 680);
    auto *central = new QWidget(window);
    auto *centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    splitter = new QSplitter(Qt::Vertical, central);
    splitter->setObjectName(QStringLiteral("splitter"));

    auto *upper = new QWidget(splitter);
    auto *upperLayout = new QHBoxLayout(upper);
    upperLayout->setContentsMargins(0, 0, 0, 0);
    grammarTreeView = new GrammarTreeView(upper);
    grammarTreeView->setObjectName(QStringLiteral("grammarTreeView"));
    grammarTreeView->setMinimumWidth(300);
    upperLayout->addWidget(grammarTreeView, 1);

    auto *column = new QWidget(upper);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    auto *nameRow = new QHBoxLayout;
    nameRow->addWidget(new QLabel(QCoreApplication::translate("GrammarDocument", "Name: "), column));
    lineEditName = new QLineEdit(column);
    lineEditName->setObjectName(QStringLiteral("lineEditName"));
    nameRow->addWidget(lineEditName);
    columnLayout->addLayout(nameRow);
    tabWidget = new QTabWidget(column);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    // No fixed minimum width: the pages' own (every text whole) counts.
    tabWidget->setContentsMargins(0, 0, 0, 0);

    // The tab pages and the stack are made without a parent, because addTab and setWidget take
    // them over.
    tabProperties = new QWidget;
    tabProperties->setObjectName(QStringLiteral("tabProperties"));
    auto *propertiesLayout = new QVBoxLayout(tabProperties);
    propertiesLayout->setContentsMargins(0, 0, 0, 0);
    // The tallest page (a number's, with its two tables) is taller than a
    // 768-pixel screen leaves a window: the pages scroll up and down.
    scrollAreaProperties = new PageScrollArea(tabProperties);
    scrollAreaProperties->setObjectName(QStringLiteral("scrollAreaProperties"));
    scrollAreaProperties->setWidgetResizable(true);
    scrollAreaProperties->setFrameShape(QFrame::NoFrame);
    scrollAreaProperties->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stackedPropertiesWidget = new QStackedWidget;
    stackedPropertiesWidget->setObjectName(QStringLiteral("stackedPropertiesWidget"));
    scrollAreaProperties->setWidget(stackedPropertiesWidget);
    propertiesLayout->addWidget(scrollAreaProperties);
    tabWidget->addTab(tabProperties, QCoreApplication::translate("GrammarDocument", "Properties"));

    tabColor = new QWidget;
    tabColor->setObjectName(QStringLiteral("tabColor"));
    auto *colorGrid = new QGridLayout(tabColor);
    pushButtonStrokeColor = new QPushButton(tabColor);
    pushButtonStrokeColor->setObjectName(QStringLiteral("pushButtonStrokeColor"));
    pushButtonFillColor = new QPushButton(tabColor);
    pushButtonFillColor->setObjectName(QStringLiteral("pushButtonFillColor"));
    checkBoxStrokeColorDerived = new QCheckBox(QCoreApplication::translate("GrammarDocument", "derived"), tabColor);
    checkBoxStrokeColorDerived->setObjectName(QStringLiteral("checkBoxStrokeColorDerived"));
    checkBoxFillColorDerived = new QCheckBox(QCoreApplication::translate("GrammarDocument", "derived"), tabColor);
    checkBoxFillColorDerived->setObjectName(QStringLiteral("checkBoxFillColorDerived"));
    colorGrid->addWidget(new QLabel(QCoreApplication::translate("GrammarDocument", "Stroke color:"), tabColor), 0, 0);
    colorGrid->addWidget(pushButtonStrokeColor, 0, 1);
    colorGrid->addWidget(checkBoxStrokeColorDerived, 0, 2);
    colorGrid->addWidget(new QLabel(QCoreApplication::translate("GrammarDocument", "Fill color:"), tabColor), 1, 0);
    colorGrid->addWidget(pushButtonFillColor, 1, 1);
    colorGrid->addWidget(checkBoxFillColorDerived, 1, 2);
    colorGrid->setRowStretch(2, 1);
    tabWidget->addTab(tabColor, QCoreApplication::translate("GrammarDocument", "Color"));

    tabDescription = new QWidget;
    tabDescription->setObjectName(QStringLiteral("tabDescription"));
    auto *descriptionLayout = new QVBoxLayout(tabDescription);
    textEditDescription = new QTextEdit(tabDescription);
    textEditDescription->setObjectName(QStringLiteral("textEditDescription"));
    descriptionLayout->addWidget(textEditDescription);
    tabWidget->addTab(tabDescription, QCoreApplication::translate("GrammarDocument", "Description"));
    tabWidget->setCurrentIndex(0);
    columnLayout->addWidget(tabWidget, 1);
    upperLayout->addWidget(column, 1);

    // A child made with the splitter as its parent becomes its next pane, so creating this after
    // the upper widget puts the messages below the tree. It starts hidden and takes no room until
    // it is shown.
    frameMessages = new QFrame(splitter);
    frameMessages->setObjectName(QStringLiteral("frameMessages"));
    frameMessages->setLayout(new QVBoxLayout);
    frameMessages->layout()->setContentsMargins(0, 0, 0, 0);
    frameMessages->hide();
    centralLayout->addWidget(splitter, 1);
    window->setCentralWidget(central);

    toolBar = new QToolBar(QCoreApplication::translate("GrammarDocument", "Tool Bar"), window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    window->addToolBar(Qt::TopToolBarArea, toolBar);
    initGrammarDocumentResources();
    auto makeAction = [window](const char *name, const char *text, const char *icon) {
        auto *action = new QAction(QCoreApplication::translate("GrammarDocument", text), window);
        action->setObjectName(QString::fromLatin1(name));
        action->setIcon(QIcon(QString::fromLatin1(icon)));
        return action;
    };
    actionAddStructure = makeAction("actionAddStructure", "Add Structure", ":/Images/AddStructure.png");
    actionDeleteStructure = makeAction("actionDeleteStructure", "Delete Structure", ":/Images/DeleteStructure.png");
    actionDeleteElement =
        makeAction("actionDeleteElement", "Delete Element", ":/Images/DeleteStructureElement.png");
    actionGrammarInfo = makeAction("actionGrammarInfo", "Grammar Info", ":/Images/Information.png");
    actionGrammarInfo->setToolTip(QCoreApplication::translate("GrammarDocument", "Grammar Information"));
    for (QAction *action : {actionAddStructure, actionDeleteStructure, actionDeleteElement, actionGrammarInfo})
        toolBar->addAction(action);
    // This one is not put on the tool bar; setupMenus places it in the Grammar menu.
    actionGrammarInstall = new QAction(QCoreApplication::translate("GrammarDocument", "Install"), window);
    actionGrammarInstall->setObjectName(QStringLiteral("actionGrammarInstall"));
    actionGrammarInstall->setToolTip(QCoreApplication::translate("GrammarDocument", "Install Grammar"));
}

// --------------------------------------------------------------- document

GrammarDocument::GrammarDocument(QWidget *parent, HGRAMMAR grammar) : TrellanDocument(parent)
{
    // The information dialog has to exist before setupDocument, which connects its name signal. A
    // null grammar is a normal case: the factory's create makes such an empty document, and
    // loadDocument fills it later.
    m_grammarInfo = new GrammarInfo(this);
    setupDocument();
    if (!grammar)
        return;
    // The document takes a reference of its own, which the destructor gives back, so the caller's
    // handle is not used up.
    RC rc = GrammarCreateReference(&m_grammar, grammar);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    // A failure here is reported but does not stop the binding: the grammar can be edited without
    // its messages going to this window's log.
    rc = GrammarSetLog(m_grammar, log());
    if (rc)
        REPORT_RC(rc);
    bindGrammar();
}

// A true result from createNewGrammar means that there is a grammar to show, even if a later step
// of filling it failed.
GrammarDocument::GrammarDocument(QWidget *parent, const QString &extension) : TrellanDocument(parent)
{
    m_grammarInfo = new GrammarInfo(this);
    setupDocument();
    if (createNewGrammar(extension))
        bindGrammar();
}

GrammarDocument::~GrammarDocument()
{
    // Listeners hear of the closing while the form, the tree model and the grammar are still
    // there. The view is then taken off the model before the model is deleted.
    emit sigDocumentClosed(this);
    m_form->grammarTreeView->setModel(nullptr);
    delete m_treeModel;
    m_treeModel = nullptr;
    if (!m_grammar)
        return;
    // The core holds a bare pointer to this window as the callback's context. If it stayed
    // registered on a grammar that lives on, the next change would call into a destroyed object.
    if (m_callbackRegistered && GrammarRemoveChangeCallback(m_grammar, &GrammarDocument::grammarChanged, this))
        REPORT_DESTROY("grammar change callback", "GrammarRemoveChangeCallback");
    // The grammar may outlive the window (a binary document maps with it).
    GrammarSetLog(m_grammar, nullptr);
    // Unregistering needs the grammar manager, so it is skipped when none exists. The document's
    // own reference goes last, since the calls before it still use the handle.
    if (GrammarManager::exists()) {
        RC rc = GrammarMgrUnregisterGrammar(GrammarManager::grammarMgr(), nullptr, m_grammar);
        if (rc)
            REPORT_RC(rc);
    }
    if (GrammarDestroy(m_grammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
}

void GrammarDocument::setupDocument()
{
    // The form comes first, because the menus and the Install state set up below reach into it.
    m_form = std::make_unique<GrammarDocumentForm>();
    m_form->setupUi(this);
    // The common panel is part of the window's own form.
#define TRELLAN_TAKE_WIDGET(Type, name) m_commonOptions.name = m_form->name;
    // Expands to one assignment for each widget in the list, so the form and m_commonOptions need
    // members of the same names. Both then point at the same widgets, and the tree model is later
    // given the address of m_commonOptions.
    TRELLAN_COMMON_OPTIONS_WIDGETS(TRELLAN_TAKE_WIDGET)
#undef TRELLAN_TAKE_WIDGET
    m_numberOptions.fixedValuesDialog = new FixedValuesDialog(this);
    // The menus must be set up before the export action is inserted into the File menu further
    // down.
    setupMenus();
    setWindowFilePath(QString());
    // These connections refer to the form and to the information dialog, which outlast a change of
    // grammar, so they are made once. Those to the tree model and its selection are made anew in
    // rebuildTreeModel.
    connect(m_grammarInfo, &GrammarInfo::sigGrammarNameChanged, this, &GrammarDocument::slotGrammarNameChanged);
    connect(m_form->actionGrammarInfo, &QAction::triggered, this, &GrammarDocument::slotGrammarInfoClicked);
    connect(m_form->actionAddStructure, &QAction::triggered, this, &GrammarDocument::slotClickedAddStructure);
    connect(m_form->actionDeleteStructure, &QAction::triggered, this, &GrammarDocument::slotClickedDeleteStructure);
    connect(m_form->actionDeleteElement, &QAction::triggered, this, &GrammarDocument::slotClickedDeleteElement);
    connect(m_form->grammarTreeView, &GrammarTreeView::sigContextMenuAction, this,
            &GrammarDocument::slotHexTreeContextMenuAction);
    // The current row enables the one that applies.
    m_form->actionDeleteStructure->setEnabled(false);
    m_form->actionDeleteElement->setEnabled(false);
    auto *exportGraphviz = new QAction(tr("Export to Graphviz..."), this);
    exportGraphviz->setObjectName(QStringLiteral("actionExportToGraphviz"));
    connect(exportGraphviz, &QAction::triggered, this, &GrammarDocument::slotMenuFileExportGrammarToGraphViz);
    menuForm()->menuFile->insertAction(menuForm()->actionPrintSeparator, exportGraphviz);
    m_form->grammarTreeView->setFocus();
}

bool GrammarDocument::createNewGrammar(const QString &extension)
{
    // Each step runs only if the ones before it succeeded, and rc keeps the first failure for the
    // report at the end.
    RC rc = GrammarCreate(&m_grammar, GrammarManager::grammarMgr());
    if (!rc)
        rc = GrammarSetLog(m_grammar, log());
    QString name = tr("New grammar");
    if (!rc && !extension.isEmpty()) {
        // For the extension "png" the grammar is called "PNG grammar" and described as "Grammar
        // for PNG files", while the extension itself is stored as given, in its own case. Without
        // an extension the name stays "New grammar" and no description is set.
        const QString upper = extension.toUpper();
        QOstrixString coreExtension(extension);
        QOstrixString description(tr("Grammar for %1 files").arg(upper));
        name = tr("%1 grammar").arg(upper);
        rc = GrammarSetFileExtension(m_grammar, coreExtension.coreString());
        if (!rc)
            rc = GrammarSetDescription(m_grammar, description.coreString());
    }
    if (!rc) {
        QOstrixString coreName(name);
        rc = GrammarSetName(m_grammar, coreName.coreString());
    }
    // The user name is a core string that this function owns. It is released after the author has
    // been set, also when setting the author failed.
    HSTRING user = nullptr;
    if (!rc)
        rc = EnvQueryUserName(&user);
    if (!rc)
        rc = GrammarSetAuthor(m_grammar, user);
    if (user && StringDestroy(user))
        REPORT_DESTROY("string", "StringDestroy");
    // The caller uses the result to decide whether to bind. A failure after GrammarCreate still
    // leaves a usable handle, so true is returned, though without a start structure; false means
    // that no grammar came into being.
    if (rc) {
        REPORT_RC(rc);
        return m_grammar != nullptr;
    }
    createStartStructure();
    return true;
}

bool GrammarDocument::createStartStructure()
{
    // The callbacks are held off while the structure is created, named, added and made the start,
    // so that no listener hears of a grammar halfway through these steps.
    RC rc = GrammarDisableChangeCallback(m_grammar);
    HSTRING extension = nullptr;
    HSTRING name = nullptr;
    if (!rc)
        rc = GrammarQueryFileExtension(m_grammar, &extension);
    if (!rc) {
        // With the extension "png" the structure is called "PNG file". With none, the grammar
        // supplies a free name built on "File". If an earlier step failed, name stays null, and
        // the release below checks for that.
        const QString text = QOstrixString(extension).text();
        if (!text.isEmpty())
            name = QOstrixString::createCoreString(tr("%1 file").arg(text.toUpper()));
        else
            rc = GrammarCreateUniqueStructureName(m_grammar, "File", &name);
    }
    HSTRUCTURE structure = nullptr;
    if (!rc)
        rc = StructureCreate(&structure, m_grammar);
    if (!rc)
        rc = StructureSetName(structure, name);
    if (!rc)
        rc = GrammarAddNode(m_grammar, structure);
    if (!rc)
        rc = GrammarSetStartNode(m_grammar, structure);
    // The local handle is given up whether or not the grammar took the structure. A failure here
    // is reported on its own and does not change the result.
    if (structure && StructureDestroy(structure))
        REPORT_DESTROY("structure", "StructureDestroy");
    if (rc)
        REPORT_RC(rc);
    // Reached on success and on failure alike, since there is no early return after the disabling
    // above.
    GrammarEnableChangeCallback(m_grammar, false);
    if (name && StringDestroy(name))
        REPORT_DESTROY("string", "StringDestroy");
    return rc == RC_SUCCESS;
}

void GrammarDocument::bindGrammar()
{
    // Both constructors and loadDocument come through here. The flag keeps the callback from being
    // registered twice; loadDocument clears it when it lets go of the old grammar. If registering
    // fails, the tree is still built, but the window does not hear of changes.
    if (!m_grammar)
        return;
    if (!m_callbackRegistered) {
        RC rc = GrammarAddChangeCallback(m_grammar, &GrammarDocument::grammarChanged, this);
        if (rc)
            REPORT_RC(rc);
        else
            m_callbackRegistered = true;
    }
    rebuildTreeModel();
}

void GrammarDocument::rebuildTreeModel()
{
    // The current pointers refer to items of the old model. They are cleared before anything else,
    // so that no handler running during the rebuild reaches an item that is about to go.
    m_currentItem = nullptr;
    m_currentStructureItem = nullptr;
    m_currentElementItem = nullptr;
    GrammarTreeModel *previous = m_treeModel;
    m_treeModel = nullptr;
    if (m_grammar) {
        // The structure options are loaded before the model is made, because the model is given
        // their address.
        loadStructureOptions();
        m_treeModel = new GrammarTreeModel(m_grammar, &m_structureOptions, &m_commonOptions, this);
        // The repeat page first: it holds the element pages' stack.
        loadRepeatOptions();
        loadBinaryOptions();
        loadCustomOptions();
        loadGrammarRefOptions();
        loadNumberOptions();
        loadOffsetOptions();
        loadScriptOptions();
        loadStringOptions();
        loadStructRefOptions();
        // This has to wait until the pages are loaded, because the first fit goes over the pages
        // the stack holds at that moment.
        followCurrentPage(m_form->stackedPropertiesWidget);
        followCurrentPage(m_stackedElementPropertiesWidget);
        // As wide as the widest page now.
        m_form->scrollAreaProperties->updateGeometry();
    }
    // The view moves to the new model, or to none, before the old one is deleted, so it does not
    // point at a dead model in between.
    m_form->grammarTreeView->setModel(m_treeModel);
    delete previous;
    if (!m_treeModel)
        return;
    fitKindColumn(m_form->grammarTreeView);
    // setModel gives the view a new selection model, so the connection to currentChanged has to be
    // made after it and again on each rebuild.
    connect(m_treeModel, &GrammarTreeModel::itemsAboutToBeDestroyed, this,
            &GrammarDocument::slotItemsAboutToBeDestroyed);
    connect(m_form->grammarTreeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &GrammarDocument::slotGrammarTreeViewItemPressed);
    // The first row is the current one, so that the pages shown are its own.
    const QModelIndex first = m_treeModel->index(0, 0);
    // This comes after the connection above on purpose: the change of the current row is what runs
    // slotGrammarTreeViewItemPressed, which attaches the first item to the pages.
    if (first.isValid())
        m_form->grammarTreeView->selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect |
                                                                              QItemSelectionModel::Rows);
    // Depth 0 opens the top-level rows and leaves the levels below them closed.
    m_form->grammarTreeView->expandToDepth(0);
}

void GrammarDocument::slotGrammarTreeViewItemPressed(const QModelIndex &current, const QModelIndex &)
{
    // A place holder row has no options, so the pages and the current item stay those of the row
    // before. Pressing the current row again does nothing either, which avoids a needless detach
    // and attach.
    if (!current.isValid() || !m_treeModel)
        return;
    GrammarTreeItem *item = m_treeModel->itemOf(current);
    if (!item || item == m_currentItem || item->isPlaceHolder())
        return;
    // The items share one set of pages. The old item lets go before the new one attaches, so that
    // filling the fields for the new item is not taken as an edit of the old one.
    if (m_currentStructureItem)
        m_currentStructureItem->detachOptions();
    if (m_currentElementItem)
        m_currentElementItem->detachOptions();
    m_currentItem = item;
    // The item is tried as a structure first and as an element only if that fails, so at most one
    // of the two pointers is set. The delete commands and the context menu rely on this to tell
    // which kind of row is current.
    m_currentStructureItem = qobject_cast<StructureTreeItem *>(item);
    m_currentElementItem = m_currentStructureItem ? nullptr : qobject_cast<ElementTreeItem *>(item);
    if (m_currentStructureItem) {
        m_form->actionDeleteElement->setEnabled(false);
        // The start structure can't be deleted, so its button stays off;
        // slotClickedDeleteStructure asks the core again, since the context menu leads there too.
        m_form->actionDeleteStructure->setEnabled(!m_currentStructureItem->isStartStructure());
        m_currentStructureItem->attachOptions();
        m_form->stackedPropertiesWidget->setCurrentWidget(m_structurePage);
        return;
    }
    if (!m_currentElementItem)
        return;
    m_form->actionDeleteElement->setEnabled(true);
    m_form->actionDeleteStructure->setEnabled(false);
    m_currentElementItem->attachOptions();
    QWidget *page = nullptr;
    // Structures inside a structure and references to structures share one page.
    switch (m_currentElementItem->elementType()) {
    case ELEMENT_BINARY: page = m_binaryPage; break;
    case ELEMENT_CUSTOM: page = m_customPage; break;
    case ELEMENT_GRAMMAR_REF: page = m_grammarRefPage; break;
    case ELEMENT_NUMBER: page = m_numberPage; break;
    case ELEMENT_OFFSET: page = m_offsetPage; break;
    case ELEMENT_SCRIPT: page = m_scriptPage; break;
    case ELEMENT_STRING: page = m_stringPage; break;
    case ELEMENT_STRUCTURE:
    case ELEMENT_STRUCTURE_REF: page = m_structRefPage; break;
    default: return; // an unknown kind keeps the pages shown
    }
    // Two stacks are switched for an element. For a number the outer stack shows the repeat page,
    // and the stack inside that page shows the number page. A structure uses only the outer one.
    m_form->stackedPropertiesWidget->setCurrentWidget(m_repeatPage);
    if (m_stackedElementPropertiesWidget)
        m_stackedElementPropertiesWidget->setCurrentWidget(page);
}

bool GrammarDocument::openFile(HSTRING path) { return TrellanDocument::openFile(path); }

bool GrammarDocument::loadDocument(HSTRING path)
{
    // The manager is asked for first, since its core registry is needed for the reading below.
    GrammarManager::instance();
    // The callback goes before the reference, as in the destructor, and the flag is cleared so
    // that bindGrammar registers again on the grammar that is read.
    if (m_grammar) {
        if (m_callbackRegistered)
            GrammarRemoveChangeCallback(m_grammar, &GrammarDocument::grammarChanged, this);
        m_callbackRegistered = false;
        if (GrammarDestroy(m_grammar))
            REPORT_DESTROY("grammar", "GrammarDestroy");
        m_grammar = nullptr;
    }
    // The reader fills this in. Clearing it first keeps the version of an earlier file from being
    // compared below if the reading stops before it gets that far.
    std::memset(m_version, 0, sizeof m_version);
    // Read on another thread: the window goes on drawing meanwhile (input
    // waits), however long the file.
    GrammarMgr *registry = GrammarManager::grammarMgr();
    // The registry and the log source are fetched on the window's thread, and the worker gets
    // plain pointers. The lambda may capture the locals by reference because the call returns only
    // once the reading is over.
    LogSrc *source = logSource();
    HGRAMMAR read = nullptr;
    RC rc = RC(
        runOnPoolServingEvents([&] { return int(GrammarMgrReadGrammarFile(registry, m_version, path, source, &read)); },
                               nullptr, QEventLoop::ExcludeUserInputEvents));
    // The result goes into the member only after the reading has ended, so events handled
    // meanwhile find no half-read grammar there. It is kept on failure as well, so that the
    // destructor releases whatever the reader left.
    m_grammar = read;
    if (!rc)
        rc = GrammarSetLog(m_grammar, log());
    if (rc) {
        REPORT_RC(rc);
        // The window goes: what the reader said, with its lines, goes into
        // the box.
        const QString grammarPath = QOstrixString(path).text();
        if (noteLeaseRefusal(grammarPath))
            return false;
        // The reasons are tried from the most to the least specific: an error in opening the file,
        // then the messages collected while reading, then the plain text of the result code.
        QString reason = fileOpenError(grammarPath);
        if (reason.isEmpty())
            reason = failureMessages().join(QLatin1Char('\n'));
        if (reason.isEmpty())
            reason = resultText(rc);
        showOpenFailure(tr("The grammar '%1' can't be read.").arg(grammarPath), reason);
        return false;
    }
    // A downloaded grammar stays one in memory, whatever becomes of its file.
    GrammarManager::instance()->keepOrigin(m_grammar);
    // The pages and the tree are bound even if the base reports false, which is passed on to the
    // caller. setUnmodified comes after both, so that anything noted as a change while loading
    // does not leave a freshly opened file modified.
    const bool loaded = TrellanDocument::loadDocument(path);
    bindGrammar();
    setUnmodified();
    // A file of version "1.18" brings up the warning, one of "1.17" or older does not. It is only
    // a warning: the grammar is already bound and stays open.
    if (StringVersionCompare(m_version, kWrittenVersion) > 0)
        QMessageBox::warning(this, tr("Version mismatch"),
                             tr("The opened grammar was created with a newer version of Trellan. Please check for a "
                                "newer version."),
                             QMessageBox::Ok);
    return loaded;
}

QString GrammarDocument::displayName() const
{
    const QString path = filePath();
    return path.isEmpty() ? tr("Unsaved Grammar") : QFileInfo(path).fileName();
}

// The grammar's own Grammar and Generic scripts, then the global Grammar
// scripts (the base adds the global Generic ones).
QList<QAction *> GrammarDocument::scriptActions()
{
    // When there is no grammar, or its own scripts can't be added, the global scripts are left out
    // as well.
    QList<QAction *> actions;
    if (!m_grammar || !addGrammarScriptActions(actions, m_grammar, {SCRIPT_TYPE_GRAMMAR, SCRIPT_TYPE_GENERIC}))
        return actions;
    addScriptActions(actions, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_GRAMMAR));
    return actions;
}

void GrammarDocument::slotExecuteScript()
{
    ScriptReference script;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    // One run at a time: a second would work on the grammar beside the first.
    if (!m_grammar || m_scriptRunning || !senderScript(&script, &type))
        return;
    // A downloaded grammar's own scripts, of any type, run only once the user agreed.
    if (!DocumentSeams::grammarScriptMayRun(this, m_grammar, script.get()))
        return;
    // Cleared on both ways out of the run below. A return added in between would have to clear it
    // too, or no further script could be started from this window.
    m_scriptRunning = true;
    // Scripts of other types take the base's way of running. The flag stays up during it, so a
    // second start is refused there as well.
    if (type != SCRIPT_TYPE_GRAMMAR) {
        TrellanDocument::slotExecuteScript();
        m_scriptRunning = false;
        return;
    }
    // The script works on the grammar on a thread of its own.  Meanwhile
    // nothing here edits or reads the grammar: the window takes no input
    // (its dialog with Stop comes a moment later), a still picture of the
    // tree and the pages stands in for them, which read the grammar when
    // drawn, and the tree's refreshes asked for before wait for the run's
    // end.  The message pane goes on showing what it says.
    uint64_t changesBefore = 0;
    // If a query fails, the count keeps its starting value. The comparison after the run then sees
    // equal counts and tells of no change.
    GrammarQueryChangeCount(m_grammar, &changesBefore);
    // The pane holds the tree and the pages. Disabling it covers both, while the tool bar and the
    // menu bar lie outside it and are listed on their own. The message pane is the splitter's
    // other part and stays usable.
    QWidget *grammarPane = m_form->grammarTreeView->parentWidget();
    QWidget *readers[] = {m_form->grammarTreeView, m_form->tabWidget->parentWidget()};
    QWidget *inputs[] = {grammarPane, m_form->toolBar, menuBar()};
    auto *still = new QLabel(grammarPane);
    // The picture is taken before the run starts, because grabbing draws the tree and the pages
    // and so reads the grammar. The label is not in the pane's layout; its geometry and raise put
    // it over the widgets.
    still->setPixmap(grammarPane->grab());
    still->setGeometry(grammarPane->rect());
    still->show();
    still->raise();
    for (QWidget *reader : readers)
        reader->setUpdatesEnabled(false);
    for (QWidget *input : inputs)
        input->setEnabled(false);
    if (m_treeModel)
        m_treeModel->holdRefreshes();
    DocumentScriptRun::Request request;
    request.script = script.get();
    request.logSource = logSource();
    request.factory = stringFactory();
    request.grammar = m_grammar;
    DocumentScriptRun::Outcome outcome = DocumentScriptRun::Failed;
    runShowingMessages([this, &request, &outcome] { outcome = DocumentScriptRun::run(this, request); });
    // This undoes the steps taken before the run. The picture is removed last, when the widgets
    // beneath it may draw again.
    if (m_treeModel)
        m_treeModel->releaseRefreshes();
    for (QWidget *input : inputs)
        input->setEnabled(true);
    for (QWidget *reader : readers)
        reader->setUpdatesEnabled(true);
    delete still;
    m_scriptRunning = false;
    // A run left going goes on with the grammar's reference of its own; the
    // window closes.
    if (outcome == DocumentScriptRun::LeftRunning)
        return;
    // Reading the count has to wait until here, since a run left going may still be changing the
    // grammar. With 12 before and 12 after, the script only read and the document is not marked
    // modified; with 15 after, one notice stands for the three changes.
    uint64_t changesAfter = changesBefore;
    GrammarQueryChangeCount(m_grammar, &changesAfter);
    if (changesAfter == changesBefore)
        return;
    // What the script changed, told on this thread as one change of the
    // structures: the document is modified, the tree lays its rows out anew,
    // and the binary documents that map with the grammar map again.
    GrammarNotifyBeforeChange(m_grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    GrammarNotifyAfterChange(m_grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
}

void GrammarDocument::closeEvent(QCloseEvent *event)
{
    // A script at work on the grammar stops before the window asks whether
    // to save it; one stuck in a call is let go of as the window closes.
    DocumentScriptRun::stop(this);
    TrellanDocument::closeEvent(event);
}

void GrammarDocument::setupMenus()
{
    // The base sets up the menus that menuForm hands out below, so it goes first.
    TrellanDocument::setupMenus();
    TrellanDocumentForm *menus = menuForm();
    menus->menuGrammar->insertSeparator(menus->actionMenuGrammarSecondSeparator);
    menus->menuGrammar->insertAction(menus->actionMenuGrammarSecondSeparator, m_form->actionGrammarInstall);
    // Off until the path is known; setWindowFilePath and the menu's aboutToShow then decide.
    m_form->actionGrammarInstall->setEnabled(false);
    connect(m_form->actionGrammarInstall, &QAction::triggered, this, &GrammarDocument::slotMenuGrammarInstall);
    connect(menus->menuGrammar, &QMenu::aboutToShow, this, &GrammarDocument::slotMenuGrammarAboutToShow);
    // By default a main window offers a context menu for hiding its tool bars. Turning it off here
    // does not affect the tree, which has a menu of its own.
    setContextMenuPolicy(Qt::NoContextMenu);
}

QWidget *GrammarDocument::messagesFrame() { return m_form->frameMessages; }

QString GrammarDocument::getSaveFileName(const QString &startPath)
{
    // The dialog adds the suffix itself, so that its question before
    // replacing a file is about the file that will be written.
    QFileDialog dialog(this, tr("Save grammar..."), startPath, tr("Grammar (*.grammar)"));
    // A typed "png" comes back as "png.grammar". A typed "png.txt" already has a suffix and
    // becomes "png.txt.grammar" further down. That check heeds case, so "png.GRAMMAR" gets the
    // suffix added too. An empty result means that the user backed out.
    dialog.setObjectName(QStringLiteral("saveGrammarDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("grammar"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    QString path = dialog.selectedFiles().first();
    if (path.isEmpty() || path.endsWith(QStringLiteral(".grammar")))
        return path;
    // Another suffix was typed: the grammar suffix goes after it, and that
    // file is not replaced without asking either.
    path += QStringLiteral(".grammar");
    if (QFileInfo::exists(path) &&
        QMessageBox::question(this, tr("Save grammar..."),
                              tr("The file '%1' already exists. Replace it?").arg(QFileInfo(path).fileName()),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return QString();
    return path;
}

void GrammarDocument::writeContents(Gio *stream, WriteDone done)
{
    // The writing ends by calling done exactly once on each path through this function, so a new
    // early return has to call it too.
    if (!m_grammar) {
        done(false);
        return;
    }
    // The script works on the grammar on its own thread.
    if (DocumentScriptRun::running(this)) {
        warnSaveFailed(tr("The grammar can't be saved while one of its scripts runs. Stop the script, or "
                          "wait for its end, and save again."));
        // The user has already been told why by the warning above, so the write is noted as
        // cancelled before done(false) ends it.
        noteWriteCancelled();
        done(false);
        return;
    }
    // Writing happens on the window's own thread, so done has been called by the time this
    // function returns.
    RC rc = GrammarWriteToStream(m_grammar, kWrittenVersion, stream, true, false);
    if (rc)
        REPORT_RC(rc);
    done(!rc);
}

bool GrammarDocument::aboutToPlace(const QString &path, Gio *saved)
{
    // Whatever is written from a downloaded grammar is recorded as a
    // download before it is in place, changed or not: with the bytes about
    // to take the place, never those still there.
    m_writtenRecord.reset();
    if (!m_grammar)
        return true;
    // Filled by the manager and kept in the member only on success, where it is what notPlaced
    // needs to undo the recording. On a refusal it is dropped here, and the warning tells the user
    // why nothing was saved.
    auto written = std::make_unique<DownloadRecord>();
    QString reason;
    if (GrammarManager::instance()->recordWrittenGrammar(path, m_grammar, SaveFileGioAdapter::descriptor(saved),
                                                         written.get(), &reason)) {
        m_writtenRecord = std::move(written);
        return true;
    }
    warnSaveFailed(tr("The grammar was not saved to '%1': %2.").arg(path, reason));
    return false;
}

void GrammarDocument::notPlaced(const QString &path)
{
    // The file is as it was, and so is what the record says of it.
    const std::unique_ptr<DownloadRecord> written = std::move(m_writtenRecord);
    QString reason;
    if (written && !GrammarManager::instance()->restoreRecord(*written, &reason))
        TRACE_ERROR("The record of '%s' stays that of the grammar not saved: %s", path.toUtf8().constData(),
                    reason.toUtf8().constData());
}

QString GrammarDocument::grammarName() const
{
    // An empty result can mean that there is no grammar, that the query failed or that the name
    // gives no text. Only the failed query is reported.
    if (!m_grammar)
        return QString();
    HSTRING name = nullptr;
    RC rc = GrammarQueryName(m_grammar, &name);
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    const char *text = name ? StringGetLatin1String(name) : nullptr;
    return text ? QString::fromLatin1(text) : QString();
}

RC GrammarDocument::grammarChanged(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *context)
{
    // The context is the document passed at registration. The fields are copied out of data here,
    // because the structure belongs to the caller and need not exist any more when a queued call
    // runs. Null data counts as a notice after a change, with code and value 0.
    auto *self = static_cast<GrammarDocument *>(context);
    const bool before = data && data->before;
    const int32_t code = data ? data->code : 0;
    const uint64_t value = data ? data->value : 0;
    // A change made on another thread (a mapping) reaches the window on its
    // own thread.
    if (QThread::currentThread() != self->thread()) {
        // Qt drops the queued call if the window is destroyed first, because the window is its
        // context. Calls queued from one thread arrive in their order, so a before notice stays
        // ahead of its after notice.
        QMetaObject::invokeMethod(
            self, [self, before, code, value] { self->noteGrammarChange(before, code, value); },
            Qt::QueuedConnection);
        return RC_SUCCESS;
    }
    self->noteGrammarChange(before, code, value);
    return RC_SUCCESS;
}

void GrammarDocument::noteGrammarChange(bool before, int32_t code, uint64_t value)
{
    // Runs for the before and the after notice alike, so a single edit comes through here twice;
    // marking the document modified twice does no harm.
    setModified();
    // Binary documents mapping with the grammar hear of it before the change
    // (their run stops) and after it (they map again).
    if (DocumentController *controller = documentController())
        controller->slotGrammarChanged(QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarChanged, this));
    // A placed element becomes the current row (the tree model repaints and
    // relays the rows for every change, once per burst).
    if (!before && code == GRAMMAR_CHANGE_ELEMENT_ADDED && value && m_treeModel) {
        // For this code the value carries the element's address as an integer. The lambda does not
        // follow the pointer; it only hands it to the model as a key to find the row.
        auto *element = reinterpret_cast<StructureElement *>(static_cast<uintptr_t>(value));
        GrammarTreeModel *model = m_treeModel;
        // Put off to the next turn of the event loop, so that the code placing the element can
        // finish first. flushLayout then brings the rows up to date before the element is looked
        // up, as its row may not have been laid out yet.
        QTimer::singleShot(0, this, [this, model, element] {
            // Only while the model is the one the element was placed in.
            if (m_treeModel != model)
                return;
            model->flushLayout();
            if (GrammarTreeItem *item = model->elementItem(element))
                selectRow(model->indexOfItem(item));
        });
    }
}

void GrammarDocument::slotGrammarNameChanged(HGRAMMAR, QString newName)
{
    // The application hears of the new name through a delegate that carries this document and the
    // name.
    auto delegate = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::GrammarRenamed, this);
    delegate->data = newName;
    emit sigApplicationDelegate(delegate);
}

void GrammarDocument::slotGrammarInfoClicked()
{
    // Set again on each opening, because loadDocument may have put another grammar in place. open
    // returns at once, so the dialog runs beside this function and blocks only this window.
    m_grammarInfo->setGrammar(m_grammar);
    m_grammarInfo->setWindowModality(Qt::WindowModal);
    m_grammarInfo->open();
}

void GrammarDocument::slotClickedAddStructure()
{
    if (!m_treeModel)
        return;
    // The notices are held off while the row is added and selected. Nothing returns between the
    // two calls, also not for an invalid index, so they stay paired.
    GrammarDisableChangeCallback(m_grammar);
    const QModelIndex index = m_treeModel->addStructure();
    if (index.isValid()) {
        QItemSelectionModel *selection = m_form->grammarTreeView->selectionModel();
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current |
                                              QItemSelectionModel::Rows);
        // edit only opens the field for the name and returns. The user types after the callbacks
        // have been enabled again, so the new name is told as a normal change.
        m_form->grammarTreeView->edit(index);
    }
    GrammarEnableChangeCallback(m_grammar, false);
}

// ---------------------------------------------------------------- factory

TrellanDocument *GrammarDocumentFactory::create() { return new GrammarDocument(nullptr, HGRAMMAR(nullptr)); }

// Such a document has a grammar and its tree from the start, while one from create stays empty
// until loadDocument fills it.
TrellanDocument *GrammarDocumentFactory::createNew(const QString &fileExtension)
{
    return new GrammarDocument(nullptr, fileExtension);
}

// ------------------------------------------------------------- commands

void GrammarDocument::selectRow(const QModelIndex &index)
{
    // An invalid index leaves the current row as it is. Otherwise the change of row runs
    // slotGrammarTreeViewItemPressed, so calling this also switches the pages.
    if (!index.isValid())
        return;
    m_form->grammarTreeView->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void GrammarDocument::slotItemsAboutToBeDestroyed(const QList<GrammarTreeItem *> &items)
{
    // Rows other than the current one can go without the pages noticing, as the pages are attached
    // to the current item alone.
    if (!m_currentItem || !items.contains(m_currentItem))
        return;
    // The pages let go of an item before it goes.
    if (m_currentStructureItem)
        m_currentStructureItem->detachOptions();
    if (m_currentElementItem)
        m_currentElementItem->detachOptions();
    // Besides avoiding a dangling pointer, this matters for the comparison in
    // slotGrammarTreeViewItemPressed: a new item at the same address would otherwise be taken for
    // the current one and never be attached. The delete buttons stay off until another row becomes
    // current.
    m_currentItem = nullptr;
    m_currentStructureItem = nullptr;
    m_currentElementItem = nullptr;
    m_form->actionDeleteStructure->setEnabled(false);
    m_form->actionDeleteElement->setEnabled(false);
}

void GrammarDocument::slotClickedDeleteStructure()
{
    // Kept in a local because selecting the neighbour below changes m_currentStructureItem.
    StructureTreeItem *item = m_currentStructureItem;
    if (!item || !m_treeModel)
        return;
    bool start = false;
    RC rc = StructureQueryIsStartNode(item->structure(), &start);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    if (start) {
        QMessageBox::warning(this, tr("Error deleting structure"), tr("The start structure can't be deleted."));
        return;
    }
    // The row and the parent are read before the selection moves. For row 3, row 2 becomes current
    // first, which detaches the pages from the structure, and then row 3 is removed. Row 0 has no
    // row before it, so there slotItemsAboutToBeDestroyed does the detaching when the model
    // announces the item.
    const int row = item->indexInParent();
    GrammarTreeItem *parent = item->parentItem();
    if (row < 0 || !parent)
        return;
    const QModelIndex parentIndex = m_treeModel->indexOfItem(parent);
    if (row > 0)
        selectRow(m_treeModel->index(row - 1, 0, parentIndex));
    m_treeModel->removeElementRow(parent, row);
}

void GrammarDocument::slotClickedDeleteElement()
{
    // No neighbour is selected beforehand here; the pages let go through
    // slotItemsAboutToBeDestroyed when the model announces the item.
    GrammarTreeItem *item = m_currentElementItem ? static_cast<GrammarTreeItem *>(m_currentElementItem) : nullptr;
    if (!item || !m_treeModel)
        return;
    const int row = item->indexInParent();
    GrammarTreeItem *parent = item->parentItem();
    if (row >= 0 && parent)
        m_treeModel->removeElementRow(parent, row);
}

void GrammarDocument::slotHexTreeContextMenuAction(GrammarTreeView::ActionElem *delegate)
{
    if (!delegate)
        return;
    // Action 1 deletes the current row and action 0 adds an element. Other values are refused with
    // an exception instead of being ignored.
    if (delegate->action == 1) {
        if (m_currentStructureItem)
            slotClickedDeleteStructure();
        else
            slotClickedDeleteElement();
        return;
    }
    if (delegate->action != 0)
        throw std::runtime_error("Unknown right click menu action.");
    // Without a current row there is no place to add at. The delegate's insert flag chooses
    // between inserting and appending; the kind, structure and script are passed on alike in both
    // cases.
    if (!m_currentItem)
        return;
    GrammarTreeItem *item = m_currentItem;
    const QModelIndex added = delegate->insert
                                  ? item->insertElement(delegate->elementKind, delegate->structure, delegate->script)
                                  : item->appendElement(delegate->elementKind, delegate->structure, delegate->script);
    // A structure may still be closed when an element is added to it. It is opened first, so that
    // the new row can be seen when it is selected and its name opened for editing.
    if (m_currentStructureItem)
        m_form->grammarTreeView->expand(m_treeModel->indexOfItem(m_currentStructureItem));
    if (added.isValid()) {
        selectRow(added);
        m_form->grammarTreeView->edit(added);
    }
}

void GrammarDocument::fillInsertMenu(QMenu *menu)
{
    GrammarTreeView::fillInsertionMenu(m_form->grammarTreeView, menu, true);
}

void GrammarDocument::slotMenuFileExportGrammarToGraphViz()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Export to GraphViz..."));
    if (path.isEmpty() || !m_grammar)
        return;
    // The writer stays null only if it could not be created, and is otherwise destroyed whether or
    // not the export worked. The path's core string lives until the writing call has returned.
    GraphvizWriter *writer = nullptr;
    RC rc = GraphvizWriterCreate(&writer);
    if (!rc) {
        QOstrixString corePath(path);
        rc = GrammarWriteToGraphviz(writer, m_grammar, corePath.coreString());
    }
    if (rc)
        REPORT_RC(rc);
    if (writer && GraphvizWriterDestroy(writer))
        REPORT_DESTROY("Graphviz writer", "GraphvizWriterDestroy");
}

bool GrammarDocument::isInGrammarsFolder(const QString &path) const
{
    // Only files directly in the folder count: with the folder "/g/grammars",
    // "/g/grammars/png.grammar" is in it and "/g/grammars/old/png.grammar" is not. The canonical
    // paths also match a folder reached through a symbolic link. They are empty for a folder that
    // does not exist, and the check for empty keeps two missing folders from passing as the same
    // one.
    const QString folder = GrammarManager::grammarsFolder().absolutePath();
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    const QString canonicalDir = QFileInfo(dir).canonicalFilePath();
    return dir == folder || (!canonicalDir.isEmpty() && canonicalDir == canonicalFolder);
}

void GrammarDocument::setWindowFilePath(const QString &path)
{
    // The base goes first, because the Install state below is worked out from filePath() and not
    // from the argument.
    TrellanDocument::setWindowFilePath(path);
    m_form->actionGrammarInstall->setEnabled(!isInGrammarsFolder(filePath()));
}

void GrammarDocument::slotMenuGrammarAboutToShow()
{
    // Worked out again as the menu opens, since folders and links on disk may have changed since
    // the path was set.
    m_form->actionGrammarInstall->setEnabled(!isInGrammarsFolder(filePath()));
}

void GrammarDocument::slotMenuGrammarInstall()
{
    const QDir folder = GrammarManager::grammarsFolder();
    // A grammar without a file has no name to install under, so the user picks one in a dialog
    // that starts in the grammars folder.
    if (filePath().isEmpty()) {
        // The save dialog asks before it replaces a file.
        saveFile(getSaveFileName(folder.absolutePath()));
        return;
    }
    // The base name is the part before the first dot.
    const QString name = QFileInfo(filePath()).fileName().section(QLatin1Char('.'), 0, 0) +
                         QStringLiteral(".grammar");
    // "png.v2.grammar" is installed as "png.grammar". Files that differ only after the first dot
    // thus share one target, which the question below brings to the user's notice.
    const QString target = folder.absoluteFilePath(name);
    if (QFileInfo::exists(target)) {
        QMessageBox box(QMessageBox::Question, tr("Install Grammar"),
                        tr("A grammar file named '%1' is already installed. Replace it?").arg(name),
                        QMessageBox::Yes | QMessageBox::No, this);
        // Only the label changes; the button still reports Yes, which is what the check below
        // compares with. Enter and Escape both lead to No, so replacing takes a deliberate click.
        box.button(QMessageBox::Yes)->setText(tr("Replace"));
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    // Installing goes through saving to the new place and not through copying the old file.
    saveFile(target);
}
