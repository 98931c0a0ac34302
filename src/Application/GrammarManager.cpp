/*
 * Keeps the list of installed grammars in step with their folder, fetches a catalogue of further
 * ones, installs downloads and decides whether a grammar's scripts may run. The single instance
 * belongs to the window's thread; file readings and ledger appends go to pool threads and report
 * back there. An installed file is listed after a quick header reading and taken out again if the
 * later whole reading fails. A download runs from downloadGrammar() through grammarFetched() and
 * installCheckedGrammar() to finishDownload(). The hooks near the top serve other threads and
 * reach the ledger under a lock.
 */
#include "Application/GrammarManager.h"

#include "Application/DownloadLedger.h"
#include "Application/DownloadNames.h"
#include "Application/FetchedFileStore.h"
#include "Application/GrammarExtensions.h"
#include "Application/ScriptConsent.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ThreadHandOff.h"
#include "Preferences/TrellanPreferences.h"

#include "gio.h"
#include "qogrammar.h"
#include "rc.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "structurewriter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

const char kSiteKey[] = "GrammarSite";
const char kSiteEnvironment[] = "TRELLAN_GRAMMAR_SITE";
const char kSuffix[] = ".grammar";

// Hands out the pointer itself by reference, so that instance() can set it and deleteInstance()
// clear it. Calls posted from pool threads read it to learn whether the library still lives,
// without creating one.
GrammarManager *&theInstance()
{
    static GrammarManager *manager = nullptr;
    return manager;
}

QString dataFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

bool isHttpsWithHost(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QString text(HSTRING string) { return string ? QOstrixString(string).text() : QString(); }

// Sets one text field of a format record through a core string of its own.
template <typename Record> RC setText(Record *record, RC (*setter)(Record *, HSTRING), const QString &value)
{
    // The core string is destroyed whether or not the setter succeeded. The caller gets the
    // setter's code; a failed release is only reported.
    HSTRING string = QOstrixString::createCoreString(value);
    if (!string)
        return RC_OUT_OF_MEMORY;
    RC rc = setter(record, string);
    if (StringDestroy(string))
        REPORT_DESTROY("format text", "StringDestroy");
    return rc;
}

QString sha256Of(const QString &path) { return ScriptConsent::fileSha256(path); }

QWidget *questionParent() { return QApplication::activeWindow(); }

// The ledger the hooks of scripts' mappers and grammar files ask, from any
// thread, while the library lives.
std::mutex gHooksLock;
std::shared_ptr<DownloadLedger> gHooksLedger;

// Returns a copy of the shared pointer taken under the lock: a hook at work on another thread
// keeps the ledger alive even if the library's destructor resets the global one meanwhile.
std::shared_ptr<DownloadLedger> hooksLedger()
{
    std::lock_guard<std::mutex> hold(gHooksLock);
    return gHooksLedger;
}

// The thread the library's appends are made on, in order (null without it).
QThreadPool *gRecorder = nullptr;

// An append asked for on the window's thread is made on the recorder's
// thread, after the answers and fetches asked for before it, and waited for
// while the window goes on drawing and serving its timers and queued calls
// (input waits meanwhile): another copy holding the ledger's lock delays the
// record, never the window.  Any other thread appends itself.
bool appendOffWindow(const std::function<bool(QString *)> &append, QString *reason)
{
    QCoreApplication *application = QCoreApplication::instance();
    // Only the window's thread reads gRecorder: it makes and ends the library.
    if (!application || QThread::currentThread() != application->thread() || !gRecorder)
        return append(reason);
    // The append writes to this local text on the recorder's thread, and the caller's reason is
    // set only on failure, so a recorded append leaves *reason as it was.
    QString why;
    const bool recorded = runOnPoolServingEvents([&append, &why] { return append(&why) ? 1 : 0; }, gRecorder,
                                                 QEventLoop::ExcludeUserInputEvents) != 0;
    if (!recorded)
        *reason = why;
    return recorded;
}

// Records a file about to be written from a grammar read from a download
// (the complete file open at the descriptor) as a download of its origin.
bool recordWritten(const std::shared_ptr<DownloadLedger> &ledger, const QString &path, HGRAMMAR grammar, int descriptor,
                   DownloadRecord *written, QString *reason)
{
    *written = DownloadRecord();
    const GrammarContents read = GrammarContents::of(grammar);
    const ScriptConsent consent(ledger);
    if (!consent.readable()) {
        // Whether it comes from a download cannot be told: only bytes that
        // hold no script go unrecorded.
        if (!ScriptConsent::descriptorHasScripts(descriptor))
            return true;
        *reason = QObject::tr("the record of downloads %1, so it cannot be told whether the grammar, which holds "
                              "scripts, comes from a download")
                      .arg(consent.problem());
        return false;
    }
    const std::optional<ScriptConsent::Download> download = consent.downloadOf(read);
    // Nothing to record for a grammar that comes from no download. *written stays empty, which
    // tells the later steps that there is no record to take back.
    if (!download)
        return true;
    // The key is that of the path the file will have, while hash and identity are taken from the
    // open descriptor, since the file is not yet in its place. An origin carried by the grammar
    // itself goes before the one in the ledger.
    DownloadLedger::Entry entry;
    entry.key = DownloadLedger::fileKey(path);
    entry.origin = read.origin.isEmpty() ? download->origin : read.origin;
    entry.sha256 = ScriptConsent::descriptorSha256(descriptor);
    entry.identity = FileIdentity::ofDescriptor(descriptor);
    // The user's answer for what was read is the answer for what is written.
    const bool agreed = !read.unknown && consent.agreed(read.sha256);
    QString why;
    // An empty key or hash skips the append and leaves "why" empty; the general message then
    // stands in for the missing reason.
    if (entry.key.isEmpty() || entry.sha256.isEmpty() ||
        !appendOffWindow(
            [&](QString *error) { return ledger->recordFetch(entry, agreed ? entry.sha256 : QString(), error); },
            &why)) {
        *reason = QObject::tr("it comes from a download, and %1")
                      .arg(why.isEmpty() ? QObject::tr("no record can be kept for that file") : why);
        return false;
    }
    // Key and hash together are what recordUnplaced() needs if the file does not reach its place
    // after all.
    written->key = entry.key;
    written->sha256 = entry.sha256;
    return true;
}

// exists() comes first because instance() would create a library just to ask; without one the
// answer is no. The last argument asks for a question even if these contents were declined before.
bool askOnGuiThread(QWidget *parent, const GrammarContents &contents)
{
    return GrammarManager::exists() && GrammarManager::instance()->scriptsMayRun(parent, contents, true);
}

bool sourceMayRun(const ScriptConsent &consent, const GrammarContents &contents);

// The policy of the mappers scripts make: as the window's, asked on the GUI
// thread, and refused where no question can be asked.

RC scriptingPolicy(void *, HGRAMMAR grammar, bool *allowed)
{
    *allowed = true;
    const std::shared_ptr<DownloadLedger> ledger = hooksLedger();
    if (!ledger)
        return RC_SUCCESS;
    const ScriptConsent consent(ledger);
    // The grammar, and each global script it holds: one refused withholds
    // the grammar's scripts.
    for (const GrammarContents &contents : ScriptConsent::sourcesOf(grammar))
        if (!sourceMayRun(consent, contents)) {
            *allowed = false;
            break;
        }
    return RC_SUCCESS;
}

// One source of a grammar's scripts.
bool sourceMayRun(const ScriptConsent &consent, const GrammarContents &contents)
{
    // The order of the tests matters. What needs no consent passes without a question; on the
    // window's thread the question is asked directly, because posting it and waiting there would
    // block the very thread that has to answer; any other thread can ask only while a
    // ScriptQuestions::Asking is current on it.
    if (!consent.needsConsent(contents))
        return true;
    QCoreApplication *application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        return askOnGuiThread(questionParent(), contents);
    ScriptQuestions::Asking *asking = ScriptQuestions::current();
    if (!asking || !application) {
        TRACE_ERROR("The scripts of the grammar '%s' did not run: it may come from a download, and no question can "
                    "be asked where a script mapped it",
                    contents.path.toUtf8().constData());
        return false;
    }
    // Path and hash together form the key, so the same file with changed contents is asked about
    // again, while a repeated mapping within one Asking reuses the answer.
    const QString key = contents.path + QLatin1Char('\n') + contents.sha256;
    const auto known = asking->answers.constFind(key);
    if (known != asking->answers.constEnd())
        return known.value();
    struct Answer {
        std::mutex lock;
        std::condition_variable given;
        bool answered = false;
        bool yes = false;
    };
    // Shared between the waiting thread and the posted call: when the wait is stopped early, the
    // call may still run later and needs somewhere valid to write its answer.
    auto answer = std::make_shared<Answer>();
    postCall(application, [answer, parent = asking->parent, contents] {
        const bool yes = askOnGuiThread(parent, contents);
        std::lock_guard<std::mutex> hold(answer->lock);
        answer->answered = true;
        answer->yes = yes;
        answer->given.notify_all();
    });
    std::unique_lock<std::mutex> hold(answer->lock);
    // The stop flag does not signal the condition variable, so the wait wakes every 50 ms to look
    // at it. The answered flag is tested as well, which covers spurious wake-ups and an answer
    // given before the wait began.
    while (!answer->answered && !(asking->stop && asking->stop->load()))
        answer->given.wait_for(hold, std::chrono::milliseconds(50));
    // A stop without an answer counts as no, and that no is kept for the rest of this Asking.
    const bool allowed = answer->answered && answer->yes;
    asking->answers.insert(key, allowed);
    return allowed;
}

// Written from a download: recorded as one before it takes the file's place.
thread_local DownloadRecord tWrittenGrammar;

RC grammarPlacing(void *, HGRAMMAR grammar, int descriptor, const char *target)
{
    // Cleared first, so that grammarNotPlaced() cannot take back the record of an earlier file
    // when this one records nothing. The variable is per thread: both hooks of one write have to
    // run on the same thread.
    tWrittenGrammar = DownloadRecord();
    const std::shared_ptr<DownloadLedger> ledger = hooksLedger();
    QString reason;
    if (!ledger || recordWritten(ledger, QFile::decodeName(target), grammar, descriptor, &tWrittenGrammar, &reason))
        return RC_SUCCESS;
    TRACE_ERROR("The grammar was not written to '%s': %s", target, reason.toUtf8().constData());
    return RC_FILE_WRITE;
}

void grammarNotPlaced(void *, HGRAMMAR, const char *target)
{
    const std::shared_ptr<DownloadLedger> ledger = hooksLedger();
    QString reason;
    // A local copy is needed because the append may run on the recorder's thread, where the
    // thread-local variable is a different one and holds nothing of this write.
    const DownloadRecord written = tWrittenGrammar;
    if (ledger && !written.key.isEmpty() &&
        !appendOffWindow([&](QString *error) { return ledger->recordUnplaced(written.key, written.sha256, error); },
                         &reason))
        TRACE_ERROR("The record of '%s' stays that of the grammar not written: %s", target,
                    reason.toUtf8().constData());
    tWrittenGrammar = DownloadRecord();
}

} // namespace

