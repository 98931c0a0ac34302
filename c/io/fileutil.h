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
// Replaces the file at path only when a complete new content is on disk: the
// callback writes into a file stream on a fresh temporary file beside it
// (created without following links, with the old file's permissions), which is
// flushed, synced and renamed over the target.  Any failure removes the
// temporary and leaves the old file as it was.
RC FileWriteThroughTemporary(HSTRING path, FNWRITESTREAM write, void *context);
// The same, with a last word before the complete file takes the target's
// place: placing gets the synced temporary file's descriptor and may refuse
// (its failure is the result, the target stays as it was); notPlaced (may
// be null) hears when, once placing agreed, the file could not take the
// target's place after all.
typedef struct _FILE_PLACING {
    RC (*placing)(void *context, int descriptor, const char *target);
    void (*notPlaced)(void *context, const char *target);
    void *context;
} FILE_PLACING;
RC FileWriteThroughTemporaryPlacing(HSTRING path, FNWRITESTREAM write, void *context, const FILE_PLACING *placing);

// The save the program's windows save documents with, which the window layer
// installs at start-up: the two functions above then write through it (a
// link written through to its target, the target's owner, mode, attributes
// and names kept, any name the file system takes), and the core's own way
// serves only without it.
typedef struct _FILE_SAVER {
    // Makes a stream on a new save file for the target and opens it; the
    // stream, when made, is the caller's to destroy even when opening fails.
    // Destroying it uncommitted leaves the target as it was.
    RC (*open)(HSTRING path, struct _Gio **stream);
    // Where a new file in the target's place would lose some of it (another
    // name, an owner this user cannot give), makes the commit write into
    // the target itself: nobody is asked.
    void (*keepTarget)(struct _Gio *stream);
    // The save file's descriptor with every byte written out.
    int (*descriptor)(struct _Gio *stream);
    // Puts the written bytes in the target's place.
    RC (*commit)(struct _Gio *stream);
    // Why the save failed, in the system's words; empty when it cannot tell.
    void (*reason)(struct _Gio *stream, char *buffer, size_t size);
} FILE_SAVER;
// Null: the core's own way again.
void FileSetSaver(const FILE_SAVER *saver);

#endif
