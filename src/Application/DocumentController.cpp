/*
 * Keeps the open document windows in one list per kind and carries signals between them, the
 * script editor and the application. A path to open is first matched against the listed documents
 * and the running waits; otherwise the factory for its kind makes a window, which loads the file,
 * is shown and is then listed. Listing also connects the window's signals, so its closing reaches
 * slotDocumentClosed, which takes it off the list and tells when none is left. A file that another
 * program holds becomes a LeaseWait, which calls openDocument again later.
 */
#include "Application/DocumentController.h"

#include "Application/ApplicationSeams.h"
#include "Helpers/LeaseWait.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/WindowHelpers.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"

#include "array.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QScopedValueRollback>

namespace {
const DocumentKind kKinds[] = {DocumentKind::Binary, DocumentKind::Grammar, DocumentKind::Comparison};

// The form a document's stored file path has (canonical), so that a path
// given another way (a link, "..") finds the same document.
QString storedForm(const QString &path)
{
    // canonicalFilePath is empty for a file that does not exist; such a path is compared as it was
    // given.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// The document window an object (an action, a menu of it) belongs to.
QWidget *documentOf(QObject *object)
{
    // The walk begins with the object itself, so a document is its own answer. Null, or a chain of
    // parents without a document, gives null.
    for (; object; object = object->parent())
        if (auto *document = qobject_cast<TrellanDocument *>(object))
            return document;
    return nullptr;
}
} // namespace

DocumentController::DocumentController() { registerTrellanMetaTypes(); }

DocumentController::DocumentController(const QString &recentFilesFolder) : m_recentFiles(recentFilesFolder)
{
    registerTrellanMetaTypes();
}

DocumentController::~DocumentController() = default;

void DocumentController::registerFactory(DocumentKind kind, std::unique_ptr<DocumentFactory> factory)
{
    // The controller owns the factory. Registering a second one for the same kind destroys the
    // first, so a pointer from factory() must not be kept across this call.
    m_factories[kind] = std::move(factory);
}

DocumentFactory *DocumentController::factory(DocumentKind kind) const
{
    // A lookup with find leaves the map unchanged when the kind has no factory; the result is then
    // null.
    auto it = m_factories.find(kind);
    return it == m_factories.end() ? nullptr : it->second.get();
}

// Only the end of the path counts, upper and lower case being different: "png.grammar" gives
// Grammar, "a.bsdiff" Comparison, and everything else, an empty path included, Binary. The file
// itself is not looked at.
DocumentKind DocumentController::kindForPath(const QString &path)
{
    if (path.endsWith(tr("grammar")))
        return DocumentKind::Grammar;
    if (path.endsWith(tr("bsdiff")))
        return DocumentKind::Comparison;
    return DocumentKind::Binary;
}

int DocumentController::documentCount() const
{
    int count = 0;
    for (const auto &list : m_documents)
        count += list.size();
    return count;
}

// Compares addresses and never follows the argument, so it may be asked about a document that has
// already been deleted. Null is never found, because the add methods refuse it.
bool DocumentController::isRegistered(const TrellanDocument *document) const
{
    for (const auto &list : m_documents)
        for (const TrellanDocument *listed : list)
            if (listed == document)
                return true;
    return false;
}

TrellanDocument *DocumentController::findReferenceDocument(const QString &path) const
{
    // Untitled documents have an empty path and are passed over below, or an empty path would find
    // the first of them. Comparison documents are not searched, so opening the same comparison
    // again makes another window.
    const QString wanted = storedForm(path);
    for (DocumentKind kind : {DocumentKind::Binary, DocumentKind::Grammar})
        for (TrellanDocument *document : m_documents.at(int(kind)))
            if (!document->filePath().isEmpty() && document->filePath() == wanted)
                return document;
    return nullptr;
}

TrellanDocument *DocumentController::createDocument(DocumentKind kind, bool untitled, const QString &fileExtension)
{
    DocumentFactory *maker = factory(kind);
    if (!maker) {
        TRACE_ERROR("No document of kind %d can be made in this build", static_cast<int>(kind));
        return nullptr;
    }
    return untitled ? maker->createNew(fileExtension) : maker->create();
}

// Returns the window already open or newly loaded, or null. Null need not mean failure:
// m_lastOpenWaits tells that the file is being waited for, and m_lastOpenFailureShown that the
// document has shown its own error. The opened callback is not run for a window returned directly;
// it is only for one that comes after a wait.
QMainWindow *DocumentController::openDocument(const QString &path, bool suggestGrammar, QWidget *from,
                                              const std::function<void(QMainWindow *)> &opened)
{
    // Both flags describe the latest call alone, so they are cleared before the first return.
    m_lastOpenFailureShown = false;
    m_lastOpenWaits = false;
    if (TrellanDocument *open = findReferenceDocument(path)) {
        activateAndShow(open);
        return open;
    }
    // A second request for a file already being waited for brings that wait to the front instead
    // of starting another. Both paths are brought to the stored form, since they may name the file
    // differently.
    for (LeaseWait *wait : m_waits) {
        if (wait && wait->waiting() && storedForm(wait->path()) == storedForm(path)) {
            wait->raise();
            m_lastOpenWaits = true;
            return nullptr;
        }
    }
    const DocumentKind kind = kindForPath(path);
    TrellanDocument *document = createDocument(kind, false, QString());
    if (!document)
        return nullptr;
    QOstrixString corePath(path);
    bool loaded;
    {
        // While the file loads, addRecentFile leaves out this path. The rollback puts the former
        // value back at the end of the block, also on failure, so an open within another open does
        // not lose the outer path.
        QScopedValueRollback<QString> loading(m_loadingPath, storedForm(path));
        loaded = document->openFile(corePath.coreString());
        if (loaded)
            loaded = document->loadDocument(corePath.coreString());
    }
    if (!loaded) {
        // Both answers must be read before the delete. The document is neither listed nor
        // connected yet, so it can be deleted directly and no list keeps a pointer to it.
        m_lastOpenFailureShown = document->openFailureShown();
        const bool leased = document->openLeased();
        delete document;
        if (leased)
            waitToOpen(path, suggestGrammar, from, opened);
        return nullptr;
    }
    document->setWindowFilePath(path);
    // Looked up under the document's own stored path, the key slotDocumentClosed saves with, and
    // applied before the window is shown, so that it does not appear in one place and jump to
    // another.
    const QByteArray geometry = m_recentFiles.windowGeometry(document->filePath());
    const QByteArray state = m_recentFiles.windowState(document->filePath());
    if (!geometry.isEmpty())
        document->restoreGeometry(geometry);
    // The version 0 must match the one given to saveState in slotDocumentClosed; Qt refuses a
    // state saved under another version.
    if (!state.isEmpty())
        document->restoreState(state, 0);
    activateAndShow(document);
    // The document is listed before sigGrammarOpened goes out, so a slot that answers by asking
    // for the script collections gets this grammar's among them.
    registerDocument(kind, document);
    if (kind == DocumentKind::Binary && suggestGrammar) {
        if (auto *binary = dynamic_cast<BinaryDocumentRole *>(document))
            binary->suggestGrammar();
    } else if (kind == DocumentKind::Grammar) {
        emit sigGrammarOpened(grammarOf(document));
    }
    return document;
}

// Starts a wait that runs openDocument afresh when the file is free. That attempt may find the
// file held again: m_lastOpenWaits is then set once more, a new wait has the same callback, and
// this one must not report an end.
void DocumentController::waitToOpen(const QString &path, bool suggestGrammar, QWidget *from,
                                    const std::function<void(QMainWindow *)> &opened)
{
    m_lastOpenWaits = true;
    // Entries of deleted waits have turned null and are cleared out here; the loops over the list
    // still test for null, as a wait can go at any time.
    m_waits.removeAll(nullptr);
    // The window that asked may be closed during the wait. The guarded pointer then gives null,
    // and the file is opened without it.
    const QPointer<QWidget> window(from);
    m_waits.append(LeaseWait::start(
        from, path, this,
        [this, path, suggestGrammar, window, opened] {
            QMainWindow *document = openDocument(path, suggestGrammar, window, opened);
            if (document && opened)
                opened(document);
            else if (!document && !m_lastOpenWaits)
                waitEndedWithout();
        },
        [this] { waitEndedWithout(); }));
}

int DocumentController::waitingOpens() const
{
    int count = 0;
    for (const LeaseWait *wait : m_waits)
        if (wait && wait->waiting())
            ++count;
    return count;
}

// Without this, a program whose only file was being waited for would never be told that nothing is
// left. Another wait still running holds the signal back, as it may yet bring a window.
void DocumentController::waitEndedWithout()
{
    if (documentCount() == 0 && waitingOpens() == 0)
        emit sigAllDocumentsClosed();
}

void DocumentController::registerDocument(DocumentKind kind, TrellanDocument *document)
{
    switch (kind) {
    case DocumentKind::Binary:
        addReferenceDocument(document);
        break;
    case DocumentKind::Grammar:
        addGrammarDocument(document);
        break;
    case DocumentKind::Comparison:
        addDiffDocument(document);
        break;
    }
}

// Called by the add methods only after their isRegistered check. A second call for the same
// document would connect everything twice, and one request to open a file would then run
// slotOpenFile twice.
void DocumentController::connectDocument(TrellanDocument *document)
{
    connect(document, &TrellanDocument::sigShowScriptEditor, this, &DocumentController::slotShowScriptEditor);
    connect(document, &TrellanDocument::sigOpenFile, this, &DocumentController::slotOpenFile);
    connect(document, &TrellanDocument::sigOpenUrls, this, &DocumentController::slotOpenUrls);
    connect(document, &TrellanDocument::sigNewGrammar, this, &DocumentController::slotNewGrammar);
    connect(document, &TrellanDocument::sigApplicationDelegate, this,
            &DocumentController::slotApplicationDelegateRoute);
    connect(document, &TrellanDocument::sigDocumentClosed, this, &DocumentController::slotDocumentClosed);
}

void DocumentController::addRecentFile(const QString &path)
{
    if (m_loadingPath.isEmpty() || storedForm(path) != m_loadingPath)
        m_recentFiles.addFile(path);
}

void DocumentController::addReferenceDocument(TrellanDocument *document)
{
    // Null and listed documents are ignored, so adding a document twice does no harm. The same
    // holds for the grammar and comparison lists below.
    if (!document || isRegistered(document))
        return;
    connectDocument(document);
    // The factory adds the connections its own kind needs. A kind without a factory is still
    // listed and has the common connections.
    if (DocumentFactory *maker = factory(DocumentKind::Binary))
        maker->connectDocument(this, document);
    m_documents[int(DocumentKind::Binary)].append(document);
}

void DocumentController::addGrammarDocument(TrellanDocument *document)
{
    if (!document || isRegistered(document))
        return;
    connectDocument(document);
    if (DocumentFactory *maker = factory(DocumentKind::Grammar))
        maker->connectDocument(this, document);
    m_documents[int(DocumentKind::Grammar)].append(document);
}

void DocumentController::addDiffDocument(TrellanDocument *document)
{
    if (!document || isRegistered(document))
        return;
    connectDocument(document);
    if (DocumentFactory *maker = factory(DocumentKind::Comparison))
        maker->connectDocument(this, document);
    m_documents[int(DocumentKind::Comparison)].append(document);
}

TrellanDocument *DocumentController::newEmptyDocument()
{
    TrellanDocument *document = createDocument(DocumentKind::Binary, true, QString());
    if (!document)
        return nullptr;
    addReferenceDocument(document);
    // A new document has no bytes to overwrite, so typing must insert.
    if (auto *binary = dynamic_cast<BinaryDocumentRole *>(document))
        binary->switchToInsertMode();
    activateAndShow(document);
    return document;
}

// Lists the comparison but does not show it, so a caller can fill it first; newDiffDocument is the
// variant that shows it at once.
TrellanDocument *DocumentController::createDiffDocument()
{
    TrellanDocument *document = createDocument(DocumentKind::Comparison, true, QString());
    if (document)
        addDiffDocument(document);
    return document;
}

TrellanDocument *DocumentController::newDiffDocument()
{
    TrellanDocument *document = createDiffDocument();
    activateAndShow(document);
    return document;
}

TrellanDocument *DocumentController::newGrammarDocument(const QString &fileExtension)
{
    TrellanDocument *document = createDocument(DocumentKind::Grammar, true, fileExtension);
    if (document)
        addGrammarDocument(document);
    return document;
}

void DocumentController::slotNewGrammar() { activateAndShow(newGrammarDocument(QString())); }

bool DocumentController::openFileDialog()
{
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, tr("Open Files"), QDir::homePath(), tr("All Files (*)"));
    // True as soon as one file is open or being waited for, even if others failed. Cancelling the
    // dialog gives an empty list and so false.
    bool opened = false;
    for (const QString &path : paths)
        if (!path.isEmpty() && (openDocument(path, true) || m_lastOpenWaits))
            opened = true;
    return opened;
}

