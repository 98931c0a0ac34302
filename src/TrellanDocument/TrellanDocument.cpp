#include "TrellanDocument/TrellanDocument.h"

#include "Application/DocumentController.h"
#include "Application/GrammarManager.h"
#include "Application/TrellanApplication.h"
#include "Helpers/AskingBox.h"
#include "Helpers/LeaseWait.h"
#include "Helpers/ProgressWork.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/SaveFileGioAdapter.h"
#include "Helpers/ScreenFit.h"
#include "Helpers/WindowHelpers.h"
#include "LogModel/LogModel.h"
#include "LogModel/LogView.h"
#include "Platform/UpdateChecker.h"
#include "Preferences/TrellanPreferences.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"
#include "TrellanDocument/WebPages.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalMapper>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a save says while another program holds a lease on its target, as
// an open says it.
QString leaseWaitText(const QString &path) { return LeaseWait::text(path); }

// A save-file stream released on every path out of a save.
class SaveStream {
public:
    SaveStream() = default;
    ~SaveStream() { release(); }
    SaveStream(const SaveStream &) = delete;
    SaveStream &operator=(const SaveStream &) = delete;
    // An uncommitted save file goes with it.
    void release()
    {
        if (stream && GioDestroy(stream))
            REPORT_DESTROY("save-file stream", "GioDestroy");
        stream = nullptr;
    }
    Gio *stream = nullptr;
};

// Creates the stream and opens the save file beside the target; done(rc)
// follows.  A target that another program holds by a lease is waited for
// under a progress dialog over the window, never on the GUI thread; its
// Cancel ends the save with nothing written (RC_CANCELED), also one that
// came just as the other program let go.  The save outlives the wait.
void openSaveStream(SaveStream *save, const QString &path, QWidget *window, std::function<void(RC)> done)
{
    RC rc = save->stream ? RC_SUCCESS : GioCreateSaveFile(&save->stream);
    if (!rc) {
        QOstrixString corePath(path);
        rc = GioOpen(save->stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, corePath.coreString());
    }
    if (!rc || !SaveFileGioAdapter::leased(save->stream)) {
        done(rc);
        return;
    }
    const QString waiting = leaseWaitText(path);
    auto progress = std::make_shared<WorkProgress>();
    Gio *stream = save->stream;
    startUnderProgressDialog(
        window, waiting, QCoreApplication::translate("TrellanDocument", "Cancel"),
        [stream](WorkProgress *progress) { return SaveFileGioAdapter::waitForRelease(stream, progress); },
        [save, path, window, done, progress, rc](int error) {
            // The dialog is gone: no Cancel can come any more, and one that
            // came wins over the other program's letting go.
            if (error == ECANCELED || !progress->begin()) {
                done(RC_CANCELED);
                return;
            }
            if (error) {
                SaveFileGioAdapter::noteFailure(save->stream, QString::fromLocal8Bit(std::strerror(error)));
                done(rc);
                return;
            }
            // Let go of: opened again (another lease may come first).
            openSaveStream(save, path, window, done);
        },
        waiting, progress);
}

// Every document window alive, so that a save can find the windows that
// read its target (the GUI thread's alone).
QList<TrellanDocument *> &liveDocuments()
{
    static QList<TrellanDocument *> documents;
    return documents;
}

// The files that saves write now, each with its window: two saves of one
// file at once would each take the other's writes for their own.
struct SaveUnderWay {
    TrellanDocument::FileIdentity file;
    TrellanDocument *window;
    // Its target's path, links followed, as the save began.
    QString path;
};

QList<SaveUnderWay> &savesUnderWay()
{
    static QList<SaveUnderWay> saves;
    return saves;
}

// A save's target, listed while the save runs.
class SaveListing {
public:
    SaveListing(TrellanDocument *window, Gio *stream, const QString &path)
    {
        const SaveFileGioAdapter::Replaced target = SaveFileGioAdapter::replaced(stream);
        if (!target.exists)
            return;
        m_listed = true;
        m_save = SaveUnderWay{{target.device, target.inode}, window, QFileInfo(path).canonicalFilePath()};
        savesUnderWay().append(m_save);
    }
    ~SaveListing()
    {
        if (!m_listed)
            return;
        for (int i = 0; i < savesUnderWay().size(); ++i) {
            if (savesUnderWay().at(i).window == m_save.window && savesUnderWay().at(i).file == m_save.file &&
                savesUnderWay().at(i).path == m_save.path) {
                savesUnderWay().removeAt(i);
                break;
            }
        }
    }
    SaveListing(const SaveListing &) = delete;
    SaveListing &operator=(const SaveListing &) = delete;

private:
    bool m_listed = false;
    SaveUnderWay m_save{};
};

} // namespace

struct TrellanDocument::SaveRun {
    QString path;
    // The document itself (saveFile), or another file (writeFileThroughSaveFile).
    bool whole = true;
    WriteInto write;
    QString changedMeanwhile;
    SaveStream save;
    std::unique_ptr<SaveListing> listed;
    bool ontoItself = false;
    bool inPlace = false;
    bool saved = false;
    // What the save tells, shown once its save file is gone.
    QStringList told;
    // Why the target's folder took no save file: Save As is offered.
    QString refused;
    bool saveAsChosen = false;
};

TrellanDocument::TrellanDocument(QWidget *parent)
    : QMainWindow(parent), m_form(std::make_unique<TrellanDocumentForm>()), m_logModel(std::make_unique<LogModel>())
{
    m_form->setupUi(this);
    setCascaded(this);
    connectForm();
    m_noticeBar = new FileNoticeBar;

    RC rc = StringFactoryCreate(&m_stringFactory, nullptr, 0);
    if (!rc)
        rc = LogCreate(&m_log);
    if (!rc)
        rc = LogSetSeverityMask(m_log, LOG_MASK_EVERYTHING);
    if (!rc)
        rc = LogSrcCreate(&m_logSource);
    if (!rc)
        rc = LogAttachSrc(m_log, m_logSource);
    if (rc) {
        REPORT_RC(rc);
    } else {
        setAttribute(Qt::WA_QuitOnClose);
        setAttribute(Qt::WA_DeleteOnClose);
        setAcceptDrops(true);
        connect(m_logModel.get(), &LogModel::errorMessageWritten, this, &TrellanDocument::slotShowMessages);
        if (m_logModel->logDest()) {
            rc = LogAttachDest(m_log, m_logModel->logDest());
            if (rc)
                REPORT_RC(rc);
        }
    }
    m_installedGrammarMapper = new QSignalMapper(this);
    connect(&m_undoStack, &QUndoStack::cleanChanged, this, &TrellanDocument::slotCleanChanged);
    connect(&m_fileWatch, &DocumentFileWatch::fileChanged, this, &TrellanDocument::slotFileChangedOnDisk);
    if (TrellanApplication *application = TrellanApplication::instance())
        m_controller = application->documentController();
    liveDocuments().append(this);
}

TrellanDocument::~TrellanDocument()
{
    // A save's work ends before the save file it writes goes.
    endWorkOver(this);
    liveDocuments().removeAll(this);
    disconnect(&m_undoStack, &QUndoStack::cleanChanged, this, &TrellanDocument::slotCleanChanged);
    setUnmodified();
    m_undoStack.clear();
    delete m_installedGrammarMapper;
    m_logView.reset();
    // The Log keeps its destination (and so the model's sink) until it goes below.
    m_logModel.reset();
    if (m_noticeBar && !m_noticeBar->parent())
        delete m_noticeBar;
    if (m_stringFactory && StringFactoryDestroy(m_stringFactory))
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    if (m_logSource && LogSrcDestroy(m_logSource))
        REPORT_DESTROY("log source", "LogSrcDestroy");
    if (m_log && LogDestroy(m_log))
        REPORT_DESTROY("log", "LogDestroy");
}

