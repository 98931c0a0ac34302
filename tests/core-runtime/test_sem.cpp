/*
 * Checks the memory functions and the two kinds of lock: a mutex that its owner may take
 * repeatedly, and a counting semaphore with a maximum. Blocking is shown with a second thread that
 * sets an atomic flag once it gets through, while the main thread pauses and checks that the flag
 * is still unset. Mutual exclusion is shown with plain counters that come out short if two threads
 * are ever inside together. Expected failures run under a StderrCapture.
 */
#include "mem.h"
#include "sem.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
// Lets a blocked thread show that it is still blocked.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
} // namespace

TEST(Memory, SizeZeroGivesNoBlockAndNullIsIgnored)
{
    EXPECT_EQ(MemAlloc(0), nullptr);
    EXPECT_EQ(MemAllocZeroed(0), nullptr);
    MemFree(nullptr);
    EXPECT_EQ(MemFreeCallback(nullptr), RC_SUCCESS);
    auto *p = static_cast<unsigned char *>(MemAllocZeroed(100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    // A value other than zero, so that bytes kept by the reallocation differ from freshly zeroed
    // ones. Index 99 below is the last byte of the old block.
    std::memset(p, 7, 100);
    p = static_cast<unsigned char *>(MemRealloc(p, 200));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99], 7); // contents kept up to the smaller size
    EXPECT_EQ(MemFreeCallback(p), RC_SUCCESS);
    // Reallocating null acts as a plain allocation.
    void *fresh = MemRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    MemFree(fresh);
}

TEST(Locks, NullHandlesGiveInvalidParameter)
{
    testsupport::StderrCapture quiet;
    EXPECT_EQ(MutexCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexLock(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexUnlock(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreCreate(nullptr, 1, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreWait(nullptr, 0, 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreSignal(nullptr), RC_INVALID_PARAMETER);
    quiet.finish();
}

TEST(Locks, MutexIsReentrantForItsOwnerOnly)
{
    Mutex *m = nullptr;
    ASSERT_EQ(MutexCreate(&m), RC_SUCCESS);
    ASSERT_EQ(MutexLock(m), RC_SUCCESS);
    ASSERT_EQ(MutexLock(m), RC_SUCCESS); // the owner takes it again

    // Atomic because the main thread reads it while the other thread may be writing it.
    std::atomic<bool> acquired{false};
    std::atomic<RC> foreignUnlock{-1};
    std::thread other([&] {
        // The main thread holds the mutex twice here. The refused call must not lower that depth:
        // if it did, the first unlock below would free the mutex and the second check of acquired
        // would fail.
        foreignUnlock = MutexUnlock(m); // not the owner
        EXPECT_EQ(MutexLock(m), RC_SUCCESS);
        acquired = true;
        EXPECT_EQ(MutexUnlock(m), RC_SUCCESS);
    });
    // A slow start of the other thread cannot fail this check, only weaken it, since the flag is
    // then unset anyway.
    settle();
    EXPECT_FALSE(acquired);
    ASSERT_EQ(MutexUnlock(m), RC_SUCCESS);
    settle();
    EXPECT_FALSE(acquired) << "one unlock of two must not free it";
    ASSERT_EQ(MutexUnlock(m), RC_SUCCESS);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(foreignUnlock.load(), RC_SIGNAL_SEMAPHORE);
    // Unlocking a free mutex is refused too.
    {
        testsupport::StderrCapture quiet;
        EXPECT_EQ(MutexUnlock(m), RC_SIGNAL_SEMAPHORE);
        quiet.finish();
    }
    EXPECT_EQ(MutexDestroy(m), RC_SUCCESS);
}

TEST(Locks, MutexSerialisesNestedCriticalSections)
{
    Mutex *m = nullptr;
    ASSERT_EQ(MutexCreate(&m), RC_SUCCESS);
    // Deliberately not atomic: the mutex is its only protection.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                MutexLock(m);
                MutexLock(m);
                // Read at depth two and written back at depth one. If the inner unlock already
                // freed the mutex, another thread could read the same value and an increment would
                // be lost; 4 threads of 2000 rounds must give 8000.
                long v = counter;
                MutexUnlock(m);
                counter = v + 1;
                MutexUnlock(m);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    MutexDestroy(m);
}

// The last user of a shared object may destroy its mutex as soon as it has
// taken and left it: the thread that unlocked it before must not touch it
// after its unlock (run under the thread or address sanitizer, a touch is a
// use after free).
TEST(Locks, MutexMayBeDestroyedAsSoonAsTheNextOwnerLeavesIt)
{
    // Repeated because the moment in question is short and one round could easily miss it.
    for (int round = 0; round < 500; ++round) {
        Mutex *mutex = nullptr;
        ASSERT_EQ(MutexCreate(&mutex), RC_SUCCESS);
        std::atomic<bool> locked{false};
        std::thread other([mutex, &locked] {
            MutexLock(mutex);
            locked = true;
            // the main thread waits in MutexLock meanwhile
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            MutexUnlock(mutex);
        });
        // Makes sure the other thread owns the mutex first, so that the lock below meets a held
        // mutex or one just being released.
        while (!locked)
            std::this_thread::yield();
        EXPECT_EQ(MutexLock(mutex), RC_SUCCESS);
        EXPECT_EQ(MutexUnlock(mutex), RC_SUCCESS);
        // Comes before the join on purpose: the other thread may still be on its way out of
        // MutexUnlock.
        EXPECT_EQ(MutexDestroy(mutex), RC_SUCCESS);
        other.join();
    }
}

TEST(Locks, SemaphoreTryTimedAndUnboundedWaits)
{
    Semaphore *s = nullptr;
    ASSERT_EQ(SemaphoreCreate(&s, 1, 1), RC_SUCCESS);
    // Takes the only unit, so the waits that follow find none.
    ASSERT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TRY, 0), RC_SUCCESS);
    {
        testsupport::StderrCapture quiet;
        EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TRY, 0), RC_WAIT_FOR_SEMAPHORE);
        EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TIMED, 0), RC_WAIT_FOR_SEMAPHORE); // like a try
        auto start = Clock::now();
        EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TIMED, 60), RC_WAIT_FOR_SEMAPHORE);
        // Five milliseconds of slack allow for rounding in the timer.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
        quiet.finish();
    }
    // Another thread gives it back: a timed wait and then an unbounded one succeed.
    std::thread giver([s] {
        settle();
        EXPECT_EQ(SemaphoreSignal(s), RC_SUCCESS);
    });
    // The limit is far above the pause of the giver, so only a lost signal runs into it.
    EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TIMED, 10000), RC_SUCCESS);
    giver.join();

    // The timed wait has used up the unit again, so the waiter must block until the next signal.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
        woke = true;
    });
    settle();
    EXPECT_FALSE(woke);
    EXPECT_EQ(SemaphoreSignal(s), RC_SUCCESS);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(SemaphoreDestroy(s), RC_SUCCESS);
}

