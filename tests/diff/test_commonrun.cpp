// The advanced comparison's test for a run common to a window's two sides,
// against a plain scan of the same rule, with the wide vectors and without.
#include "qodiffcommonrun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct Answer {
    bool found = false;
    uint64_t inSampled = 0, inProbed = 0;
    bool operator==(const Answer &o) const
    {
        return found == o.found && (!found || (inSampled == o.inSampled && inProbed == o.inProbed));
    }
};

std::ostream &operator<<(std::ostream &out, const Answer &a)
{
    return a.found ? out << "(" << a.inSampled << ", " << a.inProbed << ")" : out << "none";
}

// Each probed string in order, paired with the first sampled string (at a
// multiple of the step, within the sampled bytes) equal to it; the first
// pair whose bytes around make a run of DIFF_COMMON_RUN.
Answer PlainFind(const Bytes &sampled, const Bytes &probed)
{
    const uint64_t g = DIFF_COMMON_RUN_GRAM, run = DIFF_COMMON_RUN;
    const uint64_t sampledEnd = std::min<uint64_t>(sampled.size(), DIFF_COMMON_RUN_SAMPLED);
    for (uint64_t i = 0; i + g <= probed.size(); ++i) {
        uint64_t j = 0;
        while (j + g <= sampledEnd && std::memcmp(&sampled[j], &probed[i], g) != 0)
            j += DIFF_COMMON_RUN_STEP;
        if (j + g > sampledEnd)
            continue;
        uint64_t back = 0, ahead = g;
        while (back < run - g && back < i && back < j && probed[i - back - 1] == sampled[j - back - 1])
            ++back;
        while (back + ahead < run && i + ahead < probed.size() && j + ahead < sampled.size() &&
               probed[i + ahead] == sampled[j + ahead])
            ++ahead;
        if (back + ahead >= run)
            return Answer{true, j - back, i - back};
    }
    return Answer{};
}

} // namespace

TEST(DiffCommonRun, AgreesWithAPlainScan)
{
    std::mt19937_64 random(7);
    for (const bool wide : {true, false}) {
        // One search object for all rounds: each call starts from what the last one left.
        auto search = std::make_unique<DiffCommonRunSearch>(wide);
        for (int round = 0; round < 4000; ++round) {
            const unsigned alphabet = (const unsigned[]){2, 3, 4, 16, 256}[round % 5];
            Bytes sampled(random() % (round % 4 == 0 ? 2200 : 2049)), probed(random() % 2100);
            for (uint8_t &b : sampled)
                b = static_cast<uint8_t>(random() % alphabet);
            for (uint8_t &b : probed)
                b = static_cast<uint8_t>(random() % alphabet);
            // Common runs of 5 to 9 bytes planted here and there.
            for (int k = random() % 3; k > 0 && sampled.size() > 10 && probed.size() > 10; --k) {
                const size_t n = 5 + random() % 5;
                const size_t from = random() % (sampled.size() - n), to = random() % (probed.size() - n);
                std::memcpy(&probed[to], &sampled[from], n);
            }
            Answer got;
            got.found = search->find(sampled.data(), sampled.size(), probed.data(), probed.size(), &got.inSampled,
                                     &got.inProbed);
            ASSERT_EQ(got, PlainFind(sampled, probed))
                << "round " << round << (wide ? " wide" : " plain") << ", " << sampled.size() << " sampled, "
                << probed.size() << " probed bytes of " << alphabet << " values";
        }
    }
}
