#include "Application/DownloadLedger.h"

#include "Application/DownloadLedgerFormat.h"

#include "Helpers/ThreadHandOff.h"

#include "rc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QThreadPool>
#include <QVector>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using LedgerFormat::field;

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::shared_ptr<DownloadLedger::State> unreadable(const QString &path, const QString &why)
{
    auto state = std::make_shared<DownloadLedger::State>();
    state->readable = false;
    state->problem = QStringLiteral("'%1' %2").arg(path, why);
    return state;
}

// --- The record of earlier versions, as Qt's INI format wrote it.

// A value as Qt's INI reader makes it: quotes dropped, escapes resolved, a
// list when unquoted commas part it.
QStringList iniValue(const QByteArray &raw)
{
    QStringList items{QString()};
    bool quoted = false;
    for (int i = 0; i < raw.size(); ++i) {
        const char ch = raw.at(i);
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ',' && !quoted) {
            items.last() = items.last().trimmed();
            items.append(QString());
        } else if (ch == '\\' && i + 1 < raw.size()) {
            const char code = raw.at(++i);
            static const QHash<char, char> escapes = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                                      {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                                      {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
            if (escapes.contains(code)) {
                items.last() += QLatin1Char(escapes.value(code));
            } else if (code == 'x') {
                uint value = 0;
                while (i + 1 < raw.size() && std::isxdigit(static_cast<uchar>(raw.at(i + 1))))
                    value = (value << 4) | uint(QByteArray(1, raw.at(++i)).toUInt(nullptr, 16));
                items.last() += QChar(ushort(value));
            } else if (code >= '0' && code <= '7') {
                uint value = uint(code - '0');
                while (i + 1 < raw.size() && raw.at(i + 1) >= '0' && raw.at(i + 1) <= '7')
                    value = (value << 3) | uint(raw.at(++i) - '0');
                items.last() += QChar(ushort(value));
            }
        } else {
            items.last() += QChar(ushort(static_cast<uchar>(ch)));
        }
    }
    items.last() = items.last().trimmed();
    return items;
}

// What QSettings::value(...).toString() gave for the value: a text, one of
// its "@" forms of a text, a list of one; anything else read as no text.
QString iniText(const QByteArray &raw)
{
    const QStringList items = iniValue(raw);
    if (items.size() != 1)
        return QString();
    const QString text = items.first();
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    for (const QLatin1String form : {QLatin1String("@ByteArray("), QLatin1String("@String(")})
        if (text.startsWith(form) && text.endsWith(QLatin1Char(')')))
            return text.mid(form.size(), text.size() - form.size() - 1);
    return text.endsWith(QLatin1Char(')')) ? QString() : text;
}

QString iniKey(const QByteArray &raw)
{
    QByteArray key = raw.trimmed();
    key.replace('\\', '/');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(key));
}

} // namespace

QString resolvedPath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QFileInfo file(path);
    const QString canonical = file.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + file.fileName();
}

