/*
 * Turns the last path segment of a URL into a plain file name, places such a name inside a folder,
 * finds a free numbered variant and compares the origins of two URLs. The functions share no
 * state; a caller that stores a file takes the name from safeFileName() and hands it to
 * pathInside(), which looks at the folder and not at the characters of the name. On refusal both
 * return an empty string and write the reason if the pointer is not null.
 */
#include "Application/DownloadNames.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Counted in UTF-8 bytes, not in characters: 128 letters of two bytes each make 256 and are too
// long.
const int kMaximumNameBytes = 255;

// For another scheme the result is -1, which QUrl::port() also gives when no port is named, so two
// such URLs without a port still compare equal.
int defaultPort(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return 443;
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        return 80;
    return -1;
}

// The category test adds the controls from 0x80 to 0x9f to the ASCII ones.
bool hasControlCharacter(const QString &name)
{
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return true;
    return false;
}

} // namespace

QString DownloadNames::safeFileName(const QUrl &url, const QString &requiredSuffix, QString *reason)
{
    auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return QString();
    };
    if (!url.isValid())
        return refuse(QStringLiteral("the address is not valid"));
    // The encoded path keeps %2F and %5C apart from real separators, so the
    // segment is cut before decoding and the decoded name checked again.
    const QString encoded = url.path(QUrl::FullyEncoded);
    // "/a/b%2Fc.grammar" gives "b%2Fc.grammar", which decodes to "b/c.grammar" and is refused
    // below. Without any slash lastIndexOf() is -1 and the whole path is the segment.
    const QString segment = encoded.mid(encoded.lastIndexOf(QLatin1Char('/')) + 1);
    if (segment.isEmpty())
        return refuse(QStringLiteral("the address names no file"));
    const QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return refuse(QStringLiteral("the file name '%1' contains a folder separator").arg(name));
    // Bytes that are no UTF-8, such as %FF, decode to U+FFFD and end here.
    if (hasControlCharacter(name) || name.contains(QChar(0xfffd)))
        return refuse(QStringLiteral("the file name contains control or undecodable characters"));
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return refuse(QStringLiteral("'%1' is not a file name").arg(name));
    if (name.startsWith(QLatin1Char('.')))
        return refuse(QStringLiteral("the file name '%1' is hidden").arg(name));
    if (name.toUtf8().size() > kMaximumNameBytes)
        return refuse(QStringLiteral("the file name is longer than %1 bytes").arg(kMaximumNameBytes));
    // The size comparison refuses a name that is nothing but the suffix; for a suffix with a
    // leading dot the hidden-file test has done so already.
    if (!requiredSuffix.isEmpty() && (!name.endsWith(requiredSuffix) || name.size() == requiredSuffix.size()))
        return refuse(QStringLiteral("the file name '%1' does not end in '%2'").arg(name, requiredSuffix));
    if (name.trimmed() != name)
        return refuse(QStringLiteral("the file name '%1' begins or ends with blanks").arg(name));
    return name;
}

QString DownloadNames::pathInside(const QDir &folder, const QString &name, QString *reason)
{
    auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return QString();
    };
    const QString canonicalFolder = QFileInfo(folder.absolutePath()).canonicalFilePath();
    if (canonicalFolder.isEmpty())
        return refuse(QStringLiteral("the folder '%1' does not exist").arg(folder.absolutePath()));
    const QString path = canonicalFolder + QLatin1Char('/') + name;
    const QFileInfo target(path);
    // Asked before exists(), which follows links: a link to a missing file would otherwise pass
    // for a free name.
    if (target.isSymLink())
        return refuse(QStringLiteral("'%1' is a symbolic link").arg(path));
    if (target.exists() && !target.isFile())
        return refuse(QStringLiteral("'%1' is not a regular file").arg(path));
    // The name's folder, resolved, must be the folder itself.
    if (QFileInfo(target.absolutePath()).canonicalFilePath() != canonicalFolder ||
        target.fileName() != name)
        return refuse(QStringLiteral("'%1' does not lie inside '%2'").arg(name, canonicalFolder));
    return path;
}

QString DownloadNames::uniqueName(const QDir &folder, const QString &name)
{
    // "a.b.grammar" becomes "a.b-2.grammar" and "README" becomes "README-2"; a dot in first place
    // starts no suffix.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    for (int number = 2; number < 1000; ++number) {
        const QString candidate = QStringLiteral("%1-%2%3").arg(base).arg(number).arg(suffix);
        // Higher numbers never make the name shorter, so the first one too long ends the search.
        if (candidate.toUtf8().size() > kMaximumNameBytes)
            return QString();
        if (!QFileInfo::exists(folder.filePath(candidate)) && !QFileInfo(folder.filePath(candidate)).isSymLink())
            return candidate;
    }
    return QString();
}

bool DownloadNames::sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}
