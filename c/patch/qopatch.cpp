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
#include <unordered_map>
#include <vector>

namespace {

struct PatchOperation {
    BYTEARRAYRANGE range; // copy and addition: the source range; literal: {0, its length}
    union {
        uint64_t offset;  // literal and addition: where its bytes begin in its block
        ByteArray *array; // byte array: its bytes, one reference
    };
    int32_t block; // literal and addition: the block that holds the bytes
    uint8_t kind;
    bool held; // its bytes are among the patch's held bytes
};
static_assert(sizeof(PatchOperation) == 32, "an operation's size is what its memory is counted in");

// The source and the blocks are read, and the result written, in pieces of
// this size.
constexpr uint64_t kApplyWindow = 64 * 1024;
// PatchQueryOperationBytes hands out the bytes of an operation up to this
// many; applying a patch reads every operation a window at a time.
constexpr uint64_t kHeldBytesLimit = 16 * 1024 * 1024;
// What an entry of the held bytes costs beside its bytes: its node in the
// table and its share of the buckets, at most.
constexpr uint64_t kHeldEntryCost = 96;
// What the record of a block costs: its reader's source, its share of the
// patch file they keep open, and its place in the list.
constexpr uint64_t kBlockRecordCost = 512;

// At most a quarter of what the machine has, or the process may take.
uint64_t MemoryLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                : UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min<uint64_t>(memory, limit.rlim_cur);
    }
    return memory / 4;
}

// The operations, in chunks that never move once made: growing copies
// nothing, and memory is taken a chunk at a time, before it is allocated.
class Operations {
public:
    static constexpr size_t kChunk = 32768;
    static constexpr uint64_t kChunkBytes = kChunk * sizeof(PatchOperation);
    // Chunks that hold INT32_MAX operations: the list of chunks never grows past it.
    static constexpr size_t kMostChunks = (static_cast<size_t>(INT32_MAX) + kChunk - 1) / kChunk;

    explicit Operations(PatchMemory &memory) : memory_(memory) {}
    Operations(const Operations &) = delete;
    Operations &operator=(const Operations &) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    PatchOperation &operator[](size_t index) { return chunks_[index / kChunk][index % kChunk]; }
    const PatchOperation &operator[](size_t index) const { return chunks_[index / kChunk][index % kChunk]; }
    PatchOperation &back() { return (*this)[size_ - 1]; }

    // Whether count operations more than there are fit the memory.
    bool CanAdd(uint64_t count) const
    {
        if (count > static_cast<uint64_t>(INT32_MAX) - size_)
            return false;
        const uint64_t room = chunks_.size() * kChunk - size_;
        if (count <= room)
            return true;
        const uint64_t chunks = (count - room + kChunk - 1) / kChunk;
        const uint64_t list = chunks_.capacity() >= chunks_.size() + chunks ? 0 : ListGrowth(chunks_.size() + chunks);
        return memory_.KeepableCount(1) >= chunks * kChunkBytes + list;
    }

    // False, and nothing added, when the memory does not hold it.
    bool Add(const PatchOperation &operation)
    {
        if (size_ >= static_cast<size_t>(INT32_MAX))
            return false;
        if (size_ == chunks_.size() * kChunk && !AddChunk())
            return false;
        (*this)[size_++] = operation;
        return true;
    }

    void RemoveLast()
    {
        size_--;
        // A chunk left empty goes, but the one at the end of the last: a
        // read that goes back and forth around a chunk's edge does not free
        // and allocate it again each time.
        while (chunks_.size() * kChunk >= size_ + 2 * kChunk) {
            chunks_.pop_back();
            memory_.Give(kChunkBytes);
        }
    }

private:
    typedef std::unique_ptr<PatchOperation[]> Chunk;

    // What the list of chunks takes more when it grows to hold count chunks.
    uint64_t ListGrowth(size_t count) const
    {
        return (std::min(std::max(count, 2 * chunks_.capacity()), kMostChunks) - chunks_.capacity()) * sizeof(Chunk);
    }

    bool AddChunk()
    {
        const size_t capacity = chunks_.capacity();
        const uint64_t list = capacity > chunks_.size() ? 0 : ListGrowth(chunks_.size() + 1);
        // The list's old array is freed only once the new one holds its chunks.
        const uint64_t transient = list ? capacity * sizeof(Chunk) : 0;
        if (!memory_.TakeToKeep(kChunkBytes + list + transient))
            return false;
        try {
            if (list)
                chunks_.reserve(capacity + list / sizeof(Chunk));
            chunks_.emplace_back(new PatchOperation[kChunk]);
        } catch (const std::bad_alloc &) {
            // What the list grew by stays counted.
            memory_.Give(kChunkBytes + list + transient - (chunks_.capacity() - capacity) * sizeof(Chunk));
            return false;
        }
        memory_.Give(transient);
        return true;
    }

