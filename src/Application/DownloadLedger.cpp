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
#include <sys/sysmacros.h>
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
    // Filled in place: a long ledger has many fields.
    decoded->resize(encoded.size());
    char *out = decoded->data();
    const char *in = encoded.constData();
    const int size = encoded.size();
    for (int i = 0; i < size; ++i) {
        const char ch = in[i];
        if (plainByte(ch)) {
            *out++ = ch;
            continue;
        }
        if (ch != '%' || i + 2 >= size || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0)
            return false;
        *out++ = char((hexValue(in[i + 1]) << 4) | hexValue(in[i + 2]));
        i += 2;
    }
    decoded->truncate(int(out - decoded->constData()));
    return true;
}

QByteArray field(const char *name, const QString &value) { return ' ' + QByteArray(name) + '=' + encode(value); }

bool validKey(const QString &key)
{
    return key.startsWith(QLatin1String("grammars/")) || key.startsWith(QLatin1String("files/"));
}

// One event of the ledger, its fields decoded.
enum Field { FieldKey, FieldUrl, FieldSha256, FieldDevice, FieldInode, FieldBorn, FieldAllowed, FieldCount };
enum Kind { Fetched, Allowed, Withdrawn, Unplaced };

struct Event {
    Kind kind = Fetched;
    QByteArray values[FieldCount];
    bool present[FieldCount] = {};
    QString text(Field field) const { return QString::fromUtf8(values[field]); }
};

int fieldOf(const char *name, int length)
{
    static const char *const names[FieldCount] = {"key", "url", "sha256", "device", "inode", "born", "allowed"};
    for (int f = 0; f < FieldCount; ++f)
        if (int(std::strlen(names[f])) == length && std::memcmp(names[f], name, size_t(length)) == 0)
            return f;
    return -1;
}

// Seconds and nanoseconds: "<decimal>.<decimal below 10^9>".
bool parseBorn(const QByteArray &text, qint64 *seconds, quint32 *nanoseconds)
{
    const int dot = text.indexOf('.');
    if (dot <= 0 || !isDecimal(text.left(dot)) || !isDecimal(text.mid(dot + 1)) || text.size() - dot - 1 > 9 ||
        dot > 18)
        return false;
    *seconds = text.left(dot).toLongLong();
    *nanoseconds = text.mid(dot + 1).toUInt();
    return true;
}

