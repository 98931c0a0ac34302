#include "Application/GrammarExtensions.h"

#include <QRegularExpression>

QStringList GrammarExtensions::split(const QString &list)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QStringList extensions;
    for (QString part : list.split(separators, Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1Char('.')))
            part.remove(0, 1);
        if (!part.isEmpty())
            extensions << part;
    }
    return extensions;
}

bool GrammarExtensions::matches(const QString &extension, const QStringList &extensions)
{
    if (extension.isEmpty())
        return false;
    for (const QString &listed : extensions)
        if (listed.compare(extension, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool GrammarExtensions::matches(const QString &extension, const QString &list)
{
    return matches(extension, split(list));
}
