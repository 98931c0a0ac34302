// A script that a Script-menu entry or a results-script box entry offers,
// held by the entry: the grammar or collection that listed it may let go of
// it while the menu shows, and the entry still runs what it showed.
#ifndef TRELLAN_HELPERS_SCRIPTREFERENCE_H
#define TRELLAN_HELPERS_SCRIPTREFERENCE_H

#include "qoscript.h"

#include <QMetaType>
#include <QVariant>

#include <memory>

class ScriptReference {
public:
    ScriptReference() = default;
    // Takes a reference of its own; null when none could be taken.
    explicit ScriptReference(HSCRIPT script);

    HSCRIPT get() const { return m_script.get(); }
    QVariant toVariant() const { return QVariant::fromValue(*this); }
    // The script an entry's data holds, or an empty reference.
    static ScriptReference of(const QVariant &data);

private:
    std::shared_ptr<Script> m_script;
};

Q_DECLARE_METATYPE(ScriptReference)

#endif
