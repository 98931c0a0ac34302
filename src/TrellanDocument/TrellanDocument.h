// The base main window of every document window: file path and title, the
// modified flag driven by an undo stack, the save and close protocols, a
// message pane fed by a core Log of its own, dropped files, and the signals
// by which a document asks the application for work.  Documents are
// top-level windows that delete themselves when closed; every subclass emits
// sigDocumentClosed(this) first thing in its destructor.
#ifndef TRELLAN_TRELLANDOCUMENT_H
#define TRELLAN_TRELLANDOCUMENT_H

#include "Application/DocumentDelegate.h"

#include "gio.h"
#include "log.h"
#include "qoscript.h"
#include "qorstring.h"
#include "stringfactory.h"

#include <QList>
#include <QMainWindow>
#include <QSharedPointer>
#include <QUndoStack>
#include <QUrl>

#include <memory>

class DocumentController;
class LogModel;
class LogView;
class QAction;

class TrellanDocument : public QMainWindow
{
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
    virtual void setupMenus();
    // One action per script of the collection, parented to this document.
    virtual void addScriptActions(QList<QAction *> &actions, ScriptCollection *collection);
    virtual QWidget *messagesFrame() = 0;
    // A path to save to; empty when the user cancelled.
    virtual QString getSaveFileName(const QString &startPath) = 0;
    // The kind word of the close question: "binary", "grammar", "diff".
    virtual QString fileTypeName() const = 0;
    // Writes the whole document to an open stream.
    virtual bool writeContents(Gio *stream) = 0;

    QString filePath() const { return m_filePath; }
    QString fileSuffix() const;
    QUndoStack *undoStack() { return &m_undoStack; }
    bool isModified() const { return m_modified; }
    void setModified();
    void setUnmodified();
    void updateWindowTitle();
    // Writes through a save file and replaces the target only when all of
    // it was written; true when the file on disk is the document.
    bool saveFile(const QString &path);
    void hideMessages();
    bool messagesShown() const { return m_messagesShown; }

    Log *log() const { return m_log; }
    LogSrc *logSource() const { return m_logSource; }
    StringFactory *stringFactory() const { return m_stringFactory; }
    LogModel *logModel() const { return m_logModel.get(); }
    LogView *logView() const { return m_logView.get(); }
    DocumentController *documentController() const { return m_controller; }

public slots:
    virtual void setWindowFilePath(const QString &filePath);
    virtual void slotExecuteScript();
    void slotCleanChanged(bool clean);
    void slotMenuFileSave();
    void slotMenuFileSaveAs();
    void slotMenuFileClose();
    void slotMenuFileOpen();
    void slotShowMessages();
    void slotMenuToggleMessages();

signals:
    void sigNewGrammar();
    void sigOpenFile(QString filePath);
    void sigOpenUrls(QList<QUrl> urls, TrellanDocument *document);
    void sigApplicationDelegate(QSharedPointer<DocumentDelegate> delegate);
    void sigShowScriptEditor();
    void sigDocumentClosed(TrellanDocument *document);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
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
    DocumentController *m_controller = nullptr;
};

#endif