void TrellanDocument::connectForm()
{
    TrellanDocumentForm &f = *m_form;
    const std::pair<QAction *, void (TrellanDocument::*)()> handlers[] = {
        {f.actionNew_grammar, &TrellanDocument::slotMenuFileNewGrammar},
        {f.actionNew_file, &TrellanDocument::slotMenuFileNewFile},
        {f.actionNew_diff, &TrellanDocument::slotMenuFileNewDiff},
        {f.actionOpen, &TrellanDocument::slotMenuFileOpen},
        {f.actionClose, &TrellanDocument::slotMenuFileClose},
        {f.actionSave, &TrellanDocument::slotMenuFileSave},
        {f.actionSave_As, &TrellanDocument::slotMenuFileSaveAs},
        {f.actionMove_to, &TrellanDocument::slotMenuFileMoveTo},
        {f.actionRename, &TrellanDocument::slotMenuFileRename},
        {f.actionPreferences, &TrellanDocument::slotMenuEditPreferencesTriggered},
        {f.actionShow_Messages, &TrellanDocument::slotMenuToggleMessages},
        {f.actionThe_grammar_page, &TrellanDocument::slotMenuShowGrammarPage},
        {f.actionMinimize, &TrellanDocument::slotMenuWindowMinimize},
        {f.actionShow_Welcome_Panel, &TrellanDocument::slotMenuWindowShowWelcomePanel},
        {f.actionAbout, &TrellanDocument::slotMenuAbout},
        {f.actionCheck_for_Updates, &TrellanDocument::slotMenuCheckForUpdates},
        {f.actionQ_A, &TrellanDocument::slotMenuQandA},
        {f.actionReport_Bug, &TrellanDocument::slotMenuReportBug},
        {f.actionTutorials, &TrellanDocument::slotMenuTutorials},
        {f.actionWeb_Site, &TrellanDocument::slotMenuWebSite},
        {f.actionScript_Editor, &TrellanDocument::slotScriptEditor},
        {f.actionOpen_Script_Page, &TrellanDocument::slotMenuScriptPage},
    };
    for (const auto &handler : handlers)
        connect(handler.first, &QAction::triggered, this, handler.second);
    connect(f.menuGrammarDownload, &QMenu::aboutToShow, this, &TrellanDocument::slotMenuGrammarDownloadPrepare);
    connect(f.menuScript, &QMenu::aboutToShow, this, &TrellanDocument::slotMenuScriptAboutToShow);
    // Rebuilt each time they open, so that they always list what is there now.
    connect(f.menuOpen_recent, &QMenu::aboutToShow, this, &TrellanDocument::slotMenuOpenRecentAddRecentFiles);
    connect(f.menuOpen_installed, &QMenu::aboutToShow, this, &TrellanDocument::slotMenuOpenInstalledAddInstalled);
    connect(f.menuWindow, &QMenu::aboutToShow, this, &TrellanDocument::slotMenuWindowAboutToShow);
}

// The pane's form is loaded when it is first needed: loading the first form
// of the process costs more than the rest of opening a document.
LogView *TrellanDocument::logView()
{
    if (!m_logView) {
        try {
            m_logView = std::make_unique<LogView>(m_logModel.get());
            connect(m_logView.get(), &LogView::sigItemDoubleClicked, this, &TrellanDocument::sigLogPositionActivated);
        } catch (const std::exception &failure) {
            TRACE_ERROR("%s", failure.what());
        }
    }
    return m_logView.get();
}

bool TrellanDocument::openFile(HSTRING path)
{
    setWindowFilePath(QOstrixString(path).text());
    return true;
}

bool TrellanDocument::loadDocument(HSTRING)
{
    setUnmodified();
    return true;
}

bool TrellanDocument::reopenFile(HSTRING path)
{
    closeFile();
    return openFile(path);
}

void TrellanDocument::showOpenFailure(const QString &text, const QString &details)
{
    m_openFailureShown = true;
    QMessageBox box(QMessageBox::Warning, tr("Error opening file"), text, QMessageBox::Ok,
                    isVisible() ? this : nullptr);
    box.setInformativeText(details);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

bool TrellanDocument::noteLeaseRefusal(const QString &path)
{
    if (!LeaseWait::refused(path))
        return false;
    m_openLeased = true;
    return true;
}

QStringList TrellanDocument::failureMessages() const
{
    QStringList texts;
    for (int row = 0; row < m_logModel->rowCount(); ++row) {
        const LogMessage message = m_logModel->message(row);
        if (message.severity != SEVERITY_ERROR && message.severity != SEVERITY_FATAL)
            continue;
        texts << (message.line > 0
                      ? tr("Line %1, column %2: %3").arg(message.line).arg(message.column).arg(message.text)
                      : message.text);
    }
    return texts;
}

void TrellanDocument::setupMenus()
{
    TrellanDocumentForm &f = *m_form;
    for (QAction *placeholder : {f.actionPrintSeparator, f.actionMenuGrammarSecondSeparator,
                                 f.actionScriptFirstSeparator, f.actionLastWindowAction}) {
        placeholder->setSeparator(true);
        placeholder->setText(QString());
    }
    connect(m_installedGrammarMapper, &QSignalMapper::mappedString, this,
            &TrellanDocument::slotMenuOpenInstalledTriggered);
}

void TrellanDocument::addScriptActions(QList<QAction *> &actions, ScriptCollection *collection)
{
    if (!collection)
        return;
    uint32_t count = 0;
    RC rc = ScriptCollectionQueryScriptCount(collection, &count);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        HSCRIPT script = nullptr;
        rc = ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script);
        if (rc) {
            REPORT_RC(rc);
            return;
        }
        auto *action = new QAction(this);
        // A downloaded global script says so: the menu lists it apart, after
        // the user's own (slotMenuScriptAboutToShow).
        DocumentSeams::labelScriptEntry(action, script);
        // The entry holds its script: the grammar that lists it may be let go
        // of while the menu shows.
        action->setData(ScriptReference(script).toVariant());
        connect(action, &QAction::triggered, this, &TrellanDocument::slotExecuteScript);
        actions.append(action);
    }
}

bool TrellanDocument::addGrammarScriptActions(QList<QAction *> &actions, HGRAMMAR grammar,
                                              std::initializer_list<SCRIPT_TYPE> types)
{
    for (SCRIPT_TYPE type : types) {
        ScriptCollection *collection = nullptr;
        RC rc = GrammarQueryScriptCollection(grammar, type, &collection);
        if (rc) {
            REPORT_RC(rc);
            return false;
        }
        addScriptActions(actions, collection);
    }
    return true;
}

bool TrellanDocument::senderScript(ScriptReference *script, SCRIPT_TYPE *type)
{
    auto *action = qobject_cast<QAction *>(sender());
    if (!action)
        return false;
    *script = ScriptReference::of(action->data());
    if (!script->get())
        return false;
    *type = SCRIPT_TYPE_GENERIC;
    RC rc = ScriptQueryType(script->get(), type);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}

void TrellanDocument::slotExecuteScript()
{
    ScriptReference script;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    if (!senderScript(&script, &type))
        return;
    if (type != SCRIPT_TYPE_GENERIC) {
        TRACE_ERROR("Unexpected script type: '%d'", static_cast<int>(type));
        return;
    }
    // A downloaded global script runs only with the user's consent.
    if (!DocumentSeams::globalScriptMayRun(this, script.get()))
        return;
    DocumentScriptRun::Request request;
    request.script = script.get();
    request.logSource = m_logSource;
    request.factory = m_stringFactory;
    runShowingMessages([this, &request] { DocumentScriptRun::run(this, request); });
}

