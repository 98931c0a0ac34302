// Counts of the 256 byte values, fed like a checksum so that one pass over
// a range serves the histogram and the digests.  Free of Qt.
#ifndef TRELLAN_HISTOGRAMPANEL_BYTEHISTOGRAM_H
#define TRELLAN_HISTOGRAMPANEL_BYTEHISTOGRAM_H

#include "HashValuePanel/ByteConsumer.h"

#include <array>

class ByteHistogram : public ByteConsumer {
public:
    using Counts = std::array<uint64_t, 256>;

    void init() override;
    void update(const uint8_t *bytes, size_t length) override;
    void finish() override;
    int cost() const override { return 2; }

    // Valid after finish.
    const Counts &counts() const { return m_counts; }
    uint64_t total() const { return m_total; }

private:
    // Four tables taken in turn, so that a run of one value does not wait
    // on its own previous increment.
    uint64_t m_lanes[4][256];
    Counts m_counts{};
    uint64_t m_total = 0;
};

#endif