TrellanDocument *DocumentController::findOrOpenGrammarDocument(const QString &path, QWidget *from)
{
    const QString wanted = storedForm(path);
    for (TrellanDocument *document : grammarDocuments())
        if (document->filePath() == wanted)
            return document;
    // The kind follows from the path's ending, so the file may open as something other than a
    // grammar. That window stays open, but the caller gets null, as it does while the file is
    // being waited for.
    QMainWindow *window = openDocument(path, true, from);
    auto *document = qobject_cast<TrellanDocument *>(window);
    return document && grammarDocuments().contains(document) ? document : nullptr;
}

// Closes comparisons first, then grammars, then binaries. A refusal does not end the round: the
// remaining documents are still asked, and the result is false. Only a caller that passes
// closingAfterSave can have the round stop early, at a document that is still saving, and only if
// none refused before it.
bool DocumentController::closeAllDocuments(TrellanDocument **closingAfterSave)
{
    if (closingAfterSave)
        *closingAfterSave = nullptr;
    bool allClosed = true;
    for (DocumentKind kind : {DocumentKind::Comparison, DocumentKind::Grammar, DocumentKind::Binary}) {
        // A copy, because each close reaches slotDocumentClosed, which removes the document from
        // the controller's own list during this loop.
        const QList<TrellanDocument *> documents = m_documents.at(int(kind));
        for (TrellanDocument *document : documents) {
            if (!isRegistered(document))
                continue; // closed meanwhile by another's close
            // Taken before close(), after which the document may no longer exist.
            const QString path = document->filePath();
            if (!document->close()) {
                // The others are asked once its save is done.
                if (closingAfterSave && allClosed && document->closesAfterSave()) {
                    *closingAfterSave = document;
                    return false;
                }
                allClosed = false;
                continue;
            }
            // Marks the file as open at the program's end, once its window has really closed.
            // Comparisons and untitled documents are left out.
            if (kind != DocumentKind::Comparison && !path.isEmpty())
                m_recentFiles.setOpen(path, true);
        }
    }
    // Nothing opens after the last window closed for the program's end.
    if (allClosed)
        for (LeaseWait *wait : m_waits)
            if (wait)
                wait->drop();
    return allClosed;
}

