// The file back end of Gio: a file on disk opened by path.
#ifndef TRELLAN_GIOFILE_H
#define TRELLAN_GIOFILE_H

#include "gio.h"

extern const GioOps GioFileOps;

RC GioFileCreate(void **data);
RC GioFileDestroy(void *data);
RC GioFileOpen(void *data, uint32_t mode, HSTRING path);
RC GioFileReopen(void *data, uint32_t mode);
RC GioFileClose(void *data);
RC GioFileRead(void *data, void *buffer, uint64_t size, uint64_t *bytesRead);
RC GioFileWrite(void *data, const void *bytes, uint64_t size);
RC GioFileFlush(void *data);
RC GioFileSeek(void *data, FILEPOS position, int origin);
RC GioFileTell(void *data, FILEPOS *position);

// Reads at a position in one system call, leaving the stream's own position
// alone; RC_NOT_IMPLEMENTED for a stream of another
// back end.
RC GioFileReadAt(Gio *stream, FILEPOS position, void *buffer, uint64_t size, uint64_t *bytesRead);

// The device and inode of the file open in the stream, from its descriptor
// (whatever its path names now); RC_NOT_IMPLEMENTED for a stream of another
// back end.
RC GioFileQueryIdentity(Gio *stream, uint64_t *device, uint64_t *inode);

// The system's errno of the last read of a file stream that failed on this
// thread (an "Input/output error" of the disk), 0 when none failed since
// the last clear: a caller that got 21 "File read" names the reason with
// it.  A read that only found the end of the file sets nothing.
int GioFileQueryReadError();
void GioFileClearReadError();
// The system's errno of the last open of a file stream on this thread that
// failed (EWOULDBLOCK: another program holds a lease on the file), 0 when
// the last one succeeded.
int GioFileQueryOpenError();
// Tests: asked before each read of a file stream with its descriptor; a
// nonzero errno from it fails that read as the system would.  Null unsets
// it.
void GioFileSetReadHook(int (*hook)(int descriptor));

// The fopen mode text for the flags ("rb", "r+b", "wb", "w+b", "ab", "a+b").
const char *GioFileModeText(uint32_t mode);

#endif
