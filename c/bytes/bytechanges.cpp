// The changes made on a copy of an array (an array made from its whole range,
// sharing its pieces), put into the array in one edit.
#include "bytearray.h"

#include <algorithm>

namespace {

// Finds the one stretch in which an edited copy differs from its array and moves it over as a
// single bracketed edit. The comparison walks the piece tables from both ends and reads no bytes,
// so equal bytes held in different storages count as changed. What lies between the common front
// and back is deleted from the array and replaced by the copy's pieces.
bool SamePiece(const BYTEPIECE_INFO &a, const BYTEPIECE_INFO &b)
{
    return a.storage == b.storage && a.offset == b.offset && a.length == b.length;
}

// The stretch in which the two arrays' pieces differ: bytes alike at the
// front (prefix) and at the back (suffix), judged by the pieces, which edits
// replace and never change in place.
RC ChangedStretch(ByteArray *before, BYTEARRAYLENGTH lengthBefore, ByteArray *after, BYTEARRAYLENGTH lengthAfter,
                  uint64_t *prefix, uint64_t *suffix)
{
    uint64_t countBefore = 0, countAfter = 0;
    RC rc = ByteArrayQueryPieceCount(before, &countBefore);
    if (!rc)
        rc = ByteArrayQueryPieceCount(after, &countAfter);
    if (rc)
        return rc;
    *prefix = 0;
    *suffix = 0;
    for (uint64_t i = 0; i < countBefore && i < countAfter; ++i) {
        BYTEPIECE_INFO a{}, b{};
        if ((rc = ByteArrayQueryPiece(before, i, &a)) || (rc = ByteArrayQueryPiece(after, i, &b)))
            return rc;
        // Pieces with the same start but different lengths still share the shorter length, and the
        // walk ends there. Piece (offset 0, length 10) against (0, 3) and (5, 5) gives prefix 3
        // here and suffix 5 below, so two bytes were removed.
        if (a.storage == b.storage && a.offset == b.offset) {
            *prefix += std::min(a.length, b.length);
            if (a.length == b.length)
                continue;
        }
        break;
    }
    for (uint64_t j = 0; j < countBefore && j < countAfter; ++j) {
        BYTEPIECE_INFO a{}, b{};
        if ((rc = ByteArrayQueryPiece(before, countBefore - 1 - j, &a)) ||
            (rc = ByteArrayQueryPiece(after, countAfter - 1 - j, &b)))
            return rc;
        if (a.storage == b.storage && a.offset + a.length == b.offset + b.length) {
            *suffix += std::min(a.length, b.length);
            if (SamePiece(a, b))
                continue;
        }
        break;
    }
    // The two walks can count the same piece twice. Going from pieces A, A of 4 bytes each to a
    // single A gives prefix 4 and suffix 4 with only 4 bytes left; the suffix drops to 0, or the
    // caller's unsigned subtractions would wrap.
    const uint64_t shorter = std::min(lengthBefore, lengthAfter);
    if (*prefix > shorter)
        *prefix = shorter;
    if (*suffix > shorter - *prefix)
        *suffix = shorter - *prefix;
    return RC_SUCCESS;
}

} // namespace

RC ByteArrayTakeChanges(ByteArray *array, ByteArray *changed, BYTEARRAY_CHANGE change)
{
    if (!array || !changed)
        return FAIL(RC_INVALID_PARAMETER);
    BYTEARRAYLENGTH lengthBefore = 0, lengthAfter = 0;
    uint64_t prefix = 0, suffix = 0;
    RC rc = ByteArrayQueryLength(array, &lengthBefore);
    if (!rc)
        rc = ByteArrayQueryLength(changed, &lengthAfter);
    if (!rc)
        rc = ChangedStretch(array, lengthBefore, changed, lengthAfter, &prefix, &suffix);
    if (rc)
        return FAIL(rc);
    const BYTEARRAYRANGE removed{prefix, lengthBefore - prefix - suffix};
    const BYTEARRAYRANGE added{prefix, lengthAfter - prefix - suffix};
    // Equal piece tables end here, before a bracket is opened.
    if (!removed.len && !added.len)
        return RC_SUCCESS;
    // Built before the bracket, so a failure here leaves the array untouched.
    ByteArray *replacement = nullptr;
    if (added.len && (rc = ByteArrayCreateFromRange(&replacement, &added, changed)))
        return FAIL(rc);
    const BYTEARRAYRANGE edited{prefix, added.len};
    rc = ByteArrayStartEditing(array, change, &edited);
    if (!rc) {
        // Deleting must come first: after an insert at prefix, the removed range would cover the
        // new bytes.
        if (removed.len)
            rc = ByteArrayDeleteRange(array, &removed);
        if (!rc && replacement)
            rc = ByteArrayInsertByteArray(array, prefix, replacement);
        // The bracket is closed even after a failed edit, and the first error is the one returned.
        RC ended = ByteArrayEndEditing(array);
        if (!rc)
            rc = ended;
    }
    if (replacement && ByteArrayDestroy(replacement))
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
    if (rc)
        return FAIL(rc);
    return RC_SUCCESS;
}
