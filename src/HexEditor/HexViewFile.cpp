/*
 * Chains the steps through one result code: each runs only if those before it succeeded, and the
 * cleanup below serves success and failure alike.
 */
#include "HexEditor/HexViewFile.h"

#include "bytearray.h"
#include "gio.h"

RC HexViewOpenFile(const char *path, ByteArray **array)
{
    if (!path || !array)
        return FAIL(RC_INVALID_PARAMETER);
    *array = nullptr;
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *result = nullptr;
    RC rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, GIO_MODE_READ, path);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromFile(&storage, stream);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&result);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(result, storage);
    // The storage and the array keep their own references.
    if (storage)
        ByteStorageDestroy(storage);
    if (stream)
        GioDestroy(stream);
    // A half-built array is destroyed here, and the caller's pointer stays null as set at the
    // start.
    if (rc != RC_SUCCESS) {
        if (result)
            ByteArrayDestroy(result);
        return rc;
    }
    *array = result;
    return RC_SUCCESS;
}
