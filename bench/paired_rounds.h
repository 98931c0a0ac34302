// Interleaved rounds for benchmarks on a shared machine: every side (ours and
// its peers) runs once per round, in an order that turns from round to
// round, and the figures are medians over the rounds, of the times and of the
// ratios taken within each round, so that a burst of load elsewhere touches
// both sides of a ratio alike.
#ifndef TRELLAN_BENCH_PAIRED_ROUNDS_H
#define TRELLAN_BENCH_PAIRED_ROUNDS_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace benchrounds {

// Each side returns the seconds it took.
using Side = std::function<double()>;

// times[side][round].
inline std::vector<std::vector<double>> RunRounds(const std::vector<Side> &sides, int rounds)
{
    std::vector<std::vector<double>> times(sides.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t side = (k + static_cast<size_t>(round)) % sides.size();
            times[side].push_back(sides[side]());
        }
    return times;
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median over the rounds of numerator / denominator, both taken in the same round.
inline double PairedRatio(const std::vector<double> &numerator, const std::vector<double> &denominator)
{
    std::vector<double> ratios;
    for (size_t round = 0; round < numerator.size() && round < denominator.size(); ++round)
        ratios.push_back(numerator[round] / denominator[round]);
    return Median(ratios);
}

} // namespace benchrounds

#endif
