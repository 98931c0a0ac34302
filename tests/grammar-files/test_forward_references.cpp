// A structure referred to before it is defined, by name and by identifier,
// is one structure: read, then mapped.  (Two references of either form used
// to make a second structure "target-1" that the mapping then went into.)
#include "bytearray.h"
#include "filestest.h"
#include "log.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace filestest;

namespace {

// The offset names the later structure, the structure reference gives its
// identifier; both before the structure.
const char kGrammar[] = R"xx(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="forward" start="id:1">
<structure name="file" id="1" endian="little" signed="no">
    <binary name="magic" id="2" length="2" mustmatch="yes" fixedval="46 52"/>
    <offset name="where" id="3" length="1" references="target" follownullreference="no"/>
    <structref name="inline" id="4" structure="id:20"/>
</structure>
<structure name="target" id="20" endian="little" signed="no">
    <binary name="tag" id="21" length="1" mustmatch="yes" fixedval="54"/>
    <number name="value" id="22" type="integer" length="1"/>
</structure>
</grammar>
</tgrm>
)xx";

// One mapping result in plain values, usable after the results are destroyed. `start` is in bytes,
// and `number` stays 0 for a result without a value.
struct Mapped {
    RESULT_TYPE type;
    std::string name;
    uint64_t start;
    uint64_t number;
};

// A null string or a failed query gives "", so a result without a name can be compared like any
// other.
std::string Utf8(HSTRING s)
{
    const char *text = nullptr;
    return s && StringQueryUTF8String(s, &text) == RC_SUCCESS && text ? text : "";
}

// Maps `data` with the grammar and returns the results in file order, without the structure end
// markers. Everything created here is also destroyed here, and the returned entries hold copies.
std::vector<Mapped> Map(HGRAMMAR grammar, const std::string &data)
{
    std::vector<Mapped> out;
    ByteArray *array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
    LogSrc *src = nullptr;
    EXPECT_EQ(LogSrcCreate(&src), RC_SUCCESS);
    StructureMapper *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    EXPECT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array, src),
              RC_SUCCESS);
    EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    // Starts as true so that a mapper that does not report its outcome fails the check below.
    bool failed = true;
    EXPECT_EQ(StructureMapperProcessFile(mapper, results, &failed), RC_SUCCESS);
    EXPECT_FALSE(failed);
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    // Passing null as the current result starts at the last one. The walk goes backwards from
    // there, and inserting each entry at the front restores the order.
    ResultsQueryPrev(results, nullptr, &cur, &found);
    while (found) {
        Mapped m{RESULT_MULTI, "", 0, 0};
        ResultQueryType(cur, &m.type);
        HSTRING name = nullptr;
        ResultQueryName(cur, &name);
        m.name = Utf8(name);
        ResultQueryStartBits(cur, &m.start);
        // Positions are reported in bits: the second target starts at bit 48, which is byte 6.
        m.start /= 8;
        Value *value = nullptr;
        if (ResultQueryValue(cur, &value) == RC_SUCCESS && value)
            ValueQueryNumberUnsigned(value, &m.number);
        // The end marker is a result of its own; keeping it would list a structure a second time.
        if (m.type != RESULT_STRUCTURE_END_TYPE)
            out.insert(out.begin(), m);
        HPARSINGRESULT prev = nullptr;
        ResultsQueryPrev(results, cur, &prev, &found);
        cur = prev;
    }
    // The names were copied into std::string during the walk, so the results can go now. The
    // mapper is destroyed before the log source and the byte array it was created with.
    ResultsDestroy(results);
    StructureMapperDestroy(mapper);
    LogSrcDestroy(src);
    ByteArrayDestroy(array);
    return out;
}

TEST(ForwardReferences, NameAndIdentifierReachOneStructureWhenMapped)
{
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    CapturedLog log;
    Gio *stream = MemoryStream(kGrammar);
    ASSERT_EQ(GrammarReadFromStream(grammar, nullptr, stream, nullptr, log.log()), RC_SUCCESS);
    GioDestroy(stream);
    EXPECT_TRUE(log.messages.empty()) << log.all();
    int32_t count = 0;
    GrammarQueryNodeCount(grammar, &count);
    // "file" and "target" make two. A separate structure made for either forward reference would
    // raise the count.
    EXPECT_EQ(count, 2);

    // "FR", the offset 6, the structure reference's target at 3, and the
    // offset's target at 6.
    const std::string data("FR\x06T\x11-T\x22", 8);
    std::vector<Mapped> all = Map(grammar, data);
    std::vector<uint64_t> tagsAt, values;
    for (const Mapped &m : all) {
        // Results reached through a second structure would carry a name such as "target-1", so no
        // result may contain that prefix.
        EXPECT_EQ(m.name.find("target-"), std::string::npos) << m.name;
        if (m.name == "tag")
            tagsAt.push_back(m.start);
        if (m.name == "value")
            values.push_back(m.number);
        if (m.name == "where") {
            EXPECT_EQ(m.number, 6u);
        }
    }
    // Both references must lead to the full definition: the tag is found at 3 through the
    // identifier and at 6 through the name. The value following each tag, 0x11 and 0x22, shows
    // that the right copy was read in each place.
    EXPECT_EQ(tagsAt, (std::vector<uint64_t>{3, 6}));
    EXPECT_EQ(values, (std::vector<uint64_t>{0x11, 0x22}));
    GrammarDestroy(grammar);
}

} // namespace
