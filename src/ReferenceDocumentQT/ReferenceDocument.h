// The document window of one binary file: a hex view of the file's bytes
// with its column header and progress scroll bar, a table of the
// selections, a results tree, a message pane and a toolbar (go-to field,
// encoding, grammar and results-script boxes).  The file is never read
// whole: the byte array's piece refers to the file and is read on demand.
// Every change of the bytes reaches the document as notifications of its
// byte array, from which it builds one undo step per edit bracket.
//
// The parts that later work fills are kept apart: the grammar choice and
// mapping (ReferenceDocumentGrammar.cpp), the scripts, exports and tool
// windows (ReferenceDocumentTools.cpp).
#ifndef TRELLAN_REFERENCEDOCUMENT_H
#define TRELLAN_REFERENCEDOCUMENT_H

#include "Application/DocumentFactory.h"
#include "Helpers/MetaTypes.h"
#include "ReferenceDocumentQT/ByteArrayWriter.h"
#include "ReferenceDocumentQT/ResultTreeItem.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/TrellanDocument.h"

#include "bytearray.h"
#include "expression.h"
#include "lineproducer.h"
#include "results.h"

#include <QFont>
#include <QPointer>
#include <QVariant>

#include <memory>
#include <vector>

class CodePageCmp;
class DataPanel;
class FillSelectionDialog;
class FindDialog;
class HashValuePanel;
class HistogramPanel;
class HexEditorCoreQT;
class MappingThread;
class NewElementPanel;
class QMenu;
class QTimer;
class QUndoCommand;
class QorHexEditor;
class ReferenceDocumentForm;
class ResultsTreeModel;
class Selection;
class SelectionManagerQT;
class TaskbarButton;

class ReferenceDocument : public TrellanDocument, public BinaryDocumentRole {
    Q_OBJECT
public:
    explicit ReferenceDocument(QWidget *parent = nullptr);
    ~ReferenceDocument() override;

    // ---- document operations
    bool openFile(HSTRING path) override;
    void closeFile() override;
    // Opens the new file before letting go of the old one: when it cannot be
    // opened the document keeps reading what it had.
    bool reopenFile(HSTRING path) override;
    bool readsFileOnDemand() const override { return !filePath().isEmpty(); }
    bool fileChangedInPlace(qint64 sizeBefore, qint64 sizeNow) override;
    bool loadDocument(HSTRING path) override;
    QString displayName() const override;
    QList<QAction *> scriptActions() override;
    void setupMenus() override;
    QWidget *messagesFrame() override;
    QString getSaveFileName(const QString &startPath) override;
    QString fileTypeName() const override;
    // Streams the array piece by piece; a long write runs off the GUI
    // thread on a snapshot of the pieces, with a progress dialog that can
    // cancel it.
    void writeContents(Gio *stream, WriteDone done) override;
    // The file the document reads its unchanged bytes from.
    QList<FileIdentity> sourceFiles() const override;
    bool saveOntoDevice(const QString &path, std::function<void(bool saved)> done) override;

    // ---- what the document controller asks of a binary document
    HGRAMMAR grammar() const override { return m_grammar; }
    void setGrammar(HGRAMMAR grammar) override;
    // The grammar box's entry of the open grammar document that holds the
    // grammar; -1 when none does.
    int grammarEntry(HGRAMMAR grammar) const;
    void suggestGrammar() override;
    void grammarModified() override;
    void procResultsScriptAdded(HSCRIPT script) override { slotProcResultsScriptAdded(script); }
    void grammarListChanged() override { slotGrammarDownloaded(); }
    void globalScriptsChanged() override;
    void switchToInsertMode() override { slotMenuEditInsertModeTriggered(); }

    ByteArray *byteArray() const { return m_byteArray; }
    BYTEARRAYLENGTH fileLength() const { return m_fileLength; }
    // The standard name of the encoding box's entry: the encoding of every
    // text this window decodes or encodes.
    QString currentEncodingName() const;
    ReferenceDocumentForm *form() const { return m_form.get(); }
    QorHexEditor *hexView() const;
    HexEditorCoreQT *hexEditorCore() const { return m_hexEditorCore; }
    SelectionManagerQT *selectionManager() const { return m_selectionManager; }
    FillSelectionDialog *fillDialog() const { return m_fillDialog; }
    BYTEARRAYPOS currentPosition() const { return m_currentPosition; }

