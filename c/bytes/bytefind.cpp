// Forward search of byte views: text and number patterns, masks and runs of
// string characters, window by window.
#include "bytesearch.h"
#include "byteviewimpl.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Calls the progress callback where the percentage of the array passed
// rises, and only there: offsets below next() need no check at all.
class Progress {
public:
    Progress(const FIND_PARAMS *params, uint64_t arrayLength) : params_(params), length_(arrayLength) { advance(); }

    // The first array position whose percentage is above the last reported.
    uint64_t next() const { return next_; }

    // Reports the percentage at pos; a failing callback is returned.
    RC report(uint64_t pos, bool *cancel)
    {
        const uint64_t percent = static_cast<uint64_t>(static_cast<unsigned __int128>(pos) * 100 / length_);
        last_ = percent;
        advance();
        RC rc = params_->progress(params_->progressContext, static_cast<double>(percent), cancel);
        if (rc)
            return FAIL(rc);
        return 0;
    }

private:
    void advance()
    {
        if (!params_->progress || length_ == 0 || last_ >= 100) {
            next_ = UINT64_MAX;
            return;
        }
        const unsigned __int128 need = static_cast<unsigned __int128>(last_ + 1) * length_;
        next_ = static_cast<uint64_t>((need + 99) / 100);
    }

    const FIND_PARAMS *params_;
    uint64_t length_;
    uint64_t last_ = 0;
    uint64_t next_ = UINT64_MAX;
};

// The first offset in [from, to) at which the pattern matches; `to` when none.
// The window holds at least to - 1 + m bytes.
uint64_t scanPattern(const FIND_PARAMS *params, const BytePatternSearch &search, const uint8_t *window, uint64_t from,
                     uint64_t to)
{
    const uint8_t *pattern = static_cast<const uint8_t *>(params->pattern.items);
    const uint64_t m = params->pattern.count;
    if (from >= to)
        return to;
    if (params->type == FIND_TYPE_TEXT || params->type == FIND_TYPE_NUMBER) {
        const uint8_t *hit = search.find(window + from, to - 1 - from + m);
        return hit ? static_cast<uint64_t>(hit - window) : to;
    }
    // Mask: every pattern bit set in the data.  Filter on the pattern byte
    // with the most bits, then check the whole pattern.
    uint64_t key = 0;
    int keyBits = -1;
    for (uint64_t k = 0; k < m; ++k) {
        const int bits = __builtin_popcount(pattern[k]);
        if (bits > keyBits) {
            keyBits = bits;
            key = k;
        }
    }
    const uint8_t keyByte = pattern[key];
    for (uint64_t i = from; i < to; ++i) {
        if ((window[i + key] & keyByte) != keyByte)
            continue;
        uint64_t k = 0;
        while (k < m && (window[i + k] & pattern[k]) == pattern[k])
            ++k;
        if (k == m)
            return i;
    }
    return to;
}

bool isPatternHit(const FIND_PARAMS *params, const uint8_t *at)
{
    const uint8_t *pattern = static_cast<const uint8_t *>(params->pattern.items);
    const uint64_t m = params->pattern.count;
    if (params->type != FIND_TYPE_MASK)
        return std::memcmp(at, pattern, m) == 0;
    for (uint64_t k = 0; k < m; ++k)
        if ((at[k] & pattern[k]) != pattern[k])
            return false;
    return true;
}

// The window that starts at pos: what the cache already holds from pos on
// (when that is at least `least` bytes), else the window size and least - 1
// bytes more, so that a pattern of `least` bytes can start at every offset of
// the window size, however short the window is set and however long the
// pattern is.
uint64_t windowLength(ByteView *view, uint64_t pos, uint64_t end, uint64_t least)
{
    if (ByteViewCacheCovers(view, pos, least))
        return std::min(view->cached.pos + view->cached.len, end) - pos;
    return std::min(end - pos, view->windowSize + (least - 1));
}

