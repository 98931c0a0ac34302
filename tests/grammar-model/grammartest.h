// Helpers of the grammar-model tests: texts, a capture of trace lines, and a
// recorder of the change notices of grammars, structures and elements.
#ifndef TRELLAN_GRAMMARTEST_H
#define TRELLAN_GRAMMARTEST_H

#include "element.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "structure.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grammartest {

// A core string that releases itself.
class Text {
public:
    explicit Text(const char *text);
    ~Text();
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    operator HSTRING() const { return handle_; }

private:
    HSTRING handle_ = nullptr;
};

std::string Utf8(HSTRING text); // "<null>" for none

// Records notices as text: "G+14/2" (grammar before, code 14, flags 2),
// "G-15/0@v" (grammar after with a value), "S+37" / "S-37" (structure
// callback), "E+1" / "E-1" (element callback).
class Recorder {
public:
    std::vector<std::string> events;
    RC beforeResult = RC_SUCCESS; // what the grammar callback answers
    RC afterResult = RC_SUCCESS;
    void Watch(HGRAMMAR grammar);
    void Unwatch(HGRAMMAR grammar);
    void Watch(HSTRUCTURE structure);
    void Watch(StructureElement *element);
    std::string Joined() const;
    void Clear() { events.clear(); }
};

// A grammar that releases itself; new structures named as given.
class GrammarFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    HSTRUCTURE NewStructure(const char *name);                                   // held by the fixture until TearDown
    HSTRUCTURE AddTopLevel(const char *name);                                    // in the grammar, held by it
    StructureElement *NewElement(STRUCTURE_ELEMENT_TYPE kind, const char *name); // held until TearDown
    StructureElement *Append(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, const char *name);
    std::string ElementNames(HSTRUCTURE structure); // "a,b,c"
    std::string Name(StructureElement *element);
    std::string Name(HSTRUCTURE structure);
    HGRAMMAR grammar = nullptr;
    std::vector<HSTRUCTURE> structures;
    std::vector<StructureElement *> elements;
};

} // namespace grammartest

#endif
