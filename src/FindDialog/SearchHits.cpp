#include "FindDialog/SearchHits.h"

#include "rc.h"

namespace SearchHits {

RC follow(HSORTCOL hits, const Edit &edit, uint32_t *first, uint32_t *count)
{
    *first = 0;
    *count = 0;
    if (!hits || edit.range.len == 0)
        return RC_SUCCESS;
    const uint64_t at = edit.range.pos;
    const uint64_t end = at + edit.range.len;
    uint32_t total = 0;
    uint32_t index = 0;
    bool found = false;
    RC rc = SortcolQueryCount(hits, &total);
    if (!rc)
        rc = SortcolQueryByKey(hits, &at, nullptr, &index, &found);
    auto hitAt = [hits](uint32_t i, BYTEARRAYRANGE **hit) {
        void *value = nullptr;
        RC got = SortcolQueryByIndex(hits, i, &value);
        *hit = static_cast<BYTEARRAYRANGE *>(value);
        return got;
    };
    // Hits that start before the edit and reach into it.
    uint32_t changed = index;
    while (!rc && changed > 0) {
        BYTEARRAYRANGE *hit = nullptr;
        rc = hitAt(changed - 1, &hit);
        if (rc || hit->pos + hit->len <= at)
            break;
        --changed;
    }
    // A deletion also takes the hits that start inside it; an insertion at a
    // hit's start moves the hit whole.
    uint32_t moved = index;
    while (!rc && !edit.insertion && moved < total) {
        BYTEARRAYRANGE *hit = nullptr;
        rc = hitAt(moved, &hit);
        if (rc || hit->pos >= end)
            break;
        ++moved;
    }
    for (uint32_t i = moved; !rc && i < total; ++i) {
        BYTEARRAYRANGE *hit = nullptr;
        rc = hitAt(i, &hit);
        if (!rc)
            hit->pos = edit.insertion ? hit->pos + edit.range.len : hit->pos - edit.range.len;
    }
    if (rc)
        return FAIL(rc);
    *first = changed;
    *count = moved - changed;
    return RC_SUCCESS;
}

} // namespace SearchHits