GrammarManager *GrammarManager::instance()
{
    if (!theInstance()) {
        theInstance() = new GrammarManager;
        // Read once the library is there: the window serves its events
        // meanwhile, and whatever asks for the library then finds this one.
        theInstance()->loadInstalledGrammars();
    }
    return theInstance();
}

bool GrammarManager::exists() { return theInstance() != nullptr; }

GrammarMgr *GrammarManager::grammarMgr() { return instance()->m_grammarMgr; }

void GrammarManager::deleteInstance()
{
    delete theInstance();
    theInstance() = nullptr;
}

// The folder is created on demand at each call. If that fails the error is only traced, and the
// returned QDir names a folder that does not exist, so callers have to cope with an empty listing
// or a refused path.
QDir GrammarManager::grammarsFolder()
{
    QDir folder(dataFolder() + QStringLiteral("/Grammars"));
    if (!folder.exists() && !QDir().mkpath(folder.absolutePath()))
        TRACE_ERROR("Error creating the grammar folder '%s'", folder.absolutePath().toUtf8().constData());
    return folder;
}

// The environment variable counts only as a valid https address with a host; unset or anything
// else falls through to the built-in site.
QUrl GrammarManager::defaultGrammarSite()
{
    const QUrl fromEnvironment(QString::fromUtf8(qgetenv(kSiteEnvironment)));
    if (isHttpsWithHost(fromEnvironment))
        return fromEnvironment;
    return QUrl(QStringLiteral("https://grammars.ostrix.example"));
}

// The stored preference goes before the default. It is checked at each reading, so a value that is
// not https is traced and passed over but stays in the settings.
QUrl GrammarManager::grammarSite()
{
    const QVariant stored = TrellanPreferences::instance()->settings()->value(QLatin1String(kSiteKey));
    if (stored.isValid()) {
        const QUrl site(stored.toString());
        if (isHttpsWithHost(site))
            return site;
        TRACE_ERROR("The grammar site '%s' is no https address; the default is used",
                    stored.toString().toUtf8().constData());
    }
    return defaultGrammarSite();
}

// An empty address removes the key and so brings the default back. Other values are stored
// unchecked; grammarSite() judges them when it reads them.
void GrammarManager::setGrammarSite(const QUrl &site)
{
    QSettings *settings = TrellanPreferences::instance()->settings();
    if (site.isEmpty())
        settings->remove(QLatin1String(kSiteKey));
    else
        settings->setValue(QLatin1String(kSiteKey), site.toString());
}

QString GrammarManager::downloadsRecordPath() { return dataFolder() + QStringLiteral("/Downloads.ledger"); }

QString GrammarManager::legacyDownloadsRecordPath() { return dataFolder() + QStringLiteral("/DownloadedGrammars.ini"); }

// Empty means that downloads may go ahead. While the ledger cannot be read a new download could
// not be recorded, so downloadGrammar() ends with this text instead of starting a transfer.
QString GrammarManager::downloadsRefusal() const
{
    const std::shared_ptr<const DownloadLedger::State> state = m_ledger->state();
    return state->readable ? QString()
                           : tr("nothing is downloaded while the record of downloads %1 (it needs to be readable, "
                                "or moved away)")
                                 .arg(state->problem);
}

GrammarManager::GrammarManager()
{
    m_grammarOptions.httpsOnly = true;
    m_grammarOptions.sameOriginRedirects = true;
    m_grammarOptions.maximumSize = 16 * 1024 * 1024;
    // Copied after the https and same-origin rules are set, so the catalogue keeps both; it
    // differs in the size limit, 4 MiB instead of 16, and in how a failure is traced.
    m_catalogueOptions = m_grammarOptions;
    m_catalogueOptions.maximumSize = 4 * 1024 * 1024;
    // Offline the catalogue is only missing: nothing went wrong in Trellan.
    m_catalogueOptions.failureIsWarning = true;
    m_recorder = new QThreadPool;
    // With a single thread the appends run one after another in the order they were queued, so a
    // withdrawal given after a consent is also recorded after it. The negative expiry keeps that
    // thread from ending while idle.
    m_recorder->setMaxThreadCount(1);
    m_recorder->setExpiryTimeout(-1);
    gRecorder = m_recorder;
    m_ledger = std::make_shared<DownloadLedger>(downloadsRecordPath(), legacyDownloadsRecordPath(),
                                                grammarsFolder().absolutePath());
    // A long ledger is read once, on the recorder's thread, before the
    // first decision needs it; later decisions read only what was appended.
    runOnPool([ledger = m_ledger] { ledger->state(); }, m_recorder);
    {
        std::lock_guard<std::mutex> hold(gHooksLock);
        gHooksLedger = m_ledger;
    }
    // Installed after gHooksLedger is set: without a ledger scriptingPolicy() allows the scripts
    // and grammarPlacing() records nothing. The hooks get no user pointer and find the ledger
    // through that global.
    StructureMapperSetScriptingPolicy(&scriptingPolicy, nullptr);
    const GRAMMAR_FILE_PLACING placing = {&grammarPlacing, &grammarNotPlaced, nullptr};
    GrammarFilesSetPlacing(&placing);

    // An early return from here on leaves the later members unset. That is why
    // loadInstalledGrammars() tests m_installedFormats and checkInstalledGrammars() tests
    // m_checking before using them.
    RC rc = GrammarMgrCreate(&m_grammarMgr);
    if (rc) {
        REPORT_RC(rc);
        m_grammarMgr = nullptr;
        return;
    }
    const QDir folder = grammarsFolder();
    HSTRING coreFolder = QOstrixString::createCoreString(folder.absolutePath());
    rc = coreFolder ? GrammarMgrSetGrammarFolder(m_grammarMgr, coreFolder) : RC(RC_OUT_OF_MEMORY);
    if (coreFolder && StringDestroy(coreFolder))
        REPORT_DESTROY("grammar folder", "StringDestroy");
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    m_checking = new QFutureWatcher<QList<InstalledGrammar>>(this);
    connect(m_checking, &QFutureWatcherBase::finished, this, &GrammarManager::installedGrammarsRead);
    // Safe to start inside the constructor because the download manager calls back later from the
    // event loop, when the object is complete.
    requestCatalogue();
    rc = FormatsListCreate(&m_installedFormats);
    if (rc) {
        REPORT_RC(rc);
        m_installedFormats = nullptr;
        return;
    }
    // Grammars copied into or removed from the folder show without a restart.
    m_folderWatch = new FolderWatch(this);
    connect(m_folderWatch, &FolderWatch::changed, this, &GrammarManager::loadInstalledGrammars);
    m_folderWatch->watch(folder.absolutePath());
}

