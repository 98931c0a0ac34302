// DiffLineMap: the entries of a Diff laid out in display rows of a given
// width, so that both sides of a comparison are shown with their rows in step.
#ifndef TRELLAN_QODIFFLINE_H
#define TRELLAN_QODIFFLINE_H

#include "qodiff.h"

#include <cstdint>

struct _DiffLineMap;
typedef struct _DiffLineMap DiffLineMap;

// Codes passed to FNDIFFLINEMAPCHANGE.
enum {
    DIFF_LINE_MAP_CHANGE_LINE_COUNT = 0, // end of a rebuild: the number of rows may have changed
    DIFF_LINE_MAP_CHANGE_COMPLETE = 1,   // end of a rebuild: the rows are complete
    DIFF_LINE_MAP_CHANGE_WIDTH = 2,      // the width changed; the rows are rebuilt next
};

typedef RC (*FNDIFFLINEMAPCHANGE)(DiffLineMap *map, void *context, int code);

// Takes a reference to the Diff (may be null) and listens to it.
RC DiffLineMapCreate(DiffLineMap **map, Diff *diff);
RC DiffLineMapCreateReference(DiffLineMap **out, DiffLineMap *map);
RC DiffLineMapDestroy(DiffLineMap *map);

// Sets the width and lays the rows out again; a layout that fails (no
// memory for it) leaves the map with no rows and gives its code.
RC DiffLineMapSetWidth(DiffLineMap *map, int32_t width);
// Lays the rows out at a width, as the end of a computation does: the
// listeners hear of the line count and of complete rows, not of a width
// (the producers take it when they are next given it; the map then has it
// and lays nothing out again).  Failures as DiffLineMapSetWidth.
RC DiffLineMapLayOut(DiffLineMap *map, int32_t width);
RC DiffLineMapQueryWidth(DiffLineMap *map, int32_t *width);
RC DiffLineMapQueryLineCount(DiffLineMap *map, uint64_t *count);
// Where a row starts: the byte position on the side (1 the candidate, any
// other the reference), the entry and the display columns of that entry on
// earlier rows.  Each out may be null.  A row not below the count: RC_OUT_OF_RANGE.
RC DiffLineMapQueryLine(DiffLineMap *map, uint64_t row, int side, uint64_t *position, int32_t *entryIndex,
                        uint64_t *offsetInEntry);
RC DiffLineMapQueryDiff(DiffLineMap *map, Diff **diff);

RC DiffLineMapAddListener(DiffLineMap *map, FNDIFFLINEMAPCHANGE callback, void *context);
// Lets a comparison line producer that goes before the map stop listening;
// no match is no error.
RC DiffLineMapRemoveListener(DiffLineMap *map, FNDIFFLINEMAPCHANGE callback, void *context);

// The map's listener on its Diff: at the end of a computation it lays the
// rows out again (as DiffLineMapSetWidth does, failures alike).
RC DiffLineMapDiffChanged(Diff *diff, void *context, int code);

#endif
