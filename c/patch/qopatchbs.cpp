// The bsdiff patch format: recognition, the header, the control triples and
// the built-in grammar that describes the file.
#include "qopatchbs.h"

#include "gio.h"
#include "log.h"
#include "patchops.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "value.h"

#include <bzlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

const char kIdentifier[] = "BSDIFF40";

// The patch format in the grammar language, read through a memory stream.
const char kGrammarText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tgrm version=\"1.9\">\n"
    "    <grammar name=\"BSDIFF patch grammar\" start=\"id:17\" fileextension=\"bsdiff\">\n"
    "        <description>Grammar for BSDIFF patches</description>\n"
    "        <structure name=\"BSDIFF file\" id=\"17\" encoding=\"ISO_8859-1:1987\" endian=\"little\" "
    "signed=\"no\">\n"
    "            <structure name=\"Header\" id=\"23\">\n"
    "                <string name=\"Identifier\" id=\"19\" fillcolor=\"FF84FF\" type=\"fixed-length\" "
    "length=\"8\" encoding=\"ISO_8859-3:1988\"/>\n"
    "                <number name=\"CtrlBlockLength\" id=\"20\" fillcolor=\"7980FF\" type=\"integer\" "
    "length=\"8\"/>\n"
    "                <number name=\"DiffBlockLength\" id=\"21\" fillcolor=\"72FA78\" type=\"integer\" "
    "length=\"8\"/>\n"
    "                <number name=\"NewFileLength\" id=\"22\" fillcolor=\"FF7D78\" type=\"integer\" "
    "length=\"8\"/>\n"
    "            </structure>\n"
    "            <binary name=\"ControlBlock\" id=\"25\" fillcolor=\"FFD478\" length=\"CtrlBlockLength\"/>\n"
    "            <binary name=\"DiffBlock\" id=\"26\" fillcolor=\"D4FB78\" length=\"DiffBlockLength\"/>\n"
    "            <binary name=\"ExtraBlock\" id=\"27\" fillcolor=\"75D5FF\" length=\"remaining\"/>\n"
    "        </structure>\n"
    "    </grammar>\n"
    "</tgrm>\n";

struct Reader {
    Log *log;
    LogSrc *source;
};