GrammarManager::~GrammarManager()
{
    // Answers still being recorded are kept, unless another copy holds the
    // ledger past any reasonable wait (then the thread is left to end).
    gRecorder = nullptr;
    if (m_recorder->waitForDone(DownloadLedger::kLockWaitMs + 2000))
        delete m_recorder;
    // The hooks are taken out before the ledger's global pointer is reset, so that new mappers and
    // writers no longer reach functions that depend on it.
    StructureMapperSetScriptingPolicy(nullptr, nullptr);
    GrammarFilesSetPlacing(nullptr);
    {
        std::lock_guard<std::mutex> hold(gHooksLock);
        gHooksLedger.reset();
    }
    // The check reads its own copy of the file list, but its watcher is a child of this object, so
    // the reading is waited out before the watcher goes.
    if (m_checking)
        m_checking->waitForFinished();
    if (m_remoteFormats && FormatsListDestroy(m_remoteFormats))
        REPORT_DESTROY("remote formats", "FormatsListDestroy");
    if (m_installedFormats && FormatsListDestroy(m_installedFormats))
        REPORT_DESTROY("installed formats", "FormatsListDestroy");
    // Each grammar the registry holds holds the registry: let go of them,
    // or neither ever goes.  One still in use keeps the registry meanwhile.
    int32_t registered = 0;
    // The count is asked anew each round and the last entry taken: with three registered, index 2,
    // then 1, then 0. A failed step would leave the count as it is, so the loop has to break there
    // or it would never end.
    while (m_grammarMgr && GrammarMgrQueryGrammarCount(m_grammarMgr, &registered) == RC_SUCCESS && registered > 0) {
        HGRAMMAR grammar = nullptr;
        if (GrammarMgrQueryGrammarByIndex(m_grammarMgr, registered - 1, &grammar) != RC_SUCCESS ||
            GrammarMgrUnregisterGrammar(m_grammarMgr, nullptr, grammar) != RC_SUCCESS) {
            REPORT_DESTROY("registered grammar", "GrammarMgrUnregisterGrammar");
            break;
        }
    }
    if (m_grammarMgr && GrammarMgrDestroy(m_grammarMgr))
        REPORT_DESTROY("grammar registry", "GrammarMgrDestroy");
}

namespace {

// Only the header: name, type identifier and extensions.  The grammar is not
// kept, nor registered.  Any thread.
bool readHeader(const QString &path, InstalledGrammar *grammar)
{
    HGRAMMAR read = nullptr;
    RC rc = GrammarCreate(&read, nullptr);
    if (rc) {
        REPORT_RC(rc);
        return false;
    }
    QOstrixString corePath(path);
    HSTRING name = nullptr, uti = nullptr, extensions = nullptr;
    rc = corePath.coreString() ? GrammarReadFromFile(read, nullptr, corePath.coreString(), nullptr, nullptr, true)
                               : RC(RC_OUT_OF_MEMORY);
    if (!rc)
        rc = GrammarQueryName(read, &name);
    if (!rc)
        rc = GrammarQueryUTI(read, &uti);
    if (!rc)
        rc = GrammarQueryFileExtension(read, &extensions);
    // A file that is no XML at all ends a header-only reading without a
    // failure: a grammar without a name is not listed (nor could it be shown).
    if (!rc && text(name).isEmpty())
        rc = RC_INVALID_FORMAT;
    // The texts are copied into QStrings before the grammar they were queried from is destroyed
    // below. On failure *grammar is left untouched.
    if (!rc) {
        const QFileInfo info(path);
        // The absolute path matches the keys loadInstalledGrammars() builds from the folder
        // listing. With modification time and size it is what sameFile() compares.
        grammar->path = info.absoluteFilePath();
        grammar->name = text(name);
        grammar->uti = text(uti);
        grammar->extensions = text(extensions);
        grammar->modified = info.lastModified();
        grammar->size = info.size();
    }
    if (GrammarDestroy(read))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    return rc == 0;
}

} // namespace

namespace {

// Whether the file reads whole as a grammar (the reading the grammar's
// document does when it opens it); noVerdict when it cannot be tried.
bool readsWhole(const QString &path, bool noVerdict = true)
{
    HGRAMMAR read = nullptr;
    // Without a grammar object the file cannot be tried at all, and the caller decides what that
    // means: the check of installed files uses the default, true, and the checks of downloads pass
    // false.
    if (GrammarCreate(&read, nullptr))
        return noVerdict; // an installed file stays listed
    QOstrixString corePath(path);
    const RC rc = corePath.coreString()
                      ? GrammarReadFromFile(read, nullptr, corePath.coreString(), nullptr, nullptr, false)
                      : RC(RC_SUCCESS);
    if (GrammarDestroy(read))
        REPORT_DESTROY("grammar", "GrammarDestroy");
    return rc == RC_SUCCESS;
}

// Equal path, time and size stand for unchanged contents, which spares a hash of each file. A
// default-made entry has an empty path and so matches no listed file; the lookups with value()
// rely on that for missing keys.
bool sameFile(const InstalledGrammar &a, const InstalledGrammar &b)
{
    return a.path == b.path && a.modified == b.modified && a.size == b.size;
}

} // namespace

// A file found damaged is skipped at later looks at the folder until its time or size changes; a
// repaired file is then read again like a new one.
bool GrammarManager::isKnownDamaged(const QFileInfo &file) const
{
    const auto it = m_damaged.find(file.absoluteFilePath());
    return it != m_damaged.end() && it->modified == file.lastModified() && it->size == file.size();
}

// True once no check is running and each listed file was read whole in its present version. A file
// changed since its check makes this false again, because sameFile() compares time and size.
bool GrammarManager::installedGrammarsChecked() const
{
    if (m_checking && m_checking->isRunning())
        return false;
    for (const InstalledGrammar &installed : m_installed)
        if (!m_readWhole.contains(installed.path) || !sameFile(m_readWhole.value(installed.path), installed))
            return false;
    return true;
}

void GrammarManager::checkInstalledGrammars()
{
    if (!m_checking)
        return;
    // There is one watcher and one batch, m_checked. A request during a run is only noted, and
    // installedGrammarsRead() starts the next run once the batch is settled; replacing the future
    // now would mix up the results of the two.
    if (m_checking->isRunning()) {
        m_checkAgain = true;
        return;
    }
    m_checked.clear();
    // Files already read whole in this version are left out, so a change to one file costs one
    // reading and not a reading of the entire folder.
    for (const InstalledGrammar &installed : qAsConst(m_installed))
        if (!sameFile(m_readWhole.value(installed.path), installed))
            m_checked << installed;
    if (m_checked.isEmpty())
        return;
    // The thread works on its own copy, since m_installed and m_checked may change on the window's
    // thread in the meantime.
    const QList<InstalledGrammar> files = m_checked;
    m_checking->setFuture(QtConcurrent::run([files] {
        QList<InstalledGrammar> damaged;
        for (const InstalledGrammar &file : files)
            if (!readsWhole(file.path))
                damaged << file;
        return damaged;
    }));
}

