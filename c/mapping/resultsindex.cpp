// Results store: the start-bit index and the queries by position and by index.
#include "resultsstore.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace resultsstore {

// ---- start-bit index -------------------------------------------------------

// throws std::bad_alloc
Group *GroupNew(Results *rs)
{
    if (!rs->freeGroups.empty()) {
        Group *group = rs->freeGroups.back();
        rs->freeGroups.pop_back();
        return group;
    }
    void *room = rs->groupBlocks.Take();
    if (!room)
        throw std::bad_alloc();
    return new (room) Group;
}

void GroupFree(Results *rs, Group *group)
{
    group->clear();
    try {
        rs->freeGroups.push_back(group);
    } catch (const std::bad_alloc &) {
        // the group stays in its block and goes with the Results
    }
}

void EntryAdd(Results *rs, PosEntry &entry, Result *r)
{
    if (entry.ref == 0) {
        entry.ref = reinterpret_cast<uintptr_t>(r);
        rs->removedEntries--;
    } else if (IsGroup(entry.ref)) {
        AsGroup(entry.ref)->push_back(r);
    } else {
        Group *group = GroupNew(rs);
        group->push_back(reinterpret_cast<Result *>(entry.ref));
        group->push_back(r);
        entry.ref = TagGroup(group);
    }
}

void OutInsert(Results *rs, Result *r)
{
    auto &sorted = rs->sorted;
    if (sorted.empty() || r->start > sorted.back().start) {
        sorted.push_back({r->start, reinterpret_cast<uintptr_t>(r)});
        return;
    }
    if (r->start == sorted.back().start) {
        EntryAdd(rs, sorted.back(), r);
        return;
    }
    auto it = std::lower_bound(sorted.begin(), sorted.end(), r->start,
                               [](const PosEntry &e, uint64_t s) { return e.start < s; });
    if (it != sorted.end() && it->start == r->start) {
        EntryAdd(rs, *it, r);
        return;
    }
    rs->pending.push_back(r);
}