RC findPattern(ByteView *view, const FIND_PARAMS *params, uint64_t end, BYTEARRAYRANGE *hit, bool *found)
{
    const uint64_t m = params->pattern.count;
    const BytePatternSearch search(static_cast<const uint8_t *>(params->pattern.items), m);
    Progress progress(params, view->array->pieces.length());
    uint64_t w = params->start;
    while (w < end) {
        const uint64_t length = windowLength(view, w, end, m);
        if (length < m)
            break;
        const uint8_t *window = nullptr;
        const BYTEARRAYRANGE range = {w, length};
        RC rc = ByteViewAccess(view, &range, &window);
        if (rc)
            return FAIL(rc);
        const uint64_t limit = length - m + 1; // offsets 0 .. limit - 1
        uint64_t i = 0;
        while (i < limit) {
            const uint64_t mark = progress.next() > w ? progress.next() - w : 0;
            const uint64_t segmentEnd = std::min(limit, mark);
            const uint64_t at = scanPattern(params, search, window, i, segmentEnd);
            if (at < segmentEnd) {
                *hit = BYTEARRAYRANGE{w + at, m};
                *found = true;
                return 0;
            }
            i = segmentEnd;
            if (i >= limit)
                break;
            if (isPatternHit(params, window + i)) {
                *hit = BYTEARRAYRANGE{w + i, m};
                *found = true;
                return 0;
            }
            bool cancel = false;
            rc = progress.report(w + i, &cancel);
            if (rc)
                return FAIL(rc);
            if (cancel)
                return 0;
            ++i;
        }
        w += limit;
    }
    return 0;
}

// Flags of 64 bytes (bit k: whether p[k] is a string character), from a
// table holding 0x80 for a character and 0 otherwise.  No branches, so
// random data costs no mispredictions; the lookups are independent.
uint64_t characterMask(const uint8_t *table, const uint8_t *p)
{
    alignas(16) uint8_t flags[64];
    for (int k = 0; k < 64; ++k)
        flags[k] = table[p[k]];
#if defined(__SSE2__)
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(flags + 16 * k));
        mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k)
        mask |= static_cast<uint64_t>(flags[k] >> 7) << k;
    return mask;
#endif
}

// The first offset in [from, limit) at which m string characters follow
// each other, or limit; the window holds limit - 1 + m bytes.  Bytes before
// that offset belong to runs shorter than m, which are never hits, so a scan
// without an open run may skip them.
uint64_t nextLongRun(const uint8_t *table, const uint8_t *window, uint64_t from, uint64_t limit, uint64_t m)
{
    if (from >= limit)
        return limit;
    const uint64_t readable = limit - 1 + m;
    uint64_t j = from;
    if (m <= 64 && j + 128 <= readable) {
        uint64_t low = characterMask(table, window + j);
        while (j + 128 <= readable) {
            const uint64_t high = characterMask(table, window + j + 64);
            const unsigned __int128 chars = (static_cast<unsigned __int128>(high) << 64) | low;
            // Bit k of starts: bytes k .. k + m - 1 are all characters
            // (runs of len doubled, then the rest).
            unsigned __int128 starts = chars;
            uint64_t len = 1;
            while (2 * len <= m) {
                starts &= starts >> len;
                len *= 2;
            }
            if (len < m)
                starts &= starts >> (m - len);
            const uint64_t first = static_cast<uint64_t>(starts);
            if (first) {
                const uint64_t at = j + static_cast<uint64_t>(__builtin_ctzll(first));
                return at < limit ? at : limit;
            }
            j += 64;
            low = high;
        }
    }
    uint64_t count = 0;
    for (uint64_t k = j; k < readable; ++k) {
        count = table[window[k]] ? count + 1 : 0;
        if (count == m)
            return std::min(k + 1 - m, limit);
    }
    return limit;
}

struct Run {
    bool open = false;
    uint64_t pos = 0;
    uint64_t length = 0;
};

bool runIsHit(const FIND_PARAMS *params, const Run &run)
{
    return run.open &&
           (run.length == params->minimumLength || (params->atLeast && run.length >= params->minimumLength));
}

