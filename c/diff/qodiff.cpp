// The Diff record: entries, statistics, listeners and the computation frame.
#include "qodiff.h"

#include "log.h"
#include "qodiffcore.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <new>
#include <utility>
#include <vector>

// Lengths are in bits. An equal entry keeps its shared length in first and 0 in second; a
// difference keeps the reference side in first and the candidate side in second.
struct _DiffEntry {
    int32_t refCount;
    int32_t type;
    uint64_t first;
    uint64_t second;
};

struct _Diff {
    std::atomic<int32_t> refCount{1};
    Log *log = nullptr;
    // A deque: entries found from the end go in at the front without moving
    // the others, and handed-out entries stay where they are.
    std::deque<_DiffEntry> entries;
    // Called in the order they were added. The same pair may be added twice and is then told
    // twice.
    std::vector<std::pair<FNDIFFCHANGE, void *>> listeners;
    FNDIFFPROGRESS progress = nullptr;
    void *progressContext = nullptr;
    // Kept in step with the entries: Insert counts each one in and ReleaseEntries clears both
    // together. Only the run time comes from DiffComputeOn.
    DIFF_STATISTICS statistics{};
};

namespace {

// Narrower than what DiffQueryRunner accepts: other algorithms can be run by number without being
// listed here.
const DIFF_ALGORITHM_INFO kOfferedAlgorithms[] = {
    {DIFF_ALGORITHM_ADVANCED, "Advanced"},
    {DIFF_ALGORITHM_BYTE_BY_BYTE, "Byte by Byte"},
};

RC TellListeners(Diff *diff, int code)
{
    // A copy: a listener may add or remove listeners while it is told.
    const auto listeners = diff->listeners;
    // The first failure ends the round, so listeners after it are not told. Because the copy is
    // walked, a listener removed during the round is still called.
    for (const auto &listener : listeners) {
        RC rc = listener.first(diff, listener.second, code);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Matched bytes count both sides, hence the factor of two, and part bytes are dropped per length.
// An equal entry of 20 bits adds 2 * (20 / 8) = 4 matched bytes but 20 bits to each side; a
// difference of 12 and 12 bits adds 1 + 1 = 2 unmatched bytes.
void Count(DIFF_STATISTICS &statistics, const _DiffEntry &entry)
{
    if (entry.type == DIFF_ENTRY_EQUAL) {
        statistics.matchedBytes += 2 * (entry.first / 8);
        statistics.referenceBits += entry.first;
        statistics.candidateBits += entry.first;
        return;
    }
    statistics.unmatchedBytes += entry.first / 8 + entry.second / 8;
    if (entry.first > 0 && entry.second == 0)
        statistics.deletions++;
    else if (entry.first == 0 && entry.second > 0)
        statistics.insertions++;
    else
        statistics.changes++;
    statistics.referenceBits += entry.first;
    statistics.candidateBits += entry.second;
}

// All four ways of adding an entry end here. An index equal to the count appends; a negative or
// larger one is refused.
RC Insert(Diff *diff, int32_t type, uint64_t first, uint64_t second, int64_t index)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    const size_t count = diff->entries.size();
    if (index < 0 || static_cast<uint64_t>(index) > count)
        return FAIL(RC_OUT_OF_RANGE);
    // Entries are counted in 32 bits.
    if (count >= static_cast<size_t>(INT32_MAX))
        return FAIL(RC_OUT_OF_MEMORY);
    const _DiffEntry entry{1, type, first, second};
    // Pushing at either end keeps pointers from DiffQueryEntryByIndex valid. An insert in the
    // middle of a deque invalidates them.
    try {
        if (static_cast<size_t>(index) == count)
            diff->entries.push_back(entry);
        else if (index == 0)
            diff->entries.push_front(entry);
        else
            diff->entries.insert(diff->entries.begin() + index, entry);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    // Counted only once the entry is stored, so a failed insert leaves the statistics as they
    // were.
    Count(diff->statistics, entry);
    return RC_SUCCESS;
}

RC ReleaseEntries(Diff *diff)
{
    // Swapping with an empty deque gives the storage back at once, which clear need not do. Every
    // entry pointer handed out before is dead after this.
    std::deque<_DiffEntry>().swap(diff->entries);
    // Reset in place, so a pointer from DiffQueryStatistics stays valid and reads the cleared
    // values.
    diff->statistics = DIFF_STATISTICS{};
    return RC_SUCCESS;
}

} // namespace

RC DiffCreate(Diff **diff, Log *log)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    Diff *created = new (std::nothrow) Diff;
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    // The log is optional. The record takes its own reference, which the last DiffDestroy gives
    // back.
    if (log) {
        RC rc = LogCreateReference(&created->log, log);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            delete created;
            return rc;
        }
    }
    *diff = created;
    return RC_SUCCESS;
}

