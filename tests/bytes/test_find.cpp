// Find: text and byte patterns against grep, strings against strings(1),
// masks against a python oracle, and hits across window boundaries.
#include "bytes_support.h"
#include "bytesearch.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace bytestest;

namespace {

// Position and length of one match, in the form that every oracle and every search result is
// reduced to, so whole vectors can be compared at once.
struct Hit {
    uint64_t pos, len;
    bool operator==(const Hit &o) const { return pos == o.pos && len == o.len; }
};

// GoogleTest prints the elements of a container through operator<<, so a failed vector comparison
// shows hits as (pos,len) and not as raw bytes.
std::ostream &operator<<(std::ostream &out, const Hit &h) { return out << "(" << h.pos << "," << h.len << ")"; }

// The pattern is appended with its explicit size, so zero bytes inside it are kept. The append
// fills a grow array in the result, which the caller gives back with FindParamsRelease.
FIND_PARAMS patternParams(FIND_TYPE type, const std::string &pattern)
{
    FIND_PARAMS p;
    FindParamsInit(&p);
    p.type = type;
    GrowArrayAppend(&p.pattern, pattern.data(), pattern.size());
    return p;
}

// The table accepts 0x20 to 0x7E and tab, the characters strings(1) takes as printable by default,
// so the two can be compared. Tests that need another alphabet overwrite all 256 entries
// afterwards.
FIND_PARAMS stringParams(uint64_t minimum, bool atLeast)
{
    FIND_PARAMS p;
    FindParamsInit(&p);
    p.type = FIND_TYPE_STRINGS;
    for (int b = 0x20; b <= 0x7E; ++b)
        p.characterTable[b] = true;
    p.characterTable['\t'] = true;
    p.minimumLength = minimum;
    p.atLeast = atLeast;
    return p;
}

// Every hit from start on; the next search begins at skipTo(hit).
template <typename Next> std::vector<Hit> allHits(ByteView *view, FIND_PARAMS params, uint64_t length, Next skipTo)
{
    std::vector<Hit> hits;
    // The searched range shrinks from the front and its end stays at length. skipTo must return a
    // position beyond hit.pos, or the same hit would be found for ever: pos + len gives hits that
    // do not overlap, pos + 1 gives overlapping ones too.
    uint64_t start = 0;
    while (start < length) {
        params.start = start;
        params.length = length - start;
        BYTEARRAYRANGE hit;
        // Reset on each pass, so that a failing call that leaves it untouched ends the loop
        // instead of repeating on the previous answer.
        bool found = false;
        EXPECT_EQ(ByteViewFind(view, &params, &hit, &found), RC_SUCCESS);
        if (!found)
            break;
        hits.push_back(Hit{hit.pos, hit.len});
        start = skipTo(hit);
    }
    return hits;
}

// Writes each byte as \xNN. This serves both as a pattern for grep -P, where no byte then acts as
// a regex operator, and as readable text in failure messages.
std::string escaped(const std::string &bytes)
{
    std::string out;
    char buf[8];
    // The bytes must be taken as unsigned: a negative char would be sign-extended and print 0xff
    // as ffffffff, which is also cut off by buf.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out;
}

std::vector<Hit> grepHits(const std::string &path, const std::string &pattern)
{
    // LC_ALL=C makes grep match single bytes and not UTF-8 characters. With -o and -b it prints
    // each match with its byte offset, and -U and -a make it treat binary data as plain text.
    const std::string out = testsupport::RunCommand(
        "LC_ALL=C grep -obUaP " + testsupport::ShellQuote(escaped(pattern)) + " " + testsupport::ShellQuote(path));
    std::vector<Hit> hits;
    // Each line is "offset:match"; the match may hold any byte but a newline.
    size_t at = 0;
    while (at < out.size()) {
        const size_t colon = out.find(':', at);
        const uint64_t offset = std::stoull(out.substr(at, colon - at));
        hits.push_back(Hit{offset, pattern.size()});
        // The match is stepped over by its known length and not by looking for a line end. For
        // "12:needle\n" the colon is at 2, the offset is 12, and the next line starts at 2 + 1 + 6
        // + 1 = 10. A colon inside the match does no harm, since the search for one begins at the
        // offset digits.
        at = colon + 1 + pattern.size() + 1;
    }
    return hits;
}

// The same bytes in memory, for the oracles written here, and in a file under a view, for the
// search and the external programs. The destructor body runs before the members are destroyed, so
// the view and array are gone before dir is.
struct Corpus {
    testsupport::TempDir dir;
    std::string path;
    std::string bytes;
    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    explicit Corpus(const std::string &content, uint64_t window)
    {
        bytes = content;
        path = dir.file("corpus");
        testsupport::WriteFile(path, bytes);
        array = ArrayOverFile(path);
        EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
        EXPECT_EQ(ByteViewSetWindowSize(view, window), RC_SUCCESS);
        EXPECT_EQ(ByteViewSetReadAhead(view, 100), RC_SUCCESS);
    }
    ~Corpus()
    {
        // The view was created over the array, so it goes first.
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
};

// Random bytes from 11 to 210 with 60 needles written in at random places. Later needles may
// overwrite earlier ones and short ones may arise by chance, so the number of hits is not known
// beforehand and has to come from an oracle. n must be greater than the longest needle, or the
// modulus below is zero or wraps.
std::string binaryCorpus(size_t n, const std::vector<std::string> &needles, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() % 200 + 11); // no newline: grep splits lines there
    for (int i = 0; i < 60; ++i) {
        const std::string &needle = needles[rng() % needles.size()];
        s.replace(rng() % (n - needle.size()), needle.size(), needle);
    }
    return s;
}

} // namespace

