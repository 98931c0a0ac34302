// The binary document: construction and destruction, loading and saving
// the file, the encoding box and the view settings it follows.
#include "ReferenceDocumentQT/ReferenceDocument.h"

#include "Application/DocumentController.h"
#include "FindDialog/FindDialog.h"
#include "Helpers/AskingBox.h"
#include "Helpers/FileErrors.h"
#include "Helpers/ProgressWork.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ScreenFit.h"
#include "Helpers/SignalBlocker.h"
#include "Helpers/ThreadHandOff.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"
#include "LogModel/LogView.h"
#include "Platform/TaskbarButton.h"
#include "Preferences/HexViewPreferences.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/FillSelectionDialog.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeModel.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"
#include "ReferenceDocumentQT/SelectionsTableWidget.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include "gio.h"
#include "giofile.h"
#include "qogrammar.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QUndoStack>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Releases a core handle at the end of a scope.
template <class Handle, RC (*Destroy)(Handle *)> class Owned {
public:
    Owned() = default;
    ~Owned()
    {
        // A non-zero result is a failed release; a destructor can only report it.
        if (handle && Destroy(handle))
            REPORT_DESTROY("handle", "release");
    }
    // A copy would release the same handle a second time.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    // Open to the create functions, which fill it through its address. Fill it once only: a handle
    // that is overwritten is not released.
    Handle *handle = nullptr;
};

} // namespace

// The order of the steps counts. The form comes first, since the rest reaches its widgets;
// setupToolbar fills the encoding box before connectForm listens to it, and createCoreObjects then
// reads the chosen encoding from that box. Until createCoreObjects has run there is no byte array,
// yet setupToolbar and connectPreferences already call slots of this class, so those slots must
// manage without one.
ReferenceDocument::ReferenceDocument(QWidget *parent)
    : TrellanDocument(parent), m_form(std::make_unique<ReferenceDocumentForm>())
{
    m_mappingThread = std::make_unique<MappingThread>();
    m_remapTimer = new QTimer(this);
    // Single shot, so a start leads to one slotRemapTimeout; starting it again while it runs
    // begins the delay anew.
    m_remapTimer->setSingleShot(true);
    m_remapTimer->setInterval(RemapDelayMs);
    connect(m_remapTimer, &QTimer::timeout, this, &ReferenceDocument::slotRemapTimeout);
    connect(m_mappingThread.get(), &MappingThread::progress, this, &ReferenceDocument::slotMappingProgress);
    connect(m_mappingThread.get(), &MappingThread::mappingResults, this, &ReferenceDocument::slotMappingResults);
    // Made without a parent, so the destructor has to delete it itself.
    m_insertMenu = new QMenu(tr("Insert"));
    m_taskbarButton = new TaskbarButton(this);
    m_form->setupUi(this);
    setWindowFilePath(QString());

    m_hexEditorCore = m_form->HexView->hexEditorCore();
    m_selectionManager = m_form->HexView->selectionManager();
    m_form->Header->setHexEditorCore(m_hexEditorCore);
    m_form->tableWidgetSelections->setSelectionManager(m_selectionManager);
    m_form->centralLayout->insertWidget(0, fileNoticeBar());

    m_form->resultsTreeView->hide();
    m_form->frameMessages->setContentsMargins(0, 0, 0, 0);
    m_form->frameMessages->hide();

    m_exportMenu = new QMenu(tr("Export"), this);
    m_exportMenu->addAction(m_form->actionTo_Text);
    m_exportMenu->addAction(m_form->actionTo_XML);
    menuForm()->menuFile->insertMenu(menuForm()->actionPrintSeparator, m_exportMenu);

    setupToolbar();

    m_form->tableWidgetSelections->setRowCount(0);
    // With no rows and no height the table takes no room in the layout.
    m_form->tableWidgetSelections->setMaximumHeight(0);
    m_form->actionCut->setEnabled(false);
    m_form->actionCopy->setEnabled(false);
    m_form->actionDelete->setEnabled(false);

    connectForm();
    fillGrammarCombo();
    fillResultsScriptCombo();
    connectPreferences();

    connect(m_selectionManager, &SelectionManagerQT::selectionCountChangedSignal, this,
            &ReferenceDocument::slotSelectionCountChanged);
    connect(m_selectionManager, &SelectionManagerQT::selectionChangedSignal, this,
            &ReferenceDocument::slotSelectionChanged);
    connect(m_selectionManager, &SelectionManagerQT::selectionContentChangedSignal, this,
            &ReferenceDocument::slotSelectionContentChanged);

    m_form->HexView->setVerticalScrollBar(m_form->verticalScrollBarHexEditor);
    // With this policy a right click makes the view emit customContextMenuRequested, which
    // connectForm ties to showRightClickContextMenu.
    m_form->HexView->setContextMenuPolicy(Qt::CustomContextMenu);

    setupMenus();
    setupToolActions();

    QHeaderView *header = m_form->tableWidgetSelections->horizontalHeader();
    // The first three columns keep the widths they are given; the fourth takes whatever width is
    // left.
    for (int column = 0; column < 3; ++column)
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Stretch);

    createCoreObjects();
    openAtScreenSize();

    connect(this, &TrellanDocument::sigLogPositionActivated, this, &ReferenceDocument::slotHexEditorGotoPosition);
    connect(m_hexEditorCore, &HexEditorCoreQT::sigSelectionChanged, this, &ReferenceDocument::slotSelectionChanged);
    connect(m_hexEditorCore, &HexEditorCoreQT::sigSelectionContentChanged, this,
            &ReferenceDocument::slotSelectionContentChanged);
    // The caret moves within its selection: the results tree follows it.
    connect(m_hexEditorCore, &HexEditorCoreQT::sigSelectionContentChanged, this, [this](Selection *selection) {
        if (selection && selection == m_selectionManager->currentSelection())
            slotSelectionChanged(selection);
    });

    m_form->HexView->setFocus();
    m_form->actionParse->setEnabled(false);
    setGrammar(nullptr);
}