namespace {

FileIdentity identityOf(int folder, const char *path, int flags)
{
    FileIdentity identity;
    struct statx status;
    if (::statx(folder, path, flags, STATX_INO | STATX_BTIME, &status) != 0 || !(status.stx_mask & STATX_INO))
        return identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.valid = true;
    if (status.stx_mask & STATX_BTIME) {
        identity.bornKnown = true;
        identity.bornSeconds = status.stx_btime.tv_sec;
        identity.bornNanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

} // namespace

FileIdentity FileIdentity::of(const QString &path)
{
    if (path.isEmpty())
        return FileIdentity();
    return identityOf(AT_FDCWD, QFile::encodeName(path).constData(), 0);
}

FileIdentity FileIdentity::ofDescriptor(int descriptor)
{
    if (descriptor < 0)
        return FileIdentity();
    return identityOf(descriptor, "", AT_EMPTY_PATH);
}

// What the state was read from: the file's identity, size and times, and
// how far it was read (its whole lines), with the bytes just before that
// point, which an append leaves as they are.
struct DownloadLedger::Seen {
    bool legacy = false;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    qint64 complete = 0; // where the last whole line read ends
    int lines = 0;       // the whole lines read, the header among them
    QByteArray tail;     // the bytes before complete, up to 64

    static Seen of(const struct stat &status, bool legacy)
    {
        Seen seen;
        seen.legacy = legacy;
        seen.exists = true;
        seen.device = status.st_dev;
        seen.inode = status.st_ino;
        seen.size = status.st_size;
        seen.modified = status.st_mtim;
        seen.changed = status.st_ctim;
        return seen;
    }
    bool sameFile(const Seen &other) const
    {
        return legacy == other.legacy && exists == other.exists && device == other.device && inode == other.inode;
    }
    bool operator==(const Seen &other) const
    {
        return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

DownloadLedger::DownloadLedger(const QString &path, const QString &legacyPath, const QString &grammarsFolder)
    : m_path(path), m_legacyPath(legacyPath), m_grammarsFolder(grammarsFolder)
{
}

DownloadLedger::~DownloadLedger() = default;

namespace {

// The whole lines of a ledger's text from a point on, each handed over
// with its number; a last line without its end is an append under way (or
// one a crash cut short): not yet part of the ledger.  Read in pieces, never
// whole.  False when a read failed (*error) or the line handler said stop.
class LineReader {
public:
    LineReader(const LedgerText &text, qint64 from, int firstLine) : m_text(text), m_complete(from), m_line(firstLine)
    {
    }
    // handle(line, length, number, where it starts).
    template <typename Handler> bool read(Handler &&handle)
    {
        QByteArray pending;
        qint64 offset = m_complete;
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 n = m_text.read(chunk.data(), offset, chunk.size());
            if (n < 0) {
                m_error = errno;
                return false;
            }
            if (n == 0)
                return true;
            offset += n;
            const char *data = chunk.constData();
            const char *end = data + n;
            while (data < end) {
                const char *newline = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
                if (!newline) {
                    pending.append(data, int(end - data));
                    break;
                }
                bool go;
                if (pending.isEmpty()) {
                    go = handle(data, int(newline - data), ++m_line, m_complete);
                } else {
                    pending.append(data, int(newline - data));
                    go = handle(pending.constData(), pending.size(), ++m_line, m_complete);
                    pending.clear();
                }
                m_complete = offset - (end - newline) + 1;
                if (!go)
                    return false;
                data = newline + 1;
            }
        }
    }
    qint64 complete() const { return m_complete; }
    int lines() const { return m_line; }
    int error() const { return m_error; }

private:
    const LedgerText &m_text;
    qint64 m_complete;
    int m_line;
    int m_error = 0;
};

QByteArray tailBefore(int descriptor, qint64 complete)
{
    const qint64 from = qMax<qint64>(0, complete - 64);
    QByteArray tail(int(complete - from), Qt::Uninitialized);
    qint64 done = 0;
    while (done < tail.size()) {
        const ssize_t n = ::pread(descriptor, tail.data() + done, size_t(tail.size() - done), from + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QByteArray();
        done += n;
    }
    return tail;
}

// What the lines from a point on make: a layer to put on the ledger's
// (none when no line came), or why the ledger cannot be read.  Streamed: the
// lines are applied as they are read, but for a ledger that takes a fetch
// back (an "unplaced" line), whose lines are replayed together.
struct ReadResult {
    std::shared_ptr<const LedgerLayer> layer;
    QString problem;
    bool takesBack = false; // read from a point on, a line takes back one before it
    qint64 complete = 0;
    int lines = 0;
};

// How many lines there are from the point on, counted fast: room is made
// for them at once.
qint64 countLines(const LedgerText &text, qint64 from)
{
    qint64 lines = 0;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 n; (n = text.read(chunk.data(), from, chunk.size())) > 0; from += n)
        for (const char *at = chunk.constData(), *end = at + n;
             (at = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)))); ++at)
            ++lines;
    return lines;
}

ReadResult readLedger(const LedgerText &text, qint64 from, int firstLine, qint64 size)
{
    ReadResult result;
    LedgerLayerBuilder builder;
    // A few lines are taken as they come.
    if (size - from > (1 << 20))
        builder.expect(countLines(text, from));
    bool replaying = false;
    std::vector<LedgerFormat::Line> lines;
    LedgerFormat::Line line; // one for all: its texts keep their room
    for (;;) {
        LineReader reader(text, from, firstLine);
        const bool read = reader.read([&](const char *bytes, int length, int number, qint64 at) {
            if (number == 1) {
                if (QByteArray::fromRawData(bytes, length) != LedgerFormat::header) {
                    result.problem = QStringLiteral("is not a record of downloads");
                    return false;
                }
                return true;
            }
            if (!LedgerFormat::parse(bytes, length, &line)) {
                result.problem = QStringLiteral("cannot be parsed (line %1)").arg(number);
                return false;
            }
            line.at = at;
            line.length = length;
            if (replaying) {
                lines.push_back(line);
            } else if (line.kind == LedgerFormat::Unplaced) {
                // Takes back a fetch before it: the lines are replayed together.
                result.takesBack = true;
                return false;
            } else {
                LedgerFormat::apply(line, &builder);
            }
            return true;
        });
        if (!read && result.takesBack && !replaying) {
            if (from > 0)
                return result; // the caller reads from the start
            replaying = true;
            result.takesBack = false;
            builder = LedgerLayerBuilder();
            continue;
        }
        if (!read && result.problem.isEmpty())
            result.problem = QStringLiteral("cannot be read: %1").arg(systemError(reader.error()));
        if (result.problem.isEmpty() && reader.lines() == 0)
            result.problem = QStringLiteral("is not a record of downloads");
        if (!result.problem.isEmpty())
            return result;
        if (replaying)
            LedgerFormat::replay(&lines, &builder);
        if (!builder.empty())
            result.layer = builder.finish();
        result.complete = reader.complete();
        result.lines = reader.lines();
        return result;
    }
}

} // namespace