void GrammarManager::installedGrammarsRead()
{
    const QList<InstalledGrammar> damaged = m_checking->result();
    // What was in the batch and is not among the damaged was read whole. It is noted in the
    // version that was checked, so a file replaced during the check does not inherit the verdict.
    for (const InstalledGrammar &file : qAsConst(m_checked)) {
        bool whole = true;
        for (const InstalledGrammar &bad : damaged)
            whole = whole && !sameFile(bad, file);
        if (whole)
            m_readWhole.insert(file.path, file);
    }
    bool changed = false;
    for (const InstalledGrammar &bad : damaged) {
        TRACE_ERROR("The installed grammar '%s' cannot be read: it is not offered", bad.path.toUtf8().constData());
        m_damaged.insert(bad.path, bad);
        // Runs backwards because removeAt() shifts the entries behind the removed one. An entry
        // that has been reread since the check began differs in time or size and stays.
        for (int i = m_installed.size() - 1; i >= 0; --i)
            if (sameFile(m_installed.at(i), bad)) {
                m_installed.removeAt(i);
                changed = true;
            }
    }
    m_checked.clear();
    // The formats list is rebuilt before the signal, so that receivers find both lists in
    // agreement. Without a removal nothing is announced.
    if (changed) {
        rebuildInstalledFormats();
        emit installedGrammarsChanged();
    }
    if (m_checkAgain) {
        m_checkAgain = false;
        checkInstalledGrammars();
    }
}

bool GrammarManager::addGrammarFile(const QString &path)
{
    InstalledGrammar grammar;
    // Read on another thread: a file of a few MB takes a moment, and the
    // window goes on drawing meanwhile.
    if (!runOnPoolServingEvents([&] { return readHeader(path, &grammar) ? 1 : 0; }, nullptr,
                                QEventLoop::ExcludeUserInputEvents))
        return false; // not a grammar: left out without a message
    bool replaced = false;
    // A known path is replaced where it stands instead of being appended. Its position counts,
    // because installedGrammarPath() returns the first match.
    for (InstalledGrammar &installed : m_installed)
        if (installed.path == grammar.path) {
            installed = grammar;
            replaced = true;
        }
    if (!replaced)
        m_installed.append(grammar);
    // A look at the folder under way is made again, with this one.
    if (m_scanning)
        m_scanAgain = true;
    // Needed before the signal, as in the other places that change m_installed; the whole reading
    // follows afterwards, so a damaged file can be listed for a short while.
    rebuildInstalledFormats();
    emit installedGrammarsChanged();
    checkInstalledGrammars();
    return true;
}

void GrammarManager::loadInstalledGrammars()
{
    if (!m_installedFormats)
        return;
    // Called again while the headers are read (from the folder's watch, as
    // the window serves its events): looked at once more when they are.
    if (m_scanning) {
        // Starting a second scan inside the first would let the two overwrite each other's list,
        // so the request is only noted for the loop below.
        m_scanAgain = true;
        return;
    }
    do {
        m_scanAgain = false;
        const QDir folder = grammarsFolder();
        const QFileInfoList files = folder.entryInfoList(
            {QStringLiteral("*.grammar")}, QDir::Files | QDir::Readable | QDir::CaseSensitive, QDir::Name);
        // Holds the files not yet accounted for: each listed grammar takes its own out, and what
        // remains after that loop is new to the list.
        QHash<QString, QFileInfo> present;
        for (const QFileInfo &file : files)
            present.insert(file.absoluteFilePath(), file);
        bool changed = false;
        QList<InstalledGrammar> kept;
        // What is read: the changed files in the list's order, then the new ones by name.
        QStringList reread, added;
        for (const InstalledGrammar &installed : qAsConst(m_installed)) {
            auto it = present.find(installed.path);
            if (it == present.end()) {
                changed = true; // removed
                continue;
            }
            // Unchanged by time and size: the entry is kept without opening the file.
            if (it->lastModified() == installed.modified && it->size() == installed.size) {
                kept.append(installed);
            } else {
                reread << installed.path;
                changed = true;
            }
            present.erase(it);
        }
        // Goes through the listing and not the hash, because the listing is sorted by name and a
        // QHash has no useful order.
        for (const QFileInfo &file : files)
            if (present.contains(file.absoluteFilePath()) && !isKnownDamaged(file))
                added << file.absoluteFilePath();
        if (!reread.isEmpty() || !added.isEmpty()) {
            // Read on another thread: the window goes on drawing meanwhile
            // (input waits), however many and long the files.
            QList<InstalledGrammar> read;
            // Set around the call that serves events: the folder's watch or addGrammarFile() can
            // run inside it, and both look at this flag.
            m_scanning = true;
            runOnPoolServingEvents(
                [&] {
                    for (const QStringList *paths : {&reread, &added})
                        for (const QString &path : *paths) {
                            InstalledGrammar grammar;
                            if (readHeader(path, &grammar))
                                read.append(grammar);
                        }
                    return 0;
                },
                nullptr, QEventLoop::ExcludeUserInputEvents);
            m_scanning = false;
            // Files read now go behind the untouched ones: from A, B, C with B changed and D new
            // comes A, C, B, D. A new file whose header cannot be read is not in this list and so
            // causes no change by itself.
            for (const InstalledGrammar &grammar : qAsConst(read)) {
                kept.append(grammar);
                changed = changed || !reread.contains(grammar.path);
            }
        }
        // In a do-while loop "continue" goes to the condition, which is true here. The list
        // gathered so far is dropped, as it would overwrite an entry that addGrammarFile() put
        // into m_installed during the reading.
        if (m_scanAgain)
            continue; // the folder changed meanwhile (or a file was added): looked at anew
        if (!changed)
            return;
        m_installed = kept;
        rebuildInstalledFormats();
        emit installedGrammarsChanged();
        checkInstalledGrammars();
    } while (m_scanAgain);
}

void GrammarManager::rebuildInstalledFormats()
{
    // The new list is built beside the old one, which stays in use if not even an empty list can
    // be made.
    FormatsList *list = nullptr;
    RC rc = FormatsListCreate(&list);
    if (rc) {
        REPORT_RC(rc);
        return;
    }
    for (const InstalledGrammar &installed : qAsConst(m_installed)) {
        Format *format = nullptr;
        FormatName *name = nullptr;
        FormatType *type = nullptr;
        FormatGrammar *grammar = nullptr;
        rc = FormatCreate(&format);
        // Each step runs only while rc is zero, so the first failure passes through the rest of
        // the chain untouched and its code is the one reported.
        if (!rc && (rc = FormatNameCreate(&name)) == 0)
            rc = setText(name, FormatNameSetLongName, installed.name);
        if (!rc && (rc = FormatGrammarCreate(&grammar)) == 0)
            rc = setText(grammar, FormatGrammarSetUrl, installed.path);
        if (!rc && (rc = FormatTypeCreate(&type)) == 0) {
            if (!installed.uti.isEmpty())
                rc = setText(type, FormatTypeSetUTI, installed.uti);
            if (!rc && !installed.extensions.isEmpty())
                rc = setText(type, FormatTypeAddExtensions, installed.extensions);
        }
        // Each add takes its entry over: what was added is not released here.
        if (!rc && (rc = FormatAddName(format, name)) == 0)
            name = nullptr;
        if (!rc && (rc = FormatAddType(format, type)) == 0)
            type = nullptr;
        if (!rc && (rc = FormatAddGrammar(format, grammar)) == 0)
            grammar = nullptr;
        if (!rc && (rc = FormatsListAddFormat(list, format)) == 0)
            format = nullptr;
        // Whatever is still non-null was not handed over and is released here. On success all four
        // pointers are null by now, and the four tests do nothing.
        if (name)
            FormatNameDestroyCallback(name);
        if (type)
            FormatTypeDestroyCallback(type);
        if (grammar)
            FormatGrammarDestroyCallback(grammar);
        if (format)
            FormatDestroy(format);
        // A failure ends the loop, and the list takes over with the formats added up to then.
        if (rc) {
            REPORT_RC(rc);
            break;
        }
    }
    // The old list goes only now that its successor is ready. Pointers to formats of the old list
    // are no longer valid after this.
    if (m_installedFormats && FormatsListDestroy(m_installedFormats))
        REPORT_DESTROY("installed formats", "FormatsListDestroy");
    m_installedFormats = list;
}

