#include "blockmemory.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <vector>

namespace {

size_t ThreadsOfProcess()
{
    size_t count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                count++;
        closedir(tasks);
    }
    return count;
}

// In a child of its own (the pool and its threads belong to the process):
// held to the first `cores` cores it may use, takes a run of fresh blocks as
// a large mapping does and exits with the count of threads that came.
int NewThreadsWhenHeldTo(int cores)
{
    pid_t child = fork();
    if (child == 0) {
        cpu_set_t allowed, held;
        CPU_ZERO(&held);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            _exit(100);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; cpu++)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &held);
                taken++;
            }
        if (sched_setaffinity(0, sizeof held, &held) != 0)
            _exit(101);
        size_t before = ThreadsOfProcess();
        std::vector<void *> blocks;
        for (int i = 0; i < 24; i++)
            blocks.push_back(blockmemory::TakeHugePageBlock());
        size_t after = ThreadsOfProcess();
        _exit(static_cast<int>(after - before));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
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