bool DownloadLedger::legacyLines(const QByteArray &text, QByteArray *ledger, QString *problem)
{
    // [grammars] and [files], each record a group of its key (the name or
    // path, hexadecimal) with the values url, sha256 and scriptsAllowed.
    struct Record {
        QString url, sha256, allowed;
    };
    const auto cannotParse = [problem](int line) {
        *problem = QStringLiteral("cannot be parsed (line %1)").arg(line);
        return false;
    };
    QMap<QString, Record> records;
    QStringList order;
    QString section;
    QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // A line ending in an odd number of backslashes goes on in the next.
        while (i + 1 < lines.size()) {
            int backslashes = 0;
            for (int k = line.size() - 1; k >= 0 && line.at(k) == '\\'; --k)
                ++backslashes;
            if (backslashes % 2 == 0)
                break;
            line.chop(1);
            line += lines.at(++i);
        }
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#'))
            continue;
        if (trimmed.startsWith('[')) {
            if (!trimmed.endsWith(']'))
                return cannotParse(i + 1);
            section = iniKey(trimmed.mid(1, trimmed.size() - 2));
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const int equals = line.indexOf('=');
        if (equals <= 0)
            return cannotParse(i + 1);
        const QString key = (section.isEmpty() ? QString() : section + QLatin1Char('/')) + iniKey(line.left(equals));
        const QStringList parts = key.split(QLatin1Char('/'));
        if (parts.size() != 3 || (parts.at(0) != QLatin1String("grammars") && parts.at(0) != QLatin1String("files")))
            continue; // not a record of downloads
        const QString recordKey = parts.at(0) + QLatin1Char('/') + parts.at(1);
        if (!records.contains(recordKey))
            order << recordKey;
        Record &record = records[recordKey];
        const QString value = iniText(line.mid(equals + 1));
        if (parts.at(2) == QLatin1String("url"))
            record.url = value;
        else if (parts.at(2) == QLatin1String("sha256"))
            record.sha256 = value;
        else if (parts.at(2) == QLatin1String("scriptsAllowed"))
            record.allowed = value;
    }
    // As the ledger's lines, one fetch a record, with the answer given.
    *ledger = LedgerFormat::header + '\n';
    for (const QString &recordKey : qAsConst(order)) {
        const Record &record = records.value(recordKey);
        const int slash = recordKey.indexOf(QLatin1Char('/'));
        const QString key =
            recordKey.left(slash + 1) + QString::fromUtf8(QByteArray::fromHex(recordKey.mid(slash + 1).toLatin1()));
        *ledger += "fetched" + field("key", key) + field("url", QUrl(record.url).toString(QUrl::FullyEncoded));
        // Contents no file's SHA-256 could equal matched none: they still do.
        Digest digest;
        if (Digest::fromHex(record.sha256, &digest))
            *ledger += field("sha256", record.sha256);
        if (Digest::fromHex(record.allowed, &digest))
            *ledger += field("allowed", record.allowed);
        *ledger += '\n';
    }
    return true;
}

