// Compares two files with a chosen algorithm and prints the statistics and
// the time; optionally writes the comparison as XML.
//
//   diffcompare [-a algorithm] [-x export.xml] [-q] reference candidate
//
// Algorithms: 1 advanced (default), 2 bsdiff-based, 3 and 7 byte by byte,
// 4 bit-vector LCS, 5 Hunt-Szymanski, 6 LCS by table.
#include "difffiles.h"
#include "qodiff.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Parses the options, opens both files as byte arrays, runs one comparison and prints its figures.
// A single rc carries the outcome: each step runs only while it is still RC_SUCCESS, so the first
// failure skips the rest and reaches the cleanup. This callback gets a non-null context from main,
// prints the mean of the two positions (100 and 50 give 75.0), and rewrites the same line by
// starting with a carriage return.
RC Progress(void *context, void *, double reference, double candidate, bool *)
{
    if (context)
        fprintf(stderr, "\r%5.1f %%", (reference + candidate) / 2);
    return RC_SUCCESS;
}

int Usage()
{
    fprintf(stderr, "usage: diffcompare [-a algorithm] [-x export.xml] [-p] reference candidate\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int algorithm = DIFF_ALGORITHM_ADVANCED;
    const char *xml = nullptr;
    bool progress = false;
    int i = 1;
    // Stops at the first argument without a leading dash. An option that lacks its value, such as
    // a final -a, fails the i + 1 test and ends in the usage text.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!std::strcmp(argv[i], "-a") && i + 1 < argc)
            algorithm = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-x") && i + 1 < argc)
            xml = argv[++i];
        else if (!std::strcmp(argv[i], "-p"))
            progress = true;
        else
            return Usage();
    }
    if (argc - i != 2)
        return Usage();

    ByteArray *reference = nullptr, *candidate = nullptr;
    Diff *diff = nullptr;
    RC rc = OpenFileArray(argv[i], &reference);
    if (rc == RC_SUCCESS)
        rc = OpenFileArray(argv[i + 1], &candidate);
    if (rc == RC_SUCCESS)
        rc = DiffCreate(&diff, nullptr);
    if (rc == RC_SUCCESS && progress)
        rc = DiffSetProgressCallback(diff, Progress, diff);
    const auto started = std::chrono::steady_clock::now();
    if (rc == RC_SUCCESS)
        rc = DiffCompute(diff, algorithm, reference, candidate);
    // Wall time around the whole DiffCompute call, printed beside the run time the comparison
    // itself reports.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress)
        fprintf(stderr, "\n");
    if (rc == RC_SUCCESS) {
        const DIFF_STATISTICS *s = nullptr;
        int32_t entries = 0;
        DiffQueryStatistics(diff, &s);
        DiffQueryEntryCount(diff, &entries);
        // The division by 1000.0 turns a runTime of 1500 into 1.500 s.
        printf("Insertions: %lld  Deletions: %lld  Changes: %lld  Matched bytes: %lld  Unmatched bytes: %lld  "
               "Time: %.3f s  \n",
               static_cast<long long>(s->insertions), static_cast<long long>(s->deletions),
               static_cast<long long>(s->changes), static_cast<long long>(s->matchedBytes),
               static_cast<long long>(s->unmatchedBytes), s->runTime / 1000.0);
        printf("entries %d  wall %.3f s\n", entries, seconds);
    }
    if (rc == RC_SUCCESS && xml) {
        Gio *out = nullptr;
        rc = GioCreateFile(&out);
        if (rc == RC_SUCCESS)
            rc = GioOpenFile(out, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, xml);
        if (rc == RC_SUCCESS)
            rc = DiffExportToStream(diff, out);
        if (out) {
            // Closing can fail too, so its result counts, but only when no earlier error would be
            // overwritten.
            RC closed = GioClose(out);
            if (rc == RC_SUCCESS)
                rc = closed;
            GioDestroy(out);
        }
    }
    // Runs after success and failure alike; the null checks cover whatever was never created. The
    // comparison goes before the arrays it was given.
    if (diff)
        DiffDestroy(diff);
    if (reference)
        ByteArrayDestroy(reference);
    if (candidate)
        ByteArrayDestroy(candidate);
    if (rc != RC_SUCCESS) {
        const char *text = "<unknown>";
        RCQueryText(rc, &text);
        fprintf(stderr, "diffcompare: %s (%d)\n", text, rc);
        return 1;
    }
    return 0;
}
