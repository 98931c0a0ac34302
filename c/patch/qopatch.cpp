// Patch: the operations read from a patch file, and the table of patch formats.
#include "qopatch.h"

#include "bytearray.h"
#include "gio.h"
#include "log.h"
#include "patchops.h"
#include "qopatchbs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct PatchOperation {
    int32_t kind;
    BYTEARRAYRANGE range; // copy and addition: the source range; literal: {0, its length}
    int32_t block;        // literal and addition: the block that holds the bytes
    uint64_t offset;      // where they begin in it
    ByteArray *array;     // byte array: its bytes, one reference
    // literal and addition: the bytes once PatchQueryOperationBytes asked for them
    std::vector<uint8_t> bytes;
};

// The source and the blocks are read, and the result written, in pieces of
// this size.
constexpr uint64_t kApplyWindow = 64 * 1024;
// PatchQueryOperationBytes hands out the bytes of an operation up to this
// many; applying a patch reads every operation a window at a time.
constexpr uint64_t kHeldBytesLimit = 16 * 1024 * 1024;

// A patch holds its operations in memory: at most a quarter of what the
// machine has, or the process may take, goes to them.
uint64_t OperationLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                : UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min<uint64_t>(memory, limit.rlim_cur);
    }
    return std::min<uint64_t>(memory / 4 / sizeof(PatchOperation), INT32_MAX);
}

const PATCH_FORMAT kFormats[] = {
    {"BsPatch", BsPatchProbe, BsPatchCreateReader, BsPatchDestroyReader, BsPatchRead},
};

// Reads the bytes of the blocks in the order the operations name them: a
// reader per block goes on from where the last operation left it, and
// starts again only for bytes before that.
class BlockCursors {
public:
    typedef std::vector<std::unique_ptr<PatchBlockSource>> Sources;
    explicit BlockCursors(const Sources &blocks) : blocks_(blocks) {}

    // Exactly count bytes of the block from offset.
    RC Read(int32_t block, uint64_t offset, uint8_t *bytes, uint64_t count)
    {
        if (cursors_.size() < blocks_.size()) {
            try {
                cursors_.resize(blocks_.size());
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
        }
        Cursor &cursor = cursors_[static_cast<size_t>(block)];
        RC rc = RC_SUCCESS;
        if (!cursor.reader || offset < cursor.position) {
            cursor.reader.reset();
            cursor.position = 0;
            if ((rc = blocks_[static_cast<size_t>(block)]->open(&cursor.reader)) != RC_SUCCESS)
                return FAIL(rc);
        }
        uint8_t skipped[4096];
        while (cursor.position < offset) {
            if ((rc = Exactly(cursor, skipped, std::min<uint64_t>(sizeof skipped, offset - cursor.position))) !=
                RC_SUCCESS)
                return rc;
        }
        return Exactly(cursor, bytes, count);
    }

    // Every reader starts again at its block's start (the blocks changed).
    void Reset() { cursors_.clear(); }

private:
    struct Cursor {
        std::unique_ptr<PatchBlock> reader;
        uint64_t position = 0;
    };

    static RC Exactly(Cursor &cursor, uint8_t *bytes, uint64_t count)
    {
        uint64_t got = 0;
        RC rc = cursor.reader->read(bytes, count, &got);
        if (rc != RC_SUCCESS) {
            cursor.reader.reset(); // where it stands is not known
            return FAIL(rc);
        }
        cursor.position += got;
        if (got != count) {
            TRACE_ERROR("A block of the patch file ends before the bytes its operations name");
            return FAIL(RC_INVALID_FORMAT);
        }
        return RC_SUCCESS;
    }

    const Sources &blocks_;
    std::vector<Cursor> cursors_;
};

} // namespace

