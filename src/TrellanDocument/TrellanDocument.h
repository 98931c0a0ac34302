// The base main window of every document window: file path and title, the
// modified flag driven by an undo stack, the save and close protocols, the
// menu bar shared by every document, a message pane fed by a core Log of its
// own, dropped files, the watch on the document's file, and the signals by
// which a document asks the application for work.  Documents are top-level
// windows that delete themselves when closed; every subclass emits
// sigDocumentClosed(this) first thing in its destructor.
#ifndef TRELLAN_TRELLANDOCUMENT_H
#define TRELLAN_TRELLANDOCUMENT_H

#include "Application/DocumentDelegate.h"
#include "Helpers/MetaTypes.h"
#include "Helpers/ScriptReference.h"
#include "TrellanDocument/DocumentFileWatch.h"

#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "stringfactory.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QUndoStack>
#include <QUrl>

#include <functional>
#include <initializer_list>
#include <memory>

class DocumentController;
class FileNoticeBar;
class LeaseWait;
class LogModel;
class LogView;
class QAction;
class QSignalMapper;
class TrellanDocumentForm;

class TrellanDocument : public QMainWindow {
    Q_OBJECT
public:
    explicit TrellanDocument(QWidget *parent = nullptr);
    ~TrellanDocument() override;

    // Binds the document to the file at the path.  Base: takes the path; true.
    virtual bool openFile(HSTRING path);
    // Releases every handle on the file, so that a saved file can replace it.
    virtual void closeFile() = 0;
    // The second loading step.  Base: unmodified; true.
    virtual bool loadDocument(HSTRING path);
    // The short name under which other windows list the document.
    virtual QString displayName() const = 0;
    virtual QList<QAction *> scriptActions() = 0;
    // The menus shared by every document; subclasses call it first.
    virtual void setupMenus();
    // One action per script of the collection, parented to this document.
    virtual void addScriptActions(QList<QAction *> &actions, ScriptCollection *collection);
    // The actions of the grammar's own scripts of each type, in that order;
    // false (reported) when a collection can't be read.
    bool addGrammarScriptActions(QList<QAction *> &actions, HGRAMMAR grammar, std::initializer_list<SCRIPT_TYPE> types);
    // The script that the action sending the running slot carries (see
    // addScriptActions; the action holds it) and its type; false when there
    // is no such action or the type can't be read (reported).
    bool senderScript(ScriptReference *script, SCRIPT_TYPE *type);
    virtual QWidget *messagesFrame() = 0;
    // A path to save to; empty when the user cancelled.
    virtual QString getSaveFileName(const QString &startPath) = 0;
    // The kind word of the close question: "binary", "grammar", "diff".
    virtual QString fileTypeName() const = 0;
    // What a write gives once it is over: whether all of it was written.
    using WriteDone = std::function<void(bool written)>;
    // Writes the whole document to an open stream; done follows on the GUI
    // thread once it is over (a long write goes on meanwhile, the window's
    // events served), or at once.  A subclass that lets the user stop a
    // long write calls noteWriteCancelled before done(false).
    virtual void writeContents(Gio *stream, WriteDone done) = 0;
    // Called once the document is written whole into the save file (the
    // stream, flushed), before that takes the place of the file at the path:
    // false stops the save (the document said why), and the file stays as it
    // was.  Base: true.
    virtual bool aboutToPlace(const QString &path, Gio *saved);
    // Called when the save file could not take the place of the file at the
    // path after aboutToPlace agreed: the file is as it was.  Base: nothing.
    virtual void notPlaced(const QString &path);
    // A save onto a disk (a block device): a document opened on it writes
    // its changes into it in place, asking first, and done(saved) tells,
    // then or later, whether it did (it said why not).  False for any other
    // target, which goes through a save file (done is not called).  Base:
    // false.
    virtual bool saveOntoDevice(const QString &path, std::function<void(bool saved)> done);
    // Reads the file at the path again after it replaced the document's own
    // (a save, a reload).  Base: closeFile, then openFile.  A document that
    // can keep its content when the new file cannot be opened overrides it.
    virtual bool reopenFile(HSTRING path);
    // True for a document that reads its bytes from its file as they are
    // needed (it keeps no copy of them): a change of the file in place then
    // changes what the document holds.  Base: false.
    virtual bool readsFileOnDemand() const { return false; }
    // The file changed in place under such a document: its views read the
    // bytes again, so that they show what the document now holds.  A file
    // that grew from sizeBefore to sizeNow bytes: the document takes in the
    // bytes appended, so that it shows them and a save keeps them; true when
    // it did.
    virtual bool fileChangedInPlace(qint64 sizeBefore, qint64 sizeNow)
    {
        Q_UNUSED(sizeBefore)
        Q_UNUSED(sizeNow)
        return false;
    }
    // A file by the file itself: its device and inode.
    struct FileIdentity {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
    };
    // The files the window reads its bytes from, from descriptors opened on
    // them: a save of another window into one of them is told of to this
    // one as another program's change.  Base: none.
    virtual QList<FileIdentity> sourceFiles() const;
    // What a window whose content is not its file says when asked to save
    // over one of its sourceFiles, which it never does.
    virtual QString savedOverSourceText(const QString &path) const;
    // Says in a warning box titled "Error opening file" why a file could not
    // be opened, and notes that the user was told.
    void showOpenFailure(const QString &text, const QString &details);
    bool openFailureShown() const { return m_openFailureShown; }
    // The file did not open because another program holds it by a lease:
    // nothing was told, and whoever opens the document waits for that
    // program (LeaseWait) and tries again.
    bool openLeased() const { return m_openLeased; }
    // The error messages of the message pane, each with its line and column
    // when it has them (what a reader said about a file).
    QStringList failureMessages() const;

