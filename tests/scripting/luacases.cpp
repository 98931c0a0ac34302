/*
 * Runs a Lua script both in the embedded script engine and in a separate Lua process, and brings
 * both results into one text form so that a single expected string serves for both. On the
 * embedded side a log destination appends what the engine logs to MessageLog::messages, and
 * OutputOf turns those messages into lines. On the process side a small driver prints failures
 * under the same prefixes. Engine::run empties the messages first, so output() tells of the latest
 * run only.
 */
#include "luacases.h"

#include "testsupport.h"

#include "qorstring.h"
#include "qoscript.h"
#include "scriptmodule.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace luacases {

namespace {

// The argument is the MessageLog handed to LogDestCreate; as the context it comes back to
// WriteCapture.
RC CreateCapture(void **context, void *argument)
{
    *context = argument;
    return 0;
}

RC WriteCapture(void *context, const LOG_POS *, const char *module, const char *text, LOG_SEVERITY severity, int number,
                bool)
{
    // A null module becomes an empty category, since a std::string must not be built from a null
    // pointer.
    static_cast<MessageLog *>(context)->messages.push_back({module ? module : "", number, severity, text});
    return 0;
}

const LOGDEST_FUNCTIONS kCapture = {CreateCapture, nullptr, WriteCapture, nullptr, nullptr, nullptr, nullptr, nullptr};

// Drops the quotes of "<prefix>'<text>'"; false when the message has another form.
bool Quoted(const std::string &message, const std::string &prefix, std::string *text)
{
    // The size test comes first: it makes room for two separate quotes, so the index below stays
    // in range. With the prefix "Lua: " (5), "Lua: 'hi'" (9) gives 9 - 5 - 2 = 2 characters from
    // position 6. Quotes inside the text stay.
    if (message.size() < prefix.size() + 2 || message.compare(0, prefix.size(), prefix) != 0 ||
        message[prefix.size()] != '\'' || message.back() != '\'')
        return false;
    *text = message.substr(prefix.size() + 1, message.size() - prefix.size() - 2);
    return true;
}

// Loads the script, runs its chunk protected and prints its failure as the
// engines report it.
const char kDriver[] = R"lua(require "ostrix"
local file = assert(io.open(arg[1], "rb"))
local source = file:read("*a")
file:close()
local chunk, message = load(source)
if not chunk then
    print("load error: " .. message)
    return
end
local ok, err = pcall(chunk)
if not ok then
    local kind = type(err)
    if kind == "string" then
        print("error: " .. err)
    elseif kind == "number" then
        print("error: " .. string.format("%.14g", err))
    else
        print("error: (error object is a " .. kind .. " value)")
    end
end
)lua";

} // namespace

Text::Text(const char *utf8) { EXPECT_EQ(StringCreateFromUtf8String(&string_, nullptr, utf8), 0); }

Text::~Text() { StringDestroy(string_); }

MessageLog::MessageLog()
{
    LogDest *destination = nullptr;
    EXPECT_EQ(LogCreate(&log_), RC_SUCCESS);
    EXPECT_EQ(LogSetSeverityMask(log_, LOG_MASK_EVERYTHING), RC_SUCCESS);
    // The destination is given this object's address, so the MessageLog must stay in place while
    // its log can still write.
    EXPECT_EQ(LogDestCreate(&destination, 0, &kCapture, this), RC_SUCCESS);
    EXPECT_EQ(LogAttachDest(log_, destination), RC_SUCCESS);
    LogDestDestroy(destination);
    EXPECT_EQ(LogSrcCreate(&source_), RC_SUCCESS);
    EXPECT_EQ(LogAttachSrc(log_, source_), RC_SUCCESS);
}

MessageLog::~MessageLog()
{
    LogSrcDestroy(source_);
    LogDestroy(log_);
}

// All three must match exactly; the severity is not compared.
bool MessageLog::has(const std::string &category, int number, const std::string &text) const
{
    for (const Message &m : messages)
        if (m.category == category && m.number == number && m.text == text)
            return true;
    return false;
}

