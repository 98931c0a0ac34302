#include "blockmemory.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <vector>

namespace {

// In a child of its own (the pool and its threads belong to the process):
// held to the first `cores` cores it may use, takes a run of fresh blocks as
// a large mapping does and exits with the count of threads that came.
int NewThreadsWhenHeldTo(int cores)
{
    const testsupport::ChildResult child = testsupport::RunInChild(
        [cores] {
            cpu_set_t allowed, held;
            CPU_ZERO(&held);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                return 100;
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; cpu++)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &held);
                    taken++;
                }
            if (sched_setaffinity(0, sizeof held, &held) != 0)
                return 101;
            const int before = testsupport::ThreadsOfThisProcess();
            std::vector<void *> blocks;
            for (int i = 0; i < 24; i++)
                blocks.push_back(blockmemory::TakeHugePageBlock());
            return testsupport::ThreadsOfThisProcess() - before;
        },
        60);
    return child.exited ? child.code : -1;
}

} // namespace

// Fresh blocks are faulted in ahead by threads only where there is a core to
// spare for them: held to one core they would take turns with the mapping and
// leave blocks faulted in for nothing.
TEST(BlockMemory, FillingThreadsStartOnlyWithACoreToSpare)
{
#ifdef TRELLAN_BLOCKMEMORY_HEAP
    GTEST_SKIP() << "blocks come from the heap under the address sanitizer";
#endif
    EXPECT_EQ(NewThreadsWhenHeldTo(1), 0);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one core: the threads have nowhere to run";
    // the same run on two cores starts them, so the child above did ask
    int started = NewThreadsWhenHeldTo(2);
    EXPECT_GE(started, 1);
    EXPECT_LE(started, 2);
}
