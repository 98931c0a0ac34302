// Byte views: cached read windows onto byte arrays.
#include "byteviewimpl.h"

#include "arraybits.h"
#include "gio.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

bool rangeWithin(uint64_t pos, uint64_t len, uint64_t size) { return !(len > size || pos > size - len); }

// The piece containing pos (which lies inside the array).
uint64_t findPiece(ByteView *view, uint64_t pos, uint64_t *start)
{
    ByteArray *array = view->array;
    if (view->pieceValid && view->pieceStamp == array->changeCounter && pos >= view->pieceStart &&
        pos - view->pieceStart < view->pieceLength) {
        *start = view->pieceStart;
        return view->pieceIndex;
    }
    const BytePiece *found = nullptr;
    const uint64_t index = array->pieces.locate(pos, start, &found);
    const BytePiece &piece = *found;
    view->pieceValid = true;
    view->pieceStamp = array->changeCounter;
    view->pieceIndex = index;
    view->pieceStart = *start;
    view->pieceLength = piece.length;
    view->pieceBytes = nullptr;
    const BYTEARRAYRANGE whole = {piece.offset, piece.length};
    if (piece.storageType == BYTE_STORAGE_MEMORY && piece.length &&
        ByteStorageAccessUnlocked(piece.storage, &whole, &view->pieceBytes) != 0)
        view->pieceBytes = nullptr;
    return index;
}

// Appends [pos, pos + len) of the array to the buffer, piece by piece, from
// the piece at index (which begins at start).
RC gather(ByteView *view, uint64_t pos, uint64_t len, uint64_t index, uint64_t start, GROW_ARRAY64 *buffer)
{
    const PieceTree &pieces = view->array->pieces;
    uint64_t skip = pos - start, remaining = len;
    RC rc = GrowArrayReserve(buffer, buffer->count + len);
    if (rc)
        return FAIL(rc);
    while (remaining) {
        if (index >= pieces.count())
            return FAIL(RC_INCONSISTENT_STATE);
        const BytePiece &piece = pieces.at(index);
        const uint64_t part = std::min(piece.length - skip, remaining);
        if (part) {
            const BYTEARRAYRANGE range = {piece.offset + skip, part};
            const uint8_t *direct = nullptr;
            // Memory bytes never change: they need neither the lock nor a
            // file position.
            if (piece.storageType == BYTE_STORAGE_MEMORY &&
                ByteStorageAccessUnlocked(piece.storage, &range, &direct) == 0) {
                std::memcpy(static_cast<uint8_t *>(buffer->items) + buffer->count, direct, part);
                buffer->count += part;
            } else {
                rc = ByteStorageCopyRange(piece.storage, &range, buffer);
                if (rc)
                    return FAIL(rc);
            }
        }
        remaining -= part;
        skip = 0;
        ++index;
    }
    return 0;
}

// What a read away from the last window fills: a few pages.
constexpr uint64_t BYTEVIEW_JUMP_READ = 4096;

// The window of the piece at index (beginning at start) for a read at pos:
// the whole piece when it is a memory piece, else the part of it that the
// cache holds, when the cache holds pos.
void setWindow(ByteView *view, uint64_t pos, uint64_t start)
{
    BYTEVIEW_WINDOW &w = view->window;
    w.bytes = nullptr;
    w.counter = &view->array->changeCounter;
    w.stamp = view->array->changeCounter;
    if (view->pieceBytes) {
        w.bytes = view->pieceBytes;
        w.pos = start;
        w.len = view->pieceLength;
        return;
    }
    const GROW_ARRAY64 *cache = &view->cache;
    const BYTEARRAYRANGE *cached = &view->cached;
    if (!ByteViewCacheCovers(view, pos, 1)) {
        if (!ByteViewJumpCovers(view, pos, 1))
            return;
        cache = &view->jump;
        cached = &view->jumped;
    }
    const uint64_t first = std::max(start, cached->pos);
    const uint64_t end = std::min(start + view->pieceLength, cached->pos + cached->len);
    w.bytes = static_cast<const uint8_t *>(cache->items) + (first - cached->pos);
    w.pos = first;
    w.len = end - first;
}

