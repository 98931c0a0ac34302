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

// The fopen mode text for the flags ("rb", "r+b", "wb", "w+b", "ab", "a+b").
const char *GioFileModeText(uint32_t mode);

#endif