void DocumentController::slotDocumentClosed(TrellanDocument *doc)
{
    if (!doc)
        return;
    // Saved while the window still exists. An untitled document has no path to save under.
    if (!doc->filePath().isEmpty())
        m_recentFiles.setWindowGeometryAndState(doc->filePath(), doc->saveGeometry(), doc->saveState(0));
    for (DocumentKind kind : kKinds) {
        QList<TrellanDocument *> &list = m_documents[int(kind)];
        if (!list.contains(doc))
            continue;
        // sigGrammarClosed goes out while the document is still listed, so its grammar still
        // passes isGrammarOfADocument in any slot that runs now. The binary documents are told
        // after the removal, so that grammar choices they gather then no longer include it.
        if (kind == DocumentKind::Grammar) {
            emit sigGrammarClosed(grammarOf(doc));
            list.removeAll(doc);
            notifyGrammarListChanged();
        } else {
            list.removeAll(doc);
        }
    }
    if (documentCount() == 0)
        emit sigAllDocumentsClosed();
}

// The actions belong to the active document; with null they have no parent and the caller must
// give them one. Grammars come first, then binaries, then comparisons, each in the order they were
// added.
QList<QAction *> DocumentController::windowMenuActions(TrellanDocument *active)
{
    QList<QAction *> actions;
    for (DocumentKind kind : {DocumentKind::Grammar, DocumentKind::Binary, DocumentKind::Comparison}) {
        for (TrellanDocument *document : m_documents.at(int(kind))) {
            auto *action = new QAction(document->displayName(), active);
            // Stored as a void pointer, which QVariant holds without a registered type.
            // slotActivateDocument must cast it back to the same TrellanDocument type.
            action->setData(QVariant::fromValue(static_cast<void *>(document)));
            connect(action, &QAction::triggered, this, &DocumentController::slotActivateDocument);
            if (document == active) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            actions.append(action);
        }
    }
    return actions;
}

