// Byte arrays: piece tables over byte storages.
#include "bytearrayimpl.h"

#include "arraybits.h"
#include "byteorder.h"
#include "gio.h"
#include "log.h"
#include "mem.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// A fill's block (rounded to whole pattern repetitions) is this long, or
// longer where the fill would otherwise take more than kFillPieces pieces;
// a block past kFillBlockMost is refused as memory the fill cannot have.
// Without the bound on pieces a fill of exabytes inserts pieces for hours.
constexpr uint64_t kFillBlock = 4u << 20;
constexpr uint64_t kFillPieces = 1u << 16;
constexpr uint64_t kFillBlockMost = 256u << 20;

// The test subtracts instead of adding pos and len, whose sum could wrap round. With size 10, pos
// 8 and len 3 it compares 8 with 7 and refuses. An empty range at pos equal to size passes.
bool rangeWithin(const BYTEARRAYRANGE *range, uint64_t size)
{
    return !(range->len > size || range->pos > size - range->len);
}

// Gives back the one storage reference that a piece in the table holds. The piece must already be
// out of the table, or be leaving it.
RC releasePiece(const BytePiece &piece)
{
    RC rc = ByteStorageDestroy(piece.storage);
    if (rc)
        REPORT_DESTROY("BytePiece", "ByteStorageDestroy");
    return rc;
}

// Takes no storage reference: the piece is only a description until addPiece or replacePiece puts
// it in the table. The type is kept in the piece, and stays BYTE_STORAGE_MEMORY if the query does
// not set it.
BytePiece makePiece(ByteArray *array, ByteStorage *storage, uint64_t offset, uint64_t length)
{
    BYTE_STORAGE_TYPE type = BYTE_STORAGE_MEMORY;
    ByteStorageQueryType(storage, &type);
    return BytePiece{offset, length, storage, type};
}