// A message of no known form is written out with its category and number, so that an unexpected
// one shows up in a comparison instead of vanishing.
std::string OutputOf(const std::vector<Message> &messages)
{
    std::string out, text;
    for (const Message &m : messages) {
        if (m.category == "LUA" && m.number == 4000 && Quoted(m.text, "Lua: ", &text))
            out += text + "\n";
        else if (m.category == "SCR" && Quoted(m.text, "Error executing Lua script: ", &text))
            out += "error: " + text + "\n";
        else if (m.category == "SCR" && Quoted(m.text, "Error loading Lua script: ", &text))
            out += "load error: " + text + "\n";
        else
            out += m.category + " " + std::to_string(m.number) + ": " + m.text + "\n";
    }
    return out;
}

Engine::Engine(SCRIPT_LANGUAGE language) : language_(language)
{
    EXPECT_EQ(ScriptingInitialize(), RC_SUCCESS);
    EXPECT_EQ(ScriptEngineCreate(&engine_, SCRIPT_ENGINE_MODE_APPLICATION, language, log.source(), nullptr),
              RC_SUCCESS);
}

Engine::~Engine()
{
    // A failed EXPECT does not stop the constructor, so there may be no engine to destroy.
    if (engine_) {
        EXPECT_EQ(ScriptEngineDestroy(engine_), RC_SUCCESS);
    }
}

RC Engine::run(const std::string &source)
{
    log.messages.clear();
    Script *script = nullptr;
    HSTRING text = nullptr;
    // Each step runs only while rc is RC_SUCCESS, so the first failure is the one returned, and
    // the clean-up at the end is reached either way.
    RC rc = ScriptCreate(&script);
    if (rc == RC_SUCCESS)
        rc = ScriptSetLanguage(script, language_);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromUtf8String(&text, nullptr, source.c_str());
    if (rc == RC_SUCCESS)
        rc = ScriptSetSource(script, text);
    if (rc == RC_SUCCESS)
        rc = ScriptEngineLoadScript(engine_, script);
    // Python reports a source that does not compile and leaves no code.
    void *code = nullptr;
    if (rc == RC_SUCCESS && language_ == SCRIPT_LANGUAGE_PYTHON)
        rc = ScriptQueryCompiledCode(script, &code);
    // Python source without compiled code is not run, yet rc stays RC_SUCCESS: the failure shows
    // only in the log. For other languages code is never queried and its null does not matter.
    if (rc == RC_SUCCESS && (code || language_ != SCRIPT_LANGUAGE_PYTHON))
        rc = ScriptEngineRun(engine_);
    StringDestroy(text);
    ScriptDestroy(script);
    return rc;
}

std::string Engine::output() const { return OutputOf(log.messages); }

std::string RunEmbedded(const std::string &script)
{
    // A new engine for each script; the result of run is dropped because failures are read from
    // the log.
    Engine engine;
    engine.run(script);
    return engine.output();
}

std::string PlainLua()
{
    // Lua puts the module's name in place of the "?", so the driver's require finds ostrix.so in
    // this directory. Standing before the program's name, the settings hold for that one process.
    std::string command = "LUA_CPATH=" + testsupport::ShellQuote(std::string(TRELLAN_LUA_MODULE_DIR) + "/?.so");
    // A module built with a sanitizer needs its run time loaded first.
    if (TRELLAN_LUA_PRELOAD[0])
        command += " LD_PRELOAD=" + testsupport::ShellQuote(TRELLAN_LUA_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0";
    return command + " " + TRELLAN_LUA_PROGRAM;
}

std::string RunPlain(const std::string &script)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("driver.lua"), std::string(kDriver));
    testsupport::WriteFile(dir.file("case.lua"), script);
    int status = 0;
    std::string out = testsupport::RunCommand(PlainLua() + " " + testsupport::ShellQuote(dir.file("driver.lua")) + " " +
                                                  testsupport::ShellQuote(dir.file("case.lua")) + " 2>/dev/null",
                                              &status);
    // The driver ends normally even when the script fails to load or raises an error, so another
    // status means that the process itself ended badly or the script set it.
    EXPECT_EQ(status, 0) << script;
    return out;
}

// While such an object lives, the leak checker ignores what this thread allocates; without the
// address sanitizer it does nothing. The destructor must run on the same thread to end this.
LeaksByDesign::LeaksByDesign()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

LeaksByDesign::~LeaksByDesign()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
}

void RunCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string embedded = RunEmbedded(c.script);
        std::string plain = RunPlain(c.script);
        // Each side is compared with the expected text, not with the other, so a failure names the
        // side that differs.
        EXPECT_EQ(embedded, c.expected) << "embedded engine";
        EXPECT_EQ(plain, c.expected) << "lua5.2";
    }
}

} // namespace luacases
