// Patch: the operations read from a patch file, and the table of patch formats.
#include "qopatch.h"

#include "bytearray.h"
#include "log.h"
#include "qopatchbs.h"

#include <atomic>
#include <new>
#include <vector>

namespace {

struct PatchOperation {
    int32_t kind;
    BYTEARRAYRANGE range;       // copy: the source range
    ByteArray *array;           // byte array: its bytes, one reference
    std::vector<uint8_t> bytes; // literal: the bytes
};

const PATCH_FORMAT kFormats[] = {
    {"BsPatch", BsPatchProbe, BsPatchCreateReader, BsPatchDestroyReader, BsPatchRead},
};

} // namespace

struct _Patch {
    std::atomic<int32_t> refCount{1};
    Log *log = nullptr;
    std::vector<PatchOperation> operations;
};

namespace {

RC ReleaseOperation(PatchOperation &operation)
{
    switch (operation.kind) {
    case PATCH_OPERATION_LITERAL:
        std::vector<uint8_t>().swap(operation.bytes);
        return RC_SUCCESS;
    case PATCH_OPERATION_BYTE_ARRAY: {
        RC rc = operation.array ? ByteArrayDestroy(operation.array) : RC_SUCCESS;
        operation.array = nullptr;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    case PATCH_OPERATION_COPY:
        return RC_SUCCESS;
    default:
        TRACE_ERROR("Unexpected diff operation: '%d'", operation.kind);
        return FAIL(RC_INVALID_PARAMETER);
    }
}

} // namespace

RC PatchCreate(Patch **patch, Log *log)
{
    if (!patch)
        return FAIL(RC_INVALID_PARAMETER);
    Patch *created = new (std::nothrow) Patch;
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    if (log) {
        RC rc = LogCreateReference(&created->log, log);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            delete created;
            return rc;
        }
    }
    *patch = created;
    return RC_SUCCESS;
}

RC PatchDestroy(Patch *patch)
{
    if (!patch)
        return FAIL(RC_INVALID_PARAMETER);
    if (patch->refCount.fetch_sub(1) > 1)
        return RC_SUCCESS;
    RC result = RC_SUCCESS;
    if (patch->log && LogDestroy(patch->log) != RC_SUCCESS)
        REPORT_DESTROY("Log", "PatchDestroy");
    for (PatchOperation &operation : patch->operations) {
        RC rc = ReleaseOperation(operation);
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
    }
    delete patch;
    return result;
}

RC PatchQueryLog(Patch *patch, Log **log)
{
    if (!patch || !log)
        return FAIL(RC_INVALID_PARAMETER);
    *log = patch->log;
    return RC_SUCCESS;
}

RC PatchAddCopyOperation(Patch *patch, const BYTEARRAYRANGE *range)
{
    if (!patch || !range)
        return FAIL(RC_INVALID_PARAMETER);
    if (patch->operations.size() >= static_cast<size_t>(INT32_MAX))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->operations.push_back(PatchOperation{PATCH_OPERATION_COPY, *range, nullptr, {}});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC PatchQueryOperationCount(Patch *patch, int32_t *count)
{
    if (!patch || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(patch->operations.size());
    return RC_SUCCESS;
}

RC PatchQueryOperation(Patch *patch, int32_t index, int32_t *kind, BYTEARRAYRANGE *range)
{
    if (!patch || !kind)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<size_t>(index) >= patch->operations.size())
        return FAIL(RC_OUT_OF_RANGE);
    const PatchOperation &operation = patch->operations[static_cast<size_t>(index)];
    *kind = operation.kind;
    if (range)
        *range = operation.range;
    return RC_SUCCESS;
}

RC PatchReadFromFile(Patch *patch, Gio *stream)
{
    if (!patch || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    for (const PATCH_FORMAT &format : kFormats) {
        bool accepted = false;
        RC rc = format.probe(stream, &accepted);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // A probe that failed after finding its identifier still claims the file.
        if (!accepted)
            continue;
        void *reader = nullptr;
        rc = format.createReader(&reader, patch->log);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = format.read(reader, patch, stream);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        if (format.destroyReader(reader) != RC_SUCCESS)
            REPORT_DESTROY(format.name, "PatchReadFromFile");
        return rc;
    }
    return FAIL(RC_INVALID_FORMAT);
}
