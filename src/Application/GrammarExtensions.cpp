/*
 * Splits an extension list into its parts and tests whether it names a given extension. The text
 * overload of matches() sends a non-empty extension through split() to the list overload, and
 * looks for an empty part between commas itself, since split() drops those.
 */
#include "Application/GrammarExtensions.h"

#include <QRegularExpression>

namespace {

// Removes one dot: ".bin" becomes "bin", and "." becomes empty, which split() then leaves out.
QString withoutLeadingDot(QString extension)
{
    if (extension.startsWith(QLatin1Char('.')))
        extension.remove(0, 1);
    return extension;
}

} // namespace

QStringList GrammarExtensions::split(const QString &list)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QStringList extensions;
    for (const QString &part : list.split(separators, Qt::SkipEmptyParts)) {
        const QString extension = withoutLeadingDot(part);
        if (!extension.isEmpty())
            extensions << extension;
    }
    return extensions;
}

bool GrammarExtensions::matches(const QString &extension, const QStringList &extensions)
{
    return !extension.isEmpty() && extensions.contains(extension, Qt::CaseSensitive);
}

bool GrammarExtensions::matches(const QString &extension, const QString &list)
{
    if (!extension.isEmpty())
        return matches(extension, split(list));
    if (list.trimmed().isEmpty())
        return false;
    // Split at commas alone, keeping empty parts: "bin, ,dat" yields a blank second part and
    // matches, while "bin dat" is one part and does not.
    for (const QString &part : list.split(QLatin1Char(','), Qt::KeepEmptyParts))
        if (part.trimmed().isEmpty())
            return true;
    return false;
}
