// Patch: the operations read from a patch file, and the table of patch formats.
#include "qopatch.h"

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "patchops.h"
#include "qopatchbs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct PatchOperation {
    int32_t kind;
    BYTEARRAYRANGE range;       // copy and addition: the source range
    ByteArray *array;           // byte array: its bytes, one reference
    std::vector<uint8_t> bytes; // literal: the bytes; addition: what is added
};

// The source is read, and the result written, in pieces of this size.
constexpr uint64_t kApplyWindow = 64 * 1024;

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
    case PATCH_OPERATION_ADD:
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

RC PatchAppendBytesOperation(Patch *patch, int32_t kind, const BYTEARRAYRANGE &range, std::vector<uint8_t> &&bytes)
{
    if (!patch || (kind != PATCH_OPERATION_LITERAL && kind != PATCH_OPERATION_ADD) ||
        (kind == PATCH_OPERATION_ADD && bytes.size() != range.len))
        return FAIL(RC_INVALID_PARAMETER);
    if (patch->operations.size() >= static_cast<size_t>(INT32_MAX))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->operations.push_back(PatchOperation{kind, kind == PATCH_OPERATION_ADD ? range : BYTEARRAYRANGE{0, 0},
                                                   nullptr, std::move(bytes)});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC PatchTruncateOperations(Patch *patch, int32_t count)
{
    if (!patch || count < 0)
        return FAIL(RC_INVALID_PARAMETER);
    RC result = RC_SUCCESS;
    while (patch->operations.size() > static_cast<size_t>(count)) {
        RC rc = ReleaseOperation(patch->operations.back());
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
        patch->operations.pop_back();
    }
    return result;
}

RC PatchQueryOperationBytes(Patch *patch, int32_t index, const uint8_t **bytes, uint64_t *count)
{
    if (!patch || !bytes || !count)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<size_t>(index) >= patch->operations.size())
        return FAIL(RC_OUT_OF_RANGE);
    const PatchOperation &operation = patch->operations[static_cast<size_t>(index)];
    *bytes = operation.bytes.empty() ? nullptr : operation.bytes.data();
    *count = operation.bytes.size();
    return RC_SUCCESS;
}

namespace {

// Writes the bytes of a source range, with the operation's bytes added when
// it has them; the part of the range past the source's end reads as zeros.
RC WriteSourceRange(ByteView *source, uint64_t sourceLength, const PatchOperation &operation, Gio *destination,
                    std::vector<uint8_t> &buffer)
{
    const bool add = operation.kind == PATCH_OPERATION_ADD;
    for (uint64_t done = 0; done < operation.range.len;) {
        const uint64_t count = std::min(kApplyWindow, operation.range.len - done);
        const uint64_t at = operation.range.pos + done;
        buffer.assign(count, 0);
        const uint64_t inside = at < sourceLength ? std::min(count, sourceLength - at) : 0;
        if (inside > 0) {
            const BYTEARRAYRANGE range = {at, inside};
            const uint8_t *bytes = nullptr;
            RC rc = ByteViewAccess(source, &range, &bytes);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            std::memcpy(buffer.data(), bytes, inside);
        }
        if (add)
            for (uint64_t i = 0; i < count; i++)
                buffer[i] = static_cast<uint8_t>(buffer[i] + operation.bytes[done + i]);
        RC rc = GioWrite(destination, buffer.data(), count);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        done += count;
    }
    return RC_SUCCESS;
}

} // namespace

RC PatchApply(Patch *patch, ByteView *source, Gio *destination)
{
    if (!patch || !source || !destination)
        return FAIL(RC_INVALID_PARAMETER);
    BYTEARRAYLENGTH sourceLength = 0;
    RC rc = ByteViewQueryLength(source, &sourceLength);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    std::vector<uint8_t> buffer;
    for (const PatchOperation &operation : patch->operations) {
        switch (operation.kind) {
        case PATCH_OPERATION_COPY:
        case PATCH_OPERATION_ADD:
            rc = WriteSourceRange(source, sourceLength, operation, destination, buffer);
            break;
        case PATCH_OPERATION_LITERAL:
            rc = operation.bytes.empty() ? RC_SUCCESS
                                         : GioWrite(destination, operation.bytes.data(), operation.bytes.size());
            break;
        case PATCH_OPERATION_BYTE_ARRAY:
            rc = ByteArrayWriteToGio(operation.array, destination);
            break;
        default:
            TRACE_ERROR("Unexpected diff operation: '%d'", operation.kind);
            rc = RC_INVALID_PARAMETER;
            break;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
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
