// The bsdiff matching (suffix array of the reference by qsufsort, longest
// match per candidate position, approximate copies extended forward and
// backward) turned into entries: the bytes that agree inside each copy are
// equal ranges, everything else differences.  Copies are kept only while
// they move forward in the reference, so the entries cover both sides in order.
#include "qodiffcore.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Finds stretches of the candidate that also occur in the reference and appends the result to a
// Diff as equal and different ranges. SuffixSort builds a sorted index of the reference, with
// Split refining its groups; Search looks candidate positions up in it, and the main loop decides
// where one alignment gives way to the next. A copy goes to Converter only when the next match is
// known, because that match may claim some of its bytes. Converter needs the copies in candidate
// order, then one finish call for the reference bytes left over.
typedef int64_t Index;

// Sorts the group I[start..start+len) by the numbers V holds h positions further on. A group's
// number is the index of its last slot, and a group of one is marked -1 in I. Groups must be
// renumbered from lowest to highest because V is also the sort key: suffixes not yet reached keep
// the old number, which is at least as high as those already given out, so the keys stay in order.
void Split(Index *I, Index *V, Index start, Index len, Index h)
{
    Index i, j, k, x, tmp, jj, kk;
    if (len < 16) {
        for (k = start; k < start + len; k += j) {
            j = 1;
            x = V[I[k] + h];
            for (i = 1; k + i < start + len; i++) {
                if (V[I[k + i] + h] < x) {
                    x = V[I[k + i] + h];
                    // A smaller key restarts the group: with j at 0, the equality test below swaps
                    // this suffix into slot k and counts it as the first.
                    j = 0;
                }
                if (V[I[k + i] + h] == x) {
                    tmp = I[k + j];
                    I[k + j] = I[k + i];
                    I[k + i] = tmp;
                    j++;
                }
            }
            for (i = 0; i < j; i++)
                V[I[k + i]] = k + j - 1;
            if (j == 1)
                I[k] = -1;
        }
        return;
    }
    x = V[I[start + len / 2] + h];
    jj = 0;
    kk = 0;
    for (i = start; i < start + len; i++) {
        if (V[I[i] + h] < x)
            jj++;
        if (V[I[i] + h] == x)
            kk++;
    }
    // Counts become bounds: smaller keys go to [start, jj), equal ones to [jj, kk), larger ones
    // behind. With start 10, 4 smaller and 3 equal keys give jj = 14 and kk = 17.
    jj += start;
    kk += jj;
    i = start;
    j = 0;
    k = 0;
    while (i < jj) {
        if (V[I[i] + h] < x) {
            i++;
        } else if (V[I[i] + h] == x) {
            tmp = I[i];
            I[i] = I[jj + j];
            I[jj + j] = tmp;
            j++;
        } else {
            tmp = I[i];
            I[i] = I[kk + k];
            I[kk + k] = tmp;
            k++;
        }
    }
    // The slots below jj are settled, so the middle can now hold only equal or larger keys.
    while (jj + j < kk) {
        if (V[I[jj + j] + h] == x) {
            j++;
        } else {
            tmp = I[jj + j];
            I[jj + j] = I[kk + k];
            I[kk + k] = tmp;
            k++;
        }
    }
    if (jj > start)
        Split(I, V, start, jj - start, h);
    for (i = 0; i < kk - jj; i++)
        V[I[jj + i]] = kk - 1;
    if (jj == kk - 1)
        I[jj] = -1;
    if (start + len > kk)
        Split(I, V, kk, start + len - kk, h);
}

// Larsson and Sadakane's suffix sort; I gets the suffix array (I[0] is the
// empty suffix), V the inverse.
void SuffixSort(Index *I, Index *V, const uint8_t *old, Index oldsize)
{
    Index buckets[256] = {0};
    Index i, h, len;
    for (i = 0; i < oldsize; i++)
        buckets[old[i]]++;
    for (i = 1; i < 256; i++)
        buckets[i] += buckets[i - 1];
    // The shift leaves in each bucket the count of smaller bytes. For the bytes a, b, a that is 0
    // for a and 2 for b; the pre-increment then fills slots 1 and 2 with a and slot 3 with b,
    // keeping slot 0 for the empty suffix. The buckets end at 2 and 3, the last slots, which V
    // takes as group numbers.
    for (i = 255; i > 0; i--)
        buckets[i] = buckets[i - 1];
    buckets[0] = 0;
    for (i = 0; i < oldsize; i++)
        I[++buckets[old[i]]] = i;
    I[0] = oldsize;
    for (i = 0; i < oldsize; i++)
        V[i] = buckets[old[i]];
    V[oldsize] = 0;
    for (i = 1; i < 256; i++)
        if (buckets[i] == buckets[i - 1] + 1)
            I[buckets[i]] = -1;
    I[0] = -1;
    for (h = 1; I[0] != -(oldsize + 1); h += h) {
        len = 0;
        for (i = 0; i < oldsize + 1;) {
            if (I[i] < 0) {
                len -= I[i];
                i -= I[i];
            } else {
                if (len)
                    I[i - len] = -len;
                // The number in V is the group's last slot: a group at i = 5 numbered 8 has 4
                // suffixes.
                len = V[I[i]] + 1 - i;
                Split(I, V, i, len, h);
                i += len;
                len = 0;
            }
        }
        if (len)
            I[i - len] = -len;
    }
    for (i = 0; i < oldsize + 1; i++)
        I[V[i]] = i;
}

