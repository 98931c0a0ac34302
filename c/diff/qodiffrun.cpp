// The comparison entry points over byte arrays: each side read through a
// ByteView of its own, released at the end also after a failure.
#include "bytearray.h"
#include "qodiffcore.h"

namespace {

// Adapts byte arrays to the input interface of the comparison algorithms. Each entry point passes
// its algorithm to one shared helper, which opens a view per side, runs the algorithm on both and
// hands back its code. An input has to be opened before its bytes are asked for. DiffCompute
// differs in that it picks the algorithm by number and reports no progress.
class ByteViewDiffInput : public DiffInput {
public:
    // view_ is still null when open was not reached or refused its array. A failed release can
    // only be reported here, since a destructor has no code to return.
    ~ByteViewDiffInput() override
    {
        if (view_ && ByteViewDestroy(view_) != RC_SUCCESS)
            REPORT_DESTROY("ByteView", "DiffCompute");
    }
    // The length is read once and kept, so length() answers without asking the view. If that query
    // fails, view_ stays set and the destructor releases it.
    RC open(ByteArray *array)
    {
        if (!array)
            return FAIL(RC_INVALID_PARAMETER);
        RC rc = ByteViewCreate(&view_, array);
        if (rc == RC_SUCCESS)
            rc = ByteViewQueryLength(view_, &length_);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    uint64_t length() const override { return length_; }
    RC access(uint64_t position, uint64_t count, const uint8_t **bytes) override
    {
        if (count == 0) {
            // Nothing to read: a valid pointer all the same.
            static const uint8_t none = 0;
            *bytes = &none;
            return RC_SUCCESS;
        }
        const BYTEARRAYRANGE range{position, count};
        RC rc = ByteViewAccess(view_, &range, bytes);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

private:
    ByteView *view_ = nullptr;
    uint64_t length_ = 0;
};

RC RunOnArrays(FNDIFFRUN run, Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress,
               void *context)
{
    if (!diff)
        return FAIL(RC_INVALID_PARAMETER);
    // Both inputs live on the stack so that each return below releases whatever was opened, the
    // candidate before the reference.
    ByteViewDiffInput ref, cand;
    RC rc = ref.open(reference);
    if (rc == RC_SUCCESS)
        rc = cand.open(candidate);
    if (rc == RC_SUCCESS)
        rc = run(diff, ref, cand, progress, context);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The frame of DiffComputeOn over the two views; the algorithm number travels
// as the context.
RC ComputeOn(Diff *diff, DiffInput &reference, DiffInput &candidate, FNDIFFPROGRESS, void *context)
{
    return DiffComputeOn(diff, *static_cast<const int *>(context), reference, candidate);
}

} // namespace

RC DiffCompute(Diff *diff, int algorithm, ByteArray *reference, ByteArray *candidate)
{
    // An unknown algorithm number is refused before either array is opened.
    if (!diff || !DiffQueryRunner(algorithm))
        return FAIL(RC_INVALID_PARAMETER);
    // The address of the parameter is good for the whole run, because RunOnArrays calls the runner
    // before it returns.
    return RunOnArrays(ComputeOn, diff, reference, candidate, nullptr, &algorithm);
}

RC DiffRunAdvanced(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunAdvancedOn, diff, reference, candidate, progress, context);
}

RC DiffRunBsDiff(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunBsDiffOn, diff, reference, candidate, progress, context);
}

// A cancel through progress is no failure: the runner closes with one difference over the rest and
// returns RC_SUCCESS.
RC DiffRunByteByByte(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunByteByByteOn, diff, reference, candidate, progress, context);
}

RC DiffRunCipr(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunCiprOn, diff, reference, candidate, progress, context);
}

RC DiffRunHuntSzymanski(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunHuntSzymanskiOn, diff, reference, candidate, progress, context);
}

// The runner ignores progress and context, so the callback is not called during this comparison.
RC DiffRunLcs(Diff *diff, ByteArray *reference, ByteArray *candidate, FNDIFFPROGRESS progress, void *context)
{
    return RunOnArrays(DiffRunLcsOn, diff, reference, candidate, progress, context);
}