struct _Patch {
    std::atomic<int32_t> refCount{1};
    Log *log = nullptr;
    std::vector<PatchOperation> operations;
    std::vector<std::unique_ptr<PatchBlockSource>> blocks;
    std::mutex heldBytes; // PatchQueryOperationBytes fills an operation's bytes
    // Where PatchQueryOperationBytes has got to in each block: bytes asked
    // for in their order are read in one pass.
    BlockCursors heldCursors{blocks};
    uint64_t operationLimit = OperationLimit();
    FNPATCHPROGRESS progress = nullptr;
    void *progressContext = nullptr;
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
    if (patch->operations.size() >= patch->operationLimit)
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->operations.push_back(PatchOperation{PATCH_OPERATION_COPY, *range, -1, 0, nullptr, {}});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC PatchSetProgress(Patch *patch, FNPATCHPROGRESS progress, void *context)
{
    if (!patch)
        return FAIL(RC_INVALID_PARAMETER);
    patch->progress = progress;
    patch->progressContext = context;
    return RC_SUCCESS;
}

RC PatchReportProgress(Patch *patch, uint64_t done, uint64_t total)
{
    if (!patch)
        return FAIL(RC_INVALID_PARAMETER);
    return patch->progress ? patch->progress(patch->progressContext, done, total) : RC_SUCCESS;
}

RC PatchQueryOperationCount(Patch *patch, int32_t *count)
{
    if (!patch || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(patch->operations.size());
    return RC_SUCCESS;
}

RC PatchQueryLength(Patch *patch, uint64_t *length)
{
    if (!patch || !length)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t total = 0;
    for (const PatchOperation &operation : patch->operations) {
        uint64_t made = operation.range.len;
        if (operation.kind == PATCH_OPERATION_BYTE_ARRAY) {
            BYTEARRAYLENGTH arrayLength = 0;
            RC rc = ByteArrayQueryLength(operation.array, &arrayLength);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            made = arrayLength;
        }
        if (__builtin_add_overflow(total, made, &total))
            return FAIL(RC_OUT_OF_RANGE);
    }
    *length = total;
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

RC PatchAddBlockSource(Patch *patch, std::unique_ptr<PatchBlockSource> source, int32_t *index)
{
    if (!patch || !source || !index)
        return FAIL(RC_INVALID_PARAMETER);
    if (patch->blocks.size() >= static_cast<size_t>(INT32_MAX))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->blocks.push_back(std::move(source));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *index = static_cast<int32_t>(patch->blocks.size() - 1);
    return RC_SUCCESS;
}

RC PatchQueryBlockCount(Patch *patch, int32_t *count)
{
    if (!patch || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(patch->blocks.size());
    return RC_SUCCESS;
}

RC PatchAppendOperation(Patch *patch, int32_t kind, const BYTEARRAYRANGE &range, int32_t block, uint64_t offset)
{
    const bool fromBlock = kind == PATCH_OPERATION_LITERAL || kind == PATCH_OPERATION_ADD;
    if (!patch || (kind != PATCH_OPERATION_COPY && !fromBlock) ||
        (fromBlock && (block < 0 || static_cast<size_t>(block) >= patch->blocks.size())))
        return FAIL(RC_INVALID_PARAMETER);
    if (range.len == 0)
        return RC_SUCCESS;
    const BYTEARRAYRANGE own = kind == PATCH_OPERATION_LITERAL ? BYTEARRAYRANGE{0, range.len} : range;
    if (!patch->operations.empty()) {
        PatchOperation &last = patch->operations.back();
        const bool sourceGoesOn = kind == PATCH_OPERATION_LITERAL || last.range.pos + last.range.len == own.pos;
        const bool bytesGoOn = !fromBlock || (last.block == block && last.offset + last.range.len == offset);
        if (last.kind == kind && last.bytes.empty() && sourceGoesOn && bytesGoOn &&
            last.range.len <= UINT64_MAX - own.len) {
            last.range.len += own.len;
            return RC_SUCCESS;
        }
    }
    if (patch->operations.size() >= patch->operationLimit)
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->operations.push_back(PatchOperation{kind, own, fromBlock ? block : -1, offset, nullptr, {}});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC PatchTruncate(Patch *patch, int32_t operations, int32_t blocks)
{
    if (!patch || operations < 0 || blocks < 0)
        return FAIL(RC_INVALID_PARAMETER);
    RC result = RC_SUCCESS;
    while (patch->operations.size() > static_cast<size_t>(operations)) {
        RC rc = ReleaseOperation(patch->operations.back());
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
        patch->operations.pop_back();
    }
    if (patch->blocks.size() > static_cast<size_t>(blocks)) {
        std::lock_guard<std::mutex> lock(patch->heldBytes);
        patch->heldCursors.Reset();
        patch->blocks.resize(static_cast<size_t>(blocks));
    }
    return result;
}

RC PatchQueryOperationBytes(Patch *patch, int32_t index, const uint8_t **bytes, uint64_t *count)
{
    if (!patch || !bytes || !count)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<size_t>(index) >= patch->operations.size())
        return FAIL(RC_OUT_OF_RANGE);
    PatchOperation &operation = patch->operations[static_cast<size_t>(index)];
    if (operation.kind != PATCH_OPERATION_LITERAL && operation.kind != PATCH_OPERATION_ADD) {
        *bytes = nullptr;
        *count = 0;
        return RC_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(patch->heldBytes);
    if (operation.bytes.empty() && operation.range.len > 0) {
        if (operation.range.len > kHeldBytesLimit) {
            TRACE_ERROR("A patch operation of %llu bytes is not held in memory; it is read when the patch is applied",
                        static_cast<unsigned long long>(operation.range.len));
            return FAIL(RC_OUT_OF_MEMORY);
        }
        std::vector<uint8_t> read;
        try {
            read.resize(operation.range.len);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        RC rc = patch->heldCursors.Read(operation.block, operation.offset, read.data(), read.size());
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        operation.bytes = std::move(read);
    }
    *bytes = operation.bytes.empty() ? nullptr : operation.bytes.data();
    *count = operation.bytes.size();
    return RC_SUCCESS;
}

namespace {

// The operation's own bytes from done on (count of them): held, or read from its block.
RC OperationBytes(const PatchOperation &operation, BlockCursors &cursors, uint64_t done, uint8_t *bytes, uint64_t count)
{
    if (!operation.bytes.empty()) {
        std::memcpy(bytes, operation.bytes.data() + done, count);
        return RC_SUCCESS;
    }
    return cursors.Read(operation.block, operation.offset + done, bytes, count);
}

// Writes the bytes of a source range, with the operation's bytes added for
// an addition; the part of the range past the source's end reads as zeros.
// A literal writes its bytes alone.
RC WriteOperation(ByteView *source, uint64_t sourceLength, const PatchOperation &operation, BlockCursors &cursors,
                  Gio *destination, std::vector<uint8_t> &buffer, std::vector<uint8_t> &added)
{
    const bool literal = operation.kind == PATCH_OPERATION_LITERAL;
    const bool add = operation.kind == PATCH_OPERATION_ADD;
    for (uint64_t done = 0; done < operation.range.len;) {
        const uint64_t count = std::min(kApplyWindow, operation.range.len - done);
        const uint64_t at = operation.range.pos + done;
        buffer.assign(count, 0);
        const uint64_t inside = literal || at >= sourceLength ? 0 : std::min(count, sourceLength - at);
        if (inside > 0) {
            const BYTEARRAYRANGE range = {at, inside};
            const uint8_t *bytes = nullptr;
            RC rc = ByteViewAccess(source, &range, &bytes);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            std::memcpy(buffer.data(), bytes, inside);
        }
        if (literal || add) {
            added.resize(count);
            RC rc = OperationBytes(operation, cursors, done, added.data(), count);
            if (rc != RC_SUCCESS)
                return rc;
            for (uint64_t i = 0; i < count; i++)
                buffer[i] = static_cast<uint8_t>(buffer[i] + added[i]);
        }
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
    std::vector<uint8_t> buffer, added;
    BlockCursors cursors(patch->blocks);
    // The held bytes of an operation are not filled meanwhile.
    std::lock_guard<std::mutex> lock(patch->heldBytes);
    for (const PatchOperation &operation : patch->operations) {
        switch (operation.kind) {
        case PATCH_OPERATION_COPY:
        case PATCH_OPERATION_ADD:
        case PATCH_OPERATION_LITERAL:
            rc = WriteOperation(source, sourceLength, operation, cursors, destination, buffer, added);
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

namespace {

// The first format whose probe accepts the stream; null: none.
const PATCH_FORMAT *AcceptingFormat(Gio *stream)
{
    for (const PATCH_FORMAT &format : kFormats) {
        bool accepted = false;
        RC rc = format.probe(stream, &accepted);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // A probe that failed after finding its identifier still claims the file.
        if (accepted)
            return &format;
    }
    return nullptr;
}

} // namespace

RC PatchProbe(Gio *stream, bool *accepted)
{
    if (!stream || !accepted)
        return FAIL(RC_INVALID_PARAMETER);
    *accepted = AcceptingFormat(stream) != nullptr;
    return RC_SUCCESS;
}

RC PatchReadFromFile(Patch *patch, Gio *stream)
{
    if (!patch || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    const PATCH_FORMAT *format = AcceptingFormat(stream);
    if (!format)
        return FAIL(RC_INVALID_FORMAT);
    void *reader = nullptr;
    RC rc = format->createReader(&reader, patch->log);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = format->read(reader, patch, stream);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (format->destroyReader(reader) != RC_SUCCESS)
        REPORT_DESTROY(format->name, "PatchReadFromFile");
    return rc;
}