void TrellanDocument::runShowingMessages(const std::function<void()> &run)
{
    const quint64 before = m_logModel->writtenCount();
    // A script's lines reach the pane from its thread through the event loop,
    // which runs while the script does.
    const QMetaObject::Connection shown =
        connect(m_logModel.get(), &QAbstractItemModel::rowsInserted, this, &TrellanDocument::slotShowMessages);
    run();
    disconnect(shown);
    if (m_logModel->writtenCount() != before)
        slotShowMessages();
}

QString TrellanDocument::fileSuffix() const { return QFileInfo(m_filePath).suffix(); }

void TrellanDocument::setWindowFilePath(const QString &filePath)
{
    if (filePath.isEmpty()) {
        m_filePath.clear();
    } else {
        m_filePath = QFileInfo(filePath).canonicalFilePath();
        if (m_controller && !m_filePath.isEmpty())
            m_controller->addRecentFile(m_filePath);
    }
    if (m_fileWatch.path() != m_filePath)
        m_fileWatch.watch(m_filePath);
    updateWindowTitle();
}

void TrellanDocument::updateWindowTitle()
{
    const QString name = m_filePath.isEmpty() ? tr("Untitled") : QFileInfo(m_filePath).fileName();
    setWindowTitle(QStringLiteral("%1[*] - Trellan").arg(name));
    if (!m_filePath.isEmpty())
        QMainWindow::setWindowFilePath(m_filePath);
}

void TrellanDocument::showModified(bool modified)
{
    if (m_modified == modified)
        return;
    m_modified = modified;
    updateWindowTitle();
    setWindowModified(modified);
}

void TrellanDocument::setModified() { showModified(true); }

void TrellanDocument::setUnmodified()
{
    if (!m_modified)
        return;
    showModified(false);
    m_undoStack.clear();
    // clear() leaves an empty stack as it was, also one whose clean state a
    // change on disk had made unreachable: the next edit must count again.
    m_undoStack.setClean();
}

void TrellanDocument::markDiffersFromFile()
{
    m_undoStack.resetClean();
    setModified();
}

// Undoing back to the saved state makes the document unmodified again; the
// steps undone stay on the stack, so that they can be redone.
void TrellanDocument::slotCleanChanged(bool clean) { showModified(!clean); }

void TrellanDocument::warnSaveFailed(const QString &text)
{
    if (m_run) {
        m_run->told << text;
        return;
    }
    askWindowModal(new QMessageBox(QMessageBox::Warning, tr("Error saving file"), text, QMessageBox::Ok, this),
                   nullptr);
}

// The target is replaced only after the whole document was written to the
// save file and flushed.  On Linux a file that is replaced stays readable
// through the handles open on it, so the document keeps reading its old file
// until the rename has succeeded and only then opens the new one: a failed
// write, flush or rename leaves everything as it was, including a save onto
// the file the document reads from.
bool TrellanDocument::saveFile(const QString &path)
{
    if (path.isEmpty() || m_saving || fileChangedUnseen(isOwnFile(path)))
        return false;
    const std::shared_ptr<SaveRun> run = beginRun(path, true);
    // A disk is never replaced by a file: the document that reads it writes
    // its changes into it, or says why not.
    struct stat kind {};
    if (::stat(QFile::encodeName(path).constData(), &kind) == 0 && S_ISBLK(kind.st_mode)) {
        m_fileWatch.suspend();
        const bool handled = saveOntoDevice(path, [this, run](bool saved) {
            if (saved) {
                takeSavedFile(run->path, nullptr);
                endRun(run, true);
                return;
            }
            m_fileWatch.resume(false);
            endRun(run, false);
        });
        if (handled)
            return true;
        m_fileWatch.resume(false);
    }
    openSaveFile(run);
    return true;
}

bool TrellanDocument::aboutToPlace(const QString &, Gio *) { return true; }

void TrellanDocument::notPlaced(const QString &) {}

bool TrellanDocument::saveOntoDevice(const QString &, std::function<void(bool)>) { return false; }

std::shared_ptr<TrellanDocument::SaveRun> TrellanDocument::beginRun(const QString &path, bool whole)
{
    m_saving = true;
    m_run = std::make_shared<SaveRun>();
    m_run->path = path;
    m_run->whole = whole;
    return m_run;
}

void TrellanDocument::openSaveFile(const std::shared_ptr<SaveRun> &run)
{
    openSaveStream(&run->save, run->path, this, [this, run](RC rc) { saveFileOpened(run, rc); });
}

void TrellanDocument::saveFileFailed(const std::shared_ptr<SaveRun> &run, RC rc)
{
    // Another file's write says why as a failed write does.
    if (!run->whole) {
        contentsWritten(run, false, rc);
        return;
    }
    REPORT_RC(rc);
    Gio *stream = run->save.stream;
    if (SaveFileGioAdapter::openFailed(stream))
        run->refused = SaveFileGioAdapter::failureReason(stream);
    else
        warnSaveFailed(savingFailedText(run->path, stream));
    endRun(run, false);
}

void TrellanDocument::dropSaveFile(const std::shared_ptr<SaveRun> &run)
{
    if (run->save.stream && GioCancelSaveFile(run->save.stream))
        TRACE_ERROR("Error dropping the temp file for '%s'", run->path.toUtf8().constData());
}

void TrellanDocument::saveFileOpened(const std::shared_ptr<SaveRun> &run, RC rc)
{
    const QString &path = run->path;
    Gio *stream = run->save.stream;
    // Cancelled while another program held the file: the user's choice.
    if (rc == RC_CANCELED) {
        endRun(run, false);
        return;
    }
    if (rc) {
        saveFileFailed(run, rc);
        return;
    }
    // Nothing of the save is on the disk while the user is asked or told
    // anything: the save file is made again once the questions are answered.
    SaveFileGioAdapter::dropTemporary(stream);
    if (!mayWriteInto(path, stream, &run->ontoItself, run->whole)) {
        dropSaveFile(run);
        endRun(run, false);
        return;
    }
    mayReplace(path, stream, [this, run](bool agreed, bool inPlace) { replaceAnswered(run, agreed, inPlace); });
}

void TrellanDocument::replaceAnswered(const std::shared_ptr<SaveRun> &run, bool agreed, bool inPlace)
{
    const QString &path = run->path;
    Gio *stream = run->save.stream;
    if (!agreed) {
        dropSaveFile(run);
        endRun(run, false);
        return;
    }
    run->inPlace = inPlace;
    RC rc = SaveFileGioAdapter::makeTemporary(stream);
    if (rc) {
        saveFileFailed(run, rc);
        return;
    }
    run->listed = std::make_unique<SaveListing>(this, stream, path);
    const WriteDone written = [this, run](bool written) { contentsWritten(run, written, RC_SUCCESS); };
    if (!run->whole) {
        run->write(stream, written);
        return;
    }
    // Its own path, which another program may have given another file.
    run->ontoItself = run->ontoItself || isOwnFile(path);
    m_writeCancelled = false;
    m_changesWhileSaving = 0;
    writeContents(stream, written);
}

