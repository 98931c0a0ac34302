// Times reading a bsdiff patch, computing the length it makes, handing out
// every literal's bytes and applying it, for patches of a doubling number of
// 64-byte literals, one after each 4 KiB of a base as long as they need, and
// for a relocation-shaped patch of a base of -m MiB (one byte in 32
// changed).  Each step is to grow in step with the patch: the time per
// literal stays flat as their number doubles.  Then the fuzzer's hostile
// inputs (from -r, unless -x): the patch of fifty million triples and the
// one whose control block is damaged eight million triples in, each read
// and, where it reads, applied to an empty base, with the most memory the
// patch counted (the first also in a process limited to half a gibibyte
// more than it uses, where it does not fit).  bspatch, when installed, applies every patch in the same
// run (its time and most resident memory; its result is compared).
//
//   patchapply [-m MiB of base] [-n most literals] [-d folder] [-r regressions] [-x]
#include "bytearray.h"
#include "gio.h"
#include "patchops.h"
#include "qopatch.h"

#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool WriteFile(const std::string &path, const Bytes &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    return f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0;
}

bool SameFiles(const std::string &a, const std::string &b)
{
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

struct Times {
    RC rc = RC_SUCCESS;
    double read = 0, length = 0, literals = 0, apply = 0;
    int32_t operations = 0;
    uint64_t peak = 0; // the most the patch's memory counted
};

// Reads the patch file at patchPath and applies it to the base at basePath,
// the result to outPath; literals: hands out every literal's bytes too.
Times Measure(const std::string &patchPath, const std::string &basePath, const std::string &outPath, bool literals,
              uint64_t *length)
{
    Times times;
    Gio *stream = nullptr, *out = nullptr, *baseFile = nullptr;
    Patch *patch = nullptr;
    ByteArray *array = nullptr;
    ByteView *view = nullptr;
    Clock::time_point start = Clock::now();
    RC rc = GioCreateFile(&stream);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(stream, GIO_MODE_READ, patchPath.c_str());
    if (rc == RC_SUCCESS)
        rc = PatchCreate(&patch, nullptr);
    if (rc == RC_SUCCESS)
        rc = PatchReadFromFile(patch, stream);
    times.read = Since(start);
    start = Clock::now();
    if (rc == RC_SUCCESS)
        rc = PatchQueryLength(patch, length);
    times.length = Since(start);
    if (rc == RC_SUCCESS)
        rc = PatchQueryOperationCount(patch, &times.operations);
    start = Clock::now();
    for (int32_t i = 0; literals && rc == RC_SUCCESS && i < times.operations; i++) {
        int32_t kind = 0;
        const uint8_t *bytes = nullptr;
        uint64_t count = 0;
        rc = PatchQueryOperation(patch, i, &kind, nullptr);
        if (rc == RC_SUCCESS && kind == PATCH_OPERATION_LITERAL)
            rc = PatchQueryOperationBytes(patch, i, &bytes, &count);
    }
    times.literals = Since(start);
    ByteStorage *storage = nullptr;
    uint64_t baseLength = 0;
    if (rc == RC_SUCCESS)
        rc = GioCreateFile(&baseFile);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(baseFile, GIO_MODE_READ, basePath.c_str());
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromFile(&storage, baseFile);
    if (rc == RC_SUCCESS)
        rc = ByteStorageQueryLength(storage, &baseLength);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS && baseLength > 0)
        rc = ByteArrayInsert(array, 0, storage);
    if (rc == RC_SUCCESS)
        rc = ByteViewCreate(&view, array);
    if (rc == RC_SUCCESS)
        rc = GioCreateFile(&out);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, outPath.c_str());
    start = Clock::now();
    if (rc == RC_SUCCESS)
        rc = PatchApply(patch, view, out);
    times.apply = Since(start);
    for (Gio *s : {out, stream, baseFile})
        if (s)
            GioDestroy(s);
    if (view)
        ByteViewDestroy(view);
    if (array)
        ByteArrayDestroy(array);
    if (storage)
        ByteStorageDestroy(storage);
    if (patch) {
        times.peak = PatchQueryMemory(patch)->Peak();
        PatchDestroy(patch);
    }
    times.rc = rc;
    return times;
}

struct Bspatch {
    bool ran = false, applied = false;
    double seconds = 0;
    uint64_t resident = 0; // its most resident memory
};