    QString filePath() const { return m_filePath; }
    QString fileSuffix() const;
    QUndoStack *undoStack() { return &m_undoStack; }
    bool isModified() const { return m_modified; }
    void setModified();
    void setUnmodified();
    // The document no longer matches its file (changed or removed on disk):
    // modified, and no undo leads back to a state that matches it.
    void markDiffersFromFile();
    void updateWindowTitle();
    // Starts a save: writes through a save file, replaces the target only
    // when all of it was written and flushed, then reads the saved file.  A
    // failure leaves the target, the document's content, its undo history
    // and its modified flag as they were, and says so.  The save goes on
    // while the window serves its events (the window itself blocked by its
    // dialogs) and ends with saveFinished, true when the file on disk is the
    // document; the boxes it shows are part of it.  False when no save
    // began (nothing to save to, a save still runs, or a change of the file
    // the user has not seen yet is told of first).
    bool saveFile(const QString &path);
    bool isSaving() const { return m_saving; }
    // The window closes once the save it asked for as it was closed is done
    // (a save that fails or is cancelled keeps it open).
    bool closesAfterSave() const { return m_closeWhenSaved; }
    // Writes into an open stream; done follows once it is over, as for
    // writeContents.
    using WriteInto = std::function<void(Gio *stream, WriteDone done)>;
    // Starts writing another file (a selection, an export) through a save
    // file: the target is replaced only by a complete file, so a file that a
    // document still reads from is never cut short.  A failure says so; it
    // ends with saveFinished, true when the target holds what was written.
    // What was written is dropped when another program changed the
    // document's file meanwhile, and changedMeanwhile says why ("the file
    // changed while it was exported").  False when nothing began, as for
    // saveFile.
    bool writeFileThroughSaveFile(const QString &path, WriteInto write, const QString &changedMeanwhile);
    // Reads the document's file again, dropping unsaved changes.  False,
    // with the window as it was, also while another program holds the file
    // by a lease (openLeased).
    bool reloadFromDisk();
    void hideMessages();
    bool messagesShown() const { return m_messagesShown; }
    // Runs a script the user started: what it writes to the message pane
    // shows the pane, as it arrives and once the run is over ("Hide if
    // successful" is about mapping runs).
    void runShowingMessages(const std::function<void()> &run);

    Log *log() const { return m_log; }
    LogSrc *logSource() const { return m_logSource; }
    StringFactory *stringFactory() const { return m_stringFactory; }
    LogModel *logModel() const { return m_logModel.get(); }
    // Made on first use.
    LogView *logView();
    DocumentController *documentController() const { return m_controller; }
    TrellanDocumentForm *menuForm() const { return m_form.get(); }
    DocumentFileWatch *fileWatch() { return &m_fileWatch; }
    // The strip that tells about outside changes of the file; each subclass
    // places it at the top of its window.
    FileNoticeBar *fileNoticeBar() const { return m_noticeBar; }

public slots:
    virtual void setWindowFilePath(const QString &filePath);
    virtual void slotExecuteScript();
    void slotCleanChanged(bool clean);
    void slotMenuFileSave();
    void slotMenuFileSaveAs();
    void slotMenuFileClose();
    void slotMenuFileOpen();
    void slotMenuFileRename();
    void slotMenuFileMoveTo();
    void slotShowMessages();
    void slotMenuToggleMessages();

