/*
 * Keeps one process-wide pointer to a table of stop questions and forwards each question to it;
 * while none is installed, no engine is running and nothing is stopped.
 */
#include "scriptstop.h"

#include <atomic>

namespace {

std::atomic<const SCRIPT_STOP_QUESTIONS *> Installed{nullptr};

} // namespace

void ScriptStopInstall(const SCRIPT_STOP_QUESTIONS *questions)
{
    // Pairs with the acquire loads below: a thread that sees the pointer also sees the table's
    // contents.
    Installed.store(questions, std::memory_order_release);
}

ScriptEngine *ScriptStopRunningEngine(void)
{
    const SCRIPT_STOP_QUESTIONS *questions = Installed.load(std::memory_order_acquire);
    return questions ? questions->running() : nullptr;
}

bool ScriptStopDue(ScriptEngine *engine)
{
    const SCRIPT_STOP_QUESTIONS *questions = Installed.load(std::memory_order_acquire);
    return engine && questions && questions->due(engine);
}

bool ScriptStopCallerRefused(void)
{
    const SCRIPT_STOP_QUESTIONS *questions = Installed.load(std::memory_order_acquire);
    // This entry may be null in an installed table; the other two are called untested.
    return questions && questions->callerRefused && questions->callerRefused();
}
