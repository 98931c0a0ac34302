/*
 * Gives grammar tests owned strings, a recorder of change notices and a fixture that cleans up. A
 * grammar callback receives its recorder as context. Structure and element callbacks get only the
 * object, so they find the recorder in one map keyed by object address, filled by Watch. Callbacks
 * append short text events, which Joined turns into one line to compare. The fixture creates the
 * grammar before a test and lists what NewStructure and NewElement make; TearDown releases those
 * lists, then the grammar, and empties the map so that no recorder pointer reaches the next test.
 */
#include "grammartest.h"

#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace grammartest {

Text::Text(const char *text) { EXPECT_EQ(StringCreateFromUtf8String(&handle_, nullptr, text), RC_SUCCESS); }

Text::~Text()
{
    if (handle_)
        StringDestroy(handle_);
}

std::string Utf8(HSTRING text)
{
    if (text == nullptr)
        return "<null>";
    // The two markers keep a null pointer out of std::string and tell a missing string from one
    // without a UTF-8 form.
    const char *utf8 = StringGetUTF8String(text);
    return utf8 ? utf8 : "<bad>";
}

namespace {

std::map<void *, Recorder *> &Owners()
{
    static std::map<void *, Recorder *> owners;
    return owners;
}

RC OnGrammar(HGRAMMAR, GRAMMAR_CHANGE_DATA *data, void *context)
{
    Recorder *recorder = static_cast<Recorder *>(context);
    std::string event =
        std::string("G") + (data->before ? "+" : "-") + std::to_string(data->code) + "/" + std::to_string(data->flags);
    if (data->value)
        event += "@v";
    recorder->events.push_back(event);
    // The recorder chooses the answer per phase, so a test can have the callback fail before or
    // after a change; the event is already kept by then.
    return data->before ? recorder->beforeResult : recorder->afterResult;
}

RC OnStructure(HSTRUCTURE structure, bool before, int32_t code)
{
    // Indexing adds a null entry for an object without a recorder, hence the check below.
    Recorder *recorder = Owners()[structure];
    if (recorder)
        recorder->events.push_back(std::string("S") + (before ? "+" : "-") + std::to_string(code));
    return RC_SUCCESS;
}

RC OnElement(StructureElement *element, bool before, int32_t code)
{
    Recorder *recorder = Owners()[element];
    if (recorder)
        recorder->events.push_back(std::string("E") + (before ? "+" : "-") + std::to_string(code));
    return RC_SUCCESS;
}

} // namespace

void Recorder::Watch(HGRAMMAR grammar) { ASSERT_EQ(GrammarAddChangeCallback(grammar, OnGrammar, this), RC_SUCCESS); }

void Recorder::Unwatch(HGRAMMAR grammar)
{
    ASSERT_EQ(GrammarRemoveChangeCallback(grammar, OnGrammar, this), RC_SUCCESS);
}

void Recorder::Watch(HSTRUCTURE structure)
{
    // The map entry comes first, so a notice finds its recorder as soon as the client is set.
    // Watching the same object again replaces its recorder.
    Owners()[structure] = this;
    ASSERT_EQ(StructureSetClient(structure, nullptr, nullptr, OnStructure), RC_SUCCESS);
}

void Recorder::Watch(StructureElement *element)
{
    Owners()[element] = this;
    ASSERT_EQ(StructureElementSetClient(element, nullptr, nullptr, OnElement), RC_SUCCESS);
}

std::string Recorder::Joined() const
{
    std::string text;
    for (const std::string &event : events)
        text += (text.empty() ? "" : " ") + event;
    return text;
}

void GrammarFixture::SetUp()
{
    testsupport::ProcessTrace::Clear();
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
}

void GrammarFixture::TearDown()
{
    for (StructureElement *element : elements)
        EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    for (HSTRUCTURE structure : structures)
        EXPECT_EQ(StructureDestroy(structure), RC_SUCCESS);
    EXPECT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
    Owners().clear();
}

HSTRUCTURE GrammarFixture::NewStructure(const char *name)
{
    HSTRUCTURE structure = nullptr;
    EXPECT_EQ(StructureCreate(&structure, grammar), RC_SUCCESS);
    // A null name leaves the structure without one of its own, which differs from an empty name
    // and lets tests see inherited names.
    if (name) {
        Text text(name);
        EXPECT_EQ(StructureSetName(structure, text), RC_SUCCESS);
    }
    structures.push_back(structure);
    return structure;
}

HSTRUCTURE GrammarFixture::AddTopLevel(const char *name)
{
    HSTRUCTURE structure = NewStructure(name);
    EXPECT_EQ(GrammarAddNode(grammar, structure), RC_SUCCESS);
    return structure;
}

StructureElement *GrammarFixture::NewElement(STRUCTURE_ELEMENT_TYPE kind, const char *name)
{
    StructureElement *element = nullptr;
    Text text(name ? name : "");
    // Text is built even without a name, from "", because its constructor takes a C string; the
    // element is then given a null handle instead.
    EXPECT_EQ(StructureElementCreate(&element, kind, name ? static_cast<HSTRING>(text) : nullptr, true), RC_SUCCESS);
    elements.push_back(element);
    return element;
}

// The returned pointer is borrowed from the structure. It stays out of the elements list, because
// TearDown would otherwise release it a second time.
StructureElement *GrammarFixture::Append(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, const char *name)
{
    StructureElement *element = nullptr;
    Text text(name);
    EXPECT_EQ(StructureElementCreate(&element, kind, text, true), RC_SUCCESS);
    EXPECT_EQ(StructureAppendElement(structure, element, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementDestroy(element), RC_SUCCESS); // the structure holds it now
    return element;
}

std::string GrammarFixture::ElementNames(HSTRUCTURE structure)
{
    int32_t count = 0;
    EXPECT_EQ(StructureQueryElementCount(structure, &count), RC_SUCCESS);
    std::string names;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        EXPECT_EQ(StructureQueryElementByIndex(structure, i, &element), RC_SUCCESS);
        names += (i ? "," : "") + Name(element);
    }
    return names;
}

std::string GrammarFixture::Name(StructureElement *element)
{
    HSTRING name = nullptr;
    EXPECT_EQ(StructureElementQueryName(element, &name), RC_SUCCESS);
    return Utf8(name);
}

std::string GrammarFixture::Name(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    return Utf8(name);
}

} // namespace grammartest
