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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
// Triples are decompressed this many at a time.
constexpr uint64_t kTripleWindow = kWindow / BSPATCH_TRIPLE_SIZE * BSPATCH_TRIPLE_SIZE;
// A run of zero difference bytes at least this long becomes a copy of its
// own; a shorter one stays inside the addition around it.
constexpr uint64_t kShortestCopy = 16;
// Triples that make nothing (no copy, no extra bytes) cost a read of 24
// bytes each and give nothing: a patch may hold this many more of them than
// the bytes it has made, which is far more than bsdiff writes.
constexpr uint64_t kIdleTripleAllowance = 4096;

// Memory a reader holds while it lives, counted in the patch's memory.
class ReadingMemory {
public:
    ReadingMemory(PatchMemory *memory, uint64_t bytes)
        : memory_(memory), bytes_(memory && memory->TakeForReading(bytes) ? bytes : 0)
    {
    }
    ~ReadingMemory()
    {
        if (bytes_)
            memory_->Give(bytes_);
    }
    ReadingMemory(const ReadingMemory &) = delete;
    ReadingMemory &operator=(const ReadingMemory &) = delete;
    bool Held() const { return bytes_ != 0; }

private:
    PatchMemory *memory_;
    uint64_t bytes_;
};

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

// bzip2's own memory, taken from the patch's: each allocation carries its
// size in front of it.
constexpr size_t kAllocationHeader = alignof(std::max_align_t);

