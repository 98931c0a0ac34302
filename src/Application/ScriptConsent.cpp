/*
 * Tells whether a grammar came from a download and whether the user agreed to its contents, and
 * from that whether its scripts may run. GrammarContents gathers the facts about a grammar: path,
 * digest, file identity and origin. downloadOf holds these against the ledger, the files being
 * fetched at the moment and the fetch area; agreement itself hangs on the SHA-256 digest, so
 * changed contents need a new answer. mapperPolicy is the entry for the grammar engine: it decides
 * on the grammar and on each file its global scripts were read from, and collects the refused ones
 * for refused(). Tables shared between threads are reached under mutexes.
 */
#include "Application/ScriptConsent.h"

#include "Helpers/QOstrixString.h"
#include "Platform/RuntimeFolder.h"

#include "fileopen.h"
#include "qogrammar.h"
#include "qoscript.h"
#include "structurereader.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes the facts the grammar itself holds about the file it was read from, not those of whatever
// lies at the path now. A single failed query makes the whole result unknown, which agreedTo
// refuses whatever the digest.
GrammarContents GrammarContents::of(HGRAMMAR grammar)
{
    GrammarContents contents;
    HSTRING path = nullptr;
    const char *sha256 = nullptr;
    const char *origin = nullptr;
    bool scripts = false, known = false, bornKnown = false;
    uint64_t device = 0, inode = 0;
    int64_t bornSeconds = 0;
    uint32_t bornNanoseconds = 0;
    // What cannot be told is never agreed to.
    if (!grammar || GrammarQueryFilePath(grammar, &path) || GrammarQueryFileDigest(grammar, &sha256) ||
        GrammarQueryFileHeldScripts(grammar, &scripts) || GrammarQueryFileIdentity(grammar, &device, &inode, &known) ||
        GrammarQueryFileBirth(grammar, &bornSeconds, &bornNanoseconds, &bornKnown) ||
        GrammarQueryFileOrigin(grammar, &origin)) {
        contents.unknown = true;
        contents.scripts = true;
        return contents;
    }
    if (path)
        contents.path = QOstrixString(path).text();
    contents.sha256 = sha256 ? QString::fromLatin1(sha256) : QString();
    // Without a digest the scripts flag has nothing to rest on: a grammar with a path is then
    // taken to hold scripts, one without a path is not.
    contents.scripts = sha256 ? scripts : !contents.path.isEmpty();
    contents.identity.device = device;
    contents.identity.inode = inode;
    contents.identity.valid = known;
    contents.identity.bornKnown = bornKnown;
    contents.identity.bornSeconds = bornSeconds;
    contents.identity.bornNanoseconds = bornNanoseconds;
    if (origin)
        contents.origin = QUrl(QString::fromUtf8(origin));
    return contents;
}

// Looks at the file on disk instead of a loaded grammar. A file that cannot be opened gives an
// empty digest and counts as holding scripts, so it cannot pass as agreed by its digest.
GrammarContents GrammarContents::ofFile(const QString &path)
{
    GrammarContents contents;
    contents.path = path;
    contents.sha256 = ScriptConsent::fileSha256(path);
    contents.scripts = ScriptConsent::grammarFileHasScripts(path);
    contents.identity = FileIdentity::of(path);
    return contents;
}

namespace {

struct FetchedFile {
    // Tells this note from others of the same path or file, so that each Writing removes its own.
    quint64 id = 0;
    FileIdentity identity;
    QString path; // canonical when noted
    QUrl origin;
};

std::mutex &fetchedLock()
{
    static std::mutex lock;
    return lock;
}

QList<FetchedFile> &fetchedFiles()
{
    // Callers hold fetchedLock() for as long as they use the returned reference.
    static QList<FetchedFile> files;
    return files;
}

bool isDescriptorLink(const QString &path)
{
    // Such a path leads to whatever a process has open under that number, so it can name another
    // file later.
    return path.startsWith(QLatin1String("/proc/")) || path.startsWith(QLatin1String("/dev/fd/"));
}

} // namespace

// Notes a file as fetched for as long as this object lives, so that a grammar read from it
// meanwhile is known as a download before the ledger has a record. The identity comes from the
// open descriptor, not from a second look at the path. File system calls are done before the lock
// is taken; the counter is raised under it, which keeps ids unique.
FetchedFiles::Writing::Writing(int descriptor, const QString &path, const QUrl &origin)
{
    static quint64 counter = 0;
    FetchedFile file;
    file.identity = FileIdentity::ofDescriptor(descriptor);
    file.path = resolvedPath(path);
    file.origin = origin;
    std::lock_guard<std::mutex> locker(fetchedLock());
    file.id = m_id = ++counter;
    fetchedFiles().append(file);
}