bool parseEvent(const char *line, int length, Event *event)
{
    static const struct {
        const char *name;
        Kind kind;
        unsigned fields;
    } kinds[] = {
        {"fetched", Fetched,
         (1u << FieldKey) | (1u << FieldUrl) | (1u << FieldSha256) | (1u << FieldDevice) | (1u << FieldInode) |
             (1u << FieldBorn) | (1u << FieldAllowed)},
        {"allowed", Allowed, (1u << FieldKey) | (1u << FieldSha256)},
        {"withdrawn", Withdrawn, 1u << FieldSha256},
        {"unplaced", Unplaced, (1u << FieldKey) | (1u << FieldSha256)},
    };
    const char *end = line + length;
    const char *space = static_cast<const char *>(std::memchr(line, ' ', size_t(length)));
    const char *tokenEnd = space ? space : end;
    unsigned fields = 0;
    bool known = false;
    for (const auto &kind : kinds)
        if (int(std::strlen(kind.name)) == tokenEnd - line &&
            std::memcmp(kind.name, line, size_t(tokenEnd - line)) == 0) {
            event->kind = kind.kind;
            fields = kind.fields;
            known = true;
        }
    if (!known)
        return false;
    for (const char *token = tokenEnd; token < end;) {
        ++token; // the space
        const char *next = static_cast<const char *>(std::memchr(token, ' ', size_t(end - token)));
        if (!next)
            next = end;
        const char *equals = static_cast<const char *>(std::memchr(token, '=', size_t(next - token)));
        if (!equals || equals == token)
            return false;
        const int f = fieldOf(token, int(equals - token));
        if (f < 0 || !(fields & (1u << f)) || event->present[f] ||
            !decode(QByteArray::fromRawData(equals + 1, int(next - equals - 1)), &event->values[f]))
            return false;
        event->present[f] = true;
        token = next;
    }
    const QByteArray &sha256 = event->values[FieldSha256];
    const QByteArray &allowed = event->values[FieldAllowed];
    if ((!sha256.isEmpty() && !isSha256(sha256)) || (!allowed.isEmpty() && !isSha256(allowed)))
        return false;
    if (event->kind != Withdrawn && !validKey(event->text(FieldKey)))
        return false;
    if (event->kind != Fetched && sha256.isEmpty())
        return false;
    if (event->present[FieldDevice] != event->present[FieldInode] ||
        (event->present[FieldDevice] &&
         (!isDecimal(event->values[FieldDevice]) || !isDecimal(event->values[FieldInode]))))
        return false;
    qint64 seconds = 0;
    quint32 nanoseconds = 0;
    if (event->present[FieldBorn] &&
        (!event->present[FieldDevice] || !parseBorn(event->values[FieldBorn], &seconds, &nanoseconds)))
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

QPair<quint64, quint64> fileOf(const FileIdentity &identity) { return qMakePair(identity.device, identity.inode); }

// Contents allowed under a key, in both directions.
void allow(DownloadLedger::State *state, const QString &key, const QString &sha256)
{
    state->allowed[key].insert(sha256);
    state->allowedUnder[sha256].insert(key);
}

void forgetAllowed(DownloadLedger::State *state, const QString &key)
{
    const auto it = state->allowed.find(key);
    if (it == state->allowed.end())
        return;
    for (const QString &sha256 : qAsConst(it.value())) {
        auto under = state->allowedUnder.find(sha256);
        if (under != state->allowedUnder.end()) {
            under->remove(key);
            if (under->isEmpty())
                state->allowedUnder.erase(under);
        }
    }
    state->allowed.erase(it);
}

// One event applied to what the events before it made; undone: a fetch that
// a later "unplaced" takes back.
void apply(DownloadLedger::State *state, const Event &event, bool undone)
{
    if (event.kind == Fetched) {
        DownloadLedger::Entry entry;
        entry.key = event.text(FieldKey);
        entry.origin = QUrl(event.text(FieldUrl));
        entry.sha256 = QString::fromLatin1(event.values[FieldSha256]);
        if (event.present[FieldDevice]) {
            entry.identity.device = event.values[FieldDevice].toULongLong();
            entry.identity.inode = event.values[FieldInode].toULongLong();
            entry.identity.valid = true;
            if (event.present[FieldBorn])
                entry.identity.bornKnown =
                    parseBorn(event.values[FieldBorn], &entry.identity.bornSeconds, &entry.identity.bornNanoseconds);
        }
        entry.placed = !undone;
        const int index = state->entries.size();
        state->entries.append(entry);
        if (!entry.sha256.isEmpty())
            state->latestOfContents.insert(entry.sha256, index);
        if (entry.identity.valid)
            state->files.insert(fileOf(entry.identity), index);
        if (!entry.placed)
            return;
        state->current.insert(entry.key, index);
        // A new file under the key: any earlier answer was for other contents.
        forgetAllowed(state, entry.key);
        if (event.present[FieldAllowed] && !event.values[FieldAllowed].isEmpty())
            allow(state, entry.key, QString::fromLatin1(event.values[FieldAllowed]));
    } else if (event.kind == Allowed) {
        allow(state, event.text(FieldKey), QString::fromLatin1(event.values[FieldSha256]));
    } else if (event.kind == Withdrawn) {
        const QString sha256 = QString::fromLatin1(event.values[FieldSha256]);
        for (const QString &key : state->allowedUnder.take(sha256)) {
            auto it = state->allowed.find(key);
            if (it != state->allowed.end()) {
                it->remove(sha256);
                if (it->isEmpty())
                    state->allowed.erase(it);
            }
        }
    }
}

// The events replayed in order onto the state; unplaced events take back the
// latest fetch of their key and contents before them.
void replay(DownloadLedger::State *state, const QList<Event> &events)
{
    QVector<bool> undone(events.size(), false);
    for (int i = 0; i < events.size(); ++i) {
        if (events.at(i).kind != Unplaced)
            continue;
        for (int j = i - 1; j >= 0; --j) {
            const Event &fetch = events.at(j);
            if (fetch.kind == Fetched && !undone.at(j) && fetch.values[FieldKey] == events.at(i).values[FieldKey] &&
                fetch.values[FieldSha256] == events.at(i).values[FieldSha256]) {
                undone[j] = true;
                break;
            }
        }
    }
    for (int i = 0; i < events.size(); ++i)
        apply(state, events.at(i), undone.at(i));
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

const DownloadLedger::Entry *DownloadLedger::State::written(const FileIdentity &file) const
{
    if (!file.valid)
        return nullptr;
    const Entry *found = nullptr;
    // The index holds every entry of that device and inode, the latest first.
    for (auto it = files.constFind(fileOf(file)); it != files.constEnd() && it.key() == fileOf(file); ++it) {
        const Entry &entry = entries.at(it.value());
        if (!(entry.identity == file))
            continue;
        if (entry.placed)
            return &entry;
        if (!found)
            found = &entry;
    }
    return found;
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
    LineReader(int descriptor, qint64 from, int firstLine)
        : m_descriptor(descriptor), m_complete(from), m_line(firstLine)
    {
    }
    template <typename Handler> bool read(Handler &&handle)
    {
        QByteArray pending;
        qint64 offset = m_complete;
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::pread(m_descriptor, chunk.data(), size_t(chunk.size()), offset);
            if (n < 0 && errno == EINTR)
                continue;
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
                    go = handle(data, int(newline - data), ++m_line);
                } else {
                    pending.append(data, int(newline - data));
                    go = handle(pending.constData(), pending.size(), ++m_line);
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
    int m_descriptor;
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

// What the lines from a point on make of the state before them (null: from
// the start).  Streamed: the events are applied as they are read, but for a
// ledger that takes a fetch back (an "unplaced" line), whose lines are
// replayed together.
struct ReadResult {
    std::shared_ptr<DownloadLedger::State> state;
    qint64 complete = 0;
    int lines = 0;
    bool takesBack = false; // read from the start, this would need the lines before
};

ReadResult readLedger(int descriptor, const QString &path, const DownloadLedger::State *before, qint64 from,
                      int firstLine)
{
    ReadResult result;
    auto state = before ? std::make_shared<DownloadLedger::State>(*before) : std::make_shared<DownloadLedger::State>();
    bool replaying = false;
    QList<Event> events;
    QString problem;
    for (;;) {
        LineReader reader(descriptor, from, firstLine);
        const bool read = reader.read([&](const char *line, int length, int number) {
            if (number == 1) {
                if (QByteArray::fromRawData(line, length) != kHeader) {
                    problem = QStringLiteral("is not a record of downloads");
                    return false;
                }
                return true;
            }
            Event event;
            if (!parseEvent(line, length, &event)) {
                problem = QStringLiteral("cannot be parsed (line %1)").arg(number);
                return false;
            }
            if (replaying) {
                events.append(event);
            } else if (event.kind == Unplaced) {
                // Takes back a fetch before it: the lines are replayed together.
                result.takesBack = true;
                return false;
            } else {
                apply(state.get(), event, false);
            }
            return true;
        });
        if (!read && result.takesBack && !replaying) {
            if (before) {
                result.state = nullptr;
                return result; // the caller reads from the start
            }
            replaying = true;
            state = std::make_shared<DownloadLedger::State>();
            continue;
        }
        if (!read && problem.isEmpty())
            problem = QStringLiteral("cannot be read: %1").arg(systemError(reader.error()));
        if (!problem.isEmpty()) {
            result.state = unreadable(path, problem);
            return result;
        }
        if (reader.lines() == 0) {
            result.state = unreadable(path, QStringLiteral("is not a record of downloads"));
            return result;
        }
        if (replaying)
            replay(state.get(), events);
        result.state = state;
        result.complete = reader.complete();
        result.lines = reader.lines();
        return result;
    }
}

} // namespace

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
        if (!entry.sha256.isEmpty())
            state->latestOfContents.insert(entry.sha256, state->entries.size() - 1);
        if (isSha256(record.allowed.toLatin1()))
            allow(state.get(), entry.key, record.allowed);
    }
    return state;
}

std::shared_ptr<const DownloadLedger::State> DownloadLedger::state() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    qint64 complete = 0;
    return refresh(&complete);
}

