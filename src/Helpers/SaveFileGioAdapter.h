// A core stream (Gio) whose bytes go to a QSaveFile: a temporary file beside
// the target that replaces the target only on GioCommitSaveFile, after every
// byte was written and flushed.  Closing or releasing the stream without that
// commit leaves the target as it was.
#ifndef TRELLAN_SAVEFILEGIOADAPTER_H
#define TRELLAN_SAVEFILEGIOADAPTER_H

#include "gio.h"

#include <QString>

class SaveFileGioAdapter {
public:
    // The back end's table, in the order the core expects.
    static const GioOps *operations();
    // The descriptor of the open save file, its buffered bytes written out,
    // for writers that copy into it in the kernel; -1 for any other stream.
    // What is written through it lands at the stream's current end.
    static int descriptor(Gio *stream);
    // Why writing the stream failed, in the system's words ("Permission
    // denied", "No space left on device"); empty when nothing failed.  The
    // first reason given stays.
    static QString failureReason(Gio *stream);
    // For writers that write through the descriptor, or know better.
    static void noteFailure(Gio *stream, const QString &reason);
    // The save file could not be made: the target's folder takes no new file.
    static bool openFailed(Gio *stream);
};

// A stream over the table, not yet open: GioOpen on the target path opens the
// save file.
RC GioCreateSaveFile(Gio **stream);
// Flushes and renames the written file over the target.  A write or flush
// that failed earlier, or a failing flush or rename now, leaves the target
// untouched and returns the failure (26 for the rename).
RC GioCommitSaveFile(Gio *stream);
// Drops what was written; the target stays as it was.
RC GioCancelSaveFile(Gio *stream);

#endif
