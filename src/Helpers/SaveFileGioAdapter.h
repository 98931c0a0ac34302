// A core stream (Gio) whose bytes go to a QSaveFile: a temporary file beside
// the target that replaces the target only on GioCommitSaveFile, after every
// byte was written and flushed.  Closing or releasing the stream without that
// commit leaves the target as it was.
#ifndef TRELLAN_SAVEFILEGIOADAPTER_H
#define TRELLAN_SAVEFILEGIOADAPTER_H

#include "gio.h"

class SaveFileGioAdapter
{
public:
    // The back end's table, in the order the core expects.
    static const GioOps *operations();
    // The descriptor of the open save file, its buffered bytes written out,
    // for writers that copy into it in the kernel; -1 for any other stream.
    // What is written through it lands at the stream's current end.
    static int descriptor(Gio *stream);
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
