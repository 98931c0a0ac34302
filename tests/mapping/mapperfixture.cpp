/*
 * Builds small grammars, maps them onto bytes or a file, and turns what the run leaves behind into
 * text and counts a test can compare. The builder methods add elements to the one grammar the
 * fixture owns; Map and MapFile first drop the previous run, then lay out the byte array and hand
 * over to Run, which sets up a fresh mapper and starts it. Two callbacks reach back from the
 * mapper: ReadStandIn through the kinds table and Progress through its context pointer. Results,
 * mapper and captured messages last until the next run or grammar read.
 */
#include "mapperfixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructureref.h"
#include "grammarmgr.h"
#include "structurereader.h"
#include "testsupport.h"
#include "trace.h"

#include <cstdio>

namespace mappertest {

// Static because ReadStandIn is given the mapper and the element but no fixture. The constructor
// empties it, so two fixtures alive at once would share, and lose, entries.
std::map<StructureElement *, HSTRUCTURE> MapperFixture::scripts;

namespace {

// Script elements: what their script would do.  Every other element is read
// by its own kind.
RC ReadStandIn(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position, int64_t available,
               Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    auto script = MapperFixture::scripts.find(element);
    if (script != MapperFixture::scripts.end()) {
        *value = nullptr;
        *length = 0;
        *outOfData = false;
        // what a script element's script does: map a structure where it stands
        HSTRUCTURE current = nullptr;
        StructureElementQueryEnclosingStructure(element, &current);
        // StructureMapperProcessStructure takes no position, so the state set here is what tells
        // it where the script element stands and how many bits are left to it.
        StructureMapperSetCurrentState(mapper, current, element, static_cast<uint64_t>(position),
                                       static_cast<uint64_t>(available));
        int64_t bytes = 0;
        bool failed = false;
        // The size of the mapped structure stays in bytes and goes no further: the script element
        // itself reports a null value of length 0. A failed mapping reaches the caller as
        // outOfData.
        RC rc = StructureMapperProcessStructure(mapper, script->second, &bytes, &failed);
        *outOfData = failed;
        return rc;
    }
    return StructureElementReadValue(mapper, element, position, available, value, length, outOfData, enabled);
}

RC Progress(void *context, StructureMapper *mapper, const char *text, double percent, bool *cancel)
{
    auto *f = static_cast<MapperFixture *>(context);
    EXPECT_STREQ(text, "Mapping structures ...");
    // The size is read before this report is added, so it is the report's own index: 0 at the
    // first one. The default cancelAt of -1 matches no size.
    if (f->cancelAt == static_cast<int>(f->progress.size()))
        *cancel = true;
    if (f->cancelAfterMappings && StateOf(mapper)->structureMappings > f->cancelAfterMappings)
        *cancel = true;
    f->progress.push_back(percent);
    return RC_SUCCESS;
}

} // namespace

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

MapperFixture::MapperFixture()
{
    // Entries are keyed by address. One left from an earlier fixture could match a new element
    // that happens to get the same address, and that element would then be read as a script.
    scripts.clear();
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    kinds = MapperDefaultKindAccess;
    kinds.readValue = ReadStandIn;
}

MapperFixture::~MapperFixture()
{
    // Results and mapper were made from the grammar, so they go first and the grammar goes last.
    Reset();
    for (Mask *m : masks_)
        MaskDestroy(m);
    for (HSTRING s : strings_)
        StringDestroy(s);
    GrammarDestroy(grammar);
}

HSTRING MapperFixture::Text(const std::string &text)
{
    // The fixture keeps the string until its destructor, which lets callers pass Text(...)
    // straight into a call without releasing anything. Text after an embedded zero byte is lost,
    // as c_str() is read up to the first one.
    HSTRING s = nullptr;
    EXPECT_EQ(StringCreateFromUtf8String(&s, nullptr, text.c_str()), RC_SUCCESS);
    strings_.push_back(s);
    return s;
}

HSTRUCTURE MapperFixture::NewStructure(const std::string &name, bool start)
{
    HSTRUCTURE s = nullptr;
    EXPECT_EQ(StructureCreate(&s, grammar), RC_SUCCESS);
    EXPECT_EQ(StructureSetName(s, Text(name)), RC_SUCCESS);
    EXPECT_EQ(GrammarAddNode(grammar, s), RC_SUCCESS);
    if (start) {
        EXPECT_EQ(GrammarSetStartNode(grammar, s), RC_SUCCESS);
    }
    // Gives up the creator's share only; the grammar holds the structure from GrammarAddNode on.
    // The returned handle is therefore good as long as the grammar is, and not after ReadGrammar
    // has replaced it.
    StructureDestroy(s);
    return s;
}

static StructureElement *Append(HSTRUCTURE s, StructureElement *e)
{
    int32_t index = 0;
    EXPECT_EQ(StructureAppendElement(s, e, &index), RC_SUCCESS);
    // As in NewStructure, the structure now holds the element, and the pointer handed back stays
    // usable through it.
    StructureElementDestroy(e);
    return e;
}

StructureElement *MapperFixture::Binary(HSTRUCTURE s, const std::string &name, int64_t bytes)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, ELEMENT_BINARY, Text(name), true), RC_SUCCESS);
    EXPECT_EQ(StructureElementSetLength(e, bytes, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    return Append(s, e);
}

StructureElement *MapperFixture::Number(HSTRUCTURE s, const std::string &name, int width, bool little)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, ELEMENT_NUMBER, Text(name), true), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberSetLength(e, width, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    EXPECT_EQ(StructureElementNumberSetEndianess(e, little ? ENDIAN_LITTLE : ENDIAN_BIG), RC_SUCCESS);
    // Set outright so that the value comes out unsigned: Lines prints "=n" for unsigned numbers
    // and leaves other value types out.
    EXPECT_EQ(StructureElementNumberSetSigned(e, SIGNED_TYPE_UNSIGNED), RC_SUCCESS);
    return Append(s, e);
}

