// An allocation-failure seam: while armed, every allocation of at least
// gRefuseFrom bytes fails as memory that ran out does.  It replaces the
// global operators, so exactly one source of a test program includes it.
// (The replaced operators pair malloc with free, which the compiler cannot
// see through.)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> gRefuseFrom{SIZE_MAX};
}

void *operator new(std::size_t size)
{
    if (size >= gRefuseFrom.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
// The forms that do not throw go the same way, so that what they allocate is
// freed as it was allocated (a sanitizer would otherwise allocate it with its
// own operator and see it freed by the one above).
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
