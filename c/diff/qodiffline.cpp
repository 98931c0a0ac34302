// DiffLineMap: display rows over the entries of a Diff.  A comparison of
// large files has tens of millions of rows, so no record is kept per row:
// each entry in which rows start keeps one segment (its first row, the
// offset of that row in the entry, how many rows start in it and the
// positions at the entry's start), and a row is found by binary search over
// the segments' first rows.
#include "qodiffline.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

namespace {

struct Segment {
    uint64_t firstRow;
    int32_t entry;
    uint64_t firstOffset;   // display columns of the entry before its first row here
    uint64_t rowCount;      // rows that start in this entry, one width apart
    uint64_t reference;     // reference position at the entry's start
    uint64_t candidate;     // candidate position at the entry's start
    uint64_t referenceSize; // the entry's bytes on each side
    uint64_t candidateSize;
};

} // namespace

struct _DiffLineMap {
    std::atomic<int32_t> refCount{1};
    int32_t width = 0;
    Diff *diff = nullptr;
    std::vector<Segment> segments;
    uint64_t lineCount = 0;
    std::vector<std::pair<FNDIFFLINEMAPCHANGE, void *>> listeners;
};

namespace {

RC Tell(DiffLineMap *map, int code)
{
    const auto listeners = map->listeners;
    for (const auto &listener : listeners) {
        RC rc = listener.first(map, listener.second, code);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

void Empty(DiffLineMap *map)
{
    std::vector<Segment>().swap(map->segments);
    map->lineCount = 0;
}

RC EntrySizes(Diff *diff, int32_t index, uint64_t *reference, uint64_t *candidate)
{
    DiffEntry *entry = nullptr;
    RC rc = DiffQueryEntryByIndex(diff, index, &entry);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQuerySideLength(entry, 0, reference);
    if (rc == RC_SUCCESS)
        rc = DiffEntryQuerySideLength(entry, 1, candidate);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *reference /= 8;
    *candidate /= 8;
    return RC_SUCCESS;
}

// Lays the rows out again.  A failure (an entry that cannot be read, no
// memory for the segments) leaves the map with no rows and is returned: a
// map never shows part of a comparison as if it were the whole.
RC Rebuild(DiffLineMap *map)
{
    Empty(map);
    const uint64_t width = map->width > 0 ? static_cast<uint64_t>(map->width) : 0;
    int32_t count = 0;
    if (width == 0 || !map->diff)
        return RC_SUCCESS;
    RC rc = DiffQueryEntryCount(map->diff, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (count < 1)
        return RC_SUCCESS;

    uint64_t r = 0, c = 0;
    try {
        rc = EntrySizes(map->diff, 0, &r, &c);
        if (rc == RC_SUCCESS) {
            // Row 0 starts at the first entry whatever its length.
            map->segments.push_back({0, 0, 0, 1, 0, 0, r, c});
            map->lineCount = 1;
        }
        uint64_t used = 0, reference = 0, candidate = 0;
        for (int32_t i = 0; i < count && rc == RC_SUCCESS; i++) {
            if ((rc = EntrySizes(map->diff, i, &r, &c)) != RC_SUCCESS)
                break;
            const uint64_t d = std::max(r, c);
            const uint64_t space = width - used;
            if (d > space) {
                // Rows start at the offsets space, space + width, ... below d.
                const uint64_t rows = (d - space + width - 1) / width;
                map->segments.push_back({map->lineCount, i, space, rows, reference, candidate, r, c});
                map->lineCount += rows;
                used = d - (space + (rows - 1) * width);
            } else {
                used += d;
            }
            reference += r;
            candidate += c;
        }
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS) {
        Empty(map);
        TRACE_ERROR("The rows of the comparison could not be laid out");
        return FAIL(rc);
    }
    rc = Tell(map, DIFF_LINE_MAP_CHANGE_LINE_COUNT);
    if (rc == RC_SUCCESS)
        rc = Tell(map, DIFF_LINE_MAP_CHANGE_COMPLETE);
    return rc;
}

} // namespace

RC DiffLineMapCreate(DiffLineMap **map, Diff *diff)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    DiffLineMap *created = new (std::nothrow) DiffLineMap;
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    if (diff) {
        RC rc = DiffCreateReference(&created->diff, diff);
        if (rc == RC_SUCCESS) {
            rc = DiffAddListener(diff, DiffLineMapDiffChanged, created);
            if (rc != RC_SUCCESS)
                DiffDestroy(diff);
        }
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            delete created;
            return rc;
        }
    }
    *map = created;
    return RC_SUCCESS;
}

RC DiffLineMapCreateReference(DiffLineMap **out, DiffLineMap *map)
{
    if (!out || !map)
        return FAIL(RC_INVALID_PARAMETER);
    map->refCount.fetch_add(1);
    *out = map;
    return RC_SUCCESS;
}

RC DiffLineMapDestroy(DiffLineMap *map)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    if (map->refCount.fetch_sub(1) > 1)
        return RC_SUCCESS;
    map->listeners.clear();
    if (map->diff) {
        RC rc = DiffRemoveListener(map->diff, DiffLineMapDiffChanged, map);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            map->refCount.store(1);
            return rc;
        }
        if (DiffDestroy(map->diff) != RC_SUCCESS)
            REPORT_DESTROY("Diff", "DiffLineMapDestroy");
    }
    delete map;
    return RC_SUCCESS;
}

