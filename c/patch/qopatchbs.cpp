// The bsdiff patch format: recognition, the header, the control triples and
// the built-in grammar that describes the file.
#include "qopatchbs.h"

#include "gio.h"
#include "log.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "value.h"

#include <algorithm>
#include <cstring>
#include <new>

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
RC Convert(HPARSINGRESULTS results, Patch *patch, Gio *stream)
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
        controlStart > total - controlLength || extraLength > total || extraStart > total - extraLength) {
        TRACE_ERROR("bsdiff patch blocks do not match its header");
        return FAIL(RC_INVALID_FORMAT);
    }
    bool decoded = false;
    rc = BsPatchAddOperationsFromStream(patch, &header, stream, controlStart, extraLength, &decoded);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!decoded)
        TRACE_INFO("bsdiff control block is compressed: the patch holds no operations");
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
        rc = Convert(results, patch, stream);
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

RC BsPatchApplyTriple(Patch *patch, BSPATCH_CURSOR *cursor, const BSPATCH_TRIPLE *triple)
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
    if (patch && copy > 0) {
        const BYTEARRAYRANGE range{static_cast<uint64_t>(cursor->sourcePosition), static_cast<uint64_t>(copy)};
        RC rc = PatchAddCopyOperation(patch, &range);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    cursor->newPosition += static_cast<uint64_t>(copy) + static_cast<uint64_t>(extra);
    cursor->diffPosition += static_cast<uint64_t>(copy);
    cursor->extraPosition += static_cast<uint64_t>(extra);
    cursor->sourcePosition = next;
    return RC_SUCCESS;
}

namespace {

// Hands out the bytes of a control block piece by piece: from memory, or
// from a stream in windows, so a large block is never held whole.
class ControlBlock {
public:
    virtual ~ControlBlock() = default;
    // Up to count bytes from offset on; *got may be less only at the end.
    virtual RC read(uint64_t offset, uint8_t *bytes, uint64_t count, uint64_t *got) = 0;
};

class MemoryControlBlock : public ControlBlock {
public:
    MemoryControlBlock(const uint8_t *bytes, uint64_t length) : bytes_(bytes), length_(length) {}
    RC read(uint64_t offset, uint8_t *bytes, uint64_t count, uint64_t *got) override
    {
        *got = offset >= length_ ? 0 : std::min(count, length_ - offset);
        if (*got)
            std::memcpy(bytes, bytes_ + offset, *got);
        return RC_SUCCESS;
    }

private:
    const uint8_t *bytes_;
    uint64_t length_;
};

class StreamControlBlock : public ControlBlock {
public:
    StreamControlBlock(Gio *stream, uint64_t start) : stream_(stream), start_(start) {}
    RC read(uint64_t offset, uint8_t *bytes, uint64_t count, uint64_t *got) override
    {
        RC rc = GioSeek(stream_, static_cast<FILEPOS>(start_ + offset), GIO_SEEK_SET);
        if (rc == RC_SUCCESS)
            rc = GioRead(stream_, bytes, count, got);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

private:
    Gio *stream_;
    uint64_t start_;
};

RC AddOperations(Patch *patch, const BSPATCH_HEADER *header, ControlBlock &block, uint64_t extraLength, bool *decoded)
{
    if (!patch || !header || !decoded)
        return FAIL(RC_INVALID_PARAMETER);
    *decoded = false;
    const uint64_t length = header->controlBlockLength;
    // Whole triples per window.
    uint8_t window[BSPATCH_TRIPLE_SIZE * 2730];
    uint64_t got = 0;
    RC rc = block.read(0, window, std::min<uint64_t>(3, length), &got);
    if (rc != RC_SUCCESS)
        return rc;
    // The published format compresses the blocks with bzip2; they are not decoded here.
    if (got == 3 && std::memcmp(window, "BZh", 3) == 0)
        return RC_SUCCESS;
    if (length % BSPATCH_TRIPLE_SIZE != 0) {
        TRACE_ERROR("bsdiff control block of %llu bytes is not made of triples",
                    static_cast<unsigned long long>(length));
        return FAIL(RC_INVALID_FORMAT);
    }
    // Checked whole first, so a bad triple leaves the patch as it was.
    for (int pass = 0; pass < 2; pass++) {
        BSPATCH_CURSOR cursor;
        BsPatchCursorInit(&cursor, header, extraLength);
        for (uint64_t offset = 0; offset < length;) {
            const uint64_t want = std::min<uint64_t>(sizeof window, length - offset);
            if ((rc = block.read(offset, window, want, &got)) != RC_SUCCESS)
                return rc;
            if (got != want) {
                TRACE_ERROR("bsdiff control block ends early");
                return FAIL(RC_INVALID_FORMAT);
            }
            uint64_t position = 0;
            while (position < got) {
                BSPATCH_TRIPLE triple;
                rc = BsPatchReadTriple(window, got, &position, &triple);
                if (rc == RC_SUCCESS)
                    rc = BsPatchApplyTriple(pass == 0 ? nullptr : patch, &cursor, &triple);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
            }
            offset += got;
        }
        if (cursor.newPosition != cursor.newLength) {
            TRACE_ERROR("bsdiff control triples make %llu of %llu bytes",
                        static_cast<unsigned long long>(cursor.newPosition),
                        static_cast<unsigned long long>(cursor.newLength));
            return FAIL(RC_INVALID_FORMAT);
        }
    }
    *decoded = true;
    return RC_SUCCESS;
}

} // namespace

RC BsPatchAddOperations(Patch *patch, const BSPATCH_HEADER *header, const uint8_t *controlBlock, uint64_t extraLength,
                        bool *decoded)
{
    if (!header || (!controlBlock && header->controlBlockLength > 0))
        return FAIL(RC_INVALID_PARAMETER);
    MemoryControlBlock block(controlBlock, header->controlBlockLength);
    return AddOperations(patch, header, block, extraLength, decoded);
}

RC BsPatchAddOperationsFromStream(Patch *patch, const BSPATCH_HEADER *header, Gio *stream, uint64_t controlStart,
                                  uint64_t extraLength, bool *decoded)
{
    if (!stream)
        return FAIL(RC_INVALID_PARAMETER);
    StreamControlBlock block(stream, controlStart);
    return AddOperations(patch, header, block, extraLength, decoded);
}
