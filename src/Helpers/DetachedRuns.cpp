#include "Helpers/DetachedRuns.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> Left{0};

} // namespace

namespace DetachedRuns {

void add() { Left.fetch_add(1, std::memory_order_acq_rel); }

void remove() { Left.fetch_sub(1, std::memory_order_acq_rel); }

int count() { return Left.load(std::memory_order_acquire); }

void endProcessIfAnyRun(int code)
{
    if (count() == 0)
        return;
    std::fflush(nullptr);
    _exit(code);
}

} // namespace DetachedRuns
