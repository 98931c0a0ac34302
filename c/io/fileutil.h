// Folders and paths.  The separator is '/'; paths compare case-sensitively.
#ifndef TRELLAN_FILEUTIL_H
#define TRELLAN_FILEUTIL_H

#include "qorstring.h"
#include "qortypes.h"

#include <cstddef>

typedef RC (*FNLISTDIRECTORY)(void *context, HSTRING name, bool *stop);

// With parents: every missing folder up to path; an existing folder fails
// too (RC_CREATE_DIRECTORY).  Without: the one folder, mode 0700.
RC FileCreateDirectory(HSTRING path, bool withParents);
// Calls back with the name of each file (not folder) in the folder, until the
// callback sets stop; returns the last callback's result.
RC FileListDirectory(HSTRING folder, FNLISTDIRECTORY callback, void *context);
// Appends '/' unless the path ends with one, then the name.
RC FilePathAppend(HSTRING path, HSTRING name);
RC FilePathAppend(HSTRING path, const char *name);
// Replaces the name's extension (null removes it; a dot is added unless the
// extension starts with one).
RC FilePathSetExtension(HSTRING path, HSTRING extension);
// folder: everything up to and with the last '/'; name: the rest.  Either
// output may be null.
RC FilePathSplit(HSTRING *folder, HSTRING *name, HSTRING path);
RC FileExists(HSTRING path, bool *exists);

struct _Gio;
typedef RC (*FNWRITESTREAM)(struct _Gio *stream, void *context);
// Replaces the file at path only when a complete new content is on disk,
// through the save file (savefile.h): the callback writes into it, and the
// commit puts it in the target's place.  A symbolic link is written through
// to its target; the target's owner, mode and attributes are kept; a file
// of several names, one whose owner this user cannot give, or one mounted
// where it is, is written in place (nobody is there to ask, as a window
// asks), which keeps all of them.  Any failure leaves the old file as it
// was (a write in place failing midway keeps the saved bytes beside it).
RC FileWriteThroughTemporary(HSTRING path, FNWRITESTREAM write, void *context);
// The same, with a last word before the complete file takes the target's
// place: placing gets the synced save file's descriptor and may refuse
// (its failure is the result, the target stays as it was); notPlaced (may
// be null) hears when, once placing agreed, the file could not take the
// target's place after all.
typedef struct _FILE_PLACING {
    RC (*placing)(void *context, int descriptor, const char *target);
    void (*notPlaced)(void *context, const char *target);
    void *context;
} FILE_PLACING;
RC FileWriteThroughTemporaryPlacing(HSTRING path, FNWRITESTREAM write, void *context, const FILE_PLACING *placing);

#endif