// Hands out the same record, not a copy. Each success must be matched by one DiffDestroy.
RC DiffCreateReference(Diff **out, Diff *diff)
{
    if (!out || !diff)
        return FAIL(RC_INVALID_PARAMETER);
    diff->refCount.fetch_add(1);
    *out = diff;
    return RC_SUCCESS;
}

RC DiffDestroy(Diff *diff)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means
    // this was the last one and the record is freed below.
    if (diff->refCount.fetch_sub(1) > 1)
        return RC_SUCCESS;
    // Nobody is told of the release.
    diff->listeners.clear();
    if (diff->log) {
        // A log that fails to close is only reported; the record is still freed and the call
        // succeeds.
        if (LogDestroy(diff->log) != RC_SUCCESS)
            REPORT_DESTROY("Log", "DiffDestroy");
        diff->log = nullptr;
    }
    ReleaseEntries(diff);
    delete diff;
    return RC_SUCCESS;
}

RC DiffReset(Diff *diff)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    // Told before the release, so listeners can still read the old entries. One that fails stops
    // the reset and the entries stay.
    RC rc = TellListeners(diff, DIFF_CHANGE_ENTRIES_REMOVED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return ReleaseEntries(diff);
}

RC DiffQueryAlgorithms(Diff *, const DIFF_ALGORITHM_INFO **table, int32_t *count)
{
    if (!table || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *table = kOfferedAlgorithms;
    *count = static_cast<int32_t>(sizeof kOfferedAlgorithms / sizeof kOfferedAlgorithms[0]);
    return RC_SUCCESS;
}

RC DiffSetProgressCallback(Diff *diff, FNDIFFPROGRESS progress, void *context)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    diff->progress = progress;
    diff->progressContext = context;
    return RC_SUCCESS;
}

// Hands out the live statistics, not a snapshot: later inserts and resets show through the
// pointer, which lasts as long as the diff.
RC DiffQueryStatistics(Diff *diff, const DIFF_STATISTICS **statistics)
{
    if (!diff || !statistics)
        return FAIL(RC_INVALID_PARAMETER);
    *statistics = &diff->statistics;
    return RC_SUCCESS;
}

RC DiffAddEqual(Diff *diff, uint64_t bits)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    return Insert(diff, DIFF_ENTRY_EQUAL, bits, 0, static_cast<int64_t>(diff->entries.size()));
}

RC DiffAddDifference(Diff *diff, uint64_t referenceBits, uint64_t candidateBits)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    return Insert(diff, DIFF_ENTRY_DIFFERENCE, referenceBits, candidateBits,
                  static_cast<int64_t>(diff->entries.size()));
}

RC DiffInsertEqual(Diff *diff, uint64_t bits, int32_t index) { return Insert(diff, DIFF_ENTRY_EQUAL, bits, 0, index); }

RC DiffInsertDifference(Diff *diff, uint64_t referenceBits, uint64_t candidateBits, int32_t index)
{
    return Insert(diff, DIFF_ENTRY_DIFFERENCE, referenceBits, candidateBits, index);
}

RC DiffQueryEntryCount(Diff *diff, int32_t *count)
{
    if (!diff || !count)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(diff->entries.size());
    return RC_SUCCESS;
}

// The entry is borrowed: its reference count is not raised, and it goes with the diff's entries on
// a reset or the last destroy.
RC DiffQueryEntryByIndex(Diff *diff, int32_t index, DiffEntry **entry)
{
    if (!diff || !entry)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<size_t>(index) >= diff->entries.size())
        return FAIL(RC_OUT_OF_RANGE);
    *entry = &diff->entries[static_cast<size_t>(index)];
    return RC_SUCCESS;
}