// Takes a result out of the index: from its entry of the sorted array, or
// else from the results waiting to be merged in.
void OutRemove(Results *rs, Result *r)
{
    auto &sorted = rs->sorted;
    PosEntry *entry = nullptr;
    if (!sorted.empty() && sorted.back().start == r->start) {
        entry = &sorted.back();
    } else {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), r->start,
                                   [](const PosEntry &e, uint64_t s) { return e.start < s; });
        if (it != sorted.end() && it->start == r->start)
            entry = &*it;
    }
    bool found = false;
    if (entry && IsGroup(entry->ref)) {
        Group *group = AsGroup(entry->ref);
        for (uint32_t i = group->size(); i-- > 0;) {
            if ((*group)[i] == r) {
                group->erase(i);
                found = true;
                break;
            }
        }
        if (found && !group->empty())
            return;
        if (found)
            GroupFree(rs, group);
    } else if (entry && entry->ref == reinterpret_cast<uintptr_t>(r)) {
        found = true;
    }
    if (!found) {
        auto &pending = rs->pending;
        for (size_t i = pending.size(); i-- > 0;) {
            if (pending[i] == r) {
                pending.erase(pending.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
        return;
    }
    entry->ref = 0;
    rs->removedEntries++;
    while (!sorted.empty() && sorted.back().ref == 0) {
        sorted.pop_back();
        rs->removedEntries--;
    }
}

// Brings the index into its sorted, compact form before it is queried.
void IndexNormalizeOrThrow(Results *rs)
{
    if (rs->pending.empty() && rs->removedEntries == 0)
        return;
    std::vector<Result *> pending;
    pending.swap(rs->pending);
    std::stable_sort(pending.begin(), pending.end(), [](const Result *a, const Result *b) {
        return a->start != b->start ? a->start < b->start : SeqOf(a) < SeqOf(b);
    });
    blockmemory::MappedArray<PosEntry> merged;
    merged.reserve(rs->sorted.size() + pending.size());
    size_t p = 0;
    auto appendResult = [&merged, rs](Result *r) {
        if (!merged.empty() && merged.back().start == r->start) {
            PosEntry &e = merged.back();
            if (IsGroup(e.ref)) {
                Group *group = AsGroup(e.ref);
                // members stay in the order they arrived
                uint32_t at = group->size();
                while (at > 0 && SeqOf((*group)[at - 1]) > SeqOf(r))
                    at--;
                group->insert(at, r);
            } else {
                Result *old = reinterpret_cast<Result *>(e.ref);
                Group *group = GroupNew(rs);
                group->push_back(SeqOf(old) < SeqOf(r) ? old : r);
                group->push_back(SeqOf(old) < SeqOf(r) ? r : old);
                e.ref = TagGroup(group);
            }
        } else {
            merged.push_back({r->start, reinterpret_cast<uintptr_t>(r)});
        }
    };
    for (const PosEntry &e : rs->sorted) {
        if (e.ref == 0)
            continue;
        while (p < pending.size() && pending[p]->start < e.start)
            appendResult(pending[p++]);
        if (!merged.empty() && merged.back().start == e.start) {
            // pending results of this start arrived before: fold the entry in
            if (IsGroup(e.ref)) {
                Group *group = AsGroup(e.ref);
                for (Result *r : *group)
                    appendResult(r);
                GroupFree(rs, group);
            } else {
                appendResult(reinterpret_cast<Result *>(e.ref));
            }
        } else {
            merged.push_back(e);
        }
        while (p < pending.size() && pending[p]->start == e.start)
            appendResult(pending[p++]);
    }
    while (p < pending.size())
        appendResult(pending[p++]);
    rs->sorted.swap(merged);
    rs->removedEntries = 0;
}

constexpr size_t kSampleStep = 64;

// ---- the main run --------------------------------------------------------------

void IndexInsertElsewhere(Results *rs, Result *r)
{
    rs->indexStale = true;
    uint32_t seq = SeqOf(r);
    bool any = rs->lastMainSeq != kNoSeq;
    if (any && r->start < rs->mainFrom) {
        OutInsert(rs, r);
        return;
    }
    while (rs->windows.size() <= seq / 64)
        rs->windows.push_back({0, 0, 0, 0});
    MainWindow &window = rs->windows[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    window.main |= bit;
    if (!any || r->start != rs->mainLast)
        window.first |= bit;
    rs->lastMainSeq = seq;
    rs->mainFrom = rs->mainLast = r->start;
}

// The main run's result before seq, kNoSeq for none.
uint32_t MainBefore(const Results *rs, uint32_t seq)
{
    size_t w = seq / 64;
    if (w >= rs->windows.size())
        return kNoSeq;
    uint64_t below = rs->windows[w].main & ((uint64_t(1) << (seq % 64)) - 1);
    while (!below) {
        if (w == 0)
            return kNoSeq;
        below = rs->windows[--w].main;
    }
    return static_cast<uint32_t>(w * 64 + 63 - static_cast<size_t>(__builtin_clzll(below)));
}

// Where the main run goes on after its newest record: at its start, or after
// the elements of a compact one, whose last start is the run's last.
void FollowMainEnd(Results *rs)
{
    if (rs->lastMainSeq == kNoSeq) {
        rs->mainFrom = rs->mainLast = 0;
        return;
    }
    const Result *last = At(rs, rs->lastMainSeq);
    uint32_t count = CompactCount(last);
    rs->mainFrom = last->start + (count ? ShapeOf(last).total : 0);
    rs->mainLast = last->start + (count > 1 ? ShapeOf(last).entries[count - 1].offset : 0);
}

void IndexCompacted(Results *rs, Result *r, uint32_t before)
{
    uint32_t seq = SeqOf(r);
    uint32_t count = CompactCount(r);
    MainWindow &window = rs->windows[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    rs->indexStale = true;
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    rs->compactRecords += (count ? 1 : 0) - (before ? 1 : 0);
    rs->extraStarts += (count > 1 ? count - 1 : 0) - (before > 1 ? before - 1 : 0);
    if (count > 1) {
        window.more |= bit;
        // a window's extra only becomes mixed: the records that leave it
        // leave the others as they were
        if (window.extra == 0)
            window.extra = static_cast<uint8_t>(count - 1);
        else if (window.extra != count - 1)
            window.extra = kMixedExtra;
    } else {
        window.more &= ~bit;
    }
    FollowMainEnd(rs);
}

void IndexRemove(Results *rs, Result *r)
{
    rs->indexStale = true;
    uint32_t seq = SeqOf(r);
    uint64_t bit = uint64_t(1) << (seq % 64);
    if (seq / 64 >= rs->windows.size() || !(rs->windows[seq / 64].main & bit)) {
        OutRemove(rs, r);
        return;
    }
    MainWindow &window = rs->windows[seq / 64];
    rs->keysFromWindow = std::min<size_t>(rs->keysFromWindow, seq / 64);
    if (uint32_t count = CompactCount(r)) {
        rs->compactRecords--;
        rs->extraStarts -= count - 1;
    }
    window.main &= ~bit;
    window.first &= ~bit;
    window.more &= ~bit;
    if (rs->lastMainSeq == seq) {
        rs->lastMainSeq = MainBefore(rs, seq);
        FollowMainEnd(rs);
    }
}

// The distinct starts the compact records of window w in mask (a part of its
// more bits) add after their first elements.
uint64_t ExtrasIn(const Results *rs, size_t w, uint8_t extra, uint64_t mask)
{
    if (extra != kMixedExtra)
        return uint64_t(extra) * static_cast<uint64_t>(__builtin_popcountll(mask));
    uint64_t sum = 0;
    for (; mask; mask &= mask - 1)
        sum += CompactCount(At(rs, static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(mask)))) - 1;
    return sum;
}

// The distinct starts the records of a window in mask add.
inline uint64_t StartsIn(const Results *rs, size_t w, uint64_t first, uint64_t more, uint8_t extra, uint64_t mask)
{
    return static_cast<uint64_t>(__builtin_popcountll(first & mask)) + ExtrasIn(rs, w, extra, more & mask);
}

inline uint64_t Below(uint32_t bit) { return (uint64_t(1) << bit) - 1; }

// The first distinct start a record adds: its own, or else its second
// element's.
inline uint64_t KeyStartOf(const Results *rs, uint32_t seq, bool first)
{
    const Result *r = At(rs, seq);
    return first ? r->start : r->start + ShapeOf(r).entries[1].offset;
}

// The floor in a record that adds distinct starts, of which rank come before
// its first: its last start at or before position (which is at or after its
// first start).
MainFloor FloorIn(const Results *rs, uint32_t seq, bool first, uint64_t rank, uint64_t position, const WindowKey *key)
{
    MainFloor floor;
    floor.any = true;
    floor.seq = seq;
    floor.key = key;
    const Result *r = At(rs, seq);
    floor.start = r->start;
    floor.startsBefore = rank;
    uint32_t count = CompactCount(r);
    if (count < 2)
        return floor;
    const auto &entries = ShapeOf(r).entries;
    uint64_t offset = position - r->start;
    // the last element after the first that starts at or before position
    auto after = std::upper_bound(entries.begin() + 1, entries.begin() + count, offset,
                                  [](uint64_t o, const ShapeEntry &e) { return o < e.offset; });
    auto element = static_cast<uint32_t>(after - entries.begin()) - 1;
    if (element == 0)
        return floor;
    floor.sub = element + 1;
    floor.start = r->start + entries[element].offset;
    floor.startsBefore = rank + (first ? 1 : 0) + element - 1;
    return floor;
}

// The same from the keys alone: the bucket's key, the key's marks and at
// most a mark step of records.  position is at or after the first key.
MainFloor FindMainFloorByKeys(const Results *rs, uint64_t position)
{
    const auto &keys = rs->keys;
    // the last key at or before position: the bucket's, or one of the few
    // after it (the next one asked for with it)
    uint64_t bucket = position >> rs->bucketShift;
    size_t k = bucket < rs->buckets.size() ? rs->buckets[bucket] : keys.size() - 1;
    if (k + 1 < keys.size())
        __builtin_prefetch(&keys[k + 1]);
    size_t end = bucket + 1 < rs->buckets.size() ? rs->buckets[bucket + 1] + 1 : keys.size();
    for (int step = 0; step < 2 && k + 1 < end && keys[k + 1].start <= position; step++)
        k++;
    if (k + 1 < end && keys[k + 1].start <= position) // a crowded bucket
        k = static_cast<size_t>(std::upper_bound(keys.begin() + k + 1, keys.begin() + end, position,
                                                 [](uint64_t p, const WindowKey &key) { return p < key.start; }) -
                                keys.begin()) -
            1;
    const WindowKey &key = rs->keys[k];
    uint32_t window = KeyWindow(key);
    uint32_t group = 0;
    for (uint32_t marks = MarksOf(key); group < marks && key.marks[group] <= position;)
        group++;
    // the window's records that add starts come in start order: from the
    // group's first (whose start the key has), the last at or before position
    uint64_t marked = key.first | key.more;
    for (uint32_t skip = group * kMarkStep; skip > 0; skip--)
        marked &= marked - 1;
    uint32_t seq = window * 64 + static_cast<uint32_t>(__builtin_ctzll(marked));
    __builtin_prefetch(At(rs, seq));
    marked &= marked - 1;
    // the group's records, asked for at once rather than one miss after another
    uint32_t seqs[kMarkStep];
    uint32_t count = 0;
    for (uint64_t rest = marked; rest && count < kMarkStep - 1; rest &= rest - 1) {
        seqs[count] = window * 64 + static_cast<uint32_t>(__builtin_ctzll(rest));
        __builtin_prefetch(&At(rs, seqs[count])->start);
        count++;
    }
    for (uint32_t n = 0; n < count; n++) {
        if (KeyStartOf(rs, seqs[n], (key.first >> (seqs[n] % 64)) & 1) > position)
            break;
        seq = seqs[n];
    }
    uint32_t bit = seq % 64;
    uint64_t rank = key.startsBefore + StartsIn(rs, window, key.first, key.more, KeyExtra(key), Below(bit));
    return FloorIn(rs, seq, (key.first >> bit) & 1, rank, position, &key);
}

// The place of the nth (from 0) bit set in bits.
inline uint32_t NthBit(uint64_t bits, uint32_t n)
{
    for (; n > 0; n--)
        bits &= bits - 1;
    return static_cast<uint32_t>(__builtin_ctzll(bits));
}

// The sequence number a position's place between the guides of its bucket
// and the next one suggests.
uint32_t GuessSeq(const Results *rs, uint64_t bucket, uint64_t position)
{
    const Guide &lo = rs->guides[bucket];
    const Guide &hi = rs->guides[bucket + 1];
    if (hi.start <= lo.start || position <= lo.start || hi.seq <= lo.seq)
        return lo.seq;
    double share = static_cast<double>(position - lo.start) / static_cast<double>(hi.start - lo.start);
    double ahead = share * static_cast<double>(hi.seq - lo.seq);
    return ahead >= static_cast<double>(rs->lastFirstSeq - lo.seq) ? rs->lastFirstSeq
                                                                   : lo.seq + static_cast<uint32_t>(ahead);
}

// The distinct starts a record of the main run adds.
uint64_t StartsOfRecord(const Results *rs, uint32_t seq)
{
    const MainWindow &window = rs->windows[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    return ((window.first & bit) ? 1 : 0) + ((window.more & bit) ? CompactCount(At(rs, seq)) - 1 : 0);
}

// The floor found from the guides, or false when the guess is not close
// enough to tell it (too far off, or the floor's records span windows): a
// guess costs one round of reads, the guides, the guessed window's bits and
// rank and a few records around the guess, all asked for at once.
bool GuessMainFloor(const Results *rs, uint64_t position, MainFloor *floor)
{
    if (position >= rs->lastFirstStart) {
        uint32_t seq = rs->lastFirstSeq;
        bool first = (rs->windows[seq / 64].first >> (seq % 64)) & 1;
        *floor = FloorIn(rs, seq, first, rs->mainStarts - StartsOfRecord(rs, seq), position, nullptr);
        return true;
    }
    uint64_t bucket = position >> rs->guideShift;
    if (bucket + 1 >= rs->guides.size() || rs->guides[bucket].slack > kMostSlack)
        return false;
    uint32_t slack = rs->guides[bucket].slack;
    uint32_t guess = GuessSeq(rs, bucket, position);
    size_t w = guess / 64;
    const auto &windows = rs->windows;
    __builtin_prefetch(&windows[w]);
    __builtin_prefetch(&rs->windowRanks[w]);
    uint64_t from = guess > slack ? guess - slack - 1 : 0;
    uint64_t to = std::min<uint64_t>(uint64_t(guess) + slack + 3, rs->slotEnd - 1);
    for (uint64_t seq = from; seq <= to; seq++)
        __builtin_prefetch(&At(rs, static_cast<uint32_t>(seq))->start);
    // the records that add starts of windows w and w + 1, as one span of 128
    bool second = w + 1 < windows.size();
    uint64_t marked[2] = {windows[w].first | windows[w].more, second ? windows[w + 1].first | windows[w + 1].more : 0};
    auto below = [&marked](uint32_t i) -> int { // the last marked bit under i, -1 for none
        uint64_t low = i >= 64 ? marked[1] & Below(i - 64) : marked[0] & Below(i);
        if (low)
            return static_cast<int>((i >= 64 ? 127 : 63) - __builtin_clzll(low));
        if (i >= 64 && marked[0])
            return 63 - __builtin_clzll(marked[0]);
        return -1;
    };
    auto above = [&marked](uint32_t i) -> int { // the first marked bit over i, -1 for none
        uint64_t high = i >= 64 ? (i == 127 ? 0 : marked[1] & ~((uint64_t(2) << (i - 64)) - 1))
                                : (i == 63 ? 0 : marked[0] & ~((uint64_t(2) << i) - 1));
        if (high)
            return static_cast<int>((i >= 64 ? 64 : 0) + __builtin_ctzll(high));
        if (i < 64 && marked[1])
            return 64 + __builtin_ctzll(marked[1]);
        return -1;
    };
    auto isFirst = [&](int at) { return (windows[w + (at >= 64 ? 1 : 0)].first >> (at % 64)) & 1; };
    uint32_t g = guess % 64;
    int at = (marked[0] >> g) & 1 ? static_cast<int>(g) : below(g);
    for (uint32_t step = 0; at >= 0 && step < slack + 4; step++) {
        uint32_t seq = static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(at);
        if (KeyStartOf(rs, seq, isFirst(at)) > position) {
            at = below(static_cast<uint32_t>(at));
            continue;
        }
        int next = above(static_cast<uint32_t>(at));
        if (next < 0 && seq != rs->lastFirstSeq)
            return false; // the next start lies beyond the two windows
        if (next >= 0 &&
            KeyStartOf(rs, static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(next), isFirst(next)) <= position) {
            at = next;
            continue;
        }
        size_t mine = w + (at >= 64 ? 1 : 0);
        const MainWindow &window = windows[mine];
        uint64_t rank = rs->windowRanks[mine] + StartsIn(rs, mine, window.first, window.more, window.extra,
                                                         Below(static_cast<uint32_t>(at % 64)));
        *floor = FloorIn(rs, seq, isFirst(at), rank, position, nullptr);
        return true;
    }
    return false;
}

MainFloor FindMainFloor(const Results *rs, uint64_t position)
{
    MainFloor floor;
    const auto &keys = rs->keys;
    if (keys.empty() || keys[0].start > position)
        return floor;
    if (GuessMainFloor(rs, position, &floor))
        return floor;
    return FindMainFloorByKeys(rs, position);
}

// The main run's distinct start number index: its first record and, for an
// element of a compact one, that element (as MainFloor).
void MainSelect(const Results *rs, uint64_t index, uint32_t *seq, uint32_t *sub)
{
    const auto &keys = rs->keys;
    const auto &ranks = rs->keyRanks;
    size_t k = static_cast<size_t>(std::upper_bound(ranks.begin(), ranks.end(), index) - ranks.begin()) - 1;
    const WindowKey &key = keys[k];
    uint32_t window = KeyWindow(key);
    uint8_t extra = KeyExtra(key);
    uint64_t at = key.startsBefore;
    for (uint64_t marked = key.first | key.more; marked; marked &= marked - 1) {
        uint32_t bit = static_cast<uint32_t>(__builtin_ctzll(marked));
        bool first = (key.first >> bit) & 1;
        uint64_t starts = first ? 1 : 0;
        if ((key.more >> bit) & 1)
            starts += extra != kMixedExtra ? extra : CompactCount(At(rs, window * 64 + bit)) - 1;
        if (index < at + starts) {
            uint64_t i = index - at;
            *seq = window * 64 + bit;
            *sub = first ? (i == 0 ? 0 : static_cast<uint32_t>(i) + 1) : static_cast<uint32_t>(i) + 2;
            return;
        }
        at += starts;
    }
    *seq = kNoSeq;
    *sub = 0;
}

// The start of a record of the main run, or of its element sub.
inline uint64_t MainStart(const Results *rs, uint32_t seq, uint32_t sub) { return StartOf(Item{At(rs, seq), sub}); }

// Distinct starts of the main run below position.
uint64_t MainStartsBelow(const Results *rs, uint64_t position)
{
    if (position == 0)
        return 0;
    MainFloor floor = FindMainFloor(rs, position - 1);
    return floor.any ? floor.startsBefore + 1 : 0;
}

bool MainHasStart(const Results *rs, uint64_t start)
{
    MainFloor floor = FindMainFloor(rs, start);
    return floor.any && floor.start == start;
}

// Calls visit for every result of the main run that starts where the record
// at seq does (the record's own start, sub 0: with the first element of each
// compact one) or for its element sub, in their order; key, when given, is of
// seq's window.
template <typename Visit>
void ForMainMembers(const Results *rs, uint32_t seq, uint32_t sub, const WindowKey *key, Visit visit)
{
    Result *r = At(rs, seq);
    if (sub) {
        visit(Item{r, sub});
        return;
    }
    auto visitRecord = [&visit](Result *record) {
        visit(Stored(record));
        if (CompactCount(record))
            visit(Item{record, 1});
    };
    visitRecord(r);
    size_t w = seq / 64;
    uint64_t above = (seq % 64 == 63) ? 0 : ~((uint64_t(2) << (seq % 64)) - 1);
    for (; w < rs->windows.size(); w++, above = ~uint64_t(0), key = nullptr) {
        uint64_t main = (key ? key->main : rs->windows[w].main) & above;
        uint64_t first = (key ? key->first : rs->windows[w].first) & above;
        while (main) {
            uint64_t bit = main & -main;
            if (first & bit)
                return;
            visitRecord(At(rs, static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(main)))));
            main &= main - 1;
        }
    }
}

// Samples the run for the guesses: a guide every 2^guideShift bits up to the
// last start, and one past it.  The guides take the key before their bit and
// its last mark before it: no records are read but the last one's.
// throws std::bad_alloc
void BuildGuides(Results *rs)
{
    const auto &keys = rs->keys;
    rs->guides.clear();
    rs->guideShift = 0;
    rs->lastFirstSeq = kNoSeq;
    rs->lastFirstStart = 0;
    if (keys.empty())
        return;
    const WindowKey &lastKey = keys.back();
    rs->lastFirstSeq =
        KeyWindow(lastKey) * 64 + static_cast<uint32_t>(63 - __builtin_clzll(lastKey.first | lastKey.more));
    rs->lastFirstStart = KeyStartOf(rs, rs->lastFirstSeq, (lastKey.first >> (rs->lastFirstSeq % 64)) & 1);
    uint64_t last = rs->lastFirstStart;
    size_t most = std::max<size_t>(3, std::min(kMostGuides, keys.size() * 4));
    while (rs->guideShift < 63 && (last >> rs->guideShift) + 2 > most)
        rs->guideShift++;
    size_t count = static_cast<size_t>(last >> rs->guideShift) + 2;
    rs->guides.reserve(count);
    size_t j = 0;
    for (size_t b = 0; b < count; b++) {
        uint64_t bit = b > (UINT64_MAX >> rs->guideShift) ? UINT64_MAX : uint64_t(b) << rs->guideShift;
        while (j + 1 < keys.size() && keys[j + 1].start <= bit)
            j++;
        const WindowKey &key = keys[j];
        uint32_t group = 0;
        for (uint32_t marks = MarksOf(key); group < marks && key.marks[group] <= bit;)
            group++;
        rs->guides.push_back({group ? key.marks[group - 1] : key.start,
                              KeyWindow(key) * 64 + NthBit(key.first | key.more, group * kMarkStep), 0});
    }
    // how far off the guesses are at the starts the keys hold
    for (const WindowKey &key : keys) {
        uint64_t rest = key.first | key.more;
        for (uint32_t n = 0, marks = MarksOf(key); n <= marks; n++) {
            for (uint32_t skip = n ? kMarkStep : 0; skip > 0; skip--)
                rest &= rest - 1;
            uint64_t start = n ? key.marks[n - 1] : key.start;
            uint64_t bucket = start >> rs->guideShift;
            if (bucket + 1 >= rs->guides.size())
                break;
            uint32_t seq = KeyWindow(key) * 64 + static_cast<uint32_t>(__builtin_ctzll(rest));
            uint32_t guess = GuessSeq(rs, bucket, start);
            uint32_t off = guess > seq ? guess - seq : seq - guess;
            rs->guides[bucket].slack = std::max(rs->guides[bucket].slack, off);
        }
    }
}

// Brings the index into its queried form.
RC IndexNormalize(Results *rs)
{
    if (!rs->indexStale)
        return RC_SUCCESS;
    try {
        IndexNormalizeOrThrow(rs);
        rs->samples.clear();
        for (size_t i = 0; i < rs->sorted.size(); i += kSampleStep)
            rs->samples.push_back(rs->sorted[i].start);
        // the ranks and keys of the windows that changed, from the first of them
        rs->windowRanks.resize_down(std::min(rs->keysFromWindow + 1, rs->windowRanks.size()));
        if (rs->windowRanks.empty())
            rs->windowRanks.push_back(0);
        for (size_t w = rs->windowRanks.size() - 1; w < rs->windows.size(); w++) {
            const MainWindow &window = rs->windows[w];
            rs->windowRanks.push_back(
                rs->windowRanks[w] +
                static_cast<uint32_t>(StartsIn(rs, w, window.first, window.more, window.extra, ~uint64_t(0))));
        }
        while (!rs->keys.empty() && KeyWindow(rs->keys.back()) >= rs->keysFromWindow) {
            rs->keys.pop_back();
            rs->keyRanks.pop_back();
        }
        uint64_t starts = 0;
        size_t from = 0;
        if (!rs->keys.empty()) {
            const WindowKey &last = rs->keys.back();
            uint32_t w = KeyWindow(last);
            starts = last.startsBefore + StartsIn(rs, w, last.first, last.more, KeyExtra(last), ~uint64_t(0));
            from = w + 1;
        }
        rs->keyRanks.reserve(rs->keys.size() + (rs->windows.size() - from));
        for (size_t w = from; w < rs->windows.size(); w++) {
            const MainWindow &window = rs->windows[w];
            uint64_t marked = window.first | window.more;
            if (!marked)
                continue;
            auto seqAt = [w](uint64_t bits) {
                return static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(bits));
            };
            auto firstAt = [&window](uint64_t bits) { return (window.first & (bits & -bits)) != 0; };
            WindowKey key;
            key.main = window.main;
            key.first = window.first;
            key.more = window.more;
            key.windowAndExtra = static_cast<uint32_t>(w) | uint32_t(window.extra) << kExtraShift;
            key.startsBefore = static_cast<uint32_t>(starts);
            key.start = KeyStartOf(rs, seqAt(marked), firstAt(marked));
            std::fill(key.marks, key.marks + kWindowMarks, UINT64_MAX);
            uint32_t n = 0;
            for (uint64_t rest = marked; rest; rest &= rest - 1, n++)
                if (n > 0 && n % kMarkStep == 0 && n / kMarkStep <= kWindowMarks)
                    key.marks[n / kMarkStep - 1] = KeyStartOf(rs, seqAt(rest), firstAt(rest));
            rs->keys.push_back(key);
            rs->keyRanks.push_back(key.startsBefore);
            starts += StartsIn(rs, w, window.first, window.more, window.extra, ~uint64_t(0));
        }
        // about one bucket per key; each holds the last key at or before its
        // first bit (the first key for buckets before it)
        rs->buckets.clear();
        rs->bucketShift = 0;
        if (!rs->keys.empty()) {
            uint64_t last = rs->keys.back().start;
            while ((last >> rs->bucketShift) + 1 > rs->keys.size())
                rs->bucketShift++;
            uint64_t count = (last >> rs->bucketShift) + 1;
            rs->buckets.reserve(count);
            size_t j = 0;
            for (uint64_t b = 0; b < count; b++) {
                uint64_t from = b << rs->bucketShift;
                while (j + 1 < rs->keys.size() && rs->keys[j + 1].start <= from)
                    j++;
                rs->buckets.push_back(static_cast<uint32_t>(j));
            }
        }
        rs->mainStarts = starts;
        BuildGuides(rs);
        rs->keysFromWindow = rs->windows.size();
        rs->sharedBefore.resize(rs->sorted.size() + 1);
        uint32_t shared = 0;
        for (size_t i = 0; i < rs->sorted.size(); i++) {
            rs->sharedBefore[i] = shared;
            if (MainHasStart(rs, rs->sorted[i].start))
                shared++;
        }
        rs->sharedBefore[rs->sorted.size()] = shared;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rs->indexStale = false;
    return RC_SUCCESS;
}

// Entries of the others below position.
size_t OutStartsBelow(const Results *rs, uint64_t position)
{
    const auto &sorted = rs->sorted;
    size_t block =
        static_cast<size_t>(std::upper_bound(rs->samples.begin(), rs->samples.end(), position) - rs->samples.begin());
    size_t from = block > 0 ? (block - 1) * kSampleStep : 0;
    size_t to = std::min(sorted.size(), block * kSampleStep);
    return static_cast<size_t>(std::lower_bound(sorted.begin() + from, sorted.begin() + to, position,
                                                [](const PosEntry &e, uint64_t s) { return e.start < s; }) -
                               sorted.begin());
}

uint64_t IndexCount(const Results *rs) { return rs->mainStarts + rs->sorted.size() - rs->sharedBefore.back(); }

// A result holds a position when it lies after its start and before its last
// bit (the last bit itself is only ever matched as a start).
bool Contains(const Item &item, uint64_t position)
{
    int64_t total = TotalLength(item);
    uint64_t start = StartOf(item);
    if (total <= 1 || position <= start)
        return false;
    return position - start < static_cast<uint64_t>(total) - 1;
}

// The results that start at one bit, from the main run and the others: the
// one they show is the last element, else the last structure end, else the
// last of them, in the order of addition.
struct Members {
    Item element, end, last;
    uint64_t elementOrder = 0, endOrder = 0, lastOrder = 0;
    bool contains = false;
    uint64_t position = 0;
    void add(const Item &item)
    {
        uint64_t order = OrderOf(item);
        RESULT_TYPE type = TypeOf(item);
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE && (!element || order > elementOrder)) {
            element = item;
            elementOrder = order;
        }
        if (type == RESULT_STRUCTURE_END_TYPE && (!end || order > endOrder)) {
            end = item;
            endOrder = order;
        }
        if (!last || order > lastOrder) {
            last = item;
            lastOrder = order;
        }
        if (!contains && Contains(item, position))
            contains = true;
    }
    Result *chosen() const { return HandleOf(element ? element : end ? end : last); }
};

// Gathers the members at start: the main run's (from its floor, or none) and
// those of the entry of sorted (or none).
Members MembersAt(const Results *rs, const MainFloor *floor, const PosEntry *entry, uint64_t position)
{
    Members members;
    members.position = position;
    if (floor)
        ForMainMembers(rs, floor->seq, floor->sub, floor->key, [&members](const Item &item) { members.add(item); });
    if (entry && entry->ref) {
        if (IsGroup(entry->ref)) {
            for (Result *r : *AsGroup(entry->ref))
                members.add(Stored(r));
        } else {
            members.add(Stored(reinterpret_cast<Result *>(entry->ref)));
        }
    }
    return members;
}

} // namespace resultsstore

