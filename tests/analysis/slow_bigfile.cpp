// A sparse 5 GiB file through one pass of every digest and the histogram,
// against rhash and python3: the length counters must not wrap at 4 GiB.
// Slow (a minute or so): labelled slow.
#include "analysistest.h"

#include "HashValuePanel/ByteRangePass.h"
#include "HistogramPanel/ByteHistogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace analysistest;
using testsupport::RunCommand;
using testsupport::ShellQuote;

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr uint64_t kLength = 5 * kGiB;

struct Block {
    uint64_t offset;
    Bytes bytes;
};

TEST(SparseFile, FiveGigabytesInOnePass)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("sparse");
    // Data at the start, across the 4 GiB mark and at the end; holes between.
    const std::vector<Block> blocks = {
        {0, Pattern(1 << 20, 31)},
        {4 * kGiB - (1 << 19), Pattern(1 << 20, 32)},
        {kLength - (1 << 20), Pattern(1 << 20, 33)},
    };
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(file);
        for (const Block &block : blocks) {
            ASSERT_EQ(fseeko(file, static_cast<off_t>(block.offset), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(block.bytes.data(), 1, block.bytes.size(), file), block.bytes.size());
        }
        std::fclose(file);
    }
    ArrayPtr array = FileArray(path);
    ASSERT_TRUE(array);

    // The oracles run beside our pass: rhash split over three processes,
    // python3 for Adler-32.
    const std::string rhashOut = dir.file("rhash"), pythonOut = dir.file("python");
    const std::string oracles =
        "(rhash --printf '%{whirlpool}\\n' " + ShellQuote(path) + " > " + ShellQuote(rhashOut + "1") + " & " +
        "rhash --printf '%{tiger} %{ripemd160} %{md4} %{crc32}\\n' " + ShellQuote(path) + " > " +
        ShellQuote(rhashOut + "2") + " & " +
        "rhash --printf '%{md5} %{sha1} %{sha-224} %{sha-256} %{sha-384} %{sha-512}\\n' " + ShellQuote(path) + " > " +
        ShellQuote(rhashOut + "3") + " & " + std::string(TRELLAN_TEST_PYTHON) + " -c " +
        ShellQuote("import sys, zlib\n"
                   "a = 1\n"
                   "with open(sys.argv[1], 'rb') as f:\n"
                   "    while True:\n"
                   "        b = f.read(1 << 26)\n"
                   "        if not b: break\n"
                   "        a = zlib.adler32(b, a)\n"
                   "print('%08x' % a)\n") +
        " " + ShellQuote(path) + " > " + ShellQuote(pythonOut) + " & wait) 2>&1";
    std::string oracleErrors;
    std::thread oracleThread([&] { oracleErrors = RunCommand(oracles); });

    auto values = createHashValues();
    ByteHistogram histogram;
    BytePassGroup group;
    for (auto &value : values)
        group.consumers.push_back(value.get());
    group.consumers.push_back(&histogram);
    const auto start = std::chrono::steady_clock::now();
    const BytePassResult result = ByteRangePassRun(array.get(), {0, kLength}, {group});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    oracleThread.join();
    std::printf("one pass of 15 digests and the histogram over 5 GiB: %.1f s\n", seconds);
    ASSERT_EQ(result.rc, 0);
    ASSERT_EQ(result.bytesRead, kLength);
    EXPECT_EQ(oracleErrors, "");

    Values ours;
    for (auto &value : values)
        ours[value->name()] = value->value();
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {rhashOut + "1", {"Whirlpool"}},
        {rhashOut + "2", {"Tiger", "RIPEMD160", "MD4", "CRC32"}},
        {rhashOut + "3", {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}},
        {pythonOut, {"Adler32"}},
    };
    for (const auto &file : expected) {
        const auto words = Words(testsupport::ReadFile(file.first));
        ASSERT_EQ(words.size(), file.second.size()) << file.first;
        for (size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(ours.at(file.second[i]), words[i]) << file.second[i];
    }

    // The holes are zeros: the sum, the XOR and the counts follow from the blocks.
    ByteHistogram::Counts counts{};
    uint64_t sum = 0;
    uint8_t x = 0;
    uint64_t dataBytes = 0;
    for (const Block &block : blocks)
        for (uint8_t b : block.bytes) {
            ++counts[b];
            sum += b;
            x ^= b;
            ++dataBytes;
        }
    counts[0] += kLength - dataBytes;
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(sum & 0xFFFF));
    EXPECT_EQ(ours.at("16 Bit Sum"), text);
    std::snprintf(text, sizeof text, "%02x", x);
    EXPECT_EQ(ours.at("XOR"), text);
    EXPECT_EQ(histogram.counts(), counts);
    EXPECT_EQ(histogram.total(), kLength);
}

} // namespace
