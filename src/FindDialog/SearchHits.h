// The hits of a search follow the edits of the bytes they were found in: a
// hit after an edit moves with its bytes, a hit whose bytes the edit changed
// goes.  Hits are kept in position order, and their ends ascend with their
// starts (a pattern's hits share its length, strings do not overlap), so the
// hits an edit changes lie side by side.
#ifndef TRELLAN_FINDDIALOG_SEARCHHITS_H
#define TRELLAN_FINDDIALOG_SEARCHHITS_H

#include "qortypes.h"
#include "sortcol.h"

#include <cstdint>

namespace SearchHits {

// Bytes inserted at range.pos (range.len of them), or the range deleted; an
// overwrite is a deletion and an insertion.
struct Edit {
    bool insertion = false;
    BYTEARRAYRANGE range = {0, 0};
};

// Moves the hits after the edit by its length and tells which run of hits
// (count 0: none) has bytes the edit changed; the caller drops those.
RC follow(HSORTCOL hits, const Edit &edit, uint32_t *first, uint32_t *count);

} // namespace SearchHits

#endif