using namespace resultsstore;

RC ResultsQueryResultCount(HPARSINGRESULTS results, int64_t *count)
{
    if (!results || !count)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    *count = static_cast<int64_t>(IndexCount(results));
    return RC_SUCCESS;
}

// The members at a start the index has.
static Members MembersAtStart(const Results *rs, uint64_t start, uint64_t position)
{
    MainFloor floor = FindMainFloor(rs, start);
    size_t out = OutStartsBelow(rs, start);
    const PosEntry *entry = out < rs->sorted.size() && rs->sorted[out].start == start ? &rs->sorted[out] : nullptr;
    bool main = floor.any && floor.start == start;
    return MembersAt(rs, main ? &floor : nullptr, entry, position);
}

// The first of n items, in increasing order of place, whose place is at
// least the wanted one (n when none is).
template <typename Place> static uint64_t FirstPlaceAtLeast(uint64_t n, uint64_t wanted, Place place)
{
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (place(mid) < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int64_t index, HPARSINGRESULT *result)
{
    if (!results || !result)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    if (index < 0 || static_cast<uint64_t>(index) >= IndexCount(results))
        return FAIL(RC_OUT_OF_RANGE);
    uint64_t wanted = static_cast<uint64_t>(index);
    const Results *rs = results;
    uint64_t start = 0;
    // the start of the main run's distinct start i
    auto mainStart = [rs](uint64_t i) {
        uint32_t seq = kNoSeq, sub = 0;
        MainSelect(rs, i, &seq, &sub);
        return MainStart(rs, seq, sub);
    };
    if (rs->sorted.empty()) {
        start = mainStart(wanted);
    } else {
        // the main run's start i is the index's start i plus the others'
        // starts below it that the run has not
        auto placeOfMain = [rs, &mainStart](uint64_t i) {
            size_t out = OutStartsBelow(rs, mainStart(i));
            return i + out - rs->sharedBefore[out];
        };
        uint64_t lo = FirstPlaceAtLeast(rs->mainStarts, wanted, placeOfMain);
        if (lo < rs->mainStarts && placeOfMain(lo) == wanted) {
            start = mainStart(lo);
        } else {
            // one of the others' own starts
            auto placeOfOut = [rs](size_t j) {
                return j - rs->sharedBefore[j] + MainStartsBelow(rs, rs->sorted[j].start);
            };
            size_t l = FirstPlaceAtLeast(rs->sorted.size(), wanted, placeOfOut);
            while (l < rs->sorted.size() && rs->sharedBefore[l + 1] != rs->sharedBefore[l])
                l++;
            if (l >= rs->sorted.size())
                return FAIL(RC_OUT_OF_RANGE);
            start = rs->sorted[l].start;
        }
    }
    *result = MembersAtStart(rs, start, start).chosen();
    return RC_SUCCESS;
}

RC ResultsQueryResultAtPosition(HPARSINGRESULTS results, uint64_t positionBits, HPARSINGRESULT *result, int64_t *index,
                                bool *found)
{
    if (!results)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = IndexNormalize(results);
    if (rc != RC_SUCCESS)
        return rc;
    const Results *rs = results;
    // the last start at or before the position, from the main run and the others
    MainFloor floor = FindMainFloor(rs, positionBits);
    const PosEntry *entry = nullptr;
    size_t out = 0;
    if (!rs->sorted.empty()) {
        out = OutStartsBelow(rs, positionBits);
        if (out < rs->sorted.size() && rs->sorted[out].start == positionBits)
            entry = &rs->sorted[out];
        else if (out > 0)
            entry = &rs->sorted[out - 1];
    }
    bool hit = false;
    Result *answer = nullptr;
    int64_t i = 0;
    if (floor.any || entry) {
        uint64_t start = floor.any ? floor.start : 0;
        if (entry && (!floor.any || entry->start > start))
            start = entry->start;
        bool main = floor.any && floor.start == start;
        Members members =
            MembersAt(rs, main ? &floor : nullptr, entry && entry->start == start ? entry : nullptr, positionBits);
        size_t outBelow = entry && entry->start == start ? static_cast<size_t>(entry - rs->sorted.begin())
                                                         : OutStartsBelow(rs, start);
        uint64_t mainBelow = floor.any && floor.start == start ? floor.startsBefore : MainStartsBelow(rs, start);
        i = static_cast<int64_t>(mainBelow + outBelow - (rs->sorted.empty() ? 0 : rs->sharedBefore[outBelow]));
        if (start == positionBits || members.contains) {
            hit = true;
            answer = members.chosen();
        }
    }
    if (index)
        *index = i;
    if (found)
        *found = hit;
    if (hit && result)
        *result = answer;
    return RC_SUCCESS;
}