RC findStrings(ByteView *view, const FIND_PARAMS *params, uint64_t end, BYTEARRAYRANGE *hit, bool *found)
{
    const bool *table = params->characterTable;
    const uint64_t m = params->minimumLength;
    uint8_t marks[256];
    for (int b = 0; b < 256; ++b)
        marks[b] = table[b] ? 0x80 : 0;
    Progress progress(params, view->array->pieces.length());
    Run run;
    uint64_t w = params->start;
    auto judge = [&]() {
        if (runIsHit(params, run)) {
            *hit = BYTEARRAYRANGE{run.pos, run.length};
            *found = true;
        }
    };
    // Visits one byte; true when it closes a run that is a hit.
    auto visit = [&](uint8_t byte, uint64_t pos) {
        if (table[byte]) {
            if (run.open) {
                ++run.length;
            } else {
                run = Run{true, pos, 1};
            }
            return false;
        }
        if (!run.open)
            return false;
        if (runIsHit(params, run)) {
            judge();
            return true;
        }
        run.open = false;
        return false;
    };
    // Windows follow each other without overlap: a run still open at a
    // window's end goes on in the next one and is judged at its true end.
    while (w < end) {
        const uint64_t length = windowLength(view, w, end, 1);
        const uint8_t *window = nullptr;
        const BYTEARRAYRANGE range = {w, length};
        RC rc = ByteViewAccess(view, &range, &window);
        if (rc)
            return FAIL(rc);
        uint64_t i = 0;
        while (i < length) {
            const uint64_t mark = progress.next() > w ? progress.next() - w : 0;
            const uint64_t segmentEnd = std::min(length, mark);
            // Outside a run, only where m characters follow each other can
            // a hit begin; runs that end before the window's last m - 1
            // bytes are found here, the others byte by byte.
            const uint64_t skipLimit = length >= m ? std::min(segmentEnd, length - m + 1) : 0;
            for (; i < segmentEnd; ++i) {
                if (!run.open) {
                    i = std::max(i, nextLongRun(marks, window, i, skipLimit, m));
                    if (i >= segmentEnd)
                        break;
                }
                if (visit(window[i], w + i))
                    return 0;
            }
            if (i >= length)
                break;
            if (visit(window[i], w + i))
                return 0;
            bool cancel = false;
            rc = progress.report(w + i, &cancel);
            if (rc)
                return FAIL(rc);
            if (cancel) {
                judge();
                return 0;
            }
            ++i;
        }
        w += length;
    }
    judge();
    return 0;
}

} // namespace

RC FindParamsInit(FIND_PARAMS *params)
{
    if (!params)
        return FAIL(RC_INVALID_PARAMETER);
    std::memset(static_cast<void *>(params), 0, sizeof *params);
    GrowArrayInit(&params->pattern, 1, nullptr);
    return 0;
}

RC FindParamsRelease(FIND_PARAMS *params)
{
    if (!params)
        return FAIL(RC_INVALID_PARAMETER);
    GrowArrayEmpty(&params->pattern);
    return 0;
}

RC ByteViewFind(ByteView *view, const FIND_PARAMS *params, BYTEARRAYRANGE *hit, bool *found)
{
    if (!params || !hit || !found)
        return FAIL(RC_INVALID_PARAMETER);
    *found = false;
    const bool patternType =
        params->type == FIND_TYPE_TEXT || params->type == FIND_TYPE_NUMBER || params->type == FIND_TYPE_MASK;
    const uint64_t m = params->type == FIND_TYPE_STRINGS ? params->minimumLength : params->pattern.count;
    if (m == 0)
        return 0;
    if (!view || !view->array)
        return FAIL(RC_INVALID_PARAMETER);
    if (patternType && !params->pattern.items)
        return FAIL(RC_INVALID_PARAMETER);
    const uint64_t arrayLength = view->array->pieces.length();
    if ((params->length > arrayLength || params->start > arrayLength - params->length))
        return FAIL(RC_OUT_OF_RANGE);
    const uint64_t end = params->start + params->length;
    RC rc = 0;
    if (patternType)
        rc = findPattern(view, params, end, hit, found);
    else if (params->type == FIND_TYPE_STRINGS)
        rc = findStrings(view, params, end, hit, found);
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