void TrellanDocument::contentsWritten(const std::shared_ptr<SaveRun> &run, bool written, RC rc)
{
    const QString &path = run->path;
    Gio *stream = run->save.stream;
    bool reported = false;
    if (written) {
        rc = GioFlush(stream);
        if (rc) {
            REPORT_RC(rc);
            reported = true;
            written = false;
        }
    }
    if (run->whole) {
        const bool changedMeanwhile = changedWhileWriting(run->ontoItself);
        if (!written || changedMeanwhile || !aboutToPlace(path, stream)) {
            if (!written && !m_writeCancelled)
                warnSaveFailed(savingFailedText(path, stream));
            rc = GioCancelSaveFile(stream);
            if (rc)
                REPORT_RC(rc);
            endRun(run, false);
            return;
        }
        // Our own replacement of the file is no outside change.
        m_fileWatch.suspend();
        commitSave(run, [this, run](RC rc) { committed(run, rc); });
        return;
    }
    // As for a save: what may hold bytes the user has not seen is dropped,
    // and the user is told, who waited for the file.
    if (changedWhileWriting(false) && written) {
        dropSaveFile(run);
        m_writeCancelled = false;
        warnSaveFailed(tr("Error saving file to '%1': %2. Nothing was written.").arg(path, run->changedMeanwhile));
        endRun(run, false);
        return;
    }
    if (written) {
        commitSave(run, [this, run](RC rc) { committed(run, rc); });
        return;
    }
    if (rc && !reported)
        REPORT_RC(rc);
    dropSaveFile(run);
    if (!m_writeCancelled)
        warnSaveFailed(savingFailedText(path, stream));
    m_writeCancelled = false;
    endRun(run, false);
}

void TrellanDocument::committed(const std::shared_ptr<SaveRun> &run, RC rc)
{
    const QString &path = run->path;
    Gio *stream = run->save.stream;
    if (rc) {
        if (run->whole) {
            m_fileWatch.resume(false);
            notPlaced(path);
        }
        if (rc != RC_CANCELED)
            commitFailed(path, stream, rc, run->whole && run->ontoItself);
        endRun(run, false);
        return;
    }
    tellReadersOfSave();
    if (run->whole)
        takeSavedFile(path, stream);
    noticeKeptVersion(path, stream);
    endRun(run, true);
}

void TrellanDocument::endRun(const std::shared_ptr<SaveRun> &run, bool saved)
{
    run->saved = saved;
    run->listed.reset();
    run->save.release();
    tellThenFinish(run);
}

void TrellanDocument::tellThenFinish(const std::shared_ptr<SaveRun> &run)
{
    if (!run->told.isEmpty()) {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Error saving file"), run->told.takeFirst(),
                                    QMessageBox::Ok, this);
        askWindowModal(box, [this, run](QMessageBox::StandardButton) { tellThenFinish(run); });
        return;
    }
    // Asked once the save is over: Save As saves again.
    if (!run->refused.isEmpty()) {
        const QString reason = run->refused;
        run->refused.clear();
        offerSaveAs(run->path, reason, [this, run](bool saveAs) {
            run->saveAsChosen = saveAs;
            tellThenFinish(run);
        });
        return;
    }
    finishRun(run);
}

void TrellanDocument::finishRun(const std::shared_ptr<SaveRun> &run)
{
    if (m_run == run)
        m_run.reset();
    m_saving = false;
    // A saved window follows the file it wrote: what happened to the old
    // state of the file is no news any more.
    if (run->whole && run->saved)
        m_changeWhileSaving = DocumentFileWatch::Unchanged;
    noticeChangeAfterSave();
    emit saveFinished(run->saved);
    if (run->saveAsChosen) {
        slotMenuFileSaveAs();
        // A window being closed closes once that save is done.
        if (m_saving)
            return;
    }
    if (!m_closeWhenSaved)
        return;
    m_closeWhenSaved = false;
    const bool closing = run->saved && !m_modified;
    if (closing)
        close();
    emit closeAfterSaveEnded(closing);
}

void TrellanDocument::takeSavedFile(const QString &path, Gio *stream)
{
    // The history goes first: its steps may hold the last pieces of the
    // old file, which the reopened document lets go of.
    m_undoStack.clear();
    QString shown = path;
    QOstrixString corePath(path);
    if (!reopenFile(corePath.coreString()))
        TRACE_ERROR("The saved file '%s' could not be opened again; the window keeps its content",
                    path.toUtf8().constData());
    // The file the window now reads is the one saved: another program's
    // file put at the path just after the commit is not taken for it.  The
    // saved bytes still have a second name, which they keep then.
    struct stat saved {};
    const bool known = stream && SaveFileGioAdapter::savedStatus(stream, &saved);
    QString kept;
    if (known) {
        const FileIdentity savedFile{static_cast<quint64>(saved.st_dev), static_cast<quint64>(saved.st_ino)};
        struct stat atPath {};
        const bool replaced = readsFileOnDemand() ? !sourceFiles().contains(savedFile)
                                                  : ::stat(QFile::encodeName(path).constData(), &atPath) != 0 ||
                                                        atPath.st_dev != saved.st_dev || atPath.st_ino != saved.st_ino;
        if (replaced)
            kept = SaveFileGioAdapter::keepSavedCopy(stream);
        if (!kept.isEmpty()) {
            QOstrixString keptPath(kept);
            if (!readsFileOnDemand() || reopenFile(keptPath.coreString()))
                shown = kept;
        }
    }
    setWindowFilePath(QFileInfo(shown).absoluteFilePath());
    m_fileWatch.resume();
    setUnmodified();
    // What it told of is settled: the file on disk is this window's now.
    m_noticeBar->hide();
    if (!kept.isEmpty())
        m_noticeBar->showNotice(tr("Another program put its own file in the place of '%1' just as this window saved "
                                   "it. The window's bytes are saved as '%2', which this window now shows.")
                                    .arg(QFileInfo(path).fileName(), QFileInfo(kept).fileName()),
                                {{tr("OK"), {}}});
}

