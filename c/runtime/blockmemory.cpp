// The allocations behind the block memory of blockmemory.h.
#include "blockmemory.h"

#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace blockmemory {

void *AllocateHugeBlock(size_t bytes)
{
    void *block = std::aligned_alloc(kHugePage, bytes);
    if (block)
        madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

void *GrowMapping(void *old, size_t oldBytes, size_t bytes)
{
    void *mapping = old ? mremap(old, oldBytes, bytes, MREMAP_MAYMOVE)
                        : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    if (bytes >= kHugePage)
        madvise(mapping, bytes, MADV_HUGEPAGE);
    return mapping;
}

void ReleaseMapping(void *mapping, size_t bytes) { munmap(mapping, bytes); }

namespace {

// Up to 1 GiB of blocks stays with the process: enough for a second mapping
// of a large file to find most of its memory resident.
constexpr size_t kCachedBlocks = 512;

struct HugeBlockCache {
    std::mutex lock;
    std::vector<void *> blocks;
};

HugeBlockCache &Cache()
{
    static HugeBlockCache *cache = new HugeBlockCache; // lives as long as the process
    return *cache;
}

// Fresh blocks are faulted in a few ahead of demand by threads of their own:
// first touching fresh memory costs the taker about as much as filling it
// (on a virtual machine, more), and other cores can pay that meanwhile.  The
// threads start once a few fresh blocks were asked for (a small mapping, which
// the blocks given back serve, never starts them) and then keep kReadyBlocks
// ready.
constexpr size_t kReadyBlocks = 6;
constexpr unsigned kFillers = 2;
constexpr size_t kFreshBeforeFillers = 4;

struct FreshBlocks {
    std::mutex lock;
    std::condition_variable wanted;
    std::vector<void *> ready;
    size_t filling = 0; // blocks the threads are faulting in
    size_t taken = 0;   // fresh blocks asked for before the threads started
    bool started = false;
};

FreshBlocks &Fresh()
{
    static FreshBlocks *fresh = new FreshBlocks; // lives as long as the process, as its thread
    return *fresh;
}

void FaultIn(void *block)
{
    if (madvise(block, kHugePage, MADV_POPULATE_WRITE) == 0)
        return;
    // (kernels before 5.14) one write per small page does the same
    for (size_t at = 0; at < kHugePage; at += 4096)
        static_cast<volatile char *>(block)[at] = 0;
}

void FillFreshBlocks(FreshBlocks *fresh)
{
    std::unique_lock<std::mutex> hold(fresh->lock);
    for (;;) {
        fresh->wanted.wait(hold, [fresh] { return fresh->ready.size() + fresh->filling < kReadyBlocks; });
        fresh->filling++;
        hold.unlock();
        void *block = AllocateHugeBlock(kHugePage);
        if (block)
            FaultIn(block);
        hold.lock();
        fresh->filling--;
        if (!block) {
            // out of memory: takers allocate for themselves until asked again
            fresh->wanted.wait(hold);
            continue;
        }
        fresh->ready.push_back(block); // reserved for kReadyBlocks when started
    }
}

// A fresh block faulted in already, or null; asks for the next ones.
void *TakeFreshBlock()
{
    FreshBlocks &fresh = Fresh();
    void *block = nullptr;
    {
        std::lock_guard<std::mutex> hold(fresh.lock);
        if (!fresh.ready.empty()) {
            block = fresh.ready.back();
            fresh.ready.pop_back();
        } else if (!fresh.started && ++fresh.taken >= kFreshBeforeFillers) {
            try {
                fresh.ready.reserve(kReadyBlocks);
                unsigned fillers = std::max(1u, std::min(kFillers, std::thread::hardware_concurrency() / 2));
                for (unsigned i = 0; i < fillers; i++)
                    std::thread(FillFreshBlocks, &fresh).detach();
                fresh.started = true;
            } catch (const std::exception &) {
                // (fewer threads, or none: takers fault the rest in themselves)
                fresh.started = true;
            }
        }
    }
    fresh.wanted.notify_all();
    return block;
}

} // namespace

void *TakeHugePageBlock()
{
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    HugeBlockCache &cache = Cache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (!cache.blocks.empty()) {
            void *block = cache.blocks.back();
            cache.blocks.pop_back();
            return block;
        }
    }
    if (void *block = TakeFreshBlock())
        return block;
#endif
    return AllocateHugeBlock(kHugePage);
}

void GiveHugePageBlock(void *block)
{
    if (!block)
        return;
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    // (Under the address sanitizer every block goes, so that a handle kept
    // past its results still shows as a use after free.)
    HugeBlockCache &cache = Cache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.blocks.size() < kCachedBlocks) {
            try {
                cache.blocks.push_back(block);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
#endif
    std::free(block);
}

} // namespace blockmemory