// Takes the document down from the outside in: first the work that runs, then the views and
// callbacks, then the core objects, with those made from the byte array released before the array
// itself. Moving a step up can leave a view or a worker reading something already released.
ReferenceDocument::~ReferenceDocument()
{
    // Sent first, while the object is still whole, so that receivers can still call it as a
    // ReferenceDocument.
    emit sigDocumentClosed(this);
    // A write, copy or paste at work ends before what it reads goes.
    endWorkOver(this);
    // A running mapping stops at its next progress report; one that does
    // not (a script stuck in one call) is left to end on its own.
    MappingThread::letGo(std::move(m_mappingThread));
    // The hex view lets go of the results before the document does: the
    // last reference, which frees them, goes on a worker thread, not with
    // the hex view's widgets on this one.
    m_form->HexView->setResults(nullptr);
    setResultsModel(nullptr);
    // Undo records keep the array alive; nothing may call back into a
    // document that is going.
    if (m_byteArray)
        ByteArrayRemoveChangeCallback(m_byteArray, &ReferenceDocument::byteArrayChanged, this);
    // The steps below change what these objects show, and their signals would otherwise run this
    // document's slots halfway through its destruction.
    m_selectionManager->disconnect(this);
    m_hexEditorCore->disconnect(this);
    m_form->HexView->disconnect(this);
    m_macro.reset();
    // The undo records hold the byte array, so they go before this document releases its own
    // handle on it.
    undoStack()->clear();
    // The view and its core let go of the array and the line producer before either is destroyed
    // below.
    m_form->HexView->setByteArray(nullptr);
    m_hexEditorCore->setLineProducer(nullptr);
    delete m_fillDialog;
    m_fillDialog = nullptr;
    if (m_expression && ExpressionDestroy(m_expression))
        REPORT_DESTROY("expression", "ExpressionDestroy");
    if (m_lineProducer && LineProducerDestroy(m_lineProducer))
        REPORT_DESTROY("line producer", "LineProducerDestroy");
    if (m_byteView && ByteViewDestroy(m_byteView))
        REPORT_DESTROY("byte view", "ByteViewDestroy");
    if (m_byteArray && ByteArrayDestroy(m_byteArray))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    setFileStorage(nullptr);
    // Releasing a large result tree can take long, so the last reference is handed to a worker;
    // the pointer is cleared because it is no longer this document's to use.
    MappingThread::releaseResultsInBackground(m_results);
    m_results = nullptr;
    if (m_grammar && GrammarDestroy(m_grammar))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    delete m_insertMenu;
}

// Makes the byte array and what reads it, each step running only if those before it succeeded. The
// change callback is registered with this document as its context, so the destructor has to remove
// it with the same function and pointer before the object goes.
void ReferenceDocument::createCoreObjects()
{
    RC rc = ByteArrayCreate(&m_byteArray);
    if (!rc)
        rc = ByteArraySetLog(m_byteArray, log());
    if (!rc)
        rc = ByteViewCreate(&m_byteView, m_byteArray);
    // The document reads small ranges (previews after every edit): a short
    // read-ahead keeps each refill cheap.
    if (!rc)
        rc = ByteViewSetReadAhead(m_byteView, 64 * 1024);
    if (!rc)
        rc = ByteArrayAddChangeCallback(m_byteArray, &ReferenceDocument::byteArrayChanged, this);
    if (!rc)
        rc = LineProducerCreateSimple(&m_lineProducer, m_byteArray, stringFactory());
    // Stopping here leaves the view without bytes. If it was the array that could not be made,
    // openFile refuses any file later on.
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_form->HexView->setByteArray(m_byteArray);
    m_hexEditorCore->setLineProducer(m_lineProducer);
    m_form->HexView->setEncoding(m_form->comboBoxEncoding->currentText());
    rc = ExpressionCreate(&m_expression, logSource());
    if (rc)
        REPORT_RC(rc);
}

