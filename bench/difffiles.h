// Byte arrays over files for the comparison drivers.
#ifndef TRELLAN_BENCH_DIFFFILES_H
#define TRELLAN_BENCH_DIFFFILES_H

#include "bytearray.h"
#include "gio.h"

// A byte array whose one piece is the whole file; the caller destroys it.
inline RC OpenFileArray(const char *path, ByteArray **array)
{
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    RC rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, GIO_MODE_READ, path);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromFile(&storage, stream);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(*array, storage);
    if (storage)
        ByteStorageDestroy(storage);
    if (stream)
        GioDestroy(stream);
    return rc;
}

#endif