// A pointer to [pos, pos + len) without copying, when one piece of memory
// or the cache holds it; null otherwise.  *index and *start tell the piece.
const uint8_t *directPointer(ByteView *view, uint64_t pos, uint64_t len, uint64_t *index, uint64_t *start)
{
    *index = findPiece(view, pos, start);
    if (view->pieceBytes && len <= view->pieceLength - (pos - *start))
        return view->pieceBytes + (pos - *start);
    if (ByteViewCacheCovers(view, pos, len)) {
        view->jumpNewer = false;
        return static_cast<const uint8_t *>(view->cache.items) + (pos - view->cached.pos);
    }
    if (ByteViewJumpCovers(view, pos, len)) {
        view->jumpNewer = true;
        return static_cast<const uint8_t *>(view->jump.items) + (pos - view->jumped.pos);
    }
    return nullptr;
}

} // namespace

RC ByteViewCreate(ByteView **view, ByteArray *array)
{
    if (!view || !array)
        return FAIL(RC_INVALID_PARAMETER);
    ByteView *v = new (std::nothrow) ByteView;
    if (!v)
        return FAIL(RC_OUT_OF_MEMORY);
    GrowArrayInit(&v->cache, 1, nullptr);
    GrowArrayInit(&v->jump, 1, nullptr);
    GrowArrayInit(&v->bits, 1, nullptr);
    ByteArrayCreateReference(&v->array, array);
    *view = v;
    return 0;
}

RC ByteViewCreateReference(ByteView **out, ByteView *view)
{
    if (!out || !view)
        return FAIL(RC_INVALID_PARAMETER);
    view->refCount.fetch_add(1, std::memory_order_relaxed);
    *out = view;
    return 0;
}