    // ---- editing and undo
    static RC byteArrayChanged(ByteArray *array, void *context, bool before, BYTEARRAY_CHANGE change,
                               BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    void recordUndoOperation(bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                             const BYTEARRAYRANGE *range);
    void setUndoInProgress(bool on);
    bool isUndoInProgress() const { return m_undoInProgress; }
    void repaintHexView();
    void byteArrayLengthChanged();
    // none: the current selection (or the cursor).
    void refreshSelectionViews(Selection *selection = nullptr);
    void copySelection(bool cut);
    // A paste's bytes (held by the storage when it is one) put in at the
    // caret or over the current selection.
    RC insertPaste(const QByteArray &bytes, ByteStorage *storage);
    void showFillDialog();
    // Fills the range with the repeated pattern in one edit; a long range
    // shares one block of the pattern, so its size costs no memory.
    bool fillRange(qint64 position, qint64 length, const QByteArray &pattern);
    // Starts writing the current selection's bytes to a file through a save
    // file (it ends with saveFinished); false when nothing began.
    bool saveSelectionTo(const QString &path);
    // The most the clipboard takes from one copy.
    static constexpr qint64 ClipboardLimit = 64 * 1024 * 1024;
    // Copies and pastes longer than this (bytes copied, characters pasted)
    // are made on a worker under a progress dialog; tests lower it.
    static void setClipboardDirectLimit(qint64 bytes);
    // Tests: called on the worker before each step of a copy or paste, and
    // once more when it is done (done true), after its last look at Cancel.
    static void setClipboardHook(void (*hook)(bool done));
    // The text in the encoding (its name as the factory takes it).
    static bool encodeTextWith(StringFactory *factory, const QString &text, const QByteArray &encoding,
                               QByteArray *bytes);

    // ---- grammar, mapping, scripts and tools
    void fillGrammarCombo();
    void startMapping();
    MappingThread *mappingThread() const;
    ResultsTreeModel *resultsModel() const { return m_resultsModel; }
    HPARSINGRESULTS results() const { return m_results; }
    // Grammar changes map again this long after the last one of a burst.
    static constexpr int RemapDelayMs = 150;
    void fillResultsScriptCombo();
    void saveSelection();
    // Starts writing the results in the format to a file the user chooses
    // (it ends with saveFinished); false when nothing began.
    bool exportResults(RESULTS_EXPORT_FORMAT format);
    // The export and save-selection dialogs (tests answer them).
    virtual QString askExportFileName(const QString &caption, const QString &filter);
    // Runs a File, Selection, Process Results or Generic script on this
    // document off the GUI thread (a Selection script needs a selection).
    DocumentScriptRun::Outcome runDocumentScript(HSCRIPT script, SCRIPT_TYPE type);
    // The row of the results-script box that offers the script, or -1.
    int resultsScriptIndex(HSCRIPT script) const;

    // ---- grammar edits from the bytes
    // What an insert-menu entry carries: the kind, the structure an offset
    // or structure reference points at, a custom element's data-type script.
    struct InsertEntry {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        HSTRUCTURE structure = nullptr;
        HSCRIPT script = nullptr;
    };
    // What the last insertion proposed to the new element panel.
    struct InsertProposal {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        int32_t size = 0;
        uint64_t position = 0;
        int64_t offset = 0;
        QString structureName;
        QVariant value;
        STRING_LENGTH_TYPE stringType = STRING_LENGTH_TYPE(0);
    };
    // Prepares the element for the selection (or the byte at the current
    // position) and opens the new element panel; false when nothing opened
    // (a refusal is said in the message pane).
    bool insertElementForSelection(STRUCTURE_ELEMENT_TYPE kind, const QString &text, HSTRUCTURE structure,
                                   HSCRIPT script);
    const InsertProposal &lastInsertProposal() const { return m_lastInsertProposal; }
    const QString &lastGrammarEditRefusal() const { return m_lastGrammarEditRefusal; }
    NewElementPanel *newElementPanel() const { return m_newElementPanel; }
    QMenu *insertMenu() const { return m_insertMenu; }
    // Rebuilds the insert menu for the grammar shown.
    void fillInsertMenu();

public slots:
    void slotFontChanged(const QFont &font);
    void slotBytesPerLineChanged(int bytesPerLine);
    void selectedEncodingChanged(int index);

    void slotMenuEditCutTriggered();
    void slotMenuEditCopyTriggered();
    void slotMenuEditPasteTriggered();
    void slotMenuEditDeleteTriggered();
    void slotMenuEditSelectAllTriggered();
    void slotMenuEditInsertModeTriggered();
    void slotMenuEditGotoPosTriggered();
    void slotGotoPositionReturnPressed();
    void slotFillOk(qint64 pos, qint64 nBytes, QByteArray withBytes);
    void slotSelectionCountChanged(int selectionCount);
    void slotSelectionContentChanged(Selection *newSelection);
    void slotHexEditorGotoPosition(FILEPOS position);
    void slotSearchResultsChanged();

    void slotGrammarChanged(int index);
    void slotGrammarOpened(HGRAMMAR hGrammar);
    void slotGrammarDownloaded();
    void slotParseClicked();
    void slotMappingProgress(double progressPercent);
    void slotMappingResults();
    void slotSelectionChanged(Selection *newSelection);
    void slotSelectRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length);
    void slotMenuViewConnectResults();
    void slotMenuViewAboutToShow();
    void slotRemapTimeout();

