// The piece table of byte arrays as a counted B+ tree.
#include "bytearrayimpl.h"

#include <cstring>
#include <new>

namespace {

// Entries of a full leaf and of a full inner node.  A build may choose small
// nodes (the fuzz build does) so that short inputs split, merge and even out
// nodes on every level.
#ifdef TRELLAN_PIECE_NODE_SIZE
constexpr unsigned kLeafMax = TRELLAN_PIECE_NODE_SIZE;
constexpr unsigned kInnerMax = TRELLAN_PIECE_NODE_SIZE;
#else
constexpr unsigned kLeafMax = 64;
constexpr unsigned kInnerMax = 64;
#endif
static_assert(kLeafMax >= 8 && kInnerMax >= 8, "a quarter of a node must be two entries at least");
// Below a quarter full a node is merged with or evened out against a
// neighbour, so that the height stays logarithmic without a rebalance after
// every erase.
constexpr unsigned kLeafMin = kLeafMax / 4;
constexpr unsigned kInnerMin = kInnerMax / 4;
// The single leaf of a small table starts this small and grows by four, so
// that the many arrays of one or two pieces (an undo record's bytes) stay
// small.
constexpr unsigned kFirstLeaf = 2;

} // namespace

struct PieceTree::Leaf {
    uint32_t n;
    uint32_t cap;
    BytePiece *items() { return reinterpret_cast<BytePiece *>(this + 1); }
    const BytePiece *items() const { return reinterpret_cast<const BytePiece *>(this + 1); }
};
static_assert(sizeof(PieceTree::Leaf) % alignof(BytePiece) == 0, "the pieces follow the leaf's header");

struct PieceTree::Inner {
    uint32_t n;
    uint64_t counts[kInnerMax]; // pieces under each child
    uint64_t sums[kInnerMax];   // bytes under each child
    void *child[kInnerMax];
};

namespace {

// The child of an inner node that holds its piece number index, which
// becomes the number within that child.
unsigned childByCount(const PieceTree::Inner *inner, uint64_t &index)
{
    unsigned s = 0;
    while (s + 1 < inner->n && index >= inner->counts[s])
        index -= inner->counts[s++];
    return s;
}

uint64_t lengthsOf(const BytePiece *items, unsigned n)
{
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; ++i)
        sum += items[i].length;
    return sum;
}

uint64_t totalOf(const uint64_t *values, unsigned n)
{
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; ++i)
        sum += values[i];
    return sum;
}

} // namespace

PieceTree::PieceTree() = default;

PieceTree::~PieceTree() { reset(); }

PieceTree::Leaf *PieceTree::newLeaf(unsigned cap)
{
    void *memory = ::operator new(sizeof(Leaf) + cap * sizeof(BytePiece), std::nothrow);
    if (!memory)
        return nullptr;
    Leaf *leaf = new (memory) Leaf;
    leaf->n = 0;
    leaf->cap = cap;
    return leaf;
}

PieceTree::Inner *PieceTree::newInner()
{
    Inner *inner = new (std::nothrow) Inner;
    if (inner)
        inner->n = 0;
    return inner;
}

void PieceTree::freeLeaf(Leaf *leaf)
{
    leaf->~Leaf();
    ::operator delete(leaf);
}

void PieceTree::freeInner(Inner *inner) { delete inner; }

void PieceTree::destroy(void *node, unsigned height)
{
    if (!node)
        return;
    if (height == 0) {
        freeLeaf(static_cast<Leaf *>(node));
        return;
    }
    Inner *inner = static_cast<Inner *>(node);
    for (unsigned i = 0; i < inner->n; ++i)
        destroy(inner->child[i], height - 1);
    freeInner(inner);
}

void PieceTree::reset()
{
    destroy(root_, height_);
    root_ = nullptr;
    height_ = 0;
    count_ = 0;
    length_ = 0;
}

void PieceTree::visit(void *node, unsigned height, void (*fn)(const BytePiece &, void *), void *context)
{
    if (!node)
        return;
    if (height == 0) {
        const Leaf *leaf = static_cast<const Leaf *>(node);
        for (unsigned i = 0; i < leaf->n; ++i)
            fn(leaf->items()[i], context);
        return;
    }
    const Inner *inner = static_cast<const Inner *>(node);
    for (unsigned i = 0; i < inner->n; ++i)
        visit(inner->child[i], height - 1, fn, context);
}

void PieceTree::forEach(void (*fn)(const BytePiece &, void *), void *context) const
{
    visit(root_, height_, fn, context);
}

uint64_t PieceTree::count() const { return count_; }
uint64_t PieceTree::length() const { return length_; }

