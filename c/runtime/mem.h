// Allocation wrappers: no block for size 0, null when memory is exhausted.
#ifndef TRELLAN_MEM_H
#define TRELLAN_MEM_H

#include "rc.h"

#include <cstddef>

void *MemAlloc(size_t size);
void *MemAllocZeroed(size_t size);
void *MemRealloc(void *block, size_t size);
void MemFree(void *block);
RC MemFreeCallback(void *block);

#endif
