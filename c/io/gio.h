// Gio: the core's one stream type, a reference-counted handle over a table of
// back-end operations.  The core brings a file and a memory back end; other
// layers add their own by filling a GioOps table and calling GioCreate.
#ifndef TRELLAN_GIO_H
#define TRELLAN_GIO_H

#include "qortypes.h"

#include <cstdint>

struct _QorString;
typedef struct _QorString *HSTRING;

struct _Gio;
typedef struct _Gio Gio;

// Mode flags of GioOpen and GioReopen (bits of one integer).
enum {
    GIO_MODE_READ = 1,
    GIO_MODE_WRITE = 2,
    GIO_MODE_TRUNCATE = 4,
    GIO_MODE_APPEND = 8,
};

// Seek origins.
enum { GIO_SEEK_SET = 0, GIO_SEEK_CUR = 1, GIO_SEEK_END = 2 };

// The back-end table, ten operations in this order.  reopen and flush may be
// null; every other slot is required.
typedef struct _GioOps {
    RC (*create)(void **data);
    RC (*destroy)(void *data);
    RC (*open)(void *data, uint32_t mode, HSTRING path);
    RC (*reopen)(void *data, uint32_t mode);
    RC (*close)(void *data);
    RC (*read)(void *data, void *buffer, uint64_t size, uint64_t *bytesRead);
    RC (*write)(void *data, const void *bytes, uint64_t size);
    RC (*flush)(void *data);
    RC (*seek)(void *data, FILEPOS position, int origin);
    RC (*tell)(void *data, FILEPOS *position);
} GioOps;

RC GioCreate(Gio **stream, const GioOps *ops);
RC GioCreateFile(Gio **stream);
RC GioCreateMemory(Gio **stream);
// Raises the count and hands out the same stream.
RC GioCreateReference(Gio **out, Gio *stream);
// At the last reference closes an opened stream, then releases the back end.
RC GioDestroy(Gio *stream);

// The back end's own data, for the layer that made the table (a save-file
// back end finds its file object there).
RC GioQueryBackendData(Gio *stream, void **data);
RC GioQueryOps(Gio *stream, const GioOps **ops);
RC GioQueryIsOpen(Gio *stream, bool *opened);

RC GioOpen(Gio *stream, uint32_t mode, HSTRING path);
// The path as zero-terminated UTF-8 text.
RC GioOpenFile(Gio *stream, uint32_t mode, const char *path);
RC GioReopen(Gio *stream, uint32_t mode);
// Not opened: 0, nothing done.  A failed close leaves the stream opened.
RC GioClose(Gio *stream);

// bytesRead may be null.  A read of 0 bytes is no failure.
RC GioRead(Gio *stream, void *buffer, uint64_t size, uint64_t *bytesRead);
RC GioWrite(Gio *stream, const void *bytes, uint64_t size);
RC GioWriteString(Gio *stream, const char *text);
RC GioFlush(Gio *stream);
RC GioSeek(Gio *stream, FILEPOS position, int origin);
RC GioTell(Gio *stream, FILEPOS *position);
// The size, leaving the position where it was.
RC GioQuerySize(Gio *stream, FILEPOS *size);

// Copies size bytes of source, from start, to destination's position.  A
// source that ends early: the bytes that came are written, then RC_FILE_READ.
RC GioCopyRange(Gio *destination, FILEPOS start, FILEPOS size, Gio *source);

// Memory streams only: appends bytes to the buffer and makes it readable; the
// position does not move.
RC GioSetMemoryData(Gio *stream, const void *bytes, uint64_t size);

#endif
