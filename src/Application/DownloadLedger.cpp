#include "Application/DownloadLedger.h"

#include "rc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QVector>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kHeader = QByteArrayLiteral("Trellan downloads 1");

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool isSha256(const QByteArray &text)
{
    if (text.size() != 64)
        return false;
    for (const char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
            return false;
    return true;
}

bool isDecimal(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    return true;
}

bool plainByte(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
           ch == '_' || ch == '~' || ch == '/' || ch == ':';
}

// Every byte but a few plain ones as %XX: no separator, no quote, no
// "@Variant(", no line end can appear in a value.
QByteArray encode(const QString &value)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray encoded;
    for (const char ch : value.toUtf8()) {
        if (plainByte(ch)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += digits[(static_cast<uchar>(ch) >> 4) & 0xf];
            encoded += digits[static_cast<uchar>(ch) & 0xf];
        }
    }
    return encoded;
}

int hexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1; // only what encode writes
}

bool decode(const QByteArray &encoded, QByteArray *decoded)
{
    decoded->clear();
    for (int i = 0; i < encoded.size(); ++i) {
        const char ch = encoded.at(i);
        if (plainByte(ch)) {
            *decoded += ch;
            continue;
        }
        if (ch != '%' || i + 2 >= encoded.size() || hexValue(encoded.at(i + 1)) < 0 || hexValue(encoded.at(i + 2)) < 0)
            return false;
        *decoded += char((hexValue(encoded.at(i + 1)) << 4) | hexValue(encoded.at(i + 2)));
        i += 2;
    }
    return true;
}

QByteArray field(const char *name, const QString &value) { return ' ' + QByteArray(name) + '=' + encode(value); }

bool validKey(const QString &key)
{
    return key.startsWith(QLatin1String("grammars/")) || key.startsWith(QLatin1String("files/"));
}

// One event of the ledger, its fields decoded.
struct Event {
    QByteArray kind;
    QHash<QByteArray, QByteArray> fields;
    QString text(const char *name) const { return QString::fromUtf8(fields.value(name)); }
};

bool parseEvent(const QByteArray &line, Event *event)
{
    static const QHash<QByteArray, QSet<QByteArray>> kinds = {
        {"fetched", {"key", "url", "sha256", "device", "inode", "allowed"}},
        {"allowed", {"key", "sha256"}},
        {"withdrawn", {"sha256"}},
        {"unplaced", {"key", "sha256"}},
    };
    const QList<QByteArray> tokens = line.split(' ');
    event->kind = tokens.first();
    const auto kind = kinds.constFind(event->kind);
    if (kind == kinds.constEnd())
        return false;
    for (int i = 1; i < tokens.size(); ++i) {
        const int equals = tokens.at(i).indexOf('=');
        if (equals <= 0)
            return false;
        const QByteArray name = tokens.at(i).left(equals);
        QByteArray value;
        if (!kind->contains(name) || event->fields.contains(name) || !decode(tokens.at(i).mid(equals + 1), &value))
            return false;
        event->fields.insert(name, value);
    }
    const QByteArray sha256 = event->fields.value("sha256");
    const QByteArray allowed = event->fields.value("allowed");
    if ((!sha256.isEmpty() && !isSha256(sha256)) || (!allowed.isEmpty() && !isSha256(allowed)))
        return false;
    if (event->kind != "withdrawn" && !validKey(event->text("key")))
        return false;
    if (event->kind != "fetched" && sha256.isEmpty())
        return false;
    const bool device = event->fields.contains("device"), inode = event->fields.contains("inode");
    if (device != inode ||
        (device && (!isDecimal(event->fields.value("device")) || !isDecimal(event->fields.value("inode")))))
        return false;
    return true;
}

std::shared_ptr<DownloadLedger::State> unreadable(const QString &path, const QString &why)
{
    auto state = std::make_shared<DownloadLedger::State>();
    state->readable = false;
    state->problem = QStringLiteral("'%1' %2").arg(path, why);
    return state;
}