// The first match in the list's order wins. The extensions are passed as one text, so a file name
// without an extension finds a grammar that lists an empty part, such as "bin,".
QString GrammarManager::installedGrammarPath(const QString &extension) const
{
    for (const InstalledGrammar &installed : m_installed)
        if (GrammarExtensions::matches(extension, installed.extensions))
            return installed.path;
    return QString();
}

// Returns the address of the first grammar of the first format that lists the extension, or an
// empty string. An empty extension is turned away at once: unlike installed grammars, a formats
// list is never searched for files without one.
QString GrammarManager::findGrammarForExtension(FormatsList *list, const QString &extension)
{
    if (!list || extension.isEmpty())
        return QString();
    int32_t formats = 0;
    RC rc = FormatsListQueryFormatCount(list, &formats);
    for (int32_t f = 0; !rc && f < formats; ++f) {
        Format *format = nullptr;
        int32_t types = 0;
        if ((rc = FormatsListQueryFormatByIndex(list, f, &format)) != 0 ||
            (rc = FormatQueryTypeCount(format, &types)) != 0)
            break;
        bool listed = false;
        for (int32_t t = 0; !rc && !listed && t < types; ++t) {
            FormatType *type = nullptr;
            int32_t count = 0;
            if ((rc = FormatQueryTypeByIndex(format, t, &type)) != 0 ||
                (rc = FormatTypeQueryExtensionCount(type, &count)) != 0)
                break;
            for (int32_t e = 0; !rc && !listed && e < count; ++e) {
                HSTRING listedExtension = nullptr;
                // The listed extension is wrapped in a list to pick the overload that compares it
                // as it stands; the text overload would split it and drop a leading dot.
                if ((rc = FormatTypeQueryExtensionByIndex(type, e, &listedExtension)) == 0)
                    listed = GrammarExtensions::matches(extension, QStringList{text(listedExtension)});
            }
        }
        // With an error, "continue" reaches the loop's condition, where !rc ends the loop, and the
        // error is reported below.
        if (rc || !listed)
            continue;
        int32_t grammars = 0;
        // A format that lists the extension but has no grammar ends the search with an empty
        // result. That is no error: rc is zero and nothing is reported.
        if ((rc = FormatQueryGrammarCount(format, &grammars)) != 0 || grammars == 0)
            break; // the first format listing it decides
        FormatGrammar *grammar = nullptr;
        HSTRING url = nullptr;
        if ((rc = FormatQueryGrammarByIndex(format, 0, &grammar)) == 0 &&
            (rc = FormatGrammarQueryUrl(grammar, &url)) == 0)
            return text(url);
    }
    if (rc)
        REPORT_RC(rc);
    return QString();
}

QUrl GrammarManager::remoteGrammarUrl(const QString &extension) const
{
    const QString url = findGrammarForExtension(m_remoteFormats, extension);
    return url.isEmpty() ? QUrl() : m_catalogueUrl.resolved(QUrl(url));
}

QList<CatalogueGrammar> GrammarManager::catalogueGrammars() const
{
    QList<CatalogueGrammar> grammars;
    if (!m_remoteFormats)
        return grammars;
    int32_t formats = 0;
    RC rc = FormatsListQueryFormatCount(m_remoteFormats, &formats);
    for (int32_t f = 0; !rc && f < formats; ++f) {
        Format *format = nullptr;
        int32_t names = 0, grammarCount = 0, types = 0;
        if ((rc = FormatsListQueryFormatByIndex(m_remoteFormats, f, &format)) != 0 ||
            (rc = FormatQueryNameCount(format, &names)) != 0 ||
            (rc = FormatQueryGrammarCount(format, &grammarCount)) != 0 ||
            (rc = FormatQueryTypeCount(format, &types)) != 0)
            break;
        // Tested before the queries by index below, which ask for entry 0 of both names and
        // grammars. The first of each is the one offered.
        if (names == 0 || grammarCount == 0)
            continue; // nothing to offer
        FormatName *name = nullptr;
        FormatGrammar *grammar = nullptr;
        HSTRING longName = nullptr, url = nullptr;
        if ((rc = FormatQueryNameByIndex(format, 0, &name)) != 0 ||
            (rc = FormatNameQueryLongName(name, &longName)) != 0 ||
            (rc = FormatQueryGrammarByIndex(format, 0, &grammar)) != 0 ||
            (rc = FormatGrammarQueryUrl(grammar, &url)) != 0)
            break;
        CatalogueGrammar entry;
        entry.name = text(longName);
        entry.url = m_catalogueUrl.resolved(QUrl(text(url)));
        // An error among the types ends this loop and, through rc, the outer one too; the entry is
        // still appended with the extensions gathered so far, and the error reported once at the
        // end.
        for (int32_t t = 0; !rc && t < types; ++t) {
            FormatType *type = nullptr;
            int32_t count = 0;
            if ((rc = FormatQueryTypeByIndex(format, t, &type)) != 0 ||
                (rc = FormatTypeQueryExtensionCount(type, &count)) != 0)
                break;
            for (int32_t e = 0; !rc && e < count; ++e) {
                HSTRING extension = nullptr;
                if ((rc = FormatTypeQueryExtensionByIndex(type, e, &extension)) == 0)
                    entry.extensions << text(extension);
            }
        }
        grammars.append(entry);
    }
    if (rc)
        REPORT_RC(rc);
    return grammars;
}

void GrammarManager::fillGrammarDownloadMenu(QMenu *menu)
{
    menu->clear();
    const QList<CatalogueGrammar> offers = catalogueGrammars();
    for (const CatalogueGrammar &offered : offers) {
        // Installed is judged by the grammar's name and not by its file name or contents, so a
        // newer version under the same name is not offered.
        bool installed = false;
        for (const InstalledGrammar &grammar : qAsConst(m_installed))
            installed = installed || grammar.name == offered.name;
        if (installed || offered.name.isEmpty())
            continue;
        // Owned by the menu: clearing the menu deletes it.
        auto *action = new GrammarDownloadAction(menu);
        action->setUrl(offered.url);
        action->setText(offered.name);
        connect(action, &GrammarDownloadAction::downloadGrammar, this, &GrammarManager::downloadGrammarSlot);
        menu->addAction(action);
    }
    // An empty menu would tell the user nothing, so a disabled entry gives the reason.
    if (menu->isEmpty())
        menu->addAction(noDownloadsReason())->setEnabled(false);
}

QString GrammarManager::noDownloadsReason() const
{
    const QString site = grammarSite().toDisplayString();
    // The order of the tests matters: a recorded failure is named before the state "being
    // fetched", and a catalogue that is empty before the last case, in which there are offers but
    // all of them are taken for installed.
    if (!m_catalogueError.isEmpty())
        return tr("No grammars to download: the grammar catalogue of %1 could not be fetched (%2)")
            .arg(site, m_catalogueError);
    if (!catalogueArrived())
        return tr("No grammars to download yet: the grammar catalogue of %1 is being fetched").arg(site);
    if (catalogueGrammars().isEmpty())
        return tr("No grammars to download: the grammar catalogue of %1 offers none").arg(site);
    return tr("No grammars to download: every grammar the catalogue of %1 offers is installed").arg(site);
}