PieceTree::Leaf *PieceTree::descend(uint64_t &index, Step *path) const
{
    void *node = root_;
    for (unsigned d = 0; d < height_; ++d) {
        Inner *inner = static_cast<Inner *>(node);
        unsigned s = childByCount(inner, index);
        if (path)
            path[d] = Step{inner, s};
        node = inner->child[s];
    }
    return static_cast<Leaf *>(node);
}

const BytePiece &PieceTree::at(uint64_t index) const
{
    Leaf *leaf = descend(index, nullptr);
    return leaf->items()[index];
}

BytePiece &PieceTree::mutableAt(uint64_t index)
{
    Leaf *leaf = descend(index, nullptr);
    return leaf->items()[index];
}

uint64_t PieceTree::startOf(uint64_t index) const
{
    if (index >= count_)
        return length_;
    uint64_t start = 0;
    const void *node = root_;
    for (unsigned d = 0; d < height_; ++d) {
        const Inner *inner = static_cast<const Inner *>(node);
        unsigned s = childByCount(inner, index);
        start += totalOf(inner->sums, s);
        node = inner->child[s];
    }
    const Leaf *leaf = static_cast<const Leaf *>(node);
    return start + lengthsOf(leaf->items(), static_cast<unsigned>(index));
}

uint64_t PieceTree::locate(uint64_t pos, uint64_t *start, const BytePiece **piece) const
{
    if (piece)
        *piece = nullptr;
    if (pos >= length_) {
        if (start)
            *start = length_;
        return count_;
    }
    uint64_t index = 0, base = 0;
    const void *node = root_;
    for (unsigned d = 0; d < height_; ++d) {
        const Inner *inner = static_cast<const Inner *>(node);
        unsigned s = 0;
        // Every node holds more than pos bytes past what was skipped, so
        // the scan stops inside it.
        while (s + 1 < inner->n && pos >= inner->sums[s]) {
            pos -= inner->sums[s];
            base += inner->sums[s];
            index += inner->counts[s++];
        }
        node = inner->child[s];
    }
    const Leaf *leaf = static_cast<const Leaf *>(node);
    const BytePiece *items = leaf->items();
    unsigned k = 0;
    while (k < leaf->n && pos >= items[k].length) {
        pos -= items[k].length;
        base += items[k++].length;
    }
    if (start)
        *start = base;
    if (piece && k < leaf->n)
        *piece = items + k;
    return index + k;
}

void PieceTree::setLength(uint64_t index, uint64_t length)
{
    Step path[kMaxDepth];
    Leaf *leaf = descend(index, path);
    BytePiece &piece = leaf->items()[index];
    // Unsigned arithmetic wraps back to the right totals whichever way the
    // length moves.
    const uint64_t delta = length - piece.length;
    piece.length = length;
    for (unsigned d = 0; d < height_; ++d)
        path[d].node->sums[path[d].slot] += delta;
    length_ += delta;
}

PieceTree::Leaf *PieceTree::grow(Leaf *leaf)
{
    // Four times the room holds the two pieces at most that a splice adds.
    const unsigned cap = leaf->cap * 4 < kLeafMax ? leaf->cap * 4 : kLeafMax;
    Leaf *grown = newLeaf(cap);
    if (!grown)
        return nullptr;
    grown->n = leaf->n;
    std::memcpy(grown->items(), leaf->items(), leaf->n * sizeof(BytePiece));
    freeLeaf(leaf);
    return grown;
}

bool PieceTree::splitChild(Inner *parent, unsigned s, bool leafChild)
{
    void *right = nullptr;
    uint64_t count = 0, sum = 0;
    if (leafChild) {
        Leaf *l = static_cast<Leaf *>(parent->child[s]);
        Leaf *r = newLeaf(kLeafMax);
        if (!r)
            return false;
        const unsigned keep = l->n / 2;
        r->n = l->n - keep;
        std::memcpy(r->items(), l->items() + keep, r->n * sizeof(BytePiece));
        l->n = keep;
        count = r->n;
        sum = lengthsOf(r->items(), r->n);
        right = r;
    } else {
        Inner *l = static_cast<Inner *>(parent->child[s]);
        Inner *r = newInner();
        if (!r)
            return false;
        const unsigned keep = l->n / 2;
        r->n = l->n - keep;
        std::memcpy(r->counts, l->counts + keep, r->n * sizeof(uint64_t));
        std::memcpy(r->sums, l->sums + keep, r->n * sizeof(uint64_t));
        std::memcpy(r->child, l->child + keep, r->n * sizeof(void *));
        l->n = keep;
        count = totalOf(r->counts, r->n);
        sum = totalOf(r->sums, r->n);
        right = r;
    }
    const unsigned after = parent->n - s - 1;
    std::memmove(parent->counts + s + 2, parent->counts + s + 1, after * sizeof(uint64_t));
    std::memmove(parent->sums + s + 2, parent->sums + s + 1, after * sizeof(uint64_t));
    std::memmove(parent->child + s + 2, parent->child + s + 1, after * sizeof(void *));
    parent->counts[s + 1] = count;
    parent->sums[s + 1] = sum;
    parent->child[s + 1] = right;
    parent->counts[s] -= count;
    parent->sums[s] -= sum;
    ++parent->n;
    return true;
}

