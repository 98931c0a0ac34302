// Nothing of one script's run reaches the next: a script stopped while it
// handled an exception leaves no exception behind for later scripts of the
// thread, and what a script does to the process (ending it, forking it) ends
// at most the script.
#include "mappingcases.h"
#include "pycases.h"

#include "testsupport.h"
#include "tracecapture.h"

#include <chrono>

using mappingcases::GrammarText;
using mappingcases::Mapping;
using mappingcases::Number;
using mappingcases::ScriptElement;

namespace {

using Clock = std::chrono::steady_clock;

RC CancelAfter100ms(void *context, StructureMapper *, const char *, double, bool *cancel)
{
    *cancel = Clock::now() - *static_cast<Clock::time_point *>(context) > std::chrono::milliseconds(100);
    return 0;
}

bool Mentions(const std::vector<luacases::Message> &messages, const std::string &text)
{
    for (const luacases::Message &m : messages)
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// An element script canceled while its with statement cleans up: the next
// mapping's failing script shows its own exception and nothing else.
TEST(ScriptLeftovers, ACanceledPythonScriptLeavesNoExceptionBehind)
{
    testsupport::TraceCapture trace;
    const char *loops[] = {
        "import tempfile\nwith tempfile.TemporaryDirectory():\n    while True:\n        pass\n",
        "try:\n    raise ValueError('handled')\nexcept ValueError:\n    while True:\n        pass\n",
    };
    for (const char *loop : loops) {
        SCOPED_TRACE(loop);
        {
            Mapping canceled(GrammarText(Number("a") + ScriptElement("busy", loop, "Python")), {1, 2});
            Clock::time_point start = Clock::now();
            ASSERT_EQ(StructureMapperSetProgressCallback(canceled.mapper(), CancelAfter100ms, &start), RC_SUCCESS);
            bool failed = false;
            const RC rc = canceled.map(&failed);
            EXPECT_TRUE(rc != RC_SUCCESS || failed);
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
        }
        Mapping next(GrammarText(ScriptElement("fails", "raise ValueError('bad value')\n", "Python") + Number("b")),
                     {1, 2});
        bool failed = false;
        next.map(&failed);
        EXPECT_TRUE(Mentions(next.log.messages, "ValueError: bad value"));
        EXPECT_FALSE(Mentions(next.log.messages, "KeyboardInterrupt"));
        EXPECT_FALSE(Mentions(next.log.messages, "During handling"));
        pycases::Engine engine;
        EXPECT_EQ(engine.run("import sys\nprint(sys.exc_info()[0])\n"), RC_SUCCESS);
        EXPECT_EQ(engine.output(), "None\n");
    }
}