FetchedFiles::Writing::~Writing()
{
    std::lock_guard<std::mutex> locker(fetchedLock());
    QList<FetchedFile> &files = fetchedFiles();
    for (int i = 0; i < files.size(); ++i)
        if (files.at(i).id == m_id) {
            files.removeAt(i);
            return;
        }
}

// Either the identity or the canonical path is enough, so a file is found under another name, and
// also where its identity differs from the one noted. An empty optional means that no fetch is
// under way; an optional with an empty URL would still mean a fetched file.
std::optional<QUrl> FetchedFiles::originOf(const FileIdentity &identity, const QString &canonicalPath)
{
    std::lock_guard<std::mutex> locker(fetchedLock());
    for (const FetchedFile &file : qAsConst(fetchedFiles()))
        if (identity == file.identity || (!canonicalPath.isEmpty() && canonicalPath == file.path))
            return file.origin;
    return std::nullopt;
}

bool FetchedFiles::inFetchArea(const QString &path, const FileIdentity &identity)
{
    const QString area = QFileInfo(RuntimeFolder::path()).canonicalFilePath();
    if (area.isEmpty())
        return false;
    const QString resolved = resolvedPath(path);
    // The slash keeps out neighbours whose names merely begin alike: with the area /run/t,
    // /run/t/a.grammar matches and /run/t2/a.grammar does not.
    if (!resolved.isEmpty() && resolved.startsWith(area + QLatin1Char('/')))
        return true;
    if (!identity.valid)
        return false;
    // The path lies outside, but the file may have a second name inside the area, such as a hard
    // link. Only a comparison of identities finds that, at the cost of a walk through the whole
    // area.
    QDirIterator files(area, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext())
        if (FileIdentity::of(files.next()) == identity)
            return true;
    return false;
}

bool ScriptConsent::readable() const { return m_ledger->state()->readable; }

QString ScriptConsent::problem() const { return m_ledger->state()->problem; }

// Tries the surest evidence first: the file's identity, then its path, then its contents. The
// caller passes the state, so that all lookups see the same ledger, and must have checked that it
// is readable.
std::optional<ScriptConsent::Download> ScriptConsent::recorded(const DownloadLedger::State &state,
                                                               const GrammarContents &grammar) const
{
    const auto of = [](const DownloadLedger::Entry &entry) { return Download{entry.key, entry.origin}; };
    // Its file: one a download's bytes went to, under any name now, by its
    // device, inode and birth (a number a removed download left is another
    // file's by now).  Looked up, never searched: a decision costs the same
    // however long the ledger has grown.
    const FileIdentity read = grammar.identity.valid ? grammar.identity : FileIdentity::of(grammar.path);
    if (const std::optional<DownloadLedger::Entry> written = state.written(read))
        return of(*written);
    // The file a record names by its path, where the record or the grammar
    // knows no identity to tell it by (a record of an earlier version).
    if (!grammar.path.isEmpty()) {
        const QString canonical = QFileInfo(grammar.path).canonicalFilePath();
        for (const QString &path : {grammar.path, canonical}) {
            if (path.isEmpty())
                continue;
            // A record may be filed under either form of key, so both are tried, for the path as
            // given and for its canonical form.
            for (const QString &key : {m_ledger->grammarKey(path), DownloadLedger::fileKey(path)}) {
                const std::optional<DownloadLedger::Entry> current = key.isEmpty() ? std::nullopt : state.current(key);
                // When both identities are known, the lookup above has already failed to match
                // them, so the file at this path is a different one and the record does not speak
                // for it.
                if (current && (!current->identity.valid || !read.valid))
                    return of(*current);
            }
        }
    }
    // Its contents: any ever fetched, whatever file they went to, and any
    // the user agreed to under a record.
    if (!grammar.sha256.isEmpty()) {
        if (const std::optional<DownloadLedger::Entry> fetched = state.latestOf(grammar.sha256))
            return of(*fetched);
        const QStringList keys = state.keysAgreed(grammar.sha256);
        if (!keys.isEmpty()) {
            // The key agreed to may have no current entry; the download is then still reported,
            // with an empty origin.
            const std::optional<DownloadLedger::Entry> current = state.current(keys.first());
            return Download{keys.first(), current ? current->origin : QUrl()};
        }
    }
    return std::nullopt;
}

