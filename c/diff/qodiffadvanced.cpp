// The advanced comparison: walk both sides in step while they agree; at a
// mismatch open a window (1,024 reference and 2,048 candidate bytes), build
// chains of matching bytes in it, keep the best chain and resume after it.
// Memory stays bounded by the window sizes.
//
// Building chains costs milliseconds per window, which over unrelated data
// (every window a mismatch) made 64 MiB take minutes.  So a window is first
// asked cheaply whether its two sides share any run of DIFF_COMMON_RUN bytes;
// when they share none, the chains could only string together chance
// matches, and the window's reference length is passed on both sides as part
// of one change instead.  The result stays a true comparison: only bytes
// that really agree are ever called equal.
#include "qodiffcommonrun.h"
#include "qodiffcore.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint64_t kReferenceWindow = 1024;
constexpr uint64_t kCandidateWindow = 2048;
constexpr size_t kMaxHeads = 30;
constexpr size_t kAttempts = 16;
constexpr int32_t kNone = -1;
// Chains hold at most one match per reference byte of a window.
constexpr int kLevels = 11;
static_assert((1u << kLevels) > kReferenceWindow, "jumps must span a whole chain");
static_assert(kCandidateWindow <= DIFF_COMMON_RUN_SAMPLED, "the candidate window is the sampled side");

// A match ref[i] = cand[j] and the chain of matches before it.  Nodes live
// until the next window: with at most kAttempts matches per reference byte a
// window makes a bounded number of them, so none is freed one by one.
struct Node {
    int32_t i;
    int32_t j;
    int32_t score;
    int32_t length;
    int32_t predecessor; // index into the pool, or kNone
    // up[k]: the ancestor 2^k steps back; a chain's j falls strictly, so the
    // first ancestor below a given j is found in log steps.
    int32_t up[kLevels];
};

class Window {
public:
    RC open(const uint8_t *ref, uint64_t refCount, const uint8_t *cand, uint64_t candCount);
    // The best head, or kNone when no byte matched.
    int32_t best() const;
    const Node &node(int32_t index) const { return nodes_[static_cast<size_t>(index)]; }

private:
    RC addMatch(int32_t i, int32_t j, bool *resume, int32_t *lowerBound);
    RC allocate(int32_t *index);
    bool better(const Node &n, int32_t candidate, bool tiesAccepted) const;
    int32_t take(Node &n, int32_t predecessor);
    // The first node back from X with a j below j, within depth steps.
    bool firstBelow(const Node &x, int32_t j, int32_t depth, int32_t *found) const;
    void link(Node &n) const;

    std::vector<Node> nodes_;
    // The heads with copies of the fields every match looks at, so that the
    // scan over them stays in a few cache lines.
    struct Head {
        int32_t i, j, length, score, node;
    };
    std::vector<Head> heads_;
    std::vector<int32_t> occurrences_[256];
};

RC Window::allocate(int32_t *index)
{
    if (nodes_.size() >= static_cast<size_t>(INT32_MAX))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        nodes_.push_back(Node{});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *index = static_cast<int32_t>(nodes_.size() - 1);
    return RC_SUCCESS;
}

inline bool Window::better(const Node &n, int32_t candidate, bool tiesAccepted) const
{
    if (candidate == kNone)
        return n.length <= 1;
    const Node &x = nodes_[static_cast<size_t>(candidate)];
    if (x.i == n.i || x.j == n.j)
        return false;
    if (x.length + 1 > n.length)
        return true;
    if (x.length + 1 < n.length)
        return false;
    const int32_t s = x.score + (n.i == x.i + 1 ? 1 : 0) + (n.j == x.j + 1 ? 1 : 0);
    if (s > n.score)
        return true;
    return s == n.score && tiesAccepted;
}

// Makes predecessor (or none) the node's predecessor, with length and score.
inline int32_t Window::take(Node &n, int32_t predecessor)
{
    n.predecessor = predecessor;
    if (predecessor == kNone) {
        n.length = 1;
        n.score = 1;
    } else {
        const Node &x = nodes_[static_cast<size_t>(predecessor)];
        n.length = x.length + 1;
        n.score = x.score + (n.i == x.i + 1 ? 1 : 0) + (n.j == x.j + 1 ? 1 : 0);
    }
    return predecessor;
}