void DocumentController::fillWindowMenu(QMenu *menu, TrellanDocument *active)
{
    menu->clear();
    // Null is passed so that the actions can be given to the menu instead of the document.
    // menu->clear() then deletes them at the next filling. The active document is therefore ticked
    // here, as windowMenuActions had none to compare with.
    for (QAction *action : windowMenuActions(nullptr)) {
        action->setParent(menu);
        if (action->data().value<void *>() == static_cast<void *>(active)) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        menu->addAction(action);
    }
}

void DocumentController::slotActivateDocument()
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action)
        return;
    auto *document = static_cast<TrellanDocument *>(action->data().value<void *>());
    // A menu may outlive the document it names: only listed documents are touched.
    if (document && isRegistered(document))
        activateAndShow(document);
}

void DocumentController::fillRecentFilesMenu(QMenu *menu)
{
    menu->clear();
    const QList<RecentFileEntry> entries = m_recentFiles.files();
    if (entries.isEmpty()) {
        menu->addAction(tr("no recent files"))->setEnabled(false);
        return;
    }
    // The action's text is the path itself, and slotOpenRecentFileTriggered reads it back, so it
    // must not be shortened or decorated for display.
    for (const RecentFileEntry &entry : entries)
        connect(menu->addAction(entry.path), &QAction::triggered, this,
                &DocumentController::slotOpenRecentFileTriggered);
    menu->addSeparator();
    connect(menu->addAction(tr("Clear")), &QAction::triggered, this, &DocumentController::slotMenuFileOpenRecentClear);
}

