/*
 * Turns script names into file names and moves script files to them without replacing another
 * file. Every name passes through stemFor, so the names built and the names matched follow the
 * same rules. moveToFreePath tries the candidates in turn and relies on renameNoReplace to tell a
 * taken name from a real failure.
 */
#include "ScriptEditor/ScriptFileNames.h"

#include "rc.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ScriptFileNames {

namespace {
const QString kExtension = QStringLiteral(".script");

bool isForbidden(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f) || c == QLatin1Char('/') ||
           c == QLatin1Char('\\') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}
} // namespace

// Different names may share a stem: "a/b" and "a_b" both give "a_b". For "../a" the slash goes
// first, giving ".._a", then the run of dots, giving "__a". A name of spaces alone becomes
// "Script".
QString stemFor(const QString &name)
{
    QString stem;
    stem.reserve(name.size());
    for (QChar c : name)
        stem.append(isForbidden(c) ? QLatin1Char('_') : c);
    stem = stem.trimmed();
    static const QRegularExpression dots(QStringLiteral("\\.{2,}"));
    stem.replace(dots, QStringLiteral("_"));
    if (stem.startsWith(QLatin1Char('.')))
        stem[0] = QLatin1Char('_');
    // Whole characters only: a surrogate pair is never split.
    while (stem.toUtf8().size() > maximumStemBytes) {
        stem.chop(stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1);
    }
    // Cutting to the byte limit may have left a space at the end.
    stem = stem.trimmed();
    if (stem.isEmpty())
        stem = QStringLiteral("Script");
    return stem;
}

QString fileNameFor(const QString &name) { return stemFor(name) + kExtension; }

// For "Sum" both "Sum.script" and "Sum (2).script" match, but not "Sum 2.script". The stem is
// escaped as it may hold characters special to the expression, such as brackets.
bool fileNameMatches(const QString &fileName, const QString &name)
{
    const QString stem = stemFor(name);
    if (fileName == stem + kExtension)
        return true;
    const QRegularExpression numbered(QLatin1Char('^') + QRegularExpression::escape(stem) +
                                      QStringLiteral(" \\((\\d+)\\)") + QRegularExpression::escape(kExtension) +
                                      QLatin1Char('$'));
    return numbered.match(fileName).hasMatch();
}

QString candidatePath(const QDir &folder, const QString &name, int n)
{
    const QString stem = stemFor(name);
    const QString fileName = n <= 1 ? stem + kExtension : QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(kExtension);
    return folder.absoluteFilePath(fileName);
}

bool renameNoReplace(const QString &from, const QString &to, QString *errorText, int *errnoOut)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The check and the move are one step, so no other program can create the target in between.
    int result = renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a hard link fails as well when the
        // target exists, and the source goes only once the target is there.
        result = link(source.constData(), target.constData());
        // When the old name cannot be removed, the new link is taken back so the file keeps one
        // name. The first error is saved because the second unlink may overwrite errno.
        if (result == 0 && unlink(source.constData()) != 0) {
            const int error = errno;
            unlink(target.constData());
            errno = error;
            result = -1;
        }
    }
    if (result == 0)
        return true;
    const int error = errno;
    if (errnoOut)
        *errnoOut = error;
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

// Returns the path the file ends up at, or an empty string when it could not be moved. With
// "Sum.script" and "Sum (2).script" taken by others, the third try gives "Sum (3).script".
QString moveToFreePath(const QString &from, const QDir &folder, const QString &name)
{
    for (int n = 1; n < 1000; ++n) {
        const QString target = candidatePath(folder, name, n);
        // The file already has the first name open to it. Without this test its own presence would
        // count as taken and push it on to the next number.
        if (target == from)
            return from;
        QString error;
        int code = 0;
        if (renameNoReplace(from, target, &error, &code))
            return target;
        // Only a taken name is worth another number; any other error ends the search.
        if (code != EEXIST) {
            TRACE_ERROR("Error renaming script file '%s' to '%s': '%s'", from.toUtf8().constData(),
                        target.toUtf8().constData(), error.toUtf8().constData());
            return QString();
        }
    }
    TRACE_ERROR("No free file name for script '%s' in '%s'", name.toUtf8().constData(),
                folder.absolutePath().toUtf8().constData());
    return QString();
}

} // namespace ScriptFileNames
