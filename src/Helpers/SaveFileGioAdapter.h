// The window layer's words for the core's save file (savefile.h): paths and
// reasons as QString, and the wait for another program's lease shared with
// a progress dialog's Cancel.  Every file the program writes goes through
// the one core save file, which a script writing from a plain interpreter
// uses too.
#ifndef TRELLAN_SAVEFILEGIOADAPTER_H
#define TRELLAN_SAVEFILEGIOADAPTER_H

#include "gio.h"
#include "savefile.h"

#include <QString>

struct WorkProgress;
struct stat;

class SaveFileGioAdapter {
public:
    static int descriptor(Gio *stream);
    static QString failureReason(Gio *stream);
    static void noteFailure(Gio *stream, const QString &reason);
    static bool openFailed(Gio *stream);
    static bool leased(Gio *stream);
    static int waitForRelease(Gio *stream, WorkProgress *progress);
    static void setProgress(Gio *stream, WorkProgress *progress);

    using Replaced = SaveFileTarget;
    static Replaced replaced(Gio *stream);
    static void dropTemporary(Gio *stream);
    static RC makeTemporary(Gio *stream);
    static void setWriteInPlace(Gio *stream);
    static void allowOwnerChange(Gio *stream);
    static QString keptVersion(Gio *stream);
    static SaveFileOthers others(Gio *stream);
    static QString uncertainty(Gio *stream);
    static QString savedCopy(Gio *stream);
    static bool halfWritten(Gio *stream);
    static bool savedStatus(Gio *stream, struct stat *status);
    static QString keepSavedCopy(Gio *stream);

    static int sync(int descriptor, bool dataOnly);
    static void setSyncHook(int (*hook)(int descriptor));
    static void setBeforeReplaceHook(void (*hook)(const QString &target));
    static void setInPlaceStepHook(void (*hook)(const QString &target, long long copied));
};

#endif
