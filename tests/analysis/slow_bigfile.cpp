// A sparse 5 GiB file through one pass of every digest and the histogram,
// against what rhash and python3 give: the length counters must not wrap at
// 4 GiB.
// Slow (a minute or so): labelled slow.
#include "analysistest.h"

#include "HashValuePanel/ByteRangePass.h"
#include "HistogramPanel/ByteHistogram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace analysistest;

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

    auto values = createHashValues();
    ByteHistogram histogram;
    BytePassGroup group;
    for (auto &value : values)
        group.consumers.push_back(value.get());
    group.consumers.push_back(&histogram);
    const auto start = std::chrono::steady_clock::now();
    const BytePassResult result = ByteRangePassRun(array.get(), {0, kLength}, {group});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("one pass of 15 digests and the histogram over 5 GiB: %.1f s\n", seconds);
    ASSERT_EQ(result.rc, 0);
    ASSERT_EQ(result.bytesRead, kLength);

    // What the standard tools give for this file, which is the same on every
    // machine (the blocks come from a seeded mt19937): kept here, since
    // reading 5 GiB four more times made this the test suite's longest run.
    // Made by rhash --printf with %{whirlpool}, %{tiger}, %{ripemd160},
    // %{md4}, %{crc32}, %{md5}, %{sha1}, %{sha-224}, %{sha-256}, %{sha-384}
    // and %{sha-512} over the file,
    // and python3's zlib.adler32 over the file read in 64 MiB parts.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Whirlpool", "c747f8ca6c6cab31ee4a560fa340597d4792fe0b65f3702dbc45aeb5b04abdd1"
                      "629488062e13f2a9b01dfd36c4f9db9f76ae3757f41b97e63d242db6c377ecd9"},
        {"Tiger", "7324a180c4032d7a40e82feaec5ad89cb7dad21fa0cbf3bc"},
        {"RIPEMD160", "6fe4ac7bec07d0fd94fd1514539b9f707544d50a"},
        {"MD4", "cabdebf05f6acb29e07a77e0d2f5f1f1"},
        {"CRC32", "42dc00ec"},
        {"MD5", "8e89c5ae3515040c27d5e3c68bd4698a"},
        {"SHA1", "5ef5e9ffa9027c6558276cf098d149b48e4f7273"},
        {"SHA224", "b395ee17ee2c5ad7a933f760c5cb5a3ef412ea892a6620c49b4be619"},
        {"SHA256", "7281b7991250a2a1747425438d39214b3e3f17bafa0c0df4f59d2051d8b74fcf"},
        {"SHA384", "e35a31da0814f8c7b1aadb065704a862a7afe11ff213e03f7f7b00e39a8f6f17"
                   "c7a0f872c20a6d5b7cb1037d9c03b22f"},
        {"SHA512", "49de28c0781949be65394548a00890e62eb0bbae94018ac6820272b9fa2dafbd"
                   "cfd986e07918828384487740b10cc795afb79404491c40a799fb4c615552b986"},
        {"Adler32", "26d54d97"},
    };
    Values ours;
    for (auto &value : values)
        ours[value->name()] = value->value();
    for (const auto &digest : expected)
        EXPECT_EQ(ours.at(digest.first), digest.second) << digest.first;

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