void ReferenceDocument::connectForm()
{
    ReferenceDocumentForm &f = *m_form;
    connect(f.actionShow_Histogram, &QAction::triggered, this, &ReferenceDocument::slotShowHistogram);
    connect(f.actionShow_Data_Panel, &QAction::triggered, this, &ReferenceDocument::slotShowDataPanel);
    connect(f.actionShow_Codepage_Compare, &QAction::triggered, this, &ReferenceDocument::slotShowCodepageCompare);
    connect(f.actionShow_Checksums, &QAction::triggered, this, &ReferenceDocument::slotShowHashValuePanel);
    connect(f.actionConnect_Results_to_Hex_View, &QAction::triggered, this,
            &ReferenceDocument::slotMenuViewConnectResults);
    connect(f.actionCut, &QAction::triggered, this, &ReferenceDocument::slotMenuEditCutTriggered);
    connect(f.actionCopy, &QAction::triggered, this, &ReferenceDocument::slotMenuEditCopyTriggered);
    connect(f.actionPaste, &QAction::triggered, this, &ReferenceDocument::slotMenuEditPasteTriggered);
    connect(f.actionDelete, &QAction::triggered, this, &ReferenceDocument::slotMenuEditDeleteTriggered);
    connect(f.actionSelect_All, &QAction::triggered, this, &ReferenceDocument::slotMenuEditSelectAllTriggered);
    connect(f.actionInsert_mode, &QAction::triggered, this, &ReferenceDocument::slotMenuEditInsertModeTriggered);
    connect(f.actionGo_to_Position, &QAction::triggered, this, &ReferenceDocument::slotMenuEditGotoPosTriggered);
    connect(f.actionFind, &QAction::triggered, this, &ReferenceDocument::showFindDialog);
    connect(f.actionShow_Messages, &QAction::triggered, this, &ReferenceDocument::slotShowMessages);
    connect(f.actionSave_selection, &QAction::triggered, this, &ReferenceDocument::slotMenuFileSaveSelection);
    connect(f.actionTo_Text, &QAction::triggered, this, &ReferenceDocument::slotMenuFileExportResultsToText);
    connect(f.actionTo_XML, &QAction::triggered, this, &ReferenceDocument::slotMenuFileExportResultsToXML);
    // The signal's name can stand for more than one overload, so qOverload picks the one that
    // carries the index.
    connect(f.comboBoxEncoding, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ReferenceDocument::selectedEncodingChanged);
    connect(f.lineEditGotoPosition, &QLineEdit::returnPressed, this, &ReferenceDocument::slotGotoPositionReturnPressed);
    connect(f.comboBoxResultsScript, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ReferenceDocument::slotResultsScriptChanged);
    connect(f.comboBoxGrammar, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ReferenceDocument::slotGrammarChanged);
    connect(f.HexView, &QWidget::customContextMenuRequested, this, &ReferenceDocument::showRightClickContextMenu);
    connect(f.actionParse, &QAction::triggered, this, &ReferenceDocument::slotParseClicked);
    connect(f.resultsTreeView, &ResultsTreeView::sigSelectRange, this, &ReferenceDocument::slotSelectRange);
    connect(f.resultsTreeView, &ResultsTreeView::sigExportResultsToText, this,
            &ReferenceDocument::slotMenuFileExportResultsToText);
    connect(f.resultsTreeView, &ResultsTreeView::sigExportResultsToXml, this,
            &ReferenceDocument::slotMenuFileExportResultsToXML);
    connect(f.actionProcessResults, &QAction::triggered, this, &ReferenceDocument::slotScriptProcessResultsClicked);
}

// The hex view follows the view preferences live; the font and the bytes
// per line also reshape the header and the splitter.
void ReferenceDocument::connectPreferences()
{
    TrellanPreferences *p = TrellanPreferences::instance();
    QorHexEditor *view = m_form->HexView;
    connect(p, &TrellanPreferences::hexEditorFontChanged, this, &ReferenceDocument::slotFontChanged);
    connect(p, &TrellanPreferences::bytesPerLineChanged, this, &ReferenceDocument::slotBytesPerLineChanged);
    connect(p, &TrellanPreferences::bytesPerLineChanged, view, &QorHexEditor::setBytesPerLine);
    connect(p, &TrellanPreferences::bytesPerLineChanged, m_form->Header, &HexViewHeader::slotBytesPerLineChanged);
    connect(p, &TrellanPreferences::displayTextWithResultsChanged, view, &QorHexEditor::setDisplayTextWithResults);
    followViewPreferences(view);
    followSelectionColours(view);
    // A connection delivers only later changes, so the present values are applied once by hand,
    // here and at the end of this method.
    view->setDisplayTextWithResults(p->displayTextWithResults());
    view->setBytesPerLine(p->bytesPerLine());
    m_hexEditorCore->setLineNumberFormat(p->lineNumberFormat());
    // The offset menu's choice is kept for the views made later.
    connect(m_hexEditorCore, &HexEditorCoreQT::sigLineNumberFormatChosen, p,
            [p](int format) { p->setLineNumberFormat(static_cast<LINE_NUMBER_FORMAT>(format)); });
    slotFontChanged(p->hexEditorFont());
    slotBytesPerLineChanged(p->bytesPerLine());
}

// Fills the encoding box from the string factory's catalogue and selects the preferred code page:
// first by its exact name, then by its standard name, else the first entry. The widgets that
// belong between the toolbar's actions are put in afterwards, whether or not the catalogue could
// be read.
void ReferenceDocument::setupToolbar()
{
    const QString preferred = TrellanPreferences::instance()->currentEncoding();
    QComboBox *box = m_form->comboBoxEncoding;
    int count = 0;
    // Stays -1 while no listed name equals the preference.
    int chosen = -1;
    RC rc = StringFactoryQueryCodepageCount(stringFactory(), &count);
    if (rc) {
        REPORT_RC(rc);
    } else {
        QStringList names;
        names.reserve(count);
        for (int i = 0; i < count; ++i) {
            const char *name = nullptr;
            rc = StringFactoryQueryCodepageByIndex(stringFactory(), &name, i);
            if (rc) {
                REPORT_RC(rc);
                // The names read so far are still offered.
                break;
            }
            names << QString::fromLatin1(name);
            if (names.last() == preferred)
                chosen = i;
        }
        // The catalogue lists each code page under one name ("ISO_8859-1:1987"
        // for "ISO-8859-1"): a preference under another name of a listed code
        // page chooses that one rather than the first of the list.
        if (chosen < 0) {
            const char *standard = nullptr;
            // Kept in a variable because the lookup below is given a pointer into it.
            const QByteArray wanted = preferred.toLatin1();
            if (!wanted.isEmpty() && !StringFactoryQueryStandardName(stringFactory(), &standard, wanted.constData()) &&
                standard)
                chosen = names.lastIndexOf(QString::fromLatin1(standard));
        }
        {
            // Adding the first entry makes it the current one; blocked, so that no listener takes
            // that for the user's choice and stores it as the preference.
            SignalBlocker blocker(box);
            box->addItems(names);
            box->setCurrentIndex(chosen >= 0 ? chosen : 0);
        }
        // A preference that names no listed code page gives way to the first.
        if (!names.isEmpty())
            selectedEncodingChanged(box->currentIndex());
    }
    QToolBar *toolBar = m_form->toolBar;
    // Each widget goes directly before the Parse action, so the order of the calls is the order on
    // the bar: position, encoding, grammar, Parse.
    toolBar->insertWidget(m_form->actionParse, m_form->widgetGoToPosition);
    toolBar->insertWidget(m_form->actionParse, m_form->widgetEncoding);
    toolBar->insertWidget(m_form->actionParse, m_form->widgetGrammar);
    toolBar->insertWidget(m_form->actionProcessResults, m_form->widgetResultsScript);
    setContextMenuPolicy(Qt::NoContextMenu);
}

