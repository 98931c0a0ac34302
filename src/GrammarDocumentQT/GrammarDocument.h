// The document window that edits one core grammar in place.  It never copies
// the grammar: every edit is a core call on the live grammar, and the one
// change callback it registers marks it modified and tells the document
// controller, which passes the news on to the binary documents that map with
// a grammar of the same name (before and after each change, so that a
// running mapping stops before the grammar changes under it).
//
// Built here: loading a grammar file, a new grammar for a file extension,
// saving, the grammar's name for the binary documents' grammar box, the tree
// of structures and elements, the grammar information dialog and adding a
// structure, and the option pages beside the tree: embedded forms built on
// first use, whose widgets go by record to the tree items that drive them;
// the current row chooses the page.
#ifndef TRELLAN_GRAMMARDOCUMENT_H
#define TRELLAN_GRAMMARDOCUMENT_H

#include "Application/DocumentFactory.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"
#include "GrammarDocumentQT/GrammarOptionsWidgets.h"
#include "GrammarDocumentQT/GrammarTreeView.h"

#include "qogrammar.h"

#include <QModelIndex>

#include <memory>

struct DownloadRecord;
class ElementTreeItem;
class FixedValuesDialog;
class GrammarInfo;
class GrammarTreeItem;
class StructureTreeItem;
class GrammarTreeModel;
class QAction;
class QCheckBox;
class QFrame;
class QLineEdit;
class QPushButton;
class QSplitter;
class QScrollArea;
class QStackedWidget;
class QTabWidget;
class QTextEdit;
class QToolBar;
class QMenu;

// The widgets of the form "GrammarDocument".
struct GrammarDocumentForm {
    void setupUi(QMainWindow *window);

    QSplitter *splitter = nullptr;
    GrammarTreeView *grammarTreeView = nullptr;
    QLineEdit *lineEditName = nullptr;
    QTabWidget *tabWidget = nullptr;
    QWidget *tabProperties = nullptr;
    QStackedWidget *stackedPropertiesWidget = nullptr;
    QScrollArea *scrollAreaProperties = nullptr; // holds the stack
    QWidget *tabColor = nullptr;
    QPushButton *pushButtonStrokeColor = nullptr;
    QPushButton *pushButtonFillColor = nullptr;
    QCheckBox *checkBoxStrokeColorDerived = nullptr;
    QCheckBox *checkBoxFillColorDerived = nullptr;
    QWidget *tabDescription = nullptr;
    QTextEdit *textEditDescription = nullptr;
    QFrame *frameMessages = nullptr;
    QToolBar *toolBar = nullptr;
    QAction *actionAddStructure = nullptr;
    QAction *actionDeleteStructure = nullptr;
    QAction *actionDeleteElement = nullptr;
    QAction *actionGrammarInfo = nullptr;
    QAction *actionGrammarInstall = nullptr;
};

class GrammarDocument : public TrellanDocument, public GrammarDocumentRole {
    Q_OBJECT
public:
    // A document for an existing grammar, or none (a file is loaded next).
    explicit GrammarDocument(QWidget *parent = nullptr, HGRAMMAR grammar = nullptr);
    // A new grammar for files of the extension ("" for none).
    GrammarDocument(QWidget *parent, const QString &extension);
    ~GrammarDocument() override;

    bool openFile(HSTRING path) override;
    void closeFile() override {}
    bool loadDocument(HSTRING path) override;
    QString displayName() const override;
    QList<QAction *> scriptActions() override;
    void setupMenus() override;
    QWidget *messagesFrame() override;
    QString getSaveFileName(const QString &startPath) override;
    QString fileTypeName() const override { return QStringLiteral("grammar"); }
    void writeContents(Gio *stream, WriteDone done) override;
    bool aboutToPlace(const QString &path, Gio *saved) override;
    void notPlaced(const QString &path) override;

    HGRAMMAR grammar() const override { return m_grammar; }
    // The grammar's name (its Latin-1 text); empty without a grammar.
    QString grammarName() const;
    GrammarTreeModel *treeModel() const { return m_treeModel; }
    GrammarDocumentForm *form() const { return m_form.get(); }
    GrammarInfo *grammarInfo() const { return m_grammarInfo; }
    // The version attribute of the last grammar file read.
    QString versionText() const { return QString::fromLatin1(m_version); }
    GrammarTreeView *treeView() const { return m_form->grammarTreeView; }
    // Fills the menu with the element kinds, each inserting one before the
    // current element (the binary document's hex-view context menu).
    void fillInsertMenu(QMenu *menu);
    // The action that saves the grammar into the user's grammar folder.
    QAction *installAction() const { return m_form->actionGrammarInstall; }

    static RC grammarChanged(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *context);

    // Builds the top widget of an embedded option form, without a parent;
    // throws std::runtime_error when the resource cannot be opened.
    static QWidget *loadOptionForm(const QString &resourcePath);
    // Each builds its page the first time; all but the structure page's hand
    // their record to the current tree model.
    void loadStructureOptions();
    void loadRepeatOptions();
    void loadBinaryOptions();
    void loadCustomOptions();
    void loadGrammarRefOptions();
    void loadNumberOptions();
    void loadOffsetOptions();
    void loadScriptOptions();
    void loadStringOptions();
    void loadStructRefOptions();

    // The pages, for the window tests (null until loaded).
    QWidget *structurePage() const { return m_structurePage; }
    QWidget *repeatPage() const { return m_repeatPage; }
    QWidget *binaryPage() const { return m_binaryPage; }
    QWidget *customPage() const { return m_customPage; }
    QWidget *grammarRefPage() const { return m_grammarRefPage; }
    QWidget *numberPage() const { return m_numberPage; }
    QWidget *offsetPage() const { return m_offsetPage; }
    QWidget *scriptPage() const { return m_scriptPage; }
    QWidget *stringPage() const { return m_stringPage; }
    QWidget *structRefPage() const { return m_structRefPage; }
    QStackedWidget *elementPagesStack() const { return m_stackedElementPropertiesWidget; }