namespace {

QString userName(uint id)
{
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(id);
}

QString groupName(uint id)
{
    struct group entry {};
    struct group *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(id, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(id);
}

} // namespace

// A new file in the target's place would split a file of several names, or
// belong to this user where the old one belonged to another: asked first.
// Writing in place keeps the file as it is.
void TrellanDocument::mayReplace(const QString &path, Gio *stream,
                                 std::function<void(bool agreed, bool inPlace)> answered)
{
    const SaveFileGioAdapter::Replaced replaced = SaveFileGioAdapter::replaced(stream);
    if (!replaced.exists || (replaced.links <= 1 && !replaced.ownerLost && !replaced.mountPoint)) {
        answered(true, false);
        return;
    }
    // The window's, until it is answered.
    QMessageBox &box = *new QMessageBox(QMessageBox::Question, tr("Save file?"), QString(), QMessageBox::Cancel, this);
    // A window that reads its bytes from the file would have them changed
    // under it.
    const bool inPlaceOffered = m_targetReaders.isEmpty();
    if (inPlaceOffered) {
        box.addButton(QMessageBox::Yes);
        box.setButtonText(QMessageBox::Yes, tr("Write In Place"));
    }
    QString inPlaceText =
        inPlaceOffered
            ? tr("Write In Place writes the bytes into the file itself, which stays as it is. It cannot be undone: if "
                 "writing fails midway, the file is left half written, and the saved bytes are kept beside it.")
            : tr("Write In Place is not offered: %1, and a write in place would change those bytes under it.")
                  .arg(readersText());
    // Said before anything is written: afterwards nothing could tell.
    if (inPlaceOffered && !replaced.writesHeard)
        inPlaceText += tr(" This system does not tell Trellan of other programs' writes to this file (its file "
                          "system, or the system itself, does not report them): if another program writes to it "
                          "while it is written in place, what that program writes may be lost without a word.");
    QStringList lost;
    if (replaced.links > 1)
        lost << tr("it has %1 names (hard links), and the other names would keep the old bytes").arg(replaced.links);
    if (replaced.ownerLost)
        lost << tr("it belongs to %1 (group %2), and the new file would belong to you (%3, group %4)")
                    .arg(userName(replaced.owner), groupName(replaced.group), userName(replaced.newOwner),
                         groupName(replaced.newGroup));
    if (replaced.mountPoint) {
        // Nothing can be renamed over it: Replace is no choice.
        box.setText(tr("'%1' is mounted where it is (a bind mount), so no new file can take its place.\n\n%2")
                        .arg(path, inPlaceText));
    } else {
        box.setText(tr("Saving puts a new file in the place of '%1', and that changes more than its bytes: %2.")
                        .arg(path, lost.join(tr("; "))) +
                    QStringLiteral("\n\n") + inPlaceText +
                    tr("\n\nReplace puts the new file in its place all the same."));
        box.addButton(QMessageBox::No);
        box.setButtonText(QMessageBox::No, tr("Replace"));
    }
    box.setDefaultButton(QMessageBox::Cancel);
    askWindowModal(&box, [stream, answered](QMessageBox::StandardButton button) {
        switch (button) {
        case QMessageBox::Yes:
            SaveFileGioAdapter::setWriteInPlace(stream);
            answered(true, true);
            return;
        case QMessageBox::No:
            SaveFileGioAdapter::allowOwnerChange(stream);
            answered(true, false);
            return;
        default:
            answered(false, false);
        }
    });
}

// A window that holds all of its content (a grammar) reads nothing from its
// file once open: another file in its place is told of by its watch.
QList<TrellanDocument::FileIdentity> TrellanDocument::sourceFiles() const { return {}; }

bool TrellanDocument::isOwnFile(const QString &path) const
{
    if (!m_filePath.isEmpty() && QFileInfo(path).canonicalFilePath() == m_filePath)
        return true;
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    const FileIdentity file{static_cast<quint64>(status.st_dev), static_cast<quint64>(status.st_ino)};
    return sourceFiles().contains(file);
}

// Compared by the file itself, as the stream holds it open: another name
// of a file (a hard or symbolic link) is that file.  Refused is only what
// would lose bytes: a window whose content is not its file (a comparison)
// written over a file it reads, and a file that another window's save
// writes right now.  A window that reads its bytes from the target keeps
// them when a new file takes its place, not when it is written in place
// (mayReplace offers that only where no window reads it); it hears of the
// save as this window's.
bool TrellanDocument::mayWriteInto(const QString &path, Gio *stream, bool *ontoItself, bool ownDocument)
{
    *ontoItself = false;
    m_targetReaders.clear();
    const SaveFileGioAdapter::Replaced replaced = SaveFileGioAdapter::replaced(stream);
    if (!replaced.exists)
        return true;
    const FileIdentity target{replaced.device, replaced.inode};
    for (TrellanDocument *window : liveDocuments()) {
        if ((window != this || !ownDocument) && window->readsFileOnDemand() && window->sourceFiles().contains(target))
            m_targetReaders.append(window);
    }
    for (const SaveUnderWay &save : savesUnderWay()) {
        if (save.file == target && save.window != this) {
            const QString name =
                save.window->m_filePath.isEmpty() ? save.window->displayName() : save.window->m_filePath;
            warnSaveFailed(tr("Error saving file to '%1': the window '%2' is saving it right now (under this or "
                              "another name). Nothing was written; save again once that save is done.")
                               .arg(path, name));
            return false;
        }
    }
    *ontoItself = sourceFiles().contains(target);
    if (*ontoItself && !readsFileOnDemand()) {
        warnSaveFailed(savedOverSourceText(path));
        return false;
    }
    // Only a write in place would reach it: no new file can take its place.
    if (replaced.mountPoint && !m_targetReaders.isEmpty()) {
        warnSaveFailed(tr("Error saving file to '%1': it is mounted where it is (a bind mount), so it can only be "
                          "written in place, and %2, which a write in place would change under it. Nothing was "
                          "written.")
                           .arg(path, readersText()));
        m_targetReaders.clear();
        return false;
    }
    return true;
}

// "the window 'a.bin' reads its bytes from it (...)", for the windows found.
QString TrellanDocument::readersText() const
{
    QStringList names;
    for (const QPointer<TrellanDocument> &window : m_targetReaders) {
        if (window == this)
            names.prepend(tr("this window"));
        else if (window)
            names
                << tr("the window '%1'").arg(window->m_filePath.isEmpty() ? window->displayName() : window->m_filePath);
    }
    return names.size() == 1
               ? tr("%1 reads its bytes from it (under this or another name)").arg(names.first())
               : tr("%1 read their bytes from it (under this or another name)").arg(names.join(tr(" and ")));
}

// Each window that reads the file replaced hears of it now, while the
// save is still listed, and so says whose save it was.
void TrellanDocument::tellReadersOfSave()
{
    const QList<QPointer<TrellanDocument>> readers = m_targetReaders;
    m_targetReaders.clear();
    for (const QPointer<TrellanDocument> &window : readers) {
        if (window)
            window->m_fileWatch.checkNow();
    }
}

// Found by the file's path: the watch may have taken the new file at it as
// known by the time it tells of it.
QString TrellanDocument::fileSavedBy() const
{
    if (m_filePath.isEmpty())
        return QString();
    for (const SaveUnderWay &save : savesUnderWay()) {
        if (save.path == m_filePath) {
            if (save.window == this)
                return tr("this window");
            return tr("the window '%1'")
                .arg(save.window->m_filePath.isEmpty() ? save.window->displayName() : save.window->m_filePath);
        }
    }
    return QString();
}

QString TrellanDocument::savedOverSourceText(const QString &path) const
{
    return tr("'%1' is read by this window (under this or another name); the window is not saved over it.").arg(path);
}

// A write in place copies the whole file, and its open may wait for
// another program's lease: not on the GUI thread.  Cancel is offered only
// while it waits (stopped midway, the file would be half written).
void TrellanDocument::commitSave(const std::shared_ptr<SaveRun> &run, std::function<void(RC)> done)
{
    Gio *stream = run->save.stream;
    if (!run->inPlace) {
        done(GioCommitSaveFile(stream));
        return;
    }
    startUnderProgressDialog(
        this, tr("Writing %1 in place...").arg(QFileInfo(run->path).fileName()), QString(),
        [stream](WorkProgress *progress) {
            SaveFileGioAdapter::setProgress(stream, progress);
            const RC rc = GioCommitSaveFile(stream);
            SaveFileGioAdapter::setProgress(stream, nullptr);
            return rc;
        },
        [done](int rc) { done(rc); }, leaseWaitText(run->path));
}

// The save file did not take the target's place: the target is as it was,
// unless it was being written in place or another program put its file in
// its place (then the saved bytes are kept in a file of their own, which a
// document that read the target now shows).
void TrellanDocument::commitFailed(const QString &path, Gio *stream, RC rc, bool ontoItself)
{
    const QString copy = SaveFileGioAdapter::savedCopy(stream);
    if (copy.isEmpty()) {
        warnSaveFailed(rc == RC_COMMIT_SAVE_FILE
                           ? withReason(tr("Error renaming temp file to '") + path + QLatin1Char('\''), stream)
                           : savingFailedText(path, stream));
        return;
    }
    QString text = savingFailedText(path, stream);
    const SaveFileOthers others = SaveFileGioAdapter::others(stream);
    if (!others.kept.empty())
        text += tr(".\n\nSome of what the other program wrote may be lost. ") +
                othersKeptText(QFileInfo(SaveFileGioAdapter::keptVersion(stream)).fileName()).chopped(1);
    text += (SaveFileGioAdapter::halfWritten(stream)
                 ? tr(".\n\nThe file was being written in place and may now be half written. The saved bytes "
                      "are kept in '%1'")
                 : tr(".\n\nThe saved bytes are kept in '%1'"))
                .arg(copy);
    if (ontoItself && readsFileOnDemand()) {
        // Its unchanged bytes were read from the file now half written.
        m_undoStack.clear();
        QOstrixString corePath(copy);
        if (reopenFile(corePath.coreString())) {
            setWindowFilePath(copy);
            m_fileWatch.resume();
            setUnmodified();
            text += tr(", which this window now shows");
        }
    }
    warnSaveFailed(text + QLatin1Char('.'));
}

void TrellanDocument::noticeKeptVersion(const QString &path, Gio *stream)
{
    const QString uncertain = SaveFileGioAdapter::uncertainty(stream);
    if (!uncertain.isEmpty())
        QMessageBox::warning(this, tr("File saved"), tr("'%1' was saved, but %2.").arg(path, uncertain));
    const SaveFileOthers others = SaveFileGioAdapter::others(stream);
    if (others.kept.empty())
        return;
    const QString name = QFileInfo(path).fileName();
    const QString kept = QFileInfo(SaveFileGioAdapter::keptVersion(stream)).fileName();
    QString text;
    if (others.mayBeLost)
        text = tr("Another program wrote to '%1' while this window wrote it in place. The window's bytes are saved "
                  "there, but some of what the other program wrote may be lost: it may have been written over, or "
                  "cut off, before anything could keep it. %2")
                   .arg(name, othersKeptText(kept));
    else if (others.stillOpen)
        text = tr("Another program had '%1' open for writing as this window saved it. The window's bytes are saved "
                  "there; the old file is kept beside it as '%2', with what that program wrote to it and whatever "
                  "it writes to it from now on.")
                   .arg(name, kept);
    else
        text = tr("Another program changed '%1' while this window saved it. The window's bytes are saved "
                  "there; the other program's version is kept beside it as '%2'.")
                   .arg(name, kept);
    m_noticeBar->showNotice(text, {{tr("OK"), {}}});
}

QString TrellanDocument::othersKeptText(const QString &kept)
{
    return tr("'%1' holds the file as the other program left it, as far as this window could tell: it may lack "
              "some of what that program wrote, or hold what was there before the save in its place.")
        .arg(kept);
}

QString TrellanDocument::withReason(const QString &text, Gio *stream)
{
    const QString reason = SaveFileGioAdapter::failureReason(stream);
    return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

QString TrellanDocument::savingFailedText(const QString &path, Gio *stream)
{
    return withReason(tr("Error saving file to '") + path + QLatin1Char('\''), stream);
}

// Writing the file in place would need a copy of it first (a failed write
// must not leave it half written), and a binary document still reads its
// unchanged bytes from that very file: another place is the safe way.
void TrellanDocument::offerSaveAs(const QString &path, const QString &reason, std::function<void(bool saveAs)> answered)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QString text =
        tr("Error saving file to '%1': %2.\n\nTrellan saves a file by writing a new one beside it and putting that "
           "in its place only when all of it was written, so that a failed save never leaves a half-written file. "
           "The folder '%3' takes no new file, so nothing was written and the file is as it was. Save the document "
           "somewhere else with Save As.")
            .arg(path, reason, folder);
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Error saving file"), text,
                                QMessageBox::Save | QMessageBox::Cancel, this);
    box->setButtonText(QMessageBox::Save, tr("Save As..."));
    box->setDefaultButton(QMessageBox::Save);
    askWindowModal(box, [answered](QMessageBox::StandardButton button) { answered(button == QMessageBox::Save); });
}

