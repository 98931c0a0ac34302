/*
 * Handles arguments and paths as raw bytes, so that a file name in any encoding can still be
 * opened. Text is made only for display, where sequenceLength decides which bytes can be shown as
 * they are.
 */
#include "Application/CommandLine.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace CommandLine {

QList<QByteArray> arguments(int argc, char **argv)
{
    QList<QByteArray> result;
    bool endSeen = false;
    for (int i = 1; i < argc && argv[i]; ++i) {
        const QByteArray argument(argv[i]);
        // Only the first "--" is dropped: "-- -- a" gives "--" and "a".
        if (!endSeen && argument == "--") {
            endSeen = true;
            continue;
        }
        result.append(argument);
    }
    return result;
}

// Decoding replaces malformed bytes, so encoding the result again no longer gives the same bytes.
bool isUtf8(const QByteArray &bytes) { return QString::fromUtf8(bytes).toUtf8() == bytes; }

namespace {

// The length of the UTF-8 sequence at bytes[at], or 0 when none starts there
// (a stray byte, a cut or overlong sequence, a surrogate, past U+10FFFF).
int sequenceLength(const QByteArray &bytes, int at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    int length = 0;
    uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Indexed by length, the least code that needs so many bytes. E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused as overlong.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

QString displayName(const QByteArray &bytes)
{
    QString shown;
    for (int at = 0; at < bytes.size();) {
        const int length = sequenceLength(bytes, at);
        if (length > 0) {
            shown += QString::fromUtf8(bytes.constData() + at, length);
            at += length;
        } else {
            // One byte at a time, so that reading resumes at the next byte: 61 FF 62 is shown as
            // a\xffb.
            shown += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(bytes[at]), 2, 16, QLatin1Char('0'));
            ++at;
        }
    }
    return shown;
}

QByteArray absolutePath(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    std::vector<char> folder(PATH_MAX);
    while (!::getcwd(folder.data(), folder.size())) {
        // Only a too small buffer is retried, doubled each time until it has passed 1 MiB. On any
        // other error the path comes back still relative.
        if (errno != ERANGE || folder.size() > (1u << 20))
            return path;
        folder.resize(folder.size() * 2);
    }
    QByteArray absolute(folder.data());
    // The root folder already ends in a slash.
    if (!absolute.endsWith('/'))
        absolute += '/';
    return absolute + path;
}

} // namespace CommandLine