RC ByteViewDestroy(ByteView *view)
{
    if (!view)
        return FAIL(RC_INVALID_PARAMETER);
    if (view->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return 0;
    if (view->array) {
        RC rc = ByteArrayDestroy(view->array);
        if (rc) {
            REPORT_DESTROY("ByteView", "ByteArrayDestroy");
            return rc;
        }
        view->array = nullptr;
    }
    GrowArrayEmpty(&view->cache);
    GrowArrayEmpty(&view->jump);
    GrowArrayEmpty(&view->bits);
    delete view;
    return 0;
}

RC ByteViewQueryByteArray(ByteView *view, ByteArray **array)
{
    if (!view || !array)
        return RC_INVALID_PARAMETER;
    *array = view->array;
    return 0;
}

RC ByteViewQueryLength(ByteView *view, BYTEARRAYLENGTH *length)
{
    if (!view || !length)
        return RC_INVALID_PARAMETER;
    if (!view->array)
        return FAIL(RC_INVALID_PARAMETER);
    *length = view->array->pieces.length();
    return 0;
}

RC ByteViewSetWindowSize(ByteView *view, uint64_t bytes)
{
    if (!view || bytes == 0 || bytes > BYTEVIEW_MAXIMUM_WINDOW)
        return FAIL(RC_INVALID_PARAMETER);
    view->windowSize = bytes;
    return 0;
}

RC ByteViewSetReadAhead(ByteView *view, uint64_t bytes)
{
    if (!view)
        return FAIL(RC_INVALID_PARAMETER);
    view->readAhead = bytes;
    return 0;
}

RC ByteViewAccessUncached(ByteView *view, const BYTEARRAYRANGE *range, const uint8_t **pointer)
{
    if (!view || !range || !pointer || !view->array)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t pos = range->pos, len = range->len;
    const uint64_t length = view->array->pieces.length();
    if (!rangeWithin(pos, len, length))
        return FAIL(RC_OUT_OF_RANGE);
    if (len == 0)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t index = 0, start = 0;
    if (const uint8_t *direct = directPointer(view, pos, len, &index, &start)) {
        setWindow(view, pos, start);
        *pointer = direct;
        return 0;
    }
    // Read ahead, so that reading a file element by element costs a few
    // large reads and not one per element.  The view keeps two windows: a
    // read that goes on from one refills that one in full; a jump away from
    // both (an offset followed, a look-up) reads a page's worth into the one
    // used less recently.  A table of offsets to scattered targets thus costs
    // one small read per target and keeps the table's window.
    const uint64_t ahead = view->readAhead;
    // reading goes on from a window when it starts in it or just behind it
    const auto near = [pos](const BYTEARRAYRANGE &r) {
        return r.len > 0 && pos >= r.pos && pos - r.pos <= r.len + BYTEVIEW_JUMP_READ;
    };
    bool useJump = false, small = false;
    if (near(view->cached)) {
        useJump = false;
    } else if (near(view->jumped)) {
        useJump = true;
    } else if (view->cached.len > 0) {
        useJump = !view->jumpNewer;
        small = true;
    }
    view->jumpNewer = useJump;
    GROW_ARRAY64 *cache = useJump ? &view->jump : &view->cache;
    BYTEARRAYRANGE *cached = useJump ? &view->jumped : &view->cached;
    bool *valid = useJump ? &view->jumpValid : &view->cacheValid;
    uint64_t *stamp = useJump ? &view->jumpStamp : &view->stamp;
    const uint64_t fill = std::max(len, std::min(small ? std::min(ahead, BYTEVIEW_JUMP_READ) : ahead, length - pos));
    *valid = false;
    view->window.bytes = nullptr;
    cache->count = 0;
    uint64_t got = fill;
    RC rc = gather(view, pos, fill, index, start, cache);
    // The read ahead is no part of what was asked: a file cut short under
    // the array fails it while the bytes asked for are still there.
    if (rc && fill > len) {
        cache->count = 0;
        got = len;
        rc = gather(view, pos, len, index, start, cache);
    }
    if (rc)
        return FAIL(rc);
    *cached = BYTEARRAYRANGE{pos, got};
    *stamp = view->array->changeCounter;
    *valid = true;
    setWindow(view, pos, start);
    *pointer = static_cast<const uint8_t *>(cache->items);
    return 0;
}

RC ByteViewAccessBits(ByteView *view, const BYTEARRAYRANGE *bitRange, int alignment, const uint8_t **pointer,
                      uint64_t *byteCount)
{
    if (!view || !bitRange || !pointer || !view->array || bitRange->len == 0)
        return FAIL(RC_INVALID_PARAMETER);
    if (alignment != BYTEVIEW_ALIGN_START && alignment != BYTEVIEW_ALIGN_END)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t first = bitRange->pos, bits = bitRange->len;
    if (bits > UINT64_MAX - first)
        return FAIL(RC_OUT_OF_RANGE);
    const uint64_t firstByte = first / 8, lastByte = (first + bits - 1) / 8;
    const uint64_t n = lastByte - firstByte + 1;
    const uint64_t m = bits / 8 + (bits % 8 ? 1 : 0);
    if (lastByte >= view->array->pieces.length())
        return FAIL(RC_OUT_OF_RANGE);
    const BYTEARRAYRANGE covering = {firstByte, n};
    const uint8_t *bytes = nullptr;
    RC rc = ByteViewAccess(view, &covering, &bytes);
    if (rc)
        return FAIL(rc);
    const unsigned rest = static_cast<unsigned>(bits % 8);
    if (alignment == BYTEVIEW_ALIGN_START) {
        if (first % 8 == 0 && rest == 0) {
            *pointer = bytes;
        } else {
            rc = GrowArraySetCount(&view->bits, n);
            if (rc)
                return FAIL(rc);
            uint8_t *out = static_cast<uint8_t *>(view->bits.items);
            rc = ArrayCopyBitShifted(out, n, bytes, n, static_cast<unsigned>(first % 8), ARRAY_SHIFT_LEFT);
            if (rc)
                return FAIL(rc);
            if (rest)
                out[m - 1] = static_cast<uint8_t>(out[m - 1] & (0xFF00u >> rest));
            *pointer = out;
        }
    } else {
        const unsigned end = static_cast<unsigned>((first + bits) % 8);
        if (end == 0 && rest == 0) {
            *pointer = bytes;
        } else {
            rc = GrowArraySetCount(&view->bits, std::max(n, m));
            if (rc)
                return FAIL(rc);
            uint8_t *out = static_cast<uint8_t *>(view->bits.items);
            if (end == 0)
                rc = ArrayCopyBitShifted(out, m, bytes, n, 0, ARRAY_SHIFT_RIGHT);
            else if (n == m)
                rc = ArrayCopyBitShifted(out, m, bytes, n, 8 - end, ARRAY_SHIFT_RIGHT);
            else
                rc = ArrayCopyBitShifted(out, m, bytes, n, end, ARRAY_SHIFT_LEFT);
            if (rc)
                return FAIL(rc);
            if (rest)
                out[0] = static_cast<uint8_t>(out[0] & ((1u << rest) - 1));
            *pointer = out;
        }
    }
    if (byteCount)
        *byteCount = m;
    return 0;
}

RC ByteViewReadRange(ByteView *view, const BYTEARRAYRANGE *range, GROW_ARRAY64 *buffer)
{
    if (!view || !range || !buffer || !view->array)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t pos = range->pos, len = range->len;
    if (!rangeWithin(pos, len, view->array->pieces.length()))
        return FAIL(RC_OUT_OF_RANGE);
    if (len == 0)
        return FAIL(RC_INVALID_PARAMETER);
    uint64_t index = 0, start = 0;
    RC rc;
    if (const uint8_t *direct = directPointer(view, pos, len, &index, &start)) {
        rc = GrowArrayReserve(buffer, len);
        if (rc)
            return FAIL(rc);
        std::memmove(buffer->items, direct, len);
        buffer->count = len;
        return 0;
    }
    // Straight into the caller's buffer: a large range is not copied twice.
    buffer->count = 0;
    rc = gather(view, pos, len, index, start, buffer);
    if (rc)
        return FAIL(rc);
    return 0;
}

RC ByteViewCopyToGio(ByteView *view, const BYTEARRAYRANGE *range, Gio *stream, FNFINDPROGRESS progress, void *context)
{
    if (!view || !stream || (!range && !view->array) || !view->array)
        return FAIL(RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE whole = range ? *range : BYTEARRAYRANGE{0, view->array->pieces.length()};
    if (!rangeWithin(whole.pos, whole.len, view->array->pieces.length()))
        return FAIL(RC_OUT_OF_RANGE);
    auto share = [&](uint64_t done) { return whole.len ? static_cast<double>(done) / whole.len * 100.0 : 100.0; };
    uint64_t done = 0;
    RC rc = 0;
    while (done < whole.len) {
        if (progress) {
            bool cancel = false;
            progress(context, share(done), &cancel);
            if (cancel) {
                rc = RC_CANCELED;
                break;
            }
        }
        const BYTEARRAYRANGE chunk = {whole.pos + done, std::min(whole.len - done, view->windowSize)};
        const uint8_t *bytes = nullptr;
        rc = ByteViewAccess(view, &chunk, &bytes);
        if (!rc)
            rc = GioWrite(stream, bytes, chunk.len);
        if (rc)
            break;
        done += chunk.len;
    }
    if (progress) {
        bool cancel = false;
        progress(context, share(done), &cancel);
    }
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