Index MatchLength(const uint8_t *a, Index alen, const uint8_t *b, Index blen)
{
    const Index n = alen < blen ? alen : blen;
    return static_cast<Index>(DiffFindMismatch(a, b, static_cast<uint64_t>(n)));
}

// The longest match of new[0..newsize) among the suffixes I[st..en].
Index Search(const Index *I, const uint8_t *old, Index oldsize, const uint8_t *nw, Index newsize, Index st, Index en,
             Index *pos)
{
    while (en - st >= 2) {
        const Index x = st + (en - st) / 2;
        const Index n = oldsize - I[x] < newsize ? oldsize - I[x] : newsize;
        if (std::memcmp(old + I[x], nw, static_cast<size_t>(n)) < 0)
            st = x;
        else
            en = x;
    }
    // Two neighbouring entries remain and either may share more bytes with nw, so both are
    // measured; a tie goes to I[en]. pos is set even when the length is 0.
    const Index x = MatchLength(old + I[st], oldsize - I[st], nw, newsize);
    const Index y = MatchLength(old + I[en], oldsize - I[en], nw, newsize);
    if (x > y) {
        *pos = I[st];
        return x;
    }
    *pos = I[en];
    return y;
}

// Turns the approximate copies into entries, forward only.
class Converter {
public:
    // Keeps the raw pointers, so both arrays must outlive the converter.
    Converter(Diff *diff, const uint8_t *old, Index oldsize, const uint8_t *nw)
        : emitter_(diff), old_(old), oldsize_(oldsize), new_(nw)
    {
    }

    // copy new[newStart, +length) from old[oldStart, +length), then the extra bytes.
    RC copy(Index oldStart, Index newStart, Index length, Index extra)
    {
        RC rc;
        // With 100 reference bytes covered, a copy of 30 from 90 gives 10 added bytes and goes on
        // as a copy of 20 from 100. A copy wholly behind shrinks to length 0 and leaves
        // referencePosition_ alone.
        if (oldStart < referencePosition_) {
            // Part of the copy lies behind what the entries have covered: those
            // candidate bytes count as added.
            const Index behind = referencePosition_ - oldStart < length ? referencePosition_ - oldStart : length;
            if ((rc = emitter_.difference(0, static_cast<uint64_t>(behind))) != RC_SUCCESS)
                return rc;
            oldStart += behind;
            newStart += behind;
            length -= behind;
        }
        if (length > 0) {
            if ((rc = emitter_.difference(static_cast<uint64_t>(oldStart - referencePosition_), 0)) != RC_SUCCESS)
                return rc;
            Index done = 0;
            while (done < length) {
                const uint8_t *a = old_ + oldStart + done;
                const uint8_t *b = new_ + newStart + done;
                const auto left = static_cast<uint64_t>(length - done);
                const auto same = static_cast<Index>(DiffFindMismatch(a, b, left));
                if ((rc = emitter_.equal(static_cast<uint64_t>(same))) != RC_SUCCESS)
                    return rc;
                done += same;
                if (done == length)
                    break;
                // The byte at a + same differs, so this step advances by at least one and the loop
                // ends.
                const auto different =
                    static_cast<Index>(DiffFindMatch(a + same, b + same, static_cast<uint64_t>(length - done)));
                if ((rc = emitter_.difference(static_cast<uint64_t>(different), static_cast<uint64_t>(different))) !=
                    RC_SUCCESS)
                    return rc;
                done += different;
            }
            referencePosition_ = oldStart + length;
        }
        return emitter_.difference(0, static_cast<uint64_t>(extra));
    }

