#include "mem.h"

#include <cstdlib>

void *MemAlloc(size_t size) { return size ? std::malloc(size) : nullptr; }
void *MemAllocZeroed(size_t size) { return size ? std::calloc(1, size) : nullptr; }

void *MemRealloc(void *block, size_t size)
{
    // realloc(p, 0) may free p; keep the old block valid and give no block instead.
    if (size == 0)
        return nullptr;
    return std::realloc(block, size);
}

void MemFree(void *block) { std::free(block); }

RC MemFreeCallback(void *block)
{
    std::free(block);
    return 0;
}