void *Bzip2Allocate(void *memory, int items, int size)
{
    if (items < 0 || size < 0)
        return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(items) * static_cast<uint64_t>(size) + kAllocationHeader;
    if (!static_cast<PatchMemory *>(memory)->TakeForReading(bytes))
        return nullptr;
    auto *block = static_cast<uint8_t *>(std::malloc(bytes));
    if (!block) {
        static_cast<PatchMemory *>(memory)->Give(bytes);
        return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    return block + kAllocationHeader;
}

void Bzip2Free(void *memory, void *address)
{
    if (!address)
        return;
    uint8_t *block = static_cast<uint8_t *>(address) - kAllocationHeader;
    uint64_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    std::free(block);
    static_cast<PatchMemory *>(memory)->Give(bytes);
}

// A block compressed with bzip2, decompressed as it is read.
class Bzip2Block : public PatchBlock {
public:
    Bzip2Block(std::shared_ptr<SharedStream> stream, uint64_t start, uint64_t length, const char *name, LogSrc *logSrc,
               PatchMemory *memory)
        : stored_(std::move(stream), start, length), start_(start), name_(name), logSrc_(logSrc)
    {
        std::memset(&stream_, 0, sizeof stream_);
        stream_.bzalloc = Bzip2Allocate;
        stream_.bzfree = Bzip2Free;
        stream_.opaque = memory;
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
        return Refuse(logSrc_, start_, code == BZ_MEM_ERROR ? RC_OUT_OF_MEMORY : RC_INVALID_FORMAT,
                      "The %s block of the bsdiff patch does not decompress: %s", name_, Bzip2ErrorText(code));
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

// A reader of a block whose own memory is counted in the patch's while it lives.
template <class Block> class CountedBlock final : public PatchBlock {
public:
    template <class... Arguments>
    explicit CountedBlock(PatchMemory *memory, Arguments &&...arguments)
        : block_(std::forward<Arguments>(arguments)...), memory_(memory)
    {
    }
    ~CountedBlock() override { memory_->Give(sizeof(CountedBlock)); }
    CountedBlock(const CountedBlock &) = delete;
    CountedBlock &operator=(const CountedBlock &) = delete;
    RC read(uint8_t *bytes, uint64_t count, uint64_t *got) override { return block_.read(bytes, count, got); }

private:
    Block block_;
    PatchMemory *memory_;
};

// Makes a counted reader, its memory taken before it is allocated.
template <class Block, class... Arguments>
RC MakeCounted(PatchMemory *memory, std::unique_ptr<PatchBlock> *block, Arguments &&...arguments)
{
    if (!memory->TakeForReading(sizeof(CountedBlock<Block>)))
        return FAIL(RC_OUT_OF_MEMORY);
    try {
        *block = std::make_unique<CountedBlock<Block>>(memory, std::forward<Arguments>(arguments)...);
    } catch (const std::bad_alloc &) {
        memory->Give(sizeof(CountedBlock<Block>));
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// A block of the patch file, kept by the patch so that its operations'
// bytes are read when they are needed.
class BlockSource : public PatchBlockSource {
public:
    BlockSource(std::shared_ptr<SharedStream> stream, uint64_t start, uint64_t length, bool compressed,
                const char *name, PatchMemory *memory)
        : stream_(std::move(stream)), start_(start), length_(length), compressed_(compressed), name_(name),
          memory_(memory)
    {
    }
    RC open(std::unique_ptr<PatchBlock> *block) override { return Open(nullptr, block); }

    // A reader that tells what goes wrong on the log source too.
    RC Open(LogSrc *logSrc, std::unique_ptr<PatchBlock> *block) const
    {
        if (compressed_)
            return MakeCounted<Bzip2Block>(memory_, block, stream_, start_, length_, name_, logSrc, memory_);
        return MakeCounted<StoredBlock>(memory_, block, stream_, start_, length_);
    }

private:
    std::shared_ptr<SharedStream> stream_;
    uint64_t start_;
    uint64_t length_;
    bool compressed_;
    const char *name_;
    PatchMemory *memory_;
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

// The triples of a control block, decompressed a window at a time.
class TripleReader {
public:
    explicit TripleReader(PatchBlock &block) : block_(block) {}

    // The next triple, or *ended when the block holds no more.
    RC Next(BSPATCH_TRIPLE *triple, bool *ended)
    {
        *ended = false;
        if (at_ == filled_) {
            if (last_) {
                *ended = true;
                return RC_SUCCESS;
            }
            at_ = 0;
            RC rc = block_.read(window_, sizeof window_, &filled_);
            if (rc != RC_SUCCESS)
                return rc;
            // A block hands out fewer bytes than asked only at its end.
            last_ = filled_ < sizeof window_;
            if (filled_ == 0) {
                *ended = true;
                return RC_SUCCESS;
            }
        }
        RC rc = BsPatchReadTriple(window_, filled_, &at_, triple);
        if (rc != RC_SUCCESS) {
            TRACE_ERROR("bsdiff control block ends inside a triple");
            return FAIL(RC_INVALID_FORMAT);
        }
        return RC_SUCCESS;
    }

private:
    PatchBlock &block_;
    uint64_t filled_ = 0, at_ = 0;
    bool last_ = false;
    uint8_t window_[kTripleWindow];
};

// The triples of a pass, and the window it reads other blocks' bytes
// into, made once their memory is counted.
class PassReaders {
public:
    PassReaders(Patch *patch, PatchBlock &control, uint64_t window)
        : counted_(PatchQueryMemory(patch), sizeof(TripleReader) + window)
    {
        if (!counted_.Held())
            return;
        triples_.reset(new (std::nothrow) TripleReader(control));
        if (window)
            window_.reset(new (std::nothrow) uint8_t[window]);
        made_ = triples_ && (window_ || !window);
    }
    bool Made() const { return made_; }
    TripleReader &Triples() { return *triples_; }
    uint8_t *Window() { return window_.get(); }

private:
    ReadingMemory counted_;
    std::unique_ptr<TripleReader> triples_;
    std::unique_ptr<uint8_t[]> window_;
    bool made_ = false;
};

// Whether a read should tell of its progress after a triple: each window
// of triples or of the bytes they make.
class ReportDue {
public:
    bool After(uint64_t made)
    {
        if (++triples_ < kTripleWindow / BSPATCH_TRIPLE_SIZE && made - made_ < kWindow)
            return false;
        triples_ = 0;
        made_ = made;
        return true;
    }

private:
    uint64_t triples_ = 0, made_ = 0;
};

// The progress of the two passes of a read as one: the first takes the
// share of the work that its block has among the blocks both read (the
// control block twice), by their sizes in the file.
class ReadProgress {
public:
    ReadProgress(Patch *patch, uint64_t total, const BSPATCH_BLOCKS &blocks) : patch_(patch), total_(total)
    {
        const long double control = blocks.controlLength, all = 2.0L * control + blocks.diffLength + blocks.extraLength;
        share_ = all > 0 ? control / all : 0;
    }
    RC First(uint64_t made) { return Report(share_ * made); }
    RC Second(uint64_t made) { return Report(share_ * total_ + (1 - share_) * made); }

private:
    RC Report(long double done)
    {
        return PatchReportProgress(patch_, std::min<uint64_t>(static_cast<uint64_t>(done), total_), total_);
    }

    Patch *patch_;
    uint64_t total_;
    long double share_;
};

// The blocks of one patch as its triples go through them: each read once,
// from its first byte on, to check that it holds what the triples name.
struct Blocks {
    std::unique_ptr<PatchBlock> control, diff, extra;
    int32_t diffIndex = -1, extraIndex = -1; // in the patch
    uint64_t controlStart = 0;              // in the file, where messages point
    LogSrc *logSrc = nullptr;
};

// What every pass asks of a triple: that it keeps to the bounds of the
// patch (the cursor, which it advances), and that triples which make
// nothing stay within their allowance.
RC TakeTriple(BSPATCH_CURSOR *cursor, const BSPATCH_TRIPLE &triple, uint64_t *idle, const Blocks &blocks)
{
    const uint64_t before = cursor->newPosition;
    RC rc = BsPatchApplyTriple(cursor, &triple);
    if (rc != RC_SUCCESS)
        return rc;
    // What makes nothing is only counted, and only so far.
    if (cursor->newPosition == before && ++*idle > cursor->newPosition + kIdleTripleAllowance)
        return Refuse(blocks.logSrc, blocks.controlStart, RC_INVALID_FORMAT,
                      "The control block of the bsdiff patch holds %llu triples that make nothing, after %llu "
                      "bytes made: it is not read",
                      static_cast<unsigned long long>(*idle), static_cast<unsigned long long>(cursor->newPosition));
    return RC_SUCCESS;
}

RC RefuseForMemory(const Blocks &blocks, uint64_t operations, uint64_t made, uint64_t total)
{
    return Refuse(blocks.logSrc, blocks.controlStart, RC_OUT_OF_MEMORY,
                  "The bsdiff patch describes more operations than memory holds (%llu of them made %llu bytes of "
                  "%llu): it is not read",
                  static_cast<unsigned long long>(operations), static_cast<unsigned long long>(made),
                  static_cast<unsigned long long>(total));
}

RC CheckLength(const BSPATCH_CURSOR &cursor)
{
    if (cursor.newPosition != cursor.newLength) {
        TRACE_ERROR("bsdiff control triples make %llu of %llu bytes",
                    static_cast<unsigned long long>(cursor.newPosition),
                    static_cast<unsigned long long>(cursor.newLength));
        return FAIL(RC_INVALID_FORMAT);
    }
    return RC_SUCCESS;
}

// One pass through the triples of the control block: each is checked
// against the bounds (TakeTriple), then given to work with the cursor before
// and after it; report hears of the bytes made so far.  The triples must
// make exactly the new file's length.
template <class Work, class Report>
RC EachTriple(TripleReader &triples, const BSPATCH_CURSOR &limits, const Blocks &blocks, Work work, Report report)
{
    BSPATCH_CURSOR cursor = limits;
    ReportDue due;
    uint64_t idle = 0;
    RC rc = report(0);
    while (rc == RC_SUCCESS) {
        BSPATCH_TRIPLE triple;
        bool ended = false;
        if ((rc = triples.Next(&triple, &ended)) != RC_SUCCESS || ended)
            break;
        const BSPATCH_CURSOR at = cursor;
        if ((rc = TakeTriple(&cursor, triple, &idle, blocks)) != RC_SUCCESS ||
            (rc = work(triple, at, cursor)) != RC_SUCCESS)
            break;
        if (due.After(cursor.newPosition))
            rc = report(cursor.newPosition);
    }
    if (rc != RC_SUCCESS)
        return rc;
    if ((rc = CheckLength(cursor)) != RC_SUCCESS)
        return rc;
    return report(cursor.newPosition);
}

// The first pass: the control block alone, each triple checked against the
// header as it is decompressed, and the operations the triples need at
// the least counted against the patch's memory; so a patch that cannot be
// read is refused before any of its operations is made or any byte of its
// other blocks is read.  Every part of a triple that makes bytes makes an
// operation, but that the extra bytes of triples with no copied part
// between them make one literal, and the copied parts of triples with no
// extra bytes between them may make one copy.
RC CheckControlBlock(Patch *patch, PatchBlock &control, const BSPATCH_CURSOR &limits, const Blocks &blocks,
                     bool appended, ReadProgress &progress)
{
    PassReaders readers(patch, control, 0);
    if (!readers.Made())
        return RefuseForMemory(blocks, 0, 0, limits.newLength);
    uint64_t operations = 0;
    enum { NONE, COPIED, EXTRA } last = NONE;
    // The first operation may continue the last of the patch.
    bool mayContinue = appended;
    const auto count = [&](const BSPATCH_TRIPLE &triple, const BSPATCH_CURSOR &at, const BSPATCH_CURSOR &after) {
        const uint64_t before = operations;
        if (triple.copyLength > 0 && last != COPIED) {
            last = COPIED;
            operations += mayContinue ? 0 : 1;
            mayContinue = false;
        }
        if (triple.extraLength > 0 && last != EXTRA) {
            last = EXTRA;
            operations += mayContinue ? 0 : 1;
            mayContinue = false;
        }
        if (operations != before && !PatchCanKeepOperations(patch, operations))
            return RefuseForMemory(blocks, operations, at.newPosition, after.newLength);
        return RC(RC_SUCCESS);
    };
    return EachTriple(readers.Triples(), limits, blocks, count, [&](uint64_t made) { return progress.First(made); });
}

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
             uint8_t *window, ReadProgress &progress)
{
    const uint64_t source = cursor.sourcePosition > 0 ? static_cast<uint64_t>(cursor.sourcePosition) : 0;
    CopiedPart copied(patch, source, blocks.diffIndex, cursor.diffPosition);
    for (uint64_t done = 0; done < static_cast<uint64_t>(triple.copyLength);) {
        const uint64_t count = std::min<uint64_t>(kWindow, static_cast<uint64_t>(triple.copyLength) - done);
        RC rc = ReadExactly(*blocks.diff, window, count, "diff");
        if (rc == RC_SUCCESS)
            rc = copied.Take(window, count);
        if (rc == RC_SUCCESS && count == kWindow)
            rc = progress.Second(cursor.newPosition + done);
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
        if ((rc = ReadExactly(*blocks.extra, window, count, "extra")) != RC_SUCCESS ||
            (count == kWindow && (rc = progress.Second(extraAt + done)) != RC_SUCCESS))
            return rc;
        done += count;
    }
    rc = PatchAppendOperation(patch, PATCH_OPERATION_LITERAL, {0, length}, blocks.extraIndex, cursor.extraPosition);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// The second pass: the operations of every triple, checked again (the file
// is read anew), the diff and extra blocks read along.
RC AddOperations(Patch *patch, Blocks &blocks, const BSPATCH_CURSOR &limits, int32_t before, ReadProgress &progress)
{
    PassReaders readers(patch, *blocks.control, kWindow);
    if (!readers.Made())
        return RefuseForMemory(blocks, 0, 0, limits.newLength);
    const auto add = [&](const BSPATCH_TRIPLE &triple, const BSPATCH_CURSOR &at, const BSPATCH_CURSOR &after) {
        RC rc = AddTriple(patch, triple, at, blocks, readers.Window(), progress);
        // An operation the memory does not hold (not a decompressor, which said so itself).
        int32_t count = 0;
        if (rc == RC_OUT_OF_MEMORY && !PatchCanKeepOperations(patch, 1) &&
            PatchQueryOperationCount(patch, &count) == RC_SUCCESS)
            return RefuseForMemory(blocks, static_cast<uint64_t>(count - before), at.newPosition, after.newLength);
        return rc;
    };
    return EachTriple(readers.Triples(), limits, blocks, add, [&](uint64_t made) { return progress.Second(made); });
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

// Makes the diff and extra blocks' readers, and records the blocks in the
// patch.
RC OpenBlocks(Patch *patch, const std::shared_ptr<SharedStream> &stream, const BSPATCH_BLOCKS *range, bool compressed,
              Blocks *blocks)
{
    PatchMemory *memory = PatchQueryMemory(patch);
    try {
        auto diff =
            std::make_unique<BlockSource>(stream, range->diffStart, range->diffLength, compressed, "diff", memory);
        auto extra =
            std::make_unique<BlockSource>(stream, range->extraStart, range->extraLength, compressed, "extra", memory);
        RC rc = diff->Open(blocks->logSrc, &blocks->diff);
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

RC ReadBlocks(Patch *patch, const std::shared_ptr<SharedStream> &shared, const BSPATCH_BLOCKS *blocks,
              const BSPATCH_CURSOR &limits, bool compressed, int32_t operationsBefore, Blocks &readers)
{
    ReadProgress progress(patch, limits.newLength, *blocks);
    const BlockSource control(shared, blocks->controlStart, blocks->controlLength, compressed, "control",
                              PatchQueryMemory(patch));
    RC rc = control.Open(readers.logSrc, &readers.control);
    if (rc == RC_SUCCESS)
        rc = CheckControlBlock(patch, *readers.control, limits, readers, operationsBefore > 0, progress);
    // The second pass reads the control block again from its start.
    readers.control.reset();
    if (rc == RC_SUCCESS)
        rc = control.Open(readers.logSrc, &readers.control);
    if (rc == RC_SUCCESS)
        rc = OpenBlocks(patch, shared, blocks, compressed, &readers);
    if (rc == RC_SUCCESS)
        rc = AddOperations(patch, readers, limits, operationsBefore, progress);
    return rc;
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
    {
        Blocks readers;
        readers.logSrc = logSrc;
        readers.controlStart = blocks->controlStart;
        rc = ReadBlocks(patch, shared, blocks, limits, compressed, operationsBefore, readers);
    }
    // A refused patch keeps none of what it added.
    if (rc != RC_SUCCESS && PatchTruncate(patch, operationsBefore, blocksBefore) != RC_SUCCESS)
        REPORT_DESTROY("patch operations", "PatchTruncate");
    return rc;
}