// An empty result means the grammar counts as the user's own, and agreedTo then allows it without
// an answer. Each check that finds something therefore ends the search with a Download, and only a
// grammar that passes them all is left unmarked. An unreadable ledger skips the first check but
// not the others.
std::optional<ScriptConsent::Download> ScriptConsent::downloadOf(const GrammarContents &grammar) const
{
    const std::shared_ptr<const DownloadLedger::State> state = m_ledger->state();
    if (state->readable)
        if (std::optional<Download> download = recorded(*state, grammar))
            return download;
    const QString canonical = grammar.path.isEmpty() ? QString() : QFileInfo(grammar.path).canonicalFilePath();
    const FileIdentity read = grammar.identity.valid ? grammar.identity : FileIdentity::of(grammar.path);
    Download unrecorded;
    if (const std::optional<QUrl> fetched = FetchedFiles::originOf(read, canonical)) {
        unrecorded.origin = *fetched;
        return unrecorded;
    }
    // Where it cannot be told what was read, it is no one's own: a
    // descriptor that no longer leads to the file read.
    if (FetchedFiles::inFetchArea(grammar.path, read) ||
        (isDescriptorLink(grammar.path) && (canonical.isEmpty() || !(FileIdentity::of(grammar.path) == read)))) {
        // No web address is known here, so the origin names the local file itself.
        unrecorded.origin = QUrl::fromLocalFile(canonical.isEmpty() ? grammar.path : canonical);
        return unrecorded;
    }
    // Asked last: what the grammar says of its origin counts only where neither the ledger nor the
    // fetch checks knew the file.
    if (!grammar.origin.isEmpty()) {
        unrecorded.origin = grammar.origin;
        return unrecorded;
    }
    return std::nullopt;
}

bool ScriptConsent::agreedIn(const DownloadLedger::State &state, const QString &sha256) const
{
    // An empty digest stands for contents that could not be read, and those must not share one
    // answer.
    if (sha256.isEmpty())
        return false;
    // What the user answered in this run holds, recorded or not.
    if (const std::optional<bool> answer = m_ledger->sessionAnswer(sha256, state))
        return *answer;
    return state.readable && state.agreed(sha256);
}

bool ScriptConsent::agreed(const QString &sha256) const { return agreedIn(*m_ledger->state(), sha256); }

bool ScriptConsent::agreedTo(const GrammarContents &grammar) const
{
    if (grammar.unknown)
        return false;
    const std::shared_ptr<const DownloadLedger::State> state = m_ledger->state();
    // Without the record no grammar can be told to be the user's own.
    if (!state->readable)
        return agreedIn(*state, grammar.sha256);
    // Agreement is needed only for downloads; a grammar with no trace of one passes without it.
    return !downloadOf(grammar).has_value() || agreedIn(*state, grammar.sha256);
}

bool ScriptConsent::decide(const GrammarContents &grammar) const
{
    // Asked for every nested mapper of a grammar reference: the files are
    // looked at once per grammar and state of the record.
    const QString key = (grammar.unknown ? QStringLiteral("?") : QString()) + grammar.path + QLatin1Char('\n') +
                        grammar.sha256 + QLatin1Char('\n') + QString::number(m_ledger->state()->generation);
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto known = m_decided.constFind(key);
        if (known != m_decided.constEnd())
            return known.value();
    }
    // Worked out without the lock, as it may look at files. Two threads can both get here for one
    // key; the second insert replaces the first, and the check below keeps the refused list free
    // of repeats.
    const bool allowed = !needsConsent(grammar);
    std::lock_guard<std::mutex> locker(m_lock);
    m_decided.insert(key, allowed);
    if (!allowed && !m_refused.contains(grammar))
        m_refused.append(grammar);
    return allowed;
}

namespace {

// What runs of a script: its language and its source.
QByteArray runsOf(HSCRIPT script)
{
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    HSTRING source = nullptr;
    const char *text = nullptr;
    if (!script || ScriptQueryLanguage(script, &language) || ScriptQuerySource(script, &source))
        return QByteArray();
    if (source && StringQueryUTF8String(source, &text))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The line break separates the number from the source: language 1 with source "2x" hashes "1",
    // a break and "2x", and so differs from language 12 with source "x".
    hash.addData(QByteArray::number(int(language)) + '\n');
    hash.addData(text ? text : "");
    return hash.result();
}

std::mutex gGlobalScriptFilesLock;
// Keyed by what runs rather than by handle, so another script object with the same language and
// source finds the same files.
QHash<QByteArray, QList<GrammarContents>> gGlobalScriptFiles;

} // namespace

void GlobalScriptFiles::note(HSCRIPT script, const GrammarContents &read)
{
    const QByteArray key = runsOf(script);
    if (key.isEmpty())
        return;
    std::lock_guard<std::mutex> hold(gGlobalScriptFilesLock);
    // One script text can come from several files. All are kept, since each has to be decided on
    // by itself.
    QList<GrammarContents> &files = gGlobalScriptFiles[key];
    if (!files.contains(read))
        files.append(read);
}

