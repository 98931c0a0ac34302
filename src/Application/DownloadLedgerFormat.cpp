/*
 * Writes single fields of the ledger's text, reads single lines back, and turns a run of lines
 * into calls on a layer builder. encode and decode share one byte table, so a raw byte that encode
 * would have escaped is refused on reading. parse checks a line against the fields its kind may
 * have and fills a Line. replay first settles which fetches were taken back and then gives the
 * lines to apply in their order; apply itself passes over a take-back, so its effect must be
 * settled before the fetch is applied.
 */
#include "Application/DownloadLedgerFormat.h"

#include <QHash>
#include <QPair>

#include <cstring>

namespace LedgerFormat {

const QByteArray header = QByteArrayLiteral("Trellan downloads 1");

namespace {

// For each byte: whether it stands for itself in a value (1), or the value
// of a hexadecimal digit encode writes plus 2.
struct ByteClasses {
    unsigned char of[256] = {};
    ByteClasses()
    {
        for (int ch = 0; ch < 256; ++ch)
            if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~' || ch == '/' || ch == ':')
                of[ch] = 1;
    }
};
const ByteClasses kBytes;

// The cast matters: where char is signed, a byte above 0x7f would index before the start of the
// table.
bool plainByte(char ch) { return kBytes.of[static_cast<uchar>(ch)] == 1; }

// Every byte but a few plain ones as %XX: no separator, no quote, no
// "@Variant(", no line end can appear in a value.
QByteArray encode(const QString &value)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray encoded;
    // Works on the UTF-8 bytes, not on characters: a blank becomes %20, and one accented letter of
    // two bytes, C3 A9, becomes %C3%A9.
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

// Only what encode writes.
struct HexDigits {
    // Signed by name, because plain char is unsigned on some platforms and -1 would then read as
    // 255. Lower-case digits get -1 too, so "%c3" is refused.
    signed char of[256];
    HexDigits()
    {
        for (int ch = 0; ch < 256; ++ch)
            of[ch] = ch >= '0' && ch <= '9' ? char(ch - '0') : ch >= 'A' && ch <= 'F' ? char(ch - 'A' + 10) : -1;
    }
};
const HexDigits kHexDigits;

int hexValue(char ch) { return kHexDigits.of[static_cast<uchar>(ch)]; }

// Decodes into out (room for length bytes); the decoded length, or -1.
int decode(const char *in, int length, char *out)
{
    char *start = out;
    for (int i = 0; i < length; ++i) {
        const char ch = in[i];
        if (plainByte(ch)) {
            *out++ = ch;
            continue;
        }
        // Both digits must lie within the value: "%20" passes with i = 0 and length = 3, while a
        // value ending in "%2" is refused before anything past its end is looked at.
        if (ch != '%' || i + 2 >= length || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0)
            return -1;
        *out++ = char((hexValue(in[i + 1]) << 4) | hexValue(in[i + 2]));
        i += 2;
    }
    return int(out - start);
}

bool decodeText(const char *in, int length, std::string *text)
{
    // Sized for the worst case, where nothing is escaped, then cut to what was decoded: "a%20b"
    // takes 5 bytes at first and keeps 3. After a failure the text holds a partly decoded value
    // and must not be used.
    text->resize(size_t(length));
    const int decoded = decode(in, length, &(*text)[0]);
    if (decoded < 0)
        return false;
    text->resize(size_t(decoded));
    return true;
}

// A short value decoded into a buffer of its own: one longer than the
// buffer (each byte takes at most three) is none of the short ones.
struct Short {
    // 64 digits, each written as three bytes, take 192: a digest fits even if all of it was
    // escaped.
    char bytes[192];
    int length = 0;
    bool decode(const char *in, int size)
    {
        if (size > int(sizeof bytes))
            return false;
        length = LedgerFormat::decode(in, size, bytes);
        return length >= 0;
    }
};

bool isDecimal(const char *text, int length)
{
    // The largest quint64, 18446744073709551615, has 20 digits. A number of 20 digits can still be
    // too large, which decimalValue deals with.
    if (length <= 0 || length > 20)
        return false;
    for (int i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// As QByteArray::toULongLong: 0 for a number beyond the range.
quint64 decimalValue(const char *text, int length)
{
    quint64 value = 0;
    for (int i = 0; i < length; ++i) {
        const quint64 digit = quint64(text[i] - '0');
        // Asked before multiplying, since the product would wrap round unnoticed. With value
        // 1844674407370955161 a digit 5 still fits and gives the largest number; with a digit 6
        // the limit drops to 1844674407370955160 and the result is 0.
        if (value > (~quint64(0) - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Seconds and nanoseconds: "<decimal>.<decimal below 10^9>".
bool parseBorn(const char *text, int length, qint64 *seconds, quint32 *nanoseconds)
{
    const char *dot = static_cast<const char *>(std::memchr(text, '.', size_t(length)));
    const int at = dot ? int(dot - text) : -1;
    // The order keeps this sound: without a dot, at is -1 and the first test ends it before dot +
    // 1 is used. 18 digits fit a qint64, and 9 digits stay below 10^9. The second part is a whole
    // number, not a fraction: "5.7" is 5 seconds and 7 nanoseconds.
    if (at <= 0 || at > 18 || !isDecimal(text, at) || !isDecimal(dot + 1, length - at - 1) || length - at - 1 > 9)
        return false;
    *seconds = qint64(decimalValue(text, at));
    *nanoseconds = quint32(decimalValue(dot + 1, length - at - 1));
    return true;
}

// The values are positions in fieldOf's table and bit numbers in parse's masks: a new field needs
// its name at the same position.
enum Field { FieldKey, FieldUrl, FieldSha256, FieldDevice, FieldInode, FieldBorn, FieldAllowed, FieldCount };

int fieldOf(const char *name, int length)
{
    static const char *const names[FieldCount] = {"key", "url", "sha256", "device", "inode", "born", "allowed"};
    for (int f = 0; f < FieldCount; ++f)
        if (int(std::strlen(names[f])) == length && std::memcmp(names[f], name, size_t(length)) == 0)
            return f;
    return -1;
}

// Empty, or the contents' 64 hexadecimal digits.
bool parseDigest(const Short &value, Digest *digest, bool *present)
{
    *present = value.length > 0;
    // An empty value is well formed but leaves *present false; parse decides by the line's kind
    // whether that will do.
    return value.length == 0 || Digest::fromHex(value.bytes, value.length, digest);
}

} // namespace

QByteArray field(const char *name, const QString &value) { return ' ' + QByteArray(name) + '=' + encode(value); }

bool validKey(const QString &key)
{
    return key.startsWith(QLatin1String("grammars/")) || key.startsWith(QLatin1String("files/"));
}

bool parse(const char *text, int length, Line *line)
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
    const char *end = text + length;
    // A line of the kind alone has no blank. The loop over fields is then skipped, and the checks
    // after it refuse the line for its missing key or contents.
    const char *space = static_cast<const char *>(std::memchr(text, ' ', size_t(length)));
    const char *tokenEnd = space ? space : end;
    unsigned fields = 0;
    bool known = false;
    for (const auto &kind : kinds)
        if (int(std::strlen(kind.name)) == tokenEnd - text &&
            std::memcmp(kind.name, text, size_t(tokenEnd - text)) == 0) {
            line->kind = kind.kind;
            fields = kind.fields;
            known = true;
        }
    if (!known)
        return false;
    unsigned present = 0;
    Short device, inode, born;
    LedgerLine &fetch = line->fields;
    // The Line may still hold an earlier line's values. The digests are left as they are, because
    // the two flags say whether they count.
    fetch.key.clear();
    fetch.origin.clear();
    fetch.hasSha256 = fetch.hasAllowed = false;
    fetch.identity = FileIdentity();
    fetch.placed = true;
    for (const char *token = tokenEnd; token < end;) {
        ++token; // the space
        const char *next = static_cast<const char *>(std::memchr(token, ' ', size_t(end - token)));
        if (!next)
            next = end;
        const char *equals = static_cast<const char *>(std::memchr(token, '=', size_t(next - token)));
        // Two blanks in a row, or one at the end, make an empty token, which has no "=" and so
        // refuses the line.
        if (!equals || equals == token)
            return false;
        const int f = fieldOf(token, int(equals - token));
        // A field the kind does not have, such as url on an "allowed" line, refuses the line. So
        // does a repeated one: otherwise the later value would silently replace the earlier.
        if (f < 0 || !(fields & (1u << f)) || (present & (1u << f)))
            return false;
        present |= 1u << f;
        const char *value = equals + 1;
        const int size = int(next - value);
        bool decoded = false;
        Short digest;
        switch (f) {
        case FieldKey:
            decoded = decodeText(value, size, &fetch.key);
            break;
        case FieldUrl:
            decoded = decodeText(value, size, &fetch.origin);
            break;
        case FieldSha256:
            decoded = digest.decode(value, size) && parseDigest(digest, &fetch.sha256, &fetch.hasSha256);
            break;
        case FieldAllowed:
            decoded = digest.decode(value, size) && parseDigest(digest, &fetch.allowed, &fetch.hasAllowed);
            break;
        case FieldDevice:
            decoded = device.decode(value, size) && isDecimal(device.bytes, device.length);
            break;
        case FieldInode:
            decoded = inode.decode(value, size) && isDecimal(inode.bytes, inode.length);
            break;
        case FieldBorn:
            decoded = born.decode(value, size);
            break;
        }
        if (!decoded)
            return false;
        token = next;
    }
    // A missing key is still the empty string here and fails both comparisons. A withdrawal names
    // contents only, so it is let through.
    if (line->kind != Withdrawn && fetch.key.compare(0, 9, "grammars/") != 0 && fetch.key.compare(0, 6, "files/") != 0)
        return false;
    if (line->kind != Fetched && !fetch.hasSha256)
        return false;
    // Device and inode identify a file only together: a line with just one of them is refused.
    const bool file = present & (1u << FieldDevice);
    if (file != bool(present & (1u << FieldInode)))
        return false;
    FileIdentity &identity = fetch.identity;
    if (file) {
        identity.device = decimalValue(device.bytes, device.length);
        identity.inode = decimalValue(inode.bytes, inode.length);
        identity.valid = true;
    }
    // Judged after the loop because the fields may come in any order, and a birth time means
    // nothing without the file it belongs to.
    if (present & (1u << FieldBorn)) {
        if (!file || !parseBorn(born.bytes, born.length, &identity.bornSeconds, &identity.bornNanoseconds))
            return false;
        identity.bornKnown = true;
    }
    return true;
}

void apply(const Line &line, LedgerLayerBuilder *builder)
{
    builder->countLine();
    const LedgerLine &fields = line.fields;
    switch (line.kind) {
    case Fetched:
        builder->fetch(fields, line.at, line.length);
        break;
    case Allowed:
        builder->allow(fields, line.at, line.length);
        break;
    case Withdrawn:
        builder->withdraw(fields.sha256);
        break;
    case Unplaced:
        break; // taken into account by replay
    }
}

void replay(std::vector<Line> *lines, LedgerLayerBuilder *builder)
{
    // Key and contents: their fetches not taken back, the latest last.
    QHash<QPair<QByteArray, QByteArray>, QVector<size_t>> open;
    // A fetch without contents gets an empty second part. A take-back has contents, or parse would
    // have refused it, so it cannot match such a fetch.
    const auto of = [](const Line &line) {
        const LedgerLine &fields = line.fields;
        return qMakePair(QByteArray(fields.key.data(), int(fields.key.size())),
                         fields.hasSha256 ? QByteArray(reinterpret_cast<const char *>(fields.sha256.words), 32)
                                          : QByteArray());
    };
    // Take-backs are settled in a pass of their own, before any line reaches the builder: a fetch
    // applied as placed drops the earlier answers under its key, and nothing here could bring them
    // back.
    for (size_t i = 0; i < lines->size(); ++i) {
        Line &line = (*lines)[i];
        if (line.kind == Fetched) {
            open[of(line)].append(i);
        } else if (line.kind == Unplaced) {
            const auto it = open.find(of(line));
            // With two like fetches, the first take-back marks the second fetch and the next one
            // marks the first. A third finds the list empty and changes nothing.
            if (it != open.end() && !it->isEmpty())
                (*lines)[it->takeLast()].fields.placed = false;
        }
    }
    for (const Line &line : qAsConst(*lines))
        apply(line, builder);
}

} // namespace LedgerFormat
