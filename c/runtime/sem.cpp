#include "sem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

// A re-entrant mutex that knows its owner, so that an unlock by another thread
// is refused with RC_SIGNAL_SEMAPHORE instead of being undefined behaviour.
// The owner is set only by the thread holding `m` and read without it: a
// thread finds its own id there only while it holds the mutex, so the depth is
// touched by the owner alone.  One lock of `m` a take and one unlock a release,
// and no condition variable: strings and grammar objects each have one.
struct _Mutex {
    std::mutex m;
    std::atomic<std::thread::id> owner{std::thread::id()};
    unsigned depth = 0;
};

struct _Semaphore {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    int maximum = 0;
};

RC MutexCreate(Mutex **mutex)
{
    if (!mutex)
        return FAIL(RC_INVALID_PARAMETER);
    *mutex = new (std::nothrow) Mutex;
    if (!*mutex)
        return FAIL(RC_OUT_OF_MEMORY);
    return 0;
}

RC MutexDestroy(Mutex *mutex)
{
    if (!mutex)
        return FAIL(RC_INVALID_PARAMETER);
    delete mutex;
    return 0;
}

RC MutexLock(Mutex *mutex)
{
    if (!mutex)
        return FAIL(RC_INVALID_PARAMETER);
    const auto self = std::this_thread::get_id();
    if (mutex->owner.load(std::memory_order_relaxed) == self) {
        ++mutex->depth;
        return 0;
    }
    mutex->m.lock();
    mutex->owner.store(self, std::memory_order_relaxed);
    mutex->depth = 1;
    return 0;
}

RC MutexUnlock(Mutex *mutex)
{
    if (!mutex)
        return FAIL(RC_INVALID_PARAMETER);
    if (mutex->owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return FAIL(RC_SIGNAL_SEMAPHORE);
    if (--mutex->depth == 0) {
        mutex->owner.store(std::thread::id(), std::memory_order_relaxed);
        // The last touch: once unlocked, a waiter may take the mutex, drop the
        // last reference to what it guards and destroy it (a structure freed
        // by another thread).
        mutex->m.unlock();
    }
    return 0;
}

RC SemaphoreCreate(Semaphore **semaphore, int initialCount, int maximumCount)
{
    if (!semaphore)
        return FAIL(RC_INVALID_PARAMETER);
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount)
        return FAIL(RC_CREATE_SEMAPHORE);
    *semaphore = new (std::nothrow) Semaphore;
    if (!*semaphore)
        return FAIL(RC_OUT_OF_MEMORY);
    (*semaphore)->count = initialCount;
    (*semaphore)->maximum = maximumCount;
    return 0;
}

RC SemaphoreDestroy(Semaphore *semaphore)
{
    if (!semaphore)
        return FAIL(RC_INVALID_PARAMETER);
    delete semaphore;
    return 0;
}

RC SemaphoreWait(Semaphore *semaphore, int mode, int milliseconds)
{
    if (!semaphore)
        return FAIL(RC_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lock(semaphore->m);
    auto available = [semaphore] { return semaphore->count > 0; };
    bool taken;
    if (mode == SEMAPHORE_WAIT_TRY) {
        taken = available();
    } else if (mode == SEMAPHORE_WAIT_INFINITE) {
        semaphore->cv.wait(lock, available);
        taken = true;
    } else {
        taken = semaphore->cv.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds), available);
    }
    if (!taken)
        return FAIL(RC_WAIT_FOR_SEMAPHORE);
    --semaphore->count;
    return 0;
}

RC SemaphoreSignal(Semaphore *semaphore)
{
    if (!semaphore)
        return FAIL(RC_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> lock(semaphore->m);
        if (semaphore->count >= semaphore->maximum)
            return FAIL(RC_SIGNAL_SEMAPHORE);
        ++semaphore->count;
    }
    semaphore->cv.notify_one();
    return 0;
}