inline bool Window::firstBelow(const Node &x, int32_t j, int32_t depth, int32_t *found) const
{
    if (depth < 1)
        return false;
    int32_t y = x.predecessor;
    if (y == kNone || nodes_[static_cast<size_t>(y)].j < j) {
        *found = y;
        return true;
    }
    // y is at depth 1 with j at or above the bound; the answer is the
    // predecessor of the deepest such ancestor, at most depth steps back.
    int32_t budget = depth - 2;
    if (budget < 0)
        return false;
    const int top = budget > 0 ? std::min(kLevels - 1, 31 - __builtin_clz(static_cast<unsigned>(budget))) : -1;
    for (int k = top; k >= 0; k--) {
        if ((1 << k) > budget)
            continue;
        const int32_t u = nodes_[static_cast<size_t>(y)].up[k];
        if (u != kNone && nodes_[static_cast<size_t>(u)].j >= j) {
            y = u;
            budget -= 1 << k;
        }
    }
    const int32_t candidate = nodes_[static_cast<size_t>(y)].up[0];
    if (candidate != kNone && nodes_[static_cast<size_t>(candidate)].j >= j)
        return false;
    *found = candidate;
    return true;
}

void Window::link(Node &n) const
{
    n.up[0] = n.predecessor;
    for (int k = 1; k < kLevels; k++)
        n.up[k] = n.up[k - 1] == kNone ? kNone : nodes_[static_cast<size_t>(n.up[k - 1])].up[k - 1];
}

RC Window::addMatch(int32_t i, int32_t j, bool *resume, int32_t *lowerBound)
{
    *resume = false;
    *lowerBound = INT32_MAX;
    Node n{i, j, 1, 1, kNone, {}};
    enum { NONE, REPLACE, APPEND } outcome = heads_.empty() ? APPEND : NONE;
    size_t replaceAt = 0;
    size_t pick = SIZE_MAX;
    int32_t lengthLimit = INT32_MAX, scoreLimit = INT32_MAX, distance = 0;
    for (size_t h = heads_.size(); h-- > 0;) {
        const Head &x = heads_[h];
        const int32_t d = std::abs(x.i - x.j);
        if (x.length <= lengthLimit && x.score <= scoreLimit && d > distance) {
            pick = h;
            lengthLimit = x.length;
            scoreLimit = x.score;
            distance = d;
        }
        if (x.i == i)
            continue;
        if (x.j + 1 < *lowerBound)
            *lowerBound = x.j + 1;
        if (x.j < j) {
            if (better(n, x.node, false)) {
                take(n, x.node);
                outcome = REPLACE;
                replaceAt = h;
            }
        } else {
            *resume = true;
            // Y lies d >= 1 steps back in X's chain and has length X.length - d:
            // deeper than X.length + 1 - n.length it cannot win, so the
            // search stops there.
            int32_t y;
            if (!firstBelow(nodes_[static_cast<size_t>(x.node)], j, x.length + 1 - n.length, &y))
                continue;
            if (better(n, y, true)) {
                take(n, y);
                outcome = APPEND;
            }
        }
    }
    if (outcome == NONE)
        return RC_SUCCESS;
    link(n);
    int32_t index;
    RC rc = allocate(&index);
    if (rc != RC_SUCCESS)
        return rc;
    nodes_[static_cast<size_t>(index)] = n;
    if (outcome == REPLACE) {
        // The replaced head lives on as the node's predecessor.
        heads_[replaceAt] = Head{n.i, n.j, n.length, n.score, index};
        return RC_SUCCESS;
    }
    try {
        heads_.push_back(Head{n.i, n.j, n.length, n.score, index});
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    if (heads_.size() > kMaxHeads && pick != SIZE_MAX)
        heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(pick));
    return RC_SUCCESS;
}