bool PieceTree::insert(uint64_t index, const BytePiece &piece) { return splice(index, false, &piece, 1); }

bool PieceTree::replace(uint64_t index, const BytePiece *with, unsigned n) { return splice(index, true, with, n); }

bool PieceTree::splice(uint64_t index, bool replacing, const BytePiece *with, unsigned n)
{
    // What the leaf gains; a leaf with less room than that counts as full.
    const unsigned extra = n - (replacing ? 1 : 0);
    if (!root_) {
        Leaf *leaf = newLeaf(kFirstLeaf);
        if (!leaf)
            return false;
        root_ = leaf;
    }
    // A lone leaf grows to the full size first: every leaf below an inner
    // node has the full size, so that neighbours can always merge.
    if (height_ == 0) {
        Leaf *leaf = static_cast<Leaf *>(root_);
        if (leaf->n + extra > leaf->cap && leaf->cap < kLeafMax) {
            leaf = grow(leaf);
            if (!leaf)
                return false;
            root_ = leaf;
        }
    }
    // A full root gets a new root above it; then every node on the way down
    // that is full is split before it is entered, so that a split always
    // finds room in its parent.  Each step leaves a whole tree, so running
    // out of memory midway loses nothing.
    const bool rootFull =
        height_ == 0 ? static_cast<Leaf *>(root_)->n + extra > kLeafMax : static_cast<Inner *>(root_)->n == kInnerMax;
    if (rootFull) {
        Inner *top = newInner();
        if (!top)
            return false;
        top->n = 1;
        top->counts[0] = count_;
        top->sums[0] = length_;
        top->child[0] = root_;
        root_ = top;
        ++height_;
    }
    Step path[kMaxDepth];
    void *node = root_;
    for (unsigned d = 0; d < height_; ++d) {
        Inner *inner = static_cast<Inner *>(node);
        unsigned s = childByCount(inner, index);
        const bool leafChild = d + 1 == height_;
        const bool full = leafChild ? static_cast<Leaf *>(inner->child[s])->n + extra > kLeafMax
                                    : static_cast<Inner *>(inner->child[s])->n == kInnerMax;
        if (full) {
            if (!splitChild(inner, s, leafChild))
                return false;
            // An insert at the very end of the left half may go either way.
            if (replacing ? index >= inner->counts[s] : index > inner->counts[s])
                index -= inner->counts[s++];
        }
        path[d] = Step{inner, s};
        node = inner->child[s];
    }
    Leaf *leaf = static_cast<Leaf *>(node);
    BytePiece *items = leaf->items();
    const uint64_t removed = replacing ? items[index].length : 0;
    const uint64_t after = index + (replacing ? 1 : 0);
    std::memmove(items + index + n, items + after, (leaf->n - after) * sizeof(BytePiece));
    uint64_t added = 0;
    for (unsigned i = 0; i < n; ++i) {
        items[index + i] = with[i];
        added += with[i].length;
    }
    leaf->n += extra;
    // Unsigned arithmetic wraps back to the right totals when bytes go.
    const uint64_t delta = added - removed;
    for (unsigned d = 0; d < height_; ++d) {
        path[d].node->counts[path[d].slot] += extra;
        path[d].node->sums[path[d].slot] += delta;
    }
    count_ += extra;
    length_ += delta;
    return true;
}

BytePiece PieceTree::erase(uint64_t index)
{
    Step path[kMaxDepth];
    Leaf *leaf = descend(index, path);
    BytePiece *items = leaf->items();
    const BytePiece piece = items[index];
    std::memmove(items + index, items + index + 1, (leaf->n - index - 1) * sizeof(BytePiece));
    --leaf->n;
    for (unsigned d = 0; d < height_; ++d) {
        --path[d].node->counts[path[d].slot];
        path[d].node->sums[path[d].slot] -= piece.length;
    }
    --count_;
    length_ -= piece.length;
    rebalance(path);
    return piece;
}