// The entry's own text: looking a name up may add it to the factory's
// catalogue, so the box's indexes need not be the catalogue's any more.
void ReferenceDocument::selectedEncodingChanged(int index)
{
    // An index of -1, as when the box has no current entry, gives an empty text and changes
    // nothing.
    const QString encoding = m_form->comboBoxEncoding->itemText(index);
    if (encoding.isEmpty())
        return;
    m_form->HexView->setEncoding(encoding);
    TrellanPreferences::instance()->setCurrentEncoding(encoding);
    // Returns the keyboard to the bytes; otherwise the next arrow key would pick another encoding.
    m_form->HexView->setFocus();
    refreshSelectionViews();
}

// Puts the box's text through the factory's lookup, so that callers get the catalogue's standard
// name; without an answer they get the text as shown.
QString ReferenceDocument::currentEncodingName() const
{
    const QByteArray text = m_form->comboBoxEncoding->currentText().toLatin1();
    const char *name = nullptr;
    RC rc = StringFactoryQueryStandardName(stringFactory(), &name, text.constData());
    if (rc || !name) {
        REPORT_RC(rc);
        return QString::fromLatin1(text);
    }
    return QString::fromLatin1(name);
}

void ReferenceDocument::slotFontChanged(const QFont &font)
{
    m_form->HexView->setEditorFont(font);
    m_form->Header->setHeaderFont(font);
}

void ReferenceDocument::slotBytesPerLineChanged(int bytesPerLine)
{
    // A value below 1 means that the number of bytes per line follows the width. The hex side then
    // takes the extra room, with stretch factors 1 and 0; with a fixed number such as 16 it needs
    // no more, and the factors become 0 and 1 in favour of the results.
    const bool automatic = bytesPerLine < 1;
    m_form->splitter->setStretchFactor(0, automatic ? 1 : 0);
    m_form->splitter->setStretchFactor(1, automatic ? 0 : 1);
}

// Works out the width at which 16 bytes per line and a typical results tree fit side by side,
// adding up margins, hex side, splitter handle and tree.
void ReferenceDocument::openAtScreenSize()
{
    const HexEditorCore *core = m_hexEditorCore;
    // The offset column as long as that of a file of some GiB.
    const int offsetDigits = std::max(0, 10 - core->offsetWidthChars());
    // Character widths are fractions of a pixel, so the sum is rounded up: 2 characters of 7.3
    // pixels reserve 15, not 14.
    const int hexSide = core->widthForBytesPerLine(16) + static_cast<int>(std::ceil(offsetDigits * core->charWidth())) +
                        m_form->verticalScrollBarHexEditor->sizeHint().width();
    const QMargins margins = m_form->centralLayout->contentsMargins();
    const int width = margins.left() + hexSide + m_form->splitter->handleWidth() +
                      m_form->resultsTreeView->widthForTypicalResults() + margins.right();
    // The height asked for is the largest Qt allows a widget, which leaves the real one to
    // openingSize.
    resize(openingSize(QSize(width, QWIDGETSIZE_MAX), screen()));
}

QorHexEditor *ReferenceDocument::hexView() const { return m_form->HexView; }

void ReferenceDocument::setupMenus()
{
    // The base class sets up its own menus first; the entries below are placed relative to its
    // actions.
    TrellanDocument::setupMenus();
    TrellanDocumentForm *menus = menuForm();
    ReferenceDocumentForm &f = *m_form;
    m_undoAction = undoStack()->createUndoAction(this);
    m_undoAction->setShortcuts(QKeySequence::Undo);
    m_redoAction = undoStack()->createRedoAction(this);
    m_redoAction->setShortcuts(QKeySequence::Redo);
    QMenu *edit = menus->menuEdit;
    QAction *preferences = menus->actionPreferences;
    // Each insertion goes directly before Preferences, so the entries appear in the order of these
    // calls, with Redo above Undo.
    edit->insertAction(preferences, m_redoAction);
    edit->insertAction(preferences, m_undoAction);
    edit->insertSeparator(preferences);
    for (QAction *action : {f.actionCut, f.actionCopy, f.actionPaste, f.actionDelete, f.actionSelect_All})
        edit->insertAction(preferences, action);
    edit->insertSeparator(preferences);
    edit->insertAction(preferences, f.actionInsert_mode);
    edit->insertSeparator(preferences);
    edit->insertAction(preferences, f.actionFind);

    connect(menus->menuView, &QMenu::aboutToShow, this, &ReferenceDocument::slotMenuViewAboutToShow);
    menus->menuView->addSeparator();
    menus->menuView->addAction(f.actionConnect_Results_to_Hex_View);

    QMenu *window = menus->menuWindow;
    QAction *last = menus->actionLastWindowAction;
    window->insertSeparator(last);
    for (QAction *action :
         {f.actionShow_Data_Panel, f.actionShow_Histogram, f.actionShow_Codepage_Compare, f.actionShow_Checksums})
        window->insertAction(last, action);
}