std::shared_ptr<const DownloadLedger::State> DownloadLedger::refresh(qint64 *complete) const
{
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
                if (file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
                    const QByteArray text = file.readAll();
                    if (file.error() != QFileDevice::NoError)
                        read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                    else
                        read = parseLegacy(text, path);
                } else {
                    read = unreadable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
                }
            } else {
                // The same file, grown, with the bytes read before as they
                // were: only what was appended since is read.
                ReadResult result;
                if (m_state && m_state->readable && m_seen && m_seen->sameFile(seen) &&
                    status.st_size >= m_seen->complete && m_seen->complete > 0 &&
                    tailBefore(descriptor, m_seen->complete) == m_seen->tail)
                    result = readLedger(descriptor, path, m_state.get(), m_seen->complete, m_seen->lines);
                if (!result.state)
                    result = readLedger(descriptor, path, nullptr, 0, 0);
                read = result.state;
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
    const auto unreadableNow = [&](const State &state) {
        return refuse(QStringLiteral("%1, so nothing can be recorded until it can be read").arg(state.problem));
    };
    // A ledger that cannot be read is never written: not even waited for.
    if (const std::shared_ptr<const State> before = state(); !before->readable)
        return unreadableNow(*before);
    const Lock lock(lockPath());
    if (!lock.held())
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, lock.error()));
    std::lock_guard<std::mutex> hold(m_lock);
    QString why;
    struct stat status;
    if (::stat(QFile::encodeName(m_path).constData(), &status) != 0 && errno == ENOENT && !createFromLegacy(&why))
        return refuse(why);
    // What another copy appended meanwhile is read first (only that): a
    // ledger that cannot be parsed now is not written either.
    qint64 complete = 0;
    const std::shared_ptr<const State> now = refresh(&complete);
    if (!now->readable)
        return unreadableNow(*now);
    if (m_seen->legacy || !m_seen->exists)
        return refuse(QStringLiteral("'%1' could not be read back").arg(m_path));
    const int descriptor = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (descriptor < 0)
        return refuse(QStringLiteral("'%1' cannot be written: %2").arg(m_path, systemError(errno)));
    struct stat opened;
    if (::fstat(descriptor, &opened) != 0 || opened.st_dev != m_seen->device || opened.st_ino != m_seen->inode) {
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
    std::lock_guard<std::mutex> hold(m_lock);
    if (!sha256.isEmpty())
        m_sessionAnswers.insert(sha256, yes);
}

std::optional<bool> DownloadLedger::sessionAnswer(const QString &sha256) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_sessionAnswers.constFind(sha256);
    if (sha256.isEmpty() || it == m_sessionAnswers.constEnd())
        return std::nullopt;
    return it.value();
}

void DownloadLedger::forgetSessionAnswer(const QString &sha256, bool yes)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_sessionAnswers.find(sha256);
    if (it != m_sessionAnswers.end() && it.value() == yes)
        m_sessionAnswers.erase(it);
}
