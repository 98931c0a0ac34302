// The fifteen checksums and digests against the standard tools, SHA-0
// against its published values, and feeding in pieces against one update.
#include "analysistest.h"

#include "HashValuePanel/HashValueOpenSsl.h"
#include "HashValuePanel/md4.h"
#include "HashValuePanel/sha0.h"

#include <random>

#include <gtest/gtest.h>

using namespace analysistest;
using testsupport::RunCommand;
using testsupport::ShellQuote;

namespace {

// The padding boundaries of every block size: 55/56 and 63/64/65 (64-byte
// blocks), 31/32/33 (Whirlpool's length field), 111/112 (SHA-384/512).
const size_t kSizes[] = {0, 1, 31, 32, 33, 55, 56, 63, 64, 65, 111, 112, 119, 120, 128, 1000, 100000};

// Ties a command to the values it prints. The test pairs the output's words with the names purely
// by position, so a change to a command's order needs the same change in its names.
struct Tool {
    const char *what;
    // The command's output gives these names' values, one word each, in order.
    std::vector<std::string> names;
    // Builds the shell command for a file; it does not run it.
    std::string (*command)(const std::string &path);
};

// The legacy provider is needed for MD4, and once a provider is named the default one is no longer
// loaded by itself, so both are given. With -r the digest comes before the file name, where cut
// can take it. The loop's order is that of the names in kTools.
std::string OpensslDgst(const std::string &path)
{
    std::string command;
    for (const char *md : {"md4", "md5", "ripemd160", "sha1", "sha224", "sha256", "sha384", "sha512"})
        command += std::string("openssl dgst -provider default -provider legacy -") + md + " -r " + ShellQuote(path) +
                   " | cut -d' ' -f1; ";
    return command;
}

// Each of these tools prints the digest, then the file name; cut keeps the first, so a command
// adds exactly one word to the output.
std::string Coreutils(const std::string &path)
{
    std::string command;
    for (const char *tool : {"md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum"})
        command += std::string(tool) + " " + ShellQuote(path) + " | cut -d' ' -f1; ";
    return command;
}

// The script is passed with -c, so the path arrives as sys.argv[1]. The fixed widths keep leading
// zeros, as the values under test do, and the start value 0 lets reduce accept an empty file, for
// which it prints 00.
std::string Python(const std::string &path)
{
    return std::string(TRELLAN_TEST_PYTHON) + " -c " + ShellQuote(R"(
import hashlib, sys, zlib
from functools import reduce
data = open(sys.argv[1], 'rb').read()
print('%08x' % zlib.adler32(data), '%08x' % zlib.crc32(data))
for name in ('md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512'):
    print(hashlib.new(name, data).hexdigest())
print('%04x' % (sum(data) & 0xffff), '%02x' % reduce(lambda a, b: a ^ b, data, 0))
)") + " " + ShellQuote(path);
}

// One run reads the file once for all eleven values. The doubled backslash leaves a \n inside the
// quotes, which rhash itself turns into the line end.
std::string Rhash(const std::string &path)
{
    return "rhash --printf '%{crc32} %{md4} %{md5} %{sha1} %{tiger} %{whirlpool} %{ripemd160} %{sha-224} "
           "%{sha-256} %{sha-384} %{sha-512}\\n' " +
           ShellQuote(path);
}

// The names are keys into the map from DirectValues. The tools overlap on purpose of
// cross-checking only in part: Tiger and Whirlpool rest on rhash alone, Adler32, the 16 bit sum
// and XOR on python3 alone. SHA has no entry here and is covered by the known answers below.
const Tool kTools[] = {
    {"rhash",
     {"CRC32", "MD4", "MD5", "SHA1", "Tiger", "Whirlpool", "RIPEMD160", "SHA224", "SHA256", "SHA384", "SHA512"},
     Rhash},
    {"openssl dgst", {"MD4", "MD5", "RIPEMD160", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}, OpensslDgst},
    {"md5sum, sha*sum", {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}, Coreutils},
    {"python3 hashlib, zlib",
     {"Adler32", "CRC32", "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "16 Bit Sum", "XOR"},
     Python},
};

TEST(Digests, EveryValueAgreesWithTheStandardTools)
{
    testsupport::TempDir dir;
    for (size_t size : kSizes) {
        // The seed depends on the size, so a longer input need not be a mere extension of a
        // shorter one.
        const Bytes bytes = Pattern(size, static_cast<uint32_t>(size) + 7);
        const std::string path = dir.file("input" + std::to_string(size));
        testsupport::WriteFile(path, bytes);
        const Values ours = DirectValues(bytes);
        for (const Tool &tool : kTools) {
            const auto words = Words(RunCommand(tool.command(path)));
            // A tool that is absent or fails prints too few words. Stopping here keeps the loop
            // below from pairing names with the wrong values or reading past the names.
            ASSERT_EQ(words.size(), tool.names.size()) << tool.what << " over " << size << " bytes";
            for (size_t i = 0; i < words.size(); ++i)
                EXPECT_EQ(ours.at(tool.names[i]), words[i])
                    << tool.names[i] << " against " << tool.what << " over " << size << " bytes";
        }
    }
}

TEST(Digests, OwnMd4AgreesWithRhash)
{
    // The digest used where OpenSSL's legacy provider cannot be loaded.
    testsupport::TempDir dir;
    for (size_t size : kSizes) {
        const Bytes bytes = Pattern(size, static_cast<uint32_t>(size) + 11);
        const std::string path = dir.file("md4");
        testsupport::WriteFile(path, bytes);
        // Calls the functions directly, because the MD4 row from createHashValues need not go
        // through them.
        MD4_STATE state;
        md4_init(&state);
        md4_update(&state, bytes.data(), bytes.size());
        uint8_t digest[16];
        md4_final(digest, &state);
        EXPECT_EQ(HashValue::digestToHex(digest, 16), RhashValues(path).at("MD4")) << size << " bytes";
    }
}

// Hashes the input with the chosen block function, taking the piece sizes in rotation and cutting
// the last one to what is left: 10 bytes with pieces 4 and 3 go in as 4, 3, 3. Without pieces
// there is a single update, and for an empty input none at all. A list holding only zeros would
// never end the loop.
std::string Sha0(const uint8_t *bytes, size_t size, Sha0Blocks blocks, const std::vector<size_t> &pieces = {})
{
    SHA0_CONTEXT context;
    sha0_init(&context, blocks);
    size_t done = 0;
    for (size_t k = 0; done < size; ++k) {
        const size_t piece = pieces.empty() ? size : std::min(size - done, pieces[k % pieces.size()]);
        sha0_update(&context, bytes + done, piece);
        done += piece;
    }
    uint8_t digest[20];
    sha0_final(digest, &context);
    return HashValue::digestToHex(digest, sizeof digest);
}

TEST(Digests, Sha0KnownAnswers)
{
    // The third input is 56 bytes long, so its padding and 8-byte length no longer fit into the
    // first 64-byte block. The last one is exactly 15625 blocks, which leaves the padding a block
    // to itself.
    const struct {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    for (const auto &c : cases) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(c.input.data());
        EXPECT_EQ(DirectValues(bytes, c.input.size()).at("SHA"), c.digest) << c.input.size() << " bytes";
        // Pieces of 61 bytes do not line up with the 64-byte blocks, so partial blocks have to be
        // carried from one update to the next.
        EXPECT_EQ(DirectValues(bytes, c.input.size(), 61).at("SHA"), c.digest) << c.input.size() << " bytes in pieces";
        for (Sha0Blocks blocks : {Sha0Blocks::Best, Sha0Blocks::Plain})
            EXPECT_EQ(Sha0(bytes, c.input.size(), blocks), c.digest)
                << c.input.size() << " bytes, " << (blocks == Sha0Blocks::Best ? "best" : "plain") << " blocks";
    }
}

// The processor's SHA extensions against the plain block function: random
// inputs of every length around the block and padding boundaries, fed in
// random pieces.
TEST(Digests, Sha0ExtensionsAgreeWithThePlainBlocks)
{
    // The test goes on without the extensions, but then it only compares pieces with a single
    // update.
    if (!sha0_has_extensions())
        std::printf("This processor has no SHA extensions: both sides are the plain blocks.\n");
    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 random(180);
    for (int round = 0; round < 2000; ++round) {
        // Rounds 0 to 299 take every length from 0 to 299 once, which covers the boundaries
        // without relying on chance. Rounds 300 to 1899 stay below 5000 bytes, and the last
        // hundred go up to 299999.
        const size_t size = round < 300 ? static_cast<size_t>(round) : random() % (round < 1900 ? 5000 : 300000);
        Bytes bytes(size);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(random());
        std::vector<size_t> pieces;
        // Up to three piece sizes of 1 to 200 bytes. None at all means one update; zero is kept
        // out because Sha0 could not advance on it.
        for (size_t k = random() % 4; k > 0; --k)
            pieces.push_back(1 + random() % 200);
        // The sides differ in both block function and feeding, so a mismatch may come from either.
        ASSERT_EQ(Sha0(bytes.data(), size, Sha0Blocks::Best, pieces), Sha0(bytes.data(), size, Sha0Blocks::Plain))
            << "round " << round << ", " << size << " bytes";
    }
}

TEST(Digests, TigerAndWhirlpoolPublishedValues)
{
    const Values empty = DirectValues(nullptr, 0);
    EXPECT_EQ(empty.at("Tiger"), "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3");
    // Only the first 16 digits are compared; the length below makes sure that all 64 bytes are
    // shown.
    EXPECT_EQ(empty.at("Whirlpool").substr(0, 16), "19fa61d75522a466");
    EXPECT_EQ(empty.at("Whirlpool").size(), 128u);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(DirectValues(abc, 3).at("Tiger"), "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93");
}

TEST(Digests, PiecesGiveTheValuesOfOneUpdate)
{
    const Bytes bytes = Pattern(300000, 3);
    const Values whole = DirectValues(bytes);
    // Single bytes, one less and one more than a 64-byte block, the block itself, and 4099 bytes,
    // which span many blocks and end inside one.
    for (size_t chunk : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096 + 3)})
        EXPECT_EQ(DirectValues(bytes, chunk), whole) << "pieces of " << chunk;
}

