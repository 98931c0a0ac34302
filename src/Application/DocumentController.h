// The registry of the open document windows: opens a path as the right kind
// of document (raising one that is open already), creates new documents,
// closes them all at quit, builds the Window and Open Recent menus, and
// routes application-level signals between documents, the script editor and
// the application.  Documents are never owned: each is listed from its
// registration until its sigDocumentClosed.
#ifndef TRELLAN_DOCUMENTCONTROLLER_H
#define TRELLAN_DOCUMENTCONTROLLER_H

#include "Application/DocumentDelegate.h"
#include "Application/DocumentFactory.h"
#include "Application/RecentFiles.h"
#include "Helpers/MetaTypes.h"

#include "qogrammar.h"
#include "qoscript.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class LeaseWait;
class QAction;
class QMainWindow;
class QMenu;
class TrellanDocument;

// The script collections of each open grammar, by grammar (the collections
// belong to their grammars).
using GrammarScriptCollections = QMap<HGRAMMAR, QList<ScriptCollection *>>;

class DocumentController : public QWidget {
    Q_OBJECT
public:
    DocumentController();
    // With its recent-files list in the given folder.
    explicit DocumentController(const QString &recentFilesFolder);
    ~DocumentController() override;

    void registerFactory(DocumentKind kind, std::unique_ptr<DocumentFactory> factory);
    DocumentFactory *factory(DocumentKind kind) const;
    // By the end of the path: "grammar", "bsdiff", anything else binary.
    static DocumentKind kindForPath(const QString &path);
    // The grammar's name; empty when it can't be read (reported).
    static QString grammarName(HGRAMMAR grammar);

    // The document of the path, raised when it is open already, else opened;
    // null when it did not open.  While another program holds the file by a
    // lease, a dialog over the window `from` (where given) says so and
    // offers Cancel, and the document opens once that program lets go: null
    // then, lastOpenWaits, and `opened` runs with the document when it did.
    QMainWindow *openDocument(const QString &path, bool suggestGrammar, QWidget *from = nullptr,
                              const std::function<void(QMainWindow *)> &opened = {});
    bool openFileDialog();
    TrellanDocument *findReferenceDocument(const QString &path) const;
    TrellanDocument *findOrOpenGrammarDocument(const QString &path, QWidget *from = nullptr);
    TrellanDocument *newEmptyDocument();
    TrellanDocument *newDiffDocument();
    TrellanDocument *createDiffDocument();
    TrellanDocument *newGrammarDocument(const QString &fileExtension);

    void addDiffDocument(TrellanDocument *document);
    void addGrammarDocument(TrellanDocument *document);
    void addReferenceDocument(TrellanDocument *document);
    QList<TrellanDocument *> diffDocuments() const { return m_documents.at(int(DocumentKind::Comparison)); }
    QList<TrellanDocument *> grammarDocuments() const { return m_documents.at(int(DocumentKind::Grammar)); }
    QList<TrellanDocument *> referenceDocuments() const { return m_documents.at(int(DocumentKind::Binary)); }
    int documentCount() const;
    bool isRegistered(const TrellanDocument *document) const;

    // Closes every document window, each modified one asking first; false
    // when one stays open.  When all closed, the opens that wait for another
    // program end too.  *closingAfterSave (when asked for): the window whose
    // save, asked for as it closed, still runs, so that it closes once that
    // is done; the windows after it were not asked yet.
    bool closeAllDocuments(TrellanDocument **closingAfterSave = nullptr);

    // New actions for a document's Window menu, owned by active (or by the
    // caller when active is null).
    QList<QAction *> windowMenuActions(TrellanDocument *active);
    // Rebuilds a Window menu; its actions belong to the menu.
    void fillWindowMenu(QMenu *menu, TrellanDocument *active);
    // Rebuilds an Open Recent menu; its actions belong to the menu.
    void fillRecentFilesMenu(QMenu *menu);

    RecentFiles *recentFiles() { return &m_recentFiles; }
    bool recentFilesExist() const { return m_recentFiles.fileExists(); }
    // A path that does not open (a document's first loading steps fail)
    // never gets into the list.
    void addRecentFile(const QString &path);
    // Whether the document of the last path that did not open told the user
    // why itself.
    bool lastOpenFailureShown() const { return m_lastOpenFailureShown; }
    // Whether the last path that gave no document waits for another program
    // that holds it (see openDocument).
    bool lastOpenWaits() const { return m_lastOpenWaits; }
    // The opens that wait so.
    int waitingOpens() const;

    void downloadUrl(const QUrl &url);

signals:
    void sigGrammarOpened(HGRAMMAR grammar);
    void sigGrammarClosed(HGRAMMAR grammar);
    void sigGrammarDownloaded();
    void sigAllDocumentsClosed();
    void sigShowScriptEditor();
    void sigGrammarsScriptCollection(GrammarScriptCollections grammarsScriptCollection);
    void sigCreateResultsScript(HGRAMMAR grammar);
    void sigScriptNameChanged(HSCRIPT script, QString scriptNewName);
    void sigApplicationDelegate(QSharedPointer<DocumentDelegate> delegate);

public slots:
    void slotDocumentClosed(TrellanDocument *doc);
    void slotShowScriptEditor();
    void slotRequestGrammarsScriptCollection();
    void slotGrammarAddScript(QString grammarName, HSCRIPT script);
    void slotGrammarRemoveScript(QString grammarName, HSCRIPT script);
    void slotCreateResultsScriptRoute(HGRAMMAR grammar);
    void slotScriptNameChanged(HSCRIPT script, QString scriptNewName);
    void slotProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script);
    // The global scripts changed: the binary documents list them again.
    void slotGlobalScriptsChanged();
    void slotOpenFile(QString filePath);
    void slotOpenUrls(QList<QUrl> urls, TrellanDocument *document);
    void slotNewGrammar();
    void slotApplicationDelegateRoute(QSharedPointer<DocumentDelegate> delegate);
    void slotGrammarChanged(QSharedPointer<DocumentDelegate> delegate);
    void slotGrammarDownloaded(QString &localGrammarFile);
    void slotActivateDocument();
    void slotOpenRecentFileTriggered();
    void slotMenuFileOpenRecentClear();

private:
    TrellanDocument *createDocument(DocumentKind kind, bool untitled, const QString &fileExtension);
    void connectDocument(TrellanDocument *document);
    void registerDocument(DocumentKind kind, TrellanDocument *document);
    void notifyGrammarListChanged();
    static HGRAMMAR grammarOf(TrellanDocument *document);
    bool isGrammarOfADocument(HGRAMMAR grammar) const;
    void waitToOpen(const QString &path, bool suggestGrammar, QWidget *from,
                    const std::function<void(QMainWindow *)> &opened);
    // An open that waited ended without a document: with none left, the
    // start windows show again, as after the last document closed.
    void waitEndedWithout();

    std::map<DocumentKind, std::unique_ptr<DocumentFactory>> m_factories;
    QList<QList<TrellanDocument *>> m_documents{{}, {}, {}}; // by DocumentKind
    RecentFiles m_recentFiles;
    QString m_loadingPath; // canonical, while its document loads
    bool m_lastOpenFailureShown = false;
    bool m_lastOpenWaits = false;
    QList<QPointer<LeaseWait>> m_waits;
};

#endif
