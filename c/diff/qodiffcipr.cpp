// Longest common subsequence by the bit-parallel step (Crochemore, Iliopoulos,
// Pinzon and Reid): one state vector over the reference per candidate byte.
// The vectors are kept so the subsequence can be walked back into entries;
// their memory is the product of the sizes / 8, so it is capped.
#include "qodiffcore.h"

#include <vector>

namespace {

// Bit i - 1 of the vector after b candidate bytes is clear exactly when the
// first i reference bytes have a longer common subsequence with the first b
// candidate bytes than the first i - 1 have.
inline bool Bit(const uint64_t *vector, uint64_t i) { return (vector[i / 64] >> (i % 64)) & 1u; }

} // namespace

RC DiffRunCiprOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS, void *)
{
    const uint64_t R = reference.length();
    const uint64_t C = candidate.length();
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;
    const uint64_t words = (R + 63) / 64;
    // (C + 1) kept vectors and 256 masks of words x 8 bytes, without overflow.
    const uint64_t vectorBytes = words * 8;
    if (C + 1 + 256 > DIFF_CIPR_VECTOR_CAP / vectorBytes) {
        return DiffRefuseOverCap("Bit-vector", R, C, DIFF_CIPR_VECTOR_CAP);
    }
    std::vector<uint64_t> masks, vectors;
    try {
        masks.assign(256 * words, 0);
        vectors.assign((C + 1) * words, ~0ull);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8_t *ref = nullptr;
    const uint8_t *cand = nullptr;
    if ((rc = DiffAccessWhole(reference, candidate, &ref, &cand)) != RC_SUCCESS)
        return rc;
    for (uint64_t i = 0; i < R; i++)
        masks[ref[i] * words + i / 64] |= 1ull << (i % 64);

    // V' = (V + (V & M)) | (V & ~M), the addition carrying across the words.
    for (uint64_t b = 0; b < C; b++) {
        const uint64_t *v = &vectors[b * words];
        uint64_t *next = &vectors[(b + 1) * words];
        const uint64_t *m = &masks[cand[b] * words];
        unsigned char carry = 0;
        for (uint64_t w = 0; w < words; w++) {
            const uint64_t u = v[w] & m[w];
            unsigned long long sum;
            // Two statements: the second addition reads the first one's sum, and
            // the operands of one expression may be evaluated in either order.
            const bool first = __builtin_uaddll_overflow(v[w], u, &sum);
            const bool second = __builtin_uaddll_overflow(sum, carry, &sum);
            carry = static_cast<unsigned char>(first || second);
            next[w] = sum | (v[w] & ~m[w]);
        }
    }

    DiffBackwardEmitter emitter;
    uint64_t a = R, b = C;
    while (a > 0 && b > 0) {
        if (Bit(&vectors[b * words], a - 1)) {
            emitter.deleted(1); // the reference byte a - 1 is not needed
            a--;
        } else if (ref[a - 1] == cand[b - 1]) {
            emitter.common(1);
            a--;
            b--;
        } else {
            // Byte a - 1 belongs to every longest subsequence here, so not with b - 1.
            emitter.inserted(1);
            b--;
        }
    }
    emitter.finish(a, b);
    return emitter.appendTo(diff);
}