void GrammarManager::requestCatalogue()
{
    const QUrl site = grammarSite();
    QUrl catalogue = site;
    QString path = site.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    catalogue.setPath(path + QStringLiteral("formats.xml"));
    // Holds the requested address until catalogueRead() replaces it by the one the catalogue
    // really came from.
    m_catalogueUrl = catalogue;
    m_catalogueError.clear();
    // A failed catalogue is only missing for this run; the Download menu says why.
    DownloadManager::instance()->download(
        catalogue, this,
        [](QObject *context, const DownloadResult &result) {
            static_cast<GrammarManager *>(context)->catalogueDownloaded(result);
        },
        [](QObject *context, const DownloadResult &result) {
            static_cast<GrammarManager *>(context)->m_catalogueError = result.errorString;
        },
        m_catalogueOptions);
}

void GrammarManager::catalogueDownloaded(const DownloadResult &result)
{
    // Opened here (the body goes when this returns), read on another thread.
    Gio *stream = nullptr;
    RC rc = GioCreateFile(&stream);
    if (!rc)
        rc = GioOpenFile(stream, GIO_MODE_READ, result.bodyPath.toUtf8().constData());
    // The stream may be null or made but not opened, so it is destroyed only if it exists. The
    // reason is stored for the Download menu, and no message box is shown.
    if (rc) {
        REPORT_RC(rc);
        if (stream && GioDestroy(stream))
            REPORT_DESTROY("catalogue stream", "GioDestroy");
        m_catalogueError = tr("it is no catalogue that can be read");
        return;
    }
    const QUrl url = result.finalUrl;
    // From here the task owns the open stream and destroys it after reading. Path and result are
    // not passed on, because they are valid only during the callback; the final address is copied
    // for that reason.
    runOnPool([stream, url] {
        FormatsList *list = nullptr;
        const RC read = FormatsListReadFromGio(&list, stream, nullptr);
        if (GioDestroy(stream))
            REPORT_DESTROY("catalogue stream", "GioDestroy");
        if (read) {
            REPORT_RC(read);
            if (list)
                FormatsListDestroy(list); // half a catalogue is no catalogue
            list = nullptr;
        }
        QCoreApplication *application = QCoreApplication::instance();
        // Without an application there is no event loop to post to, and the list has to be
        // released here.
        if (!application) {
            if (list)
                FormatsListDestroy(list);
            return;
        }
        // Ownership of the list travels with the posted call: it ends either in catalogueRead() or
        // in FormatsListDestroy(). The library is looked up when the call runs rather than
        // captured, because it may have been deleted in the meantime.
        postCall(application, [list, url] {
            GrammarManager *library = theInstance();
            if (!library) {
                if (list && FormatsListDestroy(list))
                    REPORT_DESTROY("remote formats", "FormatsListDestroy");
                return;
            }
            library->catalogueRead(list, url);
        });
    });
}

// Takes over the list. Null stands for a failed reading: the error is noted, and a list read
// earlier stays in place with its address.
void GrammarManager::catalogueRead(FormatsList *list, const QUrl &url)
{
    if (!list) {
        m_catalogueError = tr("it is no catalogue that can be read");
        return;
    }
    if (m_remoteFormats && FormatsListDestroy(m_remoteFormats))
        REPORT_DESTROY("remote formats", "FormatsListDestroy");
    m_remoteFormats = list;
    // The address after redirects, set together with the list, since the relative addresses in
    // that list belong to it.
    m_catalogueUrl = url;
    emit catalogueChanged();
}

void GrammarManager::downloadGrammarSlot(QUrl &grammarUrl) { downloadGrammar(grammarUrl); }