TEST(Find, TextAndBytePatternsMatchGrep)
{
    if (!testsupport::HaveProgram("grep"))
        GTEST_SKIP() << "grep missing";
    // Needles with a zero byte need the explicit length, as the constructor from a plain literal
    // would stop at the zero.
    const std::vector<std::string> needles = {"needle", std::string("\x00\xff\x10\x7f", 4), "aaab",
                                              std::string("\xc3\xa9t\xc3\xa9", 6)};
    // A window of 17 bytes puts many hits across a boundary, while 104857600 bytes hold the whole
    // corpus at once. The window also seeds the data, so each size sees a different corpus.
    for (uint64_t window : {17ull, 1000ull, 104857600ull}) {
        Corpus corpus(binaryCorpus(200000, needles, static_cast<uint32_t>(window)), window);
        for (const std::string &needle : needles) {
            const std::vector<Hit> expected = grepHits(corpus.path, needle);
            ASSERT_FALSE(expected.empty());
            for (FIND_TYPE type : {FIND_TYPE_TEXT, FIND_TYPE_NUMBER}) {
                FIND_PARAMS params = patternParams(type, needle);
                // grep -o goes on behind each match, so the search must skip the whole hit as well
                // to give the same list.
                const auto hits = allHits(corpus.view, params, corpus.bytes.size(),
                                          [](const BYTEARRAYRANGE &h) { return h.pos + h.len; });
                EXPECT_EQ(hits, expected) << "window " << window << " pattern " << escaped(needle);
                FindParamsRelease(&params);
            }
        }
    }
}

