// The allocations behind the block memory of blockmemory.h.
#include "blockmemory.h"

#include <sys/mman.h>

#include <mutex>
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