// Adds a piece that holds its own storage reference.
RC addPiece(ByteArray *array, uint64_t index, const BytePiece &piece)
{
    // The reference is taken before the table changes, so a failure never leaves a piece without
    // one. It is not stored as ref: releasePiece later gives it back through piece.storage.
    ByteStorage *ref = nullptr;
    RC rc = ByteStorageCreateReference(&ref, piece.storage);
    if (rc)
        return FAIL(rc);
    if (!array->pieces.insert(index, piece)) {
        ByteStorageDestroy(ref);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

// Puts n pieces in the place of the piece at index.  The first of them
// keeps that piece's storage reference; each other takes one of its own.
RC replacePiece(ByteArray *array, uint64_t index, const BytePiece *parts, unsigned n)
{
    for (unsigned i = 1; i < n; ++i) {
        ByteStorage *ref = nullptr;
        RC rc = ByteStorageCreateReference(&ref, parts[i].storage);
        if (rc) {
            // Only the references taken so far go back. If i is 2 when the call fails, parts[1] is
            // released and the loop stops at 0, because the reference of parts[0] still belongs to
            // the piece in the table.
            while (--i > 0)
                ByteStorageDestroy(parts[i].storage);
            return FAIL(rc);
        }
    }
    if (!array->pieces.replace(index, parts, n)) {
        for (unsigned i = 1; i < n; ++i)
            ByteStorageDestroy(parts[i].storage);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return 0;
}

RC removePiece(ByteArray *array, uint64_t index)
{
    // The piece leaves the table first, so it is gone even when releasing its storage fails and
    // the error is returned.
    BytePiece piece = array->pieces.erase(index);
    RC rc = releasePiece(piece);
    if (rc)
        return FAIL(rc);
    return 0;
}

// Joins the piece at index with the next one when they continue each other
// in one storage, so that undoing an edit restores a single piece.
RC joinWithNext(ByteArray *array, uint64_t index)
{
    if (index + 1 >= array->pieces.count())
        return 0;
    const BytePiece &first = array->pieces.at(index);
    const BytePiece &next = array->pieces.at(index + 1);
    // Both must hold: the same storage, and no gap in it. Offset 100 with length 10 joins a piece
    // at offset 110, but not one at 111.
    if (first.storage != next.storage || first.offset + first.length != next.offset)
        return 0;
    // Computed before setLength, because first and next refer to pieces inside the table that is
    // about to change.
    const uint64_t joined = first.length + next.length;
    array->pieces.setLength(index, joined);
    // The array's total length is right again only after this removal, since the first piece
    // already counts the bytes of the second. The first piece keeps its own reference and that of
    // the second is dropped.
    RC rc = removePiece(array, index + 1);
    if (rc)
        return FAIL(rc);
    return 0;
}

// Inserts the storage range (offset, length) at pos; nothing is announced.
RC insertRange(ByteArray *array, uint64_t pos, ByteStorage *storage, uint64_t offset, uint64_t length)
{
    PieceTree &pieces = array->pieces;
    // A pos equal to the length is allowed and appends. The next test keeps the total length
    // within 64 bits, on which the position arithmetic elsewhere relies.
    if (pos > pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    if (length > UINT64_MAX - pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    uint64_t target = 0;
    bool joins = true;
    RC rc = 0;
    // There is no piece before position 0 that could grow, so a piece is always added here, and
    // joins stays true to try the piece that follows it.
    if (pos == 0) {
        rc = addPiece(array, 0, makePiece(array, storage, offset, length));
        target = 0;
    } else {
        uint64_t start = 0;
        const BytePiece *found = nullptr;
        const uint64_t index = pieces.locate(pos, &start, &found);
        if (found && start < pos) {
            // Inside a piece: it keeps its head, the new piece follows, and a
            // tail piece takes the rest, all in one change of the table.  The
            // new piece may continue into the tail (the same bytes put back),
            // and then takes it in.
            const BytePiece a = *found;
            // For a piece at array position 20 with offset 100 and length 50, an insert at 30
            // gives head 10: the head keeps offset 100 with length 10, and the tail gets offset
            // 110 with length 40.
            const uint64_t head = pos - start;
            BytePiece parts[3] = {a, makePiece(array, storage, offset, length),
                                  makePiece(array, a.storage, a.offset + head, a.length - head)};
            parts[0].length = head;
            unsigned n = 3;
            if (parts[1].storage == parts[2].storage && parts[1].offset + parts[1].length == parts[2].offset) {
                parts[1].length += parts[2].length;
                n = 2;
            }
            // The old piece's reference passes to the head; the new piece and a separate tail get
            // their own inside replacePiece.
            rc = replacePiece(array, index, parts, n);
            if (rc)
                return FAIL(rc);
            ++array->changeCounter;
            return 0;
        } else {
            // At the start of a piece or at the end: the piece before may
            // simply grow when the new bytes continue it in its storage.  The
            // piece after (found) is joined, and so looked up again, only
            // when the new bytes run on into it.
            const uint64_t before = index - 1;
            // The index before is valid because pos is above 0 and lies at a piece boundary or at
            // the end, so at least one piece comes first.
            const BytePiece &b = pieces.at(before);
            const bool grows = b.storage == storage && b.offset + b.length == offset;
            // Decided while found still points at an unchanged piece; both branches below alter
            // the table. At the end of the array found is null and nothing can be joined.
            joins = found && found->storage == storage && found->offset == offset + length;
            if (grows) {
                // Growing needs no new reference, as this piece already holds one on the same
                // storage. If the new bytes also run on into the next piece, the join below fuses
                // all three. Thus putting a deleted middle back restores one piece.
                pieces.setLength(before, b.length + length);
                target = before;
            } else {
                rc = addPiece(array, index, makePiece(array, storage, offset, length));
                target = index;
            }
        }
    }
    if (rc)
        return FAIL(rc);
    if (joins)
        rc = joinWithNext(array, target);
    // Counted even if the join failed, since the bytes are already in the table by then.
    ++array->changeCounter;
    if (rc)
        return FAIL(rc);
    return 0;
}

// Removes (pos, length), which lies within the array; nothing is announced.
RC removeRange(ByteArray *array, uint64_t pos, uint64_t length)
{
    if (length == 0)
        return 0;
    PieceTree &pieces = array->pieces;
    uint64_t start = 0;
    const BytePiece *found = nullptr;
    // start is the array position where the found piece begins. Equal to pos, the removal begins
    // on a boundary; smaller, that piece has a head to keep.
    const uint64_t index = pieces.locate(pos, &start, &found);
    bool haveA = false;
    uint64_t a = 0, next = index, remaining = length;
    RC rc = 0;
    if (start == pos) {
        // a is the piece just before the gap, to be joined with whatever follows it afterwards. At
        // index 0 there is none; a then wraps round, but haveA keeps it from being used.
        haveA = index > 0;
        a = index - 1;
    } else {
        if (!found)
            return FAIL(RC_INCONSISTENT_STATE);
        const BytePiece piece = *found;
        const uint64_t head = pos - start;
        const uint64_t rest = piece.length - head;
        haveA = true;
        a = index;
        // With a piece of length 50 starting at 20, removing 5 bytes at 30 gives head 10 and rest
        // 40. The tail then starts 15 bytes into the piece's storage range and is 35 long.
        if (length < rest) {
            // Inside one piece: its head and its tail, in one change of the
            // table.  The two never join, with the removed bytes between.
            BytePiece parts[2] = {piece, makePiece(array, piece.storage, piece.offset + head + length, rest - length)};
            parts[0].length = head;
            rc = replacePiece(array, index, parts, 2);
            if (rc)
                return FAIL(rc);
            ++array->changeCounter;
            return 0;
        } else {
            // The rest of this piece goes by shortening it to its head, and the loop below takes
            // what is left from the following pieces. Removing 60 bytes where rest is 40 leaves
            // 20; removing exactly 40 leaves none, and the loop does not run.
            remaining = length - rest;
            next = index + 1;
        }
        pieces.setLength(index, head);
    }
    while (remaining) {
        if (next >= pieces.count())
            return FAIL(RC_INCONSISTENT_STATE);
        const BytePiece &piece = pieces.at(next);
        // A piece that is wholly covered is removed and next stays as it is, because the following
        // piece moves into that index.
        if (piece.length <= remaining) {
            remaining -= piece.length;
            rc = removePiece(array, next);
            if (rc)
                return FAIL(rc);
        } else {
            // The last piece touched loses its front, so its offset moves up by the bytes removed.
            // Its length goes through setLength, as everywhere in this code, so that the table's
            // positions and total follow.
            BytePiece &cut = pieces.mutableAt(next);
            cut.offset += remaining;
            pieces.setLength(next, cut.length - remaining);
            remaining = 0;
        }
    }
    ++array->changeCounter;
    // The pieces on both sides of the gap may now continue each other, for example when inserted
    // bytes are deleted again and the two halves of the split piece meet.
    if (haveA) {
        rc = joinWithNext(array, a);
        if (rc)
            return FAIL(rc);
    }
    return 0;
}

// One primitive edit between its before and after announcements.
template <typename Edit>
RC announced(ByteArray *array, BYTEARRAY_OPERATION operation, uint64_t pos, uint64_t len, Edit edit)
{
    // The steps run in a fixed order and the first failure ends them: no edit takes place if the
    // announcement before it fails.
    RC rc = ByteArrayAnnounceBefore(array, operation, pos, len);
    if (!rc)
        rc = edit();
    if (!rc)
        rc = ByteArrayAnnounceAfter(array);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Appends a storage range at the end without joining, announced on its own.
RC appendPart(ByteArray *array, ByteStorage *storage, uint64_t offset, uint64_t length)
{
    // The end is read before the announcement, and the overflow test comes first too, so an append
    // that cannot fit is never announced.
    const uint64_t end = array->pieces.length();
    if (length > UINT64_MAX - end)
        return FAIL(RC_OUT_OF_RANGE);
    return announced(array, BYTEARRAY_OPERATION_INSERT, end, length, [&] {
        RC rc = addPiece(array, array->pieces.count(), makePiece(array, storage, offset, length));
        ++array->changeCounter;
        return rc;
    });
}

RC insertStorage(ByteArray *array, BYTEARRAYPOS pos, ByteStorage *storage, uint64_t offset, uint64_t length)
{
    // Checked here although insertRange checks it again, so that an insert at a bad position is
    // refused before it is announced.
    if (pos > array->pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    return announced(array, BYTEARRAY_OPERATION_INSERT, pos, length,
                     [&] { return insertRange(array, pos, storage, offset, length); });
}

} // namespace

int ByteArrayComparePiecePositions(const void *a, const void *b)
{
    const uint64_t x = *static_cast<const uint64_t *>(a);
    const uint64_t y = *static_cast<const uint64_t *>(b);
    // Compared rather than subtracted, because a 64-bit difference does not fit the int result:
    // cut to 32 bits, the difference between 4294967296 and 0 would read as equal.
    return x < y ? -1 : x > y ? 1 : 0;
}

RC ByteArrayCreate(ByteArray **array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    ByteArray *a = new (std::nothrow) ByteArray;
    if (!a)
        return FAIL(RC_OUT_OF_MEMORY);
    *array = a;
    return 0;
}

// Hands out the same object, not a copy, so edits through one handle show through the others. Each
// reference needs its own ByteArrayDestroy.
RC ByteArrayCreateReference(ByteArray **out, ByteArray *array)
{
    if (!out || !array)
        return FAIL(RC_INVALID_PARAMETER);
    // Relaxed order is enough here, because the caller already holds a reference that keeps the
    // array alive.
    array->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = array;
    return 0;
}

RC ByteArrayDestroy(ByteArray *array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    // Only the call that brings the count from 1 to 0 goes on. The acquire and release order makes
    // the work of other threads on the array visible before it is torn down.
    if (array->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return 0;
    RC first = 0;
    // Goes through the remaining pieces after a failed release as well, so one bad storage does
    // not keep the others alive. The first error is returned once the array itself is gone.
    array->pieces.clear([&](const BytePiece &piece) {
        RC rc = releasePiece(piece);
        if (rc && !first)
            first = rc;
    });
    if (array->log && LogDestroy(array->log))
        REPORT_DESTROY("Log", "LogDestroy");
    array->log = nullptr;
    delete array;
    if (first)
        return FAIL(first);
    return RC_SUCCESS;
}

RC ByteArrayQueryLength(ByteArray *array, BYTEARRAYLENGTH *length)
{
    if (!array || !length)
        return RC_INVALID_PARAMETER;
    *length = array->pieces.length();
    return 0;
}

RC ByteArrayQueryChangeCounter(ByteArray *array, uint64_t *counter)
{
    if (!array || !counter)
        return RC_INVALID_PARAMETER;
    *counter = array->changeCounter;
    return 0;
}

RC ByteArrayNoteStorageChanged(ByteArray *array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    // The pieces stay as they are; only the counter moves, which tells a reader that compares it
    // that bytes it has kept may be stale.
    ++array->changeCounter;
    return 0;
}

RC ByteArraySetLog(ByteArray *array, Log *log)
{
    if (!array)
        return RC_INVALID_PARAMETER;
    // The new log is referenced before the old one is released, so setting the log that is already
    // set cannot drop its last reference. A null log clears the setting.
    Log *taken = nullptr;
    if (log) {
        RC rc = LogCreateReference(&taken, log);
        if (rc)
            return FAIL(rc);
    }
    if (array->log && LogDestroy(array->log))
        REPORT_DESTROY("Log", "LogDestroy");
    array->log = taken;
    return 0;
}

RC ByteArrayQueryLog(ByteArray *array, Log **log)
{
    // The log is lent without a reference of its own, and the result may be null when none is set.
    if (!array || !log)
        return RC_INVALID_PARAMETER;
    *log = array->log;
    return 0;
}

RC ByteArrayEmpty(ByteArray *array)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    RC first = 0;
    // The pieces go without any announcement, unlike ByteArrayDeleteRange. The array remains
    // usable with length 0 and keeps its log.
    array->pieces.clear([&](const BytePiece &piece) {
        RC rc = releasePiece(piece);
        if (rc && !first)
            first = rc;
    });
    array->startPositions.clear();
    // Views must not serve bytes of the released pieces from their windows.
    ++array->changeCounter;
    if (first)
        return FAIL(first);
    return RC_SUCCESS;
}

RC ByteArrayQueryPieceCount(ByteArray *array, uint64_t *count)
{
    if (!array || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = array->pieces.count();
    return 0;
}

RC ByteArrayQueryPiece(ByteArray *array, uint64_t index, BYTEPIECE_INFO *info)
{
    if (!array || !info)
        return FAIL(RC_INVALID_PARAMETER);
    if (index >= array->pieces.count())
        return RC_OUT_OF_RANGE;
    // The info carries the storage pointer without taking a reference, so it stays good only while
    // a piece or the caller holds that storage. startOf gives the position in the array, whereas
    // piece.offset is the position in the storage.
    const BytePiece &piece = array->pieces.at(index);
    *info = BYTEPIECE_INFO{array->pieces.startOf(index), piece.offset, piece.length, piece.storage, piece.storageType};
    return 0;
}

RC ByteArrayAppend(ByteArray *array, ByteStorage *storage)
{
    if (!array || !storage)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteArrayInsert(array, array->pieces.length(), storage);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayInsert(ByteArray *array, BYTEARRAYPOS position, ByteStorage *storage)
{
    if (!array || !storage)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t length = 0;
    // The length is read once, and the new piece covers the storage from 0 to that length.
    RC rc = ByteStorageQueryLength(storage, &length);
    if (!rc)
        rc = insertStorage(array, position, storage, 0, length);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayInsertStorageRange(ByteArray *array, BYTEARRAYPOS position, ByteStorage *storage,
                               const BYTEARRAYRANGE *storageRange)
{
    if (!array || !storage || !storageRange)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t length = 0;
    RC rc = ByteStorageQueryLength(storage, &length);
    if (rc)
        return FAIL(rc);
    // This range is measured in the storage; the position in the array is checked separately by
    // insertStorage.
    if (!rangeWithin(storageRange, length))
        return FAIL(RC_OUT_OF_RANGE);
    rc = insertStorage(array, position, storage, storageRange->pos, storageRange->len);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayInsertBytes(ByteArray *array, BYTEARRAYPOS position, const void *bytes, uint64_t count)
{
    if (!array || !bytes)
        return FAIL(RC_INVALID_PARAMETER);
    // Inserting nothing succeeds before the position is looked at, but a null bytes pointer is
    // refused even for a count of 0.
    if (count == 0)
        return 0;
    if (position > array->pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    ByteStorage *storage = nullptr;
    RC rc = ByteStorageCreateFromMemory(&storage, bytes, count, false);
    if (rc)
        return FAIL(rc);
    rc = insertStorage(array, position, storage, 0, count);
    if (rc)
        REPORT_RC(rc);
    // The inserted piece holds its own reference, so this one is given back on success and on
    // failure alike. Trouble here is only logged and does not change the result of the insert.
    RC drop = ByteStorageDestroy(storage);
    if (drop)
        TRACE_ERROR("Error destroying byte storage handle: '%d'", drop);
    return rc;
}

RC ByteArrayInsertByteArray(ByteArray *array, BYTEARRAYPOS position, ByteArray *other)
{
    if (!array || !other)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t otherLength = other->pieces.length();
    if (otherLength == 0)
        return 0;
    if (position > array->pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    if (otherLength > UINT64_MAX - array->pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    // A snapshot of the other's pieces, so that inserting an array into
    // itself reads the pieces as they were.
    std::vector<BytePiece> parts;
    try {
        parts.reserve(other->pieces.count());
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    for (uint64_t i = 0; i < other->pieces.count(); ++i)
        parts.push_back(other->pieces.at(i));
    // These references keep the storages alive while the table is changed, independent of the
    // pieces they were read from. They are given back through p.storage on every way out.
    for (const BytePiece &p : parts) {
        ByteStorage *held = nullptr;
        ByteStorageCreateReference(&held, p.storage);
    }
    // The whole insertion is announced once with the full length, which is why the loop calls
    // insertRange directly and not insertStorage.
    RC rc = ByteArrayAnnounceBefore(array, BYTEARRAY_OPERATION_INSERT, position, otherLength);
    if (rc) {
        for (const BytePiece &p : parts)
            ByteStorageDestroy(p.storage);
        return FAIL(rc);
    }
    uint64_t at = position;
    for (const BytePiece &p : parts) {
        rc = insertRange(array, at, p.storage, p.offset, p.length);
        if (rc)
            break;
        // Each piece goes right after the one before: pieces of 5 and 7 bytes inserted at 10 land
        // at 10 and 15.
        at += p.length;
    }
    for (const BytePiece &p : parts)
        ByteStorageDestroy(p.storage);
    // The closing announcement is made even if the loop stopped partway, and the error of the
    // insertion takes precedence over one from here.
    RC after = ByteArrayAnnounceAfter(array);
    if (!rc)
        rc = after;
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayDeleteRange(ByteArray *array, const BYTEARRAYRANGE *range)
{
    if (!array || !range)
        return FAIL(RC_INVALID_PARAMETER);
    // The range must lie wholly within the array, as removeRange relies on it. An empty range is
    // still announced, but removeRange then returns without moving the change counter.
    if (!rangeWithin(range, array->pieces.length()))
        return FAIL(RC_INVALID_PARAMETER);
    return announced(array, BYTEARRAY_OPERATION_DELETE, range->pos, range->len,
                     [&] { return removeRange(array, range->pos, range->len); });
}

// Replaces existing bytes when the range starts inside the array, and must then end inside it as
// well. A range that starts exactly at the end appends len bytes instead, and one that starts
// beyond it is refused.
RC ByteArrayFillRange(ByteArray *array, const BYTEARRAYRANGE *range, const void *pattern, uint64_t patternLength)
{
    if (!array || !range || !pattern || patternLength == 0)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t length = array->pieces.length();
    // Check what can be checked before the block of the pattern is made.
    if (range->pos < length ? !rangeWithin(range, length) : range->pos > length)
        return FAIL(range->pos < length ? RC_INVALID_PARAMETER : RC_OUT_OF_RANGE);
    // Filling nothing changes nothing (and a block of no bytes is no failure).
    if (range->len == 0)
        return RC_SUCCESS;
    // A long fill is made of pieces that all refer to one block of whole
    // pattern repetitions, so filling gigabytes costs a few megabytes.
    uint64_t blockLength = range->len;
    // A fill of 1 GiB needs only 16385 bytes per block to stay within the pieces, so the 4 MiB
    // minimum applies. A fill of 1 TiB gives 16777217, just over 16 MiB.
    const uint64_t least = std::max(kFillBlock, range->len / kFillPieces + 1);
    if (blockLength > least) {
        // With a pattern shorter than the block, the limit is reached at fills of 16 TiB, where
        // 65536 pieces would each need more than 256 MiB.
        if (patternLength < least && least > kFillBlockMost)
            return FAIL(RC_OUT_OF_MEMORY);
        // Rounded up to whole repetitions: a pattern of 3 bytes and a least of 4194304 give
        // 1398102 repetitions, a block of 4194306 bytes. A pattern that is already long enough is
        // used once.
        const uint64_t repetitions = patternLength < least ? (least + patternLength - 1) / patternLength : 1;
        // Dividing the range avoids a product that could overflow. If the repetitions would be
        // longer than the range, the block is just the range.
        blockLength = patternLength <= range->len / repetitions ? patternLength * repetitions : range->len;
    }
    if (blockLength > SIZE_MAX)
        return FAIL(RC_OUT_OF_MEMORY);
    uint8_t *block = static_cast<uint8_t *>(MemAlloc(blockLength));
    if (!block)
        return FAIL(RC_OUT_OF_MEMORY);
    // Doubling copies fill the block in O(log n) memcpy calls.
    uint64_t filled = patternLength < blockLength ? patternLength : blockLength;
    std::memcpy(block, pattern, filled);
    while (filled < blockLength) {
        // Copying from the start keeps the pattern in step, since filled is a whole number of
        // patterns until the last copy. A 3-byte pattern in a 10-byte block grows from 3 to 6 to
        // 10, the last chunk being 4.
        const uint64_t chunk = filled < blockLength - filled ? filled : blockLength - filled;
        std::memcpy(block + filled, block, chunk);
        filled += chunk;
    }
    ByteStorage *storage = nullptr;
    RC rc = ByteStorageCreateFromMemory(&storage, block, blockLength, true);
    if (rc) {
        // The block is freed here only because no storage was made; after success it belongs to
        // the storage.
        MemFree(block);
        return FAIL(rc);
    }
    // The old bytes go only after the block and its storage exist, so running out of memory for
    // them leaves the array unchanged. The deletion is announced separately from the insertion.
    if (range->pos < length)
        rc = ByteArrayDeleteRange(array, range);
    // One insert is announced, whatever number of pieces it takes.
    if (!rc)
        rc = announced(array, BYTEARRAY_OPERATION_INSERT, range->pos, range->len, [&] {
            RC inserted = 0;
            for (uint64_t done = 0; !inserted && done < range->len; done += blockLength) {
                // Each piece starts at offset 0 of the block, and the pattern runs on without a
                // break because a block that is used more than once holds whole repetitions. Only
                // the last piece may be shorter. Neighbours do not join, as the next offset is 0
                // and not blockLength.
                const uint64_t part = range->len - done < blockLength ? range->len - done : blockLength;
                inserted = insertRange(array, range->pos + done, storage, 0, part);
            }
            return inserted;
        });
    if (rc)
        REPORT_RC(rc);
    RC drop = ByteStorageDestroy(storage);
    if (drop)
        TRACE_ERROR("Error destroying byte storage handle: '%d'", drop);
    return rc;
}

RC ByteArrayAppendRange(ByteArray *destination, const BYTEARRAYRANGE *range, ByteArray *source)
{
    if (!destination || !range || !source)
        return FAIL(RC_INVALID_PARAMETER);
    if (range->len == 0)
        return 0;
    const uint64_t sourceLength = source->pieces.length();
    if (range->pos >= sourceLength)
        return FAIL(RC_OUT_OF_RANGE);
    const uint64_t available = sourceLength - range->pos;
    uint64_t start = 0;
    uint64_t index = source->pieces.locate(range->pos, &start);
    uint64_t skip = range->pos - start;
    // A range that runs past the source is cut to what is there, and the error comes only after
    // the copy. With 10 source bytes, pos 6 and len 8, 4 bytes are appended and RC_OUT_OF_RANGE is
    // returned.
    uint64_t remaining = range->len < available ? range->len : available;
    while (remaining) {
        // Copied by value, because destination and source may be the same array and appendPart
        // changes its table. The index stays right, since new pieces go to the end, and remaining
        // was fixed beforehand.
        const BytePiece piece = source->pieces.at(index);
        const uint64_t part = piece.length - skip < remaining ? piece.length - skip : remaining;
        if (part) {
            RC rc = appendPart(destination, piece.storage, piece.offset + skip, part);
            if (rc)
                return FAIL(rc);
        }
        remaining -= part;
        // Only the first piece is entered in its middle; the later ones are taken from their
        // start.
        skip = 0;
        ++index;
    }
    if (range->len > available)
        return FAIL(RC_OUT_OF_RANGE);
    return 0;
}

RC ByteArrayCreateFromRange(ByteArray **array, const BYTEARRAYRANGE *range, ByteArray *source)
{
    if (!array)
        return FAIL(RC_INVALID_PARAMETER);
    ByteArray *made = nullptr;
    RC rc = ByteArrayCreate(&made);
    if (rc)
        return FAIL(rc);
    // Unlike a direct call of ByteArrayAppendRange, a range that runs past the source leaves
    // nothing behind: the partly filled array is destroyed and the output is not set. An empty
    // range gives an empty array.
    rc = ByteArrayAppendRange(made, range, source);
    if (rc) {
        ByteArrayDestroy(made);
        return FAIL(rc);
    }
    *array = made;
    return 0;
}

RC ByteArrayWrite(ByteArray *array, const BYTEARRAYRANGE *range, const GROW_ARRAY64 *buffer)
{
    // The buffer may hold more than the range needs; only its first len items are used.
    if (!array || !range || !buffer || (range->len && !buffer->items) || buffer->count < range->len)
        return FAIL(RC_INVALID_PARAMETER);
    if (!rangeWithin(range, array->pieces.length()))
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteArrayStartEditing(array, BYTEARRAY_CHANGE_NUMBER, range);
    // Overwriting is a deletion followed by an insertion of the same number of bytes, so the
    // length of the array ends up as it was. StartEditing and EndEditing enclose the two as one
    // change.
    if (!rc)
        rc = ByteArrayDeleteRange(array, range);
    if (!rc && range->len)
        rc = ByteArrayInsertBytes(array, range->pos, buffer->items, range->len);
    if (!rc)
        rc = ByteArrayEndEditing(array);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayWriteBits(ByteArray *array, const BYTEARRAYRANGE *bitRange, const GROW_ARRAY64 *buffer)
{
    if (!array || !bitRange || !buffer)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t first = bitRange->pos, bits = bitRange->len;
    if (bits == 0)
        return 0;
    if (bits > UINT64_MAX - first)
        return FAIL(RC_OUT_OF_RANGE);
    // Rounded up without adding 7 first, which could overflow for a huge bit count.
    const uint64_t needed = bits / 8 + (bits % 8 ? 1 : 0);
    if (buffer->count < needed || !buffer->items)
        return FAIL(RC_INVALID_PARAMETER);
    // The whole bytes that the bits touch. For 6 bits from bit 5, the last bit is 10, so bytes 0
    // and 1 are covered although the buffer needs to supply only one byte.
    const BYTEARRAYRANGE covering = {first / 8, (first + bits - 1) / 8 - first / 8 + 1};
    if (!rangeWithin(&covering, array->pieces.length()))
        return FAIL(RC_OUT_OF_RANGE);
    RC rc;
    // Bits that begin and end on byte boundaries need nothing from their surroundings, so the
    // bytes are written directly.
    if (first % 8 == 0 && bits % 8 == 0) {
        rc = ByteArrayWrite(array, &covering, buffer);
        if (rc)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    ByteView *view = nullptr;
    rc = ByteViewCreate(&view, array);
    if (rc)
        return FAIL(rc);
    GROW_ARRAY64 merged;
    GrowArrayInit(&merged, 1, nullptr);
    // The covered bytes are read first and the new bits laid over them, so that the bits before
    // and after the range in the edge bytes are written back unchanged.
    rc = ByteViewReadRange(view, &covering, &merged);
    if (!rc)
        rc =
            ArrayWriteBits(static_cast<uint8_t *>(merged.items), merged.count,
                           static_cast<const uint8_t *>(buffer->items), needed, static_cast<unsigned>(first % 8), bits);
    if (!rc)
        rc = ByteArrayStartEditing(array, BYTEARRAY_CHANGE_NUMBER, &covering);
    // merged holds its own bytes by now, so deleting the covered range does not lose the ones to
    // be put back.
    if (!rc)
        rc = ByteArrayDeleteRange(array, &covering);
    if (!rc)
        rc = ByteArrayInsertBytes(array, covering.pos, merged.items, merged.count);
    if (!rc)
        rc = ByteArrayEndEditing(array);
    GrowArrayEmpty(&merged);
    if (ByteViewDestroy(view))
        REPORT_DESTROY("ByteView", "ByteViewDestroy");
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

template <typename T, typename Encode>
RC writeNumber(ByteArray *array, const BYTEARRAYRANGE *bitRange, T value, ENDIAN_TYPE order, Encode encode)
{
    if (!array || !bitRange)
        return FAIL(RC_INVALID_PARAMETER);
    // Part of a byte counts as a whole one, so a 12-bit number is encoded in 2 bytes before
    // ByteArrayWriteBits puts its bits in place.
    const uint64_t bytes = bitRange->len / 8 + (bitRange->len % 8 ? 1 : 0);
    uint8_t encoded[8] = {};
    RC rc = encode(encoded, bytes, value, order);
    if (rc)
        return FAIL(rc);
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    // The buffer only borrows the local bytes. It must not be passed to GrowArrayEmpty, as the
    // memory is on the stack.
    buffer.items = encoded;
    buffer.count = buffer.capacity = bytes;
    rc = ByteArrayWriteBits(array, bitRange, &buffer);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC ByteArrayWriteSignedInt(ByteArray *array, const BYTEARRAYRANGE *bitRange, int64_t value, ENDIAN_TYPE order)
{
    // The signed and unsigned forms differ only in the encoder and the type of the value; the bit
    // range is treated the same way.
    return writeNumber(array, bitRange, value, order, QueryDataFromSignedInt);
}

RC ByteArrayWriteUnsignedInt(ByteArray *array, const BYTEARRAYRANGE *bitRange, uint64_t value, ENDIAN_TYPE order)
{
    return writeNumber(array, bitRange, value, order, QueryDataFromUnsignedInt);
}

RC ByteArrayWriteToGio(ByteArray *array, Gio *stream)
{
    if (!array || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    for (uint64_t i = 0; i < array->pieces.count(); ++i) {
        const BytePiece &piece = array->pieces.at(i);
        if (piece.length == 0)
            continue;
        // The range is in the storage's own positions, not the array's. Pieces are written in
        // array order, so a failure partway leaves the bytes of the earlier pieces in the stream.
        const BYTEARRAYRANGE range = {piece.offset, piece.length};
        RC rc = ByteStorageWriteRange(piece.storage, &range, stream);
        if (rc)
            return FAIL(rc);
    }
    return 0;
}