StructureElement *MapperFixture::Offset(HSTRUCTURE s, const std::string &name, int width, const OffsetTarget &target,
                                        bool little)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, ELEMENT_OFFSET, Text(name), true), RC_SUCCESS);
    EXPECT_EQ(StructureElementOffsetSetLength(e, width, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    EXPECT_EQ(StructureElementOffsetSetEndianess(e, little ? ENDIAN_LITTLE : ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(StructureElementOffsetSetFollowNullReference(e, target.followNull), RC_SUCCESS);
    // The optional parts are set only when the target names them, so an offset built from a
    // default OffsetTarget keeps the element's own defaults, apart from followNull, which is
    // written either way.
    if (target.structure) {
        EXPECT_EQ(StructureElementOffsetSetReferencedStructure(e, target.structure), RC_SUCCESS);
    }
    // an offset relative to itself names itself, which the target cannot hold before it exists
    StructureElement *relativeTo = target.relativeToSelf ? e : target.relativeTo;
    if (relativeTo) {
        EXPECT_EQ(StructureElementOffsetSetRelativeTo(e, relativeTo), RC_SUCCESS);
    }
    if (target.sizeElement) {
        EXPECT_EQ(StructureElementOffsetSetReferencedSizeElement(e, target.sizeElement), RC_SUCCESS);
    }
    if (target.additional) {
        EXPECT_EQ(StructureElementOffsetSetAdditional(e, target.additional, nullptr, LENGTH_UNIT_BYTES), RC_SUCCESS);
    }
    return Append(s, e);
}

StructureElement *MapperFixture::Embed(HSTRUCTURE s, HSTRUCTURE inner)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementStructureCreate(&e, inner), RC_SUCCESS);
    return Append(s, e);
}

StructureElement *MapperFixture::Reference(HSTRUCTURE s, HSTRUCTURE target, const std::string &name)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, ELEMENT_STRUCTURE_REF, Text(name), true), RC_SUCCESS);
    EXPECT_EQ(StructureElementStructureRefSetStructure(e, target), RC_SUCCESS);
    return Append(s, e);
}