namespace {

bool onWindowThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Where the window's thread has the ledger read: apart from the recorder's
// thread, whose appends may wait for another copy's lock.
QThreadPool *readingPool()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return pool;
}

} // namespace

std::shared_ptr<const DownloadLedger::State> DownloadLedger::state() const
{
    if (onWindowThread()) {
        // The window's thread never reads the ledger, nor waits for a
        // reading: unchanged since it was read, the state stands; else it
        // is read on a thread of its own while the window goes on drawing
        // and serving its timers (input waits meanwhile).
        {
            std::unique_lock<std::mutex> hold(m_reading, std::try_to_lock);
            if (hold.owns_lock() && unchanged())
                return m_state;
        }
        std::shared_ptr<const State> read;
        runOnPoolServingEvents(
            [this, &read] {
                std::lock_guard<std::mutex> hold(m_reading);
                qint64 complete = 0;
                read = refresh(&complete);
                return 1;
            },
            readingPool(), QEventLoop::ExcludeUserInputEvents);
        return read;
    }
    std::lock_guard<std::mutex> hold(m_reading);
    qint64 complete = 0;
    return refresh(&complete);
}

bool DownloadLedger::unchanged() const
{
    if (!m_state || !m_seen)
        return false;
    struct stat status;
    const auto missing = [&status](const QString &path) {
        return path.isEmpty() || (::stat(QFile::encodeName(path).constData(), &status) != 0 && errno == ENOENT);
    };
    if (!m_seen->exists) // nothing was ever downloaded, and still nothing is
        return m_state->readable && missing(m_path) && missing(m_legacyPath);
    const QString path = m_seen->legacy ? m_legacyPath : m_path;
    if (m_seen->legacy && ::stat(QFile::encodeName(m_path).constData(), &status) == 0)
        return false; // the ledger was made since
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
           Seen::of(status, m_seen->legacy) == *m_seen;
}

namespace {
std::atomic<void (*)()> gReadHook{nullptr};
thread_local DownloadLedger::Mark tLastAppend;
} // namespace

void DownloadLedger::setReadHook(void (*hook)()) { gReadHook.store(hook, std::memory_order_release); }

