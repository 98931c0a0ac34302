// Inside of the byte array module, shared by its files (storages, arrays,
// listeners, views); nothing outside the module includes it.
#ifndef TRELLAN_BYTEARRAYIMPL_H
#define TRELLAN_BYTEARRAYIMPL_H

#include "bytearray.h"

#include <atomic>
#include <cstdint>
#include <vector>

// Storage access for the array and its views.  CopyRange and WriteRange take
// the storage's lock themselves; AccessUnlocked is for memory storages only
// (their bytes never change) and gives RC_NOT_IMPLEMENTED for a kind without direct access.
RC ByteStorageAccessUnlocked(ByteStorage *storage, const BYTEARRAYRANGE *range, const uint8_t **pointer);
RC ByteStorageCopyRange(ByteStorage *storage, const BYTEARRAYRANGE *range, GROW_ARRAY64 *buffer);
RC ByteStorageWriteRange(ByteStorage *storage, const BYTEARRAYRANGE *range, Gio *stream);

struct BytePiece {
    uint64_t offset;
    uint64_t length;
    ByteStorage *storage;
    BYTE_STORAGE_TYPE storageType;
};

// The piece table: a B+ tree counted by pieces and by bytes.  Leaves hold
// runs of pieces side by side and inner nodes the piece count and byte length
// under each child, so a look-up by position or index reads a few cache lines
// on each of a few levels, and an edit moves every later piece without
// touching it.
class PieceTree {
public:
    PieceTree();
    ~PieceTree();
    PieceTree(const PieceTree &) = delete;
    PieceTree &operator=(const PieceTree &) = delete;

    uint64_t count() const;
    uint64_t length() const;
    const BytePiece &at(uint64_t index) const;
    BytePiece &mutableAt(uint64_t index); // not for the length: see setLength
    uint64_t startOf(uint64_t index) const;
    // The index of the first piece that ends after pos (the piece containing
    // pos), or count() when pos is at or past the end; *start is its position
    // and *piece (when asked for) the piece, or null at the end.
    uint64_t locate(uint64_t pos, uint64_t *start, const BytePiece **piece = nullptr) const;
    void setLength(uint64_t index, uint64_t length);
    // Insert and replace return false when no memory was left (the table is
    // as it was).  Replace puts one to three pieces in the place of the piece
    // at index, in one walk down the tree.
    bool insert(uint64_t index, const BytePiece &piece);
    bool replace(uint64_t index, const BytePiece *with, unsigned n);
    BytePiece erase(uint64_t index);
    // Hands every piece to release in order and empties the table.
    template <typename F> void clear(F release)
    {
        forEach([](const BytePiece &piece, void *f) { (*static_cast<F *>(f))(piece); }, &release);
        reset();
    }

    struct Leaf;
    struct Inner;

private:
    struct Step {
        Inner *node;
        unsigned slot;
    };
    // Deeper than any tree of nodes at least a quarter full can grow.
    static constexpr unsigned kMaxDepth = 64;

    static Leaf *newLeaf(unsigned cap);
    static Inner *newInner();
    static void freeLeaf(Leaf *leaf);
    static void freeInner(Inner *inner);
    static Leaf *grow(Leaf *leaf);
    static bool splitChild(Inner *parent, unsigned slot, bool leafChild);
    bool splice(uint64_t index, bool replacing, const BytePiece *with, unsigned n);
    static void destroy(void *node, unsigned height);
    static void visit(void *node, unsigned height, void (*fn)(const BytePiece &, void *), void *context);
    void forEach(void (*fn)(const BytePiece &, void *), void *context) const;
    void reset();
    // The leaf holding the piece at index, which becomes the index in it;
    // path (when given) receives the inner nodes and slots on the way.
    Leaf *descend(uint64_t &index, Step *path) const;
    void rebalance(Step *path);

    void *root_ = nullptr; // a Leaf when height_ is 0, else an Inner
    unsigned height_ = 0;  // inner levels above the leaves
    uint64_t count_ = 0;
    uint64_t length_ = 0;
};

struct ByteListener {
    FNBYTEARRAYCHANGE callback;
    void *context;
    uint64_t id;
};

struct _ByteArray {
    std::atomic<int32_t> refCount{1};
    // 64 bits: a long editing session must never bring an old value back.
    uint64_t changeCounter = 0;
    PieceTree pieces;
    Log *log = nullptr;
    std::vector<ByteListener> listeners;
    uint64_t nextListenerId = 1;
    bool listenersEnabled = true;
    std::vector<BYTEARRAYPOS> startPositions;
    BYTEARRAY_CHANGE currentChange = BYTEARRAY_CHANGE_NONE;
    BYTEARRAYRANGE editRange = {0, 0};
    BYTEARRAY_OPERATION currentOperation = BYTEARRAY_OPERATION_NONE;
    BYTEARRAYRANGE operationRange = {0, 0};
};

// Calls the listeners (when enabled) in order; the first failure ends the
// pass and is returned.
RC ByteArrayNotify(ByteArray *array, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                   const BYTEARRAYRANGE *range);
// The before and after announcements of one primitive edit.
RC ByteArrayAnnounceBefore(ByteArray *array, BYTEARRAY_OPERATION operation, BYTEARRAYPOS pos, uint64_t len);
RC ByteArrayAnnounceAfter(ByteArray *array);

#endif
