// The per-user private folder of the running program: the trace, the
// single-instance lock and its socket live there, so two users never share them.
#ifndef TRELLAN_RUNTIMEFOLDER_H
#define TRELLAN_RUNTIMEFOLDER_H

#include <QString>

class RuntimeFolder
{
public:
    // $XDG_RUNTIME_DIR/trellan, else /tmp/trellan-<uid>: made 0700 when
    // missing and checked to be a real folder of this user; ends with '/'.
    // Empty when no safe folder could be had (the core has traced why).
    static QString path();
    // A name inside that folder; empty when the folder cannot be had.
    static QString filePath(const QString &name);
};

#endif