RC Window::open(const uint8_t *ref, uint64_t refCount, const uint8_t *cand, uint64_t candCount)
{
    heads_.clear();
    nodes_.clear();
    try {
        for (auto &list : occurrences_)
            list.clear();
        for (uint64_t j = 0; j < candCount; j++)
            occurrences_[cand[j]].push_back(static_cast<int32_t>(j));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    int32_t seen[256] = {0};
    for (uint64_t i = 0; i < refCount; i++) {
        const uint8_t c = ref[i];
        // Start near the diagonal of equal ordinals.
        const int32_t k = seen[c] - 8 > 0 ? seen[c] - 8 : 0;
        seen[c]++;
        const std::vector<int32_t> &list = occurrences_[c];
        int32_t lower = 0;
        // At most kAttempts candidates per reference byte: in data of few
        // byte values every value occurs hundreds of times in a window, and
        // trying them all makes a window cost seconds.
        const size_t last = std::min(list.size(), static_cast<size_t>(k) + kAttempts);
        for (size_t p = static_cast<size_t>(k); p < last; p++) {
            const int32_t j = list[p];
            if (j < lower)
                continue;
            bool resume;
            RC rc = addMatch(static_cast<int32_t>(i), j, &resume, &lower);
            if (rc != RC_SUCCESS)
                return rc;
            if (!resume)
                break;
        }
    }
    return RC_SUCCESS;
}

int32_t Window::best() const
{
    const Head *best = nullptr;
    for (const Head &x : heads_) {
        if (!best || x.length > best->length || (x.length == best->length && x.score > best->score))
            best = &x;
    }
    return best ? best->node : kNone;
}

// A side read in chunks; a window always lies inside the chunk.
struct Side {
    DiffInput &input;
    uint64_t length;
    uint64_t start = 0;
    uint64_t end = 0;
    const uint8_t *bytes = nullptr;

    explicit Side(DiffInput &in) : input(in), length(in.length()) {}
    // Makes [position, position + count) readable; true when a chunk was loaded.
    RC cover(uint64_t position, uint64_t count, bool *loaded)
    {
        *loaded = false;
        if (position >= start && position + count <= end)
            return RC_SUCCESS;
        const uint64_t left = length - position;
        const uint64_t size = left < DIFF_CHUNK_SIZE ? left : DIFF_CHUNK_SIZE;
        RC rc = input.access(position, size, &bytes);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        start = position;
        end = position + size;
        *loaded = true;
        return RC_SUCCESS;
    }
    const uint8_t *at(uint64_t position) const { return bytes + (position - start); }
};

struct Progress {
    FNDIFFPROGRESS callback;
    void *context;
    uint64_t R, C;
    int64_t lastReference = 0;
    int64_t lastCandidate = 0;
    std::chrono::steady_clock::time_point lastTime = std::chrono::steady_clock::now();

    // Reports when the whole percentage of either side grew, and at least
    // every kQuiet otherwise, so that a cancel is seen soon on any input.
    RC report(uint64_t p, uint64_t q, bool *cancel)
    {
        static constexpr auto kQuiet = std::chrono::milliseconds(100);
        *cancel = false;
        if (!callback)
            return RC_SUCCESS;
        const double referencePercent = static_cast<double>(p) * 100.0 / static_cast<double>(R);
        const double candidatePercent = static_cast<double>(q) * 100.0 / static_cast<double>(C);
        const auto reference = static_cast<int64_t>(referencePercent);
        const auto candidate = static_cast<int64_t>(candidatePercent);
        const bool grew = reference > lastReference || candidate > lastCandidate;
        const auto now = std::chrono::steady_clock::now();
        if (!grew && now - lastTime < kQuiet)
            return RC_SUCCESS;
        lastTime = now;
        lastReference = std::max(lastReference, reference);
        lastCandidate = std::max(lastCandidate, candidate);
        RC rc = callback(context, nullptr, referencePercent, candidatePercent, cancel);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
};

} // namespace

RC DiffRunAdvancedOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS progress, void *context)
{
    Side ref(reference), cand(candidate);
    const uint64_t R = ref.length, C = cand.length;
    RC rc;
    if (DiffHandleEmptySide(diff, R, C, &rc))
        return rc;

    std::unique_ptr<Window> window(new (std::nothrow) Window);
    std::unique_ptr<DiffCommonRunSearch> grams(new (std::nothrow) DiffCommonRunSearch);
    if (!window || !grams)
        return FAIL(RC_OUT_OF_MEMORY);
    Progress reporter{progress, context, R, C};
    uint64_t p = 0, q = 0, run = 0;
    int state = 0;
    bool cancel = false;
    // Equal bytes not yet added: a window's chain may end in equal bytes
    // that the stretch after it goes on with, and they make one entry.
    uint64_t equalBits = 0;
    auto addEqual = [&](uint64_t bits) -> RC {
        equalBits += bits;
        return RC_SUCCESS;
    };
    auto addDifference = [&](uint64_t referenceBits, uint64_t candidateBits) -> RC {
        RC added = equalBits > 0 ? DiffAddEqual(diff, equalBits) : RC_SUCCESS;
        equalBits = 0;
        if (added == RC_SUCCESS)
            added = DiffAddDifference(diff, referenceBits, candidateBits);
        return added;
    };
    // Windows passed over as unrelated, joined into one change.
    uint64_t skippedRef = 0, skippedCand = 0;
    auto flushSkipped = [&]() -> RC {
        if (skippedRef == 0 && skippedCand == 0)
            return RC_SUCCESS;
        RC added = addDifference(skippedRef * 8, skippedCand * 8);
        skippedRef = skippedCand = 0;
        return added;
    };

    while (p < R && q < C && !cancel) {
        bool loadedRef, loadedCand;
        if ((rc = ref.cover(p, 1, &loadedRef)) != RC_SUCCESS || (rc = cand.cover(q, 1, &loadedCand)) != RC_SUCCESS)
            return rc;
        if (loadedRef || loadedCand) {
            if ((rc = reporter.report(ref.start, cand.start, &cancel)) != RC_SUCCESS)
                return rc;
            if (cancel)
                break;
        }
        if (state == 0)
            state = *ref.at(p) == *cand.at(q) ? 1 : 2;
        if (state == 1) {
            // The equal stretch, a word at a time, up to the end of either chunk.
            const uint64_t span = (ref.end - p) < (cand.end - q) ? ref.end - p : cand.end - q;
            const uint64_t k = DiffFindMismatch(ref.at(p), cand.at(q), span);
            run += k;
            p += k;
            q += k;
            if (k == span)
                continue;
        }
        if (run > 0) {
            if ((rc = flushSkipped()) != RC_SUCCESS || (rc = addEqual(run * 8)) != RC_SUCCESS)
                return FAIL(rc);
            run = 0;
        }

        // A window at (p, q).
        const uint64_t refCount = R - p < kReferenceWindow ? R - p : kReferenceWindow;
        const uint64_t candCount = C - q < kCandidateWindow ? C - q : kCandidateWindow;
        if ((rc = ref.cover(p, refCount, &loadedRef)) != RC_SUCCESS ||
            (rc = cand.cover(q, candCount, &loadedCand)) != RC_SUCCESS)
            return rc;
        if ((rc = reporter.report(p, q, &cancel)) != RC_SUCCESS)
            return rc;
        if (cancel)
            break;
        state = 1;
        if (refCount >= DIFF_COMMON_RUN && candCount >= DIFF_COMMON_RUN) {
            // The window finds runs ahead on the candidate side.  The
            // reference is searched as far ahead too, so that a side that
            // fell behind catches up instead of being passed over.
            const uint64_t refAhead = R - p < kCandidateWindow ? R - p : kCandidateWindow;
            if ((rc = ref.cover(p, refAhead, &loadedRef)) != RC_SUCCESS)
                return rc;
            uint64_t inCand = 0, inRef = 0;
            const bool found = grams->find(cand.at(q), candCount, ref.at(p), refAhead, &inCand, &inRef);
            if (found && inRef > inCand && inRef >= refCount) {
                // Reference bytes the candidate lacks: the run then starts on the diagonal.
                skippedRef += inRef - inCand;
                p += inRef - inCand;
                continue;
            }
            if (!found || inRef >= refCount) {
                // Both sides move on alike: unrelated stretches of equal
                // length stay side by side, and a later common part is met in step.
                const uint64_t step = std::min(refCount, candCount);
                skippedRef += step;
                skippedCand += step;
                p += step;
                q += step;
                continue;
            }
        }
        if ((rc = flushSkipped()) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = window->open(ref.at(p), refCount, cand.at(q), candCount)) != RC_SUCCESS)
            return rc;
        const int32_t best = window->best();
        if (best == kNone) {
            if ((rc = addDifference(refCount * 8, candCount * 8)) != RC_SUCCESS)
                return FAIL(rc);
            p += refCount;
            q += candCount;
            continue;
        }

        // The chain from its head back to its first match, emitted in forward order.
        struct Pending {
            uint64_t equal;
            uint64_t reference;
            uint64_t candidate;
        };
        std::vector<Pending> pieces;
        const Node *n = &window->node(best);
        uint64_t e = 0;
        while (true) {
            const int32_t a = n->i, b = n->j;
            if (n->predecessor == kNone) {
                if (e > 0)
                    pieces.push_back({e, 0, 0});
                if (a > 0 || b > 0)
                    pieces.push_back({0, static_cast<uint64_t>(a), static_cast<uint64_t>(b)});
                break;
            }
            const Node &prev = window->node(n->predecessor);
            if (a == prev.i + 1 && b == prev.j + 1) {
                e++;
            } else {
                if (e > 0)
                    pieces.push_back({e, 0, 0});
                const auto gapA = static_cast<uint64_t>(a - prev.i - 1);
                const auto gapB = static_cast<uint64_t>(b - prev.j - 1);
                if (gapA > 0 || gapB > 0)
                    pieces.push_back({0, gapA, gapB});
                e = 1;
            }
            n = &prev;
        }
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            rc = it->equal > 0 ? addEqual(it->equal * 8) : addDifference(it->reference * 8, it->candidate * 8);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
        p += static_cast<uint64_t>(window->node(best).i);
        q += static_cast<uint64_t>(window->node(best).j);
    }

    if (state == 1 && run > 0) {
        if ((rc = flushSkipped()) != RC_SUCCESS || (rc = addEqual(run * 8)) != RC_SUCCESS)
            return FAIL(rc);
    }
    // The rest joins a change that reaches the end.
    skippedRef += R - p;
    skippedCand += C - q;
    if ((rc = flushSkipped()) != RC_SUCCESS || (equalBits > 0 && (rc = DiffAddEqual(diff, equalBits)) != RC_SUCCESS))
        return FAIL(rc);
    return RC_SUCCESS;
}