void PieceTree::rebalance(Step *path)
{
    // From the leaf up: a node below its minimum is merged into a neighbour
    // when both fit in one, which takes an entry from the parent (checked
    // next), or else shares the neighbour's entries evenly, which ends it.
    for (unsigned d = height_; d-- > 0;) {
        Inner *parent = path[d].node;
        const unsigned s = path[d].slot;
        const bool leafChild = d + 1 == height_;
        const unsigned min = leafChild ? kLeafMin : kInnerMin;
        const unsigned max = leafChild ? kLeafMax : kInnerMax;
        const unsigned size =
            leafChild ? static_cast<Leaf *>(parent->child[s])->n : static_cast<Inner *>(parent->child[s])->n;
        if (size >= min)
            break;
        if (parent->n < 2)
            continue;
        const unsigned a = s + 1 < parent->n ? s : s - 1;
        if (leafChild) {
            Leaf *l = static_cast<Leaf *>(parent->child[a]);
            Leaf *r = static_cast<Leaf *>(parent->child[a + 1]);
            if (l->n + r->n <= max) {
                std::memcpy(l->items() + l->n, r->items(), r->n * sizeof(BytePiece));
                l->n += r->n;
                freeLeaf(r);
            } else {
                const unsigned total = l->n + r->n, left = total / 2;
                if (l->n < left) {
                    const unsigned move = left - l->n;
                    std::memcpy(l->items() + l->n, r->items(), move * sizeof(BytePiece));
                    std::memmove(r->items(), r->items() + move, (r->n - move) * sizeof(BytePiece));
                } else {
                    const unsigned move = l->n - left;
                    std::memmove(r->items() + move, r->items(), r->n * sizeof(BytePiece));
                    std::memcpy(r->items(), l->items() + left, move * sizeof(BytePiece));
                }
                l->n = left;
                r->n = total - left;
                parent->counts[a] = l->n;
                parent->sums[a] = lengthsOf(l->items(), l->n);
                parent->counts[a + 1] = r->n;
                parent->sums[a + 1] = lengthsOf(r->items(), r->n);
                break;
            }
        } else {
            Inner *l = static_cast<Inner *>(parent->child[a]);
            Inner *r = static_cast<Inner *>(parent->child[a + 1]);
            if (l->n + r->n <= max) {
                std::memcpy(l->counts + l->n, r->counts, r->n * sizeof(uint64_t));
                std::memcpy(l->sums + l->n, r->sums, r->n * sizeof(uint64_t));
                std::memcpy(l->child + l->n, r->child, r->n * sizeof(void *));
                l->n += r->n;
                freeInner(r);
            } else {
                const unsigned total = l->n + r->n, left = total / 2;
                if (l->n < left) {
                    const unsigned move = left - l->n, rest = r->n - move;
                    std::memcpy(l->counts + l->n, r->counts, move * sizeof(uint64_t));
                    std::memcpy(l->sums + l->n, r->sums, move * sizeof(uint64_t));
                    std::memcpy(l->child + l->n, r->child, move * sizeof(void *));
                    std::memmove(r->counts, r->counts + move, rest * sizeof(uint64_t));
                    std::memmove(r->sums, r->sums + move, rest * sizeof(uint64_t));
                    std::memmove(r->child, r->child + move, rest * sizeof(void *));
                } else {
                    const unsigned move = l->n - left;
                    std::memmove(r->counts + move, r->counts, r->n * sizeof(uint64_t));
                    std::memmove(r->sums + move, r->sums, r->n * sizeof(uint64_t));
                    std::memmove(r->child + move, r->child, r->n * sizeof(void *));
                    std::memcpy(r->counts, l->counts + left, move * sizeof(uint64_t));
                    std::memcpy(r->sums, l->sums + left, move * sizeof(uint64_t));
                    std::memcpy(r->child, l->child + left, move * sizeof(void *));
                }
                l->n = left;
                r->n = total - left;
                parent->counts[a] = totalOf(l->counts, l->n);
                parent->sums[a] = totalOf(l->sums, l->n);
                parent->counts[a + 1] = totalOf(r->counts, r->n);
                parent->sums[a + 1] = totalOf(r->sums, r->n);
                break;
            }
        }
        // Merged: the right one's entry leaves the parent.
        parent->counts[a] += parent->counts[a + 1];
        parent->sums[a] += parent->sums[a + 1];
        const unsigned after = parent->n - a - 2;
        std::memmove(parent->counts + a + 1, parent->counts + a + 2, after * sizeof(uint64_t));
        std::memmove(parent->sums + a + 1, parent->sums + a + 2, after * sizeof(uint64_t));
        std::memmove(parent->child + a + 1, parent->child + a + 2, after * sizeof(void *));
        --parent->n;
    }
    // A root with one child gives way to it.
    while (height_ > 0 && static_cast<Inner *>(root_)->n == 1) {
        Inner *top = static_cast<Inner *>(root_);
        root_ = top->child[0];
        --height_;
        freeInner(top);
    }
}
