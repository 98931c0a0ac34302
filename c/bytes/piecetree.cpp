// The piece table of byte arrays as an implicit treap.
#include "bytearrayimpl.h"

#include <new>

struct PieceTree::Node {
    BytePiece piece;
    uint64_t sum;   // lengths of the subtree
    uint64_t nodes; // pieces in the subtree
    uint64_t priority;
    Node *left;
    Node *right;
};

PieceTree::PieceTree() : seed_(0x9E3779B97F4A7C15ull) {}

PieceTree::~PieceTree() { destroy(root_); }

uint64_t PieceTree::sumOf(const Node *n) { return n ? n->sum : 0; }
uint64_t PieceTree::countOf(const Node *n) { return n ? n->nodes : 0; }

void PieceTree::pull(Node *n)
{
    n->sum = sumOf(n->left) + n->piece.length + sumOf(n->right);
    n->nodes = countOf(n->left) + 1 + countOf(n->right);
}

void PieceTree::destroy(Node *n)
{
    // Iterative, so that a degenerate tree cannot overflow the stack.
    std::vector<Node *> stack;
    if (n)
        stack.push_back(n);
    while (!stack.empty()) {
        Node *t = stack.back();
        stack.pop_back();
        if (t->left)
            stack.push_back(t->left);
        if (t->right)
            stack.push_back(t->right);
        delete t;
    }
}

void PieceTree::split(Node *t, uint64_t k, Node *&a, Node *&b)
{
    if (!t) {
        a = b = nullptr;
        return;
    }
    if (countOf(t->left) >= k) {
        split(t->left, k, a, t->left);
        b = t;
    } else {
        split(t->right, k - countOf(t->left) - 1, t->right, b);
        a = t;
    }
    pull(t);
}

PieceTree::Node *PieceTree::merge(Node *a, Node *b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    if (a->priority > b->priority) {
        a->right = merge(a->right, b);
        pull(a);
        return a;
    }
    b->left = merge(a, b->left);
    pull(b);
    return b;
}

uint64_t PieceTree::count() const { return countOf(root_); }
uint64_t PieceTree::length() const { return sumOf(root_); }

PieceTree::Node *PieceTree::nodeAt(uint64_t index) const
{
    Node *t = root_;
    while (t) {
        const uint64_t left = countOf(t->left);
        if (index < left) {
            t = t->left;
        } else if (index == left) {
            return t;
        } else {
            index -= left + 1;
            t = t->right;
        }
    }
    return nullptr;
}

const BytePiece &PieceTree::at(uint64_t index) const { return nodeAt(index)->piece; }
BytePiece &PieceTree::mutableAt(uint64_t index) { return nodeAt(index)->piece; }

uint64_t PieceTree::startOf(uint64_t index) const
{
    uint64_t start = 0;
    Node *t = root_;
    while (t) {
        const uint64_t left = countOf(t->left);
        if (index < left) {
            t = t->left;
        } else {
            start += sumOf(t->left);
            if (index == left)
                return start;
            start += t->piece.length;
            index -= left + 1;
            t = t->right;
        }
    }
    return start;
}

uint64_t PieceTree::locate(uint64_t pos, uint64_t *start) const
{
    uint64_t index = 0, base = 0;
    Node *t = root_;
    if (pos >= length()) {
        if (start)
            *start = length();
        return count();
    }
    while (t) {
        const uint64_t leftSum = sumOf(t->left);
        if (pos < leftSum) {
            t = t->left;
            continue;
        }
        if (pos - leftSum < t->piece.length) {
            if (start)
                *start = base + leftSum;
            return index + countOf(t->left);
        }
        pos -= leftSum + t->piece.length;
        base += leftSum + t->piece.length;
        index += countOf(t->left) + 1;
        t = t->right;
    }
    if (start)
        *start = base;
    return index;
}

void PieceTree::setLength(uint64_t index, uint64_t length)
{
    Node *target = nodeAt(index);
    const uint64_t old = target->piece.length;
    Node *t = root_;
    // Every subtree on the way down holds the piece.
    while (t) {
        t->sum = t->sum - old + length;
        const uint64_t left = countOf(t->left);
        if (index < left) {
            t = t->left;
        } else if (index == left) {
            break;
        } else {
            index -= left + 1;
            t = t->right;
        }
    }
    target->piece.length = length;
}

bool PieceTree::insert(uint64_t index, const BytePiece &piece)
{
    Node *n = new (std::nothrow) Node;
    if (!n)
        return false;
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    *n = Node{piece, piece.length, 1, seed_, nullptr, nullptr};
    Node *a, *b;
    split(root_, index, a, b);
    root_ = merge(merge(a, n), b);
    return true;
}

BytePiece PieceTree::erase(uint64_t index)
{
    Node *a, *b, *mid, *c;
    split(root_, index, a, b);
    split(b, 1, mid, c);
    BytePiece piece = mid->piece;
    delete mid;
    root_ = merge(a, c);
    return piece;
}
