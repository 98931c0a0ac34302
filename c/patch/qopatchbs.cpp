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
#include <cstring>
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

RC RangeResult(HPARSINGRESULTS results, const char *name, uint64_t *start, uint64_t *length)
{
    HPARSINGRESULT result = nullptr;
    int64_t position = 0, size = 0;
    RC rc = ResultsQueryNewestResultByName(results, name, false, &result);
    if (rc == RC_SUCCESS && !result)
        rc = RC_INVALID_FORMAT;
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
    uint64_t controlStart = 0, controlLength = 0, diffStart = 0, diffLength = 0, extraStart = 0, extraLength = 0;
    FILEPOS size = 0;
    RC rc = NumberResult(results, "CtrlBlockLength", &header.controlBlockLength);
    if (rc == RC_SUCCESS)
        rc = NumberResult(results, "DiffBlockLength", &header.diffBlockLength);
    if (rc == RC_SUCCESS)
        rc = NumberResult(results, "NewFileLength", &header.newFileLength);
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "ControlBlock", &controlStart, &controlLength);
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "DiffBlock", &diffStart, &diffLength);
    if (rc == RC_SUCCESS)
        rc = RangeResult(results, "ExtraBlock", &extraStart, &extraLength);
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

// One block of a patch, handed out from its first byte to its last.
class Block {
public:
    virtual ~Block() = default;
    // Up to count bytes; fewer only at the block's end (none: it has ended).
    virtual RC read(uint8_t *bytes, uint64_t count, uint64_t *got) = 0;
};

// A block as the file stores it.
class StoredBlock : public Block {
public:
    StoredBlock(Gio *stream, uint64_t start, uint64_t length) : stream_(stream), start_(start), length_(length) {}
    RC read(uint8_t *bytes, uint64_t count, uint64_t *got) override
    {
        *got = 0;
        const uint64_t want = std::min(count, length_ - offset_);
        if (want == 0)
            return RC_SUCCESS;
        RC rc = GioSeek(stream_, static_cast<FILEPOS>(start_ + offset_), GIO_SEEK_SET);
        if (rc == RC_SUCCESS)
            rc = GioRead(stream_, bytes, want, got);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        offset_ += *got;
        return RC_SUCCESS;
    }

private:
    Gio *stream_;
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
        return "it ends inside its compressed data";
    default:
        return "bzip2 failed";
    }
}

// A block compressed with bzip2, decompressed as it is read.
class Bzip2Block : public Block {
public:
    Bzip2Block(Gio *stream, uint64_t start, uint64_t length, const char *name, LogSrc *logSrc)
        : stored_(stream, start, length), start_(start), name_(name), logSrc_(logSrc)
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
            if (stream_.avail_in == 0) {
                uint64_t filled = 0;
                RC rc = stored_.read(input_, sizeof input_, &filled);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                if (filled == 0)
                    return Failed(BZ_UNEXPECTED_EOF);
                stream_.next_in = reinterpret_cast<char *>(input_);
                stream_.avail_in = static_cast<unsigned>(filled);
            }
            const uint64_t room = std::min<uint64_t>(count - *got, UINT32_MAX);
            stream_.next_out = reinterpret_cast<char *>(bytes + *got);
            stream_.avail_out = static_cast<unsigned>(room);
            const int code = BZ2_bzDecompress(&stream_);
            *got += room - stream_.avail_out;
            if (code == BZ_STREAM_END)
                ended_ = true;
            else if (code != BZ_OK)
                return Failed(code);
        }
        return RC_SUCCESS;
    }