    void slotMenuFileNewGrammar();
    void slotMenuFileNewFile();
    void slotMenuFileNewDiff();
    void slotMenuEditPreferencesTriggered();
    void slotMenuAbout();
    void slotMenuWindowShowWelcomePanel();
    void slotMenuCheckForUpdates();
    void slotMenuWindowMinimize();
    void slotScriptEditor();
    void slotMenuQandA();
    void slotMenuReportBug();
    void slotMenuTutorials();
    void slotMenuWebSite();
    void slotMenuShowGrammarPage();
    void slotMenuScriptPage();
    void slotMenuGrammarDownloadPrepare();
    void slotMenuScriptAboutToShow();
    void slotMenuOpenInstalledTriggered(const QString &url);
    void slotMenuOpenInstalledAddInstalled();
    void slotMenuOpenRecentAddRecentFiles();
    void slotMenuFileOpenRecentClear();
    void slotMenuOpenRecentTriggered(QAction *act);
    void slotMenuWindowAboutToShow();
    void slotMenuWindowTriggered(QAction *act);

    // The watch saw the file change on disk: tell the user.
    void slotFileChangedOnDisk(DocumentFileWatch::Change change);

signals:
    void sigNewGrammar();
    void sigOpenFile(QString filePath);
    void sigOpenUrls(QList<QUrl> urls, TrellanDocument *document);
    void sigApplicationDelegate(QSharedPointer<DocumentDelegate> delegate);
    void sigShowScriptEditor();
    void sigDocumentClosed(TrellanDocument *document);
    // The byte position of a message double-clicked in the message pane.
    void sigLogPositionActivated(FILEPOS position);
    // A save or a write through a save file that began is over, its boxes
    // answered: saved, the target holds what was written.
    void saveFinished(bool saved);
    // The save asked for as the window was closed is over: closed, the
    // window went with it; otherwise it stays.
    void closeAfterSaveEnded(bool closed);

protected:
    void noteWriteCancelled() { m_writeCancelled = true; }
    // After a failed open of the file at the path: whether another program
    // holds it by a lease; then it is noted (openLeased), and the caller
    // tells nothing.
    bool noteLeaseRefusal(const QString &path);
    // What the last reopenFile changed that the user would not see (a
    // selection cut to a shorter file), told once after a reload; empty
    // when nothing.  Base: empty.
    virtual QString takeReloadNote() { return QString(); }
    // A box titled "Error saving file" with the text; during a save, shown
    // once its save file is gone, and the save ends when it is answered.
    void warnSaveFailed(const QString &text);
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void connectForm();
    // Whether the window may close (a modified one asks).
    void decideClose(QCloseEvent *event);
    void showModified(bool modified);
    void sendDelegate(int kind, TrellanDocument *document);
    void openWebPage(const char *url);
    // What a save that succeeded leaves: the document reads the saved file,
    // unmodified, and the watch follows it.
    // stream: the committed save file, null for a disk.
    void takeSavedFile(const QString &path, Gio *stream);
    // The state of a save while it runs.
    struct SaveRun;
    // Asks before a save file replaces a file of several names, or one this
    // user cannot give its owner; answered(false) when the user declined,
    // inPlace when the user chose to write into the file itself.  It may
    // answer at once.  Writing in place is not offered over a file that a
    // window reads its bytes from (the readers mayWriteInto found).
    void mayReplace(const QString &path, Gio *stream, std::function<void(bool agreed, bool inPlace)> answered);
    // The steps of a save, each going on from the last.
    std::shared_ptr<SaveRun> beginRun(const QString &path, bool whole);
    void openSaveFile(const std::shared_ptr<SaveRun> &run);
    void saveFileOpened(const std::shared_ptr<SaveRun> &run, RC rc);
    // The save file of a save could not be made: why, then the save ends.
    void saveFileFailed(const std::shared_ptr<SaveRun> &run, RC rc);
    // Removes the save file (nothing of it put in place).
    void dropSaveFile(const std::shared_ptr<SaveRun> &run);
    void replaceAnswered(const std::shared_ptr<SaveRun> &run, bool agreed, bool inPlace);
    void contentsWritten(const std::shared_ptr<SaveRun> &run, bool written, RC rc);
    void commitSave(const std::shared_ptr<SaveRun> &run, std::function<void(RC)> done);
    void committed(const std::shared_ptr<SaveRun> &run, RC rc);
    // Releases the save file, then shows what the save told, one box after
    // another, offers Save As where the folder took no save file, and ends
    // the save.
    void endRun(const std::shared_ptr<SaveRun> &run, bool saved);
    void tellThenFinish(const std::shared_ptr<SaveRun> &run);
    void finishRun(const std::shared_ptr<SaveRun> &run);
    // Whether this window may write the stream's target: not while another
    // window's save writes it, nor, for a window whose content is not its
    // file, over a file it reads.  Refused: a box says why.  *ontoItself:
    // the target is a file this window reads, under whatever name.
    // ownDocument: the save of this window's document, which reads the
    // file it replaces no more once saved; any other write (a selection,
    // an export) leaves the windows that read the target reading it.
    bool mayWriteInto(const QString &path, Gio *stream, bool *ontoItself, bool ownDocument);
    // The windows that read their bytes from the save's target, other than
    // a document's own save (found by mayWriteInto); each hears of the save
    // once it is committed.
    QList<QPointer<TrellanDocument>> m_targetReaders;
    void tellReadersOfSave();
    // "the window 'a.bin' reads its bytes from it", for those windows.
    QString readersText() const;
    // The window whose save replaces or writes the file this window reads,
    // while that save runs: empty when none.
    QString fileSavedBy() const;
    // Whether the path is this window's own: its file's path, or a name of
    // a file that the window reads.
    bool isOwnFile(const QString &path) const;
    // Says why the commit failed.
    void commitFailed(const QString &path, Gio *stream, RC rc, bool ontoItself);
    // Tells of the version of the target that another program wrote while
    // the save ran, kept beside it, and of what a save that stands could
    // not make sure of.
    void noticeKeptVersion(const QString &path, Gio *stream);
    static QString withReason(const QString &text, Gio *stream);
    // What the kept file of another program's writes holds, where some of
    // them may be lost.
    static QString othersKeptText(const QString &kept);
    static QString savingFailedText(const QString &path, Gio *stream);
    // Asks whether to save somewhere else; answered(true) for Save As.
    void offerSaveAs(const QString &path, const QString &reason, std::function<void(bool saveAs)> answered);
    void noticeChangedInPlace(const QString &name);
    // Reloads after a notice; a failure is told on the strip, and so is
    // what the reload changed (takeReloadNote), after done (what the caller
    // tells of a reload that succeeded).  While another program holds the
    // file by a lease, a dialog over the window waits for it, and the
    // reload is made once it lets go.
    void reloadNoticed(const QString &done = QString());
    int spoilingChanges(bool ontoItself) const;
    bool fileChangedUnseen(bool ontoItself);
    bool changedWhileWriting(bool ontoItself);
    // Handles a change of the file that the watch told of during a save.
    void noticeChangeAfterSave();
    // Tells of a change of the file; savedBy names the window whose save
    // made it ("this window"), empty for another program.
    void showFileChange(DocumentFileWatch::Change change, const QString &savedBy);

