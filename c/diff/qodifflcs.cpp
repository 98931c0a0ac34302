// Exact longest common subsequence by the dynamic-programming table, walked
// back from the end.  Memory is the product of the sizes, so it is capped.
#include "qodiffcore.h"

#include <vector>

namespace {

// (R + 1) x (C + 1) cells of 4 bytes plus R + 1 row pointers, without overflow.
bool TableFits(uint64_t R, uint64_t C)
{
    const uint64_t rows = R + 1;
    const uint64_t columns = C + 1;
    if (rows > DIFF_LCS_TABLE_CAP / 8)
        return false;
    const uint64_t left = DIFF_LCS_TABLE_CAP - rows * 8;
    // Dividing the remaining bytes by the cell size and then by the rows gives the same answer as
    // comparing rows * columns * 4 with them, but no product is formed that could wrap.
    return columns <= left / 4 / rows;
}

} // namespace

RC DiffRunLcsOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS, void *)
{
    const uint64_t R = reference.length();
    const uint64_t C = candidate.length();
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;
    if (!TableFits(R, C)) {
        return DiffRefuseOverCap("LCS", R, C, DIFF_LCS_TABLE_CAP);
    }
    std::vector<int32_t> table;
    try {
        // The zeros serve as row 0 and column 0, the empty prefixes, which the fill below reads
        // but does not write.
        table.assign((R + 1) * (C + 1), 0);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8_t *ref = nullptr;
    const uint8_t *cand = nullptr;
    if ((rc = DiffAccessWhole(reference, candidate, &ref, &cand)) != RC_SUCCESS)
        return rc;

    const uint64_t width = C + 1;
    // Cell (r, c) becomes the subsequence length of the first r reference and first c candidate
    // bytes.
    for (uint64_t r = 0; r < R; r++) {
        const int32_t *above = &table[r * width];
        int32_t *row = &table[(r + 1) * width];
        const uint8_t x = ref[r];
        for (uint64_t c = 0; c < C; c++) {
            if (x == cand[c])
                row[c + 1] = above[c] + 1;
            else
                row[c + 1] = above[c + 1] > row[c] ? above[c + 1] : row[c];
        }
    }

    DiffBackwardEmitter emitter;
    uint64_t a = R, b = C;
    while (a > 0 && b > 0) {
        // A cell that equals neither neighbour can only come from a match. For "ab" against "b"
        // the walk starts at 1 with 0 above and 0 to the left: one common byte, then finish(1, 0).
        const int32_t v = table[a * width + b];
        if (v == table[(a - 1) * width + b]) {
            emitter.deleted(1);
            a--;
        } else if (v == table[a * width + b - 1]) {
            emitter.inserted(1);
            b--;
        } else {
            emitter.common(1);
            a--;
            b--;
        }
    }
    emitter.finish(a, b);
    // The swap frees the table before the entries are built; clear() would keep its capacity.
    std::vector<int32_t>().swap(table);
    return emitter.appendTo(diff);
}
