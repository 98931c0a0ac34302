// The core's two blocking primitives: a re-entrant mutex and a counting semaphore.
#ifndef TRELLAN_SEM_H
#define TRELLAN_SEM_H

#include "rc.h"

struct _Mutex;
typedef struct _Mutex Mutex;
struct _Semaphore;
typedef struct _Semaphore Semaphore;

RC MutexCreate(Mutex **mutex);
RC MutexDestroy(Mutex *mutex);
RC MutexLock(Mutex *mutex);
RC MutexUnlock(Mutex *mutex);

enum { SEMAPHORE_WAIT_TRY = 0, SEMAPHORE_WAIT_INFINITE = 1, SEMAPHORE_WAIT_TIMED = 2 };

RC SemaphoreCreate(Semaphore **semaphore, int initialCount, int maximumCount);
RC SemaphoreDestroy(Semaphore *semaphore);
// mode 0 tries once, 1 waits without limit, any other mode waits at most milliseconds.
RC SemaphoreWait(Semaphore *semaphore, int mode, int milliseconds);
RC SemaphoreSignal(Semaphore *semaphore);

#endif