void ReferenceDocument::showEvent(QShowEvent *event)
{
    TrellanDocument::showEvent(event);
    m_form->toolBar->show();
    // The native window exists only once the widget is being shown; in the constructor
    // windowHandle() would still be null.
    m_taskbarButton->setWindow(windowHandle());
}

void ReferenceDocument::resizeEvent(QResizeEvent *event)
{
    TrellanDocument::resizeEvent(event);
    // After the layouts have given the splitter its new width.
    if (m_divideOnResize && event->size().width() != event->oldSize().width()) {
        // Cleared before the call is queued, so that further resizes do not queue a second
        // division. A change of height alone leaves the flag set for the first change of width.
        m_divideOnResize = false;
        QMetaObject::invokeMethod(this, &ReferenceDocument::divideHexAndResults, Qt::QueuedConnection);
    }
}

// --------------------------------------------------------------- loading

bool ReferenceDocument::loadFile(HSTRING path)
{
    // Marks changes to the byte array as loading rather than editing. The old value comes back on
    // each way out, so the early returns below need no clean-up of their own.
    QScopedValueRollback<bool> loading(m_loading, true);
    // Released at the end of the scope on each of the returns below, as is the storage further
    // down.
    Owned<Gio, GioDestroy> stream;
    RC rc = GioCreateFile(&stream.handle);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    // Only files and disks have bytes to show: a folder has none, and
    // opening a pipe would wait for a writer.
    struct stat kind {};
    const QByteArray localPath = QFile::encodeName(QOstrixString(path).text());
    const bool statted = ::stat(localPath.constData(), &kind) == 0;
    // A path that cannot be examined is still passed to GioOpen, whose failure then gives the
    // error to show.
    if (statted && !S_ISREG(kind.st_mode) && !S_ISBLK(kind.st_mode))
        rc = RC_FILE_OPEN;
    else
        rc = GioOpen(stream.handle, GIO_MODE_READ, path);
    const QString filePath = QOstrixString(path).text();
    if (rc) {
        // When noteLeaseRefusal answers true, the load ends without the error message below.
        if (noteLeaseRefusal(filePath))
            return false;
        // The system's own reason is preferred; the general text for the result code stands in
        // when there is none.
        QString reason = fileOpenError(filePath);
        if (reason.isEmpty())
            reason = resultText(rc);
        showOpenFailure(tr("Error opening file."), tr("Error opening file '%1': %2.").arg(filePath, reason));
        return false;
    }
    // Which file the storage reads, from its open descriptor: for copies of
    // it made in the kernel, and for saves of any window that would write
    // into it.
    uint64_t device = 0;
    uint64_t inode = 0;
    // Not knowing the identity does not stop the load. m_fileSource then stays empty, and
    // sourceFiles falls back to the base class's answer.
    const bool identified = GioFileQueryIdentity(stream.handle, &device, &inode) == 0;
    Owned<ByteStorage, ByteStorageDestroy> storage;
    rc = ByteStorageCreateFromFile(&storage.handle, stream.handle);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    // Reopening: the old pieces go silently, the new file is announced as
    // one insertion (which refreshes the views and builds no undo record).
    // The old pieces are let go of on a worker: when they held the last
    // handle on a replaced file, the system frees its blocks then, which
    // takes a while for a large file.
    BYTEARRAYLENGTH length = 0;
    ByteArray *old = nullptr;
    // Skipped on a first load, when the array is still empty and there is nothing to let go of.
    if (!ByteArrayQueryLength(m_byteArray, &length) && length > 0) {
        const BYTEARRAYRANGE all{0, length};
        // The second array shares the old pieces, so emptying the document's array does not free
        // them on this thread. If it cannot be made, the load goes on and the pieces are simply
        // freed here.
        if (ByteArrayCreateFromRange(&old, &all, m_byteArray))
            old = nullptr;
        ByteArrayEnableChangeCallbacks(m_byteArray, false);
        rc = ByteArrayEmpty(m_byteArray);
        // Switched back on before the result is looked at, so that a failure cannot leave the
        // document deaf to later changes.
        ByteArrayEnableChangeCallbacks(m_byteArray, true);
        if (rc) {
            REPORT_RC(rc);
            if (old)
                ByteArrayDestroy(old);
            return false;
        }
    }
    // The callbacks are on again, so this is the one change that the document hears of.
    rc = ByteArrayAppend(m_byteArray, storage.handle);
    if (old)
        runOnPool([old] {
            if (ByteArrayDestroy(old))
                REPORT_DESTROY("byte array", "ByteArrayDestroy");
        });
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    // Takes a reference of its own; the local one still ends with the scope.
    setFileStorage(storage.handle);
    // Emptied first, so that a file without a known identity does not keep that of the file loaded
    // before it.
    m_fileSource = ByteArrayWriter::FileSource();
    if (identified)
        m_fileSource = ByteArrayWriter::FileSource{storage.handle, filePath, device, inode};
    return true;
}

bool ReferenceDocument::openFile(HSTRING path)
{
    // The bytes go in before the base class is told of the path, so a load that fails never
    // reaches the base class.
    if (!m_byteArray || !loadFile(path))
        return false;
    return TrellanDocument::openFile(path);
}