    RC finish()
    {
        RC rc = emitter_.difference(static_cast<uint64_t>(oldsize_ - referencePosition_), 0);
        if (rc != RC_SUCCESS)
            return rc;
        return emitter_.finish();
    }

private:
    DiffForwardEmitter emitter_;
    const uint8_t *old_;
    Index oldsize_;
    const uint8_t *new_;
    // Reference bytes before this position are already in entries; it never moves back.
    Index referencePosition_ = 0;
};

} // namespace

RC DiffRunBsDiffOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS, void *)
{
    const uint64_t R = reference.length();
    const uint64_t C = candidate.length();
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;
    // Two arrays of R + 1 signed 64-bit numbers, and both sides read whole.
    const uint64_t cap = DIFF_BSDIFF_MEMORY_CAP;
    if (R > cap / 17 || C > cap - 17 * (R + 1)) {
        return DiffRefuseOverCap("bsdiff", R, C, cap);
    }
    std::vector<Index> I, V;
    try {
        I.resize(R + 1);
        V.resize(R + 1);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8_t *old = nullptr;
    const uint8_t *nw = nullptr;
    if ((rc = DiffAccessWhole(reference, candidate, &old, &nw)) != RC_SUCCESS)
        return rc;
    const auto oldsize = static_cast<Index>(R);
    const auto newsize = static_cast<Index>(C);
    SuffixSort(I.data(), V.data(), old, oldsize);
    // The search needs only I; the swap frees V's memory, which clear() would keep.
    std::vector<Index>().swap(V);

    Converter converter(diff, old, oldsize, nw);
    Index scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
    while (scan < newsize) {
        Index oldscore = 0;
        Index scsc;
        for (scsc = scan += len; scan < newsize; scan++) {
            len = Search(I.data(), old, oldsize, nw + scan, newsize - scan, 0, oldsize, &pos);
            // oldscore counts the bytes from scan up to scsc that the previous alignment already
            // gets right. scsc only moves forward, so no byte is counted twice.
            for (; scsc < scan + len; scsc++)
                if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc])
                    oldscore++;
            // Stops where the match merely continues the old alignment, or beats it by more than 8
            // bytes: with oldscore 20, a length of 28 goes on and 29 stops.
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan])
                oldscore--;
        }
        // An equal score means the old alignment still holds, so nothing is emitted and the next
        // round skips len bytes. The end of the candidate flushes the last copy.
        if (len != oldscore || scan == newsize) {
            Index s = 0, Sf = 0, lenf = 0, i;
            // Extends the previous copy forward to the length with the best surplus of agreeing
            // over differing bytes. For agree, differ, agree, agree the surplus runs 1, 0, 1, 2,
            // so lenf becomes 4.
            for (i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[lastpos + i] == nw[lastscan + i])
                    s++;
                i++;
                if (s * 2 - i > Sf * 2 - lenf) {
                    Sf = s;
                    lenf = i;
                }
            }
            Index lenb = 0;
            if (scan < newsize) {
                Index Sb = 0;
                s = 0;
                for (i = 1; scan >= lastscan + i && pos >= i; i++) {
                    if (old[pos - i] == nw[scan - i])
                        s++;
                    if (s * 2 - i > Sb * 2 - lenb) {
                        Sb = s;
                        lenb = i;
                    }
                }
            }
            // Both extensions claim the same candidate bytes. The split point gives the first lens
            // of them to the previous copy and the rest to the new one, where the forward side's
            // lead in agreeing bytes peaks. With overlap 5 and lens 2, lenf loses 3 and lenb 2, so
            // extra becomes 0.
            if (lastscan + lenf > scan - lenb) {
                const Index overlap = (lastscan + lenf) - (scan - lenb);
                Index Ss = 0, lens = 0;
                s = 0;
                for (i = 0; i < overlap; i++) {
                    if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i])
                        s++;
                    if (nw[scan - lenb + i] == old[pos - lenb + i])
                        s--;
                    if (s > Ss) {
                        Ss = s;
                        lens = i + 1;
                    }
                }
                lenf += lens - overlap;
                lenb -= lens;
            }
            // The control triple (lenf, extra, seek) of the published format.
            const Index extra = (scan - lenb) - (lastscan + lenf);
            if ((rc = converter.copy(lastpos, lastscan, lenf, extra)) != RC_SUCCESS)
                return rc;
            // The new match, with its backward extension, becomes the copy that the next emission
            // writes.
            lastscan = scan - lenb;
            lastpos = pos - lenb;
            lastoffset = pos - scan;
        }
    }
    return converter.finish();
}