// The changes of the document's file that would make a write to the target
// write what the user has not seen: a change in place, when the document
// reads its bytes from the file (the save file would hold the other
// program's bytes); a change in place or a replacement, when the target is
// the document's file (the save would replace what the other program
// wrote).  A removal spoils nothing: the window keeps its bytes.
int TrellanDocument::spoilingChanges(bool ontoItself) const
{
    const int inPlace = 1 << DocumentFileWatch::Modified;
    if (ontoItself)
        return inPlace | 1 << DocumentFileWatch::Replaced;
    return readsFileOnDemand() ? inPlace : 0;
}

// A change that the watch has not told of yet (it waits for the writer to
// finish) would be written unseen, or written over: it is told of now, and
// the write stops so that the user sees the strip first.  Other changes go
// the watch's usual way.
bool TrellanDocument::fileChangedUnseen(bool ontoItself)
{
    const int spoiling = spoilingChanges(ontoItself);
    if (!((1 << m_fileWatch.peek()) & spoiling))
        return false;
    // Told of on the strip before the save stops.
    return (1 << m_fileWatch.checkNow()) & spoiling;
}

// The same once the save file was written: what the watch told of meanwhile
// and what it sees now.
bool TrellanDocument::changedWhileWriting(bool ontoItself)
{
    const int spoiling = spoilingChanges(ontoItself);
    if ((1 << m_fileWatch.peek()) & spoiling)
        m_fileWatch.checkNow();
    return m_changesWhileSaving & spoiling;
}

void TrellanDocument::noticeChangeAfterSave()
{
    const DocumentFileWatch::Change change = m_changeWhileSaving;
    m_changeWhileSaving = DocumentFileWatch::Unchanged;
    if (change != DocumentFileWatch::Unchanged)
        showFileChange(change, m_changeWhileSavingBy);
    m_changeWhileSavingBy.clear();
}

bool TrellanDocument::writeFileThroughSaveFile(const QString &path, WriteInto write, const QString &changedMeanwhile)
{
    if (path.isEmpty() || m_saving || fileChangedUnseen(false))
        return false;
    const std::shared_ptr<SaveRun> run = beginRun(path, false);
    run->write = std::move(write);
    run->changedMeanwhile = changedMeanwhile;
    m_changesWhileSaving = 0;
    openSaveFile(run);
    return true;
}

bool TrellanDocument::reloadFromDisk()
{
    if (m_filePath.isEmpty())
        return false;
    const QString path = m_filePath;
    // Asked first: a document that lets go of its content before it reads
    // the file again would lose it to a lease.
    m_openLeased = false;
    if (noteLeaseRefusal(path))
        return false;
    QOstrixString corePath(path);
    if (!reopenFile(corePath.coreString()))
        return false;
    m_undoStack.clear();
    loadDocument(corePath.coreString());
    m_fileWatch.watch(path);
    return true;
}

void TrellanDocument::slotFileChangedOnDisk(DocumentFileWatch::Change change) { showFileChange(change, fileSavedBy()); }