bool GrammarManager::confirmForeignSite(const QUrl &url) const
{
    // No is the default button, so pressing Enter does not start the download.
    const QMessageBox::StandardButton answer =
        QMessageBox::question(questionParent(), tr("Download grammar from another site?"),
                              tr("The grammar '%1' is not on the grammar site %2. Grammars can contain scripts.\n\n"
                                 "Download it anyway?")
                                  .arg(url.toDisplayString(), grammarSite().toDisplayString()),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void GrammarManager::downloadGrammar(const QUrl &url, DownloadFinished finished)
{
    // The check is by exact address. A joining requester is not asked anything again and shares
    // the outcome of the first request, a refusal included.
    if (m_waiting.contains(url)) {
        // Under way already: one transfer, every requester told.
        m_waiting[url].append(finished);
        return;
    }
    // Entered before the checks, for two reasons: finishDownload() finds the requesters here even
    // when the request is refused at once, and a second request that arrives while the question
    // below is open joins this one instead of opening another.
    m_waiting.insert(url, QList<DownloadFinished>{finished});
    QString reason;
    const QString fileName = DownloadNames::safeFileName(url, QLatin1String(kSuffix), &reason);
    if (!isHttpsWithHost(url)) {
        finishDownload(url, false, tr("grammars are downloaded over https only"));
        return;
    }
    if (fileName.isEmpty()) {
        finishDownload(url, false, reason);
        return;
    }
    // Asked before the question about a foreign site, so that the user does not confirm a download
    // that could not start anyway.
    const QString refusal = downloadsRefusal();
    if (!refusal.isEmpty()) {
        finishDownload(url, false, refusal);
        return;
    }
    if (!DownloadNames::sameOrigin(url, grammarSite()) && !confirmForeignSite(url)) {
        finishDownload(url, false, tr("the grammar is not on the grammar site and its download was not confirmed"));
        return;
    }
    DownloadOptions options = m_grammarOptions;
    const bool started = DownloadManager::instance()->download(
        url, this,
        [fileName](QObject *context, const DownloadResult &result) {
            static_cast<GrammarManager *>(context)->grammarFetched(result, fileName);
        },
        [](QObject *context, const DownloadResult &result) {
            static_cast<GrammarManager *>(context)->finishDownload(result.url, false, result.errorString);
        },
        options);
    // False means that a transfer of this address runs for somebody else. No callback will come to
    // this request, so it has to be ended here or its requesters would wait for ever.
    if (!started)
        finishDownload(url, false, tr("the same address is being downloaded for another purpose"));
}

void GrammarManager::grammarFetched(const DownloadResult &result, const QString &fileName)
{
    // Whether it reads as a grammar is a reading of the whole file, not the
    // window thread's to wait for.  The body goes when this returns: a name
    // of its own beside it keeps it (the same file) until it is installed.
    const QString kept = result.bodyPath + QStringLiteral(".checked");
    // link() fails if the name exists, so a leftover of an earlier run is removed first.
    QFile::remove(kept);
    // A hard link costs no copying and keeps the bytes when the first name is removed; where the
    // file system refuses one, a real copy is made.
    if (::link(QFile::encodeName(result.bodyPath).constData(), QFile::encodeName(kept).constData()) != 0 &&
        !QFile::copy(result.bodyPath, kept)) {
        finishDownload(result.url, false, tr("the downloaded file is not a readable grammar"));
        return;
    }
    auto *checking = new QFutureWatcher<bool>(this);
    const QUrl url = result.url;
    // The lambda holds copies, because the result and the file name passed in are gone by the time
    // the reading ends. With this object as the context the connection ends with the library.
    connect(checking, &QFutureWatcherBase::finished, this, [this, checking, kept, fileName, url] {
        // Deleted later and not at once, since this runs inside a signal of the watcher itself.
        checking->deleteLater();
        QString reason = tr("the downloaded file is not a readable grammar");
        const QString installed = checking->result() ? installCheckedGrammar(kept, fileName, url, &reason) : QString();
        // The installation has copied what it needs, so the extra name goes after a success and
        // after a failure alike, and before the requesters are told.
        QFile::remove(kept);
        finishDownload(url, !installed.isEmpty(), installed.isEmpty() ? reason : installed);
    });
    checking->setFuture(QtConcurrent::run([kept] { return readsWhole(kept, false); }));
}

void GrammarManager::finishDownload(const QUrl &url, bool succeeded, const QString &fileOrReason)
{
    // Taken out before anybody is told: a callback that asks for the same address again then
    // starts a new download instead of joining one that is over.
    const QList<DownloadFinished> waiting = m_waiting.take(url);
    if (succeeded) {
        QString file = fileOrReason;
        emit grammarDownloaded(file);
    } else {
        m_lastDownloadError = fileOrReason;
        TRACE_ERROR("Grammar download from '%s' failed: %s", url.toString().toUtf8().constData(),
                    fileOrReason.toUtf8().constData());
        QString path = url.path(QUrl::FullyDecoded);
        emit grammarDownloadFailed(path);
        emit grammarDownloadError(url, fileOrReason);
    }
    for (const DownloadFinished &finished : waiting)
        if (finished)
            finished(succeeded, fileOrReason);
}

QString GrammarManager::installDownloadedGrammar(const QString &sourcePath, const QString &fileName, const QUrl &origin,
                                                 QString *reason)
{
    auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return QString();
    };
    // A complete, readable grammar only: an error page or a cut-off file is
    // not installed.  Read on another thread while the window goes on drawing.
    if (!runOnPoolServingEvents([&] { return readsWhole(sourcePath, false) ? 1 : 0; }, nullptr,
                                QEventLoop::ExcludeUserInputEvents))
        return refuse(tr("the downloaded file is not a readable grammar"));
    return installCheckedGrammar(sourcePath, fileName, origin, reason);
}

// Expects a source that was already read whole; both callers do that first. Returns the path of
// the installed file, or an empty string with the reason, and may open a dialog on the way.
QString GrammarManager::installCheckedGrammar(const QString &sourcePath, const QString &fileName, const QUrl &origin,
                                              QString *reason)
{
    auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return QString();
    };
    const QDir folder = grammarsFolder();
    QString why;
    QString target = DownloadNames::pathInside(folder, fileName, &why);
    if (target.isEmpty())
        return refuse(why);
    if (QFileInfo::exists(target)) {
        // An unreadable installed file gives an empty hash; the first test keeps two empty hashes
        // from counting as equal contents. For equal contents the path is returned without a
        // question, a copy or a new record.
        const QString installed = sha256Of(target);
        if (!installed.isEmpty() && installed == sha256Of(sourcePath))
            return target; // the very same grammar is installed already
        QMessageBox box(QMessageBox::Question, tr("Grammar already installed"),
                        tr("A grammar file named '%1' is already installed.\n\n"
                           "Replace it with the downloaded grammar, or keep both?")
                            .arg(fileName),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, questionParent());
        // Not the style's yes and no icons: neither answer is a refusal.
        box.button(QMessageBox::Yes)->setText(tr("Replace"));
        box.button(QMessageBox::Yes)->setIcon(QIcon());
        box.button(QMessageBox::No)->setText(tr("Keep Both"));
        box.button(QMessageBox::No)->setIcon(QIcon());
        box.setDefaultButton(QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        const int answer = box.exec();
        if (answer == QMessageBox::No) {
            // "png.grammar" becomes "png-2.grammar". The new name goes through pathInside() like
            // the first one, so the checks for links and for the folder hold for it too.
            const QString unique = DownloadNames::uniqueName(folder, fileName);
            target = unique.isEmpty() ? QString() : DownloadNames::pathInside(folder, unique, &why);
            if (target.isEmpty())
                return refuse(tr("no free name was found beside '%1'").arg(fileName));
        } else if (answer != QMessageBox::Yes) {
            return refuse(tr("the installed grammar '%1' was kept").arg(fileName));
        }
    }

    // Recorded before it is in place: a grammar that is not recorded as a
    // download is not installed.  A new file: any earlier consent was for
    // other contents.
    FetchedFileStore::Failure failure = FetchedFileStore::Failure::Writing;
    const bool stored = FetchedFileStore::store(
        sourcePath, target, origin,
        [&](const QString &sha256, const FileIdentity &identity, QString *error) {
            DownloadLedger::Entry entry;
            // The key is made from the final target, after the choice to replace or keep both, so
            // the record names the file that is really written.
            entry.key = m_ledger->grammarKey(target);
            entry.origin = origin;
            entry.sha256 = sha256;
            entry.identity = identity;
            // The empty text in the place of a consent hash records the fetch without any consent;
            // recordWritten() passes a hash there when the user had agreed.
            return appendOffWindow([&](QString *why) { return m_ledger->recordFetch(entry, QString(), why); }, error);
        },
        &failure, &why);
    // The two failures get different messages: a failed record leaves the file system's part in
    // order, while a failed write is also traced with the path.
    if (!stored && failure == FetchedFileStore::Failure::Recording)
        return refuse(tr("The grammar was not installed: %1").arg(why));
    if (!stored) {
        TRACE_ERROR("Error writing downloaded grammar to '%s': '%s'", target.toLocal8Bit().constData(),
                    why.toLocal8Bit().constData());
        return refuse(tr("Error writing downloaded grammar to '%1': '%2'").arg(target, why));
    }
    // Listed at once instead of waiting for the folder's watch to notice the file.
    addGrammarFile(target);
    return target;
}

bool GrammarManager::recordFetchedFile(const QString &path, const QUrl &origin, const QString &sha256,
                                       const FileIdentity &identity, QString *reason)
{
    // Unlike an installed grammar, whose key comes from grammarKey(), a file stored anywhere else
    // is recorded under fileKey(). No consent is recorded with it.
    DownloadLedger::Entry entry;
    entry.key = DownloadLedger::fileKey(path);
    entry.origin = origin;
    entry.sha256 = sha256;
    entry.identity = identity;
    return appendOffWindow([&](QString *why) { return m_ledger->recordFetch(entry, QString(), why); }, reason);
}

bool GrammarManager::storeFetchedFile(const QString &sourcePath, const QString &target, const QUrl &origin,
                                      QString *reason)
{
    return FetchedFileStore::store(
        sourcePath, target, origin,
        [&](const QString &sha256, const FileIdentity &identity, QString *why) {
            return recordFetchedFile(target, origin, sha256, identity, why);
        },
        nullptr, reason);
}

bool GrammarManager::recordWrittenGrammar(const QString &path, HGRAMMAR grammar, int descriptor,
                                          DownloadRecord *written, QString *reason)
{
    return recordWritten(m_ledger, path, grammar, descriptor, written, reason);
}

bool GrammarManager::restoreRecord(const DownloadRecord &record, QString *reason)
{
    // An empty key means that recordWrittenGrammar() had nothing to record, so there is nothing to
    // take back and the result is true.
    return record.key.isEmpty() ||
           appendOffWindow([&](QString *why) { return m_ledger->recordUnplaced(record.key, record.sha256, why); },
                           reason);
}

void GrammarManager::keepOrigin(HGRAMMAR grammar) const
{
    const GrammarContents read = GrammarContents::of(grammar);
    // An origin the grammar already carries is never overwritten by the ledger's.
    if (!read.origin.isEmpty())
        return;
    const std::optional<ScriptConsent::Download> download = scriptConsent()->downloadOf(read);
    if (!download)
        return;
    // A download recorded without an address gets the file's own location as its origin, so that
    // the field is not empty and the grammar still shows as one with an origin.
    const QUrl origin = download->origin.isEmpty() ? QUrl::fromLocalFile(read.path) : download->origin;
    if (RC rc = GrammarSetFileOrigin(grammar, origin.toString().toUtf8().constData()))
        REPORT_RC(rc);
}

std::shared_ptr<const ScriptConsent> GrammarManager::scriptConsent() const
{
    return std::make_shared<const ScriptConsent>(m_ledger);
}

bool GrammarManager::isDownloadedGrammar(const QString &grammarPath) const
{
    return scriptConsent()->downloadOf(GrammarContents::ofFile(grammarPath)).has_value();
}

QUrl GrammarManager::downloadOrigin(const QString &grammarPath) const
{
    const std::shared_ptr<const ScriptConsent> consent = scriptConsent();
    const std::optional<ScriptConsent::Download> download = consent->downloadOf(GrammarContents::ofFile(grammarPath));
    return download ? download->origin : QUrl();
}

// An empty optional means no download; an optional with an empty address means a download whose
// origin is not recorded. downloadOrigin() returns an empty URL in both cases.
std::optional<QUrl> GrammarManager::downloadedFrom(const GrammarContents &read) const
{
    const std::optional<ScriptConsent::Download> download = scriptConsent()->downloadOf(read);
    return download ? std::optional<QUrl>(download->origin) : std::nullopt;
}

bool GrammarManager::mayRunScripts(const QString &grammarPath) const
{
    return mayRunScripts(GrammarContents::ofFile(grammarPath));
}

bool GrammarManager::mayRunScripts(HGRAMMAR grammar) const { return mayRunScripts(GrammarContents::of(grammar)); }

bool GrammarManager::mayRunScripts(const GrammarContents &grammar) const { return scriptConsent()->agreedTo(grammar); }

void GrammarManager::setScriptsAllowed(const QString &grammarPath, bool allowed)
{
    setScriptsAllowed(GrammarContents::ofFile(grammarPath), allowed);
}

void GrammarManager::setScriptsAllowed(const GrammarContents &grammar, bool allowed)
{
    setScriptsAllowed(grammar, allowed, nullptr);
}

void GrammarManager::setScriptsAllowed(const GrammarContents &grammar, bool allowed, QWidget *window)
{
    // Answers are kept by the hash of the contents. Without one there is nothing to attach the
    // answer to, and it is dropped.
    if (grammar.unknown || grammar.sha256.isEmpty())
        return;
    // The answer holds for this session at once, whatever becomes of its record.
    m_ledger->answerForSession(grammar.sha256, allowed);
    const QString name = QFileInfo(grammar.path).fileName();
    const std::shared_ptr<DownloadLedger> ledger = m_ledger;
    const QString sha256 = grammar.sha256;
    // A withdrawal goes by the hash alone and so needs no download to be found. A consent, further
    // down, is recorded for the key of one download and is given up if there is none.
    if (!allowed) {
        // No record may keep the consent for these contents.
        recordAnswer([ledger, sha256](QString *reason) { return ledger->recordWithdrawal(sha256, reason); }, sha256,
                     false, name, window);
        return;
    }
    const std::shared_ptr<const ScriptConsent> consent = scriptConsent();
    if (!consent->readable())
        return; // the question said it holds for this session
    const std::optional<ScriptConsent::Download> download = consent->downloadOf(grammar);
    if (!download || download->key.isEmpty())
        return;
    const QString key = download->key;
    recordAnswer([ledger, key, sha256](QString *reason) { return ledger->recordConsent(key, sha256, reason); }, sha256,
                 true, name, window);
}

void GrammarManager::recordAnswer(std::function<bool(QString *)> record, const QString &sha256, bool yes,
                                  const QString &name, QWidget *window)
{
    // Appended on a thread of its own, in the order given: another copy
    // holding the ledger's lock delays the record, never the window.
    ++m_answersRecording;
    // The window that asked may be closed before the record is made; the guarded pointer is then
    // null, and answerNotRemembered() falls back to the active window.
    const QPointer<QWidget> asked(window);
    runOnPool(
        [record = std::move(record), sha256, yes, name, asked] {
            QString reason;
            const bool recorded = record(&reason);
            // Has to be read here, on the recorder's thread and right after the append, since it
            // tells of the last append of the calling thread.
            const DownloadLedger::Mark mark = DownloadLedger::lastAppendOnThisThread();
            // The library's members are touched only in this posted call, on the application's
            // thread. The library is looked up anew, because the destructor may have given up
            // waiting for this task.
            postCall(QCoreApplication::instance(), [recorded, mark, reason, sha256, yes, name, asked] {
                GrammarManager *library = theInstance();
                if (!library)
                    return;
                --library->m_answersRecording;
                // Recorded, the ledger decides from a reading that holds
                // the record on (a new fetch of these contents is asked
                // about again).
                if (recorded)
                    library->m_ledger->forgetSessionAnswer(sha256, yes, mark);
                else
                    library->answerNotRemembered(asked, name, reason);
            });
        },
        m_recorder);
}

void GrammarManager::answerNotRemembered(QWidget *window, const QString &name, const QString &reason)
{
    // The message is needed only for a record that failed: the session's answer was set before the
    // append was queued and stays in force.
    QMessageBox::warning(window ? window : questionParent(), tr("Answer not remembered"),
                         tr("Your answer for the scripts of '%1' could not be remembered: %2.\n\nIt holds until "
                            "Trellan ends.")
                             .arg(name, reason));
}

bool GrammarManager::askToRunScripts(QWidget *parent, const QString &grammarPath)
{
    return askToRunScripts(parent, GrammarContents::ofFile(grammarPath));
}

bool GrammarManager::askToRunScripts(QWidget *parent, const GrammarContents &grammar)
{
    return askToRun(parent, grammar, grammar.script);
}

bool GrammarManager::askToRun(QWidget *parent, const GrammarContents &grammar, const QString &scriptName)
{
    const std::shared_ptr<const ScriptConsent> consent = scriptConsent();
    // A standing consent ends the matter before any question.
    if (consent->agreedTo(grammar))
        return true;
    // Contents that could not be identified are refused without a question, because no answer
    // could be tied to them.
    if (grammar.unknown || grammar.sha256.isEmpty())
        return false;
    const bool script = !scriptName.isEmpty();
    const QString file = QFileInfo(grammar.path).fileName();
    const QString name = script ? tr("'%1' (%2)").arg(scriptName, file) : QStringLiteral("'%1'").arg(file);
    const QString risk = tr("Scripts run with your permissions and can read and change your files.");
    const QString allow = script ? tr("Allow this script to run?") : tr("Allow the scripts of this grammar to run?");
    QString question;
    if (!consent->readable()) {
        // Whose it is cannot be told: the answer is kept for this session.
        question = script ? tr("The record of downloads %1, so it cannot be told whether the script %2 was "
                               "downloaded. %3\n\n%4")
                                .arg(consent->problem(), name, risk, allow)
                          : tr("The record of downloads %1, so it cannot be told whether the grammar %2 was "
                               "downloaded. It contains scripts. %3\n\n%4")
                                .arg(consent->problem(), name, risk, allow);
    } else {
        const std::optional<ScriptConsent::Download> download = consent->downloadOf(grammar);
        // Bytes no record holds (a file still arriving, the fetches'
        // temporary folder) can be given no answer that would be kept: they
        // are refused.
        if (!download || download->key.isEmpty())
            return false;
        const QString origin =
            download->origin.isEmpty() ? tr("an address the record does not hold") : download->origin.toDisplayString();
        question = script ? tr("The script %1 was downloaded from %2. %3\n\n%4").arg(name, origin, risk, allow)
                          : tr("The grammar %1 was downloaded from %2 and contains scripts. %3\n\n%4")
                                .arg(name, origin, risk, allow);
    }
    const QMessageBox::StandardButton answer =
        QMessageBox::question(parent, script ? tr("Run downloaded script?") : tr("Run grammar scripts?"), question,
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Closing the box or pressing Escape also counts as no. The hash is noted, so scriptsMayRun()
    // does not ask again on its own account; a later yes removes it.
    if (answer != QMessageBox::Yes) {
        m_declined.insert(grammar.sha256);
        return false;
    }
    m_declined.remove(grammar.sha256);
    setScriptsAllowed(grammar, true, parent);
    return true;
}

bool GrammarManager::globalScriptMayRun(QWidget *parent, const GrammarContents &script, const QString &name)
{
    // Chosen from a menu: asked each time until the user says yes.
    if (!scriptConsent()->needsConsent(script))
        return true;
    // An empty name is replaced by the file's, because askToRun() takes an empty name to mean a
    // whole grammar and would word the question for one.
    return askToRun(parent, script, name.isEmpty() ? QFileInfo(script.path).fileName() : name);
}

bool GrammarManager::scriptsMayRun(QWidget *parent, const GrammarContents &grammar, bool ask)
{
    if (!scriptConsent()->needsConsent(grammar))
        return true;
    // Without "ask" an earlier no is respected in silence, though contents not yet declined are
    // still asked about. With "ask", as for the scripts' mappers, the question comes again after a
    // no.
    if (!ask && m_declined.contains(grammar.sha256))
        return false;
    return askToRunScripts(parent, grammar);
}

GrammarDownloadAction::GrammarDownloadAction(QObject *parent) : QAction(parent)
{
    // Turns the plain triggered() signal into downloadGrammar() with the stored address, so one
    // slot can serve all entries of the menu. The address has to be set before the entry is used.
    connect(this, &QAction::triggered, this, &GrammarDownloadAction::requestDownload);
}

void GrammarDownloadAction::requestDownload() { emit downloadGrammar(m_url); }