QList<GrammarContents> GlobalScriptFiles::of(HSCRIPT script)
{
    const QByteArray key = runsOf(script);
    QList<GrammarContents> files;
    {
        std::lock_guard<std::mutex> hold(gGlobalScriptFilesLock);
        // A copy, so the script name filled in below stays out of the shared table and the lock is
        // not held during the name query.
        files = gGlobalScriptFiles.value(key);
    }
    HSTRING name = nullptr;
    const QString text = script && !ScriptQueryName(script, &name) && name ? QOstrixString(name).text() : QString();
    for (GrammarContents &file : files)
        file.script = text.isEmpty() ? QFileInfo(file.path).fileName() : text;
    return files;
}

QList<GrammarContents> ScriptConsent::sourcesOf(HGRAMMAR grammar)
{
    // The grammar's own file always comes first; if its scripts cannot be listed, it is the only
    // source returned.
    QList<GrammarContents> sources{GrammarContents::of(grammar)};
    GROW_ARRAY scripts;
    if (!grammar || GrammarQueryScripts(grammar, &scripts))
        return sources;
    for (uint32_t i = 0; i < scripts.count; ++i)
        for (const GrammarContents &file : GlobalScriptFiles::of(GROW_ARRAY_ITEM(&scripts, HSCRIPT, i)))
            if (!sources.contains(file))
                sources.append(file);
    GrowArrayEmpty(&scripts);
    return sources;
}

// Callback for the grammar engine. The context must be the ScriptConsent itself, as it is cast
// back unchecked, and must outlive the engine's use of it. A refusal is reported through allowed;
// the return code tells only of missing arguments.
RC ScriptConsent::mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed)
{
    if (!context || !allowed)
        return FAIL(RC_INVALID_PARAMETER);
    const auto *consent = static_cast<const ScriptConsent *>(context);
    *allowed = true;
    // Each is decided, so that each refused one is noted.
    for (const GrammarContents &source : sourcesOf(grammar))
        if (!consent->decide(source))
            *allowed = false;
    return RC_SUCCESS;
}

QList<GrammarContents> ScriptConsent::refused() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_refused;
}

namespace {

QString sha256Of(QIODevice *device)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads from the device's current position to its end. A read error gives an empty digest,
    // which agreedIn refuses.
    return hash.addData(device) ? QString::fromLatin1(hash.result().toHex()) : QString();
}

} // namespace

QString ScriptConsent::fileSha256(const QString &path)
{
    const int descriptor = FileOpen::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QFile file;
    // Once this open succeeds, the QFile owns the descriptor and closes it. If it fails, the
    // descriptor is still ours and is closed below.
    if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (descriptor >= 0)
            ::close(descriptor);
        return QString();
    }
    return sha256Of(&file);
}

namespace {

// A descriptor of its own, for reading, of the file open at the descriptor
// (which may be open for writing only): read from the file's start, the
// caller's offset stays.  -1 when there is none.
int readingDescriptor(int descriptor)
{
    if (descriptor < 0)
        return -1;
    // Opening through /proc makes a new open file with its own offset and access mode; dup would
    // share both with the caller.
    return ::open(QStringLiteral("/proc/self/fd/%1").arg(descriptor).toUtf8().constData(), O_RDONLY | O_CLOEXEC);
}

} // namespace

// Hashes the file that is open, whatever its path leads to by now. The caller's descriptor stays
// open.
QString ScriptConsent::descriptorSha256(int descriptor)
{
    QFile file;
    const int own = readingDescriptor(descriptor);
    if (own < 0 || !file.open(own, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (own >= 0)
            ::close(own);
        return QString();
    }
    return sha256Of(&file);
}

bool ScriptConsent::grammarFileHasScripts(const QString &path)
{
    // What cannot be read is taken to hold scripts: it is asked about.
    const int descriptor = FileOpen::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return true;
    const bool holds = GrammarDocumentHoldsScripts(descriptor);
    ::close(descriptor);
    return holds;
}

bool ScriptConsent::descriptorHasScripts(int descriptor)
{
    const int own = readingDescriptor(descriptor);
    // As with a path, a file that cannot be opened for reading counts as holding scripts.
    if (own < 0)
        return true;
    const bool holds = GrammarDocumentHoldsScripts(own);
    ::close(own);
    return holds;
}

namespace {
// One slot per thread, so a question asked deep in a call finds the Asking of its own thread
// without a lock.
thread_local ScriptQuestions::Asking *tAsking = nullptr;
}

// Makes this the thread's current Asking until it is destroyed, which has to happen on the same
// thread. The destructor empties the slot and does not restore an earlier one, so they are not to
// be nested. The stop flag is kept as a pointer and must live as long as this object.
ScriptQuestions::Asking::Asking(QPointer<QWidget> parentWindow, const std::atomic<bool> *stopFlag)
    : parent(std::move(parentWindow)), stop(stopFlag)
{
    tAsking = this;
}

ScriptQuestions::Asking::~Asking() { tAsking = nullptr; }

ScriptQuestions::Asking *ScriptQuestions::current() { return tAsking; }
