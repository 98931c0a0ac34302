/*
 * Builds and tears down the objects a mapping test needs, and turns their raw results into plain
 * C++ values. The constructor makes the grammar, structure and results first and loads empty data
 * last, because loading data ends in building a mapper over the grammar and the current array.
 * Tests then append elements, replace the data if needed, and read single elements. A read leaves
 * its outputs in public members, which the value getters convert until the next read destroys the
 * value.
 */
#include "kindtest.h"

#include "gio.h"

namespace kindtest {

// The check is EXPECT rather than ASSERT because gtest's ASSERT macros return from the function,
// which a constructor does not allow.
Text::Text(const char *utf8) { EXPECT_EQ(StringCreateFromUtf8String(&handle_, nullptr, utf8), RC_SUCCESS); }

Text::~Text()
{
    if (handle_)
        StringDestroy(handle_);
}

std::string Utf8(HSTRING text)
{
    // A null handle and a failed conversion give different texts, so a failing comparison shows
    // which of the two happened.
    if (text == nullptr)
        return "<none>";
    const char *utf8 = StringGetUTF8String(text);
    return utf8 ? utf8 : "<bad>";
}

MappingFixture::MappingFixture(GrammarMgr *registry)
{
    testsupport::ProcessTrace::Clear();
    EXPECT_EQ(GrammarCreate(&grammar, registry), RC_SUCCESS);
    EXPECT_EQ(StructureCreate(&structure, grammar), RC_SUCCESS);
    Text name("S");
    EXPECT_EQ(StructureSetName(structure, name), RC_SUCCESS);
    EXPECT_EQ(GrammarAddNode(grammar, structure), RC_SUCCESS);
    EXPECT_EQ(GrammarSetStartNode(grammar, structure), RC_SUCCESS);
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    // Has to come last: makeMapper, which it calls, uses both the grammar and the results.
    setData({});
}

MappingFixture::~MappingFixture()
{
    // Teardown runs from the dependent objects to the ones they were built on: value, mapper,
    // array, results, elements, structure, grammar.
    dropValue();
    if (mapper)
        StructureMapperDestroy(mapper);
    if (array)
        ByteArrayDestroy(array);
    ResultsDestroy(results);
    for (StructureElement *element : elements_)
        StructureElementDestroy(element);
    StructureDestroy(structure);
    GrammarDestroy(grammar);
}

void MappingFixture::makeMapper()
{
    if (mapper)
        StructureMapperDestroy(mapper);
    // Cleared first, so that if creation fails without setting it, the destructor does not destroy
    // the old mapper a second time.
    mapper = nullptr;
    ASSERT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, log.source()),
              RC_SUCCESS);
    ResultsSetByteArray(results, array);
}

void MappingFixture::setData(const std::vector<uint8_t> &bytes)
{
    if (array)
        ByteArrayDestroy(array);
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    // Empty input leaves a fresh array of length zero, and nothing is inserted.
    if (!bytes.empty()) {
        ASSERT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    makeMapper();
}

void MappingFixture::setFile(const std::string &path)
{
    if (array)
        ByteArrayDestroy(array);
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    Gio *stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_MODE_READ, path.c_str()), RC_SUCCESS);
    ByteStorage *storage = nullptr;
    ASSERT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    GioDestroy(stream);
    ASSERT_EQ(ByteArrayInsert(array, 0, storage), RC_SUCCESS);
    ByteStorageDestroy(storage);
    makeMapper();
}

StructureElement *MappingFixture::add(STRUCTURE_ELEMENT_TYPE kind, const char *name)
{
    StructureElement *element = nullptr;
    Text text(name);
    EXPECT_EQ(StructureElementCreate(&element, kind, text, true), RC_SUCCESS);
    EXPECT_EQ(StructureAppendElement(structure, element, nullptr), RC_SUCCESS);
    // Remembered here so that the destructor destroys it; elements a test creates without add must
    // be destroyed by that test.
    elements_.push_back(element);
    return element;
}

void MappingFixture::dropValue()
{
    if (value)
        ValueDestroy(value);
    value = nullptr;
}

RC MappingFixture::read(StructureElement *element, int64_t position, int64_t available)
{
    dropValue();
    messages.clear();
    if (available < 0) {
        BYTEARRAYLENGTH size = 0;
        ByteArrayQueryLength(array, &size);
        // The array length is in bytes and positions are in bits: with 3 bytes and position 8, 3 *
        // 8 - 8 = 16 bits are available. Zero is not negative, so it is passed on as no bits.
        available = static_cast<int64_t>(size) * 8 - position;
    }
    // The outputs are preset so that those of an earlier read cannot pass for this one's.
    length = -99;
    outOfData = false;
    enabled = false;
    return StructureElementReadValue(mapper, element, position, available, &value, &length, &outOfData, &enabled);
}

uint64_t MappingFixture::unsignedValue() const
{
    uint64_t number = 0;
    EXPECT_NE(value, nullptr);
    if (value) {
        EXPECT_EQ(ValueQueryNumberUnsigned(value, &number), RC_SUCCESS);
    }
    return number;
}

int64_t MappingFixture::signedValue() const
{
    int64_t number = 0;
    EXPECT_NE(value, nullptr);
    if (value) {
        EXPECT_EQ(ValueQueryNumberSigned(value, &number), RC_SUCCESS);
    }
    return number;
}

double MappingFixture::floatValue() const
{
    double number = 0;
    EXPECT_NE(value, nullptr);
    if (value) {
        EXPECT_EQ(ValueQueryNumberFloat(value, &number), RC_SUCCESS);
    }
    return number;
}

std::string MappingFixture::stringValue() const
{
    HSTRING text = nullptr;
    EXPECT_NE(value, nullptr);
    // A missing value is reported as a test failure, but a failed query or a null text only yields
    // an empty string.
    if (value == nullptr || ValueQueryString(value, &text) != RC_SUCCESS || text == nullptr)
        return "";
    return Utf8(text);
}

bool MappingFixture::hasMessage(const std::string &fragment) const { return log.has(fragment); }

} // namespace kindtest