TEST(Digests, ValuesOfSmallInputs)
{
    const Values empty = DirectValues(nullptr, 0);
    // Adler-32 starts its low half at 1, so no input gives 1 and not 0.
    EXPECT_EQ(empty.at("Adler32"), "00000001");
    EXPECT_EQ(empty.at("CRC32"), "00000000");
    EXPECT_EQ(empty.at("16 Bit Sum"), "0000");
    EXPECT_EQ(empty.at("XOR"), "00");
    const uint8_t oneFF[] = {0x01, 0xFF};
    // 0x01 + 0xFF is 0x0100, so the carry must reach the upper byte; the exclusive or of the same
    // two bytes is 0xFE.
    EXPECT_EQ(DirectValues(oneFF, 2).at("16 Bit Sum"), "0100");
    EXPECT_EQ(DirectValues(oneFF, 2).at("XOR"), "fe");
    const Bytes ff(256, 0xFF);
    // 256 times 255 is 65280, or 0xFF00, still just inside 16 bits.
    EXPECT_EQ(DirectValues(ff).at("16 Bit Sum"), "ff00");
    // The sum wraps at 65536.
    const Bytes many(65536 * 2 + 3, 0x01);
    // The sum is 131075, and 131075 - 2 * 65536 leaves 3.
    EXPECT_EQ(DirectValues(many).at("16 Bit Sum"), "0003");
}

TEST(Digests, RowsInOrderWithTheirNames)
{
    const char *const names[] = {"Adler32", "CRC32",  "MD4",    "MD5",   "RIPEMD160", "SHA",        "SHA1", "SHA224",
                                 "SHA256",  "SHA384", "SHA512", "Tiger", "Whirlpool", "16 Bit Sum", "XOR"};
    const auto values = createHashValues();
    // Has to hold before the loop, which indexes the fifteen names by the number of values.
    ASSERT_EQ(values.size(), 15u);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i]->name(), names[i]);
}

TEST(Digests, AFailingDigestSaysSoAndShowsNoValue)
{
    HashValueOpenSsl missing("NODIGEST", "NO-SUCH-DIGEST", 1);
    // The unknown digest fails here, yet update and finish still follow. Both must put up with the
    // failed start and leave the first error in place.
    missing.init();
    const uint8_t byte = 1;
    missing.update(&byte, 1);
    missing.finish();
    EXPECT_EQ(missing.error(), "Error initializing NODIGEST hash");
    EXPECT_EQ(missing.value(), "");
}

} // namespace
