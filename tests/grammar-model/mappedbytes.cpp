/*
 * Sets up a real mapper with its own grammar and log over a byte array filled from a string or a
 * file. Both constructors fill the array first and end in Finish, which needs it to create the
 * mapper. AddResult creates the results on first use and lends them to the mapper, and the
 * destructor takes them back before releasing everything.
 */
#include "mappedbytes.h"

#include "gio.h"
#include "grammartest.h"
#include "mapperinternal.h"
#include "qorstring.h"

#include <gtest/gtest.h>

namespace grammartest {

MappedBytes::MappedBytes(const std::string &bytes)
{
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    Finish();
}

// The unnamed bool is not read; it only tells this file constructor from the one that takes bytes.
MappedBytes::MappedBytes(const char *path, bool)
{
    Gio *stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream, GIO_MODE_READ, path), RC_SUCCESS);
    ByteStorage *storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    GioDestroy(stream);
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ByteStorageDestroy(storage);
    Finish();
}

void MappedBytes::Finish()
{
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, log.source()),
              RC_SUCCESS);
}

void MappedBytes::AddResult(StructureElement *element, int64_t number)
{
    // Outside a run the mapper has no results of its own; it looks variables
    // up in the results it is handed, as a run hands it the run's.
    if (results == nullptr) {
        ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
        ASSERT_EQ(ResultsAddStructureStart(results, mapper->view, nullptr, 0, 0, nullptr, true, nullptr), RC_SUCCESS);
        mapper->results = results;
    }
    Value *value = nullptr;
    ASSERT_EQ(ValueCreate(&value), RC_SUCCESS);
    ASSERT_EQ(ValueSetNumberSigned(value, number), RC_SUCCESS);
    EXPECT_EQ(ResultsAddStructureElement(results, mapper->view, element, 8, 0, value, nullptr), RC_SUCCESS);
    ValueDestroy(value);
}

MappedBytes::~MappedBytes()
{
    // The results belong to this object and are destroyed next, so the mapper must not keep a
    // pointer to them while it is destroyed itself.
    if (mapper)
        mapper->results = nullptr;
    ResultsDestroy(results);
    StructureMapperDestroy(mapper);
    GrammarDestroy(grammar);
    ByteArrayDestroy(array);
}

} // namespace grammartest