private:
    // The read fails, and the user is told which block and why.
    RC Failed(int code)
    {
        if (logSrc_) {
            const LOG_POS where = {static_cast<int64_t>(start_), LENGTH_UNIT_BYTES, 0, 0};
            RC rc =
                LogSrcMessage(logSrc_, LOG_FLAG_HIGHLIGHT, &where, "MAP", 1, SEVERITY_ERROR,
                              "The %s block of the bsdiff patch does not decompress: %s", name_, Bzip2ErrorText(code));
            if (rc != RC_SUCCESS)
                REPORT_RC(rc);
        }
        TRACE_ERROR("bsdiff %s block does not decompress (bzip2 code %d)", name_, code);
        return FAIL(RC_INVALID_FORMAT);
    }

    StoredBlock stored_;
    uint64_t start_;
    const char *name_;
    LogSrc *logSrc_;
    bz_stream stream_;
    bool opened_ = false;
    bool ended_ = false;
    uint8_t input_[kWindow];
};

// Reads exactly count bytes: a block that ends first is too short for its triples.
RC ReadExactly(Block &block, uint8_t *bytes, uint64_t count, const char *name)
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

// Builds the operations of one triple's copied part from its difference
// bytes: runs of zeros are copies of the source, the rest additions.
class CopiedPart {
public:
    CopiedPart(Patch *patch, uint64_t source) : patch_(patch), source_(source) {}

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
            if (added_.empty())
                addStart_ = offset_;
            try {
                added_.push_back(bytes[i]);
            } catch (const std::bad_alloc &) {
                return FAIL(RC_OUT_OF_MEMORY);
            }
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
            if (zeros_ >= kShortestCopy || (last && added_.empty())) {
                RC rc = Flush();
                if (rc != RC_SUCCESS)
                    return rc;
                const BYTEARRAYRANGE range = {source_ + offset_, zeros_};
                if ((rc = PatchAddCopyOperation(patch_, &range)) != RC_SUCCESS)
                    return FAIL(rc);
            } else {
                if (added_.empty())
                    addStart_ = offset_;
                try {
                    added_.insert(added_.end(), zeros_, 0);
                } catch (const std::bad_alloc &) {
                    return FAIL(RC_OUT_OF_MEMORY);
                }
            }
            offset_ += zeros_;
            zeros_ = 0;
        }
        return last ? Flush() : RC_SUCCESS;
    }

    RC Flush()
    {
        if (added_.empty())
            return RC_SUCCESS;
        const BYTEARRAYRANGE range = {source_ + addStart_, added_.size()};
        RC rc = PatchAppendBytesOperation(patch_, PATCH_OPERATION_ADD, range, std::move(added_));
        added_ = std::vector<uint8_t>();
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

    Patch *patch_;
    uint64_t source_;
    uint64_t offset_ = 0; // within the part, of what the runs so far cover
    uint64_t zeros_ = 0;  // zeros after that
    uint64_t addStart_ = 0;
    std::vector<uint8_t> added_;
};