TEST(Locks, SemaphoreRefusesToPassItsMaximum)
{
    testsupport::StderrCapture quiet;
    Semaphore *s = nullptr;
    ASSERT_EQ(SemaphoreCreate(&s, 1, 1), RC_SUCCESS);
    // The count already stands at its maximum of 1.
    EXPECT_EQ(SemaphoreSignal(s), RC_SIGNAL_SEMAPHORE);
    ASSERT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TRY, 0), RC_SUCCESS);
    EXPECT_EQ(SemaphoreSignal(s), RC_SUCCESS);
    EXPECT_EQ(SemaphoreDestroy(s), RC_SUCCESS);

    ASSERT_EQ(SemaphoreCreate(&s, 0, 3), RC_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SemaphoreSignal(s), RC_SUCCESS);
    EXPECT_EQ(SemaphoreSignal(s), RC_SIGNAL_SEMAPHORE);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TRY, 0), RC_SUCCESS);
    // Three units went in and three came out; a fourth would mean that the refused signal had been
    // counted after all.
    EXPECT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_TRY, 0), RC_WAIT_FOR_SEMAPHORE);
    EXPECT_EQ(SemaphoreDestroy(s), RC_SUCCESS);

    // A starting count above the maximum is refused, and so is a maximum of zero.
    EXPECT_EQ(SemaphoreCreate(&s, 2, 1), RC_CREATE_SEMAPHORE);
    EXPECT_EQ(SemaphoreCreate(&s, 0, 0), RC_CREATE_SEMAPHORE);
    quiet.finish();
}

TEST(Locks, BinarySemaphoreHandsALockBetweenThreads)
{
    Semaphore *s = nullptr;
    // Starts with its one unit available. Starting at 0 would leave all four threads waiting
    // forever.
    ASSERT_EQ(SemaphoreCreate(&s, 1, 1), RC_SUCCESS);
    long shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // A failed ASSERT returns from the lambda only, so it ends this thread and not the
                // test.
                ASSERT_EQ(SemaphoreWait(s, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
                ++shared;
                ASSERT_EQ(SemaphoreSignal(s), RC_SUCCESS);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(shared, 4000);
    SemaphoreDestroy(s);
}
