// Longest common subsequence by Hunt and Szymanski: for each reference byte
// the candidate positions of its value, in decreasing order, update the
// threshold array by binary search.  Each update keeps a link to the match it
// extends, so the subsequence walks back into entries.  Time and memory grow
// with the number of equal byte pairs, which is therefore capped.
#include "qodiffcore.h"

#include <algorithm>
#include <vector>

namespace {

struct Link {
    uint64_t i;
    uint64_t j;
    int64_t previous; // index into the links, -1 for none
};

} // namespace

RC DiffRunHuntSzymanskiOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS, void *)
{
    const uint64_t R = reference.length();
    const uint64_t C = candidate.length();
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;
    const uint8_t *ref = nullptr;
    const uint8_t *cand = nullptr;
    if ((rc = DiffAccessWhole(reference, candidate, &ref, &cand)) != RC_SUCCESS)
        return rc;
    uint64_t referenceCounts[256] = {0};
    uint64_t candidateCounts[256] = {0};
    for (uint64_t i = 0; i < R; i++)
        referenceCounts[ref[i]]++;
    for (uint64_t j = 0; j < C; j++)
        candidateCounts[cand[j]]++;
    uint64_t pairs = 0;
    for (int v = 0; v < 256; v++) {
        const uint64_t a = referenceCounts[v], b = candidateCounts[v];
        if (b != 0 && a > (DIFF_HUNT_SZYMANSKI_MATCH_CAP - pairs) / b) {
            return DiffRefuseOverCap("Hunt-Szymanski (pairs of equal bytes)", R, C, DIFF_HUNT_SZYMANSKI_MATCH_CAP);
        }
        pairs += a * b;
    }

    std::vector<uint64_t> starts(257, 0);
    std::vector<uint64_t> positions;
    std::vector<uint64_t> thresholds; // thresholds[k]: least candidate end of a common subsequence of length k + 1
    std::vector<int64_t> heads;       // the link that set thresholds[k]
    std::vector<Link> links;
    try {
        for (int v = 0; v < 256; v++)
            starts[v + 1] = starts[v] + candidateCounts[v];
        positions.resize(C);
        std::vector<uint64_t> fill(starts.begin(), starts.end() - 1);
        // Decreasing order inside each value's list.
        for (uint64_t j = C; j-- > 0;)
            positions[fill[cand[j]]++] = j;
        for (uint64_t i = 0; i < R; i++) {
            const uint8_t v = ref[i];
            for (uint64_t p = starts[v]; p < starts[v + 1]; p++) {
                const uint64_t j = positions[p];
                const auto it = std::lower_bound(thresholds.begin(), thresholds.end(), j);
                const auto k = static_cast<size_t>(it - thresholds.begin());
                if (it != thresholds.end() && *it == j)
                    continue;
                links.push_back({i, j, k > 0 ? heads[k - 1] : -1});
                if (it == thresholds.end()) {
                    thresholds.push_back(j);
                    heads.push_back(static_cast<int64_t>(links.size() - 1));
                } else {
                    *it = j;
                    heads[k] = static_cast<int64_t>(links.size() - 1);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }

    // Walk the matches back from the last one.
    DiffBackwardEmitter emitter;
    uint64_t a = R, b = C;
    for (int64_t l = heads.empty() ? -1 : heads.back(); l >= 0; l = links[static_cast<size_t>(l)].previous) {
        const Link &link = links[static_cast<size_t>(l)];
        emitter.deleted(a - link.i - 1);
        emitter.inserted(b - link.j - 1);
        emitter.common(1);
        a = link.i;
        b = link.j;
    }
    emitter.finish(a, b);
    return emitter.appendTo(diff);
}
