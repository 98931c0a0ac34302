// Work handed from one thread to another so that a thread checker sees the
// order.  Qt passes work to its pool threads, and queued calls to an object's
// thread, under its own locks, which ThreadSanitizer cannot see into (Qt is
// not built with it); and it copies the work or the call into an object of its
// own after any hand-over the caller could make.  Here the work or call is
// whole before a release that the receiving side acquires first, so all the
// sending thread did before is seen as done before.
#ifndef TRELLAN_HELPERS_THREADHANDOFF_H
#define TRELLAN_HELPERS_THREADHANDOFF_H

#include <QEventLoop>
#include <QFuture>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <functional>
#include <utility>

class QThreadPool;

// Starts the work on the pool (the global one by default); the future
// finishes when it has run.
QFuture<void> runOnPool(std::function<void()> work, QThreadPool *pool = nullptr);
// Runs the work on the pool (the global one by default) and waits for it
// while this thread's event loop goes on (a progress dialog stays live), with
// the flags given; gives back the work's result, which it hands over by an
// atomic store of its own, last: what it did is seen as done before the
// return.
int runOnPoolServingEvents(const std::function<int()> &work, QThreadPool *pool = nullptr,
                           QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);

namespace threadhandoff {

// A call that Qt may copy: the call itself stays where it was made and only
// its address passes, by atomic exchanges.
template <typename Call> class HandedCall {
public:
    explicit HandedCall(Call *call) { m_call.store(call, std::memory_order_release); }
    HandedCall(const HandedCall &other)
    {
        m_call.store(other.m_call.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
    }
    HandedCall &operator=(const HandedCall &) = delete;
    ~HandedCall() { delete m_call.load(std::memory_order_acquire); }
    void operator()()
    {
        if (Call *call = m_call.exchange(nullptr, std::memory_order_acquire)) {
            (*call)();
            delete call;
        }
    }

private:
    // Written by atomic stores only, no initialiser: a plain write on the
    // sending thread would race with the receiving thread's first exchange.
    mutable std::atomic<Call *> m_call;
};

} // namespace threadhandoff

// Calls call() on the receiver's thread, later, from any thread; dropped
// with the receiver.
template <typename Call> void postCall(QObject *receiver, Call call)
{
    QMetaObject::invokeMethod(receiver, threadhandoff::HandedCall<Call>(new Call(std::move(call))),
                              Qt::QueuedConnection);
}

#endif