RC AddTriple(Patch *patch, const BSPATCH_TRIPLE &triple, uint64_t source, Block &diff, Block &extra,
             std::vector<uint8_t> &window)
{
    CopiedPart copied(patch, source);
    for (uint64_t done = 0; done < static_cast<uint64_t>(triple.copyLength);) {
        const uint64_t count = std::min<uint64_t>(kWindow, static_cast<uint64_t>(triple.copyLength) - done);
        RC rc = ReadExactly(diff, window.data(), count, "diff");
        if (rc == RC_SUCCESS)
            rc = copied.Take(window.data(), count);
        if (rc != RC_SUCCESS)
            return rc;
        done += count;
    }
    RC rc = copied.Finish();
    if (rc != RC_SUCCESS || triple.extraLength == 0)
        return rc;
    // The literal grows as its bytes arrive: a length the header merely
    // claims (a small patch can claim petabytes) never allocates by itself.
    std::vector<uint8_t> literal;
    const uint64_t length = static_cast<uint64_t>(triple.extraLength);
    for (uint64_t done = 0; done < length;) {
        const uint64_t count = std::min<uint64_t>(kWindow, length - done);
        if ((rc = ReadExactly(extra, window.data(), count, "extra")) != RC_SUCCESS)
            return rc;
        try {
            literal.insert(literal.end(), window.data(), window.data() + count);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
        done += count;
    }
    rc = PatchAppendBytesOperation(patch, PATCH_OPERATION_LITERAL, BYTEARRAYRANGE{0, 0}, std::move(literal));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC AddOperations(Patch *patch, const BSPATCH_HEADER *header, Block &control, Block &diff, Block &extra,
                 const BSPATCH_CURSOR &limits)
{
    std::vector<uint8_t> window;
    try {
        window.resize(kWindow);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    BSPATCH_CURSOR cursor = limits;
    for (;;) {
        uint8_t bytes[BSPATCH_TRIPLE_SIZE];
        uint64_t got = 0;
        RC rc = control.read(bytes, sizeof bytes, &got);
        if (rc != RC_SUCCESS)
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
        const int64_t source = cursor.sourcePosition;
        if (rc == RC_SUCCESS)
            rc = BsPatchApplyTriple(&cursor, &triple);
        if (rc == RC_SUCCESS)
            rc = AddTriple(patch, triple, source > 0 ? static_cast<uint64_t>(source) : 0, diff, extra, window);
        if (rc != RC_SUCCESS)
            return rc;
    }
    if (cursor.newPosition != cursor.newLength) {
        TRACE_ERROR("bsdiff control triples make %llu of %llu bytes",
                    static_cast<unsigned long long>(cursor.newPosition),
                    static_cast<unsigned long long>(header->newFileLength));
        return FAIL(RC_INVALID_FORMAT);
    }
    return RC_SUCCESS;
}

// Whether a block begins as a bzip2 stream does: "BZh" and the block size.
RC IsCompressed(Gio *stream, uint64_t start, uint64_t length, bool *compressed)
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

} // namespace

RC BsPatchAddOperations(Patch *patch, const BSPATCH_HEADER *header, Gio *stream, const BSPATCH_BLOCKS *blocks,
                        LogSrc *logSrc)
{
    if (!patch || !header || !stream || !blocks)
        return FAIL(RC_INVALID_PARAMETER);
    bool compressed = false;
    RC rc = IsCompressed(stream, blocks->controlStart, blocks->controlLength, &compressed);
    if (rc != RC_SUCCESS)
        return rc;
    if (!compressed && blocks->controlLength % BSPATCH_TRIPLE_SIZE != 0) {
        TRACE_ERROR("bsdiff control block of %llu bytes is not made of triples",
                    static_cast<unsigned long long>(blocks->controlLength));
        return FAIL(RC_INVALID_FORMAT);
    }
    int32_t before = 0;
    if ((rc = PatchQueryOperationCount(patch, &before)) != RC_SUCCESS)
        return FAIL(rc);
    BSPATCH_CURSOR limits;
    BsPatchCursorInit(&limits, header, blocks->extraLength);
    if (compressed) {
        // What the blocks hold is known only once they are decompressed: each
        // ends where its stream ends.
        limits.diffLength = UINT64_MAX;
        limits.extraLength = UINT64_MAX;
        Bzip2Block control(stream, blocks->controlStart, blocks->controlLength, "control", logSrc);
        Bzip2Block diff(stream, blocks->diffStart, blocks->diffLength, "diff", logSrc);
        Bzip2Block extra(stream, blocks->extraStart, blocks->extraLength, "extra", logSrc);
        rc = AddOperations(patch, header, control, diff, extra, limits);
    } else {
        limits.diffLength = blocks->diffLength;
        StoredBlock control(stream, blocks->controlStart, blocks->controlLength);
        StoredBlock diff(stream, blocks->diffStart, blocks->diffLength);
        StoredBlock extra(stream, blocks->extraStart, blocks->extraLength);
        rc = AddOperations(patch, header, control, diff, extra, limits);
    }
    // A refused patch keeps none of what it added.
    if (rc != RC_SUCCESS && PatchTruncateOperations(patch, before) != RC_SUCCESS)
        REPORT_DESTROY("patch operations", "PatchTruncateOperations");
    return rc;
}