// Read again, the file may be shorter than the selections: they are cut to
// it (SelectionManager::setFileSize), and the pane and the notice strip
// (takeReloadNote) say which were.
bool ReferenceDocument::reopenFile(HSTRING path)
{
    // A note from an earlier reload that nobody fetched must not be shown for this one.
    m_reloadNote.clear();
    std::vector<std::pair<int64_t, int64_t>> before;
    // Copied as plain numbers, because loading the shorter file changes or removes the Selection
    // objects themselves.
    for (const Selection *selection : m_selectionManager->selections())
        before.emplace_back(selection->start(), selection->end());
    if (!openFile(path))
        return false;
    int cut = 0;
    int dropped = 0;
    const int64_t length = static_cast<int64_t>(m_fileLength);
    for (const auto &range : before) {
        // The end is the last byte selected, so it must lie below the length. With 100 bytes left,
        // 90 to 99 stays whole, 90 to 100 is cut, and 100 to 105 is dropped.
        if (range.first >= length)
            dropped++;
        else if (range.second >= length)
            cut++;
    }
    if (cut == 0 && dropped == 0)
        return true;
    QStringList what;
    if (cut == 1)
        what << tr("the selection that reached past its end was cut to it");
    else if (cut > 1)
        what << tr("the %1 selections that reached past its end were cut to it").arg(cut);
    if (dropped == 1)
        what << tr("the selection that began past its end was dropped");
    else if (dropped > 1)
        what << tr("the %1 selections that began past its end were dropped").arg(dropped);
    const QString has = length == 1 ? tr("The file was read again and has 1 byte now")
                                    : tr("The file was read again and has %L1 bytes now").arg(length);
    const QString cuts = QStringLiteral(": ") + what.join(QStringLiteral("; ")) + QLatin1Char('.');
    const QString text = has + cuts;
    // The text goes in as an argument, not as the format, so a percent sign in it is harmless.
    LogSrcMessage(logSource(), 0, nullptr, "EDIT", 2, SEVERITY_WARNING, "%s", text.toUtf8().constData());
    // The note has a shorter opening than the log line and shares the part about the cuts.
    m_reloadNote = (length == 1 ? tr("It has 1 byte now") : tr("It has %L1 bytes now").arg(length)) + cuts;
    return true;
}

QString ReferenceDocument::takeReloadNote()
{
    QString note;
    // Swapping hands the note out once; a second call gets an empty string.
    note.swap(m_reloadNote);
    return note;
}

// Replaces the document's reference to the storage it reads from, with null meaning none. The old
// reference is released before the new one is taken, so the caller must hold the storage itself
// during the call. If no reference can be taken, the document goes on without a storage.
void ReferenceDocument::setFileStorage(ByteStorage *storage)
{
    if (m_fileStorage && ByteStorageDestroy(m_fileStorage))
        REPORT_DESTROY("byte storage", "ByteStorageDestroy");
    m_fileStorage = nullptr;
    if (storage && ByteStorageCreateReference(&m_fileStorage, storage))
        m_fileStorage = nullptr;
}

void ReferenceDocument::closeFile()
{
    setFileStorage(nullptr);
    if (!m_byteArray)
        return;
    // Emptied silently, as nothing should be recorded or redrawn for a document that is closing
    // its file. The callbacks are switched on again below even if this failed.
    RC rc = ByteArrayEnableChangeCallbacks(m_byteArray, false);
    if (!rc)
        rc = ByteArrayEmpty(m_byteArray);
    if (rc)
        REPORT_RC(rc);
    rc = ByteArrayEnableChangeCallbacks(m_byteArray, true);
    if (rc)
        REPORT_RC(rc);
}

// Called when another program has written to the open file. Returns true only if the file grew and
// the new bytes were added to the document; a change within the old size gives false, though the
// views are refreshed either way.
bool ReferenceDocument::fileChangedInPlace(qint64 sizeBefore, qint64 sizeNow)
{
    if (!m_byteArray)
        return false;
    RC rc = ByteArrayNoteStorageChanged(m_byteArray);
    if (rc)
        REPORT_RC(rc);
    // The appended bytes go to the end of the document, where the file's
    // end is unless the user changed it: an insertion there leaves every
    // position of the undo history as it was.  The loading flag keeps it out
    // of the history.  Only the file the document reads counts (not one that
    // replaced it at the path since).
    bool grown = false;
    uint64_t readable = 0;
    // The storage must be able to read exactly the new size, else the path leads to another file
    // by now. A growth from 1000 to 1500 bytes gives the range at 1000 with length 500. It is
    // inserted at the document's own end, so if the user had added 20 bytes it goes to 1020. A
    // negative old size rules the insertion out.
    if (m_fileStorage && sizeBefore >= 0 && sizeNow > sizeBefore && !ByteStorageQueryLength(m_fileStorage, &readable) &&
        readable == static_cast<uint64_t>(sizeNow)) {
        QScopedValueRollback<bool> loading(m_loading, true);
        BYTEARRAYLENGTH length = 0;
        const BYTEARRAYRANGE appended{static_cast<BYTEARRAYPOS>(sizeBefore),
                                      static_cast<BYTEARRAYLENGTH>(sizeNow - sizeBefore)};
        rc = ByteArrayQueryLength(m_byteArray, &length);
        if (!rc)
            rc = ByteArrayInsertStorageRange(m_byteArray, length, m_fileStorage, &appended);
        if (rc)
            REPORT_RC(rc);
        grown = !rc;
    }
    // The results describe the bytes as they were, and so do the hits.
    if (m_results)
        m_form->actionParse->setEnabled(true);
    if (m_findDialog)
        m_findDialog->dropHits(tr("Another program changed the file: the hits found before were cleared."));
    refreshSelectionViews();
    // Bytes can change while the length stays the same, so the view is redrawn whether or not
    // anything was appended.
    m_form->HexView->update();
    return grown;
}

bool ReferenceDocument::loadDocument(HSTRING path)
{
    // The file was read again (a reload): its bytes are not those searched.
    if (m_findDialog)
        m_findDialog->dropHits(tr("The file was read again: the hits found before were cleared."));
    m_selectionManager->ensureSelection();
    return TrellanDocument::loadDocument(path);
}

QString ReferenceDocument::displayName() const
{
    return filePath().isEmpty() ? tr("Unsaved File") : QFileInfo(filePath()).fileName();
}