    const CommonOptionsWidgets &commonOptions() const { return m_commonOptions; }
    const OptionsRepeatWidgets &repeatOptions() const { return m_repeatOptions; }
    const OptionsBinaryWidgets &binaryOptions() const { return m_binaryOptions; }
    const OptionsCustomWidgets &customOptions() const { return m_customOptions; }
    const OptionsGrammarRefWidgets &grammarRefOptions() const { return m_grammarRefOptions; }
    const OptionsNumberWidgets &numberOptions() const { return m_numberOptions; }
    const OptionsOffsetWidgets &offsetOptions() const { return m_offsetOptions; }
    const OptionsScriptWidgets &scriptOptions() const { return m_scriptOptions; }
    const OptionsStringWidgets &stringOptions() const { return m_stringOptions; }
    const OptionsStructRefWidgets &structRefOptions() const { return m_structRefOptions; }
    const OptionsStructureWidgets &structureOptions() const { return m_structureOptions; }
    FixedValuesDialog *fixedValuesDialog() const { return m_numberOptions.fixedValuesDialog; }
    GrammarTreeItem *currentItem() const { return m_currentItem; }

protected:
    void closeEvent(QCloseEvent *event) override;

public slots:
    // Also enables "Install" for a file outside the user's grammar folder.
    void setWindowFilePath(const QString &filePath) override;
    void slotGrammarNameChanged(HGRAMMAR grammar, QString newName);
    void slotHexTreeContextMenuAction(GrammarTreeView::ActionElem *delegate);
    // Grammar scripts run on the grammar; the others as the base runs them.
    void slotExecuteScript() override;
    void slotGrammarInfoClicked();
    void slotClickedAddStructure();
    void slotClickedDeleteStructure();
    void slotClickedDeleteElement();
    void slotMenuFileExportGrammarToGraphViz();
    // Saves the grammar into the user's grammar folder; an installed grammar
    // of that name is replaced only when the user says so.
    void slotMenuGrammarInstall();
    void slotMenuGrammarAboutToShow();
    // Shows the page of the new current row and attaches its item to it.
    void slotGrammarTreeViewItemPressed(const QModelIndex &current, const QModelIndex &previous);
    // The number page's masks, edited in the fixed values dialog.
    void slotNumberMasksCellDoubleClicked(int row, int col);
    void slotNumberMasksEditClicked();
    void slotNumberMasksAddClicked();

signals:
    void grammarDocumentOpened(GrammarDocument *document);

private slots:
    void slotItemsAboutToBeDestroyed(const QList<GrammarTreeItem *> &items);

private:
    void setupDocument();
    // Makes the row current and selected, as a command that made it does.
    void selectRow(const QModelIndex &index);
    bool isInGrammarsFolder(const QString &path) const;
    // Marks the document modified and tells the controller (GUI thread).
    void noteGrammarChange(bool before, int32_t code, uint64_t value);
    bool createNewGrammar(const QString &extension);
    bool createStartStructure();
    // Binds the change callback and a new tree model to the grammar.
    void bindGrammar();
    void rebuildTreeModel();

    char m_version[20] = {};
    std::unique_ptr<GrammarDocumentForm> m_form;
    HGRAMMAR m_grammar = nullptr;
    bool m_callbackRegistered = false;
    // What was recorded of the file a save is about to replace, to be taken
    // back should the save not take its place.
    std::unique_ptr<DownloadRecord> m_writtenRecord;
    // A script of this window runs (on a thread of its own).
    bool m_scriptRunning = false;
    GrammarInfo *m_grammarInfo = nullptr;
    GrammarTreeModel *m_treeModel = nullptr;
    // The row whose item drives the pages; changed only by the selection.
    GrammarTreeItem *m_currentItem = nullptr;
    StructureTreeItem *m_currentStructureItem = nullptr;
    ElementTreeItem *m_currentElementItem = nullptr;

    // The option pages (owned by their stacks once added) and their records.
    QWidget *m_structurePage = nullptr;
    QWidget *m_repeatPage = nullptr;
    QWidget *m_binaryPage = nullptr;
    QWidget *m_customPage = nullptr;
    QWidget *m_grammarRefPage = nullptr;
    QWidget *m_numberPage = nullptr;
    QWidget *m_offsetPage = nullptr;
    QWidget *m_scriptPage = nullptr;
    QWidget *m_stringPage = nullptr;
    QWidget *m_structRefPage = nullptr;
    QStackedWidget *m_stackedElementPropertiesWidget = nullptr;
    CommonOptionsWidgets m_commonOptions;
    OptionsRepeatWidgets m_repeatOptions;
    OptionsBinaryWidgets m_binaryOptions;
    OptionsCustomWidgets m_customOptions;
    OptionsGrammarRefWidgets m_grammarRefOptions;
    OptionsNumberWidgets m_numberOptions;
    OptionsOffsetWidgets m_offsetOptions;
    OptionsScriptWidgets m_scriptOptions;
    OptionsStringWidgets m_stringOptions;
    OptionsStructRefWidgets m_structRefOptions;
    OptionsStructureWidgets m_structureOptions;
};

class GrammarDocumentFactory : public DocumentFactory {
public:
    TrellanDocument *create() override;
    TrellanDocument *createNew(const QString &fileExtension) override;
};

#endif
