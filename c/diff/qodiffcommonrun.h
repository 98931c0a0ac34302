// The advanced comparison's quick question to a window: do its two sides
// share a run of DIFF_COMMON_RUN bytes?  When they do not, its chains could
// only string together chance matches.
#ifndef TRELLAN_QODIFFCOMMONRUN_H
#define TRELLAN_QODIFFCOMMONRUN_H

#include <cstddef>
#include <cstdint>

// The kGram-byte strings of the sampled side at every kGramStep-th position
// are looked up from every position of the probed side: a common run of
// kGram + kGramStep - 1 bytes holds one of those strings whole.
constexpr uint64_t DIFF_COMMON_RUN_GRAM = 4;
constexpr uint64_t DIFF_COMMON_RUN_STEP = 4;
constexpr uint64_t DIFF_COMMON_RUN = DIFF_COMMON_RUN_GRAM + DIFF_COMMON_RUN_STEP - 1;
// The longest sampled side.
constexpr uint64_t DIFF_COMMON_RUN_SAMPLED = 2048;

class DiffCommonRunSearch {
public:
    // wideVectors false: the plain code even where the processor has AVX2.
    explicit DiffCommonRunSearch(bool wideVectors = true);

    // Going through the probed positions in order, each string there is
    // paired with the first sampled position holding the same string; the
    // first pair that the bytes around it make a run of DIFF_COMMON_RUN
    // (at most DIFF_COMMON_RUN_GRAM - 1 bytes before the string) is the
    // answer: its start in each side.  Strings are sampled from the first
    // DIFF_COMMON_RUN_SAMPLED bytes of the sampled side.
    bool find(const uint8_t *sampled, uint64_t sampledCount, const uint8_t *probed, uint64_t probedCount,
              uint64_t *inSampled, uint64_t *inProbed);

private:
    // The first index of grams_ holding gram, or count_.
    size_t firstIndexOf(uint32_t gram) const;
    // Whether the string at probed + i makes the answer.
    bool runAt(const uint8_t *sampled, uint64_t sampledCount, const uint8_t *probed, uint64_t probedCount, uint64_t i,
               uint64_t *inSampled, uint64_t *inProbed) const;

    static constexpr unsigned kFilterBits = 18;
    // The sampled strings in order, and a bit per hash value of them, so
    // that a probe that finds none costs one look at a bit.
    bool wide_;
    uint32_t grams_[DIFF_COMMON_RUN_SAMPLED / DIFF_COMMON_RUN_STEP] = {};
    size_t count_ = 0;
    uint32_t filter_[(size_t(1) << kFilterBits) / 32] = {};
};

#endif
