// One pass over a range of a byte array that feeds every consumer (all the
// checksums and digests, the byte histogram) from the same read of each
// chunk.  Free of Qt.
//
// The calling thread reads chunk after chunk through byte views into a small
// ring of slots; worker threads feed the consumers, each consumer by one
// thread at a time and in order, the one furthest behind first.  So the
// bytes are read once, the consumers run side by side, and the pass takes
// about as long as its slowest consumer alone.  The array must not change
// during the pass: hand it a snapshot (ByteArrayCreateFromRange) or an
// array no one edits.
#ifndef TRELLAN_HASHVALUEPANEL_BYTERANGEPASS_H
#define TRELLAN_HASHVALUEPANEL_BYTERANGEPASS_H

#include "HashValuePanel/ByteConsumer.h"

#include "bytearray.h"

#include <atomic>
#include <functional>
#include <vector>

// The consumers of one client, with the client's own stop flag: stopping
// one group leaves the others running on the same reads.
struct BytePassGroup {
    std::vector<ByteConsumer *> consumers;
    const std::atomic<bool> *stop = nullptr; // may be null
};

struct BytePassOptions {
    // At most BYTEVIEW_MAXIMUM_WINDOW.  A few MiB keep the chunks in flight
    // in the processor's shared cache.
    uint64_t chunkSize = 4u << 20;
    // Chunks in flight; the fast consumers run at most this far ahead.
    unsigned inFlight = 8;
    // Worker threads; 0: one per processor this thread may run on (its
    // affinity mask), none on a single processor, at most one per consumer.
    unsigned workers = 0;
    // Smaller ranges are fed on the calling thread alone.
    uint64_t parallelFrom = 1u << 20;
    // Least time between two progress reports, in milliseconds.
    unsigned progressInterval = 100;
};

struct BytePassResult {
    RC rc = 0;              // a failed read; the consumers had the bytes before it
    uint64_t bytesRead = 0; // fed to every consumer that was not stopped
    bool stopped = false;   // every group was stopped
};

// bytesDone: the bytes that every running consumer has taken.
using BytePassProgress = std::function<void(uint64_t bytesDone, uint64_t total)>;

// Calls init on every consumer, feeds the range and calls finish on every
// consumer whose group was not stopped.
BytePassResult ByteRangePassRun(ByteArray *array, const BYTEARRAYRANGE &range, const std::vector<BytePassGroup> &groups,
                                const BytePassOptions &options = BytePassOptions(),
                                const BytePassProgress &progress = BytePassProgress());

#endif
