// File extensions as grammars and the formats catalogue list them: one text
// with the extensions separated by blanks or commas.  Extensions compare
// without regard to letter case, as file systems and users treat them.
#ifndef TRELLAN_GRAMMAREXTENSIONS_H
#define TRELLAN_GRAMMAREXTENSIONS_H

#include <QString>
#include <QStringList>

class GrammarExtensions
{
public:
    // The extensions of the list, without empty ones; a leading dot is dropped.
    static QStringList split(const QString &list);
    // True when the list names the extension; an empty extension matches nothing.
    static bool matches(const QString &extension, const QString &list);
    static bool matches(const QString &extension, const QStringList &extensions);
};

#endif