QWidget *ReferenceDocument::messagesFrame() { return m_form->frameMessages; }

QString ReferenceDocument::getSaveFileName(const QString &startPath)
{
    return QFileDialog::getSaveFileName(this, tr("Save document..."), startPath, tr("All files (*)"));
}

QString ReferenceDocument::fileTypeName() const { return tr("binary"); }

QList<TrellanDocument::FileIdentity> ReferenceDocument::sourceFiles() const
{
    // Answers with the identity noted when the file was opened, which still holds after the file
    // has been renamed or replaced at its path.
    if (!m_fileStorage || !m_fileSource.storage)
        return TrellanDocument::sourceFiles();
    return {FileIdentity{m_fileSource.device, m_fileSource.inode}};
}

void ReferenceDocument::writeContents(Gio *stream, WriteDone done)
{
    // The null range stands for the whole array, where saveSelectionTo passes a part. The call
    // reports through the callback, which may come after this method has returned, so done is
    // captured by value.
    ByteArrayWriter::write(this, m_byteArray, nullptr, stream, tr("Saving %1...").arg(displayName()), &m_fileSource,
                           [this, done](ByteArrayWriter::Result result) {
                               // A cancelled write reaches done as false, just like a failed one,
                               // so the difference has to be noted separately.
                               if (result == ByteArrayWriter::Cancelled)
                                   noteWriteCancelled();
                               done(result == ByteArrayWriter::Written);
                           });
}

namespace {

// Whether the system marks the disk read-only (a loop device set up
// read-only, a write-protected card): its open for writing may succeed all
// the same, and only its writes fail ("Operation not permitted").
bool deviceReadOnly(const QByteArray &path)
{
    // Reading rights are enough to ask for the flag, and O_NONBLOCK keeps the open from waiting
    // for the device.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int readOnly = 0;
    const bool known = fd >= 0 && ::ioctl(fd, BLKROGET, &readOnly) == 0;
    if (fd >= 0)
        ::close(fd);
    // When the device cannot be opened or asked, the answer is false: the caller goes on, and the
    // write itself shows whether it works.
    return known && readOnly != 0;
}

// A descriptor closed with its last holder.
struct HeldDescriptor {
    // Takes over the descriptor, also a negative one from a failed open, which the destructor then
    // leaves alone.
    explicit HeldDescriptor(int descriptor) : fd(descriptor) {}
    ~HeldDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Two copies would close the same number twice, and by the second time it may belong to
    // another file. Sharing goes through a shared_ptr instead.
    HeldDescriptor(const HeldDescriptor &) = delete;
    HeldDescriptor &operator=(const HeldDescriptor &) = delete;
    const int fd;
};

// The system's own name of the disk ("/dev/loop3"), where it tells it.
QString deviceName(const struct stat &status)
{
    // Linux lists block devices by their numbers: 7:3 leads to /sys/dev/block/7:3/uevent, where
    // the line "DEVNAME=loop3" yields "/dev/loop3" once its first 8 characters are cut off.
    QFile events(QStringLiteral("/sys/dev/block/%1:%2/uevent").arg(major(status.st_rdev)).arg(minor(status.st_rdev)));
    if (!events.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : events.readAll().split('\n')) {
        if (line.startsWith("DEVNAME="))
            return QStringLiteral("/dev/") + QString::fromLocal8Bit(line.mid(8));
    }
    return QString();
}

} // namespace

