// The memory budget of scripts, one rule for both languages: ordinary scripts
// are never refused, a script that would hold more than its engine's budget
// is stopped with a message naming it, and the engine goes on working.  The
// budget is lowered here to a few MiB so that a runaway script is cheap.
#include "mappingcases.h"
#include "pycases.h"

#include <algorithm>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

struct Language {
    const char *name;
    SCRIPT_LANGUAGE language;
    const char *manyEntries; // a table or list of three million entries
    const char *doubling;    // a text doubled until something gives
    const char *growing;     // a function doing the same
    // keeps in a global what fits a budget of 100 MiB once, not twice (Lua
    // makes the text in a buffer first, so it takes twice its size)
    const char *keep;
};

const Language kLanguages[] = {
    {"Lua", SCRIPT_LANGUAGE_LUA, "local t = {}\nfor i = 1, 3000000 do t[i] = i end\nprint(#t, t[3000000])\n",
     "local s = 'x'\nwhile true do s = s .. s end\n",
     "function grow()\n    local s = 'x'\n    while true do s = s .. s end\nend\n",
     "kept = string.rep('k', 40000000)\n"},
    {"Python", SCRIPT_LANGUAGE_PYTHON, "t = [i + 1 for i in range(3000000)]\nprint(len(t), t[2999999])\n",
     "s = 'x'\nwhile True:\n    s = s + s\n", "def grow():\n    s = 'x'\n    while True:\n        s = s + s\n",
     "kept = 'k' * 60000000\n"},
};

// While it lives, every new engine starts with the budget given.
class Budget {
public:
    explicit Budget(uint64_t bytes) { ScriptEngineSetDefaultMemoryLimit(bytes); }
    ~Budget() { ScriptEngineSetDefaultMemoryLimit(0); }
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;
};

std::unique_ptr<luacases::Engine> NewEngine(SCRIPT_LANGUAGE language)
{
    if (language == SCRIPT_LANGUAGE_PYTHON)
        return std::make_unique<pycases::Engine>();
    return std::make_unique<luacases::Engine>(language);
}

bool Shows(const std::vector<luacases::Message> &messages, const std::string &text)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&](const luacases::Message &m) { return m.category == "SCR" && m.text == text; });
}

} // namespace

// The budget every engine starts with comes from the machine: a quarter of
// its memory, never below the least one; ordinary scripts, a table or list of
// three million entries among them, stay far below it.
TEST(ScriptMemory, OrdinaryScriptsAreNotRefused)
{
    EXPECT_GE(ScriptEngineDefaultMemoryLimit(), SCRIPT_ENGINE_LEAST_MEMORY_LIMIT);
    for (const Language &l : kLanguages) {
        SCOPED_TRACE(l.name);
        std::unique_ptr<luacases::Engine> engine = NewEngine(l.language);
        EXPECT_EQ(engine->run(l.manyEntries), RC_SUCCESS) << engine->output();
        std::string out = engine->output();
        std::replace(out.begin(), out.end(), '\t', ' ');
        EXPECT_EQ(out, "3000000 3000000\n");
    }
}

// A script element that doubles a text ends as out of memory, named, in both
// languages; the mapping ends with the code, and a new one runs as usual.
TEST(ScriptMemory, RunawayElementScriptsStopWithTheirName)
{
    Budget budget(64ull << 20);
    for (const Language &l : kLanguages) {
        SCOPED_TRACE(l.name);
        Mapping mapping(GrammarText(Number("a") + ScriptElement("grow", l.doubling, l.name) + Number("b")), {1, 2});
        bool failed = false;
        EXPECT_EQ(mapping.map(&failed), RC_OUT_OF_MEMORY) << luacases::OutputOf(mapping.log.messages);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(
            Shows(mapping.log.messages, "Script 'grow' stopped: out of memory (a script may hold 64 MiB at most)"))
            << luacases::OutputOf(mapping.log.messages);

        Mapping again(GrammarText(Number("a") + ScriptElement("fine", "print(currentOffset)", l.name) + Number("b")),
                      {1, 2});
        EXPECT_EQ(again.map(&failed), RC_SUCCESS) << luacases::OutputOf(again.log.messages);
        EXPECT_FALSE(failed);
    }
}

// A function that runs away is stopped the same way, and its engine goes on.
// Each engine has a budget of its own: what one keeps does not count against
// another.
TEST(ScriptMemory, EachEngineItsBudget)
{
    Budget budget(100ull << 20);
    for (const Language &l : kLanguages) {
        SCOPED_TRACE(l.name);
        std::unique_ptr<luacases::Engine> engine = NewEngine(l.language);
        ASSERT_EQ(engine->run(l.growing), RC_SUCCESS) << engine->output();
        EXPECT_EQ(ScriptEngineCallFunction(*engine, luacases::Text("grow"), nullptr), RC_OUT_OF_MEMORY);
        EXPECT_TRUE(Shows(engine->log.messages, "Script stopped: out of memory (a script may hold 100 MiB at most)"))
            << engine->output();
        EXPECT_EQ(engine->run("print('going on')"), RC_SUCCESS);
        EXPECT_EQ(engine->output(), "going on\n");

        std::unique_ptr<luacases::Engine> one = NewEngine(l.language), other = NewEngine(l.language);
        ASSERT_EQ(one->run(l.keep), RC_SUCCESS) << one->output();
        EXPECT_EQ(other->run(l.keep), RC_SUCCESS) << other->output();
        // a second text beside the first is more than the engine may hold
        EXPECT_EQ(one->run(std::string(l.keep).replace(0, 4, "more")), RC_OUT_OF_MEMORY) << one->output();
        EXPECT_EQ(other->run("print('still here')"), RC_SUCCESS);
        EXPECT_EQ(other->output(), "still here\n");
    }
}
