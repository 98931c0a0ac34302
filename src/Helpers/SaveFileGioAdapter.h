// A core stream (Gio) whose bytes go to a save file: a temporary file beside
// the target that takes the target's place only on GioCommitSaveFile, after
// every byte was written and the file and its folder were synced.  The new
// file gets what the old one had that a new file would not: its owner and
// group (where this user may set them), its mode with the set-id bits, its
// extended attributes and ACLs.  Closing or releasing the stream without
// that commit leaves the target as it was.  Only a regular file is ever
// replaced: a device, a pipe or a folder at the path refuses the stream.
#ifndef TRELLAN_SAVEFILEGIOADAPTER_H
#define TRELLAN_SAVEFILEGIOADAPTER_H

#include "gio.h"

#include <QString>

struct WorkProgress;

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
    // The target could not be opened because another program holds a lease
    // on it: the system has told that program to let go of it, and gives
    // it some time (lease-break-time) to do so.
    static bool leased(Gio *stream);
    // After an open refused for a lease: waits until the target can be
    // opened, trying again in short steps, and tells the progress that it
    // is waiting.  0 once it can; ECANCELED when the progress was cancelled
    // first; another errno when the target cannot be opened at all.
    static int waitForRelease(Gio *stream, WorkProgress *progress);
    // The commit, when it meets a lease as it opens the target to write it
    // in place, waits in the same way under this progress (its Cancel
    // stops the save before anything is written).  Without one it waits as
    // long as the system makes it.
    static void setProgress(Gio *stream, WorkProgress *progress);

    // What putting a new file in the target's place would lose of it, as
    // the stream found it when opened.
    struct Replaced {
        bool exists = false;
        unsigned long long links = 0; // its names (hard links)
        // It is mounted where it is (a bind mount): no file can take its
        // place, only a write in place saves it.
        bool mountPoint = false;
        // This user cannot give the new file the target's owner and group.
        bool ownerLost = false;
        unsigned owner = 0;
        unsigned group = 0;
        // The owner and group the new file gets (this user's, or the
        // folder's group where the folder is set-group-id).
        unsigned newOwner = 0;
        unsigned newGroup = 0;
        // The file itself, from the descriptor the stream holds on it.
        unsigned long long device = 0;
        unsigned long long inode = 0;
    };
    static Replaced replaced(Gio *stream);
    // The commit copies the saved bytes into the target itself, which keeps
    // every name and its owner, instead of putting the new file in its
    // place.  A failure midway can leave the target half written: the
    // saved bytes then stay beside it (savedCopy).
    static void setWriteInPlace(Gio *stream);
    // The commit may leave the new file with this user's owner and group.
    static void allowOwnerChange(Gio *stream);
    // After a commit: where the version of the target that another program
    // wrote while the save ran was kept, beside it (the saved file is in
    // place); empty when there was none.
    static QString keptVersion(Gio *stream);
    // Of a version kept by a write in place: how many of its first bytes
    // already held the saved bytes (what the other program had there
    // before is not in it); 0 for any other.
    static long long keptVersionOverwritten(Gio *stream);
    // After a commit that stands: what it could not make sure of (a folder
    // that could not be synced after a rename that cannot be undone, a
    // version of another program that could not be kept); empty when all
    // went well.
    static QString uncertainty(Gio *stream);
    // After a failed write in place: the file that holds the saved bytes.
    static QString savedCopy(Gio *stream);

    // Syncs the file open at the descriptor to the disk (only its bytes and
    // length with dataOnly): 0, or the errno of the failure.  Every sync of
    // a save goes through here.
    static int sync(int descriptor, bool dataOnly);
    // Tests: the hook is asked before each sync; a nonzero errno from it
    // fails that sync.  Null unsets it.
    static void setSyncHook(int (*hook)(int descriptor));
    // Tests: runs in the commit after its last look at the target and
    // before the target is replaced or written.  Null unsets it.
    static void setBeforeReplaceHook(void (*hook)(const QString &target));
    // Tests: runs in a write in place after each step of the copy, with the
    // bytes copied so far, before the target is looked at again.  Null
    // unsets it.
    static void setInPlaceStepHook(void (*hook)(const QString &target, long long copied));
};

// A stream over the table, not yet open: GioOpen on the target path opens the
// save file.
RC GioCreateSaveFile(Gio **stream);
// Syncs and puts the written file in the target's place, then syncs the
// folder.  A write or flush that failed earlier, or a failing flush, sync or
// rename now, leaves the target as it was and returns the failure (23 for a
// flush or sync, 26 for the rename, 22 when the target's details cannot be
// kept or a write in place fails).  Where the file system cannot exchange
// two names, the rename cannot be undone: a folder sync failing after it
// leaves the commit standing, and uncertainty says so.
RC GioCommitSaveFile(Gio *stream);
// Drops what was written; the target stays as it was.
RC GioCancelSaveFile(Gio *stream);

#endif