    std::unique_ptr<TrellanDocumentForm> m_form;
    std::unique_ptr<LogModel> m_logModel;
    std::unique_ptr<LogView> m_logView;
    bool m_messagesShown = false;
    bool m_paneNotPlaced = true;
    Log *m_log = nullptr;
    LogSrc *m_logSource = nullptr;
    StringFactory *m_stringFactory = nullptr;
    QUndoStack m_undoStack;
    QString m_filePath;
    bool m_modified = false;
    bool m_saving = false;
    std::shared_ptr<SaveRun> m_run;
    bool m_closeWhenSaved = false;
    bool m_openFailureShown = false;
    bool m_openLeased = false;
    // A reload waiting for another program that holds the file.
    QPointer<LeaseWait> m_reloadWait;
    bool m_writeCancelled = false;
    // A change of the file told of while a save ran: shown once it is over.
    DocumentFileWatch::Change m_changeWhileSaving = DocumentFileWatch::Unchanged;
    // Each kind of change told of meanwhile, a bit per kind.
    int m_changesWhileSaving = 0;
    // The window whose save made that change, when one did.
    QString m_changeWhileSavingBy;
    DocumentController *m_controller = nullptr;
    QSignalMapper *m_installedGrammarMapper = nullptr;
    DocumentFileWatch m_fileWatch;
    FileNoticeBar *m_noticeBar = nullptr;
};

#endif
