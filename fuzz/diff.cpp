// Every comparison algorithm on two fuzzed inputs (cut at the separator): the
// entries must cover both sides exactly, and equal entries be equal.
// FUZZ_DUMP=1 names each algorithm before its entries are checked.
#include "bytearray.h"
#include "fuzzsupport.h"
#include "qodiff.h"

#include <cstdio>
#include <cstdlib>

using namespace fuzz;

namespace {

// An empty side becomes an array that nothing was inserted into. The caller destroys the result.
ByteArray *Array(const std::string &bytes)
{
    ByteArray *array = nullptr;
    ByteArrayCreate(&array);
    if (!bytes.empty())
        ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size());
    return array;
}

// Walks the entries in order, with r and c as the positions reached in reference and candidate,
// counted in bits. An equal entry of 24 bits at r = 16 and c = 0 compares 3 bytes, from byte 2 of
// the reference and byte 0 of the candidate.
void Check(Diff *diff, const std::string &reference, const std::string &candidate)
{
    int32_t count = 0;
    FUZZ_CHECK(DiffQueryEntryCount(diff, &count) == RC_SUCCESS);
    uint64_t r = 0, c = 0;
    for (int32_t i = 0; i < count; i++) {
        DiffEntry *entry = nullptr;
        FUZZ_CHECK(DiffQueryEntryByIndex(diff, i, &entry) == RC_SUCCESS);
        int32_t type = 0;
        uint64_t first = 0, second = 0;
        DiffEntryQueryType(entry, &type);
        DiffEntryQueryLengths(entry, &first, &second);
        if (std::getenv("FUZZ_DUMP"))
            std::fprintf(stderr, "entry %d %llu %llu\n", type, static_cast<unsigned long long>(first),
                         static_cast<unsigned long long>(second));
        if (type == DIFF_ENTRY_EQUAL) {
            // An equal entry has to span whole bytes and cannot be empty; its first length counts
            // for both sides.
            FUZZ_CHECK(first % 8 == 0 && first > 0);
            const uint64_t n = first / 8;
            FUZZ_CHECK(r / 8 + n <= reference.size() && c / 8 + n <= candidate.size());
            FUZZ_CHECK(reference.compare(r / 8, n, candidate, c / 8, n) == 0);
            r += first;
            c += first;
        } else {
            // Here the two lengths may differ and one may be 0, but an entry that covers neither
            // side is a finding.
            FUZZ_CHECK(first + second > 0);
            r += first;
            c += second;
        }
    }
    // Entries that stop short of either end, or run beyond it, are caught here.
    FUZZ_CHECK(r == reference.size() * 8 && c == candidate.size() * 8);
}

} // namespace

// One Diff serves all the algorithms in turn, over the same two arrays.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    if (size > 8192)
        return 0; // some of the algorithms take time quadratic in the sizes
    const std::vector<std::string> parts = Split(data, size, kSeparator, 2);
    ByteArray *reference = Array(parts[0]);
    ByteArray *candidate = Array(parts[1]);
    Diff *diff = nullptr;
    DiffCreate(&diff, nullptr);
    for (int algorithm : {DIFF_ALGORITHM_ADVANCED, DIFF_ALGORITHM_BSDIFF, DIFF_ALGORITHM_BYTE_BY_BYTE,
                          DIFF_ALGORITHM_CIPR, DIFF_ALGORITHM_HUNT_SZYMANSKI, DIFF_ALGORITHM_LCS,
                          DIFF_ALGORITHM_BYTE_BY_BYTE_2}) {
        DiffReset(diff); // a computation appends to what the Diff holds
        // An algorithm that returns an error is no finding; its entries are just not checked.
        if (DiffCompute(diff, algorithm, reference, candidate) == RC_SUCCESS) {
            if (std::getenv("FUZZ_DUMP"))
                std::fprintf(stderr, "algorithm %d\n", algorithm);
            Check(diff, parts[0], parts[1]);
        }
        // The export runs even after a failed computation, and neither its result nor its output
        // is examined.
        Gio *out = WriteStream();
        DiffExportToStream(diff, out);
        GioDestroy(out);
    }
    DiffDestroy(diff);
    ByteArrayDestroy(candidate);
    ByteArrayDestroy(reference);
    return 0;
}