RC DiffLineMapSetWidth(DiffLineMap *map, int32_t width)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    if (width == map->width)
        return RC_SUCCESS;
    map->width = width;
    RC rc = Tell(map, DIFF_LINE_MAP_CHANGE_WIDTH);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = Rebuild(map);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC DiffLineMapLayOut(DiffLineMap *map, int32_t width)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    map->width = width;
    RC rc = Rebuild(map);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC DiffLineMapQueryWidth(DiffLineMap *map, int32_t *width)
{
    if (!map || !width)
        return FAIL(RC_INVALID_PARAMETER);
    *width = map->width;
    return RC_SUCCESS;
}

RC DiffLineMapQueryLineCount(DiffLineMap *map, uint64_t *count)
{
    if (!map || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = map->lineCount;
    return RC_SUCCESS;
}

RC DiffLineMapQueryLine(DiffLineMap *map, uint64_t row, int side, uint64_t *position, int32_t *entryIndex,
                        uint64_t *offsetInEntry)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    if (row >= map->lineCount)
        return FAIL(RC_OUT_OF_RANGE);
    // The last segment whose first row is not above the row.
    const auto it = std::upper_bound(map->segments.begin(), map->segments.end(), row,
                                     [](uint64_t r, const Segment &s) { return r < s.firstRow; });
    const Segment &segment = *(it - 1);
    const uint64_t offset = segment.firstOffset + (row - segment.firstRow) * static_cast<uint64_t>(map->width);
    if (position) {
        *position = side == 1 ? segment.candidate + std::min(segment.candidateSize, offset)
                              : segment.reference + std::min(segment.referenceSize, offset);
    }
    if (entryIndex)
        *entryIndex = segment.entry;
    if (offsetInEntry)
        *offsetInEntry = offset;
    return RC_SUCCESS;
}

RC DiffLineMapQueryDiff(DiffLineMap *map, Diff **diff)
{
    if (!map || !diff)
        return FAIL(RC_INVALID_PARAMETER);
    *diff = map->diff;
    return RC_SUCCESS;
}

RC DiffLineMapAddListener(DiffLineMap *map, FNDIFFLINEMAPCHANGE callback, void *context)
{
    if (!map || !callback)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        map->listeners.emplace_back(callback, context);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC DiffLineMapRemoveListener(DiffLineMap *map, FNDIFFLINEMAPCHANGE callback, void *context)
{
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    for (auto it = map->listeners.begin(); it != map->listeners.end(); ++it) {
        if (it->first == callback && it->second == context) {
            map->listeners.erase(it);
            break;
        }
    }
    return RC_SUCCESS;
}

RC DiffLineMapDiffChanged(Diff *, void *context, int code)
{
    auto *map = static_cast<DiffLineMap *>(context);
    if (!map)
        return FAIL(RC_INVALID_PARAMETER);
    if (code == DIFF_CHANGE_ENTRIES_REMOVED) {
        Empty(map);
        return RC_SUCCESS;
    }
    if (code == DIFF_CHANGE_COMPUTATION_FINISHED)
        return DiffLineMapLayOut(map, map->width);
    return RC_SUCCESS;
}
