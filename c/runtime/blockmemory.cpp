// The allocations behind the block memory of blockmemory.h.
#include "blockmemory.h"

#include <sys/mman.h>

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

} // namespace blockmemory
