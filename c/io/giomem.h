// The memory back end of Gio: a growable buffer; writes append, reads follow
// the position.
#ifndef TRELLAN_GIOMEM_H
#define TRELLAN_GIOMEM_H

#include "gio.h"

extern const GioOps GioMemOps;

RC GioMemCreate(void **data);
RC GioMemDestroy(void *data);
RC GioMemOpen(void *data, uint32_t mode, HSTRING path);
RC GioMemReopen(void *data, uint32_t mode);
RC GioMemClose(void *data);
RC GioMemRead(void *data, void *buffer, uint64_t size, uint64_t *bytesRead);
RC GioMemWrite(void *data, const void *bytes, uint64_t size);
RC GioMemSeek(void *data, FILEPOS position, int origin);
RC GioMemTell(void *data, FILEPOS *position);
RC GioMemSetData(void *data, const void *bytes, uint64_t size);

#endif
