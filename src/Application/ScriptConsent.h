// Whether a grammar file's scripts may run while a grammar is mapped.  A
// downloaded grammar whose contents hold scripts runs them only once the
// user agreed for those very contents (the library records the agreement
// with the file's SHA-256); grammars the user wrote or opened from disk run
// theirs.  A mapping run takes a snapshot of the library's records when it
// starts and asks it on the mapping thread, which never waits for a
// question: the binary document asks before it starts the run.
#ifndef TRELLAN_SCRIPTCONSENT_H
#define TRELLAN_SCRIPTCONSENT_H

#include "qogrammar.h"

#include <QHash>
#include <QString>

class ScriptConsent {
public:
    // Downloaded grammar files by their canonical path, with the SHA-256 of
    // the contents the user agreed to run the scripts of (empty: none).
    explicit ScriptConsent(QHash<QString, QString> downloaded = {}) : m_downloaded(std::move(downloaded)) {}

    bool allows(const QString &grammarPath) const;
    // The structure mapper's policy (FNSCRIPTPOLICY); the context is a ScriptConsent.
    static RC mapperPolicy(void *context, HGRAMMAR grammar, bool *allowed);

    // The SHA-256 of a file in hexadecimal; empty when it cannot be read.
    static QString fileSha256(const QString &path);
    // Whether a grammar file holds a script (every script of a grammar file,
    // an element's, a script element's or one of the grammar's own, is a
    // "script" element of its XML).
    static bool grammarFileHasScripts(const QString &path);

private:
    QHash<QString, QString> m_downloaded;
};

#endif