// The events replayed in order; unplaced events take back the latest fetch
// of their key and contents before them.
std::shared_ptr<DownloadLedger::State> replay(const QList<Event> &events)
{
    QVector<bool> undone(events.size(), false);
    for (int i = 0; i < events.size(); ++i) {
        if (events.at(i).kind != "unplaced")
            continue;
        for (int j = i - 1; j >= 0; --j) {
            const Event &fetch = events.at(j);
            if (fetch.kind == "fetched" && !undone.at(j) &&
                fetch.fields.value("key") == events.at(i).fields.value("key") &&
                fetch.fields.value("sha256") == events.at(i).fields.value("sha256")) {
                undone[j] = true;
                break;
            }
        }
    }
    auto state = std::make_shared<DownloadLedger::State>();
    for (int i = 0; i < events.size(); ++i) {
        const Event &event = events.at(i);
        if (event.kind == "fetched") {
            DownloadLedger::Entry entry;
            entry.key = event.text("key");
            entry.origin = QUrl(event.text("url"));
            entry.sha256 = event.text("sha256");
            if (event.fields.contains("device")) {
                entry.identity.device = event.fields.value("device").toULongLong();
                entry.identity.inode = event.fields.value("inode").toULongLong();
                entry.identity.valid = true;
            }
            entry.placed = !undone.at(i);
            state->entries.append(entry);
            if (!entry.placed)
                continue;
            state->current.insert(entry.key, state->entries.size() - 1);
            // A new file under the key: any earlier answer was for other contents.
            state->allowed.remove(entry.key);
            const QString allowed = event.text("allowed");
            if (!allowed.isEmpty())
                state->allowed[entry.key].insert(allowed);
        } else if (event.kind == "allowed") {
            state->allowed[event.text("key")].insert(event.text("sha256"));
        } else if (event.kind == "withdrawn") {
            const QString sha256 = event.text("sha256");
            for (QSet<QString> &allowed : state->allowed)
                allowed.remove(sha256);
        }
    }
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

FileIdentity FileIdentity::of(const QString &path)
{
    FileIdentity identity;
    struct stat status;
    if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &status) != 0)
        return identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.valid = true;
    return identity;
}

FileIdentity FileIdentity::ofDescriptor(int descriptor)
{
    FileIdentity identity;
    struct stat status;
    if (descriptor < 0 || fstat(descriptor, &status) != 0)
        return identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.valid = true;
    return identity;
}

