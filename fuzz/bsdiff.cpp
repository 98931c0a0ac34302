// The patch reader on any bytes (bsdiff patches, stored or bzip2-compressed),
// and a patch that reads applied to a small source.
#include "bytearray.h"
#include "fuzzsupport.h"
#include "log.h"
#include "qopatch.h"

using namespace fuzz;

namespace {

// A patch holds as many operations as a quarter of memory holds, one per
// byte made at worst: a read is stopped once its progress (over its check
// of the control block and the operations it makes after) passes 4 MiB, so
// that an input's operations stay within the fuzzer's memory, and the
// triples it checks within its time.
RC StopPastFourMebibytes(void *, uint64_t made, uint64_t)
{
    return made > (4u << 20) ? RC_CANCELED : RC_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietTrace();
    Log *log = nullptr;
    LogCreate(&log);
    Patch *patch = nullptr;
    if (PatchCreate(&patch, log) == RC_SUCCESS) {
        PatchSetProgress(patch, StopPastFourMebibytes, nullptr);
        Gio *stream = ReadStream(std::string(reinterpret_cast<const char *>(data), size));
        if (PatchReadFromFile(patch, stream) == RC_SUCCESS) {
            int32_t count = 0;
            FUZZ_CHECK(PatchQueryOperationCount(patch, &count) == RC_SUCCESS);
            // What applying writes; a patch may ask for any size of output,
            // which is applied only when small.
            uint64_t output = 0;
            for (int32_t i = 0; i < count; i++) {
                int32_t kind = 0;
                BYTEARRAYRANGE range = {0, 0};
                FUZZ_CHECK(PatchQueryOperation(patch, i, &kind, &range) == RC_SUCCESS);
                // The bytes of a small literal or addition, read from the
                // patch on request, are as many as the operation names.
                if ((kind == PATCH_OPERATION_LITERAL || kind == PATCH_OPERATION_ADD) && range.len <= 4096) {
                    const uint8_t *bytes = nullptr;
                    uint64_t count = 0;
                    FUZZ_CHECK(PatchQueryOperationBytes(patch, i, &bytes, &count) == RC_SUCCESS);
                    FUZZ_CHECK(count == range.len);
                }
                output += range.len > (1u << 24) ? (1u << 24) : range.len;
            }
            if (output > (1u << 20)) {
                GioDestroy(stream);
                PatchDestroy(patch);
                LogDestroy(log);
                return 0;
            }
            ByteArray *source = nullptr;
            ByteView *view = nullptr;
            ByteArrayCreate(&source);
            ByteArrayInsertBytes(source, 0, "0123456789abcdef", 16);
            ByteViewCreate(&view, source);
            Gio *out = WriteStream();
            PatchApply(patch, view, out);
            GioDestroy(out);
            ByteViewDestroy(view);
            ByteArrayDestroy(source);
        }
        GioDestroy(stream);
        PatchDestroy(patch);
    }
    LogDestroy(log);
    return 0;
}
