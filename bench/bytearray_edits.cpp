// One-byte inserts and deletes on a file-backed array.  First the time per
// edit as the piece table grows under random edits (flat or logarithmic,
// never linear in the number of pieces); then, on a table of 200,000 pieces,
// the time per insert and per delete at random places and while typing
// (inserts one after the other, then backspaces), each the median and the
// best of a few batches.
// Usage: bytearray_edits [edits, default 100000]
#include "bytes_bench_support.h"

#include <algorithm>
#include <random>

using namespace benchbytes;

namespace {

constexpr uint64_t kPieces = 200000;
constexpr int kBatches = 7;
constexpr uint64_t kBatchEdits = 1000;

uint64_t PieceCount(ByteArray *array)
{
    uint64_t pieces = 0;
    ByteArrayQueryPieceCount(array, &pieces);
    return pieces;
}

uint64_t Length(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    return length;
}

void InsertAt(ByteArray *array, uint64_t pos, std::mt19937_64 &rng)
{
    const char byte = static_cast<char>(rng());
    if (ByteArrayInsertBytes(array, pos, &byte, 1)) {
        std::fprintf(stderr, "insert at %llu failed\n", static_cast<unsigned long long>(pos));
        std::exit(1);
    }
}

void DeleteAt(ByteArray *array, uint64_t pos)
{
    const BYTEARRAYRANGE one = {pos, 1};
    if (ByteArrayDeleteRange(array, &one)) {
        std::fprintf(stderr, "delete at %llu failed\n", static_cast<unsigned long long>(pos));
        std::exit(1);
    }
}

// The growth table: inserts first, so that the table grows; then as many
// deletes.
void Growth(ByteArray *array, uint64_t edits, std::mt19937_64 &rng)
{
    const uint64_t batch = edits / 10 ? edits / 10 : 1;
    std::printf("%-10s %10s %10s %12s\n", "phase", "edits", "pieces", "ns per edit");
    double total = 0;
    for (int phase = 0; phase < 2; ++phase) {
        for (uint64_t done = 0; done < edits; done += batch) {
            const double start = Now();
            for (uint64_t i = 0; i < batch; ++i) {
                const uint64_t length = Length(array);
                if (phase == 0)
                    InsertAt(array, rng() % (length + 1), rng);
                else
                    DeleteAt(array, rng() % length);
            }
            const double t = Now() - start;
            total += t;
            std::printf("%-10s %10llu %10llu %12.0f\n", phase == 0 ? "insert" : "delete",
                        static_cast<unsigned long long>(done + batch),
                        static_cast<unsigned long long>(PieceCount(array)), t / batch * 1e9);
        }
    }
    std::printf("total %llu inserts and %llu deletes: %.3f s\n\n", static_cast<unsigned long long>(edits),
                static_cast<unsigned long long>(edits), total);
}

enum class Kind { RandomInsert, RandomDelete, TypingInsert, TypingDelete };

// One batch of edits of a kind; returns the nanoseconds per edit.
double Batch(ByteArray *array, Kind kind, std::mt19937_64 &rng)
{
    // Typing starts at a random place and goes on from there.
    uint64_t at = rng() % (Length(array) - kBatchEdits) + kBatchEdits;
    const double start = Now();
    for (uint64_t i = 0; i < kBatchEdits; ++i) {
        switch (kind) {
        case Kind::RandomInsert:
            InsertAt(array, rng() % (Length(array) + 1), rng);
            break;
        case Kind::RandomDelete:
            DeleteAt(array, rng() % Length(array));
            break;
        case Kind::TypingInsert:
            InsertAt(array, at++, rng);
            break;
        case Kind::TypingDelete:
            DeleteAt(array, --at);
            break;
        }
    }
    return (Now() - start) / kBatchEdits * 1e9;
}

void AtPieces(ByteArray *array, std::mt19937_64 &rng)
{
    while (PieceCount(array) < kPieces)
        InsertAt(array, rng() % (Length(array) + 1), rng);
    std::printf("at %llu pieces, %d batches of %llu edits:\n", static_cast<unsigned long long>(kPieces), kBatches,
                static_cast<unsigned long long>(kBatchEdits));
    std::printf("%-16s %12s %12s %12s\n", "edit", "pieces", "median ns", "best ns");
    const struct {
        Kind kind;
        const char *name;
    } kinds[] = {{Kind::RandomInsert, "random insert"},
                 {Kind::RandomDelete, "random delete"},
                 {Kind::TypingInsert, "typing insert"},
                 {Kind::TypingDelete, "typing delete"}};
    for (const auto &k : kinds) {
        const uint64_t pieces = PieceCount(array);
        std::vector<double> ns;
        for (int b = 0; b < kBatches; ++b)
            ns.push_back(Batch(array, k.kind, rng));
        std::sort(ns.begin(), ns.end());
        std::printf("%-16s %12llu %12.0f %12.0f\n", k.name, static_cast<unsigned long long>(pieces), ns[ns.size() / 2],
                    ns.front());
    }
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t edits = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::string dir = ScratchDir(), path = dir + "/data";
    WriteRandomFile(path, 64 << 20, 3);
    std::mt19937_64 rng(1);

    ByteArray *array = OpenArray(path);
    Growth(array, edits, rng);
    ByteArrayDestroy(array);

    array = OpenArray(path);
    AtPieces(array, rng);
    ByteArrayDestroy(array);

    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