std::shared_ptr<const DownloadLedger::State> DownloadLedger::refresh(qint64 *complete) const
{
    if (void (*hook)() = gReadHook.load(std::memory_order_acquire))
        hook();
    bool legacy = false;
    QString path = m_path;
    int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT && !m_legacyPath.isEmpty()) {
        legacy = true;
        path = m_legacyPath;
        descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    }
    std::shared_ptr<State> read;
    Seen seen;
    seen.legacy = legacy;
    if (descriptor < 0) {
        const int error = errno;
        if (error == ENOENT) {
            read = std::make_shared<State>(); // nothing was ever downloaded
        } else {
            read = unreadable(path, QStringLiteral("cannot be read: %1").arg(systemError(error)));
            struct stat status;
            if (stat(QFile::encodeName(path).constData(), &status) == 0)
                seen = Seen::of(status, legacy);
        }
        if (m_state && m_seen && *m_seen == seen && m_state->readable == read->readable &&
            m_state->problem == read->problem) {
            *complete = m_seen->complete;
            return m_state;
        }
    } else {
        struct stat status;
        if (fstat(descriptor, &status) != 0) {
            read = unreadable(path, QStringLiteral("cannot be read: %1").arg(systemError(errno)));
        } else {
            seen = Seen::of(status, legacy);
            if (m_state && m_seen && *m_seen == seen) {
                ::close(descriptor);
                *complete = m_seen->complete;
                return m_state;
            }
            if (!S_ISREG(status.st_mode)) {
                read = unreadable(path, QStringLiteral("is not a file"));
            } else if (legacy) {
                QFile file;
                QByteArray lines;
                QString problem;
                if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
                    read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                } else if (const QByteArray text = file.readAll(); file.error() != QFileDevice::NoError) {
                    read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                } else if (!legacyLines(text, &lines, &problem)) {
                    read = unreadable(path, problem);
                } else {
                    auto ledger = std::make_shared<const LedgerText>(lines);
                    const ReadResult result = readLedger(*ledger, 0, 0, lines.size());
                    read = result.problem.isEmpty() ? std::make_shared<State>() : unreadable(path, result.problem);
                    if (result.layer)
                        read->m_layers.push_back(result.layer);
                    read->m_text = std::move(ledger);
                }
            } else {
                // The same file, grown, with the bytes read before as they
                // were: only what was appended since is read, and put on
                // what was read before.
                ReadResult result;
                std::shared_ptr<const LedgerText> text;
                std::vector<std::shared_ptr<const LedgerLayer>> layers;
                const bool grown = m_state && m_state->readable && m_state->m_text && m_seen &&
                                   m_seen->sameFile(seen) && status.st_size >= m_seen->complete &&
                                   m_seen->complete > 0 && tailBefore(descriptor, m_seen->complete) == m_seen->tail;
                if (grown) {
                    text = m_state->m_text;
                    result = readLedger(*text, m_seen->complete, m_seen->lines, status.st_size);
                    layers = m_state->m_layers;
                }
                if (!grown || result.takesBack) {
                    // Kept open with the state: its lines are read again
                    // from this very file when an entry is asked for.
                    text = std::make_shared<const LedgerText>(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
                    result = readLedger(*text, 0, 0, status.st_size);
                    layers.clear();
                }
                if (!result.problem.isEmpty()) {
                    read = unreadable(path, result.problem);
                } else {
                    read = std::make_shared<State>();
                    read->m_layers = std::move(layers);
                    if (result.layer)
                        pushLedgerLayer(&read->m_layers, result.layer);
                    read->m_text = std::move(text);
                }
                seen.complete = result.complete;
                seen.lines = result.lines;
                seen.tail = tailBefore(descriptor, result.complete);
            }
        }
        ::close(descriptor);
    }
    if (!read->readable)
        TRACE_ERROR("The record of downloads %s: every grammar with scripts is asked about, and nothing is "
                    "downloaded until it can be read",
                    read->problem.toUtf8().constData());
    read->generation = ++m_generation;
    if (seen.exists && !seen.legacy)
        read->m_read = Mark{quint64(seen.device), quint64(seen.inode), seen.complete};
    m_state = read;
    m_seen = std::make_unique<Seen>(seen);
    *complete = seen.complete;
    return m_state;
}

DownloadLedger::Lock::Lock(const QString &lockPath, int waitMs)
{
    const int descriptor = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        m_error = QStringLiteral("its lock '%1' cannot be had: %2").arg(lockPath, systemError(errno));
        return;
    }
    // Appends are short: a copy that holds it longer has stopped, or waits
    // for something that will not come.
    for (int waited = 0;; waited += 10) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            m_descriptor = descriptor;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs)
            break;
        QThread::msleep(10);
    }
    m_error = errno == EWOULDBLOCK
                  ? QStringLiteral("another running copy of Trellan keeps it locked ('%1')").arg(lockPath)
                  : QStringLiteral("its lock '%1' cannot be had: %2").arg(lockPath, systemError(errno));
    ::close(descriptor);
}

DownloadLedger::Lock::~Lock()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor); // releases the lock
}

