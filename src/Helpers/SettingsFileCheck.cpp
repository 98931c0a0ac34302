/*
 * Screens an INI file for typed values outside an allowed list before QSettings reads it.
 * DropUnreadableSettings splits the raw bytes into logical lines, has each one unescaped and
 * searched for the "@" forms, and rewrites the file without the lines that fail.
 * SettingsAfterCheck then turns the outcome into a QSettings object, so it must run after the
 * check and before anything else reads the file. The two share only the SettingsFileCheck value,
 * in which safe alone decides whether the file is used.
 */
#include "Helpers/SettingsFileCheck.h"

#include "Helpers/HexStrConverter.h"

#include "rc.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSaveFile>
#include <QSettings>

#include <algorithm>

namespace {

int hexDigit(char ch) { return HexStrConverter::hexDigitValue(QLatin1Char(ch)); }

// The characters Qt's INI reader makes of a line before it looks for the
// "@" forms: escapes resolved, quotes dropped.  Commas are kept, so every item
// of a list is still found as a piece of the text.
QString unescapedLine(const QByteArray &line)
{
    static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                      {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                      {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    QString text;
    text.reserve(line.size());
    int i = 0;
    const int size = line.size();
    while (i < size) {
        const char ch = line.at(i++);
        if (ch == '"')
            continue;
        // Bytes are widened one to one as Latin-1, through uchar so that those above 127 do not
        // turn negative.
        if (ch != '\\') {
            text += QChar(static_cast<uchar>(ch));
            continue;
        }
        if (i >= size)
            break;
        const char code = line.at(i++);
        const auto known = std::find_if(std::begin(escapes), std::end(escapes),
                                        [code](const char(&entry)[2]) { return entry[0] == code; });
        if (known != std::end(escapes)) {
            text += QChar(static_cast<uchar>((*known)[1]));
        } else if (code == 'x' && i < size && hexDigit(line.at(i)) >= 0) {
            // Takes hex digits for as long as they come, so "\x40Variant(" ends its number at the
            // V and yields "@Variant(": a form spelled with escapes is found too.
            uint value = 0;
            while (i < size && hexDigit(line.at(i)) >= 0)
                value = (value << 4) | static_cast<uint>(hexDigit(line.at(i++)));
            text += QChar(static_cast<ushort>(value));
        } else if (code >= '0' && code <= '7') {
            // Octal runs are open-ended as well: "\100" gives 1, 8, then 64, which is "@".
            uint value = static_cast<uint>(code - '0');
            while (i < size && line.at(i) >= '0' && line.at(i) <= '7')
                value = (value << 3) | static_cast<uint>(line.at(i++) - '0');
            text += QChar(static_cast<ushort>(value));
        }
        // Any other escaped character is dropped, as Qt drops it.
    }
    return text;
}

bool holdsUnreadable(const QString &text, const QLatin1String &prefix, std::initializer_list<int> allowedTypes)
{
    // The search goes on one character past each hit, because a line may hold a list whose first
    // item is allowed and a later one is not.
    for (int at = text.indexOf(prefix); at >= 0; at = text.indexOf(prefix, at + 1)) {
        const int start = at + prefix.size();
        if (text.size() - start < 4)
            continue; // no whole type: Qt reads an invalid value and nothing else
        // The type as Qt reads it: the characters as Latin-1 ("?" for any other).
        const QByteArray type = text.mid(start, 4).toLatin1();
        // Big-endian, as QDataStream writes it: "\0\0\0\x10" unescapes to the bytes 0, 0, 0, 16
        // and gives id 16. The uchar casts keep a high byte from spreading its sign over the
        // others.
        const int id = static_cast<int>((static_cast<uint>(static_cast<uchar>(type[0])) << 24) |
                                        (static_cast<uint>(static_cast<uchar>(type[1])) << 16) |
                                        (static_cast<uint>(static_cast<uchar>(type[2])) << 8) |
                                        static_cast<uint>(static_cast<uchar>(type[3])));
        if (std::find(allowedTypes.begin(), allowedTypes.end(), id) == allowedTypes.end())
            return true;
    }
    return false;
}

bool endsContinued(const QByteArray &line)
{
    // Backslashes pair up from the left: two at the end are one escaped backslash and end the
    // line, while three leave one over that continues it.
    int backslashes = 0;
    for (int i = line.size() - 1; i >= 0 && line.at(i) == '\\'; i--)
        backslashes++;
    return backslashes % 2 == 1;
}

QString freeCopyName(const QString &path)
{
    // Tries ".unreadable", then ".unreadable.2", ".unreadable.3" and so on, so an earlier copy
    // keeps its content.
    QString name = path + QStringLiteral(".unreadable");
    for (int n = 2; QFile::exists(name); n++)
        name = path + QStringLiteral(".unreadable.") + QString::number(n);
    return name;
}

} // namespace

bool SettingsLineUnreadable(const QByteArray &line, std::initializer_list<int> allowedTypes)
{
    const QString text = unescapedLine(line);
    return holdsUnreadable(text, QLatin1String("@Variant("), allowedTypes) ||
           holdsUnreadable(text, QLatin1String("@DateTime("), allowedTypes);
}

SettingsFileCheck DropUnreadableSettings(const QString &path, std::initializer_list<int> allowedTypes)
{
    SettingsFileCheck check;
    QFile file(path);
    if (!file.exists())
        return check;
    if (!file.open(QIODevice::ReadOnly)) {
        // safe stays true here, so SettingsAfterCheck still opens QSettings on this path.
        check.error = file.errorString(); // nor can Qt read it, then
        return check;
    }
    const QByteArray content = file.readAll();
    file.close();
    // Lines ending in an odd number of backslashes go on in the next line, for
    // Qt as here; a value is judged with all of its lines.
    QByteArray kept;
    bool dropped = false;
    // Content ending in a newline yields an empty last piece; as a newline is put back only
    // between pieces, "a\nb\n" comes out unchanged when nothing is dropped.
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size();) {
        int end = i;
        QByteArray joined = lines.at(end);
        while (endsContinued(lines.at(end)) && end + 1 < lines.size()) {
            end++;
            joined += '\n' + lines.at(end);
        }
        // A continued value goes or stays as a whole; dropping only its first line would leave the
        // rest to be read as an entry of its own.
        if (SettingsLineUnreadable(joined, allowedTypes)) {
            dropped = true;
        } else {
            kept += joined;
            if (end + 1 < lines.size())
                kept += '\n';
        }
        i = end + 1;
    }
    // With nothing to remove, the file is neither copied nor rewritten.
    if (!dropped)
        return check;

    const QString copy = freeCopyName(path);
    // The copy has to exist before the rewrite, since the removed lines survive only there.
    if (!QFile::copy(path, copy)) {
        check.safe = false;
        check.error = QStringLiteral("a copy could not be kept as \"%1\"").arg(copy);
        return check;
    }
    // QSaveFile writes to a temporary file and replaces the original on commit, so a failed or
    // short write leaves the original as it was.
    QSaveFile mended(path);
    if (!mended.open(QIODevice::WriteOnly) || mended.write(kept) != kept.size() || !mended.commit()) {
        check.safe = false;
        check.error = mended.errorString();
        return check;
    }
    // Set only once the rewrite is committed; a non-empty name therefore means that lines were
    // removed.
    check.keptCopy = copy;
    return check;
}

std::unique_ptr<QSettings> SettingsAfterCheck(const SettingsFileCheck &check, const QString &path, const char *what)
{
    if (!check.safe) {
        TRACE_ERROR("%s '%s' holds values that cannot be read and could not be mended (%s); it is not used, and "
                    "nothing is saved to it",
                    what, path.toUtf8().constData(), check.error.toUtf8().constData());
        return std::make_unique<QSettings>(QString(), QSettings::IniFormat);
    }
    if (!check.keptCopy.isEmpty())
        TRACE_ERROR("%s '%s' held values that cannot be read; they were removed, and the file as it was is kept as "
                    "'%s'",
                    what, path.toUtf8().constData(), check.keptCopy.toUtf8().constData());
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}