TEST(Find, StringsMatchStringsOfBinutils)
{
    if (!testsupport::HaveProgram("strings"))
        GTEST_SKIP() << "strings missing";
    std::mt19937 rng(7);
    std::string data(300000, '\0');
    for (auto &c : data) {
        const unsigned r = rng() % 100;
        // Out of 100 draws about 80 are printable, 5 are tabs and 15 are control bytes, which
        // mostly end a run. This gives many runs on both sides of the minimum lengths 4 and 9.
        c = r < 80 ? static_cast<char>(0x20 + rng() % 95) : r < 85 ? '\t' : static_cast<char>(rng() % 32);
    }
    // One long run across several small windows.
    data.replace(5000, 3000, std::string(3000, 'L'));
    for (uint64_t window : {7ull, 4096ull, 104857600ull}) {
        Corpus corpus(data, window);
        for (uint64_t minimum : {4ull, 9ull}) {
            const std::string out = testsupport::RunCommand("strings -a -t d -n " + std::to_string(minimum) + " " +
                                                            testsupport::ShellQuote(corpus.path));
            std::vector<Hit> expected;
            std::istringstream lines(out);
            std::string line;
            while (std::getline(lines, line)) {
                // Each line is a decimal offset, padded on the left with blanks, then one blank
                // and the string. Only the first blank after the digits separates, so blanks that
                // begin the string count towards its length. No string spans two lines, because a
                // newline is not printable.
                const size_t digits = line.find_first_not_of(' ');
                const size_t space = line.find(' ', digits);
                expected.push_back(Hit{std::stoull(line.substr(digits, space - digits)), line.size() - space - 1});
            }
            // Guards against two empty lists comparing equal, should the output of strings be
            // missing or not be parsed.
            ASSERT_GT(expected.size(), 100u);
            FIND_PARAMS params = stringParams(minimum, true);
            const auto hits =
                allHits(corpus.view, params, data.size(), [](const BYTEARRAYRANGE &h) { return h.pos + h.len; });
            EXPECT_EQ(hits, expected) << "window " << window << " minimum " << minimum;
            FindParamsRelease(&params);
        }
    }
}

// Runs in sparse and dense data, of lengths around the 64-byte blocks that
// the scan skips by, exact and at least, with a progress callback marking
// many offsets and windows of several sizes: the hits equal those of the
// plain byte-by-byte definition.
TEST(Find, StringsOfEveryLengthMatchThePlainDefinition)
{
    std::mt19937 rng(26);
    for (unsigned density : {5u, 37u, 90u}) {
        std::string data(70000, '\0');
        // About density percent of the bytes are letters and the rest are 0x80 or above, which the
        // table set below rejects. A density of 5 leaves long gaps between runs, and 90 gives long
        // runs.
        for (auto &c : data)
            c = rng() % 100 < density ? static_cast<char>('a' + rng() % 26) : static_cast<char>(0x80 + rng() % 128);
        // Runs of chosen lengths at chosen places, one ending the data.
        for (uint64_t n : {1, 7, 8, 9, 63, 64, 65, 66, 127, 128, 129, 300}) {
            // The margin of 400 leaves room for the longest run and its two end marks: at is at
            // most 69599, so the closing byte lies at 69900 or lower, clear of the closing run
            // that starts at 69930.
            const uint64_t at = rng() % (data.size() - 400);
            // A rejected byte on each side fixes the run at exactly n, whatever letters the random
            // data had there.
            data[at] = '\x80';
            data.replace(at + 1, n, std::string(n, 'R'));
            data[at + 1 + n] = '\x81';
        }
        // No rejected byte follows this run, so the end of the range itself has to close it.
        data.replace(data.size() - 70, 70, std::string(70, 'E'));
        for (uint64_t window : {7ull, 200ull, 4096ull, 104857600ull}) {
            Corpus corpus(data, window);
            for (uint64_t minimum : {1ull, 2ull, 8ull, 63ull, 64ull, 65ull, 100ull, 128ull, 129ull}) {
                for (bool atLeast : {true, false}) {
                    std::vector<Hit> expected;
                    // The plain definition: take the longest run at i and judge it as a whole.
                    // With minimum 8 and an exact search, a run of 9 gives no hit, not even its
                    // first 8 bytes; with atLeast it gives one hit of length 9.
                    for (uint64_t i = 0; i < data.size();) {
                        uint64_t n = 0;
                        while (i + n < data.size() && data[i + n] >= 'A' && data[i + n] <= 'z')
                            ++n;
                        if (n == minimum || (atLeast && n > minimum))
                            expected.push_back(Hit{i, n});
                        // A rejected byte gives n = 0 and must still move i on by one, or the loop
                        // would not end.
                        i += n ? n : 1;
                    }
                    FIND_PARAMS params = stringParams(minimum, atLeast);
                    // Replaces the printable table by the same range the expected runs were
                    // counted with; the two must be changed together.
                    for (int b = 0; b < 256; ++b)
                        params.characterTable[b] = b >= 'A' && b <= 'z';
                    params.progress = [](void *, double, bool *) -> RC { return RC_SUCCESS; };
                    const auto hits = allHits(corpus.view, params, data.size(),
                                              [](const BYTEARRAYRANGE &h) { return h.pos + h.len; });
                    EXPECT_EQ(hits, expected) << "density " << density << " window " << window << " minimum " << minimum
                                              << (atLeast ? " or more" : " exactly");
                    FindParamsRelease(&params);
                }
            }
        }
    }
}