void DocumentController::slotOpenRecentFileTriggered()
{
    // The chosen action's parents lead to the document whose menu it is in, which becomes the
    // window the open is asked from.
    if (auto *action = qobject_cast<QAction *>(sender()))
        openDocument(action->text(), true, documentOf(action));
}

void DocumentController::slotMenuFileOpenRecentClear() { m_recentFiles.clear(); }

void DocumentController::slotOpenUrls(QList<QUrl> urls, TrellanDocument *document)
{
    const bool fromGrammar = document && grammarDocuments().contains(document);
    auto *senderBinary =
        document && referenceDocuments().contains(document) ? dynamic_cast<BinaryDocumentRole *>(document) : nullptr;
    // What a file dropped on a window does with it once it is open (also
    // after a wait for another program that held it): a grammar dropped on a
    // binary window becomes its grammar, a file dropped on a grammar window
    // is read with that grammar.  Either window may have closed by then.
    const QPointer<TrellanDocument> target(document);
    const auto pair = [this, target, fromGrammar, senderBinary](QMainWindow *window) {
        auto *opened = qobject_cast<TrellanDocument *>(window);
        // The target test also guards senderBinary, a plain pointer into the same document that
        // would dangle once the window is deleted. A window that is closed but not yet deleted
        // fails the isRegistered test.
        if (!opened || !target || !isRegistered(target))
            return;
        if (senderBinary && grammarDocuments().contains(opened)) {
            senderBinary->setGrammar(grammarOf(opened));
        } else if (fromGrammar && referenceDocuments().contains(opened)) {
            if (auto *binary = dynamic_cast<BinaryDocumentRole *>(opened))
                binary->setGrammar(grammarOf(target));
        }
    };
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) {
            downloadUrl(url);
            continue;
        }
        // When the file must be waited for, openDocument returns null and pair does nothing; the
        // wait runs the same pair once the window is there. No grammar is suggested for a file
        // dropped on a grammar window, since that window's grammar is about to be set.
        pair(openDocument(url.toLocalFile(), !fromGrammar, document, pair));
    }
}

