// Memory for the millions of small records a large mapping makes (results,
// index entries, values), taken from large blocks instead of the general
// heap.  First touching fresh memory costs a page fault per small page, and
// that dominates the cost of making a record: large blocks use huge pages
// (2 MiB) where the system offers them, and one allocation serves thousands
// of records.  Three forms:
//
// - MappedArray<T>: a growing array of plain items in a mapping of its own;
//   it grows in place or moves its pages (mremap), never copying the items.
// - BlockCarver<T>: records carved one after another from blocks that all go
//   with the carver; a record is never given back on its own (its owner keeps
//   a free list when it reuses records).
// - CellPool<T>: cells of one size from huge-page blocks with a free list per
//   block; each block goes back to the system with its last cell.  Under the
//   address sanitizer the cells come from the heap, so leaks stay visible.
//
// None of them constructs or destroys what it holds: the static_asserts say
// what each may hold.
#ifndef TRELLAN_BLOCKMEMORY_H
#define TRELLAN_BLOCKMEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TRELLAN_BLOCKMEMORY_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELLAN_BLOCKMEMORY_HEAP 1
#endif
#endif

namespace blockmemory {

constexpr size_t kHugePage = size_t(2) << 20;

// A block of bytes (a multiple of kHugePage) aligned to a huge page and
// advised to use huge pages; null when memory is exhausted.  Freed with
// std::free.
void *AllocateHugeBlock(size_t bytes);
// A private anonymous mapping of bytes (a multiple of the page size), or the
// mapping at old of oldBytes grown to bytes, moved when it must be; large
// ones are advised to use huge pages.  Null when memory is exhausted (the old
// mapping then stays).
void *GrowMapping(void *old, size_t oldBytes, size_t bytes);
// A block of kHugePage bytes as AllocateHugeBlock makes it, taken from the
// blocks given back before when there are any: their pages are resident
// already, so filling them again costs no page faults.  Its contents are
// whatever they were.  Null when memory is exhausted.
void *TakeHugePageBlock();
// Gives back a block of TakeHugePageBlock: kept for the next taker up to a
// limit of the process, else freed.
void GiveHugePageBlock(void *block);
// The same for the first block of an owner that is usually small: aligned
// alike, but its pages come one small page at a time, so an owner of a few
// records costs a few pages, not a huge one.  Given back ones are kept in a
// pool of their own.
void *TakeSmallPageBlock();
void GiveSmallPageBlock(void *block);
void ReleaseMapping(void *mapping, size_t bytes);

template <typename T> class MappedArray {
    static_assert(std::is_trivially_copyable<T>::value, "a MappedArray moves its items as bytes");
    static_assert(std::is_trivially_destructible<T>::value, "a MappedArray never destroys its items");

public:
    MappedArray() = default;
    MappedArray(const MappedArray &) = delete;
    MappedArray &operator=(const MappedArray &) = delete;
    ~MappedArray()
    {
        if (items_)
            ReleaseMapping(items_, capacity_ * sizeof(T));
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *begin() { return items_; }
    T *end() { return items_ + size_; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + size_; }
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }
    T &back() { return items_[size_ - 1]; }
    const T &back() const { return items_[size_ - 1]; }
    void pop_back() { size_--; }
    void clear() { size_ = 0; }
    void resize_down(size_t n)
    {
        if (n < size_)
            size_ = n;
    }
    // throws std::bad_alloc
    void push_back(const T &item)
    {
        if (size_ == capacity_ && !grow(size_ + 1))
            throw std::bad_alloc();
        items_[size_++] = item;
    }
    // throws std::bad_alloc
    void reserve(size_t n)
    {
        if (n > capacity_ && !grow(n))
            throw std::bad_alloc();
    }
    void swap(MappedArray &other)
    {
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    void erase_at(size_t i)
    {
        std::memmove(items_ + i, items_ + i + 1, (size_ - i - 1) * sizeof(T));
        size_--;
    }

private:
    bool grow(size_t need)
    {
        size_t bytes = std::max<size_t>(capacity_ * sizeof(T) * 2, 64 << 10);
        while (bytes < need * sizeof(T))
            bytes *= 2;
        bytes = (bytes + 4095) & ~size_t(4095);
        void *block = GrowMapping(items_, capacity_ * sizeof(T), bytes);
        if (!block)
            return false;
        items_ = static_cast<T *>(block);
        capacity_ = bytes / sizeof(T);
        return true;
    }
    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

template <typename T> class BlockCarver {
    static_assert(std::is_trivially_destructible<T>::value, "the blocks go without destroying their records");
    static_assert(alignof(T) <= alignof(std::max_align_t), "records must fit the heap's alignment");
    static_assert(sizeof(T) <= (size_t(64) << 10), "a record must fit the first block");

public:
    BlockCarver() = default;
    BlockCarver(const BlockCarver &) = delete;
    BlockCarver &operator=(const BlockCarver &) = delete;
    ~BlockCarver()
    {
        for (void *block : blocks_)
            std::free(block);
    }
    // Room for one more record (not constructed); null when out of memory.
    void *Take()
    {
        if (blocks_.empty() || used_ == capacity_) {
            // small first blocks keep small owners small
            size_t bytes = blocks_.size() < 4 ? (size_t(64) << 10) << blocks_.size() : kHugePage;
            void *block = bytes == kHugePage ? AllocateHugeBlock(bytes) : std::malloc(bytes);
            if (!block)
                return nullptr;
            try {
                blocks_.push_back(block);
            } catch (const std::bad_alloc &) {
                std::free(block);
                return nullptr;
            }
            capacity_ = bytes / sizeof(T);
            used_ = 0;
        }
        return static_cast<char *>(blocks_.back()) + sizeof(T) * used_++;
    }

private:
    std::vector<void *> blocks_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

template <typename T> class CellPool {
    static_assert(sizeof(T) >= sizeof(void *), "a free cell holds the free list's link");
    static_assert(alignof(T) <= kHugePage, "cells are aligned within a block");

public:
    // Room for one T (not constructed); null when out of memory.
    void *Take()
    {
#ifdef TRELLAN_BLOCKMEMORY_HEAP
        return ::operator new(sizeof(T), std::nothrow);
#else
        std::lock_guard<std::mutex> hold(lock_);
        if (!open_) {
            void *memory = AllocateHugeBlock(kHugePage);
            if (!memory)
                return nullptr;
            open_ = new (memory) Block;
            Link(open_);
        }
        Block *block = open_;
        void *cell;
        if (block->free) {
            cell = block->free;
            block->free = *static_cast<void **>(cell);
        } else {
            cell = reinterpret_cast<char *>(block) + kFirstCell + block->carved * kCell;
            block->carved++;
        }
        block->live++;
        if (!block->free && block->carved == kCells) {
            Unlink(block);
            open_ = blocks_;
        }
        if (block == spare_)
            spare_ = nullptr;
        return cell;
#endif
    }

    // Gives back a cell that Take handed out (its T already destroyed).  One
    // empty block is kept, so a cell taken and given back in a loop does not
    // make a block each time.
    void Give(void *cell)
    {
#ifdef TRELLAN_BLOCKMEMORY_HEAP
        ::operator delete(cell);
#else
        std::lock_guard<std::mutex> hold(lock_);
        Block *block = reinterpret_cast<Block *>(reinterpret_cast<uintptr_t>(cell) & ~(kHugePage - 1));
        *static_cast<void **>(cell) = block->free;
        block->free = cell;
        block->live--;
        if (!block->listed) {
            Link(block);
            if (!open_)
                open_ = block;
        }
        if (block->live > 0)
            return;
        if (!spare_) {
            spare_ = block;
            return;
        }
        Unlink(block);
        if (open_ == block)
            open_ = blocks_;
        std::free(block);
#endif
    }

private:
    struct Block {
        Block *previous = nullptr, *next = nullptr; // blocks with room
        void *free = nullptr;                       // freed cells, linked through their first word
        uint32_t live = 0;
        uint32_t carved = 0; // cells handed out from the block's fresh end
        bool listed = false;
    };
    static constexpr size_t kCell = (sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr size_t kFirstCell = (sizeof(Block) + kCell - 1) / kCell * kCell;
    static constexpr uint32_t kCells = static_cast<uint32_t>((kHugePage - kFirstCell) / kCell);
    static_assert(kFirstCell < kHugePage && kCells > 0, "a block holds at least one cell");

    void Link(Block *block)
    {
        block->previous = nullptr;
        block->next = blocks_;
        if (blocks_)
            blocks_->previous = block;
        blocks_ = block;
        block->listed = true;
    }
    void Unlink(Block *block)
    {
        if (block->previous)
            block->previous->next = block->next;
        else
            blocks_ = block->next;
        if (block->next)
            block->next->previous = block->previous;
        block->previous = block->next = nullptr;
        block->listed = false;
    }

    std::mutex lock_;
    Block *blocks_ = nullptr; // every block with room
    Block *open_ = nullptr;   // the block cells are taken from
    Block *spare_ = nullptr;  // an empty block kept for the next cell
};

} // namespace blockmemory

#endif
