// The documentation of the scripting module's classes, read from the XML
// files made from the interface description at build time (embedded under
// ":/classes/").  Records are shared between the list and the browser items.
#ifndef TRELLAN_SCRIPTCLASSDOC_H
#define TRELLAN_SCRIPTCLASSDOC_H

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

struct ScriptMethodDoc {
    QString name;
    QString argsString;    // "(long long position, long long length)"
    QStringList parameters; // each "type name"; a name alone when it has no type
    QString description;
    QString language;       // "Lua" or "Python" when only that language has it
};

struct ScriptClassDoc {
    QString name;
    QString description;
    QList<QSharedPointer<ScriptMethodDoc>> methods;
};

using ScriptClassDocPtr = QSharedPointer<ScriptClassDoc>;
using ScriptMethodDocPtr = QSharedPointer<ScriptMethodDoc>;
Q_DECLARE_METATYPE(ScriptClassDocPtr)
Q_DECLARE_METATYPE(ScriptMethodDocPtr)

namespace ScriptClassDocs {
// One record per file under the folder (with sub-folders), ordered as the
// browser lists them: the module first, then the classes by name.
QList<ScriptClassDocPtr> load(const QString &folder = QStringLiteral(":/classes/"));
// One file; a file that cannot be opened or parsed gives empty fields.
ScriptClassDocPtr read(const QString &path);
// The HTML pages of the browser.
QString classPage(const ScriptClassDoc &doc);
QString methodPage(const ScriptMethodDoc &doc);
} // namespace ScriptClassDocs

#endif
