/*
 * Builds grammars, values and byte arrays through the core's C-style calls, runs the mapper over
 * them and turns results into plain C++ strings and vectors. A test usually fills a
 * GrammarFixture, passes its grammar and an ArrayOf() array to Map(), then reads the results with
 * ResultsOf(), ValueText(), Export() or Dump(). Return codes are mostly checked with EXPECT_EQ, so
 * a failing call marks the test as failed but the helper runs on. The fixture releases the
 * structures, elements and masks it created, whereas values, arrays and results belong to the
 * caller.
 */
#include "exportfixture.h"

#include "elementnumber.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "gio.h"
#include "log.h"
#include "mapperfixture.h"
#include "mappingdump.h"
#include "resultsexport.h"
#include "resultvalue.h"
#include "structuremapper.h"
#include "testsupport.h"

#include <gtest/gtest.h>

namespace exporttest {

// The text ends at the first zero byte, because c_str() is passed without a length; String() below
// keeps such bytes. EXPECT is used since gtest's ASSERT macros return from the function, which a
// constructor does not allow.
Text::Text(const std::string &utf8)
{
    EXPECT_EQ(StringCreateFromUtf8String(&handle_, nullptr, utf8.c_str()), RC_SUCCESS);
}

Text::~Text()
{
    if (handle_)
        StringDestroy(handle_);
}

GrammarFixture::GrammarFixture() { EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS); }

// Releases in the reverse order of building: masks, the elements that may carry them, the
// structures that may hold those, and last the grammar that the structures were created with.
GrammarFixture::~GrammarFixture()
{
    for (Mask *m : masks_)
        MaskDestroy(m);
    for (StructureElement *e : elements_)
        StructureElementDestroy(e);
    for (HSTRUCTURE s : structures_)
        StructureDestroy(s);
    GrammarDestroy(grammar);
}

HSTRUCTURE GrammarFixture::structure(const std::string &name, bool start)
{
    HSTRUCTURE s = nullptr;
    EXPECT_EQ(StructureCreate(&s, grammar), RC_SUCCESS);
    // The temporary Text lives until the end of the full expression, so its handle is valid
    // throughout the call but not after it.
    EXPECT_EQ(StructureSetName(s, Text(name)), RC_SUCCESS);
    EXPECT_EQ(GrammarAddNode(grammar, s), RC_SUCCESS);
    if (start) {
        EXPECT_EQ(GrammarSetStartNode(grammar, s), RC_SUCCESS);
    }
    structures_.push_back(s);
    return s;
}

// With a null structure the element stays loose, attached to nothing, but the fixture still
// records and releases it.
StructureElement *GrammarFixture::element(HSTRUCTURE s, STRUCTURE_ELEMENT_TYPE kind, const std::string &name)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, kind, Text(name), true), RC_SUCCESS);
    if (s) {
        EXPECT_EQ(StructureAppendElement(s, e, nullptr), RC_SUCCESS);
    }
    elements_.push_back(e);
    return e;
}

// The length counts bits, so a two-byte field is passed as 16.
StructureElement *GrammarFixture::number(HSTRUCTURE s, const std::string &name, int64_t bits, ENDIAN_TYPE order,
                                         SIGNED_TYPE signedType)
{
    StructureElement *e = element(s, ELEMENT_NUMBER, name);
    EXPECT_EQ(StructureElementNumberSetLength(e, bits, nullptr, LENGTH_UNIT_BITS), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberSetEndianess(e, order), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberSetSigned(e, signedType), RC_SUCCESS);
    return e;
}

StructureElement *GrammarFixture::string(HSTRUCTURE s, const std::string &name, STRING_LENGTH_TYPE type, int64_t bytes,
                                         const char *encoding)
{
    StructureElement *e = element(s, ELEMENT_STRING, name);
    EXPECT_EQ(StructureElementStringSetType(e, type), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetEncoding(e, encoding), RC_SUCCESS);
    EXPECT_EQ(StructureElementStringSetLength(e, bytes, nullptr), RC_SUCCESS);
    return e;
}

// Appends the element that inner already has instead of creating one. It is therefore not recorded
// in elements_, and the destructor does not destroy it on its own. The returned pointer can be
// given to ResultsOf() to find the embedded occurrences.
StructureElement *GrammarFixture::embed(HSTRUCTURE s, HSTRUCTURE inner)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureQueryStructureElement(inner, &e), RC_SUCCESS);
    EXPECT_EQ(StructureAppendElement(s, e, nullptr), RC_SUCCESS);
    return e;
}