uint64_t LoadLittleEndian(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

RC Restore(Gio *stream, FILEPOS position)
{
    RC rc = GioSeek(stream, position, GIO_SEEK_SET);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Reads up to size bytes at the stream's position, which it stores; a failed
// read leaves the stream where it was.
RC ReadHere(Gio *stream, uint8_t *bytes, uint64_t size, FILEPOS *position, uint64_t *count)
{
    RC rc = GioTell(stream, position);
    if (rc == RC_SUCCESS) {
        rc = GioRead(stream, bytes, size, count);
        if (rc != RC_SUCCESS)
            Restore(stream, *position);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

bool Add(int64_t a, int64_t b, int64_t *sum) { return !__builtin_add_overflow(a, b, sum); }

} // namespace

const char *BsPatchQueryGrammarText() { return kGrammarText; }

RC BsPatchProbe(Gio *stream, bool *accepted)
{
    if (!stream || !accepted)
        return FAIL(RC_INVALID_PARAMETER);
    *accepted = false;
    FILEPOS position = 0;
    uint8_t bytes[8];
    uint64_t count = 0;
    RC rc = ReadHere(stream, bytes, sizeof bytes, &position, &count);
    if (rc != RC_SUCCESS)
        return rc;
    *accepted = count == sizeof bytes && std::memcmp(bytes, kIdentifier, sizeof bytes) == 0;
    return Restore(stream, position);
}

RC BsPatchCreateReader(void **reader, Log *log)
{
    if (!reader)
        return FAIL(RC_INVALID_PARAMETER);
    auto *created = new (std::nothrow) Reader{nullptr, nullptr};
    if (!created)
        return FAIL(RC_OUT_OF_MEMORY);
    // The mapper reports through a log source: without the caller's log it
    // gets a log of its own, which passes nothing on.
    RC rc = log ? LogCreateReference(&created->log, log) : LogCreate(&created->log);
    if (rc == RC_SUCCESS)
        rc = LogSrcCreate(&created->source);
    if (rc == RC_SUCCESS)
        rc = LogAttachSrc(created->log, created->source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        BsPatchDestroyReader(created);
        return rc;
    }
    *reader = created;
    return RC_SUCCESS;
}

RC BsPatchDestroyReader(void *reader)
{
    auto *r = static_cast<Reader *>(reader);
    if (!r)
        return FAIL(RC_INVALID_PARAMETER);
    if (r->source && LogSrcDestroy(r->source) != RC_SUCCESS)
        REPORT_DESTROY("LogSrc", "BsPatchDestroyReader");
    if (r->log && LogDestroy(r->log) != RC_SUCCESS)
        REPORT_DESTROY("Log", "BsPatchDestroyReader");
    delete r;
    return RC_SUCCESS;
}

namespace {

RC NumberResult(HPARSINGRESULTS results, const char *name, uint64_t *number)
{
    HPARSINGRESULT result = nullptr;
    Value *value = nullptr;
    RC rc = ResultsQueryNewestResultByName(results, name, false, &result);
    if (rc == RC_SUCCESS && !result)
        rc = RC_INVALID_FORMAT;
    if (rc == RC_SUCCESS)
        rc = ResultQueryValue(result, &value);
    if (rc == RC_SUCCESS && !value)
        rc = RC_INVALID_FORMAT;
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberUnsigned(value, number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The bytes of a result; a block of no bytes makes no result, and is taken
// as empty at emptyAt, where the block before it ends.
RC RangeResult(HPARSINGRESULTS results, const char *name, uint64_t emptyAt, uint64_t *start, uint64_t *length)
{
    HPARSINGRESULT result = nullptr;
    int64_t position = 0, size = 0;
    RC rc = ResultsQueryNewestResultByName(results, name, false, &result);
    if (rc == RC_SUCCESS && !result) {
        *start = emptyAt;
        *length = 0;
        return RC_SUCCESS;
    }
    if (rc == RC_SUCCESS)
        rc = ResultQueryStart(result, &position);
    if (rc == RC_SUCCESS)
        rc = ResultQueryLength(result, &size);
    if (rc == RC_SUCCESS && (position < 0 || size < 0))
        rc = RC_INVALID_FORMAT;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *start = static_cast<uint64_t>(position);
    *length = static_cast<uint64_t>(size);
    return RC_SUCCESS;
}

// Turns the mapping's results into the patch's operations: the header numbers
// and the blocks as the grammar found them, checked against each other and
// against the stream before any triple is read.
RC Convert(HPARSINGRESULTS results, Patch *patch, Gio *stream, LogSrc *logSrc)
{
    BSPATCH_HEADER header{};
    uint64_t lengthStart = 0, lengthLength = 0;
    uint64_t controlStart = 0, controlLength = 0, diffStart = 0, diffLength = 0, extraStart = 0, extraLength = 0;
    FILEPOS size = 0;
    RC rc = NumberResult(results, "CtrlBlockLength", &header.controlBlockLength);
    if (rc == RC_SUCCESS)
        rc = NumberResult(results, "DiffBlockLength", &header.diffBlockLength);
    if (rc == RC_SUCCESS)
        rc = NumberResult(results, "NewFileLength", &header.newFileLength);
    // The header ends with the new file's length.
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "NewFileLength", 0, &lengthStart, &lengthLength);
    if (rc == RC_SUCCESS && lengthLength != 8)
        rc = RC_INVALID_FORMAT;
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "ControlBlock", lengthStart + lengthLength, &controlStart, &controlLength);
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "DiffBlock", controlStart + controlLength, &diffStart, &diffLength);
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "ExtraBlock", diffStart + diffLength, &extraStart, &extraLength);
    if (rc == RC_SUCCESS)
        rc = GioQuerySize(stream, &size);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (controlLength != header.controlBlockLength || diffLength != header.diffBlockLength ||
        header.newFileLength > static_cast<uint64_t>(INT64_MAX) || controlLength > total ||
        controlStart > total - controlLength || diffLength > total || diffStart > total - diffLength ||
        extraLength > total || extraStart > total - extraLength) {
        TRACE_ERROR("bsdiff patch blocks do not match its header");
        return FAIL(RC_INVALID_FORMAT);
    }
    const BSPATCH_BLOCKS blocks = {controlStart, controlLength, diffStart, diffLength, extraStart, extraLength};
    rc = BsPatchAddOperations(patch, &header, stream, &blocks, logSrc);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC BsPatchRead(void *reader, Patch *patch, Gio *stream)
{
    auto *r = static_cast<Reader *>(reader);
    if (!r || !patch || !stream)
        return FAIL(RC_INVALID_PARAMETER);
    Gio *grammarText = nullptr;
    HGRAMMAR grammar = nullptr;
    HPARSINGRESULTS results = nullptr;
    bool failed = false;
    RC rc = GioCreateMemory(&grammarText);
    if (rc == RC_SUCCESS)
        rc = GioSetMemoryData(grammarText, kGrammarText, sizeof kGrammarText - 1);
    if (rc == RC_SUCCESS)
        rc = GrammarCreate(&grammar, nullptr);
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromStream(grammar, nullptr, grammarText, nullptr, r->log);
    if (rc == RC_SUCCESS)
        rc = ResultsCreate(&results);
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessStream(STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, stream, grammar, results, r->source,
                                          &failed);
    // A file the grammar does not fit is no bsdiff patch.
    if (rc == RC_SUCCESS && failed)
        rc = FAIL(RC_INVALID_FORMAT);
    if (rc == RC_SUCCESS)
        rc = Convert(results, patch, stream, r->source);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (results && ResultsDestroy(results) != RC_SUCCESS)
        REPORT_DESTROY("Results", "BsPatchRead");
    if (grammar && GrammarDestroy(grammar) != RC_SUCCESS)
        REPORT_DESTROY("Grammar", "BsPatchRead");
    if (grammarText && GioDestroy(grammarText) != RC_SUCCESS)
        REPORT_DESTROY("Gio", "BsPatchRead");
    return rc;
}

RC BsPatchReadHeader(Gio *stream, uint64_t streamLength, BSPATCH_HEADER *header)
{
    if (!stream || !header)
        return FAIL(RC_INVALID_PARAMETER);
    FILEPOS position = 0;
    RC rc = GioTell(stream, &position);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const uint64_t start = position > 0 ? static_cast<uint64_t>(position) : 0;
    // Too short to hold a header: not a patch, rather than a failed read.
    if (start > streamLength || streamLength - start < BSPATCH_HEADER_SIZE)
        return FAIL(RC_INVALID_FORMAT);
    uint8_t bytes[BSPATCH_HEADER_SIZE];
    uint64_t count = 0;
    if ((rc = ReadHere(stream, bytes, sizeof bytes, &position, &count)) != RC_SUCCESS)
        return rc;
    BSPATCH_HEADER read{LoadLittleEndian(bytes + 8), LoadLittleEndian(bytes + 16), LoadLittleEndian(bytes + 24)};
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    // Blocks must lie inside the stream after the header.
    const uint64_t room = streamLength - start - BSPATCH_HEADER_SIZE;
    if (count != sizeof bytes || std::memcmp(bytes, kIdentifier, 8) != 0 || read.controlBlockLength > limit ||
        read.diffBlockLength > limit || read.newFileLength > limit || read.controlBlockLength > room ||
        read.diffBlockLength > room - read.controlBlockLength) {
        Restore(stream, position);
        return FAIL(RC_INVALID_FORMAT);
    }
    *header = read;
    return RC_SUCCESS;
}

int64_t BsPatchDecodeNumber(const uint8_t *bytes)
{
    const uint64_t raw = LoadLittleEndian(bytes);
    const auto magnitude = static_cast<int64_t>(raw & 0x7FFFFFFFFFFFFFFFull);
    return raw >> 63 ? -magnitude : magnitude;
}

RC BsPatchReadTriple(const uint8_t *block, uint64_t blockLength, uint64_t *position, BSPATCH_TRIPLE *triple)
{
    if (!block || !position || !triple)
        return FAIL(RC_INVALID_PARAMETER);
    if (*position > blockLength || blockLength - *position < BSPATCH_TRIPLE_SIZE)
        return FAIL(RC_INVALID_FORMAT);
    const uint8_t *at = block + *position;
    triple->copyLength = BsPatchDecodeNumber(at);
    triple->extraLength = BsPatchDecodeNumber(at + 8);
    triple->seek = BsPatchDecodeNumber(at + 16);
    *position += BSPATCH_TRIPLE_SIZE;
    return RC_SUCCESS;
}

RC BsPatchCursorInit(BSPATCH_CURSOR *cursor, const BSPATCH_HEADER *header, uint64_t extraLength)
{
    if (!cursor || !header)
        return FAIL(RC_INVALID_PARAMETER);
    *cursor = BSPATCH_CURSOR{0, 0, 0, 0, header->newFileLength, header->diffBlockLength, extraLength};
    return RC_SUCCESS;
}

RC BsPatchApplyTriple(BSPATCH_CURSOR *cursor, const BSPATCH_TRIPLE *triple)
{
    if (!cursor || !triple)
        return FAIL(RC_INVALID_PARAMETER);
    const int64_t copy = triple->copyLength;
    const int64_t extra = triple->extraLength;
    const uint64_t newLeft = cursor->newLength - cursor->newPosition;
    int64_t next = 0;
    if (copy < 0 || extra < 0 || static_cast<uint64_t>(copy) > newLeft ||
        static_cast<uint64_t>(copy) > cursor->diffLength - cursor->diffPosition ||
        static_cast<uint64_t>(extra) > newLeft - static_cast<uint64_t>(copy) ||
        static_cast<uint64_t>(extra) > cursor->extraLength - cursor->extraPosition ||
        (copy > 0 && cursor->sourcePosition < 0) || !Add(cursor->sourcePosition, copy, &next) ||
        !Add(next, triple->seek, &next)) {
        TRACE_ERROR("bsdiff control triple (%lld, %lld, %lld) leaves the patch's bounds", static_cast<long long>(copy),
                    static_cast<long long>(extra), static_cast<long long>(triple->seek));
        return FAIL(RC_INVALID_FORMAT);
    }
    cursor->newPosition += static_cast<uint64_t>(copy) + static_cast<uint64_t>(extra);
    cursor->diffPosition += static_cast<uint64_t>(copy);
    cursor->extraPosition += static_cast<uint64_t>(extra);
    cursor->sourcePosition = next;
    return RC_SUCCESS;
}

namespace {

// Bytes are read from the stream, and decompressed, in windows of this size.
constexpr uint64_t kWindow = 64 * 1024;
// A run of zero difference bytes at least this long becomes a copy of its
// own; a shorter one stays inside the addition around it.
constexpr uint64_t kShortestCopy = 16;
// Triples that make nothing (no copy, no extra bytes) cost a read of 24
// bytes each and give nothing: a patch may hold this many more of them than
// the bytes it has made, which is far more than bsdiff writes.
constexpr uint64_t kIdleTripleAllowance = 4096;

// The patch file as every reader of its blocks shares it: one reference to
// the stream, and a lock, as the readers move it in turn.
class SharedStream {
public:
    static RC Make(Gio *stream, std::shared_ptr<SharedStream> *shared)
    {
        Gio *reference = nullptr;
        RC rc = GioCreateReference(&reference, stream);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        try {
            *shared = std::make_shared<SharedStream>(reference);
        } catch (const std::bad_alloc &) {
            GioDestroy(reference);
            return FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    explicit SharedStream(Gio *stream) : stream_(stream) {}
    ~SharedStream()
    {
        if (GioDestroy(stream_) != RC_SUCCESS)
            REPORT_DESTROY("Gio", "BsPatchRead");
    }
    SharedStream(const SharedStream &) = delete;
    SharedStream &operator=(const SharedStream &) = delete;

    RC ReadAt(uint64_t position, uint8_t *bytes, uint64_t count, uint64_t *got)
    {
        std::lock_guard<std::mutex> lock(lock_);
        RC rc = GioSeek(stream_, static_cast<FILEPOS>(position), GIO_SEEK_SET);
        if (rc == RC_SUCCESS)
            rc = GioRead(stream_, bytes, count, got);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

private:
    Gio *stream_;
    std::mutex lock_;
};

// A block as the file stores it.
class StoredBlock : public PatchBlock {
public:
    StoredBlock(std::shared_ptr<SharedStream> stream, uint64_t start, uint64_t length)
        : stream_(std::move(stream)), start_(start), length_(length)
    {
    }
    RC read(uint8_t *bytes, uint64_t count, uint64_t *got) override
    {
        *got = 0;
        const uint64_t want = std::min(count, length_ - offset_);
        if (want == 0)
            return RC_SUCCESS;
        RC rc = stream_->ReadAt(start_ + offset_, bytes, want, got);
        if (rc != RC_SUCCESS)
            return rc;
        offset_ += *got;
        return RC_SUCCESS;
    }

private:
    std::shared_ptr<SharedStream> stream_;
    uint64_t start_;
    uint64_t length_;
    uint64_t offset_ = 0;
};

const char *Bzip2ErrorText(int code)
{
    switch (code) {
    case BZ_DATA_ERROR:
        return "the data is damaged";
    case BZ_DATA_ERROR_MAGIC:
        return "it does not begin with a bzip2 header";
    case BZ_MEM_ERROR:
        return "out of memory";
    case BZ_UNEXPECTED_EOF:
        return "it ends inside its compressed data (the patch is cut short)";
    default:
        return "bzip2 failed";
    }
}

// Says on the log source (when there is one) and in the trace why the
// patch is refused; the read fails with code (RC_INVALID_FORMAT for a patch
// that is not sound).
RC Refuse(LogSrc *logSrc, uint64_t position, RC code, const char *format, ...) __attribute__((format(printf, 4, 5)));
RC Refuse(LogSrc *logSrc, uint64_t position, RC code, const char *format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (logSrc) {
        const LOG_POS where = {static_cast<int64_t>(position), LENGTH_UNIT_BYTES, 0, 0};
        RC rc = LogSrcMessage(logSrc, LOG_FLAG_HIGHLIGHT, &where, "MAP", 1, SEVERITY_ERROR, "%s", text);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    TRACE_ERROR("%s", text);
    return FAIL(code);
}

// A block compressed with bzip2, decompressed as it is read.
class Bzip2Block : public PatchBlock {
public:
    Bzip2Block(std::shared_ptr<SharedStream> stream, uint64_t start, uint64_t length, const char *name, LogSrc *logSrc)
        : stored_(std::move(stream), start, length), start_(start), name_(name), logSrc_(logSrc)
    {
        std::memset(&stream_, 0, sizeof stream_);
        opened_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    }
    ~Bzip2Block() override
    {
        if (opened_)
            BZ2_bzDecompressEnd(&stream_);
    }
    Bzip2Block(const Bzip2Block &) = delete;
    Bzip2Block &operator=(const Bzip2Block &) = delete;

    RC read(uint8_t *bytes, uint64_t count, uint64_t *got) override
    {
        *got = 0;
        if (!opened_)
            return Failed(BZ_MEM_ERROR);
        while (*got < count && !ended_) {
            if (stream_.avail_in == 0 && !inputEnded_) {
                uint64_t filled = 0;
                RC rc = stored_.read(input_, sizeof input_, &filled);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                inputEnded_ = filled == 0;
                stream_.next_in = reinterpret_cast<char *>(input_);
                stream_.avail_in = static_cast<unsigned>(filled);
            }
            const uint64_t room = std::min<uint64_t>(count - *got, UINT32_MAX);
            stream_.next_out = reinterpret_cast<char *>(bytes + *got);
            stream_.avail_out = static_cast<unsigned>(room);
            const int code = BZ2_bzDecompress(&stream_);
            const uint64_t made = room - stream_.avail_out;
            *got += made;
            if (code == BZ_STREAM_END)
                ended_ = true;
            else if (code != BZ_OK)
                return Failed(code);
            // The decompressor may hold bytes of a block whose input it has
            // all taken: only when it makes nothing more does it need input
            // that the block no longer has (as when the end of the stream
            // is cut off, its last block whole, which bspatch applies).
            else if (made == 0 && stream_.avail_in == 0 && inputEnded_)
                return Failed(BZ_UNEXPECTED_EOF);
        }
        return RC_SUCCESS;
    }

private:
    // The read fails, and the user is told which block and why.
    RC Failed(int code)
    {
        return Refuse(logSrc_, start_, RC_INVALID_FORMAT, "The %s block of the bsdiff patch does not decompress: %s", name_,
                      Bzip2ErrorText(code));
    }

    StoredBlock stored_;
    uint64_t start_;
    const char *name_;
    LogSrc *logSrc_;
    bz_stream stream_;
    bool opened_ = false;
    bool ended_ = false;      // the stream has ended
    bool inputEnded_ = false; // the block has no more bytes
    uint8_t input_[kWindow];
};

// A block of the patch file, kept by the patch so that its operations'
// bytes are read when they are needed.
class BlockSource : public PatchBlockSource {
public:
    BlockSource(std::shared_ptr<SharedStream> stream, uint64_t start, uint64_t length, bool compressed,
                const char *name)
        : stream_(std::move(stream)), start_(start), length_(length), compressed_(compressed), name_(name)
    {
    }
    RC open(std::unique_ptr<PatchBlock> *block) override { return Open(nullptr, block); }

    // A reader that tells what goes wrong on the log source too.
    RC Open(LogSrc *logSrc, std::unique_ptr<PatchBlock> *block) const
    {
        try {
            if (compressed_)
                *block = std::make_unique<Bzip2Block>(stream_, start_, length_, name_, logSrc);
            else
                *block = std::make_unique<StoredBlock>(stream_, start_, length_);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }

private:
    std::shared_ptr<SharedStream> stream_;
    uint64_t start_;
    uint64_t length_;
    bool compressed_;
    const char *name_;
};

// Reads exactly count bytes: a block that ends first is too short for its triples.
RC ReadExactly(PatchBlock &block, uint8_t *bytes, uint64_t count, const char *name)
{
    uint64_t got = 0;
    RC rc = block.read(bytes, count, &got);
    if (rc != RC_SUCCESS)
        return rc;
    if (got != count) {
        TRACE_ERROR("bsdiff %s block ends early", name);
        return FAIL(RC_INVALID_FORMAT);
    }
    return RC_SUCCESS;
}

// The blocks of one patch as its triples go through them: each read once,
// from its first byte on, to check that it holds what the triples name.
struct Blocks {
    std::unique_ptr<PatchBlock> control, diff, extra;
    int32_t diffIndex = -1, extraIndex = -1; // in the patch
    uint64_t controlStart = 0;              // in the file, where messages point
    LogSrc *logSrc = nullptr;
};

// Builds the operations of one triple's copied part from its difference
// bytes: runs of zeros are copies of the source, the rest additions of the
// diff block's bytes.
class CopiedPart {
public:
    CopiedPart(Patch *patch, uint64_t source, int32_t diffBlock, uint64_t diffOffset)
        : patch_(patch), source_(source), diffBlock_(diffBlock), diffOffset_(diffOffset)
    {
    }

    RC Take(const uint8_t *bytes, uint64_t count)
    {
        for (uint64_t i = 0; i < count; i++) {
            if (bytes[i] == 0) {
                zeros_++;
                continue;
            }
            RC rc = EndZeros(false);
            if (rc != RC_SUCCESS)
                return rc;
            if (added_ == 0)
                addStart_ = offset_;
            added_++;
            offset_++;
        }
        return RC_SUCCESS;
    }

    RC Finish() { return EndZeros(true); }

private:
    // A run of zeros ends: as a copy when it is long enough (or all there is),
    // else inside the addition.
    RC EndZeros(bool last)
    {
        if (zeros_ > 0) {
            if (zeros_ >= kShortestCopy || (last && added_ == 0)) {
                RC rc = Flush();
                if (rc == RC_SUCCESS)
                    rc = PatchAppendOperation(patch_, PATCH_OPERATION_COPY, {source_ + offset_, zeros_}, -1, 0);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            } else {
                if (added_ == 0)
                    addStart_ = offset_;
                added_ += zeros_;
            }
            offset_ += zeros_;
            zeros_ = 0;
        }
        return last ? Flush() : RC_SUCCESS;
    }

    RC Flush()
    {
        if (added_ == 0)
            return RC_SUCCESS;
        RC rc = PatchAppendOperation(patch_, PATCH_OPERATION_ADD, {source_ + addStart_, added_}, diffBlock_,
                                     diffOffset_ + addStart_);
        added_ = 0;
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

    Patch *patch_;
    uint64_t source_;
    int32_t diffBlock_;
    uint64_t diffOffset_;
    uint64_t offset_ = 0; // within the part, of what the runs so far cover
    uint64_t zeros_ = 0;  // zeros after that
    uint64_t addStart_ = 0;
    uint64_t added_ = 0;
};

// The operations of one triple whose bounds were checked; cursor is where
// the patch stood before it.
RC AddTriple(Patch *patch, const BSPATCH_TRIPLE &triple, const BSPATCH_CURSOR &cursor, Blocks &blocks,
             std::vector<uint8_t> &window)
{
    const uint64_t source = cursor.sourcePosition > 0 ? static_cast<uint64_t>(cursor.sourcePosition) : 0;
    CopiedPart copied(patch, source, blocks.diffIndex, cursor.diffPosition);
    for (uint64_t done = 0; done < static_cast<uint64_t>(triple.copyLength);) {
        const uint64_t count = std::min<uint64_t>(kWindow, static_cast<uint64_t>(triple.copyLength) - done);
        RC rc = ReadExactly(*blocks.diff, window.data(), count, "diff");
        if (rc == RC_SUCCESS)
            rc = copied.Take(window.data(), count);
        if (rc == RC_SUCCESS)
            rc = PatchReportProgress(patch, cursor.newPosition + done, cursor.newLength);
        if (rc != RC_SUCCESS)
            return rc;
        done += count;
    }
    RC rc = copied.Finish();
    if (rc != RC_SUCCESS || triple.extraLength == 0)
        return rc;
    // The literal's bytes stay in the extra block: they are only checked to be there.
    const uint64_t length = static_cast<uint64_t>(triple.extraLength);
    const uint64_t extraAt = cursor.newPosition + static_cast<uint64_t>(triple.copyLength);
    for (uint64_t done = 0; done < length;) {
        const uint64_t count = std::min<uint64_t>(kWindow, length - done);
        if ((rc = ReadExactly(*blocks.extra, window.data(), count, "extra")) != RC_SUCCESS ||
            (rc = PatchReportProgress(patch, extraAt + done, cursor.newLength)) != RC_SUCCESS)
            return rc;
        done += count;
    }
    rc = PatchAppendOperation(patch, PATCH_OPERATION_LITERAL, {0, length}, blocks.extraIndex, cursor.extraPosition);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC AddOperations(Patch *patch, const BSPATCH_HEADER *header, Blocks &blocks, const BSPATCH_CURSOR &limits,
                 int32_t before)
{
    std::vector<uint8_t> window;
    try {
        window.resize(kWindow);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    BSPATCH_CURSOR cursor = limits;
    uint64_t idle = 0;
    RC rc = PatchReportProgress(patch, 0, cursor.newLength);
    while (rc == RC_SUCCESS) {
        uint8_t bytes[BSPATCH_TRIPLE_SIZE];
        uint64_t got = 0;
        if ((rc = blocks.control->read(bytes, sizeof bytes, &got)) != RC_SUCCESS)
            return rc;
        if (got == 0)
            break;
        if (got != sizeof bytes) {
            TRACE_ERROR("bsdiff control block ends inside a triple");
            return FAIL(RC_INVALID_FORMAT);
        }
        uint64_t position = 0;
        BSPATCH_TRIPLE triple;
        rc = BsPatchReadTriple(bytes, sizeof bytes, &position, &triple);
        const BSPATCH_CURSOR at = cursor;
        if (rc == RC_SUCCESS)
            rc = BsPatchApplyTriple(&cursor, &triple);
        if (rc != RC_SUCCESS)
            return rc;
        // What makes nothing is only counted, and only so far.
        if (cursor.newPosition == at.newPosition && ++idle > cursor.newPosition + kIdleTripleAllowance)
            return Refuse(blocks.logSrc, blocks.controlStart, RC_INVALID_FORMAT,
                          "The control block of the bsdiff patch holds %llu triples that make nothing, after %llu "
                          "bytes made: it is not read",
                          static_cast<unsigned long long>(idle), static_cast<unsigned long long>(cursor.newPosition));
        rc = AddTriple(patch, triple, at, blocks, window);
        int32_t count = 0;
        if (rc == RC_OUT_OF_MEMORY && PatchQueryOperationCount(patch, &count) == RC_SUCCESS)
            return Refuse(blocks.logSrc, blocks.controlStart, RC_OUT_OF_MEMORY,
                          "The bsdiff patch describes more operations than memory holds (%llu of them made %llu "
                          "bytes of %llu): it is not read",
                          static_cast<unsigned long long>(count - before),
                          static_cast<unsigned long long>(at.newPosition),
                          static_cast<unsigned long long>(cursor.newLength));
        if (rc == RC_SUCCESS)
            rc = PatchReportProgress(patch, cursor.newPosition, cursor.newLength);
    }
    if (rc != RC_SUCCESS)
        return rc;
    if (cursor.newPosition != cursor.newLength) {
        TRACE_ERROR("bsdiff control triples make %llu of %llu bytes",
                    static_cast<unsigned long long>(cursor.newPosition),
                    static_cast<unsigned long long>(header->newFileLength));
        return FAIL(RC_INVALID_FORMAT);
    }
    return PatchReportProgress(patch, cursor.newPosition, cursor.newLength);
}

// Whether a block begins as a bzip2 stream does: "BZh" and the block size.
RC IsCompressed(const std::shared_ptr<SharedStream> &stream, uint64_t start, uint64_t length, bool *compressed)
{
    uint8_t head[4] = {0, 0, 0, 0};
    uint64_t got = 0;
    StoredBlock block(stream, start, length);
    RC rc = block.read(head, sizeof head, &got);
    if (rc != RC_SUCCESS)
        return rc;
    *compressed = got == sizeof head && std::memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9';
    return RC_SUCCESS;
}

// Makes the three blocks' readers, and records the diff and extra blocks in
// the patch.
RC OpenBlocks(Patch *patch, const std::shared_ptr<SharedStream> &stream, const BSPATCH_BLOCKS *range, bool compressed,
              Blocks *blocks)
{
    try {
        const BlockSource control(stream, range->controlStart, range->controlLength, compressed, "control");
        auto diff = std::make_unique<BlockSource>(stream, range->diffStart, range->diffLength, compressed, "diff");
        auto extra = std::make_unique<BlockSource>(stream, range->extraStart, range->extraLength, compressed, "extra");
        RC rc = control.Open(blocks->logSrc, &blocks->control);
        if (rc == RC_SUCCESS)
            rc = diff->Open(blocks->logSrc, &blocks->diff);
        if (rc == RC_SUCCESS)
            rc = extra->Open(blocks->logSrc, &blocks->extra);
        if (rc == RC_SUCCESS)
            rc = PatchAddBlockSource(patch, std::move(diff), &blocks->diffIndex);
        if (rc == RC_SUCCESS)
            rc = PatchAddBlockSource(patch, std::move(extra), &blocks->extraIndex);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

} // namespace

RC BsPatchAddOperations(Patch *patch, const BSPATCH_HEADER *header, Gio *stream, const BSPATCH_BLOCKS *blocks,
                        LogSrc *logSrc)
{
    if (!patch || !header || !stream || !blocks)
        return FAIL(RC_INVALID_PARAMETER);
    std::shared_ptr<SharedStream> shared;
    RC rc = SharedStream::Make(stream, &shared);
    if (rc != RC_SUCCESS)
        return rc;
    bool compressed = false;
    if ((rc = IsCompressed(shared, blocks->controlStart, blocks->controlLength, &compressed)) != RC_SUCCESS)
        return rc;
    if (!compressed && blocks->controlLength % BSPATCH_TRIPLE_SIZE != 0) {
        TRACE_ERROR("bsdiff control block of %llu bytes is not made of triples",
                    static_cast<unsigned long long>(blocks->controlLength));
        return FAIL(RC_INVALID_FORMAT);
    }
    int32_t operationsBefore = 0, blocksBefore = 0;
    if ((rc = PatchQueryOperationCount(patch, &operationsBefore)) != RC_SUCCESS ||
        (rc = PatchQueryBlockCount(patch, &blocksBefore)) != RC_SUCCESS)
        return FAIL(rc);
    BSPATCH_CURSOR limits;
    BsPatchCursorInit(&limits, header, blocks->extraLength);
    // What compressed blocks hold is known only once they are decompressed:
    // each ends where its stream ends.
    limits.diffLength = compressed ? UINT64_MAX : blocks->diffLength;
    limits.extraLength = compressed ? UINT64_MAX : blocks->extraLength;
    Blocks readers;
    readers.logSrc = logSrc;
    readers.controlStart = blocks->controlStart;
    rc = OpenBlocks(patch, shared, blocks, compressed, &readers);
    if (rc == RC_SUCCESS)
        rc = AddOperations(patch, header, readers, limits, operationsBefore);
    // A refused patch keeps none of what it added.
    if (rc != RC_SUCCESS && PatchTruncate(patch, operationsBefore, blocksBefore) != RC_SUCCESS)
        REPORT_DESTROY("patch operations", "PatchTruncate");
    return rc;
}