void DocumentController::downloadUrl(const QUrl &url)
{
    // If no download started and no window is open, no later event would report that nothing is
    // left, so it is done here.
    if (!ApplicationSeams::downloadUrl(url, this) && documentCount() == 0)
        emit sigAllDocumentsClosed();
}

void DocumentController::slotOpenFile(QString filePath) { openDocument(filePath, true, documentOf(sender())); }

void DocumentController::slotShowScriptEditor() { emit sigShowScriptEditor(); }

void DocumentController::slotApplicationDelegateRoute(QSharedPointer<DocumentDelegate> delegate)
{
    emit sigApplicationDelegate(delegate);
}

void DocumentController::slotCreateResultsScriptRoute(HGRAMMAR grammar) { emit sigCreateResultsScript(grammar); }

void DocumentController::slotScriptNameChanged(HSCRIPT script, QString scriptNewName)
{
    emit sigScriptNameChanged(script, scriptNewName);
}

void DocumentController::slotGrammarDownloaded(QString &) { emit sigGrammarDownloaded(); }

// A grammar document gives its own grammar, a binary document the one set on it, which may be
// null. A null pointer, or a document with neither role, gives null.
HGRAMMAR DocumentController::grammarOf(TrellanDocument *document)
{
    if (auto *grammarDocument = dynamic_cast<GrammarDocumentRole *>(document))
        return grammarDocument->grammar();
    if (auto *binary = dynamic_cast<BinaryDocumentRole *>(document))
        return binary->grammar();
    return nullptr;
}

// Grammar names are Latin-1 texts in the core.
QString DocumentController::grammarName(HGRAMMAR grammar)
{
    HSTRING name = nullptr;
    RC rc = GrammarQueryName(grammar, &name);
    if (rc) {
        REPORT_RC(rc);
        return QString();
    }
    // A name without text gives an empty string, the same answer as a failed query.
    const char *text = StringGetLatin1String(name);
    return text ? QString::fromLatin1(text) : QString();
}

void DocumentController::notifyGrammarListChanged()
{
    for (TrellanDocument *document : referenceDocuments())
        if (auto *binary = dynamic_cast<BinaryDocumentRole *>(document))
            binary->grammarListChanged();
}

void DocumentController::slotGlobalScriptsChanged()
{
    for (TrellanDocument *document : referenceDocuments())
        if (auto *binary = dynamic_cast<BinaryDocumentRole *>(document))
            binary->globalScriptsChanged();
}