// What the state was read from: the file's identity, size and times.
struct DownloadLedger::Seen {
    bool legacy = false;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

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
    bool operator==(const Seen &other) const
    {
        return legacy == other.legacy && exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

DownloadLedger::DownloadLedger(const QString &path, const QString &legacyPath, const QString &grammarsFolder)
    : m_path(path), m_legacyPath(legacyPath), m_grammarsFolder(grammarsFolder)
{
}

DownloadLedger::~DownloadLedger() = default;

std::shared_ptr<DownloadLedger::State> DownloadLedger::parse(const QByteArray &text, const QString &path)
{
    // A last line without its end is an append under way (or one a crash
    // cut short): not yet part of the ledger.
    const int end = text.lastIndexOf('\n');
    const QList<QByteArray> lines = text.left(end < 0 ? 0 : end).split('\n');
    if (end < 0 || lines.first() != kHeader)
        return unreadable(path, QStringLiteral("is not a record of downloads"));
    QList<Event> events;
    for (int i = 1; i < lines.size(); ++i) {
        Event event;
        if (!parseEvent(lines.at(i), &event))
            return unreadable(path, QStringLiteral("cannot be parsed (line %1)").arg(i + 1));
        events.append(event);
    }
    return replay(events);
}

std::shared_ptr<DownloadLedger::State> DownloadLedger::parseLegacy(const QByteArray &text, const QString &path)
{
    // [grammars] and [files], each record a group of its key (the name or
    // path, hexadecimal) with the values url, sha256 and scriptsAllowed.
    struct Record {
        QString url, sha256, allowed;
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
                return unreadable(path, QStringLiteral("cannot be parsed (line %1)").arg(i + 1));
            section = iniKey(trimmed.mid(1, trimmed.size() - 2));
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const int equals = line.indexOf('=');
        if (equals <= 0)
            return unreadable(path, QStringLiteral("cannot be parsed (line %1)").arg(i + 1));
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
    auto state = std::make_shared<State>();
    for (const QString &recordKey : qAsConst(order)) {
        const Record &record = records.value(recordKey);
        Entry entry;
        const int slash = recordKey.indexOf(QLatin1Char('/'));
        entry.key =
            recordKey.left(slash + 1) + QString::fromUtf8(QByteArray::fromHex(recordKey.mid(slash + 1).toLatin1()));
        entry.origin = QUrl(record.url);
        // Contents no file's SHA-256 could equal matched none: they still do.
        entry.sha256 = isSha256(record.sha256.toLatin1()) ? record.sha256 : QString();
        state->entries.append(entry);
        state->current.insert(entry.key, state->entries.size() - 1);
        if (isSha256(record.allowed.toLatin1()))
            state->allowed[entry.key].insert(record.allowed);
    }
    return state;
}

std::shared_ptr<const DownloadLedger::State> DownloadLedger::state() const
{
    std::lock_guard<std::mutex> hold(m_lock);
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
            m_state->problem == read->problem)
            return m_state;
    } else {
        struct stat status;
        if (fstat(descriptor, &status) != 0) {
            read = unreadable(path, QStringLiteral("cannot be read: %1").arg(systemError(errno)));
        } else {
            seen = Seen::of(status, legacy);
            if (m_state && m_seen && *m_seen == seen) {
                ::close(descriptor);
                return m_state;
            }
            if (!S_ISREG(status.st_mode)) {
                read = unreadable(path, QStringLiteral("is not a file"));
            } else {
                QFile file;
                if (file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
                    const QByteArray text = file.readAll();
                    if (file.error() != QFileDevice::NoError)
                        read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                    else
                        read = legacy ? parseLegacy(text, path) : parse(text, path);
                } else {
                    read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                }
            }
        }
        ::close(descriptor);
    }
    if (!read->readable)
        TRACE_ERROR("The record of downloads %s: every grammar with scripts is asked about, and nothing is "
                    "downloaded until it can be read",
                    read->problem.toUtf8().constData());
    read->generation = ++m_generation;
    m_state = read;
    m_seen = std::make_unique<Seen>(seen);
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
    QByteArray text = kHeader + '\n';
    QFile legacy(m_legacyPath);
    if (!m_legacyPath.isEmpty() && legacy.exists()) {
        if (!legacy.open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("'%1' cannot be read: %2").arg(m_legacyPath, legacy.errorString());
            return false;
        }
        const std::shared_ptr<State> earlier = parseLegacy(legacy.readAll(), m_legacyPath);
        if (!earlier->readable) {
            *reason = earlier->problem;
            return false;
        }
        for (const Entry &entry : qAsConst(earlier->entries)) {
            text += "fetched" + field("key", entry.key) + field("url", entry.origin.toString(QUrl::FullyEncoded));
            if (!entry.sha256.isEmpty())
                text += field("sha256", entry.sha256);
            for (const QString &allowed : earlier->allowed.value(entry.key))
                text += field("allowed", allowed);
            text += '\n';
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
    const std::shared_ptr<const State> before = state();
    if (!before->readable)
        return refuse(QStringLiteral("%1, so nothing can be recorded until it can be read").arg(before->problem));
    const Lock lock(lockPath());
    if (!lock.held())
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, lock.error()));
    QString why;
    struct stat status;
    if (::stat(QFile::encodeName(m_path).constData(), &status) != 0 && errno == ENOENT && !createFromLegacy(&why))
        return refuse(why);
    const int descriptor = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, systemError(errno)));
    // What another copy appended meanwhile is read first: a ledger that
    // cannot be parsed now is not written either.
    QByteArray text;
    {
        QFile file;
        if (file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            text = file.readAll();
    }
    const std::shared_ptr<State> now = parse(text, m_path);
    if (!now->readable) {
        ::close(descriptor);
        return refuse(QStringLiteral("%1, so nothing can be recorded until it can be read").arg(now->problem));
    }
    // A line a crash cut short was never recorded.
    const off_t whole = off_t(text.lastIndexOf('\n') + 1);
    int error = whole != off_t(text.size()) && ::ftruncate(descriptor, whole) != 0 ? errno : 0;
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
    return true;
}

bool DownloadLedger::recordFetch(const Entry &entry, const QString &allowed, QString *reason)
{
    if (!validKey(entry.key)) {
        *reason = QStringLiteral("no record can be kept for that file");
        return false;
    }
    QByteArray line = "fetched" + field("key", entry.key) + field("url", entry.origin.toString(QUrl::FullyEncoded));
    if (!entry.sha256.isEmpty())
        line += field("sha256", entry.sha256);
    if (entry.identity.valid)
        line += field("device", QString::number(entry.identity.device)) +
                field("inode", QString::number(entry.identity.inode));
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

void DownloadLedger::agreeUnrecorded(const QString &sha256)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!sha256.isEmpty())
        m_agreedUnrecorded.insert(sha256);
}

bool DownloadLedger::agreedUnrecorded(const QString &sha256) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return !sha256.isEmpty() && m_agreedUnrecorded.contains(sha256);
}
