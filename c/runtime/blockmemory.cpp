// The allocations behind the block memory of blockmemory.h.
#include "blockmemory.h"

#include <sched.h>
#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace blockmemory {

namespace {

void *AllocateAlignedBlock(size_t bytes, int advice)
{
    void *block = std::aligned_alloc(kHugePage, bytes);
    if (block)
        madvise(block, bytes, advice);
    return block;
}

} // namespace

void *AllocateHugeBlock(size_t bytes) { return AllocateAlignedBlock(bytes, MADV_HUGEPAGE); }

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
// First blocks of small owners given back: mostly a few resident pages each.
constexpr size_t kCachedSmallPageBlocks = 64;

// When no block given back is left, fresh ones are faulted in a few ahead of
// demand by threads of their own: first touching fresh memory costs the
// taker about as much as filling it (on a virtual machine, more), and other
// cores can pay that meanwhile.  The threads start when a run of fresh
// blocks is asked for with none given back in between, as a large mapping
// does (small ones, even many alive at once, are served by the blocks given
// back), and then keep kReadyBlocks in the pool.  A process held to one core
// starts none: there they would only take turns with the taker and leave
// their last blocks faulted in for nothing.
constexpr size_t kReadyBlocks = 6;
constexpr unsigned kFillers = 2;
constexpr size_t kFreshBeforeFillers = 16;

struct BlockPool {
    std::mutex lock;
    std::vector<void *> blocks; // resident: given back, or faulted in ahead
    std::condition_variable wanted;
    size_t filling = 0; // blocks the threads are faulting in
    size_t fresh = 0;   // fresh blocks asked for since one was last given back
    bool started = false;
};

BlockPool &Pool()
{
    static BlockPool *pool = new BlockPool; // lives as long as the process, as its threads
    return *pool;
}

BlockPool &SmallPagePool()
{
    static BlockPool *pool = new BlockPool; // (the blocks stay with the process, as those of Pool)
    return *pool;
}

// The block given back last, null for none; call with the lock held.
void *Reuse(BlockPool &pool)
{
    if (pool.blocks.empty())
        return nullptr;
    void *block = pool.blocks.back();
    pool.blocks.pop_back();
    return block;
}

// Keeps a block given back for the next taker while the pool has room.
bool Keep(BlockPool &pool, size_t limit, void *block)
{
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.fresh = 0;
    if (pool.blocks.size() >= limit)
        return false;
    try {
        pool.blocks.push_back(block);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void FaultIn(void *block)
{
    if (madvise(block, kHugePage, MADV_POPULATE_WRITE) == 0)
        return;
    // (kernels before 5.14) one write per small page does the same
    for (size_t at = 0; at < kHugePage; at += 4096)
        static_cast<volatile char *>(block)[at] = 0;
}

void FillPool(BlockPool *pool)
{
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        pool->wanted.wait(hold, [pool] { return pool->blocks.size() + pool->filling < kReadyBlocks; });
        pool->filling++;
        hold.unlock();
        void *block = AllocateHugeBlock(kHugePage);
        if (block)
            FaultIn(block);
        hold.lock();
        pool->filling--;
        if (!block) {
            // out of memory: takers allocate for themselves until asked again
            pool->wanted.wait(hold);
            continue;
        }
        try {
            pool->blocks.push_back(block);
        } catch (const std::bad_alloc &) {
            std::free(block);
        }
    }
}

// The cores this process may run on (its affinity), which may be fewer than
// the machine has.
unsigned UsableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::thread::hardware_concurrency();
}

// Starts the threads that fill the pool; call with the lock held.
void StartFillers(BlockPool &pool)
{
    pool.started = true;
    try {
        unsigned cores = UsableCores();
        unsigned fillers = cores < 2 ? 0 : std::min(kFillers, std::max(1u, cores / 2));
        for (unsigned i = 0; i < fillers; i++)
            std::thread(FillPool, &pool).detach();
    } catch (const std::exception &) {
        // (fewer threads, or none: takers fault the rest in themselves)
    }
}

} // namespace

void *TakeHugePageBlock()
{
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    BlockPool &pool = Pool();
    void *block = nullptr;
    bool filled = false;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        block = Reuse(pool);
        if (!block && !pool.started && ++pool.fresh >= kFreshBeforeFillers) {
            StartFillers(pool);
        }
        filled = pool.started;
    }
    if (filled)
        pool.wanted.notify_all();
    if (block)
        return block;
#endif
    return AllocateHugeBlock(kHugePage);
}

// (Under the address sanitizer every block given back goes, so that a handle
// kept past its results still shows as a use after free.)
void GiveHugePageBlock(void *block)
{
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    if (block && Keep(Pool(), kCachedBlocks, block))
        return;
#endif
    std::free(block);
}

void *TakeSmallPageBlock()
{
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    BlockPool &pool = SmallPagePool();
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        if (void *block = Reuse(pool))
            return block;
    }
#endif
    return AllocateAlignedBlock(kHugePage, MADV_NOHUGEPAGE);
}

void GiveSmallPageBlock(void *block)
{
#ifndef TRELLAN_BLOCKMEMORY_HEAP
    if (block && Keep(SmallPagePool(), kCachedSmallPageBlocks, block))
        return;
#endif
    std::free(block);
}

} // namespace blockmemory
