// Random grammars of structures that hold one another and themselves, with
// Lua script elements that read and change state the scripts share: globals,
// the string table and the strings' metatable, a number metatable; and
// elements that name nothing but reach that state through a string's or a
// number's methods.  Each is mapped with outcomes recalled and mapped anew:
// the results are the same, and recalls are seen to happen.
#include "holdingitself.h"
#include "randomholding.h"

using namespace mappingcases;

namespace {

// Elements that name no global: their outcome follows from the strings'
// and numbers' methods alone.
const char *const kNamingNothing[] = {
    "return ('x'):len() % 2 == 0",
    "return ('ab'):rep(2):len() % 3 == 0",
    "return (0).x == 1",
    "return ('x' + 1) % 2 == 0",
    "local a = 1",
    "return #('abc'):upper() - 3",
};

// Elements that read or change what the others see.
const char *const kSharing[] = {
    "n = (n or 0) + 1",
    "return (n or 0) % 2 == 1",
    "if not wrapped then wrapped = true local len = string.len "
    "string.len = function(s) n = (n or 0) + 1 return len(s) + n end end",
    "if not added then added = true debug.setmetatable('', {__index = string, __add = function() n = (n or 0) + 1 "
    "return n end}) end",
    "debug.setmetatable(0, {__index = function() n = (n or 0) + 1 return n end})",
    "string.rep = function(s, k) n = (n or 0) + 1 return s end",
    "debug.setmetatable('', {__index = string})",
};

struct Outcome {
    std::vector<std::string> elements;
    bool failed = false;
    bool canceled = false;
    uint64_t recalls = 0;
};

Outcome Map(const std::string &grammar, const std::vector<uint8_t> &bytes, bool remember)
{
    Mapping mapping(grammar, bytes, false);
    MapperState *state = StateOf(mapping.mapper());
    state->remember = remember;
    state->baseLevel = bytes.size() > 1 ? kNearTheLevelLimit : 0;
    uint64_t most = 200000;
    EXPECT_EQ(StructureMapperSetProgressCallback(mapping.mapper(), CancelBeyond, &most), RC_SUCCESS);
    Outcome outcome;
    mapping.map(&outcome.failed);
    outcome.canceled = state->progressCanceled || state->structureMappings > most;
    outcome.elements = mapping.elements();
    outcome.recalls = state->mappingsRecalled + state->probeShortcuts + state->restsRecalled;
    return outcome;
}

} // namespace

TEST(RecallProperty, ScriptsSharingStateMapAsAnew)
{
    RandomHoldingGrammars generator(78, {std::begin(kNamingNothing), std::end(kNamingNothing)},
                                    {std::begin(kSharing), std::end(kSharing)}, "Lua", 70);
    int compared = 0, withRecalls = 0, sharingWithRecalls = 0;
    uint64_t recalls = 0;
    for (int i = 0; i < 500; i++) {
        bool sharing = false;
        const std::string grammar = generator.Grammar(&sharing);
        const std::vector<uint8_t> bytes = generator.Bytes();
        Outcome anew = Map(grammar, bytes, false);
        Outcome recalled = Map(grammar, bytes, true);
        if (anew.canceled || recalled.canceled)
            continue;
        SCOPED_TRACE(grammar);
        EXPECT_EQ(recalled.elements, anew.elements);
        EXPECT_EQ(recalled.failed, anew.failed);
        compared++;
        recalls += recalled.recalls;
        if (recalled.recalls) {
            withRecalls++;
            sharingWithRecalls += sharing ? 1 : 0;
        }
    }
    std::printf("%d grammars compared, %d with recalls (%d of them with scripts sharing state), %llu recalls\n",
                compared, withRecalls, sharingWithRecalls, static_cast<unsigned long long>(recalls));
    EXPECT_GE(compared, 490);
    EXPECT_GE(withRecalls, 60);
    EXPECT_GE(sharingWithRecalls, 50);
    EXPECT_GE(recalls, 2000u);
}
