// Finding a byte pattern in a buffer: the kernel of the find of text and
// numbers.
#ifndef TRELLAN_BYTESEARCH_H
#define TRELLAN_BYTESEARCH_H

#include <cstddef>
#include <cstdint>

class BytePatternSearch {
public:
    // The pattern must outlive the search; length 0 finds at the start.
    BytePatternSearch(const uint8_t *pattern, size_t length);

    // The first place in data[0, size) where the whole pattern begins, or null.
    const uint8_t *find(const uint8_t *data, size_t size) const;

private:
    const uint8_t *pattern_;
    size_t length_;
    // Two places of the pattern whose bytes sift the places it may begin.
    size_t first_ = 0;
    size_t second_ = 0;
    bool wide_ = false; // the processor has the wide vectors of the sifting
};

#endif
