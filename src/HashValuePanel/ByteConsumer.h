// What one pass over a range of bytes feeds: a checksum, a digest, the byte
// histogram.  Free of Qt: a pass runs on worker threads, and each consumer
// is fed by one thread at a time, in order.
#ifndef TRELLAN_HASHVALUEPANEL_BYTECONSUMER_H
#define TRELLAN_HASHVALUEPANEL_BYTECONSUMER_H

#include <cstddef>
#include <cstdint>

class ByteConsumer {
public:
    virtual ~ByteConsumer() = default;
    virtual void init() = 0;
    virtual void update(const uint8_t *bytes, size_t length) = 0;
    virtual void finish() = 0;
    // Rough time per byte against the others: the pass serves the dearest
    // first, so that they set the pace and the cheap ones fill the gaps.
    virtual int cost() const { return 1; }
};

#endif
