// Work for Qt's global thread pool, handed over so that a thread checker sees
// the order.  Qt passes work to its pool threads under its own locks, which
// ThreadSanitizer cannot see into (Qt is not built with it); QtConcurrent::run
// also copies the work into its task after any hand-over the caller could
// make.  Here the task is whole before a release that the pool thread
// acquires first, so everything the caller made before is seen as made
// before the work.
#ifndef TRELLAN_HELPERS_POOLWORK_H
#define TRELLAN_HELPERS_POOLWORK_H

#include <QFuture>

#include <functional>

// Starts the work on the global pool; the future finishes when it has run.
QFuture<void> runOnPool(std::function<void()> work);

#endif