// A disk is written in place, where this window's changes are: nothing else
// of it is touched, and it is never replaced by a file.  Only changes that
// keep every unchanged byte where it is can go there.
bool ReferenceDocument::saveOntoDevice(const QString &path, std::function<void(bool saved)> done)
{
    struct stat status {};
    const QByteArray local = QFile::encodeName(path);
    // False means that this is not a save onto the loaded disk: nothing was done, done is not
    // called, and the caller has to save in another way. The path must lead to the open document,
    // be a block device, and have the identity noted at loading, so a different disk that has
    // taken the same name since is not written to. After this test the method returns true, and
    // the outcome arrives through done.
    if (!m_fileStorage || filePath().isEmpty() || QFileInfo(path).canonicalFilePath() != filePath() ||
        ::stat(local.constData(), &status) != 0 || !S_ISBLK(status.st_mode) ||
        static_cast<quint64>(status.st_dev) != m_fileSource.device ||
        static_cast<quint64>(status.st_ino) != m_fileSource.inode)
        return false;
    const QString failed = tr("Error saving file to '%1': %2");
    // Exclusive: a disk that is mounted, or written by another program that
    // asked the same, is refused.  Closed once the write is over.
    const int opened = ::open(local.constData(), O_WRONLY | O_EXCL | O_CLOEXEC);
    // Seeking to the end gives the disk's size; for a block device stat reports a size of 0.
    const off_t size = opened < 0 ? -1 : ::lseek(opened, 0, SEEK_END);
    // Taken at once, as later calls may overwrite errno. After a failed open the seek is skipped,
    // so the value is still that of the open.
    const int error = errno;
    // Wrapped before the tests below, so that each early return closes the descriptor.
    const auto fd = std::make_shared<HeldDescriptor>(opened);
    // Said before anything is asked or written.
    if ((opened < 0 && error == EROFS) || deviceReadOnly(local)) {
        const QString name = deviceName(status);
        // The device's own name is added only when it is known and differs from the path, as it
        // does when the path is a symbolic link.
        warnSaveFailed(failed.arg(path, name.isEmpty() || name == path
                                            ? tr("the device is read-only. Nothing was written.")
                                            : tr("the device %1 is read-only. Nothing was written.").arg(name)));
        done(false);
        return true;
    }
    // Covers a failed open as well as a failed seek, since the size was set to -1 for the former.
    if (size < 0) {
        warnSaveFailed(failed.arg(path, QString::fromLocal8Bit(std::strerror(error))));
        done(false);
        return true;
    }
    std::vector<BYTEARRAYRANGE> ranges;
    // Finds the ranges that differ from the disk, and fails when the changes have moved unchanged
    // bytes, as an insertion does. Overwritten bytes keep their neighbours in place and pass.
    if (!ByteArrayWriter::changedRanges(m_byteArray, m_fileStorage, static_cast<uint64_t>(size), &ranges)) {
        warnSaveFailed(failed.arg(path, tr("it is a block device (a disk), which is written in place, byte for byte, "
                                           "and this window's changes insert or delete bytes. Undo those, or save "
                                           "the bytes to a file with Save As.")));
        done(false);
        return true;
    }
    // Everything is captured by value, because the question and the write may outlast this method.
    // The shared descriptor keeps the disk open, and reserved, until the last copy of the lambda
    // is gone.
    const auto write = [this, path, failed, fd, ranges, done] {
        ByteArrayWriter::writeInPlace(
            this, m_byteArray, ranges, fd->fd, tr("Writing to %1...").arg(displayName()),
            [this, path, failed, fd, done](ByteArrayWriter::Result result, const QString &reason) {
                if (result != ByteArrayWriter::Written) {
                    // Earlier ranges may already be on the disk when a later one fails or the user
                    // cancels, so the message must not suggest that the disk is unchanged.
                    warnSaveFailed(failed.arg(path, reason) + tr(". The device may hold part of the changes."));
                    done(false);
                    return;
                }
                done(true);
            });
    };
    // Without changed ranges no byte is replaced, so there is nothing to ask; the writer still
    // runs, so that done is reached in the usual way.
    if (ranges.empty()) {
        write();
        return true;
    }
    uint64_t bytes = 0;
    // Ranges of 4 and 16 bytes are announced as 2 ranges, 20 bytes in all.
    for (const BYTEARRAYRANGE &range : ranges)
        bytes += range.len;
    auto *box = new QMessageBox(
        QMessageBox::Warning, tr("Write to device?"),
        tr("'%1' is a block device (a disk), not a file. Saving writes this window's changes into "
           "the device in place: %2, %3 bytes in all. The bytes they replace cannot be brought "
           "back. Write them to the device?")
            .arg(path, ranges.size() == 1 ? tr("1 range") : tr("%1 ranges").arg(qulonglong(ranges.size())))
            .arg(bytes),
        QMessageBox::Yes | QMessageBox::Cancel, this);
    box->setButtonText(QMessageBox::Yes, tr("Write to Device"));
    // Pressing Enter without reading must not overwrite the disk, so Cancel is the default.
    box->setDefaultButton(QMessageBox::Cancel);
    // The question does not block: this method returns at once and the answer comes later. Any
    // answer but Yes counts as a refusal and is passed on as not saved.
    askWindowModal(box, [write, done](QMessageBox::StandardButton button) {
        if (button == QMessageBox::Yes)
            write();
        else
            done(false);
    });
    return true;
}

bool ReferenceDocument::saveSelectionTo(const QString &path)
{
    Selection *selection = currentByteSelection();
    // Without a selection nothing is opened or written.
    if (!selection)
        return false;
    // Copied now, so that a selection changed while the file is being written does not alter what
    // is saved.
    const BYTEARRAYRANGE range{static_cast<BYTEARRAYPOS>(selection->start()),
                               static_cast<BYTEARRAYLENGTH>(selection->length())};
    return writeFileThroughSaveFile(
        path,
        [this, range, path](Gio *stream, const WriteDone &done) {
            ByteArrayWriter::write(this, m_byteArray, &range, stream,
                                   tr("Saving the selection to %1...").arg(QFileInfo(path).fileName()), &m_fileSource,
                                   [this, done](ByteArrayWriter::Result result) {
                                       if (result == ByteArrayWriter::Cancelled)
                                           noteWriteCancelled();
                                       done(result == ByteArrayWriter::Written);
                                   });
        },
        tr("the file changed while the selection was saved"));
}

void ReferenceDocument::keyPressEvent(QKeyEvent *event)
{
    // The modifiers must be Ctrl alone; Ctrl+Shift+F does not open the dialog.
    if (event->key() == Qt::Key_F && event->modifiers() == Qt::ControlModifier)
        showFindDialog();
    // Left unaccepted, so the key also travels on to the parent widget.
    event->ignore();
}

// ---------------------------------------------------------------- factory

TrellanDocument *ReferenceDocumentFactory::create() { return new ReferenceDocument; }

void ReferenceDocumentFactory::connectDocument(DocumentController *controller, TrellanDocument *document)
{
    // A document of another kind has none of these signals and slots, so it is left unconnected.
    auto *binary = qobject_cast<ReferenceDocument *>(document);
    if (!binary)
        return;
    // A request for a new results script goes from the document to the controller, while news of
    // script names and of grammars opened or downloaded comes back the other way. Qt ends these
    // connections when either object is destroyed, so nothing has to undo them.
    QObject::connect(binary, &ReferenceDocument::sigCreateResultsScript, controller,
                     &DocumentController::slotCreateResultsScriptRoute);
    QObject::connect(controller, &DocumentController::sigScriptNameChanged, binary,
                     &ReferenceDocument::slotScriptNameChanged);
    QObject::connect(controller, &DocumentController::sigGrammarOpened, binary, &ReferenceDocument::slotGrammarOpened);
    QObject::connect(controller, &DocumentController::sigGrammarDownloaded, binary,
                     &ReferenceDocument::slotGrammarDownloaded);
}