void GrammarFixture::fixedValue(StructureElement *e, uint64_t number, const std::string &name)
{
    Value *v = Unsigned(number);
    EXPECT_EQ(ValueSetName(v, Text(name)), RC_SUCCESS);
    EXPECT_EQ(StructureElementAddFixedValue(e, v), RC_SUCCESS);
    // Unsigned() gave this function a reference of its own, which is dropped once the element has
    // the value.
    ValueDestroy(v);
}

Mask *GrammarFixture::mask(StructureElement *e, const std::string &name, uint64_t bits)
{
    Mask *m = nullptr;
    EXPECT_EQ(MaskCreate(&m), RC_SUCCESS);
    EXPECT_EQ(MaskSetName(m, Text(name)), RC_SUCCESS);
    EXPECT_EQ(MaskSetValue(m, bits), RC_SUCCESS);
    // A null element gives a mask that is attached to no number; it is recorded for release either
    // way.
    if (e) {
        EXPECT_EQ(StructureElementNumberAddMask(e, m), RC_SUCCESS);
    }
    masks_.push_back(m);
    return m;
}

Value *Unsigned(uint64_t number)
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    EXPECT_EQ(ValueSetNumberUnsigned(v, number), RC_SUCCESS);
    return v;
}

Value *Signed(int64_t number)
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    EXPECT_EQ(ValueSetNumberSigned(v, number), RC_SUCCESS);
    return v;
}

Value *Float(double number)
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    EXPECT_EQ(ValueSetNumberFloat(v, number), RC_SUCCESS);
    return v;
}

Value *String(const std::string &utf8)
{
    Value *v = nullptr;
    HSTRING s = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    EXPECT_EQ(StringCreate(&s, nullptr), RC_SUCCESS);
    // The explicit length keeps embedded zero bytes: a std::string of "a", zero, "b" arrives as 3
    // bytes.
    EXPECT_EQ(StringSetUtf8StringWithLength(s, utf8.data(), utf8.size()), RC_SUCCESS);
    // No StringDestroy follows, as the string's reference stays with the value.
    EXPECT_EQ(ValueSetStringRef(v, s), RC_SUCCESS);
    return v;
}

Value *Binary(const std::vector<uint8_t> &bytes)
{
    Value *v = nullptr;
    EXPECT_EQ(ValueCreate(&v), RC_SUCCESS);
    // The length is in bits: 3 bytes are passed as 24.
    EXPECT_EQ(ValueSetBinary(v, bytes.data(), bytes.size() * 8, 0), RC_SUCCESS);
    return v;
}

std::vector<uint8_t> Contents(ByteArray *array)
{
    BYTEARRAYLENGTH size = 0;
    EXPECT_EQ(ByteArrayQueryLength(array, &size), RC_SUCCESS);
    std::vector<uint8_t> out(size);
    // An empty array needs no view, so none is created.
    if (size == 0)
        return out;
    ByteView *view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    BYTEARRAYRANGE range = {0, size};
    const uint8_t *bytes = nullptr;
    EXPECT_EQ(ByteViewAccess(view, &range, &bytes), RC_SUCCESS);
    // The pointer belongs to the view, so the bytes are copied before the view is destroyed. If
    // the access gave no pointer, the vector keeps its size and holds zeros.
    if (bytes)
        out.assign(bytes, bytes + size);
    ByteViewDestroy(view);
    return out;
}

ByteArray *ArrayOf(const std::vector<uint8_t> &bytes)
{
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return array;
}