    PatchMemory &memory_;
    std::vector<Chunk> chunks_;
    size_t size_ = 0;
};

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
    // Counts what everything below holds: it outlives them.
    PatchMemory memory{MemoryLimit()};
    Operations operations{memory};
    std::vector<std::unique_ptr<PatchBlockSource>> blocks;
    std::mutex heldBytes; // PatchQueryOperationBytes fills an operation's bytes
    // The bytes PatchQueryOperationBytes handed out, by operation.
    std::unordered_map<int32_t, std::vector<uint8_t>> held;
    // Where PatchQueryOperationBytes has got to in each block: bytes asked
    // for in their order are read in one pass.
    BlockCursors heldCursors{blocks};
    FNPATCHPROGRESS progress = nullptr;
    void *progressContext = nullptr;
};

namespace {

RC ReleaseOperation(Patch *patch, int32_t index)
{
    PatchOperation &operation = patch->operations[static_cast<size_t>(index)];
    if (operation.held) {
        auto entry = patch->held.find(index);
        if (entry != patch->held.end()) {
            patch->memory.Give(entry->second.size() + kHeldEntryCost);
            patch->held.erase(entry);
        }
        operation.held = false;
    }
    switch (operation.kind) {
    case PATCH_OPERATION_LITERAL:
    case PATCH_OPERATION_ADD:
    case PATCH_OPERATION_COPY:
        return RC_SUCCESS;
    case PATCH_OPERATION_BYTE_ARRAY: {
        RC rc = operation.array ? ByteArrayDestroy(operation.array) : RC_SUCCESS;
        operation.array = nullptr;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    default:
        TRACE_ERROR("Unexpected diff operation: '%d'", operation.kind);
        return FAIL(RC_INVALID_PARAMETER);
    }
}

// Appends an operation; RC_OUT_OF_MEMORY when the patch's memory does not hold it.
RC AddOperation(Patch *patch, int32_t kind, const BYTEARRAYRANGE &range, int32_t block, uint64_t offset)
{
    PatchOperation operation{};
    operation.range = range;
    operation.offset = offset;
    operation.block = block;
    operation.kind = static_cast<uint8_t>(kind);
    if (!patch->operations.Add(operation))
        return FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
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
    for (size_t i = 0; i < patch->operations.size(); i++) {
        RC rc = ReleaseOperation(patch, static_cast<int32_t>(i));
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

PatchMemory *PatchQueryMemory(Patch *patch) { return patch ? &patch->memory : nullptr; }

bool PatchCanKeepOperations(Patch *patch, uint64_t count) { return patch && patch->operations.CanAdd(count); }

RC PatchAddCopyOperation(Patch *patch, const BYTEARRAYRANGE *range)
{
    if (!patch || !range)
        return FAIL(RC_INVALID_PARAMETER);
    return AddOperation(patch, PATCH_OPERATION_COPY, *range, -1, 0);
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
    for (size_t i = 0; i < patch->operations.size(); i++) {
        const PatchOperation &operation = patch->operations[i];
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
    *kind = static_cast<int32_t>(operation.kind);
    if (range)
        *range = operation.range;
    return RC_SUCCESS;
}

RC PatchAddBlockSource(Patch *patch, std::unique_ptr<PatchBlockSource> source, int32_t *index)
{
    if (!patch || !source || !index)
        return FAIL(RC_INVALID_PARAMETER);
    if (patch->blocks.size() >= static_cast<size_t>(INT32_MAX) || !patch->memory.TakeToKeep(kBlockRecordCost))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        patch->blocks.push_back(std::move(source));
    } catch (const std::bad_alloc &) {
        patch->memory.Give(kBlockRecordCost);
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
        if (last.kind == kind && !last.held && sourceGoesOn && bytesGoOn &&
            last.range.len <= UINT64_MAX - own.len) {
            last.range.len += own.len;
            return RC_SUCCESS;
        }
    }
    return AddOperation(patch, kind, own, fromBlock ? block : -1, offset);
}

RC PatchTruncate(Patch *patch, int32_t operations, int32_t blocks)
{
    if (!patch || operations < 0 || blocks < 0)
        return FAIL(RC_INVALID_PARAMETER);
    RC result = RC_SUCCESS;
    std::lock_guard<std::mutex> lock(patch->heldBytes);
    while (patch->operations.size() > static_cast<size_t>(operations)) {
        RC rc = ReleaseOperation(patch, static_cast<int32_t>(patch->operations.size() - 1));
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
        patch->operations.RemoveLast();
    }
    if (patch->blocks.size() > static_cast<size_t>(blocks)) {
        patch->heldCursors.Reset();
        patch->memory.Give((patch->blocks.size() - static_cast<size_t>(blocks)) * kBlockRecordCost);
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
    if (!operation.held && operation.range.len > 0) {
        if (operation.range.len > kHeldBytesLimit) {
            TRACE_ERROR("A patch operation of %llu bytes is not held in memory; it is read when the patch is applied",
                        static_cast<unsigned long long>(operation.range.len));
            return FAIL(RC_OUT_OF_MEMORY);
        }
        const uint64_t cost = operation.range.len + kHeldEntryCost;
        if (!patch->memory.TakeToKeep(cost)) {
            TRACE_ERROR("The bytes of a patch operation (%llu) do not fit the patch's memory",
                        static_cast<unsigned long long>(operation.range.len));
            return FAIL(RC_OUT_OF_MEMORY);
        }
        std::vector<uint8_t> read;
        RC rc = RC_SUCCESS;
        try {
            read.resize(operation.range.len);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
        if (rc == RC_SUCCESS)
            rc = patch->heldCursors.Read(operation.block, operation.offset, read.data(), read.size());
        if (rc == RC_SUCCESS) {
            try {
                patch->held.emplace(index, std::move(read));
            } catch (const std::bad_alloc &) {
                rc = RC_OUT_OF_MEMORY;
            }
        }
        if (rc != RC_SUCCESS) {
            patch->memory.Give(cost);
            return FAIL(rc);
        }
        operation.held = true;
    }
    if (!operation.held) {
        *bytes = nullptr;
        *count = 0;
        return RC_SUCCESS;
    }
    const std::vector<uint8_t> &held = patch->held.at(index);
    *bytes = held.data();
    *count = held.size();
    return RC_SUCCESS;
}

namespace {

// The operation's own bytes from done on (count of them): held (held is
// not null), or read from its block.
RC OperationBytes(const PatchOperation &operation, const std::vector<uint8_t> *held, BlockCursors &cursors,
                  uint64_t done, uint8_t *bytes, uint64_t count)
{
    if (held) {
        std::memcpy(bytes, held->data() + done, count);
        return RC_SUCCESS;
    }
    return cursors.Read(operation.block, operation.offset + done, bytes, count);
}

// Writes the bytes of a source range, with the operation's bytes added for
// an addition; the part of the range past the source's end reads as zeros.
// A literal writes its bytes alone.
RC WriteOperation(ByteView *source, uint64_t sourceLength, const PatchOperation &operation,
                  const std::vector<uint8_t> *held, BlockCursors &cursors, Gio *destination, std::vector<uint8_t> &buffer,
                  std::vector<uint8_t> &added)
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
            RC rc = OperationBytes(operation, held, cursors, done, added.data(), count);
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

// Writes what every operation makes, in order.
RC WriteOperations(Patch *patch, ByteView *source, uint64_t sourceLength, Gio *destination)
{
    std::vector<uint8_t> buffer, added;
    BlockCursors cursors(patch->blocks);
    // The held bytes of an operation are not filled meanwhile.
    std::lock_guard<std::mutex> lock(patch->heldBytes);
    RC rc = RC_SUCCESS;
    for (size_t i = 0; i < patch->operations.size(); i++) {
        const PatchOperation &operation = patch->operations[i];
        switch (operation.kind) {
        case PATCH_OPERATION_COPY:
        case PATCH_OPERATION_ADD:
        case PATCH_OPERATION_LITERAL:
            rc = WriteOperation(source, sourceLength, operation,
                                operation.held ? &patch->held.at(static_cast<int32_t>(i)) : nullptr, cursors,
                                destination, buffer, added);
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

} // namespace

RC PatchApply(Patch *patch, ByteView *source, Gio *destination)
{
    if (!patch || !source || !destination)
        return FAIL(RC_INVALID_PARAMETER);
    BYTEARRAYLENGTH sourceLength = 0;
    RC rc = ByteViewQueryLength(source, &sourceLength);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Its two windows, counted while it runs.
    const uint64_t windows = 2 * kApplyWindow;
    if (!patch->memory.TakeForReading(windows))
        return FAIL(RC_OUT_OF_MEMORY);
    rc = WriteOperations(patch, source, sourceLength, destination);
    patch->memory.Give(windows);
    return rc;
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