void TrellanDocument::showFileChange(DocumentFileWatch::Change change, const QString &savedBy)
{
    // Nothing is read again under a running save; its end shows the change.
    if (m_saving) {
        if (change != DocumentFileWatch::Unchanged) {
            m_changeWhileSaving = change;
            m_changesWhileSaving |= 1 << change;
            m_changeWhileSavingBy = savedBy;
        }
        return;
    }
    const QString name = QFileInfo(m_filePath).fileName();
    // A save of a window of this program (this one's Save Selection or an
    // export, or another window's save) replaced it: so the strip says.
    if (change == DocumentFileWatch::Replaced && !savedBy.isEmpty()) {
        QString text = tr("The file '%1' was replaced by a save of %2. This window still shows it as it was read")
                           .arg(name, savedBy);
        text += m_modified ? tr(", with this window's changes; saving writes what it shows over the saved file, "
                                "and reloading shows that file and drops this window's changes.")
                           : tr("; saving writes what it shows over the saved file, and reloading shows that file.");
        m_noticeBar->showNotice(text, {{tr("Reload"), [this] { reloadNoticed(); }},
                                       {tr("Keep This Window's Bytes"), [this] { markDiffersFromFile(); }}});
        return;
    }
    switch (change) {
    case DocumentFileWatch::Unchanged:
        return;
    case DocumentFileWatch::Removed:
        markDiffersFromFile();
        m_noticeBar->showNotice(tr("The file '%1' was removed or moved away by another program. This window "
                                   "keeps its content: save it to keep it.")
                                    .arg(name),
                                {{tr("Save As..."), [this] { slotMenuFileSaveAs(); }}, {tr("Close"), {}}});
        return;
    case DocumentFileWatch::Modified:
        if (readsFileOnDemand()) {
            noticeChangedInPlace(name);
            return;
        }
        break;
    case DocumentFileWatch::Replaced:
        break;
    }
    // The window holds its own bytes (a replaced file stays readable through
    // the handle on it): nothing it shows has changed.
    QString text = tr("The file '%1' was changed by another program. This window still shows it as it was read");
    text = text.arg(name);
    text += m_modified ? tr(", with this window's changes; saving writes what it shows over the other program's "
                            "version, and reloading shows that version and drops this window's changes.")
                       : tr("; saving writes what it shows over the other program's version.");
    m_noticeBar->showNotice(text, {{tr("Reload"), [this] { reloadNoticed(); }},
                                   {tr("Keep This Window's Bytes"), [this] { markDiffersFromFile(); }}});
}

// The document keeps no copy of the bytes it has not changed: what the other
// program wrote is what it holds now.  It shows that before anything else
// happens; an unchanged window simply reads the file again.
void TrellanDocument::noticeChangedInPlace(const QString &name)
{
    const qint64 now = m_fileWatch.currentSize();
    const qint64 before = m_fileWatch.sizeWhenRead();
    const bool cutShort = now >= 0 && now < before;
    if (!m_modified) {
        reloadNoticed(tr("The file '%1' was changed by another program. This window read it again and shows it as it "
                         "is now.")
                          .arg(name));
        return;
    }
    const bool grown = fileChangedInPlace(before, now);
    if (grown)
        m_fileWatch.setSizeWhenRead(now);
    if (cutShort) {
        m_noticeBar->showNotice(tr("The file '%1' was cut short by another program: this window can no longer read "
                                   "all of its bytes from it. Reloading shows the file as it is now and drops this "
                                   "window's changes.")
                                    .arg(name),
                                {{tr("Reload"), [this] { reloadNoticed(); }}, {tr("Close"), {}}});
        return;
    }
    QString text = tr("The file '%1' was changed in place by another program. This window reads the bytes it did "
                      "not change from the file, so it now shows the other program's bytes there, with this "
                      "window's changes on top")
                       .arg(name);
    if (grown)
        text += (now - before == 1 ? tr(", and the byte the other program appended at the end")
                                   : tr(", and the %1 bytes the other program appended at the end").arg(now - before));
    text += tr("; saving writes what it shows. Reloading shows the file as it is now and drops this window's "
               "changes.");
    m_noticeBar->showNotice(text, {{tr("Keep My Changes"), [this] { markDiffersFromFile(); }},
                                   {tr("Reload"), [this] { reloadNoticed(); }}});
}

void TrellanDocument::reloadNoticed(const QString &done)
{
    const QString name = QFileInfo(m_filePath).fileName();
    if (m_reloadWait && m_reloadWait->waiting()) {
        m_reloadWait->raise();
        return;
    }
    takeReloadNote(); // what an earlier reopen (a save's) noted is no news now
    if (reloadFromDisk()) {
        QStringList told;
        if (!done.isEmpty())
            told << done;
        const QString note = takeReloadNote();
        if (!note.isEmpty())
            told << (done.isEmpty() ? tr("The file '%1' was read again.").arg(name) + QLatin1Char(' ') + note : note);
        if (!told.isEmpty())
            m_noticeBar->showNotice(told.join(QLatin1Char(' ')), {{tr("OK"), {}}});
        return;
    }
    if (!m_openLeased) {
        m_noticeBar->showNotice(tr("The file '%1' could not be read again.").arg(name), {{tr("Close"), {}}});
        return;
    }
    m_reloadWait = LeaseWait::start(
        this, m_filePath, this, [this, done] { reloadNoticed(done); },
        [this, name, done] {
            m_noticeBar->showNotice(tr("The file '%1' was not read again: another program holds it.").arg(name),
                                    {{tr("Reload"), [this, done] { reloadNoticed(done); }}, {tr("Close"), {}}});
        });
}

void TrellanDocument::slotMenuFileOpen()
{
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QString());
    if (!path.isEmpty())
        emit sigOpenFile(path);
}

void TrellanDocument::slotMenuFileSave()
{
    QString path = m_filePath;
    if (path.isEmpty())
        path = getSaveFileName(QString());
    if (!path.isEmpty())
        saveFile(path);
}

// A cancelled dialog changes nothing.
void TrellanDocument::slotMenuFileSaveAs()
{
    const QString path = getSaveFileName(QString());
    if (!path.isEmpty())
        saveFile(path);
}

void TrellanDocument::slotMenuFileClose() { close(); }

// The document follows its file (the old handles stay valid on Linux).
void TrellanDocument::slotMenuFileRename()
{
    if (m_filePath.isEmpty())
        return;
    const QFileInfo info(m_filePath);
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, tr("Save file as:"), tr("New file name:"), QLineEdit::Normal, info.fileName(), &ok);
    if (!ok || name.isEmpty())
        return;
    QFile file(m_filePath);
    if (file.rename(info.absolutePath() + QLatin1Char('/') + name))
        setWindowFilePath(QFileInfo(file).absoluteFilePath());
}

void TrellanDocument::slotMenuFileMoveTo()
{
    if (m_filePath.isEmpty())
        return;
    const QString target =
        QFileDialog::getSaveFileName(this, tr("Move file to: "), QFileInfo(m_filePath).absolutePath(), QString());
    if (target.isEmpty())
        return;
    QFile file(m_filePath);
    if (file.rename(target))
        setWindowFilePath(QFileInfo(target).absoluteFilePath());
}

void TrellanDocument::closeEvent(QCloseEvent *event)
{
    decideClose(event);
    // A script run the window waits for is let go of: the window closes at once.
    if (event->isAccepted())
        DocumentScriptRun::windowClosing(this);
}

void TrellanDocument::decideClose(QCloseEvent *event)
{
    // A save in progress finishes first.
    if (m_saving) {
        event->ignore();
        return;
    }
    if (!m_modified) {
        event->accept();
        return;
    }
    const QString text = m_filePath.isEmpty() ? tr("Save %1 file?").arg(fileTypeName())
                                              : tr("Save %1 file %2?").arg(fileTypeName(), m_filePath);
    const auto answer = QMessageBox::question(
        this, tr("Save file?"), text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        slotMenuFileSave();
        // A save that goes on closes the window once it is done.
        m_closeWhenSaved = m_saving;
        if (m_modified)
            event->ignore();
        else
            event->accept();
    } else if (answer == QMessageBox::No) {
        setUnmodified();
        event->accept();
    } else {
        event->ignore();
    }
}