    void slotExecuteScript() override;
    void slotResultsScriptChanged(int index);
    void slotScriptProcessResultsClicked();
    void slotProcResultsScriptAdded(HSCRIPT script);
    void slotScriptNameChanged(HSCRIPT script, QString scriptNewName);
    void slotMenuFileExportResultsToText();
    void slotMenuFileExportResultsToXML();
    void slotMenuFileSaveSelection();
    void showRightClickContextMenu(const QPoint &point);
    void slotRightClickMenuInsertTriggered(QAction *act);
    void slotRightClickMenuEncloseInStructure();
    void slotElementAdded();
    void showFindDialog();
    // The find dialog searching for exactly the selected bytes; a selection
    // longer than the dialog's search field holds is refused with a message.
    void findUsingSelection();
    void slotShowCodepageCompare();
    void slotShowDataPanel();
    void slotShowHashValuePanel();
    void slotShowHistogram();

signals:
    void sigCreateResultsScript(HGRAMMAR grammar);
    // The hex view's context menu, built and about to run (tests choose
    // an entry from here; the menu's own loop is modal).
    void sigContextMenuAboutToShow(QMenu *menu);
    // A copy, cut or paste that began is over, however it ended (a long one
    // goes on on a worker after the action returned).
    void clipboardWorkFinished();

protected:
    QString takeReloadNote() override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Ends a copy, cut or paste: a failure goes to the trace.
    void clipboardWorkDone(RC rc);
    void setupToolbar();
    void connectPreferences();
    void connectForm();
    void createCoreObjects();
    // Opens the file into a new storage; the array is touched only when
    // that worked.
    bool loadFile(HSTRING path);
    // Holds a reference on the storage over the opened file (null: none).
    void setFileStorage(ByteStorage *storage);
    template <class Record> void addUndoRecord(const BYTEARRAYRANGE &range, const QString &text);
    void finishMacro();
    // A bracket still open when control is back in the event loop was never
    // ended by its caller: its changes become an undo step of their own.
    void closeStrayBracket();
    void undoHistoryBroken();
    // At most limit bytes of the range, for previews; empty on failure.
    QByteArray readBytes(BYTEARRAYPOS position, BYTEARRAYLENGTH length);
    QString decodeBytes(const QByteArray &bytes) const;
    bool encodeText(const QString &text, QByteArray *bytes) const;
    Selection *currentByteSelection() const;
    void setResultActionsEnabled(bool enabled);
    // The first results since none: the hex view keeps its fixed count of
    // bytes a line, or sixteen, and gives the results tree the room its
    // columns ask for.
    void divideHexAndResults();
    // At a size that shows sixteen bytes a line beside the results'
    // columns, as far as the screen has room.
    void openAtScreenSize();
    // Shows the model in the results tree and deletes the one shown before.
    void setResultsModel(ResultsTreeModel *model);
    // A custom element's edited value, written by its data-type script on a
    // script thread once the editor has closed (the references are taken).
    void writeValueThroughScript(HPARSINGRESULT result, const ResultTreeItem::ScriptWrite &write);
    // The tool panels that show the current range (data, checksums).
    void updateToolPanels(BYTEARRAYPOS position, BYTEARRAYLENGTH length);
    // Enables the actions of the tool windows this build has.
    void setupToolActions();
    void refuseGrammarEdit(const QString &text);
    // Refuses (and says why) while a Grammar script works on the grammar.
    bool grammarBusyWithScript();