// bspatch applying the patch to the base, into outPath, under GNU time,
// which reports its most resident memory as its own child's (a child of this
// program would report this program's, which it had when it was forked).
Bspatch RunBspatch(const std::string &basePath, const std::string &patchPath, const std::string &outPath)
{
    Bspatch result;
    if (std::system("command -v bspatch >/dev/null 2>&1") != 0)
        return result;
    const std::string report = outPath + ".time";
    const bool timed = access("/usr/bin/time", X_OK) == 0;
    const std::string command = (timed ? "/usr/bin/time -f '%x %e %M' -o '" + report + "' " : std::string()) +
                                "bspatch '" + basePath + "' '" + outPath + "' '" + patchPath + "' 2>/dev/null";
    const Clock::time_point start = Clock::now();
    const int status = std::system(command.c_str());
    result.ran = true;
    result.seconds = Since(start);
    result.applied = status == 0;
    if (FILE *f = timed ? fopen(report.c_str(), "r") : nullptr) {
        int code = -1;
        double seconds = 0;
        unsigned long long kilobytes = 0;
        // GNU time writes a line of its own before its format when the command fails.
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "%d %lf %llu", &code, &seconds, &kilobytes) == 3) {
                result.seconds = seconds;
                result.resident = kilobytes * 1024;
            }
        fclose(f);
        remove(report.c_str());
    }
    return result;
}

void PrintHeader()
{
    printf("%-26s %10s %9s %9s %9s %9s %12s %10s %10s\n", "patch", "operations", "read s", "length s", "bytes s",
           "apply s", "us/literal", "bspatch s", "counted MB");
}

// A patch made here: measured, its result checked against the expected
// length and against bspatch's.
bool MeasureMade(const std::string &folder, const std::string &name, const Bytes &file, const std::string &basePath,
                 uint64_t expected, int literals)
{
    const std::string patchPath = folder + "/patchapply.bsdiff", outPath = folder + "/patchapply.out",
                      bspatchPath = folder + "/patchapply.bspatched";
    if (!WriteFile(patchPath, file))
        return false;
    uint64_t length = 0;
    const Times t = Measure(patchPath, basePath, outPath, true, &length);
    const Bspatch b = RunBspatch(basePath, patchPath, bspatchPath);
    const bool agrees = !b.ran || (b.applied && SameFiles(outPath, bspatchPath));
    remove(patchPath.c_str());
    remove(outPath.c_str());
    remove(bspatchPath.c_str());
    if (t.rc != RC_SUCCESS || length != expected || !agrees) {
        fprintf(stderr, "%s failed (%d), made %llu bytes, not %llu, or not what bspatch made\n", name.c_str(), t.rc,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected));
        return false;
    }
    const double total = t.read + t.length + t.literals + t.apply;
    char perLiteral[32] = "";
    if (literals > 0)
        snprintf(perLiteral, sizeof perLiteral, "%.2f", total * 1e6 / literals);
    printf("%-26s %10d %9.3f %9.3f %9.3f %9.3f %12s %10.3f %10.1f\n", name.c_str(), t.operations, t.read, t.length,
           t.literals, t.apply, perLiteral, b.seconds, t.peak / 1e6);
    fflush(stdout);
    return true;
}