TEST(Find, StringRunOpenAtAWindowEndIsJudgedAtItsTrueEnd)
{
    // "abcdefgh" crosses the window boundary at 5; exactly 4 must not match
    // its first part, and the at-least search gives the whole run.
    std::string data = std::string("..abcdefgh..xyzw.", 17);
    Corpus corpus(data, 5);
    FIND_PARAMS exact = stringParams(4, false);
    for (int b = 0; b < 256; ++b)
        exact.characterTable[b] = b >= 'a' && b <= 'z';
    exact.start = 0;
    exact.length = data.size();
    BYTEARRAYRANGE hit;
    bool found = false;
    ASSERT_EQ(ByteViewFind(corpus.view, &exact, &hit, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    // The run of eight is passed over whole, so the first run of exactly four is xyzw at 12.
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({12, 4}));
    // A strings search has no pattern appended, so the copy owns nothing further and releasing
    // exact alone is enough.
    FIND_PARAMS atLeast = exact;
    atLeast.atLeast = true;
    ASSERT_EQ(ByteViewFind(corpus.view, &atLeast, &hit, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({2, 8}));
    // A run reaching the end of the searched range ends there.
    atLeast.start = 12;
    // The range covers 12 to 14, so the w at 15 is outside it and the run counts as three bytes
    // long, just enough for the minimum of 3.
    atLeast.length = 3;
    atLeast.minimumLength = 3;
    ASSERT_EQ(ByteViewFind(corpus.view, &atLeast, &hit, &found), RC_SUCCESS);
    ASSERT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({12, 3}));
    FindParamsRelease(&exact);
}

// A mask byte p matches a data byte d when (d & p) == p: the bits set in p must be set in d, and
// the other bits are free.
TEST(Find, MasksMatchAPythonOracle)
{
    std::mt19937 rng(11);
    std::string data(50000, '\0');
    for (auto &c : data)
        c = static_cast<char>(rng());
    for (uint64_t window : {13ull, 104857600ull}) {
        Corpus corpus(data, window);
        // In the first mask the zero byte asks for no bits and so matches any byte; the explicit
        // length keeps it in the string. The second wants a full 0xff followed by any byte whose
        // low four bits are set.
        for (const std::string &mask :
             {std::string("\x81\x00\xf0", 3), std::string("\xff\x0f"), std::string("\x11\x22\x44\x88\x11", 5)}) {
            // The mask travels as hex digits because a command line argument cannot hold a zero
            // byte.
            const std::string oracle = testsupport::RunPython(
                "import sys\n"
                "d = open(sys.argv[1], 'rb').read()\n"
                "p = bytes.fromhex(sys.argv[2])\n"
                "m = len(p)\n"
                "for i in range(len(d) - m + 1):\n"
                "    if all(d[i + k] & p[k] == p[k] for k in range(m)):\n"
                "        print(i)\n",
                testsupport::ShellQuote(corpus.path) + " " + [&] {
                    std::string hex;
                    char b[3];
                    for (unsigned char c : mask) {
                        std::snprintf(b, sizeof b, "%02x", c);
                        hex += b;
                    }
                    return hex;
                }());
            std::vector<Hit> expected;
            std::istringstream lines(oracle);
            std::string line;
            while (std::getline(lines, line))
                expected.push_back(Hit{std::stoull(line), mask.size()});
            ASSERT_FALSE(expected.empty());
            FIND_PARAMS params = patternParams(FIND_TYPE_MASK, mask);
            // The oracle tests every offset, so overlapping hits count and the next search starts
            // only one byte further on.
            const auto hits =
                allHits(corpus.view, params, data.size(), [](const BYTEARRAYRANGE &h) { return h.pos + 1; });
            EXPECT_EQ(hits, expected) << "window " << window;
            FindParamsRelease(&params);
        }
    }
}

TEST(Find, EdgeCases)
{
    // Offsets used below: ab at 0, a zero at 2, abcd at 3 to 6, a zero at 7 and xyz at 8 to 10,
    // eleven bytes in all.
    ByteArray *a = ArrayOverBytes(std::string("ab\0abcd\0xyz", 11));
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    BYTEARRAYRANGE hit;
    bool found = true;
    // The parameters come in by value, so start and length do not stick to the caller's copy.
    // found is cleared before each call, while hit keeps its old value and means something only
    // after a find.
    auto find = [&](FIND_PARAMS p, uint64_t start, uint64_t length) {
        p.start = start;
        p.length = length;
        found = false;
        return ByteViewFind(v, &p, &hit, &found);
    };
    FIND_PARAMS xyz = patternParams(FIND_TYPE_TEXT, "xyz");
    // Two bytes cannot hold a pattern of three. That is a plain miss with a success code, not an
    // error.
    EXPECT_EQ(find(xyz, 9, 2), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(find(xyz, 8, 3), 0); // exactly at the range's end
    EXPECT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({8, 3}));
    EXPECT_EQ(find(xyz, 6, 4), 0); // would run past the range's end
    EXPECT_FALSE(found);
    // 5 + 7 = 12 goes past the eleven bytes of the array. Unlike a range that is merely too short,
    // this is reported as an error.
    EXPECT_EQ(find(xyz, 5, 7), RC_OUT_OF_RANGE);
    FindParamsRelease(&xyz);
    // An empty pattern is accepted but matches nowhere, rather than at every offset.
    FIND_PARAMS empty = patternParams(FIND_TYPE_TEXT, "");
    EXPECT_EQ(find(empty, 0, 10), 0);
    EXPECT_FALSE(found);

    FIND_PARAMS strings = stringParams(2, false);
    for (int b = 0; b < 256; ++b)
        strings.characterTable[b] = b >= 'a' && b <= 'z';
    EXPECT_EQ(find(strings, 0, 8), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({0, 2}));
    // The run ab at 0 is now too short, so the search goes on to abcd, which the zero at 7 ends
    // within the range.
    strings.minimumLength = 3;
    strings.atLeast = true;
    EXPECT_EQ(find(strings, 0, 8), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({3, 4}));
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);

    ByteArray *m = ArrayOverBytes("\x80\x81\xff");
    // v is reused, and the find lambda holds it by reference, so the calls below go to this new
    // view.
    ASSERT_EQ(ByteViewCreate(&v, m), RC_SUCCESS);
    // 0x80 & 0x81 is 0x80, which lacks the low bit, so offset 0 fails. 0x81 matches itself at 1,
    // and 0xff has both bits and matches at 2.
    FIND_PARAMS mask = patternParams(FIND_TYPE_MASK, "\x81");
    EXPECT_EQ(find(mask, 0, 3), 0);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({1, 1}));
    EXPECT_EQ(find(mask, 2, 1), 0);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({2, 1}));
    EXPECT_EQ(find(mask, 0, 1), 0);
    EXPECT_FALSE(found);
    FindParamsRelease(&mask);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(m), RC_SUCCESS);
}

