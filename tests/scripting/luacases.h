// Running Lua scripts for the scripting tests, both ways: through a plain
// lua5.2 with the built module `ostrix`, and through a script engine of the
// program.  A script's output is its printed lines, and "error: <text>" or
// "load error: <text>" when it fails, so the two ways compare line for line.
#ifndef TRELLAN_TEST_LUACASES_H
#define TRELLAN_TEST_LUACASES_H

#include "log.h"
#include "qorstring.h"
#include "scriptengineapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace luacases {

// A core string of UTF-8 text that releases itself.
class Text {
public:
    explicit Text(const char *utf8);
    ~Text();
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    operator HSTRING() const { return string_; }

private:
    HSTRING string_ = nullptr;
};

// One message that reached a MessageLog.
struct Message {
    std::string category;
    int number;
    LOG_SEVERITY severity;
    std::string text;
};

// A log that keeps every message delivered to it, and a source writing to it.
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;
    Log *log() const { return log_; }
    LogSrc *source() const { return source_; }
    std::vector<Message> messages;
    bool has(const std::string &category, int number, const std::string &text) const;

private:
    Log *log_ = nullptr;
    LogSrc *source_ = nullptr;
};

// An engine of its own (mode 1) writing to a MessageLog: Lua unless told.
class Engine {
public:
    explicit Engine(SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_LUA);
    virtual ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ScriptEngine *get() const { return engine_; }
    operator ScriptEngine *() const { return engine_; }
    // Loads and runs the source (not run when it does not compile); the code
    // of the first failing step.
    RC run(const std::string &source);
    // The messages since the last run, as a script's output.
    virtual std::string output() const;
    MessageLog log;

private:
    SCRIPT_LANGUAGE language_;
    ScriptEngine *engine_ = nullptr;
};

// The output of messages written by an engine: print lines as they are,
// failures as "error: <text>" and "load error: <text>".
std::string OutputOf(const std::vector<Message> &messages);

// The script through a new engine of the program.
std::string RunEmbedded(const std::string &script);
// The command line of lua5.2 with LUA_CPATH at the built module.
std::string PlainLua();
// The script through lua5.2 with the built module (required as "ostrix").
std::string RunPlain(const std::string &script);

struct Case {
    const char *name;
    const char *script;
    const char *expected;
};

// While it lives, allocations are not reported as leaks: for the cycles that
// the core keeps on purpose (a grammar and the manager it registers with).
class LeaksByDesign {
public:
    LeaksByDesign();
    ~LeaksByDesign();
    LeaksByDesign(const LeaksByDesign &) = delete;
    LeaksByDesign &operator=(const LeaksByDesign &) = delete;
};

// Runs every case both ways: the outputs agree and are the expected one.
void RunCases(const std::vector<Case> &cases);

} // namespace luacases

#endif