// Measure in a child whose address space is limited to half a gibibyte
// more than it uses (so that a patch may count a quarter of that).
Times MeasureLimited(const std::string &patchPath, const std::string &basePath, const std::string &outPath)
{
    Times times;
    times.rc = RC_OUT_OF_MEMORY;
    int ends[2];
    if (pipe(ends) != 0)
        return times;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        uint64_t inUse = 0;
        if (FILE *status = fopen("/proc/self/status", "r")) {
            char line[256];
            while (fgets(line, sizeof line, status))
                if (!std::strncmp(line, "VmSize:", 7))
                    inUse = std::strtoull(line + 7, nullptr, 10) * 1024;
            fclose(status);
        }
        const struct rlimit limit = {inUse + (512u << 20), inUse + (512u << 20)};
        uint64_t length = 0;
        if (inUse > 0 && setrlimit(RLIMIT_AS, &limit) == 0)
            times = Measure(patchPath, basePath, outPath, false, &length);
        const bool written = write(ends[1], &times, sizeof times) == static_cast<ssize_t>(sizeof times);
        _exit(written ? 0 : 1);
    }
    close(ends[1]);
    if (child > 0 && read(ends[0], &times, sizeof times) != static_cast<ssize_t>(sizeof times))
        times.rc = RC_OUT_OF_MEMORY;
    close(ends[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return times;
}

// One of the fuzzer's findings, applied to an empty base: how long it takes
// to be read (and applied), or refused, and the memory it counted; bspatch
// beside it.  limited: in a child of little memory.
void MeasureHostile(const std::string &folder, const std::string &name, const std::string &patchPath, bool limited)
{
    const std::string basePath = folder + "/patchapply.empty", outPath = folder + "/patchapply.out",
                      bspatchPath = folder + "/patchapply.bspatched";
    WriteFile(basePath, {});
    uint64_t length = 0;
    const Times t = limited ? MeasureLimited(patchPath, basePath, outPath)
                            : Measure(patchPath, basePath, outPath, false, &length);
    const Bspatch b = RunBspatch(basePath, patchPath, bspatchPath);
    const bool same = t.rc == RC_SUCCESS && b.applied && SameFiles(outPath, bspatchPath);
    for (const std::string &path : {basePath, outPath, bspatchPath})
        remove(path.c_str());
    char outcome[96];
    if (t.rc == RC_SUCCESS)
        snprintf(outcome, sizeof outcome, "read in %.3f s and applied in %.3f s (%d operations)", t.read, t.apply,
                 t.operations);
    else
        snprintf(outcome, sizeof outcome, "refused in %.3f s (%d)", t.read, t.rc);
    printf("%-26s %s; counted at most %.1f MB. bspatch: %.3f s, %s, at most %.1f MB resident%s\n", name.c_str(),
           outcome,
           t.peak / 1e6, b.seconds, !b.ran ? "not installed" : b.applied ? "applied" : "refused", b.resident / 1e6,
           t.rc == RC_SUCCESS && b.applied ? (same ? ", the same bytes" : ", OTHER BYTES") : "");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t mebibytes = 4;
    int most = 16000;
    std::string folder = "/tmp", regressions = TRELLAN_SOURCE_DIR "/fuzz/regressions/bsdiff";
    bool hostile = true;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-x"))
            hostile = false;
        else if (i + 1 >= argc)
            break;
        else if (!std::strcmp(argv[i], "-m"))
            mebibytes = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "-n"))
            most = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-d"))
            folder = argv[++i];
        else if (!std::strcmp(argv[i], "-r"))
            regressions = argv[++i];
    }
    uint32_t state = 1;
    const uint64_t piece = 4096;
    Bytes base(std::max<uint64_t>(mebibytes << 20, piece * static_cast<uint64_t>(most)));
    for (uint8_t &b : base)
        b = Next(state);
    const std::string basePath = folder + "/patchapply.base";
    if (!WriteFile(basePath, base))
        return 1;

    PrintHeader();
    for (int literals = 1000; literals <= most; literals *= 2) {
        std::vector<uint64_t> triples;
        Bytes extra;
        for (int k = 0; k < literals; k++) {
            triples.insert(triples.end(), {piece, 64, 0});
            for (int i = 0; i < 64; i++)
                extra.push_back(Next(state));
        }
        const uint64_t copied = piece * static_cast<uint64_t>(literals), made = copied + extra.size();
        if (!MeasureMade(folder, std::to_string(literals) + " literals", PatchFile(made, triples, Bytes(copied, 0), extra),
                         basePath, made, literals))
            return 1;
    }
    base.resize(mebibytes << 20);
    if (!WriteFile(basePath, base))
        return 1;
    // One triple over the whole base whose difference bytes change one byte in 32.
    Bytes diff(base.size(), 0);
    for (size_t at = 5; at < diff.size(); at += 32)
        diff[at] = static_cast<uint8_t>(1 + at / 32 % 255);
    if (!MeasureMade(folder, "relocated", PatchFile(base.size(), {base.size(), 0, 0}, diff, {}), basePath, base.size(),
                     0))
        return 1;
    remove(basePath.c_str());
    if (hostile) {
        const std::string fifty = regressions + "/control-block-of-fifty-million-triples";
        MeasureHostile(folder, "fifty million triples", fifty, false);
        MeasureHostile(folder, "the same, in 512 MiB more", fifty, true);
        MeasureHostile(folder, "damaged control block",
                       regressions + "/control-block-damaged-after-eight-million-triples", false);
    }
    return 0;
}