namespace {

// Shared between a test and its progress callback: it collects the reported percentages and tells
// the callback whether to cancel or which code to return.
struct FindProgress {
    std::vector<double> percents;
    bool cancelFirst = false;
    RC failure = 0;
};

RC findProgress(void *context, double percent, bool *cancel)
{
    FindProgress *p = static_cast<FindProgress *>(context);
    // Recorded before cancelling or failing, so the call that stops the search is counted too.
    p->percents.push_back(percent);
    if (p->cancelFirst)
        *cancel = true;
    return p->failure;
}

} // namespace

TEST(Find, ProgressRisesAndCancels)
{
    std::string data(1000, '.');
    // With 1000 bytes one percent is ten bytes, so a hit at 990 lies exactly at the 99 percent
    // mark.
    data.replace(990, 3, "end");
    Corpus corpus(data, 64);
    FIND_PARAMS p = patternParams(FIND_TYPE_TEXT, "end");
    FindProgress progress;
    p.progress = findProgress;
    p.progressContext = &progress;
    p.start = 0;
    p.length = data.size();
    BYTEARRAYRANGE hit;
    bool found = false;
    ASSERT_EQ(ByteViewFind(corpus.view, &p, &hit, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(hit.pos, 990u);
    ASSERT_EQ(progress.percents.size(), 98u); // 1 .. 98 percent, then the hit at 99
    for (size_t i = 0; i < progress.percents.size(); ++i)
        EXPECT_DOUBLE_EQ(progress.percents[i], static_cast<double>(i + 1));

    FindProgress cancel;
    cancel.cancelFirst = true;
    p.progressContext = &cancel;
    // Set to true first, so that the check below shows that a cancelled search clears it.
    // Cancelling is not an error: the call returns success with nothing found.
    found = true;
    ASSERT_EQ(ByteViewFind(corpus.view, &p, &hit, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    // One recorded call shows that the search stopped at the first request and did not report
    // again.
    EXPECT_EQ(cancel.percents.size(), 1u);

    FindProgress failing;
    failing.failure = 42;
    p.progressContext = &failing;
    // The code returned by the callback comes back unchanged as the result of the search.
    EXPECT_EQ(ByteViewFind(corpus.view, &p, &hit, &found), failing.failure);
    EXPECT_FALSE(found);
    FindParamsRelease(&p);
}

TEST(Find, NothingIsReadForARangeShorterThanThePattern)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("f"), std::string("0123456789"));
    ByteArray *a = ArrayOverFile(dir.file("f"), true);
    ByteView *v = nullptr;
    ASSERT_EQ(ByteViewCreate(&v, a), RC_SUCCESS);
    FIND_PARAMS p = patternParams(FIND_TYPE_TEXT, "345");
    p.start = 3;
    // Only the bytes 3 and 4 are in range, one short of the pattern.
    p.length = 2;
    // Reset after the view has been created, so that only reads made by the search itself are
    // counted.
    Counter() = ReadCounter();
    BYTEARRAYRANGE hit;
    bool found = true;
    ASSERT_EQ(ByteViewFind(v, &p, &hit, &found), RC_SUCCESS);
    EXPECT_FALSE(found);
    EXPECT_EQ(Counter().reads, 0u);
    FindParamsRelease(&p);
    EXPECT_EQ(ByteViewDestroy(v), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// A pattern longer than the search window is found all the same: every
// window size from one byte on against every pattern length, each hit as a
// plain scan of the bytes finds it, for patterns and masks.
TEST(Find, PatternsLongerThanTheWindow)
{
    std::mt19937 rng(33);
    std::string bytes(300, '\0');
    // With three letters, partial and overlapping matches are frequent, which is where carrying a
    // match across windows is hardest.
    for (auto &c : bytes)
        c = static_cast<char>("abc"[rng() % 3]);
    for (uint64_t window : {1ull, 2ull, 3ull, 4ull, 7ull}) {
        Corpus corpus(bytes, window);
        for (size_t m : {1u, 2u, 4u, 5u, 9u}) {
            // Cut from the data at 250, so every pattern occurs at least once; 250 + 9 still fits
            // in the 300 bytes.
            const std::string needle = bytes.substr(250, m);
            std::vector<Hit> expected;
            for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1))
                expected.push_back(Hit{at, m});
            for (FIND_TYPE type : {FIND_TYPE_TEXT, FIND_TYPE_MASK}) {
                // As a mask the needle's bits must be set: 'a' (0x61) is in 'c' (0x63).
                std::vector<Hit> want = expected;
                if (type == FIND_TYPE_MASK) {
                    want.clear();
                    for (size_t at = 0; at + m <= bytes.size(); ++at) {
                        size_t k = 0;
                        // The letters are 0x61, 0x62 and 0x63, so a mask of a also accepts c, and
                        // b also accepts c, while c accepts only itself. The mask search can
                        // therefore have more hits than the text search for the same needle.
                        while (k < m && (bytes[at + k] & needle[k]) == needle[k])
                            ++k;
                        if (k == m)
                            want.push_back(Hit{at, m});
                    }
                }
                FIND_PARAMS params = patternParams(type, needle);
                const auto hits =
                    allHits(corpus.view, params, bytes.size(), [](const BYTEARRAYRANGE &h) { return h.pos + 1; });
                EXPECT_EQ(hits, want) << "window " << window << " pattern length " << m << " type " << type;
                FindParamsRelease(&params);
            }
        }
    }
}

// With the default window a pattern of 5 MiB, more than the window, is found
// where it is.
TEST(Find, APatternLongerThanTheDefaultWindow)
{
    const size_t m = 5 * 1024 * 1024;
    std::string bytes(m + 1000, 'x');
    // The planted bytes run from a to w and hold no x, so no match can take in the filler and 700
    // is the only place the pattern fits.
    for (size_t i = 0; i < m; ++i)
        bytes[700 + i] = static_cast<char>('a' + i % 23);
    Corpus corpus(bytes, BYTEVIEW_DEFAULT_WINDOW);
    FIND_PARAMS params = patternParams(FIND_TYPE_TEXT, bytes.substr(700, m));
    params.start = 0;
    params.length = bytes.size();
    BYTEARRAYRANGE hit;
    bool found = false;
    ASSERT_EQ(ByteViewFind(corpus.view, &params, &hit, &found), RC_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(Hit({hit.pos, hit.len}), Hit({700, m}));
    FindParamsRelease(&params);
}

namespace {

// The first place in data where needle begins whole, by plain comparison.
size_t plainFind(const std::string &data, size_t from, size_t to, const std::string &needle)
{
    for (size_t at = from; at + needle.size() <= to; ++at)
        if (data.compare(at, needle.size(), needle) == 0)
            return at;
    return std::string::npos;
}

// Data from a few byte values (so that partial matches abound), or from all
// of them; needles cut from the data (so that they occur) or drawn afresh.
struct RandomCase {
    std::string data;
    std::string needle;
};

RandomCase randomCase(std::mt19937 &rng)
{
    // An empty alphabet makes the code below draw from all byte values.
    static const std::string alphabets[] = {std::string("\0\xff", 2), "ab", "abc", std::string("\0 \x01", 3), ""};
    const std::string &alphabet = alphabets[rng() % 5];
    RandomCase c;
    c.data.resize(rng() % 700);
    for (char &b : c.data)
        b = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    // Most needles have 1 to 12 bytes and about a quarter are drawn from 1 to 80, so a needle is
    // never empty but may be longer than the data.
    const size_t m = 1 + rng() % (rng() % 4 == 0 ? 80 : 12);
    if (!c.data.empty() && rng() % 3 != 0) {
        const size_t at = rng() % c.data.size();
        // Near the end of the data substr gives fewer than m bytes, but at least one, since at
        // lies inside the data.
        c.needle = c.data.substr(at, m);
    } else {
        c.needle.resize(m);
        for (char &b : c.needle)
            b = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    return c;
}

} // namespace

// The pattern kernel against a plain scan: every length of pattern and of
// data, every start in the buffer (unaligned), data of few and of all byte
// values, so that the sieve's tail, its full checks and its hand-over to
// glibc's memmem (data where the sieve lets most places through) are all
// taken.
TEST(Find, PatternSearchMatchesAPlainScan)
{
    std::mt19937 rng(20261215);
    for (int round = 0; round < 20000; ++round) {
        const RandomCase c = randomCase(rng);
        const BytePatternSearch search(reinterpret_cast<const uint8_t *>(c.needle.data()), c.needle.size());
        const size_t from = c.data.empty() ? 0 : rng() % (c.data.size() + 1);
        // Both ends may equal the data size, so empty ranges are covered. The + 1 also keeps the
        // modulus above zero.
        const size_t to = from + rng() % (c.data.size() - from + 1);
        const uint8_t *base = reinterpret_cast<const uint8_t *>(c.data.data());
        const uint8_t *hit = search.find(base + from, to - from);
        const size_t expected = plainFind(c.data, from, to, c.needle);
        // find returns a pointer or null. It is measured from base and not from base + from, to
        // match plainFind: with from = 5 and a match three bytes in, both give 8.
        ASSERT_EQ(hit ? static_cast<size_t>(hit - base) : std::string::npos, expected)
            << "round " << round << " data " << escaped(c.data) << " [" << from << "," << to << ") needle "
            << escaped(c.needle);
    }
}

// Long stretches where the sieve lets most places through: data of period
// one or two and a pattern that breaks the period in its middle, planted
// once, near the start (where the sieve hands over to memmem) and far on;
// every pattern length up to 70.
TEST(Find, PatternSearchInPeriodicData)
{
    // An even and an odd far place, so that with the period ab the needle is planted both in step
    // and out of step with the data around it.
    std::vector<size_t> places = {77776, 77777};
    for (size_t at = 0; at < 160; ++at)
        places.push_back(at);
    for (size_t m = 2; m <= 70; ++m) {
        for (const std::string &period : {std::string("a"), std::string("ab"), std::string("\0", 1)}) {
            std::string data;
            while (data.size() < 100000)
                data += period;
            std::string needle = data.substr(0, m);
            // The new byte differs from the old one for each of the three periods, so the needle
            // agrees with the data on both sides of its middle only.
            needle[m / 2] = needle[m / 2] == 'b' ? 'a' : 'b';
            for (const size_t at : places) {
                const std::string kept = data.substr(at, m);
                data.replace(at, m, needle);
                const uint8_t *base = reinterpret_cast<const uint8_t *>(data.data());
                // The second pattern is cut from the data after planting, so it occurs at offset 1
                // at the latest and tests an early hit beside the late one.
                for (const std::string &pattern : {needle, data.substr(1, m)}) {
                    const BytePatternSearch search(reinterpret_cast<const uint8_t *>(pattern.data()), m);
                    const uint8_t *hit = search.find(base, data.size());
                    ASSERT_EQ(hit ? static_cast<size_t>(hit - base) : std::string::npos,
                              plainFind(data, 0, data.size(), pattern))
                        << "length " << m << " period " << escaped(period) << " at " << at << " pattern "
                        << escaped(pattern);
                }
                // Puts the periodic bytes back, so that each round has the needle planted in one
                // place only.
                data.replace(at, m, kept);
            }
        }
    }
}

// Every hit of text and number patterns through the view, over memory and
// over a file, with small windows, against the plain scan.
TEST(Find, PatternHitsMatchAPlainScan)
{
    std::mt19937 rng(44);
    for (int round = 0; round < 300; ++round) {
        const RandomCase c = randomCase(rng);
        // With no data allHits would make no search at all.
        if (c.data.empty())
            continue;
        std::vector<Hit> expected;
        // Going on at at + 1 collects overlapping matches, as the skip of one byte does in the
        // search below.
        for (size_t at = plainFind(c.data, 0, c.data.size(), c.needle); at != std::string::npos;
             at = plainFind(c.data, at + 1, c.data.size(), c.needle))
            expected.push_back(Hit{at, c.needle.size()});
        // Windows of 1 to 200 bytes against needles of up to 80, so that a window may be smaller
        // or larger than the needle.
        const uint64_t window = 1 + rng() % 200;
        Corpus corpus(c.data, window);
        ByteArray *memory = ArrayOverBytes(c.data);
        ByteView *view = nullptr;
        ASSERT_EQ(ByteViewCreate(&view, memory), RC_SUCCESS);
        ASSERT_EQ(ByteViewSetWindowSize(view, window), RC_SUCCESS);
        // Both views hold the same bytes with the same window, one over a file and one over
        // memory, and must give the same hits.
        for (ByteView *v : {corpus.view, view}) {
            FIND_PARAMS params = patternParams(round % 2 ? FIND_TYPE_TEXT : FIND_TYPE_NUMBER, c.needle);
            const auto hits = allHits(v, params, c.data.size(), [](const BYTEARRAYRANGE &h) { return h.pos + 1; });
            EXPECT_EQ(hits, expected) << "round " << round << " window " << window << " needle " << escaped(c.needle);
            FindParamsRelease(&params);
        }
        EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
        EXPECT_EQ(ByteArrayDestroy(memory), RC_SUCCESS);
    }
}