// Writes that raise no event (through a shared mapping) are seen when the
// user comes back to the window.
void TrellanDocument::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !m_saving)
        m_fileWatch.checkNow();
}

void TrellanDocument::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        close();
        return;
    }
    event->ignore();
}

void TrellanDocument::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TrellanDocument::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TrellanDocument::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    emit sigOpenUrls(event->mimeData()->urls(), this);
    event->acceptProposedAction();
}

void TrellanDocument::slotShowMessages()
{
    if (m_messagesShown || !logView())
        return;
    if (TrellanPreferences::instance()->msgShowIn() == 2) {
        m_logView->showInWindow();
    } else {
        QWidget *frame = messagesFrame();
        if (!frame)
            return;
        if (m_paneNotPlaced) {
            QWidget *pane = m_logView->widget();
            pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
            delete frame->layout();
            auto *layout = new QVBoxLayout(frame);
            layout->setContentsMargins(0, 3, 0, 0);
            layout->addWidget(pane);
            frame->setContentsMargins(0, 0, 0, 0);
            m_paneNotPlaced = false;
        }
        if (frame->height() < 100)
            frame->setMinimumHeight(100);
        frame->show();
    }
    m_form->actionShow_Messages->setText(tr("Hide messages"));
    m_messagesShown = true;
    m_logView->resizeColumnsToContents();
}

void TrellanDocument::hideMessages()
{
    if (!m_messagesShown)
        return;
    if (TrellanPreferences::instance()->msgShowIn() == 2) {
        m_logView->hideWindow();
    } else if (QWidget *frame = messagesFrame()) {
        frame->hide();
    }
    m_form->actionShow_Messages->setText(tr("Show messages"));
    m_messagesShown = false;
}

void TrellanDocument::slotMenuToggleMessages()
{
    if (m_messagesShown)
        hideMessages();
    else
        slotShowMessages();
}

// ------------------------------------------------------------------ menus

void TrellanDocument::sendDelegate(int kind, TrellanDocument *document)
{
    emit sigApplicationDelegate(QSharedPointer<DocumentDelegate>::create(kind, document));
}

void TrellanDocument::openWebPage(const char *url) { QDesktopServices::openUrl(QUrl(QLatin1String(url))); }

void TrellanDocument::slotMenuFileNewGrammar() { emit sigNewGrammar(); }

void TrellanDocument::slotMenuFileNewFile()
{
    if (m_controller)
        m_controller->newEmptyDocument();
}

void TrellanDocument::slotMenuFileNewDiff()
{
    if (m_controller)
        m_controller->newDiffDocument();
}

void TrellanDocument::slotMenuEditPreferencesTriggered() { sendDelegate(DocumentDelegate::ShowPreferences, this); }

void TrellanDocument::slotMenuAbout() { sendDelegate(DocumentDelegate::ShowAbout, nullptr); }

void TrellanDocument::slotMenuWindowShowWelcomePanel() { sendDelegate(DocumentDelegate::ShowWelcome, nullptr); }

void TrellanDocument::slotMenuCheckForUpdates() { UpdateChecker::instance().checkUpdateWithUi(this); }

void TrellanDocument::slotMenuWindowMinimize() { showMinimized(); }

void TrellanDocument::slotScriptEditor() { emit sigShowScriptEditor(); }

void TrellanDocument::slotMenuQandA() { openWebPage(WebPages::QandA); }

void TrellanDocument::slotMenuReportBug() { openWebPage(WebPages::BugTracker); }

void TrellanDocument::slotMenuTutorials() { openWebPage(WebPages::Tutorials); }

void TrellanDocument::slotMenuWebSite() { openWebPage(WebPages::ProductSite); }

void TrellanDocument::slotMenuShowGrammarPage()
{
    QUrl site = GrammarManager::grammarSite();
    if (!site.path().endsWith(QLatin1Char('/')))
        site.setPath(site.path() + QLatin1Char('/'));
    QDesktopServices::openUrl(site.resolved(QUrl(QLatin1String(WebPages::GrammarPage))));
}

void TrellanDocument::slotMenuScriptPage()
{
    QUrl site = GrammarManager::grammarSite();
    if (!site.path().endsWith(QLatin1Char('/')))
        site.setPath(site.path() + QLatin1Char('/'));
    QDesktopServices::openUrl(site.resolved(QUrl(QLatin1String(WebPages::ScriptPage))));
}

void TrellanDocument::slotMenuGrammarDownloadPrepare()
{
    DocumentSeams::fillGrammarDownloadMenu(m_form->menuGrammarDownload);
}

void TrellanDocument::slotMenuScriptAboutToShow()
{
    QMenu *menu = m_form->menuScript;
    // Everything before Script Editor is from the previous show.
    for (QAction *action : menu->actions()) {
        if (action == m_form->actionScript_Editor)
            break;
        menu->removeAction(action);
        // The entries of the last show were made for it; the placeholder stays.
        if (action != m_form->actionScriptFirstSeparator)
            action->deleteLater();
    }
    QList<QAction *> entries = scriptActions();
    addScriptActions(entries, DocumentSeams::globalScriptCollection(SCRIPT_TYPE_GENERIC));
    if (entries.isEmpty())
        return;
    DocumentSeams::placeDownloadedLast(entries, this);
    menu->insertActions(m_form->actionScript_Editor, entries);
    menu->insertSeparator(m_form->actionScript_Editor);
}

void TrellanDocument::slotMenuOpenInstalledTriggered(const QString &url) { emit sigOpenFile(url); }

void TrellanDocument::slotMenuOpenInstalledAddInstalled()
{
    QMenu *menu = m_form->menuOpen_installed;
    menu->clear();
    const QList<DocumentSeams::InstalledGrammar> grammars = DocumentSeams::installedGrammars();
    if (grammars.isEmpty()) {
        menu->addAction(tr("None"))->setEnabled(false);
        return;
    }
    for (const DocumentSeams::InstalledGrammar &grammar : grammars) {
        auto *action = new QAction(grammar.name, menu);
        m_installedGrammarMapper->setMapping(action, grammar.path);
        connect(action, &QAction::triggered, m_installedGrammarMapper, qOverload<>(&QSignalMapper::map));
        menu->addAction(action);
    }
}

void TrellanDocument::slotMenuOpenRecentAddRecentFiles()
{
    if (m_controller)
        m_controller->fillRecentFilesMenu(m_form->menuOpen_recent);
}

void TrellanDocument::slotMenuFileOpenRecentClear()
{
    if (!m_controller)
        return;
    m_controller->slotMenuFileOpenRecentClear();
    m_controller->fillRecentFilesMenu(m_form->menuOpen_recent);
}

void TrellanDocument::slotMenuOpenRecentTriggered(QAction *act)
{
    if (act)
        emit sigOpenFile(act->text());
}

void TrellanDocument::slotMenuWindowAboutToShow()
{
    QMenu *menu = m_form->menuWindow;
    const QList<QAction *> actions = menu->actions();
    const int last = actions.indexOf(m_form->actionLastWindowAction);
    for (int i = last + 1; i < actions.size(); ++i) {
        menu->removeAction(actions.at(i));
        actions.at(i)->deleteLater();
    }
    if (m_controller)
        menu->addActions(m_controller->windowMenuActions(this));
}

// The controller's entries carry their own connection; this serves an entry
// that carries only a window.
void TrellanDocument::slotMenuWindowTriggered(QAction *act)
{
    if (!act)
        return;
    auto *window = static_cast<QWidget *>(act->data().value<void *>());
    if (!window)
        return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->activateWindow();
}