RC DiffWalkEntries(Diff *diff, FNDIFFENTRYWALK callback, void *context)
{
    if (!diff || !callback)
        return FAIL(RC_INVALID_PARAMETER);
    // The callback must not add or remove entries, since that invalidates the deque iterators this
    // loop runs on.
    for (auto &entry : diff->entries) {
        RC rc = callback(&entry, context);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC DiffAddListener(Diff *diff, FNDIFFCHANGE callback, void *context)
{
    if (!diff || !callback)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        diff->listeners.emplace_back(callback, context);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Function and context must both match. Only the first match goes, and finding none is still a
// success.
RC DiffRemoveListener(Diff *diff, FNDIFFCHANGE callback, void *context)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    for (auto it = diff->listeners.begin(); it != diff->listeners.end(); ++it) {
        if (it->first == callback && it->second == context) {
            diff->listeners.erase(it);
            break;
        }
    }
    return RC_SUCCESS;
}

RC DiffEntryQueryType(DiffEntry *entry, int32_t *type)
{
    if (!entry || !type)
        return FAIL(RC_INVALID_PARAMETER);
    *type = entry->type;
    return RC_SUCCESS;
}

// Gives the stored pair as it is, so an equal entry yields 0 for second. DiffEntryQuerySideLength
// gives the real length on either side.
RC DiffEntryQueryLengths(DiffEntry *entry, uint64_t *first, uint64_t *second)
{
    if (!entry || !first || !second)
        return FAIL(RC_INVALID_PARAMETER);
    *first = entry->first;
    *second = entry->second;
    return RC_SUCCESS;
}

RC DiffEntryQueryLength(DiffEntry *entry, uint64_t *first)
{
    if (!entry || !first)
        return FAIL(RC_INVALID_PARAMETER);
    *first = entry->first;
    return RC_SUCCESS;
}

// Side 0 is the reference and any other value the candidate. For a difference of 16 and 24 bits,
// side 0 gives 16 and side 1 gives 24; an equal entry ignores the side.
RC DiffEntryQuerySideLength(DiffEntry *entry, int side, uint64_t *bits)
{
    if (!entry || !bits)
        return FAIL(RC_INVALID_PARAMETER);
    switch (entry->type) {
    case DIFF_ENTRY_EQUAL:
        *bits = entry->first;
        return RC_SUCCESS;
    case DIFF_ENTRY_DIFFERENCE:
        *bits = side == 0 ? entry->first : entry->second;
        return RC_SUCCESS;
    default:
        TRACE_ERROR("Invalid diff entry type");
        return FAIL(RC_INVALID_CONTEXT);
    }
}

RC DiffEntryQueryMaxLength(DiffEntry *entry, uint64_t *bits)
{
    if (!entry || !bits)
        return FAIL(RC_INVALID_PARAMETER);
    switch (entry->type) {
    case DIFF_ENTRY_EQUAL:
        *bits = entry->first;
        return RC_SUCCESS;
    case DIFF_ENTRY_DIFFERENCE:
        *bits = entry->first > entry->second ? entry->first : entry->second;
        return RC_SUCCESS;
    default:
        TRACE_ERROR("Unexpected diff entry");
        return FAIL(RC_INVALID_CONTEXT);
    }
}

FNDIFFRUN DiffQueryRunner(int algorithm)
{
    switch (algorithm) {
    case DIFF_ALGORITHM_ADVANCED:
        return DiffRunAdvancedOn;
    case DIFF_ALGORITHM_BSDIFF:
        return DiffRunBsDiffOn;
    case DIFF_ALGORITHM_BYTE_BY_BYTE:
    case DIFF_ALGORITHM_BYTE_BY_BYTE_2:
        return DiffRunByteByByteOn;
    case DIFF_ALGORITHM_CIPR:
        return DiffRunCiprOn;
    case DIFF_ALGORITHM_HUNT_SZYMANSKI:
        return DiffRunHuntSzymanskiOn;
    case DIFF_ALGORITHM_LCS:
        return DiffRunLcsOn;
    default:
        return nullptr;
    }
}

RC DiffComputeOn(Diff *diff, int algorithm, DiffInput &reference, DiffInput &candidate)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    FNDIFFRUN run = DiffQueryRunner(algorithm);
    if (!run)
        return FAIL(RC_INVALID_PARAMETER);
    // Reported before the clock starts, so time spent in this callback is not part of the run
    // time. A failure here ends the call before anything is computed.
    if (diff->progress) {
        bool cancel = false;
        RC rc = diff->progress(diff->progressContext, nullptr, 0.0, 0.0, &cancel);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // Wall time on a monotonic clock: the processor time of this thread would
    // hide the waiting for file reads.
    const auto started = std::chrono::steady_clock::now();
    RC rc = run(diff, reference, candidate, diff->progress, diff->progressContext);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Milliseconds, capped at INT32_MAX (about 24.8 days) so that the narrowing cannot wrap to a
    // negative number.
    diff->statistics.runTime = elapsed > INT32_MAX ? INT32_MAX : static_cast<int32_t>(elapsed);
    if (diff->progress) {
        bool cancel = false;
        rc = diff->progress(diff->progressContext, nullptr, 100.0, 100.0, &cancel);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // Told last, when the run time is already set. A listener's failure becomes the result of the
    // call, but the computed entries are not taken back.
    return TellListeners(diff, DIFF_CHANGE_COMPUTATION_FINISHED);
}
