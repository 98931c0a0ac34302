#include "sem.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

// A re-entrant mutex that knows its owner, so that an unlock by another thread
// is refused with RC_SIGNAL_SEMAPHORE instead of being undefined behaviour.
struct _Mutex {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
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
    std::unique_lock<std::mutex> lock(mutex->m);
    if (mutex->depth > 0 && mutex->owner == self) {
        ++mutex->depth;
        return 0;
    }
    mutex->cv.wait(lock, [mutex] { return mutex->depth == 0; });
    mutex->owner = self;
    mutex->depth = 1;
    return 0;
}

RC MutexUnlock(Mutex *mutex)
{
    if (!mutex)
        return FAIL(RC_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lock(mutex->m);
    if (mutex->depth == 0 || mutex->owner != std::this_thread::get_id())
        return FAIL(RC_SIGNAL_SEMAPHORE);
    if (--mutex->depth == 0) {
        mutex->owner = std::thread::id();
        // Woken while still locked: once unlocked, a waiter may take the
        // mutex, drop the last reference to what it guards and destroy it
        // (a structure freed by another thread), so nothing of it may be
        // touched after the unlock.
        mutex->cv.notify_one();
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
