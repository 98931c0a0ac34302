// The save file: a core stream (Gio) whose bytes go to a temporary file
// beside the target, which takes the target's place only on
// GioCommitSaveFile, after every byte was written and the file and its
// folder were synced.  A symbolic link is written through to its target.
// The new file gets what the old one had that a new file would not: its
// owner and group (where this user may set them), its mode with the set-id
// bits, its extended attributes and ACLs.  Temporary and beside names are
// cut to the folder's limit on names.  Closing or releasing the stream
// without that commit leaves the target as it was.  Only a regular file is
// ever replaced: a device, a pipe or a folder at the path refuses the stream.
//
// A commit is one transaction over the target's identity and bytes: the
// target is held open from the stream's open on, every write of another
// program to it is heard where the kernel tells of them (or seen in its
// bytes), and the commit checks its result at the end.  Replaced, the old
// file is kept beside the target ("<name>.other-program") when another
// program wrote it meanwhile or still has it open for writing: that is its
// version exactly.  Written in place, a write of another program before
// the first write of the save fails it with nothing written; one after it
// may have been written over, and the commit says so (SaveFileOthers).
// Whatever took the target's place is never taken for the saved file.
#ifndef TRELLAN_SAVEFILE_H
#define TRELLAN_SAVEFILE_H

#include "gio.h"

#include <atomic>
#include <string>

struct stat;

// What a save that may wait for another program shares with whoever may
// cancel it.  A Cancel and the save's first write into the target decide
// once which of them came first: a Cancel before that write always wins.
class SaveFileWait {
public:
    // The save waits for another program to let go of the file.
    std::atomic<bool> waiting{false};
    // True when the save will write nothing (it had not begun).
    bool cancel()
    {
        int state = Open;
        return m_state.compare_exchange_strong(state, Cancelled) || state == Cancelled;
    }
    // Before the first write: true when the save may write, false when it
    // was cancelled.
    bool begin()
    {
        int state = Open;
        return m_state.compare_exchange_strong(state, Begun) || state == Begun;
    }
    bool cancelled() const { return m_state.load() == Cancelled; }

private:
    enum { Open, Begun, Cancelled };
    std::atomic<int> m_state{Open};
};

// What putting a new file in the target's place would lose of it, as the
// stream found it when opened.
struct SaveFileTarget {
    bool exists = false;
    unsigned long long links = 0; // its names (hard links)
    // It is mounted where it is (a bind mount): no file can take its place,
    // only a write in place saves it.
    bool mountPoint = false;
    // This user cannot give the new file the target's owner and group.
    bool ownerLost = false;
    unsigned owner = 0;
    unsigned group = 0;
    // The owner and group the new file gets (this user's, or the folder's
    // group where the folder is set-group-id).
    unsigned newOwner = 0;
    unsigned newGroup = 0;
    // The file itself, from the descriptor the stream holds on it.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // The kernel tells this save of every write another program makes to
    // it.  Where it does not (network and FUSE file systems, an older
    // kernel, this user's listeners used up), a write in place can write
    // over another program's bytes without knowing.
    bool writesHeard = false;
};

// What a commit that stands, or one that failed after writing in place,
// found of another program's writes to the target.
struct SaveFileOthers {
    // Where that program's version was kept beside the target; empty when
    // none was.
    std::string kept;
    // The kept file is that version exactly: the old file, which the
    // other program wrote and this save never did.
    bool exact = false;
    // The old file was kept because another program has it open for
    // writing (or was opening it to write): what it writes from now on
    // goes there.
    bool stillOpen = false;
    // Another program wrote after this save had begun to write in place:
    // what it wrote may have been written over or cut off before anything
    // kept it, and the kept file (made from the file as it was before each
    // step was written and as it is after) may lack some of it, or hold
    // bytes from before the save in its place.
    bool mayBeLost = false;
    // Written in place where another program's writes cannot be heard:
    // any it made meanwhile may be lost unseen.
    bool unheard = false;
};

// A stream, not yet open: GioOpen on the target path opens the save file.
RC GioCreateSaveFile(Gio **stream);
// Syncs and puts the written bytes in the target's place (or, written in
// place, into the target itself), then syncs the folder and checks that
// the path names the saved file.  A write or flush that failed earlier, or
// a failing step now, returns the failure (23 for a flush or sync, 26 for
// the rename, 22 when the target's details cannot be kept or a write in
// place fails); the target is then as it was, except after a write in place
// or a replacement by another program, where savedCopy names the file that
// holds the saved bytes.  Where the file system cannot exchange two names,
// the rename cannot be undone: a folder sync failing after it leaves the
// commit standing, and uncertainty says so.
RC GioCommitSaveFile(Gio *stream);
// Drops what was written; the target stays as it was.
RC GioCancelSaveFile(Gio *stream);

