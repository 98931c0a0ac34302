// The histogram's counts of random selections of a file against python3.
#include "analysistest.h"

#include "HashValuePanel/ByteRangePass.h"
#include "HistogramPanel/ByteHistogram.h"

#include <gtest/gtest.h>

using namespace analysistest;

namespace {

TEST(HistogramCounts, RandomSelectionsAgreeWithPython)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("data");
    // Skewed bytes, so that counts differ widely between values.
    Bytes bytes = Pattern(2 * 1024 * 1024 + 333, 21);
    // Every third byte is reduced to 0 to 6, so these seven values occur far more often than the
    // rest.
    for (size_t i = 0; i < bytes.size(); i += 3)
        bytes[i] = static_cast<uint8_t>(bytes[i] % 7);
    testsupport::WriteFile(path, bytes);
    ArrayPtr array = FileArray(path);

    std::mt19937_64 random(22);
    // The whole file, its first byte and its last byte come first, as random picks would hardly
    // hit these edges.
    std::vector<BYTEARRAYRANGE> ranges = {{0, bytes.size()}, {0, 1}, {bytes.size() - 1, 1}};
    for (int i = 0; i < 12; ++i) {
        const uint64_t pos = random() % bytes.size();
        // The length runs from 1 to what is left after pos, so no range is empty or passes the
        // end.
        ranges.push_back({pos, 1 + random() % (bytes.size() - pos)});
    }
    std::string arguments;
    for (const auto &range : ranges)
        arguments += " " + std::to_string(range.pos) + ":" + std::to_string(range.len);
    // Prints 256 counts for each range, zeros included. The count of byte v in range r is
    // therefore always word 256 * r + v.
    const std::string out = testsupport::RunPython(R"(
import collections, sys
data = open(sys.argv[1], 'rb').read()
for item in sys.argv[2:]:
    pos, length = map(int, item.split(':'))
    counts = collections.Counter(data[pos:pos + length])
    print(' '.join(str(counts.get(v, 0)) for v in range(256)))
)",
                                                   testsupport::ShellQuote(path) + arguments);
    const auto words = Words(out);
    ASSERT_EQ(words.size(), 256 * ranges.size());
    BytePassOptions options;
    options.parallelFrom = 0;
    // Chunks of 100003 bytes split the whole file into 21, the last one shorter, so the total must
    // be put together from many updates.
    options.chunkSize = 100003;
    for (size_t r = 0; r < ranges.size(); ++r) {
        ByteHistogram histogram;
        const BytePassResult result = ByteRangePassRun(array.get(), ranges[r], {{{&histogram}, nullptr}}, options);
        ASSERT_EQ(result.rc, 0);
        EXPECT_EQ(histogram.total(), ranges[r].len);
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(std::to_string(histogram.counts()[static_cast<size_t>(v)]),
                      words[256 * r + static_cast<size_t>(v)])
                << "byte " << v << " in " << ranges[r].pos << ":" << ranges[r].len;
    }
}

} // namespace
