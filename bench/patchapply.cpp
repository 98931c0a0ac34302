// Times reading a bsdiff patch, computing the length it makes, handing out
// every literal's bytes and applying it, for patches of a doubling number of
// 64-byte literals, one after each 4 KiB of a base as long as they need, and
// for a relocation-shaped patch of a base of -m MiB (one byte in 32
// changed).  Each step is to grow in step with the patch: the time per
// literal stays flat as their number doubles.
//
//   patchapply [-m MiB of base] [-n most literals] [-d folder]
#include "bytearray.h"
#include "gio.h"
#include "qopatch.h"

#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Put(Bytes &out, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Bytes Bzip2(const Bytes &bytes)
{
    unsigned int size = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
    Bytes out(size);
    char none = 0;
    char *source = bytes.empty() ? &none : const_cast<char *>(reinterpret_cast<const char *>(bytes.data()));
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size, source,
                                 static_cast<unsigned int>(bytes.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(size);
    return out;
}

// A patch file of non-negative triples {copy, extra, seek}.
Bytes PatchFile(uint64_t newLength, const std::vector<uint64_t> &triples, const Bytes &diff, const Bytes &extra)
{
    Bytes control;
    for (uint64_t number : triples)
        Put(control, number);
    const Bytes packedControl = Bzip2(control), packedDiff = Bzip2(diff), packedExtra = Bzip2(extra);
    Bytes file = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    Put(file, packedControl.size());
    Put(file, packedDiff.size());
    Put(file, newLength);
    for (const Bytes *block : {&packedControl, &packedDiff, &packedExtra})
        file.insert(file.end(), block->begin(), block->end());
    return file;
}

uint8_t Next(uint32_t &state)
{
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 24);
}

struct Times {
    double read = 0, length = 0, literals = 0, apply = 0;
    int32_t operations = 0;
};

bool Measure(const std::string &folder, const Bytes &file, const Bytes &base, uint64_t expected, Times *times)
{
    const std::string patchPath = folder + "/patchapply.bsdiff", outPath = folder + "/patchapply.out";
    FILE *f = fopen(patchPath.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0)
        return false;
    Gio *stream = nullptr, *out = nullptr;
    Patch *patch = nullptr;
    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    uint64_t length = 0;
    Clock::time_point start = Clock::now();
    RC rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, GIO_MODE_READ, patchPath.c_str());
    if (rc == RC_SUCCESS)
        rc = PatchCreate(&patch, nullptr);
    if (rc == RC_SUCCESS)
        rc = PatchReadFromFile(patch, stream);
    times->read = Since(start);
    start = Clock::now();
    if (rc == RC_SUCCESS)
        rc = PatchQueryLength(patch, &length);
    times->length = Since(start);
    if (rc == RC_SUCCESS)
        rc = PatchQueryOperationCount(patch, &times->operations);
    start = Clock::now();
    for (int32_t i = 0; rc == RC_SUCCESS && i < times->operations; i++) {
        int32_t kind = 0;
        const uint8_t *bytes = nullptr;
        uint64_t count = 0;
        rc = PatchQueryOperation(patch, i, &kind, nullptr);
        if (rc == RC_SUCCESS && kind == PATCH_OPERATION_LITERAL)
            rc = PatchQueryOperationBytes(patch, i, &bytes, &count);
    }
    times->literals = Since(start);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayInsertBytes(array, 0, base.data(), base.size());
    if (rc == RC_SUCCESS)
        rc = ByteViewCreate(&view, array);
    if (rc == RC_SUCCESS)
        rc = GioCreateFile(&out);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, outPath.c_str());
    start = Clock::now();
    if (rc == RC_SUCCESS)
        rc = PatchApply(patch, view, out);
    times->apply = Since(start);
    for (Gio *s : {out, stream})
        if (s)
            GioDestroy(s);
    if (view)
        ByteViewDestroy(view);
    if (array)
        ByteArrayDestroy(array);
    if (patch)
        PatchDestroy(patch);
    remove(patchPath.c_str());
    remove(outPath.c_str());
    if (rc != RC_SUCCESS || length != expected) {
        fprintf(stderr, "the patch failed (%d) or made %llu bytes, not %llu\n", rc,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t mebibytes = 4;
    int most = 16000;
    std::string folder = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "-m"))
            mebibytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "-n"))
            most = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-d"))
            folder = argv[i + 1];
    }
    uint32_t state = 1;
    const uint64_t piece = 4096;
    Bytes base(std::max<uint64_t>(mebibytes << 20, piece * static_cast<uint64_t>(most)));
    for (uint8_t &b : base)
        b = Next(state);

    printf("%-22s %10s %9s %9s %9s %9s %12s\n", "patch", "operations", "read s", "length s", "bytes s", "apply s",
           "us/literal");
    for (int literals = 1000; literals <= most; literals *= 2) {
        std::vector<uint64_t> triples;
        Bytes extra;
        for (int k = 0; k < literals; k++) {
            triples.insert(triples.end(), {piece, 64, 0});
            for (int i = 0; i < 64; i++)
                extra.push_back(Next(state));
        }
        const uint64_t copied = piece * static_cast<uint64_t>(literals), made = copied + extra.size();
        Times t;
        if (!Measure(folder, PatchFile(made, triples, Bytes(copied, 0), extra), base, made, &t))
            return 1;
        const double total = t.read + t.length + t.literals + t.apply;
        printf("%-22s %10d %9.3f %9.3f %9.3f %9.3f %12.2f\n", (std::to_string(literals) + " literals").c_str(),
               t.operations, t.read, t.length, t.literals, t.apply, total * 1e6 / literals);
    }
    base.resize(mebibytes << 20);
    // One triple over the whole base whose difference bytes change one byte in 32.
    Bytes diff(base.size(), 0);
    for (size_t at = 5; at < diff.size(); at += 32)
        diff[at] = static_cast<uint8_t>(1 + at / 32 % 255);
    Times t;
    if (!Measure(folder, PatchFile(base.size(), {base.size(), 0, 0}, diff, {}), base, base.size(), &t))
        return 1;
    printf("%-22s %10d %9.3f %9.3f %9.3f %9.3f\n", "relocated", t.operations, t.read, t.length, t.literals, t.apply);
    return 0;
}
