// Diff: the equal and different ranges of a comparison of two byte arrays,
// with statistics, run time, listeners and progress, the comparison
// algorithms that fill it, and its export as XML.
#ifndef TRELLAN_QODIFF_H
#define TRELLAN_QODIFF_H

#include "qortypes.h"

#include <cstdint>

struct _Diff;
typedef struct _Diff Diff;
struct _DiffEntry;
typedef struct _DiffEntry DiffEntry;
struct _ByteArray;
typedef struct _ByteArray ByteArray;
struct _Log;
typedef struct _Log Log;
struct _Gio;
typedef struct _Gio Gio;

typedef enum _DIFF_ENTRY_TYPE {
    DIFF_ENTRY_EQUAL = 1,
    DIFF_ENTRY_DIFFERENCE = 2,
} DIFF_ENTRY_TYPE;

typedef enum _DIFF_ALGORITHM {
    DIFF_ALGORITHM_ADVANCED = 1,
    DIFF_ALGORITHM_BSDIFF = 2,
    DIFF_ALGORITHM_BYTE_BY_BYTE = 3,
    DIFF_ALGORITHM_CIPR = 4,
    DIFF_ALGORITHM_HUNT_SZYMANSKI = 5,
    DIFF_ALGORITHM_LCS = 6,
    DIFF_ALGORITHM_BYTE_BY_BYTE_2 = 7,
} DIFF_ALGORITHM;

// Codes passed to FNDIFFCHANGE.
enum {
    DIFF_CHANGE_ENTRIES_REMOVED = 0,
    DIFF_CHANGE_COMPUTATION_FINISHED = 1,
};

typedef struct _DIFF_STATISTICS {
    uint64_t matchedBytes;   // equal bytes of both sides together
    uint64_t unmatchedBytes; // bytes of differences, both sides together
    uint64_t deletions;
    uint64_t insertions;
    uint64_t changes;
    int32_t runTime; // milliseconds of the last DiffCompute, wall clock
    uint64_t referenceBits;
    uint64_t candidateBits;
} DIFF_STATISTICS;

// One algorithm offered to users.
typedef struct _DIFF_ALGORITHM_INFO {
    int32_t id;
    const char *name;
} DIFF_ALGORITHM_INFO;

// Progress of a computation; setting *cancel asks the algorithm to stop.  The
// pointer argument is always null.
typedef RC (*FNDIFFPROGRESS)(void *context, void *unused, double referencePercent, double candidatePercent,
                             bool *cancel);
typedef RC (*FNDIFFCHANGE)(Diff *diff, void *context, int code);
typedef RC (*FNDIFFALGORITHM)(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress,
                              void *context);
typedef RC (*FNDIFFENTRYWALK)(DiffEntry *entry, void *context);

RC DiffCreate(Diff **diff, Log *log);
RC DiffCreateReference(Diff **out, Diff *diff);
RC DiffDestroy(Diff *diff);

// Tells the listeners DIFF_CHANGE_ENTRIES_REMOVED, then releases every entry and zeroes the statistics.
RC DiffReset(Diff *diff);
// Appends the entries of one comparison of the two arrays; callers reset first.
// An algorithm outside DIFF_ALGORITHM_ADVANCED..DIFF_ALGORITHM_BYTE_BY_BYTE_2:
// RC_INVALID_PARAMETER before any progress call.
RC DiffCompute(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate);
// The algorithms offered to users, in order; the table is static.
RC DiffQueryAlgorithms(Diff *diff, const DIFF_ALGORITHM_INFO **table, int32_t *count);
RC DiffSetProgressCallback(Diff *diff, FNDIFFPROGRESS progress, void *context);
// Points into the Diff: valid while it lives, changed by every add, insert and reset.
RC DiffQueryStatistics(Diff *diff, const DIFF_STATISTICS **statistics);

RC DiffAddEqual(Diff *diff, uint64_t bits);
RC DiffAddDifference(Diff *diff, uint64_t referenceBits, uint64_t candidateBits);
// Inserts before the entry at index (0..count).
RC DiffInsertEqual(Diff *diff, uint64_t bits, int32_t index);
RC DiffInsertDifference(Diff *diff, uint64_t referenceBits, uint64_t candidateBits, int32_t index);

RC DiffQueryEntryCount(Diff *diff, int32_t *count);
// The entry stays valid until the entries of the Diff change.
RC DiffQueryEntryByIndex(Diff *diff, int32_t index, DiffEntry **entry);
RC DiffWalkEntries(Diff *diff, FNDIFFENTRYWALK callback, void *context);

RC DiffAddListener(Diff *diff, FNDIFFCHANGE callback, void *context);
RC DiffRemoveListener(Diff *diff, FNDIFFCHANGE callback, void *context);

RC DiffEntryQueryType(DiffEntry *entry, int32_t *type);
RC DiffEntryQueryLengths(DiffEntry *entry, uint64_t *first, uint64_t *second);
RC DiffEntryQueryLength(DiffEntry *entry, uint64_t *first);
// Side 0 the reference, any other the candidate.
RC DiffEntryQuerySideLength(DiffEntry *entry, int side, uint64_t *bits);
// The display length: the larger of the two lengths.
RC DiffEntryQueryMaxLength(DiffEntry *entry, uint64_t *bits);

// The algorithm entries, one per DIFF_ALGORITHM number.
RC DiffRunAdvanced(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunBsDiff(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunByteByByte(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunCipr(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunHuntSzymanski(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);
RC DiffRunLcs(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context);

// Writes the entries as an XML document with root element "diff".
RC DiffExportToStream(Diff *diff, Gio *stream);

#endif