    std::unique_ptr<ReferenceDocumentForm> m_form;
    HexEditorCoreQT *m_hexEditorCore = nullptr;
    SelectionManagerQT *m_selectionManager = nullptr;
    ByteArray *m_byteArray = nullptr;
    ByteView *m_byteView = nullptr;
    // The file the array's file pieces read (the storage is not owned).
    ByteArrayWriter::FileSource m_fileSource;
    // The storage over the file the document opened (a reference of its
    // own): bytes that another program appends are taken in from it.
    ByteStorage *m_fileStorage = nullptr;
    LineProducer *m_lineProducer = nullptr;
    Expression *m_expression = nullptr;
    BYTEARRAYLENGTH m_fileLength = 0;
    // The selections the last reopen cut or dropped (takeReloadNote).
    QString m_reloadNote;
    BYTEARRAYPOS m_currentPosition = 0;
    HPARSINGRESULTS m_results = nullptr;
    HGRAMMAR m_grammar = nullptr;
    std::unique_ptr<MappingThread> m_mappingThread;
    ResultsTreeModel *m_resultsModel = nullptr;
    // Grammar change notices wait on it, so that a burst maps once.
    QTimer *m_remapTimer = nullptr;
    // A start asked for while a run was busy: made when it has ended.
    bool m_remapAfterRun = false;
    // The mapping thread's finished runs this window has handled.
    uint64_t m_handledRuns = 0;
    // The next run asks about a downloaded grammar's scripts in any case.
    bool m_askAboutScripts = false;
    bool m_askingAboutScripts = false;
    // The first results widened the window once for the values in sight;
    // it is divided again when it has its new width.
    bool m_widenedForResults = false;
    bool m_divideOnResize = false;
    // The last run's script policy, which knows whose scripts it left out,
    // and whether that run asked in any case.
    DocumentSeams::ScriptPolicy m_runScriptPolicy;
    bool m_runAskedAboutScripts = false;
    // The rows from the top to the result at the current position.
    QList<int> m_resultPath;
    FillSelectionDialog *m_fillDialog = nullptr;
    // Tool windows, made on first use; children of the document.
    FindDialog *m_findDialog = nullptr;
    DataPanel *m_dataPanel = nullptr;
    HashValuePanel *m_hashValuePanel = nullptr;
    HistogramPanel *m_histogramPanel = nullptr;
    CodePageCmp *m_codePageCmp = nullptr;
    QMenu *m_insertMenu = nullptr;
    NewElementPanel *m_newElementPanel = nullptr;
    InsertProposal m_lastInsertProposal;
    QString m_lastGrammarEditRefusal;
    // Its progress is shown nowhere on these desktops.
    TaskbarButton *m_taskbarButton = nullptr;
    QMenu *m_exportMenu = nullptr;
    QAction *m_undoAction = nullptr;
    QAction *m_redoAction = nullptr;

    // What the selections table's content cells show, row by row.
    struct Preview {
        uint64_t counter = ~uint64_t(0);
        int64_t start = -1;
        int64_t length = 0;
        bool textColumn = false;
        QString encoding;
        bool operator==(const Preview &o) const
        {
            return counter == o.counter && start == o.start && length == o.length && textColumn == o.textColumn &&
                   encoding == o.encoding;
        }
    };
    std::vector<Preview> m_previews;

    // Undo builder: this document's open edit bracket.
    std::unique_ptr<QUndoCommand> m_macro;
    int m_bracketDepth = 0;
    BYTEARRAY_CHANGE m_macroChange = BYTEARRAY_CHANGE_NONE;
    BYTEARRAYRANGE m_macroRange{0, 0};
    bool m_macroBroken = false;
    bool m_strayCheckPending = false;
    bool m_undoInProgress = false;
    bool m_loading = false;
    bool m_rangeSelecting = false;
    bool m_suggesting = false;
    bool m_choosing = false;
    int m_noneIndex = -1;
    int m_createIndex = -1;
    int m_firstDocumentIndex = -1;
    int m_installedIndex = -1;
};

class ReferenceDocumentFactory : public DocumentFactory {
public:
    TrellanDocument *create() override;
    void connectDocument(DocumentController *controller, TrellanDocument *document) override;
};

#endif
