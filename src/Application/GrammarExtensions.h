// File extensions as grammars and the formats catalogue list them: one text
// with the extensions separated by commas or blanks.  Extensions compare
// exactly, letter case included, as the file names on the disk differ.
#ifndef TRELLAN_GRAMMAREXTENSIONS_H
#define TRELLAN_GRAMMAREXTENSIONS_H

#include <QString>
#include <QStringList>

class GrammarExtensions
{
public:
    // The extensions of the list, without empty ones; a leading dot is dropped.
    static QStringList split(const QString &list);
    // True when the list names the extension.  The empty extension (a file
    // name without one) is named by an empty part between commas, as in
    // "bin," or "bin, ,dat"; a list without any extension names no file.
    static bool matches(const QString &extension, const QString &list);
    // The same against extensions already split: the empty one matches nothing.
    static bool matches(const QString &extension, const QStringList &extensions);
};

#endif