RC MapperFixture::ReadGrammar(const std::string &xml)
{
    // The old results and mapper have to go before the grammar they were made from. Masks and
    // strings are kept until the destructor, since they belong to the fixture and not to the
    // grammar.
    Reset();
    GrammarDestroy(grammar);
    grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    testsupport::TempDir dir;
    std::string path = dir.file("test.grammar");
    testsupport::WriteFile(path, xml);
    HSTRING text = Text(path);
    return GrammarReadFromFile(grammar, nullptr, text, nullptr, log, false);
}

RC MapperFixture::ReadGrammarFile(GrammarMgr *registry, const std::string &path)
{
    Reset();
    GrammarDestroy(grammar);
    grammar = nullptr;
    // The registry hands the grammar back through the member, so no GrammarCreate is needed here,
    // and the fixture destroys it later like one it made itself.
    return GrammarMgrReadGrammarFile(registry, nullptr, Text(path), logSrc, &grammar);
}

void MapperFixture::Reset()
{
    // Takes a run apart in the reverse order of its making: results, mapper, array, then the
    // storage the array was given and the stream under that storage. Settings such as cancelAt,
    // kinds and remember are left alone and hold for the next run too.
    if (results) {
        ResultsDestroy(results);
        results = nullptr;
    }
    if (mapper) {
        StructureMapperDestroy(mapper);
        mapper = nullptr;
    }
    if (array_) {
        ByteArrayDestroy(array_);
        array_ = nullptr;
    }
    if (storage_) {
        ByteStorageDestroy(storage_);
        storage_ = nullptr;
    }
    if (stream_) {
        GioDestroy(stream_);
        stream_ = nullptr;
    }
    messages.clear();
    progress.clear();
}

HSTRUCTURE MapperFixture::Records(int width, uint64_t repeatMax, StructureElement **v, StructureElement **embed)
{
    HSTRUCTURE file = NewStructure("file", true);
    HSTRUCTURE rec = NewStructure("rec");
    StructureSetRepeatMax(rec, repeatMax, nullptr);
    StructureElement *number = Number(rec, "v", width);
    StructureElement *element = Embed(file, rec);
    if (v)
        *v = number;
    if (embed)
        *embed = element;
    return rec;
}

StructureElement *MapperFixture::Script(HSTRUCTURE s, HSTRUCTURE mapped, const std::string &name)
{
    StructureElement *e = nullptr;
    EXPECT_EQ(StructureElementCreate(&e, ELEMENT_SCRIPT, Text(name), true), RC_SUCCESS);
    // Registers the element under the pointer that Append returns unchanged, which is the key
    // ReadStandIn looks up during the run.
    scripts[e] = mapped;
    return Append(s, e);
}

Mask *MapperFixture::AddMask(StructureElement *number, const std::string &name, uint64_t bits,
                             const std::vector<std::pair<uint64_t, std::string>> &named)
{
    Mask *mask = nullptr;
    EXPECT_EQ(MaskCreate(&mask), RC_SUCCESS);
    MaskSetName(mask, Text(name));
    MaskSetValue(mask, bits);
    for (const auto &entry : named) {
        Value *v = nullptr;
        ValueCreate(&v);
        ValueSetNumberUnsigned(v, entry.first);
        ValueSetName(v, Text(entry.second));
        MaskAddFixedValue(mask, v); // the mask takes the value over
    }
    EXPECT_EQ(StructureElementNumberAddMask(number, mask), RC_SUCCESS);
    // Unlike the values added to it, the mask stays with the fixture, which destroys it in the
    // destructor.
    masks_.push_back(mask);
    return mask;
}