HPARSINGRESULTS Map(HGRAMMAR grammar, ByteArray *array, ENDIAN_TYPE dynamic)
{
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    // A run reports through a log source; the log without destination drops
    // the messages.
    Log *log = nullptr;
    LogSrc *logSrc = nullptr;
    EXPECT_EQ(LogCreate(&log), RC_SUCCESS);
    EXPECT_EQ(LogSrcCreate(&logSrc), RC_SUCCESS);
    EXPECT_EQ(LogAttachSrc(log, logSrc), RC_SUCCESS);
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    EXPECT_EQ(ResultsSetByteArray(results, array), RC_SUCCESS);
    EXPECT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, logSrc),
              RC_SUCCESS);
    // Left at ENDIAN_UNDEFINED, the mapper's own setting is not touched.
    if (dynamic != ENDIAN_UNDEFINED) {
        EXPECT_EQ(StructureMapperSetDynamicEndianness(mapper, dynamic), RC_SUCCESS);
    }
    // Starts as true, so a run that never sets it counts as failed.
    bool failed = true;
    // Discards trace lines from before, so that those reported below come from this run.
    testsupport::ProcessTrace::Take();
    EXPECT_EQ(StructureMapperProcessFile(mapper, results, &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    // HasFailure() covers the whole current test, so an expectation that failed before Map() was
    // called also brings out the trace.
    if (::testing::Test::HasFailure())
        for (const std::string &line : testsupport::ProcessTrace::Take())
            ADD_FAILURE() << line;
    // The mapper was given the log source, and the source is attached to the log, so they are
    // destroyed in that order. The results are left for the caller to release.
    StructureMapperDestroy(mapper);
    LogSrcDestroy(logSrc);
    LogDestroy(log);
    return results;
}

// Walks backwards from the last result, which a null start asks for, and inserts each match at the
// front to restore the order of addition. Matches A, B, C are met as C, B, A, and the vector grows
// from C to B, C to A, B, C.
std::vector<HPARSINGRESULT> ResultsOf(HPARSINGRESULTS results, StructureElement *element)
{
    std::vector<HPARSINGRESULT> found;
    HPARSINGRESULT r = nullptr;
    bool more = false;
    EXPECT_EQ(ResultsQueryPrev(results, nullptr, &r, &more), RC_SUCCESS);
    while (more) {
        RESULT_TYPE type = static_cast<RESULT_TYPE>(0);
        ResultQueryType(r, &type);
        StructureElement *e = nullptr;
        // The type is tested first, since the list may hold other kinds of result that have no
        // element to query.
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE && ResultQueryStructureElement(r, &e, nullptr, nullptr) == 0 &&
            e == element)
            found.insert(found.begin(), r);
        HPARSINGRESULT previous = nullptr;
        // Leaves the loop on an error, because more could still be true from the step before and
        // the walk might not end.
        if (ResultsQueryPrev(results, r, &previous, &more) != 0)
            break;
        r = previous;
    }
    return found;
}

std::string ValueText(HPARSINGRESULT result, bool quote)
{
    Text text("");
    EXPECT_EQ(ResultQueryStringRepresentation(result, text, quote, nullptr), RC_SUCCESS);
    const char *bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(StringQueryCodepageString(text, "UTF-8", &bytes, &length), RC_SUCCESS);
    // Copies the bytes while text, which was asked for them, still exists.
    return std::string(bytes ? bytes : "", length);
}

std::string Export(HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, RC *rc, const std::string &path,
                   FNFINDPROGRESS progress, void *progressContext)
{
    testsupport::TempDir dir;
    const std::string file = path.empty() ? dir.file("export.out") : path;
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, file.c_str()), RC_SUCCESS);
    RC got = progress ? ResultsExportToFileWithProgress(results, stream, format, progress, progressContext)
                      : ResultsExportToFile(results, stream, format);
    // A caller that passes rc judges the code itself, so a test can provoke a failing export
    // without failing here. Without rc, anything but RC_SUCCESS fails the test.
    if (rc)
        *rc = got;
    else
        EXPECT_EQ(got, RC_SUCCESS);
    // Closed before the file is read back, so that output still held by the stream has been
    // written.
    EXPECT_EQ(GioClose(stream), RC_SUCCESS);
    GioDestroy(stream);
    // The string is complete before dir goes out of scope, so the content outlives the temporary
    // folder.
    return testsupport::ReadFile(file);
}

std::string Dump(HPARSINGRESULTS results)
{
    testsupport::TempDir dir;
    const std::string file = dir.file("dump.txt");
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, file.c_str()), RC_SUCCESS);
    // The callback gets this context by address at each result, so it has to last for the whole
    // walk.
    MAPPING_DUMP_CONTEXT context = {stream, 0};
    EXPECT_EQ(ResultsWalk(results, MappingDumpResult, &context, true), RC_SUCCESS);
    EXPECT_EQ(GioClose(stream), RC_SUCCESS);
    GioDestroy(stream);
    return testsupport::ReadFile(file);
}

std::string XmlLint(const std::string &document)
{
    // Without xmllint the answer is also empty, so a test cannot tell a skipped check from a
    // well-formed document.
    if (!testsupport::HaveProgram("xmllint"))
        return "";
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("doc.xml"), document);
    int status = 0;
    // xmllint writes its complaints to stderr, so that is merged into the captured output.
    std::string out = testsupport::RunCommand("xmllint --noout " + dir.file("doc.xml") + " 2>&1", &status);
    // The exit status decides, not the text: output with status 0 still gives an empty string, and
    // a failure without output gives a fixed message so that it is not taken for success.
    return status == 0 ? "" : out.empty() ? "xmllint failed" : out;
}

} // namespace exporttest