void DocumentController::slotGrammarChanged(QSharedPointer<DocumentDelegate> delegate)
{
    if (!delegate || !delegate->document)
        return;
    const HGRAMMAR changed = grammarOf(delegate->document);
    if (!changed)
        return;
    // Matched by name and not by handle, so a binary document that holds another handle for a
    // grammar of this name is told too.
    const QString name = grammarName(changed);
    for (TrellanDocument *document : referenceDocuments()) {
        auto *binary = dynamic_cast<BinaryDocumentRole *>(document);
        if (binary && binary->grammar() && grammarName(binary->grammar()) == name)
            binary->grammarModified();
    }
}

// Only compares handles and reads nothing through them, so it may be asked about a grammar that is
// already gone. Binary documents count as well as grammar documents.
bool DocumentController::isGrammarOfADocument(HGRAMMAR grammar) const
{
    for (const QList<TrellanDocument *> &list : m_documents)
        for (TrellanDocument *document : list)
            if (grammarOf(document) == grammar)
                return true;
    return false;
}

// The grammar comes from the script editor, which may have been handed it
// before its document closed: only a grammar a document still holds is read.
void DocumentController::slotProcResultsScriptAdded(HGRAMMAR grammar, HSCRIPT script)
{
    if (!grammar || !isGrammarOfADocument(grammar))
        return;
    const QString name = grammarName(grammar);
    for (TrellanDocument *document : referenceDocuments()) {
        auto *binary = dynamic_cast<BinaryDocumentRole *>(document);
        if (binary && binary->grammar() && grammarName(binary->grammar()) == name) {
            // Only the first binary document with a grammar of this name gets the script; the
            // return ends the search.
            binary->procResultsScriptAdded(script);
            return;
        }
    }
}

void DocumentController::slotRequestGrammarsScriptCollection()
{
    GrammarScriptCollections collections;
    for (TrellanDocument *document : grammarDocuments()) {
        const HGRAMMAR grammar = grammarOf(document);
        if (!grammar)
            continue;
        SCRIPT_COLLECTION_ARRAY array;
        RC rc = GrammarQueryScriptCollections(grammar, &array);
        if (rc) {
            // A grammar that cannot be queried is left out, and the others are still delivered.
            REPORT_RC(rc);
            continue;
        }
        QList<ScriptCollection *> list;
        // The pointers are taken over before GrowArrayEmpty clears the array that held them; the
        // collections are not copied.
        for (uint32_t i = 0; i < array.count; ++i)
            list.append(static_cast<ScriptCollection **>(array.items)[i]);
        GrowArrayEmpty(&array);
        collections.insert(grammar, list);
    }
    // Sent even when no grammar is open, so the editor gets an answer to each request.
    emit sigGrammarsScriptCollection(collections);
}

void DocumentController::slotGrammarAddScript(QString grammarName, HSCRIPT script)
{
    for (TrellanDocument *document : grammarDocuments()) {
        const HGRAMMAR grammar = grammarOf(document);
        // The parameter hides the method of the same name, hence this->. Every open grammar
        // document with that name gets the script.
        if (grammar && this->grammarName(grammar) == grammarName)
            GrammarAddScript(grammar, script);
    }
}

void DocumentController::slotGrammarRemoveScript(QString grammarName, HSCRIPT script)
{
    for (TrellanDocument *document : grammarDocuments()) {
        const HGRAMMAR grammar = grammarOf(document);
        if (!grammar)
            continue;
        HSTRING name = nullptr;
        // Asked directly and not through grammarName, so that a failed query can end the loop
        // instead of passing as an empty name.
        RC rc = GrammarQueryName(grammar, &name);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        const char *text = StringGetLatin1String(name);
        if (text && QString::fromLatin1(text) == grammarName) {
            rc = GrammarRemoveScript(grammar, script);
            // The first failed removal is reported and ends the loop; documents later in the list
            // are not tried.
            if (rc) {
                REPORT_RC(rc);
                return;
            }
        }
    }
}