RC MapperFixture::Map(const std::vector<uint8_t> &bytes, bool *failed, bool keepResults)
{
    Reset();
    EXPECT_EQ(ByteArrayCreate(&array_), RC_SUCCESS);
    // An empty vector may have a null data(), so nothing is inserted and the run maps an empty
    // array.
    if (!bytes.empty()) {
        EXPECT_EQ(ByteArrayInsertBytes(array_, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    }
    return Run(failed, keepResults);
}

RC MapperFixture::MapFile(const std::string &path, bool *failed)
{
    Reset();
    EXPECT_EQ(GioCreateFile(&stream_), RC_SUCCESS);
    EXPECT_EQ(GioOpenFile(stream_, 1, path.c_str()), RC_SUCCESS);
    EXPECT_EQ(ByteStorageCreateFromFile(&storage_, stream_), RC_SUCCESS);
    EXPECT_EQ(ByteArrayCreate(&array_), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array_, storage_), RC_SUCCESS);
    return Run(failed, true);
}

RC MapperFixture::Run(bool *failed, bool keepResults)
{
    LogSetSeverityMask(log, debugLog ? LOG_MASK_EVERYTHING : LOG_MASK_UP_TO_VERBOSE);
    EXPECT_EQ(StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_APPLICATION, grammar, array_, logSrc),
              RC_SUCCESS);
    // The mapper gets the address of the member, so a test can replace further entries of kinds
    // before calling Map, and the fixture has to outlive the mapper.
    StructureMapperSetKindAccess(mapper, &kinds);
    StructureMapperSetRemember(mapper, remember);
    StructureMapperSetProbe(mapper, probe);
    StateOf(mapper)->baseLevel = baseLevel;
    StructureMapperSetProgressCallback(mapper, Progress, this);
    // Without results the mapper runs with a null handle, and Lines then gives an empty list.
    if (keepResults) {
        EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    }
    bool runFailed = false;
    RC rc = StructureMapperProcessFile(mapper, results, &runFailed);
    if (failed)
        *failed = runFailed;
    return rc;
}

std::vector<std::string> MapperFixture::Lines() const
{
    std::vector<std::string> lines;
    if (!results)
        return lines;
    std::vector<HPARSINGRESULT> order;
    HPARSINGRESULT cur = nullptr;
    bool found = false;
    // A null result asks for the newest one. The walk can only go backwards, so the handles are
    // gathered first and printed from the far end.
    ResultsQueryPrev(results, nullptr, &cur, &found);
    while (found) {
        order.push_back(cur);
        HPARSINGRESULT prev = nullptr;
        ResultsQueryPrev(results, cur, &prev, &found);
        cur = prev;
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        HPARSINGRESULT r = *it;
        RESULT_TYPE type;
        int32_t level = 0;
        uint64_t start = 0;
        int64_t length = 0;
        HSTRING name = nullptr;
        ResultQueryType(r, &type);
        ResultQueryLevel(r, &level);
        ResultQueryStartBits(r, &start);
        ResultQueryLengthBits(r, &length);
        ResultQueryName(r, &name);
        const char *text = nullptr;
        if (name)
            StringQueryUTF8String(name, &text);
        // Indexed by the number of the RESULT_TYPE, so the letters must stay in the enum's order,
        // and a type added to the enum needs a letter here.
        static const char kTypes[] = "?SEem";
        std::string line = std::to_string(level) + " " + kTypes[type] + " " + (text ? text : "-") + " " +
                           std::to_string(start) + "+" + std::to_string(length);
        Value *value = nullptr;
        if (type == RESULT_STRUCTURE_ELEMENT_TYPE && ResultQueryValue(r, &value) == RC_SUCCESS && value) {
            VALUE_TYPE vt;
            uint64_t n = 0;
            if (ValueQueryType(value, &vt) == RC_SUCCESS && vt == VALUE_NUMBER_UNSIGNED &&
                ValueQueryNumberUnsigned(value, &n) == RC_SUCCESS)
                line += " =" + std::to_string(n);
        }
        lines.push_back(line);
    }
    return lines;
}

// Read from the mapper of the last run, which stays alive after it; 0 before the first run and
// after a grammar has been read.
uint64_t MapperFixture::Mappings() const { return mapper ? StateOf(mapper)->structureMappings : 0; }

bool MapperFixture::HasMessage(const std::string &text) const
{
    for (const Message &m : messages)
        if (m.text == text)
            return true;
    return false;
}

int MapperFixture::CountMessages(const std::string &prefix) const
{
    int n = 0;
    for (const Message &m : messages)
        if (m.text.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

} // namespace mappertest