namespace SaveFile {

// Whether the stream is a save file's.
bool isSaveFile(Gio *stream);
// The descriptor of the open save file, its buffered bytes written out, for
// writers that copy into it in the kernel; -1 for any other stream.  What is
// written through it lands at the stream's current end.
int descriptor(Gio *stream);
// Why the save failed, in the system's words ("Permission denied"); empty
// when nothing failed.  The first reason given stays.
std::string failureReason(Gio *stream);
void noteFailure(Gio *stream, const std::string &reason);
// The save file could not be made: the target's folder takes no new file.
bool openFailed(Gio *stream);
// The target could not be opened because another program holds a lease on
// it: the system has told that program to let go of it.
bool leased(Gio *stream);
// After an open refused for a lease: waits until the target can be opened,
// trying again in short steps, and tells the wait that it waits.  0 once it
// can; ECANCELED when the wait was cancelled first; another errno when the
// target cannot be opened at all.
int waitForRelease(Gio *stream, SaveFileWait *wait);
// The commit waits in the same way for a lease met as it opens the target
// to write it in place, and asks the wait before its first write.  Without
// one, a write in place under a lease fails at once: nobody could cancel.
void setWait(Gio *stream, SaveFileWait *wait);
// Removes the save file again while the stream keeps the target held and
// all it found out about it (target), so that nothing of a save is on the
// disk while the user is asked whether to go on; makeTemporary makes a new
// one once the answer is yes.
void dropTemporary(Gio *stream);
// 0, or RC_FILE_OPEN as GioOpen fails (failureReason and openFailed tell
// why); the stream is then closed.
RC makeTemporary(Gio *stream);
SaveFileTarget target(Gio *stream);
// The commit writes the saved bytes into the target itself, which keeps
// every name and its owner, instead of putting the new file in its place.
// It refuses a target that this process reads bytes from on demand (a
// window's file, under any name: FileReaders), unless readersChecked: the
// caller made sure that only the one whose save this is reads it.
void setWriteInPlace(Gio *stream, bool readersChecked = false);
// The commit may leave the new file with this user's owner and group.
void allowOwnerChange(Gio *stream);
// After a commit: where the version of the target that another program
// wrote while the save ran was kept beside it; empty when there was none.
std::string keptVersion(Gio *stream);
// After a commit: all it found of other programs' writes.
SaveFileOthers others(Gio *stream);
// After a commit that stands: what it could not make sure of; empty when
// all went well.
std::string uncertainty(Gio *stream);
// After a failed commit: the file that holds the saved bytes, beside the
// target; empty when the target is as it was.
std::string savedCopy(Gio *stream);
// After a failed commit that kept the saved bytes: the target itself was
// being written in place, and may hold part of them.
bool halfWritten(Gio *stream);
// After a commit that stands: the saved file as the commit's last look
// found it (its device, inode, size and times).
bool savedStatus(Gio *stream, struct stat *status);
// After a commit that stands, until the stream is released, the saved bytes
// keep a second name: when the caller finds another file at the path (put
// there by another program just after the commit), this gives them the
// name "<name>.saved" beside the target and returns it; empty when it
// cannot.
std::string keepSavedCopy(Gio *stream);

// Syncs the file open at the descriptor (only its bytes and length with
// dataOnly): 0, or the errno of the failure.  Every sync of a save goes
// through here.
int sync(int descriptor, bool dataOnly);
// Tests: asked before each sync; a nonzero errno fails that sync.
void setSyncHook(int (*hook)(int descriptor));
// Tests: runs in the commit after its last look at the target and before
// the target is replaced or written.
void setBeforeReplaceHook(void (*hook)(const char *target));
// Tests: runs in a write in place after each step of the copy (written or
// found equal), with the bytes gone through so far.
void setInPlaceStepHook(void (*hook)(const char *target, long long copied));
// Tests: runs in a write in place just before a step is written (after its
// last look at the file), with the step's first and last offsets.
void setInPlaceWriteHook(void (*hook)(const char *target, long long from, long long to));

} // namespace SaveFile

#endif