bool DownloadLedger::createFromLegacy(QString *reason)
{
    QByteArray text = LedgerFormat::header + '\n';
    QFile legacy(m_legacyPath);
    if (!m_legacyPath.isEmpty() && legacy.exists()) {
        if (!legacy.open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("'%1' cannot be read: %2").arg(m_legacyPath, legacy.errorString());
            return false;
        }
        QString problem;
        if (!legacyLines(legacy.readAll(), &text, &problem)) {
            *reason = QStringLiteral("'%1' %2").arg(m_legacyPath, problem);
            return false;
        }
    }
    // In place whole, or not at all.
    QByteArray name = QFile::encodeName(m_path + QStringLiteral(".XXXXXX"));
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) {
        *reason = QStringLiteral("'%1' could not be written: %2").arg(m_path, systemError(errno));
        return false;
    }
    bool written = true;
    for (qint64 done = 0; written && done < text.size();) {
        const ssize_t n = ::write(descriptor, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    const int error = written ? (::fsync(descriptor) == 0 ? 0 : errno) : errno;
    ::close(descriptor);
    if (error == 0 && ::rename(name.constData(), QFile::encodeName(m_path).constData()) == 0)
        return true;
    *reason = QStringLiteral("'%1' could not be written: %2").arg(m_path, systemError(error ? error : errno));
    ::unlink(name.constData());
    return false;
}

bool DownloadLedger::append(const QByteArray &lines, QString *reason)
{
    const auto refuse = [&](const QString &why) {
        *reason = QStringLiteral("the record of downloads %1").arg(why);
        TRACE_ERROR("%s", reason->toUtf8().constData());
        return false;
    };
    const auto unreadableNow = [&](const State &state) {
        return refuse(QStringLiteral("%1, so nothing can be recorded until it can be read").arg(state.problem));
    };
    // A ledger that cannot be read is never written: not even waited for.
    if (const std::shared_ptr<const State> before = state(); !before->readable)
        return unreadableNow(*before);
    const Lock lock(lockPath());
    if (!lock.held())
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, lock.error()));
    QString why;
    struct stat status;
    if (::stat(QFile::encodeName(m_path).constData(), &status) != 0 && errno == ENOENT && !createFromLegacy(&why))
        return refuse(why);
    // What another copy appended meanwhile is read first (only that): a
    // ledger that cannot be parsed now is not written either.  Only the
    // reading keeps others from the ledger's state: the write and its sync
    // do not (the file's lock keeps other appends out).
    qint64 complete = 0;
    std::shared_ptr<const State> now;
    Seen seen;
    {
        std::lock_guard<std::mutex> hold(m_reading);
        now = refresh(&complete);
        seen = *m_seen;
    }
    if (!now->readable)
        return unreadableNow(*now);
    if (seen.legacy || !seen.exists)
        return refuse(QStringLiteral("'%1' could not be read back").arg(m_path));
    const int descriptor = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, systemError(errno)));
    struct stat opened;
    if (::fstat(descriptor, &opened) != 0 || opened.st_dev != seen.device || opened.st_ino != seen.inode) {
        ::close(descriptor);
        return refuse(QStringLiteral("'%1' was replaced while it was written").arg(m_path));
    }
    // A line a crash cut short was never recorded.
    const off_t whole = off_t(complete);
    int error = opened.st_size != whole && ::ftruncate(descriptor, whole) != 0 ? errno : 0;
    for (qint64 done = 0; !error && done < lines.size();) {
        const ssize_t n = ::write(descriptor, lines.constData() + done, size_t(lines.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += n;
    }
    if (!error && ::fdatasync(descriptor) != 0)
        error = errno;
    // Not recorded is not there: what part of it went in is taken back.
    if (error && ::ftruncate(descriptor, whole) != 0)
        TRACE_ERROR("The record of downloads '%s' keeps part of a line that was not recorded: %s",
                    m_path.toUtf8().constData(), std::strerror(errno));
    ::close(descriptor);
    if (error)
        return refuse(QStringLiteral("'%1' could not be written: %2").arg(m_path, systemError(error)));
    tLastAppend = Mark{quint64(opened.st_dev), quint64(opened.st_ino), qint64(whole) + lines.size()};
    return true;
}

bool DownloadLedger::recordFetch(const Entry &entry, const QString &allowed, QString *reason)
{
    if (!LedgerFormat::validKey(entry.key)) {
        *reason = QStringLiteral("no record can be kept for that file");
        return false;
    }
    QByteArray line = "fetched" + field("key", entry.key) + field("url", entry.origin.toString(QUrl::FullyEncoded));
    if (!entry.sha256.isEmpty())
        line += field("sha256", entry.sha256);
    if (entry.identity.valid)
        line += field("device", QString::number(entry.identity.device)) +
                field("inode", QString::number(entry.identity.inode));
    if (entry.identity.valid && entry.identity.bornKnown && entry.identity.bornSeconds >= 0)
        line += field("born", QStringLiteral("%1.%2")
                                  .arg(entry.identity.bornSeconds)
                                  .arg(entry.identity.bornNanoseconds, 9, 10, QLatin1Char('0')));
    if (!allowed.isEmpty())
        line += field("allowed", allowed);
    return append(line + '\n', reason);
}

bool DownloadLedger::recordConsent(const QString &key, const QString &sha256, QString *reason)
{
    return append("allowed" + field("key", key) + field("sha256", sha256) + '\n', reason);
}

bool DownloadLedger::recordWithdrawal(const QString &sha256, QString *reason)
{
    return append("withdrawn" + field("sha256", sha256) + '\n', reason);
}

bool DownloadLedger::recordUnplaced(const QString &key, const QString &sha256, QString *reason)
{
    return append("unplaced" + field("key", key) + field("sha256", sha256) + '\n', reason);
}

QString DownloadLedger::grammarKey(const QString &path) const
{
    const QString folder = QFileInfo(m_grammarsFolder).canonicalFilePath();
    // A file about to be written does not exist yet: its folder decides.
    const QString canonical = resolvedPath(path);
    if (folder.isEmpty() || canonical.isEmpty() || QFileInfo(canonical).absolutePath() != folder)
        return QString();
    return QStringLiteral("grammars/") + QFileInfo(path).fileName();
}

QString DownloadLedger::fileKey(const QString &path)
{
    const QFileInfo file(path);
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || file.fileName().isEmpty())
        return QString();
    return QStringLiteral("files/") + folder + QLatin1Char('/') + file.fileName();
}

QString DownloadLedger::keyPath(const QString &key) const
{
    if (key.startsWith(QLatin1String("grammars/"))) {
        const QString name = key.mid(9);
        return name.isEmpty() ? QString() : QDir(m_grammarsFolder).absoluteFilePath(name);
    }
    if (key.startsWith(QLatin1String("files/")))
        return key.mid(6);
    return QString();
}

void DownloadLedger::answerForSession(const QString &sha256, bool yes)
{
    std::lock_guard<std::mutex> hold(m_answersLock);
    if (!sha256.isEmpty())
        m_sessionAnswers.insert(sha256, SessionAnswer{yes, Mark()});
}

std::optional<bool> DownloadLedger::sessionAnswer(const QString &sha256, const State &state) const
{
    std::lock_guard<std::mutex> hold(m_answersLock);
    const auto it = m_sessionAnswers.constFind(sha256);
    if (sha256.isEmpty() || it == m_sessionAnswers.constEnd() || state.covers(it->recorded))
        return std::nullopt;
    return it->yes;
}

void DownloadLedger::forgetSessionAnswer(const QString &sha256, bool yes, const Mark &recorded)
{
    std::lock_guard<std::mutex> hold(m_answersLock);
    const auto it = m_sessionAnswers.find(sha256);
    if (it != m_sessionAnswers.end() && it->yes == yes && it->recorded.end < 0)
        it->recorded = recorded;
}

DownloadLedger::Mark DownloadLedger::lastAppendOnThisThread() { return tLastAppend; }

bool DownloadLedger::State::covers(const Mark &mark) const
{
    return mark.end >= 0 && readable && m_read.end >= mark.end && m_read.device == mark.device &&
           m_read.inode == mark.inode;
}
